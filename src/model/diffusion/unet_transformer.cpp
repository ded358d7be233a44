/*
 * Builds the ggml graph nodes for the UNet's attention layers; the forward methods add operations
 * to the graph of one call. A feature map is normalised, projected and turned into channel-first
 * tokens by project_in, passed through the transformer blocks in index order, and restored by
 * project_out before the input is added back. The constructors register sub-layers by weight name,
 * and the init_params overrides then adjust that set to what is stored, so the layer kinds are
 * settled at init and the forwards only read the resulting flags. The video variant reuses both
 * projections and inserts a pass over the frames after each spatial block.
 */
#include "model/diffusion/unet_transformer.h"

#include <memory>

#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CrossAttention

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head, bool is_cross)
    : query_dim(query_dim), context_dim(context_dim), n_head(n_head), d_head(d_head), is_cross(is_cross) {
    // The attention width is independent of query_dim, since "to_out.0" maps it back, so the
    // caller can add its residual. For example, 8 heads of 40 give 320.
    const int64_t inner = n_head * d_head;
    blocks["to_q"] = std::make_shared<Linear>(query_dim, inner, false);
    blocks["to_k"] = std::make_shared<Linear>(context_dim, inner, false);
    blocks["to_v"] = std::make_shared<Linear>(context_dim, inner, false);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

void CrossAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    (void)ctx;
    // Self-attention never gets the extra projections, even if weights of that name are stored
    // beside it.
    if (!is_cross) {
        return;
    }
    // The prefix must already end in its separator, because the name is appended directly.
    // "to_k_ip" alone decides for both projections; if it is absent or not a matrix,
    // has_ip_adapter stays false and forward skips the branch.
    auto it = tensor_storage_map.find(prefix + "to_k_ip.weight");
    if (it == tensor_storage_map.end() || it->second.n_dims != 2) {
        return;
    }
    has_ip_adapter = true;
    // In ggml order, ne[0] of a linear weight is its input width, so the token width comes from
    // the weights and may differ from context_dim.
    ip_context_dim = it->second.ne[0];
    const int64_t inner = n_head * d_head;
    blocks["to_k_ip"] = std::make_shared<Linear>(ip_context_dim, inner, false);
    blocks["to_v_ip"] = std::make_shared<Linear>(ip_context_dim, inner, false);
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_tensor* q = as<Linear>(blocks["to_q"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["to_k"])->forward(ctx, context);
    ggml_tensor* v = as<Linear>(blocks["to_v"])->forward(ctx, context);
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, n_head, nullptr, false, ctx->flash_attn_enabled);
    // All three conditions are needed: projections in the weights, tokens for this graph, and a
    // nonzero scale. At scale 0 the branch would add nothing, so its nodes are left out.
    if (has_ip_adapter && ctx->ip_adapter_tokens != nullptr && ctx->ip_adapter_scale != 0.0f) {
        ggml_tensor* k_ip = as<Linear>(blocks["to_k_ip"])->forward(ctx, ctx->ip_adapter_tokens);
        ggml_tensor* v_ip = as<Linear>(blocks["to_v_ip"])->forward(ctx, ctx->ip_adapter_tokens);
        // The image tokens are attended to with the same queries as the text, and the sum is
        // formed before "to_out.0", so both results share one output projection.
        ggml_tensor* ip = ggml_ext_attention_ext(ctx, q, k_ip, v_ip, n_head, nullptr, false, ctx->flash_attn_enabled);
        out = ggml_add(ctx->ctx, out, ggml_scale(ctx->ctx, ip, ctx->ip_adapter_scale));
    }
    return as<Linear>(blocks["to_out.0"])->forward(ctx, out);
}

// ---------------------------------------------------------------------------------------------
// BasicTransformerBlock

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool ff_in)
    : n_head(n_head), d_head(d_head), ff_in(ff_in) {
    // The context width equals dim here because forward passes the tokens as their own context.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head, true);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim);
    if (ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim);
        blocks["ff_in"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU);
    }
}

