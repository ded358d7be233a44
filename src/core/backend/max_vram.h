// Device memory budgets for graph cutting (--max-vram): one budget in GiB for every device and
// per-device budgets keyed by device word, turned into bytes per backend.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "ggml-backend.h"

namespace tavrin::ggml_graph_cut {

// The GiB budget to use for a backend: a value >= 0 as it is; a negative value -r asks for the
// device's free memory minus r GiB (0, with a warning, when that leaves nothing, and for the CPU
// or a missing backend or device).
float resolve_max_vram_gib(float max_vram_gib, ggml_backend_t backend);
// 0 for gib <= 0 or NaN, else gib * 2^30 in double precision, truncated.
uint64_t max_vram_gib_to_bytes(float gib);

struct MaxVramAssignment {
    float default_gib = 0.0f;  // 0: no explicit budget; -r: free memory minus r GiB
    std::unordered_map<std::string, float> gib_by_key;
    std::unordered_map<std::string, uint64_t> bytes_by_key;  // memo of bytes_for_backend

    void reset(float default_value);
    // "6", "cuda0=6,vulkan0=4", "all=-2": false with the reason in *error; pieces before a bad one
    // have already taken effect.
    bool parse(const std::string& text, std::string* error);
    // Replaces the keys by the lower-cased names of the devices they denote; false (map unchanged)
    // when a key names no device.
    bool canonicalize_backend_keys(std::string* error);
    // The budget of a backend in bytes, 0 for none.
    uint64_t bytes_for_backend(ggml_backend_t backend);
};

}  // namespace tavrin::ggml_graph_cut
