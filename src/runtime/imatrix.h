// Importance-matrix collection for load-time quantisation: while graphs run, the collector (installed
// as the backend evaluation callback) adds up the squares of the activations that enter every
// matrix product with a weight of the diffusion network or the text encoders, per weight and input
// column. The sums are saved to and loaded from the legacy importance-matrix file:
//
//   int32 n_entries, then per entry: int32 name length, the name bytes, int32 ncall, int32 nval,
//   nval float32 (sum / count * ncall per column); then one int32 trailer (0). Little-endian.
//
// Nothing here ends the process: a product whose size disagrees with its entry, or whose sums
// stop being finite, is logged and left out; a load that fails part-way adds nothing; a save
// reports whether the file was written.
//
// Thread safety: the data phase of the callback, save, load and lookups take the collector's
// mutex, so graphs may run on several threads while it collects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"
#include "model_io/weight_importance.h"
#include "tavrin.h"

struct IMatrixStats {
    std::vector<float> values;    // per input column (expert products: expert-major), sum of squares
    std::vector<int32_t> counts;  // squares added to each value
    int32_t ncall = 0;            // tensors accumulated into the entry
};

class IMatrixCollector : public WeightImportance {
public:
    IMatrixCollector() { stats.max_load_factor(1.0f); }

    // The backend evaluation callback: with ask, whether the node's result is wanted (matrix
    // products with a collected weight, ggml's or the program's own CPU linear product); without, accumulates the
    // node's activations. Always true in the data phase, so collection never stops a graph.
    bool collect_imatrix(ggml_tensor* t, bool ask, void* user_data);
    // Adds a file's entries to what is held. False (after an error line) when the file cannot be
    // read or is malformed; the collector is then unchanged.
    bool load_imatrix(const char* path);
    // Writes the entries with data; ncall > 0 appends ".at_<ncall>" to the path. False (after an
    // error line) when the file cannot be written.
    bool save_imatrix(std::string path, int ncall);

    // A copy of the entry's summed values; empty when the weight has no entry.
    std::vector<float> get_values(const std::string& name) const override;
    // A copy of every entry (for inspection and tests).
    std::unordered_map<std::string, IMatrixStats> snapshot() const;
    void clear();

    // The name a product is collected under: its weight's name, or the part between the first and
    // the next "#" when the name holds one.
    static std::string weight_name(const char* tensor_name);

private:
    // t: the product; weight and src1 its weight and activations.
    bool accumulate(ggml_tensor* t, const ggml_tensor* weight, const ggml_tensor* src1);

    std::unordered_map<std::string, IMatrixStats> stats;
    mutable std::mutex mutex;
    int32_t last_call = 0;
    std::vector<uint8_t> src1_data;
    std::vector<uint8_t> ids_data;
};

// The process-wide collector; the first call registers it as the loader's importance source
// (model_io/weight_importance.h).
IMatrixCollector* get_imatrix_collector();

// The C entry points load_imatrix, save_imatrix, enable_imatrix_collection and
// disable_imatrix_collection (declared in tavrin.h) work on this collector.
