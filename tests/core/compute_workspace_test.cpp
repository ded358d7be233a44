// Compute workspace: allocator choice, buffer reuse and release, multi-device measurement.
#include <gtest/gtest.h>

#include "core/graph/compute_workspace.h"
#include "core/graph/ggml_graph_cut.h"
#include "runner_test_util.h"

namespace {

// y = a * x + x over inputs without data, in a context of its own.
struct SmallGraph {
    // Owns the memory that the graph and its tensors live in, so gf is valid only as long as this
    // context.
    ggml_context_ptr ctx;
    ggml_cgraph* gf = nullptr;

    explicit SmallGraph(int64_t n) {
        ggml_init_params p = {};
        // With no_alloc set the context stores only tensor headers and the graph object, so the
        // size does not depend on n. Three of the 16 header slots are used: the input, the scale
        // and the add.
        p.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
        ggml_set_input(x);
        gf = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(gf, ggml_add(ctx.get(), ggml_scale(ctx.get(), x, 3.0f), x));
    }
    // Gets the compute buffer size from a plan built for the whole graph; the tests pass it to the
    // workspace as the expected size for one backend.
    size_t size(ggml_backend_t backend) {
        return tavrin::ggml_graph_cut::build_plan(backend, gf, {}, nullptr).compute_buffer_size;
    }
};

// Walks the cycle measure, prepare, allocate, segment_end twice. The workspace counts as in use
// from allocate until segment_end, and both release calls refuse during that time.
TEST(ComputeWorkspace, KeepsLargeEnoughBuffersAndReleasesOnlyWhenIdle) {
    // Declared before the workspace so that it is destroyed after it; the workspace is given only
    // the raw pointer.
    ggml_backend_ptr cpu = cpu_backend();
    tavrin::ComputeWorkspace ws(cpu.get());
    SmallGraph big(4096);
    SmallGraph small(16);
    const auto measure = [&](SmallGraph& g) { return ws.measure(g.gf, g.size(cpu.get()), nullptr); };

    const tavrin::ComputeWorkspace::Measurement m_big = measure(big);
    ASSERT_EQ(m_big.sizes.size(), 1u);
    EXPECT_FALSE(m_big.uses_scheduler);
    ASSERT_TRUE(ws.prepare(m_big));
    ASSERT_TRUE(ws.allocate(big.gf, nullptr));
    EXPECT_FALSE(ws.release()) << "a workspace in use keeps its buffers";
    ASSERT_TRUE(ws.segment_end());
    const size_t held = ws.bytes(cpu.get());
    EXPECT_GE(held, m_big.sizes[0].size);

    // A smaller graph runs in the same buffer ...
    const tavrin::ComputeWorkspace::Measurement m_small = measure(small);
    ASSERT_TRUE(ws.prepare(m_small));
    // The input shrinks from 4096 floats (16384 bytes) to 16 floats (64 bytes), yet the held size
    // must not change, because prepare keeps a buffer that is already large enough.
    EXPECT_EQ(ws.bytes(cpu.get()), held);
    ASSERT_TRUE(ws.allocate(small.gf, nullptr));
    EXPECT_FALSE(ws.release_excess(m_small)) << "not while active";
    ASSERT_TRUE(ws.segment_end());
    // ... until the excess is given back.
    EXPECT_TRUE(ws.release_excess(m_small));
    EXPECT_EQ(ws.bytes(cpu.get()), 0u);
    // Returns false now because there is no excess left, whereas release still reports true on an
    // idle workspace that holds nothing.
    EXPECT_FALSE(ws.release_excess(m_small));
    EXPECT_TRUE(ws.release());
    EXPECT_FALSE(ws.prepare({}));
}

// h = W1 (W0 x) with W0 on the first device and W1 on the second, in a context of its own.
struct TwoDeviceGraph {
    ggml_context_ptr ctx;
    ggml_cgraph* gf = nullptr;
    // Both weights are exposed because the test assigns their devices and allocates them itself.
    ggml_tensor* w0 = nullptr;
    ggml_tensor* w1 = nullptr;

    TwoDeviceGraph() {
        ggml_init_params p = {};
        p.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 16);
        ggml_set_input(x);
        w0 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 64);
        w1 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 64);
        gf = ggml_new_graph(ctx.get());
        // The inner product is expanded first, so node 0 multiplies by w0 and node 1 by w1. The
        // pinning callback in the test relies on this order.
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx.get(), w1, ggml_mul_mat(ctx.get(), w0, x)));
    }
};

