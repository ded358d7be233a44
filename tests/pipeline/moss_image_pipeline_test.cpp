// MOSS-Image end to end through the C entry points with the product's version detection and the
// row's networks (build_moss_image_networks): tiny transformers in the users' split q/k/v layout
// (tools/fixtures/make_moss_image_fixtures.py), a conditioner double whose features follow the
// prompt (the real one needs the user's Qwen3.5 tokenizer file), and the tiny FLUX.2 autoencoder. A
// reference-guided image with guidance is finite and the reference changes it; with a high-noise
// transformer, "high_noise_steps" hands the first steps to it through the sampling driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "model/diffusion/moss_image.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_moss_image.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingAutoencoder;

// Writes the random-weight model files into a temporary folder and removes the folder on
// destruction. `dir` has to stay declared first, because the path members below are initialized
// from it. The process id in the folder name keeps test processes that run at the same time apart.
struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-moss-image-e2e-" + std::to_string(::getpid()));
    std::string transformer = (dir / "moss_image.safetensors").string();
    std::string high_noise = (dir / "moss_image_high.safetensors").string();
    std::string vae = (dir / "flux2_vae.safetensors").string();
    Files() {
        std::filesystem::create_directories(dir);
        const std::string fixtures = std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/";
        test::write_random_model(fixtures + "moss_image_e2e.manifest.json.gz", transformer);
        test::write_random_model(fixtures + "moss_image_e2e_high.manifest.json.gz", high_noise);
        test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", vae);
    }
    ~Files() {
        // With an error code, a failed removal does not throw; an exception leaving a destructor
        // would end the test process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Text features [32, 4] that follow the prompt's characters.
class PromptFeatures : public Conditioner {
public:
    // Fills 128 values, repeating the prompt's characters as often as needed. An empty prompt is
    // read as spaces, which avoids a modulo by zero and still gives the negative prompt features
    // of its own: the first value is sin(0.05 * 32) = sin(1.6) for it and sin(0.05 * 97) =
    // sin(4.85) for a prompt starting with 'a'.
    TavrinCondition get_learned_condition(int, const ConditionerParams& p) override {
        std::vector<float> v(32 * 4);
        for (size_t i = 0; i < v.size(); ++i) {
            const char ch = p.text.empty() ? ' ' : p.text[i % p.text.size()];
            v[i] = std::sin(0.37f * (float)i + 0.05f * (float)ch);
        }
        TavrinCondition c;
        c.c_crossattn = tavrin::Tensor<float>({32, 4}, std::move(v));
        return c;
    }
};

// A context on the temporary files, with handles to the networks and the autoencoder it was built
// from. The core builder captures `this` and stays installed until the destructor, so an Engine
// must not be moved or copied, and two must not overlap.
struct Engine {
    tavrin_test::LogCapture log;
    Files files;
    std::shared_ptr<RecordingAutoencoder> vae;
    mb::CoreRunners runners;
    tavrin_ctx_t* ctx = nullptr;
    mb::CoreBuilder old_core;

    explicit Engine(bool with_high_noise) {
        // Setting a builder returns the previous one, which is kept so that it can be put back.
        const mb::VAEBuilder old_vae =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                // These reduced widths have to agree with the tensor shapes in the autoencoder
                // file that `Files` writes.
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                vae = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                             args.version, c.model_manager, config);
                return vae;
            });
        old_core = mb::set_core_builder(VERSION_MOSS_IMAGE,
                                        [this](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                                            // The networks come first, then the conditioner double
                                            // takes its place in `out`. The copy into `runners` is
                                            // last, so it shares ownership of the finished set and
                                            // the tests can inspect the very objects the context
                                            // runs.
                                            mb::build_moss_image_networks(c, out);
                                            out.conditioner = std::make_shared<PromptFeatures>();
                                            runners = out;
                                        });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = files.transformer.c_str();
        if (with_high_noise) {
            params.high_noise_diffusion_model_path = files.high_noise.c_str();
        }
        params.vae_path = files.vae.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx = new_tavrin_ctx(&params);
        // The autoencoder is built while the context is created, so the override can end here,
        // also when creation returned null.
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    }
    ~Engine() {
        // The context is freed in the destructor body, before the members go, so the files and the
        // log outlive it. It is null when creation failed and the test stopped at its first
        // assertion.
        if (ctx != nullptr) {
            free_tavrin_ctx(ctx);
        }
        mb::set_core_builder(VERSION_MOSS_IMAGE, old_core);
    }
    tavrin::moss_image::MOSSImageRunner* runner(bool high) const {
        // Gives null when the slot is empty, as the high-noise one is without its file, and also
        // when it holds another type of runner.
        return dynamic_cast<tavrin::moss_image::MOSSImageRunner*>(high ? runners.high_noise_diffusion.get()
                                                                       : runners.diffusion.get());
    }

    // 64 x 48 pixels: a 4 x 3 latent of 128 channels; guidance 3 with the empty negative prompt.
    std::vector<uint8_t> draw(const char* prompt, const std::vector<uint8_t>* reference, const char* extra = "") {
        // Four sigmas bound three steps: 1.0 to 0.6, 0.6 to 0.3 and 0.3 to 0.0. The fixed seed
        // makes images of different calls comparable.
        const nlohmann::json req = {
            {"prompt", prompt},      {"negative_prompt", ""},         {"width", 64}, {"height", 48}, {"seed", 7},
            {"guidance_scale", 3.0}, {"sigmas", {1.0, 0.6, 0.3, 0.0}}};
        tavrin_test::ReferenceRequest request(req);
        // The image struct takes a mutable pointer, hence the cast. `ref` has to live until
        // generate_image returns, since the request only points to it.
        tavrin_image_t ref{32, 32, 3, reference != nullptr ? const_cast<uint8_t*>(reference->data()) : nullptr};
        if (reference != nullptr) {
            request.params.ref_images = &ref;
            request.params.ref_images_count = 1;
        }
        request.params.sample_params.extra_sample_args = extra;
        tavrin_image_t* images = nullptr;
        int count = 0;
        // An EXPECT, because the fatal assertions cannot be used in a function that returns a
        // value. Without exactly one image the result is an empty vector.
        EXPECT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
        std::vector<uint8_t> bytes;
        if (count == 1) {
            EXPECT_EQ(images[0].width, 64u);
            EXPECT_EQ(images[0].height, 48u);
            // Copies the pixels out before the images are freed; three channels give 64 * 48 * 3 =
            // 9216 bytes.
            bytes.assign(images[0].data, images[0].data + size_t{64} * 48 * images[0].channel);
        }
        free_tavrin_images(images, count);
        return bytes;
    }
    // Looks at the latent the autoencoder recorded, so it belongs right after the draw it checks.
    // A failed assertion here leaves this helper only, and the calling test goes on.
    void expect_finite_latent() const {
        ASSERT_NE(vae, nullptr);
        ASSERT_EQ(vae->last_latent.shape(), (tavrin::Shape{4, 3, 128, 1}));
        for (float v : vae->last_latent.values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
};

// A repeatable 32 x 32 RGB pattern; `i / 96` is the row, as a row has 96 bytes. Seeds 1 and 2
// differ by 101 modulo 256 in every byte: the first byte is 101 for one and 202 for the other.
std::vector<uint8_t> reference_image(int seed) {
    std::vector<uint8_t> px(32 * 32 * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = (uint8_t)((i * 37 + (size_t)seed * 101 + (i / 96) * 13) % 256);
    }
    return px;
}

TEST(MOSSImagePipeline, AReferenceGuidedImageWithGuidance) {
    Engine e(false);
    ASSERT_NE(e.ctx, nullptr) << e.log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(e.ctx), "MOSS-Image");
    ASSERT_NE(e.runner(false), nullptr);
    EXPECT_EQ(e.runners.high_noise_diffusion, nullptr);
    const std::vector<uint8_t> ref = reference_image(1);
    const std::vector<uint8_t> guided = e.draw("a lighthouse on a cliff", &ref);
    ASSERT_EQ(guided.size(), size_t{64} * 48 * 3);
    e.expect_finite_latent();
    // Three steps with guidance are six calls: the reference stream was built by the first alone, and
    // its cache is gone with the generation.
    tavrin::moss_image::MOSSImageRunner* runner = e.runner(false);
    // The counter runs on over the runner's whole life, so the later checks expect totals: still 1
    // after the draw without a reference, then 2 and 3.
    EXPECT_EQ(runner->reference_stream_builds(), 1);
    EXPECT_FALSE(runner->has_cached_reference_kv());
    const std::vector<uint8_t> plain = e.draw("a lighthouse on a cliff", nullptr);
    EXPECT_NE(guided, plain);
    EXPECT_EQ(runner->reference_stream_builds(), 1);
    const std::vector<uint8_t> other = reference_image(2);
    EXPECT_NE(guided, e.draw("a lighthouse on a cliff", &other));
    EXPECT_EQ(runner->reference_stream_builds(), 2);
    // The same request again gives the same image (nothing of the earlier generations is read).
    EXPECT_EQ(guided, e.draw("a lighthouse on a cliff", &ref));
    EXPECT_EQ(runner->reference_stream_builds(), 3);
}

