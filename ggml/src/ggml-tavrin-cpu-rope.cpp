// Rotary position embedding from a precomputed table ("ROPE_APPLY"). Per token the four matrix
// entries are gathered once into rows the vector loops read straight (for interleaved pairs,
// M = [P(0,0), P(0,1), ...] and N = [P(1,0), P(1,1), ...], so that y = fma(x_even, M, x_odd N)
// with both members duplicated in place; for split halves C = P(0,0) and S = P(0,1)), then every
// head of that token is rotated against them. Built with -ffp-contract=off: the inner product is
// rounded before the fused multiply-add on every path, so scalar, AVX2 and AVX-512 agree bit for bit.
#include "ggml-tavrin-cpu-rope.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace {

// The rows of one token's matrices, in the order the row kernels read them.
struct TokenTable {
    std::vector<float> first, second;  // interleaved: M and N (d values each); split: C and S (d / 2)
};

// Strides are in floats, not bytes: c steps along the table's first dimension, r along its second,
// and pair j along the third. The interleaved form takes all four entries of each matrix, the
// split form only the two with c = 0.
void gather_table(const float* pe, int64_t pe_c, int64_t pe_r, int64_t pe_pair, int64_t d, bool interleaved,
                  TokenTable& t) {
    const int64_t half = d / 2;
    auto P = [&](int64_t j, int c, int r) { return pe[j * pe_pair + c * pe_c + r * pe_r]; };
    if (interleaved) {
        // Resizing to an unchanged length does not reallocate, so a table reused across tokens
        // costs one allocation.
        t.first.resize((size_t)d);
        t.second.resize((size_t)d);
        for (int64_t j = 0; j < half; ++j) {
            t.first[2 * j] = P(j, 0, 0);
            t.first[2 * j + 1] = P(j, 0, 1);
            t.second[2 * j] = P(j, 1, 0);
            t.second[2 * j + 1] = P(j, 1, 1);
        }
    } else {
        t.first.resize((size_t)half);
        t.second.resize((size_t)half);
        for (int64_t j = 0; j < half; ++j) {
            t.first[j] = P(j, 0, 0);
            t.second[j] = P(j, 0, 1);
        }
    }
}

// Defines the result the vector versions must reproduce: the product with b is rounded first, then
// the product with a is fused onto it. Fusing the other product would give different low bits.
void rotate_scalar(const float* x, const TokenTable& t, float* y, int64_t d, bool interleaved) {
    const float* p = t.first.data();
    const float* q = t.second.data();
    const int64_t half = d / 2;
    if (interleaved) {
        for (int64_t i = 0; i < d; i += 2) {
            const float a = x[i], b = x[i + 1];
            const float pb0 = b * q[i], pb1 = b * q[i + 1];
            y[i] = std::fma(a, p[i], pb0);
            y[i + 1] = std::fma(a, p[i + 1], pb1);
        }
    } else {
        for (int64_t j = 0; j < half; ++j) {
            // Example with a = 1, b = 2, C = 0, S = 1: bs = 2 and bc = 0, so the outputs are -2
            // and 1.
            const float a = x[j], b = x[j + half];
            const float bs = b * q[j], bc = b * p[j];
            y[j] = std::fma(a, p[j], -bs);
            y[j + half] = std::fma(a, q[j], bc);
        }
    }
}

#ifdef TAVRIN_VEXP_X86

TAVRIN_AVX512 void rotate_avx512(const float* x, const TokenTable& t, float* y, int64_t d, bool interleaved) {
    const float* p = t.first.data();
    const float* q = t.second.data();
    if (interleaved) {
        int64_t i = 0;
        for (; i + 16 <= d; i += 16) {
            const __m512 v = _mm512_loadu_ps(x + i);
            // movehdup turns (x0, x1, x2, x3) into (x1, x1, x3, x3), and moveldup below into (x0,
            // x0, x2, x2), so both members of a pair meet their own table entries without a
            // shuffle of the result.
            const __m512 inner = _mm512_mul_ps(_mm512_movehdup_ps(v), _mm512_loadu_ps(q + i));
            _mm512_storeu_ps(y + i, _mm512_fmadd_ps(_mm512_moveldup_ps(v), _mm512_loadu_ps(p + i), inner));
        }
        if (i < d) {
            // d is even, so the mask covers whole pairs: d = 20 leaves 4 elements and mask 0b1111.
            const __mmask16 m = static_cast<__mmask16>((1u << (d - i)) - 1u);
            const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
            const __m512 inner = _mm512_mul_ps(_mm512_movehdup_ps(v), _mm512_maskz_loadu_ps(m, q + i));
            _mm512_mask_storeu_ps(y + i, m,
                                  _mm512_fmadd_ps(_mm512_moveldup_ps(v), _mm512_maskz_loadu_ps(m, p + i), inner));
        }
        return;
    }
    const int64_t half = d / 2;
    int64_t j = 0;
    // A lambda's body is a function of its own, so it carries the target attribute itself. The
    // full and the masked blocks share it and thus round alike.
    auto step = [&](__m512 a, __m512 b, __m512 c, __m512 s, __m512* y0, __m512* y1) TAVRIN_AVX512 {
        *y0 = _mm512_fmsub_ps(a, c, _mm512_mul_ps(b, s));
        *y1 = _mm512_fmadd_ps(a, s, _mm512_mul_ps(b, c));
    };
    for (; j + 16 <= half; j += 16) {
        __m512 y0, y1;
        step(_mm512_loadu_ps(x + j), _mm512_loadu_ps(x + half + j), _mm512_loadu_ps(p + j), _mm512_loadu_ps(q + j), &y0,
             &y1);
        _mm512_storeu_ps(y + j, y0);
        _mm512_storeu_ps(y + half + j, y1);
    }
    // The two halves are loaded and stored under the same mask; an unmasked store to the first
    // half would run into the second.
    if (j < half) {
        const __mmask16 m = static_cast<__mmask16>((1u << (half - j)) - 1u);
        __m512 y0, y1;
        step(_mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, x + half + j), _mm512_maskz_loadu_ps(m, p + j),
             _mm512_maskz_loadu_ps(m, q + j), &y0, &y1);
        _mm512_mask_storeu_ps(y + j, m, y0);
        _mm512_mask_storeu_ps(y + half + j, m, y1);
    }
}

