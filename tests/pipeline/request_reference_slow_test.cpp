// Families end to end against their diffusers pipelines on random-weight files in the layouts users
// download and the reference of one request that a tools/models script writes, one row per family:
// the engine reads the files through its real loader and the family's product row with its built-in
// vocabularies, only the autoencoder's widths set as the fixture's; the request (classifier-free
// guidance 4 over given sigmas and the recorded noise draw, which the engine's "cpu" generator draws
// again from the seed) gives an image within 45 dB of the pipeline's and a final latent within 1e-3
// of the latent's range, and another prompt falls at least 10 dB below the bound. Skipped when the
// files are missing; they live under $TAVRIN_REFMODELS (default /tmp/tavrin-models).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/reference_request.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::RecordingAutoencoder;
using tiny_reference::RecordingWanVAE;

constexpr double kMinPsnr = 45.0;

std::vector<uint8_t> reference_image(const std::filesystem::path& npy) {
    refimg::NpyArray ref;
    EXPECT_TRUE(refimg::read_npy(npy.string(), ref)) << npy;
    std::vector<uint8_t> out(ref.data.size() / sizeof(float));
    for (size_t i = 0; i < out.size(); ++i) {
        float v;
        std::memcpy(&v, ref.data.data() + i * sizeof(float), sizeof(float));
        out[i] = static_cast<uint8_t>(std::lround(255.0f * std::clamp(v, 0.0f, 1.0f)));
    }
    return out;
}

struct Files {
    std::string transformer;
    std::string llm;
    std::string vae;
};

// The sampler's final latent as the autoencoder a row installs for its start-up keeps it: none
// until the autoencoder is built.
struct Recorder {
    std::function<const tavrin::Tensor<float>*()> last_latent;
};

struct RequestReference {
    const char* family;
    const char* dir;     // below $TAVRIN_REFMODELS
    const char* script;  // the tools/models script that writes it
    const char* stem;    // of the reference's files under ref/
    std::function<Files(const nlohmann::json& request)> files;
    // Installs the reduced autoencoder builder; returns the kind and the builder it replaced.
    std::function<std::pair<mb::AutoencoderKind, mb::VAEBuilder>(Recorder& recorder)> install_autoencoder;
    const char* version_name;
    const char* other_prompt;
    const char* pipeline;
};

void PrintTo(const RequestReference& r, std::ostream* os) {
    *os << r.family;
}

const RequestReference kReferences[] = {
    // Anima against diffusers' modular Anima pipeline (AnimaModularPipeline with AnimaAutoBlocks),
    // tools/models/make_anima_models.py: the diffusion file as published, trunk and LLM adapter
    // under "net." at the fixed widths with 2 blocks; a 1024-wide, 2-layer Qwen3 saved by
    // transformers; the Wan 2.1 autoencoder in the original layout at base width 16; a negative
    // prompt; the built-in Qwen2 and T5 vocabularies. Another prompt: 30.9 dB.
    {"anima", "tiny/anima", "make_anima_models.py", "anima",
     [](const nlohmann::json& req) {
         return Files{req.at("model").get<std::string>(),
                      (std::filesystem::path(req.at("text_encoder").get<std::string>()) / "model.safetensors").string(),
                      req.at("vae").get<std::string>()};
     },
     [](Recorder& recorder) {
         auto vae = std::make_shared<std::shared_ptr<RecordingWanVAE>>();
         recorder.last_latent = [vae]() -> const tavrin::Tensor<float>* {
             return *vae ? &(*vae)->last_latent : nullptr;
         };
         return std::make_pair(mb::AutoencoderKind::wan, tiny_reference::build_reduced_wan_autoencoders(*vae));
     },
     "Anima", "a red fox asleep in fresh snow under a pine tree", "Anima against AnimaModularPipeline"},
    // ERNIE-Image against diffusers' ErnieImagePipeline, tools/models/make_ernie_image_models.py: a
    // reduced transformer as sharded diffusers files, a 26-layer Mistral3Model text encoder saved by
    // transformers, the FLUX.2 autoencoder; the empty negative prompt. The engine reads the
    // folder's files as users point at them (the transformer folder, the text encoder file, the
    // autoencoder file) with its built-in Mistral vocabulary. Another prompt: 27.1 dB.
    {"ernie_image", "tiny/ernie_image", "make_ernie_image_models.py", "ernie",
     [](const nlohmann::json& req) {
         const std::filesystem::path folder = req.at("model").get<std::string>();
         return Files{(folder / "transformer").string(), (folder / "text_encoder/model.safetensors").string(),
                      (folder / "vae/diffusion_pytorch_model.safetensors").string()};
     },
     [](Recorder& recorder) {
         auto vae = std::make_shared<std::shared_ptr<RecordingAutoencoder>>();
         recorder.last_latent = [vae]() -> const tavrin::Tensor<float>* {
             return *vae ? &(*vae)->last_latent : nullptr;
         };
         return std::make_pair(mb::AutoencoderKind::kl, tiny_reference::build_tiny_kl_autoencoders(*vae));
     },
     "Ernie Image", "A red fox in fresh snow under a pine tree", "ERNIE-Image against ErnieImagePipeline"},
};

