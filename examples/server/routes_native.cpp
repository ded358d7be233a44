// Routes of the native API: capabilities, upscale, and the job routes.
#include "server/routes_native.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>

#include <httplib.h>

#include "common/media_io.h"
#include "server/generation.h"
#include "server/jobs.h"
#include "server/upload_limits.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Answers the native HTTP API with JSON, from a description of the server to queued generation and
// direct upscaling. A generation request is turned into a job, checked step by step and handed to
// the job manager; poll and cancel later find it by the id in the URL. Those three share the
// manager's mutex, and poll and cancel copy a view under it and build their JSON after releasing
// it. Upscaling does not use the queue: it waits for a ticket and runs the engine within the
// request. Capabilities and upscaling refresh the directory lists before reading them.
const char* const kPreviewNames[] = {"none", "proj", "tae", "vae"};

// JSON has no literal for infinity or NaN, so such a value is sent as null. Used for the fields
// eta, flow_shift and img_cfg.
json finite_or_null(float value) {
    return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Capabilities

json make_image_defaults(const TavrinGenerationParams& d) {
    // A width or height of 0 or less is shown as 512, and a positive one as it stands. The output
    // format is the first supported one, while handle_submit falls back to the literal "png", so
    // the two have to agree for this default to be true.
    return {
        {"prompt", d.prompt},
        {"negative_prompt", d.negative_prompt},
        {"clip_skip", d.clip_skip},
        {"width", d.width > 0 ? d.width : 512},
        {"height", d.height > 0 ? d.height : 512},
        {"strength", static_cast<double>(d.strength)},
        {"seed", d.seed},
        {"batch_count", d.batch_count},
        {"qwen_image_layers", d.qwen_image_layers},
        {"ref_image_args", d.ref_image_args},
        {"image_preprocess", d.image_preprocess},
        {"increase_ref_index", d.increase_ref_index},
        {"control_strength", static_cast<double>(d.control_strength)},
        {"ip_adapter_strength", static_cast<double>(d.ip_adapter_strength)},
        {"sample_params", make_sample_params_json(d.sample_params, d.skip_layers)},
        {"hires", make_hires_params_json(d)},
        {"vae_tiling_params", make_vae_tiling_params_json(d.vae_tiling_params)},
        {"cache_mode", d.cache_mode},
        {"cache_option", d.cache_option},
        {"scm_mask", d.scm_mask},
        {"scm_policy_dynamic", d.scm_policy_dynamic},
        {"output_format", supported_img_output_formats().front()},
        {"output_compression", 100},
    };
}

// Same pattern as the image defaults, with a second sampler block that takes its own layer list.
// Here the first video format has to agree with the "avi" fallback in handle_submit.
json make_video_defaults(const TavrinGenerationParams& d) {
    return {
        {"prompt", d.prompt},
        {"negative_prompt", d.negative_prompt},
        {"clip_skip", d.clip_skip},
        {"width", d.width > 0 ? d.width : 512},
        {"height", d.height > 0 ? d.height : 512},
        {"strength", static_cast<double>(d.strength)},
        {"seed", d.seed},
        {"image_preprocess", d.image_preprocess},
        {"video_frames", d.video_frames},
        {"fps", d.fps},
        {"moe_boundary", static_cast<double>(d.moe_boundary)},
        {"vace_strength", static_cast<double>(d.vace_strength)},
        {"sample_params", make_sample_params_json(d.sample_params, d.skip_layers)},
        {"high_noise_sample_params", make_sample_params_json(d.high_noise_sample_params, d.high_noise_skip_layers)},
        {"hires", make_hires_params_json(d)},
        {"vae_tiling_params", make_vae_tiling_params_json(d.vae_tiling_params)},
        {"cache_mode", d.cache_mode},
        {"cache_option", d.cache_option},
        {"scm_mask", d.scm_mask},
        {"scm_policy_dynamic", d.scm_policy_dynamic},
        {"output_format", supported_vid_output_formats().front()},
        {"output_compression", 100},
    };
}

// The cancel flags describe handle_cancel: a queued job can be withdrawn, a generating one is
// answered with 409. Only the manifest flag depends on the server's configuration.
json make_image_features(bool manifests) {
    return {{"init_image", true},    {"mask_image", true},
            {"control_image", true}, {"ip_adapter_image", true},
            {"ref_images", true},    {"moss_conditioning_manifests", manifests},
            {"lora", true},          {"vae_tiling", true},
            {"hires", true},         {"cache", true},
            {"cancel_queued", true}, {"cancel_generating", false},
            {"preview", true}};
}

json make_video_features() {
    return {{"init_image", true},
            {"end_image", true},
            {"control_frames", true},
            {"high_noise_sample_params", true},
            {"lora", true},
            {"vae_tiling", true},
            {"cache", true},
            {"cancel_queued", true},
            {"cancel_generating", false},
            {"preview", true}};
}

// ---------------------------------------------------------------------------------------------
// Job submission

// A manifest key: absent leaves the path empty; a value must be a non-empty string naming a file of
// the manifest directory.
bool read_manifest_path(const ServerRuntime& runtime, const json& body, const char* key, std::string& out,
                        std::string& error) {
    // This test must come before body[key], because reading a missing key from a const JSON object
    // is undefined. A key that is present with the value null passes it and is refused below as
    // not a string.
    if (!body.is_object() || !body.contains(key)) {
        return true;
    }
    const json& value = body[key];
    if (!value.is_string()) {
        error = std::string(key) + " must be a nonempty path string";
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos) {
        error = std::string(key) + " must be a nonempty path string without NUL";
        return false;
    }
    out = resolve_manifest_path(runtime, key, text, error);
    // An empty result from the resolver counts as a refusal; it was given error to explain why.
    return !out.empty();
}

// Without the keys, the preview is "none" and the interval 1. Names must match exactly, so "TAE"
// is refused. A new name has to be added to the array, to the error text here and to preview_modes
// in the capabilities.
bool read_preview(const json& body, std::string& preview, int& interval, std::string& error) {
    preview = json_string(body, "preview", "none");
    interval = json_int(body, "preview_interval", 1);
    if (std::find(std::begin(kPreviewNames), std::end(kPreviewNames), preview) == std::end(kPreviewNames)) {
        error = "invalid preview, must be one of [none, proj, tae, vae]";
        return false;
    }
    return true;
}

// The byte limit, the submission, the byte count and the answer share one lock, so two requests
// cannot both pass the limit on the same remaining room, and code that takes this mutex cannot
// change the job before its fields are read.
void answer_submitted(ServerRuntime& runtime, httplib::Response& res, const std::shared_ptr<AsyncGenerationJob>& job) {
    AsyncJobManager& m = *runtime.async_jobs;
    json answer;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // With a limit of 100 MiB and 90 held, a job of 10 is admitted and one of 20 gets 429. A
        // job without images passes even when the limit is reached. One that exceeds the limit
        // alone is refused even if the queue is empty.
        if (m.queued_image_bytes + job->image_bytes > m.max_queued_image_bytes && job->image_bytes > 0) {
            send_error(res, 429, "job queue is full",
                       "the queued jobs already hold " + std::to_string(m.queued_image_bytes >> 20) +
                           " MiB of decoded images");
            return;
        }
        if (!submit_async_job(m, job)) {
            send_error(res, 429, "job queue is full");
            return;
        }
        // Counted only after the job was accepted, so a refused one leaves the total unchanged.
        m.queued_image_bytes += job->image_bytes;
        answer = {{"id", job->id},
                  {"kind", async_job_kind_name(job->kind)},
                  {"status", "queued"},
                  {"created", job->created_at},
                  {"poll_url", "/tavrin/v1/jobs/" + job->id}};
    }
    // Notified after the lock is released, so the woken thread does not at once block on the
    // mutex.
    m.cv.notify_one();
    send_json(res, 202, answer);
}

