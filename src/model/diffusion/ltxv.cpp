/*
 * Reads the shape of a joint video and audio transformer from its weights, checks it, computes its
 * rotary tables as plain float vectors and builds its ggml graph. probe_ltxav_config fills an
 * LTXAVConfig from tensor names and sizes, and config_problem and context_problem explain in words
 * why a network or a context cannot work. The table functions turn token times and pixel positions
 * into angles, which rotation_table writes out as rotation entries. LTXAVModelBlock::forward
 * embeds both latents, prepares the text context, derives the timestep embeddings once and passes
 * them to each block through AVBlockInputs, then maps the tokens back to latents. Token order,
 * head splits and the choice of connectors are worked out separately for the tables and for the
 * graph, so a change on one side needs the same change on the other.
 */
#include "model/diffusion/ltxv.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <tuple>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"
#include "model/vae/ltx_vae_blocks.h"

namespace tavrin::ltxv {

namespace {

// Factor of the lowest frequency: a position scaled to -1 .. 1 turns by at most a quarter circle
// either way at the bottom of the ladder.
constexpr float kHalfPi = 1.5707964f;

// The result points into the map's own storage, so it is valid only while the map lives and keeps
// that entry. A missing name gives null, which the probes treat as "keep the default".
const TensorStorage* find_weight(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// Bounds on a plausible head count. They stop the width search in split_attention_heads from
// accepting a divisor that would leave very few or very many heads.
bool in_heads_range(int64_t n) {
    return n >= 8 && n <= 64;
}

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

}  // namespace

// Returns {heads, head width}. A hint that divides the width wins outright: 4096 with hint 32
// gives {32, 128}. Otherwise the widths are tried from the largest down: 720 with hint 32 does not
// divide, 128 and 96 do not fit, and 80 gives {9, 80}.
std::pair<int64_t, int64_t> split_attention_heads(int64_t dim, int64_t hint) {
    if (hint > 0 && dim % hint == 0) {
        return {hint, dim / hint};
    }
    for (int64_t width : {128, 96, 80, 64, 48, 40}) {
        if (dim % width == 0 && in_heads_range(dim / width)) {
            return {dim / width, width};
        }
    }
    // A width that fits nowhere still gets an answer, with the division rounded down. For example
    // 100 becomes {32, 3}, whose product is 96; split_problem later turns such a pair into a
    // message, so the caller needs no error path here.
    if (dim % 32 != 0 || !in_heads_range(dim / 32)) {
        return {32, dim / 32};
    }
    // Reached by widths such as 256, where 128 would give 2 heads and 64 would give 4, both under
    // the minimum, while 32 gives 8.
    return {dim / 32, 32};
}

// Returns the highest block index plus one, not the number of blocks found, so a gap in the
// numbering still counts: names with blocks 0 and 47 give 48. With no matching name the result is
// 0. The index is the text between `list_key` and the next dot, and names without that dot are
// skipped.
int32_t count_block_indices(const TensorStorageMap& map, const std::string& name_prefix, const std::string& list_key) {
    int32_t largest = -1;
    for (const auto& [name, ts] : map) {
        (void)ts;
        if (!name.starts_with(name_prefix)) {
            continue;
        }
        const size_t key = name.find(list_key);
        if (key == std::string::npos) {
            continue;
        }
        const size_t begin = key + list_key.size();
        const size_t dot = name.find('.', begin);
        if (dot == std::string::npos || dot == begin) {
            continue;
        }
        // Cutting the text to 12 characters keeps the number well inside 64 bits, since atoll has
        // no defined result for a value out of range.
        const int64_t index = std::atoll(name.substr(begin, std::min<size_t>(dot - begin, 12)).c_str());
        // Checked before the cast to 32 bits, which could otherwise wrap, and before the maximum
        // is taken, so one odd name cannot make the network thousands of blocks long.
        if (index >= tavrin::kMaxWeightBlockIndex) {
            LOG_WARN("ltxav: %s: block index %lld is at or above %d, weight ignored", name.c_str(), (long long)index,
                     tavrin::kMaxWeightBlockIndex);
            continue;
        }
        largest = std::max(largest, (int32_t)index);
    }
    return largest + 1;
}

namespace {

// The head split of an attention whose width comes from `width_weight`, hinted by `gate_bias`.
std::pair<int64_t, int64_t> probe_heads(const TensorStorageMap& map, const std::string& gate_bias, int64_t width) {
    // The gate layer has one output per head, so the length of its bias is the head count. Without
    // a gate the guess is 32 heads.
    const TensorStorage* gate = find_weight(map, gate_bias);
    return split_attention_heads(width, gate != nullptr ? gate->ne[0] : 32);
}

// Each field is overwritten only when its weight exists; otherwise the default from LTXAVConfig
// stands. In ggml's order a linear weight has its input width in ne[0] and its output width in
// ne[1], which is why the same tensor yields both the channels and the hidden size.
void probe_streams(const TensorStorageMap& map, const std::string& p, LTXAVConfig& c) {
    if (const TensorStorage* w = find_weight(map, p + "patchify_proj.weight")) {
        c.in_channels = w->ne[0];
        c.hidden_size = w->ne[1];
        std::tie(c.num_attention_heads, c.attention_head_dim) =
            probe_heads(map, p + "transformer_blocks.0.attn1.to_gate_logits.bias", c.hidden_size);
    }
    if (const TensorStorage* w = find_weight(map, p + "audio_patchify_proj.weight")) {
        c.audio_in_channels = w->ne[0];
        // A first guess, assuming the output is as wide as the input. It must come before the
        // audio_proj_out lookup below, which replaces it with the stored width.
        c.audio_out_channels = w->ne[0];
        c.audio_hidden_size = w->ne[1];
        std::tie(c.audio_num_attention_heads, c.audio_attention_head_dim) =
            probe_heads(map, p + "transformer_blocks.0.audio_attn1.to_gate_logits.bias", c.audio_hidden_size);
    }
    if (const TensorStorage* w = find_weight(map, p + "proj_out.weight")) {
        c.out_channels = w->ne[1];
    }
    if (const TensorStorage* w = find_weight(map, p + "audio_proj_out.weight")) {
        c.audio_out_channels = w->ne[1];
    }
    // The key projection's input width is the width of the text context the block expects, which
    // may differ from the hidden size.
    if (const TensorStorage* w = find_weight(map, p + "transformer_blocks.0.attn2.to_k.weight")) {
        c.cross_attention_dim = w->ne[0];
    }
    if (const TensorStorage* w = find_weight(map, p + "transformer_blocks.0.audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = w->ne[0];
    }
}

// Block 0 stands for all blocks here: BasicAVTransformerBlock is built from this one record, so a
// feature present only in a later block goes unnoticed. For the gates either stream's weight is
// enough to set the flag for both.
void probe_features(const TensorStorageMap& map, const std::string& p, LTXAVConfig& c) {
    auto has = [&](const std::string& local) { return map.contains(p + local); };
    const std::string b0 = "transformer_blocks.0.";
    c.has_prompt_adaln = has(b0 + "prompt_scale_shift_table");
    c.gated_self_attention = has(b0 + "attn1.to_gate_logits.weight") || has(b0 + "audio_attn1.to_gate_logits.weight");
    c.gated_cross_attention = has(b0 + "attn2.to_gate_logits.weight") || has(b0 + "audio_attn2.to_gate_logits.weight");
    c.ff_bias = has(b0 + "ff.net.0.proj.bias") || has(b0 + "ff.net.2.bias");
    c.audio_ff_bias = has(b0 + "audio_ff.net.0.proj.bias") || has(b0 + "audio_ff.net.2.bias");
    c.has_keyframes_abs_pos_embedding = has("keyframes_abs_pos_embedding");
    c.has_caption_projection = has("caption_projection.linear_1.weight") || has("caption_projection.linear_2.weight");
    c.has_audio_caption_projection =
        has("audio_caption_projection.linear_1.weight") || has("audio_caption_projection.linear_2.weight");
    // A two-layer caption projection (LTX-2.0) maps the connectors' output to the stream widths.
    if (has("caption_projection.linear_2.weight") || has("audio_caption_projection.linear_2.weight")) {
        c.caption_projection_before_connector = false;
    }
    // One caption width serves both projections. The video projection is looked up first and the
    // audio one matters only when the video weight is absent.
    for (const char* name : {"caption_projection.linear_1.weight", "audio_caption_projection.linear_1.weight"}) {
        if (const TensorStorage* w = find_weight(map, p + name)) {
            c.caption_channels = w->ne[0];
            break;
        }
    }
    // Prompt AdaLN without its timestep singles: the per-block prompt tables alone modulate the
    // context.
    if (c.has_prompt_adaln) {
        c.has_prompt_adaln_single = has("prompt_adaln_single.linear.weight");
    }
}

// Pointers into the caller's config, so probe_connector can fill either the video or the audio
// fields. They are set by position in a braced list, and several share a type, so swapping two
// entries would compile and store values in the wrong fields.
struct ConnectorFields {
    bool* present;
    int64_t* dim;
    int64_t* heads;
    int64_t* head_dim;
    int64_t* layers;
    int64_t* registers;
    bool* gated;
};

// The query weight of the connector's first block decides whether the connector exists. If it is
// missing, no field is touched, so `present` and the sizes keep their defaults. The query's output
// width is taken as the connector width, and the registers are optional.
void probe_connector(const TensorStorageMap& map, const std::string& prefix, const std::string& name,
                     const ConnectorFields& f) {
    const std::string p = prefix + "." + name + ".";
    const TensorStorage* q = find_weight(map, p + "transformer_1d_blocks.0.attn1.to_q.weight");
    if (q == nullptr) {
        return;
    }
    *f.present = true;
    *f.dim = q->ne[1];
    std::tie(*f.heads, *f.head_dim) = probe_heads(map, p + "transformer_1d_blocks.0.attn1.to_gate_logits.bias", *f.dim);
    *f.layers = count_block_indices(map, p, "transformer_1d_blocks.");
    if (const TensorStorage* r = find_weight(map, p + "learnable_registers")) {
        *f.registers = r->ne[1];
    }
    *f.gated = map.contains(p + "transformer_1d_blocks.0.attn1.to_gate_logits.weight");
}

}  // namespace

// Probes in one pass and never fails: absent weights leave defaults, and impossible sizes are
// stored as they are. config_problem is the place that judges the record, so it has to run before
// a network is built from it.
LTXAVConfig probe_ltxav_config(const TensorStorageMap& map, const std::string& prefix) {
    LTXAVConfig c;
    const std::string p = prefix + ".";
    probe_streams(map, p, c);
    probe_features(map, p, c);
    // The connectors' blocks live under the same prefix but are named "transformer_1d_blocks.",
    // which does not contain this key, so they do not raise the layer count.
    c.num_layers = count_block_indices(map, p, "transformer_blocks.");
    // The order of the pointers must follow the fields of ConnectorFields: present, width, heads,
    // head width, layers, registers, gated.
    probe_connector(map, prefix, "video_embeddings_connector",
                    {&c.has_video_embeddings_connector, &c.video_connector_dim, &c.video_connector_num_heads,
                     &c.video_connector_head_dim, &c.video_connector_num_layers, &c.video_connector_num_registers,
                     &c.video_connector_gated_attention});
    probe_connector(map, prefix, "audio_embeddings_connector",
                    {&c.has_audio_embeddings_connector, &c.audio_connector_dim, &c.audio_connector_num_heads,
                     &c.audio_connector_head_dim, &c.audio_connector_num_layers, &c.audio_connector_num_registers,
                     &c.audio_connector_gated_attention});
    LOG_DEBUG(
        "ltxav: num_layers = %lld, hidden_size = %lld, num_attention_heads = %lld, audio_hidden_size = %lld, "
        "audio_num_attention_heads = %lld",
        (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_attention_heads,
        (long long)c.audio_hidden_size, (long long)c.audio_num_attention_heads);
    LOG_INFO(
        "ltxav: heads: video %lld x %lld, audio %lld x %lld, video connector %lld x %lld, audio connector "
        "%lld x %lld",
        (long long)c.num_attention_heads, (long long)c.attention_head_dim, (long long)c.audio_num_attention_heads,
        (long long)c.audio_attention_head_dim, (long long)c.video_connector_num_heads,
        (long long)c.video_connector_head_dim, (long long)c.audio_connector_num_heads,
        (long long)c.audio_connector_head_dim);
    return c;
}

namespace {

// Why heads x head_dim cannot be an attention of `width` whose rotary table is cut per head.
std::string split_problem(const char* what, int64_t width, int64_t heads, int64_t head_dim) {
    // The head width must be even because rotary embedding turns pairs of values. 4096 as 32 x 128
    // passes, while 100 as 32 x 3 fails both for the odd width and for the product of 96.
    if (heads < 1 || head_dim < 2 || head_dim % 2 != 0 || heads * head_dim != width) {
        return std::string("ltxav: the ") + what + " width " + std::to_string(width) + " does not split into " +
               std::to_string(heads) + " heads of an even width (" + std::to_string(head_dim) + ")";
    }
    return "";
}

}  // namespace

// Returns the first problem found, or an empty string. The checks cover what the graph and table
// functions would otherwise meet as a failed assertion or as ggml tensors whose shapes do not fit
// together.
std::string config_problem(const LTXAVConfig& c) {
    // The whole list is built before any entry is checked, so the division for the cross attention
    // runs even when the audio head count is 0; std::max keeps that from dividing by zero, and
    // split_problem then reports the count.
    const std::pair<const char*, std::array<int64_t, 3>> splits[] = {
        {"video attention", {c.hidden_size, c.num_attention_heads, c.attention_head_dim}},
        {"audio attention", {c.audio_hidden_size, c.audio_num_attention_heads, c.audio_attention_head_dim}},
        {"audio-video cross attention",
         {c.audio_cross_attention_dim, c.audio_num_attention_heads,
          c.audio_cross_attention_dim / std::max<int64_t>(c.audio_num_attention_heads, 1)}},
    };
    for (const auto& [what, s] : splits) {
        std::string problem = split_problem(what, s[0], s[1], s[2]);
        if (!problem.empty()) {
            return problem;
        }
    }
    if (c.has_video_embeddings_connector) {
        std::string problem = split_problem("video connector", c.video_connector_dim, c.video_connector_num_heads,
                                            c.video_connector_head_dim);
        if (!problem.empty()) {
            return problem;
        }
    }
    if (c.has_audio_embeddings_connector) {
        std::string problem = split_problem("audio connector", c.audio_connector_dim, c.audio_connector_num_heads,
                                            c.audio_connector_head_dim);
        if (!problem.empty()) {
            return problem;
        }
    }
    // video_positions_pe divides by three separate limits, and cross_max_pos reads the first entry
    // of both lists, so neither may be shorter.
    if (c.positional_embedding_max_pos.size() != 3 || c.audio_positional_embedding_max_pos.empty()) {
        return "ltxav: the position limits need three video axes and one audio axis";
    }
    // Both audio-video attentions are built with the audio stream's heads and head width,
    // whichever stream asks the questions, so their rotary tables must be cut to that same width.
    if (c.audio_cross_attention_dim != c.audio_num_attention_heads * c.audio_attention_head_dim) {
        return "ltxav: the audio-video cross attention width " + n(c.audio_cross_attention_dim) +
               " (audio_attn2.to_k) differs from the audio attention width " +
               n(c.audio_num_attention_heads * c.audio_attention_head_dim) + ", which its rotary tables rotate";
    }
    if (c.out_channels != c.in_channels) {
        return "ltxav: proj_out predicts " + n(c.out_channels) + " channels for a latent of " + n(c.in_channels) +
               " (patchify_proj); the prediction must have the latent's shape";
    }
    // An audio token is one latent frame with all channels and bins flattened into a row: 8
    // channels of 16 bins would make 128 values. The forward pass reshapes by these numbers in
    // both directions, so the two projections must agree with them.
    const int64_t audio_values = c.audio_latent_channels * c.audio_latent_bins;
    if (c.audio_in_channels != audio_values || c.audio_out_channels != audio_values) {
        return "ltxav: audio_patchify_proj and audio_proj_out take " + n(c.audio_in_channels) + " and give " +
               n(c.audio_out_channels) + " values per audio frame; the audio latent has " + n(audio_values) + " (" +
               n(c.audio_latent_channels) + " channels of " + n(c.audio_latent_bins) + " bins)";
    }
    // The prompt tables are stream-wide rows that ggml broadcasts over the context tokens, which
    // works only if the first dimensions are equal.
    if (c.has_prompt_adaln &&
        (c.cross_attention_dim != c.hidden_size || c.audio_cross_attention_dim != c.audio_hidden_size)) {
        return "ltxav: the prompt scale-shift tables modulate contexts of the stream widths (" + n(c.hidden_size) +
               ", " + n(c.audio_hidden_size) + "), but the cross-attentions take " + n(c.cross_attention_dim) +
               " and " + n(c.audio_cross_attention_dim);
    }
    // Zero layers are accepted: the forward pass then goes straight from the input projections to
    // the output heads.
    if (c.in_channels < 1 || c.hidden_size < 1 || c.audio_hidden_size < 1 || c.num_layers < 0) {
        return "ltxav: the stored widths are empty";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Rotary tables

std::vector<float> geometric_ladder(int n, float theta) {
    // Frequencies spaced evenly on a log scale from pi/2 to theta * pi/2. With n = 3 and theta =
    // 10000 they are pi/2 times 1, 100 and 10000. A count of zero or less gives an empty vector.
    std::vector<float> out((size_t)std::max(n, 0));
    // A single frequency is set by hand, because the formula below divides by n - 1.
    if (n == 1) {
        out[0] = kHalfPi;
    }
    for (int i = 0; n > 1 && i < n; ++i) {
        out[(size_t)i] = kHalfPi * expf(logf(theta) * (float)i / (float)(n - 1));
    }
    return out;
}

// Cuts each token's inner_dim / 2 angles into one row per head. With inner_dim 4096 and 32 heads,
// 2048 angles become 32 rows of 64. Head h of token t lands in row t * heads + h, the order
// apply_rope_heads relies on. With fewer than two heads the rows come back unchanged.
std::vector<std::vector<float>> split_freqs_per_head(const std::vector<std::vector<float>>& frequencies, int inner_dim,
                                                     int heads) {
    if (heads < 2) {
        return frequencies;
    }
    GGML_ASSERT(inner_dim % heads == 0);
    const int inner_half_dim = inner_dim / 2;
    // Together with the check above this demands an even head width, since each head needs a whole
    // number of angle pairs.
    GGML_ASSERT(inner_half_dim % heads == 0);
    const int per_head = inner_half_dim / heads;
    std::vector<std::vector<float>> rows;
    rows.reserve(frequencies.size() * (size_t)heads);
    for (const auto& token : frequencies) {
        GGML_ASSERT(static_cast<int>(token.size()) == inner_half_dim);
        for (int h = 0; h < heads; ++h) {
            rows.emplace_back(token.begin() + h * per_head, token.begin() + (h + 1) * per_head);
        }
    }
    return rows;
}

namespace {

// The cut angle vectors as rotation entries.
std::vector<float> rotation_table(const std::vector<std::vector<float>>& angles, int inner_dim, int heads) {
    const std::vector<std::vector<float>> rows = split_freqs_per_head(angles, inner_dim, heads);
    // Angles per row, half the head width, because each angle rotates two values. One token of
    // 4096 values in 32 heads yields 32 rows of 64 angles, or 32 * 64 * 4 = 8192 floats.
    const size_t width = (size_t)(heads < 2 ? inner_dim / 2 : inner_dim / (2 * heads));
    std::vector<float> out(rows.size() * width * 4);
    size_t o = 0;
    for (const auto& row : rows) {
        for (size_t j = 0; j < width; ++j) {
            // A row shorter than the table is filled up with angle 0, whose entries 1, 0, 0, 1
            // leave the values as they are.
            const float a = j < row.size() ? row[j] : 0.0f;
            float s = 0.0f, c = 0.0f;
            sincosf(a, &s, &c);
            // Four floats per angle: the 2 x 2 rotation matrix row by row, cosine, minus sine,
            // sine, cosine. The order is part of the table's layout and must match what the rotary
            // code reads.
            out[o++] = c;
            out[o++] = -s;
            out[o++] = s;
            out[o++] = c;
        }
    }
    return out;
}

// Start of latent frame f in video frames, causally corrected.
float causal_frame(const LTXAVConfig& c, int64_t f) {
    float v = (float)(f * c.vae_scale_factors[0]);
    if (c.causal_fix) {
        // The first latent frame stands for a single video frame and later ones for a full group.
        // With a time scale of 8, latent frames 0, 1 and 2 start at 0, 1 and 9; the clamp turns
        // the -7 of frame 0 into 0.
        v = std::max(v + 1.0f - (float)c.vae_scale_factors[0], 0.0f);
    }
    return v;
}

// A rate that is zero, negative or not a number falls back to 24, so the callers can divide by the
// result.
float frame_rate(float fps) {
    return fps > 0.0f ? fps : 24.0f;
}

}  // namespace

// Gives three floats per token: time in seconds, pixel row, pixel column. The nesting makes the
// column run fastest and the frame slowest, the same order in which LTXAVModelBlock::forward
// flattens the latent. Changing one order without the other would attach positions to the wrong
// tokens.
std::vector<float> video_grid_positions(const LTXAVConfig& c, int64_t frames, int64_t height, int64_t width,
                                        float fps) {
    const float r = frame_rate(fps);
    const bool mid = c.use_middle_indices_grid;
    std::vector<float> out;
    out.reserve((size_t)(frames * height * width * 3));
    for (int64_t f = 0; f < frames; ++f) {
        const float start = causal_frame(c, f);
        // With middle positions a token sits at the centre of its span. At 24 frames per second
        // and a time scale of 8, latent frame 1 runs from 1/24 to 9/24 s and gets 5/24 s. Rows and
        // columns move by half a cell in the same way: column 1 at scale 32 gives 48.
        const float t = mid ? (start / r + causal_frame(c, f + 1) / r) * 0.5f : start / r;
        for (int64_t h = 0; h < height; ++h) {
            const float ph = (float)(h * c.vae_scale_factors[1]) + (mid ? 0.5f * (float)c.vae_scale_factors[1] : 0.0f);
            for (int64_t w = 0; w < width; ++w) {
                const float pw =
                    (float)(w * c.vae_scale_factors[2]) + (mid ? 0.5f * (float)c.vae_scale_factors[2] : 0.0f);
                out.insert(out.end(), {t, ph, pw});
            }
        }
    }
    return out;
}

// Has to pass before explicit_video_positions or explicit_video_cross_times is used, since both
// index the data by its shape without checking. The rank is tested first so that the three sizes
// read below exist.
std::string video_positions_problem(const tavrin::Tensor<float>& positions, int64_t tokens) {
    const tavrin::Shape& s = positions.shape();
    if (s.size() != 3 && !(s.size() == 4 && s[3] == 1)) {
        return "ltxav: video positions must be [2, 3, tokens] or [2, 3, tokens, 1], got rank " +
               std::to_string(s.size());
    }
    if (s[0] != 2 || s[1] != 3 || s[2] != tokens) {
        return "ltxav: video positions [" + std::to_string(s[0]) + ", " + std::to_string(s[1]) + ", " +
               std::to_string(s[2]) + "] do not match [2, 3, " + std::to_string(tokens) + "] of the video tokens";
    }
    return "";
}

// Reduces caller-supplied [start, end] spans to one position per token and axis, in the same flat
// layout video_grid_positions returns, so video_positions_pe takes either source.
std::vector<float> explicit_video_positions(const tavrin::Tensor<float>& positions, bool middle) {
    const int64_t tokens = positions.shape()[2];
    const float* v = positions.data();
    std::vector<float> out((size_t)(tokens * 3));
    for (int64_t i = 0; i < tokens; ++i) {
        for (int64_t k = 0; k < 3; ++k) {
            // The pair is the innermost dimension, then the axis, then the token. Axis 2 of token
            // 1 is therefore read from elements 10 and 11.
            const float start = v[(i * 3 + k) * 2], end = v[(i * 3 + k) * 2 + 1];
            out[(size_t)(i * 3 + k)] = middle ? 0.5f * (start + end) : start;
        }
    }
    return out;
}

// Spreads a token's angles over time, row and column: each axis gets inner_dim / 6 frequencies,
// and the results are interleaved by frequency. rotation_table then cuts the vector into heads, so
// the first head holds the lowest frequencies and the last one the highest.
std::vector<float> video_positions_pe(const std::vector<float>& positions, const LTXAVConfig& c) {
    GGML_ASSERT(c.positional_embedding_max_pos.size() == 3);
    const int inner_dim = (int)c.hidden_size, heads = (int)c.num_attention_heads;
    GGML_ASSERT(inner_dim % heads == 0);
    const int n = inner_dim / 6;
    const std::vector<float> freq = geometric_ladder(n, c.positional_embedding_theta);
    // What does not divide by three axes is left at the front as zero angles, which rotate
    // nothing. A hidden size of 4096 gives 682 frequencies per axis, 2046 angles, and so 2 unused
    // ones out of 2048.
    const int lead = inner_dim / 2 - 3 * n;
    const size_t tokens = positions.size() / 3;
    std::vector<std::vector<float>> angles(tokens, std::vector<float>((size_t)(inner_dim / 2), 0.0f));
    for (size_t t = 0; t < tokens; ++t) {
        float u[3];
        for (int k = 0; k < 3; ++k) {
            // Maps 0 .. limit to -1 .. 1, so the middle of the range has angle 0. Nothing is
            // clamped: a position beyond the limit simply goes past 1. The limit must be in the
            // unit of the position, seconds for axis 0 and pixels for the others.
            u[k] = fmaf(2.0f, positions[t * 3 + k] / (float)c.positional_embedding_max_pos[(size_t)k], -1.0f);
        }
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < 3; ++k) {
                angles[t][(size_t)(lead + 3 * j + k)] = u[k] * freq[(size_t)j];
            }
        }
    }
    return rotation_table(angles, inner_dim, heads);
}

// The one-axis form: all inner_dim / 2 frequencies belong to the same position, so no angles are
// left over. With a limit of 20, position 5 is scaled to -0.5, and each angle is that times its
// frequency.
std::vector<float> positions_1d_pe(const std::vector<float>& positions, int inner_dim, int heads, float theta,
                                   float max_pos) {
    GGML_ASSERT(inner_dim % std::max(heads, 1) == 0);
    const int n = inner_dim / 2;
    const std::vector<float> freq = geometric_ladder(n, theta);
    std::vector<std::vector<float>> angles(positions.size(), std::vector<float>((size_t)n));
    for (size_t t = 0; t < positions.size(); ++t) {
        const float u = 2.0f * (positions[t] / max_pos) - 1.0f;
        for (int j = 0; j < n; ++j) {
            angles[t][(size_t)j] = u * freq[(size_t)j];
        }
    }
    return rotation_table(angles, inner_dim, heads);
}

// Times in seconds of the audio latent frames. Each latent frame spans four mel steps of 160 /
// 16000 = 0.01 s, shifted back by three steps so that the first one covers a single step. A count
// of zero or less gives an empty vector.
std::vector<float> audio_times(int64_t count, bool use_middle) {
    auto second = [](int64_t mel) { return (float)std::max<int64_t>(mel, 0) * 160.0f / 16000.0f; };
    std::vector<float> out((size_t)std::max<int64_t>(count, 0));
    for (int64_t i = 0; i < count; ++i) {
        // Frame 0 starts at mel step -3, clamped to 0, and ends at step 1, so its middle is 0.005
        // s. Frame 1 runs from step 1 to step 5, with its middle at 0.03 s.
        const float start = second(4 * i + 1 - 4);
        out[(size_t)i] = use_middle ? (start + second(4 * (i + 1) + 1 - 4)) * 0.5f : start;
    }
    return out;
}

// The limit is measured in seconds, as the times are.
std::vector<float> audio_positions_pe(int64_t count, int inner_dim, int heads, int max_pos, bool use_middle,
                                      float theta) {
    return positions_1d_pe(audio_times(count, use_middle), inner_dim, heads, theta, (float)max_pos);
}

// One time per video token for the attention between the streams. It uses the causal correction
// and the middle of each frame whatever the config says, which can differ from the times in
// video_grid_positions. The config is copied so that the caller's flag stays as it was.
std::vector<float> video_cross_times(const LTXAVConfig& c, int64_t frames, int64_t tokens_per_frame, float fps) {
    LTXAVConfig causal = c;
    causal.causal_fix = true;
    const float r = frame_rate(fps);
    std::vector<float> out;
    out.reserve((size_t)(frames * tokens_per_frame));
    for (int64_t f = 0; f < frames; ++f) {
        const float t = 0.5f * (causal_frame(causal, f) / r + causal_frame(causal, f + 1) / r);
        // All tokens of a frame share its time, because only the time axis links video to audio.
        out.insert(out.end(), (size_t)tokens_per_frame, t);
    }
    return out;
}

// The counterpart of video_cross_times for supplied positions: the midpoint of the time axis,
// which is the first pair of each token. It takes the midpoint even where explicit_video_positions
// would be asked for the start.
std::vector<float> explicit_video_cross_times(const tavrin::Tensor<float>& positions) {
    const int64_t tokens = positions.shape()[2], axes = positions.shape()[1];
    std::vector<float> out((size_t)tokens);
    for (int64_t i = 0; i < tokens; ++i) {
        const float* p = positions.data() + i * axes * 2;
        out[(size_t)i] = 0.5f * (p[0] + p[1]);
    }
    return out;
}

// One limit for both streams. If each were scaled by its own limit, the same second would give
// different angles in video and audio, and the attention between them would no longer line up in
// time.
float cross_max_pos(const LTXAVConfig& c) {
    return (float)std::max(c.positional_embedding_max_pos[0], c.audio_positional_embedding_max_pos[0]);
}

// Table for the connectors' tokens, placed at 0, 1, 2 and so on over a fixed range of 4096: token
// 0 is scaled to -1 and token 2048 to 0. `count` has to be the length after the registers are
// appended, as given by connector_token_count, or the table will not match the sequence.
std::vector<float> connector_pe(int64_t count, int inner_dim, int heads) {
    GGML_ASSERT(inner_dim % std::max(heads, 1) == 0);
    const int n = inner_dim / 2;
    std::vector<double> freq((size_t)n);
    for (int i = 0; i < n; ++i) {
        // The same ladder as geometric_ladder with theta fixed at 10000, whose natural logarithm
        // is the constant here. The work stays in double until the final angle, because the
        // highest frequencies magnify rounding in the position.
        freq[(size_t)i] =
            n == 1 ? 1.5707963267948966 : exp((double)i / (double)(n - 1) * 9.210340371976184) * 1.5707963267948966;
    }
    std::vector<std::vector<float>> angles((size_t)std::max<int64_t>(count, 0), std::vector<float>((size_t)n));
    for (int64_t t = 0; t < count; ++t) {
        const double u = fma(2.0, (double)t / 4096.0, -1.0);
        for (int j = 0; j < n; ++j) {
            angles[(size_t)t][(size_t)j] = (float)(u * freq[(size_t)j]);
        }
    }
    return rotation_table(angles, inner_dim, heads);
}

// Length of a connector's sequence once registers fill it up: at least 1024, rounded up to a
// multiple of the register count. With 128 registers, 77 tokens become 1024 and 1100 become 1152.
// Without registers the length does not change.
int64_t connector_token_count(int64_t tokens, int64_t registers) {
    if (registers < 1) {
        return tokens;
    }
    const int64_t n = (std::max<int64_t>(tokens, 1024) + registers - 1) / registers;
    return std::max(n * registers, tokens);
}

namespace {

// The widths of the video and audio contexts after the split of a context `width` wide.
std::pair<int64_t, int64_t> split_widths(const LTXAVConfig& c, int64_t width) {
    // The joined width is tested first, then two captions side by side. Any other width means that
    // both streams read the same context whole. prepare_contexts cuts the columns by the same two
    // tests in the same order, and the two must stay in step.
    if (width == c.cross_attention_dim + c.audio_cross_attention_dim) {
        return {c.cross_attention_dim, c.audio_cross_attention_dim};
    }
    if (width == 2 * c.caption_channels) {
        return {c.caption_channels, c.caption_channels};
    }
    return {width, width};
}

// True when the projection for that stream exists and belongs behind the connector. The
// constructor uses it to decide what to register, and context_widths to predict the result.
bool caption_projection_after_connector(const LTXAVConfig& c, bool audio) {
    return !c.caption_projection_before_connector &&
           (audio ? c.has_audio_caption_projection : c.has_caption_projection);
}

}  // namespace

// Decides which connectors run, for the graph and for the tables alike. A context of the joined
// width with 1024 tokens or more is taken as already processed, since registers bring a
// connector's output to at least that length. In other cases a connector runs only if its share of
// the context has exactly its width.
ConnectorUse connector_use(const LTXAVConfig& c, int64_t width, int64_t tokens, bool with_audio) {
    if (width == c.cross_attention_dim + c.audio_cross_attention_dim && tokens >= 1024) {
        return {};
    }
    const auto [video, audio] = split_widths(c, width);
    ConnectorUse use;
    use.video = c.has_video_embeddings_connector && video == c.video_connector_dim;
    use.audio = with_audio && c.has_audio_embeddings_connector && audio == c.audio_connector_dim;
    return use;
}

// Predicts the widths prepare_contexts will deliver without building a graph. For instance, a
// 3840-wide caption goes to both streams, keeps its width through 3840-wide connectors and leaves
// the projections at hidden_size and audio_hidden_size. Any new step in prepare_contexts must be
// mirrored here, or context_problem will judge wrongly.
std::pair<int64_t, int64_t> context_widths(const LTXAVConfig& c, int64_t width, int64_t tokens, bool with_audio) {
    const bool prepared = width == c.cross_attention_dim + c.audio_cross_attention_dim && tokens >= 1024;
    const ConnectorUse use = connector_use(c, width, tokens, with_audio);
    auto [video, audio] = split_widths(c, width);
    video = use.video ? c.video_connector_dim : video;
    audio = use.audio ? c.audio_connector_dim : audio;
    if (!prepared && caption_projection_after_connector(c, false) && video == c.caption_channels) {
        video = c.hidden_size;
    }
    if (!prepared && caption_projection_after_connector(c, true) && audio == c.caption_channels) {
        audio = c.audio_hidden_size;
    }
    return {video, audio};
}

// Accepts a context if both streams end up with the width their cross-attentions take; without
// audio only the video width counts. Otherwise it tries the known candidate widths and names those
// that would work.
std::string context_problem(const LTXAVConfig& c, int64_t width, int64_t tokens, bool with_audio) {
    auto fits = [&](int64_t w) {
        // The token count is held under 1024 so that a candidate is judged as a raw context, with
        // connectors and projections applied, even if the refused context was longer.
        const auto [video, audio] = context_widths(c, w, std::min<int64_t>(tokens, 1023), with_audio);
        return video == c.cross_attention_dim && (!with_audio || audio == c.audio_cross_attention_dim);
    };
    const auto [video, audio] = context_widths(c, width, tokens, with_audio);
    if (video == c.cross_attention_dim && (!with_audio || audio == c.audio_cross_attention_dim)) {
        return "";
    }
    std::vector<int64_t> accepted;
    for (int64_t w : {c.cross_attention_dim + c.audio_cross_attention_dim, 2 * c.caption_channels, c.caption_channels,
                      c.video_connector_dim, c.cross_attention_dim}) {
        // Several candidates can be the same number, for example when the caption and the
        // connector are equally wide, so each is listed once.
        if (w != width && fits(w) && std::find(accepted.begin(), accepted.end(), w) == accepted.end()) {
            accepted.push_back(w);
        }
    }
    std::string list;
    for (size_t i = 0; i < accepted.size(); ++i) {
        // Joins the numbers as "a", "a or b" or "a, b or c". The first item has no separator and
        // the last one gets the word.
        list += (i == 0 ? "" : i + 1 == accepted.size() ? " or " : ", ") + std::to_string(accepted[i]);
    }
    return "ltxav: a context " + std::to_string(width) + " wide cannot condition this network" +
           (list.empty() ? std::string() : " (it takes " + list + ")");
}

// Accepts two kinds of table. One with heads * T rows holds separate angles per head; there each
// pair of token and head is treated as a position of its own, so 32 heads and 10 tokens need 320
// rows. Any other table is shared by the heads. The result has the shape of x again in both cases.
ggml_tensor* apply_rope_heads(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, int64_t heads,
                              int64_t dim_head, bool rope_interleaved) {
    GGML_ASSERT(x->ne[0] == heads * dim_head);
    ggml_context* c = ctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2];
    // The reshapes below need the values laid out without gaps. In the per-head case position t *
    // heads + h then falls on the row split_freqs_per_head wrote for it.
    x = ggml_ext_cont(c, x);
    if (table->ne[3] == heads * T) {
        x = ggml_reshape_4d(c, x, dim_head, 1, heads * T, B);
    } else {
        x = ggml_reshape_4d(c, x, dim_head, heads, T, B);
    }
    ggml_tensor* out = tavrin::rope::apply_rope(ctx, x, table, rope_interleaved);
    if (table->ne[3] != heads * T) {
        // [dim_head, T, heads * B] -> [dim_head, heads, T, B]
        out = ggml_cont(c, ggml_permute(c, ggml_reshape_4d(c, out, dim_head, T, heads, B), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(c, ggml_ext_cont(c, out), heads * dim_head, T, B);
}

// ---------------------------------------------------------------------------------------------
// Blocks

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                               bool rope_interleaved)
    : heads(heads), dim_head(dim_head), rope_interleaved(rope_interleaved) {
    // The attention's inner width may differ from the query's: audio-to-video attention takes
    // video queries but works at the audio heads' width, and "to_out.0" maps the result back. The
    // norms cover the whole inner width, before it is cut into heads.
    const int64_t inner = heads * dim_head;
    blocks["q_norm"] = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["k_norm"] = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["to_q"] = std::make_shared<Linear>(query_dim, inner, true);
    blocks["to_k"] = std::make_shared<Linear>(context_dim, inner, true);
    blocks["to_v"] = std::make_shared<Linear>(context_dim, inner, true);
    // The gate is one value per head, computed from the query stream, and the key is registered
    // only when wanted. forward looks for it in the map instead of keeping a flag.
    if (gated) {
        blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads, true);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                                     ggml_tensor* pe, ggml_tensor* pe_k) {
    ggml_context* c = ctx->ctx;
    // No context means self-attention: keys and values then come from x.
    ggml_tensor* src = context != nullptr ? context : x;
    ggml_tensor* q = as<Linear>(blocks["to_q"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["to_k"])->forward(ctx, src);
    ggml_tensor* v = as<Linear>(blocks["to_v"])->forward(ctx, src);
    q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, q);
    k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, k);
    if (pe != nullptr) {
        q = apply_rope_heads(ctx, q, pe, heads, dim_head, rope_interleaved);
        // The key table differs from the query table when the two sides are different streams with
        // their own times. Values are not rotated, and without `pe`, as for text, neither are
        // queries and keys.
        k = apply_rope_heads(ctx, k, pe_k != nullptr ? pe_k : pe, heads, dim_head, rope_interleaved);
    }
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    auto gate_it = blocks.find("to_gate_logits");
    if (gate_it != blocks.end()) {
        ggml_tensor* g = as<Linear>(gate_it->second)->forward(ctx, x);  // [heads, L, B]
        // Twice the sigmoid ranges from 0 to 2, so a logit of 0 gives a factor of 1 and leaves the
        // head unchanged.
        g = ggml_scale(c, ggml_sigmoid(c, g), 2.0f);
        const int64_t L = out->ne[1], B = out->ne[2];
        // The output is opened up into heads so that the [1, heads, L, B] gate broadcasts over the
        // values of each head, then it is flattened again for the output projection.
        ggml_tensor* o = ggml_reshape_4d(c, ggml_ext_cont(c, out), dim_head, heads, L, B);
        o = ggml_mul(c, o, ggml_reshape_4d(c, g, 1, heads, L, B));
        out = ggml_reshape_3d(c, o, heads * dim_head, L, B);
    }
    return as<Linear>(blocks["to_out.0"])->forward(ctx, out);
}

// Turns a timestep into n modulation vectors of width dim, laid end to end in one output. The n
// given here has to equal the N that modulation_rows later cuts by.
AdaLayerNormSingle::AdaLayerNormSingle(int64_t dim, int64_t n) : dim(dim), n(n) {
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepEmbedder>(dim, 256);
    blocks["linear"] = std::make_shared<Linear>(dim, n * dim, true, true);
}

// Returns the n * dim modulation values first and the plain timestep embedding second. The output
// heads add the second to their own tables; the SiLU touches only the path to the linear layer.
std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormSingle::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* emb = as<TimestepEmbedder>(blocks["emb.timestep_embedder"])->forward(ctx, t);
    return {as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(ctx->ctx, emb)), emb};
}

// Computes x * (1 + scale) + shift. Either tensor may be null and is then skipped, and zeros leave
// x unchanged. The scale must be applied before the shift, or the shift would be scaled too.
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    auto per_token = [&](ggml_tensor* t) {
        // A table with one row per token in its third dimension is turned to [width, T] to line up
        // with x. Other shapes pass through and have to broadcast: one column for all tokens, or
        // one per token.
        if (t != nullptr && t->ne[1] == 1 && t->ne[2] == x->ne[1] && x->ne[2] == 1) {
            return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
        }
        return t;
    };
    shift = per_token(shift);
    scale = per_token(scale);
    if (scale != nullptr) {
        // x * (1 + scale): one pass over x; (1 + scale) is a row or a per-token table.
        x = ggml_mul(ctx, x, ggml_scale_bias(ctx, scale, 1.0f, 1.0f));
    }
    return shift != nullptr ? ggml_add(ctx, x, shift) : x;
}

// The connector's block: self-attention and a feed-forward layer with plain residuals. Unlike the
// main blocks it takes no timestep, so its result depends on the text alone.
BasicTransformerBlock1D::BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t head_dim, bool rope_interleaved,
                                                 bool gated_attention) {
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, heads, head_dim, gated_attention, rope_interleaved);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, true);
}

