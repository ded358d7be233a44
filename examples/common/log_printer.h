// The front end's log printer. Front-end code logs with the FE_LOG_* macros; the engine's messages
// reach log_print through the log callback the server installs. Messages below the minimum level
// are dropped; errors go to standard error, everything else to standard output.
#pragma once

#include <string>

#include "tavrin.h"

#if defined(__GNUC__)
#define FE_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define FE_PRINTF_FORMAT(fmt_index, first_arg)
#endif

// Process-wide minimum level of example_log_printf (info by default) and colour switch (off by
// default). Plain globals: written on the main thread before other threads start, then only read.
extern tavrin_log_level_t log_level;
extern bool log_color;

// Writes "[<tag>] " (coloured when asked) and the text to the level's stream, flushing both. Nothing
// for a null text or a level below the minimum; levels outside 0..4 print the tag "?".
void log_print(tavrin_log_level_t level, const char* text, tavrin_log_level_t min_level, bool color);

// Formats the message (cut at 4096 bytes), strips trailing line breaks, appends " --- <file>:<line>"
// and prints it with log_level and log_color.
void example_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...)
    FE_PRINTF_FORMAT(4, 5);

const char* log_level_name(tavrin_log_level_t level);  // "debug" ... "error", "unknown"
// Exact, case-sensitive level names; false (and `level` untouched) for anything else.
bool parse_log_level(const std::string& text, tavrin_log_level_t& level);

// The part after the last '/', else after the last '\\', else the whole path.
std::string path_basename(const std::string& path);

#define FE_LOG_DEBUG(...) example_log_printf(TAVRIN_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define FE_LOG_VERBOSE(...) example_log_printf(TAVRIN_LOG_VERBOSE, __FILE__, __LINE__, __VA_ARGS__)
#define FE_LOG_INFO(...) example_log_printf(TAVRIN_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define FE_LOG_WARN(...) example_log_printf(TAVRIN_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define FE_LOG_ERROR(...) example_log_printf(TAVRIN_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
