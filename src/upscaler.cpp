/*
 * Loads an ESRGAN or MoSR network and enlarges images by that network's own factor, behind a small
 * C interface. new_upscaler_ctx creates an UpscalerGGML and loads the file; upscale then turns the
 * image into a tensor, runs it whole or in tiles through whichever runner was loaded, and turns
 * the result back. Loading must succeed before anything can be computed. Failures inside are
 * logged and come back as an empty tensor or an image with null data, which the C functions turn
 * into false or null.
 */
#include "upscaler.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/mosr.h"
#include "model_io/model_loader.h"
#include "model_manager.h"
#include "model_version/model_version_traits.h"
#include "runtime/tiling.h"

namespace {

constexpr TavrinBackendModule kModule = TavrinBackendModule::upscaler;

// Zero or a negative count means the number of physical cores, and never less than one.
int resolved_threads(int n_threads) {
    return n_threads > 0 ? n_threads : std::max(1, static_cast<int>(tavrin_get_num_physical_cores()));
}

}  // namespace

UpscalerGGML::UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend, std::string params_backend)
    : n_threads(n_threads),
      executor(resolved_threads(n_threads)),
      direct(direct),
      tile_size(tile_size),
      backend_spec(std::move(backend)),
      params_backend_spec(std::move(params_backend)) {}

UpscalerGGML::~UpscalerGGML() {
    // The manager goes first (the runners only hold weak references to it), the backends last.
    model_manager.reset();
    esrgan.reset();
    mosr.reset();
}

int UpscalerGGML::compute_threads() const {
    return resolved_threads(n_threads);
}

// Sets up backends, model manager and network in that order, since each needs the one before. A
// false return can leave some of them in place; new_upscaler_ctx then deletes the whole object.
bool UpscalerGGML::load_from_file(const std::string& path, int load_threads) {
    tavrin::ScopedExecutor scoped(&executor);
    // This ggml setting is global to the process, not tied to this object.
    ggml_log_set(tavrin_ggml_log_callback, nullptr);

    std::string error;
    if (!backends.init(backend_spec.c_str(), params_backend_spec.c_str(), nullptr, &error)) {
        LOG_ERROR("upscaler backend config failed: %s", error.c_str());
        return false;
    }
    const char* module_name = tavrin_backend_module_name(kModule);
    ggml_backend_t runtime = backends.runtime_backend(kModule);
    if (runtime == nullptr) {
        LOG_ERROR("failed to initialize %s backend", module_name);
        return false;
    }
    ggml_backend_t params = backends.params_backend(kModule);
    if (params == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", module_name);
        return false;
    }

    // Created before the network, because both runner constructors take it.
    model_manager = std::make_shared<ModelManager>();
    model_manager->n_threads = load_threads;
    model_manager->loader.set_n_threads(load_threads);
    model_manager->enable_mmap = false;

    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", kUpscalerVersion)) {
        LOG_ERROR("init model loader from file failed: '%s'", path.c_str());
        return false;
    }
    loader.set_n_threads(load_threads);
    loader.set_wtype_override(weight_type, "");
    LOG_INFO("Upscaler weight type: %s", ggml_type_name(weight_type));

    const auto& catalog = loader.catalog();
    std::map<std::string, ggml_tensor*> tensors;
    UpscaleNetworkRunner* active = nullptr;
    // This one tensor name decides the architecture. Any file without it is tried as ESRGAN, and
    // has_network below reports when the metadata does not fit.
    if (catalog.find("gblocks.0.weight") != catalog.end()) {
        mosr = std::make_shared<MoSR>(runtime, catalog, model_manager);
        active = mosr.get();
    } else {
        esrgan = std::make_shared<ESRGAN>(runtime, catalog, model_manager);
        active = esrgan.get();
    }
    if (!active->has_network()) {
        LOG_ERROR("init %s model from metadata failed: '%s'", active->get_desc().c_str(), path.c_str());
        return false;
    }
    active->get_param_tensors(tensors);
    LOG_INFO("Upscaler architecture: %s", active->get_desc().c_str());
    // Applies a limit that was set before loading, when no runner existed yet.
    // set_max_graph_vram_bytes covers the opposite order.
    active->set_max_graph_vram_bytes(max_graph_vram_bytes);
    if (direct) {
        // The runner's current conv3d setting is passed back to it, so only the first setting
        // changes.
        active->set_conv_direct_enabled(true, active->block_settings().conv3d_direct_enabled);
    }

    const auto residency =
        backends.params_backend_is_disk(kModule) ? ModelManager::RESIDENCY_DISK : ModelManager::RESIDENCY_RESIDENT;
    // The chain stops at the first failure, and its order is needed: tensors are registered once
    // the manager has its loader, and validated once they are registered.
    if (!model_manager->set_loader(loader) ||
        !model_manager->register_param_tensors(COMPONENT_ESRGAN, tensors, residency, runtime, params, nullptr, false,
                                               false, nullptr, 0, VERSION_COUNT) ||
        !model_manager->validate_registered_tensors()) {
        LOG_ERROR("register upscaler tensors with model manager failed");
        return false;
    }
    return true;
}