// Each sub-layer reads a normalised copy while the sum carries the raw values. The norms have no
// weights, which is why the constructor registers none.
ggml_tensor* BasicTransformerBlock1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                              ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<CrossAttention>(blocks["attn1"])->forward(ctx, ggml_rms_norm(c, x, 1e-6f), nullptr, mask, pe);
    x = ggml_add(c, x, h);
    return ggml_add(c, x, as<FeedForward>(blocks["ff"])->forward(ctx, ggml_rms_norm(c, x, 1e-6f)));
}

// The block names built here must equal the names in the weights, since the probe counts the
// layers from those names and forward looks the blocks up by them.
Embeddings1DConnector::Embeddings1DConnector(int64_t dim, int64_t heads, int64_t head_dim, int64_t num_layers,
                                             int64_t num_registers, bool rope_interleaved, bool gated_attention)
    : dim(dim),
      heads(heads),
      head_dim(head_dim),
      num_layers(num_layers),
      num_registers(num_registers),
      rope_interleaved(rope_interleaved),
      gated_attention(gated_attention) {
    for (int64_t i = 0; i < num_layers; ++i) {
        blocks["transformer_1d_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock1D>(dim, heads, head_dim, rope_interleaved, gated_attention);
    }
}

void Embeddings1DConnector::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                        const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    if (num_registers > 0) {
        params["learnable_registers"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, num_registers);
    }
}

