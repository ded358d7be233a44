// Anima end to end against diffusers' modular Anima pipeline (AnimaModularPipeline with
// AnimaAutoBlocks): the random-weight files and the reference of one request that
// tools/models/make_anima_models.py writes (the diffusion file as published, trunk and LLM adapter
// under "net." at the fixed widths with 2 blocks; a 1024-wide, 2-layer Qwen3 saved by transformers;
// the Wan 2.1 autoencoder in the original layout at base width 16; classifier-free guidance 4 with a
// negative prompt over given sigmas and the recorded noise draw, which the engine's "cpu" generator
// draws again from the seed). The engine reads the same files through its real loader and the Anima
// row with the built-in Qwen2 and T5 vocabularies, only the autoencoder's widths set as the fixture's;
// its image must be within 45 dB of the pipeline's and its final latent within 1e-3 of the latent's
// range, and another prompt must not be within 45 dB. Skipped when the files are missing; they live
// under $TAVRIN_REFMODELS (default /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/reference_request.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingWanVAE;

constexpr double kMinPsnr = 45.0;

std::filesystem::path model_dir() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "tiny/anima";
}

std::vector<uint8_t> reference_image(const std::filesystem::path& npy) {
    refimg::NpyArray ref;
    EXPECT_TRUE(refimg::read_npy(npy.string(), ref)) << npy;
    std::vector<uint8_t> out(ref.data.size() / sizeof(float));
    for (size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, ref.data.data() + i * sizeof(float), sizeof(float));
        out[i] = static_cast<uint8_t>(std::lround(255.0f * std::clamp(v, 0.0f, 1.0f)));
    }
    return out;
}

TEST(AnimaReference, MatchesTheModularAnimaPipeline) {
    const std::filesystem::path dir = model_dir();
    const std::filesystem::path request_file = dir / "ref/request.json";
    const std::filesystem::path image_file = dir / "ref/anima.image.npy";
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(image_file)) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/make_anima_models.py makes it)";
    }
    const std::vector<uint8_t> text = refimg::read_file(request_file.string());
    const nlohmann::json req = nlohmann::json::parse(text.begin(), text.end());
    const std::string transformer = req.at("model").get<std::string>();
    const std::string llm =
        (std::filesystem::path(req.at("text_encoder").get<std::string>()) / "model.safetensors").string();
    const std::string vae_file = req.at("vae").get<std::string>();

    tavrin_test::LogCapture log(refimg::print_log);
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 16;
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager, config);
            return vae;
        });
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.llm_path = llm.c_str();
    params.vae_path = vae_file.c_str();
    params.n_threads = 4;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Anima");

    const int width = req.at("width"), height = req.at("height");
    auto draw = [&](const std::string& prompt) {
        nlohmann::json r = req;
        r["prompt"] = prompt;
        tavrin_test::ReferenceRequest request(r);
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.text();
        std::vector<uint8_t> bytes;
        if (count == 1 && (int)images[0].width == width && (int)images[0].height == height) {
            bytes.assign(images[0].data, images[0].data + size_t(width) * size_t(height) * 3);
        }
        free_tavrin_images(images, count);
        return bytes;
    };
    const std::vector<uint8_t> got = draw(req.at("prompt"));
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> final_latent = vae->last_latent;
    const std::vector<uint8_t> other = draw("a red fox asleep in fresh snow under a pine tree");
    free_tavrin_ctx(ctx);

    const std::vector<uint8_t> want = reference_image(image_file);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(other.size(), want.size());
    refimg::NpyArray latent;
    ASSERT_TRUE(refimg::read_npy((dir / "ref/anima.latent.npy").string(), latent));
    const std::vector<float> want_latent = tiny_reference::floats(latent);
    ASSERT_EQ(final_latent.numel(), (int64_t)want_latent.size());
    const float worst = tiny_reference::max_abs_diff(final_latent.values(), want_latent);
    const auto [lo, hi] = std::minmax_element(want_latent.begin(), want_latent.end());
    const double agreement = refimg::psnr(got, want), changed = refimg::psnr(other, want);
    std::printf(
        "Anima against AnimaModularPipeline: latent within %.3g of a range %.3g, image %.1f dB; another prompt "
        "%.1f dB\n",
        worst, *hi - *lo, agreement, changed);
    EXPECT_GE(agreement, kMinPsnr);
    // Reach: another prompt falls at least 10 dB below the bound (measured 30.9 dB).
    EXPECT_LT(changed, kMinPsnr - 10.0);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
}

}  // namespace
