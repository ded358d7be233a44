// The LTX audio-video diffusion network (LTX-2): one transformer that denoises a video latent and
// an audio latent together. This file holds its configuration (read from the stored weights by
// probe_ltxav_config), the host-side rotary tables of its attentions, the attention module shared
// by every layer (RMS-normalised queries and keys, per-head rotation, an optional per-head output
// gate) and the text connectors that turn the conditioner's context into the video and audio
// contexts (1-D transformer blocks over the text tokens extended with learnable registers).
//
// The repeated audio-video block, the network forward and the runner (LTXAVRunner) follow: the
// runner unpacks the joint latent the sampler hands it (video channel planes, then the audio values
// in further planes), builds the six rotary tables on the host, runs the network and packs both
// predictions back into one tensor of the input's shape.
//
// Weight names are the LTX-2 single-file layout below "model.diffusion_model" ("patchify_proj",
// "adaln_single.emb.timestep_embedder", "transformer_blocks.N.audio_attn1",
// "video_embeddings_connector.transformer_1d_blocks.N", "learnable_registers").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

struct LTXAVExtra {
    // An explicit audio latent [16, A, 8]; null: the audio values travel packed inside x, after its
    // video channel planes.
    const tavrin::Tensor<float>* audio_latent = nullptr;
    const tavrin::Tensor<float>* audio_timesteps = nullptr;  // [1]; null: the video timestep serves
    int audio_frames = 0;                                    // audio latent frames packed inside x
    float frame_rate = 24.0f;                                // of the video positions; 24 when not above 0
    // Explicit video token positions [2, 3, W * H * F] ((start, end) of time in seconds, height and
    // width in pixels); null: the latent grid.
    const tavrin::Tensor<float>* video_positions = nullptr;
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_ltxav_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::ltxv {

struct LTXAVConfig {
    int64_t in_channels = 128;
    int64_t out_channels = 128;
    int64_t hidden_size = 3840;
    int64_t cross_attention_dim = 4096;
    int64_t caption_channels = 3840;
    int64_t num_attention_heads = 30;
    int64_t attention_head_dim = 128;
    int64_t num_layers = 28;
    float positional_embedding_theta = 10000.0f;
    std::vector<int32_t> positional_embedding_max_pos = {20, 2048, 2048};  // time, height, width
    int32_t vae_scale_factors[3] = {8, 32, 32};                            // time, height, width
    bool causal_fix = true;
    float timestep_scale_multiplier = 1000.0f;

    int64_t audio_in_channels = 128;
    int64_t audio_out_channels = 128;
    int64_t audio_hidden_size = 2048;
    int64_t audio_cross_attention_dim = 2048;
    int64_t audio_num_attention_heads = 32;
    int64_t audio_attention_head_dim = 64;
    std::vector<int32_t> audio_positional_embedding_max_pos = {20};
    float av_ca_timestep_scale_multiplier = 1000.0f;
    int64_t audio_latent_channels = 8;
    int64_t audio_latent_bins = 16;

    bool has_video_embeddings_connector = false;
    int64_t video_connector_dim = 3840;
    int64_t video_connector_num_heads = 30;
    int64_t video_connector_head_dim = 128;
    int64_t video_connector_num_layers = 2;
    int64_t video_connector_num_registers = 128;
    bool video_connector_rope_interleaved = false;
    bool video_connector_gated_attention = false;

    bool has_audio_embeddings_connector = false;
    int64_t audio_connector_dim = 2048;
    int64_t audio_connector_num_heads = 32;
    int64_t audio_connector_head_dim = 64;
    int64_t audio_connector_num_layers = 2;
    int64_t audio_connector_num_registers = 128;
    bool audio_connector_rope_interleaved = false;
    bool audio_connector_gated_attention = false;

    bool video_self_attention_rope_interleaved = false;
    bool use_middle_indices_grid = true;
    bool has_prompt_adaln = false;
    // With prompt AdaLN: the context's modulation follows the timestep ("prompt_adaln_single"); false
    // for checkpoints that store the per-block prompt tables alone, which then modulate the context
    // by themselves.
    bool has_prompt_adaln_single = true;
    bool has_caption_projection = true;
    bool has_audio_caption_projection = true;
    bool caption_projection_before_connector = true;
    bool caption_projection_norm_single = false;
    bool gated_self_attention = false;
    bool gated_cross_attention = false;
    bool ff_bias = true;
    bool audio_ff_bias = true;
    bool has_keyframes_abs_pos_embedding = false;
};

// (heads, head width) of an attention of width dim; hint is the length of a stored gate bias (one
// logit per head) or 32.
std::pair<int64_t, int64_t> split_attention_heads(int64_t dim, int64_t hint);

// Largest block index + 1 of the names that start with name_prefix and contain list_key followed
// by "<index>."; 0 when none. An index at or above tavrin::kMaxWeightBlockIndex is ignored with a
// warning naming the weight.
int32_t count_block_indices(const TensorStorageMap& map, const std::string& name_prefix, const std::string& list_key);

// The configuration of the network stored under `prefix`; every field absent from the weights keeps
// its default. Logs the head splits at info level.
LTXAVConfig probe_ltxav_config(const TensorStorageMap& map, const std::string& prefix);

// Why a configuration cannot be served (a head count that does not split an attention width, an
// odd head width, position limits of the wrong length), or empty. The runner refuses such files
// at load, so the table builders below never meet them.
std::string config_problem(const LTXAVConfig& config);

// ---------------------------------------------------------------------------------------------
// Rotary tables. Every table is F32 [2, 2, head_dim / 2, tokens * heads]: per token and head (head
// fastest) head_dim / 2 rotations (cos a, -sin a, sin a, cos a).

// n angular rates (pi/2) theta^(i / (n - 1)) in F32; [pi/2] for n = 1, none for n = 0.
std::vector<float> geometric_ladder(int n, float theta);

// Per-token angle vectors (inner_dim / 2 each) -> rows token * heads + head of inner_dim / (2 heads)
// angles (the token vectors themselves when heads < 2).
std::vector<std::vector<float>> split_freqs_per_head(const std::vector<std::vector<float>>& frequencies, int inner_dim,
                                                     int heads);

// Positions (p_t, p_h, p_w) of the tokens of an F x H x W latent grid (frame-major), in seconds for
// time (frame rate fps, 24 when not above 0) and pixels for height and width.
std::vector<float> video_grid_positions(const LTXAVConfig& config, int64_t frames, int64_t height, int64_t width,
                                        float fps);
// Why explicit positions [2, 3, T] or [2, 3, T, 1] ((start, end) x (time, height, width) x token)
// cannot serve `tokens` video tokens, or empty.
std::string video_positions_problem(const tavrin::Tensor<float>& positions, int64_t tokens);
// The (p_t, p_h, p_w) of checked explicit positions: the start, or the middle of the span.
std::vector<float> explicit_video_positions(const tavrin::Tensor<float>& positions, bool middle);
// The three-axis table of the video self-attention from (p_t, p_h, p_w) per token.
std::vector<float> video_positions_pe(const std::vector<float>& positions, const LTXAVConfig& config);

// The one-axis table of positions over max_pos.
std::vector<float> positions_1d_pe(const std::vector<float>& positions, int inner_dim, int heads, float theta,
                                   float max_pos);
// Times in seconds of audio latent frames (four spectrogram hops of 160 samples at 16 kHz each, the
// first causal): the start, or the middle of the span.
std::vector<float> audio_times(int64_t count, bool use_middle);
std::vector<float> audio_positions_pe(int64_t count, int inner_dim, int heads, int max_pos, bool use_middle,
                                      float theta);
// The middle of each video token's time span (grid of frames x tokens_per_frame tokens).
std::vector<float> video_cross_times(const LTXAVConfig& config, int64_t frames, int64_t tokens_per_frame, float fps);
std::vector<float> explicit_video_cross_times(const tavrin::Tensor<float>& positions);
// The cross tables: time only, over the larger of the video and audio time limits.
float cross_max_pos(const LTXAVConfig& config);

// Token indices 0 .. count - 1 over 4096 with a double ladder of theta 10000.
std::vector<float> connector_pe(int64_t count, int inner_dim, int heads);
// The register-extended length ceil(max(tokens, 1024) / registers) * registers (tokens when there
// are no registers).
int64_t connector_token_count(int64_t tokens, int64_t registers);

// Which connectors prepare_contexts runs on a context [width, tokens]: the connector tables are
// built under exactly these decisions.
struct ConnectorUse {
    bool video = false;
    bool audio = false;
};
ConnectorUse connector_use(const LTXAVConfig& config, int64_t width, int64_t tokens, bool with_audio);
// The widths of the video and audio contexts prepare_contexts makes of a context [width, tokens].
std::pair<int64_t, int64_t> context_widths(const LTXAVConfig& config, int64_t width, int64_t tokens, bool with_audio);

// Why a context [width, tokens] cannot be served, or empty: its width must be one the split or the
// cross-attention accepts.
std::string context_problem(const LTXAVConfig& config, int64_t width, int64_t tokens, bool with_audio);

// x [heads * dim_head, T, B] rotated by a table of heads * T rows; the result has x's shape.
ggml_tensor* apply_rope_heads(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, int64_t heads,
                              int64_t dim_head, bool rope_interleaved);

// ---------------------------------------------------------------------------------------------
// Blocks

// "q_norm", "k_norm" (over the inner width), "to_q", "to_k", "to_v", "to_gate_logits" (when gated;
// one logit per head), "to_out.0".
class CrossAttention : public GGMLBlock {
public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                   bool rope_interleaved);
    // x [query_dim, L, B]; context [context_dim, S, B] or null (self-attention); pe rotates the
    // queries and, unless pe_k is given, the keys; a null pe rotates nothing.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pe, ggml_tensor* pe_k = nullptr);

    int64_t heads;
    int64_t dim_head;
    bool rope_interleaved;
};

// Timestep conditioning: "emb.timestep_embedder" (tavrin::ltxv::TimestepEmbedder, 256 sinusoidal channels)
// and "linear" to n modulation vectors of width dim, F32 weights.
class AdaLayerNormSingle : public GGMLBlock {
public:
    AdaLayerNormSingle(int64_t dim, int64_t n);
    // t [N] (already scaled) -> (modulation [n * dim, N], embedded timestep [dim, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t dim;
    int64_t n;
};

// x + x * scale + shift; a shift or scale [width, 1, T] meeting an x [width, T, 1] is one vector per
// token and is laid along x's tokens first. Either may be null.
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);

