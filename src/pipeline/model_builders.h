// The runners of a model version, built from a small context record: a registry with one row per
// network family (the core family key of the version's trait row) that knows which network classes,
// weight-name prefixes and constructor options the family uses. Building a runner only creates its
// parameter tensors without data; the engine then budgets and registers them (engine_runners.cpp),
// and the model manager loads them.
//
// A family that is not part of this build answers "not built in this version" instead of a runner,
// so a model of a later family is refused with a clear message at start-up. Tests replace rows with
// fake runners (set_core_builder, set_vae_builder).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/diffusion/model.h"
#include "model/te/clip_vision.h"
#include "model/vae/audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model/vae/vae.h"
#include "model_version/model_version_traits.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "model_manager.h"
#include "tavrin.h"
#include "tokenizers/tokenizer_config.h"

class TavrinGGML;
class GenerationExtension;
struct GenerationExtensionInitContext;

namespace tavrin::model_builders {

// What every builder receives.
struct Context {
    const tavrin_ctx_params_t* params = nullptr;  // the engine's own copy
    TavrinVersion version = VERSION_COUNT;
    const OrderedMap<std::string, TensorStorage>* tensor_storage_map = nullptr;  // converted names, index order
    TavrinGGML* engine = nullptr;                                                // hands out module backends
    std::shared_ptr<ModelManager> model_manager;
};

struct CoreRunners {
    std::shared_ptr<Conditioner> conditioner;
    std::shared_ptr<DiffusionModelRunner> diffusion;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion;
    std::shared_ptr<GGMLRunner> clip_vision;
    std::shared_ptr<GGMLRunner> ip_adapter;
    std::shared_ptr<GGMLRunner> audio_encoder;
};

struct VAEOptions {
    bool use_tae = false;
    bool tae_preview_only = false;
    bool audio_vae_loaded = false;
    bool vae_load_failed = false;
};

struct VAERunners {
    std::shared_ptr<VAE> vae;                   // encodes and decodes
    std::shared_ptr<VAE> tae;                   // previews only
    std::shared_ptr<AudioVAERunner> audio_vae;  // when an audio autoencoder file was loaded
};

// Builds the conditioner and diffusion runner(s) of one family row into `out` (CLIP vision, the
// IP-Adapter tail, scale overrides and the tokenizer check are common). Throws std::exception
// with a message on failure; `tok` is the parsed tokenizer setting.
using CoreBuilder = std::function<void(const Context& ctx, TokenizerConfig& tok, CoreRunners& out)>;

// The autoencoders of this build (model_version_traits.h).
using AutoencoderKind = ::AutoencoderKind;
struct AutoencoderArgs {
    ggml_backend_t backend = nullptr;
    TavrinVersion version = VERSION_COUNT;  // the autoencoder version
    bool decode_only = false;               // tiny autoencoders: no encoder
};
// Returns the autoencoder, or throws with a message.
using VAEBuilder = std::function<std::shared_ptr<VAE>(const Context& ctx, const AutoencoderArgs& args)>;

namespace detail {
struct Registry;
}

// What a family's installer registers. Each network family has one file,
// src/pipeline/model_rows_<family>.cpp, listed once in src/pipeline/CMakeLists.txt as
// `tavrin_family_rows(<family>)`; its `void install_<family>_rows(FamilyRows&)` registers the core
// builder under each core family key its rows name (ModelVersionTraits::core) and the builder of
// each autoencoder kind it brings. The registry calls every listed installer once, when it is
// created; add_family_rows runs one more later.
class FamilyRows {
public:
    // The builder of every row whose core family key is `key`. Refused (false, the reason kept) for
    // an empty builder, a key that is not a lower-case identifier, one no row names, or one already
    // registered.
    bool core(std::string_view key, CoreBuilder builder);
    // The builder of an autoencoder kind; refused like a core builder when it is empty or the kind
    // has one already.
    bool autoencoder(AutoencoderKind kind, VAEBuilder builder);
    // The refusals so far, "; "-separated; empty when everything was registered.
    const std::string& refusals() const { return refusals_; }

private:
    friend struct detail::Registry;
    friend std::string add_family_rows(const std::function<void(FamilyRows&)>& install);
    explicit FamilyRows(detail::Registry& registry) : registry_(registry) {}
    void refuse(const std::string& reason);

    detail::Registry& registry_;
    std::string refusals_;
};

// Runs one more family's installer against the registry, the way start-up runs those of this
// build: for a family whose rows were added at run time (add_version_row). Returns the refusals,
// empty when everything was registered.
std::string add_family_rows(const std::function<void(FamilyRows&)>& install);
// Whether a core builder is registered under the key (by an installer; set_core_builder replaces
// one version's builder and registers no key).
bool core_family_registered(std::string_view key);
// The refusals of the installers start-up ran, empty when every one registered all it named.
std::string builtin_family_refusals();

// The registry. Each setter installs a builder (an empty one marks the family as not built) and
// returns the one it replaced. A core builder set for a version replaces its family's row for that
// version only.
CoreBuilder set_core_builder(TavrinVersion version, CoreBuilder builder);
VAEBuilder set_vae_builder(AutoencoderKind kind, VAEBuilder builder);
// The sizes of the image encoder built beside an IP-Adapter (ViT-H/14 unless a test installs a
// reduced record); returns the record it replaced.
CLIPVisionConfig set_clip_vision_config(const CLIPVisionConfig& config);
// The sizes image encoders are built with (the record above).
CLIPVisionConfig clip_vision_config();
// The sizes of the MiniMax-H3 audio autoencoder (the published ones unless a test installs a
// reduced record); returns the record it replaced.
tavrin::minimax_h3::AudioVAEConfig set_minimax_h3_audio_vae_config(const tavrin::minimax_h3::AudioVAEConfig& config);
// The version start-up uses instead of detecting one from the weights (VERSION_COUNT: detect), for
// reduced test networks whose text-encoder widths no published version has; returns the previous
// value. Set it before the context is created.
TavrinVersion set_version_override(TavrinVersion version);
TavrinVersion version_override();
// The autoencoder a model version encodes and decodes with when no tiny one replaces it: the one of
// the autoencoder version (the model version, or the format the context chose for it).
AutoencoderKind full_autoencoder_kind(TavrinVersion autoencoder_version);

// Makes one not yet initialised generation extension.
using ExtensionFactory = std::function<std::shared_ptr<GenerationExtension>()>;
// The extension candidates, in the order they are initialised and kept (PhotoMaker, then PuLID,
// unless a test installs its own); returns the list it replaced.
std::vector<ExtensionFactory> set_extension_factories(std::vector<ExtensionFactory> factories);

// Builders of the runner groups. On failure (logged) `out` is untouched.
bool build_core_runners(const Context& ctx, CoreRunners& out);
bool build_vae_runners(const Context& ctx, const VAEOptions& options, VAERunners& out);
bool build_control_net_runner(const Context& ctx, std::shared_ptr<GGMLRunner>& out);
// Initialises every candidate in order and keeps the enabled ones; false as soon as an init fails.
bool build_extension_runners(const GenerationExtensionInitContext& ctx,
                             std::vector<std::shared_ptr<GenerationExtension>>& out);

}  // namespace tavrin::model_builders
