// Lens's files for its product row: a tiny Lens transformer (four 2880-wide text slices, the single
// file's names under "model.diffusion_model."), a tiny 25-layer GPT-OSS 2880 wide in transformers'
// layout (the conditioner stacks layers 6, 12, 18 and 24) with a byte-level BPE tokenizer.json
// written here, and the tiny FLUX.2 autoencoder of the Flux.2 references; the images they draw are
// checked by image_row_pipeline_test.cpp. Without the tokenizer file the start-up fails with the
// conditioner's message. No public Lens pipeline exists to compare images with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "image_row_pipeline.h"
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
        std::filesystem::temp_directory_path() / ("tavrin-lens-refusal-" + std::to_string(::getpid()));
    image_row_pipeline::RowFiles paths = image_row_pipeline::write_lens_files(dir);
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

image_row_pipeline::RowFiles image_row_pipeline::write_lens_files(const std::filesystem::path& dir) {
    RowFiles files;
    files.transformer = (dir / "lens.safetensors").string();
    files.llm = (dir / "gpt_oss.safetensors").string();
    files.tokenizer = (dir / "tokenizer.json").string();
    files.vae = (dir / "flux2_vae.safetensors").string();
    std::filesystem::create_directories(dir);
    const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/";
    nlohmann::json m = test::read_manifest(fixtures + "lens_e2e.manifest.json.gz");
    for (auto& e : m.at("tensors")) {
        e["dtype"] = "F16";
    }
    test::write_manifest_file(m, files.transformer);
    test::write_random_model(fixtures + "lens_gpt_oss.manifest.json.gz", files.llm);
    test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", files.vae);
    write_tokenizer(files.tokenizer);
    return files;
}

TEST(LensPipeline, StartUpWithoutTheTokenizerFails) {
    const Files files;
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_tiny_kl_autoencoders(vae);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.paths.transformer.c_str();
    params.llm_path = files.paths.llm.c_str();
    params.vae_path = files.paths.vae.c_str();
    params.tokenizer = nullptr;
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    // Without the tokenizer file the conditioner refuses, and so does the start-up.
    tavrin_test::LogCapture refused;
    EXPECT_EQ(new_tavrin_ctx(&params), nullptr);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    EXPECT_TRUE(refused.has_fragment(TAVRIN_LOG_ERROR,
                                     "failed to build model runners: Lens requires an external GPT-OSS tokenizer.json"))
        << refused.dump();
}
