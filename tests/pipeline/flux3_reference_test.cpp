// Flux.3 Image Klein end to end on a fixed text context: a tiny flow-map transformer
// in the original single-file layout and a FLUX.2-style autoencoder in the diffusers layout
// (tools/models/make_flux_llm_references.py --forms flux3), the product's Flux3Runner behind a
// conditioner double that returns the context; diffusers' Flux.3 step-distilled modular pipeline
// got the same context as prompt_embeds, the same sigmas and seed. Every step's target timestep is
// the next sigma on both sides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "model/diffusion/flux3.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;
using tiny_reference::floats;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

// Writes both model files with random weights, swaps in builders for the tiny transformer and
// autoencoder, creates the engine context through the C entry points and generates one 64 x 64
// image. The recorded latent and the image bytes are then compared with the stored reference. The
// latent check is the stricter one, since it sees differences that decoding and rounding to bytes
// would hide.
TEST(Flux3Reference, FlowMapOnAFixedContextMatchesTheModularPipeline) {
    tavrin_test::LogCapture log;
    // The process id keeps test programs running at the same time out of each other's model files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-flux3-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string transformer = (dir / "flux3_transformer.safetensors").string();
    const std::string vae_file = (dir / "flux3_vae.safetensors").string();
    test::write_random_model(kFixtures + "models/flux3_transformer.manifest.json.gz", transformer);
    test::write_random_model(kFixtures + "models/flux3_vae.manifest.json.gz", vae_file);
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "flux3_txt2img.npz");
    refimg::NpyArray context, image, latent;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "context", context));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_TRUE(refimg::read_npz_entry(npz, "latent", latent));
    ASSERT_EQ(context.shape, (std::vector<int64_t>{1, 24, 64}));
    // The tensor lists its dimensions innermost first, the reverse of the array's shape: {1, 24,
    // 64} becomes {64, 24, 1}. The floats keep their order, so each of the 24 rows stays a
    // contiguous run of 64 values.
    const tavrin::Tensor<float> fixed({64, 24, 1}, floats(context));

    // The setter hands back the builder it replaces, which is kept so that it can be put back. The
    // lambda holds fixed by reference, so fixed must outlive every call of the builder.
    const mb::CoreBuilder old_core = mb::set_core_builder(
        VERSION_FLUX3_IMAGE_KLEIN, [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
            auto runner = std::make_shared<tavrin::flux3::Flux3Runner>(dm, *c.tensor_storage_map,
                                                                       "model.diffusion_model", c.model_manager);
            // Checked before out is touched, so a runner that failed to initialise is never handed
            // over.
            if (!runner->init_ok()) {
                throw std::runtime_error(runner->init_error());
            }
            out.conditioner = std::make_shared<FixedContext>(fixed);
            out.diffusion = std::move(runner);
        });
    // Filled when the builder below runs. Sharing ownership with the engine lets the test read the
    // recorded latent after generation.
    std::shared_ptr<RecordingAutoencoder> vae;
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::kl, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
            // The base width times the multipliers gives levels of 64, 64, 128 and 128 channels,
            // which have to fit the shapes in the generated file.
            config.ch = 64;
            config.ch_mult = {1, 1, 2, 2};
            vae = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                         args.version, c.model_manager, config);
            return vae;
        });
    const TavrinVersion old_version = mb::set_version_override(VERSION_FLUX3_IMAGE_KLEIN);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.vae_path = vae_file.c_str();
    params.n_threads = 1;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    // The overrides are undone before the assertion on ctx: a fatal assertion returns from the
    // test at once and would leave them in place for later tests in the same process.
    mb::set_version_override(old_version);
    mb::set_core_builder(VERSION_FLUX3_IMAGE_KLEIN, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    ASSERT_NE(ctx, nullptr) << log.dump();

    // Five sigmas make four steps, from 1.0 to 0.75 and so on down to 0.0.
    const nlohmann::json req = {{"prompt", "any prompt: the context is fixed"},
                                {"negative_prompt", ""},
                                {"width", 64},
                                {"height", 64},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
    ASSERT_EQ(count, 1);
    // The pixels are copied out because the next call frees the images.
    const std::vector<uint8_t> got(images[0].data, images[0].data + 64 * 64 * 3);
    free_tavrin_images(images, count);
    const std::vector<float> want = floats(latent);
    // Still null if the autoencoder builder never ran, so this comes before the first dereference.
    ASSERT_NE(vae, nullptr);
    ASSERT_EQ(vae->last_latent.numel(), (int64_t)want.size());
    const float worst = tiny_reference::max_abs_diff(vae->last_latent.values(), want);
    // The spread of the reference scales the latent bound: a range of 9.9 allows a largest error
    // of 0.0099.
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const double agreement = refimg::psnr(got, image.data);
    std::printf("flux3: latent within %.3g of a range %.3g, image %.1f dB\n", worst, *hi - *lo, agreement);
    // Measured 2.6e-6 of a range of 9.9 and 86 dB.
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
    // For bytes with a peak of 255, 40 dB is a root mean square error of about 2.55 levels.
    EXPECT_GE(agreement, 40.0);
    free_tavrin_ctx(ctx);
    // With an error code, a failed removal does not throw and so cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
