// The engine through its C entry points, on a small SD 1.x-shaped model file whose network
// families are replaced by fakes: start-up (version detection, runner construction, refusals), the
// image pipeline from prompt to bytes, the batch seed rule, the conditioning cache, cancellation,
// a refused concurrent call, failures that must not cross the C interface, and the speech encoder
// built, loaded and called by the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "engine_fakes.h"
#include "extension_fakes.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "pipeline/image.h"
#include "model/audio/wav2vec2.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_wan.h"
#include "pipeline/request.h"
#include "runtime/rng.h"
#include "tavrin.h"

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

namespace {

// The request size (SD 1.x sizes are multiples of 64) and its latent.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 128;
constexpr int kLatentW = kWidth / 8;
constexpr int kLatentH = kHeight / 8;

// An inpainting input of the request size: a grey (191) image whose left half the mask repaints.
struct HalfMaskedInit {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kWidth * kHeight * 3, 191);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kWidth * kHeight, 0);
    HalfMaskedInit() {
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth / 2; ++x) {
                mask[y * kWidth + x] = 255;
            }
        }
    }
    void set_on(tavrin_img_gen_params_t& p) {
        p.init_image = {kWidth, kHeight, 3, pixels.data()};
        p.mask_image = {kWidth, kHeight, 1, mask.data()};
    }
};

// A safetensors file of F32 tensors holding 0.25 x their element index, enough for the loader to
// read and detect SD 1.x; `extra` adds one more tensor (a changed file); 9 input channels make it
// an SD 1.x inpainting file.
void write_model_file(const std::string& path, bool extra = false, int64_t in_channels = 4) {
    struct Entry {
        std::string name;
        std::vector<int64_t> shape;  // safetensors order (outermost first)
    };
    std::vector<Entry> entries = {
        {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {2, 768}},
        {"model.diffusion_model.input_blocks.0.0.weight", {8, in_channels, 3, 3}},
        {"model.diffusion_model.middle_block.1.norm.weight", {8}},
        {"first_stage_model.decoder.conv_in.weight", {8, 4, 3, 3}},
    };
    if (extra) {
        entries.push_back({"model.diffusion_model.middle_block.1.norm.bias", {8}});
    }
    std::vector<float> data;
    std::string header = "{";
    size_t offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t n = 1;
        std::string shape;
        for (int64_t d : entries[i].shape) {
            n *= static_cast<size_t>(d);
            if (!shape.empty()) {
                shape += ',';
            }
            shape += std::to_string(d);
        }
        if (i != 0) {
            header += ',';
        }
        header += "\"" + entries[i].name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + 4 * n) + "]}";
        offset += 4 * n;
        for (size_t k = 0; k < n; ++k) {
            data.push_back(0.25f * static_cast<float>(k));
        }
    }
    header += "}";
    while (header.size() % 8 != 0) {
        header += ' ';
    }
    std::ofstream out(path, std::ios::binary);
    const uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(4 * data.size()));
}

// The condition of a prompt: a [width, 2] context (width 8 unless set) filled with 0.1 x its length
// in bytes.
class FakeConditioner : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams& params) override {
        ++calls;
        const size_t n = static_cast<size_t>(2 * width);
        if (params.text.find("nan") != std::string::npos) {
            TavrinCondition c;
            c.c_crossattn = tavrin::Tensor<float>({width, 2}, std::vector<float>(n, std::nanf("")));
            return c;
        }
        TavrinCondition c;
        c.c_crossattn =
            tavrin::Tensor<float>({width, 2}, std::vector<float>(n, 0.1f * static_cast<float>(params.text.size())));
        return c;
    }
    int calls = 0;
    int64_t width = 8;
};

// Decodes a latent [w, h, 4, 1] to an image [8w, 8h, 3, 1] holding channels 0..2 of each latent
// pixel, mapped from [-1, 1] to [0, 1]; the latent scale is left out so the bytes show the latent.
class PixelVAE : public ScriptedVAE {
public:
    PixelVAE() : ScriptedVAE(VERSION_SD1) {
        decode_result = [](const tavrin::Tensor<float>& z, const tavrin_tiling_params_t&, ScriptedVAE*) {
            const int64_t w = z.shape()[0];
            const int64_t h = z.shape()[1];
            tavrin::Tensor<float> image({8 * w, 8 * h, 3, 1});
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t y = 0; y < 8 * h; ++y) {
                    for (int64_t x = 0; x < 8 * w; ++x) {
                        const float v = z.data()[(c * h + y / 8) * w + x / 8];
                        image.data()[(c * 8 * h + y) * 8 * w + x] = std::fmin(std::fmax((v + 1.0f) * 0.5f, 0.0f), 1.0f);
                    }
                }
            }
            return image;
        };
    }
    // The inverse: each 8 x 8 block's mean, mapped from [0, 1] to [-1, 1], in channels 0..2; 0 in 3.
    tavrin::Tensor<float> encode(int, const tavrin::Tensor<float>& x, tavrin_tiling_params_t, bool, bool) override {
        const int64_t w = x.shape()[0] / 8;
        const int64_t h = x.shape()[1] / 8;
        tavrin::Tensor<float> z({w, h, 4, 1});
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t y = 0; y < 8 * h; ++y) {
                for (int64_t xx = 0; xx < 8 * w; ++xx) {
                    z.data()[(c * h + y / 8) * w + xx / 8] += x.data()[(c * 8 * h + y) * 8 * w + xx] / 64.0f;
                }
            }
        }
        for (int64_t i = 0; i < 3 * w * h; ++i) {
            z.data()[i] = 2.0f * z.data()[i] - 1.0f;
        }
        return z;
    }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& m, std::shared_ptr<RNG>) override {
        return m;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& l) override { return l; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& l) override { return l; }
};

// A fake diffusion runner with weights: `names` are registered (F32 [3, 3, 4, 8]) like a real
// network's parameters, so the engine budgets, validates and loads them.
class WeightedFakeRunner : public FakeDiffusionRunner {
public:
    explicit WeightedFakeRunner(const std::vector<std::string>& names) {
        ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
        ctx_.reset(ggml_init(params));
        for (const std::string& name : names) {
            ggml_tensor* t = ggml_new_tensor_4d(ctx_.get(), GGML_TYPE_F32, 3, 3, 4, 8);
            ggml_set_name(t, name.c_str());
            weights[name] = t;
        }
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& out, const std::string&) override {
        out.insert(weights.begin(), weights.end());
    }
    std::map<std::string, ggml_tensor*> weights;

private:
    ggml_context_ptr ctx_;
};

// Installs the fakes as the SD 1.x core row and the KL autoencoder; restores the rows afterwards.
class EngineApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrin-engine-api-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        model_path_ = (dir_ / "sd1.safetensors").string();
        write_model_file(model_path_);
        old_core_ =
            mb::set_core_builder(VERSION_SD1, [this](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                if (fail_build) {
                    throw std::runtime_error("scripted build failure");
                }
                ++core_builds;
                conditioner = std::make_shared<FakeConditioner>();
                conditioner->width = context_width;
                runner = weight_names.empty() ? std::make_shared<FakeDiffusionRunner>()
                                              : std::make_shared<WeightedFakeRunner>(weight_names);
                out.conditioner = conditioner;
                out.diffusion = runner;
                if (speech_sizes != nullptr) {
                    mb::build_speech_encoder(c, out, speech_sizes);
                }
            });
        old_vae_ = mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context&, const mb::AutoencoderArgs&) {
            ++vae_builds;
            vae = std::make_shared<PixelVAE>();
            return vae;
        });
        tavrin_ctx_params_init(&ctx_params);
        ctx_params.model_path = model_path_.c_str();
        ctx_params.n_threads = 1;
        ctx_params.rng_type = CPU_RNG;
        ctx_params.backend = "cpu";
    }
    void TearDown() override {
        free_tavrin_ctx(ctx);
        mb::set_core_builder(VERSION_SD1, old_core_);
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void start() {
        ctx = new_tavrin_ctx(&ctx_params);
        ASSERT_NE(ctx, nullptr);
    }

    // kWidth x kHeight pixels, two given sigmas (1, 0) with Euler: the result is noise - eps.
    tavrin_img_gen_params_t request(const char* prompt, const char* negative, float cfg, int64_t seed, int batch = 1) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = prompt;
        p.negative_prompt = negative;
        p.width = kWidth;
        p.height = kHeight;
        p.seed = seed;
        p.batch_count = batch;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.guidance.txt_cfg = cfg;
        p.sample_params.custom_sigmas = sigmas_;
        p.sample_params.custom_sigmas_count = 2;
        return p;
    }

    // The bytes Euler over sigmas (1, 0) must give for a constant prediction eps from `seed`, from an
    // init latent of `init` in channels 0..2.
    static std::vector<uint8_t> expected_bytes(int64_t seed, float eps, float init = 0.0f) {
        std::shared_ptr<RNG> rng = create_rng(CPU_RNG);
        rng->manual_seed(static_cast<uint64_t>(seed));
        const std::vector<float> noise = rng->randn(kLatentW * kLatentH * 4);  // latent [W/8, H/8, 4, 1]
        std::vector<uint8_t> bytes(kWidth * kHeight * 3);
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const float v = noise[static_cast<size_t>((c * kLatentH + y / 8) * kLatentW + x / 8)] - eps + init;
                    const float u = std::fmin(std::fmax((v + 1.0f) * 0.5f, 0.0f), 1.0f);
                    bytes[static_cast<size_t>((y * kWidth + x) * 3 + c)] =
                        static_cast<uint8_t>(std::lround(u * 255.0f));
                }
            }
        }
        return bytes;
    }

    static int max_byte_difference(const tavrin_image_t& image, const std::vector<uint8_t>& bytes) {
        int worst = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<int>(image.data[i]) - static_cast<int>(bytes[i])));
        }
        return worst;
    }

    tavrin_ctx_params_t ctx_params{};
    tavrin_ctx_t* ctx = nullptr;
    bool fail_build = false;
    int core_builds = 0;
    int vae_builds = 0;
    std::vector<std::string> weight_names;  // registered by the diffusion runner
    int64_t context_width = 8;              // of the fake conditioner's contexts
    // Set: the row applies the speech rule with these sizes.
    const tavrin::wav2vec2::Wav2Vec2Config* speech_sizes = nullptr;
    std::shared_ptr<FakeConditioner> conditioner;
    std::shared_ptr<FakeDiffusionRunner> runner;
    std::shared_ptr<PixelVAE> vae;

