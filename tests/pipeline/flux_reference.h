// The tiny random-weight Flux and Flux Fill models of tools/models (rebuilt from their committed
// manifests; each one single file in the original layout holding the transformer, the 16-channel
// autoencoder, CLIP-L and T5) run through the C entry points, for comparison with diffusers'
// pipelines on the same files over the same sigmas (FlowMatchEulerDiscreteScheduler, shift 1, no
// dynamic shifting). References: tests/fixtures/sd_reference/ (tools/models/make_tiny_references.py).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "conditioning/flux_conditioner.h"
#include "model/diffusion/flux.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tiny_reference.h"
#include "tavrin.h"

namespace flux_reference {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

using tiny_reference::find_case;
using tiny_reference::floats;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

// The cases' prompt ("a photo of a cat, masterpiece") with one word changed.
inline constexpr const char* kOtherPrompt = "a photo of a dog, masterpiece";

// The tiny models written once per test program, and the row that builds them.
class FluxReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-flux-reference-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        test::write_random_model(kFixtures + "models/flux.manifest.json.gz", model_path());
        test::write_random_model(kFixtures + "models/flux_fill.manifest.json.gz", fill_path());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model_path() { return (*dir_ / "flux.safetensors").string(); }
    static std::string fill_path() { return (*dir_ / "flux_fill.safetensors").string(); }

    // The row of the tiny models: the reduced encoders and the transformer's pooled width (neither
    // is in the stored shapes; the product row takes the published ones); the rest of the
    // transformer's configuration is read from the stored shapes.
    static void build_tiny(const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        ggml_backend_t te = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        TextEncoderSizes sizes;
        CLIPTextConfig l = CLIPTextConfig::for_variant(ViT_L_14);
        l.hidden_size = 8;
        l.intermediate_size = 16;
        l.n_head = 2;
        l.n_layer = 3;
        l.projection_dim = 8;
        sizes.clip[ViT_L_14] = l;
        sizes.t5_hidden = 32;
        out.conditioner = std::make_shared<FluxCLIPEmbedder>(te, *c.tensor_storage_map, c.model_manager, tok, sizes);
        tavrin::flux::FluxConfig config =
            tavrin::flux::probe_flux_config(*c.tensor_storage_map, "model.diffusion_model", c.version);
        config.vec_in_dim = 8;
        auto flux = std::make_shared<tavrin::flux::FluxRunner>(dm, *c.tensor_storage_map, "model.diffusion_model",
                                                               config, c.model_manager);
        if (!flux->init_ok()) {
            throw std::runtime_error(flux->init_error());
        }
        out.diffusion = std::move(flux);
    }

    void SetUp() override {
        old_core_ = mb::set_core_builder(VERSION_FLUX, build_tiny);
        old_fill_ = mb::set_core_builder(VERSION_FLUX_FILL, build_tiny);
        old_vae_ =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                vae_ = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                              args.version, c.model_manager, config);
                return vae_;
            });
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        mb::set_core_builder(VERSION_FLUX, old_core_);
        mb::set_core_builder(VERSION_FLUX_FILL, old_fill_);
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
    }

    tavrin_ctx_t* start(const std::string& path = model_path()) {
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.model_path = path.c_str();
        params.n_threads = 1;  // tiny graphs: more threads only wait on each other
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        return ctx_;
    }

    std::string problems() const {
        std::string all;
        for (tavrin_log_level_t level : {TAVRIN_LOG_WARN, TAVRIN_LOG_ERROR}) {
            for (const std::string& m : log_.messages(level)) {
                all += m + "\n";
            }
        }
        return all;
    }

    // One generation of the case's request with `prompt` in place of its own, and the reference
    // images given: the image bytes.
    std::vector<uint8_t> generate(const nlohmann::json& req, const char* prompt = nullptr,
                                  const std::vector<tavrin_image_t>& refs = {},
                                  const std::function<void(tavrin_img_gen_params_t&)>& more = {}) {
        tavrin_test::ReferenceRequest request(req);
        tavrin_img_gen_params_t& p = request.params;
        if (more) {
            more(p);
        }
        if (prompt != nullptr) {
            p.prompt = prompt;
        }
        p.ref_images = refs.empty() ? nullptr : refs.data();
        p.ref_images_count = static_cast<int>(refs.size());
        // FluxPipeline: no classifier-free guidance; its guidance scale is the distilled guidance.
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.sample_params.guidance.distilled_guidance = req.at("guidance_scale");
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx_, &p, &images, &count)) << problems();
        if (count != 1) {
            return {};
        }
        EXPECT_EQ(images[0].width, (uint32_t)p.width);
        EXPECT_EQ(images[0].height, (uint32_t)p.height);
        EXPECT_EQ(images[0].channel, 3u);
        std::vector<uint8_t> bytes(images[0].data, images[0].data + size_t{images[0].width} * images[0].height * 3);
        free_tavrin_images(images, count);
        return bytes;
    }

    static inline std::filesystem::path* dir_ = nullptr;
    LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingAutoencoder> vae_;
    mb::CoreBuilder old_core_;
    mb::CoreBuilder old_fill_;
    mb::VAEBuilder old_vae_;
};

}  // namespace flux_reference
