// The Winograd forms of the CPU convolution (ggml-tavrin-cpu-conv-winograd.h): three nodes, the
// input transform, the 36 or 16 products with the kernel transformed while packing, and the output
// transform with the store's steps.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ggml-tavrin-cpu-conv-winograd.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-gemm-internal.h"

namespace tavrin_gemm {

// ---------------------------------------------------------------------------------------------
// Winograd F(4x4, 3x3) or F(2x2, 3x3) convolution: three nodes (input transform, the 36 or 16
// products with the kernel transformed while packing, output transform with the store's steps). The output node keeps
// the convolution's record and sources (products, kernel, bias, residual), so the fused steps apply to it as to
// conv2d_op.

namespace {

std::atomic<bool> g_conv_direct{false};
std::atomic<int64_t> g_band_rows{0};
std::atomic<bool> g_conv3d_off{false};
// The transformed input and the products live in the graph's buffer only while the convolution
// runs. Up to this size they are made for the whole convolution at once; a larger convolution runs
// in bands of whole tile rows (the bands follow one another in the graph, each reusing the memory
// of the one before): bands of kWinogradBandBytes, larger ones up to kWinogradBandMaxBytes where
// that keeps the count within kWinogradMaxBands. Every band adds three nodes to the graph, so a
// convolution that would need more bands than that (images far above the networks' sizes) and one
// whose single tile row is too large take the direct form (no extra memory).
constexpr int64_t kWinogradMaxBytes = 160ll << 20;
constexpr int64_t kWinogradBandBytes = 32ll << 20;
constexpr int64_t kWinogradBandMaxBytes = 64ll << 20;
constexpr int64_t kWinogradMaxBands = 32;
// A 3-D convolution's bands are whole tile rows of every frame together (its transformed input
// holds every frame once); a band of one tile row larger than this takes the per-tap form.
constexpr int64_t kWinogradBand3dBytes = 96ll << 20;
constexpr int64_t kWinogradBand3dMaxBytes = 256ll << 20;
constexpr int64_t kWinogradMaxBands3d = 64;

// The tile side of transformed tensors with this many planes ((m + 2)^2).
int winograd_tile(int64_t planes) {
    return planes == 16 ? 2 : 4;
}

// Tiles per block of a 2-D convolution's transformed input: the active micro-kernel's sliver width
// where it is narrower than the widest (AVX2's 16), so every sliver is kc consecutive rows the
// kernel reads in place; 32 for the AVX-512 kernel and for the scalar one (8 wide), which reads a
// quarter of each block row. A 3-D convolution's blocks are always 32 wide (kWinograd3dBlock).
int winograd_block() {
    return pick_kernel().nr == kAvx2NR ? kAvx2NR : TAVRIN_WINOGRAD_MAX_BLOCK;
}

// Bytes of the transformed input (in blocks of `block` tiles) and the products of `tiles` tiles.
int64_t winograd_bytes(int m, int64_t ic, int64_t oc, int64_t tiles, int block) {
    return (int64_t)(m + 2) * (m + 2) * 4 * (ic * tavrin_winograd_blocked_tiles(tiles, block) + oc * tiles);
}

tavrin_winograd_geometry winograd_geometry(const ggml_tensor* x, int m, int p0, int p1, int up_shift, int block) {
    tavrin_winograd_geometry g{};
    g.m = m;
    g.block = block;
    g.iw = x->ne[0] << up_shift;
    g.ih = x->ne[1] << up_shift;
    g.ic = x->ne[2];
    g.batch = x->ne[3];
    g.nb1 = x->nb[1];
    g.nb2 = x->nb[2];
    g.nb3 = x->nb[3];
    g.p0 = p0;
    g.p1 = p1;
    g.up_shift = up_shift;
    g.avx512 = pick_kernel().isa == TAVRIN_CPU_ISA_AVX512;
    g.avx2 = pick_kernel().isa == TAVRIN_CPU_ISA_AVX2;
    tavrin_winograd_setup(&g);
    return g;
}

void winograd_input_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::winograd_input::tasks.first, nth);
    const int32_t* op = dst->op_params + tavrin_slots::winograd_input::geometry.first;
    const int32_t mode = dst->op_params[tavrin_slots::winograd_input::mode.first];
    // The block width is the one the graph was built with: dst is F32 [NB * IC, blocks, planes].
    const int block = (int)(dst->ne[0] / dst->src[0]->ne[2]);
    tavrin_winograd_geometry g = winograd_geometry(dst->src[0], winograd_tile(dst->ne[2]), op[0], op[1], op[2], block);
    g.reflect = (mode & tavrin_slots::winograd_input::kReflect) != 0;
    if ((mode & tavrin_slots::winograd_input::kItemBand) != 0) {
        tavrin_winograd_item_band(&g, op[3], op[4]);
    } else if (op[4] > 0) {
        tavrin_winograd_band(&g, op[3], op[4]);
    }
    int64_t i0, i1;
    while (tasks.claim_run(tavrin_winograd_input_items(&g), &i0, &i1)) {
        tavrin_winograd_input_transform(&g, (const float*)dst->src[0]->data, (float*)dst->data, i0, i1);
    }
}

// The nonzero coefficients of a plane and their taps ([9][n]), in tap order.
struct PlaneTaps {
    float c[9];
    const float* g[9];
    int n = 0;
    PlaneTaps() = default;
    PlaneTaps(const float* coef, const float* taps, int64_t len) {
        for (int tap = 0; tap < 9; ++tap) {
            if (coef[tap] != 0.0f) {
                c[n] = coef[tap];
                g[n] = taps + tap * len;
                ++n;
            }
        }
    }
};

// u[kk] = sum over the nonzero coef[t] of coef[t] * taps[t][kk] (taps [9][n]) for kk in [kk, n),
// the terms in tap order, each product and sum rounded (no contraction in this file): a piece of
// one panel's kernel rows of one plane. The vector forms sum a few registers of values over every
// tap before storing them, in the same order, so they give the same bits.
void combine_taps_impl(const PlaneTaps& p, int64_t kk, int64_t n, float* u) {
    for (; kk < n; ++kk) {
        float acc = p.n > 0 ? p.c[0] * p.g[0][kk] : 0.0f;
        for (int j = 1; j < p.n; ++j) {
            acc += p.c[j] * p.g[j][kk];
        }
        u[kk] = acc;
    }
}

#if TAVRIN_GEMM_X86
__attribute__((target("avx512f"))) void combine_taps_avx512(const PlaneTaps& p, int64_t kk, int64_t n, float* u) {
    for (; p.n > 0 && kk + 32 <= n; kk += 32) {
        __m512 c = _mm512_set1_ps(p.c[0]);
        __m512 a0 = _mm512_mul_ps(c, _mm512_loadu_ps(p.g[0] + kk));
        __m512 a1 = _mm512_mul_ps(c, _mm512_loadu_ps(p.g[0] + kk + 16));
        for (int j = 1; j < p.n; ++j) {
            c = _mm512_set1_ps(p.c[j]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(c, _mm512_loadu_ps(p.g[j] + kk)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(c, _mm512_loadu_ps(p.g[j] + kk + 16)));
        }
        _mm512_storeu_ps(u + kk, a0);
        _mm512_storeu_ps(u + kk + 16, a1);
    }
    combine_taps_impl(p, kk, n, u);
}
// Eight registers of sums at a time: each plane's sum is a chain of additions, so it takes
// several chains to keep the adders busy.
__attribute__((target("avx2"))) void combine_taps_avx2(const PlaneTaps& p, int64_t kk, int64_t n, float* u) {
    constexpr int R = 8;
    for (; p.n > 0 && kk + 8 * R <= n; kk += 8 * R) {
        __m256 c = _mm256_set1_ps(p.c[0]);
        __m256 acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_mul_ps(c, _mm256_loadu_ps(p.g[0] + kk + 8 * r));
        }
        for (int j = 1; j < p.n; ++j) {
            c = _mm256_set1_ps(p.c[j]);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(c, _mm256_loadu_ps(p.g[j] + kk + 8 * r)));
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(u + kk + 8 * r, acc[r]);
        }
    }
    for (; p.n > 0 && kk + 8 <= n; kk += 8) {
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(p.c[0]), _mm256_loadu_ps(p.g[0] + kk));
        for (int j = 1; j < p.n; ++j) {
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(p.c[j]), _mm256_loadu_ps(p.g[j] + kk)));
        }
        _mm256_storeu_ps(u + kk, acc);
    }
    combine_taps_impl(p, kk, n, u);
}
#endif

