// Boogu Image: a diffusion transformer of Lumina-style blocks. Text, reference-image and
// noise-image tokens are refined apart (the context refiner without modulation, the image refiners
// modulated by the time embedding), then meet in double-stream layers (text and image streams with
// their own weights, one joint attention over text then image, plus an image self-attention) and
// finally run through single-stream layers over the whole sequence.
//
// The blocks here: grouped-query attention with per-head RMS norms of queries and keys and
// interleaved three-axis rotary positions; the SwiGLU feed-forward whose inner width is rounded up
// to a multiple of `multiple_of`; the RMS norm with a four-way modulation (scale, attention gate,
// feed-forward scale, feed-forward gate); the continuous layer-norm head; the time and caption
// embedding; the single-stream layer with and without modulation; the double-stream layer.
//
// On devices whose name says "Vulkan" or "ROCm" the attention output projection and the second
// feed-forward product accumulate in full precision (their half-precision accumulation overflows
// there); every other device keeps the product precision it has.
//
// probe_boogu_image_config reads the configuration from the weights under the prefix; a checkpoint
// whose heads do not split into the three rotary axes, whose width is not a whole number of heads
// or whose key/value heads do not divide the query heads is refused, naming the weight.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model_version/model_version.h"

namespace tavrin::boogu {

struct BooguImageConfig {
    int32_t patch_size = 2;  // never read from the weights
    int64_t in_channels = 16;
    int64_t out_channels = 16;
    int64_t hidden_size = 3360;
    int64_t num_layers = 32;
    int64_t num_double_stream_layers = 8;
    int64_t num_refiner_layers = 2;
    int64_t num_heads = 28;
    int64_t num_kv_heads = 7;
    int64_t head_dim = 120;
    int64_t multiple_of = 256;
    int64_t cap_feat_dim = 4096;
    int64_t time_embed_dim = 1024;  // min(hidden_size, 1024)
    int32_t theta = 10000;
    float timestep_scale = 1000.0f;
    float norm_eps = 1e-5f;
    std::vector<int32_t> axes_dim = {40, 40, 40};
    int64_t axes_dim_sum = 120;
};

// The highest block index after `list_name` (such as "double_stream_layers.") + 1 over the names
// under `prefix` (empty matches every name), 0 when none is stored. An index of 1024 or more sets
// `error` (when given and still empty) to a message naming the weight and is not counted.
int64_t count_indexed_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             const std::string& list_name, std::string* error = nullptr);

// The configuration of the network stored under `prefix`, walking the catalog in its stored order;
// logs it once at verbose level ("boogu_image: layers=..."). Always returns a record; when the
// weights describe a network this build cannot make, `error` (when given) receives the reason
// naming the weight; otherwise it is cleared.
BooguImageConfig probe_boogu_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          std::string* error = nullptr);

// Why a record cannot build a Boogu network, or empty: positive sizes, a width of whole heads, key
// and value heads dividing the query heads, a head width of three equal even rotary axes, block
// counts below 1024, a patch of 1 .. 64.
std::string check_boogu_image_config(const BooguImageConfig& params);

// Whether a device of this name accumulates the attention output and the feed-forward's second
// product in full precision: its name holds "Vulkan" or "ROCm" in any case.
bool full_precision_device(const std::string& device_name);
bool full_precision_device(ggml_backend_t backend);

// Grouped-query self-attention: "to_q" (heads x hd), "to_k" and "to_v" (kv_heads x hd), RMS
// "norm_q"/"norm_k" over each head, interleaved rotary pairs, "to_out.0"; no biases.
class Attention : public GGMLBlock {
public:
    Attention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps);
    // x [C, Lq, N], kv_source [C, Lkv, N], pe [2, 2, hd / 2, Lq] -> [C, Lq, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* pe,
                         ggml_tensor* mask);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
};

// linear_2(SiLU(linear_1 x) * linear_3 x), the inner width inner_dim rounded up to a multiple of
// multiple_of; no biases.
class LuminaFeedForward : public GGMLBlock {
public:
    LuminaFeedForward(int64_t dim, int64_t inner_dim, int64_t multiple_of);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t inner;  // the rounded inner width
};

// "norm"(x) (1 + c0) and the chunks c1, c2, c3 of "linear"(SiLU(emb)) [4 C, N].
class LuminaRMSNormZero : public GGMLBlock {
public:
    LuminaRMSNormZero(int64_t dim, int64_t cond_dim, float eps);
    // x [C, L, N], emb [cond_dim, N] -> (x_mod [C, L, N], c1, c2, c3 [C, N]).
    std::array<ggml_tensor*, 4> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
};

// linear_2(LayerNorm(x) (1 + linear_1(SiLU(emb)))), the layer norm without parameters (eps 1e-6).
class LuminaLayerNormContinuous : public GGMLBlock {
public:
    LuminaLayerNormContinuous(int64_t dim, int64_t cond_dim, int64_t out_dim);
    // x [C, L, N], emb [cond_dim, N] -> [out_dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
};

