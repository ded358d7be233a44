// Graph cuts: names, segment plans and their validation, the plan cache, measurements that leave
// the graph as it was, and memory budgets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/ggml_internals.h"
#include "runner_test_util.h"

namespace {

namespace gc = tavrin::ggml_graph_cut;
using Kind = gc::Segment::InputRef::Kind;

// A small residual network built in a context without data, with registered weights.
struct Graph {
    // Owns the memory of every tensor and of the graph; `gf` and `params` hold plain pointers into
    // it, so none of them may be used after this object is gone.
    ggml_context_ptr ctx;
    // Null until the builder has made its last tensor and expanded the graph; it is allocated from
    // `ctx` and needs no release of its own.
    ggml_cgraph* gf = nullptr;
    gc::TensorSet params;

    Graph() {
        ggml_init_params p = {};
        // These 4 MiB only have to hold tensor headers and the graph structure: with `no_alloc`
        // set, ggml leaves each tensor's data pointer null, which the measurement test relies on.
        p.mem_size = 4 << 20;
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
    }
    // Adds the tensor to `params` as well as naming it. A plan built with that set lists it as
    // `Kind::param`; a tensor made directly through ggml, such as the input x, is listed as
    // `Kind::leaf`. ggml copies the name, so passing a temporary string is fine.
    ggml_tensor* weight(const std::string& name, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1);
        ggml_set_name(t, name.c_str());
        params.insert(t);
        return t;
    }
};

// The defaults describe the reference network; a test overrides single fields with designated
// initializers, so that one property differs at a time.
struct ToyShape {
    int blocks = 2;
    int64_t width = 8;
    // ggml keeps this factor in the operation's parameters, not in a tensor, so changing it alters
    // no shape, name or edge of the graph.
    float scale = 0.5f;
    std::string input_name = "x";
    std::string block_group = "toy.blocks.";
};

// x -> in -> cut "toy.prelude" -> blocks (h + scale * W h, cut "toy.blocks.i") -> out.
std::unique_ptr<Graph> toy_graph(const ToyShape& shape = {}) {
    // With the default shape this makes 8 nodes: one product for the prelude, three per block
    // (product, scale, add) and one product for the result. The graph is returned by pointer, and
    // its tensors stay at their addresses in the context.
    auto g = std::make_unique<Graph>();
    ggml_context* ctx = g->ctx.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, shape.width, 4);
    ggml_set_name(x, shape.input_name.c_str());
    ggml_tensor* h = ggml_mul_mat(ctx, g->weight("in.weight", shape.width, shape.width), x);
    gc::mark_graph_cut(h, "toy.prelude", "h");
    for (int i = 0; i < shape.blocks; ++i) {
        ggml_tensor* w = g->weight("blocks." + std::to_string(i) + ".weight", shape.width, shape.width);
        // h is read twice, by the product and by the sum, so a block depends on the previous cut
        // through two edges but needs it as only one input.
        h = ggml_add(ctx, h, ggml_scale(ctx, ggml_mul_mat(ctx, w, h), shape.scale));
        gc::mark_graph_cut(h, shape.block_group + std::to_string(i), "h");
    }
    // The weight's first dimension has to equal the width of h for `ggml_mul_mat`; the result is 3
    // by 4.
    ggml_tensor* out = ggml_mul_mat(ctx, g->weight("out.weight", shape.width, 3), h);
    ggml_set_name(out, gc::kFinalResultName);
    g->gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(g->gf, out);
    return g;
}

