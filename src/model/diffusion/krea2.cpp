/*
 * Builds and runs the ggml graph of a text-conditioned diffusion transformer for one latent per
 * call. A configuration is probed from the shapes of the stored weights or given by the caller,
 * then checked, and it sizes the network. In the forward pass the stacked text layers are fused
 * into text tokens, the patches of the target latent and of the references are appended, and the
 * joined sequence runs through timestep-modulated blocks before the target's tokens are turned
 * back into a latent. The runner validates the inputs first and computes the rotary table on the
 * CPU side. Both the model and the position ids use the order text, target, references, and the
 * two must stay in step.
 */
#include "model/diffusion/krea2.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/patch_padding.h"
#include "model/diffusion/reference_latents.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::krea2 {

namespace {

// Node capacity requested for the graph. Blocks, LoRA patches and reference latents add nodes, so
// a bigger network or longer reference list uses up more of it.
constexpr size_t kGraphNodes = 65536;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

ggml_tensor* gelu(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_ext_gelu_f32(ctx->ctx, x, ctx->cpu_gemm);
}

// The weight as the context uses it: patched by the run-time LoRA adapter under `name`.
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    // Without an adapter the stored tensor goes into the graph as it is, with no extra node.
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, name);
    }
    return w;
}

// Converts just when the type differs, so a weight that is already F32 adds no cast node to the
// graph.
ggml_tensor* as_f32(GGMLRunnerContext* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_ext_cast_f32(ctx->ctx, ctx->backend, t);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

int64_t krea_swiglu_hidden(int64_t dim, int64_t mult) {
    // Takes two thirds of the width, truncated before the multiplication, and rounds the product
    // up to a multiple of 128. For dim 2560 and mult 4: 5120 / 3 = 1706, times 4 = 6824, rounded
    // up to 6912. The result is a weight dimension, so another rounding order could stop matching
    // the stored tensors.
    const int64_t h = mult * (2 * dim / 3);
    return ((h + 127) / 128) * 128;
}

// Derives the sizes from tensor shapes. A field whose tensor is absent keeps the value Krea2Config
// starts with, so an incomplete catalog gives a mixture of probed and default sizes. A
// configuration is returned even when a problem was found, so the caller has to look at `error`.
Krea2Config probe_krea2_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    Krea2Config p;
    std::string problem;
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    // A tensor of the right name but another rank counts as absent, because the meaning of ne[0]
    // and ne[1] below depends on the rank.
    auto find = [&](const char* name, int rank) -> const TensorStorage* {
        auto it = catalog.find(scope + name);
        return it != catalog.end() && it->second.n_dims == rank ? &it->second : nullptr;
    };
    // Keeps the first problem; later ones do not overwrite it.
    auto note = [&](const std::string& what) {
        if (problem.empty()) {
            problem = what;
        }
    };
    // The patch size is not read from the weights. It is needed to split a flattened patch width
    // into channels: with patch size 2, an input width of 64 gives 64 / 4 = 16 channels. A zero
    // area gives 0 channels, which check_krea2_config refuses.
    const int64_t area = (int64_t)p.patch_size * p.patch_size;
    if (const TensorStorage* t = find("first.weight", 2)) {
        // The output channel count starts out equal to the input count and stays so unless
        // last.linear.weight is found below.
        p.channels = p.out_channels = area != 0 ? t->ne[0] / area : 0;
        p.features = t->ne[1];
    }
    if (const TensorStorage* t = find("last.linear.weight", 2)) {
        p.out_channels = area != 0 ? t->ne[1] / area : 0;
    }
    // Head widths of the main and the text stack. The value -1 means that no tensor was found, and
    // the divisions below run only for a positive width.
    int64_t hd = -1, hd_t = -1;
    if (const TensorStorage* t = find("blocks.0.attn.qknorm.qnorm.scale", 1)) {
        hd = t->ne[0];
        if (hd <= 0) {
            note("the weight " + scope + "blocks.0.attn.qknorm.qnorm.scale gives a head width of " + n(hd));
        }
    }
    // ne[1] is the output width of the linear layer, kv_heads * head width. With a head width of
    // 128, 1536 outputs mean 12 key/value heads.
    if (const TensorStorage* t = find("blocks.0.attn.wk.weight", 2)) {
        if (hd > 0) {
            p.kv_heads = t->ne[1] / hd;
            if (t->ne[1] % hd != 0) {
                note("the weight " + scope + "blocks.0.attn.wk.weight has " + n(t->ne[1]) +
                     " outputs, not a multiple of the head width " + n(hd));
            }
        }
    }
    // The projector has one input per stacked text layer, so its input width is the layer count.
    if (const TensorStorage* t = find("txtfusion.projector.weight", 2)) {
        p.text_layers = t->ne[0];
    }
    if (const TensorStorage* t = find("txtfusion.layerwise_blocks.0.prenorm.scale", 1)) {
        p.text_dim = t->ne[0];
    }
    if (const TensorStorage* t = find("txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", 1)) {
        hd_t = t->ne[0];
        if (hd_t <= 0) {
            note("the weight " + scope + "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale gives a head width of " +
                 n(hd_t));
        }
    }
    if (const TensorStorage* t = find("txtfusion.layerwise_blocks.0.attn.wk.weight", 2)) {
        if (hd_t > 0) {
            p.text_kv_heads = t->ne[1] / hd_t;
            if (t->ne[1] % hd_t != 0) {
                note("the weight " + scope + "txtfusion.layerwise_blocks.0.attn.wk.weight has " + n(t->ne[1]) +
                     " outputs, not a multiple of the text head width " + n(hd_t));
            }
        }
    }
    // The block count: the highest "blocks.<i>" + 1 under the prefix (the text fusion's blocks sit
    // under "txtfusion." and do not count).
    int64_t layers = 0;
    // The prefix is part of the match, so names that merely contain "blocks." further in are
    // skipped.
    const std::string blocks = scope + "blocks.";
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (!tavrin::starts_with(name, blocks)) {
            continue;
        }
        // A name whose index cannot be read is noted as a problem and does not change the count.
        const tavrin::WeightBlockIndex block = tavrin::read_weight_block_index(name, "blocks.");
        if (!block.error.empty()) {
            note(block.error);
            continue;
        }
        if (block.found) {
            // The count comes from the highest index and not from the number of names: blocks.0
            // and blocks.27 alone give 28.
            layers = std::max<int64_t>(layers, block.index + 1);
        }
    }
    // A catalog without numbered blocks still yields one layer, so the layer count by itself does
    // not tell that blocks are absent.
    p.layers = std::max<int64_t>(layers, 1);
    // The query head count needs both the features from first.weight and the head width from the
    // norm, which is why it is worked out after those lookups.
    if (hd > 0) {
        p.heads = p.features / hd;
        if (p.features % hd != 0) {
            note("the width " + n(p.features) + " is not a multiple of the head width " + n(hd) + " (" + scope +
                 "blocks.0.attn.qknorm.qnorm.scale)");
        }
    }
    if (hd_t > 0 && p.text_dim > 0) {
        p.text_heads = p.text_dim / hd_t;
        if (p.text_dim % hd_t != 0) {
            note("the text width " + n(p.text_dim) + " is not a multiple of the text head width " + n(hd_t) + " (" +
                 scope + "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale)");
        }
    }
    // Splits the head width over the three rotary axes in the ratio 4:6:6, with the remainder
    // going to the first axis so that the sum stays exact. Width 128 gives g = 8 and {32, 48, 48};
    // width 136 also gives g = 8, but {40, 48, 48}. The last two are even by construction, the
    // first whenever the head width is even.
    const int64_t w = p.heads != 0 ? p.features / p.heads : 0;
    const int64_t g = w / 16;
    p.axes_dim = {(int)(w - 12 * g), (int)(6 * g), (int)(6 * g)};
    p.axes_dim_sum = (int)w;
    LOG_VERBOSE(
        "krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
        "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
        (long long)p.layers, (long long)p.features, (long long)p.heads, (long long)p.kv_heads, (long long)p.text_dim,
        (long long)p.text_layers, (long long)p.text_heads, (long long)p.text_kv_heads, (long long)p.channels);
    // Written on success too: an empty string tells the caller that probing found no problem.
    if (error != nullptr) {
        *error = problem;
    }
    return p;
}

