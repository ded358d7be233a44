/*
 * Decides whether the weights stored in a checkpoint fill a network's parameters, and answers with
 * a message that is empty when they do. build creates the parameters through init, collects them
 * by full name and hands them to problem, which looks up each name in the catalog and compares
 * shapes through fits. Missing names outrank shape misfits, and only then are stored weights
 * without a parameter searched for. The comparison works on names and extents, not on values.
 */
#include "model/diffusion/weight_fit.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/util.h"
#include "model/diffusion/input_extents.h"

namespace tavrin::network_weights {

namespace {

using namespace tavrin::diffusion_inputs;

// Most names a message spells out per list; the counts beside the lists still give the full
// number.
constexpr size_t kNamed = 4;

// ggml_n_dims leaves out trailing extents of 1, so a bias shows one number instead of four.
std::string wanted_shape(const ggml_tensor* t) {
    return shape_text(std::vector<int64_t>(t->ne, t->ne + std::max(ggml_n_dims(t), 1)));
}

int64_t element_count(const TensorStorage& ts) {
    int64_t count = 1;
    for (int d = 0; d < std::max(ts.n_dims, 1); ++d) {
        count *= ts.ne[d];
    }
    return count;
}

// Extents past either side's rank count as 1: a stored [320] equals a parameter [320, 1, 1, 1],
// and a fifth stored extent has to be 1.
bool same_shape(const int64_t* stored, int n_dims, const ggml_tensor* t) {
    for (int d = 0; d < std::max(n_dims, 4); ++d) {
        const int64_t have = d < n_dims ? stored[d] : 1;
        if (have != (d < 4 ? t->ne[d] : 1)) {
            return false;
        }
    }
    return true;
}

// Rows of the pieces "<name>.1", "<name>.2", ... added to the first piece's shape; false when a
// piece does not share the first piece's row width and rank.
bool joined_shape(const TensorStorageMap& catalog, const std::string& name, const TensorStorage& first, int64_t* ne) {
    std::copy(first.ne, first.ne + 5, ne);
    // Pieces are joined along the rows: axis 1 for a matrix, axis 0 for a vector. Three pieces of
    // [1024, 1024] make [1024, 3072].
    const int row_axis = first.n_dims == 1 ? 0 : 1;
    for (int piece = 1;; ++piece) {
        auto more = catalog.find(name + "." + std::to_string(piece));
        // The first number not stored ends the join, so pieces behind a gap are not added.
        if (more == catalog.end()) {
            return true;
        }
        const TensorStorage& ts = more->second;
        if (ts.n_dims != first.n_dims || first.n_dims > 2 || (row_axis == 1 && ts.ne[0] != first.ne[0])) {
            return false;
        }
        ne[row_axis] += ts.ne[row_axis];
    }
}

bool fits(const TensorStorageMap& catalog, const std::string& name, const TensorStorage& ts, const ggml_tensor* t,
          const FitOptions& options) {
    // A stored ".1" marks a weight kept in pieces. Only the joined shape counts then, and
    // same_elements_fit does not apply.
    if (catalog.find(name + ".1") != catalog.end()) {
        int64_t ne[5];
        return joined_shape(catalog, name, ts, ne) && same_shape(ne, ts.n_dims, t);
    }
    if (same_shape(ts.ne, ts.n_dims, t)) {
        return true;
    }
    // The looser rule still asks for an equal row width: a stored [8, 6] fits a parameter [8, 2,
    // 3], both 48 elements, but [6, 8] does not.
    return options.same_elements_fit && element_count(ts) == ggml_nelements(t) && ts.ne[0] == t->ne[0];
}

// A stored piece "<weight>.N" of a parameter "<weight>".
bool is_piece_of_param(const std::string& name, const std::map<std::string, ggml_tensor*>& params) {
    // The text after the last dot must be all digits and not empty; the length test is needed
    // because a name ending in a dot would otherwise pass the digit search.
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && dot + 1 < name.size() &&
           name.find_first_not_of("0123456789", dot + 1) == std::string::npos && params.count(name.substr(0, dot)) != 0;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
        out += (i == 0 ? "" : ", ") + names[i];
    }
    return out + (names.size() > kNamed ? ", ..." : "");
}

// Stored weights under the scope that fill no parameter ("__x0__" and the like mark a form, not a
// weight).
std::vector<std::string> unplaced_weights(const TensorStorageMap& catalog,
                                          const std::map<std::string, ggml_tensor*>& params, const std::string& scope) {
    std::vector<std::string> unplaced;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (tavrin::starts_with(name, scope) && params.count(name) == 0 && !tavrin::contains(name, "__") &&
            !is_piece_of_param(name, params)) {
            unplaced.push_back(name);
        }
    }
    return unplaced;
}

}  // namespace

std::string stored_shape(const TensorStorage& ts) {
    return shape_text(std::vector<int64_t>(ts.ne, ts.ne + std::max(ts.n_dims, 1)));
}

std::string problem(const TensorStorageMap& catalog, const std::map<std::string, ggml_tensor*>& params,
                    const FitOptions& options) {
    // An empty scope matches every name, so then this only asks whether the catalog holds
    // anything.
    const bool any_stored = std::any_of(catalog.begin(), catalog.end(), [&](const auto& entry) {
        return tavrin::starts_with(entry.first, options.scope);
    });
    if (!any_stored && options.skip_when_nothing_stored) {
        return "";
    }
    std::vector<std::string> missing;
    std::string misfit;
    // The loop keeps going after a misfit because all missing names are counted, whereas only the
    // first misfit, in name order, is kept. A weight stored only as "<name>.1", without its first
    // piece, counts as missing.
    for (const auto& [name, t] : params) {
        auto it = catalog.find(name);
        if (it == catalog.end()) {
            missing.push_back(name);
        } else if (misfit.empty() && !fits(catalog, name, it->second, t, options)) {
            misfit = "the weight " + name + " " + stored_shape(it->second) + " does not fit the network's " +
                     wanted_shape(t);
        }
    }
    // Missing weights first: a file of another size or form leaves many unfilled and some misshapen,
    // and the missing names say more about it.
    if (missing.empty()) {
        return misfit;
    }
    std::string error = "the checkpoint has no weight for " + std::to_string(missing.size()) + " of the network's " +
                        std::to_string(params.size()) + " weights: " + listed(missing);
    const std::vector<std::string> unplaced = unplaced_weights(catalog, params, options.scope);
    if (!unplaced.empty()) {
        error += "; " + std::to_string(unplaced.size()) + " stored weights fit none of them: " + listed(unplaced);
    }
    return error;
}

// The init call has to come first, since it creates the tensors that get_param_tensors then
// collects. An empty result means that the weights fit.
std::string build(GGMLBlock& network, ggml_context* params_ctx, const TensorStorageMap& catalog,
                  const std::string& prefix, FitOptions fit) {
    if (!network.init(params_ctx, catalog, prefix)) {
        return "a weight of the checkpoint cannot be used (see the log)";
    }
    std::map<std::string, ggml_tensor*> params;
    network.get_param_tensors(params, prefix);
    // Replaces whatever scope the caller set; fit is a copy, so the caller's options stay as they
    // were. The added dot keeps "model2.x" from counting as part of "model".
    fit.scope = prefix.empty() ? "" : prefix + ".";
    return problem(catalog, params, fit);
}

}  // namespace tavrin::network_weights