// The time embedding ("timestep_embedder": the freq_dim-channel sinusoid, cosine first, of
// t x timestep_scale through linear_1, SiLU, linear_2, min(hidden, 1024) wide) and the caption
// tokens ("caption_embedder.0" RMS norm, then "caption_embedder.1").
class LuminaCombinedTimestepCaptionEmbedding : public GGMLBlock {
public:
    LuminaCombinedTimestepCaptionEmbedding(int64_t hidden, int64_t cap_feat_dim, int freq_dim, float eps,
                                           float timestep_scale);
    // t [N], caption [cap_feat_dim, T, N] -> (temb [min(hidden, 1024), N], caption tokens [hidden, T, N]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* caption);

    int freq_dim;
    float timestep_scale;
};

// The single-stream layer: attention and feed-forward between sandwich RMS norms, with tanh gates
// and the feed-forward scale from "norm1" (a LuminaRMSNormZero) when modulated, plain otherwise
// (the context refiner).
class BooguImageTransformerBlock : public GGMLBlock {
public:
    BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of,
                               bool modulation, float eps);
    // x [C, L, N], pe the table of the L tokens, temb [min(C, 1024), N] (modulated only) -> [C, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* temb, ggml_tensor* mask);

    bool modulation;
};

// Joint attention over text then image tokens with per-stream projections
// ("processor.instruct_to_q/k/v", "processor.img_to_q/k/v"), shared "norm_q"/"norm_k", per-stream
// output projections ("processor.instruct_out", "processor.img_out"), then "to_out.0" over both.
class BooguImageJointAttention : public GGMLBlock {
public:
    BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads);
    // img [C, I, N], txt [C, T, N], pe the table of T + I tokens (text first) -> [C, T + I, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* pe,
                         ggml_tensor* mask);

    int64_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
};

// The double-stream layer: five modulated norms of the block inputs, the joint attention, the image
// self-attention on the image rows of the table, gated updates and the per-stream feed-forwards.
class BooguImageDoubleStreamBlock : public GGMLBlock {
public:
    BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads, int64_t multiple_of, float eps);
    // img [C, I, N], txt [C, T, N], pe of T + I tokens (text first), pe_img of the I image tokens,
    // temb [min(C, 1024), N] -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe, ggml_tensor* pe_img, ggml_tensor* temb);
};

// The whole network: the caption refined by the unmodulated context refiner, the noise tokens and
// the reference tokens (reference k carrying row min(k, 4) of "image_index_embedding") refined apart,
// the double-stream layers (text | references + image), the single-stream layers over [text,
// references, image], the head; the last I tokens kept, the padding cropped, the result negated. The
// timestep enters as 1 - t. Graph cuts "boogu.context_refiner.N" (txt), "boogu.noise_refiner.N"
// (img), "boogu.ref_image_refiner.N" (ref_img), "boogu.double_stream_layers.N" (img, txt) and
// "boogu.single_stream_layers.N" (hidden_states).
class BooguImageModel : public GGMLBlock {
public:
    explicit BooguImageModel(const BooguImageConfig& params);
    // x [W, H, in_channels, 1], timesteps [1], context [cap_feat_dim, T, 1], pe [2, 2, axes_dim_sum / 2,
    // T + R + I], ref_latents each [Wr, Hr, in_channels, 1] -> [W, H, out_channels, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents);
    // The reference tokens [C, R, 1] (each padded to the patch, patchified, embedded, plus its index
    // row), or null for no references.
    ggml_tensor* embed_ref_images(GGMLRunnerContext* ctx, const std::vector<ggml_tensor*>& ref_latents);
    // Row `index` (0 .. 4) of "image_index_embedding" as [C, 1, 1, 1].
    ggml_tensor* get_image_index_embedding(GGMLRunnerContext* ctx, int index);

    const BooguImageConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    // Pads [W, H, C, N] at the end to multiples of the patch (wrapping on circular axes) and cuts it
    // into [C p^2, h w, N] tokens (the in-patch index first).
    ggml_tensor* patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Appends, N times, the ids (index, i, j) of an h x w patch grid, row i outer and column j inner.
void append_image_ids(tavrin::rope::Ids& ids, int N, int index, int h, int w);

// The position ids of one call: text token t at (t, t, t); reference k at (index, i, j) with the
// index starting at T and advancing by max(hk, wk) after each; the noise image last. `sides` holds the
// (height, width) in patches of each reference, then of the noise image. The regions of the images
// (for circular tiling) go to `positions`.
tavrin::rope::Ids boogu_position_ids(int64_t text_tokens, const std::vector<std::pair<int64_t, int64_t>>& sides,
                                     tavrin::rope::Positions* positions);

// The Boogu Image runner (version 37): the detected configuration (or a record made by the caller),
// the network, and per call the position ids, the three-axis rotary table (theta on every axis,
// circular regions per image) and the graph. Inputs it cannot serve are refused with an error line
// and the empty result.
class BooguImageRunner : public tavrin::NetworkRunner<BooguImageConfig, BooguImageModel> {
public:
    BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const BooguImageConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "boogu_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents);
    // Why the inputs cannot be served (naming the input and both sizes), or empty.
    std::string check_inputs(const tavrin::Tensor<float>* x, const tavrin::Tensor<float>* timesteps,
                             const tavrin::Tensor<float>* context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    // The base's configuration record, under the name its callers read.
    const BooguImageConfig& params = NetworkRunner::config;

    // The ids and table of the latest graph (tests read them).
    const tavrin::rope::Ids& ids() const { return ids_; }
    const std::vector<float>& pe() const { return pe_vec_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
};

}  // namespace tavrin::boogu