private:
    std::filesystem::path dir_;

protected:
    std::string model_path_;

private:
    float sigmas_[2] = {1.0f, 0.0f};
    mb::CoreBuilder old_core_;
    mb::VAEBuilder old_vae_;
};

TEST_F(EngineApi, StartUpDetectsTheVersionAndAnswersQueries) {
    LogCapture log;
    start();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Version: SD 1.x"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "total params memory size"));
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "SD 1.x");
    EXPECT_TRUE(tavrin_ctx_supports_image_generation(ctx));
    EXPECT_FALSE(tavrin_ctx_supports_video_generation(ctx));
    EXPECT_STREQ(tavrin_ctx_unsupported_reason(ctx, false), "");
    EXPECT_STREQ(tavrin_ctx_unsupported_reason(ctx, true),
                 "SD 1.x makes videos only with an AnimateDiff motion module (--motion-module)");
    EXPECT_FALSE(tavrin_ctx_has_control_net(ctx));
    EXPECT_EQ(tavrin_get_default_sample_method(ctx), EULER_A_SAMPLE_METHOD);
    // SD 1.x sides are multiples of the autoencoder's 8 times the UNet's 8.
    EXPECT_EQ(tavrin_get_size_multiple(ctx), 64);
    // The size a request runs at: each side grown to that multiple (520 x 512 gives 576 x 512).
    int32_t width = 520, height = 512;
    tavrin_align_size(ctx, &width, &height);
    EXPECT_EQ(width, 576);
    EXPECT_EQ(height, 512);
    // Null handles answer without touching anything.
    EXPECT_STREQ(tavrin_get_model_version_name(nullptr), "Unknown");
    EXPECT_FALSE(tavrin_ctx_supports_image_generation(nullptr));
    EXPECT_EQ(tavrin_get_size_multiple(nullptr), 0);
    tavrin_align_size(nullptr, &width, nullptr);
    EXPECT_EQ(width, 576);
    tavrin_cancel_generation(nullptr, TAVRIN_CANCEL_ALL);
    free_tavrin_ctx(nullptr);
}

// A thread count below 1 means the physical core count, for the engine and everything it runs.
TEST_F(EngineApi, ThreadCountBelowOneIsThePhysicalCoreCount) {
    const int32_t physical = std::max(1, (int)tavrin_get_num_physical_cores());
    for (int32_t given : {0, -3, 2}) {
        SCOPED_TRACE(given);
        ctx_params.n_threads = given;
        TavrinGGML engine;
        ASSERT_TRUE(engine.init(&ctx_params));
        EXPECT_EQ(engine.n_threads(), given >= 1 ? given : physical);
    }
}

// With an AnimateDiff motion module, SD 1.x makes videos: the query says so, and a video request
// becomes one clip of at most 32 frames through the image pipeline, its frame rate at least 1.
TEST_F(EngineApi, MotionModuleMakesSd1AVideoModel) {
    const std::string motion = model_path_ + ".motion.safetensors";
    {
        const std::string header =
            R"({"down_blocks.0.motion_modules.0.temporal_transformer.norm.weight":{"dtype":"F32","shape":[8],)"
            R"("data_offsets":[0,32]}})";
        std::string padded = header;
        while (padded.size() % 8 != 0) {
            padded += ' ';
        }
        std::ofstream out(motion, std::ios::binary);
        const uint64_t length = padded.size();
        out.write(reinterpret_cast<const char*>(&length), 8);
        out << padded << std::string(32, '\0');
    }
    ctx_params.motion_module_path = motion.c_str();
    start();
    EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx));
    EXPECT_STREQ(tavrin_ctx_unsupported_reason(ctx, true), "");
    tavrin_vid_gen_params_t v;
    tavrin_vid_gen_params_init(&v);
    v.prompt = "a";
    v.width = kWidth;
    v.height = kHeight;
    v.video_frames = 40;
    v.fps = 0;
    v.sample_params.sample_method = EULER_SAMPLE_METHOD;
    v.sample_params.guidance.txt_cfg = 1.0f;
    float sigmas[2] = {1.0f, 0.0f};
    v.sample_params.custom_sigmas = sigmas;
    v.sample_params.custom_sigmas_count = 2;
    tavrin_image_t* frames = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = -1;
    LogCapture log;
    ASSERT_TRUE(generate_video(ctx, &v, &frames, &count, &audio, &fps)) << log.dump();
    free_tavrin_images(frames, count);
    EXPECT_EQ(count, 32);
    EXPECT_EQ(fps, 1);
    EXPECT_EQ(audio, nullptr);
    ASSERT_FALSE(runner->calls.empty());
    EXPECT_EQ(runner->calls[0].num_video_frames, 32);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "capping to 32"));
}

TEST_F(EngineApi, StartUpRefusals) {
    EXPECT_EQ(new_tavrin_ctx(nullptr), nullptr);
    {
        LogCapture log;
        fail_build = true;
        EXPECT_EQ(new_tavrin_ctx(&ctx_params), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "scripted build failure"));
        // The first reason is the caller's too.
        EXPECT_EQ(tavrin_last_status(), TAVRIN_STATUS_FAILED);
        EXPECT_NE(std::string(tavrin_last_error()).find("scripted build failure"), std::string::npos)
            << tavrin_last_error();
    }
    {
        // A family that is not part of the build is a clear refusal, never a crash.
        LogCapture log;
        mb::CoreBuilder mine = mb::set_core_builder(VERSION_SD1, {});
        EXPECT_EQ(new_tavrin_ctx(&ctx_params), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "is not built in this version"));
        mb::set_core_builder(VERSION_SD1, mine);
    }
    {
        LogCapture log;
        tavrin_ctx_params_t missing = ctx_params;
        missing.model_path = "/nonexistent/model.safetensors";
        EXPECT_EQ(new_tavrin_ctx(&missing), nullptr);
        EXPECT_NE(std::string(tavrin_last_error()).find("/nonexistent/model.safetensors"), std::string::npos)
            << tavrin_last_error();
    }
    {
        tavrin_ctx_params_t bad = ctx_params;
        bad.conditioning_cache_size = -1;
        EXPECT_EQ(new_tavrin_ctx(&bad), nullptr);
        bad = ctx_params;
        bad.flash_attn_mode = "sometimes";
        EXPECT_EQ(new_tavrin_ctx(&bad), nullptr);
        bad = ctx_params;
        bad.cpu_product = "fp8";
        EXPECT_EQ(new_tavrin_ctx(&bad), nullptr);
    }
    {
        // No backend of this build computes SageAttention: asking for it names the backend and the
        // context is not made (the runners never take a sage path).
        LogCapture log;
        fail_build = false;
        tavrin_ctx_params_t sage = ctx_params;
        sage.sage_attn = true;
        EXPECT_EQ(new_tavrin_ctx(&sage), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                     "SageAttention is unavailable on CPU; it requires patched GGML, CUDA Toolkit 12.0 "
                                     "or newer, and SM80 or newer kernels"))
            << log.dump();
    }
}

TEST_F(EngineApi, WeightsAreValidatedAndLoaded) {
    const std::string name = "model.diffusion_model.input_blocks.0.0.weight";
    {
        // Eagerly loaded: the registered tensor holds the file's values.
        weight_names = {name};
        ctx_params.eager_load = true;
        LogCapture log;
        start();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "diffusion_model 0.00MB(RAM)"));
        ggml_tensor* t = std::static_pointer_cast<WeightedFakeRunner>(runner)->weights.at(name);
        ASSERT_NE(t->buffer, nullptr);
        std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
        for (size_t k = 0; k < values.size(); ++k) {
            ASSERT_EQ(values[k], 0.25f * static_cast<float>(k)) << k;
        }
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
    {
        // A weight the files do not hold fails start-up.
        weight_names = {name, "model.diffusion_model.out.2.weight"};
        LogCapture log;
        EXPECT_EQ(new_tavrin_ctx(&ctx_params), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "model metadata validation failed"));
    }
}

