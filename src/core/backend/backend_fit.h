// Automatic fit of the three large modules (diffusion network, text encoders, autoencoder) to the
// devices at start-up: estimates their weight bytes from the loader's catalog, reads each GPU's
// free memory and the host's available RAM, keeps the user's --backend choices (else picks one GPU
// for everything) and places each module's weights on its compute device, in RAM, on another GPU or
// on disk, in that order of preference. The result is written back as --backend and
// --params-backend texts and per-device --max-vram budgets. Also the retry tiling of an autoencoder
// decode that ran out of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend/max_vram.h"
#include "ggml-backend.h"
#include "ggml-tavrin-types.h"
#include "ggml.h"
#include "tavrin.h"

namespace tavrin::backend_fit {

// One weight of the loader's catalog as the planner counts it: its name, the type it will have once
// loaded and its shape (innermost first).
struct FitWeight {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[5] = {1, 1, 1, 1, 1};
};

// The planner's view of a catalog (name to weight record with `name`, `type`, `target_type` and
// `ne`): each weight keeps its target type when it has one, else takes `wtype` where the loader's
// conversion rule `should_convert(record, wtype)` allows it, else keeps its type. A template, so the
// devices layer needs none of the model files' headers.
template <typename Catalog, typename ConvertRule>
std::vector<FitWeight> fit_weights(const Catalog& catalog, ggml_type wtype, const ConvertRule& should_convert) {
    std::vector<FitWeight> weights;
    for (const auto& entry : catalog) {
        const auto& ts = entry.second;
        static_assert(sizeof(ts.ne) == sizeof(FitWeight::ne), "a catalog record's shape has five sizes");
        FitWeight w;
        w.name = ts.name;
        w.type = ts.type;
        if (ts.target_type != TAVRIN_GGML_TYPE_NONE) {
            w.type = ts.target_type;
        } else if (wtype != TAVRIN_GGML_TYPE_NONE && should_convert(ts, wtype)) {
            w.type = wtype;
        }
        for (size_t d = 0; d < 5; ++d) {
            w.ne[d] = ts.ne[d];
        }
        weights.push_back(std::move(w));
    }
    return weights;
}

struct FitDevice {
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    int64_t free = 0;  // bytes
};

// What the planner reads from the machine; the engine takes it from the ggml registry and the host.
struct FitEnvironment {
    std::vector<FitDevice> devices;  // every device, in registry order
    int64_t ram_available = -1;      // bytes; -1 when unknown
    // The device name a --backend word denotes ("" for none).
    std::function<std::string(const std::string&)> resolve_name;
};

// The planning itself, on given devices and RAM: pure apart from its log lines. `max_vram` must
// hold canonical (lower-cased device name) keys. Returns false, after an error line, when
// `backend_spec` cannot be parsed or names no device.
bool plan_backend_specs(const std::vector<FitWeight>& weights, const FitEnvironment& env,
                        tavrin::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                        std::string& params_backend_spec);

// The same from the loader's catalog and conversion rule (see fit_weights).
template <typename Catalog, typename ConvertRule>
bool plan_backend_specs(const Catalog& catalog, ggml_type wtype, const ConvertRule& should_convert,
                        const FitEnvironment& env, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                        std::string& backend_spec, std::string& params_backend_spec) {
    return plan_backend_specs(fit_weights(catalog, wtype, should_convert), env, max_vram, backend_spec,
                              params_backend_spec);
}

// The machine's devices (ggml registry) and available RAM (host memory layer).
FitEnvironment current_environment();

// Canonicalises the --max-vram keys, then plans on the current machine.
bool derive_backend_specs(const std::vector<FitWeight>& weights, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec);

// The same from the loader's catalog and conversion rule (see fit_weights).
template <typename Catalog, typename ConvertRule>
bool derive_backend_specs(const Catalog& catalog, ggml_type wtype, const ConvertRule& should_convert,
                          tavrin::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                          std::string& params_backend_spec) {
    return derive_backend_specs(fit_weights(catalog, wtype, should_convert), max_vram, backend_spec,
                                params_backend_spec);
}

// The engine's entry: the loader's catalog and its conversion rule
// (`tensor_should_be_converted`, a const member of the loader).
template <typename Loader>
bool derive_backend_specs(Loader& loader, ggml_type wtype, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec) {
    const Loader& l = loader;
    return derive_backend_specs(
        l.catalog, wtype, [&l](const auto& ts, ggml_type type) { return l.tensor_should_be_converted(ts, type); },
        max_vram, backend_spec, params_backend_spec);
}

// After an autoencoder decode failed with status `status`: switches temporal tiling on, else halves
// the latent tiles (tile_w x tile_h, at least 4), and logs why. True when the settings changed and
// a retry makes sense; false for any failure other than out of memory (-2) and at the minimum.
bool prepare_vae_decode_retry_tiling(tavrin_tiling_params_t& tiling, bool temporal_possible, ggml_status status,
                                     int tile_w, int tile_h, int scale);

}  // namespace tavrin::backend_fit
