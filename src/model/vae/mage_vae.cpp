/*
 * Turns images into 256-channel moments at 1/16 of their size, samples 128-channel latents from
 * them, and turns latents back into images. Both networks run in a single pass at timestep zero,
 * with zeros where a noisy input would go. Decoding first computes a feature map from the latent,
 * refines it as one token per 16 x 16 patch, and then computes the patch's pixels from that token,
 * the features and a fixed cosine basis. The runner must be constructed successfully before a
 * request is accepted; each request then builds its own graph from the shared model.
 */
#include "model/vae/mage_vae.h"

#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::mage_vae {

namespace {

constexpr int kTimestepDim = 256;
constexpr float kNormEps = 1e-6f;

using tavrin::graph_prelude::as;

ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    // Without an adapter the stored tensor is used as it is. With one, the full name selects the
    // patch, so callers must pass the prefix too.
    if (w == nullptr || !ctx->weight_adapter) {
        return w;
    }
    return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, name);
}

// v for an element-wise operation with x: a vector of one value per row ([1, 1, C, N] beside
// [W, H, C, N]) is first repeated along the row, so ggml's operation runs over whole rows instead of
// value by value (the same values, several times faster on the CPU).
ggml_tensor* rows_of(ggml_context* c, ggml_tensor* v, const ggml_tensor* x) {
    // A [1, 1, C, N] vector beside a map of width W becomes [W, 1, C, N]; the height is left to
    // ggml's broadcasting. A tensor that already has rows passes through unchanged.
    if (v->ne[0] != 1 || x->ne[0] == 1) {
        return v;
    }
    return ggml_repeat_4d(c, v, x->ne[0], v->ne[1], v->ne[2], v->ne[3]);
}

// x * (scale + 1) + shift, scale and shift broadcast.
ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    ggml_tensor* gain = ggml_scale_bias(c, scale, 1.0f, 1.0f);  // scale + 1, exactly
    return ggml_add(c, ggml_mul(c, x, rows_of(c, gain, x)), rows_of(c, shift, x));
}

// Zero timesteps [N].
ggml_tensor* zero_timesteps(ggml_context* c, int64_t n) {
    // The zeros come as a 4-D tensor, while the embedding takes a plain vector of one timestep per
    // image.
    return ggml_reshape_1d(c, ggml_ext_zeros(c, n, 1, 1, 1), n);
}

}  // namespace

std::string MageVAEConfig::check() const {
    // The lower bound is needed besides the remainder, because a width of 0 would also divide
    // evenly.
    if (width < 32 || width % 32 != 0) {
        return "the decoder width must be a multiple of 32 (the group norm's groups), not " + std::to_string(width);
    }
    if (encoder_width < 1 || blocks < 1 || pixel_features < 1 || noise_channels < 1 || window < 1) {
        return "the widths, the block count and the window must be positive";
    }
    // An empty string means the configuration is accepted; construct treats other text as the
    // reason to stop.
    return {};
}

std::vector<float> cosine_basis() {
    constexpr float kPi = 3.1415927f;
    float f[8];
    for (int k = 0; k < 8; ++k) {
        // The eight frequencies run evenly from 0 to 8 in steps of 8/7.
        f[k] = ((float)k * 8.0f) / 7.0f;
    }
    std::vector<float> basis((size_t)(kCosineFeatures * kPatchPixels), 0.0f);
    for (int i = 0; i < kPatch; ++i) {
        // Dividing by 15 places the first and last pixel of a patch exactly at 0 and 1.
        const float ti = (float)i / 15.0f;
        for (int j = 0; j < kPatch; ++j) {
            const float tj = (float)j / 15.0f;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    // Products of high frequencies are damped: the weight is 1 when either
                    // frequency is 0 and falls to 1 / 65 when both are 8.
                    const float c = 1.0f / (1.0f + f[u] * f[v]);
                    const float row = std::cos((f[u] * ti) * kPi);
                    const float col = std::cos((f[v] * tj) * kPi);
                    // Feature u + 8 v is fastest, then the column j, then the row i, matching a
                    // ggml tensor [64, 256]. Row 1, column 2, v = 3, u = 4 lands at (18 * 8 + 3) *
                    // 8 + 4 = 1180. Here u varies along the rows and v along the columns.
                    basis[(size_t)(((i * kPatch + j) * 8 + v) * 8 + u)] = (row * col) * c;
                }
            }
        }
    }
    return basis;
}

// ---- shared blocks ----------------------------------------------------------------------------------

void LayerNorm2d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& pfx) {
    // The prefix is kept because forward needs the full weight names to look up patches.
    prefix = pfx;
    (void)tensor_storage_map;
    // A norm without affine parameters declares no weights; its scale and shift come from the
    // modulation instead.
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    }
}