TEST(MOSSImagePipeline, HighNoiseStepsGoToTheHighNoiseTransformer) {
    Engine e(true);
    ASSERT_NE(e.ctx, nullptr) << e.log.dump();
    tavrin::moss_image::MOSSImageRunner* main = e.runner(false);
    tavrin::moss_image::MOSSImageRunner* high = e.runner(true);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(high, nullptr);
    // The different depths show that each file went to its own slot.
    EXPECT_EQ(main->config.depth, 2);
    EXPECT_EQ(high->config.depth, 1);
    const std::vector<uint8_t> ref = reference_image(1);
    // The high-noise transformer is loaded but not asked for here. The check that it has no
    // position ids must come before the next draw, which fills them.
    const std::vector<uint8_t> main_only = e.draw("a lighthouse on a cliff", &ref);
    EXPECT_TRUE(high->position_ids().empty());  // never called
    EXPECT_EQ(main->reference_stream_builds(), 1);
    // One of the three steps goes to the high-noise transformer and two stay on the main one.
    const std::vector<uint8_t> switched = e.draw("a lighthouse on a cliff", &ref, "high_noise_steps=1");
    EXPECT_FALSE(high->position_ids().empty());
    // Each transformer builds its own reference stream once: the first step on the high-noise one,
    // the others on the main one.
    EXPECT_EQ(high->reference_stream_builds(), 1);
    // One build from the first draw plus one from this draw.
    EXPECT_EQ(main->reference_stream_builds(), 2);
    e.expect_finite_latent();
    // Both requests are the same apart from the extra argument, so the difference comes from the
    // step that was handed over.
    EXPECT_NE(main_only, switched);
}

}  // namespace
