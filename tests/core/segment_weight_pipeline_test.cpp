// Segment weight pipeline: which weights each segment pins, the eviction order it offers, and the
// one background prefetch in flight, with a manager that records what it is asked.
#include <gtest/gtest.h>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/segment_weight_pipeline.h"
#include "runner_test_util.h"

namespace {

namespace gc = tavrin::ggml_graph_cut;
using TensorList = std::vector<ggml_tensor*>;

// Each recorded request becomes one string in `calls`, in the order it arrives, and the `*_answer`
// fields decide what the pipeline is told back, so a test steers a path by changing one field
// before the call. Several overrides, such as eviction and workspace parking, record nothing, so
// an empty `calls` says nothing about them.
class RecordingManager : public DeviceResidencyManager {
public:
    std::vector<std::string> calls;
    ParamsInspection inspect_answer{true, 4096};
    PrefetchStatus prefetch_answer = PREFETCH_QUEUED;
    bool activate_answer = true;
    bool capacity_answer = true;
    TensorList last_prefetch;

    bool segmented_compute_enabled() const override { return true; }
    bool prefetch_enabled() const override { return true; }
    void set_workspace_reclaimer(size_t, Reclaimer) override {}
    void remove_runtime_owner(size_t) override {}
    void park_workspace(size_t, Reclaimer) override {}
    bool reclaim_idle_workspaces(size_t) override { return false; }
    bool fits_compute_backend_capacity(const DeviceMemoryRequest&, const TensorList&) const override { return true; }
    bool assign_compute_backend(const TensorList&, ggml_backend*) override { return true; }
    ggml_tensor* resolve_param_tensor(ggml_tensor* t) const override { return t; }
    // The comma operator runs the void `note` first and then yields true, so preparing weights is
    // recorded and succeeds every time.
    bool prepare_params(const TensorList& t) override { return note("prepare", t), true; }
    void release_compute_backend_params(const TensorList& t) override { note("release", t); }
    void evict_compute_backend_params(const TensorList&) override {}
    ParamsInspection inspect_compute_backend_params(const TensorList& t) const override {
        // The overridden method is const while `note` appends to `calls`. The cast is well defined
        // because the tests create the manager as a non-const object.
        const_cast<RecordingManager*>(this)->note("inspect", t);
        return inspect_answer;
    }
    void update_runtime_residency(size_t, ggml_backend*, size_t) override {}
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& r, const TensorList& t,
                                         const std::vector<TensorList>&, const TensorList&) override {
        // 77 is the owner id the tests give the pipeline. A request carrying it is recorded as
        // "ensure(owner)(B)", one with another owner as "ensure(B)", so the string shows whether
        // the pipeline put its own id in.
        note(r.owner == 77 ? "ensure(owner)" : "ensure", t);
        return capacity_answer;
    }
    PrefetchStatus prefetch_params(size_t, const TensorList& t) override {
        note("prefetch", t);
        last_prefetch = t;
        return prefetch_answer;
    }
    bool activate_prefetched_params(size_t, const TensorList& t) override {
        note("activate", t);
        return activate_answer;
    }
    void clear_prefetched_params(size_t) override { calls.emplace_back("clear"); }