// Returns the first broken rule as text, or an empty string when the network can be built. The
// positivity checks come first because the later ones divide by the head counts.
std::string check_krea2_config(const Krea2Config& p) {
    auto heads_problem = [](const char* stack, int64_t dim, int64_t heads, int64_t kv_heads) -> std::string {
        if (dim < 1 || heads < 1 || kv_heads < 1) {
            return std::string(stack) + ": width " + n(dim) + ", heads " + n(heads) + " and key/value heads " +
                   n(kv_heads) + " must all be positive";
        }
        // An uneven division would truncate the head width, and heads * head_dim would no longer
        // equal the width that the attention output and its gate share.
        if (dim % heads != 0) {
            return std::string(stack) + ": heads (" + n(heads) + ") do not divide the width (" + n(dim) + ")";
        }
        // Query heads share key/value heads in groups of equal size: 48 heads over 12 key/value
        // heads make groups of 4.
        if (heads % kv_heads != 0) {
            return std::string(stack) + ": heads (" + n(heads) + ") are not a multiple of the key/value heads (" +
                   n(kv_heads) + ")";
        }
        // Rotary embedding turns channels in pairs, so a head needs an even width. The text fusion
        // is held to the same rule although it runs without positions.
        if ((dim / heads) % 2 != 0) {
            return std::string(stack) + ": the head width " + n(dim / heads) + " is odd";
        }
        return "";
    };
    std::string problem = heads_problem("the main stack", p.features, p.heads, p.kv_heads);
    if (problem.empty()) {
        problem = heads_problem("the text fusion", p.text_dim, p.text_heads, p.text_kv_heads);
    }
    if (!problem.empty()) {
        return problem;
    }
    // The timestep width has to be even because a sinusoidal embedding fills one half with cosines
    // and the other with sines.
    if (p.patch_size < 1 || p.channels < 1 || p.out_channels < 1 || p.text_layers < 1 || p.layers < 1 ||
        p.time_dim < 2 || p.time_dim % 2 != 0 || p.mlp_ratio < 1) {
        return "the sizes (patch " + n(p.patch_size) + ", channels " + n(p.channels) + " -> " + n(p.out_channels) +
               ", text layers " + n(p.text_layers) + ", blocks " + n(p.layers) + ", timestep width " + n(p.time_dim) +
               ") describe no network";
    }
    // There must be three axes, each even and not negative; an axis of width 0 passes.
    // axes_dim_sum is stored separately and sizes the rotary input, so it has to agree with the
    // real sum as well as with the head width.
    int64_t sum = 0;
    bool even = p.axes_dim.size() == 3;
    for (int a : p.axes_dim) {
        sum += a;
        even = even && a >= 0 && a % 2 == 0;
    }
    if (!even || sum != p.features / p.heads || p.axes_dim_sum != sum) {
        return "the rotary widths do not add up to the head width " + n(p.features / p.heads);
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Shared blocks

KreaRMSNorm::KreaRMSNorm(int64_t dim, float eps) : dim(dim), eps(eps) {}

void KreaRMSNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix) {
    // Kept because gain() needs the full weight name later, when the graph is built and the
    // adapter is asked for a patch.
    this->prefix = prefix;
    (void)loadable_type(tensor_storage_map, prefix + "scale", GGML_TYPE_F32);  // refuses records it cannot convert
    // The parameter is F32 whatever type the catalog records.
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

// Separate from forward() so that modulated layers can fold the gain into their own scale vector
// and normalise by themselves.
ggml_tensor* KreaRMSNorm::gain(GGMLRunnerContext* ctx) {
    // The adapter is asked for "scale.weight", although the parameter itself is registered as
    // "scale".
    ggml_tensor* scale = patched(ctx, params["scale"], prefix + "scale.weight");
    // The weight is stored as an offset from one: a stored 0.25 means a gain of 1.25, and 0 leaves
    // the normalised value unchanged. The LoRA patch is applied before the 1 is added, so it acts
    // on the stored offset.
    return ggml_scale_bias(ctx->ctx, as_f32(ctx, scale), 1.0f, 1.0f);
}

ggml_tensor* KreaRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_mul(ctx->ctx, ggml_rms_norm(ctx->ctx, x, eps), gain(ctx));
}

// Queries fill the full set of heads, while keys and values have kv_heads of them and are
// narrower. Width 6144 with 48 heads and 12 key/value heads gives head_dim 128, 6144 query outputs
// and 1536 key outputs. A head count of 0 gives head_dim 0 instead of a division by zero.
KreaAttention::KreaAttention(int64_t dim, int64_t heads, int64_t kv_heads, float eps)
    : dim(dim), heads(heads), kv_heads(kv_heads), head_dim(heads != 0 ? dim / heads : 0) {
    blocks["wq"] = std::make_shared<Linear>(dim, heads * head_dim, false);
    blocks["wk"] = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["wv"] = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["gate"] = std::make_shared<Linear>(dim, dim, false);
    blocks["qknorm.qnorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["qknorm.knorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["wo"] = std::make_shared<Linear>(dim, dim, false);
}

// Self-attention over x [dim, L, N] whose result is scaled by a gate before the output projection.
// A null `pe` selects attention without positions, as the text fusion uses it.
ggml_tensor* KreaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* wo = as<Linear>(blocks["wo"]);
    if (backend_name_contains(ctx->backend, "Vulkan") || backend_name_contains(ctx->backend, "ROCm")) {
        // Set while the graph is built, because the backend is known from the context and not in
        // the constructor. It has to happen before wo->forward() below.
        wo->force_prec_f32 = true;
    }
    const int64_t L = x->ne[1], N = x->ne[2];
    // Splitting into heads puts head_dim on the first axis, the one ggml_rms_norm works along, so
    // queries and keys are normalised per head.
    auto project = [&](const char* linear, int64_t n_head) {
        ggml_tensor* y = as<Linear>(blocks[linear])->forward(ctx, x);
        return ggml_reshape_4d(c, y, head_dim, n_head, L, N);  // [hd, heads, L, N]
    };
    ggml_tensor* q = as<KreaRMSNorm>(blocks["qknorm.qnorm"])->forward(ctx, project("wq", heads));
    ggml_tensor* k = as<KreaRMSNorm>(blocks["qknorm.knorm"])->forward(ctx, project("wk", kv_heads));
    ggml_tensor* v = project("wv", kv_heads);
    ggml_tensor* a = nullptr;
    // The branches hand over different layouts, and the flag after `mask` has to match. Here
    // apply_rope has already separated the heads of q and k, while v keeps the layout of
    // project(). In the other branch the heads are merged back to [hd * heads, L, N] and the flag
    // is false.
    if (pe != nullptr) {
        q = tavrin::rope::apply_rope(ctx, q, pe, true);  // [hd, L, heads * N]
        k = tavrin::rope::apply_rope(ctx, k, pe, true);  // [hd, L, kv_heads * N]
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    } else {
        q = ggml_reshape_3d(c, ggml_ext_cont(c, q), head_dim * heads, L, N);
        k = ggml_reshape_3d(c, ggml_ext_cont(c, k), head_dim * kv_heads, L, N);
        v = ggml_reshape_3d(c, v, head_dim * kv_heads, L, N);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    }
    ggml_set_name(a, "krea2.attention");
    // The gate is computed from the layer's input, not from the attention result. The sigmoid
    // keeps it between 0 and 1 for each channel of each token.
    ggml_tensor* gate = ggml_sigmoid(c, as<Linear>(blocks["gate"])->forward(ctx, x));
    return wo->forward(ctx, ggml_mul(c, a, gate));
}

// Both input projections share one hidden width, since their outputs are multiplied element by
// element.
KreaSwiGLU::KreaSwiGLU(int64_t dim, int64_t mult) : hidden(krea_swiglu_hidden(dim, mult)) {
    blocks["gate"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["up"] = std::make_shared<Linear>(dim, hidden, false);
    blocks["down"] = std::make_shared<Linear>(hidden, dim, false);
}

ggml_tensor* KreaSwiGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* g = as<Linear>(blocks["gate"])->forward(ctx, x);
    ggml_tensor* u = as<Linear>(blocks["up"])->forward(ctx, x);
    // The order of the arguments matters: SiLU is applied to the first, and the second is
    // multiplied in unchanged.
    return as<Linear>(blocks["down"])->forward(ctx, ggml_swiglu_split(ctx->ctx, g, u));
}

// ---------------------------------------------------------------------------------------------
// Text path

KreaTextFusionBlock::KreaTextFusionBlock(int64_t dim, int64_t heads, int64_t kv_heads, int64_t mult, float eps) {
    blocks["prenorm"] = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(dim, eps);
    blocks["attn"] = std::make_shared<KreaAttention>(dim, heads, kv_heads, eps);
    blocks["mlp"] = std::make_shared<KreaSwiGLU>(dim, mult);
}

// Pre-norm block with two residual steps. With neither positions nor a mask, attention treats the
// sequence as unordered, so reordering the input merely reorders the output. In the layerwise
// blocks a text layer's place therefore counts first in the projector.
ggml_tensor* KreaTextFusionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* a = as<KreaAttention>(blocks["attn"])
                         ->forward(ctx, as<KreaRMSNorm>(blocks["prenorm"])->forward(ctx, x), nullptr, nullptr);
    ggml_tensor* h = ggml_add(c, x, a);
    ggml_tensor* f = as<KreaSwiGLU>(blocks["mlp"])->forward(ctx, as<KreaRMSNorm>(blocks["postnorm"])->forward(ctx, h));
    return ggml_add(c, h, f);
}

