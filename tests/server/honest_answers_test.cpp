// Answers that say what happened: the metadata and "info" of a result carry the values the engine
// used, not the request's placeholders; wrong-typed or unknown settings of a native request, a
// response format the server does not serve, inputs the engine would refuse after queueing and modes
// the model cannot run are refused when the request is read, each with the reason; cancelling a
// finished job says it had finished.
#include "server_harness.h"

using namespace server_test;

namespace {

class HonestAnswers : public SharedServerTest {};

// The stand-in engine rounds sizes up to multiples of 8 and samples with euler_a and the discrete
// scheduler when the request leaves them unset, as a model does with its own defaults.
TEST_F(HonestAnswers, ResultsReportTheValuesUsed) {
    auto c = server_->client();
    const std::string used = "Eta: 1.000000, ";
    auto check_png = [&](const std::string& b64, const std::string& route) {
        const PngInfo png = read_png(base64_decode(b64));
        ASSERT_TRUE(png.valid) << route;
        EXPECT_EQ(png.width, 104u) << route;
        EXPECT_NE(png.parameters.find(used), std::string::npos) << route << ": " << png.parameters;
        EXPECT_NE(png.parameters.find("Size: 104x64, "), std::string::npos) << route << ": " << png.parameters;
        EXPECT_NE(png.parameters.find("Sampler: euler_a discrete, "), std::string::npos)
            << route << ": " << png.parameters;
        EXPECT_EQ(png.parameters.find("NONE"), std::string::npos) << route << ": " << png.parameters;
        const std::string doc = png.parameters.substr(png.parameters.find("TAVRIN: ") + 8);
        const json meta = json::parse(doc);
        EXPECT_EQ(meta["width"], 104) << route;
        EXPECT_EQ(meta["sampling"]["method"], "euler_a") << route;
        EXPECT_EQ(meta["sampling"]["scheduler"], "discrete") << route;
        EXPECT_EQ(meta["sampling"]["eta"], 1.0) << route;
        EXPECT_EQ(meta["sampling"]["guidance"]["img_cfg"], 1.0) << route;
    };

    auto a1111 = post_json(*c, "/sdapi/v1/txt2img", {{"prompt", "p"}, {"width", 100}, {"height", 64}});
    ASSERT_EQ(a1111->status, 200) << a1111->body;
    const json answer = body_json(a1111);
    const json info = json::parse(answer["info"].get<std::string>());
    EXPECT_EQ(info["width"], 104);
    EXPECT_EQ(info["height"], 64);
    EXPECT_EQ(info["sampler_name"], "euler_a");
    EXPECT_EQ(info["extra_generation_params"]["Schedule type"], "discrete");
    check_png(answer["images"][0], "/sdapi/v1/txt2img");

    auto openai = post_json(*c, "/v1/images/generations", {{"prompt", "p"}, {"size", "100x64"}});
    ASSERT_EQ(openai->status, 200) << openai->body;
    check_png(body_json(openai)["data"][0]["b64_json"], "/v1/images/generations");

    auto accepted = post_json(*c, "/tavrin/v1/img_gen", {{"prompt", "p"}, {"width", 100}, {"height", 64}});
    ASSERT_EQ(accepted->status, 202) << accepted->body;
    const json done = wait_for_job(*c, body_json(accepted)["id"]);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    check_png(done["result"]["images"][0]["b64_json"], "/tavrin/v1/img_gen");

    // Values the request set stand as given.
    auto set = post_json(*c, "/tavrin/v1/img_gen",
                         {{"prompt", "p"},
                          {"width", 64},
                          {"height", 64},
                          {"sample_params", {{"sample_method", "euler"}, {"scheduler", "karras"}, {"eta", 0.5}}}});
    const json set_done = wait_for_job(*c, body_json(set)["id"]);
    const std::string text = read_png(base64_decode(set_done["result"]["images"][0]["b64_json"])).parameters;
    EXPECT_NE(text.find("Eta: 0.500000, "), std::string::npos) << text;
    EXPECT_NE(text.find("Sampler: euler karras, "), std::string::npos) << text;
}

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

TEST_F(HonestAnswers, OnlyInlineImagesAreServed) {
    auto c = server_->client();
    const json refused = {{"error", "invalid response_format, only b64_json is served"}};
    auto url =
        post_json(*c, "/v1/images/generations", {{"prompt", "p"}, {"size", "64x64"}, {"response_format", "url"}});
    EXPECT_EQ(url->status, 400);
    EXPECT_EQ(body_json(url), refused);
    const std::string png = make_png(64, 64, 90);
    httplib::MultipartFormDataItems form = {
        {"prompt", "p", "", ""}, {"response_format", "url", "", ""}, {"image[]", png, "a.png", "image/png"}};
    auto edits = c->Post("/v1/images/edits", form);
    EXPECT_EQ(edits->status, 400);
    EXPECT_EQ(body_json(edits), refused);
    auto inline_b64 =
        post_json(*c, "/v1/images/generations", {{"prompt", "p"}, {"size", "64x64"}, {"response_format", "b64_json"}});
    EXPECT_EQ(inline_b64->status, 200) << inline_b64->body;
}

TEST_F(HonestAnswers, CancellingAFinishedJobSaysSo) {
    auto c = server_->client();
    for (const auto& [prompt, status] :
         {std::pair<const char*, const char*>{"p", "completed"}, {"fake:fail", "failed"}}) {
        auto accepted = post_json(*c, "/tavrin/v1/img_gen", {{"prompt", prompt}, {"width", 64}, {"height", 64}});
        const std::string id = body_json(accepted)["id"];
        ASSERT_EQ(wait_for_job(*c, id)["status"], status);
        auto cancel = c->Post(("/tavrin/v1/jobs/" + id + "/cancel").c_str());
        EXPECT_EQ(cancel->status, 200);
        const json record = body_json(cancel);
        EXPECT_EQ(record["status"], status);
        EXPECT_EQ(record["message"],
                  std::string("the job had already finished (") + status + "); nothing was cancelled");
    }
}

// Inputs that would fail inside the engine after a job was queued are refused when the request is
// read, on every route family, with the reason.
TEST_F(HonestAnswers, InputsTheEngineWouldRefuseAreRefusedAtOnce) {
    auto c = server_->client();
    const std::string init = base64_encode_text(make_png(64, 64, 128));
    const std::string wide_mask = base64_encode_text(make_png(128, 64, 255, true));
    const std::string mask_reason = "the mask is 128x64 but the init image is 64x64: they must be the same size";
    const std::string cfg_reason = "sample_params.guidance.txt_cfg must be between -100 and 100";
    struct Case {
        const char* route;
        json body;
        std::string error;
    };
    const Case cases[] = {
        {"/tavrin/v1/img_gen", {{"prompt", "p"}, {"sample_params", {{"guidance", {{"txt_cfg", 1e38}}}}}}, cfg_reason},
        {"/sdapi/v1/txt2img", {{"prompt", "p"}, {"cfg_scale", 1e38}}, cfg_reason},
        // The distilled guidance every Flux pass embeds: past the range, and past a float's (1e39
        // would be an infinity once it is a float; the strict reader refuses it as a value).
        {"/tavrin/v1/img_gen",
         {{"prompt", "p"}, {"sample_params", {{"guidance", {{"distilled_guidance", 1e30}}}}}},
         "sample_params.guidance.distilled_guidance must be between -100 and 100"},
        {"/tavrin/v1/img_gen",
         {{"prompt", "p"}, {"sample_params", {{"guidance", {{"distilled_guidance", 1e39}}}}}},
         "invalid generation parameters"},
        {"/v1/images/generations",
         {{"prompt", "p <tavrin_extra_args>{\"sample_params\":{\"guidance\":{\"txt_cfg\":1e38}}}</tavrin_extra_args>"}},
         cfg_reason},
        {"/tavrin/v1/img_gen", {{"prompt", "p"}, {"init_image", init}, {"mask_image", wide_mask}}, mask_reason},
        {"/sdapi/v1/img2img", {{"prompt", "p"}, {"init_images", {init}}, {"mask", wide_mask}}, mask_reason},
        {"/tavrin/v1/img_gen",
         {{"prompt", "p"}, {"image_preprocess", "target=ref,mode=stretch"}},
         "image preprocessing: rule targets an unavailable image: ref"},
        {"/tavrin/v1/img_gen",
         {{"prompt", "p"}, {"image_preprocess", "target=/etc/passwd"}},
         "image preprocessing: invalid or duplicate option: target=/etc/passwd"},
        {"/tavrin/v1/img_gen",
         {{"prompt", "p"}, {"ad_model", "/models/face_yolov8n.pt"}},
         "ad_model is not served: no route of this server runs ADetailer"},
    };
    const size_t before = server_->records().size();
    for (const Case& k : cases) {
        auto r = post_json(*c, k.route, k.body);
        ASSERT_TRUE(r) << k.route;
        EXPECT_EQ(r->status, 400) << k.route << " " << k.body.dump().substr(0, 80) << " -> " << r->body;
        EXPECT_EQ(body_json(r)["error"], k.error) << k.route << " " << k.body.dump().substr(0, 80);
    }
    httplib::MultipartFormDataItems form = {{"prompt", "p", "", ""},
                                            {"image[]", make_png(64, 64, 128), "a.png", "image/png"},
                                            {"mask", make_png(128, 64, 255, true), "m.png", "image/png"}};
    auto edits = c->Post("/v1/images/edits", form);
    EXPECT_EQ(edits->status, 400);
    EXPECT_EQ(body_json(edits)["error"], mask_reason);
    EXPECT_EQ(server_->records().size(), before) << "a refused request reached the engine";
}

// A mode the model cannot run is refused before anything is queued, with the engine's reason, and the
// capabilities say why it is missing.
TEST(HonestModes, AModeTheModelCannotRunSaysWhy) {
    ServerOptions image_only;
    image_only.video = false;
    ServerProcess server(image_only);
    auto c = server.client();
    auto refused = post_json(*c, "/tavrin/v1/vid_gen", {{"prompt", "p"}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(body_json(refused), json({{"error", "loaded model does not support vid_gen"},
                                        {"message", "the fake model makes no videos"}}));
    const json doc = body_json(c->Get("/tavrin/v1/capabilities"));
    EXPECT_EQ(doc["unsupported_modes"], json({{"vid_gen", "the fake model makes no videos"}}));
    EXPECT_TRUE(server.records().empty());
}

}  // namespace
