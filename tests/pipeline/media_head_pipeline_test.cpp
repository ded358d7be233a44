// Generation from media-head rows through the C entry generate_image_with_moss_conditioning on a tiny
// MOSS-Image transformer with the media head's text width 4096 (the row's networks, a conditioner
// double, the tiny FLUX.2 autoencoder): rows written from the very features the conditioner gives
// draw the same final latent as the conditioner within 1e-6, with guidance; the refusals of the
// route (no negative rows for guidance, answers to another request, rows of another prompt, a
// reference identity handed to MOSS-Image, media-head rows on this version through the Qwen Image
// 2.1 entry) end in false with their message and the engine keeps serving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_moss_image.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
namespace mb = tavrin::model_builders;
using nlohmann::json;
using tiny_reference::RecordingAutoencoder;

// Shared by the feature tensor and the manifest's row counts. The manifest's teacherRows list is
// written out as 0 to 4, so changing this number means changing that list too.
constexpr int64_t kRows = 5;

// The features of a prompt, [4096, 5]; they follow its characters.
tavrin::Tensor<float> features(const std::string& prompt) {
    std::vector<float> v((size_t)(4096 * kRows));
    for (size_t i = 0; i < v.size(); ++i) {
        // An empty prompt stands in as a space, which also keeps the modulus from dividing by
        // zero.
        const char ch = prompt.empty() ? ' ' : prompt[i % prompt.size()];
        // Both the position and the character enter the sine, so prompts give different features:
        // at i = 0 the "f" of "fog" (102) gives sin(7.14), about 0.76, and the "a" of "a
        // lighthouse" (97) gives sin(6.79), about 0.49.
        v[i] = std::sin(0.013f * (float)i + 0.07f * (float)ch);
    }
    return tavrin::Tensor<float>({4096, kRows}, std::move(v));
}

// Conditioner double that computes its result with the same function write_rows stores on disk.
// Both routes into the transformer therefore start from identical numbers, and a difference in the
// latents must come from the route itself.
class PromptFeatures : public Conditioner {
public:
    TavrinCondition get_learned_condition(int, const ConditionerParams& p) override {
        TavrinCondition c;
        c.c_crossattn = features(p.text);
        return c;
    }
};

// A MOSS-Image manifest with the features of `prompt` as its rows, in a folder of its own.
std::string write_rows(const fs::path& dir, const std::string& prompt, const std::string& polarity,
                       const std::string& id, const json& answers) {
    // The two file names below are fixed, so each manifest needs its own folder or a second call
    // would overwrite the first one's rows.
    fs::create_directories(dir);
    const std::string render = "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n";
    const std::string target = "moss_qwen35_9b_last";
    // The counts have to agree with the file written below: 5 rows of 4096 floats at 4 bytes are 5
    // * 16384 = 81920 bytes. A positive manifest passes null for answers; a negative one passes
    // the id of the positive request it belongs to.
    const json m = {
        {"schema", "quorla.media-head-native-rows.v1"},
        {"target", target},
        {"prompt",
         {{"polarity", polarity}, {"utf8", prompt}, {"bytes", prompt.size()}, {"id", id}, {"answers", answers}}},
        {"output",
         {{"rows", kRows}, {"width", 4096}, {"dtype", "f32le"}, {"bytes", kRows * 16384}, {"file", "rows.f32"}}},
        {"teacher",
         {{"width", 4096},
          {"tap", "post-final-norm"},
          {"template", "moss_image_thinking"},
          {"postFinalNorm", true},
          {"rows", kRows},
          {"droppedRows", 0},
          {"paddedRows", 0}}},
        {"rowmap", {{"teacherRows", {0, 1, 2, 3, 4}}, {"pairs", kRows}}},
        {"selection",
         {{"servedRequests", 1}, {"requestComplete", true}, {"requestedRows", kRows}, {"servedRows", kRows}}},
        {"grid", {{"request", id}, {"target", target}}},
        {"head", {{"target", target}, {"targetWidth", 4096}}},
        {"render", {{"utf8", render}, {"bytes", render.size()}}},
    };
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the path is handed out.
    std::ofstream((dir / "manifest.json").string()) << m.dump();
    const tavrin::Tensor<float> f = features(prompt);
    // Raw floats in host byte order, which matches the declared f32le on a little-endian machine.
    std::ofstream((dir / "rows.f32").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), (std::streamsize)(f.numel() * sizeof(float)));
    return (dir / "manifest.json").string();
}

// Owns one context on tiny weights, its temporary folder and the autoencoder that records the
// final latent. The log comes first among the members, so it already captures while the
// constructor loads the models. The constructor only stores the context; each test must check it
// for null before use.
struct Engine {
    tavrin_test::LogCapture log;
    fs::path dir = fs::temp_directory_path() / ("tavrin-media-head-e2e-" + std::to_string(::getpid()));
    std::shared_ptr<RecordingAutoencoder> vae;
    tavrin_ctx_t* ctx = nullptr;
    mb::CoreBuilder old_core;

