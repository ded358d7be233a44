// The Mage autoencoder against a torch module written from the model's description
// (tools/fixtures/mage_vae_reference.py; no published implementation exists), at reduced widths,
// its weights read through the model loader under "first_stage_model.": encodes, decodes (with the
// attention windows extended and cropped), latent sampling with torch's "cpu" generator, the
// cosine table, the edge extension, tiling, and the requests and files refused with a message.
// Fixtures: tools/fixtures/make_mage_flow_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/graph_harness.h"
#include "common/log_capture.h"
#include "model/vae/mage_vae.h"
#include "runtime/rng.h"
#include "vae_test_support.h"

namespace {

using tavrin::mage_vae::MageVAEConfig;
using tavrin::mage_vae::MageVAERunner;

const std::string kPrefix = "first_stage_model";

MageVAEConfig reduced() {
    MageVAEConfig c;
    c.encoder_width = 48;
    c.width = 64;
    c.blocks = 2;
    c.pixel_features = 8;
    c.noise_channels = 16;
    c.window = 32;
    return c;
}

const test::FixtureFile& io() {
    static const test::FixtureFile file("model/mage_vae.io.safetensors");
    return file;
}

tavrin::Tensor<float> fixture(const std::string& name) {
    test::FixtureTensor t = io().get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    while (shape.size() < 4) {
        shape.push_back(1);
    }
    return tavrin::Tensor<float>(shape, std::move(t.values));
}

struct Loaded {
    explicit Loaded(const MageVAEConfig& config, const std::string& drop = "") : dir("mage_vae") {
        nlohmann::json manifest =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/mage_vae.manifest.json.gz");
        if (!drop.empty()) {
            nlohmann::json kept = nlohmann::json::array();
            for (const auto& e : manifest.at("tensors")) {
                if (e.at("name").get<std::string>() != drop) {
                    kept.push_back(e);
                }
            }
            manifest["tensors"] = kept;
        }
        path = dir.file("mage_vae.safetensors");
        test::write_manifest_file(manifest, path);
        parsed = loader.init_from_file_and_convert_name(path, "", VERSION_MAGE_FLOW);
        vae = std::make_unique<MageVAERunner>(env.cpu.get(), loader.catalog(), kPrefix, env.manager, config);
        if (vae->init_ok) {
            std::map<std::string, ggml_tensor*> params;
            vae->get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            loaded = env.manager->add_params(all, env.cpu.get()) && loader.load_tensors(params);
        }
    }

    test::VaeTestEnv env;
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    bool parsed = false;
    bool loaded = false;
    std::unique_ptr<MageVAERunner> vae;
};

Loaded& shared_model() {
    static Loaded m(reduced());
    return m;
}

// ---- tables -------------------------------------------------------------------------------------

TEST(MageVAE, CosineBasis) {
    const std::vector<float> basis = tavrin::mage_vae::cosine_basis();
    ASSERT_EQ(basis.size(), 16384u);
    // The first pixel of a patch holds c(u, v) = 1 / (1 + f_u f_v): 1 on the zero frequencies.
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            if (u == 0 || v == 0) {
                EXPECT_EQ(basis[(size_t)(v * 8 + u)], 1.0f) << u << "," << v;
            }
        }
    }
    EXPECT_NEAR(basis[1 * 8 + 1], 49.0f / 113.0f, 1e-7f);
    EXPECT_NEAR(basis[7 * 8 + 7], 1.0f / 65.0f, 1e-8f);
    // Pixel (i, j) = (15, 0), v = 0: cos(pi f_u) along the row frequency (u = 1: cos(8 pi / 7)).
    EXPECT_NEAR(basis[(size_t)(15 * 16 * 64 + 1)], -0.90096887f, 1e-6f);
    EXPECT_NEAR(basis[(size_t)(15 * 16 * 64 + 7)], 1.0f, 1e-6f);
    // The whole table against torch's float32 arithmetic.
    const std::vector<float>& want = io().get("basis").values;
    ASSERT_EQ(want.size(), basis.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs((double)basis[i] - want[i]));
    }
    EXPECT_LT(worst, 1e-6);
}

