// ComfyUI int8 and int4 tensorwise models: the reduced CLIP text model and SD 1.x UNet of
// tools/fixtures/make_convrot_model_fixtures.py (int8 / int4 Linear weights with 1- and N-value
// scales, without rotation and with ConvRot groups 16, 64 and 256, an int8 token table), read by
// the model manager as the engine reads a model, against transformers' and diffusers' models on
// modules written from the int8 contract and against the float models; run-time and merged LoRA on those layers; the
// one quantisation per shared input; hostile records refused at load, on a loopback RPC device, and
// token ids outside an int8 table refused before the graph runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "core/base/log.h"
#include "core/graph/static_residency_manager.h"
#include "core/runner_test_util.h"
#include "ggml-tavrin-cpu-int8.h"
#include "ggml-tavrin-types.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_adapter.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/unet.h"
#include "model/te/clip.h"
#include "model_manager.h"

namespace {

using tavrin::Tensor;

const std::string kPrefix = "cond_stage_model.transformer.text_model";
const char* const kVariants[] = {"i8", "g16", "g64", "g256"};

ggml_backend_t cpu() {
    static ggml_backend_ptr backend = cpu_backend();
    return backend.get();
}

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/convrot/" + name;
}

const test::FixtureFile& io() {
    static const test::FixtureFile f("model/convrot/io.safetensors");
    return f;
}

CLIPTextConfig config() {
    CLIPTextConfig c;
    c.vocab_size = 512;
    c.n_token = 77;
    c.hidden_size = 64;
    c.intermediate_size = 256;
    c.n_head = 2;
    c.n_layer = 2;
    c.use_gelu = true;
    return c;
}

Tensor<int> ids() {
    const std::vector<float>& v = io().get("ids").values;
    std::vector<int> out(v.begin(), v.end());
    return Tensor<int>({77, 2}, out);
}

// The share of token rows (of `width` values) with a value further from the reference than
// `tolerance` of its range.
double rows_outside(const std::vector<float>& got, const std::vector<float>& want, size_t width, double tolerance) {
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    size_t n = 0;
    for (size_t r = 0; r < want.size() / width; ++r) {
        bool out = false;
        for (size_t i = r * width; i < (r + 1) * width; ++i) {
            out = out || std::fabs(got.at(i) - want[i]) > tolerance * (*hi - *lo);
        }
        n += out ? 1 : 0;
    }
    return (double)n / (double)(want.size() / width);
}

// Largest difference as a fraction of the reference's range.
double error_of_range(const std::vector<float>& got, const std::vector<float>& want) {
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, (double)std::fabs(got.at(i) - want[i]));
    }
    return worst / std::max(double(*hi - *lo), 1e-30);
}

struct Clip {
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    std::unique_ptr<CLIPTextModelRunner> runner;
    std::map<std::string, ggml_tensor*> params;

    explicit Clip(const std::string& file) {
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file_and_convert_name(file, "", VERSION_SD1));
        EXPECT_TRUE(manager->set_loader(loader));
        manager->n_threads = 2;
    }
    ~Clip() {
        if (!params.empty()) {
            EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_CONDITIONER, nullptr));
        }
    }
    bool build(ggml_backend_t backend) {
        runner = std::make_unique<CLIPTextModelRunner>(backend, manager->loader.catalog(), kPrefix, config(), true,
                                                       false, manager);
        if (!runner->valid()) {
            return false;
        }
        std::map<std::string, ggml_tensor*> all;
        runner->get_param_tensors(all);
        if (!manager->register_param_tensors(COMPONENT_CONDITIONER, all, ModelManager::RESIDENCY_RESIDENT, backend,
                                             cpu())) {
            return false;
        }
        params = all;
        return manager->validate_registered_tensors();
    }
    Tensor<float> run() { return runner->compute(2, ids(), 0, nullptr, 0, false, 1, true); }
};

