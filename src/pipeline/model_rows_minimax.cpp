#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// MiniMax-H3: the transformer, checked first (a checkpoint it cannot use is refused, naming the
// weights, before the text encoder is made), and the version's LLM conditioner.
void build_minimax_h3(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    // A diffusers folder's config.json gives the rotary settings its weights do not store.
    static const std::map<std::string, std::string> no_metadata;
    const std::map<std::string, std::string>& metadata =
        ctx.model_manager != nullptr ? ctx.model_manager->loader.metadata() : no_metadata;
    auto runner = std::make_shared<tavrin::minimax_h3::MiniMaxH3Runner>(
        diffusion, *ctx.tensor_storage_map, "model.diffusion_model", metadata, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    const tavrin::minimax_h3::MiniMaxH3Config& c = runner->config;
    LOG_INFO("%s: MiniMax-H3 transformer (%lld blocks, width %lld, %s)", row.name, (long long)c.layers,
             (long long)c.hidden, c.table_model() ? "adaLN table" : "time embedder");
    out.conditioner = build_llm_conditioner(ctx, tok);
    out.diffusion = std::move(runner);
}

}  // namespace

// MiniMax-H3 (version 34): the transformer with its LLM conditioner, and the video autoencoder.
void install_minimax_rows(FamilyRows& rows) {
    rows.core("minimax_h3", build_minimax_h3);
    // The MiniMax-H3 video autoencoder of version 34, its released weight names read as stored;
    // decode-only when the files hold no encoder.
    rows.autoencoder(AutoencoderKind::minimax_video, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>(
            args.backend, *ctx.tensor_storage_map, "first_stage_model", ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the MiniMax-H3 video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
}

}  // namespace tavrin::model_builders
