// The high-resolution pass: enlargement of one latent, the inputs rebuilt for the hires size, and
// the second sampling run of every latent of the batch.
#include "core/base/clock.h"
#include "pipeline/image_hires.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_numeric.h"
#include "pipeline/image.h"
#include "upscaler.h"

namespace tavrin::pipeline {

namespace {

using tavrin::ops::InterpolateMode;

// Only TAVRIN_CANCEL_ALL stops the hires pass; any other flag value lets it go on.
bool cancelled(const TavrinGGML* engine) {
    return engine->get_cancel_flag() == TAVRIN_CANCEL_ALL;
}

// Also true for an empty tensor, so callers have to test for emptiness separately, as
// apply_hires_fix does.
bool all_finite(const tavrin::Tensor<float>& t) {
    return std::all_of(t.values().begin(), t.values().end(), [](float v) { return std::isfinite(v); });
}

// How a latent-space upscaler resamples. With `antialias` set, the work goes to resize_antialiased
// and `mode` only selects cubic or triangle; otherwise `mode` goes straight to the core
// interpolate.
struct LatentMode {
    InterpolateMode mode;
    bool antialias;
};

// An empty result means "not a latent-space mode", not an error: apply_hires_fix then tries the
// pixel-space upscalers and rejects what is left. A new latent mode has to be added here to be
// reached.
std::optional<LatentMode> latent_mode(tavrin_hires_upscaler_t upscaler) {
    switch (upscaler) {
        case TAVRIN_HIRES_UPSCALER_LATENT:
            return LatentMode{InterpolateMode::Bilinear, false};
        case TAVRIN_HIRES_UPSCALER_LATENT_NEAREST:
            return LatentMode{InterpolateMode::Nearest, false};
        case TAVRIN_HIRES_UPSCALER_LATENT_NEAREST_EXACT:
            return LatentMode{InterpolateMode::NearestExact, false};
        case TAVRIN_HIRES_UPSCALER_LATENT_ANTIALIASED:
            return LatentMode{InterpolateMode::Bilinear, true};
        case TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC:
            return LatentMode{InterpolateMode::Bicubic, false};
        case TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED:
            return LatentMode{InterpolateMode::Bicubic, true};
        default:
            return std::nullopt;
    }
}

// One output index's source taps of torch's antialiased resampling (the definition A1111's
// antialiased latent modes use): a window of half-width `interp_size / 2` source cells, widened by
// the scale when shrinking, cut at the border and normalised, with the triangle (bilinear) or the
// cubic convolution with a = -0.5 (bicubic).
std::vector<std::vector<std::pair<int64_t, double>>> antialiased_taps(int64_t n, int64_t m, bool cubic) {
    // Source cells per output cell. Shrinking 8 to 4 with the triangle gives scale 2, support 2
    // and inv 0.5: output 1 has its center at 3 and takes cells 1 to 4 with raw weights 0.25,
    // 0.75, 0.75, 0.25, normalised to 0.125, 0.375, 0.375, 0.125. When enlarging, support and inv
    // keep the filter at its natural width.
    const double scale = static_cast<double>(n) / static_cast<double>(m);
    const double half = cubic ? 2.0 : 1.0;
    const double support = scale >= 1.0 ? half * scale : half;
    const double inv = scale >= 1.0 ? 1.0 / scale : 1.0;
    auto filter = [cubic](double x) {
        x = std::fabs(x);
        if (!cubic) {
            return x < 1.0 ? 1.0 - x : 0.0;
        }
        constexpr double a = -0.5;
        if (x < 1.0) {
            // The two cubic pieces meet at zero for x = 1. Between 1 and 2 the weight is negative,
            // for example -0.0625 at 1.5, so bicubic results can go beyond the range of the source
            // values.
            return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
        }
        if (x < 2.0) {
            return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
        }
        return 0.0;
    };
    std::vector<std::vector<std::pair<int64_t, double>>> lists(static_cast<size_t>(m));
    for (int64_t i = 0; i < m; ++i) {
        const double center = scale * (static_cast<double>(i) + 0.5);
        // The window is half-open, lo to hi - 1. Enlarging 4 to 8 with the triangle puts output 0
        // at center 0.25, giving lo 0 and hi 1: cell 0 alone, with raw weight 0.75.
        const int64_t lo = std::max<int64_t>(static_cast<int64_t>(center - support + 0.5), 0);
        const int64_t hi = std::min<int64_t>(static_cast<int64_t>(center + support + 0.5), n);
        auto& taps = lists[static_cast<size_t>(i)];
        double total = 0.0;
        for (int64_t j = lo; j < hi; ++j) {
            const double w = filter((static_cast<double>(j) - center + 0.5) * inv);
            taps.emplace_back(j, w);
            total += w;
        }
        // Dividing by the sum makes up for taps cut off at the border: the lone 0.75 of the
        // example becomes 1, so a constant input stays constant up to the edge. A zero sum is left
        // alone, as dividing by it would give non-finite weights.
        if (total != 0.0) {
            for (auto& tap : taps) {
                tap.second /= total;
            }
        }
    }
    return lists;
}

// Resamples dimensions 0 and 1 of every plane with the antialiased taps, width first.
tavrin::Tensor<float> resize_antialiased(const tavrin::Tensor<float>& input, const std::vector<int64_t>& shape,
                                         bool cubic) {
    const int64_t w = input.shape()[0];
    const int64_t h = input.shape()[1];
    const int64_t ow = shape[0];
    const int64_t oh = shape[1];
    const int64_t planes = input.numel() / (w * h);
    const auto cols = antialiased_taps(w, ow, cubic);
    const auto rows = antialiased_taps(h, oh, cubic);
    // Holds one plane at the new width and the old height, and is overwritten for each plane. For
    // 64x64 to 96x96 that is 96 * 64 = 6144 values. It stays in double so that rounding to float
    // happens once, at the end.
    std::vector<double> wide(static_cast<size_t>(ow * h));
    tavrin::Tensor<float> out(shape);
    for (int64_t p = 0; p < planes; ++p) {
        const float* src = input.data() + p * w * h;
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < ow; ++x) {
                double acc = 0.0;
                for (const auto& [j, weight] : cols[static_cast<size_t>(x)]) {
                    acc += weight * static_cast<double>(src[y * w + j]);
                }
                wide[static_cast<size_t>(y * ow + x)] = acc;
            }
        }
        float* dst = out.data() + p * ow * oh;
        for (int64_t y = 0; y < oh; ++y) {
            for (int64_t x = 0; x < ow; ++x) {
                double acc = 0.0;
                for (const auto& [j, weight] : rows[static_cast<size_t>(y)]) {
                    acc += weight * wide[static_cast<size_t>(j * ow + x)];
                }
                dst[y * ow + x] = static_cast<float>(acc);
            }
        }
    }
    return out;
}

