#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/ltxav_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/ltxv.h"
#include "model/vae/ltx_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_ltxav.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model";

}  // namespace

void build_ltxav_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const LTXAVTextSizes* sizes) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner =
        std::make_shared<tavrin::ltxv::LTXAVRunner>(diffusion, *ctx.tensor_storage_map, kPrefix, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the ") + row.name + " weights under " + kPrefix +
                                 " cannot be used: " + runner->init_error());
    }
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    const LTXAVTextSizes text = sizes != nullptr ? *sizes : LTXAVTextSizes{};
    auto conditioner = std::make_shared<LTXAVEmbedder>(te, *ctx.tensor_storage_map, "text_encoders.llm",
                                                       "text_embedding_projection", ctx.model_manager, tok, text);
    // The conditioner's rows must be a context the network takes (with the audio stream).
    const int64_t width = conditioner->projection()->output_width();
    const std::string problem = tavrin::ltxv::context_problem(runner->config, width, 1, true);
    if (!problem.empty()) {
        throw std::runtime_error("the text projection gives contexts " + std::to_string(width) + " wide: " + problem);
    }
    const tavrin::ltxv::LTXAVConfig& c = runner->config;
    LOG_INFO("%s: LTX audio-video transformer (%lld blocks, video %lld, audio %lld), %s text projection", row.name,
             (long long)c.num_layers, (long long)c.hidden_size, (long long)c.audio_hidden_size,
             conditioner->has_aggregate_embeds() ? "per-stream" : "single");
    out.conditioner = std::move(conditioner);
    out.diffusion = std::move(runner);
}

// LTX audio-video (version 33): the LTX audio-video transformer, the LTX audio-video conditioner
// (Gemma under "text_encoders.llm", its projection under "text_embedding_projection") and the LTX-2
// video autoencoder.
void install_ltxav_rows(FamilyRows& rows) {
    // LTX audio-video: the network first (a checkpoint it cannot use is refused, naming the reason,
    // before the Gemma encoder is made), then the conditioner. The audio decoder and vocoder come
    // from the audio autoencoder file (without one, videos come out without sound).
    rows.core("ltxav", [](const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
        build_ltxav_core(ctx, tok, out, nullptr);
    });
    // The LTX-2 video autoencoder of version 33, laid out from its stored weights; decode-only when
    // the files hold no usable encoder (the reason is logged).
    rows.autoencoder(AutoencoderKind::ltx_video, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae =
            std::make_shared<tavrin::ltx_vae::LTXVideoVAE>(args.backend, *ctx.tensor_storage_map, "first_stage_model",
                                                           args.decode_only, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the LTX video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
}

}  // namespace tavrin::model_builders
