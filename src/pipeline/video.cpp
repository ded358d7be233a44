// The video pipeline: the AnimateDiff route through the image pipeline, and the main route's stage
// order, the two-expert sigma split, trimming, cancellation and results. The stages are
// video_conditioning.cpp and video_decode.cpp; the sampling run is TavrinGGML::sample.
#include "pipeline/video.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_numeric.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"
#include "pipeline/ltx_upscale.h"
#include "pipeline/video_audio_latent.h"
#include "runtime/image_preprocess.h"

namespace tavrin::pipeline {

namespace {

// The configuration pointer is tested before it is read. An SD 1.x model without the motion module
// gives false here and is refused later by generate_video.
bool animatediff_model(const TavrinGGML* engine) {
    return version_traits(engine->version()).video.animatediff_base && engine->model_config() != nullptr &&
           engine->model_config()->motion_module_loaded;
}

// SD 1.x with a motion module: an image request whose batch is the frames of one clip.
bool animatediff_route(TavrinGGML* engine, const tavrin_vid_gen_params_t& p, tavrin_image_t** frames_out,
                       int* frame_count_out, int* fps_out) {
    LOG_INFO("AnimateDiff dispatch: %d frames, %dx%d", p.video_frames, p.width, p.height);
    // Written before the frame check, so the caller gets it even when the request is refused.
    // Values below 2 are reported as 1, while 24 stays 24.
    if (fps_out != nullptr) {
        *fps_out = p.fps < 2 ? 1 : p.fps;
    }
    if (p.video_frames < 1) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "AnimateDiff: --video-frames must be >= 1");
        return false;
    }
    int frames = p.video_frames;
    // Too long a clip is shortened and not refused, so the caller must read the returned frame
    // count instead of relying on the number it asked for.
    if (frames > kAnimateDiffMaxFrames) {
        LOG_WARN("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32");
        frames = kAnimateDiffMaxFrames;
    }
    tavrin_img_gen_params_t image;
    // Fills in the defaults first, so fields that are not assigned below hold defined values.
    tavrin_img_gen_params_init(&image);
    image.loras = p.loras;
    image.lora_count = p.lora_count;
    image.prompt = p.prompt;
    image.negative_prompt = p.negative_prompt;
    image.clip_skip = p.clip_skip;
    image.init_image = p.init_image;
    image.width = p.width;
    image.height = p.height;
    image.sample_params = p.sample_params;
    image.strength = p.strength;
    image.seed = p.seed;
    image.vae_tiling_params = p.vae_tiling_params;
    image.cache = p.cache;
    image.hires = p.hires;
    image.circular_x = p.circular_x;
    image.circular_y = p.circular_y;
    image.image_preprocess = p.image_preprocess;
    // The clip is one batch entry; its length travels through the engine setting below and not
    // through this count.
    image.batch_count = 1;
    image.control_strength = 1.0f;
    image.qwen_image_layers = 0;
    // The setting lives on the engine and outlasts this call. If it stayed set, the next plain
    // image request would be treated as a clip.
    engine->generation_settings().animatediff_video_frames = frames;
    struct Reset {
        TavrinGGML* engine;
        // Runs on return and also when generate_image throws, so the setting is 0 again in both
        // cases.
        ~Reset() { engine->generation_settings().animatediff_video_frames = 0; }
    } reset{engine};
    // The result is computed before the reset object is destroyed, so the setting holds for the
    // whole generation.
    return generate_image(engine, &image, frames_out, frame_count_out, nullptr);
}

// Why the loaded model cannot make a video in this build, or null.
const char* unbuilt_video_conditioning(TavrinVersion v) {
    // The returned text is a string literal, so the caller may keep the pointer without freeing
    // it.
    switch (version_traits(v).video.conditioning) {
        case VideoConditioning::svd_unbuilt:
            // Its image conditioning (concat latent, image embedding, added vector) has no stage here:
            // sampling without it would render noise.
            return "SVD video conditioning (concat latent, image embedding and added vector) is not built in this "
                   "version";
        default:
            return nullptr;
    }
}

