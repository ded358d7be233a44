// The integer product of linear layers with Q8_0 weights (TAVRIN_CPU_PRODUCT_INT8,
// ggml-tavrin-cpu-gemm.h).
//
// Activations are quantised block by block, 32 values a block (the weight's blocks): scale =
// amax / 127 (F32), bytes = clamp(rint(x / scale), -127, 127) (a true division; rint rounds ties to
// even). A block whose scale is 0 (all zeros, or values too small for amax / 127 to be nonzero) gets
// zero bytes; a block holding a NaN or an infinity gets scale NaN and zero bytes, so the row's outputs
// are NaN. Each pair of blocks gives its exact 32-bit dot product, and an output sums its blocks in k
// order: acc = fma((float)dot, a_scale * w_scale, acc) from acc = 0, the scale product rounded to F32
// first and the fused multiply-add rounded once. Then acc + bias, then + residual, each rounded. Every
// tile, blocking and thread count sums in that order, so the AVX2 and scalar kernels give the same
// bits.
//
// Layout: the A block of a rectangle (panels of 4 rows) holds per panel and quantised block the
// bytes [8 steps][4 rows][4] and, beside, the block's 4 scales; a B sliver (16 columns) per block the
// bytes [8 steps][16 columns][4] and the 16 weight scales. The AVX2 tile keeps 8 int32 accumulators
// (4 rows x 16 columns) for one block, the step's weights, their magnitudes and the ones in
// registers: VPSIGNB moves each weight byte's sign onto the activation byte, VPMADDUBSW multiplies
// |w| (unsigned: -128 reads as 128) by it (pair sums at most 2 * 128 * 127 = 32512, never
// saturating, since activations stay within +-127), VPMADDWD by ones widens to 32 bits. At the end
// of a block the sums are converted and added into the F32 tile kept in L1. On Zen 3 (single runs, one core,
// 8448 x 4096 x 4096) this 4 x 16 tile ran 4 % faster than 5 x 16 (the ones from a register, the
// weights from memory) and 17 % faster than 6 x 16 (the ones from memory too).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace tavrin_gemm {
namespace {

constexpr int kMR = 4, kNR = 16;
constexpr int kSteps = (int)kQ8Block / 4;  // four k values a step
constexpr int64_t kABlockBytes = kSteps * kMR * 4, kBBlockBytes = kSteps * kNR * 4;
// A tile sums all of k at once, its F32 sums in L1 throughout (no partial sums stored and read back):
// a step reads 88 bytes for 384 products, which L2 (the B sliver, 18 KiB per 1024 values of k) and
// L3 (the A panels) supply well. Each B sliver is packed once per block of A panels, the block about
// this many bytes.
constexpr int64_t kABlockBudget = (int64_t)4 << 20;

// The scale of a block of 32 values and its bytes.
float quantize_block_scalar(const float* x, int8_t* q) {
    float amax = 0.0f;
    bool finite = true;
    for (int i = 0; i < kQ8Block; ++i) {
        const float v = std::fabs(x[i]);
        finite = finite && v <= std::numeric_limits<float>::max();
        amax = std::max(amax, v);
    }
    if (!finite) {
        std::memset(q, 0, kQ8Block);
        return std::numeric_limits<float>::quiet_NaN();
    }
    const float s = amax / 127.0f;
    if (s == 0.0f) {
        std::memset(q, 0, kQ8Block);
        return 0.0f;
    }
    for (int i = 0; i < kQ8Block; ++i) {
        q[i] = (int8_t)std::min(127.0f, std::max(-127.0f, std::rint(x[i] / s)));
    }
    return s;
}

#ifdef TAVRIN_VEXP_X86
TAVRIN_AVX2 float quantize_block_avx2(const float* x, int8_t* q) {
    const __m256 sign = _mm256_set1_ps(-0.0f), big = _mm256_set1_ps(std::numeric_limits<float>::max());
    __m256 v[4], m = _mm256_setzero_ps(), bad = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_ps(x + 8 * i);
        const __m256 a = _mm256_andnot_ps(sign, v[i]);
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, big, _CMP_NLE_UQ));  // NaN or infinite
        m = _mm256_max_ps(m, a);
    }
    if (_mm256_movemask_ps(bad) != 0) {
        std::memset(q, 0, kQ8Block);
        return std::numeric_limits<float>::quiet_NaN();
    }
    m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0x4E));
    m = _mm256_max_ps(m, _mm256_shuffle_ps(m, m, 0xB1));
    const float s = _mm256_cvtss_f32(m) / 127.0f;
    if (s == 0.0f) {
        std::memset(q, 0, kQ8Block);
        return 0.0f;
    }
    const __m256 sv = _mm256_set1_ps(s), lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
    __m256i r[4];
    for (int i = 0; i < 4; ++i) {
        const __m256 t = _mm256_round_ps(_mm256_div_ps(v[i], sv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r[i] = _mm256_cvtps_epi32(_mm256_min_ps(hi, _mm256_max_ps(lo, t)));
    }
    // The packs interleave the 128-bit lanes: dwords 0-3 hold values 0-3, 8-11, 16-19, 24-27.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    return s;
}
#endif

struct Operands {
    const float* a;
    int64_t lda;
    const char* w;
    size_t ldw;
    const float* bias;
    const float* res;
    float* c;
    int64_t ldc, m, n, k;
};

struct Buffers {
    std::vector<int8_t> a, b;
    std::vector<float> as, bs;
};

Buffers& q8_buffers() {
    thread_local Buffers buf;
    return buf;
}

// Panels of rows [row0, row0 + rows) over the nb blocks of k: bytes and scales of panel p at
// a + p * nb * kABlockBytes and as + p * nb * kMR; rows past the end zero with scale 0.
void pack_a(const Operands& o, bool avx2, int64_t row0, int64_t rows, int64_t nb, int8_t* a, float* as) {
    const int64_t panels = (rows + kMR - 1) / kMR;
    int8_t q[kQ8Block];
    for (int64_t p = 0; p < panels; ++p) {
        int8_t* pa = a + p * nb * kABlockBytes;
        float* ps = as + p * nb * kMR;
        for (int i = 0; i < kMR; ++i) {
            const int64_t r = p * kMR + i;
            const float* x = r < rows ? o.a + (row0 + r) * o.lda : nullptr;
            for (int64_t b = 0; b < nb; ++b) {
                float s = 0.0f;
                if (x == nullptr) {
                    std::memset(q, 0, sizeof(q));
                } else {
#ifdef TAVRIN_VEXP_X86
                    s = avx2 ? quantize_block_avx2(x + b * kQ8Block, q) : quantize_block_scalar(x + b * kQ8Block, q);
#else
                    (void)avx2;
                    s = quantize_block_scalar(x + b * kQ8Block, q);
#endif
                }
                ps[b * kMR + i] = s;
                for (int j = 0; j < kSteps; ++j) {
                    std::memcpy(pa + b * kABlockBytes + (j * kMR + i) * 4, q + 4 * j, 4);
                }
            }
        }
    }
}

// Sliver s over the nb blocks of k: bytes [nb][8][16][4] and scales [nb][16]; columns past n zero.
void pack_b(const Operands& o, int64_t s, int64_t nb, int8_t* b, float* bs) {
    for (int j = 0; j < kNR; ++j) {
        const int64_t col = s * kNR + j;
        if (col >= o.n) {
            for (int64_t blk = 0; blk < nb; ++blk) {
                bs[blk * kNR + j] = 0.0f;
                for (int t = 0; t < kSteps; ++t) {
                    std::memset(b + blk * kBBlockBytes + (t * kNR + j) * 4, 0, 4);
                }
            }
            continue;
        }
        const char* row = o.w + (size_t)col * o.ldw;
        for (int64_t blk = 0; blk < nb; ++blk) {
            BlockQ8 q;
            std::memcpy(&q, row + blk * sizeof(BlockQ8), sizeof(q));
            bs[blk * kNR + j] = ggml_fp16_to_fp32(q.d);
            for (int t = 0; t < kSteps; ++t) {
                std::memcpy(b + blk * kBBlockBytes + (t * kNR + j) * 4, q.qs + 4 * t, 4);
            }
        }
    }
}

// Writes the F32 tile of rows [r0, r0 + mv) and columns [c0, c0 + nv) to C: the sum, plus the bias,
// plus the residual.
void store_tile_q8(const Operands& o, int64_t r0, int64_t c0, int mv, int nv, const float (*ct)[kNR]) {
    for (int i = 0; i < mv; ++i) {
        float* out = o.c + (r0 + i) * o.ldc + c0;
        const float* res = o.res != nullptr ? o.res + (r0 + i) * o.ldc + c0 : nullptr;
        for (int j = 0; j < nv; ++j) {
            float v = ct[i][j];
            if (o.bias != nullptr) {
                v = v + o.bias[c0 + j];
            }
            if (res != nullptr) {
                v = v + res[j];
            }
            out[j] = v;
        }
    }
}

void tile_scalar(int64_t nb, const int8_t* a, const float* as, const int8_t* b, const float* bs, float (*ct)[kNR]) {
    for (int64_t blk = 0; blk < nb; ++blk) {
        const int8_t* ab = a + blk * kABlockBytes;
        const int8_t* bb = b + blk * kBBlockBytes;
        for (int i = 0; i < kMR; ++i) {
            for (int j = 0; j < kNR; ++j) {
                int32_t dot = 0;
                for (int t = 0; t < kSteps; ++t) {
                    for (int u = 0; u < 4; ++u) {
                        dot += (int32_t)ab[(t * kMR + i) * 4 + u] * (int32_t)bb[(t * kNR + j) * 4 + u];
                    }
                }
                const float s = as[blk * kMR + i] * bs[blk * kNR + j];
                ct[i][j] = std::fma((float)dot, s, ct[i][j]);
            }
        }
    }
}

#ifdef TAVRIN_VEXP_X86
alignas(32) const int16_t kOnes16[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One row of a step: the row's four activation bytes broadcast, given the signs of the 16 columns'
// weight bytes (w, from memory), multiplied by the weights' magnitudes (abs0, abs1) and widened into
// the row's two accumulators. Written as instructions, as the ConvRot kernels are: with intrinsics
// GCC 12 spills the accumulators at every step.
TAVRIN_AVX2 __attribute__((always_inline)) inline void row_q8(__m256i& c0, __m256i& c1, const int8_t* word, __m256i w0,
                                                              __m256i w1, __m256i abs0, __m256i abs1, __m256i ones) {
    __m256i a, t;
    __asm__(
        "vpbroadcastd %[m], %[a]\n\t"
        "vpsignb %[w0], %[a], %[t]\n\t"
        "vpmaddubsw %[t], %[abs0], %[t]\n\t"
        "vpmaddwd %[ones], %[t], %[t]\n\t"
        "vpaddd %[t], %[c0], %[c0]\n\t"
        "vpsignb %[w1], %[a], %[a]\n\t"
        "vpmaddubsw %[a], %[abs1], %[a]\n\t"
        "vpmaddwd %[ones], %[a], %[a]\n\t"
        "vpaddd %[a], %[c1], %[c1]"
        : [c0] "+x"(c0), [c1] "+x"(c1), [a] "=&x"(a), [t] "=&x"(t)
        : [m] "m"(*reinterpret_cast<const unsigned char(*)[4]>(word)), [w0] "x"(w0), [w1] "x"(w1), [abs0] "x"(abs0),
          [abs1] "x"(abs1), [ones] "x"(ones));
}

TAVRIN_AVX2 void tile_avx2(int64_t nb, const int8_t* a, const float* as, const int8_t* b, const float* bs,
                           float (*ct)[kNR]) {
    for (int64_t blk = 0; blk < nb; ++blk) {
        const int8_t* ab = a + blk * kABlockBytes;
        const int8_t* bb = b + blk * kBBlockBytes;
        const __m256i ones = _mm256_load_si256(reinterpret_cast<const __m256i*>(kOnes16));
        __m256i acc[kMR][2];
#pragma GCC unroll 6
        for (int i = 0; i < kMR; ++i) {
            acc[i][0] = acc[i][1] = _mm256_setzero_si256();
        }
#pragma GCC unroll 8
        for (int t = 0; t < kSteps; ++t) {
            const int8_t* w = bb + t * kNR * 4;
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
            const __m256i abs0 = _mm256_abs_epi8(w0), abs1 = _mm256_abs_epi8(w1);
#pragma GCC unroll 6
            for (int i = 0; i < kMR; ++i) {
                row_q8(acc[i][0], acc[i][1], ab + (t * kMR + i) * 4, w0, w1, abs0, abs1, ones);
            }
        }
        const __m256 ws0 = _mm256_loadu_ps(bs + blk * kNR), ws1 = _mm256_loadu_ps(bs + blk * kNR + 8);
#pragma GCC unroll 6
        for (int i = 0; i < kMR; ++i) {
            const __m256 s = _mm256_set1_ps(as[blk * kMR + i]);
            _mm256_store_ps(
                ct[i], _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][0]), _mm256_mul_ps(s, ws0), _mm256_load_ps(ct[i])));
            _mm256_store_ps(ct[i] + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][1]), _mm256_mul_ps(s, ws1),
                                                       _mm256_load_ps(ct[i] + 8)));
        }
    }
}
#endif

