// The server program over the real engine, from outside, on the tiny random-weight SDXL model rebuilt
// from its committed manifest (tests/fixtures/sd_reference/models). Each API family's image is
// decoded here and compared with what generate_image gives in this process for the same request:
// the server must not change the request on its way to the engine nor the pixels on their way back.
// Then progress, cancellation, refused requests and the second-signal cancel of a running generation.
#include <algorithm>
#include <future>

#include "common/random_weights.h"
#include "in_process_image.h"
#include "png_pixels.h"
#include "server_harness.h"
#include "tavrin.h"

using namespace server_test;

namespace {

// The one request every API family sends: tiny size, few steps, a fixed seed.
constexpr int kSize = 64;
constexpr int kSteps = 3;
constexpr int kLongSteps = 12;  // long enough to be seen running
constexpr int kSeed = 42;
constexpr float kCfg = 5.0f;
const char* const kPrompt = "a photo of a cat";
const char* const kNegative = "blurry";

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/" + name;
}

// CTest runs each case in a process of its own, so the model, the in-process image and the shared
// server are made on first use: a case pays only for what it needs.
class RealEngine : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        if (!model_dir_.empty()) {
            std::error_code ec;
            fs::remove_all(model_dir_, ec);
        }
    }

    // The tiny SDXL file, written once; empty when it cannot be written.
    static const std::string& model() {
        if (model_dir_.empty()) {
            char pattern[] = "/tmp/tavrin_real_engine_XXXXXX";
            const char* made = mkdtemp(pattern);
            EXPECT_NE(made, nullptr);
            model_dir_ = made != nullptr ? made : "";
            if (!model_dir_.empty()) {
                model_ = (fs::path(model_dir_) / "tiny_sdxl.safetensors").string();
                test::write_random_model(fixture("models/sdxl.manifest.json.gz"), model_);
            }
        }
        return model_;
    }

    static ServerOptions server_options() {
        ServerOptions options;
        options.write_model = false;
        options.args = {"-m",          model(),          "--threads",      "1", "--lora-model-dir",
                        "{dir}/loras", "--manifest-dir", "{dir}/manifests"};
        return options;
    }

    static ServerProcess& server() {
        if (server_ == nullptr) {
            server_ = new ServerProcess(server_options());
        }
        return *server_;
    }

    static const Pixels& reference() {
        if (reference_.data.empty()) {
            reference_ = generate_in_process({model(), 1, kSize, kSteps, kSeed, kCfg, kPrompt, kNegative});
        }
        return reference_;
    }

    // The decoded image of a base64 PNG equals the in-process one, up to one level per sample.
    static void expect_reference_image(const std::string& b64, const std::string& route) {
        const Pixels& expected = reference();
        Pixels got;
        std::string error;
        ASSERT_TRUE(decode_png(base64_decode(b64), got, error)) << route << ": " << error;
        ASSERT_EQ(got.width, uint32_t(kSize)) << route;
        ASSERT_EQ(got.height, uint32_t(kSize)) << route;
        ASSERT_EQ(got.channels, expected.channels) << route;
        ASSERT_EQ(got.data.size(), expected.data.size()) << route;
        int worst = 0;
        for (size_t i = 0; i < got.data.size(); ++i) {
            worst = std::max(worst, std::abs(int(got.data[i]) - int(expected.data[i])));
        }
        EXPECT_LE(worst, 1) << route;
    }

    static json native_request(int steps = kSteps) {
        return {{"prompt", kPrompt},
                {"negative_prompt", kNegative},
                {"width", kSize},
                {"height", kSize},
                {"seed", kSeed},
                {"sample_params",
                 {{"sample_method", "euler"},
                  {"scheduler", "discrete"},
                  {"sample_steps", steps},
                  {"guidance", {{"txt_cfg", kCfg}}}}}};
    }

    static json submit(httplib::Client& c, const json& body) {
        auto r = post_json(c, "/tavrin/v1/img_gen", body);
        EXPECT_TRUE(r);
        if (!r) {
            return json();
        }
        EXPECT_EQ(r->status, 202) << r->body;
        return body_json(r);
    }

    static inline std::string model_dir_;
    static inline std::string model_;
    static inline Pixels reference_;
    static inline ServerProcess* server_ = nullptr;
};