// The engine's calls into its generation extensions, in order: the build (init, weights, ignored
// prefixes), an image request (LoRAs, reset and prepare before the prompt is encoded, at every
// positive pass the condition, at every network call the inputs, the end with the other runners),
// and a request after the model file changed (the core group is rebuilt and validated again; the
// extensions are kept).
TEST_F(EngineApi, GenerationExtensionsAreCalledInTheEnginesOrder) {
    weight_names = {"model.diffusion_model.input_blocks.0.0.weight"};
    std::vector<std::string> log;
    std::vector<std::shared_ptr<RecordingExtension>> made;
    auto make = [&](const char* name) {
        return [&, name]() -> std::shared_ptr<GenerationExtension> {
            auto ext = std::make_shared<RecordingExtension>(name, &log);
            made.push_back(ext);
            return ext;
        };
    };
    struct Restore {
        std::vector<mb::ExtensionFactory> old;
        ~Restore() { mb::set_extension_factories(old); }
    } restore{mb::set_extension_factories({make("A"), make("B")})};
    // Everything but the compute-buffer ends, which come with every end of the runners; returns
    // whether the log ended with one.
    auto take = [&log](std::vector<std::string>* calls) {
        const bool ended = log.size() >= 2 && log[log.size() - 2] == "A.free" && log.back() == "B.free";
        calls->clear();
        for (const std::string& c : log) {
            if (c.find(".free") == std::string::npos) {
                calls->push_back(c);
            }
        }
        log.clear();
        return ended;
    };
    std::vector<std::string> calls;
    start();
    take(&calls);
    EXPECT_EQ(calls, (std::vector<std::string>{"A.init", "B.init", "A.params", "B.params", "A.ignore", "B.ignore"}));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0]->init_ctx.ensure_backends(TavrinBackendModule::photomaker));
    EXPECT_NE(made[0]->init_ctx.get_runtime_backend(TavrinBackendModule::photomaker), nullptr);
    EXPECT_EQ(made[0]->init_ctx.n_threads, 1);
    EXPECT_NE(made[0]->init_ctx.tensor_storage_map, nullptr);

    const std::vector<std::string> request_calls = {"A.loras",   "B.loras",   "A.reset",    "B.reset",
                                                    "A.prepare", "B.prepare", "A.select:1", "B.select:1",
                                                    "A.apply:1", "B.apply:1", "A.apply:1",  "B.apply:1"};
    made[0]->rewrite_prompt = "rewritten";
    tavrin_img_gen_params_t p = request("a", "n", 2.0f, 5);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_TRUE(take(&calls));
    EXPECT_EQ(calls, request_calls);
    EXPECT_EQ(made[0]->prepared_prompt, "a");
    EXPECT_EQ(made[1]->prepared_prompt, "rewritten");  // the first extension's rewrite
    EXPECT_EQ(made[0]->prepared_steps, 1);
    // Conditional and unconditional passes apart; the rewritten prompt is the one encoded.
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[0].x_shape.back(), 1);
    EXPECT_NEAR(runner->calls[0].context_value, 0.9f, 1e-6f);

    write_model_file(model_path_, /*extra=*/true);
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(core_builds, 2);
    EXPECT_TRUE(take(&calls));
    std::vector<std::string> rebuilt = {"A.ignore", "B.ignore"};
    rebuilt.insert(rebuilt.end(), request_calls.begin(), request_calls.end());
    EXPECT_EQ(calls, rebuilt);
    EXPECT_EQ(made.size(), 2u);

    // An extension's LoRA joins the request's list: a required one that cannot be used fails it.
    ModelManager::LoraSpec lora;
    lora.path = model_path_ + ".missing.safetensors";
    lora.tensor_prefix = "lora.model";
    lora.required = true;
    made[1]->extra_loras = {lora};
    LogCapture capture;
    EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
    EXPECT_TRUE(capture.has_fragment(TAVRIN_LOG_ERROR, "cannot use LoRA '" + lora.path + "'")) << capture.dump();
}

TEST_F(EngineApi, ChangedModelFilesAreReadBeforeTheNextGeneration) {
    // The diffusion runner reads a weight of the file; the (fake) autoencoder reads none, so only
    // the core group depends on the file.
    weight_names = {"model.diffusion_model.input_blocks.0.0.weight"};
    start();
    EXPECT_EQ(core_builds, 1);
    EXPECT_EQ(vae_builds, 1);
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(core_builds, 1);  // nothing changed: nothing rebuilt
    write_model_file(model_path_, /*extra=*/true);
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(core_builds, 2);
    EXPECT_EQ(vae_builds, 1);
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "SD 1.x");
}

TEST_F(EngineApi, FlashAttentionAndDirectConvolutionPerModule) {
    struct Case {
        const char* flash_mode;
        const char* conv_mode;
        bool legacy_flash, legacy_diffusion_conv, legacy_vae_conv;
        bool diffusion_fa, vae_fa, diffusion_conv, vae_conv;
    };
    // Auto modes run a timed probe on the device, so every case here decides each module.
    const Case cases[] = {
        {"on", "off", false, false, false, true, true, false, false},
        {"off", "on", true, true, true, false, false, true, true},  // a mode text overrides the legacy flags
        {"diffusion=on,vae=off", "unet=off,autoencoder=on", false, false, false, true, false, false, true},
        {"", "", true, true, true, true, true, true, true},  // legacy flags without a mode text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flash_mode) + " / " + c.conv_mode);
        ctx_params.flash_attn_mode = c.flash_mode;
        ctx_params.conv_direct_mode = c.conv_mode;
        ctx_params.flash_attn = c.legacy_flash;
        ctx_params.diffusion_conv_direct = c.legacy_diffusion_conv;
        ctx_params.vae_conv_direct = c.legacy_vae_conv;
        start();
        EXPECT_EQ(runner->block_settings().flash_attn_enabled, c.diffusion_fa);
        EXPECT_EQ(vae->block_settings().flash_attn_enabled, c.vae_fa);
        EXPECT_EQ(runner->block_settings().conv2d_direct_enabled, c.diffusion_conv);
        EXPECT_EQ(vae->block_settings().conv2d_direct_enabled, c.vae_conv);
        EXPECT_EQ(runner->block_settings().conv3d_direct_enabled, c.diffusion_conv);
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
}

// The CPU product's precision reaches every runner: the integer product for quantised weights
// unless f32 or bf16 is asked for.
TEST_F(EngineApi, CpuProductReachesTheRunners) {
    for (const char* text : {"", "f32", "bf16", "int8"}) {
        SCOPED_TRACE(text);
        ctx_params.cpu_product = text;
        start();
        const std::string t = text;
        const tavrin_cpu_product want = t == "bf16"  ? TAVRIN_CPU_PRODUCT_BF16
                                        : t == "f32" ? TAVRIN_CPU_PRODUCT_F32
                                                     : TAVRIN_CPU_PRODUCT_INT8;
        EXPECT_EQ(runner->block_settings().cpu_product, want);
        EXPECT_EQ(vae->block_settings().cpu_product, want);
        free_tavrin_ctx(ctx);
        ctx = nullptr;
    }
}

TEST_F(EngineApi, PromptToBytesWithGuidanceAndTheBatchSeedRule) {
    start();
    // cond "abcd" -> 0.4, uncond "" -> 0.0; eps = u + g (c - u) = 0.6 at g = 1.5.
    tavrin_img_gen_params_t p = request("abcd", "", 1.5f, 42, 3);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 3);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(images[i].width, kWidth);
        ASSERT_EQ(images[i].height, kHeight);
        ASSERT_EQ(images[i].channel, 3u);
        EXPECT_LE(max_byte_difference(images[i], expected_bytes(42 + i, 0.6f)), 1) << "image " << i;
    }
    // One step per image; the conditional and unconditional passes run as one batch of two
    // (batched guidance is the context default).
    ASSERT_EQ(runner->calls.size(), 3u);
    for (const FakeCall& call : runner->calls) {
        EXPECT_EQ(call.x_shape.back(), 2);
    }
    free_tavrin_images(images, count);

    // Scale 1 skips the unconditional pass.
    runner->calls.clear();
    p = request("abcd", "xyz", 1.0f, 7);
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 1);
    EXPECT_LE(max_byte_difference(images[0], expected_bytes(7, 0.4f)), 1);
    EXPECT_EQ(runner->calls.size(), 1u);
    free_tavrin_images(images, count);
}