void run_rect_q8(const Operands& o, bool avx2, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
    Buffers& buf = q8_buffers();
    const int64_t nb = o.k / kQ8Block;
    const int64_t per_block = std::clamp<int64_t>(kABlockBudget / (kMR * o.k), 8, 256);
    const int64_t pc_max = std::min<int64_t>(per_block, pm1 - pm0);
    buf.a.resize((size_t)(pc_max * nb * kABlockBytes));
    buf.as.resize((size_t)(pc_max * nb * kMR));
    buf.b.resize((size_t)(nb * kBBlockBytes));
    buf.bs.resize((size_t)(nb * kNR));
    alignas(32) float ct[kMR][kNR];
    for (int64_t pb = pm0; pb < pm1; pb += per_block) {
        const int64_t pc = std::min<int64_t>(per_block, pm1 - pb);
        const int64_t row0 = pb * kMR;
        pack_a(o, avx2, row0, std::min<int64_t>(pc * kMR, o.m - row0), nb, buf.a.data(), buf.as.data());
        for (int64_t s = s0; s < s1; ++s) {
            pack_b(o, s, nb, buf.b.data(), buf.bs.data());
            const int64_t c0 = s * kNR;
            const int nv = (int)std::min<int64_t>(kNR, o.n - c0);
            for (int64_t q = 0; q < pc; ++q) {
                const int64_t r0 = row0 + q * kMR;
                const int8_t* a = buf.a.data() + q * nb * kABlockBytes;
                const float* as = buf.as.data() + q * nb * kMR;
                std::memset(ct, 0, sizeof(ct));
#ifdef TAVRIN_VEXP_X86
                if (avx2) {
                    tile_avx2(nb, a, as, buf.b.data(), buf.bs.data(), ct);
                } else {
                    tile_scalar(nb, a, as, buf.b.data(), buf.bs.data(), ct);
                }
#else
                tile_scalar(nb, a, as, buf.b.data(), buf.bs.data(), ct);
#endif
                store_tile_q8(o, r0, c0, (int)std::min<int64_t>(kMR, o.m - r0), nv, ct);
            }
        }
    }
}

}  // namespace

