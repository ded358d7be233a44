/*
 * Reads the shapes of a weight catalog into a size record, builds a text-conditioned image
 * transformer from that record, and turns host tensors into one compute graph per call. Text
 * features are pooled over their layers into text tokens. They run through the trunk beside the
 * image's patch tokens, and the trunk's image output then conditions a stage that works on the
 * pixels themselves. The record has to pass its checks before a network is built, because block
 * widths, head counts and table sizes are computed from it without further tests. Text comes
 * before image wherever the two are joined, and the rotary table, the concatenations and the later
 * splits all depend on that order.
 */
#include "model/diffusion/iris.h"

#include <cmath>
#include <memory>
#include <vector>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/pid.h"

namespace tavrin::iris {

namespace {

// Passed to every RMSNorm constructed below, so a change here shifts the text path, the trunk and
// the pixel stage together.
constexpr float kNormEps = 1e-6f;

using tavrin::graph_prelude::as;

const char* const kUnsupported = "Iris-3B: unsupported checkpoint configuration";

// h * (1 + scale) + shift, shift and scale [dim, 1, B].
ggml_tensor* modulate(ggml_context* c, ggml_tensor* h, ggml_tensor* shift, ggml_tensor* scale) {
    // ggml broadcasts the second operand, so h stays first. The scale is stored as an offset from
    // one: scale 0 and shift 0 return h unchanged, while scale 0.5 and shift 1 turn 2 into 4. The
    // pixel stage passes full-size shifts and scales, for which nothing is broadcast.
    return ggml_add(c, ggml_mul(c, h, ggml_scale_bias(c, scale, 1.0f, 1.0f)), shift);
}

// Tokens [o, o + n) of x [dim, L, B], contiguous.
ggml_tensor* tokens(ggml_context* c, ggml_tensor* x, int64_t o, int64_t n) {
    // The offset is in bytes, so the token index is multiplied by the stride of axis 1. With 300
    // text tokens in front, o = 300 starts the view at the first image token. The copy gives later
    // reshapes the contiguous memory they require.
    return ggml_cont(c, ggml_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (size_t)o * x->nb[1]));
}

// Whether every character of `s` is a decimal digit (and there is one).
bool decimal(const std::string& s) {
    // The empty test is needed because find_first_not_of also returns npos for an empty string,
    // which would otherwise pass as a number.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

IrisProbe probe_iris_config(const TensorStorageMap& catalog, const std::string& prefix) {
    // `usable` starts out false and is set just before the final return, so each early return
    // below yields a refused probe with its reason in `error`.
    IrisProbe r;
    IrisConfig& c = r.config;
    const std::string base = prefix + ".";
    const TensorStorage* found = nullptr;
    // Each successful call moves `found` to another weight, and in() and out() read whatever it
    // points to. A size therefore has to be taken before the next lookup.
    auto lookup = [&](const char* name) {
        auto it = catalog.find(base + name);
        if (it == catalog.end()) {
            r.error = std::string("Iris-3B: missing weight ") + base + name;
            return false;
        }
        found = &it->second;
        return true;
    };
    // ggml lists the innermost extent first, so a linear weight is [inputs, outputs]. For a
    // one-dimensional norm weight ne[0] is the normalised width, and out() falls back to 1.
    auto in = [&]() { return found->ne[0]; };
    auto out = [&]() { return found->n_dims >= 2 ? found->ne[1] : 1; };
    if (!lookup("s_embedder.proj.weight")) {
        return r;
    }
    c.hidden_size = out();
    // A patch token's input holds three channels of a square patch, so 768 inputs give 768 / 3 =
    // 256 pixels and a side of 16.
    c.patch_size = (int64_t)std::sqrt((double)(in() / 3));
    if (!lookup("blocks.0.attn.q_norm_x.weight")) {
        return r;
    }
    c.head_dim = in();
    // A zero head width gives zero heads instead of a division by zero, and check_iris_config then
    // refuses the record. With the usual sizes, 2560 / 128 gives 20 heads, and the key
    // projection's 640 outputs give 640 / 128 = 5 key/value heads below.
    c.num_heads = c.head_dim != 0 ? c.hidden_size / c.head_dim : 0;
    if (!lookup("blocks.0.attn.k_proj_x.weight")) {
        return r;
    }
    c.num_kv_heads = c.head_dim != 0 ? out() / c.head_dim : 0;
    if (!lookup("blocks.0.mlp_x.w1.weight")) {
        return r;
    }
    c.mlp_hidden = out();
    if (!lookup("y_embedder.refiner.proj.weight")) {
        return r;
    }
    c.text_dim = in();
    if (!lookup("y_pos_embedding")) {
        return r;
    }
    c.text_tokens = out();
    if (!lookup("y_embedder.layer_pool.weight")) {
        return r;
    }
    c.text_layers = in();
    if (!lookup("y_embedder.layer_blocks.0.mlp.0.weight")) {
        return r;
    }
    c.layer_mlp_hidden = out();
    if (!lookup("pixel_embedder.proj.weight")) {
        return r;
    }
    c.pixel_dim = out();
    if (!lookup("pixel_blocks.0.compress.weight")) {
        return r;
    }
    c.pixel_hidden = out();
    if (!lookup("pixel_blocks.0.attn.q_norm.weight")) {
        return r;
    }
    // The head count is stored nowhere, but the q norm is as wide as one head: 1280 / 128 gives 10
    // heads.
    c.pixel_heads = in() != 0 ? c.pixel_hidden / in() : 0;

    // The defaults are cleared because the scan below takes maxima. Each count becomes the highest
    // index seen plus one, so blocks 0 and 23 alone already give a depth of 24, whatever order the
    // catalog is walked in.
    c.depth = c.dual_depth = c.pixel_depth = 0;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, base)) {
            continue;
        }
        // The prefix and its dot are cut off first, so "blocks" must be the first part of the
        // remaining name. Names such as "y_embedder.layer_blocks.0..." start with another part and
        // are passed over.
        const std::vector<std::string> parts = tavrin::split_string(name.substr(base.size()), '.');
        if (parts.size() < 3 || (parts[0] != "blocks" && parts[0] != "pixel_blocks")) {
            continue;
        }
        // Tested before the index is parsed, so that a name like "blocks.x.norm1" ends the probe
        // with a message that quotes it.
        if (!decimal(parts[1])) {
            r.error = std::string(kUnsupported) + ": the weight " + name + " has a block index that is not a number";
            return r;
        }
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, parts[0] + ".");
        if (!at.error.empty()) {
            r.error = std::string(kUnsupported) + ": " + at.error;
            return r;
        }
        const int64_t count = (int64_t)at.index + 1;
        if (parts[0] == "blocks") {
            c.depth = std::max(c.depth, count);
            // TrunkBlock creates an "adaln_img" bias in dual blocks and a plain "adaln" in single
            // ones, which makes this name the marker of a dual block. IrisModel builds every block
            // below the resulting count as dual.
            if (parts[2] == "adaln_img") {
                c.dual_depth = std::max(c.dual_depth, count);
            }
        } else {
            c.pixel_depth = std::max(c.pixel_depth, count);
        }
    }
    // The feature sizes are pinned here, not merely read. layer_heads keeps its default throughout
    // the probe: the layer blocks have no q/k norms and their fused projection has the same shape
    // for any head count, so no weight reveals it.
    if (c.text_layers != 12 || c.text_dim != 2560 || c.text_tokens != 300) {
        r.error = kUnsupported;
        return r;
    }
    if (!lookup("modulation_cores.adaln_img.weight")) {
        return r;
    }
    // TrunkBlock::forward splits this output into six chunks of hidden_size, a shift, a scale and
    // a gate for each of its two branches. At a width of 2560 that is 15360 outputs.
    if (out() != 6 * c.hidden_size) {
        r.error = kUnsupported;
        return r;
    }
    if (!lookup("pixel_blocks.0.adaln.weight")) {
        return r;
    }
    // Four values per channel of each pixel in a patch: 4 * 16 * 16 * 16 = 16384 for 16 channels
    // and a patch side of 16. This also cross-checks the patch size derived from the patch
    // embedder.
    if (out() != 4 * c.pixel_dim * c.patch_size * c.patch_size) {
        r.error = kUnsupported;
        return r;
    }
    r.error = check_iris_config(c);
    if (!r.error.empty()) {
        return r;
    }
    r.usable = true;
    LOG_VERBOSE("iris: hidden_size = %lld, depth = %lld, dual_depth = %lld, heads = %lld/%lld, pixel_depth = %lld",
                (long long)c.hidden_size, (long long)c.depth, (long long)c.dual_depth, (long long)c.num_heads,
                (long long)c.num_kv_heads, (long long)c.pixel_depth);
    return r;
}

