#include "pipeline/model_builders.h"

#include <array>
#include <mutex>
#include <stdexcept>

#include "core/base/log.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/unet.h"
#include "model_version/model_version_traits.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// One row per network family; the versions of each row follow the model-version table.
struct FamilyRow {
    const char* name;
    std::vector<TavrinVersion> versions;
};

const std::vector<FamilyRow>& family_rows() {
    static const std::vector<FamilyRow> rows = {
        {"SD3 MMDiT", {VERSION_SD3}},
        {"Flux",
         {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROL, VERSION_FLEX_2, VERSION_CHROMA_RADIANCE,
          VERSION_OVIS_IMAGE, VERSION_FLUX2, VERSION_FLUX2_KLEIN, VERSION_SEFI_IMAGE, VERSION_LONGCAT_IMAGE}},
        {"Wan", {VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V}},
        {"LingBot Video", {VERSION_LINGBOT_VIDEO}},
        {"Qwen-Image", {VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED, VERSION_QWEN_IMAGE_2_1}},
        {"Hunyuan Video", {VERSION_HUNYUAN_VIDEO}},
        {"Anima", {VERSION_ANIMA}},
        {"LTX audio-video", {VERSION_LTXAV}},
        {"MiniMax-H3", {VERSION_MINIMAX_H3}},
        {"HiDream O1", {VERSION_HIDREAM_O1}},
        {"Z-Image", {VERSION_Z_IMAGE, VERSION_Z_IMAGE_L2P}},
        {"Boogu Image", {VERSION_BOOGU_IMAGE}},
        {"ERNIE-Image", {VERSION_ERNIE_IMAGE}},
        {"Lens", {VERSION_LENS}},
        {"MiniT2I", {VERSION_MINIT2I}},
        {"PiD", {VERSION_PID}},
        {"Ideogram 4", {VERSION_IDEOGRAM4}},
        {"Krea2", {VERSION_KREA2}},
        {"Mage Flow", {VERSION_MAGE_FLOW}},
        {"SenseNova U1.5", {VERSION_SENSENOVA_U1_5}},
        {"LLaDA-Image", {VERSION_LLADA_IMAGE}},
        {"PixArt", {VERSION_PIXART}},
        {"Ming-Image", {VERSION_MING_IMAGE}},
        {"Iris", {VERSION_IRIS_3B}},
        {"Flux.3", {VERSION_FLUX3_IMAGE_KLEIN}},
        {"MOSS-Image", {VERSION_MOSS_IMAGE}},
    };
    return rows;
}

struct Registry {
    Registry();
    std::mutex mutex;
    CoreRows core;
    AutoencoderRows vae;
    TavrinVersion version_override = VERSION_COUNT;
};

// The rows of the families this build carries (model_rows.h); rows left empty answer "not built in
// this version".
void install_builtin_rows(Registry& r) {
    install_unet_rows(r.core, r.vae);
    install_mmdit_rows(r.core);
}

Registry::Registry() {
    install_builtin_rows(*this);
}

Registry& registry() {
    static Registry r;
    return r;
}

const char* autoencoder_name(AutoencoderKind kind) {
    switch (kind) {
        case AutoencoderKind::kl:
            return "KL autoencoder";
        case AutoencoderKind::wan:
            return "Wan autoencoder";
        case AutoencoderKind::hunyuan_video:
            return "Hunyuan Video autoencoder";
        case AutoencoderKind::mage:
            return "Mage autoencoder";
        case AutoencoderKind::ltx_video:
            return "LTX video autoencoder";
        case AutoencoderKind::minimax_video:
            return "MiniMax-H3 video autoencoder";
        case AutoencoderKind::tiny_image:
            return "tiny image autoencoder";
        case AutoencoderKind::tiny_video:
            return "tiny video autoencoder";
        case AutoencoderKind::pixel_space:
            return "pixel-space placeholder autoencoder";
        case AutoencoderKind::count:
            break;
    }
    return "unknown autoencoder";
}

bool is_pixel_space(TavrinVersion v) {
    return v == VERSION_CHROMA_RADIANCE || v == VERSION_HIDREAM_O1 || v == VERSION_MINIT2I ||
           v == VERSION_SENSENOVA_U1_5 || v == VERSION_Z_IMAGE_L2P || v == VERSION_IRIS_3B;
}

