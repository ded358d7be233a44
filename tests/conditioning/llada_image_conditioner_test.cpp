// The LLaDA-Image conditioner on the tiny LLaDA2 of make_llm_moe_model_fixtures.py (its token
// table extended to 320 rows, the last the padding id), a byte-level tokenizer.json trained by the
// `tokenizers` package and reduced connectors, against the pipeline that
// tools/fixtures/make_llada_image_fixtures.py writes in torch: for text-to-image and for an edit.
// Also the template, the mask, the placeholders and the reference size, and the refusals of
// requests and models that do not fit.
//
// Tolerance: normalised squared error 1e-5 against torch's F32 run on the same half-precision
// language-model weights.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/llada_image_conditioner.h"
#include "conditioning/prompt_weighting.h"
#include "model/te/encoder_test_util.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

constexpr int kThreads = 2;
constexpr double kTolerance = 1e-5;

// Gives the full path of a file in the llada_image folder, for the loaders here that open files by
// path. ref() names its file itself.
std::string llada_fixture(const std::string& name) {
    return fixture_path("llada_image/" + name);
}

// The function-local static opens the file on the first call and keeps it for the rest of the run,
// so the tests share one copy.
const test::FixtureFile& ref() {
    static const test::FixtureFile file("model/te/llada_image/reference.safetensors");
    return file;
}

const nlohmann::json& doc() {
    static const nlohmann::json d = read_json(llada_fixture("sizes.json"));
    return d;
}

// Takes the reduced widths, layer counts and padding id from sizes.json, so that the conditioner
// is built to the shapes of the fixture weights. A field that is not set here keeps the default of
// LLaDAImageTextSizes.
LLaDAImageTextSizes tiny_sizes() {
    const auto& d = doc();
    LLaDAImageTextSizes s;
    const auto& q = d["queryformer"];
    s.query_former.num_queries = q["num_queries"];
    s.query_former.hidden_size = q["hidden_size"];
    s.query_former.num_layers = q["num_layers"];
    s.query_former.num_heads = q["num_heads"];
    s.query_former.intermediate_size = q["intermediate_size"];
    const auto& t = d["text_projection"];
    s.text_projection.hidden_size = t["hidden_size"];
    s.text_projection.intermediate_size = t["intermediate_size"];
    s.text_projection.num_layers = t["num_layers"];
    s.text_projection.num_heads = t["num_heads"];
    s.text_projection.output_size = t["output_size"];
    const auto& v = d["sigvq"];
    s.sigvq.image_size = v["image_size"];
    s.sigvq.patch_size = v["patch_size"];
    s.sigvq.hidden_size = v["hidden_size"];
    s.sigvq.intermediate_size = v["intermediate_size"];
    s.sigvq.num_layers = v["num_layers"];
    s.sigvq.num_heads = v["num_heads"];
    s.sigvq.codebook_size = v["codebook_size"];
    s.sigvq.code_dim = v["code_dim"];
    s.sigvq.prior_dim = v["prior_dim"];
    s.pad_id = d["pad_id"];
    return s;
}

// The language model's records are placed under kLLMPrefix plus a dot, while the connectors' file
// is added with an empty prefix because its names are already complete. EXPECT is used since
// ASSERT cannot return from a function that has a result.
std::unique_ptr<ModelFiles> tiny_files() {
    auto files = std::make_unique<ModelFiles>();
    EXPECT_TRUE(files->add(llada_fixture("lm.safetensors"), std::string(kLLMPrefix) + ".", VERSION_LLADA_IMAGE));
    EXPECT_TRUE(files->add(llada_fixture("connectors.safetensors"), "", VERSION_LLADA_IMAGE));
    return files;
}

// The module prefixes must match the names tiny_files() puts in the catalog. The manager may stay
// null where a test only looks at construction and loads no weights, as in the refusal test.
std::unique_ptr<LLaDAImageEmbedder> make(ggml_backend_t backend, const TensorStorageMap& catalog,
                                         const std::string& tokenizer, const LLaDAImageTextSizes& sizes,
                                         std::shared_ptr<DeviceResidencyManager> manager = nullptr) {
    return std::make_unique<LLaDAImageEmbedder>(backend, catalog, kLLMPrefix, "queryformer", "text_projection", "sigvq",
                                                std::move(manager), TokenizerConfig(tokenizer.c_str()), sizes);
}

