#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/mage_flow.h"
#include "model/vae/mage_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Mage Flow: the MageFlow network under "model.diffusion_model" (the Qwen-Image blocks at its own
// widths, the block count from the stored names), checked first so a checkpoint it cannot use is
// refused, naming the weight, before the text encoder is made; then the version's LLM conditioner
// (Qwen3-VL with its vision tower for the edit prompts).
void build_mage_flow(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::mage_flow::MageFlowRunner>(diffusion, *ctx.tensor_storage_map,
                                                                      "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error("the Mage Flow weights under model.diffusion_model do not fit the network: " +
                                 runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    LOG_INFO("Mage Flow: LLM conditioner, MageFlow transformer (%d blocks, width %lld)", runner->params().num_layers,
             (long long)runner->params().inner_dim());
    out.diffusion = std::move(runner);
}

}  // namespace

// Mage Flow (version 47): the LLM conditioner (Qwen3-VL with its vision tower) and the MageFlow
// network; the Mage autoencoder.
void install_mage_flow_rows(FamilyRows& rows) {
    rows.core("mage_flow", build_mage_flow);
    // The Mage autoencoder of version 47 under "first_stage_model" (its names as stored); a file
    // whose weights do not fill it is refused naming the weight.
    rows.autoencoder(AutoencoderKind::mage, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<tavrin::mage_vae::MageVAERunner>(args.backend, *ctx.tensor_storage_map,
                                                                    "first_stage_model", ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Mage autoencoder weights under first_stage_model cannot be used: " +
                                     ae->init_error);
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
}

}  // namespace tavrin::model_builders
