// The KL autoencoder against diffusers: AutoencoderKL at SD 1.x's layout (widths 32/32/64/64) read
// from the diffusers file and from the single-file layout, and AutoencoderKLFlux2 (narrower decoder,
// 2x2 patching, batch-norm statistics) through the steps of diffusers' Flux2Pipeline. References:
// tools/fixtures/make_vae_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tensor/tensor_arith.h"
#include "model/vae/auto_encoder_kl.h"
#include "runtime/rng.h"
#include "tavrin.h"
#include "common/log_capture.h"
#include "vae_test_support.h"

namespace {

using test::ModelFile;
using test::reference;
using test::relative_rms;

constexpr int kThreads = 2;

AutoEncoderKLConfig tiny_sd1() {
    AutoEncoderKLConfig c = AutoEncoderKLConfig::for_version(VERSION_SD1);
    c.ch = 32;
    c.ch_mult = {1, 1, 2, 2};
    return c;
}

// Both layouts, through the loader and name conversion: moments, the sampled latent (the "cpu"
// generator is PyTorch's CPU stream, so the draw equals latent_dist.sample) and the decoded image.
TEST(AutoEncoderKL, MatchesDiffusersInBothFileLayouts) {
    struct Layout {
        const char* label;
        const char* file;
        const char* prefix;
        bool linear_attention;  // diffusers stores the attention projections as linear layers
    };
    const Layout layouts[] = {
        {"kl_sd1/diffusers", "vae/diffusion_pytorch_model.safetensors", "vae.", true},
        {"kl_sd1/single_file", "model.safetensors", "", false},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.label);
        test::VaeTestEnv env;
        ModelFile file(l.label, l.file, l.prefix, VERSION_SD1);
        AutoEncoderKL vae(env.cpu.get(), file.catalog, "first_stage_model", VERSION_SD1, env.manager, tiny_sd1());
        ASSERT_TRUE(vae.init_ok);
        EXPECT_EQ(vae.use_linear_projection, l.linear_attention);
        EXPECT_EQ(vae.decoder_ch, 32);
        file.load_weights(vae, *env.manager, env.cpu.get());

        const tavrin::Tensor<float> image = reference("kl_sd1:image");
        const tavrin::Tensor<float> moments = vae.encode(kThreads, image, tavrin_tiling_params_t{}, false, false);
        EXPECT_EQ(moments.shape(), (tavrin::Shape{6, 5, 8, 1}));
        EXPECT_LT(relative_rms(moments, reference("kl_sd1:moments")), 1e-5);
        EXPECT_EQ(vae.get_encoder_output_channels(3), 8);

        std::shared_ptr<RNG> rng = create_rng(CPU_RNG);
        rng->manual_seed(1234);
        const tavrin::Tensor<float> sample = vae.encoder_output_to_latents(moments, rng);
        EXPECT_LT(relative_rms(sample, reference("kl_sd1:sample")), 1e-5);

        const tavrin::Tensor<float> raw = vae._compute(kThreads, reference("kl_sd1:latent"), true);
        const tavrin::Tensor<float> expected = reference("kl_sd1:decoded");
        EXPECT_LT(relative_rms(raw, expected), 1e-5);
        // The flow's pixels are the same, mapped to [0, 1].
        const tavrin::Tensor<float> pixels =
            vae.decode(kThreads, reference("kl_sd1:latent"), tavrin_tiling_params_t{}, false, false, false, true);
        ASSERT_EQ(pixels.shape(), expected.shape());
        for (size_t i = 0; i < pixels.values().size(); ++i) {
            ASSERT_NEAR(pixels.values()[i], std::clamp((expected.values()[i] + 1.0f) / 2.0f, 0.0f, 1.0f), 1e-4) << i;
        }

        // A convolution scale keeps half-precision products in range and is undone on the output.
        vae.set_conv2d_scale(1.0f / 32.0f);
        EXPECT_LT(relative_rms(vae._compute(kThreads, reference("kl_sd1:latent"), true), expected), 1e-5);
        EXPECT_LT(relative_rms(vae.encode(kThreads, image, {}, false, false), reference("kl_sd1:moments")), 1e-5);
    }
}

