// Whole runs of a runner whose weights the residency manager holds. A graph that does not fit its
// device runs segment by segment, with weights staged, evicted and prefetched on the way, and
// gives the bits of the same graph run with every weight resident on the device. The device is a
// loopback RPC server (a budget in bytes) or the fake device (a forced memory report, with
// asynchronous copies).
#include "fake_device.h"
#include "model_manager_test_util.h"

namespace {

using tavrin::Tensor;

constexpr int kDIn = 16, kD = 64, kHidden = 256, kDOut = 8, kTokens = 4, kBlocks = 6;
constexpr size_t kRoom = 400 * 1024;  // about three blocks' weights (129 KiB each)

// Weights of the network: name, shape in ggml order, a seed per weight, scaled so that
// activations stay moderate through six residual blocks.
std::vector<FileTensor> net_weights() {
    std::vector<FileTensor> w = {{"net.in.weight", {kDIn, kD}, 1, GGML_TYPE_F32, 0.125f},
                                 {"net.in.bias", {kD}, 2},
                                 {"net.out.weight", {kD, kDOut}, 3, GGML_TYPE_F32, 0.125f}};
    for (int i = 0; i < kBlocks; ++i) {
        const std::string p = "net.blocks." + std::to_string(i);
        w.push_back({p + ".fc1.weight", {kD, kHidden}, 10 + 3 * i, GGML_TYPE_F32, 0.0625f});
        w.push_back({p + ".fc1.bias", {kHidden}, 11 + 3 * i, GGML_TYPE_F32, 0.25f});
        w.push_back({p + ".fc2.weight", {kHidden, kD}, 12 + 3 * i, GGML_TYPE_F32, 0.0625f});
    }
    return w;
}

// A residual MLP whose input stage and every block end in a graph cut.
class Net : public GGMLRunner {
public:
    Net(ggml_backend_t backend, std::shared_ptr<ModelManager> manager) : GGMLRunner(backend, manager) {
        for (const FileTensor& f : net_weights()) {
            ggml_tensor* t =
                ggml_new_tensor(get_params_ctx(), GGML_TYPE_F32, static_cast<int>(f.ne.size()), f.ne.data());
            ggml_set_name(t, f.name.c_str());
            params_[f.name] = t;
        }
    }
    std::string get_desc() override { return "net"; }
    const std::map<std::string, ggml_tensor*>& params() const { return params_; }

    std::optional<Tensor<float>> run(const Tensor<float>& x) {
        return compute([&]() { return build(x); }, 2, /*free_compute_buffer_immediately=*/true);
    }

private:
    ggml_tensor* w(const std::string& name) const { return params_.at(name); }
    ggml_cgraph* build(const Tensor<float>& x) {
        ggml_cgraph* gf = new_graph_custom(1024);
        ggml_context* ctx = compute_ctx();
        // F32 [d_in, tokens] -> F32 [d, tokens]
        ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, w("net.in.weight"), make_input_tensor(x)), w("net.in.bias"));
        tavrin::ggml_graph_cut::mark_graph_cut(h, "net.prelude", "h");
        for (int i = 0; i < kBlocks; ++i) {
            const std::string p = "net.blocks." + std::to_string(i);
            ggml_tensor* a =
                ggml_gelu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w(p + ".fc1.weight"), h), w(p + ".fc1.bias")));
            h = ggml_add(ctx, h, ggml_mul_mat(ctx, w(p + ".fc2.weight"), a));
            tavrin::ggml_graph_cut::mark_graph_cut(h, "net.blocks." + std::to_string(i), "h");
        }
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w("net.out.weight"), h));
        return gf;
    }

    std::map<std::string, ggml_tensor*> params_;
};

Tensor<float> net_input() {
    std::vector<float> x(kDIn * kTokens);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = weight_value(99, static_cast<int64_t>(i));
    }
    return Tensor<float>({kDIn, kTokens}, x);
}

// Can leave one weight out of every read.
class WithholdingManager : public ModelManager {
public:
    std::string withhold;

protected:
    bool read_tensors(uint64_t file_id, TavrinVersion version, const TensorLoadCallback& callback,
                      const std::set<std::string>& names, bool report_progress) override {
        const TensorLoadCallback filtered = [&](const TensorStorage& ts, ggml_tensor** dst) {
            return ts.name == withhold ? true : callback(ts, dst);
        };
        return ModelManager::read_tensors(file_id, version, filtered, names, report_progress);
    }
};

// The position of the first record containing `fragment`, or SIZE_MAX.
size_t first_record(const RunnerLogCapture& log, const std::string& fragment) {
    for (size_t i = 0; i < log.records.size(); ++i) {
        if (log.records[i].text.find(fragment) != std::string::npos) {
            return i;
        }
    }
    return SIZE_MAX;
}

// A runner registered with a manager that reads the network's file.
template <typename Manager = ModelManager>
struct NetSetup {
    std::shared_ptr<Manager> manager = std::make_shared<Manager>();
    std::unique_ptr<Net> net;