// The names must match the stored weights, since the probe reads "layerwise_blocks.0" too. The
// projector has no bias and holds one weight per stacked layer.
KreaTextFusionTransformer::KreaTextFusionTransformer(const Krea2Config& p) : params(p) {
    for (int i = 0; i < 2; ++i) {
        for (const char* list : {"layerwise_blocks.", "refiner_blocks."}) {
            blocks[list + std::to_string(i)] = std::make_shared<KreaTextFusionBlock>(
                p.text_dim, p.text_heads, p.text_kv_heads, p.mlp_ratio, p.norm_eps);
        }
    }
    blocks["projector"] = std::make_shared<Linear>(p.text_layers, 1, false);
}

ggml_tensor* KreaTextFusionTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* context) {
    ggml_context* c = ctx->ctx;
    // A context row holds the layers of one token one after another, D values each. With D = 2560,
    // 12 layers and 100 tokens, [30720, 100, 1] becomes [2560, 12, 100]. Tokens sit on the batch
    // axis here, so the layerwise blocks mix the layers of one token and not different tokens.
    const int64_t D = params.text_dim, Ls = params.text_layers, T = context->ne[1], N = context->ne[2];
    // Every token becomes a sequence of its stacked layers: [D, layers, T * N].
    ggml_tensor* x = ggml_reshape_3d(c, ggml_ext_cont(c, context), D, Ls, T * N);
    for (const char* name : {"layerwise_blocks.0", "layerwise_blocks.1"}) {
        x = as<KreaTextFusionBlock>(blocks[name])->forward(ctx, x);
    }
    // The learned sum over the layers: [layers, D, T * N] -> [1, D, T * N].
    x = ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3));
    // Linear works on the first axis, which is why the layers were moved there. ggml_cont is
    // needed because a permuted tensor is a strided view.
    x = as<Linear>(blocks["projector"])->forward(ctx, x);
    // Puts the tokens back on the sequence axis, so the refiner blocks attend across tokens.
    x = ggml_reshape_3d(c, x, D, T, N);
    for (const char* name : {"refiner_blocks.0", "refiner_blocks.1"}) {
        x = as<KreaTextFusionBlock>(blocks[name])->forward(ctx, x);
    }
    return x;
}

