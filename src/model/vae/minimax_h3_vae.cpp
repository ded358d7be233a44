/*
 * Converts images and video to 24-channel latents and back, using a causal convolutional encoder
 * and a transformer decoder built as ggml graphs. The runner validates a request, turns spatial
 * tiling on, cuts time into chunks or windows and joins the results on the host, while _compute
 * builds the graph for one piece. Encoding yields 48 moment channels, which
 * encoder_output_to_latents samples into a latent. Host tensors are [W, H, T, C, N] but the
 * encoder works on [W, H, C, T], so axes are swapped on the way in and out. construct must have
 * built the network before either direction can run.
 */
#include "model/vae/minimax_h3_vae.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_shape_ops.h"
#include "ggml-tavrin-cpu-rope.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "runtime/rng.h"

namespace tavrin::minimax_h3_vae {

namespace {

constexpr size_t kGraphNodes = 262144;
constexpr int64_t kHostGrain = 65536;
constexpr int kLevels = 6;
// Together with the temporal factors this gives 16 in space and 4 in time. The temporal rule is (T
// - 1) / 2 + 1, so a chunk of 17 frames has 9 frames after level 1 and 5 after level 2. Levels 4
// and 5 have factor 1 on both axes and therefore get no downsample block.
constexpr int kSpatialFactors[kLevels] = {2, 2, 2, 2, 1, 1};
constexpr int kTemporalFactors[kLevels] = {1, 2, 2, 1, 1, 1};
constexpr int64_t kImageChannels = 3;
constexpr float kRmsEps = 1e-5f;
constexpr float kTwoPi = 6.2831855f;
// The seed of the generator every conditioning latent is sampled under.
constexpr uint64_t kConditioningSeed = 42;

// Temporal chunking: 17 frames per encode chunk give 5 latent frames, the last 3 latent frames of
// a video are dropped; decode windows of 7 latent frames advance by 5 and keep frames [3, 20), the
// frames [23, 28) being the next window's first 5.
constexpr int64_t kChunkFrames = 17;
constexpr int64_t kDroppedLatents = 3;
constexpr int64_t kWindowLatents = 7;
constexpr int64_t kWindowStride = 5;
constexpr int64_t kKeptBegin = 3;
constexpr int64_t kKeptEnd = 20;
constexpr int64_t kTailBegin = 23;
constexpr int64_t kTailFrames = 5;

constexpr float kImageMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kImageStd[3] = {0.229f, 0.224f, 0.225f};
constexpr float kLatentsMean[24] = {
    0.85809034f,  -0.96065915f, 1.066164f,   -0.50903255f, -0.2727582f,   -1.3675414f, -0.2553255f,  -0.26907554f,
    -0.5376841f,  -0.04640973f, 0.66573703f, 0.19690128f,  -0.5460608f,   -0.4035342f, -0.23683025f, 0.25928453f,
    -0.30133945f, 0.21134199f,  -1.1206849f, 0.35819334f,  -0.042251438f, 0.260483f,   0.22864093f,  0.7056032f,
};
constexpr float kLatentsStd[24] = {
    1.2223774f, 1.2767264f, 1.6831775f, 1.7549455f,  1.5636216f,  2.1941435f, 0.9653138f, 1.0569886f,
    0.8419489f, 0.7729953f, 1.8955938f, 0.94684184f, 0.79968095f, 0.449889f,  0.71974f,   0.6936293f,
    2.961095f,  2.76942f,   3.0496185f, 2.1088054f,  3.2762263f,  3.1627357f, 2.2816813f, 2.6127844f,
};

// A view of p [W, H, C, T] with the shape ne at element offset (x0, y0, 0, 0).
ggml_tensor* region(ggml_context* ctx, ggml_tensor* p, const int64_t ne[4], int64_t x0, int64_t y0) {
    // The view keeps the strides of p, so it is not contiguous when it is narrower than p. It
    // shares memory with p, and nothing is copied here.
    return ggml_view_4d(ctx, p, ne[0], ne[1], ne[2], ne[3], p->nb[1], p->nb[2], p->nb[3],
                        static_cast<size_t>(x0) * p->nb[0] + static_cast<size_t>(y0) * p->nb[1]);
}

// Writes src over the region of p at (x0, y0), in place.
ggml_tensor* fill(ggml_context* ctx, ggml_tensor* p, ggml_tensor* src, int64_t x0, int64_t y0) {
    // The three strides passed on are those of p, so a column or row of src lands in the right
    // rows, channels and frames. The returned tensor stands for p after the write; later steps
    // must use it rather than the old p, or the graph holds no dependency that orders them after
    // this write.
    const size_t offset = static_cast<size_t>(x0) * p->nb[0] + static_cast<size_t>(y0) * p->nb[1];
    return ggml_set_inplace(ctx, p, src, p->nb[1], p->nb[2], p->nb[3], offset);
}

// Exchanges the last two axes, [W, H, T, C] to [W, H, C, T]. The same swap undoes itself, so
// _compute uses it both before and after the encoder. The copy makes the permuted result
// contiguous.
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

std::string level_name(int level) {
    return "down." + std::to_string(level);
}

}  // namespace

// Returns an empty string for a usable configuration, otherwise the reason of the first rule that
// failed. construct stops before building the network when the string is not empty.
std::string MiniMaxH3VAEConfig::check() const {
    if (encoder_channels.size() != static_cast<size_t>(kLevels)) {
        return "the encoder needs " + std::to_string(kLevels) + " levels, not " +
               std::to_string(encoder_channels.size());
    }
    for (int64_t c : encoder_channels) {
        if (c < 32 || c % 32 != 0) {
            return "encoder widths must be multiples of 32 (the group norm's groups), not " + std::to_string(c);
        }
    }
    if (num_res_blocks < 1 || num_layers < 1 || num_register_tokens < 0) {
        return "the block counts must be positive";
    }
    // The attention reshapes a row of 3 x hidden_size into heads x 3 head_dim, which only works
    // when the width equals the product exactly. The product is taken in 64 bits so that large
    // values cannot wrap and match by accident.
    if (num_heads < 1 || head_dim < 8 || head_dim % 8 != 0 || hidden_size != int64_t{num_heads} * head_dim) {
        return "the decoder width must be heads x a head width that is a multiple of 8";
    }
    // The rotated dimensions are shared equally by time, height and width, and an axis needs an
    // even number because dimensions are rotated in pairs. Hence 3 x 2 = 6: with 48 rotated
    // dimensions an axis gets 16.
    if (rope_dims() % 6 != 0) {
        return "the rotated part of a head (" + std::to_string(rope_dims()) + ") must be a multiple of 6";
    }
    // Written as a negated comparison so that a NaN base is rejected too.
    if (ffn_size < 1 || !(rope_theta > 0.0f)) {
        return "the feed-forward width and the rotary base must be positive";
    }
    return {};
}

// ---- encoder blocks ----------------------------------------------------------------------------------

ggml_tensor* reflect_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int reflect, bool right_only, int front) {
    // Pads width and height by mirroring and puts front zero frames before the first one. The
    // input is enlarged with zeros first, then the border columns and rows are overwritten in
    // place. right_only leaves the left and top edges alone, as the strided convolutions need.
    ggml_context* c = ctx->ctx;
    x = ggml_ext_cont(c, x);
    if (reflect == 0) {
        return front > 0 ? ggml_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, 0, 0, front, 0) : x;
    }
    const int64_t W = x->ne[0], H = x->ne[1];
    // Mirroring skips the edge sample itself and reads its neighbour, so a side needs more samples
    // than it is padded by; a side of 1 cannot be padded by 1.
    GGML_ASSERT(W > reflect && H > reflect);
    const int before = right_only ? 0 : reflect;
    ggml_tensor* p = ggml_ext_pad_ext(c, ctx->backend, x, before, reflect, before, reflect, 0, 0, front, 0);
    const int64_t C = p->ne[2], T = p->ne[3];
    const int64_t column[4] = {1, H, C, T};
    // Pass k mirrors the tensor padded k - 1 times: its index 1 goes in front, index ne - 2 behind.
    for (int k = 1; k <= reflect; ++k) {
        // For W = 4 and reflect = 1 on both sides, the data sits in columns 1 to 4 of 6. Then lo =
        // 1 and hi = 4, so column 0 is filled from column 2 and column 5 from column 3. With
        // right_only the data starts at 0, hi = 3, and column 4 is filled from column 2.
        const int64_t lo = before - k + 1, hi = before + W + k - 2;  // first and last column so far
        if (!right_only) {
            p = fill(c, p, region(c, p, column, lo + 1, before), lo - 1, before);
        }
        p = fill(c, p, region(c, p, column, hi - 1, before), hi + 1, before);
    }
    // Rows come after columns and span the full padded width, so the corners are filled with
    // samples already mirrored horizontally. The column passes above touch only the H data rows;
    // with the two loops exchanged the corners would keep their zeros unless the extents were
    // changed as well.
    const int64_t row[4] = {p->ne[0], 1, C, T};
    for (int k = 1; k <= reflect; ++k) {
        const int64_t lo = before - k + 1, hi = before + H + k - 2;
        if (!right_only) {
            p = fill(c, p, region(c, p, row, 0, lo + 1), 0, lo - 1);
        }
        p = fill(c, p, region(c, p, row, 0, hi - 1), 0, hi + 1);
    }
    return p;
}

