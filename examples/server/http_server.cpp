#include "server/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A request head (request line and headers) longer than this is refused; the library itself takes
// lines of up to 8 KiB.
constexpr size_t kMaxHeadBytes = 16384;

thread_local bool t_read_timed_out = false;

void close_socket(socket_t fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// Sends a short answer without blocking, reads what the client already sent (so closing does not
// reset the connection before the answer arrives) and closes.
void answer_and_close(socket_t fd, int status, const char* reason, const std::string& body) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    (void)send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

// The end of the request head (past its blank line) within the first n bytes, or 0.
size_t head_end(const char* data, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (data[i] == '\n' && (data[i + 1] == '\n' || (data[i + 1] == '\r' && i + 2 < n && data[i + 2] == '\n'))) {
            return i + (data[i + 1] == '\n' ? 2 : 3);
        }
    }
    return 0;
}

bool equals_ignoring_case(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// Whether the request announces a body: a Content-Length other than 0, or a Transfer-Encoding.
bool head_announces_body(const char* data, size_t end) {
    size_t line = 0;
    while (line < end && data[line] != '\n') {
        ++line;
    }
    for (size_t at = line + 1; at < end;) {
        size_t stop = at;
        while (stop < end && data[stop] != '\n') {
            ++stop;
        }
        const char* colon = static_cast<const char*>(std::memchr(data + at, ':', stop - at));
        if (colon != nullptr) {
            const size_t name_length = static_cast<size_t>(colon - (data + at));
            if (equals_ignoring_case(data + at, name_length, "transfer-encoding")) {
                return true;
            }
            if (equals_ignoring_case(data + at, name_length, "content-length")) {
                for (const char* c = colon + 1; c < data + stop; ++c) {
                    if (*c >= '1' && *c <= '9') {
                        return true;  // any non-zero digit: a body (the library checks the value)
                    }
                    if (*c != '0' && *c != ' ' && *c != '\t' && *c != '\r') {
                        return true;  // not a number: let the library refuse it on a worker
                    }
                }
            }
        }
        at = stop + 1;
    }
    return false;
}

std::chrono::microseconds to_duration(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A socket stream with deadlines: reads of one request end at its read deadline, writes of its
// answer at a deadline set by the first write, and each single wait at the library's time-out.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t fd, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                   std::chrono::seconds write_deadline)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout), write_span_(write_deadline) {}

    void begin_request(Clock::time_point read_deadline) {
        read_deadline_ = read_deadline;
        writing_ = false;
        read_timed_out_ = false;
        t_read_timed_out = false;
    }
    bool has_buffered() const { return begin_ < end_; }
    bool read_timed_out() const { return read_timed_out_; }

    bool is_readable() const override { return has_buffered() || wait(POLLIN, read_deadline_, read_timeout_); }
    bool is_writable() const override {
        return wait(POLLOUT, writing_ ? write_deadline_ : Clock::now() + write_span_, write_timeout_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) {
            return 0;
        }
        if (!has_buffered()) {
            if (!wait(POLLIN, read_deadline_, read_timeout_)) {
                return -1;
            }
            if (size >= buffer_.size()) {
                return receive(ptr, size);
            }
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t count = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, count);
        begin_ += count;
        return static_cast<ssize_t>(count);
    }

    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        if (!writing_) {
            writing_ = true;
            write_deadline_ = Clock::now() + write_span_;
        }
        if (!wait(POLLOUT, write_deadline_, write_timeout_)) {
            return -1;
        }
        ssize_t n = 0;
        do {
            n = send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Waits for the events until the deadline or the single-wait time-out, whichever comes first.
    bool wait(short events, Clock::time_point deadline, std::chrono::microseconds single) const {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            note_timeout(events);
            return false;
        }
        const auto left = std::min<Clock::duration>(deadline - now, single);
        const int ms =
            static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        pollfd p = {fd_, events, 0};
        int r = 0;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && Clock::now() >= deadline) {
            note_timeout(events);
        }
        return r > 0;
    }

    void note_timeout(short events) const {
        if (events == POLLIN) {
            read_timed_out_ = true;
            t_read_timed_out = true;
        }
    }

    ssize_t receive(char* ptr, size_t size) const {
        ssize_t n = 0;
        do {
            n = recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        if (query(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = {0};
        if (storage.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            port = ntohs(in->sin_port);
        } else if (storage.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

    socket_t fd_;
    std::chrono::microseconds read_timeout_;
    std::chrono::microseconds write_timeout_;
    std::chrono::seconds write_span_;
    Clock::time_point read_deadline_{};
    Clock::time_point write_deadline_{};
    bool writing_ = false;
    mutable bool read_timed_out_ = false;
    std::array<char, 16384> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Workers that serve connections whose request head has arrived, in arrival order.
class WorkerPool {
public:
    WorkerPool(int threads, std::function<void(socket_t, size_t)> serve) : serve_(std::move(serve)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    }
    ~WorkerPool() { stop(); }

    void push(socket_t fd, size_t served) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stop_) {
                queue_.push_back({fd, served});
                cv_.notify_one();
                return;
            }
        }
        close_socket(fd);
    }

    // Connections already queued are still served; then the workers end.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    struct Ready {
        socket_t fd;
        size_t served;
    };

    void run() {
        for (;;) {
            Ready ready{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                ready = queue_.front();
                queue_.pop_front();
            }
            serve_(ready.fd, ready.served);
        }
    }

    std::function<void(socket_t, size_t)> serve_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Ready> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

bool http_request_read_timed_out() {
    return t_read_timed_out;
}

// The waiting thread and the two worker pools.
class TavrinHttpServer::Connections {
public:
    Connections(TavrinHttpServer& server, const HttpConnectionLimits& limits)
        : limits_(limits),
          body_pool_(std::max(1, limits.workers), [&server](socket_t fd, size_t served) { server.serve(fd, served); }),
          control_pool_(std::max(1, limits.control_workers),
                        [&server](socket_t fd, size_t served) { server.serve(fd, served); }) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        waiter_ = std::thread([this] { wait_loop(); });
    }

    ~Connections() {
        stop();
        close(wake_);
        close(epoll_);
    }

    // A connection that has no request head yet (new, or idle between keep-alive requests).
    void admit(socket_t fd, size_t served) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopping_) {
                incoming_.push_back({fd, Clock::now() + std::chrono::seconds(limits_.header_timeout_s), served, false});
                wake();
                return;
            }
        }
        close_socket(fd);
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // Closes the waiting connections, lets the workers finish what they hold and have queued.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) {
                return;
            }
            stopping_ = true;
            stopped_ = true;
            wake();
        }
        waiter_.join();
        body_pool_.stop();
        control_pool_.stop();
    }

