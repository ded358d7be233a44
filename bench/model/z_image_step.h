#pragma once
// The per-block report of the Z-Image-shaped step benchmarks (Z-Image, Z-Image L2P, Ming-Image):
// joint layers, noise and context refiners, and the blocks before and after them, from a
// WeightBlockProfile, with the call extrapolated to the published 2 + 2 refiners and 30 layers.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "family_step.h"

namespace tavrin_bench {

struct ZImageBlockTimes {
    double layer = 0.0, noise = 0.0, context = 0.0;  // one of each, ms
    double prelude = 0.0, tail = 0.0;                // embedders; the block after the layers, ms
    double full = 0.0;                               // the published call, ms
};

// The blocks of the timed network are named "layers", "noise_refiner", "context_refiner", `tail`
// and "prelude" (see block_in_name).
inline std::string z_image_block_of(const std::string& name, const char* tail) {
    return block_in_name(name, {"noise_refiner", "context_refiner", "layers", tail});
}

inline ZImageBlockTimes z_image_block_times(const TimedCalls& timed, const WeightBlockProfile& profile,
                                            const char* tail, int layers, int refiners, int full_layers = 30,
                                            int full_refiners = 2) {
    auto part = [&](const char* b) { return timed.mean_ms * block_share(profile, b); };
    ZImageBlockTimes t;
    t.layer = part("layers") / layers;
    t.noise = part("noise_refiner") / refiners;
    t.context = part("context_refiner") / refiners;
    t.prelude = part("prelude");
    t.tail = part(tail);
    t.full = t.prelude + t.tail + full_layers * t.layer + full_refiners * (t.noise + t.context);
    return t;
}

// The report line of Z-Image and Ming-Image, and the "step_30_s" counter.
inline void print_z_image_blocks(benchmark::State& state, const char* family, const std::string& label,
                                 const TimedCalls& timed, const ZImageBlockTimes& t) {
    std::printf(
        "== %s: %s call %.0f ms (mean of %d); per block (profiled, share of the call): joint layer %.0f ms, "
        "noise refiner %.0f ms, context refiner %.0f ms, prelude + final %.0f ms; the 2 + 2 / 30 call "
        "extrapolated: %.1f s\n",
        label.c_str(), family, timed.mean_ms, timed.runs, t.layer, t.noise, t.context, t.prelude + t.tail,
        t.full / 1000.0);
    state.counters["step_30_s"] = t.full / 1000.0;
}

}  // namespace tavrin_bench
