// LoRA application through the engine's C entry points, on a small SD 1.x-shaped model whose
// diffusion runner is one real layer (a linear map run through the runner's graph, so merged
// weights and run-time adapters both show in its output): both modes, with a LoRA in the kohya
// layout users download, against the closed form W + m (alpha / rank) up down, multiplier 0, the
// reuse of run-time runners and the conditioning cache as the list changes, and requests with
// unusable LoRAs failing cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "engine_fakes.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_adapter.h"
#include "model/common/ggml_block.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

namespace {

// The layer is not square and the rank differs from both sides, so a swapped dimension in a shape
// or an index cannot go unnoticed.
constexpr int kIn = 8;
constexpr int kOut = 4;
constexpr int kRank = 2;
// This name ties the pieces together: the model file stores its weight under it, ProbeRunner loads
// its layer from it, and LoraFile's kohya prefix has to resolve to it (mid_block attentions_0 is
// middle_block.1 here).
const char* const kProbe = "model.diffusion_model.middle_block.1.proj_in";

// values holds the product of shape in row-major order; an empty shape is a scalar with one value,
// as used for alpha.
struct Record {
    std::vector<int64_t> shape;  // safetensors order (outermost first)
    std::vector<float> values;
};

// An F32 safetensors file.
void write_file(const std::string& path, const std::map<std::string, Record>& records) {
    // The file is an 8-byte header length, a JSON header, then the raw data. Header and data grow
    // side by side in one pass, because each entry needs the byte range its tensor takes in the
    // data.
    std::string header = "{";
    std::string data;
    for (const auto& [name, r] : records) {
        std::string shape;
        for (int64_t d : r.shape) {
            shape += (shape.empty() ? "" : ",") + std::to_string(d);
        }
        // Offsets count from the start of the data section, not of the file. The map yields names
        // in sorted order, so a plain LoraFile gives alpha [0,4], down (16 floats) [4,68] and up
        // (8 floats) [68,100].
        const size_t begin = data.size();
        data.append(reinterpret_cast<const char*>(r.values.data()), r.values.size() * sizeof(float));
        // A header longer than its opening brace already has an entry, so a comma goes first.
        header += std::string(header.size() > 1 ? "," : "") + "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" +
                  shape + "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    header += "}";
    // Trailing spaces are legal in the JSON and bring the data to an 8-byte boundary. The padding
    // has to come before the length is taken, since the length includes it.
    while (header.size() % 8 != 0) {
        header += ' ';
    }
    // Truncation matters where a test writes a second, shorter LoRA to the same path: nothing of
    // the old file may remain behind the new data.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header << data;
}

// A repeating integer ramp around zero, times scale: ramp(8, 0.5, 5) is -1, -0.5, 0, 0.5, 1, -1,
// -0.5, 0. The scales in use are short binary fractions, so the values are exact in float and file
// and closed form start from the same numbers.
std::vector<float> ramp(size_t n, float scale, int period) {
    std::vector<float> v(n);
    for (size_t k = 0; k < n; ++k) {
        v[k] = scale * static_cast<float>(static_cast<int>(k % static_cast<size_t>(period)) - period / 2);
    }
    return v;
}

// The probe weight [out, in] and the probe input.
const std::vector<float> kWeight = ramp(kIn * kOut, 0.125f, 7);
const std::vector<float> kInput = ramp(kIn, 0.5f, 5);

// A LoRA for the probe weight: down [rank, in], up [out, rank], alpha; optionally factors for a
// text-encoder and an autoencoder weight, or only names that fit no weight of the model.
struct LoraFile {
    // The defaults describe a LoRA for the diffusion layer alone; tests change single fields
    // before calling write(), and expected() reads the same fields, so both always describe the
    // same LoRA.
    std::vector<float> down = ramp(kRank * kIn, 0.25f, 3);
    std::vector<float> up = ramp(kOut * kRank, 0.5f, 4);
    float alpha = 1.0f;
    bool text_encoder = false;
    bool autoencoder = false;
    // Where the diffusion factors go: the kohya name of the probe layer, as LoRA files spell it.
    std::string diffusion_prefix = "lora_unet_mid_block_attentions_0_proj_in";

