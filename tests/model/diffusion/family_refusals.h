// The refusals every network family makes the same way, as suites over a family column: a catalog
// of weight records the family's probe refuses is refused by its runner too, which stays unbuilt
// and logs the reason. A family's test file instantiates the suite with its probe, its runner and
// its rows (family_refusals.cpp holds the checks).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/diffusion_fixtures.h"
#include "model_io/model_loader.h"

namespace test {

// A network family's probe and runner on a catalog of weight records.
struct FamilyProbe {
    // The probe's error on the catalog below the prefix (empty where it accepted it).
    using Probe = std::function<std::string(const TensorStorageMap&, const std::string& prefix)>;
    // Whether the runner built on the catalog came up, and its init_error().
    using Build = std::function<std::pair<bool, std::string>(const TensorStorageMap&, const std::string& prefix)>;

    std::string prefix;  // the records' module prefix
    Probe probe;
    Build build;
};

// The probe column of a probe called as probe(catalog, prefix, &error).
template <typename Probe>
FamilyProbe::Probe probe_error(Probe probe) {
    return [probe](const TensorStorageMap& catalog, const std::string& prefix) {
        std::string error;
        probe(catalog, prefix, &error);
        return error;
    };
}

// The build column of a runner constructed as Runner(backend, catalog, prefix) on the test's CPU.
template <typename Runner>
FamilyProbe::Build runner_on_cpu() {
    return [](const TensorStorageMap& catalog, const std::string& prefix) {
        Runner runner(cpu_backend(), catalog, prefix);
        return std::make_pair(runner.init_ok(), runner.init_error());
    };
}

// Records the probe must refuse, and what the error says.
struct RefusedWeights {
    std::vector<TensorStorage> records;  // names below the family's prefix
    std::string fragment;                // in the probe's error, the runner's init_error() and its log
};

struct RefusedWeightsCase {
    FamilyProbe family;
    RefusedWeights weights;
};

inline void PrintTo(const RefusedWeightsCase& c, std::ostream* os) {
    *os << "\"" << c.weights.fragment << "\"";
}

// The rows of one family as the suite's parameters.
std::vector<RefusedWeightsCase> refused_weights(const FamilyProbe& family, std::vector<RefusedWeights> rows);

// The row's index (the family is the instance name).
std::string refused_weights_name(const testing::TestParamInfo<RefusedWeightsCase>& info);

class FamilyRefusesWeights : public testing::TestWithParam<RefusedWeightsCase> {};

}  // namespace test
