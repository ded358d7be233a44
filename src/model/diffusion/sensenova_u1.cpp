/*
 * Generates images directly in pixels with a language backbone that holds two sets of weights. A
 * prompt runs through the layers once in understanding mode, and each layer's keys and values are
 * kept. Every denoising step then embeds the noisy image as tokens, adds the timestep, runs the
 * same layers in generation mode against those kept keys and values, and decodes the result to
 * pixels. The runner's tensor cache and prefix_hashes_ together record which prompts are held, so
 * they must be cleared together. The full compute adds a missing prompt pass to its own graph,
 * whereas compute_generation needs compute_prefix to have run first.
 */
#include "model/diffusion/sensenova_u1.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::sensenova_u1 {

namespace {

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// Appended to a weight's base name to pick the set for the mode: "q_proj" stays as it is for the
// prompt and becomes "q_proj_mot_gen" for image tokens.
const char* suffix(Mode mode) {
    return mode == Mode::generation ? "_mot_gen" : "";
}

// Channels [first, first + count) of every head of x [D, heads, L, N] (a view).
ggml_tensor* channels(ggml_context* c, ggml_tensor* x, int64_t first, int64_t count) {
    // The view keeps x's strides, so with count below D its rows have gaps; norm_rope makes it
    // contiguous before normalising. The offset is in bytes: first = 64 on F32 data starts 256
    // bytes in.
    return ggml_view_4d(c, x, count, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                        (size_t)first * x->nb[0]);
}

// Sizes well past any published network; they keep the products below of int64 overflow.
constexpr int64_t kMaxWidth = 65536;
// The upper bounds are inclusive: 1 << 20 is 1048576 and passes the check, one more does not.
constexpr int64_t kMaxMlp = 1 << 20;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPatch = 64;
constexpr int64_t kMaxMerge = 8;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

SenseNovaU1Config probe_sensenova_u1_config(const TensorStorageMap& catalog, const std::string& prefix,
                                            std::string* error) {
    // Sizes whose weight is not in the catalog keep the defaults of SenseNovaU1Config. Only the
    // layer count starts from 0, because it is found as a running maximum.
    SenseNovaU1Config c;
    c.num_layers = 0;
    std::string problem;
    // Keeps the first problem only. The scan goes on after it, so the remaining fields are still
    // filled in from the catalog.
    auto note = [&problem](const std::string& p) {
        if (problem.empty()) {
            problem = p;
        }
    };
    const std::string P = prefix.empty() ? "" : prefix + ".";
    const std::string layers = "language_model.model.layers.";
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, P)) {
            continue;
        }
        const int64_t* ne = ts.ne;
        // ne is in ggml order, fastest axis first: a linear or embedding weight has its input or
        // embedding width in ne[0] and its rows in ne[1].
        if (tavrin::ends_with(name, "language_model.model.embed_tokens.weight") && ts.n_dims == 2) {
            c.hidden_size = ne[0];
            c.vocab_size = ne[1];
        } else if (tavrin::ends_with(name, "language_model.model.layers.0.mlp.gate_proj.weight") && ts.n_dims == 2) {
            c.intermediate_size = ne[1];
        } else if (tavrin::ends_with(name, "language_model.model.layers.0.self_attn.q_proj.weight") && ts.n_dims == 2) {
            // head_dim is not read from the file, so the head count follows from the rows: 4096
            // rows with heads of 128 make 32 heads. 4100 rows would also divide down to 32, which
            // is why the remainder is tested as well.
            c.num_heads = ne[1] / c.head_dim;
            if (ne[1] % c.head_dim != 0 || c.num_heads < 1) {
                note("the weight " + name + " has " + n(ne[1]) + " rows, which are not whole heads of " +
                     n(c.head_dim));
            }
        } else if (tavrin::ends_with(name, "language_model.model.layers.0.self_attn.k_proj.weight") && ts.n_dims == 2) {
            // The key projection may have fewer heads than the query projection; whether the two
            // counts fit together is left to check_sensenova_u1_config.
            c.num_kv_heads = ne[1] / c.head_dim;
            if (ne[1] % c.head_dim != 0 || c.num_kv_heads < 1) {
                note("the weight " + name + " has " + n(ne[1]) + " rows, which are not whole heads of " +
                     n(c.head_dim));
            }
        } else if (tavrin::ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight") &&
                   ts.n_dims == 4) {
            // A convolution kernel is [width, height, input channels, output channels], so one
            // weight gives the patch side, the image channels and the vision width. The height is
            // not read here.
            c.patch_size = ne[0];
            c.in_channels = ne[2];
            c.vision_hidden_size = ne[3];
        } else if (tavrin::ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight") &&
                   ts.n_dims == 4) {
            // The second convolution joins merge_size x merge_size patches into one token, so its
            // kernel side is the merge.
            c.merge_size = ne[0];
        }
        if (tavrin::starts_with(name, P + layers)) {
            const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name.substr(P.size()), layers);
            // The prefix is cut off first because the index is looked for right after `layers`,
            // which is written relative to the prefix.
            if (!at.error.empty()) {
                note("the weight " + name + " has a block index of " + n(tavrin::kMaxWeightBlockIndex) + " or more");
            } else if (at.found) {
                // The count is the highest index plus one, not the number of layers seen: names
                // with the indexes 0, 1 and 41 give 42. The order in which the catalog lists them
                // does not matter.
                c.num_layers = std::max<int64_t>(c.num_layers, (int64_t)at.index + 1);
            }
        }
    }
    if (c.num_layers == 0) {
        // With no layer name in the catalog the count falls back to 42, so the lower bound of the
        // configuration check does not trip on it.
        c.num_layers = 42;
    }
    // The embedder is optional, and the presence of its first weight alone decides whether it is
    // built and used.
    c.has_noise_scale_embedder = catalog.find(P + "fm_modules.noise_scale_embedder.mlp.0.weight") != catalog.end();
    LOG_DEBUG("sensenova-u1.5: layers=%lld, hidden=%lld, intermediate=%lld, heads=%lld, kv_heads=%lld, patch=%lldx%lld",
              (long long)c.num_layers, (long long)c.hidden_size, (long long)c.intermediate_size, (long long)c.num_heads,
              (long long)c.num_kv_heads, (long long)c.patch_size, (long long)c.merge_size);
    // The string is written even when there is no problem, so a caller's earlier text is replaced
    // by an empty one.
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Returns the first rule the record breaks, or an empty string. SenseNovaU1Model runs it again
// before it makes any block, so the integer halvings and quarterings in the block constructors can
// rely on these rules.
std::string check_sensenova_u1_config(const SenseNovaU1Config& c) {
    // Both ends are included.
    auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
    if (!within(c.hidden_size, 4, kMaxWidth) || c.hidden_size % 4 != 0) {
        return "the width " + n(c.hidden_size) + " must be a positive multiple of 4 (at most " + n(kMaxWidth) +
               "): the pixel decoder's first shuffle splits it in four";
    }
    if (!within(c.vision_hidden_size, 4, kMaxWidth) || c.vision_hidden_size % 4 != 0) {
        return "the vision width " + n(c.vision_hidden_size) + " must be a positive multiple of 4 (at most " +
               n(kMaxWidth) + "): each half of it turns in channel pairs";
    }
    if (c.head_dim != 128) {
        return "heads of " + n(c.head_dim) + "; the network's heads are 128 wide";
    }
    // The order of the tests matters: the key/value count is known to be at least 1 before it is
    // used as a divisor. 32 query heads with 8 key/value heads pass, while 12 are refused because
    // 32 % 12 is 8. The limit is 65536 / 128 = 512 heads.
    if (!within(c.num_heads, 1, kMaxWidth / 128) || !within(c.num_kv_heads, 1, c.num_heads) ||
        c.num_heads % c.num_kv_heads != 0) {
        return n(c.num_kv_heads) + " key/value heads do not divide " + n(c.num_heads) + " query heads (at most " +
               n(kMaxWidth / 128) + ")";
    }
    if (!within(c.intermediate_size, 1, kMaxMlp) || !within(c.vocab_size, 1, kMaxVocab)) {
        return "the MLP width " + n(c.intermediate_size) + " and the vocabulary " + n(c.vocab_size) +
               " must be positive (at most " + n(kMaxMlp) + " and " + n(kMaxVocab) + ")";
    }
    if (!within(c.patch_size, 1, kMaxPatch) || !within(c.merge_size, 1, kMaxMerge)) {
        return "a patch of " + n(c.patch_size) + " and a merge of " + n(c.merge_size) + " are outside 1 .. " +
               n(kMaxPatch) + " and 1 .. " + n(kMaxMerge);
    }
    // The decoder enlarges each token by 2 x 2 x 8 = 32 per side whatever the record says. With
    // another stride its output would differ in size from the input image, and build_graph
    // subtracts one from the other.
    if (c.image_token_stride() != 32) {
        return "patch " + n(c.patch_size) + " and merge " + n(c.merge_size) + " cover " + n(c.image_token_stride()) +
               " pixels; the pixel decoder's shuffles (2, 2 and 8) make every token 32 x 32";
    }
    // The decoder's last shuffle turns 192 channels into 192 / 64 = 3, and the subtraction in
    // build_graph needs the same number on the input side.
    if (c.in_channels != 3) {
        return "the patch kernel takes " + n(c.in_channels) + " channels; the pixel decoder gives 3 (RGB)";
    }
    if (!within(c.num_layers, 1, tavrin::kMaxWeightBlockIndex - 1)) {
        return "the layer count " + n(c.num_layers) + " is outside 1 .. " + n(tavrin::kMaxWeightBlockIndex - 1);
    }
    // The float tests are written as !(v > 0) so that a NaN is refused too; v <= 0 would be false
    // for it and let it through. The epsilon alone may be zero.
    if (c.timestep_freq_dim < 2 || c.timestep_freq_dim % 2 != 0 || !(c.rms_norm_eps >= 0.0f) ||
        !(c.rope_theta > 0.0f) || !(c.spatial_rope_theta > 0.0f) || !(c.noise_scale_base_tokens > 0.0f) ||
        !(c.noise_scale_max > 0.0f) || !(c.min_one_minus_t > 0.0f)) {
        return "the timestep width, the norm epsilon, the rotary bases and the noise and time scales must be positive";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Image side

ggml_tensor* apply_rope_2d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y,
                           int64_t n_ctx_orig, float theta) {
    ggml_context* c = ctx->ctx;
    // Each half gets its own axis. The halves must in turn be even, since a rotation works on
    // channel pairs; the multiple-of-4 rule on the vision width covers both.
    GGML_ASSERT(x->ne[0] % 2 == 0);
    const int64_t C = x->ne[0], T = x->ne[1], N = x->ne[2], half = C / 2;
    // The halves are cut out below by byte offset and stride, so the rows are laid out
    // contiguously first.
    x = ggml_ext_cont(c, x);
    auto turn = [&](int64_t first, ggml_tensor* pos) {
        ggml_tensor* h = ggml_view_3d(c, x, half, T, N, x->nb[1], x->nb[2], (size_t)first * x->nb[0]);
        // ggml's rope reads one position per index of dimension 2. The tokens are therefore moved
        // there, with a single head in dimension 1: [half, T, N] becomes [half, 1, T, N].
        h = ggml_reshape_4d(c, ggml_cont(c, h), half, 1, T, N);
        // The normal type rotates neighbouring channels (0, 1), (2, 3) and so on. The extension
        // factor of 0 leaves YaRN scaling off, so the plain frequencies of `theta` apply.
        h = ggml_rope_ext(c, h, pos, nullptr, (int)half, GGML_ROPE_TYPE_NORMAL, (int)n_ctx_orig, theta, 1.0f, 0.0f,
                          1.0f, 32.0f, 1.0f);
        return ggml_reshape_3d(c, h, half, T, N);
    };
    // The first half of the channels carries the column and the second half the row. Swapping them
    // would no longer match what the weights were trained with.
    return ggml_concat(c, turn(0, pos_x), turn(half, pos_y), 0);
}

ggml_tensor* pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int r) {
    // Input channel c * r * r + py * r + px becomes output channel c at pixel (x * r + px, y * r +
    // py). With r = 2, channel 3 has px = 1 and py = 1 and so fills the lower right pixel of each
    // 2 x 2 cell of output channel 0.
    GGML_ASSERT(x->ne[2] % (r * r) == 0);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2] / (r * r), N = x->ne[3];
    ggml_tensor* t = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W, H, r, C * r * N);  // [W, H, px, (py, c, n)]
    // The permutation puts px before x so that the following reshape can fuse the two into one
    // axis of W * r. The copy is needed because a reshape requires contiguous data.
    t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3));                              // [px, W, H, (py, c, n)]
    t = ggml_reshape_4d(ctx, t, W * r, H, r, C * N);                                   // [(px, x), H, py, (c, n)]
    // The same step for the rows: py moves in front of H, and the final reshape fuses them into H
    // * r.
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));                              // [(px, x), py, H, (c, n)]
    return ggml_reshape_4d(ctx, t, W * r, H * r, C, N);
}

