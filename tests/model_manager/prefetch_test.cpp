// Background copies of the next segment's weights: when they are possible, how they are
// activated, and what happens on devices without events or without a second backend.
#include <functional>

#include "fake_device.h"
#include "model_manager_test_util.h"

namespace {

// Key under which the tests file their prefetch block. The manager keeps at most one block per
// owner, so repeated requests with this value replace each other instead of piling up.
constexpr size_t kOwner = 42;

// Weights in RAM for a fake device with asynchronous copies; a second device without them.
struct Prefetch {
    // Members are destroyed in reverse order, so the manager goes first, while the weights'
    // context, the backends, the devices and the directory still exist. Moving m up would let its
    // buffers outlive the backends they came from.
    TempDir dir;
    FakeDevice device;
    FakeDevice sync_device{{.name = "FAKE1", .async = false}};
    ggml_backend_ptr fake = device.make_backend();
    ggml_backend_ptr sync = sync_device.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    // A separate CPU handle lets one case compute on a CPU backend that differs from the params
    // backend. With a single handle the weight would already be where it computes.
    ggml_backend_ptr cpu2 = cpu_backend();
    ParamSet p;
    ModelManager m;
    std::map<std::string, ggml_tensor*>& t = p.tensors;

    // device is declared before fake, so the options are in place when the initializer of fake
    // asks the device for a backend.
    explicit Prefetch(FakeDeviceOptions options = {.name = "FAKE0"}) : device(std::move(options)) {
        // The number after each shape is the seed, which the value checks must repeat: b is
        // compared with expected_values(2, 64). big is the one weight of 256 by 256, a shape that
        // qualifies for a split buffer.
        write_safetensors(dir.file("m.safetensors"),
                          {{"a", {64}, 1}, {"b", {64}, 2}, {"c", {64}, 3}, {"big", {256, 256}, 4}});
        EXPECT_TRUE(m.add_file(dir.file("m.safetensors"), "", nullptr, false));
        // These calls create the tensors without registering them. Each test chooses the backends
        // through reg, and the unregistered case depends on c being left out.
        for (const char* n : {"a", "b", "c"}) {
            p.add(n, {64});
        }
        p.add("big", {256, 256});
    }
    bool reg(const char* name, ggml_backend_t compute, ggml_backend_t params, bool split = false) {
        return m.register_param_tensors(COMPONENT_DIFFUSION, {{name, t.at(name)}}, ModelManager::RESIDENCY_RESIDENT,
                                        compute, params, nullptr, split);
    }
    // Call this for registered weights only: state_of gives null for a tensor the manager does not
    // know.
    bool staged(const char* name) { return m.state_of(t.at(name))->staged; }
};

TEST(Prefetch, StatusTellsWhetherCopiesStarted) {
    struct Case {
        const char* what;
        std::function<void(Prefetch&)> setup;
        std::vector<const char*> tensors;
        PrefetchStatus status;
    };
    const Case cases[] = {
        {"nothing listed", [](Prefetch&) {}, {}, PREFETCH_NOT_NEEDED},
        {"already staged",
         [](Prefetch& f) {
             f.reg("a", f.fake.get(), f.cpu.get());
             // Preparing makes the device copy and pins it; releasing drops just the pin. The copy
             // stays staged, so the prefetch finds nothing left to do.
             EXPECT_TRUE(f.m.prepare_params({f.t.at("a")}));
             f.m.release_compute_backend_params({f.t.at("a")});
         },
         {"a"},
         PREFETCH_NOT_NEEDED},
        {"loaded where it computes",
         [](Prefetch& f) {
             // Params and compute backend are the same, so once loaded the weight needs no copy.
             // The next case leaves out the load and is refused instead, as there is no RAM copy
             // to start from.
             f.reg("a", f.fake.get(), f.fake.get());
             EXPECT_TRUE(f.m.load_all_params_eagerly());
         },
         {"a"},
         PREFETCH_NOT_NEEDED},
        {"to be loaded where it computes",
         [](Prefetch& f) { f.reg("a", f.fake.get(), f.fake.get()); },
         {"a"},
         PREFETCH_UNSUPPORTED},
        {"a CPU compute backend",
         [](Prefetch& f) { f.reg("a", f.cpu2.get(), f.cpu.get()); },
         {"a"},
         PREFETCH_UNSUPPORTED},
        {"a device that copies synchronously",
         [](Prefetch& f) { f.reg("a", f.sync.get(), f.cpu.get()); },
         {"a"},
         PREFETCH_UNSUPPORTED},
        {"row-split weights",
         [](Prefetch& f) {
             f.m.set_split_buffer_type(f.fake.get(), f.device.buffer_type(), {{f.fake.get(), 0}});
             f.reg("big", f.fake.get(), f.cpu.get(), true);
         },
         {"big"},
         PREFETCH_UNSUPPORTED},
        {"two compute devices",
         [](Prefetch& f) {
             // The synchronous device alone would give PREFETCH_UNSUPPORTED. Mixed with another
             // compute device in one list, the result is PREFETCH_FAILED.
             f.reg("a", f.fake.get(), f.cpu.get());
             f.reg("b", f.sync.get(), f.cpu.get());
         },
         {"a", "b"},
         PREFETCH_FAILED},
        {"a tensor that is not registered", [](Prefetch&) {}, {"c"}, PREFETCH_FAILED},
        {"weights in RAM for an asynchronous device",
         [](Prefetch& f) { f.reg("a", f.fake.get(), f.cpu.get()); },
         {"a"},
         PREFETCH_QUEUED},
    };
    for (const Case& c : cases) {
        // Every case gets its own manager and device, so staged weights and the count of created
        // backends do not carry over.
        Prefetch f;
        c.setup(f);
        DeviceResidencyManager::TensorList list;
        for (const char* n : c.tensors) {
            list.push_back(f.t.at(n));
        }
        // Taken after the setup because the already staged case leaves a staging block behind; the
        // check is for no change, not for zero.
        const size_t staging_before = f.m.staging_blocks.size();
        EXPECT_EQ(f.m.prefetch_params(kOwner, list), c.status) << c.what;
        EXPECT_EQ(f.m.prefetch_blocks.count(kOwner), c.status == PREFETCH_QUEUED ? 1u : 0u) << c.what;
        EXPECT_EQ(f.m.staging_blocks.size(), staging_before) << c.what << ": copies stay private until activated";
        if (c.status == PREFETCH_UNSUPPORTED) {
            // The one backend is the fixture's own, so the manager has to refuse before it creates
            // its copying backend.
            EXPECT_EQ(f.device.backends_created, 1) << c.what << ": no second backend for a refused prefetch";
        }
    }
}

TEST(Prefetch, ActivationSwapsTheFinishedCopiesIn) {
    Prefetch f;
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_TRUE(f.reg(n, f.fake.get(), f.cpu.get()));
    }
    const auto list = [&](std::initializer_list<const char*> names) {
        DeviceResidencyManager::TensorList l;
        for (const char* n : names) {
            l.push_back(f.t.at(n));
        }
        return l;
    };

