#include "core/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

namespace detail {
void throw_bad_range() {
    throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0");
}
}  // namespace detail

namespace {

// Host loops tend to come back to back (one element-wise operation after another). Waking a
// sleeping thread through the scheduler costs tens of microseconds, as much as a whole chunk of a
// mid-sized loop, so a worker between calls, and a caller waiting for its workers, first spin for
// a short while before they sleep.
constexpr auto kSpinBudget = std::chrono::microseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until pred() holds or the budget is spent; true when pred() held.
template <typename Pred>
bool spin_until(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (pred()) {
                return true;
            }
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
    }
}

}  // namespace

struct ParallelExecutor::WorkerSlot {
    std::condition_variable cv;
    std::thread thread;
    std::atomic<bool> ready{false};  // raised under the state mutex, read while spinning
};

struct ParallelExecutor::PoolState {
    ParallelExecutor* owner = nullptr;
    std::mutex call_mutex;  // one parallel call at a time on this executor
    // Guards stop and the publishing of a call record (workers read the record lock-free once
    // their ready flag is raised); sleeping workers and a waiting caller block on it.
    std::mutex state_mutex;
    std::condition_variable done;
    std::vector<std::unique_ptr<WorkerSlot>> workers;
    bool stop = false;
    std::atomic<int32_t> pending{0};  // worker chunks of the current call not yet finished
    int32_t n_chunks = 1;
    int64_t begin = 0;
    int64_t length = 0;
    const ChunkFn* fn = nullptr;
    std::exception_ptr first_error;

    // Chunk i of the current call: sizes differ by at most one, the first (length % n) are longer.
    void chunk_bounds(int32_t i, int64_t& lo, int64_t& hi) const {
        const int64_t q = length / n_chunks;
        const int64_t r = length % n_chunks;
        lo = begin + q * i + std::min<int64_t>(i, r);
        hi = lo + q + (i < r ? 1 : 0);
    }

    void execute_chunk(int32_t i) {
        ParallelExecutor* saved_exec = detail::executor;
        const bool saved_active = detail::active;
        detail::executor = owner;
        detail::active = true;
        try {
            int64_t lo = 0;
            int64_t hi = 0;
            chunk_bounds(i, lo, hi);
            (*fn)(lo, hi);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
        detail::executor = saved_exec;
        detail::active = saved_active;
    }

    // A worker waits for its ready flag: spinning first, then asleep on its condition variable.
    // The call record is published before the flag is raised (release), so a worker that sees the
    // flag while spinning needs no lock to run its chunk.
    static void worker_main(PoolState* state, WorkerSlot* slot, int32_t chunk_index) {
        for (;;) {
            if (!spin_until([slot] { return slot->ready.load(std::memory_order_acquire); })) {
                std::unique_lock<std::mutex> lock(state->state_mutex);
                slot->cv.wait(lock,
                              [state, slot] { return state->stop || slot->ready.load(std::memory_order_acquire); });
                if (state->stop) {
                    return;
                }
            }
            slot->ready.store(false, std::memory_order_relaxed);
            state->execute_chunk(chunk_index);
            if (state->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Under the mutex, so a caller between its check and its wait cannot miss this.
                std::lock_guard<std::mutex> lock(state->state_mutex);
                state->done.notify_all();
            }
        }
    }

    void dispatch_chunks(int64_t range_begin, int64_t range_end, int32_t n, const ChunkFn& chunk_fn) {
        std::lock_guard<std::mutex> call_lock(call_mutex);
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            while (static_cast<int32_t>(workers.size()) < n - 1) {
                auto slot = std::make_unique<WorkerSlot>();
                WorkerSlot* raw = slot.get();
                const int32_t chunk_index = static_cast<int32_t>(workers.size()) + 1;
                workers.push_back(std::move(slot));
                raw->thread = std::thread(&PoolState::worker_main, this, raw, chunk_index);
            }
            begin = range_begin;
            length = range_end - range_begin;
            pending = n - 1;
            n_chunks = n;
            fn = &chunk_fn;
            first_error = nullptr;
            for (int32_t w = 0; w < n - 1; ++w) {
                workers[static_cast<size_t>(w)]->ready.store(true, std::memory_order_release);
                workers[static_cast<size_t>(w)]->cv.notify_one();
            }
        }
        execute_chunk(0);
        // Acquire: seeing 0 makes every worker's writes (their outputs, first_error) visible.
        spin_until([this] { return pending.load(std::memory_order_acquire) == 0; });
        std::exception_ptr error;
        {
            std::unique_lock<std::mutex> lock(state_mutex);
            done.wait(lock, [this] { return pending.load(std::memory_order_acquire) == 0; });
            fn = nullptr;
            error = first_error;
            first_error = nullptr;
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

    ~PoolState() {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            stop = true;
            for (auto& w : workers) {
                w->cv.notify_all();
            }
        }
        for (auto& w : workers) {
            if (w->thread.joinable()) {
                w->thread.join();
            }
        }
    }
};

ParallelExecutor::ParallelExecutor(int n_threads)
    : n_threads_(n_threads < 2 ? 1 : n_threads), state_(std::make_unique<PoolState>()) {
    state_->owner = this;
}

ParallelExecutor::~ParallelExecutor() = default;

void ParallelExecutor::run(int64_t begin, int64_t end, int64_t grain, const ChunkFn& fn) {
    if (begin < 0 || grain < 1) {
        detail::throw_bad_range();
    }
    if (begin >= end) {
        return;
    }
    const int64_t chunks = std::min<int64_t>((end - begin) / grain, n_threads_);
    if (!detail::active && chunks > 1) {
        state_->dispatch_chunks(begin, end, static_cast<int32_t>(chunks), fn);
        return;
    }
    detail::run_inline(begin, end, fn);
}

}  // namespace tavrin
