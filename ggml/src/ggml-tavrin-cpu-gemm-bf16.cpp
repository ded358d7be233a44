// The reduced-precision form of the linear layer's product (ggml-tavrin-cpu-gemm.h): activations
// and weights rounded to BF16 (to nearest, ties to even), their products summed in F32, on AMX
// tiles (16 x 16 F32 accumulators, TDPBF16PS) or, without AMX, with AVX-512 BF16 dot products
// (VDPBF16PS). Both read the same packed blocks:
//   A: the activation rows of a block of rows, BF16, [rows][kcp] (kcp: the k block rounded up to 32
//      with zeros; rows rounded up to 32 with zero rows);
//   B: the weight rows of a block of columns in the pair-interleaved layout both instructions take,
//      per group of 16 columns [kcp / 2][16][2] (the two values of a k pair side by side), zero
//      columns past the weight's last row.
// An output value is the sum over k pairs in ascending k, k blocks one after the other, the partial
// sums kept in an F32 scratch between blocks (stored and loaded exactly), so the block sizes and
// the threads' shares never change its bits: the same bits for any thread count. The bias and the
// residual are added after the sum, each rounded as a separate addition.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ggml-tavrin-cpu-gemm-bf16.h"
#include "ggml-tavrin-cpu-gemm-internal.h"
#include "ggml-tavrin-cpu-gemm.h"

namespace tavrin_gemm {

#if TAVRIN_GEMM_BF16
namespace {

// k values per block (a multiple of 32, the k of one tile); the widest column block (a multiple of
// 32).
constexpr int64_t kBf16KC = 512;
constexpr int64_t kBf16NC = 256;

struct Bf16Product {
    const float* a;
    int64_t lda;
    const char* w;
    ggml_type wtype;
    size_t ldw;
    const float* bias;
    const float* res;
    float* c;
    int64_t ldc, m, n, k;
};

// 32 values of a row from element k (n of them valid, the rest zero), as F32 in lo (0-15) and hi
// (16-31).
__attribute__((target(TAVRIN_BF16_TARGET))) inline void load32(const void* row, int64_t k, int64_t n, ggml_type type,
                                                               __m512& lo, __m512& hi) {
    if (n < 32) {
        alignas(64) float tmp[32] = {};
        if (n > 0) {
            row_converter(type, TAVRIN_CPU_ISA_SCALAR)((const char*)row + row_bytes(type, k), tmp, n);
        }
        lo = _mm512_load_ps(tmp);
        hi = _mm512_load_ps(tmp + 16);
        return;
    }
    if (type == GGML_TYPE_F32) {
        lo = _mm512_loadu_ps((const float*)row + k);
        hi = _mm512_loadu_ps((const float*)row + k + 16);
    } else if (type == GGML_TYPE_F16) {
        const uint16_t* s = (const uint16_t*)row + k;
        lo = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)s));
        hi = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)(s + 16)));
    } else if (type == GGML_TYPE_BF16) {
        const uint16_t* s = (const uint16_t*)row + k;
        lo = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)s)), 16));
        hi = _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)(s + 16))), 16));
    } else if (type == GGML_TYPE_Q8_0) {
        // k is a multiple of 32: one whole block, each value its byte times the scale as row_q8_0
        // computes it.
        const char* blk = (const char*)row + (k / kQ8Block) * sizeof(BlockQ8);
        uint16_t d;
        std::memcpy(&d, blk, sizeof(d));
        const __m512 scale = _mm512_set1_ps(_cvtsh_ss(d));
        lo = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)(blk + 2)))), scale);
        hi =
            _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)(blk + 18)))), scale);
    } else {
        const float* table = fp8_table(type);
        const uint8_t* s = (const uint8_t*)row + k;
        lo = _mm512_i32gather_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)s)), table, 4);
        hi = _mm512_i32gather_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(s + 16))), table, 4);
    }
}

// 32 values rounded to BF16 (values 0-15 from lo), as 16 pairs.
__attribute__((target(TAVRIN_BF16_TARGET))) inline __m512 to_bf16_pairs(__m512 lo, __m512 hi) {
    return (__m512)_mm512_cvtne2ps_pbh(hi, lo);
}

