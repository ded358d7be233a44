/*
 * Turns the caller's raw parameter records into a GenerationRequest and then a SamplePlan that the
 * engine can run. The request copies the fields, refuses or corrects them, aligns the size, draws
 * a seed and settles guidance. The plan then reads the resolved width, height and frames to build
 * its sigma schedule, so it has to be constructed after the request. Bad input is handled in two
 * ways: a refusal is logged and clears `ok`, which no code here sets back to true, while a
 * correction is logged or made silently and the run goes on. The default_* functions are split so
 * that the *_for variants work from a version alone, and make_hires_sigma_schedule serves a second
 * pass with settings that resolve_hires has already checked.
 */
#include "pipeline/request.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/sampling_names.h"

namespace tavrin::pipeline {

namespace {

// The marker for "not set" in eta fields and in the version table. It is tested by equality, so a
// NaN or negative infinity does not count as unset and passes through as given.
constexpr float kUnset = std::numeric_limits<float>::infinity();

const ModelVersionTraits& traits_of(const TavrinGGML* engine) {
    return version_traits(engine != nullptr ? engine->version() : VERSION_COUNT);
}

// An image guidance scale of its own: the concat-latent models, and the edit models with references.
bool supports_image_guidance(TavrinVersion v, bool has_ref_images) {
    const ImageTraits& image = version_traits(v).image;
    return image.image_guidance() || (has_ref_images && image.reference_edit);
}

const char* method_display_name(sample_method_t m) {
    // The cast to int lets one test catch values on both sides of the table. SAMPLE_METHOD_COUNT
    // itself is one past the last name and yields "unknown".
    const int v = static_cast<int>(m);
    return v >= 0 && v < SAMPLE_METHOD_COUNT ? sampling_methods_str[v] : "unknown";
}

// Why an image field cannot be read, or empty. An absent image (no buffer, size 0 x 0) is fine
// unless `required` (an element of an array).
std::string image_problem(const tavrin_image_t& image, bool required) {
    // The missing buffer is settled first. A record with no data but a size such as 512x0 is a
    // mistake rather than an absent image, and a 0x0 record that does have data falls through to
    // the size check below.
    if (image.data == nullptr) {
        if (!required && image.width == 0 && image.height == 0) {
            return "";
        }
        return "no pixel buffer for a " + std::to_string(image.width) + "x" + std::to_string(image.height) + " image";
    }
    if (image.channel != 1 && image.channel != 3 && image.channel != 4) {
        return std::to_string(image.channel) + " channels; an image has 1, 3 or 4";
    }
    if (image.width < 1 || image.height < 1 || image.width > static_cast<uint32_t>(kMaxImageSide) ||
        image.height > static_cast<uint32_t>(kMaxImageSide)) {
        return "size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " is outside 1.." +
               std::to_string(kMaxImageSide) + " pixels on a side";
    }
    return "";
}

// Why an array field (count and pointer) cannot be read, or empty.
std::string array_problem(const void* items, int32_t count, int32_t cap) {
    // The range is tested before the pointer, so callers can loop over the array once this returns
    // empty. A count of 0 is accepted whatever the pointer is.
    if (count < 0 || count > cap) {
        return "count " + std::to_string(count) + " is outside 0.." + std::to_string(cap);
    }
    if (count > 0 && items == nullptr) {
        return "count " + std::to_string(count) + " with no array";
    }
    return "";
}

// Why a clip cannot be read, or empty; an all-zero record is "no clip" where `optional`.
std::string audio_problem(const tavrin_audio_t& audio, bool optional) {
    // All four fields have to be zero to mean "no clip": a record with just a sample rate set is
    // checked as a clip and fails on its channel count.
    if (optional && audio.data == nullptr && audio.sample_count == 0 && audio.channels == 0 && audio.sample_rate == 0) {
        return "";
    }
    if (audio.sample_rate == 0) {
        return "sample rate 0";
    }
    if (audio.channels == 0 || audio.channels > kMaxAudioChannels) {
        return std::to_string(audio.channels) + " channels is outside 1.." + std::to_string(kMaxAudioChannels);
    }
    if (audio.sample_count > kMaxAudioSamples) {
        return std::to_string(audio.sample_count) + " samples, more than " + std::to_string(kMaxAudioSamples);
    }
    // A clip with a valid rate and channel count but no samples passes, even without a buffer.
    if (audio.sample_count > 0 && audio.data == nullptr) {
        return "no sample buffer for " + std::to_string(audio.sample_count) + " samples";
    }
    return "";
}

}  // namespace

sample_method_t default_sample_method(const TavrinGGML* engine) {
    if (engine == nullptr) {
        return EULER_A_SAMPLE_METHOD;
    }
    return default_sample_method_for(engine->version());
}

sample_method_t default_sample_method_for(TavrinVersion v) {
    return version_traits(v).sampling.method;
}

scheduler_t default_scheduler(const TavrinGGML* engine, sample_method_t sample_method) {
    if (engine == nullptr) {
        return default_scheduler_for(VERSION_COUNT, false, sample_method);
    }
    // Reduces the denoiser to a yes or no flag, so the choice itself can be made without an
    // engine. The cast also matches classes derived from EDMVDenoiser and gives false when there
    // is no denoiser.
    return default_scheduler_for(engine->version(),
                                 dynamic_cast<const EDMVDenoiser*>(engine->denoiser().get()) != nullptr, sample_method);
}

scheduler_t default_scheduler_for(TavrinVersion version, bool edm_v_denoiser, sample_method_t sample_method) {
    // The order sets the priority: denoiser first, then sampling method, then the version's own
    // default. LCM sampling on an EDM-V denoiser therefore still gets the exponential schedule.
    if (edm_v_denoiser) {
        return EXPONENTIAL_SCHEDULER;
    }
    if (sample_method == LCM_SAMPLE_METHOD || sample_method == TCD_SAMPLE_METHOD) {
        return LCM_SCHEDULER;
    }
    if (sample_method == DDIM_TRAILING_SAMPLE_METHOD) {
        return SIMPLE_SCHEDULER;
    }
    return version_traits(version).sampling.scheduler;
}

float resolve_eta(const TavrinGGML* engine, float eta, sample_method_t m) {
    return eta != kUnset ? eta : default_eta_for(traits_of(engine).version, m);
}

float default_eta_for(TavrinVersion version, sample_method_t m) {
    // A version with its own eta overrides the method table below. Only a row holding the unset
    // marker falls through to the switch, where the listed methods get 1 and the others 0.
    const float version_eta = version_traits(version).sampling.eta;
    if (version_eta != kUnset) {
        return version_eta;
    }
    switch (m) {
        case EULER_A_SAMPLE_METHOD:
        case DPMPP2S_A_SAMPLE_METHOD:
        case ER_SDE_SAMPLE_METHOD:
        case EULER_A_CFG_PP_SAMPLE_METHOD:
        case DPMPP2M_SDE_SAMPLE_METHOD:
        case DPMPP2M_SDE_BT_SAMPLE_METHOD:
            return 1.0f;
        default:
            return 0.0f;
    }
}

int align_side(int side, int multiple) {
    // For side 1000 and multiple 64 the remainder is 40, so 24 is added and the result is 1024.
    // The outer modulo handles a side that is already aligned: 1024 gives 64 - 0 = 64, which wraps
    // to 0 instead of adding a whole extra step.
    return multiple > 0 ? side + (multiple - side % multiple) % multiple : side;
}

int64_t random_seed() {
    static std::mutex mutex;
    static std::mt19937_64 generator{[] {
        // Each draw supplies 32 bits, so two are combined to fill the 64-bit seed. The language
        // makes this static initialisation run once even when several threads arrive together.
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    // The generator changes its state on every draw and has no locking of its own, so concurrent
    // requests have to take turns.
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int64_t>(generator() >> 33);  // 0 .. 2^31 - 1
}

// ---- GenerationRequest ---------------------------------------------------------------------------

GenerationRequest::GenerationRequest(TavrinGGML* engine, const tavrin_img_gen_params_t* p) {
    // A std::string may not be built from a null pointer, so missing text becomes the empty
    // string.
    prompt = p->prompt != nullptr ? p->prompt : "";
    negative_prompt = p->negative_prompt != nullptr ? p->negative_prompt : "";
    width = p->width;
    height = p->height;
    clip_skip = p->clip_skip;
    seed = p->seed;
    batch_count = p->batch_count;
    qwen_image_layers = std::max(p->qwen_image_layers, 0);
    shifted_timestep = p->sample_params.shifted_timestep;
    eta = p->sample_params.eta;
    strength = p->strength;
    control_strength = p->control_strength;
    has_ref_images = p->ref_images_count > 0;
    guidance = p->sample_params.guidance;
    pm_params = p->pm_params;
    pulid_params = p->pulid_params;
    hires = p->hires;
    // Only the address is kept, so the caller's record has to outlive this request. The hires copy
    // above is shallow in the same way: its model path and custom sigmas still point at the
    // caller's memory.
    cache_params = &p->cache;
    vae_scale_factor = engine->get_vae_scale_factor();
    diffusion_model_down_factor = engine->get_diffusion_model_down_factor();
    // The size factors are already set at this point because resolve needs them for alignment.
    // After a refusal resolve still runs, so the other problems in the record get logged in the
    // same attempt, and `ok` stays false.
    if (p->ref_images_count < 0 || p->ref_images_count > kMaxRefImages) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "ref_images_count %d is outside 0..%d", p->ref_images_count,
               kMaxRefImages);
        ok = false;
        has_ref_images = false;
    }
    resolve(engine);
}

GenerationRequest::GenerationRequest(TavrinGGML* engine, const tavrin_vid_gen_params_t* p) {
    vae_scale_factor = engine->get_vae_scale_factor();
    diffusion_model_down_factor = engine->get_diffusion_model_down_factor();
    read_video_request(*p);
    // Replaces the frame count that read_video_request stored, while requested_frames keeps the
    // earlier value for the warning at the end.
    frames = engine->align_video_frames(requested_frames);
    const ModelVersionTraits& row = version_traits(engine->version());
    const FixedFps& fixed = row.video.fps;
    // Compares the raw value from the caller, whereas `fps` has already been raised to at least 1.
    // For a request of 0 the warning prints 0 or 1, depending on warns_requested.
    if (fixed.fps > 0 && p->fps != fixed.fps) {
        LOG_WARN("%s uses %d fps; overriding requested fps %d", fixed.label, fixed.fps,
                 fixed.warns_requested ? p->fps : fps);
        fps = fixed.fps;
    }
    resolve(engine);
    if (frames != requested_frames) {
        LOG_WARN("align video frames from %d to %d for %s", requested_frames, frames, row.name);
    }
}

GenerationRequest::GenerationRequest(const tavrin_vid_gen_params_t* p, int size_multiple) {
    // The whole multiple goes into one factor and the other is 1, so their product in
    // align_image_size equals size_multiple. Calling resolve_limits instead of resolve keeps the
    // engine out of it, which also means a negative seed stays negative.
    vae_scale_factor = std::max(size_multiple, 1);
    diffusion_model_down_factor = 1;
    read_video_request(*p);
    resolve_limits();
}

void GenerationRequest::read_video_request(const tavrin_vid_gen_params_t& request) {
    const tavrin_vid_gen_params_t* p = &request;
    prompt = p->prompt != nullptr ? p->prompt : "";
    negative_prompt = p->negative_prompt != nullptr ? p->negative_prompt : "";
    width = p->width;
    height = p->height;
    clip_skip = p->clip_skip;
    seed = p->seed;
    strength = p->strength;
    vace_strength = p->vace_strength;
    shifted_timestep = p->sample_params.shifted_timestep;
    eta = p->sample_params.eta;
    cache_params = &p->cache;
    guidance = p->sample_params.guidance;
    high_noise_guidance = p->high_noise_sample_params.guidance;
    hires = p->hires;
    // batch_count and has_ref_images are not read from a video record and keep their defaults of 1
    // and false.
    refuse_unusable_video_inputs(*p);

    requested_frames = std::max(p->video_frames, 1);
    // After the refusal the count drops to 1, because the engine constructor still passes it to
    // align_video_frames. A request for 5000 frames is thus refused and carried on as 1.
    if (requested_frames > kMaxVideoFrames) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "video_frames %d is more than %d", requested_frames, kMaxVideoFrames);
        ok = false;
        requested_frames = 1;
    }
    frames = requested_frames;
    fps = std::max(p->fps, 1);
}

