// The instruction families of the CPU kernels and the one probe that decides among them. Every
// kernel of this library (products, convolutions, attention, norms, element-wise operations) runs
// the family tavrin_cpu_active_isa() names at the time it computes.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// AUTO picks the widest family the processor runs. AVX2 means AVX2 with FMA and F16C; AVX512 means
// AVX-512 F, VL, BW and DQ with FMA and F16C.
enum tavrin_cpu_isa {
    TAVRIN_CPU_ISA_AUTO = 0,
    TAVRIN_CPU_ISA_SCALAR = 1,
    TAVRIN_CPU_ISA_AVX2 = 2,
    TAVRIN_CPU_ISA_AVX512 = 3,
};

// Whether this processor runs the family (SCALAR and AUTO always do). Probed once.
bool tavrin_cpu_isa_supported(enum tavrin_cpu_isa isa);
// The widest family this processor runs.
enum tavrin_cpu_isa tavrin_cpu_best_isa(void);
// Forces a family for every later computation (AUTO restores the choice by the processor). A family
// the processor lacks is refused (false, nothing changes). For tests and benchmarks.
bool tavrin_cpu_force_isa(enum tavrin_cpu_isa isa);
// The family the kernels use now: the forced one, else the widest.
enum tavrin_cpu_isa tavrin_cpu_active_isa(void);
// The family a request for isa resolves to: AUTO gives the active family, a family the processor
// lacks the next narrower one it runs.
enum tavrin_cpu_isa tavrin_cpu_resolve_isa(enum tavrin_cpu_isa isa);
// "scalar", "avx2", "avx512" ("auto" for AUTO).
const char* tavrin_cpu_isa_name(enum tavrin_cpu_isa isa);

// The kernels of the reduced-precision (BF16) product, an option of the linear layer
// (ggml-tavrin-cpu-gemm.h): AMX tiles, else AVX-512 BF16 dot products, else none (the F32 product
// runs instead). AMX counts only once Linux has granted the process the tile data state
// (arch_prctl ARCH_REQ_XCOMP_PERM), which the probe asks for.
enum tavrin_cpu_bf16 {
    TAVRIN_CPU_BF16_NONE = 0,
    TAVRIN_CPU_BF16_AVX512 = 1,
    TAVRIN_CPU_BF16_AMX = 2,
};

// The best BF16 kernel this processor runs. Probed once.
enum tavrin_cpu_bf16 tavrin_cpu_bf16_best(void);
// Forces a narrower kernel (NONE included) for every later computation; a kernel the processor
// lacks is refused (false, nothing changes). tavrin_cpu_force_bf16(tavrin_cpu_bf16_best()) restores
// the choice by the processor. For tests and benchmarks.
bool tavrin_cpu_force_bf16(enum tavrin_cpu_bf16 kernel);
// The kernel the BF16 product uses now.
enum tavrin_cpu_bf16 tavrin_cpu_bf16_active(void);
// "none", "avx512-bf16", "amx-bf16".
const char* tavrin_cpu_bf16_name(enum tavrin_cpu_bf16 kernel);

#ifdef __cplusplus
}
#endif
