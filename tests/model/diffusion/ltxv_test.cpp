// The LTX audio-video network's pieces: the probe on catalogs of names and shapes, the load-time and
// request refusals, the six rotary tables against closed forms of their positions and against
// diffusers' LTX2AudioVideoRotaryPosEmbed / LTX2RotaryPosEmbed1d, and the gated attention and the
// text connectors against diffusers' LTX2Attention and LTX2ConnectorTransformer1d on small random
// networks (tools/fixtures/make_ltxav_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/block_harness.h"
#include "common/log_capture.h"
#include "model/diffusion/ltxv.h"

namespace {

using tavrin::ltxv::LTXAVConfig;

// Both sides of the probe tests use this string: catalog() puts it and a dot before every name,
// and the probe gets it as the prefix to look under.
const std::string kPrefix = "model.diffusion_model";

// Builds the name-to-shape map that the probe reads, with no tensor data behind it. Shapes are in
// ggml order, innermost dimension first, so {128, 4096} is a weight with 128 inputs and 4096
// outputs. A shape must not have more entries than ts.ne holds, since the copy loop does not
// check.
TensorStorageMap catalog(const std::vector<std::pair<std::string, std::vector<int64_t>>>& entries) {
    TensorStorageMap m;
    for (const auto& [local, ne] : entries) {
        TensorStorage ts;
        ts.name = kPrefix + "." + local;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = (int)ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        m[ts.name] = ts;
    }
    return m;
}

using Split = std::pair<int64_t, int64_t>;
// Heads and head width go into one pair so that a single EXPECT_EQ compares both and a failure
// prints both.
Split video_heads(const LTXAVConfig& c) {
    return {c.num_attention_heads, c.attention_head_dim};
}

// The function-local static opens the fixture file on the first call and keeps it until the
// program ends, so references to it stay valid across tests.
const test::FixtureFile& refs() {
    static const test::FixtureFile file("model/ltxav.safetensors");
    return file;
}

// ---------------------------------------------------------------------------------------------
// Probe

TEST(LTXAVProbe, ReadsTheConfigurationFromNamesAndShapes) {
    // One probe case: the label shown on failure, the tensors the probe sees, and the expectations
    // on the configuration it returns.
    struct Row {
        const char* what;
        TensorStorageMap names;
        std::function<void(const LTXAVConfig&)> check;
    };
    // Block counts are the highest index plus one, not the number of indices seen: blocks 0, 1 and
    // 5 give 6. Head counts come from the stream width together with the length of the gate bias,
    // when there is one.
    const std::vector<Row> rows = {
        {"empty map: defaults, no blocks",
         {},
         [](const LTXAVConfig& c) {
             EXPECT_EQ(c.num_layers, 0);
             EXPECT_EQ(c.hidden_size, 3840);
             EXPECT_EQ(c.num_attention_heads, 30);
             EXPECT_EQ(c.audio_num_attention_heads, 32);
             // Without a feed-forward bias tensor the probe reports ff_bias as false. A
             // default-constructed LTXAVConfig differs: the model built from small_config(), which
             // leaves the field alone, does register that bias.
             EXPECT_TRUE(c.ff_bias == false && c.has_caption_projection == false);
             EXPECT_FALSE(c.has_video_embeddings_connector);
         }},
        {"block gaps 0, 1, 5",
         catalog({{"transformer_blocks.0.attn1.to_q.weight", {8, 8}},
                  {"transformer_blocks.1.attn1.to_q.weight", {8, 8}},
                  {"transformer_blocks.5.attn1.to_q.weight", {8, 8}}}),
         [](const LTXAVConfig& c) { EXPECT_EQ(c.num_layers, 6); }},
        {"4096 without gate bias", catalog({{"patchify_proj.weight", {128, 4096}}}),
         [](const LTXAVConfig& c) {
             EXPECT_EQ(video_heads(c), (Split{32, 128}));
         }},
        {"3840 without gate bias", catalog({{"patchify_proj.weight", {128, 3840}}}),
         [](const LTXAVConfig& c) {
             // Without a gate bias, 3840 is cut into 32 heads of 120, although the same width with
             // the empty-map default of 30 heads would give 128.
             EXPECT_EQ(video_heads(c), (Split{32, 120}));
         }},
        {"3840 with a 30-long gate bias",
         catalog({{"patchify_proj.weight", {128, 3840}},
                  {"transformer_blocks.0.attn1.to_gate_logits.bias", {30}},
                  {"transformer_blocks.0.attn1.to_gate_logits.weight", {3840, 30}}}),
         [](const LTXAVConfig& c) {
             // The length of the gate bias is the head count, and 30 x 128 = 3840 divides evenly,
             // so it wins over 32 heads.
             EXPECT_EQ(video_heads(c), (Split{30, 128}));
             EXPECT_TRUE(c.gated_self_attention);
             // The gate tensors belong to attn1 only, so the cross-attention flag must stay off.
             EXPECT_FALSE(c.gated_cross_attention);
         }},
        {"4096 with a 30-long gate bias",
         catalog({{"patchify_proj.weight", {128, 4096}}, {"transformer_blocks.0.attn1.to_gate_logits.bias", {30}}}),
         [](const LTXAVConfig& c) {
             // 30 does not divide 4096 (30 x 136 = 4080), so the bias length is passed over and
             // the split is 32 x 128.
             EXPECT_EQ(video_heads(c), (Split{32, 128}));
         }},
        {"audio gate alone, widths, prompt AdaLN, keyframes, caption_projection.linear_2",
         catalog({{"audio_patchify_proj.weight", {64, 1024}},
                  {"audio_proj_out.weight", {1024, 96}},
                  {"proj_out.weight", {3840, 64}},
                  {"transformer_blocks.0.attn2.to_k.weight", {4000, 3840}},
                  {"transformer_blocks.0.audio_attn2.to_k.weight", {2000, 1024}},
                  {"transformer_blocks.0.audio_attn1.to_gate_logits.weight", {1024, 32}},
                  {"transformer_blocks.0.prompt_scale_shift_table", {3840, 2}},
                  {"transformer_blocks.0.ff.net.2.bias", {3840}},
                  {"keyframes_abs_pos_embedding", {3840, 1}},
                  {"caption_projection.linear_2.weight", {3840, 3840}}}),
         [](const LTXAVConfig& c) {
             // Input channels are the first dimension of the patchify weight and the stream width
             // is the second; for the output projections the channel count is the second
             // dimension.
             EXPECT_EQ(c.audio_in_channels, 64);
             EXPECT_EQ(c.audio_out_channels, 96);
             EXPECT_EQ(c.audio_hidden_size, 1024);
             EXPECT_EQ(c.out_channels, 64);
             // The context width is what to_k takes in, its first dimension, and not the width of
             // the stream it serves.
             EXPECT_EQ(c.cross_attention_dim, 4000);
             EXPECT_EQ(c.audio_cross_attention_dim, 2000);
             // The audio gate by itself is enough to set gated_self_attention. The two bias flags
             // are separate: only the video feed-forward has a bias tensor here, so the audio flag
             // stays false.
             EXPECT_TRUE(c.gated_self_attention && c.has_prompt_adaln && c.ff_bias && !c.audio_ff_bias);
             EXPECT_TRUE(c.has_keyframes_abs_pos_embedding && c.has_caption_projection);
             EXPECT_FALSE(c.has_audio_caption_projection);
         }},
        {"connectors: one with registers and gates, one without registers",
         catalog({{"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {3840, 3840}},
                  {"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_gate_logits.weight", {3840, 30}},
                  {"video_embeddings_connector.transformer_1d_blocks.0.attn1.to_gate_logits.bias", {30}},
                  {"video_embeddings_connector.transformer_1d_blocks.7.ff.net.2.bias", {3840}},
                  {"video_embeddings_connector.learnable_registers", {3840, 64}},
                  {"audio_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight", {2048, 2048}}}),
         [](const LTXAVConfig& c) {
             EXPECT_TRUE(c.has_video_embeddings_connector && c.video_connector_gated_attention);
             EXPECT_EQ(c.video_connector_num_heads, 30);
             // Connector layers are counted like the main blocks: the highest index, 7, plus one,
             // with the blocks between them absent from the catalog.
             EXPECT_EQ(c.video_connector_num_layers, 8);
             // The register count is the second dimension of the table; the first is the connector
             // width.
             EXPECT_EQ(c.video_connector_num_registers, 64);
             EXPECT_TRUE(c.has_audio_embeddings_connector && !c.audio_connector_gated_attention);
             // No register table is listed for the audio connector, and the count then reads 128
             // and not zero.
             EXPECT_EQ(c.audio_connector_num_registers, 128);
             EXPECT_EQ(c.audio_connector_num_layers, 1);
             EXPECT_EQ(c.num_layers, 0);  // connector blocks are not audio-video blocks
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        r.check(tavrin::ltxv::probe_ltxav_config(r.names, kPrefix));
    }
}

// Checks the pair (heads, head width) for a stream width and a head-count hint, including hints
// that do not divide the width.
TEST(LTXAVProbe, SplitsHeadsByTheWidthRules) {
    struct Case {
        int64_t dim, hint, heads, width;
    };
    // 4096 with hint 30 gives 32 x 128, 1536 with hint 7 gives 12 x 128, and 2400, which 128 does
    // not divide, gives 25 x 96. 3000 with hint 32 gives a width of 93, rounded down from 93.75:
    // the split itself reports no error, and config_problem has to catch the lost 24.
    for (const Case& c : std::vector<Case>{{3000, 32, 32, 93},
                                           {3840, 32, 32, 120},
                                           {4096, 30, 32, 128},
                                           {1536, 7, 12, 128},
                                           {2400, 7, 25, 96},
                                           {96, 0, 32, 3}}) {
        EXPECT_EQ(tavrin::ltxv::split_attention_heads(c.dim, c.hint), std::make_pair(c.heads, c.width)) << c.dim;
    }
}

// Files the runner must refuse at load, each with a message, never an abort.
TEST(LTXAVProbe, HostileFilesGiveMessages) {
    // The capture has to exist before the probe runs, because the warning checked below is logged
    // during the probe.
    tavrin_test::LogCapture log;
    // Only block 1 counts. The twenty-digit index does not fit in 64 bits, and index 1024 is
    // turned down with a warning; had it been accepted, the count would be 1025.
    const LTXAVConfig huge =
        tavrin::ltxv::probe_ltxav_config(catalog({{"transformer_blocks.1.attn1.to_q.weight", {8, 8}},
                                                  {"transformer_blocks.99999999999999999999.attn1.to_q.weight", {8, 8}},
                                                  {"transformer_blocks.1024.attn1.to_q.weight", {8, 8}}}),
                                         kPrefix);
    EXPECT_EQ(huge.num_layers, 2);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "transformer_blocks.1024.attn1.to_q.weight"));

    // A gate of 7 heads on a 3000-wide stream: 3000 = 32 x 93 + 24 is no head split.
    const LTXAVConfig odd = tavrin::ltxv::probe_ltxav_config(catalog({{"patchify_proj.weight", {128, 3000}}}), kPrefix);
    // The message has to contain the width itself, so that a user can tell which tensor shape was
    // refused.
    EXPECT_NE(tavrin::ltxv::config_problem(odd).find("3000"), std::string::npos) << tavrin::ltxv::config_problem(odd);
    // An odd head width cannot be rotated in halves.
    LTXAVConfig odd_head;
    // The width is set to 32 x 33 = 1056 to match the 32 default audio heads, so heads times head
    // width agrees and the odd 33 is left as the reason to refuse.
    odd_head.audio_hidden_size = 32 * 33;
    odd_head.audio_attention_head_dim = 33;
    EXPECT_FALSE(tavrin::ltxv::config_problem(odd_head).empty());
    LTXAVConfig connector;
    connector.has_audio_embeddings_connector = true;
    connector.audio_connector_dim = 2000;
    // The message must say which connector is wrong, as a model may have both.
    EXPECT_NE(tavrin::ltxv::config_problem(connector).find("audio connector"), std::string::npos);
    // An empty string is how config_problem reports that nothing is wrong, and the default
    // configuration has to pass.
    EXPECT_EQ(tavrin::ltxv::config_problem(LTXAVConfig{}), "");
}

// ---------------------------------------------------------------------------------------------
// Rotary tables

// The angle of entry j of row r of a table (from its sine and cosine).
float table_cos(const std::vector<float>& t, size_t row, size_t half, size_t j) {
    // Each table entry is four floats, a 2 x 2 rotation that starts with cos, -sin, sin. Entry j
    // of a row therefore starts at (row * half + j) * 4: with half = 16, row 1 and j = 2 it is
    // float 72.
    return t[(row * half + j) * 4];
}
// The positive sine is the third float of the entry; the second holds its negation, which
// expect_table checks.
float table_sin(const std::vector<float>& t, size_t row, size_t half, size_t j) {
    return t[(row * half + j) * 4 + 2];
}

// The table against diffusers' split-halves cos/sin [1, heads, T, half].
void expect_table(const std::vector<float>& table, const std::string& name, int64_t heads, float tol) {
    const test::FixtureTensor c = refs().get(name + ".cos"), s = refs().get(name + ".sin");
    const int64_t half = c.ne[0], T = c.ne[1];
    // A failed ASSERT leaves this helper only, and the calling test goes on to its next table.
    ASSERT_EQ(c.ne_at(2), heads);
    // The size is settled before the loops because they index the table without bounds checks.
    ASSERT_EQ((int64_t)table.size(), T * heads * half * 4) << name;
    float worst = 0.0f;
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t j = 0; j < half; ++j) {
                // The reference stores all tokens of head 0 and then those of head 1, while the
                // table stores the heads of one token side by side. With 2 heads and 3 tokens,
                // head 1 of token 0 is row 3 in the reference and row 1 in the table.
                const size_t ref = (size_t)((h * T + t) * half + j), row = (size_t)(t * heads + h);
                // Only the largest error is kept, so a wrong table gives one failure with its size
                // and not one per entry.
                worst = std::max(worst, std::fabs(table_cos(table, row, (size_t)half, (size_t)j) - c.values[ref]));
                worst = std::max(worst, std::fabs(table_sin(table, row, (size_t)half, (size_t)j) - s.values[ref]));
                // This is an exact comparison, as negating a float does not round.
                EXPECT_EQ(table[(row * (size_t)half + (size_t)j) * 4 + 1],
                          -table_sin(table, row, (size_t)half, (size_t)j));
            }
        }
    }
    EXPECT_LT(worst, tol) << name;
}

