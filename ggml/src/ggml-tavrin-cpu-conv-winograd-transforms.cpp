// Winograd transforms (see the header). The input and output transforms work on blocks of 16 (or
// 8) tiles of one tile row so their loops vectorise; each value is a fixed sequence of products and
// sums rounded one by one (the file builds without contraction), so any instruction set gives the
// same bits.

#include "ggml-tavrin-cpu-conv-winograd.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define TAVRIN_WINOGRAD_X86 1
#else
#define TAVRIN_WINOGRAD_X86 0
#endif

namespace {

template <int M>
struct Transforms;

// F(2x2, 3x3), interpolation points 0, 1, -1: input tiles of 4x4, output tiles of 2x2.
template <>
struct Transforms<2> {
    static constexpr int A = 4;
    static constexpr float BT[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}};
    static constexpr float G[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
    static constexpr float AT[2][4] = {{1, 1, 1, 0}, {0, 1, -1, -1}};
};

// F(4x4, 3x3), interpolation points 0, 1, -1, 2, -2: input tiles of 6x6, output tiles of 4x4.
template <>
struct Transforms<4> {
    static constexpr int A = 6;
    static constexpr float BT[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                                       {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
    static constexpr float G[6][3] = {{1.0f / 4, 0, 0},
                                      {-1.0f / 6, -1.0f / 6, -1.0f / 6},
                                      {-1.0f / 6, 1.0f / 6, -1.0f / 6},
                                      {1.0f / 24, 1.0f / 12, 1.0f / 6},
                                      {1.0f / 24, -1.0f / 12, 1.0f / 6},
                                      {0, 0, 1}};
    static constexpr float AT[4][6] = {
        {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};
};

// out[r][l] = sum_j T[r][j] * in[j][l] over L lanes, zero coefficients skipped, terms in the
// order of j. Inlined with T constant, every coefficient test folds away.
template <int L, int R, int C>
__attribute__((always_inline)) inline void combine(const float (&T)[R][C], const float* const* in, float* const* out) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float acc[L];
        bool first = true;
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
            const float c = T[r][j];
            if (c == 0.0f) {
                continue;
            }
            const float* s = in[j];
            if (first) {
                for (int l = 0; l < L; ++l) {
                    acc[l] = c == 1.0f ? s[l] : c * s[l];
                }
                first = false;
            } else if (c == 1.0f) {
                for (int l = 0; l < L; ++l) {
                    acc[l] += s[l];
                }
            } else if (c == -1.0f) {
                for (int l = 0; l < L; ++l) {
                    acc[l] -= s[l];
                }
            } else {
                for (int l = 0; l < L; ++l) {
                    acc[l] += c * s[l];
                }
            }
        }
        float* o = out[r];
        for (int l = 0; l < L; ++l) {
            o[l] = acc[l];
        }
    }
}

std::vector<float>& scratch(size_t n) {
    static thread_local std::vector<float> buf;
    if (buf.size() < n) {
        buf.resize(n);
    }
    return buf;
}

// --- input --------------------------------------------------------------------------------------

// Tile rows of one channel an item of the input transform takes: as many as fill the lanes of a
// block's row when the rows divide it, else one.
int64_t input_rows_per_item(const tavrin_winograd_geometry& g) {
    return g.tw > 0 && g.block % g.tw == 0 ? g.block / g.tw : 1;
}

// Items a channel has: the band's tile rows in groups of input_rows_per_item.
int64_t input_row_groups(const tavrin_winograd_geometry& g) {
    const int64_t group = input_rows_per_item(g);
    return (g.rows + group - 1) / group;
}

// Item and tile row of band row r.
inline void band_row(const tavrin_winograd_geometry& g, int64_t r, int64_t* n, int64_t* ty) {
    if (g.tyn > 0) {
        *n = r / g.tyn;
        *ty = g.ty0 + r % g.tyn;
    } else {
        *n = (g.row0 + r) / g.th;
        *ty = (g.row0 + r) % g.th;
    }
}

// Index i of an axis of n values read with padding: itself inside, else its reflection across the
// edge (the edge itself for an axis of one value) with `reflect`, else -1 (a zero). Indices past
// the first padded one only reach outputs beyond the edge, which are dropped.
inline int64_t padded_index(int64_t i, int64_t n, bool reflect) {
    if (i >= 0 && i < n) {
        return i;
    }
    if (!reflect) {
        return -1;
    }
    const int64_t j = n == 1 ? 0 : i < 0 ? -i : 2 * (n - 1) - i;
    return j >= 0 && j < n ? j : -1;
}

// Band row `br` (tile row ty of item n), channel c: its A x A patches transformed into every plane.
// ph holds the phases (plen each) and the two transform blocks; t_lo and t_hi bound the phase
// columns needing no bounds test.
template <int M, int L>
__attribute__((always_inline)) inline void input_row(const tavrin_winograd_geometry& g, const float* x, float* v,
                                                     float* ph, int64_t plen, int64_t t_lo, int64_t t_hi, int64_t c,
                                                     int64_t br, int64_t n, int64_t ty) {
    using T = Transforms<M>;
    constexpr int A = T::A;
    const int64_t nb = g.block;
    const int64_t tw = g.tw;
    float* wblk = ph + A * M * plen;  // [A rows][A][L]: B^T along the width
    float* vblk = wblk + A * A * L;   // [A][A][L]
    const int64_t plane = g.ic * tavrin_winograd_blocked_tiles(g.tiles, g.block);
    const int sh = g.up_shift;
    const char* src = (const char*)x + (size_t)n * g.nb3 + (size_t)c * g.nb2;
    for (int i = 0; i < A; ++i) {
        float* phi = ph + i * M * plen;
        const int64_t r = padded_index(M * ty - g.p1 + i, g.ih, g.reflect);
        if (r < 0) {
            std::memset(phi, 0, (size_t)(M * plen) * sizeof(float));
            continue;
        }
        const float* row = (const float*)(src + (size_t)(r >> sh) * g.nb1);
        auto checked = [&](int64_t t) {
            for (int q = 0; q < M; ++q) {
                const int64_t col = padded_index(M * t + q - g.p0, g.iw, g.reflect);
                phi[q * plen + t] = col >= 0 ? row[col >> sh] : 0.0f;
            }
        };
        if (sh != 0 || t_hi <= t_lo) {
            for (int64_t t = 0; t < plen; ++t) {
                checked(t);
            }
            continue;
        }
        for (int64_t t = 0; t < t_lo; ++t) {
            checked(t);
        }
        const float* base = row - g.p0;
        for (int64_t t = t_lo; t < t_hi; ++t) {
            for (int q = 0; q < M; ++q) {
                phi[q * plen + t] = base[M * t + q];
            }
        }
        for (int64_t t = t_hi; t < plen; ++t) {
            checked(t);
        }
    }
    const int64_t row_tile = br * tw;
    float* vc = v + c * nb;
    // Tiles [t, t + count) of every plane from vblk, split where they cross a block.
    const auto put = [&](int64_t t, int count) {
        for (int off = 0; count > 0;) {
            const int lane = (int)(t % nb);
            const int take = std::min(count, (int)nb - lane);
            float* at = vc + t / nb * g.ic * nb + lane;
            for (int e = 0; e < A * A; ++e) {
                std::memcpy(at + e * plane, vblk + e * L + off, (size_t)take * sizeof(float));
            }
            t += take;
            off += take;
            count -= take;
        }
    };
    for (int64_t t0 = 0; t0 < tw; t0 += L) {
        const int nv = (int)std::min<int64_t>(L, tw - t0);
        const float* in[A];
        float* out[A];
        for (int i = 0; i < A; ++i) {
            for (int j = 0; j < A; ++j) {
                in[j] = ph + (i * M + j % M) * plen + t0 + j / M;
            }
            for (int k = 0; k < A; ++k) {
                out[k] = wblk + (i * A + k) * L;
            }
            combine<L>(T::BT, in, out);
        }
        for (int k = 0; k < A; ++k) {
            for (int i = 0; i < A; ++i) {
                in[i] = wblk + (i * A + k) * L;
            }
            for (int a = 0; a < A; ++a) {
                out[a] = vblk + (a * A + k) * L;
            }
            combine<L>(T::BT, in, out);
        }
        const int64_t t = row_tile + t0;
        if (nv == L && t % nb + L <= nb) {
            // A whole run inside one block: copies of a fixed size, inlined.
            float* at = vc + t / nb * g.ic * nb + t % nb;
            for (int e = 0; e < A * A; ++e) {
                std::memcpy(at + e * plane, vblk + e * L, L * sizeof(float));
            }
        } else {
            put(t, nv);
        }
    }
    // The channel's last tile row of the band zeroes the lanes past the last tile.
    const int64_t tail = g.tiles % nb;
    if (tail != 0 && br == g.rows - 1) {
        float* at = vc + g.tiles / nb * g.ic * nb + tail;
        for (int e = 0; e < A * A; ++e) {
            std::memset(at + e * plane, 0, (size_t)(nb - tail) * sizeof(float));
        }
    }
}

// L tiles at a time: 16, or 8 for rows of at most 8 tiles.
template <int M, int L>
__attribute__((always_inline)) inline void input_items(const tavrin_winograd_geometry& g, const float* x, float* v,
                                                       int64_t i0, int64_t i1) {
    constexpr int A = Transforms<M>::A;
    const int64_t tw = g.tw;
    // Phase q of patch row i holds columns M * t + q - p0 (t up to tw: a patch reaches one tile on).
    const int64_t plen = (tw + L - 1) / L * L + 1;
    float* ph = scratch((size_t)(A * M * plen + 2 * A * A * L)).data();
    // Phase columns needing no bounds test: M * t - p0 >= 0 and M * t + M - 1 - p0 < iw.
    const int64_t t_lo = (g.p0 + M - 1) / M;
    const int64_t span = g.iw - M + g.p0;
    const int64_t t_hi = span < 0 ? 0 : std::min<int64_t>(plen, span / M + 1);
    // An item is one channel's group of the band's tile rows, and items run over the channels first:
    // a thread writes whole block rows, one after the other.
    const int64_t group = input_rows_per_item(g);
    for (int64_t item = i0; item < i1; ++item) {
        const int64_t c = item % g.ic;
        const int64_t gy = item / g.ic;
        for (int64_t r = gy * group; r < std::min(g.rows, (gy + 1) * group); ++r) {
            int64_t n, ty;
            band_row(g, r, &n, &ty);
            input_row<M, L>(g, x, v, ph, plen, t_lo, t_hi, c, r, n, ty);
        }
    }
}

// --- output -------------------------------------------------------------------------------------

template <int M, int L>
__attribute__((always_inline)) inline void output_items(const tavrin_winograd_geometry& g, int64_t oc, const float* m,
                                                        const tavrin_winograd_store& st, float* y, int64_t i0,
                                                        int64_t i1) {
    using T = Transforms<M>;
    constexpr int A = T::A;
    const int64_t tw = g.tw;
    float* buf = scratch((size_t)((A * A + M * A + M * M + M) * L)).data();
    float* inblk = buf;               // [A * A][L]: a short last block, padded
    float* sblk = inblk + A * A * L;  // [M][A][L]: A^T down the patch
    float* yblk = sblk + M * A * L;   // [M][M][L]
    float* rowbuf = yblk + M * M * L;
    const int64_t plane = oc * g.tiles;
    const int64_t opos = g.ow * g.oh;
    for (int64_t item = i0; item < i1; ++item) {
        const int64_t r = item % g.rows;
        const int64_t o = item / g.rows;
        int64_t n, ty;
        band_row(g, r, &n, &ty);
        const float* src = m + o * g.tiles + r * tw;
        const float bias = st.bias != nullptr ? st.bias[o] : 0.0f;
        const int64_t oi = n * oc + o;
        for (int64_t t0 = 0; t0 < tw; t0 += L) {
            const int nv = (int)std::min<int64_t>(L, tw - t0);
            const float* tin[A * A];
            for (int e = 0; e < A * A; ++e) {
                tin[e] = src + e * plane + t0;
                if (nv < L) {
                    std::memcpy(inblk + e * L, tin[e], (size_t)nv * sizeof(float));
                    std::memset(inblk + e * L + nv, 0, (size_t)(L - nv) * sizeof(float));
                    tin[e] = inblk + e * L;
                }
            }
            const float* in[A];
            float* out[A];
            for (int k = 0; k < A; ++k) {
                for (int a = 0; a < A; ++a) {
                    in[a] = tin[a * A + k];
                }
                for (int r = 0; r < M; ++r) {
                    out[r] = sblk + (r * A + k) * L;
                }
                combine<L>(T::AT, in, out);
            }
            for (int r = 0; r < M; ++r) {
                for (int k = 0; k < A; ++k) {
                    in[k] = sblk + (r * A + k) * L;
                }
                for (int q = 0; q < M; ++q) {
                    out[q] = yblk + (r * M + q) * L;
                }
                combine<L>(T::AT, in, out);
            }
            const int64_t c0 = M * t0;
            const int64_t len = std::min<int64_t>(M * nv, g.ow - c0);
            for (int r = 0; r < M; ++r) {
                const int64_t row = M * ty + r;
                if (row >= g.oh) {
                    break;
                }
                for (int l = 0; l < L; ++l) {
                    for (int q = 0; q < M; ++q) {
                        rowbuf[l * M + q] = yblk[(r * M + q) * L + l];
                    }
                }
                float* dst = y + oi * opos + row * g.ow + c0;
                const float* res = nullptr;
                if (st.res != nullptr) {
                    res = st.res_per_channel ? st.res + oi : st.res + oi * opos + row * g.ow + c0;
                }
                for (int64_t j = 0; j < len; ++j) {
                    float val = rowbuf[j];
                    if (st.bias != nullptr) {
                        val += bias;
                    }
                    if (st.scaled) {
                        val *= st.scale;
                    }
                    if (res != nullptr) {
                        val += st.res_per_channel ? res[0] : res[j];
                    }
                    if (st.leaky) {
                        // As ggml computes LeakyReLU (NaN becomes 0, -0 becomes +0).
                        val = (val > 0.0f ? val : 0.0f) + st.slope * (val < 0.0f ? val : 0.0f);
                    }
                    dst[j] = val;
                }
            }
        }
    }
}

// --- instruction-set variants -------------------------------------------------------------------

// Every variant gives the same bits; the AVX-512 and AVX2 ones run where the product runs the
// kernel of that family.
#if TAVRIN_WINOGRAD_X86
#define TAVRIN_WINOGRAD_VARIANTS(name, impl, params, args)         \
    template <int M, int L>                                        \
    __attribute__((target("avx512f"))) void name##_avx512 params { \
        impl args;                                                 \
    }                                                              \
    template <int M, int L>                                        \
    __attribute__((target("avx2"))) void name##_avx2 params {      \
        impl args;                                                 \
    }                                                              \
    template <int M, int L>                                        \
    void name##_default params {                                   \
        impl args;                                                 \
    }                                                              \
    template <int M, int L>                                        \
    void name params {                                             \
        if (g.avx512) {                                            \
            name##_avx512<M, L> args;                              \
        } else if (g.avx2) {                                       \
            name##_avx2<M, L> args;                                \
        } else {                                                   \
            name##_default<M, L> args;                             \
        }                                                          \
    }