ggml_tensor* LayerNorm2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = affine ? patched(ctx, params["weight"], prefix + "weight") : nullptr;
    ggml_tensor* b = affine ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
    // Over the channels of every pixel, in place on the CPU (no permuted copies).
    return ggml_ext_channel_layer_norm(c, x, w, b, kNormEps, ctx->cpu_gemm);
}

class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t width) {
        // The names skip index 1, the place of the activation, which has no weights.
        blocks["mlp.0"] = std::make_shared<Linear>(kTimestepDim, width);
        blocks["mlp.2"] = std::make_shared<Linear>(width, width);
    }

    // t [N] -> [width, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
        ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, kTimestepDim, 10000, 1.0f);
        e = as<Linear>(blocks["mlp.0"])->forward(ctx, e);
        e = ggml_silu_inplace(ctx->ctx, e);
        return as<Linear>(blocks["mlp.2"])->forward(ctx, e);
    }
};

// A 1x1 convolution whose weight and bias the block also reads directly (for the product forms of
// the channel attention).
class PointwiseConv : public Conv2d {
public:
    PointwiseConv(int64_t in, int64_t out) : Conv2d(in, out, std::pair{1, 1}) {}
    ggml_tensor* weight() { return params["weight"]; }
    ggml_tensor* bias_tensor() { return params["bias"]; }
};

// A linear layer of the conditioning vector whose weight and bias the block reads directly.
class VectorLinear : public Linear {
public:
    VectorLinear(int64_t in, int64_t out) : Linear(in, out) {}
    ggml_tensor* weight() { return params["weight"]; }
    ggml_tensor* bias_tensor() { return params["bias"]; }
};

// The DiCo block: a mixer (1x1 conv, depthwise 3x3, GELU, channel attention, 1x1 conv) and a 4x
// feed-forward, each after its norm. Modulated (shift, scale, gate per half from "adaLN_modulation.1"
// of SiLU(cond), norms without parameters) or not (affine norms, plain residuals).
//
// On the CPU the block's steps join its convolutions: the modulation joins the norm, GELU the
// depthwise convolution's and "conv4"'s stores, the channel attention's scale the reading of
// "conv3"'s input, and the gates and residuals the stores of "conv3" and "conv5" (ggml_ext_*; without
// the CPU the same steps run as ggml operations).
class DiCoBlock : public GGMLBlock {
public:
    DiCoBlock(int64_t channels, bool modulated_in) : modulated(modulated_in) {
        const int64_t C = channels;
        blocks["conv1"] = std::make_shared<Conv2d>(C, C, std::pair{1, 1});
        // One group per channel makes this convolution depthwise, and padding by 1 keeps the width
        // and height, so the residual can be added later.
        blocks["conv2"] =
            std::make_shared<Conv2d_grouped>(C, C, (int)C, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
        blocks["conv3"] = std::make_shared<PointwiseConv>(C, C);
        blocks["ca.1"] = std::make_shared<PointwiseConv>(C, C);
        blocks["conv4"] = std::make_shared<Conv2d>(C, 4 * C, std::pair{1, 1});
        blocks["conv5"] = std::make_shared<Conv2d>(4 * C, C, std::pair{1, 1});
        // A modulated block takes scale and shift from the conditioning, so its norms carry none
        // of their own.
        blocks["norm1"] = std::make_shared<LayerNorm2d>(C, !modulated);
        blocks["norm2"] = std::make_shared<LayerNorm2d>(C, !modulated);
        if (modulated) {
            blocks["adaLN_modulation.1"] = std::make_shared<VectorLinear>(C, 6 * C);
        }
    }

    // x [W, H, C, N], silu_cond = SiLU(cond) [C, N] (null for the unmodulated block).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* silu_cond) {
        ggml_context* c = ctx->ctx;
        // Here silu_cond is not read, so callers may pass null. The last argument of mixer and ffn
        // is the map before its norm, the one the residual is added to.
        if (!modulated) {
            x = mixer(ctx, unary(ctx, "norm1", x), nullptr, x);
            return ffn(ctx, unary(ctx, "norm2", x), nullptr, x);
        }
        // With a weight adapter the layer's own forward runs, so that patches apply; the direct
        // product reads the stored weight and would miss them.
        auto* ada = as<VectorLinear>(blocks["adaLN_modulation.1"]);
        // [6C, N]
        ggml_tensor* m = ctx->weight_adapter
                             ? ada->forward(ctx, silu_cond)
                             : ggml_ext_matvec(c, ada->weight(), silu_cond, ada->bias_tensor(), false, ctx->cpu_gemm);
        // Within a row of 6C floats chunk i starts at i * C: for C = 4, gate1 starts at float 8,
        // byte 32. The views keep the row stride of m, so with several images each reads its own
        // row.
        const int64_t C = x->ne[2], N = x->ne[3];
        // Chunk i of the six (shift1, scale1, gate1, shift2, scale2, gate2), read in place: [C, N].
        auto chunk = [&](int i) { return ggml_view_2d(c, m, C, N, m->nb[1], (size_t)i * C * sizeof(float)); };
        // The norm takes the scale before the shift, hence chunk 1 before chunk 0.
        ggml_tensor* h = ggml_ext_channel_layer_norm_modulated(c, x, chunk(1), chunk(0), kNormEps, ctx->cpu_gemm);
        x = mixer(ctx, h, chunk(2), x);
        // The second norm must read the x that the mixer has just updated, since the feed-forward
        // builds on its result.
        h = ggml_ext_channel_layer_norm_modulated(c, x, chunk(4), chunk(3), kNormEps, ctx->cpu_gemm);
        return ffn(ctx, h, chunk(5), x);
    }

