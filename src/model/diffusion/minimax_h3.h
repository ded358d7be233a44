// The MiniMax-H3 transformer (version 34): one stack of blocks over a single joint token sequence
// that holds the text, the reference media, the condition videos (keyframes), the noisy audio and
// the noisy video, predicting video and audio together. There is no cross-attention and no mask;
// only the rotary positions and the per-range adaLN modulation tell the streams apart.
//
// The sampler hands one packed latent: the video [W, H, T, 24] followed, in the channel planes
// behind it, by the audio latent [A, 2, 32] (A frames of two audio channels) and zero fill. The
// prediction comes back in the same layout. The audio timestep is derived from the video one by
// undoing the video flow shift and applying the audio shift; the audio input is rescaled to it and
// its prediction converted back to the video timestep's parametrisation.
//
// Blocks: per-head RMS norms on q and k and a rotary embedding on the first 6 x rope_freqs values
// of every head in split halves (time, height and width frequencies from the stored
// "rope.inv_freq"); a SwiGLU MLP with the gate half first; six modulation vectors per block for
// every (time value, token type) pair, chosen per token range. The text passes "condition_proj"
// and a pre-norm token refiner unless it already has the model width. The adaLN inputs come from a
// time embedder, or in pruned checkpoints from the rows of "adaln_t_table" interpolated linearly.
//
// Weight names are the published single file's ("blocks.N.attn.qkv_proj.weight" with q, k and v
// stacked [q; k; v], "token_refiner.blocks.N", "video_patch_proj", "final_layer.video_out", ...).
// The folder diffusers' MiniMaxH3Transformer3DModel.save_pretrained writes reaches them through the
// name conversion (to_q / to_k / to_v as pieces of qkv_proj, norm_q / norm_k, proj_in, context_embedder,
// time_embedder.linear_1 / 2, norm_out, proj_out, audio_proj_in / out); its feed-forward inputs are
// stored (value, gate) and swapped at load, and it stores no "rope.inv_freq", which the network
// then computes from the folder's config.json (apply_folder_settings) or the published settings. A diffusers name that
// reaches the probe unconverted is refused naming it. Checkpoints and requests this build cannot serve are refused with
// a message, never a fatal assertion, and the runner stays usable.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

