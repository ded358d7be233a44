#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1.h"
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
    auto runner =
        std::make_shared<tavrin::qwen::QwenImageRunner>(diffusion, *ctx.tensor_storage_map, "model.diffusion_model",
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

// Whether the files hold the text model of the LLM encoder (a weight under "text_encoders.llm."
// that is not part of its vision tower).
bool has_llm_text_weights(const TensorStorageMap& storage) {
    const std::string llm = std::string(LLMEmbedder::kLLMPrefix) + ".";
    const std::string visual = llm + "visual.";
    for (const auto& [name, ts] : storage) {
        (void)ts;
        if (name.compare(0, llm.size(), llm) == 0 && name.compare(0, visual.size(), visual) != 0) {
            return true;
        }
    }
    return false;
}

// Qwen Image 2.1: the Qwen Image 2.1 transformer under "model.diffusion_model" (widths from the
// stored shapes, the prefix-cache model arguments), checked first; then the LLM conditioner
// (Qwen3-VL with its vision tower) when the files hold the encoder's text model. Without it no
// conditioner is built: such a context only runs externally computed conditioning rows.
void build_qwen_image_2_1(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    const char* model_args = ctx.params != nullptr ? ctx.params->model_args : nullptr;
    auto runner = std::make_shared<tavrin::qwen::QwenImage21Runner>(
        diffusion, *ctx.tensor_storage_map, "model.diffusion_model", ctx.model_manager, model_args);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    if (has_llm_text_weights(*ctx.tensor_storage_map)) {
        out.conditioner = build_llm_conditioner(ctx, tok);
    } else if (ctx.params != nullptr && ctx.params->llm_path != nullptr && ctx.params->llm_path[0] != '\0') {
        LOG_WARN(
            "Qwen Image 2.1: no text encoder weights were loaded from '%s', so this context can only run selected "
            "media-head rows",
            ctx.params->llm_path);
    } else {
        LOG_INFO(
            "Qwen Image 2.1: no text encoder weights loaded, so this context can only run selected media-head rows");
    }
    const tavrin::qwen::QwenImage21Config& p = runner->params();
    LOG_INFO("%s: %s, Qwen Image 2.1 transformer (%d blocks, width %lld, %s feed-forward)", row.name,
             out.conditioner != nullptr ? "LLM conditioner" : "no conditioner", p.num_layers, (long long)p.hidden_size,
             p.fused_gate_up ? "fused" : "split");
    out.diffusion = std::move(runner);
}

}  // namespace

// Qwen Image and Qwen Image Layered: the LLM conditioner and the Qwen-Image transformer; Qwen Image
// 2.1: its transformer and, when the files hold the text encoder, the LLM conditioner.
void install_qwen_image_rows(FamilyRows& rows) {
    rows.core("qwen_image", build_qwen_image);
    rows.core("qwen_image_2_1", build_qwen_image_2_1);
}

}  // namespace tavrin::model_builders
