// The image pipeline: stage order, the batch and seed rule, cancellation, results and the
// external-conditioning route. The stages are image_latents.cpp, image_conditioning.cpp and
// image_decode.cpp; the sampling run is TavrinGGML::sample.
#include "core/base/clock.h"
#include "pipeline/image.h"

#include <cstdlib>
#include <cstring>

#include "conditioning/media_head_loaders.h"
#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_numeric.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/generation_guard.h"
#include "pipeline/image_hires.h"
#include "runtime/image_preprocess.h"

namespace tavrin::pipeline {

namespace {

// Refuses a size the loaded diffusion network cannot take, before any work.
bool model_takes_size(TavrinGGML* engine, int width, int height, int vae_scale_factor) {
    // A factor below 1 counts as 1, which keeps the division below defined. The networks are asked
    // in latent units: 1024x768 pixels at a factor of 8 are checked as 128x96.
    const int f = std::max(vae_scale_factor, 1);
    for (const DiffusionModelRunner* runner :
         {engine->runners().diffusion().get(), engine->runners().high_noise_diffusion().get()}) {
        // A network that is not loaded sets no limit; when both are loaded, both must accept the
        // size.
        if (runner == nullptr) {
            continue;
        }
        const std::string problem = runner->latent_size_problem(width / f, height / f);
        if (!problem.empty()) {
            REFUSE(TAVRIN_STATUS_UNSUPPORTED_SIZE, "%s cannot take %dx%d pixels: %s",
                   version_traits(engine->version()).name, width, height, problem.c_str());
            return false;
        }
    }
    return true;
}

// Only the exact value "1" counts as set; an unset variable, "true" or "01" all read as off.
bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Restores the engine's circular flags on every return.
class CircularFlagsRestore {
public:
    // Takes the values the flags hold at this moment, so it must be built after the request's axes
    // are applied and before split_circular_padding clears any of them.
    explicit CircularFlagsRestore(TavrinGGML* engine)
        : engine_(engine), x_(engine->generation_settings().circular_x), y_(engine->generation_settings().circular_y) {}
    ~CircularFlagsRestore() {
        engine_->generation_settings().circular_x = x_;
        engine_->generation_settings().circular_y = y_;
    }
    CircularFlagsRestore(const CircularFlagsRestore&) = delete;
    CircularFlagsRestore& operator=(const CircularFlagsRestore&) = delete;

private:
    TavrinGGML* engine_;
    bool x_;
    bool y_;
};

// Splits circular padding between the autoencoders' own convolutions and the tiled computation:
// an axis cut into tiles wraps in the tiling, an axis that fits one tile in the convolutions.
void split_circular_padding(TavrinGGML* engine, const tavrin_img_gen_params_t& params,
                            const GenerationRequest& request) {
    // Sets the same two axes on whichever of the two autoencoders are loaded; the engine's own
    // flags are not touched here.
    auto give = [&](bool x, bool y) {
        for (VAE* vae : {engine->runners().vae().get(), engine->runners().tae().get()}) {
            if (vae != nullptr) {
                vae->set_circular_axes(x, y);
            }
        }
    };
    // With tiling off, or no main autoencoder to resolve tile sizes, no axis is handed to the
    // tiling: the convolutions get both flags as requested and the engine's flags stay as they
    // are.
    if (!params.vae_tiling_params.enabled || engine->runners().vae() == nullptr) {
        give(engine->generation_settings().circular_x, engine->generation_settings().circular_y);
        return;
    }
    const int f = std::max(request.vae_scale_factor, 1);
    const int64_t latent_w = request.width / f;
    const int64_t latent_h = request.height / f;
    int tile_w = 0;
    int tile_h = 0;
    float overlap = 0.0f;
    if (!engine->runners().vae()->resolve_tile_sizes(&tile_w, &tile_h, &overlap, params.vae_tiling_params, latent_w,
                                                     latent_h)) {
        return;
    }
    // An axis counts as tiled only when its tile is smaller than the latent. For a 128x64 latent
    // with 64x64 tiles, x is tiled (64 < 128) and y is not (64 < 64 is false), so with both axes
    // circular the convolutions wrap y alone and x is left to the tiling.
    const bool tiled_x = tile_w < latent_w;
    const bool tiled_y = tile_h < latent_h;
    give(tiled_x ? false : engine->generation_settings().circular_x,
         tiled_y ? false : engine->generation_settings().circular_y);
    // The engine's flag survives only on a tiled axis, so an axis wrapped by the convolutions is
    // not marked for the tiling as well. The caller's CircularFlagsRestore must already exist,
    // because it puts the cleared flag back when the generation returns.
    if (!tiled_x) {
        engine->generation_settings().circular_x = false;
    }
    if (!tiled_y) {
        engine->generation_settings().circular_y = false;
    }
}

// Hands the images out, or frees them when the caller gave no slot.
void publish_images(tavrin_image_t* images, int count, tavrin_image_t** images_out, int* image_count_out) {
    // Takes ownership of `images` in both cases: they pass to the caller or are freed here, so the
    // array must not be used after this call. With no slot the count is not written either and
    // keeps the zero from clear_outputs.
    if (images_out == nullptr) {
        free_tavrin_images(images, count);
        return;
    }
    *images_out = images;
    if (image_count_out != nullptr) {
        *image_count_out = count;
    }
}

// The rows of external conditions go back to the media-head reader's pool when the request ends, so
// the next request's rows are read into memory that is already there.
struct RecycledExternalRows {
    // A reference, so that rows loaded after this object was built are still found by the
    // destructor. The optional has to be declared before this object, since locals are destroyed
    // in reverse order and the rows must still exist when they are recycled.
    std::optional<ExternalConditions>& conditions;
    ~RecycledExternalRows() {
        if (conditions.has_value()) {
            tavrin::media_head::recycle_media_head_rows(std::move(conditions->first.c_crossattn));
            tavrin::media_head::recycle_media_head_rows(std::move(conditions->second.c_crossattn));
        }
    }
};

// Encodes the init image and decodes the resulting latent at once, without a sample plan,
// conditions or noise. True means that the images were passed to publish_images; each failure is
// logged and returns false with the outputs still cleared.
bool roundtrip(TavrinGGML* engine, const tavrin_img_gen_params_t& copy, const GenerationRequest& request, bool external,
               tavrin_image_t** images_out, int* image_count_out) {
    if (external) {
        LOG_ERROR("external media-head conditioning cannot run in VAE roundtrip mode");
        return false;
    }
    // The single source image gives a single latent, so a batch count other than 1 is refused
    // along with a missing init image, a mask or a model without pipeline diagnostics.
    if (!version_traits(engine->version()).image.pipeline_diagnostics || copy.init_image.data == nullptr ||
        copy.mask_image.data != nullptr || request.batch_count != 1) {
        LOG_ERROR("TAVRIN_MOSS_VAE_ROUNDTRIP requires MOSS, one actual init image and no mask");
        return false;
    }
    LOG_INFO(
        "TAVRIN_MOSS_VAE_ROUNDTRIP: actual source encode, packed normalization and decode only; no denoising or "
        "generation acceptance");
    const tavrin::Tensor<float> image = ensure_image_tensor_channels(
        tavrin_image_to_tensor(copy.init_image, request.width, request.height, true), engine->get_image_channels());
    tavrin::Tensor<float> latent = engine->encode_first_stage(image);
    if (latent.empty()) {
        LOG_ERROR("TAVRIN_MOSS_VAE_ROUNDTRIP actual source encode failed");
        return false;
    }
    int count = 0;
    tavrin_image_t* images = decode_latents(engine, request, {latent}, &count, copy.sample_params.extra_sample_args);
    if (images == nullptr) {
        LOG_ERROR("TAVRIN_MOSS_VAE_ROUNDTRIP actual source decode failed");
        return false;
    }
    publish_images(images, count, images_out, image_count_out);
    return true;
}

// The conditions of the request's media-head rows (positive, negative), or no value after a
// logged refusal. The negative rows are required when any guidance pass needs an unconditional
// condition.
std::optional<ExternalConditions> load_external_conditioning(const ModelVersionTraits& row,
                                                             const ExternalConditioningRequest& external,
                                                             const tavrin_img_gen_params_t& params,
                                                             const GenerationRequest& request) {
    // The high-noise flags count as well: a request whose main pass runs without guidance still
    // needs negative rows when its high-noise pass uses them.
    const bool negative_required = request.use_uncond || request.use_img_uncond || request.use_high_noise_uncond ||
                                   request.use_high_noise_img_uncond;
    // Constructing std::string from a null pointer is undefined, so absent C strings become empty
    // ones. From here on a missing manifest or prompt and an empty one look the same to the
    // loaders.
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    const std::string positive = text(external.positive_manifest), negative = text(external.negative_manifest);
    const std::string prompt = text(params.prompt), negative_prompt = text(params.negative_prompt);
    std::string error;
    if (row.image.media_head == MediaHeadRows::qwen_image_2_1) {
        // Checked before the loop indexes the list. A null list is accepted only together with a
        // count of 0, and a negative count is refused instead of being read as "no references".
        if (external.reference_count < 0 || (external.reference_count > 0 && external.references == nullptr)) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                   "external Qwen Image 2.1 conditioning received an invalid reference list");
            return std::nullopt;
        }
        std::vector<MediaHeadReference> references;
        for (int i = 0; i < external.reference_count; ++i) {
            const char* path = external.references[i].path;
            // One reference without a path refuses the whole request; skipping it would shift the
            // later references to other positions in the list. A missing name is allowed and
            // becomes an empty string.
            if (path == nullptr || path[0] == '\0') {
                REFUSE(TAVRIN_STATUS_INVALID_REQUEST,
                       "external Qwen Image 2.1 conditioning received reference %d without a file", i);
                return std::nullopt;
            }
            references.push_back({path, text(external.references[i].name)});
        }
        std::optional<ExternalConditions> pair = load_qwen_external_conditioning(
            positive, negative, prompt, negative_prompt, negative_required, references, &error);
        // The loader leaves its reason in `error`. The empty pair is then returned as it is, so
        // the caller sees the same "no value" as after the refusals above.
        if (!pair.has_value()) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "external Qwen Image 2.1 conditioning failed: %s", error.c_str());
        }
        return pair;
    }
    if (row.image.media_head == MediaHeadRows::moss) {
        // Compares with 0 rather than testing for a positive count, so a negative count is refused
        // too.
        if (external.reference_count != 0) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "external MOSS conditioning takes no reference identity");
            return std::nullopt;
        }
        std::optional<ExternalConditions> pair =
            load_moss_external_conditioning(positive, negative, prompt, negative_prompt, negative_required, &error);
        if (!pair.has_value()) {
            REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "external MOSS conditioning failed: %s", error.c_str());
        }
        return pair;
    }
    REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE,
           "external media-head conditioning is supported only for MOSS-Image and Qwen Image 2.1");
    return std::nullopt;
}

