/*
 * Builds ggml graphs for small convolutional autoencoders that turn pixels into latents and back,
 * one for images and one for videos. A layout derived from the model version fixes channel counts,
 * patch folding and temporal strides; the constructor fills a block tree from it and then binds
 * the weights, and _compute builds and runs one graph per call. Blocks are named by their position
 * in the layer sequence, so gaps in the numbering are layers without weights, such as ReLU and
 * upsampling. The video networks keep frames in the batch dimension and see time only through the
 * preceding frame handed to each memory block and through reshapes between channels and frames.
 */
#include "model/vae/tae.h"

#include <algorithm>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

// Padding 1 keeps width and height at stride 1 and halves them, rounding up, at stride 2: 64
// becomes 32 and 33 becomes 17.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool bias = true, int stride = 1) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(3, 3), std::make_pair(stride, stride), std::make_pair(1, 1),
                                    std::make_pair(1, 1), bias);
}

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out, bool bias) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(1, 1), std::make_pair(1, 1), std::make_pair(0, 0),
                                    std::make_pair(1, 1), bias);
}

// 3 tanh(x / 3): keeps latents within (-3, 3).
ggml_tensor* soft_clamp(ggml_context* c, ggml_tensor* x) {
    // Small values pass almost unchanged (0.3 gives 0.299) while larger ones saturate (3 gives
    // 2.28). Both decoders apply this to the latent before their first convolution; the encoders
    // have no counterpart.
    return ggml_scale(c, ggml_tanh(c, ggml_scale(c, x, 1.0f / 3.0f)), 3.0f);
}

ggml_tensor* upsample2(ggml_context* c, ggml_tensor* x) {
    return ggml_upscale(c, x, 2, GGML_SCALE_MODE_NEAREST);
}

// A plain block tree node with named children only.
class BlockTree : public GGMLBlock {
public:
    // A second add under the same name replaces the first block. The name becomes part of the
    // weight names, so it has to match the model file.
    void add(const std::string& name, std::shared_ptr<GGMLBlock> block) { blocks[name] = std::move(block); }
    // The lookup goes through operator[], so callers ask only for names they have added; the
    // assertion at the top of each _compute keeps a decode-only tree from being asked for its
    // encoder.
    std::shared_ptr<GGMLBlock> get(const std::string& name) { return blocks[name]; }
};

// ---- video blocks, on [W, H, C, T] ---------------------------------------------------------------

// past[t] = x[t - 1], past[0] = 0.
ggml_tensor* previous_frames(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // One zero frame goes in front, giving T + 1 frames; the view below takes the first T of them,
    // which shifts every frame back by one and leaves the last one out.
    ggml_tensor* padded = ggml_ext_pad_ext(c, ctx->backend, x, 0, 0, 0, 0, 0, 0, 1, 0);
    ggml_tensor* view =
        ggml_view_4d(c, padded, x->ne[0], x->ne[1], x->ne[2], x->ne[3], padded->nb[1], padded->nb[2], padded->nb[3], 0);
    return ggml_cont(c, view);
}

// Frames [first, first + count) of x [W, H, C, T].
ggml_tensor* frame_range(ggml_context* c, ggml_tensor* x, int64_t first, int64_t count) {
    // This is a view into x, not a copy, and the range is not clamped here: first + count must not
    // exceed the frame count.
    return ggml_view_4d(c, x, x->ne[0], x->ne[1], x->ne[2], count, x->nb[1], x->nb[2], x->nb[3],
                        static_cast<size_t>(first) * x->nb[3]);
}

// Common interface of the narrow and wide blocks, so that the video decoder can run either one
// without knowing which was built.
class MemoryBlock : public GGMLBlock {
public:
    // past must have the shape of x, because the two are joined along the channels; the callers
    // pass previous_frames of the same tensor.
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) = 0;
};

