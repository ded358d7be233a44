/*
 * Builds the ggml graph for one denoising call of the Qwen-Image transformer, after checking that
 * weights and inputs fit it. Construction leads from the stored weight names to a config record,
 * through the version and argument flags, to a tree of blocks registered under the stored names. A
 * call passes check_inputs, then build_graph computes the rotary table and modulation index on the
 * host, and QwenImageModel::forward cuts the latent into tokens, runs the blocks and reassembles
 * it. Position ids, attention split and modulation index all rely on one token order (text, image,
 * references; the index leaves out the text), so they must change together. Runner members hold
 * the host buffers behind those inputs, and later builds overwrite them.
 */
#include "model/diffusion/qwen_image.h"

#include <algorithm>
#include <cmath>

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
#include "model_version/model_version_traits.h"

namespace tavrin::qwen {

namespace {

// Node capacity requested for the graph in build_graph. The node count grows with num_layers and
// ggml aborts when a graph overflows, so a deeper network or extra operations per block may need a
// larger value.
constexpr size_t kQwenImageGraphNodes = 20480;
constexpr float kOutScale = 1.0f / 32;
constexpr float kKVScale = 1.0f / 128;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::modulate;
using tavrin::graph_prelude::n;
using tavrin::graph_prelude::per_item;

// x + u * gate.
ggml_tensor* gated(ggml_context* c, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate) {
    // u has to be the first operand because ggml_mul broadcasts its second one: the gate is [D, 1,
    // N] when all tokens share it and [D, L, 1] when it differs per token.
    return ggml_add(c, x, ggml_mul(c, u, gate));
}

// Matches on a part of the backend's name; QwenImageAttention::forward uses the answer to choose
// the precision of the image output projection.
bool is_vulkan_or_rocm(ggml_backend_t backend) {
    return backend_name_contains(backend, "Vulkan") || backend_name_contains(backend, "ROCm");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration probe

QwenImageConfig probe_qwen_image_config(const TensorStorageMap& catalog, const std::string& prefix,
                                        std::string* error) {
    QwenImageConfig p;
    std::string problem;
    // The added dot keeps a prefix such as "model" from also matching "model2.x". With an empty
    // prefix the scope is empty too, and each name in the catalog is considered.
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        // Tested before the block index is read, so the marker counts wherever it stands in a
        // name, even in one whose block index is rejected below.
        if (tavrin::contains(name, "__index_timestep_zero__")) {
            p.zero_cond_t = true;
        }
        const tavrin::WeightBlockIndex block = tavrin::read_weight_block_index(name, "transformer_blocks.");
        if (!block.error.empty()) {
            // The scan goes on after a bad index, so the remaining names still contribute to the
            // record; with several bad names the last message is the one reported.
            problem = block.error;
            continue;
        }
        if (block.found) {
            // Taking the maximum makes the result independent of the catalog's order: names of
            // blocks 0, 7 and 59 give 60 layers in any sequence.
            p.num_layers = std::max(p.num_layers, block.index + 1);
        }
    }
    // A bad block index takes precedence over this message, since it explains better why no layer
    // was counted.
    if (problem.empty() && p.num_layers == 0) {
        problem = "no weight under " + scope + "transformer_blocks. (not a Qwen-Image network)";
    }
    LOG_VERBOSE("qwen_image: num_layers = %d, zero_cond_t = %s", p.num_layers, p.zero_cond_t ? "true" : "false");
    // Written on success as well, so a message left in the caller's string by an earlier probe is
    // cleared.
    if (error != nullptr) {
        *error = problem;
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Blocks

QwenTimestepProjEmbeddings::QwenTimestepProjEmbeddings(int64_t embedding_dim, bool use_additional_t_cond)
    : use_additional_t_cond(use_additional_t_cond) {
    // The input width of 256 has to equal the channel count that forward requests from
    // ggml_ext_timestep_embedding.
    blocks["timestep_embedder"] = std::make_shared<TimestepEmbedding>(256, embedding_dim, embedding_dim, true);
    if (use_additional_t_cond) {
        // The table has two rows, so addition_t_cond may hold the values 0 and 1.
        blocks["addition_t_embedding"] = std::make_shared<Embedding>(2, embedding_dim);
    }
}

ggml_tensor* QwenTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                 ggml_tensor* addition_t_cond) {
    ggml_tensor* proj = ggml_ext_timestep_embedding(ctx->ctx, timesteps, 256, 10000, 1.0f);     // [256, N]
    ggml_tensor* emb = as<TimestepEmbedding>(blocks["timestep_embedder"])->forward(ctx, proj);  // [E, N]
    if (use_additional_t_cond) {
        // Aborts instead of leaving out the learned row: a block built with the flag needs the
        // selector on each call.
        GGML_ASSERT(addition_t_cond != nullptr);
        ggml_tensor* rows = as<Embedding>(blocks["addition_t_embedding"])->forward(ctx, addition_t_cond);
        // Folds the lookup's dimensions 1 and 2 into one batch axis so that the rows line up with
        // emb, [E, N], and can be added to it.
        emb = ggml_add(ctx->ctx, emb, ggml_reshape_2d(ctx->ctx, rows, rows->ne[0], rows->ne[1] * rows->ne[2]));
    }
    return emb;
}

QwenImageAttention::QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim,
                                       int64_t out_context_dim, bool bias, bool out_bias, float eps)
    : dim_head(dim_head) {
    // A positive out_dim replaces dim_head * heads as the inner width, and `heads` then has no
    // effect. The transformer block passes 0 for both output widths, so with the default record
    // the inner width is 128 * 24 = 3072 and both streams return to query_dim.
    const int64_t inner = out_dim >= 1 ? out_dim : dim_head * heads;
    const int64_t img_out = out_dim >= 1 ? out_dim : query_dim;
    const int64_t txt_out = out_context_dim >= 1 ? out_context_dim : query_dim;
    for (const char* name : {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"}) {
        blocks[name] = std::make_shared<Linear>(query_dim, inner, bias);
    }
    // These norms are dim_head wide because they act on each head separately, after forward has
    // split the projection into heads. The values get no norm.
    for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim_head, eps);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, img_out, out_bias, false, false, kOutScale);
    blocks["to_add_out"] = std::make_shared<Linear>(inner, txt_out, out_bias, false, false, kOutScale);
}

// Projects both streams into one token sequence, attends over it jointly and cuts the result apart
// again at the text length. The pair comes back image first although the sequence is text first.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* to_out = as<Linear>(blocks["to_out.0"]);
    if (is_vulkan_or_rocm(ctx->backend)) {
        // Has to be set before to_out->forward at the end of this method. The flag stays on the
        // block and applies to the image projection; to_add_out keeps its own setting.
        to_out->force_prec_f32 = true;
    }
    // [dim_head, heads, L, N] projections, normed where a norm is named.
    auto project = [&](const char* linear, const char* norm, ggml_tensor* x) {
        ggml_tensor* y = as<Linear>(blocks[linear])->forward(ctx, x);
        // Splits the width into heads before the norm: a [3072, L, N] projection with dim_head 128
        // becomes [128, 24, L, N].
        y = ggml_reshape_4d(c, y, dim_head, y->ne[0] / dim_head, y->ne[1], y->ne[2]);
        return norm != nullptr ? as<RMSNorm>(blocks[norm])->forward(ctx, y) : y;
    };
    // Dimension 2 is the token axis here. Text has to come first in q, k and v alike, because the
    // rotary table is laid out that way and the split below counts from the text length.
    ggml_tensor* q = ggml_ext_concat(c, project("add_q_proj", "norm_added_q", txt), project("to_q", "norm_q", img), 2,
                                     ctx->cpu_gemm);
    ggml_tensor* k = ggml_ext_concat(c, project("add_k_proj", "norm_added_k", txt), project("to_k", "norm_k", img), 2,
                                     ctx->cpu_gemm);
    ggml_tensor* v =
        ggml_ext_concat(c, project("add_v_proj", nullptr, txt), project("to_v", nullptr, img), 2, ctx->cpu_gemm);
    // Read from the tensor instead of the constructor's argument, so it stays right when out_dim
    // has set the inner width.
    const int64_t heads = q->ne[1];
    // Positions enter through queries and keys; the values stay unrotated. The table has to cover
    // all Lt + Li tokens, with Li including the reference tokens.
    q = tavrin::rope::apply_rope(ctx, q, pe, true);
    k = tavrin::rope::apply_rope(ctx, k, pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, kKVScale);
    ggml_set_name(a, "qwen_image.attention");
    const int64_t Lt = txt->ne[1], Li = img->ne[1];
    // Rows 0 to Lt - 1 are text and the image starts Lt rows later: with Lt = 20 and Li = 4096 the
    // image view begins at byte 20 * nb[1]. ggml_cont gives each part its own contiguous memory
    // before the output projections.
    ggml_tensor* a_txt = ggml_cont(c, ggml_view_3d(c, a, a->ne[0], Lt, a->ne[2], a->nb[1], a->nb[2], 0));
    ggml_tensor* a_img =
        ggml_cont(c, ggml_view_3d(c, a, a->ne[0], Li, a->ne[2], a->nb[1], a->nb[2], (size_t)Lt * a->nb[1]));
    return {to_out->forward(ctx, a_img), as<Linear>(blocks["to_add_out"])->forward(ctx, a_txt)};
}