// The LTX latent spatial upscale is the only hires step of a video; it needs an LTX model, the
// "Model" upscaler and the upsampler's path.
bool refuse_video_hires(TavrinVersion version, const GenerationRequest& request) {
    // True means the request was refused and the reason reported. False covers both no upscale at
    // all and an upscale that can run.
    if (!request.hires.enabled) {
        return false;
    }
    // The tests go from model to upscaler to path, and the first that fails gives the only
    // message. The null test on the path must precede the look at its first character.
    if (!version_traits(version).video.latent_upscale) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "LTX latent spatial upscale is only supported for LTX video models");
    } else if (request.hires.upscaler != TAVRIN_HIRES_UPSCALER_MODEL) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "LTX latent spatial upscale currently requires hires upscaler MODEL");
    } else if (request.hires.model_path == nullptr || request.hires.model_path[0] == '\0') {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
               "LTX latent spatial upscale is enabled but hires model path was not provided");
    } else {
        return false;
    }
    return true;
}

// The prompt conditions with the family's inputs: concat latent, CLIP features, references and
// the speech window. T5 and the LLM conditioners zero only the padded positions of the context.
std::optional<ImageConditions> video_conditions(TavrinGGML* engine, const GenerationRequest& request,
                                                PreparedLatents& latents) {
    ConditionerParams cp;
    cp.text = request.prompt;
    cp.clip_skip = request.clip_skip;
    cp.width = -1;
    cp.height = -1;
    cp.zero_out_masked = true;
    // These point into latents, which must stay unchanged while the conditioner runs.
    cp.ref_images = &latents.ref_images;
    cp.media_items = &latents.ref_media;
    const int64_t start = tavrin::now_ms();
    // Takes the encoded text by value and adds the request's shared inputs. Using it for both
    // prompts makes the positive and negative conditions differ in their text alone, which is what
    // guidance compares.
    auto with_inputs = [&](TavrinCondition c) {
        c.c_concat = latents.concat_latent;
        c.c_vector = latents.clip_vision_output;
        if (version_traits(engine->version()).video.speech) {
            c.ref_latents = latents.ref_latents;
            // Without a driving clip the condition list is left as the text encoder returned it.
            if (!latents.audio_embedding.empty()) {
                c.conditions = {latents.audio_embedding};
            }
        }
        // MiniMax-H3: keyframe or reference latents, the reference clips' latents, the slot table
        // and each keyframe's video frame.
        if (version_traits(engine->version()).video.conditioning == VideoConditioning::minimax_h3) {
            c.ref_latents = latents.ref_latents;
            c.conditions = latents.ref_audio_latents;
            // The slot table is rebuilt from scratch, one entry per reference slot and in the same
            // order, so nothing the encoder may have put there remains.
            c.reference_blocks.clear();
            for (const ReferenceSlot& slot : latents.ref_slots) {
                c.reference_blocks.push_back({slot.kind, slot.latent_index, slot.audio_index});
            }
            if (!latents.keyframe_frames.empty()) {
                // One index per keyframe: keyframes at video frames 0 and 48 give a tensor of
                // length 2 holding 0 and 48.
                c.frame_indices = tavrin::Tensor<int>({static_cast<int64_t>(latents.keyframe_frames.size())});
                std::copy(latents.keyframe_frames.begin(), latents.keyframe_frames.end(), c.frame_indices.data());
            }
        }
        return c;
    };
    ImageConditions out;
    TavrinCondition cond = engine->get_learned_condition(cp);
    if (cond.empty()) {
        LOG_ERROR("failed to encode video prompt");
        return std::nullopt;
    }
    // Checked on the bare text condition, so the message can name the prompt that produced the bad
    // value.
    if (!check_conditioning_finite("prompt", cond)) {
        return std::nullopt;
    }
    out.cond = with_inputs(std::move(cond));
    // The high-noise expert may guide where the main one does not: its negative is needed then too.
    if (request.use_uncond || request.use_high_noise_uncond) {
        // The parameters are reused with only the text replaced, so the negative prompt is encoded
        // with the same references and options as the positive one.
        cp.text = request.negative_prompt;
        TavrinCondition uncond = engine->get_learned_condition(cp);
        if (uncond.empty()) {
            LOG_ERROR("failed to encode negative video prompt");
            return std::nullopt;
        }
        if (!check_conditioning_finite("negative prompt", uncond)) {
            return std::nullopt;
        }
        out.uncond = with_inputs(std::move(uncond));
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", tavrin::seconds_since(start));
    return out;
}

// The arguments of the main pass; the high-noise pass changes runner, guidance and method.
TavrinGGML::SampleArgs main_pass_args(TavrinGGML* engine, const GenerationRequest& request, const SamplePlan& plan,
                                      const PreparedLatents& latents, const ImageConditions& conditions) {
    TavrinGGML::SampleArgs args;
    args.runner = engine->runners().diffusion();
    args.final_pass = true;
    args.x = latents.init_latent;
    args.cond = conditions.cond;
    // Otherwise uncond stays empty, and the sampling run then treats the negative pass as absent
    // even if one was encoded for the high-noise expert.
    if (request.use_uncond) {
        args.uncond = conditions.uncond;
    }
    // A strength of 0 keeps the ControlNet out of the run, whether or not one is loaded.
    args.control_strength = 0.0f;
    // The resolved values: the timestep shift is refused outside SDXL, the guidance completed.
    args.guidance = request.guidance;
    args.shifted_timestep = request.shifted_timestep;
    args.eta = plan.eta;
    args.sample_method = plan.sample_method;
    args.extra_sample_args = plan.extra_sample_args;
    args.is_flow_denoiser = engine->is_flow_denoiser();
    // The full schedule is only the default: sample_video cuts it when two experts share the
    // steps, and the refine pass replaces it.
    args.sigmas = plan.sigmas;
    args.denoise_mask = latents.denoise_mask;
    args.vace_context = latents.vace_context;
    args.vace_strength = request.vace_strength;
    args.audio_latent_frames = latents.audio_latent_frames;
    args.fps = static_cast<float>(request.fps);
    args.cache_params = request.cache_params;
    args.first_pass = true;
    args.video_positions = latents.video_positions;
    return args;
}

// The high-noise pass on sigmas 0..n, then the main pass on n..end from its result (the noise is
// drawn once). Empty after a logged failure.
tavrin::Tensor<float> sample_video(TavrinGGML* engine, const GenerationRequest& request, const SamplePlan& plan,
                                   const PreparedLatents& latents, const ImageConditions& conditions) {
    // The lower bound of 1 prevents a division by zero. The three sizes serve the log lines only;
    // a width of 832 with a factor of 8 is logged as 104.
    const int f = std::max(request.vae_scale_factor, 1);
    const int w = request.width / f;
    const int h = request.height / f;
    const int t = latents.init_latent.dim() >= 3 ? static_cast<int>(latents.init_latent.shape()[2]) : 1;
    TavrinGGML::SampleArgs args = main_pass_args(engine, request, plan, latents, conditions);
    // Drawn from the generator that main_route seeded. In a two-expert run it is used by whichever
    // pass comes first.
    args.noise = tavrin::randn(latents.init_latent.shape(), engine->rng());
    const int n = plan.high_noise_sample_steps;
    if (n > 0) {
        // At least one step must remain for the main expert. With 9 sigmas, so 8 steps, n = 7
        // passes because 8 is less than 9, and n = 8 is refused.
        if (static_cast<size_t>(n) + 1 >= plan.sigmas.size()) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "the high-noise expert takes %d of the %zu steps: none is left", n,
                   plan.sigmas.size() - 1);
            return {};
        }
        if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
            LOG_ERROR("cancelling generation before high-noise sampling");
            return {};
        }
        LOG_VERBOSE("sample(high noise) %dx%dx%d", w, h, t);
        // Copied after the noise is set and before args is changed, so this pass gets the noise,
        // the original latent and the first-pass flag.
        TavrinGGML::SampleArgs high = args;
        high.runner = engine->runners().high_noise_diffusion();
        // Leaves the result in the noisy scaling of its last sigma, ready for the main expert to
        // continue.
        high.final_pass = false;
        // Set apart from args.uncond, because either expert may guide while the other does not.
        high.uncond = request.use_high_noise_uncond ? conditions.uncond : TavrinCondition();
        high.guidance = request.high_noise_guidance;
        high.eta = plan.high_noise_eta;
        high.sample_method = plan.high_noise_sample_method;
        high.extra_sample_args = plan.high_noise_extra_sample_args;
        // Both passes include sigma n, since one ends where the other begins. With 9 sigmas and n
        // = 3 this list has 4 entries and 3 steps, the main one 6 entries and 5 steps, 8 steps
        // together.
        high.sigmas.assign(plan.sigmas.begin(), plan.sigmas.begin() + n + 1);
        const int64_t start = tavrin::now_ms();
        args.x = engine->sample(high);
        if (args.x.empty()) {
            LOG_ERROR("sampling(high noise) failed after %.2fs", tavrin::seconds_since(start));
            return {};
        }
        // With empty noise the run takes args.x as its noisy start. Keeping the tensor would add
        // the same noise a second time.
        args.noise = {};
        args.sigmas.assign(plan.sigmas.begin() + n, plan.sigmas.end());
        args.first_pass = false;
        LOG_INFO("sampling(high noise) completed, taking %.2fs", tavrin::seconds_since(start));
    }
    // Reached with and without a high-noise pass, so a cancel that arrived between the two experts
    // is noticed before the main model starts.
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before sampling");
        return {};
    }
    LOG_VERBOSE("sample %dx%dx%d", w, h, t);
    const int64_t start = tavrin::now_ms();
    tavrin::Tensor<float> latent = engine->sample(args);
    if (latent.empty()) {
        LOG_ERROR("sampling failed after %.2fs", tavrin::seconds_since(start));
        return {};
    }
    LOG_INFO("sampling completed, taking %.2fs", tavrin::seconds_since(start));
    return latent;
}

