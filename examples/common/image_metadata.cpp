/*
 * Turns one generation's settings into text to be stored with its image, readable first and
 * machine-readable last. build_parameters_text writes the prompts and the labelled items, calls
 * build_tavrin_image_metadata_json for the closing part and passes the whole through
 * sanitize_utf8. The JSON builder also works alone, since it replaces bad UTF-8 itself while
 * dumping. Both builders read the same settings and change none of them, so they share no state
 * and need no order of calls. They list settings independently: a new one has to be added to each
 * builder that should show it.
 */
#include "common/image_metadata.h"

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/log_printer.h"
#include "core/base/utf8.h"
#include "core/base/util.h"
#include "runtime/sampling_names.h"

using json = nlohmann::json;

namespace {

// Widened to double, so the JSON shows the double nearest the float; non-finite values become null.
json number(float v) {
    // The double keeps the float's exact value, so 0.1f is written as 0.10000000149011612 and not
    // as 0.1.
    return static_cast<double>(v);
}

// Starting from json::array() makes an empty vector come out as [], where a default-constructed
// json would give null. A non-finite entry becomes null in its place, so the list keeps its
// length.
json float_list(const std::vector<float>& values) {
    json list = json::array();
    for (float v : values) {
        list.push_back(number(v));
    }
    return list;
}

// Describes one set of sample parameters; the JSON builder calls it for the main pass and, for
// video, again for the high-noise pass. A null custom_sigmas leaves that key out, while a pointer
// to an empty vector writes [].
json sampling_object(const tavrin_sample_params_t& p, const std::vector<int32_t>& skip_layers,
                     const std::vector<float>* custom_sigmas) {
    // nlohmann json makes an object of a braced list when every entry is a pair that starts with a
    // string; one entry of another shape would turn the whole list into an array. A null
    // extra_sample_args is replaced by "" because a string cannot be built from a null pointer.
    json sampling = {
        {"steps", p.sample_steps},
        {"eta", number(p.eta)},
        {"shifted_timestep", p.shifted_timestep},
        {"flow_shift", number(p.flow_shift)},
        {"extra_sample_args", p.extra_sample_args != nullptr ? p.extra_sample_args : ""},
        {"guidance",
         {{"txt_cfg", number(p.guidance.txt_cfg)},
          {"img_cfg", number(p.guidance.img_cfg)},
          {"distilled_guidance", number(p.guidance.distilled_guidance)},
          {"slg",
           {{"scale", number(p.guidance.slg.scale)},
            {"layers", skip_layers},
            {"start", number(p.guidance.slg.layer_start)},
            {"end", number(p.guidance.slg.layer_end)}}}}},
    };
    // The COUNT values mean that nothing was chosen, here and for the scheduler below. The key is
    // then left out, so a reader must cope with its absence.
    if (p.sample_method != SAMPLE_METHOD_COUNT) {
        sampling["method"] = tavrin_sample_method_name(p.sample_method);
    }
    if (p.scheduler != SCHEDULER_COUNT) {
        sampling["scheduler"] = tavrin_scheduler_name(p.scheduler);
    }
    if (custom_sigmas != nullptr) {
        sampling["custom_sigmas"] = float_list(*custom_sigmas);
    }
    return sampling;
}

// Six decimals, so 7.0f gives "7.000000". The largest float takes 39 digits, a sign, a point and
// six decimals, 47 characters in all, which fits the buffer.
std::string fixed(float v) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(v));
    return buffer;
}

// Up to six significant digits without trailing zeros: 0.7f gives "0.7" and 0.00001f gives
// "1e-05".
std::string general(float v) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(v));
    return buffer;
}

}  // namespace

std::string sanitize_utf8(const std::string& text) {
    std::string out;
    // A first guess: each replaced byte grows from one byte to three, so the string may still have
    // to reallocate.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        if (s[i] < 0x80) {
            out += static_cast<char>(s[i++]);
            continue;
        }
        char32_t cp = 0;
        // The decoder is told how many bytes remain, so that it can refuse a sequence cut off by
        // the end of the text. The decoded code point is not used; the length decides how much to
        // copy.
        const size_t n = tavrin::decode_utf8_char(s + i, text.size() - i, &cp, nullptr);
        // A length of 0 means that no valid character starts at i. Just one byte is skipped before
        // decoding resumes, so good text after a bad byte survives: 'a', 0xFF, 'b' becomes 'a',
        // U+FFFD, 'b'.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Fills the document section by section. Sections such as adetailer, video, loras, hires, cache
