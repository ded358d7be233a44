// Registration of a runner's weights over several runtime devices: the row split with every reason
// it falls back to the graph-cut layer split, the layer split's parameter placement and its CPU
// refusal, and the choice by split mode. Real devices are the CPU and ggml's RPC backend over
// loopback; fake devices stand in for a registry with several devices and a row-split buffer type.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/ggml_context.h"
#include "common/log_capture.h"
#include "core/backend_test_support.h"
#include "core/graph/layer_split_partition.h"
#include "engine_fakes.h"
#include "model_manager/fake_device.h"

namespace {

using tavrin_test::LogCapture;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// A diffusion runner with the weights a test gives it, whose layer-split settings can be read.
class SplitProbeRunner : public FakeDiffusionRunner {
public:
    void get_param_tensors(std::map<std::string, ggml_tensor*>& out, const std::string&) override {
        out.insert(weights.begin(), weights.end());
    }
    bool layer_split_on() const { return graph_cut_layer_split_enabled(); }
    const std::vector<size_t>& layer_split_limits() const { return graph_cut_layer_split_backend_vram_limits(); }

    std::map<std::string, ggml_tensor*> weights;
};

// A conditioner whose non-CLIP weights the test chooses.
class SplitProbeConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& out) override {
        out.insert(weights.begin(), weights.end());
    }
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& out) override {
        out.insert(without_clip.begin(), without_clip.end());
    }
    void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& b) override { backends = b; }
    void set_graph_cut_layer_split_enabled(bool enabled) override { layer_split = enabled; }
    void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& b) override { budgets = b; }

    std::map<std::string, ggml_tensor*> weights;
    std::map<std::string, ggml_tensor*> without_clip;
    std::vector<ggml_backend*> backends;
    std::vector<uint64_t> budgets;
    bool layer_split = false;
};

// Weight tensors without data: the registration only reads their shapes.
struct Weights {
    ggml_context_ptr owner = tavrin_test::make_ggml_context(ggml_tensor_overhead() * 16, true);
    std::map<std::string, ggml_tensor*> map;

