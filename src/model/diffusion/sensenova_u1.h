// SenseNova U1.5: one decoder-only language model that carries both the prompt and the image, in
// pixel space. The noisy RGB image is cut into patch x patch squares (a convolution, exact GELU, a
// two-dimensional rotation of the channel halves by column and row), merged merge x merge into
// tokens of the language model's width, and run through the language model's generation path
// against the cached keys and values of the prompt; a small convolutional head with pixel shuffles
// turns the tokens back into pixels.
//
// Every layer of the language model holds two weight sets: the plain names carry the prompt (the
// understanding path, causal, once per prompt), the "_mot_gen" twins carry the image tokens (the
// generation path, every step, no mask, the prompt's keys and values first). Each head of 128 is
// two halves, each RMS-normed by its own weight: the first half turns by the temporal position t
// (split-halves pairing over its 64 channels, base 5e6), the second by the row h (channels 64..95)
// and the column w (96..127), each in split halves, base 1e4. Prompt token i sits at (i, 0, 0);
// every image token at (L, row, column) with L the prompt length.
//
// Weights under the runner's prefix (the engine's is empty): "language_model.model.{embed_tokens,
// layers.<i>, norm, norm_mot_gen}" and "fm_modules.{vision_model_mot_gen.embeddings,
// timestep_embedder, noise_scale_embedder, fm_head}". probe_sensenova_u1_config reads the sizes from
// them; SenseNovaU1Runner refuses checkpoints and requests it cannot serve with a message and stays
// usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model/te/llm.h"

namespace tavrin::sensenova_u1 {

struct SenseNovaU1Config {
    int64_t hidden_size = 4096;
    int64_t intermediate_size = 12288;
    int64_t num_layers = 42;
    int64_t num_heads = 32;
    int64_t num_kv_heads = 8;
    int64_t head_dim = 128;  // fixed: the checkpoint never changes it
    int64_t vocab_size = 151936;
    int64_t max_position_embeddings = 262144;         // base context of the temporal rotation
    int64_t spatial_max_position_embeddings = 10000;  // of the row, column and vision rotations
    int64_t vision_hidden_size = 1024;
    int64_t patch_size = 16;
    int64_t merge_size = 2;
    int64_t in_channels = 3;
    int64_t timestep_freq_dim = 256;
    float rms_norm_eps = 1e-6f;
    float rope_theta = 5000000.0f;
    float spatial_rope_theta = 10000.0f;
    float noise_scale_base_tokens = 64.0f;
    float noise_scale_max = 16.0f;
    float min_one_minus_t = 0.02f;
    bool has_noise_scale_embedder = false;

    // The side in pixels of the square one image token covers.
    int64_t image_token_stride() const { return patch_size * merge_size; }
};

// Prompts longer than this are refused: the understanding pass's causal mask is L x L floats and
// its scores, without flash attention, L x L x heads floats (64 MiB and 2 GiB at 4096 ids).
inline constexpr int64_t kMaxPromptTokens = 4096;
// The pixel decoder's fixed widths: conv1 out, conv2 in (1024 / 4), conv2 out (3 x 8 x 8).
inline constexpr int64_t kDecoderWidth = 1024;
inline constexpr int64_t kDecoderShuffled = 256;
inline constexpr int64_t kDecoderOut = 192;

// The configuration stored under `prefix` (no trailing dot; empty for the engine's empty prefix),
// logged once at debug level. Sizes come from embed_tokens (width, vocabulary), the first layer's
// gate projection (MLP width) and q / k projections (heads of the fixed 128), the patch and merge
// kernels; the layer count is the highest "language_model.model.layers." index + 1 (42 when none is
// stored); the noise-scale embedder is there when its first weight is. Always returns a record;
// when the weights describe a network this build cannot make (a block index of 1024 or more,
// projections that are not whole heads), `error` (when given) receives the reason naming the
// weight; otherwise it is cleared.
SenseNovaU1Config probe_sensenova_u1_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                            std::string* error = nullptr);

// Why a record cannot build the network, or empty: positive sizes, a width that is a multiple of 4
// (the decoder's first shuffle), a vision width that is a multiple of 4 (each half turns in channel
// pairs), key/value heads that divide the heads, 3 input channels (the decoder gives RGB), a patch of
// 1 to 64 and a merge of 1 to 8, 1 to 1023 layers.
std::string check_sensenova_u1_config(const SenseNovaU1Config& config);

// The two-dimensional rotation of x [C, T, N] (C even): channels [0, C/2) turned by pos_x, [C/2, C)
// by pos_y (I32 [T] each), each half in the adjacent-pair mode with base theta. Returns [C, T, N].
ggml_tensor* apply_rope_2d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y,
                           int64_t n_ctx_orig, float theta);