// Fills a new job from the body in a chain of steps guarded by ok: the first failure skips the
// rest and reaches the common error answer. No lock is needed until answer_submitted, because no
// other thread can see the job before then.
void handle_submit(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res, TavrinMode mode) {
    RouteEntry entry;
    entry.mode = mode;
    serve_route(runtime, req, res, entry, [&](const json& body) {
        auto job = std::make_shared<AsyncGenerationJob>();
        job->kind = mode == VID_GEN ? ASYNC_JOB_VID_GEN : ASYNC_JOB_IMG_GEN;
        // The job holds an image and a video request; this reference picks the one in use, so the
        // shared steps write straight into the job.
        TavrinGenerationParams& gen = mode == VID_GEN ? job->vid_request.gen_params : job->img_request.gen_params;
        std::string error;
        std::string message;  // why, when the error text does not say
        bool ok = true;
        if (mode == IMG_GEN) {
            ImgGenJobRequest& request = job->img_request;
            ok = read_manifest_path(runtime, body, "moss_positive_manifest", request.moss_positive_manifest, error) &&
                 read_manifest_path(runtime, body, "moss_negative_manifest", request.moss_negative_manifest, error);
            // Both manifests are read before this test, so an unusable path is reported ahead of a
            // missing positive one.
            if (ok && !request.moss_negative_manifest.empty() && request.moss_positive_manifest.empty()) {
                error = "moss_negative_manifest requires moss_positive_manifest";
                ok = false;
            }
        }
        // Works on the raw body and must stay ahead of from_json, so that refused images do not
        // get as far as parameter parsing. It answers directly because its text belongs in the
        // detail, whereas the common answer uses error as the headline.
        if (ok && !admit_request_images(body, error)) {
            send_error(res, 400, "invalid generation parameters", error);
            return;
        }
        if (ok) {
            // Starting from a copy of the server's defaults means that a field from_json leaves
            // alone keeps its default.
            gen = *runtime.default_gen_params;
            // Building the resolver rescans the LoRA directory, so files added since the last
            // request can be found. It happens only for requests that passed the steps above.
            if (!gen.from_json(body, make_lora_resolver(runtime), &message, true)) {
                error = "invalid generation parameters";
                ok = false;
            }
        }
        if (ok) {
            const int compression = json_int(body, "output_compression", 100);
            // The fallback format depends on the mode: "avi" for video and "png" for images.
            ok = mode == VID_GEN ? assign_output_options(job->vid_request, json_string(body, "output_format", "avi"),
                                                         compression, error)
                                 : assign_output_options(job->img_request, json_string(body, "output_format", "png"),
                                                         compression, error);
        }
        if (ok) {
            std::string& preview = mode == VID_GEN ? job->vid_request.preview : job->img_request.preview;
            int& interval = mode == VID_GEN ? job->vid_request.preview_interval : job->img_request.preview_interval;
            ok = read_preview(body, preview, interval, error);
        }
        std::string problem;
        // Runs after the body was laid over the defaults, so the combined values are validated and
        // not just those the client sent.
        if (ok && !gen.resolve_and_validate(mode, "", runtime.ctx_params->hires_upscalers_dir, true, &problem)) {
            error = "invalid generation parameters";
            message = problem;
            ok = false;
        }
        if (ok) {
            // Comes after resolve_and_validate, so the server's own checks see the resolved
            // parameters.
            ok = mode == VID_GEN ? check_generation_request(runtime, job->vid_request, error)
                                 : check_generation_request(runtime, job->img_request, error);
        }
        // Conditioning rows stand in for a prompt; otherwise an empty one would be a silent default.
        if (ok && gen.prompt.empty() && (mode == VID_GEN || job->img_request.moss_positive_manifest.empty())) {
            error = "invalid generation parameters";
            message = "prompt required: the request has none and the server has no default prompt";
            ok = false;
        }
        if (!ok) {
            // Without a message, error is the whole answer; with one, error is the headline and
            // message the detail.
            if (message.empty()) {
                send_error(res, 400, error);
            } else {
                send_error(res, 400, error, message);
            }
            return;
        }
        job->created_at = unix_timestamp_now();
        // Measured on the final parameters and set before submission, since answer_submitted
        // compares it with the byte limit.
        job->image_bytes = request_image_bytes(gen);
        answer_submitted(runtime, res, job);
    });
}

