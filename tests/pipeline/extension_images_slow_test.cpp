// Full-size checks of the image-conditioning extensions on the random SD 1.x checkpoint at
// published sizes, through the C interface, against diffusers on the same files
// (tools/models/make_slow_extension_references.py writes the requests, the input images and the
// references next to the models):
//   - an SD 1.5 ControlNet in the original single-file layout with an edge-map hint, against
//     StableDiffusionControlNetPipeline; at strength 0 the image is the one without a ControlNet;
//   - the plain and the plus IP-Adapter with the ViT-H/14 image encoder, against
//     StableDiffusionPipeline after load_ip_adapter.
// Skipped when the files are missing; models live under $TAVRIN_REFMODELS (default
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

#include "common/reference_request.h"
#include "reference_images.h"
#include "tavrin.h"

namespace {

namespace fs = std::filesystem;

// With these random weights a wrong hint scale or adapter strength moves the image far below this.
constexpr double kMinPsnr = 45.0;
constexpr int kThreads = 4;

fs::path full_models() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return fs::path(env != nullptr ? env : "/tmp/tavrin-models") / "full";
}

nlohmann::json read_json(const fs::path& path) {
    const std::vector<uint8_t> text = refimg::read_file(path.string());
    return nlohmann::json::parse(text.begin(), text.end());
}

// An 8-bit RGB image [H, W, 3] written by the reference script.
bool read_rgb(const fs::path& path, refimg::NpyArray& out) {
    return refimg::read_npy(path.string(), out) && out.descr == "|u1" && out.shape.size() == 3 && out.shape[2] == 3;
}

tavrin_image_t as_image(refimg::NpyArray& a) {
    return {static_cast<uint32_t>(a.shape[1]), static_cast<uint32_t>(a.shape[0]), 3, a.data.data()};
}

// The reference PNG is round(255 x) of diffusers' float image.
std::vector<uint8_t> expected_image(const fs::path& npy) {
    refimg::NpyArray ref;
    if (!refimg::read_npy(npy.string(), ref) || ref.descr != "<f4") {
        ADD_FAILURE() << "cannot read " << npy;
        return {};
    }
    std::vector<uint8_t> out(ref.data.size() / sizeof(float));
    for (size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, ref.data.data() + i * sizeof(float), sizeof(float));
        out[i] = static_cast<uint8_t>(std::lround(255.0f * std::clamp(v, 0.0f, 1.0f)));
    }
    return out;
}

struct Extras {
    std::string control_net;
    tavrin_image_t control_image{};
    float control_strength = 0.0f;
    std::string clip_vision;
    std::string ip_adapter;
    tavrin_image_t ip_image{};
    float ip_strength = 0.0f;
};

// One generation of the request's prompt, size, seed and sigmas; empty on any refusal.
std::vector<uint8_t> generate(const nlohmann::json& req, const Extras& x) {
    tavrin_set_log_callback(refimg::print_log, nullptr);
    const std::string model = req.at("model");
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads = kThreads;
    cp.rng_type = CPU_RNG;
    if (!x.control_net.empty()) {
        cp.control_net_path = x.control_net.c_str();
    }
    if (!x.ip_adapter.empty()) {
        cp.clip_vision_path = x.clip_vision.c_str();
        cp.ip_adapter_path = x.ip_adapter.c_str();
    }
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    if (ctx == nullptr) {
        ADD_FAILURE() << "cannot load " << model;
        return {};
    }
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "SD 1.x");

    tavrin_test::ReferenceRequest request(req);
    tavrin_img_gen_params_t& p = request.params;
    if (!x.control_net.empty()) {
        p.control_image = x.control_image;
        p.control_strength = x.control_strength;
    }
    if (!x.ip_adapter.empty()) {
        p.ip_adapter_image = x.ip_image;
        p.ip_adapter_strength = x.ip_strength;
    }
    tavrin_image_t* images = nullptr;
    int count = 0;
    const bool ok = generate_image(ctx, &p, &images, &count);
    std::vector<uint8_t> out;
    if (ok && count == 1 && images[0].channel == 3 && int(images[0].width) == p.width &&
        int(images[0].height) == p.height) {
        out.assign(images[0].data, images[0].data + size_t(p.width) * size_t(p.height) * 3);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), size_t(p.width) * size_t(p.height) * 3);
    return out;
}

