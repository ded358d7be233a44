// LingBot Video's row without a text encoder in the files (its clips through the row:
// video_row_pipeline_test.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "tavrin.h"

namespace {

// The family's own row builds the transformer and then asks for the LLM text encoder: without one
// in the files the context is refused with that reason (the row is installed, so version 25 is no
// longer "not built in this version").
TEST(LingBotVideoRow, NamesTheMissingTextEncoder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-lingbot-row-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string transformer = (dir / "transformer.safetensors").string();
    test::write_random_model(
        std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/lingbot_mixed.single32.manifest.json.gz", transformer);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.n_threads = 2;
    params.backend = "cpu";
    tavrin_test::LogCapture log;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    EXPECT_EQ(ctx, nullptr);
    free_tavrin_ctx(ctx);
    EXPECT_FALSE(log.has_fragment("is not built in this version")) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "LingBot Video transformer (2 blocks")) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "text encoder")) << log.dump();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
