#include "model/diffusion/boogu.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/weight_block_index.h"

namespace Boogu {

namespace {

constexpr float kQKNormEps = 1e-5f;
constexpr float kHeadNormEps = 1e-6f;
constexpr int64_t kTimeEmbedWidth = 1024;
constexpr int kMaxPatchSize = 64;

template <typename T>
T* as(const std::shared_ptr<GGMLBlock>& block) {
    return static_cast<T*>(block.get());
}

std::string n(int64_t v) {
    return std::to_string(v);
}

// [C, N] -> [C, 1, N].
ggml_tensor* per_item(ggml_context* c, ggml_tensor* v) {
    return ggml_reshape_3d(c, v, v->ne[0], 1, v->ne[1]);
}

// x (1 + s), s [C, 1, N] broadcast over the tokens.
ggml_tensor* scaled(ggml_context* c, ggml_tensor* x, ggml_tensor* s) {
    return ggml_add(c, x, ggml_mul(c, x, s));
}

// x [C, L, N] as heads [hd, heads, L, N].
ggml_tensor* as_heads(ggml_context* c, ggml_tensor* x, int64_t hd, int64_t heads) {
    return ggml_reshape_4d(c, x, hd, heads, x->ne[1], x->ne[2]);
}

void full_precision_on(GGMLRunnerContext* ctx, std::initializer_list<Linear*> linears) {
    if (full_precision_device(ctx->backend)) {
        for (Linear* l : linears) {
            l->force_prec_f32 = true;
        }
    }
}

// Attention over q [hd, heads, Lq, N], k and v [hd, kv_heads, Lk, N] after the query and key norms
// and the interleaved rotation -> [heads x hd, Lq, N].
ggml_tensor* attend(GGMLRunnerContext* ctx, RMSNorm* norm_q, RMSNorm* norm_k, ggml_tensor* q, ggml_tensor* k,
                    ggml_tensor* v, ggml_tensor* pe, ggml_tensor* mask, int64_t heads) {
    ggml_context* c = ctx->ctx;
    q = Rope::apply_rope(ctx->backend, c, norm_q->forward(ctx, q), pe, true);  // [hd, Lq, heads N]
    k = Rope::apply_rope(ctx->backend, c, norm_k->forward(ctx, k), pe, true);  // [hd, Lk, kv_heads N]
    return ggml_ext_attention_ext(ctx, q, k, v, heads, mask, true, ctx->flash_attn_enabled, 1.0f);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

int64_t count_indexed_blocks(const TensorStorageMap& catalog, const std::string& prefix, const std::string& list_name,
                             std::string* error) {
    int64_t count = 0;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, list_name);
        if (!at.error.empty()) {
            if (error != nullptr && error->empty()) {
                *error = at.error;
            }
        } else if (at.found) {
            count = std::max<int64_t>(count, (int64_t)at.index + 1);
        }
    }
    return count;
}

BooguImageParams probe_boogu_image_params(const TensorStorageMap& catalog, const std::string& prefix,
                                          std::string* error) {
    BooguImageParams p;
    const int64_t p2 = (int64_t)p.patch_size * p.patch_size;
    int64_t hd = 0, kv_dim = 0;
    std::string hd_name, kv_name, width_name;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const int64_t* ne = ts.ne;
        const int dims = ts.n_dims;
        if (tavrin::ends_with(name, "x_embedder.weight") && dims == 2) {
            p.in_channels = ne[0] / p2;
            p.hidden_size = ne[1];
            width_name = name;
        } else if (tavrin::ends_with(name, "time_caption_embed.caption_embedder.1.weight") && dims == 2) {
            p.cap_feat_dim = ne[0];
            p.hidden_size = ne[1];
            width_name = name;
        } else if ((tavrin::ends_with(name, "single_stream_layers.0.attn.norm_q.weight") ||
                    tavrin::ends_with(name, "double_stream_layers.0.img_self_attn.norm_q.weight")) &&
                   dims == 1) {
            hd = ne[0];
            hd_name = name;
        } else if ((tavrin::ends_with(name, "single_stream_layers.0.attn.to_k.weight") ||
                    tavrin::ends_with(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight")) &&
                   dims == 2) {
            kv_dim = ne[1];
            kv_name = name;
        } else if (tavrin::ends_with(name, "norm_out.linear_2.weight") && dims == 2) {
            p.out_channels = ne[1] / p2;
        }
    }
    std::string problem;
    p.num_layers = std::max<int64_t>(count_indexed_blocks(catalog, prefix, "single_stream_layers.", &problem), 1);
    p.num_double_stream_layers = count_indexed_blocks(catalog, prefix, "double_stream_layers.", &problem);
    p.num_refiner_layers = 1;
    for (const char* list : {"noise_refiner.", "ref_image_refiner.", "context_refiner."}) {
        p.num_refiner_layers = std::max(p.num_refiner_layers, count_indexed_blocks(catalog, prefix, list, &problem));
    }
    if (hd > 0) {
        p.head_dim = hd;
        p.axes_dim_sum = hd;
        p.num_heads = p.hidden_size / hd;
        if (kv_dim > 0) {
            p.num_kv_heads = kv_dim / hd;
        }
        if (hd % 3 == 0) {
            p.axes_dim.assign(3, (int32_t)(hd / 3));
        }
    }
    p.time_embed_dim = std::min<int64_t>(p.hidden_size, kTimeEmbedWidth);
    // The published probe keeps axes 40/40/40 for any head width and a truncated head count; such a
    // record would fail at the first step, so it is refused here, naming the weight.
    if (problem.empty() && hd > 0 && (hd % 3 != 0 || (hd / 3) % 2 != 0)) {
        problem = "the weight " + hd_name + " gives heads of " + n(hd) +
                  ", which do not split into three equal even rotary axes";
    }
    if (problem.empty() && hd > 0 && (p.hidden_size <= 0 || p.hidden_size % hd != 0)) {
        problem = "the weight " + hd_name + " gives heads of " + n(hd) + ", which do not divide the width " +
                  n(p.hidden_size) + (width_name.empty() ? "" : " of " + width_name);
    }
    if (problem.empty() && hd > 0 && kv_dim > 0 &&
        (kv_dim % hd != 0 || p.num_kv_heads < 1 || p.num_heads % p.num_kv_heads != 0)) {
        problem = "the weight " + kv_name + " gives keys of " + n(kv_dim) + " values, which are no whole number of " +
                  n(hd) + "-wide heads dividing the " + n(p.num_heads) + " query heads";
    }
    if (problem.empty() && (p.in_channels < 1 || p.out_channels < 1 || p.hidden_size < 1 || p.cap_feat_dim < 1)) {
        problem = "the weights give channels " + n(p.in_channels) + " / " + n(p.out_channels) + ", width " +
                  n(p.hidden_size) + " and caption width " + n(p.cap_feat_dim) + "; all must be positive";
    }
    LOG_VERBOSE(
        "boogu_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, "
        "heads=%lld, kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
        (long long)p.num_layers, (long long)p.num_double_stream_layers, (long long)p.num_refiner_layers,
        (long long)p.hidden_size, (long long)p.num_heads, (long long)p.num_kv_heads, (long long)p.head_dim,
        (long long)p.in_channels, (long long)p.out_channels);
    if (error != nullptr) {
        *error = problem;
    }
    return p;
}

std::string check_boogu_image_params(const BooguImageParams& p) {
    if (p.hidden_size < 1 || p.num_heads < 1 || p.num_kv_heads < 1 || p.head_dim < 1 || p.in_channels < 1 ||
        p.out_channels < 1 || p.cap_feat_dim < 1 || p.multiple_of < 1 || p.time_embed_dim < 1) {
        return "width " + n(p.hidden_size) + ", heads " + n(p.num_heads) + " / " + n(p.num_kv_heads) + " of " +
               n(p.head_dim) + ", channels " + n(p.in_channels) + " / " + n(p.out_channels) + " and caption width " +
               n(p.cap_feat_dim) + " must be positive";
    }
    if (p.num_heads * p.head_dim != p.hidden_size) {
        return "the width " + n(p.hidden_size) + " is not " + n(p.num_heads) + " heads of " + n(p.head_dim);
    }
    if (p.num_heads % p.num_kv_heads != 0) {
        return n(p.num_kv_heads) + " key/value heads do not divide " + n(p.num_heads) + " query heads";
    }
    int64_t sum = 0;
    bool even = p.axes_dim.size() == 3;
    for (int32_t a : p.axes_dim) {
        sum += a;
        even = even && a > 0 && a % 2 == 0;
    }
    if (!even || sum != p.head_dim || p.axes_dim_sum != p.head_dim) {
        return "heads of " + n(p.head_dim) + " do not split into three even rotary axes";
    }
    if (p.num_layers < 0 || p.num_layers >= tavrin::kMaxWeightBlockIndex || p.num_double_stream_layers < 0 ||
        p.num_double_stream_layers >= tavrin::kMaxWeightBlockIndex || p.num_refiner_layers < 0 ||
        p.num_refiner_layers >= tavrin::kMaxWeightBlockIndex) {
        return "block counts " + n(p.num_layers) + " / " + n(p.num_double_stream_layers) + " / " +
               n(p.num_refiner_layers) + " are outside 0 .. " + n(tavrin::kMaxWeightBlockIndex - 1);
    }
    if (p.patch_size < 1 || p.patch_size > kMaxPatchSize || p.theta < 1) {
        return "the patch " + n(p.patch_size) + " is outside 1 .. " + n(kMaxPatchSize) +
               " or the rotary base is not positive";
    }
    return "";
}

bool full_precision_device(const std::string& device_name) {
    const std::string lower = tavrin::to_lower_ascii(device_name);
    return tavrin::contains(lower, "vulkan") || tavrin::contains(lower, "rocm");
}

bool full_precision_device(ggml_backend_t backend) {
    return backend_name_contains(backend, "Vulkan") || backend_name_contains(backend, "ROCm");
}

// ---------------------------------------------------------------------------------------------
// Lumina-style blocks

Attention::Attention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    blocks["to_q"] = std::make_shared<Linear>(dim, num_heads * head_dim, false);
    blocks["to_k"] = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    blocks["to_v"] = std::make_shared<Linear>(dim, num_kv_heads * head_dim, false);
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(num_heads * head_dim, dim, false);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* pe,
                                ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* out = as<Linear>(blocks["to_out.0"]);
    full_precision_on(ctx, {out});
    ggml_tensor* q = as_heads(c, as<Linear>(blocks["to_q"])->forward(ctx, x), head_dim, num_heads);
    ggml_tensor* k = as_heads(c, as<Linear>(blocks["to_k"])->forward(ctx, kv_source), head_dim, num_kv_heads);
    ggml_tensor* v = as_heads(c, as<Linear>(blocks["to_v"])->forward(ctx, kv_source), head_dim, num_kv_heads);
    ggml_tensor* o =
        attend(ctx, as<RMSNorm>(blocks["norm_q"]), as<RMSNorm>(blocks["norm_k"]), q, k, v, pe, mask, num_heads);
    return out->forward(ctx, o);
}

LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t inner_dim, int64_t multiple_of)
    : inner(multiple_of * ((inner_dim + multiple_of - 1) / multiple_of)) {
    blocks["linear_1"] = std::make_shared<Linear>(dim, inner, false);
    blocks["linear_2"] = std::make_shared<Linear>(inner, dim, false);
    blocks["linear_3"] = std::make_shared<Linear>(dim, inner, false);
}

