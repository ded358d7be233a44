// The one processor probe of the CPU kernels.
#include "ggml-tavrin-cpu-isa.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAVRIN_ISA_X86 1
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif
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

// Tests the widest set first, so the first match is the best one. Both vector levels also need FMA
// and F16C: a CPU with AVX2 but no F16C ends up scalar.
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

// Starts from the detected level, not the forced one, so forcing scalar kernels leaves this result
// unchanged.
tavrin_cpu_bf16 probe_bf16() {
#if TAVRIN_ISA_X86
    if (tavrin_cpu_best_isa() != TAVRIN_CPU_ISA_AVX512) {
        return TAVRIN_CPU_BF16_NONE;
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The call returns 0 when the CPU has no leaf 7, and the outputs must not be read then.
    if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) == 0 || (eax & (1u << 5)) == 0) {
        return TAVRIN_CPU_BF16_NONE;  // no AVX512_BF16
    }
    // AMX-BF16 (bit 22) and AMX-TILE (bit 24) of leaf 7, and the tile data state, which Linux hands
    // out per process on request (ARCH_REQ_XCOMP_PERM for XFEATURE_XTILEDATA).
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 22)) != 0 && (edx & (1u << 24)) != 0) {
#if defined(__linux__) && defined(SYS_arch_prctl)
        constexpr int kArchReqXcompPerm = 0x1023;
        constexpr int kXfeatureXtiledata = 18;
        // This changes process state as well as testing it: tile data may be used only after the
        // kernel grants it. A refusal falls through to the AVX512 answer.
        if (syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0) {
            return TAVRIN_CPU_BF16_AMX;
        }
#endif
    }
    return TAVRIN_CPU_BF16_AVX512;
#else
    return TAVRIN_CPU_BF16_NONE;
#endif
}

// Minus one stands for "not forced", because NONE is itself a choice that can be forced.
std::atomic<int> g_forced_bf16{-1};

}  // namespace

extern "C" {

enum tavrin_cpu_isa tavrin_cpu_best_isa(void) {
    // A function-local static runs the probe once, even when several threads make the first call
    // together.
    static const tavrin_cpu_isa best = probe();
    return best;
}

// Relies on the enumerators rising from AUTO through SCALAR and AVX2 to AVX512. AUTO passes on
// every machine.
bool tavrin_cpu_isa_supported(enum tavrin_cpu_isa isa) {
    return isa >= TAVRIN_CPU_ISA_AUTO && isa <= tavrin_cpu_best_isa();
}

bool tavrin_cpu_force_isa(enum tavrin_cpu_isa isa) {
    if (!tavrin_cpu_isa_supported(isa)) {
        return false;
    }
    // Storing AUTO lifts an earlier override. Relaxed order is enough, since no other data is
    // published through this value.
    g_forced.store(isa, std::memory_order_relaxed);
    return true;
}

enum tavrin_cpu_isa tavrin_cpu_active_isa(void) {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced == TAVRIN_CPU_ISA_AUTO ? tavrin_cpu_best_isa() : (tavrin_cpu_isa)forced;
}

// An explicit level bypasses the forced one and is only capped at what the CPU has. With SCALAR
// forced on an AVX2 machine, asking for AVX512 gives AVX2, while AUTO or an out-of-range value
// gives SCALAR.
enum tavrin_cpu_isa tavrin_cpu_resolve_isa(enum tavrin_cpu_isa isa) {
    if (isa <= TAVRIN_CPU_ISA_AUTO || isa > TAVRIN_CPU_ISA_AVX512) {
        return tavrin_cpu_active_isa();
    }
    return isa > tavrin_cpu_best_isa() ? tavrin_cpu_best_isa() : isa;
}

enum tavrin_cpu_bf16 tavrin_cpu_bf16_best(void) {
    static const tavrin_cpu_bf16 best = probe_bf16();
    return best;
}

bool tavrin_cpu_force_bf16(enum tavrin_cpu_bf16 kernel) {
    // A rejected kernel leaves the previous override in place.
    if (kernel < TAVRIN_CPU_BF16_NONE || kernel > tavrin_cpu_bf16_best()) {
        return false;
    }
    g_forced_bf16.store(kernel, std::memory_order_relaxed);
    return true;
}

enum tavrin_cpu_bf16 tavrin_cpu_bf16_active(void) {
    const int forced = g_forced_bf16.load(std::memory_order_relaxed);
    return forced < 0 ? tavrin_cpu_bf16_best() : (tavrin_cpu_bf16)forced;
}

const char* tavrin_cpu_bf16_name(enum tavrin_cpu_bf16 kernel) {
    switch (kernel) {
        case TAVRIN_CPU_BF16_AVX512:
            return "avx512-bf16";
        case TAVRIN_CPU_BF16_AMX:
            return "amx-bf16";
        case TAVRIN_CPU_BF16_NONE:
            break;
    }
    return "none";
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
    // Values outside the enum also end here, so the result is never null.
    return "auto";
}

}  // extern "C"
