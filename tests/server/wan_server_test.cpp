// The server program over the real engine with the tiny Wan rows of tiny_wan_rows.cpp, from
// outside: a native video job returns an MJPG AVI that ffprobe reads with the requested frame
// count at the frame rate the engine reports; too many reference images, a latent upscale the model
// cannot run and preprocessing rules that name an image the request lacks are refused with 400.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/random_weights.h"
#include "server_harness.h"

using namespace server_test;

namespace {

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/" + name;
}

// The output of a shell command, or empty.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

TEST(WanServer, VideoJobReturnsAnAviAtTheReportedRate) {
    if (std::system("ffprobe -version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    char pattern[] = "/tmp/tavrin_wan_server_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const fs::path dir = made;
    const std::string transformer = (dir / "wan_t2v.safetensors").string();
    const std::string vae = (dir / "wan_vae.safetensors").string();
    test::write_random_model(fixture("models/wan_t2v_transformer.manifest.json.gz"), transformer);
    test::write_random_model(fixture("models/wan_vae.manifest.json.gz"), vae);
    ServerOptions options;
    options.write_model = false;
    options.default_args = true;
    options.args = {"--diffusion-model", transformer, "--vae", vae, "--threads", "2"};
    ServerProcess server(options);
    auto c = server.client();

    const json doc = body_json(c->Get("/tavrin/v1/capabilities"));
    EXPECT_EQ(doc["supported_modes"], json({"vid_gen"}));

    json request = {{"prompt", "a cat"},
                    {"width", 64},
                    {"height", 64},
                    {"video_frames", 5},
                    {"fps", 8},
                    {"seed", 1},
                    {"sample_params", {{"sample_method", "euler"}, {"sample_steps", 2}}}};
    auto accepted = post_json(*c, "/tavrin/v1/vid_gen", request);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->status, 202) << accepted->body;
    const json done = wait_for_job(*c, body_json(accepted)["id"], 120.0);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    const json& result = done["result"];
    EXPECT_EQ(result["mime_type"], "video/x-msvideo");
    EXPECT_EQ(result["frame_count"], 5);
    EXPECT_EQ(result["fps"], 8);
    const fs::path avi = dir / "clip.avi";
    {
        std::ofstream out(avi, std::ios::binary);
        out << base64_decode(result["b64_json"].get<std::string>());
    }
    const std::string probe = run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of csv=p=0 " +
        avi.string());
    EXPECT_EQ(probe, "mjpeg,64,64,8/1,5\n");

    // Nine reference images: refused before anything is queued.
    json refs = json::array();
    for (int i = 0; i < 9; ++i) {
        refs.push_back(base64_encode_text(make_png(8, 8, 128)));
    }
    request["ref_images"] = refs;
    auto refused = post_json(*c, "/tavrin/v1/vid_gen", request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(body_json(refused), json({{"error", "invalid generation parameters"},
                                        {"message",
                                         "ref_images holds 9 images; at most 8 reference images are "
                                         "accepted"}}));

    // What the engine refuses before any work is answered at submit with its reason, not failed as
    // a job later; the queue stays empty (the next job is the one just accepted and completed).
    request.erase("ref_images");
    struct Case {
        json change;
        const char* reason;
    };
    const Case engine_refusals[] = {
        {{{"hires", {{"enabled", true}, {"upscaler", "Latent"}, {"scale", 2.0}}}},
         "LTX latent spatial upscale is only supported for LTX video models"},
        {{{"image_preprocess", "target=end,mode=crop"}}, "rule targets an unavailable video input"},
    };
    for (const Case& k : engine_refusals) {
        json bad = request;
        bad.update(k.change);
        auto r = post_json(*c, "/tavrin/v1/vid_gen", bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << k.change.dump() << " -> " << r->body;
        EXPECT_NE(body_json(r).value("error", "").find(k.reason), std::string::npos) << r->body;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