TEST(GraphCutNames, OnlyCompleteCutNamesAreCuts) {
    EXPECT_EQ(gc::make_graph_cut_name("mmdit.prelude", "x"), "ggml_runner_cut:mmdit.prelude|x|");
    Graph g;
    ggml_tensor* t = ggml_new_tensor_1d(g.ctx.get(), GGML_TYPE_F32, 1);
    struct Case {
        std::string name;
        bool cut;
    };
    const Case cases[] = {
        {"ggml_runner_cut:mmdit.prelude|x|", true},
        {"ggml_runner_cut:mmdit.prelude|x", false},
        {"", false},
        {"mmdit.prelude|x|", false},
        {"ggml_runner_cut:" + std::string(200, 'g') + "|x|", false},  // cut short at 159 characters
    };
    // One tensor is renamed for each case, so only the name can decide the answer. In the last
    // case the 16-character prefix leaves room for 143 of the 200 letters, and the closing "|x|"
    // is lost.
    for (const Case& c : cases) {
        ggml_set_name(t, c.name.c_str());
        EXPECT_EQ(gc::is_graph_cut_tensor(t), c.cut) << c.name;
    }
    EXPECT_FALSE(gc::is_graph_cut_tensor(nullptr));
    gc::mark_graph_cut(nullptr, "g", "n");  // ignored
}

TEST(GraphCutPlan, SegmentsFollowTheCutGroups) {
    ggml_backend_ptr cpu = cpu_backend();
    auto g = toy_graph();
    const gc::Plan plan = gc::build_plan(cpu.get(), g->gf, g->params, "toy");
    ASSERT_TRUE(plan.valid);
    EXPECT_TRUE(plan.has_cuts);
    EXPECT_GT(plan.compute_buffer_size, 0u);
    // One segment for the prelude, one for each of the two blocks, and a final one for the nodes
    // after the last cut.
    ASSERT_EQ(plan.segments.size(), 4u);
    const char* names[] = {"toy.prelude", "toy.blocks.0", "toy.blocks.1", "ggml_runner.final"};
    const std::string cut_prelude = "ggml_runner_cut:toy.prelude|h|";
    const std::string cut_block0 = "ggml_runner_cut:toy.blocks.0|h|";
    const std::string cut_block1 = "ggml_runner_cut:toy.blocks.1|h|";
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(plan.segments[k].name, names[k]);
        EXPECT_GT(plan.segments[k].compute_buffer_size, 0u);
    }

    // Inputs by kind, then name: data leafs, cut outputs of earlier segments, weights.
    const auto inputs = [&](size_t k) {
        // The list keeps the plan's own order and vectors compare element by element, so the
        // expectations below pin the order of inputs as well as their presence.
        std::vector<std::pair<Kind, std::string>> list;
        for (const auto& in : plan.segments[k].inputs) {
            list.emplace_back(in.kind, in.name);
        }
        return list;
    };
    using L = std::vector<std::pair<Kind, std::string>>;
    EXPECT_EQ(inputs(0), (L{{Kind::leaf, "x"}, {Kind::param, "in.weight"}}));
    EXPECT_EQ(inputs(1), (L{{Kind::cut, cut_prelude}, {Kind::param, "blocks.0.weight"}}));
    EXPECT_EQ(inputs(3), (L{{Kind::cut, cut_block1}, {Kind::param, "out.weight"}}));

    // A segment keeps what any later segment reads; the prelude's output is dropped after block 0.
    using S = std::unordered_set<std::string>;
    EXPECT_EQ(plan.segments[0].retained_cut_names, (S{cut_prelude, cut_block0, cut_block1}));
    EXPECT_EQ(plan.segments[1].retained_cut_names, (S{cut_block0, cut_block1}));
    // The live set holds the cuts this segment reads plus those it retains: block 0 still needs
    // the prelude's output while it runs, although it no longer retains it afterwards.
    EXPECT_EQ(plan.segments[1].live_cut_names, (S{cut_prelude, cut_block0, cut_block1}));
    EXPECT_EQ(plan.segments[3].retained_cut_names, S{});
    EXPECT_EQ(plan.segments[3].live_cut_names, (S{cut_block1}));

    // Every node is computed by exactly one segment.
    std::vector<int> owners(ggml_graph_n_nodes(g->gf), 0);
    for (const gc::Segment& s : plan.segments) {
        for (int32_t i : s.nodes) {
            ++owners[i];
        }
    }
    // A node left out would count 0 and one computed twice would count 2; either makes the number
    // of ones fall short of the number of nodes.
    EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), static_cast<long>(owners.size()));

    // The segment's own graph holds its nodes, and its inputs as leafs.
    ggml_context* seg_ctx = nullptr;
    ggml_cgraph* seg = gc::build_segment_graph(g->gf, plan.segments[1], &seg_ctx);
    // The context comes back through the out parameter and belongs to the caller; wrapping it at
    // once frees it however the test ends.
    ggml_context_ptr owned(seg_ctx);
    EXPECT_EQ(ggml_graph_n_nodes(seg), static_cast<int>(plan.segments[1].nodes.size()));
    // The two leafs are the prelude's output and the block's weight; the output counts once even
    // though both the product and the sum read it.
    EXPECT_EQ(tavrin::graph_leaf_count(seg), 2);
    // Index -1 is the last node, here the block's cut. The output flag keeps ggml's graph
    // allocator from reusing its memory for other nodes, so the value is still there after the
    // segment has run.
    EXPECT_TRUE(ggml_graph_node(seg, -1)->flags & GGML_TENSOR_FLAG_OUTPUT);
}

