/*
 * Builds ggml compute graphs for attention, feed-forward, embedding, residual and resampling
 * blocks, for single images and for video. Constructors register child layers in the blocks map
 * under fixed names, and the forward methods fetch them by the same names, so a condition that
 * decides whether a child exists has to be repeated identically in forward. Forward calls only
 * append graph nodes; the numbers are computed when the graph runs. The video variants first run
 * the per-image path on every frame, then fold width and height into one dimension, convolve along
 * the frames and restore the image layout.
 */
#include "model/common/block.h"

#include "core/graph/ggml_extend.h"
#include "core/backend/ggml_extend_backend.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

// A Conv3d with kernel (kt, 1, 1) applied along dimension 1 of x [A, T, C, B] (the frames).
ggml_tensor* time_convolution(GGMLRunnerContext* ctx, Conv3d* conv, ggml_tensor* x) {
    // The padding kt / 2 keeps the frame count only for an odd kt: with kt = 3 and padding 1, T
    // frames give T + 2 - 3 + 1 = T. An even kt of 4 would give T + 1, and the callers' later
    // additions and reshapes rely on T being unchanged.
    const int kt = std::get<0>(conv->kernel_size);
    ggml_tensor* w = conv->prepared_weight(ctx);  // [1, 1, kt, C_in * C_out]
    ggml_tensor* b = conv->prepared_bias(ctx);
    // Splits the merged channel dimension so that the kernel's second axis lines up with the
    // frames in dimension 1 of x. For kt = 3 and 320 channels in and out, [1, 1, 3, 102400]
    // becomes [1, 3, 320, 320].
    w = ggml_reshape_4d(ctx->ctx, w, 1, kt, conv->in_channels, conv->out_channels);
    return ggml_ext_conv_3d_nx1x1(ctx->ctx, x, w, b, 1, kt / 2, 1);
}

// x [W, H, C, N] <-> [W * H, N, C, 1]: the frames of one video in dimension 1.
ggml_tensor* frames_inner(ggml_context* ctx, ggml_tensor* x) {
    // A reshape needs contiguous data, hence the cont first. The sizes are read from the old x,
    // before the assignment. For example [64, 40, 4, 14] becomes [2560, 4, 14, 1], and the permute
    // below turns that into [2560, 14, 4, 1].
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), x->ne[0] * x->ne[1], x->ne[2], x->ne[3], 1);
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// Undoes frames_inner. W and H have to be passed in because they cannot be recovered from their
// product; the input must have a size of 1 in dimension 3, since that dimension is dropped by the
// final reshape.
ggml_tensor* frames_outer(ggml_context* ctx, ggml_tensor* x, int64_t W, int64_t H) {
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [W * H, C, N, 1]
    return ggml_reshape_4d(ctx, x, W, H, x->ne[1], x->ne[2]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Transformer and embedding blocks

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias, bool out_proj_bias,
                                       bool fused_in_proj, std::string q_proj_name, std::string k_proj_name,
                                       std::string v_proj_name, std::string in_proj_name, std::string out_proj_name)
    : embed_dim(embed_dim),
      n_head(n_head),
      fused_in_proj(fused_in_proj),
      q_proj_name(std::move(q_proj_name)),
      k_proj_name(std::move(k_proj_name)),
      v_proj_name(std::move(v_proj_name)),
      in_proj_name(std::move(in_proj_name)),
      out_proj_name(std::move(out_proj_name)) {
    // The name parameters were moved from in the initialiser list and hide the members, so the
    // names must be read through this-> here; the bare names would be moved-from strings.
    if (fused_in_proj) {
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, 3 * embed_dim, bias);
    } else {
        blocks[this->q_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, bias);
        blocks[this->k_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, bias);
        blocks[this->v_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_proj_bias);
}

// Self-attention: q, k and v all come from the same x. The fused form runs one layer of width 3 *
// embed_dim and splits its output, the separate form runs three layers; from there on both share
// the same path. The heads are not split here, n_head is handed to ggml_ext_attention_ext.
ggml_tensor* MultiheadAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_tensor *q, *k, *v;
    if (fused_in_proj) {
        auto qkv = split_qkv(ctx->ctx, as<Linear>(blocks[in_proj_name])->forward(ctx, x));
        q = qkv[0];
        k = qkv[1];
        v = qkv[2];
    } else {
        q = as<Linear>(blocks[q_proj_name])->forward(ctx, x);
        k = as<Linear>(blocks[k_proj_name])->forward(ctx, x);
        v = as<Linear>(blocks[v_proj_name])->forward(ctx, x);
    }
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, n_head, mask, false, false, 1.0f, nullptr);
    return as<Linear>(blocks[out_proj_name])->forward(ctx, a);
}

