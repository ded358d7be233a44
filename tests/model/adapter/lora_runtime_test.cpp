// Run-time LoRAs: a small convolution + linear network built from the common blocks, run with a
// MultiLoraAdapter and with the same LoRAs merged, against the torch network with PEFT's merged
// LoCon, a Tucker LoCon on a strided convolution and a LoKr (tools/fixtures/make_lora_fixtures.py);
// and the Kronecker branch against the explicit Kronecker product. An FP8 layer takes its LoRA at
// run time like the same layer on the decoded weights.
#include <numeric>

#include "core/tensor/tensor.h"
#include "ggml-tavrin-types.h"
#include "lora_test_util.h"
#include "model/adapter/lora_adapter.h"
#include "model/adapter/lora_ops.h"
#include "model/common/ggml_block.h"
#include "common/graph_harness.h"
#include "common/temp_dir.h"

namespace {

using lora_test::fixture;
using lora_test::max_rel_error;
using tavrin::Tensor;

// conv1 (3x3, pad 1) -> relu -> conv2 (3x3, stride 2, pad 1) -> tokens -> fc.
class NetRunner : public GGMLRunner {
public:
    NetRunner(ggml_backend_t backend, std::shared_ptr<ModelManager> manager, const TensorStorageMap& catalog)
        : GGMLRunner(backend, manager) {
        ok = conv1.init(get_params_ctx(), catalog, "net.conv1") && conv2.init(get_params_ctx(), catalog, "net.conv2") &&
             fc.init(get_params_ctx(), catalog, "net.fc");
        conv1.get_param_tensors(params, "net.conv1");
        conv2.get_param_tensors(params, "net.conv2");
        fc.get_param_tensors(params, "net.fc");
    }
    std::string get_desc() override { return "net"; }

    std::vector<float> run(const Tensor<float>& x) {
        auto out = compute([&]() { return build(x); }, 2, true);
        EXPECT_TRUE(out.has_value());
        return out.has_value() ? out->values() : std::vector<float>{};
    }

    bool ok = false;
    std::map<std::string, ggml_tensor*> params;

private:
    ggml_cgraph* build(const Tensor<float>& x) {
        ggml_cgraph* gf = new_graph_custom(1024);
        GGMLRunnerContext c = get_context(gf);
        ggml_tensor* h = make_input_tensor(x);  // F32 [8, 8, 4, 1]
        h = ggml_relu(compute_ctx(), conv1.forward(&c, h));
        h = conv2.forward(&c, h);  // F32 [4, 4, 8, 1]
        h = ggml_cont(compute_ctx(), ggml_permute(compute_ctx(), ggml_reshape_3d(compute_ctx(), h, 16, 8, 1), 1, 0, 2,
                                                  3));     // [8, 16, 1]
        ggml_build_forward_expand(gf, fc.forward(&c, h));  // F32 [6, 16, 1]
        return gf;
    }

    Conv2d conv1{4, 8, {3, 3}, {1, 1}, {1, 1}};
    Conv2d conv2{8, 8, {3, 3}, {2, 2}, {1, 1}};
    Linear fc{8, 6};
};

struct NetSetup {
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    std::unique_ptr<NetRunner> net;
    test::FixtureFile io{"lora/net_io.safetensors"};
    Tensor<float> x;

    explicit NetSetup(const std::string& base = fixture("net_base.safetensors")) {
        ggml_backend_cpu_set_n_threads(backend.get(), 2);
        manager->n_threads = 2;
        EXPECT_TRUE(manager->add_file(base, "", nullptr, false));
        net = std::make_unique<NetRunner>(backend.get(), manager, tavrin::loader_access::catalog(manager->loader));
        EXPECT_TRUE(net->ok);
        EXPECT_TRUE(manager->register_param_tensors(COMPONENT_DIFFUSION, net->params, ModelManager::RESIDENCY_RESIDENT,
                                                    backend.get(), backend.get()));
        EXPECT_TRUE(manager->validate_registered_tensors());
        const auto t = io.get("x");
        x = Tensor<float>(t.ne, t.values);
    }
    ~NetSetup() {
        net->set_weight_adapter(nullptr);
        EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
    }