// Every Linear weight stays as stored (I8 one byte a value, I4 two values a byte) and the token
// table int8; the output is transformers' on the contract modules, and the float model's within
// the quantisation's own error. Against the contract modules, the embeddings agree exactly and
// the first layer's output within 1.4e-7 of its range in every variant; after that the network's
// own float arithmetic (ggml's and PyTorch's norms, soft-max and GELU differ in the last bits) now
// and then moves an activation across a rounding boundary of its quantisation, which changes that
// token's row (and, through k and v, the later rows of its window) by up to 2e-3 of the range
// (measured: no row in "i8" (1.2e-7), 1 of 154 rows in "g16" and "g64", 11 in "g256"). So: at
// least 90 % of the token rows within 1e-4 of the range, none beyond 5e-3 (the quantisation's own
// error is 5 to 9 %: a wrong rotation, scale or rounding lands there).
TEST(ConvRotModel, ClipMatchesTheContractModulesInEveryVariant) {
    for (const char* v : kVariants) {
        SCOPED_TRACE(v);
        tavrin_test::LogCapture log;
        Clip c(fixture(std::string("clip.") + v + ".safetensors"));
        ASSERT_TRUE(c.build(cpu())) << log.dump();
        size_t i8 = 0, i4 = 0, bytes = 0, values = 0;
        for (const auto& [name, t] : c.params) {
            if (name.find("_proj.weight") == std::string::npos && name.find("fc") == std::string::npos) {
                continue;
            }
            if (name.rfind(".weight") != name.size() - 7) {
                continue;
            }
            ASSERT_EQ(t->type, GGML_TYPE_I8) << name;
            const bool is_i4 = tavrin_tensor_type(t) == GGML_TYPE_I4;
            (is_i4 ? i4 : i8) += 1;
            bytes += ggml_nbytes(t);
            values += (size_t)ggml_nelements(t) * (is_i4 ? 2 : 1);
        }
        EXPECT_EQ(i8, 6u);
        EXPECT_EQ(i4, 6u);
        EXPECT_EQ(bytes * 4, values * 3);  // half the values at half a byte
        const ggml_tensor* table = c.runner->model.get_token_embedding_weight();
        EXPECT_EQ(table->type, GGML_TYPE_I8);

        const Tensor<float> out = c.run();
        ASSERT_FALSE(out.empty()) << log.dump();
        ASSERT_EQ(out.shape(), (tavrin::Shape{64, 77, 2}));
        const std::vector<float>& want = io().get(std::string(v) + ":out").values;
        EXPECT_LT(rows_outside(out.values(), want, 64, 1e-4), 0.1);
        EXPECT_LT(error_of_range(out.values(), want), 5e-3);
        const double quantisation = io().get(std::string(v) + ":err").values.at(0);
        EXPECT_LT(error_of_range(out.values(), io().get("float:out").values), quantisation * 1.05 + 1e-4);
        EXPECT_GT(error_of_range(out.values(), io().get("float:out").values), quantisation * 0.5)
            << "the output is not the quantised model's";
    }
}

