// What every route and the job worker share: the server's option record, the runtime record of
// pointers to the engine context and its locks, the output-format helpers, the request limits, the
// bound on synchronous requests, the LoRA and upscaler directory lists, and the JSON answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/common.h"
#include "tavrin.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

struct AsyncJobManager;
class EngineThread;
struct ImgGenJobRequest;
struct VidGenJobRequest;

// The server's own options.
struct TavrinSvrParams {
    std::string listen_ip = "127.0.0.1";
    int listen_port = 1234;
    int parent_pid = 0;
    std::string serve_html_path;
    bool help = false;
    tavrin_log_level_t log_level = TAVRIN_LOG_INFO;
    bool color = false;

    // Web policy: browser origins allowed to call the API, Host names accepted besides IP literals
    // and "localhost" (both comma-separated; "*" allows any).
    std::string cors_origins;
    std::string allowed_hosts;
    // Directory that conditioning-row manifests named by requests must lie in; empty refuses them.
    std::string manifest_dir;

    // Resource bounds.
    int max_request_mb = 64;         // request body size
    int http_threads = 16;           // HTTP worker threads for requests with a body
    int header_timeout = 10;         // seconds for a request's head to arrive
    int body_timeout = 60;           // seconds for its body, once the head is in
    int write_timeout = 60;          // seconds for the client to take the answer
    int max_queue = 64;              // queued plus generating jobs
    int max_sync_requests = 4;       // synchronous generations and upscales running or waiting
    int job_ttl = 600;               // seconds a finished job stays readable
    int max_finished_jobs = 256;     // finished jobs kept readable, oldest retired first
    int max_finished_mb = 1024;      // their encoded results
    int max_queued_image_mb = 1024;  // decoded input images held by queued and generating jobs

    ArgOptions get_options();
    bool validate() const;
    bool resolve_and_validate() const { return validate(); }
    std::string to_string() const;
};

// An entry of the LoRA directory list.
struct LoraCacheEntry {
    std::string name;       // file stem
    std::string path;       // relative to the LoRA directory, '/' separators: the key requests use
    std::string full_path;  // what reaches the engine
};

// An entry of the upscaler directory list.
struct UpscalerCacheEntry {
    std::string name;  // file stem
    std::string file_name;
    std::string model_path;  // absolute, normalised
    std::string model_name = "ESRGAN_4x";
    int32_t scale = 4;        // shown in lists
    int32_t model_scale = 0;  // probe result: >= 1 for a usable RGB upscaler
    uint64_t file_size = 0;
    std::filesystem::file_time_type last_write_time{};
};

// Bounds the synchronous requests that are inside the server at once (running on the engine or
// waiting for it), so HTTP workers stay free for polling, cancelling and progress.
class SyncRequestGate {
public:
    explicit SyncRequestGate(int limit) : limit_(limit) {}

    class Ticket {
    public:
        explicit Ticket(SyncRequestGate& gate);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        explicit operator bool() const { return admitted_; }

    private:
        SyncRequestGate& gate_;
        bool admitted_ = false;
    };

private:
    std::atomic<int> in_flight_{0};
    int limit_;
};

// Plain record of pointers, built on main's stack; everything it points to outlives the HTTP server
// and the job worker.
struct ServerRuntime {
    tavrin_ctx_t* ctx = nullptr;
    std::mutex* ctx_mutex = nullptr;  // serialises every call into the engine
    const TavrinSvrParams* svr_params = nullptr;
    const TavrinContextParams* ctx_params = nullptr;
    const TavrinGenerationParams* default_gen_params = nullptr;
    std::vector<LoraCacheEntry>* lora_cache = nullptr;
    std::mutex* lora_mutex = nullptr;
    std::vector<UpscalerCacheEntry>* upscaler_cache = nullptr;
    std::mutex* upscaler_mutex = nullptr;
    AsyncJobManager* async_jobs = nullptr;
    SyncRequestGate* sync_gate = nullptr;
    EngineThread* engine_thread = nullptr;  // where engine calls run; null runs them on the caller
};

