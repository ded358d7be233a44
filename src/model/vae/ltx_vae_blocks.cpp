/*
 * Builds the ggml graph pieces of a video autoencoder whose tensors run as [W, H, C, T] inside the
 * network. A residual stack embeds the timestep once and hands it to its blocks, which normalise,
 * modulate and convolve; the samplers add a folded or unfolded shortcut to the result of their
 * convolution. In a tiled decode one ConvStream passes through these calls and the convolutions
 * find their slots by counting, so their order must be the same in every tile. begin_graph has to
 * run before a new graph, because the inner convolutions keep tensors of the previous one.
 */
#include "model/vae/ltx_vae_blocks.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/vae/wan_vae.h"

namespace tavrin::ltxv {

TimestepEmbedder::TimestepEmbedder(int64_t embedding_dim, int in_channels)
    : embedding_dim(embedding_dim), in_channels(in_channels) {
    blocks["linear_1"] = std::make_shared<Linear>(in_channels, embedding_dim, true, true);
    blocks["linear_2"] = std::make_shared<Linear>(embedding_dim, embedding_dim, true, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* timestep) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, timestep, in_channels, 10000, 1.0f);  // [256, N]
    ggml_tensor* h = static_cast<Linear*>(blocks["linear_1"].get())->forward(ctx, e);
    // Working in place is possible because nothing else reads the output of linear_1.
    h = ggml_silu_inplace(ctx->ctx, h);
    return static_cast<Linear*>(blocks["linear_2"].get())->forward(ctx, h);
}

}  // namespace tavrin::ltxv

namespace tavrin::ltx_vae {

namespace {

// Frames [a, b) of x [W, H, C, T], contiguous.
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* x, int64_t a, int64_t b) {
    // The full range gives back x itself without a copy, so a caller must not change the result in
    // place while x is still needed.
    if (a == 0 && b == x->ne[3]) {
        return x;
    }
    // Frames are the outermost dimension, so the range is one block that starts a * nb[3] bytes
    // into x: a = 2, b = 4 gives the third and fourth frames.
    return ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], b - a, x->nb[1], x->nb[2], x->nb[3],
                                       static_cast<size_t>(a) * x->nb[3]));
}

// n copies of frame f of x.
ggml_tensor* repeat_frame(ggml_context* ctx, ggml_tensor* x, int64_t f, int64_t n) {
    ggml_tensor* one = frames(ctx, x, f, f + 1);
    return n == 1 ? one : ggml_repeat_4d(ctx, one, x->ne[0], x->ne[1], x->ne[2], n);
}

ggml_tensor* concat_frames(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return ggml_concat(ctx, a, b, 3);
}

// [W, H, T, C] <-> [W, H, C, T].
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x) {
    // Exchanging dimensions 2 and 3 is its own inverse, so one call serves both directions.
    // Permuting changes only the strides; the copy puts the values in the new order for the
    // reshapes that follow.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

// Slice [a, a + 1) of dimension d (0 or 1) of x, contiguous.
ggml_tensor* edge(ggml_context* ctx, ggml_tensor* x, int d, int64_t a) {
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[d] = 1;
    // The view keeps the strides of x, so a single column lies scattered through memory until
    // ggml_cont packs it.
    return ggml_cont(ctx, ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       static_cast<size_t>(a) * x->nb[d]));
}

// One pixel of reflection padding along dimensions 0 and 1 (replication for an axis of one pixel).
ggml_tensor* reflect_pad1(ggml_context* ctx, ggml_tensor* x) {
    // Width is done first and height then reads rows of the widened x, which is how the corners
    // get their values.
    for (int d = 0; d < 2; ++d) {
        const int64_t n = x->ne[d];
        // The edge pixel itself is not repeated: a row a b c d takes index 1 in front and n - 2 =
        // 2 behind and becomes b a b c d c. A row of one pixel has no neighbour, so index 0 is
        // used on both sides.
        ggml_tensor* front = edge(ctx, x, d, n > 1 ? 1 : 0);
        ggml_tensor* back = edge(ctx, x, d, n > 1 ? n - 2 : 0);
        x = ggml_concat(ctx, ggml_concat(ctx, front, x, d), back, d);
    }
    return x;
}