VisionEmbeddings::VisionEmbeddings(const SenseNovaU1Config& config_in) : config(config_in) {
    const int p = (int)config.patch_size, m = (int)config.merge_size;
    // The stride equals the kernel and there is no padding, so the patches do not overlap and each
    // pixel enters exactly one of them.
    blocks["patch_embedding"] =
        std::make_shared<Conv2d>(config.in_channels, config.vision_hidden_size, std::pair<int, int>{p, p},
                                 std::pair<int, int>{p, p}, std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, true);
    // Again stride equals kernel: each m x m group of patches becomes one token of the backbone's
    // width.
    blocks["dense_embedding"] =
        std::make_shared<Conv2d>(config.vision_hidden_size, config.hidden_size, std::pair<int, int>{m, m},
                                 std::pair<int, int>{m, m}, std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, true);
}

ggml_tensor* VisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pos_x, ggml_tensor* pos_y) {
    ggml_context* c = ctx->ctx;
    // Two grids are in play: gw x gh counts patches and tw x th counts tokens. A 512 x 512 image
    // with patch 16 and merge 2 has 32 x 32 patches and 16 x 16 tokens. The divisions are exact
    // because latent_size_problem has refused other sizes.
    const int64_t p = config.patch_size, s = config.image_token_stride();
    const int64_t gw = x->ne[0] / p, gh = x->ne[1] / p, tw = x->ne[0] / s, th = x->ne[1] / s;
    const int64_t cv = config.vision_hidden_size, hidden = config.hidden_size;
    ggml_tensor* y = as<Conv2d>(blocks["patch_embedding"])->forward(ctx, x);  // [gw, gh, cv, 1]
    y = ggml_gelu_erf(c, y);
    // The convolution leaves channels as the slowest axis, but the rotary step turns the channels
    // of one patch at a time and needs them as the fastest axis.
    y = ggml_ext_transpose_cont(c, ggml_reshape_2d(c, y, gw * gh, cv), ctx->cpu_gemm);  // [cv, gw gh]
    // pos_x and pos_y must hold one entry per patch in row-major order, the order in which the
    // flattened grid lists the patches.
    y = apply_rope_2d(ctx, ggml_reshape_3d(c, y, cv, gw * gh, 1), pos_x, pos_y, config.spatial_max_position_embeddings,
                      config.spatial_rope_theta);
    // Back to channels last so that the patches form an image again for the merging convolution.
    // The reshape to gw x gh below is valid only because the patch order was kept.
    y = ggml_ext_transpose_cont(c, ggml_reshape_2d(c, y, cv, gw * gh), ctx->cpu_gemm);              // [gw gh, cv]
    y = as<Conv2d>(blocks["dense_embedding"])->forward(ctx, ggml_reshape_4d(c, y, gw, gh, cv, 1));  // [tw, th, hidden]
    y = ggml_ext_transpose_cont(c, ggml_reshape_2d(c, y, tw * th, hidden), ctx->cpu_gemm);
    // The tokens come out row by row as well, which build_generation relies on when it derives row
    // and column from a token's index.
    ggml_tensor* tokens = ggml_reshape_3d(c, y, hidden, tw * th, 1);
    ggml_set_name(tokens, "snu15.image_tokens");
    return tokens;
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden, int64_t freq_dim) : freq_dim(freq_dim) {
    blocks["mlp.0"] = std::make_shared<Linear>(freq_dim, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // The timestep goes in with a factor of 1, so callers pass it as it is, without scaling it to
    // 1000 steps. The noise scale takes the same path in its own instance of this class.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, (int)freq_dim, 10000, 1.0f);  // [freq_dim, N]
    e = as<Linear>(blocks["mlp.0"])->forward(ctx, e);
    // Overwrites the first layer's output, which is not read again.
    e = ggml_silu_inplace(ctx->ctx, e);
    return as<Linear>(blocks["mlp.2"])->forward(ctx, e);
}

PixelDecoder::PixelDecoder(const SenseNovaU1Config& config) {
    const std::pair<int, int> k{3, 3}, one{1, 1};
    // Kernel 3 with padding 1 and stride 1 keeps the grid size, so all enlargement comes from the
    // shuffles. The input is hidden_size / 4 wide because the first shuffle has already spread the
    // channels over 2 x 2 pixels.
    blocks["conv1"] = std::make_shared<Conv2d>(config.hidden_size / 4, kDecoderWidth, k, one, one, one, true);
    blocks["conv2"] = std::make_shared<Conv2d>(kDecoderShuffled, kDecoderOut, k, one, one, one, true);
}

ggml_tensor* PixelDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    // x is the token grid as an image [W', H', hidden, 1]. A 16 x 16 grid grows to 32 x 32, then
    // 64 x 64, then 512 x 512.
    ggml_tensor* y = pixel_shuffle(c, x, 2);           // [2W', 2H', hidden / 4]
    y = as<Conv2d>(blocks["conv1"])->forward(ctx, y);  // [2W', 2H', 1024]
    y = pixel_shuffle(c, ggml_gelu_erf(c, y), 2);      // [4W', 4H', 256]
    y = as<Conv2d>(blocks["conv2"])->forward(ctx, y);  // [4W', 4H', 192]
    // The last shuffle only rearranges values: each of the 4W' x 4H' positions holds the 8 x 8 x 3
    // values of one block of pixels. No activation follows, so the output is not bounded.
    return pixel_shuffle(c, y, 8);                     // [32W', 32H', 3]
}