// The conditioner on the tiny files, its weights loaded; without_sigvq drops the SigVQ records.
struct Tiny {
    // The steps depend on each other: the catalog gets its final content first, then the
    // conditioner is built from it, then its parameter tensors are collected and filled from the
    // files. A request can only run after the last step.
    explicit Tiny(bool without_sigvq = false)
        : cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)), files(tiny_files()) {
        if (without_sigvq) {
            // The names are collected first and erased in a second loop, because erasing an
            // element while the range-for stands on it would invalidate its iterator.
            std::vector<std::string> names;
            for (const auto& [name, ts] : files->catalog) {
                if (name.starts_with("sigvq.")) {
                    names.push_back(name);
                }
            }
            for (const std::string& n : names) {
                files->catalog.erase(n);
            }
        }
        conditioner = make(cpu.get(), files->catalog, llada_fixture("tokenizer.json"), tiny_sizes(), manager);
        std::map<std::string, ggml_tensor*> tensors;
        conditioner->get_param_tensors(tensors);
        place_and_load(*manager, cpu.get(), *files, tensors);
    }
    // Runs one request. A null refs asks for text-to-image, a non-null one for an edit. The
    // request holds only the pointer, so the caller's vector must live until the call returns.
    TavrinCondition condition(const std::string& prompt, const std::vector<Tensor<float>>* refs = nullptr,
                              int width = 128, int height = 96) {
        ConditionerParams p;
        p.text = prompt;
        p.width = width;
        p.height = height;
        p.ref_images = refs;
        return conditioner->get_learned_condition(kThreads, p);
    }

    // The order of the members matters. They are initialised from top to bottom and destroyed from
    // bottom to top, so the conditioner, which was given the raw backend pointer, goes before the
    // files, the manager and the backend.
    ggml_backend_ptr cpu;
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<ModelFiles> files;
    std::unique_ptr<LLaDAImageEmbedder> conditioner;
};

// Adds a batch dimension of 1 to the stored [100, 80, 3] image, since a request takes its
// references in four dimensions. The image is deliberately not of the requested size, so the edit
// case also covers its resizing.
Tensor<float> edit_reference() {
    const auto t = ref().get("edit.ref");  // [100, 80, 3]
    return Tensor<float>({t.ne[0], t.ne[1], t.ne[2], 1}, t.values);
}

// A refused request must leave nothing behind, so both the text context and the list of reference
// tokens have to be empty.
bool empty_condition(const TavrinCondition& c) {
    return c.c_crossattn.empty() && c.extra_c_crossattns.empty();
}

