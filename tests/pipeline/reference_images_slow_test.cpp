// The full-size checks: a random SD 1.x checkpoint at published sizes, generated through the C
// interface with the product's own rows and version detection, against diffusers' images of the
// same requests (text-to-image, image-to-image; tools/models/make_slow_reference.sh writes the
// model, the requests and the references), and the same model loaded from its diffusers folder.
// Skipped when they are missing; models live under $TAVRIN_REFMODELS (default /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/reference_request.h"
#include "reference_images.h"
#include "tavrin.h"

namespace {

// With these random weights one prompt word moves the image far below this bound.
constexpr double kMinPsnr = 45.0;

std::filesystem::path model_dir() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/sd1";
}

nlohmann::json read_json(const std::filesystem::path& path) {
    const std::vector<uint8_t> text = refimg::read_file(path.string());
    return nlohmann::json::parse(text.begin(), text.end());
}

// One generation of a request file's text-to-image (or, with `init`, image-to-image) request.
struct Generation {
    bool ok = false;
    std::string version;
    std::string log;  // everything logged from loading to the end
    std::vector<uint8_t> image;
};

Generation run_request(const std::string& model, const nlohmann::json& req, const refimg::NpyArray* init = nullptr) {
    Generation out;
    // The engine's log, kept for the lines the loading checks read (warnings still reach the output).
    tavrin_test::LogCapture log(refimg::print_log);
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.rng_type = CPU_RNG;
    cp.n_threads = 4;  // the machine is shared
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    if (ctx == nullptr) {
        out.log = log.text();
        return out;
    }
    out.version = tavrin_get_model_version_name(ctx);

    tavrin_test::ReferenceRequest request(req);
    tavrin_img_gen_params_t& p = request.params;
    std::vector<uint8_t> init_pixels;
    if (init != nullptr) {
        init_pixels = init->data;
        p.init_image = {uint32_t(init->shape[1]), uint32_t(init->shape[0]), 3, init_pixels.data()};
        p.strength = req.at("strength");
    }
    tavrin_image_t* images = nullptr;
    int count = 0;
    out.ok = generate_image(ctx, &p, &images, &count);
    if (out.ok && count == 1 && images[0].channel == 3 && int(images[0].width) == p.width &&
        int(images[0].height) == p.height) {
        out.image.assign(images[0].data, images[0].data + size_t(p.width) * size_t(p.height) * 3);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    out.log = log.text();
    return out;
}

// The reference's float image as the 8-bit image its PNG holds (round(255 x)).
std::vector<uint8_t> reference_image(const std::filesystem::path& npy) {
    refimg::NpyArray ref;
    EXPECT_TRUE(refimg::read_npy(npy.string(), ref)) << npy;
    EXPECT_EQ(ref.descr, "<f4");
    std::vector<uint8_t> out(ref.data.size() / sizeof(float));
    for (size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, ref.data.data() + i * sizeof(float), sizeof(float));
        out[i] = static_cast<uint8_t>(std::lround(255.0f * std::clamp(v, 0.0f, 1.0f)));
    }
    return out;
}

// The images of one request through the engine and through diffusers agree to kMinPsnr.
void expect_matches_reference(const Generation& ours, const std::filesystem::path& reference, const char* what) {
    ASSERT_TRUE(ours.ok) << what;
    ASSERT_EQ(ours.version, "SD 1.x");
    const std::vector<uint8_t> expected = reference_image(reference);
    ASSERT_EQ(ours.image.size(), expected.size()) << what;
    const double psnr = refimg::psnr(ours.image, expected);
    ::testing::Test::RecordProperty(std::string(what) + "_psnr_db", std::to_string(psnr));
    std::printf("full-size SD 1.x %s against diffusers: %.1f dB\n", what, psnr);
    EXPECT_GE(psnr, kMinPsnr) << what;
}

TEST(ReferenceImagesFullSize, SD1MatchesDiffusers) {
    const std::filesystem::path dir = model_dir();
    const std::filesystem::path request_file = dir / "ref/request.json";
    const std::filesystem::path reference_file = dir / "ref/cat.image.npy";
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(reference_file)) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/make_slow_reference.sh makes it)";
    }
    const nlohmann::json req = read_json(request_file);
    expect_matches_reference(run_request(req.at("model"), req), reference_file, "text-to-image");

    // Reach: the same request with one word of the prompt changed falls at least 10 dB below the
    // bound against the reference of the original prompt (measured 24.6 dB against 64.9).
    nlohmann::json other = req;
    other["prompt"] = "a photo of a dog";
    const Generation changed = run_request(req.at("model"), other);
    ASSERT_TRUE(changed.ok);
    const double changed_psnr = refimg::psnr(changed.image, reference_image(reference_file));
    std::printf("full-size SD 1.x text-to-image, another prompt: %.1f dB\n", changed_psnr);
    EXPECT_LT(changed_psnr, kMinPsnr - 10.0);
}