TEST_F(EngineApi, ImageToImageStartsFromTheEncodedImage) {
    start();
    // Grey 191 -> 191/255 -> latent 2 x 0.749 - 1 = 0.498; at strength 1 the given schedule runs
    // whole from init + noise.
    std::vector<uint8_t> pixels(kWidth * kHeight * 3, 191);
    tavrin_img_gen_params_t p = request("ab", "", 1.0f, 3);
    p.init_image = {kWidth, kHeight, 3, pixels.data()};
    p.strength = 1.0f;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 1);
    EXPECT_LE(max_byte_difference(images[0], expected_bytes(3, 0.2f, 2.0f * 191.0f / 255.0f - 1.0f)), 1);
    free_tavrin_images(images, count);

    // A strength below 1 cuts the schedule as A1111 does: 4 steps at 0.5 give t_enc = 2, and the
    // last t_enc + 1 = 3 steps (sigmas 3, 2, 1, 0) run.
    runner->calls.clear();
    float sigmas[5] = {4.0f, 3.0f, 2.0f, 1.0f, 0.0f};
    p.sample_params.custom_sigmas = sigmas;
    p.sample_params.custom_sigmas_count = 5;
    p.strength = 0.5f;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(runner->calls.size(), 3u);
}

TEST_F(EngineApi, InpaintingKeepsTheUnmaskedLatents) {
    start();
    // Left half white (repaint), right half black (keep). With sigmas (1, 0) Euler ends on the
    // blended prediction: init + noise - eps where repainted, the init latent itself elsewhere.
    HalfMaskedInit init;
    tavrin_img_gen_params_t p = request("ab", "", 1.0f, 4);
    init.set_on(p);
    p.strength = 1.0f;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 1);
    const std::vector<uint8_t> repainted = expected_bytes(4, 0.2f, 2.0f * 191.0f / 255.0f - 1.0f);
    int worst_repainted = 0;
    int worst_kept = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                const size_t i = (y * kWidth + x) * 3 + c;
                const int v = images[0].data[i];
                if (x < kWidth / 2) {
                    worst_repainted = std::max(worst_repainted, std::abs(v - static_cast<int>(repainted[i])));
                } else {
                    worst_kept = std::max(worst_kept, std::abs(v - 191));
                }
            }
        }
    }
    EXPECT_LE(worst_repainted, 1);
    EXPECT_LE(worst_kept, 1);
    free_tavrin_images(images, count);
}

TEST_F(EngineApi, ConditioningCacheServesRepeatedPrompts) {
    ctx_params.conditioning_cache_size = 4;
    start();
    tavrin_img_gen_params_t p = request("abcd", "", 2.0f, 1);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(conditioner->calls, 2);
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    EXPECT_EQ(conditioner->calls, 2);
    EXPECT_LE(max_byte_difference(images[0], expected_bytes(1, 0.8f)), 1);
    free_tavrin_images(images, count);
}

TEST_F(EngineApi, CancelModes) {
    start();
    tavrin_image_t* images = nullptr;
    int count = 0;
    {
        // Cancel all during the second image: the call fails and returns nothing.
        runner->on_call = [this](int n) {
            if (n == 2) {
                tavrin_cancel_generation(ctx, TAVRIN_CANCEL_ALL);
            }
        };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5, 3);
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(images, nullptr);
        EXPECT_EQ(count, 0);
    }
    {
        // New latents only: the finished images stand.
        runner->calls.clear();
        runner->on_call = [this](int n) {
            if (n == 2) {
                tavrin_cancel_generation(ctx, TAVRIN_CANCEL_NEW_LATENTS);
            }
        };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5, 3);
        ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(count, 2);
        free_tavrin_images(images, count);
    }
    {
        // Cancel all while decoding the first of two images: still nothing is returned.
        runner->on_call = nullptr;
        auto decode = vae->decode_result;
        vae->decode_result = [this, decode](const tavrin::Tensor<float>& z, const tavrin_tiling_params_t& t,
                                            ScriptedVAE* self) {
            tavrin_cancel_generation(ctx, TAVRIN_CANCEL_ALL);
            return decode(z, t, self);
        };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5, 2);
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(images, nullptr);
        EXPECT_EQ(count, 0);
        vae->decode_result = decode;
    }
    {
        // A cancel sent before a job starts belongs to no job: the next one runs.
        runner->on_call = nullptr;
        tavrin_cancel_generation(ctx, TAVRIN_CANCEL_ALL);
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
        free_tavrin_images(images, count);
    }
}

TEST_F(EngineApi, ConcurrentCallIsRefusedAtOnce) {
    start();
    std::atomic<int> inner = -1;
    runner->on_call = [this, &inner](int n) {
        if (n != 1) {
            return;
        }
        // Another thread asks while this generation runs: refused as busy, no results.
        std::thread other([this, &inner]() {
            tavrin_img_gen_params_t q = request("b", "", 1.0f, 9);
            tavrin_image_t* images = reinterpret_cast<tavrin_image_t*>(0x1);
            int count = 5;
            inner = generate_image(ctx, &q, &images, &count) ? 1 : 0;
            if (images != nullptr || count != 0) {
                inner = 2;
            }
            // The refusal is this thread's outcome, not the running call's.
            if (tavrin_last_status() != TAVRIN_STATUS_BUSY || *tavrin_last_error() == '\0') {
                inner = 4;
            }
            // The queries still answer.
            if (std::strcmp(tavrin_get_model_version_name(ctx), "SD 1.x") != 0) {
                inner = 3;
            }
        });
        other.join();
    };
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(inner.load(), 0);
    EXPECT_EQ(tavrin_last_status(), TAVRIN_STATUS_OK);
}

TEST_F(EngineApi, FailuresStayInsideTheInterface) {
    start();
    tavrin_image_t* images = reinterpret_cast<tavrin_image_t*>(0x1);
    int count = 3;
    {
        // An exception in a network.
        LogCapture log;
        runner->on_call = [](int) { throw std::runtime_error("scripted network failure"); };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(images, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "scripted network failure"));
        runner->on_call = nullptr;
    }
    {
        // Non-finite conditioning stops before sampling.
        LogCapture log;
        runner->calls.clear();
        tavrin_img_gen_params_t p = request("nan", "", 1.0f, 5);
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_TRUE(runner->calls.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "nonfinite"));
    }
    {
        // Request limits refuse before any work.
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        p.width = 0;
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        p = request("a", "", 1.0f, 5);
        p.batch_count = 100000;
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
    }
    {
        // An init image of two channels is refused, not read.
        LogCapture log;
        std::vector<uint8_t> pixels(kWidth * kHeight * 2, 128);
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        p.init_image = {kWidth, kHeight, 2, pixels.data()};
        p.strength = 0.5f;
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
    }
    {
        // A high-resolution pass whose upscaler model does not load fails the call: the first-pass
        // latents are not decoded and nothing is returned.
        LogCapture log;
        runner->calls.clear();
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        p.hires.enabled = true;
        p.hires.scale = 2.0f;
        p.hires.upscaler = TAVRIN_HIRES_UPSCALER_MODEL;
        p.hires.model_path = "/nonexistent/upscaler.safetensors";
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(images, nullptr);
        EXPECT_EQ(runner->calls.size(), 1u);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "load hires model upscaler failed"));
    }
    {
        // A request naming a LoRA file that does not exist is refused, not run without it.
        LogCapture log;
        const tavrin_lora_t lora = {false, 1.0f, "style.safetensors"};
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        p.loras = &lora;
        p.lora_count = 1;
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "LoRA"));
    }
    EXPECT_FALSE(generate_image(nullptr, nullptr, &images, &count));
    EXPECT_EQ(images, nullptr);
    // The engine still works afterwards.
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
}

