// Wan end to end on a fixed text context: tiny Wan transformers (2 heads of 128, 2 blocks) in the
// original layout, the Wan 2.1 autoencoder at a quarter of its width in the diffusers layout and, for
// the image forms, a CLIP vision encoder cut to 2 layers (tools/models/make_wan_references.py),
// through new_tavrin_ctx and generate_video, the UMT5 conditioner replaced by a double that returns
// the context; diffusers' WanPipeline (also with a high-noise expert), WanImageToVideoPipeline and
// WanVACEPipeline got the same context as prompt_embeds, the same images, sigmas and seed. A second
// context gives a clip more than 10 dB below the bound, so the bound is not loose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clip_request.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/wan.h"
#include "model/te/clip_vision.h"
#include "model/vae/wan_vae.h"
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
using tiny_reference::RecordingWanVAE;

// The tiny networks of the references: width 256 (2 heads of 128), 2 blocks, text width 32; the
// image forms read 1280-wide CLIP features and take 20 concat channels.
tavrin::wan::WanConfig tiny_params(const std::string& form) {
    tavrin::wan::WanConfig p;
    p.dim = 256;
    p.num_heads = 2;
    p.ffn_dim = 128;
    p.text_dim = 32;
    p.num_layers = 2;
    if (form == "vace") {
        p.vace_layers = 2;
        p.form = VideoForm::vace;
    } else if (form == "i2v" || form == "flf") {
        p.model_type = "i2v";
        p.in_dim = 36;
        p.flf_pos_embed_token_number = form == "flf" ? 10 : 0;
        p.form = form == "flf" ? VideoForm::flf2v : VideoForm::i2v;
    }
    return p;
}

// ViT-H/14's width (1280, 16 heads) cut to 2 layers, MLP 128, 28-pixel images, projection 32.
CLIPVisionConfig tiny_vision() {
    CLIPVisionConfig c = CLIPVisionConfig::for_kind(1);
    c.intermediate_size = 128;
    c.n_layer = 2;
    c.projection_dim = 32;
    c.image_size = 28;
    return c;
}

struct Form {
    const char* name;                  // t2v, i2v, flf or vace: the transformer's manifest
    const char* desc;                  // the model type the runner logs
    const char* high_noise = nullptr;  // the high-noise expert's manifest
};

struct Clip {
    std::vector<uint8_t> bytes;  // frames x 64 x 64 x 3
    int count = 0;
    int fps = 0;
    tavrin::Tensor<float> latent;  // the sampler's final latent
};