// After the main pass of an LTX request with the upscale: the latent through the upsampler, the
// upscaled request's size and frames from it, the audio latent fitted to the new length, then the
// refine pass from new noise on the hires sigmas with the images encoded again at the new size.
// Empty after a logged failure.
tavrin::Tensor<float> upscale_and_refine(TavrinGGML* engine, const tavrin_vid_gen_params_t& params,
                                         const SamplePlan& plan, const ImageConditions& conditions,
                                         GenerationRequest& upscaled, PreparedLatents& latents,
                                         tavrin::Tensor<float> latent) {
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before latent upscale");
        return {};
    }
    int64_t start = tavrin::now_ms();
    // The audio length goes along with the latent, which may carry packed audio next to the video.
    latent = upscale_ltx_spatial_video_latent(engine, upscaled.hires.model_path, latent, latents.audio_latent_frames);
    if (latent.empty()) {
        return {};
    }
    LOG_INFO("LTX latent spatial upscale completed, taking %.2fs", tavrin::seconds_since(start));
    const int f = std::max(upscaled.vae_scale_factor, 1);
    // A copy of the shape, because latent may be repacked below while the later steps still need
    // the upsampler's video size.
    const tavrin::Shape s = latent.shape();
    // The pixel size follows the latent that came out, not the requested one: 48 latent columns
    // with a factor of 32 give a width of 1536.
    upscaled.width = static_cast<int32_t>(s[0] * f);
    upscaled.height = static_cast<int32_t>(s[1] * f);
    // Appended frames are conditions and not part of the clip, so they are left out before
    // converting to video frames.
    const int latent_frames = static_cast<int>(s[2] - latents.appended_latent_frames);
    const int frames = engine->latent_frames_to_video_frames(latent_frames);
    if (frames != upscaled.frames) {
        LOG_INFO("LTX latent upsampler output latent frames %d, frames %d -> %d", latent_frames, upscaled.frames,
                 frames);
        // The decode and the audio length are taken from the upscaled request, so it has to carry
        // the corrected frame count.
        upscaled.frames = frames;
    }
    const int64_t channels = engine->get_latent_channel();
    if (packs_audio(engine) && latents.audio_latent_frames > 0) {
        const int want = ltx_audio_latent_frames(upscaled.frames, upscaled.fps);
        if (want != latents.audio_latent_frames) {
            // More entries on axis 3 than the video channels means the audio is packed into the
            // latent. Otherwise the audio latent from the preparation is used.
            const tavrin::Tensor<float> audio =
                s[3] > channels ? unpack_ltx_audio_latent(latent, latents.audio_latent_frames, channels)
                                : latents.audio_latent;
            const tavrin::Tensor<float> resized = resize_ltx_audio_latent(audio, want);
            // Either tensor may be empty: the first when unpacking gave nothing, the second when
            // resizing did.
            if (resized.empty() || audio.empty()) {
                LOG_ERROR("failed to resize LTX audio latent for latent upscale: %d -> %d", latents.audio_latent_frames,
                          want);
                return {};
            }
            LOG_INFO("LTX audio latent length adjusted for latent upscale: %d -> %d", latents.audio_latent_frames,
                     want);
            // Only the video channels are kept before packing, so the old audio is replaced and
            // not joined by the new one. The stored length must change along with it, because
            // decode_packed_audio unpacks by that number.
            latent = pack_audio_video_latent(latent.slice(3, 0, channels), resized);
            latents.audio_latent = resized;
            latents.audio_latent_frames = want;
        }
    }
    const tavrin_hires_params_t& hires = upscaled.hires;
    // A target of 0 counts as not given. A mismatch only causes a warning, since the upsampler
    // alone determines the size.
    if ((hires.target_width > 0 || hires.target_height > 0) &&
        (hires.target_width != upscaled.width || hires.target_height != upscaled.height)) {
        LOG_WARN("LTX latent spatial upsampler output is %dx%d; ignoring hires target %dx%d", upscaled.width,
                 upscaled.height, hires.target_width, hires.target_height);
    }
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before latent upscale refine");
        return {};
    }
    tavrin::Tensor<float> mask;
    tavrin::Tensor<float> positions;
    // Provides the mask and positions for the new size. It receives the latent too and therefore
    // runs before the latent is copied into the arguments.
    if (!apply_ltxv_refine_conditioning(engine, params, upscaled, latents, latent, mask, positions)) {
        return {};
    }
    TavrinGGML::SampleArgs args = main_pass_args(engine, upscaled, plan, latents, conditions);
    // main_pass_args fills in the values prepared for the first pass. The fields that depend on
    // the new size or schedule are overwritten from here on.
    args.x = latent;
    // Must have the upscaled latent's shape, so the first pass's noise cannot be reused. This draw
    // comes after that one in the same seeded generator, so their order affects the result.
    args.noise = tavrin::randn(latent.shape(), engine->rng());
    int scheduler_steps = 0;
    // The sequence length covers one frame's tokens times all latent frames, appended ones
    // included, because the network processes those as well.
    const int seq_len = engine->get_image_seq_len(upscaled.width, upscaled.height) * static_cast<int>(s[2]);
    args.sigmas = make_hires_sigma_schedule(engine, hires, params.sample_params, plan.sample_method, plan.sample_steps,
                                            seq_len, &scheduler_steps);
    // One step needs two levels, its start and its target, so a shorter schedule could not refine
    // anything.
    if (args.sigmas.size() < 2) {
        LOG_ERROR("LTX latent spatial upscale refine: no sigma schedule");
        return {};
    }
    // Resolved again from the original parameters in place of the plan's value.
    args.eta = resolve_eta(engine, params.sample_params.eta, plan.sample_method);
    args.denoise_mask = mask;
    args.video_positions = positions;
    args.vace_context = {};
    // The preview logic receives this flag and can tell the refine pass from the opening one.
    args.first_pass = false;
    LOG_VERBOSE("sample(latent upscale) %dx%dx%d", (int)s[0], (int)s[1], (int)s[2]);
    LOG_INFO(
        "LTX latent spatial upscale refine: scheduler_steps=%d, denoising_strength=%.2f, sampler=%s, "
        "sigma_sched_size=%zu%s",
        scheduler_steps, hires.denoising_strength, tavrin_sample_method_name(plan.sample_method), args.sigmas.size(),
        hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
    start = tavrin::now_ms();
    tavrin::Tensor<float> refined = engine->sample(args);
    if (refined.empty()) {
        LOG_ERROR("sampling(latent upscale) failed after %.2fs", tavrin::seconds_since(start));
        return {};
    }
    LOG_INFO("sampling(latent upscale) completed, taking %.2fs", tavrin::seconds_since(start));
    return refined;
}

}  // namespace