TEST(ComputeWorkspace, SeveralDevicesAreMeasuredWithoutAllocatingAndScheduledWithACpuFallback) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    ggml_backend_ptr rpc1 = rpc_backend(1);
    tavrin::ComputeWorkspace ws(rpc0.get());
    ws.set_extra_backends({rpc1.get()});
    TwoDeviceGraph g;
    EXPECT_TRUE(ws.needs_scheduler(g.gf));
    // Tells the measurement where the weights will live before they have buffers; null means no
    // preference for that tensor.
    const auto backend_of = [&](const ggml_tensor* t) -> ggml_backend_t {
        return t == g.w0 ? rpc0.get() : t == g.w1 ? rpc1.get() : nullptr;
    };
    const tavrin::ComputeWorkspace::Measurement m = ws.measure(g.gf, 0, backend_of);
    EXPECT_TRUE(m.uses_scheduler);
    ASSERT_EQ(m.sizes.size(), 2u);
    EXPECT_EQ(m.sizes[0].backend, rpc0.get());
    EXPECT_EQ(m.sizes[1].backend, rpc1.get());
    // Each product is 64 x 16 floats, 4096 bytes, and is computed on its own device, so neither
    // measured size can be smaller.
    const size_t activations = 64 * 16 * sizeof(float);
    EXPECT_GE(m.sizes[0].size, activations);
    EXPECT_GE(m.sizes[1].size, activations);
    EXPECT_EQ(ws.bytes(rpc0.get()), 0u) << "measuring allocates nothing";
    EXPECT_EQ(g.w0->buffer, nullptr) << "measuring touches no tensor of the graph";

    // The real run: weights placed, nodes pinned to their weights' devices.
    ggml_backend_buffer_ptr b0(ggml_backend_alloc_buffer(rpc0.get(), ggml_nbytes(g.w0) + 256));
    ggml_backend_buffer_ptr b1(ggml_backend_alloc_buffer(rpc1.get(), ggml_nbytes(g.w1) + 256));
    for (auto [t, b] : {std::pair{g.w0, b0.get()}, std::pair{g.w1, b1.get()}}) {
        // The scheduler takes this usage flag into account when it picks a backend for operations
        // that read the buffer.
        ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        ggml_tallocr alloc = ggml_tallocr_new(b);
        ASSERT_EQ(ggml_tallocr_alloc(&alloc, t), GGML_STATUS_SUCCESS);
    }
    ASSERT_TRUE(ws.prepare(m));
    const auto pin = [&](ggml_backend_sched_t sched, ggml_cgraph* graph) {
        ggml_backend_sched_set_tensor_backend(sched, ggml_graph_node(graph, 0), rpc0.get());
        ggml_backend_sched_set_tensor_backend(sched, ggml_graph_node(graph, 1), rpc1.get());
    };
    ASSERT_TRUE(ws.allocate(g.gf, pin));
    EXPECT_TRUE(ws.uses_scheduler());
    // ggml's scheduler needs a CPU backend as the last in its list; with two RPC devices the
    // workspace has to supply that one itself.
    ASSERT_NE(ws.cpu_backend(), nullptr);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ws.scheduler(), ggml_graph_node(g.gf, 1)), rpc1.get());
    EXPECT_GE(ws.bytes(rpc1.get()), activations);
    ASSERT_TRUE(ws.segment_end());

    // A CPU workspace never makes a CPU fallback of its own.
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr cpu2 = cpu_backend();
    tavrin::ComputeWorkspace on_cpu(cpu.get());
    // A second CPU backend makes this a multi-backend workspace while its main backend can already
    // serve as the fallback.
    on_cpu.set_extra_backends({cpu2.get()});
    SmallGraph h(1024);
    ASSERT_TRUE(on_cpu.prepare(on_cpu.measure(h.gf, 0, [](const ggml_tensor*) { return nullptr; })));
    ASSERT_TRUE(on_cpu.allocate(h.gf, nullptr));
    EXPECT_EQ(on_cpu.cpu_backend(), nullptr);
    EXPECT_TRUE(on_cpu.segment_end());
}

}  // namespace