// The reduced SD 1.x UNet, its Linear layers int8 and int4 with the groups 0, 16, 64 and 256 in
// turn, rebuilt from its manifest, against diffusers on the contract modules. The UNet's
// convolutions multiply in half precision (1e-6 normalised against diffusers on F32 weights), so
// many more activations than in the CLIP test cross a rounding boundary of their quantisation:
// measured 1.4e-4 normalised and 5.2e-3 of the range against the contract modules, where the
// quantisation itself puts the output 1.5e-2 (normalised) from the float model.
TEST(ConvRotModel, UNetMatchesTheContractModules) {
    test::TempFolder dir;
    const std::string file = dir.path("unet.safetensors");
    test::write_random_model(fixture("unet.manifest.json.gz"), file);
    const test::FixtureFile uio("model/convrot/unet_io.safetensors");
    tavrin_test::LogCapture log;
    auto manager = std::make_shared<ModelManager>();
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(file, "", VERSION_SD1));
    ASSERT_TRUE(manager->set_loader(loader));
    manager->n_threads = 2;
    const std::string prefix = "model.diffusion_model";
    UNetModelRunner runner(cpu(), manager->loader.catalog(), prefix, VERSION_SD1, manager);
    ASSERT_TRUE(runner.init_ok()) << log.dump();
    std::map<std::string, ggml_tensor*> all;
    runner.get_param_tensors(all, prefix);
    ASSERT_TRUE(
        manager->register_param_tensors(COMPONENT_DIFFUSION, all, ModelManager::RESIDENCY_RESIDENT, cpu(), cpu()));
    ASSERT_TRUE(manager->validate_registered_tensors()) << log.dump();
    size_t i8 = 0, i4 = 0;
    for (const auto& [name, t] : all) {
        if (t->type == GGML_TYPE_I8) {
            (tavrin_tensor_type(t) == GGML_TYPE_I4 ? i4 : i8) += 1;
        }
    }
    EXPECT_GT(i8, 10u);
    EXPECT_GT(i4, 10u);
    const Tensor<float> x = test::host_tensor(uio.get("x")), t = test::host_tensor(uio.get("t")),
                        ctx = test::host_tensor(uio.get("context"));
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.extra = UNetExtra{};
    const Tensor<float> out = runner.compute(2, p);
    ASSERT_FALSE(out.empty()) << log.dump();
    const std::vector<float>& want = uio.get("mixed:out").values;
    const std::vector<float>& float_out = uio.get("float:out").values;
    const double quantisation = test::agreement(want, float_out).nmse;  // 1.5e-2
    EXPECT_LT(test::agreement(out.values(), want).nmse, quantisation / 30);
    EXPECT_LT(error_of_range(out.values(), want), 1e-2);
    EXPECT_LT(test::agreement(out.values(), float_out).nmse, quantisation * 1.05);
    EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
}

// A LoRA on an int8 layer and an int4 layer: at run time its branches are added to the int8
// product and equal the contract module plus the branch; merged, the manager leaves the two
// weights alone with one warning for the LoRA, and the output stays the file's model.
TEST(ConvRotModel, LoraTakesTheRunTimePathOnInt8Layers) {
    tavrin_test::LogCapture log;
    Clip c(fixture("clip.i8.safetensors"));
    ASSERT_TRUE(c.build(cpu())) << log.dump();
    const Tensor<float> base = c.run();
    ModelManager::LoraSpec spec;
    spec.path = fixture("lora.safetensors");
    spec.multiplier = 1.0f;
    std::vector<ModelManager::LoraSpec> specs = {spec};
    ASSERT_TRUE(c.manager->prepare_lora_sources(specs)) << log.dump();
    ASSERT_EQ(specs.size(), 1u);
    spec = specs[0];

    ASSERT_TRUE(c.manager->set_loras({}, VERSION_SD1));
    auto lora = std::make_shared<LoraModel>(spec.path, cpu(), cpu(), c.manager, spec.file_id, VERSION_SD1,
                                            ModelManager::RESIDENCY_RESIDENT, false);
    ASSERT_TRUE(lora->init_params(2, {}));
    lora->multiplier = 1.0f;
    lora->map_fused_tensor_names(c.manager->tensor_names());
    c.runner->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<LoraModel>>{lora}));
    const Tensor<float> runtime = c.run();
    ASSERT_FALSE(runtime.empty()) << log.dump();
    EXPECT_EQ(lora->stats().applied, 6u);
    EXPECT_LT(rows_outside(runtime.values(), io().get("lora:out").values, 64, 1e-4), 0.1);
    EXPECT_LT(error_of_range(runtime.values(), io().get("lora:out").values), 5e-3);
    EXPECT_GT(error_of_range(runtime.values(), base.values()), 1e-3) << "the LoRA changes the output";

    c.runner->set_weight_adapter(nullptr);
    ASSERT_TRUE(c.manager->set_loras({spec}, VERSION_SD1));
    const Tensor<float> merged = c.run();
    EXPECT_TRUE(same_bits(merged, base));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "not merged into 2 weights kept as i4/i8")) << log.dump();
    ASSERT_TRUE(c.manager->set_loras({}, VERSION_SD1));
}

