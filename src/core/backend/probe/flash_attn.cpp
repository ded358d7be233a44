#include "core/backend/probe/flash_attn.h"

#include <cmath>
#include <sstream>
#include <string>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"

namespace {

// Multi-head attention of q, k, v [n_head * d_head, L, N] (no mask, unit K/V scale), as the
// network blocks compute it: the fused flash node when asked for and accepted by the backend,
// else the explicit product. *took_flash tells which one was built.
ggml_tensor* probe_attention(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             int64_t n_head, bool flash, bool* took_flash) {
    *took_flash = false;
    const int64_t d_head = q->ne[0] / n_head;
    const int64_t n_kv_head = k->ne[0] / d_head;
    const int64_t L_q = q->ne[1];
    const int64_t L_k = k->ne[1];
    const int64_t N = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_head));

    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, d_head, n_head, L_q, N), 0, 2, 1, 3));
    q = ggml_reshape_3d(ctx, q, d_head, L_q, n_head * N);  // [d_head, L_q, n_head * N]
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, d_head, n_kv_head, L_k, N), 0, 2, 1, 3));
    k = ggml_reshape_3d(ctx, k, d_head, L_k, n_kv_head * N);  // [d_head, L_k, n_kv_head * N]
    v = ggml_reshape_4d(ctx, v, d_head, n_kv_head, L_k, N);   // [d_head, n_kv_head, L_k, N]

    ggml_tensor* out = nullptr;
    if (flash) {
        ggml_tensor* k16 = k->type == GGML_TYPE_F16 ? k : ggml_cast(ctx, k, GGML_TYPE_F16);
        ggml_tensor* v16 = ggml_cpy(ctx, ggml_permute(ctx, v, 0, 2, 1, 3),
                                    ggml_new_tensor_3d(ctx, GGML_TYPE_F16, d_head, L_k, n_kv_head * N));
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k16, v16, nullptr, scale, 0.0f, 0.0f);
        if (ggml_backend_supports_op(backend, fa)) {
            ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
            *took_flash = true;
            // [d_head, n_head * N, L_q] -> [d_head, n_head, L_q, N]
            out = ggml_view_4d(ctx, fa, d_head, n_head, L_q, N, fa->nb[1], fa->nb[2], fa->nb[1] * n_head, 0);
        }
    }
    if (out == nullptr) {
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [L_k, d_head, n_kv_head, N]
        vt = ggml_reshape_3d(ctx, vt, L_k, d_head, n_kv_head * N);
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [L_k, L_q, n_head * N]
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        kq = ggml_soft_max_inplace(ctx, ggml_scale_inplace(ctx, kq, scale));
        out = ggml_mul_mat(ctx, vt, kq);  // [d_head, L_q, n_head * N]
        out = ggml_permute(ctx, ggml_reshape_4d(ctx, out, d_head, L_q, n_head, N), 0, 2, 1, 3);
    }
    if (!ggml_is_contiguous(out)) {
        out = ggml_cont(ctx, out);
    }
    return ggml_reshape_3d(ctx, out, n_head * d_head, L_q, N);  // [n_head * d_head, L_q, N]
}

// Inputs [q, k, v], each F32 [n_head * d_head, tokens, 1]. A flash form the backend refuses gets
// no output, so the probe counts it as unsupported.
void build_attention(BackendProbeGraph& g, int64_t d_head, int64_t tokens, bool flash) {
    const int64_t n_head = 4;
    ggml_tensor* q = ggml_new_tensor_3d(g.ctx.get(), GGML_TYPE_F32, n_head * d_head, tokens, 1);
    ggml_tensor* k = ggml_dup_tensor(g.ctx.get(), q);
    ggml_tensor* v = ggml_dup_tensor(g.ctx.get(), q);
    g.inputs = {q, k, v};
    bool took_flash = false;
    ggml_tensor* out = probe_attention(g.ctx.get(), g.backend, q, k, v, n_head, flash, &took_flash);
    g.output = flash && !took_flash ? nullptr : out;
    if (g.output != nullptr) {
        ggml_set_name(g.output, flash ? "probe_attention_flash" : "probe_attention");
    }
}

BackendProbeCase attention_case(int64_t d_head, int64_t tokens) {
    BackendProbeCase pc;
    pc.build = [d_head, tokens](BackendProbeGraph& g, bool candidate) {
        build_attention(g, d_head, tokens, candidate);
    };
    return pc;
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        if (w == word) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<BackendProbeCase> flash_attention_probe_cases() {
    return {attention_case(64, 512), attention_case(128, 1024)};
}

bool tavrin_probe_flash_attention(ggml_backend_t backend, int n_threads) {
    if (backend == nullptr) {
        return false;
    }
    const char* name = ggml_backend_name(backend);
    BackendProbeOptions options;
    BackendProbeGraph g(backend, options.graph_size);
    if (g.ctx == nullptr) {
        LOG_INFO("flash attention auto: %s -> off (probe graph unavailable)", name);
        return false;
    }
    build_attention(g, 64, 512, true);  // query F32 [256, 512, 1]
    if (!g.supported()) {
        LOG_INFO("flash attention auto: %s -> off (unsupported probe graph)", name);
        return false;
    }
    if (tavrin_backend_is_cpu(backend)) {
        // The fused path runs the program's own blocked kernel (ggml_ext_attention_ext), which beats
        // the product at every length measured (bench_model), in memory linear in the length.
        LOG_INFO("flash attention auto: %s -> on (CPU)", name);
        return true;
    }
    if (tavrin_backend_supports_cuda_mma(backend)) {
        LOG_INFO("flash attention auto: %s -> on (CUDA MMA)", name);
        return true;
    }
    if (tavrin_backend_supports_hip_mma(backend)) {
        LOG_INFO("flash attention auto: %s -> on (HIP MMA)", name);
        return true;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    const char* reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    const char* description = dev != nullptr ? ggml_backend_dev_description(dev) : nullptr;
    if (reg_name != nullptr && std::string(reg_name) == "Vulkan" && description != nullptr &&
        has_word(description, "NVIDIA") && has_word(description, "RTX")) {
        LOG_INFO("flash attention auto: %s -> on (Vulkan NVIDIA RTX)", name);
        return true;
    }
    const BackendProbeResult r = tavrin_run_backend_probe(backend, n_threads, flash_attention_probe_cases(), options);
    if (!r.ok) {
        LOG_WARN("flash attention auto: %s -> off (%s)", name, r.error.c_str());
        return false;
    }
    LOG_INFO("flash attention auto: %s -> %s (probe: normal %.3f ms, flash %.3f ms)", name,
             r.use_variant ? "on" : "off", r.baseline_ms, r.variant_ms);
    return r.use_variant;
}
