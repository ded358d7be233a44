#include "ggml-tavrin-cpu-attention.h"
#include "ggml-tavrin-cpu-custom-op.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-cpu-vexp.h"

#ifdef TAVRIN_VEXP_X86
#define TAVRIN_ATTENTION_X86 1
#endif

// Each thread owns whole (head, query block) tiles: the query block is packed once (pre-scaled),
// then every key block is scored, folded into the running softmax of each row and added to the
// row's output. Query rows never mix, so the result does not depend on the block sizes or the
// thread count (key block sizes, which set the order of the sums, never depend on the latter).
// AVX-512 and AVX2 keep the rows in vector lanes (see attention_lanes, attention_avx2). The
// portable path packs K^T and V per block, zero padded (rows to 8, keys to 32, value widths to
// 16); padded keys are dropped before the softmax.

namespace {

constexpr int kRowGroup = 8;   // query rows per micro-tile group
constexpr int kKeyAlign = 32;  // keys per block are padded to this
constexpr int kColAlign = 16;  // value widths are padded to this
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int64_t round_up(int64_t x, int64_t m) {
    return (x + m - 1) / m * m;
}

// The packed query block: groups of 8 rows, each stored column by column (q[c][r]), so a
// micro-kernel broadcasts one column entry per row from one cache line.
inline const float* group_of(const float* q, int64_t row, int64_t dk) {
    return q + (row / kRowGroup) * dk * kRowGroup;
}

// ---------------------------------------------------------------------------------------------
// Portable kernels

// s[rows][keys] = q[rows][dk] . kt[dk][keys]; rows a multiple of 8, keys of 32.
void scores_scalar(const float* q, const float* kt, float* s, int64_t rows, int64_t keys, int64_t dk) {
    for (int64_t i = 0; i < rows; ++i) {
        const float* qg = group_of(q, i, dk) + i % kRowGroup;
        float* sr = s + i * keys;
        std::fill(sr, sr + keys, 0.0f);
        for (int64_t c = 0; c < dk; ++c) {
            const float a = qg[c * kRowGroup];
            const float* kr = kt + c * keys;
            for (int64_t j = 0; j < keys; ++j) {
                sr[j] += a * kr[j];
            }
        }
    }
}

float row_max_scalar(const float* s, int64_t n) {
    float m = kNegInf;
    for (int64_t j = 0; j < n; ++j) {
        m = std::max(m, s[j]);
    }
    return m;
}

// s[j] = exp(s[j] - m) for j < n; returns their sum.
float exp_sum_scalar(float* s, int64_t n, float m) {
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - m);
        sum += s[j];
    }
    return sum;
}

// o[rows][dv] += p[rows][keys] . v[keys][dv]; dv a multiple of 16.
void pv_scalar(const float* p, const float* v, float* o, int64_t rows, int64_t keys, int64_t dv) {
    for (int64_t i = 0; i < rows; ++i) {
        float* orow = o + i * dv;
        for (int64_t j = 0; j < keys; ++j) {
            const float a = p[i * keys + j];
            const float* vr = v + j * dv;
            for (int64_t c = 0; c < dv; ++c) {
                orow[c] += a * vr[c];
            }
        }
    }
}

#ifdef TAVRIN_ATTENTION_X86

using tavrin_vexp::exp256;
using tavrin_vexp::exp512;
using tavrin_vexp::softmax_exp256;
using tavrin_vexp::softmax_exp512;

// The AVX-512 path keeps query rows in vector lanes: a tile of 32 rows is two vectors, so the
// running maximum and sum of every row are vectors too and the softmax needs no horizontal step,
// and neither key nor value widths are padded (keys and value columns are the broadcast side).
// Scores come out transposed, S^T[key][32 rows]; keys are packed in groups of 12, each group
// column by column (kp[group][c][12]), values as plain rows [key][dv].
constexpr int kLaneRows = 32;  // query rows per tile
constexpr int kKeyGroup = 12;  // keys per score micro-tile
constexpr int kExpChunk = 6;   // value columns of the P.V pass that takes the exponentials

// st[j][32] = qt . kp for j < keys (rounded up to whole groups); qt is Q^T [dk][32], pre-scaled.
// mx[32] receives each row's maximum over the first `keys` scores.
TAVRIN_AVX512 void scores_lanes(const float* qt, const float* kp, float* st, int64_t keys, int64_t dk, float* mx) {
    __m512 mx0 = _mm512_set1_ps(kNegInf), mx1 = mx0;
    const int64_t n_groups = (keys + kKeyGroup - 1) / kKeyGroup;
    for (int64_t g = 0; g < n_groups; ++g) {
        const float* kg = kp + g * dk * kKeyGroup;
        __m512 acc[kKeyGroup][2];
#pragma GCC unroll 12
        for (int u = 0; u < kKeyGroup; ++u) {
            acc[u][0] = _mm512_setzero_ps();
            acc[u][1] = _mm512_setzero_ps();
        }
        for (int64_t c = 0; c < dk; ++c) {
            const __m512 q0 = _mm512_loadu_ps(qt + c * kLaneRows);
            const __m512 q1 = _mm512_loadu_ps(qt + c * kLaneRows + 16);
            const float* kc = kg + c * kKeyGroup;
#pragma GCC unroll 12
            for (int u = 0; u < kKeyGroup; ++u) {
                const __m512 b = _mm512_set1_ps(kc[u]);
                acc[u][0] = _mm512_fmadd_ps(b, q0, acc[u][0]);
                acc[u][1] = _mm512_fmadd_ps(b, q1, acc[u][1]);
            }
        }
        float* sg = st + g * kKeyGroup * kLaneRows;
        const int64_t valid = keys - g * kKeyGroup;
#pragma GCC unroll 12
        for (int u = 0; u < kKeyGroup; ++u) {
            _mm512_storeu_ps(sg + u * kLaneRows, acc[u][0]);
            _mm512_storeu_ps(sg + u * kLaneRows + 16, acc[u][1]);
            if (u < valid) {
                mx0 = _mm512_max_ps(mx0, acc[u][0]);
                mx1 = _mm512_max_ps(mx1, acc[u][1]);
            }
        }
    }
    _mm512_storeu_ps(mx, mx0);
    _mm512_storeu_ps(mx + 16, mx1);
}

// Each row's maximum over `keys` scores (after a mask changed them).
TAVRIN_AVX512 void max_lanes(const float* st, int64_t keys, float* mx) {
    __m512 mx0 = _mm512_set1_ps(kNegInf), mx1 = mx0;
    for (int64_t j = 0; j < keys; ++j) {
        mx0 = _mm512_max_ps(mx0, _mm512_loadu_ps(st + j * kLaneRows));
        mx1 = _mm512_max_ps(mx1, _mm512_loadu_ps(st + j * kLaneRows + 16));
    }
    _mm512_storeu_ps(mx, mx0);
    _mm512_storeu_ps(mx + 16, mx1);
}