// Pixel shuffle by r of x [W, H, C r r, N] -> [r W, r H, C, N]: input channel c r r + py r + px of
// pixel (x, y) becomes channel c of pixel (r x + px, r y + py). C r r must divide (asserted).
ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int r);

// "patch_embedding" (kernel = stride = patch) and "dense_embedding" (kernel = stride = merge).
class VisionEmbeddings : public GGMLBlock {
public:
    explicit VisionEmbeddings(const SenseNovaU1Config& config);
    // x [W, H, in_channels, 1]; pos_x, pos_y I32 of the (W / p) (H / p) patch columns and rows ->
    // tokens [hidden, (W / s) (H / s), 1], token index row * (W / s) + column.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y);

    const SenseNovaU1Config config;
};

// "mlp.2"(SiLU("mlp.0"(the cos / sin features of t, width freq_dim, period 10000))).
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t hidden, int64_t freq_dim);
    // t F32 [N] -> [hidden, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t freq_dim;
};

// Shuffle 2, "conv1" (3 x 3, to 1024), exact GELU, shuffle 2, "conv2" (3 x 3, to 192), shuffle 8.
class PixelDecoder : public GGMLBlock {
public:
    explicit PixelDecoder(const SenseNovaU1Config& config);
    // x [W', H', hidden, 1] -> [32 W', 32 H', 3, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Which weight set a backbone pass takes.
enum class Mode : int32_t {
    understanding = 0,  // the prompt: plain names, causal mask, keys and values staged
    generation = 1,     // the image tokens: "_mot_gen" twins, the staged prompt prefix first
};

// The rotation tables of one pass, F32 [2, 2, R, L] (the layout tavrin::rope::apply_rope takes): the
// temporal half (R = 32) and the row and column quarters (R = 16 each).
struct RotaryTables {
    ggml_tensor* t = nullptr;
    ggml_tensor* h = nullptr;
    ggml_tensor* w = nullptr;
};

// Host data of RotaryTables for tokens at (t[i], h[i], w[i]) (sizes equal).
struct HostRotaryTables {
    std::vector<float> t, h, w;
};
HostRotaryTables rotary_tables(const SenseNovaU1Config& config, const std::vector<float>& pos_t,
                               const std::vector<float>& pos_h, const std::vector<float>& pos_w);

// The keys and values of the prompt, per layer: k [head_dim, L_prompt, kv_heads] (normed and
// turned), v [head_dim kv_heads, L_prompt, 1] (as projected). How a pass reaches them: staged under
// "<cache_key>.<layer>.k|v" (understanding) or read from there (generation). A generation pass
// whose entry is missing yields null tensors, never an abort.
struct PrefixAccess {
    std::string cache_key;
    // Understanding passes also hand every layer's keys and values here (a joint graph uses them at
    // once, before they are cached); null: not wanted.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>>* keep = nullptr;
    // Generation passes: keys and values of this graph to use in place of the cache (same layout).
    const std::vector<std::pair<ggml_tensor*, ggml_tensor*>>* given = nullptr;
    bool missing = false;  // set by a generation pass that found no prefix for a layer
};

class Attention : public GGMLBlock {
public:
    Attention(const SenseNovaU1Config& config, int layer);
    // x [hidden, L, 1]; mask F32 [L, L] or null -> [hidden, L, 1]; null when the prefix is missing.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, ggml_tensor* mask, Mode mode,
                         PrefixAccess& prefix);
    // x [head_dim, heads, L, 1] -> [head_dim, L, heads]: both halves normed, the first turned by t,
    // the second's quarters by h and w (the layout the attention takes).
    ggml_tensor* norm_rope(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, const std::string& norm,
                           const std::string& norm_hw);

    const SenseNovaU1Config config;
    const int layer;
};

class TransformerBlock : public GGMLBlock {
public:
    TransformerBlock(const SenseNovaU1Config& config, int layer);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, ggml_tensor* mask, Mode mode,
                         PrefixAccess& prefix);
};

class TextModel : public GGMLBlock {
public:
    explicit TextModel(const SenseNovaU1Config& config);
    // ids I32 [L] -> [hidden, L, 1].
    ggml_tensor* embed(GGMLRunnerContext* ctx, ggml_tensor* ids);
    // x [hidden, L, 1] -> [hidden, L, 1] after the mode's final norm; null when the prefix is missing.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, ggml_tensor* mask, Mode mode,
                         PrefixAccess& prefix);

    const SenseNovaU1Config config;
};

class SenseNovaU1Model : public GGMLBlock {
public:
    explicit SenseNovaU1Model(const SenseNovaU1Config& config);

    std::shared_ptr<TextModel> text_model();
    std::shared_ptr<VisionEmbeddings> vision_embeddings();
    std::shared_ptr<TimestepEmbedder> timestep_embedder();
    std::shared_ptr<TimestepEmbedder> noise_scale_embedder();  // null without one
    std::shared_ptr<PixelDecoder> fm_head();

