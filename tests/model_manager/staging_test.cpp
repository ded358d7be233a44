// Resolution of graph tensors, compute staging with pinning, eviction, moves between compute
// backends, and what a failed preparation leaves behind.
#include "fake_device.h"
#include "model_manager_test_util.h"

namespace {

// Weights in RAM computed on fake devices, read from one small file. Devices, backends and
// weights outlive the manager, as the engine's do.
struct Staging {
    TempDir dir;
    FakeDevice device{{.name = "FAKE0"}};
    FakeDevice device2;
    ggml_backend_ptr fake = device.make_backend();
    ggml_backend_ptr fake2 = device2.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    ParamSet p;
    ModelManager m;
    ggml_tensor *a = nullptr, *b = nullptr, *c = nullptr;

    // The second device takes its options from the test, for instance to switch off asynchronous
    // copies. device2 is declared before fake2, so it is already configured when its backend is
    // made.
    explicit Staging(FakeDeviceOptions second = {.name = "FAKE1"}) : device2(std::move(second)) {
        write_safetensors(dir.file("m.safetensors"), {{"a", {64}, 1}, {"b", {64}, 2}, {"c", {32, 4}, 3}});
        EXPECT_TRUE(m.add_file(dir.file("m.safetensors"), "", nullptr, false));
        a = p.add("a", {64});
        b = p.add("b", {64});
        c = p.add("c", {32, 4});
    }
    // Puts the three tensors under one compute and params pair. Tests that need different backends
    // or modes per tensor register them one by one instead.
    void register_all(ggml_backend_t compute, ggml_backend_t params,
                      ModelManager::ResidencyMode mode = ModelManager::RESIDENCY_RESIDENT,
                      const std::map<ggml_tensor*, ggml_op>* ops = nullptr) {
        EXPECT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, mode, compute, params, nullptr, false,
                                             false, ops));
    }
    bool staged(const ggml_tensor* t) const { return m.state_of(t)->staged; }
    // True only for the first fake device; a tensor on device2 or without a buffer gives false.
    bool on_device(const ggml_tensor* t) {
        return t->buffer != nullptr && ggml_backend_buffer_get_type(t->buffer) == device.buffer_type();
    }
};

// Follows one staging block through its life. Preparing copies the weights from RAM to the device
// and points the tensors at the copies; releasing only removes the pins; evicting frees the copies
// and points the tensors back at RAM.
TEST(Staging, CopiesAreSwappedInPinnedAndSwappedBack) {
    Staging f;
    f.register_all(f.fake.get(), f.cpu.get());
    ASSERT_TRUE(f.m.prepare_params({f.a, f.b}));
    for (ggml_tensor* t : {f.a, f.b}) {
        EXPECT_TRUE(f.staged(t) && f.on_device(t)) << t->name;
        EXPECT_EQ(f.m.state_of(t)->active_count, 1) << t->name;
    }
    // Read through the tensor while it points at the device, so this checks the copied bytes and
    // not the original in RAM.
    EXPECT_TRUE(same_floats(tensor_values(f.a), expected_values(1, 64)));
    EXPECT_FALSE(f.m.state_of(f.c)->loaded) << "only what a graph needs is loaded";
    // "a" and "b" were prepared together for the same device, so they share a block. The eviction
    // steps below depend on that.
    ASSERT_EQ(f.m.staging_blocks.size(), 1u);

    // Unpinning twice stops at 0; copies survive unpinning for the next graph.
    f.m.release_compute_backend_params({f.a, f.b});
    // If the count went below 0 here, the next prepare would bring it only to 0, and a tensor in
    // use would look free to evict.
    f.m.release_compute_backend_params({f.a, f.b});
    EXPECT_EQ(f.m.state_of(f.a)->active_count, 0);
    ASSERT_TRUE(f.m.prepare_params({f.b}));
    EXPECT_EQ(f.m.staging_blocks.size(), 1u) << "a staged tensor is pinned, not copied again";

    // A block is freed whole: not while a neighbour is pinned, then with both tensors restored.
    f.m.evict_compute_backend_params({f.a});
    // The eviction is skipped without an error because "b", in the same block, is still pinned;
    // "a" keeps its device copy.
    EXPECT_TRUE(f.staged(f.a));
    f.m.release_compute_backend_params({f.b});
    // Naming "a" alone is enough: with no pin left in the block, "b" loses its copy too.
    f.m.evict_compute_backend_params({f.a});
    EXPECT_TRUE(f.m.staging_blocks.empty());
    for (ggml_tensor* t : {f.a, f.b}) {
        EXPECT_FALSE(f.staged(t)) << t->name;
        EXPECT_TRUE(ggml_backend_buffer_is_host(t->buffer)) << t->name << " points at its params buffer again";
        EXPECT_TRUE(f.m.state_of(t)->loaded) << t->name << ": resident weights stay";
    }
    EXPECT_TRUE(same_floats(tensor_values(f.b), expected_values(2, 64)));
}

