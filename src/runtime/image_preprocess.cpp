/*
 * Turns a textual rule list into crop, resize, pad and Canny steps on a request's input images,
 * then swaps the results into the request's parameters. The constructor parses and checks the
 * rules; prepare_inputs, which works once per object, matches them against the images present.
 * Each image then goes through prepare_image, preprocess_input, apply_geometry (which works out
 * the numbers) and apply_transform (which moves the pixels). The init image must go before the
 * mask, because the mask is held to init's recorded transform. New pixel buffers belong to the
 * preprocessor, so it must outlive the use of the parameters. A failure clears ok_, and nothing
 * here sets it again.
 */
#include "runtime/image_preprocess.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>

#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "runtime/preprocessing.h"

namespace tavrin {

namespace {

// A name's position is the numeric value of its ImageTarget: parse_target casts the index to the
// enum and image_target_name indexes back. Reordering or inserting a name without the same change
// in the enum would silently send rules to other images.
constexpr const char* kTargetNames[] = {"init", "end", "mask", "control", "ref", "ip-adapter", "id", "control-frame"};
constexpr int kTargetCount = 8;

// Trims what the C library classifies as space.
std::string trim_space(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// Splits at every separator, keeping empty pieces.
std::vector<std::string> split_all(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            // The tail after the last separator is kept even when empty, so the result has at
            // least one piece. "a;" gives "a" and "", which is why parse refuses a trailing
            // semicolon as an empty rule.
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

bool parse_target(const std::string& value, ImageTarget* out) {
    for (int i = 0; i < kTargetCount; ++i) {
        if (value == kTargetNames[i]) {
            *out = static_cast<ImageTarget>(i);
            return true;
        }
    }
    return false;
}

// A whole base-10 integer with an optional sign that fits in 32 bits.
bool parse_int_value(const std::string& value, int32_t* out) {
    if (value.empty()) {
        return false;
    }
    size_t i = value[0] == '+' || value[0] == '-' ? 1 : 0;
    if (i == value.size()) {
        return false;
    }
    int64_t v = 0;
    for (; i < value.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) {
            return false;
        }
        v = v * 10 + (value[i] - '0');
        // Stopping as soon as the value passes 2^31 keeps the 64-bit accumulator from overflowing
        // on long digit strings. 2^31 itself is let through because -2147483648 is valid; the
        // range check after the sign is applied then refuses +2147483648.
        if (v > (int64_t{1} << 31)) {
            return false;
        }
    }
    v = value[0] == '-' ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) {
            return true;
        }
    }
    return false;
}

// Accepts "#rrggbb" or "#rrggbbaa" in either letter case. apply_transform relies on this check: it
// cuts the text into digit pairs and converts them without looking for errors.
bool valid_pad_color(const std::string& value) {
    if ((value.size() != 7 && value.size() != 9) || value[0] != '#') {
        return false;
    }
    return std::all_of(value.begin() + 1, value.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether the value is acceptable for the key; unknown keys are not.
bool valid_option(const std::string& key, const std::string& value) {
    int32_t n = 0;
    if (key == "target") {
        ImageTarget t;
        return parse_target(value, &t);
    }
    // A negative index is refused here because resolve_options reads -1 as a rule for every index
    // of its target.
    if (key == "index") {
        return parse_int_value(value, &n) && n >= 0;
    }
    if (key == "width" || key == "height") {
        return parse_int_value(value, &n) && n >= 1;
    }
    if (key == "mode") {
        return one_of(value, {"auto", "none", "stretch", "crop", "crop-resize", "fit-pad"});
    }
    if (key == "anchor") {
        return one_of(value, {"center", "top", "bottom", "left", "right"});
    }
    if (key == "filter") {
        return one_of(value, {"auto", "nearest", "nearest-exact", "bilinear", "bicubic", "lanczos"});
    }
    if (key == "antialias") {
        return one_of(value, {"auto", "true", "false"});
    }
    if (key == "pad_color") {
        return valid_pad_color(value);
    }
    if (key == "canny") {
        return one_of(value, {"true", "false"});
    }
    return false;
}

// The filter a name selects; false for "auto" (the caller's default applies).
bool named_filter(const std::string& name, ops::InterpolateMode* out) {
    static const std::pair<const char*, ops::InterpolateMode> kFilters[] = {
        {"nearest", ops::InterpolateMode::Nearest},   {"nearest-exact", ops::InterpolateMode::NearestExact},
        {"bilinear", ops::InterpolateMode::Bilinear}, {"bicubic", ops::InterpolateMode::Bicubic},
        {"lanczos", ops::InterpolateMode::Lanczos},
    };
    for (const auto& f : kFilters) {
        if (name == f.first) {
            *out = f.second;
            return true;
        }
    }
    return false;
}

// Tells the filters that blend neighbouring pixels from those that copy a single one. Antialiasing
// and alpha premultiplication are applied with the blending filters alone.
bool is_2d_filter(ops::InterpolateMode mode) {
    return mode == ops::InterpolateMode::Bilinear || mode == ops::InterpolateMode::Bicubic ||
           mode == ops::InterpolateMode::Lanczos;
}

// Text that matches no mode, "auto" included, gives auto_mode. The callers test for "auto" first
// and put their own default in its place, so auto_mode does not reach the switch in
// apply_geometry.
ImageResizeMode parse_mode(const std::string& value) {
    if (value == "none") {
        return ImageResizeMode::none;
    }
    if (value == "stretch") {
        return ImageResizeMode::stretch;
    }
    if (value == "crop") {
        return ImageResizeMode::crop;
    }
    if (value == "crop-resize") {
        return ImageResizeMode::crop_resize;
    }
    if (value == "fit-pad") {
        return ImageResizeMode::fit_pad;
    }
    return ImageResizeMode::auto_mode;
}

std::string option_or(const ImageOptions& options, const char* key, const char* fallback) {
    auto it = options.find(key);
    return it != options.end() ? it->second : fallback;
}

// Tests the pointer alone, so an image with data but a zero width counts as present and is refused
// later by preprocess_input, not skipped as absent.
bool has_pixels(const tavrin_image_t& image) {
    return image.data != nullptr;
}

// Splits the spare pixels between the two sides. Vertical anchors such as "top" fall through to
// the centre on this axis. An odd slack puts the extra pixel on the right: 5 gives an offset of 2,
// leaving 3. Slack is negative when a crop is wider than the source; apply_geometry checks for
// that afterwards.
int64_t anchor_offset_x(const std::string& anchor, int64_t slack) {
    if (anchor == "left") {
        return 0;
    }
    if (anchor == "right") {
        return slack;
    }
    return slack / 2;
}

int64_t anchor_offset_y(const std::string& anchor, int64_t slack) {
    if (anchor == "top") {
        return 0;
    }
    if (anchor == "bottom") {
        return slack;
    }
    return slack / 2;
}

}  // namespace

const char* image_target_name(ImageTarget target) {
    const int v = static_cast<int>(target);
    return v >= 0 && v < kTargetCount ? kTargetNames[v] : "unknown";
}

ImagePreprocessor::ImagePreprocessor(const char* rules) {
    if (!parse(rules != nullptr ? rules : "")) {
        return;
    }
    // Runs after all rules are parsed because antialias and filter may come from different rules
    // for the same image. A filter left at auto passes here, since the default depends on the
    // target; apply_transform tests again with the filter it really uses.
    for (const ImageRule& rule : rules_) {
        const ImageOptions options = resolve_options(rule.target, rule.index < 0 ? 0 : rule.index);
        ops::InterpolateMode filter;
        // The order of the two operands matters: filter has no value until named_filter returns
        // true, so is_2d_filter must not run before it.
        const bool point_filter = named_filter(option_or(options, "filter", "auto"), &filter) && !is_2d_filter(filter);
        if (option_or(options, "antialias", "auto") == "true" && point_filter) {
            fail("antialias requires bilinear, bicubic, or lanczos");
            return;
        }
    }
}

ImagePreprocessor::~ImagePreprocessor() {
    // The request's image structs still point at these buffers after prepare_inputs, so destroying
    // the preprocessor leaves them dangling.
    for (tavrin_image_t& image : outputs_) {
        std::free(image.data);
    }
}

// Returns false so that callers can report and leave in one statement. Clearing ok_ also stops
// later work: prepare_inputs and apply_geometry both give up when it is false.
bool ImagePreprocessor::fail(const std::string& message) {
    REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "image preprocessing: %s", message.c_str());
    ok_ = false;
    return false;
}

bool ImagePreprocessor::parse(const std::string& raw) {
    const std::string text = trim_space(raw);
    if (text.empty()) {
        return true;
    }
    // Rules are separated by semicolons and options by commas, as in
    // "target=init,mode=crop;target=ref,index=1,width=512,height=512". Blank text is valid and
    // yields no rules, while an empty piece between separators is an error.
    for (const std::string& piece : split_all(text, ';')) {
        const std::string rule_text = trim_space(piece);
        if (rule_text.empty()) {
            return fail("empty rule");
        }
        ImageRule rule;
        bool has_target = false;
        bool has_index = false;
        std::set<std::string> seen;
        for (const std::string& item : split_all(rule_text, ',')) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos) {
                return fail("expected key=value: " + item);
            }
            const std::string key = trim_space(item.substr(0, eq));
            const std::string value = trim_space(item.substr(eq + 1));
            // The insert doubles as the duplicate test, since its second member is false when the
            // key was already seen in this rule. The same key in two rules is allowed, and
            // resolve_options decides which one wins. Because valid_option has passed, the results
            // of the parse calls below need no check.
            if (value.empty() || !seen.insert(key).second || !valid_option(key, value)) {
                return fail("invalid or duplicate option: " + item);
            }
            if (key == "target") {
                parse_target(value, &rule.target);
                has_target = true;
            } else if (key == "index") {
                parse_int_value(value, &rule.index);
                has_index = true;
            } else {
                rule.options[key] = value;
            }
        }
        // True when exactly one of width and height is given. Refusing that here lets later code
        // test for width alone and then read height with at(), which would throw on a missing key.
        const bool one_dimension = (rule.options.count("width") != 0) != (rule.options.count("height") != 0);
        const bool indexable = rule.target == ImageTarget::ref || rule.target == ImageTarget::id ||
                               rule.target == ImageTarget::control_frame;
        // Checked after the whole rule is read, so target may stand anywhere among the options. An
        // index makes sense just for the targets that prepare_inputs handles as arrays.
        if (!has_target || one_dimension || (has_index && !indexable)) {
            return fail("invalid target, index, or incomplete dimensions: " + rule_text);
        }
        rules_.push_back(std::move(rule));
    }
    return true;
}