TEST(LTXAVTables, MatchDiffusersRotaryEmbeddings) {
    LTXAVConfig c;
    // 100 wide is 2 heads of 50, or 50 angles per token. Three axes cannot share 50 evenly (3 x 16
    // = 48), so the comparison also covers the two left-over entries.
    c.hidden_size = 100;
    c.num_attention_heads = 2;
    c.attention_head_dim = 50;
    const std::vector<float> grid = tavrin::ltxv::video_grid_positions(c, 3, 2, 3, 25.0f);
    // Angles reach theta * pi / 2 = 15708, where one F32 step is 1e-3: the ladders (F32 here, F32
    // pow in diffusers) agree to a few steps.
    expect_table(tavrin::ltxv::video_positions_pe(grid, c), "table:video", 2, 4e-3f);
    expect_table(tavrin::ltxv::audio_positions_pe(5, 64, 2, 20, true, 10000.0f), "table:audio", 2, 4e-3f);
    // 3 frames of 6 tokens are the same 18 tokens as the 3 x 2 x 3 grid above, but with time as
    // their only position.
    expect_table(tavrin::ltxv::positions_1d_pe(tavrin::ltxv::video_cross_times(c, 3, 6, 25.0f), 64, 2, 10000.0f,
                                               tavrin::ltxv::cross_max_pos(c)),
                 "table:cross_video", 2, 4e-3f);
    // diffusers multiplies the positions and the (double) ladder in F32: one step at 15708 is 1e-3.
    expect_table(tavrin::ltxv::connector_pe(1024, 16, 2), "table:connector", 2, 2e-3f);
}

