// Shared by the text-encoder tests: model files opened as the engine opens them (the format
// readers, then the weight-name conversion of the model version and the stored-layout marks), an
// encoder runner's weights registered with a residency manager on a backend and filled from those
// files, and the fixtures of tools/fixtures/make_te_fixtures.py; also the tiny language models of
// the LLM fixture scripts and a runner loaded from them.
//
// Loading goes through `load_weights`, the one place that turns catalog records into weight data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/common/ggml_block.h"
#include "model/te/llm.h"
#include "model_io/model_loader.h"
#include "model_io/tensor_layout.h"
#include "name_conversion/name_conversion.h"
#include "common/fixture_file.h"

namespace te_test {

inline std::string fixture_path(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/te/" + relative;
}

// One or more model files under their prefixes, with every weight name converted for `version`.
struct ModelFiles {
    mutable ModelLoader loader;                // reading builds its per-file groups
    TensorStorageMap catalog;                  // converted names
    std::map<std::string, TensorStorage> raw;  // converted name -> the loader's own record

    bool add(const std::string& path, const std::string& prefix, TavrinVersion version) {
        if (!loader.parse_file(path, prefix)) {
            return false;
        }
        catalog = TensorStorageMap();
        raw.clear();
        for (const auto& [name, ts] : loader.catalog()) {
            TensorStorage converted = ts;
            converted.name = convert_tensor_name(name, version);
            mark_stored_layout(name, loader.catalog(), converted, version);
            catalog.insert({converted.name, converted});
            raw[converted.name] = ts;
        }
        return true;
    }
};

// Fills every tensor from the record of its name (converting the stored type to the tensor's).
// Records must exist and agree in shape.
inline void load_weights(const ModelFiles& files, const std::map<std::string, ggml_tensor*>& tensors) {
    for (const auto& [name, t] : tensors) {
        auto it = files.catalog.find(name);
        ASSERT_NE(it, files.catalog.end()) << "no weight " << name << " in the model files";
        const TensorStorage& ts = it->second;
        for (int d = 0; d < 4; ++d) {
            ASSERT_EQ(ts.ne[d], t->ne[d]) << name << " dimension " << d;
        }
        if (ts.zip_entry_index >= 0) {  // a PyTorch zip checkpoint: the loader reads its entries
            ASSERT_TRUE(files.loader.load_tensor(files.raw.at(name), t)) << name;
            continue;
        }
        std::vector<uint8_t> bytes(ts.nbytes());
        std::ifstream in(files.loader.file_paths().at(ts.file_index), std::ios::binary);
        in.seekg((std::streamoff)ts.offset);
        in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)bytes.size());
        ASSERT_TRUE(in.good()) << name;
        if (ts.layout != LAYOUT_AS_STORED) {  // as the loader does, before any conversion
            std::vector<uint8_t> ordered(bytes.size());
            std::string reason;
            ASSERT_TRUE(restore_layout(ts, bytes.data(), bytes.size(), ordered.data(), ordered.size(), &reason))
                << name << ": " << reason;
            bytes.swap(ordered);
        }
        if (ts.type == t->type) {
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
            continue;
        }
        std::vector<float> values((size_t)ggml_nelements(t));
        if (ts.type == GGML_TYPE_F32) {
            std::memcpy(values.data(), bytes.data(), bytes.size());
        } else {
            const auto* traits = ggml_get_type_traits(ts.type);
            ASSERT_NE(traits->to_float, nullptr) << name;
            traits->to_float(bytes.data(), values.data(), (int64_t)values.size());
        }
        std::vector<uint8_t> converted(ggml_nbytes(t));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(converted.data(), values.data(), converted.size());
        } else {
            ggml_quantize_chunk(t->type, values.data(), converted.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, converted.data(), 0, converted.size());
    }
}

// Registers the tensors with a static residency manager on `backend`, then loads them.
inline void place_and_load(tavrin::StaticResidencyManager& manager, ggml_backend_t backend, const ModelFiles& files,
                           const std::map<std::string, ggml_tensor*>& tensors) {
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : tensors) {
        all.push_back(t);
    }
    ASSERT_TRUE(manager.add_params(all, backend));
    load_weights(files, tensors);
}

// The tiny language models keep every weight under this prefix.
inline constexpr const char* kLLMPrefix = "text_encoders.llm";

// The tiny language model `<set>/<folder>/model.safetensors` of the fixtures (set: llm, llm_moe,
// llm_vl), names converted for `version`.
inline ModelFiles llm_files(const std::string& set, const std::string& folder, TavrinVersion version) {
    ModelFiles files;
    EXPECT_TRUE(
        files.add(fixture_path(set + "/" + folder + "/model.safetensors"), std::string(kLLMPrefix) + ".", version))
        << set << "/" << folder;
    return files;
}

// A language-model runner over `files`, its weights placed on `backend` and loaded; `tensors` keeps
// the runner's weights by name.
struct LoadedLLM {
    LoadedLLM(ggml_backend_t backend, const ModelFiles& files, tavrin::llm::LLMArch arch, bool vision = false)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_unique<tavrin::llm::LLMRunner>(arch, backend, files.catalog, kLLMPrefix, vision, manager)) {
        EXPECT_TRUE(runner->valid());
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<tavrin::llm::LLMRunner> runner;
    std::map<std::string, ggml_tensor*> tensors;
};

inline nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return nlohmann::json::parse(in);
}

inline const test::FixtureFile& reference() {
    static const test::FixtureFile file("model/te/reference.safetensors");
    return file;
}

// Rows [row_begin, row_end) of a fixture tensor whose outermost dimension is the batch.
inline std::vector<float> rows(const test::FixtureTensor& t, int64_t row_begin, int64_t row_end) {
    const int64_t batch = t.ne.back();
    const size_t per_row = t.values.size() / (size_t)batch;
    return std::vector<float>(t.values.begin() + (std::ptrdiff_t)(per_row * row_begin),
                              t.values.begin() + (std::ptrdiff_t)(per_row * row_end));
}

inline std::vector<int> ints(const std::vector<float>& values) {
    return std::vector<int>(values.begin(), values.end());
}

// Normalised mean squared error of a against the reference b, and the largest absolute difference.
struct Error {
    double nmse = INFINITY;
    double max_abs = INFINITY;
};
inline Error compare(const std::vector<float>& a, const std::vector<float>& b) {
    Error e;
    if (a.size() != b.size() || a.empty()) {
        return e;
    }
    double num = 0, den = 0, worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = (double)a[i] - (double)b[i];
        num += d * d;
        den += (double)b[i] * b[i];
        worst = std::max(worst, std::fabs(d));
    }
    e.nmse = num / std::max(den, 1e-30);
    e.max_abs = worst;
    return e;
}

}  // namespace te_test
