// The program as an operator meets it: start-up refusals and exit codes, the index page, the web
// policy every request passes (CORS, Host, Origin, content types, compressed or oversized bodies,
// long paths), signals and the shutdown order, the parent watcher.
#include "server_harness.h"

using namespace server_test;

namespace {

// Each row runs a real server process to its end and checks two things: the exit code, and that
// the log holds the expected text. Both are needed because different refusals share exit code 1.
TEST(Startup, RefusalsAndExitCodes) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a string literal.
    char dir_pattern[] = "/tmp/tavrin_server_start_XXXXXX";
    const fs::path dir = mkdtemp(dir_pattern);
    write_file(dir / "page.html", "<p>hi</p>");
    write_file(dir / "not_a_model.json", "{}");
    // The output member is a fragment searched for anywhere in the log, not the whole log.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output;
    };
    // The second row pins an order: --version answers with exit code 0 even when an unknown
    // argument follows it. The two port rows sit just outside the accepted range, one at each end
    // or beyond it.
    const Case cases[] = {
        {{"--version"}, 0, "tavrin version "},
        {{"--version", "--bogus"}, 0, "tavrin version "},
        {{"-h"}, 0, "Svr Options:"},
        {{"--bogus"}, 1, "error: unknown argument: --bogus"},
        {{"--listen-port", "70000"}, 1, "error: listen_port should be in the range [0, 65535]"},
        {{"--listen-port", "-1"}, 1, "error: listen_port should be in the range [0, 65535]"},
        {{"--listen-ip", ""}, 1, "error: the following arguments are required: listen_ip"},
        {{"--serve-html-path", (dir / "missing.html").string()}, 1, "serve_html_path is not a regular file"},
        {{"--serve-html-path", dir.string()}, 1, "serve_html_path is not a regular file"},
        {{"--manifest-dir", (dir / "page.html").string()}, 1, "manifest_dir is not a directory"},
        {{"--http-threads", "4", "--max-sync-requests", "4"}, 1, "max_sync_requests must be below http_threads"},
        {{"--max-request-mb", "0"}, 1, "max_request_mb should be in the range"},
        {{"-m", (dir / "not_a_model.json").string()}, 1, "new_tavrin_ctx_t failed"},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        options.write_model = false;
        options.expect_listening = false;
        options.default_args = false;
        options.args = c.args;
        // Rows that test some other option also get a model path, so a missing model is not what
        // stops them. For example, --max-request-mb 0 becomes --max-request-mb 0 -m
        // .../not_a_model.json. That file is no model either, as the last row shows, so a value
        // that slipped through would still end in a failure; the text check below tells the two
        // apart.
        if (c.exit_code == 1 && c.args.front() != "--bogus" && c.args.front() != "-m") {
            options.args.insert(options.args.end(), {"-m", (dir / "not_a_model.json").string()});
        }
        ServerProcess server(options);
        EXPECT_EQ(server.wait(), c.exit_code) << c.args.front() << "\n" << server.log();
        EXPECT_NE(server.log().find(c.output), std::string::npos) << c.args.front() << "\n" << server.log();
    }
    // The files must outlive the loop, since each server looks at them while it starts.
    fs::remove_all(dir);
}

// The first server holds its port for the whole test, and the second is told to use the same one.
// Reading the port from the running server avoids relying on a fixed number being free.
TEST(Startup, PortInUseEndsWithAnOrderlyShutdown) {
    ServerProcess first;
    ServerOptions options;
    options.args = {"--listen-port", std::to_string(first.port())};
    options.expect_listening = false;
    ServerProcess second(options);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.log().find("cannot bind 127.0.0.1:" + std::to_string(first.port()) +
                                ", is another server already listening there?"),
              std::string::npos)
        << second.log();
    // A failed bind still has to pass through the normal stop path, which logs this line, instead
    // of leaving the process abruptly.
    EXPECT_NE(second.log().find("server stopped"), std::string::npos);
}

