/*
 * Probes, checks, builds and runs Flux-style diffusion transformers, where text and image tokens
 * pass first through two-stream blocks with joint attention, then through blocks over one joined
 * sequence. The configuration read from the weights must pass check_flux_config before blocks are
 * built from it, and each compute call checks its inputs before a graph is laid out. Latents are
 * cut into tokens, transformed, and reassembled at the input size; pixel networks end in small
 * per-patch networks instead of a final linear layer. Modulation comes from a block's own layer, a
 * shared set or approximator rows; text precedes image throughout.
 */
#include "model/diffusion/flux.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/reference_latents.h"
#include "model/diffusion/sefi_image.h"
#include "model_version/model_version_traits.h"

namespace tavrin::flux {

namespace {

// Node capacity that build_graph reserves. A ggml graph does not grow, so blocks that add many
// operations, or a much deeper network, need this raised with them.
constexpr size_t kFluxGraphNodes = 10240;

using tavrin::graph_prelude::as;

// x + u * gate, gate [dim, B] broadcast over the tokens (one pass on the CPU).
ggml_tensor* gated(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate) {
    return ggml_ext_gated_add(ctx->ctx, x, u, gate, ctx->cpu_gemm);
}

// The block's LayerNorm of x modulated by shift and scale [dim, B]: one pass on the CPU when the
// norm has no affine parameters (every Flux-layout block's).
ggml_tensor* norm_modulated(GGMLRunnerContext* ctx, const std::shared_ptr<GGMLBlock>& norm, ggml_tensor* x,
                            ggml_tensor* shift, ggml_tensor* scale) {
    // The cast is unchecked, so callers must pass a block that was built as a LayerNorm.
    auto* ln = static_cast<LayerNorm*>(norm.get());
    if (ln->elementwise_affine) {
        // A norm with its own weight and bias has to run in full before the shift and scale are
        // applied, so it cannot use the fused operation below.
        return modulate(ctx->ctx, ln->forward(ctx, x), shift, scale);
    }
    // The fused operation takes scale before shift, the reverse of modulate. Swapping the two
    // still builds a valid graph, because both have the same shape, but gives wrong values.
    return ggml_ext_layer_norm_modulated(ctx->ctx, x, scale, shift, ln->eps, ctx->cpu_gemm);
}

// Row `row` [dim, B] of an approximator output [dim, B, rows].
ggml_tensor* modulation_row(ggml_context* c, ggml_tensor* vec, int64_t row) {
    // A view without a copy: rows lie along the third dimension, so row r starts r * nb[2] bytes
    // in. The row must be below vec->ne[2].
    return ggml_view_2d(c, vec, vec->ne[0], vec->ne[1], vec->nb[1], (size_t)row * vec->nb[2]);
}

// Three consecutive rows fill one ModulationOut in the same order as Modulation::forward fills it
// from its chunks. With first = 15 the rows are 15, 16 and 17.
ModulationOut modulation_rows(ggml_context* c, ggml_tensor* vec, int64_t first) {
    return {modulation_row(c, vec, first), modulation_row(c, vec, first + 1), modulation_row(c, vec, first + 2)};
}

// The block index right after `tag` in `name` (digits as atoi reads them); -1 when it reaches the
// bound (the number is never read past it, so no overflow).
int64_t block_index_after(const std::string& name, const std::string& tag) {
    // The name must contain the tag, which the caller tests first; the result of find is used
    // unchecked. For "double_blocks.12.img_attn" and the tag "double_blocks." the loop reads 1,
    // then 1 * 10 + 2 = 12, and stops at the dot. A name without digits after the tag gives 0.
    const size_t at = name.find(tag);
    int64_t i = 0;
    for (size_t k = at + tag.size(); k < name.size() && name[k] >= '0' && name[k] <= '9'; ++k) {
        i = i * 10 + (name[k] - '0');
        if (i >= kMaxBlocks) {
            return -1;
        }
    }
    return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

FluxConfig probe_flux_config(const TensorStorageMap& catalog, const std::string& prefix, TavrinVersion version,
                             std::string* error) {
    FluxConfig c;
    c.version = version;
    // Depths start at zero because the scan below raises them to the highest stored index plus
    // one. A preset left here would survive in a checkpoint with fewer blocks. Guidance is
    // likewise switched on only by finding its weight.
    c.depth = 0;
    c.depth_single_blocks = 0;
    c.guidance_embed = false;

    const FluxLayoutTraits& layout = version_traits(version).flux_layout;
    if (layout.form == FluxBlockForm::flux2) {
        c.patch_size = 1;
        c.in_channels = c.out_channels = 128;
        c.mlp_ratio = 3.0f;
        c.theta = 2000;
        c.axes_dim = {32, 32, 32, 32};
        c.vec_in_dim = 0;
        c.qkv_bias = false;
        c.disable_bias = true;
        c.share_modulation = true;
        c.use_mlp_silu_act = true;
        c.ref_index_scale = 10.0f;
    } else if (layout.form == FluxBlockForm::ovis) {
        c.vec_in_dim = 0;
        c.use_txt_norm = true;
        c.use_yak_mlp = true;
    }
    // Positive layout values override the presets of the form above, and zero keeps what is there.
    // These tests must stay after the form branches, which would otherwise overwrite them.
    if (layout.in_channels > 0) {
        c.in_channels = layout.in_channels;
    }
    if (layout.out_channels > 0) {
        c.out_channels = layout.out_channels;
    }
    if (layout.patch_size > 0) {
        c.patch_size = layout.patch_size;
    }
    if (layout.context_in_dim > 0) {
        c.context_in_dim = layout.context_in_dim;
    }
    // A pooled width of 0 means the network has no pooled text input: no vector_in block is built
    // and forward_tokens does not ask for y.
    if (layout.no_vector_in) {
        c.vec_in_dim = 0;
    }
    c.use_dual_time_embed = layout.dual_time_embed;

    // The trailing dot keeps a prefix such as "model" from also matching names under "model2". An
    // empty prefix gives an empty scope, which every name starts with.
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    // The two start values differ on purpose. A head width of -1 means that no key norm was found
    // and the preset head count stays, while a stored width of 0 is reported as a problem. A
    // kernel of 0 means that no patch convolution was found.
    int64_t radiance_kernel = 0, head_dim = -1;
    std::string kernel_weight, head_weight, width_weight;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        if (tavrin::contains(name, "guidance_in.in_layer.weight")) {
            c.guidance_embed = true;
        }
        if (tavrin::contains(name, "__x0__")) {
            LOG_VERBOSE("using x0 prediction");
            c.x0_prediction = true;
        }
        if (tavrin::contains(name, "__32x32__")) {
            LOG_VERBOSE("using patch size 32");
            c.patch_size = 32;
        }
        if (tavrin::contains(name, "img_in_patch.weight")) {
            radiance_kernel = ts.ne[0];
            kernel_weight = name + " " + tavrin::network_weights::stored_shape(ts);
            LOG_VERBOSE("actual radiance patch size: %lld", (long long)radiance_kernel);
        }
        // The approximator's width and depth stay the published constants: a file whose
        // approximator differs is refused by its shapes when the runner checks the weights.
        if (tavrin::contains(name, "distilled_guidance_layer.in_proj.weight")) {
            c.distilled_guidance = true;
        }
        // Both counters keep the maximum of index + 1, so the order of the names does not matter.
        // Indices 0, 1 and 5 give a depth of 6: gaps still count as blocks, and the network will
        // be built with them.
        for (const auto& [tag, count] : {std::pair<const char*, int32_t*>{"double_blocks.", &c.depth},
                                         std::pair<const char*, int32_t*>{"single_blocks.", &c.depth_single_blocks}}) {
            if (!tavrin::contains(name, tag)) {
                continue;
            }
            const int64_t i = block_index_after(name, tag);
            if (i < 0) {
                // An index this high is skipped instead of refused, so one odd name cannot inflate
                // the depth and the number of blocks that get built.
                LOG_WARN("flux: ignoring %s: block index at or above %d", name.c_str(), kMaxBlocks);
                continue;
            }
            *count = std::max<int32_t>(*count, (int32_t)i + 1);
        }
        if (tavrin::ends_with(name, "txt_in.weight")) {
            // Linear weights are stored as [inputs, outputs] in ggml order, so this one weight
            // gives both the caption width and the width of the whole transformer.
            c.context_in_dim = ts.ne[0];
            c.hidden_size = ts.ne[1];
            width_weight = name + " " + tavrin::network_weights::stored_shape(ts);
        }
        if (tavrin::ends_with(name, "single_blocks.0.norm.key_norm.scale") ||
            tavrin::ends_with(name, "double_blocks.0.txt_attn.norm.key_norm.scale")) {
            // The learned scale of a query or key norm has one value per channel of a head, so its
            // length is the head width. The head count follows after the scan, when the
            // transformer width is known too.
            head_dim = ts.ne[0];
            head_weight = name + " " + tavrin::network_weights::stored_shape(ts);
        }
        if (tavrin::contains(name, "pulid_ca.")) {
            c.use_pulid = true;
        }
    }
    std::string problem;
    // The sizes are compared only after the whole scan, because the patch marker, the kernel and
    // the width can appear in any order. An empty catalog skips the comparisons and returns the
    // preset record.
    if (catalog.size() != 0) {
        if (radiance_kernel > 0 && radiance_kernel != c.patch_size) {
            // The image can be halved before the patch convolution: with a patch of 32 and a
            // kernel of 16, 32 pixels shrink to 16 and still give one token. The token grid is
            // therefore the same as with a full-size kernel, while a kernel of 8 would be refused.
            if (c.patch_size == 2 * radiance_kernel) {
                LOG_VERBOSE("using fake x2 patch size");
                c.fake_patch_x2 = true;
            } else {
                problem = "the patch embedding " + kernel_weight + " has a kernel of " +
                          std::to_string(radiance_kernel) + ", neither the patch size " + std::to_string(c.patch_size) +
                          " nor half of it";
            }
        }
        // The width only matters here when the dual embedding is really used. The approximator
        // takes precedence over it, both in the Flux constructor and in forward_tokens.
        if (problem.empty() && c.use_dual_time_embed && !c.distilled_guidance && c.hidden_size % 2 != 0) {
            problem = "the width " + std::to_string(c.hidden_size) + " of " + width_weight +
                      " is odd: SeFi's dual timestep embedding needs two equal halves";
        }
        // Zero is tested before the remainder so that a stored width of 0 cannot cause a division
        // by zero. An earlier problem is kept, as the first reason found is the one reported.
        if (head_dim == 0 || (head_dim > 0 && c.hidden_size % head_dim != 0)) {
            if (problem.empty()) {
                problem = "the key norm " + head_weight + " gives a head width of " + std::to_string(head_dim) +
                          ", which does not divide the width " + std::to_string(c.hidden_size);
            }
        } else if (head_dim > 0) {
            // A width of 3072 with a head width of 128 gives 24 heads.
            c.num_heads = (int32_t)(c.hidden_size / head_dim);
        }
    }
    // Summed again here because the form may have replaced the axes: four axes of 32 give 128.
    // build_graph sizes the rotary table with this cached sum.
    c.axes_dim_sum = 0;
    for (int32_t d : c.axes_dim) {
        c.axes_dim_sum += d;
    }
    LOG_VERBOSE(
        "flux: depth = %d, depth_single_blocks = %d, guidance_embed = %s, context_in_dim = %lld, hidden_size = "
        "%lld, num_heads = %d",
        c.depth, c.depth_single_blocks, c.guidance_embed ? "true" : "false", (long long)c.context_in_dim,
        (long long)c.hidden_size, c.num_heads);
    // The string is written on success too, where it is empty, so a caller's old message does not
    // survive a good probe.
    if (error != nullptr) {
        *error = problem;
    }
    return c;
}

// Returns the first reason found, or an empty string. The tests are ordered so that later ones can
// rely on earlier ones, for instance the head count is known to be positive before anything is
// divided by it. The block constructors divide and multiply these sizes without tests of their
// own.
std::string check_flux_config(const FluxConfig& c) {
    auto n = [](int64_t v) { return std::to_string(v); };
    if (c.use_dual_time_embed && !c.distilled_guidance && c.hidden_size % 2 != 0) {
        return "the width " + n(c.hidden_size) + " is odd: SeFi's dual timestep embedding needs two equal halves";
    }
    if (c.hidden_size < 1 || c.num_heads < 1 || c.hidden_size % c.num_heads != 0) {
        return "the width " + n(c.hidden_size) + " does not split into " + n(c.num_heads) + " heads";
    }
    const int64_t head_dim = c.hidden_size / c.num_heads;
    int64_t axes_sum = 0;
    for (int32_t d : c.axes_dim) {
        // Rotary positions turn channels in pairs, so each axis needs an even width of at least 2.
        if (d < 2 || d % 2 != 0) {
            return "rotary axis width " + n(d) + " is not a positive even number";
        }
        axes_sum += d;
    }
    // The rotary table covers the whole head, with no channels passed through, so the axis widths
    // must add up to exactly the head width. The cached sum is compared as well, since a record
    // made by hand may set the axes and forget the sum.
    if (axes_sum != head_dim || c.axes_dim_sum != axes_sum || c.axes_dim.size() < 3) {
        return "the rotary widths add up to " + n(axes_sum) + " over " + n((int64_t)c.axes_dim.size()) +
               " axes, not the head width " + n(head_dim) + " over 3 or more axes";
    }
    // The bound is inclusive because these are counts: the highest index the probe accepts is
    // kMaxBlocks - 1, which gives a count of kMaxBlocks.
    if (c.depth < 0 || c.depth > kMaxBlocks || c.depth_single_blocks < 0 || c.depth_single_blocks > kMaxBlocks) {
        return "block counts " + n(c.depth) + " and " + n(c.depth_single_blocks) + " are outside 0 .. " + n(kMaxBlocks);
    }
    if (c.patch_size < 1 || c.patch_size > 64) {
        return "patch size " + n(c.patch_size) + " is outside 1 .. 64";
    }
    const int64_t p2 = (int64_t)c.patch_size * c.patch_size;
    const bool pixels = version_traits(c.version).flux_layout.pixel_head;
    if (pixels) {
        // The pixel head needs a patch of at least 2, because nerf_dct_table divides by the patch
        // size minus 1. A halved image needs an even patch, so that the kernel of half its size is
        // a whole number.
        if (c.patch_size < 2 || (c.fake_patch_x2 && c.patch_size % 2 != 0) || c.in_channels < 1 ||
            c.nerf_hidden_size < 1 || c.nerf_mlp_ratio < 1 || c.nerf_depth < 0 || c.nerf_depth > kMaxBlocks ||
            c.nerf_max_freqs < 1 || c.nerf_max_freqs > 64) {
            return "the pixel head's patch " + n(c.patch_size) +
                   ", channels, width, MLP ratio, depth or frequencies "
                   "are not usable";
        }
    } else if (c.in_channels < 1 || c.out_channels < p2 || c.out_channels % p2 != 0) {
        // A token of the output holds a p x p patch of every channel, so out_channels must be a
        // multiple of p * p: 64 with a patch of 2 means 16 latent channels. The input side is
        // checked against the actual latent in check_inputs.
        return "token widths in " + n(c.in_channels) + " and out " + n(c.out_channels) + " do not fit the patch size " +
               n(c.patch_size);
    }
    // Writing the ratio test as a negated comparison also refuses NaN, for which every comparison
    // is false. The product is tested too, since a tiny ratio could truncate the feed-forward
    // width to 0.
    if (c.context_in_dim < 1 || c.vec_in_dim < 0 || !(c.mlp_ratio > 0.0f) ||
        (int64_t)(c.mlp_ratio * (float)c.hidden_size) < 1 || c.theta < 1) {
        return "the context width, pooled width, MLP ratio or rotary base is not positive";
    }
    // The intervals serve as divisors in pulid_blocks and in the remainder tests of
    // forward_tokens, so zero must not get through.
    if (c.use_pulid && (c.pulid_double_interval < 1 || c.pulid_single_interval < 1)) {
        return "PuLID intervals must be positive";
    }
    // The input width is fixed by forward_tokens, which joins 16 channels of timestep, 16 of
    // guidance and 32 of row index into 64. Zero layers are allowed and leave just the two
    // projections.
    if (c.distilled_guidance && (c.approximator_hidden_dim < 1 || c.approximator_layers < 0 ||
                                 c.approximator_layers > kMaxBlocks || c.approximator_in_dim != 64)) {
        return "the approximator's widths are not usable";
    }
    return "";
}

// The mask is on unless an argument turns it off. A value that does not parse is reported and
// leaves the setting as it was, because it is read into a separate variable first.
bool read_chroma_use_dit_mask(const std::string& model_args) {
    bool use = true;
    for (const auto& [key, value] : tavrin::parse_key_value_args(model_args, "model arg")) {
        if (key != "chroma_use_dit_mask") {
            continue;
        }
        bool parsed = true;
        if (tavrin::parse_strict_bool(value, parsed)) {
            use = parsed;
        } else {
            LOG_WARN("ignoring invalid Chroma DiT model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return use;
}

// ---------------------------------------------------------------------------------------------
// Building blocks

ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // The extra dimension of size 1 lines up with the tokens, so [dim, 1, B] broadcasts over x
    // [dim, L, B]. Without it the batch would be matched against the token dimension. The sum is x
    // + x * scale + shift, so a zero shift and scale leave x unchanged.
    shift = ggml_reshape_3d(c, shift, shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(c, scale, scale->ne[0], 1, scale->ne[1]);
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps) : hidden_size(hidden_size), eps(eps) {}

// The prefix must arrive with its trailing dot, since the parameter name is appended directly.
void RMSNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // F32 [hidden]
    params["scale"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "scale", GGML_TYPE_F32), hidden_size);
}

// Divides each vector along the first dimension by its root mean square, without subtracting a
// mean, then multiplies by the learned scale. Channels must therefore be the first dimension of x;
// NerfFinalLayerConv permutes its image for this reason.
ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_mul(ctx->ctx, ggml_rms_norm(ctx->ctx, x, eps), params["scale"]);
}

// The width is that of one head, not of the transformer, because the norms run after the split
// into heads. Queries and keys have separate learned scales.
QKNorm::QKNorm(int64_t dim) {
    blocks["query_norm"] = std::make_shared<RMSNorm>(dim, 1e-6f);
    blocks["key_norm"] = std::make_shared<RMSNorm>(dim, 1e-6f);
}

ggml_tensor* QKNorm::query_norm(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<RMSNorm>(blocks["query_norm"])->forward(ctx, x);
}

ggml_tensor* QKNorm::key_norm(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<RMSNorm>(blocks["key_norm"])->forward(ctx, x);
}

// Each sublayer needs three vectors: shift, scale and gate. A double block modulates attention and
// feed-forward, hence 6, while a single block runs both in parallel under one set, hence 3.
Modulation::Modulation(int64_t dim, bool is_double, bool bias) : is_double(is_double), multiplier(is_double ? 6 : 3) {
    blocks["lin"] = std::make_shared<Linear>(dim, multiplier * dim, bias);
}

std::vector<ModulationOut> Modulation::forward(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    ggml_context* c = ctx->ctx;
    const int64_t dim = vec->ne[0], B = vec->ne[1];
    ggml_tensor* h = as<Linear>(blocks["lin"])->forward(ctx, ggml_silu(c, vec));  // [multiplier * dim, B]
    h = ggml_reshape_3d(c, h, dim, multiplier, B);
    // Moving the vector index to the last dimension makes each chunk a plain [dim, B] view, the
    // same shape that modulation_row cuts from the approximator's output. For a width of 3072,
    // chunk 4 comes from channels 12288 to 15359 of the linear layer.
    h = ggml_cont(c, ggml_permute(c, h, 0, 2, 1, 3));  // [dim, B, multiplier]
    auto chunk = [&](int k) { return ggml_view_2d(c, h, dim, B, h->nb[1], (size_t)k * h->nb[2]); };
    // Two entries are returned in either case. For a single block the second stays
    // default-constructed and must not be read; the single blocks use entry 0.
    std::vector<ModulationOut> out(2);
    out[0] = {chunk(0), chunk(1), chunk(2)};
    if (is_double) {
        out[1] = {chunk(3), chunk(4), chunk(5)};
    }
    return out;
}

MLPEmbedder::MLPEmbedder(int64_t in_dim, int64_t hidden_dim, bool bias) {
    blocks["in_layer"] = std::make_shared<Linear>(in_dim, hidden_dim, bias);
    blocks["out_layer"] = std::make_shared<Linear>(hidden_dim, hidden_dim, bias);
}

ggml_tensor* MLPEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["in_layer"])->forward(ctx, x);
    // The activation may overwrite its input, because the output of in_layer is used nowhere else.
    return as<Linear>(blocks["out_layer"])->forward(ctx, ggml_silu_inplace(ctx->ctx, x));
}