// FLUX.2: the decoder is narrower than the encoder (read from decoder.conv_in.weight), the encode
// graph returns the 2x2-patched mean, the latent conversions use the batch-norm statistics.
TEST(AutoEncoderKL, Flux2PatchingAndStatisticsMatchTheFlux2Pipeline) {
    test::VaeTestEnv env;
    ModelFile file("kl_flux2/diffusers", "vae/diffusion_pytorch_model.safetensors", "vae.", VERSION_FLUX2);
    AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(VERSION_FLUX2);
    config.ch = 64;
    config.ch_mult = {1, 1, 2, 2};
    AutoEncoderKL vae(env.cpu.get(), file.catalog, "first_stage_model", VERSION_FLUX2, env.manager, config);
    ASSERT_TRUE(vae.init_ok);
    EXPECT_EQ(vae.decoder_ch, 32);
    file.load_weights(vae, *env.manager, env.cpu.get());
    EXPECT_EQ(vae.get_encoder_output_channels(3), 128);

    const tavrin::Tensor<float> encoded = vae.encode(kThreads, reference("kl_flux2:image"), {}, false, false);
    EXPECT_EQ(encoded.shape(), (tavrin::Shape{4, 3, 128, 1}));
    EXPECT_LT(relative_rms(encoded, reference("kl_flux2:encoded")), 1e-5);
    const tavrin::Tensor<float> latents = vae.vae_to_diffusion_latents(vae.encoder_output_to_latents(encoded, nullptr));
    EXPECT_LT(relative_rms(latents, reference("kl_flux2:latents")), 1e-5);

    const tavrin::Tensor<float> z = vae.diffusion_to_vae_latents(reference("kl_flux2:latent"));
    EXPECT_LT(relative_rms(vae._compute(kThreads, z, true), reference("kl_flux2:decoded")), 1e-5);
}

// Statistics that cannot be used fail the conversion with the channel named; a variance of 0 is
// accepted (the epsilon keeps the deviation positive). SeFi-Image (a FLUX.2-autoencoder version)
// decodes channels 16..143 of its 144-channel latent.
TEST(AutoEncoderKL, Flux2StatisticsAreChecked) {
    test::VaeTestEnv env;
    const tavrin::Tensor<float> x = tavrin::Tensor<float>::filled({1, 1, 128, 1}, 1.0f);
    {
        AutoEncoderKL unplaced(env.cpu.get(), TensorStorageMap{}, "first_stage_model", VERSION_FLUX2, nullptr);
        tavrin_test::LogCapture log;
        EXPECT_TRUE(unplaced.vae_to_diffusion_latents(x).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "FLUX.2 VAE batch normalization statistics are not loaded"));
    }
    AutoEncoderKL vae(env.cpu.get(), TensorStorageMap{}, "first_stage_model", VERSION_SEFI_IMAGE, env.manager);
    {
        tavrin_test::LogCapture log;  // the manager does not hold them
        EXPECT_TRUE(vae.vae_to_diffusion_latents(x).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "failed to load FLUX.2 VAE batch normalization statistics"));
    }
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    ASSERT_TRUE(params.count("first_stage_model.bn.running_mean"));
    ASSERT_TRUE(params.count("first_stage_model.bn.running_var"));
    ASSERT_TRUE(env.manager->add_params({vae.running_mean, vae.running_var}, env.cpu.get()));
    std::vector<float> mean(128, 0.5f), var(128, 0.0f);
    ggml_backend_tensor_set(vae.running_mean, mean.data(), 0, 128 * sizeof(float));
    ggml_backend_tensor_set(vae.running_var, var.data(), 0, 128 * sizeof(float));
    const tavrin::Tensor<float> y = vae.vae_to_diffusion_latents(x);
    ASSERT_FALSE(y.empty());
    EXPECT_NEAR(y.values()[0], 0.5f / 0.01f, 1e-3f);  // (1 - 0.5) / sqrt(0 + 1e-4)
    {
        // ERNIE-Image decodes with the epsilon ErnieImagePipeline uses, 1e-5.
        AutoEncoderKL ernie(env.cpu.get(), TensorStorageMap{}, "first_stage_model", VERSION_ERNIE_IMAGE, env.manager);
        ASSERT_TRUE(env.manager->add_params({ernie.running_mean, ernie.running_var}, env.cpu.get()));
        ggml_backend_tensor_set(ernie.running_mean, mean.data(), 0, 128 * sizeof(float));
        ggml_backend_tensor_set(ernie.running_var, var.data(), 0, 128 * sizeof(float));
        const tavrin::Tensor<float> e = ernie.vae_to_diffusion_latents(x);
        ASSERT_FALSE(e.empty());
        EXPECT_NEAR(e.values()[0], 0.5f / std::sqrt(1e-5f), 1e-2f);
    }
    tavrin::Tensor<float> sefi({1, 1, 144, 1});
    for (int c = 0; c < 144; ++c) {
        sefi.values()[static_cast<size_t>(c)] = static_cast<float>(c);
    }
    const tavrin::Tensor<float> image_part = vae.diffusion_to_vae_latents(sefi);
    ASSERT_EQ(image_part.shape(), (tavrin::Shape{1, 1, 128, 1}));
    EXPECT_NEAR(image_part.values()[0], 16.0f * 0.01f + 0.5f, 1e-5f);
    EXPECT_NEAR(image_part.values()[127], 143.0f * 0.01f + 0.5f, 1e-5f);

    var[7] = -1.0f;
    ggml_backend_tensor_set(vae.running_var, var.data(), 0, 128 * sizeof(float));
    tavrin_test::LogCapture log;
    EXPECT_TRUE(vae.vae_to_diffusion_latents(x).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "invalid FLUX.2 VAE batch normalization statistics at channel 7"));
    EXPECT_TRUE(vae.diffusion_to_vae_latents(tavrin::Tensor<float>({1, 1, 128, 1})).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "144 channels"));
}