// Checks each case in the order of the data: token ids, then the text context, then the reference
// tokens for an edit. A mismatch in the ids therefore shows up before the numeric differences it
// would cause.
TEST(LLaDAImageConditioner, MatchesTheTorchPipeline) {
    Tiny tiny;
    ASSERT_TRUE(tiny.conditioner->has_sigvq());
    const std::vector<Tensor<float>> refs = {edit_reference()};
    const int64_t queries = tiny_sizes().query_former.num_queries;
    for (const char* name : {"t2i", "edit"}) {
        SCOPED_TRACE(name);
        const auto& c = doc()["cases"][name];
        const std::string prompt = c["prompt"];
        const bool edit = std::string(name) == "edit";

        // The tokenizer agrees with `tokenizers` on the template.
        std::vector<int> ids;
        ASSERT_TRUE(
            tiny.conditioner->tokenizer()->encode(LLaDAImageEmbedder::model_text(prompt), ids, nullptr, nullptr));
        // The stored ids already end with the query placeholders, so placeholder_ids() has to
        // extend the encoded template before the two can be equal. The fixture returns its values
        // as floats, hence the conversion.
        const auto want_ids = ints(ref().get(std::string(name) + ".ids").values);
        EXPECT_EQ(LLaDAImageEmbedder::placeholder_ids(ids, tiny_sizes().pad_id, queries), want_ids);

        const TavrinCondition cond =
            edit ? tiny.condition(prompt, &refs, c["width"], c["height"]) : tiny.condition(prompt);
        // One row is expected for each id, the query placeholders included. ASSERT stops here on a
        // wrong shape, before the values are compared element by element.
        ASSERT_EQ(cond.c_crossattn.shape(),
                  (tavrin::Shape{tiny_sizes().text_projection.output_size, (int64_t)want_ids.size()}));
        const Error e = compare(cond.c_crossattn.values(), ref().get(std::string(name) + ".context").values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        if (!edit) {
            EXPECT_TRUE(cond.extra_c_crossattns.empty());
            continue;
        }
        // 128 x 96 halves to 64 x 48: 4 x 3 patches.
        ASSERT_EQ(cond.extra_c_crossattns.size(), 1u);
        const Tensor<float>& tokens = cond.extra_c_crossattns[0];
        // The 12 is the 4 x 3 patch grid flattened to one token per patch, in a batch of one.
        ASSERT_EQ(tokens.shape(), (tavrin::Shape{tiny_sizes().sigvq.prior_dim, 12, 1}));
        const Error t = compare(tokens.values(), ref().get("edit.tokens").values);
        EXPECT_LT(t.nmse, kTolerance) << "max abs " << t.max_abs;

        // A second reference is ignored.
        std::vector<Tensor<float>> two = {edit_reference(), Tensor<float>({40, 40, 3, 1})};
        // The results are compared exactly, not within the tolerance: the first reference is the
        // same, so any influence of the second would show.
        const TavrinCondition again = tiny.condition(prompt, &two, c["width"], c["height"]);
        ASSERT_EQ(again.extra_c_crossattns.size(), 1u);
        EXPECT_EQ(again.extra_c_crossattns[0].values(), tokens.values());
        EXPECT_EQ(again.c_crossattn.values(), cond.c_crossattn.values());
    }
    int64_t layers = 0, hidden = 0;
    EXPECT_FALSE(tiny.conditioner->get_llm_dims(&layers, &hidden));
}

TEST(LLaDAImageConditioner, TemplateMaskPlaceholdersAndReferenceSize) {
    // A prompt without text gives a sentence closed by a full stop; with text, the stop becomes a
    // colon followed by the prompt.
    const std::string blank = "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>";
    EXPECT_EQ(blank.size(), 69u);
    const struct {
        const char* prompt;
        std::string text;
    } texts[] = {
        {"", blank},
        {" \t\r\n\v\f", blank},
        {"  a  red\tfox \n", "<role>HUMAN</role> Generate an image: a  red\tfox\n<role>ASSISTANT</role>\n<IMAGE1>"},
        // Bytes of 0x80 and above are not white space.
        {"\xc2\xa0x\xc2\xa0",
         "<role>HUMAN</role> Generate an image: \xc2\xa0x\xc2\xa0\n<role>ASSISTANT</role>\n<IMAGE1>"},
    };
    // White space is cut from both ends only: the third prompt loses its leading spaces and its
    // trailing space and newline but keeps the double space and the tab inside. A prompt of
    // nothing but white space counts as empty.
    for (const auto& t : texts) {
        EXPECT_EQ(LLaDAImageEmbedder::model_text(t.prompt), t.text) << t.prompt;
    }

    // Three text positions and 256 queries give a 259 x 259 mask, stored row by row. Text rows
    // must not see the query columns, while query rows see everything: entry (0, 3) is blocked and
    // (3, 0) is open. Text positions also see later text, so the mask is not causal.
    const std::vector<float> mask = LLaDAImageEmbedder::attention_mask(3, 256);
    ASSERT_EQ(mask.size(), 259u * 259u);
    const float blocked = attention_mask_blocked_value();
    // Comparing the bits pins the exact float, where a comparison within a tolerance would let a
    // neighbouring value pass.
    EXPECT_EQ(std::bit_cast<uint32_t>(blocked), 0xFE7FFFFFu);
    // Mismatches are counted so that a wrong mask gives one failure instead of up to 67081.
    size_t wrong = 0;
    for (int64_t i = 0; i < 259; ++i) {
        for (int64_t j = 0; j < 259; ++j) {
            const float want = i < 3 && j >= 3 ? blocked : 0.0f;
            wrong += mask[(size_t)(i * 259 + j)] != want;
        }
    }
    EXPECT_EQ(wrong, 0u);

    // The text ids stay in front unchanged and one padding id is appended for each query, so 3 ids
    // become 259.
    const std::vector<int> full = LLaDAImageEmbedder::placeholder_ids({5, 6, 7}, 156892, 256);
    ASSERT_EQ(full.size(), 259u);
    EXPECT_EQ(std::vector<int>(full.begin(), full.begin() + 3), (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(std::vector<int>(full.begin() + 3, full.end()), std::vector<int>(256, 156892));
    EXPECT_EQ(LLaDAImageTextSizes{}.pad_id, 156892);

    // Each side is halved by integer division, so 1023 gives 511. The result is not rounded to a
    // multiple of the patch size.
    EXPECT_EQ(LLaDAImageEmbedder::reference_size(1024, 768), (std::pair<int64_t, int64_t>{512, 384}));
    EXPECT_EQ(LLaDAImageEmbedder::reference_size(1023, 768), (std::pair<int64_t, int64_t>{511, 384}));
}

// Each bad request must log its reason and return the empty condition without throwing. All of
// them run on one conditioner, so the last check also shows that no refusal leaves it unusable.
TEST(LLaDAImageConditioner, HostileRequestsGiveMessagesAndTheEmptyCondition) {
    Tiny tiny;
    struct Case {
        const char* what;
        std::string prompt;
        std::vector<Tensor<float>> refs;
        int width, height;
        const char* fragment;
    };
    // The limit of 8184 text tokens and the 8 queries add up to 8192 positions. At one token or
    // more per word, 8200 words exceed it even before the template is counted.
    std::string long_prompt;
    for (int i = 0; i < 8200; ++i) {
        long_prompt += " a";
    }
    // The four image cases each break one part of the [width, height, 3, 1] shape. In the last two
    // the image is fine and the requested size is at fault: 30 halves to 15, less than one
    // 16-pixel patch, and 32 * 513 halves to 8208, which is 513 patches.
    const Case cases[] = {
        {"invalid UTF-8", "a \xff\xfe cat", {}, 128, 96, "the prompt was not tokenized: tokenizer.json: invalid UTF-8"},
        {"too long", long_prompt, {}, 128, 96, "with the 8 query positions the language model takes at most 8184"},
        {"RGBA", "x", {Tensor<float>({64, 64, 4, 1})}, 128, 96, "the reference must be one RGB image"},
        {"grey", "x", {Tensor<float>({64, 64, 1, 1})}, 128, 96, "the reference must be one RGB image"},
        {"three dimensions", "x", {Tensor<float>({64, 64, 3})}, 128, 96, "the reference must be one RGB image"},
        {"batch of two", "x", {Tensor<float>({64, 64, 3, 2})}, 128, 96, "the reference must be one RGB image"},
        {"side under 32", "x", {Tensor<float>({64, 64, 3, 1})}, 30, 96, "halves to 15x48, which holds no 16-pixel"},
        {"grid too large", "x", {Tensor<float>({64, 64, 3, 1})}, 32 * 513, 96, "reference patches a side"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps a message logged by an earlier one from satisfying
        // this check.
        tavrin_test::LogCapture log;
        // A case without images passes null rather than an empty vector, so it runs as plain
        // text-to-image.
        const TavrinCondition cond = tiny.condition(c.prompt, c.refs.empty() ? nullptr : &c.refs, c.width, c.height);
        EXPECT_TRUE(empty_condition(cond));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.fragment));
    }
    // The conditioner still serves.
    EXPECT_FALSE(tiny.condition("a cat").c_crossattn.empty());
}

// Without the SigVQ records the conditioner must still build and match the text-to-image
// reference; only a request with a reference image is refused.
TEST(LLaDAImageConditioner, EditsNeedSigVQWeights) {
    Tiny tiny(true);
    EXPECT_FALSE(tiny.conditioner->has_sigvq());
    const std::vector<Tensor<float>> refs = {edit_reference()};
    tavrin_test::LogCapture log;
    EXPECT_TRUE(empty_condition(tiny.condition("a cat", &refs)));
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "LLaDA-Image editing requires connectors with SigVQ weights"));
    const TavrinCondition t2i = tiny.condition(doc()["cases"]["t2i"]["prompt"]);
    const Error e = compare(t2i.c_crossattn.values(), ref().get("t2i.context").values);
    EXPECT_LT(e.nmse, kTolerance);
}

