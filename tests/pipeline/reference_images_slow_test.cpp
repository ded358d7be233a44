// The full-size check: a random SD 1.x checkpoint at published sizes, generated through the C
// interface with the product's own rows and version detection, against diffusers' image of the
// same request (tools/models/make_slow_reference.sh writes the model, the request and the
// reference). Skipped when they are missing; models live under $TAVRIN_REFMODELS (default
// /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reference_images.h"
#include "tavrin.h"

namespace {

// With these random weights one prompt word moves the image far below this bound.
constexpr double kMinPsnr = 45.0;

TEST(ReferenceImagesFullSize, SD1MatchesDiffusers) {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    const std::filesystem::path dir = std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/sd1";
    const std::filesystem::path request_file = dir / "ref/request.json";
    const std::filesystem::path reference_file = dir / "ref/cat.image.npy";
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(reference_file)) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/make_slow_reference.sh makes it)";
    }
    const std::vector<uint8_t> text = refimg::read_file(request_file.string());
    const nlohmann::json req = nlohmann::json::parse(text.begin(), text.end());
    refimg::NpyArray ref;
    ASSERT_TRUE(refimg::read_npy(reference_file.string(), ref));
    ASSERT_EQ(ref.descr, "<f4");

    tavrin_set_log_callback(refimg::print_log, nullptr);
    const std::string model = req.at("model");
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.rng_type = CPU_RNG;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "SD 1.x");

    std::vector<float> sigmas = req.at("sigmas").get<std::vector<float>>();
    const std::string prompt = req.at("prompt");
    const std::string negative = req.at("negative_prompt");
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = req.at("width");
    p.height = req.at("height");
    p.seed = req.at("seed");
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = req.at("guidance_scale");
    p.sample_params.custom_sigmas = sigmas.data();
    p.sample_params.custom_sigmas_count = static_cast<int32_t>(sigmas.size());
    p.sample_params.sample_steps = static_cast<int32_t>(sigmas.size()) - 1;
    tavrin_image_t* images = nullptr;
    int count = 0;
    const bool ok = generate_image(ctx, &p, &images, &count);
    std::vector<uint8_t> ours;
    if (ok && count == 1 && images[0].channel == 3 && int(images[0].width) == p.width &&
        int(images[0].height) == p.height) {
        ours.assign(images[0].data, images[0].data + size_t(p.width) * size_t(p.height) * 3);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ours.size(), size_t(p.width) * size_t(p.height) * 3);
    ASSERT_EQ(ref.data.size(), ours.size() * sizeof(float));

    // The reference PNG is round(255 x) of the float image.
    std::vector<uint8_t> expected(ours.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        float v;
        std::memcpy(&v, ref.data.data() + i * sizeof(float), sizeof(float));
        expected[i] = static_cast<uint8_t>(std::lround(255.0f * std::clamp(v, 0.0f, 1.0f)));
    }
    const double psnr = refimg::psnr(ours, expected);
    RecordProperty("psnr_db", std::to_string(psnr));
    std::printf("full-size SD 1.x against diffusers: %.1f dB\n", psnr);
    EXPECT_GE(psnr, kMinPsnr);
}

}  // namespace
