/*
 * Assigns the weight tensors of a graph cut into segments to a list of backends, and gives the
 * nodes each segment lists that segment's backend. The partition collects the tensors and byte
 * size of each segment, works out a budget per backend, walks the segments in order to place them,
 * and maps the nodes last. When every tensor already has a backend in the caller's map, the walk
 * follows that map and leaves the budgets aside. The logging function prints a finished result,
 * and the row split share is a separate calculation for a single device.
 */
#include "core/graph/layer_split_partition.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/saturating.h"

namespace tavrin {

namespace {

// Budget used when neither the device nor the caller sets one. It is an ordinary finite number, so
// the walk compares against it without a special case.
constexpr size_t kNoLimit = (size_t{1} << 61) - 1;
constexpr size_t kDeviceReserve = 2147483648ull;  // 2 GiB kept free on every device
constexpr double kMiB = 1048576.0;

// The caller's limit can only lower what the device allows, and 0 means no limit was given. With
// 10 GiB free the device allows 8 GiB, so a limit of 6 GiB yields 6 and a limit of 12 GiB yields
// 8.
size_t backend_budget(ggml_backend_t backend, size_t user_limit) {
    size_t budget = kNoLimit;
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (dev != nullptr) {
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        // A report of 0 free bytes leaves the budget at kNoLimit, while 1 byte to 2 GiB free gives
        // a budget of 0. The comparison also keeps the unsigned subtraction from wrapping.
        if (free_bytes != 0) {
            budget = free_bytes > kDeviceReserve ? free_bytes - kDeviceReserve : 0;
        }
    }
    if (user_limit != 0 && user_limit < budget) {
        budget = user_limit;
    }
    return budget;
}

}  // namespace

// With 16 GiB free, 14 GiB are usable and the result is 14336. With 2 GiB free the difference is
// 0, so the eighth wins and the result is 256.
float row_split_device_proportion(uint64_t free_bytes) {
    constexpr int64_t kReserve = int64_t{2} << 30;
    // Without the clamp, a value above INT64_MAX would turn negative in the cast and end up with
    // the fallback share of 1.
    const int64_t free_signed =
        free_bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free_bytes);
    const int64_t usable = std::max(free_signed - kReserve, free_signed / 8);
    // Reached only with fewer than 8 free bytes, where free / 8 truncates to 0.
    if (usable <= 0) {
        return 1.0f;
    }
    return static_cast<float>(static_cast<double>(usable) / kMiB);
}

std::string layer_split_backend_device_display_name(ggml_backend_t backend) {
    const char* name = nullptr;
    if (backend != nullptr) {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        name = dev != nullptr ? ggml_backend_dev_name(dev) : ggml_backend_name(backend);
    }
    return name != nullptr ? name : "unknown";
}