// On a loopback RPC device the int8 layers cannot run: the runner refuses the file when it is
// built, naming the weight, the module and the device, and nothing is registered.
TEST(ConvRotModel, RefusedOnAnRpcDevice) {
    ggml_backend_ptr rpc = rpc_backend(0);
    ASSERT_TRUE(rpc);
    tavrin_test::LogCapture log;
    Clip c(fixture("clip.g64.safetensors"));
    EXPECT_FALSE(c.build(rpc.get()));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "ComfyUI int8 tensorwise weight 'cond_stage_model.transformer."))
        << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "module 'clip' computes on RPC")) << log.dump();
    EXPECT_TRUE(c.manager->tensor_names().empty());

    // Made on the CPU, the runner refuses to be split onto the device afterwards.
    Clip cpu_clip(fixture("clip.g64.safetensors"));
    ASSERT_TRUE(cpu_clip.build(cpu()));
    EXPECT_FALSE(cpu_clip.runner->set_runtime_backends({rpc.get()}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "for the CPU backend alone")) << log.dump();
    EXPECT_FALSE(cpu_clip.run().empty());
}

// ---------------------------------------------------------------------------------------------
// Linear and Embedding blocks on hand-made records

TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    ts.n_dims = (int32_t)ne.size();
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// Records of a quantised layer "<name>" of [k, n]: int8 or int4, the group (0: none), a scale of
// `scale_ne` extents.
void add_layer(TensorStorageMap& map, const std::string& name, int64_t k, int64_t n, bool i4, int group,
               std::vector<int64_t> scale_ne) {
    TensorStorage w = record(name + ".weight", i4 ? GGML_TYPE_I4 : GGML_TYPE_I8, {k, n});
    w.encoding = i4 ? ENCODING_INT4_TENSORWISE : ENCODING_INT8_TENSORWISE;
    w.comfy_format = i4 ? "int4_tensorwise" : "int8_tensorwise";
    w.convrot = group > 0;
    w.convrot_groupsize = group;
    map.insert({w.name, w});
    if (!scale_ne.empty()) {
        TensorStorage s = record(name + ".weight_scale", GGML_TYPE_F32, scale_ne);
        map.insert({s.name, s});
    }
}

struct Blocks {
    ggml_context_ptr params{ggml_init({64 * ggml_tensor_overhead(), nullptr, true})};
    ggml_context_ptr compute{ggml_init({4096 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})};
    ParamsCpuOnlyScope cpu_only{params.get()};
};

ggml_tensor* param(GGMLBlock& block, const std::string& name) {
    std::map<std::string, ggml_tensor*> all;
    block.get_param_tensors(all, "");
    return all.at(name);
}

int quantiser_nodes(ggml_cgraph* gf) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        n += ggml_tavrin_cpu_quantize_i8_convrot_group(ggml_graph_node(gf, i)) >= 0 ? 1 : 0;
    }
    return n;
}