ggml_tensor* LuminaFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto* second = as<Linear>(blocks["linear_2"]);
    full_precision_on(ctx, {second});
    ggml_tensor* a = as<Linear>(blocks["linear_1"])->forward(ctx, x);
    ggml_tensor* b = as<Linear>(blocks["linear_3"])->forward(ctx, x);
    return second->forward(ctx, ggml_swiglu_split(ctx->ctx, a, b));
}

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, int64_t cond_dim, float eps) {
    blocks["linear"] = std::make_shared<Linear>(cond_dim, 4 * dim, true);
    blocks["norm"] = std::make_shared<RMSNorm>(dim, eps);
}

std::array<ggml_tensor*, 4> LuminaRMSNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m = as<Linear>(blocks["linear"])->forward(ctx, ggml_silu(c, emb));  // [4 C, N]
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 4, 0, true);
    ggml_tensor* y = as<RMSNorm>(blocks["norm"])->forward(ctx, x);
    return {scaled(c, y, per_item(c, chunks[0])), chunks[1], chunks[2], chunks[3]};
}

LuminaLayerNormContinuous::LuminaLayerNormContinuous(int64_t dim, int64_t cond_dim, int64_t out_dim) {
    blocks["linear_1"] = std::make_shared<Linear>(cond_dim, dim, true);
    blocks["norm"] = std::make_shared<LayerNorm>(dim, kHeadNormEps, false);
    blocks["linear_2"] = std::make_shared<Linear>(dim, out_dim, true);
}

