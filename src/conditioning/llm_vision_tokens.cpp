/*
 * Turns reference images and media items into prompt text with matching vision embeddings. Each
 * input is checked, sized to a grid of merged patches, made RGB and normalised; splice then runs
 * the tower and writes the run of pads. The prompt string and the LLMVisionTokens grow together: a
 * run's position comes from encoding the prompt so far, so images must be handled in prompt order.
 * After a false return both may still hold earlier images and labels, so they cannot be used as
 * they stand. The functions at the end build per-token maps from the recorded positions.
 */
#include "conditioning/llm_vision_tokens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"

namespace {

using tavrin::Tensor;

// splice writes one start token, n pads and one end token for each run; llm_text_mask relies on
// exactly one token on either side of the pads.
constexpr const char* kVisionStart = "<|vision_start|>";
constexpr const char* kVisionEnd = "<|vision_end|>";
constexpr const char* kImagePad = "<|image_pad|>";

// MiniMax-H3's pixel bounds of one frame.
constexpr double kMediaMinPixels = 3136;
// The bounds are 56 x 56 and 3584 x 3584 pixels. With a factor of 28 that is 4 to 16384 merged
// tokens, so check_tokens can still refuse a frame that fits here.
constexpr double kMediaMaxPixels = 12845056;
// The cover image of the CLIP-style preparation may hold at most this many times the recipe's
// pixel limit (only images far narrower than their target come near it).
constexpr double kCoverSlack = 4;

// f sees one value at a time, without its channel or position, so it suits mappings that are the
// same for the whole tensor.
template <typename F>
Tensor<float> mapped(Tensor<float> t, F f) {
    for (float& v : t.values()) {
        v = f(v);
    }
    return t;
}

// Nearest multiple of f, halves away from zero: with f = 28, 50 gives 56 and 10 gives 0. Callers
// wrap it in max(f, ...) because a side of 0 would leave no patches.
int64_t fround(double x, int64_t f) {
    return f * static_cast<int64_t>(std::round(x / static_cast<double>(f)));
}
// Used when scaling down to a maximum, as rounding up could pass it again. It can also give 0,
// hence the same max(f, ...) at the callers.
int64_t ffloor(double x, int64_t f) {
    return f * static_cast<int64_t>(std::floor(x / static_cast<double>(f)));
}
// Used when scaling up to a minimum, as rounding down could fall below it. A positive x gives at
// least f, so callers need no max here.
int64_t fceil(double x, int64_t f) {
    return f * static_cast<int64_t>(std::ceil(x / static_cast<double>(f)));
}

// 13 is the length of the pad text, so the string is allocated once even for thousands of pads.
std::string pads(int64_t n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) * 13);
    for (int64_t i = 0; i < n; ++i) {
        out += kImagePad;
    }
    return out;
}

// The token count of the plain encode of text; -1 after an error line.
int64_t encoded_length(Tokenizer& tokenizer, const std::string& text) {
    // The whole prefix is encoded again for each run, since the tokenizer may merge characters and
    // lengths of separate pieces need not add up.
    std::vector<int> ids;
    std::string error;
    if (!tokenizer.encode(text, ids, nullptr, &error)) {
        LOG_ERROR("the prompt before a reference image cannot be tokenized: %s", error.c_str());
        return -1;
    }
    return static_cast<int64_t>(ids.size());
}

// The limit applies to one image or frame pair, not to the sum over a prompt; a count equal to the
// limit passes. Callers run this before resampling, so an oversized input costs no resize or tower
// run. The index is printed as given: from 0 for reference images, from 1 for pictures and videos.
bool check_tokens(const LLMVisionHooks& hooks, int64_t tokens, const char* what, size_t index) {
    if (tokens > hooks.max_tokens) {
        LOG_ERROR("%s %zu would take %lld vision tokens; the text encoder takes at most %lld", what, index,
                  (long long)tokens, (long long)hooks.max_tokens);
        return false;
    }
    return true;
}

