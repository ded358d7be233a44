/*
 * Builds and runs the Wan video autoencoder as ggml graphs, with frames as the outermost dimension
 * inside the network. Video goes through in chunks, one frame first and then groups (four pixel
 * frames to encode, one latent frame to decode), and causal convolutions pass their last input
 * frames to the next chunk through a list of cache slots. Slots are numbered by call order, so
 * every chunk has to visit the layers in the same order with the index reset to zero. WanVAERunner
 * reads widths and convolution type from the stored weights, checks a request, builds the graph
 * and, for tiled decodes, carries the slots from one graph to the next through the runner cache.
 * Latents are moved to and from the diffusion network's range by per-channel statistics or one
 * uniform factor.
 */
#include "model/vae/wan_vae.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_shape_ops.h"
#include "ggml-tavrin-cpu-conv.h"
#include "model_version/model_version_traits.h"

namespace tavrin::wan {

namespace {

// Keeps the normalisation from dividing by zero where the channels of a position are all zero.
constexpr float kRmsEps = 1e-12f;
// The past a three-tap causal kernel needs: to produce frame t it reads t - 2, t - 1 and t.
constexpr int kCacheFrames = 2;

// Frames [a, b) of x [W, H, C, T], contiguous.
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* x, int64_t a, int64_t b) {
    x = ggml_ext_cont(ctx, x);
    // The whole range needs no view or second copy.
    if (a == 0 && b == x->ne[3]) {
        return x;
    }
    // Time is the outermost dimension, so a range of frames is one block starting at a * nb[3];
    // only the length of dimension 3 changes.
    return ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], b - a, x->nb[1], x->nb[2], x->nb[3],
                                       static_cast<size_t>(a) * x->nb[3]));
}

// Returns fewer than n frames when x is shorter. The callers test for that and put an older frame
// in front.
ggml_tensor* last_frames(ggml_context* ctx, ggml_tensor* x, int64_t n) {
    const int64_t t = x->ne[3];
    return frames(ctx, x, std::max<int64_t>(0, t - n), t);
}

ggml_tensor* concat_frames(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return ggml_concat(ctx, a, b, 3);
}

// The two layouts: [W, H, T, C] (graph inputs and outputs) and [W, H, C, T] (inside).
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x) {
    // Exchanging dimensions 2 and 3 is its own inverse, so the same function serves on the way in
    // and on the way out.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

}  // namespace

// [W, H, C, T] -> [W/p, H/p, C p^2, T]; channel c p^2 + px p + py holds (x p + px, y p + py).
ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int64_t p) {
    if (p == 1) {
        return x;
    }
    // ggml tensors have four dimensions and the rearrangement needs more, so neighbouring axes are
    // merged by reshapes and one pair is exchanged at a time. The reshapes need width and height
    // to be multiples of p; check_request makes sure of it for an encode.
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    const int64_t wb = W / p, hb = H / p;
    // memory (px, xb, py, yb, c, t) -> (xb, px, py, yb, c, t)
    x = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, x), p, wb, H * C * T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    // (xb, px py, yb, ct) -> (xb, yb, px py, ct)
    x = ggml_reshape_4d(ctx, x, wb, p * p, hb, C * T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    // (xb yb, px, py, ct) -> (xb yb, py, px, ct)
    x = ggml_reshape_4d(ctx, x, wb * hb, p, p, C * T);
    // This last exchange makes py the fastest running index within a channel group. The patchify
    // declared in vae.h runs along x fastest instead, so the two cannot replace each other.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, x, wb, hb, C * p * p, T);
}

// The inverse of video_patchify.
ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p) {
    if (p == 1) {
        return x;
    }
    // The colour channels come from dividing by p squared: 12 network channels at p = 2 give 3.
    // The steps below undo those of video_patchify in reverse order.
    const int64_t wb = x->ne[0], hb = x->ne[1], C = x->ne[2] / (p * p), T = x->ne[3];
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), wb * hb, p, p, C * T);  // (xb yb, py, px, ct)
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));                   // (xb yb, px, py, ct)
    x = ggml_reshape_4d(ctx, x, wb, hb, p * p, C * T);                      // (xb, yb, px py, ct)
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));                   // (xb, px py, yb, ct)
    x = ggml_reshape_3d(ctx, x, wb, p, p * hb * C * T);                     // (xb, px, rest)
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                   // (px, xb, rest)
    return ggml_reshape_4d(ctx, x, wb * p, hb * p, C, T);
}

namespace {

// Hides the two kinds of convolution from the blocks. A 2-D convolution treats frames as a batch
// and ignores cache_x, so with 2-D weights no information passes between frames here. The cast on
// the second path holds because the conv handed in is made as one of these two types.
ggml_tensor* run_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, ggml_tensor* cache_x) {
    if (auto* c3 = dynamic_cast<CausalConv3d*>(conv)) {
        return c3->forward(ctx, x, cache_x);
    }
    return static_cast<Conv2d*>(conv)->forward(ctx, ggml_ext_cont(ctx->ctx, x));
}

// A cached convolution: the slot receives the last two frames of the input (the slot's last frame
// in front when the input has one frame); a 3-D convolution reads the previous slot as its past.
ggml_tensor* cached(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, FeatCache& cache, int& idx) {
    GGML_ASSERT(idx >= 0 && static_cast<size_t>(idx) < cache.size());
    ggml_context* c = ctx->ctx;
    // Taken from the input, not the output: the next chunk has to see the frames this layer read.
    ggml_tensor* cache_x = last_frames(c, x, kCacheFrames);
    // With one new frame f5 and a slot holding f3 and f4, the new slot becomes f4, f5. On the very
    // first chunk the slot is null and keeps a single frame; the convolution then fills the
    // missing past with zeros.
    if (cache_x->ne[3] < kCacheFrames && cache[idx] != nullptr) {
        cache_x = concat_frames(c, last_frames(c, cache[idx], 1), cache_x);
    }
    // The convolution has to read the old slot before the next line replaces it, otherwise it
    // would see its own input as its past.
    ggml_tensor* out = run_conv(ctx, conv, x, cache[idx]);
    cache[idx] = cache_x;
    // Moves on for a 2-D convolution too, so the numbering does not depend on which kind the layer
    // is.
    ++idx;
    return out;
}

// k3conv / k1conv: a causal 3-D convolution or a per-frame 2-D one.
std::shared_ptr<GGMLBlock> make_conv(int64_t in, int64_t out, int k, bool conv2d) {
    // Padding k / 2 keeps width and height for the odd sizes used here. For the causal kind it
    // also sets the temporal padding, which CausalConv3d::forward places entirely in front.
    if (conv2d) {
        return std::make_shared<Conv2d>(in, out, std::pair{k, k}, std::pair{1, 1}, std::pair{k / 2, k / 2});
    }
    return std::make_shared<CausalConv3d>(in, out, std::tuple{k, k, k}, std::tuple{1, 1, 1},
                                          std::tuple{k / 2, k / 2, k / 2});
}

// Norm, activation and convolution twice, added to a shortcut. Each call uses two cache slots, one
// per main convolution, which the slot counts in the WanVAE constructor depend on.
class ResidualBlock : public GGMLBlock {
public:
    ResidualBlock(int64_t in_dim, int64_t out_dim, bool conv2d) : in_dim(in_dim), out_dim(out_dim) {
        blocks["residual.0"] = std::make_shared<RMS_norm>(in_dim);
        blocks["residual.2"] = make_conv(in_dim, out_dim, 3, conv2d);
        blocks["residual.3"] = std::make_shared<RMS_norm>(out_dim);
        blocks["residual.6"] = make_conv(out_dim, out_dim, 3, conv2d);
        // The shortcut needs weights only where the width changes. Its kernel is one frame long,
        // so forward runs it without a cache slot.
        if (in_dim != out_dim) {
            blocks["shortcut"] = make_conv(in_dim, out_dim, 1, conv2d);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx) {
        ggml_tensor* h = in_dim == out_dim ? x : run_conv(ctx, blocks["shortcut"].get(), x, nullptr);
        auto* n0 = static_cast<RMS_norm*>(blocks["residual.0"].get());
        auto* n3 = static_cast<RMS_norm*>(blocks["residual.3"].get());
        // The norm comes before the cache, so a slot holds normalised and activated frames,
        // exactly what the convolution reads.
        x = cached(ctx, blocks["residual.2"].get(), n0->forward_channels(ctx, x, true), cache, idx);
        x = cached(ctx, blocks["residual.6"].get(), n3->forward_channels(ctx, x, true), cache, idx);
        return ggml_ext_add_residual(ctx->ctx, x, h);
    }

    int64_t in_dim, out_dim;
};

// Mixes positions within a frame. Frames are the batch of the attention, so they do not see each
// other and the block needs no cache slot.
class AttentionBlock : public GGMLBlock {
public:
    explicit AttentionBlock(int64_t dim) : dim(dim) {
        blocks["norm"] = std::make_shared<RMS_norm>(dim);
        blocks["to_qkv"] = std::make_shared<Conv2d>(dim, 3 * dim, std::pair{1, 1});
        blocks["proj"] = std::make_shared<Conv2d>(dim, dim, std::pair{1, 1});
    }

