// stb_image and stb_image_resize, built once for the front end. Files are read by the caller, so
// stb's own file functions are left out.
#include "common/stb_support.h"

#include <cstdint>
#include <cstdlib>

namespace {
thread_local size_t t_allocation_limit = SIZE_MAX;

void* limited_malloc(size_t size) {
    return size <= t_allocation_limit ? std::malloc(size) : nullptr;
}

void* limited_realloc(void* p, size_t size) {
    return size <= t_allocation_limit ? std::realloc(p, size) : nullptr;
}
}  // namespace

StbAllocationLimit::StbAllocationLimit(size_t max_bytes) : previous_(t_allocation_limit) {
    t_allocation_limit = max_bytes;
}

StbAllocationLimit::~StbAllocationLimit() {
    t_allocation_limit = previous_;
}

#define STBI_MALLOC(size) limited_malloc(size)
#define STBI_REALLOC(p, size) limited_realloc(p, size)
#define STBI_FREE(p) std::free(p)
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include "stb_image_resize.h"