// Residual block with a one-frame memory: three 3x3 convolutions over the current and preceding
// frame together, added to the current frame alone.
class MemBlock : public MemoryBlock {
public:
    MemBlock(int64_t in, int64_t out) : skip(in != out) {
        // The input is twice as wide because x and past arrive stacked along the channels.
        blocks["conv.0"] = conv3x3(2 * in, out);
        blocks["conv.2"] = conv3x3(out, out);
        blocks["conv.4"] = conv3x3(out, out);
        // The residual sum needs equal channel counts, so a change of width takes a 1x1 projection
        // without bias; otherwise x is added as it is.
        if (skip) {
            blocks["skip"] = conv1x1(in, out, false);
        }
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) override {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = ggml_concat(c, x, past, 2);
        // The in-place ReLUs overwrite only fresh results of a convolution or a sum. x itself must
        // stay intact, since the residual path reads it again below.
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.0"])->forward(ctx, h));
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.2"])->forward(ctx, h));
        h = as<Conv2d>(blocks["conv.4"])->forward(ctx, h);
        ggml_tensor* r = skip ? as<Conv2d>(blocks["skip"])->forward(ctx, x) : x;
        return ggml_relu_inplace(c, ggml_add(c, h, r));
    }

private:
    bool skip;
};

// The same residual scheme at larger widths: 1x1 convolutions mix the channels and grouped 3x3
// ones do the spatial work, which keeps the weights small. Its fourth convolution, conv.6, is what
// tells a wide model file from a narrow one.
class WideMemBlock : public MemoryBlock {
public:
    WideMemBlock(int64_t in, int64_t out) : skip(in != out) {
        // Each group spans 64 channels: 1024 gives 16 groups, 512 gives 8 and 256 gives 4. The
        // lower bound of 1 covers widths under 64.
        const int groups = std::max<int>(1, static_cast<int>(out / 64));
        blocks["conv.0"] = conv1x1(2 * in, out, true);
        blocks["conv.2"] = std::make_shared<Conv2d_grouped>(out, out, groups, std::make_pair(3, 3),
                                                            std::make_pair(1, 1), std::make_pair(1, 1));
        blocks["conv.4"] = conv1x1(out, out, true);
        blocks["conv.6"] = std::make_shared<Conv2d_grouped>(out, out, groups, std::make_pair(3, 3),
                                                            std::make_pair(1, 1), std::make_pair(1, 1));
        if (skip) {
            blocks["skip"] = conv1x1(in, out, false);
        }
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) override {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = ggml_concat(c, x, past, 2);
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.0"])->forward(ctx, h));
        h = ggml_relu_inplace(c, as<Conv2d_grouped>(blocks["conv.2"])->forward(ctx, h));
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.4"])->forward(ctx, h));
        h = as<Conv2d_grouped>(blocks["conv.6"])->forward(ctx, h);
        ggml_tensor* r = skip ? as<Conv2d>(blocks["skip"])->forward(ctx, x) : x;
        return ggml_relu_inplace(c, ggml_add(c, h, r));
    }

private:
    bool skip;
};

// Channels to time: [W, H, C * stride, T] -> [W, H, C, stride * T]; frame stride*t + j holds the
// channel group j of frame t.
class TGrow : public UnaryBlock {
public:
    TGrow(int64_t channels_in, int stride_in) : channels(channels_in), stride(stride_in) {
        // The convolution exists at stride 1 too, where it only mixes channels, so its weight is
        // expected in every stage.
        blocks["conv"] = conv1x1(channels, channels * stride, false);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        x = as<Conv2d>(blocks["conv"])->forward(ctx, x);
        if (stride > 1) {
            // No permute is needed: channels are the dimension just inside frames, so the groups
            // of one frame already lie one after another in memory. With stride 2, frame 3 becomes
            // frames 6 and 7.
            x = ggml_reshape_4d(ctx->ctx, x, x->ne[0], x->ne[1], channels, stride * x->ne[3]);
        }
        return x;
    }

private:
    int64_t channels;
    int stride;
};