void GenerationRequest::align_image_size(int* w, int* h, const char* label) const {
    // A side has to divide evenly by both reductions. With factors 8 and 2 the multiple is 16, so
    // 1000x1016 grows to 1008x1024. Sides are never cut, so the result can exceed a limit that the
    // input met.
    const int m = vae_scale_factor * diffusion_model_down_factor;
    const int new_w = align_side(*w, m);
    const int new_h = align_side(*h, m);
    if (new_w != *w || new_h != *h) {
        LOG_WARN("align %s up %dx%d to %dx%d (multiple=%d)", label, *w, *h, new_w, new_h, m);
    }
    *w = new_w;
    *h = new_h;
}

void GenerationRequest::align_generation_request_size() {
    align_image_size(&width, &height, "generation request");
}

void GenerationRequest::refuse_oversized() {
    // Runs on the size as requested, before alignment. A side of 0 has to be caught here because
    // align_side would leave it at 0. Size, batch and layer counts are tested separately, so one
    // call can log several reasons; a batch count below 1 is left for resolve_limits to correct.
    if (width < 1 || height < 1) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "invalid image size %dx%d: width and height must be at least 1", width,
               height);
        ok = false;
    } else if (width > kMaxImageSide || height > kMaxImageSide) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_SIZE, "image size %dx%d is larger than %d pixels on a side", width, height,
               kMaxImageSide);
        ok = false;
    }
    if (batch_count > kMaxBatchCount) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "batch_count %d is more than %d", batch_count, kMaxBatchCount);
        ok = false;
    }
    if (qwen_image_layers > kMaxBatchCount) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "qwen_image_layers %d is more than %d", qwen_image_layers,
               kMaxBatchCount);
        ok = false;
    }
}

