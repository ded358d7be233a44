/*
 * Builds a causal video autoencoder from the names and sizes of its stored weights and runs it
 * through ggml. The layout readers walk the numbered blocks and infer each block's kind, depth and
 * width; the networks are built from that layout, and the constructor then compares their
 * parameters with the map. Decoding restores the latent's scale from the stored statistics, runs
 * the decoder and unfolds patches into pixels, while encoding takes the reverse path and keeps the
 * means. Long latents can be decoded tile by tile, in order, because the state of each convolution
 * is cached under a slot name between graphs. A network that could not be built is reported by
 * check_request, which both decode paths and the encode path call first.
 */
#include "model/vae/ltx_vae.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/vae/wan_vae.h"

namespace tavrin::ltx_vae {

namespace {

// Width of the latent, of both statistics vectors and of the decoder's input; the encoder's last
// convolution emits one channel more.
constexpr int64_t kLatentChannels = 128;
// Stands in for the decoder's input width when its conv_in is absent, and is the width at which a
// timestep-conditioned decoder has to end.
constexpr int64_t kBaseChannels = 128;
// Side of the pixel square folded into channels: 3 colours x 4 x 4 gives the 48 channels at the
// image end of both networks.
constexpr int kPatch = 4;
// The autoencoder generation whose encoder has a default layout (ltx_version, not a model version).
constexpr int kLtxVersion2 = 2;
constexpr size_t kGraphNodes = 20480;
constexpr size_t kStatsGraphNodes = 1024;
// PerChannelRMSNorm's eps in every norm of the published network.
constexpr float kNormEps = 1e-8f;
// The slot number is appended to this. Reading and writing the cache must use the same string, or
// a tile would not find the state left by the previous one.
const char* const kSlotName = "ltx_vae_temporal_feat:";

// Multiplies the extents of all dimensions, so the ones a tensor does not use must hold 1. Shape
// is lost: [128, 2] and [256] both give 256.
int64_t elements(const TensorStorage& ts) {
    int64_t n = 1;
    for (int64_t e : ts.ne) {
        n *= e;
    }
    return n;
}

bool has(const TensorStorageMap& map, const std::string& name) {
    return map.find(name) != map.end();
}

// Entries of dimension 0 of a stored tensor; 0 when absent.
int64_t len(const TensorStorageMap& map, const std::string& name) {
    const auto it = map.find(name);
    return it == map.end() ? 0 : it->second.ne[0];
}

// Residual blocks must be numbered without a gap: counting starts at 0 and ends at the first
// number whose conv1 bias is absent, so blocks 0, 1 and 3 count as 2.
int count_res_blocks(const TensorStorageMap& map, const std::string& block) {
    int n = 0;
    while (has(map, block + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias")) {
        ++n;
    }
    return n;
}

// The width of the first residual stack after block `from` (resampling blocks skipped); 0 when none.
int64_t next_res_width(const TensorStorageMap& map, const std::string& p, int from) {
    // There is no upper limit here because the map is finite: the first number that is neither a
    // residual stack nor a resampling block returns 0.
    for (int m = from;; ++m) {
        const std::string b = p + std::to_string(m);
        if (has(map, b + ".res_blocks.0.conv1.conv.bias")) {
            return len(map, b + ".res_blocks.0.conv1.conv.bias");
        }
        if (!has(map, b + ".conv.conv.bias")) {
            return 0;
        }
    }
}

// Temporal and spatial strides of a resampling kind (with or without "_res"); {0, 0} for "res_x".
std::pair<int, int> strides(const std::string& kind) {
    // Compares the start of the string, so "compress_time" and "compress_time_res" give the same
    // strides. The encoder's kinds carry the suffix and the decoder's do not.
    if (kind.rfind("compress_time", 0) == 0) {
        return {2, 1};
    }
    if (kind.rfind("compress_space", 0) == 0) {
        return {1, 2};
    }
    if (kind.rfind("compress_all", 0) == 0) {
        return {2, 2};
    }
    // A zero temporal stride is how callers recognise a residual stack, so a resampling kind must
    // never return it.
    return {0, 0};
}

// Maps the channel ratio of a fold back to its kind. The ratio is temporal stride x spatial stride
// squared: 2 x 1 = 2, 1 x 4 = 4, 2 x 4 = 8. Null tells the caller to warn and fall back.
const char* kind_of_factor(int64_t factor) {
    switch (factor) {
        case 2:
            return "compress_time";
        case 4:
            return "compress_space";
        case 8:
            return "compress_all";
        default:
            return nullptr;
    }
}

// Each entry is kind, number of residual blocks, width multiplier. Four doublings take a width of
// 128 to 2048; the strides multiply to 8 in time and 8 in space, and the patch of 4 brings the
// spatial reduction to 32.
std::vector<BlockSpec> default_encoder_layout() {
    return {{"res_x", 4, 1}, {"compress_space_res", 0, 2}, {"res_x", 6, 1}, {"compress_time_res", 0, 2},
            {"res_x", 6, 1}, {"compress_all_res", 0, 2},   {"res_x", 2, 1}, {"compress_all_res", 0, 2},
            {"res_x", 2, 1}};
}

// [W, H, T, C] <-> [W, H, C, T].
ggml_tensor* swap_time_channels(ggml_context* ctx, ggml_tensor* x) {
    // Swapping axes 2 and 3 is its own inverse, so one function serves both directions. The copy
    // by ggml_cont is needed because a permuted tensor is not contiguous in memory.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

// A view of channels [0, n) of x [W, H, C, T], contiguous.
ggml_tensor* first_channels(ggml_context* ctx, ggml_tensor* x, int64_t n) {
    // The view starts at offset 0 and keeps the strides of x, so each frame steps over the
    // channels from n on; the copy then packs what is left.
    return ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0], x->ne[1], n, x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0));
}

}  // namespace