void combine_taps(tavrin_cpu_isa isa, const PlaneTaps& p, int64_t kk, int64_t n, float* u) {
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        combine_taps_avx512(p, kk, n, u);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        combine_taps_avx2(p, kk, n, u);
        return;
    }
#endif
    (void)isa;
    combine_taps_impl(p, kk, n, u);
}

// Values of a panel's taps the planes of one row of G combine before the next piece: the nine taps'
// pieces (9 KiB) stay in L1 while each of the row's planes reads them, where a whole chunk's taps
// read plane after plane came from L3.
constexpr int64_t kCombineBlock = 256;

// t[tap][kk] = g[kk * stride + tap] for kc input channels of one kernel row (9 taps each, each
// channel's taps `stride` values apart: 9 for a 2-D kernel, 9 KT for one temporal tap of a 3-D one).
__attribute__((always_inline)) inline void split_taps_impl(const float* g, int64_t kc, int64_t stride, float* t) {
    for (int tap = 0; tap < 9; ++tap) {
        float* dst = t + tap * kc;
        for (int64_t kk = 0; kk < kc; ++kk) {
            dst[kk] = g[kk * stride + tap];
        }
    }
}

#if TAVRIN_GEMM_X86
__attribute__((target("avx512f"))) void split_taps_avx512(const float* g, int64_t kc, int64_t stride, float* t) {
    split_taps_impl(g, kc, stride, t);
}
__attribute__((target("avx2"))) void split_taps_avx2(const float* g, int64_t kc, int64_t stride, float* t) {
    split_taps_impl(g, kc, stride, t);
}
#endif

void split_taps(tavrin_cpu_isa isa, const float* g, int64_t kc, int64_t stride, float* t) {
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        split_taps_avx512(g, kc, stride, t);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        split_taps_avx2(g, kc, stride, t);
        return;
    }
#endif
    (void)isa;
    split_taps_impl(g, kc, stride, t);
}

// The blocks of a 3-D convolution's transformed input: as wide as the widest kernel's slivers,
// which narrower kernels read part of.
constexpr int kWinograd3dBlock = TAVRIN_WINOGRAD_MAX_BLOCK;
static_assert(kWinograd3dBlock == kMaxNR && kWinograd3dBlock % kAvx512NR == 0, "sliver width");

// dst[kk][nr] = b[kk * nb + c]: kc rows of a sliver narrower than its block (nb floats a row), the
// rows of the sliver read next (`ahead`, or null) asked for on the way: the products between two
// copies give them time to arrive.
void copy_sliver(const float* b, int64_t nb, int nr, int64_t kc, float* dst, const float* ahead) {
    for (int64_t kk = 0; kk < kc; ++kk) {
        if (ahead != nullptr) {
            __builtin_prefetch(ahead + kk * nb, 0, 2);
        }
        std::memcpy(dst + kk * nr, b + kk * nb, (size_t)nr * sizeof(float));
    }
}

// dst[kk][c] = column col + c of rows [k0, k0 + kc) of a plane of V (blocks of nb columns, vtiles
// columns in all), zero past the last: a sliver wider than the blocks (a kernel other than the
// one the graph was built for).
void gather_wide_sliver(const float* ve, int64_t ic, int64_t nb, int64_t vtiles, int64_t col, int nr, int64_t k0,
                        int64_t kc, float* dst) {
    for (int64_t kk = 0; kk < kc; ++kk) {
        for (int c = 0; c < nr; c += (int)nb) {
            const int64_t j = col + c;
            float* d = dst + kk * nr + c;
            if (j < vtiles) {
                std::memcpy(d, ve + j / nb * ic * nb + (k0 + kk) * nb, (size_t)nb * sizeof(float));
            } else {
                std::memset(d, 0, (size_t)nb * sizeof(float));
            }
        }
    }
}

// Planes of one row of G at most (F(4x4)'s six): the kernel transform makes a row's planes together.
constexpr int kRowPlanes = 6;

// k values per block of the Winograd products.
constexpr int64_t kKCWinograd = 384;
// Panels whose kernel rows are transformed together: about 96 rows (16 panels of the 6-row kernel;
// the 14-row kernel keeps 4). Every plane's transformed input is read again for each chunk, so short
// chunks cost memory traffic: with four threads the SD 1.x UNet's rectangles at its 64x64 and 32x32
// levels are one chunk each, where chunks of 48 rows read every sliver twice (about 10 % more time).
// The taps are combined from L1 a piece at a time (kCombineBlock), so they need not stay in L2.
constexpr int64_t kWinogradChunkRows = 96;
inline int64_t winograd_chunk_panels(int mr) {
    return mr >= kAvx512MR ? 4 : std::max<int64_t>(4, kWinogradChunkRows / mr);
}

// Even k blocks of at most kKCWinograd values: their size.
int64_t winograd_kc(int64_t ic) {
    const int64_t kblocks = (ic + kKCWinograd - 1) / kKCWinograd;
    return (ic + kblocks - 1) / kblocks;
}

// The kernel transform of one chunk of panels [pb, pb + pc) over the k block [k0, k0 + kc): each
// panel's kernel rows widened and split by tap ([mr][9][kc] in `rowtaps`), then every tap's rows
// transposed into panel order once (`taps`: [pc][9][kc][mr], rows past the kernel zero); per row a
// of G each panel's combinations of the 9 taps for the planes e = a * A + b are written straight into
// their A panels dst(e, q) ([kc][mr]; the combination is per value, so it commutes with the
// transposition; the A planes of a row need A places at once), and `plane(e)` called. A 3-D
// kernel (kt temporal taps, each channel's kt x 9 values together) gives temporal tap `tap`'s
// transform; `wide` holds kt x 9 x kc floats.
template <class Dst, class Plane>
void winograd_kernel_chunk(const KernelInfo& kern, int planes, const char* w, ggml_type wtype, int64_t ic, int64_t oc,
                           int64_t pb, int64_t pc, int64_t k0, int64_t kc, float* taps, float* rowtaps, float* wide,
                           Dst&& dst, Plane&& plane, int64_t kt = 1, int64_t tap = 0) {
    const int mr = kern.mr;
    const RowToF32 to_f32 = row_converter(wtype, kern.isa);
    const RowSource f32_rows = row_source(GGML_TYPE_F32, kern.isa);
    const size_t row_bytes = ggml_row_size(wtype, 9 * kt * ic);
    const size_t k_offset = ggml_row_size(wtype, 9 * kt * k0);
    const int m = winograd_tile(planes), side = m + 2;
    const int64_t row0 = pb * mr;
    const int64_t rows = std::min<int64_t>(pc * mr, oc - row0);
    const int64_t panel_taps = 9 * kc * mr;
    for (int64_t q = 0; q < pc; ++q) {
        const int nrows = (int)std::min<int64_t>(mr, rows - q * mr);
        for (int i = 0; i < nrows; ++i) {
            to_f32(w + (size_t)(row0 + q * mr + i) * row_bytes + k_offset, wide, 9 * kt * kc);
            split_taps(kern.isa, wide + 9 * tap, kc, 9 * kt, rowtaps + i * 9 * kc);
        }
        for (int j = 0; j < 9; ++j) {
            const void* src[kMaxNR];
            for (int i = 0; i < nrows; ++i) {
                src[i] = rowtaps + (i * 9 + j) * kc;
            }
            pack_rows_transposed(taps + q * panel_taps + j * kc * mr, mr, nrows, src, f32_rows, 0, kc, wide);
        }
    }
    const float(*coef)[9] = tavrin_winograd_kernel_coefficients(m);
    const int64_t len = kc * mr;
    for (int a = 0; a < side; ++a) {
        for (int64_t q = 0; q < pc; ++q) {
            PlaneTaps p[kRowPlanes];
            for (int b = 0; b < side; ++b) {
                p[b] = PlaneTaps(coef[a * side + b], taps + q * panel_taps, len);
            }
            for (int64_t k = 0; k < len; k += kCombineBlock) {
                for (int b = 0; b < side; ++b) {
                    combine_taps(kern.isa, p[b], k, std::min(len, k + kCombineBlock), dst(a * side + b, q));
                }
            }
        }
        for (int b = 0; b < side; ++b) {
            plane(a * side + b);
        }
    }
}

