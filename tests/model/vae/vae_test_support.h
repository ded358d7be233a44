// Shared by the autoencoder tests: model files rebuilt from tests/fixtures/model/vae_models.json,
// read through the program's loader and weight-name conversion into a runner's parameters, and
// comparisons with the references of tests/fixtures/model/vae.safetensors.
//
// The loading seam is load_weights(): the catalog comes from ModelLoader::parse_file plus
// convert_tensor_name, the bytes from each record's file offset, the placement from a
// StaticResidencyManager. When the residency manager lands it takes this one function's place.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../block_harness.h"
#include "core/static_residency_manager.h"
#include "core/tensor.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/vae/vae.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "support/fixture_file.h"
#include "support/random_weights.h"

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

// A reference as a host tensor of the given rank (ggml order, extents of 1 appended).
inline tavrin::Tensor<float> reference(const std::string& name, size_t rank = 4) {
    FixtureTensor t = vae_references().get(name);
    tavrin::Shape shape(t.ne.begin(), t.ne.end());
    while (shape.size() < rank) {
        shape.push_back(1);
    }
    return tavrin::Tensor<float>(shape, std::move(t.values));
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

// One model file on disk, written from its manifest, and its catalog as the engine sees it.
class ModelFile {
public:
    // label: "<model>/<layout>" of vae_models.json; file: the name users find it under.
    ModelFile(const std::string& label, const std::string& file, const std::string& prefix, TavrinVersion version)
        : dir_("vae") {
        path_ = dir_.file(file);
        write_manifest_file(vae_manifests().at(label), path_);
        EXPECT_TRUE(loader_.parse_file(path_, prefix)) << path_;
        for (const auto& [name, ts] : loader_.catalog) {
            TensorStorage converted = ts;
            converted.name = convert_tensor_name(name, version);
            catalog[converted.name] = converted;
        }
    }

    // Creates the runner's parameters on the backend and fills each from its record.
    void load_weights(VAE& runner, tavrin::StaticResidencyManager& manager, ggml_backend_t backend) const {
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        ASSERT_TRUE(manager.add_params(all, backend));
        for (const auto& [name, t] : params) {
            const auto it = catalog.find(name);
            ASSERT_TRUE(it != catalog.end()) << "no weight " << name << " in " << path_;
            set_tensor_values(t, read_values(it->second));
        }
    }

    TensorStorageMap catalog;  // converted names

private:
    std::vector<float> read_values(const TensorStorage& ts) const {
        std::ifstream in(loader_.file_paths.at(ts.file_index), std::ios::binary);
        std::vector<uint8_t> bytes(ts.nbytes());
        in.seekg(static_cast<std::streamoff>(ts.offset));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(in.good()) << ts.name;
        const size_t n = bytes.size() / ggml_type_size(ts.type);
        std::vector<float> values(n);
        if (ts.type == GGML_TYPE_F32) {
            std::memcpy(values.data(), bytes.data(), bytes.size());
        } else {
            EXPECT_EQ(ts.type, GGML_TYPE_F16) << ts.name;
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), values.data(),
                                  static_cast<int64_t>(n));
        }
        return values;
    }

    TempDir dir_;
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
