// Shared by the conditioner tests: the fixtures of tools/fixtures/make_conditioner_fixtures.py
// (reduced-width CLIP-L, CLIP-G and T5 with full vocabularies, diffusers' and transformers'
// outputs for the prompts of cases.json) and a conditioner built on them, its weights loaded from
// the model files as the engine names them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/text_encoder_sizes.h"
#include "model/te/encoder_test_util.h"

namespace cond_test {

using te_test::compare;
using te_test::ModelFiles;

inline std::string fixture(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/" + relative;
}

inline const nlohmann::json& cases() {
    static const nlohmann::json doc = te_test::read_json(fixture("cases.json"));
    return doc;
}

inline const test::FixtureFile& reference() {
    static const test::FixtureFile file("conditioning/reference.safetensors");
    return file;
}

inline TextEncoderSizes fixture_sizes() {
    const nlohmann::json& s = cases()["sizes"];
    auto clip = [](const nlohmann::json& j, CLIPTextVariant variant) {
        CLIPTextConfig c = CLIPTextConfig::for_variant(variant);
        c.hidden_size = j["hidden"];
        c.n_head = j["heads"];
        c.n_layer = j["layers"];
        c.intermediate_size = j["intermediate"];
        c.use_gelu = j["gelu"];
        if (j.contains("projection")) {
            c.projection_dim = j["projection"];
        }
        return c;
    };
    TextEncoderSizes sizes;
    sizes.clip[ViT_L_14] = clip(s["clip_l"], ViT_L_14);
    // SD 2.x cases read the CLIP-L file as their single (OpenCLIP-H-sized) tower.
    sizes.clip[ViT_H_14] = clip(s["clip_l"], ViT_H_14);
    sizes.clip[ViT_bigG_14] = clip(s["clip_g"], ViT_bigG_14);
    sizes.t5_hidden = s["t5_hidden"];
    return sizes;
}

// The encoders named by `files` (file under conditioning/, load prefix) for `version`.
inline std::unique_ptr<ModelFiles> open_files(const std::vector<std::pair<std::string, std::string>>& files,
                                              TavrinVersion version) {
    auto out = std::make_unique<ModelFiles>();
    for (const auto& [file, prefix] : files) {
        EXPECT_TRUE(out->add(fixture(file), prefix, version)) << file;
    }
    return out;
}

// A conditioner with its weights on the CPU backend.
template <typename C>
struct Loaded {
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<ModelFiles> files;
    std::unique_ptr<C> conditioner;

    template <typename Make>
    Loaded(std::unique_ptr<ModelFiles> f, Make make) : files(std::move(f)) {
        conditioner = make(cpu.get(), files->catalog, manager);
        std::map<std::string, ggml_tensor*> tensors;
        conditioner->get_param_tensors(tensors);
        if (!tensors.empty()) {
            te_test::place_and_load(*manager, cpu.get(), *files, tensors);
        }
    }
};

inline std::vector<float> values(const std::string& name) {
    return reference().get(name).values;
}

// Fixture reference arrays are (tokens, hidden) in torch order: ggml [hidden, tokens].
inline constexpr double kTolerance = 1e-5;  // normalised squared error

}  // namespace cond_test
