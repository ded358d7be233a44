// LLaDA-Image end to end through new_tavrin_ctx and generate_image: the conditioner's tiny files
// (tests/fixtures/model/te/llada_image: the extended tiny LLaDA2, the reduced connectors with SigVQ,
// the byte-level tokenizer.json), a LLaDA-Image network of width 384 at the conditioner's widths on
// the 128-channel latents of the tiny FLUX.2 autoencoder of the Flux.2 references, and a test row
// that builds the conditioner with the reduced connector sizes (the product row keeps the published
// ones). No published pipeline exists, so the torch loop of
// tools/fixtures/make_llada_image_fixtures.py --end-to-end stands in for one: the same conditioner
// modules, network and autoencoder (diffusers' AutoencoderKLFlux2), the "cpu" generator's noise,
// sigmas 1, 0.75, 0.5, 0.25, 0, Euler steps. A prompt and an edit with one 256 x 256 reference
// (reference latent and SigVQ tokens) become 256 x 256 images that agree with the loop within
// 40 dB; another prompt, or the edit prompt without its reference, does not (the bound is not loose).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "conditioning/llada_image_conditioner.h"
#include "model/diffusion/llada_image.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

const std::string kTe = std::string(TAVRIN_FIXTURE_DIR) + "/model/te/llada_image/";
const std::string kNet = std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/";

// The reduced connector sizes of the conditioner's fixtures (sizes.json).
LLaDAImageTextSizes tiny_sizes() {
    std::ifstream in(kTe + "sizes.json");
    const nlohmann::json d = nlohmann::json::parse(in);
    LLaDAImageTextSizes s;
    const auto& q = d.at("queryformer");
    s.query_former.num_queries = q.at("num_queries");
    s.query_former.hidden_size = q.at("hidden_size");
    s.query_former.num_layers = q.at("num_layers");
    s.query_former.num_heads = q.at("num_heads");
    s.query_former.intermediate_size = q.at("intermediate_size");
    const auto& t = d.at("text_projection");
    s.text_projection.hidden_size = t.at("hidden_size");
    s.text_projection.intermediate_size = t.at("intermediate_size");
    s.text_projection.num_layers = t.at("num_layers");
    s.text_projection.num_heads = t.at("num_heads");
    s.text_projection.output_size = t.at("output_size");
    const auto& v = d.at("sigvq");
    s.sigvq.image_size = v.at("image_size");
    s.sigvq.patch_size = v.at("patch_size");
    s.sigvq.hidden_size = v.at("hidden_size");
    s.sigvq.intermediate_size = v.at("intermediate_size");
    s.sigvq.num_layers = v.at("num_layers");
    s.sigvq.num_heads = v.at("num_heads");
    s.sigvq.codebook_size = v.at("codebook_size");
    s.sigvq.code_dim = v.at("code_dim");
    s.sigvq.prior_dim = v.at("prior_dim");
    s.pad_id = d.at("pad_id");
    return s;
}

// The product row's two runners with the reduced connector sizes.
void build_tiny_llada_image(const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
    auto& backends = c.engine->placement().backend_manager();
    constexpr const char* kPrefix = "model.diffusion_model";
    auto runner = std::make_shared<tavrin::llada_image::LLaDAImageRunner>(
        backends.runtime_backend(TavrinBackendModule::diffusion), *c.tensor_storage_map, kPrefix, c.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(runner->init_error());
    }
    out.conditioner = std::make_shared<LLaDAImageEmbedder>(
        backends.runtime_backend(TavrinBackendModule::te), *c.tensor_storage_map, "text_encoders.llm", "queryformer",
        "text_projection", "sigvq", c.model_manager, tok, tiny_sizes());
    out.diffusion = std::move(runner);
}

class LLaDAImagePipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-llada-image-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        test::write_random_model(kNet + "llada_image_e2e.manifest.json.gz", path("transformer"));
        test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", path("vae"));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& what) { return (*dir_ / (what + ".safetensors")).string(); }

    void SetUp() override {
        const mb::CoreBuilder old_core = mb::set_core_builder(VERSION_LLADA_IMAGE, build_tiny_llada_image);
        const mb::VAEBuilder old_vae =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [](const mb::Context& c, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                return std::make_shared<AutoEncoderKL>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                       args.version, c.model_manager, config);
            });
        const std::string transformer = path("transformer"), vae = path("vae");
        const std::string lm = kTe + "lm.safetensors", connectors = kTe + "connectors.safetensors";
        const std::string tokenizer = kTe + "tokenizer.json";
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.llm_path = lm.c_str();
        params.embeddings_connectors_path = connectors.c_str();
        params.vae_path = vae.c_str();
        params.tokenizer = tokenizer.c_str();
        params.n_threads = 4;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_LLADA_IMAGE, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    }
    void TearDown() override { free_tavrin_ctx(ctx_); }

    // One 256 x 256 image of `prompt` (seed 42, the loop's sigmas, no guidance), with the edit
    // reference when asked; empty when the generation fails.
    std::vector<uint8_t> draw(const std::string& prompt, bool with_reference) {
        std::vector<uint8_t> pixels(256 * 256 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = (uint8_t)((i * 37) % 251);
        }
        tavrin_image_t reference{256, 256, 3, pixels.data()};
        const nlohmann::json req = {{"prompt", prompt},
                                    {"negative_prompt", ""},
                                    {"width", 256},
                                    {"height", 256},
                                    {"seed", 42},
                                    {"guidance_scale", 1.0},
                                    {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        if (with_reference) {
            request.params.ref_images = &reference;
            request.params.ref_images_count = 1;
        }
        tavrin_image_t* images = nullptr;
        int count = 0;
        std::vector<uint8_t> out;
        if (generate_image(ctx_, &request.params, &images, &count) && count == 1 && images[0].width == 256 &&
            images[0].height == 256 && images[0].channel == 3) {
            out.assign(images[0].data, images[0].data + 256 * 256 * 3);
        }
        free_tavrin_images(images, count);
        return out;
    }

    static std::filesystem::path* dir_;
    LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
};

std::filesystem::path* LLaDAImagePipeline::dir_ = nullptr;

TEST_F(LLaDAImagePipeline, PromptAndEditMatchTheTorchLoop) {
    ASSERT_NE(ctx_, nullptr) << log_.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "LLaDA-Image");
    const std::vector<uint8_t> npz = refimg::read_file(kNet + "llada_image_e2e.npz");
    refimg::NpyArray t2i, edit;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "t2i", t2i));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "edit", edit));
    ASSERT_EQ(t2i.shape, (std::vector<int64_t>{256, 256, 3}));
    ASSERT_EQ(edit.shape, t2i.shape);

    const std::vector<uint8_t> prompt = draw("a red fox in the snow", false);
    ASSERT_EQ(prompt.size(), t2i.data.size()) << log_.dump();
    EXPECT_EQ(draw("a red fox in the snow", false), prompt) << "one seed drew two images";
    const std::vector<uint8_t> other = draw("photograph of the city at night", false);
    const std::vector<uint8_t> edited = draw("a cat", true);
    ASSERT_EQ(edited.size(), edit.data.size()) << log_.dump();
    const std::vector<uint8_t> unreferenced = draw("a cat", false);
    ASSERT_EQ(other.size(), t2i.data.size());
    ASSERT_EQ(unreferenced.size(), edit.data.size());

    const double prompt_db = refimg::psnr(prompt, t2i.data), other_db = refimg::psnr(other, t2i.data);
    const double edit_db = refimg::psnr(edited, edit.data), unreferenced_db = refimg::psnr(unreferenced, edit.data);
    std::printf(
        "llada_image: prompt %.1f dB against the torch loop (another prompt %.1f dB), edit %.1f dB (without its "
        "reference %.1f dB)\n",
        prompt_db, other_db, edit_db, unreferenced_db);
    EXPECT_GE(prompt_db, 40.0);
    EXPECT_LT(other_db, 40.0);
    EXPECT_GE(edit_db, 40.0);
    EXPECT_LT(unreferenced_db, 40.0);
    EXPECT_TRUE(log_.messages(TAVRIN_LOG_ERROR).empty()) << log_.dump();
}

}  // namespace