void GenerationRequest::refuse_unusable_video_inputs(const tavrin_vid_gen_params_t& p) {
    // Logs and records a problem, if there is one, and returns true when the field is usable.
    // Callers use that result to decide whether an array may be walked at all.
    auto refuse = [this](const std::string& field, const std::string& problem) {
        if (!problem.empty()) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "%s: %s", field.c_str(), problem.c_str());
            ok = false;
        }
        return problem.empty();
    };
    refuse("init_image", image_problem(p.init_image, false));
    refuse("end_image", image_problem(p.end_image, false));
    auto images = [&](const char* field, const tavrin_image_t* items, int32_t count, int32_t cap) {
        if (!refuse(std::string(field) + "_count", array_problem(items, count, cap))) {
            return;
        }
        // Stops at the first refusal, including one made earlier for another field, so a broken
        // array of thousands of frames logs one error rather than one per frame.
        for (int32_t i = 0; i < count && ok; ++i) {
            refuse(std::string(field) + "[" + std::to_string(i) + "]", image_problem(items[i], true));
        }
    };
    images("ref_images", p.ref_images, p.ref_images_count, kMaxRefImages);
    images("control_frames", p.control_frames, p.control_frames_count, kMaxControlFrames);
    if (refuse("ref_videos_count", array_problem(p.ref_videos, p.ref_videos_count, kMaxRefVideos))) {
        for (int32_t v = 0; v < p.ref_videos_count && ok; ++v) {
            const tavrin_video_t& video = p.ref_videos[v];
            const std::string field = "ref_videos[" + std::to_string(v) + "]";
            // Nested fields get a full path in the log, such as ref_videos[1].frames[7]. The
            // soundtrack of a reference video may be absent, while an entry of ref_audios below
            // has to be a real clip.
            images((field + ".frames").c_str(), video.frames, video.frame_count, kMaxRefVideoFrames);
            refuse(field + ".audio", audio_problem(video.audio, true));
        }
    }
    if (refuse("ref_audios_count", array_problem(p.ref_audios, p.ref_audios_count, kMaxRefAudios))) {
        for (int32_t a = 0; a < p.ref_audios_count; ++a) {
            refuse("ref_audios[" + std::to_string(a) + "]", audio_problem(p.ref_audios[a], false));
        }
    }
    // A NaN boundary never compares below a sigma: the high-noise expert would run every step.
    for (const auto& [value, name] : {std::pair<float, const char*>{p.strength, "strength"},
                                      {p.vace_strength, "vace_strength"},
                                      {p.moe_boundary, "moe_boundary"}}) {
        // Only non-finite values are refused here. A finite strength outside 0..1 passes and is
        // clamped later by resolve_limits.
        if (!std::isfinite(value)) {
            refuse(name, std::to_string(value) + " is not a finite number");
        }
    }
}

