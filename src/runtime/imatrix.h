// The process-wide importance-matrix collector: per weight name, the running sums of squared
// activations that entered the weight's matrix products, per input column. The model loader reads
// a weight's values when it quantises that weight at load time. Collection itself (the backend
// evaluation callback, the file format) joins this file with the engine.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct IMatrixStats {
    std::vector<float> values;    // per input column: the sum of squared activations
    std::vector<int32_t> counts;  // per input column: how many squares were added
    int32_t ncall = 0;            // tensors accumulated
};

class IMatrixCollector {
public:
    IMatrixCollector() { stats.max_load_factor(1.0f); }

    // A copy of the values collected for a weight (by converted name); empty when there are none.
    // Safe while another thread collects.
    std::vector<float> values_for(const std::string& name);
    // Replaces the entry of a weight (tests, and the importance-matrix file reader).
    void set_values(const std::string& name, std::vector<float> values);
    void clear();

    std::unordered_map<std::string, IMatrixStats> stats;
    std::mutex mutex;  // held while an entry is read or changed
    int32_t last_call = 0;
};

IMatrixCollector* get_imatrix_collector();