// A MiniMax-H3 reference: 0 an image, 1 a video, 2 an audio clip, 3 a video with its own audio;
// the indexes name a condition video and a condition audio (negative: none).
struct MiniMaxH3ReferenceBlock {
    int32_t kind = 0;
    int32_t video_index = -1;
    int32_t audio_index = -1;
};
struct MiniMaxH3Extra {
    const tavrin::Tensor<int>* text_token_types = nullptr;  // per text token 0 video, 1 text, 2 audio; null: all 1
    const tavrin::Tensor<int>* end_frame_flags = nullptr;   // per condition video; non-zero: at the last frame
    const std::vector<tavrin::Tensor<float>>* condition_audios = nullptr;  // each [A_i, 2, 32, 1]
    const std::vector<MiniMaxH3ReferenceBlock>* reference_blocks = nullptr;
    int audio_frames = 0;       // audio latent frames packed inside x
    float video_shift = 12.0f;  // flow shift of the video timestep
    float audio_shift = 3.0f;   // flow shift of the audio timestep
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_minimax_h3_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::minimax_h3 {

struct MiniMaxH3Config {
    int64_t hidden = 5376;
    int64_t layers = 50;
    int64_t refiner_layers = 2;
    int64_t heads = 56;
    int64_t head_dim = 128;
    int64_t ffn = 14336;
    int64_t video_in_channels = 24;
    int64_t audio_in_channels = 32;
    int64_t text_dim = 5120;
    int64_t time_in_dim = 256;
    int64_t time_hidden_dim = 5376;
    int64_t time_embed_dim = 2688;
    int64_t rope_freqs = 16;
    // The rotary frequencies are the stored "rope.inv_freq"; without it (diffusers folders, which
    // compute the buffer) theta^(-2j / (2 rope_freqs)) for j < rope_freqs.
    bool stored_rope = true;
    float rope_theta = 10000.0f;
    int64_t adaln_curve = 0;  // rows of "adaln_t_table"; 0: a time embedder
    std::array<int32_t, 3> patch_size = {1, 2, 2};
    float norm_eps = 1e-5f;
    float qk_norm_eps = 1e-5f;
    float final_norm_eps = 1e-5f;

    bool table_model() const { return adaln_curve > 0; }
    int64_t rot_dim() const { return 6 * rope_freqs; }
};

// The frequencies 1 / theta^(2j / (2 freqs)), j < freqs, of a network that does not store them.
std::vector<float> rope_frequencies(int64_t freqs, float theta);

// The record of the network stored under `prefix` ("model.diffusion_model"), logged at verbose
// level. Without a stored "rope.inv_freq" the record holds the published 16 frequencies of base
// 10000 (apply_folder_settings then reads a folder's own). Block counts are the highest index + 1
// and must be contiguous; indices of 1024 or more are ignored with a warning. When the weights
// describe a network this build cannot make (a numbering gap, diffusers names left unconverted),
// `error` (when given) receives the reason naming the weights.
MiniMaxH3Config probe_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             std::string* error = nullptr);

// For a record whose weights store no "rope.inv_freq": the frequencies and base a diffusers folder's
// config.json gives ("rope_freq_dim", "rope_theta", read from the loader's metadata as
// "<prefix>.config.json:<key>"), the published ones when it gives none. Why they cannot be used
// (not a whole count of 1 .. 4096, a base that is not finite and above 1), or empty.
std::string apply_folder_settings(const std::map<std::string, std::string>& metadata, const std::string& prefix,
                                  MiniMaxH3Config& config);

// Why a record cannot build a network, or empty: positive widths, patches of 1, 2, 2, a rotary
// width within the head, a table of at least two rows.
std::string check_config(const MiniMaxH3Config& config);

// ---------------------------------------------------------------------------------------------
// The host layout of one call

// A stretch of the joint sequence and where its tokens come from. Kinds: 0 the text, 1 the
// condition video source_index, 2 the condition audio source_index, 3 the noisy audio, 4 the
// noisy video.
struct TokenSequence {
    int64_t start = 0;
    int64_t end = 0;
    int32_t kind = 0;
    int32_t source_index = -1;
    bool operator==(const TokenSequence&) const = default;
};

// Tokens [start, end) modulated by row `row`: 3 x time index + type (0 video, 1 text, 2 audio) in
// the blocks, the plain time index in the final layer.
struct ModulationRange {
    int64_t start = 0;
    int64_t end = 0;
    int64_t row = 0;
    bool operator==(const ModulationRange&) const = default;
};

// The time values of a call: the video time t_v (first timestep / 1000 in [1e-6, 1]), the audio
// time t_a (the video shift undone, the audio shift applied) and the list of distinct values with
// the index of each use.
struct TimeValues {
    float t_v = 0.0f;
    float t_a = 0.0f;
    std::vector<float> values;
    int i_v = 0;   // 1 - t_v: the noisy video and the text
    int i_a = 0;   // 1 - t_a: the noisy audio
    int i_cv = 0;  // max(1 - t_v, 0.999): reference and condition videos
    int i_ca = 0;  // max(1 - t_a, 1): reference audio
};
TimeValues time_values(float first_timestep, float video_shift, float audio_shift);

// The extents the layout reads of each video ([W, H, T]) and audio (frames).
struct LayoutInputs {
    int64_t text_tokens = 0;
    std::vector<int32_t> text_types;  // per text token; empty: every token has type 1
    std::vector<std::array<int64_t, 3>> condition_videos;
    std::vector<int32_t> end_frame_flags;  // per condition video; empty: none at the end
    std::vector<int64_t> condition_audios;
    std::vector<MiniMaxH3ReferenceBlock> reference_blocks;
    std::array<int64_t, 3> video = {0, 0, 0};
    int64_t audio_frames = 0;
};

struct Layout {
    std::vector<float> positions;  // (time, height, width) per token
    std::vector<TokenSequence> sequences;
    std::vector<ModulationRange> ranges;  // of the blocks, covering every token once in order
    ModulationRange video_range;          // of the final layer
    ModulationRange audio_range;
    int64_t tokens() const { return static_cast<int64_t>(positions.size() / 3); }
};

// The aspect-aware grid of one axis of length `length` of a latent `width` x `height`: length / 2
// values centred on 16, 32 wide for a square latent.
std::vector<float> grid_positions(int64_t length, int64_t width, int64_t height);
// The time span of `frames` latent frames: steps {1, 4, 4, 4, 4} x 5/3.
double frame_span(int64_t frames);
// Why the layout inputs cannot be laid out, or empty (indices and kinds in range, list lengths).
std::string check_layout(const LayoutInputs& in);
// The joint sequence of a checked call: text, reference blocks, the condition videos no reference
// lays out (keyframes), noisy audio, noisy video.
Layout lay_out(const LayoutInputs& in, const TimeValues& times);

// The table lookup of each time value: lo and hi rows of "adaln_t_table" and the fraction between.
struct TableRows {
    std::vector<int32_t> lo, hi;
    std::vector<float> frac;
};
TableRows table_rows(const std::vector<float>& values, int64_t curve);

// The packed latent [W, H, T, C(, 1)] split into the video [W, H, T, C_v, 1] (its first values)
// and the audio [A, 2, C_a, 1] (the values that follow). The caller has checked the sizes.
std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> unpack_input(const tavrin::Tensor<float>& packed,
                                                                     int64_t audio_frames, int64_t video_channels,
                                                                     int64_t audio_channels);
// The inverse: [W, H, T, channels, 1] with the audio values after the video ones and zeros last;
// channels 0 gives the fewest planes that hold the audio.
tavrin::Tensor<float> pack_output(const tavrin::Tensor<float>& video, const tavrin::Tensor<float>& audio,
                                  int64_t channels = 0);

// ---------------------------------------------------------------------------------------------
// Blocks

// x [D, H, L, 1] (rows contiguous), pe [2, 2, R, L] -> [D, L, H]: the first 2R values of every head
// rotated in split halves (j with j + R), the rest passed.
ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

class TimeEmbedder : public GGMLBlock {
public:
    TimeEmbedder(int64_t in, int64_t hidden, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t_in);  // [in, n] -> [out, n]
};

class MLP : public UnaryBlock {
public:
    MLP(int64_t dim, int64_t ffn);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Attention : public GGMLBlock {
public:
    Attention(int64_t dim, int64_t heads, int64_t head_dim, float eps);
    // x [dim, L, 1], pe the rotary table or null -> [dim, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t heads;
    int64_t head_dim;
    float eps;
};

class TokenRefinerBlock : public GGMLBlock {
public:
    explicit TokenRefinerBlock(const MiniMaxH3Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TokenRefiner : public GGMLBlock {
public:
    explicit TokenRefiner(const MiniMaxH3Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    int64_t refiner_layers;
};

class AdaLayerNormModulation : public GGMLBlock {
public:
    AdaLayerNormModulation(int64_t in_dim, int64_t dim, int n_mod, int n_types, bool apply_silu, bool f32_weight);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* temb);  // [in, n] -> [dim n_mod n_types, n]
    bool apply_silu;
};

class TransformerBlock : public GGMLBlock {
public:
    explicit TransformerBlock(const MiniMaxH3Config& config);
    // x [hidden, L, 1], temb [time_embed_dim, n], ranges covering the L tokens -> [hidden, L, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                         const std::vector<ModulationRange>& ranges, ggml_tensor* pe);
    const MiniMaxH3Config config;
};

class FinalLayer : public GGMLBlock {
public:
    explicit FinalLayer(const MiniMaxH3Config& config);
    // -> (video tokens [C_v x 4, L_v], audio tokens [C_a, 2 A])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                                  const ModulationRange& video, const ModulationRange& audio);
    const MiniMaxH3Config config;
};

class MiniMaxH3Transformer3DModel : public GGMLBlock {
public:
    explicit MiniMaxH3Transformer3DModel(const MiniMaxH3Config& config);

    struct Inputs {
        ggml_tensor* video = nullptr;  // [W, H, T, C_v]
        ggml_tensor* audio = nullptr;  // [A, 2, C_a, 1], already rescaled
        ggml_tensor* context = nullptr;
        std::vector<ggml_tensor*> condition_videos;
        std::vector<ggml_tensor*> condition_audios;
        ggml_tensor* positions = nullptr;   // [3, L]
        ggml_tensor* time_input = nullptr;  // time-embedder models: [time_in_dim, n]
        ggml_tensor* rows_lo = nullptr;     // table models: I32 [n], I32 [n], F32 [1, n]
        ggml_tensor* rows_hi = nullptr;
        ggml_tensor* row_frac = nullptr;
        ggml_tensor* inv_freq = nullptr;  // F32 [rope_freqs], when the network stores none
    };
    // -> (video prediction [W, H, T, C_v], audio prediction [A, 2, C_a, 1]), both negated.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, const Inputs& in, const Layout& layout);

    ggml_tensor* project_context(GGMLRunnerContext* ctx, ggml_tensor* context);
    ggml_tensor* embed_time(GGMLRunnerContext* ctx, const Inputs& in);
    // positions [3, L], inv_freq [Rf] (the stored one when null) -> [2, 2, 3 Rf, L]
    ggml_tensor* rope_table(GGMLRunnerContext* ctx, ggml_tensor* positions, ggml_tensor* inv_freq);

    const MiniMaxH3Config config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// ---------------------------------------------------------------------------------------------
// Runner

// The inputs of one call, every pointer resolved (empty lists and tensors for absent ones).
struct CallInputs {
    const tavrin::Tensor<float>* x = nullptr;
    const tavrin::Tensor<float>* timesteps = nullptr;
    const tavrin::Tensor<float>* context = nullptr;
    const std::vector<tavrin::Tensor<float>>* condition_videos = nullptr;
    const std::vector<tavrin::Tensor<float>>* condition_audios = nullptr;
    const tavrin::Tensor<int>* text_token_types = nullptr;
    const tavrin::Tensor<int>* end_frame_flags = nullptr;
    const std::vector<MiniMaxH3ReferenceBlock>* reference_blocks = nullptr;
    int audio_frames = 0;
    float video_shift = 12.0f;
    float audio_shift = 3.0f;
};

class MiniMaxH3Runner : public tavrin::NetworkRunner<MiniMaxH3Config, MiniMaxH3Transformer3DModel> {
public:
    MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // Probed from the weights, with the rotary settings of a diffusers folder's config.json from the
    // loader's metadata (apply_folder_settings) when the weights store no frequencies.
    MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const std::map<std::string, std::string>& metadata,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks), checked as a
    // probed one is.
    MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const MiniMaxH3Config& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "minimax_h3"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_minimax_h3_call(inputs, params);
    }

    // One call with resolved inputs: the packed prediction with at least x's rank and x's shape
    // (audio behind the video, zeros after), or an empty tensor and one logged error.
    tavrin::Tensor<float> compute(int n_threads, const CallInputs& in);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const CallInputs& in) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::Tensor<float>& positions() const { return position_cache; }
    const Layout& layout() const { return layout_; }
    const TimeValues& times() const { return times_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        const std::map<std::string, std::string>* metadata = nullptr);
    MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const CallInputs& in);
    ggml_tensor* bind(const tavrin::Tensor<float>& t);

    // Host data the graph's inputs read until it has run.
    tavrin::Tensor<float> video_input_cache;
    tavrin::Tensor<float> audio_input_cache;
    tavrin::Tensor<float> position_cache;
    tavrin::Tensor<float> time_input_cache;
    tavrin::Tensor<int> time_row_lo_cache;
    tavrin::Tensor<int> time_row_hi_cache;
    tavrin::Tensor<float> time_row_frac_cache;
    tavrin::Tensor<float> inv_freq_cache;
    Layout layout_;
    TimeValues times_;
};

}  // namespace tavrin::minimax_h3
