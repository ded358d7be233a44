// The A1111-style routes from outside: txt2img and img2img with their mapping onto the engine request,
// the information document, the lists for front-end menus, progress while a generation runs, and the
// bound on synchronous requests that keeps polling answered.
#include <atomic>
#include <future>

#include "server_harness.h"

using namespace server_test;

namespace {

class SdApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerOptions options;
        // These defaults are chosen to be recognisable. A body without a size must still give 512
        // x 512, so 320 x 256 would show up as a mistake, while steps 7 and guidance 4.5 must come
        // through when the body names neither. ServerProcess replaces "{dir}" with its scratch
        // directory.
        options.args = {"--lora-model-dir",
                        "{dir}/loras",
                        "--hires-upscalers-dir",
                        "{dir}/upscalers",
                        "-W",
                        "320",
                        "-H",
                        "256",
                        "--seed",
                        "5",
                        "--steps",
                        "7",
                        "--cfg-scale",
                        "4.5"};
        // The fixture owns this process through a raw pointer. GoogleTest calls this function once
        // before the first case of the suite, not before each case.
        server_ = new ServerProcess(options);
    }
    static void TearDownTestSuite() {
        // Deleting the object kills the server and removes its scratch directory, so nothing may
        // use server_ after this.
        delete server_;
        server_ = nullptr;
    }
    static inline ServerProcess* server_ = nullptr;

    // Posts a body that is expected to succeed and returns the parsed answer. The failure message
    // cuts both texts short because bodies and answers can hold whole images as base64.
    static json generate(const json& body, const char* route = "/sdapi/v1/txt2img") {
        auto r = post_json(*server_->client(), route, body);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << body.dump().substr(0, 200) << " -> " << r->body.substr(0, 300);
        return body_json(r);
    }
};

