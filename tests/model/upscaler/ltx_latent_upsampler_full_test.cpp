// The full-size LTX latent upsampler (diffusers' LTX2LatentUpsamplerModel at its default
// configuration: mid 1024, 4 residual blocks per stage, the rational resampler at x2; random
// float16 weights saved with save_pretrained) loaded as the video pipeline loads it, upsampling a
// [32, 24, 9, 128] latent as diffusers does (within 1e-3 of the output's range). Model and
// reference are made at test time by tools/fixtures/make_ltx_upsampler_full_reference.py (about
// 1 GB in a temporary folder). Needs PyTorch and diffusers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "../../core/runner_test_util.h"
#include "common/temp_dir.h"
#include "ltx_upsampler_loading.h"
#include "model_io/model_loader.h"
#include "model/slow_reference.h"

namespace {

tavrin::Tensor<float> read_reference(ModelLoader& loader, const std::string& name) {
    std::vector<float> values;
    EXPECT_TRUE(loader.load_float_tensor(name, values)) << name;
    const TensorStorage& ts = loader.catalog().at(name);
    tavrin::Shape shape;
    for (int i = 0; i < 5; ++i) {
        shape.push_back(i < 4 ? ts.ne[i] : 1);
    }
    return tavrin::Tensor<float>(shape, std::move(values));
}

TEST(LTXLatentUpsamplerFullSize, MatchesDiffusers) {
    std::string why;
    const std::string python = test::reference_python("torch, diffusers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("ltx_upsampler_full");
    ASSERT_TRUE(
        test::run_reference_script(python, "tools/fixtures/make_ltx_upsampler_full_reference.py", dir.path().string()));
    ModelLoader refs;
    ASSERT_TRUE(refs.parse_file(dir.file("reference.safetensors"), ""));

    ggml_backend_ptr cpu = cpu_backend();
    auto manager = std::make_shared<ModelManager>();
    manager->n_threads = 4;
    auto up = test::RegisteredUpsampler::load(manager, cpu.get(), cpu.get(), dir.file("latent_upsampler"));
    ASSERT_NE(up, nullptr);
    const tavrin::ltxv_upsampler::LatentUpsamplerConfig& c = up->runner().get_config();
    EXPECT_EQ(c.mid_channels, 1024);
    EXPECT_EQ(c.num_blocks_per_stage, 4);
    EXPECT_TRUE(c.rational_resampler);
    EXPECT_EQ(c.rational_num, 2);

    const tavrin::Tensor<float> out = up->runner().compute(4, read_reference(refs, "latent"));
    const tavrin::Tensor<float> want = read_reference(refs, "out");
    ASSERT_EQ(out.shape(), want.shape());
    float lo = want.values()[0], hi = lo;
    double worst = 0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        lo = std::min(lo, want.values()[i]);
        hi = std::max(hi, want.values()[i]);
        worst = std::max(worst, std::fabs(static_cast<double>(out.values()[i]) - want.values()[i]));
    }
    EXPECT_LT(worst / (hi - lo), 1e-3) << "max difference " << worst << " over a range of " << hi - lo;
}

}  // namespace