TEST(LLaDAImageConditioner, RefusesModelsThatDoNotFit) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    const auto files = tiny_files();
    // Returns the text of the exception, or "built" when the constructor accepts the model, so
    // that a missing refusal appears as a readable difference. No weights are loaded: these
    // refusals come from the constructor alone.
    auto message = [&](const std::string& tokenizer, const LLaDAImageTextSizes& sizes,
                       const TensorStorageMap* catalog = nullptr) {
        try {
            make(cpu.get(), catalog != nullptr ? *catalog : files->catalog, tokenizer, sizes);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("built");
    };
    const std::string tok = llada_fixture("tokenizer.json");
    EXPECT_EQ(message("", tiny_sizes()),
              "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set "
              "tavrin_ctx_params_t::tokenizer");
    // The published connectors read 2048-wide states; the tiny model is 16 wide.
    EXPECT_EQ(message(tok, LLaDAImageTextSizes{}),
              "the LLaDA-Image language model is 16 wide; its query former and text projection read 2048-wide states");
    // The published padding id does not fit a 320-row table.
    LLaDAImageTextSizes pad = tiny_sizes();
    // A table of 320 rows takes ids 0 to 319. The other sizes stay those of the fixture, so that
    // the padding id is the only thing wrong.
    pad.pad_id = 156892;
    EXPECT_NE(message(tok, pad).find("padding ID exceeds text encoder vocabulary"), std::string::npos);
    // A codebook of another size.
    TensorStorageMap catalog = files->catalog;
    // Only the shape recorded in this copy of the catalog changes, neither the file nor the
    // catalog in `files`. The record must exist, since the result of find() is used unchecked.
    catalog.find("sigvq.vqmodel.quantize.embedding.weight")->second.ne[1] = 65;
    tavrin_test::LogCapture log;
    EXPECT_NE(message(tok, tiny_sizes(), &catalog).find("image tokenizer cannot use the weights under \"sigvq.\""),
              std::string::npos);
    // The exception names only the group of weights; the tensor and its shape are found in the
    // log, which is why the capture starts before the constructor runs.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "weight 'sigvq.vqmodel.quantize.embedding.weight' is [24, 65"));
}

}  // namespace