bool uses_tiny_video_autoencoder(TavrinVersion v) {
    return (v >= VERSION_WAN2 && v <= VERSION_QWEN_IMAGE_LAYERED) || v == VERSION_HUNYUAN_VIDEO || v == VERSION_ANIMA ||
           v == VERSION_LTXAV || v == VERSION_MINIMAX_H3 || v == VERSION_KREA2 || v == VERSION_MING_IMAGE;
}

std::shared_ptr<VAE> make_autoencoder(const Context& ctx, AutoencoderKind kind, const AutoencoderArgs& args) {
    VAEBuilder builder;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        builder = registry().vae[static_cast<size_t>(kind)];
    }
    if (!builder) {
        throw std::runtime_error(std::string("the ") + autoencoder_name(kind) + " is not built in this version");
    }
    std::shared_ptr<VAE> vae = builder(ctx, args);
    if (vae == nullptr) {
        throw std::runtime_error(std::string("the ") + autoencoder_name(kind) + " could not be built");
    }
    return vae;
}

bool ensure_module(const Context& ctx, TavrinBackendModule module) {
    return ctx.engine != nullptr && ctx.engine->ensure_backend_pair(module);
}

CLIPVisionConfig& clip_vision_config_slot() {
    static CLIPVisionConfig config = CLIPVisionConfig::for_kind(1);
    return config;
}

// The image encoder and the adapter's projection beside a UNet that carries the adapter's
// to_k_ip / to_v_ip weights. Every width is checked here, so a mismatched pair is refused at load
// with both widths named instead of failing inside the first request's graph.
void build_ip_adapter(const Context& ctx, CoreRunners& built) {
    auto* unet = dynamic_cast<UNetModelRunner*>(built.diffusion.get());
    if (unet == nullptr) {
        throw std::runtime_error(std::string("IP-Adapter needs a UNet model (SD 1.x/2.x/SDXL), not ") +
                                 model_version_name(ctx.version));
    }
    if (!ensure_module(ctx, TavrinBackendModule::clip_vision)) {
        throw std::runtime_error("the clip_vision backend is not available");
    }
    CLIPVisionConfig vision_config;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        vision_config = clip_vision_config_slot();
    }
    if (built.clip_vision == nullptr) {
        auto vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            ctx.engine->backend_manager.runtime_backend(TavrinBackendModule::clip_vision), *ctx.tensor_storage_map,
            ctx.model_manager, vision_config);
        if (!vision->valid()) {
            throw std::runtime_error("cannot use the IP-Adapter image encoder (--clip_vision): " + vision->error());
        }
        built.clip_vision = vision;
    }
    auto adapter = std::make_shared<IPAdapter::IPAdapterRunner>(
        ctx.engine->backend_manager.runtime_backend(TavrinBackendModule::diffusion), *ctx.tensor_storage_map,
        "ip_adapter", ctx.model_manager);
    if (!adapter->valid()) {
        throw std::runtime_error("cannot use the IP-Adapter file: " + (adapter->shape().error.empty()
                                                                           ? std::string("a weight cannot be used")
                                                                           : adapter->shape().error));
    }
    const IPAdapter::AdapterShape& shape = adapter->shape();
    const std::string mismatch = IPAdapter::check_widths(shape, vision_config.hidden_size, vision_config.projection_dim,
                                                         unet->ip_adapter_width());
    if (!mismatch.empty()) {
        throw std::runtime_error(mismatch);
    }
    LOG_INFO("IP-Adapter: %s, %lld tokens of %lld per image", shape.is_plus ? "plus (resampler)" : "plain",
             (long long)shape.num_tokens, (long long)shape.token_width);
    built.ip_adapter = std::move(adapter);
}

}  // namespace

CLIPVisionConfig set_clip_vision_config(const CLIPVisionConfig& config) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    CLIPVisionConfig previous = clip_vision_config_slot();
    clip_vision_config_slot() = config;
    return previous;
}

