// The compact form of a conditioning sequence that splices reference images between text runs:
// the lengths of the text runs and the merged vision grid of each image between them. Written by
// conditioners (and by loaders of externally computed rows), read by the networks that lay out
// their token sequence from it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct ConditionImageLayout {
    std::vector<int64_t> text_runs;                        // lengths of the text runs around the images
    std::vector<std::pair<int64_t, int64_t>> image_grids;  // merged height, merged width per image
};