    void write(const std::string& path) const {
        std::map<std::string, Record> r;
        r[diffusion_prefix + ".lora_down.weight"] = {{kRank, kIn}, down};
        r[diffusion_prefix + ".lora_up.weight"] = {{kOut, kRank}, up};
        // The empty shape makes this a scalar. It also counts as a tensor of its own, so the
        // diffusion part of the file has three tensors.
        r[diffusion_prefix + ".alpha"] = {{}, {alpha}};
        if (text_encoder) {
            // These factors carry no alpha, so the text encoder's part has two tensors; the
            // autoencoder's part below is built the same way.
            const std::string te = "lora_te_text_model_encoder_layers_0_self_attn_q_proj";
            r[te + ".lora_down.weight"] = {{1, 8}, std::vector<float>(8, 0.01f)};
            r[te + ".lora_up.weight"] = {{8, 1}, std::vector<float>(8, 1.0f)};
        }
        if (autoencoder) {
            const std::string vae = "first_stage_model.decoder.conv_in";  // no common layout names the autoencoder
            // A convolution factored at rank 1: down keeps the 4 inputs and the 3 x 3 kernel, up
            // is 1 x 1 with 8 outputs, which matches the [8, 4, 3, 3] weight in the model file.
            r[vae + ".lora_down.weight"] = {{1, 4, 3, 3}, std::vector<float>(36, 0.01f)};
            r[vae + ".lora_up.weight"] = {{8, 1, 1, 1}, std::vector<float>(8, 1.0f)};
        }
        write_file(path, r);
    }

    // (W + m (alpha / rank) up down) x, in double precision.
    std::vector<double> expected(double multiplier) const {
        // Each weight element is merged first and then multiplied with the input, row by row. With
        // alpha 3, rank 2 and multiplier 0.5 the factor on up down is 0.5 * 1.5 = 0.75; multiplier
        // 0 leaves the plain W x.
        std::vector<double> y(kOut, 0.0);
        for (int o = 0; o < kOut; ++o) {
            for (int i = 0; i < kIn; ++i) {
                double w = kWeight[o * kIn + i];
                for (int k = 0; k < kRank; ++k) {
                    w += multiplier * (alpha / kRank) * up[o * kRank + k] * down[k * kIn + i];
                }
                y[o] += w * kInput[i];
            }
        }
        return y;
    }
};

// A diffusion runner with one real layer: every call runs the probe Linear on the probe input
// through the runner's graph (so the model manager prepares, and merges, its weight) and records
// the result; the prediction itself is zero.
class ProbeRunner : public DiffusionModelRunner {
public:
    // The runner takes the engine's own diffusion backend and model manager, unlike the fakes,
    // because its weight has to go through the real loading and LoRA path.
    explicit ProbeRunner(const mb::Context& ctx)
        : DiffusionModelRunner(ctx.engine->placement().backend_for(TavrinBackendModule::diffusion),
                               "model.diffusion_model", ctx.model_manager) {
        // The layer's tensors are created first and then collected under their full names, so
        // weights_ can be handed out later without adding a prefix.
        probe_.init(get_params_ctx(), *ctx.tensor_storage_map, kProbe);
        probe_.get_param_tensors(weights_, kProbe);
    }
    std::string get_desc() override { return "probe"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& out, const std::string&) override {
        // The prefix argument is ignored: the keys already start with kProbe, and adding a prefix
        // would give names the model file does not have.
        out.insert(weights_.begin(), weights_.end());
    }
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& p) override {
        // The input is the fixed kInput, not the sampler's latent, so the result depends on the
        // layer's weight and adapter alone and can be compared with LoraFile::expected().
        auto y = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(1024);
                GGMLRunnerContext c = get_context(gf);
                ggml_tensor* x = make_input_tensor(tavrin::Tensor<float>({kIn, 1}, kInput));  // F32 [8, 1]
                ggml_build_forward_expand(gf, probe_.forward(&c, x));                         // F32 [4, 1]
                return gf;
            },
            n_threads, true);
        // A failed graph run yields an empty tensor and records nothing, so outputs holds
        // successful runs only.
        if (!y.has_value()) {
            return {};
        }
        outputs.push_back(y->values());
        // The prediction has to have the latent's shape, whatever the probe computed, for sampling
        // to go on.
        return tavrin::Tensor<float>(p.x->shape());
    }

    std::vector<std::vector<float>> outputs;

private:
    // There is no bias because the closed form in LoraFile::expected() has none.
    Linear probe_{kIn, kOut, /*bias=*/false, /*force_f32=*/true};
    std::map<std::string, ggml_tensor*> weights_;
};