// One row of a modulation table [C, parts] (contiguous) as [1, 1, C, 1], a view.
ggml_tensor* table_row(ggml_context* ctx, ggml_tensor* table, int64_t row) {
    const int64_t C = table->ne[0];
    ggml_tensor* r = ggml_view_1d(ctx, table, C, static_cast<size_t>(row) * table->nb[1]);
    return ggml_reshape_4d(ctx, r, 1, 1, C, 1);
}

}  // namespace

ggml_tensor* video_patchify(ggml_context* ctx, ggml_tensor* x, int64_t p) {
    if (p == 1) {
        return x;
    }
    // The shared patching expects frames outermost, so time and channels are swapped before it and
    // swapped back after it.
    return swap_time_channels(ctx, tavrin::wan::video_patchify(ctx, swap_time_channels(ctx, x), p));
}

ggml_tensor* video_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p) {
    if (p == 1) {
        return x;
    }
    return swap_time_channels(ctx, tavrin::wan::video_unpatchify(ctx, swap_time_channels(ctx, x), p));
}

ggml_tensor* depth_to_space(ggml_context* ctx, ggml_tensor* x, int64_t s_t, int64_t s_s) {
    // With s_t = s_s = 2 the factor is 8, so [4, 4, 64, 3] becomes [8, 8, 8, 6]. The steps below
    // move each offset a_t, a_w and a_h directly in front of the dimension it extends.
    const int64_t f = s_t * s_s * s_s;
    GGML_ASSERT(x->ne[2] % f == 0);
    const int64_t w = x->ne[0], h = x->ne[1], C = x->ne[2] / f, t = x->ne[3];
    // The reshapes reinterpret the order of values in memory, so x has to be contiguous first.
    x = ggml_ext_cont(ctx, x);
    if (s_t > 1) {
        // memory (w, h, a_w, a_h, a_t, c, t) -> (w, h, a_w, a_h, c, a_t, t)
        x = ggml_reshape_4d(ctx, x, w * h * s_s * s_s, s_t, C, t);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    }
    if (s_s > 1) {
        const int64_t rest = C * s_t * t;
        // (w, h, a_w, [a_h rest]) -> (a_w, w, h, [a_h rest])
        x = ggml_reshape_4d(ctx, x, w, h, s_s, s_s * rest);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));
        // (a_w w, h, a_h, rest) -> (a_w w, a_h, h, rest)
        x = ggml_reshape_4d(ctx, x, s_s * w, h, s_s, rest);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    }
    // Every offset is now the faster neighbour of its own dimension, so this reshape fuses them
    // without moving data; frame t with offset a_t becomes t * s_t + a_t.
    return ggml_reshape_4d(ctx, x, w * s_s, h * s_s, C, t * s_t);
}

void begin_graph(GGMLBlock& root) {
    std::vector<GGMLBlock*> all;
    root.get_all_blocks(all);
    for (GGMLBlock* b : all) {
        // The cast names the Wan convolution, which holds the taps; the wrapper class of the same
        // name in this namespace does not match and is passed over. Its inner "conv" is reached as
        // a block of its own.
        if (auto* conv = dynamic_cast<tavrin::wan::CausalConv3d*>(b)) {
            conv->taps.clear();
        }
    }
}