// ---------------------------------------------------------------------------------------------
// Poll and cancel

void handle_poll(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res) {
    AsyncJobManager& m = *runtime.async_jobs;
    std::shared_ptr<AsyncGenerationJob> job;
    // Filled under the lock and turned into JSON after it, so that building a large answer does
    // not hold up submissions or other polls.
    AsyncJobView view;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // matches[1] is the id captured by the route's pattern. An expired job gives 410 and an
        // unknown one 404, so a client can tell a late poll from a wrong id.
        const JobLookup found = find_async_job(m, req.matches[1], job);
        if (found == JobLookup::EXPIRED) {
            send_error(res, 410, "job expired");
            return;
        }
        if (found == JobLookup::NOT_FOUND) {
            send_error(res, 404, "job not found");
            return;
        }
        view = take_async_job_view(m, job);
    }
    send_json(res, 200, make_async_job_json(view));
}

// The outcome depends on the status under the lock: a queued job is cancelled, a generating one
// gets 409, and a finished one is answered with 200 and an explanatory message. The status test
// and the cancellation share one lock, so code that takes the mutex cannot start the job in
// between.
void handle_cancel(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res) {
    AsyncJobManager& m = *runtime.async_jobs;
    std::shared_ptr<AsyncGenerationJob> job;
    AsyncJobView view;
    std::string already;  // the status of a job that had finished before the request
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        const JobLookup found = find_async_job(m, req.matches[1], job);
        if (found == JobLookup::EXPIRED) {
            send_error(res, 410, "job expired");
            return;
        }
        if (found == JobLookup::NOT_FOUND) {
            send_error(res, 404, "job not found");
            return;
        }
        if (job->status == ASYNC_JOB_GENERATING) {
            send_error(res, 409, "job is currently generating and cannot be interrupted yet");
            return;
        }
        if (job->status == ASYNC_JOB_QUEUED) {
            // The manager can still refuse although the status says queued; the client then gets
            // 409, not a false success.
            if (!cancel_queued_job(m, *job)) {
                send_error(res, 409, "job queue state changed before cancellation");
                return;
            }
        } else {
            already = async_job_status_name(job->status);
        }
        // Taken after the cancellation, so the view shows the job as it is now.
        view = take_async_job_view(m, job);
    }
    json record = make_async_job_json(view);
    if (!already.empty()) {
        record["message"] = "the job had already finished (" + already + "); nothing was cancelled";
    }
    send_json(res, 200, record);
}

