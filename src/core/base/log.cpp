/*
 * Carries messages from the program and from ggml to one host callback, and lets a thread keep its
 * first error and first refusal. Formatted messages pass through log_formatted, which gives errors
 * to the innermost OutcomeCapture of the calling thread before log_dispatch adds the origin and
 * calls the host. Captures therefore work with no callback installed. Text from ggml goes straight
 * to log_dispatch and is not captured.
 */
#include "core/base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The log callback is a plain setting without a lock: the host installs it before work starts.
namespace {
tavrin_log_cb_t g_log_cb = nullptr;
void* g_log_cb_data = nullptr;

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    char buffer[128];
    const int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    // vsnprintf returns the length without the terminator: 127 characters fit in the 128-byte
    // buffer, while 128 would be cut and take the second pass.
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        out.assign(buffer, static_cast<size_t>(n));
        va_end(copy);
        return out;
    }
    out.resize(static_cast<size_t>(n));
    // The extra byte is the string's own terminator, which vsnprintf overwrites with another zero.
    const int m = std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
    va_end(copy);
    if (m < 0) {
        out.clear();
    }
    return out;
}

const char* base_name(const char* path) {
    if (path == nullptr) {
        return "";
    }
    if (const char* slash = std::strrchr(path, '/')) {
        return slash + 1;
    }
    if (const char* backslash = std::strrchr(path, '\\')) {
        return backslash + 1;
    }
    return path;
}
}  // namespace

std::string tavrin_format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

bool tavrin_log_enabled() {
    return g_log_cb != nullptr;
}

void log_dispatch(tavrin_log_level_t level, const std::string& origin, const std::string& message) {
    tavrin_log_cb_t cb = g_log_cb;
    if (cb == nullptr) {
        return;
    }
    // Trailing line ends are removed so that the text handed to the callback ends in exactly one
    // newline.
    std::string stripped = message;
    while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) {
        stripped.pop_back();
    }
    std::string text;
    if (origin == "ggml") {
        text = "ggml: " + stripped + "\n";
    } else {
        text = stripped + " --- " + origin + "\n";
    }
    cb(level, text.c_str(), g_log_cb_data);
}

namespace tavrin {

namespace {
thread_local OutcomeCapture* t_capture = nullptr;
}  // namespace

// Captures nest as a stack: the new one hides the previous until its destructor puts it back, so
// they must be destroyed in reverse order on the thread that made them.
OutcomeCapture::OutcomeCapture() : previous_(t_capture) {
    t_capture = this;
}

OutcomeCapture::~OutcomeCapture() {
    t_capture = previous_;
}

OutcomeCapture* OutcomeCapture::current() {
    return t_capture;
}

void OutcomeCapture::note_error(const std::string& message) {
    if (first_error_.empty()) {
        first_error_ = message;
    }
}

// A refusal also counts as an error, but the two are kept apart: after a plain error "a" and a
// refusal "b", first_error_ is "a" and refusal_reason_ is "b". Later refusals change neither the
// kind nor the reason.
void OutcomeCapture::note_refusal(tavrin_status_t kind, const std::string& message) {
    note_error(message);
    if (refusal_ == TAVRIN_STATUS_OK) {
        refusal_ = kind;
        refusal_reason_ = message;
    }
}

}  // namespace tavrin

namespace {

// Formats the message when someone reads it: the log callback, or the thread's capture for errors.
void log_formatted(tavrin_log_level_t level, const char* file, int line, tavrin_status_t refusal, const char* fmt,
                   va_list args) {
    // Only errors look for a capture; other levels are formatted just for the callback.
    tavrin::OutcomeCapture* capture = level == TAVRIN_LOG_ERROR ? tavrin::OutcomeCapture::current() : nullptr;
    if (g_log_cb == nullptr && capture == nullptr) {
        return;  // nothing would be printed: skip the formatting
    }
    std::string message = vformat(fmt, args);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    if (capture != nullptr) {
        if (refusal != TAVRIN_STATUS_OK) {
            capture->note_refusal(refusal, message);
        } else {
            capture->note_error(message);
        }
    }
    log_dispatch(level, tavrin_format("%s:%d", base_name(file), line), message);
}

}  // namespace

void tavrin_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(level, file, line, TAVRIN_STATUS_OK, fmt, args);
    va_end(args);
}

// Records the refusal without logging it, and does nothing when the thread has no capture.
void tavrin::mark_refused(tavrin_status_t kind, const std::string& reason) {
    if (OutcomeCapture* capture = OutcomeCapture::current()) {
        capture->note_refusal(kind, reason);
    }
}

void tavrin::refuse(tavrin_status_t kind, const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(TAVRIN_LOG_ERROR, file, line, kind, fmt, args);
    va_end(args);
}

extern "C" {

void tavrin_ggml_log_callback(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    tavrin_log_level_t mapped = TAVRIN_LOG_VERBOSE;
    switch (level) {
        case GGML_LOG_LEVEL_INFO:
            mapped = TAVRIN_LOG_INFO;
            break;
        case GGML_LOG_LEVEL_WARN:
            mapped = TAVRIN_LOG_WARN;
            break;
        case GGML_LOG_LEVEL_ERROR:
            mapped = TAVRIN_LOG_ERROR;
            break;
        // Debug text and any level not listed above are passed on as verbose.
        default:
            mapped = TAVRIN_LOG_VERBOSE;
            break;
    }
    log_dispatch(mapped, "ggml", text != nullptr ? text : "");
}

void tavrin_set_log_callback(tavrin_log_cb_t cb, void* data) {
    g_log_cb = cb;
    g_log_cb_data = data;
}

}  // extern "C"
