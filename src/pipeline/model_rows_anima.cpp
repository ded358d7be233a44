/*
 * Builds the runners of the "anima" core family: a transformer on the diffusion backend and a text
 * conditioner on the te backend. The installer registers a builder that build_core_runners calls
 * once both backends are up. Each part is built from the same tensor map, and their widths are
 * compared before either is handed over, so out is filled with a matching pair or left alone.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/anima_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/anima.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_anima.h"

namespace tavrin::model_builders {

// A non-null params fixes the network's configuration; null, as the registered builder passes,
// selects the runner constructor that takes none. Failures are thrown for the caller to log.
void build_anima_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                      const tavrin::anima::AnimaConfig* params) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    const std::string prefix = "model.diffusion_model";
    auto runner = params != nullptr ? std::make_shared<tavrin::anima::AnimaRunner>(diffusion, *ctx.tensor_storage_map,
                                                                                   prefix, *params, ctx.model_manager)
                                    : std::make_shared<tavrin::anima::AnimaRunner>(diffusion, *ctx.tensor_storage_map,
                                                                                   prefix, ctx.model_manager);
    // Checked before the conditioner is made, so a misfit ends the build without constructing the
    // text encoder.
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the ") + row.name + " weights under " + prefix +
                                 ".net do not fit the network: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    auto conditioner = std::make_shared<AnimaConditioner>(te, *ctx.tensor_storage_map, ctx.model_manager, tok);
    const int64_t width = conditioner->llm().config.hidden_size;
    // The adapter consumes the encoder's hidden states directly, so the widths must be equal: an
    // encoder of 2048 beside an adapter reading 1024 is refused here with both numbers, not later
    // in a graph.
    if (width != runner->params.source_dim) {
        throw std::runtime_error("the Qwen3 text encoder is " + std::to_string(width) + " wide; the " + row.name +
                                 " LLM adapter reads hidden states of " + std::to_string(runner->params.source_dim));
    }
    LOG_INFO("%s: Qwen3 and T5 conditioner, Anima transformer (%lld blocks, width %lld, %lld heads)", row.name,
             (long long)runner->params.num_layers, (long long)runner->params.hidden_size,
             (long long)runner->params.num_heads);
    // Assigned last, after every check that can throw.
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

// Anima: its own conditioner (Qwen3 under "text_encoders.llm" and the T5 tokenizer) on the te backend
// and the Anima transformer with its LLM adapter under "model.diffusion_model.net".
void install_anima_rows(FamilyRows& rows) {
    // The returned bool can be ignored because rows keeps the reason for a refusal. The lambda
    // adapts the four-argument function to CoreBuilder.
    rows.core("anima", [](const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
        build_anima_core(ctx, tok, out, nullptr);
    });
}

}  // namespace tavrin::model_builders