// Self-attention "attn1" and feed-forward "ff" (GELU, 4x), each behind a weightless RMS norm.
class BasicTransformerBlock1D : public GGMLBlock {
public:
    BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t head_dim, bool rope_interleaved, bool gated_attention);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
};

// "transformer_1d_blocks.N" and, with registers, "learnable_registers" [dim, num_registers].
class Embeddings1DConnector : public GGMLBlock {
public:
    Embeddings1DConnector(int64_t dim, int64_t heads, int64_t head_dim, int64_t num_layers, int64_t num_registers,
                          bool rope_interleaved, bool gated_attention);
    // x [dim, L, B] -> [dim, connector_token_count(L, num_registers), B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);
    // The input tokens followed by register rows p mod num_registers up to the extended length.
    ggml_tensor* append_registers(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim;
    int64_t heads;
    int64_t head_dim;
    int64_t num_layers;
    int64_t num_registers;
    bool rope_interleaved;
    bool gated_attention;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The caption projection of checkpoints that carry one in the network (LTX-2.0): "linear_1", GELU
// (tanh), "linear_2", applied to each context after its connector. F32 weights.
class PixArtAlphaTextProjection : public GGMLBlock {
public:
    PixArtAlphaTextProjection(int64_t in_features, int64_t hidden_size, int64_t out_features = -1);
    // x [in_features, L, B] -> [out_features, L, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t in_features;
    int64_t out_features;
};

// What every audio-video block of one network forward reads besides its two streams. Modulations
// are [width * rows, n]: n = 1 for one timestep; with `video_index` (I32, one entry per video token)
// the columns of the video modulations are the distinct timestep values and each token reads its
// own column.
struct AVBlockInputs {
    ggml_tensor* video_context = nullptr;    // [cross_attention_dim, L, 1]
    ggml_tensor* audio_context = nullptr;    // [audio_cross_attention_dim, L', 1]; null without audio
    ggml_tensor* video_emb = nullptr;        // "adaln_single": [dim * N, n_v]
    ggml_tensor* video_index = nullptr;      // I32 [T_v] or null
    ggml_tensor* audio_emb = nullptr;        // "audio_adaln_single": [audio_dim * N, 1]
    ggml_tensor* video_ca_ss_emb = nullptr;  // [dim * 4, 1]
    ggml_tensor* audio_ca_ss_emb = nullptr;  // [audio_dim * 4, 1]
    ggml_tensor* a2v_gate_emb = nullptr;     // [dim, 1]
    ggml_tensor* v2a_gate_emb = nullptr;     // [audio_dim, 1]
    // [dim * 2, 1] and [audio_dim * 2, 1]; null without prompt AdaLN singles (the per-block prompt
    // tables then modulate the contexts by themselves) or without prompt AdaLN.
    ggml_tensor* video_prompt_emb = nullptr;
    ggml_tensor* audio_prompt_emb = nullptr;
    ggml_tensor* video_pe = nullptr;        // "ltxav_video_pe"
    ggml_tensor* audio_pe = nullptr;        // "ltxav_audio_pe"
    ggml_tensor* video_cross_pe = nullptr;  // "ltxav_video_cross_pe"
    ggml_tensor* audio_cross_pe = nullptr;  // "ltxav_audio_cross_pe"
};

// The repeated block of the network: self-, text cross- and audio-video attentions and feed-forwards
// of both streams with their scale-shift tables. Every step normalises its input with a weightless
// RMS norm (eps 1e-6), modulates it with table rows plus the timestep modulation and adds its
// output back through a gate.
class BasicAVTransformerBlock : public GGMLBlock {
public:
    BasicAVTransformerBlock(const LTXAVConfig& config);

    // vx [dim, T_v, 1], ax [audio_dim, A, 1] or null (video only: the audio stream and the
    // attentions between the streams are left out and ax comes back as it went in).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                  const AVBlockInputs& in);

    // Rows first .. first + count - 1 (count -1: to the end) of table [width, N] each added to its
    // part of the modulation emb [width * N, n]: [width, n] tensors, or [width, T] with an index.
    static std::vector<ggml_tensor*> modulation_rows(ggml_context* ctx, ggml_tensor* table, ggml_tensor* emb,
                                                     int64_t width, int64_t N, int64_t first, int64_t count,
                                                     ggml_tensor* index = nullptr);
    // The gated update of the text cross-attention of stream s (not yet added): plain without prompt
    // AdaLN, else queries modulated by rows 6-8 of the table and the context by the prompt rows.
    ggml_tensor* text_cross_attention(GGMLRunnerContext* ctx, ggml_tensor* s, ggml_tensor* context,
                                      const std::string& attention, const std::string& table,
                                      const std::string& prompt_table, ggml_tensor* emb, ggml_tensor* prompt_emb,
                                      int64_t width, ggml_tensor* index);

    int64_t dim;
    int64_t audio_dim;
    bool has_prompt_adaln;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// The inputs of one network forward besides the two latents.
struct LTXAVForwardInputs {
    ggml_tensor* timesteps = nullptr;        // F32 [n]: one value, or the distinct values of video_index
    ggml_tensor* video_index = nullptr;      // I32 [W * H * F]: each video token's timestep, or null
    ggml_tensor* audio_timesteps = nullptr;  // F32 [1] or null (the video timestep stands in)
    ggml_tensor* context = nullptr;          // F32 [width, L, 1] or null
    ggml_tensor* video_pe = nullptr;
    ggml_tensor* audio_pe = nullptr;
    ggml_tensor* video_cross_pe = nullptr;
    ggml_tensor* audio_cross_pe = nullptr;
    ggml_tensor* video_connector_pe = nullptr;
    ggml_tensor* audio_connector_pe = nullptr;
};

// Every weight of the network under the runner's prefix: projections, AdaLN singles, connectors,
// blocks, output heads and the model-level tables.
class LTXAVModelBlock : public GGMLBlock {
public:
    explicit LTXAVModelBlock(const LTXAVConfig& config);

    // The video and audio contexts of a context [width, L, B]: split when it carries both (a joint
    // context of 1024 tokens or more is taken as already prepared), then the connectors that
    // connector_use names run with their tables, then the caption projections of checkpoints that
    // have them. The audio context is null without audio; both are null without a context.
    std::pair<ggml_tensor*, ggml_tensor*> prepare_contexts(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                           ggml_tensor* video_connector_pe,
                                                           ggml_tensor* audio_connector_pe, bool with_audio);

    // vx [W, H, F, in_channels], ax [audio_latent_bins, A, audio_latent_channels, 1] or null ->
    // (video prediction [W, H, F, out_channels], audio prediction in ax's layout or null). Marks the
    // graph cuts "ltxav.prelude" and "ltxav.transformer_blocks.<i>" ("vx", "ax").
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                  const LTXAVForwardInputs& in);
    // The keyframe embedding added to the first `count` tokens (those of the first latent frame).
    ggml_tensor* add_keyframe_embedding(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t count);

    const LTXAVConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// ---------------------------------------------------------------------------------------------
// Runner

// The joint latent of one call: the video latent [W, H, F, in_channels] followed, in further
// channel planes, by the audio latent's values in its own order (bins fastest, then frames, then
// channels); the planes after the audio values are ignored.
struct JointLatent {
    tavrin::Tensor<float> video;  // [W, H, F, in_channels]
    tavrin::Tensor<float> audio;  // [audio_latent_bins, A, audio_latent_channels, 1]; empty: none
};

// The inputs of one call (every tensor may be empty, standing for an absent input).
struct LTXAVCall {
    const tavrin::Tensor<float>* x = nullptr;                // [W, H, F, C] or [W, H, F, C, 1]
    const tavrin::Tensor<float>* timesteps = nullptr;        // [1] or one per video token (sigma scale)
    const tavrin::Tensor<float>* context = nullptr;          // [width, L] or [width, L, 1]
    const tavrin::Tensor<float>* audio_latent = nullptr;     // explicit audio latent, wins over packed values
    const tavrin::Tensor<float>* audio_timesteps = nullptr;  // [1]
    int audio_frames = 0;                                    // audio latent frames packed in x
    float frame_rate = 24.0f;
    const tavrin::Tensor<float>* video_positions = nullptr;  // [2, 3, W * H * F] or with a trailing 1
};

class LTXAVRunner : public tavrin::NetworkRunner<LTXAVConfig, LTXAVModelBlock> {
public:
    static constexpr size_t kGraphNodes = 102400;

    LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const LTXAVConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ltxav"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_ltxav_call(inputs, params);
    }

    // The prediction in x's shape: the video prediction, then the audio prediction in the planes
    // the audio values came in, the rest zero. Empty (after one error line) when refused.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& audio_latent,
                                  const tavrin::Tensor<float>& audio_timesteps, int audio_frames, float frame_rate,
                                  const tavrin::Tensor<float>& video_positions);
    // Why a call cannot be served, or empty.
    std::string check_inputs(const LTXAVCall& call) const;
    // The video and the packed audio latent of a checked x.
    JointLatent unpack_latents(const tavrin::Tensor<float>& x, int audio_frames) const;

    // The rotary tables of the latest graph (tests read them), in the order video, audio, video
    // cross, audio cross, video connector, audio connector; a table the graph did not use is empty.
    const std::array<std::vector<float>, 6>& rotary_tables() const { return tables_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const LTXAVCall& call);
    ggml_tensor* pack_outputs(ggml_context* ctx, ggml_tensor* video_out, ggml_tensor* audio_out, int64_t planes);

    std::array<std::vector<float>, 6> tables_;
    JointLatent latents_;
    std::vector<float> timestep_values_;
    std::vector<int> timestep_index_;
    float warned_frame_rate_ = 24.0f;
};

// Why the weights under `prefix` are not an LTX-2 single file this network reads (diffusers' layout,
// or a configuration the runner cannot serve), or empty.
std::string checkpoint_problem(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                               const LTXAVConfig& config);

}  // namespace tavrin::ltxv