Mlp::Mlp(int64_t in_features, int64_t hidden_features, int64_t out_features, bool bias) {
    // Only exactly -1 selects the default; 0 would be taken as a real width. An omitted
    // out_features follows in_features, not hidden_features: Mlp(768, 3072) maps 768 to 3072 and
    // back to 768.
    hidden_features = hidden_features == -1 ? in_features : hidden_features;
    out_features = out_features == -1 ? in_features : out_features;
    blocks["fc1"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden_features, out_features, bias);
}

ggml_tensor* Mlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["fc1"])->forward(ctx, x);
    x = ggml_ext_gelu(ctx->ctx, x, true);
    return as<Linear>(blocks["fc2"])->forward(ctx, x);
}

GELU::GELU(int64_t dim_in, int64_t dim_out, bool bias) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out, bias);
}

ggml_tensor* GELU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_ext_gelu(ctx->ctx, as<Linear>(blocks["proj"])->forward(ctx, x), true);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out * 2, true);
}

ggml_tensor* GEGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Linear>(blocks["proj"])->forward(ctx, x);  // [2 * dim_out, ...]
    return ggml_ext_geglu(ctx->ctx, h, ctx->cpu_gemm);
}

// Both activations deliver dim * mult features, so "net.2" has the same input width either way.
// With dim 320 and mult 4, GELU projects to 1280, while GEGLU projects to 2560 and its gate halves
// that to 1280. The bias argument reaches GELU and "net.2" but not GEGLU, whose projection has a
// bias regardless.
FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult, Activation activation, bool precision_fix,
                         bool bias) {
    const int64_t inner = dim * mult;
    if (activation == Activation::GELU) {
        blocks["net.0"] = std::make_shared<GELU>(dim, inner, bias);
    } else {
        blocks["net.0"] = std::make_shared<GEGLU>(dim, inner);
    }
    blocks["net.2"] = std::make_shared<Linear>(inner, dim_out, bias, false, false, precision_fix ? 1.0f / 128 : 1.0f);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The flag is set on the layer object itself and must be set before out->forward builds its
    // nodes, otherwise this graph would still use the old setting.
    Linear* out = as<Linear>(blocks["net.2"]);
    if (backend_name_contains(ctx->backend, "Vulkan") || backend_name_contains(ctx->backend, "ROCm")) {
        out->force_prec_f32 = true;
    }
    // The cast to UnaryBlock lets one call serve both GELU and GEGLU, whichever the constructor
    // stored.
    return out->forward(ctx, as<UnaryBlock>(blocks["net.0"])->forward(ctx, x));
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden_size, int frequency_embedding_size, int64_t out_channels)
    : frequency_embedding_size(frequency_embedding_size) {
    // Zero or a negative value means the output is as wide as the hidden layer.
    out_channels = out_channels <= 0 ? hidden_size : out_channels;
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, out_channels, true, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, frequency_embedding_size, 10000, 1.0f);
    e = as<Linear>(blocks["mlp.0"])->forward(ctx, e);
    // In place is possible because the tensor being overwritten is the fresh output of "mlp.0",
    // which has no other reader.
    e = ggml_silu_inplace(ctx->ctx, e);
    return as<Linear>(blocks["mlp.2"])->forward(ctx, e);
}

namespace tavrin::qwen {

TimestepEmbedding::TimestepEmbedding(int64_t in_channels, int64_t embed_dim, int64_t out_dim, bool bias) {
    out_dim = out_dim <= 0 ? embed_dim : out_dim;
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, embed_dim, bias);
    blocks["linear_2"] = std::make_shared<Linear>(embed_dim, out_dim, bias);
}

