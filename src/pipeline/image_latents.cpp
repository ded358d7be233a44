// The latent stage of the image pipeline: init latent, image-to-image schedule, masks, control
// image, references and the concat latents of inpainting and edit models.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_numeric.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"

namespace tavrin::pipeline {

namespace {

// An empty tensor counts as finite here, so callers test for an empty encode result first.
bool has_nonfinite(const tavrin::Tensor<float>& t) {
    return std::any_of(t.values().begin(), t.values().end(), [](float v) { return !std::isfinite(v); });
}

// "1", "true", "yes", "on" / "0", "false", "no", "off", trimmed, any case.
std::optional<bool> parse_switch(const std::string& value) {
    bool v = false;
    if (!parse_strict_bool(to_lower_ascii(value), v)) {
        return std::nullopt;
    }
    return v;
}

tavrin::Tensor<float> zeros_like(const tavrin::Tensor<float>& t) {
    return tavrin::Tensor<float>(t.shape());
}

// The first channel of an image tensor [W, H, C, 1] as [W, H, 1, 1].
tavrin::Tensor<float> first_channel(const tavrin::Tensor<float>& image) {
    if (image.dim() >= 3 && image.shape()[2] > 1) {
        return image.slice(2, 0, 1);
    }
    return image;
}

// The image-to-image cut of the plan's schedule.
void cut_schedule(TavrinGGML* engine, const tavrin_img_gen_params_t& params, float strength, SamplePlan& plan) {
    // Keys for other readers of the same argument string, such as moss_inpaint, are skipped. When
    // a key is repeated, the last one counts.
    bool as_noise_level = false;
    bool force_first_sigma = false;
    for (const auto& [key, value] : parse_key_value_args(params.sample_params.extra_sample_args, "img2img arg")) {
        if (key != "strength_as_noise_level" && key != "force_first_sigma") {
            continue;
        }
        const std::optional<bool> v = parse_switch(value);
        if (!v.has_value()) {
            LOG_WARN("ignoring invalid img2img sample arg '%s=%s'", key.c_str(), value.c_str());
        }
        (key == "strength_as_noise_level" ? as_noise_level : force_first_sigma) = v.value_or(false);
    }
    const size_t steps = static_cast<size_t>(std::max(plan.sample_steps, 0));
    const size_t n = plan.sigmas.size();
    // Two sigmas bound one step, so a shorter schedule has nothing to cut, and the unsigned n - 2
    // below would wrap around for it.
    if (n < 2) {
        return;
    }
    size_t t_enc = 0;
    float target = 0.0f;
    if (!as_noise_level) {
        // Here strength is the share of steps to run. With 20 steps, 21 sigmas and strength 0.75,
        // t_enc is 15, first becomes 20 - 15 - 1 = 4, and the 17 sigmas left make 16 steps, one
        // more than t_enc.
        t_enc = static_cast<size_t>(strength * static_cast<float>(steps));
        if (t_enc == steps && t_enc > 0) {
            t_enc = steps - 1;
        }
    } else {
        LOG_VERBOSE("Interpreting denoise strength as relative noise level");
        target = engine->denoiser()->strength_to_noise_level(strength);
        size_t i = 0;
        // Expects falling sigmas and finds the first one at or below the target. With sigmas 1,
        // 0.8, 0.5, 0.2, 0 and a target of 0.6 it stops at i = 2; t_enc is then 4 - 1 - 2 = 1 and
        // first comes out as 2 again, leaving 0.5, 0.2, 0 and two steps.
        while (i < n && !(plan.sigmas[i] <= target)) {
            ++i;
        }
        if (i >= n) {
            i = 0;
        }
        // Starting at the last sigma would leave no step to run, so the start moves back by one.
        if (i >= n - 1) {
            i = n - 2;
        }
        t_enc = steps >= 1 + i ? steps - 1 - i : 0;
    }
    LOG_INFO("target t_enc is %zu steps", t_enc);
    // The n - 2 bound keeps at least two sigmas, and so one step, even if the plan's step count
    // and its number of sigmas disagree.
    const size_t first = steps >= t_enc + 1 ? std::min(steps - t_enc - 1, n - 2) : 0;
    plan.sigmas.erase(plan.sigmas.begin(), plan.sigmas.begin() + static_cast<std::ptrdiff_t>(first));
    // The cut lands on an existing sigma, which may differ from the target; this puts the exact
    // level in its place, so 0.5 becomes 0.6 in the example above. Without strength_as_noise_level
    // no target was worked out and the switch has no effect.
    if (force_first_sigma && as_noise_level && target > 0.0f) {
        LOG_VERBOSE("force_first_sigma to %.4f (from %.4f)", target, plan.sigmas.front());
        plan.sigmas.front() = target;
    }
    plan.sample_steps = static_cast<int32_t>(plan.sigmas.size()) - 1;
}

// Resizes a reference before encoding (nearest; Lanczos with antialiasing when sized by the
// longest side or to one megapixel).
tavrin::Tensor<float> resize_reference(TavrinGGML* engine, const tavrin::Tensor<float>& image, int index, int W, int H,
                                       const RefImageParams& ref) {
    const ImageTraits& traits = version_traits(engine->version()).image;
    const int64_t rw = image.shape()[0];
    const int64_t rh = image.shape()[1];
    int64_t w = 0;
    int64_t h = 0;
    const int64_t multiple = traits.ref_multiple;
    // The request's switch comes before the version's sizing rule. Integer division rounds down:
    // with a multiple of 16, a width of 1000 becomes 992. The reference's aspect ratio is not kept
    // here.
    if (ref.resize_vae_to_target) {
        w = W;
        h = H;
        w = w / multiple * multiple;
        h = h / multiple * multiple;
    } else if (traits.ref_sizing == RefSizing::megapixel) {
        // The request's vae_input_max_pixels may only lower the area.
        const int64_t area =
            ref.vae_input_max_pixels >= 1 ? std::min<int64_t>(ref.vae_input_max_pixels, 1048576) : 1048576;
        const RefResize r = reference_area_target(rw, rh, area, multiple);
        w = r.width;
        h = r.height;
    } else if (traits.ref_sizing == RefSizing::longest_side) {
        // The longer target side, rounded down to 16, limits the reference's longer side, and the
        // scale is capped at 1 so that a small reference is not enlarged to fit. For a 1024x768
        // request and a 2048x1000 reference, m is 1024 and s is 0.5; the height of 500 is 31.25
        // blocks of 16 and rounds to 31, giving 1024x496.
        const int64_t m = std::max(W, H) / 16 * 16;
        const double s = std::min(static_cast<double>(m) / static_cast<double>(std::max(rw, rh)), 1.0);
        auto side = [&](int64_t x) {
            const int64_t r = static_cast<int64_t>(std::floor(static_cast<double>(x) * s / 16.0 + 0.5)) * 16;
            // The lower bound keeps a very narrow side from rounding to 0. std::clamp needs an
            // upper bound no smaller than the lower one, hence the max for an m of 0.
            return std::clamp<int64_t>(r, 16, std::max<int64_t>(m, 16));
        };
        w = side(rw);
        h = side(rh);
    } else {
        // A pixel limit from the request replaces the default cap here, where the megapixel rule
        // lets it do no more than lower the area. Without one the cap is the request's own area or
        // 1024 x 1024 pixels.
        const int64_t cap = ref.vae_input_max_pixels >= 1                 ? ref.vae_input_max_pixels
                            : traits.ref_sizing == RefSizing::target_area ? static_cast<int64_t>(W) * H
                                                                          : 1048576;
        const RefResize r = reference_resize_target(rw, rh, W, H, cap, multiple);
        w = r.width;
        h = r.height;
    }
    LOG_VERBOSE("resize vae ref image %d from %lldx%lld to %lldx%lld", index, static_cast<long long>(rw),
                static_cast<long long>(rh), static_cast<long long>(w), static_cast<long long>(h));
    std::vector<int64_t> shape = image.shape();
    shape[0] = w;
    shape[1] = h;
    // Lanczos weights have negative lobes, so sharp edges can overshoot; the clamp brings the
    // values back to [0, 1] before the encode. Nearest copies existing values and needs no clamp.
    if (traits.ref_sizing == RefSizing::longest_side || traits.ref_sizing == RefSizing::megapixel) {
        return tavrin::ops::clamp(
            tavrin::ops::interpolate(image, shape, tavrin::ops::InterpolateMode::Lanczos, false, true), 0.0f, 1.0f);
    }
    return tavrin::ops::interpolate(image, shape, tavrin::ops::InterpolateMode::Nearest);
}

}  // namespace

// Accepts an equal channel count, grey or RGB to RGBA (with an opaque alpha of 1.0), and three or
// more channels to RGB; other pairs throw. An empty tensor passes through, so the caller still has
// to deal with it.
tavrin::Tensor<float> ensure_image_tensor_channels(tavrin::Tensor<float> image, int channels) {
    if (image.empty()) {
        return image;
    }
    if (image.dim() != 4) {
        throw std::runtime_error("an image tensor must have 4 dimensions");
    }
    const int64_t c = image.shape()[2];
    if (c == channels) {
        return image;
    }
    if (channels == 4 && (c == 1 || c == 3)) {
        tavrin::Tensor<float> rgb =
            c == 1 ? tavrin::ops::concat(tavrin::ops::concat(image, image, 2), image, 2) : image;
        std::vector<int64_t> alpha_shape = image.shape();
        alpha_shape[2] = 1;
        return tavrin::ops::concat(rgb, tavrin::Tensor<float>::filled(alpha_shape, 1.0f), 2);
    }
    if (channels == 3 && c > 2) {
        return image.slice(2, 0, 3);
    }
    throw std::runtime_error("cannot convert image tensor from " + std::to_string(c) + " to " +
                             std::to_string(channels) + " channels");
}

// Turns a pixel mask into a latent mask that reaches a little beyond the marked pixels. Shapes and
// values are checked first and throw, so a refused mask leaves `image` untouched. After that
// `image` is changed in place unless noise_mask is set, so it has to be encoded after this call,
// not before.
tavrin::Tensor<float> prepare_moss_inpaint_mask(tavrin::Tensor<float>& image, const tavrin::Tensor<float>& mask,
                                                int vae_scale_factor, bool noise_mask) {
    const bool shapes_ok = image.dim() == 4 && mask.dim() == 4 && image.shape()[2] == 3 && image.shape()[3] == 1 &&
                           mask.shape()[2] == 1 && mask.shape()[3] == 1 && image.shape()[0] == mask.shape()[0] &&
                           image.shape()[1] == mask.shape()[1] && vae_scale_factor == 16 &&
                           image.shape()[0] % 16 == 0 && image.shape()[1] % 16 == 0;
    if (!shapes_ok) {
        throw std::invalid_argument(
            "MOSS inpainting requires matching RGB image and single-channel mask at dimensions divisible by 16");
    }
    tavrin::Tensor<float> rounded = mask;
    for (float& v : rounded.values()) {
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) {
            throw std::invalid_argument("MOSS inpainting mask must contain finite values in [0, 1]");
        }
        v = std::nearbyint(v);  // halves to even under the default rounding mode: 0.5 -> 0
    }
    const int64_t W = image.shape()[0];
    const int64_t H = image.shape()[1];
    if (!noise_mask) {
        // Pixels lie plane by plane, so one mask index serves the three channels. A mask of 1
        // turns the pixel into mid grey 0.5, a mask of 0 keeps it. This uses the mask before it
        // grows, so the ring added below keeps its source colours.
        const float* m = rounded.data();
        float* px = image.data();
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t i = 0; i < W * H; ++i) {
                float& v = px[c * W * H + i];
                v = (v - 0.5f) * (1.0f - m[i]) + 0.5f;
            }
        }
    }
    // A window of 6 with a padding of 3 on both sides gives W + 1 results, and the slice drops the
    // surplus one. Result x looks at inputs x - 3 to x + 2, so a single masked pixel at x = 10
    // marks 8 to 13.
    tavrin::Tensor<float> grown = tavrin::ops::max_pool_2d(rounded, {6, 6}, {1, 1}, {3, 3});
    grown = grown.slice(0, 0, W).slice(1, 0, H);
    // AreaMax sets a latent cell as soon as one pixel of its 16x16 block is marked, while bilinear
    // can give values between 0 and 1 at the border.
    return tavrin::ops::interpolate(
        grown, {W / 16, H / 16, 1, 1},
        noise_mask ? tavrin::ops::InterpolateMode::AreaMax : tavrin::ops::InterpolateMode::Bilinear);
}

