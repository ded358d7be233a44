// Shared by the autoencoder tests: model files rebuilt from tests/fixtures/model/vae_models.json,
// read through the program's loader and weight-name conversion into a runner's parameters, and
// comparisons with the references of tests/fixtures/model/vae.safetensors.
//
// The loading seam is load_weights(): catalog and bytes come from ModelLoader (names converted
// for the version), the placement from a StaticResidencyManager.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../block_harness.h"
#include "core/graph/static_residency_manager.h"
#include "core/tensor/tensor.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/vae/vae.h"
#include "model_io/model_loader.h"
#include "common/fixture_file.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"

namespace test {

inline const nlohmann::json& vae_manifests() {
    static const nlohmann::json all = [] {
        std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/model/vae_models.json");
        return nlohmann::json::parse(in);
    }();
    return all;
}

inline const FixtureFile& vae_references() {
    static const FixtureFile file("model/vae.safetensors");
    return file;
}

// A tensor of a fixture file as a host tensor of the given rank (ggml order, extents of 1 appended).
inline tavrin::Tensor<float> host_reference(const FixtureFile& file, const std::string& name, size_t rank) {
    FixtureTensor t = file.get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    while (shape.size() < rank) {
        shape.push_back(1);
    }
    return tavrin::Tensor<float>(shape, std::move(t.values));
}

// A reference of vae.safetensors as a host tensor of the given rank.
inline tavrin::Tensor<float> reference(const std::string& name, size_t rank = 4) {
    return host_reference(vae_references(), name, rank);
}

// sqrt(sum (a - b)^2 / sum b^2); shapes must match.
inline double relative_rms(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) {
        return INFINITY;
    }
    double num = 0, den = 0;
    for (size_t i = 0; i < a.values().size(); ++i) {
        const double d = static_cast<double>(a.values()[i]) - static_cast<double>(b.values()[i]);
        num += d * d;
        den += static_cast<double>(b.values()[i]) * b.values()[i];
    }
    return std::sqrt(num / std::max(den, 1e-30));
}

inline double max_abs_diff(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    EXPECT_EQ(a.shape(), b.shape());
    if (a.shape() != b.shape()) {
        return INFINITY;
    }
    double m = 0;
    for (size_t i = 0; i < a.values().size(); ++i) {
        m = std::max(m, std::fabs(static_cast<double>(a.values()[i]) - b.values()[i]));
    }
    return m;
}

// Five-dimensional convolution weights are written with the two outer dimensions merged (the
// reader of five-dimensional files does the same).
inline nlohmann::json four_dims(nlohmann::json m) {
    for (auto& e : m.at("tensors")) {
        auto& s = e.at("shape");
        if (s.size() == 5) {
            s = nlohmann::json::array({s[0].get<int64_t>() * s[1].get<int64_t>(), s[2], s[3], s[4]});
        }
    }
    return m;
}

// Creates the runner's parameters on the backend and fills them from the loader's file; returns
// how many parameters the runner has.
inline size_t load_params(VAE& runner, tavrin::StaticResidencyManager& manager, ggml_backend_t backend,
                          ModelLoader& loader) {
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    if (!manager.add_params(all, backend)) {
        ADD_FAILURE() << "the runner's parameters were not placed";
        return 0;
    }
    EXPECT_TRUE(loader.load_tensors(params));
    return params.size();
}

// The fixtures of a video autoencoder's script: the manifests of its model files (read when first
// asked for), the references it computed and the inputs it drew from the weight formula with the
// seed of one of the models.
class VideoVaeFixtures {
public:
    // manifests: e.g. "model/wan_vae_models.json.gz"; references: e.g. "model/wan_vae.safetensors";
    // seed_model: the manifest whose seed drew the inputs (empty: the first).
    VideoVaeFixtures(std::string manifests, std::string references, std::string seed_model = "")
        : manifests_path_(std::move(manifests)),
          references_path_(std::move(references)),
          seed_model_(std::move(seed_model)) {}

    const nlohmann::json& manifests() const {
        std::call_once(manifests_once_,
                       [this] { manifests_ = read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/" + manifests_path_); });
        return manifests_;
    }

    const FixtureFile& references() const {
        std::call_once(references_once_, [this] { references_ = std::make_unique<FixtureFile>(references_path_); });
        return *references_;
    }

    uint64_t seed() const {
        const nlohmann::json& m = seed_model_.empty() ? *manifests().begin() : manifests().at(seed_model_);
        return m.at("seed").get<uint64_t>();
    }

    // A reference as a host tensor [W, H, T, C, 1] (torch [C, T, H, W]).
    tavrin::Tensor<float> ref(const std::string& name) const { return host_reference(references(), name, 5); }

    // An input drawn from the weight formula as the fixture script drew it (torch shape, ggml order).
    tavrin::Tensor<float> stream(const std::string& name, std::vector<int64_t> torch_shape, float a, float c) const {
        nlohmann::json e = {{"name", name}, {"shape", torch_shape}, {"a", a}, {"c", c}};
        tavrin::Shape shape(torch_shape.rbegin(), torch_shape.rend());
        while (shape.size() < 5) {
            shape.push_back(1);
        }
        return tavrin::Tensor<float>(shape, manifest_values(e, seed()));
    }

    // The first `frames` frames of a clip drawn in [0, 1] as the fixture script drew it, in [-1, 1].
    tavrin::Tensor<float> clip(const std::string& name, std::vector<int64_t> torch_shape, int64_t frames) const {
        tavrin::Tensor<float> x = stream(name, std::move(torch_shape), 0.5f, 0.5f).slice(2, 0, frames);
        for (float& v : x.values()) {
            v = 2.0f * v - 1.0f;
        }
        return x;
    }

private:
    std::string manifests_path_, references_path_, seed_model_;
    mutable std::once_flag manifests_once_, references_once_;
    mutable nlohmann::json manifests_;
    mutable std::unique_ptr<FixtureFile> references_;
};

// One model file on disk, written from its manifest, read by the program's loader with the
// weight names converted as the engine converts them.
class ModelFile {
public:
    // label: "<model>/<layout>" of vae_models.json; file: the name users find it under.
    ModelFile(const std::string& label, const std::string& file, const std::string& prefix, TavrinVersion version)
        : dir_("vae") {
        path_ = dir_.file(file);
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        write_manifest_file(vae_manifests().at(label), path_);
        EXPECT_TRUE(loader_.init_from_file_and_convert_name(path_, prefix, version)) << path_;
        catalog = loader_.catalog();
    }

    // Creates the runner's parameters on the backend and fills them through the loader.
    void load_weights(VAE& runner, tavrin::StaticResidencyManager& manager, ggml_backend_t backend) {
        load_params(runner, manager, backend, loader_);
    }

    TensorStorageMap catalog;  // converted names

private:
    tavrin_test::TempDir dir_;
    std::string path_;
    ModelLoader loader_;
};

// A CPU backend and the residency manager the runners place their weights with; tile progress
// goes nowhere instead of to the console bar.
struct VaeTestEnv {
    VaeTestEnv() : cpu(ggml_backend_cpu_init()), manager(std::make_shared<tavrin::StaticResidencyManager>()) {
        tavrin_set_progress_callback([](int, int, float, void*) {}, nullptr);
    }
    ~VaeTestEnv() { tavrin_set_progress_callback(nullptr, nullptr); }
    VaeTestEnv(const VaeTestEnv&) = delete;
    VaeTestEnv& operator=(const VaeTestEnv&) = delete;
    ggml_backend_ptr cpu;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
};

}  // namespace test
