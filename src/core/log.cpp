/*
 * Keeps the host's callbacks in process-wide variables and routes messages and progress to them. A
 * message is formatted, gets its origin attached in log_dispatch and goes to the log callback;
 * text from ggml joins the same path after its level is mapped. Progress goes to its callback when
 * one is set, and otherwise becomes a console bar. Each callback is stored next to a data pointer
 * that is handed back to the host unchanged, so the two must be set together.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Process-wide settings. They are plain values without a lock: the host sets them before work
// starts, or (the preview callback) under the lock that serialises calls into the engine.
namespace {
tavrin_log_cb_t g_log_cb = nullptr;
void* g_log_cb_data = nullptr;
tavrin_progress_cb_t g_progress_cb = nullptr;
void* g_progress_cb_data = nullptr;
tavrin_preview_cb_t g_preview_cb = nullptr;
void* g_preview_cb_data = nullptr;
preview_t g_preview_mode = PREVIEW_NONE;
int32_t g_preview_interval = 1;
bool g_preview_denoised = true;
bool g_preview_noisy = false;
tavrin_preview_info_t g_preview_info = {0, 0};
tavrin_backend_eval_cb_t g_eval_cb = nullptr;
void* g_eval_cb_data = nullptr;

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    // The first vsnprintf consumes args, so a possible second pass needs its own copy, which must
    // be ended on each way out.
    va_copy(copy, args);
    char buffer[128];
    const int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    // n doesn't count the terminator, so 127 characters still fit the 128-byte buffer, while 128
    // take the second pass into a string of the exact size.
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        out.assign(buffer, static_cast<size_t>(n));
        va_end(copy);
        return out;
    }
    out.resize(static_cast<size_t>(n));
    // The extra byte in the size is for the terminator, which lands on the string's own null
    // position.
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
    // A backslash is looked for only when the path has no slash, so "src/core/log.cpp" gives
    // "log.cpp" and a path without separators comes back whole. The result points into the
    // argument and lives no longer than it does.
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
    // The local copy makes the pointer that was tested the same one that is called below.
    tavrin_log_cb_t cb = g_log_cb;
    if (cb == nullptr) {
        return;
    }
    // Trailing line ends are removed first so that each record closes with exactly one newline:
    // "loaded\r\n" from ggml becomes "ggml: loaded\n". Line breaks inside the message stay.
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
    // The text belongs to this call, so a callback that wants to keep it must copy it.
    cb(level, text.c_str(), g_log_cb_data);
}

void tavrin_log_printf(tavrin_log_level_t level, const char* file, int line, const char* fmt, ...) {
    if (g_log_cb == nullptr) {
        return;  // nothing would be printed: skip the formatting
    }
    va_list args;
    va_start(args, fmt);
    const std::string message = vformat(fmt, args);
    va_end(args);
    log_dispatch(level, tavrin_format("%s:%d", base_name(file), line), message);
}

extern "C" {

void tavrin_ggml_log_callback(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    // Levels without a case of their own, debug among them, are passed on as verbose.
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

void tavrin_set_progress_callback(tavrin_progress_cb_t cb, void* data) {
    g_progress_cb = cb;
    g_progress_cb_data = data;
}

void tavrin_set_preview_callback(tavrin_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                                 void* data) {
    // Installing a callback, even the same one again, restarts the pass count at zero.
    g_preview_info = {0, 0};
    g_preview_cb = cb;
    g_preview_cb_data = data;
    g_preview_mode = mode;
    // Readers compute "step % interval": an interval below 1 would divide by zero later.
    g_preview_interval = interval < 1 ? 1 : interval;
    g_preview_denoised = denoised;
    g_preview_noisy = noisy;
}

void tavrin_set_backend_eval_callback(tavrin_backend_eval_cb_t cb, void* data) {
    g_eval_cb = cb;
    g_eval_cb_data = data;
}

void tavrin_begin_preview_pass(int pass_id) {
    if (g_preview_cb == nullptr) {
        return;
    }
    // Passes are counted only while a callback is installed, so the count covers what the present
    // callback could have seen.
    g_preview_info.pass_count += 1;
    g_preview_info.pass_id = pass_id;
}

tavrin_preview_info_t tavrin_get_preview_info(void) {
    return g_preview_info;
}
tavrin_preview_cb_t tavrin_get_preview_callback(void) {
    return g_preview_cb;
}
void* tavrin_get_preview_callback_data(void) {
    return g_preview_cb_data;
}
preview_t tavrin_get_preview_mode(void) {
    return g_preview_mode;
}
int tavrin_get_preview_interval(void) {
    return g_preview_interval;
}
bool tavrin_should_preview_denoised(void) {
    return g_preview_denoised;
}
bool tavrin_should_preview_noisy(void) {
    return g_preview_noisy;
}
tavrin_progress_cb_t tavrin_get_progress_callback(void) {
    return g_progress_cb;
}
void* tavrin_get_progress_callback_data(void) {
    return g_progress_cb_data;
}
tavrin_backend_eval_cb_t tavrin_get_backend_eval_callback(void) {
    return g_eval_cb;
}
void* tavrin_get_backend_eval_callback_data(void) {
    return g_eval_cb_data;
}

}  // extern "C"

std::string format_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head) {
    std::string bar = "  |";
    // The number of the cell at the front of the bar, truncated: step 10 of 20 gives 25, so cells
    // 0 to 24 are filled, cell 25 holds the arrow head and the rest are blank. At the last step it
    // is 50, past the final cell, which fills the whole bar without an arrow. A total below 1
    // gives 0 instead of dividing by zero.
    const int current = steps >= 1 ? static_cast<int>(static_cast<float>(step) * 50.0f / static_cast<float>(steps)) : 0;
    for (int i = 0; i < 50; ++i) {
        if (i > current) {
            bar += ' ';
        } else if (arrow_head && i == current && i != 49) {
            bar += '>';
        } else {
            bar += fill;
        }
    }
    bar += "|";
    // The carriage return overwrites the previous line and the escape sequence clears what a
    // longer one left behind. Only the final step adds a newline, so later output starts below the
    // bar.
    return tavrin_format("\r%s %i/%i - %s\033[K%s", bar.c_str(), step, steps, suffix.c_str(),
                         step == steps ? "\n" : "");
}

void print_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head) {
    const std::string line = format_progress_bar(step, steps, suffix, fill, arrow_head);
    std::fputs(line.c_str(), stdout);
    // Before the last step the line has no newline, so without the flush a line-buffered terminal
    // could hold it back.
    std::fflush(stdout);
}

void pretty_progress(int step, int steps, float time) {
    if (g_progress_cb != nullptr) {
        g_progress_cb(step, steps, time, g_progress_cb_data);
        return;
    }
    // Step 0 draws no bar, though a progress callback does receive it.
    if (step == 0) {
        return;
    }
    float value = time;
    const char* unit = "s/it";
    // Fast steps read better as a rate: 0.25 seconds shows as 4.00it/s, while 2.5 shows as
    // 2.50s/it. A time of zero keeps the seconds form, which avoids the division.
    if (time > 0.0f && time < 1.0f) {
        value = 1.0f / time;
        unit = "it/s";
    }
    print_progress_bar(step, steps, tavrin_format("%.2f%s", value, unit), '=', true);
}

void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds) {
    if (g_progress_cb != nullptr) {
        // The callback expects time per step, while seconds covers all steps so far. The small
        // term keeps step 0 from dividing by zero and hardly changes later values.
        g_progress_cb(step, steps, seconds / (static_cast<float>(step) + 1e-6f), g_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    std::string suffix;
    if (seconds > 0) {
        // Units are binary: 3221225472 bytes in 2 seconds are 1536 MB/s, which is at least 1024
        // and so prints as 1.50GB/s.
        const double rate = static_cast<double>(bytes) / seconds / 1048576.0;
        suffix = rate >= 1024.0 ? tavrin_format("%.2fGB/s", rate / 1024.0) : tavrin_format("%.2fMB/s", rate);
    } else {
        suffix = tavrin_format("%.2fMB/s", 0.0);
    }
    print_progress_bar(step, steps, suffix, '#', false);
}