// Extends the text with learned register tokens up to connector_token_count, leaving the text
// itself at the front. A sequence that already has the target length, or a connector without
// registers, is returned as it came.
ggml_tensor* Embeddings1DConnector::append_registers(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto it = params.find("learnable_registers");
    if (num_registers < 1 || it == params.end()) {
        return x;
    }
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], B = x->ne[2];
    const int64_t T = connector_token_count(L, num_registers);
    if (T <= L) {
        return x;
    }
    ggml_tensor* regs = ggml_reshape_3d(c, it->second, dim, num_registers, 1);
    regs = ggml_repeat_4d(c, regs, dim, num_registers, B, 1);
    ggml_tensor* tiled = regs;
    // The registers are tiled from position 0 and the part hidden by the text is cut away, so
    // position i holds register i mod num_registers. With 77 tokens and 128 registers, 8 copies
    // make 1024 rows, and the first one used is register 77, not register 0. T is a whole multiple
    // of the register count here, because it is larger than L.
    for (int64_t i = 1; i < T / num_registers; ++i) {
        tiled = ggml_ext_concat(c, tiled, regs, 1, ctx->cpu_gemm);
    }
    ggml_tensor* tail = ggml_ext_slice(c, tiled, 1, L, T);
    return ggml_ext_concat(c, x, tail, 1, ctx->cpu_gemm);
}

