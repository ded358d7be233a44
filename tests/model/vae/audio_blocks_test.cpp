// The 1-D blocks of the audio autoencoders against PyTorch and diffusers
// (tools/fixtures/make_audio_vae_fixtures.py): Conv1D against torch.nn.functional.conv1d (dilated,
// strided, with a residual), ConvTranspose1D against conv_transpose1d, filter_upsample_1d against
// numpy.convolve, Activation1D against diffusers' AntiAliasAct1d for T = 1 ... 50 and SnakeBeta1D
// against diffusers' SnakeBeta and its closed form at alpha = beta = 0. Each block runs twice on the
// CPU backend: with the program's own kernels (the context of a CPU-only graph) and with ggml's
// operations (what other backends run). Weight types follow the file as the blocks promise.
//
// Tolerance: every output within 1e-5 of the reference's range (sums in another order, the
// kernels' sin^2 within 2e-7).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../block_harness.h"
#include "common/random_weights.h"
#include "model/vae/audio_blocks.h"

namespace {

using test::FixtureTensor;

const test::FixtureFile& blocks() {
    static const test::FixtureFile file("model/audio/audio_blocks.safetensors");
    return file;
}

const TensorStorageMap& catalog() {
    static const TensorStorageMap map = [] {
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(blocks().path(), ""));
        return loader.catalog();
    }();
    return map;
}

uint64_t seed() {
    static const uint64_t s =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/audio_vae_models.json.gz")
            .at("minimax_h3/single")
            .at("seed")
            .get<uint64_t>();
    return s;
}

// The values the fixture script drew for `name` (torch shape, row-major = ggml order).
std::vector<float> drawn(const std::string& name, std::vector<int64_t> torch_shape, double a) {
    const nlohmann::json e = {{"name", name}, {"shape", torch_shape}, {"a", (float)a}, {"c", 0.0}};
    return test::manifest_values(e, seed());
}

// max |got - want| over the reference's range.
double error_of_range(const std::vector<float>& got, const std::vector<float>& want) {
    EXPECT_EQ(got.size(), want.size());
    if (got.size() != want.size() || want.empty()) {
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs((double)got[i] - want[i]));
    }
    return worst / std::max(1e-12, (double)*hi - *lo);
}

constexpr double kTolerance = 1e-5;

// Runs `build` on a fresh graph with the program's kernels (own) or ggml's operations.
template <typename Build>
std::vector<float> run(test::GraphHarness& h, bool own, Build build) {
    h.reset();
    GGMLRunnerContext rc = test::block_context(h);
    rc.cpu_gemm = own;
    return h.compute(build(&rc));
}

TEST(AudioBlocks, Conv1DMatchesTorch) {
    struct Case {
        const char* name;
        int kernel, stride, padding, dilation;
        int64_t t, n;
    };
    const Case cases[] = {{"dilated", 7, 1, 9, 3, 200, 2}, {"strided", 4, 2, 1, 1, 600, 1}};
    constexpr int64_t kC = 32;
    for (const Case& c : cases) {
        for (bool own : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (own ? ", own kernels" : ", ggml"));
            const std::string p = std::string("conv.") + c.name;
            // An F32 weight in the file: an F32 parameter, which takes the reference's weights exactly.
            TensorStorageMap f32;
            TensorStorage ts;
            ts.name = p + ".weight";
            ts.type = GGML_TYPE_F32;
            f32[ts.name] = ts;
            tavrin::ltxv::Conv1D conv32(kC, kC, c.kernel, c.stride, c.padding, c.dilation, true);
            test::GraphHarness h;
            test::LoadedBlock loaded(conv32, f32, p, h.backend());
            ASSERT_TRUE(loaded.ok);
            ASSERT_EQ(loaded.tensors.at(p + ".weight")->type, GGML_TYPE_F32);
            test::set_tensor_values(loaded.tensors.at(p + ".weight"),
                                    drawn(p + ".weight", {kC, kC, c.kernel}, std::sqrt(3.0 / (kC * c.kernel))));
            test::set_tensor_values(loaded.tensors.at(p + ".bias"), drawn(p + ".bias", {kC}, 0.1));
            const std::vector<float> x = drawn(p + ".x", {c.n, kC, c.t}, 1.0);
            const FixtureTensor want = blocks().get(p + ".y");
            const std::vector<float> got =
                run(h, own, [&](GGMLRunnerContext* rc) { return conv32.forward(rc, h.input(x, c.t, kC, c.n)); });
            EXPECT_LE(error_of_range(got, want.values), kTolerance);

            // The residual joins the sum (in the convolution's store with the own kernels).
            std::vector<float> r(want.values.size()), with_r(want.values.size());
            for (size_t i = 0; i < r.size(); ++i) {
                r[i] = std::sin(0.01f * (float)i);
                with_r[i] = want.values[i] + r[i];
            }
            const std::vector<float> summed = run(h, own, [&](GGMLRunnerContext* rc) {
                return conv32.forward_add(rc, h.input(x, c.t, kC, c.n),
                                          h.input(r, want.ne_at(0), want.ne_at(1), want.ne_at(2)));
            });
            EXPECT_LE(error_of_range(summed, with_r), kTolerance);
        }
    }
}