    Engine() {
        fs::create_directories(dir);
        const std::string transformer = (dir / "moss.safetensors").string(),
                          vae_file = (dir / "vae.safetensors").string();
        test::write_random_model(
            std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/moss_image_e2e_rows.manifest.json.gz", transformer);
        test::write_random_model(tiny_reference::kFixtures + "models/klein_vae.manifest.json.gz", vae_file);
        // The builder captures this and keeps a second owner of the autoencoder in vae, which is
        // how the tests reach last_latent. It is put back as soon as the context exists, so no
        // later context calls into a destroyed Engine.
        const mb::VAEBuilder old_vae =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                // Narrows the version's own configuration to stage widths of 32, 32, 64 and 64.
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                vae = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                             args.version, c.model_manager, config);
                return vae;
            });
        old_core =
            mb::set_core_builder(VERSION_MOSS_IMAGE, [](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                mb::build_moss_image_networks(c, out);
                // Set after the network builder has run, so the double is the conditioner that
                // stays.
                out.conditioner = std::make_shared<PromptFeatures>();
            });
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        params.diffusion_model_path = transformer.c_str();
        params.vae_path = vae_file.c_str();
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        // The parameters point into the local path strings, so the context has to be created
        // before the constructor returns.
        ctx = new_tavrin_ctx(&params);
        mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae);
    }
    ~Engine() {
        if (ctx != nullptr) {
            free_tavrin_ctx(ctx);
        }
        // The builder table outlives this object; without this, later tests in the process would
        // still get the double.
        mb::set_core_builder(VERSION_MOSS_IMAGE, old_core);
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Two sampling steps with a fixed seed, so two runs of one request differ only in where their
// conditioning comes from.
nlohmann::json request_json(double guidance) {
    return {{"prompt", "a lighthouse"},   {"negative_prompt", "fog"}, {"width", 32}, {"height", 32}, {"seed", 5},
            {"guidance_scale", guidance}, {"sigmas", {1.0, 0.5, 0.0}}};
}

TEST(MediaHeadPipeline, MossRowsDrawWhatTheConditionerDraws) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr) << e.log.dump();
    const std::string pos = write_rows(e.dir / "pos", "a lighthouse", "positive", "r-1", nullptr);
    // The negative rows name r-1, the id of the positive manifest above, as the request they
    // answer.
    const std::string neg = write_rows(e.dir / "neg", "fog", "negative", "r-1-neg", "r-1");
    for (double guidance : {1.0, 3.0}) {
        SCOPED_TRACE(guidance);
        tavrin_test::ReferenceRequest request(request_json(guidance));
        tavrin_image_t* images = nullptr;
        int count = 0;
        ASSERT_TRUE(generate_image(e.ctx, &request.params, &images, &count)) << e.log.dump();
        free_tavrin_images(images, count);
        ASSERT_NE(e.vae, nullptr);
        // Held by value because the next run replaces last_latent; through a reference, the
        // comparison would set the second latent against itself.
        const tavrin::Tensor<float> own = e.vae->last_latent;
        // At guidance 1 the negative manifest is left out; at 3 it is passed.
        ASSERT_TRUE(generate_image_with_moss_conditioning(e.ctx, &request.params, pos.c_str(),
                                                          guidance > 1.0 ? neg.c_str() : nullptr, &images, &count))
            << e.log.dump();
        EXPECT_EQ(count, 1);
        free_tavrin_images(images, count);
        const tavrin::Tensor<float>& rows = e.vae->last_latent;
        ASSERT_EQ(rows.shape(), own.shape());
        double worst = 0.0;
        for (int64_t i = 0; i < own.numel(); ++i) {
            worst = std::max(worst, (double)std::fabs(rows.values()[(size_t)i] - own.values()[(size_t)i]));
        }
        EXPECT_LE(worst, 1e-6);
    }
}

TEST(MediaHeadPipeline, MossRefusals) {
    Engine e;
    ASSERT_NE(e.ctx, nullptr) << e.log.dump();
    const std::string pos = write_rows(e.dir / "pos", "a lighthouse", "positive", "r-1", nullptr);
    // Carries the request's negative prompt, "fog", but answers r-2 instead of r-1, so the link
    // between the manifests is what gets refused.
    const std::string stray = write_rows(e.dir / "stray", "fog", "negative", "r-2-neg", "r-2");
    const std::string other = write_rows(e.dir / "other", "a castle", "positive", "r-3", nullptr);
    tavrin_test::ReferenceRequest guided(request_json(3.0));
    tavrin_image_t* images = nullptr;
    int count = 0;
    EXPECT_FALSE(generate_image_with_moss_conditioning(e.ctx, &guided.params, pos.c_str(), nullptr, &images, &count));
    EXPECT_STREQ(tavrin_last_error(),
                 "external MOSS conditioning failed: MOSS guidance requires a negative media-head manifest");
    EXPECT_FALSE(
        generate_image_with_moss_conditioning(e.ctx, &guided.params, pos.c_str(), stray.c_str(), &images, &count));
    EXPECT_STREQ(tavrin_last_error(),
                 "external MOSS conditioning failed: negative MOSS rows answer a different positive request");
    // Guidance 1 needs no negative rows, which leaves the wrong prompt as the reason for refusal.
    tavrin_test::ReferenceRequest plain(request_json(1.0));
    EXPECT_FALSE(generate_image_with_moss_conditioning(e.ctx, &plain.params, other.c_str(), nullptr, &images, &count));
    EXPECT_EQ(std::string(tavrin_last_error()),
              "external MOSS conditioning failed: media-head rows bind a different prompt: " + other);
    const tavrin_media_reference_t ref = {pos.c_str(), "reference"};
    EXPECT_FALSE(generate_image_with_qwen_learned_conditioning(e.ctx, &plain.params, pos.c_str(), nullptr, &ref, 1,
                                                               &images, &count));
    EXPECT_STREQ(tavrin_last_error(), "external MOSS conditioning takes no reference identity");
    // The same two variables went through all four refusals, so this shows that none of them left
    // an image or a count behind.
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(count, 0);
    // The engine keeps serving.
    EXPECT_TRUE(generate_image_with_moss_conditioning(e.ctx, &plain.params, pos.c_str(), nullptr, &images, &count));
    free_tavrin_images(images, count);
}

}  // namespace
