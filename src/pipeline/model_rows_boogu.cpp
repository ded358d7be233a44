#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/boogu.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

// Boogu Image: the transformer under "model.diffusion_model", sized from the stored shapes and
// checked first (a checkpoint it cannot use is refused, naming the reason, before the text encoder
// is made); then the version's LLM conditioner (Qwen3-VL with its vision tower), whose final hidden
// states are the caption features and must be as wide as the transformer's caption input.
void build_boogu(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::boogu::BooguImageRunner>(diffusion, *ctx.tensor_storage_map, kPrefix,
                                                                    ctx.version, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the Boogu Image weights under ") + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    std::shared_ptr<Conditioner> conditioner = build_llm_conditioner(ctx, tok);
    const tavrin::boogu::BooguImageConfig& p = runner->params;
    int64_t depth = 0, width = 0;
    if (conditioner->get_llm_dims(&depth, &width) && width != p.cap_feat_dim) {
        throw std::runtime_error("the text encoder gives features of " + std::to_string(width) +
                                 "; the Boogu Image transformer takes " + std::to_string(p.cap_feat_dim));
    }
    LOG_INFO("Boogu Image: LLM conditioner, Boogu transformer (%lld + %lld layers, width %lld, %lld heads)",
             (long long)p.num_double_stream_layers, (long long)p.num_layers, (long long)p.hidden_size,
             (long long)p.num_heads);
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

// Boogu Image: the LLM conditioner (Qwen3-VL with its vision tower) and the Boogu transformer.
void install_boogu_rows(FamilyRows& rows) {
    rows.core("boogu_image", build_boogu);
}

}  // namespace tavrin::model_builders