    ggml_tensor* add(const std::string& name, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(owner.get(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        map[name] = t;
        return t;
    }
};

// The engine's placement with a model manager, whose default device is the CPU; `params` is the
// --params-backend text.
struct SplitEngine {
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    EnginePlacement placement;
    explicit SplitEngine(const char* backend = "cpu", const char* params = "", const char* split = "") {
        std::string error;
        EXPECT_TRUE(placement.backend_manager().init(backend, params, split, &error)) << error;
    }
    ModelManager::TensorState* state(ggml_tensor* t) const { return manager->state_of(t); }
};

std::string rpc_device_name() {
    const std::string endpoint = start_loopback_rpc_server();
    if (endpoint.empty() || !add_rpc_servers(endpoint)) {
        return "";
    }
    ggml_backend_dev_t dev = rpc_device_for(endpoint);
    return dev != nullptr ? ggml_backend_dev_name(dev) : "";
}

// The share of one device in a row split: free minus 2 GiB, or an eighth of free when that is
// larger, in MiB; 1 for nothing. Under 2 GiB the difference is negative and must not wrap.
TEST(EngineRowSplitProportion, FreeMemoryInMiB) {
    const struct {
        uint64_t free_bytes;
        float expected;
    } cases[] = {
        {0, 1.0f},
        {7, 1.0f},  // an eighth of 7 bytes is 0 bytes
        {kGiB, 128.0f},
        {kGiB + kGiB / 2, 192.0f},
        {2 * kGiB, 256.0f},
        {10 * kGiB, 8192.0f},
        {UINT64_MAX, static_cast<float>((static_cast<double>(INT64_MAX) - 2.0 * kGiB) / kMiB)},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(tavrin::row_split_device_proportion(c.free_bytes), c.expected) << c.free_bytes;
    }
}

// Two fake devices of one registry that offers a row-split buffer type, plus a third device of that
// registry the module does not list: the proportions go to the registry in its order (10 GiB free
// -> 8192, 1 GiB -> 128, unlisted -> 0). Only the block matrices of at least 256 x 256 use the
// split buffer type; everything else is registered for the main device.
TEST(EngineRowSplit, SplitsBlockMatricesAcrossTheRegistry) {
    FakeDeviceOptions main_options;
    main_options.name = "FAKESPLIT0";
    main_options.free_bytes = 10 * kGiB;
    main_options.total_bytes = 16 * kGiB;
    main_options.offers_split_buffer_type = true;
    FakeDevice main_dev(main_options);
    FakeDeviceOptions idle_options = main_options;
    idle_options.name = "FAKESPLIT1";
    FakeDevice idle_dev(idle_options);
    FakeDeviceOptions second_options = main_options;
    second_options.name = "FAKESPLIT2";
    second_options.free_bytes = kGiB;
    FakeDevice second_dev(second_options);
    idle_dev.join_registry(main_dev);
    second_dev.join_registry(main_dev);
    ggml_backend_ptr main_backend = main_dev.make_backend();
    ggml_backend_ptr second_backend = second_dev.make_backend();

    SplitEngine s;
    Weights w;
    ggml_tensor* block = w.add("model.diffusion_model.transformer_blocks.3.attn.to_q.weight", {256, 512});
    ggml_tensor* small = w.add("model.diffusion_model.transformer_blocks.3.norm.weight", {255, 512});
    ggml_tensor* outside = w.add("model.diffusion_model.proj_out.weight", {256, 256});
    ggml_tensor* unet = w.add("model.diffusion_model.input_blocks.1.1.proj_in.weight", {256, 256});
    ggml_tensor* bias = w.add("model.diffusion_model.transformer_blocks.3.attn.to_q.bias", {512});
    ggml_tensor* cube = w.add("model.diffusion_model.transformer_blocks.4.ff.weight", {256, 256, 2});
    SplitProbeRunner runner;
    const EnginePlacement::SplitTarget target = EnginePlacement::split_target(runner, w.map);

    LogCapture log;
    ASSERT_TRUE(s.placement.register_row_split(
        s.manager.get(), COMPONENT_DIFFUSION, target, TavrinBackendModule::diffusion,
        {main_backend.get(), second_backend.get()}, w.map, nullptr, ModelManager::RESIDENCY_RESIDENT, nullptr));
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO,
                        "Diffusion model row split: 1 tensors (0.5 MB) split across 2 devices (main FAKESPLIT0)"));
    const FakeSplitRequest& request = FakeDevice::last_split_request();
    EXPECT_EQ(request.main_device, 0);
    ASSERT_GE(request.proportions.size(), 4u);
    EXPECT_EQ(request.proportions[0], 8192.0f);
    EXPECT_EQ(request.proportions[1], 0.0f);
    EXPECT_EQ(request.proportions[2], 128.0f);
    EXPECT_EQ(request.proportions[3], 0.0f);

    EXPECT_EQ(s.state(block)->split_buffer_type, main_dev.buffer_type());
    for (ggml_tensor* t : {block, small, outside, unet, bias, cube}) {
        ASSERT_NE(s.state(t), nullptr);
        EXPECT_EQ(s.state(t)->compute_backend, main_backend.get());
        EXPECT_FALSE(s.state(t)->params_follow_compute);
        if (t != block) {
            EXPECT_EQ(s.state(t)->split_buffer_type, nullptr) << t->name;
        }
    }
    EXPECT_FALSE(runner.layer_split_on());
}