// Three ways to need no staging copy: "a" and "b" are loaded directly on their compute device, and
// "c" stays in RAM because a custom operation reads it. The same eviction then treats them
// differently by residency mode.
TEST(Staging, EvictionFreesDiskWeightsOnlyAndNeverStagesCustomOperands) {
    Staging f;
    const std::map<ggml_tensor*, ggml_op> ops{{f.c, GGML_OP_CUSTOM}};
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"a", f.a}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.fake.get()));
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"b", f.b}}, ModelManager::RESIDENCY_DISK, f.fake.get(),
                                           f.fake.get()));
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"c", f.c}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.cpu.get(), nullptr, false, false, &ops));
    ASSERT_TRUE(f.m.prepare_params({f.a, f.b, f.c}));
    EXPECT_TRUE(f.m.staging_blocks.empty());
    EXPECT_TRUE(ggml_backend_buffer_is_host(f.c->buffer))
        << "a weight read by a custom operation stays in its params buffer";
    // "c" sits in RAM while its compute backend is the device, which would normally count as bytes
    // to copy. As a custom operand it is never staged, so nothing is missing.
    EXPECT_EQ(f.m.inspect_compute_backend_params({f.c}).missing_bytes, 0u);
    // The pins have to go first, since eviction passes over pinned tensors.
    f.m.release_compute_backend_params({f.a, f.b, f.c});
    f.m.evict_compute_backend_params({f.a, f.b, f.c});
    EXPECT_TRUE(f.m.state_of(f.a)->loaded);
    // Disk residency gives up the params buffer itself, leaving the tensor without data. The next
    // prepare has to read the file again, which the values below confirm.
    EXPECT_FALSE(f.m.state_of(f.b)->loaded);
    EXPECT_EQ(f.b->data, nullptr);
    ASSERT_TRUE(f.m.prepare_params({f.b}));
    EXPECT_TRUE(same_floats(tensor_values(f.b), expected_values(2, 64)));
    f.m.release_compute_backend_params({f.b});
}

TEST(Staging, ResolutionFollowsViewsAndCachesPlainLists) {
    Staging f;
    ggml_backend_t other = f.fake2.get();
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"a", f.a}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.cpu.get()));
    ASSERT_TRUE(
        f.m.register_param_tensors(COMPONENT_VAE, {{"b", f.b}}, ModelManager::RESIDENCY_RESIDENT, other, f.cpu.get()));
    // With a null compute backend "c" belongs to no particular device, so a lookup filtered by
    // device still returns it.
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"c", f.c}}, ModelManager::RESIDENCY_RESIDENT, nullptr,
                                           f.cpu.get()));
    ggml_tensor* view = ggml_view_1d(f.p.ctx(), f.c, 8, 0);
    ggml_tensor* view_of_view = ggml_view_1d(f.p.ctx(), view, 4, 0);
    ggml_tensor* stranger = ggml_new_tensor_1d(f.p.ctx(), GGML_TYPE_F32, 4);
    ggml_set_name(stranger, "stranger");
    EXPECT_EQ(f.m.resolve_param_tensor(view_of_view), f.c);
    EXPECT_EQ(f.m.resolve_param_tensor(stranger), nullptr);
    EXPECT_EQ(f.m.resolve_param_tensor(nullptr), nullptr);

    using States = std::vector<ModelManager::TensorState*>;
    States out;
    // The filter is the first fake device. "b" computes on the second and is dropped, while "c",
    // reached through two levels of views, is returned as its registered root tensor.
    ASSERT_TRUE(f.m.resolve_required_tensor_states({f.a, f.b, view_of_view}, out, f.fake.get()));
    EXPECT_EQ(out, (States{f.m.state_of(f.a), f.m.state_of(f.c)})) << "another device's state is left out";
    EXPECT_TRUE(f.m.resolved_tensor_cache.empty()) << "a list with views is not cached";

    // Five lists for a cache of four, newest first. After the loop it holds {b, c}, {a, b}, {c},
    // {b}; {a} was the oldest and is gone. Looking up {b} again then moves it from the back to the
    // front.
    const std::vector<DeviceResidencyManager::TensorList> lists = {{f.a}, {f.b}, {f.c}, {f.a, f.b}, {f.b, f.c}};
    for (const auto& list : lists) {
        ASSERT_TRUE(f.m.resolve_required_tensor_states(list, out, nullptr));
    }
    ASSERT_EQ(f.m.resolved_tensor_cache.size(), 4u);
    EXPECT_EQ(f.m.resolved_tensor_cache.front().first, lists[4]);
    EXPECT_EQ(f.m.resolved_tensor_cache.back().first, lists[1]) << "the fifth list pushed out the oldest";
    ASSERT_TRUE(f.m.resolve_required_tensor_states(lists[1], out, nullptr));
    EXPECT_EQ(f.m.resolved_tensor_cache.front().first, lists[1]) << "a hit moves to the front";

    RunnerLogCapture log;
    // One unregistered tensor fails the whole list, even though "a" would resolve; it is not
    // silently left out.
    EXPECT_FALSE(f.m.resolve_required_tensor_states({f.a, stranger}, out, nullptr));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "model manager tensor 'stranger' is not registered"));
}

