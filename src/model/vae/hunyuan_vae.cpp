/*
 * Builds the ggml graphs of a causal 3-D convolutional autoencoder and runs them for single
 * images, whole videos or consecutive temporal tiles. Pixels or latents enter as [W, H, T, C], are
 * worked on as [W, H, C, T] and are swapped back at the end. The encoder handles all frames in one
 * pass, while the decoder runs its middle block over all latent frames and then its up levels one
 * latent frame at a time. Between those chunks the convolutions hand on their last input frames in
 * a fixed order, so readers and writers of that list must visit the convolutions identically.
 */
#include "model/vae/hunyuan_vae.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_shape_ops.h"

namespace tavrin::hunyuan {

namespace {

// Host-side factor between the two latent spaces: scaled() multiplies by it towards the diffusion
// model and divides by it towards the autoencoder, so a latent value of 1.0 becomes 1.03682 and
// comes back as 1.0 up to rounding.
constexpr float kLatentScale = 1.03682f;
constexpr int64_t kHostGrain = 65536;
// Floor for the node capacity of a graph. The per-frame figure below overtakes it from nine latent
// frames on: 8 * 8192 is exactly 65536, 9 * 8192 is 73728.
constexpr size_t kGraphNodes = 65536;
constexpr size_t kGraphNodesPerLatentFrame = 8192;

// Frames [a, b) of x [W, H, C, T] (a view).
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* x, int64_t a, int64_t b) {
    // The full range returns x itself and not a view of it; frames_cont compares pointers to
    // notice this and skip its copy.
    if (a == 0 && b == x->ne[3]) {
        return x;
    }
    return ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], b - a, x->nb[1], x->nb[2], x->nb[3],
                        static_cast<size_t>(a) * x->nb[3]);
}

// Copies the selected frames into a tensor of their own. When the range covers everything, x comes
// back as it is, so the result is then contiguous only if x already was.
ggml_tensor* frames_cont(ggml_context* ctx, ggml_tensor* x, int64_t a, int64_t b) {
    ggml_tensor* v = frames(ctx, x, a, b);
    return v == x ? x : ggml_cont(ctx, v);
}

// The two layouts: [W, H, T, C] (graph inputs and outputs) and [W, H, C, T] (inside).
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x) {
    // Exchanging dimensions 2 and 3 is its own inverse, so this one function serves both
    // directions. The copy makes the result dense, which the reshapes further on need.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

// A view of p [W, H, C, T] with the shape ne at element offset (x0, y0, 0, t0).
ggml_tensor* region(ggml_context* ctx, ggml_tensor* p, const int64_t ne[4], int64_t x0, int64_t y0, int64_t t0) {
    // The view keeps p's strides, so it addresses a box inside p and its rows are not adjacent in
    // memory unless the box spans p's full width. The offset has no channel term: a region starts
    // at channel 0.
    return ggml_view_4d(
        ctx, p, ne[0], ne[1], ne[2], ne[3], p->nb[1], p->nb[2], p->nb[3],
        static_cast<size_t>(x0) * p->nb[0] + static_cast<size_t>(y0) * p->nb[1] + static_cast<size_t>(t0) * p->nb[3]);
}

// Writes src over the region of p at (x0, y0, t0), in place (32-bit strides, offset below 1 GiB).
ggml_tensor* fill(ggml_context* ctx, ggml_tensor* p, ggml_tensor* src, int64_t x0, int64_t y0, int64_t t0) {
    const size_t offset =
        static_cast<size_t>(x0) * p->nb[0] + static_cast<size_t>(y0) * p->nb[1] + static_cast<size_t>(t0) * p->nb[3];
    // The result stands for p after the write. Callers must go on with the returned tensor,
    // because that dependency is what orders one fill after another and before the convolution
    // that reads them.
    return ggml_set_inplace(ctx, p, src, p->nb[1], p->nb[2], p->nb[3], offset);
}

// x [W, H, C, T] with `past` frames in front (the tensor given, or the first frame repeated) and
// edge columns and rows replicated on both sides: one padded copy, then the borders filled in
// place from its own edges.
ggml_tensor* causal_pad(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* past, int64_t pad_t,
                        int pad_s) {
    // With pad_s = 1, pad_t = 2 and a 4 x 4 x 1-frame input, p is 6 x 6 with 3 frames: x lies in
    // columns and rows 1 to 4 of frame 2, past goes to frames 0 and 1, and the border is filled
    // last. Time is padded in front only, so an output frame never depends on a later input frame.
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    ggml_tensor* p = ggml_ext_pad_ext(ctx, backend, x, pad_s, pad_s, pad_s, pad_s, 0, 0, static_cast<int>(pad_t), 0);
    const int64_t T = p->ne[3];
    // At the start of a video there is no history, so the first frame stands in for it: with pad_t
    // = 2, frames f0, f1 are convolved as f0, f0, f0, f1.
    if (past == nullptr) {
        const int64_t one[4] = {W, H, C, 1};
        past = ggml_repeat_4d(ctx, ggml_cont(ctx, region(ctx, x, one, 0, 0, 0)), W, H, C, pad_t);
    }
    // One fill for all past frames: ggml keeps the offset of a fill below 1 GiB.
    p = fill(ctx, p, past, pad_s, pad_s, 0);
    // The column spans all T frames, past ones included, so the past has to be written before this
    // loop or its borders would be copied from unfilled padding. It covers the H inner rows only;
    // the corners are still open after this step.
    const int64_t column[4] = {1, H, C, T};
    for (int i = 0; i < pad_s; ++i) {
        p = fill(ctx, p, region(ctx, p, column, pad_s, pad_s, 0), i, pad_s, 0);
        p = fill(ctx, p, region(ctx, p, column, pad_s + W - 1, pad_s, 0), pad_s + W + i, pad_s, 0);
    }
    // Rows are taken at full padded width and after the columns, so each copied row already
    // carries its left and right border and the four corners get filled as well. Swapping the two
    // loops would leave the corners holding the padding's own values.
    const int64_t row[4] = {W + 2 * pad_s, 1, C, T};
    for (int i = 0; i < pad_s; ++i) {
        p = fill(ctx, p, region(ctx, p, row, 0, pad_s, 0), 0, i, 0);
        p = fill(ctx, p, region(ctx, p, row, 0, pad_s + H - 1, 0), 0, pad_s + H + i, 0);
    }
    return p;
}

// A 1 x 1 x 1 convolution applied to tokens [C_in, L] as a product: "weight" F16
// [1, 1, 1, C_in * C_out] (the stored Conv3d kernel), "bias" F32 [C_out].
class PointwiseConv : public GGMLBlock {
public:
    PointwiseConv(int64_t in_channels, int64_t out_channels) : in_channels(in_channels), out_channels(out_channels) {}

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* tokens) {
        // ggml tensors have four dimensions, so the five-dimensional Conv3d kernel is stored with
        // both channel counts folded into the last one. Input channels vary fastest there, and
        // with a 1 x 1 x 1 kernel the same memory reads directly as a [C_in, C_out] matrix.
        ggml_tensor* w = ggml_reshape_2d(ctx->ctx, params["weight"], in_channels, out_channels);
        return ggml_ext_linear(ctx->ctx, tokens, w, params["bias"], false, 1.0f, ctx->cpu_gemm);
    }

    int64_t in_channels, out_channels;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                     const std::string& prefix) override {
        const ggml_type wtype = loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16);
        params["weight"] = ggml_new_tensor_4d(ctx, wtype, 1, 1, 1, in_channels * out_channels);
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
};

}  // namespace

// Drops the tap kernels that the convolutions under root still hold from an earlier graph, since
// those tensors belong to that graph and not to the one being built. It has to run before the
// first convolution of a new graph, and before shared kernels are assigned, as it would wipe those
// too.
void begin_graph(GGMLBlock& root) {
    std::vector<GGMLBlock*> all;
    root.get_all_blocks(all);
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<tavrin::wan::CausalConv3d*>(b)) {
            conv->taps.clear();
        }
    }
}