TAVRIN_AVX2 void rotate_avx2(const float* x, const TokenTable& t, float* y, int64_t d, bool interleaved) {
    const float* p = t.first.data();
    const float* q = t.second.data();
    if (interleaved) {
        int64_t i = 0;
        for (; i + 8 <= d; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            const __m256 inner = _mm256_mul_ps(_mm256_movehdup_ps(v), _mm256_loadu_ps(q + i));
            _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_moveldup_ps(v), _mm256_loadu_ps(p + i), inner));
        }
        // At most three pairs remain; they use the scalar formula, whose roundings equal those of
        // the vector loop.
        for (; i < d; i += 2) {
            const float a = x[i], b = x[i + 1];
            const float pb0 = b * q[i], pb1 = b * q[i + 1];
            y[i] = std::fma(a, p[i], pb0);
            y[i + 1] = std::fma(a, p[i + 1], pb1);
        }
        return;
    }
    const int64_t half = d / 2;
    int64_t j = 0;
    for (; j + 8 <= half; j += 8) {
        const __m256 a = _mm256_loadu_ps(x + j), b = _mm256_loadu_ps(x + half + j);
        const __m256 c = _mm256_loadu_ps(p + j), s = _mm256_loadu_ps(q + j);
        _mm256_storeu_ps(y + j, _mm256_fmsub_ps(a, c, _mm256_mul_ps(b, s)));
        _mm256_storeu_ps(y + half + j, _mm256_fmadd_ps(a, s, _mm256_mul_ps(b, c)));
    }
    // Up to 7 pairs left over, again with the operations of rotate_scalar.
    for (; j < half; ++j) {
        const float a = x[j], b = x[j + half];
        const float bs = b * q[j], bc = b * p[j];
        y[j] = std::fma(a, p[j], -bs);
        y[j + half] = std::fma(a, q[j], bc);
    }
}

#endif

// Every row passes through here, from the graph operation as well as from
// tavrin_cpu_rope_apply_row, so both give the same values.
void rotate(const float* x, const TokenTable& t, float* y, int64_t d, bool interleaved) {
#ifdef TAVRIN_VEXP_X86
    switch (tavrin_cpu_active_isa()) {
        case TAVRIN_CPU_ISA_AVX512:
            rotate_avx512(x, t, y, d, interleaved);
            return;
        case TAVRIN_CPU_ISA_AVX2:
            rotate_avx2(x, t, y, d, interleaved);
            return;
        default:
            break;
    }
#endif
    rotate_scalar(x, t, y, d, interleaved);
}

