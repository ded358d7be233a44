// Loads a diffusion network the way the engine does until the residency manager reads weights
// itself: the model loader's format dispatch reads each source under its prefix, every stored name
// goes through the weight-name conversion for the model version, the runner is built on that
// catalog, and its parameters (placed on the CPU by a StaticResidencyManager) are filled from the
// files: fused weights from their pieces, diffusers' (scale, shift) modulation pairs put back in
// the native (shift, scale) order, Ovis's (value, gate) MLP inputs split in two.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include <unistd.h>
#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model_io/model_loader.h"
#include "model_io/tensor_layout.h"
#include "model_io/zip_archive.h"
#include "name_conversion/name_conversion.h"

namespace test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("tavrin_diffusion_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path(const std::string& relative) const {
        const auto p = path_ / relative;
        std::filesystem::create_directories(p.parent_path());
        return p.string();
    }

private:
    std::filesystem::path path_;
};

// Writes F32 values into a tensor of any type ggml can store (converting or quantising).
inline void fill_tensor(ggml_tensor* t, const std::vector<float>& values) {
    ASSERT_EQ((int64_t)values.size(), ggml_nelements(t)) << ggml_get_name(t);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), (int64_t)values.size());
    } else if (t->type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), (int64_t)values.size());
    } else {
        ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

class NetworkWeights {
public:
    // Reads one source (file or diffusers folder) under a name prefix.
    bool add_source(const std::string& path, const std::string& prefix) { return loader_.parse_file(path, prefix); }

    // The catalog under converted names, as the loader keeps it; every stored record is also kept
    // as a piece of its weight.
    void convert(TavrinVersion version) {
        for (const auto& [stored, ts] : loader_.catalog()) {
            std::string name = convert_tensor_name(stored, version);
            size_t piece = 0;
            const size_t dot = name.rfind('.');
            const std::string head = dot == std::string::npos ? "" : name.substr(0, dot);
            if (dot != std::string::npos && dot + 1 < name.size() &&
                name.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
                (head.ends_with(".weight") || head.ends_with(".bias"))) {
                piece = std::stoul(name.substr(dot + 1));
                name = name.substr(0, dot);
            }
            // The loader's catalog: piece 0 under the fused name, the others under "<name>.<piece>";
            // Ovis's (value, gate) inputs split in two records.
            TensorStorage renamed = ts;
            renamed.name = piece == 0 ? name : name + "." + std::to_string(piece);
            mark_stored_layout(stored, loader_.catalog(), renamed, version);
            if (renamed.layout == LAYOUT_SWAP_HALVES) {
                swapped_.insert(name);
            }
            TensorStorage gate;
            if (split_value_gate(stored, renamed, gate)) {
                pieces_[gate.name] = {gate};
                catalog_[gate.name] = gate;
            }
            std::vector<TensorStorage>& parts = pieces_[name];
            if (parts.size() < piece + 1) {
                parts.resize(piece + 1);
            }
            parts[piece] = renamed;
            catalog_[renamed.name] = renamed;
        }
    }

    const TensorStorageMap& catalog() const { return catalog_; }
    const std::map<std::string, std::string>& metadata() const { return loader_.metadata(); }
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();

    // Places the runner's parameters on the backend and fills them from the files (any runner
    // with get_param_tensors(map, prefix)).
    template <typename Runner>
    void fill(Runner& runner, const std::string& prefix, ggml_backend_t backend) {
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, prefix);
        std::vector<ggml_tensor*> list;
        for (auto& [name, t] : tensors) {
            list.push_back(t);
        }
        ASSERT_TRUE(manager->add_params(list, backend));
        for (auto& [name, t] : tensors) {
            auto it = pieces_.find(name);
            ASSERT_NE(it, pieces_.end()) << "no stored weight for " << name;
            std::vector<float> values;
            for (const TensorStorage& part : it->second) {
                ASSERT_FALSE(part.name.empty()) << "missing piece of " << name;
                std::vector<float> v = read_values(part);
                values.insert(values.end(), v.begin(), v.end());
            }
            if (swapped_.count(name) != 0) {
                std::rotate(values.begin(), values.begin() + (long)values.size() / 2, values.end());
            }
            fill_tensor(t, values);
        }
    }

private:
    std::vector<float> read_values(const TensorStorage& ts) const {
        const std::string& path = loader_.file_paths().at(ts.file_index);
        std::vector<uint8_t> bytes(ts.nbytes());
        if (ts.zip_entry_index >= 0) {  // a PyTorch zip checkpoint: the record names an entry
            std::string error;
            auto zip = ZipArchive::open(path, &error);
            EXPECT_TRUE(zip && zip->read_range(ts.zip_entry_index, ts.offset, bytes.data(), bytes.size(), &error))
                << ts.name << ": " << error;
        } else {
            std::ifstream in(path, std::ios::binary);
            in.seekg((std::streamoff)ts.offset);
            in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)bytes.size());
            EXPECT_TRUE(in.good()) << ts.name;
        }
        int64_t n = 1;
        for (int i = 0; i < 5; ++i) {
            n *= ts.ne[i];
        }
        std::vector<float> values((size_t)n);
        if (ts.type == GGML_TYPE_F32) {
            std::memcpy(values.data(), bytes.data(), bytes.size());
        } else {
            ggml_get_type_traits(ts.type)->to_float(bytes.data(), values.data(), n);
        }
        return values;
    }

    ModelLoader loader_;
    TensorStorageMap catalog_;
    std::map<std::string, std::vector<TensorStorage>> pieces_;
    std::set<std::string> swapped_;
};

}  // namespace test