// ---------------------------------------------------------------------------------------------
// Upscale

// A present key must hold a JSON integer within int32.
bool int32_key_ok(const json& body, const char* key) {
    // find gives end() for a missing key and also when the body is not an object, so both count as
    // absent.
    const auto it = body.find(key);
    if (it == body.end()) {
        return true;
    }
    // Unsigned values are tested first because is_number_integer is true for them as well, and one
    // above the int64 range would turn negative when read as int64_t. So 2147483647 passes and
    // 2147483648 does not. A value such as 3.0 is a float and is refused at the end.
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
    }
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v >= INT32_MIN && v <= INT32_MAX;
    }
    return false;
}

// Frees the context on each way out of the engine callback, early returns included. It must not be
// copied, because two holders would free the same context.
struct UpscalerHolder {
    upscaler_ctx_t* ctx = nullptr;
    ~UpscalerHolder() { free_upscaler_ctx(ctx); }
};

// The upscaled pixels are released with free, so the default deleter of unique_ptr, which uses
// delete, would not fit.
struct PixelFree {
    void operator()(uint8_t* data) const { std::free(data); }
};

}  // namespace

// An enum value at or above its COUNT has no name of its own and is sent as "default", which also
// keeps it out of the name lookup. The layers are a separate argument so that the caller can pair
// the normal and the high-noise parameters with their own lists.
json make_sample_params_json(const tavrin_sample_params_t& p, const std::vector<int32_t>& layers) {
    return {
        {"scheduler", p.scheduler >= SCHEDULER_COUNT ? "default" : tavrin_scheduler_name(p.scheduler)},
        {"sample_method",
         p.sample_method >= SAMPLE_METHOD_COUNT ? "default" : tavrin_sample_method_name(p.sample_method)},
        {"sample_steps", p.sample_steps},
        {"eta", finite_or_null(p.eta)},
        {"shifted_timestep", p.shifted_timestep},
        {"flow_shift", finite_or_null(p.flow_shift)},
        {"guidance",
         {{"txt_cfg", static_cast<double>(p.guidance.txt_cfg)},
          {"img_cfg", finite_or_null(p.guidance.img_cfg)},
          {"distilled_guidance", static_cast<double>(p.guidance.distilled_guidance)},
          {"slg",
           {{"layers", layers},
            {"layer_start", static_cast<double>(p.guidance.slg.layer_start)},
            {"layer_end", static_cast<double>(p.guidance.slg.layer_end)},
            {"scale", static_cast<double>(p.guidance.slg.scale)}}}}},
    };
}