// Every generation entry leaves its status and reason on the calling thread: refusals (which run no
// network) apart from failures, each with the engine's own words.
TEST_F(EngineApi, EveryCallLeavesItsStatusAndReason) {
    start();
    const tavrin_lora_t high_noise_lora = {true, 1.0f, "style.safetensors"};
    const tavrin_lora_t missing_lora = {false, 1.0f, "/nonexistent/style.safetensors"};
    std::vector<uint8_t> init(kWidth * kHeight * 3, 128);
    std::vector<uint8_t> wide_mask(2 * kWidth * kHeight, 255);
    struct Case {
        const char* what;
        std::function<bool(tavrin_img_gen_params_t&, tavrin_image_t**, int*)> call;
        tavrin_status_t status;
        const char* reason;  // a fragment of tavrin_last_error
    };
    auto plain = [this](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
        return generate_image(ctx, &p, images, count);
    };
    const Case cases[] = {
        {"success", plain, TAVRIN_STATUS_OK, ""},
        {"no request record",
         [this](tavrin_img_gen_params_t&, tavrin_image_t** images, int* count) {
             return generate_image(ctx, nullptr, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "no request record"},
        {"width 0",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.width = 0;
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "invalid image size 0x128"},
        {"beyond the engine's side",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.width = 20000;
             return plain(p, images, count);
         },
         TAVRIN_STATUS_UNSUPPORTED_SIZE, "larger than 16384 pixels on a side"},
        {"beyond the network's size",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             runner->size_problem = [](int64_t w, int64_t h) {
                 return w * h > 64 ? "a " + std::to_string(w) + "x" + std::to_string(h) + " latent is too large"
                                   : std::string();
             };
             const bool ok = plain(p, images, count);
             runner->size_problem = nullptr;
             return ok;
         },
         TAVRIN_STATUS_UNSUPPORTED_SIZE, "SD 1.x cannot take 64x128 pixels: a 8x16 latent is too large"},
        {"a LoRA for a network the context did not load",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.loras = &high_noise_lora;
             p.lora_count = 1;
             return plain(p, images, count);
         },
         TAVRIN_STATUS_MISSING_COMPONENT, "targets the high-noise diffusion model, but it is not loaded"},
        {"a LoRA file that does not exist",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.loras = &missing_lora;
             p.lora_count = 1;
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "cannot use LoRA '/nonexistent/style.safetensors'"},
        {"a mask of another size than the init image",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.init_image = {kWidth, kHeight, 3, init.data()};
             p.mask_image = {2 * kWidth, kHeight, 1, wide_mask.data()};
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "mask and init source dimensions must match"},
        {"a distilled guidance that is not a number",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.sample_params.guidance.distilled_guidance = std::numeric_limits<float>::quiet_NaN();
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "distilled guidance nan is not a finite number"},
        {"more reference images than the cap",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             const std::vector<tavrin_image_t> refs(tavrin::pipeline::kMaxRefImages + 1,
                                                    tavrin_image_t{kWidth, kHeight, 3, init.data()});
             p.ref_images = refs.data();
             p.ref_images_count = static_cast<int>(refs.size());
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "ref_images_count 9 is outside 0..8"},
        {"a negative reference image count",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.ref_images = nullptr;
             p.ref_images_count = -1;
             return plain(p, images, count);
         },
         TAVRIN_STATUS_INVALID_REQUEST, "ref_images_count -1 is outside 0..8"},
        {"conditioning rows this model cannot take",
         [this](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             return generate_image_with_moss_conditioning(ctx, &p, "rows.json", nullptr, images, count);
         },
         TAVRIN_STATUS_UNSUPPORTED_MODE, "supported only for MOSS-Image and Qwen Image 2.1"},
        {"a video from an image model",
         [this](tavrin_img_gen_params_t&, tavrin_image_t** frames, int* count) {
             tavrin_vid_gen_params_t v;
             tavrin_vid_gen_params_init(&v);
             tavrin_audio_t* audio = nullptr;
             int fps = 0;
             return generate_video(ctx, &v, frames, count, &audio, &fps);
         },
         TAVRIN_STATUS_UNSUPPORTED_MODE, "SD 1.x makes videos only with an AnimateDiff motion module"},
        {"a network that throws",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             runner->on_call = [](int) { throw std::runtime_error("scripted network failure"); };
             const bool ok = plain(p, images, count);
             runner->on_call = nullptr;
             return ok;
         },
         TAVRIN_STATUS_FAILED, "scripted network failure"},
        {"non-finite conditioning",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             p.prompt = "nan";
             return plain(p, images, count);
         },
         TAVRIN_STATUS_FAILED, "nonfinite"},
        {"cancelled",
         [&](tavrin_img_gen_params_t& p, tavrin_image_t** images, int* count) {
             runner->on_call = [this](int) { tavrin_cancel_generation(ctx, TAVRIN_CANCEL_ALL); };
             const bool ok = plain(p, images, count);
             runner->on_call = nullptr;
             return ok;
         },
         TAVRIN_STATUS_CANCELLED, "cancelled"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture quiet;
        runner->calls.clear();
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5);
        tavrin_image_t* images = nullptr;
        int count = 0;
        const bool ok = k.call(p, &images, &count);
        free_tavrin_images(images, count);
        EXPECT_EQ(ok, k.status == TAVRIN_STATUS_OK);
        EXPECT_EQ(tavrin_last_status(), k.status) << tavrin_status_name(tavrin_last_status());
        const std::string reason = tavrin_last_error();
        if (*k.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(k.reason), std::string::npos) << reason;
        }
        if (tavrin_status_is_refusal(k.status)) {
            EXPECT_TRUE(runner->calls.empty()) << "a refusal ran the network";
        }
    }
}

TEST_F(EngineApi, FinishBlackStretchAndInvalidValues) {
    start();
    tavrin_image_t* plain = nullptr;
    int count = 0;
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 11);
    ASSERT_TRUE(generate_image(ctx, &p, &plain, &count));
    {
        // An invalid value is ignored with a warning: the image is the plain one.
        LogCapture log;
        p.sample_params.extra_sample_args = "finish_black=abc";
        tavrin_image_t* images = nullptr;
        ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "finish_black"));
        EXPECT_EQ(std::memcmp(images[0].data, plain[0].data, kWidth * kHeight * 3), 0);
        free_tavrin_images(images, count);
    }
    free_tavrin_images(plain, 1);
}

// ---- The high-resolution pass ----

// Twice the request size, "Latent (nearest)", one Euler step over the given sigmas (1, 0).
void enable_hires(tavrin_img_gen_params_t& p, float* sigmas, tavrin_hires_upscaler_t upscaler) {
    p.hires.enabled = true;
    p.hires.upscaler = upscaler;
    p.hires.target_width = 2 * kWidth;
    p.hires.target_height = 2 * kHeight;
    p.hires.custom_sigmas = sigmas;
    p.hires.custom_sigmas_count = 2;
}

// The bytes of image `seed` after the pass: the first result F = noise - eps (latent 8 x 16) is
// copied to 2 x 2 blocks, then the hires run from the same seed gives F' + noise' - eps.
std::vector<uint8_t> expected_hires_bytes(int64_t seed, float eps) {
    constexpr int w = 2 * kLatentW;
    constexpr int h = 2 * kLatentH;
    std::shared_ptr<RNG> rng = create_rng(CPU_RNG);
    rng->manual_seed(static_cast<uint64_t>(seed));
    const std::vector<float> first = rng->randn(kLatentW * kLatentH * 4);
    rng->manual_seed(static_cast<uint64_t>(seed));
    const std::vector<float> noise = rng->randn(w * h * 4);
    std::vector<uint8_t> bytes(static_cast<size_t>(64 * w * h * 3));
    for (int y = 0; y < 8 * h; ++y) {
        for (int x = 0; x < 8 * w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int lx = x / 8;
                const int ly = y / 8;
                const float f = first[static_cast<size_t>((c * kLatentH + ly / 2) * kLatentW + lx / 2)] - eps;
                const float v = f + noise[static_cast<size_t>((c * h + ly) * w + lx)] - eps;
                const float u = std::fmin(std::fmax((v + 1.0f) * 0.5f, 0.0f), 1.0f);
                bytes[static_cast<size_t>((y * 8 * w + x) * 3 + c)] = static_cast<uint8_t>(std::lround(u * 255.0f));
            }
        }
    }
    return bytes;
}

TEST_F(EngineApi, HiresPassRefinesEveryLatentAtTheTargetSize) {
    start();
    float sigmas[2] = {1.0f, 0.0f};
    tavrin_img_gen_params_t p = request("abcd", "", 1.0f, 42, 2);  // eps = 0.4
    enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_LATENT_NEAREST);
    tavrin_image_t* images = nullptr;
    int count = 0;
    LogCapture log;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(images[i].width, 2 * kWidth);
        ASSERT_EQ(images[i].height, 2 * kHeight);
        EXPECT_LE(max_byte_difference(images[i], expected_hires_bytes(42 + i, 0.4f)), 1) << "image " << i;
    }
    free_tavrin_images(images, count);
    // Both first-pass runs, then both hires runs at the target's latent size.
    ASSERT_EQ(runner->calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const int64_t k = i < 2 ? 1 : 2;
        EXPECT_EQ(runner->calls[i].x_shape, (tavrin::Shape{k * kLatentW, k * kLatentH, 4, 1})) << i;
    }
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "hires fix: upscaling to 128x256"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "hires Latent (nearest) upscale 8x16 -> 16x32"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "sigma_sched_size=2, custom_sigmas=true"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "hires sampling 2/2 completed"));
}

TEST_F(EngineApi, HiresPassAndCancellation) {
    start();
    float sigmas[2] = {1.0f, 0.0f};
    tavrin_image_t* images = nullptr;
    int count = 0;
    {
        // New latents only, during image 2 of 3: the two finished latents are still refined.
        runner->on_call = [this](int n) {
            if (n == 2) {
                tavrin_cancel_generation(ctx, TAVRIN_CANCEL_NEW_LATENTS);
            }
        };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5, 3);
        enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_LATENT);
        ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
        ASSERT_EQ(count, 2);
        EXPECT_EQ(images[1].width, 2 * kWidth);
        EXPECT_EQ(runner->calls.size(), 4u);
        free_tavrin_images(images, count);
    }
    {
        // Everything, during the first hires run: no image at all, not even a first-pass one.
        runner->calls.clear();
        runner->on_call = [this](int n) {
            if (n == 3) {
                tavrin_cancel_generation(ctx, TAVRIN_CANCEL_ALL);
            }
        };
        tavrin_img_gen_params_t p = request("a", "", 1.0f, 5, 2);
        enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_LATENT);
        LogCapture log;
        EXPECT_FALSE(generate_image(ctx, &p, &images, &count));
        EXPECT_EQ(images, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cancelling generation during hires fix"));
    }
}

