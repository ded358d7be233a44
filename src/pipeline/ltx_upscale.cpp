/*
 * Upscales the video part of a latent with a network that is loaded for one call.
 * upscale_ltx_spatial_video_latent collects the engine's manager, backends and autoencoder
 * statistics in a host, and upscale_ltx_latent works through that host alone. It splits off the
 * audio, un-normalises the video, adds the file, registers the weights, computes, normalises and
 * packs the audio back. UpscaleCleanup is told of each addition once it has succeeded, so an early
 * return leaves its destructor just what was added so far. A failure gives an empty tensor.
 */
#include "pipeline/ltx_upscale.h"

#include <memory>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model/vae/ltx_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/video_audio_latent.h"

namespace tavrin::pipeline {

namespace {

using tavrin::Tensor;

// The file's tensors are added under this prefix and the runner is built with it, so both uses
// must agree.
constexpr const char* kPrefix = "ltx_latent_upsampler";

// Undoes what one upscale added to the model manager, on every path: the runner's compute pass,
// its registered weights, the runner, and the upsampler file when this call added it. A refusal is logged and
// fails the request; the manager keeps serving.
class UpscaleCleanup {
public:
    explicit UpscaleCleanup(ModelManager& manager) : manager_(manager) {}
    UpscaleCleanup(const UpscaleCleanup&) = delete;
    UpscaleCleanup& operator=(const UpscaleCleanup&) = delete;
    // Covers the early returns; the result is dropped here, so a refusal shows up in the log
    // alone.
    ~UpscaleCleanup() { run(); }

    void own_file(uint64_t id) { owned_file_ = id; }
    void set_runner(std::shared_ptr<tavrin::ltxv_upsampler::LatentUpsamplerRunner> runner) {
        runner_ = std::move(runner);
    }
    void set_params(ModelManager::TensorList params) { params_ = std::move(params); }