// Removes frames that served only as conditions from axis 2, the time axis. With 20 latent frames,
// 3 appended, 2 leading and no explicit kept count, the first cut leaves 0 to 16 and the second 2
// to 16, so 15 remain.
tavrin::Tensor<float> trim_video_latent(tavrin::Tensor<float> latent, const PreparedLatents& latents) {
    if (latent.dim() < 3) {
        return latent;
    }
    if (latents.appended_latent_frames > 0) {
        const int64_t count = latent.shape()[2];
        // An explicit kept count wins over subtracting the appended frames. It is measured from
        // the untrimmed start, which is why the tail is cut before the leading frames.
        const int64_t end =
            latents.kept_latent_frames >= 1 ? latents.kept_latent_frames : count - latents.appended_latent_frames;
        // The clamp keeps the end inside the latent, for instance when more frames are recorded as
        // appended than it holds.
        latent = latent.slice(2, 0, std::clamp<int64_t>(end, 0, count));
    }
    if (latents.leading_latent_frames > 0) {
        // Read again because the first cut may have shortened the latent. The minimum below turns
        // too large a leading count into an empty range and not one past the end.
        const int64_t count = latent.shape()[2];
        latent = latent.slice(2, std::min(latents.leading_latent_frames, count), count);
    }
    return latent;
}