// Registers go in first, so `pe` must cover the extended length. The caller gets the registers
// back as part of the context, which can therefore be longer than the text it passed in.
ggml_tensor* Embeddings1DConnector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask) {
    x = append_registers(ctx, x);
    for (int64_t i = 0; i < num_layers; ++i) {
        x = as<BasicTransformerBlock1D>(blocks["transformer_1d_blocks." + std::to_string(i)])
                ->forward(ctx, x, pe, mask);
    }
    return ggml_rms_norm(ctx->ctx, x, 1e-6f);
}

BasicAVTransformerBlock::BasicAVTransformerBlock(const LTXAVConfig& c)
    : dim(c.hidden_size), audio_dim(c.audio_hidden_size), has_prompt_adaln(c.has_prompt_adaln) {
    // One flag gates all six attentions of a block, even if the weights showed gates for only one
    // kind.
    const bool gated = c.gated_self_attention || c.gated_cross_attention;
    const int64_t heads = c.num_attention_heads, dh = c.attention_head_dim;
    const int64_t a_heads = c.audio_num_attention_heads, a_dh = c.audio_attention_head_dim;
    // The only attention here whose rotary layout follows the config; the others are fixed to the
    // layout without interleaving.
    blocks["attn1"] =
        std::make_shared<CrossAttention>(dim, dim, heads, dh, gated, c.video_self_attention_rope_interleaved);
    blocks["audio_attn1"] = std::make_shared<CrossAttention>(audio_dim, audio_dim, a_heads, a_dh, gated, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, c.cross_attention_dim, heads, dh, gated, false);
    blocks["audio_attn2"] =
        std::make_shared<CrossAttention>(audio_dim, c.audio_cross_attention_dim, a_heads, a_dh, gated, false);
    // Both directions use the audio stream's heads and head width, so a video token is projected
    // down to that inner width when it meets audio.
    blocks["audio_to_video_attn"] = std::make_shared<CrossAttention>(dim, audio_dim, a_heads, a_dh, gated, false);
    blocks["video_to_audio_attn"] = std::make_shared<CrossAttention>(audio_dim, dim, a_heads, a_dh, gated, false);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, c.ff_bias);
    blocks["audio_ff"] =
        std::make_shared<FeedForward>(audio_dim, audio_dim, 4, FeedForward::Activation::GELU, false, c.audio_ff_bias);
}

void BasicAVTransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap& map, const std::string& prefix) {
    auto table = [&](const std::string& name, int64_t width, int64_t rows) {
        params[name] = ggml_new_tensor_2d(ctx, loadable_type(map, prefix + name, GGML_TYPE_F32), width, rows);
    };
    // Rows come in threes of shift, scale and gate: 0 to 2 for self-attention, 3 to 5 for the
    // feed-forward layer and, with prompt modulation, 6 to 8 for text attention. The count must
    // match the one LTXAVModelBlock gives its timestep layers.
    const int64_t rows = has_prompt_adaln ? 9 : 6;
    table("scale_shift_table", dim, rows);
    table("audio_scale_shift_table", audio_dim, rows);
    if (has_prompt_adaln) {
        table("prompt_scale_shift_table", dim, 2);
        table("audio_prompt_scale_shift_table", audio_dim, 2);
    }
    // Rows 0 to 3 are two pairs of scale and shift, one per direction between the streams, and row
    // 4 is the gate. These tables have the scale first, unlike the ones above.
    table("scale_shift_table_a2v_ca_audio", audio_dim, 5);
    table("scale_shift_table_a2v_ca_video", dim, 5);
}

namespace {

ggml_tensor* rms(ggml_context* c, ggml_tensor* x) {
    return ggml_rms_norm(c, x, 1e-6f);
}

// x + out * gate.
ggml_tensor* gated_add(ggml_context* c, ggml_tensor* x, ggml_tensor* out, ggml_tensor* gate) {
    return ggml_add(c, x, ggml_mul(c, out, gate));
}

}  // namespace