void UpscalerGGML::set_max_graph_vram_bytes(uint64_t bytes) {
    max_graph_vram_bytes = bytes;
    if (GGMLRunner* r = runner()) {
        r->set_max_graph_vram_bytes(bytes);
    }
}

// Loading creates only one of the two networks, so the order of the tests decides nothing. The
// result is null before a load, and callers check for that.
UpscaleNetworkRunner* UpscalerGGML::runner() const {
    if (mosr) {
        return mosr.get();
    }
    return esrgan.get();
}

// Without a model the factor is 1, so sizes computed from it stay those of the input.
int UpscalerGGML::get_scale() const {
    const UpscaleNetworkRunner* active = runner();
    return active != nullptr ? active->get_scale() : 1;
}

tavrin::Tensor<float> UpscalerGGML::compute(const tavrin::Tensor<float>& x) {
    if (UpscaleNetworkRunner* active = runner()) {
        return active->compute(compute_threads(), x);
    }
    LOG_ERROR("upscaler has no loaded model");
    return {};
}

// Expects the axes as width, height, channels, batch. Only the three colour channels go through
// the network; an alpha channel is enlarged separately and joined on again. An empty tensor means
// failure, and the reason has been logged by then.
tavrin::Tensor<float> UpscalerGGML::upscale_tensor(const tavrin::Tensor<float>& x) {
    tavrin::ScopedExecutor scoped(&executor);
    if (x.empty() || x.dim() != 4 || (x.shape()[2] != 3 && x.shape()[2] != 4)) {
        LOG_ERROR("upscaler expects a 4D RGB or RGBA image tensor");
        return {};
    }
    GGMLRunner* active = runner();
    if (active == nullptr) {
        LOG_ERROR("upscaler has no loaded model");
        return {};
    }
    const int64_t s = get_scale();
    const int64_t W = x.shape()[0];
    const int64_t H = x.shape()[1];
    // Computed in 64 bits and tested before the sizes are narrowed to int for process_tiles.
    if (s * W > kMaxUpscaleOutputSide || s * H > kMaxUpscaleOutputSide) {
        LOG_ERROR("upscaler output %lld x %lld exceeds %lld pixels a side", static_cast<long long>(s * W),
                  static_cast<long long>(s * H), static_cast<long long>(kMaxUpscaleOutputSide));
        return {};
    }
    try {
        const bool rgba = x.shape()[2] == 4;
        const tavrin::Tensor<float> color = rgba ? x.slice(2, 0, 3) : x;
        // Tiles never exceed the cap: with no tiling asked for, a large image is still cut.
        const int tile = tile_size >= 1 ? std::min(tile_size, kMaxUpscaleTileSize) : kMaxUpscaleTileSize;
        if (tile_size >= 1 && tile != tile_size) {
            LOG_INFO("upscaler tile size %d lowered to %d", tile_size, tile);
        }
        tavrin::Tensor<float> out;
        // One side over the limit is enough: with a tile of 128, a 500 x 100 image is tiled and a
        // 128 x 128 one is computed whole.
        if (W > tile || H > tile) {
            out = process_tiles(
                color, static_cast<int>(s * W), static_cast<int>(s * H), static_cast<int>(s), tile, tile, false, false,
                0.25f,
                [&](const tavrin::Tensor<float>& part) {
                    tavrin::Tensor<float> r = compute(part);
                    // The empty tensor is still returned to process_tiles, as the callback has no
                    // other way to report failure.
                    if (r.empty()) {
                        LOG_ERROR("upscaler compute failed while processing a tile");
                    }
                    return r;
                },
                false);
        } else {
            out = compute(color);
        }
        // Ends the run once after all tiles, not after each one. The catch block does the same, so
        // a throwing compute does not skip it.
        active->runner_end();
        if (out.empty()) {
            LOG_ERROR("upscaler compute failed");
            return {};
        }
        if (rgba) {
            // Channel 3 alone is scaled to the output size. For a 100 x 50 input and a factor of 4
            // that is 400 x 200 x 1, which matches the network's output on every axis but the
            // channels, as the concat requires.
            const tavrin::Tensor<float> alpha =
                tavrin::ops::interpolate(x.slice(2, 3, 4), {s * W, s * H, 1, x.shape()[3]},
                                         tavrin::ops::InterpolateMode::Bilinear, false, false);
            out = tavrin::ops::concat(out, alpha, 2);
        }
        return out;
    } catch (const std::exception& e) {
        active->runner_end();
        LOG_ERROR("upscaler compute failed: %s", e.what());
        return {};
    }
}

