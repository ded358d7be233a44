// Builds blocks for tests: parameters created from a model catalog, filled with fixture values
// converted to each tensor's type, and a block context over a GraphHarness.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "model/common/ggml_block.h"
#include "model_io/model_loader.h"
#include "common/fixture_file.h"
#include "common/graph_harness.h"

namespace test {

// Writes F32 values into a tensor of any type ggml can store (converting or quantising).
inline void set_tensor_values(ggml_tensor* t, const std::vector<float>& values) {
    ASSERT_EQ((int64_t)values.size(), ggml_nelements(t)) << ggml_get_name(t);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    switch (t->type) {
        case GGML_TYPE_F32:
            std::memcpy(bytes.data(), values.data(), bytes.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), (int64_t)values.size());
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), (int64_t)values.size());
            break;
        default:
            ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            break;
    }
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// The block fixture file and its catalog, read through the program's own model loader.
struct BlockFixtures {
    FixtureFile file{"model/blocks.safetensors"};
    TensorStorageMap catalog;

    static const BlockFixtures& get() {
        static const BlockFixtures fixtures;
        return fixtures;
    }

private:
    BlockFixtures() {
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_file(file.path(), ""));
        catalog = loader.catalog();
    }
};

// A block's parameters in a CPU buffer of their own.
class LoadedBlock {
public:
    // init with the catalog; with values, every parameter is filled from the fixture tensor of its
    // full name.
    // cpu_only: the parameters are made as a runner that computes on the CPU backend alone makes
    // them (one-byte float weights kept one byte a value).
    LoadedBlock(GGMLBlock& block, const TensorStorageMap& catalog, const std::string& prefix, ggml_backend_t backend,
                const FixtureFile* values = nullptr, bool cpu_only = false) {
        ggml_init_params params = {ggml_tensor_overhead() * 4096, nullptr, true};
        ctx_.reset(ggml_init(params));
        {
            std::unique_ptr<ParamsCpuOnlyScope> scope;
            if (cpu_only) {
                scope = std::make_unique<ParamsCpuOnlyScope>(ctx_.get());
            }
            ok = block.init(ctx_.get(), catalog, prefix);
        }
        block.get_param_tensors(tensors, prefix);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend));
        if (values != nullptr) {
            for (auto& [name, t] : tensors) {
                set_tensor_values(t, values->get(name).values);
            }
        }
    }

    bool ok = false;
    std::map<std::string, ggml_tensor*> tensors;

private:
    ggml_context_ptr ctx_;
    ggml_backend_buffer_ptr buffer_;
};

// The nodes named `name` that `out` depends on (each counted once). A block on a split placement
// (cpu_gemm false: the CPU backend does not run the whole graph) must build no node of the CPU
// backend's own operations, such as the fused rotation "ROPE_APPLY".
inline int count_named_nodes(const ggml_tensor* out, const char* name) {
    std::vector<const ggml_tensor*> todo = {out};
    std::set<const ggml_tensor*> seen;
    int n = 0;
    while (!todo.empty()) {
        const ggml_tensor* t = todo.back();
        todo.pop_back();
        if (t == nullptr || !seen.insert(t).second) {
            continue;
        }
        n += std::strcmp(ggml_get_name(t), name) == 0 ? 1 : 0;
        for (const ggml_tensor* s : t->src) {
            todo.push_back(s);
        }
    }
    return n;
}

inline GGMLRunnerContext block_context(GraphHarness& h) {
    GGMLRunnerContext rc;
    rc.backend = h.backend();
    rc.ctx = h.ctx();
    return rc;
}

}  // namespace test
