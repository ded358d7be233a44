// TavrinGGML: the generation engine behind one context handle. It owns the runners of the loaded
// model version, the denoiser, the random generators, the host thread pool and the per-generation
// state, and every pipeline (image, video, conditioning, sampling) works on it.
//
// It owns four parts: the runners of the model version in their rebuild groups (RunnerSet,
// engine_runner_set.h), the placement of the modules on devices with the weight registration
// (EnginePlacement, engine_placement.h), the LoRA state (LoraState, engine_lora.h), and, for the
// length of one `sample` call, a SamplingRun (sampling_run.h). Its own members are private; the
// pipelines read them through accessors.
//
// Where the rest is: initialisation from a context record and model updates that rebuild only the
// runner groups whose files changed (engine_init.cpp); runner construction, validation and
// loading (engine_runners.cpp over model_builders.h); prompt conditioning with its cache
// (engine_conditioning.cpp); latent geometry and first-stage access, the denoiser choice and the
// noise tables (diffusion_engine.cpp); the per-evaluation helpers of sampling (engine_sampling.cpp).
//
// Threads: everything but the cancel flag and the query snapshot is used by the one thread that
// holds the generation guard (generation_guard.h) or runs init; the cancel flag and the snapshot
// are atomics any thread may read (the snapshot) or write (the cancel flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "conditioning/condition.h"
#include "conditioning/conditioner.h"
#include "conditioning/conditioning_cache.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/graph/ggml_runner.h"
#include "core/backend/max_vram.h"
#include "core/base/parallel.h"
#include "core/base/rng.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_version/model_version_traits.h"
#include "model_io/model_loader.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "model_manager.h"
#include "pipeline/engine_lora.h"
#include "pipeline/engine_placement.h"
#include "pipeline/engine_runner_set.h"
#include "pipeline/model_builders.h"
#include "pipeline/ref_image_params.h"
#include "runtime/denoiser.h"
#include "tavrin.h"

// Ends a runner's compute state (GGMLRunner::runner_end) when it leaves scope; a null runner is
// skipped.
class RunnerEndGuard {
public:
    explicit RunnerEndGuard(GGMLRunner* runner) : runner_(runner) {}
    ~RunnerEndGuard() {
        if (runner_ != nullptr) {
            runner_->runner_end();
        }
    }
    RunnerEndGuard(const RunnerEndGuard&) = delete;
    RunnerEndGuard& operator=(const RunnerEndGuard&) = delete;

private:
    GGMLRunner* runner_;
};

// One line "    f16: 12   |    q8_0: 340  " of tensor counts per weight type, in type order.
std::string weight_type_summary(const std::map<ggml_type, size_t>& counts);
std::string weight_type_summary(const std::map<ggml_type, int>& counts);

// Latent to RGB(A) projection of one frame set; see preview.cpp. `out` holds
// (patch x W) x (patch x H) x (3, or 4 with alpha weights) x frames bytes.
void preview_latent_video(unsigned char* out, const tavrin::Tensor<float>& latent, const float (*factors)[3],
                          const float* bias, int patch, const float* alpha_weights, float alpha_offset);

// Whether the preview layer wants a preview at this evaluation: interval >= 1 at every multiple
// of it (negative step numbers included); interval 0 once, at the last step of a first pass;
// interval -n once, at step n. Steps at or below 0 count only as -steps when the last sigma is 0.
bool preview_due(int step, int steps, int interval, bool last_sigma_zero, bool first_pass);

class TavrinGGML {
public:
    // The engine's own copy of the context record: every text and the embeddings array point into
    // storage this object owns, so the caller may free its record at once.
    struct ModelConfig {
        explicit ModelConfig(const tavrin_ctx_params_t& params);
        ModelConfig(const ModelConfig& other);
        ModelConfig& operator=(const ModelConfig&) = delete;

        tavrin_ctx_params_t params;
        std::list<std::string> owned_strings;
        std::vector<tavrin_embedding_t> embeddings;
        uint64_t control_net_file_id = 0;
        bool tae_loaded = false;
        bool audio_vae_loaded = false;
        bool photo_maker_loaded = false;
        bool motion_module_loaded = false;

    private:
        void own_texts();
    };

    // The units in which runners are rebuilt.
    using RunnerGroup = RunnerSet::Group;