void GenerationRequest::refuse_unusable_guidance() {
    // Guidance-embedded networks read it on every pass: a NaN or an infinity would turn every
    // latent into NaN.
    for (const auto& [g, label] : {std::pair<const tavrin_guidance_params_t*, const char*>{&guidance, ""},
                                   {&high_noise_guidance, "high noise "}}) {
        // Unlike this value, a non-finite img_cfg is not an error: resolve_guidance reads it as
        // "not set" and uses 1.
        if (!std::isfinite(g->distilled_guidance)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "%sdistilled guidance %g is not a finite number", label,
                   g->distilled_guidance);
            ok = false;
        }
    }
}

void GenerationRequest::resolve(TavrinGGML* engine) {
    resolve_limits();
    // A negative seed asks for a random one. The drawn value is stored in the request, and since
    // it is never negative, resolving again would keep it.
    if (seed < 0) {
        seed = random_seed();
    }
    resolve_guidance(engine, &guidance, &use_uncond, &use_img_uncond, has_ref_images, nullptr);
    // The second set of guidance settings matters only when the model has a separate high-noise
    // network; otherwise its flags stay false.
    if (engine->runners().high_noise_diffusion() != nullptr) {
        resolve_guidance(engine, &high_noise_guidance, &use_high_noise_uncond, &use_high_noise_img_uncond,
                         has_ref_images, "high noise: ");
    }
    if (shifted_timestep > 0 && !version_traits(engine->version()).sampling.shifted_timestep) {
        LOG_WARN("timestep shifting is only supported for SDXL models!");
        shifted_timestep = 0;
    }
}