private:
    struct Waiting {
        socket_t fd;
        Clock::time_point deadline;
        size_t served;
        bool sent_bytes;  // part of a head arrived
    };

    void wake() {
        const uint64_t one = 1;
        (void)::write(wake_, &one, sizeof(one));
    }

    void wait_loop() {
        std::unordered_map<socket_t, Waiting> waiting;
        std::array<epoll_event, 64> events{};
        std::vector<char> peek(kMaxHeadBytes);
        for (;;) {
            int timeout_ms = -1;
            if (!waiting.empty()) {
                Clock::time_point earliest = Clock::time_point::max();
                for (const auto& entry : waiting) {
                    earliest = std::min(earliest, entry.second.deadline);
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
                timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
            }
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
            // Reset the wake-up count before taking the new connections, so a connection admitted
            // after the take still finds the count raised.
            uint64_t wakes = 0;
            (void)::read(wake_, &wakes, sizeof(wakes));
            std::vector<Waiting> incoming;
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                incoming.swap(incoming_);
                stop = stopping_;
            }
            if (stop) {
                for (const Waiting& w : incoming) {
                    close_socket(w.fd);
                }
                for (const auto& entry : waiting) {
                    close_socket(entry.first);
                }
                return;
            }
            for (const Waiting& w : incoming) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                event.data.fd = w.fd;
                if (epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &event) != 0) {
                    close_socket(w.fd);
                    continue;
                }
                waiting[w.fd] = w;
                check(waiting, w.fd, peek);
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd != wake_ && waiting.count(fd) != 0) {
                    check(waiting, fd, peek);
                }
            }
            expire(waiting);
        }
    }

    // Looks at what arrived on a waiting connection: a whole head hands it to a pool.
    void check(std::unordered_map<socket_t, Waiting>& waiting, socket_t fd, std::vector<char>& peek) {
        const ssize_t n = recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        Waiting& w = waiting[fd];
        if (n <= 0) {
            forget(waiting, fd);
            close_socket(fd);
            return;
        }
        w.sent_bytes = true;
        const size_t end = head_end(peek.data(), static_cast<size_t>(n));
        if (end != 0) {
            const size_t served = w.served;
            const bool body = head_announces_body(peek.data(), end);
            forget(waiting, fd);
            (body ? body_pool_ : control_pool_).push(fd, served);
        } else if (static_cast<size_t>(n) == peek.size()) {
            forget(waiting, fd);
            answer_and_close(
                fd, 431, "Request Header Fields Too Large",
                R"({"error":"request header fields too large","message":"the request head is longer than )" +
                    std::to_string(kMaxHeadBytes) + R"( bytes"})");
        }
    }

    // Connections past their deadline, and the oldest ones past the cap on waiting connections.
    void expire(std::unordered_map<socket_t, Waiting>& waiting) {
        const Clock::time_point now = Clock::now();
        std::vector<Waiting> late;
        for (const auto& entry : waiting) {
            if (entry.second.deadline <= now) {
                late.push_back(entry.second);
            }
        }
        if (waiting.size() - late.size() > limits_.max_waiting) {
            std::vector<Waiting> rest;
            for (const auto& entry : waiting) {
                if (entry.second.deadline > now) {
                    rest.push_back(entry.second);
                }
            }
            std::sort(rest.begin(), rest.end(),
                      [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
            rest.resize(rest.size() - limits_.max_waiting);
            late.insert(late.end(), rest.begin(), rest.end());
        }
        for (const Waiting& w : late) {
            forget(waiting, w.fd);
            if (w.sent_bytes) {
                answer_and_close(w.fd, 408, "Request Timeout",
                                 R"({"error":"request timeout","message":"the request head did not arrive within )" +
                                     std::to_string(limits_.header_timeout_s) + R"( s"})");
            } else {
                close_socket(w.fd);  // an idle keep-alive connection, or one that never sent anything
            }
        }
    }

    void forget(std::unordered_map<socket_t, Waiting>& waiting, socket_t fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        waiting.erase(fd);
    }

    HttpConnectionLimits limits_;
    int epoll_ = -1;
    int wake_ = -1;
    std::mutex mutex_;
    std::vector<Waiting> incoming_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread waiter_;
    WorkerPool body_pool_;
    WorkerPool control_pool_;
};

