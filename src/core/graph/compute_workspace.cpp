/*
 * Gives a graph its compute memory through one of two allocators, which never exist side by side:
 * allocate drops the one before it makes the other. needs_scheduler picks the kind from the extra
 * backends and the graph's nodes. What measure returns goes to prepare, which throws out buffers
 * that no longer fit, and allocate then makes or reuses them and marks the segment active. Until
 * segment_end clears that mark, prepare, allocate and a change of backends assert, and release
 * refuses.
 */
#include "core/graph/compute_workspace.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/ggml_internals.h"
#include "core/base/log.h"
#include "core/backend/ggml_extend_backend.h"

namespace tavrin {

namespace {

// Its address serves as the data of the copied weights in measure: with a non-null pointer ggml
// takes them as allocated and plans no space for them. The byte is not read, since the copy is
// reserved but not computed.
char g_placeholder_weight_byte;

}  // namespace

// The wait in segment_end comes first, so that no backend still works on the buffers being freed.
// It catches its own exceptions, and the drop follows even when the wait fails.
ComputeWorkspace::~ComputeWorkspace() {
    segment_end();
    drop_allocators();
}

// layout_ and sched_graph_size_ describe the dropped buffers and must go with them: a stale
// layout_ would let allocate skip the reservation on a new allocator. cpu_backend_ stays for the
// next scheduler.
void ComputeWorkspace::drop_allocators() {
    galloc_.reset();
    sched_.reset();
    sched_graph_size_ = 0;
    layout_.clear();
}

void ComputeWorkspace::set_extra_backends(const std::vector<ggml_backend_t>& backends) {
    if (backends == extra_backends_) {
        return;
    }
    // A scheduler is tied to its list of backends, so a new list, or the same one in another
    // order, costs the buffers. An equal list has returned above, even during a segment.
    GGML_ASSERT(!active_);
    drop_allocators();
    extra_backends_ = backends;
}

bool ComputeWorkspace::needs_scheduler(ggml_cgraph* gf) const {
    if (!extra_backends_.empty()) {
        return true;
    }
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        if (!ggml_backend_supports_op(backend_, ggml_graph_node(gf, i))) {
            return true;
        }
    }
    return false;
}

ggml_backend_sched_t ComputeWorkspace::make_scheduler(size_t graph_size) {
    std::vector<ggml_backend_t> backends{backend_};
    backends.insert(backends.end(), extra_backends_.begin(), extra_backends_.end());
    const auto on_cpu_device = [](ggml_backend_t b) {
        ggml_backend_dev_t dev = ggml_backend_get_device(b);
        return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
    };
    if (on_cpu_device(backend_)) {
        // The scheduler takes its last backend as the CPU that runs whatever the others cannot: a
        // CPU workspace with other devices goes after them (and its nodes stay on it by their
        // weights' buffers and the split's placement, not by the order).
        std::stable_partition(backends.begin(), backends.end(), [&](ggml_backend_t b) { return !on_cpu_device(b); });
    }
    if (!tavrin_backend_is_cpu(backend_)) {
        if (!cpu_backend_) {
            cpu_backend_.reset(tavrin_backend_cpu_init());
            if (!cpu_backend_) {
                return nullptr;
            }
        }
        backends.push_back(cpu_backend_.get());
    }
    std::vector<ggml_backend_buffer_type_t> bufts;
    for (ggml_backend_t b : backends) {
        // The CPU fallback works in host memory meant for transfers with the runner's device,
        // where the device offers such a type.
        if (b == cpu_backend_.get()) {
            ggml_backend_dev_t dev = ggml_backend_get_device(backend_);
            ggml_backend_buffer_type_t host = dev != nullptr ? ggml_backend_dev_host_buffer_type(dev) : nullptr;
            bufts.push_back(host != nullptr ? host : ggml_backend_get_default_buffer_type(b));
        } else {
            bufts.push_back(ggml_backend_get_default_buffer_type(b));
        }
    }
    return ggml_backend_sched_new(backends.data(), bufts.data(), static_cast<int>(backends.size()), graph_size, false,
                                  false);
}

