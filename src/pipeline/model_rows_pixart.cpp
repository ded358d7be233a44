#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/diffusion/pixart.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

const char* model_args_of(const Context& ctx) {
    return ctx.params != nullptr && ctx.params->model_args != nullptr ? ctx.params->model_args : "";
}

// PixArt alpha and Sigma: the transformer under "model.diffusion_model", configured from the stored
// shapes and the model arguments and checked first (a checkpoint it cannot use is refused, naming
// the weight, before the text encoder is made), and T5 alone with its padding hidden from the
// encoder and the caption mask handed to the network (no padding token visible).
void build_pixart(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const char* model_args = model_args_of(ctx);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::pixart::PixArtRunner>(diffusion, *ctx.tensor_storage_map, kPrefix,
                                                                 ctx.model_manager, model_args);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the PixArt weights under ") + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    auto conditioner = std::make_shared<T5CLIPEmbedder>(te, *ctx.tensor_storage_map, true, 0, false, ctx.model_manager,
                                                        model_args, nullptr, &tok);
    if (conditioner->t5 != nullptr && !conditioner->t5->valid()) {
        throw std::runtime_error("the PixArt T5 text encoder weights do not fit the network");
    }
    conditioner->lowercase_prompt = true;
    LOG_INFO("PixArt: T5 conditioner, PixArt transformer (%d blocks, width %lld)", runner->config.depth,
             (long long)runner->config.hidden_size);
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

}  // namespace

void apply_pixart_vae_scale(const OrderedMap<std::string, TensorStorage>& storage, const char* model_args, VAE& vae) {
    float factor = vae.latent_scale();
    if (storage.find(std::string(kPrefix) + ".csize_embedder.mlp.0.weight") != storage.end()) {
        factor = 0.18215f;  // PixArt-alpha (its micro-conditioning weights) was trained on SD's autoencoder scale
    }
    if (model_args != nullptr && model_args[0] != '\0') {
        for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
            if (key != "pixart_vae_scale_factor") {
                continue;
            }
            float v = 0.0f;
            if (parse_strict_float(value, v) && std::isfinite(v) && v > 0.0f) {
                factor = v;
            } else {
                LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
            }
        }
    }
    vae.set_latent_scale(factor);
    LOG_VERBOSE("pixart: VAE scale factor = %.5f", factor);
}

// PixArt alpha and Sigma: the T5 conditioner (attention mask, no padding token visible) and the
// PixArt transformer with the context's model arguments.
void install_pixart_rows(FamilyRows& rows) {
    rows.core("pixart", build_pixart);
}

}  // namespace tavrin::model_builders
