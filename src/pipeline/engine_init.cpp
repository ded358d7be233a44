// Engine initialisation and model updates: a context record becomes a ready engine, and later the
// engine is brought up to date when model files change on disk or a ControlNet is loaded or
// dropped. Every case goes through apply_model_update: a new catalog is installed in the model
// manager, only the runner groups whose source files changed are released and built again, and
// their sources are captured for the next comparison.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/tensor/weight_types.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "pipeline/diffusion_engine.h"

namespace {

// Builds the engine from context parameters and later swaps models in place. The init method
// validates the parameters, settles threads, devices and random generators, and reads the files
// into a local loader; refreshes and ControlNet changes edit a copy of the installed loader, so a
// file rejected at that stage leaves the running engine as it was. The shared update path then
// resets, installs, builds and captures, in that order. If installing or building fails, all
// runner groups are reset and the captured sources stay invalid, which makes the next update
// rebuild everything.
const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// The version the loader was given, else the one its weights show.
TavrinVersion detected_version(const ModelLoader& loader) {
    // A version set on the loader wins even where the weights would suggest another one.
    return version_known(loader.version()) ? loader.version() : loader.get_tavrin_version();
}

// 0 (either sign) or a positive finite value with a finite reciprocal.
bool valid_scale_override(float v) {
    // Negative zero compares equal to 0.0f, so it passes here and never reaches the division
    // below.
    if (v == 0.0f) {
        return true;
    }
    // The reciprocal test rejects tiny values: 1e-39f is finite and positive, but 1/v is about
    // 1e39, beyond the float range, and becomes infinite. NaN already fails the first test.
    return std::isfinite(v) && v > 0.0f && std::isfinite(1.0f / v);
}

// Claims the engine without waiting and installs its thread pool; the ControlNet operations use
// it so they never wait for a running generation.
class ModelUpdateLock {
public:
    // The claim is taken in the initialiser list, so the body touches the global executor only
    // when this object owns the engine. The previous executor is saved because it has to be put
    // back afterwards.
    explicit ModelUpdateLock(TavrinGGML* engine) : engine_(engine), held_(engine->claim()) {
        if (held_) {
            saved_executor_ = tavrin::detail::executor;
            tavrin::detail::executor = engine_->executor();
        }
    }
    // Undoes the constructor in reverse: the executor is restored while the engine is still
    // claimed, and only then can another caller claim it. An object that never got the claim does
    // nothing.
    ~ModelUpdateLock() {
        if (held_) {
            tavrin::detail::executor = saved_executor_;
            engine_->release_claim();
        }
    }
    // A copy would restore the executor and release the claim a second time.
    ModelUpdateLock(const ModelUpdateLock&) = delete;
    ModelUpdateLock& operator=(const ModelUpdateLock&) = delete;

    // Construction does not fail visibly, so callers must check this before touching the engine.
    bool held() const { return held_; }

private:
    TavrinGGML* engine_;
    bool held_;
    tavrin::ParallelExecutor* saved_executor_ = nullptr;
};

}  // namespace

// ---- runner groups -------------------------------------------------------------------------------

bool TavrinGGML::claim() {
    // Never blocks. On success the mutex stays locked until release_claim; on failure nothing is
    // held, so release_claim must not be called.
    if (!engine_mutex_.try_lock()) {
        return false;
    }
    // The flag is read and written only with the mutex held here. If it is already set, the lock
    // just taken has to be given back before refusing.
    if (busy_) {
        engine_mutex_.unlock();
        return false;
    }
    busy_ = true;
    return true;
}

void TavrinGGML::release_claim() {
    // The flag is cleared before unlocking, so the next claimant cannot get the mutex and still
    // find the engine marked busy.
    busy_ = false;
    engine_mutex_.unlock();
}