// Runs at the end of a probe and again through build_network, so a record supplied by a caller
// meets the same conditions as a detected one. The first problem found is the one reported.
std::string check_iris_config(const IrisConfig& c) {
    auto n = [](int64_t v) { return std::to_string(v); };
    const std::string head = std::string(kUnsupported) + ": ";
    const int64_t extents[] = {c.hidden_size, c.head_dim,     c.num_heads,   c.num_kv_heads,    c.mlp_hidden,
                               c.patch_size,  c.text_dim,     c.text_tokens, c.text_layers,     c.layer_heads,
                               c.pixel_dim,   c.pixel_hidden, c.pixel_heads, c.layer_mlp_hidden};
    // This has to come first, since the tests further down take remainders by head counts and
    // would divide by zero.
    for (int64_t e : extents) {
        if (e < 1) {
            return head + "sizes must be positive (hidden " + n(c.hidden_size) + ", heads " + n(c.num_heads) + "/" +
                   n(c.num_kv_heads) + " of " + n(c.head_dim) + ", patch " + n(c.patch_size) + ", pixel " +
                   n(c.pixel_dim) + "/" + n(c.pixel_hidden) + " with " + n(c.pixel_heads) + " heads)";
        }
    }
    // Zero blocks are accepted, so a network may have no trunk or no pixel blocks. The dual blocks
    // are counted within the depth, hence the bound by it.
    if (c.depth < 0 || c.dual_depth < 0 || c.dual_depth > c.depth || c.pixel_depth < 0 ||
        c.depth >= tavrin::kMaxWeightBlockIndex || c.pixel_depth >= tavrin::kMaxWeightBlockIndex) {
        return head + "block counts " + n(c.depth) + " (" + n(c.dual_depth) + " dual) and " + n(c.pixel_depth) +
               " do not describe a network";
    }
    // The multiple of 4 comes from rope_2d, which spends four head values per frequency: one pair
    // turned by the column and one by the row. A head of 128 gets 32 frequencies.
    if (c.hidden_size != c.num_heads * c.head_dim || c.head_dim % 4 != 0) {
        return head + "the trunk width " + n(c.hidden_size) + " is not " + n(c.num_heads) + " heads of " +
               n(c.head_dim) + " (a positive multiple of 4)";
    }
    // Grouped attention shares one key/value head among num_heads / num_kv_heads query heads, 20 /
    // 5 = 4 with the default sizes, so the division must leave no remainder.
    if (c.num_heads % c.num_kv_heads != 0) {
        return head + n(c.num_kv_heads) + " key/value heads do not divide " + n(c.num_heads) + " heads";
    }
    if (c.pixel_hidden % c.pixel_heads != 0 || (c.pixel_hidden / c.pixel_heads) % 4 != 0) {
        return head + "the pixel width " + n(c.pixel_hidden) + " is not " + n(c.pixel_heads) +
               " heads of a positive multiple of 4";
    }
    if (c.text_dim % c.layer_heads != 0 || c.text_dim % 2 != 0) {
        return head + "the text width " + n(c.text_dim) + " does not split into " + n(c.layer_heads) + " heads";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Text path

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qk_norm)
    : dim(dim), num_heads(num_heads), qk_norm(qk_norm) {
    blocks["qkv"] = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, true);
    // The norms are one head wide and shared by all heads, so they fit q and k only after the
    // split into heads in forward().
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<RMSNorm>(dim / num_heads, kNormEps);
        blocks["k_norm"] = std::make_shared<RMSNorm>(dim / num_heads, kNormEps);
    }
}

