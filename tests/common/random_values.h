// Uniformly distributed test inputs from a fixed seed, and the helpers the CPU-kernel tests share:
// the instruction families this machine runs, and running a kernel's thread shares by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "ggml-tavrin-cpu-ops.h"

namespace test {

inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

inline std::vector<tavrin_cpu_gemm_isa> supported_isas() {
    std::vector<tavrin_cpu_gemm_isa> out;
    for (auto isa : {TAVRIN_CPU_GEMM_SCALAR, TAVRIN_CPU_GEMM_AVX2, TAVRIN_CPU_GEMM_AVX512}) {
        if (tavrin_cpu_gemm_isa_supported(isa)) {
            out.push_back(isa);
        }
    }
    return out;
}

// Puts the automatic instruction-family choice back when a test that forced one ends.
struct IsaGuard {
    ~IsaGuard() { tavrin_cpu_gemm_force_isa(TAVRIN_CPU_GEMM_AUTO); }
};

// Runs fn(ith, nth) on nth threads, as the graph's thread pool would.
template <typename Fn>
void run_threads(int nth, Fn fn) {
    std::vector<std::thread> threads;
    for (int i = 0; i < nth; ++i) {
        threads.emplace_back([&, i] { fn(i, nth); });
    }
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace test
