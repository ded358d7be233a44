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

#define LOG_DEBUG(...) tavrin_log_printf(TAVRIN_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_VERBOSE(...) tavrin_log_printf(TAVRIN_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) tavrin_log_printf(TAVRIN_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...) tavrin_log_printf(TAVRIN_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) tavrin_log_printf(TAVRIN_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