// The first-pass inputs whose size is the generation size, rebuilt for the hires target: the
// concat latents (through the latent stage at the target size, so every model's rule applies) and
// the ControlNet hint. The concat latents reach the conditions exactly as the conditioning stage
// put them there: the conditional and unconditional passes take the concat latent, the
// image-guidance pass the unconditional one.
bool rebuild_sized_inputs(TavrinGGML* engine, const tavrin_img_gen_params_t& params, const GenerationRequest& request,
                          const SamplePlan& plan, const PreparedLatents& prepared, const RefImageParams& ref_params,
                          TavrinGGML::SampleArgs& args) {
    const int tw = request.hires.target_width;
    const int th = request.hires.target_height;
    const bool has_concat =
        !args.cond.c_concat.empty() || !args.uncond.c_concat.empty() || !args.img_cond.c_concat.empty();
    if (has_concat) {
        LOG_INFO("hires fix: rebuilding the image conditioning at %dx%d", tw, th);
        // The size is changed on copies, as later steps still read the original request and plan.
        GenerationRequest sized = request;
        sized.width = tw;
        sized.height = th;
        sized.strength = 1.0f;  // the schedule of this copy is not used
        SamplePlan sized_plan = plan;
        std::optional<PreparedLatents> rebuilt = prepare_image_latents(engine, params, sized, sized_plan, ref_params);
        if (!rebuilt.has_value()) {
            LOG_ERROR("hires fix could not rebuild the image conditioning at %dx%d", tw, th);
            return false;
        }
        // Only conditions that already had a concat latent receive the new one; an empty one stays
        // empty, so the pass keeps the first pass's set of inputs.
        for (TavrinCondition* c : {&args.cond, &args.uncond}) {
            if (!c->c_concat.empty()) {
                c->c_concat = rebuilt->concat_latent;
            }
        }
        if (!args.img_cond.c_concat.empty()) {
            args.img_cond.c_concat = rebuilt->uncond_concat_latent;
        }
        // The same rebuild also yields the control image at the target size, so the direct
        // conversion below is needed only when there is no concat latent.
        args.control_hint = rebuilt->control_image;
    } else if (!prepared.control_image.empty()) {
        args.control_hint = tavrin_image_to_tensor(params.control_image, tw, th, true);
    }
    return true;
}