TEST(Staging, FailedPreparationLeavesNoTensorStagedOrPinned) {
    // Two compute devices, so a preparation stages two groups; the failing one may come either
    // first or second in the manager's order.
    for (int failing = 0; failing < 2; ++failing) {
        Staging f;
        ggml_backend_t fake2 = f.fake2.get();
        FakeDevice* devices[2] = {&f.device, &f.device2};
        // A limit of 0 makes allocations on this device fail while the other device works
        // normally.
        devices[failing]->options.fail_alloc_above = 0;
        ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"a", f.a}}, ModelManager::RESIDENCY_RESIDENT,
                                               f.fake.get(), f.cpu.get()));
        ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"b", f.b}}, ModelManager::RESIDENCY_RESIDENT, fake2,
                                               f.cpu.get()));
        {
            RunnerLogCapture log;
            EXPECT_FALSE(f.m.prepare_params({f.a, f.b}));
            // The count is 1 although two tensors were asked for, because each compute device
            // allocates for its own group.
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                         "model manager alloc compute params backend buffer failed, num_tensors = 1"));
        }
        // If the working device came first, its copy had already been made when the other failed.
        // That copy must be undone as well, or "a" or "b" would keep a device buffer that no run
        // is going to release.
        EXPECT_TRUE(f.m.staging_blocks.empty()) << failing;
        for (ggml_tensor* t : {f.a, f.b}) {
            EXPECT_FALSE(f.staged(t)) << failing << " " << t->name;
            EXPECT_EQ(f.m.state_of(t)->active_count, 0) << failing << " " << t->name;
            EXPECT_TRUE(ggml_backend_buffer_is_host(t->buffer)) << failing << " " << t->name;
        }
        // The manager serves the next run once memory is there.
        devices[failing]->options.fail_alloc_above = SIZE_MAX;
        ASSERT_TRUE(f.m.prepare_params({f.a, f.b})) << failing;
        EXPECT_TRUE(same_floats(tensor_values(f.b), expected_values(2, 64)));
        f.m.release_compute_backend_params({f.a, f.b});
    }
}