// The base convolution is given zero padding on all axes because forward pads beforehand: mirrored
// borders in space and zero frames only in front in time. Padding in both places would enlarge the
// output.
CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel, std::tuple<int, int, int> stride,
                           int time_pad_in, int height_reflect_in, int width_reflect_in)
    : tavrin::wan::CausalConv3d(in_channels, out_channels, {kernel, kernel, kernel}, stride, {0, 0, 0}),
      time_pad(time_pad_in),
      height_reflect(height_reflect_in),
      width_reflect(width_reflect_in) {
    // reflect_pad takes a single amount for both spatial axes, and forward hands it only the
    // width's.
    GGML_ASSERT(height_reflect == width_reflect);
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // With kernel 3 and time_pad 1, two zero frames go in front, so output frame t depends on
    // input frames t - 2 to t and none after it. At temporal stride 1 the frame count is kept: T +
    // 2 - 3 + 1 = T.
    x = reflect_pad(ctx, x, width_reflect, false, 2 * time_pad);
    return tavrin::wan::CausalConv3d::forward(ctx, x);
}

// Two rounds of norm and convolution added to a shortcut. Both convolutions keep width, height and
// frame count, so the sum needs only the channel counts to agree, and a 1 x 1 x 1 convolution sees
// to that where they differ.
class ResnetBlock3D : public GGMLBlock {
public:
    ResnetBlock3D(int64_t in, int64_t out) : in_channels(in), out_channels(out) {
        blocks["norm1"] = std::make_shared<TemporalGroupNorm>(in);
        blocks["conv1"] = std::make_shared<CausalConv3d>(in, out, 3, std::tuple{1, 1, 1}, 1, 1, 1);
        blocks["norm2"] = std::make_shared<TemporalGroupNorm>(out);
        blocks["conv2"] = std::make_shared<CausalConv3d>(out, out, 3, std::tuple{1, 1, 1}, 1, 1, 1);
        // The shortcut block exists only when the widths differ, and forward tests the same
        // condition. The two tests must stay alike, since looking up an absent name in blocks
        // would yield a null pointer.
        if (in != out) {
            blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in, out, 1, std::tuple{1, 1, 1}, 0, 0, 0);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        auto norm = [&](const char* name, ggml_tensor* t) {
            return std::static_pointer_cast<TemporalGroupNorm>(blocks[name])->forward(ctx, t, true);
        };
        auto conv = [&](const char* name, ggml_tensor* t) {
            return std::static_pointer_cast<CausalConv3d>(blocks[name])->forward(ctx, t);
        };
        ggml_tensor* h = conv("conv1", norm("norm1", x));
        h = conv("conv2", norm("norm2", h));
        if (in_channels != out_channels) {
            x = conv("nin_shortcut", x);
        }
        return ggml_ext_add_residual(ctx->ctx, h, x);
    }

    int64_t in_channels, out_channels;
};

// The strided convolution of a level: a spatial factor of 2 first mirrors one column behind and one
// row below (indices W - 2 and H - 2), so W becomes W / 2; a temporal factor of 2 gives
// (T - 1) / 2 + 1 frames (two zero frames in front, kernel 3).
class Downsample3D : public GGMLBlock {
public:
    Downsample3D(int64_t channels, int temporal, int spatial) : temporal_factor(temporal), spatial_factor(spatial) {
        blocks["conv"] =
            std::make_shared<CausalConv3d>(channels, channels, 3, std::tuple{temporal, spatial, spatial}, 1, 0, 0);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        auto conv = std::static_pointer_cast<CausalConv3d>(blocks["conv"]);
        // For an even W, one extra column gives (W + 1 - 3) / 2 + 1 = W / 2 outputs at stride 2; W
        // = 32 gives 16. The front padding is taken from the convolution's own time_pad so that
        // the two cannot drift apart.
        x = reflect_pad(ctx, x, spatial_factor == 2 ? 1 : 0, true, 2 * conv->time_pad);
        // Calls the base forward by its qualified name. The derived forward would put another two
        // zero frames in front of the ones added just above and so change the frame count.
        return conv->tavrin::wan::CausalConv3d::forward(ctx, x);
    }

    int temporal_factor, spatial_factor;
};

// A stem convolution, six levels of residual blocks with an optional downsample after them, then a
// final norm and convolution. The block names double as the weight names, so renaming a key here
// changes what is looked up when the weights are loaded.
class Encoder : public GGMLBlock {
public:
    explicit Encoder(const MiniMaxH3VAEConfig& config) : num_res_blocks(config.num_res_blocks) {
        const std::vector<int64_t>& ch = config.encoder_channels;
        blocks["conv_in"] = std::make_shared<CausalConv3d>(kImageChannels, ch[0], 3, std::tuple{1, 1, 1}, 1, 1, 1);
        int64_t in = ch[0];
        for (int i = 0; i < kLevels; ++i) {
            for (int j = 0; j < num_res_blocks; ++j) {
                // Only the first block of a level changes the width, from that of the level before
                // to ch[i]; from the second block on, both widths are ch[i] and no shortcut
                // convolution is made.
                blocks[level_name(i) + ".block." + std::to_string(j)] = std::make_shared<ResnetBlock3D>(in, ch[i]);
                in = ch[i];
            }
            if (kSpatialFactors[i] * kTemporalFactors[i] > 1) {
                blocks[level_name(i) + ".downsample"] =
                    std::make_shared<Downsample3D>(in, kTemporalFactors[i], kSpatialFactors[i]);
            }
        }
        blocks["norm_out"] = std::make_shared<TemporalGroupNorm>(in);
        // Twice the latent channels, since the output describes a distribution: 24 means and 24
        // log-variances.
        blocks["conv_out"] = std::make_shared<CausalConv3d>(in, 2 * kLatentChannels, 3, std::tuple{1, 1, 1}, 1, 1, 1);
    }

