#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "model/diffusion/lingbot_video.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_lingbot.h"

namespace tavrin::model_builders {

std::shared_ptr<tavrin::lingbot_video::LingBotVideoRunner> build_lingbot_video_network(const Context& ctx) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::lingbot_video::LingBotVideoRunner>(
        diffusion, *ctx.tensor_storage_map, "model.diffusion_model", ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(
            std::string("the ") + row.name +
            " weights under model.diffusion_model do not fit the network: " + runner->init_error());
    }
    const tavrin::lingbot_video::LingBotVideoConfig& c = runner->config;
    LOG_INFO("%s: LingBot Video transformer (%lld blocks, %zu with %lld experts of %lld, width %lld)", row.name,
             (long long)c.depth, c.sparse_layers.size(), (long long)c.num_experts, (long long)c.moe_intermediate_size,
             (long long)c.hidden_size);
    return runner;
}

namespace {

// LingBot Video: the transformer, checked first (a checkpoint it cannot use is refused, naming the
// weight, before the text encoder is made), and the version's LLM conditioner (Qwen3-VL under
// "text_encoders.llm", its vision tower when the files hold one). The Wan autoencoder comes with the
// Wan rows.
void build_lingbot_video(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    auto runner = build_lingbot_video_network(ctx);
    out.conditioner = build_llm_conditioner(ctx, tok);
    out.diffusion = std::move(runner);
}

}  // namespace

// LingBot Video (version 25): the LLM conditioner (Qwen3-VL) and the LingBot Video transformer.
void install_lingbot_rows(FamilyRows& rows) {
    rows.core("lingbot_video", build_lingbot_video);
}

}  // namespace tavrin::model_builders
