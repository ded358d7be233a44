// Layer split: consecutive segments fill a device up to its budget, then the next; placements
// persist; failures name the segment and device and change nothing.
#include <gtest/gtest.h>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/layer_split_partition.h"
#include "runner_test_util.h"

namespace {

namespace gc = tavrin::ggml_graph_cut;
// That is 4096 bytes, small enough for the log messages below to show sizes as 0.0 MB.
constexpr size_t kUnit = 32 * 32 * sizeof(float);  // weight bytes of one block

// Five blocks h = W_i h, each ending in a cut, and a final scale without weights.
struct Blocks {
    ggml_context_ptr ctx;
    ggml_cgraph* gf = nullptr;
    gc::TensorSet params;
    gc::Plan plan;
    std::vector<ggml_tensor*> weights;

    Blocks(ggml_backend_t backend, bool with_weights = true) {
        ggml_init_params p = {};
        p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
        // Only tensor headers and the graph are allocated. The partition works from sizes and
        // structure, so the weights need no data.
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        ggml_context* c = ctx.get();
        ggml_tensor* h = ggml_new_tensor_2d(c, GGML_TYPE_F32, 32, 1);
        for (int i = 0; i < 5; ++i) {
            if (with_weights) {
                ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 32, 32);
                ggml_set_name(w, ("blk." + std::to_string(i) + ".weight").c_str());
                params.insert(w);
                weights.push_back(w);
                h = ggml_mul_mat(c, w, h);
            } else {
                // Keeps the same chain and the same cuts but leaves params empty, for the case
                // with nothing to assign.
                h = ggml_scale(c, h, 2.0f);
            }
            gc::mark_graph_cut(h, "blk." + std::to_string(i), "h");
        }
        gf = ggml_new_graph(c);
        // This node comes after the last cut, so it forms a sixth segment that has no weights.
        ggml_build_forward_expand(gf, ggml_scale(c, h, 0.5f));
        plan = gc::build_plan(backend, gf, params, nullptr);
    }
    // Maps a weight to itself and any other tensor to null. The function captures this, so the
    // Blocks object must stay alive and in place while it is used.
    tavrin::CanonicalParamFn canonical() const {
        return [this](ggml_tensor* t) { return params.count(t) ? t : nullptr; };
    }
};

// The backends are separate handles to the same kind of device. Placements can therefore be told
// apart by pointer, while the log calls each of them CPU.
struct Split {
    ggml_backend_ptr b0 = cpu_backend(), b1 = cpu_backend(), b2 = cpu_backend();
    std::vector<ggml_backend_t> two() const { return {b0.get(), b1.get()}; }
    std::vector<ggml_backend_t> three() const { return {b0.get(), b1.get(), b2.get()}; }
};

TEST(LayerSplitPartition, SegmentsFillEachDeviceInTurn) {
    Split s;
    Blocks g(s.b0.get());
    ASSERT_TRUE(g.plan.valid);
    ASSERT_EQ(g.plan.segments.size(), 6u);
    tavrin::ParamBackendMap placement;
    tavrin::GraphCutLayerSplitAssignment a;
    RunnerLogCapture log;
    // Each budget is 3 * 4096 + 100 = 12388 bytes. Three blocks take 12288 and a fourth would need
    // 16384, so segments 0 to 2 go to the first device and 3 and 4 to the second.
    ASSERT_TRUE(tavrin::partition_graph_cut_layer_split(
        "toy", g.gf, g.plan, s.two(), {3 * kUnit + 100, 3 * kUnit + 100}, 0, placement, g.canonical(), &a));
    EXPECT_TRUE(a.new_assignments);
    EXPECT_EQ(a.backend_tensors[0], (std::vector<ggml_tensor*>{g.weights[0], g.weights[1], g.weights[2]}));
    EXPECT_EQ(a.backend_tensors[1], (std::vector<ggml_tensor*>{g.weights[3], g.weights[4]}));
    EXPECT_EQ(a.backend_bytes[0], 3 * kUnit);
    EXPECT_EQ(a.segment_begin[1], 3u);
    // The ranges are half open and cover segments with weights, so the second ends at 5 and leaves
    // out the final scale.
    EXPECT_EQ(a.segment_end[1], 5u);
    EXPECT_EQ(placement.at(g.weights[4]), s.b1.get());
    // Nodes compute where their segment's weights are; the final segment follows the last device.
    EXPECT_EQ(a.node_backends.at(ggml_graph_node(g.gf, g.plan.segments[1].outputs[0])), s.b0.get());
    // Index -1 counts from the end and gives the last node of the graph.
    EXPECT_EQ(a.node_backends.at(ggml_graph_node(g.gf, -1)), s.b1.get());

    tavrin::log_graph_cut_layer_split_assignment("toy", s.two(), a);
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_INFO, "toy graph-cut layer split: CPU <- segments [0, 3), 3 tensors, 0.0 MB"));
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_INFO, "toy graph-cut layer split: CPU <- segments [3, 5), 2 tensors, 0.0 MB"));

    // Once every weight has a device, later partitions keep it without looking at budgets.
    tavrin::GraphCutLayerSplitAssignment again;
    // A budget of 1 byte could not hold a single block, so success here shows that the stored
    // placement was used.
    ASSERT_TRUE(tavrin::partition_graph_cut_layer_split("toy", g.gf, g.plan, s.two(), {1, 1}, 0, placement,
                                                        g.canonical(), &again));
    EXPECT_FALSE(again.new_assignments);
    EXPECT_EQ(again.backend_tensors, a.backend_tensors);
    RunnerLogCapture verbose;
    tavrin::log_graph_cut_layer_split_assignment("toy", s.two(), again);
    // A repeated assignment is logged at verbose level, where the first one was logged at info.
    EXPECT_TRUE(verbose.has_fragment(TAVRIN_LOG_VERBOSE, "toy graph-cut layer split: CPU <- segments [0, 3)"));
}