// ---- parameter-free graph functions -----------------------------------------------------------------

ggml_tensor* space_to_channel(ggml_context* ctx, ggml_tensor* x, int64_t ft, int64_t fs) {
    // Folds blocks of fs x fs pixels and ft frames into channels. Input channel c at block offset
    // (xs, ys, fi) lands in channel c + C * (xs + fs * ys + fs * fs * fi). With C = 3 and ft = fs
    // = 2, c = 2 at offset (1, 0, 1) goes to 2 + 3 * (1 + 0 + 4) = 17 of 24. Sizes that do not
    // divide evenly stop at the asserts.
    GGML_ASSERT(x->ne[0] % fs == 0);
    GGML_ASSERT(x->ne[1] % fs == 0);
    GGML_ASSERT(x->ne[3] % ft == 0);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    const int64_t wb = W / fs, hb = H / fs;
    x = ggml_ext_cont(ctx, x);
    // memory (xs, i, ys, j, c, fi, tb) -> (i, xs, ys, j, ...) -> (i, j, xs, ys, ...) -> (i, j, c, xs, ys, fi, tb)
    x = ggml_reshape_3d(ctx, x, fs, wb, H * C * T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    x = ggml_reshape_4d(ctx, x, wb, fs * fs, hb, C * T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    x = ggml_reshape_4d(ctx, x, wb * hb, fs * fs, C, T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    // Time needs no permutation of its own: the ft frames of a block already follow one another in
    // memory, each with its C * fs * fs channels, so widening the channel dimension by ft absorbs
    // them with fi as the slowest index.
    return ggml_reshape_4d(ctx, x, wb, hb, C * fs * fs * ft, T / ft);
}

ggml_tensor* channel_to_space(ggml_context* ctx, ggml_tensor* x, int64_t ft, int64_t fs) {
    // Exact inverse of space_to_channel with the same ft and fs. With f = 8 and 24 input channels,
    // C is 3 and channel 17 = 2 + 3 * (1 + 4 * 1) unpacks to channel 2, odd column, even row,
    // second frame. One input frame becomes ft output frames.
    const int64_t f = ft * fs * fs;
    GGML_ASSERT(x->ne[2] % f == 0);
    const int64_t wb = x->ne[0], hb = x->ne[1], C = x->ne[2] / f, tb = x->ne[3];
    x = ggml_ext_cont(ctx, x);
    // memory (i, j, c, xs, ys, fi, tb) -> (i, j, xs, ys, c, ...) -> (i, xs, ys, j, ...) -> (xs, i, ys, j, c, fi, tb)
    x = ggml_reshape_4d(ctx, x, wb * hb, C, fs * fs, ft * tb);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    x = ggml_reshape_4d(ctx, x, wb, hb, fs * fs, C * ft * tb);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    x = ggml_reshape_3d(ctx, x, wb, fs, fs * hb * C * ft * tb);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    return ggml_reshape_4d(ctx, x, wb * fs, hb * fs, C, ft * tb);
}

ggml_tensor* channel_group_mean(ggml_context* ctx, ggml_tensor* x, int64_t g) {
    // Averages neighbouring channels in groups of g: output channel c is the mean of inputs c * g
    // to c * g + g - 1, so 8 channels with g = 4 give the means of 0-3 and 4-7. The group is
    // permuted to dimension 0 because ggml_mean reduces along that one. For g = 1 the result is x
    // itself, not a copy.
    GGML_ASSERT(g > 0);
    GGML_ASSERT(x->ne[2] % g == 0);
    if (g == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W * H, g, C / g, T);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [g, W H, C / g, T]
    x = ggml_mean(ctx, x);
    return ggml_reshape_4d(ctx, x, W, H, C / g, T);
}

ggml_tensor* repeat_channels(ggml_context* ctx, ggml_tensor* x, int64_t r) {
    // Repeats each channel r times side by side: a, b with r = 2 becomes a, a, b, b, not a, b, a,
    // b. This is the counterpart of channel_group_mean, which with g = r would give x back. It
    // works by inserting a dimension of size 1 in front of the channels and broadcasting it.
    GGML_ASSERT(r > 0);
    if (r == 1) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W * H, 1, C, T);
    x = ggml_repeat_4d(ctx, x, W * H, r, C, T);
    return ggml_reshape_4d(ctx, x, W, H, C * r, T);
}

// ---- causal convolution -------------------------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel)
    : in_channels(in_channels), out_channels(out_channels), kernel(kernel) {
    // The inner convolution gets zero padding and unit stride, because forward() below has already
    // extended the input in time and space. Padding in both places would enlarge the output. The
    // key "conv" is also part of the weight names, as in "conv_in.conv.weight".
    blocks["conv"] = std::make_shared<tavrin::wan::CausalConv3d>(
        in_channels, out_channels, std::tuple{kernel, kernel, kernel}, std::tuple{1, 1, 1}, std::tuple{0, 0, 0});
}

// Pads the input and runs the convolution, so the output keeps W, H and T. With a cache it reads
// its past frames from the previous chunk and stores its own tail for the next one. A kernel of 1
// needs no past and leaves the cache untouched, so such convolutions take no place in the list.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(x->ne[2] == in_channels);
    x = ggml_ext_cont(c, x);
    if (kernel > 1) {
        const int64_t pad_t = kernel - 1;
        ggml_tensor* past = nullptr;
        if (cache != nullptr && cache->input != nullptr) {
            GGML_ASSERT(cache->input_index < cache->input->size());
            // Entries are matched by position alone: the n-th wide convolution of this chunk takes
            // what the n-th one of the previous chunk saved. Calling blocks in another order, or
            // adding a cached convolution on one path only, pairs a convolution with a foreign
            // state, which the shape assert notices only if the sizes differ.
            past = (*cache->input)[cache->input_index++];
            GGML_ASSERT(past->ne[0] == x->ne[0] && past->ne[1] == x->ne[1] && past->ne[2] == x->ne[2] &&
                        past->ne[3] == pad_t);
        }
        const int pad_s = kernel / 2;
        x = causal_pad(c, ctx->backend, x, past, pad_t, pad_s);
        if (cache != nullptr && cache->output != nullptr) {
            // The last pad_t frames of the time-extended input, without the spatial border.
            const int64_t tail[4] = {x->ne[0] - 2 * pad_s, x->ne[1] - 2 * pad_s, x->ne[2], pad_t};
            // The tail is cut from the extended input and not from the chunk, as a chunk may be
            // shorter than pad_t. For kernel 3 and a one-frame chunk x after past p0, p1, the
            // extended input is p0, p1, x and the saved state is p1, x.
            ggml_tensor* view = region(c, x, tail, pad_s, pad_s, x->ne[3] - pad_t);
            // The number of entries saved so far serves as the slot index, so it must be read
            // before the push_back below. Without a slot, or when the slot function returns null,
            // the tail is copied into a tensor of this graph instead.
            ggml_tensor* slot = cache->slot ? cache->slot(cache->output->size(), view->type, tail) : nullptr;
            ggml_tensor* saved = slot != nullptr ? ggml_cpy(c, view, slot) : ggml_cont(c, view);
            // Nothing in the pixel output depends on the tail saved by the last chunk, so it would
            // be left out of the graph unless it were added here. Adding it now also places the
            // read of the old past, on which the tail depends through the padded tensor, ahead of
            // the overwrite of the same slot.
            if (ctx->gf != nullptr) {
                ggml_build_forward_expand(ctx->gf, saved);
            }
            cache->output->push_back(saved);
        }
    }
    return static_cast<tavrin::wan::CausalConv3d*>(blocks["conv"].get())->forward(ctx, x);
}

namespace {

// ---- shared blocks -----------------------------------------------------------------------------------

class ResnetBlock : public GGMLBlock {
public:
    ResnetBlock(int64_t in_channels, int64_t out_channels) : in_channels(in_channels), out_channels(out_channels) {
        blocks["norm1"] = std::make_shared<tavrin::wan::RMS_norm>(in_channels);
        blocks["conv1"] = std::make_shared<CausalConv3d>(in_channels, out_channels, 3);
        blocks["norm2"] = std::make_shared<tavrin::wan::RMS_norm>(out_channels);
        blocks["conv2"] = std::make_shared<CausalConv3d>(out_channels, out_channels, 3);
        // The 1 x 1 x 1 projection exists only where the widths differ; forward() tests the same
        // condition, so the lookup of "nin_shortcut" always finds a block.
        if (in_channels != out_channels) {
            blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in_channels, out_channels, 1);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
        auto norm = [&](const char* name, ggml_tensor* t) {
            return static_cast<tavrin::wan::RMS_norm*>(blocks[name].get())->forward_channels(ctx, t, true);
        };
        auto conv = [&](const char* name) { return static_cast<CausalConv3d*>(blocks[name].get()); };
        // Each of these blocks uses two cache entries, conv1 first and conv2 second. The shortcut
        // gets no cache, as its kernel of 1 has no past.
        ggml_tensor* h = conv("conv1")->forward(ctx, norm("norm1", x), cache);
        h = conv("conv2")->forward(ctx, norm("norm2", h), cache);
        ggml_tensor* shortcut = in_channels == out_channels ? x : conv("nin_shortcut")->forward(ctx, x, nullptr);
        return ggml_ext_add_residual(ctx->ctx, h, shortcut);
    }

    int64_t in_channels, out_channels;
};

// Single-head attention over all positions of all frames; a query of frame t sees the keys of
// frames 0 ... t (the published model's frame-causal mask), run as one attention per query frame
// over the key prefix, so no mask is stored.
class AttnBlock : public GGMLBlock {
public:
    explicit AttnBlock(int64_t channels) : channels(channels) {
        blocks["norm"] = std::make_shared<tavrin::wan::RMS_norm>(channels);
        for (const char* name : {"q", "k", "v", "proj_out"}) {
            blocks[name] = std::make_shared<PointwiseConv>(channels, channels);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
        const int64_t hw = W * H;
        ggml_tensor* h = static_cast<tavrin::wan::RMS_norm*>(blocks["norm"].get())->forward_channels(ctx, x, false);
        h = ggml_cont(c, ggml_permute(c, h, 1, 2, 0, 3));  // [C, W, H, T]
        // Tokens are numbered frame by frame, which makes the tokens of frames 0 to t one
        // contiguous prefix. The loop below relies on that order to express the causal rule with
        // plain views.
        h = ggml_reshape_2d(c, h, C, hw * T);              // token i + W (j + H t)
        auto pw = [&](const char* name, ggml_tensor* t) {
            return static_cast<PointwiseConv*>(blocks[name].get())->forward(ctx, t);
        };
        ggml_tensor* q = pw("q", h);
        ggml_tensor* k = pw("k", h);
        ggml_tensor* v = pw("v", h);
        std::vector<ggml_tensor*> outs;
        // For a 2 x 2 latent with 3 frames, hw is 4: step t = 1 attends from tokens 4-7 to tokens
        // 0-7, and step t = 2 from tokens 8-11 to all 12. The number of attention calls grows with
        // T, and so does the key length of each one.
        for (int64_t t = 0; t < T; ++t) {
            ggml_tensor* qt = T == 1 ? q : ggml_view_2d(c, q, C, hw, q->nb[1], static_cast<size_t>(t * hw) * q->nb[1]);
            ggml_tensor* kt = T == 1 ? k : ggml_view_2d(c, k, C, hw * (t + 1), k->nb[1], 0);
            ggml_tensor* vt = T == 1 ? v : ggml_view_2d(c, v, C, hw * (t + 1), v->nb[1], 0);
            outs.push_back(ggml_ext_attention_ext(ctx, qt, kt, vt, 1, nullptr, false, ctx->flash_attn_enabled));
        }
        // The per-frame results are joined along the token dimension in the order of t, which
        // restores the token numbering that the reshape to [C, W, H, T] expects.
        ggml_tensor* o = ggml_ext_vec_concat(c, outs, 1);  // [C, L]
        o = pw("proj_out", o);
        o = ggml_reshape_4d(c, o, C, W, H, T);
        o = ggml_cont(c, ggml_permute(c, o, 2, 0, 1, 3));  // [W, H, C, T]
        return ggml_add(c, o, x);
    }

    int64_t channels;
};

class MidBlock : public GGMLBlock {
public:
    // The layers alternate after a leading residual block: with layers = 1 the order is block_1,
    // attn_1, block_2. forward() rebuilds the same names, so numbering here and there has to
    // change together.
    MidBlock(int64_t channels, int layers, bool add_attention) : layers(layers), add_attention(add_attention) {
        blocks["block_1"] = std::make_shared<ResnetBlock>(channels, channels);
        for (int j = 1; j <= layers; ++j) {
            if (add_attention) {
                blocks["attn_" + std::to_string(j)] = std::make_shared<AttnBlock>(channels);
            }
            blocks["block_" + std::to_string(j + 1)] = std::make_shared<ResnetBlock>(channels, channels);
        }
    }

    // All frames at once, no streaming cache.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        x = static_cast<ResnetBlock*>(blocks["block_1"].get())->forward(ctx, x, nullptr);
        for (int j = 1; j <= layers; ++j) {
            if (add_attention) {
                x = static_cast<AttnBlock*>(blocks["attn_" + std::to_string(j)].get())->forward(ctx, x);
            }
            x = static_cast<ResnetBlock*>(blocks["block_" + std::to_string(j + 1)].get())->forward(ctx, x, nullptr);
        }
        return x;
    }

    int layers;
    bool add_attention;
};

// ---- encoder blocks ----------------------------------------------------------------------------------

class Downsample : public GGMLBlock {
public:
    // The convolution emits out_channels / factor channels and folding space (and time) multiplies
    // them back. Going from 256 to 512 channels with time, factor is 8, the convolution gives 64,
    // and the parameter-free shortcut folds 256 into 2048 and averages groups of 8 * 256 / 512 =
    // 4. Without time, 128 to 256 uses factor 4 and groups of 2.
    Downsample(int64_t in_channels, int64_t out_channels, bool temporal)
        : in_channels(in_channels), out_channels(out_channels), factor_t(temporal ? 2 : 1) {
        factor = factor_t * 4;
        GGML_ASSERT(out_channels % factor == 0);
        GGML_ASSERT(factor * in_channels % out_channels == 0);
        group_size = factor * in_channels / out_channels;
        blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv"].get())->forward(ctx, x, nullptr);
        if (factor_t == 1) {
            return ggml_add(c, space_to_channel(c, h, 1, 2),
                            channel_group_mean(c, space_to_channel(c, x, 1, 2), group_size));
        }
        // The first frame is halved in space only.
        ggml_tensor* first_h = space_to_channel(c, frames_cont(c, h, 0, 1), 1, 2);
        // A spatial fold alone yields half of out_channels here, since the convolution was sized
        // for a factor of 8. Joining the result to itself fills the width: 64 channels fold to 256
        // and double to 512.
        first_h = ggml_ext_concat(c, first_h, first_h, 2, ctx->cpu_gemm);
        // The lone first frame brings half as many channels as a pair of frames, so its groups are
        // half as large: 256 * 4 = 1024 channels in groups of 2 give the same 512. This needs an
        // even group_size, which HunyuanVAEConfig::check() demands for temporal levels.
        ggml_tensor* first_s =
            channel_group_mean(c, space_to_channel(c, frames_cont(c, x, 0, 1), 1, 2), group_size / 2);
        const int64_t T = x->ne[3];
        if (T == 1) {
            return ggml_add(c, first_h, first_s);
        }
        // After the first frame the others are folded in pairs, so T frames become 1 + (T - 1) /
        // 2. Two such levels take 9 frames to 5 and then to 3.
        GGML_ASSERT((T - 1) % factor_t == 0);
        ggml_tensor* rest_h = space_to_channel(c, frames_cont(c, h, 1, T), 2, 2);
        ggml_tensor* rest_s = channel_group_mean(c, space_to_channel(c, frames_cont(c, x, 1, T), 2, 2), group_size);
        return ggml_add(c, ggml_ext_concat(c, first_h, rest_h, 3, ctx->cpu_gemm),
                        ggml_ext_concat(c, first_s, rest_s, 3, ctx->cpu_gemm));
    }

    int64_t in_channels, out_channels;
    int64_t factor_t, factor, group_size;
};

class DownBlock : public GGMLBlock {
public:
    // The first residual block changes the width and the later ones keep it. A down_channels of 0
    // means that the level has no downsample, and temporal then has no effect.
    DownBlock(int64_t in_channels, int64_t out_channels, int num_blocks, int64_t down_channels, bool temporal)
        : num_blocks(num_blocks), down_channels(down_channels) {
        for (int j = 0; j < num_blocks; ++j) {
            blocks["block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels, out_channels);
        }
        if (down_channels > 0) {
            blocks["downsample"] = std::make_shared<Downsample>(out_channels, down_channels, temporal);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        for (int j = 0; j < num_blocks; ++j) {
            x = static_cast<ResnetBlock*>(blocks["block." + std::to_string(j)].get())->forward(ctx, x, nullptr);
        }
        if (down_channels > 0) {
            x = static_cast<Downsample*>(blocks["downsample"].get())->forward(ctx, x);
        }
        return x;
    }

    int num_blocks;
    int64_t down_channels;
};

// ---- decoder blocks ----------------------------------------------------------------------------------

class Upsample : public GGMLBlock {
public:
    // The convolution produces factor times the wanted width and unfolding spends that on pixels
    // and frames. From 512 to 256 channels with time, factor is 8, the convolution gives 2048, and
    // the shortcut unfolds 512 to 64 channels and repeats each one 256 * 8 / 512 = 4 times.
    Upsample(int64_t in_channels, int64_t out_channels, bool temporal)
        : in_channels(in_channels), out_channels(out_channels), factor_t(temporal ? 2 : 1) {
        factor = factor_t * 4;
        GGML_ASSERT(out_channels * factor % in_channels == 0);
        repeats = out_channels * factor / in_channels;
        blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels * factor, 3);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
        ggml_context* c = ctx->ctx;
        GGML_ASSERT(x->ne[2] == in_channels);
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv"].get())->forward(ctx, x, cache);
        // A cache with an input means that earlier frames exist, so no frame of this chunk is the
        // first of the video and each one is doubled in time. At the start of the video the input
        // is null and frame 0 takes the separate path below.
        const bool streamed = cache != nullptr && cache->input != nullptr;
        if (factor_t == 1) {
            return ggml_add(c, channel_to_space(c, h, 1, 2), channel_to_space(c, repeat_channels(c, x, repeats), 1, 2));
        }
        if (streamed) {
            return ggml_add(c, channel_to_space(c, h, 2, 2), repeat_channels(c, channel_to_space(c, x, 2, 2), repeats));
        }
        // No earlier chunk: the first frame is doubled in space only.
        ggml_tensor* first_h = channel_to_space(c, frames_cont(c, h, 0, 1), 1, 2);
        // Unfolding in space alone leaves 2 * out_channels, as the convolution was sized for two
        // output frames. The view keeps the first out_channels of them, 256 of 512 in the example
        // above, as the single first frame.
        first_h = ggml_cont(c, ggml_view_4d(c, first_h, first_h->ne[0], first_h->ne[1], out_channels, 1, first_h->nb[1],
                                            first_h->nb[2], first_h->nb[3], 0));
        // The shortcut of the first frame is unfolded by 4 instead of 8 and so keeps twice as many
        // channels; half the repeats reach the same width, here 512 / 4 = 128 channels times 2.
        // check() makes sure that repeats is even on temporal levels.
        ggml_tensor* first_s = repeat_channels(c, channel_to_space(c, frames_cont(c, x, 0, 1), 1, 2), repeats / 2);
        const int64_t T = x->ne[3];
        if (T == 1) {
            return ggml_add(c, first_h, first_s);
        }
        ggml_tensor* rest_h = channel_to_space(c, frames_cont(c, h, 1, T), 2, 2);
        ggml_tensor* rest_s = repeat_channels(c, channel_to_space(c, frames_cont(c, x, 1, T), 2, 2), repeats);
        return ggml_add(c, ggml_ext_concat(c, first_h, rest_h, 3, ctx->cpu_gemm),
                        ggml_ext_concat(c, first_s, rest_s, 3, ctx->cpu_gemm));
    }

    int64_t in_channels, out_channels;
    int64_t factor_t, factor, repeats;
};

class UpBlock : public GGMLBlock {
public:
    UpBlock(int64_t in_channels, int64_t out_channels, int num_blocks, int64_t up_channels, bool temporal)
        : num_blocks(num_blocks), up_channels(up_channels) {
        for (int j = 0; j < num_blocks; ++j) {
            blocks["block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels, out_channels);
        }
        if (up_channels > 0) {
            blocks["upsample"] = std::make_shared<Upsample>(out_channels, up_channels, temporal);
        }
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
        // The cache runs through the residual blocks and then the upsample, and its entries follow
        // this order. A change of the order here changes the layout of the carried state.
        for (int j = 0; j < num_blocks; ++j) {
            x = static_cast<ResnetBlock*>(blocks["block." + std::to_string(j)].get())->forward(ctx, x, cache);
        }
        if (up_channels > 0) {
            x = static_cast<Upsample*>(blocks["upsample"].get())->forward(ctx, x, cache);
        }
        return x;
    }

    int num_blocks;
    int64_t up_channels;
};

int log2_int(int v) {
    // Rounds down: 16 gives 4 and 12 gives 3, while values below 2 give 0.
    // HunyuanVAEConfig::check() shifts the result back to detect values that are not powers of
    // two, as 1 << 3 is not 12.
    int n = 0;
    while ((1 << (n + 1)) <= v) {
        ++n;
    }
    return n;
}

ggml_tensor* head(GGMLRunnerContext* ctx, GGMLBlock* norm, GGMLBlock* conv, ggml_tensor* x, CausalConvCache* cache) {
    x = static_cast<tavrin::wan::RMS_norm*>(norm)->forward_channels(ctx, x, true);
    return static_cast<CausalConv3d*>(conv)->forward(ctx, x, cache);
}

}  // namespace

// ---- configuration -----------------------------------------------------------------------------------

std::string HunyuanVAEConfig::check() const {
    // Returns an empty string for a usable configuration and a reason otherwise. The constructors
    // of the blocks assert the same divisions, and a failed assert ends the process, so
    // construct() asks here first. For factors 16 and 4 there are 4 spatial levels, of which 2
    // also change time.
    const int levels_s = log2_int(spatial_factor);
    const int levels_t = log2_int(temporal_factor);
    if ((1 << levels_s) != spatial_factor || (1 << levels_t) != temporal_factor || levels_t > levels_s) {
        return "the spatial and temporal factors must be powers of two, the temporal one not above the spatial one";
    }
    const size_t n = encoder_channels.size();
    // The loops below read the width at i + 1 for each spatial level, so there must be at least
    // one more width than there are such levels.
    if (n <= static_cast<size_t>(levels_s) || num_res_blocks < 1 || z_channels < 1 || image_channels < 1) {
        return "too few levels or blocks for the factors";
    }
    // The encoder changes time in its last levels and the decoder in its first ones: with 4
    // spatial and 2 temporal levels these are encoder levels 2 and 3 and decoder levels 0 and 1.
    const int first_temporal = levels_s - levels_t;
    for (size_t i = 0; i < static_cast<size_t>(levels_s); ++i) {
        const int64_t in = encoder_channels[i], out = encoder_channels[i + 1];
        const int64_t f = static_cast<int>(i) >= first_temporal ? 8 : 4;
        // The tests for positive widths come first because the remainders after them divide by
        // out. The last one keeps group_size even, since Downsample halves it for the first frame;
        // 256 into 512 gives 8 * 256 / 512 = 4 and passes.
        if (in < 1 || out < 1 || out % f != 0 || f * in % out != 0 || (f == 8 && (f * in / out) % 2 != 0)) {
            return "encoder level " + std::to_string(i) + " cannot fold " + std::to_string(in) + " into " +
                   std::to_string(out) + " channels";
        }
    }
    const std::vector<int64_t> dec = decoder_channels();
    for (size_t i = 0; i < static_cast<size_t>(levels_s); ++i) {
        const int64_t f = static_cast<int>(i) < levels_t ? 8 : 4;
        const int64_t in = dec[i], out = dec[i + 1];
        // Mirrors what Upsample needs: a whole number of repeats, an even number on temporal
        // levels, and an input width that unfolds by f without the convolution, as the shortcut
        // does.
        if (out * f % in != 0 || (f == 8 && (out * f / in) % 2 != 0) || in % f != 0) {
            return "decoder level " + std::to_string(i) + " cannot unfold " + std::to_string(in) + " into " +
                   std::to_string(out) + " channels";
        }
    }
    // The decoder's input shortcut repeats the latent dec[0] / z_channels times, and the encoder's
    // output shortcut averages its last width down to 2 * z_channels; both must come out whole.
    if (dec[0] % z_channels != 0 || encoder_channels.back() % (2 * z_channels) != 0) {
        return "the outer widths must be multiples of the latent channels";
    }
    return "";
}

// ---- encoder -----------------------------------------------------------------------------------------

class Encoder : public GGMLBlock {
public:
    explicit Encoder(const HunyuanVAEConfig& cfg) : z_channels(cfg.z_channels) {
        const std::vector<int64_t>& ch = cfg.encoder_channels;
        const int levels_s = log2_int(cfg.spatial_factor);
        const int first_temporal = levels_s - log2_int(cfg.temporal_factor);
        blocks["conv_in"] = std::make_shared<CausalConv3d>(cfg.image_channels, ch[0], 3);
        // Tracks the width that enters each level. A downsample already delivers the next level's
        // width, so the first residual block of that level finds equal widths and needs no
        // projection.
        int64_t running = ch[0];
        for (size_t i = 0; i < ch.size(); ++i) {
            const bool down = static_cast<int>(i) < levels_s;
            const int64_t down_channels = down ? ch[i + 1] : 0;
            blocks["down." + std::to_string(i)] = std::make_shared<DownBlock>(
                running, ch[i], cfg.num_res_blocks, down_channels, static_cast<int>(i) >= first_temporal);
            running = down ? down_channels : ch[i];
        }
        levels = ch.size();
        blocks["mid"] = std::make_shared<MidBlock>(ch.back(), 1, true);
        blocks["norm_out"] = std::make_shared<tavrin::wan::RMS_norm>(ch.back());
        blocks["conv_out"] = std::make_shared<CausalConv3d>(ch.back(), 2 * cfg.z_channels, 3);
    }

    // x [W, H, T, C] -> the latent mean [W / 16, H / 16, (T - 1) / 4 + 1, z].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_context* c = ctx->ctx;
        begin_graph(*this);
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv_in"].get())->forward(ctx, swap_time_channels(c, x));
        for (size_t i = 0; i < levels; ++i) {
            h = static_cast<DownBlock*>(blocks["down." + std::to_string(i)].get())->forward(ctx, h);
        }
        h = static_cast<MidBlock*>(blocks["mid"].get())->forward(ctx, h);
        // Taken before h is replaced by the head's output: the middle block's channels, averaged
        // in groups down to 2 * z_channels, are added to the head as a second shortcut around the
        // normalisation and the last convolution.
        ggml_tensor* shortcut = channel_group_mean(c, h, h->ne[2] / (2 * z_channels));
        h = head(ctx, blocks["norm_out"].get(), blocks["conv_out"].get(), h, nullptr);
        h = ggml_add(c, h, shortcut);
        // Of the 2 * z_channels channels, the first z_channels are kept as the mean and the rest
        // are dropped, so the caller gets a latent that needs no sampling.
        h = ggml_view_4d(c, h, h->ne[0], h->ne[1], z_channels, h->ne[3], h->nb[1], h->nb[2], h->nb[3], 0);
        return swap_time_channels(c, h);
    }

    int64_t z_channels;
    size_t levels = 0;
};

// ---- decoder -----------------------------------------------------------------------------------------

// Per-tap 2-D kernels [3, 3, C_in, C_out] of convolutions, kept across graphs.
using SharedKernels = std::vector<std::pair<tavrin::wan::CausalConv3d*, std::vector<ggml_tensor*>>>;
using SlotFunction = std::function<ggml_tensor*(size_t, ggml_type, const int64_t[4])>;

class Decoder : public GGMLBlock {
public:
    explicit Decoder(const HunyuanVAEConfig& cfg) {
        const std::vector<int64_t> ch = cfg.decoder_channels();
        const int levels_s = log2_int(cfg.spatial_factor);
        const int levels_t = log2_int(cfg.temporal_factor);
        // How often conv_in's shortcut repeats each latent channel to reach the first width; a
        // first width of 1024 and 32 latent channels would give 32.
        repeats = ch[0] / cfg.z_channels;
        blocks["conv_in"] = std::make_shared<CausalConv3d>(cfg.z_channels, ch[0], 3);
        blocks["mid"] = std::make_shared<MidBlock>(ch[0], 1, true);
        int64_t running = ch[0];
        // Widths are tracked as in the encoder, with an upsample handing over the next level's
        // width. Each level has one residual block more than its encoder counterpart.
        for (size_t i = 0; i < ch.size(); ++i) {
            const bool up = static_cast<int>(i) < levels_s || static_cast<int>(i) < levels_t;
            const int64_t up_channels = up ? ch[i + 1] : 0;
            blocks["up." + std::to_string(i)] = std::make_shared<UpBlock>(running, ch[i], cfg.num_res_blocks + 1,
                                                                          up_channels, static_cast<int>(i) < levels_t);
            running = up ? up_channels : ch[i];
        }
        levels = ch.size();
        blocks["norm_out"] = std::make_shared<tavrin::wan::RMS_norm>(ch.back());
        blocks["conv_out"] = std::make_shared<CausalConv3d>(ch.back(), cfg.image_channels, 3);
    }

    // z [w, h, L, z] -> conv_in plus the repeated latent, then the middle block: [w, h, C, L].
    ggml_tensor* middle(GGMLRunnerContext* ctx, ggml_tensor* z) {
        // This part cannot be cut into chunks like the up levels, because its attention lets a
        // frame see all earlier frames and no state is carried for that. The temporal tiling
        // therefore runs it once for the whole latent.
        ggml_context* c = ctx->ctx;
        begin_graph(*this);
        z = swap_time_channels(c, z);
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv_in"].get())->forward(ctx, z);
        h = ggml_add(c, h, repeat_channels(c, z, repeats));
        return static_cast<MidBlock*>(blocks["mid"].get())->forward(ctx, h);
    }

    // The up levels and the head over the middle block's frames [w, h, C, n], one latent frame at a
    // time, each chunk reading the past the previous one saved. `input`: what the chunk before the
    // first saved (null at the start of the video); `last_output`, when set, receives the last
    // chunk's saves (a later tile reads them). Returns [16w, 16h, frames, 3].
    // `kernels`, when set, gives the graph the tap kernels of the convolutions it names in place of
    // copies of its own; `slot`, when set, takes every chunk's saves (CausalConvCache::slot), so
    // a chunk reads its past from the tensors it then overwrites with its own.
    ggml_tensor* stream(GGMLRunnerContext* ctx, ggml_tensor* h, const std::vector<ggml_tensor*>* input,
                        std::vector<ggml_tensor*>* last_output, const SharedKernels* kernels = nullptr,
                        const SlotFunction& slot = nullptr) {
        ggml_context* c = ctx->ctx;
        begin_graph(*this);
        // Must follow begin_graph, which empties the taps of all convolutions below the decoder.
        if (kernels != nullptr) {
            for (const auto& [conv, taps] : *kernels) {
                conv->taps = taps;
            }
        }
        trace = {};
        const int64_t n = h->ne[3];
        std::vector<ggml_tensor*> outs;
        std::vector<ggml_tensor*> saved_prev;
        std::vector<ggml_tensor*> saved;
        const std::vector<ggml_tensor*>* past = input;
        for (int64_t e = 0; e < n; ++e) {
            saved.clear();
            // Chunks before the last save into a local list for their successor. The last one
            // saves into last_output, or nowhere if that is null, which spares the copies when no
            // tile follows.
            std::vector<ggml_tensor*>* output = e + 1 < n ? &saved : last_output;
            // A fresh cache per chunk starts reading at entry 0. For the first chunk of a video
            // past is null, which also tells Upsample to treat its frame as the first one. With
            // two temporal levels that chunk gives 1 frame and each later one 4, so 5 latent
            // frames decode to 17.
            CausalConvCache cache{past, output, 0, slot};
            ggml_tensor* x = frames_cont(c, h, e, e + 1);
            for (size_t i = 0; i < levels; ++i) {
                x = static_cast<UpBlock*>(blocks["up." + std::to_string(i)].get())->forward(ctx, x, &cache);
            }
            x = head(ctx, blocks["norm_out"].get(), blocks["conv_out"].get(), x, &cache);
            // The chunk must have used up exactly what its predecessor saved; anything left over
            // means that the two visited different convolutions.
            GGML_ASSERT(past == nullptr || cache.input_index == past->size());
            trace.consumed.push_back(cache.input_index);
            trace.saved.push_back(output == nullptr ? 0 : output->size());
            outs.push_back(x);
            // The next chunk reads from this copy of the list. It cannot read from `saved` itself,
            // which is cleared and refilled while the entries are still being taken.
            saved_prev = saved;
            past = &saved_prev;
        }
        return swap_time_channels(c, ggml_ext_vec_concat(c, outs, 3));
    }

    // Decodes a whole latent in one graph: there is no past at the start and nothing to save at
    // the end. Both halves call begin_graph, and by the second call the nodes of the middle block
    // are already built.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
        return stream(ctx, middle(ctx, z), nullptr, nullptr);
    }

    // The convolutions over several frames that `stream` runs (the up levels and the head).
    std::vector<tavrin::wan::CausalConv3d*> streamed_convs() {
        // Leaves out conv_in and the middle block, which run outside the stream, and skips kernels
        // of one frame through kt. The position in the returned list also ends up in the cache
        // names of the shared kernels.
        std::vector<GGMLBlock*> all;
        for (size_t i = 0; i < levels; ++i) {
            blocks["up." + std::to_string(i)]->get_all_blocks(all);
        }
        blocks["conv_out"]->get_all_blocks(all);
        std::vector<tavrin::wan::CausalConv3d*> convs;
        for (GGMLBlock* b : all) {
            auto* conv = dynamic_cast<tavrin::wan::CausalConv3d*>(b);
            if (conv != nullptr && conv->kt > 1) {
                convs.push_back(conv);
            }
        }
        return convs;
    }

    int64_t repeats = 1;
    size_t levels = 0;
    DecoderTrace trace;
};

// Describes the decoder's most recently built stream graph. A runner whose configuration was
// rejected has no decoder, and the static record gives such callers a reference that stays valid.
const DecoderTrace& decoder_trace(const HunyuanVideoVAERunner& runner) {
    static const DecoderTrace empty;
    return runner.decoder == nullptr ? empty : runner.decoder->trace;
}

// ---- the runner --------------------------------------------------------------------------------------

namespace {

// rfind with position 0 can match at the start of the name only, so this is a prefix test and not
// a search inside the name. An empty prefix matches the first name there is.
bool has_name_with_prefix(const TensorStorageMap& map, const std::string& prefix) {
    for (const auto& [name, record] : map) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix, bool decode_only_in, int version_in,
                                             std::shared_ptr<DeviceResidencyManager> weight_manager)
    : VAE(version_in, backend, prefix, std::move(weight_manager)) {
    construct(tensor_storage_map, decode_only_in);
}

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix, bool decode_only_in, int version_in,
                                             std::shared_ptr<DeviceResidencyManager> weight_manager,
                                             const HunyuanVAEConfig& config_in)
    : VAE(version_in, backend, prefix, std::move(weight_manager)), config(config_in) {
    construct(tensor_storage_map, decode_only_in);
}

HunyuanVideoVAERunner::~HunyuanVideoVAERunner() {
    decoder.reset();
    encoder.reset();
}

// Checks the configuration and the weight names, then builds the networks and creates their
// parameters. A bad configuration returns early and leaves decoder null, which check_request later
// reports. Unusable weights still get their networks built, but init_ok ends up false.
void HunyuanVideoVAERunner::construct(const TensorStorageMap& tensor_storage_map, bool decode_only_in) {
    const std::string err = config.check();
    if (!err.empty()) {
        LOG_ERROR("Hunyuan Video VAE: %s", err.c_str());
        return;
    }
    const std::string p = param_prefix.empty() ? "" : param_prefix + ".";
    bool usable = true;
    // An empty map means there are no files to judge, so the name checks are skipped and the
    // networks follow the configuration alone.
    if (!tensor_storage_map.empty()) {
        for (const char* diffusers : {"decoder.up_blocks.", "decoder.mid_block.", "encoder.down_blocks."}) {
            if (has_name_with_prefix(tensor_storage_map, p + diffusers)) {
                LOG_ERROR(
                    "Hunyuan Video VAE: the weights are in diffusers' AutoencoderKLHunyuanVideo15 layout ('%s...'); "
                    "this build reads the original Hunyuan Video 1.5 autoencoder file (decoder.up.N.block.M..., "
                    "mid.attn_1.q...)",
                    (p + diffusers).c_str());
                usable = false;
                break;
            }
        }
        const std::string dec_conv_in = p + "decoder.conv_in.conv.weight";
        if (usable && tensor_storage_map.find(dec_conv_in) == tensor_storage_map.end()) {
            LOG_ERROR("Hunyuan Video VAE: the weights hold no decoder ('%s' is missing)", dec_conv_in.c_str());
            usable = false;
        }
        // A file without an encoder is no error: the runner turns into a decoder, and a later
        // encode request is refused with a message.
        if (!decode_only_in && tensor_storage_map.find(p + "encoder.conv_in.conv.weight") == tensor_storage_map.end()) {
            LOG_INFO("Hunyuan Video VAE: the weights hold no encoder; this autoencoder decodes only");
            decode_only_in = true;
        }
    }
    decode_only = decode_only_in;
    if (!decode_only) {
        encoder = std::make_shared<Encoder>(config);
    }
    decoder = std::make_shared<Decoder>(config);
    bool ok = true;
    if (encoder != nullptr) {
        ok = encoder->init(get_params_ctx(), tensor_storage_map, p + "encoder") && ok;
    }
    // init stands to the left of && so that it runs even if the encoder has already failed; the
    // other way round the decoder's parameters would then not be created.
    ok = decoder->init(get_params_ctx(), tensor_storage_map, p + "decoder") && ok;
    init_ok = ok && usable;
}

void HunyuanVideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    const std::string p = param_prefix.empty() ? "" : param_prefix + ".";
    if (encoder != nullptr) {
        encoder->get_param_tensors(tensors, p + "encoder");
    }
    if (decoder != nullptr) {
        decoder->get_param_tensors(tensors, p + "decoder");
    }
}