// r[i] = 16 dwords of row i -> r[c] = dword c of rows 0..15.
__attribute__((target(TAVRIN_BF16_TARGET))) inline void transpose16(__m512 (&r)[16]) {
    __m512 t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // u[4g + c] holds, in 128-bit lane l, dword 4l + c of rows 4g..4g+3.
    for (int c = 0; c < 4; ++c) {
        const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
        const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
        const __m512 w0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
        const __m512 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
        r[c] = _mm512_shuffle_f32x4(v0, w0, 0x88);
        r[c + 4] = _mm512_shuffle_f32x4(v1, w1, 0x88);
        r[c + 8] = _mm512_shuffle_f32x4(v0, w0, 0xDD);
        r[c + 12] = _mm512_shuffle_f32x4(v1, w1, 0xDD);
    }
}

// B for columns [n0, n0 + ncp) (ncp a multiple of 16) and k in [k0, k0 + kc), into dst: per group
// of 16 columns kcp / 2 rows of 16 pairs (kcp = kc rounded up to 32).
__attribute__((target(TAVRIN_BF16_TARGET))) void pack_b_bf16(uint16_t* dst, const Bf16Product& p, int64_t n0,
                                                             int64_t ncp, int64_t k0, int64_t kc, int64_t kcp) {
    for (int64_t g = 0; g < ncp / 16; ++g) {
        float* out = (float*)(dst + g * kcp * 16);
        for (int64_t kk = 0; kk < kcp; kk += 32) {
            __m512 r[16];
            for (int j = 0; j < 16; ++j) {
                const int64_t col = n0 + g * 16 + j;
                if (col >= p.n) {
                    r[j] = _mm512_setzero_ps();
                    continue;
                }
                __m512 lo, hi;
                load32(p.w + (size_t)col * p.ldw, k0 + kk, std::min<int64_t>(32, kc - kk), p.wtype, lo, hi);
                r[j] = to_bf16_pairs(lo, hi);
            }
            transpose16(r);
            for (int q = 0; q < 16; ++q) {
                _mm512_storeu_ps(out + (kk / 2 + q) * 16, r[q]);
            }
        }
    }
}

// A rows [m0, m0 + mcp) (rows past m zero) and k in [k0, k0 + kc), into dst [mcp][kcp].
__attribute__((target(TAVRIN_BF16_TARGET))) void pack_a_bf16(uint16_t* dst, const Bf16Product& p, int64_t m0,
                                                             int64_t mcp, int64_t k0, int64_t kc, int64_t kcp) {
    for (int64_t i = 0; i < mcp; ++i) {
        uint16_t* out = dst + i * kcp;
        if (m0 + i >= p.m) {
            std::memset(out, 0, (size_t)kcp * sizeof(uint16_t));
            continue;
        }
        const float* row = p.a + (m0 + i) * p.lda + k0;
        for (int64_t kk = 0; kk < kcp; kk += 32) {
            const int64_t left = kc - kk;
            const __mmask16 m_lo = left >= 16 ? (__mmask16)0xFFFF : left > 0 ? (__mmask16)((1u << left) - 1u) : 0;
            const __mmask16 m_hi = left >= 32  ? (__mmask16)0xFFFF
                                   : left > 16 ? (__mmask16)((1u << (left - 16)) - 1u)
                                               : 0;
            const __m512 lo = _mm512_maskz_loadu_ps(m_lo, row + kk);
            const __m512 hi = _mm512_maskz_loadu_ps(m_hi, row + kk + 16);
            _mm512_storeu_ps((float*)(out + kk), to_bf16_pairs(lo, hi));
        }
    }
}

// The scratch's sums of rows [m0, m0 + rows) and columns [n0, n0 + cols) into C: sum + bias, then +
// residual.
__attribute__((target(TAVRIN_BF16_TARGET))) void store_block(const float* scratch, int64_t lds, const Bf16Product& p,
                                                             int64_t m0, int64_t rows, int64_t n0, int64_t cols) {
    for (int64_t i = 0; i < rows; ++i) {
        const float* s = scratch + i * lds;
        float* c = p.c + (m0 + i) * p.ldc + n0;
        const float* r = p.res != nullptr ? p.res + (m0 + i) * p.ldc + n0 : nullptr;
        for (int64_t j = 0; j < cols; j += 16) {
            const int64_t left = cols - j;
            const __mmask16 mask = left >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << left) - 1u);
            __m512 v = _mm512_maskz_loadu_ps(mask, s + j);
            if (p.bias != nullptr) {
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, p.bias + n0 + j));
            }
            if (r != nullptr) {
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, r + j));
            }
            _mm512_mask_storeu_ps(c + j, mask, v);
        }
    }
}

}  // namespace

// The block kernels (ggml-tavrin-cpu-gemm-bf16.h), shared with the convolutions.