// ---- layouts --------------------------------------------------------------------------------------

std::vector<BlockSpec> read_encoder_layout(const TensorStorageMap& map, const std::string& prefix, int ltx_version,
                                           std::string* error) {
    // Walks down_blocks from 0 until a number holds neither kind of block. A residual stack states
    // its own width, whereas a resampling block has to be inferred from the width before it, its
    // convolution's output and the residual width that follows. The layout is returned even when
    // an error is set, so callers must look at the error before building from it.
    const std::string p = prefix + ".encoder.down_blocks.";
    const int64_t c0 = len(map, prefix + ".encoder.conv_in.conv.bias");
    int64_t current = c0;
    std::vector<BlockSpec> layout;
    for (int i = 0;; ++i) {
        const std::string b = p + std::to_string(i);
        if (has(map, b + ".res_blocks.0.conv1.conv.bias")) {
            layout.push_back({"res_x", count_res_blocks(map, b), 1});
            current = len(map, b + ".res_blocks.0.conv1.conv.bias");
            continue;
        }
        if (!has(map, b + ".conv.conv.bias")) {
            break;
        }
        const int64_t conv_out = len(map, b + ".conv.conv.bias");
        const int64_t next = next_res_width(map, p, i + 1);
        int g = 1;
        // The width multiplier is taken from the growth between stacks, such as 128 to 256 giving
        // 2. It stays 1 when a width is unknown, when the growth is not a whole multiple or when
        // the width does not grow.
        if (current >= 1 && next >= 1 && next % current == 0 && next / current >= 2) {
            g = static_cast<int>(next / current);
        }
        // Folding multiplies the convolution's output by the stride product, so the ratio to the
        // next width reveals the kind: an output of 64 before a width of 256 gives 4,
        // compress_space. The tests for at least 1 come first and keep the modulo and the division
        // away from zero.
        const char* kind =
            conv_out >= 1 && next >= 1 && next % conv_out == 0 ? kind_of_factor(next / conv_out) : nullptr;
        if (kind == nullptr) {
            LOG_WARN(
                "unexpected LTX VAE encoder downsample factor at '%s': conv_out=%lld current=%lld next=%lld, falling "
                "back to compress_all_res x%d",
                b.c_str(), static_cast<long long>(conv_out), static_cast<long long>(current),
                static_cast<long long>(next), g);
            kind = "compress_all";
        }
        layout.push_back({std::string(kind) + "_res", 0, g});
        // With no later residual stack to read, the width is carried forward by the multiplier
        // chosen above.
        current = next >= 1 ? next : current * g;
    }
    std::string why;
    // No block was recognised. Version 2 has a known arrangement to fall back on, while an older
    // one is reported as an error.
    if (layout.empty()) {
        if (ltx_version < kLtxVersion2) {
            // (the message kept apart from the number: it is not a model version test)
            why = std::string("LTX VAE encoder is only implemented for version") + " >= 2";
        } else {
            layout = default_encoder_layout();
        }
    }
    int64_t c = c0;
    // An absent conv_in bias gives a length of 0, and no width can be derived from that.
    if (why.empty() && c < 1) {
        why = "channels > 0";
    }
    // Repeats the width bookkeeping of the Encoder constructor before anything is built, so an
    // impossible fold becomes a message here. The loop ends at the first problem because its
    // condition requires an empty message.
    for (size_t i = 0; why.empty() && i < layout.size(); ++i) {
        const auto [s_t, s_s] = strides(layout[i].kind);
        if (s_t > 0) {
            why = SpaceToDepthDownsample::check(c, c * layout[i].multiplier, s_t, s_s);
            c *= layout[i].multiplier;
        }
    }
    if (error != nullptr) {
        *error = why;
    }
    return layout;
}

