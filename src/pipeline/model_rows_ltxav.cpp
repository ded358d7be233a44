#include <memory>
#include <stdexcept>

#include "model/vae/ltx_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_ltxav_rows(CoreRows& core, AutoencoderRows& vae) {
    (void)core;
    // The LTX-2 video autoencoder of version 33, laid out from its stored weights; decode-only when
    // the files hold no usable encoder (the reason is logged).
    vae[static_cast<size_t>(AutoencoderKind::ltx_video)] = [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<LTXVAE::LTXVideoVAE>(args.backend, *ctx.tensor_storage_map, "first_stage_model",
                                                        args.decode_only, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the LTX video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    };
}

}  // namespace tavrin::model_builders
