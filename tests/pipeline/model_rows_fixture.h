// What the tests of the engine's per-family rows share: a catalog made of a runner's own parameter
// list (names and shapes, F32, nothing stored), a checkpoint file's records under the version's
// names, and the row's core runners built from such a catalog.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace tavrin_test {

// A record of the parameter `t`'s shape under `name`, nothing stored.
inline TensorStorage parameter_record(const std::string& name, const ggml_tensor* t, ggml_type type = GGML_TYPE_F32) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    ts.n_dims = ggml_n_dims(t);
    for (int d = 0; d < 4; ++d) {
        ts.ne[d] = t->ne[d];
    }
    return ts;
}

// Adds one record of each parameter's shape, of `type`.
inline void add_parameter_records(TensorStorageMap& catalog, const std::map<std::string, ggml_tensor*>& params,
                                  ggml_type type = GGML_TYPE_F32) {
    for (const auto& [name, t] : params) {
        catalog.insert({name, parameter_record(name, t, type)});
    }
}

// Adds the records of the runner's parameters under `prefix`.
template <typename Runner>
void add_runner_records(TensorStorageMap& catalog, Runner& runner, const std::string& prefix,
                        ggml_type type = GGML_TYPE_F32) {
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, prefix);
    add_parameter_records(catalog, params, type);
}

// Adds the records of the committed file `fixture` (below the fixture folder) under the names the
// version's conversion gives them; fails the test when the file cannot be read.
inline void add_converted_file(TensorStorageMap& catalog, const std::string& fixture, TavrinVersion version) {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(std::string(TAVRIN_FIXTURE_DIR) + "/" + fixture, "")) << fixture;
    for (const auto& [name, ts] : loader.catalog()) {
        TensorStorage converted = ts;
        converted.name = convert_tensor_name(name, version);
        catalog.insert({converted.name, converted});
    }
}

struct BuiltRow {
    bool ok = false;
    tavrin::model_builders::CoreRunners runners;
};

// The core runners of the version's row from the catalog; `edit` sets the context parameters a
// case needs (model arguments, a tokenizer) before the build.
inline BuiltRow build_row(TavrinVersion version, const TensorStorageMap& catalog,
                          const std::function<void(tavrin_ctx_params_t&)>& edit = {}) {
    static TavrinGGML engine;
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    if (edit) {
        edit(params);
    }
    tavrin::model_builders::Context ctx;
    ctx.params = &params;
    ctx.version = version;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine;
    BuiltRow b;
    b.ok = tavrin::model_builders::build_core_runners(ctx, b.runners);
    return b;
}

}  // namespace tavrin_test
