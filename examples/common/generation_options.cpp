// The default-generation option group.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/generation_params.h"
#include "common/log_printer.h"
#include "runtime/sampling_names.h"

namespace {

// Nine descending values ending in 0.0, kept as text so that the preset goes through the same
// splitting and number parsing as a list typed by the user.
const char* const kQwenImage21TurboSigmas = "1.0,0.978453,0.95418,0.926626,0.89508,0.845148,0.704534,0.414568,0.0";

// Compares against fixed characters instead of calling std::isspace, so the result does not depend
// on the locale, and a negative char from non-ASCII input needs no cast.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends the comma-separated floats of `value` to `target`; see the "--sigmas" help text.
bool parse_sigma_list(const std::string& value, std::vector<float>& target, const char* option) {
    // The preset name is recognised only when it is the whole value. With brackets or blanks
    // around it, it is treated as a number list and fails at the first strtof.
    std::string text = value == "qwen-image-2.1-turbo" ? kQwenImage21TurboSigmas : value;
    // Each bracket is optional on its own and is removed only when it is the outermost character,
    // so "[1.0,0.5]" and "1.0,0.5" read the same. A blank in front of '[' keeps the bracket in the
    // first piece, which then fails as a number.
    if (!text.empty() && text.front() == '[') {
        text.erase(0, 1);
    }
    if (!text.empty() && text.back() == ']') {
        text.pop_back();
    }
    // Counts only what this call adds. The size of `target` cannot serve for that, because it may
    // already hold values from an earlier use of the option.
    size_t appended = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        // The last piece has no comma after it, so the end of the text stands in for one. `start`
        // then becomes size + 1 and ends the loop.
        if (comma == std::string::npos) {
            comma = text.size();
        }
        // The piece is the half-open range [b, e). Both trimming loops stop when the ends meet, so
        // a piece made of blanks ends up with b == e and no index leaves the range.
        size_t b = start;
        size_t e = comma;
        while (b < e && is_blank(text[b])) {
            ++b;
        }
        while (e > b && is_blank(text[e - 1])) {
            --e;
        }
        // Must advance before the `continue` below, otherwise an empty piece would be scanned
        // again forever.
        start = comma + 1;
        // Empty pieces are skipped without an error: "1.0,,0.5," yields the two values 1.0 and
        // 0.5.
        if (b == e) {
            continue;
        }
        const std::string piece = text.substr(b, e - b);
        char* end = nullptr;
        // strtof sets errno on a range error but never resets it on success, so a stale ERANGE
        // from earlier code would otherwise reject a good number.
        errno = 0;
        const float v = std::strtof(piece.c_str(), &end);
        // `end` still at the start means that no digits were converted. Only the beginning of the
        // piece has to be numeric: "0.5abc" is read as 0.5.
        if (end == piece.c_str()) {
            FE_LOG_ERROR("error: invalid float value '%s' in %s", piece.c_str(), option);
            return false;
        }
        // Catches values that a float cannot hold, such as "1e50", for which strtof returns
        // infinity rather than failing to convert.
        if (errno == ERANGE) {
            FE_LOG_ERROR("error: float value '%s' out of range in %s", piece.c_str(), option);
            return false;
        }
        // Values go straight into the caller's list, so those read before a bad piece stay there
        // when the function returns false, and repeated options accumulate: "1.0,0.5" followed by
        // "0.0" leaves three values.
        target.push_back(v);
        ++appended;
    }
    // Tests the text after bracket removal. "," or a lone blank holds characters but no number and
    // is an error, while "" and "[]" leave nothing to parse and succeed without adding a value.
    if (appended == 0 && !text.empty()) {
        FE_LOG_ERROR("error: could not parse any sigma values from '%s'", value.c_str());
        return false;
    }
    return true;
}

