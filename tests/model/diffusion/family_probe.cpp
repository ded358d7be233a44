#include "model/diffusion/family_probe.h"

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

// A family instantiates the suites it takes.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FamilyProbeSizes);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FamilyRefusesWeights);

std::vector<ProbedSizesCase> probed_sizes(const FamilySizes& family, std::vector<ProbedSizes> rows) {
    std::vector<ProbedSizesCase> cases;
    for (ProbedSizes& r : rows) {
        cases.push_back({family, std::move(r)});
    }
    return cases;
}

// Every size the row names and every size the family fixes, read from the catalog; an error only
// where the row expects one.
TEST_P(FamilyProbeSizes, FromTheWeights) {
    const ProbedSizesCase& c = GetParam();
    SCOPED_TRACE(c.row.what);
    ASSERT_EQ(c.row.want.size(), c.family.fields.size());
    std::string error = "stale";
    const std::vector<int64_t> got =
        c.family.sizes(catalog_of(c.row.records, c.family.prefix), c.family.prefix, &error);
    ASSERT_EQ(got.size(), c.family.fields.size() + c.family.fixed.size());
    EXPECT_EQ(error.empty(), !c.row.refused) << error;
    for (size_t i = 0; i < c.family.fields.size(); ++i) {
        EXPECT_EQ(got[i], c.row.want[i]) << c.family.fields[i];
    }
    for (size_t i = 0; i < c.family.fixed.size(); ++i) {
        EXPECT_EQ(got[c.family.fields.size() + i], c.family.fixed[i].second) << c.family.fixed[i].first;
    }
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
