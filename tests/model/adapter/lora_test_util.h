// Shared by the LoRA tests: a residency manager holding the weights of a model file in CPU
// tensors (as the engine registers a component), tensor writers with metadata, value comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../core/runner_test_util.h"
#include "../../model_manager/model_manager_test_util.h"
#include "ggml-cpu.h"
#include "model/adapter/lora.h"
#include "model_manager.h"
#include "common/fixture_file.h"

namespace lora_test {

inline std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/lora/" + name;
}

struct Values {
    std::vector<int64_t> ne;  // ggml order
    std::vector<float> data;
};

// Writes F32 tensors (and string metadata) as a safetensors file.
inline void write_tensors(const std::string& path, const std::map<std::string, Values>& tensors,
                          const std::map<std::string, std::string>& metadata = {}) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& [name, t] : tensors) {
        const size_t begin = data.size();
        data.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
        std::vector<int64_t> shape(t.ne.rbegin(), t.ne.rend());
        header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    }
    if (!metadata.empty()) {
        header["__metadata__"] = metadata;
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) {
        text += ' ';
    }
    const uint64_t n = text.size();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    out << text << data;
}

// Largest absolute difference, relative to the largest magnitude of the reference (at least 1).
inline double max_rel_error(const std::vector<float>& got, const std::vector<float>& want) {
    EXPECT_EQ(got.size(), want.size());
    double err = 0.0, scale = 1.0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        err = std::max(err, std::fabs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    }
    return err / scale;
}

// A model component over one weight file: every record becomes a CPU tensor registered with the
// manager, the way the engine registers a runner's weights.
class ModelUnderLora {
public:
    // `compute`: the device graphs run on (weights are staged there); the CPU when null.
    explicit ModelUnderLora(const std::string& model_file, ModelComponent component = COMPONENT_DIFFUSION,
                            ggml_backend_t compute = nullptr)
        : component_(component) {
        backend.reset(ggml_backend_cpu_init());
        ggml_backend_cpu_set_n_threads(backend.get(), 2);
        manager->n_threads = 2;
        compute_backend = compute != nullptr ? compute : backend.get();
        EXPECT_TRUE(manager->add_file(model_file, "", nullptr, false));
        for (const auto& [name, ts] : tavrin::loader_access::catalog(manager->loader)) {
            std::vector<int64_t> ne(ts.ne, ts.ne + std::max(ts.n_dims, 1));
            params.add(name, ne, ts.type);
        }
        EXPECT_TRUE(manager->register_param_tensors(component, params.tensors, ModelManager::RESIDENCY_RESIDENT,
                                                    compute_backend, backend.get()));
        EXPECT_TRUE(manager->validate_registered_tensors());
    }
    ~ModelUnderLora() { EXPECT_TRUE(manager->unregister_param_tensors(component_, nullptr)); }

    // Prepares every weight for a graph (merging the configured LoRAs), reads them, releases them.
    std::map<std::string, std::vector<float>> prepared_values() {
        std::vector<ggml_tensor*> list;
        for (const auto& [name, t] : params.tensors) {
            list.push_back(t);
        }
        std::map<std::string, std::vector<float>> values;
        EXPECT_TRUE(manager->prepare_params(list));
        for (const auto& [name, t] : params.tensors) {
            values[name] = tensor_values(t);
        }
        manager->release_compute_backend_params(list);
        return values;
    }

    ModelManager::LoraSpec spec(const std::string& path, float multiplier = 1.0f) const {
        ModelManager::LoraSpec s;
        s.path = path;
        s.multiplier = multiplier;
        return s;
    }

    ggml_backend_ptr backend;  // the CPU: where the weights are loaded
    ggml_backend_t compute_backend = nullptr;
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    ParamSet params{256};

private:
    ModelComponent component_;
};

}  // namespace lora_test