// Time to channels: [W, H, C, T] -> [W, H, stride * C, T / stride], then a 1x1 conv back to C.
class TPool : public UnaryBlock {
public:
    TPool(int64_t channels_in, int stride_in) : channels(channels_in), stride(stride_in) {
        blocks["conv"] = conv1x1(channels * stride, channels, false);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        // The reshape needs contiguous data and a frame count divisible by stride, since the
        // element count must not change. The callers pad the frames beforehand: 20 frames with
        // stride 2 become 10 with twice the channels.
        if (stride > 1) {
            x = ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, x), x->ne[0], x->ne[1], stride * channels,
                                x->ne[3] / stride);
        }
        return as<Conv2d>(blocks["conv"])->forward(ctx, x);
    }

private:
    int64_t channels;
    int stride;
};

// Three stages, each of three memory blocks, a spatial doubling, an optional temporal doubling and
// a convolution to the next width. The latent therefore grows 8 times in width and height, times
// patch_size after the final unpatchify, and m times in frames.
class TinyVideoDecoder : public UnaryBlock {
public:
    TinyVideoDecoder(int latent_channels, int patch_size_in, const std::array<bool, 3>& time_upscale, bool wide)
        : patch_size(patch_size_in), m(1) {
        // Four widths serve three stages, because stage s works at ch[s] and hands over at ch[s +
        // 1].
        const std::array<int64_t, 4> ch =
            wide ? std::array<int64_t, 4>{1024, 512, 256, 64} : std::array<int64_t, 4>{256, 128, 64, 64};
        blocks["1"] = conv3x3(latent_channels, ch[0]);
        for (int s = 0; s < 3; ++s) {
            const int base = 3 + 6 * s;  // 3, 9, 15
            for (int b = 0; b < 3; ++b) {
                std::shared_ptr<GGMLBlock> block;
                if (wide) {
                    block = std::make_shared<WideMemBlock>(ch[static_cast<size_t>(s)], ch[static_cast<size_t>(s)]);
                } else {
                    block = std::make_shared<MemBlock>(ch[static_cast<size_t>(s)], ch[static_cast<size_t>(s)]);
                }
                blocks[std::to_string(base + b)] = block;
            }
            const int stride = time_upscale[static_cast<size_t>(s)] ? 2 : 1;
            // m collects the product of the temporal strides; forward relies on it to trim the
            // start of the clip.
            m *= stride;
            blocks[std::to_string(base + 4)] = std::make_shared<TGrow>(ch[static_cast<size_t>(s)], stride);
            blocks[std::to_string(base + 5)] =
                conv3x3(ch[static_cast<size_t>(s)], ch[static_cast<size_t>(s) + 1], false);
        }
        // The last layer emits three colour channels for each pixel of a patch, which unpatchify
        // spreads out in space: patch size 2 means 12 channels.
        blocks["22"] = conv3x3(ch[3], 3 * patch_size * patch_size);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = soft_clamp(c, x);
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["1"])->forward(ctx, h));
        for (int s = 0; s < 3; ++s) {
            const int base = 3 + 6 * s;
            for (int b = 0; b < 3; ++b) {
                // The memory is recomputed from the current h before every block, so each block
                // sees the preceding frame at its own depth and not the decoder's input.
                h = as<MemoryBlock>(blocks[std::to_string(base + b)])->forward(ctx, h, previous_frames(ctx, h));
            }
            h = upsample2(c, h);
            h = as<TGrow>(blocks[std::to_string(base + 4)])->forward(ctx, h);
            h = as<Conv2d>(blocks[std::to_string(base + 5)])->forward(ctx, h);
        }
        h = ggml_relu_inplace(c, h);
        h = as<Conv2d>(blocks["22"])->forward(ctx, h);
        h = unpatchify(c, h, patch_size, 1);
        // Each latent frame yields m frames, and the first m - 1 of the clip are dropped so that
        // the first latent frame stands for a single one. With m = 4, 5 latent frames give 20 and
        // leave 17. The result is a view, which the caller makes contiguous.
        return frame_range(c, h, m - 1, h->ne[3] - (m - 1));
    }

    int patch_size;
    int m;  // time upscale
};