// One projection makes queries, keys and values together, laid out one after another along the
// channels. The width must be a multiple of the head count, which check_flux_config has tested.
SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, bool proj_bias) : num_heads(num_heads) {
    blocks["qkv"] = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    blocks["norm"] = std::make_shared<QKNorm>(dim / num_heads);
    blocks["proj"] = std::make_shared<Linear>(dim, dim, proj_bias);
}

std::vector<ggml_tensor*> SelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = as<Linear>(blocks["qkv"])->forward(ctx, x);  // [3 * dim, L, B]
    const int64_t dim = h->ne[0] / 3, head_dim = dim / num_heads, L = h->ne[1], B = h->ne[2];
    const size_t es = ggml_element_size(h);
    // Reads one third of the projection in place as [head_dim, heads, L, B]: heads are head_dim
    // elements apart, and tokens keep the row stride of the full projection. With a width of 3072,
    // the queries start at channel 0, the keys at 3072 and the values at 6144.
    auto part = [&](int64_t k) {
        return ggml_view_4d(c, h, head_dim, num_heads, L, B, head_dim * es, h->nb[1], h->nb[2], (size_t)(k * dim) * es);
    };
    auto* norm = as<QKNorm>(blocks["norm"]);
    // The values are returned as a bare view into the projection, so they are not contiguous.
    // DoubleStreamBlock::forward copies them when it concatenates the two streams.
    return {norm->query_norm(ctx, part(0)), norm->key_norm(ctx, part(1)), part(2)};
}