// Every concat latent must lie on the grid of x; anything else would be read out of bounds by the
// network or mix two sizes.
bool concat_fits(const TavrinGGML::SampleArgs& args, const tavrin::Tensor<float>& x) {
    for (const TavrinCondition* c : {&args.cond, &args.uncond, &args.img_cond}) {
        const tavrin::Tensor<float>& concat = c->c_concat;
        if (concat.empty()) {
            continue;
        }
        if (concat.dim() < 2 || concat.shape()[0] != x.shape()[0] || concat.shape()[1] != x.shape()[1]) {
            LOG_ERROR("hires fix cannot bring the image conditioning of this model to a %lldx%lld latent",
                      static_cast<long long>(x.shape()[0]), static_cast<long long>(x.shape()[1]));
            return false;
        }
    }
    return true;
}

}  // namespace

// Two routes lead to the larger latent. Latent modes resample it directly; the others decode it,
// enlarge the pixels and encode again, which costs two VAE runs. The cancel flag is read again
// before each long step. Failure and cancel both return an empty tensor, so the caller has one
// test to make.
tavrin::Tensor<float> apply_hires_fix(TavrinGGML* engine, const tavrin::Tensor<float>& latent,
                                      const GenerationRequest& request, UpscalerGGML* upscaler) {
    const tavrin_hires_params_t& hires = request.hires;
    const char* name = tavrin_hires_upscaler_name(hires.upscaler);
    if (cancelled(engine)) {
        LOG_ERROR("cancelling hires latent upscale");
        return {};
    }
    const int tw = hires.target_width;
    const int th = hires.target_height;
    // At least 1, because the target size is divided by it.
    const int f = std::max(request.vae_scale_factor, 1);

    if (const std::optional<LatentMode> mode = latent_mode(hires.upscaler)) {
        // Integer division rounds down: with a factor of 8, a target width of 1000 gives 125
        // latent cells, and 1023 gives 127. A target smaller than one cell gives 0 and is refused
        // here.
        if (latent.dim() < 2 || tw / f < 1 || th / f < 1) {
            LOG_ERROR("latent has invalid shape for hires upscale");
            return {};
        }
        std::vector<int64_t> shape = latent.shape();
        shape[0] = tw / f;
        shape[1] = th / f;
        LOG_INFO("hires %s upscale %lldx%lld -> %lldx%lld", name, static_cast<long long>(latent.shape()[0]),
                 static_cast<long long>(latent.shape()[1]), static_cast<long long>(shape[0]),
                 static_cast<long long>(shape[1]));
        // The core filters replicate edges when antialiasing; the antialiased latent modes are
        // torch's, which cut the window at the border instead.
        if (mode->antialias) {
            return resize_antialiased(latent, shape, mode->mode == InterpolateMode::Bicubic);
        }
        return tavrin::ops::interpolate(latent, shape, mode->mode);
    }
    // Modes unknown to latent_mode arrive here too, so the pixel-space ones are listed by name and
    // everything else is refused before the costly decode.
    if (hires.upscaler != TAVRIN_HIRES_UPSCALER_LANCZOS && hires.upscaler != TAVRIN_HIRES_UPSCALER_NEAREST &&
        hires.upscaler != TAVRIN_HIRES_UPSCALER_MODEL) {
        LOG_ERROR("unsupported hires upscaler '%s'", name);
        return {};
    }
    if (hires.upscaler == TAVRIN_HIRES_UPSCALER_MODEL && upscaler == nullptr) {
        LOG_ERROR("hires model upscaler context is null");
        return {};
    }
    // Layered latents decode per layer; a pixel upscale of them is not defined.
    if (latent.dim() != 4 || tw < 1 || th < 1) {
        LOG_ERROR("hires %s upscale needs a single-image latent", name);
        return {};
    }

    tavrin::Tensor<float> image = engine->decode_first_stage(latent, false);
    if (image.empty()) {
        LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
        return {};
    }
    if (cancelled(engine)) {
        LOG_ERROR("cancelling hires image upscale");
        return {};
    }
    // Dimensions 2 and 3 are read next as channels and batch, so all four must exist.
    if (image.dim() != 4) {
        LOG_ERROR("decode_first_stage failed before hires %s upscale", name);
        return {};
    }
    const int64_t channels = image.shape()[2];
    const int64_t batch = image.shape()[3];
    if (hires.upscaler == TAVRIN_HIRES_UPSCALER_MODEL) {
        image = upscaler->upscale_tensor(image);
        if (image.empty() || image.dim() != 4) {
            LOG_ERROR("hires model upscale failed");
            return {};
        }
        // The network's own factor rarely gives the target exactly; its values stay unclamped.
        if (image.shape()[0] != tw || image.shape()[1] != th) {
            image =
                tavrin::ops::interpolate(image, {tw, th, image.shape()[2], image.shape()[3]}, InterpolateMode::Nearest);
        }
    } else {
        LOG_INFO("hires %s image upscale %lldx%lld -> %dx%d", name, static_cast<long long>(image.shape()[0]),
                 static_cast<long long>(image.shape()[1]), tw, th);
        const bool lanczos = hires.upscaler == TAVRIN_HIRES_UPSCALER_LANCZOS;
        // Lanczos has negative lobes and can overshoot at hard edges, so the pixels are brought
        // back to 0..1 before the encode. The clamp applies to the nearest route as well.
        image = tavrin::ops::clamp(
            tavrin::ops::interpolate(image, {tw, th, channels, batch},
                                     lanczos ? InterpolateMode::Lanczos : InterpolateMode::Nearest, false, lanczos),
            0.0f, 1.0f);
    }
    if (cancelled(engine)) {
        LOG_ERROR("cancelling hires latent encode");
        return {};
    }
    tavrin::Tensor<float> out = engine->encode_first_stage(image);
    if (out.empty()) {
        LOG_ERROR("encode_first_stage failed after hires %s upscale", name);
        return out;
    }
    // A single NaN or infinity would spread through the sampling that follows, so the latent is
    // refused here, where the cause can still be named in the log.
    if (!all_finite(out)) {
        LOG_ERROR("hires latent from the VAE encode contains nonfinite values; generation stopped");
        return {};
    }
    return out;
}

