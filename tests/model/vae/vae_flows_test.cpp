// The autoencoder interface's common flows: the pixel-range remap on both encode paths, failures
// (a decoder NaN is one; a refused tile size is not an out-of-memory failure), spatial tiling of a
// pointwise autoencoder against its untiled result (odd sizes, every overlap, both wrap settings),
// the runner's circular flags during tiling, temporal tiling against the whole decode, the
// placeholder autoencoder, the patch reshaping helpers and the per-version scale factors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/tensor/tensor_arith.h"
#include "model/vae/fake_vae.h"
#include "common/graph_harness.h"
#include "common/log_capture.h"
#include "vae_test_support.h"

namespace {

constexpr int kThreads = 2;

// Each output pixel depends on its own latent pixel only (decode: nearest upsampling by the scale
// factor, then a nonlinearity; encode: f x f average pooling, then a nonlinearity), so tiles must
// reproduce the whole result wherever they are cut. Runs real graphs and records every compute.
class PointwiseVAE : public VAE {
public:
    explicit PointwiseVAE(ggml_backend_t backend, int version = VERSION_SD1) : VAE(version, backend, "pw", nullptr) {}

    std::string get_desc() override { return "pointwise"; }
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override {
        const int f = vae_spatial_scale_factor(version);
        seen.push_back({z.shape(), block_settings().circular_x, block_settings().circular_y});
        if (fail_computes) {
            set_last_error(fail_status);
            return {};
        }
        auto get_graph = [&]() {
            ggml_cgraph* gf = new_graph_custom(64);
            ggml_tensor* x = make_input_tensor(z);
            ggml_context* c = compute_ctx();
            if (decode_graph) {
                x = ggml_upscale(c, x, f, GGML_SCALE_MODE_NEAREST);
            } else {
                x = ggml_pool_2d(c, x, GGML_OP_POOL_AVG, f, f, f, f, 0, 0);
            }
            x = ggml_add(c, ggml_scale(c, ggml_tanh(c, x), 1.5f), ggml_scale(c, ggml_sqr(c, x), 0.1f));
            if (nan_output) {
                x = ggml_scale(c, x, std::numeric_limits<float>::quiet_NaN());
            }
            ggml_build_forward_expand(gf, x);
            return gf;
        };
        if (nan_output) {
            // The runner refuses a non-finite result itself; this stands for a family whose host
            // code produces one.
            tavrin::Tensor<float> out = z;
            out.values()[0] = std::numeric_limits<float>::quiet_NaN();
            return out;
        }
        return take_output_tensor(compute(get_graph, n_threads, false), static_cast<size_t>(z.dim()));
    }
    int get_encoder_output_channels(int c) override { return c; }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& m, std::shared_ptr<RNG>) override {
        return m;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& l) override { return l; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& l) override { return l; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    using GGMLRunner::set_last_error;  // the state an earlier call left

    struct Call {
        tavrin::Shape shape;
        bool circular_x, circular_y;
    };
    std::vector<Call> seen;
    bool fail_computes = false;
    int fail_status = kFailed;
    bool nan_output = false;
};

tavrin::Tensor<float> ramp(tavrin::Shape shape, float lo, float hi) {
    tavrin::Tensor<float> t(std::move(shape));
    const size_t n = t.values().size();
    for (size_t i = 0; i < n; ++i) {
        // A non-periodic pattern over every element.
        t.values()[i] = lo + (hi - lo) * static_cast<float>((i * 7919) % n) / static_cast<float>(n);
    }
    return t;
}

tavrin_tiling_params_t tiling(int tile_px, float overlap) {
    tavrin_tiling_params_t p{};
    p.enabled = true;
    p.tile_size_w = p.tile_size_h = tile_px;
    p.target_overlap = overlap;
    return p;
}

// Encode maps [0, 1] to [-1, 1] before the network on the whole and the tiled path alike; decode
// maps the output back and clamps it. Without the remap (tiny autoencoders) both are unchanged.
TEST(VaeFlows, PixelRangeRemapOnEveryPath) {
    test::VaeTestEnv env;
    FakeVAE fake(VERSION_CHROMA_RADIANCE, env.cpu.get(), nullptr);  // scale factor 1
    const tavrin::Tensor<float> image = ramp({9, 6, 1, 1}, 0.0f, 1.0f);
    for (bool tiled : {false, true}) {
        tavrin_tiling_params_t p = tiled ? tiling(4, 0.5f) : tavrin_tiling_params_t{};
        const tavrin::Tensor<float> enc = fake.encode(kThreads, image, p, false, false);
        ASSERT_EQ(enc.shape(), image.shape());
        for (size_t i = 0; i < image.values().size(); ++i) {
            EXPECT_NEAR(enc.values()[i], 2.0f * image.values()[i] - 1.0f, 1e-6f) << tiled;
        }
    }
    const tavrin::Tensor<float> z({4, 1, 1, 1}, {-1.0f, 3.0f, -5.0f, 0.5f});
    EXPECT_EQ(fake.decode(kThreads, z, {}, false, false, false, false).values(),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 0.75f}));
    fake.remap_pixel_range = false;
    EXPECT_EQ(fake.encode(kThreads, image, {}, false, false).values(), image.values());
    EXPECT_EQ(fake.decode(kThreads, z, {}, false, false, false, false).values(), z.values());

    std::map<std::string, ggml_tensor*> params;
    fake.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
    EXPECT_EQ(fake.get_encoder_output_channels(3), 3);
}