namespace {

// A copy of the driving clip as the speech-to-video track; null when there is none.
tavrin_audio_t* s2v_output_audio(const TavrinGGML* engine, const tavrin_vid_gen_params_t& p) {
    // The count is tested before the first element is touched, so a request without clips never
    // reads the array.
    if (!version_traits(engine->version()).video.speech || p.ref_audios_count < 1 || p.ref_audios[0].data == nullptr) {
        return nullptr;
    }
    const tavrin_audio_t& clip = p.ref_audios[0];
    auto* audio = static_cast<tavrin_audio_t*>(std::malloc(sizeof(tavrin_audio_t)));
    // The sample count is per channel: 16000 samples in 2 channels take 16000 * 2 * 4 = 128000
    // bytes.
    const size_t bytes = static_cast<size_t>(clip.sample_count) * clip.channels * sizeof(float);
    // At least one byte is requested, because malloc(0) may return null and an empty clip would
    // then look like exhausted memory.
    float* data = audio != nullptr ? static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1)) : nullptr;
    if (data == nullptr) {
        // Covers both failures: the struct is freed if only the samples could not be allocated,
        // and freeing null does nothing. The video then goes on without this track.
        std::free(audio);
        LOG_DEBUG("s2v output audio copy failed (out of memory)");
        return nullptr;
    }
    std::memcpy(data, clip.data, bytes);
    *audio = clip;
    // The struct copy also brought over the caller's sample pointer. It must be replaced, or the
    // track would share and later release the caller's buffer.
    audio->data = data;
    LOG_DEBUG("s2v output audio: %u Hz, %u channels, %llu samples", audio->sample_rate, audio->channels,
              (unsigned long long)audio->sample_count);
    return audio;
}