ImageOptions ImagePreprocessor::resolve_options(ImageTarget target, int index) const {
    ImageOptions options;
    // General rules are merged first and indexed ones second, so an indexed rule wins wherever it
    // stands in the text; within a pass the later rule wins. With
    // "target=ref,index=1,mode=crop;target=ref,mode=stretch,filter=lanczos", ref 1 gets crop with
    // lanczos and ref 0 gets stretch with lanczos.
    for (const ImageRule& rule : rules_) {
        if (rule.target == target && rule.index == -1) {
            for (const auto& kv : rule.options) {
                options[kv.first] = kv.second;
            }
        }
    }
    for (const ImageRule& rule : rules_) {
        if (rule.target == target && rule.index != -1 && rule.index == index) {
            for (const auto& kv : rule.options) {
                options[kv.first] = kv.second;
            }
        }
    }
    return options;
}

bool ImagePreprocessor::validate_rules(const std::vector<std::pair<ImageTarget, int>>& available, const char* what) {
    for (const ImageRule& rule : rules_) {
        // A target missing from the available list keeps a count of 0 and is refused, which is how
        // an "end" rule fails on an image request. Indexes are zero-based: with two reference
        // images, index 1 passes and index 2 does not.
        int count = 0;
        for (const auto& a : available) {
            if (a.first == rule.target) {
                count = a.second;
            }
        }
        if (count <= 0 || (rule.index >= 0 && rule.index >= count)) {
            return fail(std::string(what) + image_target_name(rule.target));
        }
    }
    return true;
}