ggml_tensor* SelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], B = x->ne[2], d = dim / num_heads;
    ggml_tensor* y = as<Linear>(blocks["qkv"])->forward(ctx, x);  // [3 dim, L, B]
    // Cuts one of the three equal parts out of every row of the fused output. The view keeps y's
    // row stride and therefore has gaps, and ggml reshapes need contiguous data, hence the copy.
    auto third = [&](int i) {
        return ggml_cont(c, ggml_view_3d(c, y, dim, L, B, y->nb[1], y->nb[2], (size_t)i * dim * ggml_element_size(y)));
    };
    ggml_tensor* q = ggml_reshape_4d(c, third(0), d, num_heads, L, B);
    ggml_tensor* k = ggml_reshape_4d(c, third(1), d, num_heads, L, B);
    ggml_tensor* v = ggml_reshape_4d(c, third(2), d, num_heads, L, B);
    // Normalisation runs over the first axis, which is a single head at this point. It has to
    // precede the rotation, which folds the heads into the batch axis.
    if (qk_norm) {
        q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, q);
        k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, k);
    }
    ggml_tensor* o;
    // With a table, q and k arrive at the attention already rotated and split by head while v
    // keeps its [d, heads, L, B] layout, and the flag after the mask is true. Without one, the
    // heads are merged back to full width first and the flag is false. Layout and flag must change
    // together.
    if (pe != nullptr) {
        q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [d, L, heads * B]
        k = tavrin::rope::apply_rope(ctx, k, pe, true);
        o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    } else {
        auto flat = [&](ggml_tensor* t) { return ggml_reshape_3d(c, ggml_cont(c, t), dim, L, B); };
        o = ggml_ext_attention_ext(ctx, flat(q), flat(k), flat(v), num_heads, mask, false, ctx->flash_attn_enabled,
                                   1.0f);
    }
    return as<Linear>(blocks["proj"])->forward(ctx, o);
}

TextBlock::TextBlock(int64_t dim, int64_t num_heads, int64_t mlp_hidden, bool plain_mlp) : plain_mlp(plain_mlp) {
    blocks["norm1"] = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(dim, kNormEps);
    // One switch picks both the MLP kind and the q/k norms: a block with a plain MLP has no norms,
    // a block with the gated MLP has them.
    blocks["attn"] = std::make_shared<SelfAttention>(dim, num_heads, !plain_mlp);
    if (plain_mlp) {
        blocks["mlp.0"] = std::make_shared<Linear>(dim, mlp_hidden, true);
        blocks["mlp.2"] = std::make_shared<Linear>(mlp_hidden, dim, true);
    } else {
        blocks["mlp"] = std::make_shared<tavrin::pid::FeedForward>(dim, mlp_hidden);
    }
}

ggml_tensor* TextBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<RMSNorm>(blocks["norm1"])->forward(ctx, x);
    // The null table means that text blocks attend without rotation. The text tokens receive their
    // positions later, when IrisModel::forward adds the learned embedding.
    x = ggml_add(c, x, as<SelfAttention>(blocks["attn"])->forward(ctx, h, nullptr, mask));
    h = as<RMSNorm>(blocks["norm2"])->forward(ctx, x);
    ggml_tensor* m;
    if (plain_mlp) {
        m = ggml_silu_inplace(c, as<Linear>(blocks["mlp.0"])->forward(ctx, h));
        m = as<Linear>(blocks["mlp.2"])->forward(ctx, m);
    } else {
        m = as<tavrin::pid::FeedForward>(blocks["mlp"])->forward(ctx, h);
    }
    return ggml_add(c, x, m);
}

TextEmbedder::TextEmbedder(const IrisConfig& cfg) : config(cfg) {
    for (int i = 0; i < 2; ++i) {
        blocks["layer_blocks." + std::to_string(i)] =
            std::make_shared<TextBlock>(cfg.text_dim, cfg.layer_heads, cfg.layer_mlp_hidden, true);
    }
    blocks["layer_pool"] = std::make_shared<Linear>(cfg.text_layers, 1, true);
    blocks["refiner.proj"] = std::make_shared<Linear>(cfg.text_dim, cfg.hidden_size, true);
    for (int i = 0; i < 2; ++i) {
        blocks["refiner.blocks." + std::to_string(i)] =
            std::make_shared<TextBlock>(cfg.hidden_size, cfg.num_heads, cfg.mlp_hidden, false);
    }
    blocks["refiner.norm"] = std::make_shared<RMSNorm>(cfg.hidden_size, kNormEps);
}