// Both cuts share the group "mmdit.prelude" and differ only in the output name, so the group
// decides where a segment ends. The sum that follows forms the second segment.
TEST(GraphCutPlan, OneGroupWithTwoOutputsIsOneSegment) {
    ggml_backend_ptr cpu = cpu_backend();
    Graph g;
    ggml_context* ctx = g.ctx.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    ggml_set_name(x, "x");
    ggml_tensor* a = ggml_mul_mat(ctx, g.weight("a", 8, 8), x);
    gc::mark_graph_cut(a, "mmdit.prelude", "x");
    ggml_tensor* c = ggml_mul_mat(ctx, g.weight("c", 8, 8), x);
    gc::mark_graph_cut(c, "mmdit.prelude", "c");
    g.gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.gf, ggml_add(ctx, a, c));
    const gc::Plan plan = gc::build_plan(cpu.get(), g.gf, g.params, nullptr);
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 2u);
    EXPECT_EQ(plan.segments[0].name, "mmdit.prelude");
    ASSERT_EQ(plan.segments[0].outputs.size(), 2u);
    // `outputs` stores node indices into the full graph, not tensor pointers, so they must be
    // looked up in the graph the plan was made for.
    EXPECT_EQ(ggml_graph_node(g.gf, plan.segments[0].outputs[0]), a);
    EXPECT_EQ(ggml_graph_node(g.gf, plan.segments[0].outputs[1]), c);
}

TEST(GraphCutPlan, UnusablePlansFallBackToWholeGraphs) {
    ggml_backend_ptr cpu = cpu_backend();
    {
        // No cut names: a valid plan without segments, and nothing to say.
        Graph plain;
        ggml_tensor* x = ggml_new_tensor_1d(plain.ctx.get(), GGML_TYPE_F32, 4);
        plain.gf = ggml_new_graph(plain.ctx.get());
        ggml_build_forward_expand(plain.gf, ggml_scale(plain.ctx.get(), x, 2.0f));
        // The capture has to exist before the plan is built, or an unwanted message would go
        // unnoticed.
        RunnerLogCapture log;
        const gc::Plan plan = gc::build_plan(cpu.get(), plain.gf, plain.params, "toy");
        EXPECT_TRUE(plan.valid);
        EXPECT_FALSE(plan.has_cuts);
        EXPECT_TRUE(plan.segments.empty());
        EXPECT_TRUE(log.records.empty());
    }
    {
        // The only cut group also produces the result.
        Graph g;
        ggml_tensor* x = ggml_new_tensor_2d(g.ctx.get(), GGML_TYPE_F32, 8, 2);
        ggml_tensor* h = ggml_mul_mat(g.ctx.get(), g.weight("w", 8, 8), x);
        // h is the only node, so no work remains after the cut and the plan would have a single
        // segment.
        gc::mark_graph_cut(h, "only", "h");
        g.gf = ggml_new_graph(g.ctx.get());
        ggml_build_forward_expand(g.gf, h);
        RunnerLogCapture log;
        const gc::Plan plan = gc::build_plan(cpu.get(), g.gf, g.params, "toy");
        EXPECT_FALSE(plan.valid);
        EXPECT_TRUE(log.has_fragment(
            TAVRIN_LOG_WARN,
            "toy graph cut plan validation failed (fewer than two segments); using monolithic execution"));
    }
}

