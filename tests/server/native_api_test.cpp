// The native API from outside: job submission, polling, cancellation, previews, failures, queue and
// retention limits, the capabilities document, LoRA and upscaler listings, and the upscale route.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "server_harness.h"

using namespace server_test;

namespace {

// One server process serves the whole suite, so jobs, engine records and files written by one test
// are still there for the next. Tests that count engine calls therefore take the count first and
// compare against it, or look at the last record right after their own job has finished. The
// listing test and the upscale test share the upscaler directory and depend on what it holds when
// they run.
class NativeApi : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The three directories are passed as command
    // line options here, while the files in them are written later by the tests themselves, so the
    // server has to pick up files that appear after it started.
    static void SetUpTestSuite() {
        ServerOptions options;
        // The {dir} in these arguments stands for the server's own directory, the one the tests
        // reach through server_->dir(). Files written under its loras, upscalers and manifests
        // subdirectories are what the three options point at.
        options.args = {"--lora-model-dir", "{dir}/loras",    "--hires-upscalers-dir",
                        "{dir}/upscalers",  "--manifest-dir", "{dir}/manifests"};
        server_ = new ServerProcess(options);
    }
    // Ends the process the suite owned. Clearing the pointer keeps a stale address from outliving
    // the object, and a new set-up then starts from null.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Posts a job and returns the parsed answer, from which callers take the id for polling. The
    // checks are EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns json, so a refused submit is reported here but the caller goes on with
    // the error body. The body text is printed to show the server's reason.
    static json submit(httplib::Client& c, const json& body, const char* route = "/tavrin/v1/img_gen") {
        auto r = post_json(c, route, body);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 202) << r->body;
        return body_json(r);
    }

    // Static because SetUpTestSuite runs before there is a fixture object, and inline so that it
    // can be defined inside the class.
    static inline ServerProcess* server_ = nullptr;
};

// Follows one job from the submit answer through polling to the finished record, then compares
// that record with what the engine was asked to do.
TEST_F(NativeApi, ImageJobRunsAndItsRecordCarriesEncodedImages) {
    auto c = server_->client();
    const json accepted = submit(*c, {{"prompt", "a red fox"},
                                      {"width", 96},
                                      {"height", 64},
                                      {"seed", 100},
                                      {"batch_count", 2},
                                      {"sample_params", {{"sample_steps", 3}}}});
    // The answer to a submit says queued even on an idle server where the worker could start the
    // job at once.
    EXPECT_EQ(accepted["status"], "queued");
    EXPECT_EQ(accepted["kind"], "img_gen");
    const std::string id = accepted["id"];
    // The server hands out the polling path itself, built from the job's id.
    EXPECT_EQ(accepted["poll_url"], "/tavrin/v1/jobs/" + id);
    const json done = wait_for_job(*c, id);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["error"], nullptr);
    // A finished job has position 0, whereas waiting jobs count from 1, as the queue test below
    // shows.
    EXPECT_EQ(done["queue_position"], 0);
    // Greater or equal, because a short job can start and finish on the same clock value.
    EXPECT_GE(done["completed"].get<int64_t>(), done["started"].get<int64_t>());
    // ASSERT, because the loop below indexes both entries.
    ASSERT_EQ(done["result"]["images"].size(), 2u);
    EXPECT_EQ(done["result"]["output_format"], "png");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(done["result"]["images"][i]["index"], i);
        const PngInfo png = read_png(base64_decode(done["result"]["images"][i]["b64_json"]));
        ASSERT_TRUE(png.valid);
        EXPECT_EQ(png.width, 96u);
        EXPECT_EQ(png.height, 64u);
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // embedded parameters text must begin with the prompt on a line of its own.
        EXPECT_EQ(png.parameters.rfind("a red fox\n", 0), 0u) << png.parameters;
        // Each image of a batch records its own seed, the base seed plus its index: 100 for image
        // 0 and 101 for image 1. The trailing comma keeps a longer number such as 1001 from
        // matching.
        EXPECT_NE(png.parameters.find("Seed: " + std::to_string(100 + i) + ","), std::string::npos) << png.parameters;
    }
    // The last record is this job's, since the job has finished and nothing else was submitted in
    // between. A single engine call produced both images, which is why it shows the base seed 100
    // and a batch_count of 2.
    const json engine = server_->records().back();
    EXPECT_EQ(engine["call"], "generate_image");
    EXPECT_EQ(engine["width"], 96);
    EXPECT_EQ(engine["seed"], 100);
    EXPECT_EQ(engine["batch_count"], 2);
    EXPECT_EQ(engine["sample"]["steps"], 3);
}