// Starts folding the scores of a block, whose maximum per row is mx, into the running maximum m
// and sum l of each row: m takes the new maximum, ref receives the value the scores' exponentials
// are taken relative to, alpha the factor the output and sum so far must take.
TAVRIN_AVX512 void softmax_step_lanes(const float* mx, float* m, float* ref, float* alpha) {
    for (int h = 0; h < 2; ++h) {
        const __m512 m_old = _mm512_loadu_ps(m + 16 * h);
        const __m512 m_new = _mm512_max_ps(m_old, _mm512_loadu_ps(mx + 16 * h));
        // Rows with nothing but masked keys so far keep -inf as their maximum; 0 stands in for it
        // so that their exponentials are 0 rather than NaN.
        const __m512 r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(m_new, _mm512_set1_ps(kNegInf), _CMP_NEQ_OQ), m_new);
        _mm512_storeu_ps(ref + 16 * h, r);
        _mm512_storeu_ps(alpha + 16 * h, exp512(_mm512_sub_ps(m_old, r)));
        _mm512_storeu_ps(m + 16 * h, m_new);
    }
}

// ot[c][32] = ot[c][32] * alpha + sum_j vp[j][c] * pt[j][32] for the CC columns from c0. With EXP,
// pt holds scores: each becomes its exponential relative to ref as it is read (and is stored back
// for the other columns), and sum receives each row's sum of them.
// Kept out of line: inlined into its caller, the compiler spills the accumulators.
template <int CC, bool EXP>
TAVRIN_AVX512 __attribute__((noinline)) void pv_lanes_chunk(float* pt, const float* vp, int64_t ldv, float* ot,
                                                            int64_t keys, const float* alpha, int64_t c0,
                                                            const float* ref, float* sum) {
    const __m512 a0 = _mm512_loadu_ps(alpha), a1 = _mm512_loadu_ps(alpha + 16);
    __m512 acc[CC][2];
#pragma GCC unroll 14
    for (int u = 0; u < CC; ++u) {
        acc[u][0] = _mm512_mul_ps(_mm512_loadu_ps(ot + (c0 + u) * kLaneRows), a0);
        acc[u][1] = _mm512_mul_ps(_mm512_loadu_ps(ot + (c0 + u) * kLaneRows + 16), a1);
    }
    __m512 r0 = _mm512_setzero_ps(), r1 = r0, s0 = r0, s1 = r0;
    if (EXP) {
        r0 = _mm512_loadu_ps(ref);
        r1 = _mm512_loadu_ps(ref + 16);
    }
    const float* vc = vp + c0;
    for (int64_t j = 0; j < keys; ++j) {
        __m512 p0 = _mm512_loadu_ps(pt + j * kLaneRows);
        __m512 p1 = _mm512_loadu_ps(pt + j * kLaneRows + 16);
        if (EXP) {
            p0 = softmax_exp512(_mm512_sub_ps(p0, r0));
            p1 = softmax_exp512(_mm512_sub_ps(p1, r1));
            _mm512_storeu_ps(pt + j * kLaneRows, p0);
            _mm512_storeu_ps(pt + j * kLaneRows + 16, p1);
            s0 = _mm512_add_ps(s0, p0);
            s1 = _mm512_add_ps(s1, p1);
        }
        const float* vr = vc + j * ldv;
#pragma GCC unroll 14
        for (int u = 0; u < CC; ++u) {
            const __m512 b = _mm512_set1_ps(vr[u]);
            acc[u][0] = _mm512_fmadd_ps(b, p0, acc[u][0]);
            acc[u][1] = _mm512_fmadd_ps(b, p1, acc[u][1]);
        }
    }
#pragma GCC unroll 14
    for (int u = 0; u < CC; ++u) {
        _mm512_storeu_ps(ot + (c0 + u) * kLaneRows, acc[u][0]);
        _mm512_storeu_ps(ot + (c0 + u) * kLaneRows + 16, acc[u][1]);
    }
    if (EXP) {
        _mm512_storeu_ps(sum, s0);
        _mm512_storeu_ps(sum + 16, s1);
    }
}

// The softmax and P.V of one block: st holds the block's scores, mx their maximum per row; m, l
// and ot are the running maximum, sum and output of the tile's rows. A first chunk of 6 value
// columns turns the scores into their exponentials on its way (wider ones spill registers), the
// other columns go in near-equal chunks of at most 14 (40 -> 6, then 12,11,11).
TAVRIN_AVX512 void softmax_pv_lanes(float* st, const float* vp, int64_t dv, float* ot, int64_t keys, const float* mx,
                                    float* m, float* l) {
    alignas(64) float ref[kLaneRows], alpha[kLaneRows], sum[kLaneRows];
    softmax_step_lanes(mx, m, ref, alpha);
    const int64_t first = std::min<int64_t>(dv, kExpChunk);
    switch (first) {
#define TAVRIN_PV_CASE(n)                                                  \
    case n:                                                                \
        pv_lanes_chunk<n, true>(st, vp, dv, ot, keys, alpha, 0, ref, sum); \
        break;
        TAVRIN_PV_CASE(1)
        TAVRIN_PV_CASE(2)
        TAVRIN_PV_CASE(3)
        TAVRIN_PV_CASE(4)
        TAVRIN_PV_CASE(5)
        default:
            pv_lanes_chunk<kExpChunk, true>(st, vp, dv, ot, keys, alpha, 0, ref, sum);
            break;
#undef TAVRIN_PV_CASE
    }
    const int64_t rest = dv - first, chunks = (rest + 13) / 14;
    for (int64_t i = 0, c0 = first; i < chunks; ++i) {
        const int64_t cc = rest / chunks + (i < rest % chunks ? 1 : 0);
        switch (cc) {
#define TAVRIN_PV_CASE(n)                                                            \
    case n:                                                                          \
        pv_lanes_chunk<n, false>(st, vp, dv, ot, keys, alpha, c0, nullptr, nullptr); \
        break;
            TAVRIN_PV_CASE(1)
            TAVRIN_PV_CASE(2)
            TAVRIN_PV_CASE(3)
            TAVRIN_PV_CASE(4)
            TAVRIN_PV_CASE(5)
            TAVRIN_PV_CASE(6)
            TAVRIN_PV_CASE(7)
            TAVRIN_PV_CASE(8)
            TAVRIN_PV_CASE(9)
            TAVRIN_PV_CASE(10)
            TAVRIN_PV_CASE(11)
            TAVRIN_PV_CASE(12)
            TAVRIN_PV_CASE(13)
            default:
                pv_lanes_chunk<14, false>(st, vp, dv, ot, keys, alpha, c0, nullptr, nullptr);
                break;
#undef TAVRIN_PV_CASE
        }
        c0 += cc;
    }
    for (int h = 0; h < 2; ++h) {
        _mm512_storeu_ps(l + 16 * h, _mm512_fmadd_ps(_mm512_loadu_ps(l + 16 * h), _mm512_load_ps(alpha + 16 * h),
                                                     _mm512_load_ps(sum + 16 * h)));
    }
}