namespace {

// The mask at latent size: the MOSS-Image preparation (which also neutralises the masked pixels of
// `init_image` in its "upstream" mode) or the area maximum. No value after the reason was logged.
std::optional<tavrin::Tensor<float>> make_latent_mask(const tavrin_img_gen_params_t& params, bool moss_mask,
                                                      tavrin::Tensor<float>& init_image,
                                                      const tavrin::Tensor<float>& mask,
                                                      const GenerationRequest& request) {
    // An unknown mode returns no value, whereas a bad shape or mask value leaves
    // prepare_moss_inpaint_mask as an exception that is not caught here.
    const int W = request.width;
    const int H = request.height;
    const int f = request.vae_scale_factor;
    if (moss_mask) {
        std::string mode = "upstream";
        for (const auto& [key, value] : parse_key_value_args(params.sample_params.extra_sample_args, "inpaint arg")) {
            if (key == "moss_inpaint") {
                mode = value;
            }
        }
        if (mode != "upstream" && mode != "noise_mask") {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "moss_inpaint must be upstream or noise_mask, got '%s'",
                   mode.c_str());
            return std::nullopt;
        }
        const bool noise_mask = mode == "noise_mask";
        tavrin::Tensor<float> latent_mask = prepare_moss_inpaint_mask(init_image, mask, f, noise_mask);
        LOG_INFO(noise_mask ? "MOSS inpainting (product noise_mask): source encoded unchanged, grow-mask kernel 6, "
                              "any-touch latent mask, no decoded pixel composition"
                            : "MOSS inpainting (upstream): neutral RGB before VAE, grow-mask kernel 6, bilinear "
                              "latent mask, no decoded pixel composition");
        return latent_mask;
    }
    // At f = 8, a single marked pixel still marks the latent cell of its whole 8x8 block.
    return tavrin::ops::interpolate(mask, {W / f, H / f, 1, 1}, tavrin::ops::InterpolateMode::AreaMax);
}

