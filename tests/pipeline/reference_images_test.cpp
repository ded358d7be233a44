// Whole generations on tiny random-weight SD 1.x / 2.x / SDXL models through the C interface,
// compared with diffusers' output on the same models (tests/fixtures/sd_reference, made by
// tools/models/make_tiny_references.py). Each case rebuilds its model file from the committed
// manifest, runs the committed request with the "cpu" generator, the Euler sampler and the request's
// sigmas (and the high-resolution pass where the case has one), and compares the 8-bit image with
// the reference one.
//
// The tiny networks use sizes no stored shape shows (CLIP widths and heads; SD 2.x and SDXL attention
// heads of width 8), so the case installs a row of its own built on the product's UNet row with those
// sizes, and gives the version where the detection keys on the text width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/random_weights.h"
#include "common/reference_request.h"
#include "common/temp_dir.h"
#include "common/log_capture.h"
#include "common/tiny_sd_sizes.h"
#include "extensions/photomaker_extension.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_unet.h"
#include "reference_images.h"
#include "tavrin.h"

namespace {

namespace mb = tavrin::model_builders;
using namespace refimg;

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/" + name;
}

// Installs the tiny row (and the version, where the weights cannot tell it) for one test's life.
class TinyRow {
public:
    TinyRow(TavrinVersion version, bool give_version, mb::UNetRowSizes sizes) : version_(version) {
        previous_version_ = mb::set_version_override(give_version ? version : VERSION_COUNT);
        previous_row_ =
            mb::set_core_builder(version, [sizes](const mb::Context& ctx, TokenizerConfig& tok, mb::CoreRunners& out) {
                mb::build_unet_core(ctx, tok, out, sizes);
            });
        previous_vae_ = mb::set_vae_builder(mb::AutoencoderKind::kl, tiny_sd::build_kl_autoencoder);
        // The IP-Adapter image encoder: ViT-H/14's structure at width 48 (4 heads, MLP 192,
        // projection 24).
        CLIPVisionConfig vision = CLIPVisionConfig::for_kind(1);
        vision.hidden_size = 48;
        vision.intermediate_size = 192;
        vision.n_head = 4;
        vision.projection_dim = 24;
        previous_vision_ = mb::set_clip_vision_config(vision);
    }
    ~TinyRow() {
        mb::set_clip_vision_config(previous_vision_);
        mb::set_vae_builder(mb::AutoencoderKind::kl, previous_vae_);
        mb::set_core_builder(version_, previous_row_);
        mb::set_version_override(previous_version_);
    }
    TinyRow(const TinyRow&) = delete;
    TinyRow& operator=(const TinyRow&) = delete;

private:
    TavrinVersion version_;
    TavrinVersion previous_version_ = VERSION_COUNT;
    mb::CoreBuilder previous_row_;
    mb::VAEBuilder previous_vae_;
    CLIPVisionConfig previous_vision_;
};

const nlohmann::json& cases() {
    static const nlohmann::json doc = [] {
        const std::vector<uint8_t> text = read_file(fixture("cases.json"));
        return nlohmann::json::parse(text.begin(), text.end());
    }();
    return doc;
}

const nlohmann::json* find_case(const std::string& name) {
    for (const auto& c : cases().at("cases")) {
        if (c.at("case") == name) {
            return &c;
        }
    }
    return nullptr;
}

struct Generated {
    std::vector<uint8_t> image;  // height x width x 3
    int width = 0;
    int height = 0;
    std::vector<uint8_t> other;  // the same request with Overrides::other_prompt, when given
};

// Changes to a committed request.
struct Overrides {
    bool drop_ip_adapter = false;          // run without the image encoder and the adapter
    float ip_adapter_strength = -1;        // >= 0: this strength instead of the request's
    const char* earlier_prompt = nullptr;  // first an image of this prompt in the same context
    const char* other_prompt = nullptr;    // then an image of this prompt in the same context
};

// Lines saying that the decode freed the text encoders' weights.
int text_encoder_releases = 0;

void counting_log(tavrin_log_level_t level, const char* text, void* data) {
    if (std::strstr(text, "released idle Conditioner model weights") != nullptr) {
        ++text_encoder_releases;
    }
    print_log(level, text, data);
}

