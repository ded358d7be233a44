// The LTX latent upsampler loaded as the video pipeline loads it, for the upsampler's tests.
#pragma once

#include <memory>
#include <string>

#include "core/base/log.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_manager.h"

namespace test {

inline constexpr const char* kLatentUpsamplerPrefix = "ltx_latent_upsampler";

// The latent upsampler as the video pipeline loads it: the weight file joins the model manager's
// files under the "ltx_latent_upsampler." prefix, the runner is made from the manager's catalog
// with the prefix "ltx_latent_upsampler" on the upscaler module's runtime backend, a runner
// without a network is refused ("init LTX latent upsampler from metadata failed"), and the
// parameters are registered as the latent upsampler component and checked against the file. A
// failing step undoes the ones before it, and so does the destructor: nothing stays registered.
class RegisteredUpsampler {
public:
    static std::unique_ptr<RegisteredUpsampler> load(std::shared_ptr<ModelManager> manager, ggml_backend_t runtime,
                                                     ggml_backend_t params, const std::string& path) {
        std::unique_ptr<RegisteredUpsampler> r(new RegisteredUpsampler(manager));
        if (!manager->add_file(path, std::string(kLatentUpsamplerPrefix) + ".", &r->file_id_, false)) {
            LOG_ERROR("cannot read the LTX latent upsampler '%s'", path.c_str());
            return nullptr;
        }
        r->has_file_ = true;
        r->runner_ = std::make_unique<tavrin::ltxv_upsampler::LatentUpsamplerRunner>(runtime, manager->loader.catalog(),
                                                                                     kLatentUpsamplerPrefix, manager);
        if (!r->runner_->has_network()) {
            LOG_ERROR("init LTX latent upsampler from metadata failed");
            return nullptr;
        }
        std::map<std::string, ggml_tensor*> tensors;
        r->runner_->get_param_tensors(tensors);
        r->registered_ = true;
        if (!manager->register_param_tensors(COMPONENT_LTX_LATENT_UPSAMPLER, tensors, ModelManager::RESIDENCY_RESIDENT,
                                             runtime, params, nullptr, false, false, nullptr, r->file_id_) ||
            !manager->validate_registered_tensors()) {
            LOG_ERROR("register LTX latent upsampler tensors with model manager failed");
            return nullptr;
        }
        return r;
    }

    // The runner goes before its file: the manager refuses to change its files while a runner's
    // workspace is still registered with it.
    ~RegisteredUpsampler() {
        if (registered_) {
            manager_->unregister_param_tensors(COMPONENT_LTX_LATENT_UPSAMPLER, nullptr);
        }
        runner_.reset();
        if (has_file_) {
            manager_->del_file(file_id_);
        }
    }

    tavrin::ltxv_upsampler::LatentUpsamplerRunner& runner() { return *runner_; }

private:
    explicit RegisteredUpsampler(std::shared_ptr<ModelManager> manager) : manager_(std::move(manager)) {}

    std::shared_ptr<ModelManager> manager_;
    std::unique_ptr<tavrin::ltxv_upsampler::LatentUpsamplerRunner> runner_;
    uint64_t file_id_ = 0;
    bool has_file_ = false;
    bool registered_ = false;
};

}  // namespace test
