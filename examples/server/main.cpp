// The server program: parses the three option groups, creates the engine context, starts the job
// worker, serves the three API families until a signal stops it, then shuts down in order.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "server/engine_thread.h"
#include "server/http_server.h"
#include "server/jobs.h"
#include "server/routes_native.h"
#include "server/routes_openai.h"
#include "server/routes_sdapi.h"
#include "server/runtime.h"
#include "server/web_policy.h"

namespace {

std::string version_string() {
    return std::string("tavrin version ") + tavrin_version() + ", commit " + tavrin_commit();
}

// Takes the groups by position: server, context, then default generation options, the order in
// which main builds the vector. A vector with fewer than three entries would be read out of
// bounds.
void print_usage(const char* program, const std::vector<ArgOptions>& groups) {
    std::printf("%s\n", version_string().c_str());
    std::printf("Usage: %s [options]\n\n", program);
    std::printf("Svr Options:\n");
    groups[0].print();
    std::printf("\nContext Options:\n");
    groups[1].print();
    std::printf("\nDefault Generation Options:\n");
    groups[2].print();
    std::fflush(stdout);
}

// `data` is the address of main's TavrinSvrParams, registered before the options are parsed. Level
// and color are read on each call, so parsed values apply without registering again; the object
// has to outlive the engine's logging.
void tavrin_log_cb(tavrin_log_level_t level, const char* text, void* data) {
    const TavrinSvrParams* params = static_cast<const TavrinSvrParams*>(data);
    log_print(level, text, params->log_level, params->color);
}

void register_index_endpoints(httplib::Server& server, const TavrinSvrParams& params, const std::string& banner) {
    const std::string html_path = params.serve_html_path;
    // The handler captures copies of both strings and opens the file on each request, so an edited
    // page shows without a restart and an unreadable one gives a 500 for that request only.
    server.Get("/", [html_path, banner](const httplib::Request&, httplib::Response& res) {
        if (html_path.empty()) {
            res.set_content(banner, "text/html");
            return;
        }
        std::ifstream file(html_path, std::ios::binary);
        if (!file) {
            res.status = 500;
            res.set_content("Error: Unable to read HTML file", "text/plain");
            return;
        }
        std::ostringstream content;
        content << file.rdbuf();
        res.set_content(content.str(), "text/html");
    });
}

// Ends the process at once when the launching process is gone.
void start_parent_watcher(int parent_pid) {
    std::thread([parent_pid] {
        // A process whose parent ends is handed to another parent, so a changed getppid() means
        // the launcher is gone. If it was gone before this thread started, the first test already
        // fails and the process ends without waiting.
        while (getppid() == parent_pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        _exit(0);
    }).detach();
}

// SIGINT and SIGTERM are blocked in every thread and taken by one watcher thread: before serving a
// signal ends the process; the first while serving stops the listener (queued jobs still run before
// the worker is joined); the second cancels the queued jobs and the running generation; a third ends
// the process at once.
class SignalWatcher {
public:
    // Call before any other thread starts, so every thread inherits the blocked set.
    void start() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);  // wakes the watcher at the end
        // sigwait() needs these signals blocked; left unblocked, SIGINT or SIGTERM would take its
        // default action and end the process before run() could count it.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { run(); });
    }

    // Switches run() from exiting on a signal to stopping in stages. Both objects must stay alive
    // until finish() has joined the watcher.
    void serving(httplib::Server* server, ServerRuntime* runtime) {
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = server;
        runtime_ = runtime;
    }

    // Has to run exactly once after start(): destroying a thread that is still joinable terminates
    // the program. The flag is set before the wake-up signal, so run() sees it when it wakes. The
    // lock is released before the join because run() takes the same mutex, and holding it here
    // would deadlock.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
            server_ = nullptr;
            runtime_ = nullptr;
        }
        // The signal goes to the watcher thread alone. Being blocked, it stays pending if the
        // watcher is busy elsewhere, so the next sigwait() still returns.
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