// Runs one committed case through the C interface; fails the test on any refusal.
void run_case(const std::string& name, Generated& out, const Overrides& overrides = {}) {
    const nlohmann::json* c = find_case(name);
    ASSERT_NE(c, nullptr) << name;
    const nlohmann::json& req = c->at("request");
    const std::string model = c->at("model");
    const TavrinVersion version = model == "sd1" ? VERSION_SD1 : model == "sd2" ? VERSION_SD2 : VERSION_SDXL;
    TinyRow row(version, model != "sdxl", tiny_sd::unet_sizes(model));

    tavrin_set_log_callback(counting_log, nullptr);
    tavrin_test::TempDir dir("refimg");
    const std::string file = dir.file(model + ".safetensors");
    test::write_random_model(fixture("models/" + model + ".manifest.json.gz"), file);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "cannot write " << file;

    std::vector<std::string> embedding_paths;
    std::vector<std::string> embedding_names;
    std::vector<tavrin_embedding_t> embeddings;
    if (req.contains("embeddings")) {
        for (const auto& e : req.at("embeddings")) {
            const std::string stem = e.at("path");
            embedding_paths.push_back(dir.file(stem + ".safetensors"));
            embedding_names.push_back(e.at("token"));
            test::write_random_model(fixture("models/" + stem + ".manifest.json.gz"), embedding_paths.back());
        }
        for (size_t i = 0; i < embedding_paths.size(); ++i) {
            embeddings.push_back({embedding_names[i].c_str(), embedding_paths[i].c_str()});
        }
    }

    std::string image_encoder, adapter;
    NpyArray ip_image;
    if (req.contains("ip_adapter") && !overrides.drop_ip_adapter) {
        image_encoder = dir.file("image_encoder.safetensors");
        test::write_random_model(fixture("models/image_encoder.manifest.json.gz"), image_encoder);
        const std::string weights = req.at("ip_adapter").at("weight_name");
        adapter = dir.file(weights + ".safetensors");
        test::write_random_model(fixture("models/" + weights + ".manifest.json.gz"), adapter);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "cannot write the IP-Adapter files";
        ASSERT_TRUE(read_npz_entry(read_file(fixture(name + ".npz")), "ip_image", ip_image));
        ASSERT_EQ(ip_image.descr, "|u1");
        ASSERT_EQ(ip_image.shape.size(), 3u);
    }

    std::string control_net;
    NpyArray control_image;
    if (req.contains("control")) {
        const std::string stem = req.at("control").at("model");
        control_net = dir.file(stem + ".safetensors");
        test::write_random_model(fixture("models/" + stem + ".manifest.json.gz"), control_net);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "cannot write the ControlNet file";
        ASSERT_TRUE(read_npz_entry(read_file(fixture(name + ".npz")), req.at("control").at("image"), control_image));
        ASSERT_EQ(control_image.descr, "|u1");
        ASSERT_EQ(control_image.shape.size(), 3u);
    }

    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = file.c_str();
    if (!control_net.empty()) {
        cp.control_net_path = control_net.c_str();
    }
    if (!adapter.empty()) {
        cp.clip_vision_path = image_encoder.c_str();
        cp.ip_adapter_path = adapter.c_str();
    }
    cp.n_threads = 1;  // tiny graphs: more threads only spin when ctest runs tests side by side
    cp.rng_type = CPU_RNG;
    cp.embeddings = embeddings.data();
    cp.embedding_count = static_cast<uint32_t>(embeddings.size());
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << name;

    // Image-to-image runs the request's whole schedule and strength: the engine makes the cut.
    const bool img2img = req.contains("init_image");
    std::vector<float> sigmas;
    for (const auto& s : img2img ? req.at("sigmas") : c->at("pass").at("sigmas_run")) {
        sigmas.push_back(s.get<float>());
    }
    NpyArray init_image;
    if (img2img) {
        ASSERT_TRUE(read_npz_entry(read_file(fixture(name + ".npz")), "init_image", init_image));
        ASSERT_EQ(init_image.descr, "|u1");
        ASSERT_EQ(init_image.shape, (std::vector<int64_t>{req.at("height"), req.at("width"), 3}));
    }
    tavrin_test::ReferenceRequest request(req, std::move(sigmas));
    tavrin_img_gen_params_t& p = request.params;

    if (img2img) {
        p.init_image.width = static_cast<uint32_t>(init_image.shape[1]);
        p.init_image.height = static_cast<uint32_t>(init_image.shape[0]);
        p.init_image.channel = 3;
        p.init_image.data = init_image.data.data();
        p.strength = req.at("strength");
    }

    if (!adapter.empty()) {
        p.ip_adapter_image.width = static_cast<uint32_t>(ip_image.shape[1]);
        p.ip_adapter_image.height = static_cast<uint32_t>(ip_image.shape[0]);
        p.ip_adapter_image.channel = static_cast<uint32_t>(ip_image.shape[2]);
        p.ip_adapter_image.data = ip_image.data.data();
        p.ip_adapter_strength = req.at("ip_adapter").at("scale");
        if (overrides.ip_adapter_strength >= 0) {
            p.ip_adapter_strength = overrides.ip_adapter_strength;
        }
    }

    if (!control_net.empty()) {
        p.control_image.width = static_cast<uint32_t>(control_image.shape[1]);
        p.control_image.height = static_cast<uint32_t>(control_image.shape[0]);
        p.control_image.channel = static_cast<uint32_t>(control_image.shape[2]);
        p.control_image.data = control_image.data.data();
        p.control_strength = req.at("control").at("scale");
    }

    // The high-resolution pass: the first latent enlarged with torch's interpolate, then an
    // image-to-image run over the committed sigmas from the seed again.
    std::vector<float> hires_sigmas;
    if (c->contains("hires_pass")) {
        const nlohmann::json& h = req.at("hires");
        const std::string mode = h.at("mode");
        const bool antialias = h.value("antialias", false);
        p.hires.enabled = true;
        p.hires.upscaler =
            mode == "nearest"         ? TAVRIN_HIRES_UPSCALER_LATENT_NEAREST
            : mode == "nearest-exact" ? TAVRIN_HIRES_UPSCALER_LATENT_NEAREST_EXACT
            : mode == "bicubic"
                ? (antialias ? TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED : TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC)
                : (antialias ? TAVRIN_HIRES_UPSCALER_LATENT_ANTIALIASED : TAVRIN_HIRES_UPSCALER_LATENT);
        p.hires.target_width = h.at("width");
        p.hires.target_height = h.at("height");
        for (const auto& s : c->at("hires_pass").at("sigmas_run")) {
            hires_sigmas.push_back(s.get<float>());
        }
        p.hires.custom_sigmas = hires_sigmas.data();
        p.hires.custom_sigmas_count = static_cast<int32_t>(hires_sigmas.size());
    }

    tavrin_image_t* images = nullptr;
    int count = 0;
    if (overrides.earlier_prompt != nullptr) {
        tavrin_img_gen_params_t earlier = p;
        earlier.prompt = overrides.earlier_prompt;
        const bool earlier_ok = generate_image(ctx, &earlier, &images, &count);
        free_tavrin_images(images, count);
        images = nullptr;
        count = 0;
        EXPECT_TRUE(earlier_ok) << name;
    }
    const bool ok = generate_image(ctx, &p, &images, &count);
    if (ok && count == 1 && images[0].channel == 3) {
        out.width = static_cast<int>(images[0].width);
        out.height = static_cast<int>(images[0].height);
        out.image.assign(images[0].data, images[0].data + size_t(out.width) * size_t(out.height) * 3);
    }
    free_tavrin_images(images, count);
    if (ok && overrides.other_prompt != nullptr) {
        tavrin_img_gen_params_t other = p;
        other.prompt = overrides.other_prompt;
        images = nullptr;
        count = 0;
        if (generate_image(ctx, &other, &images, &count) && count == 1 && images[0].channel == 3) {
            out.other.assign(images[0].data, images[0].data + size_t(images[0].width) * images[0].height * 3);
        }
        free_tavrin_images(images, count);
    }
    free_tavrin_ctx(ctx);
    ASSERT_TRUE(ok) << name;
    ASSERT_EQ(count, 1);
}