// Maps file id to revision for the files a group draws on. The loader is a parameter so that the
// same question can be put to a candidate catalog before it is installed and to the installed one
// when capturing; comparing the two maps shows whether the group is stale.
std::map<uint64_t, uint64_t> TavrinGGML::runner_source_versions(RunnerGroup group, const ModelLoader& loader) const {
    std::map<uint64_t, uint64_t> versions;
    if (model_manager_ != nullptr) {
        versions = model_manager_->source_versions(runner_components().at(group), loader);
    }
    if (group == RunnerGroup::core) {
        // Marker weights the engine reads outside the runners (noise table, prediction markers,
        // the PhotoMaker identity embedding).
        for (const auto& [id, revision] : loader.file_versions({"alphas_cumprod", "v_pred", "edm_vpred.", "pmid."})) {
            // These entries are merged by file id, so a file that serves both a core runner and a
            // marker weight appears once.
            versions[id] = revision;
        }
    }
    return versions;
}

// Records what the current runners were built from. It belongs after a successful build: valid is
// set last, and without a manager the method returns before setting it.
void TavrinGGML::capture_runner_sources() {
    runner_sources_ = RunnerSources{};
    if (model_manager_ == nullptr) {
        return;
    }
    for (RunnerGroup group : all_runner_groups()) {
        runner_sources_.groups[group] = runner_source_versions(group, model_manager_->loader);
    }
    runner_sources_.catalog_revision = model_manager_->loader.generation();
    runner_sources_.valid = true;
}

void TavrinGGML::end_runners() {
    runners_.end_all();
    loras_.end_runners();
}

void TavrinGGML::clear_lora_adapters() {
    LoraState::detach_adapters(lora_targets());
}

// Gathers raw pointers into the engine's current state. They are borrowed, and a released runner
// group invalidates them, so callers ask for a fresh set each time instead of keeping one.
LoraState::Targets TavrinGGML::lora_targets() {
    LoraState::Targets t;
    t.conditioner = runners_.conditioner().get();
    t.diffusion = runners_.diffusion().get();
    t.high_noise_diffusion = runners_.high_noise_diffusion().get();
    t.vae = runners_.vae().get();
    t.manager = model_manager_;
    t.placement = &placement_;
    t.conditioning_cache = conditioning_cache_.get();
    t.version = version_;
    t.n_threads = n_threads_;
    t.extensions = &runners_.extensions();
    return t;
}

bool TavrinGGML::apply_loras(const tavrin_lora_t* loras, uint32_t count) {
    // Nothing may hold weights or adapters while the configuration changes.
    end_runners();
    // On failure the recorded catalog revision is left alone. If the attempt moved the loader's
    // generation, the next refresh notices the mismatch and runs a model update, which also clears
    // the LoRA state.
    if (!loras_.apply(loras, count, lora_targets())) {
        return false;
    }
    // The catalog now holds the LoRA files; the next refresh compares with this revision.
    if (model_manager_ != nullptr) {
        // Without this, the next refresh would take the LoRA files for a catalog change and run an
        // update, and that would clear the LoRAs just applied.
        runner_sources_.catalog_revision = model_manager_->loader.generation();
    }
    return true;
}

// Releases the given groups, but the conditioning cache, running work and LoRA state are dropped
// for the whole engine even if the set is empty. LoRAs therefore have to be applied again after
// any model update.
bool TavrinGGML::reset_runners(const std::set<RunnerGroup>& groups) {
    if (conditioning_cache_ != nullptr) {
        // Cached conditions came from the weights and LoRAs being dropped, and a later hit would
        // return them for the new ones.
        conditioning_cache_->clear();
    }
    end_runners();
    clear_lora_adapters();
    loras_.clear();
    if (model_manager_ != nullptr) {
        for (RunnerGroup group : groups) {
            for (ModelComponent component : runner_components().at(group)) {
                // Parameters are unregistered from the manager for all groups before any runner is
                // released. A failure here returns with every runner still in place, though the
                // cache and LoRA state are already gone.
                if (!model_manager_->unregister_param_tensors(component, nullptr)) {
                    return false;
                }
            }
        }
    }
    for (RunnerGroup group : groups) {
        runners_.release(group);
        // The image tokens do not outlive the core runners; the stored strength is left as it was,
        // since compute_ip_adapter_tokens sets it anew.
        if (group == RunnerGroup::core) {
            ip_adapter_tokens_.cond = {};
            ip_adapter_tokens_.uncond = {};
        }
    }
    // Published here as well as after a build, so queries do not go on reporting a ControlNet that
    // was just released if the rebuild fails.
    publish_query_snapshot();
    return true;
}