// Adds learned table rows to the matching slices of a timestep embedding. `emb` is [width * N, n],
// one column per timestep, and row i starts at value i * width: with width 4096 and first = 6 that
// is value 24576. A negative `count` means all rows from `first` to N. Without `index` a result
// has n columns, which must broadcast over the tokens.
std::vector<ggml_tensor*> BasicAVTransformerBlock::modulation_rows(ggml_context* c, ggml_tensor* table,
                                                                   ggml_tensor* emb, int64_t width, int64_t N,
                                                                   int64_t first, int64_t count, ggml_tensor* index) {
    if (count < 0) {
        count = N - first;
    }
    GGML_ASSERT(table->ne[0] == width && emb->ne[0] == width * N && first >= 0 && first + count <= table->ne[1]);
    const int64_t n = emb->ne[1];
    std::vector<ggml_tensor*> rows;
    rows.reserve((size_t)count);
    for (int64_t i = first; i < first + count; ++i) {
        ggml_tensor* e = ggml_view_2d(c, emb, width, n, emb->nb[1], (size_t)(i * width) * ggml_element_size(emb));
        ggml_tensor* t = ggml_view_1d(c, table, width, (size_t)i * table->nb[1]);
        ggml_tensor* row = ggml_add(c, e, t);  // [width, n]
        if (index != nullptr) {
            row = ggml_get_rows(c, row, index);  // [width, T]: each token its timestep's column
        }
        rows.push_back(row);
    }
    return rows;
}

// Returns what has to be added to the stream, not the updated stream; the caller does the sum.
// With prompt modulation both the queries and the text are shifted and scaled and the output is
// gated by row 8; without it the attention is plain and ungated.
ggml_tensor* BasicAVTransformerBlock::text_cross_attention(GGMLRunnerContext* ctx, ggml_tensor* s, ggml_tensor* context,
                                                           const std::string& attention, const std::string& table,
                                                           const std::string& prompt_table, ggml_tensor* emb,
                                                           ggml_tensor* prompt_emb, int64_t width, ggml_tensor* index) {
    ggml_context* c = ctx->ctx;
    auto* attn = as<CrossAttention>(blocks[attention]);
    if (!has_prompt_adaln) {
        return attn->forward(ctx, rms(c, s), context, nullptr, nullptr);
    }
    const std::vector<ggml_tensor*> r = modulation_rows(c, params[table], emb, width, 9, 6, 3, index);
    ggml_tensor* q = modulate(c, rms(c, s), r[0], r[1]);
    ggml_tensor* pt = params[prompt_table];
    // The prompt embedding is cut without `index`: the text tokens are not the video tokens that
    // the index refers to.
    if (prompt_emb != nullptr) {
        const std::vector<ggml_tensor*> p = modulation_rows(c, pt, prompt_emb, width, 2, 0, 2);
        context = modulate(c, context, p[0], p[1]);
    } else {
        // No prompt AdaLN singles: the per-block table alone (shift row 0, scale row 1).
        context = modulate(c, context, ggml_view_1d(c, pt, width, 0), ggml_view_1d(c, pt, width, pt->nb[1]));
    }
    return ggml_mul(c, attn->forward(ctx, q, context, nullptr, nullptr), r[2]);
}

// Runs the sub-layers in a fixed order: video on its own and with its text, then audio likewise,
// then the exchange between the streams, and last the two feed-forward layers. Without audio the
// exchange is left out as well, and `ax` is returned untouched.
std::pair<ggml_tensor*, ggml_tensor*> BasicAVTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* vx,
                                                                       ggml_tensor* ax, const AVBlockInputs& in) {
    ggml_context* c = ctx->ctx;
    const int64_t N = has_prompt_adaln ? 9 : 6;
    const bool audio_active = ax != nullptr && ggml_nelements(ax) > 0 && ax->ne[1] >= 1;
    auto attn = [&](const char* name) { return as<CrossAttention>(blocks[name]); };

    // Video self-attention.
    {
        const auto m = modulation_rows(c, params["scale_shift_table"], in.video_emb, dim, N, 0, 3, in.video_index);
        // Row 0 is the shift, row 1 the scale and row 2 the gate on the result. With video_index
        // each token gets the rows of its own timestep.
        ggml_tensor* out =
            attn("attn1")->forward(ctx, modulate(c, rms(c, vx), m[0], m[1]), nullptr, nullptr, in.video_pe);
        vx = gated_add(c, vx, out, m[2]);
    }
    // Video text cross-attention.
    vx = ggml_add(
        c, vx,
        text_cross_attention(ctx, vx, in.video_context, "attn2", "scale_shift_table", "prompt_scale_shift_table",
                             in.video_emb, in.video_prompt_emb, dim, in.video_index));
    if (audio_active) {
        // Audio self-attention and text cross-attention.
        const auto m = modulation_rows(c, params["audio_scale_shift_table"], in.audio_emb, audio_dim, N, 0, 3);
        ggml_tensor* out =
            attn("audio_attn1")->forward(ctx, modulate(c, rms(c, ax), m[0], m[1]), nullptr, nullptr, in.audio_pe);
        ax = gated_add(c, ax, out, m[2]);
        ax = ggml_add(c, ax,
                      text_cross_attention(ctx, ax, in.audio_context, "audio_attn2", "audio_scale_shift_table",
                                           "audio_prompt_scale_shift_table", in.audio_emb, in.audio_prompt_emb,
                                           audio_dim, nullptr));

        // Between the streams, both directions from the same normalised inputs. In these tables the
        // scale row comes before the shift row.
        ggml_tensor* vn = rms(c, vx);
        // Both normalised copies are taken before either stream is updated. Taking this one after
        // the video update would make no difference yet, but each direction must read the state
        // from before the exchange, or the second would see the first one's result.
        ggml_tensor* an = rms(c, ax);
        ggml_tensor* vt = params["scale_shift_table_a2v_ca_video"];
        ggml_tensor* at = params["scale_shift_table_a2v_ca_audio"];
        // Rows 0 and 1 serve audio-to-video and rows 2 and 3 video-to-audio. No index is passed,
        // so all video tokens share these rows.
        const auto V = modulation_rows(c, vt, in.video_ca_ss_emb, dim, 4, 0, 4);
        const auto A = modulation_rows(c, at, in.audio_ca_ss_emb, audio_dim, 4, 0, 4);
        // The gate has its own timestep layer with a single output row. Row 4 is therefore viewed
        // as a table of one row, so that it pairs with slice 0 of that embedding and the size
        // check in modulation_rows holds.
        ggml_tensor* a2v_gate =
            modulation_rows(c, ggml_view_2d(c, vt, dim, 1, vt->nb[1], 4 * vt->nb[1]), in.a2v_gate_emb, dim, 1, 0, 1)[0];
        ggml_tensor* v2a_gate = modulation_rows(c, ggml_view_2d(c, at, audio_dim, 1, at->nb[1], 4 * at->nb[1]),
                                                in.v2a_gate_emb, audio_dim, 1, 0, 1)[0];
        // Queries come from the stream being updated, keys and values from the other. The rotary
        // tables follow the same roles, query table first, and so trade places in the opposite
        // direction below.
        ggml_tensor* a2v = attn("audio_to_video_attn")
                               ->forward(ctx, modulate(c, vn, V[1], V[0]), modulate(c, an, A[1], A[0]), nullptr,
                                         in.video_cross_pe, in.audio_cross_pe);
        ggml_tensor* v2a = attn("video_to_audio_attn")
                               ->forward(ctx, modulate(c, an, A[3], A[2]), modulate(c, vn, V[3], V[2]), nullptr,
                                         in.audio_cross_pe, in.video_cross_pe);
        vx = gated_add(c, vx, a2v, a2v_gate);
        ax = gated_add(c, ax, v2a, v2a_gate);

        // Audio feed-forward.
        const auto f = modulation_rows(c, params["audio_scale_shift_table"], in.audio_emb, audio_dim, N, 3, 3);
        ax = gated_add(c, ax, as<FeedForward>(blocks["audio_ff"])->forward(ctx, modulate(c, rms(c, ax), f[0], f[1])),
                       f[2]);
    }
    // Video feed-forward.
    const auto f = modulation_rows(c, params["scale_shift_table"], in.video_emb, dim, N, 3, 3, in.video_index);
    vx = gated_add(c, vx, as<FeedForward>(blocks["ff"])->forward(ctx, modulate(c, rms(c, vx), f[0], f[1])), f[2]);
    return {vx, ax};
}