// Runs the tower and appends the embeds at the position of the text so far (which ends with the
// vision start token), then the pads and the end token. grid_h and grid_w are in unmerged patches.
bool splice(const LLMVisionHooks& hooks, const Tensor<float>& input, bool video, int64_t grid_h, int64_t grid_w,
            std::string& prompt, LLMVisionTokens& tokens, size_t want_outputs) {
    // The tower runs before this function touches the prompt, so the output checks below can fail
    // without leaving an open start token behind.
    std::vector<Tensor<float>> outputs = hooks.run(input, video);
    if (outputs.empty() || outputs[0].empty()) {
        LOG_ERROR("the vision tower failed on a reference image");
        return false;
    }
    // Zero accepts any number of outputs. The MiniMax-H3 callers pass 4: the merged tokens and
    // three deep-stack outputs.
    if (want_outputs > 0 && outputs.size() != want_outputs) {
        LOG_ERROR("the vision tower gave %zu outputs for a reference image, expected %zu", outputs.size(),
                  want_outputs);
        return false;
    }
    // The second dimension is the token count; a tensor with fewer than two dimensions counts as 0
    // and is refused below.
    const int64_t n = outputs[0].dim() >= 2 ? outputs[0].shape()[1] : 0;
    const int64_t merge = std::max<int64_t>(1, hooks.spatial_merge);
    // The grid is in unmerged patches, so a 50 x 72 grid with a merge of 2 must give 25 * 36 = 900
    // tokens. A mismatch would put the pads and the image's two-dimensional positions out of step
    // with the embeddings.
    if (n <= 0 || n != (grid_h / merge) * (grid_w / merge)) {
        LOG_ERROR("the vision tower gave %lld tokens for a %lld x %lld patch grid", (long long)n, (long long)grid_h,
                  (long long)grid_w);
        return false;
    }
    // The start token goes in before the encode so that the length is the index of the first pad:
    // a prefix of 10 tokens, start token included, fills 0 to 9 and the embeddings begin at 10.
    prompt += kVisionStart;
    const int64_t position = encoded_length(*hooks.tokenizer, prompt);
    if (position < 0) {
        return false;
    }
    // The first image fixes the number of deep-stack lists, one per output after the first. Later
    // images must bring the same number, or a list would lack entries for some images.
    if (tokens.embeds.empty()) {
        tokens.deepstack.assign(outputs.size() - 1, {});
    } else if (tokens.deepstack.size() != outputs.size() - 1) {
        LOG_ERROR("the vision tower gave %zu outputs for one reference image and %zu for another", outputs.size(),
                  tokens.deepstack.size() + 1);
        return false;
    }
    const int pos = static_cast<int>(position);
    // Output k goes to list k - 1 at the same position as the embeds, so each list has one entry
    // per image in prompt order.
    for (size_t k = 1; k < outputs.size(); ++k) {
        tokens.deepstack[k - 1].emplace_back(pos, std::move(outputs[k]));
    }
    tokens.embeds.emplace_back(pos, std::move(outputs[0]));
    // The entry mixes units: n counts merged tokens, while the two sides count unmerged patches.
    tokens.grids.push_back({pos, static_cast<int32_t>(n), static_cast<int32_t>(grid_h), static_cast<int32_t>(grid_w)});
    // One pad per embedding. The pads must be in the text before the next image is handled,
    // because its position is counted over them.
    prompt += pads(n);
    prompt += kVisionEnd;
    return true;
}

// The label number starts at 1. For tags the first image gives "<image1>" and later ones get a
// leading space, as in " <image2>"; the numbered form gives the recipe's word followed by "1: ".
std::string label_of(const LLMImageRecipe& recipe, size_t i) {
    const std::string number = std::to_string(i + 1);
    switch (recipe.label) {
        case LLMImageLabel::numbered:
            return recipe.label_word + number + ": ";
        case LLMImageLabel::tag:
            return (i > 0 ? " <image" : "<image") + number + ">";
        case LLMImageLabel::none:
            break;
    }
    return {};
}

