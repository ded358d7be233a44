// Ming-Image end to end through new_tavrin_ctx and generate_image: one file in the original layout
// (tests/fixtures/model/diffusion/ming_image_e2e.manifest.json.gz) holding a reduced Ming-Image
// text encoder (backbone width 64 with its experts and image router, connector width 32, 256
// queries, caption width 48, direct width 384) and a fused Ming-Image network of width 384 at that
// caption width; the Ling-style tokenizer.json of the conditioner's fixtures; a reduced Wan
// autoencoder with four image channels in the diffusers layout. The product row probes the
// released encoder configuration, which refuses reduced encoders, so a test row builds the
// encoder from the fixture's record. No published pipeline exists: the torch loop of
// tools/fixtures/make_ming_image_fixtures.py --end-to-end stands in for one (the same encoder and
// network written from their description, diffusers' AutoencoderKLWan, the Ming flow schedule at
// the request's latent size, the "cpu" generator's noise, Euler steps). The sampler's final latent
// agrees within 1e-3 of its range and the 256 x 256 RGBA image within 40 dB, reproducibly. The
// network's attention output and q/k norms are drawn wider than the weight rules (the script's
// E2E_GAINS): the latent agrees within 1.7e-3 of its range of 9.5 and the image at 65 dB, and one
// word of the prompt changed moves the latent 2.2 off and the image to 26.9 dB against the loop's:
// at least 10 dB below the bound, asserted.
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
#include "conditioning/ming_image_conditioner.h"
#include "model/diffusion/ming_image.h"
#include "model/te/llm_params.h"
#include "model/te/ming_image_te.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"
#include "tokenizers/hf_tokenizer.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;
using tiny_reference::RecordingWanVAE;

const std::string kNet = std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/";
const std::string kTokenizer = std::string(TAVRIN_FIXTURE_DIR) + "/model/te/ming_image/tokenizer.json";

// The reduced encoder's record: what the weights show from the probes of the two stacks, the rest
// the fixture's sizes.
tavrin::ming_image_te::MingImageTEConfig te_params(const TensorStorageMap& catalog) {
    const std::string prefix = MingImageEmbedder::kPrefix;
    tavrin::ming_image_te::MingImageTEConfig p;
    bool vision = false;
    p.backbone =
        tavrin::llm::probe_llm_config(catalog, prefix + ".backbone.", tavrin::llm::LLMArch::BAILING_MOE, vision);
    p.backbone.num_heads = 2;
    p.backbone.num_kv_heads = 1;
    p.connector = tavrin::llm::probe_llm_config(catalog, prefix + ".connector.", tavrin::llm::LLMArch::QWEN2, vision);
    p.connector.hidden_size = 32;
    p.connector.head_dim = 16;
    p.connector.num_heads = 2;
    p.connector.num_kv_heads = 1;
    p.caption_dim = 48;
    p.diffusion_dim = 384;
    p.direct_layer_a = 1;
    p.direct_layer_b = 2;
    p.query_id = 61;
    p.query_start_id = 62;
    p.query_end_id = 63;
    return p;
}

