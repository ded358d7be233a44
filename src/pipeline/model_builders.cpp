/*
 * Keeps one process-wide table of builders, filled by the family installers on first use, and
 * turns a Context into core, autoencoder, ControlNet and extension runners. Builders and extension
 * factories are copied out under the registry mutex and called after it is released, because they
 * may come back to functions that lock it. New runners collect in local variables and move into
 * the caller's out after the last check, so a reported failure leaves out as it was. In the core
 * and autoencoder builds a thrown std::exception becomes a logged false. The ControlNet is
 * compared with the diffusion runner the engine already holds, so the core runners belong first.
 */
#include "pipeline/model_builders.h"

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "core/base/log.h"
#include "extensions/generation_extension.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/unet.h"
#include "model/vae/ltx_audio_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

// The installers of the families this build carries, one per `tavrin_family_rows(<family>)` line
// of src/pipeline/CMakeLists.txt (the generated list), each defined in model_rows_<family>.cpp.
#define TAVRIN_FAMILY_ROWS(family) void install_##family##_rows(FamilyRows& rows);
#include "family_rows.inc"
#undef TAVRIN_FAMILY_ROWS

namespace detail {

// The shared state behind the free functions below. The mutex guards the members after
// construction; the constructor itself runs without it, since no other thread can reach the object
// yet.
struct Registry {
    Registry();
    std::mutex mutex;
    // The transparent comparator lets find and count take a string_view without building a
    // std::string for each lookup.
    std::map<std::string, CoreBuilder, std::less<>> core;                     // by core family key
    // Looked up before the family map. An entry holding an empty builder still counts as found,
    // which is how a single version is marked as not built while its family stays registered.
    std::map<int, CoreBuilder> version_builders;                              // set_core_builder: one version's own row
    // AutoencoderKind::count is the array's size and so not a valid index; callers reject it
    // before they reach a slot.
    std::array<VAEBuilder, static_cast<size_t>(AutoencoderKind::count)> vae;  // by kind
    std::string builtin_refusals;                                             // of the installers run at creation
    TavrinVersion version_override = VERSION_COUNT;
    std::vector<ExtensionFactory> extensions = {create_photomaker_extension, create_pulid_extension};
};

// Runs every listed installer. A refusal here is a fault of this build (a family file registering a
// key no row names, or two files claiming one): it is logged, and the rows it concerns answer "not
// built in this version".
Registry::Registry() {
    // The members above are already initialised when this body runs, so installers can write into
    // them through rows, which holds a reference to this half-constructed registry.
    FamilyRows rows(*this);
#define TAVRIN_FAMILY_ROWS(family) install_##family##_rows(rows);
#include "family_rows.inc"
#undef TAVRIN_FAMILY_ROWS
    // Kept as a copy because rows ends with the constructor. Installers run later through
    // add_family_rows report to their own caller and do not change this string.
    builtin_refusals = rows.refusals();
    if (!builtin_refusals.empty()) {
        LOG_ERROR("family rows of this build refused: %s", builtin_refusals.c_str());
    }
}

}  // namespace detail