// Where a stored kernel transform keeps the A panel of plane e, k block from k0 (kc values) and
// panel p: per plane every k block's panels one after the other, each [kc][mr].
inline int64_t stored_panel(int64_t e, int64_t panels, int mr, int64_t ic, int64_t k0, int64_t kc, int64_t p) {
    return e * panels * mr * ic + panels * mr * k0 + p * mr * kc;
}

// Rows of a stored kernel transform: enough for the panels of any micro-kernel.
inline int64_t stored_rows(int64_t oc) {
    return oc + kMaxNR;
}

// M[e][OC][T] = U[e][OC][IC] V[e][IC][T] for the (m + 2)^2 planes e. Without a stored kernel
// transform `u`, U is made from the 3x3 kernel while packing: per k block the thread widens its
// kernel rows and splits them by tap once, and each plane's A panels are that plane's combination
// of the 9 taps. This is the rectangle of panels [pm0, pm1) x slivers [s0, s1) for all planes.
void winograd_rect(const KernelInfo& kern, int planes, const float* v, int64_t nb, const char* w, ggml_type wtype,
                   const float* u, int64_t ic, int64_t oc, int64_t tiles, float* m, int64_t pm0, int64_t pm1,
                   int64_t s0, int64_t s1) {
    const int mr = kern.mr, nr = kern.nr;
    const int64_t kc_max = winograd_kc(ic);
    const int64_t chunk_panels = winograd_chunk_panels(mr);
    const int64_t chunk_rows = chunk_panels * mr;
    const int64_t panels = (oc + mr - 1) / mr;
    const int64_t vtiles = tavrin_winograd_blocked_tiles(tiles, (int)nb);
    const int64_t plane_v = ic * vtiles, plane_m = oc * tiles;
    const int side = winograd_tile(planes) + 2;
    float* bbuf = PackBuffers::aligned(thread_buffers().b, (size_t)(kMaxNR * kc_max));

    for (int64_t k0 = 0; k0 < ic; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, ic - k0);
        // Chunks of a few panels, so their taps stay in L2 while every plane combines them; as
        // even as their count allows (a short last chunk would read the input for little work).
        // A stored kernel transform needs no taps: every panel is one chunk, so each sliver of
        // the transformed input is read once per plane.
        const int64_t nchunks = u != nullptr ? 1 : (pm1 - pm0 + chunk_panels - 1) / chunk_panels;
        for (int64_t ci = 0; ci < nchunks; ++ci) {
            const int64_t pb = pm0 + (pm1 - pm0) * ci / nchunks;
            const int64_t pc = pm0 + (pm1 - pm0) * (ci + 1) / nchunks - pb;
            const int64_t row0 = pb * mr;
            const int64_t rows = std::min<int64_t>(pc * mr, oc - row0);
            // The products of plane e, A panel q at a(q).
            const auto products = [&](int e, auto&& a) {
                // The transformed input is stored as slivers already ([block][ic][nb] per plane):
                // a kernel as wide as a block reads B in place as a packed sliver. A narrower one
                // (the scalar kernel) would read nr of every block row's nb floats, lines whose
                // rest the next sliver needs, which then leave L1 before the chunk's next panel
                // reads them again: the sliver is copied to consecutive rows once for the chunk's
                // panels (read in place by a chunk of one). A wider one gathers its blocks.
                const float* ve = v + e * plane_v;
                float* me = m + e * plane_m;
                for (int64_t s = s0; s < s1; ++s) {
                    const int64_t col = s * nr;
                    const float* b = ve + col / nb * ic * nb + k0 * nb + col % nb;
                    int64_t ldb = nr == nb ? 0 : nb;
                    if (nr > nb) {
                        gather_wide_sliver(ve, ic, nb, vtiles, col, nr, k0, kc, bbuf);
                        b = bbuf;
                        ldb = 0;
                    } else if (nr < nb && pc > 1) {
                        const int64_t next = col + nr;
                        const float* ahead = s + 1 < s1 ? ve + next / nb * ic * nb + k0 * nb + next % nb : nullptr;
                        copy_sliver(b, nb, nr, kc, bbuf, ahead);
                        b = bbuf;
                        ldb = 0;
                    }
                    // Read in place, the next sliver of the plane (or the next plane's first) is
                    // asked for into L2 a piece before each panel's products: its first panel
                    // then finds it there rather than in L3 or memory. A packed sliver's k rows
                    // are one cache line each.
                    const float* ahead = nullptr;
                    if (ldb == 0 && b != bbuf) {
                        ahead = s + 1 < s1       ? b + ic * nb
                                : e + 1 < planes ? v + (e + 1) * plane_v + s0 * ic * nb + k0 * nb
                                                 : nullptr;
                    }
                    for (int64_t q = 0; q < pc; ++q) {
                        if (ahead != nullptr) {
                            for (int64_t kk = kc * q / pc; kk < kc * (q + 1) / pc; ++kk) {
                                __builtin_prefetch(ahead + kk * nb, 0, 2);
                            }
                        }
                        TileOut t{};
                        t.c = me + (row0 + q * mr) * tiles + col;
                        t.ldc = tiles;
                        t.mv = (int)std::min<int64_t>(mr, rows - q * mr);
                        t.nv = (int)std::min<int64_t>(nr, tiles - col);
                        t.accumulate = k0 > 0;
                        t.ldb = ldb;
                        kern.fn(kc, a(q), b, t);
                    }
                }
            };
            if (u != nullptr) {
                for (int e = 0; e < planes; ++e) {
                    products(e, [&](int64_t q) { return u + stored_panel(e, panels, mr, ic, k0, kc, pb + q); });
                }
                continue;
            }
            // A chunk's kernel rows split by tap in panel order [pc][9][kc][mr], one panel's rows
            // split by tap [mr][9][kc], the widened row segment [9 * kc], and the A panels of one
            // row of G's planes.
            PackBuffers& buf = thread_buffers();
            float* taps = PackBuffers::aligned(buf.tmp, (size_t)((chunk_rows + mr) * 9 * kc_max + 9 * kc_max + 16));
            float* rowtaps = taps + chunk_rows * 9 * kc_max;
            float* wide = rowtaps + mr * 9 * kc_max;
            float* abuf = PackBuffers::aligned(buf.a, (size_t)(kRowPlanes * chunk_rows * kc_max));
            const auto panel = [&](int e, int64_t q) { return abuf + (e % side) * chunk_rows * kc_max + q * mr * kc; };
            winograd_kernel_chunk(kern, planes, w, wtype, ic, oc, pb, pc, k0, kc, taps, rowtaps, wide, panel,
                                  [&](int e) { products(e, [&](int64_t q) { return panel(e, q); }); });
        }
    }
}

