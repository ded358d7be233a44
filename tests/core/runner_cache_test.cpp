// Runner cache and graph-cut cache: what is copied, committed, dropped and counted.
#include <gtest/gtest.h>

#include <numeric>

#include "core/graph/runner_cache.h"
#include "runner_test_util.h"

namespace {

namespace gc = tavrin::ggml_graph_cut;

// Tensors with data on a backend, and graphs over them.
struct Placed {
    // Members are destroyed in reverse order, so the buffer goes before the context that describes
    // its tensors.
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;

    explicit Placed(ggml_backend_t backend, const std::vector<std::pair<int64_t, int64_t>>& shapes) {
        ggml_init_params p = {};
        // The context holds descriptions and no tensor data. The room must also cover the views
        // and graphs that tests add later.
        p.mem_size = 64 * ggml_tensor_overhead() + 4 * ggml_graph_overhead();
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        for (const auto& [ne0, ne1] : shapes) {
            tensors.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1));
        }
        // Places the tensors created so far; one that a test creates afterwards gets no memory
        // from this call.
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
        for (ggml_tensor* t : tensors) {
            std::vector<float> v(ggml_nelements(t));
            // The first tensor holds 0, 1, 2 and so on, the second 100, 101 and so on, so a copy
            // of the wrong tensor shows in its values.
            std::iota(v.begin(), v.end(), static_cast<float>(values_set_++ * 100));
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
    ggml_cgraph* graph_of(std::initializer_list<ggml_tensor*> members) {
        ggml_cgraph* gf = ggml_new_graph(ctx.get());
        for (ggml_tensor* t : members) {
            ggml_build_forward_expand(gf, t);
        }
        return gf;
    }
    std::vector<ggml_tensor*> tensors;

private:
    int values_set_ = 0;
};

std::vector<float> values(const ggml_tensor* t) {
    return tavrin::tensor_from_ggml(t).values();
}

TEST(RunnerCache, CopiesStagedTensorsOfTheGraphAndCommitsOnlySuccess) {
    ggml_backend_ptr cpu = cpu_backend();
    Placed placed(cpu.get(), {{4, 2}, {3, 1}});
    ggml_tensor* a = placed.tensors[0];
    ggml_tensor* b = placed.tensors[1];
    tavrin::RunnerCache cache(cpu.get());

    // Staging a null tensor does nothing.
    cache.stage("ignored", nullptr);
    EXPECT_TRUE(cache.staged().empty());
    cache.stage("kept", b);
    cache.stage("kept", a);  // the second staging wins
    cache.stage("elsewhere", b);
    ggml_cgraph* only_a = placed.graph_of({a});
    // Staging sets the output flag, which keeps the graph allocator from reusing the tensor's
    // memory before it is captured.
    EXPECT_TRUE(a->flags & GGML_TENSOR_FLAG_OUTPUT);
    // b is not part of this graph
    EXPECT_EQ(cache.pending_bytes(only_a), GGML_PAD(ggml_nbytes(a), ggml_backend_get_alignment(cpu.get())));

    ASSERT_EQ(cache.capture(only_a), GGML_STATUS_SUCCESS);
    EXPECT_EQ(cache.get("kept"), nullptr);  // captured, not committed
    EXPECT_EQ(cache.pending_bytes(only_a), 0u);
    // A failed computation drops both the captured copy and the staged names, so the tensor has to
    // be staged again below.
    cache.graph_end(false);
    EXPECT_EQ(cache.get("kept"), nullptr);
    EXPECT_TRUE(cache.staged().empty());

    cache.stage("kept", a);
    ASSERT_EQ(cache.capture(only_a), GGML_STATUS_SUCCESS);
    cache.graph_end(true);
    ggml_tensor* first = cache.get("kept");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(values(first), values(a));

    // A later computation replaces the committed copy under the same name; until it commits, both
    // copies are held, which the peak keeps.
    const size_t align = ggml_backend_get_alignment(cpu.get());
    // The 8 floats of a take 32 bytes and the 3 floats of b take 12; each copy counts with its
    // size rounded up to the backend's alignment.
    EXPECT_EQ(cache.bytes(), GGML_PAD(ggml_nbytes(a), align));
    cache.stage("kept", b);
    ASSERT_EQ(cache.capture(placed.graph_of({b})), GGML_STATUS_SUCCESS);
    EXPECT_EQ(cache.get("kept"), first);
    EXPECT_EQ(cache.bytes(), GGML_PAD(ggml_nbytes(a), align) + GGML_PAD(ggml_nbytes(b), align));
    cache.graph_end(true);
    EXPECT_EQ(values(cache.get("kept")), values(b));
    EXPECT_EQ(cache.bytes(), GGML_PAD(ggml_nbytes(b), align));
    EXPECT_EQ(cache.peak_bytes(), GGML_PAD(ggml_nbytes(a), align) + GGML_PAD(ggml_nbytes(b), align));
    // Host buffers are not device memory.
    EXPECT_EQ(cache.resident_bytes(ggml_backend_get_device(cpu.get())), 0u);
    // Clearing resets the peak as well as the current size.
    cache.clear();
    EXPECT_EQ(cache.get("kept"), nullptr);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.peak_bytes(), 0u);
}