TEST_F(RealEngine, EveryApiFamilyGivesTheEntryPointsImage) {
    ASSERT_EQ(reference().width, uint32_t(kSize));
    ASSERT_EQ(reference().channels, 3u);
    // A blank result would make every comparison below pass trivially.
    const auto [lo, hi] = std::minmax_element(reference().data.begin(), reference().data.end());
    EXPECT_GE(*hi - *lo, 32);

    auto c = server().client();

    auto a1111 = post_json(*c, "/sdapi/v1/txt2img",
                           {{"prompt", kPrompt},
                            {"negative_prompt", kNegative},
                            {"width", kSize},
                            {"height", kSize},
                            {"steps", kSteps},
                            {"cfg_scale", kCfg},
                            {"seed", kSeed},
                            {"sampler_name", "Euler"},
                            {"scheduler", "discrete"}});
    ASSERT_TRUE(a1111);
    ASSERT_EQ(a1111->status, 200) << a1111->body;
    const json answer = body_json(a1111);
    ASSERT_EQ(answer["images"].size(), 1u);
    expect_reference_image(answer["images"][0], "/sdapi/v1/txt2img");
    const json info = json::parse(answer["info"].get<std::string>());
    EXPECT_EQ(info["seed"], kSeed);
    EXPECT_EQ(info["sampler_name"], "euler");
    EXPECT_EQ(info["sd_model_name"], "tiny_sdxl.safetensors");
    const PngInfo png = read_png(base64_decode(answer["images"][0]));
    EXPECT_EQ(png.parameters.rfind(std::string(kPrompt) + "\nNegative prompt: " + kNegative + "\n", 0), 0u)
        << png.parameters;

    // OpenAI-style: the sampling settings travel in the extra-arguments tag.
    const json tag = {
        {"negative_prompt", kNegative}, {"seed", kSeed}, {"sample_params", native_request()["sample_params"]}};
    auto openai = post_json(*c, "/v1/images/generations",
                            {{"prompt", "<tavrin_extra_args>" + tag.dump() + "</tavrin_extra_args>" + kPrompt},
                             {"size", std::to_string(kSize) + "x" + std::to_string(kSize)},
                             {"response_format", "b64_json"}});
    ASSERT_TRUE(openai);
    ASSERT_EQ(openai->status, 200) << openai->body;
    const json generated = body_json(openai);
    ASSERT_EQ(generated["data"].size(), 1u);
    expect_reference_image(generated["data"][0]["b64_json"], "/v1/images/generations");

    // The native job API: submit, poll to the end, read the result.
    const json accepted = submit(*c, native_request());
    const json done = wait_for_job(*c, accepted["id"], 120.0);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    ASSERT_EQ(done["result"]["images"].size(), 1u);
    expect_reference_image(done["result"]["images"][0]["b64_json"], "/tavrin/v1/img_gen");
}