// One task is one (token, batch item): its table is gathered once and serves every head.
void rope_apply_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* pe = dst->src[1];
    // Reads the slot that ggml_tavrin_cpu_rope_apply fills after creating the node.
    const bool interleaved = dst->op_params[tavrin_slots::rope_apply::mode.first] != 0;
    const int64_t d = x->ne[0], H = x->ne[1], L = x->ne[2], B = x->ne[3];
    if (d < 2) {
        return;
    }
    const bool packed_rows = x->nb[0] == sizeof(float);
    // Each thread keeps its own buffers between calls, so their capacity is reused.
    thread_local TokenTable table;
    thread_local std::vector<float> row;
    row.resize(packed_rows ? 0 : (size_t)d);
    const char* xd = static_cast<const char*>(x->data);
    const char* ped = static_cast<const char*>(pe->data);
    const int64_t fs = (int64_t)sizeof(float);
    // The work is not divided by ith: tavrin_claim_runs receives the task slots of this node and
    // the number of units, and the body must work for any unit it is handed.
    tavrin_claim_runs(dst->op_params + tavrin_slots::rope_apply::tasks.first, nth, L * B, [&](int64_t unit) {
        // With L = 10, unit 23 is token 3 of batch item 2.
        const int64_t l = unit % L, b = unit / L;
        // The table offset depends on the token alone, so all batch items use the same rotations.
        // The divisions turn byte strides into float strides and are exact because float_strides
        // was checked when the node was built.
        gather_table(reinterpret_cast<const float*>(ped + l * pe->nb[3]), pe->nb[0] / fs, pe->nb[1] / fs,
                     pe->nb[2] / fs, d, interleaved, table);
        for (int64_t h = 0; h < H; ++h) {
            const char* src = xd + h * x->nb[1] + l * x->nb[2] + b * x->nb[3];
            const float* xr = reinterpret_cast<const float*>(src);
            // The kernels read consecutive floats, so a row with gaps is first copied into the
            // buffer.
            if (!packed_rows) {
                for (int64_t i = 0; i < d; ++i) {
                    row[i] = *reinterpret_cast<const float*>(src + i * x->nb[0]);
                }
                xr = row.data();
            }
            // The output is packed as [d, L, H * B]. For L = 10, H = 4, token 3, head 1, item 2
            // the row index is 3 + 10 * (1 + 8) = 93.
            float* y = static_cast<float*>(dst->data) + (l + L * (h + H * b)) * d;
            rotate(xr, table, y, d, interleaved);
        }
    });
    (void)ith;
}

// Strides that are whole floats (ggml views of F32 tensors always are).
bool float_strides(const ggml_tensor* t) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->nb[i] % sizeof(float) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// Returns the text of the first condition that fails, or null when the pair is accepted, so a
// caller can report the reason before building. The texts call the first tensor a.
const char* ggml_tavrin_cpu_rope_apply_refusal(const ggml_tensor* x, const ggml_tensor* pe) {
    // Must come first, as every later check dereferences both tensors.
    if (x == nullptr || pe == nullptr) {
        return "x != NULL && pe != NULL";
    }
    if (!(x->type == GGML_TYPE_F32 && pe->type == GGML_TYPE_F32)) {
        return "a->type == GGML_TYPE_F32 && pe->type == GGML_TYPE_F32";
    }
    // Has to precede the comparison with half the row length, which would otherwise round an odd
    // length down.
    if (x->ne[0] % 2 != 0) {
        return "a->ne[0] % 2 == 0";
    }
    if (!(pe->ne[0] == 2 && pe->ne[1] == 2)) {
        return "pe->ne[0] == 2 && pe->ne[1] == 2";
    }
    if (!(pe->ne[2] == x->ne[0] / 2 && pe->ne[3] == x->ne[2])) {
        return "pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]";
    }
    if (!float_strides(x) || !float_strides(pe)) {
        return "strides in whole floats";
    }
    // Tokens times batch is the number of work units in rope_apply_op, limited here to the range
    // of a 32-bit integer.
    if (x->ne[2] * x->ne[3] > INT32_MAX) {
        return "tokens * batch below 2^31";
    }
    return nullptr;
}

ggml_tensor* ggml_tavrin_cpu_rope_apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    // Null signals refusal; the same checks are available beforehand through
    // ggml_tavrin_cpu_rope_apply_refusal.
    if (ggml_tavrin_cpu_rope_apply_refusal(x, pe) != nullptr) {
        return nullptr;
    }
    ggml_tensor* args[2] = {x, pe};
    // Heads and batch are merged into one dimension, and tokens move in front of them, matching
    // the row index used in rope_apply_op.
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[2], x->ne[1] * x->ne[3], 1, args, 2,
                                    rope_apply_op, GGML_N_TASKS_MAX, nullptr);
    y->op_params[tavrin_slots::rope_apply::mode.first] = interleaved ? 1 : 0;
    ggml_set_name(y, "ROPE_APPLY");
    return y;
}

// One row without a graph, with all strides in floats. d has to be even, because the kernels work
// on pairs; for d below 2 nothing is written.
void tavrin_cpu_rope_apply_row(const float* x, int64_t x_stride, const float* pe, int64_t pe_c, int64_t pe_r,
                               int64_t pe_pair, float* y, int64_t d, bool interleaved) {
    if (d < 2) {
        return;
    }
    TokenTable table;
    gather_table(pe, pe_c, pe_r, pe_pair, d, interleaved, table);
    // The row is copied whatever its stride, so the rotation never reads x while writing y.
    std::vector<float> row((size_t)d);
    for (int64_t i = 0; i < d; ++i) {
        row[i] = x[i * x_stride];
    }
    rotate(row.data(), table, y, d, interleaved);
}

}  // extern "C"