    // Single-head attention over the positions of each frame.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* identity = x;
        const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
        x = static_cast<RMS_norm*>(blocks["norm"].get())->forward_channels(ctx, x, false);
        x = static_cast<Conv2d*>(blocks["to_qkv"].get())->forward(ctx, x);  // [W, H, 3C, T]
        std::vector<ggml_tensor*> qkv = ggml_ext_split_qkv_dim2(c, x);
        // Attention wants the channels in dimension 0 and the positions in dimension 1, hence the
        // flattening of W and H and the transpose; lines after the attention undo both.
        for (ggml_tensor*& t : qkv) {
            t = ggml_reshape_3d(c, ggml_ext_cont(c, t), W * H, C, T);
            t = ggml_cont(c, ggml_transpose(c, t));  // [C, W H, T]
        }
        x = ggml_ext_attention_ext(ctx, qkv[0], qkv[1], qkv[2], 1, nullptr, false, ctx->flash_attn_enabled);
        x = ggml_cont(c, ggml_transpose(c, x));  // [W H, C, T]
        x = ggml_reshape_4d(c, x, W, H, C, T);
        x = static_cast<Conv2d*>(blocks["proj"].get())->forward(ctx, x);
        return ggml_ext_add_residual(c, x, identity);
    }

    int64_t dim;
};

// Changes the spatial size by two and, in the 3d modes, the frame count as well. The 3d modes use
// one cache slot per call and the 2d modes none. Upsampling handles time before space,
// downsampling space before time.
class Resample : public GGMLBlock {
public:
    Resample(int64_t dim, const std::string& mode, bool keep_width, bool conv2d) : dim(dim), mode(mode) {
        if (mode == "upsample2d" || mode == "upsample3d") {
            // Without keep_width the upsampling convolution halves the channels, and Decoder3d
            // allows for that in the input width of the following stage.
            blocks["resample.1"] = std::make_shared<Conv2d>(dim, keep_width ? dim : dim / 2, std::pair{3, 3},
                                                            std::pair{1, 1}, std::pair{1, 1});
        } else if (mode == "downsample2d" || mode == "downsample3d") {
            // Has no padding of its own; forward adds a single row and column first. A width of 8
            // becomes 9 and then (9 - 3) / 2 + 1 = 4.
            blocks["resample.1"] = std::make_shared<Conv2d>(dim, dim, std::pair{3, 3}, std::pair{2, 2});
        } else {
            GGML_ASSERT(mode == "none" && "invalid mode");
        }
        if (mode == "upsample3d") {
            // Twice the channels, because the two output frames made from each input frame leave
            // the convolution side by side as channels.
            blocks["time_conv"] =
                conv2d ? std::shared_ptr<GGMLBlock>(std::make_shared<Conv2d>(dim, 2 * dim, std::pair{1, 1}))
                       : std::make_shared<CausalConv3d>(dim, 2 * dim, std::tuple{3, 1, 1}, std::tuple{1, 1, 1},
                                                        std::tuple{1, 0, 0});
        } else if (mode == "downsample3d") {
            // Three taps with stride 2 and no temporal padding: forward puts the one past frame
            // needed in front itself.
            blocks["time_conv"] = conv2d
                                      ? std::shared_ptr<GGMLBlock>(std::make_shared<Conv2d>(dim, dim, std::pair{1, 1}))
                                      : std::make_shared<CausalConv3d>(dim, dim, std::tuple{3, 1, 1},
                                                                       std::tuple{2, 1, 1}, std::tuple{0, 0, 0});
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk) {
        ggml_context* c = ctx->ctx;
        if (mode == "upsample3d") {
            GGML_ASSERT(static_cast<size_t>(idx) < cache.size());
            // Chunk 0 is the single leading frame and is not doubled in time. Its slot stays null,
            // yet idx still advances below so that later layers find their own slots.
            if (chunk > 0) {
                auto* tc = dynamic_cast<CausalConv3d*>(blocks["time_conv"].get());
                // A 2-D time_conv does not get here through the runner: either WanVAE switched the
                // temporal stages off, or check_request refused more than one frame.
                GGML_ASSERT(tc != nullptr);
                ggml_tensor* cache_x = last_frames(c, x, kCacheFrames);
                // Chunk 1 is the first to run the temporal convolution, and chunk 0 left nothing
                // in the slot.
                const bool first = chunk == 1 || cache[idx] == nullptr;
                if (cache_x->ne[3] < kCacheFrames) {
                    // A zero frame stands for the missing past, so chunk 1 stores [0, x1] and
                    // chunk 2 convolves over 0, x1, x2. Passing a null cache for chunk 1 gives the
                    // same zeros through the convolution's own padding.
                    ggml_tensor* before = first ? ggml_ext_zeros_like(c, cache_x) : last_frames(c, cache[idx], 1);
                    cache_x = concat_frames(c, before, cache_x);
                }
                x = tc->forward(ctx, x, first ? nullptr : cache[idx]);  // [W, H, 2C, T]
                cache[idx] = cache_x;
                // Channels [0, C) are frame 2t, [C, 2C) frame 2t + 1: the memory order already is.
                x = ggml_reshape_4d(c, x, x->ne[0], x->ne[1], x->ne[2] / 2, x->ne[3] * 2);
            }
            ++idx;
        }
        if (mode == "none") {
            return x;
        }
        auto* conv = static_cast<Conv2d*>(blocks["resample.1"].get());
        if (mode == "upsample2d" || mode == "upsample3d") {
            x = conv->forward_upsampled(ctx, ggml_ext_cont(c, x));
        } else {
            // Padding one side only keeps the halving exact; along a circular axis the added
            // pixels wrap instead of being zero.
            x = ggml_ext_pad(c, ggml_ext_cont(c, x), 1, 1, 0, 0, ctx->circular_x, ctx->circular_y);
            x = conv->forward(ctx, x);
        }
        if (mode == "downsample3d") {
            GGML_ASSERT(static_cast<size_t>(idx) < cache.size());
            // The encoder's first chunk is one frame: it passes without temporal convolution and
            // is kept for the next chunk.
            if (cache[idx] == nullptr) {
                cache[idx] = x;
            } else {
                auto* tc = dynamic_cast<CausalConv3d*>(blocks["time_conv"].get());
                GGML_ASSERT(tc != nullptr);
                // One past frame is enough here. A chunk of four frames with it in front makes
                // five, and (5 - 3) / 2 + 1 = 2 remain; at the next temporal stage 2 + 1 = 3
                // frames become one.
                ggml_tensor* cache_x = last_frames(c, x, 1);
                x = tc->forward(ctx, concat_frames(c, last_frames(c, cache[idx], 1), x));
                cache[idx] = cache_x;
            }
            ++idx;
        }
        return x;
    }

    int64_t dim;
    std::string mode;
};

}  // namespace

// Shrinks space and time without weights: the samples of each small cell are laid out as channels
// and runs of group_size neighbouring ones are averaged. From 160 to 320 channels with both
// factors 2, the cell has 8 samples and group_size is 160 * 8 / 320 = 4.
AvgDown3D::AvgDown3D(int64_t in_channels, int64_t out_channels, int factor_t, int factor_s)
    : in_channels(in_channels), out_channels(out_channels), factor_t(factor_t), factor_s(factor_s) {
    factor = static_cast<int64_t>(factor_t) * factor_s * factor_s;
    // The groups have to come out whole, otherwise the division below would drop channels.
    GGML_ASSERT(in_channels * factor % out_channels == 0);
    group_size = in_channels * factor / out_channels;
}

ggml_tensor* AvgDown3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = ggml_ext_cont(c, x);
    // Frames missing from a multiple of factor_t are filled with zeros in front, keeping the
    // newest frames aligned to the end. One frame at factor 2 gets one zero frame and becomes one
    // output frame, which matches the main path on the first chunk.
    const int64_t pad_t = (factor_t - x->ne[3] % factor_t) % factor_t;
    if (pad_t > 0) {
        x = concat_frames(c, ggml_ext_zeros(c, x->ne[0], x->ne[1], x->ne[2], pad_t), x);
    }
    const int64_t fs = factor_s, ft = factor_t;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    const int64_t wb = W / fs, hb = H / fs, tb = T / ft;
    // Moves the offsets inside a cell out of the spatial axes and behind them, x offset fastest,
    // then y. At fs = 1 the data is already in that order.
    if (fs > 1) {
        // (q, xb, r, yb, c, t) -> (xb, q, r, yb, c, t) -> (xb, yb, q, r, c, t)
        x = ggml_reshape_3d(c, x, fs, wb, H * C * T);
        x = ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3));
        x = ggml_reshape_4d(c, x, wb, fs * fs, hb, C * T);
        x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
    }
    // Puts the frame offset between the spatial offsets and the channel, so samples of one input
    // channel stay next to each other for the averaging.
    if (ft > 1) {
        // (xb yb q r, c, a, tb) -> (xb yb q r, a, c, tb)
        x = ggml_reshape_4d(c, x, wb * hb * fs * fs, C, ft, tb);
        x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
    }
    if (group_size > 1) {
        // The sample index is cut into out_channels groups of group_size. ggml_mean averages along
        // dimension 0, so the group axis is brought there first.
        x = ggml_reshape_4d(c, x, wb * hb, group_size, out_channels, tb);
        x = ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3));  // [group, wb hb, out, tb]
        x = ggml_mean(c, x);
    }
    return ggml_reshape_4d(c, x, wb, hb, out_channels, tb);
}