// q, k and v of one attention read one quantiser node; another group size or another input gets
// its own; a linear-scale override bypasses the shared node.
TEST(ConvRotModel, LayersReadingOneInputShareItsQuantisation) {
    TensorStorageMap map;
    for (const char* n : {"q", "k", "v"}) {
        add_layer(map, n, 64, 32, std::string(n) == "k", 16, {32});
    }
    add_layer(map, "g4", 64, 32, false, 4, {1});
    add_layer(map, "plain", 64, 32, false, 0, {32, 1});
    Blocks b;
    std::map<std::string, std::shared_ptr<Linear>> layers;
    for (const char* n : {"q", "k", "v", "g4", "plain"}) {
        layers[n] = std::make_shared<Linear>(64, 32, true);
        ASSERT_TRUE(layers[n]->init(b.params.get(), map, n)) << n;
        EXPECT_EQ(param(*layers[n], "weight_scale")->ne[0], std::string(n) == "g4" ? 1 : 32);
    }
    EXPECT_EQ(tavrin_tensor_type(param(*layers["k"], "weight")), GGML_TYPE_I4);
    EXPECT_EQ(param(*layers["k"], "weight")->ne[0], 32);
    for (float linear_scale : {0.0f, 0.5f}) {
        SCOPED_TRACE(linear_scale);
        ggml_cgraph* gf = ggml_new_graph(b.compute.get());
        GGMLRunnerContext ctx;
        ctx.ctx = b.compute.get();
        ctx.linear_scale = linear_scale;
        ctx.cpu_gemm = true;
        ggml_tensor* x = ggml_new_tensor_3d(b.compute.get(), GGML_TYPE_F32, 64, 7, 2);
        ggml_tensor* other = ggml_new_tensor_3d(b.compute.get(), GGML_TYPE_F32, 64, 7, 2);
        for (const char* n : {"q", "k", "v", "g4", "plain"}) {
            ggml_tensor* y = layers[n]->forward(&ctx, x);
            ASSERT_EQ(y->ne[0], 32);
            ASSERT_EQ(y->ne[2], 2);
            ggml_build_forward_expand(gf, y);
        }
        ggml_build_forward_expand(gf, layers["q"]->forward(&ctx, other));
        EXPECT_EQ(quantiser_nodes(gf), linear_scale == 0.0f ? 4 : 6);
    }
}

