// Internal: the block kernels of the BF16 product (ggml-tavrin-cpu-gemm-bf16.cpp), shared with the
// convolutions' BF16 products (ggml-tavrin-cpu-conv-bf16.cpp). Both kernels take the same packed
// blocks:
//   A: mcp rows of BF16 values, [mcp][kcp] (mcp and kcp multiples of 32, padding zero);
//   B: ncp columns in the pair-interleaved layout, per group of 16 columns [kcp / 2][16][2] (the two
//      values of a k pair side by side, the even k in the low half), the groups kcp * 16 values
//      apart (ncp a multiple of 32).
// They add the products to the F32 sums in `scratch` ([mcp][ncp] floats, rows lds apart, read back
// exactly), or start from zero when `first`, summing each output over k pairs in ascending k.
#pragma once

#include <stdint.h>

#include "ggml-tavrin-cpu-gemm-internal.h"

#if TAVRIN_GEMM_X86 && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_GEMM_BF16 1
#else
#define TAVRIN_GEMM_BF16 0
#endif

#define TAVRIN_BF16_TARGET "avx512f,avx512vl,avx512bw,avx512dq,avx512bf16,f16c,fma"
#define TAVRIN_AMX_TARGET "avx512f,avx512vl,avx512bw,avx512dq,avx512bf16,f16c,fma,amx-tile,amx-bf16"

namespace tavrin_gemm {

#if TAVRIN_GEMM_BF16
// AVX-512 BF16 dot products (VDPBF16PS), 8 rows x 32 columns in registers.
void block_avx512bf16(float* scratch, int64_t lds, bool first, const uint16_t* abuf, const uint16_t* bbuf, int64_t mcp,
                      int64_t ncp, int64_t kcp);
// AMX tiles (TDPBF16PS), 32 x 32 blocks of four 16 x 16 accumulators.
void block_amx(float* scratch, int64_t lds, bool first, const uint16_t* abuf, const uint16_t* bbuf, int64_t mcp,
               int64_t ncp, int64_t kcp);
#endif

}  // namespace tavrin_gemm