    bool modulated;

private:
    ggml_tensor* unary(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x) {
        return as<UnaryBlock>(blocks[name])->forward(ctx, x);
    }
    // r + y * gate, or r + y without a gate.
    static ggml_tensor* join(ggml_context* c, ggml_tensor* y, ggml_tensor* gate, ggml_tensor* r) {
        return gate != nullptr ? ggml_ext_gain_add(c, y, gate, r) : ggml_ext_add_residual(c, y, r);
    }
    // The channel attention's scale of h [W, H, C, N]: sigmoid("ca.1"(mean of h over the pixels)), [C, N].
    ggml_tensor* attention_scale(GGMLRunnerContext* ctx, ggml_tensor* h) {
        ggml_context* c = ctx->ctx;
        const int64_t C = h->ne[2], N = h->ne[3];
        ggml_tensor* a = ggml_ext_plane_mean(c, h, ctx->cpu_gemm);  // [C, N]
        auto* ca = as<PointwiseConv>(blocks["ca.1"]);
        // The layer's forward needs a 4-D map, so the means become an image of one pixel with C
        // channels, and the sigmoid is a separate step. The direct product below takes the vector
        // as it is.
        if (ctx->weight_adapter) {
            a = ca->forward(ctx, ggml_reshape_4d(c, a, 1, 1, C, N));
            return ggml_reshape_2d(c, ggml_sigmoid(c, a), C, N);
        }
        // A 1x1 convolution of a single position is a matrix-vector product.
        return ggml_ext_matvec(c, ca->weight(), a, ca->bias_tensor(), true, ctx->cpu_gemm);
    }
    ggml_tensor* mixer(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* gate, ggml_tensor* r) {
        ggml_context* c = ctx->ctx;
        // The attention scale is taken from the map after GELU, and the same map is then scaled by
        // it, so h must stay unchanged between the two uses.
        h = ggml_ext_gelu_f32_after(c, unary(ctx, "conv2", unary(ctx, "conv1", h)), ctx->cpu_gemm);
        ggml_tensor* a = attention_scale(ctx, h);
        auto* conv3 = as<PointwiseConv>(blocks["conv3"]);
        ggml_tensor* y = nullptr;
        // The adapter route multiplies the whole map before conv3. The other hands the scale to
        // the convolution, which applies it while reading its input and so needs no scaled copy.
        if (ctx->weight_adapter) {
            const int64_t C = h->ne[2], N = h->ne[3];
            y = conv3->forward(ctx,
                               ggml_mul(c, h, ggml_repeat_4d(c, ggml_reshape_4d(c, a, 1, 1, C, N), h->ne[0], 1, C, N)));
        } else {
            y = ggml_ext_conv_2d_scaled_input(c, h, a, conv3->weight(), conv3->bias_tensor(), 1, 1, 0, 0, 1, 1,
                                              ctx->cpu_gemm);
        }
        return join(c, y, gate, r);
    }
    ggml_tensor* ffn(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* gate, ggml_tensor* r) {
        // conv4 widens the map to 4C channels and conv5 brings it back to C, so that join can add
        // the residual.
        ggml_tensor* y = ggml_ext_gelu_f32_after(ctx->ctx, unary(ctx, "conv4", h), ctx->cpu_gemm);
        return join(ctx->ctx, unary(ctx, "conv5", y), gate, r);
    }
};

// ---- encoder ------------------------------------------------------------------------------------