namespace {

// The library's accept loop hands each connection over at once; its shutdown stops the connections.
class AcceptQueue final : public httplib::TaskQueue {
public:
    explicit AcceptQueue(TavrinHttpServer::Connections& connections) : connections_(connections) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { connections_.stop(); }

private:
    TavrinHttpServer::Connections& connections_;
};

}  // namespace

TavrinHttpServer::TavrinHttpServer(const HttpConnectionLimits& limits)
    : limits_(limits), connections_(std::make_unique<Connections>(*this, limits)) {
    Connections* connections = connections_.get();
    new_task_queue = [connections] { return new AcceptQueue(*connections); };
}

TavrinHttpServer::~TavrinHttpServer() {
    connections_->stop();
}

bool TavrinHttpServer::process_and_close_socket(socket_t sock) {
    connections_->admit(sock, 0);
    return true;
}

void TavrinHttpServer::serve(socket_t fd, size_t served) {
    DeadlineStream stream(fd, to_duration(read_timeout_sec_, read_timeout_usec_),
                          to_duration(write_timeout_sec_, write_timeout_usec_),
                          std::chrono::seconds(limits_.write_timeout_s));
    for (;;) {
        stream.begin_request(Clock::now() + std::chrono::seconds(limits_.body_timeout_s));
        ++served;
        const bool last = served >= keep_alive_max_count_ || connections_->stopping();
        bool closed = false;
        const bool ok = process_request(stream, last, closed, nullptr);
        const bool timed_out = stream.read_timed_out();
        t_read_timed_out = false;
        if (!ok || closed || last || timed_out) {
            break;
        }
        if (!stream.has_buffered()) {
            connections_->admit(fd, served);  // idle: wait for the next head without a worker
            return;
        }
        // A pipelined request already arrived in part: serve it here.
    }
    close_socket(fd);
}