namespace {

// Parameter-free shortcut of the Wan 2.2 decoder stages: repeats every channel, then unfolds
// channel (o, a, r, q) into position (2x + q, 2y + r, factor_t t + a) of channel o; the first chunk
// drops the first factor_t - 1 frames.
class DupUp3D : public GGMLBlock {
public:
    DupUp3D(int64_t in_channels, int64_t out_channels, int factor_t)
        : in_channels(in_channels), out_channels(out_channels), factor_t(factor_t) {
        // The spatial factor is fixed at 2 in both directions, giving four positions per frame.
        factor = 4 * static_cast<int64_t>(factor_t);
        GGML_ASSERT(out_channels * factor % in_channels == 0);
        // For 1024 input and 512 output channels with factor_t 2 this is 512 * 8 / 1024 = 4 copies
        // of each channel.
        repeats = out_channels * factor / in_channels;
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool first_chunk) {
        ggml_context* c = ctx->ctx;
        x = ggml_ext_cont(c, x);
        const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3], ft = factor_t;
        if (repeats > 1) {
            x = ggml_reshape_4d(c, x, W * H, 1, C, T);
            // The new axis sits in front of the channel axis, so the copies of one channel lie
            // next to each other in memory and end up within the same output cell.
            x = ggml_cont(c, ggml_repeat(c, x, ggml_new_tensor_4d(c, x->type, W * H, repeats, C, T)));
        }
        // memory (x, y, q, r, a, o, t)
        x = ggml_reshape_4d(c, x, W * H, 2, 2 * ft * out_channels, T);
        x = ggml_reshape_3d(c, x, W, H, 2 * 2 * ft * out_channels * T);
        // -> (q, x, y, r, ...)
        x = ggml_reshape_4d(c, x, W, H, 2, 2 * ft * out_channels * T);
        // Brings the x offset in front of x. The following reshape can then merge the two into a
        // doubled width without moving data, and the next permute does the same for y.
        x = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3));  // [2(q), W, H, rest]
        // (qx, y, r, rest) -> (qx, r, y, rest)
        x = ggml_reshape_4d(c, x, 2 * W, H, 2, ft * out_channels * T);
        x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
        if (ft > 1) {
            // (XY, a, o, t) -> (XY, o, a, t)
            x = ggml_reshape_4d(c, x, 4 * W * H, ft, out_channels, T);
            x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
        }
        x = ggml_reshape_4d(c, x, 2 * W, 2 * H, out_channels, ft * T);
        // On the first chunk the Resample of the main path leaves its one frame undoubled, so the
        // shortcut has to drop its extra frames or the addition in Up_ResidualBlock would not fit.
        if (first_chunk && ft > 1) {
            x = frames(c, x, ft - 1, x->ne[3]);
        }
        return x;
    }

    int64_t in_channels, out_channels;
    int factor_t;
    int64_t factor, repeats;
};

// One encoder stage with a parameter-free shortcut around it. The residual blocks come first and
// the optional Resample last, and their names count on from one another.
class Down_ResidualBlock : public GGMLBlock {
public:
    Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal, bool down_flag, bool conv2d)
        : mult(mult), down_flag(down_flag) {
        // Present in stages without downsampling as well; with both factors 1 it just averages or
        // passes channels to reach out_dim.
        blocks["avg_shortcut"] = std::make_shared<AvgDown3D>(in_dim, out_dim, temporal ? 2 : 1, down_flag ? 2 : 1);
        for (int i = 0; i < mult; ++i) {
            blocks["downsamples." + std::to_string(i)] =
                std::make_shared<ResidualBlock>(i == 0 ? in_dim : out_dim, out_dim, conv2d);
        }
        if (down_flag) {
            blocks["downsamples." + std::to_string(mult)] =
                std::make_shared<Resample>(out_dim, temporal ? "downsample3d" : "downsample2d", true, conv2d);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk) {
        ggml_tensor* x0 = x;
        for (int i = 0; i < mult; ++i) {
            x = static_cast<ResidualBlock*>(blocks["downsamples." + std::to_string(i)].get())
                    ->forward(ctx, x, cache, idx);
        }
        if (down_flag) {
            x = static_cast<Resample*>(blocks["downsamples." + std::to_string(mult)].get())
                    ->forward(ctx, x, cache, idx, chunk);
        }
        // Both paths have to agree in shape: with time halved, four frames give two on either
        // side, and a single first frame gives one on either side.
        return ggml_add(ctx->ctx, x, static_cast<AvgDown3D*>(blocks["avg_shortcut"].get())->forward(ctx, x0));
    }

    int mult;
    bool down_flag;
};

// The decoder's counterpart, with the shortcut only where the stage upsamples. Resample keeps the
// width here, so the main path and the repeated channels both have out_dim channels.
class Up_ResidualBlock : public GGMLBlock {
public:
    Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal, bool up_flag, bool conv2d)
        : mult(mult), up_flag(up_flag) {
        if (up_flag) {
            blocks["avg_shortcut"] = std::make_shared<DupUp3D>(in_dim, out_dim, temporal ? 2 : 1);
        }
        for (int i = 0; i < mult; ++i) {
            blocks["upsamples." + std::to_string(i)] =
                std::make_shared<ResidualBlock>(i == 0 ? in_dim : out_dim, out_dim, conv2d);
        }
        if (up_flag) {
            blocks["upsamples." + std::to_string(mult)] =
                std::make_shared<Resample>(out_dim, temporal ? "upsample3d" : "upsample2d", true, conv2d);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk) {
        ggml_tensor* x0 = x;
        for (int i = 0; i < mult; ++i) {
            x = static_cast<ResidualBlock*>(blocks["upsamples." + std::to_string(i)].get())
                    ->forward(ctx, x, cache, idx);
        }
        // The final stage keeps its size and has no shortcut to add.
        if (!up_flag) {
            return x;
        }
        x = static_cast<Resample*>(blocks["upsamples." + std::to_string(mult)].get())
                ->forward(ctx, x, cache, idx, chunk);
        // The shortcut is told about chunk 0 so that it drops the frame the main path did not
        // create.
        return ggml_add(ctx->ctx, x, static_cast<DupUp3D*>(blocks["avg_shortcut"].get())->forward(ctx, x0, chunk == 0));
    }

    int mult;
    bool up_flag;
};

// One stage child of the encoder or decoder, in call order.
ggml_tensor* run_stage_block(GGMLRunnerContext* ctx, GGMLBlock* b, ggml_tensor* x, FeatCache& cache, int& idx,
                             int64_t chunk) {
    // The blocks have different forward signatures, so the type is found at run time. The last
    // cast takes whatever is left to be an Up_ResidualBlock: a new kind of stage needs its own
    // branch here.
    if (auto* r = dynamic_cast<ResidualBlock*>(b)) {
        return r->forward(ctx, x, cache, idx);
    }
    if (auto* r = dynamic_cast<Resample*>(b)) {
        return r->forward(ctx, x, cache, idx, chunk);
    }
    if (auto* r = dynamic_cast<Down_ResidualBlock*>(b)) {
        return r->forward(ctx, x, cache, idx, chunk);
    }
    return static_cast<Up_ResidualBlock*>(b)->forward(ctx, x, cache, idx, chunk);
}

// The shared middle and head of the encoder and decoder.
class CodecBase : public GGMLBlock {
protected:
    void add_middle(int64_t d, bool conv2d) {
        blocks["middle.0"] = std::make_shared<ResidualBlock>(d, d, conv2d);
        blocks["middle.1"] = std::make_shared<AttentionBlock>(d);
        blocks["middle.2"] = std::make_shared<ResidualBlock>(d, d, conv2d);
    }
    void add_head(int64_t d, int64_t out, bool conv2d) {
        blocks["head.0"] = std::make_shared<RMS_norm>(d);
        blocks["head.2"] = make_conv(d, out, 3, conv2d);
    }
    // The map owns the block under its weight name and the list keeps a plain pointer for the
    // running order. Sorting by name could not replace the list, as downsamples.10 would come
    // before downsamples.2.
    void add_stage(const std::string& name, std::shared_ptr<GGMLBlock> b) {
        blocks[name] = b;
        stages.push_back(b.get());
    }

