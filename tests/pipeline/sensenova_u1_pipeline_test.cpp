// SenseNova U1.5 end to end: the narrow network of tools/fixtures/make_sensenova_fixtures.py (width
// 64, one head of 128, the full 151936-row token table so the chat template's ids are in it) written
// in F16 as the published folder of shards with its index, through new_tavrin_ctx and generate_image with the product
// row (wrapped only to keep a pointer to its network). With guidance each prompt's keys and values are computed once
// per generation (the positive prompt in the normal template, the negative in its own) and every other step reads them
// from the cache; a second generation computes them again (the cache is dropped between generations). Image guidance is
// switched off for this version with its warning. The pixel-space placeholder autoencoder decodes. No published
// pipeline exists to compare the image with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "conditioning/sensenova_conditioner.h"
#include "model/diffusion/sensenova_u1.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

class SenseNovaU1Pipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-sensenova-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        // The published layout: a folder of shards with "model.safetensors.index.json".
        const nlohmann::json manifest =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/sensenova_u1_e2e.manifest.json.gz");
        nlohmann::json shards[2],
            index = {{"metadata", nlohmann::json::object()}, {"weight_map", nlohmann::json::object()}};
        for (auto& shard : shards) {
            shard = {
                {"format", manifest.at("format")}, {"seed", manifest.at("seed")}, {"tensors", nlohmann::json::array()}};
        }
        for (const auto& e : manifest.at("tensors")) {
            const std::string name = e.at("name");
            const int k = name.rfind("language_model.", 0) == 0 ? 0 : 1;
            shards[k]["tensors"].push_back(e);
            index["weight_map"][name] = "model-0000" + std::to_string(k + 1) + "-of-00002.safetensors";
        }
        for (int k = 0; k < 2; ++k) {
            test::write_manifest_file(
                shards[k], (*dir_ / ("model-0000" + std::to_string(k + 1) + "-of-00002.safetensors")).string());
        }
        std::ofstream(*dir_ / "model.safetensors.index.json") << index.dump();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model_path() { return dir_->string(); }

    void SetUp() override {
        // The product row, keeping a pointer to the network it builds.
        product_ = std::make_shared<mb::CoreBuilder>();
        *product_ = mb::set_core_builder(
            VERSION_SENSENOVA_U1_5, [this](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
                (*product_)(c, tok, out);
                runner_ = dynamic_cast<tavrin::sensenova_u1::SenseNovaU1Runner*>(out.diffusion.get());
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
        mb::set_core_builder(VERSION_SENSENOVA_U1_5, *product_);
    }

    std::string problems() const {
        std::string all;
        for (const std::string& m : log_.messages(TAVRIN_LOG_ERROR)) {
            all += m + "\n";
        }
        return all;
    }

    std::vector<uint8_t> draw(const char* prompt, const char* negative, int64_t seed, float img_cfg = 1.0f) {
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.prompt = prompt;
        p.negative_prompt = negative;
        p.width = 64;
        p.height = 64;
        p.seed = seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = 3;
        p.sample_params.guidance.txt_cfg = 3.0f;
        p.sample_params.guidance.img_cfg = img_cfg;
        return tiny_reference::draw_one(ctx_, p, problems());
    }

    static std::filesystem::path* dir_;
    LogCapture log_;
    std::shared_ptr<mb::CoreBuilder> product_;
    tavrin::sensenova_u1::SenseNovaU1Runner* runner_ = nullptr;
    tavrin_ctx_t* ctx_ = nullptr;
};

std::filesystem::path* SenseNovaU1Pipeline::dir_ = nullptr;

uint64_t hash_of(const TavrinCondition& c) {
    return tavrin::sensenova_u1::prefix_hash(c.input_ids.values());
}

TEST_F(SenseNovaU1Pipeline, GuidedImageWithEachPromptComputedOncePerGeneration) {
    ASSERT_NE(ctx_, nullptr) << problems();
    ASSERT_NE(runner_, nullptr);
    EXPECT_EQ(runner_->config.vocab_size, 151936);
    EXPECT_EQ(runner_->config.hidden_size, 64);
    const std::vector<uint8_t> a = draw("a lighthouse at dusk", "blurry", 42);
    ASSERT_EQ(a.size(), 64u * 64u * 3u);
    const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
    EXPECT_GT(*hi, *lo) << "a flat image";
    // Three guided steps, six calls: the two prompts computed once each.
    EXPECT_EQ(runner_->prefix_computations(), 2);
    EXPECT_FALSE(runner_->last_graph_ran_prefix());
    SenseNovaU1Conditioner conditioner;
    const std::unordered_set<uint64_t> want{hash_of(conditioner.encode_prompt("a lighthouse at dusk", false)),
                                            hash_of(conditioner.encode_prompt("blurry", true))};
    EXPECT_EQ(runner_->prefix_hashes(), want) << "the negative prompt went through another template";

    // The next generation starts with an empty cache: both prompts again, the same image.
    EXPECT_EQ(draw("a lighthouse at dusk", "blurry", 42), a);
    EXPECT_EQ(runner_->prefix_computations(), 4);
    EXPECT_NE(draw("a lighthouse at dusk", "blurry", 43), a) << "two seeds drew the same image";
    EXPECT_TRUE(problems().empty()) << problems();
}

// Image guidance is switched off for this version: an img_cfg of 2.5 becomes 1 with the warning, and
// the image is the one drawn without it (the prompt ids reach every call).
TEST_F(SenseNovaU1Pipeline, ImageGuidanceIsSwitchedOff) {
    ASSERT_NE(ctx_, nullptr) << problems();
    const std::vector<uint8_t> plain = draw("a red fox", "", 7);
    const size_t mark = log_.mark();
    EXPECT_EQ(draw("a red fox", "", 7, 2.5f), plain);
    EXPECT_TRUE(log_.has(TAVRIN_LOG_WARN,
                         "3-conditioning CFG is not supported with this model, disabling it for better performance",
                         mark))
        << log_.dump();
    EXPECT_TRUE(problems().empty()) << problems();
}

}  // namespace