void GenerationRequest::resolve_limits() {
    refuse_oversized();
    refuse_unusable_guidance();
    // Alignment is skipped after a refusal, since rounding up a side close to the largest int
    // could overflow.
    if (ok) {
        align_generation_request_size();
        // The limit is tested again because rounding up can cross it. With a multiple of 48, a
        // side of 16384 leaves a remainder of 16 and grows to 16416.
        if (width > kMaxImageSide || height > kMaxImageSide) {
            REFUSE(TAVRIN_STATUS_UNSUPPORTED_SIZE, "image size %dx%d is larger than %d pixels on a side", width, height,
                   kMaxImageSide);
            ok = false;
        }
    }
    if (batch_count < 1) {
        LOG_WARN("batch_count %d is less than 1, generating one image", batch_count);
        batch_count = 1;
    }
    // NaN needs its own branch: it compares false against both bounds and would slip past the
    // range test below.
    if (std::isnan(strength)) {
        LOG_WARN("strength is not a number, using 0.75");
        strength = 0.75f;
    } else if (strength < 0.0f || strength > 1.0f) {
        const float clamped = std::clamp(strength, 0.0f, 1.0f);
        LOG_WARN("strength %g is outside [0, 1], using %g", strength, clamped);
        strength = clamped;
    }
    // Comes last because the second pass derives its target from the aligned width and height.
    resolve_hires();
}