TEST_F(SdApi, Txt2ImgAnswerAndInfo) {
    // The key extra_key is one the mapping does not know. It is there to show that the answer's
    // "parameters" is the request body as sent, not a rebuilt list of known fields.
    const json body = {{"prompt", "a lighthouse"},
                       {"negative_prompt", "fog"},
                       {"seed", 100},
                       {"batch_size", 2},
                       {"width", 64},
                       {"height", 64},
                       {"clip_skip", 2},
                       {"extra_key", "kept"}};
    const json answer = generate(body);
    EXPECT_EQ(answer["parameters"], body);
    // "info" is a JSON document stored as a string inside the JSON answer, so it needs a second
    // parse.
    const json info = json::parse(answer["info"].get<std::string>());
    // A batch counts its seeds up from the requested one: seed 100 with two images gives 100 and
    // 101.
    EXPECT_EQ(info["all_seeds"], json({100, 101}));
    EXPECT_EQ(info["all_prompts"], json({"a lighthouse", "a lighthouse"}));
    EXPECT_EQ(info["all_negative_prompts"], json({"fog", "fog"}));
    EXPECT_EQ(info["negative_prompt"], "fog");
    EXPECT_EQ(info["clip_skip"], 2);
    EXPECT_EQ(info["steps"], 7);  // the command line's steps and guidance apply
    EXPECT_EQ(info["cfg_scale"], 4.5);
    EXPECT_EQ(info["version"], "tavrin");
    EXPECT_EQ(info["sd_model_name"], "model.json");
    EXPECT_EQ(info["width"], 64);
    ASSERT_EQ(answer["images"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const PngInfo png = read_png(base64_decode(answer["images"][i]));
        ASSERT_TRUE(png.valid);
        // Each PNG carries its own text, and it must equal the infotext at the same index. The
        // comma in the search below ends the number, so that "Seed: 100" cannot match a seed such
        // as 1000.
        EXPECT_EQ(png.parameters, info["infotexts"][i]);
        EXPECT_NE(png.parameters.find("Seed: " + std::to_string(100 + i) + ","), std::string::npos);
    }
    // Only a prompt: 512 x 512 and a random seed, whatever the command line says.
    const json plain = generate({{"prompt", "x"}});
    const json engine = server_->records().back();
    EXPECT_EQ(engine["width"], 512);
    EXPECT_EQ(engine["height"], 512);
    EXPECT_EQ(engine["batch_count"], 1);
    // The random seed cannot be predicted, so the test compares what the engine received with what
    // the answer reports, and requires that a negative placeholder was replaced.
    const json plain_info = json::parse(plain["info"].get<std::string>());
    EXPECT_EQ(engine["seed"], plain_info["seed"]);
    EXPECT_GE(engine["seed"].get<int64_t>(), 0);
}

TEST_F(SdApi, RequestMapping) {
    // One row: keys laid over a small base request, and a check that reads the engine record this
    // request produced.
    struct Case {
        json body;
        std::function<void(const json& engine)> check;
    };
    // Both helpers build a check for one expected number. The inner lambda captures that number by
    // value, since the helper's parameter no longer exists when the check runs.
    auto method = [](int m) { return [m](const json& e) { EXPECT_EQ(e["sample"]["sample_method"], m); }; };
    auto schedule = [](int s) { return [s](const json& e) { EXPECT_EQ(e["sample"]["scheduler"], s); }; };
    // Spelling matters in places: "Euler a", "k_euler_a" and "euler_a" all give method 1, but
    // "DPM++ 2M Karras" gives 21 and not the 5 of "DPM++ 2M", and the schedulers "karras" and
    // "Karras" give 1 and 17. Numbers out of range are adjusted instead of refused: 500 steps
    // become 100, 3.9 becomes 3, a batch of 20 becomes 8. The seed 3000000000 does not fit a
    // signed 32-bit integer, so it shows that the wider value survives.
    const Case cases[] = {
        {{{"sampler_name", "Euler a"}}, method(1)},
        {{{"sampler_name", "k_euler_a"}}, method(1)},
        {{{"sampler_name", "euler_a"}}, method(1)},
        {{{"sampler_name", "DPM++ 2M"}}, method(5)},
        {{{"sampler_name", "DPM++ 2M SDE GPU"}}, method(19)},
        {{{"sampler_name", "Euler_A_CFG_PP"}}, method(16)},
        {{{"sampler_name", "DPM++ 2M Karras"}}, method(21)},
        {{{"scheduler", "karras"}}, schedule(1)},
        {{{"scheduler", "normal"}}, schedule(0)},
        {{{"scheduler", "Karras"}}, schedule(17)},
        {{{"steps", 500}}, [](const json& e) { EXPECT_EQ(e["sample"]["steps"], 100); }},
        {{{"steps", 3.9}}, [](const json& e) { EXPECT_EQ(e["sample"]["steps"], 3); }},
        {{{"batch_size", 20}}, [](const json& e) { EXPECT_EQ(e["batch_count"], 8); }},
        {{{"clip_skip", 0}}, [](const json& e) { EXPECT_EQ(e["clip_skip"], -1); }},
        {{{"seed", 3000000000ll}}, [](const json& e) { EXPECT_EQ(e["seed"], 3000000000ll); }},
        {{{"prompt", "a cat <tavrin_extra_args>{\"seed\":7}</tavrin_extra_args>"},
          {"seed", 5},
          {"sampler_name", "heun"}},
         [](const json& e) {
             // The tagged JSON is cut out of the prompt, while the space before it stays. Its seed
             // 7 wins over the body's 5, and the body's sampler still applies because the tag does
             // not name one.
             EXPECT_EQ(e["prompt"], "a cat ");
             EXPECT_EQ(e["seed"], 7);
             EXPECT_EQ(e["sample"]["sample_method"], 2);
         }},
        {{{"enable_hr", true}, {"hr_upscaler", "None"}},
         [](const json& e) { EXPECT_EQ(e["hires"]["enabled"], false); }},
        {{{"enable_hr", true}, {"hr_scale", 2.0}}, [](const json& e) { EXPECT_EQ(e["hires"]["enabled"], true); }},
        // The second pass's steps under the short name and under the name A1111 clients send.
        {{{"enable_hr", true}, {"hr_steps", 6}}, [](const json& e) { EXPECT_EQ(e["hires"]["steps"], 6); }},
        {{{"enable_hr", true}, {"hr_second_pass_steps", 9}}, [](const json& e) { EXPECT_EQ(e["hires"]["steps"], 9); }},
        {{{"enable_hr", false}, {"hr_second_pass_steps", 9}},
         [](const json& e) { EXPECT_EQ(e["hires"]["enabled"], false); }},
    };
    for (const Case& k : cases) {
        json body = {{"prompt", "x"}, {"width", 64}, {"height", 64}};
        // update() replaces keys that exist already, so a row with its own prompt overrides "x",
        // and the other rows keep the 64 x 64 base, the smallest size the route accepts.
        body.update(k.body);
        generate(body);
        k.check(server_->records().back());
    }
}

TEST_F(SdApi, LorasResolveThroughAFreshList) {
    // The file appears after the server has started, so a list read once at start-up would not
    // contain it and the request would fail.
    write_file(server_->dir() / "loras" / "ink.safetensors", "x");  // after start-up, before any listing
    const std::string full = (server_->dir() / "loras" / "ink.safetensors").string();
    generate(
        {{"prompt", "x"},
         {"width", 64},
         {"height", 64},
         {"lora",
          {{{"path", "ink.safetensors"}, {"multiplier", 0.5}}, {{"path", "ink.safetensors"}, {"multiplier", 0.25}}}}});
    // Two entries for the same file become one with the multipliers added, 0.5 + 0.25 = 0.75, and
    // the relative path becomes the full one. These fractions are exact in binary, so comparing
    // for equality works.
    EXPECT_EQ(server_->records().back()["loras"],
              json({{{"path", full}, {"multiplier", 0.75}, {"is_high_noise", false}}}));
    generate({{"prompt", "x"}, {"width", 64}, {"height", 64}, {"lora", json::array()}});
    // An empty array is accepted, and nothing from the request before it carries over to the
    // engine.
    EXPECT_EQ(server_->records().back()["loras"], json::array());
}

TEST_F(SdApi, Img2ImgInputs) {
    // The same 96 x 64 picture of grey value 40 serves as start image, mask and reference, so the
    // expected numbers below all derive from it.
    const std::string grey = base64_encode_text(make_png(96, 64, 40));
    generate({{"prompt", "x"},
              {"init_images", {grey}},
              {"mask", grey},
              {"inpainting_mask_invert", 1},
              {"denoising_strength", 1.5}},
             "/sdapi/v1/img2img");
    json engine = server_->records().back();
    // The request names no size, so the start image's 96 x 64 is used.
    EXPECT_EQ(engine["width"], 96);
    EXPECT_EQ(engine["height"], 64);
    EXPECT_EQ(engine["init_image"]["width"], 96);
    // The upload has three channels, but the mask reaches the engine with one. Inversion turns its
    // grey 40 into 255 - 40 = 215, and the strength of 1.5 is limited to 1.0.
    EXPECT_EQ(engine["mask_image"]["channel"], 1);
    EXPECT_EQ(engine["mask_image"]["first"], 255 - 40);
    EXPECT_EQ(engine["strength"], 1.0);
    generate(
        {{"prompt", "x"}, {"init_images", {grey}}, {"width", 128}, {"height", 128}, {"extra_images", {grey, 5, grey}}},
        "/sdapi/v1/img2img");
    engine = server_->records().back();
    // A size in the request wins over that of the start image. Without a mask the engine's mask
    // has no pixels, and the number 5 among the extra images is skipped, which leaves two
    // references.
    EXPECT_EQ(engine["width"], 128);
    EXPECT_EQ(engine["mask_image"]["pixels"], false);
    EXPECT_EQ(engine["ref_images"].size(), 2u);
}

TEST_F(SdApi, Errors) {
    auto c = server_->client();
    struct Case {
        const char* route;
        std::string body;
        int status;
        // When this is empty, the answer is not compared word for word; it must then be a JSON
        // object with a "message" key.
        std::string answer;  // the whole body
    };
    const Case cases[] = {
        {"/sdapi/v1/txt2img", "", 400, R"({"error":"empty body"})"},
        {"/sdapi/v1/txt2img", "{", 400, ""},
        {"/sdapi/v1/txt2img", "[]", 400, R"({"error":"body must be an object"})"},
        {"/sdapi/v1/txt2img", "{}", 400, R"({"error":"prompt required"})"},
        {"/sdapi/v1/txt2img", R"({"width":0})", 400, R"({"error":"width must be positive"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"x","steps":"20"})", 400, ""},
        {"/sdapi/v1/txt2img", R"({"prompt":"x","lora":[{"multiplier":1}]})", 400, R"({"error":"lora.path required"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"x","lora":[{"path":"../ink.safetensors"}]})", 400,
         R"({"error":"invalid lora path: ../ink.safetensors"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"x","ref_image_args":3})", 400,
         R"({"error":"ref_image_args must be a string"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"x <tavrin_extra_args>{</tavrin_extra_args>"})", 400,
         R"({"error":"invalid tavrin_extra_args","message":"the text is not valid JSON"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"x","width":4100})", 400,
         R"({"error":"width and height must be between 64 and 4096"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"fake:fail","width":64,"height":64})", 500,
         R"({"error":"generate_image returned no results","message":"fake engine: scripted failure"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"fake:badchannels","width":64,"height":64})", 500,
         R"({"error":"the result could not be encoded","message":"result image 0 could not be encoded"})"},
        {"/sdapi/v1/txt2img", R"({"prompt":"fake:throw","width":64,"height":64})", 500, ""},
        {"/sdapi/v1/img2img", R"({"prompt":"x","init_images":["AAAA"]})", 400,
         R"({"error":"init_images[0] could not be decoded"})"},
        {"/sdapi/v1/img2img", R"({"prompt":"x","init_images":[7]})", 400, ""},
        // A 49-byte Radiance HDR file whose run ends with the data: once an endless loop in the
        // decoder; only PNG and JPEG are decoded.
        {"/sdapi/v1/img2img",
         R"({"prompt":"a cat","steps":2,"init_images":["Iz9SQURJQU5DRQpGT1JNQVQ9MzItYml0X3JsZV9yZ2JlCgotWSAxICtYIDgKAgIACA=="]})",
         400, R"({"error":"init_images[0] could not be decoded"})"},
        {"/sdapi/v1/img2img", R"({"prompt":"x","mask":"@@"})", 400, R"({"error":"mask could not be decoded"})"},
        {"/sdapi/v1/img2img", R"({"prompt":"x","extra_images":["AAAA"]})", 400,
         R"({"error":"extra_images[0] could not be decoded"})"},
    };
    for (const Case& k : cases) {
        // The bodies are sent as raw text and not through post_json(), because some of them are
        // empty or not valid JSON.
        auto r = c->Post(k.route, k.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.body << " -> " << r->body;
        if (!k.answer.empty()) {
            EXPECT_EQ(r->body, k.answer) << k.body;
        } else {
            EXPECT_TRUE(body_json(r).contains("message")) << k.body << " -> " << r->body;
        }
    }
    // The exception of a failed generation left the progress report idle and the engine usable.
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/progress"))["state"]["job"], "");
    generate({{"prompt", "x"}, {"width", 64}, {"height", 64}});
}

TEST_F(SdApi, Lists) {
    auto c = server_->client();
    // The LoRA case writes this file too. Writing it again keeps this case independent of whether
    // that one ran, and the same name adds no second entry to the list.
    write_file(server_->dir() / "loras" / "ink.safetensors", "x");
    write_file(server_->dir() / "loras" / "sub" / "b.gguf", "x");
    write_file(server_->dir() / "upscalers" / "up2.pth", "fake-upscaler scale=2");
    // This file's content gives no scale, unlike up2.pth above it, and it is expected to be listed
    // as a 4x model, while "scale=2" leads to ESRGAN_2x.
    write_file(server_->dir() / "upscalers" / "other.pth", "nope");
    const json loras = body_json(c->Get("/sdapi/v1/loras"));
    // The name drops both directory and extension, while the path stays relative to the LoRA
    // directory: sub/b.gguf is listed as "b".
    EXPECT_EQ(loras, json({{{"name", "ink"}, {"path", "ink.safetensors"}}, {{"name", "b"}, {"path", "sub/b.gguf"}}}));
    const json upscalers = body_json(c->Get("/sdapi/v1/upscalers"));
    // Three entries come before the two files, which are therefore at 3 and 4. A further file
    // written to the upscaler directory by another case of this suite would break these indices.
    ASSERT_EQ(upscalers.size(), 5u);
    // Comparing the dumped text is stricter than comparing values: it tells the integer 4 from
    // 4.0, which compare equal as JSON numbers.
    EXPECT_EQ(upscalers[0].dump(), R"({"model_name":null,"model_path":null,"model_url":null,"name":"None","scale":4})");
    EXPECT_EQ(upscalers[3]["name"], "other");
    EXPECT_EQ(upscalers[3]["model_name"], "ESRGAN_4x");
    EXPECT_EQ(upscalers[4]["model_name"], "ESRGAN_2x");
    EXPECT_EQ(upscalers[4]["scale"], 2);
    EXPECT_EQ(upscalers[4]["model_path"], (server_->dir() / "upscalers" / "up2.pth").string());
    // The hires pass names an upscaler from that list.
    generate({{"prompt", "x"}, {"width", 64}, {"height", 64}, {"enable_hr", true}, {"hr_upscaler", "up2"}});
    EXPECT_EQ(server_->records().back()["hires"]["upscaler"], 9);

    const json samplers = body_json(c->Get("/sdapi/v1/samplers"));
    EXPECT_EQ(samplers.size(), 22u);
    EXPECT_EQ(samplers.front().dump(), R"({"aliases":["default"],"name":"default","options":{}})");
    EXPECT_EQ(samplers.back()["name"], "lms");
    const json schedulers = body_json(c->Get("/sdapi/v1/schedulers"));
    EXPECT_EQ(schedulers.size(), 19u);
    EXPECT_EQ(schedulers[1]["name"], "discrete");
    EXPECT_EQ(schedulers[2], json({{"name", "normal"}, {"label", "normal"}}));
    EXPECT_EQ(schedulers[3]["name"], "karras");
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/latent-upscale-modes")).size(), 6u);
    // The unknown query parameter must be ignored. The expected hash is the first ten characters
    // of the 64-character sha256, and the model name is the file name without its extension.
    const json models = body_json(c->Get("/sdapi/v1/sd-models?anything=1"));
    EXPECT_EQ(models, json::parse(R"([{"config":null,"filename":"model.json","hash":"8888888888","model_name":"model",)"
                                  R"("sha256":")" +
                                  std::string(64, '8') + R"(","title":"model"}])"));
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/options")),
              json({{"samples_format", "png"}, {"sd_model_checkpoint", "model"}}));
}