json make_hires_params_json(const TavrinGenerationParams& p) {
    // Created as an array so that an empty list is sent as [] and not as null.
    json sigmas = json::array();
    for (float s : p.hires_custom_sigmas) {
        sigmas.push_back(static_cast<double>(s));
    }
    return {{"enabled", p.hires_enabled},
            {"upscaler", p.hires_upscaler},
            {"scale", static_cast<double>(p.hires_scale)},
            {"target_width", p.hires_target_width},
            {"target_height", p.hires_target_height},
            {"steps", p.hires_steps},
            {"denoising_strength", static_cast<double>(p.hires_denoising_strength)},
            {"custom_sigmas", std::move(sigmas)},
            {"upscale_tile_size", p.hires_upscale_tile_size}};
}

// extra_tiling_args is a C string that may be null; it is sent as "" because a JSON string cannot
// be built from a null pointer.
json make_vae_tiling_params_json(const tavrin_tiling_params_t& t) {
    return {{"enabled", t.enabled},
            {"temporal_tiling", t.temporal_tiling},
            {"tile_size_w", t.tile_size_w},
            {"tile_size_h", t.tile_size_h},
            {"target_overlap", static_cast<double>(t.target_overlap)},
            {"rel_size_w", static_cast<double>(t.rel_size_w)},
            {"rel_size_h", static_cast<double>(t.rel_size_h)},
            {"extra_tiling_args", t.extra_tiling_args != nullptr ? t.extra_tiling_args : ""}};
}