// The edge extension of the attention windows: a 40 x 20 map to 64 x 32 (24 columns repeating
// column 39, then 12 rows repeating row 19), a 32 x 64 map untouched, a 1 x 1 map to 32 x 32 copies.
TEST(MageVAE, ReplicatePad) {
    struct Case {
        int64_t W, H, pad_w, pad_h;
    } cases[] = {{40, 20, 24, 12}, {32, 64, 0, 0}, {1, 1, 31, 31}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.W) + "x" + std::to_string(k.H));
        const int64_t C = 2;
        std::vector<float> data((size_t)(k.W * k.H * C));
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = (float)i;
        }
        test::GraphHarness h;
        GGMLRunnerContext rc = test::block_context(h);
        ggml_tensor* x = h.input(data, k.W, k.H, C, 1);
        ggml_tensor* out = tavrin::mage_vae::replicate_pad(&rc, x, k.pad_w, k.pad_h);
        const int64_t Wp = k.W + k.pad_w, Hp = k.H + k.pad_h;
        ASSERT_EQ(out->ne[0], Wp);
        ASSERT_EQ(out->ne[1], Hp);
        if (k.pad_w == 0 && k.pad_h == 0) {
            EXPECT_EQ(out, x);
            continue;
        }
        const std::vector<float> got = h.compute(out);
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t y = 0; y < Hp; ++y) {
                for (int64_t xx = 0; xx < Wp; ++xx) {
                    const int64_t sx = std::min(xx, k.W - 1), sy = std::min(y, k.H - 1);
                    ASSERT_EQ(got[(size_t)((c * Hp + y) * Wp + xx)], data[(size_t)((c * k.H + sy) * k.W + sx)])
                        << xx << "," << y << "," << c;
                }
            }
        }
    }
}

// ---- parity with the torch module ----------------------------------------------------------------

// Encodes of 64 x 64, 48 x 80 and 17 x 33 images (the remainder dropped: 1 x 2 positions), decodes
// of 4 x 4 (extended to one 32 x 32 window), 40 x 20 (extended to 64 x 32, two windows, cropped)
// and 1 x 1 latents (one token: pixel p at column p mod 16, row p / 16). F32 weights on both sides.
// GELU runs in F32 (in the convolutions' stores on the CPU): the graph lands at about 1.2e-4 on the
// encodes and 3e-5 on the decodes (1.5e-4 and 4e-5 on ggml's operations, TAVRIN_CPU_GEMM=0); with
// ggml's half-precision GELU table it had been 3-4e-4 and below 2e-4.
TEST(MageVAE, MatchesTheTorchModule) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.parsed && m.vae->init_ok && m.loaded);
    EXPECT_EQ(m.vae->get_desc(), "mage_vae");
    EXPECT_EQ(m.vae->get_encoder_output_channels(3), 256);
    EXPECT_FALSE(m.vae->supports_temporal_tiling(VAETemporalDirection::DECODE));
    EXPECT_FALSE(m.vae->supports_temporal_tiling(VAETemporalDirection::ENCODE));

    struct Enc {
        const char* name;
        tavrin::Shape moments;
    } encodes[] = {{"enc64", {4, 4, 256, 1}}, {"enc48x80", {3, 5, 256, 1}}, {"enc17x33", {1, 2, 256, 1}}};
    for (const Enc& e : encodes) {
        SCOPED_TRACE(e.name);
        const tavrin::Tensor<float> got = m.vae->_compute(2, fixture(std::string(e.name) + ":x"), false);
        ASSERT_EQ(got.shape(), e.moments);
        EXPECT_LT(test::relative_rms(got, fixture(std::string(e.name) + ":out")), 1e-3);
    }

    struct Dec {
        const char* name;
        int64_t w, h;
        int stride;  // the stored image holds every stride-th pixel
    } decodes[] = {{"dec4", 4, 4, 1}, {"dec1", 1, 1, 1}, {"dec40x20", 40, 20, 3}};
    for (const Dec& d : decodes) {
        SCOPED_TRACE(d.name);
        tavrin::Tensor<float> z;
        if (io().has(std::string(d.name) + ":z")) {
            z = fixture(std::string(d.name) + ":z");
        } else {
            z = tavrin::Tensor<float>({d.w, d.h, 128, 1});
            for (int64_t i = 0; i < z.numel(); ++i) {
                z.values()[(size_t)i] = (float)std::sin(0.37 * (double)i);
            }
        }
        tavrin::Tensor<float> got = m.vae->_compute(2, z, true);
        ASSERT_EQ(got.shape(), tavrin::Shape({16 * d.w, 16 * d.h, 3, 1}));
        const tavrin::Tensor<float> want = fixture(std::string(d.name) + ":out");
        if (d.stride > 1) {
            tavrin::Tensor<float> sub(want.shape());
            const int64_t W = want.shape()[0], H = want.shape()[1];
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t y = 0; y < H; ++y) {
                    for (int64_t x = 0; x < W; ++x) {
                        sub.values()[(size_t)((c * H + y) * W + x)] =
                            got.values()[(size_t)((c * 16 * d.h + y * d.stride) * 16 * d.w + x * d.stride)];
                    }
                }
            }
            got = sub;
        }
        EXPECT_LT(test::relative_rms(got, want), 1e-3);
    }
}