// The AVX-512 BF16 kernel: the scratch's [mcp][ncp] sums plus the block's products; 8 rows x 32
// columns in registers.
__attribute__((target(TAVRIN_BF16_TARGET))) void block_avx512bf16(float* scratch, int64_t lds, bool first,
                                                                  const uint16_t* abuf, const uint16_t* bbuf,
                                                                  int64_t mcp, int64_t ncp, int64_t kcp) {
    for (int64_t j = 0; j < ncp; j += 32) {
        const float* b0 = (const float*)(bbuf + (j / 16) * kcp * 16);
        const float* b1 = b0 + kcp * 8;
        for (int64_t i = 0; i < mcp; i += 8) {
            __m512 acc[8][2];
            for (int r = 0; r < 8; ++r) {
                float* s = scratch + (i + r) * lds + j;
                acc[r][0] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(s);
                acc[r][1] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(s + 16);
            }
            const uint16_t* a = abuf + i * kcp;
            for (int64_t q = 0; q < kcp / 2; ++q) {
                const __m512bh v0 = (__m512bh)_mm512_loadu_ps(b0 + q * 16);
                const __m512bh v1 = (__m512bh)_mm512_loadu_ps(b1 + q * 16);
#pragma GCC unroll 8
                for (int r = 0; r < 8; ++r) {
                    int32_t pair;
                    std::memcpy(&pair, a + r * kcp + 2 * q, sizeof(pair));
                    const __m512bh ar = (__m512bh)_mm512_set1_epi32(pair);
                    acc[r][0] = _mm512_dpbf16_ps(acc[r][0], ar, v0);
                    acc[r][1] = _mm512_dpbf16_ps(acc[r][1], ar, v1);
                }
            }
            for (int r = 0; r < 8; ++r) {
                float* s = scratch + (i + r) * lds + j;
                _mm512_storeu_ps(s, acc[r][0]);
                _mm512_storeu_ps(s + 16, acc[r][1]);
            }
        }
    }
}

namespace {

// The tile configuration: tiles 0-3 the 16 x 16 F32 sums of a 32 x 32 block of C, 4-5 the two
// 16-row halves of A (16 x 32 BF16), 6-7 the two 16-column groups of B (16 pairs x 16 columns).
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t colsb[16] = {};
    uint8_t rows[16] = {};
    TileConfig() {
        for (int t = 0; t < 8; ++t) {
            colsb[t] = 64;
            rows[t] = 16;
        }
    }
};

}  // namespace

__attribute__((target(TAVRIN_AMX_TARGET))) void block_amx(float* scratch, int64_t lds, bool first, const uint16_t* abuf,
                                                          const uint16_t* bbuf, int64_t mcp, int64_t ncp, int64_t kcp) {
    static const TileConfig config;
    _tile_loadconfig(&config);
    const size_t ldsb = (size_t)lds * sizeof(float);
    const size_t ldab = (size_t)kcp * sizeof(uint16_t);
    for (int64_t i = 0; i < mcp; i += 32) {
        for (int64_t j = 0; j < ncp; j += 32) {
            float* s = scratch + i * lds + j;
            if (first) {
                _tile_zero(0);
                _tile_zero(1);
                _tile_zero(2);
                _tile_zero(3);
            } else {
                _tile_loadd(0, s, ldsb);
                _tile_loadd(1, s + 16, ldsb);
                _tile_loadd(2, s + 16 * lds, ldsb);
                _tile_loadd(3, s + 16 * lds + 16, ldsb);
            }
            const uint16_t* a = abuf + i * kcp;
            const uint16_t* b0 = bbuf + (j / 16) * kcp * 16;
            const uint16_t* b1 = b0 + kcp * 16;
            for (int64_t kk = 0; kk < kcp; kk += 32) {
                _tile_loadd(4, a + kk, ldab);
                _tile_loadd(5, a + 16 * kcp + kk, ldab);
                _tile_loadd(6, b0 + kk * 16, 64);
                _tile_loadd(7, b1 + kk * 16, 64);
                _tile_dpbf16ps(0, 4, 6);
                _tile_dpbf16ps(1, 4, 7);
                _tile_dpbf16ps(2, 5, 6);
                _tile_dpbf16ps(3, 5, 7);
            }
            _tile_stored(0, s, ldsb);
            _tile_stored(1, s + 16, ldsb);
            _tile_stored(2, s + 16 * lds, ldsb);
            _tile_stored(3, s + 16 * lds + 16, ldsb);
        }
    }
    _tile_release();
}

