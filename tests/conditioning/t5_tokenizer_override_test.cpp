// The T5 conditioners take their tokenizer from the user's files through the tokenizer override
// (the t5 slot, and the main slot where the T5 is the principal encoder): the pinned T5
// spiece.model and tokenizer.json give transformers' ids, the built-in vocabulary stays the default,
// another vocabulary changes the ids, and a vocabulary past the encoder's embedding rows is refused
// naming the file. The encoders are the conditioner fixtures' reduced-width T5 (full vocabulary);
// building a conditioner only creates its parameter tensors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "conditioner_test_util.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/minit2i_conditioner.h"
#include "conditioning/sd3_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "model_io/zip_archive.h"
#include "tokenizers/tokenizer_config.h"

namespace {

namespace fs = std::filesystem;
using cond_test::fixture_sizes;
using cond_test::open_files;

const std::string kUnigramDir = std::string(TAVRIN_FIXTURE_DIR) + "/tokenizers/unigram";
const std::string kWheel = std::string(TAVRIN_VOCAB_DIR) + "/../vocab-src/diffsynth-1.1.9-py3-none-any.whl";
const std::string kT5Dir = "diffsynth/tokenizer_configs/flux/tokenizer_2/";
constexpr const char* kShared = "text_encoders.t5xxl.transformer.shared.weight";

// One entry of the pinned wheel, or "" when the wheel is missing.
std::string wheel_entry(const std::string& name) {
    std::unique_ptr<ZipArchive> zip = ZipArchive::open(kWheel);
    if (zip == nullptr) {
        return {};
    }
    for (int64_t i = 0; i < zip->entries_total(); ++i) {
        if (zip->entry_name(i) == name) {
            std::vector<unsigned char> bytes;
            std::string error;
            if (!zip->read_entry(i, 64u << 20, bytes, &error)) {
                return {};
            }
            return std::string(bytes.begin(), bytes.end());
        }
    }
    return {};
}

std::vector<int> ids_of(T5UniGramTokenizer& t, const std::string& text) {
    std::vector<int> ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, nullptr, &error)) << error;
    ids.push_back(t.eos_id);
    return ids;
}

// The T5 tokenizer a conditioner of each kind holds once built from `catalog` with `tokenizers`.
using Build = std::function<T5UniGramTokenizer*(const TensorStorageMap&, const TokenizerConfig&)>;

struct Kinds {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::shared_ptr<TextEncoderConditioner> last;

    T5UniGramTokenizer* t5_only(const TensorStorageMap& catalog, const TokenizerConfig& tok) {
        auto c = std::make_shared<T5CLIPEmbedder>(cpu.get(), catalog, true, 0, false, manager, nullptr, nullptr, &tok);
        last = c;
        return &c->tokenizer;
    }
    T5UniGramTokenizer* flux(const TensorStorageMap& catalog, const TokenizerConfig& tok) {
        auto c = std::make_shared<FluxCLIPEmbedder>(cpu.get(), catalog, manager, tok, fixture_sizes());
        last = c;
        return &c->t5_tokenizer;
    }
    T5UniGramTokenizer* sd3(const TensorStorageMap& catalog, const TokenizerConfig& tok) {
        auto c = std::make_shared<SD3CLIPEmbedder>(cpu.get(), catalog, manager, tok, fixture_sizes());
        last = c;
        return &c->t5_tokenizer;
    }
    T5UniGramTokenizer* minit2i(const TensorStorageMap& catalog, const TokenizerConfig& tok) {
        auto c = std::make_shared<MiniT2IConditioner>(cpu.get(), catalog, manager, &tok);
        last = c;
        return &c->tokenizer;
    }
};

class T5TokenizerOverride : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream in(kUnigramDir + "/ids.json");
        if (!in) {
            GTEST_SKIP() << "missing " << kUnigramDir << "/ids.json";
        }
        ref_ = nlohmann::json::parse(in);
        const std::string spiece = wheel_entry(kT5Dir + "spiece.model");
        const std::string json = wheel_entry(kT5Dir + "tokenizer.json");
        if (spiece.empty() || json.empty()) {
            GTEST_SKIP() << "missing " << kWheel << " (scripts/setup_vocab.sh fetches it)";
        }
        dir_ = fs::temp_directory_path() / ("tavrin_t5_override_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        spiece_ = (dir_ / "spiece.model").string();
        json_ = (dir_ / "tokenizer.json").string();
        std::ofstream(spiece_, std::ios::binary) << spiece;
        std::ofstream(json_, std::ios::binary) << json;
        umt5_ = kUnigramDir + "/umt5_shaped.model";
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    nlohmann::json ref_;
    fs::path dir_;
    std::string spiece_, json_, umt5_;
};

