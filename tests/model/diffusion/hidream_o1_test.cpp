// HiDream-O1: the conditioner's layout without a graph (chat template through the built-in Qwen2
// tokenizer, reference sizes by count and aspect, positions, token types and the image-token
// mask), hostile requests refused or mended without an abort; one denoising call of a tiny network
// (transformers' Qwen3-VL text and vision models with the patch layers written in torch,
// tools/fixtures/make_hidream_o1_fixtures.py) read through the model loader, with the record filled
// by the engine's diffusion_forward from the conditioner's own condition, without and with a
// reference; refused checkpoints, records and conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hidream_o1_conditioner.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

using tavrin::hidream_o1::HiDreamO1Layout;
using tavrin::hidream_o1::kImagePadId;
using tavrin::hidream_o1::kVisionStartId;

// Every value is the same, so what a test expects after resizing does not depend on the filter:
// 0.25 becomes 2 * 0.25 - 1 = -0.5 everywhere. Width is the first extent and the trailing 1 is the
// batch, which one of the refused requests below sets to 2.
tavrin::Tensor<float> image(int64_t w, int64_t h, int64_t c = 3, float value = 0.25f) {
    tavrin::Tensor<float> t({w, h, c, 1});
    std::fill(t.values().begin(), t.values().end(), value);
    return t;
}

// The function-local static is built on first use and then shared by all tests of this binary, so
// the vocabulary is set up once. Tests must not leave it changed.
Qwen2Tokenizer& tokenizer() {
    static Qwen2Tokenizer tok;
    return tok;
}

// The expectations are non-fatal because a fatal one cannot be used in a function that returns a
// value. When nothing was encoded the result is -1, so no empty vector is indexed and the
// comparison in the caller fails as well.
int token_id(const std::string& text) {
    std::vector<int> ids;
    EXPECT_TRUE(tokenizer().encode(text, ids, nullptr, nullptr));
    EXPECT_EQ(ids.size(), 1u) << text;
    return ids.empty() ? -1 : ids[0];
}

// An empty list is passed on as a null pointer, so the tests without references take the route of
// a request that has none. After a failed layout the test goes on with whatever is in the result,
// since the expectation only records the failure.
HiDreamO1Layout lay_out(const std::string& prompt, int64_t w, int64_t h,
                        const std::vector<tavrin::Tensor<float>>& refs) {
    HiDreamO1Layout out;
    std::string error;
    EXPECT_TRUE(tavrin::hidream_o1::lay_out_request(tokenizer(), prompt, w, h, refs.empty() ? nullptr : &refs, 8192,
                                                    out, error))
        << error;
    return out;
}

// Only the value 1 counts. A tensor that marked its tokens with any other non-zero value would
// come up short in the counts below.
int64_t count_ones(const tavrin::Tensor<int>& t) {
    return std::count(t.values().begin(), t.values().end(), 1);
}