std::filesystem::path model_dir(const char* dir) {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / dir;
}

class RequestReferenceSlow : public testing::TestWithParam<RequestReference> {};

TEST_P(RequestReferenceSlow, MatchesTheDiffusersPipeline) {
    const RequestReference& r = GetParam();
    const std::filesystem::path dir = model_dir(r.dir);
    const std::filesystem::path request_file = dir / "ref/request.json";
    const std::filesystem::path image_file = dir / ("ref/" + std::string(r.stem) + ".image.npy");
    if (!std::filesystem::exists(request_file) || !std::filesystem::exists(image_file)) {
        GTEST_SKIP() << "no reference under " << dir << " (tools/models/" << r.script << " makes it)";
    }
    const std::vector<uint8_t> text = refimg::read_file(request_file.string());
    const nlohmann::json req = nlohmann::json::parse(text.begin(), text.end());
    const Files files = r.files(req);

    tavrin_test::LogCapture log(refimg::print_log);
    Recorder recorder;
    const auto [kind, old_vae] = r.install_autoencoder(recorder);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.n_threads = 4;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(kind, old_vae);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), r.version_name);

    const int width = req.at("width"), height = req.at("height");
    auto draw = [&](const std::string& prompt) {
        nlohmann::json request = req;
        request["prompt"] = prompt;
        tavrin_test::ReferenceRequest reference_request(request);
        tavrin_image_t* images = nullptr;
        int count = 0;
        EXPECT_TRUE(generate_image(ctx, &reference_request.params, &images, &count)) << log.text();
        std::vector<uint8_t> bytes;
        if (count == 1 && (int)images[0].width == width && (int)images[0].height == height) {
            bytes.assign(images[0].data, images[0].data + size_t(width) * size_t(height) * 3);
        }
        free_tavrin_images(images, count);
        return bytes;
    };
    const std::vector<uint8_t> got = draw(req.at("prompt"));
    ASSERT_NE(recorder.last_latent(), nullptr);
    const tavrin::Tensor<float> final_latent = *recorder.last_latent();
    const std::vector<uint8_t> other = draw(r.other_prompt);
    free_tavrin_ctx(ctx);

    const std::vector<uint8_t> want = reference_image(image_file);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(other.size(), want.size());
    refimg::NpyArray latent;
    ASSERT_TRUE(refimg::read_npy((dir / ("ref/" + std::string(r.stem) + ".latent.npy")).string(), latent));
    const std::vector<float> want_latent = tiny_reference::floats(latent);
    ASSERT_EQ(final_latent.numel(), (int64_t)want_latent.size());
    const float worst = tiny_reference::max_abs_diff(final_latent.values(), want_latent);
    const auto [lo, hi] = std::minmax_element(want_latent.begin(), want_latent.end());
    const double agreement = refimg::psnr(got, want), changed = refimg::psnr(other, want);
    std::printf("%s: latent within %.3g of a range %.3g, image %.1f dB; another prompt %.1f dB\n", r.pipeline, worst,
                *hi - *lo, agreement, changed);
    EXPECT_GE(agreement, kMinPsnr);
    // Reach: another prompt falls at least 10 dB below the bound.
    EXPECT_LT(changed, kMinPsnr - 10.0);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));
}

INSTANTIATE_TEST_SUITE_P(Families, RequestReferenceSlow, testing::ValuesIn(kReferences),
                         [](const testing::TestParamInfo<RequestReference>& info) { return info.param.family; });

}  // namespace
