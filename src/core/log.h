// The core log function and the process-wide hooks through which the engine talks to its host:
// log, progress, preview and backend-evaluation callbacks. Core code never writes to the console
// itself (the default progress bar is the one exception); every message becomes one text record
// for the installed log callback, and is dropped when there is none. Level filtering belongs to
// the front end's printer.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "tavrin.h"

#if defined(__GNUC__)
#define TAVRIN_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TAVRIN_PRINTF_FORMAT(fmt_index, first_arg)
#endif

extern "C" {
typedef bool (*tavrin_backend_eval_cb_t)(struct ggml_tensor* t, bool ask, void* data);

void tavrin_set_backend_eval_callback(tavrin_backend_eval_cb_t cb, void* data);
tavrin_backend_eval_cb_t tavrin_get_backend_eval_callback(void);
void* tavrin_get_backend_eval_callback_data(void);

// ggml's log hook: install with ggml_log_set(tavrin_ggml_log_callback, nullptr).
void tavrin_ggml_log_callback(enum ggml_log_level level, const char* text, void* user_data);
}

// printf-style formatting into a std::string; the empty string when formatting fails.
std::string tavrin_format(const char* fmt, ...) TAVRIN_PRINTF_FORMAT(1, 2);

// Formats one core message and hands it to the log callback with the source location appended.
void tavrin_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...)
    TAVRIN_PRINTF_FORMAT(4, 5);

// Builds the log record: "<message> --- <origin>\n", or "ggml: <message>\n" when origin is "ggml".
void log_dispatch(tavrin_log_level_t level, const std::string& origin, const std::string& message);

// True when a log callback is installed (lets callers skip building expensive messages).
bool tavrin_log_enabled();

#define LOG_DEBUG(...) tavrin_log_printf(TAVRIN_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_VERBOSE(...) tavrin_log_printf(TAVRIN_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) tavrin_log_printf(TAVRIN_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) tavrin_log_printf(TAVRIN_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) tavrin_log_printf(TAVRIN_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// Sampling progress: to the progress callback, else a console bar with "it/s" or "s/it".
void pretty_progress(int step, int steps, float time);
// Loading progress: to the progress callback (seconds per step), else a console bar in MB/s or GB/s.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds);
// One 50-cell bar line on standard output, rewritten in place ("\r" ... "\033[K").
void print_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head);
// The bar line print_progress_bar writes, without printing it.
std::string format_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head);
