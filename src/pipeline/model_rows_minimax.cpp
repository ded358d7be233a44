#include <memory>
#include <stdexcept>

#include "model/vae/minimax_h3_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_minimax_rows(CoreRows& core, AutoencoderRows& vae) {
    (void)core;
    // The MiniMax-H3 video autoencoder of version 34, its released weight names read as stored;
    // decode-only when the files hold no encoder.
    vae[static_cast<size_t>(AutoencoderKind::minimax_video)] = [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(args.backend, *ctx.tensor_storage_map,
                                                                          "first_stage_model", ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the MiniMax-H3 video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    };
}

}  // namespace tavrin::model_builders