// Failures: a failed compute, a non-finite decoder output (no white pixels: the whole decode fails),
// and a tile size that cannot be used. The last is not an out-of-memory failure, so the engine's
// retry at smaller tiles does not start from it even after an earlier out-of-memory status.
TEST(VaeFlows, FailuresAreEmptyWithTheirStatus) {
    test::VaeTestEnv env;
    PointwiseVAE vae(env.cpu.get());
    const tavrin::Tensor<float> z({4, 4, 1, 1});
    {
        tavrin_test::LogCapture log;
        vae.fail_computes = true;
        vae.fail_status = GGMLRunner::kOutOfMemory;
        EXPECT_TRUE(vae.decode(kThreads, z, {}, false, false, false, false).empty());
        EXPECT_EQ(vae.last_error(), GGMLRunner::kOutOfMemory);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vae decode compute failed"));
    }
    {
        tavrin_test::LogCapture log;
        EXPECT_TRUE(
            vae.encode(kThreads, tavrin::Tensor<float>({32, 32, 1, 1}), tiling(64, 0.5f), false, false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vae encode compute failed while processing a tile"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vae encode compute failed"));
        EXPECT_EQ(vae.seen.size(), 2u) << "one failed tile stops the run";
    }
    vae.fail_computes = false;
    {
        tavrin_test::LogCapture log;
        vae.nan_output = true;
        EXPECT_TRUE(vae.decode(kThreads, z, {}, false, false, false, false).empty());
        EXPECT_EQ(vae.last_error(), GGMLRunner::kFailed);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "nonfinite"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vae decode compute failed"));
        vae.nan_output = false;
    }
    {
        tavrin_test::LogCapture log;
        vae.set_last_error(GGMLRunner::kOutOfMemory);  // as after an earlier attempt
        EXPECT_TRUE(
            vae.decode(kThreads, tavrin::Tensor<float>({100, 8, 1, 1}), tiling(16, 0.5f), false, false, false, false)
                .empty());
        EXPECT_EQ(vae.last_error(), GGMLRunner::kFailed);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "VAE tile size must be at least 32 image pixels on this axis"));
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_ERROR, "vae decode compute failed")) << "no second message";
    }
}