    ModelManager::LoraSpec registered(const std::string& file, float multiplier) {
        ModelManager::LoraSpec spec;
        spec.path = fixture(file);
        spec.multiplier = multiplier;
        std::vector<ModelManager::LoraSpec> specs = {spec};
        EXPECT_TRUE(manager->prepare_lora_sources(specs));
        return specs.empty() ? spec : specs[0];
    }
};

std::shared_ptr<LoraModel> load_runtime(NetSetup& s, const ModelManager::LoraSpec& spec) {
    auto lora = std::make_shared<LoraModel>(spec.path, s.backend.get(), s.backend.get(), s.manager, spec.file_id,
                                            VERSION_SD1, ModelManager::RESIDENCY_RESIDENT, false);
    EXPECT_TRUE(lora->init_params(2, {}));
    lora->multiplier = spec.multiplier;
    lora->map_fused_tensor_names(s.manager->tensor_names());
    return lora;
}

TEST(LoraRuntime, BranchesAndMergedWeightsMatchTheTorchNetwork) {
    RunnerLogCapture log;
    NetSetup s;
    const std::vector<float> base = s.net->run(s.x);
    EXPECT_LT(max_rel_error(base, s.io.get("out_base").values), 2e-3);

    // Run time: the model's weights stay as in their file.
    const auto spec = s.registered("net_lora.safetensors", 1.0f);
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    auto lora = load_runtime(s, spec);
    s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora}));
    const std::vector<float> runtime = s.net->run(s.x);
    const std::vector<float> want = s.io.get("out_lora").values;
    EXPECT_LT(max_rel_error(runtime, want), 2e-3);
    const LoraModel::Stats stats = lora->stats();
    EXPECT_EQ(stats.total, 11u);
    EXPECT_EQ(stats.applied, 11u);
    EXPECT_EQ(stats.skipped, 0u);

    // Merged: the same outputs from patched weights (F16 convolution weights round the sums).
    s.net->set_weight_adapter(nullptr);
    lora.reset();
    ASSERT_TRUE(s.manager->set_loras({spec}, VERSION_SD1));
    const std::vector<float> merged = s.net->run(s.x);
    EXPECT_LT(max_rel_error(merged, want), 5e-3);
    EXPECT_LT(max_rel_error(merged, runtime), 5e-3);

    // And the file weights again without LoRAs.
    ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
    EXPECT_TRUE(same_floats(s.net->run(s.x), base));
}

