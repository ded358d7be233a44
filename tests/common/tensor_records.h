// Catalogs of tensor records without bytes, for the tests of the probes, detections and refusals
// that read only names and shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model_io/tensor_storage.h"

namespace test {

// A catalog record without bytes: `name` with dimensions `ne` (innermost first) of `type`.
inline TensorStorage record(const std::string& name, const std::vector<int64_t>& ne, ggml_type type = GGML_TYPE_F32) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    ts.n_dims = (int)ne.size();
    for (size_t i = 0; i < ne.size() && i < 5; ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// The records as a catalog in their order, each name stored under `prefix` ("<prefix>.<name>"); a
// name starting with "!" is stored without its "!" and without the prefix, and with no prefix every
// name is stored as it stands.
inline TensorStorageMap catalog_of(const std::vector<TensorStorage>& records, const std::string& prefix = "") {
    TensorStorageMap m;
    for (TensorStorage ts : records) {
        if (!ts.name.empty() && ts.name[0] == '!') {
            ts.name = ts.name.substr(1);
        } else if (!prefix.empty()) {
            ts.name = prefix + "." + ts.name;
        }
        m[ts.name] = ts;
    }
    return m;
}

}  // namespace test