// Transposes the 16x16 block in r (r[i] = row i) in place, so r[i] becomes column i: pairs of
// rows interleave, then pairs of pairs, then the 128-bit lanes of four vectors swap as a 4x4 block.
TAVRIN_AVX512 inline __attribute__((always_inline)) void transpose16(__m512 r[16]) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4i + k], lane L: column 4L + k of rows 4i..4i+3.
    __m512 u[16];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
        const __m512d c = _mm512_castps_pd(t[4 * i + 1]), d = _mm512_castps_pd(t[4 * i + 3]);
        u[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
        u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
        u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(c, d));
        u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(c, d));
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88), v1 = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xdd);
        const __m512 v2 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
        const __m512 v3 = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xdd);
        r[k] = _mm512_shuffle_f32x4(v0, v2, 0x88);
        r[4 + k] = _mm512_shuffle_f32x4(v1, v3, 0x88);
        r[8 + k] = _mm512_shuffle_f32x4(v0, v2, 0xdd);
        r[12 + k] = _mm512_shuffle_f32x4(v1, v3, 0xdd);
    }
}

inline __mmask16 first_lanes(int64_t n) {
    return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1u);
}

// Rows [first, first + rows) of query head h of item n, scaled, as Q^T tiles: qt[tile][c][32].
// Rows past `rows` in the last tile come out as zeros (their scores are computed, never used).
TAVRIN_AVX512 void pack_queries(const ggml_tensor* q, int64_t h, int64_t n, int64_t first, int64_t rows, float scale,
                                float* qt) {
    const int64_t dk = q->ne[0];
    const __m512 vs = _mm512_set1_ps(scale);
    const char* base = static_cast<const char*>(q->data) + h * q->nb[2] + n * q->nb[3];
    for (int64_t r0 = 0; r0 < round_up(rows, kLaneRows); r0 += 16) {
        float* dst = qt + (r0 / kLaneRows) * dk * kLaneRows + r0 % kLaneRows;
        for (int64_t c0 = 0; c0 < dk; c0 += 16) {
            const __mmask16 cols = first_lanes(dk - c0);
            __m512 r[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) {
                const auto* src = reinterpret_cast<const float*>(base + (first + r0 + i) * q->nb[1]) + c0;
                r[i] = r0 + i < rows ? _mm512_mul_ps(_mm512_maskz_loadu_ps(cols, src), vs) : _mm512_setzero_ps();
                // Rows of one head lie a whole token apart, too far for the hardware to see the
                // stream: fetch the next block's columns ahead.
                if (r0 + 16 + i < rows) {
                    _mm_prefetch(reinterpret_cast<const char*>(src) + 16 * q->nb[1], _MM_HINT_T0);
                }
            }
            transpose16(r);
            for (int64_t k = 0; k < std::min<int64_t>(16, dk - c0); ++k) {
                _mm512_storeu_ps(dst + (c0 + k) * kLaneRows, r[k]);
            }
        }
    }
}

// The inverse: rows [first, first + rows) of the output from O^T tiles ot[tile][c][32], each row
// divided by its softmax sum l (rows without any weight come out as zeros).
TAVRIN_AVX512 void unpack_output(ggml_tensor* dst, int64_t h, int64_t n, int64_t first, int64_t rows, const float* ot,
                                 const float* l) {
    const int64_t dv = dst->ne[0];
    char* base = static_cast<char*>(dst->data) + h * dst->nb[1] + n * dst->nb[3];
    for (int64_t r0 = 0; r0 < rows; r0 += 16) {
        const float* src = ot + (r0 / kLaneRows) * dv * kLaneRows + r0 % kLaneRows;
        float inv[16];
        for (int i = 0; i < 16; ++i) {
            const float li = r0 + i < rows ? l[r0 + i] : 0.0f;
            inv[i] = li == 0.0f ? 0.0f : 1.0f / li;
        }
        for (int64_t c0 = 0; c0 < dv; c0 += 16) {
            const __mmask16 cols = first_lanes(dv - c0);
            __m512 r[16];
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) {
                r[k] = c0 + k < dv ? _mm512_loadu_ps(src + (c0 + k) * kLaneRows) : _mm512_setzero_ps();
            }
            transpose16(r);
            for (int64_t i = 0; i < std::min<int64_t>(16, rows - r0); ++i) {
                auto* out = reinterpret_cast<float*>(base + (first + r0 + i) * dst->nb[2]) + c0;
                _mm512_mask_storeu_ps(out, cols, _mm512_mul_ps(r[i], _mm512_set1_ps(inv[i])));
                if (r0 + 16 + i < rows) {
                    _mm_prefetch(reinterpret_cast<const char*>(out) + 16 * dst->nb[2], _MM_HINT_T0);
                }
            }
        }
    }
}

#endif  // TAVRIN_ATTENTION_X86

// The operation's parameters travel in the userdata pointer itself (ggml keeps only the pointer,
// and a graph may outlive any storage it would point to): the scale's bits, and the instruction
// set above them.
static_assert(sizeof(uintptr_t) >= 8, "the parameters need a 64-bit pointer");

void* pack_params(float scale, tavrin_cpu_isa isa) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof(bits));
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | (static_cast<uintptr_t>(isa) << 32));
}

void unpack_params(void* p, float* scale, tavrin_cpu_isa* isa) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    const auto bits = static_cast<uint32_t>(v & 0xffffffffu);
    std::memcpy(scale, &bits, sizeof(bits));
    *isa = static_cast<tavrin_cpu_isa>(v >> 32);
}

// The mask rows of head h of batch item n: one plane per (item, head) when the mask has no item
// axis of its own, else per head of each item; planes repeat when the mask holds fewer.
const char* mask_plane(const ggml_tensor* mask, int64_t n, int64_t H, int64_t h) {
    if (mask == nullptr) {
        return nullptr;
    }
    const int64_t slice = mask->ne[3] == 1 ? (n * H + h) % mask->ne[2] : h % mask->ne[2];
    const int64_t item = mask->ne[3] == 1 ? 0 : n % mask->ne[3];
    return static_cast<const char*>(mask->data) + slice * mask->nb[2] + item * mask->nb[3];
}

// One row of a K or V block as F32 (F16 rows are widened into tmp).
const float* row_f32(const ggml_tensor* t, int64_t j, int64_t h, int64_t n, float* tmp) {
    const char* p = static_cast<const char*>(t->data) + j * t->nb[1] + h * t->nb[2] + n * t->nb[3];
    if (t->type == GGML_TYPE_F32) {
        return reinterpret_cast<const float*>(p);
    }
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(p), tmp, t->ne[0]);
    return tmp;
}