namespace {

using detail::Registry;

Registry& registry() {
    // Created on the first call, with concurrent first calls waiting for it. The installers run
    // inside this initialisation, so none of them may call registry() or a function that uses it:
    // re-entering a static's initialisation is undefined behaviour.
    static Registry r;
    return r;
}

const char* autoencoder_name(AutoencoderKind kind) {
    return autoencoder_kind_name(kind);
}

// The builder of a version: its own (set_core_builder) or its family's. Call with the mutex held.
CoreBuilder core_builder(Registry& r, TavrinVersion version) {
    // The version's own entry wins even when it is empty, so the family is consulted only if there
    // is no entry at all. The result is a copy, which stays usable once the caller drops the
    // mutex.
    auto own = r.version_builders.find(version);
    if (own != r.version_builders.end()) {
        return own->second;
    }
    auto family = r.core.find(std::string_view(version_traits(version).core.key));
    return family != r.core.end() ? family->second : CoreBuilder();
}

// Shared by the full, tiny and pixel-space paths of build_vae_runners. It returns a non-null
// autoencoder or throws, so callers can dereference the result; the kind must be below
// AutoencoderKind::count.
std::shared_ptr<VAE> make_autoencoder(const Context& ctx, AutoencoderKind kind, const AutoencoderArgs& args) {
    VAEBuilder builder;
    {
        // The lock covers just the copy. Running the builder under it would deadlock as soon as
        // the builder asked for something like clip_vision_config(), since std::mutex is not
        // recursive.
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

// Also answers false for a context without an engine. The build functions call it before they
// reach through ctx.engine for a runtime backend, so that pointer has been checked by then.
bool ensure_module(const Context& ctx, TavrinBackendModule module) {
    return ctx.engine != nullptr && ctx.engine->placement().ensure_backend_pair(module);
}

// Hands out a reference to shared state: hold the registry mutex while using it and copy the
// record out before unlocking. The audio slot below follows the same rule.
CLIPVisionConfig& clip_vision_config_slot() {
    static CLIPVisionConfig config = CLIPVisionConfig::for_kind(1);
    return config;
}

tavrin::minimax_h3::AudioVAEConfig& minimax_h3_audio_vae_config_slot() {
    static tavrin::minimax_h3::AudioVAEConfig config;
    return config;
}

// The audio autoencoder of the version's row, over the audio autoencoder file (its names under the
// empty prefix) on the autoencoder module's runtime backend. A file it refuses (the reason logged)
// leaves the engine without one, as a file that failed to load does: videos are then silent.
std::shared_ptr<AudioVAERunner> make_audio_autoencoder(const Context& ctx, ggml_backend_t backend) {
    std::shared_ptr<AudioVAERunner> runner;
    if (version_traits(ctx.version).autoencoder.audio == AudioAutoencoder::minimax_h3) {
        // A private copy of the slot, so the mutex is free again before the runner is constructed
        // and a later setter call cannot change the sizes halfway through.
        tavrin::minimax_h3::AudioVAEConfig sizes;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            sizes = minimax_h3_audio_vae_config_slot();
        }
        runner = std::make_shared<tavrin::minimax_h3::AudioVAERunner>(backend, *ctx.tensor_storage_map, "",
                                                                      ctx.model_manager, &sizes);
    } else {
        runner =
            std::make_shared<tavrin::ltxv::LTXAudioVAERunner>(backend, *ctx.tensor_storage_map, "", ctx.model_manager);
    }
    // Returns null instead of throwing, so build_vae_runners goes on and delivers the video
    // autoencoder. An exception from a runner's constructor, by contrast, fails that whole build.
    if (!runner->valid()) {
        LOG_ERROR("cannot use the audio autoencoder file (%s); videos will have no sound", runner->error().c_str());
        return nullptr;
    }
    return runner;
}

// The image encoder and the adapter's projection beside a UNet that carries the adapter's
// to_k_ip / to_v_ip weights. Every width is checked here, so a mismatched pair is refused at load
// with both widths named instead of failing inside the first request's graph.
void build_ip_adapter(const Context& ctx, CoreRunners& built) {
    // Called by build_core_runners after the family builder, because the adapter is measured
    // against the finished diffusion runner. Each failure here is thrown and ends in that
    // function's catch, which discards all the runners built so far.
    if (built.diffusion == nullptr || !version_traits(ctx.version).is_unet()) {
        throw std::runtime_error(std::string("IP-Adapter needs a UNet model (SD 1.x/2.x/SDXL), not ") +
                                 version_name(ctx.version));
    }
    // The core build requests the te and diffusion backends only, so the image encoder's backend
    // has to be brought up here before it is used.
    if (!ensure_module(ctx, TavrinBackendModule::clip_vision)) {
        throw std::runtime_error("the clip_vision backend is not available");
    }
    CLIPVisionConfig vision_config;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        vision_config = clip_vision_config_slot();
    }
    // An encoder the family builder already supplied is kept; a new one is made only when the slot
    // is empty.
    if (built.clip_vision == nullptr) {
        auto vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::clip_vision),
            *ctx.tensor_storage_map, ctx.model_manager, vision_config);
        if (!vision->valid()) {
            throw std::runtime_error("cannot use the IP-Adapter image encoder (--clip_vision): " + vision->error());
        }
        built.clip_vision = vision;
    }
    // The adapter runs on the diffusion backend, beside the UNet that consumes its output, not on
    // the image encoder's backend.
    auto adapter = std::make_shared<tavrin::ip_adapter::IPAdapterRunner>(
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
        *ctx.tensor_storage_map, "ip_adapter", ctx.model_manager);
    // The shape's own error is preferred; when it is empty the refusal came from elsewhere in the
    // runner, and a general text stands in so the message never ends after the colon.
    if (!adapter->valid()) {
        throw std::runtime_error("cannot use the IP-Adapter file: " + (adapter->shape().error.empty()
                                                                           ? std::string("a weight cannot be used")
                                                                           : adapter->shape().error));
    }
    // Both ends are compared in one call: the encoder's hidden and projection widths with what the
    // adapter reads, and the UNet's adapter width with what it produces. An empty string means
    // they fit.
    const tavrin::ip_adapter::AdapterShape& shape = adapter->shape();
    const std::string mismatch = tavrin::ip_adapter::check_widths(
        shape, vision_config.hidden_size, vision_config.projection_dim, built.diffusion->ip_adapter_width());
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
    // Copied before the slot is overwritten, so the caller can put the old record back. Encoders
    // built earlier were given a copy, so the change reaches later builds only.
    CLIPVisionConfig previous = clip_vision_config_slot();
    clip_vision_config_slot() = config;
    return previous;
}