// The invariants every layout keeps: N = T + blocks, types and mask boundaries, one embedding entry
// per reference at its first pad, the pixel blocks' sizes.
void expect_consistent(const HiDreamO1Layout& l, int64_t w, int64_t h) {
    const TavrinCondition& c = l.condition;
    const int64_t T = c.input_ids.numel();
    // One image token covers 32 x 32 pixels, so a 64 x 96 image adds 2 * 3 = 6 tokens to the text.
    int64_t N = T + (w / 32) * (h / 32);
    for (const auto& r : c.ref_latents) {
        N += r.shape()[0] / 32 * (r.shape()[1] / 32);
        // A reference copy has at least two tokens. A copy of 32 x 32 would have one, which is why
        // small references come out widened, for instance to 64 x 32.
        EXPECT_GE(r.shape()[0] / 32 * (r.shape()[1] / 32), 2);
    }
    // These sizes are fatal because the code below indexes the tensors by T and N without further
    // checks. The assertion leaves only this helper; the calling test continues after it.
    ASSERT_EQ(c.token_types.numel(), N);
    ASSERT_EQ(c.aux_ids.numel(), N);
    ASSERT_EQ(c.input_pos.numel(), 4 * N);
    // There is one more 1 here than there are pixel tokens, because the last text token already
    // carries type 1, while aux_ids marks the pixel tokens alone. For 64 x 96 without references
    // that is 7 ones against 6.
    EXPECT_EQ(count_ones(c.token_types), N - T + 1);
    EXPECT_EQ(count_ones(c.aux_ids), N - T);
    // Together with the counts above, these two zeros pin the boundaries: if the ones form a
    // single run at the end, token_types starts it at T - 1 and aux_ids at T.
    EXPECT_EQ(c.token_types.values()[(size_t)T - 2], 0);
    EXPECT_EQ(c.aux_ids.values()[(size_t)T - 1], 0);
    EXPECT_EQ(c.input_ids.values().back(), token_id("<|tms_token|>"));
    // Both lists run parallel to ref_latents, one entry per reference in the same order. The loop
    // uses a single index for them, so a difference in length has to stop the helper first.
    ASSERT_EQ(c.image_embeds.size(), c.ref_latents.size());
    ASSERT_EQ(l.vision_inputs.size(), c.ref_latents.size());
    for (size_t i = 0; i < c.image_embeds.size(); ++i) {
        const int index = c.image_embeds[i].first;
        // The stored index points at the first pad of the run, not at the start token before it.
        // An index of 0 would therefore be wrong, as the id at index - 1 has to exist.
        EXPECT_EQ(c.input_ids.values()[(size_t)index], kImagePadId);
        EXPECT_EQ(c.input_ids.values()[(size_t)index - 1], kVisionStartId);
        // The vision copy has its own size, apart from the pixel copy, and gives one pad per 32 x
        // 32 pixels: 384 x 384 makes 12 * 12 = 144 pads.
        const int64_t pads = l.vision_inputs[i].shape()[0] / 32 * (l.vision_inputs[i].shape()[1] / 32);
        for (int64_t j = 0; j < pads; ++j) {
            EXPECT_EQ(c.input_ids.values()[(size_t)(index + j)], kImagePadId);
        }
        // The id after the run must differ, so the run is exactly as long as the vision grid. One
        // pad too many would shift every embedding or position that follows.
        EXPECT_NE(c.input_ids.values()[(size_t)(index + pads)], kImagePadId);
    }
    // The fourth plane is zero.
    for (int64_t i = 0; i < N; ++i) {
        EXPECT_EQ(c.input_pos.values()[(size_t)(3 * N + i)], 0);
    }
}

TEST(HiDreamO1Layout, TheTemplateTokensAreSingleIds) {
    // The check sits inside token_id, which expects exactly one id, so the returned value can be
    // dropped here. If one of these strings split into several ids, the fixed offsets used in the
    // other tests would no longer hold.
    for (const char* t : {"<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>", "<|image_pad|>",
                          "<|boi_token|>", "<|tms_token|>"}) {
        token_id(t);
    }
    EXPECT_EQ(token_id("<|vision_start|>"), kVisionStartId);
    EXPECT_EQ(token_id("<|image_pad|>"), kImagePadId);
}

TEST(HiDreamO1Layout, NoReferencesTextThenTheImageAt4096) {
    const HiDreamO1Layout l = lay_out("a red cat", 64, 96, {});
    expect_consistent(l, 64, 96);
    const TavrinCondition& c = l.condition;
    const int64_t T = c.input_ids.numel(), N = c.token_types.numel();
    // This is fatal because the image loop below reads six entries past T in each plane.
    ASSERT_EQ(N, T + 6);
    std::vector<int> ids;
    // The whole template is written out, line breaks included, and encoded in one go. The layout
    // must give the same ids even if it puts the sequence together from pieces.
    ASSERT_TRUE(
        tokenizer().encode("<|im_start|>user\na red cat<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>",
                           ids, nullptr, nullptr));
    EXPECT_EQ(c.input_ids.values(), ids);
    const auto& p = c.input_pos.values();
    // The planes follow each other, N entries each, so an entry sits at axis * N + i. For text the
    // first three axes agree and simply count the tokens.
    for (int64_t axis = 0; axis < 3; ++axis) {
        for (int64_t i = 0; i < T; ++i) {
            EXPECT_EQ(p[(size_t)(axis * N + i)], i);
        }
    }
    // Image block: 3 rows of 2 columns at base 4096.
    for (int64_t r = 0; r < 3; ++r) {
        // The tokens run row by row. The first plane stays at the base, the second adds the row
        // and the third the column: token 3 is row 1, column 1 and reads 4096, 4097, 4097.
        for (int64_t col = 0; col < 2; ++col) {
            const size_t i = (size_t)(T + r * 2 + col);
            EXPECT_EQ(p[i], 4096);
            EXPECT_EQ(p[(size_t)N + i], 4096 + r);
            EXPECT_EQ(p[(size_t)(2 * N) + i], 4096 + col);
        }
    }
    EXPECT_TRUE(c.image_embeds.empty());
    EXPECT_TRUE(c.ref_latents.empty());
}