// Prepares once what the batch shares (upscaler network, size-dependent inputs, sigma schedule),
// then enlarges and samples the latents one by one. Any failure or cancel ends the whole pass;
// images already refined are discarded with it.
bool run_hires_pass(TavrinGGML* engine, const tavrin_img_gen_params_t& params, const GenerationRequest& request,
                    const SamplePlan& plan, const PreparedLatents& prepared, const RefImageParams& ref_params,
                    const TavrinGGML::SampleArgs& first_pass, std::vector<tavrin::Tensor<float>>& latents) {
    const tavrin_hires_params_t& hires = request.hires;
    const int tw = hires.target_width;
    const int th = hires.target_height;
    if (cancelled(engine)) {
        LOG_ERROR("cancelling generation before hires fix");
        return false;
    }
    LOG_INFO("hires fix: upscaling to %dx%d", tw, th);

    // Loaded once for the batch, released when the pass ends either way.
    std::unique_ptr<UpscalerGGML> upscaler;
    if (hires.upscaler == TAVRIN_HIRES_UPSCALER_MODEL) {
        if (cancelled(engine)) {
            LOG_ERROR("cancelling generation before hires model load");
            return false;
        }
        // A null path is replaced before it reaches the %s of the log call, where a null pointer
        // would be undefined.
        const char* path = hires.model_path != nullptr ? hires.model_path : "";
        LOG_INFO("hires fix: loading model upscaler from '%s'", path);
        upscaler = std::make_unique<UpscalerGGML>(engine->n_threads(), false, hires.upscale_tile_size,
                                                  engine->placement().backend_spec(),
                                                  engine->placement().params_backend_spec());
        upscaler->set_max_graph_vram_bytes(
            engine->placement().max_graph_vram_bytes_for_module(TavrinBackendModule::upscaler));
        if (!upscaler->load_from_file(path, engine->n_threads())) {
            LOG_ERROR("load hires model upscaler failed");
            return false;
        }
    }

    // A copy: `first_pass` stays intact, and every argument not overwritten below carries over to
    // the second run unchanged.
    TavrinGGML::SampleArgs args = first_pass;
    if (!rebuild_sized_inputs(engine, params, request, plan, prepared, ref_params, args)) {
        return false;
    }
    int scheduler_steps = 0;
    args.sigmas = make_hires_sigma_schedule(engine, hires, params.sample_params, plan.sample_method, plan.sample_steps,
                                            engine->get_image_seq_len(tw, th), &scheduler_steps);
    // A sampling step goes from one sigma to the next, so n sigmas make n - 1 steps and fewer than
    // two leave nothing to sample.
    if (args.sigmas.size() < 2) {
        LOG_ERROR("hires fix could not build its sigma schedule");
        return false;
    }
    LOG_INFO("hires fix: scheduler_steps=%d, denoising_strength=%.2f, sigma_sched_size=%zu%s", scheduler_steps,
             hires.denoising_strength, args.sigmas.size(), hires.custom_sigmas_count > 0 ? ", custom_sigmas=true" : "");
    args.first_pass = false;

    const int64_t pass_start = tavrin::now_ms();
    const int count = static_cast<int>(latents.size());
    // Results are gathered apart from `latents` and swapped in only after the last one succeeds,
    // which is what keeps the input unchanged when the pass returns false midway.
    std::vector<tavrin::Tensor<float>> refined;
    refined.reserve(latents.size());
    for (int i = 0; i < count; ++i) {
        if (cancelled(engine)) {
            LOG_ERROR("cancelling generation during hires fix");
            return false;
        }
        // With request.seed 42, the third latent uses 44. Seeding comes before the upscale and the
        // noise, so what they draw from these generators depends on this latent's seed alone and
        // not on how much earlier latents consumed.
        const int64_t seed = request.seed + i;
        engine->rng()->manual_seed(static_cast<uint64_t>(seed));
        engine->sampler_rng()->manual_seed(static_cast<uint64_t>(seed));
        const int64_t sample_start = tavrin::now_ms();
        tavrin::Tensor<float> x = apply_hires_fix(engine, latents[static_cast<size_t>(i)], request, upscaler.get());
        if (x.empty()) {
            return false;
        }
        // Checked for each latent, since the grid of x is known only after the upscale, and before
        // any noise is drawn or the network runs.
        if (!concat_fits(args, x)) {
            return false;
        }
        args.noise = tavrin::randn(x.shape(), engine->rng());
        // Clears the mask that came with the first-pass arguments, which has the old size. If
        // there is a prepared mask, it is resized to the width and height of x, with its other
        // dimensions kept; otherwise the pass runs without one.
        args.denoise_mask = {};
        if (!prepared.denoise_mask.empty()) {
            std::vector<int64_t> shape = prepared.denoise_mask.shape();
            shape[0] = x.shape()[0];
            shape[1] = x.shape()[1];
            args.denoise_mask = tavrin::ops::interpolate(prepared.denoise_mask, shape, InterpolateMode::AreaMax);
        }
        // x is empty after the move, so the noise and mask shapes have to be taken from it above
        // this line.
        args.x = std::move(x);
        tavrin::Tensor<float> result = engine->sample(args);
        // An empty result stands for both a cancel and a real failure; the flag is read again only
        // to log the right one.
        if (result.empty()) {
            if (cancelled(engine)) {
                LOG_ERROR("cancelling generation during hires fix");
                return false;
            }
            LOG_ERROR("hires sampling for image %d/%d failed after %.2fs", i + 1, count,
                      tavrin::seconds_since(sample_start));
            return false;
        }
        LOG_INFO("hires sampling %d/%d completed, taking %.2fs", i + 1, count, tavrin::seconds_since(sample_start));
        refined.push_back(std::move(result));
    }
    LOG_INFO("hires fix completed, taking %.2fs", tavrin::seconds_since(pass_start));
    latents = std::move(refined);
    return true;
}

}  // namespace tavrin::pipeline
