// Capacity planning on a device whose memory report the test forces: what a request needs and
// what the device and its budget offer, the workspace registry, eviction order and demotion.
#include <functional>

#include "fake_device.h"
#include "model_manager_test_util.h"

namespace {

// Exercises the manager's memory planning on fake devices whose free and total sizes the tests
// choose. check_capacity compares a request with what the device and its budget offer;
// ensure_compute_backend_capacity then frees memory until the request fits or nothing more can go.
// What it may take are other owners' workspaces, the weight groups passed in, and idle weights by
// age. The order in which workspaces are registered and weights are prepared therefore decides the
// expected results.
constexpr size_t MiB = size_t(1) << 20;
constexpr size_t GiB = size_t(1) << 30;
// This margin is added to what a request needs from the device but not from the budget, so 1 GiB
// more needs 1.5 GiB of device memory and 1 GiB of budget. The worked sizes in these tests rely on
// it being the manager's own margin.
constexpr size_t kHeadroom = 512 * MiB;

// A limit of 0 means no budget, which the estimates report as UINT64_MAX available. `retained` is
// what the owner already holds.
DeviceMemoryRequest request(ggml_backend_t backend, size_t owner, size_t additional, size_t retained = 0,
                            size_t limit = 0) {
    DeviceMemoryRequest r;
    r.backend = backend;
    r.owner = owner;
    r.additional_bytes = additional;
    r.retained_bytes = retained;
    r.limit_bytes = limit;
    return r;
}

TEST(Capacity, WhatARequestNeedsAndWhatTheDeviceOffers) {
    FakeDevice reporting({.name = "FAKE0", .free_bytes = 8 * GiB, .total_bytes = 16 * GiB});
    FakeDevice silent({.name = "FAKE1"});
    // More free than total memory is impossible, which lets the tests see how such a report is
    // handled on a discrete and on an integrated GPU.
    FakeDevice vulkan({.name = "Vulkan0", .free_bytes = 20 * GiB, .total_bytes = 16 * GiB});
    FakeDevice vulkan_igpu(
        {.name = "Vulkan1", .type = GGML_BACKEND_DEVICE_TYPE_IGPU, .free_bytes = 20 * GiB, .total_bytes = 16 * GiB});
    ggml_backend_ptr fake = reporting.make_backend();
    ggml_backend_ptr quiet = silent.make_backend();
    ggml_backend_ptr vk = vulkan.make_backend();
    ggml_backend_ptr vk_igpu = vulkan_igpu.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    ModelManager m;
    // This leaves 16 - 10 = 6 GiB for any other owner, less than the 8 GiB the device reports as
    // free, so the smaller figure counts.
    m.update_runtime_residency(7, fake.get(), 10 * GiB);  // another runner's workspace on the device
    m.update_runtime_residency(0, fake.get(), 1 * GiB);   // owner 0 is nobody: ignored

    struct Case {
        const char* what;
        DeviceMemoryRequest r;
        uint64_t required_device, required_budget, available_device, available_budget;
        bool fits;
    };
    // In the budget row 12 GiB minus the 10 held by owner 7 leaves 2 GiB, against a need of 1 GiB
    // plus the 256 MiB retained; on the device the retained part lowers the 6 GiB on offer. Owner
    // 7 itself sees the full 8 GiB reported. In the saturating row SIZE_MAX - 100 + 200 would wrap
    // to a small number and seem to fit.
    const Case cases[] = {
        {"the CPU always fits", request(cpu.get(), 1, SIZE_MAX), 0, 0, UINT64_MAX, UINT64_MAX, true},
        {"free memory limited by what others hold", request(fake.get(), 1, 1 * GiB), 1 * GiB + kHeadroom, 1 * GiB,
         6 * GiB, UINT64_MAX, true},
        {"what the owner holds counts against the budget", request(fake.get(), 1, 1 * GiB, 256 * MiB, 12 * GiB),
         1 * GiB + kHeadroom, 1 * GiB + 256 * MiB, 6 * GiB - 256 * MiB, 2 * GiB, true},
        {"an owner's own workspace is not another's", request(fake.get(), 7, 1 * GiB), 1 * GiB + kHeadroom, 1 * GiB,
         8 * GiB, UINT64_MAX, true},
        {"sums saturate instead of wrapping", request(fake.get(), 1, SIZE_MAX - 100, 200), UINT64_MAX, UINT64_MAX,
         6 * GiB - 200, UINT64_MAX, false},
        {"a budget below what others hold leaves nothing", request(fake.get(), 1, 1 * GiB, 0, 4 * GiB),
         1 * GiB + kHeadroom, 1 * GiB, 6 * GiB, 0, false},
        {"a device without a report", request(quiet.get(), 1, 1 * GiB), 1 * GiB + kHeadroom, 1 * GiB, UINT64_MAX,
         UINT64_MAX, true},
        {"an impossible report of a discrete Vulkan GPU", request(vk.get(), 1, 1 * GiB), 1 * GiB + kHeadroom, 1 * GiB,
         0, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        const CapacityEstimate e = m.check_capacity(c.r, {}, false);
        EXPECT_EQ(e.required_device_bytes, c.required_device) << c.what;
        EXPECT_EQ(e.required_budget_bytes, c.required_budget) << c.what;
        EXPECT_EQ(e.available_device_bytes, c.available_device) << c.what;
        EXPECT_EQ(e.available_budget_bytes, c.available_budget) << c.what;
        EXPECT_EQ(e.fits(), c.fits) << c.what;
        // The yes-or-no query has to agree with the detailed estimate.
        EXPECT_EQ(m.fits_compute_backend_capacity(c.r, {}), c.fits) << c.what;
    }

    // An integrated Vulkan GPU's impossible report is replaced by the tracked residency, and the
    // estimate built from it never fits.
    RunnerLogCapture log;
    const CapacityEstimate e = m.check_capacity(request(vk_igpu.get(), 1, 1 * GiB), {}, false);
    // No workspace or weight is tracked on this device, so the whole 16 GiB is shown as available.
    EXPECT_EQ(e.available_device_bytes, 16 * GiB);
    EXPECT_FALSE(e.fits());
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_VERBOSE,
                         "ignoring impossible free memory report on Vulkan1 (20480.00 MB free / 16384.00 MB total)"));
}

