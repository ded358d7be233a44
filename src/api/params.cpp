// Initialisers and text dumps of the C interface records.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/log.h"
#include "tavrin.h"

namespace {

// Marks a float setting the caller has not chosen. Infinity is used because zero and negative
// numbers can be passed as ordinary values; the dumps test for it with isfinite or isinf.
constexpr float kUnset = std::numeric_limits<float>::infinity();

// Passing a null pointer to a %s conversion is undefined, so optional strings go through here
// before they are formatted.
const char* text_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

const char* yes_no(bool b) {
    return b ? "true" : "false";
}

// One formatted line appended to `out`.
void append(std::string& out, const char* fmt, ...) TAVRIN_PRINTF_FORMAT(2, 3);
// Formats in two passes: the first only measures, the second writes into the grown string, so a
// long prompt or path is not cut off.
void append(std::string& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs its own copy, taken before the
    // first vsnprintf. Both lists must be ended, including when nothing is written.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    // A negative result is a formatting error and zero is empty text; either way the string stays
    // as it was.
    if (n > 0) {
        const size_t old = out.size();
        // One extra byte makes room for the terminator vsnprintf writes, and the last resize
        // removes it again. With 2 characters present and 3 to add, the string grows to 6, is
        // filled from offset 2, then shrinks to 5.
        out.resize(old + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, fmt, copy);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(copy);
}

// The dump as a malloc'd C string; null when the allocation fails.
char* to_malloc_string(const std::string& s) {
    char* buf = static_cast<char*>(std::malloc(s.size() + 1));
    if (buf != nullptr) {
        // Copies size() + 1 bytes so that the terminator comes along.
        std::memcpy(buf, s.c_str(), s.size() + 1);
    }
    return buf;
}

// Builds the one-line form shared by tavrin_sample_params_to_str and the image dump. It has no
// trailing newline; the image dump adds its own.
std::string sample_params_text(const tavrin_sample_params_t& p) {
    // An unset img_cfg is shown as the txt_cfg value. Straight after tavrin_sample_params_init,
    // txt_cfg is 7 and img_cfg is infinite, so both print as 7.00. The eta and flow_shift fields
    // get no such treatment and print as inf while unset.
    const float img_cfg = std::isfinite(p.guidance.img_cfg) ? p.guidance.img_cfg : p.guidance.txt_cfg;
    std::string out;
    append(out,
           "(txt_cfg: %.2f, img_cfg: %.2f, distilled_guidance: %.2f, slg.layer_count: %zu, slg.layer_start: %.2f, "
           "slg.layer_end: %.2f, slg.scale: %.2f, scheduler: %s, sample_method: %s, sample_steps: %d, eta: %.2f, "
           "shifted_timestep: %d, flow_shift: %.2f, extra_sample_args: %s)",
           p.guidance.txt_cfg, img_cfg, p.guidance.distilled_guidance, p.guidance.slg.layer_count,
           p.guidance.slg.layer_start, p.guidance.slg.layer_end, p.guidance.slg.scale,
           tavrin_scheduler_name(p.scheduler), tavrin_sample_method_name(p.sample_method), p.sample_steps, p.eta,
           p.shifted_timestep, p.flow_shift, text_or_empty(p.extra_sample_args));
    return out;
}

// A null mode and an empty one are treated alike. The text points the reader to the older boolean
// flags, which the context dump prints as separate lines.
const char* mode_or_legacy(const char* mode) {
    return mode == nullptr || mode[0] == '\0' ? "auto (legacy flags honored)" : mode;
}

}  // namespace

extern "C" {

// Fills a caller-owned record with defaults. Whatever the record held is overwritten without being
// freed, so call this before setting fields, not after.
void tavrin_ctx_params_init(tavrin_ctx_params_t* params) {
    if (params == nullptr) {
        return;
    }
    // Clearing first gives the fields not named below a null, false or zero value. It must come
    // before the assignments, which it would otherwise wipe out.
    std::memset(params, 0, sizeof(*params));
    params->n_threads = tavrin_get_num_physical_cores();
    params->conditioning_cache_size = 4;
    // The COUNT values here and below are one past the last real entry and stand for no choice. In
    // the dump, for example, PREDICTION_COUNT falls outside the name table and prints as "NONE".
    params->wtype = TAVRIN_TYPE_COUNT;
    params->rng_type = CUDA_RNG;
    params->sampler_rng_type = RNG_TYPE_COUNT;
    params->prediction = PREDICTION_COUNT;
    params->lora_apply_mode = LORA_APPLY_AUTO;
    params->vae_format = TAVRIN_VAE_FORMAT_AUTO;
    params->auto_fit = true;
    params->batched_cfg = true;
}

// Also used for the sampling records nested in the image and video parameters, so a changed
// default here reaches those two as well.
void tavrin_sample_params_init(tavrin_sample_params_t* params) {
    if (params == nullptr) {
        return;
    }
    std::memset(params, 0, sizeof(*params));
    params->guidance.txt_cfg = 7.0f;
    // Left infinite rather than given a number, so that a caller's explicit value, even 0, can be
    // told apart from no value.
    params->guidance.img_cfg = kUnset;
    params->guidance.distilled_guidance = 3.5f;
    params->guidance.slg.layer_start = 0.01f;
    params->guidance.slg.layer_end = 0.2f;
    params->guidance.slg.scale = 0.0f;
    params->scheduler = SCHEDULER_COUNT;
    params->sample_method = SAMPLE_METHOD_COUNT;
    params->sample_steps = 20;
    params->eta = kUnset;
    params->flow_shift = kUnset;
}

// The clearing leaves the pass disabled, with a zero target size and zero steps; only the fields
// below start with other values.
void tavrin_hires_params_init(tavrin_hires_params_t* params) {
    if (params == nullptr) {
        return;
    }
    std::memset(params, 0, sizeof(*params));
    params->upscaler = TAVRIN_HIRES_UPSCALER_LATENT;
    params->scale = 2.0f;
    params->denoising_strength = 0.7f;
    params->upscale_tile_size = 128;
}

namespace {
// Makes no null check, since it is only called with the address of a member of a record already
// checked.
void tiling_params_init(tavrin_tiling_params_t* params) {
    std::memset(params, 0, sizeof(*params));
    params->target_overlap = 0.5f;
}
}  // namespace

void tavrin_img_gen_params_init(tavrin_img_gen_params_t* params) {
    if (params == nullptr) {
        return;
    }
    std::memset(params, 0, sizeof(*params));
    params->clip_skip = -1;
    // Points at a string literal, so the field must not be freed or written through.
    params->ref_image_args = "";
    params->width = 512;
    params->height = 512;
    // The nested initialisers must run after the memset of the whole record, which would erase
    // their defaults. Each clears only its own sub-record, so the fields set above survive.
    tavrin_sample_params_init(&params->sample_params);
    params->strength = 0.75f;
    params->seed = -1;
    params->batch_count = 1;
    params->control_strength = 0.9f;
    params->ip_adapter_strength = 1.0f;
    params->pm_params.style_strength = 20.0f;
    params->pulid_params.id_weight = 1.0f;
    tiling_params_init(&params->vae_tiling_params);
    tavrin_cache_params_init(&params->cache);
    tavrin_hires_params_init(&params->hires);
    params->qwen_image_layers = 3;
}

// Follows the same order as the image version: clear the whole record, then set plain fields and
// run the nested initialisers.
void tavrin_vid_gen_params_init(tavrin_vid_gen_params_t* params) {
    if (params == nullptr) {
        return;
    }
    std::memset(params, 0, sizeof(*params));
    params->clip_skip = -1;
    params->width = 512;
    params->height = 512;
    tavrin_sample_params_init(&params->sample_params);
    tavrin_sample_params_init(&params->high_noise_sample_params);
    // Replaces the 20 steps the call above has just stored, so it has to stay after that call.
    params->high_noise_sample_params.sample_steps = -1;
    params->moe_boundary = 0.875f;
    params->strength = 0.75f;
    params->seed = -1;
    params->video_frames = 6;
    params->fps = 16;
    params->vace_strength = 1.0f;
    tiling_params_init(&params->vae_tiling_params);
    tavrin_cache_params_init(&params->cache);
    tavrin_hires_params_init(&params->hires);
}

// Writes one "name: value" line per setting and returns a malloc'd string that the caller must
// free. The result is null for a null record or a failed allocation, so check it before printing.
char* tavrin_ctx_params_to_str(const tavrin_ctx_params_t* p) {
    if (p == nullptr) {
        return nullptr;
    }
    std::string out;
    append(out, "model_path: %s\n", text_or_empty(p->model_path));
    append(out, "clip_l_path: %s\n", text_or_empty(p->clip_l_path));
    append(out, "clip_g_path: %s\n", text_or_empty(p->clip_g_path));
    append(out, "clip_vision_path: %s\n", text_or_empty(p->clip_vision_path));
    append(out, "t5xxl_path: %s\n", text_or_empty(p->t5xxl_path));
    append(out, "llm_path: %s\n", text_or_empty(p->llm_path));
    append(out, "llm_vision_path: %s\n", text_or_empty(p->llm_vision_path));
    append(out, "tokenizer: %s\n", text_or_empty(p->tokenizer));
    append(out, "diffusion_model_path: %s\n", text_or_empty(p->diffusion_model_path));
    append(out, "high_noise_diffusion_model_path: %s\n", text_or_empty(p->high_noise_diffusion_model_path));
    append(out, "uncond_diffusion_model_path: %s\n", text_or_empty(p->uncond_diffusion_model_path));
    append(out, "embeddings_connectors_path: %s\n", text_or_empty(p->embeddings_connectors_path));
    append(out, "vae_path: %s\n", text_or_empty(p->vae_path));
    append(out, "audio_vae_path: %s\n", text_or_empty(p->audio_vae_path));
    append(out, "audio_encoder_path: %s\n", text_or_empty(p->audio_encoder_path));
    append(out, "taesd_path: %s\n", text_or_empty(p->taesd_path));
    append(out, "control_net_path: %s\n", text_or_empty(p->control_net_path));
    append(out, "photo_maker_path: %s\n", text_or_empty(p->photo_maker_path));
    append(out, "pulid_weights_path: %s\n", text_or_empty(p->pulid_weights_path));
    append(out, "tensor_type_rules: %s\n", text_or_empty(p->tensor_type_rules));
    append(out, "n_threads: %d\n", p->n_threads);
    append(out, "conditioning_cache_size: %d\n", p->conditioning_cache_size);
    append(out, "wtype: %s\n", tavrin_type_name(p->wtype));
    append(out, "rng_type: %s\n", tavrin_rng_type_name(p->rng_type));
    append(out, "sampler_rng_type: %s\n", tavrin_rng_type_name(p->sampler_rng_type));
    append(out, "prediction: %s\n", tavrin_prediction_name(p->prediction));
    append(out, "max_vram: %s\n", text_or_empty(p->max_vram));
    append(out, "disable_prefetch: %s\n", yes_no(p->disable_prefetch));
    append(out, "disable_segmented_compute: %s\n", yes_no(p->disable_segmented_compute));
    append(out, "eager_load: %s\n", yes_no(p->eager_load));
    append(out, "backend: %s\n", text_or_empty(p->backend));
    append(out, "params_backend: %s\n", text_or_empty(p->params_backend));
    append(out, "split_mode: %s\n", text_or_empty(p->split_mode));
    append(out, "model_args: %s\n", text_or_empty(p->model_args));
    append(out, "auto_fit: %s\n", yes_no(p->auto_fit));
    append(out, "flash_attn: %s\n", yes_no(p->flash_attn));
    // After tavrin_ctx_params_init the mode pointers are null, so these two lines show the legacy
    // text until a mode is set.
    append(out, "flash_attn_mode: %s\n", mode_or_legacy(p->flash_attn_mode));
    append(out, "conv_direct_mode: %s\n", mode_or_legacy(p->conv_direct_mode));
    append(out, "diffusion_flash_attn: %s\n", yes_no(p->diffusion_flash_attn));
    append(out, "sage_attn: %s\n", yes_no(p->sage_attn));
    append(out, "linear_scale: %g\n", p->linear_scale);
    append(out, "attn_scale: %g\n", p->attn_scale);
    append(out, "vae_format: %s\n", tavrin_vae_format_name(p->vae_format));
    return to_malloc_string(out);
}

char* tavrin_sample_params_to_str(const tavrin_sample_params_t* params) {
    if (params == nullptr) {
        return nullptr;
    }
    return to_malloc_string(sample_params_text(*params));
}

// Reads the record without changing it. Values adjusted for display, such as the cache threshold,
// are local copies.
char* tavrin_img_gen_params_to_str(const tavrin_img_gen_params_t* p) {
    if (p == nullptr) {
        return nullptr;
    }
    std::string out;
    append(out, "prompt: %s\n", text_or_empty(p->prompt));
    append(out, "negative_prompt: %s\n", text_or_empty(p->negative_prompt));
    append(out, "clip_skip: %d\n", p->clip_skip);
    append(out, "width: %d\n", p->width);
    append(out, "height: %d\n", p->height);
    // The temporary string lives until the end of this full statement, so its c_str() stays valid
    // during the append call.
    append(out, "sample_params: %s\n", sample_params_text(p->sample_params).c_str());
    append(out, "strength: %.2f\n", p->strength);
    // The cast makes the argument match %lld whichever integer type the seed field has.
    append(out, "seed: %lld\n", static_cast<long long>(p->seed));
    append(out, "batch_count: %d\n", p->batch_count);
    append(out, "qwen_image_layers: %d\n", p->qwen_image_layers);
    append(out, "ref_images_count: %d\n", p->ref_images_count);
    append(out, "ref_image_args: %s\n", text_or_empty(p->ref_image_args));
    append(out, "control_strength: %.2f\n", p->control_strength);
    append(out, "photo maker: {style_strength = %.2f, id_images_count = %d, id_embed_path = %s}\n",
           p->pm_params.style_strength, p->pm_params.id_images_count, text_or_empty(p->pm_params.id_embed_path));
    append(out, "VAE tiling: %s (temporal=%s, extra_tiling_args=%s)\n", yes_no(p->vae_tiling_params.enabled),
           yes_no(p->vae_tiling_params.temporal_tiling), text_or_empty(p->vae_tiling_params.extra_tiling_args));
    append(out, "circular_x: %s\n", yes_no(p->circular_x));
    append(out, "circular_y: %s\n", yes_no(p->circular_y));
    append(out,
           "hires: {enabled=%s, upscaler=%s, model_path=%s, scale=%.2f, target=%dx%d, steps=%d, "
           "denoising_strength=%.2f}\n",
           yes_no(p->hires.enabled), tavrin_hires_upscaler_name(p->hires.upscaler), text_or_empty(p->hires.model_path),
           p->hires.scale, p->hires.target_width, p->hires.target_height, p->hires.steps, p->hires.denoising_strength);
    // Stays in place for a mode that is neither of the two tested below.
    const char* cache_name = "disabled";
    float threshold = p->cache.reuse_threshold;
    if (p->cache.mode == TAVRIN_CACHE_EASYCACHE) {
        cache_name = "easycache";
    } else if (p->cache.mode == TAVRIN_CACHE_UCACHE) {
        cache_name = "ucache";
    }
    // Positive infinity means no threshold was given, so the default shown depends on the mode:
    // 0.2 for easycache and 1.0 for ucache. With another mode it stays infinite and prints as inf.
    if (std::isinf(threshold) && threshold > 0) {
        threshold = p->cache.mode == TAVRIN_CACHE_EASYCACHE ? 0.2f
                    : p->cache.mode == TAVRIN_CACHE_UCACHE  ? 1.0f
                                                            : kUnset;
    }
    // Negative thresholds are shown as zero: -0.5 prints as 0.000. Negative infinity ends up here
    // too, because the test above accepts only the positive one.
    if (threshold < 0) {
        threshold = 0;
    }
    append(out, "cache: %s (threshold=%.3f, start=%.2f, end=%.2f)\n", cache_name, threshold, p->cache.start_percent,
           p->cache.end_percent);
    return to_malloc_string(out);
}

}  // extern "C"
