#include "model/diffusion/family_refusals.h"

#include "common/log_capture.h"
#include "common/tensor_records.h"

namespace test {

std::vector<RefusedWeightsCase> refused_weights(const FamilyProbe& family, std::vector<RefusedWeights> rows) {
    std::vector<RefusedWeightsCase> cases;
    for (RefusedWeights& r : rows) {
        cases.push_back({family, std::move(r)});
    }
    return cases;
}

std::string refused_weights_name(const testing::TestParamInfo<RefusedWeightsCase>& info) {
    return std::to_string(info.index);
}

// The probe names the fault; the runner on the same records is not built, with the same reason in
// init_error() and in an error logged while it was built.
TEST_P(FamilyRefusesWeights, InTheProbeAndTheRunner) {
    const RefusedWeightsCase& c = GetParam();
    SCOPED_TRACE(c.weights.fragment);
    const TensorStorageMap catalog = catalog_of(c.weights.records, c.family.prefix);
    const std::string error = c.family.probe(catalog, c.family.prefix);
    EXPECT_NE(error.find(c.weights.fragment), std::string::npos) << error;
    tavrin_test::LogCapture log;
    const auto [ok, init_error] = c.family.build(catalog, c.family.prefix);
    EXPECT_FALSE(ok);
    EXPECT_NE(init_error.find(c.weights.fragment), std::string::npos) << init_error;
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.weights.fragment)) << log.dump();
}

}  // namespace test
