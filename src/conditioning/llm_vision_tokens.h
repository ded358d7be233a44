// Reference images shown to the LLM conditioner's vision tower: the size each image is resampled
// to (a grid of merged vision patches), the three ways an image is prepared for the tower, the text
// each recipe writes around the image's "<|image_pad|>" run, the token position of each run (found
// by encoding the text written so far) and the per-token maps Qwen Image 2.1 and MiniMax-H3 carry.
//
// Flow of one edit request (llm_conditioner.cpp calls in): for each image, size it
// (llm_vision_target_size), lay alpha over white and make it RGB, resample and normalise it as the
// tower's processor does, run the tower (through LLMVisionHooks), write the recipe's label and the
// vision start token, encode the text so far for the position, and write the pads and the end
// token. The image embeds, deep-stack lists and grids then go with the prompt to the LLM, which
// replaces the pads by the embeddings and lays the image's positions out in two dimensions.
//
// Everything that comes from a request is checked before it sizes an allocation: channel counts
// other than 1 to 4, sizes over the recipe's pixel limit or the encoder's token limit, MiniMax-H3
// items without frames. Failures are an error line and false; the caller returns the empty
// condition.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conditioning/llm_prompt_recipes.h"
#include "conditioning/reference_inputs.h"
#include "core/tensor/tensor.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"

// The resize modes of the "vlm_resize_mode" setting.
enum class LLMVisionResize : int32_t { none = 0, longest_side = 1, area = 2 };

struct LLMVisionSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const LLMVisionSize&) const = default;
};

// The size an image of width x height is resampled to for a tower whose merged patches are
// `factor` pixels wide: each side rounded to the factor (at least one factor), then scaled into
// [minimum, maximum] (pixel counts in area mode, side lengths in longest-side mode; below 1: no
// bound; minimum == maximum: that exact target, in area mode with each side first rounded to the
// nearest multiple of `area_round` when it is at least 1). Mode none keeps the rounded size.
LLMVisionSize llm_vision_target_size(int64_t width, int64_t height, int64_t factor, LLMVisionResize mode,
                                     double minimum, double maximum, int64_t area_round = 0);

// The bounds of one request: the recipe's defaults for the mode where the setting is below 1 (its
// fixed area and pre-rounding when the request sets neither bound in area mode), and never above
// the recipe's maximum (a larger setting is lowered to it).
struct LLMVisionBounds {
    double minimum = 0;
    double maximum = 0;
    int64_t area_round = 0;  // the recipe's, with its fixed area only
};
LLMVisionBounds llm_vision_bounds(const LLMImageRecipe& recipe, int64_t factor, const RefImageParams& settings);
// The most pixels one image of the recipe may have after sizing.
int64_t llm_vision_max_pixels(const LLMImageRecipe& recipe, int64_t factor);

// An image [W, H, C, 1] with 1 (grey), 2 (grey, alpha), 3 or 4 (RGBA) channels as RGB [W, H, 3, 1],
// alpha laid over white. False (with the reason) for any other shape.
bool llm_reference_rgb(const tavrin::Tensor<float>& image, tavrin::Tensor<float>& rgb, std::string& error);

// The tower input of one image at its target size: scaled to cover it, centre-cropped and
// normalised with the tower's processor constants (Qwen2.5-VL: the CLIP mean and deviation;
// Qwen3-VL: 2x - 1).
tavrin::Tensor<float> llm_vision_cover_input(const tavrin::Tensor<float>& rgb, const LLMVisionSize& size,
                                             bool clip_normalised);

// What the vision code needs of the conditioner.
struct LLMVisionHooks {
    Tokenizer* tokenizer = nullptr;
    int64_t patch_size = 0;
    int64_t spatial_merge = 0;
    int64_t max_tokens = 0;        // the encoder's longest prompt
    bool clip_normalised = false;  // the tower's processor uses the CLIP constants
    // The tower on one image [W, H, 3, 1] (video: frames [W, H, 2, 3, 1]): merged tokens, then the
    // deep-stack outputs. Empty when the tower failed.
    std::function<std::vector<tavrin::Tensor<float>>(const tavrin::Tensor<float>& input, bool video)> run;
};

// The vision tokens that go with a prompt.
struct LLMVisionTokens {
    tavrin::llm::LLMRunner::Embeds embeds;
    std::vector<tavrin::llm::LLMRunner::Embeds> deepstack;
    std::vector<tavrin::llm::ImageGrid> grids;
};

// Appends the image text of the recipe for `images` to `prompt` (which holds the text before the
// first image) and the tokens to `tokens`. False after an error line.
bool llm_splice_reference_images(const LLMVisionHooks& hooks, const LLMImageRecipe& recipe,
                                 const std::vector<tavrin::Tensor<float>>& images, const RefImageParams& settings,
                                 std::string& prompt, LLMVisionTokens& tokens);

// MiniMax-H3: the labelled media items (or, without items, the reference images as pictures)
// appended to `prompt`. False after an error line.
bool llm_splice_media(const LLMVisionHooks& hooks, const std::vector<tavrin::ReferenceMedia>* items,
                      const std::vector<tavrin::Tensor<float>>* images, std::string& prompt, LLMVisionTokens& tokens);

// MiniMax-H3's tower size of one frame of width x height (factor f): each side rounded to f, then
// scaled into [3136, 12845056] pixels.
LLMVisionSize llm_media_frame_size(int64_t width, int64_t height, int64_t factor);

// The label of one frame pair of a MiniMax-H3 video: the mean of the two frames' times (a time
// list too short gives 0.5 s per frame index) with one decimal, e.g. "<1.0 seconds>".
std::string llm_media_pair_label(const std::vector<float>& times, size_t first, size_t second);

// Qwen Image 2.1's image slot map over `tokens` output tokens (the k-th image's tokens hold k,
// everything else 0). False after an error line when an image lies outside the output.
bool llm_image_slot_map(const tavrin::llm::LLMRunner::Embeds& embeds, int64_t start_index, int64_t tokens,
                        std::vector<int>& map);
// MiniMax-H3's text mask: 1 on text, 0 on each image's tokens and the start and end tokens around
// them.
std::vector<int> llm_text_mask(const tavrin::llm::LLMRunner::Embeds& embeds, int64_t tokens);