TEST(CachedTensor, CopiesViewsThroughTheirBytesAndRefusesUnplacedSources) {
    ggml_backend_ptr rpc = rpc_backend(0);
    Placed placed(rpc.get(), {{4, 3}});
    ggml_tensor* source = placed.tensors[0];
    // Both views share the source's bytes. The source holds 0 to 11 in rows of four, so the
    // transposed view reads 0, 4, 8, 1 and so on, and the row view starts four floats in and reads
    // 4 to 7.
    ggml_tensor* transposed = ggml_transpose(placed.ctx.get(), source);
    ggml_tensor* row = ggml_view_1d(placed.ctx.get(), source, 4, 4 * sizeof(float));
    // Starts as failed, so that a success must come from the copy itself.
    ggml_status status = GGML_STATUS_FAILED;

    auto row_copy = tavrin::CachedTensor::copy(rpc.get(), "row", row, &status);
    ASSERT_EQ(status, GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(row_copy->tensor), (std::vector<float>{4, 5, 6, 7}));
    auto t_copy = tavrin::CachedTensor::copy(rpc.get(), "t", transposed, &status);
    ASSERT_EQ(status, GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(t_copy->tensor), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    EXPECT_STREQ(t_copy->tensor->name, "t");

    // Created after the buffer was allocated in a context without data, so it has no bytes to
    // copy. The call returns null and turns the earlier success status into a failure.
    ggml_tensor* unplaced = ggml_scale(placed.ctx.get(), source, 2.0f);
    EXPECT_EQ(tavrin::CachedTensor::copy(rpc.get(), "u", unplaced, &status), nullptr);
    EXPECT_EQ(status, GGML_STATUS_FAILED);
}

TEST(GraphCutTensorCache, KeepsOnlyOutputsLaterSegmentsRead) {
    ggml_backend_ptr rpc = rpc_backend(0);
    Placed placed(rpc.get(), {{8, 2}, {8, 2}});
    ggml_tensor* read_later = placed.tensors[0];
    ggml_tensor* not_read = placed.tensors[1];
    gc::mark_graph_cut(read_later, "g", "a");
    gc::mark_graph_cut(not_read, "g", "b");
    ggml_cgraph* gf = ggml_new_graph(placed.ctx.get());
    // Added as nodes directly, because ggml_build_forward_expand would put tensors without an
    // operation among the leafs. The segment's outputs 0 and 1 refer to these two nodes.
    ggml_graph_add_node(gf, read_later);
    ggml_graph_add_node(gf, not_read);
    gc::Segment segment;
    segment.name = "g";
    segment.outputs = {0, 1};
    // The cache key made from group g and output a; the retained names have to use this form.
    const std::string a = "ggml_runner_cut:g|a|";

    tavrin::GraphCutTensorCache cache(rpc.get());
    // Both tensors are outputs of the segment, but an output counts towards the estimate only when
    // its name is retained.
    EXPECT_EQ(cache.estimate_output_bytes(gf, segment), 0u);  // nothing retained
    segment.retained_cut_names = {a};
    EXPECT_GE(cache.estimate_output_bytes(gf, segment), ggml_nbytes(read_later));

    // Copies the retained output a and skips b, which the same segment also produces.
    ASSERT_EQ(cache.capture(gf, segment, "toy"), GGML_STATUS_SUCCESS);
    ASSERT_NE(cache.get(a), nullptr);
    EXPECT_EQ(cache.get("ggml_runner_cut:g|b|"), nullptr);
    EXPECT_EQ(values(cache.get(a)), values(read_later));
    // Unlike the copies in host memory above, those in an RPC buffer count towards the device.
    EXPECT_GE(cache.resident_bytes(ggml_backend_get_device(rpc.get())), ggml_nbytes(read_later));

    // Pruning keeps the names it is given and drops the others, so an empty list empties the
    // cache.
    cache.prune({a});
    EXPECT_NE(cache.get(a), nullptr);
    cache.prune({});
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.resident_bytes(ggml_backend_get_device(rpc.get())), 0u);
}

}  // namespace
