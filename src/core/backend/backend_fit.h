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
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "tavrin.h"

namespace tavrin::backend_fit {

// Whether a weight may be stored in a type (the loader's conversion rule).
using TensorConvertRule = std::function<bool(const TensorStorage&, ggml_type)>;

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
bool plan_backend_specs(const OrderedMap<std::string, TensorStorage>& catalog, ggml_type wtype,
                        const TensorConvertRule& should_convert, const FitEnvironment& env,
                        tavrin::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                        std::string& params_backend_spec);

// The machine's devices (ggml registry) and available RAM (host memory layer).
FitEnvironment current_environment();

// Canonicalises the --max-vram keys, then plans on the current machine.
bool derive_backend_specs(const OrderedMap<std::string, TensorStorage>& catalog, ggml_type wtype,
                          const TensorConvertRule& should_convert, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec);

// The engine's entry: the loader's catalog and its conversion rule
// (`tensor_should_be_converted`, a const member of the loader).
template <typename Loader>
bool derive_backend_specs(Loader& loader, ggml_type wtype, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec) {
    const Loader& l = loader;
    return derive_backend_specs(
        l.catalog, wtype,
        [&l](const TensorStorage& ts, ggml_type type) { return l.tensor_should_be_converted(ts, type); }, max_vram,
        backend_spec, params_backend_spec);
}

// After an autoencoder decode failed with status `status`: switches temporal tiling on, else halves
// the latent tiles (tile_w x tile_h, at least 4), and logs why. True when the settings changed and
// a retry makes sense; false for any failure other than out of memory (-2) and at the minimum.
bool prepare_vae_decode_retry_tiling(tavrin_tiling_params_t& tiling, bool temporal_possible, ggml_status status,
                                     int tile_w, int tile_h, int scale);

}  // namespace tavrin::backend_fit