TEST(HiDreamO1Layout, ReferenceSizesByCountAndAspect) {
    // The number of references sets the pixel area of each copy, and the aspect only redistributes
    // it: 2048 x 512 has the area of 1024 x 1024, and 768 x 192 that of 384 x 384. Small
    // references are enlarged too, as 64 x 64 becomes 512 x 512 with four of them.
    struct Row {
        const char* what;
        int64_t refs, ref_w, ref_h;
        int64_t pixel_w, pixel_h, vision_w, vision_h;
    } rows[] = {
        {"one square", 1, 300, 300, 1024, 1024, 384, 384}, {"two square", 2, 500, 500, 768, 768, 384, 384},
        {"three square", 3, 700, 700, 512, 512, 384, 384}, {"four square", 4, 64, 64, 512, 512, 384, 384},
        {"five square", 5, 64, 64, 384, 384, 288, 288},    {"nine square", 9, 64, 64, 256, 256, 192, 192},
        {"one 4:1", 1, 400, 100, 2048, 512, 768, 192},     {"one 1:4", 1, 100, 400, 512, 2048, 192, 768},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<tavrin::Tensor<float>> refs((size_t)row.refs, image(row.ref_w, row.ref_h));
        const HiDreamO1Layout l = lay_out("edit", 1024, 1024, refs);
        expect_consistent(l, 1024, 1024);
        for (size_t i = 0; i < refs.size(); ++i) {
            EXPECT_EQ(l.condition.ref_latents[i].shape(), (std::vector<int64_t>{row.pixel_w, row.pixel_h, 3, 1}));
            EXPECT_EQ(l.vision_inputs[i].shape(), (std::vector<int64_t>{row.vision_w, row.vision_h, 3, 1}));
        }
    }
}

TEST(HiDreamO1Layout, OneSquareReferenceAt1024) {
    const HiDreamO1Layout l = lay_out("edit", 1024, 1024, {image(300, 300, 3, 0.25f)});
    const TavrinCondition& c = l.condition;
    const int64_t T = c.input_ids.numel(), N = c.token_types.numel();
    // The vision copy is 384 x 384, hence 12 * 12 = 144 pads in the text. The 1024 x 1024 image
    // and the pixel copy of the same size add 32 * 32 = 1024 tokens each after the text.
    EXPECT_EQ(std::count(c.input_ids.values().begin(), c.input_ids.values().end(), kImagePadId), 144);
    EXPECT_EQ(N, T + 1024 + 1024);
    // "<|im_start|>user\n" is three tokens, then "<|vision_start|>".
    EXPECT_EQ(c.image_embeds[0].first, 4);
    const auto& p = c.input_pos.values();
    // The vision image sits at the text position after its "<|vision_start|>" (4), 12 x 12; the
    // text after it continues at 4 + 1.
    EXPECT_EQ(p[4], 4);
    // Offset 13 is one full row of 12 plus one, so row 1, column 1 of the vision grid. Both axes
    // therefore read 4 + 1 = 5.
    EXPECT_EQ(p[(size_t)N + 4 + 13], 5);
    EXPECT_EQ(p[(size_t)(2 * N) + 4 + 13], 5);
    EXPECT_EQ(p[4 + 144], 5);
    // The generated image at 4096, the reference's pixel copy at 4097.
    EXPECT_EQ(p[(size_t)T], 4096);
    EXPECT_EQ(p[(size_t)(T + 1024)], 4097);
    // Offset 33 is one row of 32 plus one, again row 1, column 1. It moves both the row plane and
    // the column plane one past the base 4097 of this reference.
    EXPECT_EQ(p[(size_t)N + (size_t)(T + 1024 + 33)], 4097 + 1);
    EXPECT_EQ(p[(size_t)(2 * N) + (size_t)(T + 1024 + 33)], 4097 + 1);
    // A constant 0.25 image stays constant through the bicubic and nearest resizes: -0.5.
    for (float v : c.ref_latents[0].values()) {
        // The fatal form stops at the first wrong value. With 1024 * 1024 * 3 values a non-fatal
        // check could print millions of failures.
        ASSERT_NEAR(v, -0.5f, 1e-5f);
    }
    for (float v : l.vision_inputs[0].values()) {
        ASSERT_NEAR(v, -0.5f, 1e-5f);
    }
}