ggml_tensor* LuminaLayerNormContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s = as<Linear>(blocks["linear_1"])->forward(ctx, ggml_silu(c, emb));  // [C, N]
    ggml_tensor* y = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    return as<Linear>(blocks["linear_2"])->forward(ctx, scaled(c, y, per_item(c, s)));
}

LuminaCombinedTimestepCaptionEmbedding::LuminaCombinedTimestepCaptionEmbedding(int64_t hidden, int64_t cap_feat_dim,
                                                                               int freq_dim, float eps,
                                                                               float timestep_scale)
    : freq_dim(freq_dim), timestep_scale(timestep_scale) {
    const int64_t width = std::min(hidden, kTimeEmbedWidth);
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(freq_dim, width, width, true);
    blocks["caption_embedder.0"] = std::make_shared<RMSNorm>(cap_feat_dim, eps);
    blocks["caption_embedder.1"] = std::make_shared<Linear>(cap_feat_dim, hidden, true);
}

std::pair<ggml_tensor*, ggml_tensor*> LuminaCombinedTimestepCaptionEmbedding::forward(GGMLRunnerContext* ctx,
                                                                                      ggml_tensor* t,
                                                                                      ggml_tensor* caption) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, freq_dim, 10000, timestep_scale);
    ggml_tensor* temb = as<Qwen::TimestepEmbedding>(blocks["timestep_embedder"])->forward(ctx, e);
    ggml_tensor* tokens = as<RMSNorm>(blocks["caption_embedder.0"])->forward(ctx, caption);
    return {temb, as<Linear>(blocks["caption_embedder.1"])->forward(ctx, tokens)};
}

