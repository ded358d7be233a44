// The in-place residency manager: registration, assignments that change all records or none,
// pins, budgets, runtime books and idle workspaces.
#include <gtest/gtest.h>

#include "core/graph/static_residency_manager.h"
#include "runner_test_util.h"

namespace {

// Tensor headers without storage, for a manager to place. The tensors live in ctx, so they are
// valid only as long as this struct is.
struct Weights {
    ggml_context_ptr ctx;
    std::vector<ggml_tensor*> t;

    explicit Weights(int n, int64_t floats = 256) {
        ggml_init_params p = {};
        // Room for 16 tensor headers. Views made later in the same context take from this room
        // too, so n must stay below 16 where a test adds one.
        p.mem_size = 16 * ggml_tensor_overhead();
        // With no_alloc, data stays null until a manager gives the tensor a buffer; the non-null
        // check in the first test rests on this.
        p.no_alloc = true;
        ctx.reset(ggml_init(p));
        for (int i = 0; i < n; ++i) {
            t.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, floats));
            ggml_set_name(t.back(), ("w" + std::to_string(i)).c_str());
        }
    }
};

TEST(StaticResidencyManager, RegistersOnceAndResolvesViews) {
    ggml_backend_ptr cpu = cpu_backend();
    Weights w(2);
    tavrin::StaticResidencyManager m;
    ASSERT_TRUE(m.add_params(w.t, cpu.get()));
    EXPECT_NE(w.t[0]->data, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_usage(w.t[0]->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    RunnerLogCapture log;
    EXPECT_FALSE(m.add_params({w.t[1]}, cpu.get())) << "already placed";
    // The view is a new tensor that was never registered, so the manager has to follow it back to
    // the tensor it looks into.
    ggml_tensor* view = ggml_view_1d(w.ctx.get(), w.t[1], 8, 0);
    EXPECT_EQ(m.resolve_param_tensor(view), w.t[1]);
    EXPECT_EQ(m.resolve_param_tensor(nullptr), nullptr);
}

// Two separate CPU backend instances tell a moved record from an unmoved one. Each refused list
// starts with a tensor that could move, so an assignment that wrote records while still checking
// would leave w0 on b and fail the loop below.
TEST(StaticResidencyManager, AnAssignmentChangesEveryRecordOrNone) {
    ggml_backend_ptr a = cpu_backend();
    ggml_backend_ptr b = cpu_backend();
    Weights w(3);
    Weights stranger(1);
    tavrin::StaticResidencyManager m;
    ASSERT_TRUE(m.add_params(w.t, a.get()));

    RunnerLogCapture log;
    EXPECT_FALSE(m.assign_compute_backend({w.t[0], stranger.t[0]}, b.get())) << "an unknown tensor";
    EXPECT_FALSE(m.assign_compute_backend({w.t[0]}, nullptr));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "model manager cannot assign tensors to a null compute backend"));
    ASSERT_TRUE(m.prepare_params({w.t[2]}));  // pinned: in use on a
    EXPECT_FALSE(m.assign_compute_backend({w.t[0], w.t[1], w.t[2]}, b.get()));
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "model manager cannot move active tensor 'w2' to another compute backend"));
    for (ggml_tensor* t : w.t) {
        EXPECT_EQ(m.compute_backend_of(t), a.get()) << t->name;
    }

    m.release_compute_backend_params({w.t[2]});
    // A count that went negative here would make the next prepare bring it to zero, and a tensor
    // in use would look movable.
    m.release_compute_backend_params({w.t[2]});  // never below zero
    EXPECT_EQ(m.pin_count(w.t[2]), 0);
    EXPECT_TRUE(m.assign_compute_backend({w.t[0], w.t[1], w.t[2]}, b.get()));
    EXPECT_EQ(m.compute_backend_of(w.t[1]), b.get());
    // An empty list succeeds even with a null backend, while the same null backend with one tensor
    // is refused above.
    EXPECT_TRUE(m.assign_compute_backend({}, nullptr));
}