TEST(Startup, IndexPage) {
    ServerProcess plain;
    auto r = plain.client()->Get("/");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "Tavrin Server is running");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");

    char dir_pattern[] = "/tmp/tavrin_server_page_XXXXXX";
    const fs::path dir = mkdtemp(dir_pattern);
    write_file(dir / "page.html", "<h1>studio</h1>");
    ServerOptions options;
    options.args = {"--serve-html-path", (dir / "page.html").string()};
    ServerProcess paged(options);
    auto c = paged.client();
    EXPECT_EQ(c->Get("/")->body, "<h1>studio</h1>");
    // Deleting the page after one good answer shows that the file is read for each request: a copy
    // kept from start-up would still give 200. A page missing at start-up is a refusal to start,
    // but one that vanishes later costs only a 500.
    fs::remove(dir / "page.html");
    auto gone = c->Get("/");
    EXPECT_EQ(gone->status, 500);
    EXPECT_EQ(gone->body, "Error: Unable to read HTML file");
    fs::remove_all(dir);
}

TEST(WebPolicy, CorsHostOriginAndBodies) {
    ServerOptions options;
    options.args = {"--cors-origins", "http://app.example:3000", "--allowed-hosts",
                    "studio.lan",     "--max-request-mb",        "1"};
    ServerProcess server(options);
    auto c = server.client();
    // The address the client really uses, host and port together; the same-origin row and the raw
    // requests below are built from it.
    const std::string self = "127.0.0.1:" + std::to_string(server.port());

    // Preflight: 204 on any path; CORS headers only for a listed origin, never with credentials.
    auto preflight = c->Options("/no/such/route", {{"Origin", "http://app.example:3000"}});
    EXPECT_EQ(preflight->status, 204);
    EXPECT_TRUE(preflight->body.empty());
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://app.example:3000");
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Credentials"));
    auto stranger = c->Options("/tavrin/v1/img_gen", {{"Origin", "http://evil.example"}});
    // An unlisted origin gets the same 204. The missing allow header is what makes a browser block
    // the real request.
    EXPECT_EQ(stranger->status, 204);
    EXPECT_FALSE(stranger->has_header("Access-Control-Allow-Origin"));

    struct Case {
        httplib::Headers headers;
        int status;
        std::string error;  // empty: the route answered
    };
    // Origins are checked on a plain GET too, not just on requests that change something. Browsers
    // send the origin "null" for opaque origins such as sandboxed frames, so it must not match. In
    // the Host rows the port plays no part: [::1]:80 passes although the server listens elsewhere,
    // and the refusal names evil.example without its port so that it can be pasted into the
    // option.
    const Case cases[] = {
        {{}, 200, ""},
        {{{"Origin", "http://app.example:3000"}}, 200, ""},
        {{{"Origin", "http://" + self}}, 200, ""},  // same origin
        {{{"Origin", "http://evil.example"}}, 403, "origin not allowed"},
        {{{"Origin", "null"}}, 403, "origin not allowed"},
        {{{"Host", "evil.example:" + std::to_string(server.port())}},
         403,
         "host not allowed; start the server with --allowed-hosts evil.example"},
        {{{"Host", "localhost:" + std::to_string(server.port())}}, 200, ""},
        {{{"Host", "studio.lan"}}, 200, ""},
        {{{"Host", "[::1]:80"}}, 200, ""},
    };
    for (const Case& k : cases) {
        auto r = c->Get("/sdapi/v1/samplers", k.headers);
        // An empty result means the request itself failed; the assertion ends the test before the
        // result is dereferenced.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << (k.headers.empty() ? "" : k.headers.begin()->second);
        if (!k.error.empty()) {
            EXPECT_EQ(body_json(r)["error"], k.error);
        }
    }
    auto allowed = c->Get("/v1/models", {{"Origin", "http://app.example:3000"}});
    EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://app.example:3000");
    // The allow header repeats the caller's origin, so the answer differs between origins. Vary
    // keeps a shared cache from handing one origin's copy to another.
    EXPECT_EQ(allowed->get_header_value("Vary"), "Origin");

    // A compressed body could inflate past every limit: refused before it is read.
    auto gz = c->Post("/tavrin/v1/img_gen", {{"Content-Encoding", "gzip"}}, "\x1f\x8b", 2, "application/json");
    // Two bytes are too short for a gzip stream, so a 415 instead of a decoding error shows that
    // the header alone decided.
    EXPECT_EQ(gz->status, 415);
    EXPECT_EQ(body_json(gz)["error"], "compressed request bodies are not accepted");
    // Over the body limit.
    const std::string big =
        raw_request(server.port(), "POST /tavrin/v1/img_gen HTTP/1.1\r\nHost: " + self +
                                       "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(2 << 20) + "\r\n\r\n" + std::string(2 << 20, ' '));
    // rfind with position 0 matches only at the very start, so this is a prefix test on the status
    // line. The body is 2 << 20 = 2097152 bytes against a limit of 1 MB.
    EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
    EXPECT_NE(big.find(R"({"error":"request body too large",)"), std::string::npos) << big;
    // No Host header at all (HTTP/1.0 clients) is not a rebinding attempt.
    const std::string old_client = raw_request(server.port(), "GET /v1/models HTTP/1.0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(old_client.rfind("HTTP/1.1 200", 0), 0u) << old_client;
    // Long paths never reach route matching.
    auto long_path = c->Get(("/tavrin/v1/jobs/" + std::string(7000, 'a')).c_str());
    EXPECT_EQ(long_path->status, 414);
    // Unknown routes answer JSON.
    auto missing = c->Get("/../../etc/passwd");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"not found"})");
    // Every JSON route wants a JSON body.
    for (const char* route : {"/tavrin/v1/img_gen", "/tavrin/v1/vid_gen", "/tavrin/v1/upscale",
                              "/v1/images/generations", "/sdapi/v1/txt2img", "/sdapi/v1/img2img"}) {
        // The body is valid JSON and only the declared type is wrong, so the refusal can come from
        // nothing but the header.
        auto r = c->Post(route, R"({"prompt":"x"})", "text/plain");
        EXPECT_EQ(r->status, 415) << route;
        EXPECT_EQ(body_json(r)["error"], "Content-Type must be application/json") << route;
    }
    // The media type is compared without regard to case, and parameters after the semicolon are
    // ignored. The answer is 202 because the job is queued, not finished, when the reply goes out.
    auto charset =
        c->Post("/tavrin/v1/img_gen", R"({"prompt":"x","width":64,"height":64})", "Application/JSON; charset=utf-8");
    EXPECT_EQ(charset->status, 202);
    EXPECT_TRUE(server.running());
}

