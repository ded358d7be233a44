// The LLM conditioner on real tiny encoders against diffusers' encode_prompt (fixtures of
// tools/fixtures/make_llm_conditioner_fixtures.py): Qwen2.5-VL text (Qwen Image, a single file
// under "text_encoders.llm."; LongCat Image, another one), Qwen3 with 36 layers (Z-Image, save_pretrained), Qwen3-VL
// text with 36 layers (Krea2, Ideogram 4 and Qwen Image 2.1, a single file) and Qwen3 as single files (Flux.2 klein
// with 36 layers: layers 9, 18 and 27, 512 tokens; Ovis Image with 2 layers), all with the full Qwen vocabulary, read
// by the built-in Qwen2 tokenizer on this side and by transformers from the same tokenizer.json on the other.
// The Mistral families (Flux.2 on a 31-layer Mistral Small 3.2 in Mistral's own rotary layout, 512 tokens with the
// encoded padding, and the same model as transformers' save_pretrained writes it, half-split rotary rows under
// "language_model.model."; Ernie Image on a 26-layer Ministral 3 with YaRN frequencies in transformers' Mistral 3
// layout, 62 tokens) use the full tekken vocabulary, read by the built-in Mistral tokenizer here and by a transformers
// tokenizer made from the same vocabulary and merges there; the token ids of both sides are compared first.
//
// Tolerance: normalised squared error 1e-5 against the pipelines' F32 run on the same
// half-precision weights (ggml multiplies F16 weights with F16-rounded activations: about 1e-7
// over 36 layers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioner_test_util.h"
#include "conditioning/llm_conditioner.h"
#include "ggml-cpp.h"
#include "model_io/gguf_io.h"

namespace {

using namespace cond_test;

constexpr int kThreads = 2;

// The fixture files of one set of families: the first ones, those added after them and the Mistral
// ones (written apart so the earlier files stay as they are).
enum class Set { first, more, mistral };

const test::FixtureFile& llm_reference(Set set) {
    static const test::FixtureFile first("conditioning/llm/reference.safetensors");
    static const test::FixtureFile more("conditioning/llm/reference_more.safetensors");
    static const test::FixtureFile mistral("conditioning/llm/reference_mistral.safetensors");
    return set == Set::first ? first : set == Set::more ? more : mistral;
}

std::string prompt_of(const std::string& name, Set set) {
    static const nlohmann::json first = te_test::read_json(fixture("llm/cases.json"));
    static const nlohmann::json more = te_test::read_json(fixture("llm/cases_more.json"));
    static const nlohmann::json mistral = te_test::read_json(fixture("llm/cases_mistral.json"));
    return (set == Set::first ? first : set == Set::more ? more : mistral)["prompts"][name];
}

struct EncoderFile {
    const char* file;    // under conditioning/llm/
    const char* prefix;  // the load prefix: single files carry "text_encoders.llm." themselves
};
const EncoderFile kQwen25VL{"qwen25vl.safetensors", ""};
const EncoderFile kQwen3{"qwen3/model.safetensors", "text_encoders.llm."};
const EncoderFile kQwen3VL{"qwen3vl.safetensors", ""};
const EncoderFile kQwen3Klein{"qwen3_klein.safetensors", ""};
const EncoderFile kQwen3Ovis{"qwen3_ovis.safetensors", ""};
const EncoderFile kQwen25VLLongcat{"qwen25vl_longcat.safetensors", ""};
const EncoderFile kMistral3Flux2{"mistral3_flux2.safetensors", ""};
// The folder save_pretrained wrote, as a user names a pipeline's text_encoder/.
const EncoderFile kMistral3Flux2Saved{"mistral3_flux2_hf", "text_encoders.llm."};
const EncoderFile kMinistral3Ernie{"ministral3_ernie.safetensors", ""};

// `rows_as_stored`: every record read as the file holds it, no stored layout restored.
std::unique_ptr<Loaded<LLMEmbedder>> llm_conditioner(const EncoderFile& f, TavrinVersion version,
                                                     bool rows_as_stored = false) {
    static const TokenizerConfig no_file(nullptr);
    std::unique_ptr<ModelFiles> files = open_files({{std::string("llm/") + f.file, f.prefix}}, version);
    if (rows_as_stored) {
        for (auto& [name, ts] : files->catalog) {
            ts.layout = LAYOUT_AS_STORED;
        }
    }
    return std::make_unique<Loaded<LLMEmbedder>>(
        std::move(files), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
            return std::make_unique<LLMEmbedder>(backend, catalog, version, false, manager, no_file);
        });
}

ConditionerParams request(const std::string& text, LLMConditioningCapture* capture) {
    ConditionerParams p;
    p.text = text;
    p.capture = capture;
    p.width = 1024;
    p.height = 1024;
    return p;
}