void run_q8_int8_product(const float* a, int64_t lda, const void* w, size_t ldw_bytes, const float* bias,
                         const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, int ith,
                         int nth, TavrinTaskCounter* tasks) {
    GGML_ASSERT(k % kQ8Block == 0 && "rows must hold whole quantised blocks");
    const Operands o{a, lda, static_cast<const char*>(w), ldw_bytes, bias, residual, c, ldc, m, n, k};
    // AVX-512 machines run the AVX2 kernel.
    const bool avx2 = tavrin_cpu_active_isa() != TAVRIN_CPU_ISA_SCALAR;
    const int64_t panels = (m + kMR - 1) / kMR, slivers = (n + kNR - 1) / kNR;
    if (m <= 0 || n <= 0) {
        return;
    }
    if (k == 0) {
        // No blocks: the output is the bias (and residual), as the F32 product gives it.
        for_each_rect(panels, slivers, kMR, kNR, 1.0, ith, nth, tasks,
                      [&](int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
                          alignas(32) float ct[kMR][kNR] = {};
                          for (int64_t p = pm0; p < pm1; ++p) {
                              for (int64_t s = s0; s < s1; ++s) {
                                  store_tile_q8(o, p * kMR, s * kNR, (int)std::min<int64_t>(kMR, m - p * kMR),
                                                (int)std::min<int64_t>(kNR, n - s * kNR), ct);
                              }
                          }
                      });
        return;
    }
    for_each_rect(panels, slivers, kMR, kNR, 1.0, ith, nth, tasks,
                  [&](int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) { run_rect_q8(o, avx2, pm0, pm1, s0, s1); });
}

}  // namespace tavrin_gemm
