// The generation record: construction, decoded-image owners and the text dump.
#include "common/generation_params.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

// Gives the generation record its memory handling, its initial sampling settings and a readable
// text form. An image owner holds a malloc'd pixel buffer, and its assignments, reset and
// destructor work together so that a buffer is freed once, with a null pointer standing for no
// image. An audio clip instead lends its samples through a descriptor and keeps them. The text
// dump passes chosen fields through small formatters and leaves the two sampling records to the
// library's printer, whose returned text is freed here.
TavrinImageOwner::TavrinImageOwner(uint32_t width, uint32_t height, uint32_t channel, uint8_t* data)
    : image_{width, height, channel, data} {}

// Assignment starts with reset, which frees the current pointer; that works here because the
// member initializer has already set it to null.
TavrinImageOwner::TavrinImageOwner(const TavrinImageOwner& other) {
    *this = other;
}

// The source is emptied after its descriptor is taken, otherwise both destructors would free the
// same buffer.
TavrinImageOwner::TavrinImageOwner(TavrinImageOwner&& other) noexcept : image_(other.image_) {
    other.image_ = {0, 0, 0, nullptr};
}

TavrinImageOwner& TavrinImageOwner::operator=(const TavrinImageOwner& other) {
    if (this == &other) {
        return *this;
    }
    // The old pixels go before the new ones are allocated, so a failed copy leaves a 0 x 0 x 0
    // image and not the previous picture.
    reset();
    // An empty source still passes on its sizes: after reset(3) on the source, the copy also has
    // channel count 3.
    if (other.image_.data == nullptr) {
        image_ = other.image_;
        return *this;
    }
    size_t bytes = 0;
    uint8_t* copy = nullptr;
    // A failed or zero byte count skips malloc, and the target then stays as reset left it.
    if (tavrin_image_byte_count(other.image_.width, other.image_.height, other.image_.channel, SIZE_MAX, &bytes) &&
        bytes > 0) {
        copy = static_cast<uint8_t*>(std::malloc(bytes));
    }
    if (copy != nullptr) {
        std::memcpy(copy, other.image_.data, bytes);
        image_ = {other.image_.width, other.image_.height, other.image_.channel, copy};
    }
    return *this;
}

TavrinImageOwner& TavrinImageOwner::operator=(TavrinImageOwner&& other) noexcept {
    // Without this check a self-move would free its own pixels and end up empty.
    if (this != &other) {
        std::free(image_.data);
        image_ = other.image_;
        other.image_ = {0, 0, 0, nullptr};
    }
    return *this;
}

TavrinImageOwner::~TavrinImageOwner() {
    std::free(image_.data);
}

void TavrinImageOwner::reset(uint32_t channel) {
    // free accepts null, so resetting an empty owner is fine.
    std::free(image_.data);
    image_ = {0, 0, channel, nullptr};
}

tavrin_audio_t AudioClip::view() const {
    tavrin_audio_t audio = {};
    audio.sample_rate = sample_rate;
    audio.channels = channels;
    // Counts samples per channel: 96000 interleaved floats in 2 channels give 48000. Zero channels
    // give 0 and avoid the division.
    audio.sample_count = channels == 0 ? 0 : samples.size() / channels;
    // The pointer is borrowed, so it dangles once the vector is resized or the clip destroyed.
    audio.data = samples.empty() ? nullptr : const_cast<float*>(samples.data());
    return audio;
}

// Both sampling records are declared without default values in the class, so they would be
// indeterminate without these calls.
TavrinGenerationParams::TavrinGenerationParams() {
    tavrin_sample_params_init(&sample_params);
    tavrin_sample_params_init(&high_noise_sample_params);
}