// Runs a section of engine calls: holds the context mutex and runs fn on the engine thread, calling
// `while_running` (when set) on this thread about every 100 ms until fn has returned.
void run_engine_calls(const ServerRuntime& runtime, const std::function<void()>& fn,
                      const std::function<void()>& while_running = {});

// Output formats and encoding.
std::string base64_encode(const std::vector<uint8_t>& bytes);
std::string normalize_output_format(std::string format);
std::vector<std::string> supported_img_output_formats();
std::vector<std::string> supported_vid_output_formats();
// Lower-cases and stores the format, stores the compression clamped to 0..100, and checks the format.
bool assign_output_options(ImgGenJobRequest& request, std::string format, int compression, std::string& error);
bool assign_output_options(VidGenJobRequest& request, std::string format, int compression, std::string& error);
std::string video_mime_type(const std::string& format);
bool runtime_supports_generation_mode(const ServerRuntime& runtime, TavrinMode mode);
std::string unsupported_generation_mode_error(TavrinMode mode);

// Request limits the server advertises and enforces beyond the parameter layer's own clamps.
constexpr int kMinImageSide = 64;
constexpr int kMaxImageSide = 4096;
constexpr int kMaxBatchCount = 8;
constexpr size_t kMaxPromptBytes = 16384;  // prompt parsing cost grows with the square of the length
constexpr int kMaxVideoFrames = 1024;
constexpr int kMaxFps = 240;
constexpr int kMaxTileSize = 4096;
constexpr int kMaxQwenImageLayers = 32;
constexpr int kMaxSteps = 100;
constexpr uint32_t kMaxUpscaleSide = 8192;
// Checks a resolved generation record against the limits above; false with the reason otherwise.
bool check_request_limits(const TavrinGenerationParams& params, TavrinMode mode, std::string& error);

// The LoRA and upscaler directory lists.
bool is_lora_model_file(const std::filesystem::path& path);
void refresh_lora_cache(ServerRuntime& runtime);
std::string get_lora_full_path(ServerRuntime& runtime, const std::string& name);
// The resolver handed to the request reader: names only through the LoRA list (refreshed first).
LoraResolver make_lora_resolver(ServerRuntime& runtime);
void refresh_upscaler_cache(ServerRuntime& runtime);

// A manifest named by a request, confined to the manifest directory: the regular file's path, or
// empty with the reason in `error`.
std::string resolve_manifest_path(const ServerRuntime& runtime, const std::string& key, const std::string& value,
                                  std::string& error);

// JSON answers: compact, keys sorted, bytes that are not UTF-8 replaced.
void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_error(httplib::Response& res, int status, const std::string& error);
void send_error(httplib::Response& res, int status, const std::string& error, const std::string& message);
// True when the request's media type is application/json; otherwise answers 415.
bool require_json_content_type(const httplib::Request& req, httplib::Response& res);
// Parses a request body: refuses deep nesting before parsing, throws the JSON library's parse error
// for bad syntax.
nlohmann::json parse_request_json(const std::string& body);
// Typed reads of request keys: an absent key gives the fallback; numbers accept any JSON number or
// true/false, cut toward zero and clamped to the target's range; a present key of another JSON type
// (null included) throws the JSON library's type error.
int json_int(const nlohmann::json& object, const char* key, int fallback);
int64_t json_int64(const nlohmann::json& object, const char* key, int64_t fallback);
float json_float(const nlohmann::json& object, const char* key, float fallback);
bool json_bool(const nlohmann::json& object, const char* key, bool fallback);
std::string json_string(const nlohmann::json& object, const char* key, const std::string& fallback);

// Runs a handler body inside the routes' exception boundary: a JSON syntax error answers 400 with
// `parse_error_label` and the parser's message, another JSON error (a key of the wrong type) 400
// "invalid request", any other standard exception 500 "server_error".
void run_guarded(httplib::Response& res, const char* parse_error_label, const std::function<void()>& body);

int64_t unix_timestamp_now();