// Copies a few answers into atomics that can be read without touching the runners. Each field is
// stored on its own, so a reader during an update may see a new value in one field and an old one
// in another.
void TavrinGGML::publish_query_snapshot() {
    query_snapshot_.version.store(version_, std::memory_order_release);
    query_snapshot_.has_control_net.store(runners_.control_net() != nullptr, std::memory_order_release);
    query_snapshot_.motion_module_loaded.store(model_config_ != nullptr && model_config_->motion_module_loaded,
                                               std::memory_order_release);
    query_snapshot_.edm_v_denoiser.store(dynamic_cast<const EDMVDenoiser*>(denoiser_.get()) != nullptr,
                                         std::memory_order_release);
    // Image sizes have to fit both reductions, so the factors are multiplied: a VAE factor of 8
    // and a model factor of 2 give 16.
    query_snapshot_.size_multiple.store(get_vae_scale_factor() * get_diffusion_model_down_factor(),
                                        std::memory_order_release);
}

// ---- initialisation ------------------------------------------------------------------------------

bool TavrinGGML::init(const tavrin_ctx_params_t* params) {
    // The checks that need only the parameters come first, so a bad request is refused before any
    // thread pool, device or model file is touched.
    if (params == nullptr) {
        LOG_ERROR("no context parameters");
        return false;
    }
    if (!validate_tensor_types(params->wtype, "wtype")) {
        return false;
    }
    if (!valid_scale_override(params->linear_scale) || !valid_scale_override(params->attn_scale)) {
        LOG_ERROR("scale overrides must be finite positive values, or 0 to keep model defaults");
        return false;
    }
    // The sign is checked before the cast to size_t below, where -1 would turn into a huge
    // capacity. Zero is allowed and makes get_learned_condition bypass the cache.
    if (params->conditioning_cache_size < 0) {
        LOG_ERROR("conditioning_cache_size must be non-negative");
        return false;
    }
    if (!placement_.configure_switches(*params)) {
        return false;
    }
    if (conditioning_cache_ == nullptr) {
        conditioning_cache_ = std::make_unique<ConditioningCache>();
    }
    conditioning_cache_->set_capacity(static_cast<size_t>(params->conditioning_cache_size));

    // The config is built from the parameters and later handed to apply_model_update. Loading
    // works on this object, because it also records which optional files were read.
    auto config = std::make_unique<ModelConfig>(*params);

    // Below 1 means the physical core count (the API's promise); resolved once here so that every
    // runner and the placement see the same count instead of ggml's own default.
    n_threads_ = params->n_threads >= 1 ? params->n_threads : std::max(1, (int)tavrin_get_num_physical_cores());
    // The placement gets the resolved count, not the raw parameter, and needs it before the
    // devices are configured.
    placement_.set_n_threads(n_threads_);
    executor_ = std::make_unique<tavrin::ParallelExecutor>(n_threads_);
    tavrin::ScopedExecutor scoped_executor(executor_.get());

    enable_mmap_ = params->enable_mmap;
    disable_prefetch_ = params->disable_prefetch;
    disable_segmented_compute_ = params->disable_segmented_compute;
    eager_load_ = params->eager_load;
    if (!placement_.configure_devices(*params)) {
        return false;
    }

    rng_ = get_rng(params->rng_type);
    // RNG_TYPE_COUNT means that no separate sampler generator was chosen. In that case, and when
    // both types are equal, the sampler takes rng_ and no second generator is requested.
    if (params->sampler_rng_type == RNG_TYPE_COUNT || params->sampler_rng_type == params->rng_type) {
        sampler_rng_ = rng_;
    } else {
        sampler_rng_ = get_rng(params->sampler_rng_type);
    }

    ggml_log_set(tavrin_ggml_log_callback, nullptr);

    model_manager_ = std::make_shared<ModelManager>();
    model_manager_->n_threads = n_threads_;
    model_manager_->loader.set_n_threads(n_threads_);
    model_manager_->enable_mmap = enable_mmap_;
    model_manager_->disable_segmented_compute = disable_segmented_compute_;
    model_manager_->disable_prefetch = disable_prefetch_;

    // Files are read into a local loader, so the manager's catalog stays untouched until
    // apply_model_update installs this one.
    ModelLoader loader;
    loader.set_n_threads(n_threads_);
    if (!init_model_loader(loader, *config)) {
        return false;
    }
    // Unreadable model files are mostly just logged while loading, so this is where a missing or
    // unusable main model stops initialisation.
    const TavrinVersion detected = detected_version(loader);
    if (!version_known(detected)) {
        LOG_ERROR("get tavrin version from file failed: '%s'", config->params.model_path);
        LOG_ERROR("%s", loader.version_detection_failure().c_str());
        return false;
    }
    LOG_INFO("Version: %s ", version_name(detected));
    version_ = detected;

    const ggml_type wtype =
        params->wtype == TAVRIN_TYPE_COUNT ? TAVRIN_GGML_TYPE_NONE : tavrin_type_to_ggml_type(params->wtype);
    // The short circuit keeps the order: backends are created only after the placement has been
    // fitted to the model, and not at all if that fails.
    if (!placement_.fit_to_model(loader, wtype) || !placement_.init_backends()) {
        return false;
    }
    placement_.canonicalize_budgets();
    // This can be decided only now, after the placement has been fitted to the model. The request
    // is downgraded with a warning, not refused.
    if (eager_load_ && placement_.graph_cut_layer_split_active()) {
        LOG_WARN("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily");
        eager_load_ = false;
    }
    return apply_model_update(loader, std::move(config), all_runner_groups());
}