TEST(AudioBlocks, ConvTranspose1DMatchesTorch) {
    struct Case {
        const char* name;
        int kernel, stride, padding;
        int64_t t;
    };
    for (const Case& c : {Case{"s5", 9, 5, 2, 7}, Case{"s2", 4, 2, 1, 6}}) {
        SCOPED_TRACE(c.name);
        const std::string p = std::string("convt.") + c.name;
        tavrin::ltxv::ConvTranspose1D convt(3, 2, c.kernel, c.stride, c.padding, 1, true);
        test::GraphHarness h;
        test::LoadedBlock params(convt, catalog(), p, h.backend(), &blocks());
        ASSERT_TRUE(params.ok);
        EXPECT_EQ(params.tensors.at(p + ".weight")->type, GGML_TYPE_F32);
        const FixtureTensor x = blocks().get(p + ".x");
        const FixtureTensor want = blocks().get(p + ".y");
        ASSERT_EQ(want.ne_at(0), c.stride * c.t);  // T frames -> stride T
        for (bool own : {true, false}) {
            const std::vector<float> got =
                run(h, own, [&](GGMLRunnerContext* rc) { return convt.forward(rc, h.input(x.values, c.t, 3)); });
            EXPECT_LE(error_of_range(got, want.values), kTolerance) << (own ? "own kernels" : "ggml");
        }
    }
}

TEST(AudioBlocks, FilterUpsampleIsTheFullConvolutionOfTheZeroStuffedSignal) {
    const FixtureTensor f = blocks().get("upsample.filter");
    const FixtureTensor x = blocks().get("upsample.x");
    for (int r : {1, 2, 3}) {
        SCOPED_TRACE(r);
        const FixtureTensor want = blocks().get("upsample.r" + std::to_string(r));
        ASSERT_EQ(want.ne_at(0), 5 + r * 8);
        test::GraphHarness h;
        ggml_tensor* y = tavrin::ltxv::filter_upsample_1d(h.ctx(), h.input(x.values, 9, 2), h.input(f.values, 5), r);
        EXPECT_EQ(y->ne[0], want.ne_at(0));
        EXPECT_LE(error_of_range(h.compute(y), want.values), kTolerance);
    }
}

TEST(AudioBlocks, Activation1DMatchesAntiAliasActAndKeepsTheLength) {
    tavrin::ltxv::Activation1D act(3);
    test::GraphHarness h;
    test::LoadedBlock params(act, catalog(), "act", h.backend(), &blocks());
    ASSERT_TRUE(params.ok);
    for (bool own : {true, false}) {
        for (int64_t t = 1; t <= 50; ++t) {
            SCOPED_TRACE(std::string(own ? "own kernels" : "ggml") + ", T " + std::to_string(t));
            const FixtureTensor x = blocks().get("act.x." + std::to_string(t));
            const FixtureTensor want = blocks().get("act.y." + std::to_string(t));
            ggml_tensor* out = nullptr;
            const std::vector<float> got =
                run(h, own, [&](GGMLRunnerContext* rc) { return out = act.forward(rc, h.input(x.values, t, 3)); });
            EXPECT_EQ(out->ne[0], t);
            EXPECT_LE(error_of_range(got, want.values), kTolerance);
        }
    }
}