// Every reason the row split gives up, each logged and followed by the layer split. CPU backends
// and the RPC device over loopback are real; the registry-less and the split-offering devices are
// fakes.
TEST(EngineRowSplit, FallsBackToLayerSplitWithItsReason) {
    const std::string rpc = rpc_device_name();
    ASSERT_FALSE(rpc.empty());
    ggml_backend_ptr rpc_a(ggml_backend_dev_init(find_device_by_name(rpc), nullptr));
    ggml_backend_ptr cpu_a(ggml_backend_cpu_init());
    ggml_backend_ptr cpu_b(ggml_backend_cpu_init());
    FakeDeviceOptions loose_options;
    loose_options.name = "FAKELOOSE";
    loose_options.no_registry = true;
    FakeDevice loose(loose_options);
    ggml_backend_ptr loose_backend = loose.make_backend();
    FakeDeviceOptions split_options;
    split_options.name = "FAKEROWS0";
    split_options.offers_split_buffer_type = true;
    split_options.free_bytes = 4 * kGiB;
    split_options.total_bytes = 8 * kGiB;
    FakeDevice rows0(split_options);
    split_options.name = "FAKEROWS1";
    FakeDevice rows1(split_options);
    rows1.join_registry(rows0);
    ggml_backend_ptr rows0_backend = rows0.make_backend();
    ggml_backend_ptr rows1_backend = rows1.make_backend();

    const struct {
        const char* what;
        std::vector<ggml_backend_t> backends;
        std::string weight;
        const char* reason;
        bool cpu_listed;
    } cases[] = {
        {"main without registry",
         {loose_backend.get(), rpc_a.get()},
         "blocks.0.fc.weight",
         "no backend registry",
         false},
        {"CPU main, RPC second",
         {cpu_a.get(), rpc_a.get()},
         "blocks.0.fc.weight",
         "devices span different backend registries",
         true},
        {"RPC main: its registry lists no devices",
         {rpc_a.get(), cpu_a.get()},
         "blocks.0.fc.weight",
         "devices span different backend registries",
         true},
        {"two CPU backends: the CPU registry has no split type",
         {cpu_a.get(), cpu_b.get()},
         "blocks.0.fc.weight",
         "backend has no split buffer type",
         true},
        {"no weight inside a block",
         {rows0_backend.get(), rows1_backend.get()},
         "final_layer.linear.weight",
         "no row-splittable transformer block weights found",
         false},
    };
    for (const auto& c : cases) {
        SplitEngine s;
        Weights w;
        ggml_tensor* t = w.add("model.diffusion_model." + c.weight, {256, 256});
        SplitProbeRunner runner;
        const EnginePlacement::SplitTarget target = EnginePlacement::split_target(runner, w.map);
        LogCapture log;
        ASSERT_TRUE(s.placement.register_row_split(s.manager.get(), COMPONENT_DIFFUSION, target,
                                                   TavrinBackendModule::diffusion, c.backends, w.map, nullptr,
                                                   ModelManager::RESIDENCY_RESIDENT, nullptr))
            << c.what;
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, std::string("Diffusion model: row split unavailable (") + c.reason +
                                                 "); falling back to layer split"))
            << c.what;
        ASSERT_NE(s.state(t), nullptr) << c.what;
        EXPECT_EQ(s.state(t)->compute_backend, c.backends.front()) << c.what;
        EXPECT_EQ(s.state(t)->split_buffer_type, nullptr) << c.what;
        // The layer split refuses a CPU device and keeps everything on the first one.
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_WARN, "layer split across a CPU device is not supported"), c.cpu_listed)
            << c.what;
        EXPECT_EQ(runner.layer_split_on(), !c.cpu_listed) << c.what;
        EXPECT_EQ(s.state(t)->params_follow_compute, !c.cpu_listed) << c.what;
    }
}

// A conditioner with only CLIP encoders has no weight the row split may take.
TEST(EngineRowSplit, ConditionerWithOnlyClipFallsBack) {
    FakeDeviceOptions options;
    options.name = "FAKETE0";
    options.offers_split_buffer_type = true;
    FakeDevice te0(options);
    options.name = "FAKETE1";
    FakeDevice te1(options);
    te1.join_registry(te0);
    ggml_backend_ptr b0 = te0.make_backend();
    ggml_backend_ptr b1 = te1.make_backend();
    SplitEngine s;
    Weights w;
    ggml_tensor* clip =
        w.add("text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight", {768, 768});
    SplitProbeConditioner conditioner;
    conditioner.weights = w.map;
    const EnginePlacement::SplitTarget target = EnginePlacement::split_target(conditioner);
    LogCapture log;
    ASSERT_TRUE(s.placement.register_row_split(s.manager.get(), COMPONENT_CONDITIONER, target, TavrinBackendModule::te,
                                               {b0.get(), b1.get()}, w.map, nullptr, ModelManager::RESIDENCY_RESIDENT,
                                               nullptr));
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN,
                        "Conditioner model: row split unavailable (no row-splittable transformer block weights "
                        "found); falling back to layer split"));
    EXPECT_EQ(s.state(clip)->split_buffer_type, nullptr);
    EXPECT_TRUE(conditioner.layer_split);
    EXPECT_EQ(conditioner.backends, (std::vector<ggml_backend*>{b0.get(), b1.get()}));
    EXPECT_EQ(conditioner.budgets.size(), 2u);
}