class WanReference : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("tavrin-wan-reference-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A context of the form's tiny transformer (and CLIP vision encoder) with the fixed context.
    void start(const Form& form, const tavrin::Tensor<float>& context) {
        const std::string transformer = (dir_ / "transformer.safetensors").string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        const std::string vision_file = (dir_ / "clip_vision.safetensors").string();
        test::write_random_model(kFixtures + "models/wan_" + form.name + "_transformer.manifest.json.gz", transformer);
        test::write_random_model(kFixtures + "models/wan_vae.manifest.json.gz", vae_file);
        const std::string high_file = (dir_ / "high_noise.safetensors").string();
        if (form.high_noise != nullptr) {
            test::write_random_model(kFixtures + "models/wan_" + form.high_noise + "_transformer.manifest.json.gz",
                                     high_file);
        }
        const bool image_form = std::string(form.name) == "i2v" || std::string(form.name) == "flf";
        const bool experts = form.high_noise != nullptr;
        if (image_form) {
            test::write_random_model(kFixtures + "models/wan_clip_vision.manifest.json.gz", vision_file);
        }
        const std::string name = form.name;
        const std::string desc = form.desc;
        const mb::CoreBuilder old_core =
            mb::set_core_builder(VERSION_WAN2, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                TavrinBackendManager& backends = c.engine->placement().backend_manager();
                auto runner = std::make_shared<tavrin::wan::WanRunner>(
                    backends.runtime_backend(TavrinBackendModule::diffusion), *c.tensor_storage_map,
                    "model.diffusion_model", tiny_params(name), c.model_manager, desc);
                if (!runner->init_ok()) {
                    throw std::runtime_error(runner->init_error());
                }
                if (experts) {
                    out.high_noise_diffusion = std::make_shared<tavrin::wan::WanRunner>(
                        backends.runtime_backend(TavrinBackendModule::diffusion), *c.tensor_storage_map,
                        "model.high_noise_diffusion_model", tiny_params(name), c.model_manager, desc);
                }
                if (image_form) {
                    if (!c.engine->placement().ensure_backend_pair(TavrinBackendModule::clip_vision)) {
                        throw std::runtime_error("no clip_vision backend");
                    }
                    auto vision = std::make_shared<FrozenCLIPVisionEmbedder>(
                        backends.runtime_backend(TavrinBackendModule::clip_vision), *c.tensor_storage_map,
                        c.model_manager, tiny_vision());
                    if (!vision->valid()) {
                        throw std::runtime_error(vision->error());
                    }
                    out.clip_vision = std::move(vision);
                }
                out.conditioner = std::make_shared<FixedContext>(context);
                out.diffusion = std::move(runner);
            });
        const mb::VAEBuilder old_vae = tiny_reference::build_reduced_wan_autoencoders(vae_);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.clip_vision_path = image_form ? vision_file.c_str() : nullptr;
        params.high_noise_diffusion_model_path = experts ? high_file.c_str() : nullptr;
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_WAN2, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Wan 2.x");
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }

    // The references' request: 64 x 64, 5 frames, seed 42, Euler on sigmas 1 .. 0, no guidance.
    void generate(Clip& out, const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        tavrin_test::ClipRequest request("any prompt: the context is fixed", 5, 42);
        if (edit) {
            edit(request.params);
        }
        tavrin_image_t* frames = nullptr;
        tavrin_audio_t* audio = nullptr;
        ASSERT_TRUE(generate_video(ctx_, &request.params, &frames, &out.count, &audio, &out.fps)) << log_.dump();
        EXPECT_EQ(audio, nullptr);
        out.bytes.clear();
        for (int i = 0; i < out.count; ++i) {
            ASSERT_EQ(frames[i].width, 64u);
            out.bytes.insert(out.bytes.end(), frames[i].data, frames[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(frames, out.count);
        ASSERT_NE(vae_, nullptr);
        out.latent = vae_->last_latent;
    }

    // The clip's agreement with a reference: the latent within `tolerance` of its range, the
    // frames 40 dB or more.
    static double expect_match(const Clip& got, const refimg::NpyArray& latent, const refimg::NpyArray& video,
                               const char* label, float tolerance = 1e-3f) {
        const std::vector<float> want = floats(latent);
        EXPECT_EQ(got.count, 5);
        EXPECT_EQ(got.latent.numel(), (int64_t)want.size());
        if (got.latent.numel() != (int64_t)want.size()) {
            return 0.0;
        }
        const float worst = tiny_reference::max_abs_diff(got.latent.values(), want);
        const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
        const double agreement = refimg::psnr(got.bytes, video.data);
        std::printf("wan %s: latent within %.3g of a range %.3g, clip %.1f dB\n", label, worst, *hi - *lo, agreement);
        EXPECT_LT(worst, tolerance * (*hi - *lo)) << label;
        EXPECT_GE(agreement, 40.0) << label;
        return agreement;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingWanVAE> vae_;

private:
    std::filesystem::path dir_;
};

refimg::NpyArray entry(const std::vector<uint8_t>& npz, const char* name) {
    refimg::NpyArray a;
    EXPECT_TRUE(refimg::read_npz_entry(npz, name, a)) << name;
    return a;
}

// Text-to-video, and another context more than 10 dB below the bound (WanPipeline's clip of it is
// 14 dB from the context's).
TEST_F(WanReference, TextToVideoMatchesTheWanPipeline) {
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "wan_t2v.npz");
    const refimg::NpyArray context = entry(npz, "context");
    const refimg::NpyArray video_b = entry(npz, "video_b");
    ASSERT_EQ(context.shape, (std::vector<int64_t>{1, 24, 32}));
    ASSERT_EQ(entry(npz, "video").shape, (std::vector<int64_t>{5, 64, 64, 3}));
    start({"t2v", "Wan2.1-T2V-1.3B"}, tavrin::Tensor<float>({32, 24, 1}, floats(context)));
    Clip clip;
    generate(clip);
    EXPECT_EQ(clip.fps, 16);
    expect_match(clip, entry(npz, "latent"), entry(npz, "video"), "t2v");
    const double other_context = refimg::psnr(clip.bytes, video_b.data);
    std::printf("wan t2v: another context %.1f dB\n", other_context);
    EXPECT_LT(other_context, 40.0 - 10.0);
}

// Image-to-video and first-last-frame against WanImageToVideoPipeline: the CLIP features of the
// images (the next-to-last layer), the grey video with the given frames encoded, the frame mask;
// the pipeline's clip of another context with the same images lies more than 10 dB below the bound
// (18 and 16 dB).
TEST_F(WanReference, ImageFormsMatchWanImageToVideoPipeline) {
    for (const Form& form : {Form{"i2v", "Wan2.1-I2V-14B"}, Form{"flf", "Wan2.1-FLF2V-14B"}}) {
        SCOPED_TRACE(form.name);
        const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "wan_" + form.name + ".npz");
        refimg::NpyArray first = entry(npz, "image");
        refimg::NpyArray last = entry(npz, "last_image");
        ASSERT_EQ(first.shape, (std::vector<int64_t>{64, 64, 3}));
        const tavrin::Tensor<float> context({32, 512, 1}, floats(entry(npz, "context")));
        const tavrin_image_t image = {64, 64, 3, first.data.data()};
        const tavrin_image_t last_image = {64, 64, 3, last.data.data()};
        free_tavrin_ctx(ctx_);
        ctx_ = nullptr;
        start(form, context);
        Clip clip;
        generate(clip, [&](tavrin_vid_gen_params_t& r) {
            r.init_image = image;
            if (std::string(form.name) == "flf") {
                r.end_image = last_image;
            }
        });
        // The CLIP input is the 64-pixel image shrunk to 28 (bicubic, rounded to bytes as PIL does):
        // the features agree with transformers' to about 0.5 % of their range, the latent to 0.2 %.
        expect_match(clip, entry(npz, "latent"), entry(npz, "video"), form.name, 2e-3f);
        const double other_context = refimg::psnr(clip.bytes, entry(npz, "video_b").data);
        std::printf("wan %s: another context %.1f dB\n", form.name, other_context);
        EXPECT_LT(other_context, 40.0 - 10.0);
    }
}

// Two experts against WanPipeline with transformer_2 and boundary_ratio 0.6: the high-noise expert
// takes the steps from sigmas 1 and 0.75, the text-to-video network the rest; WanPipeline's clip of
// another context lies more than 10 dB below the bound (17 dB).
TEST_F(WanReference, TwoExpertsSwitchWhereWanPipelineSwitches) {
    const std::vector<uint8_t> t2v = refimg::read_file(kFixtures + "wan_t2v.npz");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "wan_two_experts.npz");
    start({"t2v", "Wan2.x-T2V-14B", "high_noise"}, tavrin::Tensor<float>({32, 24, 1}, floats(entry(t2v, "context"))));
    Clip clip;
    generate(clip, [](tavrin_vid_gen_params_t& r) {
        r.moe_boundary = 0.6f;
        r.high_noise_sample_params.sample_method = EULER_SAMPLE_METHOD;
        r.high_noise_sample_params.guidance.txt_cfg = 1.0f;
    });
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_VERBOSE, "switching from high noise model at step 2")) << log_.dump();
    expect_match(clip, entry(npz, "latent"), entry(npz, "video"), "two experts");
    const double other_context = refimg::psnr(clip.bytes, entry(npz, "video_b").data);
    std::printf("wan two experts: another context %.1f dB\n", other_context);
    EXPECT_LT(other_context, 40.0 - 10.0);
}