json make_capabilities_json(ServerRuntime& runtime) {
    // Both scans come first because the lists below are copied from the caches. If a scan fails,
    // the previous list is shown.
    refresh_lora_cache(runtime);
    refresh_upscaler_cache(runtime);
    const TavrinContextParams& ctx = *runtime.ctx_params;
    const TavrinGenerationParams& defaults = *runtime.default_gen_params;
    const std::string model_path = !ctx.model_path.empty() ? ctx.model_path : ctx.diffusion_model_path;
    const bool images = runtime_supports_generation_mode(runtime, IMG_GEN);
    const bool videos = runtime_supports_generation_mode(runtime, VID_GEN);
    const bool manifests = !runtime.svr_params->manifest_dir.empty();

    json samplers = json::array();
    for (int i = 0; i < SAMPLE_METHOD_COUNT; ++i) {
        samplers.push_back(tavrin_sample_method_name(static_cast<sample_method_t>(i)));
    }
    // The loop starts at 1 because the discrete scheduler is already in the list, followed by the
    // extra name "normal". This relies on DISCRETE_SCHEDULER being 0; otherwise one scheduler
    // would be missing and another listed twice.
    json schedulers = json::array({tavrin_scheduler_name(DISCRETE_SCHEDULER), "normal"});
    for (int i = 1; i < SCHEDULER_COUNT; ++i) {
        schedulers.push_back(tavrin_scheduler_name(static_cast<scheduler_t>(i)));
    }
    json loras = json::array();
    {
        std::lock_guard<std::mutex> lock(*runtime.lora_mutex);
        for (const LoraCacheEntry& entry : *runtime.lora_cache) {
            loras.push_back({{"name", entry.name}, {"path", entry.path}});
        }
    }
    json upscalers = json::array();
    // These names have no model file. They are marked as unusable for image upscaling because the
    // upscale route searches only the cache of model files.
    for (const char* name : {"None", "Lanczos", "Nearest", "Latent", "Latent (nearest)", "Latent (nearest-exact)",
                             "Latent (antialiased)", "Latent (bicubic)", "Latent (bicubic antialiased)"}) {
        upscalers.push_back({{"name", name}, {"model", false}, {"image_upscale", false}});
    }
    bool can_upscale = false;
    {
        std::lock_guard<std::mutex> lock(*runtime.upscaler_mutex);
        for (const UpscalerCacheEntry& entry : *runtime.upscaler_cache) {
            // Same condition as in handle_upscale_request, so an entry shown as usable here is one
            // that route would accept.
            const bool usable = entry.model_scale >= 1;
            can_upscale = can_upscale || usable;
            upscalers.push_back({{"name", entry.name}, {"model", true}, {"image_upscale", usable}});
        }
    }

    json supported = json::array();
    json unsupported = json::object();  // why a mode is not served
    json defaults_by_mode = json::object();
    json formats_by_mode = json::object();
    json features_by_mode = json::object();
    if (images) {
        supported.push_back("img_gen");
        defaults_by_mode["img_gen"] = make_image_defaults(defaults);
        formats_by_mode["img_gen"] = supported_img_output_formats();
        features_by_mode["img_gen"] = make_image_features(manifests);
    }
    // Walks both modes and records a reason for each one not served, so a mode appears either here
    // or in supported_modes.
    for (const auto& [mode, name, served] :
         {std::tuple<TavrinMode, const char*, bool>{IMG_GEN, "img_gen", images}, {VID_GEN, "vid_gen", videos}}) {
        if (!served) {
            unsupported[name] = unsupported_generation_mode_reason(runtime, mode);
        }
    }
    if (videos) {
        supported.push_back("vid_gen");
        defaults_by_mode["vid_gen"] = make_video_defaults(defaults);
        formats_by_mode["vid_gen"] = supported_vid_output_formats();
        features_by_mode["vid_gen"] = make_video_features();
    }
    // Images win when both modes are served; the empty string means neither and is tested below.
    const char* current = images ? "img_gen" : videos ? "vid_gen" : "";
    // For a model at "m/base.gguf" the name is "base.gguf" and the stem "base". The request limit
    // is widened to 64 bits before the shift from MiB to bytes, so 4096 gives 4294967296 and does
    // not wrap to 0.
    json doc = {
        {"model", {{"name", fs::path(model_path).filename().string()}, {"stem", fs::path(model_path).stem().string()}}},
        {"current_mode", current},
        {"supported_modes", supported},
        {"unsupported_modes", unsupported},
        {"defaults_by_mode", defaults_by_mode},
        {"output_formats_by_mode", formats_by_mode},
        {"features_by_mode", features_by_mode},
        {"limits",
         {{"min_width", kMinImageSide},
          {"max_width", kMaxImageSide},
          {"min_height", kMinImageSide},
          {"max_height", kMaxImageSide},
          {"max_batch_count", kMaxBatchCount},
          {"max_guidance", kMaxGuidance},
          {"max_queue_size", static_cast<uint64_t>(runtime.async_jobs->max_active)},
          {"max_upscale_width", kMaxUpscaleSide},
          {"max_upscale_height", kMaxUpscaleSide},
          {"max_prompt_bytes", kMaxPromptBytes},
          {"max_video_frames", kMaxVideoFrames},
          {"max_request_bytes", static_cast<uint64_t>(runtime.svr_params->max_request_mb) << 20}}},
        {"samplers", samplers},
        {"schedulers", schedulers},
        {"loras", loras},
        {"upscalers", upscalers},
        {"upscale", can_upscale},
        {"preview_modes", json::array({"none", "proj", "tae", "vae"})},
    };
    // The top-level copies repeat the current mode's entries. With no mode served, the keys stay
    // present with the same JSON types, so clients need not handle missing ones.
    if (*current != '\0') {
        doc["defaults"] = defaults_by_mode[current];
        doc["output_formats"] = formats_by_mode[current];
        doc["features"] = features_by_mode[current];
    } else {
        doc["defaults"] = json::object();
        doc["output_formats"] = json::array();
        doc["features"] = {{"cancel_queued", true}, {"cancel_generating", false}};
    }
    return doc;
}

