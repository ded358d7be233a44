// Anima end to end through the C entry points: a tiny Anima network (the original file's names
// under "net.", detected as version 30 from its adapter's names) served by the Anima row with a
// reduced record, the committed 16-wide Qwen3 of the conditioner fixtures with the built-in Qwen2 and
// T5 vocabularies, and the tiny Wan 2.1 autoencoder in the original layout. A 64 x 64 image with
// classifier-free guidance is finite; a weight on one word changes the image (it reaches the network
// only through the target weights). No whole-image reference: diffusers' modular Anima pipeline is
// compared under the slow label.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/anima.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_anima.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::draw_64;
using tiny_reference::RecordingWanVAE;

struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-anima-e2e-" + std::to_string(::getpid()));
    std::string transformer = (dir / "anima.safetensors").string();
    std::string vae = (dir / "wan21_vae.safetensors").string();
    std::string llm = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3/model.safetensors";
    Files() {
        std::filesystem::create_directories(dir);
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/anima_e2e.manifest.json.gz",
                                 transformer);
        const nlohmann::json vaes =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        test::write_manifest_model(vaes.at("wan21/original"), vae);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The fixture network: width 128, 2 heads of 64, 2 blocks, context 64, the adapter 64 wide with 2
// blocks reading the 16-wide Qwen3.
tavrin::anima::AnimaConfig tiny_params() {
    tavrin::anima::AnimaConfig p;
    p.hidden_size = 128;
    p.num_heads = 2;
    p.head_dim = 64;
    p.axes_dim = {24, 20, 20};
    p.num_layers = 2;
    p.context_dim = 64;
    p.source_dim = 16;
    p.adapter_layers = 2;
    p.adapter_heads = 2;
    return p;
}

TEST(AnimaPipeline, DrawsAnImageThroughTheRow) {
    tavrin_test::LogCapture log;
    const Files files;
    const tavrin::anima::AnimaConfig tiny = tiny_params();
    const mb::CoreBuilder old_core =
        mb::set_core_builder(VERSION_ANIMA, [&tiny](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
            mb::build_anima_core(c, tok, out, &tiny);
        });
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_reduced_wan_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    mb::set_core_builder(VERSION_ANIMA, old_core);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Anima");
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Anima: Qwen3 and T5 conditioner, Anima transformer (2 blocks"))
        << log.dump();

    auto with_guidance = [](tavrin_img_gen_params_t& p) { p.sample_params.guidance.txt_cfg = 3.0f; };
    const std::vector<uint8_t> plain = draw_64(ctx, "a photo of a cat on a red mat", with_guidance);
    ASSERT_EQ(plain.size(), size_t{64} * 64 * 3) << log.dump();
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.shape(), (tavrin::Shape{8, 8, 16, 1}));
    for (float v : vae->last_latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    const std::vector<uint8_t> weighted = draw_64(ctx, "a photo of a (cat:1.5) on a red mat", with_guidance);
    ASSERT_EQ(weighted.size(), plain.size());
    EXPECT_NE(plain, weighted);
    free_tavrin_ctx(ctx);
}

}  // namespace