// Counts how often conditions are really computed: a request served from the conditioning cache
// leaves calls unchanged. The adapter is only kept for inspection and does not affect the constant
// result.
class RecordingConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override {
        ++calls;
        TavrinCondition c;
        c.c_crossattn = tavrin::Tensor<float>({8, 2}, std::vector<float>(16, 0.5f));
        return c;
    }
    void set_weight_adapter(std::shared_ptr<WeightAdapter> a) override { adapter = std::move(a); }
    int calls = 0;
    std::shared_ptr<WeightAdapter> adapter;
};

// The LoRA models behind an adapter. A null adapter, or one of another type, fails the cast and
// gives an empty list, so callers can check the size without a null check first.
std::vector<std::shared_ptr<LoraModel>> adapter_models(const std::shared_ptr<WeightAdapter>& adapter) {
    auto* multi = dynamic_cast<MultiLoraAdapter*>(adapter.get());
    return multi != nullptr ? multi->lora_models : std::vector<std::shared_ptr<LoraModel>>{};
}

// Each test writes its own small model file and replaces the SD 1.x core builder and the KL
// autoencoder builder. Order of use: set ctx_params, start(), generate(). engine, conditioner,
// runner and vae are filled in by the builders while start() creates the context, so they mean
// nothing before it.
class EngineLora : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the directory, so tests of this fixture do not write over
        // each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrin-engine-lora-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        model_path_ = path("sd1.safetensors");
        // Only the probe weight has values that matter to the results; the other tensors are zeros
        // or ones that give the file its SD 1.x shape.
        write_file(model_path_,
                   {{"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
                     {{2, 768}, std::vector<float>(2 * 768, 0.0f)}},
                    {"model.diffusion_model.input_blocks.0.0.weight", {{8, 4, 3, 3}, std::vector<float>(288, 0.0f)}},
                    {"model.diffusion_model.middle_block.1.norm.weight", {{8}, std::vector<float>(8, 1.0f)}},
                    {std::string(kProbe) + ".weight", {{kOut, kIn}, kWeight}},
                    {"first_stage_model.decoder.conv_in.weight", {{8, 4, 3, 3}, std::vector<float>(288, 0.0f)}}});
        // Setting a builder returns the previous one, which TearDown puts back. The lambda
        // captures this fixture, so it must not stay registered after the test.
        old_core_ =
            mb::set_core_builder(VERSION_SD1, [this](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                // A raw pointer into the context: it is valid only until that context is freed,
                // and the next start() replaces it.
                engine = c.engine;
                conditioner = std::make_shared<RecordingConditioner>();
                runner = std::make_shared<ProbeRunner>(c);
                out.conditioner = conditioner;
                out.diffusion = runner;
            });
        old_vae_ = mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context&, const mb::AutoencoderArgs&) {
            vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
            return vae;
        });
        tavrin_ctx_params_init(&ctx_params);
        // ctx_params only borrows the characters, which is why the path is a member and not a
        // local string.
        ctx_params.model_path = model_path_.c_str();
        ctx_params.n_threads = 1;
        ctx_params.backend = "cpu";
        // Room for the two conditions of two requests, so a repeated request can be served from
        // the cache.
        ctx_params.conditioning_cache_size = 4;
    }
    void TearDown() override {
        // A test that frees its context itself sets ctx to null, so that it is not freed a second
        // time here.
        free_tavrin_ctx(ctx);
        mb::set_core_builder(VERSION_SD1, old_core_);
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
        std::error_code ec;
        // The error code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // May be called repeatedly in a test, provided the previous context was freed first; otherwise
    // its pointer would be lost.
    void start(lora_apply_mode_t mode) {
        ctx_params.lora_apply_mode = mode;
        ctx = new_tavrin_ctx(&ctx_params);
        ASSERT_NE(ctx, nullptr);
    }

    // One 64 x 64 image, one step, with guidance (two conditions); the probe output of its one call.
    bool generate(const std::vector<tavrin_lora_t>& loras, std::vector<float>* probe = nullptr) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = "a";
        p.width = 64;
        p.height = 64;
        p.seed = 1;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = 2.0f;
        // Two sigmas, 1 and 0, span a single step, which keeps the request short.
        p.sample_params.custom_sigmas = sigmas_;
        p.sample_params.custom_sigmas_count = 2;
        // The request borrows the list and the path strings in it, so both must live until
        // generate_image returns. An empty list is passed as null with count 0.
        p.loras = loras.empty() ? nullptr : loras.data();
        p.lora_count = static_cast<uint32_t>(loras.size());
        // Results of earlier requests are dropped, so the front entry below belongs to this one.
        runner->outputs.clear();
        tavrin_image_t* images = nullptr;
        int count = 0;
        const bool ok = generate_image(ctx, &p, &images, &count);
        free_tavrin_images(images, count);
        if (ok && probe != nullptr) {
            // The expectation reports a request that never reached the probe; the check after it
            // keeps front() off an empty vector. On failure *probe stays as it was.
            EXPECT_FALSE(runner->outputs.empty());
            if (!runner->outputs.empty()) {
                *probe = runner->outputs.front();
            }
        }
        return ok;
    }

    tavrin_ctx_params_t ctx_params{};
    tavrin_ctx_t* ctx = nullptr;
    TavrinGGML* engine = nullptr;
    std::shared_ptr<RecordingConditioner> conditioner;
    std::shared_ptr<ProbeRunner> runner;
    std::shared_ptr<ScriptedVAE> vae;