#else
#define TAVRIN_WINOGRAD_VARIANTS(name, impl, params, args) \
    template <int M, int L>                                \
    void name params {                                     \
        impl args;                                         \
    }
#endif

TAVRIN_WINOGRAD_VARIANTS(input_run, (input_items<M, L>),
                         (const tavrin_winograd_geometry& g, const float* x, float* v, int64_t i0, int64_t i1),
                         (g, x, v, i0, i1))
TAVRIN_WINOGRAD_VARIANTS(output_run, (output_items<M, L>),
                         (const tavrin_winograd_geometry& g, int64_t oc, const float* m,
                          const tavrin_winograd_store& st, float* y, int64_t i0, int64_t i1),
                         (g, oc, m, st, y, i0, i1))

template <int M>
const float (*kernel_coefficients())[9] {
    using T = Transforms<M>;
    constexpr int A = T::A;
    struct Table {
        float v[A * A][9];
    };
    static const Table table = [] {
        Table t{};
        for (int a = 0; a < A; ++a) {
            for (int b = 0; b < A; ++b) {
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        t.v[a * A + b][i * 3 + j] = T::G[a][i] * T::G[b][j];
                    }
                }
            }
        }
        return t;
    }();
    return table.v;
}

}  // namespace

void tavrin_winograd_setup(struct tavrin_winograd_geometry* g) {
    g->ow = std::max<int64_t>(0, g->iw + 2 * (int64_t)g->p0 - 2);
    g->oh = std::max<int64_t>(0, g->ih + 2 * (int64_t)g->p1 - 2);
    tavrin_winograd_tile_grid(g);
}

