// Slow and idle clients against the server's connection layer: more slow clients than HTTP worker
// threads must not keep polls and cancels from being answered, slow request heads and bodies are cut
// at their deadlines with 408, and keep-alive and pipelined requests still work.
#include <poll.h>

#include <atomic>

#include "server_harness.h"

using namespace server_test;

namespace {

// A client that sends a prefix at once and then the rest one byte at a time with a pause between
// them, from its own thread, and keeps what the server answers. It stops sending when the server
// closes the connection, when it has sent everything, or when told to.
class SlowClient {
public:
    SlowClient(int port, const std::string& prefix, std::string trickle, std::chrono::milliseconds pause)
        : bytes_(prefix + std::move(trickle)), sent_(prefix.size()), pause_(pause) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     send(fd_, bytes_.data(), sent_, MSG_NOSIGNAL) == static_cast<ssize_t>(sent_.load());
        prefix_size_ = sent_;
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClient() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    void stop() { stop_ = true; }
    bool connected() const { return connected_; }
    bool closed_by_server() const { return closed_; }
    // Bytes sent one at a time so far.
    size_t trickled() const { return sent_ - prefix_size_; }
    bool finished() const { return sent_ == bytes_.size(); }
    // Waits until the server closed the connection (or the time is up); what it answered.
    std::string answer_when_closed(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return answer_;
    }

private:
    void run() {
        if (!connected_) {
            return;
        }
        char buffer[4096];
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!closed_ && std::chrono::steady_clock::now() < give_up) {
            if (!stop_ && sent_ < bytes_.size()) {
                if (send(fd_, bytes_.data() + sent_, 1, MSG_NOSIGNAL) != 1) {
                    closed_ = true;
                    break;
                }
                ++sent_;
            } else if (stop_ && sent_ < bytes_.size()) {
                break;  // told to stop before its request was complete
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(pause_.count())) > 0) {
                const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    closed_ = true;
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                answer_.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string bytes_;
    std::atomic<size_t> sent_{0};
    size_t prefix_size_ = 0;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::string answer_;
    std::thread thread_;
};

// A request whose head arrives slowly, and one whose head arrives at once and its body slowly.
const std::string kHeadStart = "GET /tavrin/v1/capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const std::string kHeadRest = "X-Padding: " + std::string(400, 'p') + "\r\n\r\n";
const std::string kBody = R"({"prompt":")" + std::string(400, 'a') + R"("})";
const std::string kBodyHead =
    "POST /tavrin/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n";

int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Twice as many clients sending their heads a byte at a time, and as many sending their bodies so,
// as the server has HTTP workers: polls, cancels and progress are still answered while every one of
// them is still sending.
TEST(Connections, SlowClientsLeaveTheJobRoutesAnswering) {
    constexpr int kWorkers = 2;
    ServerOptions options;
    options.args = {"--http-threads", std::to_string(kWorkers), "--max-sync-requests", "1"};
    ServerProcess server(options);
    auto c = server.client();
    c->set_read_timeout(20, 0);
    const json slow_job = {{"prompt", "fake:sleep=500"}, {"width", 64}, {"height", 64}};
    auto running = post_json(*c, "/tavrin/v1/img_gen", slow_job);
    auto queued = post_json(*c, "/tavrin/v1/img_gen", slow_job);
    ASSERT_TRUE(running && queued);
    ASSERT_EQ(running->status, 202) << running->body;
    ASSERT_EQ(queued->status, 202) << queued->body;
    const std::string running_id = body_json(running)["id"];
    const std::string queued_id = body_json(queued)["id"];

    const auto pause = std::chrono::milliseconds(100);
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 2 * kWorkers; ++i) {
        slow.push_back(std::make_unique<SlowClient>(server.port(), kHeadStart, kHeadRest, pause));
        slow.push_back(std::make_unique<SlowClient>(server.port(), kBodyHead, kBody, pause));
    }
    // Every slow client is connected and sending before the polls go out.
    for (const auto& client : slow) {
        ASSERT_TRUE(client->connected());
        for (int i = 0; i < 2000 && client->trickled() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    auto poll_answer = c->Get(("/tavrin/v1/jobs/" + running_id).c_str());
    ASSERT_TRUE(poll_answer) << "no answer to a poll while slow clients hold the connections";
    EXPECT_EQ(poll_answer->status, 200);
    EXPECT_EQ(body_json(poll_answer)["status"], "generating");
    auto cancel = c->Post(("/tavrin/v1/jobs/" + queued_id + "/cancel").c_str());
    ASSERT_TRUE(cancel) << "no answer to a cancel while slow clients hold the connections";
    EXPECT_EQ(cancel->status, 200) << cancel->body;
    EXPECT_EQ(body_json(cancel)["status"], "cancelled");
    auto progress = c->Get("/sdapi/v1/progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->status, 200);
    for (const auto& client : slow) {
        EXPECT_FALSE(client->closed_by_server()) << "a slow client was cut before the polls were answered";
        EXPECT_FALSE(client->finished()) << "a slow client had sent everything before the polls were answered";
        client->stop();
    }
}

// Sixty-four clients that send their bodies a byte a second, four times as many as the server has
// HTTP workers: a job submission and a synchronous generation are each answered within a second while
// all of them are still sending (their bodies wait in the connection layer, not on a worker).
TEST(Connections, TricklingBodiesLeaveSubmissionsAnswering) {
    ServerProcess server;
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<SlowClient>(server.port(), kBodyHead, kBody, std::chrono::milliseconds(1000)));
    }
    for (const auto& client : slow) {
        ASSERT_TRUE(client->connected());
        for (int i = 0; i < 2000 && client->trickled() < 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every worker would be taken by now

    auto c = server.client();
    const json request = {{"prompt", "p"}, {"width", 64}, {"height", 64}};
    struct Case {
        const char* route;
        int status;
    };
    for (const Case& k : {Case{"/tavrin/v1/img_gen", 202}, Case{"/sdapi/v1/txt2img", 200}}) {
        const auto start = std::chrono::steady_clock::now();
        auto r = post_json(*c, k.route, request);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(r) << k.route;
        EXPECT_EQ(r->status, k.status) << k.route << ": " << r->body;
        EXPECT_LT(seconds, 1.0) << k.route;
    }
    for (const auto& client : slow) {
        EXPECT_FALSE(client->closed_by_server()) << "a trickling client was cut before the requests were answered";
        EXPECT_FALSE(client->finished());
        client->stop();
    }
}

// A body past the share the connection layer reads itself (256 KiB), sent fast up to there and then
// a byte every 100 ms: the worker that takes it cuts it with 408 once it falls below the byte-rate
// floor (32 KiB/s after a two-second grace: about ten seconds here), long before the 60 s body
// deadline.
TEST(Connections, ABodyThatStallsOnAWorkerIsCutAtTheRateFloor) {
    ServerProcess server;
    const std::string fast(300 * 1024, 'a');
    const std::string head =
        "POST /tavrin/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(fast.size() + 1000) + "\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    SlowClient client(server.port(), head + fast, std::string(1000, 'a'), std::chrono::milliseconds(100));
    const std::string answer = client.answer_when_closed(40.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(status_of(answer), 408) << answer;
    EXPECT_LT(seconds, 20.0);
    EXPECT_GT(seconds, 5.0) << "cut before the 300 KiB it sent had earned their time";
    EXPECT_FALSE(client.finished());
}

// Short deadlines: a head or a body that arrives too slowly is answered 408 and closed; a connection
// that sends nothing is closed without an answer. The server keeps serving.
TEST(Connections, SlowHeadsAndBodiesAreCutAtTheirDeadlines) {
    ServerOptions options;
    options.args = {"--header-timeout", "1", "--body-timeout", "1"};
    ServerProcess server(options);
    const auto pause = std::chrono::milliseconds(100);
    SlowClient head(server.port(), kHeadStart, kHeadRest, pause);
    SlowClient body(server.port(), kBodyHead, kBody, pause);
    SlowClient silent(server.port(), "", "", pause);

    struct Case {
        const char* name;
        SlowClient& client;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"slow head", head, 408, "request timeout"},
        {"slow body", body, 408, "request timeout"},
        {"silent", silent, 0, nullptr},
    };
    for (const Case& k : cases) {
        const std::string answer = k.client.answer_when_closed(30.0);
        EXPECT_TRUE(k.client.closed_by_server()) << k.name;
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
        if (k.error != nullptr) {
            const json error = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
            EXPECT_EQ(error["error"], k.error) << k.name << ": " << answer;
        }
    }
    EXPECT_FALSE(head.finished());
    EXPECT_FALSE(body.finished());

    auto c = server.client();
    auto r = c->Get("/tavrin/v1/capabilities");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A POST without a body (curl -X POST on a cancel URL sends neither Content-Length nor
// Transfer-Encoding) is answered at once, not after the read time-out; a request sent behind it on the
// same connection is still read as the next request.
TEST(Connections, APostWithoutABodyIsAnsweredAtOnce) {
    ServerProcess server;
    auto c = server.client();
    const json slow_job = {{"prompt", "fake:sleep=200"}, {"width", 64}, {"height", 64}};
    auto running = post_json(*c, "/tavrin/v1/img_gen", slow_job);
    auto queued = post_json(*c, "/tavrin/v1/img_gen", slow_job);
    ASSERT_TRUE(running && queued);
    const std::string id = body_json(queued)["id"];
    const std::string cancel = "POST /tavrin/v1/jobs/" + id + "/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string last = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    const std::string answers = raw_request(server.port(), cancel + last);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status_of(answers), 200) << answers;
    EXPECT_NE(answers.find(R"("status":"cancelled")"), std::string::npos) << answers;
    EXPECT_NE(answers.find(R"("id":"tavrin-local")"), std::string::npos) << "the request behind it: " << answers;
    EXPECT_LT(seconds, 1.5);
}

// Between requests a keep-alive connection waits without a worker; requests sent back to back in one
// write (pipelined) are each answered; a head past 16 KiB is refused.
TEST(Connections, KeepAlivePipelinedAndOversizedHeads) {
    ServerOptions options;
    options.args = {"--http-threads", "2", "--max-sync-requests", "1"};
    ServerProcess server(options);
    auto c = server.client();
    c->set_keep_alive(true);
    for (int i = 0; i < 12; ++i) {
        auto r = c->Get("/v1/models");
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200) << "request " << i;
    }

    const std::string get = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string last = "GET /sdapi/v1/samplers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string answers = raw_request(server.port(), get + get + last);
    size_t count = 0;
    for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << answers;

    const std::string huge =
        "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n";
    EXPECT_EQ(status_of(raw_request(server.port(), huge)), 431);
}

}  // namespace