    // The first and last convolution take a cache slot in the 3-D case alone. That is the
    // difference of two between the slot constants 9 and 7 in the WanVAE constructor.
    ggml_tensor* edge_conv(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x, FeatCache& cache, int& idx) {
        GGMLBlock* conv = blocks[name].get();
        return conv2d ? run_conv(ctx, conv, x, nullptr) : cached(ctx, conv, x, cache, idx);
    }

    // The encoder and decoder differ in the place of the middle blocks: after the stages to
    // encode, before them to decode. Both therefore work at the smallest spatial size. The order
    // of calls here fixes the slot numbers.
    ggml_tensor* run(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk,
                     bool middle_first) {
        x = edge_conv(ctx, "conv1", x, cache, idx);
        auto middle = [&]() {
            x = static_cast<ResidualBlock*>(blocks["middle.0"].get())->forward(ctx, x, cache, idx);
            x = static_cast<AttentionBlock*>(blocks["middle.1"].get())->forward(ctx, x);
            x = static_cast<ResidualBlock*>(blocks["middle.2"].get())->forward(ctx, x, cache, idx);
        };
        if (middle_first) {
            middle();
        }
        for (GGMLBlock* b : stages) {
            x = run_stage_block(ctx, b, x, cache, idx, chunk);
        }
        if (!middle_first) {
            middle();
        }
        x = static_cast<RMS_norm*>(blocks["head.0"].get())->forward_channels(ctx, x, true);
        return edge_conv(ctx, "head.2", x, cache, idx);
    }

    bool conv2d = false;
    std::vector<GGMLBlock*> stages;
};

}  // namespace

class Encoder3d : public CodecBase {
public:
    Encoder3d(const WanVAEConfig& cfg, bool use_conv2d) {
        conv2d = use_conv2d;
        const int64_t dim = cfg.enc_dim;
        // Entry i is the width going into stage i and entry i + 1 the width coming out; the extra
        // leading entry is the output of conv1.
        std::vector<int64_t> d = {dim};
        for (int m : cfg.dim_mult) {
            d.push_back(dim * m);
        }
        const size_t stages_n = cfg.dim_mult.size();
        blocks["conv1"] = make_conv(cfg.image_channels, d[0], 3, conv2d);
        int n = 0;
        for (size_t i = 0; i < stages_n; ++i) {
            const bool last = i + 1 == stages_n;
            // The flag list may be shorter than the stage list; stages beyond its end do not
            // change the frame count.
            const bool temporal = i < cfg.temporal_downsample.size() && cfg.temporal_downsample[i];
            if (cfg.use_wan22_blocks) {
                add_stage("downsamples." + std::to_string(i),
                          std::make_shared<Down_ResidualBlock>(d[i], d[i + 1], cfg.num_res_blocks, temporal && !last,
                                                               !last, conv2d));
                continue;
            }
            for (int r = 0; r < cfg.num_res_blocks; ++r) {
                // Residual blocks and resamplers share one running number, which has to match the
                // numbering of the stored weight names.
                add_stage("downsamples." + std::to_string(n++),
                          std::make_shared<ResidualBlock>(r == 0 ? d[i] : d[i + 1], d[i + 1], conv2d));
            }
            if (!last) {
                add_stage(
                    "downsamples." + std::to_string(n++),
                    std::make_shared<Resample>(d[i + 1], temporal ? "downsample3d" : "downsample2d", false, conv2d));
            }
        }
        add_middle(d.back(), conv2d);
        // Twice the latent width, because WanVAE::encode splits the result in two along the
        // channels and keeps the first half.
        add_head(d.back(), 2 * cfg.z_dim, conv2d);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk) {
        return run(ctx, x, cache, idx, chunk, false);
    }
};

class Decoder3d : public CodecBase {
public:
    Decoder3d(const WanVAEConfig& cfg, bool use_conv2d) {
        conv2d = use_conv2d;
        const int64_t dim = cfg.dec_dim;
        // The multipliers are walked backwards and the last one appears twice, so the first stage
        // keeps its width. With dec_dim 144 and multipliers 1, 2, 4, 8, 8 the widths are 1152,
        // 1152, 1152, 576, 288, 144.
        std::vector<int64_t> d = {dim * cfg.dim_mult.back()};
        for (auto it = cfg.dim_mult.rbegin(); it != cfg.dim_mult.rend(); ++it) {
            d.push_back(dim * *it);
        }
        const size_t stages_n = cfg.dim_mult.size();
        blocks["conv1"] = make_conv(cfg.z_dim, d[0], 3, conv2d);
        add_middle(d[0], conv2d);
        int n = 0;
        for (size_t i = 0; i < stages_n; ++i) {
            const bool last = i + 1 == stages_n;
            const bool temporal = i < cfg.temporal_upsample.size() && cfg.temporal_upsample[i];
            if (cfg.use_wan22_blocks) {
                add_stage("upsamples." + std::to_string(i),
                          std::make_shared<Up_ResidualBlock>(d[i], d[i + 1], cfg.num_res_blocks + 1, temporal && !last,
                                                             !last, conv2d));
                continue;
            }
            // The Resample closing the previous stage already halved the channels, so d[i] is no
            // longer what arrives here.
            const int64_t in = i > 0 ? d[i] / 2 : d[i];
            // Runs one block more than the encoder's stages; the slot count allows for it with two
            // more slots per stage.
            for (int r = 0; r <= cfg.num_res_blocks; ++r) {
                add_stage("upsamples." + std::to_string(n++),
                          std::make_shared<ResidualBlock>(r == 0 ? in : d[i + 1], d[i + 1], conv2d));
            }
            if (!last) {
                add_stage("upsamples." + std::to_string(n++),
                          std::make_shared<Resample>(d[i + 1], temporal ? "upsample3d" : "upsample2d", false, conv2d));
            }
        }
        add_head(d.back(), cfg.image_channels, conv2d);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& cache, int& idx, int64_t chunk) {
        return run(ctx, x, cache, idx, chunk, true);
    }
};

// ---- RMS norm -------------------------------------------------------------------------------------

void RMS_norm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const std::string name = prefix + "gamma";
    const auto it = tensor_storage_map.find(name);
    // Without a stored tensor the parameter still gets created with the expected width, so forward
    // finds a gamma in params.
    if (it == tensor_storage_map.end()) {
        params["gamma"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
        return;
    }
    const TensorStorage& ts = it->second;
    // Counts the values whatever shape they were stored in, so a gamma of shape [1, 1, dim] is
    // accepted as well as [dim].
    int64_t count = 1;
    const int n_dims = std::clamp(ts.n_dims, 1, GGML_MAX_DIMS);
    for (int i = 0; i < n_dims; ++i) {
        count *= ts.ne[i];
    }
    if (count != dim) {
        refuse("weight '" + name + "' holds " + std::to_string(count) + " values; this RMS norm has " +
               std::to_string(dim) + " channels");
        // The parameter is created even after a refusal, so the graph code does not meet a missing
        // entry.
        params["gamma"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
        return;
    }
    // Keeps the stored shape; rms_channels_first flattens it when it is used.
    params["gamma"] = ggml_new_tensor(ctx, GGML_TYPE_F32, n_dims, ts.ne);
}

namespace {

// Expects the channels in dimension 0, since ggml_rms_norm works along that dimension and the
// flattened gamma then broadcasts over the others.
ggml_tensor* rms_channels_first(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* gamma, int64_t dim, bool silu) {
    ggml_context* c = ctx->ctx;
    x = ggml_rms_norm(c, x, kRmsEps);
    x = ggml_mul(c, x, ggml_reshape_1d(c, gamma, dim));
    return silu ? ggml_silu(c, x) : x;
}

}  // namespace

ggml_tensor* RMS_norm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // [W, H, T, C] -> [C, W, H, T] -> back.
    ggml_context* c = ctx->ctx;
    // The graph-side layout has the channels outermost, while the normalisation needs them
    // innermost. The second permute below is the exact reverse of this one.
    x = ggml_cont(c, ggml_permute(c, x, 1, 2, 3, 0));
    x = rms_channels_first(ctx, x, params["gamma"], dim, false);
    return ggml_cont(c, ggml_permute(c, x, 3, 0, 1, 2));
}

// For the layout inside the network, [W, H, C, T]. It can apply the activation in the same step,
// which the residual blocks and the head ask for and the attention block does not.
ggml_tensor* RMS_norm::forward_channels(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu) {
    return ggml_ext_channel_rms_norm(ctx->ctx, x, params["gamma"], kRmsEps, silu, ctx->cpu_gemm);
}

// ---- causal convolution ---------------------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                           std::tuple<int, int, int> stride, std::tuple<int, int, int> padding)
    : in_channels(in_channels), out_channels(out_channels) {
    // The tuples are in the order time, height, width, whereas ggml shapes list the width first.
    std::tie(kt, kh, kw) = kernel_size;
    std::tie(st, sh, sw) = stride;
    std::tie(pt, ph, pw) = padding;
}