// Tile sizes from the settings, in latent units (factor 8 unless stated).
TEST(VaeFlows, ResolveTileSizes) {
    struct Case {
        int version;
        int64_t w, h;
        int size_w, size_h;
        float rel_w, rel_h, overlap;
        bool ok;
        int tile_w, tile_h;
        float used_overlap;
        const char* error;
    };
    const Case cases[] = {
        {VERSION_SD1, 64, 64, 0, 0, 0, 0, 0.5f, true, 32, 32, 0.5f, ""},
        {VERSION_SD1, 20, 20, 0, 0, 0, 0, 0.5f, true, 20, 20, 0.5f, ""},
        {VERSION_FLUX2, 64, 64, 0, 0, 0, 0, 0.5f, true, 16, 16, 0.5f, ""},
        {VERSION_LTXAV, 64, 64, 0, 0, 0, 0, 0.5f, true, 8, 8, 0.5f, ""},
        {VERSION_CHROMA_RADIANCE, 512, 512, 0, 0, 0, 0, 0.5f, true, 256, 256, 0.5f, ""},
        {VERSION_SD1, 64, 64, 0, 0, 0, 0, 0.9f, true, 32, 32, 0.5f, ""},
        {VERSION_SD1, 64, 64, 0, 0, 0, 0, -0.2f, true, 32, 32, 0.0f, ""},
        {VERSION_SD1, 100, 100, 0, 0, 0.5f, 2.0f, 0.5f, true, 50, 66, 0.5f, ""},
        {VERSION_SD1, 100, 100, 16, 0, 0, 0, 0.5f, false, 0, 0, 0, "at least 32 image pixels"},
        {VERSION_SD1, 100, 100, 0, 0, 0.01f, 0, 0.5f, false, 0, 0, 0, "at least 32 image pixels"},
        {VERSION_SD1, 3, 3, 16, 0, 0, 0, 0.5f, false, 0, 0, 0, "at least 24 image pixels"},
        {VERSION_SD1, 64, 64, -8, 0, 0, 0, 0.5f, false, 0, 0, 0, "must be finite and non-negative"},
        {VERSION_SD1, 64, 64, 0, 0, 0, NAN, 0.5f, false, 0, 0, 0, "must be finite and non-negative"},
        {VERSION_SD1, 0, 64, 0, 0, 0, 0, 0.5f, false, 0, 0, 0, "invalid VAE tiling dimensions or overlap"},
        {VERSION_SD1, 64, 64, 0, 0, 0, 0, INFINITY, false, 0, 0, 0, "invalid VAE tiling dimensions or overlap"},
        // The width is examined first: its error is the one reported.
        {VERSION_SD1, 64, 64, 16, -1, 0, 0, 0.5f, false, 0, 0, 0, "at least 32 image pixels"},
    };
    test::VaeTestEnv env;
    for (const Case& c : cases) {
        PointwiseVAE vae(env.cpu.get(), c.version);
        tavrin_tiling_params_t p{};
        p.tile_size_w = c.size_w;
        p.tile_size_h = c.size_h;
        p.rel_size_w = c.rel_w;
        p.rel_size_h = c.rel_h;
        p.target_overlap = c.overlap;
        int tw = 0, th = 0;
        float ov = -1.0f;
        tavrin_test::LogCapture log;
        const bool ok = vae.resolve_tile_sizes(&tw, &th, &ov, p, c.w, c.h);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " size " << c.size_w << " rel " << c.rel_w);
        EXPECT_EQ(ok, c.ok) << log.dump();
        if (c.ok) {
            EXPECT_EQ(tw, c.tile_w);
            EXPECT_EQ(th, c.tile_h);
            EXPECT_EQ(ov, c.used_overlap);
        } else {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.error)) << log.dump();
        }
    }
}