// An FP8 linear layer kept one byte a value (the runner computes on the CPU backend alone) takes its
// LoRA at run time: the network whose fc weight is stored as F8_E4M3 gives, without and with the
// LoRA, the outputs of the same network whose fc weight holds the decoded F32 values (the two
// products differ only in summation order). A merge never adds into the one-byte weight: it is
// skipped with an error naming the weight.
TEST(LoraRuntime, Fp8LayerTakesTheLoraAtRunTime) {
    const test::FixtureFile base(fixture("net_base.safetensors"));
    tavrin_test::TempDir dir;
    std::map<std::string, std::vector<float>> decoded_values;
    auto write = [&](const std::string& path, bool fp8) {
        nlohmann::json header = nlohmann::json::object();
        std::string data;
        for (const std::string& name : base.names()) {
            const auto t = base.get(name);
            const size_t begin = data.size();
            std::string dtype = "F32";
            if (fp8 && name == "net.fc.weight") {
                dtype = "F8_E4M3";
                std::vector<float> decoded;
                for (float v : t.values) {
                    // The nearest finite E4M3 value (0x7F and 0xFF are NaN).
                    int best = 0;
                    for (int b = 0; b < 256; ++b) {
                        if ((b & 0x7F) != 0x7F && std::fabs(ggml_fp8_e4m3_to_fp32((uint8_t)b) - v) <
                                                      std::fabs(ggml_fp8_e4m3_to_fp32((uint8_t)best) - v)) {
                            best = b;
                        }
                    }
                    data.push_back((char)best);
                    decoded.push_back(ggml_fp8_e4m3_to_fp32((uint8_t)best));
                }
                decoded_values[name] = decoded;
            } else {
                const std::vector<float>& v = !fp8 && decoded_values.count(name) ? decoded_values[name] : t.values;
                data.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
            }
            header[name] = {{"dtype", dtype},
                            {"shape", std::vector<int64_t>(t.ne.rbegin(), t.ne.rend())},
                            {"data_offsets", {begin, data.size()}}};
        }
        std::string text = header.dump();
        while (text.size() % 8 != 0) {
            text += ' ';
        }
        const uint64_t n = text.size();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&n), sizeof(n));
        out << text << data;
    };
    write(dir.file("fp8.safetensors"), true);  // first: fills the decoded values
    write(dir.file("decoded.safetensors"), false);

    std::vector<std::vector<float>> outputs[2];
    for (int fp8 = 0; fp8 < 2; ++fp8) {
        RunnerLogCapture log;
        NetSetup s(dir.file(fp8 ? "fp8.safetensors" : "decoded.safetensors"));
        const ggml_tensor* w = s.net->params.at("net.fc.weight");
        EXPECT_EQ(w->type, fp8 ? GGML_TYPE_I8 : GGML_TYPE_F32);
        EXPECT_EQ(tavrin_tensor_type(w), fp8 ? GGML_TYPE_F8_E4M3 : GGML_TYPE_F32);
        outputs[fp8].push_back(s.net->run(s.x));
        const auto spec = s.registered("net_lora.safetensors", 1.0f);
        ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
        auto lora = load_runtime(s, spec);
        s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora}));
        outputs[fp8].push_back(s.net->run(s.x));
        EXPECT_EQ(lora->stats().applied, 11u);
        s.net->set_weight_adapter(nullptr);
        if (fp8) {
            ASSERT_TRUE(s.manager->set_loras({spec}, VERSION_SD1));
            s.net->run(s.x);
            EXPECT_TRUE(
                log.has_fragment(TAVRIN_LOG_WARN, "not merged into 1 weights kept as f8_e4m3 (first 'net.fc.weight')"))
                << log.dump();
            ASSERT_TRUE(s.manager->set_loras({}, VERSION_SD1));
        }
    }
    EXPECT_LT(max_rel_error(outputs[1][0], outputs[0][0]), 1e-5);
    EXPECT_LT(max_rel_error(outputs[1][1], outputs[0][1]), 1e-5);
    EXPECT_GT(max_rel_error(outputs[1][1], outputs[1][0]), 1e-3) << "the LoRA changes the output";
}

TEST(LoraRuntime, MultiplierZeroAndSplitStrengths) {
    NetSetup s;
    const std::vector<float> base = s.net->run(s.x);

    auto zero = load_runtime(s, s.registered("net_lora.safetensors", 0.0f));
    s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{zero}));
    EXPECT_TRUE(same_floats(s.net->run(s.x), base));

    // The same LoRA attached twice at half strength: both branches are added, in order.
    auto half = s.registered("net_lora.safetensors", 0.5f);
    auto a = load_runtime(s, half);
    auto b = load_runtime(s, half);
    s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{a, b}));
    EXPECT_LT(max_rel_error(s.net->run(s.x), s.io.get("out_lora").values), 2e-3);
    EXPECT_EQ(s.net->weight_adapter()->extra_graph_size(), 10240u + 10u * 22u);
    EXPECT_EQ(MultiLoraAdapter({}).extra_graph_size(), 10240u);
}

