// Iris-3B end to end through new_tavrin_ctx and generate_image: the tiny network of
// tools/fixtures/make_iris_fixtures.py e2e (the single file's names under "model.diffusion_model.",
// patch 16, text features of 12 x 16 for 300 tokens) and the conditioner fixtures' tiny Qwen3-VL text
// model (36 layers, 16 wide; the recipe stacks 12 of them) with the built-in Qwen vocabulary. A test
// row enters the reduced record (the product row pins the published text width, and refuses these
// files with the detection's reason). A 64 x 64 image: the requested size, the network's output
// finite at every step, reproducible for a seed, another image for another prompt. No published
// Iris pipeline exists to compare images with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "ggml-backend.h"
#include "model/diffusion/iris.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_iris.h"
#include "tavrin.h"

namespace {

namespace mb = tavrin::model_builders;

tavrin::iris::IrisConfig tiny_config() {
    tavrin::iris::IrisConfig c;
    c.text_dim = 16;
    c.layer_heads = 4;
    c.layer_mlp_hidden = 32;
    c.hidden_size = 32;
    c.num_heads = 2;
    c.head_dim = 16;
    c.num_kv_heads = 1;
    c.mlp_hidden = 48;
    c.depth = 2;
    c.dual_depth = 1;
    c.pixel_dim = 8;
    c.pixel_hidden = 32;
    c.pixel_heads = 2;
    c.pixel_depth = 2;
    return c;
}

// Every evaluated contiguous F32 tensor of the image's shape [64, 64, 3, 1] (the network output
// among them): how many were seen and whether each was finite.
struct OutputWatch {
    int seen = 0;
    int nonfinite = 0;
    static bool callback(ggml_tensor* t, bool ask, void* data) {
        const bool image = t->type == GGML_TYPE_F32 && t->ne[0] == 64 && t->ne[1] == 64 && t->ne[2] == 3 &&
                           t->ne[3] == 1 && ggml_is_contiguous(t);
        if (ask) {
            return image;
        }
        if (image) {
            auto* w = static_cast<OutputWatch*>(data);
            std::vector<float> v((size_t)ggml_nelements(t));
            ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
            ++w->seen;
            for (float x : v) {
                if (!std::isfinite(x)) {
                    ++w->nonfinite;
                    break;
                }
            }
        }
        return true;
    }
};

class IrisPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-iris-e2e-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/iris_e2e.manifest.json.gz",
                                 model_path());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model_path() { return (*dir_ / "iris_tiny.safetensors").string(); }

    static tavrin_ctx_t* open() {
        const std::string model = model_path();
        const std::string llm = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3vl.safetensors";
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = model.c_str();
        params.llm_path = llm.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        return new_tavrin_ctx(&params);
    }

    std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const char* prompt, OutputWatch* watch = nullptr) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = prompt;
        p.negative_prompt = "";
        p.width = 64;
        p.height = 64;
        p.seed = 7;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 2;
        p.sample_params.guidance.txt_cfg = 1.0f;
        if (watch != nullptr) {
            tavrin_set_backend_eval_callback(&OutputWatch::callback, watch);
        }
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &p, &images, &count)) << log_.dump();
        tavrin_set_backend_eval_callback(nullptr, nullptr);
        std::vector<uint8_t> out;
        EXPECT_EQ(count, 1);
        if (count == 1) {
            EXPECT_EQ(images[0].width, 64u);
            EXPECT_EQ(images[0].height, 64u);
            EXPECT_EQ(images[0].channel, 3u);
            out.assign(images[0].data, images[0].data + size_t{64} * 64 * 3);
        }
        free_tavrin_images(images, count);
        return out;
    }

    static std::filesystem::path* dir_;
    tavrin_test::LogCapture log_;
};

std::filesystem::path* IrisPipeline::dir_ = nullptr;

TEST_F(IrisPipeline, DrawsImagesThroughTheRow) {
    const mb::CoreBuilder old =
        mb::set_core_builder(VERSION_IRIS_3B, [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
            const tavrin::iris::IrisConfig sizes = tiny_config();
            mb::build_iris_core(c, tok, out, &sizes);
        });
    tavrin_ctx_t* ctx = open();
    ASSERT_NE(ctx, nullptr) << log_.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Iris-3B");
    OutputWatch watch;
    const std::vector<uint8_t> a = draw(ctx, "a lighthouse at dusk", &watch);
    ASSERT_EQ(a.size(), size_t{64} * 64 * 3);
    EXPECT_GE(watch.seen, 2) << "no network output of the image's shape was evaluated";
    EXPECT_EQ(watch.nonfinite, 0);
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    EXPECT_GT(*hi, *lo) << "a flat image";
    EXPECT_EQ(draw(ctx, "a lighthouse at dusk"), a) << "one seed drew two images";
    EXPECT_NE(draw(ctx, "a red fox in fresh snow"), a) << "the prompt changed nothing";
    free_tavrin_ctx(ctx);
    mb::set_core_builder(VERSION_IRIS_3B, old);

    // The product row detects strictly: these files take 16-wide features, not the published 2560.
    tavrin_test::LogCapture refused;
    EXPECT_EQ(open(), nullptr);
    EXPECT_TRUE(refused.has_fragment(TAVRIN_LOG_ERROR,
                                     "failed to build model runners: the Iris-3B weights under model.diffusion_model "
                                     "do not fit the network: Iris-3B: unsupported checkpoint configuration"))
        << refused.dump();
}

}  // namespace