// Tiled and untiled results of the pointwise autoencoder agree for odd latent sizes, every overlap
// and both wrap settings, decode and encode; one tile over the whole latent is bit-identical.
TEST(VaeFlows, SpatialTilingMatchesTheWholeResult) {
    test::VaeTestEnv env;
    PointwiseVAE vae(env.cpu.get());
    const tavrin::Shape latents[] = {{13, 9, 3, 1}, {37, 21, 2, 1}};
    for (const tavrin::Shape& shape : latents) {
        const tavrin::Tensor<float> z = ramp(shape, -2.0f, 2.0f);
        const tavrin::Tensor<float> image = ramp({shape[0] * 8, shape[1] * 8, shape[2], 1}, 0.0f, 1.0f);
        for (bool wrap : {false, true}) {
            const tavrin::Tensor<float> whole = vae.decode(kThreads, z, {}, false, wrap, wrap, true);
            const tavrin::Tensor<float> whole_enc = vae.encode(kThreads, image, {}, wrap, wrap);
            for (float overlap : {0.0f, 0.1f, 0.25f, 0.375f, 0.5f}) {
                for (int tile_px : {32, 56}) {
                    SCOPED_TRACE(::testing::Message() << shape[0] << "x" << shape[1] << " wrap " << wrap << " overlap "
                                                      << overlap << " tile " << tile_px);
                    const tavrin::Tensor<float> tiled =
                        vae.decode(kThreads, z, tiling(tile_px, overlap), false, wrap, wrap, true);
                    EXPECT_LE(test::max_abs_diff(tiled, whole), 1e-6);
                    const tavrin::Tensor<float> tiled_enc =
                        vae.encode(kThreads, image, tiling(tile_px, overlap), wrap, wrap);
                    EXPECT_LE(test::max_abs_diff(tiled_enc, whole_enc), 1e-6);
                }
            }
            const tavrin::Tensor<float> one_tile =
                vae.decode(kThreads, z, tiling(8 * static_cast<int>(shape[0]), 0.5f), false, wrap, wrap, true);
            EXPECT_EQ(one_tile.values(), whole.values());
        }
    }
}

// During a tiled run an axis that one tile covers uses circular padding (the runner's flag), an axis
// cut into tiles wraps its tile grid instead; the runner's own flags come back afterwards.
TEST(VaeFlows, CircularFlagsDuringTiling) {
    test::VaeTestEnv env;
    PointwiseVAE vae(env.cpu.get());
    const tavrin::Tensor<float> z({30, 100, 1, 1});
    vae.decode(kThreads, z, tiling(256, 0.25f), false, true, true, true);  // 32-unit tiles
    ASSERT_FALSE(vae.seen.empty());
    for (const auto& call : vae.seen) {
        EXPECT_TRUE(call.circular_x) << "30 units, one tile";
        EXPECT_FALSE(call.circular_y) << "100 units, wrapping grid";
    }
    EXPECT_EQ(vae.seen.size(), 4u);  // 100 units, tile 32, overlap 0.25, wrapping: 4 tiles
    EXPECT_FALSE(vae.block_settings().circular_x);
    EXPECT_FALSE(vae.block_settings().circular_y);

    vae.seen.clear();
    vae.set_circular_axes(false, true);  // set elsewhere: honoured, and kept
    vae.fail_computes = true;
    vae.decode(kThreads, z, tiling(256, 0.25f), false, false, false, true);
    ASSERT_EQ(vae.seen.size(), 1u);
    EXPECT_FALSE(vae.seen[0].circular_x);
    EXPECT_FALSE(vae.seen[0].circular_y);
    EXPECT_FALSE(vae.block_settings().circular_x);
    EXPECT_TRUE(vae.block_settings().circular_y);
}

// A video decoder that grows time by s and space by the version's factor f: output frame s*t + j
// interpolates latent frames t and t+1 linearly, every latent pixel becomes an f x f block. Any
// window of frames or pixels decodes to exactly what the whole decode gives there, so a correct
// cross-fade (and spatial blend) reproduces the whole result.
class TemporalLerpVAE : public VAE {
public:
    TemporalLerpVAE(ggml_backend_t backend, int scale, bool decode_support = true)
        : VAE(VERSION_WAN2, backend, "lerp", nullptr), s(scale), supported(decode_support) {}

