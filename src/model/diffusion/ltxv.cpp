#include "model/diffusion/ltxv.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdlib>
#include <tuple>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_block_index.h"
#include "model/common/rope.h"
#include "model/vae/ltx_vae_blocks.h"

namespace LTXV {

namespace {

constexpr float kHalfPi = 1.5707964f;

const TensorStorage* find_weight(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

bool in_heads_range(int64_t n) {
    return n >= 8 && n <= 64;
}

template <typename T>
T* as(const std::shared_ptr<GGMLBlock>& block) {
    return static_cast<T*>(block.get());
}

}  // namespace

std::pair<int64_t, int64_t> split_attention_heads(int64_t dim, int64_t hint) {
    if (hint > 0 && dim % hint == 0) {
        return {hint, dim / hint};
    }
    for (int64_t width : {128, 96, 80, 64, 48, 40}) {
        if (dim % width == 0 && in_heads_range(dim / width)) {
            return {dim / width, width};
        }
    }
    if (dim % 32 != 0 || !in_heads_range(dim / 32)) {
        return {32, dim / 32};
    }
    return {dim / 32, 32};
}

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
        const int64_t index = std::atoll(name.substr(begin, std::min<size_t>(dot - begin, 12)).c_str());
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
    const TensorStorage* gate = find_weight(map, gate_bias);
    return split_attention_heads(width, gate != nullptr ? gate->ne[0] : 32);
}

void probe_streams(const TensorStorageMap& map, const std::string& p, LTXAVConfig& c) {
    if (const TensorStorage* w = find_weight(map, p + "patchify_proj.weight")) {
        c.in_channels = w->ne[0];
        c.hidden_size = w->ne[1];
        std::tie(c.num_attention_heads, c.attention_head_dim) =
            probe_heads(map, p + "transformer_blocks.0.attn1.to_gate_logits.bias", c.hidden_size);
    }
    if (const TensorStorage* w = find_weight(map, p + "audio_patchify_proj.weight")) {
        c.audio_in_channels = w->ne[0];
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
    if (const TensorStorage* w = find_weight(map, p + "transformer_blocks.0.attn2.to_k.weight")) {
        c.cross_attention_dim = w->ne[0];
    }
    if (const TensorStorage* w = find_weight(map, p + "transformer_blocks.0.audio_attn2.to_k.weight")) {
        c.audio_cross_attention_dim = w->ne[0];
    }
}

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
}

struct ConnectorFields {
    bool* present;
    int64_t* dim;
    int64_t* heads;
    int64_t* head_dim;
    int64_t* layers;
    int64_t* registers;
    bool* gated;
};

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

LTXAVConfig probe_ltxav_config(const TensorStorageMap& map, const std::string& prefix) {
    LTXAVConfig c;
    const std::string p = prefix + ".";
    probe_streams(map, p, c);
    probe_features(map, p, c);
    c.num_layers = count_block_indices(map, p, "transformer_blocks.");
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
    if (heads < 1 || head_dim < 2 || head_dim % 2 != 0 || heads * head_dim != width) {
        return std::string("ltxav: the ") + what + " width " + std::to_string(width) + " does not split into " +
               std::to_string(heads) + " heads of an even width (" + std::to_string(head_dim) + ")";
    }
    return "";
}

}  // namespace

