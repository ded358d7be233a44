#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/sensenova_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/sensenova_u1.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// SenseNova U1.5: the network under the empty prefix (the main model's own names, usually shards
// with an index), checked first: a checkpoint it cannot use is refused, naming the weight or the
// option to use; then the conditioner, which has neither backend nor weights.
void build_sensenova_u1(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    (void)tok;
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto runner = std::make_shared<tavrin::sensenova_u1::SenseNovaU1Runner>(diffusion, *ctx.tensor_storage_map, "",
                                                                            ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error("the SenseNova U1.5 weights do not fit the network: " + runner->init_error());
    }
    LOG_INFO(
        "SenseNova U1.5: chat-template conditioner, language-model network (%lld layers, width %lld, %lld/%lld "
        "heads, noise-scale embedder %s)",
        (long long)runner->config.num_layers, (long long)runner->config.hidden_size,
        (long long)runner->config.num_heads, (long long)runner->config.num_kv_heads,
        runner->config.has_noise_scale_embedder ? "present" : "absent");
    out.conditioner = std::make_shared<SenseNovaU1Conditioner>();
    out.diffusion = std::move(runner);
}

}  // namespace

// SenseNova U1.5: the family's conditioner (chat template, no network, no weights) and the
// language-model network with the empty prefix (the main model file's own names) on the diffusion
// backend.
void install_sensenova_u1_rows(FamilyRows& rows) {
    rows.core("sensenova_u1_5", build_sensenova_u1);
}

}  // namespace tavrin::model_builders
