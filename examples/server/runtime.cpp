// The server option record, output-format helpers, request limits, the synchronous-request gate,
// manifest confinement and JSON answers.
#include "server/runtime.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <cmath>
#include <sstream>
#include <system_error>

#include <httplib.h>

#include "core/base/json_limits.h"
#include "server/engine_thread.h"
#include "server/jobs.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Requests are flat objects with a few nested settings.
constexpr int kMaxRequestNesting = 32;

// Matches the blanks that may surround a header value on one line, so line breaks do not count.
// The Content-Type check uses it to trim.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t';
}

// Bytes go through unsigned char because tolower is undefined for negative values, which a plain
// char holds for bytes above 127 on platforms where it is signed.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The separator goes between items, never before the first or after the last: {"png", "jpeg"} with
// ", " gives "png, jpeg", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server options

ArgOptions TavrinSvrParams::get_options() {
    // The options store the addresses of this object's fields and parsing writes through them, so
    // the object must stay in place and outlive the returned value.
    ArgOptions options;
    options.string_options = {
        {"-l", "--listen-ip", "server listen ip (default: 127.0.0.1)", 0, &listen_ip},
        {"", "--serve-html-path", "path to HTML file to serve at root (optional)", 0, &serve_html_path},
        {"", "--cors-origins",
         "browser origins allowed to call the API, comma separated, e.g. http://localhost:3000; * allows any "
         "(default: none, only same-origin pages)",
         ',', &cors_origins},
        {"", "--allowed-hosts",
         "Host header names accepted besides IP addresses and localhost, comma separated; * accepts any "
         "(default: none)",
         ',', &allowed_hosts},
        {"", "--manifest-dir",
         "directory that conditioning-row manifests named by requests must lie in (default: none, manifests "
         "are refused)",
         0, &manifest_dir},
    };
    options.int_options = {
        {"", "--listen-port", "server listen port (default: 1234)", &listen_port},
        {"", "--parent-pid", "exit when this process, the one that launched the server, is gone", &parent_pid},
        {"", "--max-request-mb", "largest request body in MiB, Content-Length or chunked (default: 64)",
         &max_request_mb},
        {"", "--http-threads",
         "HTTP worker threads for requests with a body; requests without one (polls, cancels, progress, lists) "
         "have threads of their own (default: 16)",
         &http_threads},
        {"", "--header-timeout",
         "seconds a client has to send a request's head (request line and headers); then 408 (default: 10)",
         &header_timeout},
        {"", "--body-timeout", "seconds a client has to send a request's body once its head arrived (default: 60)",
         &body_timeout},
        {"", "--write-timeout", "seconds a client has to take an answer (default: 60)", &write_timeout},
        {"", "--max-queue", "most jobs queued or generating at once; more are refused with 429 (default: 64)",
         &max_queue},
        {"", "--max-sync-requests",
         "most synchronous generation and upscale requests running or waiting at once; more are refused with 429 "
         "(default: 4)",
         &max_sync_requests},
        {"", "--job-ttl", "seconds a finished job stays readable (default: 600)", &job_ttl},
        {"", "--max-finished-jobs", "finished jobs kept readable; the oldest are retired first (default: 256)",
         &max_finished_jobs},
        {"", "--max-finished-mb", "MiB of results that finished jobs may keep (default: 1024)", &max_finished_mb},
        {"", "--max-queued-image-mb",
         "MiB of decoded input images that queued and generating jobs may hold; more are refused with 429 "
         "(default: 1024)",
         &max_queued_image_mb},
    };
    options.bool_options = {
        {"", "--color", "colors the logging tags according to level", true, &color},
    };
    // The lambda copies this pointer, not the local variable, so it stays usable after get_options
    // returns, for as long as the parameter object exists.
    bool* help_flag = &help;
    options.manual_options = {
        {"-h", "--help", "show this help message and exit",
         [help_flag](int, const char**, int, bool& reported) {
             *help_flag = true;
             reported = true;
             return -1;
         }},
    };
    add_log_options(options, log_level);
    return options;
}

