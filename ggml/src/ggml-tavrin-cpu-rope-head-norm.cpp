// The fused head norm and rotation of queries and keys (ggml-tavrin-cpu-rope.h). Threads take runs
// of tokens; each token's cosines and sines are gathered once from the rotation table and serve all
// its heads. The row body is plain loops the compiler vectorises for the instruction family of the
// function it is inlined into; the sum of squares keeps 16 partial sums in every form, so every
// family gives the same bits.
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-rope.h"

namespace {

// Part of the numeric result, not just a tuning value: a different lane count would add the
// squares in another order and change the low bits.
constexpr int kLanes = 16;

// Forced inline so that the loops are compiled with the target attribute of each wrapper. Needs d
// >= 1 and 2 * r <= d; w may be null, and cs and sn are not read when r is 0.
__attribute__((always_inline)) inline void row_body(const float* v, float* y, int64_t d, const float* w, float eps,
                                                    const float* cs, const float* sn, int64_t r) {
    float acc[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            acc[k] += v[i + k] * v[i + k];
        }
    }
    // The remainder goes into the first lanes: for d = 20, elements 16 to 19 are added to lanes 0
    // to 3.
    for (int k = 0; i < d; ++i, ++k) {
        acc[k] += v[i] * v[i];
    }
    // Pairwise over the lanes, in a fixed order.
    for (int width = kLanes / 2; width > 0; width /= 2) {
        // Widths 8, 4, 2, 1: each round folds the upper half onto the lower one, first lane 8 onto
        // lane 0, until acc[0] holds the total.
        for (int k = 0; k < width; ++k) {
            acc[k] += acc[k + width];
        }
    }
    // Root mean square without subtracting a mean. For v = (3, 4) and eps = 0 the mean square is
    // 12.5, the scale about 0.2828 and the normalised row about (0.849, 1.131).
    const float scale = 1.0f / std::sqrt(acc[0] / static_cast<float>(d) + eps);
    for (int64_t j = 0; j < r; ++j) {
        float a = v[j] * scale, b = v[j + r] * scale;
        // The weight must come before the rotation: a pair may carry two different weights, and
        // the rotation mixes its members.
        if (w != nullptr) {
            a *= w[j];
            b *= w[j + r];
        }
        // Element j is paired with j + r, not with its neighbour. With cosine 0 and sine 1 the
        // pair (a, b) becomes (-b, a).
        y[j] = a * cs[j] - b * sn[j];
        y[j + r] = a * sn[j] + b * cs[j];
    }
    // Elements beyond the 2 * r rotated ones are normalised and weighted only; without a table r
    // is 0 and this covers the whole row.
    for (int64_t j = 2 * r; j < d; ++j) {
        y[j] = w != nullptr ? v[j] * scale * w[j] : v[j] * scale;
    }
}

void row_scalar(const float* v, float* y, int64_t d, const float* w, float eps, const float* cs, const float* sn,
                int64_t r) {
    row_body(v, y, d, w, eps, cs, sn, r);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void row_avx2(const float* v, float* y, int64_t d, const float* w, float eps,
                                                  const float* cs, const float* sn, int64_t r) {
    row_body(v, y, d, w, eps, cs, sn, r);
}

__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) void row_avx512(const float* v, float* y, int64_t d,
                                                                         const float* w, float eps, const float* cs,
                                                                         const float* sn, int64_t r) {
    row_body(v, y, d, w, eps, cs, sn, r);
}
#endif

using RowFn = void (*)(const float*, float*, int64_t, const float*, float, const float*, const float*, int64_t);

// Resolved once per share in head_norm_rope_op rather than per row; an unlisted instruction family
// falls back to row_scalar.
RowFn row_kernel() {
#if defined(__x86_64__) || defined(__i386__)
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            return row_avx512;
        case TAVRIN_CPU_ISA_AVX2:
            return row_avx2;
        default:
            break;
    }
#endif
    return row_scalar;
}

void head_norm_rope_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* pe = dst->src[2];
    float eps;
    // userdata is not a pointer here: its low 32 bits are the bit pattern of eps, packed by
    // ggml_tavrin_cpu_head_norm_rope, and it must not be dereferenced.
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&eps, &bits, sizeof(eps));
    const int64_t d = x->ne[0], heads = x->ne[1], tokens = x->ne[2];
    const int64_t r = pe != nullptr ? pe->ne[2] : 0;
    const float* wd = w != nullptr ? static_cast<const float*>(w->data) : nullptr;
    const RowFn row = row_kernel();
    std::vector<float> cs(static_cast<size_t>(r)), sn(static_cast<size_t>(r));
    // With 10 tokens and 4 threads the runs are [0, 2), [2, 5), [5, 7) and [7, 10).
    for (int64_t l = tokens * ith / nth; l < tokens * (ith + 1) / nth; ++l) {
        if (pe != nullptr) {
            // The table is contiguous with four floats per pair, so token l starts at 4 * r * l.
            // Only entries 0 and 2 of each matrix are read, as cosine and sine; the other two are
            // taken to follow from them.
            const float* m = static_cast<const float*>(pe->data) + 4 * r * l;
            for (int64_t j = 0; j < r; ++j) {
                cs[static_cast<size_t>(j)] = m[4 * j];
                sn[static_cast<size_t>(j)] = m[4 * j + 2];
            }
        }
        for (int64_t h = 0; h < heads; ++h) {
            const float* v =
                reinterpret_cast<const float*>(static_cast<const char*>(x->data) + h * x->nb[1] + l * x->nb[2]);
            // The output swaps tokens and heads: x is laid out [d, heads, tokens], dst [d, tokens,
            // heads]. With 10 tokens, head 1 of token 3 goes to row 13.
            float* y = static_cast<float*>(dst->data) + (h * tokens + l) * d;
            row(v, y, d, wd, eps, cs.data(), sn.data(), r);
        }
    }
}

}  // namespace

extern "C" {

void tavrin_cpu_head_norm_rope_row(const float* v, float* y, int64_t d, const float* w, float eps, const float* cos,
                                   const float* sin, int64_t r) {
    row_kernel()(v, y, d, w, eps, cos, sin, r);
}

ggml_tensor* ggml_tavrin_cpu_head_norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* pe,
                                            float eps) {
    // Unsupported input yields null instead of an abort, so callers must check the result. The
    // negated comparison on eps also rejects NaN.
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[3] != 1 || x->ne[0] < 1 ||
        !(eps >= 0.0f)) {
        return nullptr;
    }
    if (w != nullptr && (w->type != GGML_TYPE_F32 || !ggml_is_contiguous(w) || ggml_nelements(w) != x->ne[0])) {
        return nullptr;
    }
    // Needs one 2x2 matrix per pair and token; the pairs may cover less than the row, but not
    // more.
    if (pe != nullptr && (pe->type != GGML_TYPE_F32 || !ggml_is_contiguous(pe) || pe->ne[0] != 2 || pe->ne[1] != 2 ||
                          2 * pe->ne[2] > x->ne[0] || pe->ne[3] != x->ne[2])) {
        return nullptr;
    }
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof(bits));
    // The sources are positional: the table always sits at index 2, behind a null weight if need be.
    ggml_tensor* args[3] = {x, w, pe};
    const int n_args = pe != nullptr ? 3 : (w != nullptr ? 2 : 1);
    // The bits of eps travel inside the pointer value, so there is no allocation to own or free.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[2], x->ne[1], 1, args, n_args, head_norm_rope_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

}  // extern "C"