TEST(LTXAVTables, PositionsFollowTheCausalGridAndTheAudioHops) {
    LTXAVConfig c;
    const float r = 25.0f;
    const std::vector<float> p = tavrin::ltxv::video_grid_positions(c, 3, 2, 2, r);
    // token (f, h, w) at ((f * 2 + h) * 2 + w) * 3
    EXPECT_FLOAT_EQ(p[0], 0.5f / r);
    // Token 7 is frame 1, row 1, column 1. The first latent frame covers one video frame and later
    // ones eight: frame 1 spans 1 to 9 with midpoint 5 = 8 - 3, and frame 2 spans 9 to 17 with
    // midpoint 13 = 16 - 3.
    EXPECT_FLOAT_EQ(p[(size_t)((1 * 2 + 1) * 2 + 1) * 3], (8 - 3) / r);
    EXPECT_FLOAT_EQ(p[(size_t)((2 * 2) * 2) * 3], (16 - 3) / r);
    // A latent row or column covers 32 pixels, so index 1 spans 32 to 64 with its midpoint at 48.
    EXPECT_FLOAT_EQ(p[(size_t)((1 * 2 + 1) * 2 + 1) * 3 + 1], 48.0f);
    EXPECT_FLOAT_EQ(p[(size_t)((1 * 2 + 1) * 2 + 1) * 3 + 2], 48.0f);
    // A frame rate of zero falls back to 24 and is not used as a divisor.
    EXPECT_FLOAT_EQ(tavrin::ltxv::video_grid_positions(c, 1, 1, 1, 0.0f)[0], 0.5f / 24.0f);

    // From here the positions are the starts of the spans, no longer their midpoints.
    c.use_middle_indices_grid = false;
    const std::vector<float> starts = tavrin::ltxv::video_grid_positions(c, 2, 2, 1, r);
    EXPECT_FLOAT_EQ(starts[0], 0.0f);
    // On this 2 x 2 x 1 grid token 1 is row 1 of frame 0, and offset 1 within a token is the
    // height.
    EXPECT_FLOAT_EQ(starts[3 + 1], 32.0f);
    // Token 2 opens frame 1, which starts at video frame 1 and not at 8, because the first latent
    // frame covers just one.
    EXPECT_FLOAT_EQ(starts[6], 1.0f / r);
    // The cross tables take the midpoints whatever the grid switch says.
    EXPECT_FLOAT_EQ(tavrin::ltxv::video_cross_times(c, 2, 4, r)[4], (8 - 3) / r);

    // The audio grid is causal like the video one: step 0 covers 0 to 0.01 s and step 1 covers
    // 0.01 to 0.05 s, which gives midpoints of 0.005 and 0.03.
    const std::vector<float> mid = tavrin::ltxv::audio_times(2, true), start = tavrin::ltxv::audio_times(2, false);
    EXPECT_FLOAT_EQ(mid[0], 0.005f);
    EXPECT_FLOAT_EQ(mid[1], 0.03f);
    EXPECT_FLOAT_EQ(start[1], 0.01f);
}

