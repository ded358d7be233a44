// Self-attention of the language models and their rotary set-ups.
#include <algorithm>
#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "model/common/graph_prelude.h"
#include "model/te/llm.h"

namespace tavrin::llm {

namespace {

using tavrin::graph_prelude::as;

// The published M-RoPE sections are for 128-wide heads; narrower heads keep their proportions
// (ggml refuses sections wider than the head).
void scaled_sections(const int (&published)[4], int32_t head_dim, int (&out)[4]) {
    // Widths follow head_dim / 128 and round down, so {24, 20, 20, 0} becomes {12, 10, 10, 0} for
    // 64-wide heads. Rounding down keeps the sum within head_dim / 2, the number of pairs a head
    // has. The product is taken in 64 bits before the division.
    for (int i = 0; i < 4; ++i) {
        out[i] = (int)((int64_t)published[i] * head_dim / 128);
    }
}

// The two rotation counts bound the YaRN ramp. They also go into every ggml rope call below, where
// ggml reads them only if ext_factor is non-zero.
constexpr float kBetaFast = 32.0f;
constexpr float kBetaSlow = 1.0f;
constexpr int kYarnOriginalContext = 4096;
constexpr float kPi = 3.14159265358979323846f;

}  // namespace

// Returns one divisor per rotated pair, from 1 (frequency kept) to factor (fully stretched), in
// the form ggml expects as freq_factors. With head_dim 64, base 150000, factor 32 and 4096
// original tokens the ramp runs from about 8.09 to 17.40, so pairs 0 to 8 get 1 and pairs 18 to 31
// get 32.
std::vector<float> yarn_freq_factors(int32_t head_dim, float base, float factor, int original_context) {
    const int32_t pairs = head_dim / 2;
    // A negative count is raised to 0 before the cast, as it would otherwise wrap to a huge size.
    std::vector<float> out((size_t)std::max(pairs, 0), 1.0f);
    // All ones means plain, unstretched frequencies. The test on base also keeps log(base) above 0
    // for the division in correction_pair.
    if (factor <= 1.0f || pairs <= 0 || base <= 1.0f) {
        return out;
    }
    // Pair j turns original_context / (2 pi) * base^(-2j / head_dim) times over the original
    // context: pairs turning more than beta_fast times keep their frequency, those turning fewer
    // than beta_slow times are divided by factor, a linear ramp in between.
    auto correction_pair = [&](float rotations) {
        return (float)head_dim * std::log((float)original_context / (rotations * 2.0f * kPi)) / (2.0f * std::log(base));
    };
    const float low = std::max(correction_pair(kBetaFast), 0.0f);
    float high = std::min(correction_pair(kBetaSlow), (float)head_dim - 1.0f);
    // Equal ends would make the ramp below divide by zero; the small step turns it into a
    // near-hard switch instead.
    if (high == low) {
        high += 0.001f;
    }
    for (int32_t j = 0; j < pairs; ++j) {
        const float ramp = std::clamp(((float)j - low) / (high - low), 0.0f, 1.0f);
        const float keep = 1.0f - ramp;  // share of the original frequency
        // The blend is linear in the frequency, not in the divisor. In the example above pair 13
        // has a keep of about 0.47 and gets a divisor of about 2.04, far from the midpoint of 1
        // and 32.
        out[(size_t)j] = 1.0f / ((1.0f - keep) / factor + keep);
    }
    return out;
}

// A layer built with full set takes the full_attn_* head width and key/value head count where they
// are positive and falls back to the common ones otherwise. k_eq_v can hold only for such a layer.
Attention::Attention(const LLMConfig& params, bool full)
    : arch(params.arch),
      head_dim(full && params.full_attn_head_dim > 0 ? params.full_attn_head_dim : params.head_dim),
      num_heads(params.num_heads),
      num_kv_heads(full && params.full_attn_num_kv_heads > 0 ? params.full_attn_num_kv_heads : params.num_kv_heads),
      qk_norm(params.qk_norm),
      max_position_embeddings(params.max_position_embeddings),
      rope_theta(params.rope_theta),
      rope_scaling(params.rope_scaling),
      has_sinks(params.arch == LLMArch::GPT_OSS_20B),
      logit_softcap(params.attn_logit_softcapping),
      k_eq_v(full && params.k_eq_v),
      v_norm(params.v_norm),
      scale_query(params.scale_query),
      fused_qkv(params.fused_qkv),
      eps(params.rms_norm_eps) {
    // A full-attention factor of exactly 1 counts as not given, so the common factor then applies.
    const float f = full && params.full_attn_partial_rotary_factor != 1.0f ? params.full_attn_partial_rotary_factor
                                                                           : params.partial_rotary_factor;
    // Counts rotated pairs, not values, rounding down: head_dim 128 with a factor of 0.25 gives 16
    // pairs, that is 32 rotated values.
    rope_half_dims = (int32_t)(f * (float)head_dim * 0.5f);
    if (arch == LLMArch::GPT_OSS_20B) {
        // The factors depend on the configuration alone, so they are computed once here and
        // apply_rope uploads them. The fallbacks 150000 and 32 must equal those in apply_rope, or
        // the divisors would belong to another base or magnitude.
        freq_factors_ = yarn_freq_factors(head_dim, rope_theta.empty() ? 150000.0f : rope_theta[0],
                                          rope_scaling.empty() ? 32.0f : rope_scaling[0], kYarnOriginalContext);
    }
    GGML_ASSERT(!(k_eq_v && fused_qkv));  // no preset has both
    const int64_t H = params.hidden_size;
    // For QWEN3_5 the query projection is twice as wide, because forward splits an output gate off
    // each head.
    const int64_t q_out = (int64_t)num_heads * head_dim * (arch == LLMArch::QWEN3_5 ? 2 : 1);
    const int64_t kv_out = num_kv_heads * head_dim;
    if (fused_qkv) {
        // One matrix yields query, key and value side by side in that order. With 32 heads, 4
        // key/value heads and head_dim 128 its output is 40 * 128 = 5120 wide: 4096 + 512 + 512.
        blocks["query_key_value"] =
            std::make_shared<Linear>(H, ((int64_t)num_heads + 2 * num_kv_heads) * head_dim, params.qkv_bias);
    } else {
        blocks["q_proj"] = std::make_shared<Linear>(H, q_out, params.qkv_bias);
        blocks["k_proj"] = std::make_shared<Linear>(H, kv_out, params.qkv_bias);
        // Without a value projection forward takes the key projection's output as the values, so
        // no such weight is asked of the file.
        if (!k_eq_v) {
            blocks["v_proj"] = std::make_shared<Linear>(H, kv_out, params.qkv_bias);
        }
    }
    // The input width leaves out the QWEN3_5 doubling, since the gate has been multiplied into the
    // attention output by then.
    blocks["o_proj"] = std::make_shared<Linear>((int64_t)num_heads * head_dim, H, params.o_proj_bias);
    // The norms span a single head, so forward must apply them after the reshape into heads.
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<LLMRMSNorm>(head_dim, params.rms_norm_eps, params.norm_unit_offset);
        blocks["k_norm"] = std::make_shared<LLMRMSNorm>(head_dim, params.rms_norm_eps, params.norm_unit_offset);
    }
}

