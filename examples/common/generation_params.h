// The front end's record of one generation's settings: prompts, sizes, seed, sampling of the main
// and high-noise models, guidance, step caches, the high-resolution pass, tiling, LoRAs, every input
// image with its decoded pixels, and the conversion into the engine's request records. The server
// keeps one as its default; every request starts from a copy of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/mode.h"
#include "common/options.h"
#include "tavrin.h"

// Owns one decoded image: pixels allocated with malloc, freed by the owner. Copies duplicate the
// pixels (an allocation failure leaves the copy empty); moves hand them over.
class TavrinImageOwner {
public:
    TavrinImageOwner() = default;
    // Takes over a malloc'd buffer of width x height x channel bytes.
    TavrinImageOwner(uint32_t width, uint32_t height, uint32_t channel, uint8_t* data);
    TavrinImageOwner(const TavrinImageOwner& other);
    TavrinImageOwner(TavrinImageOwner&& other) noexcept;
    TavrinImageOwner& operator=(const TavrinImageOwner& other);
    TavrinImageOwner& operator=(TavrinImageOwner&& other) noexcept;
    ~TavrinImageOwner();

    // Frees the pixels; width and height become 0, the channel count `channel`.
    void reset(uint32_t channel = 0);
    const tavrin_image_t& get() const { return image_; }
    bool empty() const { return image_.data == nullptr; }

private:
    tavrin_image_t image_ = {0, 0, 0, nullptr};
};

// One decoded audio track, channels interleaved.
struct AudioClip {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    std::vector<float> samples;

    // A descriptor that borrows the samples.
    tavrin_audio_t view() const;
};

using LoraResolver = std::function<std::string(const std::string&)>;

struct TavrinGenerationParams {
    // Prompts and ADetailer.
    std::string prompt;
    std::string negative_prompt;
    std::string ad_model_path;
    std::string ad_prompt;
    std::string ad_negative_prompt;
    std::string extra_ad_args;

    // Sizes, counts, seed and strengths.
    int32_t clip_skip = -1;
    int32_t width = -1;  // <= 0: unset, counts as 512
    int32_t height = -1;
    int32_t batch_count = 1;
    int32_t qwen_image_layers = 3;
    int64_t seed = 42;  // negative: a random seed is drawn by resolve
    float strength = 0.75f;
    float control_strength = 0.9f;
    float ip_adapter_strength = 1.0f;
    bool increase_ref_index = false;
    bool embed_image_metadata = true;

    // Input paths and lists.
    std::string init_image_path;
    std::string end_image_path;
    std::string mask_image_path;
    std::string control_image_path;
    std::string ip_adapter_image_path;
    std::vector<std::string> ref_image_paths;
    std::vector<std::string> ref_video_paths;
    std::vector<std::string> ref_video_audio_paths;
    std::vector<std::string> ref_audio_paths;
    std::string control_video_path;

    // Sampling.
    tavrin_sample_params_t sample_params;
    tavrin_sample_params_t high_noise_sample_params;
    std::string extra_sample_args;
    std::string high_noise_extra_sample_args;
    std::vector<int32_t> skip_layers = {7, 8, 9};
    std::vector<int32_t> high_noise_skip_layers = {7, 8, 9};
    std::vector<float> custom_sigmas;

    // Step caches.
    std::string cache_mode;
    std::string cache_option;
    std::string scm_mask;
    bool scm_policy_dynamic = true;
    tavrin_cache_params_t cache_params = {};  // filled by initialize_cache_params

    // Video.
    float moe_boundary = 0.875f;
    int32_t video_frames = 1;
    int32_t fps = 16;
    float vace_strength = 1.0f;

    // Tiling and image arguments.
    tavrin_tiling_params_t vae_tiling_params = {false, false, 0, 0, 0.5f, 0.0f, 0.0f, nullptr};
    std::string extra_tiling_args;
    std::string ref_image_args;
    std::string image_preprocess;

    // Identity extensions, upscaling and tiling of the output.
    std::string pm_id_images_dir;
    std::string pm_id_embed_path;
    float pm_style_strength = 20.0f;
    std::string pulid_id_embedding;
    float pulid_id_weight = 1.0f;
    int32_t upscale_repeats = 1;
    int32_t upscale_tile_size = 128;
    bool circular = false;
    bool circular_x = false;
    bool circular_y = false;

