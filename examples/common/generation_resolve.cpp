// Resolving, validating and converting a generation record: prompt LoRA tags, step-cache settings,
// the random seed, request limits, the high-resolution upscaler and the engine request records.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "common/generation_params.h"
#include "common/log_printer.h"

namespace fs = std::filesystem;

namespace {

// One "<lora:name:multiplier>" tag: [start, end) in the prompt and its two groups.
struct LoraTag {
    size_t start;
    // One past the '>', which lets the same value serve as the start of the next search and of the
    // next stretch of prompt text to keep.
    size_t end;
    // May still begin with "|high_noise|", which the extraction strips.
    std::string name;
    // Unparsed text; it can be something that is not a number.
    std::string multiplier;
};

// The leftmost tag at or after `from`: "<lora:", a name of characters other than ':' and '>', ':',
// a multiplier of characters other than '>', '>'. Scanned by hand: no backtracking and no stack
// depth that grows with the prompt.
bool find_lora_tag(const std::string& s, size_t from, LoraTag& tag) {
    static const std::string kOpen = "<lora:";
    // A failed candidate moves the search on by one character, so a broken tag does not hide a
    // good one: in "<lora:x><lora:a:1>" the first is passed over and the second is returned.
    for (size_t start = s.find(kOpen, from); start != std::string::npos; start = s.find(kOpen, start + 1)) {
        const size_t name_begin = start + kOpen.size();
        const size_t name_end = s.find_first_of(":>", name_begin);
        // Rejects a name without a delimiter after it, an empty name, and a tag that closes before
        // its multiplier, such as "<lora:x>".
        if (name_end == std::string::npos || name_end == name_begin || s[name_end] != ':') {
            continue;
        }
        const size_t close = s.find('>', name_end + 1);
        // Equality means nothing stands between ':' and '>', so "<lora:a:>" is no tag and stays in
        // the prompt as text.
        if (close == std::string::npos || close == name_end + 1) {
            continue;
        }
        // For "x <lora:a:0.5>" the tag starts at 2, the name is at 8, its colon at 9 and the '>'
        // at 13, giving the range [2, 14), name "a" and multiplier "0.5".
        tag = {start, close + 1, s.substr(name_begin, name_end - name_begin),
               s.substr(name_end + 1, close - name_end - 1)};
        return true;
    }
    return false;
}

// Uses the error_code overload, so a path that cannot be examined counts as absent and does not
// throw.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Seeds for requests that ask for a random one: one generator per process, seeded once, so two
// requests in the same second still get different seeds.
int64_t random_seed() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    // Each draw changes the engine's state, so concurrent callers must take turns.
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the low 31 bits, a result from 0 to 2147483647. It is never negative, so resolving the
    // same record again does not replace the drawn seed.
    return static_cast<int64_t>(engine() & 0x7fffffffu);
}