QwenImageTransformerBlock::QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads,
                                                     int64_t attention_head_dim, bool zero_cond_t, float eps)
    : zero_cond_t(zero_cond_t) {
    // Both streams get the same set of layers under their own name prefix, so no weight outside
    // the attention is shared between them by this constructor.
    for (const std::string stream : {"img", "txt"}) {
        // Six vectors of width dim per timestep row: shift, scale and gate for the attention half,
        // then the same three for the feed-forward half.
        blocks[stream + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        // Built without learned scale or bias; the shift and scale applied after the norm come
        // from the modulation layer.
        blocks[stream + "_norm1"] = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[stream + "_norm2"] = std::make_shared<LayerNorm>(dim, eps, false, false);
        blocks[stream + "_mlp"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GELU, true, true);
    }
    blocks["attn"] =
        std::make_shared<QwenImageAttention>(dim, attention_head_dim, num_attention_heads, 0, 0, true, true, eps);
}

// Splits the modulation output into six vectors, either one set per batch item or, with an index,
// one set per image token. The caller passes an index just when mod_params holds two timestep
// rows.
std::vector<ggml_tensor*> QwenImageTransformerBlock::get_mod_params(ggml_context* c, ggml_tensor* mod_params,
                                                                    ggml_tensor* modulate_index) {
    const int64_t D = mod_params->ne[0] / 6;
    std::vector<ggml_tensor*> out;
    if (modulate_index == nullptr) {
        for (ggml_tensor* v : ggml_ext_chunk(c, mod_params, 6, 0)) {
            out.push_back(per_item(c, v));
        }
        return out;
    }
    // With an index, dimension 1 stands for the two timesteps and not for a batch, so this path
    // serves a single batch item.
    GGML_ASSERT(mod_params->ne[1] == 2);
    // Twelve [D] slices: 0-5 for the real timestep, 6-11 for timestep 0.
    std::vector<ggml_tensor*> s = ggml_ext_chunk(c, ggml_reshape_1d(c, ggml_ext_cont(c, mod_params), 12 * D), 12, 0);
    const int64_t L = modulate_index->ne[0];
    ggml_tensor* m = ggml_reshape_3d(c, modulate_index, 1, L, 1);
    // Expanded to the full [D, L, 1] so that it can be the first operand of ggml_mul, with the [D]
    // difference broadcast over the tokens.
    m = ggml_repeat(c, m, ggml_new_tensor_3d(c, GGML_TYPE_F32, D, L, 1));  // [D, L, 1]
    for (int k = 0; k < 6; ++k) {
        // slice k where the index is 0, slice k + 6 where it is 1.
        ggml_tensor* diff = ggml_sub(c, s[(size_t)k + 6], s[(size_t)k]);
        out.push_back(ggml_add(c, ggml_mul(c, m, diff), s[(size_t)k]));
    }
    return out;
}

// Runs the attention half and then the feed-forward half, each as norm, modulation, layer and
// gated residual. The streams exchange information in the attention alone. With zero_cond_t, temb
// needs its second row and modulate_index must be given; without it, the index must be null for a
// batch of one, or get_mod_params stops at its assertion.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                         ggml_tensor* txt, ggml_tensor* temb,
                                                                         ggml_tensor* pe, ggml_tensor* modulate_index) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* img_params = as<Linear>(blocks["img_mod.1"])->forward(ctx, ggml_silu(c, temb));
    const std::vector<ggml_tensor*> im = get_mod_params(c, img_params, modulate_index);
    // Text tokens follow the real timestep, which is row 0, so the second row is dropped before
    // the text modulation is computed.
    ggml_tensor* txt_temb = zero_cond_t ? ggml_ext_slice(c, temb, 1, 0, 1) : temb;
    ggml_tensor* txt_params = as<Linear>(blocks["txt_mod.1"])->forward(ctx, ggml_silu(c, txt_temb));
    // The null index selects the form with one vector per batch item, which fits the single row
    // kept above.
    const std::vector<ggml_tensor*> tm = get_mod_params(c, txt_params, nullptr);

    auto norm = [&](const char* name, ggml_tensor* x) { return as<LayerNorm>(blocks[name])->forward(ctx, x); };
    ggml_tensor* img_in = modulate(c, norm("img_norm1", img), im[0], im[1]);
    ggml_tensor* txt_in = modulate(c, norm("txt_norm1", txt), tm[0], tm[1]);
    // Both streams have to be modulated before this call, since each one's queries see the keys
    // and values of the other. No mask is passed, so the default null applies.
    auto attn = as<QwenImageAttention>(blocks["attn"])->forward(ctx, img_in, txt_in, pe);
    img = gated(c, img, attn.first, im[2]);
    txt = gated(c, txt, attn.second, tm[2]);

    // The second norm reads the stream after the attention residual was added; computing it
    // earlier would feed the feed-forward layer the block's old input.
    img_in = modulate(c, norm("img_norm2", img), im[3], im[4]);
    txt_in = modulate(c, norm("txt_norm2", txt), tm[3], tm[4]);
    img = gated(c, img, as<FeedForward>(blocks["img_mlp"])->forward(ctx, img_in), im[5]);
    txt = gated(c, txt, as<FeedForward>(blocks["txt_mlp"])->forward(ctx, txt_in), tm[5]);
    return {img, txt};
}

AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t embedding_dim, int64_t conditioning_embedding_dim,
                                               bool elementwise_affine, bool bias, float eps) {
    // `bias` goes to the norm as well as to the linear layer, while elementwise_affine concerns
    // the norm alone.
    blocks["norm"] = std::make_shared<LayerNorm>(embedding_dim, eps, elementwise_affine, bias);
    blocks["linear"] = std::make_shared<Linear>(conditioning_embedding_dim, 2 * embedding_dim, bias);
}

ggml_tensor* AdaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* emb = as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(c, cond));  // [2 D, N]
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(c, emb, 2, 0);
    // The linear layer yields scale first and shift second, whereas modulate takes shift before
    // scale, so the two halves are passed in swapped order.
    return modulate(c, as<LayerNorm>(blocks["norm"])->forward(ctx, x), per_item(c, parts[1]), per_item(c, parts[0]));
}

// ---------------------------------------------------------------------------------------------
// Network

QwenImageModel::QwenImageModel(const QwenImageConfig& params_in, std::shared_ptr<QwenTimestepProjEmbeddings> time_embed)
    : params(params_in) {
    // The member copy is read here, and it is const, so later calls see the same sizes the blocks
    // were built with.
    const QwenImageConfig& p = params;
    const int64_t D = p.inner_dim();
    // A block supplied from outside must return embeddings of width D. It also decides by itself
    // whether addition_t_cond is used, because the record's flag reaches just the default block.
    blocks["time_text_embed"] = time_embed != nullptr
                                    ? std::move(time_embed)
                                    : std::make_shared<QwenTimestepProjEmbeddings>(D, p.use_additional_t_cond);
    blocks["txt_norm"] = std::make_shared<RMSNorm>(p.joint_attention_dim, 1e-6f);
    blocks["img_in"] = std::make_shared<Linear>(p.in_channels, D, true);
    blocks["txt_in"] = std::make_shared<Linear>(p.joint_attention_dim, D, true);
    for (int i = 0; i < p.num_layers; ++i) {
        // The name is rebuilt in the same way in forward_orig and also has to match the stored
        // weight names.
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImageTransformerBlock>(
            D, p.num_attention_heads, p.attention_head_dim, p.zero_cond_t, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<AdaLayerNormContinuous>(D, D, false, true, 1e-6f);
    // Each token yields all channels of its patch: 2 * 2 * 16 = 64 values with the default record.
    blocks["proj_out"] = std::make_shared<Linear>(D, (int64_t)p.patch_size * p.patch_size * p.out_channels, true);
}

// Works on tokens that are already patchified and leaves cropping to its caller: the result has a
// row for each image and reference token. Text affects it through the joint attention, and the
// text stream after the last block is not projected.
ggml_tensor* QwenImageModel::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* timesteps,
                                          ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                          ggml_tensor* modulate_index) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    auto* time_embed = as<QwenTimestepProjEmbeddings>(blocks["time_text_embed"]);
    ggml_tensor* temb = time_embed->forward(ctx, timesteps, addition_t_cond);  // [D, N]
    if (params.zero_cond_t) {
        // The same embedding block runs a second time with zero in place of the timestep, and any
        // learned row selected by addition_t_cond is added to both results.
        ggml_tensor* temb0 = time_embed->forward(ctx, ggml_ext_zeros_like(c, timesteps), addition_t_cond);
        // The order of the rows matters: the text modulation and the output norm take row 0, and
        // get_mod_params reads slices 0-5 from it. The two-row layout assumes a single timestep.
        temb = ggml_concat(c, temb, temb0, 1);  // [D, 2]: real timestep, timestep 0
    }
    img = as<Linear>(blocks["img_in"])->forward(ctx, img);
    ggml_tensor* txt =
        as<Linear>(blocks["txt_in"])->forward(ctx, as<RMSNorm>(blocks["txt_norm"])->forward(ctx, context));
    // Both streams are marked at each boundary because the next block consumes both of them.
    cut::mark_graph_cut(img, "qwen_image.prelude", "img");
    cut::mark_graph_cut(txt, "qwen_image.prelude", "txt");
    for (int i = 0; i < params.num_layers; ++i) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto out = as<QwenImageTransformerBlock>(blocks[name])->forward(ctx, img, txt, temb, pe, modulate_index);
        img = out.first;
        txt = out.second;
        cut::mark_graph_cut(img, "qwen_image." + name, "img");
        cut::mark_graph_cut(txt, "qwen_image." + name, "txt");
    }
    if (params.zero_cond_t) {
        // The output norm modulates all tokens with the real timestep, references included;
        // forward cuts the reference rows off afterwards.
        temb = ggml_ext_slice(c, temb, 1, 0, 1);
    }
    img = as<AdaLayerNormContinuous>(blocks["norm_out"])->forward(ctx, img, temb);
    return as<Linear>(blocks["proj_out"])->forward(ctx, img);
}

