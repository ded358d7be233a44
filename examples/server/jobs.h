// The asynchronous jobs of the native API: the request and job records, the job manager with its
// queue, admission limit, retention, caps on finished jobs and tombstones of retired ids, the job
// record clients poll, and the worker thread that runs queued jobs on the engine one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "server/runtime.h"
#include "tavrin.h"

enum AsyncJobKind {
    ASYNC_JOB_IMG_GEN = 0,
    ASYNC_JOB_VID_GEN = 1,
};

enum AsyncJobStatus {
    ASYNC_JOB_QUEUED = 0,
    ASYNC_JOB_GENERATING = 1,
    ASYNC_JOB_COMPLETED = 2,
    ASYNC_JOB_FAILED = 3,
    ASYNC_JOB_CANCELLED = 4,
};

const char* async_job_kind_name(AsyncJobKind kind);
const char* async_job_status_name(AsyncJobStatus status);

// A parsed image request; the OpenAI-style and upscale routes use it as their working record too.
struct ImgGenJobRequest {
    TavrinGenerationParams gen_params;
    // The engine's record of gen_params, built once by check_generation_request and read by the
    // engine call: it borrows gen_params's texts, images and arrays, which stay unchanged until then.
    std::optional<tavrin_img_gen_params_t> engine_params;
    std::string moss_positive_manifest;  // confined to the manifest directory
    std::string moss_negative_manifest;
    std::string output_format = "png";
    int output_compression = 100;
    std::string preview = "none";
    int preview_interval = 1;
};

struct VidGenJobRequest {
    TavrinGenerationParams gen_params;
    std::optional<tavrin_vid_gen_params_t> engine_params;  // as ImgGenJobRequest's
    std::string output_format = "avi";
    int output_compression = 100;
    std::string preview = "none";
    int preview_interval = 1;
};

// One job, shared by the table and the worker. Fields other than the preview are guarded by the
// manager's mutex; the results are written once, when the job finishes, and never change after, so a
// reader that saw a finished status under the mutex may read them without it.
struct AsyncGenerationJob {
    std::string id;
    AsyncJobKind kind = ASYNC_JOB_IMG_GEN;
    AsyncJobStatus status = ASYNC_JOB_QUEUED;
    int64_t created_at = 0;
    int64_t started_at = 0;
    int64_t finished_at = 0;
    ImgGenJobRequest img_request;
    VidGenJobRequest vid_request;
    std::vector<std::string> outputs;  // base64 images of a completed image job
    std::string video_b64;
    std::string mime_type;
    int frame_count = 0;
    int fps = 0;
    std::string error_code;
    std::string error_message;
    int error_status = 0;  // of a failed job: what a synchronous route would answer (400, 409, 500)

    mutable std::mutex preview_mutex;  // guards the four preview fields
    std::string preview_b64;
    int preview_pass = 0;
    int preview_step = 0;
    int preview_total_steps = 0;

    // Bytes of the encoded results, counted against the finished-jobs cap.
    uint64_t result_bytes() const;
    // Bytes of the decoded input images the request holds until the job ends.
    uint64_t image_bytes = 0;
};

struct AsyncJobManager {
    std::mutex mutex;
    std::condition_variable cv;
    std::unordered_map<std::string, std::shared_ptr<AsyncGenerationJob>> jobs;
    std::unordered_map<std::string, int64_t> expired;  // retired id -> tombstone expiry
    std::deque<std::string> expired_order;             // retired ids, oldest first
    std::deque<std::string> finished_order;            // finished ids still in `jobs`, oldest first
    std::deque<std::string> queue;                     // queued ids in arrival order
    uint64_t next_id = 0;
    bool stop = false;
    uint64_t finished_bytes = 0;
    uint64_t queued_image_bytes = 0;  // decoded input images of queued and generating jobs

