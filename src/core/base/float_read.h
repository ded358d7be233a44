// Reading large arrays of floats from files into memory fast, and keeping such arrays for reuse.
//
// read_finite_f32 reads a file's bytes through a small buffer per thread that stays in the core's
// cache: each chunk is read by the kernel into that buffer, checked there for non-finite values and
// only then copied to its place. The bytes checked are therefore exactly the bytes stored, however
// the file changes meanwhile, and the kernel's copy always lands on a page-aligned buffer (a copy
// from the page cache to a destination 16 bytes off a 32-byte boundary, where large allocations
// start, runs at half speed on some processors).
//
// A fresh allocation costs more than the read itself: every 4 KiB page is faulted in and zeroed by
// the kernel. prefault_pages does that for a range on several threads at once; FloatBufferPool keeps
// a bounded number of bytes of arrays between uses so repeated reads pay for no fresh memory at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin {

// Faults in the whole pages inside [data, data + bytes) for writing on up to `threads` threads
// (MADV_POPULATE_WRITE); their contents do not change. Does nothing where the kernel lacks it.
void prefault_pages(void* data, size_t bytes, int threads);

enum class F32ReadStatus {
    ok,
    short_read,  // the file ended early or a read failed
    nonfinite,   // a value is an infinity or a NaN
};

// Reads `count` floats from offset 0 of `fd` (host byte order) into dst on up to `threads` threads,
// checking that every value is finite. On any status but ok, dst holds an unspecified mix of bytes.
F32ReadStatus read_finite_f32(int fd, float* dst, size_t count, int threads);

// A bounded, thread-safe pool of float arrays. take(n) hands out an array of exactly n elements,
// reusing a pooled one whose capacity fits (the smallest such) or allocating a fresh one with its
// pages faulted in on `threads` threads. The contents of a reused array are those of its last use:
// the caller overwrites every element before anything reads it. give() keeps an array while the
// pooled capacity stays within max_bytes (dropping the oldest arrays to make room) and frees it
// otherwise, as it does arrays smaller than min_bytes.
class FloatBufferPool {
public:
    FloatBufferPool(size_t max_bytes, size_t min_bytes) : max_bytes_(max_bytes), min_bytes_(min_bytes) {}
    FloatBufferPool(const FloatBufferPool&) = delete;
    FloatBufferPool& operator=(const FloatBufferPool&) = delete;

    std::vector<float> take(size_t n, int threads);
    void give(std::vector<float>&& values);
    size_t pooled_bytes() const;
    void clear();

private:
    const size_t max_bytes_;
    const size_t min_bytes_;
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> pooled_;  // oldest first
    size_t pooled_bytes_ = 0;
};

}  // namespace tavrin