namespace {

int64_t round32(int64_t v) {
    return (v + 31) & ~(int64_t)31;
}

// A row group's converted activations (uninitialised: every value read is written first).
struct Bf16RowBuffer {
    std::unique_ptr<uint16_t[]> data;
    size_t size = 0;

    uint16_t* get(size_t n) {
        if (size < n + 32) {
            data.reset();
            data.reset(new uint16_t[n + 32]);
            size = n + 32;
        }
        return (uint16_t*)(((uintptr_t)data.get() + 63) & ~(uintptr_t)63);
    }
};

struct Bf16Buffers {
    Bf16RowBuffer a;
    std::vector<uint16_t> b;
    std::vector<float> scratch;
};

Bf16Buffers& bf16_buffers() {
    static thread_local Bf16Buffers buffers;
    return buffers;
}

template <class T>
T* aligned64(std::vector<T>& v, size_t n) {
    const size_t pad = 64 / sizeof(T);
    if (v.size() < n + pad) {
        v.assign(n + pad, T{});
    }
    return (T*)(((uintptr_t)v.data() + 63) & ~(uintptr_t)63);
}

// The rows [m0, m0 + mc) of A rounded to BF16 for every k, into dst: per k block (k0 a multiple of
// kBf16KC) the rows [mcp][kcp] at dst + mcp * k0, so a 32-row panel of the block is one [32][kcp]
// run. A row group is converted once and read against all its column blocks.
void pack_a_rows(uint16_t* dst, const Bf16Product& p, int64_t m0, int64_t mcp) {
    for (int64_t k0 = 0; k0 < p.k; k0 += kBf16KC) {
        const int64_t kc = std::min<int64_t>(kBf16KC, p.k - k0);
        pack_a_bf16(dst + mcp * k0, p, m0, mcp, k0, kc, round32(kc));
    }
}

// The block of rows [m0, m0 + mc) and columns [n0, n0 + nc) of C from the group's converted rows
// (pack_a_rows). B is packed once per k block for the whole block. With one k block each 32 rows
// are stored as soon as they are summed; with several the block's sums wait in the scratch.
void run_bf16_block(const Bf16Product& p, bool amx, const uint16_t* arows, int64_t m0, int64_t mc, int64_t n0,
                    int64_t nc) {
    const int64_t mcp = round32(mc);
    const int64_t ncp = round32(nc);
    const int64_t kc_max = std::min<int64_t>(kBf16KC, round32(p.k));
    const bool one_block = p.k <= kBf16KC;
    Bf16Buffers& buf = bf16_buffers();
    uint16_t* bbuf = aligned64(buf.b, (size_t)(ncp * std::max<int64_t>(kc_max, 32)));
    float* scratch = aligned64(buf.scratch, (size_t)((one_block ? 32 : mcp) * ncp));
    if (p.k <= 0) {
        std::memset(scratch, 0, (size_t)(32 * ncp) * sizeof(float));
        for (int64_t i = 0; i < mc; i += 32) {
            store_block(scratch, ncp, p, m0 + i, std::min<int64_t>(32, mc - i), n0, nc);
        }
        return;
    }
    for (int64_t k0 = 0; k0 < p.k; k0 += kBf16KC) {
        const int64_t kc = std::min<int64_t>(kBf16KC, p.k - k0);
        const int64_t kcp = round32(kc);
        pack_b_bf16(bbuf, p, n0, ncp, k0, kc, kcp);
        if (!one_block && amx) {
            // The group's panels are one run [mcp][kcp]: one pass of the kernel over all of them.
            block_amx(scratch, ncp, k0 == 0, arows + mcp * k0, bbuf, mcp, ncp, kcp);
            continue;
        }
        for (int64_t i = 0; i < mcp; i += 32) {
            const uint16_t* abuf = arows + mcp * k0 + i * kcp;
            float* s = one_block ? scratch : scratch + i * ncp;
            if (amx) {
                block_amx(s, ncp, k0 == 0, abuf, bbuf, 32, ncp, kcp);
            } else {
                block_avx512bf16(s, ncp, k0 == 0, abuf, bbuf, 32, ncp, kcp);
            }
            if (one_block) {
                store_block(s, ncp, p, m0 + i, std::min<int64_t>(32, mc - i), n0, nc);
            }
        }
    }
    if (!one_block) {
        store_block(scratch, ncp, p, m0, mc, n0, nc);
    }
}

// BF16 values of A a thread may hold converted (a row group's rows times k): 32 MiB, so that even
// at k = 15360 groups of 1024 rows pack each weight block few times. Past kBf16KeepValues (12 MiB,
// what groups of 1024 rows at k up to 6144 need) the buffer is released after the product.
constexpr int64_t kBf16RowValues = (int64_t)16 << 20;
constexpr size_t kBf16KeepValues = (size_t)6 << 20;

// The blocks of C, row group by row group (tasks in row-major order, so a thread claiming runs of
// neighbouring tasks converts a group's rows once for several column blocks). Row groups are as
// tall as kBf16RowValues allows (up to 1024 rows, at least 128): each group packs every column's B
// once, so tall groups pack B few times. Column blocks are 256 wide, made narrower (down to 32)
// until every thread gets about three tasks, then groups shorter (down to 32 rows).
struct Bf16Grid {
    int64_t mc, nc, mb, nb;
    int64_t count() const { return mb * nb; }
};

Bf16Grid bf16_grid(const Bf16Product& p, int nth) {
    Bf16Grid g;
    const int64_t kp = std::max<int64_t>(32, round32(p.k));
    g.mc = std::min<int64_t>(round32(p.m), std::clamp<int64_t>(kBf16RowValues / kp / 32 * 32, 128, 1024));
    g.nc = std::min<int64_t>(kBf16NC, round32(p.n));
    const int64_t want = 3 * (int64_t)nth;
    auto update = [&] {
        g.mb = (p.m + g.mc - 1) / g.mc;
        g.nb = (p.n + g.nc - 1) / g.nc;
        return g.count() < want;
    };
    while (update() && g.nc > 32) {
        g.nc = round32(g.nc / 2);
    }
    while (update() && g.mc > 32) {
        g.mc = round32(g.mc / 2);
    }
    return g;
}

void release_large_rows() {
    Bf16RowBuffer& a = bf16_buffers().a;
    if (a.size > kBf16KeepValues) {
        a.data.reset();
        a.size = 0;
    }
}

// The tasks of one thread: each task's row group converted when the thread reaches it (held
// names the group in the thread's buffer, -1 none).
struct Bf16Worker {
    const Bf16Product& p;
    bool amx;
    const Bf16Grid& g;
    int64_t held = -1;
    uint16_t* arows = nullptr;