TEST_F(RealEngine, ProgressWhileGenerating) {
    auto c = server().client();

    // A native job with previews: the polled record carries the latest one while the job runs.
    json request = native_request(kLongSteps);
    request["preview"] = "proj";
    request["preview_interval"] = 1;
    const json accepted = submit(*c, request);
    const std::string path = "/tavrin/v1/jobs/" + accepted["id"].get<std::string>();
    json preview;
    for (int i = 0; i < 20000 && preview.is_null(); ++i) {
        const json record = body_json(c->Get(path.c_str()));
        if (record.contains("preview")) {
            EXPECT_EQ(record["status"], "generating");
            preview = record["preview"];
        } else if (record["status"] != "queued" && record["status"] != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(preview.is_null()) << "no preview seen while the job ran";
    EXPECT_EQ(preview["total_steps"], kLongSteps);
    EXPECT_GE(preview["step"].get<int>(), 1);
    EXPECT_LE(preview["step"].get<int>(), kLongSteps);
    EXPECT_TRUE(read_png(base64_decode(preview["b64_json"])).valid);
    const json done = wait_for_job(*c, accepted["id"], 120.0);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_FALSE(done.contains("preview"));

    // A1111-style: the progress route follows the synchronous request of its task id.
    auto running = std::async(std::launch::async, [] {
        return post_json(*server().client(), "/sdapi/v1/txt2img",
                         {{"prompt", kPrompt},
                          {"id_task", "task-real"},
                          {"width", kSize},
                          {"height", kSize},
                          {"steps", kLongSteps},
                          {"seed", kSeed}});
    });
    json seen;
    while (seen.is_null() && running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        const json progress = body_json(c->Get("/sdapi/v1/progress?id_task=task-real"));
        if (progress["state"]["sampling_step"].get<int>() >= 1) {
            seen = progress;
        }
    }
    auto finished = running.get();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 200);
    ASSERT_FALSE(seen.is_null()) << "no progress seen while the request ran";
    EXPECT_EQ(seen["state"]["job"], "txt2img");
    EXPECT_EQ(seen["state"]["sampling_steps"], kLongSteps);
    EXPECT_GT(seen["progress"].get<double>(), 0.0);
    EXPECT_LE(seen["progress"].get<double>(), 1.0);
    EXPECT_EQ(base64_decode(seen["current_image"]).substr(0, 2), "\xff\xd8");
    EXPECT_EQ(body_json(c->Get("/sdapi/v1/progress"))["state"]["job"], "");
}

TEST_F(RealEngine, Cancellation) {
    auto c = server().client();
    const json first = submit(*c, native_request(kLongSteps));
    const json second = submit(*c, native_request());
    const std::string first_path = "/tavrin/v1/jobs/" + first["id"].get<std::string>();
    const std::string second_path = "/tavrin/v1/jobs/" + second["id"].get<std::string>();
    for (int i = 0; i < 20000; ++i) {
        if (body_json(c->Get(first_path.c_str()))["status"] != "queued") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The running one cannot be interrupted through the API; the queued one can.
    auto busy = c->Post((first_path + "/cancel").c_str());
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409) << busy->body;
    auto cancelled = c->Post((second_path + "/cancel").c_str());
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200);
    EXPECT_EQ(body_json(cancelled)["status"], "cancelled");
    const json done = wait_for_job(*c, first["id"], 120.0);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(body_json(c->Get(second_path.c_str()))["status"], "cancelled");
}

TEST_F(RealEngine, RefusedRequestsLeaveTheServerServing) {
    auto c = server().client();
    struct Case {
        const char* route;
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"/tavrin/v1/img_gen", "{", 400, "invalid json"},
        {"/tavrin/v1/img_gen", R"({"prompt":"x","width":32,"height":64})", 400,
         "width and height must be between 64 and 4096"},
        {"/sdapi/v1/txt2img", R"({"width":64})", 400, "prompt required"},
        {"/v1/images/generations", R"({"prompt":"x","size":"64x64","output_format":"webp"})", 400,
         "invalid output_format, must be one of [png, jpeg]"},
        {"/tavrin/v1/vid_gen", R"({"prompt":"x"})", 400, "loaded model does not support vid_gen"},
    };
    for (const Case& k : cases) {
        auto r = c->Post(k.route, k.body, "application/json");
        ASSERT_TRUE(r) << k.route;
        EXPECT_EQ(r->status, k.status) << k.route << " " << k.body << " -> " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << k.route;
        EXPECT_EQ(body_json(r)["error"], k.error) << k.route << " " << k.body;
    }

    // Inputs the engine would refuse once the job ran are refused when the request is read: an
    // inpainting mask of another size than the init image, with the reason; nothing is queued.
    const std::string init = base64_encode_text(make_png(kSize, kSize, 128));
    const std::string mask = base64_encode_text(make_png(2 * kSize, kSize, 255, true));
    const json mask_refusal = {{"error", "the mask is 128x64 but the init image is 64x64: they must be the same size"}};
    json refused = native_request();
    refused["init_image"] = init;
    refused["mask_image"] = mask;
    auto job = post_json(*c, "/tavrin/v1/img_gen", refused);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, 400);
    EXPECT_EQ(body_json(job), mask_refusal);
    auto img2img = post_json(*c, "/sdapi/v1/img2img",
                             {{"prompt", kPrompt}, {"steps", kSteps}, {"init_images", {init}}, {"mask", mask}});
    ASSERT_TRUE(img2img);
    EXPECT_EQ(img2img->status, 400);
    EXPECT_EQ(body_json(img2img), mask_refusal);

    // Still serving, with the same image as before the refusals.
    const json done = wait_for_job(*c, submit(*c, native_request())["id"], 120.0);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    expect_reference_image(done["result"]["images"][0]["b64_json"], "/tavrin/v1/img_gen after refusals");
}

