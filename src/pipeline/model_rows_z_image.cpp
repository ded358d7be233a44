#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/z_image.h"
#include "model/diffusion/z_image_l2p.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Z-Image: the Z-Image transformer under "model.diffusion_model", configured from the stored shapes
// and checked first (a checkpoint it cannot use is refused, naming the weight, before the text
// encoder is made), and the version's LLM conditioner (Qwen3 under "text_encoders.llm", no vision
// tower). The pixel-space L2P form (the version's pixel_space column) runs the Z-Image L2P network
// with the same conditioner; its images need no autoencoder.
void build_z_image_l2p(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::z_image_l2p::ZImageL2PRunner>(diffusion, *ctx.tensor_storage_map,
                                                                         "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    LOG_INFO(
        "%s: LLM conditioner, Z-Image L2P transformer (%lld joint layers, %lld refiner layers, %lld/%lld heads) "
        "and local decoder",
        row.name, (long long)runner->config.num_layers, (long long)runner->config.num_refiner_layers,
        (long long)runner->config.num_heads, (long long)runner->config.num_kv_heads);
    out.diffusion = std::move(runner);
}

void build_z_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    if (row.pixel_space) {
        build_z_image_l2p(ctx, tok, out);
        return;
    }
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::z_image::ZImageRunner>(diffusion, *ctx.tensor_storage_map,
                                                                  "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    LOG_INFO("%s: LLM conditioner, Z-Image transformer (%lld joint layers, %lld refiner layers, %lld/%lld heads)",
             row.name, (long long)runner->config.num_layers, (long long)runner->config.num_refiner_layers,
             (long long)runner->config.num_heads, (long long)runner->config.num_kv_heads);
    out.diffusion = std::move(runner);
}

}  // namespace

// Z-Image: the LLM conditioner (Qwen3, no vision) and the Z-Image transformer.
void install_z_image_rows(FamilyRows& rows) {
    rows.core("z_image", build_z_image);
}

}  // namespace tavrin::model_builders