// The caller's sample is left intact: the in-place SiLU works on the output of "linear_1", not on
// the input.
ggml_tensor* TimestepEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* sample) {
    ggml_tensor* x = as<Linear>(blocks["linear_1"])->forward(ctx, sample);
    x = ggml_silu_inplace(ctx->ctx, x);
    return as<Linear>(blocks["linear_2"])->forward(ctx, x);
}

}  // namespace tavrin::qwen

// One patch size serves all axes. In the 2-D case patch_t stays 1, as there is no time axis to
// divide.
PatchEmbed::PatchEmbed(int patch_size, int64_t in_channels, int64_t embed_dim, bool bias, bool flatten,
                       bool pad_to_patch, bool use_3d)
    : use_3d(use_3d),
      flatten(flatten),
      pad_to_patch(pad_to_patch),
      patch_t(use_3d ? patch_size : 1),
      patch_h(patch_size),
      patch_w(patch_size),
      embed_dim(embed_dim) {
    if (use_3d) {
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, std::make_tuple(patch_t, patch_h, patch_w),
                                                  std::make_tuple(patch_t, patch_h, patch_w), std::make_tuple(0, 0, 0),
                                                  std::make_tuple(1, 1, 1), bias, false);
    } else {
        blocks["proj"] = std::make_shared<Conv2d>(in_channels, embed_dim, std::make_pair(patch_size, patch_size),
                                                  std::make_pair(patch_size, patch_size), std::make_pair(0, 0),
                                                  std::make_pair(1, 1), bias);
    }
}

PatchEmbed::PatchEmbed(std::tuple<int, int, int> patch_size, int64_t in_channels, int64_t embed_dim, bool bias,
                       bool flatten, bool pad_to_patch)
    : use_3d(true),
      flatten(flatten),
      pad_to_patch(pad_to_patch),
      patch_t(std::get<0>(patch_size)),
      patch_h(std::get<1>(patch_size)),
      patch_w(std::get<2>(patch_size)),
      embed_dim(embed_dim) {
    blocks["proj"] = std::make_shared<Conv3d>(in_channels, embed_dim, patch_size, patch_size, std::make_tuple(0, 0, 0),
                                              std::make_tuple(1, 1, 1), bias, false);
}

ggml_tensor* PatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (pad_to_patch) {
        // The outer modulus turns a full extra patch into no padding. With patch 16, an extent of
        // 65 gives (16 - 1) % 16 = 15 and grows to 80, while 64 gives 16 % 16 = 0 and stays as it
        // is.
        auto pad = [](int64_t extent, int patch) { return (int)((patch - extent % patch) % patch); };
        // Dimension 2 is padded only in 3-D, where it is time; in 2-D it holds the channels, and
        // padding it would no longer match the convolution's in_channels. Dimension 3 is left
        // alone in both cases.
        x = ggml_ext_pad(ctx->ctx, x, pad(x->ne[0], patch_w), pad(x->ne[1], patch_h),
                         use_3d ? pad(x->ne[2], patch_t) : 0, 0);
    }
    x = as<UnaryBlock>(blocks["proj"])->forward(ctx, x);
    if (!flatten) {
        return x;
    }
    // The 3-D convolution returns channels and batch merged in dimension 3, so N has to be divided
    // out. An output of [32, 32, 4, 1536] with embed_dim 768 gives 4096 patches and N = 2. In 2-D
    // the channels have their own dimension and N is read directly.
    const int64_t patches = use_3d ? x->ne[0] * x->ne[1] * x->ne[2] : x->ne[0] * x->ne[1];
    const int64_t N = use_3d ? x->ne[3] / embed_dim : x->ne[3];
    x = ggml_reshape_3d(ctx->ctx, x, patches, embed_dim, N);
    // Swaps the patch and channel axes to put the features of one token next to each other; the
    // cont makes that order real in memory.
    return ggml_cont(ctx->ctx, ggml_permute(ctx->ctx, x, 1, 0, 2, 3));
}

// ---------------------------------------------------------------------------------------------
// Residual and resampling blocks

void AlphaBlender::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix) {
    params["mix_factor"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "mix_factor", GGML_TYPE_F32), 1);
}