ggml_tensor* TextEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* text, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t T = text->ne[1], B = text->ne[2];
    // Each token a sequence of its layer vectors.
    ggml_tensor* v = ggml_reshape_3d(c, ggml_cont(c, text), config.text_dim, config.text_layers, T * B);
    // Here the sequence is the layers of one token and the tokens are the batch: 300 tokens of one
    // prompt give [2560, 12, 300]. Tokens cannot see each other in this step, so no padding mask
    // is needed.
    for (int i = 0; i < 2; ++i) {
        v = as<TextBlock>(blocks["layer_blocks." + std::to_string(i)])->forward(ctx, v, nullptr);
    }
    // A Linear mixes along the first axis, so the layer axis is moved there for the pool to take
    // one weighted sum over the 12 layers per feature.
    v = ggml_cont(c, ggml_permute(c, v, 1, 0, 2, 3));                    // [layers, text_dim, T B]
    ggml_tensor* p = as<Linear>(blocks["layer_pool"])->forward(ctx, v);  // [1, text_dim, T B]
    // Drops the pooled axis of length 1 and unfolds the tokens from the batch, so the refiner
    // blocks can attend across tokens and need the mask from here on.
    p = ggml_reshape_3d(c, p, config.text_dim, T, B);
    ggml_tensor* h = as<Linear>(blocks["refiner.proj"])->forward(ctx, p);  // [hidden, T, B]
    for (int i = 0; i < 2; ++i) {
        h = as<TextBlock>(blocks["refiner.blocks." + std::to_string(i)])->forward(ctx, h, mask);
    }
    return as<RMSNorm>(blocks["refiner.norm"])->forward(ctx, h);
}

// ---------------------------------------------------------------------------------------------
// Trunk

TrunkBlock::TrunkBlock(const IrisConfig& cfg, bool dual) : config(cfg), dual(dual) {
    const int64_t D = cfg.hidden_size, kv = cfg.num_kv_heads * cfg.head_dim;
    // A dual block holds two complete sets of weights, "_x" for the image and "_y" for the text,
    // and a single block holds one set with an empty suffix. The pieces build names such as
    // "attn.q_proj_x" and "norm_x1" against "q_proj" and "norm1". The same pieces are used again
    // for lookups below, so both places must agree.
    const std::vector<std::string> suffixes =
        dual ? std::vector<std::string>{"_x", "_y"} : std::vector<std::string>{""};
    const std::string P = dual ? "attn." : "";
    for (const std::string& S : suffixes) {
        blocks[P + "q_proj" + S] = std::make_shared<Linear>(D, D, false);
        blocks[P + "k_proj" + S] = std::make_shared<Linear>(D, kv, false);
        blocks[P + "v_proj" + S] = std::make_shared<Linear>(D, kv, false);
        blocks[P + "q_norm" + S] = std::make_shared<RMSNorm>(cfg.head_dim, kNormEps);
        blocks[P + "k_norm" + S] = std::make_shared<RMSNorm>(cfg.head_dim, kNormEps);
        // The output projection breaks the naming pattern: "attn.proj_x" in a dual block but
        // "attn_proj" in a single one, so it needs a case of its own here and in post_attention.
        blocks[dual ? "attn.proj" + S : "attn_proj"] = std::make_shared<Linear>(D, D, true);
        blocks["attn_gate" + S] = std::make_shared<Linear>(D, D, false);
        blocks["norm" + S + "1"] = std::make_shared<RMSNorm>(D, kNormEps);
        blocks["norm" + S + "2"] = std::make_shared<RMSNorm>(D, kNormEps);
        blocks["attn_post_norm" + S] = std::make_shared<RMSNorm>(D, kNormEps);
        blocks["mlp_post_norm" + S] = std::make_shared<RMSNorm>(D, kNormEps);
        blocks["mlp" + S] = std::make_shared<tavrin::pid::FeedForward>(D, cfg.mlp_hidden);
    }
}

// Registers just the per-block offsets. The large modulation matrices exist once, in IrisModel,
// and each block adds its own bias to their shared output.
void TrunkBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    for (const char* name :
         dual ? std::vector<const char*>{"adaln_img.bias", "adaln_txt.bias"} : std::vector<const char*>{"adaln.bias"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * config.hidden_size);
    }
}

// Projects and normalises one stream but does not rotate it, because a dual block must first join
// both streams to match the rotary table. With the default sizes q has 20 heads, k and v 5 each.
TrunkBlock::QKV TrunkBlock::project_qkv(GGMLRunnerContext* ctx, ggml_tensor* h, const std::string& S) {
    ggml_context* c = ctx->ctx;
    const std::string P = dual ? "attn." : "";
    const int64_t L = h->ne[1], B = h->ne[2], d = config.head_dim;
    QKV r;
    r.q = ggml_reshape_4d(c, as<Linear>(blocks[P + "q_proj" + S])->forward(ctx, h), d, config.num_heads, L, B);
    r.k = ggml_reshape_4d(c, as<Linear>(blocks[P + "k_proj" + S])->forward(ctx, h), d, config.num_kv_heads, L, B);
    r.v = ggml_reshape_4d(c, as<Linear>(blocks[P + "v_proj" + S])->forward(ctx, h), d, config.num_kv_heads, L, B);
    r.q = as<RMSNorm>(blocks[P + "q_norm" + S])->forward(ctx, r.q);
    r.k = as<RMSNorm>(blocks[P + "k_norm" + S])->forward(ctx, r.k);
    return r;
}

