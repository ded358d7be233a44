// The HTTP server object: cpp-httplib's request parsing and routing behind a connection layer of the
// server's own, so that slow or waiting clients cannot take the threads that answer everyone else.
//
//  - A new connection, and a keep-alive connection between requests, waits in one epoll thread (not
//    on a worker) until its whole request head has arrived; the head is peeked, not read. Past
//    `header_timeout_s` it is answered 408 and closed (closed silently when it sent nothing).
//  - A request without a body (polls, cancels, progress, lists, capabilities) is served by a small
//    pool of its own that no upload and no engine call can occupy; every engine route needs a body.
//    Requests with a body go to the `workers` pool (--http-threads).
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
    size_t max_waiting = 1024;  // connections waiting for a request head; the oldest go first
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
    void serve(socket_t sock, size_t served);

    HttpConnectionLimits limits_;
    std::unique_ptr<Connections> connections_;
};

// True on a worker thread while the request it serves has run past its read deadline (the error
// handler answers 408 instead of the library's 400).
bool http_request_read_timed_out();