CLIPVisionConfig clip_vision_config() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return clip_vision_config_slot();
}

tavrin::minimax_h3::AudioVAEConfig set_minimax_h3_audio_vae_config(const tavrin::minimax_h3::AudioVAEConfig& config) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    tavrin::minimax_h3::AudioVAEConfig previous = minimax_h3_audio_vae_config_slot();
    minimax_h3_audio_vae_config_slot() = config;
    return previous;
}

// Reasons accumulate instead of replacing each other: refusing "a" and then "b" leaves "a; b", so
// one faulty installer reports everything it got wrong.
void FamilyRows::refuse(const std::string& reason) {
    if (!refusals_.empty()) {
        refusals_ += "; ";
    }
    refusals_ += reason;
}

// Takes no lock: it runs either while the registry is being created or inside add_family_rows,
// which holds the mutex. The first failed check decides the reason, and a refused call leaves the
// map unchanged.
bool FamilyRows::core(std::string_view key, CoreBuilder builder) {
    const std::string name(key);
    if (!builder) {
        refuse("an empty builder for the core family '" + name + "'");
        return false;
    }
    if (!tavrin::detail::core_family_key_valid(key)) {
        refuse("the core family key '" + name + "' is not a lower-case identifier");
        return false;
    }
    // A version row naming the key must therefore exist before its installer runs; for a family
    // added at run time, add the row first and call add_family_rows after it.
    if (row_of_core_family(key) == nullptr) {
        refuse("no model version row names the core family '" + name + "'");
        return false;
    }
    // The first registration stays. Builders installed by set_core_builder live in the other map
    // and do not count as a registration here.
    if (registry_.core.count(key) != 0) {
        refuse("the core family '" + name + "' is registered twice");
        return false;
    }
    registry_.core.emplace(name, std::move(builder));
    return true;
}

bool FamilyRows::autoencoder(AutoencoderKind kind, VAEBuilder builder) {
    // The kind is tested before it is used as an index, since count lies one past the last slot.
    if (kind == AutoencoderKind::count || !builder) {
        refuse(std::string("an empty builder or no kind for the ") + autoencoder_name(kind));
        return false;
    }
    VAEBuilder& slot = registry_.vae[static_cast<size_t>(kind)];
    // Slots are shared with set_vae_builder, so a builder installed there also makes this a
    // duplicate, and a slot emptied there can be filled again.
    if (slot) {
        refuse(std::string("the ") + autoencoder_name(kind) + " is registered twice");
        return false;
    }
    slot = std::move(builder);
    return true;
}

std::string add_family_rows(const std::function<void(FamilyRows&)>& install) {
    // The first call to registry() runs this build's installers, so their keys are taken before
    // the new installer gets its turn.
    Registry& r = registry();
    // Held while install runs. The installer must work through rows alone; calling a setter or
    // getter of this file would lock the same mutex again and hang. Rows accepted before a refusal
    // remain registered.
    std::lock_guard<std::mutex> lock(r.mutex);
    FamilyRows rows(r);
    if (install) {
        install(rows);
    }
    return rows.refusals();
}

bool core_family_registered(std::string_view key) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().core.count(key) != 0;
}

std::string builtin_family_refusals() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return registry().builtin_refusals;
}