TEST(GraphCutPlan, MeasurementLeavesWeightsAsTheyWere) {
    ggml_backend_ptr cpu = cpu_backend();
    auto g = toy_graph({.width = 64});
    // With an empty set the weights count as ordinary tensors and their bytes enter the buffer
    // size; the next plan registers them. At width 64 they take 3 * 64 * 64 * 4 + 64 * 3 * 4 =
    // 49920 bytes.
    const gc::Plan counted = gc::build_plan(cpu.get(), g->gf, {}, nullptr);
    const gc::Plan placed = gc::build_plan(cpu.get(), g->gf, g->params, nullptr);
    size_t weight_bytes = 0;
    // Runs after both plans are built, so a placeholder address left behind by either one shows up
    // here.
    for (ggml_tensor* p : g->params) {
        weight_bytes += ggml_nbytes(p);
        EXPECT_EQ(p->data, nullptr) << p->name;
        EXPECT_EQ(p->buffer, nullptr) << p->name;
    }
    // Registered weights are not part of the compute buffer.
    EXPECT_GE(counted.compute_buffer_size, placed.compute_buffer_size + weight_bytes);

    ggml_tensor* w = *g->params.begin();
    // The exception leaves the block while the scope is alive, so only the scope's destructor can
    // clear the data pointer again. The check inside proves that it had been set.
    EXPECT_THROW(
        {
            gc::PlaceholderScope scope;
            scope.place(w);
            EXPECT_NE(w->data, nullptr);
            throw std::runtime_error("measurement failed");
        },
        std::runtime_error);
    EXPECT_EQ(w->data, nullptr);
}

TEST(GraphCutPlanCache, SameShapesShareOnePlan) {
    ggml_backend_ptr cpu = cpu_backend();
    gc::PlanCache cache;
    auto base = toy_graph();
    // Keeps the address of the cached plan, since a hit is recognised by getting the same object
    // back and not merely an equal one.
    const gc::Plan* first = &gc::resolve_plan(cpu.get(), base->gf, &cache, base->params, "toy");

    struct Case {
        const char* what;
        ToyShape shape;
        bool reused;
    };
    // The two reused cases come first, while the reference plan is the only entry; each later case
    // differs from all earlier shapes and adds a plan.
    const Case cases[] = {
        {"same shape, new tensors", {}, true},
        {"another scale factor", {.scale = 3.0f}, true},
        {"another leaf name", {.input_name = "y"}, false},
        {"another width", {.width = 16}, false},
        {"another cut name", {.block_group = "toy.layers."}, false},
    };
    for (const Case& c : cases) {
        auto g = toy_graph(c.shape);
        RunnerLogCapture log;
        const gc::Plan& plan = gc::resolve_plan(cpu.get(), g->gf, &cache, g->params, "toy");
        EXPECT_EQ(&plan == first, c.reused) << c.what;
        EXPECT_EQ(log.has_fragment("toy build cached graph cut plan done"), !c.reused) << c.what;
        EXPECT_TRUE(gc::plan_matches_graph(g->gf, plan)) << c.what;
        // Whether found or newly built, the plan just used has to sit at the front, which leaves
        // the least recently used ones at the back.
        EXPECT_EQ(&plan, &cache.plans.front()) << c.what;
        if (c.reused) {
            first = &plan;
        }
    }

    // Four newer shapes push the first one out; it is planned again when it comes back.
    for (int64_t width : {20, 24, 28, 32}) {
        auto g = toy_graph({.width = width});
        gc::resolve_plan(cpu.get(), g->gf, &cache, g->params, "toy");
    }
    EXPECT_EQ(cache.plans.size(), gc::kPlanCacheCapacity);
    auto again = toy_graph();
    RunnerLogCapture log;
    gc::resolve_plan(cpu.get(), again->gf, &cache, again->params, "toy");
    EXPECT_TRUE(log.has_fragment("toy build cached graph cut plan done"));
}

