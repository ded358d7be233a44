#include <memory>
#include <stdexcept>

#include "model/vae/wan_vae.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_wan_rows(AutoencoderRows& vae) {
    // Every version whose row names the Wan autoencoder (Wan 2.x, LingBot, Qwen-Image and its
    // Layered and 2.1 forms, Anima, Krea2, Ming): the layout follows the version, the convolution
    // kind the stored weights.
    vae[static_cast<size_t>(AutoencoderKind::wan)] = [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<WAN::WanVAERunner>(args.backend, *ctx.tensor_storage_map, "first_stage_model", false,
                                                      args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Wan autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    };
}

}  // namespace tavrin::model_builders