// The keys are positions in a sequence of layers and part of the weight names. Position 2 is the
// GELU in forward(), which has no weights.
KreaTextMLP::KreaTextMLP(const Krea2Config& p) {
    blocks["0"] = std::make_shared<KreaRMSNorm>(p.text_dim, p.norm_eps);
    blocks["1"] = std::make_shared<Linear>(p.text_dim, p.features, true);
    blocks["3"] = std::make_shared<Linear>(p.features, p.features, true);
}

ggml_tensor* KreaTextMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<KreaRMSNorm>(blocks["0"])->forward(ctx, x);
    x = gelu(ctx, as<Linear>(blocks["1"])->forward(ctx, x));
    return as<Linear>(blocks["3"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Network blocks

KreaTimeMLP::KreaTimeMLP(const Krea2Config& p) {
    // Position 1 between the two layers is the GELU, which has no weights.
    blocks["0"] = std::make_shared<Linear>(p.time_dim, p.features, true);
    blocks["2"] = std::make_shared<Linear>(p.features, p.features, true);
}

ggml_tensor* KreaTimeMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    return as<Linear>(blocks["2"])->forward(ctx, gelu(ctx, as<Linear>(blocks["0"])->forward(ctx, t)));
}

KreaTProj::KreaTProj(const Krea2Config& p) {
    // Six vectors of width `features` for a block: scale, shift and gate for attention, and the
    // same again for the MLP. The projection is computed once and shared by the whole stack.
    blocks["1"] = std::make_shared<Linear>(p.features, 6 * p.features, true);
}

ggml_tensor* KreaTProj::forward(GGMLRunnerContext* ctx, ggml_tensor* v) {
    // The activation comes first because the time vector leaves KreaTimeMLP straight from a linear
    // layer. The last layer takes that vector without this step.
    return as<Linear>(blocks["1"])->forward(ctx, gelu(ctx, v));
}

KreaDoubleSharedModulation::KreaDoubleSharedModulation(int64_t features) : features(features) {}

void KreaDoubleSharedModulation::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix) {
    this->prefix = prefix;
    (void)loadable_type(tensor_storage_map, prefix + "lin", GGML_TYPE_F32);  // refuses records it cannot convert
    // A block's own learned offset to the shared projection; it is what makes the modulation
    // differ between blocks.
    params["lin"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * features);
}

