// A bounded loopback load: 200 jobs from 16 clients with cancellations and failures mixed in. Every
// accepted job must end completed, failed or cancelled; the queue must refuse work beyond its limit
// with 429 and accept it again later; the server must stay up with bounded memory.
#include <atomic>
#include <map>
#include <mutex>

#include "server_harness.h"

using namespace server_test;

namespace {

TEST(Load, TwoHundredJobsFromSixteenClients) {
    constexpr int kClients = 16;
    constexpr int kJobs = 200;
    constexpr int kQueue = 32;
    ServerOptions options;
    options.step_ms = 4;  // two steps: about 8 ms per job, slower than the clients submit
    options.args = {"--max-queue", std::to_string(kQueue), "--http-threads", "24"};
    ServerProcess server(options);
    const long rss_start = server.resident_kib();

    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::map<std::string, int> accepted;  // id -> job number
    std::vector<std::string> problems;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);

    auto client_loop = [&] {
        auto c = server.client();
        std::vector<std::string> mine;
        for (int n = next++; n < kJobs; n = next++) {
            const std::string prompt = n % 7 == 3 ? "fake:fail" : "job " + std::to_string(n);
            const json body = {
                {"prompt", prompt}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 2}}}};
            httplib::Result r = post_json(*c, "/tavrin/v1/img_gen", body);
            while (r && r->status == 429 && std::chrono::steady_clock::now() < deadline) {
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                r = post_json(*c, "/tavrin/v1/img_gen", body);
            }
            if (!r || r->status != 202) {
                std::lock_guard<std::mutex> lock(mutex);
                problems.push_back("submit " + std::to_string(n) + ": " +
                                   (r ? r->body : "no answer, error " + std::to_string(static_cast<int>(r.error()))));
                continue;
            }
            const std::string id = body_json(r)["id"];
            mine.push_back(id);
            {
                std::lock_guard<std::mutex> lock(mutex);
                accepted[id] = n;
            }
            if (n % 5 == 0) {
                auto cancel = c->Post(("/tavrin/v1/jobs/" + id + "/cancel").c_str());
                if (!cancel || (cancel->status != 200 && cancel->status != 409)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    problems.push_back("cancel " + id + ": " + (cancel ? cancel->body : "no answer"));
                }
            }
        }
        for (const std::string& id : mine) {
            const json record = wait_for_job(*c, id, 60.0);
            const std::string status = record.is_null() ? "lost" : record["status"].get<std::string>();
            std::lock_guard<std::mutex> lock(mutex);
            const int n = accepted[id];
            const bool expected =
                status == "completed" || status == "cancelled" ||
                (status == "failed" && n % 7 == 3 &&
                 record["error"]["message"] == "generate_image returned no results: fake engine: scripted failure");
            if (!expected || (status == "completed" && record["result"]["images"].size() != 1)) {
                problems.push_back("job " + std::to_string(n) + " ended " + status);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(client_loop);
    }
    for (std::thread& t : clients) {
        t.join();
    }
    const std::string log = server.log();
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front() << "\n"
                                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_EQ(accepted.size(), static_cast<size_t>(kJobs));
    EXPECT_GT(refused.load(), 0) << "the queue never filled";
    // Every job the engine ran was accepted; cancelled ones never reached it.
    EXPECT_LE(server.records().size(), static_cast<size_t>(kJobs));
    EXPECT_TRUE(server.running());
    // Memory: 200 small results and the job table; a leak per request would show far beyond this.
    const long rss_end = server.resident_kib();
    EXPECT_LT(rss_end - rss_start, 256 * 1024) << "start " << rss_start << " KiB, end " << rss_end << " KiB";
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.log().substr(0, 2000);
}

}  // namespace