ggml_tensor* SelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<Linear>(blocks["proj"])->forward(ctx, x);
}

// The gated activation multiplies one half of its input by the other, so the first layer must be
// twice as wide to leave mlp_hidden_dim channels for the second. For 9216 hidden channels it
// produces 18432. The block names are the positions in the stored sequence, where 1 is the
// activation without weights.
MLP::MLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool use_mlp_silu_act, bool bias)
    : use_mlp_silu_act(use_mlp_silu_act) {
    blocks["0"] = std::make_shared<Linear>(hidden_size, use_mlp_silu_act ? mlp_hidden_dim * 2 : mlp_hidden_dim, bias);
    blocks["2"] = std::make_shared<Linear>(mlp_hidden_dim, hidden_size, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Linear>(blocks["0"])->forward(ctx, x);
    h = use_mlp_silu_act ? ggml_ext_swiglu(ctx->ctx, h, true) : ggml_ext_gelu(ctx->ctx, h, true);
    return as<Linear>(blocks["2"])->forward(ctx, h);
}

YakMLP::YakMLP(int64_t hidden_size, int64_t mlp_hidden_dim, bool bias) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, mlp_hidden_dim, bias);
    blocks["up_proj"] = std::make_shared<Linear>(hidden_size, mlp_hidden_dim, bias);
    blocks["down_proj"] = std::make_shared<Linear>(mlp_hidden_dim, hidden_size, bias);
}

// The activated gate scales the second projection channel by channel before the width is reduced.
// It may be activated in place because its projection is read just once.
ggml_tensor* YakMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = ggml_silu_inplace(ctx->ctx, as<Linear>(blocks["gate_proj"])->forward(ctx, x));
    ggml_tensor* up = as<Linear>(blocks["up_proj"])->forward(ctx, x);
    return as<Linear>(blocks["down_proj"])->forward(ctx, ggml_mul(ctx->ctx, gate, up));
}

LastLayer::LastLayer(int64_t hidden_size, int patch_size, int64_t out_channels, bool prune_mod, bool bias,
                     int64_t patch_volume)
    : prune_mod(prune_mod) {
    // A positive patch_volume replaces the square of the patch size. Flux passes a patch size of
    // 1, because its out_channels already counts a whole token.
    const int64_t P = patch_volume > 0 ? patch_volume : (int64_t)patch_size * patch_size;
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    blocks["linear"] = std::make_shared<Linear>(hidden_size, out_channels * P, bias);
    if (!prune_mod) {
        blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size, bias);
    }
}

ggml_tensor* LastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec) {
    ggml_context* c = ctx->ctx;
    ggml_tensor *shift, *scale;
    // With an approximator, the last two rows of its output belong to this layer. For 19 double
    // and 38 single blocks there are 3 * 38 + 12 * 19 + 2 = 344 rows, so the shift is row 342 and
    // the scale row 343. There is no gate, as this layer has no residual.
    if (prune_mod) {
        const int64_t n = vec->ne[2];
        shift = modulation_row(c, vec, n - 2);
        scale = modulation_row(c, vec, n - 1);
    } else {
        ggml_tensor* m = as<Linear>(blocks["adaLN_modulation.1"])->forward(ctx, ggml_silu(c, vec));
        // The first half of the channels is the shift and the second half the scale. The order is
        // fixed by the trained weights.
        auto halves = ggml_ext_chunk(c, m, 2, 0, true);
        shift = halves[0];
        scale = halves[1];
    }
    x = norm_modulated(ctx, blocks["norm_final"], x, shift, scale);
    return as<Linear>(blocks["linear"])->forward(ctx, x);
}

namespace {

// The Yak form wins when both options are set. SingleStreamBlock::forward tests them in the same
// order, and the two must agree.
std::shared_ptr<UnaryBlock> make_mlp(const StreamBlockOptions& o, int64_t mlp_hidden_dim) {
    if (o.use_yak_mlp) {
        return std::make_shared<YakMLP>(o.hidden_size, mlp_hidden_dim, o.bias);
    }
    return std::make_shared<MLP>(o.hidden_size, mlp_hidden_dim, o.use_mlp_silu_act, o.bias);
}

// Computed in float and truncated. Both block types use this helper, so their layers get the same
// width from the same ratio: 4.0 with 3072 gives 12288.
int64_t mlp_width(const StreamBlockOptions& o) {
    return (int64_t)(o.mlp_ratio * (float)o.hidden_size);
}

}  // namespace

// The approximator's rows are ordered as 3 per single block, then 6 per double block for the
// image, then 6 per double block for the text, then 2 for the final layer. With 19 double and 38
// single blocks, block 2 starts at row 114 + 12 = 126 for the image and at 114 + 114 + 12 = 240
// for the text.
DoubleStreamBlock::DoubleStreamBlock(const StreamBlockOptions& o)
    : prune_mod(o.prune_mod),
      share_modulation(o.share_modulation),
      idx(o.idx),
      img_mod_row(3 * (int64_t)o.depth_single_blocks + 6 * (int64_t)o.idx),
      txt_mod_row(3 * (int64_t)o.depth_single_blocks + 6 * (int64_t)o.depth + 6 * (int64_t)o.idx) {
    for (const char* s : {"img", "txt"}) {
        const std::string p = s;
        // A block owns modulation layers only when neither the approximator nor a shared set
        // supplies the vectors. Building them anyway would add parameters that such a checkpoint
        // does not hold.
        if (!o.prune_mod && !o.share_modulation) {
            blocks[p + "_mod"] = std::make_shared<Modulation>(o.hidden_size, true, true);
        }
        blocks[p + "_norm1"] = std::make_shared<LayerNorm>(o.hidden_size, 1e-6f, false);
        blocks[p + "_attn"] = std::make_shared<SelfAttention>(o.hidden_size, o.num_heads, o.qkv_bias, o.bias);
        blocks[p + "_norm2"] = std::make_shared<LayerNorm>(o.hidden_size, 1e-6f, false);
        blocks[p + "_mlp"] = make_mlp(o, mlp_width(o));
    }
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_img_mod(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    return {modulation_rows(ctx->ctx, vec, img_mod_row), modulation_rows(ctx->ctx, vec, img_mod_row + 3)};
}

std::vector<ModulationOut> DoubleStreamBlock::get_distil_txt_mod(GGMLRunnerContext* ctx, ggml_tensor* vec) {
    return {modulation_rows(ctx->ctx, vec, txt_mod_row), modulation_rows(ctx->ctx, vec, txt_mod_row + 3)};
}

// Each stream has its own norms, projections and feed-forward, and they meet in a single attention
// over all tokens. The modulation vectors are passed by reference and filled in when empty, so a
// caller that reuses them for the next block would hand on this block's values.
std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                 ggml_tensor* txt, ggml_tensor* vec, ggml_tensor* pe,
                                                                 ggml_tensor* mask,
                                                                 std::vector<ModulationOut>& img_mods,
                                                                 std::vector<ModulationOut>& txt_mods) {
    ggml_context* c = ctx->ctx;
    // With shared modulation the block has no layer of its own and the caller must pass both sets
    // filled. Otherwise the six vectors are read from the approximator's rows or computed from
    // vec.
    if (img_mods.empty()) {
        img_mods = prune_mod ? get_distil_img_mod(ctx, vec) : as<Modulation>(blocks["img_mod"])->forward(ctx, vec);
    }
    if (txt_mods.empty()) {
        txt_mods = prune_mod ? get_distil_txt_mod(ctx, vec) : as<Modulation>(blocks["txt_mod"])->forward(ctx, vec);
    }
    const ModulationOut img1 = img_mods[0], img2 = img_mods[1], txt1 = txt_mods[0], txt2 = txt_mods[1];
    auto* img_attn = as<SelfAttention>(blocks["img_attn"]);
    auto* txt_attn = as<SelfAttention>(blocks["txt_attn"]);

    auto qkv_i = img_attn->pre_attention(ctx, norm_modulated(ctx, blocks["img_norm1"], img, img1.shift, img1.scale));
    auto qkv_t = txt_attn->pre_attention(ctx, norm_modulated(ctx, blocks["txt_norm1"], txt, txt1.shift, txt1.scale));
    // [head_dim, heads, L_txt + L_img, B], text first.
    ggml_tensor* q = ggml_ext_concat(c, qkv_t[0], qkv_i[0], 2, ctx->cpu_gemm);
    // Keys and values must be joined in the same order as the queries, as the mask and the split
    // after attention both rely on the text coming first.
    ggml_tensor* k = ggml_ext_concat(c, qkv_t[1], qkv_i[1], 2, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_concat(c, qkv_t[2], qkv_i[2], 2, ctx->cpu_gemm);
    const int64_t heads = q->ne[1];
    // Positions are applied after the join because pe has one row per token of the joint sequence.
    // Values are left unrotated: positions act on the attention weights alone.
    q = tavrin::rope::apply_rope(ctx, q, pe, true);
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled);

    // The attention output is split at the text length. With 512 text tokens the text is rows 0 to
    // 511, and the image starts at row 512.
    const int64_t Lt = txt->ne[1], Li = img->ne[1];
    ggml_tensor* a_txt = ggml_view_3d(c, a, a->ne[0], Lt, a->ne[2], a->nb[1], a->nb[2], 0);
    ggml_tensor* a_img = ggml_view_3d(c, a, a->ne[0], Li, a->ne[2], a->nb[1], a->nb[2], (size_t)Lt * a->nb[1]);

    // The attention residual is added before the second norm, so the feed-forward sees the updated
    // tokens. Both streams use the attention result computed above, so the order of the image and
    // text halves does not matter.
    img = gated(ctx, img, img_attn->post_attention(ctx, a_img), img1.gate);
    ggml_tensor* h = norm_modulated(ctx, blocks["img_norm2"], img, img2.shift, img2.scale);
    img = gated(ctx, img, as<UnaryBlock>(blocks["img_mlp"])->forward(ctx, h), img2.gate);

    txt = gated(ctx, txt, txt_attn->post_attention(ctx, a_txt), txt1.gate);
    h = norm_modulated(ctx, blocks["txt_norm2"], txt, txt2.shift, txt2.scale);
    txt = gated(ctx, txt, as<UnaryBlock>(blocks["txt_mlp"])->forward(ctx, h), txt2.gate);
    return {img, txt};
}

