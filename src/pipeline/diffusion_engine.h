// TavrinGGML: the generation engine behind one context handle. It owns the runners of the loaded
// model version, the denoiser, the random generators, the host thread pool and the per-generation
// state, and every pipeline (image, video, conditioning, sampling) works on it.
//
// What is here: the engine's members and settings, its latent geometry per model version, access
// to the first stage (encode/decode with the out-of-memory retry), the choice of denoiser with the
// SD 2.x v-prediction probe, the noise-schedule tables, the random generators and the cancel flag,
// the sampling driver (sample) with its timesteps, previews and progress, the per-condition
// network call, and the reference-image settings. Runner construction and loading come with the
// model families.
//
// Threads: everything but the cancel flag is used by the one thread that holds the generation
// guard (generation_guard.h); the cancel flag is an atomic any thread may write.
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
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "core/ggml_runner.h"
#include "core/parallel.h"
#include "core/rng.h"
#include "core/tensor.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_io/model_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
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

    // ---- random generators and cancel flag ----
    // A new generator of the type: "std_default", "cpu" (PyTorch's CPU stream), else Philox.
    static std::shared_ptr<RNG> get_rng(rng_type_t type);
    void set_cancel_flag(tavrin_cancel_mode_t mode) { cancel_flag.store(mode, std::memory_order_release); }
    void reset_cancel_flag() { set_cancel_flag(TAVRIN_CANCEL_NOT_REQUESTED); }
    tavrin_cancel_mode_t get_cancel_flag() const {
        return static_cast<tavrin_cancel_mode_t>(cancel_flag.load(std::memory_order_acquire));
    }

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
    // A request's flow shift: +inf keeps the version's default, which is always finite.
    void set_flow_shift(float shift);
    bool is_flow_denoiser() const;
    void apply_circular_axes(bool x, bool y);

    // ---- noise-schedule tables and denoiser ----
    // Takes the model files' "alphas_cumprod" values (null: the files have none): kept when they
    // are 1000 values in (0, 1), else ignored with a warning and the computed table applies.
    void load_alphas_cumprod(const std::vector<float>* file_values);
    void refresh_compvis_denoiser_sigmas();
    // Chooses the denoiser from the context's prediction or the version; false for an unknown
    // prediction or a failed v-prediction probe.
    bool build_denoiser();
    // Runs the network once on a flat input and says whether it predicts velocity; no value when
    // the network fails.
    std::optional<bool> is_using_v_parameterization_for_sd2(bool is_inpaint);

    // ---- reference images ----
    const char* get_default_ref_image_preset(TavrinVersion v) const { return default_ref_image_preset(v); }
    RefImageParams resolve_ref_image_params(const char* args) const {
        return ::resolve_ref_image_params(version, args);
    }

    // ---- sampling ----
    // One sampling run: the denoised latent, or an empty tensor after the reason was logged.
    tavrin::Tensor<float> sample(const SampleArgs& args);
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
    bool has_enabled_extension() const { return false; }  // generation extensions come with their subsystem

    // Members (construction order; destruction runs in reverse).
    TavrinVersion version = VERSION_COUNT;
    bool vae_load_failed = false;
    bool circular_x = false;
    bool circular_y = false;
    std::shared_ptr<RNG> rng;
    std::shared_ptr<RNG> sampler_rng;
    int32_t n_threads = -1;
    std::unique_ptr<tavrin::ParallelExecutor> executor;
    float default_flow_shift = std::numeric_limits<float>::infinity();
    float flow_shift = std::numeric_limits<float>::infinity();
    std::shared_ptr<DiffusionModelRunner> diffusion_runner;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_runner;
    std::shared_ptr<VAE> vae_runner;
    std::shared_ptr<VAE> tae_runner;
    tavrin::Tensor<float> ip_adapter_cond_tokens;
    tavrin::Tensor<float> ip_adapter_uncond_tokens;
    float ip_adapter_strength = 1.0f;
    int32_t animatediff_video_frames = 0;
    tavrin_tiling_params_t vae_tiling_params{};
    // Weight index of the model files (name -> record), in file order; the denoiser choice reads
    // its marker weights.
    OrderedMap<std::string, TensorStorage> tensor_index;
    std::recursive_mutex engine_mutex;
    std::unique_ptr<ModelConfig> model_config;
    bool busy = false;
    std::shared_ptr<Denoiser> denoiser;
    std::vector<float> alphas_cumprod;
    std::atomic<int32_t> cancel_flag{TAVRIN_CANCEL_NOT_REQUESTED};

private:
    // The shift a flow denoiser takes when neither the request nor the version chose one.
    float creation_flow_shift_ = 3.0f;
};