    // A second prefetch of the owner replaces the first.
    ASSERT_EQ(f.m.prefetch_params(kOwner, list({"a"})), PREFETCH_QUEUED);
    // a is in both lists, yet the new block holds its own copy of it: two tensors, with nothing
    // taken over from the replaced block.
    ASSERT_EQ(f.m.prefetch_params(kOwner, list({"a", "b"})), PREFETCH_QUEUED);
    ASSERT_EQ(f.m.prefetch_blocks.at(kOwner)->tensors.size(), 2u);
    // Asks the buffer type for the size because it may pad beyond ggml_nbytes. a and b have the
    // same shape, so twice a covers both; a surviving first block would make it three copies.
    const size_t copy_bytes = 2 * ggml_backend_buft_get_alloc_size(f.device.buffer_type(), f.t.at("a"));
    EXPECT_EQ(f.m.compute_backend_resident_bytes(f.fake.get()), copy_bytes) << "the first block's copies are gone";
    EXPECT_FALSE(f.staged("a"));
    // One event is recorded per queued block, not per tensor: three tensor copies in two
    // prefetches give 2.
    EXPECT_EQ(f.device.events_recorded, 2);
    EXPECT_EQ(f.device.events_synchronized, 1) << "the replaced block's copies were joined before being freed";

    // Activation advances the clock once for the whole list, so a and b end up with the same
    // last_use, clock + 1, rather than one tick each.
    const uint64_t clock = f.m.usage_clock;
    ASSERT_TRUE(f.m.activate_prefetched_params(kOwner, list({"a", "b"})));
    EXPECT_EQ(f.device.events_synchronized, 2);
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    EXPECT_EQ(f.m.usage_clock, clock + 1);
    for (const char* n : {"a", "b"}) {
        EXPECT_TRUE(f.staged(n)) << n;
        EXPECT_EQ(ggml_backend_buffer_get_type(f.t.at(n)->buffer), f.device.buffer_type()) << n;
        EXPECT_EQ(f.m.state_of(f.t.at(n))->last_use, clock + 1) << n;
        EXPECT_EQ(f.m.state_of(f.t.at(n))->active_count, 0) << n << ": activation does not pin";
    }
    EXPECT_TRUE(same_floats(tensor_values(f.t.at("b")), expected_values(2, 64)));
    const size_t blocks = f.m.staging_blocks.size();
    ASSERT_TRUE(f.m.prepare_params(list({"a", "b"})));
    EXPECT_EQ(f.m.staging_blocks.size(), blocks) << "preparation pins the activated copies without copying again";
    // Gives back the pins taken by prepare_params; the copies stay staged, which the activation of
    // a further down relies on.
    f.m.release_compute_backend_params(list({"a", "b"}));