// The speech-to-video track is cut to the video's length: frames / fps seconds.
void match_audio_to_video(tavrin_audio_t* audio, int frames, int fps) {
    if (audio == nullptr || fps < 1) {
        return;
    }
    // The division is done in double, so fractions of a second survive: 81 frames at 16 fps last
    // 5.0625 s, which at 16000 Hz is 81000 samples.
    const auto matched = static_cast<uint64_t>(static_cast<double>(frames) / fps * audio->sample_rate);
    LOG_DEBUG("s2v audio truncate: %llu samples -> %llu (video %llu frames @ %d fps)",
              (unsigned long long)audio->sample_count, (unsigned long long)matched, (unsigned long long)frames, fps);
    // The track is only ever shortened. A clip shorter than the video keeps its length, and a
    // computed length of 0 is ignored. The buffer keeps its size; just the count changes.
    if (matched > 0 && matched < audio->sample_count) {
        audio->sample_count = matched;
    }
}

// Holds the track until it is handed over, so each early return after its creation frees it.
// Whoever takes the pointer must set the member to null. Pass it by reference, since a copy would
// free the same track again.
struct AudioOwner {
    tavrin_audio_t* audio = nullptr;
    ~AudioOwner() { free_tavrin_audio(audio); }
};

// The audio-video families' track: the audio latent out of the sampled latent, decoded by the audio
// autoencoder. Without an autoencoder, or when the decode fails, the video goes on silent; false
// only when everything was cancelled.
bool decode_packed_audio(TavrinGGML* engine, const PreparedLatents& latents, const tavrin::Tensor<float>& latent,
                         AudioOwner& audio) {
    if (!packs_audio(engine) || latents.audio_latent_frames < 1) {
        return true;
    }
    // The missing decoder is no error: true lets the caller go on to the video frames.
    if (engine->runners().audio_vae() == nullptr) {
        LOG_INFO("no audio autoencoder is loaded: the video has no sound");
        return true;
    }
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before audio decode");
        return false;
    }
    const int64_t start = tavrin::now_ms();
    // Needs the untrimmed latent. The audio shares the time axis with the video channels, so
    // cutting frames first would cut audio data too.
    const tavrin::Tensor<float> audio_latent = unpack_audio_latent(engine, latent, latents.audio_latent_frames);
    if (!audio_latent.empty()) {
        const tavrin::Shape& s = audio_latent.shape();
        LOG_VERBOSE("decode audio latent %dx%dx%dx%d", (int)s[0], (int)s[1], (int)s[2], (int)s[3]);
        const tavrin::Tensor<float> decoded = engine->decode_ltx_audio_latent(audio_latent);
        if (decoded.empty()) {
            LOG_WARN("audio latent decode failed; continuing with silent video output");
        } else {
            // Releases whatever track the owner already holds before the pointer is overwritten.
            free_tavrin_audio(audio.audio);
            audio.audio = make_tavrin_audio(engine, decoded);
        }
    }
    LOG_INFO("decoding audio latent completed, taking %.2fs", tavrin::seconds_since(start));
    return true;
}