// Image tolerance: diffusers runs in float32 on torch, the engine in float32 on ggml with other
// summation orders and half-precision convolution columns, and guidance 7 amplifies the difference
// of the two passes; measured here 49 to 53 dB, a symmetric error of at most 4 levels and 0.6 on
// average. One prompt word ("cat" -> "dog") or one wrong scaling moves these images far below the
// bound: the word is asserted at least 10 dB below it.
constexpr int kMaxLevelDifference = 6;
constexpr double kMaxMeanDifference = 1.0;
constexpr double kMinPsnr = 45.0;

class ReferenceImages : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceImages, MatchDiffusers) {
    const std::string name = GetParam();
    const nlohmann::json* c = find_case(name);
    ASSERT_NE(c, nullptr) << name;
    std::string other_prompt = c->at("request").at("prompt");
    const size_t word = other_prompt.find("cat");
    ASSERT_NE(word, std::string::npos) << other_prompt;
    other_prompt.replace(word, 3, "dog");
    Generated run;
    Overrides changed;
    changed.other_prompt = other_prompt.c_str();
    run_case(name, run, changed);
    if (HasFatalFailure()) {
        return;
    }
    NpyArray ref;
    ASSERT_TRUE(read_npz_entry(read_file(fixture(name + ".npz")), "image", ref));
    ASSERT_EQ(ref.descr, "|u1");
    ASSERT_EQ(ref.shape, (std::vector<int64_t>{int64_t(run.height), int64_t(run.width), 3}));
    int worst = 0;
    double total = 0.0;
    for (size_t i = 0; i < ref.data.size(); ++i) {
        const int d = std::abs(int(ref.data[i]) - int(run.image[i]));
        worst = std::max(worst, d);
        total += d;
    }
    const double mean = total / double(ref.data.size());
    const double db = psnr(run.image, ref.data);

