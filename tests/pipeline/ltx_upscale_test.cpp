// The LTX latent upscale of the video pipeline on a model manager of its own: the tiny x2 spatial
// upsampler of tools/fixtures/make_ltx_upsampler_fixtures.py (its manifest rebuilt into a file),
// statistics that double on the way out and halve on the way back, a packed latent whose audio must
// come back unchanged, and the manager's weights and files, which must be those before the call on
// success and after a failure at each step; a file already in the configuration stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/tensor/tensor_arith.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "../model/upscaler/ltx_upsampler_loading.h"
#include "ggml-cpu.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_io/model_loader.h"
#include "pipeline/ltx_upscale.h"
#include "pipeline/video_audio_latent.h"

namespace {

using tavrin::Tensor;
namespace tp = tavrin::pipeline;

ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

const nlohmann::json& manifests() {
    static const nlohmann::json all =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/ltx_upsampler_models.json.gz");
    return all;
}

// What a configuration holds before the upscale: one small file of its own.
std::shared_ptr<ModelManager> manager_with(const std::string& main) {
    nlohmann::json m = {{"seed", 1},
                        {"tensors", nlohmann::json::array({{{"name", "vae.per_channel_statistics.mean-of-means"},
                                                            {"dtype", "F32"},
                                                            {"shape", {128}},
                                                            {"a", 0.1f},
                                                            {"c", 0.0}}})}};
    test::write_manifest_file(m, main);
    auto manager = std::make_shared<ModelManager>();
    ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file_and_convert_name(main, "", VERSION_LTXAV));
    EXPECT_TRUE(manager->set_loader(loader));
    manager->n_threads = 2;
    return manager;
}

struct State {
    std::set<std::string> names;
    std::vector<std::string> files;
    size_t catalog = 0;
    bool operator==(const State&) const = default;
};

// The registered weights, the sources (a removed source between others leaves an empty slot, which
// the next new source takes: ids are positions)
// and the catalog's size.
State state_of(const ModelManager& m) {
    State s{m.tensor_names(), {}, m.loader.catalog().size()};
    for (const std::string& path : m.loader.file_paths()) {
        if (!path.empty()) {
            s.files.push_back(path);
        }
    }
    return s;
}

// The three parts compared one by one, so that a failure names the part.
#define EXPECT_SAME_STATE(got, want)       \
    do {                                   \
        const State g_ = (got);            \
        const State w_ = (want);           \
        EXPECT_EQ(g_.names, w_.names);     \
        EXPECT_EQ(g_.files, w_.files);     \
        EXPECT_EQ(g_.catalog, w_.catalog); \
    } while (0)

class LtxUpscale : public ::testing::Test {
protected:
    void SetUp() override {
        upsampler = dir.file("upsampler.safetensors");
        test::write_manifest_file(manifests().at("ltx2_spatial2"), upsampler);
        manager = manager_with(dir.file("main.safetensors"));
        host.manager = manager;
        host.runtime = cpu();
        host.params = cpu();
        host.n_threads = 2;
        host.statistics = [this](const Tensor<float>& x, bool normalize) {
            ++statistics_calls;
            if (fail_statistics == (normalize ? 2 : 1)) {
                return Tensor<float>();
            }
            Tensor<float> out = x;
            out *= normalize ? 0.5f : 2.0f;
            return out;
        };
    }

    tavrin_test::TempDir dir{"ltx_upscale"};
    std::string upsampler;
    std::shared_ptr<ModelManager> manager;
    tp::LatentUpscaleHost host;
    int statistics_calls = 0;
    int fail_statistics = 0;  // 1: on the way out, 2: on the way back
};

// 24 x 16 x 13 with 128 video channels and a packed audio latent of 20 frames becomes 48 x 32 x 13
// with the same audio values behind the 128 channels; the video part is the upsampler's output on the
// un-normalised latent, normalised again (checked against the runner loaded on its own).
TEST_F(LtxUpscale, UpscalesTheVideoAndRepacksTheAudio) {
    Tensor<float> video({24, 16, 13, 128, 1});
    for (int64_t i = 0; i < video.numel(); ++i) {
        video.data()[i] = static_cast<float>((i * 37) % 101) / 101.0f - 0.5f;
    }
    Tensor<float> audio({16, 20, 8, 1});
    for (int64_t i = 0; i < audio.numel(); ++i) {
        audio.data()[i] = -static_cast<float>(i) / 1000.0f;
    }
    const Tensor<float> packed = tp::pack_audio_video_latent(video, audio);
    const State before = state_of(*manager);
    tavrin_test::LogCapture log;
    const Tensor<float> up = tp::upscale_ltx_latent(host, upsampler, packed, 20);
    ASSERT_FALSE(up.empty()) << log.dump();
    EXPECT_SAME_STATE(state_of(*manager), before);
    ASSERT_EQ(up.dim(), 5);
    EXPECT_EQ(up.shape()[0], 48);
    EXPECT_EQ(up.shape()[1], 32);
    EXPECT_EQ(up.shape()[2], 13);
    EXPECT_EQ(up.shape()[3], 128 + 1);  // 2560 audio values fit one plane of 48 x 32 x 13
    EXPECT_EQ(tp::unpack_ltx_audio_latent(up, 20, 128).values(), audio.values());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "LTX latent spatial upscale: latent 24x16x13x128 -> model output"));

    // The same network loaded on its own, between the two statistics.
    auto own = manager_with(dir.file("own.safetensors"));
    auto loaded = test::RegisteredUpsampler::load(own, cpu(), cpu(), upsampler);
    ASSERT_NE(loaded, nullptr);
    Tensor<float> raw = video;
    raw *= 2.0f;
    Tensor<float> want = loaded->runner().compute(2, raw);
    ASSERT_FALSE(want.empty());
    want *= 0.5f;
    const Tensor<float> got = up.slice(3, 0, 128);
    ASSERT_EQ(got.numel(), want.numel());
    for (int64_t i = 0; i < got.numel(); i += 13) {
        ASSERT_NEAR(got.data()[i], want.data()[i], 1e-5f) << i;
    }
}