TEST(LoraRuntime, IncompatibleFactorsAreSkippedAndReportedOnce) {
    TempDir dir;
    RunnerLogCapture log;
    NetSetup s;
    const std::vector<float> base = s.net->run(s.x);
    // Seven inputs for a layer of eight; a LoCon whose kernel is not the layer's.
    lora_test::write_tensors(dir.file("bad.safetensors"),
                             {{"net.fc.lora_down.weight", {{7, 2}, std::vector<float>(14, 0.1f)}},
                              {"net.fc.lora_up.weight", {{2, 6}, std::vector<float>(12, 0.1f)}},
                              {"net.conv1.lora_down.weight", {{1, 1, 4, 2}, std::vector<float>(8, 0.1f)}},
                              {"net.conv1.lora_up.weight", {{1, 1, 2, 8}, std::vector<float>(16, 0.1f)}}});
    ModelManager::LoraSpec spec;
    spec.path = dir.file("bad.safetensors");
    std::vector<ModelManager::LoraSpec> specs = {spec};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    auto lora = load_runtime(s, specs[0]);
    s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same_floats(s.net->run(s.x), base));
    }
    size_t fc_warnings = 0, conv_warnings = 0;
    for (const auto& r : log.records) {
        fc_warnings += r.text.find(
                           "skip incompatible LoRA tensor |net.fc.weight|: model input dim = 8, down shape = "
                           "[7, 2]") != std::string::npos;
        conv_warnings += r.text.find("skip incompatible LoRA tensor |net.conv1.weight|") != std::string::npos;
    }
    EXPECT_EQ(fc_warnings, 1u) << log.dump();
    EXPECT_EQ(conv_warnings, 1u) << log.dump();
    EXPECT_EQ(lora->stats().skipped, 4u);
    EXPECT_EQ(lora->stats().applied, 0u);
}

// Tensors no weight took are reported through the log, with their shapes; nothing goes to stdout.
TEST(LoraRuntime, UnusedTensorsAreReportedThroughTheLog) {
    TempDir dir;
    RunnerLogCapture log;
    NetSetup s;
    lora_test::write_tensors(dir.file("unused.safetensors"),
                             {{"net.absent.lora_down.weight", {{8, 2}, std::vector<float>(16, 0.1f)}},
                              {"net.absent.lora_up.weight", {{2, 3}, std::vector<float>(6, 0.1f)}}});
    ModelManager::LoraSpec spec;
    spec.path = dir.file("unused.safetensors");
    std::vector<ModelManager::LoraSpec> specs = {spec};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    auto lora = load_runtime(s, specs[0]);
    testing::internal::CaptureStdout();
    lora->log_apply_stats(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    size_t unused = 0;
    for (const auto& r : log.records) {
        unused += r.text.find("unused lora tensor |") != std::string::npos &&
                  (r.text.find("(f32): shape(8, 2, 1, 1)") != std::string::npos ||
                   r.text.find("(f32): shape(2, 3, 1, 1)") != std::string::npos);
    }
    EXPECT_EQ(unused, 2u) << log.dump();
}

// The kinds without a run-time branch (LoHa, plain differences of a weight or a bias) patch the
// weight; LoKr on a convolution runs as a branch. Run time and merged give the same outputs.
TEST(LoraRuntime, EveryKindGivesTheMergedOutputs) {
    TempDir dir;
    auto ramp = [](size_t n, float step) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = step * static_cast<float>(static_cast<int>((i * 7) % 13) - 6);
        }
        return v;
    };
    lora_test::write_tensors(dir.file("kinds.safetensors"), {{"net.fc.hada_w1_a", {{2, 6}, ramp(12, 0.05f)}},
                                                             {"net.fc.hada_w1_b", {{8, 2}, ramp(16, 0.04f)}},
                                                             {"net.fc.hada_w2_a", {{3, 6}, ramp(18, 0.03f)}},
                                                             {"net.fc.hada_w2_b", {{8, 3}, ramp(24, 0.06f)}},
                                                             {"net.fc.alpha", {{1}, {4.0f}}},
                                                             {"net.conv1.diff_b", {{8}, ramp(8, 0.1f)}},
                                                             {"net.conv2.lokr_w1", {{2, 2}, ramp(4, 0.2f)}},
                                                             {"net.conv2.lokr_w2", {{3, 3, 4, 4}, ramp(144, 0.02f)}}});
    NetSetup s;
    const std::vector<float> base = s.net->run(s.x);
    ModelManager::LoraSpec spec;
    spec.path = dir.file("kinds.safetensors");
    spec.multiplier = 0.8f;
    std::vector<ModelManager::LoraSpec> specs = {spec};
    ASSERT_TRUE(s.manager->prepare_lora_sources(specs));
    auto lora = load_runtime(s, specs[0]);
    s.net->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora}));
    const std::vector<float> runtime = s.net->run(s.x);
    EXPECT_EQ(lora->stats().applied, 8u);
    s.net->set_weight_adapter(nullptr);
    lora.reset();

    ASSERT_TRUE(s.manager->set_loras(specs, VERSION_SD1));
    const std::vector<float> merged = s.net->run(s.x);
    EXPECT_LT(max_rel_error(runtime, merged), 5e-3);
    EXPECT_GT(max_rel_error(runtime, base), 0.05);  // the LoRA does change the outputs
}

