// LLaDA-Image's query former and text projection at the published sizes (about 0.38 B parameters)
// against the torch modules of tools/fixtures/make_llada_image_fixtures.py, on random F16 weights
// made at test time by tools/fixtures/make_full_llada_image_connectors.py. Needs PyTorch, about
// 1 GB of disk and 4 GB of memory: label "slow", skipped without torch.
//
// Tolerance: normalised squared error 1e-5 (F16 weights; torch works in F32 on the same values).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "encoder_test_util.h"
#include "model/te/llada_image_te.h"
#include "model/slow_reference.h"

namespace {

using namespace te_test;

template <typename Runner>
void check(const ModelFiles& files, const test::FixtureFile& ref, const std::string& prefix) {
    SCOPED_TRACE(prefix);
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    Runner runner(cpu.get(), files.catalog, prefix, manager);  // the published sizes
    ASSERT_TRUE(runner.valid());
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    place_and_load(*manager, cpu.get(), files, tensors);
    const auto in = ref.get(prefix + ".in");
    const tavrin::Tensor<float> out =
        runner.compute(4, tavrin::Tensor<float>(tavrin::Shape(in.ne.begin(), in.ne.end()), in.values));
    const auto want = ref.get(prefix + ".out");
    ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    const Error e = compare(out.values(), want.values);
    EXPECT_LT(e.nmse, 1e-5) << "max abs " << e.max_abs;
}

TEST(LLaDAImageConnectorsFullSize, MatchTorch) {
    std::string why;
    const std::string python = test::reference_python("torch, transformers, tokenizers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("llada");
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_full_llada_image_connectors.py",
                                           dir.path().string() + " 2>/dev/null"));
    const test::FixtureFile ref(dir.file("reference.safetensors"));
    ModelFiles files;
    ASSERT_TRUE(files.add(dir.file("connectors.safetensors"), "", VERSION_LLADA_IMAGE));
    check<tavrin::llada_image_te::QueryFormerRunner>(files, ref, "queryformer");
    check<tavrin::llada_image_te::TextProjectionRunner>(files, ref, "text_projection");
}

}  // namespace