TEST_F(SdApi, ProgressFollowsTheRunningGeneration) {
    auto c = server_->client();
    // The idle report is compared byte for byte, so the number formats count: 0.0 for the
    // fractions, 0 for the counters and the string "0" for the timestamp.
    const std::string idle =
        R"({"current_image":null,"eta_relative":0.0,"progress":0.0,"state":{"interrupted":false,"job":"","job_count":0,)"
        R"("job_no":0,"job_timestamp":"0","sampling_step":0,"sampling_steps":0,"skipped":false},"textinfo":null})";
    EXPECT_EQ(c->Get("/sdapi/v1/progress")->body, idle);
    // The generation runs on another thread with its own client, because the request does not
    // return until the image is finished and c has to poll in the meantime.
    auto running = std::async(std::launch::async, [] {
        return post_json(
            *server_->client(), "/sdapi/v1/txt2img",
            {{"prompt", "fake:sleep=25"}, {"id_task", "task-1"}, {"steps", 40}, {"width", 64}, {"height", 64}});
    });
    json seen;
    // Polls for at least ten seconds in total (2000 sleeps of 5 ms) until step 3 is reached, so
    // that progress is clearly above zero. If that never happens, seen stays null and the
    // assertion after the loop ends the case; the future's destructor still waits for the request.
    for (int i = 0; i < 2000; ++i) {
        const json progress = body_json(c->Get("/sdapi/v1/progress?id_task=task-1"));
        if (progress["state"]["sampling_step"].get<int>() >= 3) {
            seen = progress;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["state"]["job"], "txt2img");
    EXPECT_EQ(seen["state"]["sampling_steps"], 40);
    EXPECT_EQ(seen["state"]["job_count"], 1);
    EXPECT_EQ(seen["state"]["job_no"], 0);
    // The expected value is divided in float and then widened, as 3 / 40 in float is not the same
    // number as 0.075 in double, and this comparison tolerates a few units in the last place at
    // double precision.
    EXPECT_DOUBLE_EQ(seen["progress"].get<double>(),
                     static_cast<float>(seen["state"]["sampling_step"].get<int>()) / 40.0f);
    // FF D8 is the start of a JPEG file, so the preview is a JPEG although the finished images are
    // PNG.
    EXPECT_EQ(base64_decode(seen["current_image"]).substr(0, 2), "\xff\xd8");
    // The value "1" switches the preview off, while "yes" on the next line does not.
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/progress?id_task=task-1&skip_current_image=1"))["current_image"], nullptr);
    EXPECT_NE(body_json(c->Get("/sdapi/v1/progress?id_task=task-1&skip_current_image=yes"))["current_image"], nullptr);
    // Asking for another task's id gives the idle report even though a generation is running;
    // asking without an id shows whichever is running.
    EXPECT_EQ(c->Get("/sdapi/v1/progress?id_task=other")->body, idle);
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/progress"))["state"]["job"], "txt2img");
    // get() blocks until the generation has answered. The idle check after it would otherwise race
    // with the running task.
    EXPECT_EQ(running.get()->status, 200);
    EXPECT_EQ(c->Get("/sdapi/v1/progress?id_task=task-1")->body, idle);
}

TEST(SyncRequests, BoundedSoPollingKeepsAnswering) {
    ServerOptions options;
    // One synchronous request is allowed at a time while three threads serve HTTP, so the slow
    // request below takes the single place and leaves threads to answer the others.
    options.args = {"--max-sync-requests", "1", "--http-threads", "3", "--hires-upscalers-dir", "{dir}/upscalers"};
    ServerProcess server(options);
    write_file(server.dir() / "upscalers" / "up2.pth", "fake-upscaler scale=2");
    auto slow = std::async(std::launch::async, [&] {
        return post_json(*server.client(), "/sdapi/v1/txt2img",
                         {{"prompt", "fake:sleep=20"}, {"steps", 50}, {"width", 64}, {"height", 64}});
    });
    auto c = server.client();
    // Waits until the slow request is seen running. Without this, the first request of the list
    // below could take the single place itself and be accepted instead of refused.
    while (body_json(c->Get("/sdapi/v1/progress"))["state"]["job"] != "txt2img") {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Three different API styles share the one limit. The upscale body holds a real PNG, so a
    // refusal there is not caused by an unreadable image.
    const std::pair<const char*, json> refused[] = {
        {"/sdapi/v1/txt2img", {{"prompt", "x"}}},
        {"/v1/images/generations", {{"prompt", "x"}}},
        {"/tavrin/v1/upscale", {{"image", base64_encode_text(make_png(64, 64, 100))}}},
    };
    for (const auto& [route, body] : refused) {
        auto r = post_json(*c, route, body);
        EXPECT_EQ(r->status, 429) << route;
        EXPECT_EQ(body_json(r)["error"], "too many synchronous requests, try again later");
    }
    // Jobs, polling and progress still answer while the engine is busy.
    auto job = post_json(*c, "/tavrin/v1/img_gen", {{"prompt", "x"}, {"width", 64}, {"height", 64}});
    // A job is answered with 202 before it has run, so it is accepted although the synchronous
    // limit is reached.
    EXPECT_EQ(job->status, 202);
    EXPECT_EQ(c->Get(("/tavrin/v1/jobs/" + body_json(job)["id"].get<std::string>()).c_str())->status, 200);
    EXPECT_EQ(c->Get("/tavrin/v1/capabilities")->status, 200);
    // The slow request must finish normally despite the refusals, and the job queued behind it
    // must then run to its end.
    EXPECT_EQ(slow.get()->status, 200);
    EXPECT_EQ(wait_for_job(*c, body_json(job)["id"])["status"], "completed");
}

}  // namespace
