#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/ernie_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// ERNIE-Image: the transformer under "model.diffusion_model", configured from the stored shapes and
// checked first (a checkpoint it cannot use is refused, naming the weight, before the text encoder
// is made), and the version's LLM conditioner (Ministral 3 under "text_encoders.llm", the hidden
// state of layer 25, no vision tower), whose features must have the transformer's caption width.
void build_ernie_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::ernie_image::ErnieImageRunner>(diffusion, *ctx.tensor_storage_map,
                                                                          "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    std::shared_ptr<Conditioner> conditioner = build_llm_conditioner(ctx, tok);
    int64_t layers = 0, width = 0;
    if (conditioner->get_llm_dims(&layers, &width) && width != runner->config.text_in_dim) {
        throw std::runtime_error("the text encoder gives features of " + std::to_string(width) + " values; the " +
                                 row.name + " transformer takes " + std::to_string(runner->config.text_in_dim));
    }
    LOG_INFO("%s: LLM conditioner, ERNIE-Image transformer (%lld layers, width %lld, %lld heads)", row.name,
             (long long)runner->config.num_layers, (long long)runner->config.hidden_size,
             (long long)runner->config.num_heads);
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

// ERNIE-Image: the LLM conditioner (Ministral 3, no vision tower) and the ERNIE-Image transformer.
void install_ernie_image_rows(FamilyRows& rows) {
    rows.core("ernie_image", build_ernie_image);
}

}  // namespace tavrin::model_builders
