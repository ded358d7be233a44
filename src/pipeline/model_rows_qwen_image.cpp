#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/qwen_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Qwen Image and Qwen Image Layered: the Qwen-Image transformer under "model.diffusion_model"
// (block count and zero-timestep marker from the stored names, the "qwen_image_zero_cond_t" model
// argument, the layered version's timestep row), checked first so a checkpoint it cannot use is
// refused before the text encoder is made; then the version's LLM conditioner (Qwen2.5-VL under
// "text_encoders.llm", with its vision tower for Qwen Image, without for the layered version).
void build_qwen_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    const char* model_args = ctx.params != nullptr ? ctx.params->model_args : nullptr;
    auto runner = std::make_shared<Qwen::QwenImageRunner>(diffusion, *ctx.tensor_storage_map, "model.diffusion_model",
                                                          static_cast<int>(ctx.version), ctx.model_manager, model_args);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    LOG_INFO("%s: LLM conditioner, Qwen-Image transformer (%d blocks%s)", row.name, runner->params().num_layers,
             runner->params().zero_cond_t ? ", zero-timestep references" : "");
    out.diffusion = std::move(runner);
}

}  // namespace

void install_qwen_image_rows(CoreRows& core) {
    core[static_cast<size_t>(CoreFamily::qwen_image)] = build_qwen_image;
}

}  // namespace tavrin::model_builders