TEST(LTXAVTables, LeadingIdentityAnglesAndTinyWidths) {
    LTXAVConfig c;
    c.hidden_size = 4096;
    c.num_attention_heads = 32;
    c.attention_head_dim = 128;
    // One token at time 1, height 100, width 200. None of its positions is zero, so an angle of
    // zero can only come from the padding.
    const std::vector<float> t = tavrin::ltxv::video_positions_pe({1.0f, 100.0f, 200.0f}, c);
    ASSERT_EQ(t.size(), (size_t)32 * 64 * 4);
    // A token has 32 x 64 = 2048 angles for three axes: 682 each makes 2046, and the 2 left over
    // are identity rotations at the front of head 0. Entry 2 is then the first that really turns.
    for (size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(table_cos(t, 0, 64, j), 1.0f);
        EXPECT_EQ(table_sin(t, 0, 64, j), 0.0f);
    }
    EXPECT_NE(table_sin(t, 0, 64, 2), 0.0f);
    // A ladder runs from pi / 2 up to theta * pi / 2 in equal ratios. With one step there is no
    // ratio to form, and the result is the starting value alone.
    EXPECT_EQ(tavrin::ltxv::geometric_ladder(1, 10000.0f), std::vector<float>{1.5707964f});
    EXPECT_TRUE(tavrin::ltxv::geometric_ladder(0, 10000.0f).empty());
    const std::vector<float> ladder = tavrin::ltxv::geometric_ladder(3, 10000.0f);
    // The middle of three steps is the square root of theta, 100, times pi / 2.
    EXPECT_NEAR(ladder[1], 1.5707964f * 100.0f, 1e-2f);
    // heads = 1: rows are the tokens.
    EXPECT_EQ(tavrin::ltxv::connector_pe(5, 8, 1).size(), (size_t)5 * 4 * 4);
}

// The connector tables are built exactly when the context preparation runs a connector.
TEST(LTXAVTables, ConnectorTablesFollowTheContextSplit) {
    LTXAVConfig c;
    c.has_video_embeddings_connector = c.has_audio_embeddings_connector = true;
    c.video_connector_dim = 4096;  // = cross_attention_dim
    // Together with the 4096 of the video side this makes the joint context width of 6144 used in
    // the cases below.
    c.audio_connector_dim = 2048;
    struct Case {
        int64_t width, tokens;
        bool with_audio, video, audio;
    };
    // A joint context goes through the connectors only below 1024 tokens: 1023 still does and 1024
    // does not. A context as wide as one connector goes through that connector alone, and 2000
    // tokens do not stop it. 7680 matches neither form, so no table is built.
    for (const Case& k : std::vector<Case>{{6144, 300, true, true, true},
                                           {6144, 1023, false, true, false},
                                           {6144, 1024, true, false, false},
                                           {7680, 300, true, false, false},
                                           {4096, 2000, true, true, false},
                                           {2048, 10, true, false, true}}) {
        const tavrin::ltxv::ConnectorUse use = tavrin::ltxv::connector_use(c, k.width, k.tokens, k.with_audio);
        EXPECT_EQ(use.video, k.video) << k.width << " x " << k.tokens;
        EXPECT_EQ(use.audio, k.audio) << k.width << " x " << k.tokens;
    }
    // The count is raised to at least 1024 and then to a multiple of the register count: 1100
    // becomes 9 x 128 = 1152, and 1152 stays. With zero registers there is nothing to round to,
    // and 1100 is returned as it is.
    EXPECT_EQ(tavrin::ltxv::connector_token_count(300, 128), 1024);
    EXPECT_EQ(tavrin::ltxv::connector_token_count(1100, 128), 1152);
    EXPECT_EQ(tavrin::ltxv::connector_token_count(1152, 128), 1152);
    EXPECT_EQ(tavrin::ltxv::connector_token_count(1100, 0), 1100);
}