    // x [W, H, 3, T] -> [W / 16, H / 16, 48, T'].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        x = std::static_pointer_cast<CausalConv3d>(blocks["conv_in"])->forward(ctx, x);
        for (int i = 0; i < kLevels; ++i) {
            for (int j = 0; j < num_res_blocks; ++j) {
                x = std::static_pointer_cast<ResnetBlock3D>(blocks[level_name(i) + ".block." + std::to_string(j)])
                        ->forward(ctx, x);
            }
            // Searched with find rather than operator[], which would insert a null block under
            // that name for the levels that have no downsample.
            auto down = blocks.find(level_name(i) + ".downsample");
            if (down != blocks.end()) {
                x = std::static_pointer_cast<Downsample3D>(down->second)->forward(ctx, x);
            }
        }
        x = std::static_pointer_cast<TemporalGroupNorm>(blocks["norm_out"])->forward(ctx, x, true);
        return std::static_pointer_cast<CausalConv3d>(blocks["conv_out"])->forward(ctx, x);
    }

    int num_res_blocks;
};

// ---- decoder blocks ----------------------------------------------------------------------------------

namespace {

// A 1 x 1 x 1 convolution applied to tokens [C_in, L] as a product: "weight" F16
// [1, 1, 1, C_in * C_out] (the stored kernel), "bias" F32 [C_out].
class PointwiseConv : public GGMLBlock {
public:
    PointwiseConv(int64_t in, int64_t out) : in_channels(in), out_channels(out) {}

    ggml_tensor* forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens) {
        // The flat kernel is reinterpreted as a matrix [C_in, C_out] without moving data. That is
        // valid because the kernel has a single spatial and temporal position, so the input
        // channel runs fastest and the output channel slowest.
        ggml_tensor* w = ggml_reshape_2d(ctx->ctx, params["weight"], in_channels, out_channels);
        return ggml_ext_linear(ctx->ctx, tokens, w, params["bias"], false, 1.0f, ctx->cpu_gemm);
    }
    // x [W, H, C_in, T] -> [W, H, C_out, T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        // The same weight seen as a 1 x 1 image kernel. The frames sit in the batch axis, so each
        // is convolved by itself, which equals the 1 x 1 x 1 convolution in three dimensions.
        ggml_tensor* w = ggml_reshape_4d(ctx->ctx, params["weight"], 1, 1, in_channels, out_channels);
        return ggml_ext_conv_2d(ctx->ctx, x, w, params["bias"], 1, 1, 0, 0, 1, 1, 1.0f, ctx->conv2d_direct_enabled,
                                false, false, ctx->cpu_gemm);
    }

    int64_t in_channels, out_channels;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                     const std::string& prefix) override {
        const ggml_type wtype = loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16);
        // The shape has a single axis of C_in x C_out elements, and both forward methods reshape
        // it to what they need. For the 48 to 48 layer that is 2304 elements.
        params["weight"] = ggml_new_tensor_4d(ctx, wtype, 1, 1, 1, in_channels * out_channels);
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
};

}  // namespace

// Self-attention over all tokens of a window, registers included, with no mask. Queries and keys
// are RMS-normalised per head without a learned scale and then rotated by position; values are
// used as projected.
class DecoderAttention : public GGMLBlock {
public:
    DecoderAttention(const MiniMaxH3VAEConfig& config)
        : heads(config.num_heads), head_dim(config.head_dim), rope_dims(config.rope_dims()) {
        blocks["to_qkv"] = std::make_shared<Linear>(config.hidden_size, 3 * config.hidden_size);
        blocks["to_out"] = std::make_shared<Linear>(config.hidden_size, config.hidden_size);
    }

    // x [D, L], pe [2, 2, rope_dims / 2, L] -> [D, L].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
        ggml_context* c = ctx->ctx;
        const int64_t L = x->ne[1];
        ggml_tensor* qkv = std::static_pointer_cast<Linear>(blocks["to_qkv"])->forward(ctx, x);
        // Each head's query, key and value rows lie together: [3 head_dim, heads, L].
        qkv = ggml_reshape_3d(c, qkv, 3 * head_dim, heads, L);
        auto part = [&](int i) {
            // Selects the query (0), key (1) or value (2) by skipping i x head_dim elements within
            // a head's row. The row stride stays at 3 head_dim, so the view is not contiguous.
            return ggml_view_4d(c, qkv, head_dim, heads, L, 1, qkv->nb[1], qkv->nb[2], qkv->nb[2] * L,
                                static_cast<size_t>(i) * head_dim * qkv->nb[0]);
        };
        // On the CPU one pass normalises, rotates and moves the heads outward.
        ggml_tensor* q = ctx->cpu_gemm ? ggml_tavrin_cpu_head_norm_rope(c, part(0), nullptr, pe, kRmsEps) : nullptr;
        ggml_tensor* k = ctx->cpu_gemm ? ggml_tavrin_cpu_head_norm_rope(c, part(1), nullptr, pe, kRmsEps) : nullptr;
        // If the combined pass is unavailable or declines either tensor, both are computed the
        // general way. Query and key therefore always come from the same path.
        if (q == nullptr || k == nullptr) {
            q = partial_rope(ctx, ggml_rms_norm(c, part(0), kRmsEps), pe);
            k = partial_rope(ctx, ggml_rms_norm(c, part(1), kRmsEps), pe);
        }
        // Query and key arrive as [head_dim, L, heads], while the value is still [head_dim, heads,
        // L]; a change to one of the paths above must keep this arrangement.
        ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, part(2), heads, nullptr, true, ctx->flash_attn_enabled);
        return std::static_pointer_cast<Linear>(blocks["to_out"])->forward(ctx, out);
    }

    // x [head_dim, heads, L] (normalised) -> [head_dim, L, heads]: the first rope_dims dimensions of
    // each head rotated in split halves (j with j + rope_dims / 2), the rest passed through.
    ggml_tensor* partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
        ggml_context* c = ctx->ctx;
        const int64_t L = x->ne[2];
        ggml_tensor* rot = ggml_view_4d(c, x, rope_dims, heads, L, 1, x->nb[1], x->nb[2], x->nb[2] * L, 0);
        rot = tavrin::rope::apply_rope(ctx, rot, pe, false);  // [rope_dims, L, heads]
        // With every dimension rotated there is nothing to pass through, and the view and
        // concatenation below would work on a width of zero.
        if (rope_dims == head_dim) {
            return rot;
        }
        ggml_tensor* pass = ggml_view_3d(c, x, head_dim - rope_dims, heads, L, x->nb[1], x->nb[2],
                                         static_cast<size_t>(rope_dims) * x->nb[0]);
        // Brings the unrotated part into the axis order that apply_rope returns, so the two can be
        // joined along the first dimension. The rotated dimensions must stay in front, as they
        // were in the input.
        pass = ggml_cont(c, ggml_permute(c, pass, 0, 2, 1, 3));  // [head_dim - rope_dims, L, heads]
        return ggml_concat(c, rot, pass, 0);
    }

    int heads, head_dim, rope_dims;
};