void CausalConv3d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix) {
    const std::string name = prefix + "weight";
    const auto it = tensor_storage_map.find(name);
    // Some weights hold a one-frame kernel where the layer was declared with more. The layer then
    // follows the file, and the temporal padding goes to zero with it, since keeping it would add
    // frames to the output.
    if (it != tensor_storage_map.end() && it->second.ne[2] == 1 && it->second.ne[3] == in_channels * out_channels &&
        kt != 1) {
        kt = 1;
        pt = 0;
    }
    const ggml_type wtype = loadable_type(tensor_storage_map, name, GGML_TYPE_F16);
    // A 3-D kernel has five extents, so the input and output channels share the last ggml
    // dimension; tap_weight takes them apart again.
    params["weight"] = ggml_new_tensor_4d(ctx, wtype, kw, kh, kt, in_channels * out_channels);
    params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

// The kernel of temporal tap k as a 2-D kernel [kW, kH, C_in, C_out], copied once per graph.
ggml_tensor* CausalConv3d::tap_weight(GGMLRunnerContext* ctx, int k) {
    ggml_tensor* w = params["weight"];
    // One tap is the whole kernel, so a reshape will do and nothing is copied.
    if (kt == 1) {
        return ggml_reshape_4d(ctx->ctx, w, kw, kh, in_channels, out_channels);
    }
    if (taps.size() != static_cast<size_t>(kt)) {
        taps.assign(static_cast<size_t>(kt), nullptr);
    }
    ggml_tensor*& tap = taps[static_cast<size_t>(k)];
    if (tap == nullptr) {
        // Skips through the stored kernel: the step from one input channel to the next is nb[3],
        // jumping over the other taps, and the offset k * nb[2] selects the tap. The result is
        // copied because the view is not contiguous. The copy belongs to the current graph, which
        // is why begin_graph empties taps.
        tap = ggml_cont(ctx->ctx, ggml_view_4d(ctx->ctx, w, kw, kh, in_channels, out_channels, w->nb[1], w->nb[3],
                                               w->nb[3] * in_channels, static_cast<size_t>(k) * w->nb[2]));
    }
    return tap;
}

// The 3-D convolution as a sum over the temporal taps of per-frame 2-D convolutions (frames are
// the batch), so each tap takes the program's fast 2-D convolution and the taps accumulate in its
// store pass.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(x->ne[2] == in_channels);
    x = ggml_ext_cont(c, x);
    // Causal padding: what a centred convolution would put on both ends goes in front, so no
    // output frame depends on a later one. With pt = 1 that is two frames; a slot of two replaces
    // both and a slot of one leaves one zero frame.
    int front = 2 * pt;
    if (cache_x != nullptr && pt > 0) {
        x = concat_frames(c, cache_x, x);
        front = std::max<int>(0, front - static_cast<int>(cache_x->ne[3]));
    }
    // Done after the cached frames are joined, so the zeros end up before them as the oldest past.
    if (front > 0) {
        x = ggml_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, 0, 0, front, 0);
    }
    const int64_t T = x->ne[3];
    GGML_ASSERT(T >= kt);
    // Five frames with three taps and stride 2 give (5 - 3) / 2 + 1 = 2.
    const int64_t t_out = (T - kt) / st + 1;
    // The bias goes into the convolution of tap 0 alone; handed to each tap it would be added kt
    // times.
    ggml_tensor* b = params["bias"];
    ggml_tensor* y = nullptr;
    for (int k = 0; k < kt; ++k) {
        ggml_tensor* xk = x;
        // Tap k sees the input shifted by k frames and thinned out by the stride. When one tap
        // covers all frames in order, x can be used as it is.
        if (kt != 1 || st != 1 || t_out != T) {
            xk = ggml_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], t_out, x->nb[1], x->nb[2], x->nb[3] * st,
                              static_cast<size_t>(k) * x->nb[3]);
            if (st != 1) {
                // With a temporal stride the frames are no longer neighbours in memory, so they
                // are gathered first.
                xk = ggml_cont(c, xk);
            }
        }
        // The spatial padding (zeros, or wrapping along the circular axes) is the 2-D convolution's.
        ggml_tensor* yk = ggml_ext_conv_2d(c, xk, tap_weight(ctx, k), k == 0 ? b : nullptr, sw, sh, pw, ph, 1, 1, scale,
                                           ctx->conv2d_direct_enabled, ctx->circular_x, ctx->circular_y, ctx->cpu_gemm);
        // Output frame t is the sum over k of tap k applied to input frame t * st + k.
        y = y == nullptr ? yk : ggml_ext_add_residual(c, yk, y);
    }
    return y;
}

// The single-operation path covers 3x3 spatial kernels with stride 1 and unit scale on the CPU,
// without a weight adapter. The weights go to it directly, so an adapter or a scale would have no
// effect there and has to rule it out.
bool CausalConv3d::runs_as_3d(const GGMLRunnerContext* ctx) const {
    return ctx->cpu_gemm && !ctx->weight_adapter && kh == 3 && kw == 3 && st == 1 && sh == 1 && sw == 1 &&
           scale == 1.0f;
}

ggml_tensor* CausalConv3d::forward_padded(GGMLRunnerContext* ctx, ggml_tensor* x, int pt0, int pt1, bool replicate,
                                          int p, bool reflect) {
    // A null result means that this layer cannot run as one operation and no node was made, so the
    // caller needs another way to compute it.
    if (!runs_as_3d(ctx)) {
        return nullptr;
    }
    GGML_ASSERT(x->ne[2] == in_channels);
    return ggml_tavrin_cpu_conv_3d(ctx->ctx, ggml_ext_cont(ctx->ctx, x), params["weight"], params["bias"], pt0, pt1,
                                   replicate, p, reflect);
}

ggml_tensor* CausalConv3d::forward_after(GGMLRunnerContext* ctx, ggml_tensor* carried, ggml_tensor* x, int pt0, int pt1,
                                         bool replicate, int p, bool reflect) {
    // The same conditions and null result as forward_padded, here with frames carried over from
    // before x handed in separately.
    if (!runs_as_3d(ctx)) {
        return nullptr;
    }
    GGML_ASSERT(x->ne[2] == in_channels);
    return ggml_tavrin_cpu_conv_3d_after(ctx->ctx, carried, ggml_ext_cont(ctx->ctx, x), params["weight"],
                                         params["bias"], pt0, pt1, replicate, p, reflect);
}

// ---- configuration ----------------------------------------------------------------------------------

WanVAEConfig WanVAEConfig::for_version(int version) {
    // The row's latent width tells the layout: 48 channels Wan 2.2, 64 the five stages.
    const ModelVersionTraits& row = version_traits(version);
    // Starts from the defaults of WanVAEConfig; the cases below change only what differs, and
    // other latent widths keep the defaults.
    WanVAEConfig c;
    c.image_channels = row.image_channels == 4 ? 4 : 3;
    switch (row.latent_channels) {
        case 48:
            c.use_wan22_blocks = true;
            // Three colour channels times the four pixels of a 2x2 patch, as video_patchify hands
            // them to the network.
            c.image_channels = 12;
            c.patch_size = 2;
            c.enc_dim = 160;
            c.dec_dim = 256;
            c.z_dim = 48;
            break;
        case 64:
            c.use_wan22_blocks = true;
            c.image_channels = 4;
            c.dec_dim = 144;
            c.z_dim = 64;
            // Five stages make four spatial halvings, a factor of 16. The three temporal flags
            // below double or halve time three times, a factor of 8.
            c.dim_mult = {1, 2, 4, 8, 8};
            c.temporal_downsample = {false, true, true, true};
            c.temporal_upsample = {true, true, true, false};
            // Leaves the temporal stages in place for 2-D weights too, so their time_conv layers
            // are created. Such an autoencoder then handles one frame at a time, which
            // check_request enforces.
            c.keep_temporal_in_2d = true;
            // Passed on to every convolution by the WanVAE constructor. A scale other than 1 also
            // keeps CausalConv3d off its single-operation path.
            c.conv_scale = 1.0f / 128.0f;
            break;
        default:
            break;
    }
    return c;
}

// ---- the network ------------------------------------------------------------------------------------

