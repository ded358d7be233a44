/*
 * Builds the version's LLM conditioner on the text-encoder backend. Whether it gets a vision tower
 * is settled first by the version's prompt recipe, and by the stored tensor names only where the
 * recipe leaves it to them.
 */
#include "pipeline/model_rows.h"

#include <string>

#include "conditioning/llm_conditioner.h"
#include "pipeline/diffusion_engine.h"

namespace tavrin::model_builders {

bool llm_vision_enabled(TavrinVersion version, const OrderedMap<std::string, TensorStorage>& storage) {
    const LLMPromptRecipe& recipe = llm_prompt_recipe(version);
    switch (recipe.vision) {
        case LLMVisionRule::off:
            return false;
        case LLMVisionRule::on:
            return true;
        case LLMVisionRule::with_visual_weights:
            break;
    }
    // The closing dot keeps the match to whole name parts: after kLLMPrefix, ".visual.x" counts
    // and ".visual_x" does not. One match is enough.
    const std::string prefix = std::string(LLMEmbedder::kLLMPrefix) + ".visual.";
    for (const auto& [name, ts] : storage) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<Conditioner> build_llm_conditioner(const Context& ctx, TokenizerConfig& tok) {
    const OrderedMap<std::string, TensorStorage>& storage = *ctx.tensor_storage_map;
    return std::make_shared<LLMEmbedder>(
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te), storage, ctx.version,
        llm_vision_enabled(ctx.version, storage), ctx.model_manager, tok);
}

}  // namespace tavrin::model_builders
