/*
 * Builds the two core parts of a HiDream-O1 pipeline, the network and its conditioner, and
 * registers that builder under the family's row name. The registered function only forwards to the
 * shared core builder with null sizes. Both parts take the same parameters, tensor map and model
 * manager, but run on separate backends.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hidream_o1_conditioner.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_hidream_o1.h"

namespace tavrin::model_builders {

namespace {

void build_hidream_o1(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    build_hidream_o1_core(ctx, tok, out, nullptr);
}

}  // namespace

void build_hidream_o1_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                           const tavrin::hidream_o1::HiDreamO1Config* sizes) {
    // One copy of the parameters serves the network, the conditioner and the log line, so the two
    // parts cannot be built for different sizes.
    const tavrin::hidream_o1::HiDreamO1Config params =
        sizes != nullptr ? *sizes : tavrin::hidream_o1::hidream_o1_params();
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::hidream_o1::HiDreamO1Runner>(diffusion, *ctx.tensor_storage_map, "model",
                                                                        params, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error("the HiDream-O1 weights under model do not fit the network: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    auto conditioner = std::make_shared<tavrin::hidream_o1::HiDreamO1Conditioner>(te, *ctx.tensor_storage_map,
                                                                                  ctx.model_manager, tok, params);
    // A missing or refused vision tower is only reported here and does not stop the build. The
    // line reads through the conditioner pointer, so it must come before the move below.
    LOG_INFO(
        "HiDream-O1: conditioner (vision tower %s), language-model network (%lld layers, width %lld)",
        conditioner->vision_runner == nullptr ? "absent" : (conditioner->vision_runner->valid() ? "loaded" : "refused"),
        (long long)params.llm.num_layers, (long long)params.llm.hidden_size);
    // The outputs are filled last, so a throw above leaves both as the caller passed them.
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

// HiDream-O1: the family's conditioner (tokenizer, layout, the vision tower under "model.visual"
// when the files hold it) on the te backend and the language-model network under "model" on the
// diffusion backend.
void install_hidream_o1_rows(FamilyRows& rows) {
    rows.core("hidream_o1", build_hidream_o1);
}

}  // namespace tavrin::model_builders
