// The LTX audio-video normalisations and text projections at the published widths (49 hidden states
// of 3840 values -> 4096 + 2048, or 3840) against diffusers' LTX2TextConnectors, on random F16 weights
// in the LTX-2 names made at test time by tools/fixtures/make_full_ltxav_projection.py. Needs
// PyTorch, about 4 GB of disk and 8 GB of memory: label "slow", skipped without torch.
//
// Tolerance: normalised squared error 1e-5 (F16 weights; diffusers works in F32 on the same values).
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conditioner_test_util.h"
#include "conditioning/ltxav_conditioner.h"

namespace {

using namespace cond_test;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-ltxav-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(LTXAVTextProjectionFullSize, MatchesDiffusersConnectors) {
    // The published model's single-precision square roots of 4096 / 3840 and 2048 / 3840.
    EXPECT_EQ(std::bit_cast<uint32_t>(LTXAVTextProjectionRunner::kVideoScale), 0x3F8432A5u);
    EXPECT_EQ(std::bit_cast<uint32_t>(LTXAVTextProjectionRunner::kAudioScale), 0x3F3AF4BBu);

    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import torch, diffusers' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << python << " cannot import torch and diffusers (set TAVRIN_PYTHON)";
    }
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tools/fixtures/make_full_ltxav_projection.py";
    ASSERT_EQ(std::system((python + " " + script + " " + dir.path() + " 2>/dev/null").c_str()), 0);
    const test::FixtureFile ref(dir.path() + "/reference.safetensors");
    const auto stack = ref.get("stack");
    const LTXAVTextSizes sizes;
    const int64_t tokens = stack.ne_at(1);
    ASSERT_EQ(stack.ne_at(0), sizes.stacked());

    for (const char* kind : {"aggregate", "single"}) {
        SCOPED_TRACE(kind);
        ModelFiles files;
        ASSERT_TRUE(files.add(dir.path() + "/" + kind + ".safetensors", "", VERSION_LTXAV));
        ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        auto manager = std::make_shared<tavrin::StaticResidencyManager>();
        LTXAVTextProjectionRunner runner(cpu.get(), files.catalog, "text_embedding_projection", manager, sizes);
        ASSERT_TRUE(runner.valid());
        EXPECT_EQ(runner.aggregate(), std::string(kind) == "aggregate");
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        te_test::place_and_load(*manager, cpu.get(), files, tensors);

        tavrin::Tensor<float> x({sizes.stacked(), tokens}, stack.values);
        if (runner.aggregate()) {
            LTXAVEmbedder::normalise_per_token(x, sizes.states, sizes.width);
        } else {
            LTXAVEmbedder::normalise_per_state(x, sizes.states, sizes.width);
        }
        const tavrin::Tensor<float> out = runner.compute(2, x, true);
        ASSERT_EQ(out.shape(), (tavrin::Shape{runner.output_width(), tokens}));
        const te_test::Error e = compare(out.values(), ref.get(kind).values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
}

}  // namespace