// ---------------------------------------------------------------------------------------------
// Language backbone

HostRotaryTables rotary_tables(const SenseNovaU1Config& config, const std::vector<float>& pos_t,
                               const std::vector<float>& pos_h, const std::vector<float>& pos_w) {
    // A head of 128 channels is split into 64 for the order axis and 32 each for row and column.
    // Attention::norm_rope cuts the heads at the same places.
    const int e = (int)(config.head_dim / 2), f = (int)(config.head_dim / 4);
    // Joins the per-position rows into one array with the position as the slowest axis, as the
    // tensors in upload_tables expect. The reserve assumes rows of equal length, and the guard
    // keeps rows[0] from being read when there are no positions.
    auto flat = [](const std::vector<std::vector<float>>& rows) {
        std::vector<float> out;
        out.reserve(rows.empty() ? 0 : rows.size() * rows[0].size());
        for (const auto& r : rows) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    HostRotaryTables t;
    // The order axis uses the language model's base, the two image axes the spatial one. Each
    // position gives one 2 x 2 matrix per channel pair, so 64 channels take 32 matrices or 128
    // floats.
    t.t = flat(tavrin::rope::axis_rope(pos_t, e, config.rope_theta));
    t.h = flat(tavrin::rope::axis_rope(pos_h, f, config.spatial_rope_theta));
    t.w = flat(tavrin::rope::axis_rope(pos_w, f, config.spatial_rope_theta));
    return t;
}

Attention::Attention(const SenseNovaU1Config& config_in, int layer) : config(config_in), layer(layer) {
    // The joint width of the heads, q, need not equal the hidden size; o_proj brings it back to H.
    const int64_t H = config.hidden_size, q = config.num_heads * config.head_dim,
                  kv = config.num_kv_heads * config.head_dim, half = config.head_dim / 2;
    // Both sets of projections live in one Attention, which forward selects from by mode. That is
    // how image tokens can use their own weights and still attend to the prompt's keys and values.
    for (const char* s : {"", "_mot_gen"}) {
        const std::string sfx = s;
        blocks["q_proj" + sfx] = std::make_shared<Linear>(H, q, false);
        blocks["k_proj" + sfx] = std::make_shared<Linear>(H, kv, false);
        blocks["v_proj" + sfx] = std::make_shared<Linear>(H, kv, false);
        blocks["o_proj" + sfx] = std::make_shared<Linear>(q, H, false);
    }
    for (const char* name : {"q_norm", "k_norm", "q_norm_hw", "k_norm_hw", "q_norm_mot_gen", "k_norm_mot_gen",
                             "q_norm_hw_mot_gen", "k_norm_hw_mot_gen"}) {
        // The norms are half a head wide: the order half and the image half of each head are
        // normalised separately, with their own weights for queries, keys and modes.
        blocks[name] = std::make_shared<tavrin::llm::LLMRMSNorm>(half, config.rms_norm_eps, false);
    }
}

ggml_tensor* Attention::norm_rope(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe,
                                  const std::string& norm, const std::string& norm_hw) {
    ggml_context* c = ctx->ctx;
    const int64_t d = config.head_dim, e = d / 2, f = e / 2;
    // Channels 0 .. 63 of each head belong to the order axis. They are copied out because the view
    // has gaps between its rows.
    ggml_tensor* a = as<tavrin::llm::LLMRMSNorm>(blocks[norm])->forward(ctx, ggml_cont(c, channels(c, x, 0, e)));
    // Channels 64 .. 127 are normalised together and only afterwards split into row and column
    // parts. Normalising the two quarters apart would give other values.
    ggml_tensor* b = as<tavrin::llm::LLMRMSNorm>(blocks[norm_hw])->forward(ctx, ggml_cont(c, channels(c, x, e, e)));
    a = tavrin::rope::apply_rope(ctx, a, pe.t, false);                                   // [e, L, heads]
    ggml_tensor* bh = tavrin::rope::apply_rope(ctx, channels(c, b, 0, f), pe.h, false);  // [f, L, heads]
    ggml_tensor* bw = tavrin::rope::apply_rope(ctx, channels(c, b, f, f), pe.w, false);
    // The parts go back in the order they were cut: order, row, column. The result has tokens
    // before heads, unlike x, which came in as [d, heads, L, N].
    return ggml_ext_concat(c, ggml_ext_concat(c, a, bh, 0, ctx->cpu_gemm), bw, 0, ctx->cpu_gemm);  // [d, L, heads]
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, ggml_tensor* mask,
                                Mode mode, PrefixAccess& prefix) {
    ggml_context* c = ctx->ctx;
    // The mode decides both the weights and the direction of data: understanding writes this
    // layer's keys and values out, generation reads them in.
    const std::string s = suffix(mode);
    const int64_t d = config.head_dim, heads = config.num_heads, kvh = config.num_kv_heads, L = x->ne[1];
    ggml_tensor* q = as<Linear>(blocks["q_proj" + s])->forward(ctx, x);                            // [heads d, L, 1]
    ggml_tensor* k = as<Linear>(blocks["k_proj" + s])->forward(ctx, x);                            // [kvh d, L, 1]
    ggml_tensor* v = as<Linear>(blocks["v_proj" + s])->forward(ctx, x);                            // [kvh d, L, 1]
    q = norm_rope(ctx, ggml_reshape_4d(c, q, d, heads, L, 1), pe, "q_norm" + s, "q_norm_hw" + s);  // [d, L, heads]
    k = norm_rope(ctx, ggml_reshape_4d(c, k, d, kvh, L, 1), pe, "k_norm" + s, "k_norm_hw" + s);    // [d, L, kvh]
    // Gives names such as "<cache_key>.0.k". build_graph looks for exactly this name of layer 0 to
    // decide whether a prompt is cached, so the two must change together.
    const std::string name = prefix.cache_key + "." + std::to_string(layer);
    ggml_tensor* keys = k;
    // Values are neither normalised nor rotated. They keep heads before tokens, [d, kvh, L, 1],
    // while the keys now have tokens before heads.
    ggml_tensor* values = ggml_reshape_4d(c, v, d, kvh, L, 1);
    if (mode == Mode::understanding) {
        // The cache serves later graphs. The keys go in already normalised and rotated, so a later
        // step uses them without knowing the prompt's positions, whereas the values go in as the
        // flat projection.
        if (ctx->cache_tensor) {
            ctx->cache_tensor(name + ".k", k);
            ctx->cache_tensor(name + ".v", v);
        }
        // `keep` hands the same tensors to a generation pass in the graph being built. Entries are
        // appended in layer order, so the index in the list is the layer.
        if (prefix.keep != nullptr) {
            prefix.keep->emplace_back(k, v);
        }
    } else {
        ggml_tensor* pk = nullptr;
        ggml_tensor* pv = nullptr;
        // A list handed in takes precedence, and the cache is then not consulted at all, not even
        // when the list is too short.
        if (prefix.given != nullptr) {
            if ((size_t)layer < prefix.given->size()) {
                pk = (*prefix.given)[(size_t)layer].first;
                pv = (*prefix.given)[(size_t)layer].second;
            }
        } else if (ctx->get_cached_tensor) {
            pk = ctx->get_cached_tensor(name + ".k");
            pv = ctx->get_cached_tensor(name + ".v");
        }
        // Keys are stored as [d, Lp, kvh] and values flat as [d * kvh, Lp], hence the different
        // dimensions tested. The types must agree too, because the concatenations below need equal
        // types. A mismatch counts as missing, and the null result travels up through the block
        // and the model to the runner.
        if (pk == nullptr || pv == nullptr || pk->ne[0] != d || pk->ne[2] != kvh || pv->ne[0] != d * kvh ||
            pv->ne[1] != pk->ne[1] || pk->type != k->type || pv->type != v->type) {
            prefix.missing = true;
            return nullptr;
        }
        const int64_t Lp = pk->ne[1];
        // The prompt comes first in both lists, so key i and value i belong to the same token. The
        // axis differs, 1 for keys and 2 for values, because the layouts differ. A prompt of 20
        // tokens and 256 image tokens give 276 keys for 256 queries.
        keys = ggml_ext_concat(c, pk, k, 1, ctx->cpu_gemm);  // [d, Lp + L, kvh]
        values =
            ggml_ext_concat(c, ggml_reshape_4d(c, pv, d, kvh, Lp, 1), values, 2, ctx->cpu_gemm);  // [d, kvh, Lp + L, 1]
    }
    // Queries come from the current tokens only, so the output has L rows even when the keys
    // include the prompt. The mask is the causal one for the prompt and null for the image.
    ggml_tensor* o = ggml_ext_attention_ext(c, ctx->backend, q, keys, values, heads, mask, true,
                                            ctx->flash_attn_enabled, 1.0f, false);  // [heads d, L, 1]
    return as<Linear>(blocks["o_proj" + s])->forward(ctx, o);
}

TransformerBlock::TransformerBlock(const SenseNovaU1Config& config, int layer) {
    // The attention is a single child that holds both weight sets, while the MLP and the norms are
    // separate children per mode. The names follow the weight file, where the suffix sits on the
    // projection inside self_attn.
    blocks["self_attn"] = std::make_shared<Attention>(config, layer);
    blocks["mlp"] = std::make_shared<tavrin::llm::MLP>(config.hidden_size, config.intermediate_size, false, 0);
    blocks["mlp_mot_gen"] = std::make_shared<tavrin::llm::MLP>(config.hidden_size, config.intermediate_size, false, 0);
    for (const char* name : {"input_layernorm", "input_layernorm_mot_gen", "post_attention_layernorm",
                             "post_attention_layernorm_mot_gen"}) {
        blocks[name] = std::make_shared<tavrin::llm::LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, false);
    }
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe,
                                       ggml_tensor* mask, Mode mode, PrefixAccess& prefix) {
    ggml_context* c = ctx->ctx;
    const std::string s = suffix(mode);
    ggml_tensor* h = as<tavrin::llm::LLMRMSNorm>(blocks["input_layernorm" + s])->forward(ctx, x);
    ggml_tensor* a = as<Attention>(blocks["self_attn"])->forward(ctx, h, pe, mask, mode, prefix);
    // Generation without the prompt's keys and values ends here, before the null tensor could
    // reach the residual addition.
    if (a == nullptr) {
        return nullptr;
    }
    // Both residuals take the input from before the norm: x around the attention, r around the
    // MLP.
    ggml_tensor* r = ggml_ext_add_residual(c, a, x);
    ggml_tensor* m = as<tavrin::llm::LLMRMSNorm>(blocks["post_attention_layernorm" + s])->forward(ctx, r);
    m = as<tavrin::llm::MLP>(blocks["mlp" + s])->forward(ctx, m);
    return ggml_ext_add_residual(c, m, r);
}