// Ideogram4Pipeline denormalises its latent in token order: the packed channel 4 a + 2 ph + pw (the
// FLUX.2 autoencoder's) takes statistic a + 32 (2 ph + pw); FLUX.2 itself reads statistic c.
TEST(AutoEncoderKL, Ideogram4ReadsTheFlux2StatisticsInTokenOrder) {
    test::VaeTestEnv env;
    for (TavrinVersion version : {VERSION_FLUX2, VERSION_IDEOGRAM4}) {
        SCOPED_TRACE(model_version_to_str[version]);
        AutoEncoderKL vae(env.cpu.get(), TensorStorageMap{}, "first_stage_model", version, env.manager);
        ASSERT_TRUE(env.manager->add_params({vae.running_mean, vae.running_var}, env.cpu.get()));
        std::vector<float> mean(128), var(128, 0.0f);
        for (int f = 0; f < 128; ++f) {
            mean[static_cast<size_t>(f)] = static_cast<float>(f);
        }
        ggml_backend_tensor_set(vae.running_mean, mean.data(), 0, 128 * sizeof(float));
        ggml_backend_tensor_set(vae.running_var, var.data(), 0, 128 * sizeof(float));
        const tavrin::Tensor<float> z = vae.diffusion_to_vae_latents(tavrin::Tensor<float>({1, 1, 128, 1}));
        ASSERT_EQ(z.numel(), 128);
        for (int c : {0, 1, 3, 4, 5, 127}) {
            const float want = version == VERSION_IDEOGRAM4 ? static_cast<float>(32 * (c % 4) + c / 4) : c;
            EXPECT_EQ(z.values()[static_cast<size_t>(c)], want) << "channel " << c;
        }
    }
}

// Latent space per version: published scaling and shift factors of the families' autoencoders,
// with latent channels and quantisation layers; the conversions invert each other.
TEST(AutoEncoderKL, VersionTable) {
    struct Case {
        TavrinVersion version;
        float scale, shift;
        int z_channels;
        bool quant;
    };
    const Case cases[] = {
        {VERSION_SD1, 0.18215f, 0.0f, 4, true},      {VERSION_SD2, 0.18215f, 0.0f, 4, true},
        {VERSION_SDXL, 0.13025f, 0.0f, 4, true},     {VERSION_PIXART, 0.13025f, 0.0f, 4, true},
        {VERSION_SVD, 1.0f, 0.0f, 4, true},          {VERSION_SD3, 1.5305f, 0.0609f, 16, false},
        {VERSION_FLUX, 0.3611f, 0.1159f, 16, false}, {VERSION_Z_IMAGE, 0.3611f, 0.1159f, 16, false},
        {VERSION_QWEN_IMAGE, 1.0f, 0.0f, 16, false}, {VERSION_FLUX2, 1.0f, 0.0f, 32, true},
        {VERSION_MOSS_IMAGE, 1.0f, 0.0f, 32, true},
    };
    test::VaeTestEnv env;
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.version]);
        AutoEncoderKL vae(env.cpu.get(), TensorStorageMap{}, "first_stage_model", c.version, env.manager);
        EXPECT_EQ(vae.scale_factor, c.scale);
        EXPECT_EQ(vae.shift_factor, c.shift);
        EXPECT_EQ(vae.ae->config.z_channels, c.z_channels);
        EXPECT_EQ(vae.ae->config.use_quant, c.quant);
        if (tavrin_version_uses_flux2_vae(c.version)) {
            continue;
        }
        const tavrin::Tensor<float> x({2, 1, 1, 1}, {0.25f, -2.0f});
        const tavrin::Tensor<float> d = vae.vae_to_diffusion_latents(x);
        EXPECT_FLOAT_EQ(d.values()[1], (-2.0f - c.shift) * c.scale);
        EXPECT_NEAR(vae.diffusion_to_vae_latents(d).values()[0], 0.25f, 1e-6f);
    }
}

// Instruct-Pix2Pix takes the mean of the moments: no draw from the generator.
TEST(AutoEncoderKL, Pix2PixLatentIsTheMean) {
    test::VaeTestEnv env;
    AutoEncoderKL pix2pix(env.cpu.get(), TensorStorageMap{}, "first_stage_model", VERSION_SD1_PIX2PIX, env.manager);
    tavrin::Tensor<float> moments({1, 1, 8, 1}, {1, 2, 3, 4, 9, 9, 9, 9});
    EXPECT_EQ(pix2pix.encoder_output_to_latents(moments, nullptr).values(), (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