// The products' rectangles are handed out as threads come free. A rectangle sharing its panels
// with another transforms the same kernel rows again (unless the transform is stored), and one
// sharing its slivers reads the same transformed input again; the grid weighs the two (a kernel
// row costs a combination of taps per plane, a sliver column a read from memory).
void winograd_products(int planes, const float* v, int64_t nb, const char* w, ggml_type wtype, const float* u,
                       int64_t ic, int64_t oc, int64_t tiles, float* m, int ith, int nth, TavrinTaskCounter& tasks) {
    const KernelInfo kern = pick_kernel();
    const int mr = kern.mr, nr = kern.nr;
    const int64_t panels = (oc + mr - 1) / mr, slivers = (tiles + nr - 1) / nr;
    if (ic <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    int tm, tn;
    split_grid(panels, slivers, mr, nr, nth * kTavrinTasksPerThread, 0.3, &tm, &tn);
    for (int64_t part = tasks.claim(); part < (int64_t)tm * tn; part = tasks.claim()) {
        int64_t pm0, pm1, s0, s1;
        if (grid_rect(part, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            winograd_rect(kern, planes, v, nb, w, wtype, u, ic, oc, tiles, m, pm0, pm1, s0, s1);
        }
    }
}

// The stored kernel transform of a convolution in bands, made once for all its bands: the A panels
// every band's products read, the same values the products would pack themselves.
void winograd_kernel_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    const ggml_tensor* w = dst->src[0];
    const int planes = (int)dst->ne[2];
    const int64_t ic = w->ne[2], oc = w->ne[3];
    const KernelInfo kern = pick_kernel();
    const int mr = kern.mr;
    const int64_t chunk_panels = winograd_chunk_panels(mr);
    const int64_t panels = (oc + mr - 1) / mr, chunks = (panels + chunk_panels - 1) / chunk_panels;
    const int64_t kc_max = winograd_kc(ic), kblocks = (ic + kc_max - 1) / kc_max;
    const int64_t chunk_rows = chunk_panels * mr;
    PackBuffers& buf = thread_buffers();
    float* taps = PackBuffers::aligned(buf.tmp, (size_t)((chunk_rows + mr) * 9 * kc_max + 9 * kc_max + 16));
    float* rowtaps = taps + chunk_rows * 9 * kc_max;
    float* wide = rowtaps + mr * 9 * kc_max;
    float* u = (float*)dst->data;
    tavrin_claim_runs(
        dst->op_params + tavrin_slots::winograd_kernel::tasks.first, nth, kblocks * chunks, [&](int64_t item) {
            const int64_t k0 = item / chunks * kc_max, kc = std::min(kc_max, ic - k0);
            const int64_t pb = item % chunks * chunk_panels;
            const int64_t pc = std::min<int64_t>(chunk_panels, panels - pb);
            winograd_kernel_chunk(
                kern, planes, (const char*)w->data, w->type, ic, oc, pb, pc, k0, kc, taps, rowtaps, wide,
                [&](int e, int64_t q) { return u + stored_panel(e, panels, mr, ic, k0, kc, pb + q); }, [](int) {});
        });
}

void winograd_product_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::winograd_products::tasks.first, nth);
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const ggml_tensor* u = dst->src[2];
    // V is F32 [NB * IC, blocks, planes].
    winograd_products((int)v->ne[2], (const float*)v->data, v->ne[0] / w->ne[2], (const char*)w->data, w->type,
                      u ? (const float*)u->data : nullptr, w->ne[2], w->ne[3], dst->ne[0], (float*)dst->data, ith, nth,
                      tasks);
}

}  // namespace

namespace {

// Tile rows per band for the convolution (all of them when it fits whole), 0 when even a band of
// the least useful size does not fit.
int64_t winograd_band_rows(const tavrin_winograd_geometry& g, int64_t ic, int64_t oc) {
    const int64_t forced = g_band_rows.load(std::memory_order_relaxed);
    if (forced > 0) {
        return std::min(forced, g.rows);
    }
    if (winograd_bytes(g.m, ic, oc, g.tiles, g.block) <= kWinogradMaxBytes) {
        return g.rows;
    }
    if (forced < 0) {
        return 0;
    }
    // Bands as even as the budget allows, each of at least 64 tiles.
    const int64_t budget =
        std::min(kWinogradBandMaxBytes,
                 std::max(kWinogradBandBytes, winograd_bytes(g.m, ic, oc, g.tiles, g.block) / kWinogradMaxBands));
    int64_t rows = 0;
    while (rows < g.rows && winograd_bytes(g.m, ic, oc, (rows + 1) * g.tw, g.block) <= budget) {
        ++rows;
    }
    if (rows == 0 || rows * g.tw < 64) {
        return 0;
    }
    const int64_t bands = (g.rows + rows - 1) / rows;
    if (bands > kWinogradMaxBands) {
        return 0;
    }
    return (g.rows + bands - 1) / bands;
}

}  // namespace

namespace {

// The tiles the Winograd form of tile side m needs to pay. With 256 channels or more a side the
// products outweigh the transforms already at 32 tiles: the SD 1.x UNet's 16x16 level at batch 2
// runs F(4x4) rather than F(2x2), and its 8x8 level F(2x2) rather than the direct form with the
// narrower kernels (not measured with the AVX-512 one), each about 20 % faster on Zen 3.
int64_t winograd_min_tiles(int m, int64_t ic, int64_t oc) {
    const bool wide = ic >= 256 && oc >= 256;
    return wide && (m == 4 || pick_kernel().isa != TAVRIN_CPU_ISA_AVX512) ? 32 : 64;
}

}  // namespace

// The tile side (4, else 2) for a 3x3 kernel, stride and dilation 1, padding up to 2, enough
// channels and tiles for the transforms to pay, and the transformed tensors within
// kWinogradMaxBytes; 0 for the direct convolution.
int winograd_fits(const ggml_tensor* x, const ggml_tensor* w, int s0, int s1, int p0, int p1, int d0, int d1,
                  int up_shift) {
    if (g_conv_direct.load(std::memory_order_relaxed) || w->ne[0] != 3 || w->ne[1] != 3 || s0 != 1 || s1 != 1 ||
        d0 != 1 || d1 != 1 || p0 > 2 || p1 > 2) {
        return 0;
    }
    const int64_t ic = w->ne[2], oc = w->ne[3];
    if (ic < 16 || oc < 16) {
        return 0;
    }
    for (int m : {4, 2}) {
        const tavrin_winograd_geometry g = winograd_geometry(x, m, p0, p1, up_shift, winograd_block());
        if (g.ow > 0 && g.oh > 0 && g.tiles >= winograd_min_tiles(m, ic, oc) && winograd_band_rows(g, ic, oc) > 0) {
            return m;
        }
    }
    return 0;
}