bool ImagePreprocessor::validate_inputs(const tavrin_img_gen_params_t& p) {
    const std::vector<std::pair<ImageTarget, int>> available = {
        {ImageTarget::init, has_pixels(p.init_image) ? 1 : 0},
        {ImageTarget::mask, has_pixels(p.mask_image) ? 1 : 0},
        {ImageTarget::control, has_pixels(p.control_image) ? 1 : 0},
        {ImageTarget::ip_adapter, has_pixels(p.ip_adapter_image) ? 1 : 0},
        {ImageTarget::ref, p.ref_images != nullptr ? p.ref_images_count : 0},
        {ImageTarget::id, p.pm_params.id_images != nullptr ? p.pm_params.id_images_count : 0},
    };
    return validate_rules(available, "rule targets an unavailable image: ");
}

bool ImagePreprocessor::validate_inputs(const tavrin_vid_gen_params_t& p) {
    const std::vector<std::pair<ImageTarget, int>> available = {
        {ImageTarget::init, has_pixels(p.init_image) ? 1 : 0},
        {ImageTarget::end, has_pixels(p.end_image) ? 1 : 0},
        {ImageTarget::ref, p.ref_images != nullptr ? p.ref_images_count : 0},
        {ImageTarget::control_frame, p.control_frames != nullptr ? p.control_frames_count : 0},
    };
    return validate_rules(available, "rule targets an unavailable video input: ");
}

