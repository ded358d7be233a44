// ERNIE-Image: a single-stream diffusion transformer. The patched latent (a convolution, kernel =
// stride = patch) and the projected caption features form one sequence, image tokens first, that
// runs through identical blocks. One adaptive modulation (shift, scale and gate of the attention
// and of the feed-forward) is computed once from the timestep and shared by every block. Queries
// and keys carry three-axis rotary positions (axes of 32, 48 and 48 channels, base 256): image patch
// (row i, column j) is (T, i, j) with T the caption length, caption token t is (t, 0, 0). An
// AdaLN-continuous head (fed the timestep embedding itself, without SiLU) and a linear layer give
// the output, whose image tokens are unpatchified into the prediction.
//
// The rotary table has two planes (cosines, then sines), each angle stored twice (channels 2k and
// 2k + 1), and is applied with the rotate-half pairing: channel c of the first half pairs with
// channel c + 64, yet every channel takes the angle of its own table slot, so paired channels turn
// by different frequencies. That is what the published network was trained with (diffusers'
// ErnieImageTransformer2DModel does the same); it is kept as is.
//
// probe_ernie_image_config reads the configuration from the weights under the prefix (the names
// of the published diffusers folder; a single file holds the same names). ErnieImageRunner refuses
// checkpoints and requests it cannot serve with a message, never a fatal assertion, and stays
// usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::ernie_image {

struct ErnieImageConfig {
    int64_t hidden_size = 4096;
    int64_t num_heads = 32;
    int64_t num_layers = 36;
    int64_t ffn_hidden_size = 12288;
    int64_t in_channels = 128;
    int64_t out_channels = 128;
    int32_t patch_size = 1;
    int64_t text_in_dim = 3072;
    int32_t theta = 256;
    std::vector<int32_t> axes_dim = {32, 48, 48};
    int32_t rot_dim = 128;  // the sum of axes_dim
    float eps = 1e-6f;

    // hidden_size / num_heads, 0 without heads.
    int64_t head_dim() const { return num_heads != 0 ? hidden_size / num_heads : 0; }
};

// The configuration of the network stored under `prefix` (no trailing dot; empty matches every
// name); logs it once at verbose level. Sizes come from the patch kernel, "text_proj" (when the
// patch kernel is stored without it, the caption width is the network's width), the first block's
// query norm (head width) and gate projection, and the final linear (rows / patch^2); the block
// count is the highest "layers." index + 1 (36 when none is stored). Always returns a record; when
// the weights describe a network this build cannot make (a block index of 1024 or more, a head
// width that does not divide the width), `error` (when given) receives the reason naming the
// weight; otherwise it is cleared.
ErnieImageConfig probe_ernie_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          std::string* error = nullptr);

// Why a record cannot build an ERNIE-Image network, or empty: positive sizes, a width that splits
// into the heads, heads of an even width no narrower than the rotary width, rotary axes of even
// widths that add up to it, a patch of 1 to 64, fewer than 1024 blocks.
std::string check_ernie_image_config(const ErnieImageConfig& config);

// Rotates the first rot_dim channels of every head of x [head_dim, heads, S, N] by the table pe
// [rot_dim, 1, S, 2] (cosine plane, sine plane) with the rotate-half pairing; the channels past
// rot_dim pass unchanged. The table's width, token count and planes must fit x (asserted).
ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

// "to_q", "to_k", "to_v", "to_out.0" (no biases), RMS "norm_q" and "norm_k" over the head width.
class ErnieImageAttention : public GGMLBlock {
public:
    ErnieImageAttention(int64_t hidden_size, int64_t num_heads, int64_t head_dim, float eps);
    // x [hidden, S, N], pe [rot_dim, 1, S, 2], mask additive or null -> [hidden, S, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask);

    int64_t num_heads;
    int64_t head_dim;
};

// linear_fc2(GELU(gate_proj(x)) * up_proj(x)), the tanh GELU.
class ErnieImageFeedForward : public GGMLBlock {
public:
    ErnieImageFeedForward(int64_t hidden_size, int64_t ffn_hidden_size);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Layer norm without parameters, then z (1 + scale) + shift with (scale, shift) = linear(temb).
class ErnieImageAdaLNContinuous : public GGMLBlock {
public:
    ErnieImageAdaLNContinuous(int64_t hidden_size, float eps);
    // x [hidden, S, N], temb [hidden, N] -> [hidden, S, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb);

    float eps;
};

// The six modulation vectors every block shares, each [hidden, 1, N]: shift, scale and gate of the
// attention, then of the feed-forward.
struct SharedModulation {
    ggml_tensor* shift_msa = nullptr;
    ggml_tensor* scale_msa = nullptr;
    ggml_tensor* gate_msa = nullptr;
    ggml_tensor* shift_mlp = nullptr;
    ggml_tensor* scale_mlp = nullptr;
    ggml_tensor* gate_mlp = nullptr;
};

// RMS norm, modulated attention with a gated residual, RMS norm, modulated feed-forward with a
// gated residual.
class ErnieImageSharedAdaLNBlock : public GGMLBlock {
public:
    ErnieImageSharedAdaLNBlock(int64_t hidden_size, int64_t num_heads, int64_t ffn_hidden_size, float eps);
    // x [hidden, S, N], pe [rot_dim, 1, S, 2] -> [hidden, S, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const SharedModulation& mods,
                         ggml_tensor* mask);
};

class ErnieImageModel : public GGMLBlock {
public:
    explicit ErnieImageModel(const ErnieImageConfig& config);

    // x [W, H, in_channels, N], timesteps [N], context [text_in_dim, T, N], pe [rot_dim, 1, S, 2]
    // with S = (H / p) (W / p) + T -> [W, H, out_channels, N]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    const ErnieImageConfig config;
};

// The positions of one call for an h x w patch grid and T caption tokens: per batch item the image
// rows (T, i, j) (row-major, recorded as the region that wraps on circular axes), then the caption
// rows (t, 0, 0); the layout-1 table over all of them.
RopeEmbedding gen_ernie_image_pe(int h, int w, int context_len, int batch, int theta, const std::vector<int>& axes_dim);

class ErnieImageRunner : public tavrin::NetworkRunner<ErnieImageConfig, ErnieImageModel> {
public:
    ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const ErnieImageConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ernie_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    // The latent's sides must be whole patches.
    std::string latent_size_problem(int64_t width, int64_t height) const override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context) const;

    // Host inputs of the latest graph (tests read them): the position rows and the rotary table
    // [rot_dim, 1, S, 2].
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_vec_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
};

}  // namespace tavrin::ernie_image