// TAVRIN_MOSS_CONDITION_ONLY ends a generation after its conditioning (a MOSS-Image diagnostic);
// true when it is set, after saying why no image follows.
bool condition_only_run(const ModelVersionTraits& row) {
    // Once the variable is set the answer is true for every model: a model without these
    // diagnostics also stops before sampling, only with an error in the log instead of an info
    // line.
    if (!env_is_one("TAVRIN_MOSS_CONDITION_ONLY")) {
        return false;
    }
    if (row.image.pipeline_diagnostics) {
        LOG_INFO(
            "TAVRIN_MOSS_CONDITION_ONLY: actual positive and negative conditioning completed; stopping before "
            "denoising and image publication");
    } else {
        LOG_ERROR("TAVRIN_MOSS_CONDITION_ONLY requires the actual MOSS conditioner");
    }
    return true;
}

// The sampling arguments shared by every image of the batch (the noise is set per image).
TavrinGGML::SampleArgs batch_sample_args(TavrinGGML* engine, const GenerationRequest& request, const SamplePlan& plan,
                                         const PreparedLatents& latents, ImageConditions& conditions,
                                         const RefImageParams& ref_params) {
    // Moves the three conditions out of `conditions`, so the caller must not read them afterwards.
    // `latents` and `plan` are const here and stay intact, which the high-resolution pass relies
    // on when it receives them after the batch.
    TavrinGGML::SampleArgs args;
    args.runner = engine->runners().diffusion();
    args.final_pass = true;
    args.x = latents.init_latent;
    args.cond = std::move(conditions.cond);
    args.uncond = std::move(conditions.uncond);
    args.img_cond = std::move(conditions.img_cond);
    args.control_hint = latents.control_image;
    args.control_strength = request.control_strength;
    args.guidance = request.guidance;
    args.eta = plan.eta;
    args.shifted_timestep = request.shifted_timestep;
    args.sample_method = plan.sample_method;
    args.extra_sample_args = plan.extra_sample_args;
    args.is_flow_denoiser = engine->is_flow_denoiser();
    args.sigmas = plan.sigmas;
    args.ref_latents = latents.ref_latents;
    args.ref_image_params = ref_params;
    args.denoise_mask = latents.denoise_mask;
    args.vace_strength = 1.0f;
    args.audio_latent_frames = 0;
    args.fps = static_cast<float>(request.fps);
    args.cache_params = request.cache_params;
    args.first_pass = true;
    return args;
}