private:
    std::filesystem::path dir_;
    std::string model_path_;
    float sigmas_[2] = {1.0f, 0.0f};
    mb::CoreBuilder old_core_;
    mb::VAEBuilder old_vae_;
};

// Largest absolute difference over the elements both have. A size mismatch is reported as a
// failure of its own, and the shorter length then bounds the loop.
double max_error(const std::vector<float>& got, const std::vector<double>& want) {
    EXPECT_EQ(got.size(), want.size());
    double err = 0.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        err = std::max(err, std::fabs(got[i] - want[i]));
    }
    return err;
}

TEST_F(EngineLora, BothModesGiveTheMergedWeightsResult) {
    LoraFile lora;
    // With alpha 3 the effective factor at multiplier 0.5 is 0.75, and up down x is 0.1875 in size
    // for each output, so each output moves by about 0.14. The default alpha 1 would move it by
    // only 0.047, below the 0.1 asked for below.
    lora.alpha = 3.0f;
    const std::string file = path("probe_lora.safetensors");
    lora.write(file);
    std::map<lora_apply_mode_t, std::vector<float>> with_lora;
    for (lora_apply_mode_t mode : {LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME}) {
        SCOPED_TRACE(tavrin_lora_apply_mode_name(mode));
        start(mode);
        EXPECT_EQ(engine->loras().merged(), mode == LORA_APPLY_IMMEDIATELY);
        // The order of the four requests matters: base is taken before any LoRA was applied, and
        // zero and again come after one was, so they also show that its effect is taken back.
        std::vector<float> base, half, zero, again;
        ASSERT_TRUE(generate({}, &base));
        EXPECT_LT(max_error(base, lora.expected(0.0)), 1e-5);
        ASSERT_TRUE(generate({{false, 0.5f, file.c_str()}}, &half));
        EXPECT_LT(max_error(half, lora.expected(0.5)), 1e-4);
        ASSERT_GT(max_error(half, lora.expected(0.0)), 0.1);  // the LoRA does change the layer
        with_lora[mode] = half;
        // Multiplier 0 is the model without the LoRA.
        ASSERT_TRUE(generate({{false, 0.0f, file.c_str()}}, &zero));
        // Exact equality, not a tolerance: no trace of the earlier multiplier 0.5 may remain in
        // the weights or the output.
        EXPECT_EQ(zero, base);
        // Dropping the list restores the file's weights.
        ASSERT_TRUE(generate({}, &again));
        EXPECT_EQ(again, base);
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
    // Both results were already held against the closed form; this compares them with each other.
    // The run-time result is widened to double because max_error takes its reference that way.
    EXPECT_LT(max_error(with_lora[LORA_APPLY_IMMEDIATELY], std::vector<double>(with_lora[LORA_APPLY_AT_RUNTIME].begin(),
                                                                               with_lora[LORA_APPLY_AT_RUNTIME].end())),
              1e-4);
}

TEST_F(EngineLora, ModeFollowsTheSettingAndTheWeights) {
    struct Case {
        lora_apply_mode_t mode;
        const char* params_backend;
        bool mmap;
        bool immediately;
        const char* warning;  // null: none expected
    };
    // AUTO merges unless the parameters are on disk, while an explicit setting holds even there.
    // The mmap row keeps merging and adds a warning.
    const Case cases[] = {
        {LORA_APPLY_AUTO, "", false, true, nullptr},
        {LORA_APPLY_AUTO, "disk", false, false, nullptr},  // weights read per graph: merging would repeat
        {LORA_APPLY_IMMEDIATELY, "disk", false, true, nullptr},
        {LORA_APPLY_IMMEDIATELY, "", true, true, "LoRAs will cause extra memory usage with mmap"},
        {LORA_APPLY_AT_RUNTIME, "", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tavrin_lora_apply_mode_name(c.mode)) + " / params '" + c.params_backend + "'");
        ctx_params.params_backend = c.params_backend;
        ctx_params.enable_mmap = c.mmap;
        // The capture has to exist before start(), since the warning comes while the context is
        // created.
        LogCapture log;
        start(c.mode);
        EXPECT_EQ(engine->loras().merged(), c.immediately);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning));
        }
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
}

