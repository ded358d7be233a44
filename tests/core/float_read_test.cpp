// Checked float reads and the pool of float arrays: files of many sizes (inside one chunk, across
// chunk boundaries, large enough for several threads and for streaming stores) read into aligned
// and misaligned destinations compare equal to the bytes written; a non-finite value anywhere, the
// extreme finite values and a short file; the pool's reuse, bounds and concurrent use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/base/float_read.h"

namespace {

namespace fs = std::filesystem;
using tavrin::F32ReadStatus;

class TempFile {
public:
    explicit TempFile(const std::vector<float>& values) {
        path_ = (fs::temp_directory_path() /
                 ("tavrin-float-read-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                    .string();
        FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(values.data(), sizeof(float), values.size(), f);
        std::fclose(f);
        fd_ = ::open(path_.c_str(), O_RDWR);
    }
    ~TempFile() {
        ::close(fd_);
        std::remove(path_.c_str());
    }
    int fd() const { return fd_; }
    void poke(size_t at, float value) const {
        ASSERT_EQ(::pwrite(fd_, &value, sizeof(value), (off_t)(at * sizeof(float))), (ssize_t)sizeof(value));
    }

private:
    static inline int counter_ = 0;
    std::string path_;
    int fd_ = -1;
};

std::vector<float> pattern(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)((i * 2654435761u) % 100003) * 1e-3f - 50.0f;
    }
    return v;
}

TEST(FloatRead, ReadsEveryByteIntoAnyDestination) {
    // Floats: one, a partial chunk, a chunk boundary plus an odd tail, two threads (16 MiB), four
    // threads with streaming stores (40 MiB).
    for (size_t n : {size_t{1}, size_t{1000}, size_t{65536 + 3}, size_t{4} << 20, size_t{10} << 20}) {
        const std::vector<float> values = pattern(n);
        const TempFile file(values);
        for (size_t skew : {0, 1, 3}) {  // destination 0, 4 and 12 bytes past the allocation's start
            SCOPED_TRACE(std::to_string(n) + " floats, skew " + std::to_string(skew));
            std::vector<float> out(n + skew, -1.0f);
            ASSERT_EQ(tavrin::read_finite_f32(file.fd(), out.data() + skew, n, 4), F32ReadStatus::ok);
            EXPECT_EQ(std::memcmp(out.data() + skew, values.data(), n * sizeof(float)), 0);
            for (size_t i = 0; i < skew; ++i) {
                EXPECT_EQ(out[i], -1.0f);
            }
        }
    }
}

TEST(FloatRead, FindsEveryNonFiniteValueAndPassesExtremeFiniteOnes) {
    const size_t n = size_t{10} << 20;  // streaming, several threads
    const float inf = std::numeric_limits<float>::infinity();
    uint32_t nan_bits = 0x7fc00001u, neg_nan_bits = 0xffffffffu;
    float nan, neg_nan;
    std::memcpy(&nan, &nan_bits, 4);
    std::memcpy(&neg_nan, &neg_nan_bits, 4);
    const struct {
        size_t at;
        float value;
        F32ReadStatus status;
    } cases[] = {
        {0, nan, F32ReadStatus::nonfinite},
        {n - 1, inf, F32ReadStatus::nonfinite},
        {65535, -inf, F32ReadStatus::nonfinite},  // the last float of the first chunk
        {65536, neg_nan, F32ReadStatus::nonfinite},
        {n / 2 + 1, std::numeric_limits<float>::max(), F32ReadStatus::ok},
        {n / 2 + 2, -std::numeric_limits<float>::max(), F32ReadStatus::ok},
        {7, std::numeric_limits<float>::denorm_min(), F32ReadStatus::ok},
        {8, -0.0f, F32ReadStatus::ok},
    };
    const std::vector<float> values = pattern(n);
    const TempFile file(values);
    std::vector<float> out(n + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE("value at " + std::to_string(c.at) + ": " + std::to_string(c.value));
        file.poke(c.at, c.value);
        EXPECT_EQ(tavrin::read_finite_f32(file.fd(), out.data(), n, 4), c.status);
        file.poke(c.at, values[c.at]);
        // The same value among 16 floats read into a destination 4 bytes off 16: the scalar edges.
        std::vector<float> slice(values.begin() + (std::ptrdiff_t)(c.at - c.at % 16),
                                 values.begin() + (std::ptrdiff_t)(c.at - c.at % 16 + 16));
        slice[c.at % 16] = c.value;
        const TempFile small(slice);
        EXPECT_EQ(tavrin::read_finite_f32(small.fd(), out.data() + 1, 16, 1), c.status);
    }
    EXPECT_EQ(tavrin::read_finite_f32(file.fd(), out.data(), n, 4), F32ReadStatus::ok);
}

TEST(FloatRead, ShortFileIsAShortRead) {
    const TempFile file(pattern(100000));
    std::vector<float> out(100001);
    EXPECT_EQ(tavrin::read_finite_f32(file.fd(), out.data(), 100001, 4), F32ReadStatus::short_read);
    EXPECT_EQ(tavrin::read_finite_f32(-1, out.data(), 10, 1), F32ReadStatus::short_read);
}

TEST(FloatRead, PrefaultKeepsContents) {
    std::vector<float> values = pattern(size_t{5} << 20);
    const std::vector<float> copy = values;
    tavrin::prefault_pages(values.data(), values.size() * sizeof(float), 4);
    EXPECT_EQ(values, copy);
    tavrin::prefault_pages(nullptr, 100, 4);
    tavrin::prefault_pages(values.data(), 10, 4);  // no whole page inside
}

TEST(FloatBufferPool, ReusesWithinBoundsAndFreesBeyond) {
    const size_t mib = size_t{1} << 20;
    tavrin::FloatBufferPool pool(3 * mib, mib);
    std::vector<float> a = pool.take(mib / 4, 2);  // 1 MiB
    ASSERT_EQ(a.size(), mib / 4);
    const float* storage = a.data();
    pool.give(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(pool.pooled_bytes(), mib);
    std::vector<float> b = pool.take(mib / 4 - 100, 2);  // smaller: the same storage, exact size
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.size(), mib / 4 - 100);
    EXPECT_EQ(pool.pooled_bytes(), 0u);
    pool.give(std::move(b));
    EXPECT_NE(pool.take(mib / 16, 1).data(), storage);  // under half the capacity: not handed a larger array
    std::vector<float> grown = pool.take(mib / 4, 1);   // regrown to its capacity
    EXPECT_EQ(grown.data(), storage);
    EXPECT_EQ(grown.size(), mib / 4);
    pool.give(std::move(grown));

    pool.give(std::vector<float>(mib / 8));  // under min_bytes: freed
    EXPECT_EQ(pool.pooled_bytes(), mib);
    pool.give(std::vector<float>(mib));  // over max_bytes: freed
    EXPECT_EQ(pool.pooled_bytes(), mib);
    pool.give(std::vector<float>(mib / 2));  // 2 MiB: fits beside the 1 MiB array
    EXPECT_EQ(pool.pooled_bytes(), 3 * mib);
    pool.give(std::vector<float>(mib / 2));  // the oldest (1 MiB) and then 2 MiB make room
    EXPECT_EQ(pool.pooled_bytes(), 2 * mib);
    EXPECT_NE(pool.take(mib / 4, 1).data(), storage);
    pool.clear();
    EXPECT_EQ(pool.pooled_bytes(), 0u);
    EXPECT_TRUE(pool.take(0, 1).empty());
}

TEST(FloatBufferPool, ConcurrentTakeAndGive) {
    const size_t mib = size_t{1} << 20;
    tavrin::FloatBufferPool pool(4 * mib, mib);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 50; ++i) {
                std::vector<float> v = pool.take(mib / 4 + (size_t)(t * 1000 + i), 1);
                v.front() = (float)t;
                v.back() = (float)i;
                pool.give(std::move(v));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_LE(pool.pooled_bytes(), 4 * mib);
}

}  // namespace