void tavrin_winograd_tile_grid(struct tavrin_winograd_geometry* g) {
    g->tw = (g->ow + g->m - 1) / g->m;
    g->th = (g->oh + g->m - 1) / g->m;
    g->row0 = 0;
    g->rows = g->th * g->batch;
    g->tiles = g->tw * g->rows;
    g->ty0 = 0;
    g->tyn = 0;
}

void tavrin_winograd_band(struct tavrin_winograd_geometry* g, int64_t row0, int64_t rows) {
    g->row0 = row0;
    g->rows = rows;
    g->tiles = g->tw * rows;
    g->ty0 = 0;
    g->tyn = 0;
}

void tavrin_winograd_item_band(struct tavrin_winograd_geometry* g, int64_t ty0, int64_t tyn) {
    g->row0 = 0;
    g->ty0 = ty0;
    g->tyn = tyn;
    g->rows = tyn * g->batch;
    g->tiles = g->tw * g->rows;
}

const float (*tavrin_winograd_kernel_coefficients(int m))[9] {
    return m == 4 ? kernel_coefficients<4>() : kernel_coefficients<2>();
}

int64_t tavrin_winograd_input_items(const struct tavrin_winograd_geometry* g) {
    return g->ic * input_row_groups(*g);
}

void tavrin_winograd_input_transform(const struct tavrin_winograd_geometry* g, const float* x, float* v, int64_t i0,
                                     int64_t i1) {
    const bool narrow = g->tw <= 8;
    if (g->m == 4) {
        narrow ? input_run<4, 8>(*g, x, v, i0, i1) : input_run<4, 16>(*g, x, v, i0, i1);
    } else {
        narrow ? input_run<2, 8>(*g, x, v, i0, i1) : input_run<2, 16>(*g, x, v, i0, i1);
    }
}

int64_t tavrin_winograd_output_items(const struct tavrin_winograd_geometry* g, int64_t oc) {
    return oc * g->rows;
}

void tavrin_winograd_output_transform(const struct tavrin_winograd_geometry* g, int64_t oc, const float* m,
                                      const struct tavrin_winograd_store* s, float* y, int64_t i0, int64_t i1) {
    const bool narrow = g->tw <= 8;
    if (g->m == 4) {
        narrow ? output_run<4, 8>(*g, oc, m, *s, y, i0, i1) : output_run<4, 16>(*g, oc, m, *s, y, i0, i1);
    } else {
        narrow ? output_run<2, 8>(*g, oc, m, *s, y, i0, i1) : output_run<2, 16>(*g, oc, m, *s, y, i0, i1);
    }
}