TEST(LoraRuntime, LoadingRules) {
    NetSetup s;
    const auto spec = s.registered("net_lora.safetensors", 1.0f);
    LoraModel lora(spec.path, s.backend.get(), s.backend.get(), s.manager, spec.file_id, VERSION_SD1,
                   ModelManager::RESIDENCY_RESIDENT, false);
    // A filter that takes nothing: loaded, without tensors.
    EXPECT_TRUE(lora.init_params(2, tavrin::lora_filters::text_encoders));
    EXPECT_EQ(lora.tensor_count(), 0u);
    lora.unload();
    ASSERT_TRUE(lora.init_params(2, {}));
    EXPECT_EQ(lora.tensor_count(), 11u);
    EXPECT_FALSE(lora.init_params(2, {}));  // a second load without unload
    lora.unload();
    EXPECT_EQ(lora.tensor_count(), 0u);

    // No file entry: refused.
    LoraModel missing("x", s.backend.get(), s.backend.get(), s.manager, 0, VERSION_SD1,
                      ModelManager::RESIDENCY_RESIDENT, false);
    EXPECT_FALSE(missing.init_params(2, {}));
}

// The Kronecker branch against y = (W1 ⊗ W2) x with the product written out.
TEST(LoraOps, KroneckerBranchEqualsTheExplicitProduct) {
    const int a_out = 2, a_in = 3, c_out = 4, c_in = 5, rows = 3;
    std::vector<float> w1(a_out * a_in), w2(c_out * c_in), x(a_in * c_in * rows);
    for (size_t i = 0; i < w1.size(); ++i)
        w1[i] = 0.1f * static_cast<float>(i) - 0.2f;
    for (size_t i = 0; i < w2.size(); ++i)
        w2[i] = 0.05f * static_cast<float>((i * 7) % 11) - 0.3f;
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.02f * static_cast<float>((i * 5) % 13) - 0.1f;
    // kron[(p * c_out + q), (u * c_in + v)] = w1[p, u] * w2[q, v]; torch layout, rows of inputs.
    std::vector<float> want(a_out * c_out * rows, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int p = 0; p < a_out; ++p)
            for (int q = 0; q < c_out; ++q)
                for (int u = 0; u < a_in; ++u)
                    for (int v = 0; v < c_in; ++v)
                        want[r * a_out * c_out + p * c_out + q] +=
                            w1[p * a_in + u] * w2[q * c_in + v] * x[r * a_in * c_in + u * c_in + v];

    test::GraphHarness h;
    tavrin::lora_ops::LokrFactors f;
    f.w1 = h.input(w1, a_in, a_out);
    f.w2 = h.input(w2, c_in, c_out);
    std::string error;
    ggml_tensor* y =
        tavrin::lora_ops::lokr_forward(h.ctx(), h.backend(), h.input(x, a_in * c_in, rows), f, false, {}, 1.0f, &error);
    ASSERT_NE(y, nullptr) << error;
    EXPECT_EQ(y->ne[0], a_out * c_out);
    EXPECT_LT(max_rel_error(h.compute(y), want), 1e-6);

    // Factors that do not cover the input are refused with a reason, not an assertion.
    test::GraphHarness h2;
    f.w1 = h2.input(w1, a_in, a_out);
    f.w2 = h2.input(w2, c_in, c_out);
    EXPECT_EQ(tavrin::lora_ops::lokr_forward(h2.ctx(), h2.backend(), h2.input(std::vector<float>(14 * 3), 14, 3), f,
                                             false, {}, 1.0f, &error),
              nullptr);
    EXPECT_NE(error.find("LoKr input extent 14 differs from 3 x 5"), std::string::npos) << error;
}

