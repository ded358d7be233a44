// The full-size wav2vec2 base encoder (768 wide, 12 layers; random weights saved by transformers'
// save_pretrained) against Wav2Vec2Model on a 1 s clip: the preset detected from the weights, every
// hidden state within 1e-4 of its range. Model and reference are made at test time by
// tools/fixtures/make_wav2vec2_fixtures.py --full (about 400 MB in a temporary folder). Needs
// PyTorch and transformers: label "slow", skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/temp_dir.h"
#include "core/runner_test_util.h"
#include "model/audio/wav2vec2.h"
#include "model/te/encoder_test_util.h"
#include "model/slow_reference.h"

namespace {

TEST(Wav2Vec2FullSize, BaseMatchesTransformers) {
    std::string why;
    const std::string python = test::reference_python("torch, transformers, scipy", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("wav2vec2_full");
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_wav2vec2_fixtures.py",
                                           "--full " + dir.path().string()));
    const test::FixtureFile reference(dir.file("reference.safetensors"));

    ggml_backend_ptr cpu = cpu_backend();
    te_test::ModelFiles files;
    ASSERT_TRUE(files.add(dir.file("wav2vec2_base/model.safetensors"), "wav2vec2.", VERSION_WAN2_2_S2V));
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    tavrin::wav2vec2::Wav2Vec2ModelRunner runner(cpu.get(), files.catalog, "wav2vec2.", manager);
    ASSERT_TRUE(runner.valid()) << runner.error();
    EXPECT_EQ(runner.config().num_layers, 12);
    EXPECT_EQ(runner.config().feat_extract_norm, "group");
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    te_test::place_and_load(*manager, cpu.get(), files, tensors);

    const tavrin::Tensor<float> got = runner.compute(4, reference.get("wave").values);
    const test::FixtureTensor want = reference.get("base.hidden");
    ASSERT_EQ(got.shape(), want.ne);
    const int64_t per_state = want.ne[0] * want.ne[1];
    for (int64_t l = 0; l < want.ne[2]; ++l) {
        const auto begin = want.values.begin() + l * per_state;
        const auto [lo, hi] = std::minmax_element(begin, begin + per_state);
        double worst = 0.0;
        for (int64_t i = 0; i < per_state; ++i) {
            worst = std::max(worst, std::fabs((double)got.data()[l * per_state + i] - begin[i]));
        }
        EXPECT_LE(worst, 1e-4 * ((double)*hi - *lo)) << "hidden state " << l;
    }
}

}  // namespace