// Strength 0.6 over 8 sigmas: the engine keeps 5 steps and draws the posterior sample and then the
// noise each as the first draw of the seed's stream; the reference runs the same cut and draws.
TEST(ReferenceImagesFullSize, SD1ImageToImageMatchesDiffusers) {
    const std::filesystem::path dir = model_dir();
    const std::filesystem::path request_file = dir / "ref/img2img.json";
    const std::filesystem::path reference_file = dir / "ref/img2img.image.npy";
    const std::filesystem::path init_file = dir / "ref/init.npy";
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(reference_file) ||
        !std::filesystem::exists(init_file)) {
        GTEST_SKIP() << "no image-to-image reference under " << dir
                     << " (tools/models/make_slow_reference.sh makes it)";
    }
    const nlohmann::json req = read_json(request_file);
    ASSERT_EQ(req.at("strength_rule"), "a1111");
    ASSERT_EQ(req.at("noise_draw"), "reseeded");
    refimg::NpyArray init;
    ASSERT_TRUE(refimg::read_npy(init_file.string(), init));
    ASSERT_EQ(init.descr, "|u1");
    ASSERT_EQ(init.shape, (std::vector<int64_t>{req.at("height"), req.at("width"), 3}));

    const Generation ours = run_request(req.at("model"), req, &init);
    EXPECT_NE(ours.log.find("target t_enc is 4 steps"), std::string::npos) << ours.log;
    expect_matches_reference(ours, reference_file, "image-to-image");
}

// What loading reports: the version, the prediction mode and the weights' memory summary.
struct LoadLines {
    std::string version, prediction, memory;
    double total_mb = 0.0;
};

// The text of the first log line holding `key`, from just after it to the end of the line, without
// the logger's " --- file:line" suffix and trailing blanks; empty when no line holds it.
std::string line_after(const std::string& log, const std::string& key) {
    const size_t at = log.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + key.size();
    size_t end = log.find('\n', begin);
    std::string text = log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t suffix = text.find(" --- ");
    if (suffix != std::string::npos) {
        text.resize(suffix);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

LoadLines load_lines(const std::string& log) {
    LoadLines out;
    out.version = line_after(log, "Version: ");
    const std::string mode = line_after(log, "running in ");
    out.prediction = mode.substr(0, mode.find(' '));
    const std::string memory = line_after(log, "total params memory size = ");
    if (!memory.empty()) {
        out.memory = "total params memory size = " + memory;
        out.total_mb = std::strtod(memory.c_str(), nullptr);
    }
    return out;
}

// The diffusers folder of the same weights loads as the same model and draws the same image.
TEST(ReferenceImagesFullSize, SD1DiffusersFolderLoadsAsTheSingleFile) {
    const std::filesystem::path dir = model_dir();
    const std::filesystem::path request_file = dir / "ref/request.json";
    const std::filesystem::path folder = dir / "diffusers";
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(folder / "model_index.json")) {
        GTEST_SKIP() << "no full-size SD 1.x model under " << dir << " (tools/models/make_slow_reference.sh makes it)";
    }
    nlohmann::json req = read_json(request_file);
    const Generation single = run_request(req.at("model"), req);
    const Generation diffusers = run_request(folder.string(), req);
    ASSERT_TRUE(single.ok) << single.log;
    ASSERT_TRUE(diffusers.ok) << diffusers.log;

    for (const Generation* g : {&single, &diffusers}) {
        const LoadLines lines = load_lines(g->log);
        SCOPED_TRACE(g == &single ? "single file" : "diffusers folder");
        EXPECT_EQ(g->version, "SD 1.x");
        EXPECT_EQ(lines.version, "SD 1.x");
        EXPECT_EQ(lines.prediction, "eps-prediction");
        // UNet 860M, CLIP-L 123M, autoencoder 84M parameters, stored as F16: about 2 GB.
        EXPECT_GT(lines.total_mb, 1900.0) << lines.memory;
        EXPECT_LT(lines.total_mb, 2300.0) << lines.memory;
        std::printf("%s: %s\n", g == &single ? "single file" : "diffusers folder", lines.memory.c_str());
    }
    EXPECT_EQ(load_lines(single.log).memory, load_lines(diffusers.log).memory);

    ASSERT_EQ(single.image.size(), diffusers.image.size());
    int worst = 0;
    for (size_t i = 0; i < single.image.size(); ++i) {
        worst = std::max(worst, std::abs(int(single.image[i]) - int(diffusers.image[i])));
    }
    std::printf("single file against diffusers folder: largest difference %d levels%s\n", worst,
                single.image == diffusers.image ? " (identical)" : "");
    EXPECT_LE(worst, 1);
}

}  // namespace