std::string config_problem(const LTXAVConfig& c) {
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
    if (c.positional_embedding_max_pos.size() != 3 || c.audio_positional_embedding_max_pos.empty()) {
        return "ltxav: the position limits need three video axes and one audio axis";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Rotary tables

std::vector<float> geometric_ladder(int n, float theta) {
    std::vector<float> out((size_t)std::max(n, 0));
    if (n == 1) {
        out[0] = kHalfPi;
    }
    for (int i = 0; n > 1 && i < n; ++i) {
        out[(size_t)i] = kHalfPi * expf(logf(theta) * (float)i / (float)(n - 1));
    }
    return out;
}

std::vector<std::vector<float>> split_freqs_per_head(const std::vector<std::vector<float>>& frequencies, int inner_dim,
                                                     int heads) {
    if (heads < 2) {
        return frequencies;
    }
    GGML_ASSERT(inner_dim % heads == 0);
    const int inner_half_dim = inner_dim / 2;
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
    const size_t width = (size_t)(heads < 2 ? inner_dim / 2 : inner_dim / (2 * heads));
    std::vector<float> out(rows.size() * width * 4);
    size_t o = 0;
    for (const auto& row : rows) {
        for (size_t j = 0; j < width; ++j) {
            const float a = j < row.size() ? row[j] : 0.0f;
            float s = 0.0f, c = 0.0f;
            sincosf(a, &s, &c);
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
        v = std::max(v + 1.0f - (float)c.vae_scale_factors[0], 0.0f);
    }
    return v;
}

float frame_rate(float fps) {
    return fps > 0.0f ? fps : 24.0f;
}

}  // namespace

std::vector<float> video_grid_positions(const LTXAVConfig& c, int64_t frames, int64_t height, int64_t width,
                                        float fps) {
    const float r = frame_rate(fps);
    const bool mid = c.use_middle_indices_grid;
    std::vector<float> out;
    out.reserve((size_t)(frames * height * width * 3));
    for (int64_t f = 0; f < frames; ++f) {
        const float start = causal_frame(c, f);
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

std::vector<float> explicit_video_positions(const tavrin::Tensor<float>& positions, bool middle) {
    const int64_t tokens = positions.shape()[2];
    const float* v = positions.data();
    std::vector<float> out((size_t)(tokens * 3));
    for (int64_t i = 0; i < tokens; ++i) {
        for (int64_t k = 0; k < 3; ++k) {
            const float start = v[(i * 3 + k) * 2], end = v[(i * 3 + k) * 2 + 1];
            out[(size_t)(i * 3 + k)] = middle ? 0.5f * (start + end) : start;
        }
    }
    return out;
}

std::vector<float> video_positions_pe(const std::vector<float>& positions, const LTXAVConfig& c) {
    GGML_ASSERT(c.positional_embedding_max_pos.size() == 3);
    const int inner_dim = (int)c.hidden_size, heads = (int)c.num_attention_heads;
    GGML_ASSERT(inner_dim % heads == 0);
    const int n = inner_dim / 6;
    const std::vector<float> freq = geometric_ladder(n, c.positional_embedding_theta);
    const int lead = inner_dim / 2 - 3 * n;
    const size_t tokens = positions.size() / 3;
    std::vector<std::vector<float>> angles(tokens, std::vector<float>((size_t)(inner_dim / 2), 0.0f));
    for (size_t t = 0; t < tokens; ++t) {
        float u[3];
        for (int k = 0; k < 3; ++k) {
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

std::vector<float> audio_times(int64_t count, bool use_middle) {
    auto second = [](int64_t mel) { return (float)std::max<int64_t>(mel, 0) * 160.0f / 16000.0f; };
    std::vector<float> out((size_t)std::max<int64_t>(count, 0));
    for (int64_t i = 0; i < count; ++i) {
        const float start = second(4 * i + 1 - 4);
        out[(size_t)i] = use_middle ? (start + second(4 * (i + 1) + 1 - 4)) * 0.5f : start;
    }
    return out;
}

std::vector<float> audio_positions_pe(int64_t count, int inner_dim, int heads, int max_pos, bool use_middle,
                                      float theta) {
    return positions_1d_pe(audio_times(count, use_middle), inner_dim, heads, theta, (float)max_pos);
}

std::vector<float> video_cross_times(const LTXAVConfig& c, int64_t frames, int64_t tokens_per_frame, float fps) {
    LTXAVConfig causal = c;
    causal.causal_fix = true;
    const float r = frame_rate(fps);
    std::vector<float> out;
    out.reserve((size_t)(frames * tokens_per_frame));
    for (int64_t f = 0; f < frames; ++f) {
        const float t = 0.5f * (causal_frame(causal, f) / r + causal_frame(causal, f + 1) / r);
        out.insert(out.end(), (size_t)tokens_per_frame, t);
    }
    return out;
}

std::vector<float> explicit_video_cross_times(const tavrin::Tensor<float>& positions) {
    const int64_t tokens = positions.shape()[2], axes = positions.shape()[1];
    std::vector<float> out((size_t)tokens);
    for (int64_t i = 0; i < tokens; ++i) {
        const float* p = positions.data() + i * axes * 2;
        out[(size_t)i] = 0.5f * (p[0] + p[1]);
    }
    return out;
}

float cross_max_pos(const LTXAVConfig& c) {
    return (float)std::max(c.positional_embedding_max_pos[0], c.audio_positional_embedding_max_pos[0]);
}

std::vector<float> connector_pe(int64_t count, int inner_dim, int heads) {
    GGML_ASSERT(inner_dim % std::max(heads, 1) == 0);
    const int n = inner_dim / 2;
    std::vector<double> freq((size_t)n);
    for (int i = 0; i < n; ++i) {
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

int64_t connector_token_count(int64_t tokens, int64_t registers) {
    if (registers < 1) {
        return tokens;
    }
    const int64_t n = (std::max<int64_t>(tokens, 1024) + registers - 1) / registers;
    return std::max(n * registers, tokens);
}

ConnectorUse connector_use(const LTXAVConfig& c, int64_t width, int64_t tokens, bool with_audio) {
    const bool joint = width == c.cross_attention_dim + c.audio_cross_attention_dim;
    const bool caption_pair = !joint && width == 2 * c.caption_channels;
    if (joint && tokens >= 1024) {
        return {};
    }
    // The stream widths after the split (a caption projection would change them, but none is
    // registered with this configuration's switches).
    int64_t video = width, audio = width;
    if (joint) {
        video = c.cross_attention_dim;
        audio = c.audio_cross_attention_dim;
    } else if (caption_pair) {
        video = audio = c.caption_channels;
    }
    ConnectorUse use;
    use.video = c.has_video_embeddings_connector && video == c.video_connector_dim;
    use.audio = with_audio && c.has_audio_embeddings_connector && audio == c.audio_connector_dim;
    return use;
}

std::string context_problem(const LTXAVConfig& c, int64_t width, int64_t tokens, bool with_audio) {
    (void)tokens;
    const ConnectorUse use = connector_use(c, width, tokens, with_audio);
    const bool joint = width == c.cross_attention_dim + c.audio_cross_attention_dim;
    int64_t video = width, audio = width;
    if (joint) {
        video = c.cross_attention_dim;
        audio = c.audio_cross_attention_dim;
    } else if (width == 2 * c.caption_channels) {
        video = audio = c.caption_channels;
    }
    // A connector keeps its width; the cross-attentions need theirs.
    const bool video_ok =
        video == c.cross_attention_dim || (use.video && c.video_connector_dim == c.cross_attention_dim);
    const bool audio_ok = !with_audio || audio == c.audio_cross_attention_dim ||
                          (use.audio && c.audio_connector_dim == c.audio_cross_attention_dim);
    if (video_ok && audio_ok) {
        return "";
    }
    return "ltxav: a context " + std::to_string(width) + " wide cannot condition this network (it takes " +
           std::to_string(c.cross_attention_dim) + ", " +
           std::to_string(c.cross_attention_dim + c.audio_cross_attention_dim) + " or " +
           std::to_string(2 * c.caption_channels) + ")";
}

ggml_tensor* apply_rope_heads(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, int64_t heads,
                              int64_t dim_head, bool rope_interleaved) {
    GGML_ASSERT(x->ne[0] == heads * dim_head);
    ggml_context* c = ctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2];
    x = ggml_ext_cont(c, x);
    if (table->ne[3] == heads * T) {
        x = ggml_reshape_4d(c, x, dim_head, 1, heads * T, B);
    } else {
        x = ggml_reshape_4d(c, x, dim_head, heads, T, B);
    }
    ggml_tensor* out = Rope::apply_rope(ctx->backend, c, x, table, rope_interleaved);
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
    const int64_t inner = heads * dim_head;
    blocks["q_norm"] = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["k_norm"] = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["to_q"] = std::make_shared<Linear>(query_dim, inner, true);
    blocks["to_k"] = std::make_shared<Linear>(context_dim, inner, true);
    blocks["to_v"] = std::make_shared<Linear>(context_dim, inner, true);
    if (gated) {
        blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads, true);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                                     ggml_tensor* pe, ggml_tensor* pe_k) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* src = context != nullptr ? context : x;
    ggml_tensor* q = as<Linear>(blocks["to_q"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["to_k"])->forward(ctx, src);
    ggml_tensor* v = as<Linear>(blocks["to_v"])->forward(ctx, src);
    q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, q);
    k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, k);
    if (pe != nullptr) {
        q = apply_rope_heads(ctx, q, pe, heads, dim_head, rope_interleaved);
        k = apply_rope_heads(ctx, k, pe_k != nullptr ? pe_k : pe, heads, dim_head, rope_interleaved);
    }
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    auto gate_it = blocks.find("to_gate_logits");
    if (gate_it != blocks.end()) {
        ggml_tensor* g = as<Linear>(gate_it->second)->forward(ctx, x);  // [heads, L, B]
        g = ggml_scale(c, ggml_sigmoid(c, g), 2.0f);
        const int64_t L = out->ne[1], B = out->ne[2];
        ggml_tensor* o = ggml_reshape_4d(c, ggml_ext_cont(c, out), dim_head, heads, L, B);
        o = ggml_mul(c, o, ggml_reshape_4d(c, g, 1, heads, L, B));
        out = ggml_reshape_3d(c, o, heads * dim_head, L, B);
    }
    return as<Linear>(blocks["to_out.0"])->forward(ctx, out);
}

AdaLayerNormSingle::AdaLayerNormSingle(int64_t dim, int64_t n) : dim(dim), n(n) {
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepEmbedder>(dim, 256);
    blocks["linear"] = std::make_shared<Linear>(dim, n * dim, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormSingle::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* emb = as<TimestepEmbedder>(blocks["emb.timestep_embedder"])->forward(ctx, t);
    return {as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(ctx->ctx, emb)), emb};
}

ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    auto per_token = [&](ggml_tensor* t) {
        if (t != nullptr && t->ne[1] == 1 && t->ne[2] == x->ne[1] && x->ne[2] == 1) {
            return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
        }
        return t;
    };
    shift = per_token(shift);
    scale = per_token(scale);
    if (scale != nullptr) {
        x = ggml_add(ctx, x, ggml_mul(ctx, x, scale));
    }
    return shift != nullptr ? ggml_add(ctx, x, shift) : x;
}

BasicTransformerBlock1D::BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t head_dim, bool rope_interleaved,
                                                 bool gated_attention) {
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, heads, head_dim, gated_attention, rope_interleaved);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, false, true);
}

ggml_tensor* BasicTransformerBlock1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                              ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<CrossAttention>(blocks["attn1"])->forward(ctx, ggml_rms_norm(c, x, 1e-6f), nullptr, mask, pe);
    x = ggml_add(c, x, h);
    return ggml_add(c, x, as<FeedForward>(blocks["ff"])->forward(ctx, ggml_rms_norm(c, x, 1e-6f)));
}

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
    for (int64_t i = 1; i < T / num_registers; ++i) {
        tiled = ggml_concat(c, tiled, regs, 1);
    }
    ggml_tensor* tail = ggml_ext_slice(c, tiled, 1, L, T);
    return ggml_concat(c, x, tail, 1);
}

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
    const bool gated = c.gated_self_attention || c.gated_cross_attention;
    const int64_t heads = c.num_attention_heads, dh = c.attention_head_dim;
    const int64_t a_heads = c.audio_num_attention_heads, a_dh = c.audio_attention_head_dim;
    blocks["attn1"] =
        std::make_shared<CrossAttention>(dim, dim, heads, dh, gated, c.video_self_attention_rope_interleaved);
    blocks["audio_attn1"] = std::make_shared<CrossAttention>(audio_dim, audio_dim, a_heads, a_dh, gated, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, c.cross_attention_dim, heads, dh, gated, false);
    blocks["audio_attn2"] =
        std::make_shared<CrossAttention>(audio_dim, c.audio_cross_attention_dim, a_heads, a_dh, gated, false);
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
    const int64_t rows = has_prompt_adaln ? 9 : 6;
    table("scale_shift_table", dim, rows);
    table("audio_scale_shift_table", audio_dim, rows);
    if (has_prompt_adaln) {
        table("prompt_scale_shift_table", dim, 2);
        table("audio_prompt_scale_shift_table", audio_dim, 2);
    }
    table("scale_shift_table_a2v_ca_audio", audio_dim, 5);
    table("scale_shift_table_a2v_ca_video", dim, 5);
}

LTXAVModelBlock::LTXAVModelBlock(const LTXAVConfig& c) : config(c) {
    const int64_t rows = c.has_prompt_adaln ? 9 : 6;
    blocks["patchify_proj"] = std::make_shared<Linear>(c.in_channels, c.hidden_size, true, true);
    blocks["audio_patchify_proj"] = std::make_shared<Linear>(c.audio_in_channels, c.audio_hidden_size, true, true);
    blocks["adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, rows);
    blocks["audio_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, rows);
    if (c.has_prompt_adaln) {
        blocks["prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 2);
        blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 2);
    }
    blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 4);
    blocks["av_ca_a2v_gate_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 1);
    blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 4);
    blocks["av_ca_v2a_gate_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 1);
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
    return {video, audio};
}

}  // namespace LTXV