bool TavrinGGML::init_model_loader(ModelLoader& loader, ModelConfig& config) {
    // A reference, not a copy: the table below stores pointers into config, and the flags written
    // through them must reach the caller's object.
    const tavrin_ctx_params_t& p = config.params;
    struct Source {
        const char* path;
        const char* info;
        const char* prefix;
        const char* warning;
        bool* loaded;  // set to the result
    };
    // Starts as true so that having no VAE path does not count as a failed load.
    bool vae_loaded = true;
    const Source sources[] = {
        {p.diffusion_model_path, "loading diffusion model from '%s'", "model.diffusion_model.",
         "loading diffusion model from '%s' failed", nullptr},
        {p.high_noise_diffusion_model_path, "loading high noise diffusion model from '%s'",
         "model.high_noise_diffusion_model.", "loading diffusion model from '%s' failed", nullptr},
        {p.uncond_diffusion_model_path, "loading unconditional diffusion model from '%s'",
         "model.diffusion_model.uncond.", "loading unconditional diffusion model from '%s' failed", nullptr},
        {p.clip_l_path, "loading clip_l from '%s'", "clip_l.", "loading clip_l from '%s' failed", nullptr},
        {p.clip_g_path, "loading clip_g from '%s'", "clip_g.", "loading clip_g from '%s' failed", nullptr},
        {p.clip_vision_path, "loading clip_vision from '%s'", "clip_vision.", "loading clip_vision from '%s' failed",
         nullptr},
        {p.t5xxl_path, "loading t5xxl from '%s'", "text_encoders.t5xxl.transformer.", "loading t5xxl from '%s' failed",
         nullptr},
        {p.pulid_weights_path, "loading PuLID weights from '%s'", "model.diffusion_model.",
         "loading PuLID weights from '%s' failed", nullptr},
        {p.llm_path, "loading llm from '%s'", "text_encoders.llm.", "loading llm from '%s' failed", nullptr},
        {p.llm_vision_path, "loading llm vision from '%s'", "text_encoders.llm.visual.",
         "loading llm vision from '%s' failed", nullptr},
        {p.vae_path, "loading vae from '%s'", "vae.", "loading vae from '%s' failed", &vae_loaded},
        {p.taesd_path, "loading tae from '%s'", "tae.", "loading tae from '%s' failed", &config.tae_loaded},
        {p.embeddings_connectors_path, "loading embeddings connectors from '%s'", "",
         "loading embeddings connectors from '%s' failed", nullptr},
        {p.audio_vae_path, "loading audio VAE from '%s'", "", "loading audio VAE weights from '%s' failed",
         &config.audio_vae_loaded},
        {p.audio_encoder_path, "loading audio encoder (wav2vec2) from '%s'", "wav2vec2.",
         "loading audio encoder weights from '%s' failed", nullptr},
        {p.motion_module_path, "loading motion module (AnimateDiff) from '%s'", "model.diffusion_model.motion_module.",
         "loading motion module from '%s' failed", &config.motion_module_loaded},
    };

    const char* model_path = text_or_empty(p.model_path);
    if (model_path[0] != '\0') {
        LOG_INFO("loading model from '%s'", model_path);
        if (!loader.init_from_file(model_path, "")) {
            LOG_ERROR("init model loader from file failed: '%s'", model_path);
        }
    }
    // Files are added in table order after the main model, each under its own name prefix. Null
    // and empty paths are skipped and leave their loaded flag untouched; a file that fails to load
    // costs only a warning.
    for (const Source& s : sources) {
        const char* path = text_or_empty(s.path);
        if (path[0] == '\0') {
            continue;
        }
        LOG_INFO(s.info, path);
        const bool ok = loader.init_from_file(path, s.prefix);
        if (!ok) {
            LOG_WARN(s.warning, path);
        }
        if (s.loaded != nullptr) {
            *s.loaded = ok;
        }
    }
    // A broken VAE file does not stop loading, so the failure is kept in a member that outlives
    // this call.
    if (text_or_empty(p.vae_path)[0] != '\0' && !vae_loaded) {
        vae_load_failed_ = true;
    }
    const char* control_net_path = text_or_empty(p.control_net_path);
    // Unlike the table entries, a ControlNet or IP-Adapter that was asked for and cannot be read
    // fails the whole load. The file id is kept so that this file alone can be removed from the
    // catalog later.
    if (control_net_path[0] != '\0' && !loader.add_file(control_net_path, "", &config.control_net_file_id)) {
        LOG_ERROR("init control net model loader from file failed: '%s'", control_net_path);
        return false;
    }
    const char* ip_adapter_path = text_or_empty(p.ip_adapter_path);
    if (ip_adapter_path[0] != '\0' && !loader.init_from_file(ip_adapter_path, "")) {
        LOG_ERROR("init ip-adapter model loader from file failed: '%s'", ip_adapter_path);
        return false;
    }
    const char* photo_maker_path = text_or_empty(p.photo_maker_path);
    if (photo_maker_path[0] != '\0') {
        config.photo_maker_loaded = loader.add_file(photo_maker_path, "pmid.");
        if (!config.photo_maker_loaded) {
            LOG_WARN("loading stacked ID embedding from '%s' failed", photo_maker_path);
        }
    }
    // A version given through the registry (reduced test models) also steers the name conversion.
    loader.set_version(tavrin::model_builders::version_override());
    // The version must be set before this call, because it steers how names are converted.
    loader.convert_tensors_name();
    const char* rules = text_or_empty(p.tensor_type_rules);
    // Either setting is enough on its own: rules without an overall type are passed along with
    // TAVRIN_GGML_TYPE_NONE.
    if (p.wtype != TAVRIN_TYPE_COUNT || rules[0] != '\0') {
        loader.set_wtype_override(
            p.wtype != TAVRIN_TYPE_COUNT ? tavrin_type_to_ggml_type(p.wtype) : TAVRIN_GGML_TYPE_NONE, rules);
    }
    return true;
}