// Keys [j0, j0 + keys) of head hk of batch item n as K^T [dk][keys_p] and V [keys_p][dv padded],
// zero padded.
void pack_block(const ggml_tensor* k, const ggml_tensor* v, int64_t j0, int64_t keys, int64_t keys_p, int64_t hk,
                int64_t n, float* kt, float* vp, float* tmp) {
    const int64_t dk = k->ne[0], dv = v->ne[0];
    const int64_t dvp = round_up(dv, kColAlign);
    std::fill(kt, kt + dk * keys_p, 0.0f);
    for (int64_t j = 0; j < keys; ++j) {
        const float* kr = row_f32(k, j0 + j, hk, n, tmp);
        for (int64_t c = 0; c < dk; ++c) {
            kt[c * keys_p + j] = kr[c];
        }
    }
    for (int64_t j = 0; j < keys_p; ++j) {
        float* dst = vp + j * dvp;
        const float* vr = j < keys ? row_f32(v, j0 + j, hk, n, tmp) : nullptr;
        for (int64_t c = 0; c < dvp; ++c) {
            dst[c] = vr != nullptr && c < dv ? vr[c] : 0.0f;
        }
    }
}

// Per-thread budget for one head's packed keys and values (a 4096-token head of 40 takes 1.5 MiB;
// the 8448 keys of a 1024 x 1024 image with one reference in heads of 128, 8.3 MiB). A longer head
// is packed again block by block for every query tile, which on AVX2 halves the kernel's speed.
constexpr int64_t kWholeHeadBytes = 16 << 20;
constexpr int kTaskSlot = tavrin_slots::attention::tasks.first;

struct Scratch {
    std::vector<float> q, kt, v, s, o, m, l, tmp;
};

#ifdef TAVRIN_ATTENTION_X86

// Keys [j0, j0 + keys) of head hk of batch item n in the lane layout: kp in groups of G keys
// (zero padded), each group column by column (kp[group][c][G]), vp as rows [keys][dv].
void pack_lanes(const ggml_tensor* k, const ggml_tensor* v, int64_t j0, int64_t keys, int64_t hk, int64_t n, float* kp,
                float* vp, float* tmp, int64_t G = kKeyGroup) {
    const int64_t dk = k->ne[0], dv = v->ne[0];
    const int64_t groups = (keys + G - 1) / G;
    std::fill(kp + (groups - 1) * dk * G, kp + groups * dk * G, 0.0f);
    for (int64_t j = 0; j < keys; ++j) {
        const float* kr = row_f32(k, j0 + j, hk, n, tmp);
        float* dst = kp + (j / G) * dk * G + j % G;
        for (int64_t c = 0; c < dk; ++c) {
            dst[c * G] = kr[c];
        }
    }
    for (int64_t j = 0; j < keys; ++j) {
        const float* vr = row_f32(v, j0 + j, hk, n, tmp);
        std::memcpy(vp + j * dv, vr, dv * sizeof(float));
    }
}

struct LaneScratch {
    std::vector<float> qt, kp, vp, st, ot, mx, m, l, tmp;
};

// Adds the mask to the transposed scores st[j][ld] of rows [i0, i0 + rows), keys [j0, j0 + keys).
void add_mask_lanes(const ggml_tensor* mask, const char* mask_base, int64_t i0, int64_t rows, int64_t j0, int64_t keys,
                    float* st, int64_t ld) {
    for (int64_t i = 0; i < rows; ++i) {
        const char* mr = mask_base + (mask->ne[1] == 1 ? 0 : (i0 + i)) * mask->nb[1];
        if (mask->type == GGML_TYPE_F32) {
            const float* mf = reinterpret_cast<const float*>(mr) + j0;
            for (int64_t j = 0; j < keys; ++j) {
                st[j * ld + i] += mf[j];
            }
        } else {
            const auto* mh = reinterpret_cast<const ggml_fp16_t*>(mr) + j0;
            for (int64_t j = 0; j < keys; ++j) {
                st[j * ld + i] += ggml_fp16_to_fp32(mh[j]);
            }
        }
    }
}

void attention_lanes(ggml_tensor* dst, int ith, int nth, float scale) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int64_t dk = q->ne[0], dv = v->ne[0], Lq = q->ne[1], Lk = k->ne[1], H = q->ne[2], N = q->ne[3];
    const int64_t group = H / k->ne[2];

    // Key blocks of up to 96 keys (fewer for heads wider than 170), so that for the common head
    // sizes a block's scores stay in L1 between the score and P.V passes. The block size never
    // depends on the thread count: it sets the order of the sums.
    const int64_t bk = std::min<int64_t>(
        round_up(Lk, kKeyGroup),
        std::clamp<int64_t>(16384 / std::max(dk, dv) / kKeyGroup * kKeyGroup, kKeyGroup, 8 * kKeyGroup));
    const int64_t n_qb = (Lq + kLaneRows - 1) / kLaneRows;
    // Up to 4 tiles of one head share each pass over a key block, so a long head's keys and
    // values (more than L2 holds) are read from farther caches a quarter as often. Fewer when
    // that would leave threads idle; rows never mix, so this does not change the result.
    int64_t span = 4;
    while (span > 1 && ((n_qb + span - 1) / span) * H * N < 4 * nth) {
        span /= 2;
    }
    const int64_t n_sb = (n_qb + span - 1) / span;
    const int64_t units = n_sb * H * N;
    const int64_t lk_p = round_up(Lk, kKeyGroup);
    const bool whole_head = (lk_p * dk + Lk * dv) * (int64_t)sizeof(float) <= kWholeHeadBytes;

    thread_local LaneScratch sc;
    sc.qt.resize(span * dk * kLaneRows);
    sc.kp.resize((whole_head ? lk_p : bk) * dk);
    sc.vp.resize((whole_head ? Lk : bk) * dv);
    sc.st.resize(bk * kLaneRows);
    sc.ot.resize(span * dv * kLaneRows);
    sc.mx.resize(kLaneRows);
    sc.m.resize(span * kLaneRows);
    sc.l.resize(span * kLaneRows);
    sc.tmp.resize(std::max(dk, dv));

    // Threads claim runs of consecutive units as they come free, so a thread mostly stays on one
    // head and packs that head's keys and values once.
    int64_t packed = -1;
    tavrin_claim_runs(dst->op_params + kTaskSlot, nth, units, [&](int64_t t) {
        const int64_t sb = t % n_sb, h = (t / n_sb) % H, n = t / (n_sb * H);
        const int64_t hk = h / group;
        if (whole_head && packed != n * k->ne[2] + hk) {
            pack_lanes(k, v, 0, Lk, hk, n, sc.kp.data(), sc.vp.data(), sc.tmp.data());
            packed = n * k->ne[2] + hk;
        }
        const int64_t first = sb * span * kLaneRows;
        const int64_t n_tiles = std::min<int64_t>(span, (Lq - first + kLaneRows - 1) / kLaneRows);

        pack_queries(q, h, n, first, std::min<int64_t>(span * kLaneRows, Lq - first), scale, sc.qt.data());
        std::fill(sc.ot.begin(), sc.ot.end(), 0.0f);
        std::fill(sc.m.begin(), sc.m.end(), kNegInf);
        std::fill(sc.l.begin(), sc.l.end(), 0.0f);

        const char* mask_base = mask_plane(mask, n, H, h);

        for (int64_t j0 = 0; j0 < Lk; j0 += bk) {
            const int64_t keys = std::min(bk, Lk - j0);
            const float* kp = sc.kp.data() + (whole_head ? j0 * dk : 0);
            const float* vp = sc.vp.data() + (whole_head ? j0 * dv : 0);
            if (!whole_head) {
                pack_lanes(k, v, j0, keys, hk, n, sc.kp.data(), sc.vp.data(), sc.tmp.data());
            }
            float* st = sc.st.data();
            for (int64_t s = 0; s < n_tiles; ++s) {
                const int64_t i0 = first + s * kLaneRows, rows = std::min<int64_t>(kLaneRows, Lq - i0);
                scores_lanes(sc.qt.data() + s * dk * kLaneRows, kp, st, keys, dk, sc.mx.data());
                if (mask_base != nullptr) {
                    add_mask_lanes(mask, mask_base, i0, rows, j0, keys, st, kLaneRows);
                    max_lanes(st, keys, sc.mx.data());
                }
                softmax_pv_lanes(st, vp, dv, sc.ot.data() + s * dv * kLaneRows, keys, sc.mx.data(),
                                 sc.m.data() + s * kLaneRows, sc.l.data() + s * kLaneRows);
            }
        }

        unpack_output(dst, h, n, first, std::min<int64_t>(span * kLaneRows, Lq - first), sc.ot.data(), sc.l.data());
    });
}