// mean + exp(clamp(logvar, -20, 10) / 2) * noise with torch.Generator("cpu") and the same seed.
TEST(MageVAE, LatentSamplingMatchesTorch) {
    Loaded& m = shared_model();
    ASSERT_TRUE(m.vae->init_ok);
    auto rng = create_rng(CPU_RNG);
    rng->manual_seed(4242);
    const tavrin::Tensor<float> z = m.vae->encoder_output_to_latents(fixture("enc64:out"), rng);
    ASSERT_EQ(z.shape(), tavrin::Shape({4, 4, 128, 1}));
    EXPECT_LT(test::max_abs_diff(z, fixture("sample:out")), 1e-5);
    // The identity conversions.
    EXPECT_EQ(m.vae->vae_to_diffusion_latents(z).values(), z.values());
    EXPECT_EQ(m.vae->diffusion_to_vae_latents(z).values(), z.values());
}

// A generator of ones makes the latent the standard deviation: the clamp comes before the halving.
class OnesRNG : public RNG {
public:
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override { return std::vector<float>(n, 1.0f); }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<OnesRNG>(); }
};

TEST(MageVAE, LogVarianceClamp) {
    Loaded& m = shared_model();
    struct Case {
        float logvar;
        double stddev;
    } cases[] = {{-30.0f, std::exp(-10.0)}, {30.0f, std::exp(5.0)}, {-20.0f, std::exp(-10.0)}, {2.0f, std::exp(1.0)}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.logvar);
        tavrin::Tensor<float> moments({1, 1, 256, 1});
        for (int64_t c = 128; c < 256; ++c) {
            moments.values()[(size_t)c] = k.logvar;
        }
        const tavrin::Tensor<float> z = m.vae->encoder_output_to_latents(moments, std::make_shared<OnesRNG>());
        ASSERT_EQ(z.numel(), 128);
        EXPECT_NEAR(z.values()[5], k.stddev, k.stddev * 1e-6);
    }
}