TEST(Capacity, WorkspacesOfOthersAreReclaimedParkedFirst) {
    // Free and total are equal and fixed, so what the tracked residency adds up to decides how
    // much is available.
    FakeDevice device({.name = "FAKE0", .free_bytes = kHeadroom + 100 * MiB, .total_bytes = kHeadroom + 100 * MiB});
    ggml_backend_ptr fake = device.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    ModelManager m;
    std::map<size_t, int> calls;
    // Each owner holds 32 MiB; `frees` says whether its callback gives them back.
    const auto add_owner = [&](size_t owner, bool frees, bool parked) {
        m.update_runtime_residency(owner, fake.get(), 32 * MiB);
        // The callback captures the manager, the counter and the backend by reference, so they
        // must still exist whenever it may be called.
        auto reclaim = [&m, &calls, &fake, owner, frees]() {
            ++calls[owner];
            if (frees) {
                // Reporting zero bytes is what makes the memory available to the planner, which
                // goes by the tracked residency.
                m.update_runtime_residency(owner, fake.get(), 0);
            }
            return frees;
        };
        if (parked) {
            m.park_workspace(owner, reclaim);
        } else {
            m.set_workspace_reclaimer(owner, reclaim);
        }
    };
    add_owner(1, true, true);   // the requester's own parked workspace
    add_owner(2, false, true);  // cannot give anything back
    add_owner(3, true, true);
    add_owner(4, true, true);
    add_owner(5, true, false);  // running

    EXPECT_TRUE(m.ensure_compute_backend_capacity(request(cpu.get(), 1, SIZE_MAX), {}, {}, {}));
    EXPECT_TRUE(calls.empty()) << "a CPU request reclaims nothing";

    // 100 MiB beyond the headroom, 32 MiB held by each of the four others: 4 MiB more fits once
    // owner 3 gave its workspace back; owner 4 keeps its own.
    ASSERT_TRUE(m.ensure_compute_backend_capacity(request(fake.get(), 1, 4 * MiB), {}, {}, {}));
    EXPECT_EQ(calls, (std::map<size_t, int>{{2, 1}, {3, 1}}));
    EXPECT_EQ(m.parked_workspaces.count(2), 1u) << "a callback that freed nothing stays parked";
    EXPECT_EQ(m.parked_workspaces.count(3), 0u);

    // More than the parked ones give: the running owner is asked too, and stays registered.
    ASSERT_TRUE(m.ensure_compute_backend_capacity(request(fake.get(), 1, 50 * MiB), {}, {}, {}));
    EXPECT_EQ(calls, (std::map<size_t, int>{{2, 2}, {3, 1}, {4, 1}, {5, 1}}));
    EXPECT_EQ(m.workspace_reclaimers.count(5), 1u);
    EXPECT_EQ(m.parked_workspaces.count(1), 1u) << "the requester's own workspace is never reclaimed";

    EXPECT_FALSE(m.reclaim_idle_workspaces(1)) << "owner 2 frees nothing and owner 1 is excluded";
    // Owner 0 is nobody, so passing it excludes no one and owner 1's workspace can go as well.
    EXPECT_TRUE(m.reclaim_idle_workspaces(0));
    EXPECT_EQ(m.parked_workspaces.count(1), 0u);
    // Registering as running removes the parked entry, so an owner is not in both registries.
    m.set_workspace_reclaimer(2, [] { return false; });
    EXPECT_TRUE(m.parked_workspaces.empty()) << "an owner that starts again is no longer parked";
    // Owner 2 never gave up its 32 MiB, so its residency has to go together with its callback.
    m.remove_runtime_owner(2);
    m.remove_runtime_owner(5);
    EXPECT_TRUE(m.workspace_reclaimers.empty());
    // Owners 1, 3 and 4 were never removed; they are gone because a residency of zero bytes drops
    // the entry.
    EXPECT_TRUE(m.runtime_residency.empty());
}

