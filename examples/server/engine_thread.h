// The one thread every engine call of the server runs on. The compute library's parallel regions keep
// a team of worker threads for each thread that starts them, for as long as that thread lives: engine
// calls made straight from the HTTP workers would leave a team behind per worker, so they are handed
// to this thread instead, and the process keeps one team whatever thread a request arrived on.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class EngineThread {
public:
    EngineThread();
    // Waits for the call in progress, then ends the thread.
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Runs fn on the engine thread and returns once it has returned; an exception it throws is
    // rethrown here. Calls from several threads run one after the other. `while_running`, when set,
    // is called on the calling thread about every 100 ms until fn has returned.
    void run(const std::function<void()>& fn, const std::function<void()>& while_running = {});

private:
    void loop();

    std::mutex caller_mutex_;  // one call at a time
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::function<void()>* task_ = nullptr;
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};