// The layer split over two non-CPU backends (both on the loopback RPC device): the runner gets the
// backends, one budget each (--max-vram, 0 when none) and the switch; the weights wait for their
// segment's device unless an explicit parameter device holds them.
TEST(EngineLayerSplit, ParameterPlacementFollowsTheParamsBackend) {
    const std::string rpc = rpc_device_name();
    ASSERT_FALSE(rpc.empty());
    ggml_backend_dev_t dev = find_device_by_name(rpc);
    ggml_backend_ptr rpc_a(ggml_backend_dev_init(dev, nullptr));
    ggml_backend_ptr rpc_b(ggml_backend_dev_init(dev, nullptr));
    const struct {
        const char* params;
        bool deferred;
    } cases[] = {{"", true}, {"diffusion=disk", true}, {"diffusion=cpu", false}};
    for (const auto& c : cases) {
        SplitEngine s("cpu", c.params);
        Weights w;
        ggml_tensor* t = w.add("model.diffusion_model.blocks.0.fc.weight", {256, 256});
        SplitProbeRunner runner;
        const EnginePlacement::SplitTarget target = EnginePlacement::split_target(runner, w.map);
        LogCapture log;
        ASSERT_TRUE(s.placement.register_graph_cut_layer_split(
            s.manager.get(), COMPONENT_DIFFUSION, target, TavrinBackendModule::diffusion, {rpc_a.get(), rpc_b.get()},
            w.map, nullptr, ModelManager::RESIDENCY_RESIDENT, nullptr))
            << c.params;
        EXPECT_TRUE(
            log.has(TAVRIN_LOG_INFO,
                    "Diffusion model graph-cut layer split: deferring 1 tensors across 2 runtime backends until "
                    "first graph"));
        EXPECT_TRUE(runner.layer_split_on());
        EXPECT_EQ(runner.get_runtime_backends(), (std::vector<ggml_backend_t>{rpc_a.get(), rpc_b.get()}));
        EXPECT_EQ(runner.layer_split_limits(), (std::vector<size_t>{0, 0}));
        const ModelManager::TensorState* st = s.state(t);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->compute_backend, rpc_a.get());
        EXPECT_EQ(st->params_follow_compute, c.deferred) << c.params;
        if (c.deferred) {
            EXPECT_EQ(st->params_backend, rpc_a.get()) << c.params;
        } else {
            EXPECT_TRUE(tavrin_backend_is_cpu(st->params_backend));
        }
    }
}