// The reference images of a request, and their latents for the versions that encode them (resized
// first where the version and the request say so). False after the reason was logged.
bool prepare_references(TavrinGGML* engine, const tavrin_img_gen_params_t& params, GenerationRequest& request,
                        const RefImageParams& ref_params, PreparedLatents& out) {
    const ImageTraits& traits = version_traits(engine->version()).image;
    const ConcatLatent concat = traits.concat;
    const int W = request.width;
    const int H = request.height;
    const int C = engine->get_image_channels();
    for (int i = 0; i < params.ref_images_count; ++i) {
        out.ref_images.push_back(
            ensure_image_tensor_channels(tavrin_image_to_tensor(params.ref_images[i], -1, -1, true), C));
    }
    // With the empty reference, image guidance is set equal to text guidance and use_img_uncond is
    // cleared. This writes to the caller's request, so those settings must be read after this
    // call.
    if (out.ref_images.empty() && concat == ConcatLatent::instruct) {
        LOG_WARN("This model needs at least one reference image; using an empty reference");
        out.ref_images.push_back(tavrin::Tensor<float>({W, H, C, 1}));
        request.guidance.img_cfg = request.guidance.txt_cfg;
        request.use_img_uncond = false;
    } else if (!out.ref_images.empty()) {
        LOG_INFO("EDIT mode");
    }
    if (traits.encodes_refs) {
        for (size_t i = 0; i < out.ref_images.size(); ++i) {
            // Works on a copy, so the list keeps the original image unless the version asks for
            // the resized one. Latents are added in the same order, so ref_latents[i] belongs to
            // ref_images[i].
            tavrin::Tensor<float> image = out.ref_images[i];
            if (traits.resizes_refs && ref_params.resize_before_vae) {
                LOG_VERBOSE("auto resize ref images");
                image = resize_reference(engine, image, static_cast<int>(i), W, H, ref_params);
                if (traits.keeps_resized_refs) {
                    out.ref_images[i] = image;
                }
            }
            tavrin::Tensor<float> latent = engine->encode_first_stage(image);
            if (latent.empty()) {
                LOG_ERROR("failed to encode reference image %d", static_cast<int>(i));
                return false;
            }
            if (has_nonfinite(latent)) {
                LOG_ERROR("reference latent %d from the VAE encode contains nonfinite values; generation stopped",
                          static_cast<int>(i));
                return false;
            }
            out.ref_latents.push_back(std::move(latent));
        }
    }
    if (traits.requires_ref && out.ref_latents.empty()) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "%s requires a reference image", version_traits(engine->version()).name);
        return false;
    }
    return true;
}