namespace {

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

template <typename T>
std::string number(T v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// {7, 8, 9} becomes "[7, 8, 9]" and an empty vector "[]".
template <typename T>
std::string number_list(const std::vector<T>& values) {
    std::ostringstream s;
    s << "[";
    for (size_t i = 0; i < values.size(); ++i) {
        s << (i > 0 ? ", " : "") << values[i];
    }
    s << "]";
    return s.str();
}

std::string string_list(const std::vector<std::string>& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        s += (i > 0 ? ", " : "") + quoted(values[i]);
    }
    return s + "]";
}

std::string lora_map_text(const std::map<std::string, float>& map) {
    std::string s = "{\n";
    size_t index = 0;
    for (const auto& [path, multiplier] : map) {
        // The index is raised once per entry before the comparison, so the last entry gets no
        // comma. A multiplier of 0.5 for a.gguf prints as "a.gguf": "0.5".
        s += "    " + quoted(path) + ": " + quoted(number(multiplier)) + (++index < map.size() ? "," : "") + "\n";
    }
    return s + "  }";
}

std::string sample_params_text(const tavrin_sample_params_t& params) {
    // The printer's text must be released with free; the unique_ptr does so even if building the
    // std::string throws. A null result becomes an empty string.
    std::unique_ptr<char, decltype(&std::free)> text(tavrin_sample_params_to_str(&params), &std::free);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::string TavrinGenerationParams::to_string() const {
    std::ostringstream o;
    auto line = [&o](const char* label, const std::string& value) { o << "  " << label << ": " << value << ",\n"; };
    o << "TavrinGenerationParams {\n";
    line("loras", quoted(lora_map_text(lora_map)));
    line("high_noise_loras", quoted(lora_map_text(high_noise_lora_map)));
    line("prompt", quoted(prompt));
    line("negative_prompt", quoted(negative_prompt));
    line("ad_model_path", quoted(ad_model_path));
    line("ad_prompt", quoted(ad_prompt));
    line("ad_negative_prompt", quoted(ad_negative_prompt));
    line("extra_ad_args", quoted(extra_ad_args));
    line("clip_skip", number(clip_skip));
    line("width", number(width));
    line("height", number(height));
    line("batch_count", number(batch_count));
    line("qwen_image_layers", number(qwen_image_layers));
    line("init_image_path", quoted(init_image_path));
    line("end_image_path", quoted(end_image_path));
    line("mask_image_path", quoted(mask_image_path));
    line("control_image_path", quoted(control_image_path));
    line("ref_image_paths", string_list(ref_image_paths));
    line("ref_video_paths", string_list(ref_video_paths));
    line("ref_video_audio_paths", string_list(ref_video_audio_paths));
    line("ref_audio_paths", string_list(ref_audio_paths));
    line("control_video_path", quoted(control_video_path));
    line("image_preprocess", image_preprocess);
    line("ref_image_args", ref_image_args);
    line("increase_ref_index", increase_ref_index ? "true" : "false");
    line("pm_id_images_dir", quoted(pm_id_images_dir));
    line("pm_id_embed_path", quoted(pm_id_embed_path));
    line("pm_style_strength", number(pm_style_strength));
    line("skip_layers", number_list(skip_layers));
    line("sample_params", sample_params_text(sample_params));
    line("high_noise_skip_layers", number_list(high_noise_skip_layers));
    line("high_noise_sample_params", sample_params_text(high_noise_sample_params));
    line("custom_sigmas", number_list(custom_sigmas));
    line("cache_mode", quoted(cache_mode));
    line("cache_option", quoted(cache_option));
    // The std::string around the conditional is needed for the + chain, since two character
    // pointers cannot be added.
    line("cache", std::string(cache_params.mode != TAVRIN_CACHE_DISABLED ? "enabled" : "disabled") + " (threshold=" +
                      number(cache_params.reuse_threshold) + ", start=" + number(cache_params.start_percent) +
                      ", end=" + number(cache_params.end_percent) + ")");
    line("moe_boundary", number(moe_boundary));
    line("video_frames", number(video_frames));
    line("fps", number(fps));
    line("vace_strength", number(vace_strength));
    line("strength", number(strength));
    line("control_strength", number(control_strength));
    line("seed", number(seed));
    line("upscale_repeats", number(upscale_repeats));
    line("upscale_tile_size", number(upscale_tile_size));
    // Nested records go straight to the stream on one line, so they write their own indentation
    // and closing comma.
    o << "  hires: { enabled: " << (hires_enabled ? "true" : "false") << ", upscaler: " << quoted(hires_upscaler)
      << ", model_path: " << quoted(hires_model_path) << ", scale: " << hires_scale
      << ", target_width: " << hires_target_width << ", target_height: " << hires_target_height
      << ", steps: " << hires_steps << ", denoising_strength: " << hires_denoising_strength
      << ", custom_sigmas: " << number_list(hires_custom_sigmas) << ", upscale_tile_size: " << hires_upscale_tile_size
      << " },\n";
    // The stream has no boolalpha set, so the two flags print as 0 or 1, unlike the hires flag
    // above.
    o << "  vae_tiling_params: { " << vae_tiling_params.enabled << ", " << vae_tiling_params.temporal_tiling << ", "
      << vae_tiling_params.tile_size_w << ", " << vae_tiling_params.tile_size_h << ", "
      << vae_tiling_params.target_overlap << ", " << vae_tiling_params.rel_size_w << ", "
      << vae_tiling_params.rel_size_h << ", " << quoted(extra_tiling_args) << " },\n";
    o << "}";
    return o.str();
}