// Attention and feed-forward run in parallel from one projection and are merged by a second one.
// For a width of 3072 and a ratio of 4 without a gated activation, linear1 gives 3 * 3072 + 12288
// = 21504 channels and linear2 takes 3072 + 12288 = 15360. Gated activations halve their input, so
// linear1 then produces twice the feed-forward width.
SingleStreamBlock::SingleStreamBlock(const StreamBlockOptions& o)
    : num_heads(o.num_heads),
      hidden_size(o.hidden_size),
      mlp_hidden_dim(mlp_width(o)),
      prune_mod(o.prune_mod),
      share_modulation(o.share_modulation),
      idx(o.idx),
      use_yak_mlp(o.use_yak_mlp),
      use_mlp_silu_act(o.use_mlp_silu_act),
      mlp_mult_factor(o.use_yak_mlp || o.use_mlp_silu_act ? 2 : 1) {
    blocks["linear1"] =
        std::make_shared<Linear>(hidden_size, 3 * hidden_size + mlp_hidden_dim * mlp_mult_factor, o.bias);
    blocks["linear2"] = std::make_shared<Linear>(hidden_size + mlp_hidden_dim, hidden_size, o.bias);
    blocks["norm"] = std::make_shared<QKNorm>(hidden_size / num_heads);
    blocks["pre_norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false);
    if (!prune_mod && !share_modulation) {
        blocks["modulation"] = std::make_shared<Modulation>(hidden_size, false, true);
    }
}

ggml_tensor* SingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* vec, ggml_tensor* pe,
                                        ggml_tensor* mask, const std::vector<ModulationOut>& mods) {
    ggml_context* c = ctx->ctx;
    ModulationOut mod;
    // A shared set takes precedence. With the approximator, single blocks own the first rows,
    // three each, so block 5 reads rows 15 to 17. Otherwise the block's own layer gives one set.
    if (!mods.empty()) {
        mod = mods[0];
    } else if (prune_mod) {
        mod = modulation_rows(c, vec, 3 * (int64_t)idx);
    } else {
        mod = as<Modulation>(blocks["modulation"])->forward(ctx, vec)[0];
    }
    ggml_tensor* m = norm_modulated(ctx, blocks["pre_norm"], x, mod.shift, mod.scale);
    ggml_tensor* h = as<Linear>(blocks["linear1"])->forward(ctx, m);  // [3 hidden + mlp * f, L, B]
    const int64_t head_dim = hidden_size / num_heads, L = h->ne[1], B = h->ne[2];
    const size_t es = ggml_element_size(h);
    // The same in-place split as in SelfAttention::pre_attention, except that each token's row
    // also carries the feed-forward channels, so the row stride is larger than three widths.
    auto part = [&](int64_t k) {
        return ggml_view_4d(c, h, head_dim, num_heads, L, B, head_dim * es, h->nb[1], h->nb[2],
                            (size_t)(k * hidden_size) * es);
    };
    auto* norm = as<QKNorm>(blocks["norm"]);
    ggml_tensor* q = tavrin::rope::apply_rope(ctx, norm->query_norm(ctx, part(0)), pe, true);
    ggml_tensor* k = tavrin::rope::apply_rope(ctx, norm->key_norm(ctx, part(1)), pe, true);
    // The queries and keys leave the norms and the rotation as new tensors, while the values would
    // still be a strided view into the projection. The copy makes them contiguous for attention.
    ggml_tensor* v = ggml_cont(c, part(2));
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled);

    // The feed-forward input sits behind the 3 * hidden_size attention channels of every token.
    ggml_tensor* mlp =
        ggml_view_3d(c, h, mlp_hidden_dim * mlp_mult_factor, L, B, h->nb[1], h->nb[2], (size_t)(3 * hidden_size) * es);
    if (use_yak_mlp) {
        // The two gated forms pass a different last argument, so these branches cannot be merged.
        mlp = ggml_ext_swiglu(c, mlp, false);
    } else if (use_mlp_silu_act) {
        mlp = ggml_ext_swiglu(c, mlp, true);
    } else {
        mlp = ggml_ext_gelu(c, ggml_cont(c, mlp), true);
    }
    // Joined along the channels with the attention first. The input columns of linear2 were
    // trained in this order. The single gate below then scales attention and feed-forward
    // together.
    ggml_tensor* out = as<Linear>(blocks["linear2"])->forward(ctx, ggml_ext_concat(c, a, mlp, 0, ctx->cpu_gemm));
    return gated(ctx, x, out, mod.gate);
}

ChromaApproximator::ChromaApproximator(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, int32_t n_layers)
    : n_layers(n_layers) {
    blocks["in_proj"] = std::make_shared<Linear>(in_dim, hidden_dim, true);
    // Every layer is a pair, a norm and an embedder, joined by a residual in forward. Their names
    // carry the same index.
    for (int32_t i = 0; i < n_layers; ++i) {
        blocks["norms." + std::to_string(i)] = std::make_shared<RMSNorm>(hidden_dim, 1e-6f);
        blocks["layers." + std::to_string(i)] = std::make_shared<MLPEmbedder>(hidden_dim, hidden_dim, true);
    }
    blocks["out_proj"] = std::make_shared<Linear>(hidden_dim, out_dim, true);
}

// Turns [64, B, rows] into [hidden, B, rows], one modulation vector per row. The layers act on
// channels alone, so rows never mix: what tells one row from another is the index embedding inside
// its input.
ggml_tensor* ChromaApproximator::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["in_proj"])->forward(ctx, x);
    for (int32_t i = 0; i < n_layers; ++i) {
        ggml_tensor* n = as<RMSNorm>(blocks["norms." + std::to_string(i)])->forward(ctx, x);
        x = ggml_add(ctx->ctx, x, as<MLPEmbedder>(blocks["layers." + std::to_string(i)])->forward(ctx, n));
    }
    return as<Linear>(blocks["out_proj"])->forward(ctx, x);
}

std::vector<float> nerf_dct_table(int patch_size, int max_freqs) {
    const float pi = 3.1415927f;
    const int P = patch_size, F = max_freqs;
    // The table holds F * F codes for each of the P * P pixels of a patch. The cast comes first so
    // that the whole product is computed in size_t.
    std::vector<float> table((size_t)P * P * F * F);
    for (int j = 0; j < P * P; ++j) {
        // Pixels are numbered row by row, so the remainder is the column and the quotient the row.
        // Coordinates run from 0 to 1 with both ends included, hence the division by P - 1. For P
        // = 16, pixel 17 is at column 1, row 1, which gives 1/15 for both.
        const float x = (float)(j % P) / (float)(P - 1);
        const float y = (float)(j / P) / (float)(P - 1);
        for (int a = 0; a < F; ++a) {
            for (int b = 0; b < F; ++b) {
                const float cx = std::cos(pi * x * (float)a), cy = std::cos(pi * y * (float)b);
                // The weight fades products of high frequencies. For pixel 17 with F = 8, a = 1
                // and b = 2, the entry is (17 * 8 + 1) * 8 + 2 = 1098 and the cosine product is
                // divided by 3. The pixel is the outer index, which matches the [F^2, P^2] tensor
                // made in build_graph.
                table[((size_t)j * F + a) * F + b] = cx * cy / (1.0f + (float)a * (float)b);
            }
        }
    }
    return table;
}

NerfEmbedder::NerfEmbedder(int64_t in_channels, int64_t hidden_size, int32_t max_freqs) {
    // Each pixel enters with its own channels and its position codes, so 3 channels with 8
    // frequencies give 3 + 64 = 67 inputs.
    blocks["embedder.0"] = std::make_shared<Linear>(in_channels + (int64_t)max_freqs * max_freqs, hidden_size, true);
}

ggml_tensor* NerfEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* dct) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* codes = ggml_reshape_3d(c, dct, dct->ne[0], dct->ne[1], 1);
    // The codes describe a position inside the patch, so every token gets the same table. It is
    // repeated over the tokens because concatenation needs equal sizes in the other dimensions.
    codes = ggml_repeat(c, codes, ggml_new_tensor_3d(c, GGML_TYPE_F32, dct->ne[0], dct->ne[1], pixels->ne[2]));
    return as<Linear>(blocks["embedder.0"])
        ->forward(ctx, ggml_ext_concat(c, pixels, codes, 0, ctx->cpu_gemm));  // [N, P^2, T]
}

// A small gated network whose weights are not stored but generated per token from the
// transformer's output. It needs three matrices of hidden_size by hidden_size * mlp_ratio: a width
// of 64 and a ratio of 4 need 3 * 64 * 256 = 49152 generated values per token.
NerfGLUBlock::NerfGLUBlock(int64_t token_size, int64_t hidden_size, int32_t mlp_ratio)
    : hidden_size(hidden_size), mlp_ratio(mlp_ratio) {
    blocks["param_generator"] =
        std::make_shared<Linear>(token_size, 3 * hidden_size * hidden_size * (int64_t)mlp_ratio, true);
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
}

ggml_tensor* NerfGLUBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* s) {
    ggml_context* c = ctx->ctx;
    const int64_t N = hidden_size, Nr = hidden_size * mlp_ratio, T = s->ne[1];
    ggml_tensor* params = as<Linear>(blocks["param_generator"])->forward(ctx, s);  // [3 N Nr, T]
    // Per token: gate and value [N, Nr] (N inputs of each of the Nr units), out [Nr, N]; each
    // unit's inputs L2-normalised. Each third of a token's row is read in place as [outer, inner]
    // and transposed in the one copy the normalisation needs.
    const size_t es = ggml_element_size(params);
    // The offset skips whole matrices of N * Nr values, and the strides keep each token's row
    // separate. The gate and value matrices come out as [N, Nr, T] and the output matrix as [Nr,
    // N, T], the orientation that ggml_mul_mat needs to sum over the first dimension.
    auto matrix = [&](int part, int64_t inner, int64_t outer) {
        ggml_tensor* p = ggml_view_3d(c, params, outer, inner, T, outer * es, params->nb[1], part * N * Nr * es);
        return ggml_l2_norm(c, ggml_cont(c, ggml_transpose(c, p)), 1e-12f);  // [inner, outer, T]
    };
    ggml_tensor* gate = matrix(0, N, Nr);
    ggml_tensor* value = matrix(1, N, Nr);
    ggml_tensor* out = matrix(2, Nr, N);
    ggml_tensor* m = as<RMSNorm>(blocks["norm"])->forward(ctx, h);                                    // [N, P^2, T]
    // The third dimension pairs the matrices with the pixels token by token, so the pixels of a
    // patch are only transformed by weights from their own token. h and s must therefore list the
    // same T tokens in the same order.
    ggml_tensor* u = ggml_mul(c, ggml_silu(c, ggml_mul_mat(c, gate, m)), ggml_mul_mat(c, value, m));  // [Nr, P^2, T]
    // The residual is added to the input before its norm.
    return ggml_add(c, h, ggml_mul_mat(c, out, u));
}

