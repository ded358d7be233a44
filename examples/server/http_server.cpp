#include "server/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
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

// What the waiting thread reads of one request body before a worker takes it (a body that arrives
// faster goes on on the worker), and of all of them together (past it, bodies go to workers as they come).
constexpr size_t kMaxPendingBytes = 256 * 1024;
constexpr size_t kMaxPendingTotal = 64 * 1024 * 1024;

// On a worker, a request must arrive at least this fast (bytes per second), after a grace.
constexpr double kMinBodyRate = 32 * 1024;
constexpr auto kBodyRateGrace = std::chrono::seconds(2);

thread_local bool t_read_timed_out = false;
thread_local bool t_body_too_large = false;
thread_local socket_t t_connection = INVALID_SOCKET;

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

// Closes a connection whose client may still be sending: the answer already written, stops writing,
// then takes what arrives for at most a second (so the client reads the answer instead of a reset).
void close_after_answer(socket_t fd) {
    shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    char sink[65536];
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
        pollfd p = {fd, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        if (poll(&p, 1, std::max(ms, 1)) <= 0) {
            break;
        }
        if (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0) {
            break;
        }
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

// How a request head frames its body.
struct BodyFraming {
    bool body = false;     // a Content-Length other than 0, or a Transfer-Encoding
    bool chunked = false;  // Transfer-Encoding: chunked
    bool length_known = false;
    uint64_t length = 0;  // of a Content-Length body
};

// Reads the framing from the head's header lines. Anything unusual (several or unreadable lengths, a
// coding other than chunked) is only marked as a body: the library refuses it on a worker.
BodyFraming head_body_framing(const char* data, size_t end) {
    BodyFraming framing;
    int lengths = 0;
    bool length_readable = true;
    bool other_coding = false;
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
            const char* value = colon + 1;
            const char* value_end = data + stop;
            while (value < value_end && (*value == ' ' || *value == '\t')) {
                ++value;
            }
            while (value_end > value && (value_end[-1] == '\r' || value_end[-1] == ' ' || value_end[-1] == '\t')) {
                --value_end;
            }
            if (equals_ignoring_case(data + at, name_length, "transfer-encoding")) {
                framing.body = true;
                if (equals_ignoring_case(value, static_cast<size_t>(value_end - value), "chunked")) {
                    framing.chunked = true;
                } else {
                    other_coding = true;
                }
            } else if (equals_ignoring_case(data + at, name_length, "content-length")) {
                ++lengths;
                uint64_t n = 0;
                bool digits = value < value_end;
                for (const char* c = value; c < value_end && digits; ++c) {
                    digits = *c >= '0' && *c <= '9' && n <= (UINT64_MAX - 9) / 10;
                    n = n * 10 + static_cast<uint64_t>(*c - '0');
                }
                length_readable = length_readable && digits;
                framing.length = n;
                if (!digits || n != 0) {
                    framing.body = true;  // a body, or a length the library refuses
                }
            }
        }
        at = stop + 1;
    }
    framing.length_known = lengths == 1 && length_readable && !framing.chunked && !other_coding;
    if (other_coding) {
        framing.chunked = false;
    }
    return framing;
}