TextModel::TextModel(const SenseNovaU1Config& config_in) : config(config_in) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        // The index is also passed into the block, since Attention uses it to name its cache
        // entries and to find its pair in a given list.
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, (int)i);
    }
    blocks["norm"] = std::make_shared<tavrin::llm::LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, false);
    blocks["norm_mot_gen"] = std::make_shared<tavrin::llm::LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, false);
}

ggml_tensor* TextModel::embed(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    // Only prompt ids pass through here; image tokens come from VisionEmbeddings at the same
    // width.
    return as<Embedding>(blocks["embed_tokens"])->forward(ctx, ids);
}

ggml_tensor* TextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, const RotaryTables& pe, ggml_tensor* mask,
                                Mode mode, PrefixAccess& prefix) {
    // The first layer that finds no prompt keys returns null and ends the loop, so the layers
    // after it add nothing to the graph.
    for (int64_t i = 0; i < config.num_layers && x != nullptr; ++i) {
        x = as<TransformerBlock>(blocks["layers." + std::to_string(i)])->forward(ctx, x, pe, mask, mode, prefix);
    }
    if (x == nullptr) {
        return nullptr;
    }
    // Each mode has its own final norm, as it has its own norms inside the layers.
    return as<tavrin::llm::LLMRMSNorm>(blocks[mode == Mode::generation ? "norm_mot_gen" : "norm"])->forward(ctx, x);
}