// and vae_tiling are added only when their condition holds, so a reader has to test for the key
// first.
std::string build_tavrin_image_metadata_json(const TavrinContextParams& ctx, const TavrinGenerationParams& gen,
                                             int64_t seed, TavrinMode mode) {
    json doc;
    doc["schema"] = "tavrin.image.params/v1";
    doc["mode"] = mode == VID_GEN ? "vid_gen" : mode == ADETAILER ? "adetailer" : "img_gen";
    const char* version = tavrin_version();
    const char* commit = tavrin_commit();
    doc["generator"] = {{"name", "tavrin"},
                        {"version", version != nullptr ? version : ""},
                        {"commit", commit != nullptr ? commit : ""}};
    doc["seed"] = seed;
    // A size below 1 is recorded as 512. The Size item of the text applies the same fallback, so
    // the two must change together.
    doc["width"] = gen.width < 1 ? 512 : gen.width;
    doc["height"] = gen.height < 1 ? 512 : gen.height;
    doc["prompt"] = {{"positive", gen.prompt}, {"negative", gen.negative_prompt}};
    // The model path alone decides whether this section appears, whatever the mode is.
    if (!gen.ad_model_path.empty()) {
        doc["adetailer"] = {{"model", path_basename(gen.ad_model_path)},
                            {"prompt", gen.ad_prompt},
                            {"negative_prompt", gen.ad_negative_prompt},
                            {"extra_args", gen.extra_ad_args}};
    }
    // The sigmas are passed by pointer even when empty, so the main pass has a custom_sigmas key
    // in every document.
    doc["sampling"] = sampling_object(gen.sample_params, gen.skip_layers, &gen.custom_sigmas);
    json models = json::object();
    // Pairs each JSON key with a pointer to its path, which avoids copying the strings. The loop
    // below skips empty paths and stores base names instead of full paths.
    const std::pair<const char*, const std::string*> model_paths[] = {
        {"model", &ctx.model_path},
        {"clip_l", &ctx.clip_l_path},
        {"clip_g", &ctx.clip_g_path},
        {"clip_vision", &ctx.clip_vision_path},
        {"t5xxl", &ctx.t5xxl_path},
        {"llm", &ctx.llm_path},
        {"llm_vision", &ctx.llm_vision_path},
        {"diffusion_model", &ctx.diffusion_model_path},
        {"high_noise_diffusion_model", &ctx.high_noise_diffusion_model_path},
        {"uncond_diffusion_model", &ctx.uncond_diffusion_model_path},
        {"vae", &ctx.vae_path},
        {"taesd", &ctx.taesd_path},
        {"control_net", &ctx.control_net_path},
    };
    for (const auto& [key, path] : model_paths) {
        if (!path->empty()) {
            models[key] = path_basename(*path);
        }
    }
    // With no path set the value is null, not {}.
    doc["models"] = models.empty() ? json(nullptr) : models;
    doc["clip_skip"] = gen.clip_skip;
    doc["strength"] = number(gen.strength);
    doc["control_strength"] = number(gen.control_strength);
    doc["ip_adapter_strength"] = number(gen.ip_adapter_strength);
    doc["ref_image_args"] = gen.ref_image_args;
    doc["image_preprocess"] = gen.image_preprocess;
    doc["increase_ref_index"] = gen.increase_ref_index;
    if (mode == VID_GEN) {
        doc["video"] = {{"frame_count", gen.video_frames}, {"fps", gen.fps}};
        doc["moe_boundary"] = number(gen.moe_boundary);
        doc["vace_strength"] = number(gen.vace_strength);
        // The null argument leaves custom_sigmas out of the high-noise object.
        doc["high_noise_sampling"] = sampling_object(gen.high_noise_sample_params, gen.high_noise_skip_layers, nullptr);
    }
    doc["rng"] = tavrin_rng_type_name(ctx.rng_type);
    if (ctx.sampler_rng_type != RNG_TYPE_COUNT) {
        doc["sampler_rng"] = tavrin_rng_type_name(ctx.sampler_rng_type);
    }
    // Both maps go into one array, ordinary entries first, and is_high_noise tells them apart.
    // When both are empty the key is missing rather than [].
    if (!gen.lora_map.empty() || !gen.high_noise_lora_map.empty()) {
        json loras = json::array();
        for (const auto& [path, multiplier] : gen.lora_map) {
            loras.push_back(
                {{"name", path_basename(path)}, {"multiplier", number(multiplier)}, {"is_high_noise", false}});
        }
        for (const auto& [path, multiplier] : gen.high_noise_lora_map) {
            loras.push_back(
                {{"name", path_basename(path)}, {"multiplier", number(multiplier)}, {"is_high_noise", true}});
        }
        doc["loras"] = loras;
    }
    if (gen.hires_enabled) {
        doc["hires"] = {{"enabled", true},
                        {"upscaler", gen.hires_upscaler},
                        {"model", gen.hires_model_path.empty() ? std::string() : path_basename(gen.hires_model_path)},
                        {"scale", number(gen.hires_scale)},
                        {"target_width", gen.hires_target_width},
                        {"target_height", gen.hires_target_height},
                        {"steps", gen.hires_steps},
                        {"denoising_strength", number(gen.hires_denoising_strength)},
                        {"custom_sigmas", float_list(gen.hires_custom_sigmas)},
                        {"upscale_tile_size", gen.hires_upscale_tile_size}};
    }
    // Keeps the requested mode and option as text beside the parameter values. The mode itself is
    // stored as the enum's number, so renumbering the enum would change what existing documents
    // mean.
    if (gen.cache_params.mode != TAVRIN_CACHE_DISABLED) {
        const tavrin_cache_params_t& c = gen.cache_params;
        doc["cache"] = {{"requested_mode", gen.cache_mode},
                        {"requested_option", gen.cache_option},
                        {"mode", static_cast<int>(c.mode)},
                        {"scm_mask", gen.scm_mask},
                        {"scm_policy_dynamic", gen.scm_policy_dynamic},
                        {"reuse_threshold", number(c.reuse_threshold)},
                        {"start_percent", number(c.start_percent)},
                        {"end_percent", number(c.end_percent)},
                        {"error_decay_rate", number(c.error_decay_rate)},
                        {"use_relative_threshold", c.use_relative_threshold},
                        {"reset_error_on_compute", c.reset_error_on_compute},
                        {"Fn_compute_blocks", c.Fn_compute_blocks},
                        {"Bn_compute_blocks", c.Bn_compute_blocks},
                        {"residual_diff_threshold", number(c.residual_diff_threshold)},
                        {"max_warmup_steps", c.max_warmup_steps},
                        {"max_cached_steps", c.max_cached_steps},
                        {"max_continuous_cached_steps", c.max_continuous_cached_steps},
                        {"taylorseer_n_derivatives", c.taylorseer_n_derivatives},
                        {"taylorseer_skip_interval", c.taylorseer_skip_interval},
                        {"spectrum_w", number(c.spectrum_w)},
                        {"spectrum_m", c.spectrum_m},
                        {"spectrum_lam", number(c.spectrum_lam)},
                        {"spectrum_window_size", c.spectrum_window_size},
                        {"spectrum_flex_window", number(c.spectrum_flex_window)},
                        {"spectrum_warmup_steps", c.spectrum_warmup_steps},
                        {"spectrum_stop_percent", number(c.spectrum_stop_percent)}};
    }
    const tavrin_tiling_params_t& t = gen.vae_tiling_params;
    // Any one of the three is enough: with tiling disabled but extra_tiling_args set, the section
    // still appears, with enabled false.
    if (t.enabled || t.temporal_tiling || !gen.extra_tiling_args.empty()) {
        doc["vae_tiling"] = {{"enabled", t.enabled},
                             {"temporal_tiling", t.temporal_tiling},
                             {"tile_size_w", t.tile_size_w},
                             {"tile_size_h", t.tile_size_h},
                             {"target_overlap", number(t.target_overlap)},
                             {"rel_size_w", number(t.rel_size_w)},
                             {"rel_size_h", number(t.rel_size_h)},
                             {"extra_tiling_args", gen.extra_tiling_args}};
    }
    // An indent of -1 puts everything on one line, and false leaves non-ASCII characters
    // unescaped. The replace handler is needed because the default one throws on invalid UTF-8,
    // which prompts and file names may contain.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string build_parameters_text(const TavrinContextParams& ctx, const TavrinGenerationParams& gen, int64_t seed,
                                  TavrinMode mode) {
    const tavrin_sample_params_t& sp = gen.sample_params;
    // raw_prompt takes precedence here, while the JSON stores gen.prompt in either case, so the
    // two prompts in one text can differ.
    std::string text = (!gen.raw_prompt.empty() ? gen.raw_prompt : gen.prompt) + "\n";
    if (!gen.negative_prompt.empty()) {
        text += "Negative prompt: " + gen.negative_prompt + "\n";
    }
    // Each item ends in ", ", the last one too, which lets the closing Version item follow without
    // a separator of its own.
    auto item = [&text](const std::string& label, const std::string& value) { text += label + value + ", "; };
    item("Steps: ", std::to_string(sp.sample_steps));
    item("CFG scale: ", fixed(sp.guidance.txt_cfg));
    // The skip-layer items need both a non-zero scale and at least one layer; the JSON writes its
    // slg object regardless. Layers 7, 8 and 9 come out as "[7, 8, 9]".
    if (sp.guidance.slg.scale != 0.0f && !gen.skip_layers.empty()) {
        item("SLG scale: ", fixed(sp.guidance.slg.scale));
        std::string layers = "[";
        for (size_t i = 0; i < gen.skip_layers.size(); ++i) {
            layers += (i > 0 ? ", " : "") + std::to_string(gen.skip_layers[i]);
        }
        item("Skip layers: ", layers + "]");
        item("Skip layer start: ", fixed(sp.guidance.slg.layer_start));
        item("Skip layer end: ", fixed(sp.guidance.slg.layer_end));
    }
    item("Guidance: ", fixed(sp.guidance.distilled_guidance));
    item("Eta: ", fixed(sp.eta));
    // Taken from the string in gen, whereas the JSON reads the pointer in the sample parameters;
    // the two agree only if the caller sets both.
    if (!gen.extra_sample_args.empty()) {
        item("Extra sample args: ", gen.extra_sample_args);
    }
    if (!gen.ad_model_path.empty()) {
        item("ADetailer model: ", path_basename(gen.ad_model_path));
        if (!gen.ad_prompt.empty()) {
            item("ADetailer prompt: ", gen.ad_prompt);
        }
        if (!gen.ad_negative_prompt.empty()) {
            item("ADetailer negative prompt: ", gen.ad_negative_prompt);
        }
        if (!gen.extra_ad_args.empty()) {
            item("ADetailer args: ", gen.extra_ad_args);
        }
    }
    item("Seed: ", std::to_string(seed));
    item("Size: ",
         std::to_string(gen.width < 1 ? 512 : gen.width) + "x" + std::to_string(gen.height < 1 ? 512 : gen.height));
    item("Model: ", path_basename(ctx.model_path));
    item("RNG: ", tavrin_rng_type_name(ctx.rng_type));
    if (ctx.sampler_rng_type != RNG_TYPE_COUNT) {
        item("Sampler RNG: ", tavrin_rng_type_name(ctx.sampler_rng_type));
    }
    std::string sampler = tavrin_sample_method_name(sp.sample_method);
    // Custom sigmas take the place of the scheduler name. Sigmas 1 and 0.5 give the method name
    // followed by ", Custom Sigmas: [1.0000, 0.5000]"; without them the scheduler, if chosen,
    // follows after a space.
    if (gen.custom_sigmas.empty()) {
        if (sp.scheduler != SCHEDULER_COUNT) {
            sampler += std::string(" ") + tavrin_scheduler_name(sp.scheduler);
        }
    } else {
        sampler += ", Custom Sigmas: [";
        for (size_t i = 0; i < gen.custom_sigmas.size(); ++i) {
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), "%.4f", static_cast<double>(gen.custom_sigmas[i]));
            sampler += (i > 0 ? ", " : "") + std::string(buffer);
        }
        sampler += "]";
    }
    item("Sampler: ", sampler);
    // Several items may carry the same TE label, in this fixed order. The clip_vision, high-noise,
    // taesd and control_net models get no item and appear in the JSON alone, as do the LoRAs.
    for (const std::string* path :
         {&ctx.clip_l_path, &ctx.clip_g_path, &ctx.t5xxl_path, &ctx.llm_path, &ctx.llm_vision_path}) {
        if (!path->empty()) {
            item("TE: ", path_basename(*path));
        }
    }
    if (!ctx.diffusion_model_path.empty()) {
        item("Unet: ", path_basename(ctx.diffusion_model_path));
    }
    if (!ctx.uncond_diffusion_model_path.empty()) {
        item("Uncond Unet: ", path_basename(ctx.uncond_diffusion_model_path));
    }
    if (!ctx.vae_path.empty()) {
        item("VAE: ", path_basename(ctx.vae_path));
    }
    // -1 counts as not set and gets no item, though the JSON records the value as it is.
    if (gen.clip_skip != -1) {
        item("Clip skip: ", std::to_string(gen.clip_skip));
    }
    if (gen.hires_enabled) {
        item("Hires upscale: ", gen.hires_upscaler);
        item("Hires scale: ", fixed(gen.hires_scale));
        item("Hires resize: ", std::to_string(gen.hires_target_width) + "x" + std::to_string(gen.hires_target_height));
        item("Hires steps: ", std::to_string(gen.hires_steps));
        item("Denoising strength: ", fixed(gen.hires_denoising_strength));
        if (!gen.hires_custom_sigmas.empty()) {
            std::string list = "[";
            for (size_t i = 0; i < gen.hires_custom_sigmas.size(); ++i) {
                list += (i > 0 ? ", " : "") + general(gen.hires_custom_sigmas[i]);
            }
            item("Hires custom sigmas: ", list + "]");
        }
    }
    // The JSON goes last, without a trailing comma. Its dump escapes line breaks inside strings,
    // so it stays on the same line as the items, and a reader can take everything from its opening
    // brace to the end.
    text += "Version: tavrin, TAVRIN: " + build_tavrin_image_metadata_json(ctx, gen, seed, mode);
    // The JSON part is already valid UTF-8 and passes unchanged; this pass is for the prompts,
    // names and arguments copied above.
    return sanitize_utf8(text);
}