    std::string get_desc() override { return "lerp"; }
    tavrin::Tensor<float> _compute(int, const tavrin::Tensor<float>& z, bool decode_graph) override {
        calls.push_back(z.dim() >= 3 ? z.shape()[2] : 0);
        if (!decode_graph || z.dim() != 5) {
            return z;
        }
        const int64_t f = vae_spatial_scale_factor(version);
        const int64_t W = z.shape()[0], H = z.shape()[1], T = z.shape()[2], outer = z.numel() / (W * H * T);
        const int64_t F = s * (T - 1) + output_frame_offset;
        tavrin::Tensor<float> out({W * f, H * f, F, z.shape()[3], z.shape()[4]});
        auto in = [&](int64_t o, int64_t t, int64_t y, int64_t x) {
            return z.values()[static_cast<size_t>(((o * T + t) * H + y) * W + x)];
        };
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t fr = 0; fr < F; ++fr) {
                const int64_t t = std::min(fr / s, T - 1), j = fr - t * s;
                const float w = static_cast<float>(j) / static_cast<float>(s);
                for (int64_t y = 0; y < H * f; ++y) {
                    for (int64_t x = 0; x < W * f; ++x) {
                        const float a = in(o, t, y / f, x / f);
                        const float b = j == 0 ? a : in(o, t + 1, y / f, x / f);
                        out.values()[static_cast<size_t>(((o * F + fr) * H * f + y) * W * f + x)] = a + (b - a) * w;
                    }
                }
            }
        }
        return out;
    }
    bool supports_temporal_tiling(VAETemporalDirection d) override {
        return supported && d == VAETemporalDirection::DECODE;
    }
    int temporal_output_scale(VAETemporalDirection) override { return s; }
    int get_encoder_output_channels(int c) override { return c; }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& m, std::shared_ptr<RNG>) override {
        return m;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& l) override { return l; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& l) override { return l; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}

    int s;
    bool supported;
    int64_t output_frame_offset = 1;  // 1: the contract; anything else breaks it
    std::vector<int64_t> calls;       // input frames of each compute
};

tavrin_tiling_params_t temporal(const char* args) {
    tavrin_tiling_params_t p{};
    p.temporal_tiling = true;
    p.target_overlap = 0.5f;
    p.extra_tiling_args = args;
    return p;
}

// Windows of frames cross-faded back together equal the whole decode, for output scales 1 and 4
// and many frame counts, window sizes and overlaps, alone and inside spatial tiles.
TEST(VaeTemporalTiling, WindowsMatchTheWholeDecode) {
    test::VaeTestEnv env;
    for (int s : {1, 4}) {
        TemporalLerpVAE vae(env.cpu.get(), s);
        for (int64_t T : {2, 5, 10, 11}) {
            const tavrin::Tensor<float> z = ramp({5, 3, T, 2, 1}, -1.0f, 1.0f);
            const tavrin::Tensor<float> whole = vae.decode(kThreads, z, {}, true, false, false, true);
            ASSERT_EQ(whole.shape()[2], s * (T - 1) + 1);
            for (int frames : {2, 3, 4}) {
                for (int overlap : {0, 1, 2}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "s " << s << " T " << T << " frames " << frames << " overlap " << overlap);
                    vae.calls.clear();
                    const std::string args = "temporal_tile_frames=" + std::to_string(frames) +
                                             ", temporal_tile_overlap=" + std::to_string(overlap);
                    tavrin_tiling_params_t p = temporal(args.c_str());
                    EXPECT_LE(test::max_abs_diff(vae.decode(kThreads, z, p, true, false, false, true), whole), 1e-6);
                    EXPECT_EQ(vae.calls.size() > 1, T > frames);
                    p.enabled = true;  // spatial tiles, each split in time
                    p.tile_size_w = p.tile_size_h = 32;
                    EXPECT_LE(test::max_abs_diff(vae.decode(kThreads, z, p, true, false, false, true), whole), 1e-6);
                }
            }
        }
    }
}

