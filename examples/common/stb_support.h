// The stb_image and stb_image_resize implementation lives in stb_support.cpp; this is its one
// addition: a per-thread cap on any single allocation the decoder makes, so a small file cannot
// make it inflate gigabytes (a PNG whose compressed data expands far past its declared size).
#pragma once

#include <cstddef>

// While alive, every allocation stb_image makes on this thread above `max_bytes` fails (the
// decoder then reports an error).
class StbAllocationLimit {
public:
    explicit StbAllocationLimit(size_t max_bytes);
    ~StbAllocationLimit();
    StbAllocationLimit(const StbAllocationLimit&) = delete;
    StbAllocationLimit& operator=(const StbAllocationLimit&) = delete;

private:
    size_t previous_;
};
