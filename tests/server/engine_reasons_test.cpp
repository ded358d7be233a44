// Why the engine refused or failed reaches the client on every route family: the synchronous routes
// answer "generate_image returned no results" with the engine's reason in "message", and a status that
// says whose fault it is: 400 for a refusal (the request asks for what the engine, the model or this
// build cannot do), 409 when the engine was busy, 500 for a failure inside it. A job fails with code
// "generation_failed", that text followed by the reason, and the same status. The stand-in engine
// refuses with each status of the C interface on request ("fake:refuse=<status name>").
#include "server_harness.h"

using namespace server_test;

namespace {

const char* const kNoResults = "generate_image returned no results";

class EngineReasons : public SharedServerTest {};

TEST_F(EngineReasons, EveryRefusalKindAnswersOnEveryRouteFamily) {
    auto c = server_->client();
    const std::string png = make_png(64, 64, 100);
    const std::pair<const char*, int> kinds[] = {
        {"invalid_request", 400},
        {"unsupported_size", 400},
        {"unsupported_mode", 400},
        {"missing_component", 400},
        {"busy", 409},
        {"failed", 500},
    };
    for (const auto& [kind, status] : kinds) {
        const std::string prompt = std::string("fake:refuse=") + kind;
        const std::string reason = std::string("fake engine refuses: ") + kind;
        const json expected = {{"error", kNoResults}, {"message", reason}};

        // Synchronous routes: the status and "error" stay, the reason is the "message".
        const std::pair<const char*, json> json_routes[] = {
            {"/v1/images/generations", {{"prompt", prompt}, {"size", "64x64"}}},
            {"/sdapi/v1/txt2img", {{"prompt", prompt}, {"width", 64}, {"height", 64}}},
            {"/sdapi/v1/img2img", {{"prompt", prompt}, {"init_images", {base64_encode_text(png)}}}},
        };
        for (const auto& [route, body] : json_routes) {
            auto r = post_json(*c, route, body);
            ASSERT_TRUE(r) << route;
            EXPECT_EQ(r->status, status) << route << " " << kind;
            EXPECT_EQ(body_json(r), expected) << route << " " << kind;
        }
        httplib::MultipartFormDataItems form = {{"prompt", prompt, "", ""}, {"image[]", png, "a.png", "image/png"}};
        auto edits = c->Post("/v1/images/edits", form);
        ASSERT_TRUE(edits);
        EXPECT_EQ(edits->status, status) << kind;
        EXPECT_EQ(body_json(edits), expected) << kind;

        // Jobs of both kinds fail with the reason in the record's error.
        const std::pair<const char*, std::string> job_routes[] = {
            {"/tavrin/v1/img_gen", kNoResults},
            {"/tavrin/v1/vid_gen", "generate_video returned no results"},
        };
        for (const auto& [route, entry] : job_routes) {
            auto accepted = post_json(*c, route, {{"prompt", prompt}, {"width", 64}, {"height", 64}});
            ASSERT_TRUE(accepted);
            ASSERT_EQ(accepted->status, 202) << accepted->body;
            const json done = wait_for_job(*c, body_json(accepted)["id"]);
            EXPECT_EQ(done["status"], "failed") << route << " " << kind;
            EXPECT_EQ(done["error"],
                      json({{"code", "generation_failed"}, {"message", entry + ": " + reason}, {"status", status}}))
                << route << " " << kind;
        }
    }
}

}  // namespace
