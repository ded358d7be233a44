// The one processor probe of the CPU kernels.
#include "ggml-tavrin-cpu-isa.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAVRIN_ISA_X86 1
#else
#define TAVRIN_ISA_X86 0
#endif

namespace {

#if TAVRIN_ISA_X86
// F16C from CPUID leaf 1: clang's __builtin_cpu_supports does not know the feature name.
bool cpu_has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
#endif

tavrin_cpu_isa probe() {
#if TAVRIN_ISA_X86
    __builtin_cpu_init();
    const bool base = __builtin_cpu_supports("fma") && cpu_has_f16c();
    if (base && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")) {
        return TAVRIN_CPU_ISA_AVX512;
    }
    if (base && __builtin_cpu_supports("avx2")) {
        return TAVRIN_CPU_ISA_AVX2;
    }
#endif
    return TAVRIN_CPU_ISA_SCALAR;
}

std::atomic<int> g_forced{TAVRIN_CPU_ISA_AUTO};

}  // namespace

extern "C" {

enum tavrin_cpu_isa tavrin_cpu_best_isa(void) {
    static const tavrin_cpu_isa best = probe();
    return best;
}

bool tavrin_cpu_isa_supported(enum tavrin_cpu_isa isa) {
    return isa >= TAVRIN_CPU_ISA_AUTO && isa <= tavrin_cpu_best_isa();
}

bool tavrin_cpu_force_isa(enum tavrin_cpu_isa isa) {
    if (!tavrin_cpu_isa_supported(isa)) {
        return false;
    }
    g_forced.store(isa, std::memory_order_relaxed);
    return true;
}

enum tavrin_cpu_isa tavrin_cpu_active_isa(void) {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced == TAVRIN_CPU_ISA_AUTO ? tavrin_cpu_best_isa() : (tavrin_cpu_isa)forced;
}

enum tavrin_cpu_isa tavrin_cpu_resolve_isa(enum tavrin_cpu_isa isa) {
    if (isa <= TAVRIN_CPU_ISA_AUTO || isa > TAVRIN_CPU_ISA_AVX512) {
        return tavrin_cpu_active_isa();
    }
    return isa > tavrin_cpu_best_isa() ? tavrin_cpu_best_isa() : isa;
}

const char* tavrin_cpu_isa_name(enum tavrin_cpu_isa isa) {
    switch (isa) {
        case TAVRIN_CPU_ISA_SCALAR:
            return "scalar";
        case TAVRIN_CPU_ISA_AVX2:
            return "avx2";
        case TAVRIN_CPU_ISA_AVX512:
            return "avx512";
        case TAVRIN_CPU_ISA_AUTO:
            break;
    }
    return "auto";
}

}  // extern "C"
