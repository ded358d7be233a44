// Engine initialisation and model updates: a context record becomes a ready engine, and later the
// engine is brought up to date when model files change on disk or a ControlNet is loaded or
// dropped. Every case goes through apply_model_update: a new catalog is installed in the model
// manager, only the runner groups whose source files changed are released and built again, and
// their sources are captured for the next comparison.
#include <cmath>
#include <cstring>

#include "core/tensor/weight_types.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "pipeline/diffusion_engine.h"

namespace {

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// The version the loader was given, else the one its weights show.
TavrinVersion detected_version(const ModelLoader& loader) {
    return version_known(loader.version()) ? loader.version() : loader.get_tavrin_version();
}

// 0 (either sign) or a positive finite value with a finite reciprocal.
bool valid_scale_override(float v) {
    if (v == 0.0f) {
        return true;
    }
    return std::isfinite(v) && v > 0.0f && std::isfinite(1.0f / v);
}

// Takes the engine's recursive mutex without waiting and claims the busy flag; the ControlNet
// operations use it so they never wait for a running generation.
class ModelUpdateLock {
public:
    explicit ModelUpdateLock(TavrinGGML* engine) : engine_(engine) {
        locked_ = engine_->engine_mutex.try_lock();
        if (!locked_) {
            return;
        }
        if (engine_->busy) {
            engine_->engine_mutex.unlock();
            locked_ = false;
            return;
        }
        engine_->busy = true;
        saved_executor_ = tavrin::detail::executor;
        tavrin::detail::executor = engine_->executor.get();
    }
    ~ModelUpdateLock() {
        if (locked_) {
            engine_->busy = false;
            tavrin::detail::executor = saved_executor_;
            engine_->engine_mutex.unlock();
        }
    }
    ModelUpdateLock(const ModelUpdateLock&) = delete;
    ModelUpdateLock& operator=(const ModelUpdateLock&) = delete;

    bool held() const { return locked_; }

private:
    TavrinGGML* engine_;
    bool locked_ = false;
    tavrin::ParallelExecutor* saved_executor_ = nullptr;
};

}  // namespace

// ---- runner groups -------------------------------------------------------------------------------

const std::map<TavrinGGML::RunnerGroup, std::set<ModelComponent>>& TavrinGGML::runner_components() {
    static const std::map<RunnerGroup, std::set<ModelComponent>> components = {
        {RunnerGroup::core,
         {COMPONENT_CONDITIONER, COMPONENT_DIFFUSION, COMPONENT_HIGH_NOISE_DIFFUSION, COMPONENT_CLIP_VISION,
          COMPONENT_IP_ADAPTER, COMPONENT_AUDIO_ENCODER}},
        {RunnerGroup::first_stage, {COMPONENT_VAE, COMPONENT_PREVIEW_VAE, COMPONENT_AUDIO_VAE}},
        {RunnerGroup::control_net, {COMPONENT_CONTROL_NET}},
        {RunnerGroup::extensions, {COMPONENT_PHOTOMAKER, COMPONENT_PULID}},
    };
    return components;
}

std::set<TavrinGGML::RunnerGroup> TavrinGGML::all_runner_groups() {
    return {RunnerGroup::core, RunnerGroup::first_stage, RunnerGroup::control_net, RunnerGroup::extensions};
}

std::map<uint64_t, uint64_t> TavrinGGML::runner_source_versions(RunnerGroup group, const ModelLoader& loader) const {
    std::map<uint64_t, uint64_t> versions;
    if (model_manager != nullptr) {
        versions = model_manager->source_versions(runner_components().at(group), loader);
    }
    if (group == RunnerGroup::core) {
        // Marker weights the engine reads outside the runners (noise table, prediction markers,
        // the PhotoMaker identity embedding).
        for (const auto& [id, revision] : loader.file_versions({"alphas_cumprod", "v_pred", "edm_vpred.", "pmid."})) {
            versions[id] = revision;
        }
    }
    return versions;
}