// The cast comes before the sigmoid so that the result is F32 even if the parameter is held in
// another type. The sigmoid keeps the weight between 0 and 1: a mix_factor of 0 gives an even
// blend of 0.5.
ggml_tensor* AlphaBlender::alpha(GGMLRunnerContext* ctx) {
    return ggml_sigmoid(ctx->ctx, ggml_ext_cast_f32(ctx->ctx, ctx->backend, params["mix_factor"]));
}

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool swap_emb_axes, bool skip_t_emb)
    : channels(channels),
      emb_channels(emb_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      dims(dims),
      skip_t_emb(skip_t_emb),
      swap_emb_axes(swap_emb_axes) {
    GGML_ASSERT(dims == 2 || dims == 3);
    // Makes the main and the skip convolutions for either dims. The skip form has kernel 1 and no
    // padding, the main form pads by half the kernel, so with odd kernels both keep the extents
    // and the final sum in forward fits. With dims 3 only kernel_size.first is used.
    auto make_conv = [&](int64_t in, int64_t out, bool skip) -> std::shared_ptr<GGMLBlock> {
        if (dims == 3) {
            const int kt = skip ? 1 : kernel_size.first;
            return std::make_shared<Conv3d>(in, out, std::make_tuple(kt, 1, 1), std::make_tuple(1, 1, 1),
                                            std::make_tuple(kt / 2, 0, 0), std::make_tuple(1, 1, 1), true, false);
        }
        if (skip) {
            return std::make_shared<Conv2d>(in, out, std::make_pair(1, 1));
        }
        return std::make_shared<Conv2d>(in, out, kernel_size, std::make_pair(1, 1),
                                        std::make_pair(kernel_size.first / 2, kernel_size.second / 2));
    };
    blocks["in_layers.0"] = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"] = make_conv(channels, out_channels, false);
    if (!skip_t_emb) {
        blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels);
    }
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = make_conv(out_channels, out_channels, false);
    // With equal channel counts the input itself is the skip path and no layer exists. The same
    // test guards the lookup in forward, and the two must stay in step.
    if (channels != out_channels) {
        blocks["skip_connection"] = make_conv(channels, out_channels, true);
    }
}