void Attention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    if (has_sinks) {
        // One learned logit per head. The projections and norms are child blocks, so this is the
        // only tensor the layer creates itself.
        params["sinks"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "sinks", GGML_TYPE_F32), num_heads);
    }
}

// Rotates x [head_dim, heads, n, B] by token position, with the set-up picked by arch. forward
// calls it for queries and keys with the same positions and flag, which makes their products
// depend on relative position. Only the two Gemma cases that choose a base by windowed read that
// flag.
ggml_tensor* Attention::apply_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, bool windowed) {
    ggml_context* c = ctx->ctx;
    const int64_t n = x->ne[2];
    // Single-position set-ups read the temporal section of a four-section input.
    ggml_tensor* pos = input_pos->ne[0] == n ? input_pos : ggml_view_1d(c, input_pos, n, 0);
    auto single = [&](int n_dims, int mode, int n_ctx, float base, float freq_scale, float ext_factor,
                      ggml_tensor* freq_factors) {
        return ggml_rope_ext(c, x, pos, freq_factors, n_dims, mode, n_ctx, base, freq_scale, ext_factor, 1.0f,
                             kBetaFast, kBetaSlow);
    };
    // Passes input_pos whole rather than pos, because ggml_rope_multi reads four positions per
    // token, 4 * n values in all.
    auto multi = [&](const int(&published)[4], int mode, int n_ctx, float base) {
        int sections[4];
        scaled_sections(published, head_dim, sections);
        return ggml_rope_multi(c, x, input_pos, nullptr, head_dim, sections, mode, n_ctx, base, 1.0f, 0.0f, 1.0f,
                               kBetaFast, kBetaSlow);
    };
    const float theta0 = rope_theta.empty() ? 0.0f : rope_theta[0];
    switch (arch) {
        case LLMArch::QWEN3:
        case LLMArch::QWEN2:
            return single(head_dim, GGML_ROPE_TYPE_NEOX, 40960, 1000000.0f, 1.0f, 0.0f, nullptr);
        case LLMArch::QWEN3_VL: {
            static const int sections[4] = {24, 20, 20, 0};
            return multi(sections, GGML_ROPE_TYPE_IMROPE, 262144, 5000000.0f);
        }
        case LLMArch::QWEN3_5:
        case LLMArch::LLADA2_MOE:
            // ggml copies the values past n_dims through unrotated, which gives the partial
            // rotation. The frequencies are then spaced over the rotated width, not over head_dim.
            return single(2 * rope_half_dims, GGML_ROPE_TYPE_NEOX, (int)max_position_embeddings, theta0, 1.0f, 0.0f,
                          nullptr);
        case LLMArch::MISTRAL_SMALL_3_2:
            return single(head_dim, GGML_ROPE_TYPE_NORMAL, 8192, 1000000000.0f, 1.0f, 0.0f, nullptr);
        case LLMArch::MINISTRAL_3_3B: {
            // Ministral 3's YaRN frequencies (factor 16 over a 16384-token original context, the
            // ramp between 32 and 1 rotations) without a magnitude change: its published mscale and
            // mscale_all_dim are equal, so ggml's YaRN magnitude 1 + 0.1 ln 16 is divided out.
            constexpr float kFactor = 16.0f;
            // ggml multiplies its own 1 + 0.1 ln 16, about 1.277, by this factor of about 0.783,
            // so the rotated values keep their length.
            const float attn_factor = 1.0f / (1.0f + 0.1f * std::log(kFactor));
            return ggml_rope_ext(c, x, pos, nullptr, head_dim, GGML_ROPE_TYPE_NEOX, 16384, 1000000.0f, 1.0f / kFactor,
                                 1.0f, attn_factor, kBetaFast, kBetaSlow);
        }
        case LLMArch::GEMMA3_12B:
            // Windowed layers use base 10000 at full speed. The others use base 1000000 with
            // positions scaled by 1/8, so token 800 is rotated like position 100.
            return single(head_dim, GGML_ROPE_TYPE_NEOX, 131072, windowed ? 10000.0f : 1000000.0f,
                          windowed ? 1.0f : 0.125f, 0.0f, nullptr);
        case LLMArch::GEMMA2_2B:
            return single(head_dim, GGML_ROPE_TYPE_NEOX, 8192, 10000.0f, 1.0f, 0.0f, nullptr);
        case LLMArch::GEMMA4_12B: {
            ggml_tensor* factors = nullptr;
            // A fully rotated head needs no divisors and passes null. Shortening n_dims instead
            // would not do here, as it would also change the spacing of the remaining frequencies.
            if (rope_half_dims < head_dim / 2) {
                // Pairs past the rotated share get an angle of ~0 while the rotated ones keep the
                // frequencies of a fully rotated head.
                freq_factors_.assign((size_t)(head_dim / 2), 1e30f);
                std::fill(freq_factors_.begin(), freq_factors_.begin() + rope_half_dims, 1.0f);
                factors = ggml_new_tensor_1d(c, GGML_TYPE_F32, head_dim / 2);  // F32 [head_dim / 2]
                ggml_set_input(factors);
                // The data sits in a member, so the pointer outlives this call. The query and key
                // calls fill it with the same size and values, so the second call neither moves
                // nor changes what the first one handed over.
                ctx->set_backend_tensor_data(factors, freq_factors_.data());
            }
            return single(head_dim, GGML_ROPE_TYPE_NEOX, (int)max_position_embeddings, windowed ? 10000.0f : 1000000.0f,
                          1.0f, 0.0f, factors);
        }
        case LLMArch::GPT_OSS_20B: {
            // YaRN without rounding the correction range (GPT-OSS's "truncate": false), which
            // ggml's own YaRN does, so the blended frequencies come in as per-pair factors.
            const float base = rope_theta.empty() ? 150000.0f : rope_theta[0];
            const float factor = rope_scaling.empty() ? 32.0f : rope_scaling[0];
            ggml_tensor* factors = ggml_new_tensor_1d(c, GGML_TYPE_F32, head_dim / 2);  // F32 [head_dim / 2]
            ggml_set_input(factors);
            ctx->set_backend_tensor_data(factors, freq_factors_.data());
            // With ext_factor 0 ggml applies neither its ramp nor its magnitude, so the magnitude
            // is supplied here: about 1.347 for factor 32.
            const float attn_factor = factor > 1.0f ? 1.0f + 0.1f * std::log(factor) : 1.0f;
            return ggml_rope_ext(c, x, pos, factors, head_dim, GGML_ROPE_TYPE_NEOX, kYarnOriginalContext, base, 1.0f,
                                 0.0f, attn_factor, kBetaFast, kBetaSlow);
        }
        // Every architecture without a case of its own lands here and must therefore supply
        // four-section positions.
        default: {
            static const int sections[4] = {16, 24, 24, 0};
            return multi(sections, GGML_ROPE_TYPE_MROPE, 128000, 1000000.0f);
        }
    }
}