TEST(LTXAVRequests, HostileInputsGiveMessages) {
    const LTXAVConfig c;
    EXPECT_NE(tavrin::ltxv::context_problem(c, 100, 20, true).find("100"), std::string::npos);
    // With the default configuration both the joint width and the video width alone are accepted;
    // the empty string means no problem.
    EXPECT_EQ(tavrin::ltxv::context_problem(c, 4096 + 2048, 20, true), "");
    EXPECT_EQ(tavrin::ltxv::context_problem(c, 4096, 20, false), "");

    struct Case {
        tavrin::Shape shape;
        bool ok;
    };
    // A valid shape is two bounds, three axes and exactly the expected 12 tokens, with an optional
    // batch dimension of one. The refused shapes have a wrong token count, a third bound, a second
    // sample, and a missing axis dimension.
    for (const Case& k : std::vector<Case>{{{2, 3, 12}, true},
                                           {{2, 3, 12, 1}, true},
                                           {{2, 3, 11}, false},
                                           {{3, 3, 12}, false},
                                           {{2, 3, 12, 2}, false},
                                           {{2, 36}, false}}) {
        const tavrin::Tensor<float> positions(k.shape);
        EXPECT_EQ(tavrin::ltxv::video_positions_problem(positions, 12).empty(), k.ok)
            << tavrin::shape_to_string(k.shape);
    }
    tavrin::Tensor<float> positions(tavrin::Shape{2, 3, 1});
    // The bounds are innermost: time 0 to 1, height 32 to 64, width 0 to 32. The midpoints are
    // therefore 0.5, 48 and 16, and the starts 0, 32 and 0.
    positions.values() = {0.0f, 1.0f, 32.0f, 64.0f, 0.0f, 32.0f};
    EXPECT_EQ(tavrin::ltxv::explicit_video_positions(positions, true), (std::vector<float>{0.5f, 48.0f, 16.0f}));
    EXPECT_EQ(tavrin::ltxv::explicit_video_positions(positions, false), (std::vector<float>{0.0f, 32.0f, 0.0f}));
}

// ---------------------------------------------------------------------------------------------
// Gated attention and connectors against diffusers

struct Fixture {
    TensorStorageMap catalog;
    Fixture() {
        ModelLoader loader;
        // EXPECT is used because ASSERT returns from its function, which googletest does not allow
        // in a constructor. The object is built once, so a failed parse is reported in the test
        // that first asks for it.
        EXPECT_TRUE(loader.parse_file(refs().path(), ""));
        catalog = loader.catalog();
    }
    static const Fixture& get() {
        static const Fixture f;
        return f;
    }
};

// |a - b| / |b| over all values.
double relative_rms(const std::vector<float>& a, const std::vector<float>& b) {
    // A size mismatch is recorded as a failure but does not stop the function, so the loop runs to
    // the shorter length to stay within both vectors.
    EXPECT_EQ(a.size(), b.size());
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        num += (double)(a[i] - b[i]) * (a[i] - b[i]);
        den += (double)b[i] * b[i];
    }
    // The floor keeps an all-zero reference from dividing by zero: equal zeros give 0, and any
    // sizeable difference gives a huge value that fails the tolerance.
    return std::sqrt(num / std::max(den, 1e-30));
}

TEST(LTXAVAttention, MatchesDiffusersWithAndWithoutGates) {
    const test::FixtureTensor x = refs().get("attn:x"), ctx = refs().get("attn:ctx");
    // Cross cases take keys and values from ctx, 7 tokens of width 40; the others attend within x.
    // In these cases only self-attention is rotated.
    struct Case {
        const char* name;
        bool gated, cross, rotate;
    };
    for (const Case& k : std::vector<Case>{{"self", false, false, true},
                                           {"self_gated", true, false, true},
                                           {"cross_gated", true, true, false},
                                           {"gated_zero", true, false, true}}) {
        SCOPED_TRACE(k.name);
        // 2 heads of 32 make an inner width of 64, unlike the 48 of the input, so mixing up the
        // two widths would show.
        tavrin::ltxv::CrossAttention attn(48, k.cross ? 40 : 48, 2, 32, k.gated, false);
        test::GraphHarness h;
        const std::string prefix = std::string("attn:") + k.name;
        test::LoadedBlock params(attn, Fixture::get().catalog, prefix, h.backend(), &refs());
        ASSERT_TRUE(params.ok);
        GGMLRunnerContext rc = test::block_context(h);
        ggml_tensor* pe = nullptr;
        if (k.rotate) {
            // The rotary table follows the inner width of 64 and not the input width. Each head
            // has 32 / 2 = 16 angles, and 12 tokens times 2 heads make the 24 rows.
            const std::vector<float> table = tavrin::ltxv::connector_pe(12, 64, 2);
            pe = h.input(table, 2, 2, 16, 24);
        }
        ggml_tensor* out =
            attn.forward(&rc, h.input(x.values, 48, 12), k.cross ? h.input(ctx.values, 40, 7) : nullptr, nullptr, pe);
        EXPECT_LT(relative_rms(h.compute(out), refs().get(prefix + ":out").values), 5e-4);
    }
}