// Stops at the first bad value, logs it and returns false. Nothing is corrected or clamped here,
// so a caller must not go on with the values after a failure.
bool TavrinSvrParams::validate() const {
    auto fail = [](const std::string& message) {
        FE_LOG_ERROR("%s", message.c_str());
        return false;
    };
    if (listen_ip.empty()) {
        return fail("error: the following arguments are required: listen_ip");
    }
    // The cast folds both bounds into one test: -1 becomes 4294967295 and fails like 65536 does.
    // Port 0 passes.
    if (static_cast<unsigned>(listen_port) > 65535u) {
        return fail("error: listen_port should be in the range [0, 65535]");
    }
    if (!serve_html_path.empty()) {
        // The error_code overload reports a missing or unreadable path as false instead of
        // throwing, so it ends in the same message as a path of the wrong type.
        std::error_code ec;
        if (!fs::is_regular_file(serve_html_path, ec)) {
            return fail("error: serve_html_path is not a regular file: " + serve_html_path);
        }
    }
    if (!manifest_dir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(manifest_dir, ec)) {
            return fail("error: manifest_dir is not a directory: " + manifest_dir);
        }
    }
    struct Bound {
        const char* name;
        int value;
        int min;
        int max;
    };
    // Both ends of a range are accepted. A new integer setting needs a row here, or it reaches the
    // server unchecked. The name is repeated in the error text, so it should match the field.
    const Bound bounds[] = {
        {"max_request_mb", max_request_mb, 1, 4096},
        {"http_threads", http_threads, 2, 1024},
        {"header_timeout", header_timeout, 1, 3600},
        {"body_timeout", body_timeout, 1, 3600},
        {"write_timeout", write_timeout, 1, 3600},
        {"max_queue", max_queue, 1, 1000000},
        {"max_sync_requests", max_sync_requests, 1, 1024},
        {"job_ttl", job_ttl, 1, 604800},
        {"max_finished_jobs", max_finished_jobs, 1, 1000000},
        {"max_finished_mb", max_finished_mb, 1, 1048576},
        {"max_queued_image_mb", max_queued_image_mb, 1, 1048576},
    };
    for (const Bound& b : bounds) {
        if (b.value < b.min || b.value > b.max) {
            return fail("error: " + std::string(b.name) + " should be in the range [" + std::to_string(b.min) + ", " +
                        std::to_string(b.max) + "]");
        }
    }
    // This relation needs both values, so it comes after the table has bounded each one. With
    // http_threads at its minimum of 2, max_sync_requests can only be 1; 16 threads allow up to
    // 15.
    if (max_sync_requests >= http_threads) {
        return fail("error: max_sync_requests must be below http_threads, so job submissions keep a thread");
    }
    return true;
}