// ----- AVX2 + FMA: the lane layout of the AVX-512 path with 8-float vectors and 16 registers.
// A tile of 8 V rows is V vectors; keys are packed in groups of 12 / V, so a score micro-tile is
// 12 / V keys x 8 V rows (12 accumulators, V query loads and 12 / V broadcasts per column) and a
// P.V one 12 / V value columns x 8 V rows. The exponentials take a pass of their own between the
// two (fused into P.V as on AVX-512, they would spill registers). Heads up to 64 wide take tiles
// of 24 rows (fewer broadcasts per product), wider ones 16 rows (their query tile and scores
// stay in L1 together). Every sum runs in the same order in both, so they give the same bits.
template <int V>
constexpr int kAvx2Rows = 8 * V;  // query rows per tile
template <int V>
constexpr int kAvx2KeyGroup = 12 / V;     // keys per score micro-tile; value columns per P.V one
constexpr int kAvx2BlockUnit = 12;        // key blocks are multiples of both groups
constexpr int64_t kAvx2WideTileMax = 64;  // widest heads that take 24-row tiles

// st[j][8 V] = qt . kp for j < keys (rounded up to whole groups); qt is Q^T [dk][8 V],
// pre-scaled. mx[8 V] receives each row's maximum over the first `keys` scores.
template <int V>
TAVRIN_AVX2 void scores_avx2(const float* qt, const float* kp, float* st, int64_t keys, int64_t dk, float* mx) {
    __m256 mxv[V];
    for (int h = 0; h < V; ++h) {
        mxv[h] = _mm256_set1_ps(kNegInf);
    }
    const int64_t n_groups = (keys + kAvx2KeyGroup<V> - 1) / kAvx2KeyGroup<V>;
    for (int64_t g = 0; g < n_groups; ++g) {
        const float* kg = kp + g * dk * kAvx2KeyGroup<V>;
        __m256 acc[kAvx2KeyGroup<V>][V];
#pragma GCC unroll 6
        for (int u = 0; u < kAvx2KeyGroup<V>; ++u) {
#pragma GCC unroll 3
            for (int h = 0; h < V; ++h) {
                acc[u][h] = _mm256_setzero_ps();
            }
        }
        for (int64_t c = 0; c < dk; ++c) {
            __m256 qv[V];
#pragma GCC unroll 3
            for (int h = 0; h < V; ++h) {
                qv[h] = _mm256_loadu_ps(qt + c * kAvx2Rows<V> + 8 * h);
            }
            const float* kc = kg + c * kAvx2KeyGroup<V>;
#pragma GCC unroll 6
            for (int u = 0; u < kAvx2KeyGroup<V>; ++u) {
                const __m256 b = _mm256_broadcast_ss(kc + u);
#pragma GCC unroll 3
                for (int h = 0; h < V; ++h) {
                    acc[u][h] = _mm256_fmadd_ps(b, qv[h], acc[u][h]);
                }
            }
        }
        float* sg = st + g * kAvx2KeyGroup<V> * kAvx2Rows<V>;
        const int64_t valid = keys - g * kAvx2KeyGroup<V>;
#pragma GCC unroll 6
        for (int u = 0; u < kAvx2KeyGroup<V>; ++u) {
#pragma GCC unroll 3
            for (int h = 0; h < V; ++h) {
                _mm256_storeu_ps(sg + u * kAvx2Rows<V> + 8 * h, acc[u][h]);
                if (u < valid) {
                    mxv[h] = _mm256_max_ps(mxv[h], acc[u][h]);
                }
            }
        }
    }
    for (int h = 0; h < V; ++h) {
        _mm256_storeu_ps(mx + 8 * h, mxv[h]);
    }
}

// Each row's maximum over `keys` scores (after a mask changed them).
template <int V>
TAVRIN_AVX2 void max_avx2(const float* st, int64_t keys, float* mx) {
    for (int h = 0; h < V; ++h) {
        __m256 m = _mm256_set1_ps(kNegInf);
        for (int64_t j = 0; j < keys; ++j) {
            m = _mm256_max_ps(m, _mm256_loadu_ps(st + j * kAvx2Rows<V> + 8 * h));
        }
        _mm256_storeu_ps(mx + 8 * h, m);
    }
}

// Folds a block's scores st, whose maximum per row is mx, into the running maximum m and sum l of
// each row: the scores become their exponentials relative to the new maximum, and alpha receives
// the factor the output so far must take.
template <int V>
TAVRIN_AVX2 void softmax_avx2(float* st, int64_t keys, const float* mx, float* m, float* l, float* alpha) {
    __m256 ref[V], sum[V];
    for (int h = 0; h < V; ++h) {
        const __m256 m_old = _mm256_loadu_ps(m + 8 * h);
        const __m256 m_new = _mm256_max_ps(m_old, _mm256_loadu_ps(mx + 8 * h));
        // Rows with nothing but masked keys so far keep -inf as their maximum; 0 stands in for it
        // so that their exponentials are 0 rather than NaN.
        ref[h] = _mm256_and_ps(_mm256_cmp_ps(m_new, _mm256_set1_ps(kNegInf), _CMP_NEQ_OQ), m_new);
        _mm256_storeu_ps(alpha + 8 * h, exp256(_mm256_sub_ps(m_old, ref[h])));
        _mm256_storeu_ps(m + 8 * h, m_new);
        sum[h] = _mm256_setzero_ps();
    }
    for (int64_t j = 0; j < keys; ++j) {
#pragma GCC unroll 3
        for (int h = 0; h < V; ++h) {
            float* sj = st + j * kAvx2Rows<V> + 8 * h;
            const __m256 p = softmax_exp256(_mm256_sub_ps(_mm256_loadu_ps(sj), ref[h]));
            _mm256_storeu_ps(sj, p);
            sum[h] = _mm256_add_ps(sum[h], p);
        }
    }
    for (int h = 0; h < V; ++h) {
        _mm256_storeu_ps(l + 8 * h,
                         _mm256_fmadd_ps(_mm256_loadu_ps(l + 8 * h), _mm256_loadu_ps(alpha + 8 * h), sum[h]));
    }
}

