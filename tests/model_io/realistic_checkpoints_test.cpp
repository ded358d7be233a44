// Checkpoints written by torch.save itself at the size users have (SDXL with its EMA copy, a
// training checkpoint with optimizer state, tens of thousands of weights), made at test time by
// tools/fixtures/make_realistic_checkpoints.py. Needs PyTorch: label "slow", skipped without it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"

using namespace mio_test;

TEST(RealisticCheckpoints, EveryTorchSaveLayoutLoads) {
    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import torch, diffusers, transformers' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << python << " cannot import torch, diffusers and transformers (set TAVRIN_PYTHON)";
    }
    TempDir dir;
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tools/fixtures/make_realistic_checkpoints.py";
    ASSERT_EQ(std::system((python + " " + script + " " + dir.path().string()).c_str()), 0);
    std::ifstream in(dir.file("manifest.json"));
    const nlohmann::json manifest = nlohmann::json::parse(in);
    ASSERT_FALSE(manifest.empty());
    for (const auto& [file, want] : manifest.items()) {
        SCOPED_TRACE(file);
        LogCapture log;
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(dir.file(file), "")) << (log.records.empty() ? "" : log.records.back().text);
        ASSERT_EQ(loader.catalog().size(), want["tensors"].get<size_t>());
        EXPECT_EQ(loader.catalog().begin()->first, want["first"].get<std::string>());
        EXPECT_EQ(std::prev(loader.catalog().end())->first, want["last"].get<std::string>());
    }
}