// Mirror of the video decoder at a constant width of 64: each stage merges frames, halves width
// and height, then runs three memory blocks. It neither pads nor trims frames, so the caller must
// supply a count divisible by the whole temporal stride.
class TinyVideoEncoder : public UnaryBlock {
public:
    TinyVideoEncoder(int latent_channels, int patch_size_in, const std::array<bool, 3>& time_downscale)
        : patch_size(patch_size_in) {
        blocks["0"] = conv3x3(3 * patch_size * patch_size, 64);
        for (int s = 0; s < 3; ++s) {
            const int base = 2 + 5 * s;  // 2, 7, 12
            // A stage without temporal downscaling still gets its TPool, which then reduces to a
            // 1x1 convolution with weights of its own.
            blocks[std::to_string(base)] = std::make_shared<TPool>(64, time_downscale[static_cast<size_t>(s)] ? 2 : 1);
            blocks[std::to_string(base + 1)] = conv3x3(64, 64, false, 2);
            for (int b = 0; b < 3; ++b) {
                blocks[std::to_string(base + 2 + b)] = std::make_shared<MemBlock>(64, 64);
            }
        }
        blocks["17"] = conv3x3(64, latent_channels);
    }

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = patchify(c, x, patch_size, 1);
        h = ggml_relu_inplace(c, as<Conv2d>(blocks["0"])->forward(ctx, h));
        for (int s = 0; s < 3; ++s) {
            const int base = 2 + 5 * s;
            h = as<TPool>(blocks[std::to_string(base)])->forward(ctx, h);
            h = as<Conv2d>(blocks[std::to_string(base + 1)])->forward(ctx, h);
            for (int b = 0; b < 3; ++b) {
                h = as<MemBlock>(blocks[std::to_string(base + 2 + b)])->forward(ctx, h, previous_frames(ctx, h));
            }
        }
        return as<Conv2d>(blocks["17"])->forward(ctx, h);
    }

    int patch_size;
};

ggml_tensor* swap_time_and_channels(ggml_context* c, ggml_tensor* x) {
    // Swapping dimensions 2 and 3 is its own inverse, so the same call serves on the way in and on
    // the way out. The copy is needed because a permuted tensor is not contiguous.
    return ggml_cont(c, ggml_permute(c, x, 0, 1, 3, 2));
}

// x with its last frame repeated until the frame count (dimension 3) is a multiple of n.
ggml_tensor* pad_frames_with_last(ggml_context* c, ggml_tensor* x, int64_t n) {
    const int64_t T = x->ne[3];
    // The outer modulo turns a full n into 0 when T already fits: for n = 17, 20 frames lack 14
    // and 17 frames lack none.
    const int64_t missing = (n - T % n) % n;
    if (missing == 0) {
        return x;
    }
    ggml_tensor* last = ggml_cont(c, frame_range(c, x, T - 1, 1));
    ggml_tensor* tail = ggml_repeat_4d(c, last, x->ne[0], x->ne[1], x->ne[2], missing);
    return ggml_concat(c, x, tail, 3);
}

}  // namespace

// ---- tiny image autoencoder ----------------------------------------------------------------------

TAEBlock::TAEBlock(int64_t channels, bool midblock_norm_in) : midblock_norm(midblock_norm_in) {
    blocks["conv.0"] = conv3x3(channels, channels);
    blocks["conv.2"] = conv3x3(channels, channels);
    blocks["conv.4"] = conv3x3(channels, channels);
    // The optional branch widens to four times the channels, normalises and projects back; forward
    // adds it to x ahead of the main convolutions, so the block's residual carries it as well.
    if (midblock_norm) {
        blocks["pool.0"] = conv1x1(channels, 4 * channels, false);
        blocks["pool.1"] = std::make_shared<GroupNorm>(4, 4 * channels, 1e-5f, true);
        blocks["pool.3"] = conv1x1(4 * channels, channels, false);
    }
}