// ot[c][8 V] = ot[c][8 V] * alpha + sum_j vp[j][c] * pt[j][8 V] for the CC columns from c0.
template <int V, int CC>
TAVRIN_AVX2 void pv_avx2_chunk(const float* pt, const float* vp, int64_t ldv, float* ot, int64_t keys,
                               const float* alpha, int64_t c0) {
    __m256 acc[CC][V];
#pragma GCC unroll 6
    for (int u = 0; u < CC; ++u) {
#pragma GCC unroll 3
        for (int h = 0; h < V; ++h) {
            acc[u][h] =
                _mm256_mul_ps(_mm256_loadu_ps(ot + (c0 + u) * kAvx2Rows<V> + 8 * h), _mm256_loadu_ps(alpha + 8 * h));
        }
    }
    const float* vc = vp + c0;
    for (int64_t j = 0; j < keys; ++j) {
        __m256 pv[V];
#pragma GCC unroll 3
        for (int h = 0; h < V; ++h) {
            pv[h] = _mm256_loadu_ps(pt + j * kAvx2Rows<V> + 8 * h);
        }
        const float* vr = vc + j * ldv;
#pragma GCC unroll 6
        for (int u = 0; u < CC; ++u) {
            const __m256 b = _mm256_broadcast_ss(vr + u);
#pragma GCC unroll 3
            for (int h = 0; h < V; ++h) {
                acc[u][h] = _mm256_fmadd_ps(b, pv[h], acc[u][h]);
            }
        }
    }
#pragma GCC unroll 6
    for (int u = 0; u < CC; ++u) {
#pragma GCC unroll 3
        for (int h = 0; h < V; ++h) {
            _mm256_storeu_ps(ot + (c0 + u) * kAvx2Rows<V> + 8 * h, acc[u][h]);
        }
    }
}

template <int V, size_t... I>
constexpr std::array<void (*)(const float*, const float*, int64_t, float*, int64_t, const float*, int64_t),
                     sizeof...(I)>
pv_avx2_chunks(std::index_sequence<I...>) {
    return {pv_avx2_chunk<V, static_cast<int>(I) + 1>...};
}

// P.V of one block over all dv columns, in near-equal chunks of at most 12 / V (40 -> 4 x 10 or
// 6,6,6,6,6,5,5).
template <int V>
TAVRIN_AVX2 void pv_avx2(const float* pt, const float* vp, int64_t dv, float* ot, int64_t keys, const float* alpha) {
    static constexpr auto chunk = pv_avx2_chunks<V>(std::make_index_sequence<kAvx2KeyGroup<V>>());
    const int64_t chunks = (dv + kAvx2KeyGroup<V> - 1) / kAvx2KeyGroup<V>;
    for (int64_t i = 0, c0 = 0; i < chunks; ++i) {
        const int64_t cc = dv / chunks + (i < dv % chunks ? 1 : 0);
        chunk[cc - 1](pt, vp, dv, ot, keys, alpha, c0);
        c0 += cc;
    }
}

// Rows [first, first + rows) of query head h of item n, scaled, as Q^T tiles qt[tile][c][8 V];
// rows past `rows` in the last tile come out as zeros (their scores are computed, never used).
template <int V>
void pack_queries_avx2(const ggml_tensor* q, int64_t h, int64_t n, int64_t first, int64_t rows, float scale,
                       float* qt) {
    const int64_t dk = q->ne[0];
    constexpr int64_t R = kAvx2Rows<V>;
    const int64_t tiles = (rows + R - 1) / R;
    std::fill(qt, qt + tiles * dk * R, 0.0f);
    const char* base = static_cast<const char*>(q->data) + h * q->nb[2] + n * q->nb[3];
    for (int64_t i = 0; i < rows; ++i) {
        const auto* src = reinterpret_cast<const float*>(base + (first + i) * q->nb[1]);
        float* dst = qt + i / R * dk * R + i % R;
        for (int64_t c = 0; c < dk; ++c) {
            dst[c * R] = src[c] * scale;
        }
    }
}

// The inverse for the output: rows from O^T tiles ot[tile][c][8 V], each divided by its softmax sum
// l (rows without any weight come out as zeros).
template <int V>
void unpack_output_avx2(ggml_tensor* dst, int64_t h, int64_t n, int64_t first, int64_t rows, const float* ot,
                        const float* l) {
    constexpr int64_t R = kAvx2Rows<V>;
    const int64_t dv = dst->ne[0];
    char* base = static_cast<char*>(dst->data) + h * dst->nb[1] + n * dst->nb[3];
    for (int64_t i = 0; i < rows; ++i) {
        const float inv = l[i] == 0.0f ? 0.0f : 1.0f / l[i];
        auto* out = reinterpret_cast<float*>(base + (first + i) * dst->nb[2]);
        const float* src = ot + i / R * dv * R + i % R;
        for (int64_t c = 0; c < dv; ++c) {
            out[c] = src[c * R] * inv;
        }
    }
}