// The "Model" mode loads the network once for the batch on the engine's backends; a 4x network's
// 256 x 512 output is brought to the 128 x 256 target before the encode.
TEST_F(EngineApi, HiresModelUpscalerServesTheWholeBatch) {
    start();
    float sigmas[2] = {1.0f, 0.0f};
    const std::string model = std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/mosr_x4.safetensors";
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 8, 2);
    enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_MODEL);
    p.hires.model_path = model.c_str();
    tavrin_image_t* images = nullptr;
    int count = 0;
    LogCapture log;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(images[i].width, 2 * kWidth);
        EXPECT_EQ(images[i].height, 2 * kHeight);
    }
    free_tavrin_images(images, count);
    const std::vector<std::string> info = log.messages(TAVRIN_LOG_INFO);
    EXPECT_EQ(std::count_if(info.begin(), info.end(),
                            [](const std::string& m) { return m.find("hires fix: loading model upscaler") == 0; }),
              1);
    ASSERT_EQ(runner->calls.size(), 4u);
    EXPECT_EQ(runner->calls[3].x_shape, (tavrin::Shape{2 * kLatentW, 2 * kLatentH, 4, 1}));
}

// Left half repainted, right half kept: the latent mask is enlarged with the latent (both by
// nearest copies here), so the kept half survives the hires run unchanged.
TEST_F(EngineApi, HiresPassKeepsTheInpaintingMask) {
    start();
    HalfMaskedInit init;
    float sigmas[2] = {1.0f, 0.0f};
    tavrin_img_gen_params_t p = request("ab", "", 1.0f, 4);
    init.set_on(p);
    enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_LATENT_NEAREST);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    ASSERT_EQ(count, 1);
    ASSERT_EQ(images[0].width, 2 * kWidth);
    int worst_kept = 0;
    int changed = 0;
    for (uint32_t y = 0; y < 2 * kHeight; ++y) {
        for (uint32_t x = 0; x < 2 * kWidth; ++x) {
            const int v = images[0].data[(y * 2 * kWidth + x) * 3];
            if (x >= kWidth) {
                worst_kept = std::max(worst_kept, std::abs(v - 191));
            } else {
                changed += std::abs(v - 191) > 8 ? 1 : 0;
            }
        }
    }
    EXPECT_LE(worst_kept, 1);
    EXPECT_GT(changed, static_cast<int>(kWidth * kHeight) / 2);
    free_tavrin_images(images, count);
}

// An inpainting model reads its concat latent (mask and masked image) at every step: the pass
// builds it again at the target size instead of handing the first-pass one to a larger latent.
TEST_F(EngineApi, HiresPassRebuildsTheConcatLatentOfInpaintingModels) {
    struct Restore {
        mb::CoreBuilder old;
        ~Restore() { mb::set_core_builder(VERSION_SD1_INPAINT, old); }
    } restore{
        mb::set_core_builder(VERSION_SD1_INPAINT, [this](const mb::Context&, TokenizerConfig&, mb::CoreRunners& out) {
            conditioner = std::make_shared<FakeConditioner>();
            runner = std::make_shared<FakeDiffusionRunner>();
            out.conditioner = conditioner;
            out.diffusion = runner;
        })};
    write_model_file(model_path_, false, 9);
    start();
    ASSERT_STREQ(tavrin_get_model_version_name(ctx), "SD 1.x Inpaint");
    std::vector<tavrin::Tensor<float>> concats;
    runner->output = [&concats](const DiffusionParams& d) {
        concats.push_back(d.c_concat != nullptr ? *d.c_concat : tavrin::Tensor<float>());
        return tavrin::Tensor<float>(d.x->shape());
    };
    HalfMaskedInit init;
    float sigmas[2] = {1.0f, 0.0f};
    tavrin_img_gen_params_t p = request("ab", "", 1.0f, 4);
    init.set_on(p);
    enable_hires(p, sigmas, TAVRIN_HIRES_UPSCALER_LATENT);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    ASSERT_EQ(concats.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const int64_t k = static_cast<int64_t>(i) + 1;
        const int64_t w = k * kLatentW;
        const int64_t h = k * kLatentH;
        ASSERT_EQ(concats[i].shape(), (tavrin::Shape{w, h, 5, 1})) << i;
        // Channel 0 is the mask on the run's own grid: 1 on the left half, 0 on the right.
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                ASSERT_EQ(concats[i].data()[y * w + x], x < w / 2 ? 1.0f : 0.0f) << i << " " << x << " " << y;
            }
        }
    }
}

TEST(FinishBlack, StretchesFromTheOnePercentBin) {
    // 100 pixels of grey 0.2 .. 0.2 + 99 x 0.005: the first bin reaching 1 pixel holds 0.2.
    tavrin::Tensor<float> image({10, 10, 3, 1});
    for (int i = 0; i < 100; ++i) {
        for (int c = 0; c < 3; ++c) {
            image.data()[c * 100 + i] = 0.2f + 0.005f * static_cast<float>(i);
        }
    }
    tavrin::Tensor<float> stretched = image;
    tavrin::pipeline::apply_finish_black(stretched, 0.05f);
    // h = bin(0.2)/1023 - 0.05, each value v -> (v - h) / (1 - h).
    const float h = std::floor(0.2f * 1023.0f + 0.5f) / 1023.0f - 0.05f;
    for (int i = 0; i < 300; ++i) {
        EXPECT_NEAR(stretched.data()[i], (image.data()[i] - h) / (1.0f - h), 1e-6f);
    }
    // A black point at 1 or above leaves the image alone (no division by zero).
    const tavrin::Tensor<float> white({10, 10, 3, 1}, std::vector<float>(300, 1.0f));
    tavrin::Tensor<float> same = white;
    tavrin::pipeline::apply_finish_black(same, 0.0f);
    EXPECT_EQ(same.values(), white.values());
}

// ---- ControlNet ----------------------------------------------------------------------------------

// The tiny SD 1.x ControlNet of the end-to-end references (F32, "control_model." names), without the
// weight `drop` when given.
std::string write_reference_control_net(const std::string& path, const std::string& drop = "") {
    nlohmann::json m =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/control_sd15.manifest.json.gz");
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : m.at("tensors")) {
        if (e.at("name").get<std::string>() != drop) {
            kept.push_back(e);
        }
    }
    m["tensors"] = kept;
    test::write_manifest_file(m, path);
    return path;
}

// Each diffusion call gets the ControlNet's 13 controls for its own batch (the batched conditional
// and unconditional pass: 2), scaled by the request's strength; strength 0 runs no ControlNet. The
// ControlNet is loaded into the running engine and unloaded again.
TEST_F(EngineApi, ControlNetFeedsEveryDiffusionCall) {
    context_width = 32;  // the tiny ControlNet's context
    const std::string control = write_reference_control_net(model_path_ + ".control.safetensors");
    LogCapture log;
    start();
    EXPECT_FALSE(tavrin_ctx_has_control_net(ctx));
    ASSERT_TRUE(tavrin_ctx_load_control_net(ctx, control.c_str())) << log.dump();
    EXPECT_TRUE(tavrin_ctx_has_control_net(ctx));

    struct Seen {
        size_t count = 0;
        tavrin::Shape first, last;
        float strength = 0.0f;
    };
    std::vector<Seen> seen;
    runner->output = [&seen](const DiffusionParams& p) {
        Seen s;
        const auto& extra = *p.extra.get<UNetExtra>();
        if (extra.controls != nullptr && !extra.controls->empty()) {
            s.count = extra.controls->size();
            s.first = extra.controls->front().shape();
            s.last = extra.controls->back().shape();
        }
        s.strength = extra.control_strength;
        seen.push_back(s);
        return tavrin::Tensor<float>(p.x->shape());
    };
    std::vector<uint8_t> pixels(kWidth * kHeight * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>((i * 37) % 251);
    }
    float sigmas[3] = {2.0f, 1.0f, 0.0f};
    tavrin_img_gen_params_t p = request("abcd", "", 1.5f, 42);
    p.sample_params.custom_sigmas = sigmas;
    p.sample_params.custom_sigmas_count = 3;
    p.control_image = {kWidth, kHeight, 3, pixels.data()};
    p.control_strength = 0.9f;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.count, 13u);
        EXPECT_EQ(s.first, (tavrin::Shape{kLatentW, kLatentH, 32, 2}));
        EXPECT_EQ(s.last, (tavrin::Shape{1, 2, 64, 2}));
        EXPECT_FLOAT_EQ(s.strength, 0.9f);
    }
    EXPECT_FALSE(log.has_fragment("controlnet compute failed")) << log.dump();

    seen.clear();
    p.control_strength = 0.0f;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.count, 0u);
    }

    // A grey control image becomes the three channels the ControlNet reads.
    seen.clear();
    p.control_image = {kWidth, kHeight, 1, pixels.data()};
    p.control_strength = 0.5f;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.count, 13u);
    }
    EXPECT_FALSE(log.has_fragment("controlnet compute failed")) << log.dump();

    // Unloaded, the same request runs without controls.
    ASSERT_TRUE(tavrin_ctx_unload_control_net(ctx));
    EXPECT_FALSE(tavrin_ctx_has_control_net(ctx));
    seen.clear();
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].count, 0u);
}