// Failure shows as empty sizes, which prepare refuses: either the context or the scheduler could
// not be made.
ComputeWorkspace::Measurement ComputeWorkspace::measure(ggml_cgraph* gf, size_t compute_buffer_size,
                                                        const BackendOf& backend_of) {
    Measurement result;
    if (!needs_scheduler(gf)) {
        result.sizes.push_back({backend_, compute_buffer_size});
        return result;
    }

    // Measured on a detached copy of the graph, so no real tensor is touched.
    std::vector<ggml_tensor*> tensors;
    std::unordered_map<const ggml_tensor*, size_t> index;
    const auto collect = [&](ggml_tensor* t) {
        if (t != nullptr && index.emplace(t, tensors.size()).second) {
            tensors.push_back(t);
        }
    };
    const int n_nodes = ggml_graph_n_nodes(gf);
    const int n_leafs = graph_leaf_count(gf);
    for (int i = 0; i < n_nodes; ++i) {
        collect(ggml_graph_node(gf, i));
    }
    for (int i = 0; i < n_leafs; ++i) {
        collect(graph_leaf(gf, i));
    }
    // The list grows while it is walked, so sources of sources are reached too. copy_of relies on
    // this, as index.at throws for a tensor that was not collected.
    for (size_t k = 0; k < tensors.size(); ++k) {
        collect(tensors[k]->view_src);
        for (ggml_tensor* src : tensors[k]->src) {
            collect(src);
        }
    }

    const size_t count = tensors.size();
    ggml_init_params params = {};
    params.mem_size = ggml_graph_overhead_custom(count + 8, false) + count * ggml_tensor_overhead();
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        return {};
    }
    std::vector<ggml_tensor*> copies(count);
    for (size_t k = 0; k < count; ++k) {
        // ggml_dup_tensor sets type and shape; the struct copy adds the operation, its parameters
        // and the data pointer. It also brings view_src and src, which still point at the
        // originals until the next loop redirects them.
        copies[k] = ggml_dup_tensor(ctx.get(), tensors[k]);
        *copies[k] = *tensors[k];
    }
    const auto copy_of = [&](const ggml_tensor* t) -> ggml_tensor* {
        return t != nullptr ? copies[index.at(t)] : nullptr;
    };
    for (size_t k = 0; k < count; ++k) {
        copies[k]->view_src = copy_of(tensors[k]->view_src);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            copies[k]->src[s] = copy_of(tensors[k]->src[s]);
        }
    }
    std::vector<ggml_backend_buffer_ptr> placeholders;
    for (size_t k = 0; k < count; ++k) {
        if (tensors[k]->view_src != nullptr) {
            continue;
        }
        ggml_backend_t b = backend_of(tensors[k]);
        if (b == nullptr) {
            continue;
        }
        // The scheduler places an operation by the buffer of its weights, for which an empty
        // buffer with the weights usage is enough. The placeholders vector keeps these buffers
        // alive until the measurement is done.
        ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(b, 0);
        GGML_ASSERT(buffer != nullptr);
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        placeholders.emplace_back(buffer);
        copies[k]->buffer = buffer;
        copies[k]->data = &g_placeholder_weight_byte;
        copies[k]->extra = nullptr;
    }
    // Views of placeholders follow their source's buffer.
    for (size_t k = 0; k < count; ++k) {
        if (copies[k]->view_src != nullptr && copies[k]->view_src->buffer != nullptr &&
            backend_of(tensors[k]->view_src) != nullptr) {
            copies[k]->buffer = copies[k]->view_src->buffer;
        }
    }

    // Filled by hand in the original order, because the lifetimes of tensors, and so the buffer
    // sizes, depend on the order of the nodes.
    ggml_cgraph* copy = ggml_new_graph_custom(ctx.get(), count + 8, false);
    for (int i = 0; i < n_leafs; ++i) {
        graph_append_leaf(copy, copy_of(graph_leaf(gf, i)));
    }
    for (int i = 0; i < n_nodes; ++i) {
        ggml_graph_add_node(copy, copy_of(ggml_graph_node(gf, i)));
    }

    result.uses_scheduler = true;
    ggml_backend_sched_ptr sched(make_scheduler(count + 8));
    if (!sched) {
        return result;
    }
    // ggml's size-only reservation starts by resetting the scheduler, which drops node assignments
    // made before it; the measured placement is the scheduler's own, which follows the weights'
    // (placeholder) buffers as the real placement does.
    std::vector<size_t> sizes(extra_backends_.size() + 2, 0);
    // Writes one size per scheduler backend through a bare pointer, so the vector must have room
    // for backend_ and a CPU fallback besides the extras: two extras make four entries.
    ggml_backend_sched_reserve_size(sched.get(), copy, sizes.data());
    result.sizes.push_back({backend_, sizes[0]});
    for (size_t i = 0; i < extra_backends_.size(); ++i) {
        result.sizes.push_back({extra_backends_[i], sizes[i + 1]});
    }
    return result;
}

bool ComputeWorkspace::measurement_matches(ggml_cgraph* gf, const Measurement& m) const {
    return m.uses_scheduler == needs_scheduler(gf);
}