// Samples the batch, image i from seed + i, into `finished`; a cancel of new latents keeps the
// finished ones. False after the reason was logged (also when no latent was finished).
bool sample_batch(TavrinGGML* engine, const GenerationRequest& request, const tavrin::Tensor<float>& init_latent,
                  TavrinGGML::SampleArgs& args, std::vector<tavrin::Tensor<float>>& finished) {
    const int64_t latents_start = tavrin::now_ms();
    for (int i = 0; i < request.batch_count; ++i) {
        const tavrin_cancel_mode_t mode = engine->get_cancel_flag();
        if (mode == TAVRIN_CANCEL_NEW_LATENTS) {
            LOG_INFO("cancelling new latent generation, returning %zu/%d completed latents", finished.size(),
                     request.batch_count);
            // Leaves the loop instead of returning, so that the latents finished so far go on to
            // the decode. If the cancel came before the first image, the empty check after the
            // loop turns it into a failure.
            break;
        }
        if (mode == TAVRIN_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            // Returning false makes the caller drop `finished`, including latents that were
            // already complete.
            return false;
        }
        // A batch of 3 from seed 42 uses 42, 43 and 44, so a single request with seed 43 at the
        // same size starts from the same noise as the second image.
        const int64_t seed = request.seed + i;
        LOG_INFO("generating image: %i/%i - seed %lld", i + 1, request.batch_count, static_cast<long long>(seed));
        // Both generators are seeded again for each image, so its random numbers do not depend on
        // how many the images before it used up. The noise must be drawn after this and before the
        // sampling run.
        engine->rng()->manual_seed(static_cast<uint64_t>(seed));
        engine->sampler_rng()->manual_seed(static_cast<uint64_t>(seed));
        const int64_t sample_start = tavrin::now_ms();
        args.noise = tavrin::randn(init_latent.shape(), engine->rng());
        tavrin::Tensor<float> latent = engine->sample(args);
        // An empty latent stands for a failure as well as for a run stopped by a cancel, and only
        // the flag tells them apart. Both return false; the difference is the logged reason.
        if (latent.empty()) {
            if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
                LOG_ERROR("cancelling generation");
                return false;
            }
            LOG_ERROR("sampling for image %d/%d failed after %.2fs", i + 1, request.batch_count,
                      tavrin::seconds_since(sample_start));
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", tavrin::seconds_since(sample_start));
        finished.push_back(std::move(latent));
    }
    LOG_INFO("generating %zu latent images completed, taking %.2fs", finished.size(),
             tavrin::seconds_since(latents_start));
    // Reached when new latents were cancelled before the first image, or when the batch count is
    // below 1. Stopping here means the decode is never handed an empty batch.
    if (finished.empty()) {
        LOG_ERROR("no latent images generated");
        return false;
    }
    return true;
}