void TavrinGGML::capture_runner_sources() {
    runner_sources = RunnerSources{};
    if (model_manager == nullptr) {
        return;
    }
    for (RunnerGroup group : all_runner_groups()) {
        runner_sources.groups[group] = runner_source_versions(group, model_manager->loader);
    }
    runner_sources.catalog_revision = model_manager->loader.generation();
    runner_sources.valid = true;
}

void TavrinGGML::end_runners() {
    if (conditioner != nullptr) {
        conditioner->runner_end();
    }
    for (GGMLRunner* r :
         {static_cast<GGMLRunner*>(diffusion_runner.get()), static_cast<GGMLRunner*>(high_noise_diffusion_runner.get()),
          clip_vision_runner.get(), ip_adapter_runner.get(), static_cast<GGMLRunner*>(vae_runner.get()),
          static_cast<GGMLRunner*>(tae_runner.get()), audio_vae_runner.get(), control_net_runner.get()}) {
        if (r != nullptr) {
            r->runner_end();
        }
    }
    loras_.end_runners();
    // Extension compute buffers come with their subsystem.
}

void TavrinGGML::clear_lora_adapters() {
    LoraState::detach_adapters(lora_targets());
}

LoraState::Targets TavrinGGML::lora_targets() {
    LoraState::Targets t;
    t.conditioner = conditioner.get();
    t.diffusion = diffusion_runner.get();
    t.high_noise_diffusion = high_noise_diffusion_runner.get();
    t.vae = vae_runner.get();
    t.manager = model_manager;
    t.placement = &placement_;
    t.conditioning_cache = conditioning_cache.get();
    t.version = version;
    t.n_threads = n_threads;
    return t;
}

bool TavrinGGML::apply_loras(const tavrin_lora_t* loras, uint32_t count) {
    // Nothing may hold weights or adapters while the configuration changes.
    end_runners();
    if (!loras_.apply(loras, count, lora_targets())) {
        return false;
    }
    // The catalog now holds the LoRA files; the next refresh compares with this revision.
    if (model_manager != nullptr) {
        runner_sources.catalog_revision = model_manager->loader.generation();
    }
    return true;
}

bool TavrinGGML::reset_runners(const std::set<RunnerGroup>& groups) {
    if (conditioning_cache != nullptr) {
        conditioning_cache->clear();
    }
    end_runners();
    clear_lora_adapters();
    loras_.clear();
    if (model_manager != nullptr) {
        for (RunnerGroup group : groups) {
            for (ModelComponent component : runner_components().at(group)) {
                if (!model_manager->unregister_param_tensors(component, nullptr)) {
                    return false;
                }
            }
        }
    }
    for (RunnerGroup group : groups) {
        switch (group) {
            case RunnerGroup::core:
                conditioner.reset();
                diffusion_runner.reset();
                high_noise_diffusion_runner.reset();
                clip_vision_runner.reset();
                ip_adapter_runner.reset();
                // Its weights were unregistered with the group: never keep a runner over them.
                audio_encoder_runner.reset();
                ip_adapter_cond_tokens = {};
                ip_adapter_uncond_tokens = {};
                break;
            case RunnerGroup::first_stage:
                vae_runner.reset();
                tae_runner.reset();
                audio_vae_runner.reset();
                break;
            case RunnerGroup::control_net:
                control_net_runner.reset();
                break;
            case RunnerGroup::extensions:
                extensions.clear();
                break;
        }
    }
    publish_query_snapshot();
    return true;
}

void TavrinGGML::publish_query_snapshot() {
    query_snapshot.version.store(version, std::memory_order_release);
    query_snapshot.has_control_net.store(control_net_runner != nullptr, std::memory_order_release);
    query_snapshot.edm_v_denoiser.store(dynamic_cast<const EDMVDenoiser*>(denoiser.get()) != nullptr,
                                        std::memory_order_release);
}

