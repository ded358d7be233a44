// Winograd F(4x4, 3x3) transforms for the 3x3, stride-1 convolutions (internal to the CPU
// convolution). Each 4x4 block of the output ("tile") is A^T [(G g G^T) . (B^T d B)] A, with d the
// 6x6 input patch under the tile and g the 3x3 kernel, so the 36 element-wise products become 36
// matrix products over the input channels: per tile and channel pair 36 multiply-adds where the
// direct convolution spends 144. The transforms scale by small integers and by sixths, which costs
// a few float roundings more than the direct sum (a normalised squared error near 1e-12).
//
// Layouts (row-major, tiles t = (item * TH + ty) * TW + tx, planes e = a * 6 + b):
//   input transform V[36][IC][T], products M[36][OC][T].
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TAVRIN_WINOGRAD_TILE 4     // output tile side
#define TAVRIN_WINOGRAD_PLANES 36  // (tile + 2)^2

struct tavrin_winograd_geometry {
    int64_t iw, ih, ic, batch;  // input extents as the convolution sees them (after any upsampling)
    size_t nb1, nb2, nb3;       // byte strides of the stored input
    int p0, p1;                 // padding (width, height)
    int up_shift;               // the input is read as its nearest upsampling by 2^up_shift
    int64_t ow, oh, tw, th, tiles;
};

// Fills ow, oh, tw, th and tiles from the rest (3x3 kernel, stride and dilation 1).
void tavrin_winograd_setup(struct tavrin_winograd_geometry* g);

// The kernel transform G g G^T as 36 combinations of the 9 kernel taps:
// U[e][oc][ic] = sum_t coef[e][t] * g[oc][ic][t], coef[a * 6 + b][i * 3 + j] = G[a][i] * G[b][j]
// (the product makes U while packing, so it is never stored).
const float (*tavrin_winograd_kernel_coefficients(void))[9];

// V[36][IC][T] from x. Thread ith of nth takes a share of (channel, item, tile row).
void tavrin_winograd_input_transform(const struct tavrin_winograd_geometry* g, const float* x, float* v, int ith,
                                     int nth);

// The store of the output transform, in the order of the direct convolution's: bias, times scale,
// plus residual (laid out as the output, or one value per channel and item), LeakyReLU of slope.
struct tavrin_winograd_store {
    const float* bias;
    const float* res;
    bool res_per_channel;
    bool scaled, leaky;
    float scale, slope;
};

// y [OW, OH, OC, N] from M[36][OC][T]. Thread ith of nth takes a share of (channel, item, tile row).
void tavrin_winograd_output_transform(const struct tavrin_winograd_geometry* g, int64_t oc, const float* m,
                                      const struct tavrin_winograd_store* s, float* y, int ith, int nth);