    // The hires case samples twice: the first pass's difference is enlarged and amplified again by
    // the second (measured 7 levels at 49 dB).
    const int max_level = name == "sd1_hires" ? kMaxLevelDifference + 2 : kMaxLevelDifference;
    EXPECT_LE(worst, max_level) << name << " PSNR " << db;
    EXPECT_LE(mean, kMaxMeanDifference) << name << " PSNR " << db;
    EXPECT_GE(db, kMinPsnr) << name << " largest difference " << worst;
    ASSERT_EQ(run.other.size(), ref.data.size()) << name;
    const double changed_db = psnr(run.other, ref.data);
    std::printf("%s: %.1f dB, one word changed %.1f dB\n", name.c_str(), db, changed_db);
    EXPECT_LT(changed_db, kMinPsnr - 10.0) << name;
}

// An adapter at strength 0 leaves the image exactly as without one; at the request's strength it
// changes it (so the first comparison is not vacuous).
TEST(ReferenceImagesIPAdapter, StrengthZeroGivesTheImageWithoutAdapter) {
    for (const char* name : {"sd1_ip_adapter", "sd1_ip_adapter_plus"}) {
        SCOPED_TRACE(name);
        Generated none, zero, full;
        Overrides without;
        without.drop_ip_adapter = true;
        run_case(name, none, without);
        Overrides strength_zero;
        strength_zero.ip_adapter_strength = 0.0f;
        run_case(name, zero, strength_zero);
        run_case(name, full);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_FALSE(none.image.empty());
        EXPECT_EQ(zero.image, none.image);
        EXPECT_NE(full.image, none.image);
    }
}

// The decode frees the text encoders' weights, and the next prompt reads them again: an image
// after another prompt in the same context has the bits of the first image of a fresh one.
TEST(ReferenceImagesInARow, TheTextEncodersReadAgainGiveTheSameImage) {
    for (const char* name : {"sd1_txt2img", "sdxl_txt2img"}) {
        SCOPED_TRACE(name);
        Generated fresh, second;
        text_encoder_releases = 0;
        run_case(name, fresh);
        EXPECT_EQ(text_encoder_releases, 1);
        Overrides after_another;
        after_another.earlier_prompt = "a red cube on a wooden table";
        text_encoder_releases = 0;
        run_case(name, second, after_another);
        EXPECT_EQ(text_encoder_releases, 2);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_FALSE(fresh.image.empty());
        EXPECT_EQ(second.image, fresh.image);
    }
}

