// The HTTP server object: cpp-httplib's request parsing and routing behind a connection layer of the
// server's own, so that slow or waiting clients cannot take the threads that answer everyone else.
//
//  - A new connection, and a keep-alive connection between requests, waits in one epoll thread (not
//    on a worker) until its whole request head has arrived; the head is peeked, not read. Past
//    `header_timeout_s` it is answered 408 and closed (closed silently when it sent nothing).
//  - A request without a body (polls, cancels, progress, lists, capabilities) is served by a small
//    pool of its own that no upload and no engine call can occupy; every engine route needs a body.
//  - A request with a body stays in the epoll thread, which reads the body (up to 256 KiB of it, 64 MiB
//    for all such connections) until it is complete or that much has arrived, within `body_timeout_s`
//    (408 past it); only then does it go to the `workers` pool (--http-threads). So clients that send
//    their bodies slowly hold no worker either. A Content-Length past the limit is answered 413 there.
//  - Every request counts its bytes while they are read: past the body limit (and the head's 16 KiB),
//    also for a chunked body, the read fails, the answer is 413 and the connection closes.
//  - On a worker, reading the request (its body) has a deadline of `body_timeout_s` and writing the
//    answer one of `write_timeout_s`, on top of the library's time-out for each single read and write.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

struct HttpConnectionLimits {
    int workers = 16;         // requests with a body
    int control_workers = 4;  // requests without one
    int header_timeout_s = 10;
    int body_timeout_s = 60;
    int write_timeout_s = 60;
    size_t max_waiting = 1024;                 // connections waiting for a request head or body; the oldest go first
    size_t max_body_bytes = size_t(64) << 20;  // a request body, whatever its framing (413 past it)
};

class TavrinHttpServer : public httplib::Server {
public:
    explicit TavrinHttpServer(const HttpConnectionLimits& limits);
    ~TavrinHttpServer() override;
    TavrinHttpServer(const TavrinHttpServer&) = delete;
    TavrinHttpServer& operator=(const TavrinHttpServer&) = delete;

    class Connections;

private:
    // Called by the library's accept loop for each new connection: hands it to the waiting thread.
    bool process_and_close_socket(socket_t sock) override;
    // One connection on a worker: requests until it closes, or back to the waiting thread when idle.
    // `read` holds bytes already read from the connection by the waiting thread.
    void serve(socket_t sock, size_t served, std::string read);

    HttpConnectionLimits limits_;
    std::unique_ptr<Connections> connections_;
};

// True on a worker thread while the request it serves has run past its read deadline (the error
// handler answers 408 instead of the library's 400).
bool http_request_read_timed_out();
// The connection of the request the calling worker thread serves (INVALID_SOCKET elsewhere).
socket_t http_current_connection();
// Whether the client of a connection has closed it (or reset it): what a synchronous request checks
// while the engine works for it. Any thread may ask.
bool http_connection_closed(socket_t fd);

// True on a worker thread while the request it serves has sent more than the body limit (whatever its
// framing); the error handler answers 413 and the connection closes.
bool http_request_body_too_large();