// ---- convolution ----------------------------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel, SpatialPadding padding)
    : in_channels(in_channels), out_channels(out_channels), kernel(kernel), padding(padding) {
    // Zero padding is left to the inner convolution (1 pixel for a kernel of 3). For reflection it
    // gets none, since forward adds those pixels. Time padding is 0 in both cases because forward
    // extends the frames.
    const int ps = padding == SpatialPadding::zeros ? kernel / 2 : 0;
    blocks["conv"] = std::make_shared<tavrin::wan::CausalConv3d>(
        in_channels, out_channels, std::tuple{kernel, kernel, kernel}, std::tuple{1, 1, 1}, std::tuple{0, ps, ps});
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, ConvStream* stream) {
    ggml_context* c = ctx->ctx;
    GGML_ASSERT(x->ne[2] == in_channels);
    x = ggml_ext_cont(c, x);
    const int64_t T = x->ne[3];
    // For a kernel of 3 this is 2 frames in front when causal, otherwise 1 in front and 1 behind.
    const int pad = causal ? kernel - 1 : (kernel - 1) / 2;
    ggml_tensor* prev = nullptr;
    ggml_tensor** slot = nullptr;
    int64_t end = T;
    if (stream != nullptr) {
        // The counter advances on every streamed call, also for a kernel of 1, which then leaves
        // its slot untouched. A call skipped in one tile would shift the slots of all convolutions
        // after it.
        const int idx = stream->counter++;
        GGML_ASSERT(T >= stream->temporal_pad);
        // The next tile begins at input frame `end`. With T = 5 and an overlap of 1, end is 4, and
        // a causal kernel of 3 must leave frames 2 and 3 behind.
        end = T - stream->temporal_pad;
        // Growing comes before taking the slot's address, because a resize may move the elements.
        // A new slot is null, which makes the first tile fall back to copies of its first frame.
        if (static_cast<size_t>(idx) >= stream->slots->size()) {
            stream->slots->resize(static_cast<size_t>(idx) + 1, nullptr);
        }
        slot = &(*stream->slots)[static_cast<size_t>(idx)];
        prev = *slot;
    }
    auto* conv = static_cast<tavrin::wan::CausalConv3d*>(blocks["conv"].get());
    // The program's 3-D convolution pads time (the carried frames in front, else copies of the first
    // frame; behind, copies of the last) and space itself, without padded copies of x.
    // With carried frames x is computed straight after them (no joined copy of x).
    if (kernel == 3) {
        // A null result means this route was not taken, and the explicit padding below does the
        // work instead. Carried frames already fill the front, so the front padding is then 0.
        if (ggml_tensor* y = conv->forward_after(ctx, prev, x, prev != nullptr ? 0 : pad, causal ? 0 : pad, true, 1,
                                                 padding == SpatialPadding::reflect)) {
            // With pad = 2, T = 2 and an overlap of 1, end is 1 and x alone is too short. The
            // second branch then reads positions 1 and 2 of [p0, p1, x0, x1], which are p1 and x0,
            // the two frames before x1.
            if (slot != nullptr && end >= pad) {
                // The pad frames before input frame `end`: frames [end - pad, end) of x.
                *slot = frames(c, x, end - pad, end);
            } else if (slot != nullptr) {
                // Fewer input frames than pad before `end`: [end, end + pad) of the front frames and x.
                ggml_tensor* front = concat_frames(c, prev != nullptr ? prev : repeat_frame(c, x, 0, pad), x);
                *slot = frames(c, front, end, end + pad);
            }
            return y;
        }
    }
    if (pad > 0) {
        ggml_tensor* front = prev != nullptr ? prev : repeat_frame(c, x, 0, pad);
        // Carried frames of another count would shift every output frame against its input.
        GGML_ASSERT(front->ne[3] == pad);
        ggml_tensor* padded = concat_frames(c, front, x);
        if (slot != nullptr) {
            // The pad frames before input frame `end` (in the padded sequence: [end, end + pad)).
            *slot = frames(c, padded, end, end + pad);
        }
        x = padded;
        // The slot was filled before this step, so the copies of the last frame never reach the
        // next tile.
        if (!causal) {
            x = concat_frames(c, x, repeat_frame(c, x, x->ne[3] - 1, pad));
        }
    }
    // One reflected pixel per side is what a kernel of 3 consumes, so the output keeps the width
    // and height of x.
    if (padding == SpatialPadding::reflect && kernel == 3) {
        x = reflect_pad1(c, x);
    }
    return conv->forward(ctx, x);
}

ggml_tensor* pixel_norm(GGMLRunnerContext* ctx, ggml_tensor* x, float eps, bool silu) {
    return ggml_ext_channel_rms_norm(ctx->ctx, ggml_ext_cont(ctx->ctx, x), nullptr, eps, silu, ctx->cpu_gemm);
}

ggml_tensor* modulated_pixel_norm(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                                  float eps, ggml_tensor* gain) {
    ggml_context* c = ctx->ctx;
    const int64_t C = x->ne[2];
    if (ctx->cpu_gemm) {
        if (gain == nullptr) {
            // Scaling by 1 and adding 1 gives 1 + scale, the factor the one-pass norm multiplies
            // by.
            gain = ggml_scale_bias(c, ggml_reshape_1d(c, ggml_ext_cont(c, scale), C), 1.0f, 1.0f);
        }
        return ggml_ext_channel_rms_norm(c, ggml_ext_cont(c, x), gain, eps, true, true,
                                         ggml_reshape_1d(c, ggml_ext_cont(c, shift), C));
    }
    // Without the CPU route the terms are added one by one and `gain` is not read: a normalised
    // value 2 with scale 0.5 and shift 1 gives 2 + 1 + 1 = 4 before SiLU.
    ggml_tensor* h = pixel_norm(ctx, x, eps, false);
    // The shape [1, 1, C, 1] lets one value per channel broadcast over width, height and frames.
    scale = ggml_reshape_4d(c, ggml_ext_cont(c, scale), 1, 1, C, 1);
    shift = ggml_reshape_4d(c, ggml_ext_cont(c, shift), 1, 1, C, 1);
    return ggml_silu_inplace(c, ggml_add(c, ggml_add(c, h, ggml_mul(c, h, scale)), shift));
}