TEST(StaticResidencyManager, BudgetsCountWeightsBuffersAndOtherOwners) {
    ggml_backend_ptr rpc = rpc_backend(0);
    Weights w(2, 1024);  // 4 KiB each
    tavrin::StaticResidencyManager m;
    ASSERT_TRUE(m.add_params(w.t, rpc.get()));
    const size_t kib4 = 4096;
    DeviceMemoryRequest r;
    r.backend = rpc.get();
    r.owner = 1;
    // The budget is 12288 bytes. Both weights take 8192 of it, so one more block of 4096 fits
    // exactly and the 4097 used below goes over by one byte.
    r.limit_bytes = 3 * kib4;

    EXPECT_TRUE(m.fits_compute_backend_capacity(r, {w.t[0]})) << "4 KiB listed, 4 KiB other weights";
    r.additional_bytes = kib4 + 1;
    EXPECT_FALSE(m.fits_compute_backend_capacity(r, {w.t[0]}));
    r.additional_bytes = 0;
    // For owner 1 the sum is again 8192 + 4097 = 12289, this time through another owner's buffers.
    m.update_runtime_residency(2, rpc.get(), kib4 + 1);  // another runner's buffers
    EXPECT_FALSE(m.fits_compute_backend_capacity(r, {w.t[0]}));
    r.owner = 2;  // one's own buffers count as retained, not as others'
    EXPECT_TRUE(m.fits_compute_backend_capacity(r, {w.t[0]}));
    m.update_runtime_residency(2, rpc.get(), 0);
    EXPECT_EQ(m.runtime_bytes(2, rpc.get()), 0u);

    r.limit_bytes = 0;
    // A limit of 0 sets no budget of its own, yet the request must still fail. Added to the 8192
    // bytes of weights in size_t it would wrap round to 8181 and seem to fit.
    r.additional_bytes = SIZE_MAX - 10;  // more than any device has
    EXPECT_FALSE(m.fits_compute_backend_capacity(r, {}));
    r.backend = nullptr;
    EXPECT_TRUE(m.fits_compute_backend_capacity(r, {}));
    RunnerLogCapture log;
    EXPECT_FALSE(m.ensure_compute_backend_capacity(r, {}, {}, {}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "model manager cannot reclaim memory for a null compute backend"));
}

TEST(StaticResidencyManager, IdleWorkspacesOfOthersAreReclaimed) {
    tavrin::StaticResidencyManager m;
    std::vector<int> reclaimed;
    m.set_workspace_reclaimer(1, [] { return true; });
    EXPECT_TRUE(m.has_reclaimer(1));
    m.park_workspace(1, [&] { return reclaimed.push_back(1), true; });
    m.park_workspace(2, [&] { return reclaimed.push_back(2), false; });  // nothing to give back
    m.park_workspace(3, [&] { return reclaimed.push_back(3), true; });

    // The argument names the owner to pass over, so 3 is not asked. Owner 1 gives its memory back
    // and is no longer parked; owner 2 returns false and stays parked for a later try. One success
    // is enough for a true result.
    EXPECT_TRUE(m.reclaim_idle_workspaces(3));
    EXPECT_EQ(reclaimed, (std::vector<int>{1, 2}));
    EXPECT_FALSE(m.has_parked_workspace(1));
    EXPECT_TRUE(m.has_parked_workspace(2));
    EXPECT_TRUE(m.has_parked_workspace(3));

    m.set_workspace_reclaimer(3, [] { return true; });  // running again: no longer parked
    EXPECT_FALSE(m.has_parked_workspace(3));
    m.remove_runtime_owner(2);
    EXPECT_FALSE(m.has_parked_workspace(2));
    // Nobody is parked by now: 1 was reclaimed, 2 removed, and 3 is running. The callback of 3
    // would return true, so false also shows that running owners are left alone.
    EXPECT_FALSE(m.reclaim_idle_workspaces(0));
}

}  // namespace
