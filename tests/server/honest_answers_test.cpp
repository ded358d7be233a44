// Answers that say what happened: the metadata and "info" of a result carry the values the engine
// used, not the request's placeholders; wrong-typed or unknown settings of a native request, a
// response format the server does not serve, inputs the engine would refuse after queueing and modes
// the model cannot run are refused when the request is read, each with the reason; cancelling a
// finished job says it had finished.
#include "server_harness.h"

using namespace server_test;

namespace {

class HonestAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline ServerProcess* server_ = nullptr;
};

// The native route reads its keys strictly: a value of another type or a name outside its table is
// refused, naming the key, instead of falling back to the default.
TEST_F(HonestAnswers, NativeRequestsNameTheFieldTheyGetWrong) {
    auto c = server_->client();
    const json fine = {{"prompt", "p"}, {"width", 64}, {"height", 64}};
    const std::pair<json, std::string> cases[] = {
        {{{"width", "abc"}}, "width must be an integer"},
        {{{"prompt", 123}}, "prompt must be a string"},
        {{{"sample_params", "fast"}}, "sample_params must be an object"},
        {{{"sample_params", {{"sample_steps", 1.5}}}}, "sample_params.sample_steps must be an integer"},
        {{{"sample_params", {{"sample_method", "DPM++ 2M Karras"}}}},
         "sample_params.sample_method 'DPM++ 2M Karras' is not a sample method"},
        {{{"sample_params", {{"scheduler", "nope"}}}}, "sample_params.scheduler 'nope' is not a scheduler"},
        {{{"sample_params", {{"guidance", {{"txt_cfg", "7"}}}}}}, "sample_params.guidance.txt_cfg must be a number"},
        {{{"hires", {{"enabled", 1}}}}, "hires.enabled must be true or false"},
        {{{"embed_image_metadata", nullptr}}, "embed_image_metadata must be true or false"},
        {{{"lora", {{{"path", "missing.safetensors"}}}}}, "lora 'missing.safetensors' is not in the LoRA list"},
        {{{"init_image", "@@"}}, "init_image is not valid base64"},
    };
    for (const auto& [change, message] : cases) {
        json body = fine;
        body.update(change);
        auto r = post_json(*c, "/tavrin/v1/img_gen", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body.dump();
        EXPECT_EQ(body_json(r), json({{"error", "invalid generation parameters"}, {"message", message}}))
            << body.dump();
    }
    auto no_prompt = post_json(*c, "/tavrin/v1/img_gen", {{"width", 64}, {"height", 64}});
    EXPECT_EQ(no_prompt->status, 400);
    EXPECT_EQ(body_json(no_prompt)["message"],
              "prompt required: the request has none and the server has no default prompt");
    // The same settings, rightly typed, are taken; steps and batch past their limits are clamped.
    json clamped = fine;
    clamped["batch_count"] = 20;
    clamped["sample_params"] = {{"sample_steps", 500}, {"sample_method", "euler"}};
    auto r = post_json(*c, "/tavrin/v1/img_gen", clamped);
    ASSERT_EQ(r->status, 202) << r->body;
    EXPECT_EQ(wait_for_job(*c, body_json(r)["id"])["result"]["images"].size(), 8u);
    const json record = server_->records().back();
    EXPECT_EQ(record["sample"]["steps"], 100);
    EXPECT_EQ(record["batch_count"], 8);

    // The extra-arguments tag of the other families stays lenient, but a tag it cannot read says why.
    auto tag = post_json(*c, "/v1/images/generations", {{"prompt", "p <tavrin_extra_args>{</tavrin_extra_args>"}});
    EXPECT_EQ(tag->status, 400);
    EXPECT_EQ(body_json(tag),
              json({{"error", "invalid tavrin_extra_args"}, {"message", "the text is not valid JSON"}}));
}

}  // namespace