// ControlNet files the engine cannot use stop the start-up with the reason.
TEST_F(EngineApi, ControlNetFilesRefusedAtStartUp) {
    context_width = 32;
    struct Case {
        const char* what;
        std::string file;
        const char* message;
    };
    const std::string whole = write_reference_control_net(model_path_ + ".whole.safetensors");
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string cut = model_path_ + ".cut.safetensors";
    std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 100));
    const std::vector<Case> cases = {
        {"not a ControlNet", model_path_, "the weights are not a ControlNet: missing input_hint_block.0.weight"},
        {"cut short", cut, "init control net model loader from file failed"},
        {"a weight missing",
         write_reference_control_net(model_path_ + ".partial.safetensors", "control_model.zero_convs.5.0.weight"),
         "zero_convs.5.0.weight"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ctx_params.control_net_path = k.file.c_str();
        LogCapture log;
        tavrin_ctx_t* refused = new_tavrin_ctx(&ctx_params);
        EXPECT_EQ(refused, nullptr);
        free_tavrin_ctx(refused);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
}

// Every row of this build names a family whose file registered its builder under the row's key.
// Registration refuses what would leave a row without a builder or give one key two; a row whose
// key no file registered is refused at start-up with the family's name from the row.
TEST_F(EngineApi, FamiliesRegisterUnderTheirRowsKeys) {
    EXPECT_EQ(mb::builtin_family_refusals(), "");
    for (int v = 0; v < VERSION_COUNT; ++v) {
        const ModelVersionTraits& row = version_traits(v);
        if (row.known()) {
            EXPECT_TRUE(mb::core_family_registered(row.core.key)) << row.name << ": " << row.core.key;
        }
    }

    const mb::CoreBuilder builder = [](const mb::Context&, TokenizerConfig&, mb::CoreRunners&) {};
    const mb::VAEBuilder autoencoder = [](const mb::Context&, const mb::AutoencoderArgs&) {
        return std::make_shared<PixelVAE>();
    };
    struct Case {
        const char* what;
        std::function<void(mb::FamilyRows&)> install;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"a key no row names", [&](mb::FamilyRows& r) { r.core("no_such_family", builder); },
         "no model version row names the core family 'no_such_family'"},
        {"a key that is no identifier", [&](mb::FamilyRows& r) { r.core("Flux 2", builder); },
         "the core family key 'Flux 2' is not a lower-case identifier"},
        {"a key registered already", [&](mb::FamilyRows& r) { r.core("wan", builder); },
         "the core family 'wan' is registered twice"},
        {"an empty builder", [&](mb::FamilyRows& r) { r.core("wan", {}); },
         "an empty builder for the core family 'wan'"},
        {"an autoencoder kind registered already",
         [&](mb::FamilyRows& r) { r.autoencoder(mb::AutoencoderKind::wan, autoencoder); },
         "the Wan autoencoder is registered twice"},
        {"each refusal of one installer",
         [&](mb::FamilyRows& r) {
             EXPECT_FALSE(r.core("no_such_family", builder));
             EXPECT_FALSE(r.core("wan", builder));
         },
         "no model version row names the core family 'no_such_family'; the core family 'wan' is registered twice"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(mb::add_family_rows(k.install), k.refusal);
    }
    EXPECT_FALSE(mb::core_family_registered("no_such_family"));

    // A row whose family no file registered: the reach of the check above, and the start-up refusal.
    static const TavrinVersion unbuilt = [] {
        ModelVersionTraits row = version_traits(VERSION_SD1);
        row.name = "Unregistered-family test version";
        row.core = {"unregistered", "Unregistered test"};
        return add_version_row(row);
    }();
    ASSERT_TRUE(version_known(unbuilt));
    EXPECT_FALSE(mb::core_family_registered(version_traits(unbuilt).core.key));
    const TavrinVersion previous = mb::set_version_override(unbuilt);
    LogCapture log;
    EXPECT_EQ(new_tavrin_ctx(&ctx_params), nullptr);
    mb::set_version_override(previous);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "the Unregistered test family (model version Unregistered-family test version) is "
                                 "not built in this version"))
        << log.dump();
    EXPECT_EQ(core_builds, 0);
}

// The per-call record of a family that exists only in this test.
struct RowOnlyExtra {
    float guidance = 0.0f;      // the request's distilled guidance
    float step_target = -1.0f;  // the level the step goes to
    bool negative = true;
    int64_t context_tokens = 0;
};

// That family's network: the fake's computation, its own per-call inputs. It refuses a pass on
// request (refusal set) and otherwise fills its record from the request's common inputs.
class RowOnlyRunner : public FakeDiffusionRunner {
public:
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        if (!refusal.empty()) {
            return refusal;
        }
        if (inputs.condition == nullptr || inputs.guidance == nullptr || inputs.step_target == nullptr) {
            return "row-only family: a pass without its condition, guidance or step target";
        }
        RowOnlyExtra& record = params.extra.emplace<RowOnlyExtra>();
        record.guidance = inputs.guidance->values().front();
        record.step_target = inputs.step_target->values().front();
        record.negative = inputs.negative;
        const tavrin::Tensor<float>& context = inputs.condition->c_crossattn;
        record.context_tokens = context.dim() >= 2 ? context.shape()[1] : 0;
        return {};
    }
    std::string refusal;
};

// The network the row-only family's builder made last.
std::shared_ptr<RowOnlyRunner>& row_only_network() {
    static std::shared_ptr<RowOnlyRunner> network;
    return network;
}

// That family's installer, as a model_rows_<family>.cpp file has one: its builder under the key
// its row names.
void install_row_only_rows(mb::FamilyRows& rows) {
    rows.core("row_only", [](const mb::Context&, TokenizerConfig&, mb::CoreRunners& out) {
        out.conditioner = std::make_shared<FakeConditioner>();
        row_only_network() = std::make_shared<RowOnlyRunner>();
        out.diffusion = row_only_network();
    });
}

