// Textual-inversion embeddings in the CLIP conditioner: files written by the Python safetensors
// package (tools/fixtures/make_conditioner_fixtures.py) and by the project's writers, checked
// against transformers with the rows appended to the token table, and the files that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conditioner_test_util.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/textual_inversion.h"
#include "ggml-cpp.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"

namespace {

using namespace cond_test;

constexpr int kThreads = 2;
constexpr int kVocab = 49408;

// The function-local static is built once and lives until the program ends, so the reference
// handed to each conditioner stays valid after the helper returns.
const TokenizerConfig& no_overrides() {
    static const TokenizerConfig config(nullptr);
    return config;
}

// Builds a conditioner over the fixture weights with a map from prompt word to embedding file.
// SDXL versions get a second encoder, whose tensors go under "te.1." while the first one's stay
// under "te.".
std::unique_ptr<Loaded<FrozenCLIPEmbedderWithCustomWords>> with_embeddings(
    TavrinVersion version, const std::map<std::string, std::string>& embeddings) {
    std::vector<std::pair<std::string, std::string>> files = {{"clip_l/model.safetensors", "te."}};
    if (is_sdxl_family(version)) {
        files.push_back({"clip_g/model.safetensors", "te.1."});
    }
    return std::make_unique<Loaded<FrozenCLIPEmbedderWithCustomWords>>(
        open_files(files, version), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, catalog, embeddings, version, manager,
                                                                       no_overrides(), fixture_sizes());
        });
}

ConditionerParams request(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    p.width = 1024;
    p.height = 768;
    return p;
}