bool ImagePreprocessor::prepare_inputs(tavrin_img_gen_params_t& p, int width, int height) {
    if (prepared_) {
        return fail("inputs have already been prepared");
    }
    // Set before any work, so a failed attempt cannot be repeated either. By then some images of
    // the request may already have been replaced by buffers owned here.
    prepared_ = true;
    if (!ok_) {
        return false;
    }
    // Init comes before mask because preprocess_input compares the mask with the transform
    // recorded for init. Init, mask and control aim at the requested size; the -1 passed for the
    // others means no requested size, so they keep their own unless a rule gives one.
    if (!validate_inputs(p) || !prepare_image(p.init_image, ImageTarget::init, 0, width, height) ||
        !prepare_image(p.mask_image, ImageTarget::mask, 0, width, height) ||
        !prepare_image(p.control_image, ImageTarget::control, 0, width, height) ||
        !prepare_image(p.ip_adapter_image, ImageTarget::ip_adapter, 0, -1, -1) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::ref, ref_images_, -1, -1)) {
        return false;
    }
    const tavrin_image_t* ids = p.pm_params.id_images;
    if (!prepare_array(ids, p.pm_params.id_images_count, ImageTarget::id, id_images_, -1, -1)) {
        return false;
    }
    // prepare_array replaces the pointer it is handed, here a local copy. The field is updated
    // when that copy moved, which does not happen for an empty array.
    if (ids != p.pm_params.id_images) {
        p.pm_params.id_images = id_images_.data();
    }
    p.image_preprocess = nullptr;
    return true;
}

bool ImagePreprocessor::prepare_inputs(tavrin_vid_gen_params_t& p, int width, int height) {
    if (prepared_) {
        return fail("inputs have already been prepared");
    }
    prepared_ = true;
    if (!ok_) {
        return false;
    }
    // Init, end and control frames are brought to the video's size, while reference images keep
    // their own unless a rule sets one. A failure on a late control frame leaves init and end
    // already replaced.
    if (!validate_inputs(p) || !prepare_image(p.init_image, ImageTarget::init, 0, width, height) ||
        !prepare_image(p.end_image, ImageTarget::end, 0, width, height) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::ref, ref_images_, -1, -1) ||
        !prepare_array(p.control_frames, p.control_frames_count, ImageTarget::control_frame, control_frames_, width,
                       height)) {
        return false;
    }
    p.image_preprocess = nullptr;
    return true;
}

bool ImagePreprocessor::prepare_image(tavrin_image_t& image, ImageTarget target, int index, int width, int height) {
    // An absent optional image is a success with nothing to do. prepare_array tests for missing
    // pixels itself, since a hole in an array is an error.
    if (!has_pixels(image)) {
        return true;
    }
    const bool canny = option_or(resolve_options(target, index), "canny", "false") == "true";
    const Tensor<float> result = preprocess_input(image, target, index, width, height);
    if (result.empty()) {
        return false;
    }
    tavrin_image_t out{};
    try {
        out = tensor_to_tavrin_image(result, 0);
    } catch (const std::exception&) {
        // An exception from the conversion is folded into the null-data case. That path clears ok_
        // directly and does not go through fail(), which would report a failed allocation as an
        // invalid request.
        out.data = nullptr;
    }
    if (out.data == nullptr) {
        LOG_ERROR("image preprocessing: could not allocate input preprocessing buffer");
        ok_ = false;
        return false;
    }
    // Handed to outputs_ before the Canny pass, so the destructor frees the buffer even when that
    // pass fails.
    outputs_.push_back(out);
    if (canny && !preprocess_canny(out, 0.08f, 0.08f, 0.8f, 1.0f, false)) {
        return fail("Canny preprocessing failed");
    }
    // The request's struct changes after every step has succeeded. The pixels it pointed to before
    // are not freed here; they stay with whoever supplied them.
    image = out;
    return true;
}

