#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/flux3.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Flux.3 Image Klein: the Flux.3 transformer under "model.diffusion_model", configured from the
// stored shapes and checked first (a checkpoint it cannot use is refused before the text encoder is
// made), and the version's LLM conditioner (Qwen3-VL under "text_encoders.llm", eight hidden layers
// stacked into the 20480-wide context).
void build_flux3(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::flux3::Flux3Runner>(diffusion, *ctx.tensor_storage_map,
                                                               "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    LOG_INFO("%s: LLM conditioner, Flux.3 transformer%s", row.name, runner->config.flow_map ? " (flow map)" : "");
    out.diffusion = std::move(runner);
}

}  // namespace

// Flux.3 Image Klein: the LLM conditioner and the Flux.3 transformer.
void install_flux3_rows(FamilyRows& rows) {
    rows.core("flux3", build_flux3);
}

}  // namespace tavrin::model_builders
