// The context handle and the engine's C entry points. Every entry catches every exception: a
// failure inside the engine becomes an error line and a false (or null) result with the outputs
// cleared, never an exception across the C interface. The generation entries run under
// TavrinGenerationGuard, which refuses a second concurrent generation at once, refreshes changed
// model files first and ends the runners' compute state afterwards. Each entry that can refuse or
// fail watches its call with an OutcomeCapture and leaves the status and the reason for
// tavrin_last_status and tavrin_last_error.
//
// The queries a front end may call while a generation runs on another thread (ControlNet
// presence, version name, default method and scheduler) read the engine's atomic snapshot, never
// the members the generating thread is changing.
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "api/outcome.h"
#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/generation_guard.h"
#include "pipeline/image.h"
#include "pipeline/request.h"
#include "pipeline/video.h"
#include "tavrin.h"

// The handle is allocated with malloc and released with free, so no constructor or destructor runs
// for it. A member added here must be set by hand in new_tavrin_ctx and released by hand in
// free_tavrin_ctx.
struct tavrin_ctx_t {
    // Owned by the handle: created in new_tavrin_ctx and deleted in free_tavrin_ctx. It is null
    // while the handle is being built, and the entries test for null before they use it.
    TavrinGGML* engine;
};

namespace {

// Runs before the argument checks in the generation entries, so a refused call can't leave the
// caller holding a pointer or count from an earlier one. Either argument may be null when the
// caller doesn't want that output.
void clear_outputs(tavrin_image_t** images, int* count) {
    if (images != nullptr) {
        *images = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
}

// Refuses a call whose handle, record or other argument is missing.
bool refuse_arguments(const char* reason) {
    // Always returns false, so a bool entry can record the reason and leave in one statement.
    tavrin::set_last_outcome(TAVRIN_STATUS_INVALID_REQUEST, reason);
    return false;
}

bool refuse_busy() {
    tavrin::set_last_outcome(TAVRIN_STATUS_BUSY, "another generation or model update is running on this context");
    return false;
}

// A failed generation was cancelled when the cancel flag asks for everything to stop.
void finish_generation_outcome(const tavrin::OutcomeCapture& capture, TavrinGGML* engine, bool ok) {
    // Three conditions must hold before a failure counts as cancelled. A refusal already recorded
    // by the capture wins over the flag: if the engine refused the request and the flag is also
    // TAVRIN_CANCEL_ALL, the caller still gets the refusal. A generation that succeeded despite a
    // late cancel is reported as a success.
    if (!ok && capture.refusal() == TAVRIN_STATUS_OK && engine->get_cancel_flag() == TAVRIN_CANCEL_ALL) {
        tavrin::set_last_outcome(TAVRIN_STATUS_CANCELLED, "the generation was cancelled");
        return;
    }
    tavrin::set_last_outcome(capture, ok, TAVRIN_STATUS_FAILED, "the generation failed");
}

// Runs one generation under the guard; exceptions become a logged failure. `work` returns the
// pipeline's answer; the caller releases what it produced when this returns false.
template <typename Work>
bool run_guarded(TavrinGGML* engine, const char* name, Work work) {
    // Built before the guard, so that the capture also covers what happens while the guard
    // refreshes the model files.
    tavrin::OutcomeCapture capture;
    bool ok = false;
    try {
        // The guard lives inside the outer try block: an exception from taking it or from the
        // refresh is caught below, and it is released by unwinding before any outer handler logs.
        TavrinGenerationGuard guard(engine, [engine]() { return engine->refresh_model_sources(); });
        // Leaves without end_runners, because the compute state belongs to the generation that
        // holds the context. Ending it here would pull it from under that other thread.
        if (guard.busy()) {
            return refuse_busy();
        }
        // Tested after busy(), so a refusal for concurrency isn't reported as unreadable model
        // files. The work hasn't started, so there is no runner state to end.
        if (!guard.ready()) {
            tavrin::set_last_outcome(capture, false, TAVRIN_STATUS_FAILED, "the changed model files could not be read");
            return false;
        }
        // The inner try exists only to end the runners on the failing path while the guard is
        // still held. It then rethrows, so the outer handlers choose the log line.
        try {
            ok = work();
        } catch (...) {
            engine->end_runners();
            throw;
        }
        // If this call throws after the work succeeded, the outer handlers still turn ok to false,
        // and the caller then discards the finished result.
        engine->end_runners();
    } catch (const std::bad_alloc&) {
        // bad_alloc is caught ahead of std::exception, its base class; in the other order this
        // branch could not be reached.
        LOG_ERROR("%s failed: out of memory", name);
        ok = false;
    } catch (const std::exception& e) {
        LOG_ERROR("%s failed: %s", name, e.what());
        ok = false;
    } catch (...) {
        LOG_ERROR("%s failed: unknown error", name);
        ok = false;
    }
    finish_generation_outcome(capture, engine, ok);
    return ok;
}

// Shared by the three image entries, which have already checked ctx, its engine and params and
// cleared the outputs. A null external means the plain request without outside conditioning. It is
// passed on as a pointer, so it must live until this returns, which the entries ensure by keeping
// it on their stack.
bool run_image_generation(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params, tavrin_image_t** images, int* count,
                          const tavrin::pipeline::ExternalConditioningRequest* external) {
    TavrinGGML* engine = ctx->engine;
    // Results gather in locals and reach the caller only on success. On failure they are released
    // here, and the caller's pointer stays null as clear_outputs left it.
    tavrin_image_t* produced = nullptr;
    int produced_count = 0;
    const bool ok = run_guarded(engine, "generate_image", [&] {
        // With a null images argument the pipeline gets null too, so produced stays null and no
        // unclaimed images are left to release. The count is still collected and can be returned
        // on its own.
        return tavrin::pipeline::generate_image(engine, params, images != nullptr ? &produced : nullptr,
                                                &produced_count, external);
    });
    if (!ok) {
        free_tavrin_images(produced, produced_count);
        return false;
    }
    if (images != nullptr) {
        *images = produced;
    }
    if (count != nullptr) {
        *count = produced_count;
    }
    return true;
}

// Video versions whose conditioning this build has: Wan 2.x, LingBot Video, Hunyuan Video, LTX
// audio-video and MiniMax-H3.
bool builds_video_conditioning(TavrinVersion v) {
    const VideoConditioning c = version_traits(v).video.conditioning;
    return c == VideoConditioning::wan || c == VideoConditioning::lingbot || c == VideoConditioning::hunyuan ||
           c == VideoConditioning::ltxav || c == VideoConditioning::minimax_h3;
}

// True for versions that can serve as an AnimateDiff base. That alone isn't enough for video: a
// motion module must be loaded as well, see motion_module_loaded.
bool animatediff_version(TavrinVersion v) {
    return version_traits(v).video.animatediff_base;
}

bool motion_module_loaded(const tavrin_ctx_t* ctx) {
    return ctx != nullptr && ctx->engine != nullptr &&
           ctx->engine->query_snapshot().motion_module_loaded.load(std::memory_order_acquire);
}

// Gives 0 when there is no context or engine, and the callers pass that 0 on to the pipeline
// unchanged.
int snapshot_size_multiple(const tavrin_ctx_t* ctx) {
    return ctx == nullptr || ctx->engine == nullptr
               ? 0
               : ctx->engine->query_snapshot().size_multiple.load(std::memory_order_acquire);
}

// VERSION_COUNT stands for "no version" when the handle or engine is null. The queries built on
// this can then look up traits without a null check of their own.
TavrinVersion snapshot_version(const tavrin_ctx_t* ctx) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return VERSION_COUNT;
    }
    return static_cast<TavrinVersion>(ctx->engine->query_snapshot().version.load(std::memory_order_acquire));
}

}  // namespace