class DConvEncoder : public UnaryBlock {
public:
    explicit DConvEncoder(const MageVAEConfig& cfg) : blocks_count(cfg.blocks) {
        const int64_t E = cfg.encoder_width, C = cfg.width;
        // Kernel and stride are both the patch size, so patches do not overlap: a 512 x 768 image
        // becomes a 32 x 48 map.
        blocks["patch_cond_embed"] =
            std::make_shared<Conv2d>(3, E, std::pair{kPatch, kPatch}, std::pair{kPatch, kPatch});
        // These two blocks run at the encoder width E before the projection to C, and take no
        // conditioning.
        for (int i = 0; i < 2; ++i) {
            blocks["head_blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(E, false);
        }
        blocks["proj_down"] = std::make_shared<Conv2d>(E, C, std::pair{1, 1});
        blocks["z_proj"] = std::make_shared<Conv2d>(kLatentChannels, C, std::pair{1, 1});
        // The input has 2C channels because the image features and the projected latent are joined
        // along the channels.
        blocks["fuse_proj"] = std::make_shared<Conv2d>(2 * C, C, std::pair{1, 1});
        blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(C);
        for (int i = 0; i < cfg.blocks; ++i) {
            blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(C, true);
        }
        blocks["norm_out"] = std::make_shared<LayerNorm2d>(C, true);
        blocks["proj_out"] = std::make_shared<Conv2d>(C, kMomentChannels, std::pair{1, 1});
    }

    // x [W, H, 3, N] -> [W / 16, H / 16, 256, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_context* c = ctx->ctx;
        auto unary = [&](const std::string& name, ggml_tensor* t) {
            return as<UnaryBlock>(blocks[name])->forward(ctx, t);
        };
        ggml_tensor* f = unary("patch_cond_embed", x);  // [w, h, E, N]
        for (int i = 0; i < 2; ++i) {
            f = as<DiCoBlock>(blocks["head_blocks." + std::to_string(i)])->forward(ctx, f, nullptr);
        }
        f = unary("proj_down", f);
        const int64_t w = f->ne[0], h = f->ne[1], N = f->ne[3];
        // From a zero input z_proj can give no more than its bias, the same at each position. It
        // is still computed, because fuse_proj expects those C channels.
        ggml_tensor* z = unary("z_proj", ggml_ext_zeros(c, w, h, kLatentChannels, N));  // the zero noisy latent
        // The order of the two maps matters: fuse_proj has separate weights for the first and the
        // last C channels.
        f = unary("fuse_proj", ggml_ext_concat(c, f, z, 2, ctx->cpu_gemm));
        ggml_tensor* cond = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, zero_timesteps(c, N));
        cond = ggml_silu(c, cond);  // every block's modulation reads SiLU(cond)
        for (int i = 0; i < blocks_count; ++i) {
            // The blocks share one activated conditioning vector per image, and each derives its
            // own six chunks from it.
            f = as<DiCoBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, f, cond);
        }
        return unary("proj_out", unary("norm_out", f));
    }

    int blocks_count;
};

// ---- latent feature decoder ---------------------------------------------------------------------

ggml_tensor* replicate_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t pad_w, int64_t pad_h) {
    ggml_context* c = ctx->ctx;
    // Ten columns with pad_w = 6 become sixteen, the last six being copies of column 9. With no
    // padding asked for on either side, x itself is returned.
    if (pad_w > 0) {
        const int64_t W = x->ne[0];
        ggml_tensor* last = ggml_view_4d(c, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                         (size_t)(W - 1) * x->nb[0]);
        last = ggml_repeat_4d(c, ggml_cont(c, last), pad_w, x->ne[1], x->ne[2], x->ne[3]);
        x = ggml_concat(c, x, last, 0);
    }
    // Height follows width, so the last row read here already includes the added columns and the
    // corner is filled as well.
    if (pad_h > 0) {
        const int64_t H = x->ne[1];
        ggml_tensor* last = ggml_view_4d(c, x, x->ne[0], 1, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                         (size_t)(H - 1) * x->nb[1]);
        last = ggml_repeat_4d(c, ggml_cont(c, last), x->ne[0], pad_h, x->ne[2], x->ne[3]);
        x = ggml_concat(c, x, last, 1);
    }
    return x;
}