std::chrono::microseconds to_duration(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A socket stream with deadlines: reads of one request end at its read deadline, writes of its
// answer at a deadline set by the first write, and each single wait at the library's time-out.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(socket_t fd, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                   std::chrono::seconds write_deadline, size_t request_limit)
        : fd_(fd),
          read_timeout_(read_timeout),
          write_timeout_(write_timeout),
          write_span_(write_deadline),
          request_limit_(request_limit) {}

    void begin_request(Clock::time_point read_deadline) {
        read_deadline_ = read_deadline;
        request_start_ = Clock::now();
        writing_ = false;
        read_timed_out_ = false;
        t_read_timed_out = false;
        delivered_ = 0;
        too_large_ = false;
        t_body_too_large = false;
        head_.clear();
        end_of_request_ = SIZE_MAX;
    }
    // Bytes of the connection that were read before this stream took it over, served first.
    void preload(std::string bytes) {
        preloaded_ = std::move(bytes);
        preloaded_at_ = 0;
    }
    bool has_buffered() const { return preloaded_at_ < preloaded_.size() || begin_ < end_; }
    bool read_timed_out() const { return read_timed_out_; }
    bool too_large() const { return too_large_; }

    bool is_readable() const override { return has_buffered() || wait(POLLIN, reading_deadline(), read_timeout_); }
    bool is_writable() const override {
        return wait(POLLOUT, writing_ ? write_deadline_ : Clock::now() + write_span_, write_timeout_);
    }

    // Every byte of a request counts against its limit, whatever its framing (the library checks a
    // Content-Length itself, but reads a chunked body to its end): past it the read fails.
    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) {
            return 0;
        }
        if (delivered_ >= request_limit_) {
            too_large_ = true;
            t_body_too_large = true;
            return -1;
        }
        if (delivered_ >= end_of_request_) {
            return 0;  // a request without a body ends with its head
        }
        size = std::min({size, request_limit_ - delivered_, end_of_request_ - delivered_});
        const ssize_t n = read_some(ptr, size);
        if (n > 0) {
            note_head(ptr, static_cast<size_t>(n));
            delivered_ += static_cast<size_t>(n);
        }
        return n;
    }

    // The request's deadline, and earlier when it arrives more slowly than kMinBodyRate after a
    // grace: a body that came in fast up to the waiting thread's share and then trickles holds the
    // worker for seconds, not for the whole body deadline.
    Clock::time_point reading_deadline() const {
        const auto earned = std::chrono::microseconds(static_cast<int64_t>(delivered_ / kMinBodyRate * 1000000.0));
        return std::min(read_deadline_, request_start_ + kBodyRateGrace + earned);
    }

    // Follows the request head as the library reads it: a head that announces no body (no
    // Content-Length, no Transfer-Encoding) ends the request, so the library, which reads the body of
    // such a POST until the connection closes, sees the end at once.
    void note_head(const char* ptr, size_t n) {
        if (head_done_for_request()) {
            return;
        }
        head_.append(ptr, std::min(n, kMaxHeadBytes + 1 - std::min(head_.size(), kMaxHeadBytes + 1)));
        const size_t end = head_end(head_.data(), head_.size());
        if (end != 0) {
            if (!head_body_framing(head_.data(), end).body) {
                end_of_request_ = end;  // the head began with the request
            } else {
                end_of_request_ = SIZE_MAX - 1;  // known: a body follows
            }
            head_.clear();
        } else if (head_.size() > kMaxHeadBytes) {
            end_of_request_ = SIZE_MAX - 1;  // the library refuses it
            head_.clear();
        }
    }
    bool head_done_for_request() const { return end_of_request_ != SIZE_MAX; }

    ssize_t read_some(char* ptr, size_t size) {
        if (preloaded_at_ < preloaded_.size()) {
            const size_t count = std::min(size, preloaded_.size() - preloaded_at_);
            std::memcpy(ptr, preloaded_.data() + preloaded_at_, count);
            preloaded_at_ += count;
            if (preloaded_at_ == preloaded_.size()) {
                std::string().swap(preloaded_);
                preloaded_at_ = 0;
            }
            return static_cast<ssize_t>(count);
        }
        if (begin_ >= end_) {
            if (!wait(POLLIN, reading_deadline(), read_timeout_)) {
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
    Clock::time_point request_start_{};
    Clock::time_point write_deadline_{};
    bool writing_ = false;
    mutable bool read_timed_out_ = false;
    size_t request_limit_;
    size_t delivered_ = 0;  // bytes of the current request handed to the library
    bool too_large_ = false;
    std::string head_;                  // the current request's head while it is read
    size_t end_of_request_ = SIZE_MAX;  // where a request without a body ends; SIZE_MAX: head not read yet
    std::string preloaded_;
    size_t preloaded_at_ = 0;
    std::array<char, 16384> buffer_{};
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Workers that serve connections whose request head has arrived, in arrival order.
class WorkerPool {
public:
    WorkerPool(int threads, std::function<void(socket_t, size_t, std::string)> serve) : serve_(std::move(serve)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    }
    ~WorkerPool() { stop(); }

    // `read` holds what was already read from the connection (empty when its bytes were only peeked).
    void push(socket_t fd, size_t served, std::string read = {}) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stop_) {
                queue_.push_back({fd, served, std::move(read)});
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
        std::string read;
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
                ready = std::move(queue_.front());
                queue_.pop_front();
            }
            serve_(ready.fd, ready.served, std::move(ready.read));
        }
    }

    std::function<void(socket_t, size_t, std::string)> serve_;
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

bool http_request_body_too_large() {
    return t_body_too_large;
}

socket_t http_current_connection() {
    return t_connection;
}

bool http_connection_closed(socket_t fd) {
    if (fd == INVALID_SOCKET) {
        return false;
    }
    pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) {
        return true;
    }
    // Readable: the next pipelined request, or the end of the stream.
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The waiting thread and the two worker pools.
class TavrinHttpServer::Connections {
public:
    Connections(TavrinHttpServer& server, const HttpConnectionLimits& limits)
        : limits_(limits),
          body_pool_(
              std::max(1, limits.workers),
              [&server](socket_t fd, size_t served, std::string read) { server.serve(fd, served, std::move(read)); }),
          control_pool_(std::max(1, limits.control_workers), [&server](socket_t fd, size_t served, std::string read) {
              server.serve(fd, served, std::move(read));
          }) {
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
                Waiting w;
                w.fd = fd;
                w.deadline = Clock::now() + std::chrono::seconds(limits_.header_timeout_s);
                w.served = served;
                incoming_.push_back(std::move(w));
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
        socket_t fd = INVALID_SOCKET;
        Clock::time_point deadline{};
        size_t served = 0;
        bool sent_bytes = false;    // part of a head arrived
        bool reading_body = false;  // the head is in; the body is being read into `pending`
        uint64_t complete_at = 0;   // head and body bytes of a Content-Length request; 0 for chunked
        std::string pending;        // what was read of the request so far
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

    // Looks at what arrived on a waiting connection. A whole head without a body hands it to the
    // control pool; with a body, the body is read here (never on a worker) until it is complete, or
    // kMaxPendingBytes of it arrived (a client that sends fast), and then the request goes to the body
    // pool with what was read.
    void check(std::unordered_map<socket_t, Waiting>& waiting, socket_t fd, std::vector<char>& peek) {
        Waiting& w = waiting[fd];
        if (w.reading_body) {
            read_body(waiting, fd);
            return;
        }
        const ssize_t n = recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            forget(waiting, fd);
            close_socket(fd);
            return;
        }
        w.sent_bytes = true;
        const size_t end = head_end(peek.data(), static_cast<size_t>(n));
        if (end != 0) {
            const size_t served = w.served;
            const BodyFraming framing = head_body_framing(peek.data(), end);
            if (!framing.body) {
                forget(waiting, fd);
                control_pool_.push(fd, served);
            } else if (framing.length_known && framing.length > limits_.max_body_bytes) {
                forget(waiting, fd);
                answer_and_close(
                    fd, 413, "Payload Too Large",
                    R"({"error":"request body too large","message":"the request is larger than --max-request-mb allows"})");
            } else if ((!framing.chunked && !framing.length_known) || pending_total_ >= kMaxPendingTotal) {
                forget(waiting, fd);
                body_pool_.push(fd, served);  // the library refuses odd framing; past the budget, as before
            } else {
                w.reading_body = true;
                w.complete_at = framing.length_known ? end + framing.length : 0;
                w.deadline = Clock::now() + std::chrono::seconds(limits_.body_timeout_s);
                read_body(waiting, fd);
            }
        } else if (static_cast<size_t>(n) == peek.size()) {
            forget(waiting, fd);
            answer_and_close(
                fd, 431, "Request Header Fields Too Large",
                R"({"error":"request header fields too large","message":"the request head is longer than )" +
                    std::to_string(kMaxHeadBytes) + R"( bytes"})");
        }
    }

    // Reads what arrived of a body (the socket is edge-triggered: until it would block).
    void read_body(std::unordered_map<socket_t, Waiting>& waiting, socket_t fd) {
        Waiting& w = waiting[fd];
        bool closed = false;
        while (w.pending.size() < kMaxPendingBytes) {
            const size_t before = w.pending.size();
            const size_t room = std::min<size_t>(kMaxPendingBytes - before, 65536);
            w.pending.resize(before + room);
            const ssize_t got = recv(fd, &w.pending[before], room, MSG_DONTWAIT);
            w.pending.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0) {
                pending_total_ += static_cast<size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        // A chunked body ends with its last, empty chunk; a guess that is wrong only hands the rest of
        // the body to the worker.
        static const std::string kLastChunk = "0\r\n\r\n";
        const bool complete = w.complete_at != 0 ? w.pending.size() >= w.complete_at
                                                 : w.pending.size() >= kLastChunk.size() &&
                                                       w.pending.compare(w.pending.size() - kLastChunk.size(),
                                                                         kLastChunk.size(), kLastChunk) == 0;
        if (complete || w.pending.size() >= kMaxPendingBytes) {
            std::string read;
            read.swap(w.pending);
            pending_total_ -= read.size();
            const size_t served = w.served;
            forget(waiting, fd);
            body_pool_.push(fd, served, std::move(read));
        } else if (closed) {
            forget(waiting, fd);
            close_socket(fd);
        }
    }

    // Connections past their deadline, and the oldest ones past the cap on waiting connections.
    void expire(std::unordered_map<socket_t, Waiting>& waiting) {
        const Clock::time_point now = Clock::now();
        std::vector<socket_t> late;
        std::vector<std::pair<Clock::time_point, socket_t>> rest;
        for (const auto& entry : waiting) {
            if (entry.second.deadline <= now) {
                late.push_back(entry.first);
            } else {
                rest.emplace_back(entry.second.deadline, entry.first);
            }
        }
        if (rest.size() > limits_.max_waiting) {
            std::sort(rest.begin(), rest.end());
            for (size_t i = 0; i < rest.size() - limits_.max_waiting; ++i) {
                late.push_back(rest[i].second);
            }
        }
        for (const socket_t fd : late) {
            const Waiting& w = waiting[fd];
            const bool sent_bytes = w.sent_bytes;
            const bool body = w.reading_body;
            forget(waiting, fd);
            if (body) {
                answer_and_close(fd, 408, "Request Timeout",
                                 R"({"error":"request timeout","message":"the request body did not arrive within )" +
                                     std::to_string(limits_.body_timeout_s) + R"( s"})");
            } else if (sent_bytes) {
                answer_and_close(fd, 408, "Request Timeout",
                                 R"({"error":"request timeout","message":"the request head did not arrive within )" +
                                     std::to_string(limits_.header_timeout_s) + R"( s"})");
            } else {
                close_socket(fd);  // an idle keep-alive connection, or one that never sent anything
            }
        }
    }

    void forget(std::unordered_map<socket_t, Waiting>& waiting, socket_t fd) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        const auto it = waiting.find(fd);
        if (it != waiting.end()) {
            pending_total_ -= it->second.pending.size();
            waiting.erase(it);
        }
    }

    HttpConnectionLimits limits_;
    size_t pending_total_ = 0;  // body bytes read by the waiting thread and not yet handed on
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
    set_payload_max_length(limits.max_body_bytes);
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