TEST(LayerSplitPartition, ADeviceTooSmallForTheNextSegmentIsPassedBy) {
    Split s;
    Blocks g(s.b0.get());
    tavrin::ParamBackendMap placement;
    tavrin::GraphCutLayerSplitAssignment a;
    // The first budget is filled exactly by two blocks, so an exact fit is accepted. The second,
    // 100 bytes, cannot take a 4096 byte block and stays empty. The third is 0 and still receives
    // three blocks, so zero here means no limit.
    ASSERT_TRUE(tavrin::partition_graph_cut_layer_split("toy", g.gf, g.plan, s.three(), {2 * kUnit, 100, 0}, 0,
                                                        placement, g.canonical(), &a));
    EXPECT_EQ(a.backend_tensors[0].size(), 2u);
    EXPECT_TRUE(a.backend_tensors[1].empty());
    // A device that got nothing has its begin set to the segment count, not to 0, which would look
    // like a real first segment.
    EXPECT_EQ(a.segment_begin[1], a.segment_count);
    EXPECT_EQ(a.backend_tensors[2].size(), 3u);
    EXPECT_EQ(a.segment_begin[2], 2u);
}

TEST(LayerSplitPartition, FailuresNameTheSegmentAndChangeNothing) {
    Split s;
    Blocks g(s.b0.get());
    Blocks empty(s.b0.get(), /*with_weights=*/false);
    struct Case {
        const char* what;
        Blocks* graph;
        std::vector<size_t> limits;
        size_t default_limit;
        std::string message;
    };
    // In the first case each device holds one block in its 4196 bytes, so segment 2 has nowhere to
    // go. In the second, no limits are listed and the default of 2048 bytes is already too small
    // for segment 0.
    const Case cases[] = {
        {"the last device overflows",
         &g,
         {kUnit + 100, kUnit + 100},
         0,
         "toy graph-cut layer split: segment 2 needs 0.0 MB on CPU, but only 0.0 MB is available under current VRAM "
         "limits"},
        {"the default limit stands for the first device",
         &g,
         {},
         kUnit / 2,
         "toy graph-cut layer split: segment 0 needs 0.0 MB on CPU"},
        {"no weights", &empty, {}, 0, "toy graph-cut layer split found no graph params to assign"},
    };
    for (const Case& c : cases) {
        tavrin::ParamBackendMap placement;
        tavrin::GraphCutLayerSplitAssignment a;
        // A marker value that no real partition of these graphs would give; finding it afterwards
        // shows that the result was not written.
        a.segment_count = 99;
        RunnerLogCapture log;
        // The cases without listed limits run on a single device.
        const std::vector<ggml_backend_t> backends =
            c.limits.empty() ? std::vector<ggml_backend_t>{s.b0.get()} : s.two();
        EXPECT_FALSE(tavrin::partition_graph_cut_layer_split("toy", c.graph->gf, c.graph->plan, backends, c.limits,
                                                             c.default_limit, placement, c.graph->canonical(), &a))
            << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        // In the first case segments 0 and 1 did fit before the failure, so placements may be
        // stored only once the whole partition has succeeded.
        EXPECT_TRUE(placement.empty()) << c.what;
        EXPECT_EQ(a.segment_count, 99u) << c.what;
    }
}

}  // namespace