// The previous decode's compute buffer, parked until the sampling reclaims it, goes before the
// text encoders run (and are read again when the decode released their weights).
void reclaim_before_conditioning(TavrinGGML* engine) {
    // The request goes through the diffusion runner, so a context without one skips this step.
    if (engine->runners().diffusion() != nullptr) {
        engine->runners().diffusion()->reclaim_other_workspaces();
    }
}

// The outputs read "no images" until the end publishes them.
void clear_outputs(tavrin_image_t** images_out, int* image_count_out) {
    if (images_out != nullptr) {
        *images_out = nullptr;
    }
    if (image_count_out != nullptr) {
        *image_count_out = 0;
    }
}

// The autoencoder's graph is the largest of the generation: the compute buffers the text encoders,
// the denoiser and the ControlNet keep parked for the next request go first, and on the CPU the
// text encoders' weights too (a new prompt reads them again, in a fraction of a second beside the
// image).
void make_room_for_decode(TavrinGGML* engine) {
    // Must run after the last sampling pass, including the high-resolution one, and after the
    // conditioning, because it releases buffers and weights those stages use. Without a main
    // autoencoder neither step runs.
    if (engine->runners().vae() != nullptr) {
        engine->runners().vae()->reclaim_other_workspaces();
        engine->release_idle_text_encoder_weights();
    }
}

}  // namespace