CoreBuilder set_core_builder(TavrinVersion version, CoreBuilder builder) {
    if (version < 0 || version >= VERSION_COUNT) {
        return {};
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::swap(registry().core[version], builder);
    return builder;
}

VAEBuilder set_vae_builder(AutoencoderKind kind, VAEBuilder builder) {
    if (kind == AutoencoderKind::count) {
        return {};
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::swap(registry().vae[static_cast<size_t>(kind)], builder);
    return builder;
}

TavrinVersion set_version_override(TavrinVersion version) {
    if (version < 0 || version > VERSION_COUNT) {
        version = VERSION_COUNT;
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::swap(registry().version_override, version);
    return version;
}

TavrinVersion version_override() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().version_override;
}

const char* core_family_name(TavrinVersion version) {
    for (const FamilyRow& row : family_rows()) {
        for (TavrinVersion v : row.versions) {
            if (v == version) {
                return row.name;
            }
        }
    }
    return "SD 1.x/2.x/SDXL UNet";
}

AutoencoderKind full_autoencoder_kind(TavrinVersion model_version, TavrinVersion autoencoder_version) {
    if (model_version == VERSION_MINIMAX_H3) {
        return AutoencoderKind::minimax_video;
    }
    if (model_version == VERSION_LTXAV) {
        return AutoencoderKind::ltx_video;
    }
    const TavrinVersion v = autoencoder_version;
    if ((v >= VERSION_WAN2 && v <= VERSION_QWEN_IMAGE_2_1) || v == VERSION_ANIMA || v == VERSION_KREA2 ||
        v == VERSION_MING_IMAGE) {
        return AutoencoderKind::wan;
    }
    if (v == VERSION_HUNYUAN_VIDEO) {
        return AutoencoderKind::hunyuan_video;
    }
    if (v == VERSION_MAGE_FLOW) {
        return AutoencoderKind::mage;
    }
    return AutoencoderKind::kl;
}

bool build_core_runners(const Context& ctx, CoreRunners& out) {
    if (ctx.params == nullptr || ctx.version < 0 || ctx.version >= VERSION_COUNT) {
        LOG_ERROR("failed to build model runners: no model version");
        return false;
    }
    try {
        TokenizerConfig tok(ctx.params->tokenizer);
        if (!ensure_module(ctx, TavrinBackendModule::te) || !ensure_module(ctx, TavrinBackendModule::diffusion)) {
            return false;
        }
        CoreBuilder builder;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            builder = registry().core[ctx.version];
        }
        if (!builder) {
            throw std::runtime_error(std::string("the ") + core_family_name(ctx.version) + " family (model version " +
                                     model_version_name(ctx.version) + ") is not built in this version");
        }
        CoreRunners built;
        builder(ctx, tok, built);
        if (built.diffusion == nullptr) {
            throw std::runtime_error(std::string("no diffusion network was built for ") +
                                     model_version_name(ctx.version));
        }
        const char* ip_adapter_path = ctx.params->ip_adapter_path;
        if (ip_adapter_path != nullptr && ip_adapter_path[0] != '\0') {
            build_ip_adapter(ctx, built);
        }
        const float linear = ctx.params->linear_scale;
        const float attn = ctx.params->attn_scale;
        if (built.conditioner != nullptr) {
            built.conditioner->set_scale_overrides(linear, attn);
        }
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(built.diffusion.get()),
                              static_cast<GGMLRunner*>(built.high_noise_diffusion.get()), built.clip_vision.get(),
                              built.ip_adapter.get()}) {
            if (r != nullptr) {
                r->set_scale_overrides(linear, attn);
            }
        }
        tok.validate_usage();
        out = std::move(built);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

bool build_vae_runners(const Context& ctx, const VAEOptions& options, VAERunners& out) {
    if (!ensure_module(ctx, TavrinBackendModule::vae)) {
        return false;
    }
    const TavrinVersion version = ctx.version;
    TavrinVersion vae_version = version;
    const int format = ctx.params->vae_format;
    if (format < TAVRIN_VAE_FORMAT_AUTO || format >= TAVRIN_VAE_FORMAT_COUNT) {
        LOG_WARN("invalid VAE format override, using auto");
    } else if (format != TAVRIN_VAE_FORMAT_AUTO && version == VERSION_PID) {
        static constexpr TavrinVersion kFormatVersions[] = {VERSION_FLUX, VERSION_SD3, VERSION_FLUX2, VERSION_WAN2};
        vae_version = kFormatVersions[format];
    }
    try {
        AutoencoderArgs args;
        args.backend = ctx.engine->backend_manager.runtime_backend(TavrinBackendModule::vae);
        const AutoencoderKind tiny =
            uses_tiny_video_autoencoder(version) ? AutoencoderKind::tiny_video : AutoencoderKind::tiny_image;
        VAERunners built;
        if (is_pixel_space(version)) {
            LOG_INFO("using FakeVAE");
            args.version = version;
            built.vae = make_autoencoder(ctx, AutoencoderKind::pixel_space, args);
        } else if (options.use_tae && !options.tae_preview_only) {
            LOG_INFO("using TAE for encoding / decoding");
            args.version = version;
            built.vae = make_autoencoder(ctx, tiny, args);
        } else {
            LOG_INFO("using VAE for encoding / decoding");
            args.version = vae_version;
            const AutoencoderKind kind = full_autoencoder_kind(version, vae_version);
            built.vae = make_autoencoder(ctx, kind, args);
            const bool sdxl = version >= VERSION_SDXL && version <= VERSION_SDXL_SSD1B;
            const char* vae_path = ctx.params->vae_path;
            if (kind == AutoencoderKind::kl && sdxl &&
                (vae_path == nullptr || vae_path[0] == '\0' || ctx.params->force_sdxl_vae_conv_scale ||
                 options.vae_load_failed)) {
                LOG_WARN(
                    "No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D "
                    "scale %.3f",
                    0.03125);
                built.vae->set_conv2d_scale(0.03125f);
            }
            if (options.use_tae && options.tae_preview_only) {
                LOG_INFO("using TAE for preview");
                AutoencoderArgs tae_args = args;
                tae_args.version = version;
                tae_args.decode_only = true;
                built.tae = make_autoencoder(ctx, tiny, tae_args);
            }
        }
        if (options.audio_vae_loaded) {
            throw std::runtime_error("audio autoencoders are not built in this version");
        }
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(built.vae.get()), static_cast<GGMLRunner*>(built.tae.get())}) {
            if (r != nullptr) {
                r->set_scale_overrides(ctx.params->linear_scale, ctx.params->attn_scale);
            }
        }
        out = std::move(built);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build autoencoder runners: %s", e.what());
        return false;
    }
}