// ---- residual blocks ------------------------------------------------------------------------------

ResnetBlock3D::ResnetBlock3D(int64_t channels, bool timestep_conditioning, SpatialPadding padding)
    : channels(channels), timestep_conditioning(timestep_conditioning) {
    blocks["conv1"] = std::make_shared<CausalConv3d>(channels, channels, 3, padding);
    blocks["conv2"] = std::make_shared<CausalConv3d>(channels, channels, 3, padding);
}

void ResnetBlock3D::init_params(ggml_context* ctx, const TensorStorageMap&, const std::string&) {
    if (timestep_conditioning) {
        params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, channels, 4);
    }
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                    ConvStream* stream) {
    ggml_context* c = ctx->ctx;
    constexpr float kEps = 1e-6f;
    ggml_tensor* table = nullptr;
    ggml_tensor* gains = nullptr;  // 1 + the table (its scale rows are the norms' gains)
    if (timestep_conditioning) {
        GGML_ASSERT(temb != nullptr);
        // Exactly 4C values are accepted, so the embedding must come from a single timestep.
        GGML_ASSERT(ggml_nelements(temb) == channels * 4);
        table = ggml_add(c, params["scale_shift_table"], ggml_reshape_2d(c, temb, channels, 4));
        // The gains of both norms are made in one operation on the whole table; the shift rows are
        // changed along with them but are not read from here.
        if (ctx->cpu_gemm) {
            gains = ggml_scale_bias(c, table, 1.0f, 1.0f);
        }
    }
    // `row` points at a shift row and row + 1 at its scale, so the two stages start at rows 0 and
    // 2. Both run through the stream, conv1 taking its slot before conv2.
    auto stage = [&](ggml_tensor* h, int row, const char* conv) {
        if (table == nullptr) {
            h = pixel_norm(ctx, h, kEps, true);
        } else {
            h = modulated_pixel_norm(
                ctx, h, table_row(c, table, row + 1), table_row(c, table, row), kEps,
                gains != nullptr ? ggml_reshape_1d(c, table_row(c, gains, row + 1), channels) : nullptr);
        }
        return static_cast<CausalConv3d*>(blocks[conv].get())->forward(ctx, h, causal, stream);
    };
    ggml_tensor* h = stage(x, 0, "conv1");
    h = stage(h, 2, "conv2");
    // On the CPU the sum joins conv2's store (the bits of the separate addition).
    return ggml_ext_add_residual(c, h, x);
}

UNetMidBlock3D::UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning, SpatialPadding padding)
    : channels(channels), num_layers(num_layers), timestep_conditioning(timestep_conditioning) {
    if (timestep_conditioning) {
        // The width 4C provides a shift and a scale of C values for each of the two norms in a
        // residual block.
        blocks["time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(4 * channels);
    }
    for (int j = 0; j < num_layers; ++j) {
        blocks["res_blocks." + std::to_string(j)] =
            std::make_shared<ResnetBlock3D>(channels, timestep_conditioning, padding);
    }
}

ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                                     ConvStream* stream) {
    ggml_tensor* temb = nullptr;
    if (timestep_conditioning) {
        GGML_ASSERT(timestep != nullptr);
        temb = static_cast<PixArtAlphaCombinedTimestepSizeEmbeddings*>(blocks["time_embedder"].get())
                   ->forward(ctx, timestep);
    }
    for (int j = 0; j < num_layers; ++j) {
        x = static_cast<ResnetBlock3D*>(blocks["res_blocks." + std::to_string(j)].get())
                ->forward(ctx, x, temb, causal, stream);
    }
    return x;
}

PixArtAlphaCombinedTimestepSizeEmbeddings::PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim) {
    blocks["timestep_embedder"] = std::make_shared<tavrin::ltxv::TimestepEmbedder>(embedding_dim, 256);
}

ggml_tensor* PixArtAlphaCombinedTimestepSizeEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timestep) {
    return static_cast<tavrin::ltxv::TimestepEmbedder*>(blocks["timestep_embedder"].get())->forward(ctx, timestep);
}