extern "C" {

tavrin_ctx_t* new_tavrin_ctx(const tavrin_ctx_params_t* params) {
    if (params == nullptr) {
        refuse_arguments("no context parameters");
        return nullptr;
    }
    tavrin::OutcomeCapture capture;
    auto* ctx = static_cast<tavrin_ctx_t*>(std::malloc(sizeof(tavrin_ctx_t)));
    if (ctx == nullptr) {
        tavrin::set_last_outcome(TAVRIN_STATUS_FAILED, "out of memory");
        return nullptr;
    }
    // Set before anything can throw. If the TavrinGGML constructor fails, free_tavrin_ctx then
    // deletes a null pointer, which does nothing, instead of an uninitialised one.
    ctx->engine = nullptr;
    try {
        ctx->engine = new TavrinGGML();
        // init returning false and any exception both fall through to the shared failure path
        // below; only a true result hands the context to the caller.
        if (ctx->engine->init(params)) {
            tavrin::set_last_outcome(TAVRIN_STATUS_OK, "");
            return ctx;
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("new_tavrin_ctx failed: out of memory");
    } catch (const std::exception& e) {
        LOG_ERROR("new_tavrin_ctx failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("new_tavrin_ctx failed: unknown error");
    }
    // The outcome is stored before the teardown, while the capture holds only what the failed load
    // left in it.
    tavrin::set_last_outcome(capture, false, TAVRIN_STATUS_FAILED, "the model configuration could not be loaded");
    free_tavrin_ctx(ctx);
    return nullptr;
}

// Accepts null, and a handle whose engine was never created. No thread may still be using the
// context once this begins, because both the engine and the handle are gone when it returns.
void free_tavrin_ctx(tavrin_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    try {
        delete ctx->engine;
    } catch (...) {
        LOG_ERROR("free_tavrin_ctx: releasing the engine failed");
    }
    std::free(ctx);
}

// Takes no generation guard, so it can reach a generation that is running on another thread.
void tavrin_cancel_generation(tavrin_ctx_t* ctx, tavrin_cancel_mode_t mode) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return;
    }
    // Compared as an int because a C caller can pass any number as the mode. The test relies on
    // TAVRIN_CANCEL_ALL being the lowest mode and TAVRIN_CANCEL_NOT_REQUESTED the highest. A value
    // outside that range, such as one above NOT_REQUESTED, becomes TAVRIN_CANCEL_ALL, so an
    // unknown mode stops everything.
    const int value = static_cast<int>(mode);
    ctx->engine->set_cancel_flag(
        value >= TAVRIN_CANCEL_ALL && value <= TAVRIN_CANCEL_NOT_REQUESTED ? mode : TAVRIN_CANCEL_ALL);
}

bool tavrin_ctx_supports_image_generation(const tavrin_ctx_t* ctx) {
    const ModelVersionTraits& row = version_traits(snapshot_version(ctx));
    return row.known() && !row.video.only;
}

// Two ways to qualify: the version has its own video conditioning, or it is an AnimateDiff base
// with a motion module loaded. The answer for the second kind therefore depends on what is loaded,
// not on the version alone.
bool tavrin_ctx_supports_video_generation(const tavrin_ctx_t* ctx) {
    const TavrinVersion v = snapshot_version(ctx);
    return builds_video_conditioning(v) || (animatediff_version(v) && motion_module_loaded(ctx));
}

const char* tavrin_ctx_unsupported_reason(const tavrin_ctx_t* ctx, bool video) {
    // Holds the text behind the returned pointer. Each thread has its own copy, and the next call
    // on the same thread overwrites it, so a caller who needs the text longer must copy it.
    thread_local std::string reason;
    const TavrinVersion v = snapshot_version(ctx);
    const ModelVersionTraits& row = version_traits(v);
    const std::string name = row.name;
    // The order of the branches matters, since each later one assumes the earlier ones failed. An
    // AnimateDiff base without a motion module, asked about video, is known, isn't supported,
    // isn't video-only, and so gets the hint about --motion-module. An empty string means the
    // request kind is supported.
    if (!row.known()) {
        reason = "no model is loaded";
    } else if (!video) {
        reason = row.video.only ? name + " makes videos, not images" : "";
    } else if (tavrin_ctx_supports_video_generation(ctx)) {
        reason = "";
    } else if (row.video.only) {
        reason = name + " is a video model, but its video conditioning is not built in this version";
    } else if (animatediff_version(v)) {
        reason = name + " makes videos only with an AnimateDiff motion module (--motion-module)";
    } else {
        reason = name + " makes images; videos need a video model or an SD 1.x model with an AnimateDiff motion module";
    }
    return reason.c_str();
}

void tavrin_align_size(const tavrin_ctx_t* ctx, int32_t* width, int32_t* height) {
    const int multiple = snapshot_size_multiple(ctx);
    for (int32_t* side : {width, height}) {
        // Each side is optional and is rounded on its own, so a caller can align just the width or
        // just the height.
        if (side != nullptr) {
            *side = tavrin::pipeline::align_side(*side, multiple);
        }
    }
}

bool tavrin_check_vid_gen_inputs(const tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* params) {
    if (ctx == nullptr || params == nullptr || ctx->engine == nullptr) {
        return refuse_arguments("no context or no request record");
    }
    tavrin::OutcomeCapture capture;
    bool ok = false;
    try {
        // Works from the snapshot's version and size multiple and never takes the guard, so a
        // request can be checked while another one is generating.
        ok = tavrin::pipeline::check_video_request(snapshot_version(ctx), snapshot_size_multiple(ctx), *params);
    } catch (const std::exception& e) {
        LOG_ERROR("the video request cannot be checked: %s", e.what());
    }
    tavrin::set_last_outcome(capture, ok, TAVRIN_STATUS_INVALID_REQUEST, "the video request cannot be used");
    return ok;
}

bool tavrin_ctx_load_control_net(tavrin_ctx_t* ctx, const char* path) {
    if (ctx == nullptr || path == nullptr || ctx->engine == nullptr) {
        return refuse_arguments("no context or no ControlNet path");
    }
    tavrin::OutcomeCapture capture;
    bool ok = false;
    try {
        ok = ctx->engine->load_control_net_from_file(path);
    } catch (const std::exception& e) {
        LOG_ERROR("tavrin_ctx_load_control_net failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("tavrin_ctx_load_control_net failed: unknown error");
    }
    tavrin::set_last_outcome(capture, ok, TAVRIN_STATUS_FAILED, "the ControlNet could not be loaded");
    return ok;
}

bool tavrin_ctx_unload_control_net(tavrin_ctx_t* ctx) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return refuse_arguments("no context");
    }
    tavrin::OutcomeCapture capture;
    bool ok = false;
    try {
        ok = ctx->engine->unload_control_net();
    } catch (const std::exception& e) {
        LOG_ERROR("tavrin_ctx_unload_control_net failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("tavrin_ctx_unload_control_net failed: unknown error");
    }
    tavrin::set_last_outcome(capture, ok, TAVRIN_STATUS_FAILED, "the ControlNet could not be unloaded");
    return ok;
}

bool tavrin_ctx_has_control_net(const tavrin_ctx_t* ctx) {
    return ctx != nullptr && ctx->engine != nullptr &&
           ctx->engine->query_snapshot().has_control_net.load(std::memory_order_acquire);
}

const char* tavrin_get_model_version_name(const tavrin_ctx_t* ctx) {
    return version_name(snapshot_version(ctx));
}

sample_method_t tavrin_get_default_sample_method(const tavrin_ctx_t* ctx) {
    // Without an engine the pipeline's general default is returned, so a front end has a method to
    // show before a model is loaded.
    if (ctx == nullptr || ctx->engine == nullptr) {
        return tavrin::pipeline::default_sample_method(nullptr);
    }
    return tavrin::pipeline::default_sample_method_for(snapshot_version(ctx));
}

float tavrin_get_default_eta(const tavrin_ctx_t* ctx, sample_method_t method) {
    return tavrin::pipeline::default_eta_for(snapshot_version(ctx), method);
}

int tavrin_get_size_multiple(const tavrin_ctx_t* ctx) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return 0;
    }
    return ctx->engine->get_vae_scale_factor() * ctx->engine->get_diffusion_model_down_factor();
}

