#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/llm_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/pid.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kPrefix = "model.diffusion_model.net";

// PiD: the pixel-space network under "model.diffusion_model.net", sized from the stored names and
// checked first (a checkpoint it cannot use is refused, naming the weight, before the text encoder
// is made); then the version's LLM conditioner (Gemma 2, which refuses a context without the
// tokenizer file the recipe needs).
void build_pid(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner =
        std::make_shared<tavrin::pid::PiDRunner>(diffusion, *ctx.tensor_storage_map, kPrefix, ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the PiD weights under ") + kPrefix +
                                 " do not fit the network: " + runner->init_error());
    }
    out.conditioner = build_llm_conditioner(ctx, tok);
    const tavrin::pid::PiDConfig& c = runner->config();
    LOG_INFO("PiD: LLM conditioner, PiD %s network (%lld patch blocks, %lld pixel blocks, %lld-channel latent)",
             c.has_pit_head ? "1.5" : "1", (long long)c.patch_depth, (long long)c.pixel_depth,
             (long long)c.lq_latent_channels);
    out.diffusion = std::move(runner);
}

}  // namespace

// PiD: the LLM conditioner (Gemma 2 with its external tokenizer) and the PiD pixel-space network
// under "model.diffusion_model.net".
void install_pid_rows(FamilyRows& rows) {
    rows.core("pid", build_pid);
}

}  // namespace tavrin::model_builders
