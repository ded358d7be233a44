// Whether a checkpoint's stored weights fill a diffusion network's parameters. The runners check
// this once at start-up so that a wrong or partial file is refused with a message naming the
// weight, before any graph runs or any tensor is read.
#pragma once

#include <map>
#include <string>

#include "model/common/ggml_block.h"

namespace tavrin::network_weights {

struct FitOptions {
    // Only the catalog's weights under this prefix belong to the network ("" = all of them).
    std::string scope;
    // Nothing is checked when the catalog stores nothing under the scope: a record whose weights
    // the caller sets itself (tests, benchmarks).
    bool skip_when_nothing_stored = true;
    // A stored weight that holds the same elements with the same row width fits a parameter of
    // another rank (a 5-D patch kernel read as 4-D, a flat table).
    bool same_elements_fit = false;
};

// Empty when every parameter has a stored weight that fills it. Otherwise the missing weights (the
// count and a few names) with the stored weights under the scope that fill no parameter, or when
// none is missing the first misshapen weight with both shapes. A weight stored in pieces ("<name>",
// "<name>.1", "<name>.2", ... joined along the rows) fits when the pieces add up to the parameter.
std::string problem(const TensorStorageMap& catalog, const std::map<std::string, ggml_tensor*>& params,
                    const FitOptions& options = {});

// Registers the network's weights from the catalog under `prefix` (GGMLBlock::init) and checks that
// the stored weights fill them; empty, or why the network cannot run. `fit.scope` is the prefix's.
std::string build(GGMLBlock& network, ggml_context* params_ctx, const TensorStorageMap& catalog,
                  const std::string& prefix, FitOptions fit = {});

// "[a, b, c]": a stored weight's shape, innermost first, for messages.
std::string stored_shape(const TensorStorage& ts);

}  // namespace tavrin::network_weights