// Weights of 1 MiB each on a fake device with room for only some of them beyond the headroom.
struct Pressure {
    // Members are destroyed in reverse order: the manager goes first, then the tensors and the
    // backends it refers to, then the device and last the folder with the weight file.
    TempDir dir;
    FakeDevice device;
    ggml_backend_ptr fake = device.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    ParamSet p;
    ModelManager m;
    std::map<std::string, ggml_tensor*>& t = p.tensors;

    // `room`: device bytes beyond the headroom; `resident_on_device`: weights live in device buffers
    // (else in RAM, with staged copies on the device).
    Pressure(size_t room, bool resident_on_device, bool mmap = false)
        : device({.name = "FAKE0",
                  .free_bytes = kHeadroom + room,
                  .total_bytes = kHeadroom + room,
                  .buffer_from_host_ptr = mmap}) {
        std::vector<FileTensor> records;
        for (const char* name : {"a", "b", "c", "d", "r"}) {
            // The third value is the record's index, so each weight has its own content: "a" is 0
            // and "r" is 4. 256 * 1024 floats make 1 MiB.
            records.push_back({name, {256 * 1024}, static_cast<int>(records.size())});
            p.add(name, {256 * 1024});
        }
        write_safetensors(dir.file("m.safetensors"), records);
        m.enable_mmap = mmap;
        EXPECT_TRUE(m.add_file(dir.file("m.safetensors"), "", nullptr, false));
        // The fake device computes in both modes; the last argument decides where the weights
        // live.
        EXPECT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT,
                                             fake.get(), resident_on_device ? fake.get() : cpu.get()));
    }
    // Prepares each listed weight on its own (one block each, used in this order) and unpins it.
    void use(std::initializer_list<const char*> names) {
        // Preparing a weight pins it and marks it as used; the release makes it evictable again
        // without unloading it. The first name given becomes the least recently used.
        for (const char* n : names) {
            EXPECT_TRUE(m.prepare_params({t.at(n)}));
            m.release_compute_backend_params({t.at(n)});
        }
    }
    ModelManager::TensorState& s(const char* n) { return *m.state_of(t.at(n)); }
    std::string on_device() {
        std::string names;
        for (const char* n : {"a", "b", "c", "d", "r"}) {
            // A weight counts if a staged copy is on the device or if its own storage is there.
            // One loaded in RAM without a staged copy does not count.
            if (s(n).staged || (s(n).loaded && s(n).params_backend == fake.get())) {
                names += n;
            }
        }
        return names;
    }
};