size_t HunyuanVideoVAERunner::decode_graph_size(int64_t latent_frames) {
    // The up levels are built anew for each latent frame, so the node count grows with the length:
    // 5 frames stay at the floor of 65536, 21 frames ask for 172032. A count of 0 or less is
    // treated as one frame.
    return std::max(kGraphNodes, kGraphNodesPerLatentFrame * static_cast<size_t>(std::max<int64_t>(latent_frames, 1)));
}

// Refuses requests that would otherwise hit an assert during graph building, logging the reason
// for each. The rank is tested first because the later lines index the shape from its end, and the
// encoder's own conditions come after the return for decoding.
bool HunyuanVideoVAERunner::check_request(const tavrin::Tensor<float>& z, bool decode_graph) {
    if (decoder == nullptr) {
        LOG_ERROR("Hunyuan Video VAE: the network was not built");
        return false;
    }
    const int64_t rank = z.dim();
    if (rank != 4 && rank != 5) {
        LOG_ERROR("Hunyuan Video VAE: input of shape %s; an image [W, H, C, N] or a video [W, H, T, C, N] is needed",
                  tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    const int64_t batch = z.shape()[static_cast<size_t>(rank - 1)];
    if (batch != 1) {
        LOG_ERROR("Hunyuan Video VAE: a batch of %lld; this autoencoder takes one image or video at a time",
                  static_cast<long long>(batch));
        return false;
    }
    if (z.numel() == 0) {
        LOG_ERROR("Hunyuan Video VAE: an empty input of shape %s", tavrin::shape_to_string(z.shape()).c_str());
        return false;
    }
    const int64_t channels = z.shape()[static_cast<size_t>(rank - 2)];
    const int64_t t = rank == 5 ? z.shape()[2] : 1;
    // The padded full-resolution frames of the outer level: the in-place border fills address them
    // with 32-bit byte strides.
    const int64_t scale = decode_graph ? config.spatial_factor : 1;
    // Estimated in double, so that huge sizes cannot overflow the test itself; the + 2 is the
    // one-pixel border on both sides. With an outer width of 128, a 1920 x 1088 image needs about
    // 1.07e9 bytes and passes, while 2048 x 2048 needs 2050 * 2050 * 512 = 2151680000 and exceeds
    // 2^31.
    const double frame_bytes = static_cast<double>(z.shape()[0] * scale + 2) *
                               static_cast<double>(z.shape()[1] * scale + 2) *
                               static_cast<double>(config.encoder_channels.front()) * sizeof(float);
    if (frame_bytes >= 2147483648.0) {
        LOG_ERROR("Hunyuan Video VAE: frames of %lldx%lld pixels are too large for one graph; use spatial tiling",
                  static_cast<long long>(z.shape()[0] * scale), static_cast<long long>(z.shape()[1] * scale));
        return false;
    }
    if (decode_graph) {
        if (channels != config.z_channels) {
            LOG_ERROR("Hunyuan Video VAE: a latent of %lld channels; this autoencoder decodes %lld",
                      static_cast<long long>(channels), static_cast<long long>(config.z_channels));
            return false;
        }
        return true;
    }
    if (decode_only || encoder == nullptr) {
        LOG_ERROR("Hunyuan Video VAE encoder weights are not available");
        return false;
    }
    if (channels != config.image_channels) {
        LOG_ERROR("Hunyuan Video VAE: an input of %lld channels; this autoencoder encodes %lld",
                  static_cast<long long>(channels), static_cast<long long>(config.image_channels));
        return false;
    }
    const int64_t f = config.spatial_factor;
    // Each spatial level halves width and height, so a size that is no multiple of the full factor
    // would reach space_to_channel with an odd extent.
    if (z.shape()[0] % f != 0 || z.shape()[1] % f != 0) {
        LOG_ERROR("Hunyuan Video VAE: an input of %lldx%lld pixels; width and height must be multiples of %lld",
                  static_cast<long long>(z.shape()[0]), static_cast<long long>(z.shape()[1]),
                  static_cast<long long>(f));
        return false;
    }
    // One frame stands alone and the others are folded in groups of the temporal factor. With a
    // factor of 4, 9 frames pass since 8 is divisible by 4, and 8 frames fail. An image counts as
    // one frame and passes.
    if ((t - 1) % config.temporal_factor != 0) {
        LOG_ERROR("Hunyuan Video VAE: %lld frames; an encode takes %dk + 1 frames (1, %d, %d, ...)",
                  static_cast<long long>(t), config.temporal_factor, config.temporal_factor + 1,
                  2 * config.temporal_factor + 1);
        return false;
    }
    return true;
}

tavrin::Tensor<float> HunyuanVideoVAERunner::_compute(int n_threads, const tavrin::Tensor<float>& z,
                                                      bool decode_graph) {
    if (!check_request(z, decode_graph)) {
        set_last_error(kFailed);
        return {};
    }
    const bool image = z.dim() == 4;
    tavrin::Tensor<float> input = z;
    // An image gets a time dimension of 1 and then takes the same path as a video. The dimension
    // is removed again after the run, which works both ways because one frame encodes to one
    // latent frame and decodes to one frame.
    if (image) {
        input.unsqueeze(2);
    }
    const int64_t t = input.shape()[2];
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(decode_graph ? decode_graph_size(t) : kGraphNodes);
        ggml_tensor* x = make_input_tensor(input);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_tensor* out = decode_graph ? decoder->forward(&rctx, x) : encoder->forward(&rctx, x);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    tavrin::Tensor<float> out = take_output_tensor(compute(get_graph, n_threads, false), 5);
    if (!out.empty() && image) {
        out.squeeze(2);
    }
    return out;
}

tavrin::Tensor<float> HunyuanVideoVAERunner::_compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                                     VAETemporalDirection direction,
                                                                     const VAETemporalTilingConfig& tiling) {
    GGML_ASSERT(direction == VAETemporalDirection::DECODE);
    if (!check_request(z, true)) {
        set_last_error(kFailed);
        return {};
    }
    if (z.dim() != 5) {
        return _compute(n_threads, z, true);
    }
    VAETemporalTilingConfig cfg = tiling;
    // Tiles need no overlap here: each one continues from the convolution inputs that the one
    // before it saved, so there is no seam to blend. An overlap would make the carried state
    // belong to the wrong frame.
    cfg.overlap = 0;
    const VAETemporalTilePlan plan = plan_temporal_tiles(z.shape()[2], cfg);
    const int tiles = static_cast<int>(plan.tiles.size());
    LOG_VERBOSE("Hunyuan Video VAE temporal tiling: tile_frames=%d, latent frames=%lld, tiles=%d", plan.tile_frames,
                static_cast<long long>(z.shape()[2]), tiles);
    // State left from an earlier decode could have other sizes or come from another video, so the
    // cache starts empty before the kernels and slots are reserved in it.
    free_cache_ctx_and_buffer();
    // The middle block sees all frames at once: one compute, kept on the host.
    auto mid_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kGraphNodes);
        ggml_tensor* x = make_input_tensor(z);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, decoder->middle(&rctx, x));
        return gf;
    };
    const tavrin::Tensor<float> mid = take_output_tensor(compute(mid_graph, n_threads, false), 4);
    // A tile of one latent frame runs each convolution once, so the graph frees each tap copy right
    // after its use; a longer tile keeps every copy for all its chunks, and then one shared copy,
    // written once per decode, takes that room instead of a copy per tile graph.
    const bool multi_frame = std::any_of(plan.tiles.begin(), plan.tiles.end(),
                                         [](const VAETemporalTile& tile) { return tile.end - tile.start > 1; });
    SharedKernels kernels;
    // If the middle block or the kernel copies failed, the tile callback runs no graph and returns
    // an empty tensor with the error set.
    const bool ready = !mid.empty() && (!multi_frame || share_stream_kernels(n_threads, kernels));
    // The carried state: one tensor per save in the runner cache, made by the first tile graph
    // that saves, then read and overwritten in place by every chunk of every tile (each chunk
    // copies its saves in after its convolutions read the previous ones), so no graph buffer and
    // no second copy holds it.
    bool slots_ok = true;
    // Gives the save with this index a lasting tensor in the runner cache. An index belongs to the
    // same convolution in every chunk, so type and shape should repeat; a mismatch or a failed
    // reservation clears slots_ok. The convolution then falls back to a copy in the graph, and the
    // graph builder below rejects that graph.
    const SlotFunction slot = [&](size_t index, ggml_type type, const int64_t ne[4]) -> ggml_tensor* {
        const std::string name = "hunyuan_vae:" + std::to_string(index);
        if (ggml_tensor* t = runner_cache().get(name)) {
            const bool fits =
                t->type == type && t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3];
            slots_ok = slots_ok && fits;
            return fits ? t : nullptr;
        }
        const int64_t extents[GGML_MAX_DIMS] = {ne[0], ne[1], ne[2], ne[3]};
        ggml_status status = GGML_STATUS_SUCCESS;
        ggml_tensor* t = runner_cache().reserve(name, type, extents, &status);
        slots_ok = slots_ok && t != nullptr;
        return t;
    };
    size_t carried = 0;  // cache entries the previous tile kept
    tavrin::Tensor<float> result =
        run_stateful_temporal_tiles("Hunyuan Video VAE", plan, [&](const VAETemporalTile& tile) {
            tavrin::Tensor<float> out;
            if (ready && (!tile_hook || tile_hook(tile.index))) {
                // Cuts this tile's frames out of the middle block's output, where time is
                // dimension 3, so the up levels see features that already took the whole video
                // into account.
                const tavrin::Tensor<float> part = mid.slice(3, tile.start, tile.end);
                size_t kept = 0;
                auto get_graph = [&]() -> ggml_cgraph* {
                    ggml_cgraph* gf = new_graph_custom(decode_graph_size(tile.end - tile.start));
                    GGMLRunnerContext rctx = get_context(gf);
                    std::vector<ggml_tensor*> past;
                    // The tensors are collected by index, in the order in which the previous tile
                    // saved them, because the convolutions read them by position.
                    for (size_t i = 0; i < carried; ++i) {
                        past.push_back(rctx.get_cached_tensor("hunyuan_vae:" + std::to_string(i)));
                    }
                    std::vector<ggml_tensor*> saved;
                    ggml_tensor* y =
                        decoder->stream(&rctx, make_input_tensor(part), tile.is_first ? nullptr : &past,
                                        tile.is_last ? nullptr : &saved, kernels.empty() ? nullptr : &kernels, slot);
                    // Tested after stream() and before the graph is handed back, since the slots
                    // are requested while the graph is being built. Running it regardless would
                    // lose the state that the next tile reads.
                    if (!slots_ok) {
                        LOG_ERROR("Hunyuan Video VAE: no memory for the state the temporal tiles carry");
                        set_last_error(kOutOfMemory);
                        return nullptr;
                    }
                    kept = saved.size();
                    ggml_build_forward_expand(gf, y);
                    return gf;
                };
                out = take_output_tensor(compute(get_graph, n_threads, false), 5);
                // Taken over only after the compute: while a graph is being built, carried must
                // still be the number of entries the previous tile left. The last tile saves
                // nothing at its end, so its count is 0.
                carried = kept;
            } else {
                set_last_error(kFailed);
            }
            return out;
        });
    // Releases the carried state and the shared kernels together once no tile needs them.
    free_cache_ctx_and_buffer();
    return result;
}