scheduler_t tavrin_get_default_scheduler(const tavrin_ctx_t* ctx, sample_method_t method) {
    if (ctx == nullptr || ctx->engine == nullptr) {
        return tavrin::pipeline::default_scheduler(nullptr, method);
    }
    return tavrin::pipeline::default_scheduler_for(
        snapshot_version(ctx), ctx->engine->query_snapshot().edm_v_denoiser.load(std::memory_order_acquire), method);
}

bool generate_image(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params, tavrin_image_t** images, int* count) {
    clear_outputs(images, count);
    if (ctx == nullptr || params == nullptr || ctx->engine == nullptr) {
        return refuse_arguments("no context or no request record");
    }
    return run_image_generation(ctx, params, images, count, nullptr);
}

bool generate_image_with_moss_conditioning(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params,
                                           const char* positive_manifest, const char* negative_manifest,
                                           tavrin_image_t** images, int* count) {
    clear_outputs(images, count);
    // An empty positive manifest is refused like a missing one. The negative manifest is optional
    // and is passed on as it came, null included.
    if (ctx == nullptr || params == nullptr || ctx->engine == nullptr || positive_manifest == nullptr ||
        positive_manifest[0] == '\0') {
        return refuse_arguments("no context, no request record or no positive manifest");
    }
    tavrin::pipeline::ExternalConditioningRequest external;
    external.positive_manifest = positive_manifest;
    external.negative_manifest = negative_manifest;
    return run_image_generation(ctx, params, images, count, &external);
}