namespace {

// The output transform of products `mt` (the whole convolution, or the band of tile rows from
// row0 when `banded`; with `item_band` the band of tile rows from row0 of every item) into dst,
// with the store's steps.
void winograd_output(ggml_tensor* dst, const ggml_tensor* mt, const ggml_tensor* b, const ggml_tensor* r, bool banded,
                     int64_t row0, int nth, bool item_band = false) {
    // The output node keeps a convolution's record, task counters included.
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::conv::tasks.first, nth);
    tavrin_winograd_geometry g{};
    g.m = winograd_tile(mt->ne[2]);
    g.avx512 = pick_kernel().isa == TAVRIN_CPU_ISA_AVX512;
    g.avx2 = pick_kernel().isa == TAVRIN_CPU_ISA_AVX2;
    g.batch = dst->ne[3];
    g.ow = dst->ne[0];
    g.oh = dst->ne[1];
    tavrin_winograd_tile_grid(&g);
    if (item_band) {
        tavrin_winograd_item_band(&g, row0, mt->ne[0] / (g.tw * g.batch));
    } else if (banded) {
        tavrin_winograd_band(&g, row0, mt->ne[0] / g.tw);
    }
    const int32_t post = dst->op_params[tavrin_slots::conv::post.first];
    tavrin_winograd_store s{};
    s.bias = b ? (const float*)b->data : nullptr;
    s.res = r ? (const float*)r->data : nullptr;
    s.res_per_channel = r != nullptr && !ggml_are_same_shape(r, dst);
    s.scaled = (post & tavrin_slots::conv::kPostScaled) != 0;
    s.leaky = (post & tavrin_slots::conv::kPostLeaky) != 0;
    std::memcpy(&s.scale, dst->op_params + tavrin_slots::conv::scale.first, sizeof(float));
    std::memcpy(&s.slope, dst->op_params + tavrin_slots::conv::slope.first, sizeof(float));
    int64_t i0, i1;
    while (tasks.claim_run(tavrin_winograd_output_items(&g, dst->ne[2]), &i0, &i1)) {
        tavrin_winograd_output_transform(&g, dst->ne[2], (const float*)mt->data, &s, (float*)dst->data, i0, i1);
    }
}

// The first node of a convolution in bands: only its output's memory, which the bands' output
// nodes write in place.
void winograd_band_start_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)dst;
    (void)ith;
    (void)nth;
    (void)userdata;
}

}  // namespace

void winograd_output_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    winograd_output(dst, dst->src[0], dst->src[2], dst->src[3], false, 0, nth);
}

// A band's output node: sources the output so far (written in place), the band's products, the
// kernel, bias and residual. Its band starts where the bands before it in the chain end.
void winograd_band_output_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    const ggml_tensor* mt = dst->src[1];
    const int64_t m = winograd_tile(mt->ne[2]);
    const int64_t tw = (dst->ne[0] + m - 1) / m;
    int64_t row0 = 0;
    for (const ggml_tensor* t = dst->src[0]; tavrin_custom_op_fun(t) == winograd_band_output_op; t = t->src[0]) {
        row0 += t->src[1]->ne[0] / tw;
    }
    winograd_output(dst, mt, dst->src[3], dst->src[4], true, row0, nth);
}

namespace {

// The transformed input and the products of the band [row0, row0 + rows) (rows 0: every tile).
ggml_tensor* winograd_band_products(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* u,
                                    const tavrin_winograd_geometry& g, int p0, int p1, int up_shift, int64_t row0,
                                    int64_t rows) {
    const int64_t ic = w->ne[2], oc = w->ne[3];
    const int64_t planes = (int64_t)(g.m + 2) * (g.m + 2);
    const int64_t tiles = rows > 0 ? rows * g.tw : g.tiles;
    // F32 [NB * IC, blocks of NB tiles, (m + 2)^2]: the transformed input.
    ggml_tensor* v =
        ggml_custom_4d(ctx, GGML_TYPE_F32, g.block * ic, tavrin_winograd_blocked_tiles(tiles, g.block) / g.block,
                       planes, 1, &x, 1, winograd_input_op, GGML_N_TASKS_MAX, nullptr);
    GGML_ASSERT(row0 <= INT32_MAX && rows <= INT32_MAX);
    const int32_t in_params[tavrin_slots::winograd_input::geometry.count] = {p0, p1, up_shift, (int32_t)row0,
                                                                             (int32_t)rows};
    std::memcpy(v->op_params + tavrin_slots::winograd_input::geometry.first, in_params, sizeof(in_params));
    // F32 [T, OC, (m + 2)^2]: the products.
    ggml_tensor* vw[3] = {v, w, u};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, tiles, oc, planes, 1, vw, u ? 3 : 2, winograd_product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace

ggml_tensor* winograd_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int m, int p0, int p1,
                              int up_shift, const WinogradStore& store) {
    const int64_t ic = w->ne[2], oc = w->ne[3];
    const tavrin_winograd_geometry g = winograd_geometry(x, m, p0, p1, up_shift, winograd_block());
    const int64_t band = winograd_band_rows(g, ic, oc);
    GGML_ASSERT(band > 0);
    ggml_tensor* y;
    if (band >= g.rows) {
        ggml_tensor* args[4] = {winograd_band_products(ctx, x, w, nullptr, g, p0, p1, up_shift, 0, 0), w, b, store.r};
        const int nargs = store.r != nullptr ? 4 : b != nullptr ? 3 : 2;
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.ow, g.oh, oc, g.batch, args, nargs, winograd_output_op,
                           GGML_N_TASKS_MAX, nullptr);
    } else {
        // Band after band: each band's output node writes its rows into the output in place and
        // reads the output so far first, so the graph runs the bands in order and the memory of a
        // band's transformed tensors is free again before the next band's are made.
        // The first node reads x (and does nothing with it), so the graph places it after x is made
        // and not at its start, where the output's memory would be held through every node before.
        y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.ow, g.oh, oc, g.batch, &x, 1, winograd_band_start_op, GGML_N_TASKS_MAX,
                           nullptr);
        // The kernel transform is made once for all bands (the products would otherwise make it
        // again in every band): F32 [IC, rows, (m + 2)^2], the A panels of the active micro-kernel.
        ggml_tensor* u = ggml_custom_4d(ctx, GGML_TYPE_F32, ic, stored_rows(oc), (int64_t)(m + 2) * (m + 2), 1, &w, 1,
                                        winograd_kernel_op, GGML_N_TASKS_MAX, nullptr);
        const int64_t bands = (g.rows + band - 1) / band;
        for (int64_t i = 0; i < bands; ++i) {
            const int64_t row0 = g.rows * i / bands, row1 = g.rows * (i + 1) / bands;
            ggml_tensor* args[4] = {winograd_band_products(ctx, x, w, u, g, p0, p1, up_shift, row0, row1 - row0), w, b,
                                    store.r};
            y = ggml_custom_inplace(ctx, y, args, 4, winograd_band_output_op, GGML_N_TASKS_MAX, nullptr);
            set_conv_record(y, 1, 1, p0, p1, 1, 1, up_shift);
            set_conv_post(y, store);
        }
        return y;
    }
    set_conv_record(y, 1, 1, p0, p1, 1, 1, up_shift);
    set_conv_post(y, store);
    return y;
}

ggml_tensor* winograd_rebuild(ggml_context* ctx, ggml_tensor* node, const WinogradStore& store) {
    ggml_tensor* mt = node->src[1];
    ggml_tensor* x = mt->src[0]->src[0];
    const int32_t* op = node->op_params + tavrin_slots::conv::geometry.first;
    return winograd_conv_2d(ctx, x, node->src[2], node->src[3], winograd_tile(mt->ne[2]), op[2], op[3], op[4], store);
}

// ---------------------------------------------------------------------------------------------
// Winograd 3-D convolution: a 3x3 spatial kernel with kt temporal taps over the frames of
// x [W, H, IC, T] (frames outermost, the items of the 2-D transforms). Every input frame is
// transformed once; output tile j (frame t = j / tpf, tile p = j % tpf) of plane e sums over the
// taps k the products U_k,e V_e[frame t - pt0 + k, tile p]: the taps are further k blocks of the
// product, whose B is read in place where the frame-shifted columns stay in one block and gathered
// otherwise (zeros, or the edge frame, past the ends). One output transform, with the store's steps.

