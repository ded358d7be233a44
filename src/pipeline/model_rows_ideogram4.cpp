#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/ideogram4.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Ideogram 4: the transformer under "model.diffusion_model" and, when the context names an
// unconditional file, its twin under "model.diffusion_model.uncond" (each depth probed from its own
// names), checked first (a checkpoint they cannot use is refused, naming the weight, before the text
// encoder is made); then the version's LLM conditioner (Qwen3-VL, thirteen stacked layers, no
// vision tower).
void build_ideogram4(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::ideogram4::Ideogram4Runner>(diffusion, *ctx.tensor_storage_map,
                                                                       "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error("the Ideogram 4 weights under model.diffusion_model do not fit the network: " +
                                 runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    if (runner->has_uncond_model()) {
        LOG_INFO(
            "Ideogram 4: LLM conditioner, Ideogram 4 transformer (%lld layers), unconditional transformer (%lld "
            "layers)",
            (long long)runner->config().num_layers, (long long)runner->uncond_config().num_layers);
    } else {
        LOG_INFO("Ideogram 4: LLM conditioner, Ideogram 4 transformer (%lld layers), no unconditional transformer",
                 (long long)runner->config().num_layers);
    }
    out.diffusion = std::move(runner);
}

}  // namespace

// Ideogram 4: the LLM conditioner (Qwen3-VL, no vision) and the Ideogram 4 transformer with its
// unconditional twin when one is loaded.
void install_ideogram4_rows(FamilyRows& rows) {
    rows.core("ideogram4", build_ideogram4);
}

}  // namespace tavrin::model_builders