void GenerationRequest::resolve_hires() {
    if (!hires.enabled) {
        return;
    }
    // Every failure in this method ends in turning the second pass off or dropping its custom
    // sigmas. None of them touches `ok`, so the base image is still generated.
    auto disable = [this](const char* message) {
        if (message != nullptr) {
            LOG_WARN("%s", message);
        }
        hires.enabled = false;
    };
    // As an unsigned number a negative enum value becomes very large, so the single upper test
    // below rejects it too.
    const uint32_t upscaler = static_cast<uint32_t>(hires.upscaler);
    if (upscaler == TAVRIN_HIRES_UPSCALER_NONE) {
        return disable(nullptr);
    }
    if (upscaler >= TAVRIN_HIRES_UPSCALER_COUNT) {
        LOG_WARN("hires upscaler '%d' is invalid, disabling hires", static_cast<int>(hires.upscaler));
        return disable(nullptr);
    }
    if (upscaler == TAVRIN_HIRES_UPSCALER_MODEL && (hires.model_path == nullptr || hires.model_path[0] == '\0')) {
        return disable("hires model upscaler requires a model path, disabling hires");
    }
    // Written as a negated comparison so that a NaN scale counts as not positive. The scale is
    // needed only when neither target side is given.
    if (!(hires.scale > 0.0f) && hires.target_width <= 0 && hires.target_height <= 0) {
        return disable("hires scale must be positive when no target size is set, disabling hires");
    }
    // A schedule of n steps has n + 1 sigmas, so a single value describes no step, and the longest
    // list is kMaxSampleSteps + 1. Setting the count to 0 makes make_hires_sigma_schedule fall
    // back to the scheduler. Past this chain the count is either 0 or at least 2 with a non-null
    // pointer, which the scan below depends on.
    if (hires.custom_sigmas_count < 0) {
        LOG_WARN("hires custom sigmas count is negative, ignoring custom sigmas");
        hires.custom_sigmas = nullptr;
        hires.custom_sigmas_count = 0;
    } else if (hires.custom_sigmas_count > 0 && hires.custom_sigmas == nullptr) {
        LOG_WARN("hires custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
        hires.custom_sigmas_count = 0;
    } else if (hires.custom_sigmas_count == 1) {
        LOG_WARN("hires custom sigmas requires at least two values, ignoring custom sigmas");
        hires.custom_sigmas = nullptr;
        hires.custom_sigmas_count = 0;
    } else if (hires.custom_sigmas_count > kMaxSampleSteps + 1) {
        LOG_WARN("hires custom sigmas hold more than %d values, disabling hires", kMaxSampleSteps + 1);
        return disable(nullptr);
    }
    if (hires.custom_sigmas_count >= 2 &&
        !std::all_of(hires.custom_sigmas, hires.custom_sigmas + hires.custom_sigmas_count,
                     [](float v) { return std::isfinite(v) && v >= 0.0f; })) {
        // A NaN or negative noise level would turn the whole second pass into NaN.
        LOG_WARN("hires custom sigmas must be finite and not negative, ignoring custom sigmas");
        hires.custom_sigmas = nullptr;
        hires.custom_sigmas_count = 0;
    }
    // Has to precede the clamp, which would hand a NaN straight back.
    if (std::isnan(hires.denoising_strength)) {
        return disable("hires denoising strength is not a number, disabling hires");
    }
    // The lower bound keeps the later division of steps by strength finite. A step count of 0 on
    // the next line is valid and selects the fallback steps.
    hires.denoising_strength = std::clamp(hires.denoising_strength, 0.0001f, 1.0f);
    hires.steps = std::max(hires.steps, 0);
    if (hires.steps > kMaxSampleSteps) {
        LOG_WARN("hires steps %d is more than %d, disabling hires", hires.steps, kMaxSampleSteps);
        return disable(nullptr);
    }
    // With one side given the target is square: a width of 1024 and no height gives 1024x1024,
    // whatever the shape of the base image.
    if (hires.target_width > 0 && hires.target_height <= 0) {
        hires.target_height = hires.target_width;
    } else if (hires.target_height > 0 && hires.target_width <= 0) {
        hires.target_width = hires.target_height;
    } else if (hires.target_width <= 0 && hires.target_height <= 0) {
        // Computed in double and range-checked before the cast, since converting an out-of-range
        // double to int32_t is undefined. A base of 832x1216 at scale 1.5 gives 1248x1824; a scale
        // so small that a side rounds to 0 disables the pass.
        const double tw = std::round(static_cast<double>(width) * hires.scale);
        const double th = std::round(static_cast<double>(height) * hires.scale);
        if (!(tw >= 1.0) || !(th >= 1.0)) {
            return disable("hires target size is not positive, disabling hires");
        }
        if (tw > kMaxImageSide || th > kMaxImageSide) {
            LOG_WARN("hires target size is larger than %d pixels on a side, disabling hires", kMaxImageSide);
            return disable(nullptr);
        }
        hires.target_width = static_cast<int32_t>(tw);
        hires.target_height = static_cast<int32_t>(th);
    }
    // Catches target sides that came directly from the caller, before alignment does arithmetic on
    // them.
    if (hires.target_width > kMaxImageSide || hires.target_height > kMaxImageSide) {
        LOG_WARN("hires target size is larger than %d pixels on a side, disabling hires", kMaxImageSide);
        return disable(nullptr);
    }
    align_image_size(&hires.target_width, &hires.target_height, "hires target");
}

void GenerationRequest::resolve_guidance(TavrinGGML* engine, tavrin_guidance_params_t* g, bool* uncond,
                                         bool* img_uncond, bool refs, const char* prefix) {
    GGML_ASSERT(g != nullptr);
    GGML_ASSERT(uncond != nullptr);
    GGML_ASSERT(img_uncond != nullptr);
    const char* pre = prefix != nullptr ? prefix : "";
    // Saved before the field is overwritten, so the warning below appears only for a caller who
    // really asked for an image scale other than 1.
    const float given = g->img_cfg;
    if (!std::isfinite(g->img_cfg)) {
        g->img_cfg = 1.0f;
    }
    if (!supports_image_guidance(engine->version(), refs)) {
        g->img_cfg = 1.0f;
        if (std::isfinite(given) && given != 1.0f) {
            LOG_WARN("3-conditioning CFG is not supported with this model, disabling it for better performance");
        }
    }
    // Equal scales cancel the unconditional term, so that pass can be skipped. With txt_cfg 7 and
    // img_cfg 1 only `uncond` is set; with 7 and 1.5 both flags are; with 1 and 1 neither is. The
    // flags are only ever raised here, so they have to start out false.
    if (g->img_cfg != g->txt_cfg) {
        *uncond = true;
    }
    if (g->img_cfg != 1.0f) {
        *img_uncond = true;
    }
    // Low values are only reported; the scale itself is used as given.
    if (g->txt_cfg < 1.0f) {
        if (g->txt_cfg == 0.0f) {
            LOG_WARN("%sunconditioned mode, images won't follow the prompt (use cfg-scale=1 for distilled models)",
                     pre);
        } else {
            LOG_WARN("%scfg value out of expected range may produce unexpected results", pre);
        }
    }
}

// ---- SamplePlan ----------------------------------------------------------------------------------

SamplePlan::SamplePlan(TavrinGGML* engine, const tavrin_img_gen_params_t* p, const GenerationRequest& request) {
    sample_method = p->sample_params.sample_method;
    sample_steps = p->sample_params.sample_steps;
    eta = p->sample_params.eta;
    // This is the caller's pointer, not a copy, so the string has to stay alive as long as the
    // plan.
    extra_sample_args = p->sample_params.extra_sample_args;
    resolve(engine, &request, &p->sample_params);
}

SamplePlan::SamplePlan(TavrinGGML* engine, const tavrin_vid_gen_params_t* p, const GenerationRequest& request) {
    sample_method = p->sample_params.sample_method;
    sample_steps = p->sample_params.sample_steps;
    eta = p->sample_params.eta;
    extra_sample_args = p->sample_params.extra_sample_args;
    // Without a high-noise network its step count keeps the default of 0, which turns off the
    // high-noise branches in resolve.
    if (engine->runners().high_noise_diffusion() != nullptr) {
        high_noise_sample_steps = p->high_noise_sample_params.sample_steps;
        high_noise_sample_method = p->high_noise_sample_params.sample_method;
        high_noise_extra_sample_args = p->high_noise_sample_params.extra_sample_args;
        high_noise_eta = p->high_noise_sample_params.eta;
    }
    moe_boundary = p->moe_boundary;
    resolve(engine, &request, &p->sample_params);
}

void SamplePlan::resolve(TavrinGGML* engine, const GenerationRequest* request, const tavrin_sample_params_t* sp) {
    // The method has to be settled first, since the default scheduler and the default eta both
    // depend on it.
    if (sample_method == SAMPLE_METHOD_COUNT) {
        sample_method = default_sample_method(engine);
    }
    const bool custom = sp->custom_sigmas_count >= 1 && sp->custom_sigmas != nullptr;
    if (sp->custom_sigmas_count >= 1 && sp->custom_sigmas == nullptr) {
        LOG_WARN("custom sigmas count is positive but custom sigmas are null, ignoring custom sigmas");
    }
    if (custom && sp->custom_sigmas_count > kMaxSampleSteps + 1) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "custom sigmas hold %d values, more than %d", sp->custom_sigmas_count,
               kMaxSampleSteps + 1);
        ok = false;
        return;
    }
    // Skipped for custom sigmas, whose length decides the step count. The high-noise count has
    // only an upper limit because a negative value is meaningful: it asks for the switch at
    // moe_boundary.
    if (!custom && (sample_steps < 1 || sample_steps > kMaxSampleSteps || high_noise_sample_steps > kMaxSampleSteps)) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "sample_steps %d is outside 1..%d", sample_steps, kMaxSampleSteps);
        ok = false;
        return;
    }
    total_steps = sample_steps + std::max(high_noise_sample_steps, 0);
    if (custom) {
        sigmas.assign(sp->custom_sigmas, sp->custom_sigmas + sp->custom_sigmas_count);
        // The list wins over the requested counts. Nine sigmas mean 8 steps: a request for 20
        // becomes 8, and a split of 5 normal and 5 high-noise steps keeps the 5 and reduces the
        // high-noise part to 3. With 20 and 10 the normal part takes all 8 and the high-noise part
        // drops to 0.
        if (total_steps != sp->custom_sigmas_count - 1) {
            total_steps = sp->custom_sigmas_count - 1;
            LOG_WARN("total_steps != custom_sigmas_count - 1, set total_steps to %d", total_steps);
            if (sample_steps > total_steps || (sample_steps < total_steps && high_noise_sample_steps <= 0)) {
                sample_steps = total_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set sample_steps to %d", sample_steps);
            }
            if (high_noise_sample_steps >= 1) {
                high_noise_sample_steps = total_steps - sample_steps;
                LOG_WARN("total_steps != custom_sigmas_count - 1, set high_noise_sample_steps to %d",
                         high_noise_sample_steps);
            }
        }
    } else {
        const scheduler_t scheduler =
            sp->scheduler == SCHEDULER_COUNT ? default_scheduler(engine, sample_method) : sp->scheduler;
        int64_t seq_len = engine->get_image_seq_len(request->width, request->height);
        if (version_traits(engine->version()).video.seq_len_counts_frames && request->frames >= 1) {
            seq_len *= engine->video_frames_to_latent_frames(request->frames);
        }
        // The product is held in 64 bits and capped here, so the narrowing cast below cannot wrap
        // for a large video.
        seq_len = std::min<int64_t>(seq_len, std::numeric_limits<int>::max());
        sigmas = engine->denoiser()->get_sigmas(static_cast<uint32_t>(total_steps), static_cast<int>(seq_len),
                                                scheduler, engine->version(), extra_sample_args);
        if (sigmas.empty()) {
            LOG_ERROR("no sigma schedule for %d steps", total_steps);
            ok = false;
            return;
        }
    }
    eta = resolve_eta(engine, eta, sample_method);
    // The index of the first sigma below the boundary is the number of steps before the switch.
    // For sigmas 1.0, 0.95, 0.88, 0.6 and 0 with boundary 0.875 that is 3. If no sigma lies below
    // it, the count stays negative and the block at the end is skipped.
    if (high_noise_sample_steps < 0) {
        for (size_t i = 0; i < sigmas.size(); ++i) {
            if (sigmas[i] < moe_boundary) {
                high_noise_sample_steps = static_cast<int32_t>(i);
                break;
            }
        }
        LOG_VERBOSE("switching from high noise model at step %d", high_noise_sample_steps);
    }
    LOG_INFO("sampling using %s method", method_display_name(sample_method));
    // With no high-noise steps, the high-noise method and eta are left unresolved and may still
    // hold their "unset" markers.
    if (high_noise_sample_steps >= 1) {
        if (high_noise_sample_method == SAMPLE_METHOD_COUNT) {
            high_noise_sample_method = default_sample_method(engine);
        }
        high_noise_eta = resolve_eta(engine, high_noise_eta, high_noise_sample_method);
        LOG_INFO("sampling(high noise) using %s method", method_display_name(high_noise_sample_method));
    }
}