// The product row's two runners with the reduced encoder record.
void build_tiny_ming_image(const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
    auto& backends = c.engine->placement().backend_manager();
    auto runner = std::make_shared<tavrin::ming_image::MingImageRunner>(
        backends.runtime_backend(TavrinBackendModule::diffusion), *c.tensor_storage_map, "model.diffusion_model",
        c.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(runner->init_error());
    }
    auto encoder = std::make_shared<tavrin::ming_image_te::MingImageTextRunner>(
        backends.runtime_backend(TavrinBackendModule::te), *c.tensor_storage_map, MingImageEmbedder::kPrefix,
        te_params(*c.tensor_storage_map), c.model_manager);
    out.conditioner = std::make_shared<MingImageEmbedder>(std::make_shared<HFTokenizer>(kTokenizer), encoder);
    out.diffusion = std::move(runner);
}

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-ming-image-" + std::to_string(::getpid()));
    std::string model = (dir / "ming_image.safetensors").string();
    std::string vae = (dir / "ming_image_vae.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kNet + "ming_image_e2e.manifest.json.gz", model);
        test::write_random_model(kNet + "ming_image_e2e_vae.manifest.json.gz", vae);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

tavrin_ctx_t* open_context(const RunFiles& files, std::shared_ptr<RecordingWanVAE>& vae) {
    const mb::CoreBuilder old_core = mb::set_core_builder(VERSION_MING_IMAGE, build_tiny_ming_image);
    const mb::VAEBuilder old_vae = tiny_reference::build_reduced_wan_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.model_path = files.model.c_str();
    params.vae_path = files.vae.c_str();
    params.n_threads = 4;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_core_builder(VERSION_MING_IMAGE, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    return ctx;
}

// One 256 x 256 image of `prompt` at the row's defaults (five steps of the discrete Ming flow
// schedule, Euler, no guidance, seed 42): its pixels, empty when the generation fails.
std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const char* prompt) {
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = prompt;
    p.negative_prompt = "";
    p.width = 256;
    p.height = 256;
    p.seed = 42;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps = 5;
    p.sample_params.guidance.txt_cfg = 1.0f;
    tavrin_image_t* images = nullptr;
    int count = 0;
    std::vector<uint8_t> out;
    if (generate_image(ctx, &p, &images, &count) && count == 1 && images[0].width == 256 && images[0].height == 256) {
        out.assign(images[0].data, images[0].data + size_t{256} * 256 * images[0].channel);
    }
    free_tavrin_images(images, count);
    return out;
}

TEST(MingImageReference, PromptMatchesTheTorchLoop) {
    LogCapture log;
    const RunFiles files;
    std::shared_ptr<RecordingWanVAE> vae;
    tavrin_ctx_t* ctx = open_context(files, vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    ASSERT_NE(vae, nullptr);
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Ming-Image");
    EXPECT_EQ(tavrin_get_default_scheduler(ctx, EULER_SAMPLE_METHOD), DISCRETE_SCHEDULER);  // the loop's schedule
    const std::vector<uint8_t> npz = refimg::read_file(kNet + "ming_image_e2e.npz");
    refimg::NpyArray want, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", want));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(want.shape, (std::vector<int64_t>{256, 256, 4}));
    ASSERT_EQ(latent.shape, (std::vector<int64_t>{16, 32, 32}));
    const std::vector<float> want_latent = tiny_reference::floats(latent);
    const auto [lo, hi] = std::minmax_element(want_latent.begin(), want_latent.end());
    const float bound = 1e-3f * (*hi - *lo);

    const std::vector<uint8_t> got = draw(ctx, "a red cat, on a mat!");
    ASSERT_EQ(got.size(), want.data.size()) << log.dump();
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want_latent.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want_latent);
    EXPECT_EQ(draw(ctx, "a red cat, on a mat!"), got) << "one seed drew two images";
    const std::vector<uint8_t> other = draw(ctx, "a tan cat, on a mat!");
    ASSERT_EQ(other.size(), want.data.size());
    const float other_worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want_latent);
    const double agreement = refimg::psnr(got, want.data), changed = refimg::psnr(other, want.data);
    std::printf(
        "ming_image: latent within %.3g of a range %.3g, image %.1f dB against the torch loop; one word changed: "
        "latent %.3g off, image %.1f dB\n",
        worst, *hi - *lo, agreement, other_worst, changed);
    EXPECT_LT(worst, bound);
    EXPECT_GE(agreement, 40.0);
    EXPECT_GT(other_worst, bound);
    EXPECT_LT(changed, 30.0);  // one word of the prompt changed: at least 10 dB below the bound
    EXPECT_TRUE(log.messages(TAVRIN_LOG_ERROR).empty()) << log.dump();
    free_tavrin_ctx(ctx);
}

}  // namespace