BooguImageTransformerBlock::BooguImageTransformerBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                       int64_t multiple_of, bool modulation, float eps)
    : modulation(modulation) {
    blocks["attn"] = std::make_shared<Attention>(dim, dim / num_heads, num_heads, num_kv_heads, kQKNormEps);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    if (modulation) {
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, std::min(dim, kTimeEmbedWidth), eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char* name : {"ffn_norm1", "norm2", "ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

ggml_tensor* BooguImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 ggml_tensor* temb, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto* attn = as<Attention>(blocks["attn"]);
    auto* ffn = as<LuminaFeedForward>(blocks["feed_forward"]);
    if (!modulation) {
        ggml_tensor* h = norm("norm1", x);
        x = ggml_add(c, x, norm("norm2", attn->forward(ctx, h, h, pe, mask)));
        return ggml_add(c, x, norm("ffn_norm2", ffn->forward(ctx, norm("ffn_norm1", x))));
    }
    GGML_ASSERT(temb != nullptr);
    const auto [h, gate, scale_mlp, gate_mlp] = as<LuminaRMSNormZero>(blocks["norm1"])->forward(ctx, x, temb);
    x = ggml_add(c, x, ggml_mul(c, norm("norm2", attn->forward(ctx, h, h, pe, mask)), ggml_tanh(c, per_item(c, gate))));
    ggml_tensor* f = scaled(c, norm("ffn_norm1", x), per_item(c, scale_mlp));
    return ggml_add(c, x, ggml_mul(c, norm("ffn_norm2", ffn->forward(ctx, f)), ggml_tanh(c, per_item(c, gate_mlp))));
}

// ---------------------------------------------------------------------------------------------
// Double-stream layer

BooguImageJointAttention::BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads,
                                                   int64_t num_kv_heads)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads) {
    const int64_t q_width = num_heads * head_dim, kv_width = num_kv_heads * head_dim;
    blocks["norm_q"] = std::make_shared<RMSNorm>(head_dim, kQKNormEps);
    blocks["norm_k"] = std::make_shared<RMSNorm>(head_dim, kQKNormEps);
    blocks["to_out.0"] = std::make_shared<Linear>(q_width, dim, false);
    for (const char* stream : {"img", "instruct"}) {
        const std::string p = std::string("processor.") + stream;
        blocks[p + "_to_q"] = std::make_shared<Linear>(dim, q_width, false);
        blocks[p + "_to_k"] = std::make_shared<Linear>(dim, kv_width, false);
        blocks[p + "_to_v"] = std::make_shared<Linear>(dim, kv_width, false);
    }
    blocks["processor.instruct_out"] = std::make_shared<Linear>(q_width, dim, false);
    blocks["processor.img_out"] = std::make_shared<Linear>(q_width, dim, false);
}