// VACE against WanVACEPipeline: a reference image in front of the context (one latent frame more,
// dropped before decoding) and five control frames; WanVACEPipeline's clip of another context with
// the same images lies more than 10 dB below the bound (15 dB).
TEST_F(WanReference, VaceMatchesWanVacePipeline) {
    const std::vector<uint8_t> t2v = refimg::read_file(kFixtures + "wan_t2v.npz");
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "wan_vace.npz");
    start({"vace", "Wan2.1-VACE-1.3B"}, tavrin::Tensor<float>({32, 24, 1}, floats(entry(t2v, "context"))));
    refimg::NpyArray reference = entry(npz, "reference");
    std::vector<refimg::NpyArray> controls;
    std::vector<tavrin_image_t> frames;
    for (int i = 0; i < 5; ++i) {
        controls.push_back(entry(npz, ("control_" + std::to_string(i)).c_str()));
    }
    for (refimg::NpyArray& c : controls) {
        frames.push_back({64, 64, 3, c.data.data()});
    }
    Clip clip;
    generate(clip, [&](tavrin_vid_gen_params_t& r) {
        r.init_image = {64, 64, 3, reference.data.data()};
        r.control_frames = frames.data();
        r.control_frames_count = 5;
    });
    expect_match(clip, entry(npz, "latent"), entry(npz, "video"), "vace");
    const double other_context = refimg::psnr(clip.bytes, entry(npz, "video_b").data);
    std::printf("wan vace: another context %.1f dB\n", other_context);
    EXPECT_LT(other_context, 40.0 - 10.0);
}

}  // namespace
