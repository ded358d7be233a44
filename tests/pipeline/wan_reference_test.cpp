// Wan text-to-video end to end on a fixed text context: a tiny Wan transformer (2 heads of 128, 2
// blocks) in the original layout and the Wan 2.1 autoencoder at a quarter of its width in the
// diffusers layout (tools/models/make_wan_references.py), through new_tavrin_ctx and generate_video
// with the product's Wan row, its UMT5 conditioner replaced by a double that returns the context;
// diffusers' WanPipeline got the same context as prompt_embeds, the same sigmas and seed. A second
// context gives a clip below the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/wan.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::floats;
using tiny_reference::kFixtures;

// The reduced Wan 2.1 autoencoder, remembering the last latent it was asked to decode (the
// sampler's final latent in the diffusion model's space).
class RecordingWanVAE : public WAN::WanVAERunner {
public:
    using WAN::WanVAERunner::WanVAERunner;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return WAN::WanVAERunner::diffusion_to_vae_latents(latents);
    }
    tavrin::Tensor<float> last_latent;
};

WAN::WanParams tiny_t2v() {
    WAN::WanParams p;
    p.dim = 256;
    p.num_heads = 2;
    p.ffn_dim = 128;
    p.text_dim = 32;
    p.num_layers = 2;
    return p;
}

TEST(WanReference, FixedContextMatchesTheWanPipeline) {
    tavrin_test::LogCapture log;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-wan-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string transformer = (dir / "wan_t2v.safetensors").string();
    const std::string vae_file = (dir / "wan_vae.safetensors").string();
    test::write_random_model(kFixtures + "models/wan_t2v_transformer.manifest.json.gz", transformer);
    test::write_random_model(kFixtures + "models/wan_vae.manifest.json.gz", vae_file);
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "wan_t2v.npz");
    refimg::NpyArray context, context_b, video, video_b, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context", context));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context_b", context_b));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "video", video));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "video_b", video_b));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(context.shape, (std::vector<int64_t>{1, 24, 32}));
    ASSERT_EQ(video.shape, (std::vector<int64_t>{5, 64, 64, 3}));
    const tavrin::Tensor<float> fixed({32, 24, 1}, floats(context));

    const mb::CoreBuilder old_core =
        mb::set_core_builder(VERSION_WAN2, [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
            auto runner = std::make_shared<WAN::WanRunner>(dm, *c.tensor_storage_map, "model.diffusion_model",
                                                           tiny_t2v(), c.model_manager, "Wan2.1-T2V-1.3B");
            if (!runner->init_ok()) {
                throw std::runtime_error(runner->init_error());
            }
            out.conditioner = std::make_shared<FixedContext>(fixed);
            out.diffusion = std::move(runner);
        });
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            WAN::WanVAEConfig config = WAN::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 16;
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager, config);
            return vae;
        });
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.vae_path = vae_file.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_core_builder(VERSION_WAN2, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Wan 2.x");
    EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx));

    float sigmas[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
    tavrin_vid_gen_params_t request;
    tavrin_vid_gen_params_init(&request);
    request.prompt = "any prompt: the context is fixed";
    request.width = 64;
    request.height = 64;
    request.video_frames = 5;
    request.seed = 42;
    request.sample_params.sample_method = EULER_SAMPLE_METHOD;
    request.sample_params.guidance.txt_cfg = 1.0f;
    request.sample_params.custom_sigmas = sigmas;
    request.sample_params.custom_sigmas_count = 5;
    tavrin_image_t* frames = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = 0;
    ASSERT_TRUE(generate_video(ctx, &request, &frames, &count, &audio, &fps)) << log.dump();
    ASSERT_EQ(count, 5);
    EXPECT_EQ(fps, 16);
    EXPECT_EQ(audio, nullptr);
    std::vector<uint8_t> got;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(frames[i].width, 64u);
        got.insert(got.end(), frames[i].data, frames[i].data + 64 * 64 * 3);
    }
    free_tavrin_images(frames, count);
    const std::vector<float> want = floats(latent);
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, video.data);
    const double other_context = refimg::psnr(got, video_b.data);
    std::printf("wan t2v: latent within %.3g of a range %.3g, clip %.1f dB (another context %.1f dB)\n", worst,
                *hi - *lo, agreement, other_context);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    EXPECT_GE(agreement, 40.0);
    EXPECT_LT(other_context, 40.0);
    free_tavrin_ctx(ctx);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
