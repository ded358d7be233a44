// Helpers the CPU-kernel tests share: the instruction families this machine runs, and running a
// kernel's thread shares by hand.
#pragma once

#include <thread>
#include <vector>

#include "ggml-tavrin-cpu-isa.h"

namespace test {

inline std::vector<tavrin_cpu_isa> supported_isas() {
    std::vector<tavrin_cpu_isa> out;
    for (auto isa : {TAVRIN_CPU_ISA_SCALAR, TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512}) {
        if (tavrin_cpu_isa_supported(isa)) {
            out.push_back(isa);
        }
    }
    return out;
}

// Puts the automatic instruction-family choice back when a test that forced one ends.
struct IsaGuard {
    ~IsaGuard() { tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO); }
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