// ---- initialisation ------------------------------------------------------------------------------

bool TavrinGGML::init(const tavrin_ctx_params_t* params) {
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
    if (params->conditioning_cache_size < 0) {
        LOG_ERROR("conditioning_cache_size must be non-negative");
        return false;
    }
    if (!placement_.configure_switches(*params)) {
        return false;
    }
    if (conditioning_cache == nullptr) {
        conditioning_cache = std::make_unique<ConditioningCache>();
    }
    conditioning_cache->set_capacity(static_cast<size_t>(params->conditioning_cache_size));

    auto config = std::make_unique<ModelConfig>(*params);

    n_threads = params->n_threads;
    placement_.set_n_threads(n_threads);
    executor = std::make_unique<tavrin::ParallelExecutor>(n_threads >= 1 ? n_threads : tavrin_get_num_physical_cores());
    tavrin::ScopedExecutor scoped_executor(executor.get());

    enable_mmap = params->enable_mmap;
    disable_prefetch = params->disable_prefetch;
    disable_segmented_compute = params->disable_segmented_compute;
    eager_load = params->eager_load;
    if (!placement_.configure_devices(*params)) {
        return false;
    }

    rng = get_rng(params->rng_type);
    if (params->sampler_rng_type == RNG_TYPE_COUNT || params->sampler_rng_type == params->rng_type) {
        sampler_rng = rng;
    } else {
        sampler_rng = get_rng(params->sampler_rng_type);
    }

    ggml_log_set(tavrin_ggml_log_callback, nullptr);

    model_manager = std::make_shared<ModelManager>();
    model_manager->n_threads = n_threads;
    model_manager->loader.set_n_threads(n_threads);
    model_manager->enable_mmap = enable_mmap;
    model_manager->disable_segmented_compute = disable_segmented_compute;
    model_manager->disable_prefetch = disable_prefetch;

    ModelLoader loader;
    loader.set_n_threads(n_threads);
    if (!init_model_loader(loader, *config)) {
        return false;
    }
    const TavrinVersion detected = detected_version(loader);
    if (!version_known(detected)) {
        LOG_ERROR("get tavrin version from file failed: '%s'", config->params.model_path);
        LOG_ERROR("%s", loader.version_detection_failure().c_str());
        return false;
    }
    LOG_INFO("Version: %s ", version_name(detected));
    version = detected;

    const ggml_type wtype =
        params->wtype == TAVRIN_TYPE_COUNT ? TAVRIN_GGML_TYPE_NONE : tavrin_type_to_ggml_type(params->wtype);
    if (!placement_.fit_to_model(loader, wtype) || !placement_.init_backends()) {
        return false;
    }
    placement_.canonicalize_budgets();
    if (eager_load && placement_.graph_cut_layer_split_active()) {
        LOG_WARN("--eager-load is not supported with graph-cut layer split; weights will be prepared lazily");
        eager_load = false;
    }
    return apply_model_update(loader, std::move(config), all_runner_groups());
}

bool TavrinGGML::init_model_loader(ModelLoader& loader, ModelConfig& config) {
    const tavrin_ctx_params_t& p = config.params;
    struct Source {
        const char* path;
        const char* info;
        const char* prefix;
        const char* warning;
        bool* loaded;  // set to the result
    };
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
    if (text_or_empty(p.vae_path)[0] != '\0' && !vae_loaded) {
        vae_load_failed = true;
    }
    const char* control_net_path = text_or_empty(p.control_net_path);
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
    loader.convert_tensors_name();
    const char* rules = text_or_empty(p.tensor_type_rules);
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
    if (runner_sources.valid && new_version == version) {
        for (RunnerGroup group : all_runner_groups()) {
            auto captured = runner_sources.groups.find(group);
            const std::map<uint64_t, uint64_t> current = runner_source_versions(group, loader);
            if (captured == runner_sources.groups.end() || captured->second != current) {
                groups.insert(group);
            }
        }
    } else {
        groups = all_runner_groups();
    }
    runner_sources.valid = false;
    if (!reset_runners(groups)) {
        return false;
    }
    if (!model_manager->set_loader(loader)) {
        reset_runners(all_runner_groups());
        return false;
    }
    if (config != nullptr) {
        model_config = std::move(config);
    }
    version = new_version;
    if (!build_runners(groups)) {
        reset_runners(all_runner_groups());
        return false;
    }
    capture_runner_sources();
    publish_query_snapshot();
    return true;
}