// Lowers the characters of s but not those of the suffix, so the suffix must be given in lower
// case: "net.PTH" matches ".pth".
bool ends_with_ci(const std::string& s, const std::string& suffix) {
    // Keeps the iterator arithmetic below from reaching in front of the string.
    if (s.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// Copies descriptors, not pixels: the views are valid while the owners keep their buffers. Empty
// images are kept as entries with null data, so positions match the source list.
std::vector<tavrin_image_t> views_of(const std::vector<TavrinImageOwner>& images) {
    std::vector<tavrin_image_t> views;
    views.reserve(images.size());
    for (const TavrinImageOwner& image : images) {
        views.push_back(image.get());
    }
    return views;
}

// data() of an empty vector may be non-null, so emptiness is tested to give a reliable null.
template <typename T>
const T* data_or_null(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

// The result points into the string and is invalidated when the string changes or is destroyed.
const char* text_or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

}  // namespace

// Works in two passes: the first reads the tags and fills the maps while the prompt stays
// untouched, the second cuts the tags out. Multipliers for the same normalized file add up, so
// "<lora:a:0.5><lora:a:0.25>" yields 0.75 in one entry.
bool TavrinGenerationParams::extract_and_remove_lora(const std::string& lora_dir) {
    static const char* const kExtensions[] = {".gguf", ".safetensors", ".pt", ".ckpt"};
    if (lora_dir.empty()) {
        return true;
    }
    bool all_found = true;
    // Tag ranges as offsets into the unmodified prompt, which is why the cutting waits until the
    // scan is over.
    std::vector<std::pair<size_t, size_t>> spans;
    LoraTag tag;
    // Resuming at the end of the previous tag keeps the ranges ascending and disjoint, as the
    // rebuild below requires.
    for (size_t from = 0; find_lora_tag(prompt, from, tag); from = tag.end) {
        // Recorded before any check, so tags that are skipped further down are still cut from the
        // prompt.
        spans.emplace_back(tag.start, tag.end);
        float multiplier = 0.0f;
        // An unreadable multiplier drops the tag without turning the result false; that is kept
        // for names that cannot be resolved.
        if (!parse_float_prefix(tag.multiplier, multiplier)) {
            continue;
        }
        std::string name = tag.name;
        bool high_noise = false;
        // Searching backwards from position 0 is a prefix test. The marker is 12 characters long,
        // so "|high_noise|detail" leaves "detail" and selects the high-noise map.
        if (name.rfind("|high_noise|", 0) == 0) {
            name.erase(0, 12);
            high_noise = true;
        }
        fs::path path;
        try {
            path = !name.empty() && name[0] == '/' ? fs::path(name) : fs::path(lora_dir) / name;
        } catch (const std::exception&) {
            // A name that cannot be made into a path costs this one tag; the remaining tags are
            // still handled.
            FE_LOG_WARN("invalid lora path %s", name.c_str());
            all_found = false;
            continue;
        }
        fs::path found;
        // The name as written wins over the guessed extensions, which are then tried in array
        // order: "detail", "detail.gguf", "detail.safetensors" and so on.
        if (path_exists(path)) {
            found = path;
        } else {
            for (const char* extension : kExtensions) {
                fs::path candidate = path;
                // Appends to the path text and replaces nothing, so a dotted name such as
                // "style-v1.5" becomes "style-v1.5.gguf".
                candidate += extension;
                if (path_exists(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        if (found.empty()) {
            FE_LOG_WARN("can not found lora %s", path.lexically_normal().string().c_str());
            all_found = false;
            continue;
        }
        (high_noise ? high_noise_lora_map : lora_map)[found.lexically_normal().string()] += multiplier;
    }
    std::string rest;
    size_t kept_from = 0;
    // Copies the text between tags and leaves the white space alone: "a <lora:x:1> b" becomes "a
    // b" with two spaces.
    for (const auto& [start, end] : spans) {
        rest.append(prompt, kept_from, start - kept_from);
        kept_from = end;
    }
    // Adds what follows the last tag, or the whole prompt when there was none.
    rest.append(prompt, kept_from, std::string::npos);
    prompt = std::move(rest);
    return all_found;
}

namespace {

// Where the current resolve_and_validate call keeps its first refusal reason (null: nowhere).
thread_local std::string* t_problem = nullptr;

// Keeps a refusal reason for the caller, the first one only.
void note_problem(std::string reason) {
    // A null target means that no call wants the reason; a non-empty one already holds the first
    // refusal, which later ones must not overwrite.
    if (t_problem == nullptr || !t_problem->empty()) {
        return;
    }
    // The prefix is 7 characters long, counting its space.
    if (reason.rfind("error: ", 0) == 0) {
        reason.erase(0, 7);
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    *t_problem = std::move(reason);
}

// Logs a refusal of resolve or validate at error level and keeps the first one for the caller,
// without the "error: " prefix and the line break.
__attribute__((format(printf, 1, 2))) void refuse(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Messages that do not fit are cut to 1023 characters plus the terminator, for the log and the
    // caller alike.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text may contain percent signs from a user's value, so it is passed as an
    // argument and not as the format.
    FE_LOG_ERROR("%s", text);
    note_problem(text);
}

}  // namespace

// Starts from the library's defaults on each call, so options of an earlier call do not linger.
// The mode is set first, then the options in their order, with a repeated key overwriting the
// earlier value. A refusal leaves the record partly filled.
bool TavrinGenerationParams::initialize_cache_params() {
    tavrin_cache_params_init(&cache_params);
    if (!cache_mode.empty()) {
        // The position of a name is cast straight to the engine's enumeration, so this order has
        // to follow the enum values, and the loop bound below has to follow the array length.
        static const char* const kModes[] = {"disabled",   "easycache", "ucache",  "dbcache",
                                             "taylorseer", "cache-dit", "spectrum"};
        int mode = -1;
        for (int i = 0; i < 7; ++i) {
            if (cache_mode == kModes[i]) {
                mode = i;
            }
        }
        if (mode < 0) {
            refuse("error: invalid cache mode '%s'", cache_mode.c_str());
            return false;
        }
        cache_params.mode = static_cast<tavrin_cache_mode_t>(mode);
    }
    // Derived from the mode name because two option keys below write to different fields depending
    // on it.
    const bool reuse_mode = cache_mode == "easycache" || cache_mode == "ucache";
    const bool spectrum = cache_mode == "spectrum";
    size_t start = 0;
    // For "threshold=0.2,start=0.1" the first comma is at 13 and the second item runs from 14 to
    // the end at 23; start then becomes 24 and the loop stops. A single trailing comma is
    // accepted, while an empty item between two commas is refused for lacking '='.
    while (start < cache_option.size()) {
        size_t comma = cache_option.find(',', start);
        if (comma == std::string::npos) {
            comma = cache_option.size();
        }
        const std::string item = cache_option.substr(start, comma - start);
        start = comma + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            refuse("error: cache option '%s' missing '=' separator", item.c_str());
            return false;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // The key chain below sets exactly one of these or refuses; which one is set decides how
        // the value is parsed and stored.
        float* float_target = nullptr;
        int* int_target = nullptr;
        bool* bool_target = nullptr;
        if (key == "threshold") {
            // The same key feeds reuse_threshold for easycache and ucache, and
            // residual_diff_threshold for the other modes and for an empty mode.
            float_target = reuse_mode ? &cache_params.reuse_threshold : &cache_params.residual_diff_threshold;
        } else if (key == "start") {
            float_target = &cache_params.start_percent;
        } else if (key == "end") {
            float_target = &cache_params.end_percent;
        } else if (key == "decay") {
            float_target = &cache_params.error_decay_rate;
        } else if (key == "relative") {
            bool_target = &cache_params.use_relative_threshold;
        } else if (key == "reset") {
            bool_target = &cache_params.reset_error_on_compute;
        } else if (key == "Fn" || key == "fn") {
            int_target = &cache_params.Fn_compute_blocks;
        } else if (key == "Bn" || key == "bn") {
            int_target = &cache_params.Bn_compute_blocks;
        } else if (key == "warmup") {
            // Spectrum has its own warmup field; the other modes share max_warmup_steps.
            int_target = spectrum ? &cache_params.spectrum_warmup_steps : &cache_params.max_warmup_steps;
        } else if (key == "w") {
            float_target = &cache_params.spectrum_w;
        } else if (key == "m") {
            int_target = &cache_params.spectrum_m;
        } else if (key == "lam") {
            float_target = &cache_params.spectrum_lam;
        } else if (key == "window") {
            int_target = &cache_params.spectrum_window_size;
        } else if (key == "flex") {
            float_target = &cache_params.spectrum_flex_window;
        } else if (key == "stop") {
            float_target = &cache_params.spectrum_stop_percent;
        } else {
            refuse("error: unknown cache parameter '%s'", key.c_str());
            return false;
        }
        float f = 0.0f;
        int n = 0;
        // Flags have no parser of their own: they are read as a float and compared with zero, so
        // "reset=0" clears and "reset=1" sets.
        const bool ok = int_target != nullptr ? parse_int_prefix(value, n) : parse_float_prefix(value, f);
        if (!ok) {
            refuse("error: invalid value '%s' for parameter '%s'", value.c_str(), key.c_str());
            return false;
        }
        if (float_target != nullptr) {
            *float_target = f;
        } else if (int_target != nullptr) {
            *int_target = n;
        } else {
            *bool_target = f != 0.0f;
        }
    }
    // For the other modes the policy stays as the library's initializer left it, whatever the
    // record's flag says.
    if (cache_mode == "dbcache" || cache_mode == "taylorseer" || cache_mode == "cache-dit") {
        cache_params.scm_policy_dynamic = scm_policy_dynamic;
    }
    return true;
}

bool TavrinGenerationParams::width_and_height_are_set() const {
    return width > 0 && height > 0;
}

// Replaces both sides even if one was set, so that they come from the same source: 768 x -1 with a
// 1024 x 1024 argument becomes 1024 x 1024.
void TavrinGenerationParams::set_width_and_height_if_unset(int w, int h) {
    if (!width_and_height_are_set()) {
        FE_LOG_INFO("set width x height to %d x %d", w, h);
        width = w;
        height = h;
    }
}

// The fallback works per side, unlike the setter above: 768 x -1 resolves to 768 x 512. The stored
// fields are not changed.
int TavrinGenerationParams::get_resolved_width() const {
    return width > 0 ? width : 512;
}

int TavrinGenerationParams::get_resolved_height() const {
    return height > 0 ? height : 512;
}

// Turns what the user asked for into concrete values: cache record, seed, limits, upscaler file,
// then prompt tags. It changes the record as it goes, and an early refusal leaves the later steps
// undone.
bool TavrinGenerationParams::resolve(const std::string& lora_dir, const std::string& upscaler_dir,
                                     bool apply_request_limits, bool strict_loras) {
    vae_tiling_params.extra_tiling_args = text_or_null(extra_tiling_args);
    // Folds 0 and all negative counts into the single value -1.
    if (high_noise_sample_params.sample_steps <= 0) {
        high_noise_sample_params.sample_steps = -1;
    }
    if (!initialize_cache_params()) {
        return false;
    }
    // The drawn seed is written back, so the conversion and the text dump show the seed in use.
    if (seed < 0) {
        seed = random_seed();
    }
    // Out-of-range requests are pulled in and not refused: a batch of 20 becomes 8 and 0 steps
    // become 1. Without the limits, validate refuses values below 1.
    if (apply_request_limits) {
        batch_count = std::clamp(batch_count, 1, 8);
        sample_params.sample_steps = std::clamp(sample_params.sample_steps, 1, 100);
    }
    // Drops the path of an earlier resolve, which would otherwise reach the engine even when this
    // request uses no model upscaler.
    hires_model_path.clear();
    if (hires_enabled) {
        if (hires_upscaler.empty()) {
            hires_upscaler = "Latent";
        }
        hires_upscaler_type = str_to_tavrin_hires_upscaler(hires_upscaler.c_str());
        if (hires_upscaler_type == TAVRIN_HIRES_UPSCALER_NONE) {
            // An upscaler that maps to NONE switches the whole pass off, so validate also skips
            // the hires checks.
            hires_enabled = false;
        } else if (hires_upscaler_type == TAVRIN_HIRES_UPSCALER_COUNT) {
            // COUNT is taken to mean that the name is not a built-in upscaler, so it is looked up
            // as a model file with these extensions in this order.
            static const char* const kExtensions[] = {".gguf", ".safetensors", ".pt", ".pth"};
            const std::string& name = hires_upscaler;
            if (upscaler_dir.empty()) {
                refuse("%s directory is empty", "hires upscaler");
                return false;
            }
            bool has_extension = false;
            for (const char* extension : kExtensions) {
                has_extension = has_extension || ends_with_ci(name, extension);
            }
            // The lookup joins the bare name to the directory and adds the extension itself: "4x"
            // is tried as 4x.gguf, 4x.safetensors and so on, while "4x.pth" or "sub/4x" is
            // refused.
            if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                fs::path(name).is_absolute() || has_extension) {
                refuse("%s must be a model name without path or extension: %s", "hires upscaler", name.c_str());
                return false;
            }
            bool found = false;
            for (const char* extension : kExtensions) {
                const fs::path candidate = fs::path(upscaler_dir) / (name + extension);
                std::error_code ec;
                // A directory with a matching name does not count, and a file system error moves
                // on to the next extension.
                if (fs::is_regular_file(candidate, ec)) {
                    hires_model_path = candidate.lexically_normal().string();
                    hires_upscaler_type = TAVRIN_HIRES_UPSCALER_MODEL;
                    found = true;
                    break;
                }
            }
            if (!found) {
                // Noted separately from the log line, so the caller's reason names the upscaler
                // while the directory appears just in the log.
                note_problem("hires upscaler '" + name + "' is not in the upscaler list");
                FE_LOG_ERROR("can not find %s %s in %s", "hires upscaler", name.c_str(),
                             fs::path(upscaler_dir).lexically_normal().string().c_str());
                return false;
            }
        }
    }
    // Must come before the extraction, which removes the tags from prompt; this copy keeps them.
    raw_prompt = prompt;
    // An unresolved LoRA stops the call only under strict_loras; otherwise generation goes on
    // without it.
    if (!lora_dir.empty() && !extract_and_remove_lora(lora_dir) && strict_loras) {
        return false;
    }
    return true;
}

// Checks the record against the mode and stops at the first refusal. It reads cache_params and the
// hires fields as resolve leaves them, so resolve has to run first.
bool TavrinGenerationParams::validate(TavrinMode mode) {
    auto fail = [](const char* message) {
        refuse("%s", message);
        return false;
    };
    if (!image_preprocess.empty() && mode != IMG_GEN && mode != VID_GEN) {
        return fail("--image-preprocess requires img_gen or vid_gen mode");
    }
    if (batch_count <= 0) {
        return fail("error: batch_count must be greater than 0");
    }
    if (qwen_image_layers < 0) {
        return fail("error: qwen_image_layers must be non-negative");
    }
    if (sample_params.sample_steps <= 0) {
        return fail("error: the sample_steps must be greater than 0\n");
    }
    if (strength < 0.0f || strength > 1.0f) {
        return fail("error: can only work with strength in [0.0, 1.0]\n");
    }
    if (sample_params.guidance.txt_cfg < 0.0f) {
        return fail("error: cfg_scale must be positive");
    }
    if (cache_mode == "easycache" || cache_mode == "ucache") {
        if (cache_params.reuse_threshold < 0.0f) {
            return fail("error: cache threshold must be non-negative");
        }
        const float s = cache_params.start_percent;
        const float e = cache_params.end_percent;
        // Stated as the accepted range and then negated, so a NaN percent is refused too. Equal
        // bounds such as 0.2 and 0.2 fail on start < end.
        if (!(s >= 0.0f && s < 1.0f && s < e && e > 0.0f && e <= 1.0f)) {
            return fail("error: cache start/end percents must satisfy 0.0 <= start < end <= 1.0");
        }
    }
    if (mode == VID_GEN && (video_frames < 1 || fps < 1)) {
        return fail(video_frames < 1 ? "error: video_frames must be at least 1" : "error: fps must be at least 1");
    }
    // Tracks are paired with videos by index in the conversion, so fewer tracks than videos are
    // fine but a surplus one would have no partner.
    if (ref_video_audio_paths.size() > ref_video_paths.size()) {
        return fail("error: each --ref-video-audio needs a corresponding --ref-video");
    }
    if (mode != VID_GEN && (!ref_video_paths.empty() || !ref_video_audio_paths.empty() || !ref_audio_paths.empty())) {
        return fail("error: reference video and audio inputs require vid_gen mode");
    }
    if (sample_params.shifted_timestep < 0 || sample_params.shifted_timestep > 1000) {
        return fail("error: shifted_timestep must be in range [0, 1000]");
    }
    if (upscale_repeats < 1 || upscale_tile_size < 1) {
        return fail(upscale_repeats < 1 ? "error: upscale_repeats must be at least 1"
                                        : "error: upscale_tile_size must be at least 1");
    }
    if (hires_enabled) {
        if (hires_target_width < 0 || hires_target_height < 0) {
            return fail("error: hires target width and height must be >= 0");
        }
        // The scale matters only when both target sides are 0; a target of 1024 x 0 skips this
        // check. The negated comparison also refuses NaN.
        if (hires_target_width == 0 && hires_target_height == 0 && !(hires_scale > 0.0f)) {
            return fail("error: hires scale must be positive when target size is not set");
        }
        if (hires_steps < 0) {
            return fail("error: hires steps must be >= 0");
        }
        if (hires_denoising_strength <= 0.0f || hires_denoising_strength > 1.0f) {
            return fail("error: hires denoising strength must be in (0.0, 1.0]");
        }
        // An empty list passes and reaches the engine as a null pointer with count 0.
        if (hires_custom_sigmas.size() == 1) {
            return fail("error: hires custom sigmas must contain at least two values");
        }
        if (hires_upscale_tile_size <= 0) {
            return fail("error: hires upscale tile size must be positive");
        }
    }
    if ((mode == UPSCALE || mode == ADETAILER) && init_image_path.empty()) {
        refuse("error: %s mode needs an init image (--init-img)\n", mode == UPSCALE ? "upscale" : "adetailer");
        return false;
    }
    if (mode == ADETAILER && ad_model_path.empty()) {
        return fail("error: adetailer mode needs a detector model (--ad-model)\n");
    }
    return true;
}

bool TavrinGenerationParams::resolve_and_validate(TavrinMode mode, const std::string& lora_dir,
                                                  const std::string& upscaler_dir, bool apply_request_limits,
                                                  std::string* problem) {
    // A reused string must be emptied first, since any old text would count as the first reason
    // and block the new one.
    if (problem != nullptr) {
        problem->clear();
    }
    // Lets refuse reach the caller's string without passing it through each check. It is cleared
    // after the call so that later refusals on this thread do not write to a string that may be
    // gone.
    t_problem = problem;
    // Validation is skipped once resolve has failed. Missing LoRAs are fatal in CONVERT mode and
    // merely logged in the others.
    const bool ok = resolve(lora_dir, upscaler_dir, apply_request_limits, mode == CONVERT) && validate(mode);
    t_problem = nullptr;
    // Covers failures that note no reason, such as a missing LoRA under strict handling, which is
    // just logged as a warning.
    if (!ok && problem != nullptr && problem->empty()) {
        *problem = "the generation parameters do not fit together";
    }
    return ok;
}

namespace {

// The LoRA list, the pointers of the embedded engine records and the hires record: what both
// conversions share.
void refresh_common(TavrinGenerationParams& p, tavrin_hires_params_t& hires) {
    // Entries point at the map keys, so the maps must stay unchanged while the list is in use.
    // Main-model LoRAs come first, then the high-noise ones, each group in path order.
    p.lora_list.clear();
    for (const auto& [path, multiplier] : p.lora_map) {
        p.lora_list.push_back({false, multiplier, path.c_str()});
    }
    for (const auto& [path, multiplier] : p.high_noise_lora_map) {
        p.lora_list.push_back({true, multiplier, path.c_str()});
    }
    // These pointers are set afresh for each conversion because a copied record would still carry
    // the addresses of its source's vectors and strings.
    p.sample_params.guidance.slg.layers = data_or_null(p.skip_layers);
    p.sample_params.guidance.slg.layer_count = p.skip_layers.size();
    p.sample_params.custom_sigmas = p.custom_sigmas.empty() ? nullptr : p.custom_sigmas.data();
    p.sample_params.custom_sigmas_count = static_cast<int32_t>(p.custom_sigmas.size());
    p.sample_params.extra_sample_args = text_or_null(p.extra_sample_args);
    p.high_noise_sample_params.guidance.slg.layers = data_or_null(p.high_noise_skip_layers);
    p.high_noise_sample_params.guidance.slg.layer_count = p.high_noise_skip_layers.size();
    p.high_noise_sample_params.extra_sample_args = text_or_null(p.high_noise_extra_sample_args);
    p.vae_tiling_params.extra_tiling_args = text_or_null(p.extra_tiling_args);
    p.cache_params.scm_mask = text_or_null(p.scm_mask);

    // Fills the fields that the assignments below do not touch.
    tavrin_hires_params_init(&hires);
    hires.enabled = p.hires_enabled;
    hires.upscaler = p.hires_upscaler_type;
    hires.model_path = text_or_null(p.hires_model_path);
    hires.scale = p.hires_scale;
    hires.target_width = p.hires_target_width;
    hires.target_height = p.hires_target_height;
    hires.steps = p.hires_steps;
    hires.denoising_strength = p.hires_denoising_strength;
    hires.upscale_tile_size = p.hires_upscale_tile_size;
    hires.custom_sigmas = p.hires_custom_sigmas.empty() ? nullptr : p.hires_custom_sigmas.data();
    hires.custom_sigmas_count = static_cast<int32_t>(p.hires_custom_sigmas.size());
}

}  // namespace

tavrin_img_gen_params_t TavrinGenerationParams::to_tavrin_img_gen_params_t() {
    tavrin_img_gen_params_t r;
    tavrin_img_gen_params_init(&r);
    // Has to run before sample_params, the tiling record and cache_params are copied into r, as
    // those copies take over the pointers it sets.
    refresh_common(*this, r.hires);
    // The views are kept in members because r holds pointers to them after this function returns.
    ref_image_views = views_of(ref_images);
    pm_id_image_views = views_of(pm_id_images);
    // Translates the flag into its argument form: "a=1" becomes "a=1,ref_index_mode=increase". The
    // search keeps a second conversion from adding it again, and the change must precede the c_str
    // call below, which it could invalidate.
    if (increase_ref_index && ref_image_args.find("ref_index_mode=increase") == std::string::npos) {
        ref_image_args += ref_image_args.empty() ? "ref_index_mode=increase" : ",ref_index_mode=increase";
        FE_LOG_WARN(
            "Notice: --increase-ref-index is deprecated. Use --ref-image-args \"ref_index_mode=increase\" instead.");
    }
    r.loras = data_or_null(lora_list);
    r.lora_count = static_cast<uint32_t>(lora_list.size());
    // Passes an empty prompt as "" and not as null, unlike the optional texts that go through
    // text_or_null.
    r.prompt = prompt.c_str();
    r.negative_prompt = negative_prompt.c_str();
    r.clip_skip = clip_skip;
    r.init_image = init_image.get();
    r.ref_images = data_or_null(ref_image_views);
    r.ref_images_count = static_cast<int32_t>(ref_image_views.size());
    r.ref_image_args = ref_image_args.c_str();
    r.mask_image = mask_image.get();
    r.width = get_resolved_width();
    r.height = get_resolved_height();
    r.sample_params = sample_params;
    r.strength = strength;
    r.seed = seed;
    r.batch_count = batch_count;
    r.control_image = control_image.get();
    r.control_strength = control_strength;
    r.ip_adapter_image = ip_adapter_image.get();
    r.ip_adapter_strength = ip_adapter_strength;
    r.pm_params.id_images = pm_id_image_views.empty() ? nullptr : pm_id_image_views.data();
    r.pm_params.id_images_count = static_cast<int32_t>(pm_id_image_views.size());
    r.pm_params.id_embed_path = text_or_null(pm_id_embed_path);
    r.pm_params.style_strength = pm_style_strength;
    r.pulid_params.id_embedding_path = text_or_null(pulid_id_embedding);
    r.pulid_params.id_weight = pulid_id_weight;
    r.vae_tiling_params = vae_tiling_params;
    r.cache = cache_params;
    r.qwen_image_layers = qwen_image_layers;
    // The general flag turns on both axes; the single flags add one axis each.
    r.circular_x = circular || circular_x;
    r.circular_y = circular || circular_y;
    r.image_preprocess = image_preprocess.c_str();
    return r;
}

// Follows the image conversion but adds frame lists, reference videos with sound, and the
// high-noise sampling record. The nested views are built from the inside out: frames, then videos,
// then the request that points to them.
tavrin_vid_gen_params_t TavrinGenerationParams::to_tavrin_vid_gen_params_t() {
    tavrin_vid_gen_params_t r;
    tavrin_vid_gen_params_init(&r);
    refresh_common(*this, r.hires);
    ref_image_views = views_of(ref_images);
    control_frame_views = views_of(control_frames);
    ref_video_frame_views.clear();
    ref_video_views.clear();
    // Frame views live in a member because each video descriptor stores a pointer to its list; a
    // local list would be gone on return.
    for (const auto& frames : ref_videos) {
        ref_video_frame_views.push_back(views_of(frames));
    }
    for (size_t i = 0; i < ref_video_frame_views.size(); ++i) {
        tavrin_video_t video = {};
        video.frames = data_or_null(ref_video_frame_views[i]);
        video.frame_count = static_cast<int32_t>(ref_video_frame_views[i].size());
        // Reference clips are given this constant rate; the record's own fps goes into r.fps.
        video.fps = 24;
        // A video without a track of the same index keeps the zeroed audio descriptor from its
        // initialization.
        if (i < ref_video_audios.size()) {
            video.audio = ref_video_audios[i].view();
        }
        ref_video_views.push_back(video);
    }
    ref_audio_views.clear();
    for (const AudioClip& clip : ref_audios) {
        ref_audio_views.push_back(clip.view());
    }
    r.loras = data_or_null(lora_list);
    r.lora_count = static_cast<uint32_t>(lora_list.size());
    r.prompt = prompt.c_str();
    r.negative_prompt = negative_prompt.c_str();
    r.clip_skip = clip_skip;
    r.init_image = init_image.get();
    r.end_image = end_image.get();
    r.ref_images = data_or_null(ref_image_views);
    r.ref_images_count = static_cast<int32_t>(ref_image_views.size());
    // Taken after the last push_back, since growing the vector can move its elements and leave an
    // earlier pointer dangling.
    r.ref_videos = data_or_null(ref_video_views);
    r.ref_videos_count = static_cast<int32_t>(ref_video_views.size());
    r.ref_audios = data_or_null(ref_audio_views);
    r.ref_audios_count = static_cast<int32_t>(ref_audio_views.size());
    r.control_frames = data_or_null(control_frame_views);
    r.control_frames_count = static_cast<int32_t>(control_frame_views.size());
    r.width = get_resolved_width();
    r.height = get_resolved_height();
    r.sample_params = sample_params;
    // Its layer list and extra arguments were refreshed by refresh_common, so the copy points into
    // this record.
    r.high_noise_sample_params = high_noise_sample_params;
    r.moe_boundary = moe_boundary;
    r.strength = strength;
    r.seed = seed;
    r.video_frames = video_frames;
    r.fps = fps;
    r.vace_strength = vace_strength;
    r.vae_tiling_params = vae_tiling_params;
    r.cache = cache_params;
    r.circular_x = circular || circular_x;
    r.circular_y = circular || circular_y;
    r.image_preprocess = image_preprocess.c_str();
    // The returned struct still points into this record; copying or moving the record afterwards
    // does not redirect those pointers.
    return r;
}
