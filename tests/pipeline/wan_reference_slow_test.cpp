// Wan text-to-video at full size: the Wan2.1-T2V-1.3B layout (random F16 weights, original names,
// the text path drawn wider than the rules so that the clip follows its context) through the
// product's network builder and the published Wan 2.1 autoencoder (random weights, diffusers names)
// through the loader's conversion, new_tavrin_ctx and generate_video at 256 x 256 with 17 frames,
// the UMT5 conditioner replaced by a double that returns a fixed context; diffusers' WanPipeline got
// the same files, context, sigmas and seed (tools/models/make_slow_video_references.py writes the
// files and the reference under $TAVRIN_REFMODELS/full/wan_video, default /tmp/tavrin-models).
// Skipped when they are missing. The reference of another context lies far outside both bounds:
// its clip more than 10 dB below the clip's bound, its final latent ten times the latent's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_wan.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::floats;
using tiny_reference::RecordingWanVAE;

std::filesystem::path model_dir() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/wan_video";
}

TEST(WanReferenceSlow, The13BLayoutMatchesWanPipelineAt256) {
    const std::filesystem::path dir = model_dir();
    const std::string transformer = (dir / "wan_t2v_1_3b.safetensors").string();
    const std::string vae_file = (dir / "wan21_vae.safetensors").string();
    const std::filesystem::path reference = dir / "ref/t2v_256.npz";
    if (!std::filesystem::exists(transformer) || !std::filesystem::exists(vae_file) ||
        !std::filesystem::exists(dir / "context.f32") || !std::filesystem::exists(reference)) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/make_slow_video_references.py makes it)";
    }
    std::vector<float> context(size_t{512} * 4096);
    {
        std::ifstream in(dir / "context.f32", std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(context.data()), std::streamsize(context.size() * 4)));
    }
    const std::vector<uint8_t> npz = refimg::read_file(reference.string());
    refimg::NpyArray latent, video, latent_b, video_b;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "video", video));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "video_b", video_b));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent_b", latent_b))
        << reference << " predates the other context's latent: make it again";
    ASSERT_EQ(video.shape, (std::vector<int64_t>{17, 256, 256, 3}));

    tavrin_test::LogCapture log(refimg::print_log);
    const tavrin::Tensor<float> fixed({4096, 512, 1}, context);
    std::shared_ptr<RecordingWanVAE> vae;
    std::string desc;
    const mb::CoreBuilder old_core = mb::set_core_builder(
        VERSION_WAN2, [&fixed, &desc](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            mb::build_wan_networks(c, out);
            desc = out.diffusion->get_desc();
            out.conditioner = std::make_shared<FixedContext>(fixed);
        });
    // The product's Wan autoencoder (widths from the version), remembering the sampler's latent.
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager);
            return vae;
        });
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.diffusion_model_path = transformer.c_str();
    cp.vae_path = vae_file.c_str();
    cp.n_threads = 4;  // the machine is shared
    cp.rng_type = CPU_RNG;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    mb::set_core_builder(VERSION_WAN2, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Wan 2.x");
    EXPECT_EQ(desc, "Wan2.1-T2V-1.3B");  // found by the production probe

    float sigmas[] = {1.0f, 0.9f, 0.75f, 0.55f, 0.3f, 0.0f};
    tavrin_vid_gen_params_t p;
    tavrin_vid_gen_params_init(&p);
    p.prompt = "any prompt: the context is fixed";
    p.width = 256;
    p.height = 256;
    p.video_frames = 17;
    p.seed = 42;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 1.0f;
    p.sample_params.custom_sigmas = sigmas;
    p.sample_params.custom_sigmas_count = 6;
    tavrin_image_t* frames = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = 0;
    const bool ok = generate_video(ctx, &p, &frames, &count, &audio, &fps);
    std::vector<uint8_t> got;
    for (int i = 0; ok && i < count; ++i) {
        EXPECT_EQ(frames[i].width, 256u);
        EXPECT_EQ(frames[i].channel, 3u);
        got.insert(got.end(), frames[i].data, frames[i].data + 256 * 256 * 3);
    }
    free_tavrin_images(frames, count);
    free_tavrin_audio(audio);
    free_tavrin_ctx(ctx);
    ASSERT_TRUE(ok) << log.dump();
    EXPECT_EQ(fps, 16);
    ASSERT_EQ(count, 17);
    ASSERT_NE(vae, nullptr);

    const std::vector<float> want = floats(latent);
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want);
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, video.data);
    const double other = refimg::psnr(got, video_b.data);
    const float apart = tiny_reference::max_abs_diff(vae->last_latent.values(), floats(latent_b));
    std::printf(
        "wan 1.3B 256x256x17: latent within %.3g of a range %.3g, clip %.1f dB; another context's clip %.1f dB, "
        "its latent %.3g away\n",
        worst, *hi - *lo, agreement, other, apart);
    constexpr double bound = 40.0;
    EXPECT_LT(worst, 2e-3f * (*hi - *lo));
    EXPECT_GE(agreement, bound);
    // Both bounds have reach: the clip and the latent of another context fall far outside them.
    EXPECT_LT(other, bound - 10.0);
    EXPECT_GT(apart, 2e-2f * (*hi - *lo));
}

}  // namespace
