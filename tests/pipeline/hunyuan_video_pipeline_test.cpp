// Hunyuan Video end to end: a tiny transformer (two heads of 128, 2 double blocks, 65 input and 32
// output channels, patch 1 x 1 x 1, the condition-type table and the second-timestep embedder; random
// weights written from its own parameter list) built by the family row's network builder, and the
// Hunyuan Video 1.5 autoencoder at reduced widths (the manifest of its tests), through new_tavrin_ctx
// and generate_video. The LLM conditioner is replaced by a double that returns a fixed context (a
// test row). No bound against diffusers here (the network is checked against it in
// test_hunyuan_video; the second timestep of every evaluation in test_pipeline): the clips have the
// requested frame count and a finite final latent, and the start image changes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "model/diffusion/hunyuan.h"
#include "model/vae/hunyuan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_hunyuan.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;

// The reduced autoencoder, remembering the last latent it was asked to decode.
class RecordingHunyuanVAE : public tavrin::hunyuan::HunyuanVideoVAERunner {
public:
    using tavrin::hunyuan::HunyuanVideoVAERunner::HunyuanVideoVAERunner;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override {
        last_latent = latents;
        return tavrin::hunyuan::HunyuanVideoVAERunner::diffusion_to_vae_latents(latents);
    }
    tavrin::Tensor<float> last_latent;
};

// A manifest of the tiny transformer's own parameters under the random-weight scale rules.
nlohmann::json transformer_manifest() {
    tavrin::hunyuan::HunyuanVideoConfig p;
    p.hidden_size = 256;
    p.num_heads = 2;
    p.depth = 2;
    p.context_in_dim = 32;
    p.patch_size = {1, 1, 1};
    p.use_cond_type_embedding = true;
    p.use_time_r = true;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::hunyuan::HunyuanVideoRunner runner(cpu.get(), TensorStorageMap{}, "model.diffusion_model", p);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "model.diffusion_model");
    nlohmann::json tensors = nlohmann::json::array();
    for (const auto& [name, t] : params) {
        const int dims = std::max(ggml_n_dims(t), 1);
        std::vector<int64_t> shape(t->ne, t->ne + dims);
        std::reverse(shape.begin(), shape.end());  // torch order
        int64_t fan_in = 1;
        for (int d = 0; d < dims - 1; ++d) {
            fan_in *= t->ne[d];
        }
        const bool bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
        const float a = dims >= 2 ? std::sqrt(3.0f / (float)fan_in) : bias ? 0.05f : 0.1f;
        tensors.push_back(
            {{"name", name}, {"dtype", "F32"}, {"shape", shape}, {"a", a}, {"c", dims >= 2 || bias ? 0.0 : 1.0}});
    }
    return {{"format", "tavrin-random-weights-1"}, {"seed", 6231}, {"tensors", tensors}};
}

struct Clip {
    int count = 0;
    tavrin::Tensor<float> latent;
};

class HunyuanVideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin-hunyuan-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string transformer = (dir_ / "transformer.safetensors").string();
        const std::string vae_file = (dir_ / "vae.safetensors").string();
        test::write_manifest_model(transformer_manifest(), transformer);
        test::write_manifest_model(
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/hunyuan_vae_models.json.gz")
                .at("hy15/original"),
            vae_file);
        std::vector<float> context(32 * 7);
        for (size_t i = 0; i < context.size(); ++i) {
            context[i] = std::cos(0.3f * (float)i);
        }
        const mb::CoreBuilder old_core = mb::set_core_builder(
            VERSION_HUNYUAN_VIDEO, [&](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                out.diffusion = mb::build_hunyuan_video_network(c);
                out.conditioner = std::make_shared<FixedContext>(tavrin::Tensor<float>({32, 7, 1}, context));
            });
        const mb::VAEBuilder old_vae = mb::set_vae_builder(
            mb::AutoencoderKind::hunyuan_video, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                tavrin::hunyuan::HunyuanVAEConfig config;
                config.encoder_channels = {16, 32, 64, 64, 64};
                vae_ = std::make_shared<RecordingHunyuanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                             false, args.version, c.model_manager, config);
                return vae_;
            });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        mb::set_core_builder(VERSION_HUNYUAN_VIDEO, old_core);
        mb::set_vae_builder(mb::AutoencoderKind::hunyuan_video, old_vae);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Hunyuan Video");
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // 64 x 64 (a 4 x 4 latent), Euler on the given sigmas, no guidance.
    void generate(Clip& out, int frames, std::vector<float> sigmas,
                  const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
        tavrin_vid_gen_params_t request;
        tavrin_vid_gen_params_init(&request);
        request.prompt = "a lantern on a table";
        request.width = 64;
        request.height = 64;
        request.video_frames = frames;
        request.seed = 7;
        request.sample_params.sample_method = EULER_SAMPLE_METHOD;
        request.sample_params.guidance.txt_cfg = 1.0f;
        request.sample_params.custom_sigmas = sigmas.data();
        request.sample_params.custom_sigmas_count = (int)sigmas.size();
        if (edit) {
            edit(request);
        }
        tavrin_image_t* images = nullptr;
        tavrin_audio_t* audio = nullptr;
        int fps = 0;
        ASSERT_TRUE(generate_video(ctx_, &request, &images, &out.count, &audio, &fps)) << log_.dump();
        for (int i = 0; i < out.count; ++i) {
            free(images[i].data);
        }
        free(images);
        ASSERT_NE(vae_, nullptr);
        out.latent = vae_->last_latent;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingHunyuanVAE> vae_;

private:
    std::filesystem::path dir_;
};

bool finite(const tavrin::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return t.numel() > 0;
}

TEST_F(HunyuanVideoPipeline, TextAndImageToVideoRenderTheRequestedFrames) {
    Clip t2v;
    generate(t2v, 5, {1.0f, 0.75f, 0.5f, 0.25f, 0.0f});
    EXPECT_EQ(t2v.count, 5);
    EXPECT_EQ(t2v.latent.shape(), (tavrin::Shape{4, 4, 2, 32, 1}));  // 5 frames: 2 latent frames
    EXPECT_TRUE(finite(t2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO,
                                  "Hunyuan Video transformer (2 double and 0 single blocks, width "
                                  "256, patch 1x1x1, second timestep)"))
        << log_.dump();

    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)((i * 7) % 251);
    }
    Clip i2v;
    generate(i2v, 5, {1.0f, 0.75f, 0.5f, 0.25f, 0.0f}, [&](tavrin_vid_gen_params_t& r) {
        r.init_image = {64, 64, 3, pixels.data()};
    });
    EXPECT_EQ(i2v.count, 5);
    ASSERT_EQ(i2v.latent.shape(), (tavrin::Shape{4, 4, 2, 32, 1}));
    EXPECT_TRUE(finite(i2v.latent));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "Hunyuan Video IMG2VID")) << log_.dump();
    EXPECT_NE(i2v.latent.values(), t2v.latent.values());  // the start frame conditions the clip
}

}  // namespace