WanVAE::WanVAE(const WanVAEConfig& cfg, bool decode_only_in, bool use_conv2d_in)
    : config(cfg), decode_only(decode_only_in), use_conv2d(use_conv2d_in) {
    const int stages = static_cast<int>(config.dim_mult.size());
    GGML_ASSERT(stages >= 1);
    // 2-D weights have no temporal layers, so the stages must not ask for them. Decoding makes up
    // for the missing frames by repeating each later one.
    if (use_conv2d && !config.keep_temporal_in_2d) {
        config.temporal_downsample.assign(static_cast<size_t>(stages - 1), false);
        config.temporal_upsample.assign(static_cast<size_t>(stages - 1), false);
    }
    // The decoder uses two slots per residual block with one extra block per stage, four for the
    // middle, two for the edge convolutions (3-D only) and up to three for temporal resamplers: 4
    // + 2 + 3 = 9, or 7 without the edges. The encoder counts alike without the extra block. More
    // temporal stages would need a larger constant, or the asserts on idx fail.
    const int k = use_conv2d ? 7 : 9;
    dec_cache_slots = (2 * config.num_res_blocks + 2) * stages + k;
    enc_cache_slots = 2 * config.num_res_blocks * stages + k;
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder3d>(config, use_conv2d);
        blocks["conv1"] = make_conv(2 * config.z_dim, 2 * config.z_dim, 1, use_conv2d);
    }
    blocks["decoder"] = std::make_shared<Decoder3d>(config, use_conv2d);
    blocks["conv2"] = make_conv(config.z_dim, config.z_dim, 1, use_conv2d);
    if (config.conv_scale != 1.0f) {
        // The scale has to reach convolutions nested deep inside the stages, so the whole block
        // tree is walked.
        std::vector<GGMLBlock*> all;
        get_all_blocks(all);
        for (GGMLBlock* b : all) {
            if (auto* c3 = dynamic_cast<CausalConv3d*>(b)) {
                c3->scale = config.conv_scale;
            } else if (auto* c2 = dynamic_cast<Conv2d*>(b)) {
                c2->scale = config.conv_scale;
            }
        }
    }
}

// Empties both lists and gives them their full size. The slots point at tensors of one graph, so
// they must not outlive it.
void WanVAE::clear_cache() {
    dec_feat_cache.assign(static_cast<size_t>(dec_cache_slots), nullptr);
    enc_feat_cache.assign(static_cast<size_t>(enc_cache_slots), nullptr);
}

void WanVAE::begin_graph() {
    // The tree does not change after construction, so the causal convolutions are looked up once
    // and remembered.
    if (convs.empty()) {
        std::vector<GGMLBlock*> all;
        get_all_blocks(all);
        for (GGMLBlock* b : all) {
            if (auto* c3 = dynamic_cast<CausalConv3d*>(b)) {
                convs.push_back(c3);
            }
        }
    }
    // The copied taps are tensors of the previous graph; reusing them in a new one would refer to
    // released memory.
    for (CausalConv3d* c3 : convs) {
        c3->taps.clear();
    }
}

int WanVAE::temporal_factor() const {
    // Matches decode_frames, which emits each later frame four times in this case although no
    // stage upsamples time.
    if (use_conv2d && !config.keep_temporal_in_2d) {
        return 4;
    }
    int u = 1;
    // Each temporal stage doubles the frames, so three flags set to true give 8.
    for (bool t : config.temporal_upsample) {
        u *= t ? 2 : 1;
    }
    return u;
}

int WanVAE::encoder_time_reduction() const {
    int r = 1;
    for (bool t : config.temporal_downsample) {
        r *= t ? 2 : 1;
    }
    return r;
}

ggml_tensor* WanVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(!decode_only);
    ggml_context* c = ctx->ctx;
    begin_graph();
    // The first chunk must find null slots, because that is how the temporal downsampling
    // recognises it.
    clear_cache();
    x = swap_time_channels(c, x);  // [W, H, C, T]
    x = video_patchify(c, x, config.patch_size);
    const int64_t T = x->ne[3];
    if (use_conv2d && T > 1) {
        LOG_WARN("Using 2D VAE to encode video, expect poor results");
    }
    auto* encoder = static_cast<Encoder3d*>(blocks["encoder"].get());
    std::vector<ggml_tensor*> outs;
    // Nine frames make three chunks: [0, 1), [1, 5) and [5, 9). With eleven frames the division
    // still gives three, so the last two frames are not read.
    const int64_t chunks = 1 + (T - 1) / 4;
    for (int64_t k = 0; k < chunks; ++k) {
        const int64_t a = k == 0 ? 0 : 1 + 4 * (k - 1);
        // A 2-D encoder cannot shorten a group of four, so it takes the first frame of each:
        // frames 0, 1 and 5 for nine, the same number of latent frames as the 3-D path.
        const int64_t b = k == 0 ? 1 : (use_conv2d ? a + 1 : 4 * k + 1);
        // Back to the first slot for each chunk, so every layer meets the slot it filled in the
        // previous one.
        int idx = 0;
        outs.push_back(encoder->forward(ctx, frames(c, x, a, b), enc_feat_cache, idx, k));
    }
    ggml_tensor* h = ggml_ext_vec_concat(c, outs, 3);
    // A one-frame kernel, so it can run over the joined chunks without a slot.
    h = run_conv(ctx, blocks["conv1"].get(), h, nullptr);
    h = ggml_ext_chunk(c, h, 2, 2)[0];  // the mean
    // Drops the pointers into this graph as soon as it is described.
    clear_cache();
    return swap_time_channels(c, h);
}

// Leaves the slots alone on purpose: decode clears them around the call, while the tiled run fills
// them from the runner cache before and saves them after.
ggml_tensor* WanVAE::decode_frames(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t chunk_offset) {
    ggml_context* c = ctx->ctx;
    begin_graph();
    ggml_tensor* x = swap_time_channels(c, z);  // [w, h, z, T']
    // Kernel size one, so all latent frames go through together; the decoder proper then takes
    // them singly.
    x = run_conv(ctx, blocks["conv2"].get(), x, nullptr);
    auto* decoder = static_cast<Decoder3d*>(blocks["decoder"].get());
    std::vector<ggml_tensor*> outs;
    for (int64_t i = 0; i < x->ne[3]; ++i) {
        // The position in the whole video, not in this call. A tile starting at latent frame 4
        // continues with chunk 4, so its first frame is upsampled in time like the ones before it.
        const int64_t chunk = chunk_offset + i;
        int idx = 0;
        ggml_tensor* out = decoder->forward(ctx, frames(c, x, i, i + 1), dec_feat_cache, idx, chunk);
        // Imitates the length of the 3-D decoder: five latent frames give 1 + 4 * 4 = 17. The same
        // tensor is listed four times, so the decoder runs once per latent frame.
        const bool repeat = use_conv2d && !config.keep_temporal_in_2d && chunk > 0;
        for (int r = 0; r < (repeat ? 4 : 1); ++r) {
            outs.push_back(out);
        }
    }
    ggml_tensor* y = ggml_ext_vec_concat(c, outs, 3);
    y = video_unpatchify(c, y, config.patch_size);
    return swap_time_channels(c, y);
}

ggml_tensor* WanVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    if (use_conv2d && z->ne[2] > 1) {
        LOG_WARN("Using 2D VAE to decode video, expect poor results");
    }
    clear_cache();
    ggml_tensor* y = decode_frames(ctx, z, 0);
    clear_cache();
    return y;
}

// The caller has to load the slots before and store them after; passing the wrong offset for the
// first frame would change the frame count.
ggml_tensor* WanVAE::decode_partial(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t chunk_offset) {
    return decode_frames(ctx, z, chunk_offset);
}

// ---- the runner -------------------------------------------------------------------------------------

