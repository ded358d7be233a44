// A full-size CLIP ViT-L/14 text encoder (random weights, F16 as published checkpoints store them)
// against transformers' CLIPTextModel, made at test time by tools/fixtures/make_full_clip_l.py.
// Needs PyTorch and about 1 GB of memory: label "slow", skipped without torch.
//
// Tolerance: normalised squared error 1e-5 (ggml multiplies F16 weights with activations rounded
// to F16; transformers works in F32 on the same weights).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "encoder_test_util.h"
#include "model/te/clip.h"
#include "model/slow_reference.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

TEST(ClipTextEncoderFullSize, ViTL14MatchesTransformers) {
    std::string why;
    const std::string python = test::reference_python("torch, transformers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("clip");
    ASSERT_TRUE(
        test::run_reference_script(python, "tools/fixtures/make_full_clip_l.py", dir.path().string() + " 2>/dev/null"));

    ModelFiles files;
    ASSERT_TRUE(files.add(dir.file("clip_l/model.safetensors"), "te.", VERSION_SD1));
    const test::FixtureFile ref(dir.file("reference.safetensors"));
    const Tensor<int> ids({77, 1}, ints(ref.get("ids").values));
    const size_t end_token = (size_t)ref.get("pooled_index").values[0];

    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    for (bool final_norm : {true, false}) {
        auto manager = std::make_shared<tavrin::StaticResidencyManager>();
        CLIPTextModelRunner runner(cpu.get(), files.catalog, "cond_stage_model.transformer.text_model", ViT_L_14,
                                   final_norm, false, manager);
        ASSERT_TRUE(runner.valid());
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        place_and_load(*manager, cpu.get(), files, tensors);
        EXPECT_EQ(runner.model.get_token_embedding_weight()->type, GGML_TYPE_F16);
        if (final_norm) {
            const Tensor<float> last = runner.compute(4, ids, 0, nullptr, 0, false, 1, false);
            ASSERT_EQ(last.shape(), (tavrin::Shape{768, 77, 1}));
            EXPECT_LT(compare(last.values(), ref.get("last_hidden").values).nmse, 1e-5);
            const Tensor<float> pooled = runner.compute(4, ids, 0, nullptr, end_token, true, 1, false);
            EXPECT_LT(compare(pooled.values(), ref.get("pooled").values).nmse, 1e-5);
        } else {
            const Tensor<float> skip2 = runner.compute(4, ids, 0, nullptr, 0, false, 2, false);
            EXPECT_LT(compare(skip2.values(), ref.get("skip2").values).nmse, 1e-5);
        }
    }
}

}  // namespace