class DecoderFeedForward : public GGMLBlock {
public:
    explicit DecoderFeedForward(const MiniMaxH3VAEConfig& config) {
        // Twice the feed-forward width, because the gate in forward consumes one half to scale the
        // other. With ffn_size F, w1 gives 2 F values and w2 receives F.
        blocks["w1"] = std::make_shared<Linear>(config.hidden_size, 2 * config.ffn_size);
        blocks["w2"] = std::make_shared<Linear>(config.ffn_size, config.hidden_size);
    }

    // w2(SiLU(a) b) with a, b the first and second halves of w1(x).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_tensor* h = std::static_pointer_cast<Linear>(blocks["w1"])->forward(ctx, x);
        h = ggml_swiglu(ctx->ctx, h);  // SiLU of the first half times the second
        return std::static_pointer_cast<Linear>(blocks["w2"])->forward(ctx, h);
    }
};

// A pre-norm transformer block: attention and feed-forward read a normalised copy, and their
// results are added to the unnormalised stream. scale1 and scale2 are learned gains, one per
// channel, that weigh the two branches before the addition.
class DecoderBlock : public GGMLBlock {
public:
    explicit DecoderBlock(const MiniMaxH3VAEConfig& config) : hidden_size(config.hidden_size) {
        blocks["norm1"] = std::make_shared<RMSNorm>(hidden_size, kRmsEps);
        blocks["attn"] = std::make_shared<DecoderAttention>(config);
        blocks["norm2"] = std::make_shared<RMSNorm>(hidden_size, kRmsEps);
        blocks["ff"] = std::make_shared<DecoderFeedForward>(config);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = std::static_pointer_cast<RMSNorm>(blocks["norm1"])->forward(ctx, x);
        h = std::static_pointer_cast<DecoderAttention>(blocks["attn"])->forward(ctx, h, pe);
        x = ggml_add(c, x, ggml_mul(c, h, params["scale1"]));
        // The second norm reads the stream after the attention result has been added, so the two
        // branches run one after the other, not in parallel.
        h = std::static_pointer_cast<RMSNorm>(blocks["norm2"])->forward(ctx, x);
        h = std::static_pointer_cast<DecoderFeedForward>(blocks["ff"])->forward(ctx, h);
        return ggml_add(c, x, ggml_mul(c, h, params["scale2"]));
    }

    int64_t hidden_size;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap&, const std::string&) override {
        params["scale1"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
        params["scale2"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
    }
};

// Runs the latent tokens through the transformer and turns each into a block of pixels. Register
// tokens and one zero token are appended for the attention only and removed again before the
// output is unfolded.
class Decoder : public GGMLBlock {
public:
    explicit Decoder(const MiniMaxH3VAEConfig& config)
        : hidden_size(config.hidden_size), num_layers(config.num_layers), registers(config.num_register_tokens) {
        blocks["x_embedder"] = std::make_shared<Linear>(kLatentChannels, hidden_size);
        for (int i = 0; i < num_layers; ++i) {
            blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<DecoderBlock>(config);
        }
        blocks["norm_out"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
        // One token yields 4 frames of 16 x 16 pixels in 3 channels: 4 x 16 x 16 x 3 = 3072
        // values.
        const int64_t patch = int64_t{kPatchFrames} * kSpatialFactor * kSpatialFactor * kImageChannels;
        blocks["proj_out"] = std::make_shared<Linear>(hidden_size, patch, true, true);
    }

    // tokens [24, T H W] (column fastest, frame outermost) -> [16 W, 16 H, 4 T, 3].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* pe, int64_t W, int64_t H,
                         int64_t T) {
        namespace cut = tavrin::ggml_graph_cut;
        ggml_context* c = ctx->ctx;
        const int64_t N = tokens->ne[1];
        ggml_tensor* x = std::static_pointer_cast<Linear>(blocks["x_embedder"])->forward(ctx, tokens);  // [D, N]
        // A token of zeros made by scaling the first embedded token by 0, so it needs no input
        // tensor or weight of its own.
        ggml_tensor* zero = ggml_ext_scale(c, ggml_view_2d(c, x, hidden_size, 1, x->nb[1], 0), 0.0f);
        if (registers > 0) {
            x = ggml_concat(c, x, params["register_tokens"], 1);
        }
        // The order is content, registers, zero token. build_decoder_pe lays out its positions the
        // same way, and its count must equal N + registers + 1, or the rotary table does not fit
        // the sequence.
        x = ggml_concat(c, x, zero, 1);  // [D, N + registers + 1]
        for (int i = 0; i < num_layers; ++i) {
            x = std::static_pointer_cast<DecoderBlock>(blocks["transformer_blocks." + std::to_string(i)])
                    ->forward(ctx, x, pe);
            cut::mark_graph_cut(x, "minimax_h3_vae.decoder.blocks." + std::to_string(i), "hidden_states");
        }
        x = std::static_pointer_cast<LayerNorm>(blocks["norm_out"])->forward(ctx, x);
        x = std::static_pointer_cast<Linear>(blocks["proj_out"])->forward(ctx, x);  // [3072, L]
        // Keeps the first N tokens. As the extra tokens were appended behind the content, a view
        // from offset 0 leaves them out, and the token order that the unfolding relies on is
        // untouched.
        x = ggml_cont(c, ggml_view_2d(c, x, x->ne[0], N, x->nb[1], 0));
        x = ggml_reshape_3d(c, x, x->ne[0], N, 1);
        return dit_unpatchify_3d(c, x, T, H, W, kPatchFrames, kSpatialFactor, kSpatialFactor, true);
    }

    int64_t hidden_size;
    int num_layers, registers;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap&, const std::string&) override {
        if (registers > 0) {
            params["register_tokens"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden_size, registers);
        }
        params["mask_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
    }
};

// ---- the network --------------------------------------------------------------------------------------

MiniMaxH3VideoVAE::MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config, bool decode_only_in)
    : decode_only(decode_only_in) {
    // A decode-only network creates no encoder blocks, so their weights are neither allocated nor
    // asked for. encode must not be called on it; check_request turns such requests away.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(config);
        blocks["quant_conv"] = std::make_shared<PointwiseConv>(2 * kLatentChannels, 2 * kLatentChannels);
    }
    blocks["post_quant_conv"] = std::make_shared<PointwiseConv>(kLatentChannels, kLatentChannels);
    blocks["decoder"] = std::make_shared<Decoder>(config);
}

// Clears the taps of all causal convolutions before a new encode graph is built, so that none are
// carried over from an earlier graph. decode does not call this because its path has no causal
// convolution.
void MiniMaxH3VideoVAE::begin_graph() {
    // The pointers are gathered once, on first use, and belong to the blocks, so the block tree
    // must not be changed afterwards. The cast names the base type, which also matches the
    // CausalConv3d of this namespace.
    if (convs.empty()) {
        std::vector<GGMLBlock*> all;
        get_all_blocks(all);
        for (GGMLBlock* b : all) {
            if (auto* conv = dynamic_cast<tavrin::wan::CausalConv3d*>(b)) {
                convs.push_back(conv);
            }
        }
    }
    for (tavrin::wan::CausalConv3d* conv : convs) {
        conv->taps.clear();
    }
}

ggml_tensor* MiniMaxH3VideoVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    begin_graph();
    ggml_tensor* h = std::static_pointer_cast<Encoder>(blocks["encoder"])->forward(ctx, x);
    // The 48 moment channels: the posterior's mean, then its log-variance.
    return std::static_pointer_cast<PointwiseConv>(blocks["quant_conv"])->forward(ctx, h);
}