// A tiled decode of a 64 x 64 latent (a 1024 x 1024 image, tiles of 32 latent positions) stays
// close to the whole one. It cannot be equal: the channel attention of every DiCo block averages over
// the whole map it is given, so each tile is modulated by its own statistics, and the windows and
// convolutions see less context at the tile borders.
TEST(MageVAE, TiledDecodeStaysCloseToTheWholeOne) {
    Loaded& m = shared_model();
    tavrin::Tensor<float> z({64, 64, 128, 1});
    for (int64_t i = 0; i < z.numel(); ++i) {
        z.values()[(size_t)i] = (float)std::sin(0.11 * (double)i) * 0.8f;
    }
    tavrin_tiling_params_t whole{};
    const tavrin::Tensor<float> a = m.vae->decode(2, z, whole, false, false, false, true);
    tavrin_tiling_params_t tiled{};
    tiled.enabled = true;
    tiled.tile_size_w = tiled.tile_size_h = 512;  // pixels: 32 latent positions
    tiled.target_overlap = 0.25f;
    const tavrin::Tensor<float> b = m.vae->decode(2, z, tiled, false, false, false, true);
    ASSERT_EQ(a.shape(), tavrin::Shape({1024, 1024, 3, 1}));
    ASSERT_EQ(b.shape(), a.shape());
    // Pixels in [0, 1]; the mean absolute difference measured 0.041 with these random weights
    // (single pixels differ up to the whole range where the random decoder saturates).
    double sum = 0;
    for (size_t i = 0; i < a.values().size(); ++i) {
        sum += std::fabs((double)a.values()[i] - b.values()[i]);
    }
    EXPECT_LT(sum / (double)a.values().size(), 0.08);
    EXPECT_GT(test::max_abs_diff(a, b), 0.0);
}

// ---- refusals -------------------------------------------------------------------------------------

TEST(MageVAE, RefusesRequestsWithAMessage) {
    Loaded& m = shared_model();
    struct Case {
        const char* what;
        tavrin::Tensor<float> z;
        bool decode;
        const char* message;
    } cases[] = {
        {"an image under 16 pixels", tavrin::Tensor<float>({15, 40, 3, 1}), false, "at least 16 on each side"},
        {"four channels", tavrin::Tensor<float>({32, 32, 4, 1}), false, "an image of 4 channels"},
        {"a latent of 64 channels", tavrin::Tensor<float>({2, 2, 64, 1}), true, "a latent of 64 channels"},
        {"rank 5", tavrin::Tensor<float>({2, 2, 1, 128, 1}), true, "[W, H, C, N] is needed"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            tavrin_test::LogCapture log;
            EXPECT_TRUE(m.vae->_compute(2, k.z, k.decode).empty());
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        }
        tavrin_test::LogCapture log;
        tavrin_tiling_params_t none{};
        const tavrin::Tensor<float> out = k.decode ? m.vae->decode(2, k.z, none, false, false, false, true)
                                                   : m.vae->encode(2, k.z, none, false, false);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_ERROR, k.decode ? "vae decode compute failed" : "vae encode compute failed"))
            << log.dump();
    }
    // Latent sampling: an odd channel count, a missing generator.
    {
        tavrin_test::LogCapture log;
        EXPECT_TRUE(m.vae->encoder_output_to_latents(tavrin::Tensor<float>({1, 1, 3, 1}), create_rng(CPU_RNG)).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "divisible by chunks")) << log.dump();
    }
    tavrin_test::LogCapture log;
    EXPECT_TRUE(m.vae->encoder_output_to_latents(tavrin::Tensor<float>({1, 1, 256, 1}), nullptr).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot sample latents")) << log.dump();
}

// Files the network cannot use: the reduced file at the released widths (the first misfitting
// weight named), a missing weight.
TEST(MageVAE, RefusesWeightsThatDoNotFit) {
    {
        tavrin_test::LogCapture log;
        Loaded m{MageVAEConfig()};
        EXPECT_FALSE(m.vae->init_ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "first_stage_model.")) << log.dump();
        EXPECT_TRUE(m.vae->_compute(2, tavrin::Tensor<float>({1, 1, 128, 1}), true).empty());
    }
    tavrin_test::LogCapture log;
    Loaded m(reduced(), "first_stage_model.pipeline.dec_net.cond_embed.weight");
    EXPECT_FALSE(m.vae->init_ok);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "first_stage_model.pipeline.dec_net.cond_embed.weight"))
        << log.dump();
}

}  // namespace