// First a job whose values are out of range but get adjusted, then a table of requests that are
// refused at submit with an exact message.
TEST_F(NativeApi, OutputFormatsAndRequestLimits) {
    auto c = server_->client();
    // JPEG any case; compression above 100 is clamped; the batch is clamped to 8.
    const json accepted = submit(*c, {{"prompt", "x"},
                                      {"width", 64},
                                      {"height", 64},
                                      {"batch_count", 20},
                                      {"output_format", "JPEG"},
                                      {"output_compression", 250},
                                      {"sample_params", {{"sample_steps", 1}}}});
    const json done = wait_for_job(*c, accepted["id"]);
    ASSERT_EQ(done["status"], "completed");
    // The name is reported in lower case whatever case the request used.
    EXPECT_EQ(done["result"]["output_format"], "jpeg");
    // The request asked for 20 images and gets 8.
    EXPECT_EQ(done["result"]["images"].size(), 8u);
    // FF D8 is the start-of-image marker that opens a JPEG file.
    EXPECT_EQ(base64_decode(done["result"]["images"][0]["b64_json"]).substr(0, 2), "\xff\xd8");

    // Forty nested arrays, 41 levels with the object around them. The text is well-formed JSON, so
    // its refusal as invalid json comes from the nesting depth.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // One refused request: where it goes, its raw body and content type, and the exact status and
    // error text expected.
    struct Case {
        const char* route;
        std::string body;
        std::string content_type;
        int status;
        std::string error;
    };
    // Several rows sit just past a limit or a type. A prompt of 16385 bytes is one over the
    // maximum, and 1e400 is more than a double can hold (about 1.8e308). The name jpg is not taken
    // as a short form of jpeg. LoRA paths outside the listing get only the general parameters
    // message, while the manifest rows each name their own reason.
    const Case cases[] = {
        {"/tavrin/v1/img_gen", "", "application/json", 400, "empty body"},
        {"/tavrin/v1/img_gen", "{", "application/json", 400, "invalid json"},
        {"/tavrin/v1/img_gen", "{\"prompt\":\"x\"}", "text/plain", 415, "Content-Type must be application/json"},
        {"/tavrin/v1/img_gen", "[]", "application/json", 400, "body must be an object"},
        {"/tavrin/v1/img_gen", "{\"a\":" + deep + "}", "application/json", 400, "invalid json"},
        {"/tavrin/v1/img_gen", R"({"output_format":5})", "application/json", 400, "invalid request"},
        {"/tavrin/v1/img_gen", R"({"output_format":"webp"})", "application/json", 400,
         "invalid output_format, must be one of [png, jpeg]"},
        {"/tavrin/v1/img_gen", R"({"output_format":"jpg"})", "application/json", 400,
         "invalid output_format, must be one of [png, jpeg]"},
        {"/tavrin/v1/vid_gen", R"({"output_format":"webm"})", "application/json", 400,
         "invalid output_format, must be one of [avi]"},
        {"/tavrin/v1/img_gen", R"({"preview":"fancy"})", "application/json", 400,
         "invalid preview, must be one of [none, proj, tae, vae]"},
        {"/tavrin/v1/img_gen", R"({"width":32})", "application/json", 400,
         "width and height must be between 64 and 4096"},
        {"/tavrin/v1/img_gen", R"({"height":5000})", "application/json", 400,
         "width and height must be between 64 and 4096"},
        {"/tavrin/v1/img_gen", json{{"prompt", std::string(16385, '(')}}.dump(), "application/json", 400,
         "prompt is longer than 16384 bytes"},
        {"/tavrin/v1/img_gen", json{{"negative_prompt", std::string(16385, '[')}}.dump(), "application/json", 400,
         "negative_prompt is longer than 16384 bytes"},
        {"/tavrin/v1/img_gen", R"({"hires":{"enabled":true,"target_width":8192,"target_height":8192}})",
         "application/json", 400, "the hires output must be at most 4096 x 4096"},
        {"/tavrin/v1/img_gen", R"({"vae_tiling_params":{"tile_size_w":100000}})", "application/json", 400,
         "vae tile sizes must be at most 4096"},
        {"/tavrin/v1/vid_gen", R"({"video_frames":5000})", "application/json", 400,
         "video_frames must be between 1 and 1024"},
        {"/tavrin/v1/img_gen", R"({"width":1e400})", "application/json", 400, "invalid request"},
        {"/tavrin/v1/img_gen", R"({"lora":[{"path":"../../../etc/passwd"}]})", "application/json", 400,
         "invalid generation parameters"},
        {"/tavrin/v1/img_gen", R"({"lora":[{"path":"/etc/passwd"}]})", "application/json", 400,
         "invalid generation parameters"},
        {"/tavrin/v1/img_gen", R"({"init_image":"not base64 !!"})", "application/json", 400,
         "invalid generation parameters"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":""})", "application/json", 400,
         "moss_positive_manifest must be a nonempty path string without NUL"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":5})", "application/json", 400,
         "moss_positive_manifest must be a nonempty path string"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":"../requests.jsonl"})", "application/json", 400,
         "moss_positive_manifest must be a relative path inside the manifest directory"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":"/etc/passwd"})", "application/json", 400,
         "moss_positive_manifest must be a relative path inside the manifest directory"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":"missing.json"})", "application/json", 400,
         "moss_positive_manifest names no file in the manifest directory"},
        {"/tavrin/v1/img_gen", R"({"moss_positive_manifest":"escape.json"})", "application/json", 400,
         "moss_positive_manifest must be a relative path inside the manifest directory"},
        {"/tavrin/v1/img_gen", R"({"moss_negative_manifest":"m.json"})", "application/json", 400,
         "moss_negative_manifest requires moss_positive_manifest"},
    };
    // The file exists so that the moss_negative_manifest row can be refused only because the
    // positive manifest is absent, not because its own file is.
    write_file(server_->dir() / "manifests" / "m.json", "{}");
    // The name escape.json looks like an ordinary relative path inside the directory, and only
    // following the link shows that it leads out. This must be in place before the loop runs, or
    // the row would test a name with no file behind it.
    fs::create_symlink(server_->dir() / "requests.jsonl", server_->dir() / "manifests" / "escape.json");
    // Earlier tests have already made engine calls in this process, so the check after the loop
    // compares with this count and not with zero.
    const size_t engine_calls = server_->records().size();
    for (const Case& k : cases) {
        // The body goes out as raw text, since an empty, broken or wrongly typed body could not be
        // sent as a json value.
        auto r = c->Post(k.route, k.body, k.content_type.c_str());
        ASSERT_TRUE(r);
        // Cut to 80 characters because some bodies are more than 16 KB long.
        EXPECT_EQ(r->status, k.status) << k.body.substr(0, 80) << " -> " << r->body;
        // A refusal is JSON as well, even when the request itself was sent as text/plain.
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(body_json(r)["error"], k.error) << k.body.substr(0, 80);
    }
    EXPECT_EQ(server_->records().size(), engine_calls);  // nothing refused reached the engine
}

