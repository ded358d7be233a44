#include "core/base/float_read.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/base/files.h"
#include "core/base/parallel.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace tavrin {

namespace {

constexpr size_t kPage = 4096;
// The unit of reading: small enough to stay in a core's L2 cache between the kernel's copy into it,
// the check and the copy out.
constexpr size_t kChunkBytes = size_t{256} << 10;
// Below this much work per thread, the threads cost more than they save.
constexpr size_t kMinBytesPerThread = size_t{8} << 20;
// Reads at least this large bypass the cache on the way to their destination (it would not hold
// them anyway).
constexpr size_t kStreamBytes = size_t{32} << 20;

int threads_for(size_t bytes, int threads) {
    return (int)std::clamp<size_t>(bytes / kMinBytesPerThread, 1, (size_t)std::max(threads, 1));
}

// Runs worker(i) for i in [0, n) on n threads (the calling thread among them). The threads are the
// process's own team for these reads, started on first use and kept: a thread started for one read
// would begin on its parent's core and often stay there for all of a read this short, and the
// threads of a team already spread over the cores stay spread. One call runs on the team at a time.
template <typename Fn>
void on_threads(int n, Fn&& worker) {
    if (n <= 1) {
        worker(0);
        return;
    }
    static ParallelExecutor executor((int)std::max(2u, std::thread::hardware_concurrency()));
    ScopedExecutor scope(&executor);
    parallel_for(0, n, 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            worker((int)i);
        }
    });
}

// Adding one to an exponent of all ones (an infinity or a NaN) carries into the sign bit, and into
// nothing else for any other exponent: the sign bit of the OR of such sums flags a non-finite value.
constexpr uint32_t kExponent = 0x7f800000u, kExponentOne = 0x00800000u, kSign = 0x80000000u;

inline uint32_t copy_word(unsigned char* dst, const unsigned char* src) {
    uint32_t word;
    std::memcpy(&word, src, sizeof(word));
    std::memcpy(dst, &word, sizeof(word));
    return (word & kExponent) + kExponentOne;
}

#if defined(__x86_64__)
// Copies `size` bytes (a multiple of 4) from the chunk buffer to dst; true when every 32-bit word
// is finite. Large reads go around the cache with streaming stores (the destination is not read
// again soon, and a store that misses the cache would first read the line it overwrites). The copy
// is the program's own: the C library's copy of this size, like the kernel's, runs at half speed
// when the destination sits 16 bytes off a 32-byte boundary, as large allocations do.
__attribute__((target("avx2"))) bool copy_finite_avx2(unsigned char* dst, const unsigned char* src, size_t size,
                                                      bool stream) {
    uint32_t carry = 0;
    size_t i = 0;
    for (; i + 4 <= size && ((uintptr_t)(dst + i) & 31) != 0; i += 4) {
        carry |= copy_word(dst + i, src + i);
    }
    const __m256i exponent = _mm256_set1_epi32((int)kExponent), one = _mm256_set1_epi32((int)kExponentOne);
    __m256i acc = _mm256_setzero_si256();
    for (; i + 128 <= size; i += 128) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32 * k));
            acc = _mm256_or_si256(acc, _mm256_add_epi32(_mm256_and_si256(v[k], exponent), one));
        }
        for (int k = 0; k < 4; ++k) {
            __m256i* out = reinterpret_cast<__m256i*>(dst + i + 32 * k);
            stream ? _mm256_stream_si256(out, v[k]) : _mm256_store_si256(out, v[k]);
        }
    }
    if (stream) {
        _mm_sfence();
    }
    carry |= _mm256_movemask_ps(_mm256_castsi256_ps(acc)) != 0 ? kSign : 0u;
    for (; i + 4 <= size; i += 4) {
        carry |= copy_word(dst + i, src + i);
    }
    return (carry & kSign) == 0;
}
#endif

// The copy and check of a chunk: with AVX2 where the processor has it, else word by word (the
// same code as the vector loop's edges).
bool copy_finite(unsigned char* dst, const unsigned char* src, size_t size, bool stream) {
#if defined(__x86_64__)
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (avx2) {
        return copy_finite_avx2(dst, src, size, stream);
    }
#endif
    uint32_t carry = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        carry |= copy_word(dst + i, src + i);
    }
    return (carry & kSign) == 0;
}