// One signal means finish what was accepted. Each job takes about 5 steps of 20 ms, so most of the
// work is still waiting when SIGTERM arrives right after the third submission.
TEST(Shutdown, SignalDrainsTheQueueThenExits) {
    ServerProcess server;
    auto c = server.client();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto r = post_json(
            *c, "/tavrin/v1/img_gen",
            {{"prompt", "fake:sleep=20"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 5}}}});
        ids.push_back(body_json(r)["id"]);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log();
    EXPECT_EQ(server.records().size(), 3u);  // queued jobs ran before the worker was joined
    EXPECT_NE(server.log().find("listening on: http://127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

// A second signal turns the patient drain into a cancellation, yet the exit code stays 0.
TEST(Shutdown, SecondSignalCancelsQueuedAndRunningWork) {
    ServerProcess server;
    auto c = server.client();
    for (int i = 0; i < 4; ++i) {
        post_json(
            *c, "/tavrin/v1/img_gen",
            {{"prompt", "fake:sleep=100"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 50}}}});
    }
    // A record appears when a job starts, not when it ends. Waiting for the first one fixes the
    // split at one running and three queued; signalling earlier could find all four in the queue
    // and change the count in the log.
    while (server.records().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    server.signal(SIGINT);
    // The pause keeps the signals apart: a second SIGINT that arrives while the first is still
    // pending merges with it, and the server would see just one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0) << server.log();
    // Four jobs of five seconds each would take twenty.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Still one record, so none of the three queued jobs was started during the shutdown.
    EXPECT_EQ(server.records().size(), 1u);
    EXPECT_NE(server.log().find("cancelled 3 queued jobs and the running generation"), std::string::npos)
        << server.log();
}

TEST(Shutdown, ParentWatcher) {
    ServerOptions watched;
    // The test process is the server's living launcher, so the watcher has no reason to act and
    // the server must still be up after the pause.
    watched.args = {"--parent-pid", std::to_string(getpid())};
    ServerProcess alive(watched);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(alive.running());

    ServerOptions orphan;
    orphan.args = {"--parent-pid", "999999999"};  // not our process: as if the launcher were gone
    orphan.expect_listening = false;
    ServerProcess gone(orphan);
    // Losing the parent counts as an ordinary stop, hence exit code 0 and not an error code.
    EXPECT_EQ(gone.wait(10.0), 0);
}

}  // namespace
