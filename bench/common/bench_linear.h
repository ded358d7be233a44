// TAVRIN_BENCH_LINEAR=ggml puts every linear layer of the benchmark program on ggml's own product
// (for a quantised weight its activations quantised to the weight's dot-product blocks, as ggml's
// mul_mat does) while every other operation keeps its own kernel: the step benchmarks time ggml's
// product of the same file with it. Including the header applies it once at start-up;
// bench_linear_note() gives the label's note.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/graph/ggml_extend.h"

namespace tavrin_bench {

inline bool bench_linear_on_ggml() {
    const char* env = std::getenv("TAVRIN_BENCH_LINEAR");
    return env != nullptr && std::strcmp(env, "ggml") == 0;
}

inline bool apply_bench_linear() {
    if (bench_linear_on_ggml()) {
        ggml_ext_set_cpu_linear_enabled(false);
        std::fprintf(stderr, "linear layers: ggml's product\n");
    }
    return true;
}

inline const bool kBenchLinearApplied = apply_bench_linear();

inline std::string bench_linear_note() {
    return bench_linear_on_ggml() ? ", linear on ggml's product" : "";
}

}  // namespace tavrin_bench
