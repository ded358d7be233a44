// The tiny autoencoders: the image one against diffusers.AutoencoderTiny (TAESD layout), the video
// one against a torch module written from its description (default layout, and the LTX layout with
// 4x4 patches and time x8), both read from files through the loader. References:
// tools/fixtures/make_vae_fixtures.py. Convolution weights are F16 in these files and in the
// blocks, so the tolerances allow for half-precision products.
#include <gtest/gtest.h>

#include "model/vae/tae.h"
#include "vae_test_support.h"

namespace {

using test::ModelFile;
using test::reference;
using test::relative_rms;

constexpr int kThreads = 2;

TEST(TinyImageAutoEncoder, MatchesDiffusersAutoencoderTiny) {
    test::VaeTestEnv env;
    ModelFile file("taesd/diffusers", "taesd/diffusion_pytorch_model.safetensors", "tae.", VERSION_SD1);
    TinyImageAutoEncoder tae(env.cpu.get(), file.catalog, false, VERSION_SD1, env.manager);
    ASSERT_TRUE(tae.init_ok);
    file.load_weights(tae, *env.manager, env.cpu.get());
    EXPECT_EQ(tae.get_encoder_output_channels(3), 4);

    // Pixels in [0, 1] go in as they are and come out unclamped (no remap in the tiny autoencoders).
    const tavrin::Tensor<float> latents = tae.encode(kThreads, reference("taesd:image"), {}, false, false);
    EXPECT_LT(relative_rms(latents, reference("taesd:latents")), 3e-3);
    const tavrin::Tensor<float> image = tae.decode(kThreads, reference("taesd:latent"), {}, false, false, false, false);
    EXPECT_LT(relative_rms(image, reference("taesd:decoded")), 3e-3);

    // A preview decoder has no encoder weights.
    TinyImageAutoEncoder preview(env.cpu.get(), file.catalog, true, VERSION_SD1, env.manager);
    std::map<std::string, ggml_tensor*> params;
    preview.get_param_tensors(params);
    EXPECT_TRUE(params.count("tae.decoder.layers.0.weight"));
    for (const auto& [name, t] : params) {
        EXPECT_EQ(name.rfind("tae.encoder.", 0), std::string::npos) << name;
    }
}

// Latent channels and the folded layouts per version.
TEST(TinyImageAutoEncoder, LayoutByVersion) {
    struct Case {
        TavrinVersion version;
        int channels;
        bool patched_latents, patched_pixels;
    };
    const Case cases[] = {
        {VERSION_SD1, 4, false, false},
        {VERSION_SDXL, 4, false, false},
        {VERSION_SD3, 16, false, false},
        {VERSION_FLUX, 16, false, false},
        {VERSION_PIXART, 4, false, false},
        {VERSION_Z_IMAGE_L2P, 16, false, false},
        {VERSION_FLUX2, 32, true, false},
        {VERSION_MOSS_IMAGE, 32, true, false},
        {VERSION_QWEN_IMAGE_2_1, 64, false, true},
    };
    for (const Case& c : cases) {
        const TAESDLayout l = TAESDLayout::for_version(c.version);
        EXPECT_EQ(l.latent_channels, c.channels) << c.version;
        EXPECT_EQ(l.patched_latents, c.patched_latents) << c.version;
        EXPECT_EQ(l.patched_pixels, c.patched_pixels) << c.version;
    }
}

// Video in [W, H, T, C]: 5 frames encode to 2 latent frames (padded with the last frame to 8);
// 2 latent frames decode to 4 * (2 - 1) + 1 = 5 frames. The LTX layout unfolds 4x4 patches and
// grows time by 8: 2 latent frames of 2x1 give 9 frames of 64x32.
TEST(TinyVideoAutoEncoder, MatchesTheTorchModule) {
    struct Case {
        const char* label;
        TavrinVersion version;
        bool decode_only;
        int time_scale;
    };
    const Case cases[] = {
        {"taehv", VERSION_WAN2, false, 4},
        {"taehv_ltx", VERSION_LTXAV, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::VaeTestEnv env;
        ModelFile file(std::string(c.label) + "/file", "taehv.safetensors", "tae.", c.version);
        TinyVideoAutoEncoder tae(env.cpu.get(), file.catalog, "decoder", c.decode_only, c.version, env.manager);
        ASSERT_TRUE(tae.init_ok);
        EXPECT_FALSE(tae.wide_decoder);
        EXPECT_EQ(tae.temporal_output_scale(VAETemporalDirection::DECODE), c.time_scale);
        file.load_weights(tae, *env.manager, env.cpu.get());

        const std::string label = c.label;
        const tavrin::Tensor<float> decoded =
            tae.decode(kThreads, reference(label + ":latent", 5), {}, true, false, false, false);
        EXPECT_LT(relative_rms(decoded, reference(label + ":decoded", 5)), 3e-3);
        if (!c.decode_only) {
            const tavrin::Tensor<float> encoded =
                tae.encode(kThreads, reference(label + ":video", 5), {}, false, false);
            EXPECT_LT(relative_rms(encoded, reference(label + ":encoded", 5)), 3e-3);
        }
    }
}

// Per-version layouts: latent channels, patch size, time scales; MiniMax-H3 decodes whole.
TEST(TinyVideoAutoEncoder, LayoutByVersion) {
    struct Case {
        TavrinVersion version;
        int channels, patch, up, down;
    };
    const Case cases[] = {
        {VERSION_WAN2, 16, 1, 4, 4},          {VERSION_QWEN_IMAGE, 16, 1, 4, 4}, {VERSION_WAN2_2_TI2V, 48, 2, 4, 4},
        {VERSION_HUNYUAN_VIDEO, 32, 2, 4, 4}, {VERSION_LTXAV, 128, 4, 8, 8},     {VERSION_MINIMAX_H3, 24, 2, 4, 4},
    };
    for (const Case& c : cases) {
        const TAEHVLayout l = TAEHVLayout::for_version(c.version);
        EXPECT_EQ(l.latent_channels, c.channels) << c.version;
        EXPECT_EQ(l.patch_size, c.patch) << c.version;
        EXPECT_EQ(l.time_upscale(), c.up) << c.version;
        EXPECT_EQ(l.time_downscale(), c.down) << c.version;
    }
    test::VaeTestEnv env;
    TinyVideoAutoEncoder minimax(env.cpu.get(), TensorStorageMap{}, "decoder", true, VERSION_MINIMAX_H3, env.manager);
    EXPECT_FALSE(minimax.supports_temporal_tiling(VAETemporalDirection::DECODE));
    TinyVideoAutoEncoder wan(env.cpu.get(), TensorStorageMap{}, "decoder", true, VERSION_WAN2_2_TI2V, env.manager);
    EXPECT_TRUE(wan.supports_temporal_tiling(VAETemporalDirection::DECODE));
}

}  // namespace
