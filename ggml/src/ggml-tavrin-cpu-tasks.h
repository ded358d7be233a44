// Hands the tasks of one graph operation to its threads as they come free, so that a thread slowed
// by the rest of the machine does not hold the others at the barrier after the node.
//
// Custom operations get no barrier to set anything up, so the two counters live in the node's own
// record (op_params slots past ggml's custom-op record, zero when the node is made): every thread
// claims tasks until they run out and reports once, when its counter goes out of scope; the last
// one to report sets both back to zero for the next computation of the graph, which starts only
// after ggml's barrier. Every one of the node's nth threads must make one counter.
#pragma once

#include <stdint.h>

#include <algorithm>

class TavrinTaskCounter {
public:
    TavrinTaskCounter(int32_t* slots, int nth) : next_(slots), done_(slots + 1), nth_(nth) {}
    TavrinTaskCounter(const TavrinTaskCounter&) = delete;
    TavrinTaskCounter& operator=(const TavrinTaskCounter&) = delete;
    ~TavrinTaskCounter() {
        if (__atomic_add_fetch(done_, 1, __ATOMIC_ACQ_REL) == nth_) {
            __atomic_store_n(next_, 0, __ATOMIC_RELAXED);
            __atomic_store_n(done_, 0, __ATOMIC_RELEASE);
        }
    }
    // The next task's index; at or past the task count once all are taken.
    int64_t claim() { return __atomic_fetch_add(next_, 1, __ATOMIC_RELAXED); }

    // Guided hand-out of `units` consecutive units (fewer than 2^31, as the slots count them): the
    // next run [*begin, *end), about a (2 nth)-th of what is left, so runs shrink as the work runs
    // out and the threads reach the barrier together; false once every unit is taken.
    bool claim_run(int64_t units, int64_t* begin, int64_t* end) {
        int32_t next = __atomic_load_n(next_, __ATOMIC_RELAXED);
        for (;;) {
            if (next >= units) {
                return false;
            }
            const int64_t left = units - next;
            const int64_t run = std::min(left, std::max<int64_t>(1, left / (2 * (int64_t)nth_)));
            if (__atomic_compare_exchange_n(next_, &next, (int32_t)(next + run), true, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                *begin = next;
                *end = next + run;
                return true;
            }
        }
    }

private:
    int32_t* next_;
    int32_t* done_;
    int nth_;
};

// Tasks per thread when they are handed out as threads come free.
constexpr int kTavrinTasksPerThread = 3;

// Calls body(t) for every unit t of the runs this thread claims (guided: long runs first, single
// units at the end), so a thread mostly stays on neighbouring units. Every one of the node's nth
// threads must call it.
template <class Body>
void tavrin_claim_runs(int32_t* slots, int nth, int64_t units, Body&& body) {
    TavrinTaskCounter tasks(slots, nth);
    int64_t begin, end;
    while (tasks.claim_run(units, &begin, &end)) {
        for (int64_t t = begin; t < end; ++t) {
            body(t);
        }
    }
}
