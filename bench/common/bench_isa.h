// TAVRIN_BENCH_ISA ("avx2", "scalar"; "avx512" or unset: the widest the processor runs) narrows the
// CPU kernels' instruction family for the whole benchmark program, so that an AVX-512 machine also
// times the AVX2 path. Including the header applies it once at start-up.
//
// TAVRIN_BENCH_CPU_PRODUCT=bf16 runs the networks' linear layers on the BF16 product (the
// engine's cpu_product option; bench_cpu_product() for the benchmarks that set up runners
// themselves); TAVRIN_BENCH_BF16_KERNEL=avx512 times its AVX-512 BF16 kernel on a processor with
// AMX. Unset (or int8), the linear layers with Q8_0 weights take the integer product, the engine's
// default; TAVRIN_BENCH_CPU_PRODUCT=f32 puts every layer on the exact F32 product.
//
// TAVRIN_BENCH_WINOGRAD_BANDS=off keeps convolutions too large for the whole Winograd form direct
// (as before the banded form); a number N runs every Winograd convolution in bands of N tile rows.
// TAVRIN_BENCH_CONV3D=off: the 3-D convolutions per temporal tap.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-isa.h"

namespace tavrin_bench {

inline bool apply_bench_isa() {
    const char* env = std::getenv("TAVRIN_BENCH_ISA");
    if (env == nullptr || *env == '\0') {
        return true;
    }
    tavrin_cpu_isa isa = TAVRIN_CPU_ISA_AUTO;
    if (std::strcmp(env, "avx2") == 0) {
        isa = TAVRIN_CPU_ISA_AVX2;
    } else if (std::strcmp(env, "scalar") == 0) {
        isa = TAVRIN_CPU_ISA_SCALAR;
    } else if (std::strcmp(env, "avx512") == 0) {
        isa = TAVRIN_CPU_ISA_AVX512;
    }
    if (!tavrin_cpu_force_isa(isa)) {
        std::fprintf(stderr, "TAVRIN_BENCH_ISA=%s: this processor does not run it\n", env);
        std::exit(2);
    }
    std::fprintf(stderr, "CPU kernels' instruction family: %s\n", tavrin_cpu_isa_name(tavrin_cpu_active_isa()));
    return true;
}

inline const bool kBenchIsaApplied = apply_bench_isa();

inline bool apply_bench_winograd_bands() {
    const char* env = std::getenv("TAVRIN_BENCH_WINOGRAD_BANDS");
    if (env == nullptr || *env == '\0') {
        return true;
    }
    const long long rows = std::strcmp(env, "off") == 0 ? -1 : std::atoll(env);
    tavrin_cpu_conv_winograd_band_rows(rows);
    std::fprintf(stderr, "Winograd bands: %s\n", env);
    return true;
}

inline const bool kBenchWinogradBandsApplied = apply_bench_winograd_bands();

// TAVRIN_BENCH_CONV3D=off keeps the 3-D convolutions per temporal tap (2-D convolutions summed in
// their store) instead of the 3-D Winograd form.
inline bool apply_bench_conv3d() {
    const char* env = std::getenv("TAVRIN_BENCH_CONV3D");
    if (env != nullptr && std::strcmp(env, "off") == 0) {
        tavrin_cpu_conv_3d_disable(true);
        std::fprintf(stderr, "3-D convolutions: per temporal tap\n");
    }
    return true;
}

inline const bool kBenchConv3dApplied = apply_bench_conv3d();

// Applies TAVRIN_BENCH_BF16_KERNEL ("avx512": the AVX-512 BF16 kernel even where AMX exists).
inline void apply_bench_bf16_kernel() {
    const char* kernel = std::getenv("TAVRIN_BENCH_BF16_KERNEL");
    if (kernel != nullptr && std::strcmp(kernel, "avx512") == 0 && !tavrin_cpu_force_bf16(TAVRIN_CPU_BF16_AVX512)) {
        std::fprintf(stderr, "TAVRIN_BENCH_BF16_KERNEL=avx512: this processor does not run it\n");
        std::exit(2);
    }
}

// The product asked for by TAVRIN_BENCH_CPU_PRODUCT ("bf16", "int8"; anything else F32), with a note
// of the kernel that will run.
inline tavrin_cpu_product bench_cpu_product() {
    const char* env = std::getenv("TAVRIN_BENCH_CPU_PRODUCT");
    if (env != nullptr && std::strcmp(env, "f32") == 0) {
        std::fprintf(stderr, "CPU product: f32 (every layer exact)\n");
        return TAVRIN_CPU_PRODUCT_F32;
    }
    if (env == nullptr || std::strcmp(env, "bf16") != 0) {
        std::fprintf(stderr, "CPU product: int8, the default (%s kernel for Q8_0 weights)\n",
                     tavrin_cpu_active_isa() != TAVRIN_CPU_ISA_SCALAR ? "AVX2" : "scalar");
        return TAVRIN_CPU_PRODUCT_INT8;
    }
    apply_bench_bf16_kernel();
    std::fprintf(stderr, "CPU product: bf16 (%s)\n",
                 tavrin_cpu_product_runs(TAVRIN_CPU_PRODUCT_BF16) ? tavrin_cpu_bf16_name(tavrin_cpu_bf16_active())
                                                                  : "no BF16 kernel: F32 runs");
    return TAVRIN_CPU_PRODUCT_BF16;
}

}  // namespace tavrin_bench