class MageResnetBlock : public UnaryBlock {
public:
    explicit MageResnetBlock(int64_t C) {
        blocks["norm1"] = std::make_shared<GroupNorm32>(C);
        blocks["conv1"] = std::make_shared<Conv2d>(C, C, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
        blocks["norm2"] = std::make_shared<GroupNorm32>(C);
        blocks["conv2"] = std::make_shared<Conv2d>(C, C, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_tensor* h = as<GroupNorm>(blocks["norm1"])->forward(ctx, x, true);
        h = as<Conv2d>(blocks["conv1"])->forward(ctx, h);
        h = as<GroupNorm>(blocks["norm2"])->forward(ctx, h, true, true);
        h = as<Conv2d>(blocks["conv2"])->forward(ctx, h);
        // Both convolutions pad by 1 and keep C channels, so the sum needs no projection of x.
        return ggml_add(ctx->ctx, x, h);
    }
};

// Self-attention within separate square windows of the map, added back to its input. The map is
// extended to whole windows by repeating its last column and row, attended window by window and
// cropped to its old size, so the cost grows with the number of windows and not with the square of
// the area.
class MageAttnBlock : public UnaryBlock {
public:
    MageAttnBlock(int64_t C, int window) : channels(C), window_size(window) {
        blocks["norm"] = std::make_shared<GroupNorm32>(C);
        for (const char* name : {"q", "k", "v", "proj_out"}) {
            blocks[name] = std::make_shared<Conv2d>(C, C, std::pair{1, 1});
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_context* c = ctx->ctx;
        const int64_t p = window_size;
        const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
        // The outer remainder turns a full window of padding into none: with p = 16, W = 20 gives
        // 12 and W = 32 gives (16 - 0) % 16 = 0.
        const int64_t pad_w = (p - W % p) % p, pad_h = (p - H % p) % p;
        // For a 20 x 32 map and p = 16 the extended map is 32 x 32, which makes L = 4 windows.
        const int64_t Wp = W + pad_w, Hp = H + pad_h, L = (Wp / p) * (Hp / p);
        // Normalising before the extension keeps the repeated border out of the group statistics.
        ggml_tensor* h = as<GroupNorm>(blocks["norm"])->forward(ctx, x);
        // The projections of the map before its extension; each window's p * p positions in
        // row-major order with C features: [C, p * p, L * N].
        auto windows = [&](const char* name) {
            ggml_tensor* t = replicate_pad(ctx, as<Conv2d>(blocks[name])->forward(ctx, h), pad_w, pad_h);
            t = dit_patchify(c, t, (int)p, (int)p, false);  // [C * p * p, L, N], C fastest
            // Each window becomes an item of the batch, so attention cannot reach from one window
            // or image into another.
            return ggml_reshape_3d(c, t, C, p * p, L * N);
        };
        ggml_tensor* q = windows("q");
        ggml_tensor* k = windows("k");
        ggml_tensor* v = windows("v");
        // The repeated border positions take part as keys and values like the real ones; their own
        // outputs are cut off below.
        ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f);
        o = ggml_reshape_3d(c, ggml_cont(c, o), C * p * p, L, N);
        // This reverses the window split and needs the number of windows down before the number
        // across.
        o = dit_unpatchify(c, o, Hp / p, Wp / p, (int)p, (int)p, false);  // [W', H', C, N]
        if (pad_h > 0) {
            // The padding was added at the end of each axis, so keeping the first H rows and W
            // columns restores the original positions.
            o = ggml_ext_slice(c, o, 1, 0, H);
        }
        if (pad_w > 0) {
            o = ggml_ext_slice(c, o, 0, 0, W);
        }
        return ggml_add(c, x, as<Conv2d>(blocks["proj_out"])->forward(ctx, o));
    }

    int64_t channels;
    int window_size;
};

class Decoder : public UnaryBlock {
public:
    explicit Decoder(const MageVAEConfig& cfg) {
        const int64_t C = cfg.width;
        blocks["conv_in"] =
            std::make_shared<Conv2d>(kLatentChannels, C, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
        for (int i = 0; i < 5; ++i) {
            std::shared_ptr<GGMLBlock> b;
            // Blocks 0, 2 and 4 are residual and blocks 1 and 3 attend, so every attention block
            // lies between two convolutional ones, which carry information across window borders.
            if (i % 2 == 0) {
                b = std::make_shared<MageResnetBlock>(C);
            } else {
                b = std::make_shared<MageAttnBlock>(C, cfg.window);
            }
            blocks["block." + std::to_string(i)] = b;
        }
        blocks["norm_out"] = std::make_shared<GroupNorm32>(C);
        blocks["conv_out"] = std::make_shared<Conv2d>(C, C, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
    }

    // z [w, h, 128, N] -> [w, h, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override {
        ggml_tensor* h = as<Conv2d>(blocks["conv_in"])->forward(ctx, z);
        for (int i = 0; i < 5; ++i) {
            h = as<UnaryBlock>(blocks["block." + std::to_string(i)])->forward(ctx, h);
        }
        h = as<GroupNorm>(blocks["norm_out"])->forward(ctx, h, true);
        // The result keeps the latent's width and height; enlarging to pixels is left to the
        // caller.
        return as<Conv2d>(blocks["conv_out"])->forward(ctx, h);
    }
};

// ---- pixel decoder ------------------------------------------------------------------------------

class MLPResBlock : public GGMLBlock {
public:
    explicit MLPResBlock(int64_t F) {
        blocks["in_ln"] = std::make_shared<LayerNorm>(F, kNormEps);
        blocks["mlp.0"] = std::make_shared<Linear>(F, F);
        blocks["mlp.2"] = std::make_shared<Linear>(F, F);
        // The 3F outputs are the shift, the scale and the gate for one pixel's F features.
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(F, 3 * F);
    }

    // x, cond [F, 256 L, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
        ggml_context* c = ctx->ctx;
        auto lin = [&](const char* name, ggml_tensor* t) { return as<Linear>(blocks[name])->forward(ctx, t); };
        // The activation is applied here because this conditioning arrives raw, unlike that of the
        // DiCo blocks, which is activated once for all of them.
        std::vector<ggml_tensor*> m = ggml_ext_chunk(c, lin("adaLN_modulation.1", ggml_silu(c, cond)), 3, 0);
        ggml_tensor* h = modulate(c, as<LayerNorm>(blocks["in_ln"])->forward(ctx, x), m[0], m[1]);
        h = lin("mlp.2", ggml_silu(c, lin("mlp.0", h)));
        // The gate multiplies the branch alone, so a gate of 0 passes x through unchanged.
        return ggml_add(c, x, ggml_mul(c, m[2], h));
    }
};

class DConvDenoiser : public GGMLBlock {
public:
    explicit DConvDenoiser(const MageVAEConfig& cfg)
        : blocks_count(cfg.blocks), features(cfg.pixel_features), width(cfg.width) {
        const int64_t C = cfg.width, F = cfg.pixel_features;
        blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(C);
        // Each latent position yields F features for each of its 256 pixels, all held in the
        // channels of one position.
        blocks["y_embedder_x"] = std::make_shared<Conv2d>(C, kPatchPixels * F, std::pair{1, 1});
        // The input width is the sum of three zero colour channels, F features and the cosine
        // basis; forward joins them in this order.
        blocks["x_embedder.embedder.0"] = std::make_shared<Linear>(3 + F + kCosineFeatures, F);
        // The last argument leaves out the bias, so the zero image forward passes in gives a zero
        // map.
        blocks["s_embedder.proj1"] =
            std::make_shared<Conv2d>(3, cfg.noise_channels, std::pair{kPatch, kPatch}, std::pair{kPatch, kPatch},
                                     std::pair{0, 0}, std::pair{1, 1}, false);
        blocks["s_embedder.proj2"] = std::make_shared<Conv2d>(cfg.noise_channels + C, C, std::pair{1, 1});
        for (int i = 0; i < cfg.blocks; ++i) {
            blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(C, true);
        }
        blocks["dec_net.cond_embed"] = std::make_shared<Linear>(C, kPatchPixels * F);
        blocks["dec_net.input_proj"] = std::make_shared<Linear>(F, F);
        for (int i = 0; i < 3; ++i) {
            blocks["dec_net.res_blocks." + std::to_string(i)] = std::make_shared<MLPResBlock>(F);
        }
        blocks["final_layer.norm"] = std::make_shared<RMSNorm>(F, kNormEps);
        blocks["final_layer.linear"] = std::make_shared<Linear>(F, 3);
        blocks["y_embedder.decoder"] = std::make_shared<Decoder>(cfg);
    }

    // z [w, h, 128, N], basis [64, 256, 1] -> image [16 w, 16 h, 3, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis) {
        ggml_context* c = ctx->ctx;
        auto unary = [&](const std::string& name, ggml_tensor* t) {
            return as<UnaryBlock>(blocks[name])->forward(ctx, t);
        };
        const int64_t w = z->ne[0], h = z->ne[1], N = z->ne[3], L = w * h, F = features, P = kPatchPixels;

        // This map is used twice: joined into the token branch and, through y_embedder_x, as
        // features of the single pixels.
        ggml_tensor* y = unary("y_embedder.decoder", z);  // [w, h, C, N]
        // The zero image has the full output size because proj1 shrinks it by 16, back to the w x
        // h of y for the join.
        ggml_tensor* img = ggml_ext_zeros(c, kPatch * w, kPatch * h, 3, N);
        ggml_tensor* cond = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, zero_timesteps(c, N));
        cond = ggml_silu(c, cond);                        // every block's modulation reads SiLU(cond)
        ggml_tensor* s = unary("s_embedder.proj1", img);  // [w, h, noise_channels, N]
        ggml_tensor* u = unary("s_embedder.proj2", ggml_ext_concat(c, s, y, 2, ctx->cpu_gemm));
        for (int i = 0; i < blocks_count; ++i) {
            u = as<DiCoBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, u, cond);
        }
        // One token per latent position: index column + w * row + L * image.
        ggml_tensor* tokens = ggml_cont(c, ggml_permute(c, u, 1, 2, 0, 3));  // [C, w, h, N]
        // Memory runs over channels, then columns, rows and images, so merging the last three
        // gives one row per token in the order dit_unpatchify reads at the end.
        tokens = ggml_reshape_2d(c, tokens, width, L * N);