// Generation with several compute threads, from many HTTP workers at once and from the job worker:
// whichever thread a request arrives on, the engine's compute threads are the same few, so the
// process's thread count after many requests stays where the first ones left it.
TEST_F(RealEngine, ThreadCountStaysBoundedOverManyRequests) {
    constexpr int kComputeThreads = 2;
    constexpr int kConcurrent = 4;  // the default limit of synchronous requests
    constexpr int kRounds = 4;
    ServerOptions options = server_options();
    options.args = {"-m", model(), "--threads", std::to_string(kComputeThreads), "--http-threads", "12"};
    ServerProcess server(options);
    auto txt2img = [&server] {
        auto c = server.client();
        c->set_read_timeout(600, 0);  // the requests of a round wait for each other on a busy machine
        auto r = post_json(*c, "/sdapi/v1/txt2img",
                           {{"prompt", kPrompt}, {"width", kSize}, {"height", kSize}, {"steps", 1}, {"seed", kSeed}});
        return r ? r->status : -1;
    };
    auto round = [&] {
        std::vector<std::future<int>> running;
        for (int i = 0; i < kConcurrent; ++i) {
            running.push_back(std::async(std::launch::async, txt2img));
        }
        auto c = server.client();
        const json done = wait_for_job(*c, submit(*c, native_request(1))["id"], 600.0);
        EXPECT_EQ(done["status"], "completed") << done.dump();
        for (auto& r : running) {
            EXPECT_EQ(r.get(), 200);
        }
    };
    const long idle = server.thread_count();
    round();
    const long after_first = server.thread_count();
    for (int i = 1; i < kRounds; ++i) {
        round();
    }
    const long after_all = server.thread_count();
    // One set of compute threads beside the engine's own pool; a set per HTTP worker that ever ran a
    // generation would add kComputeThreads - 1 threads for each of them.
    EXPECT_LE(after_first - idle, 2 * kComputeThreads) << "idle " << idle << ", after one round " << after_first;
    EXPECT_EQ(after_all, after_first) << "idle " << idle << ", after one round " << after_first << ", after " << kRounds
                                      << " rounds " << after_all;
}

// The engine's own refusals reach every route family with its reason: a LoRA for a high-noise
// network this SDXL model does not have (a missing component), and conditioning rows only MOSS-Image
// and Qwen Image 2.1 take (a mode this model cannot do).
TEST_F(RealEngine, EngineRefusalsCarryTheirReason) {
    write_file(server().dir() / "loras" / "moe.safetensors", "never read");
    write_file(server().dir() / "manifests" / "rows.json", "{}");
    auto c = server().client();
    const std::string lora_reason = "targets the high-noise diffusion model, but it is not loaded";
    const json high_noise = {{{"path", "moe.safetensors"}, {"is_high_noise", true}}};

    json job = native_request();
    job["lora"] = high_noise;
    const json failed = wait_for_job(*c, submit(*c, job)["id"], 120.0);
    EXPECT_EQ(failed["status"], "failed") << failed.dump();
    EXPECT_EQ(failed["error"]["code"], "generation_failed");
    EXPECT_EQ(failed["error"]["status"], 400);  // a refusal, not a failure inside the engine
    const std::string job_message = failed["error"]["message"];
    EXPECT_EQ(job_message.rfind("generate_image returned no results: ", 0), 0u) << job_message;
    EXPECT_NE(job_message.find(lora_reason), std::string::npos) << job_message;

    const json tag = {{"lora", high_noise}, {"width", kSize}, {"height", kSize}};
    const std::pair<const char*, json> sync_routes[] = {
        {"/v1/images/generations", {{"prompt", "<tavrin_extra_args>" + tag.dump() + "</tavrin_extra_args>x"}}},
        {"/sdapi/v1/txt2img", {{"prompt", kPrompt}, {"width", kSize}, {"height", kSize}, {"lora", high_noise}}},
    };
    for (const auto& [route, body] : sync_routes) {
        auto r = post_json(*c, route, body);
        ASSERT_TRUE(r) << route;
        EXPECT_EQ(r->status, 400) << route << " " << r->body;
        const json answer = body_json(r);
        EXPECT_EQ(answer["error"], "generate_image returned no results") << route;
        EXPECT_NE(answer.value("message", "").find(lora_reason), std::string::npos) << route << " " << r->body;
    }

    json rows = native_request();
    rows["moss_positive_manifest"] = "rows.json";
    const json unsupported = wait_for_job(*c, submit(*c, rows)["id"], 120.0);
    EXPECT_EQ(unsupported["status"], "failed") << unsupported.dump();
    EXPECT_NE(unsupported["error"]["message"].get<std::string>().find(
                  "external media-head conditioning is supported only for MOSS-Image and Qwen Image 2.1"),
              std::string::npos)
        << unsupported.dump();
}