bool ImagePreprocessor::prepare_array(const tavrin_image_t*& images, int count, ImageTarget target,
                                      std::vector<tavrin_image_t>& storage, int width, int height) {
    if (count < 0 || (count > 0 && images == nullptr)) {
        return fail(std::string("invalid image array: ") + image_target_name(target));
    }
    if (count == 0) {
        return true;
    }
    // Works on a copy of the structs because the incoming array is const. The caller's pointer
    // moves to the copy once every element is done, so a failure midway leaves it on the original
    // array. The storage must not be resized afterwards, as the request points into it.
    storage.assign(images, images + count);
    for (int i = 0; i < count; ++i) {
        if (!has_pixels(storage[static_cast<size_t>(i)])) {
            return fail(std::string("empty image in array: ") + image_target_name(target));
        }
        if (!prepare_image(storage[static_cast<size_t>(i)], target, i, width, height)) {
            return false;
        }
    }
    images = storage.data();
    return true;
}

Tensor<float> ImagePreprocessor::preprocess_input(tavrin_image_t image, ImageTarget target, int index, int width,
                                                  int height) {
    // The upper limit on the sides matters because they are unsigned here and later become int32_t
    // fields of ImageTransform.
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel < 1 || image.channel > 4 ||
        image.width > static_cast<uint32_t>(INT32_MAX) || image.height > static_cast<uint32_t>(INT32_MAX)) {
        fail(std::string(image_target_name(target)) + ": invalid input image");
        return {};
    }
    Tensor<float> tensor;
    try {
        tensor = tavrin_image_to_tensor(image, -1, -1, true);
    } catch (const std::exception& e) {
        fail(std::string(image_target_name(target)) + ": invalid input image");
        return {};
    }

    // A mask must line up with init pixel for pixel, so it follows init's transform when there is
    // one. Without an init image it takes the ordinary path below. The source sizes must match
    // because the crop rectangle is stored in source pixels.
    if (target == ImageTarget::mask && init_transformed_) {
        if (static_cast<int32_t>(image.width) != init_transform_.source_width ||
            static_cast<int32_t>(image.height) != init_transform_.source_height) {
            fail("mask and init source dimensions must match");
            return {};
        }
        const ImageOptions options = resolve_options(ImageTarget::mask, index);
        const std::string mode = option_or(options, "mode", "auto");
        // The mask has no geometry of its own, so init's transform is applied as it stands; the
        // mask's own filter, antialias and pad colour still count. Testing width is enough because
        // parse refuses width without height.
        if (options.count("width") == 0 && options.count("anchor") == 0 && mode == "auto") {
            return apply_transform(tensor, options, init_transform_, "mask[0]", ops::InterpolateMode::NearestExact);
        }
        const ImageOptions init_options = resolve_options(ImageTarget::init, 0);
        const std::string init_mode = option_or(init_options, "mode", "auto");
        const ImageResizeMode default_mode = init_mode == "auto" ? ImageResizeMode::crop_resize : parse_mode(init_mode);
        ImageTransform mask_transform;
        Tensor<float> result =
            apply_geometry(tensor, target, index, init_transform_.output_width, init_transform_.output_height,
                           default_mode, ops::InterpolateMode::NearestExact, &mask_transform);
        if (result.empty()) {
            return {};
        }
        // Geometry options on a mask are accepted when they lead to the same transform. For a
        // 1000x800 init cropped and resized to 512x512, the centred crop is 800x800 at x=100. A
        // mask with anchor=center matches that; anchor=left gives x=0 and is refused.
        if (!(mask_transform == init_transform_)) {
            fail("mask geometry conflicts with init; configure geometry on init and filter on mask");
            return {};
        }
        return result;
    }

    // With a requested size the image is cropped to its shape and scaled; without one it is left
    // at its own size.
    const ImageResizeMode default_mode = width >= 1 ? ImageResizeMode::crop_resize : ImageResizeMode::none;
    const ops::InterpolateMode filter =
        target == ImageTarget::mask ? ops::InterpolateMode::NearestExact : ops::InterpolateMode::Nearest;
    Tensor<float> result = apply_geometry(tensor, target, index, width, height, default_mode, filter,
                                          target == ImageTarget::init ? &init_transform_ : nullptr);
    if (target == ImageTarget::init) {
        // apply_geometry stores the transform before it renders, so init_transform_ may be filled
        // in although the image failed. The flag follows the result for that reason, and the mask
        // branch trusts the flag.
        init_transformed_ = !result.empty();
    }
    return result;
}