// Each stage needs what the earlier ones produced, so their order is fixed. The images are
// published as the last step of a successful path, so any early return leaves the outputs cleared,
// while recycle_rows and restore undo their part on every exit after they are built.
bool generate_image(TavrinGGML* engine, const tavrin_img_gen_params_t* params, tavrin_image_t** images_out,
                    int* image_count_out, const ExternalConditioningRequest* external) {
    // 1.-3.
    clear_outputs(images_out, image_count_out);
    // Tested after the outputs were cleared, so a caller passing a null engine or null parameters
    // still reads "no images".
    if (engine == nullptr || params == nullptr) {
        return false;
    }
    const ModelVersionTraits& row = version_traits(engine->version());
    if (row.video.only) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE,
               "%s cannot be run with generate_image(); use generate_video() or --mode vid_gen in the CLI", row.name);
        return false;
    }
    engine->reset_cancel_flag();
    const int64_t total_start = tavrin::now_ms();
    engine->generation_settings().vae_tiling = params->vae_tiling_params;

    // 4. The request.
    GenerationRequest request(engine, params);
    // request.ok is tested first, because the size of a rejected request must not be used. The
    // high-resolution target is checked here too, so that an impossible target is refused before
    // the base images are sampled; a target width below 1 skips this check and, further down, the
    // pass itself.
    if (!request.ok || !model_takes_size(engine, request.width, request.height, request.vae_scale_factor) ||
        (request.hires.enabled && request.hires.target_width >= 1 &&
         !model_takes_size(engine, request.hires.target_width, request.hires.target_height,
                           request.vae_scale_factor))) {
        return false;
    }

    // 5. External conditioning rows.
    const bool external_route = external != nullptr && external->positive_manifest != nullptr;
    std::optional<ExternalConditions> external_conditions;
    // Built before the rows are loaded, so every later return recycles them, including the early
    // ones between here and the sampling.
    RecycledExternalRows recycle_rows{external_conditions};
    if (external_route) {
        // Loaded before LoRAs are applied or anything is encoded, so a bad manifest or reference
        // ends the request cheaply.
        external_conditions = load_external_conditioning(row, *external, *params, request);
        if (!external_conditions.has_value()) {
            return false;
        }
    }

    // 6. Inputs.
    tavrin::ImagePreprocessor preprocessor(params->image_preprocess);
    // The stages below read `copy`, because the preprocessor may change it while the caller's
    // struct is const. The copy is shallow: pointers that the preprocessor does not replace still
    // refer to the caller's memory, which must stay valid for the whole call.
    tavrin_img_gen_params_t copy = *params;
    if (!preprocessor.prepare_inputs(copy, request.width, request.height)) {
        return false;
    }

    // 7.-9.
    LOG_INFO("generate_image %dx%d", request.width, request.height);
    // Gives random draws made before the batch a fixed start from the request's seed. sample_batch
    // seeds both generators again for each image, so such draws do not shift the images' noise.
    engine->rng()->manual_seed(static_cast<uint64_t>(request.seed));
    engine->sampler_rng()->manual_seed(static_cast<uint64_t>(request.seed));
    engine->set_flow_shift(copy.sample_params.flow_shift);
    if (!engine->apply_loras(copy.loras, copy.lora_count)) {
        return false;
    }
    engine->apply_circular_axes(copy.circular_x, copy.circular_y);
    const RefImageParams ref_params = engine->resolve_ref_image_params(copy.ref_image_args);
    // Has to stand between the two calls around it: earlier it would save the flags of the
    // previous request, later the ones the split has already cleared.
    CircularFlagsRestore restore(engine);
    split_circular_padding(engine, copy, request);

    // 10.
    if (env_is_one("TAVRIN_MOSS_VAE_ROUNDTRIP")) {
        // Leaves before the sample plan is built, but after the LoRAs and the circular split, so
        // the encode and decode run with this request's settings. The restore object still puts
        // the flags back.
        return roundtrip(engine, copy, request, external_route, images_out, image_count_out);
    }

    // 11.-13.
    SamplePlan plan(engine, &copy, request);
    if (!plan.ok) {
        return false;
    }
    // Only TAVRIN_CANCEL_ALL stops the work between stages. A cancel of new latents is left to the
    // batch loop, which then finds no finished latent and fails.
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation");
        return false;
    }
    // This stage takes the request and the plan by non-const reference and cuts the sigma schedule
    // for image-to-image, so batch_sample_args has to read plan.sigmas after it, not before.
    std::optional<PreparedLatents> latents = prepare_image_latents(engine, copy, request, plan, ref_params);
    if (!latents.has_value()) {
        return false;
    }
    if (engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        LOG_ERROR("cancelling generation");
        return false;
    }
    reclaim_before_conditioning(engine);
    // The two pointers refer into external_conditions, which outlives the call. Empty negative
    // rows are passed as null, so the stage sees "not supplied" in one form and can refuse when
    // guidance needs them.
    std::optional<ImageConditions> conditions = prepare_conditioning(
        engine, copy, request, plan, *latents, ref_params,
        external_conditions.has_value() ? &external_conditions->first : nullptr,
        external_conditions.has_value() && !external_conditions->second.empty() ? &external_conditions->second
                                                                                : nullptr);
    if (!conditions.has_value()) {
        return false;
    }

    // 14.
    if (condition_only_run(row)) {
        // The call reports false even when the diagnostic succeeded, because true would promise
        // images.
        return false;
    }

    // 15. The batch: image i is sampled from seed + i.
    TavrinGGML::SampleArgs args = batch_sample_args(engine, request, plan, *latents, *conditions, ref_params);
    std::vector<tavrin::Tensor<float>> finished;
    if (!sample_batch(engine, request, latents->init_latent, args, finished)) {
        return false;
    }

    // 17. The high-resolution pass replaces every latent by its refined, larger one.
    if (request.hires.enabled && request.hires.target_width >= 1 &&
        !run_hires_pass(engine, copy, request, plan, *latents, ref_params, args, finished)) {
        // A failed refinement also gives up the finished base latents; the caller never receives
        // them at the smaller size as a substitute.
        return false;
    }

    // 18.-19.
    make_room_for_decode(engine);
    int count = 0;
    // The count comes from the decoder and not from finished.size(), since a layered or
    // AnimateDiff latent yields several images: one latent with 4 layers makes the count 4.
    tavrin_image_t* images = decode_latents(engine, request, finished, &count, copy.sample_params.extra_sample_args);
    if (images == nullptr) {
        return false;
    }
    engine->lora_stat();
    LOG_INFO("generate_image completed in %.2fs", tavrin::seconds_since(total_start));
    publish_images(images, count, images_out, image_count_out);
    return true;
}

}  // namespace tavrin::pipeline
