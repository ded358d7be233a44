// Internal: the direct convolution's BF16 product (ggml-tavrin-cpu-conv-bf16.cpp), the option of the
// CPU product (tavrin_cpu_product) for the convolutions. The kernel rows and the gathered input
// patches are rounded to BF16 (to nearest, ties to even) and multiplied on the BF16 product's block
// kernels (ggml-tavrin-cpu-gemm-bf16.h); every output sums its k pairs in ascending k, k blocks one
// after the other with the partial sums stored and read back exactly, then takes the store's steps,
// so the result is the same for any thread count.
#pragma once

#include <stddef.h>

#include "ggml-tavrin-cpu-gemm-internal.h"

namespace tavrin_gemm {

// The direct convolution's product in BF16: A the kernel rows of wtype (w_row_bytes apart), B the
// patches Product::pack_b (or the gather by runs) makes for slivers of kAvx512NR columns, stored
// where Product::tile says. Thread ith's fixed share of nth, or with a counter the blocks it claims.
// Only where bf16_product_runs().
void conv_bf16_product(const Product& p, const char* w, ggml_type wtype, size_t w_row_bytes, int ith, int nth,
                       TavrinTaskCounter* tasks);

}  // namespace tavrin_gemm