bool main_route(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, tavrin_image_t** frames_out,
                int* frame_count_out, tavrin_audio_t** audio_out, int* fps_out) {
    // Drops a cancel left over from an earlier request. One that arrives after this line is seen
    // by the checks between the stages.
    engine->reset_cancel_flag();
    const int64_t total_start = tavrin::now_ms();
    engine->generation_settings().vae_tiling = params.vae_tiling_params;
    engine->apply_circular_axes(params.circular_x, params.circular_y);
    GenerationRequest request(engine, &params);
    if (!request.ok) {
        return false;
    }
    tavrin::ImagePreprocessor preprocessor(params.image_preprocess);
    // The caller's struct is const, so the preprocessor works on a copy. The latent preparation
    // receives both, the prepared inputs and the original parameters.
    tavrin_vid_gen_params_t copy = params;
    if (!preprocessor.prepare_inputs(copy, request.width, request.height)) {
        return false;
    }
    if (fps_out != nullptr) {
        *fps_out = request.fps;
    }
    // Placed before the LoRAs, encoders and sampling, so an impossible upscale costs no model
    // work.
    if (refuse_video_hires(engine->version(), request)) {
        return false;
    }
    // Both generators start from the same seed, and this must happen before anything draws noise;
    // otherwise equal requests would give different videos.
    engine->rng()->manual_seed(static_cast<uint64_t>(request.seed));
    engine->sampler_rng()->manual_seed(static_cast<uint64_t>(request.seed));
    engine->set_flow_shift(copy.sample_params.flow_shift);
    if (!engine->apply_loras(copy.loras, copy.lora_count)) {
        return false;
    }
    engine->reset_generation_extensions();
    SamplePlan plan(engine, &copy, request);
    if (!plan.ok) {
        return false;
    }
    // Must precede the conditions, which take the concat latent, references and keyframe table
    // from its result.
    std::optional<PreparedLatents> latents = prepare_video_latents(engine, copy, request, &params);
    if (!latents.has_value()) {
        return false;
    }
    std::optional<ImageConditions> conditions = video_conditions(engine, request, *latents);
    if (!conditions.has_value()) {
        return false;
    }
    LOG_INFO("generate_video %dx%dx%d%s", request.width, request.height, request.frames,
             request.hires.enabled ? " -> LTX latent spatial upscale" : "");
    const int64_t latent_start = tavrin::now_ms();
    tavrin::Tensor<float> latent = sample_video(engine, request, plan, *latents, *conditions);
    if (latent.empty()) {
        return false;
    }
    // Starts as a copy, so without the upscale it equals the request and the decode below can use
    // it in either case.
    GenerationRequest upscaled = request;
    if (request.hires.enabled) {
        // Also updates upscaled and latents, which the audio decode, the trimming and the video
        // decode then read at their new sizes.
        latent = upscale_and_refine(engine, copy, plan, *conditions, upscaled, *latents, std::move(latent));
        if (latent.empty()) {
            return false;
        }
    }
    LOG_INFO("generating latent video completed, taking %.2fs", tavrin::seconds_since(latent_start));
    // Created only after sampling has succeeded. From here on the owner frees the track on each
    // failing path.
    AudioOwner audio{s2v_output_audio(engine, copy)};
    if (!decode_packed_audio(engine, *latents, latent, audio)) {
        return false;
    }
    // Must follow the audio decode, which needs the full time axis, and precede the video decode,
    // so condition frames never become pictures.
    latent = trim_video_latent(std::move(latent), *latents);
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation before video decode");
        return false;
    }
    int count = 0;
    tavrin_image_t* frames = decode_video_outputs(engine, upscaled, latent, &count);
    LOG_DEBUG("decode_video_outputs returned %s", frames != nullptr ? "frames" : "nullptr (failed)");
    if (frames == nullptr) {
        return false;
    }
    engine->lora_stat();
    LOG_INFO("generate_video completed in %.2fs", tavrin::seconds_since(total_start));
    // Uses the number of frames really decoded, which may differ from the requested one. It
    // applies to whichever track the owner holds.
    match_audio_to_video(audio.audio, count, request.fps);
    if (frames_out != nullptr) {
        *frames_out = frames;
        // The count is written only together with the frames, so a caller that passes no frame
        // pointer keeps the 0 set by generate_video.
        if (frame_count_out != nullptr) {
            *frame_count_out = count;
        }
    } else {
        // Nobody takes the frames in this case, so they are released here.
        free_tavrin_images(frames, count);
    }
    if (audio_out != nullptr) {
        *audio_out = audio.audio;
        // Ownership moves to the caller; without this line the owner would free the track on
        // return. If no audio pointer was passed, the owner does release it.
        audio.audio = nullptr;
    }
    return true;
}

}  // namespace