    NetSetup(const std::string& file, ggml_backend_t compute, ggml_backend_t params, bool mmap) {
        manager->enable_mmap = mmap;
        EXPECT_TRUE(manager->add_file(file, "", nullptr, false));
        net = std::make_unique<Net>(compute, manager);
        EXPECT_TRUE(manager->register_param_tensors(COMPONENT_DIFFUSION, net->params(),
                                                    ModelManager::RESIDENCY_RESIDENT, compute, params));
        EXPECT_TRUE(manager->validate_registered_tensors());
    }
    ~NetSetup() {
        // As the engine does: a component is unregistered before the runner owning its tensors goes.
        EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
        net.reset();
    }
    // Nothing pinned, staged or prefetched once a run has ended.
    void expect_idle(const char* what) const {
        for (const auto& s : manager->tensor_states) {
            EXPECT_EQ(s->active_count, 0) << what << ": " << s->name;
        }
        EXPECT_TRUE(manager->staging_blocks.empty()) << what;
        EXPECT_TRUE(manager->prefetch_blocks.empty()) << what;
    }
};

TEST(RunnerResidency, SegmentedRunWithEvictionAndPrefetchGivesTheResidentBits) {
    TempDir dir;
    const std::string file = dir.file("net.safetensors");
    write_safetensors(file, net_weights());
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    FakeDevice device({.name = "FAKE0", .free_bytes = 8ull << 30, .total_bytes = 8ull << 30});
    ggml_backend_ptr fake = device.make_backend();

    struct Case {
        const char* what;
        ggml_backend_t backend;
        bool mmap;
        bool prefetch;  // the device copies asynchronously
    };
    const Case cases[] = {
        {"loopback RPC with a budget", rpc.get(), false, false},
        {"loopback RPC, weights mapped from the file", rpc.get(), true, false},
        {"a device with little free memory", fake.get(), false, true},
    };
    for (const Case& c : cases) {
        device.options.free_bytes = device.options.total_bytes = 8ull << 30;
        Tensor<float> resident;
        {
            NetSetup<> all(file, c.backend, c.backend, false);
            RunnerLogCapture log;
            auto y = all.net->run(net_input());
            ASSERT_TRUE(y.has_value()) << c.what << "\n" << log.dump();
            EXPECT_FALSE(log.has_fragment("net using")) << c.what << ": with room the graph runs whole";
            resident = std::move(*y);
        }

        // Weights in RAM, copied to the device per segment; room for about three blocks.
        NetSetup<> tight(file, c.backend, cpu.get(), c.mmap);
        if (c.backend == fake.get()) {
            device.options.free_bytes = device.options.total_bytes = (size_t(512) << 20) + kRoom;
        } else {
            tight.net->set_max_graph_vram_bytes(kRoom);
        }
        for (int run = 0; run < 2; ++run) {
            RunnerLogCapture log;
            auto y = tight.net->run(net_input());
            ASSERT_TRUE(y.has_value()) << c.what << "\n" << log.dump();
            EXPECT_TRUE(same_bits(resident, *y)) << c.what << " run " << run;
            const size_t last_segment = first_record(log, "net executing segment 8/8");
            ASSERT_NE(last_segment, SIZE_MAX) << c.what << "\n" << log.dump();
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "net using 8 segments")) << c.what;
            EXPECT_LT(first_record(log, "model manager released compute params"), last_segment)
                << c.what << ": weights of earlier segments made room for later ones";
            // With prefetch only the first segment's weights are copied while the device waits; the
            // later segments find their copies made during the segment before.
            size_t synchronous = 0;
            for (const auto& r : log.records) {
                synchronous += r.text.find("model manager staged compute params") != std::string::npos;
            }
            EXPECT_EQ(synchronous, c.prefetch ? 1u : 8u) << c.what;
            EXPECT_EQ(log.has_fragment("model manager queued segment prefetch"), c.prefetch) << c.what;
            EXPECT_FALSE(log.has_fragment("cannot make enough memory")) << c.what;
            tight.expect_idle(c.what);
        }
        EXPECT_EQ(tight.manager->parked_workspaces.count(reinterpret_cast<size_t>(tight.net.get())), 1u) << c.what;
    }
}

TEST(RunnerResidency, FailedWeightPreparationLeavesTheManagerUsable) {
    TempDir dir;
    const std::string file = dir.file("net.safetensors");
    write_safetensors(file, net_weights());
    ggml_backend_ptr cpu = cpu_backend();
    FakeDevice device(
        {.name = "FAKE0", .free_bytes = (size_t(512) << 20) + kRoom, .total_bytes = (size_t(512) << 20) + kRoom});
    ggml_backend_ptr fake = device.make_backend();

    Tensor<float> expected;
    {
        NetSetup<> reference(file, fake.get(), cpu.get(), false);
        auto y = reference.net->run(net_input());
        ASSERT_TRUE(y.has_value());
        expected = std::move(*y);
    }
    NetSetup<WithholdingManager> s(file, fake.get(), cpu.get(), false);
    s.manager->withhold = "net.blocks.3.fc2.weight";
    {
        RunnerLogCapture log;
        EXPECT_FALSE(s.net->run(net_input()).has_value());
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_ERROR, "net segment 5/8 (net.blocks.3) failed during weight preparation"))
            << log.dump();
    }
    s.expect_idle("after the failure");
    EXPECT_FALSE(s.manager->state_of(s.net->params().at("net.blocks.3.fc2.weight"))->loaded);

    s.manager->withhold.clear();
    RunnerLogCapture log;
    auto y = s.net->run(net_input());
    ASSERT_TRUE(y.has_value()) << log.dump();
    EXPECT_TRUE(same_bits(expected, *y));
}

}  // namespace