// A family that exists as a row and a runner only, with values unlike SD 1.x's in every column the
// engine reads: request defaults, the denoiser and its timesteps, the per-call inputs the runner
// turns into its own record, the autoencoder it builds and the preview all follow the row and the
// runner, so no code outside them needs to know the family.
TEST_F(EngineApi, AFamilyFromARowAndARunnerAlone) {
    static const TavrinVersion extra = [] {
        ModelVersionTraits row = version_traits(VERSION_SD1);  // SD 1.x weight names: the file's layout
        row.name = "Row-only test version";
        row.family = ModelFamily::lens;
        row.core = {"row_only", "Row-only"};
        row.network = NetworkKind::dit;
        row.latent_channels = 128;
        row.diffusion_down_factor = 1;
        row.autoencoder = {};
        row.autoencoder.kind = AutoencoderKind::mage;
        row.sampling = {};
        row.sampling.denoiser = DenoiserKind::flow;
        row.sampling.flow_shift = flow_shift(2.5f);
        row.sampling.timesteps = TimestepConvention::reversed;
        row.sampling.method = DPMPP2M_SAMPLE_METHOD;
        row.sampling.scheduler = SGM_UNIFORM_SCHEDULER;
        row.preview = {PreviewProjection::patch2};
        const TavrinVersion added = add_version_row(row);
        // The family's builder, registered the way a family file registers its own.
        EXPECT_EQ(mb::add_family_rows(install_row_only_rows), "");
        return added;
    }();
    ASSERT_TRUE(version_known(extra));
    ASSERT_STREQ(version_name(extra), "Row-only test version");
    ASSERT_TRUE(mb::core_family_registered("row_only"));

    std::shared_ptr<RowOnlyRunner>& network = row_only_network();
    network.reset();
    int mage_builds = 0;
    struct Rows {
        TavrinVersion previous_version;
        mb::VAEBuilder previous_mage;
        ~Rows() {
            tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
            mb::set_vae_builder(mb::AutoencoderKind::mage, previous_mage);
            mb::set_version_override(previous_version);
            row_only_network().reset();
        }
    } rows{
        mb::set_version_override(extra),
        mb::set_vae_builder(mb::AutoencoderKind::mage, [&mage_builds](const mb::Context&, const mb::AutoencoderArgs&) {
            ++mage_builds;
            return std::make_shared<PixelVAE>();
        })};
    struct Previews {
        int calls = 0;
        uint32_t width = 0, height = 0;
    } previews;
    tavrin_set_preview_callback(
        [](int, int frames, tavrin_image_t* images, bool, void* data) {
            auto* p = static_cast<Previews*>(data);
            ++p->calls;
            if (frames == 1) {
                p->width = images[0].width;
                p->height = images[0].height;
            }
        },
        PREVIEW_PROJ, 1, true, false, &previews);

    LogCapture log;
    start();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Version: Row-only test version"));
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Row-only test version");
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "running in FLOW mode"));
    EXPECT_EQ(mage_builds, 1);  // the row's autoencoder, not the KL one of SD 1.x
    EXPECT_EQ(vae_builds, 0);
    EXPECT_EQ(tavrin_get_default_sample_method(ctx), DPMPP2M_SAMPLE_METHOD);
    EXPECT_EQ(tavrin_get_default_scheduler(ctx, DPMPP2M_SAMPLE_METHOD), SGM_UNIFORM_SCHEDULER);

    // Method and scheduler left to the version, two steps at scale 1 (one pass each).
    tavrin_img_gen_params_t p = request("a", "", 1.0f, 3);
    p.sample_params.custom_sigmas = nullptr;
    p.sample_params.custom_sigmas_count = 0;
    p.sample_params.sample_method = SAMPLE_METHOD_COUNT;
    p.sample_params.scheduler = SCHEDULER_COUNT;
    p.sample_params.sample_steps = 2;
    p.sample_params.guidance.distilled_guidance = 4.25f;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "sampling using DPM++ (2M) method"));
    ASSERT_EQ(network->calls.size(), 2u);
    EXPECT_EQ(network->calls[0].x_shape, (tavrin::Shape{kLatentW, kLatentH, 128, 1}));
    // sgm_uniform over two steps asks for t = 999 and 499.5: flow sigmas 2.5u / (1 + 1.5u) of
    // u = (t + 1) / 1000, which the network receives as 1000 - 1000 sigma.
    auto sigma = [](double t) {
        const double u = (t + 1.0) / 1000.0;
        return 2.5 * u / (1.0 + 1.5 * u);
    };
    EXPECT_NEAR(network->calls[0].timesteps[0], 1000.0 - 1000.0 * sigma(999.0), 1e-3);
    EXPECT_NEAR(network->calls[1].timesteps[0], 1000.0 - 1000.0 * sigma(499.5), 2e-2);
    // Each pass reached the network with the runner's own record, filled from the request: its
    // distilled guidance, the level the step goes to (the second step's, then the schedule's end),
    // the positive condition of the fake conditioner.
    const double targets[] = {sigma(499.5), 0.0};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const RowOnlyExtra* record = network->calls[i].extra.get<RowOnlyExtra>();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->guidance, 4.25f);
        EXPECT_NEAR(record->step_target, targets[i], 2e-5);
        EXPECT_FALSE(record->negative);
        EXPECT_GT(record->context_tokens, 0);
    }
    // The projection of 128 channels as 2 x 2 sub-pixels doubles the latent's size.
    EXPECT_GE(previews.calls, 1);
    EXPECT_EQ(previews.width, 2u * kLatentW);
    EXPECT_EQ(previews.height, 2u * kLatentH);

    // A pass the runner refuses from its inputs never reaches the network and fails the generation
    // with the runner's reason; the next request runs again.
    network->calls.clear();
    network->refusal = "row-only family: refused";
    ASSERT_FALSE(generate_image(ctx, &p, &images, &count));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "row-only family: refused; the step fails")) << log.dump();
    EXPECT_TRUE(network->calls.empty());
    network->refusal.clear();
    ASSERT_TRUE(generate_image(ctx, &p, &images, &count));
    free_tavrin_images(images, count);
    EXPECT_EQ(network->calls.size(), 2u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The speech encoder of the speech-to-video row (here through the SD 1.x test row): the speech rule
// builds it from a wav2vec2 file (a transformers Wav2Vec2ForCTC checkpoint of
// tools/fixtures/make_wav2vec2_fixtures.py, the reduced base encoder), the engine registers and
// loads its weights (lm_head unclaimed), and get_audio_embedding downmixes, resamples and encodes.

namespace {

std::string wav2vec2_fixture(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/" + relative;
}

tavrin::wav2vec2::Wav2Vec2Config reduced_base_encoder() {
    tavrin::wav2vec2::Wav2Vec2Config c = tavrin::wav2vec2::Wav2Vec2Config::base();
    c.embed_dim = 32;
    c.conv_dim = 32;
    c.num_heads = 4;
    c.num_layers = 2;
    return c;
}

}  // namespace

// With the encoder file, stereo 44.1 kHz audio becomes the features transformers gives for the clip
// averaged over its channels and resampled to 16 kHz by scipy's resample_poly; the two resamplers
// differ by up to 2e-3 of a full-scale tone (their stated tolerance), so the features are compared
// within 2e-2 of each state's range (7e-3 is the largest seen). Bad records end in the messages.
TEST_F(EngineApi, SpeechEncoderEmbedsDrivingAudio) {
    const tavrin::wav2vec2::Wav2Vec2Config sizes = reduced_base_encoder();
    speech_sizes = &sizes;
    const std::string encoder_path = wav2vec2_fixture("wav2vec2_base_ctc/model.safetensors");
    ctx_params.audio_encoder_path = encoder_path.c_str();
    TavrinGGML engine;
    LogCapture log;
    ASSERT_TRUE(engine.init(&ctx_params)) << log.dump();
    ASSERT_NE(engine.runners().audio_encoder(), nullptr);

    static const test::FixtureFile reference("model/audio/reference.safetensors");
    test::FixtureTensor stereo = reference.get("stereo44k");  // [2, frames]
    const tavrin_audio_t clip{44100, 2, static_cast<uint64_t>(stereo.ne[1]), stereo.values.data()};
    const tavrin::Tensor<float> got = engine.get_audio_embedding(clip);
    const test::FixtureTensor want = reference.get("stereo44k.base.hidden");
    ASSERT_EQ(got.shape(), want.ne);
    const int64_t per_state = want.ne[0] * want.ne[1];
    for (int64_t l = 0; l < want.ne[2]; ++l) {
        const auto begin = want.values.begin() + l * per_state;
        const auto [lo, hi] = std::minmax_element(begin, begin + per_state);
        double worst = 0.0;
        for (int64_t i = 0; i < per_state; ++i) {
            worst = std::max(worst, std::fabs((double)got.data()[l * per_state + i] - begin[i]));
        }
        EXPECT_LE(worst, 2e-2 * ((double)*hi - *lo)) << "hidden state " << l;
    }

    float two[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // One sample past two minutes at 16 kHz (the encoder's own message names the samples it counts
    // after the resampling); a count far past its buffer, refused from the count alone, unread.
    std::vector<float> long_clip(120 * 16000 + 1, 0.1f), long_48k(120 * 48000 + 3, 0.1f);
    struct Case {
        const char* what;
        tavrin_audio_t audio;
        const char* message;
    };
    const Case cases[] = {
        {"two minutes and a sample",
         {16000, 1, long_clip.size(), long_clip.data()},
         "driving audio of 120.0 s is longer than the 120 s the audio encoder takes"},
        {"two minutes and a sample at 48 kHz",
         {48000, 1, long_48k.size(), long_48k.data()},
         "driving audio of 120.0 s is longer than the 120 s the audio encoder takes"},
        {"a count past the buffer",
         {8000, 6, uint64_t{1} << 40, two},
         "driving audio of 137438953.5 s is longer than the 120 s the audio encoder takes"},
        {"no samples", {16000, 1, 2, nullptr}, "invalid driving audio"},
        {"no frames", {16000, 1, 0, two}, "invalid driving audio"},
        {"no channels", {16000, 0, 2, two}, "invalid driving audio"},
        {"no rate", {0, 1, 2, two}, "invalid driving audio"},
        // 2 frames at 44.1 kHz are 1 sample at 16 kHz, short of one feature frame.
        {"too short", {44100, 2, 2, two}, "wav2vec2: the clip has 1 samples at 16 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture bad;
        EXPECT_TRUE(engine.get_audio_embedding(c.audio).empty());
        EXPECT_TRUE(bad.has_fragment(TAVRIN_LOG_ERROR, c.message)) << bad.dump();
    }
}

// Without an audio encoder file no encoder is built and the embedding names it; a file that holds
// no encoder (or cannot be read) fails the start-up with the reason.
TEST_F(EngineApi, SpeechEncoderAbsentOrRefused) {
    const tavrin::wav2vec2::Wav2Vec2Config sizes = reduced_base_encoder();
    speech_sizes = &sizes;
    {
        TavrinGGML engine;
        ASSERT_TRUE(engine.init(&ctx_params));
        EXPECT_EQ(engine.runners().audio_encoder(), nullptr);
        LogCapture log;
        float one = 0.5f;
        EXPECT_TRUE(engine.get_audio_embedding(tavrin_audio_t{16000, 1, 1, &one}).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "audio encoder model is not loaded"));
    }
    const std::string no_encoder = wav2vec2_fixture("reference.safetensors");
    const std::string missing = wav2vec2_fixture("no_such_file.safetensors");
    struct Case {
        const char* what;
        const std::string* path;
        std::string message;
    };
    const Case cases[] = {
        {"no encoder in the file", &no_encoder,
         "no wav2vec2 encoder in the audio encoder file '" + no_encoder +
             "' (wav2vec2.encoder.layer_norm.bias is missing)"},
        {"a file that cannot be read", &missing, "no wav2vec2 encoder in the audio encoder file '" + missing + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx_params.audio_encoder_path = c.path->c_str();
        TavrinGGML engine;
        LogCapture log;
        EXPECT_FALSE(engine.init(&ctx_params));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(engine.runners().audio_encoder(), nullptr);
    }
}
