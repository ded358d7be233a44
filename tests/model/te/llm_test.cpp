// The language-model text encoders against transformers: tiny Qwen2, Qwen2.5-VL, Qwen3, Qwen3-VL,
// Mistral, Ministral, Gemma 2, Gemma 3 and Gemma 4 models saved by tools/fixtures/make_llm_fixtures.py, read
// through the model readers and the weight-name conversion, their sizes probed from the weights.
// Also the position and mask builders on worked examples, hidden-state selection, the weight
// probe, and the refusal of inputs and weights that do not fit.
//
// Tolerance: hidden states within a normalised squared error of 1e-5 of transformers' F32 run on
// the same half-precision weights (ggml multiplies F16 weights with F16-rounded activations and
// reads GELU from a half-precision table: about 1e-7 measured, 2e-6 over Gemma 3's 1100 tokens).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/llm.h"

namespace {

using namespace te_test;
using tavrin::Tensor;
using tavrin::llm::LLMArch;

// Bound on the normalised squared error where a whole model is compared with a stored reference or
// with another backend's run. The single-block checks in LLMAttention use the tighter 1e-10
// instead, since both sides there come from the same block arithmetic.
constexpr double kTolerance = 1e-5;
constexpr int kThreads = 2;

// The function-local static opens the fixture on the first call and keeps it until the program
// ends, so the tests share one reader and may hold references into it.
const test::FixtureFile& llm_reference() {
    static const test::FixtureFile file("model/te/llm_reference.safetensors");
    return file;
}

// Returns the ids as a flat list: the element count becomes the only dimension, whatever shape the
// fixture stored. The fixture reader hands out floats, hence the conversion through ints().
Tensor<int> ids_of(const std::string& name) {
    const auto t = llm_reference().get(name + ".ids");
    return Tensor<int>({(int64_t)t.values.size()}, ints(t.values));
}

// Additive mask [n, n]: 0 where a query may look, minus infinity where it may not. The false flag
// asks the builder for the causal form; true would give all zeros, as LLMPositions.WorkedExamples
// checks.
Tensor<float> causal_mask(int64_t n) {
    return Tensor<float>({n, n}, tavrin::llm::build_attention_mask(n, false));
}

// Columns [begin, end) of the features of a [width, n] result, for every token.
std::vector<float> features(const std::vector<float>& values, int64_t width, int64_t begin, int64_t end) {
    // A token's features lie next to each other, so each pass copies one slice per token. With
    // width 48 and the range [16, 32), the first two tokens give values 16..31 and 64..79. The
    // token count comes from values.size(), which must therefore be a multiple of width; otherwise
    // the last slice would read past the end.
    std::vector<float> out;
    for (size_t row = 0; row * (size_t)width < values.size(); ++row) {
        out.insert(out.end(), values.begin() + (std::ptrdiff_t)(row * width + begin),
                   values.begin() + (std::ptrdiff_t)(row * width + end));
    }
    return out;
}

TEST(LLMEncoder, HiddenStatesMatchTransformers) {
    struct Case {
        const char* name;
        LLMArch arch;
        TavrinVersion version;
        bool caller_mask;       // the architecture's own mask is not transformers' causal one
        const char* reference;  // null: the folder's name
    };
    // One row per fixture folder, with the architecture and version it is loaded under. Only qwen2
    // needs the caller's mask: the runner's own mask for that architecture is all zeros, while the
    // reference was made with a causal one.
    const Case cases[] = {
        {"qwen2", LLMArch::QWEN2, VERSION_QWEN_IMAGE, true, nullptr},
        {"qwen25vl", LLMArch::QWEN2_5_VL, VERSION_QWEN_IMAGE, false, nullptr},
        {"qwen3", LLMArch::QWEN3, VERSION_Z_IMAGE, false, nullptr},
        {"qwen3vl", LLMArch::QWEN3_VL, VERSION_Z_IMAGE, false, nullptr},
        {"ministral", LLMArch::MINISTRAL_3_3B, VERSION_FLUX2_KLEIN, false, nullptr},
        {"mistral", LLMArch::MISTRAL_SMALL_3_2, VERSION_FLUX2, false, nullptr},
        {"gemma2", LLMArch::GEMMA2_2B, VERSION_LTXAV, false, nullptr},
        // The same weights in the GGUF export's names, norms holding 1 + weight.
        {"gemma2_gguf", LLMArch::GEMMA2_2B, VERSION_LTXAV, false, "gemma2"},
        {"gemma4", LLMArch::GEMMA4_12B, VERSION_LTXAV, false, nullptr},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own runner and reads its own weights, so sizes probed for one
        // architecture cannot carry over to the next.
        LoadedLLM llm(cpu.get(), llm_files("llm", c.name, c.version), c.arch);
        // gemma2_gguf has no reference of its own. It is held to the states of gemma2, so both
        // storage conventions must lead to the same result.
        const std::string reference = c.reference != nullptr ? c.reference : c.name;
        // The layout flag has to follow from the weights: true for the GGUF folder and false for
        // the others, gemma2 with the same architecture included. A wrong flag would treat norms
        // holding 1 + weight as plain weights, or the reverse.
        EXPECT_EQ(llm.runner->config.gemma2_gguf_layout, std::string(c.name) == "gemma2_gguf");
        const Tensor<int> ids = ids_of(reference);
        const auto expected = llm_reference().get(reference + ".hidden");
        // An empty tensor leaves the choice of mask to the runner, so the other cases test the
        // architecture's built-in mask as well as its layers.
        const Tensor<float> mask = c.caller_mask ? causal_mask(ids.numel()) : Tensor<float>();
        // The sixth argument asks for every hidden state. They come back joined along the feature
        // axis, so the first dimension is the number of states times the hidden width, the same
        // layout as the reference.
        const Tensor<float> all = llm.runner->compute(kThreads, ids, mask, {}, {}, true, false);
        // Stops the test on a wrong shape, since the comparison below works on flat value lists
        // and has no notion of tokens or states.
        ASSERT_EQ(all.shape(), (tavrin::Shape{expected.ne[0], expected.ne[1]}));
        const Error e = compare(all.values(), expected.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

TEST(LLMEncoder, Gemma3WindowedAndFullLayersMatchTransformers) {
    // 1100 tokens: layers 0-4 see 1024 keys (base 1e4), layer 5 all (base 1e6, positions / 8).
    ggml_backend_ptr cpu = cpu_backend();
    // The prompt has to be longer than the window for this test to mean anything. A window of 1024
    // shows query q the keys q - 1023 .. q, so key 0 first drops out at query 1024, and only the
    // last 76 of the 1100 tokens tell a windowed layer from a full one.
    LoadedLLM llm(cpu.get(), llm_files("llm", "gemma3", VERSION_LTXAV), LLMArch::GEMMA3_12B);
    EXPECT_TRUE(llm.runner->config.gemma_hf_layout);
    const Tensor<float> all = llm.runner->compute(kThreads, ids_of("gemma3"), {}, {}, {}, true, false);
    const auto expected = llm_reference().get("gemma3.hidden");
    // Token indices whose states the reference kept. The runner returns all 1100 tokens, so these
    // rows are picked out below, in the same order, before comparing.
    const auto rows = llm_reference().get("gemma3.rows");
    const int64_t width = expected.ne[0];
    ASSERT_EQ(all.shape(), (tavrin::Shape{width, 1100}));
    std::vector<float> picked;
    // Each r is a token index held as a float. The product r * width is also formed in float,
    // which is exact up to 2^24, so the offsets stay whole numbers for prompts and widths of this
    // size.
    for (float r : rows.values) {
        picked.insert(picked.end(), all.values().begin() + (std::ptrdiff_t)(r * width),
                      all.values().begin() + (std::ptrdiff_t)((r + 1) * width));
    }
    const Error e = compare(picked, expected.values);
    EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
}

TEST(LLMEncoder, ImageEmbeddingsAndMultiSectionPositionsMatchTransformers) {
    ggml_backend_ptr cpu = cpu_backend();
    const auto& ref = llm_reference();
    // Cuts one [width, rows] block out of a fixture tensor that may stack several along its third
    // axis; begin is the block's index, not a token or a value offset. For deep-stack data of
    // width 16 with 4 rows per block, block 1 is values 64..127. A tensor with a single block is
    // read with index 0.
    auto embeds_of = [&](const test::FixtureTensor& t, int64_t begin) {
        const int64_t width = t.ne[0], rows = t.ne[1];
        return Tensor<float>({width, rows},
                             std::vector<float>(t.values.begin() + (std::ptrdiff_t)(begin * width * rows),
                                                t.values.begin() + (std::ptrdiff_t)((begin + 1) * width * rows)));
    };
    {
        // Qwen2.5-VL: the caller's positions (three sections, plus the unused fourth) are taken as given.
        SCOPED_TRACE("qwen25vl");
        LoadedLLM llm(cpu.get(), llm_files("llm", "qwen25vl", VERSION_QWEN_IMAGE), LLMArch::QWEN2_5_VL);
        std::vector<int> positions = ints(ref.get("qwen25vl_image.positions").values);
        // The fixture holds three sections of 12 positions, 36 values, while the runner expects
        // four sections per token. Twelve zeros fill the last section and bring the count to the
        // 48 passed below; another count would be refused by build_positions.
        positions.resize(positions.size() + 12, 0);
        // The embeddings replace the token rows from index 2 on. The deep-stack and grid arguments
        // stay empty, so the positions can only come from the tensor passed last.
        const Tensor<float> all = llm.runner->compute(kThreads, ids_of("qwen25vl_image"), {},
                                                      {{2, embeds_of(ref.get("qwen25vl_image.embeds"), 0)}}, {}, true,
                                                      false, {}, {}, Tensor<int>({48}, positions));
        const Error e = compare(all.values(), ref.get("qwen25vl_image.hidden").values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
    {
        // Qwen3-VL: positions from the image grid (2 x 2 merged patches at tokens 2..5), deep-stack
        // embeddings added after layers 0 and 1.
        SCOPED_TRACE("qwen3vl");
        LoadedLLM llm(cpu.get(), llm_files("llm", "qwen3vl", VERSION_Z_IMAGE), LLMArch::QWEN3_VL);
        const auto deepstack = ref.get("qwen3vl_image.deepstack");
        // The outer deep-stack list is indexed by layer: its first entry is added after layer 0,
        // its second after layer 1, both from token 2 on. No position tensor is passed, so the
        // runner has to derive the positions from the grid.
        const Tensor<float> all = llm.runner->compute(
            kThreads, ids_of("qwen3vl_image"), {}, {{2, embeds_of(ref.get("qwen3vl_image.embeds"), 0)}}, {}, true,
            false, {{{2, embeds_of(deepstack, 0)}}, {{2, embeds_of(deepstack, 1)}}},
            {tavrin::llm::ImageGrid{2, 4, 4, 4}});
        // 12 tokens, each with three states of width 16: h_0, h_1 and the final one. The column
        // arithmetic below relies on this layout.
        ASSERT_EQ(all.numel(), 12 * 48);
        // transformers records a layer's output before its deep-stack addition; h_1 here includes it.
        const std::vector<float> expected = ref.get("qwen3vl_image.hidden").values;
        // States 0 and 2 are compared as stored: columns 0..15 and 32..47 of every token. State 1
        // needs a correction first and is handled separately.
        for (int64_t k : {0, 2}) {
            const Error e =
                compare(features(all.values(), 48, k * 16, (k + 1) * 16), features(expected, 48, k * 16, (k + 1) * 16));
            EXPECT_LT(e.nmse, kTolerance) << "h" << k << " max abs " << e.max_abs;
        }
        // Brings the reference to the runner's convention. After features() the rows are 16 wide,
        // so token 2 starts at value 32, and the 64 values added cover tokens 2..5. The first 64
        // deep-stack values are block 0, the one belonging to layer 0.
        std::vector<float> h1 = features(expected, 48, 16, 32);
        for (size_t i = 0; i < 4 * 16; ++i) {
            h1[2 * 16 + i] += deepstack.values[i];
        }
        const Error e = compare(features(all.values(), 48, 16, 32), h1);
        EXPECT_LT(e.nmse, kTolerance) << "h1 max abs " << e.max_abs;
    }
}

TEST(LLMEncoder, HiddenStateSelection) {
    // qwen3 has 2 layers: reference columns h0 | h1 | final, and the last layer's output apart.
    ggml_backend_ptr cpu = cpu_backend();
    LoadedLLM llm(cpu.get(), llm_files("llm", "qwen3", VERSION_Z_IMAGE), LLMArch::QWEN3);
    const Tensor<int> ids = ids_of("qwen3");
    const auto& ref = llm_reference();
    const std::vector<float> all = ref.get("qwen3.hidden").values;
    const int64_t H = 16;
    // The reference rows are three states wide. h_1 takes columns 16..31 and the final state
    // 32..47; h_0 is not needed, since no selection below returns it.
    const std::vector<float> h1 = features(all, 3 * H, H, 2 * H);
    const std::vector<float> final_out = features(all, 3 * H, 2 * H, 3 * H);
    std::vector<float> h1_final;
    // Several selected states are joined per token, not one after the other: token 0 gives 16
    // values of h_1 and then 16 of the final state, followed by token 1. Appending the two whole
    // lists would hold the same numbers in the wrong order.
    for (size_t t = 0; t < 12; ++t) {
        h1_final.insert(h1_final.end(), h1.begin() + (std::ptrdiff_t)(t * H),
                        h1.begin() + (std::ptrdiff_t)((t + 1) * H));
        h1_final.insert(h1_final.end(), final_out.begin() + (std::ptrdiff_t)(t * H),
                        final_out.begin() + (std::ptrdiff_t)((t + 1) * H));
    }
    struct Case {
        const char* what;
        std::set<int> out_layers;
        std::vector<float> expected;
    };
    // An index k from 1 to L means the output after k layers, and L + 1 means the normalised final
    // state. With L = 2, index 2 is the last layer before the norm, which the all-states output
    // does not contain, so it has its own reference. Index 0 is ignored here even though h_0
    // appears in the all-states output.
    const Case cases[] = {
        {"empty set: final", {}, final_out},
        {"L + 1: final", {3}, final_out},
        {"L: last layer before the norm", {2}, ref.get("qwen3.last").values},
        {"1 and L + 1", {1, 3}, h1_final},
        {"values outside 1 .. L + 1 ignored", {-1, 0, 1, 9}, h1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The all-states flag has to be false, so that out_layers alone decides what is returned.
        const Tensor<float> out = llm.runner->compute(kThreads, ids, {}, {}, c.out_layers, false, false);
        const Error e = compare(out.values(), c.expected);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

TEST(LLMEncoder, PaddedPromptAgreesOnFlashMatrixAndRemotePaths) {
    // The conditioners' mask: causal, padding keys hidden, both with the finite blocked value M
    // (bits 0xFE7FFFFF), so a padded future key holds 2M. ggml's fused kernel (here on the loopback
    // RPC device) reads the mask in half precision; the CPU's own kernel and the matrix-product path
    // read it in F32. All three must give the same finite states.
    uint32_t bits = 0xFE7FFFFFu;
    float blocked;
    std::memcpy(&blocked, &bits, sizeof(blocked));
    const Tensor<int> ids = ids_of("qwen3");
    const int64_t n = ids.numel();
    // The last four of the 12 tokens count as padding, so keys 0..7 are real.
    const int64_t real = n - 4;
    std::vector<float> mask((size_t)(n * n));
    // Rows are queries and columns are keys; the padding and causal terms add up. For query 9,
    // keys 0..7 hold 0, keys 8 and 9 hold M, and keys 10 and 11 hold 2M. Key 0 stays open to every
    // query, so no soft-max row is blocked completely, which could otherwise turn the states into
    // NaN.
    for (int64_t q = 0; q < n; ++q) {
        for (int64_t k = 0; k < n; ++k) {
            mask[(size_t)(q * n + k)] = (k >= real ? blocked : 0.0f) + (k > q ? blocked : 0.0f);
        }
    }
    const Tensor<float> additive({n, n}, mask);
    // Both backends are created before the loop because the cases and the runners hold raw
    // pointers to them; they must outlive each LoadedLLM.
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr remote = rpc_backend(0);
    struct Case {
        const char* what;
        ggml_backend_t backend;
        bool flash;
    };
    const Case cases[] = {
        {"matrix product", cpu.get(), false},
        {"CPU flash kernel", cpu.get(), true},
        {"ggml flash on the RPC device", remote.get(), true},
        {"matrix product on the RPC device", remote.get(), false},
    };
    // Holds the first case's output, the CPU matrix product, and serves as the reference for the
    // rest. The stored qwen3 states do not apply, as they were made without hidden padding keys.
    Tensor<float> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedLLM llm(c.backend, llm_files("llm", "qwen3", VERSION_Z_IMAGE), LLMArch::QWEN3);
        llm.runner->set_flash_attention_enabled(c.flash);
        const Tensor<float> out = llm.runner->compute(kThreads, ids, additive, {}, {}, false, false);
        ASSERT_EQ(out.numel(), 16 * n);
        // Checked for every case and not left to the comparison: the first case has nothing to be
        // compared with, so this is its only check on the values.
        for (float v : out.values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
        if (first.empty()) {
            first = out;
        } else {
            const Error e = compare(out.values(), first.values());
            EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        }
    }
}

TEST(LLMPositions, WorkedExamples) {
    // Only the architecture is set, the other fields keep their defaults. It decides whether a
    // token gets one position or four.
    tavrin::llm::LLMConfig qwen3;
    qwen3.arch = LLMArch::QWEN3;
    tavrin::llm::LLMConfig qwen2;
    qwen2.arch = LLMArch::QWEN2;
    tavrin::llm::LLMConfig qwen3vl;
    qwen3vl.arch = LLMArch::QWEN3_VL;
    std::string error;
    std::vector<int32_t> pos;

    // The same vector serves all calls, so build_positions has to replace its contents; leftovers
    // from an earlier call would fail the comparisons.
    ASSERT_TRUE(tavrin::llm::build_positions(qwen3, 5, {}, {}, pos, error)) << error;
    EXPECT_EQ(pos, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(tavrin::llm::build_positions(qwen2, 5, {}, {}, pos, error)) << error;
    // Four sections of five: the plain count three times, then a section of zeros. Text tokens
    // have the same position in all three used sections.
    EXPECT_EQ(pos, (std::vector<int32_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0}));

    // One image of 4 x 4 patches (2 x 2 after merging) at tokens 2..5 of 8.
    ASSERT_TRUE(tavrin::llm::build_positions(qwen3vl, 8, {tavrin::llm::ImageGrid{2, 4, 4, 4}}, {}, pos, error))
        << error;
    // A grid gives the first token, the token count, and the patch rows and columns before
    // merging. The image starts at position 2: the temporal section repeats 2, height goes 2, 2,
    // 3, 3 and width 2, 3, 2, 3. Text resumes at 2 + max(2, 2) = 4, so token 6 gets position 4: a
    // shift of span 2 minus size 4, or -2.
    EXPECT_EQ(pos, (std::vector<int32_t>{0, 1, 2, 2, 2, 2, 4, 5,     // temporal
                                         0, 1, 2, 2, 3, 3, 4, 5,     // height
                                         0, 1, 2, 3, 2, 3, 4, 5,     // width
                                         0, 0, 0, 0, 0, 0, 0, 0}));  // extra

    // A wide image: its span is its column count; later tokens shift by span - size.
    ASSERT_TRUE(tavrin::llm::build_positions(qwen3vl, 8, {tavrin::llm::ImageGrid{1, 3, 2, 6}}, {}, pos, error))
        << error;
    // 2 x 6 patches merge to 1 x 3 tokens. The span is max(1, 3) = 3, equal to the token count, so
    // the shift is 0 and token 4 keeps position 4. Taking the row count as the span would put it
    // at 2.
    EXPECT_EQ(std::vector<int32_t>(pos.begin(), pos.begin() + 8), (std::vector<int32_t>{0, 1, 1, 1, 4, 5, 6, 7}));
    // Values 16..23 are the third section, width. The three image columns count 1, 2, 3, so this
    // section looks the same as plain text.
    EXPECT_EQ(std::vector<int32_t>(pos.begin() + 16, pos.begin() + 24), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Causal for qwen3; zeros for qwen2 (bidirectional).
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> causal = tavrin::llm::build_attention_mask(3, false);
    EXPECT_EQ(causal, (std::vector<float>{0, -inf, -inf, 0, 0, -inf, 0, 0, 0}));
    EXPECT_EQ(tavrin::llm::build_attention_mask(3, true), std::vector<float>(9, 0.0f));
}

TEST(LLMPositions, SlidingWindowMask) {
    // Windows {128, 0} over 200 tokens: query 150 sees keys 23 .. 150 on the windowed layers and
    // 0 .. 150 on the others.
    const int64_t n = 200;
    const std::vector<float> full = tavrin::llm::build_attention_mask(n, false);
    const std::vector<float> sliding = tavrin::llm::build_sliding_mask(full, n, 128);
    // Lists the keys a query can see. An entry counts as visible only when it is exactly 0, which
    // is what the mask builder writes for open keys.
    auto visible = [&](const std::vector<float>& mask, int64_t q) {
        std::vector<int64_t> keys;
        for (int64_t k = 0; k < n; ++k) {
            if (mask[(size_t)(q * n + k)] == 0.0f) {
                keys.push_back(k);
            }
        }
        return keys;
    };
    const auto windowed = visible(sliding, 150);
    // The window includes the query itself: 150 - 127 = 23 is the oldest key and 150 the newest,
    // 128 in all. Treating the window as 128 earlier keys plus the query would give 129.
    ASSERT_EQ(windowed.size(), 128u);
    EXPECT_EQ(windowed.front(), 23);
    EXPECT_EQ(windowed.back(), 150);
    const auto everything = visible(full, 150);
    EXPECT_EQ(everything.size(), 151u);
    // A window of 0 means no limit, so the mask has to come back unchanged, not fully blocked.
    EXPECT_EQ(tavrin::llm::build_sliding_mask(full, n, 0), full);
}

TEST(LLMPositions, RefusesBadGridsAndPositionCounts) {
    tavrin::llm::LLMConfig qwen3vl;
    qwen3vl.arch = LLMArch::QWEN3_VL;
    // Keeps the default architecture. The count expected in the last case, 32 for 8 tokens, shows
    // that this default takes four positions per token.
    tavrin::llm::LLMConfig qwen25vl;
    struct Case {
        const char* what;
        const tavrin::llm::LLMConfig* params;
        std::vector<tavrin::llm::ImageGrid> grids;
        Tensor<int> position_ids;
        const char* message;
    };
    // All cases use a sequence of 8 tokens. A grid at 6 with 4 tokens would end at 10. 4 x 4
    // patches merge to 4 tokens, not 3. A single patch row halves to 0, so that grid yields 0
    // tokens and matches its stated size of 0; comparing the counts alone would let it through,
    // yet it has to be refused.
    const Case cases[] = {
        {"grid past the end", &qwen3vl, {tavrin::llm::ImageGrid{6, 4, 4, 4}}, {}, "leaves the 8-token sequence"},
        {"negative index", &qwen3vl, {tavrin::llm::ImageGrid{-1, 4, 4, 4}}, {}, "leaves the 8-token sequence"},
        {"size does not match the grid",
         &qwen3vl,
         {tavrin::llm::ImageGrid{0, 3, 4, 4}},
         {},
         "does not give its 3 tokens"},
        {"grid smaller than a merge", &qwen3vl, {tavrin::llm::ImageGrid{0, 0, 1, 4}}, {}, "does not give its 0 tokens"},
        {"position ids of another count",
         &qwen25vl,
         {},
         Tensor<int>({8}, std::vector<int>(8, 0)),
         "position ids hold 8 values, expected 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        std::vector<int32_t> pos;
        // A refusal is a false return plus a text in error. The string is new for each case, so
        // the message cannot stem from an earlier one.
        EXPECT_FALSE(tavrin::llm::build_positions(*c.params, 8, c.grids, c.position_ids, pos, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(LLMEncoder, RefusesInputsThatDoNotFit) {
    ggml_backend_ptr cpu = cpu_backend();
    LoadedLLM llm(cpu.get(), llm_files("llm", "qwen3vl", VERSION_Z_IMAGE), LLMArch::QWEN3_VL);
    const Tensor<int> ids = ids_of("qwen3vl");  // 12 tokens, width 16, vocabulary 64
    const Tensor<float> row({16, 1}, std::vector<float>(16, 0.5f));
    const Tensor<float> two_rows({16, 2}, std::vector<float>(32, 0.5f));
    struct Case {
        const char* what;
        Tensor<int> ids;
        Tensor<float> mask;
        tavrin::llm::LLMRunner::Embeds images;
        std::vector<tavrin::llm::LLMRunner::Embeds> deepstack;
        std::vector<tavrin::llm::ImageGrid> grids;
        const char* message;
    };
    // Each case breaks one rule for a 12-token prompt and leaves the other inputs valid or empty.
    // Ids run from 0 to 63, so 64 is the first bad one. Two image rows at token 11 would end at
    // 13. Rows at 2..3 and at 3 share token 3. A mask needs 12 x 12 = 144 values, so 12 are too
    // few.
    const Case cases[] = {
        {"id past the table", Tensor<int>({2}, {1, 64}), {}, {}, {}, {}, "token id 64 is outside the table of 64 rows"},
        {"negative id", Tensor<int>({2}, {-1, 1}), {}, {}, {}, {}, "token id -1"},
        {"no ids", Tensor<int>(), {}, {}, {}, {}, "expected token ids of 1 to 5 dimensions"},
        {"batch of two", Tensor<int>({2, 2}, {1, 2, 3, 4}), {}, {}, {}, {}, "batch of 1"},
        {"prompt past the context",
         Tensor<int>({tavrin::llm::kMaxPromptTokens + 1}),
         {},
         {},
         {},
         {},
         "longer than the encoder's context of 8192 tokens"},
        {"mask of another size",
         ids,
         Tensor<float>({12}, std::vector<float>(12, 0.0f)),
         {},
         {},
         {},
         "an attention mask of 12 values does not fit 12 tokens"},
        {"image past the end", ids, {}, {{11, two_rows}}, {}, {}, "leaves the 12-token sequence"},
        {"overlapping images", ids, {}, {{2, two_rows}, {3, row}}, {}, {}, "overlaps another"},
        {"image of another width",
         ids,
         {},
         {{0, Tensor<float>({8, 1}, std::vector<float>(8, 0.0f))}},
         {},
         {},
         "image embeddings must be [16, m]"},
        {"image without rows", ids, {}, {{0, Tensor<float>({16, 0})}}, {}, {}, "image embeddings must be [16, m]"},
        {"deep-stack past the end", ids, {}, {}, {{}, {{12, row}}}, {}, "deep-stack embedding"},
        {"grid past the end", ids, {}, {}, {}, {tavrin::llm::ImageGrid{10, 4, 4, 4}}, "leaves the 12-token sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case, so that a message logged by an earlier refusal cannot satisfy
        // the check.
        tavrin_test::LogCapture log;
        // Bad input gives an empty tensor and a logged error, not an exception. One runner goes
        // through all the cases and is used again below, so a refusal must also leave it able to
        // compute.
        EXPECT_TRUE(
            llm.runner->compute(kThreads, c.ids, c.mask, c.images, {}, false, false, c.deepstack, c.grids).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
    // Ids of five dimensions (the extra ones 1) give the result of the plain list, with the rank
    // of the ids plus one.
    const Tensor<float> five =
        llm.runner->compute(kThreads, Tensor<int>({12, 1, 1, 1, 1}, ids.values()), {}, {}, {}, false, false);
    // The hidden width comes in front of the dimensions of the ids, so five dimensions of ids give
    // six in the result.
    EXPECT_EQ(five.shape(), (tavrin::Shape{16, 12, 1, 1, 1, 1}));
    EXPECT_EQ(five.values(), llm.runner->compute(kThreads, ids, {}, {}, {}, false, false).values());

    // Deep-stack lists past the last layer and empty entries change nothing.
    const Tensor<float> plain = llm.runner->compute(kThreads, ids, {}, {}, {}, false, false);
    // The fixture has two layers, so list entries 2 and 3 belong to no layer. Entries 0 and 1 are
    // empty and add nothing.
    const Tensor<float> padded =
        llm.runner->compute(kThreads, ids, {}, {}, {}, false, false, {{}, {}, {{0, row}}, {{0, row}}});
    // Needed before the comparison: if both calls were refused, two empty results would compare
    // equal and the test would pass without having checked anything.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.values(), padded.values());
}

TEST(LLMEncoder, RefusesWeightsThatDoNotFitTheConfiguration) {
    ggml_backend_ptr cpu = cpu_backend();
    // Builds a catalog record with a name, a type and a shape but no data behind it. Dimensions
    // not given keep the default of 1, which is why the messages below show four sizes.
    auto record = [](const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = (int32_t)ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        return ts;
    };
    struct Case {
        const char* what;
        LLMArch arch;
        std::string rename_from, rename_to;   // applied to the qwen3 fixture's records
        std::vector<TensorStorage> replaced;  // records put in place of the fixture's
        const char* message;
    };
    const std::string layer0 = std::string(kLLMPrefix) + ".model.layers.0.";
    // The MLP width is probed as 32 from the other weights, so an up projection of 48 contradicts
    // it. A key projection of 96 rows makes 3 key/value heads of 32, and 2 query heads cannot be
    // shared among 3. The last case loads Qwen3 weights as an expert architecture, whose expert
    // weights are then absent.
    const Case cases[] = {
        {"an MLP of another width",
         LLMArch::QWEN3,
         "",
         "",
         {record(layer0 + "mlp.up_proj.weight", {16, 48})},
         "weight 'text_encoders.llm.model.layers.0.mlp.up_proj.weight' has shape [16, 48, 1, 1], the probed model "
         "needs [16, 32, 1, 1]"},
        {"a missing weight",
         LLMArch::QWEN3,
         layer0 + "mlp.down_proj.weight",
         "x",
         {},
         "weight 'text_encoders.llm.model.layers.0.mlp.down_proj.weight' is missing"},
        {"heads that do not group",
         LLMArch::QWEN3,
         "",
         "",
         {record(layer0 + "self_attn.k_proj.weight", {16, 96})},
         "query heads (2) are not a multiple of key/value heads (3)"},
        {"expert layers without their weights",
         LLMArch::GPT_OSS_20B,
         "",
         "",
         {},
         "weight 'text_encoders.llm.model.layers.0.mlp.experts.down_proj.bias' is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelFiles files = llm_files("llm", "qwen3", VERSION_Z_IMAGE);
        TensorStorageMap catalog;
        // Copies the fixture's catalog and changes at most one name on the way. Renaming a record
        // makes its weight missing under the name the runner looks for, while everything else
        // stays intact.
        for (const auto& [name, ts] : files.catalog) {
            catalog.insert({name == c.rename_from ? c.rename_to : name, ts});
        }
        // The fixture's record is erased first, so that the insert does not meet an entry already
        // stored under the same name.
        for (const TensorStorage& ts : c.replaced) {
            catalog.erase(ts.name);
            catalog.insert({ts.name, ts});
        }
        // Starts after the files have been read, so the messages captured come from building and
        // using the runner.
        tavrin_test::LogCapture log;
        tavrin::llm::LLMRunner runner(c.arch, cpu.get(), catalog, kLLMPrefix, false);
        EXPECT_FALSE(runner.valid());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        // A runner that refused its weights can still be called: compute has to return an empty
        // tensor and must not touch weights that were never set up.
        EXPECT_TRUE(runner.compute(kThreads, Tensor<int>({1}, {1}), {}, {}, {}, false, false).empty());
    }

    // A Qwen3.5 delta-rule layer without its weights is refused the same way.
    TensorStorageMap catalog;
    // Two records are enough: the convolution weight marks layer 0 as a delta-rule layer and the
    // embedding table gives the width and the vocabulary. The layer's other weights are then
    // missing, so the check below looks for the message's ending and not for a particular name.
    for (const auto& r : {record(layer0 + "linear_attn.conv1d.weight", {4, 1, 64}),
                          record(std::string(kLLMPrefix) + ".model.embed_tokens.weight", {16, 64})}) {
        catalog.insert({r.name, r});
    }
    tavrin_test::LogCapture log;
    EXPECT_FALSE(tavrin::llm::LLMRunner(LLMArch::QWEN3_5, cpu.get(), catalog, kLLMPrefix, false).valid());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "is missing from the model files")) << log.dump();
}

// One attention block on the CPU, weights set by name, for checks of its variants against each
// other and against closed forms.
class AttentionHarness : public GGMLRunner {
public:
    // The manager comes in as a default argument because the base class is constructed before the
    // members, and both have to hold the same object. A caller normally passes only the backend
    // and the configuration.
    AttentionHarness(
        ggml_backend_t backend, const tavrin::llm::LLMConfig& p,
        std::shared_ptr<tavrin::StaticResidencyManager> m = std::make_shared<tavrin::StaticResidencyManager>())
        : GGMLRunner(backend, m), manager(m), attn(p, true) {
        // The order matters: init creates the block's tensors, get_param_tensors lists them under
        // the attn prefix, and add_params hands them to the manager on the backend. Only then can
        // set() write to them. The empty storage map means that no weight file is consulted.
        EXPECT_TRUE(attn.init(get_params_ctx(), TensorStorageMap(), "attn"));
        attn.get_param_tensors(tensors, "attn");
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : tensors) {
            all.push_back(t);
        }
        EXPECT_TRUE(manager->add_params(all, backend));
    }
    std::string get_desc() override { return "attention"; }

    // Takes the name without the attn prefix; an unknown name throws from at(). Only the element
    // count is checked, and the floats are copied as raw bytes, so the tensor has to be F32. It
    // may be called again between runs, as the sink checks do.
    void set(const std::string& name, const std::vector<float>& values) {
        ggml_tensor* t = tensors.at("attn." + name);
        ASSERT_EQ((int64_t)values.size(), ggml_nelements(t)) << name;
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }

    // x [H, n]; positions 0 .. n - 1; causal mask; rotary tables [r, n] when given.
    Tensor<float> run(const Tensor<float>& x, const Tensor<float>& cos = {}, const Tensor<float>& sin = {}) {
        const int64_t n = x.shape()[1];
        std::vector<int> pos((size_t)n);
        for (int64_t i = 0; i < n; ++i) {
            pos[(size_t)i] = (int)i;
        }
        // Builds the graph when compute asks for it. It captures by reference, so x, the tables
        // and pos have to stay alive until compute returns, which they do inside run().
        auto build = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* xin = make_input_tensor(x);
            ggml_tensor* p = make_input_tensor(Tensor<int>({n}, pos));
            ggml_tensor* mask = make_input_tensor(Tensor<float>({n, n}, tavrin::llm::build_attention_mask(n, false)));
            // Null tables make the block apply its own rotation from the positions p; given tables
            // take the place of that rotation. cos and sin belong together and should be passed
            // both or not at all.
            ggml_tensor* c = cos.empty() ? nullptr : make_input_tensor(cos);
            ggml_tensor* s = sin.empty() ? nullptr : make_input_tensor(sin);
            GGMLRunnerContext ctx = get_context(gf);
            ggml_build_forward_expand(gf, attn.forward(&ctx, xin, p, mask, false, c, s));
            return gf;
        };
        // The result is read back with two dimensions, [H, n], the shape of x, so outputs of
        // different variants can be compared value by value.
        return take_output_tensor(compute(build, kThreads, false, false), 2);
    }

    // The object the base class uses as well; kept here so that the constructor can register the
    // tensors with it.
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    tavrin::llm::Attention attn;
    // Full names, prefix included, to the block's tensors. The pointers are not owned: the tensors
    // belong to the runner's parameter context.
    std::map<std::string, ggml_tensor*> tensors;
};

// A fixed seed gives the same values on every run. The standard leaves the algorithm of
// normal_distribution to the library, so the numbers can differ between platforms; the tests
// therefore compare only results made from the same values, never stored ones.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 0.3f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

// Rotary tables [r, n] of angle p * base^(-i / r) for pair i at position p.
std::pair<Tensor<float>, Tensor<float>> rotary_tables(int64_t r, int64_t n, double base) {
    // One row of r pairs per position, so pair i of position p sits at p * r + i.
    std::vector<float> c((size_t)(r * n)), s((size_t)(r * n));
    for (int64_t p = 0; p < n; ++p) {
        for (int64_t i = 0; i < r; ++i) {
            // With r = 8 and base 1e6, pair 0 turns by p radians and pair 4 by p * 1e6^(-1/2) = p
            // / 1000. The angle is formed in double and only its cosine and sine are rounded to
            // float, so the tables add little error of their own.
            const double angle = (double)p * std::pow(base, -(double)i / (double)r);
            c[(size_t)(p * r + i)] = (float)std::cos(angle);
            s[(size_t)(p * r + i)] = (float)std::sin(angle);
        }
    }
    return {Tensor<float>({r, n}, c), Tensor<float>({r, n}, s)};
}

// Two query heads of 16 share one key/value head. On a hidden size of 16 this makes the query
// projection 16 to 32, key and value 16 to 16, and the output 32 to 16; the weight lists in the
// test have to match these sizes. Biases and query/key norms are off so that the variants differ
// only in what a check switches on.
tavrin::llm::LLMConfig attention_params(LLMArch arch) {
    tavrin::llm::LLMConfig p;
    p.arch = arch;
    p.hidden_size = 16;
    p.num_heads = 2;
    p.num_kv_heads = 1;
    p.head_dim = 16;
    p.qkv_bias = false;
    p.qk_norm = false;
    p.rope_theta = {600000.0f};
    p.max_position_embeddings = 4096;
    return p;
}

TEST(LLMAttention, VariantsAgreeWithClosedForms) {
    ggml_backend_ptr cpu = cpu_backend();
    const int64_t n = 6, H = 16, hd = 16;
    const Tensor<float> x({H, n}, random_values((size_t)(H * n), 1, 1.0f));
    // Each weight has its own seed. Equal key and value weights would hide a mix-up of the two.
    const std::vector<float> wq = random_values(32 * 16, 2), wk = random_values(16 * 16, 3),
                             wv = random_values(16 * 16, 4), wo = random_values(16 * 32, 5);
    auto set_split = [&](AttentionHarness& a) {
        a.set("q_proj.weight", wq);
        a.set("k_proj.weight", wk);
        a.set("v_proj.weight", wv);
        a.set("o_proj.weight", wo);
    };

    // Caller tables rotate as the built-in NEOX rotation: full heads (qwen3, base 1e6) and a
    // rotated half (llada2 with its fused projection, base rope_theta over the rotated width).
    AttentionHarness plain(cpu.get(), attention_params(LLMArch::QWEN3));
    set_split(plain);
    const auto [cos_full, sin_full] = rotary_tables(hd / 2, n, 1e6);
    // Output of the plain block with its built-in rotation, the baseline that the fused, gated and
    // sink variants are measured against.
    const Tensor<float> builtin = plain.run(x);
    EXPECT_LT(compare(plain.run(x, cos_full, sin_full).values(), builtin.values()).nmse, 1e-10);

    tavrin::llm::LLMConfig fused_params = attention_params(LLMArch::LLADA2_MOE);
    fused_params.fused_qkv = true;
    fused_params.partial_rotary_factor = 0.5f;
    AttentionHarness fused(cpu.get(), fused_params);
    // The fused weight holds the rows of query, key and value in that order: 32 + 16 + 16 = 64
    // rows of 16 inputs. Output rows are contiguous in memory, so appending the three lists builds
    // it.
    std::vector<float> wqkv = wq;
    wqkv.insert(wqkv.end(), wk.begin(), wk.end());
    wqkv.insert(wqkv.end(), wv.begin(), wv.end());
    fused.set("query_key_value.weight", wqkv);
    fused.set("o_proj.weight", wo);
    // A factor of 0.5 rotates 8 of a head's 16 values, which is 4 pairs, hence hd / 4. The
    // exponents run over those 4 pairs and not over the full head.
    const auto [cos_half, sin_half] = rotary_tables(hd / 4, n, 600000.0);
    EXPECT_LT(compare(fused.run(x).values(), fused.run(x, cos_half, sin_half).values()).nmse, 1e-10);
    // The fused projection splits into the separate ones.
    EXPECT_LT(compare(fused.run(x, cos_full, sin_full).values(), builtin.values()).nmse, 1e-10);

    // Qwen3.5's output gate: gate rows of zero give sigmoid(0) = 1/2 of the plain output.
    AttentionHarness gated(cpu.get(), attention_params(LLMArch::QWEN3_5));
    // The gated query projection has twice the rows, arranged per head: 16 query rows and then 16
    // gate rows for head 0, then the same for head 1. Putting all query rows before all gate rows
    // would give head 0 the queries of head 1 as its gate.
    std::vector<float> wq_gated;
    for (int64_t h = 0; h < 2; ++h) {
        wq_gated.insert(wq_gated.end(), wq.begin() + h * hd * H, wq.begin() + (h + 1) * hd * H);
        wq_gated.insert(wq_gated.end(), (size_t)(hd * H), 0.0f);
    }
    gated.set("q_proj.weight", wq_gated);
    gated.set("k_proj.weight", wk);
    gated.set("v_proj.weight", wv);
    gated.set("o_proj.weight", wo);
    std::vector<float> half = builtin.values();
    for (float& v : half) {
        v *= 0.5f;
    }
    // The tables used for the baseline are passed here too, so a different built-in rotation
    // cannot enter and the factor of one half comes from the gate alone.
    EXPECT_LT(compare(gated.run(x, cos_full, sin_full).values(), half).nmse, 1e-10);

    // GPT-OSS sinks: a sink of -1e30 leaves the soft-max alone; one of 1e4 takes all the weight,
    // leaving the output projection's bias.
    tavrin::llm::LLMConfig oss_params = attention_params(LLMArch::GPT_OSS_20B);
    oss_params.o_proj_bias = true;
    AttentionHarness oss(cpu.get(), oss_params);
    set_split(oss);
    const std::vector<float> bias = random_values(16, 6);
    oss.set("o_proj.bias", bias);
    std::vector<float> plain_with_bias = builtin.values();
    // The output is [16, n] with a token's features side by side, so i % 16 is the feature index
    // and every token receives the same bias.
    for (size_t i = 0; i < plain_with_bias.size(); ++i) {
        plain_with_bias[i] += bias[i % 16];
    }
    // One sink per query head. A score of -1e30 has an exponential of zero, so the sink takes no
    // share and the weights over the real keys are unchanged.
    oss.set("sinks", std::vector<float>(2, -1e30f));
    EXPECT_LT(compare(oss.run(x, cos_full, sin_full).values(), plain_with_bias).nmse, 1e-10);
    // This score is far above those of the real keys, so their weights vanish. The sink itself
    // contributes no value vector, the output projection receives zeros, and each token is left
    // with the bias.
    oss.set("sinks", std::vector<float>(2, 1e4f));
    std::vector<float> only_bias;
    for (int64_t t = 0; t < n; ++t) {
        only_bias.insert(only_bias.end(), bias.begin(), bias.end());
    }
    EXPECT_LT(compare(oss.run(x, cos_full, sin_full).values(), only_bias).nmse, 1e-10);
}

TEST(LLMEncoder, ImageRowsReplaceTokenRows) {
    // h_0 (qwen3 does not scale its embeddings) shows the spliced rows directly.
    ggml_backend_ptr cpu = cpu_backend();
    LoadedLLM llm(cpu.get(), llm_files("llm", "qwen3", VERSION_Z_IMAGE), LLMArch::QWEN3);
    const Tensor<int> ids = ids_of("qwen3");
    const int64_t H = 16, n = 12, width = 3 * H;
    // h_0 without any image, taken from the all-states output as the first 16 of each token's 48
    // columns. It is the base into which the expected rows are copied.
    const std::vector<float> plain =
        features(llm.runner->compute(kThreads, ids, {}, {}, {}, true, false).values(), width, 0, H);
    struct Case {
        const char* what;
        int position;
        int64_t rows;
    };
    // The first two cases end exactly at the prompt's last token, 0 + 12 and 9 + 3, the furthest
    // an image may reach. The third leaves token rows on both sides, which have to stay as they
    // were.
    for (const Case& c : {Case{"all rows", 0, n}, Case{"the last rows", (int)(n - 3), 3}, Case{"inside", 4, 2}}) {
        SCOPED_TRACE(c.what);
        const std::vector<float> image = random_values((size_t)(H * c.rows), 9);
        const std::vector<float> h0 = features(
            llm.runner->compute(kThreads, ids, {}, {{c.position, Tensor<float>({H, c.rows}, image)}}, {}, true, false)
                .values(),
            width, 0, H);
        std::vector<float> expected = plain;
        std::copy(image.begin(), image.end(), expected.begin() + c.position * H);
        // Compared for exact equality: splicing copies rows and does no arithmetic on them, so
        // even a rounding difference would mean that the rows took another path.
        EXPECT_EQ(h0, expected);
    }
}

TEST(LLMProbe, ReadsSizesFromTheWeights) {
    // Adds a record with a name and a shape only. The probe works on the catalog and reads no
    // weight data, so nothing more is needed.
    auto add = [](TensorStorageMap& map, const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = (int32_t)ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        map.insert({name, ts});
    };
    const std::string p = "te";
    // Passed by reference: the probe may clear it when a tower is asked for but cannot be used.
    // False here means that vision is not wanted, which the first checks rely on.
    bool vision = false;

    // Nothing stored: the preset with no layers.
    TensorStorageMap empty;
    tavrin::llm::LLMConfig params = tavrin::llm::probe_llm_config(empty, p, LLMArch::GEMMA2_2B, vision);
    EXPECT_EQ(params.num_layers, 0);
    EXPECT_EQ(params.hidden_size, 2304);
    EXPECT_EQ(params.vocab_size, 256000);
    EXPECT_TRUE(params.norm_unit_offset);

    // Vision blocks do not count as layers; text layer indices do.
    TensorStorageMap map;
    // Only the highest index is stored: the depth is that index plus one, so block 31 means 32
    // vision blocks and layer 11 means 12 text layers. Layer 40 lies under another prefix and must
    // not count. The tower is reported as present even though vision was not asked for.
    add(map, "te.visual.blocks.31.attn.qkv.weight", {8, 24});
    add(map, "te.model.layers.11.input_layernorm.weight", {8});
    add(map, "other.model.layers.40.input_layernorm.weight", {8});
    params = tavrin::llm::probe_llm_config(map, p, LLMArch::QWEN2_5_VL, vision);
    EXPECT_EQ(params.num_layers, 12);
    EXPECT_EQ(params.vision.num_layers, 32);
    EXPECT_TRUE(params.has_vision_weights);

    // Qwen3 with 28 layers has 16 query heads, with 36 the preset's 32 (no projections stored).
    for (auto [layers, heads] : {std::pair<int, int>{28, 16}, {36, 32}}) {
        TensorStorageMap m;
        // Only a norm of the last layer is stored, so the head count can follow from nothing but
        // the layer count.
        add(m, "te.model.layers." + std::to_string(layers - 1) + ".input_layernorm.weight", {8});
        EXPECT_EQ(tavrin::llm::probe_llm_config(m, p, LLMArch::QWEN3, vision).num_heads, heads);
    }

    // Qwen3-VL deep-stack blocks follow the tower depth.
    for (auto [depth, blocks] : {std::pair<int, std::vector<int32_t>>{27, {8, 16, 24}}, {24, {5, 11, 17}}, {20, {}}}) {
        TensorStorageMap m;
        add(m, "te.visual.blocks." + std::to_string(depth - 1) + ".norm1.weight", {8});
        EXPECT_EQ(tavrin::llm::probe_llm_config(m, p, LLMArch::QWEN3_VL, vision).vision.deepstack_blocks, blocks);
    }

    // GPT-OSS fused expert projection [hidden, 2 * intermediate, experts].
    TensorStorageMap oss;
    // Gate and up projection share the second axis, so 96 is halved to an intermediate size of 48.
    add(oss, "te.model.layers.0.mlp.experts.gate_up_proj.weight", {64, 96, 4});
    EXPECT_EQ(tavrin::llm::probe_llm_config(oss, p, LLMArch::GPT_OSS_20B, vision).intermediate_size, 48);

    // Qwen3.5: a stored "A" switches the norm offset off; "A_log" keeps it.
    for (auto [name, stored] : {std::pair<const char*, bool>{"te.model.layers.0.linear_attn.A", true},
                                {"te.model.layers.0.linear_attn.A_log", false}}) {
        TensorStorageMap m;
        add(m, name, {32});
        const tavrin::llm::LLMConfig q = tavrin::llm::probe_llm_config(m, p, LLMArch::QWEN3_5, vision);
        EXPECT_EQ(q.linear_attn_a_stored, stored);
        EXPECT_EQ(q.norm_unit_offset, !stored);
    }

    // Vision asked for: missing tower, or a projector for another width, switch it off.
    {
        tavrin_test::LogCapture log;
        // Set to true so that the probe has something to clear. The call's result is dropped,
        // since only the flag and the log matter here.
        bool wanted = true;
        tavrin::llm::probe_llm_config(empty, p, LLMArch::QWEN2_5_VL, wanted);
        EXPECT_FALSE(wanted);
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "no vision weights detected, vision disabled")) << log.dump();
    }
    {
        TensorStorageMap m;
        // The text width is the table's first dimension, 4096, and the projector's output is its
        // second, 2048. The tower is present but its embeddings would not fit the token rows, so
        // vision goes off with an error, while a missing tower gives only a warning.
        add(m, "te.model.embed_tokens.weight", {4096, 10});
        add(m, "te.visual.merger.mlp.2.weight", {5120, 2048});
        tavrin_test::LogCapture log;
        bool wanted = true;
        tavrin::llm::probe_llm_config(m, p, LLMArch::QWEN2_5_VL, wanted);
        EXPECT_FALSE(wanted);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                     "vision projector output size (2048) does not match LLM hidden "
                                     "size (4096)"))
            << log.dump();
    }
}

TEST(LLMNames, TransformersAndGgufNamesMeetTheRunner) {
    struct Case {
        const char* stored;
        TavrinVersion version;
        const char* converted;
    };
    // Both naming schemes have to end in the names the runner looks up under its prefix. Names
    // already in that form must pass unchanged, so that converting them does no harm. In the GGUF
    // names ffn_norm is the norm in front of the MLP, which transformers calls
    // post_attention_layernorm for these models.
    const Case cases[] = {
        // transformers' names stay as they are under the module prefix
        {"text_encoders.llm.model.layers.3.self_attn.q_norm.weight", VERSION_Z_IMAGE,
         "text_encoders.llm.model.layers.3.self_attn.q_norm.weight"},
        {"text_encoders.llm.model.layers.0.pre_feedforward_layernorm.weight", VERSION_LTXAV,
         "text_encoders.llm.model.layers.0.pre_feedforward_layernorm.weight"},
        {"text_encoders.llm.model.embed_tokens.weight", VERSION_FLUX2, "text_encoders.llm.model.embed_tokens.weight"},
        // GGUF exports
        {"text_encoders.llm.blk.2.attn_q.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.layers.2.self_attn.q_proj.weight"},
        {"text_encoders.llm.blk.2.ffn_norm.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.layers.2.post_attention_layernorm.weight"},
        {"text_encoders.llm.output_norm.weight", VERSION_QWEN_IMAGE, "text_encoders.llm.model.norm.weight"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(convert_tensor_name(c.stored, c.version), c.converted) << c.stored;
    }
}

}  // namespace
