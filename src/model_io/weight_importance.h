// Importance values of weights for load-time quantisation: per input column of a weight, how much
// its activations weigh. The importance-matrix collector (runtime/imatrix.h) holds them and, built
// above the model files, registers itself here when it is first used; the loader reads whichever
// source is registered (none: no values).
#pragma once

#include <string>
#include <vector>

class WeightImportance {
public:
    virtual ~WeightImportance() = default;
    // The values of a weight by its converted name; empty when it has none.
    virtual std::vector<float> get_values(const std::string& name) const = 0;
};

// The process-wide source; null until one registers. Safe to call from any thread.
WeightImportance* weight_importance_source();
// Registers the process-wide source (it must live until the process ends).
void set_weight_importance_source(WeightImportance* source);

// The values of a weight from the registered source; empty without one.
std::vector<float> weight_importance_values(const std::string& name);
