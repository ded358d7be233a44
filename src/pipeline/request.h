// A generation request resolved against the loaded model: sizes aligned to what the network
// accepts, a seed drawn when negative, guidance and high-resolution settings checked and completed,
// and the sample plan of one run (method, steps, eta, sigma schedule). Inconsistent values are
// corrected with a warning. Values that would make the engine allocate without bound (sizes, step
// and batch counts, frame counts) are refused before anything is allocated: `ok` is then false
// and the pipeline returns no result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_version/model_version.h"
#include "tavrin.h"

class TavrinGGML;

namespace tavrin::pipeline {

// Limits of one request.
inline constexpr int kMaxImageSide = 16384;  // pixels, after alignment
inline constexpr int kMaxBatchCount = 64;    // images per request
// Reference images per request: each adds a latent's worth of tokens to every pass of the
// networks that read them.
inline constexpr int kMaxRefImages = 8;
inline constexpr int kMaxSampleSteps = 10000;  // steps of one schedule
inline constexpr int kMaxVideoFrames = 4096;
// Inputs of one video request, checked when the request is built: every reference video and
// control frame is converted and encoded at the request size, and a clip is downmixed and
// resampled whole before its features are computed.
inline constexpr int kMaxRefVideos = 8;
inline constexpr int kMaxRefAudios = 8;
inline constexpr int kMaxControlFrames = kMaxVideoFrames;
inline constexpr int kMaxRefVideoFrames = kMaxVideoFrames;  // frames of one reference video
// Samples per channel of one clip: one hour at 192 kHz.
inline constexpr uint64_t kMaxAudioSamples = 3600ull * 192000ull;
inline constexpr uint32_t kMaxAudioChannels = 64;

sample_method_t default_sample_method(const TavrinGGML* engine);
scheduler_t default_scheduler(const TavrinGGML* engine, sample_method_t sample_method);
// The same from the values alone (the C queries read them from the engine's snapshot).
sample_method_t default_sample_method_for(TavrinVersion version);
scheduler_t default_scheduler_for(TavrinVersion version, bool edm_v_denoiser, sample_method_t sample_method);
// +inf means unset: the method's (or version's) default; any other value is returned as is.
float resolve_eta(const TavrinGGML* engine, float eta, sample_method_t sample_method);
// The default itself, from the version alone (the C query reads it from the engine's snapshot).
float default_eta_for(TavrinVersion version, sample_method_t sample_method);

// A side grown to the next multiple of `multiple` (0 stays 0; a multiple below 1 leaves it): the
// rule every generation size is aligned by (GenerationRequest, tavrin_align_size).
int align_side(int side, int multiple);

// A non-negative random seed (0 .. 2^31 - 1) from a per-process generator seeded once from
// std::random_device.
int64_t random_seed();

class GenerationRequest {
public:
    GenerationRequest(TavrinGGML* engine, const tavrin_img_gen_params_t* params);
    GenerationRequest(TavrinGGML* engine, const tavrin_vid_gen_params_t* params);
    // A video request checked without the engine, against the model's size multiple alone: the
    // refusals of the constructor above, the model's frame alignment and guidance defaults left out.
    GenerationRequest(const tavrin_vid_gen_params_t* params, int size_multiple);

    // resolve_limits, then the seed, guidance and timestep shift the model decides.
    void resolve(TavrinGGML* engine);
    // The limits, the aligned size, the batch count, strength and high-resolution settings.
    void resolve_limits();
    void resolve_hires();
    void resolve_guidance(TavrinGGML* engine, tavrin_guidance_params_t* guidance, bool* use_uncond,
                          bool* use_img_uncond, bool has_ref_images, const char* prefix);
    void align_generation_request_size();
    void align_image_size(int* width, int* height, const char* label) const;

    std::string prompt;
    std::string negative_prompt;
    int32_t width = -1;
    int32_t height = -1;
    int32_t clip_skip = -1;
    int32_t vae_scale_factor = -1;
    int32_t diffusion_model_down_factor = -1;
    int64_t seed = -1;
    bool use_uncond = false;
    bool use_img_uncond = false;
    bool use_high_noise_uncond = false;
    bool use_high_noise_img_uncond = false;
    bool has_ref_images = false;
    const tavrin_cache_params_t* cache_params = nullptr;
    int32_t batch_count = 1;
    int32_t qwen_image_layers = 3;
    int32_t shifted_timestep = 0;
    float strength = 1.0f;
    float control_strength = 0.0f;
    float eta = 0.0f;
    tavrin_guidance_params_t guidance{};
    tavrin_guidance_params_t high_noise_guidance{};
    tavrin_pm_params_t pm_params{};
    tavrin_pulid_params_t pulid_params{};
    tavrin_hires_params_t hires{};
    int32_t frames = -1;
    int32_t requested_frames = -1;
    int32_t fps = 16;
    float vace_strength = 1.0f;

    // False when a limit above refused the request (the reason was logged at error level).
    bool ok = true;

private:
    // The fields and refusals of a video record that need no model.
    void read_video_request(const tavrin_vid_gen_params_t& params);
    void refuse_oversized();
    // Refuses the media and numbers of a video record that cannot be used (counts, pixel buffers,
    // clips, non-finite strengths and expert boundary) before anything reads them.
    void refuse_unusable_video_inputs(const tavrin_vid_gen_params_t& params);
    // Refuses a distilled guidance that is not a finite number.
    void refuse_unusable_guidance();
};

class SamplePlan {
public:
    SamplePlan(TavrinGGML* engine, const tavrin_img_gen_params_t* params, const GenerationRequest& request);
    SamplePlan(TavrinGGML* engine, const tavrin_vid_gen_params_t* params, const GenerationRequest& request);

    void resolve(TavrinGGML* engine, const GenerationRequest* request, const tavrin_sample_params_t* sample_params);

    sample_method_t sample_method = SAMPLE_METHOD_COUNT;
    sample_method_t high_noise_sample_method = SAMPLE_METHOD_COUNT;
    const char* extra_sample_args = nullptr;
    const char* high_noise_extra_sample_args = nullptr;
    float eta = 0.0f;
    float high_noise_eta = 0.0f;
    int32_t sample_steps = 0;
    int32_t high_noise_sample_steps = 0;  // negative: switch at moe_boundary
    int32_t total_steps = 0;
    float moe_boundary = 0.0f;
    std::vector<float> sigmas;

    // False when the step count is out of range or no schedule could be built (logged).
    bool ok = true;
};

// The sigmas of a high-resolution pass (or a latent-upscale refinement): custom ones, or the tail
// of a longer schedule that matches the denoising strength. *scheduler_steps (when given) gets the
// step count of the schedule it was cut from.
std::vector<float> make_hires_sigma_schedule(TavrinGGML* engine, const tavrin_hires_params_t& hires,
                                             const tavrin_sample_params_t& sample_params, sample_method_t sample_method,
                                             int fallback_steps, int seq_len, int* scheduler_steps);

}  // namespace tavrin::pipeline