ggml_tensor* MiniMaxH3VideoVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t W = z->ne[0], H = z->ne[1], T = z->ne[2];
    // [w, h, T, 24] -> tokens [24, w h T], token w + W (h + H t).
    ggml_tensor* tokens = ggml_cont(c, ggml_permute(c, z, 1, 2, 3, 0));
    tokens = ggml_reshape_2d(c, tokens, kLatentChannels, W * H * T);
    tokens = std::static_pointer_cast<PointwiseConv>(blocks["post_quant_conv"])->forward_tokens(ctx, tokens);
    return std::static_pointer_cast<Decoder>(blocks["decoder"])->forward(ctx, tokens, pe, W, H, T);
}

// Builds the rotary table for one window: a position per latent token, in the order decode lays
// the tokens out, followed by the positions of the appended tokens.
tavrin::Tensor<float> build_decoder_pe(int64_t W, int64_t H, int64_t T, const MiniMaxH3VAEConfig& config) {
    const int64_t extra = config.num_register_tokens + 1;
    tavrin::rope::Ids ids;
    ids.reserve(static_cast<size_t>(T * H * W + extra));
    // Places cell centres between -1 and 1 and scales them by two pi, so the range does not grow
    // with the grid. For n = 2 the results are -pi and pi; for n = 1 the result is 0. A tile of
    // another size therefore gets a different spacing, and the table is rebuilt for each decode
    // graph.
    auto coordinate = [](int64_t i, int64_t n) {
        return ((static_cast<float>(i) + 0.5f) / static_cast<float>(n) * 2.0f - 1.0f) * kTwoPi;
    };
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t w = 0; w < W; ++w) {
                ids.push_back({coordinate(t, T), coordinate(h, H), coordinate(w, W)});
            }
        }
    }
    // The registers and the zero token sit at the origin, where the rotation angle is 0 and the
    // rotation leaves them unchanged.
    for (int64_t i = 0; i < extra; ++i) {
        ids.push_back({0.0f, 0.0f, 0.0f});
    }
    const int axis = config.rope_dims() / 3;
    const int64_t positions = static_cast<int64_t>(ids.size());
    std::vector<float> table = tavrin::rope::embed_nd(ids, 1, {config.rope_theta}, {axis, axis, axis});
    return tavrin::Tensor<float>({2, 2, config.rope_dims() / 2, positions}, std::move(table));
}

// Lists names, shapes and types of the weights by building the default network without weight data
// and reading back its parameters. A change to the blocks above shows up here without a second
// table to maintain.
TensorStorageMap released_storage(const std::string& prefix, ggml_type weight_type) {
    // The last argument turns data allocation off, so the context holds only tensor headers. Its
    // size allows for 4096 of them, which bounds how many parameters the network may declare.
    ggml_init_params init = {ggml_tensor_overhead() * 4096, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(init), ggml_free);
    MiniMaxH3VideoVAE network(MiniMaxH3VAEConfig{}, false);
    network.init(ctx.get(), TensorStorageMap{}, prefix);
    std::map<std::string, ggml_tensor*> params;
    network.get_param_tensors(params, prefix);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        // Biases, scales and other one-dimensional parameters stay F32 whatever type was
        // requested. The flat kernels of PointwiseConv count as four-dimensional, because their
        // only long axis is the last, and take weight_type.
        ts.type = ts.n_dims >= 2 ? weight_type : GGML_TYPE_F32;
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog[name] = ts;
    }
    return catalog;
}

// ---- temporal chunks ----------------------------------------------------------------------------------

tavrin::Tensor<float> pad_last_frame(const tavrin::Tensor<float>& x, int64_t n) {
    if (n <= 0) {
        return x;
    }
    const int64_t T = x.shape()[2];
    tavrin::Shape shape = x.shape();
    shape[2] = T + n;
    tavrin::Tensor<float> out(shape);
    const int64_t plane = x.shape()[0] * x.shape()[1];
    // Time is the third axis, so the frames of one channel lie together. outer counts those runs
    // (channels x batch), and each run has to be extended separately rather than once at the end
    // of the buffer.
    const int64_t outer = x.numel() / (plane * T);
    for (int64_t o = 0; o < outer; ++o) {
        const float* src = x.data() + o * plane * T;
        float* dst = out.data() + o * plane * (T + n);
        std::copy(src, src + plane * T, dst);
        for (int64_t k = 0; k < n; ++k) {
            std::copy(src + plane * (T - 1), src + plane * T, dst + plane * (T + k));
        }
    }
    return out;
}

// Cross-fades the last frames of tail into the first frames of kept and returns a result as long
// as kept. Width, height, channels and batch of both must agree; only the frame counts may differ.
tavrin::Tensor<float> blend_tail(const tavrin::Tensor<float>& tail, const tavrin::Tensor<float>& kept, int64_t n) {
    const int64_t tail_frames = tail.shape()[2], kept_frames = kept.shape()[2];
    // Limited by both inputs, so a short tail or a short kept part shortens the fade instead of
    // reading past its end.
    const int64_t count = std::min({n, tail_frames, kept_frames});
    tavrin::Tensor<float> out = kept;
    if (count <= 0) {
        return out;
    }
    const int64_t plane = kept.shape()[0] * kept.shape()[1];
    const int64_t outer = kept.numel() / (plane * kept_frames);
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t k = 0; k < count; ++k) {
            // Over 5 frames the weight of kept runs 0, 0.2, 0.4, 0.6, 0.8. The first frame is thus
            // entirely the earlier window's, and the frame after the fade is entirely the later
            // one's.
            const float b = static_cast<float>(k) / static_cast<float>(count);
            const float* a = tail.data() + (o * tail_frames + tail_frames - count + k) * plane;
            float* d = out.data() + (o * kept_frames + k) * plane;
            for (int64_t i = 0; i < plane; ++i) {
                d[i] = a[i] * (1.0f - b) + d[i] * b;
            }
        }
    }
    return out;
}

// Encodes a video in independent chunks of 17 frames and joins their latents in time. A chunk sees
// nothing of the one before it: its causal convolutions start from zero frames again. If a chunk
// fails, the whole result is empty.
tavrin::Tensor<float> encode_chunks(const tavrin::Tensor<float>& x5, const PieceFn& fn) {
    const int64_t T = x5.shape()[2];
    const int64_t r = T % kChunkFrames;
    // A video of 22 frames leaves a remainder of 5, so 12 copies of the last frame bring it to 34,
    // or two chunks. They give 10 latent frames, and dropping 3 below leaves 7, which decode to 22
    // frames again.
    const tavrin::Tensor<float> padded = pad_last_frame(x5, r > 0 ? kChunkFrames - r : 0);
    const VAETemporalTilePlan plan = plan_temporal_tiles(padded.shape()[2], {static_cast<int32_t>(kChunkFrames), 0});
    tavrin::Tensor<float> latent;
    for (const VAETemporalTile& tile : plan.tiles) {
        tavrin::Tensor<float> part = fn(padded.slice(2, tile.start, tile.end), tile);
        if (part.empty()) {
            return {};
        }
        latent = latent.empty() ? std::move(part) : tavrin::ops::concat(latent, part, 2);
    }
    if (!latent.empty() && latent.shape()[2] > kDroppedLatents) {
        latent = latent.slice(2, 0, latent.shape()[2] - kDroppedLatents);
    }
    return latent;
}

