#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_prompt_recipes.h"
#include "core/base/log.h"
#include "model/diffusion/lens.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Lens: the transformer under "model.diffusion_model", configured from the stored shapes and
// checked first (a checkpoint it cannot use is refused, naming the weight, before the text encoder
// is made), and the version's LLM conditioner (GPT-OSS under "text_encoders.llm", the user's
// tokenizer.json, the hidden states of four layers side by side), whose features must fill the
// transformer's text input.
void build_lens(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::lens::LensRunner>(diffusion, *ctx.tensor_storage_map,
                                                             "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    std::shared_ptr<Conditioner> conditioner = build_llm_conditioner(ctx, tok);
    const tavrin::lens::LensConfig& p = runner->config;
    const size_t layers = llm_prompt_recipe(ctx.version).layers.size();
    int64_t depth = 0, width = 0;
    if (conditioner->get_llm_dims(&depth, &width) &&
        (width != p.text_hidden_size || (int64_t)layers != p.selected_layer_count)) {
        throw std::runtime_error("the text encoder gives " + std::to_string(layers) + " layers of " +
                                 std::to_string(width) + " features; the " + row.name + " transformer takes " +
                                 std::to_string(p.selected_layer_count) + " of " + std::to_string(p.text_hidden_size));
    }
    LOG_INFO("%s: LLM conditioner, Lens transformer (%d blocks, width %lld, %lld heads)", row.name, p.num_layers,
             (long long)p.hidden_size(), (long long)p.num_attention_heads);
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

// Lens: the LLM conditioner (GPT-OSS, four layers side by side) and the Lens transformer.
void install_lens_rows(FamilyRows& rows) {
    rows.core("lens", build_lens);
}

}  // namespace tavrin::model_builders