// PhotoMaker through the C interface on the tiny SDXL model: a version-1 file fusing 96-wide rows
// (tools/fixtures/make_photomaker_fixtures.py) with a LoRA on the UNet's self-attention. The file's
// ID encoder is registered and loaded beside the model, its LoRA is applied (required) to every
// request, and a request with ID images gets its identity from the step after the merge step; the
// same request without images is turned off with a warning and still generates. The candidate
// list holds PhotoMaker built with the file's reduced sizes.
TEST(PhotoMakerThroughTheEngine, IdentityAndLoraOnTheTinySDXLModel) {
    const nlohmann::json* c = find_case("sdxl_txt2img");
    ASSERT_NE(c, nullptr);
    TinyRow row(VERSION_SDXL, false, tiny_sd::unet_sizes("sdxl"));
    tavrin::photomaker_id_encoder::IDEncoderConfig sizes;
    sizes.vision.hidden_size = 32;
    sizes.vision.intermediate_size = 64;
    sizes.vision.n_head = 4;
    sizes.vision.n_layer = 2;
    sizes.vision.projection_dim = 16;
    sizes.fusion_dim = 96;
    sizes.id_embedding_dim = 16;
    sizes.perceiver_depth = 2;
    sizes.perceiver_dim_head = 8;
    const std::vector<mb::ExtensionFactory> previous = mb::set_extension_factories(
        {[sizes] { return std::make_shared<PhotoMakerExtension>(sizes); }, create_pulid_extension});

    tavrin_test::TempDir dir("photomaker_engine");
    const std::string file = dir.file("sdxl.safetensors");
    test::write_random_model(fixture("models/sdxl.manifest.json.gz"), file);
    const std::string photomaker =
        std::string(TAVRIN_FIXTURE_DIR) + "/extensions/photomaker/photomaker-v1-sdxl-tiny.bin";
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = file.c_str();
    cp.photo_maker_path = photomaker.c_str();
    cp.n_threads = 1;
    cp.rng_type = CPU_RNG;
    tavrin_test::LogCapture log;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    mb::set_extension_factories(previous);
    ASSERT_NE(ctx, nullptr);

    nlohmann::json req = c->at("request");
    req["prompt"] = "a photo of a man img";
    std::vector<float> sigmas;
    for (const auto& sg : c->at("pass").at("sigmas_run")) {
        sigmas.push_back(sg.get<float>());
    }
    tavrin_test::ReferenceRequest request(req, sigmas);
    std::vector<uint8_t> pixels(64 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 13 % 256);
    }
    tavrin_image_t ids[2] = {{64, 48, 3, pixels.data()}, {48, 64, 3, pixels.data()}};
    request.params.pm_params.id_images = ids;
    request.params.pm_params.id_images_count = 2;
    request.params.pm_params.style_strength = 50.0f;
    std::vector<std::vector<uint8_t>> results;
    for (int with_images : {1, 0}) {
        SCOPED_TRACE(with_images ? "with ID images" : "without ID images");
        request.params.pm_params.id_images_count = with_images ? 2 : 0;
        const size_t from = log.mark();
        tavrin_image_t* images = nullptr;
        int count = 0;
        ASSERT_TRUE(generate_image(ctx, &request.params, &images, &count));
        ASSERT_EQ(count, 1);
        results.emplace_back(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
        free_tavrin_images(images, count);
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_INFO, "PHOTOMAKER: start_merge_step: ", from), with_images == 1);
        EXPECT_EQ(log.has(TAVRIN_LOG_WARN, "Provided PhotoMaker model file, but NO input ID images", from),
                  with_images == 0);
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_ERROR, "", from));
    }
    // The file's four LoRA tensors merged into the UNet (its ID encoder's weights are not LoRA ones).
    EXPECT_TRUE(log.has_fragment("photomaker-v1-sdxl-tiny.bin': 4 of 4 tensors applied, 0 incompatible"));
    EXPECT_NE(results[0], results[1]);
    free_tavrin_ctx(ctx);
}

// Not here: sd1_txt2img_cfg1_48x80 (the engine aligns UNet sizes up to multiples of 64, diffusers
// runs 48x80 as asked). sd1_img2img's reference follows the engine's cut and draws: int(N strength)
// + 1 steps, and the noise drawn from the seed again after the posterior sample.
INSTANTIATE_TEST_SUITE_P(TinyModels, ReferenceImages,
                         ::testing::Values("sd1_txt2img", "sd1_img2img", "sd1_embedding", "sd1_ip_adapter",
                                           "sd1_ip_adapter_plus", "sd2_txt2img_vpred", "sdxl_txt2img", "sd1_hires",
                                           "sd1_controlnet"));

}  // namespace