// Maps x [H, n, B] to the same shape: project, split into heads, normalise, rotate, attend, gate,
// project back. When rope_cos is given, the tables replace apply_rope, and neither input_pos nor
// windowed is read.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos, ggml_tensor* mask,
                                bool windowed, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* c = ctx->ctx;
    const int64_t n = x->ne[1];
    const int64_t B = x->ne[2];
    const int64_t q_width = (int64_t)num_heads * head_dim;
    const int64_t kv_width = num_kv_heads * head_dim;

    ggml_tensor *q, *k, *v;
    if (fused_qkv) {
        ggml_tensor* t = as<Linear>(blocks["query_key_value"])->forward(ctx, x);
        q = ggml_view_3d(c, t, q_width, n, B, t->nb[1], t->nb[2], 0);
        k = ggml_view_3d(c, t, kv_width, n, B, t->nb[1], t->nb[2], (size_t)q_width * t->nb[0]);
        v = ggml_view_3d(c, t, kv_width, n, B, t->nb[1], t->nb[2], (size_t)(q_width + kv_width) * t->nb[0]);
        // The views keep the wide row stride of the fused output, so they are copied to contiguous
        // memory for the reshapes below.
        q = ggml_cont(c, q);
        k = ggml_cont(c, k);
        v = ggml_cont(c, v);
    } else {
        q = as<Linear>(blocks["q_proj"])->forward(ctx, x);
        k = as<Linear>(blocks["k_proj"])->forward(ctx, x);
        // With k_eq_v both names point at the raw projection. The key norm and rotation below
        // create new tensors, so the values do not pick them up.
        v = k_eq_v ? k : as<Linear>(blocks["v_proj"])->forward(ctx, x);
    }

    ggml_tensor* gate = nullptr;
    if (arch == LLMArch::QWEN3_5) {
        // Each head's 2 * head_dim outputs: query, then its output gate.
        ggml_tensor* qg = ggml_reshape_4d(c, q, 2 * head_dim, num_heads, n, B);
        // The gate starts head_dim elements into each head's block: values 128 to 255 for head_dim
        // 128. It is then flattened to q_width to line up with the attention output.
        gate = ggml_view_4d(c, qg, head_dim, num_heads, n, B, qg->nb[1], qg->nb[2], qg->nb[3],
                            (size_t)head_dim * qg->nb[0]);
        gate = ggml_reshape_3d(c, ggml_cont(c, gate), q_width, n, B);
        q = ggml_cont(c, ggml_view_4d(c, qg, head_dim, num_heads, n, B, qg->nb[1], qg->nb[2], qg->nb[3], 0));
    }

    q = ggml_reshape_4d(c, q, head_dim, num_heads, n, B);     // [hd, heads, n, B]
    k = ggml_reshape_4d(c, k, head_dim, num_kv_heads, n, B);  // [hd, kv heads, n, B]
    v = ggml_reshape_4d(c, v, head_dim, num_kv_heads, n, B);
    if (qk_norm) {
        q = as<LLMRMSNorm>(blocks["q_norm"])->forward(ctx, q);
        k = as<LLMRMSNorm>(blocks["k_norm"])->forward(ctx, k);
    }
    if (v_norm) {
        v = ggml_rms_norm(c, v, eps);
    }

    if (rope_cos != nullptr) {
        GGML_ASSERT(rope_sin != nullptr);  // the image families pass both tables or none
        // Tables [r, n] rotate the first 2r values of each head as halves.
        const int64_t r = rope_cos->ne[0];
        auto rotate = [&](ggml_tensor* t) {
            // Value j pairs with value j + r, so r = 64 on a 128-wide head rotates value 0
            // together with value 64.
            ggml_tensor* x1 = ggml_view_4d(c, t, r, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], 0);
            ggml_tensor* x2 =
                ggml_view_4d(c, t, r, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], (size_t)r * t->nb[0]);
            // The singleton axes let one table row per token broadcast over all heads and
            // sequences.
            ggml_tensor* cos = ggml_reshape_4d(c, rope_cos, r, 1, rope_cos->ne[1], 1);
            ggml_tensor* sin = ggml_reshape_4d(c, rope_sin, r, 1, rope_sin->ne[1], 1);
            ggml_tensor* a = ggml_sub(c, ggml_mul(c, x1, cos), ggml_mul(c, x2, sin));
            ggml_tensor* b = ggml_add(c, ggml_mul(c, x2, cos), ggml_mul(c, x1, sin));
            ggml_tensor* out = ggml_concat(c, a, b, 0);
            // Values past the first 2r are appended unrotated: a 128-wide head with r = 48 carries
            // 32 of them over.
            if (2 * r < t->ne[0]) {
                ggml_tensor* rest = ggml_view_4d(c, t, t->ne[0] - 2 * r, t->ne[1], t->ne[2], t->ne[3], t->nb[1],
                                                 t->nb[2], t->nb[3], (size_t)(2 * r) * t->nb[0]);
                out = ggml_concat(c, out, rest, 0);
            }
            return out;
        };
        q = rotate(q);
        k = rotate(k);
    } else {
        q = apply_rope(ctx, q, input_pos, windowed);
        k = apply_rope(ctx, k, input_pos, windowed);
    }
    if (scale_query) {
        // In the explicit path below this cancels the 1 / sqrt(head_dim) scale; for head_dim 256
        // it is 16 against 1/16.
        q = ggml_scale(c, q, std::sqrt((float)head_dim));
    }

    // Tokens move next to the head width and the heads fold into the batch axis, so that one
    // matrix product handles each head separately. The values keep [hd, kv heads, n, B]; the
    // explicit path permutes them itself.
    q = ggml_cont(c, ggml_permute(c, q, 0, 2, 1, 3));  // [hd, n, heads, B]
    q = ggml_reshape_3d(c, q, head_dim, n, (int64_t)num_heads * B);
    k = ggml_cont(c, ggml_permute(c, k, 0, 2, 1, 3));  // [hd, n, kv heads, B]
    k = ggml_reshape_3d(c, k, head_dim, n, num_kv_heads * B);

    ggml_tensor* o;
    if (has_sinks || logit_softcap > 0.0f) {
        // Explicit products: the learned sink logit joins every soft-max, or the logits are capped
        // before the mask. The runner admits one prompt at a time.
        GGML_ASSERT(B == 1);
        // When there are fewer key heads, ggml shares each among consecutive query heads: with 8
        // query and 2 key heads, query heads 0 to 3 use key head 0. The product with vt below
        // pairs the value heads in the same way.
        ggml_tensor* s = ggml_mul_mat(c, k, q);  // [n keys, n queries, heads]
        ggml_mul_mat_set_prec(s, GGML_PREC_F32);
        float scale = 1.0f / std::sqrt((float)head_dim);
        if (logit_softcap > 0.0f) {
            // The scale is spent inside the tanh, hence the reset to 1 afterwards. With a cap of
            // 50 a scaled logit of 100 becomes about 48.2. Masking before the cap would lift a
            // minus infinity to -50 and let hidden tokens through.
            s = ggml_scale(c, ggml_tanh(c, ggml_scale(c, s, scale / logit_softcap)), logit_softcap);
            scale = 1.0f;
        }
        s = ggml_soft_max_ext(c, s, mask, scale, 0.0f);
        if (has_sinks) {
            // This attaches the sinks to the soft-max node itself, so s must still be that node
            // here. The sink's share is dropped from the result, so a row sums to less than 1: a
            // lone key with logit 0 and a sink of 0 gets weight 0.5.
            ggml_soft_max_add_sinks(s, params["sinks"]);
        }
        ggml_tensor* vt = ggml_cont(c, ggml_permute(c, v, 1, 2, 0, 3));  // [n, hd, kv heads]
        o = ggml_mul_mat(c, vt, s);                                      // [hd, n queries, heads]
        o = ggml_cont(c, ggml_permute(c, o, 0, 2, 1, 3));                // [hd, heads, n]
        o = ggml_reshape_3d(c, o, q_width, n, 1);
    } else {
        o = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    }
    if (gate != nullptr) {
        o = ggml_mul(c, o, ggml_sigmoid(c, gate));
    }
    return as<Linear>(blocks["o_proj"])->forward(ctx, o);
}

}  // namespace tavrin::llm
