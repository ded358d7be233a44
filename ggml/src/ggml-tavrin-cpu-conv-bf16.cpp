// The direct convolution's BF16 product (ggml-tavrin-cpu-conv-bf16.h) on the BF16 product's block
// kernels (ggml-tavrin-cpu-gemm-bf16.h): kernel rows converted to BF16 rows, input slivers gathered
// as for the F32 product and rounded into the pair layout, blocks of output channels x slivers
// handed out as threads come free.
#include "ggml-tavrin-cpu-conv-bf16.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ggml-tavrin-cpu-gemm-bf16.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-vexp.h"

namespace tavrin_gemm {

#if TAVRIN_GEMM_BF16

namespace {

// k values per block: the blocks are even, at most this long, and whole multiples of 32 where the
// count allows.
constexpr int64_t kConvBf16KC = 512;
// Slivers of 32 columns gathered together (their pairs stay in L2 while every row multiplies them),
// and the most a block of the product spans.
constexpr int64_t kConvBf16Slivers = 8, kConvBf16BlockSlivers = 32;
// The most BF16 values of a block's kernel rows converted once for all its groups of slivers (8 MiB);
// larger blocks convert them again for every group.
constexpr int64_t kConvBf16KernelValues = 4 << 20;

// k rounded up to the 32 values of a tile's k.
inline int64_t bf16_kpad(int64_t k) {
    return (k + 31) & ~(int64_t)31;
}

int64_t conv_bf16_kc(int64_t k) {
    const int64_t blocks = std::max<int64_t>(1, (k + kConvBf16KC - 1) / kConvBf16KC);
    return bf16_kpad((k + blocks - 1) / blocks);
}

// Blocks of up to 512 output channels (a multiple of 32) by up to kConvBf16BlockSlivers slivers,
// made narrower (down to kConvBf16Slivers), then shorter, then narrower still until every thread
// gets about three. A block converts its kernel rows and gathers its slivers once per k block.
struct ConvBf16Grid {
    int64_t mc, sc, mb, sb;
    int64_t count() const { return mb * sb; }
};

ConvBf16Grid conv_bf16_grid(int64_t m, int64_t slivers, int nth) {
    ConvBf16Grid g;
    g.mc = std::min<int64_t>(512, bf16_kpad(m));
    g.sc = std::min<int64_t>(kConvBf16BlockSlivers, slivers);
    const int64_t want = 3 * (int64_t)nth;
    auto update = [&] {
        g.mb = (m + g.mc - 1) / g.mc;
        g.sb = (slivers + g.sc - 1) / g.sc;
        return g.count() < want;
    };
    while (update() && g.sc > kConvBf16Slivers) {
        g.sc /= 2;
    }
    while (update() && g.mc > 64) {
        g.mc = std::max<int64_t>(64, bf16_kpad(g.mc / 2));
    }
    while (update() && g.sc > 1) {
        g.sc /= 2;
    }
    return g;
}

// Lanes [0, left) of 16 from lane 0 (none for left <= 0).
inline __mmask16 lanes16(int64_t left) {
    return left >= 16 ? (__mmask16)0xFFFF : left > 0 ? (__mmask16)((1u << left) - 1u) : (__mmask16)0;
}

// 32 floats (n of them valid, the rest zero) as 32 BF16 values, value i in element i.
__attribute__((target(TAVRIN_BF16_TARGET))) inline __m512i bf16_32(const float* p, int64_t n) {
    const __m512 lo = _mm512_maskz_loadu_ps(lanes16(n), p);
    const __m512 hi = _mm512_maskz_loadu_ps(lanes16(n - 16), p + 16);
    return (__m512i)_mm512_cvtne2ps_pbh(hi, lo);
}

// A sliver of 32 columns, kc rows of F32 ld floats apart, into the pair layout of the block kernels'
// B: two groups of 16 columns [kcp / 2][16][2], the second kcp * 16 values after the first; k past
// kc zero.
__attribute__((target(TAVRIN_BF16_TARGET))) void bf16_sliver_pairs(uint16_t* dst, int64_t kcp, const float* src,
                                                                   int64_t ld, int64_t kc) {
    // Word 2j of a pair row is column j of the even k, word 2j + 1 the same column of the odd k:
    // from the two rows' 32 BF16 values (first operand the even row, second the odd one).
    alignas(64) static const uint16_t kLow[32] = {0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
                                                  8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
    alignas(64) static const uint16_t kHigh[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                                   24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
    const __m512i low = _mm512_load_si512((const void*)kLow), high = _mm512_load_si512((const void*)kHigh);
    uint16_t* g0 = dst;
    uint16_t* g1 = dst + kcp * 16;
    for (int64_t q = 0; q < kcp / 2; ++q) {
        const int64_t k = 2 * q;
        const __m512i even = k < kc ? bf16_32(src + k * ld, 32) : _mm512_setzero_si512();
        const __m512i odd = k + 1 < kc ? bf16_32(src + (k + 1) * ld, 32) : _mm512_setzero_si512();
        _mm512_storeu_si512((void*)(g0 + q * 32), _mm512_permutex2var_epi16(even, low, odd));
        _mm512_storeu_si512((void*)(g1 + q * 32), _mm512_permutex2var_epi16(even, high, odd));
    }
}

// One tile's rows of finished sums (rows lds floats apart) into the output with the store's steps,
// in the order and roundings of the F32 kernels' store: bias, scale, residual, LeakyReLU.
__attribute__((target(TAVRIN_BF16_TARGET))) void store_sums(const float* sums, int64_t lds, const TileOut& t) {
    constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __mmask16 m0 = lanes16(t.nv), m1 = lanes16(t.nv - 16);
    const __m512 scale = _mm512_set1_ps(t.scale), slope = _mm512_set1_ps(t.slope), zero = _mm512_setzero_ps();
    for (int i = 0; i < t.mv; ++i) {
        const float* s = sums + i * lds;
        float* c = t.c + i * t.ldc;
        const __m512 br = _mm512_set1_ps(t.bias_row != nullptr ? t.bias_row[i] : 0.0f);
        __m512 v[2] = {_mm512_add_ps(_mm512_maskz_loadu_ps(m0, s), br),
                       _mm512_add_ps(_mm512_maskz_loadu_ps(m1, s + 16), br)};
        const float* r = t.res != nullptr ? t.res + i * t.ldr : nullptr;
        for (int h = 0; h < 2; ++h) {
            const __mmask16 m = h == 0 ? m0 : m1;
            if (t.scaled) {
                v[h] = _mm512_mul_round_ps(v[h], scale, kRound);
            }
            if (t.gain_row != nullptr) {
                v[h] = _mm512_mul_round_ps(v[h], _mm512_set1_ps(t.gain_row[i]), kRound);
            }
            if (r != nullptr) {
                v[h] =
                    _mm512_add_ps(v[h], t.res_step == 0 ? _mm512_set1_ps(r[0]) : _mm512_maskz_loadu_ps(m, r + 16 * h));
            }
            if (t.leaky) {
                // max/min give their second operand (+0) for NaN and zeros, as ggml's comparisons do.
                v[h] = _mm512_add_ps(_mm512_max_ps(v[h], zero),
                                     _mm512_mul_round_ps(slope, _mm512_min_ps(v[h], zero), kRound));
            }
            if (t.gelu) {
                v[h] = tavrin_vexp::gelu512(v[h]);
            }
            _mm512_mask_storeu_ps(c + 16 * h, m, v[h]);
        }
    }
}

// The block kernel the processor runs (AMX tiles, else AVX-512 BF16).
void bf16_block(float* scratch, int64_t lds, bool first, const uint16_t* abuf, const uint16_t* bbuf, int64_t mcp,
                int64_t ncp, int64_t kcp) {
    if (tavrin_cpu_bf16_active() == TAVRIN_CPU_BF16_AMX) {
        block_amx(scratch, lds, first, abuf, bbuf, mcp, ncp, kcp);
    } else {
        block_avx512bf16(scratch, lds, first, abuf, bbuf, mcp, ncp, kcp);
    }
}

struct ConvBf16Buffers {
    std::vector<uint16_t> a, a_all, b;
    std::vector<float> sliver, row, scratch;
    std::vector<RunK> ks;
    std::vector<RunTap> taps;
};

ConvBf16Buffers& conv_bf16_buffers() {
    static thread_local ConvBf16Buffers buffers;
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

// 32 values of a weight row from element k0 (n of them valid, the rest zero) as BF16.
__attribute__((target(TAVRIN_BF16_TARGET))) inline __m512i weight_bf16_32(const char* row, ggml_type type, int64_t k0,
                                                                          int64_t n) {
    const __mmask16 lo = lanes16(n), hi = lanes16(n - 16);
    if (type == GGML_TYPE_F32) {
        return bf16_32((const float*)row + k0, n);
    }
    const uint16_t* h = (const uint16_t*)row + k0;
    const __m256i h0 = _mm256_maskz_loadu_epi16(lo, h), h1 = _mm256_maskz_loadu_epi16(hi, h + 16);
    if (type == GGML_TYPE_BF16) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(h0), h1, 1);
    }
    return (__m512i)_mm512_cvtne2ps_pbh(_mm512_cvtph_ps(h1), _mm512_cvtph_ps(h0));
}

// Row k of the gather by runs as 32 BF16 values (zero past kc).
__attribute__((target(TAVRIN_BF16_TARGET))) inline __m512i run_row(int64_t k, int64_t kc, const RunK* ks,
                                                                   const RunTap* taps) {
    if (k >= kc) {
        return _mm512_setzero_si512();
    }
    const RunTap& tp = taps[ks[k].tap];
    const intptr_t off = (intptr_t)ks[k].off;
    const __m512 lo = _mm512_maskz_loadu_ps((__mmask16)tp.mask, (const void*)(tp.at[0] + off));
    const __m512 hi = _mm512_maskz_loadu_ps((__mmask16)(tp.mask >> 16), (const void*)(tp.at[1] + off));
    return (__m512i)_mm512_cvtne2ps_pbh(hi, lo);
}

// The gather by runs (RunK, RunTap) straight into the pair layout (bf16_sliver_pairs of the sliver
// pack_b_runs fills).
__attribute__((target(TAVRIN_BF16_TARGET))) void runs_pairs(uint16_t* dst, int64_t kcp, int64_t kc, const RunK* ks,
                                                            const RunTap* taps) {
    alignas(64) static const uint16_t kLow[32] = {0, 32, 1, 33, 2,  34, 3,  35, 4,  36, 5,  37, 6,  38, 7,  39,
                                                  8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
    alignas(64) static const uint16_t kHigh[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                                   24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
    const __m512i low = _mm512_load_si512((const void*)kLow), high = _mm512_load_si512((const void*)kHigh);
    uint16_t* g0 = dst;
    uint16_t* g1 = dst + kcp * 16;
    for (int64_t q = 0; q < kcp / 2; ++q) {
        const __m512i even = run_row(2 * q, kc, ks, taps), odd = run_row(2 * q + 1, kc, ks, taps);
        _mm512_storeu_si512((void*)(g0 + q * 32), _mm512_permutex2var_epi16(even, low, odd));
        _mm512_storeu_si512((void*)(g1 + q * 32), _mm512_permutex2var_epi16(even, high, odd));
    }
}

// The kernel rows [r0, r0 + rows) (w_row_bytes apart) over k [k0, k0 + kc) as 32 BF16 rows.
__attribute__((target(TAVRIN_BF16_TARGET))) void pack_a(uint16_t* abuf, int64_t kcp, const char* w, ggml_type wtype,
                                                        size_t w_row_bytes, int64_t r0, int64_t rows, int64_t k0,
                                                        int64_t kc) {
    for (int64_t r = 0; r < 32; ++r) {
        uint16_t* out = abuf + r * kcp;
        if (r >= rows) {
            std::memset(out, 0, (size_t)kcp * sizeof(uint16_t));
            continue;
        }
        const char* row = w + (size_t)(r0 + r) * w_row_bytes;
        for (int64_t kk = 0; kk < kcp; kk += 32) {
            _mm512_storeu_si512((void*)(out + kk), weight_bf16_32(row, wtype, k0 + kk, kc - kk));
        }
    }
}

// The direct convolution's product over rows [m0, m0 + mc) (output channels) and slivers [s0, s1)
// (32 output positions each), in groups of kConvBf16Slivers slivers whose sums stay in a scratch
// across the k blocks (in L2), then take the store's steps.
struct ConvBf16Block {
    const Product& p;
    const char* w;
    ggml_type wtype;
    size_t w_row_bytes;

    // The sums of a group of slivers [sb, se) over every k block: per k block the group's patches
    // are gathered once and every 32 kernel rows converted and multiplied with them.
    // a_all: the block's kernel rows for every k block, [k block][mcp][kcp] (blocks mcp * kcbp apart),
    // or null to convert them per group.
    void group(int64_t m0, int64_t mc, int64_t sb, int64_t se, int64_t s0, const uint16_t* a_all,
               ConvBf16Buffers& buf) const {
        const int nr = kAvx512NR;
        const int64_t kcb = conv_bf16_kc(p.k), kcbp = bf16_kpad(kcb), mcp = bf16_kpad(mc), ncp = (se - sb) * nr;
        const bool one_block = kcb >= p.k;
        uint16_t* abuf = aligned64(buf.a, (size_t)(32 * kcbp));
        uint16_t* bbuf = aligned64(buf.b, (size_t)(ncp * kcbp));
        float* sliver = aligned64(buf.sliver, (size_t)(kcb * nr));
        float* tmp = aligned64(buf.row, (size_t)kcbp);
        float* scratch = aligned64(buf.scratch, (size_t)((one_block ? 32 : mcp) * ncp));
        const bool runs = p.runs_b();
        const int64_t ntaps = runs ? p.run_taps() : 0;
        for (int64_t k0 = 0; k0 < p.k; k0 += kcb) {
            const int64_t kc = std::min(kcb, p.k - k0), kcp = bf16_kpad(kc);
            if (runs) {
                p.run_k(buf.ks.data(), k0, kc);
            }
            for (int64_t s = sb; s < se; ++s) {
                uint16_t* b = bbuf + (s - sb) * nr * kcp;
                if (runs) {
                    runs_pairs(b, kcp, kc, buf.ks.data(), buf.taps.data() + (s - s0) * ntaps);
                } else {
                    p.pack_b(sliver, nr, s, k0, kc, tmp);
                    bf16_sliver_pairs(b, kcp, sliver, nr, kc);
                }
            }
            for (int64_t i = 0; i < mcp; i += 32) {
                const int64_t rows = std::min<int64_t>(32, mc - i);
                const uint16_t* a = a_all != nullptr ? a_all + k0 / kcb * mcp * kcbp + i * kcp : abuf;
                if (a_all == nullptr) {
                    pack_a(abuf, kcp, w, wtype, w_row_bytes, m0 + i, rows, k0, kc);
                }
                float* sums = one_block ? scratch : scratch + i * ncp;
                bf16_block(sums, ncp, k0 == 0, a, bbuf, 32, ncp, kcp);
                if (one_block) {
                    store(sums, ncp, m0 + i, rows, sb, se);
                }
            }
        }
        for (int64_t i = 0; !one_block && i < mc; i += 32) {
            store(scratch + i * ncp, ncp, m0 + i, std::min<int64_t>(32, mc - i), sb, se);
        }
    }

    // Rows [i, i + rows) of a group's sums (rows ncp floats apart) into the output.
    void store(const float* sums, int64_t ncp, int64_t m0, int64_t rows, int64_t sb, int64_t se) const {
        for (int64_t s = sb; s < se; ++s) {
            TileOut t{};
            p.tile(t, kAvx512NR, m0, s);
            t.mv = (int)rows;
            t.accumulate = false;
            store_sums(sums + (s - sb) * kAvx512NR, ncp, t);
        }
    }

    void run(int64_t m0, int64_t mc, int64_t s0, int64_t s1) const {
        ConvBf16Buffers& buf = conv_bf16_buffers();
        if (p.runs_b()) {
            const int64_t ntaps = p.run_taps();
            buf.ks.resize((size_t)conv_bf16_kc(p.k));
            buf.taps.resize((size_t)((s1 - s0) * ntaps));
            for (int64_t s = s0; s < s1; ++s) {
                p.run_sliver(buf.taps.data() + (s - s0) * ntaps, s);
            }
        }
        const int64_t kcb = conv_bf16_kc(p.k), kcbp = bf16_kpad(kcb), mcp = bf16_kpad(mc);
        const int64_t kblocks = (p.k + kcb - 1) / kcb;
        uint16_t* a_all = nullptr;
        if (s1 - s0 > kConvBf16Slivers && mcp * kcbp * kblocks <= kConvBf16KernelValues) {
            a_all = aligned64(buf.a_all, (size_t)(mcp * kcbp * kblocks));
            for (int64_t k0 = 0; k0 < p.k; k0 += kcb) {
                const int64_t kc = std::min(kcb, p.k - k0), kcp = bf16_kpad(kc);
                for (int64_t i = 0; i < mcp; i += 32) {
                    pack_a(a_all + k0 / kcb * mcp * kcbp + i * kcp, kcp, w, wtype, w_row_bytes, m0 + i,
                           std::min<int64_t>(32, mc - i), k0, kc);
                }
            }
        }
        for (int64_t sb = s0; sb < s1; sb += kConvBf16Slivers) {
            group(m0, mc, sb, std::min(s1, sb + kConvBf16Slivers), s0, a_all, buf);
        }
    }
};

}  // namespace

void conv_bf16_product(const Product& p, const char* w, ggml_type wtype, size_t w_row_bytes, int ith, int nth,
                       TavrinTaskCounter* tasks) {
    if (p.m <= 0 || p.slivers <= 0 || p.k <= 0 || nth <= 0) {
        return;
    }
    const ConvBf16Grid g = conv_bf16_grid(p.m, p.slivers, nth);
    const ConvBf16Block block{p, w, wtype, w_row_bytes};
    auto run_task = [&](int64_t task) {
        const int64_t im = task / g.sb, is = task % g.sb;
        const int64_t m0 = im * g.mc, s0 = is * g.sc;
        block.run(m0, std::min(g.mc, p.m - m0), s0, std::min(p.slivers, s0 + g.sc));
    };
    if (tasks == nullptr) {
        for (int64_t t = ith; t < g.count(); t += nth) {
            run_task(t);
        }
        return;
    }
    for (int64_t t = tasks->claim(); t < g.count(); t = tasks->claim()) {
        run_task(t);
    }
}

#else

void conv_bf16_product(const Product&, const char*, ggml_type, size_t, int, int, TavrinTaskCounter*) {}

#endif

}  // namespace tavrin_gemm
