// The job manager (ids, admission, retention, caps, tombstones, the polled record) and the worker
// that runs queued jobs on the engine.
#include "server/jobs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/media_io.h"
#include "server/generation.h"
#include "server/upload_limits.h"

using json = nlohmann::json;

// Keeps generation jobs in one table from submission until their record expires, and runs them one
// at a time per worker loop. A submitted job enters the table and the queue. The worker pops it,
// lets an executor fill local results, then publishes them and calls note_job_finished, which also
// applies the retention caps. The functions that take an AsyncJobManager lock nothing themselves:
// the worker holds m.mutex around its calls to them and releases it while the engine runs. Pollers
// read a snapshot from take_async_job_view, and only the preview has a mutex of its own.
const char* async_job_kind_name(AsyncJobKind kind) {
    return kind == ASYNC_JOB_VID_GEN ? "vid_gen" : "img_gen";
}

// The default covers ASYNC_JOB_FAILED as well as a value outside the enum, so a caller always gets
// a printable name.
const char* async_job_status_name(AsyncJobStatus status) {
    switch (status) {
        case ASYNC_JOB_QUEUED:
            return "queued";
        case ASYNC_JOB_GENERATING:
            return "generating";
        case ASYNC_JOB_COMPLETED:
            return "completed";
        case ASYNC_JOB_CANCELLED:
            return "cancelled";
        default:
            return "failed";
    }
}

