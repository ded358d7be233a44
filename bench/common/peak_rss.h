// The process's peak resident memory so far, in MiB: benchmarks print it as a counter (run one
// benchmark per process to read its own peak).
#pragma once

#include <sys/resource.h>

namespace tavrin_bench {

inline double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace tavrin_bench
