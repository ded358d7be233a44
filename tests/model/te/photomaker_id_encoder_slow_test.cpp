// The PhotoMaker ID encoder at its published sizes (ViT-L/14, fusion 2048, perceiver of 16 heads
// of 128) against the fixture script's torch module, versions 1 and 2 with three ID images. The
// files (F32, some 3.5 GB) are made at test time by tools/fixtures/make_photomaker_fixtures.py
// --full in a scratch folder under $TMPDIR and removed afterwards. Needs PyTorch and about 3 GB of
// memory: label "slow", skipped without torch.
//
// Tolerance: the largest difference stays within 1e-4 of the reference's range.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "photomaker_fixture.h"
#include "model/slow_reference.h"

namespace {

using namespace photomaker_test;
using tavrin::Tensor;

TEST(PhotoMakerIDEncoderFullSize, BothVersionsMatchTheTorchModuleWithThreeImages) {
    std::string why;
    const std::string python = test::reference_python("torch, transformers", &why);
    if (python.empty()) {
        GTEST_SKIP() << why;
    }
    tavrin_test::TempDir dir("pmid");
    ASSERT_TRUE(test::run_reference_script(python, "tools/fixtures/make_photomaker_fixtures.py",
                                           "--full " + dir.path().string()));

    const tavrin::photomaker_id_encoder::IDEncoderConfig config = config_of(dir.path());
    EXPECT_EQ(config.fusion_dim, tavrin::photomaker_id_encoder::IDEncoderConfig().fusion_dim);
    EXPECT_EQ(config.vision.n_layer, tavrin::photomaker_id_encoder::IDEncoderConfig().vision.n_layer);
    const test::FixtureFile ref(dir.file("reference.safetensors"));
    const test::FixtureTensor p = ref.get("prompt_embeds");
    const Tensor<float> prompt(p.ne, p.values);
    const int64_t L = prompt.shape()[1];
    const test::FixtureTensor ids = ref.get("id_embeds");  // [512, 3]
    ggml_backend_ptr cpu = cpu_backend();
    for (int version : {0, 1}) {
        const std::string name = version == 0 ? "v1_n3" : "v2_n3";
        SCOPED_TRACE(name);
        LoadedEncoder enc(cpu.get(), dir.file("photomaker-v") + std::to_string(version + 1) + ".bin", version, config);
        ASSERT_TRUE(enc.runner->valid());
        std::vector<bool> mask((size_t)L, false);
        for (float pos : ref.get(name + ".positions").values) {
            mask[(size_t)pos] = true;
        }
        const Tensor<float> id = version == 1 ? Tensor<float>(ids.ne, ids.values) : Tensor<float>();
        const Tensor<float> out = enc.runner->compute(4, id_pixels(3), prompt, id, mask);
        const test::FixtureTensor want = ref.get(name + ".out");
        ASSERT_EQ(out.shape(), want.ne);
        const Error e = compare(out.values(), want.values);
        const double range = range_of(want.values);
        std::printf("%s: largest difference %.3g of range %.3g (%.2e relative)\n", name.c_str(), e.max_abs, range,
                    e.max_abs / range);
        EXPECT_LE(e.max_abs, 1e-4 * range);
    }
}

}  // namespace