// Works out how far a latent must be extended so that windows of 7 at a stride of 5 cover it
// exactly, and how many windows that takes. n windows cover 5 n + 2 latent frames.
DecodePlan plan_decode_windows(int64_t latent_frames) {
    DecodePlan p;
    // Adds back the frames encode_chunks dropped, which makes the length a multiple of 5 for a
    // latent that came from whole chunks. For 12 latent frames s is 15, no padding is needed, and
    // 15 / 5 - 1 = 2 windows start at 0 and 5.
    const int64_t s = latent_frames + kDroppedLatents;
    const int64_t r = s % kWindowStride;
    int64_t pad = r > 0 ? kWindowStride - r : 0;
    int64_t padded = s + pad;
    // Fewer than two strides would not fill a single window. For 2 latent frames s is 5, so a
    // further 5 are added: padded is 10, padded_frames is 7, and one window results.
    if (padded <= 2 * kWindowStride - 1) {
        pad += kWindowStride;
        padded += kWindowStride;
    }
    p.padded_frames = latent_frames + pad;
    p.num_chunks = padded / kWindowStride - (padded > 2 * kWindowStride - 1 ? 1 : 0);
    p.plan = plan_temporal_tiles(
        p.padded_frames, {static_cast<int32_t>(kWindowLatents), static_cast<int32_t>(kWindowLatents - kWindowStride)});
    return p;
}

// Five latent frames stand for 17 output frames, and the first two for the opening 5: 2 gives 5, 7
// gives 22, 12 gives 39. Lengths in between round down, so 8 also gives 22.
int64_t decoded_frame_count(int64_t latent_frames) {
    return (latent_frames - 2) / kWindowStride * kChunkFrames + 5;
}

// Decodes the windows in order, keeps the middle of each and fades across the joins. The order
// matters, because the tail saved from one window is blended into the next.
tavrin::Tensor<float> decode_chunks(const tavrin::Tensor<float>& z5, const DecodePlan& plan, const PieceFn& fn) {
    // The plan's window count is derived separately from its tile list, and a mismatch would
    // misplace the joins, so decoding stops before any work is done.
    if (plan.plan.tiles.size() != static_cast<size_t>(plan.num_chunks)) {
        LOG_ERROR("minimax_h3_video_vae: a plan of %zu windows for %lld decode chunks", plan.plan.tiles.size(),
                  static_cast<long long>(plan.num_chunks));
        return {};
    }
    const int64_t T = z5.shape()[2];
    const tavrin::Tensor<float> padded = pad_last_frame(z5, plan.padded_frames - T);
    tavrin::Tensor<float> result, tail;
    for (const VAETemporalTile& tile : plan.plan.tiles) {
        const tavrin::Tensor<float> out = fn(padded.slice(2, tile.start, tile.end), tile);
        if (out.empty()) {
            return {};
        }
        const int64_t frames = out.shape()[2];
        // The bounds are clamped to the frames actually returned, so a short output gives a
        // shorter or empty slice instead of one out of range. A full window has 7 x 4 = 28 frames,
        // of which 17 are kept.
        const int64_t e = std::min(frames, kKeptEnd);
        tavrin::Tensor<float> kept = out.slice(2, std::min(kKeptBegin, e), e);
        // Windows advance by 5 latent frames, which is 20 output frames. Frames 23 to 27 of one
        // window therefore show the same moments as frames 3 to 7 of the next, the first five it
        // keeps.
        if (!tail.empty()) {
            kept = blend_tail(tail, kept, kTailFrames);
            tail = {};
        }
        if (frames > kTailBegin) {
            tail = out.slice(2, kTailBegin, frames);
        }
        // The last window has no successor to fade into, so its tail is appended as it is. This
        // makes the total 17 n + 5 for n full windows.
        if (tile.is_last && !tail.empty()) {
            kept = tavrin::ops::concat(kept, tail, 2);
            tail = {};
        }
        result = result.empty() ? std::move(kept) : tavrin::ops::concat(result, kept, 2);
    }
    // Counted from the length before padding, so frames decoded from repeated latents are cut off.
    // For 2 latent frames the single window gives 22 frames, and 5 remain.
    const int64_t target = decoded_frame_count(T);
    if (!result.empty() && result.shape()[2] > target) {
        result = result.slice(2, 0, target);
    }
    return result;
}

// ---- the runner ----------------------------------------------------------------------------------------

namespace {

bool has_name_with_prefix(const TensorStorageMap& map, const std::string& prefix) {
    for (const auto& [name, record] : map) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // starts-with test without scanning the name.
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool has_name_containing(const TensorStorageMap& map, const std::string& prefix, const std::string& part) {
    for (const auto& [name, record] : map) {
        // The search for part begins behind the prefix, so text inside the prefix itself cannot
        // count as a match.
        if (name.rfind(prefix, 0) == 0 && name.find(part, prefix.size()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A rank-4 tensor [W, H, C, N] as the video [W, H, 1, C, N].
tavrin::Tensor<float> as_video_tensor(const tavrin::Tensor<float>& t) {
    tavrin::Tensor<float> v = t;
    if (v.dim() == 4) {
        v.unsqueeze(2);
    }
    return v;
}

// Shaped so that one value per channel broadcasts over width, height and time of a [W, H, T, C]
// tensor.
tavrin::Tensor<float> channel_constant(const float* values, int64_t n) {
    return tavrin::Tensor<float>({1, 1, 1, n}, std::vector<float>(values, values + n));
}

}  // namespace

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix,
                                                 std::shared_ptr<DeviceResidencyManager> weight_manager)
    : VAE(VERSION_MINIMAX_H3, backend, prefix, std::move(weight_manager)) {
    construct(tensor_storage_map);
}

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                 const std::string& prefix,
                                                 std::shared_ptr<DeviceResidencyManager> weight_manager,
                                                 const MiniMaxH3VAEConfig& config_in)
    : VAE(VERSION_MINIMAX_H3, backend, prefix, std::move(weight_manager)), config(config_in) {
    construct(tensor_storage_map);
}

MiniMaxH3VideoVAERunner::~MiniMaxH3VideoVAERunner() {
    decoder_pe = {};
    ae.reset();
}

// Fills the normalisation constants, checks the configuration, then inspects the weight names
// before the network is built. On a bad configuration it returns with ae still null, which
// check_request reports on the first request. With an empty weight map the name checks are skipped
// and the network is built all the same.
void MiniMaxH3VideoVAERunner::construct(const TensorStorageMap& tensor_storage_map) {
    remap_pixel_range = false;
    image_mean = channel_constant(kImageMean, 3);
    image_std = channel_constant(kImageStd, 3);
    latents_mean = channel_constant(kLatentsMean, kLatentChannels);
    latents_std = channel_constant(kLatentsStd, kLatentChannels);
    const std::string err = config.check();
    if (!err.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), err.c_str());
        return;
    }
    const std::string p = param_prefix.empty() ? "" : param_prefix + ".";
    bool usable = true;
    if (!tensor_storage_map.empty()) {
        // A marker is a piece of a name that occurs only in the other layout. With anywhere unset
        // it must follow the prefix directly; otherwise it may occur at any depth, as for names
        // inside numbered blocks.
        struct Marker {
            const char* part;
            bool anywhere;
        };
        for (const Marker m : {Marker{"encoder.down_blocks.", false}, Marker{"decoder.proj_in.", false},
                               Marker{".attn.to_q.", true}, Marker{".conv_shortcut.", true}}) {
            const bool found = m.anywhere ? has_name_containing(tensor_storage_map, p, m.part)
                                          : has_name_with_prefix(tensor_storage_map, p + m.part);
            if (found) {
                LOG_ERROR(
                    "%s: the weights are in diffusers' AutoencoderKLMiniMaxH3 layout ('%s'); this build reads the "
                    "released MiniMax-H3 autoencoder file (encoder.down.N.block.M..., decoder.x_embedder, "
                    "decoder.transformer_blocks.N.attn.to_qkv...), diffusers' names are not converted",
                    get_desc().c_str(), m.part);
                usable = false;
                break;
            }
        }
        const std::string embedder = p + "decoder.x_embedder.weight";
        if (usable && tensor_storage_map.find(embedder) == tensor_storage_map.end()) {
            LOG_ERROR("%s: the weights hold no decoder ('%s' is missing)", get_desc().c_str(), embedder.c_str());
            usable = false;
        }
        // A missing encoder is not an error. It only switches the network to decoding, and this
        // has to be settled before the constructor below decides which blocks to create.
        if (tensor_storage_map.find(p + "encoder.conv_in.weight") == tensor_storage_map.end()) {
            LOG_INFO("%s: the weights hold no encoder; this autoencoder decodes only", get_desc().c_str());
            decode_only = true;
        }
    }
    ae = std::make_shared<MiniMaxH3VideoVAE>(config, decode_only);
    const bool ok = ae->init(get_params_ctx(), tensor_storage_map, param_prefix);
    init_ok = ok && usable;
}

void MiniMaxH3VideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (ae != nullptr) {
        ae->get_param_tensors(tensors, param_prefix);
    }
}