    // The file revisions each runner group was built from, and the catalog revision then.
    struct RunnerSources {
        bool valid = false;
        uint64_t catalog_revision = 0;
        std::map<RunnerGroup, std::map<uint64_t, uint64_t>> groups;
    };

    // Engine state the C queries read while a generation may be running on another thread,
    // published after every model update.
    struct QuerySnapshot {
        std::atomic<int32_t> version{VERSION_COUNT};
        std::atomic<bool> has_control_net{false};
        std::atomic<bool> edm_v_denoiser{false};
        std::atomic<bool> motion_module_loaded{false};
        std::atomic<int32_t> size_multiple{0};  // get_vae_scale_factor() * get_diffusion_model_down_factor()
    };

    // What a generation sets for itself before its stages run: circular padding, the autoencoder's
    // tiling and the AnimateDiff frame count (0 outside the AnimateDiff route). The pipelines fill
    // it; first-stage access and previews read it.
    struct GenerationSettings {
        bool circular_x = false;
        bool circular_y = false;
        tavrin_tiling_params_t vae_tiling{};
        int32_t animatediff_video_frames = 0;
    };

    // The IP-Adapter's image-prompt tokens of the current request.
    struct ImagePromptTokens {
        tavrin::Tensor<float> cond;
        tavrin::Tensor<float> uncond;
        float strength = 1.0f;
    };

    // The preview target of a sampling run.
    struct PreviewTarget {
        tavrin_preview_cb_t callback = nullptr;
        void* data = nullptr;
        preview_t mode = PREVIEW_NONE;
    };

    // Everything one sampling run needs besides the engine (the parameters of `sample`).
    struct SampleArgs {
        std::shared_ptr<DiffusionModelRunner> runner;
        bool final_pass = true;
        tavrin::Tensor<float> x;
        tavrin::Tensor<float> noise;  // empty: x already carries its noise
        TavrinCondition cond;
        TavrinCondition uncond;    // empty: absent
        TavrinCondition img_cond;  // empty: absent
        tavrin::Tensor<float> control_hint;
        float control_strength = 0.0f;
        tavrin_guidance_params_t guidance{};
        float eta = 0.0f;
        int shifted_timestep = 0;
        sample_method_t sample_method = EULER_SAMPLE_METHOD;
        bool is_flow_denoiser = false;
        const char* extra_sample_args = nullptr;
        std::vector<float> sigmas;
        std::vector<tavrin::Tensor<float>> ref_latents;
        RefImageParams ref_image_params;
        tavrin::Tensor<float> denoise_mask;  // 1 generate, 0 keep x; empty: none
        tavrin::Tensor<float> vace_context;
        float vace_strength = 1.0f;
        int audio_latent_frames = 0;
        float fps = 0.0f;
        const tavrin_cache_params_t* cache_params = nullptr;
        bool first_pass = true;
        tavrin::Tensor<float> video_positions;
    };

    TavrinGGML();
    ~TavrinGGML();
    TavrinGGML(const TavrinGGML&) = delete;
    TavrinGGML& operator=(const TavrinGGML&) = delete;

