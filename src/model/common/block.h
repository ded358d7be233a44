// Composite blocks shared by many model families, built from the common layers:
//   transformer and embedding blocks (MultiheadAttention, Mlp, FeedForward with GELU or GEGLU,
//   TimestepEmbedder, tavrin::qwen::TimestepEmbedding, PatchEmbed);
//   residual and resampling blocks of the UNet-style networks and the image autoencoder (ResBlock,
//   VideoResBlock, ResnetBlock, VideoResnetBlock, AE3DConv, UpSampleBlock, DownSampleBlock).
// Child names are the weight names of the model files and must not change.
//
// Layouts (ggml order): images [W, H, C, N]; a video of T frames per batch item [W, H, C, T * B]
// with the frames of one item consecutive; token sequences [C, L, N].
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "model/common/ggml_block.h"

// ---------------------------------------------------------------------------------------------
// Transformer and embedding blocks

// Multi-head self-attention with separate (q, k, v) or fused (in_proj) projections, x [E, L, N].
class MultiheadAttention : public GGMLBlock {
public:
    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias = true, bool out_proj_bias = true,
                       bool fused_in_proj = false, std::string q_proj_name = "q_proj",
                       std::string k_proj_name = "k_proj", std::string v_proj_name = "v_proj",
                       std::string in_proj_name = "in_proj", std::string out_proj_name = "out_proj");

    // mask: additive, as ggml_ext_attention_ext takes it (may be null).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask = nullptr);

    int64_t embed_dim;
    int64_t n_head;
    bool fused_in_proj;
    std::string q_proj_name, k_proj_name, v_proj_name, in_proj_name, out_proj_name;
};

// fc1, GELU (tanh form), fc2. hidden_features / out_features -1 mean in_features.
class Mlp : public GGMLBlock {
public:
    Mlp(int64_t in_features, int64_t hidden_features = -1, int64_t out_features = -1, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "proj" then GELU (tanh form).
class GELU : public UnaryBlock {
public:
    GELU(int64_t dim_in, int64_t dim_out, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "proj" to 2 * dim_out, then first half * GELU(second half).
class GEGLU : public UnaryBlock {
public:
    GEGLU(int64_t dim_in, int64_t dim_out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t dim_in, dim_out;
};

// "net.0" (GELU or GEGLU to dim * mult), "net.2" (Linear to dim_out). precision_fix computes
// "net.2" with range scale 1/128 (unless the context's linear_scale overrides it).
class FeedForward : public GGMLBlock {
public:
    enum class Activation {
        GEGLU = 0,
        GELU = 1,
    };
    FeedForward(int64_t dim, int64_t dim_out, int64_t mult = 4, Activation activation = Activation::GEGLU,
                bool precision_fix = false, bool bias = true);
    // On Vulkan and ROCm backends the output projection switches to F32 accumulation, for good.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Sinusoidal embedding of t (freq_dim values, cos half first, max period 10000), then
// "mlp.0", SiLU, "mlp.2", both linear layers in F32 whatever the file stores.
class TimestepEmbedder : public GGMLBlock {
public:
    TimestepEmbedder(int64_t hidden_size, int frequency_embedding_size = 256, int64_t out_channels = 0);
    // t [N] -> [out_channels, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int frequency_embedding_size;
};

namespace tavrin::qwen {

// "linear_1", SiLU, "linear_2" over an embedding the caller built. out_dim <= 0 means embed_dim.
class TimestepEmbedding : public GGMLBlock {
public:
    TimestepEmbedding(int64_t in_channels, int64_t embed_dim, int64_t out_dim = 0, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* sample);
};

}  // namespace tavrin::qwen

// Patch embedding: "proj", a convolution with kernel = stride = patch. x [W, H, C, N] (2-D) or
// [W, H, T, C * N] (3-D). pad_to_patch pads the input at the back to whole patches; flatten
// returns tokens [embed_dim, patches, N] (width fastest), else the convolution's output.
class PatchEmbed : public GGMLBlock {
public:
    PatchEmbed(int patch_size = 16, int64_t in_channels = 3, int64_t embed_dim = 768, bool bias = true,
               bool flatten = true, bool pad_to_patch = false, bool use_3d = false);
    // 3-D with a patch size per axis (time, height, width).
    PatchEmbed(std::tuple<int, int, int> patch_size, int64_t in_channels, int64_t embed_dim, bool bias = true,
               bool flatten = true, bool pad_to_patch = false);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool use_3d;
    bool flatten;
    bool pad_to_patch;
    int patch_t, patch_h, patch_w;
    int64_t embed_dim;
};

// ---------------------------------------------------------------------------------------------
// Residual and resampling blocks

// The learned mix of a spatial and a temporal result: one F32 parameter "mix_factor" [1].
class AlphaBlender : public GGMLBlock {
public:
    // sigmoid(mix_factor) [1], F32.
    ggml_tensor* alpha(GGMLRunnerContext* ctx);

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Timestep-conditioned residual block of the UNet. dims 2: x [W, H, C, N], emb [D, N], 2-D
// convolutions. dims 3: x [W * H, T, C, B], emb [D, T, B], convolutions along the frames only
// (kernel (kernel_size.first, 1, 1)). swap_emb_axes lines the embedding up with [.., T, C, B].
class ResBlock : public GGMLBlock {
public:
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = {3, 3},
             int dims = 2, bool swap_emb_axes = false, bool skip_t_emb = false);

    // emb may be null only with skip_t_emb.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);

    int64_t channels, emb_channels, out_channels;
    std::pair<int, int> kernel_size;
    int dims;
    bool skip_t_emb;
    bool swap_emb_axes;

protected:
    ggml_tensor* conv(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);
};

// ResBlock on every frame, then a ResBlock along the frames, blended by the learned factor:
// alpha * spatial + (1 - alpha) * temporal.
class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                  std::pair<int, int> kernel_size = {3, 3}, int dims = 2);

    // x [W, H, C, T * B], emb [D, T * B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames);
    using ResBlock::forward;
};

// Residual block of the autoencoder: norm1, conv1, norm2, conv2 (3x3), "nin_shortcut" (1x1) when
// the channel count changes.
class ResnetBlock : public UnaryBlock {
public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_channels, out_channels;
};

// ResnetBlock per frame, then a residual block along the frames (x [W, H, C, N], N the frames of
// one video), blended alpha * temporal + (1 - alpha) * spatial with its own "mix_factor".
class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int time_kernel_size = 3);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Conv2d per frame, then "time_mix_conv" along the frames (x [W, H, C, N], N frames).
class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int time_kernel_size = 3,
             std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
             std::pair<int, int> dilation = {1, 1}, bool bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Nearest-neighbour 2x upsampling, then a 3x3 "conv".
class UpSampleBlock : public GGMLBlock {
public:
    UpSampleBlock(int channels, int out_channels);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// 3x3 stride-2 convolution: "op" with padding 1, or with asymmetric_pad "conv" after padding one
// element at the back of width and height (wrapping around on the context's circular axes).
class DownSampleBlock : public GGMLBlock {
public:
    DownSampleBlock(int channels, int out_channels, bool asymmetric_pad = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool asymmetric_pad;
};