ggml_tensor* TrunkBlock::attend(GGMLRunnerContext* ctx, const QKV& j, ggml_tensor* pe) {
    ggml_tensor* q = tavrin::rope::apply_rope(ctx, j.q, pe, true);  // [d, T + N, heads * B]
    ggml_tensor* k = tavrin::rope::apply_rope(ctx, j.k, pe, true);
    // The null mask lets every text and image token attend to every other, padded text positions
    // included. The padding mask acts in the text refiner and has no effect here.
    return ggml_ext_attention_ext(ctx, q, k, j.v, config.num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
}

ggml_tensor* TrunkBlock::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* a,
                                        const std::vector<ggml_tensor*>& m, const std::string& S) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const std::string& name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    // The gate is computed from h, the modulated input that also fed the projections, and not from
    // the residual x. It scales the raw attention output before the projection mixes the channels.
    ggml_tensor* g = ggml_sigmoid(c, as<Linear>(blocks["attn_gate" + S])->forward(ctx, h));
    ggml_tensor* o = as<Linear>(blocks[dual ? "attn.proj" + S : "attn_proj"])->forward(ctx, ggml_mul(c, a, g));
    // Chunks 0 and 1 were spent by the caller on the attention input. Chunk 2 weights the
    // attention branch, 3 and 4 shift and scale the MLP input, and 5 weights the MLP branch. A
    // zero in chunk 2 or 5 removes that branch's contribution and leaves the residual as it was.
    ggml_tensor* r = ggml_add(c, x, ggml_mul(c, norm("attn_post_norm" + S, o), m[2]));
    ggml_tensor* f = modulate(c, norm("norm" + S + "2", r), m[3], m[4]);
    f = norm("mlp_post_norm" + S, as<tavrin::pid::FeedForward>(blocks["mlp" + S])->forward(ctx, f));
    return ggml_add(c, r, ggml_mul(c, f, m[5]));
}

