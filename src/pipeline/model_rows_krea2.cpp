#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/krea2.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Krea2: the transformer under "model.diffusion_model", sized from the stored shapes and checked
// first (a checkpoint it cannot use is refused, naming the weight, before the text encoder is
// made); then the version's LLM conditioner (Qwen3-VL under "text_encoders.llm", twelve stacked
// layers, its vision tower for the edit prompts when the files hold one).
void build_krea2(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::krea2::Krea2Runner>(diffusion, *ctx.tensor_storage_map,
                                                               "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error("the Krea2 weights under model.diffusion_model do not fit the network: " +
                                 runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    const tavrin::krea2::Krea2Config& p = runner->params();
    LOG_INFO("Krea2: LLM conditioner, Krea2 transformer (%lld blocks, width %lld, %lld stacked text layers)",
             (long long)p.layers, (long long)p.features, (long long)p.text_layers);
    out.diffusion = std::move(runner);
}

}  // namespace

// Krea2: the LLM conditioner (Qwen3-VL with its vision tower when the files hold one) and the Krea2
// transformer.
void install_krea2_rows(FamilyRows& rows) {
    rows.core("krea2", build_krea2);
}

}  // namespace tavrin::model_builders
