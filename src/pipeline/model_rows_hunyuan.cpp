#include <memory>
#include <stdexcept>

#include "model/vae/hunyuan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_hunyuan_rows(CoreRows& core, AutoencoderRows& vae) {
    (void)core;
    // The Hunyuan Video 1.5 autoencoder of version 29, its original weight names read as stored;
    // decode-only when the files hold no encoder.
    vae[static_cast<size_t>(AutoencoderKind::hunyuan_video)] = [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae =
            std::make_shared<Hunyuan::HunyuanVideoVAERunner>(args.backend, *ctx.tensor_storage_map, "first_stage_model",
                                                             args.decode_only, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Hunyuan Video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    };
}

}  // namespace tavrin::model_builders