CoreBuilder set_core_builder(TavrinVersion version, CoreBuilder builder) {
    if (!version_known(version)) {
        return {};
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    // This is the builder in effect, not just the version's own entry. If family builder F serves
    // the version, the first call returns F, and passing F back restores the behaviour but leaves
    // it as the version's own entry, which hides later changes to the family's row.
    CoreBuilder previous = core_builder(registry(), version);
    registry().version_builders[version] = std::move(builder);
    return previous;
}

VAEBuilder set_vae_builder(AutoencoderKind kind, VAEBuilder builder) {
    if (kind == AutoencoderKind::count) {
        return {};
    }
    std::lock_guard<std::mutex> lock(registry().mutex);
    // The by-value parameter carries the new builder in and, after the swap, the old one out.
    std::swap(registry().vae[static_cast<size_t>(kind)], builder);
    return builder;
}

TavrinVersion set_version_override(TavrinVersion version) {
    // Any unknown version clears the override, so detection from the weights resumes.
    if (!version_known(version)) {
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

AutoencoderKind full_autoencoder_kind(TavrinVersion autoencoder_version) {
    return version_traits(autoencoder_version).autoencoder.kind;
}

bool build_core_runners(const Context& ctx, CoreRunners& out) {
    if (ctx.params == nullptr || !version_known(ctx.version)) {
        LOG_ERROR("failed to build model runners: no model version");
        return false;
    }
    try {
        TokenizerConfig tok(ctx.params->tokenizer);
        // Both backends must exist before the family builder runs, because it asks the engine for
        // them without checking.
        if (!ensure_module(ctx, TavrinBackendModule::te) || !ensure_module(ctx, TavrinBackendModule::diffusion)) {
            return false;
        }
        CoreBuilder builder;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            builder = core_builder(registry(), ctx.version);
        }
        const ModelVersionTraits& row = version_traits(ctx.version);
        // An empty builder means either that no installer registered the family or that a setter
        // marked it as not built; the user sees the same message for both.
        if (!builder) {
            throw std::runtime_error(std::string("the ") + row.core.name + " family (model version " + row.name +
                                     ") is not built in this version");
        }
        // Filled step by step and moved to out at the end. Leaving early destroys it and releases
        // the runners it holds.
        CoreRunners built;
        builder(ctx, tok, built);
        if (built.diffusion == nullptr) {
            throw std::runtime_error(std::string("no diffusion network was built for ") + row.name);
        }
        // The path acts only as a switch here, with null and "" both meaning no adapter; the
        // weights themselves are read from the tensor map.
        const char* ip_adapter_path = ctx.params->ip_adapter_path;
        if (ip_adapter_path != nullptr && ip_adapter_path[0] != '\0') {
            build_ip_adapter(ctx, built);
        }
        // Applied once the adapter and image encoder exist, so they get the same overrides as the
        // diffusion runners. The conditioner is handled apart because it is not in the GGMLRunner
        // list below.
        const float linear = ctx.params->linear_scale;
        const float attn = ctx.params->attn_scale;
        if (built.conditioner != nullptr) {
            built.conditioner->set_scale_overrides(linear, attn);
        }
        // The casts give the braced list a single element type, which the range-for needs to
        // deduce it. Runners a family does not build are null and skipped.
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(built.diffusion.get()),
                              static_cast<GGMLRunner*>(built.high_noise_diffusion.get()), built.clip_vision.get(),
                              built.ip_adapter.get()}) {
            if (r != nullptr) {
                r->set_scale_overrides(linear, attn);
            }
        }
        // Comes after the builder, which received tok by reference and may have used it, and
        // before out is assigned, so an exception here still leaves out untouched.
        tok.validate_usage();
        out = std::move(built);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

// Needs ctx.params and ctx.tensor_storage_map set. Two versions are in play: version, the model's
// own, selects the row and the tiny autoencoder, while vae_version selects the full one.
bool build_vae_runners(const Context& ctx, const VAEOptions& options, VAERunners& out) {
    if (!ensure_module(ctx, TavrinBackendModule::vae)) {
        return false;
    }
    const TavrinVersion version = ctx.version;
    const ModelVersionTraits& row = version_traits(version);
    TavrinVersion vae_version = version;
    const int format = ctx.params->vae_format;
    // A value outside the range is reported and treated as auto. A valid format for a row that
    // allows no override is passed over silently, and vae_version stays the model's version.
    if (format < TAVRIN_VAE_FORMAT_AUTO || format >= TAVRIN_VAE_FORMAT_COUNT) {
        LOG_WARN("invalid VAE format override, using auto");
    } else if (format != TAVRIN_VAE_FORMAT_AUTO && row.autoencoder.format_override) {
        vae_version = autoencoder_format_version(format);
    }
    try {
        AutoencoderArgs args;
        args.backend = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::vae);
        const AutoencoderKind tiny = row.autoencoder.tiny;
        VAERunners built;
        // Tested first, so a pixel-space model ignores both TAE options. The test reads the
        // model's row, which a format override does not change.
        if (row.autoencoder.kind == AutoencoderKind::pixel_space) {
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
            // Taken from vae_version, so an override can change the kind. The KL adjustments below
            // then need both this kind and a flag from the model's own row.
            const AutoencoderKind kind = full_autoencoder_kind(vae_version);
            built.vae = make_autoencoder(ctx, kind, args);
            if (kind == AutoencoderKind::kl && built.vae != nullptr && row.autoencoder.kl_scale_arg) {
                apply_pixart_vae_scale(*ctx.tensor_storage_map, ctx.params->model_args, *built.vae);
            }
            const char* vae_path = ctx.params->vae_path;
            // Any one of the four conditions in the brackets is enough. With a path given, loaded
            // successfully and no force flag, the scale is left alone; with an empty path it
            // becomes 0.03125, which is 1/32.
            if (kind == AutoencoderKind::kl && row.autoencoder.sdxl_conv_scale &&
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
                // Starts from the full autoencoder's arguments to share its backend, then returns
                // to the model's version, because a format override concerns the full autoencoder
                // only.
                AutoencoderArgs tae_args = args;
                tae_args.version = version;
                tae_args.decode_only = true;
                built.tae = make_autoencoder(ctx, tiny, tae_args);
            }
        }
        // Runs after whichever branch was taken, on the same backend. A null result is accepted
        // and means no sound.
        if (options.audio_vae_loaded) {
            built.audio_vae = make_audio_autoencoder(ctx, args.backend);
        }
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(built.vae.get()), static_cast<GGMLRunner*>(built.tae.get()),
                              static_cast<GGMLRunner*>(built.audio_vae.get())}) {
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
    const ModelVersionTraits& row = version_traits(ctx.version);
    // Checked before any weights are read. An unknown version also lands here, and having no
    // usable name it is called "this model" in the message.
    if (!row.is_unet()) {
        LOG_ERROR("cannot build the ControlNet: it steers the UNet families only, not %s",
                  row.known() ? row.name : "this model");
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
    ggml_backend_t backend = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::controlnet);
    auto control_net =
        std::make_shared<ControlNet>(backend, *ctx.tensor_storage_map, ctx.version, "", ctx.model_manager);
    if (!control_net->init_ok()) {
        LOG_ERROR("cannot build the ControlNet: a stored weight cannot be used");
        return false;
    }
    // A ControlNet of another family would only fail at the first step: compare it with the UNet.
    if (const auto& diffusion = ctx.engine->runners().diffusion(); diffusion != nullptr) {
        // Reached only when the engine already holds a diffusion runner; without one the
        // comparison is skipped and the ControlNet is accepted on its own checks.
        const std::string mismatch = diffusion->control_net_mismatch(control_net->config());
        if (!mismatch.empty()) {
            LOG_ERROR("cannot build the ControlNet: it does not fit the diffusion model (%s)", mismatch.c_str());
            return false;
        }
    }
    control_net->set_scale_overrides(ctx.params->linear_scale, ctx.params->attn_scale);
    out = std::move(control_net);
    return true;
}

std::vector<ExtensionFactory> set_extension_factories(std::vector<ExtensionFactory> factories) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    std::swap(registry().extensions, factories);
    return factories;
}

bool build_extension_runners(const GenerationExtensionInitContext& ctx,
                             std::vector<std::shared_ptr<GenerationExtension>>& out) {
    std::vector<ExtensionFactory> factories;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        // Copied so that factories and init run without the mutex, and so that a list swapped in
        // meanwhile does not disturb this loop.
        factories = registry().extensions;
    }
    std::vector<std::shared_ptr<GenerationExtension>> kept;
    for (const ExtensionFactory& make : factories) {
        // An empty factory and one that returns null are both treated as no candidate and do not
        // fail the build.
        std::shared_ptr<GenerationExtension> extension = make ? make() : nullptr;
        if (extension == nullptr) {
            continue;
        }
        // A failed init fails the engine's build; the extension has said why.
        if (!extension->init(ctx)) {
            return false;
        }
        // Asked after init, which has had the chance to read the context by then. A disabled
        // extension is dropped without an error, and the kept ones stay in factory order.
        if (extension->enabled()) {
            kept.push_back(std::move(extension));
        }
    }
    out = std::move(kept);
    return true;
}

}  // namespace tavrin::model_builders