TEST(Staging, MovingTensorsBetweenComputeBackends) {
    Staging f;
    ggml_backend_t fake2 = f.fake2.get();
    // Three relations between params and compute backend: "a" keeps its params in RAM whatever
    // computes it, "b" has params that follow the compute backend, and "c" is read from disk when
    // needed.
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"a", f.a}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.cpu.get()));
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"b", f.b}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.fake.get(), nullptr, false, /*params_follow_compute=*/true));
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"c", f.c}}, ModelManager::RESIDENCY_DISK, f.fake.get(),
                                           f.fake.get()));

    const auto refused = [&](const DeviceResidencyManager::TensorList& tensors, ggml_backend_t backend,
                             const std::string& message) {
        RunnerLogCapture log;
        EXPECT_FALSE(f.m.assign_compute_backend(tensors, backend)) << message;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << log.dump();
    };
    // An empty list succeeds even with a null backend, as there is nothing to assign; the null is
    // rejected only once a tensor is given.
    EXPECT_TRUE(f.m.assign_compute_backend({}, nullptr));
    refused({f.a}, nullptr, "model manager cannot assign tensors to a null compute backend");
    ASSERT_TRUE(f.m.prepare_params({f.a, f.b}));
    refused({f.a}, fake2, "model manager cannot move active tensor 'a' to another compute backend");
    f.m.release_compute_backend_params({f.a, f.b});
    // The pin is gone but the device copy remains, and a staged tensor still counts as active. It
    // has to be evicted before it can move.
    refused({f.a}, fake2, "model manager cannot move active tensor 'a' to another compute backend");  // staged
    f.m.evict_compute_backend_params({f.a, f.b});
    // Eviction leaves "b" loaded because it is resident. Its params would have to follow to the
    // new device, and loaded weights are not carried across.
    refused({f.b}, fake2, "model manager cannot move loaded tensor 'b' to another params backend");
    // Idle tensors move; parameters follow their compute backend where they should.
    ASSERT_TRUE(f.m.assign_compute_backend({f.a, f.c}, fake2));
    EXPECT_EQ(f.m.state_of(f.a)->compute_backend, fake2);
    EXPECT_EQ(f.m.state_of(f.a)->params_backend, f.cpu.get());
    EXPECT_EQ(f.m.state_of(f.c)->params_backend, fake2) << "disk weights load where they compute";
    ASSERT_TRUE(f.m.prepare_params({f.a, f.c}));
    // "a" arrives here as a staged copy from RAM, while "c" is loaded from the file directly to
    // its new params backend.
    EXPECT_EQ(ggml_backend_buffer_get_type(f.a->buffer), f.device2.buffer_type());
    EXPECT_TRUE(same_floats(tensor_values(f.c), expected_values(3, 128)));
    f.m.release_compute_backend_params({f.a, f.c});
}

// Copying ahead needs one compute device that is not a CPU, supports asynchronous copies and still
// lacks something. Each case breaks one of these conditions, apart from the first, which meets
// them all.
TEST(Staging, InspectionCountsWhatIsMissingAndWhetherItCanBeCopiedAhead) {
    Staging f({.name = "FAKE1", .async = false});
    ggml_backend_t sync = f.fake2.get();
    // A separate CPU backend, so that "c" has different compute and params backends and its bytes
    // count as missing even though both are in RAM.
    ggml_backend_ptr cpu2 = cpu_backend();
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"a", f.a}}, ModelManager::RESIDENCY_RESIDENT, f.fake.get(),
                                           f.cpu.get()));
    ASSERT_TRUE(
        f.m.register_param_tensors(COMPONENT_VAE, {{"b", f.b}}, ModelManager::RESIDENCY_RESIDENT, sync, f.cpu.get()));
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"c", f.c}}, ModelManager::RESIDENCY_RESIDENT, cpu2.get(),
                                           f.cpu.get()));
    // Asked of the buffer type because a device may round allocations up. "b" has the same shape
    // as "a", so the figure serves for both.
    const size_t a_bytes = ggml_backend_buft_get_alloc_size(f.device.buffer_type(), f.a);
    struct Case {
        DeviceResidencyManager::TensorList tensors;
        bool prefetchable;
        size_t missing;
    };
    // Inspection neither loads nor stages: "a" is still counted in full in the third case after
    // being inspected in the first. The 512 bytes of "c" are 32 x 4 floats.
    const Case cases[] = {
        {{f.a}, true, a_bytes},
        {{f.b}, false, a_bytes},           // the device copies synchronously only
        {{f.a, f.b}, false, 2 * a_bytes},  // two compute devices
        {{f.c}, false, 512},               // a CPU compute backend
    };
    for (const Case& c : cases) {
        const ParamsInspection got = f.m.inspect_compute_backend_params(c.tensors);
        EXPECT_EQ(got.prefetchable, c.prefetchable) << c.tensors.size() << " " << c.tensors.front()->name;
        EXPECT_EQ(got.missing_bytes, c.missing) << c.tensors.front()->name;
    }
    ASSERT_TRUE(f.m.prepare_params({f.a}));
    EXPECT_EQ(f.m.inspect_compute_backend_params({f.a}).missing_bytes, 0u);
    EXPECT_FALSE(f.m.inspect_compute_backend_params({f.a}).prefetchable) << "nothing left to copy";
    f.m.release_compute_backend_params({f.a});
}

}  // namespace