std::string TavrinSvrParams::to_string() const {
    std::ostringstream out;
    out << "TavrinSvrParams {\n"
        << "  log_level: " << log_level_name(log_level) << ",\n"
        << "  listen_ip: " << listen_ip << ",\n"
        << "  listen_port: \"" << listen_port << "\",\n"
        << "  serve_html_path: \"" << serve_html_path << "\",\n"
        << "  cors_origins: \"" << cors_origins << "\",\n"
        << "  allowed_hosts: \"" << allowed_hosts << "\",\n"
        << "  manifest_dir: \"" << manifest_dir << "\",\n"
        << "  max_request_mb: " << max_request_mb << ",\n"
        << "  http_threads: " << http_threads << ",\n"
        << "  header_timeout: " << header_timeout << ",\n"
        << "  body_timeout: " << body_timeout << ",\n"
        << "  write_timeout: " << write_timeout << ",\n"
        << "  max_queue: " << max_queue << ",\n"
        << "  max_sync_requests: " << max_sync_requests << ",\n"
        << "  job_ttl: " << job_ttl << ",\n"
        << "  max_finished_jobs: " << max_finished_jobs << ",\n"
        << "  max_finished_mb: " << max_finished_mb << ",\n"
        << "  max_queued_image_mb: " << max_queued_image_mb << ",\n"
        << "}";
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Synchronous-request gate

SyncRequestGate::Ticket::Ticket(SyncRequestGate& gate) : gate_(gate) {
    // Takes a slot without ever blocking. A failed exchange reloads current, so the limit is
    // tested again against the fresh count. With a limit of 4 and 3 in flight, two racing tickets
    // cannot both enter: one moves the count to 4, the other then reads 4 and leaves with
    // admitted_ unset.
    int current = gate_.in_flight_.load();
    while (current < gate_.limit_) {
        if (gate_.in_flight_.compare_exchange_weak(current, current + 1)) {
            admitted_ = true;
            return;
        }
    }
}

SyncRequestGate::Ticket::~Ticket() {
    // A refused ticket never raised the count, so lowering it here would let later requests exceed
    // the limit. The gate must outlive its tickets.
    if (admitted_) {
        gate_.in_flight_.fetch_sub(1);
    }
}

// Holds the context mutex for the whole of fn, so engine calls made through here run one at a
// time. The mutex is not recursive: neither the caller nor fn may lock it again on the same
// thread. The lock is released even when fn throws.
void run_engine_calls(const ServerRuntime& runtime, const std::function<void()>& fn,
                      const std::function<void()>& while_running) {
    std::lock_guard<std::mutex> lock(*runtime.ctx_mutex);
    if (runtime.engine_thread != nullptr) {
        runtime.engine_thread->run(fn, while_running);
    } else {
        // Without an engine thread, fn runs on the calling thread and while_running is not called,
        // so fn must not depend on it.
        fn();
    }
}

// ---------------------------------------------------------------------------------------------
// Output formats

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes becomes four characters, so the size is known beforehand:
    // 4 bytes give (4 + 2) / 3 * 4 = 8 in integer arithmetic.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Three bytes are packed into 24 bits and read back as four 6-bit indexes. Bytes 77, 97, 110
    // give 19, 22, 5, 46, which is "TWFu". The test adds to i because subtracting 3 from an
    // unsigned size below 3 would wrap.
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left and the missing low bits are zero. A lone 77 gives indexes 19
        // and 16, then two pads: "TQ==". Bytes 77 and 97 give "TWE=".
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) {
            v |= uint32_t(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string normalize_output_format(std::string format) {
    return lower_ascii(std::move(format));
}

// assign_output uses this list both to accept a format and to word its error, so the two cannot
// drift apart. Entries must be lower case, since they are compared with the lowered request value.
std::vector<std::string> supported_img_output_formats() {
    return {"png", "jpeg"};
}

std::vector<std::string> supported_vid_output_formats() {
    return {"avi"};
}

namespace {

// One body serves image and video requests, which share these two field names. Both fields are
// written before the format is checked, so after a false return the request holds the rejected
// format and must not be used.
template <typename Request>
bool assign_output(Request& request, std::string format, int compression, const std::vector<std::string>& formats,
                   std::string& error) {
    request.output_format = normalize_output_format(std::move(format));
    // An out-of-range compression is pulled to the nearest end rather than refused: 150 becomes
    // 100 and -5 becomes 0.
    request.output_compression = std::clamp(compression, 0, 100);
    // The match is exact after lowering, so "PNG" passes but "jpg" does not, because the image
    // list spells it "jpeg".
    if (std::find(formats.begin(), formats.end(), request.output_format) != formats.end()) {
        return true;
    }
    error = "invalid output_format, must be one of [" + join(formats, ", ") + "]";
    return false;
}

}  // namespace

bool assign_output_options(ImgGenJobRequest& request, std::string format, int compression, std::string& error) {
    return assign_output(request, std::move(format), compression, supported_img_output_formats(), error);
}

bool assign_output_options(VidGenJobRequest& request, std::string format, int compression, std::string& error) {
    return assign_output(request, std::move(format), compression, supported_vid_output_formats(), error);
}

std::string video_mime_type(const std::string& format) {
    (void)format;  // the one video format
    return "video/x-msvideo";
}

bool runtime_supports_generation_mode(const ServerRuntime& runtime, TavrinMode mode) {
    if (mode == IMG_GEN) {
        return tavrin_ctx_supports_image_generation(runtime.ctx);
    }
    if (mode == VID_GEN) {
        return tavrin_ctx_supports_video_generation(runtime.ctx);
    }
    // Modes other than image and video generation are not tied to a model capability here, so they
    // are reported as supported.
    return true;
}

std::string unsupported_generation_mode_error(TavrinMode mode) {
    if (mode == IMG_GEN) {
        return "loaded model does not support img_gen";
    }
    if (mode == VID_GEN) {
        return "loaded model does not support vid_gen";
    }
    return "loaded model does not support requested mode";
}

// ---------------------------------------------------------------------------------------------
// Request limits

namespace {

std::string range_text(int lo, int hi) {
    return "between " + std::to_string(lo) + " and " + std::to_string(hi);
}

// The high-resolution pass's output size, from its target or its scale.
bool hires_size_fits(const TavrinGenerationParams& p) {
    // The sizes are doubles so that large targets or scales cannot overflow an int before the
    // comparison. The caller has already checked the base width and height against their limits.
    const double w = p.get_resolved_width();
    const double h = p.get_resolved_height();
    double tw = p.hires_target_width;
    double th = p.hires_target_height;
    // A target side of zero or less counts as unset. With both unset the scale decides; with one
    // set, the other follows from the base aspect ratio. A 512 x 768 image with target height 1536
    // gets width 1536 * 512 / 768 = 1024.
    if (tw <= 0 && th <= 0) {
        if (!std::isfinite(p.hires_scale) || p.hires_scale <= 0.0f) {
            return true;  // validation refuses it with its own message
        }
        tw = w * p.hires_scale;
        th = h * p.hires_scale;
    } else if (tw <= 0) {
        tw = th * w / h;
    } else if (th <= 0) {
        th = tw * h / w;
    }
    return tw <= kMaxImageSide && th <= kMaxImageSide;
}

}  // namespace

// Checks run in order and the first failure fills error; on success error is left as it was. The
// mode matters for the frame and fps limits alone.
bool check_request_limits(const TavrinGenerationParams& p, TavrinMode mode, std::string& error) {
    // The limit counts bytes, not characters, so a UTF-8 prompt outside ASCII reaches it with
    // fewer characters.
    if (p.prompt.size() > kMaxPromptBytes) {
        error = "prompt is longer than " + std::to_string(kMaxPromptBytes) + " bytes";
        return false;
    }
    if (p.negative_prompt.size() > kMaxPromptBytes) {
        error = "negative_prompt is longer than " + std::to_string(kMaxPromptBytes) + " bytes";
        return false;
    }
    // The resolved size is tested, not the raw fields, because it is the size that hires_size_fits
    // later multiplies and divides by.
    const int w = p.get_resolved_width();
    const int h = p.get_resolved_height();
    if (w < kMinImageSide || w > kMaxImageSide || h < kMinImageSide || h > kMaxImageSide) {
        error = "width and height must be " + range_text(kMinImageSide, kMaxImageSide);
        return false;
    }
    if (p.batch_count > kMaxBatchCount) {
        error = "batch_count must be at most " + std::to_string(kMaxBatchCount);
        return false;
    }
    if (p.sample_params.sample_steps > kMaxSteps || p.high_noise_sample_params.sample_steps > kMaxSteps) {
        error = "sample_steps must be at most " + std::to_string(kMaxSteps);
        return false;
    }
    // A schedule has one more sigma than it has steps, since each step goes from one value to the
    // next; hence the extra one. The hires list is checked even when the hires pass is off.
    if (p.custom_sigmas.size() > kMaxSteps + 1 || p.hires_custom_sigmas.size() > kMaxSteps + 1) {
        error = "custom_sigmas must hold at most " + std::to_string(kMaxSteps + 1) + " values";
        return false;
    }
    if (p.qwen_image_layers > kMaxQwenImageLayers) {
        error = "qwen_image_layers must be at most " + std::to_string(kMaxQwenImageLayers);
        return false;
    }
    const tavrin_tiling_params_t& t = p.vae_tiling_params;
    if (t.tile_size_w > kMaxTileSize || t.tile_size_h > kMaxTileSize) {
        error = "vae tile sizes must be at most " + std::to_string(kMaxTileSize);
        return false;
    }
    if (mode == VID_GEN) {
        if (p.video_frames < 1 || p.video_frames > kMaxVideoFrames) {
            error = "video_frames must be " + range_text(1, kMaxVideoFrames);
            return false;
        }
        if (p.fps < 1 || p.fps > kMaxFps) {
            error = "fps must be " + range_text(1, kMaxFps);
            return false;
        }
    }
    // These fields are ignored unless the pass is enabled, so leftover hires values do not fail an
    // ordinary request. The output size comes last because it relies on the base size check above.
    if (p.hires_enabled) {
        if (p.hires_steps > kMaxSteps) {
            error = "hires steps must be at most " + std::to_string(kMaxSteps);
            return false;
        }
        if (p.hires_upscale_tile_size > kMaxTileSize) {
            error = "hires upscale_tile_size must be at most " + std::to_string(kMaxTileSize);
            return false;
        }
        if (!hires_size_fits(p)) {
            error = "the hires output must be at most " + std::to_string(kMaxImageSide) + " x " +
                    std::to_string(kMaxImageSide);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Manifests

std::string resolve_manifest_path(const ServerRuntime& runtime, const std::string& key, const std::string& value,
                                  std::string& error) {
    // Returns the canonical path, or an empty string with error set. The request key is used for
    // messages alone. An unset directory refuses every manifest instead of falling back to the
    // working directory.
    const std::string& dir = runtime.svr_params->manifest_dir;
    if (dir.empty()) {
        error = key + " is not accepted: the server was started without --manifest-dir";
        return {};
    }
    try {
        const fs::path relative(value);
        // Refuses ".." as a whole path component, so "a/../b" fails while a file called "a..b"
        // passes.
        bool climbs = false;
        for (const fs::path& part : relative) {
            climbs = climbs || part == "..";
        }
        // A rooted right-hand side would replace the directory when joined with "/". On Windows
        // "C:x" is not absolute yet has a root name, so each kind of root is tested. Backslashes
        // are refused everywhere, which keeps one spelling of a path on every platform.
        if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() || climbs ||
            value.find('\\') != std::string::npos) {
            error = key + " must be a relative path inside the manifest directory";
            return {};
        }
        std::error_code ec;
        // Both sides must be canonical before they are compared; otherwise a link or a "." in the
        // configured directory would make valid files look as if they lay outside.
        const fs::path root = fs::weakly_canonical(dir, ec);
        if (ec) {
            error = key + " cannot be resolved";
            return {};
        }
        const fs::path full = fs::weakly_canonical(root / relative, ec);
        // Symbolic links inside the directory must not lead out of it.
        const auto [root_end, full_at] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
        // The whole root must be a prefix, with at least one component after it. For root /data/m,
        // the path /data/m/a.json passes, a link leading to /etc/a.json stops at "data", and "."
        // fails because nothing follows the root. Comparing components keeps /data/m2 from passing
        // as /data/m.
        if (ec || root_end != root.end() || full_at == full.end()) {
            error = key + " must be a relative path inside the manifest directory";
            return {};
        }
        if (!fs::is_regular_file(full, ec)) {
            error = key + " names no file in the manifest directory";
            return {};
        }
        // Callers should open this resolved path, not the request's text, since the checks were
        // made on this one.
        return full.string();
    } catch (const std::exception&) {
        // Building or converting a path can throw despite the error_code overloads; that becomes
        // an ordinary refusal too.
        error = key + " cannot be resolved";
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// JSON answers

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // The default dump throws on invalid UTF-8, and error texts may quote request bytes. Replacing
    // such bytes lets run_guarded answer from its catch blocks without a second exception
    // escaping. The -1 gives compact output.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& error) {
    send_json(res, status, json{{"error", error}});
}

void send_error(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    send_json(res, status, json{{"error", error}, {"message", message}});
}

// On false the 415 answer is already written, so the caller just returns.
bool require_json_content_type(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    // Parameters are cut off first, then blanks: "Application/JSON ; charset=utf-8" becomes
    // "application/json" and passes. Without a semicolon find returns npos and the whole value is
    // kept. A missing header gives an empty string and is refused.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && is_ascii_space(type.back())) {
        type.pop_back();
    }
    size_t start = 0;
    while (start < type.size() && is_ascii_space(type[start])) {
        ++start;
    }
    if (lower_ascii(type.substr(start)) == "application/json") {
        return true;
    }
    send_error(res, 415, "Content-Type must be application/json");
    return false;
}

json parse_request_json(const std::string& body) {
    // The depth is measured on the raw text before a document is built. Throwing a parse_error
    // gives deep nesting the same label in run_guarded as malformed JSON. The message repeats the
    // limit as text, so change it together with kMaxRequestNesting.
    if (!json_nesting_within(body.data(), body.size(), kMaxRequestNesting)) {
        throw json::parse_error::create(101, 0, "JSON nests deeper than 32 levels", nullptr);
    }
    return json::parse(body);
}

namespace {

// Null means the key is absent. A key holding JSON null is found, so the readers below reject it
// as a wrong type instead of using their fallback. The pointer leads into the object and is valid
// while that is unchanged.
const json* find_key(const json& object, const char* key) {
    if (!object.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + object.type_name(), &object);
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Throws a JSON exception so that run_guarded answers 400 with the key and the type found, not
// 500.
[[noreturn]] void wrong_type(const char* key, const char* expected, const json& value) {
    throw json::type_error::create(302, std::string(key) + " must be " + expected + ", not " + value.type_name(),
                                   &value);
}

// A JSON number or boolean as a double; throws for other types.
double number_of(const char* key, const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    // Must come before the signed test: the library also counts unsigned values as integers, and
    // reading one above INT64_MAX as signed would turn it negative.
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    wrong_type(key, "a number", value);
}

}  // namespace

int json_int(const json& object, const char* key, int fallback) {
    const json* v = find_key(object, key);
    if (v == nullptr) {
        return fallback;
    }
    // Fractions are dropped toward zero, 7.9 to 7 and -7.9 to -7, and large values saturate, 3e9
    // to 2147483647. Clamping precedes the cast because converting an out-of-range double is
    // undefined; a double holds both limits exactly.
    const double d = std::trunc(number_of(key, *v));
    return static_cast<int>(std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

int64_t json_int64(const json& object, const char* key, int64_t fallback) {
    const json* v = find_key(object, key);
    if (v == nullptr) {
        return fallback;
    }
    // Integers bypass double, which is exact only up to 2^53: 9007199254740993 would come back as
    // 9007199254740992.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        return v->get<int64_t>();
    }
    if (v->is_number_unsigned()) {
        // Values above the signed range saturate at INT64_MAX instead of wrapping to negative
        // ones.
        return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
    }
    const double d = std::trunc(number_of(key, *v));
    // Fractions, exponents and booleans get here. The bound lies a little below 2^63, about
    // 9.223e18, so the final cast stays in range; values beyond 9.2e18 on either side go to the
    // limit.
    if (d >= 9.2e18) {
        return INT64_MAX;
    }
    return d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
}

float json_float(const json& object, const char* key, float fallback) {
    const json* v = find_key(object, key);
    if (v == nullptr) {
        return fallback;
    }
    // The bounds lie just inside the float range, so 1e300 becomes 3.4e38 rather than infinity.
    return static_cast<float>(std::clamp(number_of(key, *v), -3.4e38, 3.4e38));
}

bool json_bool(const json& object, const char* key, bool fallback) {
    const json* v = find_key(object, key);
    if (v == nullptr) {
        return fallback;
    }
    // Stricter than the number readers: they take true as 1, but 0 and 1 are not taken as booleans
    // here.
    if (!v->is_boolean()) {
        wrong_type(key, "a boolean", *v);
    }
    return v->get<bool>();
}

std::string json_string(const json& object, const char* key, const std::string& fallback) {
    const json* v = find_key(object, key);
    if (v == nullptr) {
        return fallback;
    }
    if (!v->is_string()) {
        wrong_type(key, "a string", *v);
    }
    return v->get<std::string>();
}

// Runs a handler body and turns its exceptions into JSON answers. The catch order matters:
// parse_error derives from json::exception, which derives from std::exception, so a broader
// handler placed first would swallow the narrower ones.
void run_guarded(httplib::Response& res, const char* parse_error_label, const std::function<void()>& body) {
    try {
        body();
    } catch (const json::parse_error& e) {
        send_error(res, 400, parse_error_label, e.what());
    } catch (const json::exception& e) {
        send_error(res, 400, "invalid request", e.what());
    } catch (const std::exception& e) {
        // Anything outside the JSON library counts as a server failure, so a body that wants a 4xx
        // for its own checks must send it itself and return.
        send_error(res, 500, "server_error", e.what());
    }
}

int64_t unix_timestamp_now() {
    using namespace std::chrono;
    // Whole seconds: integer division drops the fraction, so 1999999 microseconds count as 1.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}
