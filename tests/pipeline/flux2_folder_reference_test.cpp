// Tiny Flux.2 and klein pipelines as diffusers' save_pretrained writes them (Flux2Transformer2DModel,
// AutoencoderKLFlux2, Mistral3ForConditionalGeneration or Qwen3ForCausalLM and the tokenizer's
// files; tools/models/make_flux2_folder_references.py), loaded with model_path = the folder through
// the engine's own rows and prompted as a user would: the row's LLM conditioner encodes the prompt,
// against Flux2Pipeline / Flux2KleinPipeline encoding and drawing the same prompt. The tiny Flux.2
// has two single blocks, which alone would make it klein: the folder's pipeline class names it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;

// One pipeline folder of the fixtures. The other prompt has the same words with two swapped: the
// tiny encoders have embedding rows only for these tokens.
struct FolderForm {
    const char* form;
    const char* version_name;
    const char* encoder;         // under tests/fixtures/conditioning/llm/
    const char* encoder_prefix;  // taken off the committed encoder's names: the saved names
    const char* prompt;
    const char* other_prompt;
    float distilled_guidance;  // Flux.2's guidance embedder; klein has none
    float latent_bound;        // of the latent's range
};

// The safetensors file `from` written to `to` with `prefix` taken off every tensor name.
void write_without_prefix(const fs::path& from, const fs::path& to, const std::string& prefix) {
    const std::vector<uint8_t> bytes = refimg::read_file(from.string());
    ASSERT_GE(bytes.size(), 8u);
    uint64_t header_len = 0;
    for (int i = 7; i >= 0; --i) {
        header_len = (header_len << 8) | bytes[i];
    }
    ASSERT_LE(header_len, bytes.size() - 8);
    const nlohmann::json header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + header_len);
    nlohmann::json renamed = nlohmann::json::object();
    for (const auto& [name, value] : header.items()) {
        renamed[name.starts_with(prefix) ? name.substr(prefix.size()) : name] = value;
    }
    const std::string text = renamed.dump();
    std::ofstream out(to, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
        out.put(static_cast<char>((uint64_t{text.size()} >> (8 * i)) & 0xff));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.write(reinterpret_cast<const char*>(bytes.data() + 8 + header_len),
              static_cast<std::streamsize>(bytes.size() - 8 - header_len));
    ASSERT_TRUE(out.good());
}

class Flux2FolderReference : public ::testing::TestWithParam<FolderForm> {
protected:
    void SetUp() override {
        const FolderForm& f = GetParam();
        source_ = fs::path(kFixtures) / (std::string(f.form) + "_folder");
        const fs::path encoder = fs::path(TAVRIN_FIXTURE_DIR) / "conditioning" / "llm" / f.encoder;
        if (!fs::exists(source_ / "model_index.json") || !fs::exists(source_ / "reference.npz") ||
            !fs::exists(encoder)) {
            GTEST_SKIP() << "the Flux.2 folder fixture is missing: " << source_.string();
        }
        dir_ = fs::temp_directory_path() / ("tavrin-flux2-folder-" + std::to_string(::getpid()) + "-" + f.form);
        fs::create_directories(dir_);
        // The folder save_pretrained wrote: its configuration and tokenizer files, each diffusers
        // weight file from its manifest and the text encoder's committed weights.
        folder_ = dir_ / "FLUX.2-tiny";
        for (const auto& e : fs::recursive_directory_iterator(source_)) {
            const fs::path rel = fs::relative(e.path(), source_);
            const std::string name = rel.string();
            if (e.is_directory() || name.find(".manifest.json.gz") != std::string::npos || name == "reference.npz") {
                continue;
            }
            fs::create_directories((folder_ / rel).parent_path());
            fs::copy_file(e.path(), folder_ / rel);
        }
        for (const char* component : {"transformer", "vae"}) {
            const nlohmann::json m =
                test::read_manifest((source_ / (std::string(component) + ".manifest.json.gz")).string());
            test::write_manifest_model(m, (folder_ / m.at("file").get<std::string>()).string());
        }
        write_without_prefix(encoder, folder_ / "text_encoder" / "model.safetensors", f.encoder_prefix);
        reference_ = refimg::read_file((source_ / "reference.npz").string());
        old_vae_ = tiny_reference::build_tiny_kl_autoencoders(vae_);
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        if (old_vae_) {
            mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
        }
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    // The reference's request: 64 x 64, seed 42, Euler on sigmas 1 .. 0, no classifier-free
    // guidance (Flux.2: guidance 4 through the guidance embedder).
    std::vector<uint8_t> generate(const char* prompt) {
        const nlohmann::json req = {{"prompt", prompt},
                                    {"negative_prompt", ""},
                                    {"width", 64},
                                    {"height", 64},
                                    {"seed", 42},
                                    {"guidance_scale", 1.0},
                                    {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        request.params.sample_params.guidance.distilled_guidance = GetParam().distilled_guidance;
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx_, &request.params, &images, &count)) << log_.dump();
        if (count != 1) {
            return {};
        }
        std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * images[0].channel);
        free_tavrin_images(images, count);
        return got;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    fs::path source_, dir_, folder_;
    std::vector<uint8_t> reference_;
    std::shared_ptr<tiny_reference::RecordingAutoencoder> vae_;
    mb::VAEBuilder old_vae_;
};

TEST_P(Flux2FolderReference, DiffusersFolderMatchesThePipeline) {
    const FolderForm& f = GetParam();
    const std::string folder = folder_.string();
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.model_path = folder.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    ctx_ = new_tavrin_ctx(&params);
    ASSERT_NE(ctx_, nullptr) << log_.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), f.version_name);  // the pipeline class, not the block count
    const std::vector<uint8_t> got = generate(f.prompt);
    ASSERT_FALSE(got.empty());
    ASSERT_NE(vae_, nullptr);
    const tavrin::Tensor<float> final_latent = vae_->last_latent;
    const std::vector<uint8_t> other = generate(f.other_prompt);
    ASSERT_FALSE(other.empty());
    // The other prompt's reference lies at least 10 dB below the bound.
    tiny_reference::expect_text_reference(f.form, final_latent, got, other, reference_, f.latent_bound, 30.0);
}

// Measured: Flux.2's image at 55.3 dB, the swapped words' reference 23.8 dB from it; klein's 51.9 and
// 18.0 dB. The latents agree within 4.4e-3 and 3.6e-3 of their range, not the fixed-context forms'
// 1e-3: the tiny transformers' sharpened attention makes them sensitive to the text rows, which the
// 31- and 36-layer encoders give within their own checks' tolerance (normalised squared error
// 1e-5); noise of that size on Flux2Pipeline's own prompt rows moves its latent by 0.13.
INSTANTIATE_TEST_SUITE_P(Forms, Flux2FolderReference,
                         ::testing::Values(FolderForm{"flux2", "Flux.2", "mistral3_flux2_hf/model.safetensors", "",
                                                      "A glass teapot on a wooden table, morning light",
                                                      "A wooden teapot on a glass table, morning light", 4.0f, 1e-2f},
                                           FolderForm{"klein", "Flux.2 klein", "qwen3_klein.safetensors",
                                                      "text_encoders.llm.", "A red fox in fresh snow under a pine tree",
                                                      "A pine tree in fresh snow under a red fox", 3.5f, 1e-2f}),
                         [](const ::testing::TestParamInfo<FolderForm>& i) { return std::string(i.param.form); });

}  // namespace
