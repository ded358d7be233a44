#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/hunyuan.h"
#include "model/vae/hunyuan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_hunyuan.h"

namespace tavrin::model_builders {

std::shared_ptr<tavrin::hunyuan::HunyuanVideoRunner> build_hunyuan_video_network(const Context& ctx) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::hunyuan::HunyuanVideoRunner>(diffusion, *ctx.tensor_storage_map,
                                                                        "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    const tavrin::hunyuan::HunyuanVideoConfig& c = runner->config;
    LOG_INFO("%s: Hunyuan Video transformer (%d double and %d single blocks, width %lld, patch %dx%dx%d%s%s%s)",
             row.name, c.depth, c.depth_single_blocks, (long long)c.hidden_size, c.patch_size[0], c.patch_size[1],
             c.patch_size[2], c.use_byt5 ? ", ByT5 tokens" : "", c.use_vision ? ", image tokens" : "",
             c.use_time_r ? ", second timestep" : "");
    return runner;
}

namespace {

// Hunyuan Video: the transformer, checked first (a checkpoint it cannot use is refused, naming the
// weight, before the text encoder is made), and the version's LLM conditioner (Qwen2.5-VL under
// "text_encoders.llm", with the glyph-text encoder when the files hold one).
void build_hunyuan_video(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    auto runner = build_hunyuan_video_network(ctx);
    out.conditioner = build_llm_conditioner(ctx, tok);
    out.diffusion = std::move(runner);
}

}  // namespace

// Hunyuan Video (version 29): the LLM conditioner (Qwen2.5-VL and the glyph-text encoder), the
// Hunyuan Video transformer and the Hunyuan Video 1.5 autoencoder.
void install_hunyuan_rows(FamilyRows& rows) {
    rows.core("hunyuan_video", build_hunyuan_video);
    // The Hunyuan Video 1.5 autoencoder of version 29, its original weight names read as stored;
    // decode-only when the files hold no encoder.
    rows.autoencoder(AutoencoderKind::hunyuan_video, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<tavrin::hunyuan::HunyuanVideoVAERunner>(args.backend, *ctx.tensor_storage_map,
                                                                           "first_stage_model", args.decode_only,
                                                                           args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Hunyuan Video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
}

}  // namespace tavrin::model_builders