// "[7, 8, 9]": integers between brackets, separated by runs of commas and blanks.
bool parse_skip_layers(const std::string& value, std::vector<int32_t>& target) {
    // The size test has to come first: front() and back() need a non-empty string, and the `size()
    // - 2` below would wrap around for anything shorter than two characters.
    if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
        return false;
    }
    const std::string inner = value.substr(1, value.size() - 2);
    // Only commas and spaces separate entries. A tab stays part of the piece and is passed on to
    // parse_int_prefix.
    auto is_sep = [](char c) { return c == ',' || c == ' '; };
    std::vector<std::string> pieces;
    size_t i = 0;
    std::string current;
    bool saw_run = false;
    // Collects characters into `current` and closes the piece at the first separator, then
    // swallows the rest of the run, so "7, 8" gives "7" and "8" with no empty piece between them.
    // A separator at the very start does produce an empty first piece, because `current` is pushed
    // before anything has been collected.
    while (i < inner.size()) {
        if (is_sep(inner[i])) {
            saw_run = true;
            pieces.push_back(current);
            current.clear();
            while (i < inner.size() && is_sep(inner[i])) {
                ++i;
            }
        } else {
            current += inner[i++];
        }
    }
    // Adds the text after the last separator. With a trailing separator, as in "[7,8,]", `current`
    // is empty and nothing is added, so the result is 7 and 8. Without any separator the whole
    // inner text is one piece, even when it is empty, so for "[]" the outcome rests on what
    // parse_int_prefix says about an empty string.
    if (!saw_run || !current.empty()) {
        pieces.push_back(current);
    }
    // Parsed into a local list first, so a bad entry leaves `target` as it was. On success the
    // list replaces the old contents, unlike parse_sigma_list, which appends: the last
    // --skip-layers given wins.
    std::vector<int32_t> layers;
    for (const std::string& piece : pieces) {
        int layer = 0;
        if (!parse_int_prefix(piece, layer)) {
            return false;
        }
        layers.push_back(layer);
    }
    target = std::move(layers);
    return true;
}

// "[W]x[H]" or "[S]" with a reader for one number; the width is stored before the height is read.
template <typename T, typename Reader>
bool parse_size_pair(const std::string& value, T& w, T& h, Reader read) {
    // Splits at the first 'x', so "512x256" gives w = 512 and h = 256. In "1x2x3" the reader gets
    // "2x3" as the height and decides what to do with the rest.
    const size_t x = value.find('x');
    if (x == std::string::npos) {
        // A single number sets both sides: "512" gives 512 by 512. Reading into a local keeps w
        // and h unchanged when the reader rejects the text.
        T v{};
        if (!read(value, v)) {
            return false;
        }
        w = v;
        h = v;
        return true;
    }
    T v{};
    // A missing width, as in "x256", hands the reader an empty string, and so does a missing
    // height in "512x". This function has no default for either side.
    if (!read(value.substr(0, x), v)) {
        return false;
    }
    w = v;
    if (!read(value.substr(x + 1), v)) {
        return false;
    }
    h = v;
    return true;
}

// Replaces `out` with the raw bytes of the file. Binary mode leaves line endings untranslated, and
// a final newline is kept as part of the text.
bool read_whole_file(const std::string& path, std::string& out) {
    // Cleared before the file is opened, so after a failed open the caller's string is empty and
    // does not hold its former text.
    out.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // The iterators work on the stream buffer directly, so whitespace is not skipped as it would
    // be with formatted `>>` reads. An empty file gives an empty string and still counts as
    // success.
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// Builds the name lists for the help texts, for example "a, b, c" from three entries. The table
// must hold at least `count` non-null strings. A count of zero gives an empty string.
std::string joined_names(const char* const* table, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        // The separator goes in front of every entry but the first, so none is left at the end.
        // Wrapping the entry in std::string is what makes `+` legal, since two C strings cannot be
        // added.
        s += (i > 0 ? ", " : "") + std::string(table[i]);
    }
    return s;
}