// ---- resampling -----------------------------------------------------------------------------------

std::string SpaceToDepthDownsample::check(int64_t in_channels, int64_t out_channels, int s_t, int s_s) {
    const int64_t factor = static_cast<int64_t>(s_t) * s_s * s_s;
    // This test comes first because the last one divides by out_channels.
    if (in_channels < 1 || out_channels < 1) {
        return "channels > 0";
    }
    if (out_channels % factor != 0) {
        return "out_channels % factor == 0";
    }
    if (in_channels * factor % out_channels != 0) {
        return "in_channels * factor % out_channels == 0";
    }
    return "";
}

SpaceToDepthDownsample::SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int s_t, int s_s)
    : in_channels(in_channels), out_channels(out_channels), s_t(s_t), s_s(s_s) {
    GGML_ASSERT(check(in_channels, out_channels, s_t, s_s).empty());
    const int64_t factor = static_cast<int64_t>(s_t) * s_s * s_s;
    // The convolution makes 1 / factor of the output channels and folding multiplies them back.
    // For 128 -> 256 with s_t = 1, s_s = 2 the factor is 4: the convolution gives 64 channels,
    // folded to 256, while the shortcut folds 128 to 512 and averages pairs.
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3);
    blocks["skip_downsample"] = std::make_shared<tavrin::wan::AvgDown3D>(in_channels, out_channels, s_t, s_s);
    blocks["conv_downsample"] = std::make_shared<tavrin::wan::AvgDown3D>(out_channels / factor, out_channels, s_t, s_s);
}

ggml_tensor* SpaceToDepthDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    ggml_context* c = ctx->ctx;
    x = ggml_ext_cont(c, x);
    // The extra frames go in before the shortcut and the convolution split, so both see the same
    // length. With s_t = 2, 9 frames become 10 and leave as 5, which keeps the count at one more
    // than a multiple.
    if (s_t > 1 && x->ne[3] > 0) {
        x = concat_frames(c, frames(c, x, 0, std::min<int64_t>(s_t - 1, x->ne[3])), x);
    }
    ggml_tensor* skip = static_cast<tavrin::wan::AvgDown3D*>(blocks["skip_downsample"].get())->forward(ctx, x);
    ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv"].get())->forward(ctx, x, causal);
    h = static_cast<tavrin::wan::AvgDown3D*>(blocks["conv_downsample"].get())->forward(ctx, h);
    return ggml_add(c, h, skip);
}

DepthToSpaceUpsample::DepthToSpaceUpsample(int64_t in_channels, int s_t, int s_s, int reduction, SpatialPadding padding)
    : in_channels(in_channels), s_t(s_t), s_s(s_s), reduction(reduction) {
    const int64_t factor = static_cast<int64_t>(s_t) * s_s * s_s;
    // The conditions cover, in order, the convolution's width, the unfolding of the shortcut and
    // its whole number of repeats. For 1024 channels, factor 8 and reduction 2, the convolution
    // makes 4096, unfolded to 512; the shortcut unfolds to 128 and repeats 4 times.
    GGML_ASSERT(reduction > 0 && in_channels * factor % reduction == 0 && in_channels % factor == 0 &&
                factor % reduction == 0);
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, in_channels * factor / reduction, 3, padding);
}

ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, ConvStream* stream) {
    ggml_context* c = ctx->ctx;
    const int64_t factor = static_cast<int64_t>(s_t) * s_s * s_s;
    x = ggml_ext_cont(c, x);
    ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv"].get())->forward(ctx, x, causal, stream);
    h = depth_to_space(c, h, s_t, s_s);
    ggml_tensor* skip = depth_to_space(c, x, s_t, s_s);
    if (factor / reduction > 1) {
        skip = ggml_repeat_4d(c, skip, skip->ne[0], skip->ne[1], skip->ne[2] * (factor / reduction), skip->ne[3]);
    }
    h = ggml_add(c, h, skip);
    // Two frames doubled in time give four, of which three are kept. A later tile keeps all of its
    // frames, since its first one continues the clip; dropping there would leave a gap at the
    // seam.
    const bool drop_first = s_t > 1 && (stream == nullptr || stream->tile_start == 0);
    if (drop_first) {
        h = frames(c, h, s_t - 1, h->ne[3]);
    }
    return h;
}

}  // namespace tavrin::ltx_vae