Tensor<float> ImagePreprocessor::apply_geometry(const Tensor<float>& image, ImageTarget target, int index, int width,
                                                int height, ImageResizeMode default_mode,
                                                ops::InterpolateMode default_filter, ImageTransform* transform_out) {
    if (!ok_ || image.empty()) {
        return {};
    }
    const std::string label = std::string(image_target_name(target)) + "[" + std::to_string(index) + "]";
    const Shape& shape = image.shape();
    // Tensors are laid out as width, height, channels, batch, and a batch of one is required.
    if (shape.size() != 4 || shape[2] < 1 || shape[2] > 4 || shape[3] != 1) {
        fail(label + ": expected one image with 1 to 4 channels");
        return {};
    }
    const int64_t W = shape[0];
    const int64_t H = shape[1];
    const int64_t C = shape[2];
    const ImageOptions options = resolve_options(target, index);

    int64_t w = width >= 1 ? width : W;
    int64_t h = height >= 1 ? height : H;
    const bool explicit_size = options.count("width") != 0;
    // A size from a rule replaces the one the request asked for.
    if (explicit_size) {
        int32_t ow = 0;
        int32_t oh = 0;
        parse_int_value(options.at("width"), &ow);
        parse_int_value(options.at("height"), &oh);
        w = ow;
        h = oh;
    }
    ImageResizeMode mode = default_mode;
    const std::string mode_text = option_or(options, "mode", "auto");
    if (mode_text != "auto") {
        mode = parse_mode(mode_text);
    } else if (explicit_size && default_mode == ImageResizeMode::none) {
        // Without this, a rule giving just a size for an image with no requested size, such as a
        // reference, would stay in mode none and be refused for conflicting dimensions.
        mode = ImageResizeMode::stretch;
    }
    const std::string anchor = option_or(options, "anchor", "center");

    ImageTransform t;
    t.source_width = static_cast<int32_t>(W);
    t.source_height = static_cast<int32_t>(H);
    int64_t crop_x = 0;
    int64_t crop_y = 0;
    int64_t crop_w = W;
    int64_t crop_h = H;
    int64_t resize_w = W;
    int64_t resize_h = H;
    int64_t out_w = W;
    int64_t out_h = H;
    int64_t pad_x = 0;
    int64_t pad_y = 0;
    switch (mode) {
        case ImageResizeMode::none:
            // Mode none conflicts with a size set by a rule, not with the request's size: in the
            // latter case the image passes through at its source size.
            if (explicit_size && (w != W || h != H)) {
                fail(label + ": mode=none conflicts with requested dimensions");
                return {};
            }
            break;
        case ImageResizeMode::crop:
            crop_w = w;
            crop_h = h;
            crop_x = anchor_offset_x(anchor, W - w);
            crop_y = anchor_offset_y(anchor, H - h);
            resize_w = out_w = w;
            resize_h = out_h = h;
            break;
        case ImageResizeMode::crop_resize:
            // Compares the aspect ratios w/h and W/H by cross-multiplying, which avoids rounding.
            // For 1000x800 to 512x512, 409600 < 512000, so the source is too wide: the full height
            // is kept and the crop width is 512*800/512 = 800. The minimum of 1 covers extreme
            // ratios where the integer division gives 0.
            if (w * H < h * W) {
                crop_w = std::max<int64_t>(1, w * H / h);
                crop_h = H;
            } else {
                crop_w = W;
                crop_h = std::max<int64_t>(1, h * W / w);
            }
            crop_x = anchor_offset_x(anchor, W - crop_w);
            crop_y = anchor_offset_y(anchor, H - crop_h);
            resize_w = out_w = w;
            resize_h = out_h = h;
            break;
        case ImageResizeMode::fit_pad: {
            // The smaller scale makes the whole image fit. For 1000x500 into 512x512 the scales
            // are 1.024 and 0.512, so the image becomes 512x256 with 128 rows of padding above and
            // below when centred. The clamp keeps a very thin image at least one pixel wide and
            // stops rounding from exceeding the box.
            const double s = std::min(static_cast<double>(h) / static_cast<double>(H),
                                      static_cast<double>(w) / static_cast<double>(W));
            resize_w = std::clamp<int64_t>(static_cast<int64_t>(std::round(s * static_cast<double>(W))), 1, w);
            resize_h = std::clamp<int64_t>(static_cast<int64_t>(std::round(s * static_cast<double>(H))), 1, h);
            out_w = w;
            out_h = h;
            pad_x = anchor_offset_x(anchor, w - resize_w);
            pad_y = anchor_offset_y(anchor, h - resize_h);
            break;
        }
        default:  // stretch
            resize_w = out_w = w;
            resize_h = out_h = h;
            break;
    }
    // Both kinds of test are needed. A left anchor gives offset 0 whatever the width, and a
    // centred crop one pixel too wide gives -1/2, which truncates to 0, so a negative offset alone
    // would not reveal every oversized crop.
    if (crop_w > W || crop_h > H || crop_x < 0 || crop_y < 0) {
        fail(label + ": crop exceeds source dimensions");
        return {};
    }
    if (out_w <= 0 || out_h <= 0) {
        fail(label + ": invalid output dimensions");
        return {};
    }
    // Dividing the limit, not multiplying the sides, keeps the test itself from overflowing. It
    // must follow the check for positive output sizes, because out_h and resize_h are divisors.
    const int64_t limit = ((int64_t{1} << 62) - 1) / C;
    if (out_w > limit / out_h || resize_w > limit / resize_h) {
        fail(label + ": image allocation size overflows");
        return {};
    }
    // The source and crop sides are not limited here, so a larger image can still be cropped or
    // shrunk. In mode none the output equals the source, and such an image is refused.
    if (out_w > kMaxSide || out_h > kMaxSide || resize_w > kMaxSide || resize_h > kMaxSide) {
        fail(label + ": output size exceeds " + std::to_string(kMaxSide) + " pixels per side");
        return {};
    }
    t.crop_x = static_cast<int32_t>(crop_x);
    t.crop_y = static_cast<int32_t>(crop_y);
    t.crop_width = static_cast<int32_t>(crop_w);
    t.crop_height = static_cast<int32_t>(crop_h);
    t.resize_width = static_cast<int32_t>(resize_w);
    t.resize_height = static_cast<int32_t>(resize_h);
    t.output_width = static_cast<int32_t>(out_w);
    t.output_height = static_cast<int32_t>(out_h);
    t.pad_x = static_cast<int32_t>(pad_x);
    t.pad_y = static_cast<int32_t>(pad_y);
    if (transform_out != nullptr) {
        *transform_out = t;
    }
    return apply_transform(image, options, t, label, default_filter);
}

