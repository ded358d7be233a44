// The core log function. Every message of the engine becomes one text record, "<message> --- <file>:
// <line>\n", for the log callback installed through the C interface (tavrin_set_log_callback);
// without a callback the message is dropped before it is formatted. Level filtering and the
// console belong to the front end's printer: core code never prints log messages itself. (Two
// things do write to standard output: the default progress bar of core/base/progress.h when no progress
// callback is installed, and the debugging printout print_ggml_tensor.)
#pragma once

#include <string>

#include "tavrin.h"

#if defined(__GNUC__)
#define TAVRIN_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TAVRIN_PRINTF_FORMAT(fmt_index, first_arg)
#endif

// printf-style formatting into a std::string; the empty string when formatting fails.
std::string tavrin_format(const char* fmt, ...) TAVRIN_PRINTF_FORMAT(1, 2);

// Formats one core message and hands it to the log callback with the source location appended.
void tavrin_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...)
    TAVRIN_PRINTF_FORMAT(4, 5);

// Builds the log record: "<message> --- <origin>\n", or "ggml: <message>\n" when origin is "ggml".
void log_dispatch(tavrin_log_level_t level, const std::string& origin, const std::string& message);

// True when a log callback is installed (lets callers skip building expensive messages).
bool tavrin_log_enabled();

namespace tavrin {

// The reason of one call into the engine, gathered on the calling thread while the call runs, so the
// C entry can report why it refused or failed (tavrin_last_status / tavrin_last_error). While a
// capture lives on a thread it keeps the first error-level message logged on that thread, and
// refuse() marks the call refused with a kind and a reason (the first refusal stands). Captures
// nest: an inner one hides the outer until it ends. Messages logged on other threads (the thread
// pool's) are not seen; their callers report the failure on the calling thread.
class OutcomeCapture {
public:
    OutcomeCapture();
    ~OutcomeCapture();
    OutcomeCapture(const OutcomeCapture&) = delete;
    OutcomeCapture& operator=(const OutcomeCapture&) = delete;

    // TAVRIN_STATUS_OK until refuse() marks a refusal.
    tavrin_status_t refusal() const { return refusal_; }
    // The refusal's reason when there is one, else the first error message (empty when none).
    const std::string& reason() const { return refusal_ != TAVRIN_STATUS_OK ? refusal_reason_ : first_error_; }

    // The capture of the calling thread, or null.
    static OutcomeCapture* current();
    void note_error(const std::string& message);
    void note_refusal(tavrin_status_t kind, const std::string& message);

private:
    OutcomeCapture* previous_;
    tavrin_status_t refusal_ = TAVRIN_STATUS_OK;
    std::string refusal_reason_;
    std::string first_error_;
};

// Marks the calling thread's capture refused with `kind`, without a log line (for refusals that are
// not worth one, such as a busy engine).
void mark_refused(tavrin_status_t kind, const std::string& reason);

// Logs the reason at error level and marks the calling thread's capture refused with `kind`.
void refuse(tavrin_status_t kind, const char* file, int line, const char* fmt, ...) TAVRIN_PRINTF_FORMAT(4, 5);

}  // namespace tavrin

#define LOG_DEBUG(...) tavrin_log_printf(TAVRIN_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_VERBOSE(...) tavrin_log_printf(TAVRIN_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) tavrin_log_printf(TAVRIN_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) tavrin_log_printf(TAVRIN_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) tavrin_log_printf(TAVRIN_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
// A request the engine will not run: the reason is logged and becomes the call's answer.
#define REFUSE(kind, ...) tavrin::refuse(kind, __FILE__, __LINE__, __VA_ARGS__)