// ---- model updates -------------------------------------------------------------------------------

bool TavrinGGML::apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                    std::set<RunnerGroup> groups) {
    const TavrinVersion new_version = detected_version(loader);
    if (!version_known(new_version)) {
        LOG_ERROR("cannot identify updated diffusion model");
        return false;
    }
    // The groups passed in are always rebuilt, and this adds those whose sources moved. If a
    // refresh passes an empty set and only the VAE file goes from revision 3 to 4, just the groups
    // reading that file are inserted. A new version, or no valid capture, rebuilds every group
    // because the old maps say nothing useful.
    if (runner_sources_.valid && new_version == version_) {
        for (RunnerGroup group : all_runner_groups()) {
            auto captured = runner_sources_.groups.find(group);
            const std::map<uint64_t, uint64_t> current = runner_source_versions(group, loader);
            // The whole maps are compared, so a file added or removed marks the group as changed
            // just like a new revision does.
            if (captured == runner_sources_.groups.end() || captured->second != current) {
                groups.insert(group);
            }
        }
    } else {
        groups = all_runner_groups();
    }
    // Marked invalid before anything is torn down. Only capture_runner_sources at the end sets it
    // again, so a failure at any point in between forces a full rebuild next time.
    runner_sources_.valid = false;
    if (!reset_runners(groups)) {
        return false;
    }
    // The old runners have to be released first, since they were built on the catalog this call
    // replaces. If it is refused, the remaining groups are dropped too.
    if (!model_manager_->set_loader(loader)) {
        reset_runners(all_runner_groups());
        return false;
    }
    // A null config means that only files changed, and the current settings stay in force. It is
    // swapped in before the build, so the new runners and the query snapshot go with the new
    // settings.
    if (config != nullptr) {
        model_config_ = std::move(config);
    }
    version_ = new_version;
    if (!build_runners(groups)) {
        reset_runners(all_runner_groups());
        return false;
    }
    // Captured from the installed loader after the build, so the record describes what the runners
    // really use.
    capture_runner_sources();
    publish_query_snapshot();
    return true;
}