std::vector<float> make_hires_sigma_schedule(TavrinGGML* engine, const tavrin_hires_params_t& hires,
                                             const tavrin_sample_params_t& sp, sample_method_t sample_method,
                                             int fallback_steps, int seq_len, int* scheduler_steps) {
    // Cleared up front so that the empty return further down reports 0 steps.
    if (scheduler_steps != nullptr) {
        *scheduler_steps = 0;
    }
    if (hires.custom_sigmas_count >= 1 && hires.custom_sigmas != nullptr) {
        if (scheduler_steps != nullptr) {
            *scheduler_steps = hires.custom_sigmas_count - 1;
        }
        return std::vector<float>(hires.custom_sigmas, hires.custom_sigmas + hires.custom_sigmas_count);
    }
    const int steps = std::max(hires.steps > 0 ? hires.steps : fallback_steps, 1);
    // steps / strength can be large for a tiny strength: the schedule stays within the step limit.
    const float ratio = static_cast<float>(steps) / hires.denoising_strength;
    // Lengthens the schedule so that its tail has about the wanted number of steps: 20 steps at
    // strength 0.5 need a schedule of 40. The cap of 1e9 keeps the float within int range for the
    // cast, and a non-finite ratio falls back to 1.
    const int full = std::clamp(std::isfinite(ratio) ? static_cast<int>(std::min(ratio, 1e9f)) : 1, 1, kMaxSampleSteps);
    const scheduler_t scheduler =
        sp.scheduler == SCHEDULER_COUNT ? default_scheduler(engine, sample_method) : sp.scheduler;
    const std::vector<float> schedule = engine->denoiser()->get_sigmas(static_cast<uint32_t>(full), seq_len, scheduler,
                                                                       engine->version(), sp.extra_sample_args);
    // Continuing the example, k is 20 and `first` is 40 - 1 - 20 = 19, so a schedule of 41 sigmas
    // leaves 22 values, or 21 steps. At strength 1 the limit of full - 1 applies, `first` becomes
    // 0 and the whole schedule is used.
    const int k = std::min(static_cast<int>(hires.denoising_strength * static_cast<float>(full)), full - 1);
    const int first = full - 1 - k;
    // Also covers a scheduler that returns fewer sigmas than requested. Callers have to treat an
    // empty result as failure.
    if (schedule.empty() || first < 0 || static_cast<size_t>(first) >= schedule.size()) {
        return {};
    }
    if (scheduler_steps != nullptr) {
        *scheduler_steps = full;
    }
    return std::vector<float>(schedule.begin() + first, schedule.end());
}

}  // namespace tavrin::pipeline