TEST(GraphCutHelpers, CacheSourceFollowsSameSizedSourcesToStoredData) {
    ggml_backend_ptr cpu = cpu_backend();
    Graph g;
    ggml_context* ctx = g.ctx.get();
    ggml_tensor* stored = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
    // Allocates the tensors that exist in the context at this moment, so it must come before the
    // view and the two operations below, which are meant to have no buffer of their own.
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx, cpu.get()));
    // Covers only 4 of the 24 floats, yet resolves to the whole stored tensor: its cache size is
    // 96 bytes, not 16.
    ggml_tensor* view = ggml_view_1d(ctx, stored, 4, 8 * sizeof(float));
    ggml_tensor* cont = ggml_cont(ctx, ggml_transpose(ctx, stored));  // same size, not placed yet
    // Each row of 4 collapses to one value, giving 24 bytes against the source's 96. The sizes
    // differ, so the search stops at this tensor.
    ggml_tensor* smaller = ggml_sum_rows(ctx, stored);
    EXPECT_EQ(gc::cache_source_tensor(stored), stored);
    EXPECT_EQ(gc::cache_source_tensor(view), stored);
    EXPECT_EQ(gc::cache_source_tensor(cont), stored);
    EXPECT_EQ(gc::cache_source_tensor(smaller), smaller);
    EXPECT_EQ(gc::cache_tensor_bytes(view), ggml_nbytes(stored));
    EXPECT_EQ(gc::tensor_buffer(view), buffer.get());
}

TEST(GraphCutBudgets, GibiBytesAndAutomaticBudgets) {
    struct Bytes {
        float gib;
        uint64_t bytes;
    };
    // Not-a-number gives no budget at all. 1e30 GiB is about 1e39 bytes, far beyond 64 bits, and
    // has to saturate because converting an out-of-range float to an integer is undefined in C++.
    const Bytes bytes[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1e30f, std::numeric_limits<uint64_t>::max()},
    };
    for (const Bytes& b : bytes) {
        EXPECT_EQ(gc::max_vram_gib_to_bytes(b.gib), b.bytes) << b.gib;
    }

    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    struct Budget {
        float gib;
        ggml_backend_t backend;
        const char* warning;
    };
    // A negative value asks for an automatic budget and its size is the reserve in GiB. The last
    // row reserves a billion GiB, more than the device has free, so nothing remains; all three
    // rows end at 0.
    const Budget budgets[] = {
        {-2.0f, nullptr, "--max-vram < 0 requested, but no backend is available; disabling graph splitting"},
        {-2.0f, cpu.get(), "--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting"},
        {-1e9f, rpc.get(), "leaves no graph budget"},
    };
    for (const Budget& b : budgets) {
        RunnerLogCapture log;
        EXPECT_EQ(gc::resolve_max_vram_gib(b.gib, b.backend), 0.0f);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, b.warning)) << log.dump();
    }
    // A positive value is returned unchanged, and no backend is needed for it.
    EXPECT_EQ(gc::resolve_max_vram_gib(3.0f, nullptr), 3.0f);

    // Free device memory minus the reserve (free memory moves a little between two readings).
    size_t free_bytes = 0, total_bytes = 0;
    ggml_backend_dev_memory(ggml_backend_get_device(rpc.get()), &free_bytes, &total_bytes);
    RunnerLogCapture log;
    const float budget = gc::resolve_max_vram_gib(-0.5f, rpc.get());
    // With 8 GiB free the budget would be 7.5. The tolerance is half the reserve, so a result that
    // ignored the reserve would be off by 0.5 and fail.
    EXPECT_NEAR(budget, free_bytes / 1073741824.0 - 0.5, 0.25);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "--max-vram < 0 auto-detected"));
}

}  // namespace