ggml_tensor* TAEBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    if (midblock_norm) {
        ggml_tensor* p = as<Conv2d>(blocks["pool.0"])->forward(ctx, x);
        p = ggml_relu_inplace(c, as<GroupNorm>(blocks["pool.1"])->forward(ctx, p));
        x = ggml_add(c, x, as<Conv2d>(blocks["pool.3"])->forward(ctx, p));
    }
    ggml_tensor* h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.0"])->forward(ctx, x));
    h = ggml_relu_inplace(c, as<Conv2d>(blocks["conv.2"])->forward(ctx, h));
    h = as<Conv2d>(blocks["conv.4"])->forward(ctx, h);
    return ggml_relu_inplace(c, ggml_add(c, h, x));
}

TinyDecoder::TinyDecoder(int latent_channels, bool patched_latents, bool patched_pixels) {
    // With folded pixels the width falls from 256 to 128 to 64 over the first two stages and then
    // stays; otherwise it is 64 throughout. The 16 output channels are 4 channels times a 2x2
    // patch, which _compute unfolds.
    int64_t c = patched_pixels ? 256 : 64;
    const int64_t out_channels = patched_pixels ? 16 : 3;
    blocks["0"] = conv3x3(latent_channels, c);
    int index = 2;
    for (int stage = 0; stage < 3; ++stage) {
        for (int b = 0; b < 3; ++b) {
            blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(c, stage == 0 && patched_latents);
        }
        // Skipping a number leaves the hole that forward reads as an upsampling. The holes come
        // out at 5, 10 and 15, and the third stage's convolution lands on 16, just before the
        // fixed 17 and 18.
        ++index;  // upsampling
        const int64_t next = patched_pixels && stage < 2 ? c / 2 : c;
        blocks[std::to_string(index++)] = conv3x3(c, next, false);
        c = next;
    }
    blocks["17"] = std::make_shared<TAEBlock>(c, false);
    blocks["18"] = conv3x3(c, out_channels);
}

ggml_tensor* TinyDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = soft_clamp(c, x);
    for (int i = 0; i <= 18; ++i) {
        // Control follows the numbering: a registered index runs its block, the missing 1 is the
        // ReLU after the first convolution, and any other missing index doubles width and height.
        // Registering or removing a block therefore changes what happens at that index.
        auto it = blocks.find(std::to_string(i));
        if (it != blocks.end()) {
            h = as<UnaryBlock>(it->second)->forward(ctx, h);
        } else if (i == 1) {
            h = ggml_relu_inplace(c, h);
        } else {
            h = upsample2(c, h);
        }
    }
    return h;
}

TinyEncoder::TinyEncoder(int latent_channels, bool patched_latents, bool patched_pixels_in)
    : patched_pixels(patched_pixels_in) {
    const int64_t in_channels = patched_pixels ? 16 : 3;
    // k is 1 for folded pixels and 0 otherwise. It serves as the shift that doubles the width at
    // the second and third downsampling (64, 128, 256) or leaves it at 64.
    const int k = patched_pixels ? 1 : 0;
    // Index of layer j of the plain layout; the folded-pixel layout has a ReLU at 2.
    auto at = [&](int j) { return std::to_string(patched_pixels ? (j == 0 ? 1 : j + 2) : j); };
    int64_t c = 64;
    blocks[at(0)] = conv3x3(in_channels, c);
    blocks[at(1)] = std::make_shared<TAEBlock>(c, false);
    blocks[at(2)] = conv3x3(c, c, false, 2);
    for (int j = 3; j <= 5; ++j) {
        blocks[at(j)] = std::make_shared<TAEBlock>(c, false);
    }
    blocks[at(6)] = conv3x3(c, c << k, false, 2);
    c <<= k;
    for (int j = 7; j <= 9; ++j) {
        blocks[at(j)] = std::make_shared<TAEBlock>(c, false);
    }
    blocks[at(10)] = conv3x3(c, c << k, false, 2);
    c <<= k;
    for (int j = 11; j <= 13; ++j) {
        blocks[at(j)] = std::make_shared<TAEBlock>(c, patched_latents);
    }
    blocks[at(14)] = conv3x3(c, latent_channels);
}