SenseNovaU1Model::SenseNovaU1Model(const SenseNovaU1Config& config_in) : config(config_in) {
    if (!check_sensenova_u1_config(config).empty()) {
        return;  // a refused record builds nothing
    }
    blocks["language_model.model"] = std::make_shared<TextModel>(config);
    blocks["fm_modules.vision_model_mot_gen.embeddings"] = std::make_shared<VisionEmbeddings>(config);
    blocks["fm_modules.timestep_embedder"] =
        std::make_shared<TimestepEmbedder>(config.hidden_size, config.timestep_freq_dim);
    // Without the weights no block is made, and noise_scale_embedder() returns null, which
    // build_graph takes as the sign to skip the step.
    if (config.has_noise_scale_embedder) {
        blocks["fm_modules.noise_scale_embedder"] =
            std::make_shared<TimestepEmbedder>(config.hidden_size, config.timestep_freq_dim);
    }
    blocks["fm_modules.fm_head"] = std::make_shared<PixelDecoder>(config);
}

namespace {

template <typename T>
std::shared_ptr<T> child_block(std::unordered_map<std::string, std::shared_ptr<GGMLBlock>>& blocks, const char* name) {
    // Uses find because operator[] would insert a null block under the missing name. The cast is
    // unchecked, so the name and the type at each call below must match what the constructor
    // stored.
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : std::static_pointer_cast<T>(it->second);
}

}  // namespace

std::shared_ptr<TextModel> SenseNovaU1Model::text_model() {
    return child_block<TextModel>(blocks, "language_model.model");
}
std::shared_ptr<VisionEmbeddings> SenseNovaU1Model::vision_embeddings() {
    return child_block<VisionEmbeddings>(blocks, "fm_modules.vision_model_mot_gen.embeddings");
}
std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::timestep_embedder() {
    return child_block<TimestepEmbedder>(blocks, "fm_modules.timestep_embedder");
}
std::shared_ptr<TimestepEmbedder> SenseNovaU1Model::noise_scale_embedder() {
    return child_block<TimestepEmbedder>(blocks, "fm_modules.noise_scale_embedder");
}
std::shared_ptr<PixelDecoder> SenseNovaU1Model::fm_head() {
    return child_block<PixelDecoder>(blocks, "fm_modules.fm_head");
}

uint64_t prefix_hash(const std::vector<int32_t>& ids) {
    // This is 64-bit FNV-1a over the ids. The bytes are taken by shifting, lowest first, so the
    // result does not depend on the host's byte order: the id 258 feeds 2, 1, 0, 0.
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h = 0xcbf29ce484222325ull;
    for (int32_t id : ids) {
        const uint32_t u = (uint32_t)id;
        for (int b = 0; b < 4; ++b) {
            h = (h ^ ((u >> (8 * b)) & 0xffu)) * kPrime;
        }
    }
    // The number of ids is mixed in last, as one more step of the same kind. An empty list
    // therefore also goes through one multiplication.
    return (h ^ (uint64_t)ids.size()) * kPrime;
}

std::string prefix_cache_key(uint64_t hash) {
    // The stem of a prompt's cache names. Attention appends the layer and ".k" or ".v".
    return "snu15." + std::to_string(hash);
}

float noise_scale(const SenseNovaU1Config& config, int64_t image_tokens) {
    // Grows with the side length of the image rather than its area. With a base of 64 and a
    // maximum of 8, 1024 tokens give sqrt(16) = 4 and a result of 0.5, and from 4096 tokens on the
    // result stays at 1.
    const float v = std::sqrt((float)image_tokens / config.noise_scale_base_tokens);
    return std::min(v, config.noise_scale_max) / config.noise_scale_max;
}

}  // namespace tavrin::sensenova_u1

// ---------------------------------------------------------------------------------------------
// Runner

namespace tavrin::sensenova_u1 {

namespace {

// The node limit has to hold the largest graph, which is the first step of a prompt: the prompt
// pass and the generation pass through all layers, plus the image side.
constexpr size_t kGraphNodes = 65536;

std::vector<int32_t> id_values(const tavrin::Tensor<int>& ids) {
    return std::vector<int32_t>(ids.values().begin(), ids.values().end());
}

const char* kPrefixOutputName = "snu15.prefix.hidden_states";

// Where SenseNova's names sit when its file was given as a stand-alone diffusion model.
constexpr const char* kDiffusionModelPrefix = "model.diffusion_model.";

}  // namespace

SenseNovaU1Runner::Probed SenseNovaU1Runner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed d;
    // Returns the record and its error as one value so that both can be passed through the
    // delegating constructors in a single argument.
    d.config = probe_sensenova_u1_config(catalog, prefix, &d.error);
    return d;
}

