#include "model/diffusion/family_graph_cuts.h"

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"

namespace test {

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SegmentedExecution);

TEST_P(SegmentedExecution, OverRpcGivesTheWholeGraphBits) {
    const SegmentedCase& c = GetParam();
    ggml_backend_ptr rpc0 = rpc_backend(0);
    std::unique_ptr<CutNetwork> whole = c.load(rpc0.get());
    std::unique_ptr<CutNetwork> cut = c.load(rpc0.get());
    ASSERT_TRUE(whole->built() && cut->built());
    cut->set_graph_budget(cut->weight_bytes() + c.buffer_bytes);
    tavrin_test::LogCapture log;
    const tavrin::Tensor<float> want = whole->run();
    ASSERT_FALSE(want.empty()) << log.dump();
    if (!c.unsegmented.empty()) {
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_VERBOSE, c.unsegmented)) << log.dump();
    }
    const size_t from = log.mark();
    const tavrin::Tensor<float> got = cut->run();
    ASSERT_FALSE(got.empty()) << log.dump();
    EXPECT_TRUE(same_bits(want, got));
    if (!c.io.empty()) {
        const FixtureFile io(c.io);
        const FixtureTensor reference = io.get(c.out);
        if (c.same_shape) {
            EXPECT_EQ(got.shape(), tavrin::Shape(reference.ne.begin(), reference.ne.end()));
        }
        EXPECT_LT(agreement(got.values(), reference.values).nmse, c.nmse);
    }
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, c.segments, from)) << log.text(from);
    for (const std::string& group : c.groups) {
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_DEBUG, ": " + group, from)) << group;
    }
}

}  // namespace test