TEST(LLMConditionerReference, MatchesDiffusersEncodePrompt) {
    struct Case {
        const char* name;
        TavrinVersion version;
        EncoderFile file;
        Set set;
    };
    const Case cases[] = {
        {"qwen_image", VERSION_QWEN_IMAGE, kQwen25VL, Set::first},
        {"z_image", VERSION_Z_IMAGE, kQwen3, Set::first},
        {"krea2", VERSION_KREA2, kQwen3VL, Set::first},
        {"ideogram4", VERSION_IDEOGRAM4, kQwen3VL, Set::first},
        {"qwen_image_2_1", VERSION_QWEN_IMAGE_2_1, kQwen3VL, Set::first},
        {"flux2_klein", VERSION_FLUX2_KLEIN, kQwen3Klein, Set::more},
        // Every row, the padding included: Ovis zeroes its padding rows, LongCat pads between the
        // prompt and its closing turn.
        {"ovis_image", VERSION_OVIS_IMAGE, kQwen3Ovis, Set::more},
        {"longcat_image", VERSION_LONGCAT_IMAGE, kQwen25VLLongcat, Set::more},
        {"flux2", VERSION_FLUX2, kMistral3Flux2, Set::mistral},
        {"flux2", VERSION_FLUX2, kMistral3Flux2Saved, Set::mistral},
        {"ernie_image", VERSION_ERNIE_IMAGE, kMinistral3Ernie, Set::mistral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.file.file);
        auto loaded = llm_conditioner(c.file, c.version);
        LLMConditioningCapture capture;
        const TavrinCondition cond =
            loaded->conditioner->get_learned_condition(kThreads, request(prompt_of(c.name, c.set), &capture));
        const test::FixtureFile& reference = llm_reference(c.set);
        // Where the fixture holds the pipeline's token ids (the Mistral tokenizer made on the Python side
        // from the built-in vocabulary), the built-in tokenizer gives the same, template included, and
        // pads with the pad id after them.
        if (reference.has(std::string(c.name) + ".ids")) {
            const std::vector<float> want_ids = reference.get(std::string(c.name) + ".ids").values;
            std::vector<int> ids(want_ids.begin(), want_ids.end());
            ids.resize(std::max(ids.size(), capture.token_ids.size()), llm_pad_id(llm_prompt_recipe(c.version).arch));
            EXPECT_EQ(ids, capture.token_ids);
        }
        const test::FixtureTensor want = reference.get(std::string(c.name) + ".embeds");
        ASSERT_EQ(cond.c_crossattn.shape(), (tavrin::Shape{want.ne[0], want.ne[1]}));
        const std::vector<float>& got = cond.c_crossattn.values();
        for (float v : got)
            ASSERT_TRUE(std::isfinite(v));
        const auto e = compare(got, want.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

// The reach of the Flux.2 case on transformers' file: its query/key rows read as stored, half-split where the
// encoder rotates adjacent pairs, put the prompt rows far from the pipeline's.
TEST(LLMConditionerReference, TransformersRotaryRowsAreReordered) {
    const test::FixtureTensor want = llm_reference(Set::mistral).get("flux2.embeds");
    auto loaded = llm_conditioner(kMistral3Flux2Saved, VERSION_FLUX2, true);
    const TavrinCondition cond =
        loaded->conditioner->get_learned_condition(kThreads, request(prompt_of("flux2", Set::mistral), nullptr));
    ASSERT_EQ(cond.c_crossattn.numel(), (int64_t)want.values.size());
    const auto e = compare(cond.c_crossattn.values(), want.values);
    EXPECT_GT(e.nmse, 1e-2);
}

// The Ernie Image conditioner on the Ministral 3 GGUF at `path` gives ErnieImagePipeline's embeddings
// (normalised squared error below 1e-5), and with its query/key rows read as stored it must not.
void expect_ernie_gguf_rows(const std::string& path) {
    const test::FixtureTensor want = llm_reference(Set::mistral).get("ernie_image.embeds");
    for (const bool as_stored : {false, true}) {
        SCOPED_TRACE(as_stored ? "rows as stored" : "rows reordered");
        auto files = std::make_unique<ModelFiles>();
        ASSERT_TRUE(files->add(path, "text_encoders.llm.", VERSION_ERNIE_IMAGE));
        if (as_stored) {
            for (auto& [name, ts] : files->catalog) {
                ts.layout = LAYOUT_AS_STORED;
            }
        }
        static const TokenizerConfig no_file(nullptr);
        Loaded<LLMEmbedder> loaded(
            std::move(files), [&](ggml_backend_t backend, const TensorStorageMap& catalog, auto manager) {
                return std::make_unique<LLMEmbedder>(backend, catalog, VERSION_ERNIE_IMAGE, false, manager, no_file);
            });
        const TavrinCondition cond = loaded.conditioner->get_learned_condition(
            kThreads, request(prompt_of("ernie_image", Set::mistral), nullptr));
        ASSERT_EQ(cond.c_crossattn.numel(), (int64_t)want.values.size());
        const auto e = compare(cond.c_crossattn.values(), want.values);
        if (as_stored) {
            EXPECT_GT(e.nmse, 1e-2);
        } else {
            // Measured: the F32 file 1.2e-7, the F16 one 9.8e-7 (its products in half precision).
            std::printf("ernie gguf: nmse %.3g, largest difference %.3g\n", e.nmse, e.max_abs);
            EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        }
    }
}

// The Ernie Image Ministral 3 as a GGUF file holds it: llama.cpp's names ("blk.N.attn_q", "token_embd",
// ...) with each head's query/key rows as adjacent rotary pairs (2i, 2i + 1), where transformers keeps
// halves (i, i + 64) and the encoder rotates halves. Written here from the fixture's weights (F32, their
// F16 values exactly); the conditioner must give ErnieImagePipeline's embeddings, and with the rows read
// as stored it must not.
TEST(LLMConditionerReference, MinistralGgufRowsAreReordered) {
    const test::FixtureFile weights(std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/" + kMinistral3Ernie.file);
    const std::string from = "text_encoders.llm.model.language_model.";
    const std::pair<const char*, const char*> parts[] = {
        {"self_attn.q_proj.", "attn_q."},   {"self_attn.k_proj.", "attn_k."},
        {"self_attn.v_proj.", "attn_v."},   {"self_attn.o_proj.", "attn_output."},
        {"input_layernorm.", "attn_norm."}, {"post_attention_layernorm.", "ffn_norm."},
        {"mlp.gate_proj.", "ffn_gate."},    {"mlp.up_proj.", "ffn_up."},
        {"mlp.down_proj.", "ffn_down."},
    };
    const std::vector<std::string> names = weights.names(from);
    ASSERT_FALSE(names.empty());
    size_t bytes = 0;
    std::vector<test::FixtureTensor> tensors;
    for (const std::string& name : names) {
        tensors.push_back(weights.get(name));
        bytes += tensors.back().values.size() * sizeof(float) + ggml_tensor_overhead() + 64;
    }
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    std::vector<TensorWriteInfo> infos;
    for (size_t n = 0; n < names.size(); ++n) {
        std::string rest = names[n].substr(from.size()), gguf;
        if (rest == "embed_tokens.weight") {
            gguf = "token_embd.weight";
        } else if (rest == "norm.weight") {
            gguf = "output_norm.weight";
        } else {
            ASSERT_TRUE(rest.starts_with("layers.")) << rest;
            const size_t dot = rest.find('.', 7);
            gguf = "blk." + rest.substr(7, dot - 7) + ".";
            rest = rest.substr(dot + 1);
            bool mapped = false;
            for (const auto& [a, b] : parts) {
                if (rest.starts_with(a)) {
                    gguf += b + rest.substr(std::string(a).size());
                    mapped = true;
                }
            }
            ASSERT_TRUE(mapped) << names[n];
        }
        const test::FixtureTensor& t = tensors[n];
        const int64_t ne0 = t.ne_at(0), ne1 = t.ne_at(1);
        ggml_tensor* g = t.ne.size() == 1 ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, ne0)
                                          : ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1);
        ggml_set_name(g, gguf.c_str());
        float* out = static_cast<float*>(g->data);
        const bool rotary = gguf.ends_with("attn_q.weight") || gguf.ends_with("attn_k.weight");
        for (int64_t r = 0; r < ne1; ++r) {
            // Pairs row h + 2i + j holds halves row h + 64 j + i.
            const int64_t h = r / 128 * 128, i = (r % 128) / 2, j = r % 2;
            const int64_t src = rotary ? h + 64 * j + i : r;
            std::copy_n(t.values.data() + src * ne0, ne0, out + r * ne0);
        }
        TensorWriteInfo info;
        info.ne[0] = ne0;
        info.ne[1] = ne1;
        info.n_dims = (int32_t)t.ne.size();
        info.tensor = g;
        infos.push_back(info);
    }
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tavrin-ministral-" + std::to_string(::getpid()) + ".gguf");
    std::string error;
    ASSERT_TRUE(write_gguf_file(path.string(), infos, &error)) << error;

    expect_ernie_gguf_rows(path.string());
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The same model converted by the gguf package's writer as llama.cpp's converter writes it: the
// "mistral3" architecture and its hyperparameters, the package's own tensor names and the q/k
// permutation of LLaMA-family converters (tools/fixtures/make_ministral_gguf_fixture.py).
TEST(LLMConditionerReference, MinistralGgufOfTheGgufWriterIsReadRight) {
    const std::string path = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/ministral3_ernie.gguf";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "the Ministral 3 GGUF fixture is missing: " << path;
    }
    expect_ernie_gguf_rows(path);
}

}  // namespace