    // ---- initialisation and model updates ----
    // Turns a context record into a ready engine; false after the reason was logged.
    bool init(const tavrin_ctx_params_t* params);
    bool init_model_loader(ModelLoader& loader, ModelConfig& config);
    // Installs a new catalog (and configuration) and rebuilds the given groups plus every group
    // whose source files changed (all of them when the model version changed).
    bool apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config, std::set<RunnerGroup> groups);
    bool build_runners(const std::set<RunnerGroup>& groups);
    // Rebuilds what changed on disk since the last build; run by the generation guard.
    bool refresh_model_sources();
    bool load_control_net_from_file(const std::string& path);
    bool unload_control_net();

    static const std::map<RunnerGroup, std::set<ModelComponent>>& runner_components() {
        return RunnerSet::components();
    }
    static std::set<RunnerGroup> all_runner_groups() { return RunnerSet::all_groups(); }
    std::map<uint64_t, uint64_t> runner_source_versions(RunnerGroup group, const ModelLoader& loader) const;
    void capture_runner_sources();
    // Releases the runners of the groups and unregisters their weights; false when the weights
    // registry refuses (the runners then stay).
    bool reset_runners(const std::set<RunnerGroup>& groups);
    void clear_lora_adapters();
    // Publishes version, ControlNet presence and denoiser kind for the C queries.
    void publish_query_snapshot();

    // ---- parts ----
    // The runners of the loaded model version.
    RunnerSet& runners() { return runners_; }
    const RunnerSet& runners() const { return runners_; }
    // Devices, budgets, graph options and weight registration of the modules.
    EnginePlacement& placement() { return placement_; }
    // The LoRAs between requests.
    LoraState& loras() { return loras_; }
    const LoraState& loras() const { return loras_; }

    // SageAttention in the diffusion runners; false (runners unchanged) when a device lacks it.
    bool set_sage_attention_enabled(bool enabled);

    // ---- runner construction, registration, validation and loading ----
    tavrin::model_builders::Context model_build_context();
    bool build_core_runners();
    bool build_vae_runners();
    bool build_control_net_runner();
    bool build_extension_runners();
    bool uses_tae() const;
    bool tae_preview_only() const;
    void configure_weight_loading();
    // Sets each runner's attention and convolution switches, validates every registered weight
    // against the files, loads them all with eager_load, and logs where the weights live.
    bool validate_and_load_runners();
    // Before a decode in RAM: frees the text encoders' weights, idle until the next prompt that the
    // conditioning cache does not hold, which reads them again (not with eager loading).
    void release_idle_text_encoder_weights();
    // The model files' weight index: the model manager's catalog, else the engine's own index.
    const OrderedMap<std::string, TensorStorage>& weight_catalog() const;
    // The index used when there is no model manager (engines with fake runners in tests).
    OrderedMap<std::string, TensorStorage>& weight_index() { return weight_index_; }

    // ---- conditioning ----
    // The prompt conditioning of a request, through the conditioning cache; empty on failure.
    TavrinCondition get_learned_condition(const ConditionerParams& params);
    void reset_generation_extensions();
    void prepare_generation_extensions(const tavrin_pm_params_t& pm, const tavrin_pulid_params_t& pulid,
                                       ConditionerParams& params, int sample_steps);
    // The condition of one evaluation of the positive condition: the first extension's substitute,
    // else `condition` itself.
    const TavrinCondition* select_extension_condition(int step, const TavrinCondition* condition) const;
    // Lets every extension adjust the inputs of one diffusion call (the step cache did not serve it).
    void apply_extensions_to_diffusion_params(DiffusionParams& params, int step) const;
    void compute_ip_adapter_tokens(const tavrin_image_t& image, float strength);
    // The CLIP vision encoder's output for an image [W, H, 3, 1] in [0, 1]: the pooled projection
    // [projection] with `pooled`, else the hidden states [hidden, positions] of the layer clip_skip
    // keeps. `zero` gives zeros of that shape without running the encoder. Empty (logged) without a
    // CLIP vision encoder or when it fails.
    tavrin::Tensor<float> get_clip_vision_output(const tavrin::Tensor<float>& image, bool pooled, int clip_skip,
                                                 bool zero);
    // The speech encoder's features [dim, frames, layers] of a driving clip, downmixed to mono and
    // resampled to 16 kHz first. Empty (logged) without an audio encoder or for an unusable clip.
    tavrin::Tensor<float> get_audio_embedding(const tavrin_audio_t& audio);

    // ---- LoRA ----
    // Applies a request's LoRA list (merged or at run time, by the resolved mode); false after the
    // reason was logged.
    bool apply_loras(const tavrin_lora_t* loras, uint32_t count);
    // What the LoRAs act on: the runners, the manager, the devices, the conditioning cache.
    LoraState::Targets lora_targets();
    // Logs what the LoRAs of the last generation matched.
    void lora_stat() { loras_.log_stats(model_manager_.get()); }

    // ---- random generators and cancel flag ----
    // A new generator of the type: "std_default", "cpu" (PyTorch's CPU stream), else Philox.
    static std::shared_ptr<RNG> get_rng(rng_type_t type);
    const std::shared_ptr<RNG>& rng() const { return rng_; }
    // The generator of the sampler's ancestral noise (the same object as rng() unless the context
    // asked for another type).
    const std::shared_ptr<RNG>& sampler_rng() const { return sampler_rng_; }
    // The cancel mode; any thread may set it.
    void set_cancel_flag(tavrin_cancel_mode_t mode) { cancel_flag_.store(mode, std::memory_order_release); }
    void reset_cancel_flag() { set_cancel_flag(TAVRIN_CANCEL_NOT_REQUESTED); }
    tavrin_cancel_mode_t get_cancel_flag() const {
        return static_cast<tavrin_cancel_mode_t>(cancel_flag_.load(std::memory_order_acquire));
    }

    // ---- one engine, one user ----
    // Claims the engine for the calling thread without waiting: false when another thread holds
    // it, or a generation or model update (of this thread too) is running. release_claim undoes it.
    bool claim();
    void release_claim();
    bool is_busy() const { return busy_; }
    // The host thread pool the guards install for the engine's work.
    tavrin::ParallelExecutor* executor() const { return executor_.get(); }
    void set_executor(std::unique_ptr<tavrin::ParallelExecutor> executor) { executor_ = std::move(executor); }

    // ---- state of the loaded model ----
    TavrinVersion version() const { return version_; }
    // Start-up and model updates set it; engines without weights (tests) set it themselves.
    void set_version(TavrinVersion version) { version_ = version; }
    int32_t n_threads() const { return n_threads_; }
    // The engine's copy of the context record; null before init.
    const ModelConfig* model_config() const { return model_config_.get(); }
    void set_model_config(std::unique_ptr<ModelConfig> config) { model_config_ = std::move(config); }
    const std::shared_ptr<ModelManager>& model_manager() const { return model_manager_; }
    // Null until init; its capacity comes from the context record.
    ConditioningCache* conditioning_cache() const { return conditioning_cache_.get(); }
    const QuerySnapshot& query_snapshot() const { return query_snapshot_; }
    GenerationSettings& generation_settings() { return generation_settings_; }
    const GenerationSettings& generation_settings() const { return generation_settings_; }
    const ImagePromptTokens& ip_adapter_tokens() const { return ip_adapter_tokens_; }

    // ---- latent geometry and first stage ----
    int get_latent_channel() const;
    int get_vae_scale_factor() const;
    int get_diffusion_model_down_factor() const;
    int get_image_channels() const;
    int get_image_seq_len(int w, int h) const;
    tavrin::Tensor<float> generate_init_latent(int w, int h, int frames, bool video) const;
    int video_frames_to_latent_frames(int n) const;
    int latent_frames_to_video_frames(int m) const;
    int align_video_frames(int n) const;
    tavrin::Tensor<float> encode_to_vae_latents(const tavrin::Tensor<float>& image);
    tavrin::Tensor<float> encode_first_stage(const tavrin::Tensor<float>& image);
    tavrin::Tensor<float> decode_first_stage(const tavrin::Tensor<float>& latent, bool video);
    // The waveform [samples, channels, 1, 1] of an audio latent through the audio autoencoder (LTX or
    // MiniMax-H3) with the engine's thread count; empty without an audio autoencoder, for an empty
    // latent or when the decode refuses or fails (logged).
    tavrin::Tensor<float> decode_ltx_audio_latent(const tavrin::Tensor<float>& latent);
    // A request's flow shift: +inf keeps the version's default, which is always finite.
    void set_flow_shift(float shift);
    // The shift in force, and the version's default (+inf: none).
    float flow_shift() const { return flow_shift_; }
    float default_flow_shift() const { return default_flow_shift_; }
    bool is_flow_denoiser() const;
    void apply_circular_axes(bool x, bool y);

    // ---- noise-schedule tables and denoiser ----
    // Takes the model files' "alphas_cumprod" values (null: the files have none): kept when they
    // are 1000 values in (0, 1), else ignored with a warning and the computed table applies.
    void load_alphas_cumprod(const std::vector<float>* file_values);
    // Reads the "alphas_cumprod" tensor of the model manager's catalog, when there is one.
    void load_alphas_cumprod();
    void refresh_compvis_denoiser_sigmas();
    const std::vector<float>& alphas_cumprod() const { return alphas_cumprod_; }
    const std::shared_ptr<Denoiser>& denoiser() const { return denoiser_; }
    void set_denoiser(std::shared_ptr<Denoiser> denoiser) { denoiser_ = std::move(denoiser); }
    // Chooses the denoiser from the context's prediction or the version; false for an unknown
    // prediction or a failed v-prediction probe.
    bool build_denoiser();
    // Runs the network once on a flat input and says whether it predicts velocity; no value when
    // the network fails.
    std::optional<bool> is_using_v_parameterization_for_sd2(bool is_inpaint);

    // ---- reference images ----
    const char* get_default_ref_image_preset(TavrinVersion v) const { return default_ref_image_preset(v); }
    RefImageParams resolve_ref_image_params(const char* args) const {
        return ::resolve_ref_image_params(version_, args);
    }

    // ---- sampling ----
    // One sampling run: the denoised latent, or an empty tensor after the reason was logged.
    tavrin::Tensor<float> sample(const SampleArgs& args);
    // The ControlNet's controls for one diffusion call into `controls` (emptied first): latent and
    // timesteps as the network gets them, the call's context and pooled vector. Without a hint or a
    // ControlNet the list stays empty; a failed compute logs "controlnet compute failed" and leaves
    // it empty.
    void compute_sample_controls(const tavrin::Tensor<float>& hint, const tavrin::Tensor<float>& latent,
                                 const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                 const tavrin::Tensor<float>& y, std::vector<tavrin::Tensor<float>>& controls);
    // Drops the ControlNet's cached guided hint and releases its compute buffer (end of a run).
    void reset_controls();
    std::vector<float> prepare_sample_timesteps(float sigma, int shifted_timestep) const;
    std::vector<float> process_timesteps(const std::vector<float>& timesteps, const tavrin::Tensor<float>& x,
                                         const tavrin::Tensor<float>& mask, int step) const;
    std::vector<float> process_ltxav_video_timesteps(const std::vector<float>& timesteps,
                                                     const tavrin::Tensor<float>& x,
                                                     const tavrin::Tensor<float>& mask) const;
    void adjust_sample_step_scalings(int shifted_timestep, const std::vector<float>& timesteps, float c_in,
                                     float* c_skip, float* c_out) const;
    PreviewTarget prepare_sample_preview_context() const;
    void report_sample_progress(int step, size_t steps, bool last_sigma_zero, int64_t* timer_us) const;
    void preview_image(int step, const tavrin::Tensor<float>& latent, TavrinVersion v, preview_t mode,
                       tavrin_preview_cb_t callback, void* data, bool noisy);

    // ---- runners ----
    void end_runners();
    bool has_enabled_extension() const { return runners_.has_enabled_extension(); }

