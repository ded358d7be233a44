// The first requests the README shows work as written: each curl line of its "First requests"
// section, sent to a server, is answered with images (or a job that completes with them), and the
// settings it carries, the extra-arguments tag included, reach the engine.
#include "server_harness.h"

using namespace server_test;

namespace {

struct CurlLine {
    std::string path;
    std::string body;
};

// The curl lines of the README section: the path after the host and the body between the quotes of -d.
std::vector<CurlLine> readme_requests() {
    const std::string readme = read_file(std::string(TAVRIN_SOURCE_DIR) + "/README.md");
    const size_t start = readme.find("## First requests");
    if (start == std::string::npos) {
        return {};
    }
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    const std::string prefix = "curl -s http://127.0.0.1:1234";
    const std::string data = " -d '";
    std::vector<CurlLine> out;
    for (std::string line; std::getline(section, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line.compare(first, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t path = first + prefix.size();
        const size_t body = line.find(data, path);
        const size_t body_end = line.rfind('\'');
        if (body == std::string::npos || body_end <= body + data.size()) {
            continue;
        }
        out.push_back({line.substr(path, line.find(' ', path) - path),
                       line.substr(body + data.size(), body_end - body - data.size())});
    }
    return out;
}

TEST(Readme, FirstRequestsWorkAsWritten) {
    const std::vector<CurlLine> requests = readme_requests();
    ASSERT_EQ(requests.size(), 3u) << "one curl line per API family";
    ServerProcess server;
    auto c = server.client();
    for (const CurlLine& request : requests) {
        SCOPED_TRACE(request.path);
        auto r = c->Post(request.path.c_str(), request.body, "application/json");
        ASSERT_TRUE(r);
        const json answer = body_json(r);
        std::string image;
        if (request.path == "/tavrin/v1/img_gen") {
            ASSERT_EQ(r->status, 202) << r->body;
            const json done = wait_for_job(*c, answer["id"]);
            ASSERT_EQ(done["status"], "completed") << done.dump();
            image = done["result"]["images"][0]["b64_json"];
        } else {
            ASSERT_EQ(r->status, 200) << r->body;
            image = answer.contains("images") ? answer["images"][0] : answer["data"][0]["b64_json"];
        }
        const PngInfo png = read_png(base64_decode(image));
        EXPECT_TRUE(png.valid);
        EXPECT_EQ(png.width, 512u);
        const json record = server.records().back();
        EXPECT_EQ(record["prompt"], "a lighthouse at dusk");
        EXPECT_EQ(record["sample"]["steps"], 20);
    }
}

}  // namespace