TEST(LTXAVAttention, ZeroGateLogitsEqualTheUngatedOutput) {
    const test::FixtureTensor x = refs().get("attn:x");
    auto run = [&](bool gated) {
        tavrin::ltxv::CrossAttention attn(48, 48, 2, 32, gated, false);
        test::GraphHarness h;
        // Both runs load the same weights, and the ungated block has no gate to apply. They agree
        // only if zero logits give a gate of one; a bare sigmoid would give 0.5 and halve the
        // attended values.
        test::LoadedBlock params(attn, Fixture::get().catalog, "attn:gated_zero", h.backend(), &refs());
        GGMLRunnerContext rc = test::block_context(h);
        return h.compute(attn.forward(&rc, h.input(x.values, 48, 12), nullptr, nullptr, nullptr));
    };
    EXPECT_LT(relative_rms(run(true), run(false)), 1e-7);
}

TEST(LTXAVConnector, MatchesDiffusersOnTheValidTokensAndRegisters) {
    const test::FixtureTensor x = refs().get("conn:x");
    for (const auto& [name, registers, gated] :
         std::vector<std::tuple<std::string, int64_t, bool>>{{"r8_gated", 8, true}, {"r128", 128, false}}) {
        SCOPED_TRACE(name);
        tavrin::ltxv::Embeddings1DConnector conn(32, 2, 16, 2, registers, false, gated);
        test::GraphHarness h;
        test::LoadedBlock params(conn, Fixture::get().catalog, "conn:" + name, h.backend(), &refs());
        ASSERT_TRUE(params.ok);
        GGMLRunnerContext rc = test::block_context(h);
        // Both register counts, 8 and 128, divide 1024, so the 300 tokens grow to 1024 in either
        // case.
        const int64_t T = tavrin::ltxv::connector_token_count(300, registers);
        ASSERT_EQ(T, 1024);
        // The table must cover the 1024 tokens after filling and not the 300 passed in: 1024
        // tokens times 2 heads are 2048 rows, each with 16 / 2 = 8 angles.
        ggml_tensor* pe = h.input(tavrin::ltxv::connector_pe(T, 32, 2), 2, 2, 8, T * 2);
        const std::vector<float> out = h.compute(conn.forward(&rc, h.input(x.values, 32, 300), pe, nullptr));
        EXPECT_LT(relative_rms(out, refs().get("conn:" + name + ":out").values), 1e-3);
    }
}

}  // namespace

namespace {

TEST(LTXAVAdaLN, MatchesDiffusersAdaLayerNormSingle) {
    tavrin::ltxv::AdaLayerNormSingle adaln(32, 6);
    test::GraphHarness h;
    test::LoadedBlock params(adaln, Fixture::get().catalog, "adaln", h.backend(), &refs());
    ASSERT_TRUE(params.ok);
    // The two outputs are computed in separate graphs. The weights are loaded once before the loop
    // and have to survive the reset, while the context and the input are made anew for each graph.
    for (int which = 0; which < 2; ++which) {
        h.reset();
        GGMLRunnerContext rc = test::block_context(h);
        auto [mod, emb] = adaln.forward(&rc, h.input(refs().get("adaln:t").values, 2));
        EXPECT_LT(
            relative_rms(h.compute(which == 0 ? mod : emb), refs().get(which == 0 ? "adaln:mod" : "adaln:emb").values),
            1e-5)
            << which;
    }
}

// A per-token table [w, 1, T] meets a single-sample x [w, T, 1] token by token; with two samples it
// is one vector per sample.
TEST(LTXAVAdaLN, ModulatePermutesPerTokenTables) {
    // Modulation is x * (1 + scale) + shift. The first value is 1 * (1 + 1) + 10 = 12 and the last
    // is 6 * (1 + 2) + 60 = 78, which holds only if token t of x meets column t of the tables.
    test::GraphHarness h;
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};  // [2, 3, 1]
    const std::vector<float> shift = {10, 20, 30, 40, 50, 60}, scale = {1, 0, 0, 1, 2, 2};
    const std::vector<float> out = h.compute(
        tavrin::ltxv::modulate(h.ctx(), h.input(x, 2, 3, 1), h.input(shift, 2, 1, 3), h.input(scale, 2, 1, 3)));
    EXPECT_EQ(out, (std::vector<float>{12, 22, 33, 48, 65, 78}));
    test::GraphHarness h2;
    // The same numbers as three samples of one token need no permutation. A null scale leaves only
    // the shift: 1 + 10 = 11.
    const std::vector<float> per_sample =
        h2.compute(tavrin::ltxv::modulate(h2.ctx(), h2.input(x, 2, 1, 3), h2.input(shift, 2, 1, 3), nullptr));
    EXPECT_EQ(per_sample, (std::vector<float>{11, 22, 33, 44, 55, 66}));
}

}  // namespace