bool ComputeWorkspace::prepare(const Measurement& m) {
    GGML_ASSERT(!active_);
    if (m.sizes.empty()) {
        return false;
    }
    // bytes is 0 without an allocator, so a new workspace fails the size test as well. With 100
    // bytes held, a need of 80 keeps the buffers and a need of 120 drops them; allocate makes the
    // new ones.
    bool keep = m.uses_scheduler == (sched_ != nullptr);
    for (const BackendBufferSize& entry : m.sizes) {
        keep = keep && bytes(entry.backend) >= entry.size;
    }
    if (!keep) {
        drop_allocators();
    }
    return true;
}

bool ComputeWorkspace::allocate(ggml_cgraph* gf, const Pin& pin) {
    GGML_ASSERT(!active_);
    if (!needs_scheduler(gf)) {
        if (sched_) {
            drop_allocators();
        }
        if (!galloc_) {
            galloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
        }
        std::vector<uint64_t> layout = ggml_graph_cut::graph_layout(gf, true);
        // The reservation is repeated just when the layout differs from the last one reserved.
        // layout_ is set after it succeeds, so it never describes buffers that were not made.
        if (layout != layout_) {
            if (!ggml_gallocr_reserve(galloc_.get(), gf)) {
                drop_allocators();
                return false;
            }
            layout_ = std::move(layout);
        }
        if (!ggml_gallocr_alloc_graph(galloc_.get(), gf)) {
            drop_allocators();
            return false;
        }
        active_ = true;
        return true;
    }

    if (galloc_) {
        drop_allocators();
    }
    // The scheduler has a fixed capacity for nodes and leafs: 100 nodes and 20 leafs ask for 128.
    // A larger one is kept for smaller graphs.
    const size_t size = static_cast<size_t>(ggml_graph_n_nodes(gf)) + graph_leaf_count(gf) + 8;
    if (!sched_ || sched_graph_size_ < size) {
        drop_allocators();
        sched_.reset(make_scheduler(size));
        if (!sched_) {
            return false;
        }
        sched_graph_size_ = size;
    }
    // The reset clears the assignments of the previous graph and would clear new pins too, so pin
    // runs after it and before the allocation.
    ggml_backend_sched_reset(sched_.get());
    if (pin) {
        pin(sched_.get(), gf);
    }
    if (!ggml_backend_sched_alloc_graph(sched_.get(), gf)) {
        drop_allocators();
        return false;
    }
    active_ = true;
    return true;
}

bool ComputeWorkspace::release_excess(const Measurement& m) {
    for (const BackendBufferSize& entry : m.sizes) {
        if (!sched_ && entry.backend != backend_) {
            continue;
        }
        // One oversized buffer drops them all, as the allocators cannot give up a single backend's
        // part. During a segment the result is false, the same as when nothing is too large.
        if (bytes(entry.backend) > entry.size) {
            if (active_) {
                return false;
            }
            drop_allocators();
            return true;
        }
    }
    return false;
}

bool ComputeWorkspace::segment_end() {
    if (!active_) {
        return true;
    }
    // Cleared before the wait, so that a failed wait still leaves a workspace that can be released
    // or prepared again. A second call returns true without waiting.
    active_ = false;
    try {
        synchronize();
    } catch (const std::exception& e) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: %s", ggml_backend_name(backend_),
                  e.what());
        return false;
    } catch (...) {
        LOG_ERROR("%s workspace synchronization failed during segment cleanup: unknown exception",
                  ggml_backend_name(backend_));
        return false;
    }
    return true;
}

bool ComputeWorkspace::release() {
    if (active_) {
        return false;
    }
    drop_allocators();
    return true;
}

void ComputeWorkspace::synchronize() const {
    if (sched_) {
        ggml_backend_sched_synchronize(sched_.get());
    } else {
        ggml_backend_synchronize(backend_);
    }
}

size_t ComputeWorkspace::bytes(ggml_backend_t b) const {
    if (sched_) {
        // The scheduler only knows its own backends (it asserts on any other).
        bool known = b == backend_ || (cpu_backend_ && b == cpu_backend_.get());
        for (ggml_backend_t extra : extra_backends_) {
            known = known || b == extra;
        }
        return known ? ggml_backend_sched_get_buffer_size(sched_.get(), b) : 0;
    }
    if (galloc_) {
        // The graph allocator was made with one buffer type, so its whole size is that of buffer
        // 0.
        return b == backend_ ? ggml_gallocr_get_buffer_size(galloc_.get(), 0) : 0;
    }
    return 0;
}

}  // namespace tavrin
