// Byte sums of memory (budgets, reservations, cache sizes) saturate at SIZE_MAX instead of wrapping.
#pragma once

#include <cstddef>
#include <limits>

namespace tavrin {

inline size_t saturating_add(size_t a, size_t b) {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

}  // namespace tavrin
