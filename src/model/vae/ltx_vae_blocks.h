// The building blocks of the LTX video autoencoder (and tavrin::ltxv::TimestepEmbedder, which the LTX
// audio-video network shares): the 3-D convolution with its time padding and streaming state, the
// parameter-free channel RMS normalisation, the residual block with optional timestep modulation,
// the stack of residual blocks, the down-sampler (space and time folded into channels, plus an
// averaged shortcut) and the up-sampler (channels unfolded into space and time, plus a repeated
// shortcut).
//
// Graph layout inside the network: [W, H, C, T] (frames outermost, so every temporal tap of a 3-D
// convolution is one batched 2-D convolution, as the Wan autoencoder runs them); a batch is not
// supported inside (the runner refuses it). Convolution kernels are F16 [k, k, k, C_in * C_out].
#pragma once

#include <array>
#include <vector>
#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace tavrin::ltxv {

// Sinusoidal embedding of the timesteps (256 values, cosine half first, max period 10000), then
// linear_1 (256 -> D), SiLU, linear_2 (D -> D); both linears keep F32 weights whatever is stored.
// timestep: F32 [N] -> [D, N].
class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t embedding_dim, int in_channels = 256);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timestep);

    int64_t embedding_dim;
    int in_channels;
};

}  // namespace tavrin::ltxv

namespace tavrin::ltx_vae {

// One slot per convolution of the decoder, in call order (the runner sizes it from the layout; a
// convolution past its end adds its own).
using FeatureSlots = std::vector<ggml_tensor*>;

// The streaming state of one tile graph: every convolution, in call order, takes slot [counter] as
// the frames before its input and leaves there the frames before the next tile's first frame
// (the last `temporal_pad` frames of its input are the overlap the next tile decodes again).
struct ConvStream {
    FeatureSlots* slots = nullptr;
    int counter = 0;
    int temporal_pad = 0;
    int64_t tile_start = 0;
};

// Video pixel patching of [W, H, T, C]: [W/p, H/p, T, C p^2], channel c p^2 + a p + b holding
// pixel (i p + a, j p + b) (width offset a, height offset b); x itself for p == 1.
ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int64_t p);
// The exact inverse of video_patchify.
ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p);

// Depth to space of x [w, h, C s_t s_s^2, t] -> [w s_s, h s_s, C, t s_t]: input channel
// c s_t s_s^2 + a_t s_s^2 + a_h s_s + a_w goes to (w s_s + a_w, h s_s + a_h, t s_t + a_t).
ggml_tensor* depth_to_space(ggml_context* ctx, ggml_tensor* x, int64_t s_t, int64_t s_s);

enum class SpatialPadding { zeros, reflect };

// 3-D convolution, kernel k in time, height and width, stride 1, x [W, H, C_in, T] ->
// [W, H, C_out, T]. Time is extended here: causal puts k - 1 copies of the first frame in front,
// otherwise (k - 1) / 2 copies of the first frame in front and of the last behind; with a stream,
// the carried frames replace the front copies. Width and height are padded by k / 2 with zeros or
// by reflection (replication along an axis of one pixel). Child "conv" holds "weight" F16
// [k, k, k, C_in * C_out] and "bias" F32 [C_out].
class CausalConv3d : public GGMLBlock {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel = 3,
                 SpatialPadding padding = SpatialPadding::zeros);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, ConvStream* stream = nullptr);

    int64_t in_channels, out_channels;
    int kernel;
    SpatialPadding padding;
};

// y = x / sqrt(mean over the channels of x^2 + eps) for every position of [W, H, C, T]; no weight.
ggml_tensor* pixel_norm(GGMLRunnerContext* ctx, ggml_tensor* x, float eps, bool silu);
// SiLU(pixel_norm(x) (1 + scale) + shift) with scale and shift of C values each (any shape): on the
// CPU one pass. `gain`, when given, is 1 + scale already made (C values, contiguous F32).
ggml_tensor* modulated_pixel_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                                  float eps, ggml_tensor* gain = nullptr);

// norm1, (modulation), SiLU, conv1, norm2, (modulation), SiLU, conv2, plus x. With timestep
// conditioning the parameter "scale_shift_table" F32 [C, 4] plus the embedding temb [4C] gives
// the rows shift 1, scale 1, shift 2, scale 2, applied as h (1 + scale) + shift.
class ResnetBlock3D : public GGMLBlock {
public:
    ResnetBlock3D(int64_t channels, bool timestep_conditioning, SpatialPadding padding);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                         ConvStream* stream = nullptr);

    int64_t channels;
    bool timestep_conditioning;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// "res_blocks.0" ... "res_blocks.<n-1>" of C channels; with conditioning "time_embedder" (the
// timestep embedded to 4C values, shared by the residual blocks; its child "timestep_embedder").
class UNetMidBlock3D : public GGMLBlock {
public:
    UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning, SpatialPadding padding);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                         ConvStream* stream = nullptr);

    int64_t channels;
    int num_layers;
    bool timestep_conditioning;
};

// The timestep embedding of a width: child "timestep_embedder" (tavrin::ltxv::TimestepEmbedder).
class PixArtAlphaCombinedTimestepSizeEmbeddings : public GGMLBlock {
public:
    explicit PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timestep);
};

// Down-sampling by s_t in time and s_s in space to out_channels: with s_t > 1 the first s_t - 1
// frames are repeated in front; "conv" (C_in -> C_out / factor) folded into channels, plus the
// input folded and averaged over groups of C_in factor / C_out channels. The constructor's
// conditions are checked first by `check`.
class SpaceToDepthDownsample : public GGMLBlock {
public:
    SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int s_t, int s_s);
    // Empty when the channel counts fit the factor; otherwise the condition that fails.
    static std::string check(int64_t in_channels, int64_t out_channels, int s_t, int s_s);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);

    int64_t in_channels, out_channels;
    int s_t, s_s;
};

// Up-sampling by s_t in time and s_s in space to C_in / r channels: "conv" (C_in -> C_in s_t s_s^2
// / r) unfolded by depth_to_space, plus the input unfolded and its channels repeated
// s_t s_s^2 / r times (the published decoder's residual up-samplers). With s_t > 1 the first
// output frame is dropped, in a streaming decode only in the first tile.
class DepthToSpaceUpsample : public GGMLBlock {
public:
    DepthToSpaceUpsample(int64_t in_channels, int s_t, int s_s, int reduction, SpatialPadding padding);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, ConvStream* stream = nullptr);

    int64_t in_channels;
    int s_t, s_s, reduction;
};

// Forgets the per-graph kernel copies of every convolution of a block tree; call before each graph.
void begin_graph(GGMLBlock& root);

}  // namespace tavrin::ltx_vae