NerfFinalLayerConv::NerfFinalLayerConv(int64_t hidden_size, int64_t out_channels) {
    blocks["norm"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
    // A 3 x 3 kernel with stride 1 and padding 1 keeps the image size. It also looks across patch
    // borders, which the per-patch blocks before it cannot do.
    blocks["conv"] = std::make_shared<Conv2d>(hidden_size, out_channels, std::pair<int, int>{3, 3},
                                              std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
}

ggml_tensor* NerfFinalLayerConv::forward(GGMLRunnerContext* ctx, ggml_tensor* img) {
    ggml_context* c = ctx->ctx;
    // The norm works along the first dimension, so the channels are moved there and moved back for
    // the convolution below. Normalising without this would run along image rows.
    ggml_tensor* h = ggml_cont(c, ggml_permute(c, img, 1, 2, 0, 3));  // [N, W, H, 1]
    h = as<RMSNorm>(blocks["norm"])->forward(ctx, h);
    h = ggml_cont(c, ggml_permute(c, h, 2, 0, 1, 3));  // [W, H, N, 1]
    return as<Conv2d>(blocks["conv"])->forward(ctx, h);
}

}  // namespace tavrin::flux

// Cross-attention from image tokens to identity tokens. The two sides have different widths, so
// each gets its own norm and projection, and keys and values come from one layer twice the inner
// width.
PuLIDPerceiverAttentionCA::PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim)
    : dim(dim), dim_head(dim_head), heads(heads), kv_dim(kv_dim), inner_dim(dim_head * heads) {
    blocks["norm1"] = std::make_shared<LayerNorm>(kv_dim, 1e-5f, true, true);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["to_q"] = std::make_shared<Linear>(dim, inner_dim, false);
    blocks["to_kv"] = std::make_shared<Linear>(kv_dim, 2 * inner_dim, false);
    blocks["to_out"] = std::make_shared<Linear>(inner_dim, dim, false);
}

ggml_tensor* PuLIDPerceiverAttentionCA::forward(GGMLRunnerContext* ctx, ggml_tensor* id_embedding,
                                                ggml_tensor* latents) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* e = tavrin::flux::as<LayerNorm>(blocks["norm1"])->forward(ctx, id_embedding);
    ggml_tensor* l = tavrin::flux::as<LayerNorm>(blocks["norm2"])->forward(ctx, latents);
    ggml_tensor* q = tavrin::flux::as<Linear>(blocks["to_q"])->forward(ctx, l);    // [inner, L, B]
    ggml_tensor* kv = tavrin::flux::as<Linear>(blocks["to_kv"])->forward(ctx, e);  // [2 inner, N_id, B]
    const size_t es = ggml_element_size(kv);
    // The first inner_dim channels are the keys and the rest the values; each half is copied to be
    // contiguous.
    ggml_tensor* k = ggml_cont(c, ggml_view_3d(c, kv, inner_dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v =
        ggml_cont(c, ggml_view_3d(c, kv, inner_dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], inner_dim * es));
    // No mask and no rotary positions are used here. The result is projected back to the width of
    // the latents, one vector per image token, so the caller can scale it and add it to them.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, false);
    return tavrin::flux::as<Linear>(blocks["to_out"])->forward(ctx, a);
}

namespace tavrin::flux {

// ---------------------------------------------------------------------------------------------
// Network

namespace {

// Turns the network's record into the options of one block. The index counts within its own list,
// double or single, and the depths go along because a double block needs them to find its rows in
// the approximator's output.
StreamBlockOptions stream_options(const FluxConfig& c, int32_t idx) {
    StreamBlockOptions o;
    o.hidden_size = c.hidden_size;
    o.num_heads = c.num_heads;
    o.mlp_ratio = c.mlp_ratio;
    o.idx = idx;
    o.depth = c.depth;
    o.depth_single_blocks = c.depth_single_blocks;
    o.qkv_bias = c.qkv_bias;
    o.prune_mod = c.distilled_guidance;
    o.share_modulation = c.share_modulation;
    o.bias = !c.disable_bias;
    o.use_yak_mlp = c.use_yak_mlp;
    o.use_mlp_silu_act = c.use_mlp_silu_act;
    return o;
}

int64_t pulid_blocks(const FluxConfig& c) {
    if (!c.use_pulid || c.pulid_double_interval < 1 || c.pulid_single_interval < 1) {
        return 0;
    }
    // Rounds up, because a module follows block 0 and then every interval-th block. With 19 double
    // blocks at interval 2 and 38 single blocks at interval 4 this is 10 + 10 = 20. It must equal
    // the number of times forward_tokens advances its module counter.
    return (c.depth + c.pulid_double_interval - 1) / c.pulid_double_interval +
           (c.depth_single_blocks + c.pulid_single_interval - 1) / c.pulid_single_interval;
}

}  // namespace

Flux::Flux(const FluxConfig& config_in) : config(config_in) {
    const FluxConfig& c = config;
    // A record check_flux_config refuses builds no blocks (its widths may not split).
    if (!check_flux_config(c).empty()) {
        return;
    }
    const bool bias = !c.disable_bias;
    const bool pixels = version_traits(c.version).flux_layout.pixel_head;
    if (pixels) {
        // With the halved image the kernel and stride are half the patch, so the convolution still
        // gives one token per full patch.
        const int k = c.fake_patch_x2 ? c.patch_size / 2 : c.patch_size;
        blocks["img_in_patch"] = std::make_shared<Conv2d>(c.in_channels, c.hidden_size, std::pair<int, int>{k, k},
                                                          std::pair<int, int>{k, k});
        blocks["nerf_image_embedder"] =
            std::make_shared<NerfEmbedder>(c.in_channels, c.nerf_hidden_size, c.nerf_max_freqs);
        for (int32_t i = 0; i < c.nerf_depth; ++i) {
            blocks["nerf_blocks." + std::to_string(i)] =
                std::make_shared<NerfGLUBlock>(c.hidden_size, c.nerf_hidden_size, c.nerf_mlp_ratio);
        }
        blocks["nerf_final_layer_conv"] = std::make_shared<NerfFinalLayerConv>(c.nerf_hidden_size, c.in_channels);
    } else {
        // The in and out channels already count a whole token, patch included, which is why the
        // final layer is given a patch size of 1.
        blocks["img_in"] = std::make_shared<Linear>(c.in_channels, c.hidden_size, bias);
        blocks["final_layer"] =
            std::make_shared<LastLayer>(c.hidden_size, 1, c.out_channels, c.distilled_guidance, bias);
    }
    // One source of conditioning is built: the approximator, the dual embedding, or the timestep
    // embedder with its optional pooled text and guidance parts. forward_tokens tests the same
    // conditions in the same order, so a change here needs the same change there.
    if (c.distilled_guidance) {
        blocks["distilled_guidance_layer"] = std::make_shared<ChromaApproximator>(
            c.approximator_in_dim, c.hidden_size, c.approximator_hidden_dim, c.approximator_layers);
    } else if (c.use_dual_time_embed) {
        blocks["dual_time_embed"] =
            std::make_shared<tavrin::sefi_image::SefiDualTimestepEmbeddings>(256, c.hidden_size);
    } else {
        blocks["time_in"] = std::make_shared<MLPEmbedder>(256, c.hidden_size, bias);
        if (c.vec_in_dim > 0) {
            blocks["vector_in"] = std::make_shared<MLPEmbedder>(c.vec_in_dim, c.hidden_size, bias);
        }
        if (c.guidance_embed) {
            blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, c.hidden_size, bias);
        }
    }
    if (c.use_txt_norm) {
        // Sized by the caption width, because this norm runs before the text projection.
        blocks["txt_norm"] = std::make_shared<RMSNorm>(c.context_in_dim, 1e-6f);
    }
    blocks["txt_in"] = std::make_shared<Linear>(c.context_in_dim, c.hidden_size, bias);
    for (int32_t i = 0; i < c.depth; ++i) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<DoubleStreamBlock>(stream_options(c, i));
    }
    for (int32_t i = 0; i < c.depth_single_blocks; ++i) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<SingleStreamBlock>(stream_options(c, i));
    }
    // These three layers serve every block, which then have no modulation layers of their own.
    if (c.share_modulation) {
        blocks["double_stream_modulation_img"] = std::make_shared<Modulation>(c.hidden_size, true, bias);
        blocks["double_stream_modulation_txt"] = std::make_shared<Modulation>(c.hidden_size, true, bias);
        blocks["single_stream_modulation"] = std::make_shared<Modulation>(c.hidden_size, false, bias);
    }
    // Modules are numbered in one sequence, those for the double blocks first, as forward_tokens
    // uses them.
    for (int64_t k = 0; k < pulid_blocks(c); ++k) {
        blocks["pulid_ca." + std::to_string(k)] = std::make_shared<PuLIDPerceiverAttentionCA>(c.hidden_size);
    }
}