    void run(int64_t task) {
        const int64_t im = task / g.nb, in = task % g.nb;
        const int64_t m0 = im * g.mc, n0 = in * g.nc;
        const int64_t mc = std::min<int64_t>(g.mc, p.m - m0);
        if (im != held && p.k > 0) {
            const int64_t mcp = round32(mc);
            arows = bf16_buffers().a.get((size_t)(mcp * round32(p.k)));
            pack_a_rows(arows, p, m0, mcp);
            held = im;
        }
        run_bf16_block(p, amx, arows, m0, mc, n0, std::min<int64_t>(g.nc, p.n - n0));
    }
};

}  // namespace
#endif

bool bf16_product_runs() {
#if TAVRIN_GEMM_BF16
    return tavrin_cpu_active_isa() == TAVRIN_CPU_ISA_AVX512 && tavrin_cpu_bf16_active() != TAVRIN_CPU_BF16_NONE;
#else
    return false;
#endif
}

void run_bf16_product(const float* a, int64_t lda, const void* w, ggml_type wtype, size_t ldw_bytes, const float* bias,
                      const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, int ith, int nth,
                      TavrinTaskCounter* tasks) {
#if TAVRIN_GEMM_BF16
    if (m <= 0 || n <= 0) {
        return;
    }
    const Bf16Product p{a, lda, (const char*)w, wtype, ldw_bytes, bias, residual, c, ldc, m, n, k};
    const bool amx = tavrin_cpu_bf16_active() == TAVRIN_CPU_BF16_AMX;
    const Bf16Grid g = bf16_grid(p, nth);
    Bf16Worker worker{p, amx, g};
    if (tasks == nullptr) {
        for (int64_t t = g.count() * ith / nth; t < g.count() * (ith + 1) / nth; ++t) {
            worker.run(t);
        }
        release_large_rows();
        return;
    }
    int64_t begin, end;
    while (tasks->claim_run(g.count(), &begin, &end)) {
        for (int64_t t = begin; t < end; ++t) {
            worker.run(t);
        }
    }
    release_large_rows();
#else
    (void)a, (void)lda, (void)w, (void)wtype, (void)ldw_bytes, (void)bias, (void)residual, (void)c, (void)ldc, (void)m,
        (void)n, (void)k, (void)ith, (void)nth, (void)tasks;
#endif
}

}  // namespace tavrin_gemm