        // Output channel p + 256 f of y_embedder_x is feature f of pixel p.
        ggml_tensor* yx = ggml_reshape_4d(c, unary("y_embedder_x", y), L, P, F, N);
        // Here the pixel index is the faster one within the channels (channel 259 is feature 1 of
        // pixel 3), so the features must be moved to the front. The output of cond_embed already
        // has them there and only needs a reshape.
        yx = ggml_cont(c, ggml_permute(c, yx, 2, 1, 0, 3));  // [F, 256, L, N]
        yx = ggml_reshape_3d(c, yx, F, P, L * N);
        ggml_tensor* input = ggml_concat(c, ggml_ext_zeros(c, 3, P, L * N), yx, 0);
        // The basis depends on the position within a patch alone, so the same 256 rows are
        // repeated for every token.
        input = ggml_concat(c, input, ggml_repeat_4d(c, basis, kCosineFeatures, P, L * N, 1), 0);  // [3+F+64, ...]
        // The pixels of an image as the rows of one item ([.., 256 L, N]), so the per-pixel layers
        // run as products over a million rows instead of L products of 256.
        input = ggml_reshape_3d(c, input, input->ne[0], P * L, N);

        // From here on each pixel is computed by itself; neighbours influence it only through the
        // features and the token made above.
        ggml_tensor* hp = unary("dec_net.input_proj", unary("x_embedder.embedder.0", input));  // [F, 256 L, N]
        // Element f + F p of cond_embed is the conditioning feature f of pixel p.
        ggml_tensor* pc = ggml_reshape_3d(c, unary("dec_net.cond_embed", tokens), F, P * L, N);
        for (int i = 0; i < 3; ++i) {
            // Row k of hp and row k of pc must belong to the same pixel, which holds because both
            // order pixels within a token first and tokens second.
            hp = as<MLPResBlock>(blocks["dec_net.res_blocks." + std::to_string(i)])->forward(ctx, hp, pc);
        }
        ggml_tensor* rgb = unary("final_layer.linear", unary("final_layer.norm", hp));  // [3, 256 L, N]
        // Pixel p of the token at patch (cx, ry) lands at (16 cx + p mod 16, 16 ry + p / 16).
        rgb = ggml_reshape_3d(c, rgb, 3 * P, L, N);
        // Rows of patches come before columns in this call. Pixel 37 of the token at column 1, row
        // 2 has offset (5, 2) and lands at (16 + 5, 32 + 2) = (21, 34).
        return dit_unpatchify(c, rgb, h, w, kPatch, kPatch, false);
    }

    int blocks_count;
    int64_t features;
    int64_t width;
};