// Expects the new loader to be installed and the listed groups to be released already. It stops at
// the first failure and leaves the cleanup to apply_model_update.
bool TavrinGGML::build_runners(const std::set<RunnerGroup>& groups) {
    const ModelLoader& loader = model_manager_->loader;
    LOG_INFO("Weight type stat:                 %s", weight_type_summary(loader.get_wtype_stat()).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", weight_type_summary(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s",
             weight_type_summary(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", weight_type_summary(loader.get_vae_wtype_stat()).c_str());
    LOG_DEBUG("ggml tensor size = %d bytes", static_cast<int>(sizeof(ggml_tensor)));

    configure_weight_loading();
    // A std::set iterates in key order, so the order of the RunnerGroup enumerators decides the
    // build order, not the order in which groups were inserted.
    for (RunnerGroup group : groups) {
        bool ok = true;
        switch (group) {
            case RunnerGroup::core:
                ok = build_core_runners();
                break;
            case RunnerGroup::first_stage:
                ok = build_vae_runners();
                break;
            case RunnerGroup::control_net:
                ok = build_control_net_runner();
                break;
            case RunnerGroup::extensions:
                ok = build_extension_runners();
                break;
        }
        if (!ok) {
            return false;
        }
    }
    // Loading runs once, after all requested groups exist, not once per group.
    if (!validate_and_load_runners()) {
        return false;
    }
    // The denoiser goes with the core group: it is built after the weights have been validated and
    // loaded, and a rebuild of another group keeps the existing one.
    if (groups.count(RunnerGroup::core) != 0) {
        return build_denoiser();
    }
    return true;
}

// Returns true when there is nothing to do, including before initialisation; false means that the
// check, the reread or the update failed.
bool TavrinGGML::refresh_model_sources() {
    if (model_manager_ == nullptr) {
        return true;
    }
    bool changed = false;
    if (!model_manager_->loader.files_changed(changed, false)) {
        return false;
    }
    // Unchanged files alone are not enough to skip the update. The last build must also have
    // completed, and the catalog must still be at the recorded revision.
    if (!changed && runner_sources_.valid && model_manager_->loader.generation() == runner_sources_.catalog_revision) {
        return true;
    }
    // The reread happens on a copy, so a failure here leaves the installed catalog and the runners
    // usable.
    ModelLoader refreshed = model_manager_->loader;
    if (!refreshed.refresh_files(false)) {
        return false;
    }
    // No groups are named: apply_model_update works out from the file revisions which ones to
    // rebuild.
    return apply_model_update(std::move(refreshed), nullptr, {});
}

// ---- ControlNet hot-loading ----------------------------------------------------------------------

bool TavrinGGML::load_control_net_from_file(const std::string& path) {
    ModelUpdateLock lock(this);
    // The claim comes before any look at the engine's members, so they cannot change under the
    // checks below. A busy engine is refused at once.
    if (!lock.held()) {
        tavrin::mark_refused(TAVRIN_STATUS_BUSY, "a generation or model update is running on this context");
        return false;
    }
    if (path.empty() || model_manager_ == nullptr || model_config_ == nullptr) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "cannot load ControlNet: invalid path or uninitialized context");
        return false;
    }
    ModelLoader loader = model_manager_->loader;
    uint64_t id = 0;
    if (!loader.add_file(path, "", &id)) {
        return false;
    }
    const uint64_t previous = model_config_->control_net_file_id;
    // Zero means that no ControlNet was loaded. If the catalog hands back the id already in use,
    // deleting it would remove the file just added, so that case is skipped.
    if (previous != 0 && previous != id && !loader.del_file(previous)) {
        return false;
    }
    // The update works on a second config, so the current one stays in place until the new catalog
    // has been installed.
    auto config = std::make_unique<ModelConfig>(*model_config_);
    config->tae_loaded = model_config_->tae_loaded;
    config->audio_vae_loaded = model_config_->audio_vae_loaded;
    config->photo_maker_loaded = model_config_->photo_maker_loaded;
    config->motion_module_loaded = model_config_->motion_module_loaded;
    config->control_net_file_id = id;
    config->owned_strings.emplace_front(path);
    // The parameter is a plain pointer into a string this config owns, so the string must stay
    // unmodified for as long as the config is used.
    config->params.control_net_path = config->owned_strings.front().c_str();
    // The group is named explicitly, so the ControlNet is rebuilt even when the same file with the
    // same revision is loaded again.
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::control_net});
}

