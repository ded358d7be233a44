// Anima at its published widths (2048, 16 heads of 128, context 1024, the LLM adapter 1024 wide with
// 6 blocks of 16 heads over 32128 rows) with 2 blocks, made on demand by
// tools/fixtures/make_anima_fixtures.py --full: the file in the original layout under "net." written
// from the manifest in F32 and F16 (about 1.1 GB and 0.6 GB), read through the model loader, the
// network configured by the runner's own probe; one call against diffusers' CosmosTransformer3DModel
// and AnimaTextConditioner composed as the network composes them (both GELUs tanh): no target ids,
// weighted target ids, 511 and 513 target tokens, an odd latent. Skipped when the files are missing
// ($TAVRIN_REFMODELS, default /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/diffusion/anima.h"
#include "model/diffusion/diffusion_fixtures.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

std::filesystem::path model_dir() {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "tiny/anima_full";
}

tavrin::Tensor<float> host(const test::FixtureTensor& t) {
    return tavrin::Tensor<float>(tavrin::Shape(t.ne.begin(), t.ne.end()), t.values);
}

TEST(AnimaFullWidth, MatchesDiffusers) {
    const std::filesystem::path dir = model_dir();
    if (!std::filesystem::exists(dir / "anima.manifest.json.gz") || !std::filesystem::exists(dir / "io.safetensors")) {
        GTEST_SKIP() << "no files under " << dir << " (tools/fixtures/make_anima_fixtures.py --full makes them)";
    }
    test::FixtureFile io((dir / "io.safetensors").string());
    for (const char* dtype : {"F32", "F16"}) {
        SCOPED_TRACE(dtype);
        test::TempFolder tmp;
        nlohmann::json m = test::read_manifest((dir / "anima.manifest.json.gz").string());
        for (auto& e : m.at("tensors")) {
            e["dtype"] = dtype;
        }
        const std::string file = tmp.path(std::string("anima.") + dtype + ".safetensors");
        test::write_manifest_file(m, file);
        test::NetworkWeights weights;
        ASSERT_TRUE(weights.add_source(file, kPrefix + "."));
        weights.convert(VERSION_ANIMA);
        tavrin::anima::AnimaRunner runner(test::cpu_backend(), weights.catalog(), kPrefix, weights.manager);
        ASSERT_TRUE(runner.init_ok()) << runner.init_error();
        EXPECT_EQ(runner.params.num_layers, 2);
        weights.fill(runner, kPrefix, test::cpu_backend());
        const bool f16 = std::string(dtype) == "F16";
        for (const char* name : {"plain", "weighted", "t511", "t513", "odd"}) {
            const std::string n = name;
            if (f16 && n != "plain" && n != "weighted") {
                continue;
            }
            SCOPED_TRACE(n);
            const tavrin::Tensor<float> x = host(io.get(n + ":x")), t = host(io.get(n + ":t")),
                                        context = host(io.get(n + ":context"));
            tavrin::Tensor<int> ids;
            tavrin::Tensor<float> w;
            if (io.has(n + ":ids")) {
                const auto v = io.get(n + ":ids").values;
                ids = tavrin::Tensor<int>::from_values(std::vector<int>(v.begin(), v.end()));
                w = host(io.get(n + ":weights"));
            }
            DiffusionParams p;
            p.x = &x;
            p.timesteps = &t;
            p.context = &context;
            p.extra = AnimaExtra{ids.empty() ? nullptr : &ids, w.empty() ? nullptr : &w};
            runner.set_flash_attention_enabled(true);
            const tavrin::Tensor<float> out = runner.compute(4, p);
            const auto want = io.get(n + (f16 ? ":out_f16" : ":out"));
            ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const double err = std::sqrt(test::agreement(out.values(), want.values).nmse);
            std::printf("full widths %s %s: relative L2 %.3g\n", dtype, name, err);
            EXPECT_LE(err, f16 ? 1e-2 : 1e-3);
            if (!f16 && n == "weighted") {
                std::printf("full widths: %.3g against the exact-GELU reference\n",
                            std::sqrt(test::agreement(out.values(), io.get("weighted:out_exact").values).nmse));
            }
        }
    }
}

}  // namespace
