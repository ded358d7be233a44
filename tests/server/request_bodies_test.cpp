// Request bodies against the connection layer: the body limit holds for chunked bodies as for
// Content-Length ones (413, the connection closed, the memory given back).
#include <poll.h>

#include <atomic>

#include "server_harness.h"

using namespace server_test;

namespace {

std::string hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof(text), "%zx", n);
    return text;
}

struct Upload {
    int status = 0;
    std::string answer;
    size_t sent = 0;  // body bytes the server took before it answered and closed
};

// Posts a JSON body of `body_bytes` (a prompt of that many 'a's, roughly) to the native job route,
// chunked in pieces of 1 MiB or with a Content-Length, and reads the answer. The body is sent from
// its own thread while the answer is read, as a client that streams an upload does.
Upload upload(int port, size_t body_bytes, bool chunked) {
    Upload out;
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return out;
    }
    const std::string open = R"({"prompt":")";
    const std::string close_text = R"("})";
    const size_t fill = body_bytes > open.size() + close_text.size() ? body_bytes - open.size() - close_text.size() : 0;
    std::string head = "POST /tavrin/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(open.size() + fill + close_text.size()) + "\r\n\r\n";
    std::atomic<bool> done{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        auto send_all = [&](const std::string& bytes) {
            for (size_t at = 0; at < bytes.size() && !done;) {
                const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                at += static_cast<size_t>(n);
            }
            return !done;
        };
        auto send_piece = [&](const std::string& piece) {
            const bool ok = chunked ? send_all(hex(piece.size()) + "\r\n" + piece + "\r\n") : send_all(piece);
            if (ok) {
                sent += piece.size();
            }
            return ok;
        };
        if (!send_all(head) || !send_piece(open)) {
            return;
        }
        const std::string piece(1 << 20, 'a');
        for (size_t left = fill; left > 0;) {
            const size_t n = std::min(left, piece.size());
            if (!send_piece(piece.substr(0, n))) {
                return;
            }
            left -= n;
        }
        if (send_piece(close_text) && chunked) {
            send_all("0\r\n\r\n");
        }
    });
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        out.answer.append(buffer, static_cast<size_t>(n));
        if (out.answer.find("\r\n\r\n") != std::string::npos) {
            const size_t length_at = out.answer.find("Content-Length: ");
            const size_t head_end = out.answer.find("\r\n\r\n") + 4;
            if (length_at != std::string::npos &&
                out.answer.size() >= head_end + std::stoul(out.answer.substr(length_at + 16))) {
                break;
            }
        }
    }
    done = true;
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    out.sent = sent;
    if (out.answer.rfind("HTTP/1.1 ", 0) == 0) {
        out.status = std::atoi(out.answer.c_str() + 9);
    }
    return out;
}

json answer_json(const Upload& u) {
    const size_t at = u.answer.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(u.answer.substr(at + 4), nullptr, false);
}

// With an 8 MiB limit: a chunked body below it is read (and refused for its prompt, the limit of a
// request's own), one past it is cut at the limit with 413, as a Content-Length past it is.
TEST(RequestBodies, TheLimitHoldsForBothFramings) {
    ServerOptions options;
    options.args = {"--max-request-mb", "8"};
    ServerProcess server(options);
    constexpr size_t kMiB = size_t(1) << 20;
    struct Case {
        const char* name;
        size_t bytes;
        bool chunked;
        int status;
    };
    const Case cases[] = {
        {"chunked, below the limit", 6 * kMiB, true, 400},
        {"chunked, past the limit", 40 * kMiB, true, 413},
        {"Content-Length, past the limit", 40 * kMiB, false, 413},
    };
    for (const Case& k : cases) {
        const Upload u = upload(server.port(), k.bytes, k.chunked);
        EXPECT_EQ(u.status, k.status) << k.name << ": " << u.answer.substr(0, 400);
        if (k.status == 413) {
            EXPECT_EQ(answer_json(u)["error"], "request body too large") << k.name;
            // Cut at the limit: far less than the whole body was taken.
            EXPECT_LT(u.sent, 20 * kMiB) << k.name;
        } else {
            EXPECT_NE(answer_json(u).dump().find("prompt is longer than"), std::string::npos) << u.answer;
        }
    }
    auto c = server.client();
    auto r = c->Get("/tavrin/v1/capabilities");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A chunked body far past the default limit: 413 at the limit, and the server's resident memory
// afterwards within 64 MiB of where it was (before the limit, such a body was read to its end and
// the memory held). Under AddressSanitizer freed memory is held back in its quarantine (256 MB by
// default), which would hide what the server itself gives back: the server runs without it here.
TEST(RequestBodies, AChunkedBodyPastTheLimitLeavesNoMemoryBehind) {
    ServerOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                   "quarantine_size_mb=0"};
    ServerProcess server(options);
    const long before = server.resident_kib();
    ASSERT_GT(before, 0);
    const Upload u = upload(server.port(), size_t(300) << 20, true);
    EXPECT_EQ(u.status, 413) << u.answer.substr(0, 400);
    EXPECT_LT(u.sent, size_t(100) << 20);
    auto c = server.client();
    auto r = c->Get("/tavrin/v1/capabilities");
    ASSERT_TRUE(r);
    // The worker frees the body once it has answered; give it a moment.
    long grown = server.resident_kib() - before;
    for (int i = 0; i < 300 && grown >= 64 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        grown = server.resident_kib() - before;
    }
    EXPECT_LT(grown, 64 * 1024) << "resident memory grew by " << grown << " KiB";
}

}  // namespace