TEST_F(EngineLora, RunTimeRunnersAndTheConditioningCacheFollowTheList) {
    // One file with factors for all three modules, 2 + 3 + 2 tensors, to show how it is divided
    // among them.
    LoraFile all_modules;
    all_modules.text_encoder = true;
    all_modules.autoencoder = true;
    const std::string file = path("style.safetensors");
    all_modules.write(file);
    start(LORA_APPLY_AT_RUNTIME);
    ASSERT_TRUE(generate({}));
    EXPECT_EQ(conditioner->calls, 2);  // condition and guidance condition
    ASSERT_TRUE(generate({}));
    EXPECT_EQ(conditioner->calls, 2);  // served by the cache

    // One LoRA file, one runner per module holding that module's tensors.
    LogCapture log;
    // The prompt is unchanged, but the list is now different, so both conditions are computed
    // anew: 2 + 2 = 4.
    ASSERT_TRUE(generate({{false, 1.0f, file.c_str()}}));
    EXPECT_EQ(conditioner->calls, 4);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "apply_loras completed"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "runtime_lora_models:"));
    ASSERT_EQ(engine->loras().runtime_loras().size(), 3u);
    // These vectors share ownership of the models and hold them to the end of the test. A
    // replacement therefore cannot get the old address, which makes the pointer comparisons below
    // reliable.
    const auto te = adapter_models(conditioner->adapter);
    const auto unet = adapter_models(runner->weight_adapter());
    const auto ae = adapter_models(vae->weight_adapter());
    // Assertions, not expectations, because the lines after them index element 0.
    ASSERT_EQ(te.size(), 1u);
    ASSERT_EQ(unet.size(), 1u);
    ASSERT_EQ(ae.size(), 1u);
    EXPECT_EQ(te[0]->tensor_count(), 2u);
    EXPECT_EQ(unet[0]->tensor_count(), 3u);
    EXPECT_EQ(ae[0]->tensor_count(), 2u);

    // The same list: cached conditions, the same runners.
    ASSERT_TRUE(generate({{false, 1.0f, file.c_str()}}));
    EXPECT_EQ(conditioner->calls, 4);
    EXPECT_EQ(adapter_models(runner->weight_adapter()).at(0), unet[0]);

    // Another strength: the runners stay with the new multiplier; the conditions are made again.
    ASSERT_TRUE(generate({{false, 0.25f, file.c_str()}}));
    EXPECT_EQ(conditioner->calls, 6);
    EXPECT_EQ(adapter_models(runner->weight_adapter()).at(0), unet[0]);
    EXPECT_EQ(unet[0]->multiplier, 0.25f);
    EXPECT_EQ(adapter_models(conditioner->adapter).at(0)->multiplier, 0.25f);

    // The file changed on disk: loaded again; a LoRA for the diffusion model only leaves the
    // other modules without adapters.
    LoraFile unet_only;
    // Different up factors, so stale ones would show: at strength 0.25 the old file moves the
    // first output by about 0.023, the new one leaves it unchanged, and the tolerance below is
    // 1e-4.
    unet_only.up = ramp(kOut * kRank, -0.75f, 3);
    unet_only.write(file);
    std::vector<float> probe;
    ASSERT_TRUE(generate({{false, 0.25f, file.c_str()}}, &probe));
    // Path and strength equal those of the previous request, so only the changed file can account
    // for the two new computations.
    EXPECT_EQ(conditioner->calls, 8);
    ASSERT_EQ(adapter_models(runner->weight_adapter()).size(), 1u);
    EXPECT_NE(adapter_models(runner->weight_adapter()).at(0), unet[0]);
    EXPECT_EQ(conditioner->adapter, nullptr);
    EXPECT_EQ(vae->weight_adapter(), nullptr);
    EXPECT_LT(max_error(probe, unet_only.expected(0.25)), 1e-4);

    // An empty list: no adapter, no cached runner.
    ASSERT_TRUE(generate({}));
    // The test began with an empty list too, but those conditions are no longer in the cache and
    // are computed again.
    EXPECT_EQ(conditioner->calls, 10);
    EXPECT_TRUE(engine->loras().runtime_loras().empty());
    EXPECT_EQ(runner->weight_adapter(), nullptr);
}