// With dims 3 the frames sit in dimension 1, a layout for which time_convolution prepares the
// weight; it therefore uses the Conv3d as a holder of weight and bias instead of calling its
// forward.
ggml_tensor* ResBlock::conv(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    if (dims == 3) {
        return time_convolution(ctx, as<Conv3d>(blocks[name]), x);
    }
    return as<UnaryBlock>(blocks[name])->forward(ctx, x);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* c = ctx->ctx;
    // A missing embedding is accepted only if the block was built without "emb_layers.1". The
    // reverse is harmless: with skip_t_emb a given emb is simply ignored.
    if (emb == nullptr) {
        GGML_ASSERT(skip_t_emb);
    }
    // This norm is not told that it may overwrite its input, because x is read again for the skip
    // path at the end. The second norm below gets that permission, since its input is an
    // intermediate result with no later use.
    ggml_tensor* h = as<GroupNorm>(blocks["in_layers.0"])->forward(ctx, x, true);
    h = conv(ctx, "in_layers.2", h);
    if (!skip_t_emb) {
        // The SiLU must not be in place: emb belongs to the caller, and VideoResBlock reads it
        // again for its temporal block after this one.
        ggml_tensor* e = as<Linear>(blocks["emb_layers.1"])->forward(ctx, ggml_silu(c, emb));
        if (dims == 2) {
            e = ggml_reshape_4d(c, e, 1, 1, e->ne[0], e->ne[1]);  // [1, 1, C, N]
        } else {
            // The size-1 axes make the addition broadcast over the positions. Without the swap
            // below, e would be ordered channels then frames while h is [A, T, C, B], and the two
            // would not line up.
            e = ggml_reshape_4d(c, e, 1, e->ne[0], e->ne[1], e->ne[2]);  // [1, C, T, B]
            if (swap_emb_axes) {
                e = ggml_cont(c, ggml_permute(c, e, 0, 2, 1, 3));  // [1, T, C, B]
            }
        }
        h = ggml_ext_add_residual(c, h, e);  // per channel and item: joins the convolution's store
    }
    h = as<GroupNorm>(blocks["out_layers.0"])->forward(ctx, h, true, true);
    h = conv(ctx, "out_layers.3", h);
    if (channels != out_channels) {
        x = conv(ctx, "skip_connection", x);
    }
    return ggml_ext_add_residual(c, h, x);
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                             std::pair<int, int> kernel_size, int dims)
    : ResBlock(channels, emb_channels, out_channels, kernel_size, dims, false, false) {
    // Input and output widths are equal, so this block has no skip layer. It runs with dims 3 and
    // swapped embedding axes, which matches the [W * H, T, C, B] layout built in forward.
    blocks["time_stack"] =
        std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, kernel_size, 3, true, false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

ggml_tensor* VideoResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames) {
    ggml_context* c = ctx->ctx;
    // The batch size must be a multiple of num_video_frames, which must not be zero. With 28
    // images and T = 14, B is 2, and a spatial result of [64, 40, 320, 28] is reshaped to [2560,
    // 320, 14, 2] and then permuted to [2560, 14, 320, 2].
    const int64_t W = x->ne[0], H = x->ne[1], T = num_video_frames;
    ggml_tensor* h = ResBlock::forward(ctx, x, emb);  // [W, H, C, T * B]
    const int64_t C = h->ne[2], B = h->ne[3] / T;
    h = ggml_reshape_4d(c, h, W * H, C, T, B);
    h = ggml_cont(c, ggml_permute(c, h, 0, 2, 1, 3));  // [W * H, T, C, B]
    // Splits the merged batch axis of emb into frames and items, because the temporal block reads
    // T from dimension 1 and B from dimension 2.
    ggml_tensor* e = ggml_reshape_4d(c, ggml_ext_cont(c, emb), emb->ne[0], T, B, 1);
    ggml_tensor* t = as<ResBlock>(blocks["time_stack"])->forward(ctx, h, e);
    ggml_tensor* alpha = as<AlphaBlender>(blocks["time_mixer"])->alpha(ctx);
    // Written as t + (h - t) * alpha, so alpha is the weight of the spatial result. For h = 2, t =
    // 4 and alpha = 0.25 this gives 4 - 0.5 = 3.5. The single-element alpha is the second operand
    // because ggml_mul repeats its second operand to the shape of the first.
    ggml_tensor* y = ggml_add(c, t, ggml_mul(c, ggml_sub(c, h, t), alpha));
    y = ggml_cont(c, ggml_permute(c, y, 0, 2, 1, 3));  // [W * H, C, T, B]
    return ggml_reshape_4d(c, y, W, H, C, T * B);
}

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = std::make_shared<Conv2d>(in_channels, out_channels, std::make_pair(3, 3), std::make_pair(1, 1),
                                               std::make_pair(1, 1));
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = std::make_shared<Conv2d>(out_channels, out_channels, std::make_pair(3, 3), std::make_pair(1, 1),
                                               std::make_pair(1, 1));
    // Created only when the widths differ; otherwise forward adds x unchanged.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<Conv2d>(in_channels, out_channels, std::make_pair(1, 1));
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* skip = x;
    // On the CPU the shortcut is taken first, so that the first norm may overwrite x: at the
    // autoencoder's full resolution x is its largest tensor. The sum's first operand is the
    // shortcut, which puts it before the norm in the graph's order.
    const bool early_skip = ctx->cpu_gemm && in_channels != out_channels;
    if (early_skip) {
        skip = as<Conv2d>(blocks["nin_shortcut"])->forward(ctx, x);
    }
    // Overwriting x is allowed only on the early path. With equal channel counts x is itself the
    // skip operand, and on the late path the shortcut still has to read it.
    ggml_tensor* h = as<GroupNorm>(blocks["norm1"])->forward(ctx, x, true, early_skip);
    h = as<Conv2d>(blocks["conv1"])->forward(ctx, h);
    h = as<GroupNorm>(blocks["norm2"])->forward(ctx, h, true, true);
    h = as<Conv2d>(blocks["conv2"])->forward(ctx, h);
    // The in-place sum writes into the shortcut's own output, which has no other reader.
    if (early_skip) {
        // Not joined to conv2's store: that would make the shortcut a later operand of conv2 and
        // schedule it after the norm has overwritten x.
        return ggml_add_inplace(c, skip, h);
    }
    if (in_channels != out_channels) {
        skip = as<Conv2d>(blocks["nin_shortcut"])->forward(ctx, x);
    }
    return ggml_ext_add_residual(c, h, skip);
}

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int time_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    // An embedding width of 0 is fine because skip_t_emb is set and no embedding layer is created.
    // Only the first kernel value matters with dims 3, so the 1 is a filler.
    blocks["time_stack"] =
        std::make_shared<ResBlock>(out_channels, 0, out_channels, std::make_pair(time_kernel_size, 1), 3, false, true);
}