// Turns the latent and the references into one token sequence, runs it through forward_orig and
// maps the image part back to the latent's size. pe and modulate_index must already match the
// token counts that the rounding here produces.
ggml_tensor* QwenImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                     const std::vector<ggml_tensor*>& ref_latents, ggml_tensor* modulate_index) {
    ggml_context* c = ctx->ctx;
    const int p = params.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];
    // One timestep per batch item; a 5-D latent arrives as [W, H, T, C * N].
    const int64_t N = timesteps->ne[0];
    // The last extent tells the layouts apart: [128, 128, 16, 1] is a plain latent, while [128,
    // 128, 5, 16] holds 5 frames of 16 channels.
    const bool video = x->ne[3] != 1;
    const int64_t T = video ? x->ne[2] : 1;
    auto patchify = [&](ggml_tensor* t, int64_t batch) {
        // Padding has to come first so that width and height are whole multiples of the patch size
        // when the tensor is cut.
        t = pad_to_patch(ctx, t, p);
        return video ? dit_patchify_3d(c, t, 1, p, p, batch, true) : dit_patchify(c, t, p, p, true);
    };
    ggml_tensor* img = patchify(x, N);  // [C * p * p, T * h * w, N]
    // Taken before any reference is appended, because this length separates the prediction from
    // the reference tokens at the end.
    const int64_t Li = img->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        if (video) {
            // Gives the reference the frame layout, turning [W, H, C, 1] into a single frame [W,
            // H, 1, C], so the 3-D patchify can be used for it.
            ref = ggml_reshape_4d(c, ref, ref->ne[0], ref->ne[1], 1, ref->ne[2] * ref->ne[3]);
        }
        // References are patchified as a batch of one, so appending them along the token axis
        // needs a target that also has one item.
        img = ggml_ext_concat(c, img, patchify(ref, 1), 1, ctx->cpu_gemm);
    }
    ggml_tensor* out = forward_orig(ctx, img, timesteps, addition_t_cond, context, pe, modulate_index);
    if (out->ne[1] > Li) {
        out = ggml_ext_slice(c, out, 1, 0, Li);
    }
    // Rounds up to count the padded patches: W = 129 with p = 2 gives 65 columns, which unpatchify
    // to 130 and are cut back to 129 below. build_graph rounds in the same way.
    const int64_t h = (H + p - 1) / p, w = (W + p - 1) / p;
    out = video ? dit_unpatchify_3d(c, out, T, h, w, 1, p, p, true) : dit_unpatchify(c, out, h, w, p, p, true);
    out = ggml_ext_slice(c, out, 1, 0, H);
    return ggml_ext_slice(c, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Position ids

tavrin::rope::Ids qwen_image_position_ids(int64_t context_len, const TokenGrid& image,
                                          const std::vector<TokenGrid>& refs, tavrin::rope::RefIndexMode mode,
                                          bool layered, tavrin::rope::Positions* positions) {
    // diffusers centres a grid of len rows at -ceil(len / 2) and starts the text after the largest
    // half-size of every grid.
    int64_t text_start = std::max(image.h / 2, image.w / 2);
    // A reference larger than the target pushes the text further out: a 64 x 64 target gives 32,
    // and adding an 80 x 40 reference raises the start to 40.
    for (const TokenGrid& r : refs) {
        text_start = std::max({text_start, r.h / 2, r.w / 2});
    }
    // Five layers with at most one reference give a lower bound of 5, and two references give 6.
    // The bound matters for small grids: an 8 x 8 target has a half-size of 4, so the text would
    // otherwise start at 4.
    if (layered) {
        // The condition image is the last of the layers' entries; the text follows all of them.
        text_start = std::max<int64_t>(text_start, image.frames + std::max<int64_t>((int64_t)refs.size(), 1) - 1);
    }
    tavrin::rope::Ids ids;
    for (int64_t j = 0; j < context_len; ++j) {
        // Text tokens advance on all three axes together, so each carries one number, repeated for
        // frame, row and column.
        const float v = (float)(text_start + j);
        ids.push_back({v, v, v});
    }
    // Moves the counter past the text, so the first region starts at the first image token. A
    // negative length adds no ids in the loop above and is therefore counted as zero.
    if (positions != nullptr) {
        positions->token_count += (uint64_t)std::max<int64_t>(context_len, 0);
    }
    // One grid of frames [t0, t0 + frames), rows from row0, columns from col0.
    auto add_grid = [&](const TokenGrid& g, int64_t t0, int64_t row0, int64_t col0) {
        if (positions != nullptr) {
            const uint64_t count = (uint64_t)(g.frames * g.h * g.w);
            // The region's start is the token count before this grid, so it has to be recorded
            // before the counter moves on.
            positions->regions.push_back({positions->token_count, count, (float)g.h, (float)g.w, 1, 2});
            positions->token_count += count;
        }
        // Columns run fastest, then rows, then frames. The ids have to come in the order in which
        // patchify lays out the tokens, or positions would land on the wrong patches.
        for (int64_t t = 0; t < g.frames; ++t) {
            for (int64_t i = 0; i < g.h; ++i) {
                for (int64_t k = 0; k < g.w; ++k) {
                    ids.push_back({(float)(t0 + t), (float)(row0 + i), (float)(col0 + k)});
                }
            }
        }
    };
    // Rounds the half up before negating: 64 rows run from -32 to 31 and 65 rows from -33 to 31.
    // In both cases text starting at len / 2 = 32 follows directly.
    auto centre = [](int64_t len) { return -((len + 1) / 2); };
    add_grid(image, 0, centre(image.h), centre(image.w));
    int64_t index = 0, max_h = 0, max_w = 0;
    for (const TokenGrid& r : refs) {
        // Each reference is placed as a single frame, whatever its grid's frame count says.
        const TokenGrid one{1, r.h, r.w};
        if (mode == tavrin::rope::RefIndexMode::FIXED) {
            // Side by side at index 1, right of or below the references before, not centred.
            int64_t h_extra = 0, w_extra = 0;
            // Places the reference where the layout's longer side grows less. With three
            // references of 40 x 30 (rows x columns), the first sits at (0, 0). The second
            // compares 80 > 60 and goes right, to column 30. The third compares 80 > 90, which
            // fails, and goes below, to row 40.
            if (r.h + max_h > r.w + max_w) {
                w_extra = max_w;
            } else {
                h_extra = max_h;
            }
            add_grid(one, 1, h_extra, w_extra);
            // Tracks the outer extent of all references placed so far, which the next comparison
            // starts from.
            max_h = std::max(max_h, h_extra + r.h);
            max_w = std::max(max_w, w_extra + r.w);
            continue;
        }
        // References are numbered -1, -2, ... or 1, 2, ... on the frame axis. Counting down keeps
        // them clear of a target with several frames, which occupies 0 to frames - 1.
        index += mode == tavrin::rope::RefIndexMode::DECREASE ? -1 : 1;
        add_grid(one, index, centre(r.h), centre(r.w));
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

// The probed (or given) record with the version's flag and the model arguments applied.
QwenImageConfig with_arguments(QwenImageConfig p, int version, const char* model_args) {
    for (const auto& [key, value] : tavrin::parse_key_value_args(model_args, "model arg")) {
        if (key != "qwen_image_zero_cond_t") {
            continue;
        }
        bool on = false;
        if (tavrin::parse_strict_bool(value, on)) {
            // The argument can switch the mode on but not off: a false value leaves a marker found
            // in the weights in force.
            p.zero_cond_t = p.zero_cond_t || on;
        } else {
            LOG_WARN("ignoring invalid Qwen Image model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // Applied after the arguments and for caller-made records too, so a layered version gets the
    // learned timestep row in either case.
    if (version_traits(version).image.layered) {
        p.use_additional_t_cond = true;  // Qwen Image Layered
    }
    return p;
}

// Returns the first reason why a record cannot be built, or an empty string. The runner's
// constructor hands it to build_network.
std::string check_params(const QwenImageConfig& p) {
    int64_t sum = 0;
    for (int a : p.axes_dim) {
        sum += a;
    }
    if (p.num_layers < 1) {
        return "the network has no transformer block";
    }
    // The rotary axes have to fill one head exactly and the patch has to hold the latent channels:
    // 16 + 56 + 56 = 128 and 16 * 2 * 2 = 64 in the default record.
    if (p.patch_size < 1 || p.attention_head_dim < 2 || p.num_attention_heads < 1 || p.axes_dim.size() != 3 ||
        sum != p.attention_head_dim || p.axes_dim_sum != sum ||
        p.in_channels != p.out_channels * p.patch_size * p.patch_size) {
        return "the configuration does not hold together (head width, rotary widths, channels)";
    }
    return "";
}

}  // namespace

std::string text_call_problem(const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                              int64_t joint_attention_dim) {
    // The count is tested before the value is read, so values()[0] is reached with exactly one
    // element present.
    if (timesteps.empty() || timesteps.numel() != 1 || !std::isfinite(timesteps.values()[0])) {
        return "one finite timestep per call is required, got " + n((int64_t)timesteps.numel()) + " values";
    }
    if (context.empty()) {
        return "a text context is required";
    }
    const auto te = ggml_extents(context);
    // Extent 0 is the feature width, extent 1 the token count and extent 2 the batch. A
    // two-dimensional context is accepted as a single item.
    if (context.dim() > 3 || te[0] != joint_attention_dim || te[2] != 1 || te[1] < 1) {
        return "the context " + shape_text(te) + " does not fit: width " + n(joint_attention_dim) + ", one item";
    }
    return "";
}

// Bundles the record with the probe's message, so a public constructor can hand both to the
// private one in a single expression.
QwenImageRunner::Probed QwenImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix, int version,
                                               const char* model_args) {
    Probed probed;
    probed.config = with_arguments(probe_qwen_image_config(catalog, prefix, &probed.error), version, model_args);
    return probed;
}

QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, int version,
                                 std::shared_ptr<DeviceResidencyManager> weight_manager, const char* model_args)
    : QwenImageRunner(backend, tensor_storage_map, prefix, version,
                      probe(tensor_storage_map, prefix, version, model_args), std::move(weight_manager)) {}

// Takes the record from the caller without probing: its num_layers must already be set, because
// the default of 0 is turned down by check_params.
QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, int version, const QwenImageConfig& params,
                                 std::shared_ptr<DeviceResidencyManager> weight_manager, const char* model_args)
    : QwenImageRunner(backend, tensor_storage_map, prefix, version,
                      Probed{with_arguments(params, version, model_args), ""}, std::move(weight_manager)) {}

QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, int version, const Probed& probed,
                                 std::shared_ptr<DeviceResidencyManager> weight_manager)
    : NetworkRunner(backend, prefix, probed, std::move(weight_manager)), version_(version) {
    // Runs in the body, once the base class has received the probed record.
    build_network(tensor_storage_map, prefix, check_params);
}

tavrin::Tensor<float> QwenImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to come before the dereferences of params.x and params.timesteps below.
    if (refused(missing_diffusion_inputs(params))) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   enabled_ref_latents(params), params.ref_index_mode);
}

