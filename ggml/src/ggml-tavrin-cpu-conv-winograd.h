// Winograd transforms for the 3x3, stride-1 convolutions (internal to the CPU convolution).
// F(m x m, 3x3) with m = 4 or 2: each m x m block of the output ("tile") is
// A^T [(G g G^T) . (B^T d B)] A, with d the (m + 2)^2 input patch under the tile and g the 3x3
// kernel, so the (m + 2)^2 element-wise products become as many matrix products over the input
// channels: per tile and channel pair 36 multiply-adds for m = 4 where the direct convolution
// spends 144, 16 for m = 2 where it spends 36. F(4x4) scales by small integers and sixths, which
// costs a few float roundings more than the direct sum (a normalised squared error near 1e-12);
// F(2x2) only adds, subtracts and halves.
//
// Layouts (row-major, tiles t = (item * TH + ty) * TW + tx, planes e = a * (m + 2) + b):
//   input transform V[e][T / NB][IC][NB], tile t in lane t % NB of block t / NB, NB the width of
//   the active micro-kernel's sliver (16 for AVX2, 32 otherwise): each block is a sliver of the
//   product's B as its kernel reads it, so the product packs nothing (the last block's lanes past
//   T are zero); products M[e][OC][T].
// A band is a run of whole tile rows (rows r = item * TH + ty in [row0, row0 + rows)): its
// transformed tensors hold only its tiles, numbered from the band's first (T = rows * TW), and its
// output transform writes only its output rows, so a large convolution runs band after band in
// little memory. Every tile's value is the same in any band.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct tavrin_winograd_geometry {
    int m;                      // output tile side: 4 or 2
    int64_t iw, ih, ic, batch;  // input extents as the convolution sees them (after any upsampling)
    size_t nb1, nb2, nb3;       // byte strides of the stored input
    int p0, p1;                 // padding (width, height)
    int up_shift;               // the input is read as its nearest upsampling by 2^up_shift
    bool avx512;                // the transforms' AVX-512 variant (same bits as the portable one)
    bool avx2;                  // the transforms' AVX2 variant (the same bits again)
    int64_t ow, oh, tw, th;
    int64_t row0, rows;  // the band's tile rows (all of them unless a band is chosen)
    int64_t tiles;       // the band's tiles: rows * tw
    // A band of tile rows [ty0, ty0 + tyn) of every item (tyn > 0; rows = tyn * batch, band row r
    // is row ty0 + r % tyn of item r / tyn) instead of a run of rows over the items one after the
    // other (tyn 0, row0 and rows).
    int64_t ty0, tyn;
    bool reflect;  // padding 1 by reflection (a side of one pixel repeats it) instead of zeros
    int block;     // tiles per block of the transformed input (NB: 16 or 32)
};

// The widest block of the transformed input.
#define TAVRIN_WINOGRAD_MAX_BLOCK 32

// Tiles rounded up to whole blocks of `block` tiles.
static inline int64_t tavrin_winograd_blocked_tiles(int64_t tiles, int block) {
    return (tiles + block - 1) / block * block;
}

// Fills ow, oh, tw, th and tiles from the rest (3x3 kernel, stride and dilation 1).
void tavrin_winograd_setup(struct tavrin_winograd_geometry* g);
// Fills tw, th and tiles from m, ow, oh and batch (what the output transform needs); the band is
// every tile row.
void tavrin_winograd_tile_grid(struct tavrin_winograd_geometry* g);
// Narrows the geometry to the band of tile rows [row0, row0 + rows) (within 0 .. batch * th).
void tavrin_winograd_band(struct tavrin_winograd_geometry* g, int64_t row0, int64_t rows);
// Narrows the geometry to tile rows [ty0, ty0 + tyn) of every item (within 0 .. th).
void tavrin_winograd_item_band(struct tavrin_winograd_geometry* g, int64_t ty0, int64_t tyn);

// The kernel transform G g G^T as (m + 2)^2 combinations of the 9 kernel taps:
// U[e][oc][ic] = sum_t coef[e][t] * g[oc][ic][t], coef[a * (m + 2) + b][i * 3 + j] = G[a][i] * G[b][j]
// (the product makes U while packing, so it is never stored).
const float (*tavrin_winograd_kernel_coefficients(int m))[9];

// Items of the input transform: one channel's tile rows that fill a block row of V, the channels
// running first, so consecutive items write consecutive memory.
int64_t tavrin_winograd_input_items(const struct tavrin_winograd_geometry* g);
// V[e][T / NB][IC][NB] from x (NB = g->block), items [i0, i1).
void tavrin_winograd_input_transform(const struct tavrin_winograd_geometry* g, const float* x, float* v, int64_t i0,
                                     int64_t i1);

// The store of the output transform, in the order of the direct convolution's: bias, times scale,
// plus residual (laid out as the output, or one value per channel and item), LeakyReLU of slope.
struct tavrin_winograd_store {
    const float* bias;
    const float* res;
    bool res_per_channel;
    bool scaled, leaky;
    float scale, slope;
};

// Items of the output transform: one tile row of the band of one channel.
int64_t tavrin_winograd_output_items(const struct tavrin_winograd_geometry* g, int64_t oc);
// The band's rows of y [OW, OH, OC, N] from M[e][OC][T], items [i0, i1) (channel, tile row of
// the band; the tile row running first).
void tavrin_winograd_output_transform(const struct tavrin_winograd_geometry* g, int64_t oc, const float* m,
                                      const struct tavrin_winograd_store* s, float* y, int64_t i0, int64_t i1);