// The factor is a parameter of this block itself, not of an AlphaBlender child, so its name
// follows the prefix directly. Its type starts from what stored_weight_type reports, which is why
// forward casts it before the sigmoid.
void VideoResnetBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    const ggml_type type = stored_weight_type(tensor_storage_map, prefix + "mix_factor", GGML_TYPE_F32);
    params["mix_factor"] = ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "mix_factor", type), 1);
}

ggml_tensor* VideoResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1];
    x = ResnetBlock::forward(ctx, x);
    // All N images are taken as consecutive frames of a single video; images of several videos in
    // one batch would be mixed along the time axis.
    ggml_tensor* s = frames_inner(c, x);  // [W * H, N, C, 1]
    ggml_tensor* t = as<ResBlock>(blocks["time_stack"])->forward(ctx, s, nullptr);
    ggml_tensor* alpha = ggml_sigmoid(c, ggml_ext_cast_f32(c, ctx->backend, params["mix_factor"]));
    // Here alpha weights the temporal result, the opposite of VideoResBlock: s = 2, t = 4 and
    // alpha = 0.25 give 2 + 0.5 = 2.5. Because s is read by the temporal block, the difference and
    // the sum, none of these steps may overwrite it.
    ggml_tensor* y = ggml_add(c, s, ggml_mul(c, ggml_sub(c, t, s), alpha));
    return frames_outer(c, y, W, H);
}

// The bias argument applies to the spatial convolution alone; the temporal one is created with a
// bias in any case. It works on the spatial output, so both its widths are out_channels.
AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int time_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias) {
    blocks["time_mix_conv"] = std::make_shared<Conv3d>(
        out_channels, out_channels, std::make_tuple(time_kernel_size, 1, 1), std::make_tuple(1, 1, 1),
        std::make_tuple(time_kernel_size / 2, 0, 0), std::make_tuple(1, 1, 1), true, false);
}

ggml_tensor* AE3DConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = Conv2d::forward(ctx, x);
    // Read after the spatial convolution, since its stride, padding and kernel may change the size
    // that frames_outer has to restore.
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* s = frames_inner(c, x);
    s = time_convolution(ctx, as<Conv3d>(blocks["time_mix_conv"]), s);
    return frames_outer(c, s, W, H);
}

UpSampleBlock::UpSampleBlock(int channels, int out_channels) {
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::make_pair(3, 3), std::make_pair(1, 1),
                                              std::make_pair(1, 1));
}

ggml_tensor* UpSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The doubling happens inside forward_upsampled; calling the plain forward here would leave
    // the size unchanged.
    return as<Conv2d>(blocks["conv"])->forward_upsampled(ctx, x);
}

// The flag decides the child's name as well as its padding, so forward has to branch on the same
// flag. Both forms take 64 to 32, but odd sizes differ: 65 becomes 33 with "op" and 32 with
// "conv".
DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool asymmetric_pad) : asymmetric_pad(asymmetric_pad) {
    blocks[asymmetric_pad ? "conv" : "op"] =
        std::make_shared<Conv2d>(channels, out_channels, std::make_pair(3, 3), std::make_pair(2, 2),
                                 asymmetric_pad ? std::make_pair(0, 0) : std::make_pair(1, 1));
}

ggml_tensor* DownSampleBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (asymmetric_pad) {
        // The convolution has no padding of its own in this mode. Without the extra column and
        // row, a width of 64 would shrink to 31 instead of 32.
        x = ggml_ext_pad(ctx->ctx, x, 1, 1, 0, 0, ctx->circular_x, ctx->circular_y);
        return as<Conv2d>(blocks["conv"])->forward(ctx, x);
    }
    return as<Conv2d>(blocks["op"])->forward(ctx, x);
}