bool generate_image_with_qwen_learned_conditioning(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params,
                                                   const char* positive_manifest, const char* negative_manifest,
                                                   const tavrin_media_reference_t* references, int reference_count,
                                                   tavrin_image_t** images, int* count) {
    clear_outputs(images, count);
    // A reference count of 0 is accepted and means no references; -1 is refused here, before the
    // pipeline sees it.
    if (ctx == nullptr || params == nullptr || ctx->engine == nullptr || positive_manifest == nullptr ||
        positive_manifest[0] == '\0' || reference_count < 0) {
        return refuse_arguments("no context, no request record, no positive manifest or a negative reference count");
    }
    tavrin::pipeline::ExternalConditioningRequest external;
    external.positive_manifest = positive_manifest;
    external.negative_manifest = negative_manifest;
    external.references = references;
    external.reference_count = reference_count;
    return run_image_generation(ctx, params, images, count, &external);
}

bool generate_video(tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* params, tavrin_image_t** frames, int* frame_count,
                    tavrin_audio_t** audio, int* fps) {
    clear_outputs(frames, frame_count);
    if (audio != nullptr) {
        *audio = nullptr;
    }
    if (fps != nullptr) {
        *fps = 0;
    }
    if (ctx == nullptr || params == nullptr || ctx->engine == nullptr) {
        return refuse_arguments("no context or no request record");
    }
    TavrinGGML* engine = ctx->engine;
    // Frames and audio follow the same rule as images: held in locals, handed over only on
    // success, and released here on failure.
    tavrin_image_t* produced = nullptr;
    int produced_count = 0;
    tavrin_audio_t* track = nullptr;
    int used_fps = 0;
    const bool ok = run_guarded(engine, "generate_video", [&] {
        // A null frames or audio argument reaches the pipeline as null, so an output the caller
        // can't receive isn't left without an owner. The frame count and rate are collected in
        // locals in every case.
        return tavrin::pipeline::generate_video(engine, params, frames != nullptr ? &produced : nullptr,
                                                &produced_count, audio != nullptr ? &track : nullptr, &used_fps);
    });
    if (fps != nullptr) {
        *fps = used_fps;
    }
    if (!ok) {
        free_tavrin_images(produced, produced_count);
        free_tavrin_audio(track);
        return false;
    }
    if (frames != nullptr) {
        *frames = produced;
    }
    if (frame_count != nullptr) {
        *frame_count = produced_count;
    }
    if (audio != nullptr) {
        *audio = track;
    }
    return true;
}

}  // extern "C"
