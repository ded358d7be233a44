// Chroma Radiance end to end: tiny pixel-space models (patch 16, two heads of 128, one block of
// each kind, the pixel head at width 16) with the reduced T5 of the tiny Chroma set, each written as
// one file in the original layout, through new_tavrin_ctx and generate_image: one with the patch
// embedding at the patch size predicting a velocity, one with it at half the patch (the half-size
// image) predicting the clean image (the "__x0__" marker). The files are detected as Radiance by
// their pixel head and decoded by the placeholder autoencoder. No published pipeline
// exists for it, so there is no bound against one: the images have the requested size (padded to
// the patch and cropped back when it is not a multiple), the final pixels are finite and two seeds
// differ.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "conditioning/t5_conditioner.h"
#include "model/diffusion/flux.h"
#include "model/vae/fake_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;
using tiny_reference::kFixtures;

constexpr const char* kPrefix = "model.diffusion_model";

// The reduced sizes no stored shape carries: the approximator (64 -> 128 x 2) and the pixel head's
// width. The product row keeps the published ones; the rest is read from the stored shapes.
void reduce(tavrin::flux::FluxConfig& config) {
    config.approximator_hidden_dim = 128;
    config.approximator_layers = 2;
    config.nerf_hidden_size = 16;
}

// The placeholder autoencoder remembering the last pixels it was asked to decode.
class RecordingFakeVAE : public FakeVAE {
public:
    using FakeVAE::FakeVAE;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return latents;
    }
    tavrin::Tensor<float> last_latent;
};

// Manifest entries of the reduced Radiance transformer: the runner's own parameter list (T5 width
// 32 in), uniform weights scaled by the fan-in, norm scales around 1; with `half_kernel_x0` the
// patch embedding at half the patch and the clean-image marker (empty, as published files hold it).
nlohmann::json transformer_entries(bool half_kernel_x0) {
    const TensorStorageMap none;
    tavrin::flux::FluxConfig config = tavrin::flux::probe_flux_config(none, kPrefix, VERSION_CHROMA_RADIANCE);
    config.hidden_size = 256;
    config.num_heads = 2;
    config.depth = 1;
    config.depth_single_blocks = 1;
    config.context_in_dim = 32;
    config.distilled_guidance = true;
    config.fake_patch_x2 = half_kernel_x0;
    reduce(config);
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::flux::FluxRunner runner(cpu.get(), none, kPrefix, config);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [name, t] : params) {
        const int n = ggml_n_dims(t);
        nlohmann::json shape = nlohmann::json::array();
        for (int d = n - 1; d >= 0; --d) {
            shape.push_back(t->ne[d]);
        }
        const bool scale = n == 1 && (name.find("norm") != std::string::npos || name.ends_with(".scale"));
        const double fan_in = n == 1 ? 100.0 : (double)(ggml_nelements(t) / t->ne[n - 1]);
        entries.push_back({{"name", name},
                           {"dtype", "F32"},
                           {"shape", shape},
                           {"a", 1.0 / std::sqrt(fan_in)},
                           {"c", scale ? 1.0 : 0.0}});
    }
    if (half_kernel_x0) {
        entries.push_back(
            {{"name", std::string(kPrefix) + ".__x0__"}, {"dtype", "F32"}, {"shape", {0}}, {"a", 0.0}, {"c", 0.0}});
    }
    return entries;
}

class ChromaRadiancePipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-radiance-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        // The tiny Chroma set's T5 beside the Radiance transformer, one file each.
        const nlohmann::json chroma = test::read_manifest(kFixtures + "models/chroma.manifest.json.gz");
        for (const bool half_kernel_x0 : {false, true}) {
            nlohmann::json model = {
                {"format", chroma.at("format")}, {"seed", 7}, {"tensors", transformer_entries(half_kernel_x0)}};
            for (const auto& t : chroma.at("tensors")) {
                if (t.at("name").get<std::string>().starts_with("text_encoders.t5xxl.")) {
                    model["tensors"].push_back(t);
                }
            }
            test::write_manifest_model(model, path(half_kernel_x0));
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(bool half_kernel_x0) {
        return (*dir_ / (half_kernel_x0 ? "radiance_x0.safetensors" : "radiance.safetensors")).string();
    }

    // The product row's Chroma rule (T5 alone, the model arguments) with the reduced sizes.
    static void build_radiance(const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
        ggml_backend_t te = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        out.conditioner = std::make_shared<T5CLIPEmbedder>(te, *c.tensor_storage_map, true, 1, false, c.model_manager);
        tavrin::flux::FluxConfig config = tavrin::flux::probe_flux_config(*c.tensor_storage_map, kPrefix, c.version);
        reduce(config);
        auto flux =
            std::make_shared<tavrin::flux::FluxRunner>(dm, *c.tensor_storage_map, kPrefix, config, c.model_manager);
        if (!flux->init_ok()) {
            throw std::runtime_error(flux->init_error());
        }
        built_ = flux->config;
        out.diffusion = std::move(flux);
    }

    void SetUp() override {
        old_core_ = mb::set_core_builder(VERSION_CHROMA_RADIANCE, build_radiance);
        old_vae_ = mb::set_vae_builder(
            mb::AutoencoderKind::pixel_space, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                vae_ = std::make_shared<RecordingFakeVAE>(args.version, args.backend, c.model_manager);
                return vae_;
            });
    }
    tavrin_ctx_t* start(const std::string& file) {
        free_tavrin_ctx(ctx_);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.model_path = file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        return ctx_;
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        mb::set_core_builder(VERSION_CHROMA_RADIANCE, old_core_);
        mb::set_vae_builder(mb::AutoencoderKind::pixel_space, old_vae_);
    }

    std::string problems() const {
        std::string all;
        for (const std::string& m : log_.messages(TAVRIN_LOG_ERROR)) {
            all += m + "\n";
        }
        return all;
    }

    struct Drawn {
        uint32_t width = 0, height = 0, channels = 0;
        std::vector<uint8_t> bytes;
        tavrin::Tensor<float> pixels;  // the network's final image before the 8-bit mapping
    };

    Drawn draw(int width, int height, int64_t seed) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = "a lighthouse at dusk";
        p.negative_prompt = "";
        p.width = width;
        p.height = height;
        p.seed = seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        p.sample_params.guidance.txt_cfg = 3.0f;  // the negative prompt's pass too
        tavrin_image_t* images = nullptr;
        int count = 0;
        Drawn d;
        EXPECT_TRUE(generate_image(ctx_, &p, &images, &count)) << problems();
        EXPECT_EQ(count, 1);
        if (count >= 1) {
            d.width = images[0].width;
            d.height = images[0].height;
            d.channels = images[0].channel;
            d.bytes.assign(images[0].data, images[0].data + size_t{d.width} * d.height * d.channels);
            d.pixels = vae_->last_latent;
        }
        free_tavrin_images(images, count);
        return d;
    }

    static std::filesystem::path* dir_;
    static inline tavrin::flux::FluxConfig built_;  // the record the test row read from the last file
    LogCapture log_;
    mb::CoreBuilder old_core_;
    mb::VAEBuilder old_vae_;
    std::shared_ptr<RecordingFakeVAE> vae_;
    tavrin_ctx_t* ctx_ = nullptr;
};

std::filesystem::path* ChromaRadiancePipeline::dir_ = nullptr;

TEST_F(ChromaRadiancePipeline, RendersTheRequestedSizeInPixels) {
    // 40 x 56 pads to 48 x 64 (3 x 4 patches; the half-size image 24 x 32) and is cropped back;
    // 32 x 48 is whole patches. The half-kernel model runs at the padded size.
    struct Case {
        bool half_kernel_x0;
        int width, height;
    };
    for (const Case s : {Case{false, 40, 56}, Case{false, 32, 48}, Case{true, 40, 56}}) {
        SCOPED_TRACE(std::string(s.half_kernel_x0 ? "half kernel, x0 " : "velocity ") + std::to_string(s.width) +
                     " x " + std::to_string(s.height));
        const bool first = ctx_ == nullptr;
        if (first || s.width == 40) {
            ASSERT_NE(start(path(s.half_kernel_x0)), nullptr) << problems();
            EXPECT_TRUE(log_.has(TAVRIN_LOG_INFO, "using FakeVAE"));
            EXPECT_EQ(built_.fake_patch_x2, s.half_kernel_x0);
            EXPECT_EQ(built_.x0_prediction, s.half_kernel_x0);
        }
        const Drawn a = draw(s.width, s.height, 42);
        ASSERT_EQ(a.width, (uint32_t)s.width);
        ASSERT_EQ(a.height, (uint32_t)s.height);
        ASSERT_EQ(a.channels, 3u);
        // The final pixels [W, H, 3, 1]: already cropped, every value finite and not all the same.
        ASSERT_EQ(a.pixels.shape(), (std::vector<int64_t>{s.width, s.height, 3, 1}));
        const std::vector<float>& v = a.pixels.values();
        EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        EXPECT_GT(*hi - *lo, 1e-3f);

        const Drawn b = draw(s.width, s.height, 43);
        ASSERT_EQ(b.bytes.size(), a.bytes.size());
        EXPECT_NE(b.bytes, a.bytes) << "two seeds drew the same image";
        if (first) {
            EXPECT_EQ(draw(s.width, s.height, 42).bytes, a.bytes) << "one seed drew two images";
        }
    }
}

}  // namespace