namespace {

struct Frames3d {
    int64_t kt, pt0, t_in, t_out, tpf;  // tpf: tiles per frame in the band
    bool replicate;
};

// The input frame output frame t reads at temporal tap k; -1 for zeros.
inline int64_t source_frame(const Frames3d& f, int64_t t, int64_t k) {
    const int64_t s = t - f.pt0 + k;
    if (s >= 0 && s < f.t_in) {
        return s;
    }
    return f.replicate ? (s < 0 ? 0 : f.t_in - 1) : -1;
}

// How sliver s reads the transformed input at one temporal tap.
struct SliverTap {
    int64_t start;  // the V tile of its first column when it reads in place, else -1
    bool any;       // some column reads a frame (not only zeros)
    bool split;     // in place across two blocks (the AVX-512 kernel's halves apart)
};

// tiles_in: the tiles of V (its blocks hold them rounded up to 32).
SliverTap sliver_tap(const Frames3d& f, int64_t col, int nv, int nr, int64_t k, int64_t tiles_in, bool halves) {
    SliverTap st{-1, false, false};
    int64_t first = -1;
    bool contiguous = true;
    for (int c = 0; c < nv; ++c) {
        const int64_t j = col + c;
        const int64_t sf = source_frame(f, j / f.tpf, k);
        const int64_t idx = sf < 0 ? -1 : sf * f.tpf + j % f.tpf;
        st.any = st.any || idx >= 0;
        if (c == 0) {
            first = idx;
        } else if (idx < 0 || first < 0 || idx != first + c) {
            contiguous = false;
        }
    }
    // In place the sliver's nr columns must lie in one block of 32 (nr divides 32), or with the
    // AVX-512 kernel's two halves of 16, in two blocks: the second 16 columns at the next block's
    // start (which must exist).
    if (contiguous && first >= 0 && first % nr == 0) {
        st.start = first;
    } else if (contiguous && first >= 0 && halves && first % kWinograd3dBlock == 16 &&
               first + 16 < tavrin_winograd_blocked_tiles(tiles_in, kWinograd3dBlock)) {
        st.start = first;
        st.split = true;
    }
    return st;
}

// A sliver that cannot read in place gathers its columns by pieces: runs of columns whose source
// tiles are consecutive and inside one block of V (at most a few per sliver: a frame boundary, a
// block boundary, the zeros or repeated frames past the ends).
struct GatherPiece {
    int dst, len;  // columns [dst, dst + len) of the sliver
    int64_t src;   // offset in a plane of V of the first column's value at channel 0
};
constexpr int kMaxPieces = 2 * kMaxNR;

// The pieces of sliver `col` at tap k; columns not covered are zeros.
int gather_pieces(const Frames3d& f, int64_t ic, int64_t col, int nv, int64_t k, GatherPiece* pieces) {
    int n = 0;
    int64_t prev = -2;
    for (int c = 0; c < nv; ++c) {
        const int64_t j = col + c;
        const int64_t sf = source_frame(f, j / f.tpf, k);
        const int64_t idx = sf < 0 ? -1 : sf * f.tpf + j % f.tpf;
        if (idx >= 0 && n > 0 && idx == prev + 1 && idx % kWinograd3dBlock != 0 &&
            pieces[n - 1].dst + pieces[n - 1].len == c) {
            ++pieces[n - 1].len;
        } else if (idx >= 0) {
            pieces[n++] = {c, 1, idx / kWinograd3dBlock * ic * kWinograd3dBlock + idx % kWinograd3dBlock};
        }
        prev = idx;
    }
    return n;
}

__attribute__((always_inline)) inline void gather_impl(const float* ve, const GatherPiece* pieces, int n, int nr,
                                                       int64_t k0, int64_t kc, float* dst) {
    for (int64_t kk = 0; kk < kc; ++kk) {
        float* d = dst + kk * nr;
        for (int c = 0; c < nr; ++c) {
            d[c] = 0.0f;
        }
        const float* row = ve + (k0 + kk) * kWinograd3dBlock;
        for (int i = 0; i < n; ++i) {
            const GatherPiece& p = pieces[i];
            for (int j = 0; j < p.len; ++j) {
                d[p.dst + j] = row[p.src + j];
            }
        }
    }
}

#if TAVRIN_GEMM_X86
// Each piece lies inside one block row of 32 floats: two masked halves at most.
__attribute__((target("avx512f"))) void gather_avx512(const float* ve, const GatherPiece* pieces, int n, int nr,
                                                      int64_t k0, int64_t kc, float* dst) {
    for (int64_t kk = 0; kk < kc; ++kk) {
        float* d = dst + kk * nr;
        for (int c = 0; c < nr; c += 16) {
            _mm512_storeu_ps(d + c, _mm512_setzero_ps());
        }
        const float* row = ve + (k0 + kk) * kWinograd3dBlock;
        for (int i = 0; i < n; ++i) {
            const GatherPiece& p = pieces[i];
            for (int j = 0; j < p.len; j += 16) {
                const int take = std::min(16, p.len - j);
                const __mmask16 m = (__mmask16)((1u << take) - 1u);
                _mm512_mask_storeu_ps(d + p.dst + j, m, _mm512_maskz_loadu_ps(m, row + p.src + j));
            }
        }
    }
}
__attribute__((target("avx2"))) void gather_avx2(const float* ve, const GatherPiece* pieces, int n, int nr, int64_t k0,
                                                 int64_t kc, float* dst) {
    gather_impl(ve, pieces, n, nr, k0, kc, dst);
}
#endif

// dst[kk][nr] = V_e[k0 + kk][source tile of column c] (zero for none, and past the pieces).
void gather_sliver(tavrin_cpu_isa isa, const float* ve, const GatherPiece* pieces, int n, int nr, int64_t k0,
                   int64_t kc, float* dst) {
#if TAVRIN_GEMM_X86
    if (isa == TAVRIN_CPU_ISA_AVX512) {
        gather_avx512(ve, pieces, n, nr, k0, kc, dst);
        return;
    }
    if (isa == TAVRIN_CPU_ISA_AVX2) {
        gather_avx2(ve, pieces, n, nr, k0, kc, dst);
        return;
    }
#endif
    (void)isa;
    gather_impl(ve, pieces, n, nr, k0, kc, dst);
}

// M[e][OC][tiles_out] for panels [pm0, pm1) x slivers [s0, s1): per k block, temporal tap and chunk
// of panels (every output value sums its terms in k block, then tap order, on any thread split),
// the chunk's kernel rows transformed for the tap and each plane's products.
void winograd3d_rect(const KernelInfo& kern, int planes, const float* v, const char* w, ggml_type wtype, int64_t ic,
                     int64_t oc, const Frames3d& f, float* m, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1) {
    const int mr = kern.mr, nr = kern.nr;
    const int64_t kc_max = winograd_kc(ic);
    const int64_t chunk_panels = winograd_chunk_panels(mr);
    const int64_t chunk_rows = chunk_panels * mr;
    const int64_t tiles_in = f.t_in * f.tpf, tiles_out = f.t_out * f.tpf;
    const int64_t plane_v = ic * tavrin_winograd_blocked_tiles(tiles_in, kWinograd3dBlock), plane_m = oc * tiles_out;
    const int64_t nslivers = s1 - s0;

    thread_local std::vector<SliverTap> reads;
    thread_local std::vector<int64_t> first_tap;
    thread_local std::vector<GatherPiece> pieces;
    thread_local std::vector<int> piece_count;
    const bool halves = kern.isa == TAVRIN_CPU_ISA_AVX512 && nr == 32;
    reads.resize((size_t)(nslivers * f.kt));
    pieces.resize((size_t)(nslivers * f.kt * kMaxPieces));
    piece_count.assign((size_t)(nslivers * f.kt), 0);
    first_tap.assign((size_t)nslivers, -1);
    for (int64_t s = s0; s < s1; ++s) {
        const int64_t col = s * nr;
        const int nv = (int)std::min<int64_t>(nr, tiles_out - col);
        for (int64_t k = 0; k < f.kt; ++k) {
            const size_t at = (size_t)((s - s0) * f.kt + k);
            const SliverTap st = sliver_tap(f, col, nv, nr, k, tiles_in, halves);
            reads[at] = st;
            if (st.any && st.start < 0) {
                piece_count[at] = gather_pieces(f, ic, col, nv, k, pieces.data() + at * kMaxPieces);
            }
            if (st.any && first_tap[(size_t)(s - s0)] < 0) {
                first_tap[(size_t)(s - s0)] = k;
            }
        }
    }

    PackBuffers& buf = thread_buffers();
    float* taps = PackBuffers::aligned(buf.tmp, (size_t)((chunk_rows + mr) * 9 * kc_max + 9 * f.kt * kc_max + 16));
    float* rowtaps = taps + chunk_rows * 9 * kc_max;
    float* wide = rowtaps + mr * 9 * kc_max;
    float* abuf = PackBuffers::aligned(buf.a, (size_t)(kRowPlanes * chunk_rows * kc_max));
    float* bbuf = PackBuffers::aligned(buf.b, (size_t)(kMaxNR * kc_max));
    const int side = winograd_tile(planes) + 2;
    const auto panel = [&](int e, int64_t q, int64_t kc) {
        return abuf + (e % side) * chunk_rows * kc_max + q * mr * kc;
    };

    for (int64_t k0 = 0; k0 < ic; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, ic - k0);
        // Taps outside the chunks: the chunks of one tap read the same transformed input, which then
        // stays in the caches from one chunk to the next.
        for (int64_t k = 0; k < f.kt; ++k) {
            for (int64_t pb = pm0; pb < pm1; pb += chunk_panels) {
                const int64_t pc = std::min<int64_t>(chunk_panels, pm1 - pb);
                const int64_t row0 = pb * mr;
                const int64_t rows = std::min<int64_t>(pc * mr, oc - row0);
                winograd_kernel_chunk(
                    kern, planes, w, wtype, ic, oc, pb, pc, k0, kc, taps, rowtaps, wide,
                    [&](int e, int64_t q) { return panel(e, q, kc); },
                    [&](int e) {
                        const float* ve = v + e * plane_v;
                        float* me = m + e * plane_m;
                        for (int64_t s = s0; s < s1; ++s) {
                            const size_t at = (size_t)((s - s0) * f.kt + k);
                            const SliverTap& st = reads[at];
                            if (!st.any) {
                                continue;
                            }
                            const int64_t col = s * nr;
                            const int nv = (int)std::min<int64_t>(nr, tiles_out - col);
                            const float* b;
                            int64_t ldb, b_hi = 0;
                            if (st.start >= 0) {
                                b = ve + st.start / kWinograd3dBlock * ic * kWinograd3dBlock + k0 * kWinograd3dBlock +
                                    st.start % kWinograd3dBlock;
                                ldb = kWinograd3dBlock;
                                // The last 16 columns open the next block.
                                b_hi = st.split ? ic * kWinograd3dBlock - 16 : 0;
                            } else {
                                gather_sliver(kern.isa, ve, pieces.data() + at * kMaxPieces, piece_count[at], nr, k0,
                                              kc, bbuf);
                                b = bbuf;
                                ldb = 0;
                            }
                            for (int64_t q = 0; q < pc; ++q) {
                                TileOut t{};
                                t.c = me + (row0 + q * mr) * tiles_out + col;
                                t.ldc = tiles_out;
                                t.mv = (int)std::min<int64_t>(mr, rows - q * mr);
                                t.nv = nv;
                                t.accumulate = k0 > 0 || k != first_tap[(size_t)(s - s0)];
                                t.ldb = ldb;
                                t.b_hi = b_hi;
                                kern.fn(kc, panel(e, q, kc), b, t);
                            }
                        }
                    },
                    f.kt, k);
            }
        }
    }
}