    // Joins the tensor names in list order: "prepare" with A and B gives "prepare(A,B)", and an
    // empty list gives "prepare()". The expected strings therefore fix the order of the weights as
    // well as the set.
    void note(const std::string& what, const TensorList& t) {
        std::string s = what + "(";
        for (size_t i = 0; i < t.size(); ++i) {
            if (i > 0) {
                s += ',';
            }
            s += t[i]->name;
        }
        calls.push_back(s + ")");
    }
    // Compares whole entries, so "prefetch(B)" does not match a recorded "prefetch(A,B)".
    bool saw(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// Segment 0 reads A, segment 1 reads A and B, the final segment reads C.
struct ThreeSegments {
    // Owns the memory of the graph and its tensors. `gf` and `params` point into it, so they are
    // valid only while this struct lives.
    ggml_context_ptr ctx;
    ggml_cgraph* gf = nullptr;
    gc::TensorSet params;
    gc::Plan plan;

    explicit ThreeSegments(ggml_backend_t backend, bool weights_after_first = true) {
        ggml_init_params p = {};
        // Room for tensor headers and one default-size graph only. With `no_alloc` the tensors get
        // no data, which is enough because the graph is planned but not computed.
        p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        ggml_context* c = ctx.get();
        // Putting the tensor in `params` is what sets a weight apart from the plain input `x`,
        // which is also a leaf of the graph.
        const auto weight = [&](const char* name) {
            ggml_tensor* t = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 8);
            ggml_set_name(t, name);
            params.insert(t);
            return t;
        };
        ggml_tensor* a = weight("A");
        ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 2);
        ggml_tensor* h0 = ggml_mul_mat(c, a, x);
        gc::mark_graph_cut(h0, "g0", "h");
        // A is read again here so that segments 0 and 1 share a weight. When `weights_after_first`
        // is false, the untaken branch is not evaluated, so B is neither created nor added to
        // `params`; the same holds for C below.
        ggml_tensor* h1 = weights_after_first ? ggml_add(c, ggml_mul_mat(c, a, h0), ggml_mul_mat(c, weight("B"), h0))
                                              : ggml_scale(c, h0, 2.0f);
        gc::mark_graph_cut(h1, "g1", "h");
        ggml_tensor* out = weights_after_first ? ggml_mul_mat(c, weight("C"), h1) : ggml_scale(c, h1, 0.5f);
        gf = ggml_new_graph(c);
        ggml_build_forward_expand(gf, out);
        plan = gc::build_plan(backend, gf, params, nullptr);
    }
    std::vector<std::string> names(const TensorList& list) const {
        std::vector<std::string> out;
        for (ggml_tensor* t : list) {
            out.emplace_back(t->name);
        }
        return out;
    }
};

const std::function<bool()> kReady = [] { return true; };

TEST(SegmentWeightPipeline, PinsEachSegmentsWeightsAndOffersTheLastSegmentFirstForEviction) {
    ggml_backend_ptr cpu = cpu_backend();
    ThreeSegments g(cpu.get());
    ASSERT_TRUE(g.plan.valid);
    auto manager = std::make_shared<RecordingManager>();
    tavrin::SegmentWeightPipeline pipeline(manager, cpu.get(), 77, g.gf, g.plan, g.params, false);
    using N = std::vector<std::string>;
    EXPECT_EQ(g.names(pipeline.segment_params(0)), (N{"A"}));
    EXPECT_EQ(g.names(pipeline.segment_params(1)), (N{"A", "B"}));
    EXPECT_EQ(g.names(pipeline.segment_params(2)), (N{"C"}));
    const auto order = pipeline.preferred_eviction_order();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(g.names(order[0]), (N{"C"}));
    EXPECT_EQ(pipeline.next_parameter_segment(0), 1u);
    EXPECT_EQ(pipeline.next_parameter_segment(2), tavrin::SegmentWeightPipeline::kNone);

    ASSERT_TRUE(pipeline.segment_start(1, kReady));
    EXPECT_EQ(manager->calls.back(), "prepare(A,B)");
    prepare_death_test();
    // A second start while A and B are still pinned must abort. The statement runs in a child
    // process, so the pins in this process stay as they were and `segment_end` below still has A
    // and B to release.
    EXPECT_DEATH(pipeline.segment_start(2, kReady), contains_text("GGML_ASSERT(pinned_params_.empty()) failed"));
    pipeline.segment_end();
    EXPECT_EQ(manager->calls.back(), "release(A,B)");

    // Two requests must lead to two capacity calls for the segment's weights. The label is plain
    // "ensure", so the owner of these requests is not replaced by 77, unlike in `enqueue_next`.
    ASSERT_TRUE(pipeline.ensure_segment_capacity(2, {DeviceMemoryRequest{}, DeviceMemoryRequest{}}));
    EXPECT_EQ(std::count(manager->calls.begin(), manager->calls.end(), "ensure(C)"), 2);
    // Index 3 is one past the last segment and is refused even with no requests to satisfy.
    EXPECT_FALSE(pipeline.ensure_segment_capacity(3, {}));
    EXPECT_FALSE(pipeline.segment_start(0, [] { return false; }));
}