    // High-resolution pass.
    bool hires_enabled = false;
    std::string hires_upscaler = "Latent";
    std::string hires_model_path;
    float hires_scale = 2.0f;
    int32_t hires_target_width = 0;
    int32_t hires_target_height = 0;
    int32_t hires_steps = 0;
    float hires_denoising_strength = 0.7f;
    int32_t hires_upscale_tile_size = 128;
    std::vector<float> hires_custom_sigmas;

    // LoRA requests (file path -> summed multiplier) and derived values.
    std::map<std::string, float> lora_map;
    std::map<std::string, float> high_noise_lora_map;
    std::string raw_prompt;
    std::vector<tavrin_lora_t> lora_list;
    tavrin_hires_upscaler_t hires_upscaler_type = TAVRIN_HIRES_UPSCALER_LATENT;

    // Decoded media.
    TavrinImageOwner init_image;
    TavrinImageOwner end_image;
    std::vector<TavrinImageOwner> ref_images;
    std::vector<std::vector<TavrinImageOwner>> ref_videos;
    std::vector<AudioClip> ref_video_audios;
    std::vector<AudioClip> ref_audios;
    TavrinImageOwner mask_image;
    TavrinImageOwner control_image;
    TavrinImageOwner ip_adapter_image;
    std::vector<TavrinImageOwner> pm_id_images;
    std::vector<TavrinImageOwner> control_frames;

    // Conversion storage: descriptors the converted records point into (never owning).
    std::vector<tavrin_image_t> ref_image_views;
    std::vector<std::vector<tavrin_image_t>> ref_video_frame_views;
    std::vector<tavrin_video_t> ref_video_views;
    std::vector<tavrin_audio_t> ref_audio_views;
    std::vector<tavrin_image_t> pm_id_image_views;
    std::vector<tavrin_image_t> control_frame_views;

    TavrinGenerationParams();

    // The default-generation option group; its targets point into this record.
    ArgOptions get_options();

    // Applies a request's JSON to the record; keys that are absent keep their values. False after a
    // logged error, with its reason in `problem` when given (the record may be partly changed: callers
    // work on a copy). A key of another JSON type than its field's is passed over, and a sample method
    // or scheduler name outside its table leaves the field alone; `strict` refuses both, naming the
    // key ("sample_params.sample_steps must be an integer"). Never throws.
    bool from_json_str(const std::string& json_text, const LoraResolver& resolve_lora, std::string* problem = nullptr,
                       bool strict = false);
    // from_json_str of a value already parsed (a request body within the nesting limit).
    bool from_json(const nlohmann::json& root, const LoraResolver& resolve_lora, std::string* problem = nullptr,
                   bool strict = false);
    // image_preprocess from JSON text holding a string or an array of strings.
    bool parse_image_preprocess_json(const std::string& json_text);

    // Moves "<lora:name:multiplier>" tags of the prompt into the LoRA maps, resolving names in
    // lora_dir. False when a tag named a LoRA that was not found; every matching tag leaves the
    // prompt either way. An empty directory does nothing.
    bool extract_and_remove_lora(const std::string& lora_dir);
    // cache_params from cache_mode, cache_option and scm_policy_dynamic.
    bool initialize_cache_params();

    bool width_and_height_are_set() const;
    void set_width_and_height_if_unset(int w, int h);
    int get_resolved_width() const;
    int get_resolved_height() const;

    bool resolve(const std::string& lora_dir, const std::string& upscaler_dir, bool apply_request_limits,
                 bool strict_loras);
    bool validate(TavrinMode mode);
    // `problem`, when given, receives the first reason of a refusal (it names the setting).
    bool resolve_and_validate(TavrinMode mode, const std::string& lora_dir, const std::string& upscaler_dir,
                              bool apply_request_limits, std::string* problem = nullptr);

    // Engine request records that borrow this record's texts, pixels and arrays: keep the record
    // alive and unchanged until the engine call returns. Each conversion rebuilds the storage.
    tavrin_img_gen_params_t to_tavrin_img_gen_params_t();
    tavrin_vid_gen_params_t to_tavrin_vid_gen_params_t();

    std::string to_string() const;
};

// Decodes base64 text or a data URL ("data:image/png;base64,....") into `result` through the image
// loader. White space and line breaks inside the base64 text are skipped; any other character
// outside the alphabet, misplaced padding or a truncated final group fails. On failure `result` is
// unchanged.
bool decode_base64_image(const std::string& text, int channels, int width, int height, TavrinImageOwner& result);
// The bytes of base64 text (white space skipped); false for invalid or truncated text.
bool decode_base64(const std::string& text, std::vector<uint8_t>& out);
