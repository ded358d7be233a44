#include "model/te/llm_delta_net.h"

#include <cmath>
#include <memory>

#include "core/graph/ggml_extend.h"

namespace tavrin::llm {

namespace {

constexpr float kNormEps = 1e-6f;
// Bound on the widths read from the record, so that their products stay in int32.
constexpr int64_t kMaxWidth = int64_t(1) << 24;

}  // namespace

Qwen35DeltaNet::Qwen35DeltaNet(const LLMConfig& params)
    : head_dim(params.linear_head_dim),
      num_k_heads(params.linear_num_k_heads),
      num_v_heads(params.linear_num_v_heads),
      conv_dim(0),
      conv_kernel(params.linear_conv_kernel),
      a_stored(params.linear_attn_a_stored) {
    const int64_t d = head_dim, nk = num_k_heads, nv = num_v_heads, H = params.hidden_size;
    if (d <= 0 || nk <= 0 || nv <= 0 || d > kMaxWidth || nk > kMaxWidth || nv > kMaxWidth || nv % nk != 0 ||
        d * (2 * nk + nv) > kMaxWidth * 64) {
        config_error_ = "gated delta-rule layer: " + std::to_string(nv) + " value heads and " + std::to_string(nk) +
                        " key heads of width " + std::to_string(d) +
                        " (value heads must be a positive multiple of the key heads)";
        return;
    }
    if (conv_kernel <= 0 || conv_kernel > 1024) {
        config_error_ = "gated delta-rule layer: convolution of " + std::to_string(conv_kernel) + " taps";
        return;
    }
    if (H <= 0 || H > kMaxWidth) {
        config_error_ = "gated delta-rule layer: hidden width " + std::to_string(H);
        return;
    }
    conv_dim = (int32_t)(d * (2 * nk + nv));
    blocks["in_proj_qkv"] = std::make_shared<Linear>(H, conv_dim, false);
    blocks["in_proj_z"] = std::make_shared<Linear>(H, d * nv, false);
    blocks["in_proj_a"] = std::make_shared<Linear>(H, nv, false);
    blocks["in_proj_b"] = std::make_shared<Linear>(H, nv, false);
    blocks["out_proj"] = std::make_shared<Linear>(d * nv, H, false);
    blocks["norm"] = std::make_shared<RMSNorm>(d, kNormEps);
}

void Qwen35DeltaNet::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    if (!config_error_.empty()) {
        refuse(config_error_);
        return;
    }
    // Tap i of channel c is element c · conv_kernel + i in both layouts, so the stored one is
    // taken when a record says which; otherwise the convention's own.
    bool flat_conv = a_stored;
    auto it = tensor_storage_map.find(prefix + "conv1d.weight");
    if (it != tensor_storage_map.end() && (it->second.n_dims == 2 || it->second.n_dims == 3)) {
        flat_conv = it->second.n_dims == 2;
    }
    params["conv1d.weight"] = flat_conv ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, conv_kernel, conv_dim)
                                        : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, conv_kernel, 1, conv_dim);
    params[a_stored ? "A" : "A_log"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_v_heads);
    params["dt_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_v_heads);
}

ggml_tensor* Qwen35DeltaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    auto linear = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    const int64_t d = head_dim, nk = num_k_heads, nv = num_v_heads, K = conv_kernel;
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(c, x);
    }
    const int64_t H = x->ne[0], n = x->ne[1], B = x->ne[2] * x->ne[3];
    ggml_tensor* x3 = ggml_reshape_3d(c, x, H, n, B);

    // Causal depthwise convolution: K - 1 zero tokens in front, token t sees t - K + 1 .. t.
    ggml_tensor* p = linear("in_proj_qkv")->forward(ctx, x3);                     // [conv_dim, n, B]
    ggml_tensor* pt = ggml_cont(c, ggml_transpose(c, p));                         // [n, conv_dim, B]
    pt = ggml_ext_pad_ext(c, ctx->backend, pt, (int)K - 1, 0, 0, 0, 0, 0, 0, 0);  // [n + K - 1, conv_dim, B]
    ggml_tensor* taps = ggml_reshape_2d(c, params["conv1d.weight"], K, conv_dim);
    ggml_tensor* conv = ggml_silu(c, ggml_ssm_conv(c, pt, taps));  // [conv_dim, n, B]
    ggml_set_name(conv, "delta_net.conv");

    const size_t f = ggml_element_size(conv);
    auto heads = [&](int64_t count, int64_t offset) {
        return ggml_view_4d(c, conv, d, count, n, B, d * f, conv->nb[1], conv->nb[2], (size_t)offset * f);
    };
    // Unit-length query and key heads: x / sqrt(Σx² + 1e-6), as an RMS norm times 1/sqrt(d).
    const float unit_eps = kNormEps / (float)d, unit_scale = 1.0f / std::sqrt((float)d);
    ggml_tensor* q = ggml_scale(c, ggml_rms_norm(c, heads(nk, 0), unit_eps), unit_scale);       // [d, nk, n, B]
    ggml_tensor* k = ggml_scale(c, ggml_rms_norm(c, heads(nk, d * nk), unit_eps), unit_scale);  // [d, nk, n, B]
    ggml_tensor* v = heads(nv, 2 * d * nk);                                                     // [d, nv, n, B]
    if (!a_stored && nv != nk) {
        // Block-wise sharing: repeat each head nv / nk times in place. (The recurrence itself shares
        // cyclically, head j using j mod nk, which is the other convention.)
        const int64_t r = nv / nk;
        auto repeat_heads = [&](ggml_tensor* t) {
            t = ggml_repeat_4d(c, ggml_reshape_4d(c, t, d, 1, nk, n * B), d, r, nk, n * B);
            return ggml_reshape_4d(c, t, d, nv, n, B);
        };
        q = repeat_heads(q);
        k = repeat_heads(k);
    }

    ggml_tensor* beta = ggml_sigmoid(c, linear("in_proj_b")->forward(ctx, x3));  // [nv, n, B]
    beta = ggml_reshape_4d(c, beta, 1, nv, n, B);
    ggml_tensor* rate = ggml_softplus(c, ggml_add(c, linear("in_proj_a")->forward(ctx, x3), params["dt_bias"]));
    ggml_tensor* decay = a_stored ? params["A"] : ggml_neg(c, ggml_exp(c, params["A_log"]));  // [nv], ≤ 0
    ggml_tensor* g = ggml_reshape_4d(c, ggml_mul(c, rate, decay), 1, nv, n, B);

    ggml_tensor* state = ggml_ext_zeros(c, d, d, nv, B);
    ggml_tensor* rec = ggml_gated_delta_net(c, q, k, v, g, beta, state, 1);
    // Outputs of all tokens first, then the final states (unused).
    ggml_tensor* o = ggml_view_4d(c, rec, d, nv, n, B, d * f, d * nv * f, d * nv * n * f, 0);
    ggml_set_name(o, "delta_net.recurrence");

    o = std::static_pointer_cast<RMSNorm>(blocks["norm"])->forward(ctx, o);
    ggml_tensor* z = ggml_reshape_4d(c, linear("in_proj_z")->forward(ctx, x3), d, nv, n, B);
    o = ggml_mul(c, o, ggml_silu(c, z));
    ggml_tensor* out = linear("out_proj")->forward(ctx, ggml_reshape_3d(c, o, d * nv, n, B));
    return ggml_reshape_4d(c, out, out->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

}  // namespace tavrin::llm