std::vector<ggml_tensor*> KreaDoubleSharedModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* lin = as_f32(ctx, patched(ctx, params["lin"], prefix + "lin.weight"));
    // cond is the first operand because ggml_add broadcasts the second, here [6 F, 1, 1] over the
    // batch.
    ggml_tensor* s = ggml_add(c, cond, ggml_reshape_3d(c, lin, 6 * features, 1, 1));  // [6 F, 1, N]
    // Cut along the channels into six [F, 1, N] vectors. Indices 0 to 2 are scale, shift and gate
    // of attention, 3 to 5 those of the MLP; KreaSingleStreamBlock relies on this order.
    return ggml_ext_chunk(c, s, 6, 0);
}

KreaSingleStreamBlock::KreaSingleStreamBlock(const Krea2Config& p) {
    blocks["mod"] = std::make_shared<KreaDoubleSharedModulation>(p.features);
    blocks["prenorm"] = std::make_shared<KreaRMSNorm>(p.features, p.norm_eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(p.features, p.norm_eps);
    blocks["attn"] = std::make_shared<KreaAttention>(p.features, p.heads, p.kv_heads, p.norm_eps);
    blocks["mlp"] = std::make_shared<KreaSwiGLU>(p.features, p.mlp_ratio);
}

// The block cannot work without a modulation vector, so a call through the one-input form ends the
// process. Krea2Model uses the overload below.
ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    (void)ctx;
    (void)x;
    GGML_ABORT("KreaSingleStreamBlock requires conditioning");
}

// Tokens before `split` are modulated by `cond`, the rest by `cond0`. Attention still runs over
// the joined sequence, so both ranges see each other.
ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, ggml_tensor* pe,
                                            ggml_tensor* cond0, int64_t split) {
    ggml_context* c = ctx->ctx;
    auto* mod = as<KreaDoubleSharedModulation>(blocks["mod"]);
    auto* prenorm = as<KreaRMSNorm>(blocks["prenorm"]);
    auto* postnorm = as<KreaRMSNorm>(blocks["postnorm"]);
    const std::vector<ggml_tensor*> m = mod->forward(ctx, cond);
    // Without a second vector, or with no tokens after `split`, `cond` serves the whole sequence.
    // With 100 text, 1024 target and 1024 reference tokens, split is 1124 and L is 2148, so the
    // last 1024 tokens take `cond0`.
    const bool two = cond0 != nullptr && split >= 0 && split < x->ne[1];
    const std::vector<ggml_tensor*> z = two ? mod->forward(ctx, cond0) : std::vector<ggml_tensor*>();
    const int64_t L = x->ne[1];
    // norm(y) * (1 + s) + h with the norm's own gain folded into the vector: rms(y) * (g * (1 + s)) + h.
    auto factor = [&](ggml_tensor* gain, ggml_tensor* s) {
        // Gain and scale are single vectors, so multiplying them first is cheap, and the long
        // token tensor is multiplied once instead of twice.
        return ggml_mul(c, ggml_scale_bias(c, s, 1.0f, 1.0f), gain);
    };
    // Applies f(range, first) to tokens [0, split) and [split, L) and joins them again.
    auto by_range = [&](ggml_tensor* y, const std::function<ggml_tensor*(ggml_tensor*, bool)>& f) {
        // The common case passes the tensor through whole and adds no slice or concat nodes.
        if (!two) {
            return f(y, true);
        }
        ggml_tensor* a = ggml_ext_slice(c, y, 1, 0, split, false);
        ggml_tensor* b = ggml_ext_slice(c, y, 1, split, L, false);
        return ggml_ext_concat(c, f(a, true), f(b, false), 1, ctx->cpu_gemm);
    };
    auto modulated = [&](KreaRMSNorm* norm, ggml_tensor* y, int scale, int shift) {
        // RMS is taken per token, so normalising once before the split gives the same values as
        // normalising each range, and both ranges share one gain node.
        ggml_tensor* gain = norm->gain(ctx);
        ggml_tensor* r = ggml_rms_norm(c, y, norm->eps);
        return by_range(r, [&](ggml_tensor* part, bool first) {
            const std::vector<ggml_tensor*>& v = first ? m : z;
            return ggml_add(c, ggml_mul(c, part, factor(gain, v[(size_t)scale])), v[(size_t)shift]);
        });
    };
    auto gated = [&](ggml_tensor* y, int gate) {
        return by_range(
            y, [&](ggml_tensor* part, bool first) { return ggml_mul(c, part, (first ? m : z)[(size_t)gate]); });
    };
    // The attention step uses vectors 0, 1 and 2. The residual adds to the unmodulated x, and the
    // MLP step below, with vectors 3 to 5, reads the x that attention has already updated.
    ggml_tensor* a = as<KreaAttention>(blocks["attn"])->forward(ctx, modulated(prenorm, x, 0, 1), pe, nullptr);
    x = ggml_add(c, x, gated(a, 2));
    ggml_tensor* f = as<KreaSwiGLU>(blocks["mlp"])->forward(ctx, modulated(postnorm, x, 3, 4));
    return ggml_add(c, x, gated(f, 5));
}