// The convolution form: W2 a 3x3 kernel run per channel group, W1 mixing the groups, equal to a
// convolution with the kernel kron(W1, W2) written out.
TEST(LoraOps, KroneckerConvolutionBranchEqualsTheExplicitKernel) {
    const int a_out = 2, a_in = 2, c_out = 3, c_in = 2, k = 3, w = 5;
    std::vector<float> w1(a_out * a_in), w2(k * k * c_in * c_out), x(w * w * a_in * c_in);
    for (size_t i = 0; i < w1.size(); ++i)
        w1[i] = 0.3f * static_cast<float>(i) - 0.4f;
    for (size_t i = 0; i < w2.size(); ++i)
        w2[i] = 0.03f * static_cast<float>((i * 7) % 17) - 0.2f;
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.05f * static_cast<float>((i * 3) % 11) - 0.25f;
    // Kernel [k, k, a_in * c_in, a_out * c_out] in ggml order.
    const int cin = a_in * c_in, cout = a_out * c_out;
    std::vector<float> kernel(k * k * cin * cout);
    for (int p = 0; p < a_out; ++p)
        for (int q = 0; q < c_out; ++q)
            for (int u = 0; u < a_in; ++u)
                for (int v = 0; v < c_in; ++v)
                    for (int t = 0; t < k * k; ++t)
                        kernel[((p * c_out + q) * cin + (u * c_in + v)) * k * k + t] =
                            w1[p * a_in + u] * w2[(q * c_in + v) * k * k + t];

    WeightAdapter::ForwardParams::conv2d_params_t conv;
    conv.p0 = conv.p1 = 1;
    conv.s0 = conv.s1 = 2;
    test::GraphHarness reference;
    const std::vector<float> want = reference.compute(ggml_conv_2d(
        reference.ctx(), reference.input(kernel, k, k, cin, cout), reference.input(x, w, w, cin, 1), 2, 2, 1, 1, 1, 1));
    test::GraphHarness h;
    ggml_tensor* xi = h.input(x, w, w, cin, 1);
    tavrin::lora_ops::LokrFactors f;
    f.w1 = h.input(w1, a_in, a_out);
    f.w2 = h.input(w2, k, k, c_in, c_out);
    std::string error;
    ggml_tensor* y = tavrin::lora_ops::lokr_forward(h.ctx(), h.backend(), xi, f, true, conv, 1.0f, &error);
    ASSERT_NE(y, nullptr) << error;
    EXPECT_EQ(y->ne[2], cout);
    EXPECT_LT(max_rel_error(h.compute(y), want), 1e-5);
}

}  // namespace