template <int V>
void attention_avx2(ggml_tensor* dst, int nth, float scale) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int64_t dk = q->ne[0], dv = v->ne[0], Lq = q->ne[1], Lk = k->ne[1], H = q->ne[2], N = q->ne[3];
    const int64_t group = H / k->ne[2];

    // Key blocks of up to 192 keys (fewer for heads wider than 85): a block's scores (12 or 18 KiB)
    // stay in L1 between the passes, its keys and values in L2 for all tiles of a span. The block
    // size depends neither on the thread count nor on the tile: it sets the order of the sums.
    const int64_t bk = std::min<int64_t>(
        round_up(Lk, kAvx2KeyGroup<V>),
        std::clamp<int64_t>(16384 / std::max(dk, dv) / kAvx2BlockUnit * kAvx2BlockUnit, kAvx2BlockUnit, 192));
    const int64_t n_qb = (Lq + kAvx2Rows<V> - 1) / kAvx2Rows<V>;
    // Up to 8 tiles of one head share each pass over a key block, so a long head's keys and values
    // are streamed from farther caches an eighth as often. Fewer when that would leave threads
    // idle; rows never mix, so this does not change the result.
    int64_t span = 8;
    while (span > 1 && ((n_qb + span - 1) / span) * H * N < 4 * nth) {
        span /= 2;
    }
    const int64_t n_sb = (n_qb + span - 1) / span;
    const int64_t units = n_sb * H * N;
    const int64_t lk_p = round_up(Lk, kAvx2KeyGroup<V>);
    const bool whole_head = (lk_p * dk + Lk * dv) * (int64_t)sizeof(float) <= kWholeHeadBytes;

    thread_local LaneScratch sc;
    sc.qt.resize(span * dk * kAvx2Rows<V>);
    sc.kp.resize((whole_head ? lk_p : bk) * dk);
    sc.vp.resize((whole_head ? Lk : bk) * dv);
    sc.st.resize(bk * kAvx2Rows<V>);
    sc.ot.resize(span * dv * kAvx2Rows<V>);
    sc.mx.resize(2 * kAvx2Rows<V>);  // the block maximum and alpha
    sc.m.resize(span * kAvx2Rows<V>);
    sc.l.resize(span * kAvx2Rows<V>);
    sc.tmp.resize(std::max(dk, dv));

    int64_t packed = -1;  // (n, hk) of the packed head
    tavrin_claim_runs(dst->op_params + kTaskSlot, nth, units, [&](int64_t t) {
        const int64_t sb = t % n_sb, h = (t / n_sb) % H, n = t / (n_sb * H);
        const int64_t hk = h / group;
        if (whole_head && packed != n * k->ne[2] + hk) {
            pack_lanes(k, v, 0, Lk, hk, n, sc.kp.data(), sc.vp.data(), sc.tmp.data(), kAvx2KeyGroup<V>);
            packed = n * k->ne[2] + hk;
        }
        const int64_t first = sb * span * kAvx2Rows<V>;
        const int64_t rows_all = std::min<int64_t>(span * kAvx2Rows<V>, Lq - first);
        const int64_t n_tiles = (rows_all + kAvx2Rows<V> - 1) / kAvx2Rows<V>;

        pack_queries_avx2<V>(q, h, n, first, rows_all, scale, sc.qt.data());
        std::fill(sc.ot.begin(), sc.ot.end(), 0.0f);
        std::fill(sc.m.begin(), sc.m.end(), kNegInf);
        std::fill(sc.l.begin(), sc.l.end(), 0.0f);

        const char* mask_base = mask_plane(mask, n, H, h);
        float* mx = sc.mx.data();
        float* alpha = mx + kAvx2Rows<V>;

        for (int64_t j0 = 0; j0 < Lk; j0 += bk) {
            const int64_t keys = std::min(bk, Lk - j0);
            const float* kp = sc.kp.data() + (whole_head ? j0 * dk : 0);
            const float* vp = sc.vp.data() + (whole_head ? j0 * dv : 0);
            if (!whole_head) {
                pack_lanes(k, v, j0, keys, hk, n, sc.kp.data(), sc.vp.data(), sc.tmp.data(), kAvx2KeyGroup<V>);
            }
            float* st = sc.st.data();
            for (int64_t s = 0; s < n_tiles; ++s) {
                const int64_t i0 = first + s * kAvx2Rows<V>, rows = std::min<int64_t>(kAvx2Rows<V>, Lq - i0);
                scores_avx2<V>(sc.qt.data() + s * dk * kAvx2Rows<V>, kp, st, keys, dk, mx);
                if (mask_base != nullptr) {
                    add_mask_lanes(mask, mask_base, i0, rows, j0, keys, st, kAvx2Rows<V>);
                    max_avx2<V>(st, keys, mx);
                }
                softmax_avx2<V>(st, keys, mx, sc.m.data() + s * kAvx2Rows<V>, sc.l.data() + s * kAvx2Rows<V>, alpha);
                pv_avx2<V>(st, vp, dv, sc.ot.data() + s * dv * kAvx2Rows<V>, keys, alpha);
            }
        }

        unpack_output_avx2<V>(dst, h, n, first, rows_all, sc.ot.data(), sc.l.data());
    });
}

#endif  // TAVRIN_ATTENTION_X86

void attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    float scale;
    tavrin_cpu_isa isa;
    unpack_params(userdata, &scale, &isa);
#ifdef TAVRIN_ATTENTION_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        attention_lanes(dst, ith, nth, scale);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        if (std::max(dst->src[0]->ne[0], dst->src[2]->ne[0]) <= kAvx2WideTileMax) {
            attention_avx2<3>(dst, nth, scale);
        } else {
            attention_avx2<2>(dst, nth, scale);
        }
        return;
    }
#endif

    const int64_t dk = q->ne[0], dv = v->ne[0], Lq = q->ne[1], Lk = k->ne[1], H = q->ne[2], N = q->ne[3];
    const int64_t group = H / k->ne[2];
    const int64_t dvp = round_up(dv, kColAlign);

    // Query blocks of 64 rows, smaller when that leaves threads idle. Key blocks of up to 256 keys,
    // fewer for wide heads, so the packed K^T and V blocks stay well inside L2.
    int64_t bq = 64;
    while (bq > kRowGroup && ((Lq + bq - 1) / bq) * H * N < 4 * nth) {
        bq /= 2;
    }
    const int64_t bk =
        std::min<int64_t>(round_up(Lk, kKeyAlign),
                          std::clamp<int64_t>(16384 / std::max(dk, dvp) / kKeyAlign * kKeyAlign, kKeyAlign, 256));
    const int64_t n_qb = (Lq + bq - 1) / bq;
    const int64_t tiles = n_qb * H * N;

    thread_local Scratch sc;
    const int64_t rows_cap = round_up(bq, kRowGroup);
    sc.q.resize(rows_cap * dk);
    sc.kt.resize(dk * bk);
    sc.v.resize(bk * dvp);
    sc.s.resize(rows_cap * bk);
    sc.o.resize(rows_cap * dvp);
    sc.m.resize(rows_cap);
    sc.l.resize(rows_cap);
    sc.tmp.resize(std::max({dk, dv, bk}));

    // Threads claim runs of consecutive tiles as they come free, so a thread mostly stays on one
    // head and packs that head's keys and values once, unless they would not fit the budget.
    const int64_t n_kb = (Lk + bk - 1) / bk;
    const bool whole_head = n_kb * bk * (dk + dvp) * (int64_t)sizeof(float) <= kWholeHeadBytes;
    int64_t packed = -1;  // (n, hk) of the packed head
    if (whole_head) {
        sc.kt.resize(n_kb * bk * dk);
        sc.v.resize(n_kb * bk * dvp);
    }
    tavrin_claim_runs(dst->op_params + kTaskSlot, nth, tiles, [&](int64_t t) {
        const int64_t qb = t % n_qb, h = (t / n_qb) % H, n = t / (n_qb * H);
        const int64_t hk = h / group;
        if (whole_head && packed != n * k->ne[2] + hk) {
            for (int64_t j0 = 0; j0 < Lk; j0 += bk) {
                const int64_t keys = std::min(bk, Lk - j0);
                pack_block(k, v, j0, keys, round_up(keys, kKeyAlign), hk, n, sc.kt.data() + j0 * dk,
                           sc.v.data() + j0 * dvp, sc.tmp.data());
            }
            packed = n * k->ne[2] + hk;
        }
        const int64_t i0 = qb * bq, rows = std::min(bq, Lq - i0), rows_p = round_up(rows, kRowGroup);

        std::fill(sc.q.begin(), sc.q.begin() + rows_p * dk, 0.0f);
        for (int64_t i = 0; i < rows; ++i) {
            const float* src = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + (i0 + i) * q->nb[1] +
                                                              h * q->nb[2] + n * q->nb[3]);
            float* dq = sc.q.data() + (i / kRowGroup) * dk * kRowGroup + i % kRowGroup;
            for (int64_t c = 0; c < dk; ++c) {
                dq[c * kRowGroup] = src[c] * scale;
            }
        }
        std::fill(sc.o.begin(), sc.o.begin() + rows_p * dvp, 0.0f);
        std::fill(sc.m.begin(), sc.m.end(), kNegInf);
        std::fill(sc.l.begin(), sc.l.end(), 0.0f);

        const char* mask_base = mask_plane(mask, n, H, h);

        for (int64_t j0 = 0; j0 < Lk; j0 += bk) {
            const int64_t keys = std::min(bk, Lk - j0), keys_p = round_up(keys, kKeyAlign);
            float* kt = sc.kt.data() + (whole_head ? j0 * dk : 0);
            float* vp = sc.v.data() + (whole_head ? j0 * dvp : 0);
            if (!whole_head) {
                pack_block(k, v, j0, keys, keys_p, hk, n, kt, vp, sc.tmp.data());
            }

            float* s = sc.s.data();
            scores_scalar(sc.q.data(), kt, s, rows_p, keys_p, dk);
            for (int64_t i = 0; i < rows_p; ++i) {
                float* sr = s + i * keys_p;
                if (i >= rows) {
                    std::fill(sr, sr + keys_p, 0.0f);
                    continue;
                }
                if (mask_base != nullptr) {
                    const char* mr = mask_base + (mask->ne[1] == 1 ? 0 : (i0 + i)) * mask->nb[1];
                    if (mask->type == GGML_TYPE_F32) {
                        const float* mf = reinterpret_cast<const float*>(mr) + j0;
                        for (int64_t j = 0; j < keys; ++j) {
                            sr[j] += mf[j];
                        }
                    } else {
                        const auto* mh = reinterpret_cast<const ggml_fp16_t*>(mr) + j0;
                        for (int64_t j = 0; j < keys; ++j) {
                            sr[j] += ggml_fp16_to_fp32(mh[j]);
                        }
                    }
                }
                const float m_new = std::max(sc.m[i], row_max_scalar(sr, keys));
                if (m_new == kNegInf) {  // nothing but masked keys so far
                    std::fill(sr, sr + keys_p, 0.0f);
                    continue;
                }
                const float alpha = sc.m[i] == kNegInf ? 0.0f : std::exp(sc.m[i] - m_new);
                const float sum = exp_sum_scalar(sr, keys, m_new);
                std::fill(sr + keys, sr + keys_p, 0.0f);
                if (alpha != 1.0f) {
                    float* orow = sc.o.data() + i * dvp;
                    for (int64_t c = 0; c < dvp; ++c) {
                        orow[c] *= alpha;
                    }
                }
                sc.l[i] = sc.l[i] * alpha + sum;
                sc.m[i] = m_new;
            }
            pv_scalar(s, vp, sc.o.data(), rows_p, keys_p, dvp);
        }

        for (int64_t i = 0; i < rows; ++i) {
            const float inv = sc.l[i] == 0.0f ? 0.0f : 1.0f / sc.l[i];
            float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] +
                                                  (i0 + i) * dst->nb[2] + n * dst->nb[3]);
            const float* orow = sc.o.data() + i * dvp;
            for (int64_t c = 0; c < dv; ++c) {
                out[c] = orow[c] * inv;
            }
        }
    });
}