// Plans over frame counts, the settings' keys and their clamps.
TEST(VaeTemporalTiling, PlansAndSettings) {
    struct Case {
        int64_t T;
        int frames, overlap;
        int plan_overlap, stride;
        std::vector<std::pair<int64_t, int64_t>> tiles;
        const char* warning;
    };
    const Case cases[] = {
        {10, 4, 1, 1, 3, {{0, 4}, {3, 7}, {6, 10}}, nullptr},
        {11, 4, 1, 1, 3, {{0, 4}, {3, 7}, {6, 10}, {9, 11}}, nullptr},
        {3, 4, 5, 2, 2, {{0, 3}}, "is greater than or equal to total frames (3)"},
        {1, 4, 1, 0, 4, {{0, 1}}, nullptr},
        {5, 0, 0, 0, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, nullptr},
        {6, 3, -2, 0, 3, {{0, 3}, {3, 6}}, nullptr},
        {0, 4, 1, 0, 4, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.T << " frames " << c.frames << " overlap " << c.overlap);
        tavrin_test::LogCapture log;
        const VAETemporalTilePlan plan = plan_temporal_tiles(c.T, {c.frames, c.overlap});
        EXPECT_EQ(plan.overlap, c.plan_overlap);
        EXPECT_EQ(plan.stride, c.stride);
        ASSERT_EQ(plan.tiles.size(), c.tiles.size());
        for (size_t i = 0; i < plan.tiles.size(); ++i) {
            const VAETemporalTile& t = plan.tiles[i];
            EXPECT_EQ(t.start, c.tiles[i].first);
            EXPECT_EQ(t.end, c.tiles[i].second);
            EXPECT_EQ(t.is_first, i == 0);
            EXPECT_EQ(t.is_last, c.T <= t.start + plan.tile_frames);
            EXPECT_EQ(t.overlap, t.start + plan.tile_frames < c.T ? plan.overlap : 0);
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning));
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "adjusting values to avoid empty decode windows"));
        }
    }

    struct Args {
        const char* text;
        int frames, overlap;
        const char* warning;
    };
    const Args args[] = {
        {"temporal_tile_size=6, temporal_tile_overlap=x", 6, 1,
         "ignoring invalid VAE extra tiling arg 'temporal_tile_overlap=x'"},
        {"temporal_tile_frames=8; temporal_tile_frames=2", 2, 1, nullptr},
        {"temporal_tile_frames=-3, temporal_tile_overlap=-2, other=7", 1, 0, nullptr},
        {nullptr, 4, 1, nullptr},
    };
    for (const Args& a : args) {
        tavrin_test::LogCapture log;
        tavrin_tiling_params_t p{};
        p.extra_tiling_args = a.text;
        const VAETemporalTilingConfig config = parse_vae_extra_tiling_args(p, 4, 1);
        EXPECT_EQ(config.tile_frames, a.frames) << (a.text ? a.text : "null");
        EXPECT_EQ(config.overlap, a.overlap) << (a.text ? a.text : "null");
        if (a.warning != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, a.warning));
        }
    }
}

