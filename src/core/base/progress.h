// Progress reports of long host work (sampling steps, weight loading): to the progress callback
// installed through the C interface (tavrin_set_progress_callback), else a console bar on standard
// output, the one place where core code prints.
#pragma once

#include <cstdint>
#include <string>

#include "tavrin.h"

// Sampling progress: to the progress callback, else a console bar with "it/s" or "s/it".
void pretty_progress(int step, int steps, float time);
// Loading progress: to the progress callback (seconds per step), else a console bar in MB/s or GB/s.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds);
// One 50-cell bar line on standard output, rewritten in place ("\r" ... "\033[K").
void print_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head);
// The bar line print_progress_bar writes, without printing it.
std::string format_progress_bar(int step, int steps, const std::string& suffix, char fill, bool arrow_head);