// Qwen Image 2.1: the image at its own size, alpha over white, mapped to -1 .. 1.
bool exact_input(const LLMVisionHooks& hooks, const Tensor<float>& image, size_t index, Tensor<float>& input) {
    const int64_t f = hooks.patch_size * hooks.spatial_merge;
    const int64_t w = image.dim() >= 2 ? image.shape()[0] : 0;
    const int64_t h = image.dim() >= 2 ? image.shape()[1] : 0;
    // This path never resamples, so a size off the grid is refused instead of rounded. An image
    // with fewer than two dimensions has w and h set to 0 and is caught by the first test.
    if (w < 1 || h < 1 || w % 32 != 0 || h % 32 != 0 || (f > 0 && (w % f != 0 || h % f != 0))) {
        LOG_ERROR("Qwen Image 2.1 reference dimensions must be multiples of 32 (reference %zu is %lldx%lld)", index,
                  (long long)w, (long long)h);
        return false;
    }
    // One token per merged patch: 1024 x 768 with a factor of 32 gives 32 * 24 = 768.
    if (!check_tokens(hooks, (w / f) * (h / f), "reference image", index)) {
        return false;
    }
    std::string error;
    Tensor<float> rgb;
    if (!llm_reference_rgb(image, rgb, error)) {
        LOG_ERROR("reference image %zu: %s", index, error.c_str());
        return false;
    }
    // 0 becomes -1, 0.5 becomes 0 and 1 becomes 1. Unlike media_input there is no clamp, so values
    // outside 0 .. 1 stay outside the range.
    input = mapped(rgb, [](float v) { return v * 2.0f - 1.0f; });
    return true;
}

// The CLIP-style preparation: target size, checks, cover and crop.
bool cover_input(const LLMVisionHooks& hooks, const LLMImageRecipe& recipe, const RefImageParams& settings,
                 const Tensor<float>& image, size_t index, Tensor<float>& input, LLMVisionSize& size) {
    const int64_t f = hooks.patch_size * hooks.spatial_merge;
    std::string error;
    Tensor<float> rgb;
    if (!llm_reference_rgb(image, rgb, error)) {
        LOG_ERROR("reference image %zu: %s", index, error.c_str());
        return false;
    }
    // The original size, kept because the resize further down may replace rgb.
    const int64_t W = rgb.shape()[0];
    const int64_t H = rgb.shape()[1];
    // Only a warning, and processing goes on. The test is a ratio above 200: 10 x 2001 warns, 10 x
    // 2000 does not.
    if (recipe.aspect_warning && 200 * std::min(W, H) < std::max(W, H)) {
        LOG_WARN("LingBotVideo image aspect ratio is very large: %lldx%lld", (long long)W, (long long)H);
    }
    const LLMVisionBounds b = llm_vision_bounds(recipe, f, settings);
    // The setting arrives as an integer and is cast without a range check, so its values have to
    // match LLMVisionResize.
    size = llm_vision_target_size(W, H, f, static_cast<LLMVisionResize>(settings.vlm_resize_mode), b.minimum, b.maximum,
                                  b.area_round);
    LOG_VERBOSE("resize %s ref image %zu from %lldx%lld to %lldx%lld", recipe.resize_name, index, (long long)H,
                (long long)W, (long long)size.height, (long long)size.width);
    const double limit = static_cast<double>(llm_vision_max_pixels(recipe, f));
    const double pixels = static_cast<double>(size.width) * static_cast<double>(size.height);
    // Needed because mode none applies no bounds and longest_side bounds a length, not an area;
    // either can give more pixels than the recipe allows.
    if (pixels > limit) {
        LOG_ERROR(
            "reference image %zu (%lldx%lld) would be %lldx%lld for the vision tower, more than the %.0f pixels it "
            "reads; use vlm_resize_mode area or longest_side",
            index, (long long)W, (long long)H, (long long)size.width, (long long)size.height, limit);
        return false;
    }
    // The larger ratio makes the scaled image reach both target sides. For 1000 x 10 going to 980
    // x 28 the ratios are 0.98 and 2.8, so the cover image would be 2800 x 28 before the crop.
    const double scale = std::max(static_cast<double>(size.width) / static_cast<double>(W),
                                  static_cast<double>(size.height) / static_cast<double>(H));
    // The left side is the pixel count of the cover image. A very thin image whose short side was
    // raised to one factor can have a small target but a huge cover, which the limit on the target
    // alone would let through.
    if (scale * W * scale * H > kCoverSlack * limit) {
        LOG_ERROR("reference image %zu (%lldx%lld) is too narrow to cover %lldx%lld for the vision tower", index,
                  (long long)W, (long long)H, (long long)size.width, (long long)size.height);
        return false;
    }
    if (!check_tokens(hooks, (size.width / f) * (size.height / f), "reference image", index)) {
        return false;
    }
    // This resize goes straight to the target size, so the cover step then receives an image that
    // already fits. The clamp removes the overshoot Lanczos produces at sharp edges.
    if (recipe.smooth_resize && (size.width != W || size.height != H)) {
        rgb = tavrin::ops::clamp(tavrin::ops::interpolate(rgb, {size.width, size.height, 3, 1},
                                                          tavrin::ops::InterpolateMode::Lanczos, false, true),
                                 0.0f, 1.0f);
    }
    input = llm_vision_cover_input(rgb, size, hooks.clip_normalised);
    return true;
}

