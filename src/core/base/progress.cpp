/*
 * Turns step counts into a callback call or a text bar on standard output. Both reporting
 * functions try the callback first and return after calling it, so a bar is built only when none
 * is set. Step 0 reaches the callback but draws no bar.
 */
#include "core/base/progress.h"

#include <cstdio>

#include "core/base/log.h"

// The progress callback is a plain setting without a lock: the host installs it before work starts.
namespace {
tavrin_progress_cb_t g_progress_cb = nullptr;
void* g_progress_cb_data = nullptr;
}  // namespace

extern "C" {

void tavrin_set_progress_callback(tavrin_progress_cb_t cb, void* data) {
    g_progress_cb = cb;
    g_progress_cb_data = data;
}

tavrin_progress_cb_t tavrin_get_progress_callback(void) {
    return g_progress_cb;
}

void* tavrin_get_progress_callback_data(void) {
    return g_progress_cb_data;
}

}  // extern "C"

std::string format_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head) {
    std::string bar = "  |";
    // Step 10 of 20 gives 25: cells 0 to 24 are filled and cell 25 takes the head. At the last
    // step it is 50, past every cell, so all are filled.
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
    // The erase code clears what a longer previous line left behind; only the final step ends the
    // line.
    return tavrin_format("\r%s %i/%i - %s\033[K%s", bar.c_str(), step, steps, suffix.c_str(),
                         step == steps ? "\n" : "");
}

void print_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head) {
    const std::string line = format_progress_bar(step, steps, suffix, fill, arrow_head);
    std::fputs(line.c_str(), stdout);
    // Without a newline, buffered output could stay invisible until later.
    std::fflush(stdout);
}

void pretty_progress(int step, int steps, float time) {
    if (g_progress_cb != nullptr) {
        g_progress_cb(step, steps, time, g_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    float value = time;
    const char* unit = "s/it";
    // 0.25 s becomes 4.00it/s; a zero time stays in s/it and is never divided by.
    if (time > 0.0f && time < 1.0f) {
        value = 1.0f / time;
        unit = "it/s";
    }
    print_progress_bar(step, steps, tavrin_format("%.2f%s", value, unit), '=', true);
}

void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds) {
    if (g_progress_cb != nullptr) {
        // The small term keeps step 0 from dividing by zero.
        g_progress_cb(step, steps, seconds / (static_cast<float>(step) + 1e-6f), g_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    std::string suffix;
    if (seconds > 0) {
        // 3 GiB in 2 s gives 1536, shown as 1.50GB/s.
        const double rate = static_cast<double>(bytes) / seconds / 1048576.0;
        suffix = rate >= 1024.0 ? tavrin_format("%.2fGB/s", rate / 1024.0) : tavrin_format("%.2fMB/s", rate);
    } else {
        suffix = tavrin_format("%.2fMB/s", 0.0);
    }
    print_progress_bar(step, steps, suffix, '#', false);
}