// The accepting side of the manifest rules: a path with a subdirectory is fine as long as it stays
// inside the directory.
TEST_F(NativeApi, ManifestsInsideTheDirectoryReachTheEngine) {
    auto c = server_->client();
    write_file(server_->dir() / "manifests" / "rows" / "pos.json", "{}");
    const json accepted =
        submit(*c, {{"prompt", "x"}, {"width", 64}, {"height", 64}, {"moss_positive_manifest", "rows/pos.json"}});
    ASSERT_EQ(wait_for_job(*c, accepted["id"])["status"], "completed");
    const json engine = server_->records().back();
    // A request with a manifest goes to a different engine function than the plain generate_image
    // of the first test.
    EXPECT_EQ(engine["call"], "generate_image_with_moss_conditioning");
    // The engine receives a full path with links resolved. The expected value goes through
    // fs::canonical too, because the server's directory may itself be reached through a link.
    EXPECT_EQ(engine["positive_manifest"], fs::canonical(server_->dir() / "manifests" / "rows" / "pos.json").string());
    // A negative manifest that was not given arrives as an empty string, not as a missing field.
    EXPECT_EQ(engine["negative_manifest"], "");
}

// One long job holds the worker while two others wait behind it, which makes the positions and the
// result of each cancel predictable. The steps depend on each other: the slow job must be running
// before positions are read, and the second job must still be waiting when it is cancelled.
TEST_F(NativeApi, QueueOrderCancellationAndConflicts) {
    auto c = server_->client();
    const json slow = submit(
        *c, {{"prompt", "fake:sleep=40"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 10}}}});
    const json second = submit(*c, {{"prompt", "b"}, {"width", 64}, {"height", 64}});
    const json third = submit(*c, {{"prompt", "c"}, {"width", 64}, {"height", 64}});
    // Wait until the slow job runs.
    for (int i = 0; i < 500; ++i) {
        // Positions are meaningful only once the slow job has left the queue. While it still waits
        // it takes a place of its own, and the two others would stand one further back.
        if (body_json(c->Get(("/tavrin/v1/jobs/" + slow["id"].get<std::string>()).c_str()))["status"] == "generating") {
            break;
        }
        // At most 500 polls with 5 ms between them, so about 2.5 s plus the time of the requests.
        // If the job has not started by then the loop simply ends and the checks below report it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The running job is not counted, so the first waiting job is at 1 and the next at 2.
    EXPECT_EQ(body_json(c->Get(("/tavrin/v1/jobs/" + second["id"].get<std::string>()).c_str()))["queue_position"], 1);
    EXPECT_EQ(body_json(c->Get(("/tavrin/v1/jobs/" + third["id"].get<std::string>()).c_str()))["queue_position"], 2);

    // A running job cannot be stopped. The cancel is answered with a conflict, and the job carries
    // on.
    auto busy = c->Post(("/tavrin/v1/jobs/" + slow["id"].get<std::string>() + "/cancel").c_str());
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(body_json(busy)["error"], "job is currently generating and cannot be interrupted yet");

    // The second job is still waiting, so this cancel takes effect. The path is kept because the
    // same request is sent twice.
    const std::string cancel_path = "/tavrin/v1/jobs/" + second["id"].get<std::string>() + "/cancel";
    auto cancelled = c->Post(cancel_path.c_str());
    ASSERT_EQ(cancelled->status, 200);
    const json record = body_json(cancelled);
    EXPECT_EQ(record["status"], "cancelled");
    EXPECT_EQ(record["error"], json({{"code", "cancelled"}, {"message", "job cancelled by client"}}));
    // Cancelling again is not an error. It answers 200 with the same record, so a client may
    // repeat the request after losing the first answer.
    auto again = c->Post(cancel_path.c_str());
    EXPECT_EQ(again->status, 200);
    json unchanged = record;  // with a word that nothing happened
    unchanged["message"] = "the job had already finished (cancelled); nothing was cancelled";
    EXPECT_EQ(body_json(again), unchanged);
    // With the second job gone, the third moves up from position 2 to 1.
    EXPECT_EQ(body_json(c->Get(("/tavrin/v1/jobs/" + third["id"].get<std::string>()).c_str()))["queue_position"], 1);

    // Waiting for the third job also lets the slow one before it finish. A cancel that comes after
    // completion answers 200 and leaves the status at completed.
    EXPECT_EQ(wait_for_job(*c, third["id"])["status"], "completed");
    auto finished = c->Post(("/tavrin/v1/jobs/" + third["id"].get<std::string>() + "/cancel").c_str());
    EXPECT_EQ(finished->status, 200);
    EXPECT_EQ(body_json(finished)["status"], "completed");

    // An id of the right shape that no job has, the cancel route for the same id, an empty id, and
    // an id holding a dollar sign once %24 is decoded.
    const std::pair<std::string, int> lookups[] = {
        {"/tavrin/v1/jobs/job_0_00000000_0123456789abcdef0123456789abcdef", 404},
        {"/tavrin/v1/jobs/job_0_00000000_0123456789abcdef0123456789abcdef/cancel", 404},
        {"/tavrin/v1/jobs/", 404},
        {"/tavrin/v1/jobs/has%24dollar", 404},
    };
    for (const auto& [path, status] : lookups) {
        // Cancelling is a POST and looking up is a GET, so the method is chosen by the path.
        auto r = path.find("/cancel") != std::string::npos ? c->Post(path.c_str()) : c->Get(path.c_str());
        EXPECT_EQ(r->status, status) << path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    }
    EXPECT_EQ(body_json(c->Get(lookups[0].first.c_str()))["error"], "job not found");
}