TEST(HiDreamO1Layout, SecondPixelReferenceAt4098) {
    const HiDreamO1Layout l = lay_out("x", 64, 64, {image(64, 64), image(64, 64)});
    expect_consistent(l, 64, 64);
    const TavrinCondition& c = l.condition;
    const int64_t T = c.input_ids.numel(), N = c.token_types.numel();
    // 64 x 64 with two references: budget 48 -> a 32 x 32 copy, widened to 64 x 32 (two tokens).
    ASSERT_EQ(c.ref_latents[0].shape()[0], 64);
    ASSERT_EQ(c.ref_latents[0].shape()[1], 32);
    const auto& p = c.input_pos.values();
    // The 64 x 64 image takes the tokens T to T + 3. The first reference has T + 4 and T + 5, the
    // second T + 6 and T + 7, and the base moves up by one per reference. The last check reads the
    // column plane at T + 7: base 4098 plus column 1 is 4099.
    EXPECT_EQ(p[(size_t)(T + 4)], 4097);
    EXPECT_EQ(p[(size_t)(T + 6)], 4098);
    EXPECT_EQ(p[(size_t)(2 * N + T + 7)], 4099);
}

TEST(HiDreamO1Layout, HostileRequestsAreMendedOrRefused) {
    // Three references on 64 x 64 (one-token copies before the mend), a 1 x 400 strip, RGBA and grey.
    {
        const std::vector<tavrin::Tensor<float>> refs(3, image(64, 64));
        expect_consistent(lay_out("three", 64, 64, refs), 64, 64);
    }
    // Strips with a side of a single pixel are the extreme aspects in both directions. Scaled by
    // area alone the short side would fall below one 32-pixel cell, yet the layout must still give
    // whole cells, and at least two of them.
    expect_consistent(lay_out("strip", 256, 256, {image(1, 400)}), 256, 256);
    expect_consistent(lay_out("strip", 256, 256, {image(400, 1)}), 256, 256);
    expect_consistent(lay_out("rgba and grey", 256, 256, {image(80, 60, 4), image(60, 80, 1)}), 256, 256);
    // Special tokens written in the prompt are removed, so the blocks stay where they belong.
    {
        // The last piece hides a token inside another: taking out the inner "<|im_end|>" joins the
        // rest to "<|im_start|>", which has to go as well. The spaces on both sides of a removed
        // token stay, so the plain text to compare with has two spaces before "cat".
        const HiDreamO1Layout l =
            lay_out("a <|image_pad|><|vision_start|> cat<|tms_token|><|im_end|><|im_<|im_end|>start|>", 64, 64,
                    {image(64, 64)});
        expect_consistent(l, 64, 64);
        const HiDreamO1Layout plain = lay_out("a  cat", 64, 64, {image(64, 64)});
        EXPECT_EQ(l.condition.input_ids.values(), plain.condition.input_ids.values());
    }
    // A long prompt full of them, nested a thousand deep, each removal joining the next token: the
    // ids of the plain text.
    {
        // Removing the token in the middle joins the innermost halves to "<|vision_end|>", whose
        // removal joins the next pair, and so on outwards until nothing is left. A single pass
        // over the text would leave most of it standing.
        std::string hostile, plain;
        for (int i = 0; i < 1000; ++i) {
            hostile += "<|vision_";
        }
        hostile += "<|tms_token|>";
        for (int i = 0; i < 1000; ++i) {
            hostile += "end|>";
        }
        for (int i = 0; i < 2000; ++i) {
            hostile += " cat<|image_pad|><|im_<|im_end|>end|>";
            plain += " cat";
        }
        const HiDreamO1Layout l = lay_out(hostile, 64, 64, {});
        expect_consistent(l, 64, 64);
        EXPECT_EQ(l.condition.input_ids.values(), lay_out(plain, 64, 64, {}).condition.input_ids.values());
    }
    // Each row carries its own token cap. The cap of 5 is smaller than the chat template alone, so
    // that request fails whatever its prompt is, while the row with 9000 words passes the usual
    // cap of 8192 by its prompt.
    struct Bad {
        const char* what;
        std::string prompt;
        int64_t w, h;
        std::vector<tavrin::Tensor<float>> refs;
        int64_t max_tokens;
    } bad[] = {
        {"size off the grid", "x", 100, 64, {}, 8192},
        {"zero size", "x", 0, 64, {}, 8192},
        {"prompt over the cap",
         [] {
             std::string s;
             for (int i = 0; i < 9000; ++i)
                 s += " b";
             return s;
         }(),
         64,
         64,
         {},
         8192},
        {"tiny cap", "a b c", 64, 64, {}, 5},
        {"empty reference", "x", 64, 64, {tavrin::Tensor<float>()}, 8192},
        {"a batch of references", "x", 64, 64, {tavrin::Tensor<float>({8, 8, 3, 2})}, 8192},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        HiDreamO1Layout out;
        std::string error;
        // The layout and the error start out empty for each row, so nothing left over from an
        // earlier row can satisfy the checks. A refusal has to give a message and leave the
        // condition empty, which is what callers test.
        EXPECT_FALSE(tavrin::hidream_o1::lay_out_request(tokenizer(), b.prompt, b.w, b.h,
                                                         b.refs.empty() ? nullptr : &b.refs, b.max_tokens, out, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(out.condition.empty());
    }
}

TEST(HiDreamO1Positions, MismatchedBlocksAreAnErrorNotAnAbort) {
    std::vector<int> out;
    std::string error;
    // One pixel block of 2 tokens declared, but the ids hold a single "<|vision_start|>" with no pad.
    EXPECT_FALSE(tavrin::hidream_o1::gen_position_ids({1, 2, kVisionStartId}, {{1, 1, 2}}, {1}, out, &error));
    EXPECT_FALSE(error.empty());
    // Pads in the ids but no block declared.
    EXPECT_FALSE(tavrin::hidream_o1::gen_position_ids({1, kImagePadId, 3}, {}, {}, out, &error));
    // Types and blocks differ in number.
    EXPECT_FALSE(tavrin::hidream_o1::gen_position_ids({1, kVisionStartId, kImagePadId}, {{1, 1, 2}}, {}, out, &error));
    // A correct one: two text tokens, then a 1 x 2 pixel block.
    ASSERT_TRUE(
        tavrin::hidream_o1::gen_position_ids({7, 8, kVisionStartId, kImagePadId}, {{1, 1, 2}}, {1}, out, &error));
    // Read as four planes of four tokens. The start token is itself the first token of the pixel
    // block, so a block of two needs just one pad after it. Only the third plane tells the two
    // apart, 4096 and 4097, because they share a row.
    EXPECT_EQ(out, (std::vector<int>{0, 1, 4096, 4096, 0, 1, 4096, 4096, 0, 1, 4096, 4097, 0, 0, 0, 0}));
}

TEST(HiDreamO1Network, MaskAndImageStart) {
    const tavrin::Tensor<int> types({4}, {0, 0, 1, 1});
    std::vector<float> mask;
    tavrin::hidream_o1::build_hidream_o1_mask(types, mask);
    // Despite its name this holds negative infinity, the value that gives a masked pair zero
    // weight once softmax is applied.
    const float inf = -INFINITY;
    // Each group of four is one querying token. The two of type 0 see themselves and what comes
    // before them; the two of type 1 see the whole sequence, later tokens included.
    EXPECT_EQ(mask, (std::vector<float>{0, inf, inf, inf, 0, 0, inf, inf, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Without a mask the second argument is the answer. With one, the first marked token wins over
    // it, so 3 and not 2. A mask that marks nothing gives its own length, 3, and not the fallback
    // 1.
    EXPECT_EQ(tavrin::hidream_o1::generated_image_start(tavrin::Tensor<int>(), 5), 5);
    EXPECT_EQ(tavrin::hidream_o1::generated_image_start(tavrin::Tensor<int>({4}, {0, 0, 0, 1}), 2), 3);
    EXPECT_EQ(tavrin::hidream_o1::generated_image_start(tavrin::Tensor<int>({3}, {0, 0, 0}), 1), 3);
}

// ---------------------------------------------------------------------------------------------
// The tiny network against torch

const char* kFixtureDir = "model/diffusion/hidream_o1/";

tavrin::hidream_o1::HiDreamO1Config tiny_params() {
    // What is not overwritten below keeps the value of the full network, so the test also covers
    // those settings. The sizes must match the shapes in the weight fixture, or the runner will
    // not initialise.
    tavrin::hidream_o1::HiDreamO1Config p = tavrin::hidream_o1::hidream_o1_params();
    p.llm.num_layers = 2;
    p.llm.hidden_size = 32;
    p.llm.intermediate_size = 32;
    p.llm.num_heads = 2;
    p.llm.num_kv_heads = 1;
    p.llm.vision.num_layers = 1;
    p.llm.vision.hidden_size = 32;
    p.llm.vision.intermediate_size = 16;
    p.llm.vision.num_heads = 2;
    // This has to equal the text width, because the tower's output takes the place of token
    // embeddings: the reference test expects 32 values for each of its 144 pads.
    p.llm.vision.out_hidden_size = 32;
    p.llm.vision.num_position_embeddings = 16;
    return p;
}

// The full 151936-row token table (F16) from the committed non-zero rows, as a safetensors file.
std::string write_token_table(const test::TempFolder& dir, int64_t vocab, int64_t width) {
    test::FixtureFile rows(std::string(kFixtureDir) + "embed_rows.safetensors");
    const test::FixtureTensor ids = rows.get("ids");
    const test::FixtureTensor values = rows.get("rows");
    // The table starts as zeros and only the committed rows are filled in. At 151936 * 32 values
    // of two bytes it takes about 9.7 MB, which is why it is generated and not kept as a fixture.
    std::vector<ggml_fp16_t> table((size_t)(vocab * width), ggml_fp32_to_fp16(0.0f));
    for (size_t r = 0; r < ids.values.size(); ++r) {
        const int64_t id = (int64_t)ids.values[r];
        for (int64_t j = 0; j < width; ++j) {
            table[(size_t)(id * width + j)] = ggml_fp32_to_fp16(values.values[r * (size_t)width + (size_t)j]);
        }
    }
    const size_t bytes = table.size() * sizeof(ggml_fp16_t);
    // A safetensors file is an 8-byte little-endian header length, the JSON header and then the
    // raw data. The offsets count from the end of the header, so the single tensor starts at 0.
    // The length is written straight from memory, which relies on a little-endian host.
    const std::string header = "{\"model.language_model.embed_tokens.weight\":{\"dtype\":\"F16\",\"shape\":[" +
                               std::to_string(vocab) + "," + std::to_string(width) + "],\"data_offsets\":[0," +
                               std::to_string(bytes) + "]}}";
    const std::string path = dir.path("embed_tokens.safetensors");
    // The stream closes when the function returns, so the file is complete before the caller hands
    // its path to the loader.
    std::ofstream out(path, std::ios::binary);
    const uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out.write(header.data(), (std::streamsize)n);
    out.write(reinterpret_cast<const char*>(table.data()), (std::streamsize)bytes);
    return path;
}

// The conditioner's tower weights, for NetworkWeights::fill.
struct TowerWeights {
    tavrin::hidream_o1::HiDreamO1Conditioner* conditioner;
    // The prefix is ignored because the conditioner names its own tensors in full. That is why
    // SetUp passes an empty one when it fills the tower.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string&) {
        conditioner->get_param_tensors(tensors);
    }
};

class HiDreamO1Tiny : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: both files are added before the conversion, and the networks are
        // built from the converted catalog. Weights are filled in only once a network has
        // initialised. A fatal failure in here makes GoogleTest skip the test body.
        weights.add_source(std::string(TAVRIN_FIXTURE_DIR) + "/" + kFixtureDir + "weights.safetensors", "");
        weights.add_source(write_token_table(dir, 151936, 32), "");
        weights.convert(VERSION_HIDREAM_O1);
        runner = std::make_unique<tavrin::hidream_o1::HiDreamO1Runner>(test::cpu_backend(), weights.catalog(), "model",
                                                                       tiny_params(), weights.manager);
        ASSERT_TRUE(runner->init_ok()) << runner->init_error();
        weights.fill(*runner, "model", test::cpu_backend());
        conditioner = std::make_unique<tavrin::hidream_o1::HiDreamO1Conditioner>(
            test::cpu_backend(), weights.catalog(), weights.manager, TokenizerConfig(nullptr), tiny_params());
        ASSERT_NE(conditioner->vision_runner, nullptr);
        ASSERT_TRUE(conditioner->vision_runner->valid()) << conditioner->vision_runner->error();
        TowerWeights tower{conditioner.get()};
        weights.fill(tower, "", test::cpu_backend());
        engine.set_version(VERSION_HIDREAM_O1);
    }

    // One call through the engine's record, as the sampler makes it.
    tavrin::Tensor<float> step(const TavrinCondition& c, const tavrin::Tensor<float>& x, float t) {
        // The context holds pointers to this local and to the caller's image. Both live until the
        // call has returned, and the result comes back by value.
        const tavrin::Tensor<float> ts({1}, {t});
        DiffusionForwardContext ctx;
        ctx.engine = &engine;
        ctx.runner = runner.get();
        ctx.model_input = &x;
        ctx.timesteps = &ts;
        return diffusion_forward(ctx, c, nullptr, nullptr, nullptr, false);
    }

    void expect_layout(const TavrinCondition& c, const std::string& name) {
        // Ids and positions are compared exactly and before any output, so a wrong layout shows up
        // here and not as a vague numeric difference later.
        const test::FixtureTensor ids = reference.get(name + ".ids");
        const test::FixtureTensor pos = reference.get(name + ".positions");
        ASSERT_EQ(c.input_ids.values(), std::vector<int>(ids.values.begin(), ids.values.end()));
        ASSERT_EQ(c.input_pos.values(), std::vector<int>(pos.values.begin(), pos.values.end()));
    }

    // Every timestep of the case against torch. ggml's rope accumulates its angles in float32
    // (position times base^(-2i/d) by repeated products), up to about 1e-2 rad off at the image
    // positions 4096 and above: against transformers' own tables NMSE < 2e-3, against the same
    // network with the angles accumulated that way NMSE < 1e-5 (F16 weights and products).
    void expect_outputs(const TavrinCondition& c, const std::string& name) {
        const tavrin::Tensor<float> x = test::host_tensor(reference.get(name + ".x"));
        const test::FixtureTensor ts = reference.get(name + ".t");
        const test::FixtureTensor out = reference.get(name + ".out");
        const test::FixtureTensor out_f32 = reference.get(name + ".out_f32_angles");
        // The fixture stores the outputs of all timesteps one after the other. A 64 x 64 image
        // with three channels has 12288 values, so the second timestep begins at value 12288.
        const size_t per = (size_t)x.numel();
        for (size_t i = 0; i < ts.values.size(); ++i) {
            SCOPED_TRACE("t = " + std::to_string(ts.values[i]));
            const tavrin::Tensor<float> got = step(c, x, ts.values[i]);
            ASSERT_EQ(got.shape(), x.shape());
            auto slice = [&](const test::FixtureTensor& t) {
                return std::vector<float>(t.values.begin() + (long)(i * per), t.values.begin() + (long)((i + 1) * per));
            };
            const test::Agreement exact = test::agreement(got.values(), slice(out));
            EXPECT_LT(exact.nmse, 2e-3) << "max abs " << exact.max_abs;
            const test::Agreement angles = test::agreement(got.values(), slice(out_f32));
            EXPECT_LT(angles.nmse, 1e-5) << "max abs " << angles.max_abs;
        }
    }

    // Members are destroyed in reverse order, so the conditioner and the runner go before the
    // weights whose manager they were given, and the folder with the generated table goes last.
    // Keep this order when adding members.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::hidream_o1::HiDreamO1Runner> runner;
    std::unique_ptr<tavrin::hidream_o1::HiDreamO1Conditioner> conditioner;
    TavrinGGML engine;
    test::FixtureFile reference{std::string(kFixtureDir) + "reference.safetensors"};
};

TEST_F(HiDreamO1Tiny, NoReferenceMatchesTorchAtT0AndT1) {
    ConditionerParams cp;
    cp.text = "";
    cp.width = 64;
    cp.height = 64;
    const TavrinCondition c = conditioner->get_learned_condition(2, cp);
    ASSERT_FALSE(c.empty());
    expect_layout(c, "noref");
    expect_outputs(c, "noref");
}

TEST_F(HiDreamO1Tiny, OneReferenceMatchesTorch) {
    const std::vector<tavrin::Tensor<float>> refs = {test::host_tensor(reference.get("ref.image"))};
    ConditionerParams cp;
    cp.text = "";
    cp.width = 64;
    cp.height = 64;
    cp.ref_images = &refs;
    const TavrinCondition c = conditioner->get_learned_condition(2, cp);
    ASSERT_FALSE(c.empty());
    expect_layout(c, "ref");
    ASSERT_EQ(c.image_embeds.size(), 1u);
    EXPECT_EQ(c.image_embeds[0].first, 4);
    const test::FixtureTensor embeds = reference.get("ref.image_embeds");
    // The vision copy is 384 x 384, which gives 144 pads, each with an embedding of the text width
    // 32. The embeddings are compared before the network runs, so an error in the tower can be
    // told from one in the denoiser.
    EXPECT_EQ(c.image_embeds[0].second.shape(), (std::vector<int64_t>{32, 144}));
    const test::Agreement a = test::agreement(c.image_embeds[0].second.values(), embeds.values);
    EXPECT_LT(a.nmse, 1e-4) << "max abs " << a.max_abs;
    ASSERT_EQ(c.ref_latents.size(), 1u);
    expect_outputs(c, "ref");
}

TEST_F(HiDreamO1Tiny, RecordsAndConditionsThatDoNotFitAreRefused) {
    ConditionerParams cp;
    cp.text = "";
    cp.width = 64;
    cp.height = 64;
    const TavrinCondition c = conditioner->get_learned_condition(2, cp);
    ASSERT_FALSE(c.empty());
    const tavrin::Tensor<float> x = test::host_tensor(reference.get("noref.x"));
    // One capture serves the whole test and keeps the earlier messages. The three fragments
    // differ, so a message from one refusal cannot satisfy the check of another.
    tavrin_test::LogCapture log;
    // A condition made for another size, a missing member, an image of four channels.
    EXPECT_TRUE(step(c, tavrin::Tensor<float>({96, 64, 3, 1}), 0.5f).empty());
    EXPECT_TRUE(log.has_fragment("another image size"));
    // The member is cleared on a copy, since the intact condition is needed again for the
    // four-channel image.
    TavrinCondition no_types = c;
    no_types.token_types = tavrin::Tensor<int>();
    EXPECT_TRUE(step(no_types, x, 0.5f).empty());
    EXPECT_TRUE(log.has_fragment("lacks the token ids"));
    EXPECT_TRUE(step(c, tavrin::Tensor<float>({64, 64, 4, 1}), 0.5f).empty());
    // Another family's record.
    DiffusionParams dp;
    const tavrin::Tensor<float> ts({1}, {0.5f});
    dp.x = &x;
    dp.timesteps = &ts;
    dp.extra = FluxExtra{};
    // The runner is called directly here, because the step helper goes through diffusion_forward,
    // which fills in the record itself and would leave no way to pass a foreign one.
    EXPECT_TRUE(runner->compute(1, dp).empty());
    EXPECT_TRUE(log.has_fragment("no HiDream-O1 record"));
    // Sizes off the 32-pixel grid are refused before a generation.
    EXPECT_FALSE(runner->latent_size_problem(100, 64).empty());
    // The problem is returned as text, so an empty string means that the size is accepted. 64 x 96
    // is two by three cells.
    EXPECT_TRUE(runner->latent_size_problem(64, 96).empty());
}

TEST(HiDreamO1Checkpoint, WeightsThatDoNotFitAreRefused) {
    test::TempFolder dir;
    test::NetworkWeights weights;
    weights.add_source(std::string(TAVRIN_FIXTURE_DIR) + "/" + kFixtureDir + "weights.safetensors", "");
    weights.add_source(write_token_table(dir, 151936, 32), "");
    weights.convert(VERSION_HIDREAM_O1);
    // The published sizes against the tiny files: refused, naming a weight.
    tavrin_test::LogCapture log;
    tavrin::hidream_o1::HiDreamO1Runner published(test::cpu_backend(), weights.catalog(), "model", weights.manager);
    EXPECT_FALSE(published.init_ok());
    EXPECT_NE(published.init_error().find("model."), std::string::npos) << published.init_error();
    // A checkpoint without the tower: references are refused with a message.
    TensorStorageMap text_only;
    for (const auto& [name, ts] : weights.catalog()) {
        // rfind with position 0 can only match at the start of the name, so this keeps the names
        // that do not begin with the tower's prefix.
        if (name.rfind("model.visual.", 0) != 0) {
            text_only[name] = ts;
        }
    }
    tavrin::hidream_o1::HiDreamO1Conditioner conditioner(test::cpu_backend(), text_only, weights.manager,
                                                         TokenizerConfig(nullptr), tiny_params());
    // A missing tower is no error at construction; the pointer just stays null. The refusal comes
    // later, when a request brings references.
    EXPECT_EQ(conditioner.vision_runner, nullptr);
    const std::vector<tavrin::Tensor<float>> refs = {image(64, 64)};
    ConditionerParams cp;
    cp.width = 64;
    cp.height = 64;
    cp.ref_images = &refs;
    EXPECT_TRUE(conditioner.get_learned_condition(1, cp).empty());
    EXPECT_TRUE(log.has_fragment("need the vision tower"));
    // Without references the same conditioner lays out the prompt.
    cp.ref_images = nullptr;
    EXPECT_FALSE(conditioner.get_learned_condition(1, cp).empty());
}

}  // namespace
