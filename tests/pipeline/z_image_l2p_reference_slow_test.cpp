// Z-Image L2P end to end through the C entry points: the product's row with its LLM conditioner on
// the tiny 36-layer Qwen3 of the conditioner's fixtures (the built-in Qwen vocabulary), a tiny L2P
// network (width 384, the full local decoder) in the original single-file layout and no autoencoder,
// against the fixture script's torch loop (tools/fixtures/make_z_image_l2p_fixtures.py
// --end-to-end): ZImagePipeline.encode_prompt on the same prompt, the same sigmas, the "cpu"
// generator's noise, Euler steps and the placeholder autoencoder's decode. No published L2P pipeline
// exists, so the loop stands in for one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

using tiny_reference::kFixtures;

struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-z-image-l2p-" + std::to_string(::getpid()));
    std::string transformer = (dir / "z_image_l2p.safetensors").string();
    RunFiles() {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/z_image_l2p_text_transformer.manifest.json.gz", transformer);
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// One 256 x 256 image of `prompt` (seed 42, sigmas 1, 0.75, 0.5, 0.25, 0, no guidance); empty when
// the generation fails.
std::vector<uint8_t> draw_256(tavrin_ctx_t* ctx, const std::string& prompt) {
    const nlohmann::json req = {{"prompt", prompt},
                                {"negative_prompt", ""},
                                {"width", 256},
                                {"height", 256},
                                {"seed", 42},
                                {"guidance_scale", 1.0},
                                {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &request.params, &images, &count) || count != 1) {
        return {};
    }
    std::vector<uint8_t> got(images[0].data, images[0].data + 256 * 256 * images[0].channel);
    free_tavrin_images(images, count);
    return got;
}

TEST(ZImageL2PReference, PromptToImageMatchesTheTorchLoop) {
    tavrin_test::LogCapture log;
    const RunFiles files;
    const std::vector<uint8_t> npz = refimg::read_file(kFixtures + "z_image_l2p_text.npz");
    refimg::NpyArray image;
    ASSERT_TRUE(refimg::read_npz_entry(npz, "image", image));
    ASSERT_EQ(image.shape, (std::vector<int64_t>{256, 256, 3}));
    const std::string qwen3 = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3/model.safetensors";

    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = qwen3.c_str();
    params.n_threads = 4;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    ASSERT_NE(ctx, nullptr) << log.dump();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Z-Image L2P");  // detected by the local decoder

    const char* prompt = "a photo of a cat on a red mat, soft light";
    const std::vector<uint8_t> got = draw_256(ctx, prompt);
    ASSERT_EQ(got.size(), image.data.size()) << log.dump();
    const std::vector<uint8_t> again = draw_256(ctx, prompt);
    EXPECT_EQ(again, got) << "the same seed gave another image";
    const std::vector<uint8_t> other = draw_256(ctx, "a photo of a cat on a soft mat, soft light");
    ASSERT_EQ(other.size(), image.data.size());
    const double agreement = refimg::psnr(got, image.data);
    const double changed = refimg::psnr(other, image.data);
    std::printf("z_image_l2p: image %.1f dB against the torch loop, changed prompt %.1f dB\n", agreement, changed);
    EXPECT_GE(agreement, 40.0);
    // The tiny network's attention norms, decoder bottleneck and stages are drawn wider and its pixel
    // skip narrower than the weight rules (the fixture script's GAINS), so that a changed word moves
    // the image: about 25 dB against the reference, where the run agrees at 55 dB.
    EXPECT_LT(changed, 30.0);  // one word of the prompt changed: at least 10 dB below the bound
    free_tavrin_ctx(ctx);
}

}  // namespace