bool build_control_net_runner(const Context& ctx, std::shared_ptr<GGMLRunner>& out) {
    if (!ensure_module(ctx, TavrinBackendModule::controlnet)) {
        return false;
    }
    const ModelFamily family = version_traits(ctx.version).family;
    if (ctx.version < 0 || ctx.version >= VERSION_COUNT ||
        (family != ModelFamily::sd1 && family != ModelFamily::sd2 && family != ModelFamily::sdxl &&
         family != ModelFamily::svd)) {
        LOG_ERROR("cannot build the ControlNet: it steers the UNet families only, not %s",
                  ctx.version >= 0 && ctx.version < VERSION_COUNT ? model_version_name(ctx.version) : "this model");
        return false;
    }
    if (ctx.tensor_storage_map == nullptr) {
        LOG_ERROR("cannot build the ControlNet: no weights");
        return false;
    }
    // The ControlNet's weights sit in the catalog under their bare single-file names.
    const std::string reason = check_control_net_weights(*ctx.tensor_storage_map, "");
    if (!reason.empty()) {
        LOG_ERROR("cannot build the ControlNet: %s", reason.c_str());
        return false;
    }
    ggml_backend_t backend = ctx.engine->backend_manager.runtime_backend(TavrinBackendModule::controlnet);
    auto control_net =
        std::make_shared<ControlNet>(backend, *ctx.tensor_storage_map, ctx.version, "", ctx.model_manager);
    if (!control_net->init_ok()) {
        LOG_ERROR("cannot build the ControlNet: a stored weight cannot be used");
        return false;
    }
    // A ControlNet of another family would only fail at the first step: compare it with the UNet.
    if (const auto* unet = dynamic_cast<const UNetModelRunner*>(ctx.engine->diffusion_runner.get())) {
        const std::string mismatch = control_net_unet_mismatch(control_net->config(), unet->config);
        if (!mismatch.empty()) {
            LOG_ERROR("cannot build the ControlNet: it does not fit the diffusion model (%s)", mismatch.c_str());
            return false;
        }
    }
    control_net->set_scale_overrides(ctx.params->linear_scale, ctx.params->attn_scale);
    out = std::move(control_net);
    return true;
}

bool build_extension_runners(const Context& ctx, std::vector<std::shared_ptr<GenerationExtension>>& out) {
    const char* photo_maker = ctx.params->photo_maker_path;
    const char* pulid = ctx.params->pulid_weights_path;
    if ((photo_maker != nullptr && photo_maker[0] != '\0') || (pulid != nullptr && pulid[0] != '\0')) {
        LOG_ERROR("cannot build the generation extensions: PhotoMaker and PuLID are not built in this version");
        return false;
    }
    // Neither extension is enabled without its model file: the list is empty.
    out.clear();
    return true;
}

}  // namespace tavrin::model_builders