TEST(Capacity, EvictsTheGivenGroupsFirstThenTheLeastRecentlyUsed) {
    struct Case {
        const char* what;
        size_t additional;
        std::vector<std::vector<const char*>> groups;
        std::vector<const char*> pinned;
        std::vector<const char*> protect;
        std::string left;
    };
    // With four weights loaded, 0.5 MiB is free beyond the headroom. One eviction makes 1.5,
    // enough for 1 MiB; 2 MiB takes two. In the fourth row group "c" goes first and then "a" as
    // the oldest. In the last row "a" and "b" are passed over and "c" is the next oldest.
    const Case cases[] = {
        {"one group is enough", MiB, {{"c"}, {"a"}}, {}, {}, "abd"},
        {"the second group only when the first was not", 2 * MiB, {{"c"}, {"d"}}, {}, {}, "ab"},
        {"least recently used without groups", MiB, {}, {}, {}, "bcd"},
        {"groups, then least recently used", 2 * MiB, {{"c"}}, {}, {}, "bd"},
        {"pinned and protected weights stay", MiB, {}, {"a"}, {"b"}, "abd"},
    };
    for (const Case& c : cases) {
        // Four staged weights of 1 MiB and room for 4.5 MiB: 1 MiB more fits once one is gone.
        Pressure f(4 * MiB + MiB / 2, false);
        f.use({"a", "b", "c", "d"});
        std::vector<DeviceResidencyManager::TensorList> groups;
        for (const auto& g : c.groups) {
            groups.emplace_back();
            for (const char* n : g) {
                groups.back().push_back(f.t.at(n));
            }
        }
        DeviceResidencyManager::TensorList protect;
        for (const char* n : c.protect) {
            protect.push_back(f.t.at(n));
        }
        for (const char* n : c.pinned) {
            // Preparing without a release keeps the weight pinned for the rest of the case.
            ASSERT_TRUE(f.m.prepare_params({f.t.at(n)}));
        }
        EXPECT_TRUE(f.m.ensure_compute_backend_capacity(request(f.fake.get(), 1, c.additional), {}, groups, protect))
            << c.what;
        EXPECT_EQ(f.on_device(), c.left) << c.what;
        // What was evicted reads its old values again from RAM.
        EXPECT_TRUE(same_floats(tensor_values(f.t.at("a")), expected_values(0, 256 * 1024))) << c.what;
    }
}

