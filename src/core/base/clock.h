#pragma once

#include <chrono>
#include <cstdint>

namespace tavrin {

// Milliseconds on the monotonic clock, for the "taking %.2fs" lines of long stages.
inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline float seconds_since(int64_t start_ms) {
    return static_cast<float>(now_ms() - start_ms) / 1000.0f;
}

}  // namespace tavrin
