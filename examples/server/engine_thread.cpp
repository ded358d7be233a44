/*
 * Hands one call at a time to a dedicated thread through a single slot: run publishes a pointer to
 * fn, loop executes it with mutex_ released, and done_ and error_ carry the outcome back. Both
 * sides wait on the same condition variable, each with its own predicate.
 */
#include "server/engine_thread.h"

#include <chrono>

// thread_ must stay the last member, since loop uses the others at once.
EngineThread::EngineThread() : thread_([this] { loop(); }) {}

EngineThread::~EngineThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void EngineThread::run(const std::function<void()>& fn, const std::function<void()>& while_running) {
    // Queueing here would wait for itself forever.
    if (std::this_thread::get_id() == thread_.get_id()) {
        fn();  // already on the engine thread
        return;
    }
    std::lock_guard<std::mutex> caller(caller_mutex_);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = &fn;
        done_ = false;
        cv_.notify_all();
        while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            if (while_running) {
                // Unlocked so that loop can post its result meanwhile.
                lock.unlock();
                while_running();
                lock.lock();
            }
        }
        task_ = nullptr;
        error = std::move(error_);
        error_ = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void EngineThread::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || (task_ != nullptr && !done_); });
        if (task_ == nullptr || done_) {
            return;  // stopped with no call waiting
        }
        // The function stays alive because run blocks until done_.
        const std::function<void()>* task = task_;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*task)();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        error_ = error;
        done_ = true;
        cv_.notify_all();
    }
}
