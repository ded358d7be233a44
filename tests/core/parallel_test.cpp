/*
 * Checks how parallel_for splits a range into chunks and on which threads they run, including
 * inline, nested, failing and concurrent calls. A test chooses the executor by opening a
 * ScopedExecutor around the call instead of passing it as an argument. The geometry and inline
 * tests go through record_chunks, which turns one call into a sorted list of chunks; the others
 * count work in atomics, because their bodies may run on several threads at once.
 */
#include "core/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using tavrin::ParallelExecutor;
using tavrin::ScopedExecutor;

namespace {
struct Chunk {
    int64_t begin, end;
    std::thread::id thread;
};

// Runs one parallel_for under exec, which may be null, and returns its chunks sorted by begin. The
// sort is needed because chunks may finish in any order, and the mutex because several threads may
// append to the vector at once.
std::vector<Chunk> record_chunks(ParallelExecutor* exec, int64_t begin, int64_t end, int64_t grain) {
    ScopedExecutor scope(exec);
    std::mutex m;
    std::vector<Chunk> chunks;
    tavrin::parallel_for(begin, end, grain, [&](int64_t b, int64_t e) {
        std::lock_guard<std::mutex> lock(m);
        chunks.push_back({b, e, std::this_thread::get_id()});
    });
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.begin < b.begin; });
    return chunks;
}
}  // namespace

TEST(Parallel, ChunkGeometry) {
    ParallelExecutor exec(8);
    struct Case {
        int64_t begin, end, grain;
        std::vector<std::pair<int64_t, int64_t>> expected;
    };
    // The chunk count is the range divided by the grain, rounded down and capped at the thread
    // count. For 0..10 with grain 3 that is 3 chunks of 4, 3 and 3. For 5..105 with grain 10 it
    // would be 10, capped at 8; 100 / 8 is 12 with 4 left over, so four chunks of 13 come before
    // four of 12.
    const std::vector<Case> cases = {
        {0, 10, 3, {{0, 4}, {4, 7}, {7, 10}}},  // three chunks, first ones longer
        {0, 5, 3, {{0, 5}}},                    // fewer than two grains: inline
        {5, 105, 10, {{5, 18}, {18, 31}, {31, 44}, {44, 57}, {57, 69}, {69, 81}, {81, 93}, {93, 105}}},
        {3, 3, 1, {}},  // empty range calls nothing
    };
    for (const auto& c : cases) {
        const auto chunks = record_chunks(&exec, c.begin, c.end, c.grain);
        // The sizes must match before the loop indexes both lists, hence the assertion that leaves
        // the test.
        ASSERT_EQ(chunks.size(), c.expected.size()) << c.begin << ".." << c.end;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].begin, c.expected[i].first);
            EXPECT_EQ(chunks[i].end, c.expected[i].second);
        }
    }
    // The calling thread runs the first chunk.
    const auto chunks = record_chunks(&exec, 0, 10, 3);
    EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
}

TEST(Parallel, InlineWithoutExecutorOrWithOneThread) {
    // Thread counts below one become one. With one thread the range stays a single chunk on the
    // caller, although a grain of 1 would allow a thousand.
    for (int threads : {0, -3, 1}) {
        ParallelExecutor exec(threads);
        EXPECT_EQ(exec.n_threads(), 1);
        const auto chunks = record_chunks(&exec, 0, 1000, 1);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
    }
    const auto none = record_chunks(nullptr, 0, 1000, 1);
    ASSERT_EQ(none.size(), 1u);
}

TEST(Parallel, BadArgumentsThrowBeforeWork) {
    bool called = false;
    auto body = [&](int64_t, int64_t) { called = true; };
    // The first pair has a zero grain, the second a negative begin; both must throw the same
    // message before the body runs.
    for (auto [b, g] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {-1, 1}}) {
        try {
            tavrin::parallel_for(b, 10, g, body);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "parallel_for requires begin >= 0 and grain_size > 0");
        }
    }
    EXPECT_FALSE(called);
}

TEST(Parallel, NestedCallsRunInlineOnTheSameThread) {
    ParallelExecutor exec(4);
    ScopedExecutor scope(&exec);
    std::atomic<int> mismatches{0};
    std::atomic<int64_t> total{0};
    tavrin::parallel_for(0, 4, 1, [&](int64_t b, int64_t e) {
        const auto outer = std::this_thread::get_id();
        for (int64_t i = b; i < e; ++i) {
            // A plain int is enough here because the inner call has to stay on this thread. If it
            // were spread over the pool, the count would race as well as be wrong.
            int inner_chunks = 0;
            tavrin::parallel_for(0, 1000, 1, [&](int64_t ib, int64_t ie) {
                ++inner_chunks;
                if (std::this_thread::get_id() != outer)
                    ++mismatches;
                total += ie - ib;
            });
            if (inner_chunks != 1)
                ++mismatches;
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
    // Four outer indices each cover an inner range of 1000.
    EXPECT_EQ(total.load(), 4000);
}

TEST(Parallel, FirstExceptionReachesCallerAfterAllChunks) {
    ParallelExecutor exec(3);
    ScopedExecutor scope(&exec);
    std::atomic<bool> middle_ran{false};
    try {
        // Three threads and a grain of 1 give one index per chunk. Chunks 0 and 2 both throw, and
        // either may be first, so both messages are accepted below.
        tavrin::parallel_for(0, 3, 1, [&](int64_t b, int64_t) {
            if (b == 1) {
                middle_ran = true;
                return;
            }
            throw std::runtime_error("chunk " + std::to_string(b));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "chunk 0" || what == "chunk 2") << what;
    }
    EXPECT_TRUE(middle_ran.load());

    // The pool stays usable after a failed call.
    std::atomic<int64_t> sum{0};
    tavrin::parallel_for(0, 300, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            sum += i;
    });
    EXPECT_EQ(sum.load(), 299 * 300 / 2);
}

TEST(Parallel, ConcurrentCallersShareOneExecutor) {
    ParallelExecutor exec(4);
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // Each caller thread opens its own scope on the shared executor. The sum does not depend
        // on how a call is split, as the chunk lengths of one call add up to 1000.
        callers.emplace_back([&] {
            ScopedExecutor scope(&exec);
            for (int rep = 0; rep < 50; ++rep) {
                tavrin::parallel_for(0, 1000, 10, [&](int64_t b, int64_t e) { sum += e - b; });
            }
        });
    }
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(sum.load(), 4 * 50 * 1000);
}

// Scopes nest like a stack: the current executor goes from null to a, to b, back to a and back to
// null.
TEST(Parallel, ScopedExecutorRestoresPrevious) {
    ParallelExecutor a(2), b(2);
    EXPECT_EQ(tavrin::detail::executor, nullptr);
    {
        ScopedExecutor sa(&a);
        {
            ScopedExecutor sb(&b);
            EXPECT_EQ(tavrin::detail::executor, &b);
        }
        EXPECT_EQ(tavrin::detail::executor, &a);
    }
    EXPECT_EQ(tavrin::detail::executor, nullptr);
}