ggml_tensor* BooguImageJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                               ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    auto* out = as<Linear>(blocks["to_out.0"]);
    full_precision_on(ctx, {out});
    const int64_t T = txt->ne[1], I = img->ne[1];
    auto project = [&](const char* name, ggml_tensor* x, int64_t heads) {
        return as_heads(c, as<Linear>(blocks[std::string("processor.") + name])->forward(ctx, x), head_dim, heads);
    };
    // Text first along the tokens.
    ggml_tensor* q = ggml_concat(c, project("instruct_to_q", txt, num_heads), project("img_to_q", img, num_heads), 2);
    ggml_tensor* k =
        ggml_concat(c, project("instruct_to_k", txt, num_kv_heads), project("img_to_k", img, num_kv_heads), 2);
    ggml_tensor* v =
        ggml_concat(c, project("instruct_to_v", txt, num_kv_heads), project("img_to_v", img, num_kv_heads), 2);
    ggml_tensor* o =
        attend(ctx, as<RMSNorm>(blocks["norm_q"]), as<RMSNorm>(blocks["norm_k"]), q, k, v, pe, mask, num_heads);
    ggml_tensor* o_txt =
        as<Linear>(blocks["processor.instruct_out"])->forward(ctx, ggml_ext_slice(c, o, 1, 0, T, true));
    ggml_tensor* o_img = as<Linear>(blocks["processor.img_out"])->forward(ctx, ggml_ext_slice(c, o, 1, T, T + I, true));
    return out->forward(ctx, ggml_concat(c, o_txt, o_img, 1));
}

BooguImageDoubleStreamBlock::BooguImageDoubleStreamBlock(int64_t dim, int64_t num_heads, int64_t num_kv_heads,
                                                         int64_t multiple_of, float eps) {
    const int64_t hd = dim / num_heads, cond = std::min(dim, kTimeEmbedWidth);
    blocks["img_instruct_attn"] = std::make_shared<BooguImageJointAttention>(dim, hd, num_heads, num_kv_heads);
    blocks["img_self_attn"] = std::make_shared<Attention>(dim, hd, num_heads, num_kv_heads, kQKNormEps);
    blocks["img_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    blocks["instruct_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, 4 * dim, multiple_of);
    for (const char* name : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
        blocks[name] = std::make_shared<LuminaRMSNormZero>(dim, cond, eps);
    }
    for (const char* name : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2",
                             "instruct_attn_norm", "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
        blocks[name] = std::make_shared<RMSNorm>(dim, eps);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> BooguImageDoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                           ggml_tensor* txt, ggml_tensor* pe,
                                                                           ggml_tensor* pe_img, ggml_tensor* temb) {
    ggml_context* c = ctx->ctx;
    auto norm = [&](const char* name, ggml_tensor* t) { return as<RMSNorm>(blocks[name])->forward(ctx, t); };
    auto zero = [&](const char* name, ggml_tensor* t) {
        return as<LuminaRMSNormZero>(blocks[name])->forward(ctx, t, temb);
    };
    auto gate = [&](ggml_tensor* g) { return ggml_tanh(c, per_item(c, g)); };
    const int64_t T = txt->ne[1], I = img->ne[1];
    // Every modulated norm reads the block inputs; b2, b3, c2, c3, e2 and e3 stay unused.
    const auto a = zero("img_norm1", img);
    const auto b = zero("img_norm2", img);
    const auto cc = zero("img_norm3", img);
    const auto d = zero("instruct_norm1", txt);
    const auto e = zero("instruct_norm2", txt);

    ggml_tensor* j = as<BooguImageJointAttention>(blocks["img_instruct_attn"])->forward(ctx, a[0], d[0], pe, nullptr);
    ggml_tensor* jt = ggml_ext_slice(c, j, 1, 0, T, true);
    ggml_tensor* ji = ggml_ext_slice(c, j, 1, T, T + I, true);
    ggml_tensor* s = as<Attention>(blocks["img_self_attn"])->forward(ctx, cc[0], cc[0], pe_img, nullptr);

    ggml_tensor* img1 = ggml_add(c, ggml_add(c, img, ggml_mul(c, norm("img_attn_norm", ji), gate(a[1]))),
                                 ggml_mul(c, norm("img_self_attn_norm", s), gate(cc[1])));
    ggml_tensor* u = ggml_add(c, scaled(c, b[0], per_item(c, a[2])), per_item(c, b[1]));
    ggml_tensor* f = as<LuminaFeedForward>(blocks["img_feed_forward"])->forward(ctx, norm("img_ffn_norm1", u));
    ggml_tensor* img2 = ggml_add(c, img1, ggml_mul(c, norm("img_ffn_norm2", f), gate(a[3])));

    ggml_tensor* txt1 = ggml_add(c, txt, ggml_mul(c, norm("instruct_attn_norm", jt), gate(d[1])));
    ggml_tensor* v = ggml_add(c, scaled(c, e[0], per_item(c, d[2])), per_item(c, e[1]));
    ggml_tensor* g =
        as<LuminaFeedForward>(blocks["instruct_feed_forward"])->forward(ctx, norm("instruct_ffn_norm1", v));
    ggml_tensor* txt2 = ggml_add(c, txt1, ggml_mul(c, norm("instruct_ffn_norm2", g), gate(d[3])));
    return {img2, txt2};
}

}  // namespace Boogu