bool rows_contiguous(const ggml_tensor* t) {
    return t->nb[0] == ggml_type_size(t->type);
}

bool kv_type(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16;
}

}  // namespace

extern "C" {

ggml_tensor* ggml_tavrin_cpu_attention_isa(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                           ggml_tensor* mask, float scale, tavrin_cpu_isa isa) {
    if (q == nullptr || k == nullptr || v == nullptr || q->type != GGML_TYPE_F32 || !kv_type(k) || !kv_type(v) ||
        !rows_contiguous(q) || !rows_contiguous(k) || !rows_contiguous(v)) {
        return nullptr;
    }
    for (int i = 0; i < 4; ++i) {
        if (q->ne[i] < 1 || k->ne[i] < 1 || v->ne[i] < 1) {
            return nullptr;
        }
    }
    if (k->ne[0] != q->ne[0] || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] || k->ne[3] != q->ne[3] ||
        v->ne[3] != q->ne[3] || q->ne[2] % k->ne[2] != 0) {
        return nullptr;
    }
    if (mask != nullptr) {
        if (!kv_type(mask) || !rows_contiguous(mask) || mask->ne[0] < k->ne[1] ||
            (mask->ne[1] != 1 && mask->ne[1] < q->ne[1]) || mask->ne[2] < 1 || mask->ne[3] < 1) {
            return nullptr;
        }
        const bool slices_fit = mask->ne[3] == 1 ? (q->ne[2] * q->ne[3]) % mask->ne[2] == 0
                                                 : q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0;
        if (!slices_fit) {
            return nullptr;
        }
    }
    ggml_tensor* args[4] = {q, k, v, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, mask != nullptr ? 4 : 3,
                          attention_op, GGML_N_TASKS_MAX, pack_params(scale, tavrin_cpu_resolve_isa(isa)));
}

void tavrin_cpu_attention_compute(ggml_tensor* node, int ith, int nth) {
    GGML_ASSERT(tavrin_custom_op_fun(node) == attention_op && "not a CPU attention node");
    attention_op(node, ith, nth, tavrin_custom_op_userdata(node));
}

ggml_tensor* ggml_tavrin_cpu_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                       ggml_tensor* mask, float scale) {
    return ggml_tavrin_cpu_attention_isa(ctx, q, k, v, mask, scale, TAVRIN_CPU_ISA_AUTO);
}

const char* ggml_tavrin_sage_attn_refusal(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int mode,
                                          float scale) {
    if (!(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F16)) {
        return "q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F16";
    }
    if (!(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v))) {
        return "ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v)";
    }
    if (!(q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v))) {
        return "q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v)";
    }
    if (!(k->ne[2] > 0 && q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3])) {
        return "q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3]";
    }
    if (!(std::isfinite(scale) && scale > 0.0f)) {
        return "isfinite(scale) && scale > 0.0f";
    }
    // The mode is compared as unsigned, so a negative one is out of range too.
    if (!((unsigned)mode <= (unsigned)GGML_SAGE_ATTN_2_PLUS_PLUS)) {
        return "mode >= GGML_SAGE_ATTN_AUTO && mode <= GGML_SAGE_ATTN_2_PLUS_PLUS";
    }
    return nullptr;
}

const char* ggml_tavrin_sol_attn_refusal(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, float scale,
                                         float tau) {
    if (!(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32)) {
        return "q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32";
    }
    if (!(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v))) {
        return "ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v)";
    }
    if (!(q->ne[0] == 128 && q->ne[1] > 0 && ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v))) {
        return "q->ne[0] == 128 && q->ne[1] > 0 && ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v)";
    }
    if (!(std::isfinite(scale) && scale > 0.0f && std::isfinite(tau))) {
        return "isfinite(scale) && scale > 0.0f && isfinite(tau)";
    }
    return nullptr;
}

}  // extern "C"