// MiniMax-H3: one frame at its tower size, mapped to -1 .. 1.
Tensor<float> media_input(const Tensor<float>& rgb, const LLMVisionSize& size) {
    // Both sides are stretched to the target with no crop, so rounding to the factor may change
    // the aspect ratio slightly.
    Tensor<float> out =
        tavrin::ops::interpolate(rgb, {size.width, size.height, 3, 1}, tavrin::ops::InterpolateMode::Nearest);
    // The clamp comes before the mapping, which keeps the tower input within -1 .. 1 whatever the
    // frame holds.
    return mapped(out, [](float v) { return std::clamp(v, 0.0f, 1.0f) * 2.0f - 1.0f; });
}

// Adds the item's kind and number to the reason from llm_reference_rgb, which knows only the
// shape.
bool media_rgb(const Tensor<float>& frame, const char* what, size_t number, Tensor<float>& rgb) {
    std::string error;
    if (!llm_reference_rgb(frame, rgb, error)) {
        LOG_ERROR("%s %zu: %s", what, number, error.c_str());
        return false;
    }
    return true;
}

// The label is written after the conversion and token check, so a picture refused by them adds
// nothing to the prompt.
bool splice_picture(const LLMVisionHooks& hooks, const Tensor<float>& frame, size_t number, std::string& prompt,
                    LLMVisionTokens& tokens) {
    const int64_t f = hooks.patch_size * hooks.spatial_merge;
    Tensor<float> rgb;
    if (!media_rgb(frame, "picture", number, rgb)) {
        return false;
    }
    const LLMVisionSize size = llm_media_frame_size(rgb.shape()[0], rgb.shape()[1], f);
    if (!check_tokens(hooks, (size.width / f) * (size.height / f), "picture", number)) {
        return false;
    }
    prompt += "<Picture " + std::to_string(number) + ">: ";
    // Both sides are multiples of the factor, so the divisions are exact. With patch 14 and merge
    // 2, a 1000 x 700 picture becomes 1008 x 700, a grid of 50 x 72 patches and 900 tokens.
    return splice(hooks, media_input(rgb, size), false, size.height / hooks.patch_size, size.width / hooks.patch_size,
                  prompt, tokens, 4);
}