std::string QwenImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context,
                                          const std::vector<tavrin::Tensor<float>>& ref_latents) const {
    // Comes first because the later checks measure the inputs against the config of a network that
    // was built.
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (x.empty() || x.dim() < 3 || x.dim() > 5) {
        return "the latent must be [W, H, C, 1] or [W, H, T, C, 1]";
    }
    const auto& xs = x.shape();
    const bool five = x.dim() == 5;
    const int64_t C = five ? xs[3] : xs[2];
    // A three-dimensional latent has no batch extent and counts as one item.
    const int64_t N = five ? xs[4] : (x.dim() == 4 ? xs[3] : 1);
    if (N != 1) {
        return "the latent holds a batch of " + n(N) + "; the network takes one latent per call";
    }
    const int64_t p = config.patch_size;
    // Compared with the channels per latent pixel, not per token: 16 channels with a patch size of
    // 2 make the 64 inputs of img_in.
    if (C != config.out_channels || C * p * p != config.in_channels) {
        return "the network takes " + n(config.out_channels) + " latent channels, not " + n(C);
    }
    if (const std::string problem = text_call_problem(timesteps, context, config.joint_attention_dim);
        !problem.empty()) {
        return problem;
    }
    return ref_latents_problem(ref_latents, C);
}

tavrin::Tensor<float> QwenImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                               const tavrin::Tensor<float>& timesteps,
                                               const tavrin::Tensor<float>& context,
                                               const std::vector<tavrin::Tensor<float>>& ref_latents,
                                               tavrin::rope::RefIndexMode ref_index_mode) {
    // The inputs are checked while the arguments are evaluated, whereas the lambda leaves it to
    // run_checked to start building the graph.
    return run_checked(n_threads, check_inputs(x, timesteps, context, ref_latents), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context, ref_latents, ref_index_mode); });
}