// Three ways for a job to fail: the engine returns nothing, it throws, or it returns an image that
// cannot be encoded. Each must end as a failed record with its own message, and the worker must
// live on to take the next job.
TEST_F(NativeApi, FailuresFailTheJobAndTheWorkerGoesOn) {
    auto c = server_->client();
    // The prompt scripts the fake engine. Where the engine gives a reason, that reason is carried
    // into the job's message after the server's own words.
    const std::pair<std::string, std::string> cases[] = {
        {"fake:fail", "generate_image returned no results: fake engine: scripted failure"},
        {"fake:throw", "generation failed: fake engine exploded"},
        {"fake:badchannels", "result image 0 could not be encoded"},
    };
    for (const auto& [prompt, message] : cases) {
        const json accepted = submit(*c, {{"prompt", prompt}, {"width", 64}, {"height", 64}});
        const json done = wait_for_job(*c, accepted["id"]);
        EXPECT_EQ(done["status"], "failed") << prompt;
        EXPECT_EQ(done["result"], nullptr);
        // The whole error object is compared, so a changed code or an extra field would fail here
        // too.
        EXPECT_EQ(done["error"], json({{"code", "generation_failed"}, {"message", message}, {"status", 500}}))
            << prompt;
    }
    // An ordinary job after the three failures. It could not complete if the exception had ended
    // the worker.
    const json after = submit(*c, {{"prompt", "fine"}, {"width", 64}, {"height", 64}});
    EXPECT_EQ(wait_for_job(*c, after["id"])["status"], "completed");
}