tavrin_tiling_params_t MiniMaxH3VideoVAERunner::adjust_tiling_params(tavrin_tiling_params_t params) {
    // The overlap is replaced only when the caller had tiling off; a caller who enabled it keeps
    // the chosen value. Tiling is then switched on in either case, which bounds the size of a
    // single graph.
    if (!params.enabled) {
        params.target_overlap = 0.25f;
    }
    // The default applies only when neither an absolute nor a relative size was given, separately
    // for width and height.
    if (params.tile_size_w == 0 && params.rel_size_w == 0.0f) {
        params.tile_size_w = 256;
    }
    if (params.tile_size_h == 0 && params.rel_size_h == 0.0f) {
        params.tile_size_h = 256;
    }
    params.enabled = true;
    // Time is already divided by encode_chunks and decode_chunks, whose chunk sizes and joins are
    // fixed by the model, so a second temporal split is turned off.
    params.temporal_tiling = false;
    return params;
}

// Logs the reason and returns false for an input the network cannot take. encode and decode call
// it on the whole input with one_graph false, as that is split later; _compute calls it with
// one_graph true, which adds the size limit for a single graph.
bool MiniMaxH3VideoVAERunner::check_request(const tavrin::Tensor<float>& z, bool decode_graph, bool one_graph) {
    const char* desc = "minimax_h3_video_vae";
    if (ae == nullptr) {
        LOG_ERROR("%s: the network was not built", desc);
        return false;
    }
    const int64_t rank = z.dim();
    if (rank != 4 && rank != 5) {
        LOG_ERROR("%s: input of shape %s; an image [W, H, C, N] or a video [W, H, T, C, N] is needed", desc,
                  tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    // Batch is the last axis and channels the one before it for both ranks, so images and videos
    // share the checks.
    const int64_t batch = z.shape()[static_cast<size_t>(rank - 1)];
    if (batch != 1) {
        LOG_ERROR("%s: a batch of %lld; this autoencoder takes one image or video at a time", desc,
                  static_cast<long long>(batch));
        return false;
    }
    if (z.numel() == 0) {
        LOG_ERROR("%s: an empty input of shape %s", desc, tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    const int64_t channels = z.shape()[static_cast<size_t>(rank - 2)];
    if (decode_graph) {
        if (channels != kLatentChannels) {
            LOG_ERROR("%s: a latent of %lld channels; this autoencoder decodes %lld", desc,
                      static_cast<long long>(channels), static_cast<long long>(kLatentChannels));
            return false;
        }
        return true;
    }
    if (decode_only) {
        LOG_ERROR("%s: the encoder weights are not available", desc);
        return false;
    }
    if (channels != kImageChannels) {
        LOG_ERROR("%s: an input of %lld channels; this autoencoder encodes %lld", desc,
                  static_cast<long long>(channels), static_cast<long long>(kImageChannels));
        return false;
    }
    const int64_t W = z.shape()[0], H = z.shape()[1];
    // Levels 4 and 5 mirror 2 samples at 1/16 of the size: the encoder's smallest input is 32.
    if (W < 2 * kSpatialFactor || H < 2 * kSpatialFactor) {
        LOG_ERROR("%s: an input of %lldx%lld pixels; the encoder needs at least %d on each side", desc,
                  static_cast<long long>(W), static_cast<long long>(H), 2 * kSpatialFactor);
        return false;
    }
    if (W % kSpatialFactor != 0 || H % kSpatialFactor != 0) {
        LOG_ERROR("%s: an input of %lldx%lld pixels; width and height must be multiples of %d", desc,
                  static_cast<long long>(W), static_cast<long long>(H), kSpatialFactor);
        return false;
    }
    if (!one_graph) {
        return true;
    }
    // The in-place border fills of the padded first level address a frame with 32-bit byte strides.
    const double frame_bytes = static_cast<double>(W + 2) * static_cast<double>(H + 2) *
                               static_cast<double>(config.encoder_channels.front()) * sizeof(float);
    // Computed in double so the product itself cannot overflow. If the first level had 128
    // channels, a 2048 x 2048 frame would need 2050 x 2050 x 128 x 4 bytes, just over 2^31, and be
    // refused, while 2032 x 2032 would pass.
    if (frame_bytes >= 2147483648.0) {
        LOG_ERROR("%s: frames of %lldx%lld pixels are too large for one graph; use smaller spatial tiles", desc,
                  static_cast<long long>(W), static_cast<long long>(H));
        return false;
    }
    return true;
}

// Runs one piece through a single graph. z5 and decoder_pe outlive the call to compute, so the
// data pointers handed to the graph's input tensors stay valid while it runs.
tavrin::Tensor<float> MiniMaxH3VideoVAERunner::_compute(int n_threads, const tavrin::Tensor<float>& z,
                                                        bool decode_graph) {
    if (!check_request(z, decode_graph, true)) {
        set_last_error(kFailed);
        return {};
    }
    const tavrin::Tensor<float> z5 = as_video_tensor(z);
    const int64_t W = z5.shape()[0], H = z5.shape()[1], T = z5.shape()[2];
    if (decode_graph) {
        decoder_pe = build_decoder_pe(W, H, T, config);
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kGraphNodes);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_context* c = rctx.ctx;
        // F32 [W, H, T, C]
        ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, W, H, T, z5.shape()[3]);
        set_backend_tensor_data(x, z5.data());
        // F32 [1, 1, 1, 3]
        ggml_tensor* mean = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, 1, 1, 3);
        ggml_tensor* std = ggml_new_tensor_4d(c, GGML_TYPE_F32, 1, 1, 1, 3);
        set_backend_tensor_data(mean, image_mean.data());
        set_backend_tensor_data(std, image_std.data());
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            // F32 [2, 2, rope_dims / 2, T H W + registers + 1]
            ggml_tensor* pe = ggml_new_tensor_4d(c, GGML_TYPE_F32, decoder_pe.shape()[0], decoder_pe.shape()[1],
                                                 decoder_pe.shape()[2], decoder_pe.shape()[3]);
            set_backend_tensor_data(pe, decoder_pe.data());
            ggml_tensor* y = ae->decode(&rctx, x, pe);  // [16 W, 16 H, 4 T, 3]
            // Undoes the normalisation applied when encoding: an output of 0 in the first channel
            // becomes 0.485. The clamp follows, because the decoder's values are unbounded.
            y = ggml_add(c, ggml_mul(c, y, std), mean);
            out = ggml_clamp(c, y, 0.0f, 1.0f);
        } else {
            // Pixels are expected between 0 and 1. In the first channel 0.485 becomes 0 and 1
            // becomes (1 - 0.485) / 0.229, about 2.25. This happens while channels are still the
            // last axis, where the constants broadcast.
            x = ggml_div(c, ggml_sub(c, x, mean), std);
            ggml_tensor* h = ae->encode(&rctx, swap_time_channels(c, x));  // [w, h, 48, T']
            out = swap_time_channels(c, h);
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return take_output_tensor(compute(get_graph, n_threads, false), 5);
}

tavrin::Tensor<float> MiniMaxH3VideoVAERunner::encode(int n_threads, const tavrin::Tensor<float>& x,
                                                      tavrin_tiling_params_t params, bool circular_x, bool circular_y) {
    if (!check_request(x, false, false)) {
        set_last_error(kFailed);
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    params = adjust_tiling_params(params);
    const tavrin::Tensor<float> x5 = as_video_tensor(x);
    // A single frame bypasses the chunking, which would repeat it to 17 frames and then drop 3
    // latent frames. Encoded directly, it gives one latent frame.
    if (x5.shape()[2] == 1) {
        tavrin::Tensor<float> z = encode_tiled(n_threads, x5, params, circular_x, circular_y, true);
        if (!z.empty() && z.shape()[2] > 1) {
            z = z.slice(2, z.shape()[2] - 1, z.shape()[2]);
        }
        return z;
    }
    tavrin::Tensor<float> z = encode_chunks(x5, [&](const tavrin::Tensor<float>& chunk, const VAETemporalTile&) {
        return encode_tiled(n_threads, chunk, params, circular_x, circular_y, false);
    });
    // Called once after the last chunk. The tiled calls in the loop pass false as their final
    // argument, whereas the single-frame path passes true and makes no such call.
    runner_end();
    return z;
}

tavrin::Tensor<float> MiniMaxH3VideoVAERunner::decode(int n_threads, const tavrin::Tensor<float>& z,
                                                      tavrin_tiling_params_t params, bool decode_video, bool circular_x,
                                                      bool circular_y, bool silent) {
    if (!check_request(z, true, false)) {
        set_last_error(kFailed);
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    params = adjust_tiling_params(params);
    const tavrin::Tensor<float> z5 = as_video_tensor(z);
    if (z5.shape()[2] == 1) {
        // One latent frame decodes to 4 frames, of which the last is the frame.
        tavrin::Tensor<float> frames =
            decode_tiled(n_threads, z5, params, decode_video, circular_x, circular_y, silent, true);
        if (!frames.empty() && frames.shape()[2] > 1) {
            frames = frames.slice(2, frames.shape()[2] - 1, frames.shape()[2]);
        }
        return frames;
    }
    const DecodePlan plan = plan_decode_windows(z5.shape()[2]);
    tavrin::Tensor<float> out =
        decode_chunks(z5, plan, [&](const tavrin::Tensor<float>& window, const VAETemporalTile&) {
            return decode_tiled(n_threads, window, params, true, circular_x, circular_y, silent, false);
        });
    runner_end();
    if (out.empty()) {
        // Keeps an error already recorded by a failed window and falls back to the general failure
        // code only when none was set.
        set_last_error(last_error() == kOk ? kFailed : last_error());
    }
    return out;
}

// Shifts and scales a latent channel by channel, towards the diffusion model or back. In channel 0
// the value 0.85809034 maps to 0, and 0 maps back to it. Ranks below 3 have no channel axis here
// and are returned unchanged.
tavrin::Tensor<float> MiniMaxH3VideoVAERunner::statistics(const tavrin::Tensor<float>& latents,
                                                          bool to_diffusion) const {
    tavrin::Tensor<float> x = latents;
    const int64_t rank = x.dim();
    if (rank < 3) {
        return x;
    }
    // Videos are [W, H, T, C, N] and images [W, H, C, N], so the channel axis moves with the rank.
    const size_t channel_dim = rank >= 5 ? 3 : 2;
    const int64_t channels = x.shape()[channel_dim];
    if (channels != kLatentChannels) {
        LOG_ERROR("minimax_h3_video_vae: a latent of %lld channels; the statistics have %lld",
                  static_cast<long long>(channels), static_cast<long long>(kLatentChannels));
        return {};
    }
    int64_t inner = 1;
    for (size_t d = 0; d < channel_dim; ++d) {
        inner *= x.shape()[d];
    }
    float* v = x.data();
    const float* mean = latents_mean.data();
    const float* stdv = latents_std.data();
    tavrin::parallel_for(0, x.numel(), kHostGrain, [=](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            // inner is the number of elements in one channel, so the division gives a running
            // channel index, and the remainder starts over for each further batch entry. Elements
            // do not depend on one another, which lets the ranges run in parallel.
            const int64_t c = (i / inner) % kLatentChannels;
            v[i] = to_diffusion ? (v[i] - mean[c]) / stdv[c] : v[i] * stdv[c] + mean[c];
        }
    });
    return x;
}

// Samples a latent as mean + exp(logvar / 2) x noise. The generator passed in is ignored in favour
// of one seeded with a constant, so equal moments give equal latents on repeated calls.
tavrin::Tensor<float> MiniMaxH3VideoVAERunner::encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                                         std::shared_ptr<RNG>) {
    if (moments.dim() != 5 || moments.shape()[3] != 2 * kLatentChannels || moments.shape()[4] != 1) {
        LOG_ERROR("%s: moments of shape %s; the encoder gives [w, h, T, %lld, 1]", get_desc().c_str(),
                  tavrin::shape_to_string(moments.shape()).c_str(), static_cast<long long>(2 * kLatentChannels));
        return {};
    }
    const tavrin::Shape& s = moments.shape();
    const int64_t n = s[0] * s[1] * s[2] * kLatentChannels;  // the mean is the first half, in torch order
    MT19937RNG rng;
    rng.manual_seed(kConditioningSeed);
    const std::vector<float> noise = rng.randn(static_cast<uint32_t>(n));
    tavrin::Tensor<float> out({s[0], s[1], s[2], kLatentChannels, 1});
    const float* mean = moments.data();
    // Channels are the slowest axis for a batch of 1, so the 24 means fill the first n values and
    // the log-variances the next n. The shape check above guarantees both halves are present.
    const float* logvar = moments.data() + n;
    for (int64_t i = 0; i < n; ++i) {
        // The limits keep the exponential finite: the deviation stays between exp(-15) and
        // exp(10), about 22026.
        const float std_dev = std::exp(0.5f * std::clamp(logvar[i], -30.0f, 20.0f));
        // The round trip through half precision is deliberate arithmetic, not a storage format:
        // the result stays F32 but takes only values F16 can hold, so 1.0001 becomes 1.
        out.data()[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(mean[i] + std_dev * noise[static_cast<size_t>(i)]));
    }
    return out;
}

tavrin::Tensor<float> MiniMaxH3VideoVAERunner::diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) {
    return statistics(latents, false);
}

tavrin::Tensor<float> MiniMaxH3VideoVAERunner::vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) {
    return statistics(latents, true);
}

}  // namespace tavrin::minimax_h3_vae