namespace {

std::string prefixed(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// One mean per channel of a 16-channel latent, paired by position with kStd16; normalise picks the
// tables by channel count. Reordering one table without the other would shift the colours of the
// decoded picture.
constexpr std::array<float, 16> kMean16 = {-0.7571f, -0.7089f, -0.9113f, 0.1075f,  -0.1745f, 0.9653f,
                                           -0.1517f, 1.5508f,  0.4134f,  -0.0715f, 0.5517f,  -0.3632f,
                                           -0.1922f, -0.9497f, 0.2503f,  -0.2921f};
constexpr std::array<float, 16> kStd16 = {2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
                                          3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.9160f};
constexpr std::array<float, 48> kMean48 = {
    -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
    0.2813f,  0.0891f,  0.1570f,  -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
    0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
    -0.2799f, -0.1230f, -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.0520f, 0.3748f,
    0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f};
constexpr std::array<float, 48> kStd48 = {
    0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.4990f, 0.4818f, 0.5013f, 0.8158f, 1.0344f, 0.5894f, 1.0901f,
    0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f, 0.5833f, 1.4146f, 0.8986f, 0.5659f,
    0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f, 0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f,
    0.5726f, 1.2042f, 0.5458f, 1.6887f, 0.3971f, 1.0600f, 0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f};
constexpr std::array<float, 64> kMean64 = {
    0.5126f,  0.7721f,  -0.0631f, 1.3506f,  -0.7855f, -2.1025f, -0.3458f, 1.3722f,  1.8873f,  -1.7177f, -0.6510f,
    0.2732f,  0.7562f,  -0.6163f, -1.0277f, 3.8363f,  2.0210f,  0.0472f,  0.9320f,  2.0087f,  2.4954f,  -0.1391f,
    -1.4249f, 1.8464f,  -0.5236f, 1.2826f,  3.7046f,  -1.3035f, 2.7286f,  -1.4518f, -1.9036f, -1.9955f, -0.0342f,
    -1.0265f, -0.7636f, 3.0555f,  0.0746f,  -3.0751f, -0.1076f, 1.7376f,  -1.0914f, -1.9435f, -0.2784f, -1.3680f,
    0.4809f,  -0.4433f, 0.3764f,  0.5729f,  -2.0595f, 1.0960f,  -1.3260f, -2.0211f, -5.0179f, 0.5275f,  4.0162f,
    1.8505f,  0.3026f,  1.9373f,  1.4937f,  0.2632f,  0.5547f,  -1.7121f, -0.1562f, 0.0304f};
constexpr std::array<float, 64> kStd64 = {
    3.2001f, 3.2936f, 3.4321f, 3.0091f, 3.1061f, 4.0379f, 4.0705f, 3.7910f, 3.0785f, 3.6500f, 3.9308f, 3.0904f, 2.8778f,
    3.7675f, 3.7320f, 5.0756f, 3.2864f, 4.0397f, 3.1317f, 4.0443f, 2.9249f, 3.9454f, 3.0988f, 4.2489f, 3.4896f, 3.8513f,
    3.9323f, 3.4719f, 3.7498f, 4.2830f, 3.5694f, 4.2467f, 3.9037f, 3.2947f, 5.0770f, 3.5075f, 3.2700f, 3.4767f, 2.8063f,
    5.1125f, 3.5327f, 4.7833f, 3.1286f, 4.1819f, 3.8527f, 3.8312f, 3.5605f, 4.3875f, 3.9624f, 4.0168f, 3.5643f, 4.0550f,
    5.5614f, 4.2963f, 4.4080f, 3.4959f, 3.8747f, 3.7608f, 3.5735f, 3.1490f, 3.7662f, 3.6746f, 3.4563f, 3.8161f};

}  // namespace

WanVAERunner::WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, bool decode_only_in, int version_in,
                           std::shared_ptr<DeviceResidencyManager> weight_manager)
    : VAE(version_in, backend, prefix, std::move(weight_manager)), decode_only(decode_only_in) {
    WanVAEConfig config = WanVAEConfig::for_version(version_in);
    // The base widths follow the stored first convolutions (a reduced autoencoder keeps the stages
    // of its version): the encoder's puts out enc_dim channels, the decoder's dec_dim times the last
    // stage multiplier. A 3-D kernel is stored [k, k, k, in, out] or [k, k, k, in * out], a 2-D one
    // [k, k, in, out]; the decoder's input width (z_dim, above 3) tells the two apart. Published
    // files hold the version's widths.
    const auto dec = tensor_storage_map.find(prefixed(prefix, "decoder.conv1.weight"));
    // For a 3-D kernel ne[2] is a kernel size of at most 3, for a 2-D one the input width;
    // requiring four dimensions leaves out the five-dimensional form.
    const bool conv2d = dec != tensor_storage_map.end() && dec->second.n_dims == 4 && dec->second.ne[2] > 3;
    // Returns 0 when the tensor is missing or its shape does not fit the expected input width, and
    // the version's own width is then kept.
    auto out_channels = [&](const char* local, int64_t in) -> int64_t {
        const auto it = tensor_storage_map.find(prefixed(prefix, local));
        if (it == tensor_storage_map.end()) {
            return 0;
        }
        const TensorStorage& ts = it->second;
        if (ts.n_dims == 5) {
            return ts.ne[3] == in ? ts.ne[4] : 0;
        }
        if (ts.n_dims != 4) {
            return 0;
        }
        if (conv2d) {
            return ts.ne[2] == in ? ts.ne[3] : 0;
        }
        // Input and output channels are stored as one product here: 1920 with 12 inputs means 160
        // outputs.
        return ts.ne[3] % in == 0 ? ts.ne[3] / in : 0;
    };
    const int64_t enc_out = out_channels("encoder.conv1.weight", config.image_channels);
    const int64_t dec_out = out_channels("decoder.conv1.weight", config.z_dim);
    const int64_t last_mult = config.dim_mult.empty() ? 1 : config.dim_mult.back();
    if (enc_out > 0 && enc_out != config.enc_dim) {
        LOG_VERBOSE("Wan VAE: encoder width %lld from the weights", (long long)enc_out);
        config.enc_dim = enc_out;
    }
    // A width that the last multiplier does not divide cannot come from these stages and is
    // ignored. At multiplier 8, a first convolution with 1152 outputs gives a base width of 144.
    if (dec_out > 0 && dec_out % last_mult == 0 && dec_out / last_mult != config.dec_dim) {
        LOG_VERBOSE("Wan VAE: decoder width %lld from the weights", (long long)(dec_out / last_mult));
        config.dec_dim = dec_out / last_mult;
    }
    construct(tensor_storage_map, prefix, decode_only_in, config);
}

WanVAERunner::WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, bool decode_only_in, int version_in,
                           std::shared_ptr<DeviceResidencyManager> weight_manager, const WanVAEConfig& config)
    : VAE(version_in, backend, prefix, std::move(weight_manager)), decode_only(decode_only_in) {
    // Takes the configuration as given, without reading widths from the weights.
    construct(tensor_storage_map, prefix, decode_only_in, config);
}

void WanVAERunner::construct(const TensorStorageMap& tensor_storage_map, const std::string& prefix, bool decode_only_in,
                             WanVAEConfig config) {
    const std::string dec_conv1 = prefixed(prefix, "decoder.conv1.weight");
    const auto it = tensor_storage_map.find(dec_conv1);
    // Decided before the network is built, since it chooses the layer types and the number of
    // cache slots. Without the tensor the 3-D form is assumed.
    use_conv2d = it != tensor_storage_map.end() && it->second.ne[2] > 3;
    LOG_VERBOSE("Wan VAE convolution type: %s", use_conv2d ? "2D" : "3D");
    bool missing_decoder = false;
    // An empty map says nothing about which parts exist, so the two presence checks are left out
    // for it.
    if (!tensor_storage_map.empty()) {
        missing_decoder = it == tensor_storage_map.end();
        if (!decode_only_in &&
            tensor_storage_map.find(prefixed(prefix, "encoder.conv1.weight")) == tensor_storage_map.end()) {
            LOG_INFO("Wan VAE: the weights hold no encoder; this autoencoder decodes only");
            // Missing encoder weights turn the runner into a decoder instead of failing; a later
            // encode request is then refused in check_request.
            decode_only_in = true;
        }
    }
    decode_only = decode_only_in;
    ae = std::make_shared<WanVAE>(config, decode_only, use_conv2d);
    init_ok = ae->init(get_params_ctx(), tensor_storage_map, prefix);
    // Comes after init so that its result cannot overwrite the failure: there is nothing to decode
    // with.
    if (missing_decoder) {
        LOG_ERROR("Wan VAE: the weights hold no decoder ('%s' is missing)", dec_conv1.c_str());
        init_ok = false;
    }
}

void WanVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    ae->get_param_tensors(tensors, param_prefix);
}