std::pair<ggml_tensor*, ggml_tensor*> TrunkBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                          ggml_tensor* mod_img, ggml_tensor* mod_txt, ggml_tensor* pe) {
    ggml_context* c = ctx->ctx;
    const int64_t T = txt->ne[1], N = img->ne[1];
    // The block's bias has one dimension and is broadcast over the batch, so it has to be the
    // second operand. It is added before the split, which lets one vector of 6 * hidden_size cover
    // all six chunks.
    auto chunks = [&](ggml_tensor* mod, const char* bias) {
        return ggml_ext_chunk(c, ggml_add(c, mod, params[bias]), 6, 0);  // six [hidden, 1, B]
    };
    auto norm = [&](const std::string& name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    if (dual) {
        const std::vector<ggml_tensor*> mx = chunks(mod_img, "adaln_img.bias"), my = chunks(mod_txt, "adaln_txt.bias");
        ggml_tensor* hx = modulate(c, norm("norm_x1", img), mx[0], mx[1]);
        ggml_tensor* hy = modulate(c, norm("norm_y1", txt), my[0], my[1]);
        const QKV x = project_qkv(ctx, hx, "_x"), y = project_qkv(ctx, hy, "_y");
        // Axis 2 is the token axis once the heads are split. Text goes first because the rotary
        // table starts with the text positions; the reverse order would rotate each token by
        // another token's angles.
        const QKV joined = {ggml_ext_concat(c, y.q, x.q, 2, ctx->cpu_gemm),
                            ggml_ext_concat(c, y.k, x.k, 2, ctx->cpu_gemm),
                            ggml_ext_concat(c, y.v, x.v, 2, ctx->cpu_gemm)};
        ggml_tensor* a = attend(ctx, joined, pe);  // [hidden, T + N, B]
        // The joint result is cut at T: the image tokens start there and the text tokens fill 0 to
        // T. Each stream then continues with its own weights, residual and modulation.
        ggml_tensor* new_img = post_attention(ctx, img, hx, tokens(c, a, T, N), mx, "_x");
        ggml_tensor* new_txt = post_attention(ctx, txt, hy, tokens(c, a, 0, T), my, "_y");
        return {new_img, new_txt};
    }
    const std::vector<ggml_tensor*> m = chunks(mod_img, "adaln.bias");
    // The heads are not split yet, so tokens lie on axis 1 here. One set of weights and the image
    // modulation serve both kinds of token.
    ggml_tensor* j = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    ggml_tensor* h = modulate(c, norm("norm1", j), m[0], m[1]);
    ggml_tensor* o = post_attention(ctx, j, h, attend(ctx, project_qkv(ctx, h, ""), pe), m, "");
    // The pair is split again so that dual and single blocks have the same interface. The next
    // single block joins the two once more.
    return {tokens(c, o, T, N), tokens(c, o, 0, T)};
}

// ---------------------------------------------------------------------------------------------
// Pixel stage and network

PixelBlock::PixelBlock(const IrisConfig& cfg) : config(cfg) {
    const int64_t d = cfg.pixel_dim, q = cfg.patch_size * cfg.patch_size;
    blocks["norm1"] = std::make_shared<RMSNorm>(d, kNormEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(d, kNormEps);
    blocks["compress"] = std::make_shared<Linear>(d * q, cfg.pixel_hidden, true);
    blocks["expand"] = std::make_shared<Linear>(cfg.pixel_hidden, d * q, true);
    blocks["adaln"] = std::make_shared<Linear>(cfg.hidden_size, 4 * d * q, true);
    blocks["attn"] = std::make_shared<SelfAttention>(cfg.pixel_hidden, cfg.pixel_heads, true);
    blocks["mlp.fc1"] = std::make_shared<Linear>(d, 4 * d, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(4 * d, d, true);
}

ggml_tensor* PixelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* pix, ggml_tensor* cond, ggml_tensor* pixel_pe) {
    ggml_context* c = ctx->ctx;
    const int64_t d = config.pixel_dim, q = config.patch_size * config.patch_size, N = cond->ne[1], B = cond->ne[2];
    ggml_tensor* m = as<Linear>(blocks["adaln"])->forward(ctx, cond);  // [4 d q, N, B]
    // Each pixel of each patch gets its own four vectors of d values. Their order is scale then
    // shift, for attention and then for the MLP, the reverse of the trunk's shift then scale. That
    // is why modulate() receives mod[1] before mod[0] and mod[3] before mod[2].
    const std::vector<ggml_tensor*> mod = ggml_ext_chunk(c, ggml_reshape_3d(c, m, 4 * d, q, N * B), 4, 0);
    ggml_tensor* h = as<RMSNorm>(blocks["norm1"])->forward(ctx, pix);
    // Flattens the pixels of a patch into one vector, 256 * 16 = 4096 values with the default
    // sizes, and compresses it to a 1280-wide token. Attention then runs over N patches instead of
    // 256 * N pixels.
    ggml_tensor* u = as<Linear>(blocks["compress"])->forward(ctx, ggml_reshape_3d(c, ggml_cont(c, h), d * q, N, B));
    u = as<SelfAttention>(blocks["attn"])->forward(ctx, u, pixel_pe, nullptr);  // across the patches
    ggml_tensor* e = ggml_reshape_3d(c, as<Linear>(blocks["expand"])->forward(ctx, u), d, q, N * B);
    // The modulation acts on the branch output, not on its input, and there is no separate gate:
    // zero scale and shift add the expanded output in full.
    ggml_tensor* r = ggml_add(c, pix, modulate(c, e, mod[1], mod[0]));
    // The per-pixel MLP as one product over the image's q N pixels (K of d and 4 d): grouped by patch,
    // each patch's product would be far too small for the CPU's own product.
    ggml_tensor* f = ggml_reshape_3d(c, as<RMSNorm>(blocks["norm2"])->forward(ctx, r), d, q * N, B);
    f = as<Linear>(blocks["mlp.fc1"])->forward(ctx, f);
    f = as<Linear>(blocks["mlp.fc2"])->forward(ctx, ggml_gelu_erf(c, f));
    // Returns to the per-patch grouping, which the residual r and the per-pixel modulation both
    // use.
    f = ggml_reshape_3d(c, f, d, q, N * B);
    return ggml_add(c, r, modulate(c, f, mod[3], mod[2]));
}

IrisModel::IrisModel(const IrisConfig& cfg) : config(cfg) {
    const int64_t D = cfg.hidden_size, P = cfg.patch_size;
    blocks["s_embedder"] = std::make_shared<tavrin::pid::PatchTokenEmbedder>(3 * P * P, D, false, true);
    blocks["t_embedder"] = std::make_shared<tavrin::pid::PixelDiTTimestepEmbedder>(D, 256);
    blocks["y_embedder"] = std::make_shared<TextEmbedder>(cfg);
    blocks["modulation_cores.adaln_img"] = std::make_shared<Linear>(D, 6 * D, true);
    blocks["modulation_cores.adaln_txt"] = std::make_shared<Linear>(D, 6 * D, true);
    // Dual blocks come first and single ones follow, 8 and then 16 with the default record. The
    // probe relies on this order when it reads the trunk sizes from the dual-block names of block
    // 0.
    for (int64_t i = 0; i < cfg.depth; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TrunkBlock>(cfg, i < cfg.dual_depth);
    }
    blocks["pixel_embedder"] = std::make_shared<tavrin::pid::PixelTokenEmbedder>(3, cfg.pixel_dim);
    for (int64_t i = 0; i < cfg.pixel_depth; ++i) {
        blocks["pixel_blocks." + std::to_string(i)] = std::make_shared<PixelBlock>(cfg);
    }
    blocks["final_layer"] = std::make_shared<tavrin::pid::FinalLayer>(cfg.pixel_dim, 3);
}

void IrisModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    // One learned vector per text token. The last extent of 1 lets it broadcast over the batch.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.text_tokens, 1);
}

ggml_tensor* IrisModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* text,
                                ggml_tensor* mask, ggml_tensor* pe, ggml_tensor* pixel_pe, ggml_tensor* pixel_pos) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // ne[0] is the width and ne[1] the height, so an image 1024 wide and 512 high with patch side
    // 16 gives 64 columns, 32 rows and 2048 patch tokens.
    const int64_t P = config.patch_size, rows = x->ne[1] / P, cols = x->ne[0] / P, B = x->ne[3];
    ggml_tensor* patches = dit_patchify(c, x, (int)P, (int)P, true);  // [3 P^2, N, B], channel-major
    ggml_tensor* img = as<tavrin::pid::PatchTokenEmbedder>(blocks["s_embedder"])->forward(ctx, patches);
    ggml_tensor* temb = as<tavrin::pid::PixelDiTTimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);
    // The token axis of length 1 lets the embedding broadcast over all image tokens when it is
    // added to them after the trunk.
    temb = ggml_reshape_3d(c, temb, config.hidden_size, 1, B);
    // Feeds the two modulation cores alone. The embedding without the activation is kept, because
    // the pixel condition adds it to the image tokens before applying its own SiLU.
    ggml_tensor* s = ggml_silu(c, temb);
    ggml_tensor* mod_img = as<Linear>(blocks["modulation_cores.adaln_img"])->forward(ctx, s);  // [6 D, 1, B]
    ggml_tensor* mod_txt = as<Linear>(blocks["modulation_cores.adaln_txt"])->forward(ctx, s);
    ggml_tensor* txt = as<TextEmbedder>(blocks["y_embedder"])->forward(ctx, text, mask);
    txt = ggml_add(c, txt, params["y_pos_embedding"]);
    for (int64_t i = 0; i < config.depth; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        auto out = as<TrunkBlock>(blocks[name])->forward(ctx, img, txt, mod_img, mod_txt, pe);
        img = out.first;
        txt = out.second;
        // Both streams are marked because the next block reads both; a cut after this block has to
        // carry the two tensors across.
        cut::mark_graph_cut(img, "iris." + name, "x");
        cut::mark_graph_cut(txt, "iris." + name, "y");
    }
    // Only the image tokens go on from here. The text has influenced them through the joint
    // attention, and the last block's text output is not read again.
    ggml_tensor* cond = ggml_silu(c, ggml_add(c, img, temb));  // [D, N, B]
    // The pixel tokens are made from the input image itself, so the trunk reaches them solely
    // through cond.
    ggml_tensor* pix = as<tavrin::pid::PixelTokenEmbedder>(blocks["pixel_embedder"])->forward(ctx, x, P, pixel_pos);
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        const std::string name = "pixel_blocks." + std::to_string(i);
        pix = as<PixelBlock>(blocks[name])->forward(ctx, pix, cond, pixel_pe);
        cut::mark_graph_cut(pix, "iris." + name, "x");
    }
    ggml_tensor* out = as<tavrin::pid::FinalLayer>(blocks["final_layer"])->forward(ctx, pix);  // [3, P^2, N B]
    // Joins the three channels of each pixel, pixel after pixel, into one vector per patch. The
    // channels are innermost here, unlike in the patchify step, so the last flag is false where
    // that one was true.
    out = ggml_reshape_3d(c, ggml_cont(c, out), 3 * P * P, rows * cols, B);
    return dit_unpatchify(c, out, rows, cols, (int)P, (int)P, false);  // [W, H, 3, B], pixel-major
}