    // Without a block there is nothing to activate, unless nothing needs copying.
    EXPECT_FALSE(f.m.activate_prefetched_params(kOwner, list({"c"})));
    ASSERT_EQ(f.m.prefetch_params(kOwner, list({"c"})), PREFETCH_QUEUED);
    f.m.clear_prefetched_params(kOwner);
    EXPECT_FALSE(f.m.activate_prefetched_params(kOwner, list({"c"})));
    ASSERT_EQ(f.m.prefetch_params(kOwner, list({"c"})), PREFETCH_QUEUED);
    // The block holds c, but the request is for a, which is still staged. Activation succeeds
    // without using the block and discards it.
    EXPECT_TRUE(f.m.activate_prefetched_params(kOwner, list({"a"})));
    EXPECT_TRUE(f.m.prefetch_blocks.empty()) << "activating weights already in place drops the owner's block";

    // A prefetched weight staged meanwhile makes the block useless.
    f.m.evict_compute_backend_params(list({"a", "b"}));
    ASSERT_EQ(f.m.prefetch_params(kOwner, list({"a", "c"})), PREFETCH_QUEUED);
    // a now gets a staged copy of its own, so the block's copy of it is a duplicate. Activation
    // then refuses the block as a whole, which is why c is not staged either.
    ASSERT_TRUE(f.m.prepare_params(list({"a"})));
    EXPECT_FALSE(f.m.activate_prefetched_params(kOwner, list({"a", "c"})));
    EXPECT_TRUE(f.m.prefetch_blocks.empty());
    EXPECT_FALSE(f.staged("c"));
    f.m.release_compute_backend_params(list({"a"}));
}

TEST(Prefetch, DevicesWithoutEventsOrASecondBackend) {
    {
        // Lack of events does not rule out a prefetch. The value check after activation shows that
        // the copy is complete although no event was there to wait for.
        Prefetch f({.name = "FAKE0", .events = false});
        ASSERT_TRUE(f.reg("a", f.fake.get(), f.cpu.get()));
        ASSERT_EQ(f.m.prefetch_params(kOwner, {f.t.at("a")}), PREFETCH_QUEUED);
        ASSERT_TRUE(f.m.activate_prefetched_params(kOwner, {f.t.at("a")}));
        EXPECT_EQ(f.device.events_recorded, 0);
        EXPECT_TRUE(f.staged("a"));
        EXPECT_TRUE(same_floats(tensor_values(f.t.at("a")), expected_values(1, 64)));
    }
    {
        Prefetch f({.name = "FAKE0", .max_backends = 1});  // the test's own backend is the only one
        ASSERT_TRUE(f.reg("a", f.fake.get(), f.cpu.get()));
        RunnerLogCapture log;
        EXPECT_EQ(f.m.prefetch_params(kOwner, {f.t.at("a")}), PREFETCH_FAILED);
        EXPECT_EQ(f.m.prefetch_params(kOwner, {f.t.at("a")}), PREFETCH_FAILED);
        size_t warnings = 0;
        for (const auto& r : log.records) {
            // Adds 1 for each matching record. Two failed attempts must give a single warning, so
            // the manager remembers that it has already reported this device.
            warnings += r.text.find("model manager failed to create a prefetch backend for FAKE0") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u) << log.dump();
        EXPECT_TRUE(f.m.prefetch_blocks.empty());
        EXPECT_EQ(f.m.compute_backend_resident_bytes(f.fake.get()), 0u) << "the failed attempts left no copies";
    }
    // The manager frees its prefetch backend, after the blocks that used it.
    Prefetch f;
    ASSERT_TRUE(f.reg("a", f.fake.get(), f.cpu.get()));
    {
        ModelManager& m = f.m;
        ASSERT_EQ(m.prefetch_params(kOwner, {f.t.at("a")}), PREFETCH_QUEUED);
        // One backend belongs to the fixture and one was created by the manager for copying;
        // release_prefetch gives up only the latter.
        EXPECT_EQ(f.device.backends_alive(), 2u);
        m.release_prefetch();
        EXPECT_EQ(f.device.backends_alive(), 1u);
        EXPECT_TRUE(m.prefetch_blocks.empty());
    }
}

}  // namespace
