/*
 * Builds the MOSS-Image networks and pairs them with the version's LLM conditioner. The registered
 * row function makes the networks first, then the conditioner, and compares the conditioner's
 * feature width with the main transformer's text width. A failed check throws, and each builder
 * fills the caller's CoreRunners only after its last check.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/base/util.h"
#include "model/diffusion/moss_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_moss_image.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kMain = "model.diffusion_model";
constexpr const char* kHighNoise = "model.high_noise_diffusion_model";

std::shared_ptr<tavrin::moss_image::MOSSImageRunner> build_moss_image_runner(const Context& ctx, ggml_backend_t backend,
                                                                             const char* prefix) {
    auto runner = std::make_shared<tavrin::moss_image::MOSSImageRunner>(backend, *ctx.tensor_storage_map, prefix,
                                                                        ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the ") + version_traits(ctx.version).name + " weights under " + prefix +
                                 " do not fit the network: " + runner->init_error());
    }
    return runner;
}

// The added dot stops a longer sibling name from counting: for prefix "a.b", "a.b.c" matches and
// "a.bc.d" does not. An empty catalog gives false.
bool holds_weights_under(const OrderedMap<std::string, TensorStorage>& catalog, const std::string& prefix) {
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (tavrin::starts_with(name, prefix + ".")) {
            return true;
        }
    }
    return false;
}

// MOSS-Image: the networks first (a checkpoint a network refuses is named before the text encoder
// is made), then the version's LLM conditioner (Qwen3.5 with the user's tokenizer file), whose
// features must have the transformer's text width.
void build_moss_image(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    // Collected locally so that a throw from either builder or from the width check leaves the
    // caller's runners unchanged.
    CoreRunners built;
    build_moss_image_networks(ctx, built);
    std::shared_ptr<Conditioner> conditioner = build_llm_conditioner(ctx, tok);
    // The cast is unchecked and relies on build_moss_image_networks having just stored a
    // MOSSImageRunner here; change the two together.
    const auto* runner = static_cast<const tavrin::moss_image::MOSSImageRunner*>(built.diffusion.get());
    int64_t layers = 0, width = 0;
    // The widths are compared only when the conditioner reports its dimensions; otherwise the
    // check is skipped. For example, 2048 reported against a text_dim of 2560 throws.
    if (conditioner->get_llm_dims(&layers, &width) && width != runner->config.text_dim) {
        throw std::runtime_error("the text encoder gives features of " + std::to_string(width) + " values; the " +
                                 version_traits(ctx.version).name + " transformer takes " +
                                 std::to_string(runner->config.text_dim));
    }
    built.conditioner = std::move(conditioner);
    out = std::move(built);
}

}  // namespace

void build_moss_image_networks(const Context& ctx, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto main = build_moss_image_runner(ctx, diffusion, kMain);
    std::shared_ptr<tavrin::moss_image::MOSSImageRunner> high_noise;
    // A single stored name under the prefix commits to building the second network, so a set the
    // runner refuses throws instead of falling back to one transformer.
    if (holds_weights_under(*ctx.tensor_storage_map, kHighNoise)) {
        high_noise = build_moss_image_runner(ctx, diffusion, kHighNoise);
    }
    LOG_INFO("%s: MOSS-Image transformer (%lld layers, width %lld, %lld heads)%s", version_traits(ctx.version).name,
             (long long)main->config.depth, (long long)main->config.dim, (long long)main->config.heads(),
             high_noise != nullptr ? " with a high-noise transformer" : "");
    if (high_noise != nullptr) {
        LOG_INFO("%s: high-noise MOSS-Image transformer (%lld layers, width %lld, %lld heads)",
                 version_traits(ctx.version).name, (long long)high_noise->config.depth,
                 (long long)high_noise->config.dim, (long long)high_noise->config.heads());
    }
    // The moves come last because the log lines above still read both runners. Without high-noise
    // weights, the second field is set to null.
    out.diffusion = std::move(main);
    out.high_noise_diffusion = std::move(high_noise);
}

// MOSS-Image: the LLM conditioner (Qwen3.5 with the user's tokenizer file) and the MOSS-Image
// transformer with its high-noise twin when the files hold one.
void install_moss_image_rows(FamilyRows& rows) {
    rows.core("moss_image", build_moss_image);
}

}  // namespace tavrin::model_builders
