// TAVRIN_BENCH_ISA ("avx2", "scalar"; "avx512" or unset: the widest the processor runs) narrows the
// CPU kernels' instruction family for the whole benchmark program, so that an AVX-512 machine also
// times the AVX2 path. Including the header applies it once at start-up.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace tavrin_bench