ggml_tensor* TinyEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int k = patched_pixels ? 1 : 0;
    ggml_tensor* h = x;
    // The plain layout runs 0 to 14. The folded one starts at 1 and ends at 16, with the ReLU at 2
    // as its only index without a block.
    for (int i = k; i <= 14 + 2 * k; ++i) {
        if (patched_pixels && i == 2) {
            h = ggml_relu_inplace(ctx->ctx, h);
        } else {
            h = as<UnaryBlock>(blocks[std::to_string(i)])->forward(ctx, h);
        }
    }
    return h;
}

TAESDLayout TAESDLayout::for_version(int version) {
    TAESDLayout l;
    const AutoencoderTraits& ae = version_traits(version).autoencoder;
    l.patched_latents = ae.kl == KLLayout::flux2;
    l.patched_pixels = ae.tiny_patched_pixels;
    // Folded pixels are tested first, so they decide the channel count even when the latents are
    // patched too. If no case applies, the layout's default count stands.
    if (l.patched_pixels) {
        l.latent_channels = 64;
    } else if (l.patched_latents) {
        l.latent_channels = 32;
    } else if (ae.kl == KLLayout::plain16) {
        l.latent_channels = 16;
    }
    return l;
}

TinyImageAutoEncoder::TinyImageAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           bool decode_only_in, int version_in,
                                           std::shared_ptr<DeviceResidencyManager> manager)
    : VAE(version_in, backend, "tae", std::move(manager)),
      layout(TAESDLayout::for_version(version_in)),
      decode_only(decode_only_in) {
    remap_pixel_range = false;
    auto t = std::make_shared<BlockTree>();
    t->add("decoder.layers",
           std::make_shared<TinyDecoder>(layout.latent_channels, layout.patched_latents, layout.patched_pixels));
    // A decode-only instance never registers the encoder, so init and get_param_tensors cover
    // decoder weights alone.
    if (!decode_only) {
        t->add("encoder.layers",
               std::make_shared<TinyEncoder>(layout.latent_channels, layout.patched_latents, layout.patched_pixels));
    }
    tree = t;
    init_ok = tree->init(get_params_ctx(), tensor_storage_map, param_prefix);
}

void TinyImageAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    tree->get_param_tensors(tensors, param_prefix);
}

tavrin::Tensor<float> TinyImageAutoEncoder::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    GGML_ASSERT(decode_graph || !decode_only);
    BlockTree* t = static_cast<BlockTree*>(tree.get());
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor* x = make_input_tensor(z);  // F32 [W, H, C, N]
        GGMLRunnerContext rctx = get_context(gf);
        ggml_context* c = compute_ctx();
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            // Patched latents arrive with each 2x2 patch folded into the channels, so 128 channels
            // become 32 at twice the width and height before the decoder sees them. The encode
            // path folds them again at its end.
            if (layout.patched_latents) {
                x = unpatchify(c, x, 2, 1);
            }
            out = as<TinyDecoder>(t->get("decoder.layers"))->forward(&rctx, x);
            if (layout.patched_pixels) {
                out = unpatchify(c, out, 2, 1);
            }
        } else {
            if (layout.patched_pixels) {
                // Folding 2x2 pixels into channels needs an even width and height.
                GGML_ASSERT(x->ne[0] % 2 == 0 && x->ne[1] % 2 == 0);
                x = patchify(c, x, 2, 1);
            }
            out = as<TinyEncoder>(t->get("encoder.layers"))->forward(&rctx, x);
            if (layout.patched_latents) {
                out = patchify(c, out, 2, 1);
            }
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return take_output_tensor(compute(get_graph, n_threads, false), static_cast<size_t>(z.dim()));
}