// The video label is written once; each pair of frames then gets its own time label, tower run and
// run of pads. The token limit is therefore tested per pair, not for the whole video.
bool splice_video(const LLMVisionHooks& hooks, const tavrin::ReferenceMedia& item, size_t number, std::string& prompt,
                  LLMVisionTokens& tokens) {
    const int64_t f = hooks.patch_size * hooks.spatial_merge;
    prompt += "<Video " + std::to_string(number) + ">: ";
    const size_t count = item.frames.size();
    for (size_t i = 0; i < count; i += 2) {
        // An odd last frame is paired with itself: five frames give the pairs (0, 1), (2, 3) and
        // (4, 4).
        const size_t j = std::min(i + 1, count - 1);
        prompt += llm_media_pair_label(item.times, i, j);
        Tensor<float> first;
        Tensor<float> second;
        if (!media_rgb(item.frames[i], "video", number, first) || !media_rgb(item.frames[j], "video", number, second)) {
            return false;
        }
        // The first frame decides the size of the pair. The second is sized and checked as well,
        // because it is resampled to its own size before being matched.
        const LLMVisionSize size = llm_media_frame_size(first.shape()[0], first.shape()[1], f);
        if (!check_tokens(hooks, (size.width / f) * (size.height / f), "video", number)) {
            return false;
        }
        const LLMVisionSize size_j = llm_media_frame_size(second.shape()[0], second.shape()[1], f);
        if (!check_tokens(hooks, (size_j.width / f) * (size_j.height / f), "video", number)) {
            return false;
        }
        Tensor<float> a = media_input(first, size);
        Tensor<float> b = media_input(second, size_j);
        // Frames of different sizes could not be joined below, so the second follows the first.
        if (!(size_j == size)) {
            b = tavrin::ops::interpolate(b, {size.width, size.height, 3, 1}, tavrin::ops::InterpolateMode::Nearest);
        }
        // Inserts the frame axis: [W, H, 3, 1] becomes [W, H, 1, 3, 1], and joining on axis 2
        // gives the [W, H, 2, 3, 1] that the hook expects for video.
        a.unsqueeze(2);
        b.unsqueeze(2);
        // The grid is that of one frame: splice expects the tower to merge the two frames into a
        // single frame's worth of tokens.
        if (!splice(hooks, tavrin::ops::concat(a, b, 2), true, size.height / hooks.patch_size,
                    size.width / hooks.patch_size, prompt, tokens, 4)) {
            return false;
        }
    }
    return true;
}

}  // namespace

LLMVisionSize llm_vision_target_size(int64_t width, int64_t height, int64_t factor, LLMVisionResize mode,
                                     double minimum, double maximum, int64_t area_round) {
    // A factor below 1 counts as 1, which keeps the divisions in the rounding helpers defined.
    const int64_t f = std::max<int64_t>(1, factor);
    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    // Every side is at least one factor, even where the rounding gives 0.
    LLMVisionSize s{std::max(f, fround(W, f)), std::max(f, fround(H, f))};
    if (mode == LLMVisionResize::none) {
        return s;
    }
    // Equal bounds are a target to hit, so the image is scaled up or down to it: 1000 x 500 with
    // an area of 125000 scales by 0.5 to 500 x 250, which a factor of 28 rounds to 504 x 252.
    if (minimum == maximum && minimum >= 1) {
        const bool side = mode == LLMVisionResize::longest_side;
        const double scale = side ? minimum / std::max(W, H) : std::sqrt(minimum / (H * W));
        double w = scale * W;
        double h = scale * H;
        if (!side && area_round >= 1) {
            // Half to even, as the published pipelines' Python rounding.
            const double m = static_cast<double>(area_round);
            // The two roundings can differ from one. With area_round 32 and factor 28, a side of
            // 432 is 13.5 steps, goes to 14 steps or 448 and stays there; rounding 432 directly to
            // the factor would give 420.
            w = std::nearbyint(w / m) * m;
            h = std::nearbyint(h / m) * m;
        }
        return {std::max(f, fround(w, f)), std::max(f, fround(h, f))};
    }
    if (mode == LLMVisionResize::longest_side) {
        const double L = std::max(W, H);
        // The test uses the original side, not the rounded one. 2000 x 1000 with a maximum of 1000
        // scales to 1000 x 500 and is floored to 980 x 476 for a factor of 28.
        if (maximum >= 1 && L > maximum) {
            const double scale = maximum / L;
            return {std::max(f, ffloor(scale * W, f)), std::max(f, ffloor(scale * H, f))};
        }
        if (minimum >= 1 && L < minimum) {
            const double scale = minimum / L;
            return {fceil(scale * W, f), fceil(scale * H, f)};
        }
        return s;
    }
    // The rounded area decides whether to scale, but the scale itself comes from the original
    // sides, so the first rounding does not distort the aspect ratio.
    const double area = static_cast<double>(s.width) * static_cast<double>(s.height);
    if (maximum >= 1 && area > maximum) {
        // Dividing both sides by beta brings the area to the maximum: 2000 x 1000 with 1000000
        // pixels gives about 1414 x 707, floored to 1400 x 700 for a factor of 28.
        const double beta = std::sqrt(H * W / maximum);
        return {std::max(f, ffloor(W / beta, f)), std::max(f, ffloor(H / beta, f))};
    }
    if (minimum >= 1 && area < minimum) {
        const double beta = std::sqrt(minimum / (H * W));
        return {fceil(W * beta, f), fceil(H * beta, f)};
    }
    return s;
}

