// Fits the input images of one request to the geometry the generation needs before anything else
// reads them. Init, end, mask, control images and control frames are crop-resized (centred) to the
// generation size by default; reference, identity and IP-Adapter images keep their size. A rule
// text (the request's `image_preprocess`) changes this per input:
//
//   rule; rule; ...     rule = key=value, key=value, ...
//   target=init|end|mask|control|ref|ip-adapter|id|control-frame   (required)
//   index=N (ref, id, control-frame only)   mode=auto|none|stretch|crop|crop-resize|fit-pad
//   width=N,height=N (both or neither)      anchor=center|top|bottom|left|right
//   filter=auto|nearest|nearest-exact|bilinear|bicubic|lanczos     antialias=auto|true|false
//   pad_color=#RRGGBB[AA]                   canny=true|false
//
// A mask follows the geometry of the init image. One preprocessor serves one generation: the
// pipeline builds it from the rule text, calls prepare_inputs once on a working copy of the
// request record, and keeps it alive while the copy is used, since the copy then points at images
// the preprocessor owns. Every failure is one error line "image preprocessing: <reason>" and a
// false or empty result; nothing is thrown. Used by the generating thread alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/tensor/tensor_numeric.h"
#include "tavrin.h"

namespace tavrin {

enum class ImageTarget : int32_t {
    init = 0,
    end = 1,
    mask = 2,
    control = 3,
    ref = 4,
    ip_adapter = 5,
    id = 6,
    control_frame = 7,
};

// The rule keyword of a target; "unknown" past the table.
const char* image_target_name(ImageTarget target);

enum class ImageResizeMode : int32_t {
    auto_mode = 0,
    none = 1,
    stretch = 2,
    crop = 3,
    crop_resize = 4,
    fit_pad = 5,
};

// The geometry applied to one image: crop a window of the source, resize it, place it on an
// output canvas at the padding offset.
struct ImageTransform {
    int32_t source_width = 0;
    int32_t source_height = 0;
    int32_t crop_x = 0;
    int32_t crop_y = 0;
    int32_t crop_width = 0;
    int32_t crop_height = 0;
    int32_t resize_width = 0;
    int32_t resize_height = 0;
    int32_t output_width = 0;
    int32_t output_height = 0;
    int32_t pad_x = 0;
    int32_t pad_y = 0;

    bool operator==(const ImageTransform&) const = default;
};

struct ImageRule {
    ImageTarget target = ImageTarget::init;
    int32_t index = -1;                          // element of an array input; -1: every element
    std::map<std::string, std::string> options;  // every key but target and index
};

using ImageOptions = std::map<std::string, std::string>;

class ImagePreprocessor {
public:
    // Largest output side any rule may ask for; larger sizes are refused before allocating.
    static constexpr int32_t kMaxSide = 16384;

    explicit ImagePreprocessor(const char* rules);
    ~ImagePreprocessor();
    ImagePreprocessor(const ImagePreprocessor&) = delete;
    ImagePreprocessor& operator=(const ImagePreprocessor&) = delete;

    // The one step of a generation; width and height are the aligned generation size. On success
    // the record's image fields point at the preprocessed images and `image_preprocess` is null.
    bool prepare_inputs(tavrin_img_gen_params_t& params, int width, int height);
    bool prepare_inputs(tavrin_vid_gen_params_t& params, int width, int height);

    bool validate_inputs(const tavrin_img_gen_params_t& params);
    bool validate_inputs(const tavrin_vid_gen_params_t& params);

    // The options of one input: every rule of the target with index -1, then those with this
    // index, later values replacing earlier ones key by key.
    ImageOptions resolve_options(ImageTarget target, int index) const;

    // One image through its geometry; empty on failure (already reported).
    Tensor<float> preprocess_input(tavrin_image_t image, ImageTarget target, int index, int width, int height);
    Tensor<float> apply_geometry(const Tensor<float>& image, ImageTarget target, int index, int width, int height,
                                 ImageResizeMode default_mode, ops::InterpolateMode default_filter,
                                 ImageTransform* transform_out);
    Tensor<float> apply_transform(const Tensor<float>& image, const ImageOptions& options,
                                  const ImageTransform& transform, const std::string& label,
                                  ops::InterpolateMode default_filter);

    bool ok() const { return ok_; }
    const std::vector<ImageRule>& rules() const { return rules_; }

private:
    bool fail(const std::string& message);
    bool parse(const std::string& text);
    bool prepare_image(tavrin_image_t& image, ImageTarget target, int index, int width, int height);
    bool prepare_array(const tavrin_image_t*& images, int count, ImageTarget target,
                       std::vector<tavrin_image_t>& storage, int width, int height);
    bool validate_rules(const std::vector<std::pair<ImageTarget, int>>& available, const char* what);

    std::vector<ImageRule> rules_;
    bool ok_ = true;
    ImageTransform init_transform_;
    bool init_transformed_ = false;
    bool prepared_ = false;
    std::vector<tavrin_image_t> outputs_;  // pixel buffers owned (malloc) and freed here
    std::vector<tavrin_image_t> ref_images_;
    std::vector<tavrin_image_t> id_images_;
    std::vector<tavrin_image_t> control_frames_;
};

}  // namespace tavrin