TEST(ExtensionImagesFullSize, ControlNetMatchesDiffusersAndStrengthZeroIsTheBaseImage) {
    const fs::path dir = full_models() / "controlnet_sd15";
    const fs::path request_file = dir / "ref/request.json";
    if (!fs::exists(request_file) || !fs::exists(dir / "ref/edges.image.npy") || !fs::exists(dir / "ref/hint.npy")) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/make_slow_extension_references.py makes it)";
    }
    const nlohmann::json req = read_json(request_file);
    refimg::NpyArray hint;
    ASSERT_TRUE(read_rgb(dir / "ref/hint.npy", hint));
    Extras x;
    x.control_net = req.at("control").at("model");
    x.control_image = as_image(hint);
    x.control_strength = req.at("control").at("scale");

    const std::vector<uint8_t> expected = expected_image(dir / "ref/edges.image.npy");
    const std::vector<uint8_t> ours = generate(req, x);
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours.size(), expected.size());
    const double psnr = refimg::psnr(ours, expected);
    RecordProperty("psnr_db", std::to_string(psnr));
    std::printf("full-size SD 1.5 ControlNet (strength %.2f) against diffusers: %.1f dB\n", x.control_strength, psnr);
    EXPECT_GE(psnr, kMinPsnr);

    // Strength 0 drops the residuals exactly; the hint at full strength must have mattered.
    x.control_strength = 0.0f;
    const std::vector<uint8_t> zero = generate(req, x);
    const std::vector<uint8_t> base = generate(req, Extras{});
    ASSERT_FALSE(base.empty());
    EXPECT_TRUE(zero == base) << "strength 0 differs from the image without a ControlNet";
    const double apart = refimg::psnr(base, ours);
    std::printf("without the ControlNet: %.1f dB from the controlled image\n", apart);
    EXPECT_LT(apart, kMinPsnr - 10.0);
}

TEST(ExtensionImagesFullSize, IPAdaptersMatchDiffusers) {
    const fs::path dir = full_models() / "ip_adapter";
    const fs::path encoder = dir / "models/image_encoder/model.safetensors";
    for (const char* label : {"plain", "plus"}) {
        SCOPED_TRACE(label);
        const fs::path request_file = dir / "ref" / (std::string(label) + "_request.json");
        const fs::path reference = dir / "ref" / (std::string(label) + ".image.npy");
        if (!fs::exists(request_file) || !fs::exists(reference) || !fs::exists(encoder)) {
            GTEST_SKIP() << "no " << label << " reference under " << dir
                         << " (tools/models/make_slow_extension_references.py makes it)";
        }
        const nlohmann::json req = read_json(request_file);
        const nlohmann::json& ip = req.at("ip_adapter");
        refimg::NpyArray image;
        ASSERT_TRUE(read_rgb(dir / "ref/reference.npy", image));
        Extras x;
        x.clip_vision = encoder.string();
        x.ip_adapter = (fs::path(ip.at("path").get<std::string>()) / ip.at("subfolder").get<std::string>() /
                        ip.at("weight_name").get<std::string>())
                           .string();
        x.ip_image = as_image(image);
        x.ip_strength = ip.at("scale");

        const std::vector<uint8_t> expected = expected_image(reference);
        const std::vector<uint8_t> ours = generate(req, x);
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(ours.size(), expected.size());
        const double psnr = refimg::psnr(ours, expected);
        RecordProperty(std::string(label) + "_psnr_db", std::to_string(psnr));
        std::printf("full-size IP-Adapter %s (strength %.2f) against diffusers: %.1f dB\n", label, x.ip_strength, psnr);
        EXPECT_GE(psnr, kMinPsnr);
    }
}

}  // namespace
