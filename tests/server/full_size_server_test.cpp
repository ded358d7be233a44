// The product's server program on the full-size random SD 1.x checkpoint (made by
// tools/models/make_slow_reference.sh under $TAVRIN_REFMODELS, default /tmp/tavrin-models): an
// A1111-style text-to-image request gives the image generate_image gives in this process. Skipped
// when the model is missing. The server and this process each hold the model (about 2 GB apiece).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "in_process_image.h"
#include "png_pixels.h"
#include "server_harness.h"
#include "tavrin.h"

using namespace server_test;

namespace {

constexpr int kSize = 256;
constexpr int kSteps = 4;
constexpr int kSeed = 42;
constexpr float kCfg = 7.0f;
constexpr int kThreads = 4;
const char* const kPrompt = "a photo of a cat";
const char* const kNegative = "blurry";

fs::path model_file() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return fs::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/sd1/sd1.safetensors";
}

TEST(FullSizeServer, Txt2ImgGivesTheEntryPointsImage) {
    const fs::path model = model_file();
    if (!fs::exists(model)) {
        GTEST_SKIP() << "no full-size SD 1.x model at " << model << " (tools/models/make_slow_reference.sh makes it)";
    }

    // The in-process image first, so that only one copy of the model is alive at a time.
    const Pixels expected =
        generate_in_process({model.string(), kThreads, kSize, kSteps, kSeed, kCfg, kPrompt, kNegative});
    ASSERT_EQ(expected.width, uint32_t(kSize));
    ASSERT_EQ(expected.height, uint32_t(kSize));
    ASSERT_EQ(expected.channels, 3u);
    // A blank result would make the comparison below pass trivially.
    const auto [lo, hi] = std::minmax_element(expected.data.begin(), expected.data.end());
    EXPECT_GE(*hi - *lo, 32);

    ServerOptions options;
    options.write_model = false;
    options.args = {"-m", model.string(), "--threads", std::to_string(kThreads)};
    options.listen_timeout_s = 600;
    ServerProcess server(options);
    auto c = server.client();
    c->set_read_timeout(900, 0);  // loading and sampling a full-size model on a shared machine

    auto r = post_json(*c, "/sdapi/v1/txt2img",
                       {{"prompt", kPrompt},
                        {"negative_prompt", kNegative},
                        {"width", kSize},
                        {"height", kSize},
                        {"steps", kSteps},
                        {"cfg_scale", kCfg},
                        {"seed", kSeed},
                        {"sampler_name", "Euler"},
                        {"scheduler", "discrete"}});
    ASSERT_TRUE(r) << server.log();
    ASSERT_EQ(r->status, 200) << r->body;
    const json answer = body_json(r);
    ASSERT_EQ(answer["images"].size(), 1u);
    const json info = json::parse(answer["info"].get<std::string>());
    EXPECT_EQ(info["seed"], kSeed);
    EXPECT_EQ(info["sd_model_name"], "sd1.safetensors");

    Pixels got;
    std::string error;
    ASSERT_TRUE(decode_png(base64_decode(answer["images"][0]), got, error)) << error;
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    ASSERT_EQ(got.channels, expected.channels);
    int worst = 0;
    for (size_t i = 0; i < got.data.size(); ++i) {
        worst = std::max(worst, std::abs(int(got.data[i]) - int(expected.data[i])));
    }
    std::printf("server against generate_image: largest difference %d levels%s\n", worst,
                got.data == expected.data ? " (identical)" : "");
    EXPECT_LE(worst, 1);
}

}  // namespace