// ---- tiny video autoencoder ----------------------------------------------------------------------

TAEHVLayout TAEHVLayout::for_version(int version) {
    TAEHVLayout l;
    const ModelVersionTraits& row = version_traits(version);
    if (row.autoencoder.tiny != AutoencoderKind::tiny_video) {
        return l;
    }
    // The tiny video autoencoder matches the latent geometry: the latent channels, 8 x patch pixels
    // per latent unit, and three temporal stages for 8 frames per latent frame (two for 4).
    l.latent_channels = row.latent_channels;
    // The network itself covers a factor of 8 and the patch supplies the rest: a scale factor of
    // 16 gives patch size 2, and anything below 16 gives 1.
    l.patch_size = std::max(row.autoencoder.scale_factor / 8, 1);
    if (row.video.frames == FrameRule::ltx) {
        l.encoder_time_downscale = {true, true, true};
        l.decoder_time_upscale = {true, true, true};
    }
    return l;
}

// Comes from the same flags the decoder is built with, so it equals the decoder's own m; _compute
// uses it to find chunk borders in the decoded frames.
int TAEHVLayout::time_upscale() const {
    int m = 1;
    for (bool b : decoder_time_upscale) {
        m *= b ? 2 : 1;
    }
    return m;
}

int TAEHVLayout::time_downscale() const {
    int n = 1;
    for (bool b : encoder_time_downscale) {
        n *= b ? 2 : 1;
    }
    return n;
}

TinyVideoAutoEncoder::TinyVideoAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           const std::string& decoder_prefix, bool decode_only_in, int version_in,
                                           std::shared_ptr<DeviceResidencyManager> manager)
    : VAE(version_in, backend, "tae", std::move(manager)),
      layout(TAEHVLayout::for_version(version_in)),
      decode_only(decode_only_in) {
    remap_pixel_range = false;
    // Block 3 is the first memory block of the decoder, and only the wide kind has a conv.6. The
    // search accepts the marker anywhere in a name, so a longer prefix does not matter, and it
    // must finish before the decoder is constructed.
    const std::string wide_marker = decoder_prefix + ".3.conv.6.weight";
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (name.find(wide_marker) != std::string::npos) {
            wide_decoder = true;
            break;
        }
    }
    auto t = std::make_shared<BlockTree>();
    t->add("decoder", std::make_shared<TinyVideoDecoder>(layout.latent_channels, layout.patch_size,
                                                         layout.decoder_time_upscale, wide_decoder));
    if (!decode_only) {
        t->add("encoder", std::make_shared<TinyVideoEncoder>(layout.latent_channels, layout.patch_size,
                                                             layout.encoder_time_downscale));
    }
    tree = t;
    init_ok = tree->init(get_params_ctx(), tensor_storage_map, param_prefix);
}

void TinyVideoAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    tree->get_param_tensors(tensors, param_prefix);
}

bool TinyVideoAutoEncoder::video_layout() const {
    return version_traits(version).autoencoder.tiny_frames_first;
}

bool TinyVideoAutoEncoder::five_frame_chunks() const {
    return version_traits(version).video.frames == FrameRule::minimax;
}