// ---- the model and the runner -------------------------------------------------------------------

class MageVAEModel : public GGMLBlock {
public:
    explicit MageVAEModel(const MageVAEConfig& cfg) {
        // These names become part of the weight names, so changing one breaks the match with
        // stored weights.
        blocks["student.dconv_encoder"] = std::make_shared<DConvEncoder>(cfg);
        blocks["pipeline"] = std::make_shared<DConvDenoiser>(cfg);
    }
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
        return as<DConvEncoder>(blocks["student.dconv_encoder"])->forward(ctx, x);
    }
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis) {
        return as<DConvDenoiser>(blocks["pipeline"])->forward(ctx, z, basis);
    }
};

MageVAERunner::MageVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager)
    : VAE(VERSION_MAGE_FLOW, backend, prefix, std::move(weight_manager)) {
    construct(tensor_storage_map);
}

MageVAERunner::MageVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager,
                             const MageVAEConfig& cfg)
    : VAE(VERSION_MAGE_FLOW, backend, prefix, std::move(weight_manager)), config(cfg) {
    // The configuration is set in the initialiser list because construct reads it at once, both
    // for its check and for the layer widths.
    construct(tensor_storage_map);
}

MageVAERunner::~MageVAERunner() = default;

void MageVAERunner::construct(const TensorStorageMap& tensor_storage_map) {
    // The check comes before the model is created, since layer sizes are derived from these
    // numbers. On failure the model stays null and the reason remains in init_error.
    init_error = config.check();
    if (!init_error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), init_error.c_str());
        return;
    }
    model = std::make_shared<MageVAEModel>(config);
    // An empty result means the weights fit. Otherwise the model object remains but init_ok is not
    // set, so check_request turns requests away.
    init_error = tavrin::network_weights::build(*model, get_params_ctx(), tensor_storage_map, param_prefix);
    if (!init_error.empty()) {
        LOG_ERROR("%s: the weights cannot be used: %s", get_desc().c_str(), init_error.c_str());
        return;
    }
    // The basis depends on fixed sizes alone, so it is computed once here and used again by each
    // decode graph.
    patch_cosine_basis = cosine_basis();
    init_ok = true;
}

void MageVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // After a refused configuration there is no model, and the map is left as it was.
    if (model != nullptr) {
        model->get_param_tensors(tensors, param_prefix);
    }
}

