#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/ming_image_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/ming_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Ming-Image: the Ming-Image network under "model.diffusion_model" (checked first: a checkpoint it
// cannot use is refused, naming the weight, before the text encoder is made) and its own
// conditioner on the text-encoder backend (the Ling tokenizer.json is required).
void build_ming_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::ming_image::MingImageRunner>(diffusion, *ctx.tensor_storage_map,
                                                                        "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    auto conditioner = std::make_shared<MingImageEmbedder>(te, *ctx.tensor_storage_map, ctx.model_manager, tok);
    const auto& text = conditioner->encoder().config;
    if (text.caption_dim != runner->config.cap_feat_dim || text.diffusion_dim != runner->config.hidden_size) {
        throw std::runtime_error("the Ming-Image text encoder gives conditions of " + std::to_string(text.caption_dim) +
                                 " and " + std::to_string(text.diffusion_dim) + " values; the network takes " +
                                 std::to_string(runner->config.cap_feat_dim) + " and " +
                                 std::to_string(runner->config.hidden_size));
    }
    LOG_INFO(
        "%s: Ming-Image conditioner, Ming-Image transformer (%lld joint layers, %lld refiner layers, %lld/%lld "
        "heads, %s projections)",
        row.name, (long long)runner->config.num_layers, (long long)runner->config.num_refiner_layers,
        (long long)runner->config.num_heads, (long long)runner->config.num_kv_heads,
        runner->config.split_qkv ? "split" : "fused");
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

// Ming-Image: its own conditioner (the Ming-Image text encoder) and the Ming-Image transformer.
void install_ming_image_rows(FamilyRows& rows) {
    rows.core("ming_image", build_ming_image);
}

}  // namespace tavrin::model_builders