// Counts conv_in and conv_out, two convolutions per residual block and one per resampling block.
// Stacks of 5, 5, 5 and 5 with three upsamplers give 2 + 40 + 3 = 45. The result sizes the
// streaming slots, so it must agree with what Decoder::forward really runs. The sum is 64-bit and
// clamped before it is narrowed to int.
int decoder_convolutions(const std::vector<BlockSpec>& layout) {
    int64_t n = 2;
    for (const BlockSpec& b : layout) {
        n += strides(b.kind).first == 0 ? 2 * static_cast<int64_t>(b.num_layers) : 1;
    }
    return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

std::vector<BlockSpec> read_decoder_layout(const TensorStorageMap& map, const std::string& prefix,
                                           bool timestep_conditioning, std::string* error) {
    // Mirrors the encoder's reader with widths that shrink, and bounds the number of convolutions
    // while walking. As there, the layout comes back even with an error set.
    const std::string p = prefix + ".decoder.up_blocks.";
    const std::string conv_in = prefix + ".decoder.conv_in.conv.bias";
    const int64_t c0 = has(map, conv_in) ? len(map, conv_in) : kBaseChannels;
    int64_t current = c0;
    std::vector<BlockSpec> layout;
    // conv_in and conv_out, then the blocks' convolutions as they are read.
    int convolutions = 2;
    // Holds the name of the first weight beyond the bound. Being non-empty also makes the outer
    // loop stop after the inner one has been left.
    std::string past_bound;
    for (int i = 0;; ++i) {
        const std::string b = p + std::to_string(i);
        if (has(map, b + ".res_blocks.0.conv1.conv.bias")) {
            // Counted one by one up to the bound: a file of a million blocks is not walked.
            int n = 0;
            while (has(map, b + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias")) {
                // Tested before the pair is added, so the running count never exceeds the bound.
                if (convolutions + 2 > kMaxDecoderConvolutions) {
                    past_bound = b + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias";
                    break;
                }
                convolutions += 2;
                ++n;
            }
            if (!past_bound.empty()) {
                break;
            }
            layout.push_back({"res_x", n, 1});
            current = len(map, b + ".res_blocks.0.conv1.conv.bias");
            continue;
        }
        if (!has(map, b + ".conv.conv.bias")) {
            break;
        }
        if (convolutions + 1 > kMaxDecoderConvolutions) {
            past_bound = b + ".conv.conv.bias";
            break;
        }
        ++convolutions;
        int64_t next = next_res_width(map, p, i + 1);
        // Without a usable following width the block is taken to halve the channels: 1024 becomes
        // 512, and a width below 4 becomes 1. The result is at least 1, which the divisions below
        // rely on. The order of the two tests matters, since a width of 0 must not reach the
        // modulo.
        if (next < 1 || current % next != 0) {
            next = current / 2 >= 2 ? current / 2 : 1;
        }
        const int64_t conv_out = len(map, b + ".conv.conv.bias");
        const int multiplier = current / next >= 2 ? static_cast<int>(current / next) : 1;
        // The convolution widens before the unfold, so its output divided by the width afterwards
        // is the stride product. Going from 1024 to 512 with an output of 4096 gives 8,
        // compress_all, with a multiplier of 2.
        const char* kind = kind_of_factor(conv_out / next);
        if (kind == nullptr) {
            LOG_WARN(
                "unexpected LTX VAE upsample factor at '%s': conv_out=%lld current=%lld next=%lld, falling back to "
                "compress_all x%d",
                b.c_str(), static_cast<long long>(conv_out), static_cast<long long>(current),
                static_cast<long long>(next), multiplier);
            kind = "compress_all";
        }
        layout.push_back({kind, 0, multiplier});
        current = next;
    }
    std::string why;
    int64_t c = c0;
    // Exceeding the bound is reported first, because the layout is then incomplete and checks on
    // its widths would describe only a part of the decoder.
    if (!past_bound.empty()) {
        why = "the decoder has more than " + std::to_string(kMaxDecoderConvolutions) + " convolutions ('" + past_bound +
              "' is past them)";
    } else if (c < 1) {
        why = "the decoder's conv_in has no channels";
    }
    // Follows the width through the blocks as the Decoder constructor will. Width 1024 with
    // compress_all and reduction 2 passes, as 1024 divides by 8 and 8 by 2, and leaves 512; a
    // width of 100 would fail because 100 does not divide by 8.
    for (size_t i = 0; why.empty() && i < layout.size(); ++i) {
        const auto [s_t, s_s] = strides(layout[i].kind);
        if (s_t == 0) {
            continue;
        }
        const int64_t f = static_cast<int64_t>(s_t) * s_s * s_s;
        const int64_t r = layout[i].multiplier;
        if (c % f != 0 || f % r != 0) {
            why = "up block " + std::to_string(i) + " cannot unfold " + std::to_string(c) + " channels by " +
                  std::to_string(f) + " with reduction " + std::to_string(r);
        }
        c /= r;
    }
    // The last modulation adds a table of 128 x 2 values to an embedding of twice the final width,
    // so another width could not be reshaped to match it.
    if (why.empty() && timestep_conditioning && c != kBaseChannels) {
        why = "a timestep-conditioned decoder must end at " + std::to_string(kBaseChannels) +
              " channels (the width of last_scale_shift_table); its up blocks end at " + std::to_string(c);
    }
    if (error != nullptr) {
        *error = why;
    }
    return layout;
}

// ---- networks -------------------------------------------------------------------------------------

class PerChannelStatistics : public GGMLBlock {
public:
    // Both accessors look up tensors that init_params creates, so the block has to be initialised
    // before they are used.
    ggml_tensor* std_of_means() { return params["std-of-means"]; }
    ggml_tensor* mean_of_means() { return params["mean-of-means"]; }

protected:
    // An empty map means there are no weights to compare with, as in released_storage, and is
    // accepted. With weights present, a missing vector or one with other than 128 values is
    // refused. The parameters are created in either case, always as F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& map, const std::string& prefix) override {
        for (const char* name : {"std-of-means", "mean-of-means"}) {
            const auto it = map.find(prefix + name);
            if (!map.empty() && it == map.end()) {
                refuse("the LTX video VAE statistics '" + prefix + name + "' are missing");
            } else if (it != map.end() && elements(it->second) != kLatentChannels) {
                refuse("weight '" + prefix + name + "' holds " + std::to_string(elements(it->second)) +
                       " values; the LTX video VAE statistics have " + std::to_string(kLatentChannels));
            }
            params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
        }
    }
};

class Encoder : public GGMLBlock {
public:
    // Carries the current width through the layout: residual stacks keep it, resampling blocks
    // multiply it. Block names follow the numbering of the stored weights, so the index has to
    // advance for both kinds.
    Encoder(const std::vector<BlockSpec>& layout, int64_t c0) {
        blocks["conv_in"] = std::make_shared<CausalConv3d>(3 * kPatch * kPatch, c0, 3);
        int64_t c = c0;
        for (size_t i = 0; i < layout.size(); ++i) {
            const std::string name = "down_blocks." + std::to_string(i);
            const auto [s_t, s_s] = strides(layout[i].kind);
            if (s_t == 0) {
                blocks[name] = std::make_shared<UNetMidBlock3D>(c, layout[i].num_layers, false, SpatialPadding::zeros);
            } else {
                blocks[name] = std::make_shared<SpaceToDepthDownsample>(c, c * layout[i].multiplier, s_t, s_s);
                c *= layout[i].multiplier;
            }
        }
        count = layout.size();
        // Emits 129 channels: 128 means and a single log-variance shared by all of them.
        blocks["conv_out"] = std::make_shared<CausalConv3d>(c, kLatentChannels + 1, 3);
    }

    // x [w, h, 48, F] -> moments [w / 8, h / 8, 256, F'] (means, then the log-variance 128 times).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        // The constructor stored two block types under one naming scheme, so the dynamic cast
        // decides which call each one gets. The final true passed to the convolutions and blocks
        // selects causal operation in time.
        ggml_context* c = ctx->ctx;
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv_in"].get())->forward(ctx, x, true);
        for (size_t i = 0; i < count; ++i) {
            GGMLBlock* b = blocks["down_blocks." + std::to_string(i)].get();
            if (auto* mid = dynamic_cast<UNetMidBlock3D*>(b)) {
                h = mid->forward(ctx, h, nullptr, true);
            } else {
                h = static_cast<SpaceToDepthDownsample*>(b)->forward(ctx, h, true);
            }
        }
        h = pixel_norm(ctx, h, kNormEps, true);
        h = static_cast<CausalConv3d*>(blocks["conv_out"].get())->forward(ctx, h, true);
        // Picks channel 128, the last of 129, by an offset of 128 channel strides. Repeating it
        // 127 times and appending it to the 129 existing channels gives 256.
        ggml_tensor* logvar = ggml_cont(ctx->ctx, ggml_view_4d(c, h, h->ne[0], h->ne[1], 1, h->ne[3], h->nb[1],
                                                               h->nb[2], h->nb[3], kLatentChannels * h->nb[2]));
        logvar = ggml_repeat_4d(c, logvar, h->ne[0], h->ne[1], kLatentChannels - 1, h->ne[3]);
        return ggml_concat(c, h, logvar, 2);
    }

    size_t count = 0;
};