private:
    void run() {
        int count = 0;
        for (;;) {
            int signal_number = 0;
            if (sigwait(&set_, &signal_number) != 0) {
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (finishing_) {
                return;
            }
            // A SIGUSR1 that arrives while not finishing is dropped before the count, so it can't
            // advance the shutdown stages.
            if (signal_number == SIGUSR1) {
                continue;
            }
            ++count;
            if (server_ == nullptr) {
                FE_LOG_INFO("signal %d before serving: exiting", signal_number);
                // The status follows the shell convention: SIGINT (2) gives 130 and SIGTERM (15)
                // gives 143.
                _exit(128 + signal_number);
            }
            if (count == 1) {
                FE_LOG_INFO("signal %d: stopping the server; queued jobs still run (signal again to cancel them)",
                            signal_number);
                // A local copy, because finish() may null server_ while the lock is dropped in the
                // loop below. The object itself outlives the loop, since finish() joins this
                // thread before serve() destroys the server.
                httplib::Server* server = server_;
                // stop() before the accept loop runs would be lost: wait for it.
                while (!server->is_running() && !finishing_) {
                    // Sleeping without the lock lets finish() set finishing_, which ends the wait
                    // when the accept loop never comes to run, as after a failed listen.
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    lock.lock();
                }
                if (!finishing_) {
                    server->stop();
                }
            } else if (count == 2) {
                size_t cancelled = 0;
                {
                    // Lock order is the watcher's mutex first, then the job manager's. Code
                    // holding the manager's mutex must not call serving() or finish().
                    std::lock_guard<std::mutex> jobs_lock(runtime_->async_jobs->mutex);
                    cancelled = cancel_all_queued_jobs(*runtime_->async_jobs);
                }
                tavrin_cancel_generation(runtime_->ctx, TAVRIN_CANCEL_ALL);
                FE_LOG_INFO("signal %d: cancelled %zu queued jobs and the running generation", signal_number,
                            cancelled);
            } else {
                FE_LOG_INFO("signal %d: exiting at once", signal_number);
                _exit(128 + signal_number);
            }
        }
    }

    sigset_t set_{};
    std::thread thread_;
    std::mutex mutex_;
    bool finishing_ = false;
    httplib::Server* server_ = nullptr;
    ServerRuntime* runtime_ = nullptr;
};

// Returns the process exit status. The shared state is declared ahead of the worker and the server
// that use it, and the worker is joined before any of it is destroyed. The context stays owned by
// main.
int serve(TavrinSvrParams& svr_params, TavrinContextParams& ctx_params, TavrinGenerationParams& default_gen_params,
          tavrin_ctx_t* ctx, SignalWatcher& signals) {
    std::mutex ctx_mutex;
    std::vector<LoraCacheEntry> lora_cache;
    std::mutex lora_mutex;
    std::vector<UpscalerCacheEntry> upscaler_cache;
    std::mutex upscaler_mutex;
    AsyncJobManager async_jobs;
    async_jobs.max_active = static_cast<size_t>(svr_params.max_queue);
    async_jobs.ttl_completed = svr_params.job_ttl;
    async_jobs.ttl_failed = svr_params.job_ttl;
    async_jobs.max_finished_jobs = static_cast<size_t>(svr_params.max_finished_jobs);
    // Megabytes to bytes, widened before the shift: 4096 becomes 4294967296, which a 32-bit int
    // could not hold.
    async_jobs.max_finished_bytes = static_cast<uint64_t>(svr_params.max_finished_mb) << 20;
    async_jobs.max_queued_image_bytes = static_cast<uint64_t>(svr_params.max_queued_image_mb) << 20;
    SyncRequestGate sync_gate(svr_params.max_sync_requests);
    EngineThread engine_thread;

    ServerRuntime runtime;
    runtime.ctx = ctx;
    runtime.ctx_mutex = &ctx_mutex;
    runtime.svr_params = &svr_params;
    runtime.ctx_params = &ctx_params;
    runtime.default_gen_params = &default_gen_params;
    runtime.lora_cache = &lora_cache;
    runtime.lora_mutex = &lora_mutex;
    runtime.upscaler_cache = &upscaler_cache;
    runtime.upscaler_mutex = &upscaler_mutex;
    runtime.async_jobs = &async_jobs;
    runtime.sync_gate = &sync_gate;
    runtime.engine_thread = &engine_thread;

    // Started once every runtime pointer is set, since the worker gets the address of this record.
    // From here each path must reach the join below, so a failed bind falls through instead of
    // returning.
    std::thread worker(async_job_worker_loop, &runtime);

    int result = 0;
    {
        HttpConnectionLimits limits;
        limits.workers = svr_params.http_threads;
        // A quarter of the HTTP threads, but at least two: 16 threads give 4, while 4 threads give
        // 2 rather than 1.
        limits.control_workers = std::max(2, svr_params.http_threads / 4);
        limits.header_timeout_s = svr_params.header_timeout;
        limits.body_timeout_s = svr_params.body_timeout;
        limits.write_timeout_s = svr_params.write_timeout;
        limits.max_body_bytes = static_cast<size_t>(svr_params.max_request_mb) << 20;
        TavrinHttpServer server(limits);
        install_web_policy(server, make_web_policy(svr_params));

        const std::string banner = "Tavrin Server is running";
        register_index_endpoints(server, svr_params, banner);
        register_openai_api_endpoints(server, runtime);
        register_sdapi_endpoints(server, runtime);
        register_tavrin_api_endpoints(server, runtime);
        socket_t listen_socket = INVALID_SOCKET;
        server.set_socket_options([&listen_socket](socket_t sock) {
            int on = 1;
            int off = 0;
            // Address reuse allows a restart while old connections linger in TIME_WAIT. Port
            // sharing is turned off so that a second server on the same port fails to bind instead
            // of silently taking part of the connections.
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off));
            listen_socket = sock;
        });

        const std::string& ip = svr_params.listen_ip;
        // Port 0 lets the system choose, and the chosen number is what gets logged. A fixed port
        // yields itself, for example 8080, or -1 when the bind fails.
        const int port = svr_params.listen_port == 0
                             ? server.bind_to_any_port(ip)
                             : (server.bind_to_port(ip, svr_params.listen_port) ? svr_params.listen_port : -1);
        if (port >= 0 && listen_socket != INVALID_SOCKET) {
            // The library listens with a backlog of 5, so a burst of new connections loses some;
            // listening again on the bound socket only raises the backlog.
            listen(listen_socket, SOMAXCONN);
        }
        if (port < 0) {
            FE_LOG_ERROR("cannot bind %s:%d, is another server already listening there?", ip.c_str(),
                         svr_params.listen_port);
            result = 1;
        } else {
            FE_LOG_INFO("listening on: http://%s:%d\n", ip.c_str(), port);
            signals.serving(&server, &runtime);
            // Blocks for as long as the server accepts connections. A false return changes only
            // the exit status; the shutdown below runs either way.
            if (!server.listen_after_bind()) {
                FE_LOG_ERROR("server stopped accepting connections on %s:%d", ip.c_str(), port);
                result = 1;
            }
        }

        // Shutdown: the worker runs what is still queued, then ends.
        {
            // Setting the flag under the mutex keeps the worker from testing it, missing the
            // notification and then going to sleep for good.
            std::lock_guard<std::mutex> lock(async_jobs.mutex);
            async_jobs.stop = true;
        }
        async_jobs.cv.notify_all();
        // Joined before signals.finish(), so the watcher can still take a second signal and cancel
        // the remaining jobs while the queue drains.
        worker.join();
        signals.finish();
        FE_LOG_INFO("server stopped");
    }
    return result;
}

}  // namespace

