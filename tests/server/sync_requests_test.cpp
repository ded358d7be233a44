// The synchronous generation routes (A1111-style and OpenAI-style): a request is read and checked
// before it waits for the synchronous-request gate, so one that can never succeed gets 400, never 429;
// sizes that do not read are refused naming the field instead of running the default; and a request
// whose client has gone stops its generation.
#include "server_harness.h"

using namespace server_test;

namespace {

// Sends a JSON POST on a new connection and returns the connection without reading the answer.
int send_post(int port, const std::string& route, const json& body) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return fd;
    }
    const std::string text = body.dump();
    const std::string request = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

size_t engine_calls(const ServerProcess& server) {
    return server.records().size();
}

bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// With the one ticket of the gate taken by a running generation, bad requests are still answered 400
// with their reason; the same route's valid request is the one that gets 429.
TEST(SyncRoutes, BadRequestsAreRefusedBeforeTheGate) {
    ServerOptions options;
    options.args = {"--max-sync-requests", "1", "--http-threads", "4"};
    ServerProcess server(options);
    const size_t before = engine_calls(server);
    const int running = send_post(server.port(), "/sdapi/v1/txt2img",
                                  {{"prompt", "fake:sleep=100"}, {"width", 64}, {"height", 64}, {"steps", 40}});
    ASSERT_GE(running, 0);
    ASSERT_TRUE(wait_until([&] { return engine_calls(server) > before; }, 20.0)) << "the generation never began";

    auto c = server.client();
    struct Case {
        const char* route;
        std::string body;
        int status;
        const char* error;
    };
    const json fine = {{"prompt", "p"}, {"width", 64}, {"height", 64}};
    const Case cases[] = {
        {"/sdapi/v1/txt2img", "{\"prompt\": ", 400, "invalid json"},
        {"/sdapi/v1/txt2img", json{{"prompt", "p"}, {"width", 100000}, {"height", 64}}.dump(), 400, nullptr},
        {"/v1/images/generations", "[1, 2", 400, "invalid json"},
        {"/v1/images/generations", json{{"prompt", "p"}, {"size", "abcxdef"}}.dump(), 400, "invalid size"},
        // What the gate is for: valid work waits for its ticket.
        {"/sdapi/v1/txt2img", fine.dump(), 429, "too many synchronous requests, try again later"},
        {"/v1/images/generations", json{{"prompt", "p"}, {"size", "64x64"}}.dump(), 429,
         "too many synchronous requests, try again later"},
    };
    for (const Case& k : cases) {
        auto r = c->Post(k.route, k.body, "application/json");
        ASSERT_TRUE(r) << k.route << " " << k.body;
        EXPECT_EQ(r->status, k.status) << k.route << " " << k.body << ": " << r->body;
        if (k.error != nullptr) {
            EXPECT_EQ(body_json(r)["error"], k.error) << k.route << " " << k.body;
        }
    }
    close(running);
}