void winograd3d_product_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    TavrinTaskCounter tasks(dst->op_params + tavrin_slots::winograd_products3d::tasks.first, nth);
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const int32_t* op = dst->op_params + tavrin_slots::winograd_products3d::params.first;
    const Frames3d f{op[0], op[1], op[2], op[3], op[4], op[5] != 0};
    const int64_t oc = dst->ne[1], ic = w->ne[3] / oc;
    const KernelInfo kern = pick_kernel();
    const int mr = kern.mr, nr = kern.nr;
    const int64_t panels = (oc + mr - 1) / mr, slivers = (dst->ne[0] + nr - 1) / nr;
    if (ic <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    int tm, tn;
    split_grid(panels, slivers, mr, nr, nth * kTavrinTasksPerThread, 0.3, &tm, &tn);
    for (int64_t part = tasks.claim(); part < (int64_t)tm * tn; part = tasks.claim()) {
        int64_t pm0, pm1, s0, s1;
        if (grid_rect(part, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            winograd3d_rect(kern, (int)v->ne[2], (const float*)v->data, (const char*)w->data, w->type, ic, oc, f,
                            (float*)dst->data, pm0, pm1, s0, s1);
        }
    }
}

// Bytes of the transformed input and the products of a band of `rows` tile rows of every frame.
int64_t winograd3d_bytes(int m, int64_t ic, int64_t oc, int64_t tw, int64_t rows, int64_t t_in, int64_t t_out) {
    return (int64_t)(m + 2) * (m + 2) * 4 *
           (ic * tavrin_winograd_blocked_tiles(t_in * rows * tw, kWinograd3dBlock) + oc * t_out * rows * tw);
}

// The transformed input of tile rows [ty0, ty0 + tyn) of every frame (tyn 0: all of them) and its
// products with the kernel.
ggml_tensor* winograd3d_band_products(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w,
                                      const tavrin_winograd_geometry& g, int p, bool reflect, const Frames3d& f,
                                      int64_t ty0, int64_t tyn) {
    const int64_t ic = x->ne[2], oc = w->ne[3] / ic;
    const int64_t planes = (int64_t)(g.m + 2) * (g.m + 2);
    const int64_t rows = tyn > 0 ? tyn : g.th;
    const int64_t tiles_in = f.t_in * rows * g.tw;
    ggml_tensor* v = ggml_custom_4d(ctx, GGML_TYPE_F32, kWinograd3dBlock * ic,
                                    tavrin_winograd_blocked_tiles(tiles_in, kWinograd3dBlock) / kWinograd3dBlock,
                                    planes, 1, &x, 1, winograd_input_op, GGML_N_TASKS_MAX, nullptr);
    const int32_t in_params[tavrin_slots::winograd_input::geometry.count] = {p, p, 0, (int32_t)ty0, (int32_t)rows};
    std::memcpy(v->op_params + tavrin_slots::winograd_input::geometry.first, in_params, sizeof(in_params));
    v->op_params[tavrin_slots::winograd_input::mode.first] =
        (reflect ? tavrin_slots::winograd_input::kReflect : 0) | tavrin_slots::winograd_input::kItemBand;
    ggml_tensor* vw[2] = {v, w};
    ggml_tensor* mt = ggml_custom_4d(ctx, GGML_TYPE_F32, f.t_out * rows * g.tw, oc, planes, 1, vw, 2,
                                     winograd3d_product_op, GGML_N_TASKS_MAX, nullptr);
    const int32_t params[tavrin_slots::winograd_products3d::params.count] = {
        (int32_t)f.kt, (int32_t)f.pt0, (int32_t)f.t_in, (int32_t)f.t_out, (int32_t)(rows * g.tw), f.replicate ? 1 : 0};
    std::memcpy(mt->op_params + tavrin_slots::winograd_products3d::params.first, params, sizeof(params));
    return mt;
}

}  // namespace