// A handler that takes one value and reports success of `fn(value)`.
ManualHandler with_value(std::function<bool(const std::string&)> fn) {
    return ManualFunction::make_function([fn = std::move(fn)](int argc, const char** argv, int index) {
        // `index` is the position of the option itself and its value is the next argument. When
        // the option comes last, `fn` is not called and its target keeps its value.
        if (index + 1 >= argc) {
            return -1;
        }
        // The next argument is taken whatever it looks like, so "--seed -1" passes "-1" as the
        // value. A rejected value gives the same -1 as a missing one; the message about it, if
        // there is one, comes from `fn`.
        return fn(argv[index + 1]) ? 1 : -1;
    });
}

}  // namespace

// Builds the table that ties option names to the members of this object. Nothing is parsed here
// and no parameter changes; the entries hold pointers to members, and the manual handlers write
// through such pointers when they are called. The object must therefore outlive the returned
// ArgOptions and stay at the same address: a table built from one instance keeps writing to that
// instance, even after it has been copied.
ArgOptions TavrinGenerationParams::get_options() {
    ArgOptions options;
    // The character before each target is 0 for plain values and a separator for list-like ones.
    // The key=value lists use ',', while --image-preprocess uses ';' because a single rule already
    // has commas between its fields.
    options.string_options = {
        {"-p", "--prompt", "the prompt to render", 0, &prompt},
        {"-n", "--negative-prompt", "the negative prompt (default: \"\")", 0, &negative_prompt},
        {"", "--ad-model", "path to a converted YOLOv8 detection model for ADetailer", 0, &ad_model_path},
        {"", "--ad-prompt", "ADetailer prompt; empty inherits the main prompt, supports [PROMPT], [SEP], and [SKIP]", 0,
         &ad_prompt},
        {"", "--ad-negative-prompt",
         "ADetailer negative prompt; empty inherits the main negative prompt, supports [PROMPT] and [SEP]", 0,
         &ad_negative_prompt},
        {"", "--extra-ad-args",
         "extra ADetailer args, key=value list. Supports input_size, confidence, nms, max_detections, "
         "mask_k_largest, mask_min_ratio, mask_max_ratio, dilate_erode, x_offset, y_offset, mask_mode, merge_masks, "
         "invert_mask, mask_blur, inpaint_padding, inpaint_width, inpaint_height, denoising_strength, steps, "
         "cfg_scale, sample_method, scheduler, sort_by",
         ',', &extra_ad_args},
        {"-i", "--init-img", "path to the init image", 0, &init_image_path},
        {"", "--end-img", "path to the end image, required by flf2v", 0, &end_image_path},
        {"", "--mask", "path to the mask image", 0, &mask_image_path},
        {"", "--control-image", "path to control image, control net", 0, &control_image_path},
        {"", "--ip-adapter-image", "path to the IP-Adapter reference image", 0, &ip_adapter_image_path},
        {"", "--control-video",
         "path to control video frames, It must be a directory path. The video frames inside should be stored as "
         "images in lexicographical (character) order. For example, if the control video path is `frames`, the "
         "directory contain images such as 00.png, 01.png, ... etc.",
         0, &control_video_path},
        {"", "--pm-id-images-dir", "path to PHOTOMAKER input id images dir", 0, &pm_id_images_dir},
        {"", "--pm-id-embed-path", "path to PHOTOMAKER v2 id embed", 0, &pm_id_embed_path},
        {"", "--pulid-id-embedding", "path to PuLID id embedding", 0, &pulid_id_embedding},
        {"", "--hires-upscaler",
         "highres fix upscaler, Lanczos, Nearest, Latent, Latent (nearest), Latent (nearest-exact), Latent "
         "(antialiased), Latent (bicubic), Latent (bicubic antialiased), or a model name under --hires-upscalers-dir "
         "(default: Latent)",
         0, &hires_upscaler},
        {"", "--extra-sample-args",
         "extra sampler/scheduler/guidance args, key=value list. CFG supports guidance_schedule; APG supports "
         "apg_eta, apg_momentum, apg_norm_threshold, apg_norm_threshold_smoothing; SLG supports slg_uncond; lcm "
         "supports noise_clip_std, noise_scale_start, noise_scale_end; flux supports base_shift, max_shift; ltx2 "
         "supports max_shift, base_shift, stretch, terminal; euler_ge supports gamma; beta scheduler supports alpha, "
         "beta; logit_normal supports mu, std, logsnr_min, logsnr_max, resolution_aware; llada_image supports "
         "uniform; lms supports lms_max_order, lms_shift, lms_divisions; noise-injecting samplers support "
         "noise_sampler with value iid (default except for dpm++2m_sde_bt) or brownian_tree; brownian_tree_rng "
         "supports cpu (default), cuda, std_default or sampler_rng",
         ',', &extra_sample_args},
        {"", "--extra-tiling-args",
         "extra VAE tiling args, key=value list. Supported video VAEs accept temporal_tile_frames/temporal_tile_size "
         "(default: 4), temporal_tile_overlap (default: 1)",
         ',', &extra_tiling_args},
        {"", "--ref-image-args",
         "Key-value list to set up the way the reference images are processed (empty = auto-detect from model "
         "weigths)",
         ',', &ref_image_args},
        {"", "--image-preprocess",
         "Image preprocessing rule: target=init|end|mask|control|ref|ip-adapter|id|control-frame,index=N,mode=auto|"
         "none|stretch|crop|crop-resize|fit-pad,filter=auto|nearest|nearest-exact|bilinear|bicubic|lanczos,"
         "antialias=auto|true|false,width=W,height=H,anchor=center|top|bottom|left|right,pad_color=#RRGGBB[AA],"
         "canny=true|false. Repeat for multiple rules.",
         ';', &image_preprocess},
    };
    // The defaults named in these help texts are only printed; the table does not assign them.
    // Whoever changes a member's initial value has to change the text here as well. The plain and
    // the "high noise" options write to two separate structs, so setting --steps does not touch
    // --high-noise-steps.
    options.int_options = {
        {"-H", "--height", "image height, in pixel space (default: 512)", &height},
        {"-W", "--width", "image width, in pixel space (default: 512)", &width},
        {"", "--steps", "number of sample steps (default: 20)", &sample_params.sample_steps},
        {"", "--high-noise-steps", "(high noise) number of sample steps (default: -1 = auto)",
         &high_noise_sample_params.sample_steps},
        {"", "--clip-skip",
         "ignore last layers of CLIP network; 1 ignores none, 2 ignores one layer (default: -1). <= 0 represents "
         "unspecified, will be 1 for SD1.x, 2 for SD2.x",
         &clip_skip},
        {"-b", "--batch-count", "batch count", &batch_count},
        {"", "--qwen-image-layers",
         "number of Qwen Image Layered layers; latent/output count is layers + 1 (default: 3)", &qwen_image_layers},
        {"", "--video-frames", "video frames (default: 1)", &video_frames},
        {"", "--fps", "fps (default: 24)", &fps},
        {"", "--timestep-shift",
         "shift timestep for NitroFusion models (default: 0). recommended N for NitroSD-Realism around 250 and 500 for "
         "NitroSD-Vibrant",
         &sample_params.shifted_timestep},
        {"", "--upscale-repeats", "Run the ESRGAN upscaler this many times (default: 1)", &upscale_repeats},
        {"", "--upscale-tile-size", "tile size for ESRGAN upscaling (default: 128)", &upscale_tile_size},
        {"", "--hires-width", "highres fix target width, 0 to use --hires-scale (default: 0)", &hires_target_width},
        {"", "--hires-height", "highres fix target height, 0 to use --hires-scale (default: 0)", &hires_target_height},
        {"", "--hires-steps", "highres fix second pass sample steps, 0 to reuse --steps (default: 0)", &hires_steps},
        {"", "--hires-upscale-tile-size",
         "highres fix upscaler tile size, reserved for model-backed upscalers (default: 128)",
         &hires_upscale_tile_size},
    };
    // Shared by --eta and --high-noise-eta so that both show the same defaults. It points to a
    // string literal, which lives as long as the program, so it stays valid after this function
    // returns.
    const char* const eta_help =
        "noise multiplier (default: 0 for ddim_trailing, tcd, res_multistep and res_2s; 1 for euler_a, er_sde, "
        "dpm++2s_a, dpm++2m_sde and dpm++2m_sde_bt)";
    // The sampling options come in pairs, one for `sample_params` and one for
    // `high_noise_sample_params`. A new guidance field that should be settable for both needs an
    // entry in each group.
    options.float_options = {
        {"", "--cfg-scale", "unconditional guidance scale: (default: 7.0)", &sample_params.guidance.txt_cfg},
        {"", "--img-cfg-scale", "image guidance scale for inpaint or image edit models: (default: same as --cfg-scale)",
         &sample_params.guidance.img_cfg},
        {"", "--guidance", "distilled guidance scale for models with guidance input (default: 3.5)",
         &sample_params.guidance.distilled_guidance},
        {"", "--slg-scale",
         "skip layer guidance (SLG) scale, only for DiT models: (default: 0). 0 means disabled, a value of 2.5 is "
         "nice for sd3.5 medium",
         &sample_params.guidance.slg.scale},
        {"", "--skip-layer-start", "SLG enabling point (default: 0.01)", &sample_params.guidance.slg.layer_start},
        {"", "--skip-layer-end", "SLG disabling point (default: 0.2)", &sample_params.guidance.slg.layer_end},
        {"", "--eta", eta_help, &sample_params.eta},
        {"", "--flow-shift", "shift value for Flow models like SD3.x or WAN (default: auto)",
         &sample_params.flow_shift},
        {"", "--high-noise-cfg-scale", "(high noise) unconditional guidance scale: (default: 7.0)",
         &high_noise_sample_params.guidance.txt_cfg},
        {"", "--high-noise-img-cfg-scale",
         "(high noise) image guidance scale for inpaint or image edit models (default: same as --cfg-scale)",
         &high_noise_sample_params.guidance.img_cfg},
        {"", "--high-noise-guidance",
         "(high noise) distilled guidance scale for models with guidance input (default: 3.5)",
         &high_noise_sample_params.guidance.distilled_guidance},
        {"", "--high-noise-slg-scale",
         "(high noise) skip layer guidance (SLG) scale, only for DiT models: (default: 0)",
         &high_noise_sample_params.guidance.slg.scale},
        {"", "--high-noise-skip-layer-start", "(high noise) SLG enabling point (default: 0.01)",
         &high_noise_sample_params.guidance.slg.layer_start},
        {"", "--high-noise-skip-layer-end", "(high noise) SLG disabling point (default: 0.2)",
         &high_noise_sample_params.guidance.slg.layer_end},
        {"", "--high-noise-eta", std::string("(high noise) ") + eta_help, &high_noise_sample_params.eta},
        {"", "--strength", "strength for noising/unnoising (default: 0.75)", &strength},
        {"", "--pm-style-strength", "", &pm_style_strength},
        {"", "--pulid-id-weight", "strength of PuLID identity injection", &pulid_id_weight},
        {"", "--control-strength",
         "strength to apply Control Net (default: 0.9). 1.0 corresponds to full destruction of information in init "
         "image",
         &control_strength},
        {"", "--ip-adapter-strength", "strength to apply IP-Adapter (default: 1.0)", &ip_adapter_strength},
        {"", "--moe-boundary",
         "timestep boundary for Wan2.2 MoE model. (default: 0.875). Only enabled if `--high-noise-steps` is set to -1",
         &moe_boundary},
        {"", "--vace-strength", "wan vace strength", &vace_strength},
        {"", "--vae-tile-overlap", "tile overlap for vae tiling, in fraction of tile size (default: 0.5)",
         &vae_tiling_params.target_overlap},
        {"", "--hires-scale", "highres fix scale when target size is not set (default: 2.0)", &hires_scale},
        {"", "--hires-denoising-strength", "highres fix second pass denoising strength (default: 0.7)",
         &hires_denoising_strength},
    };
    // The literal before each target is the value that goes with the flag. It is false only for
    // --disable-image-metadata, whose target `embed_image_metadata` has the opposite sense.
    // --circular, --circularx and --circulary have separate members and are not combined here.
    options.bool_options = {
        {"", "--increase-ref-index",
         "automatically increase the indices of references images based on the order they are listed (starting with "
         "1).",
         true, &increase_ref_index},
        {"", "--circular", "enable circular padding on both axes for tileable output", true, &circular},
        {"", "--circularx", "enable circular padding on x-axis (width) only", true, &circular_x},
        {"", "--circulary", "enable circular padding on y-axis (height) only", true, &circular_y},
        {"", "--disable-image-metadata", "do not embed generation metadata on image files", false,
         &embed_image_metadata},
        {"", "--vae-tiling",
         "process vae encode and decode in spatial tiles to reduce memory usage (default: 256x256 image pixels)", true,
         &vae_tiling_params.enabled},
        {"", "--temporal-tiling", "enable temporal tiling for supported video VAE decode", true,
         &vae_tiling_params.temporal_tiling},
        {"", "--hires", "enable highres fix", true, &hires_enabled},
    };

    // The COUNT enumerators serve twice: here as the length of the name table, and in the handlers
    // below as the result that marks an unknown name.
    const std::string methods = joined_names(sample_method_to_str, SAMPLE_METHOD_COUNT);
    const std::string schedulers = joined_names(scheduler_to_str, SCHEDULER_COUNT);
    // The factories below capture their pointer and message by value. The handlers they return run
    // after this function has ended, so a reference to a parameter would dangle.
    auto method_reader = [](sample_method_t* target, const char* message) {
        return with_value([target, message](const std::string& value) {
            *target = str_to_sample_method(value.c_str());
            // The lookup result is stored before it is checked, so after an unknown name the
            // target holds SAMPLE_METHOD_COUNT, which is no usable method. The failure result has
            // to be respected before the parameters are used.
            if (*target == SAMPLE_METHOD_COUNT) {
                // `message` is the format string itself, so each text passed to method_reader must
                // contain exactly one %s, which receives the rejected name.
                FE_LOG_ERROR(message, value.c_str());
                return false;
            }
            return true;
        });
    };
    // Keeps values in command-line order, without checking them or dropping duplicates. The order
    // matters for --ref-video-audio, which is paired by index with --ref-video. --audio and
    // --ref-audio append to the same list, so their files end up mixed in the order given.
    auto append_to = [](std::vector<std::string>* list) {
        return with_value([list](const std::string& value) {
            list->push_back(value);
            return true;
        });
    };
    // Fills the same string that --prompt or --negative-prompt is bound to. The file text replaces
    // what was there when the handler runs, so a prompt given both ways is not joined by this
    // handler.
    auto prompt_file = [](std::string* target, const char* message) {
        return with_value([target, message](const std::string& path) {
            if (!read_whole_file(path, *target)) {
                FE_LOG_ERROR(message, path.c_str());
                return false;
            }
            return true;
        });
    };
    // Lets the lambdas capture the object as a plain named pointer. It is not an owning reference
    // and does not keep the object alive.
    TavrinGenerationParams* self = this;
    options.manual_options = {
        {"-s", "--seed", "RNG seed (default: 42, use random seed for < 0)",
         with_value([self](const std::string& value) { return parse_int64_prefix(value, self->seed); })},
        {"", "--sampling-method",
         "sampling method, one of [" + methods + "], default: euler for Flux/SD3/Wan, euler_a otherwise",
         method_reader(&sample_params.sample_method, "error: invalid sample method %s")},
        {"", "--high-noise-sampling-method",
         "(high noise) sampling method, one of [" + methods + "], default: euler for Flux/SD3/Wan, euler_a otherwise",
         method_reader(&high_noise_sample_params.sample_method, "error: invalid high noise sample method %s")},
        {"", "--scheduler",
         "denoiser sigma scheduler, one of [" + schedulers + "], alias: normal=discrete, default: model-specific",
         with_value([self](const std::string& value) {
             // Same order as in method_reader: the member is overwritten first and then compared
             // with the sentinel, so a rejected name leaves SCHEDULER_COUNT in it.
             self->sample_params.scheduler = str_to_scheduler(value.c_str());
             if (self->sample_params.scheduler == SCHEDULER_COUNT) {
                 FE_LOG_ERROR("error: invalid scheduler %s", value.c_str());
                 return false;
             }
             return true;
         })},
        {"", "--sigmas",
         "custom sigma values for the sampler, comma-separated (e.g., \"14.61,7.8,3.5,0.0\") or preset: "
         "qwen-image-2.1-turbo.",
         with_value(
             [self](const std::string& value) { return parse_sigma_list(value, self->custom_sigmas, "--sigmas"); })},
        {"", "--hires-sigmas",
         "custom sigma values for the highres fix second pass, comma-separated (e.g., \"0.85,0.725,0.421875,0.0\") or "
         "preset: qwen-image-2.1-turbo.",
         with_value([self](const std::string& value) {
             // Fills a list of its own, apart from the one for --sigmas. The option name is passed
             // only so that error messages can say which of the two was wrong.
             return parse_sigma_list(value, self->hires_custom_sigmas, "--hires-sigmas");
         })},
        {"", "--skip-layers", "layers to skip for SLG steps (default: [7,8,9])",
         with_value([self](const std::string& value) { return parse_skip_layers(value, self->skip_layers); })},
        {"", "--high-noise-skip-layers", "(high noise) layers to skip for SLG steps (default: [7,8,9])",
         with_value(
             [self](const std::string& value) { return parse_skip_layers(value, self->high_noise_skip_layers); })},
        {"-r", "--ref-image", "reference image for Flux Kontext or MiniMax-H3 Ref2VA (can be used multiple times)",
         append_to(&ref_image_paths)},
        {"", "--ref-video", "MiniMax-H3 Ref2VA reference video frame directory at 24 fps (can be used multiple times)",
         append_to(&ref_video_paths)},
        {"", "--ref-video-audio", "WAV soundtrack paired by index with --ref-video (can be used multiple times)",
         append_to(&ref_video_audio_paths)},
        {"", "--ref-audio", "standalone WAV reference for MiniMax-H3 Ref2VA (can be used multiple times)",
         append_to(&ref_audio_paths)},
        {"", "--audio", "driving audio track (Wan2.2 S2V; can be used once)", append_to(&ref_audio_paths)},
        {"", "--cache-mode",
         "caching method: 'easycache' (DiT), 'ucache' (UNET), 'dbcache'/'taylorseer'/'cache-dit' (DiT block-level), "
         "'spectrum' (UNET/DiT Chebyshev+Taylor forecasting)",
         with_value([self](const std::string& value) {
             // Stored before the check, so a rejected mode stays in `cache_mode` while the handler
             // reports failure.
             self->cache_mode = value;
             // The comparison is by content, exact and case-sensitive, so "EasyCache" is rejected.
             // A new mode has to be added here, in the error message and in the help text, as the
             // three lists are kept by hand.
             for (const char* mode : {"easycache", "ucache", "dbcache", "taylorseer", "cache-dit", "spectrum"}) {
                 if (value == mode) {
                     return true;
                 }
             }
             std::fprintf(stderr,
                          "error: invalid cache mode '%s', must be 'easycache', 'ucache', 'dbcache', 'taylorseer', "
                          "'cache-dit', or 'spectrum'\n",
                          value.c_str());
             return false;
         })},
        {"", "--cache-option",
         "named cache params (key=value format, comma-separated). easycache/ucache: "
         "threshold=,start=,end=,decay=,relative=,reset=; dbcache/taylorseer/cache-dit: Fn=,Bn=,threshold=,warmup=; "
         "spectrum: w=,m=,lam=,window=,flex=,warmup=,stop=. Examples: \"threshold=0.25\" or \"threshold=1.5,reset=0\"",
         with_value([self](const std::string& value) {
             // Kept as raw text; keys and numbers are not checked at this point. A second
             // --cache-option replaces the first instead of adding to it, so all keys must be
             // given in one value.
             self->cache_option = value;
             return true;
         })},
        {"", "--scm-mask",
         "SCM steps mask for cache-dit: comma-separated 0/1 (e.g., \"1,1,1,0,0,1,0,0,1,0\") - 1=compute, 0=can cache",
         with_value([self](const std::string& value) {
             // Also stored unchecked and replaced on repetition. Neither the 0/1 entries nor their
             // number is compared with the step count here.
             self->scm_mask = value;
             return true;
         })},
        {"", "--scm-policy", "SCM policy: 'dynamic' (default) or 'static'",
         with_value([self](const std::string& value) {
             // Checked before it is stored, so a wrong word leaves the earlier policy in place.
             // The word is reduced to a bool: "dynamic" gives true and "static" gives false.
             if (value == "dynamic" || value == "static") {
                 self->scm_policy_dynamic = value == "dynamic";
                 return true;
             }
             std::fprintf(stderr, "error: invalid scm policy '%s', must be 'dynamic' or 'static'\n", value.c_str());
             return false;
         })},
        {"", "--vae-tile-size",
         "tile size for vae encode and decode in image pixels, format [W]x[H] or [S] (default: 256x256; requires "
         "--vae-tiling)",
         with_value([self](const std::string& value) {
             // The number type is deduced from the two members, which must therefore share one
             // type, and the lambda must take a reference to that type. "512x256" sets tile_size_w
             // to 512 and tile_size_h to 256.
             return parse_size_pair(value, self->vae_tiling_params.tile_size_w, self->vae_tiling_params.tile_size_h,
                                    [](const std::string& s, int& v) { return parse_int_prefix(s, v); });
         })},
        {"", "--vae-relative-tile-size",
         "relative tile size for vae encode and decode, format [W]x[H] or [S]: <=1 is a dimension fraction, >1 a "
         "target tile count (overrides --vae-tile-size; requires --vae-tiling)",
         with_value([self](const std::string& value) {
             // The float counterpart: "0.5" sets both sides to 0.5, and "0.5x2" gives 0.5 for the
             // width and 2 for the height. It writes to members other than those of
             // --vae-tile-size, so neither handler clears the other's values, and the precedence
             // named in the help text is not applied here.
             return parse_size_pair(value, self->vae_tiling_params.rel_size_w, self->vae_tiling_params.rel_size_h,
                                    [](const std::string& s, float& v) { return parse_float_prefix(s, v); });
         })},
        {"", "--prompt-file", "path to the file containing the prompt to render",
         prompt_file(&prompt, "error: failed to read prompt file '%s'\n")},
        {"", "--negative-prompt-file", "path to the file containing the negative prompt",
         prompt_file(&negative_prompt, "error: failed to read negative prompt file '%s'\n")},
    };
    // The local factories and name lists can go out of scope here, because the handlers hold
    // copies of their captures and the help texts hold copies of the joined names. What remains
    // tied to something outside the table is the set of pointers into this object.
    return options;
}