// Owns a temporary directory and deletes it with its contents when the test leaves scope, so an
// object must outlive each use of the paths it gives out.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-ti-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX inside the string's own buffer, so after success the
        // pattern itself is the path of the new directory.
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes F32 tensors named t0, t1, ... of the given ggml shapes with the project's writer.
bool write_tensors(const std::string& path, const std::vector<std::vector<int64_t>>& shapes, bool gguf,
                   float value = 0.25f) {
    // The context's pool must hold the tensor data as well as the headers. Each tensor therefore
    // adds its F32 bytes, the ggml overhead and 64 bytes of slack for alignment; a shape of {8}
    // adds 32 bytes of data.
    size_t bytes = 0;
    for (const auto& s : shapes) {
        size_t n = 1;
        for (int64_t d : s) {
            n *= (size_t)d;
        }
        bytes += n * sizeof(float) + ggml_tensor_overhead() + 64;
    }
    // The last field is no_alloc. False makes ggml place the data in this pool, which is why
    // t->data can be filled below and why the context has to live until the writer has returned.
    ggml_context_ptr ctx(ggml_init({bytes + 1024, nullptr, false}));
    std::vector<TensorWriteInfo> infos;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const auto& s = shapes[i];
        // Shapes are in ggml order, with the row width first: {8, 2} means two rows of 8 values.
        ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, (int)s.size(), s.data());
        ggml_format_name(t, "t%zu", i);
        auto* data = static_cast<float*>(t->data);
        for (int64_t k = 0; k < ggml_nelements(t); ++k) {
            data[k] = value;
        }
        TensorWriteInfo info;
        info.n_dims = (int32_t)s.size();
        // Only the dimensions given are copied; the rest keep the defaults of TensorWriteInfo.
        for (size_t d = 0; d < s.size(); ++d) {
            info.ne[d] = s[d];
        }
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    const bool ok = gguf ? write_gguf_file(path, infos, &error) : write_safetensors_file(path, infos, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

TEST(TextualInversion, Sd1EmbeddingMatchesTransformersAndIsReadOnce) {
    for (const char* file : {"sd1_embedding.safetensors", "sd1_embedding.pt"}) {
        SCOPED_TRACE(file);
        auto loaded = with_embeddings(VERSION_SD1, {{"MyEmbed", fixture(file)}});
        auto& cond = *loaded->conditioner;
        auto [tokens, weights] = cond.tokenize(cases()["cases"]["sd1_embedding"]["prompt"], 77, 77, true);
        std::vector<int> want;
        for (int id : cases()["cases"]["sd1_embedding"]["ids"][0]) {
            want.push_back(id);
        }
        EXPECT_EQ(tokens, want);
        // Tokenizing alone has already brought in the file's three rows. The count is checked
        // again after encoding and after another lookup, and it must still be 3, since a second
        // read would have appended more rows.
        EXPECT_EQ(cond.custom_embedding_count(), 3);
        const TavrinCondition out = cond.get_learned_condition(kThreads, request("a MyEmbed cat"));
        EXPECT_LT(compare(out.c_crossattn.values(), values("sd1_embedding.crossattn")).nmse, kTolerance);
        // The same word again (any case) reuses the rows.
        std::vector<int> ids;
        ASSERT_TRUE(cond.convert_token_to_id("MYEMBED", ids));
        // Custom rows are numbered straight after the 49408 vocabulary entries, so the first
        // embedding gets ids 49408, 49409 and 49410.
        EXPECT_EQ(ids, (std::vector<int>{kVocab, kVocab + 1, kVocab + 2}));
        EXPECT_EQ(cond.custom_embedding_count(), 3);
    }
}

TEST(TextualInversion, SdxlEmbeddingZeroPadsTheShorterModel) {
    auto loaded = with_embeddings(VERSION_SDXL, {{"xlemb", fixture("sdxl_embedding.safetensors")}});
    auto& cond = *loaded->conditioner;
    const TavrinCondition out = cond.get_learned_condition(kThreads, request("a xlemb dog"));
    EXPECT_EQ(cond.custom_embedding_count(), 3);  // [8, 2] and [16, 3]: 3 rows, row 3 of model 1 zero
    EXPECT_LT(compare(out.c_crossattn.values(), values("sdxl_embedding.crossattn")).nmse, kTolerance);
    // Only the first 16 values of c_vector are compared with the pooled reference, 16 being the
    // row width of the second model.
    const std::vector<float> pooled(out.c_vector.values().begin(), out.c_vector.values().begin() + 16);
    EXPECT_LT(compare(pooled, values("sdxl_embedding.pooled")).nmse, kTolerance);
}

TEST(TextualInversion, ProjectWritersFilesLoadInBothFormats) {
    ScratchDir dir;
    for (bool gguf : {false, true}) {
        SCOPED_TRACE(gguf ? "gguf" : "safetensors");
        const std::string path = dir.file(gguf ? "e.gguf" : "e.safetensors");
        // A 1-D row, a tensor of another width (skipped) and a [8, 2] list (the one used).
        ASSERT_TRUE(write_tensors(path, {{8}, {5, 2}, {8, 2}}, gguf));
        auto loaded = with_embeddings(VERSION_SD1, {{"emb", path}});
        std::vector<int> ids;
        ASSERT_TRUE(loaded->conditioner->convert_token_to_id("emb", ids));
        // Two ids mean that only the [8, 2] tensor was used. Had the 1-D row been added to it,
        // there would be three.
        EXPECT_EQ(ids, (std::vector<int>{kVocab, kVocab + 1}));
        EXPECT_FALSE(loaded->conditioner->get_learned_condition(kThreads, request("an emb")).empty());
    }
}

TEST(TextualInversion, RefusedFilesLeaveTheWordToTheTokenizer) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::vector<std::vector<int64_t>> shapes;
    };
    // Each tensor here would have a usable width of 8, so the file breaks just the limit on the
    // number of tensors, by one.
    std::vector<std::vector<int64_t>> many(kEmbeddingFileMaxTensors + 1, std::vector<int64_t>{8});
    // The other cases also break one rule each: one row too many, three dimensions instead of at
    // most two, and a width of 7 where the encoder's table has 8.
    for (const Case& c : {Case{"too many tensors", many}, Case{"too many rows", {{8, kEmbeddingMaxRows + 1}}},
                          Case{"not a list of rows", {{8, 2, 2}}}, Case{"no tensor of a usable width", {{7, 2}}}}) {
        SCOPED_TRACE(c.what);
        // The same path is rewritten on every round, so the conditioner must be built after the
        // write to see this round's file.
        const std::string path = dir.file("bad.safetensors");
        ASSERT_TRUE(write_tensors(path, c.shapes, false));
        auto loaded = with_embeddings(VERSION_SD1, {{"bad", path}});
        std::vector<int> ids;
        // The lookup still succeeds when the file is refused, because the word is then encoded as
        // ordinary text. Equal ids, a first id below 49408 and a count of 0 together show that no
        // row was added.
        ASSERT_TRUE(loaded->conditioner->convert_token_to_id("bad", ids));
        std::vector<int> word;  // "bad" as the vocabulary has it
        ASSERT_TRUE(loaded->conditioner->tokenizer->encode("bad", word, nullptr, nullptr));
        EXPECT_EQ(ids, word);
        EXPECT_LT(word[0], kVocab);
        EXPECT_EQ(loaded->conditioner->custom_embedding_count(), 0);
    }
    // A file larger than an embedding can be is refused before it is parsed; so is a missing file.
    const std::string big = dir.file("big.safetensors");
    ASSERT_TRUE(write_tensors(big, {{8, 1}}, false));
    // The file starts as a usable [8, 1] embedding and is stretched to one byte past the limit.
    std::filesystem::resize_file(big, kEmbeddingFileMaxBytes + 1);
    EmbeddingRows a, b;
    EXPECT_FALSE(read_embedding_file("big", big, {GGML_TYPE_F32, 8}, nullptr, a, b));
    EXPECT_FALSE(read_embedding_file("gone", dir.file("missing.safetensors"), {GGML_TYPE_F32, 8}, nullptr, a, b));
    // Rows come back in the table's type.
    const std::string ok = dir.file("ok.safetensors");
    ASSERT_TRUE(write_tensors(ok, {{8, 2}}, false, 0.5f));
    ASSERT_TRUE(read_embedding_file("ok", ok, {GGML_TYPE_F16, 8}, nullptr, a, b));
    EXPECT_EQ(a.rows, 2);
    // Two rows of 8 half floats take 32 bytes, against 64 in the F32 file, so the size shows the
    // conversion. The value 0.5 is exact in half precision, which allows the equality check below.
    ASSERT_EQ(a.data.size(), 2 * 8 * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(a.data.data())[5]), 0.5f);
}

}  // namespace