// Reserves one cache tensor per tap for the streamed convolutions, then fills them all with one
// small graph. On failure the list is emptied, so that stream() never receives kernels that were
// not written.
bool HunyuanVideoVAERunner::share_stream_kernels(int n_threads, SharedKernels& kernels) {
    kernels.clear();
    for (tavrin::wan::CausalConv3d* conv : decoder->streamed_convs()) {
        const ggml_tensor* w = conv->weight();
        // One time step of the 3-D kernel as a 2-D kernel: a 3 x 3 x 3 convolution gets three
        // tensors [3, 3, C_in, C_out], named by the convolution's position in the list and the tap
        // number.
        const int64_t ne[GGML_MAX_DIMS] = {conv->kw, conv->kh, conv->in_channels, conv->out_channels};
        std::vector<ggml_tensor*> taps;
        for (int k = 0; k < conv->kt; ++k) {
            ggml_status status = GGML_STATUS_SUCCESS;
            const std::string name = "hunyuan_vae:kernel:" + std::to_string(kernels.size()) + ":" + std::to_string(k);
            ggml_tensor* tap = runner_cache().reserve(name, w->type, ne, &status);
            if (tap == nullptr) {
                LOG_ERROR("Hunyuan Video VAE: no memory for the shared convolution kernels of the temporal tiles");
                set_last_error(kOutOfMemory);
                kernels.clear();
                return false;
            }
            taps.push_back(tap);
        }
        kernels.emplace_back(conv, std::move(taps));
    }
    // Views of the weights copied straight into the cache's tensors: the graph's buffer holds none.
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kGraphNodes);
        for (const auto& [conv, taps] : kernels) {
            for (size_t k = 0; k < taps.size(); ++k) {
                // The copies are the graph's only results, so each one has to be added by hand.
                // The weight's type is kept, as the target was reserved with w->type.
                ggml_build_forward_expand(
                    gf, ggml_cpy(compute_ctx(), conv->tap_view(compute_ctx(), static_cast<int>(k)), taps[k]));
            }
        }
        return gf;
    };
    if (!compute(get_graph, n_threads, false, true).has_value()) {
        kernels.clear();
        return false;
    }
    for (const auto& [conv, taps] : kernels) {
        shared_kernel_copies_ += taps.size();
    }
    return true;
}

