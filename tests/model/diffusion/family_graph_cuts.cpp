/*
 * Runs the cases a family supplies against loopback RPC backends, checking numbers as well as logs
 * or placement, since equal numbers alone would not show that a graph was cut. SegmentedExecution
 * loads a case twice on one backend and limits only the second network; LayerSplit runs once and
 * measures the output against a fixture. Both open the log capture before the first run, because
 * the lines are searched afterwards.
 */
#include "model/diffusion/family_graph_cuts.h"

#include <cmath>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "core/graph/layer_split_partition.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"

namespace test {

// GoogleTest fails a binary that holds a parameterized suite without cases, and a binary may take
// one of these suites and not the other.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SegmentedExecution);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LayerSplit);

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
    // Lines before this mark belong to the uncut run and must not satisfy the segment checks
    // below.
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

TEST_P(LayerSplit, FromTheCpuOntoAnotherDeviceGivesTheReference) {
    const LayerSplitCase& c = GetParam();
    ggml_backend_ptr rpc1 = rpc_backend(1);
    const std::function<tavrin::Tensor<float>()> run = c.split_onto(rpc1.get());
    ASSERT_TRUE(run);
    tavrin_test::LogCapture log;
    const SchedulerPlacements placed;
    const tavrin::Tensor<float> out = run();
    ASSERT_FALSE(out.empty()) << log.dump();
    if (!c.shape.empty()) {
        ASSERT_EQ(out.shape(), c.shape) << log.dump();
    }
    const FixtureFile io(c.io);
    const Agreement a = agreement(out.values(), io.get(c.out).values);
    // The square root turns the squared error into the relative L2 error: a bound of 0.01 here
    // admits an nmse of 1e-4.
    if (c.relative_l2) {
        EXPECT_LE(std::sqrt(a.nmse), c.bound);
    } else {
        EXPECT_LT(a.nmse, c.bound);
    }
    // Without a listing, the absence check that follows would pass on nothing.
    ASSERT_TRUE(placed.listed());
    EXPECT_FALSE(placed.has("ROPE_APPLY"));
    const std::string line =
        "layer split: " + tavrin::layer_split_backend_device_display_name(rpc1.get()) + " <- segments";
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, line) ||
                (c.verbose_too && log.has_fragment(TAVRIN_LOG_VERBOSE, line)))
        << log.dump();
}

}  // namespace test