ggml_tensor* Flux::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                           ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, float pulid_weight,
                           ggml_tensor* pe, ggml_tensor* mod_index_arange, const std::vector<ggml_tensor*>& ref_latents,
                           const std::vector<int>& skip_layers, ggml_tensor* pulid_id, ggml_tensor* dct) {
    ggml_context* g = ctx->ctx;
    GGML_ASSERT(x->ne[3] == 1);
    if (version_traits(config.version).flux_layout.pixel_head) {
        return forward_pixels(ctx, x, timesteps, context, y, guidance, pulid_weight, pe, mod_index_arange, dct,
                              skip_layers, pulid_id);
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    const int p = config.patch_size;
    // Pads the right and bottom edges up to whole patches before cutting. With a patch of 2, a
    // side of 127 gets (2 - 1) % 2 = 1 extra column; the outer remainder turns the case of an
    // exact fit, 2 % 2, into 0 instead of a whole extra patch.
    auto tokens = [&](ggml_tensor* t) {
        const int pad_w = (int)((p - t->ne[0] % p) % p), pad_h = (int)((p - t->ne[1] % p) % p);
        t = ggml_ext_pad(g, t, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
        return dit_patchify(g, t, p, p, true);  // [C * p^2, tokens, 1]
    };
    ggml_tensor* img = tokens(x);
    // Taken before any reference tokens are appended, so that the output can be cut back to the
    // latent's own tokens.
    const int64_t n_img = img->ne[1];
    // Rounded up to match the padding in the lambda above: 127 with a patch of 2 gives 64 tokens
    // along that side.
    const int64_t h_len = (H + p - 1) / p, w_len = (W + p - 1) / p;
    // Fill, Control and Flex.2 take their conditioning channels after the latent's in every token.
    if (config.in_channels > C * p * p) {
        GGML_ASSERT(c_concat != nullptr);
        img = ggml_ext_concat(g, img, tokens(c_concat), 0, ctx->cpu_gemm);
    }
    // References lengthen the sequence along the token dimension, whereas conditioning channels
    // widen each token. Each reference is padded and cut separately, so its size may differ from
    // the latent's.
    for (ggml_tensor* ref : ref_latents) {
        img = ggml_ext_concat(g, img, tokens(ref), 1, ctx->cpu_gemm);
    }
    ggml_tensor* out = forward_tokens(ctx, img, context, timesteps, y, guidance, pe, pulid_weight, mod_index_arange,
                                      skip_layers, pulid_id);
    // The transformer returns predictions for the reference tokens as well. They follow the
    // latent's tokens, so keeping the first n_img rows drops them.
    if (out->ne[1] > n_img) {
        out = ggml_cont(g, ggml_view_3d(g, out, out->ne[0], n_img, out->ne[2], out->nb[1], out->nb[2], 0));
    }
    out = dit_unpatchify(g, out, h_len, w_len, p, p, true);  // [w_len p, h_len p, out_channels / p^2, 1]
    // Removes what the padding added, so the prediction has the latent's size again.
    out = ggml_ext_slice(g, out, 1, 0, H);
    return ggml_ext_slice(g, out, 0, 0, W);
}

ggml_tensor* Flux::forward_tokens(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                                  ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe, float pulid_weight,
                                  ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers,
                                  ggml_tensor* pulid_id) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* g = ctx->ctx;
    const FluxConfig& c = config;
    const bool pixels = version_traits(c.version).flux_layout.pixel_head;
    // The pixel path arrives with tokens already at the transformer's width, from its patch
    // convolution.
    if (!pixels) {
        img = as<Linear>(blocks["img_in"])->forward(ctx, img);  // [hidden, L_img, 1]
    }
    // Unlike the count in Flux::forward, this one includes the reference tokens: the mask and the
    // final split must cover the whole image part.
    const int64_t n_img = img->ne[1];

    ggml_tensor* vec;
    ggml_tensor* mask = nullptr;
    if (c.distilled_guidance) {
        GGML_ASSERT(mod_index_arange != nullptr && guidance != nullptr);
        const int64_t B = img->ne[2], rows = mod_index_arange->ne[0];
        // The approximator's input is built per row from 16 channels of timestep, 16 of guidance
        // and 32 of the row's own index. Timestep and guidance are repeated over the rows, the
        // index embedding over the batch, which gives the 64 channels that check_flux_config
        // insists on.
        ggml_tensor* t_emb = ggml_ext_timestep_embedding(g, timesteps, 16, 10000, 1000.0f);         // [16, B]
        ggml_tensor* g_emb = ggml_ext_timestep_embedding(g, guidance, 16, 10000, 1000.0f);          // [16, B]
        ggml_tensor* m_emb = ggml_ext_timestep_embedding(g, mod_index_arange, 32, 10000, 1000.0f);  // [32, rows]
        m_emb =
            ggml_repeat(g, ggml_reshape_3d(g, m_emb, 32, rows, 1), ggml_new_tensor_3d(g, GGML_TYPE_F32, 32, rows, B));
        ggml_tensor* tg = ggml_concat(g, t_emb, g_emb, 0);  // [32, B]
        tg = ggml_repeat(g, ggml_reshape_3d(g, tg, 32, 1, B), ggml_new_tensor_3d(g, GGML_TYPE_F32, 32, rows, B));
        // Rows go to the last dimension, so the output is [hidden, B, rows] and modulation_row can
        // cut a row as one view.
        ggml_tensor* input = ggml_cont(g, ggml_permute(g, ggml_concat(g, tg, m_emb, 0), 0, 2, 1, 3));  // [64, B, rows]
        vec = as<ChromaApproximator>(blocks["distilled_guidance_layer"])->forward(ctx, input);
        if (y != nullptr) {
            // The text mask, followed by zeros for every image token.
            mask = ggml_pad(g, ggml_reshape_2d(g, y, ggml_nelements(y), 1), (int)n_img, 0, 0, 0);
        }
    } else if (c.use_dual_time_embed) {
        // The semantic timestep first, the texture timestep second (the runner checked there are two).
        GGML_ASSERT(ggml_nelements(timesteps) >= 2);
        // Both views read one element of the same input, the second one element further on.
        ggml_tensor* t_semantic = ggml_view_1d(g, timesteps, 1, 0);
        ggml_tensor* t_texture = ggml_view_1d(g, timesteps, 1, ggml_element_size(timesteps));
        vec = as<tavrin::sefi_image::SefiDualTimestepEmbeddings>(blocks["dual_time_embed"])
                  ->forward(ctx, t_semantic, t_texture);
    } else {
        vec = as<MLPEmbedder>(blocks["time_in"])
                  ->forward(ctx, ggml_ext_timestep_embedding(g, timesteps, 256, 10000, 1000.0f));
        if (c.guidance_embed) {
            GGML_ASSERT(guidance != nullptr);
            // Guidance and pooled text are added to the timestep embedding, so everything the
            // modulation depends on ends up in one vector of the transformer's width.
            vec = ggml_add(g, vec,
                           as<MLPEmbedder>(blocks["guidance_in"])
                               ->forward(ctx, ggml_ext_timestep_embedding(g, guidance, 256, 10000, 1000.0f)));
        }
        if (c.vec_in_dim > 0) {
            GGML_ASSERT(y != nullptr);
            vec = ggml_add(g, vec, as<MLPEmbedder>(blocks["vector_in"])->forward(ctx, y));
        }
    }
    // Empty vectors tell the blocks to get their own modulation, from the approximator's rows or
    // from their own layer.
    std::vector<ModulationOut> img_mods, txt_mods, single_mods;
    if (c.share_modulation) {
        img_mods = as<Modulation>(blocks["double_stream_modulation_img"])->forward(ctx, vec);
        txt_mods = as<Modulation>(blocks["double_stream_modulation_txt"])->forward(ctx, vec);
        single_mods = as<Modulation>(blocks["single_stream_modulation"])->forward(ctx, vec);
    }
    if (c.use_txt_norm) {
        txt = as<RMSNorm>(blocks["txt_norm"])->forward(ctx, txt);
    }
    txt = as<Linear>(blocks["txt_in"])->forward(ctx, txt);
    cut::mark_graph_cut(img, "flux.prelude", "img");
    cut::mark_graph_cut(txt, "flux.prelude", "txt");
    cut::mark_graph_cut(vec, "flux.prelude", "vec");

    // PuLID and skip layers do not go together: the identity is left out (the runner says so).
    const bool pulid = pulid_id != nullptr && c.use_pulid && skip_layers.empty();
    // Skipped layers use one numbering over both lists, the double blocks first. With 19 double
    // blocks, 21 means single block 2.
    auto skipped = [&](int64_t i) {
        return std::find(skip_layers.begin(), skip_layers.end(), (int)i) != skip_layers.end();
    };
    // Counts the identity modules across both loops. It advances only where a module is used, and
    // a skipped block would shift every later module to the wrong weights, so the identity is used
    // only when no layer is skipped.
    int64_t k = 0;
    for (int32_t i = 0; i < c.depth; ++i) {
        if (skipped(i)) {
            continue;
        }
        const std::string name = "double_blocks." + std::to_string(i);
        // The block fills these vectors when they are empty, so each block gets fresh copies.
        // Passing the originals would make every later block reuse the modulation of the first.
        std::vector<ModulationOut> im = img_mods, tm = txt_mods;
        auto out = as<DoubleStreamBlock>(blocks[name])->forward(ctx, img, txt, vec, pe, mask, im, tm);
        img = out.first;
        txt = out.second;
        cut::mark_graph_cut(img, "flux." + name, "img");
        cut::mark_graph_cut(txt, "flux." + name, "txt");
        if (pulid && i % c.pulid_double_interval == 0) {
            const std::string pname = "pulid_ca." + std::to_string(k++);
            // The identity affects image tokens alone, here and in the single blocks. The text
            // stream keeps its values.
            ggml_tensor* r = as<PuLIDPerceiverAttentionCA>(blocks[pname])->forward(ctx, pulid_id, img);
            img = ggml_add(g, img, ggml_scale(g, r, pulid_weight));
            cut::mark_graph_cut(img, "flux." + pname, "img");
        }
    }
    const int64_t n_txt = txt->ne[1];
    // From here on the two streams are one sequence, text first, as it was inside the attention of
    // the double blocks. The same pe and mask therefore still fit.
    ggml_tensor* txt_img = ggml_ext_concat(g, txt, img, 1, ctx->cpu_gemm);
    for (int32_t i = 0; i < c.depth_single_blocks; ++i) {
        if (skipped((int64_t)c.depth + i)) {
            continue;
        }
        const std::string name = "single_blocks." + std::to_string(i);
        txt_img = as<SingleStreamBlock>(blocks[name])->forward(ctx, txt_img, vec, pe, mask, single_mods);
        cut::mark_graph_cut(txt_img, "flux." + name, "txt_img");
        if (pulid && i % c.pulid_single_interval == 0) {
            const std::string pname = "pulid_ca." + std::to_string(k++);
            // The joined sequence is taken apart so that the identity is added to the image tokens
            // only, then joined again in the same order for the next block.
            ggml_tensor* t_part = ggml_ext_slice(g, txt_img, 1, 0, n_txt, true);
            ggml_tensor* i_part = ggml_ext_slice(g, txt_img, 1, n_txt, txt_img->ne[1], true);
            ggml_tensor* r = as<PuLIDPerceiverAttentionCA>(blocks[pname])->forward(ctx, pulid_id, i_part);
            txt_img = ggml_ext_concat(g, t_part, ggml_add(g, i_part, ggml_scale(g, r, pulid_weight)), 1, ctx->cpu_gemm);
            cut::mark_graph_cut(txt_img, "flux." + pname, "txt_img");
        }
    }
    // Drops the text tokens, whose final values are not needed, and keeps the image part with any
    // references.
    img = ggml_view_3d(g, txt_img, txt_img->ne[0], n_img, txt_img->ne[2], txt_img->nb[1], txt_img->nb[2],
                       (size_t)n_txt * txt_img->nb[1]);
    // Pixel networks have no final layer. The hidden states themselves go back to forward_pixels,
    // where they generate the weights of the per-patch networks.
    if (pixels) {
        return ggml_cont(g, img);
    }
    return as<LastLayer>(blocks["final_layer"])->forward(ctx, img, vec);
}

ggml_tensor* Flux::forward_pixels(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                  ggml_tensor* y, ggml_tensor* guidance, float pulid_weight, ggml_tensor* pe,
                                  ggml_tensor* mod_index_arange, ggml_tensor* dct, const std::vector<int>& skip_layers,
                                  ggml_tensor* pulid_id) {
    ggml_context* g = ctx->ctx;
    GGML_ASSERT(x->ne[3] == 1 && dct != nullptr);
    const FluxConfig& c = config;
    const int P = c.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    // Sizes that are not multiples of the patch are padded (circular axes wrap); the half-size image,
    // the token grid and the position rows all come from the padded size, the output is cropped.
    const int pad_w = (int)((P - W % P) % P), pad_h = (int)((P - H % P) % P);
    ggml_tensor* xp = ggml_ext_pad(g, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);  // [Wp, Hp, C, 1]
    // With a patch of 16, a width of 100 is padded by 12 to 112 and gives 7 tokens. build_graph
    // rounds the grid for the positions in the same way, and the two counts must agree.
    const int64_t Wp = W + pad_w, Hp = H + pad_h, w_len = Wp / P, h_len = Hp / P, T = w_len * h_len;
    ggml_tensor* image = xp;
    if (c.fake_patch_x2) {
        // Bilinear with half-pixel centres (no antialiasing): each pixel the mean of a 2 x 2 block.
        image = ggml_interpolate(g, xp, Wp / 2, Hp / 2, C, 1, GGML_SCALE_MODE_BILINEAR);
    }
    ggml_tensor* tokens = as<Conv2d>(blocks["img_in_patch"])->forward(ctx, image);  // [w_len, h_len, hidden, 1]
    // Flattens the grid row by row and then puts the channels first, as the transformer expects.
    tokens = ggml_reshape_3d(g, tokens, T, c.hidden_size, 1);
    tokens = ggml_cont(g, ggml_transpose(g, tokens));  // [hidden, T, 1]

    ggml_tensor* s = forward_tokens(ctx, tokens, context, timesteps, y, guidance, pe, pulid_weight, mod_index_arange,
                                    skip_layers, pulid_id);
    s = ggml_reshape_2d(g, s, c.hidden_size, T);  // [hidden, T]

    // The per-patch networks read the padded image at full resolution, even when the transformer
    // saw the halved one. The patches must come in the same order as the tokens in s, since patch
    // and token are paired by position.
    ggml_tensor* pix = dit_patchify(g, xp, P, P, true);  // [C P^2, T, 1]
    pix = ggml_reshape_3d(g, pix, (int64_t)P * P, C, T);
    pix = ggml_cont(g, ggml_permute(g, pix, 1, 0, 2, 3));                                      // [C, P^2, T]
    ggml_tensor* f = as<NerfEmbedder>(blocks["nerf_image_embedder"])->forward(ctx, pix, dct);  // [N, P^2, T]
    for (int32_t i = 0; i < c.nerf_depth; ++i) {
        f = as<NerfGLUBlock>(blocks["nerf_blocks." + std::to_string(i)])->forward(ctx, f, s);
    }
    // Undoes the channel-first layout so that the features of each patch form one token of P * P *
    // N values, which dit_unpatchify can lay out as an image with N channels.
    f = ggml_cont(g, ggml_permute(g, f, 1, 0, 2, 3));  // [P^2, N, T]
    f = ggml_reshape_3d(g, f, (int64_t)P * P * c.nerf_hidden_size, T, 1);
    f = dit_unpatchify(g, f, h_len, w_len, P, P, true);                                           // [Wp, Hp, N, 1]
    ggml_tensor* out = as<NerfFinalLayerConv>(blocks["nerf_final_layer_conv"])->forward(ctx, f);  // [Wp, Hp, C, 1]
    if (c.x0_prediction) {
        // The predicted clean image becomes the velocity (x - x0) / t; t is floored so that no
        // timestep gives inf or NaN.
        ggml_tensor* t = ggml_clamp(g, timesteps, kRadianceMinTimestep, INFINITY);
        // Uses the padded image because the prediction still has the padded size; the crop comes
        // after. With x = 0.8, a predicted 0.2 and t = 0.5 the result is 1.2.
        out = ggml_div(g, ggml_sub(g, xp, out), t);
    }
    out = ggml_ext_slice(g, out, 1, 0, H);
    return ggml_ext_slice(g, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

}  // namespace

// Keeps the probed record and its error together, so a constructor can pass both on without
// probing twice.
FluxRunner::Probed FluxRunner::probe(const TensorStorageMap& catalog, const std::string& prefix,
                                     TavrinVersion version) {
    Probed p;
    p.config = probe_flux_config(catalog, prefix, version, &p.error);
    return p;
}

FluxRunner::FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager,
                       const std::string& model_args)
    : FluxRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, version), std::move(manager),
                 model_args) {}