// Adds the copies made once for the temporal tiles to those the convolutions counted themselves.
// The encoder is missing in a decode-only runner and both networks are missing after a rejected
// configuration, hence the null test.
size_t HunyuanVideoVAERunner::kernel_conversions() {
    size_t n = shared_kernel_copies_;
    std::vector<GGMLBlock*> all;
    for (GGMLBlock* root : {static_cast<GGMLBlock*>(encoder.get()), static_cast<GGMLBlock*>(decoder.get())}) {
        if (root != nullptr) {
            root->get_all_blocks(all);
        }
    }
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<tavrin::wan::CausalConv3d*>(b)) {
            n += conv->tap_copies;
        }
    }
    return n;
}

tavrin::Tensor<float> HunyuanVideoVAERunner::scaled(const tavrin::Tensor<float>& latents, bool to_diffusion) const {
    tavrin::Tensor<float> x = latents;
    float* v = x.data();
    // Each element is scaled independently, so the ranges can run in parallel in any order. The
    // pointer is captured by value and stays valid because x outlives the call.
    tavrin::parallel_for(0, x.numel(), kHostGrain, [=](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            v[i] = to_diffusion ? v[i] * kLatentScale : v[i] / kLatentScale;
        }
    });
    return x;
}

tavrin::Tensor<float> HunyuanVideoVAERunner::diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) {
    return scaled(latents, false);
}

tavrin::Tensor<float> HunyuanVideoVAERunner::vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) {
    return scaled(latents, true);
}

}  // namespace tavrin::hunyuan
