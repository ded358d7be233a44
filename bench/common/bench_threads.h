// The thread count of the benchmarks, one reading of TAVRIN_BENCH_THREADS for all of them.
#pragma once

#include <cstdlib>

namespace tavrin_bench {

// TAVRIN_BENCH_THREADS when it holds a positive number, else `fallback`. Four by default: the
// figures beside PyTorch are taken at a fixed count, whatever the machine has.
inline int bench_threads(int fallback = 4) {
    const char* env = std::getenv("TAVRIN_BENCH_THREADS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace tavrin_bench
