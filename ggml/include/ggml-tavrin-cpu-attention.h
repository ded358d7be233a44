#pragma once

#include "ggml-tavrin-cpu-isa.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Scaled-dot-product attention on the CPU backend as a ggml custom operation (blocked, with an
// online softmax over key blocks; F32 accumulation throughout).
//   q [dk, L_q, H, N] F32; k [dk, L_k, H_kv, N] and v [dv, L_k, H_kv, N] F32 or F16. Rows must be
//   contiguous, the other strides are free (permuted views need no copy). H is a multiple of H_kv:
//   query head h reads key/value head h / (H / H_kv).
//   mask (optional, additive, F32 or F16, rows contiguous): [>= L_k, 1 or >= L_q, m2, m3]. With
//   m3 == 1 slice (n * H + h) % m2 serves head h of batch item n; else slice h % m2 of batch item
//   n % m3 (m2 dividing H, m3 dividing N).
//   softmax(scale * q.k + mask) . v -> [dv, H, L_q, N] F32. A query row whose keys are all masked
//   gives zeros.
// Returns null when the operands are not of these forms (the caller keeps its other paths).
struct ggml_tensor* ggml_tavrin_cpu_attention(struct ggml_context* ctx, struct ggml_tensor* q, struct ggml_tensor* k,
                                              struct ggml_tensor* v, struct ggml_tensor* mask, float scale);

// The same on a chosen instruction family (tests and benchmarks), resolved when the node is made
// (tavrin_cpu_resolve_isa: AUTO takes the active family, one the processor lacks the next narrower).
struct ggml_tensor* ggml_tavrin_cpu_attention_isa(struct ggml_context* ctx, struct ggml_tensor* q,
                                                  struct ggml_tensor* k, struct ggml_tensor* v,
                                                  struct ggml_tensor* mask, float scale, enum tavrin_cpu_isa isa);

// Runs thread ith's part of a node made above: what the CPU backend's threads call. All nth
// threads must call it once per computation (they claim the work as they come free). Tests drive
// it from threads of their own.
void tavrin_cpu_attention_compute(struct ggml_tensor* node, int ith, int nth);

// SageAttention and SOL attention. Graphs may name them, but no backend of this build computes
// either (the attention core never takes the sage path; the engine's probe reports it unavailable).
// What their node builders require stays, in the builders' order, as checks that answer the first
// failed condition, or null:
//   sage: q F32 [D, Lq, Hq, B], k F32 [D, Lk, Hk, B], v F16 of k's shape, all contiguous, Hq a
//         multiple of Hk, a finite positive scale, a known mode (result [D, Hq, Lq, B]);
//   SOL:  q, k, v F32 [128, L, H, B] of one shape, L > 0, contiguous, a finite positive scale and
//         a finite tau (result [128, H, L, B]).
enum ggml_sage_attn_mode {
    GGML_SAGE_ATTN_AUTO = 0,
    GGML_SAGE_ATTN_MODE_1 = 1,
    GGML_SAGE_ATTN_2_PLUS_PLUS = 2,
};
const char* ggml_tavrin_sage_attn_refusal(const struct ggml_tensor* q, const struct ggml_tensor* k,
                                          const struct ggml_tensor* v, int mode, float scale);
const char* ggml_tavrin_sol_attn_refusal(const struct ggml_tensor* q, const struct ggml_tensor* k,
                                         const struct ggml_tensor* v, float scale, float tau);

#ifdef __cplusplus
}
#endif