    size_t max_active = 64;
    int64_t ttl_completed = 600;
    int64_t ttl_failed = 600;  // failed and cancelled jobs
    size_t max_finished_jobs = 256;
    uint64_t max_finished_bytes = 1024ull << 20;
    size_t max_tombstones = 65536;
    uint64_t max_queued_image_bytes = 1024ull << 20;
    std::function<int64_t()> clock = unix_timestamp_now;
};

// All of these expect the caller to hold the manager's mutex.
void purge_expired_jobs(AsyncJobManager& manager);
size_t count_pending_jobs(const AsyncJobManager& manager);
// "job_<time hex>_<counter, 8+ hex digits>_<128 random bits as 32 hex digits>".
std::string make_async_job_id(AsyncJobManager& manager);
// Purge, admission test, new id, stored and queued. False when the queue is full (nothing changes).
bool submit_async_job(AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job);
enum class JobLookup { FOUND, EXPIRED, NOT_FOUND };
JobLookup find_async_job(AsyncJobManager& manager, const std::string& id, std::shared_ptr<AsyncGenerationJob>& job);
bool cancel_queued_job(AsyncJobManager& manager, AsyncGenerationJob& job);
// Records a job that just completed, failed or was cancelled, and retires the oldest finished jobs
// past the count and byte caps.
void note_job_finished(AsyncJobManager& manager, AsyncGenerationJob& job);

// What a poll answers, copied under the manager's mutex so the JSON is built without it.
struct AsyncJobView {
    std::shared_ptr<const AsyncGenerationJob> job;
    AsyncJobStatus status = ASYNC_JOB_QUEUED;
    int64_t started_at = 0;
    int64_t finished_at = 0;
    size_t queue_position = 0;
    std::string error_code;
    std::string error_message;
    int error_status = 0;
};
AsyncJobView take_async_job_view(const AsyncJobManager& manager, const std::shared_ptr<AsyncGenerationJob>& job);
nlohmann::json make_async_job_json(const AsyncJobView& view);

// Engine images whose pixel buffers the list owns.
class ResultImages {
public:
    ResultImages() = default;
    ~ResultImages();
    ResultImages(const ResultImages&) = delete;
    ResultImages& operator=(const ResultImages&) = delete;

    const std::vector<tavrin_image_t>& images() const { return images_; }
    bool empty() const { return images_.empty(); }
    void clear();

private:
    friend void free_result_images(ResultImages& list, tavrin_image_t* array, int count);
    std::vector<tavrin_image_t> images_;
};
// Frees what the list held, takes the `count` records of the engine's array (their pixel buffers pass
// to the list) and frees the array itself.
void free_result_images(ResultImages& list, tavrin_image_t* array, int count);

// Installs the job preview callback for the duration of one engine call (context mutex held).
class JobPreviewScope {
public:
    JobPreviewScope(const std::string& preview, int interval, AsyncGenerationJob& job);
    ~JobPreviewScope();
    JobPreviewScope(const JobPreviewScope&) = delete;
    JobPreviewScope& operator=(const JobPreviewScope&) = delete;

private:
    bool installed_ = false;
};

void async_job_preview_callback(int step, int frame_count, tavrin_image_t* frames, bool noisy, void* data);
// The executors: on false, `error` says why and `error_status` is the HTTP status of that outcome
// (generation_failure_status).
bool execute_img_gen_job(ServerRuntime& runtime, AsyncGenerationJob& job, std::vector<std::string>& outputs,
                         std::string& error, int& error_status);
bool execute_vid_gen_job(ServerRuntime& runtime, AsyncGenerationJob& job, std::string& video, std::string& mime_type,
                         int& frame_count, int& fps, std::string& error, int& error_status);
// The worker thread: runs queued jobs in arrival order until stopped with an empty queue.
void async_job_worker_loop(ServerRuntime* runtime);
// Cancels every queued job (a fast shutdown); the running one is left to the engine's cancel flag.
size_t cancel_all_queued_jobs(AsyncJobManager& manager);