class Decoder : public GGMLBlock {
public:
    Decoder(const std::vector<BlockSpec>& layout, int64_t c0, bool timestep_conditioning)
        : timestep_conditioning(timestep_conditioning) {
        // The decoder pads its spatial borders by reflection where the encoder's residual stacks
        // use zeros. The mode is handed to every block built here that pads.
        const SpatialPadding pad = SpatialPadding::reflect;
        blocks["conv_in"] = std::make_shared<CausalConv3d>(kLatentChannels, c0, 3, pad);
        int64_t c = c0;
        for (size_t i = 0; i < layout.size(); ++i) {
            const std::string name = "up_blocks." + std::to_string(i);
            const auto [s_t, s_s] = strides(layout[i].kind);
            if (s_t == 0) {
                blocks[name] = std::make_shared<UNetMidBlock3D>(c, layout[i].num_layers, timestep_conditioning, pad);
            } else {
                // Receives the width before the reduction; the running width is divided
                // afterwards, so the next block starts from the reduced one.
                blocks[name] = std::make_shared<DepthToSpaceUpsample>(c, s_t, s_s, layout[i].multiplier, pad);
                c /= layout[i].multiplier;
            }
        }
        count = layout.size();
        convolutions = decoder_convolutions(layout);
        blocks["conv_out"] = std::make_shared<CausalConv3d>(c, 3 * kPatch * kPatch, 3, pad);
        if (timestep_conditioning) {
            // Twice the final width, because the embedding is later split into two rows of
            // modulation values, one value per channel in each.
            blocks["last_time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(2 * c);
        }
    }

    // z [w, h, 128, T] (un-normalised) -> [8w, 8h, 48, T'], every convolution causal in time; with
    // a stream, temporal_pad leaves scaled to the output's frames.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep, ConvStream* stream) {
        // Runs the blocks in layout order. A null stream decodes the whole input at once;
        // otherwise the convolutions read and update the stream's slots, so the order of calls
        // here is also the order in which slots are taken. A conditioned decoder needs a timestep,
        // which is asserted.
        ggml_context* c = ctx->ctx;
        if (timestep_conditioning) {
            GGML_ASSERT(timestep != nullptr);
            // The scaled value replaces the argument, so the residual stacks and the final
            // embedder see the same timestep.
            timestep = ggml_mul(c, timestep, ggml_ext_cast_f32(c, ctx->backend, params["timestep_scale_multiplier"]));
        }
        ggml_tensor* h = static_cast<CausalConv3d*>(blocks["conv_in"].get())->forward(ctx, z, kCausal, stream);
        for (size_t i = 0; i < count; ++i) {
            GGMLBlock* b = blocks["up_blocks." + std::to_string(i)].get();
            if (auto* mid = dynamic_cast<UNetMidBlock3D*>(b)) {
                h = mid->forward(ctx, h, timestep, kCausal, stream);
            } else {
                auto* up = static_cast<DepthToSpaceUpsample*>(b);
                h = up->forward(ctx, h, kCausal, stream);
                if (stream != nullptr) {
                    // Each temporal upsampling multiplies the number of frames, so a count kept in
                    // frames has to grow with it. A pad of 3 becomes 24 after three blocks of
                    // stride 2, and a purely spatial block leaves it alone.
                    stream->temporal_pad *= up->s_t;
                }
            }
        }
        if (!timestep_conditioning) {
            h = pixel_norm(ctx, h, kNormEps, true);
        } else {
            ggml_tensor* temb =
                static_cast<PixArtAlphaCombinedTimestepSizeEmbeddings*>(blocks["last_time_embedder"].get())
                    ->forward(ctx, timestep);
            // Stored table and embedding are added as two rows of 128 values.
            ggml_tensor* table =
                ggml_add(c, params["last_scale_shift_table"], ggml_reshape_2d(c, temb, kBaseChannels, 2));
            // Shapes one row as [1, 1, 128, 1], which lets each value broadcast over the width,
            // height and frames of its channel. Note that row 1 is passed before row 0 below.
            auto row = [&](int64_t r) {
                ggml_tensor* v = ggml_view_1d(c, table, kBaseChannels, static_cast<size_t>(r) * table->nb[1]);
                return ggml_reshape_4d(c, v, 1, 1, kBaseChannels, 1);
            };
            h = modulated_pixel_norm(ctx, h, row(1), row(0), kNormEps);
        }
        return static_cast<CausalConv3d*>(blocks["conv_out"].get())->forward(ctx, h, kCausal, stream);
    }