LLMVisionBounds llm_vision_bounds(const LLMImageRecipe& recipe, int64_t factor, const RefImageParams& settings) {
    const bool area = settings.vlm_resize_mode == static_cast<int32_t>(LLMVisionResize::area);
    // Recipes with per_factor state their bounds in merged patches; this turns them into pixels.
    // With a factor of 28, an area of 100 becomes 78400 pixels and a side of 10 becomes 280.
    const double unit = recipe.per_factor ? static_cast<double>(area ? factor * factor : factor) : 1.0;
    const double recipe_min = static_cast<double>(area ? recipe.area_min : recipe.side_min) * unit;
    const double recipe_max = static_cast<double>(area ? recipe.area_max : recipe.side_max) * unit;
    LLMVisionBounds b;
    // Setting both bounds to one value selects the exact-target branch of llm_vision_target_size.
    // A single bound in the request is enough to turn this off.
    if (area && recipe.fixed_area >= 1 && settings.vlm_min_size < 1 && settings.vlm_max_size < 1) {
        b.minimum = b.maximum = static_cast<double>(recipe.fixed_area) * unit;
        b.area_round = recipe.area_round;
        return b;
    }
    // Request settings are already in pixels, so they are not multiplied by unit.
    b.minimum = settings.vlm_min_size >= 1 ? settings.vlm_min_size : recipe_min;
    b.maximum = settings.vlm_max_size >= 1 ? settings.vlm_max_size : recipe_max;
    // Lowering both can make them equal: a request for 2000000 to 3000000 under a recipe maximum
    // of 1000000 becomes an exact target of 1000000. A recipe maximum below 1 means no cap.
    if (recipe_max >= 1) {
        b.minimum = std::min(b.minimum, recipe_max);
        b.maximum = std::min(b.maximum, recipe_max);
    }
    return b;
}

// Uses the area limit in each mode, which is what lets cover_input bound the sizes that mode none
// and longest_side produce.
int64_t llm_vision_max_pixels(const LLMImageRecipe& recipe, int64_t factor) {
    return recipe.per_factor ? recipe.area_max * factor * factor : recipe.area_max;
}

bool llm_reference_rgb(const Tensor<float>& image, Tensor<float>& rgb, std::string& error) {
    const tavrin::Shape& shape = image.shape();
    const bool framed = image.dim() == 4 && shape[3] == 1;
    // The dimension test comes first, so shape[2] is read only when it exists. On failure rgb is
    // left as it was.
    if (!(framed || image.dim() == 3) || shape[0] < 1 || shape[1] < 1 || shape[2] < 1 || shape[2] > 4) {
        error = "a reference image must be one frame [width, height, channels] with 1 to 4 channels, not " +
                tavrin::shape_to_string(shape);
        return false;
    }
    // Two or four channels mean the last one is alpha, leaving one or three colour channels.
    const int64_t c = shape[2];
    const int64_t plane = shape[0] * shape[1];
    const bool alpha = c == 2 || c == 4;
    const int64_t colours = alpha ? c - 1 : c;
    rgb = Tensor<float>(tavrin::Shape{shape[0], shape[1], 3, 1});
    const float* src = image.data();
    float* dst = rgb.data();
    for (int64_t ch = 0; ch < 3; ++ch) {
        // Channels are stored as whole planes one after another. A grey image reads plane 0 for
        // all three outputs; alpha is the plane after the colours.
        const float* colour = src + (colours == 1 ? 0 : ch) * plane;
        const float* a = alpha ? src + colours * plane : nullptr;
        for (int64_t i = 0; i < plane; ++i) {
            const float x = colour[i];
            // Blends with white: 0.2 at alpha 0.5 gives 0.1 + 0.5 = 0.6, and alpha 0 gives 1
            // whatever the colour.
            dst[ch * plane + i] = a != nullptr ? x * a[i] + 1.0f - a[i] : x;
        }
    }
    return true;
}