// Probes the catalog inside the delegation because the base class takes the probed record before
// the body of any constructor runs.
SenseNovaU1Runner::SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : SenseNovaU1Runner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// A record supplied by the caller is not probed, so it starts with an empty error. It is still
// subject to the configuration check handed to build_network.
SenseNovaU1Runner::SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, const SenseNovaU1Config& config_in,
                                     std::shared_ptr<DeviceResidencyManager> manager)
    : SenseNovaU1Runner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

SenseNovaU1Runner::SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, const Probed& probed,
                                     std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    const std::string P = prefix.empty() ? "" : prefix + ".";
    // An error from probing is kept; the search for misplaced names would only replace it with
    // another message.
    if (init_error_.empty()) {
        // A file given as the stand-alone diffusion model has its names under "model.diffusion_model.",
        // where this runner (whose weights are the main model's) does not look.
        bool own = false, nested = false;
        for (const auto& [name, ts] : tensor_storage_map) {
            // One name in the expected place is enough to accept the file, even if it also holds
            // nested names. The message is set only when every match is nested.
            own =
                own || tavrin::starts_with(name, P + "language_model.") || tavrin::starts_with(name, P + "fm_modules.");
            nested = nested || tavrin::starts_with(name, P + kDiffusionModelPrefix + "language_model.");
        }
        if (nested && !own) {
            init_error_ = std::string(
                              "the SenseNova U1.5 weights were given as the diffusion model (their names sit "
                              "under ") +
                          kDiffusionModelPrefix +
                          "); SenseNova U1.5 is one model holding the language model and the image head: give its "
                          "file or shard index with --model (-m) instead of --diffusion-model";
        }
    }
    tavrin::network_weights::FitOptions fit;
    fit.scope = prefix;
    // Comes last in the constructor, so the more specific message about misplaced names is already
    // in init_error_ when the network is built.
    build_network(tensor_storage_map, prefix, check_sensenova_u1_config, fit);
}

std::string SenseNovaU1Runner::latent_size_problem(int64_t width, int64_t height) const {
    // The floor of 1 keeps the remainders below from dividing by zero if the stride is 0. With a
    // stride of 32, 512 x 768 passes and 520 is refused because 520 % 32 is 8.
    const int64_t s = std::max<int64_t>(config.image_token_stride(), 1);
    if (width < s || height < s || width % s != 0 || height % s != 0) {
        return "the image of " + n(width) + " x " + n(height) + " is not made of whole " + n(s) + " x " + n(s) +
               " tokens";
    }
    return "";
}

std::string SenseNovaU1Runner::check_ids(const tavrin::Tensor<int>& ids) const {
    // The shape is not otherwise used: the ids are read as one flat list, here and in
    // build_prefix.
    if (ids.empty() || ids.dim() < 1 || ids.dim() > 5) {
        return "the prompt's token ids are missing";
    }
    // The limit also bounds the mask in build_prefix, which grows with the square of the length:
    // 1000 ids already need 1,000,000 floats.
    if ((int64_t)ids.numel() > kMaxPromptTokens) {
        return "SenseNova U1.5 prompt token count " + n((int64_t)ids.numel()) + " is outside [1, " +
               n(kMaxPromptTokens) + "]";
    }
    for (size_t i = 0; i < ids.values().size(); ++i) {
        const int id = ids.values()[i];
        // An id serves as a row index into the embedding table, so anything outside 0 ..
        // vocab_size - 1 has no row. The first offending id is reported with its position.
        if (id < 0 || (int64_t)id >= config.vocab_size) {
            return "the prompt's token id " + std::to_string(id) + " (position " + std::to_string(i) +
                   ") is outside the vocabulary of " + n(config.vocab_size);
        }
    }
    return "";
}

std::string SenseNovaU1Runner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                            const tavrin::Tensor<int>& ids) const {
    using namespace tavrin::diffusion_inputs;
    // Has to come first, since the later checks compare against the configuration of a network
    // that was built.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    if (x.empty() || x.dim() < 1 || x.dim() > 5) {
        return "the image must have 1 to 5 dimensions";
    }
    const auto xe = ggml_extents(x);
    // The general shape is tested before the size, so that the size message is only given for a
    // single three-channel image.
    std::string problem = single_latent_problem(xe, config.in_channels, "image");
    if (problem.empty()) {
        problem = latent_size_problem(xe[0], xe[1]);
    }
    if (!problem.empty()) {
        return problem;
    }
    // The count is tested before the value is read. A NaN or infinite timestep would pass into
    // output_scale_ and from there into every pixel.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required, got " + n((int64_t)timesteps.numel()) + " values";
    }
    return check_ids(ids);
}

tavrin::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const DiffusionParams& params) {
    // The inputs are tested in the order in which they are dereferenced. Each later test runs only
    // while no error is set, so `extra` is not read when it is null.
    std::string error = missing_diffusion_inputs(params);
    const SenseNovaU1Extra* extra = diffusion_extra<SenseNovaU1Extra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no SenseNova U1.5 record (the prompt's token ids)";
    }
    if (error.empty() && extra->input_ids == nullptr) {
        error = "the prompt's token ids are missing";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *extra->input_ids);
}

tavrin::Tensor<float> SenseNovaU1Runner::cached_tensor(const std::string& name) {
    ggml_tensor* t = runner_cache().get(name);
    // The bytes are copied straight into a float tensor, which is only right for contiguous F32
    // data. Anything else, like an unknown name, gives an empty tensor.
    if (t == nullptr || t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) {
        return {};
    }
    // Keeps ggml's order of extents and always has four dimensions, so that its size matches
    // ggml_nbytes.
    tavrin::Tensor<float> out({t->ne[0], t->ne[1], t->ne[2], t->ne[3]});
    ggml_backend_tensor_get(t, out.values().data(), 0, ggml_nbytes(t));
    return out;
}

RotaryTables SenseNovaU1Runner::upload_tables(PassInputs& pass) {
    // The position lists in `pass` must be filled, with equal lengths, before this call. The
    // tables are stored in `pass`, a member of the runner, so the pointers handed over below still
    // refer to live data after this function returns.
    pass.tables = rotary_tables(config, pass.pos_t, pass.pos_h, pass.pos_w);
    const int64_t L = (int64_t)pass.pos_t.size(), e = config.head_dim / 2, f = config.head_dim / 4;
    ggml_context* g = compute_ctx();
    RotaryTables pe;
    // One 2 x 2 matrix per channel pair and position. For 10 tokens and heads of 128 the order
    // table holds 2 * 2 * 32 * 10 = 1280 floats, which must equal the size of the flattened host
    // table.
    pe.t = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, e / 2, L);
    pe.h = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, f / 2, L);
    pe.w = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, f / 2, L);
    set_backend_tensor_data(pe.t, pass.tables.t.data());  // F32 [2, 2, 32, L]
    set_backend_tensor_data(pe.h, pass.tables.h.data());  // F32 [2, 2, 16, L]
    set_backend_tensor_data(pe.w, pass.tables.w.data());  // F32 [2, 2, 16, L]
    return pe;
}