KreaFinalModulation::KreaFinalModulation(int64_t features) : features(features) {}

void KreaFinalModulation::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                      const std::string& prefix) {
    this->prefix = prefix;
    (void)loadable_type(tensor_storage_map, prefix + "lin", GGML_TYPE_F32);  // refuses records it cannot convert
    // One row holds the scale offset, the other the shift offset.
    params["lin"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, features, 2);
}

std::pair<ggml_tensor*, ggml_tensor*> KreaFinalModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* lin = as_f32(ctx, patched(ctx, params["lin"], prefix + "lin.weight"));
    // The same time vector is added to both rows. `lin` comes first because ggml broadcasts the
    // second operand, and the reshape to [F, 1] holds just for a single batch item.
    ggml_tensor* s = ggml_add(c, lin, ggml_reshape_2d(c, cond, features, 1));  // [F, 2]
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(c, s, 2, 1);
    return {parts[0], parts[1]};
}

KreaLastLayer::KreaLastLayer(const Krea2Config& p) {
    blocks["norm"] = std::make_shared<KreaRMSNorm>(p.features, p.norm_eps);
    // One output token is a whole flattened patch: 16 channels with patch size 2 make 64 values.
    blocks["linear"] = std::make_shared<Linear>(p.features, p.out_channels * p.patch_size * p.patch_size, true);
    blocks["modulation"] = std::make_shared<KreaFinalModulation>(p.features);
}

ggml_tensor* KreaLastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* tvec) {
    ggml_context* c = ctx->ctx;
    auto [scale, shift] = as<KreaFinalModulation>(blocks["modulation"])->forward(ctx, tvec);
    auto* norm = as<KreaRMSNorm>(blocks["norm"]);
    // Folds the gain into the scale as KreaSingleStreamBlock does, so the token tensor is
    // multiplied once.
    ggml_tensor* factor = ggml_mul(c, ggml_scale_bias(c, scale, 1.0f, 1.0f), norm->gain(ctx));
    ggml_tensor* y = ggml_add(c, ggml_mul(c, ggml_rms_norm(c, x, norm->eps), factor), shift);
    return as<Linear>(blocks["linear"])->forward(ctx, y);
}

// ---------------------------------------------------------------------------------------------
// Network

Krea2Model::Krea2Model(const Krea2Config& p) : params(p) {
    // One projection embeds target and reference patches alike, so both need the same channel
    // count.
    blocks["first"] = std::make_shared<Linear>(p.channels * p.patch_size * p.patch_size, p.features, true);
    blocks["tmlp"] = std::make_shared<KreaTimeMLP>(p);
    blocks["txtfusion"] = std::make_shared<KreaTextFusionTransformer>(p);
    blocks["txtmlp"] = std::make_shared<KreaTextMLP>(p);
    blocks["tproj"] = std::make_shared<KreaTProj>(p);
    for (int64_t i = 0; i < p.layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<KreaSingleStreamBlock>(p);
    }
    blocks["last"] = std::make_shared<KreaLastLayer>(p);
}