    const SenseNovaU1Config config;
};

class SenseNovaU1Runner : public tavrin::NetworkRunner<SenseNovaU1Config, SenseNovaU1Model> {
public:
    SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      const SenseNovaU1Config& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "SenseNova U1.5"; }

    // One denoising step: x the noisy image [W, H, 3, 1], timesteps [1] (1 at the noise-free end),
    // the prompt's ids in SenseNovaU1Extra. Returns (decoded - x) / max(1 - t, 0.02), or an empty
    // tensor (with an error line) for a request it cannot serve or a failed computation.
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    // Image sides must be whole tokens (image_token_stride pixels).
    std::string latent_size_problem(int64_t width, int64_t height) const override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<int>& input_ids);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<int>& input_ids) const;
    std::string check_ids(const tavrin::Tensor<int>& input_ids) const;

    // The understanding pass alone: the ids' keys and values of every layer are (re)computed and
    // cached under their key; returns the final norm's output [hidden, L, 1] (empty on failure).
    tavrin::Tensor<float> compute_prefix(int n_threads, const tavrin::Tensor<int>& input_ids);
    // The generation path alone over image tokens [hidden, n, 1] of a grid `grid_w` tokens wide,
    // against the cached prefix of the ids; [hidden, n, 1] after the final norm, or empty with an
    // error line when that prefix is not cached.
    tavrin::Tensor<float> compute_generation(int n_threads, const tavrin::Tensor<float>& tokens, int64_t grid_w,
                                             const tavrin::Tensor<int>& input_ids);

    // The hashes whose prefix was computed; the runner cache may have dropped their entries since
    // (a new generation), which the step's hit test checks.
    const std::unordered_set<uint64_t>& prefix_hashes() const { return prefix_hashes_; }
    // Prompt passes that have run and been cached since construction.
    int64_t prefix_computations() const { return prefix_computations_; }
    // Whether the latest step graph held the prompt pass (a cache miss).
    bool last_graph_ran_prefix() const { return last_graph_ran_prefix_; }
    // Host inputs of the latest step graph (tests read them): the vision patches' columns and rows,
    // the image tokens' rows and columns, and the noise scale.
    const std::vector<int32_t>& vision_position_x() const { return vision_pos_x_; }
    const std::vector<int32_t>& vision_position_y() const { return vision_pos_y_; }
    const std::vector<float>& image_position_t() const { return image_pass_.pos_t; }
    const std::vector<float>& image_position_h() const { return image_pass_.pos_h; }
    const std::vector<float>& image_position_w() const { return image_pass_.pos_w; }
    // A copy of the cached entry `name` ("<key>.<layer>.k|v"), or empty when it is not cached.
    tavrin::Tensor<float> cached_tensor(const std::string& name);
    float last_noise_scale() const { return noise_scale_value_[0]; }
    float last_output_scale() const { return output_scale_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    // Host tables and inputs of one pass.
    struct PassInputs {
        std::vector<float> pos_t, pos_h, pos_w;
        HostRotaryTables tables;
        std::vector<float> mask;
    };
    RotaryTables upload_tables(PassInputs& pass);
    // The prompt pass into the graph being built: ids' embeddings through the understanding path,
    // every layer's keys and values staged under `key` and kept in `kv`; the final norm's output.
    ggml_tensor* build_prefix(GGMLRunnerContext* rc, const tavrin::Tensor<int>& input_ids, const std::string& key,
                              std::vector<std::pair<ggml_tensor*, ggml_tensor*>>* kv);
    // The generation path of image tokens [hidden, n, 1] on a grid_w-wide grid after a prompt of
    // prompt_len ids; null (with `missing` set) when a layer's prefix is absent.
    ggml_tensor* build_generation(GGMLRunnerContext* rc, ggml_tensor* tokens, int64_t grid_w, int64_t prompt_len,
                                  PrefixAccess& prefix);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<int>& input_ids);

    std::unordered_set<uint64_t> prefix_hashes_;
    int64_t prefix_computations_ = 0;
    bool last_graph_ran_prefix_ = false;
    uint64_t pending_hash_ = 0;  // the hash a step graph computes the prefix of
    bool prefix_missing_ = false;

    PassInputs prefix_pass_, image_pass_;
    std::vector<int32_t> vision_pos_x_, vision_pos_y_;
    std::vector<float> noise_scale_value_{0.0f};
    float output_scale_ = 0.0f;
};

// 64-bit FNV-1a over the ids' bytes (least significant first), then one step over their count.
uint64_t prefix_hash(const std::vector<int32_t>& ids);
// "snu15." and the hash in decimal.
std::string prefix_cache_key(uint64_t hash);
// min(sqrt(tokens / 64), 16) / 16 in single precision.
float noise_scale(const SenseNovaU1Config& config, int64_t image_tokens);

}  // namespace tavrin::sensenova_u1