// Checks a request from the version and size multiple alone, without an engine, so problems that
// depend on loaded models show up only in generate_video.
bool check_video_request(TavrinVersion version, int size_multiple, const tavrin_vid_gen_params_t& params) {
    if (version_traits(version).video.animatediff_base) {
        return true;  // the AnimateDiff route runs the request as images, checked on that way
    }
    const GenerationRequest request(&params, size_multiple);
    if (!request.ok) {
        return false;
    }
    tavrin::ImagePreprocessor preprocessor(params.image_preprocess);
    // The preprocessor's own options are tested first, and the inputs are only validated, not
    // converted.
    if (!preprocessor.ok() || !preprocessor.validate_inputs(params)) {
        return false;
    }
    // The helper returns true for a refusal, hence the negation.
    return !refuse_video_hires(version, request);
}

bool generate_video(TavrinGGML* engine, const tavrin_vid_gen_params_t* params, tavrin_image_t** frames_out,
                    int* frame_count_out, tavrin_audio_t** audio_out, int* fps_out) {
    // The outputs are cleared before any check, so after a failure the frame and audio pointers
    // are null and the count is 0 unless a route had already written them.
    if (frames_out != nullptr) {
        *frames_out = nullptr;
    }
    if (frame_count_out != nullptr) {
        *frame_count_out = 0;
    }
    if (audio_out != nullptr) {
        *audio_out = nullptr;
    }
    if (fps_out != nullptr) {
        *fps_out = 0;
    }
    if (engine == nullptr || params == nullptr) {
        return false;
    }
    // Exceptions from either route end here and become false, so the caller needs no handlers of
    // its own.
    try {
        // Has to come first: the next test refuses the same model family when its motion module is
        // missing, with a message that says so.
        if (animatediff_model(engine)) {
            return animatediff_route(engine, *params, frames_out, frame_count_out, fps_out);
        }
        const TavrinVersion v = engine->version();
        if (version_traits(v).video.animatediff_base) {
            REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "%s makes videos only with an AnimateDiff motion module",
                   version_traits(v).name);
            return false;
        }
        // Ordered after the AnimateDiff test, so that family gets the more specific message and
        // this one is left for other image models.
        if (!version_traits(v).video.only) {
            REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE,
                   "%s makes images; videos need a video model or an SD 1.x model with an AnimateDiff motion module",
                   version_traits(v).name);
            return false;
        }
        // Asked last, once the model is known to be a video model, and still before the main route
        // changes any engine state.
        if (const char* reason = unbuilt_video_conditioning(engine->version())) {
            REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "%s", reason);
            return false;
        }
        return main_route(engine, *params, frames_out, frame_count_out, audio_out, fps_out);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must stand first or the general
        // one would catch it.
        LOG_ERROR("generate_video failed: out of memory");
    } catch (const std::exception& e) {
        LOG_ERROR("generate_video failed: %s", e.what());
    }
    return false;
}

}  // namespace tavrin::pipeline