// The latents an inpainting, instruct or control model concatenates along the channel dimension,
// with their unconditional forms. False after the reason was logged.
bool build_concat_latents(TavrinGGML* engine, const GenerationRequest& request, bool has_init,
                          const tavrin::Tensor<float>& init_image, const tavrin::Tensor<float>& mask,
                          const tavrin::Tensor<float>& latent_mask, const tavrin::Tensor<float>& control_latent,
                          PreparedLatents& out) {
    // Reads init_latent and ref_latents from `out`, so both must be filled in before. A version
    // whose concat kind matches no branch leaves the two concat fields alone and still succeeds.
    const ImageTraits& traits = version_traits(engine->version()).image;
    const ConcatLatent concat = traits.concat;
    const int W = request.width;
    const int H = request.height;
    const int f = request.vae_scale_factor;
    if (traits.inpaint()) {
        tavrin::Tensor<float> masked;
        if (concat == ConcatLatent::flex2) {
            masked = out.init_latent * (1.0f - latent_mask);
        } else if (!has_init) {
            masked = zeros_like(out.init_latent);
        } else {
            // The masked area turns mid grey before the encode, because an encoder mixes
            // neighbouring pixels and masking the finished latent could leave traces of the hidden
            // content.
            const tavrin::Tensor<float> grey = (init_image - 0.5f) * (1.0f - mask) + 0.5f;
            masked = engine->encode_first_stage(grey);
            if (masked.empty()) {
                LOG_ERROR("failed to encode masked init image");
                return false;
            }
        }
        const tavrin::Tensor<float> zeros = zeros_like(masked);
        // The channel order is masked latent, mask, control. The unconditional form keeps the mask
        // and zeroes the rest, so both forms have the same number of channels.
        if (concat == ConcatLatent::flex2) {
            const tavrin::Tensor<float>& control = control_latent.empty() ? zeros : control_latent;
            out.concat_latent = tavrin::ops::concat(tavrin::ops::concat(masked, latent_mask, 2), control, 2);
            out.uncond_concat_latent = tavrin::ops::concat(tavrin::ops::concat(zeros, latent_mask, 2), zeros, 2);
        } else if (concat == ConcatLatent::flux_fill) {
            tavrin::Tensor<float> packed = mask;
            // Folds the full-size mask into f * f channels per latent cell, so no mask detail is
            // lost; W and H must be multiples of f. With f = 8, a 64x32 mask goes through [8, 8,
            // 8, 4] and [8, 4, 8, 8] to [8, 4, 64, 1], and pixel (10, 3) lands in cell (1, 0),
            // channel 2 + 3 * 8 = 26.
            packed.reshape({f, W / f, f, H / f});
            packed = packed.permute({1, 3, 0, 2});
            packed.reshape({W / f, H / f, static_cast<int64_t>(f) * f, 1});
            out.concat_latent = tavrin::ops::concat(masked, packed, 2);
            out.uncond_concat_latent = tavrin::ops::concat(zeros, packed, 2);
        } else {
            out.concat_latent = tavrin::ops::concat(latent_mask, masked, 2);
            out.uncond_concat_latent = tavrin::ops::concat(latent_mask, zeros, 2);
        }
    } else if (concat == ConcatLatent::instruct) {
        // The first reference alone is used, resized because joining along channels needs equal
        // width and height.
        if (!out.ref_latents.empty()) {
            out.concat_latent = tavrin::ops::interpolate(out.ref_latents.front(), out.init_latent.shape(),
                                                         tavrin::ops::InterpolateMode::Nearest);
        } else {
            out.concat_latent = zeros_like(out.init_latent);
        }
        out.uncond_concat_latent = zeros_like(out.concat_latent);
    } else if (concat == ConcatLatent::control) {
        out.concat_latent = control_latent.empty() ? zeros_like(out.init_latent) : control_latent;
        out.uncond_concat_latent = zeros_like(out.concat_latent);
    }
    return true;
}

}  // namespace