ggml_cgraph* QwenImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                          const tavrin::Tensor<float>& context,
                                          const std::vector<tavrin::Tensor<float>>& ref_latents,
                                          tavrin::rope::RefIndexMode ref_index_mode) {
    ggml_cgraph* gf = new_graph_custom(kQwenImageGraphNodes);
    // The batch of one was checked earlier, which lets a five-dimensional latent fold its last two
    // extents into C * N = C.
    ggml_tensor* x_t = make_input_tensor(x);              // F32 [W, H, C, 1] or [W, H, T, C]
    ggml_tensor* t_t = make_input_tensor(timesteps);      // F32 [1]
    ggml_tensor* context_t = make_input_tensor(context);  // F32 [joint_attention_dim, Lt, 1]
    std::vector<ggml_tensor*> refs;
    for (const auto& ref : ref_latents) {
        refs.push_back(make_input_tensor(ref));  // F32 [W_r, H_r, C, 1]
    }
    const int64_t p = config.patch_size;
    const int64_t frames = x.dim() == 5 ? x.shape()[2] : 1;
    // Must round exactly as QwenImageModel::forward does, since these grids size the position ids
    // and the modulation index. A 128 x 128 latent with patch size 2 gives 64 x 64 = 4096 tokens
    // per frame.
    auto grid = [&](int64_t W, int64_t H, int64_t T) { return TokenGrid{T, (H + p - 1) / p, (W + p - 1) / p}; };
    const TokenGrid image = grid(x.shape()[0], x.shape()[1], frames);
    std::vector<TokenGrid> ref_grids;
    int64_t ref_tokens = 0;
    for (ggml_tensor* r : refs) {
        ref_grids.push_back(grid(r->ne[0], r->ne[1], 1));
        ref_tokens += ref_grids.back().h * ref_grids.back().w;
    }

    const bool layered = version_traits(version_).image.layered;
    ggml_tensor* addition_t_cond = nullptr;
    if (config.use_additional_t_cond) {
        // Held in a member so that the buffer whose address is handed over outlives this method;
        // the rotary table and the modulation index are kept in the same way.
        layer_cond_vec_.assign(1, 0);                                           // every item selects row 0
        addition_t_cond = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_I32, 1);  // I32 [N]
        set_backend_tensor_data(addition_t_cond, layer_cond_vec_.data());
    }
    // The layered model overrides the requested mode, because its frames already occupy the
    // indices from 0 upwards.
    const tavrin::rope::RefIndexMode mode = layered ? tavrin::rope::RefIndexMode::DECREASE : ref_index_mode;

    RopeEmbedding embedding;
    embedding.batch_size = 1;
    // Also fills embedding.positions, so it has to run before apply_circular_regions reads the
    // embedding.
    embedding.ids = qwen_image_position_ids(context_t->ne[1], image, ref_grids, mode, layered, &embedding.positions);
    const std::vector<float> thetas(3, (float)config.theta);
    embedding.values = tavrin::rope::embed_nd(embedding.ids, 1, thetas, config.axes_dim, 0, &embedding.frequencies);
    ids_ = embedding.ids;
    pe_vec_ = tavrin::rope::apply_circular_regions(*this, embedding);
    ggml_tensor* pe = rotary_input(pe_vec_, config.axes_dim_sum);  // F32 [2, 2, head_dim / 2, tokens]

    ggml_tensor* modulate_index = nullptr;
    // Cleared on each build, so last_modulate_index() does not return the previous call's data
    // when the mode is off.
    modulate_index_vec_.clear();
    if (config.zero_cond_t) {
        // 0 for every image token of every frame, 1 for every reference token.
        modulate_index_vec_.assign((size_t)(image.frames * image.h * image.w), 0.0f);
        // Follows the order in which forward appends the references: a 4096-token image with one
        // 4096-token reference gives 4096 zeros, then 4096 ones. The length has to equal the image
        // stream's token count, as each entry modulates one token.
        modulate_index_vec_.resize(modulate_index_vec_.size() + (size_t)ref_tokens, 1.0f);
        modulate_index = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_F32, (int64_t)modulate_index_vec_.size());
        set_backend_tensor_data(modulate_index, modulate_index_vec_.data());  // F32 [image + reference tokens]
    }

    GGMLRunnerContext rc = get_context(gf);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, addition_t_cond, context_t, pe, refs, modulate_index);
    // Adds the output and everything it depends on to the graph; until then the operations are
    // linked tensors that gf does not list.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::qwen
