// MiniT2I end to end through the C entry points with the product's row and version detection: the
// tiny MiniT2I network of the network fixtures (one file, names under
// "model.diffusion_model.model.net.") and the reduced T5 of the conditioner fixtures (full
// vocabulary, 32 wide as the network's text features). With guidance (the engine's own
// unconditional side) a 64 x 64 and a 64 x 96 image are drawn, two prompts differ; without T5 a
// prompt fails with the conditioner's message and the empty prompt draws on the fallback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "conditioning/minit2i_conditioner.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"

namespace {

struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-minit2i-e2e-" + std::to_string(::getpid()));
    std::string network = (dir / "minit2i.safetensors").string();
    std::string t5 = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/t5/model.safetensors";
    Files() {
        std::filesystem::create_directories(dir);
        nlohmann::json m =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/minit2i.manifest.json.gz");
        for (auto& e : m.at("tensors")) {
            e["key"] = e.at("name");
            e["name"] = "model.diffusion_model.model.net." + e.at("name").get<std::string>();
        }
        test::write_manifest_file(m, network);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

tavrin_ctx_t* open(const Files& files, bool with_t5) {
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.model_path = files.network.c_str();
    params.t5xxl_path = with_t5 ? files.t5.c_str() : nullptr;
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    return new_tavrin_ctx(&params);
}

// Pixels of one image, or nothing when the generation failed.
std::vector<uint8_t> draw(tavrin_ctx_t* ctx, const char* prompt, int width, int height, bool expect_ok = true) {
    const nlohmann::json req = {
        {"prompt", prompt},      {"negative_prompt", "blurry"},   {"width", width}, {"height", height}, {"seed", 7},
        {"guidance_scale", 3.0}, {"sigmas", {1.0, 0.6, 0.3, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    EXPECT_EQ(generate_image(ctx, &request.params, &images, &count), expect_ok);
    std::vector<uint8_t> bytes;
    if (count == 1 && images[0].width == (uint32_t)width && images[0].height == (uint32_t)height &&
        images[0].channel == 3u) {
        bytes.assign(images[0].data, images[0].data + size_t(width) * height * 3);
    }
    free_tavrin_images(images, count);
    return bytes;
}

TEST(MiniT2IPipeline, DrawsImagesThroughTheProductRow) {
    tavrin_test::LogCapture log;
    const Files files;
    tavrin_ctx_t* ctx = open(files, true);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "MiniT2I");

    const std::vector<uint8_t> lantern = draw(ctx, "A paper lantern floating over a calm lake at night", 64, 64);
    ASSERT_EQ(lantern.size(), size_t{64} * 64 * 3) << log.dump();
    const std::vector<uint8_t> fox = draw(ctx, "a (red fox:1.2) in the snow", 64, 64);
    ASSERT_EQ(fox.size(), lantern.size()) << log.dump();
    EXPECT_NE(lantern, fox);
    EXPECT_EQ(draw(ctx, "a red fox in the snow", 64, 96).size(), size_t{64} * 96 * 3) << log.dump();
    EXPECT_EQ(draw(ctx, "", 64, 64).size(), lantern.size()) << log.dump();
    free_tavrin_ctx(ctx);
}

TEST(MiniT2IPipeline, WithoutT5APromptFailsAndTheEmptyPromptDrawsOnTheFallback) {
    tavrin_test::LogCapture log;
    const Files files;
    tavrin_ctx_t* ctx = open(files, false);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_TRUE(
        log.has(TAVRIN_LOG_WARN, "IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!"))
        << log.dump();
    EXPECT_TRUE(draw(ctx, "a red fox in the snow", 64, 64, false).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "text_encoders.t5xxl.transformer.")) << log.dump();
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "failed to encode prompt")) << log.dump();
    // The fallback is 32 wide, the network's text width; a 1024-wide one would be refused by it.
    EXPECT_EQ(draw(ctx, "", 64, 64).size(), size_t{64} * 64 * 3) << log.dump();
    free_tavrin_ctx(ctx);
}

TEST(MiniT2IPipeline, AFailingT5EncoderStopsTheGeneration) {
    namespace mb = tavrin::model_builders;
    tavrin_test::LogCapture log;
    const Files files;
    mb::CoreBuilder row = mb::set_core_builder(VERSION_MINIT2I, {});
    mb::set_core_builder(VERSION_MINIT2I, [&row](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        row(c, tok, out);
        auto* conditioner = dynamic_cast<MiniT2IConditioner*>(out.conditioner.get());
        ASSERT_NE(conditioner, nullptr);
        conditioner->encode = [](int, const tavrin::Tensor<int>&, const tavrin::Tensor<float>&) {
            return tavrin::Tensor<float>();
        };
    });
    tavrin_ctx_t* ctx = open(files, true);
    mb::set_core_builder(VERSION_MINIT2I, row);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_TRUE(draw(ctx, "a red fox in the snow", 64, 64, false).empty());
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "MiniT2I: the T5 encoder gave no output for the prompt")) << log.dump();
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "failed to encode prompt")) << log.dump();
    free_tavrin_ctx(ctx);
}

}  // namespace