// A failure at each step gives its message and an empty result, and leaves the manager as it was;
// the next upscale works.
TEST_F(LtxUpscale, EveryFailureLeavesTheManagerAsItWas) {
    const Tensor<float> video = Tensor<float>::filled({4, 3, 2, 128, 1}, 0.25f);
    const std::string not_an_upsampler = dir.file("other.safetensors");
    test::write_manifest_file(
        nlohmann::json{
            {"seed", 2},
            {"tensors",
             nlohmann::json::array(
                 {{{"name", "something.weight"}, {"dtype", "F32"}, {"shape", {4, 4}}, {"a", 0.1f}, {"c", 0.0}}})}},
        not_an_upsampler);
    struct Case {
        const char* what;
        std::string path;
        Tensor<float> latent;
        int fail_statistics;
        const char* message;
    };
    const Case cases[] = {
        {"no path", "", video, 0, "LTX latent spatial upscale requires a model path"},
        {"missing file", dir.file("missing.safetensors"), video, 0,
         "init LTX latent upsampler model loader from file failed"},
        {"not an upsampler", not_an_upsampler, video, 0, "init LTX latent upsampler from metadata failed"},
        {"un-normalisation", upsampler, video, 1, "LTX latent un-normalization failed before spatial upscale"},
        {"normalisation", upsampler, video, 2, "LTX latent normalization failed after spatial upscale"},
        {"too few channels", upsampler, Tensor<float>({4, 3, 2, 64, 1}), 0, "cannot upscale a latent of shape"},
        {"batch 2", upsampler, Tensor<float>({4, 3, 2, 128, 2}), 0, "cannot upscale a latent of shape"},
    };
    const State before = state_of(*manager);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fail_statistics = c.fail_statistics;
        tavrin_test::LogCapture log;
        EXPECT_TRUE(tp::upscale_ltx_latent(host, c.path, c.latent, 0).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_SAME_STATE(state_of(*manager), before);
    }
    fail_statistics = 0;
    EXPECT_EQ(tp::upscale_ltx_latent(host, upsampler, video, 0).shape(), (tavrin::Shape{8, 6, 2, 128, 1}));
    EXPECT_SAME_STATE(state_of(*manager), before);
}

// Each upscale with an upsampler file of its own (a server handed a new path per request) leaves the
// loader's table of source files as long as it was: the removed file's slot is released, not kept
// empty. The fifth file comes after a failed call.
TEST_F(LtxUpscale, NewUpsamplerFilesLeaveNoSlots) {
    const Tensor<float> video = Tensor<float>::filled({4, 3, 2, 128, 1}, 0.25f);
    const size_t slots = manager->loader.file_paths().size();
    const State before = state_of(*manager);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::string copy = dir.file("upsampler_" + std::to_string(k) + ".safetensors");
        std::filesystem::copy_file(upsampler, copy);
        tavrin_test::LogCapture log;
        if (k == 3) {
            fail_statistics = 2;
            EXPECT_TRUE(tp::upscale_ltx_latent(host, copy, video, 0).empty());
            fail_statistics = 0;
        } else {
            EXPECT_FALSE(tp::upscale_ltx_latent(host, copy, video, 0).empty()) << log.dump();
        }
        EXPECT_EQ(manager->loader.file_paths().size(), slots);
        EXPECT_SAME_STATE(state_of(*manager), before);
    }
}

// An upsampler file that is already part of the configuration is used as it is: not added a second
// time, and still there afterwards.
TEST_F(LtxUpscale, AFileOfTheConfigurationStays) {
    ModelLoader loader = manager->loader;
    ASSERT_TRUE(loader.add_file(upsampler, "ltx_latent_upsampler."));
    ASSERT_TRUE(manager->set_loader(loader));
    const State before = state_of(*manager);
    const Tensor<float> video = Tensor<float>::filled({4, 3, 2, 128, 1}, 0.25f);
    tavrin_test::LogCapture log;
    EXPECT_FALSE(tp::upscale_ltx_latent(host, upsampler, video, 0).empty()) << log.dump();
    EXPECT_SAME_STATE(state_of(*manager), before);
    EXPECT_EQ(std::count(manager->loader.file_paths().begin(), manager->loader.file_paths().end(),
                         manager->loader.file_paths().back()),
              1);
}

}  // namespace
