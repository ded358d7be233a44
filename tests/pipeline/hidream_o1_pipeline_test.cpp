// HiDream-O1 end to end: the tiny network of tools/fixtures/make_hidream_o1_fixtures.py (Qwen3-VL
// text stack of width 32 and its vision tower, the patch layers) written as one file with the full
// 151936-row token table, through new_tavrin_ctx and generate_image with a test row that enters
// the reduced sizes (the product row keeps the published ones). A 256 x 256 image with one
// reference: the requested size, reproducible for a seed, another image for another seed or
// without the reference; a size off the 32-pixel grid aligned up to it. The pixel-space placeholder autoencoder
// decodes. No published pipeline exists, so the fixture script's torch loop stands in for one
// (make_hidream_o1_fixtures.py --end-to-end: the same network from transformers' Qwen3-VL, the
// "cpu" generator's noise times eta 8, the shift-3 discrete schedule, Euler steps).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "model/diffusion/hidream_o1.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_hidream_o1.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

tavrin::hidream_o1::HiDreamO1Config tiny_params() {
    tavrin::hidream_o1::HiDreamO1Config p = tavrin::hidream_o1::hidream_o1_params();
    p.llm.num_layers = 2;
    p.llm.hidden_size = 32;
    p.llm.intermediate_size = 32;
    p.llm.num_heads = 2;
    p.llm.num_kv_heads = 1;
    p.llm.vision.num_layers = 1;
    p.llm.vision.hidden_size = 32;
    p.llm.vision.intermediate_size = 16;
    p.llm.vision.num_heads = 2;
    p.llm.vision.out_hidden_size = 32;
    p.llm.vision.num_position_embeddings = 16;
    return p;
}

// The fixture's weights and the full token table (zeros but the committed rows), F32, one file.
void write_model(const std::string& path) {
    const std::string dir = "model/diffusion/hidream_o1/";
    test::FixtureFile weights(dir + "weights.safetensors");
    test::FixtureFile rows(dir + "embed_rows.safetensors");
    std::vector<std::pair<std::string, test::FixtureTensor>> tensors;
    for (const std::string& name : weights.names()) {
        tensors.emplace_back(name, weights.get(name));
    }
    const int64_t vocab = 151936, width = 32;
    test::FixtureTensor table;
    table.ne = {width, vocab};
    table.values.assign((size_t)(vocab * width), 0.0f);
    const test::FixtureTensor ids = rows.get("ids"), values = rows.get("rows");
    for (size_t r = 0; r < ids.values.size(); ++r) {
        std::copy_n(values.values.begin() + (long)(r * width), width,
                    table.values.begin() + (long)((int64_t)ids.values[r] * width));
    }
    tensors.emplace_back("model.language_model.embed_tokens.weight", std::move(table));
    nlohmann::json header = nlohmann::json::object();
    size_t offset = 0;
    for (const auto& [name, t] : tensors) {
        nlohmann::json shape = nlohmann::json::array();
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) {
            shape.push_back(*it);
        }
        const size_t bytes = t.values.size() * sizeof(float);
        header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    const std::string text = header.dump();
    std::ofstream out(path, std::ios::binary);
    const uint64_t n = text.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out.write(text.data(), (std::streamsize)n);
    for (const auto& [name, t] : tensors) {
        out.write(reinterpret_cast<const char*>(t.values.data()), (std::streamsize)(t.values.size() * sizeof(float)));
    }
}

class HiDreamO1Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-hidream-o1-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        write_model(model_path());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model_path() { return (*dir_ / "hidream_o1_tiny.safetensors").string(); }

    void SetUp() override {
        old_core_ = mb::set_core_builder(VERSION_HIDREAM_O1,
                                         [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
                                             const tavrin::hidream_o1::HiDreamO1Config sizes = tiny_params();
                                             mb::build_hidream_o1_core(c, tok, out, &sizes);
                                         });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        const std::string path = model_path();
        params.model_path = path.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        mb::set_core_builder(VERSION_HIDREAM_O1, old_core_);
    }

    std::string problems() const {
        std::string all;
        for (const std::string& m : log_.messages(TAVRIN_LOG_ERROR)) {
            all += m + "\n";
        }
        return all;
    }

    std::vector<uint8_t> draw(int64_t seed, bool with_reference, float cfg) {
        std::vector<uint8_t> pixels(64 * 48 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = (uint8_t)((i * 37) % 251);
        }
        tavrin_image_t reference{64, 48, 3, pixels.data()};
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = "";
        p.negative_prompt = "";
        p.width = 256;
        p.height = 256;
        p.seed = seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        p.sample_params.guidance.txt_cfg = cfg;
        if (with_reference) {
            p.ref_images = &reference;
            p.ref_images_count = 1;
        }
        return tiny_reference::draw_one(ctx_, p, problems());
    }

    static std::filesystem::path* dir_;
    LogCapture log_;
    mb::CoreBuilder old_core_;
    tavrin_ctx_t* ctx_ = nullptr;
};