namespace {

// A small network: video 64 wide (2 heads of 32), audio 32 (2 of 16), one block.
LTXAVConfig small_config() {
    LTXAVConfig c;
    c.in_channels = c.out_channels = 8;
    c.audio_in_channels = c.audio_out_channels = 128;  // 8 channels of 16 bins
    c.hidden_size = 64;
    c.num_attention_heads = 2;
    c.attention_head_dim = 32;
    c.audio_hidden_size = 32;
    c.audio_num_attention_heads = 2;
    c.audio_attention_head_dim = 16;
    c.cross_attention_dim = 48;
    c.audio_cross_attention_dim = 32;  // the audio attention width: the cross tables rotate it
    c.num_layers = 1;
    // Equal to cross_attention_dim, so the connector fits the video half of the context, and equal
    // to 2 heads of 24. The connector fields have no effect until has_video_embeddings_connector
    // is set.
    c.video_connector_dim = 48;
    c.video_connector_num_heads = 2;
    c.video_connector_head_dim = 24;
    c.video_connector_num_layers = 1;
    c.video_connector_num_registers = 4;
    return c;
}

// The registered names (below "m.") with their shapes.
std::map<std::string, std::vector<int64_t>> registered(const LTXAVConfig& c) {
    tavrin::ltxv::LTXAVModelBlock model(c);
    test::GraphHarness h;
    // The empty catalog means no weights are read; the block only registers its tensors, and their
    // names and shapes are what this function collects.
    test::LoadedBlock params(model, {}, "m", h.backend());
    EXPECT_TRUE(params.ok);
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : params.tensors) {
        // Only the first two dimensions are kept, so a one-dimensional bias shows up as {n, 1}.
        out[name.substr(2)] = {t->ne[0], t->ne[1]};
    }
    return out;
}

