/*
 * Builds the UNet family's networks and its autoencoders from the context's stored tensors and
 * registers those builders. install_unet_rows enters one core builder under "unet" and one builder
 * for each of four autoencoder kinds. The core path fills the caller's CoreRunners with a
 * conditioner and then a diffusion network, while the autoencoder paths return the runner as a
 * shared VAE. Runners that load weights report failure through a flag after construction, and the
 * builder turns that flag into an exception before handing the runner on.
 */
#include "pipeline/model_rows_unet.h"

#include <map>
#include <stdexcept>
#include <string>

#include "conditioning/clip_conditioner.h"
#include "model/diffusion/unet.h"
#include "model/vae/fake_vae.h"
#include "model/vae/tae.h"
#include "pipeline/diffusion_engine.h"

namespace tavrin::model_builders {

namespace {

constexpr const char* kUNetPrefix = "model.diffusion_model";
constexpr const char* kAutoencoderPrefix = "first_stage_model";

// Name to file path; a null name or path reads as empty and a repeated name keeps its first path.
std::map<std::string, std::string> embedding_map(const tavrin_ctx_params_t& p) {
    std::map<std::string, std::string> out;
    // A null array ends here, so embedding_count is not consulted without one.
    if (p.embeddings == nullptr) {
        return out;
    }
    for (uint32_t i = 0; i < p.embedding_count; ++i) {
        const tavrin_embedding_t& e = p.embeddings[i];
        out.emplace(e.name != nullptr ? e.name : "", e.path != nullptr ? e.path : "");
    }
    return out;
}

ggml_backend_t runtime_backend(const Context& ctx, TavrinBackendModule module) {
    return ctx.engine->placement().backend_manager().runtime_backend(module);
}

}  // namespace

// ctx.params must not be null, because the embedding list is read through it unconditionally. The
// conditioner is stored in out before the UNet is checked, so a throw from that check leaves out
// with a conditioner and no new diffusion network.
void build_unet_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const UNetRowSizes& sizes) {
    const TensorStorageMap& storage = *ctx.tensor_storage_map;
    out.conditioner = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        runtime_backend(ctx, TavrinBackendModule::te), storage, embedding_map(*ctx.params), ctx.version,
        ctx.model_manager, tok, sizes.text);
    UNetConfig config = probe_unet_config(storage, kUNetPrefix, ctx.version);
    // Both fields change together so that the probed head count does not stay beside a fixed
    // width: a size of 32 gives num_heads -1 and num_head_channels 32, while 0 keeps what the
    // probe found. This has to precede the runner's construction, which takes the config.
    if (sizes.unet_head_channels > 0) {
        config.num_heads = -1;
        config.num_head_channels = sizes.unet_head_channels;
    }
    auto unet = std::make_shared<UNetModelRunner>(runtime_backend(ctx, TavrinBackendModule::diffusion), storage,
                                                  kUNetPrefix, config, ctx.model_manager);
    if (!unet->init_ok()) {
        throw std::runtime_error("the UNet weights cannot be used by this build");
    }
    out.diffusion = std::move(unet);
}

// A null config selects the constructor that takes no configuration. Backend and version come from
// args, not from the context.
std::shared_ptr<VAE> build_kl_autoencoder(const Context& ctx, const AutoencoderArgs& args,
                                          const AutoEncoderKLConfig* config) {
    std::shared_ptr<AutoEncoderKL> ae =
        config != nullptr ? std::make_shared<AutoEncoderKL>(args.backend, *ctx.tensor_storage_map, kAutoencoderPrefix,
                                                            args.version, ctx.model_manager, *config)
                          : std::make_shared<AutoEncoderKL>(args.backend, *ctx.tensor_storage_map, kAutoencoderPrefix,
                                                            args.version, ctx.model_manager);
    if (!ae->init_ok) {
        throw std::runtime_error("the autoencoder weights cannot be used by this build");
    }
    return ae;
}

// SD 1.x, SD 2.x and SDXL: CLIP conditioners and the UNet; the KL, tiny and pixel-space autoencoders.
void install_unet_rows(FamilyRows& rows) {
    // SD 1.x, SD 2.x, SDXL (with their inpaint, instruct, tiny and distilled variants) and SVD share
    // one row: the classes read the differences from the version's traits and the stored shapes.
    rows.core("unet",
              [](const Context& ctx, TokenizerConfig& tok, CoreRunners& out) { build_unet_core(ctx, tok, out); });

    // The lambda supplies the two-parameter form, since a default argument is not part of a
    // function's type.
    rows.autoencoder(AutoencoderKind::kl,
                     [](const Context& ctx, const AutoencoderArgs& args) { return build_kl_autoencoder(ctx, args); });
    rows.autoencoder(AutoencoderKind::tiny_image, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<TinyImageAutoEncoder>(args.backend, *ctx.tensor_storage_map, args.decode_only,
                                                         args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the tiny autoencoder weights cannot be used by this build");
        }
        // The explicit conversion makes the lambda's deduced return type the base pointer, not the
        // concrete class.
        return std::shared_ptr<VAE>(std::move(ae));
    });
    rows.autoencoder(AutoencoderKind::tiny_video, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<TinyVideoAutoEncoder>(args.backend, *ctx.tensor_storage_map, "decoder",
                                                         args.decode_only, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the tiny video autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
    // This kind is given no tensor storage, so there is no weight check to make.
    rows.autoencoder(AutoencoderKind::pixel_space, [](const Context& ctx, const AutoencoderArgs& args) {
        return std::shared_ptr<VAE>(std::make_shared<FakeVAE>(args.version, args.backend, ctx.model_manager));
    });
}

}  // namespace tavrin::model_builders