Tensor<float> llm_vision_cover_input(const Tensor<float>& rgb, const LLMVisionSize& size, bool clip_normalised) {
    Tensor<float> input = prepare_clip_input(rgb, static_cast<int>(size.width), static_cast<int>(size.height));
    if (clip_normalised) {
        return input;
    }
    // The same pixels standardised as 2x - 1 (mean and deviation 0.5).
    const int64_t plane = size.width * size.height;
    float* d = input.data();
    for (int64_t ch = 0; ch < 3; ++ch) {
        for (int64_t i = 0; i < plane; ++i) {
            // Undoes the CLIP normalisation to get the pixel back before mapping it, so both kinds
            // of tower share one scale and crop: a pixel of 0.75 ends as 0.5.
            const float x = d[ch * plane + i] * tavrin::kClipStd[ch] + tavrin::kClipMean[ch];
            d[ch * plane + i] = x * 2.0f - 1.0f;
        }
    }
    return input;
}

// An image's label is written only once its preparation has succeeded, directly before splice adds
// the start token. The recipe's prep picks the path: exact refuses sizes that do not fit, the
// other resizes.
bool llm_splice_reference_images(const LLMVisionHooks& hooks, const LLMImageRecipe& recipe,
                                 const std::vector<Tensor<float>>& images, const RefImageParams& settings,
                                 std::string& prompt, LLMVisionTokens& tokens) {
    for (size_t i = 0; i < images.size(); ++i) {
        Tensor<float> input;
        int64_t grid_h = 0;
        int64_t grid_w = 0;
        if (recipe.prep == LLMImagePrep::exact) {
            if (!exact_input(hooks, images[i], i, input)) {
                return false;
            }
            grid_h = input.shape()[1] / hooks.patch_size;
            grid_w = input.shape()[0] / hooks.patch_size;
        } else {
            LLMVisionSize size;
            if (!cover_input(hooks, recipe, settings, images[i], i, input, size)) {
                return false;
            }
            grid_h = size.height / hooks.patch_size;
            grid_w = size.width / hooks.patch_size;
        }
        prompt += label_of(recipe, i);
        // The 0 leaves the number of tower outputs open; splice still requires it to be the same
        // for all images.
        if (!splice(hooks, input, false, grid_h, grid_w, prompt, tokens, 0)) {
            return false;
        }
    }
    return true;
}

// A non-empty item list takes precedence and images is then ignored. With neither, the prompt
// stays unchanged and the result is true.
bool llm_splice_media(const LLMVisionHooks& hooks, const std::vector<tavrin::ReferenceMedia>* items,
                      const std::vector<Tensor<float>>* images, std::string& prompt, LLMVisionTokens& tokens) {
    if (items != nullptr && !items->empty()) {
        size_t pictures = 0;
        size_t videos = 0;
        size_t audios = 0;
        for (const tavrin::ReferenceMedia& item : *items) {
            // Audio adds a label but no vision tokens. Each kind has its own counter, so picture,
            // audio, picture gives Picture 1, Audio 1, Picture 2.
            if (item.kind == 2) {
                prompt += "<Audio " + std::to_string(++audios) + ">: ";
            } else if (item.kind == 0) {
                ++pictures;
                if (item.frames.size() != 1) {
                    LOG_ERROR("picture %zu holds %zu frames, expected one", pictures, item.frames.size());
                    return false;
                }
                if (!splice_picture(hooks, item.frames[0], pictures, prompt, tokens)) {
                    return false;
                }
            } else {
                ++videos;
                if (item.frames.empty()) {
                    LOG_ERROR("video %zu holds no frames", videos);
                    return false;
                }
                if (!splice_video(hooks, item, videos, prompt, tokens)) {
                    return false;
                }
            }
        }
        return true;
    }
    if (images != nullptr) {
        for (size_t i = 0; i < images->size(); ++i) {
            if (!splice_picture(hooks, (*images)[i], i + 1, prompt, tokens)) {
                return false;
            }
        }
    }
    return true;
}