// A negative `out_features` stands for the hidden size.
PixArtAlphaTextProjection::PixArtAlphaTextProjection(int64_t in_features, int64_t hidden_size, int64_t out_features)
    : in_features(in_features), out_features(out_features < 0 ? hidden_size : out_features) {
    blocks["linear_1"] = std::make_shared<Linear>(in_features, hidden_size, true, true);
    // The member is needed here: the parameter of the same name hides it and may still be
    // negative.
    blocks["linear_2"] = std::make_shared<Linear>(hidden_size, this->out_features, true, true);
}

ggml_tensor* PixArtAlphaTextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["linear_1"])->forward(ctx, x);
    x = ggml_gelu(ctx->ctx, x);
    return as<Linear>(blocks["linear_2"])->forward(ctx, x);
}

LTXAVModelBlock::LTXAVModelBlock(const LTXAVConfig& c) : config(c) {
    // Sets how many modulation rows the timestep layers produce. It repeats the 9 or 6 used in the
    // blocks, and modulation_rows asserts that the two agree.
    const int64_t rows = c.has_prompt_adaln ? 9 : 6;
    blocks["patchify_proj"] = std::make_shared<Linear>(c.in_channels, c.hidden_size, true, true);
    blocks["audio_patchify_proj"] = std::make_shared<Linear>(c.audio_in_channels, c.audio_hidden_size, true, true);
    blocks["adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, rows);
    blocks["audio_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, rows);
    // When the blocks have prompt tables but the model lacks these layers, the prompt embeddings
    // stay unset in forward and the blocks fall back to the tables alone.
    if (c.has_prompt_adaln && c.has_prompt_adaln_single) {
        blocks["prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 2);
        blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 2);
    }
    // Four rows feed the two scale and shift pairs, and the gate has a separate layer because it
    // receives a differently scaled timestep.
    blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 4);
    blocks["av_ca_a2v_gate_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 1);
    blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 4);
    blocks["av_ca_v2a_gate_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 1);
    // Caption projections applied after the connectors (LTX-2.0). Those applied before them are not
    // registered: no checkpoint this network reads has one.
    if (caption_projection_after_connector(c, false)) {
        blocks["caption_projection"] =
            std::make_shared<PixArtAlphaTextProjection>(c.caption_channels, c.hidden_size, c.hidden_size);
    }
    if (caption_projection_after_connector(c, true)) {
        blocks["audio_caption_projection"] =
            std::make_shared<PixArtAlphaTextProjection>(c.caption_channels, c.audio_hidden_size, c.audio_hidden_size);
    }
    if (c.has_video_embeddings_connector) {
        blocks["video_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
            c.video_connector_dim, c.video_connector_num_heads, c.video_connector_head_dim,
            c.video_connector_num_layers, c.video_connector_num_registers, c.video_connector_rope_interleaved,
            c.video_connector_gated_attention);
    }
    if (c.has_audio_embeddings_connector) {
        blocks["audio_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
            c.audio_connector_dim, c.audio_connector_num_heads, c.audio_connector_head_dim,
            c.audio_connector_num_layers, c.audio_connector_num_registers, c.audio_connector_rope_interleaved,
            c.audio_connector_gated_attention);
    }
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<BasicAVTransformerBlock>(c);
    }
    blocks["norm_out"] = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false, false);
    blocks["proj_out"] = std::make_shared<Linear>(c.hidden_size, c.out_channels, true, true);
    blocks["audio_norm_out"] = std::make_shared<LayerNorm>(c.audio_hidden_size, 1e-6f, false, false);
    blocks["audio_proj_out"] = std::make_shared<Linear>(c.audio_hidden_size, c.audio_out_channels, true, true);
}

// Each output head has a row for the shift and one for the scale. The keyframe embedding is a
// single row shared by all tokens it is added to.
void LTXAVModelBlock::init_params(ggml_context* ctx, const TensorStorageMap& map, const std::string& prefix) {
    auto table = [&](const std::string& name, int64_t width, int64_t rows) {
        params[name] = ggml_new_tensor_2d(ctx, loadable_type(map, prefix + name, GGML_TYPE_F32), width, rows);
    };
    table("scale_shift_table", config.hidden_size, 2);
    table("audio_scale_shift_table", config.audio_hidden_size, 2);
    if (config.has_keyframes_abs_pos_embedding) {
        table("keyframes_abs_pos_embedding", config.hidden_size, 1);
    }
}

// Takes the raw context to what the blocks read, in order: split the columns between the streams,
// run the connectors, project captions to the stream widths. Without audio the second result is
// null. The widths that come out are those context_widths predicts.
std::pair<ggml_tensor*, ggml_tensor*> LTXAVModelBlock::prepare_contexts(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                                        ggml_tensor* video_connector_pe,
                                                                        ggml_tensor* audio_connector_pe,
                                                                        bool with_audio) {
    if (context == nullptr) {
        return {nullptr, nullptr};
    }
    const LTXAVConfig& c = config;
    const int64_t width = context->ne[0], tokens = context->ne[1];
    ggml_tensor* video = context;
    ggml_tensor* audio = with_audio ? context : nullptr;
    auto columns = [&](int64_t begin, int64_t end) { return ggml_ext_slice(ctx->ctx, context, 0, begin, end); };
    if (width == c.cross_attention_dim + c.audio_cross_attention_dim) {
        video = columns(0, c.cross_attention_dim);
        audio = with_audio ? columns(c.cross_attention_dim, width) : nullptr;
    } else if (width == 2 * c.caption_channels) {
        video = columns(0, c.caption_channels);
        audio = with_audio ? columns(c.caption_channels, width) : nullptr;
    }
    // The tables are built from the same decision, so a connector never runs without its table.
    const ConnectorUse use = connector_use(c, width, tokens, with_audio);
    if (use.video) {
        video = as<Embeddings1DConnector>(blocks["video_embeddings_connector"])
                    ->forward(ctx, video, video_connector_pe, nullptr);
    }
    if (use.audio) {
        audio = as<Embeddings1DConnector>(blocks["audio_embeddings_connector"])
                    ->forward(ctx, audio, audio_connector_pe, nullptr);
    }
    const bool prepared = width == c.cross_attention_dim + c.audio_cross_attention_dim && tokens >= 1024;
    auto project = [&](ggml_tensor* t, const char* name) {
        auto it = blocks.find(name);
        // Skips a context that arrived already processed, a stream that is off, a projection that
        // was not registered and a tensor of another width, such as one that needs no projection.
        if (prepared || t == nullptr || it == blocks.end() || t->ne[0] != c.caption_channels) {
            return t;
        }
        return as<PixArtAlphaTextProjection>(it->second)->forward(ctx, t);
    };
    video = project(video, "caption_projection");
    audio = project(audio, "audio_caption_projection");
    return {video, audio};
}