    // Shared by every call in forward, and asserted at compile time by the streaming decode, which
    // depends on later frames not influencing earlier ones.
    static constexpr bool kCausal = true;
    bool timestep_conditioning;
    size_t count = 0;
    int convolutions = 0;  // every CausalConv3d of forward, each one streaming slot

protected:
    // These two parameters exist just for a conditioned decoder. The constructor of LTXVideoVAE
    // detects conditioning by the presence of the first one in the weights.
    void init_params(ggml_context* ctx, const TensorStorageMap&, const std::string&) override {
        if (timestep_conditioning) {
            params["timestep_scale_multiplier"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
            params["last_scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kBaseChannels, 2);
        }
    }
};

// ---- the runner -----------------------------------------------------------------------------------

namespace {

bool has_name_with_prefix(const TensorStorageMap& map, const std::string& prefix) {
    for (const auto& [name, record] : map) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The first parameter of the block that the map lacks or holds with another element count.
std::string first_unmatched(GGMLBlock& block, const std::string& prefix, const TensorStorageMap& map) {
    // Compares element counts and not shapes, so a tensor stored with the same number of values in
    // another arrangement passes. Weights that the block does not use are not reported. An empty
    // string means that everything matched.
    std::map<std::string, ggml_tensor*> params;
    block.get_param_tensors(params, prefix);
    for (const auto& [name, t] : params) {
        const auto it = map.find(name);
        if (it == map.end()) {
            return "'" + name + "' is missing";
        }
        if (elements(it->second) != ggml_nelements(t)) {
            return "'" + name + "' holds " + std::to_string(elements(it->second)) +
                   " values where the layout read "
                   "from the weights needs " +
                   std::to_string(ggml_nelements(t));
        }
    }
    return "";
}

}  // namespace

TensorStorageMap released_storage(const std::string& prefix, bool timestep_conditioning) {
    // Produces a weight catalogue without any weights: the networks are built from fixed layouts
    // and initialised against an empty map, and the names, types and shapes of their parameters
    // are copied out.
    const std::vector<BlockSpec> encoder_layout = {
        {"res_x", 4, 1}, {"compress_space_res", 0, 2}, {"res_x", 6, 1}, {"compress_time_res", 0, 2},
        {"res_x", 6, 1}, {"compress_all_res", 0, 2},   {"res_x", 2, 1}, {"compress_all_res", 0, 2},
        {"res_x", 2, 1}};
    const std::vector<BlockSpec> decoder_layout = {
        {"res_x", 5, 1}, {"compress_all", 0, 2}, {"res_x", 5, 1}, {"compress_all", 0, 2},
        {"res_x", 5, 1}, {"compress_all", 0, 2}, {"res_x", 5, 1}};
    // The final true turns off data allocation, so the context needs room just for the headers of
    // up to 4096 tensors.
    ggml_init_params init = {ggml_tensor_overhead() * 4096, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(init), ggml_free);
    Encoder encoder(encoder_layout, kBaseChannels);
    // Three reductions by 2 take 1024 to 128, the width that a timestep-conditioned decoder
    // requires.
    Decoder decoder(decoder_layout, 1024, timestep_conditioning);
    PerChannelStatistics stats;
    const TensorStorageMap none;
    std::map<std::string, ggml_tensor*> params;
    for (auto [block, name] : {std::pair<GGMLBlock*, const char*>{&encoder, ".encoder"},
                               {&decoder, ".decoder"},
                               {&stats, ".per_channel_statistics"}}) {
        block->init(ctx.get(), none, prefix + name);
        block->get_param_tensors(params, prefix + name);
    }
    // Holds plain copies of the metadata, so it stays valid after the context is freed on return.
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = t->type;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog[name] = ts;
    }
    return catalog;
}

LTXVideoVAE::LTXVideoVAE(ggml_backend_t backend, const TensorStorageMap& map, const std::string& prefix,
                         bool decode_only_in, int version_in, std::shared_ptr<DeviceResidencyManager> weight_manager)
    : VAE(version_in, backend, prefix, std::move(weight_manager)), decode_only(decode_only_in) {
    // Builds the decoder and the statistics first, then the encoder if one is wanted. Trouble with
    // the decoder is an error, while an encoder that does not fit merely turns the object into one
    // that decodes. The early returns leave the decoder null, and check_request then rejects each
    // request.
    const std::string& p = param_prefix;
    // The version is judged by whether down block 1 is a resampling block with its own
    // convolution. It matters when no encoder blocks are found, where it decides between the
    // default layout and an error.
    ltx_version = has(map, p + ".encoder.down_blocks.1.conv.conv.bias") ? 2 : 1;
    timestep_conditioning = has(map, p + ".decoder.timestep_scale_multiplier");
    for (const char* diffusers : {".decoder.mid_block.", ".encoder.mid_block.", ".latents_mean"}) {
        if (has_name_with_prefix(map, p + diffusers)) {
            LOG_ERROR(
                "LTX video VAE: the weights are in diffusers' AutoencoderKLLTX2Video layout ('%s...'); this build "
                "reads the original LTX-2 autoencoder (vae.decoder.up_blocks.N..., vae.per_channel_statistics...)",
                (p + diffusers).c_str());
            return;
        }
    }
    std::string why;
    const std::vector<BlockSpec> dec_layout = read_decoder_layout(map, p, timestep_conditioning, &why);
    if (!why.empty()) {
        LOG_ERROR("LTX video VAE: the decoder cannot be built: %s", why.c_str());
        return;
    }
    const std::string dec_conv_in = p + ".decoder.conv_in.conv.bias";
    decoder = std::make_shared<Decoder>(dec_layout, has(map, dec_conv_in) ? len(map, dec_conv_in) : kBaseChannels,
                                        timestep_conditioning);
    stats = std::make_shared<PerChannelStatistics>();
    bool ok = decoder->init(get_params_ctx(), map, p + ".decoder");
    // The init call stands before "&& ok" so that it runs even when the decoder has already
    // failed; swapping the operands would skip it.
    ok = stats->init(get_params_ctx(), map, p + ".per_channel_statistics") && ok;
    // With an empty map every parameter would count as missing, so the comparison is left out.
    if (!map.empty()) {
        const std::string bad = first_unmatched(*decoder, p + ".decoder", map);
        if (!bad.empty()) {
            LOG_ERROR("LTX video VAE: the decoder weights do not fit the layout they describe: %s", bad.c_str());
            ok = false;
        }
    }
    if (!decode_only) {
        const std::vector<BlockSpec> enc_layout = read_encoder_layout(map, p, ltx_version, &why);
        // The width passed here is at least 1, because read_encoder_layout reports an error for a
        // missing conv_in. An empty map also ends in the warning below: it has no down blocks and
        // reads as version 1.
        if (why.empty()) {
            encoder = std::make_shared<Encoder>(enc_layout, len(map, p + ".encoder.conv_in.conv.bias"));
            ok = encoder->init(get_params_ctx(), map, p + ".encoder") && ok;
            why = first_unmatched(*encoder, p + ".encoder", map);
        }
        if (!why.empty()) {
            LOG_WARN("LTX video VAE: no encoder can be built from the weights (%s); this autoencoder decodes only",
                     why.c_str());
            // Dropping the encoder keeps its parameters out of get_param_tensors, so they are not
            // requested from the weights.
            encoder.reset();
            decode_only = true;
        }
    }
    init_ok = ok;
}

LTXVideoVAE::~LTXVideoVAE() = default;

// Each part may be null, either after a constructor that returned early or in an object that only
// decodes. The prefixes must equal those given to init, since they form the names under which
// weights are found.
void LTXVideoVAE::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (encoder != nullptr) {
        encoder->get_param_tensors(tensors, param_prefix + ".encoder");
    }
    if (decoder != nullptr) {
        decoder->get_param_tensors(tensors, param_prefix + ".decoder");
    }
    if (stats != nullptr) {
        stats->get_param_tensors(tensors, param_prefix + ".per_channel_statistics");
    }
}

// Both directions of the latent scaling: (x - mean) / sd to normalise, x * sd + mean to undo it.
// With mean 1 and sd 2, a value of 3 becomes 1 and returns to 3. The vectors are reshaped to
// length 128 on channel_dim and 1 elsewhere to broadcast: the axis is 2 inside the network graphs
// and 3 for a latent in its outer layout.
ggml_tensor* LTXVideoVAE::statistics(ggml_tensor* x, bool normalize, int channel_dim) {
    ggml_context* c = compute_ctx();
    auto* s = static_cast<PerChannelStatistics*>(stats.get());
    int64_t ne[4] = {1, 1, 1, 1};
    ne[channel_dim] = kLatentChannels;
    ggml_tensor* sd = ggml_reshape_4d(c, s->std_of_means(), ne[0], ne[1], ne[2], ne[3]);
    ggml_tensor* mean = ggml_reshape_4d(c, s->mean_of_means(), ne[0], ne[1], ne[2], ne[3]);
    return normalize ? ggml_div(c, ggml_sub(c, x, mean), sd) : ggml_add(c, ggml_mul(c, x, sd), mean);
}

// The checks run from general to specific, and later ones rely on earlier ones: the rank has to be
// 4 or 5 before the axes are indexed. Each failure logs its own line; setting the last error is
// left to the caller.
bool LTXVideoVAE::check_request(const tavrin::Tensor<float>& z, bool decode_graph) {
    if (decoder == nullptr || !init_ok) {
        LOG_ERROR("LTX video VAE: the network was not built");
        return false;
    }
    const int64_t rank = z.dim();
    const std::string shape = tavrin::shape_to_string(z.shape());
    if (rank != 4 && rank != 5) {
        if (decode_graph) {
            LOG_ERROR(
                "LTX video VAE: a latent of shape %s; a video latent [w, h, T, 128] or [w, h, T, 128, N] is "
                "needed",
                shape.c_str());
        } else {
            LOG_ERROR("LTX video VAE encoder expects 4D image or 5D video input, got dim=%lld",
                      static_cast<long long>(rank));
        }
        return false;
    }
    if (z.numel() == 0) {
        LOG_ERROR("LTX video VAE: an empty input of shape %s", shape.c_str());
        return false;
    }
    // A 4-D latent is [w, h, T, 128] and has no batch axis, while a 4-D image is [w, h, 3, N] and
    // ends in one. In five dimensions the last axis is the batch for both.
    const bool has_batch = rank == 5 || !decode_graph;
    const int64_t batch = has_batch ? z.shape()[static_cast<size_t>(rank - 1)] : 1;
    if (batch != 1) {
        LOG_ERROR("LTX video VAE: a batch of %lld; this autoencoder takes one image or video at a time",
                  static_cast<long long>(batch));
        return false;
    }
    // Latents keep channels on axis 3 in both ranks. For pixels it is the axis before the batch: 2
    // for an image, 3 for a video.
    const int64_t channels = z.shape()[static_cast<size_t>(decode_graph ? 3 : rank - 2)];
    if (decode_graph) {
        if (channels != kLatentChannels) {
            LOG_ERROR("LTX video VAE: a latent of shape %s has %lld channels; this autoencoder decodes %lld",
                      shape.c_str(), static_cast<long long>(channels), static_cast<long long>(kLatentChannels));
            return false;
        }
        return true;
    }
    if (decode_only || encoder == nullptr) {
        LOG_ERROR("LTX video VAE encode requires encoder weights");
        return false;
    }
    if (channels != 3) {
        LOG_ERROR("LTX video VAE: an input of %lld channels; this autoencoder encodes RGB",
                  static_cast<long long>(channels));
        return false;
    }
    // 32 is the patch of 4 times the encoder's spatial stride of 8 in the default layout. A side
    // of 720 is refused, for instance, and 704 or 736 is accepted.
    if (z.shape()[0] % 32 != 0 || z.shape()[1] % 32 != 0) {
        LOG_ERROR("LTX video VAE: an input of %lldx%lld pixels; width and height must be multiples of 32",
                  static_cast<long long>(z.shape()[0]), static_cast<long long>(z.shape()[1]));
        return false;
    }
    return true;
}

tavrin::Tensor<float> LTXVideoVAE::_compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) {
    if (!check_request(z, decode_graph)) {
        set_last_error(kFailed);
        return {};
    }
    // Works on a copy, because an encode request may gain an axis or lose trailing frames below.
    tavrin::Tensor<float> input = z;
    if (!decode_graph) {
        if (input.dim() == 4) {
            // Turns an image [w, h, 3, N] into a video of one frame, [w, h, 1, 3, N], so both
            // share the code that follows.
            input.unsqueeze(2);
        }
        const int64_t t = input.shape()[2];
        // Rounds down to one frame plus whole groups of eight: 20 frames give 8 x 2 + 1 = 17, 9
        // stay 9, and 8 drop to 1.
        const int64_t keep = std::max<int64_t>(1, 8 * ((t - 1) / 8) + 1);
        if (keep != t) {
            LOG_WARN("LTX video VAE: encoding the first %lld of %lld frames (8k + 1 frames are encoded)",
                     static_cast<long long>(keep), static_cast<long long>(t));
            input = input.slice(2, 0, keep);
        }
    }
    ggml_tensor* timestep_in = nullptr;
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kGraphNodes);
        ggml_tensor* x = make_input_tensor(input);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_context* c = rctx.ctx;
        ggml_tensor* out = nullptr;
        if (decode_graph) {
            begin_graph(*decoder);
            timestep_in =
                timestep_conditioning ? make_input_tensor(tavrin::Tensor<float>({1}, {decode_timestep})) : nullptr;
            // The network works on [W, H, C, T], so the axes are swapped before the statistics are
            // applied and swapped back after the patches are unfolded. The scaling has to be
            // undone before the decoder sees the latent.
            ggml_tensor* h = statistics(swap_time_channels(c, x), false, 2);
            h = decoder->forward(&rctx, h, timestep_in, nullptr);
            out = swap_time_channels(c, tavrin::wan::video_unpatchify(c, h, kPatch));
        } else {
            GGML_ASSERT(!decode_only);
            begin_graph(*encoder);
            ggml_tensor* h = tavrin::wan::video_patchify(c, swap_time_channels(c, x), kPatch);
            // Of the 256 moment channels the 128 means are kept and then normalised. Nothing is
            // sampled, so the log-variance does not affect the result.
            h = first_channels(c, encoder->forward(&rctx, h), kLatentChannels);
            out = swap_time_channels(c, statistics(h, true, 2));
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    // A decoded result keeps the rank of the latent, whereas an encoded one is returned with 5
    // dimensions even for a single image.
    return take_output_tensor(compute(get_graph, n_threads, false), decode_graph ? static_cast<size_t>(z.dim()) : 5);
}

