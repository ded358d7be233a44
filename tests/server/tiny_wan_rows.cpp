// Links into the server program of the video test, so it loads the tiny random-weight Wan
// text-to-video model of tests/fixtures/sd_reference (tools/models/make_wan_references.py): a Wan
// transformer of two blocks (a block count the published table has no row for) and the Wan 2.1
// autoencoder at a quarter width. No registry ships the UMT5 vocabulary, so the row's conditioner is
// a fixed context (a smooth [32, 24] pattern) whatever the prompt.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "conditioning/conditioner.h"
#include "model/diffusion/wan.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

class PatternContext : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override {
        TavrinCondition c;
        c.c_crossattn = tavrin::Tensor<float>({32, 24, 1});
        for (int64_t i = 0; i < c.c_crossattn.numel(); ++i) {
            c.c_crossattn.data()[i] = std::sin(0.37f * static_cast<float>(i));
        }
        return c;
    }
};

struct TinyWanRows {
    TinyWanRows() {
        mb::set_core_builder(VERSION_WAN2, [](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            tavrin::wan::WanConfig p;
            p.dim = 256;
            p.num_heads = 2;
            p.ffn_dim = 128;
            p.text_dim = 32;
            p.num_layers = 2;
            auto runner = std::make_shared<tavrin::wan::WanRunner>(
                c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                *c.tensor_storage_map, "model.diffusion_model", p, c.model_manager, "Wan2.1-T2V-1.3B");
            if (!runner->init_ok()) {
                throw std::runtime_error(runner->init_error());
            }
            out.conditioner = std::make_shared<PatternContext>();
            out.diffusion = std::move(runner);
        });
        mb::set_vae_builder(mb::AutoencoderKind::wan, [](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 16;
            return std::shared_ptr<VAE>(
                std::make_shared<tavrin::wan::WanVAERunner>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                            false, args.version, c.model_manager, config));
        });
    }
};

const TinyWanRows installed;

}  // namespace