// The stateful decode joins the tiles' outputs end to end in time, in every channel and item; an
// empty tile output ends it with an error line, and outputs of other extents are refused.
TEST(VaeTemporalTiling, StatefulTilesJoinEndToEnd) {
    // Tile i gives i + 1 frames of [2, 1, F, 3, 2] holding 1000 i + 100 (c + 3 n) + 10 f + w.
    auto value = [](int64_t i, int64_t c, int64_t n, int64_t f, int64_t w) {
        return static_cast<float>(1000 * i + 100 * (c + 3 * n) + 10 * f + w);
    };
    auto tile_output = [&](int64_t i, int64_t width) {
        const int64_t F = i + 1;
        tavrin::Tensor<float> t({width, 1, F, 3, 2});
        for (int64_t n = 0; n < 2; ++n) {
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t f = 0; f < F; ++f) {
                    for (int64_t w = 0; w < width; ++w) {
                        t.values()[static_cast<size_t>(((n * 3 + c) * F + f) * width + w)] = value(i, c, n, f, w);
                    }
                }
            }
        }
        return t;
    };
    const VAETemporalTilePlan plan = plan_temporal_tiles(9, {3, 0});
    ASSERT_EQ(plan.tiles.size(), 3u);
    const tavrin::Tensor<float> joined = run_stateful_temporal_tiles(
        "Test VAE", plan, [&](const VAETemporalTile& tile) { return tile_output(tile.index, 2); });
    ASSERT_EQ(joined.shape(), (tavrin::Shape{2, 1, 6, 3, 2}));
    const int64_t tile_of[] = {0, 1, 1, 2, 2, 2}, start_of[] = {0, 1, 3};
    for (int64_t n = 0; n < 2; ++n) {
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t t = 0; t < 6; ++t) {
                for (int64_t w = 0; w < 2; ++w) {
                    const int64_t i = tile_of[t], f = t - start_of[i];
                    EXPECT_EQ(joined.values()[static_cast<size_t>(((n * 3 + c) * 6 + t) * 2 + w)], value(i, c, n, f, w))
                        << n << " " << c << " " << t << " " << w;
                }
            }
        }
    }
    {
        tavrin_test::LogCapture log;
        EXPECT_TRUE(run_stateful_temporal_tiles("Test VAE", plan, [&](const VAETemporalTile& tile) {
                        return tile.index == 1 ? tavrin::Tensor<float>() : tile_output(tile.index, 2);
                    }).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "Test VAE: temporal tile 2/3 failed"));
    }
    EXPECT_ANY_THROW(run_stateful_temporal_tiles("Test VAE", plan, [&](const VAETemporalTile& tile) {
        return tile_output(tile.index, tile.index == 2 ? 3 : 2);
    }));
}

// Whole decodes when tiling in time does not apply, the overlap an upsampling decoder needs, and
// the stitching's refusals.
TEST(VaeTemporalTiling, FallbacksAndRefusals) {
    test::VaeTestEnv env;
    {
        TemporalLerpVAE vae(env.cpu.get(), 4, /*decode_support=*/false);
        tavrin_test::LogCapture log;
        vae.decode(kThreads, ramp({2, 2, 6, 1, 1}, 0, 1), temporal("temporal_tile_frames=2"), true, false, false, true);
        EXPECT_EQ(vae.calls, (std::vector<int64_t>{6}));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "lerp does not support temporal tiling for decode"));
    }
    {
        TemporalLerpVAE vae(env.cpu.get(), 4);
        for (const tavrin::Shape& shape : {tavrin::Shape{2, 2, 6, 1}, tavrin::Shape{2, 2, 1, 1, 1}}) {
            vae.calls.clear();
            vae.decode(kThreads, tavrin::Tensor<float>(shape), temporal("temporal_tile_frames=2"), true, false, false,
                       true);
            EXPECT_EQ(vae.calls.size(), 1u) << "a 4-D latent or a single frame is decoded whole";
        }
        tavrin_test::LogCapture log;
        vae.calls.clear();
        const tavrin::Tensor<float> z = ramp({2, 2, 10, 1, 1}, 0, 1);
        const tavrin::Tensor<float> out = vae.decode(
            kThreads, z, temporal("temporal_tile_frames=4, temporal_tile_overlap=0"), true, false, false, true);
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_WARN, "lerp temporal decode requires at least one overlapping latent frame"));
        EXPECT_EQ(vae.calls, (std::vector<int64_t>{4, 4, 4}));
        EXPECT_LE(test::max_abs_diff(out, vae.decode(kThreads, z, {}, true, false, false, true)), 1e-6);
    }
    {
        TemporalLerpVAE vae(env.cpu.get(), 4);
        vae.output_frame_offset = 0;  // a tile one frame short
        tavrin_test::LogCapture log;
        EXPECT_TRUE(vae.decode(kThreads, ramp({2, 2, 6, 1, 1}, 0, 1), temporal("temporal_tile_frames=3"), true, false,
                               false, true)
                        .empty());
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_ERROR, "unexpected temporal tile output shape: expected 9 frames, got 8"));
    }
    {
        // Single-frame windows of a decoder that grows time leave frames between them uncovered.
        tavrin_test::LogCapture log;
        const VAETemporalTilePlan plan = plan_temporal_tiles(3, {1, 0});
        const tavrin::Tensor<float> out =
            run_temporal_tiles(tavrin::Tensor<float>({1, 1, 3, 1, 1}), plan, 2,
                               [](const tavrin::Tensor<float>& x, const VAETemporalTile&) { return x; });
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "temporal tiling left output frame 1 uncovered"));
    }
}