ggml_tensor* BasicTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* c = ctx->ctx;
    if (ff_in) {
        ggml_tensor* n = as<LayerNorm>(blocks["norm_in"])->forward(ctx, x);
        x = ggml_ext_add_residual(c, as<FeedForward>(blocks["ff_in"])->forward(ctx, n), x);
    }
    ggml_tensor* n = as<LayerNorm>(blocks["norm1"])->forward(ctx, x);
    // The normalised tokens serve as both query and context, while the residual adds the tokens
    // from before the norm. The two steps below follow the same pattern, with context used as it
    // arrives.
    x = ggml_ext_add_residual(c, as<CrossAttention>(blocks["attn1"])->forward(ctx, n, n), x);
    n = as<LayerNorm>(blocks["norm2"])->forward(ctx, x);
    x = ggml_ext_add_residual(c, as<CrossAttention>(blocks["attn2"])->forward(ctx, n, context), x);
    n = as<LayerNorm>(blocks["norm3"])->forward(ctx, x);
    return ggml_ext_add_residual(c, as<FeedForward>(blocks["ff"])->forward(ctx, n), x);
}

// ---------------------------------------------------------------------------------------------
// SpatialTransformer

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim, bool use_linear)
    : in_channels(in_channels),
      n_head(n_head),
      d_head(d_head),
      depth(depth),
      context_dim(context_dim),
      use_linear(use_linear) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    make_projections();
    for (int64_t i = 0; i < depth; ++i) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner_dim(), n_head, d_head, context_dim, false);
    }
}

// Assigning to the same two names replaces earlier layers, which lets init_params call this again
// after changing use_linear.
void SpatialTransformer::make_projections() {
    if (use_linear) {
        blocks["proj_in"] = std::make_shared<Linear>(in_channels, inner_dim());
        blocks["proj_out"] = std::make_shared<Linear>(inner_dim(), in_channels);
    } else {
        blocks["proj_in"] = std::make_shared<Conv2d>(in_channels, inner_dim(), std::make_pair(1, 1));
        blocks["proj_out"] = std::make_shared<Conv2d>(inner_dim(), in_channels, std::make_pair(1, 1));
    }
}

void SpatialTransformer::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix) {
    (void)ctx;
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) {
        return;
    }
    // Two dimensions mean a linear weight and four a convolution kernel; any other count keeps the
    // constructor's choice. The swap has to come before the projections' own weights are created,
    // since the new layer objects start without any.
    const int n_dims = it->second.n_dims;
    if ((n_dims == 2 && !use_linear) || (n_dims == 4 && use_linear)) {
        use_linear = n_dims == 2;
        make_projections();
    }
}

ggml_tensor* SpatialTransformer::project_in(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    ggml_tensor* h = as<GroupNorm>(blocks["norm"])->forward(ctx, x);
    if (!use_linear) {
        h = as<Conv2d>(blocks["proj_in"])->forward(ctx, h);  // [W, H, inner, N]
    }
    // Flattening gives [W * H, C, N], and the transpose puts channels first, as the linear layers
    // and attention expect. A 64 x 64 map with 320 channels becomes 4096 tokens of width 320. The
    // convolution has to run before this step, while the spatial axes still exist, and the linear
    // projection after it.
    h = ggml_ext_transpose_cont(c, ggml_reshape_3d(c, h, W * H, h->ne[2], N), ctx->cpu_gemm);  // [C, W * H, N]
    if (use_linear) {
        h = as<Linear>(blocks["proj_in"])->forward(ctx, h);
    }
    return h;
}

// W and H are passed in because the tokens keep only their product.
ggml_tensor* SpatialTransformer::project_out(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t W, int64_t H) {
    ggml_context* c = ctx->ctx;
    if (use_linear) {
        h = as<Linear>(blocks["proj_out"])->forward(ctx, h);  // [C, W * H, N]
    }
    // Read after the optional linear layer, so C is in_channels on that path and inner_dim() when
    // the convolution is still to come.
    const int64_t C = h->ne[0], N = h->ne[2];
    h = ggml_ext_transpose_cont(c, h, ctx->cpu_gemm);  // [W * H, C, N]
    h = ggml_reshape_4d(c, h, W, H, C, N);
    if (!use_linear) {
        h = as<Conv2d>(blocks["proj_out"])->forward(ctx, h);
    }
    return h;
}

ggml_tensor* SpatialTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* h = project_in(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        h = as<BasicTransformerBlock>(blocks["transformer_blocks." + std::to_string(i)])->forward(ctx, h, context);
    }
    return ggml_ext_add_residual(ctx->ctx, project_out(ctx, h, W, H), x);
}