TEST(AudioBlocks, SnakeBetaMatchesDiffusersAndItsClosedForm) {
    tavrin::ltxv::SnakeBeta1D snake(3);
    test::GraphHarness h;
    test::LoadedBlock params(snake, catalog(), "snakebeta", h.backend(), &blocks());
    ASSERT_TRUE(params.ok);
    const FixtureTensor x = blocks().get("snakebeta.x");
    const FixtureTensor want = blocks().get("snakebeta.y");
    for (bool own : {true, false}) {
        const std::vector<float> got =
            run(h, own, [&](GGMLRunnerContext* rc) { return snake.forward(rc, h.input(x.values, 40, 3, 2)); });
        EXPECT_LE(error_of_range(got, want.values), kTolerance) << (own ? "own kernels" : "ggml");
    }
    // alpha = beta = 0: x + sin^2(x) / (1 + 1e-9).
    test::set_tensor_values(params.tensors.at("snakebeta.alpha"), {0.0f, 0.0f, 0.0f});
    test::set_tensor_values(params.tensors.at("snakebeta.beta"), {0.0f, 0.0f, 0.0f});
    std::vector<float> xs(3 * 64);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = -40.0f + 80.0f * (float)i / (float)(xs.size() - 1);
    }
    for (bool own : {true, false}) {
        const std::vector<float> got =
            run(h, own, [&](GGMLRunnerContext* rc) { return snake.forward(rc, h.input(xs, 64, 3)); });
        for (size_t i = 0; i < xs.size(); ++i) {
            const double s = std::sin((double)xs[i]);
            const double want_i = xs[i] + s * s / (1.0 + 1e-9);
            EXPECT_NEAR(got[i], want_i, 4e-6 * std::max(1.0, std::fabs(want_i))) << "x " << xs[i];
        }
    }
}

// The weight types the blocks take from a file: BF16 convolution weights and low-pass filters as
// F16, the upsampling filter and the transposed convolution's weight always F32.
TEST(AudioBlocks, WeightTypesFollowTheFile) {
    TensorStorageMap bf16;
    for (const char* name : {"c.weight", "t.weight", "a.upsample.filter", "a.downsample.lowpass.filter"}) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_BF16;
        bf16[name] = ts;
    }
    test::GraphHarness h;
    tavrin::ltxv::Conv1D conv(4, 4, 3);
    tavrin::ltxv::ConvTranspose1D convt(4, 2, 4, 2, 1);
    tavrin::ltxv::Activation1D act(4);
    test::LoadedBlock c(conv, bf16, "c", h.backend());
    test::LoadedBlock t(convt, bf16, "t", h.backend());
    test::LoadedBlock a(act, bf16, "a", h.backend());
    EXPECT_EQ(c.tensors.at("c.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(t.tensors.at("t.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(a.tensors.at("a.upsample.filter")->type, GGML_TYPE_F32);
    EXPECT_EQ(a.tensors.at("a.downsample.lowpass.filter")->type, GGML_TYPE_F16);
    // A file without them: F16 convolution weight and low-pass filter.
    tavrin::ltxv::Conv1D bare_conv(4, 4, 3);
    tavrin::ltxv::Activation1D bare(4);
    test::LoadedBlock bc(bare_conv, {}, "bc", h.backend());
    test::LoadedBlock b(bare, {}, "b", h.backend());
    EXPECT_EQ(bc.tensors.at("bc.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(b.tensors.at("b.downsample.lowpass.filter")->type, GGML_TYPE_F16);
    EXPECT_EQ(b.tensors.at("b.upsample.filter")->type, GGML_TYPE_F32);
}

}  // namespace