// Turns unusable input away before a graph is built, where it would otherwise hit an assert in a
// reshape or convolution. It logs the reason; the callers set the error code and return an empty
// tensor.
bool WanVAERunner::check_request(const tavrin::Tensor<float>& z, bool decode_graph) {
    const int64_t rank = z.dim();
    if (rank != 4 && rank != 5) {
        LOG_ERROR("Wan VAE: input of shape %s; an image [W, H, C, N] or a video [W, H, T, C, N] is needed",
                  tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    const int64_t batch = z.shape()[static_cast<size_t>(rank - 1)];
    if (batch != 1) {
        LOG_ERROR("Wan VAE: a batch of %lld; this autoencoder takes one image or video at a time",
                  static_cast<long long>(batch));
        return false;
    }
    const int64_t channels = z.shape()[static_cast<size_t>(rank - 2)];
    const int64_t t = rank == 5 ? z.shape()[2] : 1;
    const int64_t p = ae->config.patch_size;
    if (!decode_graph) {
        if (decode_only) {
            LOG_ERROR("Wan VAE: the weights hold no encoder; this autoencoder can only decode");
            return false;
        }
        // The pixel step the network can halve evenly: the patch size times two for each stage but
        // the last. With five stages and patch size 1 it is 16.
        const int64_t f = p * (int64_t{1} << (ae->config.dim_mult.size() - 1));
        if (z.shape()[0] % f != 0 || z.shape()[1] % f != 0) {
            LOG_ERROR("Wan VAE: an input of %lldx%lld pixels; width and height must be multiples of %lld",
                      static_cast<long long>(z.shape()[0]), static_cast<long long>(z.shape()[1]),
                      static_cast<long long>(f));
            return false;
        }
        // Compared after patching: 3 channels at patch size 2 count as 12.
        if (channels * p * p != ae->config.image_channels) {
            LOG_ERROR("Wan VAE: an input of %lld channels; this autoencoder encodes %lld",
                      static_cast<long long>(channels), static_cast<long long>(ae->config.image_channels / (p * p)));
            return false;
        }
        // The encoder feeds four frames at a time, which two temporal stages bring down to one. A
        // third would see one frame plus one cached, fewer than its three taps need.
        if (t > 1 && ae->encoder_time_reduction() > 4 && !use_conv2d) {
            LOG_ERROR("Wan VAE: this autoencoder reduces time by %d and encodes single images only",
                      ae->encoder_time_reduction());
            return false;
        }
        if (t > 1 && use_conv2d && ae->config.keep_temporal_in_2d) {
            LOG_ERROR("Wan VAE: this 2-D autoencoder encodes and decodes single images only");
            return false;
        }
        // A warning only: the chunk count in WanVAE::encode rounds down, so the encode still
        // succeeds on the leading frames.
        if ((t - 1) % 4 != 0) {
            LOG_WARN("Wan VAE: encoding %lld frames: videos are encoded in 4k + 1 frames, the last %lld are dropped",
                     static_cast<long long>(t), static_cast<long long>((t - 1) % 4));
        }
        return true;
    }
    if (channels != ae->config.z_dim) {
        LOG_ERROR("Wan VAE: a latent of %lld channels; this autoencoder decodes %lld", static_cast<long long>(channels),
                  static_cast<long long>(ae->config.z_dim));
        return false;
    }
    // The temporal layers exist here as 2-D convolutions, which Resample cannot use past the first
    // chunk.
    if (t > 1 && use_conv2d && ae->config.keep_temporal_in_2d) {
        LOG_ERROR("Wan VAE: this 2-D autoencoder encodes and decodes single images only");
        return false;
    }
    return true;
}

tavrin::Tensor<float> WanVAERunner::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    if (!check_request(z, decode_graph)) {
        set_last_error(kFailed);
        return {};
    }
    const bool image = z.dim() == 4;
    tavrin::Tensor<float> input = z;
    // An image runs as a video of one frame; the added axis is taken out again from the result.
    if (image) {
        input.unsqueeze(2);
    }
    const int64_t t = input.shape()[2];
    auto get_graph = [&]() -> ggml_cgraph* {
        // The node limit grows with the frame count because the network is laid out again in the
        // graph for each chunk.
        ggml_cgraph* gf = new_graph_custom(static_cast<size_t>(10240 * std::max<int64_t>(1, t)));
        ggml_tensor* x = make_input_tensor(input);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_tensor* out = decode_graph ? ae->decode(&rctx, x) : ae->encode(&rctx, x);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    // Five dimensions are requested explicitly, so a one-frame result keeps its time axis for the
    // squeeze below.
    tavrin::Tensor<float> out = take_output_tensor(compute(get_graph, n_threads, false), 5);
    if (!out.empty() && image) {
        out.squeeze(2);
    }
    return out;
}

tavrin::Tensor<float> WanVAERunner::_compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                            VAETemporalDirection direction,
                                                            const VAETemporalTilingConfig& config) {
    GGML_ASSERT(direction == VAETemporalDirection::DECODE);
    if (!check_request(z, true)) {
        set_last_error(kFailed);
        return {};
    }
    if (z.dim() != 5) {
        return _compute(n_threads, z, true);
    }
    VAETemporalTilingConfig cfg = config;
    // The slots carry the past exactly, so no frames have to be decoded twice and nothing is
    // blended. Ten latent frames in tiles of 4 run as [0, 4), [4, 8) and [8, 10); at temporal
    // factor 4 they give 13 + 16 + 8 = 37 frames, as in one whole decode.
    cfg.overlap = 0;
    const VAETemporalTilePlan plan = plan_temporal_tiles(z.shape()[2], cfg);
    const int tiles = static_cast<int>(plan.tiles.size());
    LOG_VERBOSE("Wan VAE stateful temporal tiling: tile_frames=%d, total latent frames=%lld, tiles=%d",
                plan.tile_frames, static_cast<long long>(z.shape()[2]), tiles);
    // State left from an earlier run would be taken for the past of this video's first tile.
    free_cache_ctx_and_buffer();
    ae->clear_cache();
    tavrin::Tensor<float> result = run_stateful_temporal_tiles("Wan VAE", plan, [&](const VAETemporalTile& tile) {
        LOG_VERBOSE("Wan VAE temporal tile %d/%d: latent frames [%lld, %lld)", tile.index + 1, tiles,
                    static_cast<long long>(tile.start), static_cast<long long>(tile.end));
        const tavrin::Tensor<float> part = z.slice(2, tile.start, tile.end);
        tavrin::Tensor<float> out;
        // A hook that returns false makes the tile fail without computing it, and the empty output
        // then ends the run.
        if (!tile_hook || tile_hook(tile.index)) {
            auto get_graph = [&]() -> ggml_cgraph* {
                ggml_cgraph* gf =
                    new_graph_custom(static_cast<size_t>(std::max<int64_t>(20480, 10240 * (tile.end - tile.start))));
                // Sets the list to its full size and drops pointers into the previous tile's graph
                // before the cached tensors are looked up.
                ae->clear_cache();
                GGMLRunnerContext rctx = get_context(gf);
                // The slot number is the key. It stays valid across tiles because the layers are
                // visited in the same order in each graph.
                for (size_t i = 0; i < ae->dec_feat_cache.size(); ++i) {
                    ae->dec_feat_cache[i] = rctx.get_cached_tensor("feat_idx:" + std::to_string(i));
                }
                ggml_tensor* x = make_input_tensor(part);
                // Passing the tile's start as the offset makes just the tile at frame 0 contain
                // chunk 0.
                ggml_tensor* y = ae->decode_partial(&rctx, x, tile.start);
                // The slots now point at this graph's tensors and are registered for the next
                // tile. Some may still be null, such as a temporal upsampler's when the tile holds
                // nothing but chunk 0, and those are skipped.
                for (size_t i = 0; i < ae->dec_feat_cache.size(); ++i) {
                    if (ae->dec_feat_cache[i] != nullptr) {
                        rctx.cache_tensor("feat_idx:" + std::to_string(i), ae->dec_feat_cache[i]);
                    }
                }
                ggml_build_forward_expand(gf, y);
                return gf;
            };
            out = take_output_tensor(compute(get_graph, n_threads, false), 5);
        } else {
            set_last_error(kFailed);
        }
        return out;
    });
    // Runs after a failed tile too, so the cached frames do not stay in memory.
    free_cache_ctx_and_buffer();
    ae->clear_cache();
    return result;
}

tavrin::Tensor<float> WanVAERunner::normalise(const tavrin::Tensor<float>& latents, bool to_diffusion) {
    if (latents.empty()) {
        return {};
    }
    tavrin::Tensor<float> x = latents;
    const ModelVersionTraits& row = version_traits(version);
    // A version with a uniform factor uses it for all channels and does not look at the tables or
    // the layout.
    if (row.autoencoder.uniform_scale > 0.0f) {
        float* v = x.data();
        const float f = row.autoencoder.uniform_scale;
        // The ranges handed out do not overlap, so the threads can write to the same buffer; small
        // tensors are not worth splitting.
        tavrin::parallel_for(0, x.numel(), 65536, [=](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                v[i] = to_diffusion ? v[i] * f : v[i] / f;
            }
        });
        return x;
    }
    // Channels sit before the batch: dimension 3 in a video, where time takes dimension 2, and
    // dimension 2 in an image.
    const size_t axis = x.dim() == 5 ? 3 : 2;
    if (x.dim() <= static_cast<int64_t>(axis)) {
        LOG_ERROR("unexpected latent shape %s for version %d", tavrin::shape_to_string(x.shape()).c_str(), version);
        return {};
    }
    const int64_t channels = x.shape()[axis];
    const float* mean = nullptr;
    const float* std_dev = nullptr;
    if (channels == 16) {
        mean = kMean16.data();
        std_dev = kStd16.data();
    } else if (channels == 48) {
        mean = kMean48.data();
        std_dev = kStd48.data();
    } else if (channels == 64 && row.latent_channels == 64) {
        // Chosen only if the version's row also says 64 channels; a 64-channel latent under
        // another version ends in the error below.
        mean = kMean64.data();
        std_dev = kStd64.data();
    } else {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", static_cast<long long>(channels), version);
        return {};
    }
    // Ones everywhere but the channel axis, so that mean and deviation spread over the rest: [1,
    // 1, 1, 16, 1] for a 16-channel video.
    tavrin::Shape shape(static_cast<size_t>(x.dim()), 1);
    shape[axis] = channels;
    const tavrin::Tensor<float> m(shape, std::vector<float>(mean, mean + channels));
    const tavrin::Tensor<float> s(shape, std::vector<float>(std_dev, std_dev + channels));
    if (to_diffusion) {
        // In channel 0 of a 16-channel latent the value 2.0613 becomes (2.0613 + 0.7571) / 2.8184
        // = 1. The return below turns 1 back into 2.0613.
        return (std::move(x) - m) / s;
    }
    return std::move(x) * s + m;
}

tavrin::Tensor<float> WanVAERunner::diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) {
    return normalise(latents, false);
}

tavrin::Tensor<float> WanVAERunner::vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) {
    return normalise(latents, true);
}

}  // namespace tavrin::wan
