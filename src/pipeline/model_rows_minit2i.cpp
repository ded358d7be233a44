#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/minit2i_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/minit2i.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model.model.net";

// MiniT2I: the pixel-space network under "model.diffusion_model.model.net" on the diffusion
// backend, checked first (a checkpoint it cannot use is refused, naming the weight, before the text
// encoder is made); then the T5 conditioner on the te backend (absent T5: the start-up warning).
void build_minit2i(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::minit2i::MiniT2IRunner>(diffusion, *ctx.tensor_storage_map, kPrefix,
                                                                   ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the MiniT2I weights under ") + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    auto conditioner = std::make_shared<MiniT2IConditioner>(te, *ctx.tensor_storage_map, ctx.model_manager, &tok);
    if (conditioner->t5 != nullptr && !conditioner->t5->valid()) {
        throw std::runtime_error(std::string("the MiniT2I T5 text encoder weights under ") +
                                 MiniT2IConditioner::kT5Prefix + " do not fit the encoder");
    }
    LOG_INFO("MiniT2I: %s, MiniT2I network", conditioner->t5 != nullptr ? "T5 conditioner" : "no text encoder");
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

// MiniT2I: the MiniT2I conditioner (T5 with its text mask) on the te backend and the MiniT2I
// pixel-space network under "model.diffusion_model.model.net".
void install_minit2i_rows(FamilyRows& rows) {
    rows.core("minit2i", build_minit2i);
}

}  // namespace tavrin::model_builders