// Polls a slowed job until its record shows a preview, then checks that the preview is gone once
// the job is done. The sleep and the 20 steps keep the job running long enough for a poll to catch
// one.
TEST_F(NativeApi, PreviewsShowWhileGenerating) {
    auto c = server_->client();
    const json accepted = submit(*c, {{"prompt", "fake:sleep=30"},
                                      {"width", 64},
                                      {"height", 64},
                                      {"preview", "proj"},
                                      {"preview_interval", 0},
                                      {"sample_params", {{"sample_steps", 20}}}});
    const std::string path = "/tavrin/v1/jobs/" + accepted["id"].get<std::string>();
    // A null value means no preview has been seen yet, and the loop runs on that condition.
    json preview;
    for (int i = 0; i < 1000 && preview.is_null(); ++i) {
        const json record = body_json(c->Get(path.c_str()));
        // The key is absent until there is a preview to show, and it may appear only while the job
        // is generating.
        if (record.contains("preview")) {
            EXPECT_EQ(record["status"], "generating");
            preview = record["preview"];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stops the test if 1000 polls passed without a preview, as there would be no fields to check.
    ASSERT_FALSE(preview.is_null());
    EXPECT_EQ(preview["pass"], 1);
    EXPECT_EQ(preview["total_steps"], 20);
    // Which step a poll catches depends on timing, so only the lower bound is checked.
    EXPECT_GE(preview["step"].get<int>(), 1);
    const PngInfo png = read_png(base64_decode(preview["b64_json"]));
    EXPECT_TRUE(png.valid);
    // The preview is smaller than the result: 16 pixels wide for an image of 64.
    EXPECT_EQ(png.width, 16u);
    const json done = wait_for_job(*c, accepted["id"]);
    EXPECT_EQ(done["status"], "completed");
    // The finished record has no preview key at all, rather than a null one.
    EXPECT_FALSE(done.contains("preview"));
}

// Sends a job through the video route and checks the container by its bytes, without needing an
// outside program.
TEST_F(NativeApi, VideoJobGivesAnAviContainer) {
    auto c = server_->client();
    const json accepted =
        submit(*c, {{"prompt", "waves"}, {"width", 64}, {"height", 64}, {"video_frames", 3}, {"fps", 8}},
               "/tavrin/v1/vid_gen");
    EXPECT_EQ(accepted["kind"], "vid_gen");
    const json done = wait_for_job(*c, accepted["id"]);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    const json& result = done["result"];
    EXPECT_EQ(result["output_format"], "avi");
    EXPECT_EQ(result["mime_type"], "video/x-msvideo");
    // Both values are those of the request, 3 frames at 8 frames per second.
    EXPECT_EQ(result["frame_count"], 3);
    EXPECT_EQ(result["fps"], 8);
    const std::string avi = base64_decode(result["b64_json"]);
    // A RIFF file starts with the tag RIFF, then four bytes of size, then the form type, which is
    // why the second check starts at byte 8. The type is padded to four characters with a space.
    EXPECT_EQ(avi.substr(0, 4), "RIFF");
    EXPECT_EQ(avi.substr(8, 4), "AVI ");
    EXPECT_NE(avi.find("ICMT"), std::string::npos);  // the parameters comment
}

// A video request the engine's check refuses (tavrin_check_vid_gen_inputs) is answered 400 with
// the engine's reason at submit: no job is made and the engine never generates it. The same
// request without the refused part is accepted, so the refusal is the check's.
TEST_F(NativeApi, VideoRequestsTheEngineRefusesAreAnswered400AtSubmit) {
    auto c = server_->client();
    const size_t engine_calls = server_->records().size();
    // Not const, because the same request is sent again below with only its prompt changed.
    json request = {{"prompt", "waves fake:badvideo"}, {"width", 64}, {"height", 64}, {"video_frames", 3}};
    auto refused = post_json(*c, "/tavrin/v1/vid_gen", request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    // The whole body is compared, so it holds the error and no job id or status.
    EXPECT_EQ(body_json(refused), json({{"error", "fake engine refuses the video request before any work"}}));
    // Equal counts show that no generation was recorded for the refused request.
    EXPECT_EQ(server_->records().size(), engine_calls);
    request["prompt"] = "waves";
    const json done = wait_for_job(*c, submit(*c, request, "/tavrin/v1/vid_gen")["id"]);
    EXPECT_EQ(done["status"], "completed") << done.dump();
}

// A video with a track (as the audio-video families return): the AVI carries a PCM stream that
// ffprobe reads at the track's rate, channels and length beside the frames.
TEST_F(NativeApi, VideoJobWithAudioCarriesAnAudioStream) {
    // The shell returns a nonzero status when the program is absent or cannot run, and the test is
    // then skipped rather than failed.
    if (std::system("ffprobe -version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    auto c = server_->client();
    const json accepted = submit(
        *c, {{"prompt", "waves fake:audio=16000"}, {"width", 64}, {"height", 64}, {"video_frames", 8}, {"fps", 8}},
        "/tavrin/v1/vid_gen");
    const json done = wait_for_job(*c, accepted["id"]);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    // The probe reads from a path, so the decoded container is first written to a file in the
    // server's directory.
    const fs::path avi = server_->dir() / "with_audio.avi";
    write_file(avi, base64_decode(done["result"]["b64_json"]));
    // Runs ffprobe on one stream and returns what it prints as bare comma-separated values without
    // section names. The count_frames option makes it read the frames through, which
    // nb_read_frames needs. If the pipe cannot be opened the result is an empty string, and the
    // comparisons below then fail.
    auto probe = [&](const std::string& stream, const std::string& entries) {
        std::string out;
        FILE* pipe = popen(("ffprobe -v error -count_frames -select_streams " + stream + " -show_entries " + entries +
                            " -of csv=p=0 " + avi.string())
                               .c_str(),
                           "r");
        char buffer[256];
        // fgets returns at most 255 characters at a time, so a longer line arrives in pieces that
        // are joined here.
        while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return out;
    };
    // The result is Motion JPEG with all 8 requested frames present.
    EXPECT_EQ(probe("v:0", "stream=codec_name,width,height,nb_read_frames"), "mjpeg,64,64,8\n");
    EXPECT_EQ(probe("a:0", "stream=codec_name,sample_rate,channels"), "pcm_s16le,16000,2\n");
    // Eight frames at 8 fps: one second of sound, 16000 samples of 2 channels x 2 bytes.
    std::istringstream packets(probe("a:0", "packet=size"));
    // The sound may be split over several packets, one size per line, so only the sum is compared:
    // 16000 x 2 x 2 = 64000 bytes.
    int64_t bytes = 0;
    for (std::string line; std::getline(packets, line);) {
        bytes += std::atoll(line.c_str());
    }
    EXPECT_EQ(bytes, 16000 * 2 * 2);
}

// Checks the document clients read to learn what the server offers, then uses a LoRA path from it
// in a real job. It expects exact listings, so it has to run before the upscale test puts more
// models into the shared directory.
TEST_F(NativeApi, CapabilitiesAndDirectoryListings) {
    auto c = server_->client();
    const fs::path loras = server_->dir() / "loras";
    // The extension is matched without regard to case, and the listed path keeps the spelling on
    // disk. The subdirectory shows that LoRAs are searched for below the top level.
    write_file(loras / "a" / "B.SafeTensors", "x");
    // This one must not show up: the expected list below holds the safetensors and pt files but no
    // ckpt.
    write_file(loras / "c.ckpt", "x");
    write_file(loras / "d.pt", "x");
    write_file(server_->dir() / "upscalers" / "x2.pth", "fake-upscaler scale=2");
    // Has a model's extension but not its content. It is still listed as a model, only with
    // image_upscale false.
    write_file(server_->dir() / "upscalers" / "junk.safetensors", "not a model");
    // Upscalers are listed from the top level only, so this file does not appear, unlike a LoRA in
    // a subdirectory.
    write_file(server_->dir() / "upscalers" / "sub" / "deep.pth", "fake-upscaler scale=4");

    auto r = c->Get("/tavrin/v1/capabilities");
    ASSERT_EQ(r->status, 200);
    const json doc = body_json(r);
    EXPECT_EQ(doc["current_mode"], "img_gen");
    EXPECT_EQ(doc["supported_modes"], json({"img_gen", "vid_gen"}));
    EXPECT_EQ(doc["output_formats_by_mode"], json({{"img_gen", {"png", "jpeg"}}, {"vid_gen", {"avi"}}}));
    // The top-level list matches the entry of the current mode, here img_gen.
    EXPECT_EQ(doc["output_formats"], json({"png", "jpeg"}));
    EXPECT_EQ(doc["model"],
              json({{"name", "model.json"}, {"stem", "model"}}));  // its name: where it lies is the server's own
    EXPECT_EQ(doc["limits"]["max_queue_size"], 64);
    EXPECT_EQ(doc["limits"]["min_width"], 64);
    EXPECT_EQ(doc["limits"]["max_height"], 4096);
    // The count with the first and last names pins the list without spelling out all 21.
    EXPECT_EQ(doc["samplers"].size(), 21u);
    EXPECT_EQ(doc["samplers"].front(), "euler");
    EXPECT_EQ(doc["samplers"].back(), "lms");
    // The first three entries are copied into a new array, so the comparison does not depend on
    // how many follow.
    EXPECT_EQ(json(std::vector<json>(doc["schedulers"].begin(), doc["schedulers"].begin() + 3)),
              json({"discrete", "normal", "karras"}));
    EXPECT_EQ(doc["preview_modes"], json({"none", "proj", "tae", "vae"}));
    EXPECT_EQ(doc["loras"], json({{{"name", "B"}, {"path", "a/B.SafeTensors"}}, {{"name", "d"}, {"path", "d.pt"}}}));
    const json& upscalers = doc["upscalers"];
    // The two model files come last, at indexes 9 and 10, after nine other entries: 9 + 2 = 11.
    ASSERT_EQ(upscalers.size(), 11u);
    EXPECT_EQ(upscalers[0], json({{"name", "None"}, {"model", false}, {"image_upscale", false}}));
    EXPECT_EQ(upscalers[9], json({{"name", "junk"}, {"model", true}, {"image_upscale", false}}));
    EXPECT_EQ(upscalers[10], json({{"name", "x2"}, {"model", true}, {"image_upscale", true}}));
    // True because at least one listed model, x2, can upscale images.
    EXPECT_EQ(doc["upscale"], true);
    EXPECT_EQ(doc["features"]["moss_conditioning_manifests"], true);
    EXPECT_EQ(doc["defaults"]["width"], 512);
    EXPECT_EQ(doc["defaults"]["sample_params"]["sample_method"], "default");
    EXPECT_EQ(doc["defaults"]["sample_params"]["guidance"]["img_cfg"], nullptr);
    // This is 0.9 stored as a 32-bit float and then widened to a double, so comparing with 0.9
    // itself would fail.
    EXPECT_EQ(doc["defaults"]["control_strength"], 0.8999999761581421);
    EXPECT_EQ(doc["defaults_by_mode"]["vid_gen"]["output_format"], "avi");

    // A LoRA named by its listed path reaches the engine as the file under the LoRA directory.
    const json accepted = submit(*c, {{"prompt", "x"},
                                      {"width", 64},
                                      {"height", 64},
                                      {"lora", {{{"path", "a/B.SafeTensors"}, {"multiplier", 0.5}}}}});
    ASSERT_EQ(wait_for_job(*c, accepted["id"])["status"], "completed");
    EXPECT_EQ(
        server_->records().back()["loras"],
        json({{{"path", (loras / "a" / "B.SafeTensors").string()}, {"multiplier", 0.5}, {"is_high_noise", false}}}));
    // The same path in lower case is refused: the extension may have any case, but a path must
    // match its listed spelling.
    auto unknown = post_json(*c, "/tavrin/v1/img_gen", {{"lora", {{{"path", "a/b.safetensors"}}}}});
    EXPECT_EQ(unknown->status, 400);
}

// Unlike generation, upscaling answers in the same response with no job to poll. The test starts
// with no usable model, then adds some that work and some that fail at different stages.
TEST_F(NativeApi, UpscaleRoute) {
    auto c = server_->client();
    const fs::path dir = server_->dir() / "upscalers";
    // Clears what the listing test left in the shared directory. fs::remove merely returns false
    // for a file that is not there, so the test also runs alone.
    for (const char* stale : {"x2.pth", "junk.safetensors"}) {
        fs::remove(dir / stale);
    }
    const std::string png = base64_encode_text(make_png(24, 16, 77));
    // Without a usable model.
    auto none = post_json(*c, "/tavrin/v1/upscale", {{"image", png}});
    EXPECT_EQ(none->status, 400);
    EXPECT_EQ(body_json(none)["error"],
              "no RGB ESRGAN upscaler models are available; start the server with --hires-upscalers-dir");

    // Four kinds of model: one that works, one that cannot be loaded, one that loads but fails
    // while upscaling, and one with a scale of 0 that is not offered at all. The file name without
    // its extension is what a request uses.
    write_file(dir / "a2x.pth", "fake-upscaler scale=2");
    write_file(dir / "broken.pth", "fake-upscaler scale=2 broken");
    write_file(dir / "failing.pth", "fake-upscaler scale=2 fail");
    write_file(dir / "zero.pth", "fake-upscaler scale=0");
    // The image may come as a data URL as well as plain base64. No upscaler is named, so the
    // server chooses one, and a2x is expected.
    auto ok = post_json(*c, "/tavrin/v1/upscale", {{"image", "data:image/png;base64," + png}, {"repeats", 2}});
    ASSERT_EQ(ok->status, 200) << ok->body;
    const json answer = body_json(ok);
    EXPECT_EQ(answer["upscaler"], "a2x");
    // This is the model's own factor for one pass, not the total enlargement.
    EXPECT_EQ(answer["scale"], 2);
    EXPECT_EQ(answer["repeats"], 2);
    // Two passes at 2x give 4x in all: 24 x 4 = 96 wide and 16 x 4 = 64 high.
    EXPECT_EQ(answer["width"], 96);
    EXPECT_EQ(answer["height"], 64);
    ASSERT_EQ(answer["images"].size(), 1u);
    const PngInfo out = read_png(base64_decode(answer["images"][0]["b64_json"]));
    EXPECT_EQ(out.width, 96u);
    // An upscaled image carries no generation parameters.
    EXPECT_FALSE(out.has_parameters);

    // The error text is compared only for rows that are refused, so the successful rows leave it
    // empty.
    struct Case {
        json body;
        int status;
        std::string error;
    };
    // Nine repeats are accepted but cut to 4. The value 2.0 is refused because a number written as
    // a float does not count as an integer, and 1ll << 40 does not fit in 32 bits. The last image
    // is 4097 wide, and one 2x pass would make it 8194, just over 8192. A model that cannot be
    // used is the client's error, 400, while one that fails at work is the server's, 500.
    const Case cases[] = {
        {{{"image", png}, {"repeats", 9}, {"output_format", "JPEG"}}, 200, ""},
        {{{"image", base64_encode_text(make_png(24, 16, 5, true))}, {"repeats", 4}, {"output_format", "jpeg"}},
         200,
         ""},
        {json::array(), 400, "body must be an object"},
        {{{"image", 5}}, 400, "invalid request"},
        {{{"image", png}, {"repeats", 2.0}}, 400, "repeats must be a 32-bit integer"},
        {{{"image", png}, {"tile_size", 1ll << 40}}, 400, "tile_size must be a 32-bit integer"},
        {{{"image", png}, {"output_format", "webp"}}, 400, "invalid output_format, must be one of [png, jpeg]"},
        {{{"upscaler", "a2x"}}, 400, "image is required"},
        {{{"image", "%%%"}}, 400, "image could not be read"},
        {{{"image", base64_encode_text("GIF89a junk")}}, 400, "image could not be read"},
        {{{"image", png}, {"upscaler", "Lanczos"}}, 400, "no compatible image upscaler called Lanczos"},
        {{{"image", png}, {"upscaler", "zero"}}, 400, "no compatible image upscaler called zero"},
        {{{"image", png}, {"upscaler", "broken"}}, 500, "the upscaler model could not be loaded"},
        {{{"image", png}, {"upscaler", "failing"}}, 500, "upscale failed"},
        {{{"image", base64_encode_text(make_png(4097, 2, 1))}, {"upscaler", "a2x"}},
         400,
         "upscaled dimensions must not exceed 8192 x 8192"},
    };
    for (const Case& k : cases) {
        auto r = post_json(*c, "/tavrin/v1/upscale", k.body);
        ASSERT_TRUE(r);
        // Both texts are cut, since they can hold whole base64 images.
        EXPECT_EQ(r->status, k.status) << k.body.dump().substr(0, 100) << " -> " << r->body.substr(0, 200);
        if (k.status != 200) {
            EXPECT_EQ(body_json(r)["error"], k.error);
        } else {
            // Both successful rows end at 4 repeats, one by the limit and one as asked. Four
            // passes at 2x multiply each side by 16, so 24 becomes 384.
            EXPECT_EQ(body_json(r)["repeats"], 4);
            EXPECT_EQ(body_json(r)["width"], 24 * 16);
            EXPECT_EQ(body_json(r)["output_format"], "jpeg");
        }
    }
}

// Starts its own server, as these small limits would refuse or retire the jobs of the shared
// suite.
TEST(NativeApiLimits, QueueLimitAndRetention) {
    ServerOptions options;
    // The retention time is long enough that a loaded machine still reads the newest job before it runs out.
    options.args = {"--max-queue", "2", "--job-ttl", "4", "--max-finished-jobs", "2"};
    ServerProcess server(options);
    auto c = server.client();
    auto submit = [&](const std::string& prompt) {
        return post_json(*c, "/tavrin/v1/img_gen", {{"prompt", prompt}, {"width", 64}, {"height", 64}});
    };
    // Slowed so that it is still unfinished when the next two requests arrive. It counts towards
    // the limit whether it is waiting or already running, so with the next job it fills both
    // places.
    const json slow = body_json(submit("fake:sleep=20"));
    const json queued = body_json(submit("q"));
    auto full = submit("over");
    EXPECT_EQ(full->status, 429);
    EXPECT_EQ(full->body, R"({"error":"job queue is full"})");
    // Cancelling the waiting job frees its place at once, and the next submit is accepted while
    // the slow job still holds the other.
    ASSERT_EQ(c->Post(("/tavrin/v1/jobs/" + queued["id"].get<std::string>() + "/cancel").c_str())->status, 200);
    auto room = submit("q2");
    EXPECT_EQ(room->status, 202);
    // Both remaining jobs must end before the retention part, so that the queue is empty when the
    // next jobs come.
    wait_for_job(*c, body_json(room)["id"]);
    wait_for_job(*c, slow["id"]);

    // Three finished jobs with room for two: the oldest is retired at once and answers 410.
    const json first = body_json(submit("f1"));
    // Waiting after each submit makes the jobs finish in the order they were sent, so the first is
    // certainly the oldest of the three.
    wait_for_job(*c, first["id"]);
    const json second = body_json(submit("f2"));
    wait_for_job(*c, second["id"]);
    const json third = body_json(submit("f3"));
    wait_for_job(*c, third["id"]);
    auto retired = c->Get(("/tavrin/v1/jobs/" + first["id"].get<std::string>()).c_str());
    // A retired id gets 410, not the 404 of an id that was never given out, so a client can tell
    // an expired job from a wrong id.
    EXPECT_EQ(retired->status, 410);
    EXPECT_EQ(retired->body, R"({"error":"job expired"})");
    // Cancelling a retired job gives the same answer as looking it up.
    EXPECT_EQ(c->Post(("/tavrin/v1/jobs/" + first["id"].get<std::string>() + "/cancel").c_str())->status, 410);
    EXPECT_EQ(c->Get(("/tavrin/v1/jobs/" + third["id"].get<std::string>()).c_str())->status, 200);
    // Once the retention time has passed, none of them is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(c->Get(("/tavrin/v1/jobs/" + third["id"].get<std::string>()).c_str())->status, 410);
}

// Runs two servers side by side, one for each kind of model, and checks that each refuses the
// other kind's routes and describes only its own mode.
TEST(NativeApiModes, ImageOnlyAndVideoOnlyModels) {
    ServerOptions image_only;
    image_only.video = false;
    ServerProcess images(image_only);
    auto c = images.client();
    // An empty object is enough, because the refusal is about the model and not about the
    // parameters.
    auto refused = post_json(*c, "/tavrin/v1/vid_gen", json::object());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(body_json(refused)["error"], "loaded model does not support vid_gen");
    const json doc = body_json(c->Get("/tavrin/v1/capabilities"));
    EXPECT_EQ(doc["supported_modes"], json({"img_gen"}));
    EXPECT_FALSE(doc["defaults_by_mode"].contains("vid_gen"));
    // This server was given no upscaler or manifest directory, so both features are reported as
    // off, where the shared suite's server reports them on.
    EXPECT_EQ(doc["upscale"], false);
    EXPECT_EQ(doc["features"]["moss_conditioning_manifests"], false);

    ServerOptions video_only;
    video_only.image = false;
    ServerProcess videos(video_only);
    auto v = videos.client();
    const json vdoc = body_json(v->Get("/tavrin/v1/capabilities"));
    // With no image support, the current mode and the top-level defaults and formats switch to
    // video.
    EXPECT_EQ(vdoc["current_mode"], "vid_gen");
    EXPECT_EQ(vdoc["output_formats"], json({"avi"}));
    EXPECT_EQ(vdoc["defaults"]["output_format"], "avi");
    struct Route {
        const char* path;
        std::string body;
    };
    // The native, OpenAI-style and sdapi image routes must all refuse with the same status and
    // words.
    for (const Route& route : {Route{"/tavrin/v1/img_gen", "{}"}, Route{"/v1/images/generations", R"({"prompt":"x"})"},
                               Route{"/sdapi/v1/txt2img", R"({"prompt":"x"})"}}) {
        auto r = v->Post(route.path, route.body, "application/json");
        EXPECT_EQ(r->status, 400) << route.path;
        EXPECT_EQ(body_json(r)["error"], "loaded model does not support img_gen") << route.path;
    }
    // Manifests without a manifest directory are refused.
    auto manifest = post_json(*c, "/tavrin/v1/img_gen", {{"moss_positive_manifest", "m.json"}});
    EXPECT_EQ(body_json(manifest)["error"],
              "moss_positive_manifest is not accepted: the server was started without --manifest-dir");
}

}  // namespace