// ---------------------------------------------------------------------------------------------
// Runner

std::vector<float> rope_2d(int64_t rows, int64_t cols, int64_t dim) {
    std::vector<float> v;
    // A width below 4 would leave no frequency at all, since dim / 4 rounds down to zero.
    if (rows < 1 || cols < 1 || dim < 4) {
        return v;
    }
    // The floor of 2 avoids a division by zero for a 1 x 1 grid, where both coordinates are 0
    // anyway. For 32 rows and 64 columns the step is 16 / 63, so the last column lies at 16 and
    // the last row at 31 * 16 / 63, about 7.87.
    const float step = 16.0f / (float)(std::max<int64_t>(std::max(rows, cols), 2) - 1);
    v.reserve((size_t)(rows * cols * dim * 2));
    // Appends one 2 x 2 rotation matrix row by row. Two of these per frequency come to 2 * dim
    // floats per position, 256 for a head of 128, which is the size reserved above.
    auto put = [&](float a) { v.insert(v.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)}); };
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            for (int64_t k = 0; k < dim / 4; ++k) {
                // The frequency falls from 1 at k = 0 to about 0.00013 at k = 31 for a head of
                // 128, so early pairs tell neighbouring patches apart and late pairs vary slowly
                // over the grid.
                const float f = std::pow(10000.0f, -4.0f * (float)k / (float)dim);
                put(f * (float)c * step);
                put(f * (float)r * step);
            }
        }
    }
    return v;
}

IrisRunner::IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> manager)
    : IrisRunner(backend, tensor_storage_map, prefix, probe_iris_config(tensor_storage_map, prefix),
                 std::move(manager)) {}

// The caller's record is wrapped as a usable probe with no error, which skips detection but not
// validation: the private constructor still has it checked by check_iris_config.
IrisRunner::IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const IrisConfig& config_in, std::shared_ptr<DeviceResidencyManager> manager)
    : IrisRunner(backend, tensor_storage_map, prefix, IrisProbe{config_in, true, ""}, std::move(manager)) {}

IrisRunner::IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const IrisProbe& probe, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, Probed{probe.config, probe.error}, std::move(manager)) {
    // The probe's and the record check's reasons name the family already; the weights' do not.
    const bool record_usable = init_error_.empty() && check_iris_config(config).empty();
    // The flag above is taken before this call, since a failed build leaves its own reason in
    // init_error_. Comparing the two afterwards shows whether the record or the weights were at
    // fault, so the family name is not put in front twice.
    build_network(tensor_storage_map, prefix, check_iris_config);
    if (!init_ok_ && record_usable) {
        init_error_ = "Iris-3B: " + init_error_;
    }
}

