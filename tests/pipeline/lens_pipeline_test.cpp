// Lens end to end through the C entry points with the product's row and version detection: a tiny
// Lens transformer (four 2880-wide text slices, the single file's names under
// "model.diffusion_model."), a tiny 25-layer GPT-OSS 2880 wide in transformers' layout (the
// conditioner stacks layers 6, 12, 18 and 24) with a byte-level BPE tokenizer.json written here, and
// the tiny FLUX.2 autoencoder of the Flux.2 references. The image has the requested size, its latent
// is finite, two prompts give two images, and without the tokenizer file the start-up fails with
// the conditioner's message. No public Lens pipeline exists to compare images with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingAutoencoder;

// GPT-2's printable stand-ins for the 256 bytes (the ByteLevel alphabet), as UTF-8.
std::vector<std::string> byte_alphabet() {
    std::vector<int> bs;
    for (int b = '!'; b <= '~'; ++b)
        bs.push_back(b);
    for (int b = 0xA1; b <= 0xAC; ++b)
        bs.push_back(b);
    for (int b = 0xAE; b <= 0xFF; ++b)
        bs.push_back(b);
    std::vector<int> cs = bs;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        if (std::find(bs.begin(), bs.end(), b) == bs.end()) {
            bs.push_back(b);
            cs.push_back(256 + extra++);
        }
    }
    std::vector<std::string> out(256);
    for (size_t i = 0; i < bs.size(); ++i) {
        const int c = cs[i];
        std::string u;
        if (c < 0x80) {
            u = std::string(1, (char)c);
        } else {
            u = {(char)(0xC0 | (c >> 6)), (char)(0x80 | (c & 0x3F))};
        }
        out[(size_t)bs[i]] = u;
    }
    return out;
}

// A byte-level BPE tokenizer.json without merges: every byte one token (ids 0 .. 255), and the
// special tokens of the GPT-OSS chat template after them.
void write_tokenizer(const std::string& path) {
    const std::vector<std::string> alphabet = byte_alphabet();
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) {
        vocab[alphabet[(size_t)b]] = b;
    }
    nlohmann::json added = nlohmann::json::array();
    int id = 256;
    for (const char* special :
         {"<|startoftext|>", "<|endoftext|>", "<|start|>", "<|end|>", "<|message|>", "<|channel|>", "<|return|>"}) {
        vocab[special] = id;
        added.push_back({{"id", id++},
                         {"content", special},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    const nlohmann::json tokenizer = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", false},
          {"vocab", vocab},
          {"merges", nlohmann::json::array()}}}};
    std::ofstream(path) << tokenizer.dump();
}

struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-lens-e2e-" + std::to_string(::getpid()));
    std::string transformer = (dir / "lens.safetensors").string();
    std::string llm = (dir / "gpt_oss.safetensors").string();
    std::string tokenizer = (dir / "tokenizer.json").string();
    std::string vae = (dir / "flux2_vae.safetensors").string();
    Files() {
        std::filesystem::create_directories(dir);
        const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/";
        nlohmann::json m = test::read_manifest(fixtures + "lens_e2e.manifest.json.gz");
        for (auto& e : m.at("tensors")) {
            e["dtype"] = "F16";
        }
        test::write_manifest_file(m, transformer);
        test::write_random_model(fixtures + "lens_gpt_oss.manifest.json.gz", llm);
        test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", vae);
        write_tokenizer(tokenizer);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

tavrin_ctx_t* open_context(const Files& files, const char* tokenizer, std::shared_ptr<RecordingAutoencoder>& vae) {
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.tokenizer = tokenizer;
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    return ctx;
}

TEST(LensPipeline, DrawsImagesThroughTheProductRow) {
    tavrin_test::LogCapture log;
    const Files files;
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = open_context(files, files.tokenizer.c_str(), vae);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Lens");
    // 64 x 48 pixels: a 4 x 3 latent of 128 channels, no classifier-free guidance, two steps.
    auto draw = [&](const char* prompt) {
        const nlohmann::json req = {
            {"prompt", prompt},      {"negative_prompt", ""},    {"width", 64}, {"height", 48}, {"seed", 11},
            {"guidance_scale", 1.0}, {"sigmas", {1.0, 0.5, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
        std::vector<uint8_t> bytes;
        if (count == 1) {
            EXPECT_EQ(images[0].width, 64u);
            EXPECT_EQ(images[0].height, 48u);
            EXPECT_EQ(images[0].channel, 3u);
            bytes.assign(images[0].data, images[0].data + size_t{64} * 48 * 3);
        }
        free_tavrin_images(images, count);
        return bytes;
    };
    const std::vector<uint8_t> first = draw("a lighthouse at dusk");
    ASSERT_EQ(first.size(), size_t{64} * 48 * 3);
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.shape(), (tavrin::Shape{4, 3, 128, 1}));
    for (float v : vae->last_latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_NE(first, draw("a red fox in fresh snow"));
    free_tavrin_ctx(ctx);

    // Without the tokenizer file the conditioner refuses, and so does the start-up.
    tavrin_test::LogCapture refused;
    EXPECT_EQ(open_context(files, nullptr, vae), nullptr);
    EXPECT_TRUE(refused.has_fragment(TAVRIN_LOG_ERROR,
                                     "failed to build model runners: Lens requires an external GPT-OSS tokenizer.json"))
        << refused.dump();
}

}  // namespace