// What an answer reports is what the engine did: the size rounded up to the model's multiple, the
// model's default sample method, scheduler and eta where the request set none; and no video mode on a
// build without a video pipeline, with the reason.
TEST_F(RealEngine, AnswersReportWhatTheEngineDid) {
    auto c = server().client();
    auto r = post_json(*c, "/sdapi/v1/txt2img",
                       {{"prompt", kPrompt}, {"width", 520}, {"height", kSize}, {"steps", kSteps}, {"seed", kSeed}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json answer = body_json(r);
    const PngInfo png = read_png(base64_decode(answer["images"][0]));
    ASSERT_TRUE(png.valid);
    EXPECT_GT(png.width, 520u);  // rounded up
    EXPECT_EQ(png.width % 32, 0u);
    const json info = json::parse(answer["info"].get<std::string>());
    EXPECT_EQ(info["width"], png.width);
    EXPECT_EQ(info["height"], kSize);
    EXPECT_EQ(info["sampler_name"], "euler_a");  // SDXL's default
    EXPECT_EQ(info["extra_generation_params"]["Schedule type"], "discrete");
    const std::string size = "Size: " + std::to_string(png.width) + "x" + std::to_string(kSize) + ", ";
    for (const std::string& item : {std::string("Eta: 1.000000, "), size, std::string("Sampler: euler_a discrete, ")}) {
        EXPECT_NE(png.parameters.find(item), std::string::npos) << item << " in " << png.parameters;
    }

    const std::string no_video =
        "SDXL makes images; videos need a video model or an SD 1.x model with an AnimateDiff motion module";
    auto video = post_json(*c, "/tavrin/v1/vid_gen", {{"prompt", kPrompt}});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->status, 400);
    EXPECT_EQ(body_json(video), json({{"error", "loaded model does not support vid_gen"}, {"message", no_video}}));
    const json doc = body_json(c->Get("/tavrin/v1/capabilities"));
    EXPECT_EQ(doc["supported_modes"], json({"img_gen"}));
    EXPECT_EQ(doc["unsupported_modes"], json({{"vid_gen", no_video}}));
}

// A second signal cancels the running generation inside the engine: the server then exits without
// finishing the job's hundred steps.
TEST_F(RealEngine, SecondSignalCancelsTheRunningGeneration) {
    ServerProcess server(server_options());
    auto c = server.client();
    const json accepted = submit(*c, native_request(100));
    const std::string path = "/tavrin/v1/jobs/" + accepted["id"].get<std::string>();
    for (int i = 0; i < 20000; ++i) {
        if (body_json(c->Get(path.c_str()))["status"] == "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server.signal(SIGINT);
    // Two pending signals of one kind merge into one: send the second once the first was taken.
    for (int i = 0; i < 10000 && server.log().find("signal 2: stopping") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(120.0), 0) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("cancelled 0 queued jobs and the running generation"), std::string::npos) << log;
    EXPECT_NE(log.find("cancelling generation"), std::string::npos) << log;
    EXPECT_EQ(log.find("generate_image completed"), std::string::npos) << log;
}

}  // namespace