tavrin::Tensor<float> TinyVideoAutoEncoder::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    GGML_ASSERT(decode_graph || !decode_only);
    BlockTree* t = static_cast<BlockTree*>(tree.get());
    const bool permute = video_layout();
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(decode_graph && wide_decoder ? 4096 : GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor* x = make_input_tensor(z);  // F32 [W, H, T, C] (video versions) or [W, H, C, T]
        GGMLRunnerContext rctx = get_context(gf);
        ggml_context* c = compute_ctx();
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            if (permute) {
                x = swap_time_and_channels(c, x);
            }
            out = as<TinyVideoDecoder>(t->get("decoder"))->forward(&rctx, x);
            if (five_frame_chunks()) {
                // Keep the first s - m + 1 frames of every chunk of s = 5m, then drop the last 3m.
                const int64_t m = layout.time_upscale();
                // Five latent frames make one chunk of s decoded frames. With m = 4, s is 20 and
                // 17 are kept; the m - 1 frames skipped at the end of a chunk are the lead-in of
                // the next one, since the decoder has already trimmed those of the first.
                const int64_t s = 5 * m;
                const int64_t F = out->ne[3];
                // Padding the end to a whole number of chunks lets every view below take its full
                // length. With m = 4, 7 latent frames decode to 25 frames, padded here to 40.
                out = ggml_ext_pad_ext(c, rctx.backend, ggml_cont(c, out), 0, 0, 0, 0, 0, 0, 0, (s - F % s) % s);
                std::vector<ggml_tensor*> kept;
                for (int64_t start = 0; start < out->ne[3]; start += s) {
                    kept.push_back(frame_range(c, out, start, s - m + 1));
                }
                out = ggml_ext_vec_concat(c, kept, 3);
                // The cut removes the padding along with the tail: two chunks keep 34 frames, and
                // dropping 12 leaves 22, of which the last 5 are the real frames 20 to 24 of the
                // decode.
                out = frame_range(c, out, 0, std::max<int64_t>(out->ne[3] - 3 * m, 0));
            }
            // Trimming and frame_range leave views, so the output is copied into contiguous memory
            // either way; the swap brings its own copy.
            out = permute ? swap_time_and_channels(c, out) : ggml_cont(c, out);
        } else {
            auto* encoder = as<TinyVideoEncoder>(t->get("encoder"));
            if (five_frame_chunks()) {
                // A video comes as [W, H, T, C], whose last dimension is the channel count, and
                // needs the swap. A single image [W, H, C, 1] has 1 there and already has its
                // channels in place.
                if (x->ne[3] >= 2) {
                    x = swap_time_and_channels(c, x);
                }
                constexpr int64_t kChunk = 17;
                x = pad_frames_with_last(c, x, kChunk);
                ggml_tensor* first = ggml_cont(c, frame_range(c, x, 0, 1));
                // Scaling a real frame by zero gives zeros of the right shape and type. Three of
                // them before 17 frames make 20, which a temporal stride of 4 divides into 5
                // latent frames.
                ggml_tensor* zeros = ggml_repeat_4d(c, ggml_scale(c, first, 0.0f), x->ne[0], x->ne[1], x->ne[2], 3);
                std::vector<ggml_tensor*> parts;
                for (int64_t start = 0; start < x->ne[3]; start += kChunk) {
                    ggml_tensor* chunk = ggml_concat(c, zeros, ggml_cont(c, frame_range(c, x, start, kChunk)), 3);
                    // Each chunk is encoded on its own, so the frame memory starts from zero again
                    // and nothing passes from one chunk to the next.
                    parts.push_back(encoder->forward(&rctx, chunk));
                }
                out = ggml_ext_vec_concat(c, parts, 3);
                // At a temporal stride of 4, 22 frames are padded to 34, encode to 10 latent
                // frames and keep 7, the count from which the decode path gets 22 frames back.
                out = frame_range(c, out, 0, std::max<int64_t>(out->ne[3] - 3, 0));
                out = swap_time_and_channels(c, out);
            } else {
                if (permute) {
                    x = swap_time_and_channels(c, x);
                }
                // The pooling stages can only reshape whole groups of frames, so the clip is
                // extended first: at a stride of 4, 5 frames become 8 and give 2 latent frames.
                x = pad_frames_with_last(c, x, layout.time_downscale());
                out = encoder->forward(&rctx, x);
                out = permute ? swap_time_and_channels(c, out) : out;
            }
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return take_output_tensor(compute(get_graph, n_threads, false), static_cast<size_t>(z.dim()));
}