// Takes x [W, H, C, 1], one timestep and the stacked text context, and returns a latent of the
// same W and H. `pe` must cover text, target and reference tokens in that order.
ggml_tensor* Krea2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                 ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents,
                                 bool force_ref_timestep_zero) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[3];
    // One item per call: the last layer's modulation reshapes the time vector to a single column.
    GGML_ASSERT(N == 1);
    const int p = params.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // Patch counts rounded up: W = 125 with patch size 2 gives 63 patches, 126 values wide. The
    // extra column is cut off at the end.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    ggml_tensor* tokens = dit_patchify(c, pad_to_patch(ctx, x, p), p, p, true);  // [C p p, h w, 1]
    // Taken before the references are appended, since it marks where the target's tokens end.
    const int64_t n_img = tokens->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        tokens = ggml_ext_concat(c, tokens, dit_patchify(c, pad_to_patch(ctx, ref, p), p, p, true), 1, ctx->cpu_gemm);
    }
    ggml_tensor* img = as<Linear>(blocks["first"])->forward(ctx, tokens);  // [F, n_all, 1]

    auto* tmlp = as<KreaTimeMLP>(blocks["tmlp"]);
    auto* tproj = as<KreaTProj>(blocks["tproj"]);
    auto time_vector = [&](ggml_tensor* t) {
        ggml_tensor* temb = ggml_ext_timestep_embedding(c, t, (int)params.time_dim, 10000, 1000.0f);  // [time_dim, N]
        ggml_tensor* v = tmlp->forward(ctx, temb);                                                    // [F, N]
        // The axis of length 1 lets one vector per item broadcast over the tokens.
        return ggml_reshape_3d(c, v, params.features, 1, v->ne[1]);
    };
    ggml_tensor* tvec = time_vector(timesteps);
    ggml_tensor* mod = tproj->forward(ctx, tvec);  // [6 F, 1, N]
    ggml_tensor* mod0 = nullptr;
    // Gives the references a modulation for timestep 0 while text and target keep the real one.
    // Scaling by zero avoids another graph input and relies on the timestep being finite, which
    // check_inputs ensures.
    if (force_ref_timestep_zero && !ref_latents.empty()) {
        mod0 = tproj->forward(ctx, time_vector(ggml_scale(c, timesteps, 0.0f)));
    }

    ggml_tensor* txt = as<KreaTextFusionTransformer>(blocks["txtfusion"])->forward(ctx, context);
    txt = as<KreaTextMLP>(blocks["txtmlp"])->forward(ctx, txt);  // [F, T, 1]
    const int64_t n_txt = txt->ne[1];
    ggml_tensor* seq = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    // First reference token in the joined sequence. It equals the sequence length when there are
    // no references, and the blocks then use a single modulation.
    const int64_t split = n_txt + n_img;
    for (int64_t i = 0; i < params.layers; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        seq = as<KreaSingleStreamBlock>(blocks[name])->forward(ctx, seq, mod, pe, mod0, split);
        // Names the output of each block as a point where the graph can be cut.
        cut::mark_graph_cut(seq, "krea2." + name, "hidden_states");
    }
    // Text and reference tokens have served as attention context and are dropped here, so the last
    // layer works on the target alone and needs just the real time vector.
    ggml_tensor* out = ggml_ext_slice(c, seq, 1, n_txt, n_txt + n_img);  // the image tokens
    out = as<KreaLastLayer>(blocks["last"])->forward(ctx, out, tvec);
    out = dit_unpatchify(c, out, h, w, p, p, true);  // [w p, h p, out_channels, 1]
    // Removes the padding rows and columns. Both slices start at 0, so the kept part is the
    // original extent.
    out = ggml_ext_slice(c, out, 1, 0, H);
    return ggml_ext_slice(c, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Positions

tavrin::rope::Ids krea2_position_ids(int64_t context_len, int64_t width, int64_t height, int patch_size,
                                     const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                     tavrin::rope::RefIndexMode mode, tavrin::rope::Positions* positions) {
    // Receives the counts when the caller passes no `positions`, so the code below needs no null
    // checks.
    tavrin::rope::Positions local;
    tavrin::rope::Positions& pos = positions != nullptr ? *positions : local;
    // Text tokens are counted by hand because gen_txt_ids gets no `pos`, unlike the image and
    // reference generators. The clamp keeps a negative length from wrapping to a huge unsigned
    // count.
    pos.token_count += (uint64_t)std::max<int64_t>(context_len, 0);
    tavrin::rope::Ids txt, img, ids;
    tavrin::rope::gen_txt_ids(txt, 1, (int)context_len, 3, {});
    tavrin::rope::gen_img_ids(img, (int)height, (int)width, patch_size, 1, 3, 0, 0, 0, false, &pos);
    // Text before image, as Krea2Model::forward joins the tokens; the references follow below.
    tavrin::rope::concat_ids(ids, txt, img, 1);
    if (ref_sizes.empty()) {
        return ids;
    }
    // gen_refs_ids reads only the extents of the reference tensors.
    std::vector<ggml_tensor> shapes(ref_sizes.size());
    // Holds pointers into `shapes`, which has its final size from the start; growing it in the
    // loop could move the elements and leave these dangling.
    std::vector<ggml_tensor*> refs;
    for (size_t i = 0; i < ref_sizes.size(); ++i) {
        shapes[i].ne[0] = ref_sizes[i].first;
        shapes[i].ne[1] = ref_sizes[i].second;
        refs.push_back(&shapes[i]);
    }
    // References count from 1; in mode "decrease" they count down from -1, below the target's 0.
    const int start = mode == tavrin::rope::RefIndexMode::DECREASE ? 0 : 1;
    tavrin::rope::Ids ref_ids;
    tavrin::rope::gen_refs_ids(ref_ids, patch_size, 1, 3, start, refs, mode, 1.0f, false, 0, &pos);
    tavrin::rope::concat_ids(ids, ids, ref_ids, 1);
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Runner

using namespace tavrin::diffusion_inputs;

// A probed checkpoint must store the network's weights; a caller's record is checked against the
// weights the catalog stores.
Krea2Runner::Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed_by(probe_krea2_config, tensor_storage_map, prefix, true),
                    std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_krea2_config);
}