// The order of the steps matters: the mask is prepared before the init image is encoded, and the
// init latent and references are ready before the concat latents. On failure no value is returned,
// though `plan` and `request` may already have been changed.
std::optional<PreparedLatents> prepare_image_latents(TavrinGGML* engine, const tavrin_img_gen_params_t& params,
                                                     GenerationRequest& request, SamplePlan& plan,
                                                     const RefImageParams& ref_params) {
    const int64_t start = tavrin::now_ms();
    const ImageTraits& traits = version_traits(engine->version()).image;
    const ConcatLatent concat = traits.concat;
    const bool moss_mask = traits.mask == MaskPreparation::moss;
    const int W = request.width;
    const int H = request.height;
    const int C = engine->get_image_channels();
    const bool has_init = params.init_image.data != nullptr;
    const bool has_mask_image = params.mask_image.data != nullptr;
    PreparedLatents out;

    // 1. Image-to-image schedule.
    if (has_init) {
        LOG_INFO("IMG2IMG");
        if (request.strength < 1.0f) {
            cut_schedule(engine, params, request.strength, plan);
        }
    }

    // 2.-6. Pixel inputs.
    tavrin::Tensor<float> init_image;
    if (has_init) {
        init_image = ensure_image_tensor_channels(tavrin_image_to_tensor(params.init_image, W, H, true), C);
    }
    // Refused here because the mask preparation would otherwise receive an empty image and throw.
    if (moss_mask && has_mask_image && !has_init) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "MOSS inpainting requires an init image with its mask");
        return std::nullopt;
    }
    tavrin::Tensor<float> mask;
    if (has_mask_image) {
        mask = first_channel(tavrin_image_to_tensor(params.mask_image, W, H, true));
        // A MOSS mask stays unrounded, since its preparation checks the raw values and rounds them
        // itself.
        if (!moss_mask) {
            mask = tavrin::ops::round(mask);
        }
    }
    if (params.control_image.data != nullptr) {
        out.control_image = tavrin_image_to_tensor(params.control_image, W, H, true);
    }
    if (traits.inpaint() && (!has_init || !has_mask_image)) {
        LOG_WARN("inpainting model requires both an init image and a mask image.");
    }
    // Ones mark the whole picture for denoising, so later steps need no separate case for a
    // missing mask.
    if (mask.empty()) {
        mask = tavrin::Tensor<float>::filled({W, H, 1, 1}, 1.0f);
    }

    // 7. Latent mask.
    std::optional<tavrin::Tensor<float>> latent_mask =
        make_latent_mask(params, moss_mask && has_mask_image, init_image, mask, request);
    if (!latent_mask.has_value()) {
        return std::nullopt;
    }

    // 8. Init latent.
    if (!has_init) {
        out.init_latent = traits.layered ? engine->generate_init_latent(W, H, request.qwen_image_layers + 1, true)
                                         : engine->generate_init_latent(W, H, 1, false);
    } else {
        // Must follow make_latent_mask, which may have greyed the masked pixels of init_image in
        // place.
        out.init_latent = engine->encode_first_stage(init_image);
        if (out.init_latent.empty()) {
            LOG_ERROR("failed to encode init image");
            return std::nullopt;
        }
        if (has_nonfinite(out.init_latent)) {
            LOG_ERROR("init latent from the VAE encode contains nonfinite values; generation stopped");
            return std::nullopt;
        }
    }

    // 9. AnimateDiff clips: one latent frame per video frame along dimension 3.
    const int frames = engine->generation_settings().animatediff_video_frames;
    if (frames > 1 && out.init_latent.dim() > 3 && out.init_latent.shape()[3] == 1) {
        std::vector<int64_t> shape = out.init_latent.shape();
        shape[3] = frames;
        tavrin::Tensor<float> clip(shape);
        if (has_init) {
            for (int k = 0; k < frames; ++k) {
                tavrin::slice_assign(&clip, 3, k, k + 1, out.init_latent);
            }
        }
        out.init_latent = std::move(clip);
    }

    // 10. Control latent, read only by the models that concatenate it.
    tavrin::Tensor<float> control_latent;
    // Other models still get the pixels through out.control_image, without paying for an encode.
    if (!out.control_image.empty() && (concat == ConcatLatent::flex2 || concat == ConcatLatent::control)) {
        control_latent = engine->encode_first_stage(ensure_image_tensor_channels(out.control_image, C));
        if (control_latent.empty()) {
            LOG_ERROR("failed to encode control image");
            return std::nullopt;
        }
    }

    // 11.-13. References.
    if (!prepare_references(engine, params, request, ref_params, out)) {
        return std::nullopt;
    }

    // 14. Concat latents along the channel dimension.
    if (!build_concat_latents(engine, request, has_init, init_image, mask, *latent_mask, control_latent, out)) {
        return std::nullopt;
    }

    if (has_init || params.ref_images_count > 0) {
        LOG_INFO("encode_first_stage completed, taking %.2fs", tavrin::seconds_since(start));
    }

    // 16. Denoise mask, widened by one latent cell for inpainting models.
    out.denoise_mask = traits.inpaint() ? tavrin::ops::max_pool_2d(*latent_mask, {3, 3}, {1, 1}, {1, 1}) : *latent_mask;
    return out;
}

}  // namespace tavrin::pipeline