// Counts the base64 text as stored, not the decoded media: outputs of 400 and 800 characters with
// no video give 1200. note_job_finished adds this number and retire_job subtracts it, so a
// finished job's results must not change in between or finished_bytes drifts.
uint64_t AsyncGenerationJob::result_bytes() const {
    uint64_t bytes = video_b64.size();
    for (const std::string& output : outputs) {
        bytes += output.size();
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Manager

namespace {

// Cancelled and failed jobs count as finished here, just like completed ones.
bool is_pending(const AsyncGenerationJob& job) {
    return job.status == ASYNC_JOB_QUEUED || job.status == ASYNC_JOB_GENERATING;
}

// Failed and cancelled jobs share ttl_failed.
int64_t retention_of(const AsyncJobManager& m, const AsyncGenerationJob& job) {
    return job.status == ASYNC_JOB_COMPLETED ? m.ttl_completed : m.ttl_failed;
}

// Removes a finished job from the table and leaves a tombstone for its id.
void retire_job(AsyncJobManager& m, std::unordered_map<std::string, std::shared_ptr<AsyncGenerationJob>>::iterator it,
                int64_t now) {
    const AsyncGenerationJob& job = *it->second;
    // A tombstone lasts as long as the job's own retention but at least 60 clock units: a
    // retention of 10 gives now + 60, one of 600 gives now + 600.
    const int64_t expiry = std::max(now + retention_of(m, job), now + 60);
    // The counter is unsigned, so the subtraction is clamped at zero rather than wrapping to a
    // huge value that would make the byte cap retire nearly everything.
    m.finished_bytes -= std::min(m.finished_bytes, job.result_bytes());
    // The id joins the order list only when the map really gained it, which keeps one list entry
    // per tombstone.
    if (m.expired.emplace(job.id, expiry).second) {
        m.expired_order.push_back(job.id);
    }
    // Must come last: `job` refers into this entry, and erasing it may destroy the job. A caller
    // that still holds the shared_ptr can go on reading it.
    m.jobs.erase(it);
}

void drop_oldest_tombstones(AsyncJobManager& m, int64_t now) {
    // Expiries are in retirement order unless the two retention times differ; an entry that is due but
    // behind a later one waits, and lookups treat it as gone already.
    while (!m.expired_order.empty()) {
        const auto it = m.expired.find(m.expired_order.front());
        // Over the cap, the front tombstone goes even if it is not due. With a cap of 1000 and
        // 1001 entries one is dropped early, and its id then looks up as NOT_FOUND instead of
        // EXPIRED.
        const bool over_cap = m.expired.size() > m.max_tombstones;
        if (it != m.expired.end() && it->second > now && !over_cap) {
            break;
        }
        if (it != m.expired.end()) {
            m.expired.erase(it);
        }
        m.expired_order.pop_front();
    }
}

// Derived by scanning the table rather than kept as a counter, so it is right only once a job's
// status has been updated.
size_t count_finished_jobs(const AsyncJobManager& m) {
    return m.jobs.size() - count_pending_jobs(m);
}

}  // namespace

void purge_expired_jobs(AsyncJobManager& m) {
    const int64_t now = m.clock();
    drop_oldest_tombstones(m, now);
    for (auto it = m.jobs.begin(); it != m.jobs.end();) {
        const AsyncGenerationJob& job = *it->second;
        // A job is retired at the exact moment its retention is reached: finished at 100 with a
        // retention of 50, it goes at 150. A finished_at of 0 means not finished yet.
        if (job.finished_at != 0 && !is_pending(job) && now - job.finished_at >= retention_of(m, job)) {
            // The successor is taken first because retire_job erases `it`; erasing from an
            // unordered_map leaves the other iterators valid.
            auto next = std::next(it);
            retire_job(m, it, now);
            it = next;
        } else {
            ++it;
        }
    }
    // Drop ids of retired jobs from the front of the finish order.
    while (!m.finished_order.empty() && m.jobs.find(m.finished_order.front()) == m.jobs.end()) {
        m.finished_order.pop_front();
    }
}

size_t count_pending_jobs(const AsyncJobManager& m) {
    return static_cast<size_t>(
        std::count_if(m.jobs.begin(), m.jobs.end(), [](const auto& entry) { return is_pending(*entry.second); }));
}

// For a clock of 255 and next_id of 10 the id starts with job_ff_0000000a_, followed by four
// random values of eight hex digits each. The counter alone already separates two ids made at the
// same clock value.
std::string make_async_job_id(AsyncJobManager& m) {
    // The time and counter keep ids readable and ordered; the random part makes them unguessable.
    static std::random_device random;
    char text[128];
    const int n = std::snprintf(text, sizeof(text), "job_%" PRIx64 "_%08" PRIx64 "_", static_cast<uint64_t>(m.clock()),
                                m.next_id);
    std::string id(text, static_cast<size_t>(n));
    for (int i = 0; i < 4; ++i) {
        std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(random()));
        id += text;
    }
    ++m.next_id;
    return id;
}

// Returns false, leaving the job without an id and outside the table, when max_active jobs are
// pending. The running job counts too: with a limit of 4, one generating and three queued refuse
// the next. It does not notify m.cv, so a sleeping worker must be woken separately.
bool submit_async_job(AsyncJobManager& m, const std::shared_ptr<AsyncGenerationJob>& job) {
    purge_expired_jobs(m);
    if (count_pending_jobs(m) >= m.max_active) {
        return false;
    }
    job->id = make_async_job_id(m);
    m.jobs.emplace(job->id, job);
    m.queue.push_back(job->id);
    return true;
}

// `job` is assigned only for FOUND. The shared pointer keeps the record alive for the caller even
// if it is retired afterwards.
JobLookup find_async_job(AsyncJobManager& m, const std::string& id, std::shared_ptr<AsyncGenerationJob>& job) {
    purge_expired_jobs(m);
    const auto it = m.jobs.find(id);
    if (it != m.jobs.end()) {
        job = it->second;
        return JobLookup::FOUND;
    }
    const auto tomb = m.expired.find(id);
    // The expiry is checked again because a due tombstone can still sit in the map behind one that
    // expires later.
    if (tomb != m.expired.end() && tomb->second > m.clock()) {
        return JobLookup::EXPIRED;
    }
    return JobLookup::NOT_FOUND;
}

// Being in the queue is what makes a job cancellable. The worker removes the id in the same locked
// section that marks the job as generating, so a running job gets false here and is left
// unchanged.
bool cancel_queued_job(AsyncJobManager& m, AsyncGenerationJob& job) {
    const size_t before = m.queue.size();
    m.queue.erase(std::remove(m.queue.begin(), m.queue.end(), job.id), m.queue.end());
    if (m.queue.size() == before) {
        return false;
    }
    job.status = ASYNC_JOB_CANCELLED;
    job.finished_at = m.clock();
    job.outputs.clear();
    job.video_b64.clear();
    job.mime_type.clear();
    job.frame_count = 0;
    job.fps = 0;
    job.error_code = "cancelled";
    job.error_message = "job cancelled by client";
    // Status, finish time and emptied results must be set before this call, which counts finished
    // jobs and measures result bytes from them.
    note_job_finished(m, job);
    return true;
}

// Call once per job, after its final status and results are in place. The job itself is the newest
// entry in the finish order, so the eviction loop never retires it and the reference stays valid.
void note_job_finished(AsyncJobManager& m, AsyncGenerationJob& job) {
    // A finished job keeps its record but not its input images.
    m.queued_image_bytes -= std::min(m.queued_image_bytes, job.image_bytes);
    // Zeroed once subtracted, so these bytes cannot be taken off the total again.
    job.image_bytes = 0;
    release_request_images(job.kind == ASYNC_JOB_VID_GEN ? job.vid_request.gen_params : job.img_request.gen_params);
    m.finished_bytes += job.result_bytes();
    m.finished_order.push_back(job.id);
    const int64_t now = m.clock();
    // The newest finished job always stays readable, whatever its size.
    while (m.finished_order.size() > 1 &&
           (count_finished_jobs(m) > m.max_finished_jobs || m.finished_bytes > m.max_finished_bytes)) {
        const std::string oldest = m.finished_order.front();
        m.finished_order.pop_front();
        const auto it = m.jobs.find(oldest);
        if (it != m.jobs.end() && !is_pending(*it->second)) {
            retire_job(m, it, now);
        }
    }
    drop_oldest_tombstones(m, now);
}

size_t cancel_all_queued_jobs(AsyncJobManager& m) {
    // A copy, because cancel_queued_job erases from m.queue and would invalidate iteration over
    // it.
    const std::deque<std::string> ids = m.queue;
    size_t cancelled = 0;
    for (const std::string& id : ids) {
        const auto it = m.jobs.find(id);
        if (it != m.jobs.end() && cancel_queued_job(m, *it->second)) {
            ++cancelled;
        }
    }
    return cancelled;
}

// Copies the fields that change during a job's life, so the JSON, which may carry large base64
// results, can be built from the view after the manager's lock is released.
AsyncJobView take_async_job_view(const AsyncJobManager& m, const std::shared_ptr<AsyncGenerationJob>& job) {
    AsyncJobView view;
    view.job = job;
    view.status = job->status;
    view.started_at = job->started_at;
    view.finished_at = job->finished_at;
    view.error_code = job->error_code;
    view.error_message = job->error_message;
    view.error_status = job->error_status;
    if (job->status == ASYNC_JOB_QUEUED) {
        const auto it = std::find(m.queue.begin(), m.queue.end(), job->id);
        if (it != m.queue.end()) {
            // Positions start at 1 for the next job to run; a job that is no longer queued keeps
            // the view's initial value.
            view.queue_position = static_cast<size_t>(it - m.queue.begin()) + 1;
        }
    }
    return view;
}

// Mutable state comes from the view; what is read from the job directly is fixed at submission,
// final once completed, or guarded by preview_mutex.
json make_async_job_json(const AsyncJobView& view) {
    const AsyncGenerationJob& job = *view.job;
    json j = {
        {"id", job.id},
        {"kind", async_job_kind_name(job.kind)},
        {"status", async_job_status_name(view.status)},
        {"created", job.created_at},
        {"started", view.started_at != 0 ? json(view.started_at) : json(nullptr)},
        {"completed", view.finished_at != 0 ? json(view.finished_at) : json(nullptr)},
        {"queue_position", view.queue_position},
        {"result", nullptr},
        {"error", nullptr},
    };
    if (view.status == ASYNC_JOB_COMPLETED) {
        // Results never change once the job has completed.
        if (job.kind == ASYNC_JOB_VID_GEN) {
            j["result"] = {{"output_format", job.vid_request.output_format},
                           {"mime_type", job.mime_type},
                           {"fps", job.fps},
                           {"frame_count", job.frame_count},
                           {"b64_json", job.video_b64}};
        } else {
            json images = json::array();
            for (size_t i = 0; i < job.outputs.size(); ++i) {
                images.push_back({{"index", i}, {"b64_json", job.outputs[i]}});
            }
            j["result"] = {{"output_format", job.img_request.output_format}, {"images", std::move(images)}};
        }
    } else if (view.status == ASYNC_JOB_FAILED || view.status == ASYNC_JOB_CANCELLED) {
        std::string code = view.error_code;
        if (code.empty()) {
            code = view.status == ASYNC_JOB_CANCELLED ? "cancelled" : "generation_failed";
        }
        j["error"] = {{"code", code}, {"message", view.error_message}};
        // The status field appears only for failures that recorded one, so a cancelled job reports
        // just a code and a message.
        if (view.status == ASYNC_JOB_FAILED && view.error_status != 0) {
            j["error"]["status"] = view.error_status;
        }
    }
    if (view.status == ASYNC_JOB_GENERATING) {
        std::lock_guard<std::mutex> lock(job.preview_mutex);
        // The job may have finished since the view was taken. The worker has then emptied the
        // preview, and the field is simply left out.
        if (!job.preview_b64.empty()) {
            j["preview"] = {{"pass", job.preview_pass},
                            {"step", job.preview_step},
                            {"total_steps", job.preview_total_steps},
                            {"b64_json", job.preview_b64}};
        }
    }
    return j;
}

// ---------------------------------------------------------------------------------------------
// Engine results and previews

ResultImages::~ResultImages() {
    clear();
}

// Frees each image's pixel buffer, then forgets the entries, so a second call, such as the one
// from the destructor, finds nothing to free.
void ResultImages::clear() {
    for (tavrin_image_t& image : images_) {
        std::free(image.data);
    }
    images_.clear();
}

// Moves ownership of the pixels into `list`: the structs are copied with their data pointers, and
// then only the array that held them is freed. Whatever the list owned before is released first.
void free_result_images(ResultImages& list, tavrin_image_t* array, int count) {
    list.clear();
    if (array != nullptr && count > 0) {
        list.images_.assign(array, array + count);
    }
    std::free(array);
}

JobPreviewScope::JobPreviewScope(const std::string& preview, int interval, AsyncGenerationJob& job) {
    const preview_t mode = str_to_preview(preview.c_str());
    if (mode == PREVIEW_NONE || mode == PREVIEW_COUNT) {
        return;
    }
    // The engine keeps a raw pointer to the job, so the job must outlive this scope; the worker's
    // shared_ptr ensures that. An interval of 0 or less is raised to 1.
    tavrin_set_preview_callback(async_job_preview_callback, mode, std::max(interval, 1), true, false, &job);
    installed_ = true;
}

JobPreviewScope::~JobPreviewScope() {
    if (installed_) {
        // Without this, a later engine run could still write its frames into this job.
        tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
    }
}

void async_job_preview_callback(int step, int frame_count, tavrin_image_t* frames, bool, void* data) {
    if (data == nullptr) {
        return;
    }
    const tavrin_preview_info_t info = tavrin_get_preview_info();
    std::string encoded = encode_preview_frame(frame_count, frames, EncodedImageFormat::PNG);
    // A frame that cannot be encoded leaves the previous preview in place.
    if (encoded.empty()) {
        return;
    }
    AsyncGenerationJob& job = *static_cast<AsyncGenerationJob*>(data);
    // Taken only after encoding, so a client polling the job waits for a few assignments and not
    // for a PNG to be compressed.
    std::lock_guard<std::mutex> lock(job.preview_mutex);
    job.preview_b64 = std::move(encoded);
    // The step can arrive negative; -3 is stored as 3.
    job.preview_step = step < 0 ? -step : step;
    job.preview_pass = info.pass_count;
    job.preview_total_steps = info.pass_id;
}

// ---------------------------------------------------------------------------------------------
// Executors

bool execute_img_gen_job(ServerRuntime& runtime, AsyncGenerationJob& job, std::vector<std::string>& outputs,
                         std::string& error, int& error_status) {
    // Stands for the failures after generation, such as encoding; a failed generation replaces it
    // with its own status.
    error_status = 500;
    ImgGenJobRequest& request = job.img_request;
    ImageGeneration generation;
    generate_images(runtime, request, generation,
                    [&](const tavrin_img_gen_params_t&, const std::function<void()>& run) {
                        // Lives only for the engine run, so the callback is removed on return and
                        // also when run() throws.
                        JobPreviewScope preview(request.preview, request.preview_interval, job);
                        run();
                    });
    if (!generation.ok()) {
        error = generation.describe();
        error_status = generation.http_status();
        return false;
    }
    // Any output format other than "jpeg" is encoded as PNG.
    const EncodedImageFormat format =
        request.output_format == "jpeg" ? EncodedImageFormat::JPEG : EncodedImageFormat::PNG;
    std::vector<EncodedResult> encoded;
    if (!encode_results(runtime, request.gen_params, generation.images, format, request.output_compression, encoded,
                        error)) {
        return false;
    }
    for (EncodedResult& result : encoded) {
        outputs.push_back(std::move(result.b64));
    }
    if (outputs.empty()) {
        error = "generate_image returned empty encoded outputs";
        return false;
    }
    return true;
}

bool execute_vid_gen_job(ServerRuntime& runtime, AsyncGenerationJob& job, std::string& video, std::string& mime_type,
                         int& frame_count, int& fps, std::string& error, int& error_status) {
    error_status = 500;
    VidGenJobRequest& request = job.vid_request;
    TavrinGenerationParams& gen = request.gen_params;
    // Parameters already prepared on the request are reused and are built here only when absent.
    // `params` refers to them, so engine_params must not be reset before the engine call is over.
    if (!request.engine_params) {
        request.engine_params = gen.to_tavrin_vid_gen_params_t();
    }
    const tavrin_vid_gen_params_t& params = *request.engine_params;
    const std::string comment =
        gen.embed_image_metadata ? build_parameters_text(*runtime.ctx_params, gen, gen.seed, VID_GEN) : std::string();
    ResultImages frames;
    tavrin_audio_t* audio = nullptr;
    int used_fps = 0;
    std::string reason;
    tavrin_status_t status = TAVRIN_STATUS_OK;
    run_engine_calls(runtime, [&] {
        JobPreviewScope preview(request.preview, request.preview_interval, job);
        tavrin_image_t* images = nullptr;
        int count = 0;
        if (!generate_video(runtime.ctx, &params, &images, &count, &audio, &used_fps)) {
            // The error text and status are read right after the failed call, before another
            // engine call could replace them.
            reason = tavrin_last_error();
            status = tavrin_last_status();
            free_tavrin_images(images, count);
            // Nulled after freeing, because free_result_images below would otherwise take over
            // images that are already gone.
            images = nullptr;
            count = 0;
        }
        free_result_images(frames, images, count);
    });
    // Frees the audio on every way out from here, including an exception while the container is
    // being encoded.
    struct AudioOwner {
        tavrin_audio_t* audio;
        ~AudioOwner() { free_tavrin_audio(audio); }
    } audio_owner{audio};
    if (frames.empty()) {
        // Empty frames cover both a failed call and one that succeeded without producing an image.
        // In the second case the status is still OK, so it is turned into FAILED before being
        // mapped to an HTTP status.
        error_status = generation_failure_status(status == TAVRIN_STATUS_OK ? TAVRIN_STATUS_FAILED : status);
        error = reason.empty() ? "generate_video returned no results" : "generate_video returned no results: " + reason;
        return false;
    }
    const std::vector<uint8_t> bytes = create_video_from_tavrin_images_to_vector(
        request.output_format, frames.images().data(), static_cast<int>(frames.images().size()), used_fps,
        request.output_compression, audio, comment);
    if (bytes.empty()) {
        error = "failed to encode generated video container";
        return false;
    }
    video = base64_encode(bytes);
    mime_type = video_mime_type(request.output_format);
    frame_count = static_cast<int>(frames.images().size());
    fps = used_fps;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Worker

void async_job_worker_loop(ServerRuntime* runtime) {
    AsyncJobManager& m = *runtime->async_jobs;
    for (;;) {
        std::shared_ptr<AsyncGenerationJob> job;
        {
            std::unique_lock<std::mutex> lock(m.mutex);
            // Stop alone does not end the loop while jobs are queued: with three left, all three
            // run before the worker returns. A quick shutdown has to empty the queue first, as
            // cancel_all_queued_jobs does.
            m.cv.wait(lock, [&] { return m.stop || !m.queue.empty(); });
            if (m.queue.empty()) {
                return;  // stopped, and every queued job has run
            }
            purge_expired_jobs(m);
            const std::string id = m.queue.front();
            m.queue.pop_front();
            const auto it = m.jobs.find(id);
            if (it == m.jobs.end()) {
                continue;
            }
            // This reference keeps the job alive while the engine works on it without the
            // manager's lock.
            job = it->second;
            job->status = ASYNC_JOB_GENERATING;
            job->started_at = m.clock();
        }

        // Results collect in locals because the lock is not held here; they reach the job only in
        // the locked section below, so a poller never sees a half-filled result.
        std::vector<std::string> outputs;
        std::string video, mime_type, error;
        int frame_count = 0;
        int fps = 0;
        int error_status = 500;
        bool ok = false;
        // One job's failure, whatever it throws, never ends the worker.
        try {
            if (job->kind == ASYNC_JOB_VID_GEN) {
                ok = execute_vid_gen_job(*runtime, *job, video, mime_type, frame_count, fps, error, error_status);
            } else if (job->kind == ASYNC_JOB_IMG_GEN) {
                ok = execute_img_gen_job(*runtime, *job, outputs, error, error_status);
            } else {
                error = "unsupported job kind";
            }
        } catch (const std::exception& e) {
            ok = false;
            error_status = 500;
            error = std::string("generation failed: ") + e.what();
        } catch (...) {
            ok = false;
            error_status = 500;
            error = "generation failed with an unknown exception";
        }
        if (!ok) {
            FE_LOG_WARN("job %s failed: %s", job->id.c_str(),
                        error.empty() ? "unknown generation error" : error.c_str());
        }

        std::lock_guard<std::mutex> lock(m.mutex);
        const auto it = m.jobs.find(job->id);
        // The result is dropped if the table no longer holds this very job under its id.
        if (it == m.jobs.end() || it->second != job) {
            continue;
        }
        job->finished_at = m.clock();
        if (ok) {
            job->status = ASYNC_JOB_COMPLETED;
            job->outputs = std::move(outputs);
            job->video_b64 = std::move(video);
            job->mime_type = std::move(mime_type);
            job->frame_count = frame_count;
            job->fps = fps;
            job->error_code.clear();
            job->error_message.clear();
            job->error_status = 0;
        } else {
            job->status = ASYNC_JOB_FAILED;
            job->error_code = "generation_failed";
            job->error_status = error_status;
            job->error_message = error.empty() ? "unknown generation error" : error;
            job->outputs.clear();
            job->video_b64.clear();
            job->mime_type.clear();
            job->frame_count = 0;
            job->fps = 0;
        }
        {
            // A finished job shows no preview; drop it.
            std::lock_guard<std::mutex> preview_lock(job->preview_mutex);
            // Swapping with an empty string releases the buffer, whereas clear() may keep its
            // capacity. The lock order is m.mutex, then preview_mutex; taking them the other way
            // round elsewhere could deadlock.
            std::string().swap(job->preview_b64);
        }
        // Comes after the results and status are stored, since the byte total and the caps are
        // computed from them.
        note_job_finished(m, *job);
        purge_expired_jobs(m);
    }
}