void TavrinHttpServer::serve(socket_t fd, size_t served, std::string read) {
    // The body limit, plus the longest head the waiting thread lets through.
    const size_t request_limit =
        limits_.max_body_bytes > SIZE_MAX - kMaxHeadBytes ? SIZE_MAX : limits_.max_body_bytes + kMaxHeadBytes;
    DeadlineStream stream(fd, to_duration(read_timeout_sec_, read_timeout_usec_),
                          to_duration(write_timeout_sec_, write_timeout_usec_),
                          std::chrono::seconds(limits_.write_timeout_s), request_limit);
    stream.preload(std::move(read));
    t_connection = fd;
    for (;;) {
        stream.begin_request(Clock::now() + std::chrono::seconds(limits_.body_timeout_s));
        ++served;
        const bool last = served >= keep_alive_max_count_ || connections_->stopping();
        bool closed = false;
        const bool ok = process_request(stream, last, closed, nullptr);
        const bool timed_out = stream.read_timed_out();
        t_read_timed_out = false;
        t_body_too_large = false;
        if (stream.too_large()) {
            t_connection = INVALID_SOCKET;
            close_after_answer(fd);  // the rest of the body is never read
            malloc_trim(0);          // the body read up to the limit is freed: give it back
            return;
        }
        if (!ok || closed || last || timed_out) {
            break;
        }
        if (!stream.has_buffered()) {
            t_connection = INVALID_SOCKET;
            connections_->admit(fd, served);  // idle: wait for the next head without a worker
            return;
        }
        // A pipelined request already arrived in part: serve it here.
    }
    t_connection = INVALID_SOCKET;
    close_socket(fd);
}