bool partition_graph_cut_layer_split(const char* label, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<size_t>& backend_vram_limits, size_t default_vram_limit,
                                     ParamBackendMap& param_backends, const CanonicalParamFn& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(assignment_out != nullptr);
    GGML_ASSERT(canonical_param_tensor != nullptr);
    GGML_ASSERT(!split_backends.empty());

    const size_t n_segments = plan.segments.size();
    const size_t n_backends = split_backends.size();
    if (n_segments == 0) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", label);
        return false;
    }

    std::vector<std::vector<ggml_tensor*>> segment_tensors(n_segments);
    std::vector<size_t> segment_bytes(n_segments, 0);
    std::unordered_set<ggml_tensor*> claimed;
    size_t total = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        for (ggml_tensor* t : ggml_graph_cut::param_tensors(gf, plan.segments[s])) {
            ggml_tensor* p = canonical_param_tensor(t);
            // A tensor used by several segments belongs to the first one that lists it, so its
            // bytes count once and later segments carry only what they add. Null canonical tensors
            // are left out.
            if (p != nullptr && claimed.insert(p).second) {
                segment_tensors[s].push_back(p);
                segment_bytes[s] = saturating_add(segment_bytes[s], ggml_nbytes(p));
            }
        }
        total = saturating_add(total, segment_bytes[s]);
    }
    if (total < 1) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", label);
        return false;
    }

    std::vector<size_t> budget(n_backends);
    for (size_t i = 0; i < n_backends; ++i) {
        size_t limit = 0;
        // The default limit applies to the first backend alone, and only when the list is empty.
        // Backends past the end of a shorter list keep a limit of 0, so only their device bounds
        // them.
        if (i == 0) {
            limit = backend_vram_limits.empty() ? default_vram_limit : backend_vram_limits[0];
        } else if (i < backend_vram_limits.size()) {
            limit = backend_vram_limits[i];
        }
        budget[i] = backend_budget(split_backends[i], limit);
    }

    // Stays true only if every claimed tensor is already placed; a single unplaced one turns the
    // budget checks on for the whole walk.
    bool reuse = true;
    for (const ggml_tensor* t : claimed) {
        reuse = reuse && param_backends.count(const_cast<ggml_tensor*>(t)) != 0;
    }

    // Worked on copies: the caller's map and result change only when every segment found a place.
    ParamBackendMap placement = param_backends;
    GraphCutLayerSplitAssignment result;
    result.backend_tensors.resize(n_backends);
    result.backend_bytes.assign(n_backends, 0);
    // Begin and end start at opposite extremes so that the first min and max below set the real
    // range.
    result.segment_begin.assign(n_backends, n_segments);
    result.segment_end.assign(n_backends, 0);
    result.segment_count = n_segments;
    std::vector<ggml_backend_t> segment_backend(n_segments, split_backends[0]);

    size_t j = 0;
    size_t used = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        const size_t v = segment_bytes[s];
        // A segment that adds no bytes stays on the current backend and cannot fail the budget
        // check.
        if (!reuse && v >= 1) {
            // Moves forward only, to the next backend that can hold the whole segment by itself,
            // or else to the last one. With budgets of 8, 4 and 10 GiB, 6 GiB used and a segment
            // of 5 GiB, 11 exceeds 8 and 5 exceeds 4, so the segment goes to the third.
            if (j + 1 < n_backends && saturating_add(used, v) > budget[j]) {
                size_t next = n_backends - 1;
                for (size_t q = j + 1; q + 1 < n_backends; ++q) {
                    if (v <= budget[q]) {
                        next = q;
                        break;
                    }
                }
                j = next;
                used = 0;
            }
            // Can hold only on the last backend, because any earlier one was either kept or chosen
            // for having enough room.
            if (saturating_add(used, v) > budget[j]) {
                LOG_ERROR(
                    "%s graph-cut layer split: segment %zu needs %.1f MB on %s, but only %.1f MB is available "
                    "under current VRAM limits",
                    label, s, saturating_add(used, v) / kMiB,
                    layer_split_backend_device_display_name(split_backends[j]).c_str(), budget[j] / kMiB);
                return false;
            }
        }
        for (ggml_tensor* t : segment_tensors[s]) {
            ggml_backend_t b;
            auto it = placement.find(t);
            // An existing placement wins over the backend the walk has reached.
            if (it != placement.end()) {
                b = it->second;
            } else {
                b = split_backends[j];
                placement.emplace(t, b);
                result.new_assignments = true;
            }
            auto pos = std::find(split_backends.begin(), split_backends.end(), b);
            if (pos == split_backends.end()) {
                LOG_ERROR("%s graph-cut layer split tensor '%s' is assigned to an unavailable backend", label, t->name);
                return false;
            }
            const size_t q = static_cast<size_t>(pos - split_backends.begin());
            // The range runs from the first to one past the last segment with a tensor here, so it
            // may span segments whose tensors lie elsewhere.
            result.segment_begin[q] = std::min(result.segment_begin[q], s);
            result.segment_end[q] = std::max(result.segment_end[q], s + 1);
            result.backend_tensors[q].push_back(t);
            result.backend_bytes[q] = saturating_add(result.backend_bytes[q], ggml_nbytes(t));
            // In reuse mode the position comes from the map: a segment's nodes go to the backend
            // of its last tensor, and a segment with no tensors stays where the previous one was.
            if (reuse) {
                j = q;
            }
        }
        segment_backend[s] = split_backends[j];
        used = saturating_add(used, v);
    }

    const int n_nodes = ggml_graph_n_nodes(gf);
    for (size_t s = 0; s < n_segments; ++s) {
        const ggml_graph_cut::Segment& segment = plan.segments[s];
        for (const std::vector<int32_t>* list : {&segment.nodes, &segment.outputs}) {
            for (int32_t i : *list) {
                // Indices outside the graph are skipped. If two segments list the same node, the
                // later segment's backend stays.
                if (i < 0 || i >= n_nodes) {
                    continue;
                }
                if (ggml_tensor* node = ggml_graph_node(gf, i)) {
                    result.node_backends[node] = segment_backend[s];
                }
            }
        }
    }

    // Nothing after this point can fail, so both results are handed over together.
    param_backends = std::move(placement);
    *assignment_out = std::move(result);
    return true;
}

void log_graph_cut_layer_split_assignment(const char* label, const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment) {
    for (size_t i = 0; i < split_backends.size() && i < assignment.backend_tensors.size(); ++i) {
        if (assignment.backend_tensors[i].empty()) {
            continue;
        }
        const size_t begin = assignment.segment_begin[i] == assignment.segment_count ? 0 : assignment.segment_begin[i];
        const std::string name = layer_split_backend_device_display_name(split_backends[i]);
        // A run that placed at least one new tensor logs at info level; one that only repeated
        // known placements logs at verbose level.
        if (assignment.new_assignments) {
            LOG_INFO("%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB", label, name.c_str(),
                     begin, assignment.segment_end[i], assignment.backend_tensors[i].size(),
                     assignment.backend_bytes[i] / kMiB);
        } else {
            LOG_VERBOSE("%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB", label,
                        name.c_str(), begin, assignment.segment_end[i], assignment.backend_tensors[i].size(),
                        assignment.backend_bytes[i] / kMiB);
        }
    }
}

}  // namespace tavrin