ggml_tensor* SenseNovaU1Runner::build_prefix(GGMLRunnerContext* rc, const tavrin::Tensor<int>& ids,
                                             const std::string& key,
                                             std::vector<std::pair<ggml_tensor*, ggml_tensor*>>* kv) {
    ggml_context* g = compute_ctx();
    const int64_t L = (int64_t)ids.numel();
    ggml_tensor* ids_t = ggml_reshape_1d(g, make_input_tensor(ids), L);  // I32 [L]
    // The prompt and the image each have a PassInputs of their own because one graph can contain
    // both passes; sharing it would overwrite the first pass's data.
    PassInputs& pass = prefix_pass_;
    pass.pos_t.resize((size_t)L);
    for (int64_t i = 0; i < L; ++i) {
        // Prompt tokens are numbered 0 .. L - 1 on the order axis and sit at row 0, column 0 on
        // the image axes.
        pass.pos_t[(size_t)i] = (float)i;
    }
    pass.pos_h.assign((size_t)L, 0.0f);
    pass.pos_w.assign((size_t)L, 0.0f);
    const RotaryTables pe = upload_tables(pass);
    // Starts with everything visible and then hides the keys after each query. For L = 3 the rows
    // are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0).
    pass.mask.assign((size_t)(L * L), 0.0f);
    for (int64_t q = 0; q < L; ++q) {
        for (int64_t k = q + 1; k < L; ++k) {
            // Keys are the fastest axis, matching ne[0] of the mask tensor. Exchanging q and k
            // would let tokens see only what follows them.
            pass.mask[(size_t)(q * L + k)] = -INFINITY;
        }
    }
    ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, L, L);
    ggml_set_name(mask, "snu15.prefix.attention_mask");
    set_backend_tensor_data(mask, pass.mask.data());  // F32 [L keys, L queries]
    PrefixAccess access;
    access.cache_key = key;
    // May be null, in which case the keys and values go to the cache alone.
    access.keep = kv;
    TextModel& text = *network_->text_model();
    ggml_tensor* x = text.embed(rc, ids_t);  // [hidden, L, 1]
    return text.forward(rc, x, pe, mask, Mode::understanding, access);
}

ggml_tensor* SenseNovaU1Runner::build_generation(GGMLRunnerContext* rc, ggml_tensor* tokens, int64_t grid_w,
                                                 int64_t prompt_len, PrefixAccess& prefix) {
    const int64_t count = tokens->ne[1];
    PassInputs& pass = image_pass_;
    // All image tokens share one place on the order axis, the one right after the prompt: a prompt
    // of 20 tokens uses 0 .. 19 and the image takes 20. Row and column alone tell the tokens
    // apart.
    pass.pos_t.assign((size_t)count, (float)prompt_len);
    pass.pos_h.resize((size_t)count);
    pass.pos_w.resize((size_t)count);
    for (int64_t i = 0; i < count; ++i) {
        // With a grid 16 wide, token 35 lies in row 2, column 3. Both count from 0 at the top left
        // corner.
        pass.pos_h[(size_t)i] = (float)(i / grid_w);
        pass.pos_w[(size_t)i] = (float)(i % grid_w);
    }
    const RotaryTables pe = upload_tables(pass);
    // The null mask lets each image token see the whole prompt and all image tokens. The result is
    // null when a layer finds no prompt keys.
    return network_->text_model()->forward(rc, tokens, pe, nullptr, Mode::generation, prefix);
}

tavrin::Tensor<float> SenseNovaU1Runner::compute_prefix(int n_threads, const tavrin::Tensor<int>& ids) {
    // check_ids needs the vocabulary size of a built network, so the state of the network is
    // looked at first.
    std::string error = init_ok_ ? check_ids(ids) : "the network was not built: " + init_error_;
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const uint64_t hash = prefix_hash(id_values(ids));
    auto result = GGMLRunner::compute(
        [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = new_graph_custom(kGraphNodes);
            // At most two prompts are held at a time, so a call can alternate between two without
            // recomputing them. A third drops both. Cache and hashes are emptied together, and
            // before the pass is built, because building it registers the new entries.
            if (prefix_hashes_.count(hash) == 0 && prefix_hashes_.size() >= 2) {
                free_cache_ctx_and_buffer();
                prefix_hashes_.clear();
            }
            GGMLRunnerContext rc = get_context(gf);
            ggml_tensor* y = build_prefix(&rc, ids, prefix_cache_key(hash), nullptr);
            ggml_set_name(y, kPrefixOutputName);
            ggml_build_forward_expand(gf, y);
            return gf;
        },
        n_threads, false);
    if (!result.has_value()) {
        LOG_ERROR("SenseNova U1.5 prefix cache computation failed");
        return {};
    }
    // Recorded only after the run succeeded; a prompt whose pass failed must not look cached.
    prefix_hashes_.insert(hash);
    ++prefix_computations_;
    return take_output_tensor(std::move(result), 3);
}