TEST_F(EngineLora, UnusableLorasFailTheRequestAndLeaveThePlainModel) {
    const std::string good = path("good.safetensors");
    LoraFile().write(good);
    const std::string garbage = path("garbage.safetensors");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // engine opens the file.
    std::ofstream(garbage, std::ios::binary) << "not a model file at all";
    LoraFile stray;
    // Valid factors under a well-formed kohya name, but for a layer the model file does not
    // contain.
    stray.diffusion_prefix = "lora_unet_mid_block_attentions_0_no_such_layer";
    const std::string unmatched = path("unmatched.safetensors");
    stray.write(unmatched);
    const std::string missing = path("missing.safetensors");

    // lora is the broken entry, placed after a working one in the request; message is a fragment
    // of the error the log must contain. The path strings above must outlive this table, which
    // only points to them.
    struct Case {
        const char* what;
        tavrin_lora_t lora;
        const char* message;
        bool at_runtime_only;
    };
    const Case cases[] = {
        {"missing file", {false, 1.0f, missing.c_str()}, "cannot use LoRA", false},
        {"not a model file", {false, 1.0f, garbage.c_str()}, "cannot use LoRA", false},
        {"no path", {false, 1.0f, nullptr}, "has no path", false},
        {"non-finite strength", {false, std::nanf(""), good.c_str()}, "non-finite multiplier", false},
        {"high-noise without that model",
         {true, 1.0f, good.c_str()},
         "high-noise diffusion model, but it is not loaded",
         false},
        {"no weight of the model", {false, 1.0f, unmatched.c_str()}, "none match the loaded diffusion model", true},
    };
    for (lora_apply_mode_t mode : {LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME}) {
        start(mode);
        std::vector<float> base;
        ASSERT_TRUE(generate({}, &base));
        for (const Case& c : cases) {
            // The file whose names match nothing is tried in run-time mode only; the other five
            // cases run in both modes.
            if (c.at_runtime_only && mode != LORA_APPLY_AT_RUNTIME) {
                continue;
            }
            SCOPED_TRACE(std::string(tavrin_lora_apply_mode_name(mode)) + ": " + c.what);
            // A working LoRA first, so the failure has something to take back.
            ASSERT_TRUE(generate({{false, 1.0f, good.c_str()}}));
            LogCapture log;
            // The working LoRA comes first in the list, so the failure of the second entry must
            // undo the first as well: no cached conditions, no adapter and an empty applied list.
            EXPECT_FALSE(generate({{false, 1.0f, good.c_str()}, c.lora}));
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message));
            EXPECT_EQ(engine->conditioning_cache()->size(), 0u);
            EXPECT_EQ(runner->weight_adapter(), nullptr);
            EXPECT_TRUE(engine->loras().applied().empty());
            // The engine goes on serving, from the file's weights.
            std::vector<float> after;
            // base was taken before any LoRA in this context, so equality shows that neither the
            // earlier successful request nor the failed one left anything in the weights.
            ASSERT_TRUE(generate({}, &after));
            EXPECT_EQ(after, base);
        }
        {
            LogCapture log;
            // Built by hand because generate() takes the count from its vector and cannot produce
            // a count without a list.
            tavrin_img_gen_params_t p;
            tavrin_img_gen_params_init(&p);
            p.prompt = "a";
            p.lora_count = 2;  // and no list
            tavrin_image_t* images = nullptr;
            int count = 0;
            EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "gives no list"));
        }
        // Each mode needs a context of its own, since the mode is set when the context is created.
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
}

}  // namespace