int main(int argc, const char** argv) {
    // Recognized only as the first argument, and answered before any option is parsed or the
    // engine is created.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", version_string().c_str());
        return 0;
    }
    TavrinSvrParams svr_params;
    TavrinContextParams ctx_params;
    TavrinGenerationParams default_gen_params;
    tavrin_set_log_callback(tavrin_log_cb, &svr_params);

    {
        std::vector<ArgOptions> groups = {svr_params.get_options(), ctx_params.get_options(),
                                          default_gen_params.get_options()};
        if (!parse_options(argc, argv, groups)) {
            print_usage(argv[0], groups);
            // A false result from parsing also covers a request for help, which prints the same
            // usage but exits with 0.
            return svr_params.help ? 0 : 1;
        }
        log_level = svr_params.log_level;
        log_color = svr_params.color;
        const int64_t parsed_seed = default_gen_params.seed;
        // Stops at the first failure. The generation defaults come last because they are checked
        // against directories held by the context options.
        if (!svr_params.resolve_and_validate() || !ctx_params.resolve_and_validate(IMG_GEN) ||
            !default_gen_params.resolve_and_validate(IMG_GEN, ctx_params.lora_model_dir, ctx_params.hires_upscalers_dir,
                                                     false)) {
            print_usage(argv[0], groups);
            return 1;
        }
        // A negative seed is restored to -1 after validation, so no value put in its place there
        // becomes the fixed default: -5 ends as -1, while a seed of 42 is left as validation
        // returned it.
        if (parsed_seed < 0) {
            default_gen_params.seed = -1;
        }
    }

    FE_LOG_VERBOSE("version: %s", version_string().c_str());
    FE_LOG_VERBOSE("%s", tavrin_get_system_info());
    FE_LOG_VERBOSE("%s", svr_params.to_string().c_str());

    SignalWatcher signals;
    signals.start();
    // Zero, negative values and 1 turn the watch off.
    if (svr_params.parent_pid > 1) {
        start_parent_watcher(svr_params.parent_pid);
    }
    FE_LOG_DEBUG("%s", ctx_params.to_string().c_str());
    FE_LOG_DEBUG("%s", default_gen_params.to_string().c_str());

    const tavrin_ctx_params_t engine_params = ctx_params.to_tavrin_ctx_params_t(false);
    tavrin_ctx_t* ctx = new_tavrin_ctx(&engine_params);
    if (ctx == nullptr) {
        FE_LOG_ERROR("new_tavrin_ctx_t failed");
        signals.finish();
        return 1;
    }
    const int result = serve(svr_params, ctx_params, default_gen_params, ctx, signals);
    // By now serve() has joined the worker and destroyed the server, so neither can still be using
    // the context.
    free_tavrin_ctx(ctx);
    return result;
}