struct PageAlignedDelete {
    void operator()(unsigned char* p) const { ::operator delete(p, std::align_val_t(kPage)); }
};

}  // namespace

void prefault_pages(void* data, size_t bytes, int threads) {
    const uintptr_t begin = ((uintptr_t)data + kPage - 1) & ~(uintptr_t)(kPage - 1);
    const uintptr_t end = ((uintptr_t)data + bytes) & ~(uintptr_t)(kPage - 1);
    if (data == nullptr || end <= begin) {
        return;
    }
    const size_t pages = (end - begin) / kPage;
    const int n = threads_for(end - begin, threads);
    on_threads(n, [&](int i) {
        const size_t first = pages * (size_t)i / (size_t)n, last = pages * (size_t)(i + 1) / (size_t)n;
        if (last > first) {
            // A kernel without MADV_POPULATE_WRITE refuses it; the pages then fault in on first use.
            (void)::madvise((void*)(begin + first * kPage), (last - first) * kPage, MADV_POPULATE_WRITE);
        }
    });
}

F32ReadStatus read_finite_f32(int fd, float* dst, size_t count, int threads) {
    const size_t bytes = count * sizeof(float);
    const size_t chunks = (bytes + kChunkBytes - 1) / kChunkBytes;
    const bool stream = bytes >= kStreamBytes;
    std::atomic<size_t> next{0};
    std::atomic<bool> short_read{false}, nonfinite{false};
    on_threads(threads_for(bytes, threads), [&](int) {
        std::unique_ptr<unsigned char, PageAlignedDelete> buffer(
            static_cast<unsigned char*>(::operator new(kChunkBytes, std::align_val_t(kPage))));
        for (;;) {
            const size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks || short_read.load(std::memory_order_relaxed) ||
                nonfinite.load(std::memory_order_relaxed)) {
                return;
            }
            const size_t offset = c * kChunkBytes, size = std::min(kChunkBytes, bytes - offset);
            if (!pread_exactly(fd, buffer.get(), size, offset)) {
                short_read.store(true, std::memory_order_relaxed);
                return;
            }
            if (!copy_finite(reinterpret_cast<unsigned char*>(dst) + offset, buffer.get(), size, stream)) {
                nonfinite.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    if (short_read.load()) {
        return F32ReadStatus::short_read;
    }
    return nonfinite.load() ? F32ReadStatus::nonfinite : F32ReadStatus::ok;
}

std::vector<float> FloatBufferPool::take(size_t n, int threads) {
    if (n == 0) {
        return {};
    }
    std::vector<float> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The smallest pooled array that holds n elements without being more than twice as large.
        auto best = pooled_.end();
        for (auto it = pooled_.begin(); it != pooled_.end(); ++it) {
            if (it->capacity() >= n && it->capacity() / 2 <= n &&
                (best == pooled_.end() || it->capacity() < best->capacity())) {
                best = it;
            }
        }
        if (best != pooled_.end()) {
            pooled_bytes_ -= best->capacity() * sizeof(float);
            out = std::move(*best);
            pooled_.erase(best);
        }
    }
    if (out.capacity() == 0) {
        out.reserve(n);
        prefault_pages(out.data(), n * sizeof(float), threads);
    }
    out.resize(n);
    return out;
}

void FloatBufferPool::give(std::vector<float>&& values) {
    std::vector<float> kept = std::move(values);
    values.clear();
    const size_t bytes = kept.capacity() * sizeof(float);
    if (bytes < min_bytes_ || bytes > max_bytes_) {
        return;  // freed here, outside the lock
    }
    std::vector<std::vector<float>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    while (pooled_bytes_ + bytes > max_bytes_) {
        pooled_bytes_ -= pooled_.front().capacity() * sizeof(float);
        dropped.push_back(std::move(pooled_.front()));
        pooled_.erase(pooled_.begin());
    }
    pooled_bytes_ += bytes;
    pooled_.push_back(std::move(kept));
}

size_t FloatBufferPool::pooled_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pooled_bytes_;
}

void FloatBufferPool::clear() {
    std::vector<std::vector<float>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(pooled_);
    pooled_bytes_ = 0;
}

}  // namespace tavrin