// Tells whether a size still fits after repeated upscaling without computing the final size. For a
// maximum of 8192 and scale 4 the limit is 2048. A side of 512 with two repeats grows to 2048 and
// passes, ending at 8192; with three it grows to 8192, which is over the limit, and fails.
bool upscaled_size_fits(uint32_t width, uint32_t height, int32_t scale, int32_t repeats) {
    if (width == 0 || height == 0 || scale < 1 || repeats < 1 || repeats > 4) {
        return false;
    }
    // Dividing the maximum avoids a product that could overflow 32 bits. A scale above the maximum
    // gives a limit of 0, which no nonzero side passes.
    const uint32_t limit = kMaxUpscaleSide / static_cast<uint32_t>(scale);
    // Runs one time fewer than repeats, since the comparison after the loop covers the last step.
    for (int32_t i = 0; i + 1 < repeats; ++i) {
        if (width > limit || height > limit) {
            return false;
        }
        width *= static_cast<uint32_t>(scale);
        height *= static_cast<uint32_t>(scale);
    }
    return width <= limit && height <= limit;
}

// Ordered by cost: options, image decoding, model choice and size are settled before the request
// waits for the gate, and the model is loaded last. Each refusal answers and returns from the
// callback.
void handle_upscale_request(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res) {
    RouteEntry entry;
    entry.check_mode = false;
    entry.parse_error = "invalid request";
    serve_route(runtime, req, res, entry, [&](const json& body) {
        // Must precede the json_int calls, so that a number outside int32 is refused by name and
        // does not reach the clamps below.
        for (const char* key : {"repeats", "tile_size", "output_compression"}) {
            if (!int32_key_ok(body, key)) {
                send_error(res, 400, std::string(key) + " must be a 32-bit integer");
                return;
            }
        }
        ImgGenJobRequest request;
        std::string error;
        if (!assign_output_options(request, json_string(body, "output_format", "png"),
                                   json_int(body, "output_compression", 100), error)) {
            send_error(res, 400, error);
            return;
        }
        // Values within int32 but out of range are adjusted, not refused: a tile_size of 10
        // becomes 32 and repeats of 9 becomes 4.
        const int tile_size =
            std::clamp(json_int(body, "tile_size", runtime.default_gen_params->upscale_tile_size), 32, kMaxTileSize);
        const int repeats = std::clamp(json_int(body, "repeats", 1), 1, 4);
        const std::string wanted = json_string(body, "upscaler", "");
        const std::string image_text = json_string(body, "image", "");
        if (image_text.empty()) {
            send_error(res, 400, "image is required");
            return;
        }
        // Owns the source pixels and must outlive the engine calls, which read them in the first
        // step.
        TavrinImageOwner decoded;
        // Stored channels: grey arrives as RGB and grey with alpha as RGBA (the upscaler keeps alpha).
        if (!decode_base64_image(image_text, 0, 0, 0, decoded) || decoded.empty()) {
            send_error(res, 400, "image could not be read");
            return;
        }

        refresh_upscaler_cache(runtime);
        std::string model_path, name;
        int32_t model_scale = 0;
        {
            // The chosen values are copied out so that the mutex is not held while the model loads
            // and runs. Without a wanted name, the first usable model in name order is taken.
            std::lock_guard<std::mutex> lock(*runtime.upscaler_mutex);
            for (const UpscalerCacheEntry& entry : *runtime.upscaler_cache) {
                if (entry.model_scale >= 1 && (wanted.empty() || entry.name == wanted)) {
                    model_path = entry.model_path;
                    name = entry.name;
                    model_scale = entry.model_scale;
                    break;
                }
            }
        }
        if (model_path.empty()) {
            send_error(res, 400,
                       wanted.empty() ? "no RGB ESRGAN upscaler models are available; start the server with "
                                        "--hires-upscalers-dir"
                                      : "no compatible image upscaler called " + wanted);
            return;
        }
        const tavrin_image_t& source = decoded.get();
        // An early check with the scale stored in the cache, which turns away an oversized request
        // before it waits for the gate.
        if (!upscaled_size_fits(source.width, source.height, model_scale, repeats)) {
            send_error(res, 400, "upscaled dimensions must not exceed 8192 x 8192");
            return;
        }

        // The ticket stays in scope until the callback ends, so it also covers the encoding of the
        // result. Without one nothing more is sent here; the gate was given the response.
        const auto ticket = enter_sync_gate(runtime, res);
        if (!ticket) {
            return;
        }
        const TavrinContextParams& ctx = *runtime.ctx_params;
        // The decoded image is borrowed for the first step; each result replaces it and is owned.
        tavrin_image_t current = source;
        std::unique_ptr<uint8_t, PixelFree> owned_pixels;
        int factor = 0;
        int status = 200;
        // A return inside the engine callback leaves only that callback, so errors are carried out
        // through status and failure. A nonempty failure is the sign to stop.
        std::string failure;
        run_engine_calls(runtime, [&] {
            UpscalerHolder upscaler;
            upscaler.ctx = new_upscaler_ctx(model_path.c_str(), ctx.diffusion_conv_direct, ctx.n_threads, tile_size,
                                            ctx.backend.c_str(), ctx.params_backend.c_str());
            if (upscaler.ctx == nullptr) {
                status = 500;
                failure = "the upscaler model could not be loaded";
                return;
            }
            factor = get_upscale_factor(upscaler.ctx);
            // Checked again with the factor of the loaded model, because that is the number passed
            // to upscale.
            if (!upscaled_size_fits(source.width, source.height, factor, repeats)) {
                status = 400;
                failure = "upscaled dimensions must not exceed 8192 x 8192";
                return;
            }
            // Each pass feeds on the previous result: with factor 4 and two repeats, a 512 pixel
            // side becomes 2048 and then 8192.
            for (int i = 0; i < repeats; ++i) {
                tavrin_image_t* out = nullptr;
                int count = 0;
                const bool ok = upscale(upscaler.ctx, current, static_cast<uint32_t>(factor), &out, &count);
                // The output array is released here because nothing has taken it over yet; earlier
                // pixels remain with owned_pixels.
                if (!ok || out == nullptr || count < 1 || out[0].data == nullptr) {
                    free_tavrin_images(out, count);
                    status = 500;
                    failure = "upscale failed";
                    return;
                }
                current = out[0];
                // Frees the previous step's pixels, which must not happen before upscale has
                // finished reading them. In the first pass there is nothing to free, as the source
                // belongs to decoded.
                owned_pixels.reset(current.data);
                // The pixels now belong to owned_pixels. Without clearing this pointer, releasing
                // the array would free them while current still refers to them.
                out[0].data = nullptr;
                free_tavrin_images(out, count);
            }
        });
        if (!failure.empty()) {
            send_error(res, status, failure);
            return;
        }
        const tavrin_image_t& result = current;
        const std::vector<uint8_t> bytes =
            encode_image_to_vector(request.output_format == "jpeg" ? EncodedImageFormat::JPEG : EncodedImageFormat::PNG,
                                   result.data, static_cast<int>(result.width), static_cast<int>(result.height),
                                   static_cast<int>(result.channel), "", request.output_compression);
        // An empty buffer is the encoder's sign of failure.
        if (bytes.empty()) {
            send_error(res, 500, "the result could not be encoded");
            return;
        }
        // scale is the factor of a single pass, not the total: scale 4 with repeats 2 means sides
        // 16 times as long. Width and height are those of the final image.
        send_json(res, 200,
                  {{"upscaler", name},
                   {"scale", factor},
                   {"repeats", repeats},
                   {"width", result.width},
                   {"height", result.height},
                   {"output_format", request.output_format},
                   {"images", json::array({{{"index", 0}, {"b64_json", base64_encode(bytes)}}})}});
    });
}

// The handlers capture a pointer to the runtime, so it must outlive the server.
void register_tavrin_api_endpoints(httplib::Server& server, ServerRuntime& runtime) {
    ServerRuntime* rt = &runtime;
    server.Get("/tavrin/v1/capabilities", [rt](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, make_capabilities_json(*rt));
    });
    server.Post("/tavrin/v1/upscale",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_upscale_request(*rt, req, res); });
    server.Post("/tavrin/v1/img_gen",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_submit(*rt, req, res, IMG_GEN); });
    server.Post("/tavrin/v1/vid_gen",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_submit(*rt, req, res, VID_GEN); });
    // The parentheses capture the id that the handlers read as matches[1]. The path has to agree
    // with the poll_url built in answer_submitted, and an id with characters outside this set
    // would not reach the handler.
    server.Get(R"(/tavrin/v1/jobs/([A-Za-z0-9_\-]+))",
               [rt](const httplib::Request& req, httplib::Response& res) { handle_poll(*rt, req, res); });
    server.Post(R"(/tavrin/v1/jobs/([A-Za-z0-9_\-]+)/cancel)",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_cancel(*rt, req, res); });
}