    // True when everything was undone.
    bool run() {
        // Each item is cleared once handled, even after a refusal, so the destructor does not
        // repeat the work or the error after an explicit run.
        bool ok = true;
        if (runner_ != nullptr) {
            runner_->runner_end();
        }
        if (!params_.empty()) {
            if (!manager_.unregister_param_tensors(params_)) {
                LOG_ERROR("LTX latent upsampler: its weights could not be unregistered from the model manager");
                ok = false;
            }
            params_.clear();
        }
        // The runner goes before its file: the manager keeps its files while a runner's workspace
        // is registered with it.
        runner_.reset();
        if (owned_file_ != 0) {
            if (!manager_.del_file(owned_file_)) {
                LOG_ERROR("LTX latent upsampler: its file could not be removed from the model sources");
                ok = false;
            }
            owned_file_ = 0;
        }
        return ok;
    }

private:
    ModelManager& manager_;
    uint64_t owned_file_ = 0;
    std::shared_ptr<tavrin::ltxv_upsampler::LatentUpsamplerRunner> runner_;
    ModelManager::TensorList params_;
};

}  // namespace

Tensor<float> upscale_ltx_latent(const LatentUpscaleHost& host, const std::string& model_path,
                                 const Tensor<float>& latent, int audio_latent_frames) {
    if (host.manager == nullptr || latent.empty()) {
        return {};
    }
    if (model_path.empty()) {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    if (host.runtime == nullptr || host.params == nullptr || !host.statistics) {
        LOG_ERROR("LTX latent spatial upscale: the upscaler module has no backend");
        return {};
    }
    // Dimension 3 holds the channels. A fifth dimension is accepted if its size is 1, and there
    // must be at least the video channels.
    if ((latent.dim() != 4 && latent.dim() != 5) || (latent.dim() == 5 && latent.shape()[4] != 1) ||
        latent.shape()[3] < host.video_channels) {
        LOG_ERROR("LTX latent spatial upscale: cannot upscale a latent of shape %s",
                  tavrin::shape_to_string(latent.shape()).c_str());
        return {};
    }
    Tensor<float> video = latent;
    Tensor<float> audio;
    // Channels beyond the video ones are packed audio: with 128 video channels and 136 in total,
    // the last 8. They are set aside because the upsampler takes video alone.
    if (latent.shape()[3] > host.video_channels) {
        video = latent.slice(3, 0, host.video_channels);
        audio = unpack_ltx_audio_latent(latent, audio_latent_frames, host.video_channels);
    }
    const tavrin::Shape& s = video.shape();
    LOG_INFO("LTX latent spatial upscale: latent %dx%dx%dx%d -> model output", (int)s[0], (int)s[1], (int)s[2],
             (int)s[3]);
    Tensor<float> raw = host.statistics(video, false);
    if (raw.empty()) {
        LOG_ERROR("LTX latent un-normalization failed before spatial upscale");
        return {};
    }

    ModelManager& manager = *host.manager;
    // This is a copy, so a file that fails to load leaves the manager's own sources unchanged
    // until set_loader.
    ModelLoader loader = manager.loader;
    uint64_t file_id = 0;
    if (!loader.add_file(model_path, std::string(kPrefix) + ".", &file_id)) {
        LOG_ERROR("init LTX latent upsampler model loader from file failed: '%s'", model_path.c_str());
        return {};
    }
    // Asks the manager's loader, not the copy: revision 0 is taken to mean that it does not have
    // the file yet. A file it already had is not handed to the cleanup and so stays.
    const bool owned = manager.loader.file_revision(file_id) == 0;
    UpscaleCleanup cleanup(manager);
    if (owned) {
        if (!manager.set_loader(loader)) {
            return {};
        }
        cleanup.own_file(file_id);
    }
    // The catalog is read after set_loader, so that it includes the file just added.
    auto runner = std::make_shared<tavrin::ltxv_upsampler::LatentUpsamplerRunner>(
        host.runtime, manager.loader.catalog(), kPrefix, host.manager);
    cleanup.set_runner(runner);
    runner->set_max_graph_vram_bytes(host.max_graph_bytes);
    if (!runner->has_network()) {
        LOG_ERROR("init LTX latent upsampler from metadata failed");
        return {};
    }
    std::map<std::string, ggml_tensor*> weights;
    runner->get_param_tensors(weights);
    ModelManager::TensorList params;
    params.reserve(weights.size());
    for (const auto& [name, tensor] : weights) {
        params.push_back(tensor);
    }
    const bool registered =
        manager.register_param_tensors(COMPONENT_LTX_LATENT_UPSAMPLER, weights, ModelManager::RESIDENCY_RESIDENT,
                                       host.runtime, host.params, nullptr, false, false, nullptr, 0, VERSION_COUNT);
    // Recorded before the validation below, so that weights which register but fail validation are
    // still unregistered.
    if (registered) {
        cleanup.set_params(params);
    }
    if (!registered || !manager.validate_registered_tensors()) {
        LOG_ERROR("register LTX latent upsampler tensors with model manager failed");
        return {};
    }
    Tensor<float> up = runner->compute(host.n_threads, raw);
    // Ends the compute pass before the statistics run again; the cleanup calls runner_end a second
    // time.
    runner->runner_end();
    if (up.empty()) {
        LOG_ERROR("LTX latent spatial upscale failed");
        return {};
    }
    Tensor<float> normalized = host.statistics(up, true);
    if (normalized.empty()) {
        LOG_ERROR("LTX latent normalization failed after spatial upscale");
        return {};
    }
    // Run by hand so that a refused cleanup fails the request, which the destructor could not
    // report.
    if (!cleanup.run()) {
        return {};
    }
    return audio.empty() ? normalized : pack_audio_video_latent(normalized, audio);
}

Tensor<float> upscale_ltx_spatial_video_latent(TavrinGGML* engine, const std::string& model_path,
                                               const Tensor<float>& latent, int audio_latent_frames) {
    if (engine == nullptr || latent.empty()) {
        return {};
    }
    if (engine->model_manager() == nullptr) {
        LOG_ERROR("LTX latent spatial upscale: the context has no model manager");
        return {};
    }
    constexpr TavrinBackendModule kModule = TavrinBackendModule::upscaler;
    // An empty path skips the backend setup and goes on to upscale_ltx_latent, which logs the
    // missing path before it looks at the backends.
    if (!model_path.empty() && !engine->placement().ensure_backend_pair(kModule)) {
        return {};
    }
    LatentUpscaleHost host;
    host.manager = engine->model_manager();
    host.runtime = engine->placement().backend_for(kModule);
    host.params = engine->placement().params_backend_for(kModule);
    host.max_graph_bytes = engine->placement().max_graph_vram_bytes_for_module(kModule);
    host.n_threads = engine->n_threads();
    host.video_channels = engine->get_latent_channel();
    // Holds the bare engine pointer, which is enough because the host does not outlive this call.
    // The autoencoder's pass is ended after each use.
    host.statistics = [engine](const Tensor<float>& x, bool normalize) {
        VAE* ltx = engine->runners().vae().get();
        if (ltx == nullptr || !ltx->has_latent_statistics()) {
            LOG_ERROR("the LTX latent statistics need the LTX video autoencoder");
            return Tensor<float>();
        }
        Tensor<float> out = ltx->apply_latent_statistics(engine->n_threads(), x, normalize);
        ltx->runner_end();
        return out;
    };
    return upscale_ltx_latent(host, model_path, latent, audio_latent_frames);
}

}  // namespace tavrin::pipeline