// Nothing is probed here, so the record goes in with an empty error text. It passes through the
// same check_krea2_config as a probed one.
Krea2Runner::Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         const Krea2Config& params, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, Probed{params, ""}, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_krea2_config);
}

// The test for missing inputs has to come before x and timesteps are dereferenced below. On a
// problem it logs and returns an empty tensor.
tavrin::Tensor<float> Krea2Runner::compute(int n_threads, const DiffusionParams& params) {
    const std::string error = missing_diffusion_inputs(params);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   enabled_ref_latents(params), params.ref_index_mode, params.force_ref_timestep_zero);
}

// Returns the first problem as text, or an empty string. The graph code reshapes and asserts on
// the strength of these checks, so a new input shape has to be allowed in both places.
std::string Krea2Runner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context,
                                      const std::vector<tavrin::Tensor<float>>& ref_latents) const {
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() < 2 || x.dim() > 4) {
        return "the latent must be [W, H, C, 1]";
    }
    if (const std::string problem = single_latent_problem(ggml_extents(x), config.channels); !problem.empty()) {
        return problem;
    }
    // The count is tested before the first value is read, so an empty tensor is not accessed.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required, got " + n((int64_t)timesteps.numel()) + " values";
    }
    if (context.empty()) {
        return "a text context is required";
    }
    const auto ce = ggml_extents(context);
    // Each context row carries the stacked layers of one token: 12 layers of 2560 need a width of
    // 30720. Another width could not be reshaped in the text fusion.
    const int64_t width = config.text_dim * config.text_layers;
    if (context.dim() > 3 || ce[0] != width || ce[1] < 1 || ce[2] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + n(width) + " (" + n(config.text_layers) +
               " stacked layers of " + n(config.text_dim) + "), one item";
    }
    // References may differ from the target in width and height; channels and the item count of 1
    // are fixed. An empty list passes.
    for (const auto& ref : ref_latents) {
        const auto re = ggml_extents(ref);
        if (ref.empty() || ref.dim() < 2 || ref.dim() > 4 || re[2] != config.channels || re[3] != 1) {
            return "a reference latent " + shape_text(re) + " is not one latent of the network's " +
                   n(config.channels) + " channels";
        }
    }
    return "";
}

tavrin::Tensor<float> Krea2Runner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                           const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                           const std::vector<tavrin::Tensor<float>>& ref_latents,
                                           tavrin::rope::RefIndexMode ref_index_mode, bool force_ref_timestep_zero) {
    // The inputs are checked before run_checked is entered. The lambda holds references to the
    // arguments, so it must not be kept beyond this call.
    return run_checked(n_threads, check_inputs(x, timesteps, context, ref_latents), (size_t)x.dim(), [&]() {
        return build_graph(x, timesteps, context, ref_latents, ref_index_mode, force_ref_timestep_zero);
    });
}

ggml_cgraph* Krea2Runner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                      const tavrin::Tensor<float>& context,
                                      const std::vector<tavrin::Tensor<float>>& ref_latents,
                                      tavrin::rope::RefIndexMode ref_index_mode, bool force_ref_timestep_zero) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, C, 1]
    // Gives the latent four axes with one item; axes a ggml tensor does not use have length 1, so
    // shorter inputs fit too.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);
    ggml_tensor* t_t = make_input_tensor(timesteps);  // F32 [1]
    t_t = ggml_reshape_1d(g, t_t, 1);
    ggml_tensor* context_t = make_input_tensor(context);
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);  // F32 [D * layers, T, 1]
    std::vector<ggml_tensor*> refs;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes;
    // Both lists are filled in the same order, because the n-th reference's tokens must meet the
    // n-th reference's position ids.
    for (const auto& ref : ref_latents) {
        ggml_tensor* r = make_input_tensor(ref);  // F32 [W_r, H_r, C, 1]
        r = ggml_reshape_4d(g, r, r->ne[0], r->ne[1], r->ne[2], 1);
        refs.push_back(r);
        ref_sizes.emplace_back(r->ne[0], r->ne[1]);
    }

    RopeEmbedding embedding;
    embedding.batch_size = 1;
    // Uses the sizes of the tensors that enter the graph, so the number of ids follows the token
    // sequence: for 100 text tokens and a 128 x 128 latent with patch size 2, 100 + 64 * 64 =
    // 4196.
    embedding.ids = krea2_position_ids(context_t->ne[1], x_t->ne[0], x_t->ne[1], config.patch_size, ref_sizes,
                                       ref_index_mode, &embedding.positions);
    // The three rotary axes share one theta.
    const std::vector<float> thetas(3, config.theta);
    embedding.values = tavrin::rope::embed_nd(embedding.ids, 1, thetas, config.axes_dim, 0, &embedding.frequencies);
    // Ids and rotary values go into members, so the data behind the rotary input lasts beyond this
    // method.
    ids_ = embedding.ids;
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, embedding);
    ggml_tensor* pe = rotary_input(pe_vec_, config.axes_dim_sum);  // F32 [2, 2, head_dim / 2, tokens]

    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe, refs, force_ref_timestep_zero);
    // Collects the nodes `out` depends on; a tensor that does not lead to it is not added by this
    // call.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::krea2
