// Host thread pool. parallel_for cuts [begin, end) into at most n_threads contiguous chunks of at
// least `grain` indices; the calling thread runs the first chunk, workers the others. The pool is
// not global: its owner installs it as the calling thread's executor for the duration of a call
// (ScopedExecutor). Without an executor, inside a chunk (nested call), or for fewer than two
// grains, the body runs inline on the calling thread. The first exception of a chunk reaches the
// caller after every chunk has finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tavrin {

class ParallelExecutor;

namespace detail {
inline thread_local ParallelExecutor* executor = nullptr;  // the thread's current executor, or null
inline thread_local bool active = false;                   // true while the thread runs a chunk or an inline body

[[noreturn]] void throw_bad_range();
}  // namespace detail

using ChunkFn = std::function<void(int64_t, int64_t)>;

class ParallelExecutor {
public:
    // n_threads below 2 gives a single-threaded executor that always runs inline. No thread is
    // started before the first call that needs it.
    explicit ParallelExecutor(int n_threads);
    ~ParallelExecutor();
    ParallelExecutor(const ParallelExecutor&) = delete;
    ParallelExecutor& operator=(const ParallelExecutor&) = delete;

    int n_threads() const { return n_threads_; }

    // Runs fn over [begin, end) in chunks; returns when all have finished.
    void run(int64_t begin, int64_t end, int64_t grain, const ChunkFn& fn);

    struct PoolState;
    struct WorkerSlot;

private:
    int n_threads_;
    std::unique_ptr<PoolState> state_;
};

// Installs an executor as the calling thread's current one and restores the previous on exit.
class ScopedExecutor {
public:
    explicit ScopedExecutor(ParallelExecutor* exec) : previous_(detail::executor) { detail::executor = exec; }
    ~ScopedExecutor() { detail::executor = previous_; }
    ScopedExecutor(const ScopedExecutor&) = delete;
    ScopedExecutor& operator=(const ScopedExecutor&) = delete;

private:
    ParallelExecutor* previous_;
};

namespace detail {
template <typename Fn>
void run_inline(int64_t begin, int64_t end, Fn& fn) {
    struct Restore {
        bool saved;
        ~Restore() { active = saved; }
    } restore{active};
    active = true;
    fn(begin, end);
}
}  // namespace detail

template <typename Fn>
void parallel_for(int64_t begin, int64_t end, int64_t grain, Fn&& fn) {
    if (begin < 0 || grain < 1) {
        detail::throw_bad_range();
    }
    if (begin >= end) {
        return;
    }
    ParallelExecutor* exec = detail::executor;
    if (!detail::active && exec != nullptr && exec->n_threads() > 1 && (end - begin) / grain > 1) {
        exec->run(begin, end, grain, ChunkFn(std::ref(fn)));
        return;
    }
    detail::run_inline(begin, end, fn);
}

}  // namespace tavrin
