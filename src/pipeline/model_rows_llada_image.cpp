#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llada_image_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/llada_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

// LLaDA-Image: the transformer under "model.diffusion_model", configured from the stored shapes and
// checked first (a checkpoint it cannot use is refused, naming the weight, before the language
// model is made), then the LLaDA-Image conditioner on the te backend (LLaDA2 under
// "text_encoders.llm", the connectors under "queryformer", "text_projection" and "sigvq"), whose
// context and SigVQ widths must be the network's.
void build_llada_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::llada_image::LLaDAImageRunner>(diffusion, *ctx.tensor_storage_map, kPrefix,
                                                                          ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the ") + row.name + " weights under " + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    const LLaDAImageTextSizes sizes;
    if (runner->config.cap_feat_dim != sizes.text_projection.output_size ||
        runner->config.semantic_feat_dim != sizes.sigvq.prior_dim) {
        throw std::runtime_error("the " + std::string(row.name) + " network reads captions " +
                                 std::to_string(runner->config.cap_feat_dim) + " wide and SigVQ tokens " +
                                 std::to_string(runner->config.semantic_feat_dim) + " wide; the conditioner gives " +
                                 std::to_string(sizes.text_projection.output_size) + " and " +
                                 std::to_string(sizes.sigvq.prior_dim));
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    out.conditioner =
        std::make_shared<LLaDAImageEmbedder>(te, *ctx.tensor_storage_map, "text_encoders.llm", "queryformer",
                                             "text_projection", "sigvq", ctx.model_manager, tok, sizes);
    LOG_INFO("%s: LLaDA-Image conditioner, transformer (%lld joint layers, %lld refiner layers, %lld/%lld heads)",
             row.name, (long long)runner->config.num_layers, (long long)runner->config.num_refiner_layers,
             (long long)runner->config.num_heads, (long long)runner->config.num_kv_heads);
    out.diffusion = std::move(runner);
}

}  // namespace

// LLaDA-Image: the LLaDA-Image conditioner (LLaDA2 with the user's tokenizer, query former, text
// projection, SigVQ when the files hold it) and the LLaDA-Image transformer.
void install_llada_image_rows(FamilyRows& rows) {
    rows.core("llada_image", build_llada_image);
}

}  // namespace tavrin::model_builders