bool MageVAERunner::check_request(const tavrin::Tensor<float>& z, bool decode_graph) {
    const char* desc = "mage_vae";
    if (!init_ok) {
        LOG_ERROR("%s: the network was not built", desc);
        return false;
    }
    const int64_t rank = z.dim();
    // The rank is tested before the first three sizes are read, so a shorter shape is never
    // indexed past its end. Rank 3 stands for a single image or latent.
    if (rank != 3 && rank != 4) {
        LOG_ERROR("%s: input of shape %s; an image or latent [W, H, C, N] is needed", desc,
                  tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    const int64_t W = z.shape()[0], H = z.shape()[1], C = z.shape()[2];
    if (z.numel() == 0) {
        LOG_ERROR("%s: an empty input of shape %s", desc, tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    // A latent needs the right channel count and at least one value; there is no lower bound on
    // its sides, because the attention extends small maps to a full window.
    if (decode_graph) {
        if (C != kLatentChannels) {
            LOG_ERROR("%s: a latent of %lld channels; this autoencoder decodes %lld", desc, (long long)C,
                      (long long)kLatentChannels);
            return false;
        }
        return true;
    }
    if (C != 3) {
        LOG_ERROR("%s: an image of %lld channels; this autoencoder encodes 3", desc, (long long)C);
        return false;
    }
    // A shorter side would not fill one 16-pixel patch, and the first convolution would have no
    // output position.
    if (W < kPatch || H < kPatch) {
        LOG_ERROR("%s: an image of %lldx%lld pixels; the encoder needs at least %d on each side", desc, (long long)W,
                  (long long)H, kPatch);
        return false;
    }
    return true;
}

tavrin::Tensor<float> MageVAERunner::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    if (!check_request(z, decode_graph)) {
        // A refused request leaves both an error state and an empty tensor, so the caller can
        // notice either.
        set_last_error(kFailed);
        return {};
    }
    // The lambda refers to z and decode_graph by reference, so both must live until compute has
    // returned.
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kGraphNodes);
        ggml_tensor* x = make_input_tensor(z);  // F32 [W, H, C, N]
        GGMLRunnerContext rctx = get_context(gf);
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            // The basis is a tensor of this graph's context and so is made anew for each decode;
            // encoding does not need it.
            ggml_tensor* basis = ggml_new_tensor_3d(compute_ctx(), GGML_TYPE_F32, kCosineFeatures, kPatchPixels, 1);
            set_backend_tensor_data(basis, patch_cosine_basis.data());  // F32 [64, 256, 1]
            out = model->decode(&rctx, x, basis);
        } else {
            out = model->encode(&rctx, x);
        }
        // Expanding from the output collects every operation it depends on, so no other node has
        // to be added.
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    // A ggml tensor has four sizes whatever the input had, so the rank of z is passed along to
    // shape the result.
    return take_output_tensor(compute(get_graph, n_threads, false), (size_t)z.dim());
}

tavrin::Tensor<float> MageVAERunner::encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                               std::shared_ptr<RNG> rng) {
    try {
        // Splitting dimension 2 in two turns 256 channels into 128 means and 128 log-variances.
        std::vector<tavrin::Tensor<float>> halves = moments.chunk(2, 2);  // mean, log-variance
        // The limits keep the exponential finite and above zero: the standard deviation stays
        // between e^-10, about 0.000045, and e^5, about 148.
        tavrin::Tensor<float> std_dev = tavrin::ops::clamp(halves[1], -20.0f, 10.0f);
        // Half the log-variance is the logarithm of the standard deviation, so a log-variance of 2
        // gives e^1, about 2.72.
        std_dev *= 0.5f;
        std_dev = tavrin::ops::exp(std_dev);
        tavrin::Tensor<float> noise = tavrin::randn_same_shape(halves[0], rng);
        // The noise takes its shape from the means and is therefore drawn before they are moved
        // from here.
        return std::move(halves[0]) + std::move(std_dev) * noise;
    } catch (const std::exception& e) {
        LOG_ERROR("%s: cannot sample latents from the encoder output: %s", get_desc().c_str(), e.what());
        return {};
    }
}

TensorStorageMap released_storage(const std::string& prefix, ggml_type weight_type, const MageVAEConfig& config) {
    MageVAEModel model(config);
    // The last field turns off data allocation: the context holds tensor descriptions only, with
    // room for 4096 of them, so even the full network costs little memory.
    ggml_init_params params = {4096 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // No stored weights are given, so the shapes follow from the configuration alone.
    TensorStorageMap empty;
    model.init(ctx, empty, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors, prefix);
    TensorStorageMap out;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = ggml_n_dims(t);
        // All four sizes are copied; those beyond n_dims are 1.
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        // Biases and norm vectors have one dimension and stay F32, while kernels and matrices take
        // the requested type.
        ts.type = ts.n_dims >= 2 ? weight_type : GGML_TYPE_F32;
        out[name] = ts;
    }
    // The tensors live inside this context, so their names and sizes have to be copied out before
    // it is freed.
    ggml_free(ctx);
    return out;
}

}  // namespace tavrin::mage_vae
