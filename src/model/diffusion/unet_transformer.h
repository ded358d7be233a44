// The attention layers of the UNet families: SpatialTransformer folds a feature map into tokens,
// runs BasicTransformerBlocks (self-attention, cross-attention to the text context, gated
// feed-forward) and folds the result back with a residual; SpatialVideoTransformer (SVD) adds a
// transformer over the frames of every pixel, mixed in by a learned AlphaBlender. CrossAttention
// carries the optional IP-Adapter branch, whose tokens and scale the runner puts in the
// GGMLRunnerContext of one graph. The ControlNet network builds the same SpatialTransformer.
//
// Layouts (ggml order): feature maps [W, H, C, N]; tokens [C, L, N].
#pragma once

#include <cstdint>
#include <string>

#include "model/common/block.h"
#include "model/common/ggml_block.h"

// Multi-head attention of x over a context (itself for self-attention): "to_q", "to_k", "to_v"
// (no bias), "to_out.0" (with bias). A cross-attention whose weights carry "to_k_ip" / "to_v_ip"
// also attends to the context's IP-Adapter tokens and adds that result times the context's scale.
class CrossAttention : public GGMLBlock {
public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head, bool is_cross);

    // x [query_dim, Lq, B], context [context_dim, Lk, B] -> [query_dim, Lq, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t query_dim, context_dim, n_head, d_head;
    bool is_cross;
    bool has_ip_adapter = false;
    int64_t ip_context_dim = 0;  // input width of the IP-Adapter projections

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// norm1 -> self-attention, norm2 -> cross-attention, norm3 -> GEGLU feed-forward, each with a
// residual; with ff_in a first feed-forward ("norm_in", "ff_in") with a residual (SVD's temporal
// blocks).
class BasicTransformerBlock : public GGMLBlock {
public:
    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in = false);

    // x [dim, L, B], context [context_dim, Lk, B] -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t n_head, d_head;
    bool ff_in;
};

// GroupNorm32 "norm", "proj_in", transformer_blocks.<i>, "proj_out", plus the input. The
// projections are Linear layers (use_linear) or 1x1 convolutions; the stored "proj_out.weight"
// decides at init, whatever was asked for.
class SpatialTransformer : public GGMLBlock {
public:
    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                       bool use_linear);

    // x [W, H, in_channels, N], context [context_dim, L, N] -> x's shape.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

    int64_t in_channels, n_head, d_head, depth, context_dim;
    bool use_linear;
    int64_t inner_dim() const { return n_head * d_head; }

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
    // "norm" and "proj_in": [W, H, C, N] -> tokens [inner_dim, W * H, N].
    ggml_tensor* project_in(GGMLRunnerContext* ctx, ggml_tensor* x);
    // "proj_out": tokens [inner_dim, W * H, N] -> [W, H, in_channels, N].
    ggml_tensor* project_out(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t W, int64_t H);

private:
    void make_projections();
};

// SVD: after every spatial block, a block over the frames of each pixel (time_stack.<i>, with the
// frame-index embedding "time_pos_embed" added first), mixed with the spatial result by
// "time_mixer": alpha * spatial + (1 - alpha) * temporal.
class SpatialVideoTransformer : public SpatialTransformer {
public:
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                            bool use_linear, int64_t time_depth = 1, int max_time_embed_period = 10000);

    // x [W, H, C, T] (one video of T frames), context [context_dim, L, T or 1].
    ggml_tensor* forward_video(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int num_frames);

    int max_time_embed_period;
};