std::string IrisRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) const {
    using namespace tavrin::diffusion_inputs;
    auto n = [](int64_t v) { return std::to_string(v); };
    // Comes first because the tests below compare the inputs with config, which describes a real
    // network only when the build succeeded.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    const auto xe = ggml_extents(x);
    if (x.dim() > 4 || xe[3] != 1 || xe[2] != 3) {
        return "the image " + shape_text(xe) + " is not one three-channel image";
    }
    // The sides must hold whole patches: 1024 / 16 = 64 passes, while 1000 / 16 = 62.5 is refused.
    // The row and column counts computed later are integer divisions that rely on this.
    if (xe[0] % config.patch_size != 0 || xe[1] % config.patch_size != 0) {
        return "the image " + shape_text(xe) + " has sides that are not multiples of the patch size " +
               n(config.patch_size);
    }
    if (timesteps.numel() != 1) {
        return "one timestep per call is required, got " + n(timesteps.numel());
    }
    const auto ce = ggml_extents(context);
    // The layer vectors of a token lie end to end along the first axis, 12 * 2560 = 30720 values
    // with the default sizes. Shorter prompts must arrive padded to the full token count, with the
    // padding described by the mask.
    if (context.dim() > 4 || ce[0] != config.text_dim * config.text_layers || ce[1] != config.text_tokens ||
        ce[2] != 1 || ce[3] != 1) {
        return "the text features " + shape_text(ce) + " are not " + n(config.text_layers) + " x " +
               n(config.text_dim) + " values for each of " + n(config.text_tokens) + " tokens of one prompt";
    }
    if (mask.numel() != config.text_tokens) {
        return "the text mask holds " + n(mask.numel()) + " values, not " + n(config.text_tokens);
    }
    return "";
}

tavrin::Tensor<float> IrisRunner::compute(int n_threads, const DiffusionParams& params) {
    // The padding mask travels in `y`. All four pointers are tested before anything else because
    // the call below dereferences them.
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || params.y == nullptr ||
        params.y->empty()) {
        LOG_ERROR("Iris-3B requires text features and their padding mask");
        return {};
    }
    if (const std::string missing = missing_diffusion_inputs(params); !missing.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), missing.c_str());
        return {};
    }
    // The checks run while the arguments are evaluated, and the graph is built later, inside the
    // lambda. build_graph can therefore assume the shapes that check_inputs accepts.
    return run_checked(n_threads, check_inputs(*params.x, *params.timesteps, *params.context, *params.y),
                       (size_t)params.x->dim(),
                       [&]() { return build_graph(*params.x, *params.timesteps, *params.context, *params.y); });
}

ggml_cgraph* IrisRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) {
    ggml_cgraph* gf = new_graph_custom(196608);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);
    // The input may have fewer than four dimensions, so the channel and batch extents are written
    // out. check_inputs has established that they are 3 and 1.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], 3, 1);
    ggml_tensor* t_t = ggml_reshape_1d(g, make_input_tensor(timesteps), 1);
    ggml_tensor* text = make_input_tensor(context);
    text = ggml_reshape_3d(g, text, text->ne[0], text->ne[1], 1);
    const int64_t P = config.patch_size, H = x_t->ne[1], W = x_t->ne[0], rows = H / P, cols = W / P;
    const int64_t T = config.text_tokens, N = rows * cols, dp = config.pixel_hidden / config.pixel_heads;

    // The trunk table holds T text positions followed by the patch grid in row order, the same
    // order in which TrunkBlock joins its tokens. The tables are members, so their data outlives
    // this function until the next build overwrites it.
    trunk_pe_ = tavrin::pid::rope_1d(T, config.head_dim, 10000.0f);
    const std::vector<float> grid = rope_2d(rows, cols, config.head_dim);
    trunk_pe_.insert(trunk_pe_.end(), grid.begin(), grid.end());
    pixel_pe_ = rope_2d(rows, cols, dp);
    pixel_pos_ = tavrin::pid::sincos_pos_embed_2d(H, W, config.pixel_dim);
    // The mask is added to the attention scores: 0 leaves a score alone and minus infinity gives
    // it no weight. Everything starts out blocked, and the loop opens single entries.
    text_mask_.assign((size_t)(T * T), -INFINITY);
    for (int64_t i = 0; i < T; ++i) {
        for (int64_t j = 0; j < T; ++j) {
            // The row i is the token that looks and the column j the one looked at. With 10 real
            // tokens, row 50 opens columns 0 to 9 and column 50. The open diagonal leaves every
            // row at least one finite score, without which the softmax of a padded row would be
            // undefined.
            if (mask.values()[(size_t)j] != 0.0f || i == j) {
                text_mask_[(size_t)(i * T + j)] = 0.0f;
            }
        }
    }
    // One 2 x 2 matrix per pair of head values and position. A 1024 x 1024 image with patch side
    // 16 has 4096 patches, so with 300 text tokens the table covers 4396 positions.
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, config.head_dim / 2, T + N);
    set_backend_tensor_data(pe, trunk_pe_.data());
    ggml_tensor* ppe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, dp / 2, N);
    set_backend_tensor_data(ppe, pixel_pe_.data());
    // Positions are per pixel here, H * W of them, while the table above it has one entry per
    // patch: the pixel embedder works on single pixels, the pixel attention on compressed patches.
    ggml_tensor* pos = ggml_new_tensor_3d(g, GGML_TYPE_F32, config.pixel_dim, H * W, 1);
    set_backend_tensor_data(pos, pixel_pos_.data());
    ggml_tensor* m = ggml_new_tensor_2d(g, GGML_TYPE_F32, T, T);
    set_backend_tensor_data(m, text_mask_.data());
    GGMLRunnerContext rc = get_context(gf);
    ggml_build_forward_expand(gf, network_->forward(&rc, x_t, t_t, text, m, pe, ppe, pos));
    return gf;
}

}  // namespace tavrin::iris