bool TavrinGGML::build_runners(const std::set<RunnerGroup>& groups) {
    const ModelLoader& loader = model_manager->loader;
    LOG_INFO("Weight type stat:                 %s", weight_type_summary(loader.get_wtype_stat()).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", weight_type_summary(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s",
             weight_type_summary(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", weight_type_summary(loader.get_vae_wtype_stat()).c_str());
    LOG_DEBUG("ggml tensor size = %d bytes", static_cast<int>(sizeof(ggml_tensor)));

    configure_weight_loading();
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
    if (!validate_and_load_runners()) {
        return false;
    }
    if (groups.count(RunnerGroup::core) != 0) {
        return build_denoiser();
    }
    return true;
}

bool TavrinGGML::refresh_model_sources() {
    if (model_manager == nullptr) {
        return true;
    }
    bool changed = false;
    if (!model_manager->loader.files_changed(changed, false)) {
        return false;
    }
    if (!changed && runner_sources.valid && model_manager->loader.generation() == runner_sources.catalog_revision) {
        return true;
    }
    ModelLoader refreshed = model_manager->loader;
    if (!refreshed.refresh_files(false)) {
        return false;
    }
    return apply_model_update(std::move(refreshed), nullptr, {});
}

// ---- ControlNet hot-loading ----------------------------------------------------------------------

bool TavrinGGML::load_control_net_from_file(const std::string& path) {
    ModelUpdateLock lock(this);
    if (!lock.held()) {
        return false;
    }
    if (path.empty() || model_manager == nullptr || model_config == nullptr) {
        LOG_ERROR("cannot load ControlNet: invalid path or uninitialized context");
        return false;
    }
    ModelLoader loader = model_manager->loader;
    uint64_t id = 0;
    if (!loader.add_file(path, "", &id)) {
        return false;
    }
    const uint64_t previous = model_config->control_net_file_id;
    if (previous != 0 && previous != id && !loader.del_file(previous)) {
        return false;
    }
    auto config = std::make_unique<ModelConfig>(*model_config);
    config->tae_loaded = model_config->tae_loaded;
    config->audio_vae_loaded = model_config->audio_vae_loaded;
    config->photo_maker_loaded = model_config->photo_maker_loaded;
    config->motion_module_loaded = model_config->motion_module_loaded;
    config->control_net_file_id = id;
    config->owned_strings.emplace_front(path);
    config->params.control_net_path = config->owned_strings.front().c_str();
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::control_net});
}

bool TavrinGGML::unload_control_net() {
    ModelUpdateLock lock(this);
    if (!lock.held()) {
        return false;
    }
    if (model_manager == nullptr || model_config == nullptr) {
        LOG_ERROR("cannot unload ControlNet: context is not initialized");
        return false;
    }
    ModelLoader loader = model_manager->loader;
    if (model_config->control_net_file_id != 0 && !loader.del_file(model_config->control_net_file_id)) {
        return false;
    }
    auto config = std::make_unique<ModelConfig>(*model_config);
    config->tae_loaded = model_config->tae_loaded;
    config->audio_vae_loaded = model_config->audio_vae_loaded;
    config->photo_maker_loaded = model_config->photo_maker_loaded;
    config->motion_module_loaded = model_config->motion_module_loaded;
    config->control_net_file_id = 0;
    config->params.control_net_path = "";
    return apply_model_update(std::move(loader), std::move(config), {RunnerGroup::control_net});
}