private:
    // The steps of validate_and_load_runners.
    bool apply_graph_options();
    // The cpu_product parameter onto every runner; false (logged) for an unknown value.
    bool apply_cpu_product(const tavrin_ctx_params_t* params);
    bool validate_weights();
    bool log_params_memory();

    // Construction order; destruction runs in reverse: the backends go last, after every runner;
    // the engine's reference to the model manager goes before the runners.
    EnginePlacement placement_;
    TavrinVersion version_ = VERSION_COUNT;
    bool vae_load_failed_ = false;
    std::shared_ptr<RNG> rng_;
    std::shared_ptr<RNG> sampler_rng_;
    int32_t n_threads_ = -1;
    std::unique_ptr<tavrin::ParallelExecutor> executor_;
    float default_flow_shift_ = std::numeric_limits<float>::infinity();
    float flow_shift_ = std::numeric_limits<float>::infinity();
    // The shift a flow denoiser takes when neither the request nor the version chose one.
    float creation_flow_shift_ = 3.0f;
    RunnerSet runners_;
    LoraState loras_;
    ImagePromptTokens ip_adapter_tokens_;
    GenerationSettings generation_settings_;
    bool enable_mmap_ = false;
    bool disable_prefetch_ = false;
    bool disable_segmented_compute_ = false;
    bool eager_load_ = false;
    std::shared_ptr<ModelManager> model_manager_;
    OrderedMap<std::string, TensorStorage> weight_index_;
    std::recursive_mutex engine_mutex_;
    bool busy_ = false;
    std::unique_ptr<ModelConfig> model_config_;
    RunnerSources runner_sources_;
    std::unique_ptr<ConditioningCache> conditioning_cache_;
    std::shared_ptr<Denoiser> denoiser_;
    std::vector<float> alphas_cumprod_;
    std::atomic<int32_t> cancel_flag_{TAVRIN_CANCEL_NOT_REQUESTED};
    QuerySnapshot query_snapshot_;
};