// Like the area mode above, the rounded area is tested and the original sides are scaled. 28 x 28
// with a factor of 28 has 784 pixels, so beta is sqrt(3136 / 784) = 2 and the result is 56 x 56.
LLMVisionSize llm_media_frame_size(int64_t width, int64_t height, int64_t factor) {
    const int64_t f = std::max<int64_t>(1, factor);
    const double W = static_cast<double>(width);
    const double H = static_cast<double>(height);
    LLMVisionSize s{std::max(f, fround(W, f)), std::max(f, fround(H, f))};
    const double pixels = static_cast<double>(s.width) * static_cast<double>(s.height);
    if (pixels > kMediaMaxPixels) {
        const double beta = std::sqrt(W * H / kMediaMaxPixels);
        s = {std::max(f, ffloor(W / beta, f)), std::max(f, ffloor(H / beta, f))};
    } else if (pixels < kMediaMinPixels) {
        const double beta = std::sqrt(kMediaMinPixels / (W * H));
        s = {fceil(W * beta, f), fceil(H * beta, f)};
    }
    return s;
}

std::string llm_media_pair_label(const std::vector<float>& times, size_t first, size_t second) {
    // The fallback works per index, so a short list still supplies the times it has. A lone frame
    // 4 without a time gives "<2.0 seconds>".
    auto time_of = [&](size_t i) { return i < times.size() ? static_cast<double>(times[i]) : 0.5 * (double)i; };
    char text[64];
    std::snprintf(text, sizeof(text), "<%.1f seconds>", (time_of(first) + time_of(second)) / 2.0);
    return text;
}

// Embed positions count from the start of the full prompt, while the output begins at start_index.
// With start_index 10, an image at 14 with 4 tokens fills slots 4 to 7.
bool llm_image_slot_map(const tavrin::llm::LLMRunner::Embeds& embeds, int64_t start_index, int64_t tokens,
                        std::vector<int>& map) {
    map.assign(static_cast<size_t>(tokens), 0);
    for (size_t k = 0; k < embeds.size(); ++k) {
        const int64_t p = embeds[k].first;
        const int64_t n = embeds[k].second.dim() >= 2 ? embeds[k].second.shape()[1] : 0;
        // An image cut off at either end is refused, since a partly filled slot would no longer
        // match its embeddings.
        if (p < start_index || p - start_index + n > tokens) {
            LOG_ERROR("Qwen Image 2.1 image slots exceed the encoded prompt");
            return false;
        }
        std::fill_n(map.begin() + (p - start_index), n, static_cast<int>(k + 1));
    }
    return true;
}

// Positions are those of the full prompt. A run past the end is cut to the mask, where
// llm_image_slot_map would fail.
std::vector<int> llm_text_mask(const tavrin::llm::LLMRunner::Embeds& embeds, int64_t tokens) {
    std::vector<int> mask(static_cast<size_t>(tokens), 1);
    for (const auto& [p, embed] : embeds) {
        const int64_t n = embed.dim() >= 2 ? embed.shape()[1] : 0;
        // Steps back over the start token, without going below 0 for a run at position 0. For p =
        // 5 and n = 4 the loop clears 4 to 9, the last being the end token.
        const int64_t begin = std::max<int64_t>(p, 1) - 1;
        const int64_t end = std::min<int64_t>(p + n + 1, tokens);
        for (int64_t i = begin; i < end; ++i) {
            mask[static_cast<size_t>(i)] = 0;
        }
    }
    return mask;
}