// Converts, enlarges and converts back. Exceptions derived from std::exception stop here, so they
// do not pass through the C function that calls this.
tavrin_image_t UpscalerGGML::upscale(tavrin_image_t image, uint32_t upscale_factor) {
    (void)upscale_factor;  // the network's own factor decides the output size
    tavrin::ScopedExecutor scoped(&executor);
    const int s = get_scale();
    const long long w = image.width, h = image.height;
    LOG_INFO("upscaling from (%lld x %lld) to (%lld x %lld)", w, h, w * s, h * s);
    // Null data is the mark of failure that the C function upscale tests for.
    tavrin_image_t none{0, 0, 0, nullptr};
    try {
        if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) {
            LOG_ERROR("upscaler expects a 4D RGB or RGBA image tensor");
            return none;
        }
        const tavrin::Tensor<float> input = tavrin_image_to_tensor(image, -1, -1, true);
        const int64_t t0 = ggml_time_ms();
        const tavrin::Tensor<float> out = upscale_tensor(input);
        // upscale_tensor has already logged why, so nothing is added here.
        if (out.empty()) {
            return none;
        }
        tavrin_image_t result = tensor_to_tavrin_image(out, 0);
        LOG_INFO("input_image_tensor upscaled, taking %.2fs", static_cast<double>(ggml_time_ms() - t0) / 1000.0);
        return result;
    } catch (const std::exception& e) {
        LOG_ERROR("upscale failed: %s", e.what());
        return none;
    }
}

// ---- C interface

struct upscaler_ctx_t {
    UpscalerGGML* upscaler = nullptr;
};