Tensor<float> ImagePreprocessor::apply_transform(const Tensor<float>& image, const ImageOptions& options,
                                                 const ImageTransform& t, const std::string& label,
                                                 ops::InterpolateMode default_filter) {
    const std::string filter_text = option_or(options, "filter", "auto");
    ops::InterpolateMode filter = default_filter;
    // For "auto" this call changes nothing and the caller's default filter stays.
    named_filter(filter_text, &filter);
    const std::string antialias_text = option_or(options, "antialias", "auto");
    bool antialias = false;
    if (antialias_text == "true") {
        antialias = true;
    } else if (antialias_text == "auto") {
        // Automatic antialiasing turns on when a blending filter shrinks at least one axis:
        // bilinear from 800 to 512 gets it, bilinear from 512 to 800 does not.
        antialias = is_2d_filter(filter) && (t.resize_width < t.crop_width || t.resize_height < t.crop_height);
    }
    if (antialias && !is_2d_filter(filter)) {
        fail(label + ": antialias requires bilinear, bicubic, or lanczos");
        return {};
    }
    auto log_line = [&]() {
        LOG_INFO(
            "preprocess %s: %dx%d crop=(%d,%d,%d,%d) resize=%dx%d pad=(%d,%d) output=%dx%d filter=%s(%d) "
            "antialias=%s",
            label.c_str(), t.source_width, t.source_height, t.crop_x, t.crop_y, t.crop_width, t.crop_height,
            t.resize_width, t.resize_height, t.pad_x, t.pad_y, t.output_width, t.output_height, filter_text.c_str(),
            static_cast<int>(filter), antialias ? "true" : "false");
    };
    try {
        const bool identity = t.crop_x == 0 && t.crop_y == 0 && t.pad_x == 0 && t.pad_y == 0 &&
                              t.crop_width == t.source_width && t.crop_height == t.source_height &&
                              t.resize_width == t.crop_width && t.resize_height == t.crop_height &&
                              t.output_width == t.resize_width && t.output_height == t.resize_height;
        // Nothing to move, so resampling and padding are skipped. The clamp still applies, giving
        // this path the same 0 to 1 value range as the resized pixels below.
        if (identity) {
            log_line();
            return ops::clamp(image, 0.0f, 1.0f);
        }
        const int64_t C = image.shape()[2];
        Tensor<float> crop = image.slice(0, t.crop_x, static_cast<int64_t>(t.crop_x) + t.crop_width)
                                 .slice(1, t.crop_y, static_cast<int64_t>(t.crop_y) + t.crop_height);
        const bool resized = t.resize_width != t.crop_width || t.resize_height != t.crop_height;
        // Colours are weighted by alpha before blending so that hidden colour in transparent
        // pixels does not bleed out. Averaging opaque red with fully transparent green gives red
        // 0.5, green 0, alpha 0.5, and dividing by alpha restores pure red; unweighted, green
        // would come out at 0.5. Copying filters mix nothing and need none of this.
        const bool premultiply = C == 4 && resized && is_2d_filter(filter);
        const int64_t plane = static_cast<int64_t>(t.crop_width) * t.crop_height;
        if (premultiply) {
            float* d = crop.data();
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t i = 0; i < plane; ++i) {
                    d[c * plane + i] *= d[3 * plane + i];
                }
            }
        }
        Tensor<float> resized_image =
            resized ? ops::interpolate(crop, {t.resize_width, t.resize_height, C, 1}, filter, false, antialias)
                    : std::move(crop);
        if (premultiply) {
            const int64_t rplane = static_cast<int64_t>(t.resize_width) * t.resize_height;
            float* d = resized_image.data();
            for (int64_t i = 0; i < rplane; ++i) {
                const float a = d[3 * rplane + i];
                for (int64_t c = 0; c < 3; ++c) {
                    float& v = d[c * rplane + i];
                    // Near-zero alpha gives black instead of a division by almost nothing. Alpha
                    // above 1, which bicubic and lanczos can produce by overshooting, is treated
                    // as 1 so that it does not darken the colour.
                    v = a < 0.0f || a <= 0.000001f ? 0.0f : v / (a > 1.0f ? 1.0f : a);
                }
            }
        }
        // Comes after the division by alpha, which can also push values out of range. Clamping the
        // weighted colours earlier would change the quotient.
        resized_image = ops::clamp(resized_image, 0.0f, 1.0f);

        std::string pad = option_or(options, "pad_color", "#000000ff");
        // A colour without an alpha pair is opaque. The pairs start at characters 1, 3, 5 and 7,
        // so "#ff8000" becomes about 1, 0.502, 0 and 1.
        if (pad.size() == 7) {
            pad += "ff";
        }
        float colour[4];
        for (int i = 0; i < 4; ++i) {
            colour[i] = static_cast<float>(std::strtol(pad.substr(1 + 2 * i, 2).c_str(), nullptr, 16)) / 255.0f;
        }
        Tensor<float> out({t.output_width, t.output_height, C, 1});
        const int64_t ow = t.output_width;
        const int64_t oh = t.output_height;
        const int64_t rw = t.resize_width;
        const int64_t rh = t.resize_height;
        const float* src = resized_image.data();
        float* dst = out.data();
        for (int64_t c = 0; c < C; ++c) {
            const float fill = C == 1 ? colour[0] : colour[c];
            for (int64_t y = 0; y < oh; ++y) {
                for (int64_t x = 0; x < ow; ++x) {
                    // Maps an output pixel back to the resized image by removing the padding. With
                    // 256 rows, pad_y=128 and 512 output rows, rows 128 to 383 read source rows 0
                    // to 255, and the others fall outside and take the fill colour.
                    const int64_t sx = x - t.pad_x;
                    const int64_t sy = y - t.pad_y;
                    const bool inside = sx >= 0 && sx < rw && sy >= 0 && sy < rh;
                    dst[(c * oh + y) * ow + x] = inside ? src[(c * rh + sy) * rw + sx] : fill;
                }
            }
        }
        log_line();
        return out;
    } catch (const std::exception& e) {
        // Exceptions from slicing, resampling or allocation end here as an ordinary failure, so
        // callers need to test just for an empty tensor.
        fail(label + ": " + e.what());
        return {};
    }
}

}  // namespace tavrin