// Through the registration of a runner: the module's split mode chooses, a CPU device among the
// runtime devices keeps the weights on the first one, and a module that cannot split says so.
TEST(EngineSplitChoice, ByModuleSplitModeAndDevices) {
    const std::string rpc = rpc_device_name();
    ASSERT_FALSE(rpc.empty());
    const std::string both = "diffusion=" + rpc + "&cpu,te=" + rpc + "&cpu,vae=" + rpc + "&cpu";
    {
        SplitEngine s(both.c_str(), "", "diffusion=row");
        auto runner = std::make_shared<SplitProbeRunner>();
        Weights w;
        ggml_tensor* t = w.add("model.diffusion_model.transformer_blocks.0.ff.weight", {256, 256});
        runner->weights = w.map;
        LogCapture log;
        ASSERT_TRUE(s.placement.register_runner_params(s.manager.get(), COMPONENT_DIFFUSION,
                                                       std::shared_ptr<DiffusionModelRunner>(runner),
                                                       TavrinBackendModule::diffusion, nullptr));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN,
                            "Diffusion model: row split unavailable (devices span different backend registries); "
                            "falling back to layer split"));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN,
                            "Diffusion model: layer split across a CPU device is not supported; "
                            "using " +
                                rpc + " (use --params-backend diffusion=cpu to keep weights in RAM)"));
        EXPECT_FALSE(tavrin_backend_is_cpu(s.state(t)->compute_backend));
        EXPECT_FALSE(runner->layer_split_on());
        EXPECT_TRUE(runner->get_runtime_backends().empty());
    }
    {
        // The text encoders default to the layer split.
        SplitEngine s(both.c_str());
        auto conditioner = std::make_shared<SplitProbeConditioner>();
        Weights w;
        w.add("text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight", {256, 256});
        conditioner->weights = w.map;
        conditioner->without_clip = w.map;
        LogCapture log;
        ASSERT_TRUE(s.placement.register_runner_params(s.manager.get(), COMPONENT_CONDITIONER,
                                                       std::shared_ptr<Conditioner>(conditioner),
                                                       TavrinBackendModule::te, nullptr));
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_WARN, "row split unavailable"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "Conditioner model: layer split across a CPU device"));
    }
    {
        SplitEngine s(both.c_str(), "", "row");
        auto vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
        LogCapture log;
        ASSERT_TRUE(s.placement.register_runner_params(s.manager.get(), COMPONENT_VAE, std::shared_ptr<VAE>(vae),
                                                       TavrinBackendModule::vae, nullptr));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "vae module does not support multiple runtime backends; using " + rpc));
        EXPECT_FALSE(log.has_fragment("row split"));
    }
}

// A named parameter device that cannot start a backend fails both registrations with the module's
// error line, and leaves no weight registered. The device joins ggml's device list for the rest of
// the process, so this case comes last.
TEST(EngineSplitRegistration, ParamsDeviceThatCannotStartFails) {
    static FakeDevice* broken = [] {
        FakeDeviceOptions o;
        o.name = "FAKENOBACKEND";
        o.max_backends = 0;
        auto* d = new FakeDevice(o);
        ggml_backend_register(ggml_backend_dev_backend_reg(d->device()));
        return d;
    }();
    ASSERT_NE(broken, nullptr);
    const std::string rpc = rpc_device_name();
    ASSERT_FALSE(rpc.empty());
    ggml_backend_dev_t dev = find_device_by_name(rpc);
    ggml_backend_ptr rpc_a(ggml_backend_dev_init(dev, nullptr));
    ggml_backend_ptr rpc_b(ggml_backend_dev_init(dev, nullptr));
    FakeDeviceOptions options;
    options.name = "FAKEPARAMS0";
    options.offers_split_buffer_type = true;
    FakeDevice rows0(options);
    options.name = "FAKEPARAMS1";
    FakeDevice rows1(options);
    rows1.join_registry(rows0);
    ggml_backend_ptr b0 = rows0.make_backend();
    ggml_backend_ptr b1 = rows1.make_backend();

    for (const bool row : {false, true}) {
        SplitEngine s("cpu", "diffusion=FAKENOBACKEND");
        Weights w;
        ggml_tensor* t = w.add("model.diffusion_model.blocks.0.fc.weight", {256, 256});
        SplitProbeRunner runner;
        const EnginePlacement::SplitTarget target = EnginePlacement::split_target(runner, w.map);
        LogCapture log;
        const bool ok =
            row ? s.placement.register_row_split(s.manager.get(), COMPONENT_DIFFUSION, target,
                                                 TavrinBackendModule::diffusion, {b0.get(), b1.get()}, w.map, nullptr,
                                                 ModelManager::RESIDENCY_RESIDENT, nullptr)
                : s.placement.register_graph_cut_layer_split(s.manager.get(), COMPONENT_DIFFUSION, target,
                                                             TavrinBackendModule::diffusion, {rpc_a.get(), rpc_b.get()},
                                                             w.map, nullptr, ModelManager::RESIDENCY_RESIDENT, nullptr);
        EXPECT_FALSE(ok) << row;
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "failed to initialize diffusion params backend")) << row;
        EXPECT_EQ(s.state(t), nullptr) << row;
    }
}

}  // namespace