// Sizes that do not read as WIDTHxHEIGHT within the limits, and zero sides on the native and A1111
// routes, are refused naming the field; before, they ran 512 x 512.
TEST(SyncRoutes, SizesThatDoNotReadAreRefusedNamingTheField) {
    ServerProcess server;
    auto c = server.client();
    const size_t before = engine_calls(server);
    for (const char* size :
         {"0x0", "-64x-64", "abcxdef", "x64", "2147483648x64", "64x", "64", "64x64x64", "640x480px", "8192x64"}) {
        auto r = post_json(*c, "/v1/images/generations", {{"prompt", "p"}, {"size", size}});
        ASSERT_TRUE(r) << size;
        EXPECT_EQ(r->status, 400) << size << ": " << r->body;
        const json answer = body_json(r);
        EXPECT_EQ(answer["error"], "invalid size") << size;
        EXPECT_EQ(answer.value("message", "").rfind("size must be WIDTHxHEIGHT", 0), 0u) << size << ": " << r->body;

        const std::string png = make_png(64, 64, 100);
        httplib::MultipartFormDataItems form = {
            {"prompt", "p", "", ""}, {"size", size, "", ""}, {"image[]", png, "a.png", "image/png"}};
        auto edit = c->Post("/v1/images/edits", form);
        ASSERT_TRUE(edit) << size;
        EXPECT_EQ(edit->status, 400) << size << ": " << edit->body;
        EXPECT_EQ(body_json(edit)["error"], "invalid size") << size;
    }
    const std::pair<const char*, json> zero_sides[] = {
        {"width", {{"prompt", "p"}, {"width", 0}, {"height", 64}}},
        {"height", {{"prompt", "p"}, {"width", 64}, {"height", 0}}},
    };
    for (const auto& [field, body] : zero_sides) {
        auto native = post_json(*c, "/tavrin/v1/img_gen", body);
        ASSERT_TRUE(native);
        EXPECT_EQ(native->status, 400) << native->body;
        EXPECT_EQ(body_json(native)["message"], std::string(field) + " is out of range: 0") << native->body;
        auto a1111 = post_json(*c, "/sdapi/v1/txt2img", body);
        ASSERT_TRUE(a1111);
        EXPECT_EQ(a1111->status, 400) << a1111->body;
        EXPECT_EQ(body_json(a1111)["error"], std::string(field) + " must be positive") << a1111->body;
    }
    EXPECT_EQ(engine_calls(server), before) << "a refused size reached the engine";

    // The sizes that do read still run, at the size asked for; "auto" keeps the default.
    for (const auto& [size, width] : {std::pair<const char*, int>{"64x96", 64}, {" 96 x 64 ", 96}, {"auto", 512}}) {
        auto r = post_json(*c, "/v1/images/generations", {{"prompt", "p"}, {"size", size}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << size << ": " << r->body;
        EXPECT_EQ(read_png(base64_decode(body_json(r)["data"][0]["b64_json"])).width, static_cast<uint32_t>(width))
            << size;
    }
}

// A synchronous request whose client closes its connection while the engine works: the generation
// is cancelled (the next request is answered long before the full run would have ended) and the log
// says why. A client that stays gets its images.
TEST(SyncRoutes, AGenerationWhoseClientLeftIsCancelled) {
    ServerProcess server;
    // 40 steps of 100 ms: four seconds when nothing stops it.
    const json slow_a1111 = {{"prompt", "fake:sleep=100"}, {"width", 64}, {"height", 64}, {"steps", 40}};
    const json slow_openai = {
        {"prompt", "fake:sleep=100<tavrin_extra_args>{\"sample_params\":{\"sample_steps\":40}}</tavrin_extra_args>"},
        {"size", "64x64"}};
    const std::pair<const char*, json> routes[] = {
        {"/sdapi/v1/txt2img", slow_a1111},
        {"/v1/images/generations", slow_openai},
    };
    auto c = server.client();
    for (const auto& [route, body] : routes) {
        const size_t before = engine_calls(server);
        const size_t cancelled_before = count_of(server.log(), "cancelling its generation");
        const int fd = send_post(server.port(), route, body);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(wait_until([&] { return engine_calls(server) > before; }, 20.0)) << route;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto left = std::chrono::steady_clock::now();
        close(fd);
        // The engine is free again well before the four seconds are over.
        auto next = post_json(*c, "/sdapi/v1/txt2img", {{"prompt", "p"}, {"width", 64}, {"height", 64}});
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
        ASSERT_TRUE(next) << route;
        EXPECT_EQ(next->status, 200) << route << ": " << next->body;
        EXPECT_LT(waited, 2.0) << route;
        EXPECT_EQ(count_of(server.log(), "cancelling its generation"), cancelled_before + 1) << route << server.log();
    }
    // The same request with its client still there runs to its end.
    const size_t cancelled = count_of(server.log(), "cancelling its generation");
    auto stayed = post_json(*c, "/sdapi/v1/txt2img", slow_a1111);
    ASSERT_TRUE(stayed);
    EXPECT_EQ(stayed->status, 200) << stayed->body;
    EXPECT_EQ(count_of(server.log(), "cancelling its generation"), cancelled);
}

}  // namespace