// Adds the embedding to the first `count` tokens. forward passes W * H, which is exactly the first
// latent frame because frames vary slowest. The tokens are returned unchanged if the model has no
// such weight or the sequence is shorter than `count`.
ggml_tensor* LTXAVModelBlock::add_keyframe_embedding(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t count) {
    auto it = params.find("keyframes_abs_pos_embedding");
    if (!config.has_keyframes_abs_pos_embedding || it == params.end() || count < 1 || tokens->ne[1] < count) {
        return tokens;
    }
    ggml_context* c = ctx->ctx;
    const int64_t D = tokens->ne[0], T = tokens->ne[1], B = tokens->ne[2];
    ggml_tensor* first = ggml_view_3d(c, tokens, D, count, B, tokens->nb[1], tokens->nb[2], 0);
    first = ggml_add(c, ggml_cont(c, first), ggml_reshape_2d(c, it->second, D, 1));
    // With a single latent frame there is no rest, and returning here avoids joining an empty
    // tensor.
    if (count == T) {
        return first;
    }
    ggml_tensor* rest =
        ggml_view_3d(c, tokens, D, T - count, B, tokens->nb[1], tokens->nb[2], (size_t)count * tokens->nb[1]);
    return ggml_ext_concat(c, first, ggml_cont(c, rest), 1, ctx->cpu_gemm);
}

// Expects video as [W, H, F, channels * B] and audio as [bins, A, channels, B], and returns
// predictions in the same layouts. The audio result is null when no audio is given.
std::pair<ggml_tensor*, ggml_tensor*> LTXAVModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                               const LTXAVForwardInputs& in) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const LTXAVConfig& cfg = config;
    // Channels and batch share the last dimension, so it has to be a whole multiple of the channel
    // count; the quotient is the batch size.
    GGML_ASSERT(vx->ne[3] % cfg.in_channels == 0);
    const int64_t W = vx->ne[0], H = vx->ne[1], F = vx->ne[2], B = vx->ne[3] / cfg.in_channels;
    const int64_t T = W * H * F;

    // Video tokens [hidden, W H F, B], frame-major with the column fastest.
    ggml_tensor* v = ggml_reshape_3d(c, vx, T, cfg.in_channels, B);
    // Moves the channels to the front so that each token is one row for the linear layer: [T,
    // channels, B] becomes [channels, T, B].
    v = ggml_cont(c, ggml_permute(c, v, 1, 0, 2, 3));
    v = as<Linear>(blocks["patchify_proj"])->forward(ctx, v);
    v = add_keyframe_embedding(ctx, v, W * H);

    // Audio tokens [audio_hidden, A, B]: feature = channel * bins + bin.
    ggml_tensor* a = nullptr;
    const bool have_audio = ax != nullptr && ggml_nelements(ax) > 0 && ax->ne[1] >= 1;
    const int64_t A = have_audio ? ax->ne[1] : 0;
    if (have_audio) {
        // Brings bins and channels next to each other, since the reshape below can merge only
        // neighbouring dimensions into one feature row.
        a = ggml_cont(c, ggml_permute(c, ax, 0, 2, 1, 3));  // [bins, channels, A, B]
        a = ggml_reshape_3d(c, a, ax->ne[0] * ax->ne[2], A, ax->ne[3]);
        a = as<Linear>(blocks["audio_patchify_proj"])->forward(ctx, a);
    }
    const bool audio_active = a != nullptr && ggml_nelements(a) > 0;

    AVBlockInputs bi;
    std::tie(bi.video_context, bi.audio_context) =
        prepare_contexts(ctx, in.context, in.video_connector_pe, in.audio_connector_pe, audio_active);
    if (bi.audio_context != nullptr) {
        // The audio part can be a slice of the wider context, so it is made contiguous before the
        // blocks use it.
        bi.audio_context = ggml_ext_cont(c, bi.audio_context);
    } else {
        // With audio off the blocks do not read this field.
        bi.audio_context = bi.video_context;
    }

    // Timestep conditioning. Every AdaLN single sees timesteps on the multiplier's scale (sigma x
    // 1000); the gates of the two audio-video attentions the ratio of the two multipliers on top.
    auto adaln = [&](const char* name, ggml_tensor* t) {
        return as<AdaLayerNormSingle>(blocks[name])->forward(ctx, t);
    };
    const float multiplier = cfg.timestep_scale_multiplier;
    // Applied to timesteps that already carry the first multiplier, so the product is the raw
    // timestep times the second one. With multipliers of 1000 and 1, a timestep of 0.5 reaches the
    // gates as 500 * 0.001 = 0.5.
    const float gate_factor = cfg.av_ca_timestep_scale_multiplier / cfg.timestep_scale_multiplier;
    ggml_tensor* ts = ggml_ext_scale(c, in.timesteps, multiplier);
    ggml_tensor* video_embedded = nullptr;  // a plain variable: lambdas below capture it (clang 14)
    std::tie(bi.video_emb, video_embedded) = adaln("adaln_single", ts);
    bi.video_index = in.video_index;
    // Audio follows the video timesteps unless it has its own.
    ggml_tensor* at = in.audio_timesteps != nullptr ? in.audio_timesteps : in.timesteps;
    ggml_tensor* as_ = ggml_ext_scale(c, at, multiplier);
    ggml_tensor* audio_embedded = nullptr;
    if (audio_active) {
        std::tie(bi.audio_emb, audio_embedded) = adaln("audio_adaln_single", as_);
        // The layers for the exchange take the audio timesteps for both streams. The blocks read
        // their rows without video_index, so the columns have to broadcast over the whole
        // sequence, which a list of several video timesteps would not do in general.
        bi.video_ca_ss_emb = adaln("av_ca_video_scale_shift_adaln_single", as_).first;
        bi.a2v_gate_emb = adaln("av_ca_a2v_gate_adaln_single", ggml_ext_scale(c, as_, gate_factor)).first;
        bi.audio_ca_ss_emb = adaln("av_ca_audio_scale_shift_adaln_single", as_).first;
        bi.v2a_gate_emb = adaln("av_ca_v2a_gate_adaln_single", ggml_ext_scale(c, as_, gate_factor)).first;
    }
    if (cfg.has_prompt_adaln && cfg.has_prompt_adaln_single) {
        bi.video_prompt_emb = adaln("prompt_adaln_single", as_).first;
        if (audio_active) {
            bi.audio_prompt_emb = adaln("audio_prompt_adaln_single", as_).first;
        }
    }
    bi.video_pe = in.video_pe;
    bi.audio_pe = in.audio_pe;
    bi.video_cross_pe = in.video_cross_pe;
    bi.audio_cross_pe = in.audio_cross_pe;

    // Marks a boundary for both streams after the input stage and again after each block. The
    // names carry the block's weight name, which ties a graph segment to the weights it needs.
    cut::mark_graph_cut(v, "ltxav.prelude", "vx");
    cut::mark_graph_cut(a, "ltxav.prelude", "ax");
    for (int64_t i = 0; i < cfg.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        // Each block takes the pair the previous one returned, while `bi` stays the same for all,
        // so the embeddings and contexts are computed once.
        std::tie(v, a) = as<BasicAVTransformerBlock>(blocks[name])->forward(ctx, v, audio_active ? a : nullptr, bi);
        cut::mark_graph_cut(v, "ltxav." + name, "vx");
        cut::mark_graph_cut(audio_active ? a : nullptr, "ltxav." + name, "ax");
    }

    // Output heads: shift row 0, scale row 1 of the model's tables plus the embedded timestep.
    ggml_tensor* video_out = nullptr;
    {
        ggml_tensor* sst = params["scale_shift_table"];
        auto row = [&](int64_t k) {
            // One column per timestep. The gather in the next line spreads them to the tokens, as
            // the blocks do with the same index, so each token leaves with the timestep it was
            // processed with.
            ggml_tensor* r = ggml_add(c, video_embedded, ggml_view_1d(c, sst, cfg.hidden_size, (size_t)k * sst->nb[1]));
            return in.video_index != nullptr ? ggml_get_rows(c, r, in.video_index) : r;  // [hidden, n or T]
        };
        // row(0) is the shift and row(1) the scale; unlike in the blocks there is no gate.
        ggml_tensor* y = modulate(c, as<LayerNorm>(blocks["norm_out"])->forward(ctx, v), row(0), row(1));
        y = as<Linear>(blocks["proj_out"])->forward(ctx, y);  // [out_channels, T, B]
        y = ggml_cont(c, ggml_permute(c, y, 1, 0, 2, 3));     // [T, out_channels, B]
        // Undoes the flattening at the start. It works because the tokens kept their order and the
        // permute has made them the fastest dimension again.
        video_out = ggml_reshape_4d(c, y, W, H, F, cfg.out_channels * B);
    }
    ggml_tensor* audio_out = nullptr;
    if (audio_active && A >= 1) {
        ggml_tensor* sst = params["audio_scale_shift_table"];
        auto row = [&](int64_t k) {
            return ggml_add(c, audio_embedded, ggml_view_1d(c, sst, cfg.audio_hidden_size, (size_t)k * sst->nb[1]));
        };
        ggml_tensor* y = modulate(c, as<LayerNorm>(blocks["audio_norm_out"])->forward(ctx, a), row(0), row(1));
        y = as<Linear>(blocks["audio_proj_out"])->forward(ctx, y);  // [bins * channels, A, B]
        // Opens each feature row into bins and channels, bins fastest, as they were merged on the
        // way in; the permute below restores the input's axis order.
        y = ggml_reshape_4d(c, y, cfg.audio_latent_bins, cfg.audio_latent_channels, A, y->ne[2]);
        audio_out = ggml_cont(c, ggml_permute(c, y, 0, 2, 1, 3));  // [bins, A, channels, B]
    }
    return {video_out, audio_out};
}

}  // namespace tavrin::ltxv