tavrin::Tensor<float> LTXVideoVAE::apply_latent_statistics(int n_threads, const tavrin::Tensor<float>& x,
                                                           bool normalize) {
    // Needs the statistics alone, so it does not go through check_request. The rank is tested
    // before axis 3 is read; the order of these conditions matters.
    if (stats == nullptr || x.dim() < 4 || x.dim() > 5 || x.shape()[3] != kLatentChannels || x.numel() == 0) {
        LOG_ERROR(
            "LTX video VAE: latent statistics for a tensor of shape %s; [w, h, T, 128] or [w, h, T, 128, N] "
            "is needed",
            tavrin::shape_to_string(x.shape()).c_str());
        set_last_error(kFailed);
        return {};
    }
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(kStatsGraphNodes);
        ggml_tensor* in = make_input_tensor(x);
        // The channels are already on axis 3 here, so the vectors are reshaped to fit and no swap
        // is needed.
        ggml_build_forward_expand(gf, statistics(in, normalize, 3));
        return gf;
    };
    return take_output_tensor(compute(get_graph, n_threads, false), static_cast<size_t>(x.dim()));
}

tavrin::Tensor<float> LTXVideoVAE::encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                             std::shared_ptr<RNG>) {
    // Encoding through _compute already yields 128 channels, which pass through unchanged. A
    // tensor with more, such as 256 moments, is cut to its means. The random generator is not
    // used.
    if (moments.dim() >= 4 && moments.shape()[3] > kLatentChannels) {
        return moments.slice(3, 0, kLatentChannels);
    }
    return moments;
}

