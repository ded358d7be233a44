// The PhotoMaker ID encoder against the fixture script's torch module (transformers' CLIP vision
// tower with the fuse module and perceiver written from the network's description;
// tools/fixtures/make_photomaker_fixtures.py): versions 1 and 2 with one to three ID images, read
// from photomaker-v1.bin / -v2.bin (torch pickles with "id_encoder" and "lora_weights") and from
// version 1 flattened into safetensors, through the model reader and the weight-name conversion;
// inputs it cannot fuse and files without its weights.
//
// Tolerance: the largest difference stays within 1e-4 of the reference's range.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "photomaker_fixture.h"

namespace {

using namespace photomaker_test;
using tavrin::Tensor;

// Compares the ID encoder's output with stored reference tensors, then checks what it refuses.
// Prompt and face embeddings come from one reference file, pixels are recomputed by id_pixels, and
// a list of positions becomes the class token mask. Versions count from 0 in the code, so 0 goes
// with the v1 files and 1 with the v2 file, which alone takes face embeddings. A bad input gives
// an empty result from a valid runner, while a bad catalog or config gives an invalid runner with
// an error text.
constexpr int kThreads = 2;

std::string fixture_dir() {
    return std::string(TAVRIN_FIXTURE_DIR) + "/extensions/photomaker";
}

const test::FixtureFile& reference() {
    // Opened on first use and kept until the program ends, so the helpers and tests share one
    // copy.
    static const test::FixtureFile file("extensions/photomaker/reference.safetensors");
    return file;
}

Tensor<float> prompt_embeds() {
    const test::FixtureTensor t = reference().get("prompt_embeds");  // [C, 77, 1]
    return Tensor<float>(t.ne, t.values);
}

// The embeddings lie back to back, D values each, so the first per * n values are the first n
// embeddings. n must not exceed the 3 stored ones, or the end iterator runs past the data.
Tensor<float> id_embeds(int64_t n) {
    const test::FixtureTensor t = reference().get("id_embeds");  // [D, 3]
    const size_t per = (size_t)t.ne[0];
    return Tensor<float>({t.ne[0], n}, std::vector<float>(t.values.begin(), t.values.begin() + (long)(per * n)));
}

// Positions arrive as floats because the fixture reader hands out float values. Each must be from
// 0 to length - 1, as the index is not checked.
std::vector<bool> mask_of(const std::vector<float>& positions, int64_t length) {
    std::vector<bool> mask((size_t)length, false);
    for (float p : positions) {
        mask[(size_t)p] = true;
    }
    return mask;
}

TEST(PhotoMakerIDEncoder, MatchesTheTorchModuleForBothVersionsAndOneToThreeImages) {
    ggml_backend_ptr cpu = cpu_backend();
    const tavrin::photomaker_id_encoder::IDEncoderConfig config = config_of(fixture_dir());
    const Tensor<float> prompt = prompt_embeds();
    const int64_t C = prompt.shape()[0];
    const int64_t L = prompt.shape()[1];
    struct Case {
        const char* name;
        int version;
        int64_t images;
    };
    // v1_n3 starts at position 1 (a one-row leading fill); v2_n1 ends at L - 1 (no trailing fill).
    const Case cases[] = {{"v1_n1", 0, 1}, {"v1_n2", 0, 2}, {"v1_n3", 0, 3},
                          {"v2_n1", 1, 1}, {"v2_n2", 1, 2}, {"v2_n3", 1, 3}};
    // The published pickles, and version 1 flattened into safetensors ("id_encoder." keys).
    const std::pair<const char*, int> files[] = {
        {"photomaker-v1.bin", 0}, {"photomaker-v1.safetensors", 0}, {"photomaker-v2.bin", 1}};
    for (const auto& [name, version] : files) {
        SCOPED_TRACE(name);
        // Loaded once per file and reused for its three image counts, so state left behind by one
        // run would show up in the next.
        LoadedEncoder enc(cpu.get(), fixture_dir() + "/" + name, version, config);
        ASSERT_TRUE(enc.runner->valid());
        for (const Case& c : cases) {
            // Each file runs the three cases of its own version, which makes nine comparisons over
            // the three files.
            if (c.version != version) {
                continue;
            }
            SCOPED_TRACE(c.name);
            const std::vector<float> positions = reference().get(std::string(c.name) + ".positions").values;
            std::vector<bool> mask = mask_of(positions, L);
            const Tensor<float> ids = version == 1 ? id_embeds(c.images) : Tensor<float>();
            const Tensor<float> out = enc.runner->compute(kThreads, id_pixels(c.images), prompt, ids, mask);
            const test::FixtureTensor want = reference().get(std::string(c.name) + ".out");
            // A wrong shape ends the test here, because the row check below indexes the output
            // with the prompt's C and L.
            ASSERT_EQ(out.shape(), want.ne);
            const Error e = compare(out.values(), want.values);
            EXPECT_LE(e.max_abs, 1e-4 * range_of(want.values));
            // Rows outside the class run are the prompt's own, bit for bit.
            for (int64_t j = 0; j < L; ++j) {
                // Rows at class tokens hold fused values, which the tolerance check above has
                // already covered.
                if (mask[(size_t)j]) {
                    continue;
                }
                for (int64_t k = 0; k < C; ++k) {
                    // The width is the innermost dimension, so row j starts at j * C. With C = 16,
                    // for example, row 2 covers values 32 to 47.
                    ASSERT_EQ(out.values()[(size_t)(j * C + k)], prompt.values()[(size_t)(j * C + k)]) << j;
                }
            }
        }
    }
}

TEST(PhotoMakerIDEncoder, RefusesInputsItCannotFuse) {
    ggml_backend_ptr cpu = cpu_backend();
    const tavrin::photomaker_id_encoder::IDEncoderConfig config = config_of(fixture_dir());
    LoadedEncoder v1(cpu.get(), fixture_dir() + "/photomaker-v1.bin", 0, config);
    LoadedEncoder v2(cpu.get(), fixture_dir() + "/photomaker-v2.bin", 1, config);
    const Tensor<float> prompt = prompt_embeds();
    const int64_t C = prompt.shape()[0];
    const int64_t L = prompt.shape()[1];
    // Builds a mask of the prompt's length from token positions. An empty list sets nothing, which
    // serves the case without a class token.
    auto run_mask = [&](std::vector<int64_t> on) {
        std::vector<bool> m((size_t)L, false);
        for (int64_t j : on) {
            m[(size_t)j] = true;
        }
        return m;
    };
    struct Case {
        const char* what;
        // Not owned: it points into v1 or v2 above, which outlive the table.
        PhotoMakerIDEncoder* runner;
        Tensor<float> pixels;
        Tensor<float> prompt;
        Tensor<float> ids;
        std::vector<bool> mask;
    };
    // Version 1 wants one class token per image and version 2 wants two, in one unbroken run.
    // Positions {5, 7} for two images therefore have the right count but a gap at 6, and {5, 6}
    // suits version 2 with one image but not with two.
    Case cases[] = {
        {"pixels of another size", v1.runner.get(), Tensor<float>({112, 112, 3, 1}), prompt, {}, run_mask({5})},
        {"four-channel pixels", v1.runner.get(), Tensor<float>({224, 224, 4, 1}), prompt, {}, run_mask({5})},
        {"a prompt of another width (SD 1.x)",
         v1.runner.get(),
         id_pixels(1),
         Tensor<float>({C + 16, L, 1}),
         {},
         run_mask({5})},
        {"a mask of another length", v1.runner.get(), id_pixels(1), prompt, {}, std::vector<bool>(10, false)},
        {"no class token", v1.runner.get(), id_pixels(1), prompt, {}, run_mask({})},
        {"two class tokens for one image (v1)", v1.runner.get(), id_pixels(1), prompt, {}, run_mask({5, 6})},
        {"a split run", v1.runner.get(), id_pixels(2), prompt, {}, run_mask({5, 7})},
        {"two class tokens for one image (v2 takes four)", v2.runner.get(), id_pixels(2), prompt, id_embeds(2),
         run_mask({5, 6})},
        {"no face embeddings (v2)", v2.runner.get(), id_pixels(1), prompt, {}, run_mask({5, 6})},
        {"face embeddings of another width", v2.runner.get(), id_pixels(1), prompt,
         Tensor<float>({config.id_embedding_dim + 1, 1}), run_mask({5, 6})},
        {"face embeddings of another count", v2.runner.get(), id_pixels(1), prompt, id_embeds(2), run_mask({5, 6})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty tensor is the only sign of refusal checked here, so a failing row is told apart
        // by its trace text alone.
        EXPECT_TRUE(c.runner->compute(kThreads, c.pixels, c.prompt, c.ids, c.mask).empty());
    }
}

TEST(PhotoMakerIDEncoder, RefusesFilesWithoutItsWeightsNamingTheWeight) {
    ggml_backend_ptr cpu = cpu_backend();
    const tavrin::photomaker_id_encoder::IDEncoderConfig config = config_of(fixture_dir());
    // The runners below are built from this catalog with a null manager and load no weights: names
    // and shapes are enough to accept or refuse a file.
    ModelFiles v1;
    ASSERT_TRUE(v1.add(fixture_dir() + "/photomaker-v1.bin", "pmid.", VERSION_SDXL));
    tavrin::photomaker_id_encoder::IDEncoderConfig wider = config;
    // Every weight name still matches the file and only the sizes differ, so the expected message
    // speaks of what the encoder takes and not of a missing weight.
    wider.fusion_dim += 16;
    struct Case {
        const char* what;
        TensorStorageMap catalog;
        int version;
        tavrin::photomaker_id_encoder::IDEncoderConfig config;
        // A fragment to search for. The two about missing weights stop inside the weight's name,
        // which leaves open which one is reported first.
        const char* message;
    };
    const Case cases[] = {
        {"a version 1 file read as version 2", v1.catalog, 1, config, "no ID encoder weight 'pmid.qformer_perceiver."},
        {"no PhotoMaker weights at all", TensorStorageMap(), 0, config, "no ID encoder weight 'pmid."},
        {"the published sizes over the reduced file", v1.catalog, 0, tavrin::photomaker_id_encoder::IDEncoderConfig(),
         "this encoder takes"},
        {"another fusion width", v1.catalog, 0, wider, "this encoder takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhotoMakerIDEncoder runner(cpu.get(), c.catalog, PhotoMakerIDEncoder::kPrefix, c.version, nullptr, c.config);
        EXPECT_FALSE(runner.valid());
        EXPECT_NE(runner.error().find(c.message), std::string::npos) << runner.error();
        std::vector<bool> mask(77, false);
        mask[5] = true;
        // compute must stay callable on an invalid runner and return an empty tensor, even though
        // there is no manager and nothing was loaded.
        EXPECT_TRUE(runner.compute(kThreads, id_pixels(1), prompt_embeds(), {}, mask).empty());
    }
    // The version 1 file read as version 1 holds every weight (the LoRA beside it is not the
    // encoder's).
    PhotoMakerIDEncoder ok(cpu.get(), v1.catalog, PhotoMakerIDEncoder::kPrefix, 0, nullptr, config);
    // The control case: with the same catalog and the same null manager the runner is valid, so
    // the refusals above come from the version, catalog or config that each case changes.
    EXPECT_TRUE(ok.valid()) << ok.error();
}

}  // namespace