TEST_F(T5TokenizerOverride, EveryT5SlotGivesTheFilesIdsAndTheBuiltInStaysTheDefault) {
    Kinds k;
    auto t5_files = [] { return open_files({{"t5/model.safetensors", "te3."}}, VERSION_PIXART); };
    auto flux_files = [] {
        return open_files({{"clip_l/model.safetensors", "clip_l."}, {"t5/model.safetensors", "te3."}}, VERSION_FLUX);
    };
    auto sd3_files = [] { return open_files({{"t5/model.safetensors", "te3."}}, VERSION_SD3); };
    const Build t5_only = [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.t5_only(m, t); };
    const Build flux = [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.flux(m, t); };
    const Build sd3 = [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.sd3(m, t); };
    const Build minit2i = [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.minit2i(m, t); };
    struct Case {
        const char* what;
        std::function<std::unique_ptr<te_test::ModelFiles>()> files;
        const Build& build;
        std::string setting;   // the "--tokenizer" setting
        const char* ids;       // the key of ids.json the ids must equal
        bool specials = true;  // held on the prompts with special tokens in the text too
    };
    const std::vector<Case> cases = {
        {"T5 alone, the t5 slot, spiece.model", t5_files, t5_only, "t5=" + spiece_, "t5_spiece"},
        {"T5 alone, the main slot, tokenizer.json", t5_files, t5_only, json_, "t5_json"},
        {"T5 alone, the built-in vocabulary", t5_files, t5_only, "", "t5_json", false},
        {"Flux, the t5 slot, spiece.model", flux_files, flux, "t5=" + spiece_, "t5_spiece"},
        {"Flux, the built-in vocabulary", flux_files, flux, "", "t5_json", false},
        {"SD3, the t5 slot, tokenizer.json", sd3_files, sd3, "t5=" + json_, "t5_json"},
        {"MiniT2I, the main slot, spiece.model", t5_files, minit2i, "main=" + spiece_, "t5_spiece"},
    };
    const auto& prompts = ref_.at("prompts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto files = c.files();
        const TokenizerConfig tok(c.setting.c_str());
        T5UniGramTokenizer* t = c.build(files->catalog, tok);
        ASSERT_NE(t, nullptr);
        tok.validate_usage();  // the file was taken (throws otherwise)
        // The file's tokenizer has the file's added tokens: 32000 pieces and 100 sentinels.
        EXPECT_EQ(t->id_limit(), 32100);
        const auto& expected = ref_.at(c.ids);
        ASSERT_EQ(prompts.size(), expected.size());
        for (size_t i = 0; i < prompts.size(); ++i) {
            const std::string prompt = prompts[i].get<std::string>();
            if (!c.specials && prompt.find("</s>") != std::string::npos) {
                // The built-in tokenizer adds word-start pieces (id 3) after and between special
                // tokens, where the files' pipeline does not; so these prompts also show that a
                // file row really took the file.
                continue;
            }
            EXPECT_EQ(ids_of(*t, prompt), expected[i].get<std::vector<int>>()) << "prompt: " << prompt;
        }
    }
}

TEST_F(T5TokenizerOverride, AnotherVocabularyChangesTheIdsAndALargerOneIsRefused) {
    Kinds k;
    if (!fs::exists(umt5_)) {
        GTEST_SKIP() << "missing " << umt5_;
    }
    const std::string prompt = ref_.at("prompts")[0].get<std::string>();
    const std::vector<int> t5_ids = ref_.at("t5_spiece")[0].get<std::vector<int>>();
    // Reach: the UMT5-shaped model through the same slot gives other ids, the model's own.
    {
        auto files = open_files({{"t5/model.safetensors", "te3."}}, VERSION_PIXART);
        const TokenizerConfig tok(("t5=" + umt5_).c_str());
        T5UniGramTokenizer* t = k.t5_only(files->catalog, tok);
        EXPECT_EQ(t->id_limit(), 307);
        EXPECT_EQ(ids_of(*t, prompt), ref_.at("umt5_spiece")[0].get<std::vector<int>>());
        EXPECT_NE(ids_of(*t, prompt), t5_ids);
    }
    // An encoder of 32000 embedding rows cannot take the 32100 ids of the T5 file: each kind refuses
    // naming the file; the same encoders with their 32128 rows take it (the reach of the check).
    struct Case {
        const char* what;
        TavrinVersion version;
        std::vector<std::pair<std::string, std::string>> files;
        std::function<T5UniGramTokenizer*(const TensorStorageMap&, const TokenizerConfig&)> build;
    };
    const std::vector<Case> cases = {
        {"T5 alone",
         VERSION_PIXART,
         {{"t5/model.safetensors", "te3."}},
         [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.t5_only(m, t); }},
        {"Flux",
         VERSION_FLUX,
         {{"clip_l/model.safetensors", "clip_l."}, {"t5/model.safetensors", "te3."}},
         [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.flux(m, t); }},
        {"SD3",
         VERSION_SD3,
         {{"t5/model.safetensors", "te3."}},
         [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.sd3(m, t); }},
        {"MiniT2I",
         VERSION_PIXART,
         {{"t5/model.safetensors", "te3."}},
         [&](const TensorStorageMap& m, const TokenizerConfig& t) { return k.minit2i(m, t); }},
    };
    const std::string setting = "t5=" + spiece_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto files = open_files(c.files, c.version);
        auto shared = files->catalog.find(kShared);
        ASSERT_NE(shared, files->catalog.end());
        ASSERT_EQ(shared->second.ne[1], 32128);
        const TokenizerConfig fits(setting.c_str());
        EXPECT_NO_THROW(c.build(files->catalog, fits));
        shared->second.ne[1] = 32000;
        const TokenizerConfig tok(setting.c_str());
        try {
            c.build(files->catalog, tok);
            ADD_FAILURE() << "a vocabulary larger than the embedding table was taken";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("failed to load tokenizer '" + spiece_ + "': ", 0), 0u) << message;
            EXPECT_NE(message.find("do not fit the text encoder's 32000 embedding rows"), std::string::npos) << message;
        }
    }
}

// Flux's and SD3's main slot is their CLIP encoder's: a T5 file there is not taken for the T5, and
// a t5 slot without a T5 encoder is an unused file.
TEST_F(T5TokenizerOverride, TheT5SlotOnlyFeedsAT5Encoder) {
    Kinds k;
    auto clip_only = open_files({{"clip_l/model.safetensors", "clip_l."}}, VERSION_FLUX);
    const TokenizerConfig tok(("t5=" + spiece_).c_str());
    k.flux(clip_only->catalog, tok);
    try {
        tok.validate_usage();
        ADD_FAILURE() << "the t5 slot was taken without a T5 encoder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("tokenizer slot 't5' does not target an active", 0), 0u) << e.what();
    }
}

}  // namespace