// Records that break the format's rules are refused when the layer is made, before any weight is
// read, with the tensor and the rule named; the tree stays whole.
TEST(ConvRotModel, HostileRecordsAreRefusedAtLoad) {
    struct Case {
        const char* what;
        int64_t k;
        bool i4;
        int group;
        std::vector<int64_t> scale;
        const char* message;
    };
    const Case cases[] = {
        {"group 1024", 1024, false, 1024, {8}, "ConvRot group size 1024 is not a power of 4 of at most 256"},
        {"scale of the wrong length", 64, false, 16, {7}, "has 7 values in 1 dimensions; expected 1 or one per output"},
        {"scale of two extents", 64, true, 0, {2, 4}, "has 8 values in 2 dimensions"},
        {"missing scale", 64, true, 16, {}, "has no weight_scale"},
        {"int4 of odd width", 63, true, 0, {8}, "an int4 row must hold an even number of values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        add_layer(map, "l", c.k, 8, c.i4, c.group, c.scale);
        Blocks b;
        tavrin_test::LogCapture log;
        Linear layer(c.k, 8, true);
        EXPECT_FALSE(layer.init(b.params.get(), map, "l"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "weight 'l.weight': ")) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(param(layer, "weight")->type, GGML_TYPE_F32);
    }
    // A 3-D int4 record, an int8 record of a layer keeping F32 weights, another ComfyUI format on
    // integers.
    {
        TensorStorageMap map;
        add_layer(map, "l", 64, 8, true, 0, {8});
        TensorStorage& w = map.find("l.weight")->second;
        w.n_dims = 3;
        Blocks b;
        tavrin_test::LogCapture log;
        Linear layer(64, 8, true);
        EXPECT_FALSE(layer.init(b.params.get(), map, "l"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "has 3 dimensions, not 2")) << log.dump();
    }
    {
        TensorStorageMap map;
        add_layer(map, "l", 64, 8, false, 0, {8});
        Blocks b;
        tavrin_test::LogCapture log;
        Linear layer(64, 8, true, true);
        EXPECT_FALSE(layer.init(b.params.get(), map, "l"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "this layer keeps F32 weights")) << log.dump();
    }
    {
        TensorStorageMap map;
        TensorStorage w = record("l.weight", GGML_TYPE_I8, {64, 8});
        w.comfy_format = "nvfp4";
        map.insert({w.name, w});
        Blocks b;
        tavrin_test::LogCapture log;
        Linear layer(64, 8, true);
        EXPECT_FALSE(layer.init(b.params.get(), map, "l"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "ComfyUI quantization format 'nvfp4'")) << log.dump();
    }
    // Plain integers (an I8 or I32 safetensors dtype, no quantization record) would reach the product's
    // assertion.
    for (const ggml_type type : {GGML_TYPE_I8, GGML_TYPE_I32}) {
        TensorStorageMap map;
        TensorStorage w = record("l.weight", type, {64, 8});
        map.insert({w.name, w});
        Blocks b;
        tavrin_test::LogCapture log;
        Linear layer(64, 8, true);
        EXPECT_FALSE(layer.init(b.params.get(), map, "l"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "integers without a ComfyUI quantization record")) << log.dump();
        EXPECT_EQ(param(layer, "weight")->type, GGML_TYPE_F32);
    }
}

// A runner of one int8 embedding table: an id outside the table fails the computation with an
// error line before the graph runs (the gather itself cannot stop on it); ids inside it work.
class TableRunner : public GGMLRunner {
public:
    TableRunner(ggml_backend_t backend, const TensorStorageMap& map,
                std::shared_ptr<tavrin::StaticResidencyManager> manager)
        : GGMLRunner(backend, manager) {
        table = std::make_shared<Embedding>(6, 8);
        ok = table->init(get_params_ctx(), map, "t");
        table->get_param_tensors(params, "t");
    }
    std::string get_desc() override { return "table"; }
    std::optional<Tensor<float>> run(const Tensor<int>& ids) {
        auto graph = [&]() {
            ggml_cgraph* gf = new_graph_custom(64);
            ggml_tensor* in = make_input_tensor(ids);
            GGMLRunnerContext ctx = get_context(gf);
            ggml_build_forward_expand(gf, table->forward(&ctx, in));
            return gf;
        };
        return GGMLRunner::compute(graph, 1, true, false);
    }
    std::shared_ptr<Embedding> table;
    std::map<std::string, ggml_tensor*> params;
    bool ok = false;
};

TEST(ConvRotModel, TokenIdsOutsideAnInt8TableAreRefused) {
    TensorStorageMap map;
    TensorStorage w = record("t.weight", GGML_TYPE_I8, {8, 6});
    w.encoding = ENCODING_INT8_TENSORWISE;
    map.insert({w.name, w});
    TensorStorage s = record("t.weight_scale", GGML_TYPE_F32, {6});
    map.insert({s.name, s});
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    TableRunner r(cpu(), map, manager);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(manager->add_params({r.params.at("t.weight"), r.params.at("t.weight_scale")}, cpu()));
    std::vector<int8_t> bytes(48);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = (int8_t)(i % 7) - 3;
    }
    ggml_backend_tensor_set(r.params.at("t.weight"), bytes.data(), 0, bytes.size());
    const std::vector<float> scales = {1, 2, 3, 4, 5, 6};
    ggml_backend_tensor_set(r.params.at("t.weight_scale"), scales.data(), 0, 24);
    for (int bad : {6, -1, 1000}) {
        SCOPED_TRACE(bad);
        tavrin_test::LogCapture log;
        EXPECT_FALSE(r.run(Tensor<int>({3, 1}, std::vector<int>{1, bad, 2})).has_value());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "int8 embedding 't.weight': id " + std::to_string(bad) +
                                                           " at position 1 is outside the table of 6 rows"))
            << log.dump();
    }
    const std::optional<Tensor<float>> good = r.run(Tensor<int>({2, 1}, std::vector<int>{5, 0}));
    ASSERT_TRUE(good.has_value());
    // Row 5 scaled by 6, row 0 by 1 (no rotation).
    EXPECT_EQ(good->values().at(0), 6.0f * (float)bytes[40]);
    EXPECT_EQ(good->values().at(8), (float)bytes[0]);
}

}  // namespace
