// Qwen Image 2.1: the token layout as host tables (segments, positions, regions, prefix, masks and
// every refusal of the tagged and compact forms and of their selection); the probe, the model
// arguments with the cast test of cache types, and the weights refused at construction; a tiny
// diffusers QwenImage21Transformer2DModel (tools/fixtures/make_qwen_image_2_1_fixtures.py) written
// as a diffusers folder (split feed-forward) and as a single file with the fused feed-forward,
// read through the model loader and called through diffusion_forward (which fills the slot tags
// and the compact layout from the condition) for text only, two tagged references and a compact
// layout; the requests refused with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/refusing_backend.h"
#include "model/block_harness.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/diffusion/qwen_image_2_1_layout.h"
#include "core/tensor/weight_types.h"
#include "model_io/safetensors_io.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_forward.h"

namespace {

using tavrin::qwen::QwenImage21Geometry;
using tavrin::qwen::QwenImage21LayoutError;
using tavrin::qwen::QwenImage21Segment;
using tavrin::qwen::QwenImage21TokenLayout;

// (begin, end, source row, image index) of every segment.
std::vector<std::vector<int64_t>> segments_of(const QwenImage21TokenLayout& l) {
    // Segments are half-open token ranges. The source row is the condition row a segment starts
    // at, also for an image block that stands in a tagged slot; a compact reference has no row and
    // carries -1. The image index is -1 for text.
    std::vector<std::vector<int64_t>> out;
    for (const QwenImage21Segment& s : l.segments) {
        out.push_back({s.begin, s.end, s.source_row, s.image_index});
    }
    return out;
}

// The message a layout build throws, or nullopt when it succeeds.
template <typename F>
std::optional<std::string> refusal(F&& build) {
    // The return value of the build is dropped; the refusal alone matters. Another exception type
    // is not caught here, so it leaves the helper and fails the test instead of passing as a
    // refusal.
    try {
        build();
    } catch (const QwenImage21LayoutError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The worked example: three text rows and a 4 x 6 latent.
TEST(QwenImage21Layout, UntaggedTextThenLatent) {
    // The geometry lists the references first and the generated latent last, so a single entry
    // means no references. Three rows plus 4 * 6 patches give 27 tokens.
    const QwenImage21TokenLayout l = tavrin::qwen::build_tagged_token_layout(3, {}, {{4, 6}});
    EXPECT_EQ(segments_of(l), (std::vector<std::vector<int64_t>>{{0, 3, 0, -1}, {3, 27, 3, 0}}));
    EXPECT_EQ(l.token_count, 27);
    // The prefix is what comes before the generated latent, so it equals the begin of the last
    // segment.
    EXPECT_EQ(l.prefix_tokens, 3);
    ASSERT_EQ(l.positions.size(), 27u);
    EXPECT_EQ(l.positions[0], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(l.positions[2], (std::vector<float>{2, 2, 2}));
    // The three axes are order, row and column. An image block holds the order axis at the counter
    // it started with, and centres its grid on zero: rows -2 .. 1 and columns -3 .. 2 for 4 x 6,
    // running along the row first. Token 8 is 3 + 5, the sixth column.
    EXPECT_EQ(l.positions[3], (std::vector<float>{3, -2, -3}));  // first row, first column
    EXPECT_EQ(l.positions[8], (std::vector<float>{3, -2, 2}));   // first row, last column
    EXPECT_EQ(l.positions[26], (std::vector<float>{3, 1, 2}));
    ASSERT_EQ(l.regions.size(), 1u);
    // A region describes one image block for the rope: 24 tokens from token 3, with the grid
    // height and width as periods. Axis 0 is the order axis, so row and column are axes 1 and 2.
    const tavrin::rope::Region& r = l.regions[0];
    EXPECT_EQ(std::vector<double>(
                  {(double)r.begin, (double)r.count, r.y_period, r.x_period, (double)r.y_axis, (double)r.x_axis}),
              std::vector<double>({3, 24, 4, 6, 1, 2}));
    // The counter ends at 3 + max(4, 6).
    tavrin::qwen::QwenImage21LayoutBuilder b;
    // Three text rows bring the counter to 3, and the block then adds its longer side once, not
    // its patch count. The order of the two appends matters, since the block takes its order
    // position from the counter.
    b.append_text_run(3, 0);
    b.append_image_block(0, 3, 4, 6);
    EXPECT_EQ(b.counter(), 9);
    // Tags that are all 0 give the same layout.
    const QwenImage21TokenLayout zero = tavrin::qwen::build_tagged_token_layout(3, {0, 0, 0}, {{4, 6}});
    EXPECT_EQ(segments_of(zero), segments_of(l));
    EXPECT_EQ(zero.positions, l.positions);
}

// Each case is built while the table is initialised and is checked by the loop below. A tag of 0
// is a text row, and tag n names reference n - 1; one slot row stands for four reference patches,
// so a 2 x 4 reference needs two rows.
TEST(QwenImage21Layout, TaggedSlotsAndCompactRuns) {
    struct Case {
        const char* what;
        // In "two slots" the counter runs 0 for the text, 1 for the first reference, 1 + 2 = 3 for
        // the second, 3 + 4 = 7 for the text and 8 for the latent, which is what the order values
        // of the probes show.
        QwenImage21TokenLayout layout;
        std::vector<std::vector<int64_t>> segments;
        int64_t prefix;
        std::vector<std::vector<float>> probes;  // {token, order, row, column}
    } cases[] = {
        // A slot of two rows replaced by a 2 x 4 reference, then one text row and the latent.
        {"slot first",
         tavrin::qwen::build_tagged_token_layout(3, {1, 1, 0}, {{2, 4}, {2, 2}}),
         {{0, 8, 0, 0}, {8, 9, 2, -1}, {9, 13, 3, 1}},
         9,
         {{0, 0, -1, -2}, {7, 0, 0, 1}, {8, 4, 4, 4}, {9, 5, -1, -1}}},
        // Text, two references back to back (two blocks, not one), text.
        {"two slots",
         tavrin::qwen::build_tagged_token_layout(5, {0, 1, 2, 2, 0}, {{2, 2}, {2, 4}, {2, 2}}),
         {{0, 1, 0, -1}, {1, 5, 1, 0}, {5, 13, 2, 1}, {13, 14, 4, -1}, {14, 18, 5, 2}},
         14,
         {{1, 1, -1, -1}, {5, 3, -1, -2}, {13, 7, 7, 7}, {14, 8, -1, -1}}},
        // Compact: [text 5][reference 32 x 48][text 7][latent 2 x 2].
        {"compact",
         [] {
             // The grid is half the reference latent in both directions, so 16 x 24 stands for 32
             // x 48 = 1536 tokens and the block ends at 5 + 1536 = 1541. The next text starts at
             // order 5 + 48 = 53 and the latent at 53 + 7 = 60. The compact rows hold text only,
             // so the latent's source row is 5 + 7 = 12.
             ConditionImageLayout c{{5, 7}, {{16, 24}}};
             return tavrin::qwen::build_compact_token_layout(c, {{32, 48}, {2, 2}});
         }(),
         {{0, 5, 0, -1}, {5, 1541, -1, 0}, {1541, 1548, 5, -1}, {1548, 1552, 12, 1}},
         1548,
         {{5, 5, -16, -24}, {1540, 5, 15, 23}, {1541, 53, 53, 53}, {1551, 60, 0, 0}}},
        // Odd grid: rows -3 .. 1, columns -2 .. 0, counter advanced by 5.
        {"5 x 3 latent",
         tavrin::qwen::build_tagged_token_layout(1, {}, {{5, 3}}),
         {{0, 1, 0, -1}, {1, 16, 1, 0}},
         1,
         {{1, 1, -3, -2}, {15, 1, 1, 0}}},
        // No text at all: the latent alone, no prefix.
        {"no rows", tavrin::qwen::build_tagged_token_layout(0, {}, {{2, 2}}), {{0, 4, 0, 0}}, 0, {{0, 0, -1, -1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(segments_of(k.layout), k.segments);
        EXPECT_EQ(k.layout.prefix_tokens, k.prefix);
        // The end of the last segment must be the token count, so no token lies behind the latent.
        EXPECT_EQ(k.layout.token_count, k.segments.back()[1]);
        // Fatal on a mismatch, because the probes below index into the positions.
        ASSERT_EQ((int64_t)k.layout.positions.size(), k.layout.token_count);
        for (const auto& p : k.probes) {
            EXPECT_EQ(k.layout.positions[(size_t)p[0]], (std::vector<float>{p[1], p[2], p[3]})) << "token " << p[0];
        }
        // Text runs have no region, so the region count has to match the number of image segments,
        // references and latent together.
        size_t images = 0;
        for (const QwenImage21Segment& s : k.layout.segments) {
            images += s.is_text() ? 0 : 1;
        }
        EXPECT_EQ(k.layout.regions.size(), images);
    }
}

// The cases are stored as closures and run later, one at a time, so that a throw is caught by
// refusal() instead of ending the construction of the table.
TEST(QwenImage21Layout, RefusedWithTheMessage) {
    const std::string invalid = "Qwen Image 2.1: invalid image token layout";
    const std::string sizes = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
    const std::string missing = "Qwen Image 2.1: missing reference image slots";
    const std::string runs =
        "Qwen Image 2.1: a compact sequence needs one text run per reference block and one for the generated latent";
    auto tagged = [](int64_t rows, std::vector<int> tags, QwenImage21Geometry g) {
        // The capture is by value because the closure outlives the parameters of the lambda that
        // makes it.
        return [=] { tavrin::qwen::build_tagged_token_layout(rows, tags, g); };
    };
    auto compact = [](ConditionImageLayout c, QwenImage21Geometry g) {
        return [=] { tavrin::qwen::build_compact_token_layout(c, g); };
    };
    auto selected = [](int64_t rows, std::vector<int> tags, std::optional<ConditionImageLayout> c,
                       QwenImage21Geometry g) {
        // Tags go in through a tensor pointer that is not null even for an empty list, which the
        // selection has to treat as no tags. The layout pointer refers to the copy held in the
        // closure, so it stays valid during the call.
        return [=] {
            const tavrin::Tensor<int> t({(int64_t)tags.size()}, tags);
            tavrin::qwen::select_token_layout(rows, &t, c ? &*c : nullptr, g);
        };
    };
    // Most cases break one rule and keep the rest valid, so the message tells which check fired.
    // In the overflow case the runs INT64_MAX + INT64_MAX + 5 would wrap to 3 in 64 bits, exactly
    // the row count, so a plain sum would accept them.
    struct Case {
        const char* what;
        std::function<void()> build;
        std::string message;
    } cases[] = {
        {"no geometry", tagged(3, {}, {}), invalid},
        {"tags shorter than the rows", tagged(3, {0, 0}, {{2, 2}}), invalid},
        {"negative tag", tagged(3, {0, -1, 0}, {{2, 2}}), invalid},
        {"empty latent", tagged(3, {}, {{0, 2}}), invalid},
        {"first slot numbered 2", tagged(5, {0, 0, 2, 2, 0}, {{2, 4}, {2, 2}}), sizes},
        {"slot of 2 rows for 16 patches", tagged(3, {1, 1, 0}, {{4, 4}, {2, 2}}), sizes},
        {"slot naming the latent", tagged(2, {1, 1}, {{2, 2}}), sizes},
        {"a slot split in two", tagged(3, {1, 0, 1}, {{2, 2}, {2, 2}}), sizes},
        {"reference without slot", tagged(3, {0, 0, 0}, {{2, 2}, {2, 2}}), missing},
        {"reference, no rows", tagged(0, {}, {{2, 2}, {2, 2}}), missing},
        {"reference, no tags", tagged(3, {}, {{2, 2}, {2, 2}}), missing},
        {"compact: one run for one reference", compact({{5}, {{1, 1}}}, {{2, 2}, {2, 2}}), runs},
        {"compact: no geometry", compact({{5}, {}}, {}), runs},
        {"compact: zero-length run", compact({{3, 0, 2}, {{1, 1}, {1, 1}}}, {{2, 2}, {2, 2}, {2, 2}}),
         "Qwen Image 2.1: a compact sequence has an empty text run"},
        {"compact: 32 x 50 against grid 16 x 24", compact({{5, 7}, {{16, 24}}}, {{32, 50}, {2, 2}}),
         "Qwen Image 2.1: reference 0 merged grid and the sampler's reference latent have different geometry"},
        {"compact: odd latent", compact({{1, 1}, {{1, 1}}}, {{3, 2}, {2, 2}}),
         "Qwen Image 2.1: reference 0 merged grid"},
        {"compact: zero grid", compact({{1, 1, 1}, {{1, 1}, {0, 0}}}, {{2, 2}, {2, 2}, {2, 2}}),
         "Qwen Image 2.1: reference 1 merged grid"},
        {"selection: compact with tags", selected(2, {0, 0}, ConditionImageLayout{{2}, {}}, {{2, 2}}),
         "Qwen Image 2.1: a compact sequence cannot also carry tagged image slots"},
        {"selection: runs against rows", selected(3, {}, ConditionImageLayout{{2}, {}}, {{2, 2}}),
         "Qwen Image 2.1: compact text runs and the conditioning row count differ"},
        {"selection: overflowing runs",
         selected(3, {}, ConditionImageLayout{{INT64_MAX, INT64_MAX, 5}, {{1, 1}, {1, 1}}}, {{2, 2}, {2, 2}, {2, 2}}),
         "Qwen Image 2.1: compact text runs and the conditioning row count differ"},
        // The zero-length run is refused even when the runs add up.
        {"selection: zero-length run that sums",
         selected(3, {}, ConditionImageLayout{{3, 0}, {{1, 1}}}, {{2, 2}, {2, 2}}),
         "Qwen Image 2.1: a compact sequence has an empty text run"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::optional<std::string> got = refusal(k.build);
        // Fatal when nothing was thrown, since the next line reads the message.
        ASSERT_TRUE(got.has_value());
        // Only the start of the message is compared. That lets the merged grid cases name just the
        // reference index and leave the rest of the text open.
        EXPECT_EQ(got->rfind(k.message, 0), 0u) << *got;
    }
    // The selection takes the compact form when there is one and tags otherwise.
    const ConditionImageLayout c{{1, 2}, {{1, 2}}};
    // A tensor without elements counts as no tags, so it does not clash with the compact layout
    // the way two zero tags did in the table above.
    const tavrin::Tensor<int> no_tags;
    EXPECT_EQ(tavrin::qwen::select_token_layout(3, &no_tags, &c, {{2, 4}, {2, 2}}).segments.size(), 4u);
    const tavrin::Tensor<int> tags({3}, {1, 1, 0});
    // Two slot rows become one block, which leaves block, text and latent. With both pointers null
    // in the next check, the three rows form a single text run before the latent.
    EXPECT_EQ(tavrin::qwen::select_token_layout(3, &tags, nullptr, {{2, 4}, {2, 2}}).segments.size(), 3u);
    EXPECT_EQ(tavrin::qwen::select_token_layout(3, nullptr, nullptr, {{2, 2}}).segments.size(), 2u);
}

// Image blocks have no mask; a text run [b, e) sees keys 0 .. b + r from its query r.
TEST(QwenImage21Layout, MasksAreCausalInsideTextRuns) {
    // Row 1 is the slot of a 2 x 2 reference, so the second text run lies at tokens 5 and 6 and
    // has keys before it that belong to an image.
    const QwenImage21TokenLayout l = tavrin::qwen::build_tagged_token_layout(4, {0, 1, 0, 0}, {{2, 2}, {2, 2}});
    ASSERT_EQ(segments_of(l),
              (std::vector<std::vector<int64_t>>{{0, 1, 0, -1}, {1, 5, 1, 0}, {5, 7, 2, -1}, {7, 11, 4, 1}}));
    // The result has one entry per segment, in segment order; an empty tensor stands for a block
    // without a mask.
    const std::vector<tavrin::Tensor<float>> masks = tavrin::qwen::token_layout_masks(l);
    ASSERT_EQ(masks.size(), 4u);
    EXPECT_TRUE(masks[1].empty());
    EXPECT_TRUE(masks[3].empty());
    EXPECT_EQ(masks[0].shape(), tavrin::Shape({1, 1}));
    EXPECT_EQ(masks[0].values(), std::vector<float>({0}));
    // The shape is keys by queries. The key count is the end of the run, 7, and not the token
    // count, 11, so the latent behind the run is not among the keys at all.
    ASSERT_EQ(masks[2].shape(), tavrin::Shape({7, 2}));
    // The mask is additive: 0 keeps a key and minus infinity removes it from the softmax. Query 5
    // loses key 6, while query 6, the last of the run, sees all seven.
    const float x = -INFINITY;
    EXPECT_EQ(masks[2].values(), std::vector<float>({0, 0, 0, 0, 0, 0, x,  // query 5: keys 0 .. 5
                                                     0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Probe and model arguments

const std::string kPrefix = "model.diffusion_model";

using test::record;

// Names are given without the prefix, and sizes in ggml order, input width first. The prefix has
// to be in both the map key and the record's own name.
TensorStorageMap catalog_of(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    TensorStorageMap m;
    for (const auto& [name, ne] : entries) {
        m[kPrefix + "." + name] = record(kPrefix + "." + name, ne);
    }
    return m;
}

// Widths come from the sizes of particular weights, and a width whose weight is absent keeps its
// default. In the second case the hidden size stays 4096 although to_q is 256 wide, because
// img_in.weight is missing.
TEST(QwenImage21Probe, WidthsAndLayersFromTheWeights) {
    struct Case {
        const char* what;
        TensorStorageMap catalog;
        std::vector<int64_t> widths;  // in, out, hidden, context, head, mlp
        // The layer count is the highest block index plus one, not the number of blocks present:
        // blocks 0 and 5 give 6.
        int layers;
        // The fused weight holds gate and projection, so its 24576 rows stand for an MLP width of
        // 12288. When it is present it decides the width, and the projection of size 5 beside it
        // is ignored.
        bool fused;
        // The summary line is expected only when the catalog had weights; pure defaults are not
        // logged.
        bool logged;
    } cases[] = {
        {"no weights: the defaults", {}, {64, 64, 4096, 4096, 128, 12288}, 32, false, false},
        {"blocks 0 and 5",
         catalog_of({{"transformer_blocks.0.img_mlp.proj.weight", {256, 768}},
                     {"transformer_blocks.5.attn.to_q.weight", {256, 256}}}),
         {64, 64, 4096, 4096, 128, 768},
         6,
         false,
         true},
        {"fused feed-forward",
         catalog_of({{"img_in.weight", {128, 3072}},
                     {"proj_out.weight", {3072, 16}},
                     {"txt_in.in_layer.weight", {2560, 3072}},
                     {"transformer_blocks.0.attn.norm_q.weight", {64}},
                     {"transformer_blocks.0.img_mlp.gate_up.weight", {3072, 24576}},
                     {"transformer_blocks.0.img_mlp.proj.weight", {3072, 5}}}),
         {128, 16, 3072, 2560, 64, 12288},
         1,
         true,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        const tavrin::qwen::QwenImage21Config p = tavrin::qwen::probe_qwen_image_21_config(k.catalog, kPrefix);
        EXPECT_EQ(std::vector<int64_t>(
                      {p.in_channels, p.out_channels, p.hidden_size, p.context_dim, p.head_dim, p.mlp_hidden_size}),
                  k.widths);
        EXPECT_EQ(p.num_layers, k.layers);
        EXPECT_EQ(p.fused_gate_up, k.fused);
        // The axes add up to a head width of 128 and do not follow the probed one, not even in the
        // case where norm_q gives 64.
        EXPECT_EQ(p.axes_dim, std::vector<int>({16, 56, 56}));
        const std::string line = "qwen_image_2_1: layers = " + std::to_string(k.layers) +
                                 ", hidden_size = " + std::to_string(k.widths[2]) +
                                 ", context_dim = " + std::to_string(k.widths[3]);
        EXPECT_EQ(log.has_fragment(line), k.logged) << log.dump();
    }
    // The block registers the feed-forward form it was built with, and nothing of the second
    // stream of the Qwen-Image attention.
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused);
        // Hidden size 256 in heads of 128, with an MLP width of 768.
        tavrin::qwen::QwenImage21TransformerBlock block(256, 128, 768, fused);
        // The context holds tensor headers without data, since names and sizes are all that is
        // compared.
        const ggml_init_params params = {256 * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        ASSERT_TRUE(block.init(ctx.get(), TensorStorageMap(), ""));
        std::map<std::string, ggml_tensor*> tensors;
        block.get_param_tensors(tensors, "");
        std::vector<std::string> names;
        for (const auto& [name, t] : tensors) {
            // The sizes are added for matrices alone; the norm weights are vectors and appear by
            // name. The input width comes first.
            names.push_back(name +
                            (t->ne[1] > 1 ? " " + std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) : ""));
        }
        std::vector<std::string> want = {"attn.norm_k.weight",        "attn.norm_q.weight",
                                         "attn.to_k.weight 256x256",  "attn.to_out.0.weight 256x256",
                                         "attn.to_q.weight 256x256",  "attn.to_v.weight 256x256",
                                         "img_mlp.out.weight 768x256"};
        if (fused) {
            // Twice 768 rows, because gate and projection share this weight.
            want.push_back("img_mlp.gate_up.weight 256x1536");
        } else {
            want.push_back("img_mlp.gate_layer.weight 256x768");
            want.push_back("img_mlp.proj.weight 256x768");
        }
        // The names come out of an ordered map and the vectors are compared element by element, so
        // the expected list has to be sorted too.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
    }
}

// The attention's output projection keeps the 1/32 range scale and switches to F32 accumulation
// on a backend named Vulkan or ROCm only.
TEST(QwenImage21Probe, OutputProjectionSwitchesToF32AccumulationOnVulkanAndRocm) {
    // Two names are expected to switch and two are not. The GPU names carry a device number and
    // one is in lower case, so a comparison with the bare name would not be enough.
    for (const char* device : {"CPU", "Metal", "Vulkan0", "rocm1"}) {
        SCOPED_TRACE(device);
        test::RefusingBackend named({}, device);
        test::GraphHarness h(named.get());
        tavrin::qwen::QwenImage21Attention attn(256, 128);
        test::LoadedBlock loaded(attn, TensorStorageMap(), "attn", h.backend());
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        // One text row and a 1 x 2 latent make three tokens, which must match the token dimension
        // of x and pe below.
        const tavrin::qwen::QwenImage21TokenLayout layout = tavrin::qwen::build_tagged_token_layout(1, {}, {{1, 2}});
        ggml_tensor* x = h.input(std::vector<float>(256 * 3, 0.0f), 256, 3, 1);
        // A 2 x 2 matrix for each of the 64 pairs of a 128-wide head and each of the three tokens.
        ggml_tensor* pe = h.input(std::vector<float>(2 * 2 * 64 * 3, 0.0f), 2, 2, 64, 3);
        // The graph is built but not computed, so zeros will do as input. One mask pointer goes
        // with each of the two segments; the text run has a single row and therefore nothing to
        // hide.
        ASSERT_NE(attn.forward(&rc, x, pe, layout, {nullptr, nullptr}), nullptr);
        std::vector<GGMLBlock*> all;
        attn.get_all_blocks(all);
        const bool gpu = std::string(device) == "Vulkan0" || std::string(device) == "rocm1";
        int scaled = 0, switched = 0;
        for (GGMLBlock* g : all) {
            // The walk over the blocks also yields types other than Linear, for which the cast
            // gives null.
            auto* lin = dynamic_cast<Linear*>(g);
            if (lin != nullptr) {
                // 1/32 is a power of two and exact in a float, so comparing with == is sound here.
                scaled += lin->scale == 1.0f / 32 ? 1 : 0;
                switched += lin->force_prec_f32 ? 1 : 0;
            }
        }
        // Exactly one projection is scaled whatever the device; the device decides only about the
        // accumulation precision.
        EXPECT_EQ(scaled, 1);
        EXPECT_EQ(switched, gpu ? 1 : 0);
    }
}

// Arguments are read left to right and a later valid value replaces an earlier one. An invalid
// value warns and leaves the setting as it was: "f16" followed by "nope" stays F16. "auto" clears
// the type without a warning.
TEST(QwenImage21Options, ModelArgumentsAndTheirWarnings) {
    struct Case {
        const char* args;
        // The hidden size matters because a cached row must be a whole number of blocks: 48 leaves
        // a remainder of 16 with the q4_0 block of 32, so the type is dropped.
        int64_t hidden;
        // The switch accepts several spellings and ignores case, as "OFF" shows; type names are
        // case sensitive, so "F16" is unknown while "f16" is taken.
        bool cache;
        std::optional<ggml_type> type;
        const char* warning;  // "" for none
    } cases[] = {
        {"", 4096, true, std::nullopt, ""},
        {"qwen_image_2_1_prefix_cache=maybe", 4096, true, std::nullopt,
         "ignoring invalid Qwen Image 2.1 model arg 'qwen_image_2_1_prefix_cache=maybe'"},
        {"qwen_image_2_1_prefix_cache=OFF", 4096, false, std::nullopt, ""},
        {"qwen_image_2_1_prefix_cache=off,qwen_image_2_1_prefix_cache=yes", 4096, true, std::nullopt, ""},
        {"qwen_image_2_1_prefix_cache_type=F16", 4096, true, std::nullopt,
         "ignoring unknown Qwen Image 2.1 cache type 'F16'"},
        {"qwen_image_2_1_prefix_cache_type=f16", 4096, true, GGML_TYPE_F16, ""},
        {"qwen_image_2_1_prefix_cache_type=q8_0", 4096, true, GGML_TYPE_Q8_0, ""},
        {"qwen_image_2_1_prefix_cache_type=q4_0", 48, true, std::nullopt,
         "ignoring Qwen Image 2.1 cache type 'q4_0': block size 32 does not divide hidden size 48"},
        {"qwen_image_2_1_prefix_cache_type=q8_0,qwen_image_2_1_prefix_cache_type=auto", 4096, true, std::nullopt, ""},
        {"qwen_image_2_1_prefix_cache_type=f16,qwen_image_2_1_prefix_cache_type=nope", 4096, true, GGML_TYPE_F16,
         "ignoring unknown Qwen Image 2.1 cache type 'nope'"},
        {"qwen_image_zero_cond_t=1,qwen_image_2_1_prefix_cache=0", 4096, false, std::nullopt, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        tavrin_test::LogCapture log;
        const tavrin::qwen::QwenImage21Options o = tavrin::qwen::parse_qwen_image_21_options(k.args, k.hidden);
        EXPECT_EQ(o.prefix_cache, k.cache);
        EXPECT_EQ(o.prefix_cache_type, k.type);
        // The check is for warnings that mention this model, so an unrelated warning does not fail
        // the case. It also covers the argument of another model, which has to be passed over
        // silently.
        if (*k.warning == '\0') {
            EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_WARN, "Qwen Image 2.1")) << log.dump();
        } else {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, k.warning)) << log.dump();
        }
    }
}

// Which cache types the CPU device of this build casts from F32 and back (K-quants included); the
// others are refused with the conversion warning.
TEST(QwenImage21Options, CacheTypesThatCastBothWays) {
    // The two lists pin what the linked ggml build can convert; a type that gains or loses a
    // conversion there has to move from one list to the other.
    const std::vector<std::string> castable = {"f32",    "f16",   "bf16",  "q4_0",  "q4_1",  "q5_0", "q5_1",
                                               "q8_0",   "q2_K",  "q3_K",  "q4_K",  "q5_K",  "q6_K", "iq4_nl",
                                               "iq4_xs", "tq1_0", "tq2_0", "mxfp4", "nvfp4", "q1_0"};
    const std::vector<std::string> refused = {"q8_1",  "q8_K",  "iq2_xxs", "iq2_xs",  "iq3_xxs", "iq1_s",
                                              "iq3_s", "iq2_s", "iq1_m",   "i8",      "i16",     "i32",
                                              "i64",   "f64",   "q2_0",    "f8_e4m3", "f8_e5m2"};
    for (const auto* list : {&castable, &refused}) {
        for (const std::string& name : *list) {
            SCOPED_TRACE(name);
            // The address of the list tells which outcome is expected, so both lists go through
            // the same checks.
            const bool want = list == &castable;
            const ggml_type type = tavrin_type_to_ggml_type(str_to_tavrin_type(name.c_str()));
            // The name must resolve to a real type first. Otherwise a misspelt entry in the
            // refused list could pass because it is unknown and not because the cast is
            // unavailable.
            ASSERT_NE((int)type, (int)TAVRIN_GGML_TYPE_NONE);
            EXPECT_EQ(tavrin::qwen::qwen_image_21_cache_type_castable(type), want);
            // 4096 is a whole number of blocks of every type.
            tavrin_test::LogCapture log;
            const tavrin::qwen::QwenImage21Options o =
                tavrin::qwen::parse_qwen_image_21_options(("qwen_image_2_1_prefix_cache_type=" + name).c_str(), 4096);
            EXPECT_EQ(o.prefix_cache_type.has_value(), want);
            // The warning and the missing type must go together: a refused type leaves the option
            // unset and says why, and a castable one is silent.
            EXPECT_EQ(log.has_fragment(TAVRIN_LOG_WARN, "runtime conversion to and from F32 is unavailable"), !want)
                << log.dump();
        }
    }
}

TEST(QwenImage21Inputs, WeightsRefusedAtConstruction) {
    // The smallest set that gets through the probe: hidden size 256, heads of 128 and a fused
    // feed-forward of 2 * 768 rows. It is still far from a complete network, which the last case
    // relies on.
    const std::vector<std::pair<std::string, std::vector<int64_t>>> base = {
        {"img_in.weight", {64, 256}},
        {"transformer_blocks.0.attn.norm_q.weight", {128}},
        {"transformer_blocks.0.img_mlp.gate_up.weight", {256, 1536}},
    };
    // Builds a catalog from a copy of the base, without the dropped name and with the extra
    // entries. Dropping and adding the same name replaces a weight; an empty name drops nothing.
    auto with = [&](std::vector<std::pair<std::string, std::vector<int64_t>>> extra, const std::string& drop) {
        auto entries = base;
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == drop; }),
                      entries.end());
        entries.insert(entries.end(), extra.begin(), extra.end());
        return catalog_of(entries);
    };
    struct Case {
        const char* what;
        TensorStorageMap catalog;
        // The width case uses 200, which is 128 + 72 and so no whole number of heads. In the last
        // case the base supplies 3 of the 17 weights, which leaves the 14 the message counts.
        const char* message;
    } cases[] = {
        {"head width 64",
         with({{"transformer_blocks.0.attn.norm_q.weight", {64}}}, "transformer_blocks.0.attn.norm_q.weight"),
         "model.diffusion_model.transformer_blocks.0.attn.norm_q.weight gives a head width of 64"},
        {"no feed-forward", with({}, "transformer_blocks.0.img_mlp.gate_up.weight"),
         "no feed-forward weight model.diffusion_model.transformer_blocks.0.img_mlp.gate_up.weight"},
        {"split feed-forward without its gate",
         with({{"transformer_blocks.0.img_mlp.proj.weight", {256, 768}}},
              "transformer_blocks.0.img_mlp.gate_up.weight"),
         "no feed-forward weight"},
        {"block index 1024", with({{"transformer_blocks.1024.attn.to_q.weight", {256, 256}}}, ""),
         "model.diffusion_model.transformer_blocks.1024.attn.to_q.weight"},
        {"width not a whole number of heads", with({{"img_in.weight", {64, 200}}}, "img_in.weight"),
         "model.diffusion_model.img_in.weight"},
        {"weights of the network missing", with({}, ""),
         "the checkpoint has no weight for 14 of the network's 17 weights"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The capture starts before the runner is made, so that what the constructor logs is in
        // it.
        tavrin_test::LogCapture log;
        tavrin::qwen::QwenImage21Runner runner(test::cpu_backend(), k.catalog, kPrefix);
        test::expect_not_built(runner, log, k.message);
    }
}

// ---------------------------------------------------------------------------------------------
// Networks from files

std::string fixture(const std::string& name) {
    return test::diffusion_fixture(name);
}

// The single file: every weight under "model.diffusion_model.", each block's gate_layer and proj
// fused into "img_mlp.gate_up" (gate rows first), F32.
void write_fused_file(const std::string& path) {
    // The manifest gives a seed and, for each tensor, a name and a shape. Values are generated
    // from these, so this file and the diffusers folder hold the same weights and can be compared
    // with the same expected output.
    const nlohmann::json m = test::read_manifest(fixture("qwen_image_2_1.manifest.json.gz"));
    const uint64_t seed = m.at("seed").get<uint64_t>();
    std::map<std::string, nlohmann::json> by_name;
    // The context allocates the tensor data itself, so its size must be known in advance: four
    // bytes per value, the tensor header and 64 bytes of slack for alignment. A fused tensor fits
    // in the room counted for its two halves.
    size_t bytes = 1024;
    for (const auto& e : m.at("tensors")) {
        by_name[e.at("name").get<std::string>()] = e;
        size_t n = 1;
        for (int64_t d : e.at("shape")) {
            n *= (size_t)d;
        }
        bytes += n * 4 + ggml_tensor_overhead() + 64;
    }
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    std::vector<TensorWriteInfo> infos;
    const std::string gate = "img_mlp.gate_layer.weight", up = "img_mlp.proj.weight";
    for (const auto& [name, e] : by_name) {
        // The projection is not written on its own; it is picked up when the loop meets the gate
        // of the same block.
        if (name.size() > up.size() && name.compare(name.size() - up.size(), up.size(), up) == 0) {
            continue;
        }
        std::vector<float> values = test::manifest_values(e, seed);
        std::vector<int64_t> shape = e.at("shape").get<std::vector<int64_t>>();  // torch order
        std::string stored = kPrefix + "." + name;
        const size_t at = name.find(gate);
        if (at != std::string::npos) {
            // The output rows are the outermost dimension in torch order, so appending the
            // projection's values behind the gate's stacks the rows. A gate without its projection
            // throws in at().
            const std::vector<float> rows = test::manifest_values(by_name.at(name.substr(0, at) + up), seed);
            values.insert(values.end(), rows.begin(), rows.end());
            // Doubled after the append, so that shape and value count agree: {768, 256} becomes
            // {1536, 256}, which is 256 x 1536 in ggml order.
            shape[0] *= 2;
            stored = kPrefix + "." + name.substr(0, at) + "img_mlp.gate_up.weight";
        }
        TensorWriteInfo info;
        info.n_dims = (int)shape.size();
        for (int d = 0; d < info.n_dims; ++d) {
            // ggml lists the innermost dimension first, the reverse of the manifest's order; the
            // data itself needs no transposing.
            info.ne[d] = shape[shape.size() - 1 - (size_t)d];
        }
        ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, info.n_dims, info.ne);
        ggml_set_name(t, stored.c_str());
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        // The entry points into the context, so the file has to be written before the context goes
        // out of scope.
        info.tensor = t;
        infos.push_back(info);
    }
    std::string error;
    // ASSERT_TRUE returns from the function without a value, which is why this helper is void and
    // takes the path from its caller.
    ASSERT_TRUE(write_safetensors_file(path, infos, &error)) << error;
}

// Members are destroyed in reverse order: the runner goes first, then the weights whose manager it
// was given, then the folder with the files. Keep this order when adding members.
struct LoadedNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::qwen::QwenImage21Runner> runner;
};

// form: "diffusers" (a folder with config.json and the split weights) or "single" (the fused file).
LoadedNet& network(const std::string& form) {
    // The networks are built once per form and shared by the tests of the process, so a test that
    // changes a runner's setting has to put it back. The pointers keep returned references valid
    // when the map grows.
    static std::map<std::string, std::unique_ptr<LoadedNet>> cache;
    auto& slot = cache[form];
    if (!slot) {
        slot = std::make_unique<LoadedNet>();
        LoadedNet& n = *slot;
        if (form == "diffusers") {
            const std::string config = n.dir.path("transformer/config.json");
            std::ifstream in(fixture("qwen_image_2_1.config.json"));
            // The temporary stream closes at the end of the statement, so the config is complete
            // on disk before the folder is added as a source.
            std::ofstream(config) << in.rdbuf();
            test::write_random_model(fixture("qwen_image_2_1.manifest.json.gz"),
                                     n.dir.path("transformer/diffusion_pytorch_model.safetensors"));
            // Names in the diffusers folder have no prefix, so it is added here. The single file
            // already stores it and is added with an empty one.
            EXPECT_TRUE(n.weights.add_source(n.dir.path("transformer"), kPrefix + "."));
        } else {
            const std::string path = n.dir.path("qwen_image_2_1.safetensors");
            write_fused_file(path);
            EXPECT_TRUE(n.weights.add_source(path, ""));
        }
        // Names are converted after the source is added and before the runner reads the catalog,
        // because the runner probes its configuration from the catalog's names.
        n.weights.convert(VERSION_QWEN_IMAGE_2_1);
        n.runner = std::make_unique<tavrin::qwen::QwenImage21Runner>(test::cpu_backend(), n.weights.catalog(), kPrefix,
                                                                     n.weights.manager);
        EXPECT_TRUE(n.runner->init_ok()) << n.runner->init_error();
        // Confirms that the two forms really take different paths: the fused weight must be
        // recognised in the single file and must not appear for the folder.
        EXPECT_EQ(n.runner->params().fused_gate_up, form == "single");
        n.weights.fill(*n.runner, kPrefix, test::cpu_backend());
    }
    return *slot;
}

// One call of the fixture: the latent, the condition (rows with their slot tags or compact layout,
// reference latents) and the expected output.
struct Call {
    tavrin::Tensor<float> x, t;
    TavrinCondition cond;
};

Call call_of(const test::FixtureFile& io, const std::string& c) {
    // The latent, context and references belong to the named case, while the timestep is shared by
    // all of them.
    Call k{test::host_tensor(io.get(c + ":x")), test::host_tensor(io.get("in:t")), {}};
    k.cond.c_crossattn = test::host_tensor(io.get(c + ":context"));
    // References are numbered from 0 and the loop stops at the first gap.
    for (int i = 0; io.has(c + ":ref" + std::to_string(i)); ++i) {
        k.cond.ref_latents.push_back(test::host_tensor(io.get(c + ":ref" + std::to_string(i))));
    }
    // The fixture stores tags, runs and grids as floats, hence the casts. A case has slots or
    // runs, or neither for text only; the fields that are absent keep their defaults.
    if (io.has(c + ":slots")) {
        std::vector<int> tags;
        for (float v : io.get(c + ":slots").values) {
            tags.push_back((int)v);
        }
        k.cond.token_types = tavrin::Tensor<int>({(int64_t)tags.size()}, tags);
    }
    if (io.has(c + ":runs")) {
        ConditionImageLayout layout;
        for (float v : io.get(c + ":runs").values) {
            layout.text_runs.push_back((int64_t)v);
        }
        // One grid is read, so a compact case of the fixture can describe a single reference.
        const auto grid = io.get(c + ":grid").values;
        layout.image_grids.push_back({(int64_t)grid[0], (int64_t)grid[1]});
        k.cond.image_layout = layout;
    }
    return k;
}

// The network's output for a condition through the engine's per-condition pass.
tavrin::Tensor<float> forward(tavrin::qwen::QwenImage21Runner& runner, const Call& k) {
    TavrinGGML engine;
    engine.set_version(VERSION_QWEN_IMAGE_2_1);
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = &runner;
    // The context holds pointers to the call's tensors, so the call has to live until the forward
    // returns.
    ctx.model_input = &k.x;
    ctx.timesteps = &k.t;
    ctx.ref_image_params.pass_to_dit = true;
    // A refused request comes back as an empty tensor, with the reason in the log.
    return diffusion_forward(ctx, k.cond, nullptr, nullptr, nullptr, false);
}

TEST(QwenImage21Network, MatchesDiffusersFromTheFolderAndTheFusedFile) {
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    // Against diffusers on the same F32 weights, with the explicit product and softmax and with the
    // fused attention (~2e-10 either way).
    struct Case {
        const char* form;
        bool flash;
    } cases[] = {{"diffusers", false}, {"single", false}, {"diffusers", true}};
    for (const Case& f : cases) {
        LoadedNet& n = network(f.form);
        // Set for every case, since the runner is cached and the first and third cases use the
        // same one.
        n.runner->set_flash_attention_enabled(f.flash);
        for (const char* c : {"text", "tagged", "compact"}) {
            SCOPED_TRACE(std::string(f.form) + (f.flash ? " flash " : " ") + c);
            const Call k = call_of(io, c);
            const tavrin::Tensor<float> out = forward(*n.runner, k);
            const test::FixtureTensor want = io.get(std::string(c) + ":out");
            // Fatal on a different shape, because the value comparison below would mean nothing
            // then.
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(out.values(), want.values);
            EXPECT_LT(a.nmse, 1e-8) << "max abs " << a.max_abs;
        }
        // The runner outlives this test, so flash attention is switched off again for whoever uses
        // it next.
        n.runner->set_flash_attention_enabled(false);
    }
    // The layout of the tagged call: two reference blocks standing for their slots, then the latent.
    LoadedNet& n = network("diffusers");
    // Run for its side effect: the runner keeps the layout of its last call. Of the seven rows,
    // rows 1 and 2 stand for 8 patches and row 4 for 4, so the sequence has 4 text tokens, 12
    // reference tokens and 16 for the latent, 32 together.
    forward(*n.runner, call_of(io, "tagged"));
    EXPECT_EQ(segments_of(n.runner->last_layout()),
              (std::vector<std::vector<int64_t>>{
                  {0, 1, 0, -1}, {1, 9, 1, 0}, {9, 10, 3, -1}, {10, 14, 4, 1}, {14, 16, 5, -1}, {16, 32, 7, 2}}));
}

// Each case starts from the valid tagged call and changes it. These refusals must come out as an
// empty result and a logged error, also for the layout errors that the builders throw.
TEST(QwenImage21Inputs, RequestsRefusedWithAnError) {
    LoadedNet& n = network("diffusers");
    const test::FixtureFile io("model/diffusion/qwen_image_2_1.io.safetensors");
    const std::string batch = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";
    struct Case {
        const char* what;
        std::function<void(Call&)> change;
        std::string message;
    } cases[] = {
        {"no context", [](Call& k) { k.cond.c_crossattn = {}; }, batch},
        {"context width",
         [](Call& k) {
             // The seven rows are kept, so the width of 16 is the part that does not fit the
             // network.
             k.cond.c_crossattn = tavrin::Tensor<float>({16, 7, 1});
         },
         batch},
        {"batch of two",
         [](Call& k) {
             // The sizes are width, height, channels and batch; the second image in the last
             // dimension is what is refused.
             k.x = tavrin::Tensor<float>({4, 4, 64, 2});
         },
         batch},
        {"latent channels",
         [](Call& k) {
             k.x = tavrin::Tensor<float>({4, 4, 16, 1});
         },
         batch},
        {"two timesteps", [](Call& k) { k.t = tavrin::Tensor<float>({2}); }, batch},
        {"reference channels",
         [](Call& k) {
             // The grid stays 2 x 2 and the channel count drops from 64 to 16, so the shape check
             // has to answer and not the slot check.
             k.cond.ref_latents[1] = tavrin::Tensor<float>({2, 2, 16, 1});
         },
         "Qwen Image 2.1: invalid reference latent shape"},
        {"slot map of another reference size",
         [](Call& k) {
             // A 4 x 2 reference has 8 patches, but its slot is one row and stands for 4.
             k.cond.ref_latents[1] = tavrin::Tensor<float>({4, 2, 64, 1});
         },
         "Qwen Image 2.1: vision slots and reference latents must have matching sizes"},
        {"a reference without slot", [](Call& k) { k.cond.ref_latents.push_back(k.cond.ref_latents[1]); },
         "Qwen Image 2.1: missing reference image slots"},
        {"negative tag", [](Call& k) { k.cond.token_types.values()[0] = -3; },
         "Qwen Image 2.1: invalid image token layout"},
        {"slot map shorter than the rows",
         [](Call& k) {
             // Three tags against seven rows: the map must cover the condition exactly, even when
             // it names no slot.
             k.cond.token_types = tavrin::Tensor<int>({3}, {0, 0, 0});
         },
         "Qwen Image 2.1: invalid image token layout"},
        {"compact runs not covering the rows",
         [](Call& k) {
             // The tags go first, or the clash between tags and a compact layout would be reported
             // instead. One reference is removed to go with the single grid, which leaves the
             // runs, 3 + 3 = 6 of 7 rows, as the fault.
             k.cond.token_types = {};
             k.cond.ref_latents.pop_back();
             k.cond.image_layout = ConditionImageLayout{{3, 3}, {{1, 2}}};
         },
         "Qwen Image 2.1: compact text runs and the conditioning row count differ"},
        {"compact with tags",
         [](Call& k) {
             // The runs 3 + 4 do cover the seven rows; the tags still present from the fixture
             // cause the refusal.
             k.cond.image_layout = ConditionImageLayout{{3, 4}, {{1, 2}}};
         },
         "Qwen Image 2.1: a compact sequence cannot also carry tagged image slots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read again for each case, so that one change does not carry over into the next.
        Call k = call_of(io, "tagged");
        c.change(k);
        tavrin_test::LogCapture log;
        // The runner is the shared one, so this loop also shows that it goes on answering after a
        // refusal.
        EXPECT_TRUE(forward(*n.runner, k).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