// A record from the caller carries no probe error, but it still goes through check_flux_config, as
// a probed one does.
FluxRunner::FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const FluxConfig& config_in, std::shared_ptr<DeviceResidencyManager> manager,
                       const std::string& model_args)
    : FluxRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager), model_args) {}

FluxRunner::FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager,
                       const std::string& model_args)
    : NetworkRunner(backend, prefix, probed, std::move(manager)), version_(probed.config.version) {
    chroma_use_dit_mask_ = read_chroma_use_dit_mask(model_args);
    if (config.distilled_guidance) {
        LOG_INFO("Using pruned modulation (Chroma)");
    }
    tavrin::network_weights::FitOptions fit;
    fit.same_elements_fit = true;
    // check_flux_config is passed along so that probed and hand-made records meet the same test. A
    // network that could not be built shows up later as the not_built_problem of check_inputs.
    build_network(tensor_storage_map, prefix, check_flux_config, fit);
}

tavrin::Tensor<float> FluxRunner::compute(int n_threads, const DiffusionParams& params) {
    // The required inputs and the type of the extra record are tested before anything is
    // dereferenced below. On failure the reason is logged and an empty tensor is returned.
    std::string error = missing_diffusion_inputs(params);
    const FluxExtra* extra = diffusion_extra<FluxExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries another family's record, not Flux's";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    static const std::vector<int> empty_skip_layers;
    // Optional inputs that are absent are passed as empty tensors. Whether one of them is really
    // needed depends on the network, which check_inputs decides.
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   tensor_or_empty(params.c_concat), tensor_or_empty(params.y), tensor_or_empty(extra->guidance),
                   enabled_ref_latents(params), params.ref_index_mode,
                   extra->skip_layers != nullptr ? *extra->skip_layers : empty_skip_layers,
                   tensor_or_empty(extra->pulid_id_embedding), extra->pulid_weight);
}