size_t count_containing(const std::map<std::string, std::vector<int64_t>>& names, const std::string& part) {
    size_t n = 0;
    for (const auto& [name, ne] : names) {
        // A name counts once however often the part occurs in it, and the part may match anywhere
        // in the name.
        n += name.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(LTXAVModel, RegistersTheVariantsWeights) {
    const LTXAVConfig base = small_config();
    EXPECT_EQ(tavrin::ltxv::config_problem(base), "");
    const auto plain = registered(base);
    // The linear layer puts out six modulation vectors of the stream width, matching the six
    // columns of the block's scale_shift_table.
    EXPECT_EQ(plain.at("adaln_single.linear.weight"), (std::vector<int64_t>{64, 6 * 64}));
    EXPECT_EQ(plain.at("av_ca_v2a_gate_adaln_single.linear.weight"), (std::vector<int64_t>{32, 32}));
    EXPECT_EQ(plain.at("transformer_blocks.0.scale_shift_table"), (std::vector<int64_t>{64, 6}));
    // Both cross-stream attentions work at the audio width of 32. Their keys come from the other
    // stream, so to_k takes 32 for audio to video and 64 for video to audio.
    EXPECT_EQ(plain.at("transformer_blocks.0.audio_to_video_attn.to_k.weight"), (std::vector<int64_t>{32, 32}));
    EXPECT_EQ(plain.at("transformer_blocks.0.video_to_audio_attn.to_k.weight"), (std::vector<int64_t>{64, 32}));
    EXPECT_EQ(plain.at("transformer_blocks.0.attn2.to_k.weight"), (std::vector<int64_t>{48, 64}));
    EXPECT_EQ(plain.at("scale_shift_table"), (std::vector<int64_t>{64, 2}));
    EXPECT_EQ(count_containing(plain, "to_gate_logits"), 0u);
    EXPECT_EQ(count_containing(plain, "prompt"), 0u);
    EXPECT_EQ(count_containing(plain, "connector"), 0u);
    EXPECT_EQ(count_containing(plain, "caption_projection"), 0u);
    EXPECT_EQ(count_containing(plain, "keyframes"), 0u);
    EXPECT_TRUE(plain.contains("transformer_blocks.0.ff.net.0.proj.bias"));

    LTXAVConfig gated = base;
    gated.gated_cross_attention = true;  // one flag gates every attention of the block
    gated.ff_bias = false;
    const auto g = registered(gated);
    // The six are self, text and cross-stream attention, for video and for audio.
    EXPECT_EQ(count_containing(g, "to_gate_logits.weight"), 6u);
    // The gate reads the stream that asks, video at 64, and gives one logit per head.
    EXPECT_EQ(g.at("transformer_blocks.0.audio_to_video_attn.to_gate_logits.weight"), (std::vector<int64_t>{64, 2}));
    EXPECT_FALSE(g.contains("transformer_blocks.0.ff.net.0.proj.bias"));

    LTXAVConfig prompt = base;
    prompt.has_prompt_adaln = true;
    prompt.has_keyframes_abs_pos_embedding = true;
    const auto p = registered(prompt);
    // Prompt AdaLN raises the modulation vectors per block from six to nine, in the linear layer
    // and in the block table alike. The prompt itself has its own layer with two vectors.
    EXPECT_EQ(p.at("adaln_single.linear.weight"), (std::vector<int64_t>{64, 9 * 64}));
    EXPECT_EQ(p.at("audio_prompt_adaln_single.linear.weight"), (std::vector<int64_t>{32, 2 * 32}));
    EXPECT_EQ(p.at("transformer_blocks.0.audio_scale_shift_table"), (std::vector<int64_t>{32, 9}));
    EXPECT_EQ(p.at("transformer_blocks.0.prompt_scale_shift_table"), (std::vector<int64_t>{64, 2}));
    EXPECT_EQ(p.at("keyframes_abs_pos_embedding"), (std::vector<int64_t>{64, 1}));

    LTXAVConfig connector = base;
    connector.has_video_embeddings_connector = true;
    connector.video_connector_gated_attention = true;
    const auto k = registered(connector);
    EXPECT_EQ(k.at("video_embeddings_connector.learnable_registers"), (std::vector<int64_t>{48, 4}));
    EXPECT_EQ(k.at("video_embeddings_connector.transformer_1d_blocks.0.attn1.to_gate_logits.weight"),
              (std::vector<int64_t>{48, 2}));
    EXPECT_EQ(count_containing(k, "audio_embeddings_connector"), 0u);
    // Zero registers means no tensor at all, and not one with an empty dimension.
    connector.video_connector_num_registers = 0;
    EXPECT_FALSE(registered(connector).contains("video_embeddings_connector.learnable_registers"));

    LTXAVConfig empty = base;
    empty.num_layers = 0;
    EXPECT_EQ(count_containing(registered(empty), "transformer_blocks."), 0u);
}

}  // namespace

namespace {

// Columns [begin, end) of a [width, tokens] host matrix.
std::vector<float> host_columns(const std::vector<float>& m, int64_t width, int64_t begin, int64_t end) {
    std::vector<float> out;
    // Each token is a run of width floats. With width 80, columns 48 to 80 of 10 tokens give 320
    // floats, the audio half.
    for (size_t t = 0; t < m.size() / (size_t)width; ++t) {
        out.insert(out.end(), m.begin() + (std::ptrdiff_t)(t * (size_t)width + (size_t)begin),
                   m.begin() + (std::ptrdiff_t)(t * (size_t)width + (size_t)end));
    }
    return out;
}

TEST(LTXAVModel, PreparesContextsBySplitAndConnector) {
    LTXAVConfig c = small_config();
    // prepare_contexts needs only the connector, so the audio-video blocks are left out.
    c.num_layers = 0;
    c.has_video_embeddings_connector = true;  // 48 wide = cross_attention_dim; 4 registers
    tavrin::ltxv::LTXAVModelBlock model(c);
    test::GraphHarness h;
    test::LoadedBlock params(model, {}, "m", h.backend());
    // The fixed seed makes the weights the same in every run, and the unsigned overflow below
    // wraps by definition.
    uint32_t seed = 1;
    for (auto& [name, t] : params.tensors) {
        std::vector<float> v((size_t)ggml_nelements(t));
        for (float& x : v) {
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 23 bits, which a float holds exactly. Dividing by 2^23 gives [0,
            // 1), and the rest maps that to [-0.2, 0.2).
            x = ((float)(seed >> 9) / (float)(1u << 23) - 0.5f) * 0.4f;
        }
        test::set_tensor_values(t, v);
    }
    // The values are a sine and not a straight ramp, so a split at the wrong column gives
    // different numbers.
    auto ramp = [](size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = std::sin(0.37f * (float)i);
        }
        return v;
    };
    const int64_t joint = 48 + 32;

    // A joint context of 10 tokens: the video half through the connector, the audio half as it is.
    {
        h.reset();
        GGMLRunnerContext rc = test::block_context(h);
        const std::vector<float> ctx = ramp((size_t)joint * 10);
        // Ten tokens are filled up to 1024, so the table has 1024 x 2 = 2048 rows; a head of 24
        // has 12 angles.
        ggml_tensor* pe = h.input(tavrin::ltxv::connector_pe(1024, 48, 2), 2, 2, 12, 2048);
        auto [video, audio] = model.prepare_contexts(&rc, h.input(ctx, joint, 10), pe, nullptr, true);
        ASSERT_TRUE(video != nullptr && audio != nullptr);
        EXPECT_EQ(video->ne[1], 1024);
        // With no audio connector the audio half has to come through bit for bit, hence the exact
        // comparison.
        EXPECT_EQ(h.compute(audio), host_columns(ctx, joint, 48, joint));
        // The video output gets a graph of its own, so the inputs and the call are repeated after
        // the reset.
        h.reset();
        GGMLRunnerContext rc1 = test::block_context(h);
        ggml_tensor* pe1 = h.input(tavrin::ltxv::connector_pe(1024, 48, 2), 2, 2, 12, 2048);
        const std::vector<float> prepared =
            h.compute(model.prepare_contexts(&rc1, h.input(ctx, joint, 10), pe1, nullptr, true).first);

        // The same connector weights run on the video half by themselves.
        tavrin::ltxv::Embeddings1DConnector alone(48, 2, 24, 1, 4, false, false);
        test::LoadedBlock own(alone, {}, "m.video_embeddings_connector", h.backend());
        for (auto& [name, t] : own.tensors) {
            // The standalone block is loaded under the same full prefix, so its names are also
            // keys of the model's map; at() throws if one is missing.
            ggml_tensor* src = params.tensors.at(name);
            std::vector<float> v((size_t)ggml_nelements(src));
            // The weights belong to the backend, so they are copied out through its API and not
            // read through the tensor's data pointer.
            ggml_backend_tensor_get(src, v.data(), 0, ggml_nbytes(src));
            test::set_tensor_values(t, v);
        }
        h.reset();
        GGMLRunnerContext rc2 = test::block_context(h);
        ggml_tensor* pe2 = h.input(tavrin::ltxv::connector_pe(1024, 48, 2), 2, 2, 12, 2048);
        // Same weights, input and operations on one backend, so the outputs are expected to be
        // equal to the last bit.
        EXPECT_EQ(h.compute(alone.forward(&rc2, h.input(host_columns(ctx, joint, 0, 48), 48, 10), pe2, nullptr)),
                  prepared);
    }
    // Without audio there is no audio context; a joint context of 1024 tokens is only split.
    {
        h.reset();
        GGMLRunnerContext rc = test::block_context(h);
        const std::vector<float> ctx = ramp((size_t)joint * 1024);
        // No rotary table is passed because at 1024 joint tokens the connector does not run; the
        // video result is the plain first 48 columns.
        auto [video, audio] = model.prepare_contexts(&rc, h.input(ctx, joint, 1024), nullptr, nullptr, false);
        EXPECT_EQ(audio, nullptr);
        EXPECT_EQ(h.compute(video), host_columns(ctx, joint, 0, 48));
    }
    // A null context has to return before the runner context is used, since that is null here too.
    EXPECT_EQ(model.prepare_contexts(nullptr, nullptr, nullptr, nullptr, true),
              (std::pair<ggml_tensor*, ggml_tensor*>{nullptr, nullptr}));
}

}  // namespace