// Space to depth and back: channel c*p*p + oy*p + ox holds pixel (ox, oy) of each p x p patch
// (torch's pixel_unshuffle order); the two are inverses; p = 1 is the tensor itself.
TEST(PatchHelpers, PatchifyOrderAndRoundTrip) {
    test::GraphHarness h;
    std::vector<float> v(16);
    for (int i = 0; i < 16; ++i) {
        v[static_cast<size_t>(i)] = static_cast<float>(i);
    }
    ggml_tensor* x = h.input(v, 4, 4, 1, 1);
    EXPECT_EQ(patchify(h.ctx(), x, 1), x);
    EXPECT_EQ(unpatchify(h.ctx(), x, 1), x);
    ggml_tensor* p = patchify(h.ctx(), x, 2);
    EXPECT_EQ(p->ne[0], 2);
    EXPECT_EQ(p->ne[2], 4);
    // Channels: top-left, top-right, bottom-left, bottom-right of each 2x2 patch.
    EXPECT_EQ(h.compute(p), (std::vector<float>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));

    h.reset();
    std::vector<float> w(6 * 4 * 18 * 2);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<float>(i);
    }
    ggml_tensor* y = h.input(w, 6, 4, 18, 2);
    ggml_tensor* back = unpatchify(h.ctx(), patchify(h.ctx(), y, 2), 2);
    EXPECT_EQ(h.compute(back), w);
    h.reset();
    y = h.input(w, 6, 4, 18, 2);
    EXPECT_EQ(h.compute(patchify(h.ctx(), unpatchify(h.ctx(), y, 3), 3)), w);
}

// Pixels per latent unit, against the published per-version table: 1 for the pixel-space versions,
// 16 and 32 for the coarser autoencoders, 8 for every other version and for values past the table.
TEST(VaeScaleFactor, PerVersionTable) {
    const std::set<int> one = {20, 35, 41, 48, 53, 54};
    const std::set<int> sixteen = {23, 28, 29, 31, 32, 34, 39, 40, 44, 45, 47, 49, 55, 56};
    for (int v = 0; v <= VERSION_COUNT + 5; ++v) {
        const int want = one.count(v) != 0 ? 1 : sixteen.count(v) != 0 ? 16 : v == 33 ? 32 : 8;
        EXPECT_EQ(vae_spatial_scale_factor(v), want) << v;
    }
    EXPECT_EQ(vae_spatial_scale_factor(-1), 8);
    EXPECT_EQ(vae_spatial_scale_factor(VERSION_MING_IMAGE), 8);
    EXPECT_EQ(vae_spatial_scale_factor(VERSION_IRIS_3B), 1);
}

}  // namespace