TEST(SegmentWeightPipeline, PrefetchesTheNextSegmentsNewWeightsOnceAndAdoptsThem) {
    ggml_backend_ptr cpu = cpu_backend();
    ThreeSegments g(cpu.get());
    auto manager = std::make_shared<RecordingManager>();
    tavrin::SegmentWeightPipeline pipeline(manager, cpu.get(), 77, g.gf, g.plan, g.params, true);
    DeviceMemoryRequest request;
    request.owner = 5;  // replaced by the pipeline's owner

    pipeline.enqueue_next(0, request);
    EXPECT_TRUE(manager->saw("inspect(B)"));  // A is already the running segment's
    EXPECT_TRUE(manager->saw("ensure(owner)(B)"));
    EXPECT_TRUE(manager->saw("prefetch(B)"));
    EXPECT_EQ(pipeline.prefetch_segment(), 1u);
    // Counting entries is stricter than looking for a second prefetch: the repeated call may not
    // even inspect or ask for capacity.
    const size_t before = manager->calls.size();
    pipeline.enqueue_next(0, request);  // one in flight at most
    EXPECT_EQ(manager->calls.size(), before);

    ASSERT_TRUE(pipeline.segment_start(1, kReady));
    EXPECT_TRUE(manager->saw("activate(B)"));
    // Adopting the weights frees the single prefetch slot, and prefetching stays enabled for later
    // segments.
    EXPECT_EQ(pipeline.prefetch_segment(), tavrin::SegmentWeightPipeline::kNone);
    EXPECT_TRUE(pipeline.enabled());
}

TEST(SegmentWeightPipeline, NothingToPrefetchOrAFailureStopsPrefetching) {
    ggml_backend_ptr cpu = cpu_backend();
    {
        // Only segment 0 reads weights.
        ThreeSegments g(cpu.get(), /*weights_after_first=*/false);
        auto manager = std::make_shared<RecordingManager>();
        tavrin::SegmentWeightPipeline pipeline(manager, cpu.get(), 77, g.gf, g.plan, g.params, true);
        pipeline.enqueue_next(0, {});
        // With no later segment that reads weights, the pipeline returns before asking the manager
        // anything, so not even "clear" is recorded.
        EXPECT_TRUE(manager->calls.empty());
    }
    struct Case {
        const char* what;
        std::function<void(RecordingManager&)> setup;
    };
    // The cases fail one step each, in the order `enqueue_next` takes them: inspection, capacity,
    // then the prefetch itself.
    const Case cases[] = {
        {"prefetch not possible",
         [](RecordingManager& m) {
             m.inspect_answer = {false, 4096};
         }},
        {"no room", [](RecordingManager& m) { m.capacity_answer = false; }},
        {"manager refuses", [](RecordingManager& m) { m.prefetch_answer = PREFETCH_UNSUPPORTED; }},
    };
    for (const Case& c : cases) {
        ThreeSegments g(cpu.get());
        auto manager = std::make_shared<RecordingManager>();
        c.setup(*manager);
        tavrin::SegmentWeightPipeline pipeline(manager, cpu.get(), 77, g.gf, g.plan, g.params, true);
        pipeline.enqueue_next(0, {});
        EXPECT_FALSE(pipeline.enabled()) << c.what;
        EXPECT_EQ(manager->calls.back(), "clear") << c.what;
        // Emptying the record makes the next check meaningful. Segment 2 still needs C, so a
        // pipeline that had not stopped would record an inspection here.
        manager->calls.clear();
        pipeline.enqueue_next(1, {});
        EXPECT_TRUE(manager->calls.empty()) << c.what;
        // Segments still load their weights themselves.
        EXPECT_TRUE(pipeline.segment_start(1, kReady)) << c.what;
    }
    {
        // A failed adoption also stops it; the segment loads as usual.
        ThreeSegments g(cpu.get());
        auto manager = std::make_shared<RecordingManager>();
        manager->activate_answer = false;
        tavrin::SegmentWeightPipeline pipeline(manager, cpu.get(), 77, g.gf, g.plan, g.params, true);
        pipeline.enqueue_next(0, {});
        EXPECT_TRUE(pipeline.segment_start(1, kReady));
        EXPECT_FALSE(pipeline.enabled());
        // After the refused activation the segment prepares its full list, A and B, not just the B
        // that was prefetched.
        EXPECT_EQ(manager->calls.back(), "prepare(A,B)");
    }
    {
        // Without a manager only segments without weights can run.
        ThreeSegments g(cpu.get());
        // The last argument asks for prefetching, yet the null manager leaves it disabled. Segment
        // 0 reads A, so it can neither start nor get capacity.
        tavrin::SegmentWeightPipeline pipeline({}, cpu.get(), 77, g.gf, g.plan, g.params, true);
        EXPECT_FALSE(pipeline.enabled());
        EXPECT_FALSE(pipeline.segment_start(0, kReady));
        EXPECT_FALSE(pipeline.ensure_segment_capacity(0, {}));
    }
}

}  // namespace
