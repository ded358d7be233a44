/*
 * Splits an integer range into contiguous chunks and runs them on the calling thread plus a pool
 * of workers that is kept between calls. A call publishes its range and function under the state
 * mutex, wakes the workers it needs, runs chunk 0 itself and waits for the rest. Ranges too small
 * to split, and calls made from inside a chunk, run inline. The first exception from a chunk
 * reaches the caller once all chunks have ended.
 */
#include "core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

namespace parallel_detail {
void throw_bad_range() {
    throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0");
}
}  // namespace parallel_detail

// Slots are allocated one by one, so the pointer a thread holds stays valid when the vector of
// workers grows.
struct ParallelExecutor::WorkerSlot {
    std::condition_variable cv;
    std::thread thread;
    bool ready = false;
};

struct ParallelExecutor::PoolState {
    ParallelExecutor* owner = nullptr;
    std::mutex call_mutex;   // one parallel call at a time on this executor
    std::mutex state_mutex;  // guards everything below and the workers' ready flags
    std::condition_variable done;
    std::vector<std::unique_ptr<WorkerSlot>> workers;
    bool stop = false;
    // Worker chunks not yet finished; the caller's own chunk 0 isn't counted.
    int32_t pending = 0;
    int32_t n_chunks = 1;
    int64_t begin = 0;
    int64_t length = 0;
    // Borrowed from the caller, which stays in dispatch_chunks until no worker uses it.
    const ChunkFn* fn = nullptr;
    std::exception_ptr first_error;

    // Chunk i of the current call: sizes differ by at most one, the first (length % n) are longer.
    void chunk_bounds(int32_t i, int64_t& lo, int64_t& hi) const {
        // For length 10 and 4 chunks, q is 2 and r is 2: from begin 0 the chunks are [0,3), [3,6),
        // [6,8) and [8,10).
        const int64_t q = length / n_chunks;
        const int64_t r = length % n_chunks;
        lo = begin + q * i + std::min<int64_t>(i, r);
        hi = lo + q + (i < r ? 1 : 0);
    }

    void execute_chunk(int32_t i) {
        ParallelExecutor* saved_exec = parallel_detail::executor;
        const bool saved_active = parallel_detail::active;
        parallel_detail::executor = owner;
        // While this is set, a nested run goes inline. Dispatching instead would wait for
        // call_mutex, which the outer call holds until this chunk ends.
        parallel_detail::active = true;
        try {
            int64_t lo = 0;
            int64_t hi = 0;
            chunk_bounds(i, lo, hi);
            (*fn)(lo, hi);
        } catch (...) {
            // An exception must not leave a worker's thread function, as that would end the
            // process. Later ones are dropped, and the other chunks still run to their end.
            std::lock_guard<std::mutex> lock(state_mutex);
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
        parallel_detail::executor = saved_exec;
        parallel_detail::active = saved_active;
    }

    static void worker_main(PoolState* state, WorkerSlot* slot, int32_t chunk_index) {
        std::unique_lock<std::mutex> lock(state->state_mutex);
        while (!state->stop) {
            // The flag is tested under the lock before waiting, so a wake-up sent early isn't lost
            // and a spurious one does no harm.
            if (slot->ready) {
                slot->ready = false;
                // The chunk runs unlocked so that workers overlap, and because execute_chunk takes
                // this same mutex when the function throws.
                lock.unlock();
                state->execute_chunk(chunk_index);
                lock.lock();
                if (--state->pending == 0) {
                    state->done.notify_all();
                }
            } else {
                slot->cv.wait(lock);
            }
        }
    }

    void dispatch_chunks(int64_t range_begin, int64_t range_end, int32_t n, const ChunkFn& chunk_fn) {
        std::lock_guard<std::mutex> call_lock(call_mutex);
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // Threads are started when a call first needs them. Worker w always runs chunk w + 1,
            // so 3 chunks need 2 workers. A new thread blocks on state_mutex until the call below
            // is fully set up.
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
                workers[static_cast<size_t>(w)]->ready = true;
                workers[static_cast<size_t>(w)]->cv.notify_one();
            }
        }
        execute_chunk(0);
        std::exception_ptr error;
        {
            std::unique_lock<std::mutex> lock(state_mutex);
            // The wait is needed even when chunk 0 failed, since workers may still be using the
            // caller's function and data.
            done.wait(lock, [this] { return pending == 0; });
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
        // Joining happens after the lock is released, because a worker needs the mutex to see stop
        // and leave.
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
        parallel_detail::throw_bad_range();
    }
    if (begin >= end) {
        return;
    }
    // Rounding down keeps each chunk at least grain long: 100 items with grain 30 and 8 threads
    // give 3 chunks of 34, 33 and 33. A range shorter than two grains isn't split.
    const int64_t chunks = std::min<int64_t>((end - begin) / grain, n_threads_);
    if (!parallel_detail::active && chunks > 1) {
        state_->dispatch_chunks(begin, end, static_cast<int32_t>(chunks), fn);
        return;
    }
    parallel_detail::run_inline(begin, end, fn);
}

}  // namespace tavrin