// A band's output node of a 3-D convolution: sources the output so far, the band's products, the
// kernel, bias and residual; its band of tile rows of every frame starts where the bands before it
// end.
void winograd3d_band_output_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    (void)ith;
    const ggml_tensor* mt = dst->src[1];
    const int64_t m = winograd_tile(mt->ne[2]);
    const int64_t per_row = (dst->ne[0] + m - 1) / m * dst->ne[3];
    int64_t ty0 = 0;
    for (const ggml_tensor* t = dst->src[0]; tavrin_custom_op_fun(t) == winograd3d_band_output_op; t = t->src[0]) {
        ty0 += t->src[1]->ne[0] / per_row;
    }
    winograd_output(dst, mt, dst->src[3], dst->src[4], true, ty0, nth, true);
}

namespace {

// Tile rows per band of a 3-D convolution: all of them when the whole fits kWinogradMaxBytes, else
// as many as fit kWinogradBand3dBytes (at least one).
int64_t winograd3d_band_rows(const tavrin_winograd_geometry& g, int m, int64_t ic, int64_t oc, int64_t t_in,
                             int64_t t_out) {
    const int64_t forced = g_band_rows.load(std::memory_order_relaxed);
    if (forced > 0) {
        return std::min(forced, g.th);
    }
    if (winograd3d_bytes(m, ic, oc, g.tw, g.th, t_in, t_out) <= kWinogradMaxBytes) {
        return g.th;
    }
    int64_t rows = 1;
    while (rows < g.th && winograd3d_bytes(m, ic, oc, g.tw, rows + 1, t_in, t_out) <= kWinogradBand3dBytes) {
        ++rows;
    }
    return rows;
}

}  // namespace

int winograd3d_fits(const ggml_tensor* x, const ggml_tensor* w, int t_out, int p) {
    if (g_conv_direct.load(std::memory_order_relaxed) || w->ne[0] != 3 || w->ne[1] != 3 || p < 0 || p > 2 ||
        t_out < 1) {
        return 0;
    }
    const int64_t ic = x->ne[2], oc = w->ne[3] / ic;
    if (ic < 16 || oc < 16) {
        return 0;
    }
    for (int m : {4, 2}) {
        const tavrin_winograd_geometry g = winograd_geometry(x, m, p, p, 0, kWinograd3dBlock);
        if (g.ow <= 0 || g.oh <= 0 || g.tw * g.th * t_out < 64 ||
            winograd3d_bytes(m, ic, oc, g.tw, 1, x->ne[3], t_out) > kWinogradBand3dMaxBytes) {
            continue;
        }
        const int64_t rows = winograd3d_band_rows(g, m, ic, oc, x->ne[3], t_out);
        if ((g.th + rows - 1) / rows <= kWinogradMaxBands3d) {
            return m;
        }
    }
    return 0;
}

ggml_tensor* winograd_conv_3d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int m, int kt, int pt0,
                              int pt1, bool replicate, int p, bool reflect, const WinogradStore& store) {
    const int64_t ic = x->ne[2], oc = w->ne[3] / ic;
    const Frames3d f0{kt, pt0, x->ne[3], x->ne[3] + pt0 + pt1 - kt + 1, 0, replicate};
    const tavrin_winograd_geometry g = winograd_geometry(x, m, p, p, 0, kWinograd3dBlock);
    // Bands of whole tile rows of every frame, as many as the budget asks.
    const int64_t rows = winograd3d_band_rows(g, m, ic, oc, f0.t_in, f0.t_out);
    const int64_t bands = (g.th + rows - 1) / rows;
    Frames3d f = f0;
    ggml_tensor* args[4] = {nullptr, w, b, store.r};
    if (bands == 1) {
        f.tpf = g.th * g.tw;
        args[0] = winograd3d_band_products(ctx, x, w, g, p, reflect, f, 0, 0);
        const int nargs = store.r != nullptr ? 4 : b != nullptr ? 3 : 2;
        ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.ow, g.oh, oc, f.t_out, args, nargs, winograd_output_op,
                                        GGML_N_TASKS_MAX, nullptr);
        set_conv_record(y, 1, 1, p, p, 1, 1, 0);
        set_conv_post(y, store);
        return y;
    }
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, g.ow, g.oh, oc, f.t_out, &x, 1, winograd_band_start_op,
                                    GGML_N_TASKS_MAX, nullptr);
    for (int64_t i = 0; i < bands; ++i) {
        const int64_t ty0 = g.th * i / bands, ty1 = g.th * (i + 1) / bands;
        f.tpf = (ty1 - ty0) * g.tw;
        ggml_tensor* band[4] = {winograd3d_band_products(ctx, x, w, g, p, reflect, f, ty0, ty1 - ty0), w, b, store.r};
        y = ggml_custom_inplace(ctx, y, band, 4, winograd3d_band_output_op, GGML_N_TASKS_MAX, nullptr);
        set_conv_record(y, 1, 1, p, p, 1, 1, 0);
        set_conv_post(y, store);
    }
    return y;
}

ggml_tensor* winograd3d_rebuild(ggml_context* ctx, ggml_tensor* node, const WinogradStore& store) {
    const ggml_tensor* mt = node->src[1];
    ggml_tensor* v = mt->src[0];
    ggml_tensor* x = v->src[0];
    const int32_t* op = mt->op_params + tavrin_slots::winograd_products3d::params.first;
    const int32_t* in = v->op_params + tavrin_slots::winograd_input::geometry.first;
    const bool reflect =
        (v->op_params[tavrin_slots::winograd_input::mode.first] & tavrin_slots::winograd_input::kReflect) != 0;
    const int kt = op[0], pt0 = op[1], t_in = op[2], t_out = op[3];
    return winograd_conv_3d(ctx, x, node->src[2], node->src[3], winograd_tile(mt->ne[2]), kt, pt0,
                            t_out - t_in - pt0 + kt - 1, op[5] != 0, in[0], reflect, store);
}

}  // namespace tavrin_gemm

using namespace tavrin_gemm;

extern "C" {

void tavrin_cpu_conv_force_direct(bool direct) {
    g_conv_direct.store(direct, std::memory_order_relaxed);
}

void tavrin_cpu_conv_winograd_band_rows(int64_t rows) {
    g_band_rows.store(rows, std::memory_order_relaxed);
}

void tavrin_cpu_conv_3d_disable(bool off) {
    g_conv3d_off.store(off, std::memory_order_relaxed);
}

struct ggml_tensor* ggml_tavrin_cpu_conv_3d(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* w,
                                            struct ggml_tensor* b, int pt0, int pt1, bool time_replicate, int p,
                                            bool reflect) {
    if (g_conv3d_off.load(std::memory_order_relaxed) || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) ||
        !tavrin_cpu_conv_supports_type(w->type) || !ggml_is_contiguous(w) || w->ne[0] != 3 || w->ne[1] != 3 ||
        x->ne[2] <= 0 || w->ne[3] % x->ne[2] != 0 || pt0 < 0 || pt1 < 0 || (reflect && p != 1)) {
        return nullptr;
    }
    const int64_t kt = w->ne[2], oc = w->ne[3] / x->ne[2];
    const int64_t t_out = x->ne[3] + pt0 + pt1 - kt + 1;
    // Padding of at most kt - 1 frames a side: every output frame then reads some input frame.
    if (kt < 1 || kt > 16 || pt0 > kt - 1 || pt1 > kt - 1 || t_out < 1 || x->ne[3] < 1 || x->ne[3] > INT32_MAX) {
        return nullptr;
    }
    if (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != oc)) {
        return nullptr;
    }
    // Where the BF16 product takes the direct form the callers' per-tap convolutions run it.
    const int m = winograd_build_form(winograd3d_fits(x, w, (int)t_out, p));
    if (m == 0) {
        return nullptr;
    }
    return winograd_conv_3d(ctx, x, w, b, m, (int)kt, pt0, pt1, time_replicate, p, reflect, WinogradStore{});
}

}  // extern "C"