std::filesystem::path* HiDreamO1Pipeline::dir_ = nullptr;

TEST_F(HiDreamO1Pipeline, OneReferenceImageReproduciblyForASeed) {
    ASSERT_NE(ctx_, nullptr) << problems();
    const std::vector<uint8_t> a = draw(42, true, 2.0f);
    ASSERT_EQ(a.size(), 256u * 256u * 3u);
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    EXPECT_GT(*hi, *lo) << "a flat image";
    EXPECT_EQ(draw(42, true, 2.0f), a) << "one seed drew two images";
    EXPECT_NE(draw(43, true, 2.0f), a) << "two seeds drew the same image";
    EXPECT_NE(draw(42, false, 2.0f), a) << "the reference changed nothing";
    EXPECT_TRUE(problems().empty()) << problems();
    // A size off the 32-pixel grid is aligned up to it.
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = "";
    p.width = 100;
    p.height = 96;
    p.sample_params.sample_steps = 1;
    tavrin_image_t* images = nullptr;
    int count = 0;
    EXPECT_TRUE(generate_image(ctx_, &p, &images, &count)) << problems();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(images[0].width % 32, 0u);
    EXPECT_GE(images[0].width, 100u);
    EXPECT_EQ(images[0].height, 96u);
    free_tavrin_images(images, count);
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_WARN, "multiple=32")) << log_.dump();
    EXPECT_FALSE(draw(44, false, 1.0f).empty());
}

// Four Euler steps of prompt "" with one 256 x 256 reference at the family's defaults (discrete
// schedule, shift 3, eta 8) against the torch loop: within 40 dB of the loop on transformers' exact
// rotary tables, and far closer (60 dB) to the same loop with the angles accumulated as ggml's rope
// accumulates them, which drift by up to about 1e-2 rad at the image positions 4096 + (the whole gap
// between the two references is that drift). Without the reference the image lands at least 10 dB
// below the 40 dB bound (measured 10.7 dB), so the bounds are not loose.
TEST_F(HiDreamO1Pipeline, OneReferenceImageMatchesTheTorchLoop) {
    ASSERT_NE(ctx_, nullptr) << problems();
    // The loop in the script assumes these defaults.
    EXPECT_EQ(tavrin_get_default_scheduler(ctx_, EULER_SAMPLE_METHOD), DISCRETE_SCHEDULER);
    EXPECT_EQ(tavrin_get_default_eta(ctx_, EULER_SAMPLE_METHOD), 8.0f);
    const std::vector<uint8_t> npz =
        refimg::read_file(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/hidream_o1/end_to_end.npz");
    refimg::NpyArray want, want_f32_angles;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", want));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image_f32_angles", want_f32_angles));
    ASSERT_EQ(want.shape, (std::vector<int64_t>{256, 256, 3}));
    ASSERT_EQ(want_f32_angles.shape, want.shape);

    std::vector<uint8_t> pixels(256 * 256 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 37) % 251);
    }
    const auto run = [&](bool with_reference) {
        tavrin_image_t reference{256, 256, 3, pixels.data()};
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = "";
        p.negative_prompt = "";
        p.width = 256;
        p.height = 256;
        p.seed = 42;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 4;
        p.sample_params.guidance.txt_cfg = 1.0f;
        if (with_reference) {
            p.ref_images = &reference;
            p.ref_images_count = 1;
        }
        tavrin_image_t* images = nullptr;
        int count = 0;
        std::vector<uint8_t> out;
        if (generate_image(ctx_, &p, &images, &count) && count == 1 && images[0].width == 256 &&
            images[0].height == 256 && images[0].channel == 3) {
            out.assign(images[0].data, images[0].data + 256 * 256 * 3);
        }
        free_tavrin_images(images, count);
        return out;
    };
    const std::vector<uint8_t> got = run(true);
    ASSERT_EQ(got.size(), want.data.size()) << problems();
    const std::vector<uint8_t> without = run(false);
    ASSERT_EQ(without.size(), want.data.size()) << problems();
    const double agreement = refimg::psnr(got, want.data);
    const double same_angles = refimg::psnr(got, want_f32_angles.data);
    const double no_reference = refimg::psnr(without, want.data);
    std::printf(
        "hidream_o1: %.1f dB against the torch loop, %.1f dB against it with ggml's rotary angles, %.1f dB "
        "without the reference\n",
        agreement, same_angles, no_reference);
    EXPECT_GE(agreement, 40.0);
    EXPECT_GE(same_angles, 60.0);
    EXPECT_LT(no_reference, 30.0);
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "discrete scheduler")) << log_.dump();
}

}  // namespace