// ---------------------------------------------------------------------------------------------
// SpatialVideoTransformer

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear, int64_t time_depth,
                                                 int max_time_embed_period)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear),
      max_time_embed_period(max_time_embed_period) {
    // forward_video pairs spatial block i with temporal block i, so the two depths must match.
    GGML_ASSERT(depth == time_depth);
    // The temporal blocks and the frame embedding are in_channels wide but work on tokens of width
    // inner_dim(), for example 5 heads of 64 for 320 channels.
    GGML_ASSERT(in_channels == inner_dim());
    for (int64_t i = 0; i < depth; ++i) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(in_channels, n_head, d_head, context_dim, true);
    }
    blocks["time_pos_embed.0"] = std::make_shared<Linear>(in_channels, 4 * in_channels);
    blocks["time_pos_embed.2"] = std::make_shared<Linear>(4 * in_channels, in_channels);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

// The inherited forward is not overridden, so calling that one runs the spatial blocks alone.
ggml_tensor* SpatialVideoTransformer::forward_video(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                                    int num_frames) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3], T = num_frames;
    // The batch must be exactly one video, which makes B equal to 1 below.
    GGML_ASSERT(N == T);
    const int64_t B = N / T;

    // The first frame's context, once per pixel: [ctx, L, W * H].
    ggml_tensor* first = ggml_view_3d(c, context, context->ne[0], context->ne[1], 1, context->nb[1], context->nb[2], 0);
    // The new tensor only supplies the target shape for the repeat. The temporal blocks use pixels
    // as their batch, so the context needs W * H entries to match.
    ggml_tensor* time_context =
        ggml_repeat(c, first, ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], W * H));

    ggml_tensor* h = project_in(ctx, x);  // [C, W * H, N]

    // The end is exclusive: 14 frames give indices 0 to 13.
    ggml_tensor* frames = ggml_arange(c, 0.0f, (float)T, 1.0f);
    ggml_tensor* emb = ggml_ext_timestep_embedding(c, frames, (int)C, max_time_embed_period, 1.0f);
    emb = as<Linear>(blocks["time_pos_embed.0"])->forward(ctx, emb);
    emb = as<Linear>(blocks["time_pos_embed.2"])->forward(ctx, ggml_silu_inplace(c, emb));
    // The axis of length 1 lets the addition broadcast one vector per frame over all W * H tokens
    // of that frame.
    emb = ggml_reshape_3d(c, emb, C, 1, T);

    ggml_tensor* alpha = as<AlphaBlender>(blocks["time_mixer"])->alpha(ctx);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string idx = std::to_string(i);
        ggml_tensor* s =
            as<BasicTransformerBlock>(blocks["transformer_blocks." + idx])->forward(ctx, h, context);  // [C, W * H, N]
        // The sum goes into a new tensor, so s stays free of the frame embedding for the blend
        // below.
        ggml_tensor* m = ggml_add(c, s, emb);
        m = ggml_reshape_4d(c, m, C, W * H, T, B);
        // Swapping the token and frame axes makes each pixel a sequence of T frames, so attention
        // runs over time. The copy is needed because a permuted view is not contiguous and
        // ggml_reshape requires that it is. The same permutation further down undoes the swap.
        m = ggml_cont(c, ggml_permute(c, m, 0, 2, 1, 3));  // [C, T, W * H, B]
        m = ggml_reshape_3d(c, m, C, T, W * H * B);
        m = as<BasicTransformerBlock>(blocks["time_stack." + idx])->forward(ctx, m, time_context);
        m = ggml_reshape_4d(c, m, C, T, W * H, B);
        m = ggml_cont(c, ggml_permute(c, m, 0, 2, 1, 3));  // [C, W * H, T, B]
        m = ggml_reshape_3d(c, m, C, W * H, B * T);
        // The blend is written with a single multiplication: with alpha 0.25, s = 4 and m = 8, it
        // gives 8 + (4 - 8) * 0.25 = 7. The result feeds the next spatial block.
        h = ggml_add(c, m, ggml_mul(c, ggml_sub(c, s, m), alpha));
    }
    return ggml_add(c, project_out(ctx, h, W, H), x);
}