extern "C" upscaler_ctx_t* new_upscaler_ctx(const char* model_path, bool direct, int n_threads, int tile_size,
                                            const char* backend, const char* params_backend) {
    // calloc runs no constructor; the upscaler pointer is null because the memory is zeroed. The
    // context must therefore be released with free, and the upscaler it owns with delete.
    auto* ctx = static_cast<upscaler_ctx_t*>(std::calloc(1, sizeof(upscaler_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    try {
        // A std::string must not be built from a null pointer, so null arguments become empty
        // strings here and below.
        const std::string path = model_path != nullptr ? model_path : "";
        ctx->upscaler = new UpscalerGGML(n_threads, direct, tile_size, backend != nullptr ? backend : "",
                                         params_backend != nullptr ? params_backend : "");
        if (ctx->upscaler->load_from_file(path, n_threads)) {
            return ctx;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("new_upscaler_ctx failed: %s", e.what());
    }
    // Reached when loading returns false and when something throws. If the constructor threw, the
    // pointer is still null and the delete does nothing.
    delete ctx->upscaler;
    std::free(ctx);
    return nullptr;
}

extern "C" void free_upscaler_ctx(upscaler_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    delete ctx->upscaler;
    std::free(ctx);
}

// Gives 1 when there is no context or no loaded model, unlike get_upscaler_model_scale, which
// reports failure as 0.
extern "C" int get_upscale_factor(const upscaler_ctx_t* ctx) {
    if (ctx == nullptr || ctx->upscaler == nullptr || ctx->upscaler->runner() == nullptr) {
        return 1;
    }
    return ctx->upscaler->get_scale();
}

// Finds a file's factor from its tensor catalog alone, without initialising a backend or building
// a runner. It returns 0 for a null or empty path, an unreadable file or an unknown layout.
extern "C" int get_upscaler_model_scale(const char* model_path) {
    if (model_path == nullptr || model_path[0] == '\0') {
        return 0;
    }
    try {
        ModelLoader loader;
        if (!loader.init_from_file_and_convert_name(model_path, "", kUpscalerVersion)) {
            return 0;
        }
        const auto& catalog = loader.catalog();
        if (catalog.find("gblocks.0.weight") != catalog.end()) {
            const MoSRConfig config = probe_mosr_config(catalog, "");
            return config.usable() ? config.scale : 0;
        }
        auto first = catalog.find("conv_first.weight");
        auto last = catalog.find("conv_last.weight");
        // The lookups come first in the condition, so the iterators are not dereferenced when a
        // tensor is absent. In ggml's order ne[2] of a convolution weight is its input channels
        // and ne[3] its output channels, so this asks for RGB in and RGB out.
        if (first == catalog.end() || last == catalog.end() ||
            catalog.find("body.0.rdb1.conv1.weight") == catalog.end() || first->second.n_dims != 4 ||
            last->second.n_dims != 4 || first->second.ne[2] != 3 || last->second.ne[3] != 3) {
            return 0;
        }
        const ESRGANConfig config = probe_esrgan_config(catalog, "");
        return config.usable ? config.scale : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" bool upscale(upscaler_ctx_t* ctx, tavrin_image_t input_image, uint32_t upscale_factor,
                        tavrin_image_t** output, int* output_count) {
    // Both outputs are cleared before anything can fail, so after a false return the caller finds
    // null and 0 in those it passed.
    if (output != nullptr) {
        *output = nullptr;
    }
    if (output_count != nullptr) {
        *output_count = 0;
    }
    if (ctx == nullptr || ctx->upscaler == nullptr) {
        return false;
    }
    // Allocated before the costly work, so running out of memory here wastes no computation.
    auto* record = static_cast<tavrin_image_t*>(std::calloc(1, sizeof(tavrin_image_t)));
    if (record == nullptr) {
        return false;
    }
    *record = ctx->upscaler->upscale(input_image, upscale_factor);
    if (record->data == nullptr) {
        std::free(record);
        return false;
    }
    if (output_count != nullptr) {
        *output_count = 1;
    }
    // The record and its pixels pass to the caller. With no output pointer nobody could release
    // them, so they are freed at once and the call still counts as a success.
    if (output != nullptr) {
        *output = record;
    } else {
        free_tavrin_images(record, 1);
    }
    return true;
}