tavrin::Tensor<float> LTXVideoVAE::_compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                           VAETemporalDirection direction,
                                                           const VAETemporalTilingConfig& config) {
    // Carrying state between tiles is implemented for the decoder alone, so any other direction
    // stops here.
    GGML_ASSERT(direction == VAETemporalDirection::DECODE);
    return decode_temporal_tiled_streaming(n_threads, z, static_cast<unsigned long>(z.dim()), config);
}

tavrin::Tensor<float> LTXVideoVAE::decode_temporal_tiled_streaming(int n_threads, const tavrin::Tensor<float>& z,
                                                                   unsigned long rank,
                                                                   const VAETemporalTilingConfig& config) {
    // Decodes the tiles one after another, each continuing from the convolution state of the one
    // before, so they cannot be reordered or run in parallel. The rank is passed separately and
    // sets the dimensions of each tile's output.
    if (!check_request(z, true)) {
        set_last_error(kFailed);
        return {};
    }
    const VAETemporalTilePlan plan = plan_temporal_tiles(z.shape()[2], config);
    const int tiles = static_cast<int>(plan.tiles.size());
    LOG_VERBOSE(
        "Using streaming temporal tiling: temporal_tile_frames=%d, temporal_tile_overlap=%d, total latent frames=%lld, "
        "resulting in %d tiles",
        plan.tile_frames, plan.overlap, static_cast<long long>(z.shape()[2]), tiles);
    // Clears state left by an earlier decode; the first tile would otherwise continue from another
    // clip.
    free_cache_ctx_and_buffer();
    tavrin::Tensor<float> result = run_stateful_temporal_tiles("LTX video VAE", plan, [&](const VAETemporalTile& tile) {
        LOG_VERBOSE("LTX VAE temporal tile %d/%d: latent frames [%lld, %lld), overlap=%d", tile.index + 1, tiles,
                    static_cast<long long>(tile.start), static_cast<long long>(tile.end), tile.overlap);
        tavrin::Tensor<float> out;
        // The hook can stop the work before a tile starts. A false result leaves this tile's
        // output empty and marks the call as failed.
        if (!tile_hook || tile_hook(tile.index)) {
            // The decoder is causal in time: the overlap's frames change none of the frames before
            // them, so a tile stops where its overlap begins and the next tile decodes the overlap
            // from the carried state (each latent frame is decoded once).
            static_assert(Decoder::kCausal);
            // A tile [0, 8) with an overlap of 2 decodes frames 0 to 5 and leaves 6 and 7 to its
            // successor.
            const tavrin::Tensor<float> part = z.slice(2, tile.start, tile.end - tile.overlap);
            auto get_graph = [&]() -> ggml_cgraph* {
                ggml_cgraph* gf = new_graph_custom(kGraphNodes);
                ggml_tensor* x = make_input_tensor(part);
                GGMLRunnerContext rctx = get_context(gf);
                ggml_context* c = rctx.ctx;
                begin_graph(*decoder);
                ggml_tensor* timestep =
                    timestep_conditioning ? make_input_tensor(tavrin::Tensor<float>({1}, {decode_timestep})) : nullptr;
                // One slot per convolution of the decoder (read_decoder_layout bounds them).
                FeatureSlots slots(static_cast<size_t>(decoder->convolutions), nullptr);
                // Fetches the state that the previous tile stored under the same numbers. On the
                // first tile nothing has been stored yet, as the cache was cleared above.
                for (size_t n = 0; n < slots.size(); ++n) {
                    slots[n] = rctx.get_cached_tensor(kSlotName + std::to_string(n));
                }
                ConvStream stream{&slots, 0, 0, tile.start};
                ggml_tensor* h =
                    decoder->forward(&rctx, statistics(swap_time_channels(c, x), false, 2), timestep, &stream);
                ggml_tensor* out_t = swap_time_channels(c, tavrin::wan::video_unpatchify(c, h, kPatch));
                // Slots are matched to convolutions purely by call order. A count differing from
                // decoder_convolutions would mean the layout arithmetic and the network disagree,
                // and state could reach the wrong convolution.
                GGML_ASSERT(static_cast<size_t>(stream.counter) == slots.size());
                for (size_t n = 0; n < slots.size(); ++n) {
                    if (slots[n] != nullptr) {
                        // Stores the updated state under the name the next tile will read. Slots
                        // that are still null have nothing to carry over.
                        rctx.cache_tensor(kSlotName + std::to_string(n), slots[n]);
                    }
                }
                ggml_build_forward_expand(gf, out_t);
                return gf;
            };
            out = take_output_tensor(compute(get_graph, n_threads, false), rank);
        } else {
            set_last_error(kFailed);
        }
        return out;
    });
    // Releases the state of the last tile, also when a tile failed, so it neither occupies memory
    // nor leaks into a later call.
    free_cache_ctx_and_buffer();
    return result;
}

}  // namespace tavrin::ltx_vae
