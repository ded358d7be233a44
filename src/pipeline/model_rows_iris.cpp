/*
 * Builds the Iris network and its LLM conditioner, and hands them over only once their text
 * feature shapes are known to agree. The registered builder passes null sizes to the core builder,
 * which then takes the configuration from the stored weights. A failed check throws before either
 * output is assigned.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_prompt_recipes.h"
#include "core/base/log.h"
#include "model/diffusion/iris.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_iris.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

void build_iris(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    build_iris_core(ctx, tok, out, nullptr);
}

}  // namespace

void build_iris_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                     const tavrin::iris::IrisConfig* sizes) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = sizes != nullptr ? std::make_shared<tavrin::iris::IrisRunner>(diffusion, *ctx.tensor_storage_map,
                                                                                kPrefix, *sizes, ctx.model_manager)
                                   : std::make_shared<tavrin::iris::IrisRunner>(diffusion, *ctx.tensor_storage_map,
                                                                                kPrefix, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the Iris-3B weights under ") + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    std::shared_ptr<Conditioner> conditioner = build_llm_conditioner(ctx, tok);
    // The limits come from the runner's own configuration, because `sizes` is null on the
    // registered path.
    const tavrin::iris::IrisConfig& c = runner->config;
    // The layer count comes from the version's prompt recipe; the depth filled in below is not
    // part of the check.
    const size_t layers = llm_prompt_recipe(ctx.version).layers.size();
    int64_t depth = 0, width = 0;
    // Width and layer count must both match: with 12 recipe layers, a network expecting 8 is
    // refused even if the widths are equal. When the conditioner reports no dimensions, the whole
    // check is skipped, layer count included.
    if (conditioner->get_llm_dims(&depth, &width) && (width != c.text_dim || (int64_t)layers != c.text_layers)) {
        throw std::runtime_error("the text encoder gives " + std::to_string(layers) + " layers of " +
                                 std::to_string(width) + " features; the Iris-3B network takes " +
                                 std::to_string(c.text_layers) + " of " + std::to_string(c.text_dim));
    }
    LOG_INFO(
        "Iris-3B: LLM conditioner, Iris network (%lld trunk blocks of which %lld dual, width %lld, %lld pixel "
        "blocks)",
        (long long)c.depth, (long long)c.dual_depth, (long long)c.hidden_size, (long long)c.pixel_depth);
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

// Iris-3B: the LLM conditioner (Qwen3-VL text, twelve layers stacked per token, the padding mask as
// the vector) and the pixel-space Iris network; no autoencoder.
void install_iris_rows(FamilyRows& rows) {
    rows.core("iris", build_iris);
}

}  // namespace tavrin::model_builders