TEST(Capacity, DemotesIdleResidentWeightsThatCanBeReadAgain) {
    struct Case {
        const char* what;
        std::function<void(Pressure&)> setup;
        std::string left;  // on the device after making room for "r"
        bool mmap;
    };
    // A demoted weight is dropped and later read from its file again, which would lose a merged
    // LoRA, so "b" goes in place of "a". The same happens when "a" is pinned. For mapped weights
    // nothing is demoted and the request fails with the four still in place.
    const Case cases[] = {
        {"the least recently used weight", [](Pressure&) {}, "bcdr", false},
        {"never one with a merged LoRA", [](Pressure& f) { f.s("a").lora_generation = 0; }, "acdr", false},
        {"never a pinned one", [](Pressure& f) { EXPECT_TRUE(f.m.prepare_params({f.t.at("a")})); }, "acdr", false},
        {"never a mapped one", [](Pressure&) {}, "abcd", true},
    };
    for (const Case& c : cases) {
        // Four resident weights of 1 MiB in device memory, room for 4.5 MiB, and "r" to load.
        Pressure f(4 * MiB + MiB / 2, true, c.mmap);
        f.use({"a", "b", "c", "d"});
        c.setup(f);
        // The request itself asks for 0 bytes. The need comes from "r" in the list of weights
        // still to be loaded: 1 MiB against 0.5 MiB left.
        const bool fits = f.m.ensure_compute_backend_capacity(request(f.fake.get(), 1, 0), {f.t.at("r")}, {}, {});
        EXPECT_EQ(fits, !c.mmap) << c.what;
        if (fits) {
            ASSERT_TRUE(f.m.prepare_params({f.t.at("r")})) << c.what;
            f.m.release_compute_backend_params({f.t.at("r")});
        }
        EXPECT_EQ(f.on_device(), c.left) << c.what;
        for (const char* n : {"a", "b", "c", "d"}) {
            // A demoted weight must be marked as on disk so that it is read again when next
            // needed; the ones still loaded must remain resident, also after a failed attempt.
            EXPECT_EQ(f.s(n).residency, f.s(n).loaded ? ModelManager::RESIDENCY_RESIDENT : ModelManager::RESIDENCY_DISK)
                << c.what << ": " << n;
        }
    }

    // A weight whose block is kept by a pinned neighbour is demoted in vain and becomes resident again.
    Pressure f(2 * MiB, true);
    // Preparing both in one call puts them in one block. Releasing "a" alone leaves that block
    // held by "b", so demoting "a" gives no memory back.
    ASSERT_TRUE(f.m.prepare_params({f.t.at("a"), f.t.at("b")}));
    f.m.release_compute_backend_params({f.t.at("a")});
    RunnerLogCapture log;
    EXPECT_FALSE(f.m.ensure_compute_backend_capacity(request(f.fake.get(), 1, MiB), {}, {}, {}));
    // The failed attempt has to be undone, or a weight that is still loaded would stay marked as
    // on disk.
    EXPECT_EQ(f.s("a").residency, ModelManager::RESIDENCY_RESIDENT);
    EXPECT_TRUE(f.s("a").loaded);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN,
                                 "model manager memory on FAKE0: reported free 514.00 MB / total 514.00 MB, "
                                 "tracked weights 2.00 MB / other runtime 0.00 MB / current runtime 0.00 MB"))
        << log.dump();
    // The need is 512 + 1 MiB. Of the 514 reported, the two weights take 2, so the request is
    // short by 1 MiB.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN,
                                 "model manager cannot make enough memory available on FAKE0: need 513.00 MB "
                                 "device / 1.00 MB budget, available 512.00 MB device / unlimited budget"));
}

TEST(Capacity, FailureNamesAnUnknownDeviceReport) {
    FakeDevice silent({.name = "FAKE1"});
    ggml_backend_ptr quiet = silent.make_backend();
    ModelManager m;
    RunnerLogCapture log;
    // The device gives no report and so cannot be the limit; the request fails because 2 MiB
    // exceed the budget of 1 MiB.
    EXPECT_FALSE(m.ensure_compute_backend_capacity(request(quiet.get(), 1, 2 * MiB, 0, MiB), {}, {}, {}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN,
                                 "model manager cannot make enough memory available on FAKE1: need 514.00 MB "
                                 "device / 2.00 MB budget, available unknown device / 1.00 MB budget"))
        << log.dump();
    // Earlier records are dropped so that the next check sees what the null backend call logs.
    log.records.clear();
    // A null backend is refused even for 0 bytes, and as an error where a lack of memory is a
    // warning.
    EXPECT_FALSE(m.ensure_compute_backend_capacity(request(nullptr, 1, 0), {}, {}, {}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "model manager cannot reclaim memory for a null compute backend"));
}

}  // namespace
