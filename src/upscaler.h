// UpscalerGGML: enlarges images with a super-resolution network loaded from one model file, a MoSR
// network when the file holds "gblocks.0.weight" and an ESRGAN (RRDB) network otherwise. It owns
// its own backends, residency manager (weights forced to F16, read rather than mapped) and host
// thread pool, independent of the generation engine, and cuts large images into overlapping
// tiles. The C functions of include/tavrin.h (new_upscaler_ctx, upscale, get_upscale_factor,
// get_upscaler_model_scale, free_upscaler_ctx) wrap it.
//
// One engine serves one call at a time and takes no lock; callers serialise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/parallel.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "tavrin.h"

class ModelManager;
class ESRGAN;
class MoSR;
class UpscaleNetworkRunner;

// Tiles are never larger than this (input pixels a side): a 4x network's 3x3 convolutions at the
// output resolution of a 256 x 256 tile need about 1.5 GB of compute memory; with no tiling asked
// for, an image larger than this is still cut into tiles of this size.
inline constexpr int kMaxUpscaleTileSize = 256;
// Largest output side the engine produces (a 65536 x 65536 RGBA float image is already 64 GiB).
inline constexpr int64_t kMaxUpscaleOutputSide = 65536;

class UpscalerGGML {
public:
    // n_threads <= 0 uses the physical core count; tile_size <= 0 disables tiling (up to
    // kMaxUpscaleTileSize); backend texts use the --backend / --params-backend syntax.
    UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend = "", std::string params_backend = "");
    ~UpscalerGGML();
    UpscalerGGML(const UpscalerGGML&) = delete;
    UpscalerGGML& operator=(const UpscalerGGML&) = delete;

    // Loads and registers the network of one model file; false (logged) when it cannot.
    bool load_from_file(const std::string& path, int n_threads);
    void set_max_graph_vram_bytes(uint64_t bytes);

    // The active network (MoSR first), or null before a successful load.
    UpscaleNetworkRunner* runner() const;
    // The active network's factor, 1 without one.
    int get_scale() const;
    // One untiled pass of the network over x [W, H, 3, N]; empty on failure.
    tavrin::Tensor<float> compute(const tavrin::Tensor<float>& x);
    // x [W, H, 3 or 4, N] in [0, 1] -> [s*W, s*H, same channels, N], unclamped; the alpha plane is
    // resized bilinearly beside the network. Empty (logged) on failure.
    tavrin::Tensor<float> upscale_tensor(const tavrin::Tensor<float>& x);
    // The image upscaled by the network's factor (the factor argument is not used), or a record of
    // zeros with null pixels.
    tavrin_image_t upscale(tavrin_image_t image, uint32_t upscale_factor);

    int get_tile_size() const { return tile_size; }

private:
    int compute_threads() const;

    TavrinBackendManager backends;
    std::shared_ptr<ModelManager> model_manager;
    ggml_type weight_type = GGML_TYPE_F16;
    std::shared_ptr<ESRGAN> esrgan;
    std::shared_ptr<MoSR> mosr;
    int n_threads = 0;
    tavrin::ParallelExecutor executor;
    bool direct = false;
    int tile_size = 0;
    uint64_t max_graph_vram_bytes = 0;
    std::string backend_spec;
    std::string params_backend_spec;
};