tavrin::Tensor<float> SenseNovaU1Runner::compute_generation(int n_threads, const tavrin::Tensor<float>& tokens,
                                                            int64_t grid_w, const tavrin::Tensor<int>& ids) {
    std::string error = init_ok_ ? check_ids(ids) : "the network was not built: " + init_error_;
    const auto te = tavrin::diffusion_inputs::ggml_extents(tokens);
    // The tokens must be [hidden, n, 1] with n a multiple of the grid width: 20 tokens on a grid 8
    // wide leave 4 over and are refused. grid_w is tested before it is used as a divisor.
    if (error.empty() && (tokens.empty() || tokens.dim() > 3 || te[0] != config.hidden_size || grid_w < 1 ||
                          te[1] % grid_w != 0 || te[2] != 1)) {
        error = "the image tokens " + tavrin::diffusion_inputs::shape_text(te) + " are not a grid " + n(grid_w) +
                " wide of width " + n(config.hidden_size);
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const std::string key = prefix_cache_key(prefix_hash(id_values(ids)));
    // Cleared for each call, since the graph builder below only ever sets it.
    prefix_missing_ = false;
    auto result = GGMLRunner::compute(
        [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = new_graph_custom(kGraphNodes);
            GGMLRunnerContext rc = get_context(gf);
            ggml_tensor* t = make_input_tensor(tokens);  // F32 [hidden, n, 1]
            t = ggml_reshape_3d(compute_ctx(), t, te[0], te[1], 1);
            PrefixAccess access;
            // `given` stays null, so the layers take the prompt from the cache and nowhere else.
            access.cache_key = key;
            ggml_tensor* y = build_generation(&rc, t, grid_w, (int64_t)ids.numel(), access);
            if (y == nullptr) {
                prefix_missing_ = true;
                return nullptr;
            }
            ggml_build_forward_expand(gf, y);
            return gf;
        },
        n_threads, false);
    // Tested before the result is looked at, to report the missing prompt pass by name rather than
    // as a general failure.
    if (prefix_missing_) {
        LOG_ERROR("%s: the prompt's keys and values (%s) are not cached; its prefix pass must run first",
                  get_desc().c_str(), key.c_str());
        return {};
    }
    return take_output_tensor(std::move(result), 3);
}

tavrin::Tensor<float> SenseNovaU1Runner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                 const tavrin::Tensor<float>& timesteps,
                                                 const tavrin::Tensor<int>& input_ids) {
    const std::string error = check_inputs(x, timesteps, input_ids);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    // Both flags are set while the graph is built and read after the run, so they must not carry
    // over from an earlier call.
    prefix_missing_ = false;
    last_graph_ran_prefix_ = false;
    auto result = GGMLRunner::compute([&]() { return build_graph(x, timesteps, input_ids); }, n_threads, false);
    if (prefix_missing_) {
        LOG_ERROR("%s: the prompt's keys and values are neither cached nor computed in this step", get_desc().c_str());
        return {};
    }
    if (!result.has_value()) {
        if (last_graph_ran_prefix_) {
            LOG_ERROR("SenseNova U1.5 prefix cache computation failed");
        }
        return {};
    }
    // Only now are the new entries known to hold computed values, so the hash becomes valid here
    // and not in build_graph.
    if (last_graph_ran_prefix_) {
        prefix_hashes_.insert(pending_hash_);
        ++prefix_computations_;
    }
    // Gives the output as many dimensions as the caller's image had.
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

ggml_cgraph* SenseNovaU1Runner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                            const tavrin::Tensor<int>& input_ids) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    const SenseNovaU1Config& c = config;
    const int64_t p = c.patch_size, s = c.image_token_stride();
    const auto xe = tavrin::diffusion_inputs::ggml_extents(x);
    const int64_t W = xe[0], H = xe[1], gw = W / p, gh = H / p, tw = W / s, th = H / s, count = tw * th;
    ggml_tensor* x_t = ggml_reshape_4d(g, make_input_tensor(x), W, H, c.in_channels, 1);  // F32 [W, H, 3, 1]
    ggml_tensor* t_t = ggml_reshape_1d(g, make_input_tensor(timesteps), 1);               // F32 [1]

    // The prompt's keys and values: cached by an earlier step of this generation, or computed here.
    // The test runs now, after the runner was started for the generation (which drops what an
    // earlier generation left).
    const uint64_t hash = prefix_hash(id_values(input_ids));
    const std::string key = prefix_cache_key(hash);
    // Both tests are needed: the set survives when the runner drops its cache, and then only the
    // lookup shows that the tensors are gone. Layer 0 stands for all layers, which are stored in
    // the same pass.
    const bool hit = prefix_hashes_.count(hash) != 0 && runner_cache().get(key + ".0.k") != nullptr;
    GGMLRunnerContext rc = get_context(gf);
    // access.given points at this local list, so it has to live until build_generation has
    // returned.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> kv;
    PrefixAccess access;
    access.cache_key = key;
    if (!hit) {
        // The same limit of two prompts as in compute_prefix, applied before the new entries are
        // registered.
        if (prefix_hashes_.size() >= 2) {
            free_cache_ctx_and_buffer();
            prefix_hashes_.clear();
        }
        // The returned hidden states are not used; generation needs only the keys and values
        // collected in kv.
        build_prefix(&rc, input_ids, key, &kv);
        access.given = &kv;
        // Held back until compute has seen the run succeed and moves it into prefix_hashes_.
        pending_hash_ = hash;
        last_graph_ran_prefix_ = true;
    }

    // Vision positions: the column and row of every patch, row by row.
    vision_pos_x_.resize((size_t)(gw * gh));
    vision_pos_y_.resize((size_t)(gw * gh));
    for (int64_t i = 0; i < gw * gh; ++i) {
        // These are patch positions, finer than the token positions in build_generation. With 32
        // patches per row, patch 70 has column 6 and row 2.
        vision_pos_x_[(size_t)i] = (int32_t)(i % gw);
        vision_pos_y_[(size_t)i] = (int32_t)(i / gw);
    }
    ggml_tensor* pos_x = ggml_new_tensor_1d(g, GGML_TYPE_I32, gw * gh);
    ggml_tensor* pos_y = ggml_new_tensor_1d(g, GGML_TYPE_I32, gw * gh);
    ggml_set_name(pos_x, "snu15.vision.position_x");
    ggml_set_name(pos_y, "snu15.vision.position_y");
    set_backend_tensor_data(pos_x, vision_pos_x_.data());
    set_backend_tensor_data(pos_y, vision_pos_y_.data());

    ggml_tensor* img = network_->vision_embeddings()->forward(&rc, x_t, pos_x, pos_y);  // [hidden, n, 1]
    ggml_tensor* temb = network_->timestep_embedder()->forward(&rc, t_t);               // [hidden, 1]
    // One embedding [hidden, 1, 1] is added to every token by broadcasting. The timestep enters
    // the backbone only through this sum, so the prompt pass stays valid for all steps.
    img = ggml_add(g, img, ggml_reshape_3d(g, temb, c.hidden_size, 1, 1));
    if (auto noise = network_->noise_scale_embedder()) {
        // The value depends on the number of tokens, not on the timestep, and is therefore the
        // same in each step of an image.
        noise_scale_value_[0] = noise_scale(c, count);
        ggml_tensor* v = ggml_new_tensor_1d(g, GGML_TYPE_F32, 1);
        ggml_set_name(v, "snu15.noise_scale");
        set_backend_tensor_data(v, noise_scale_value_.data());
        img = ggml_add(g, img, ggml_reshape_3d(g, noise->forward(&rc, v), c.hidden_size, 1, 1));
    }
    ggml_tensor* y = build_generation(&rc, img, tw, (int64_t)input_ids.numel(), access);
    // The half-built graph is given up, and compute reports the reason from the flag.
    if (y == nullptr) {
        prefix_missing_ = true;
        return nullptr;
    }
    // The tokens go back to channels last so that they can be read as a tw x th image. This relies
    // on the row-major order they have kept since the embedding.
    y = ggml_ext_transpose_cont(g, ggml_reshape_2d(g, y, c.hidden_size, count), rc.cpu_gemm);  // [n, hidden]
    ggml_tensor* d =
        network_->fm_head()->forward(&rc, ggml_reshape_4d(g, y, tw, th, c.hidden_size, 1));  // [W, H, 3, 1]
    // The decoder predicts the finished image d, and the output is the rate that carries x to d in
    // the remaining time 1 - t. At t = 0.75 the difference is multiplied by 4. Near t = 1 the
    // floor min_one_minus_t keeps the divisor away from zero: a floor of 0.05 would cap the factor
    // at 20.
    output_scale_ = 1.0f / std::max(1.0f - timesteps.values()[0], c.min_one_minus_t);
    ggml_tensor* out = ggml_scale(g, ggml_sub(g, d, x_t), output_scale_);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::sensenova_u1