std::string FluxRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                     const tavrin::Tensor<float>& y, const tavrin::Tensor<float>& guidance,
                                     const std::vector<tavrin::Tensor<float>>& ref_latents,
                                     const tavrin::Tensor<float>& pulid_id) const {
    auto rank_ok = [](const tavrin::Tensor<float>& t) { return !t.empty() && t.dim() >= 1 && t.dim() <= 5; };
    auto n = [](int64_t v) { return std::to_string(v); };
    // Comes first, because the tests below read sizes from the record and mean nothing if that
    // record was refused.
    if (std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (!rank_ok(x)) {
        return "the latent must have 1 to 5 dimensions, not " + n((int64_t)x.dim());
    }
    const auto xe = ggml_extents(x);
    if (xe[3] != 1) {
        return "the latent holds a batch of " + n(xe[3]) + "; the network takes one latent per call";
    }
    const int64_t p = config.patch_size, C = xe[2];
    const bool pixels = version_traits(config.version).flux_layout.pixel_head;
    int64_t concat_channels = 0;
    if (pixels) {
        if (C != config.in_channels) {
            return "an image of " + n(C) + " channels does not fit the pixel network's " + n(config.in_channels);
        }
    } else {
        if (C * p * p > config.in_channels) {
            return "a latent of " + n(C) + " channels does not fit image tokens of width " + n(config.in_channels);
        }
        if (config.out_channels / (p * p) != C) {
            return "the network returns " + n(config.out_channels / (p * p)) + " channels, the latent has " + n(C);
        }
        // What the image tokens hold beyond the latent must come from the conditioning input. With
        // tokens of 384 channels, a patch of 2 and a latent of 16 channels, that is 384 / 4 - 16 =
        // 80. The next test makes sure that the division left no remainder.
        concat_channels = config.in_channels / (p * p) - C;
        if (config.in_channels % (p * p) != 0) {
            return "image tokens of width " + n(config.in_channels) + " do not split into patches of " + n(p * p);
        }
    }
    if (concat_channels > 0) {
        const auto ce = ggml_extents(c_concat);
        if (!rank_ok(c_concat)) {
            return "this model needs a mask/control input";
        }
        if (ce[0] != xe[0] || ce[1] != xe[1] || ce[2] != concat_channels || ce[3] != 1) {
            return "the mask/control input " + shape_text(ce) + " does not fit the latent " + shape_text(xe) +
                   " with " + n(concat_channels) + " channels";
        }
    }
    // The approximator takes precedence over the dual embedding in the network, so such a model
    // needs one timestep, not two.
    const bool dual = config.use_dual_time_embed && !config.distilled_guidance;
    if (dual && (!rank_ok(timesteps) || timesteps.numel() < 2)) {
        return "SeFi-Image needs a semantic and a texture timestep per call, got " + n((int64_t)timesteps.numel());
    }
    if (!dual && (!rank_ok(timesteps) || timesteps.numel() != 1)) {
        return "one timestep per call is required, got " + n((int64_t)timesteps.numel());
    }
    // A single NaN or infinity here would spread through the modulation into every token.
    for (float v : timesteps.values()) {
        if (!std::isfinite(v)) {
            return "a timestep is not a finite number";
        }
    }
    if (!rank_ok(context)) {
        return "a text context is required";
    }
    // The text length is free, but width and batch must match. At least one token is needed.
    const auto te = ggml_extents(context);
    if (te[0] != config.context_in_dim || te[2] != 1 || te[3] != 1 || te[1] < 1) {
        return "the context " + shape_text(te) + " does not fit: width " + n(config.context_in_dim) + ", one item";
    }
    if (config.distilled_guidance) {
        if (!y.empty() && (!rank_ok(y) || (int64_t)y.numel() != te[1])) {
            return "the text mask holds " + n((int64_t)y.numel()) + " values for " + n(te[1]) + " text tokens";
        }
        // Chroma embeds a guidance of 0, one per latent: the step's values give only the count.
        if (!guidance.empty() && (!rank_ok(guidance) || guidance.numel() != 1)) {
            return "Chroma takes one guidance value per call, got " + n((int64_t)guidance.numel());
        }
    } else {
        if (config.guidance_embed && guidance.empty()) {
            return "this model embeds the distilled guidance and the step carries none";
        }
        if (config.guidance_embed && (!rank_ok(guidance) || guidance.numel() != 1)) {
            return "this model embeds one distilled guidance value per call, got " + n((int64_t)guidance.numel());
        }
        // The pooled text is a single vector, so every dimension after the first must have size 1.
        if (config.vec_in_dim > 0) {
            const auto ye = ggml_extents(y);
            if (!rank_ok(y) || ye[0] != config.vec_in_dim || ye[1] * ye[2] * ye[3] != 1) {
                return "the pooled text vector must be [" + n(config.vec_in_dim) + ", 1], not " +
                       (y.empty() ? std::string("absent") : shape_text(ye));
            }
        }
    }
    if (concat_channels > 0 && !ref_latents.empty()) {
        // Reference tokens would be narrower than image tokens that carry conditioning channels.
        return "reference latents cannot join image tokens that carry mask/control channels";
    }
    // Only the channels and the batch are compared. Width and height may differ from the latent's,
    // as each reference is cut into tokens separately.
    for (const auto& ref : ref_latents) {
        const auto re = ggml_extents(ref);
        if (!rank_ok(ref) || re[2] != C || re[3] != 1) {
            return "a reference latent " + shape_text(re) + " does not have the latent's " + n(C) + " channels";
        }
    }
    // An identity given to a network without identity modules is not an error: build_graph leaves
    // it out.
    if (!pulid_id.empty() && config.use_pulid) {
        const auto pe = ggml_extents(pulid_id);
        if (!rank_ok(pulid_id) || pe[0] != 2048 || pe[2] != 1 || pe[3] != 1) {
            return "the PuLID identity embedding " + shape_text(pe) + " is not [2048, tokens]";
        }
    }
    return "";
}

tavrin::Tensor<float> FluxRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                          const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                          const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& y,
                                          const tavrin::Tensor<float>& guidance,
                                          const std::vector<tavrin::Tensor<float>>& ref_latents,
                                          tavrin::rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                          const tavrin::Tensor<float>& pulid_id, float pulid_weight) {
    // The pixel path appends no reference tokens: references are left out (said once a generation).
    static const std::vector<tavrin::Tensor<float>> no_refs;
    const bool pixels = version_traits(version_).flux_layout.pixel_head;
    const std::vector<tavrin::Tensor<float>>& refs = pixels ? no_refs : ref_latents;
    // Checks the list that will really be used, so references given to a pixel network are not a
    // reason to refuse the call.
    const std::string error = check_inputs(x, timesteps, context, c_concat, y, guidance, refs, pulid_id);
    if (error.empty()) {
        // A generation runs its timesteps downwards (the passes of one step share theirs); one that
        // rises starts the next generation.
        const float t = timesteps.values()[0];
        // Timesteps of 1.0, 0.75 and 0.5 followed by 1.0 reset the flags at the last one, and two
        // passes at the same timestep do not. The negated comparison also resets them if the
        // stored value is NaN. This runs only after the checks, so the first timestep is known to
        // exist.
        if (!(t <= last_timestep_)) {
            pulid_skip_warned_ = false;
            refs_ignored_warned_ = false;
        }
        last_timestep_ = t;
        if (pixels && !ref_latents.empty() && !refs_ignored_warned_) {
            LOG_WARN("Chroma Radiance works on pixels and takes no reference images; ignoring %zu of them",
                     ref_latents.size());
            refs_ignored_warned_ = true;
        }
        if (config.use_pulid && !pulid_id.empty() && !skip_layers.empty() && !pulid_skip_warned_) {
            LOG_WARN("PuLID + skip_layers is not supported; disabling PuLID for this generation.");
            pulid_skip_warned_ = true;
        }
    }
    // The graph builder refers to this call's arguments and is run from here, after the error has
    // been looked at.
    return run_checked(n_threads, error, (size_t)x.dim(), [&]() {
        return build_graph(x, timesteps, context, c_concat, y, guidance, refs, ref_index_mode, skip_layers, pulid_id,
                           pulid_weight);
    });
}

ggml_cgraph* FluxRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                     const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                     const tavrin::Tensor<float>& y, const tavrin::Tensor<float>& guidance,
                                     const std::vector<tavrin::Tensor<float>>& ref_latents,
                                     tavrin::rope::RefIndexMode ref_index_mode, const std::vector<int>& skip_layers,
                                     const tavrin::Tensor<float>& pulid_id, float pulid_weight) {
    const FluxLayoutTraits& layout = version_traits(version_).flux_layout;
    ggml_tensor* x_t = make_input_tensor(x);                // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);        // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);    // F32 [context_in_dim, L_txt, 1]
    ggml_tensor* c_concat_t = make_input_tensor(c_concat);  // F32 [W, H, C', 1] or null
    ggml_tensor* y_t = nullptr;
    // Guidance comes from this step alone: the copy is rebuilt (or left empty) on every build.
    guidance_copy_ = tavrin::Tensor<float>();
    if (config.distilled_guidance) {
        // Chroma embeds a guidance of 0 whatever the step asks.
        guidance_copy_ = tavrin::Tensor<float>(guidance.empty() ? tavrin::Shape{1} : guidance.shape());
    } else if (config.guidance_embed && !guidance.empty()) {
        guidance_copy_ = guidance;
    }
    ggml_tensor* guidance_t = make_input_tensor(guidance_copy_);  // F32 [1] or null
    std::vector<ggml_tensor*> refs;
    for (const auto& ref : ref_latents) {
        refs.push_back(make_input_tensor(ref));  // F32 [W_r, H_r, C, 1]
    }
    ggml_cgraph* gf = new_graph_custom(kFluxGraphNodes);

    ggml_tensor* mod_index_t = nullptr;
    // Reset for each graph, so the flag describes the latest one even when this call has no mask.
    last_graph_masked_ = false;
    if (config.distilled_guidance) {
        if (chroma_use_dit_mask_ && !y.empty()) {
            y_t = make_input_tensor(y);  // F32 [L_txt]: additive text mask
            last_graph_masked_ = true;
        }
        const int64_t rows = chroma_modulation_rows(config.depth, config.depth_single_blocks);
        // The values live in a member, as do the rotary table and the cosine table below, so the
        // pointers given to the backend stay valid after this function returns.
        mod_index_arange_vec_.resize((size_t)rows);
        for (int64_t i = 0; i < rows; ++i) {
            mod_index_arange_vec_[(size_t)i] = (float)i;
        }
        mod_index_t = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_F32, rows);  // F32 [3S + 12D + 2]
        set_backend_tensor_data(mod_index_t, mod_index_arange_vec_.data());
    } else {
        // Here y is the pooled text vector. In the branch above it is the text mask: the same
        // argument has two meanings, depending on the network.
        y_t = make_input_tensor(y);  // F32 [vec_in_dim, 1] or null
    }

    std::set<int> txt_axes;
    // Each set bit names an axis that numbers the text tokens: bits 0 and 3 set give the axes 0
    // and 3.
    for (int a = 0; a < 8; ++a) {
        if ((layout.txt_id_axes >> a) & 1u) {
            txt_axes.insert(a);
        }
    }
    // A layout can insist on increasing reference indices, whatever the caller asked for. The mode
    // that was really used is kept.
    last_ref_index_mode_ = layout.refs_increase ? tavrin::rope::RefIndexMode::INCREASE : ref_index_mode;
    RopeEmbedding embedding;
    embedding.batch_size = 1;
    // The pixel path pads the image to whole patches: its token grid is the padded one.
    const int64_t P = config.patch_size;
    const bool pixels = layout.pixel_head;
    // Rounds up to whole patches by integer division: 100 with a patch of 16 gives 115 / 16 = 7,
    // times 16 = 112, the size that forward_pixels pads to.
    const int64_t grid_h = pixels ? (x_t->ne[1] + P - 1) / P * P : x_t->ne[1];
    const int64_t grid_w = pixels ? (x_t->ne[0] + P - 1) / P * P : x_t->ne[0];
    tavrin::rope::gen_flux_position_ids(embedding.ids, (int)grid_h, (int)grid_w, config.patch_size, 1,
                                        (int)config.axes_dim.size(), (int)context_t->ne[1], txt_axes,
                                        config.ref_index_scale, refs, last_ref_index_mode_, layout.sequential_txt,
                                        &embedding.positions);
    const std::vector<float> thetas(config.axes_dim.size(), (float)config.theta);
    embedding.values = tavrin::rope::embed_nd(embedding.ids, 1, thetas,
                                              std::vector<int>(config.axes_dim.begin(), config.axes_dim.end()), 0,
                                              &embedding.frequencies);
    ids_ = embedding.ids;
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, embedding);
    // Each token takes a 2 x 2 rotation for every pair of channels, so 2 * axes_dim_sum floats:
    // 256 for a sum of 128. Taking the count from the table itself keeps the tensor and its data
    // the same size.
    const int64_t positions = (int64_t)(pe_vec_.size() / (size_t)config.axes_dim_sum / 2);
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, positions);
    set_backend_tensor_data(pe, pe_vec_.data());  // F32 [2, 2, head_dim / 2, tokens]

    // Stays null for a network without identity modules, which makes forward_tokens skip that
    // step.
    ggml_tensor* pulid_t = config.use_pulid ? make_input_tensor(pulid_id) : nullptr;  // F32 [2048, N_id, 1]
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* dct = nullptr;
    if (pixels) {
        // One code per pixel of a patch, F * F values each. It depends only on the configuration,
        // not on the image.
        dct_vec_ = nerf_dct_table(config.patch_size, config.nerf_max_freqs);
        dct = ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_F32, (int64_t)config.nerf_max_freqs * config.nerf_max_freqs,
                                 P * P);  // F32 [F^2, P^2]
        set_backend_tensor_data(dct, dct_vec_.data());
    }
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, c_concat_t, y_t, guidance_t, pulid_weight, pe,
                                         mod_index_t, refs, skip_layers, pulid_t, dct);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::flux

std::string fill_flux_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    // Replaces whatever record the params held before. FluxRunner::compute looks for this type and
    // refuses a call that carries another one.
    FluxExtra& flux = params.extra.emplace<FluxExtra>();
    flux.guidance = inputs.guidance;
    // The record keeps a pointer to the list, not a copy, so the caller's list must live until the
    // compute call has finished.
    flux.skip_layers = inputs.skip_layers;
    // PuLID's identity and weight: none unless an extension sets them.
    flux.pulid_id_embedding = nullptr;
    flux.pulid_weight = 1.0f;
    // An empty string means no problem, as with the check functions above; this family accepts any
    // inputs at this point and tests them in compute.
    return {};
}