bool TavrinGGML::unload_control_net() {
    ModelUpdateLock lock(this);
    if (!lock.held()) {
        tavrin::mark_refused(TAVRIN_STATUS_BUSY, "a generation or model update is running on this context");
        return false;
    }
    if (model_manager_ == nullptr || model_config_ == nullptr) {
        LOG_ERROR("cannot unload ControlNet: context is not initialized");
        return false;
    }
    ModelLoader loader = model_manager_->loader;
    // With no ControlNet loaded there is nothing to delete, but the update still runs and the call
    // can succeed.
    if (model_config_->control_net_file_id != 0 && !loader.del_file(model_config_->control_net_file_id)) {
        return false;
    }
    auto config = std::make_unique<ModelConfig>(*model_config_);
    config->tae_loaded = model_config_->tae_loaded;
    config->audio_vae_loaded = model_config_->audio_vae_loaded;
    config->photo_maker_loaded = model_config_->photo_maker_loaded;
    config->motion_module_loaded = model_config_->motion_module_loaded;
    // Zero is the value load_control_net_from_file reads as "none", so a later load will not try
    // to delete a file that has already gone from the catalog.
    config->control_net_file_id = 0;
    config->params.control_net_path = "";
    // This is a full model update: like loading, it also clears the conditioning cache and any
    // applied LoRAs.
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::control_net});
}
