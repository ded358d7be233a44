// The checks every network family's configuration probe takes the same way, as suites over a family
// column: the sizes it reads from catalogs of weight records, and the catalogs it refuses, which
// its runner refuses too (unbuilt, the reason logged). A family's test file instantiates a suite
// with its probe (and runner) and its rows; family_probe.cpp holds the checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

// A family's probe read as named sizes.
struct FamilySizes {
    // The probe on the catalog below the prefix: the sizes named by `fields` then by `fixed`, in
    // their order, and the probe's error.
    using Sizes =
        std::function<std::vector<int64_t>(const TensorStorageMap&, const std::string& prefix, std::string* error)>;

    std::string prefix;
    std::vector<std::string> fields;                     // the sizes a row gives
    std::vector<std::pair<std::string, int64_t>> fixed;  // the sizes every catalog gives
    Sizes sizes;
};

// A catalog and the sizes the probe reads from it.
struct ProbedSizes {
    std::string what;
    std::vector<TensorStorage> records;  // names below the family's prefix
    std::vector<int64_t> want;           // in the order of the family's fields
    bool refused = false;                // the probe names an error (the sizes still apply)
};

struct ProbedSizesCase {
    FamilySizes family;
    ProbedSizes row;
};

inline void PrintTo(const ProbedSizesCase& c, std::ostream* os) {
    *os << "\"" << c.row.what << "\"";
}

// The rows of one family as the suite's parameters.
std::vector<ProbedSizesCase> probed_sizes(const FamilySizes& family, std::vector<ProbedSizes> rows);

class FamilyProbeSizes : public testing::TestWithParam<ProbedSizesCase> {};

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

class FamilyRefusesWeights : public testing::TestWithParam<RefusedWeightsCase> {};

}  // namespace test
