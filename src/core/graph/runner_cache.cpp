/*
 * Copies tensors out of graph buffers into buffers of their own and keeps count of the bytes these
 * copies hold. In RunnerCache a tensor is staged while its graph is built, captured after the
 * graph ran, and committed by graph_end, and get sees committed copies only. Capture may run for
 * several graphs before graph_end, each call taking the staged tensors found in its graph.
 * GraphCutTensorCache has no such stages: its capture commits each copy at once, and prune or
 * clear drops it. Both caches create their copies through CachedTensor::copy.
 */
#include "core/graph/runner_cache.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_internals.h"
#include "core/base/log.h"
#include "core/base/saturating.h"
#include "core/tensor/tensor_ggml.h"

namespace tavrin {

namespace {

// Rounds the size up to the next multiple of the buffer type's alignment: 100 bytes at an
// alignment of 32 leave a remainder of 4, so 28 are added to make 128.
size_t aligned_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor* t) {
    const size_t align = ggml_backend_buft_get_alignment(buft);
    size_t size = ggml_backend_buft_get_alloc_size(buft, t);
    if (align > 1) {
        const size_t rem = size % align;
        size = rem == 0 ? size : saturating_add(size, align - rem);
    }
    return size;
}

// Leafs are included as well as nodes, so a staged tensor that the graph only reads as an input is
// found too.
std::unordered_set<const ggml_tensor*> graph_members(ggml_cgraph* gf) {
    std::unordered_set<const ggml_tensor*> set;
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        set.insert(ggml_graph_node(gf, i));
    }
    const int n_leafs = graph_leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        set.insert(graph_leaf(gf, i));
    }
    return set;
}

}  // namespace

std::unique_ptr<CachedTensor> CachedTensor::copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                                 ggml_status* status) {
    *status = GGML_STATUS_SUCCESS;
    if (ggml_graph_cut::tensor_buffer(source) == nullptr) {
        *status = GGML_STATUS_FAILED;
        return nullptr;
    }
    ggml_init_params params = {};
    // The context holds only tensor metadata; with no_alloc set, the data goes into the backend
    // buffer allocated below.
    params.mem_size = 2 * ggml_tensor_overhead();
    params.no_alloc = true;
    auto cached = std::make_unique<CachedTensor>();
    cached->ctx.reset(ggml_init(params));
    if (!cached->ctx) {
        *status = GGML_STATUS_ALLOC_FAILED;
        return nullptr;
    }
    ggml_tensor* t = ggml_dup_tensor(cached->ctx.get(), source);
    // ggml_dup_tensor gives packed strides. The source's strides must be in place before the
    // allocation, which sizes the tensor by them, and before the bytes are copied over unchanged.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        t->nb[d] = source->nb[d];
    }
    ggml_set_name(t, name.c_str());
    cached->buffer.reset(ggml_backend_alloc_ctx_tensors(cached->ctx.get(), backend));
    if (!cached->buffer) {
        *status = GGML_STATUS_ALLOC_FAILED;
        return nullptr;
    }
    // The pointer belongs to the context, so it is valid only as long as this CachedTensor lives.
    cached->tensor = t;
    // A direct backend copy is used for a contiguous tensor that is no view and has its own
    // buffer; anything else goes through host memory.
    if (source->view_src == nullptr && ggml_is_contiguous(source) && source->buffer != nullptr) {
        ggml_backend_tensor_copy(source, t);
    } else {
        std::vector<char> host(ggml_nbytes(source));
        tensor_get_bytes(source, host.data(), host.size());
        ggml_backend_tensor_set(t, host.data(), 0, host.size());
    }
    return cached;
}

// The status starts as ALLOC_FAILED so that each early return already carries it, and it becomes
// SUCCESS only at the end.
std::unique_ptr<CachedTensor> CachedTensor::make(ggml_backend_t backend, const std::string& name, ggml_type type,
                                                 const int64_t ne[GGML_MAX_DIMS], ggml_status* status) {
    *status = GGML_STATUS_ALLOC_FAILED;
    ggml_init_params params = {};
    params.mem_size = 2 * ggml_tensor_overhead();
    params.no_alloc = true;
    auto cached = std::make_unique<CachedTensor>();
    cached->ctx.reset(ggml_init(params));
    if (!cached->ctx) {
        return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor(cached->ctx.get(), type, GGML_MAX_DIMS, ne);
    ggml_set_name(t, name.c_str());
    cached->buffer.reset(ggml_backend_alloc_ctx_tensors(cached->ctx.get(), backend));
    if (!cached->buffer) {
        return nullptr;
    }
    cached->tensor = t;
    *status = GGML_STATUS_SUCCESS;
    return cached;
}

size_t cached_resident_bytes(const std::map<std::string, std::unique_ptr<CachedTensor>>& entries,
                             ggml_backend_dev_t device) {
    size_t bytes = 0;
    for (const auto& [name, cached] : entries) {
        ggml_backend_buffer_t buf = cached->buffer.get();
        if (buf == nullptr || ggml_backend_buffer_is_host(buf)) {
            continue;
        }
        if (ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buf)) == device) {
            bytes = saturating_add(bytes, ggml_backend_buffer_get_size(buf));
        }
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// RunnerCache

ggml_tensor* RunnerCache::get(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() ? it->second->tensor : nullptr;
}

void RunnerCache::stage(const std::string& name, ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return;
    }
    // A view's data lives in its source, so the whole chain is marked as output. This keeps the
    // graph allocator from reusing that memory before capture, which requires staging before the
    // graph is allocated.
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        ggml_set_output(t);
    }
    // Only the raw pointer is kept, so the graph's context must live until capture has run.
    staged_[name] = tensor;
}

ggml_tensor* RunnerCache::reserve(const std::string& name, ggml_type type, const int64_t ne[GGML_MAX_DIMS],
                                  ggml_status* status) {
    // The old entry is freed first, so old and new never take up memory together. If the
    // allocation then fails, the name has no entry, and pointers obtained earlier for it are
    // invalid in either case.
    entries_.erase(name);
    std::unique_ptr<CachedTensor> made = CachedTensor::make(backend_, name, type, ne, status);
    if (!made) {
        return nullptr;
    }
    ggml_tensor* t = made->tensor;
    // Goes straight to the committed set, so a later graph_end(false) does not remove it.
    entries_[name] = std::move(made);
    note_peak();
    return t;
}

size_t RunnerCache::pending_bytes(ggml_cgraph* gf) const {
    if (staged_.empty() || gf == nullptr) {
        return 0;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    const auto members = graph_members(gf);
    size_t bytes = 0;
    for (const auto& [name, tensor] : staged_) {
        // The same test as in capture, so the sum covers just the tensors that capture would copy
        // for this graph.
        if (captured_.count(name) != 0 || members.count(tensor) == 0) {
            continue;
        }
        bytes = saturating_add(bytes, aligned_alloc_size(buft, tensor));
    }
    return bytes;
}

size_t RunnerCache::resident_bytes(ggml_backend_dev_t device) const {
    // Until graph_end, a name can have both a committed and a captured copy, and both count
    // because both occupy memory.
    return saturating_add(cached_resident_bytes(entries_, device), cached_resident_bytes(captured_, device));
}

size_t RunnerCache::bytes() const {
    size_t total = 0;
    for (const auto* set : {&entries_, &captured_}) {
        for (const auto& [name, cached] : *set) {
            if (cached->buffer) {
                total = saturating_add(total, ggml_backend_buffer_get_size(cached->buffer.get()));
            }
        }
    }
    return total;
}

ggml_status RunnerCache::capture(ggml_cgraph* gf) {
    if (staged_.empty()) {
        return GGML_STATUS_SUCCESS;
    }
    const auto members = graph_members(gf);
    for (const auto& [name, tensor] : staged_) {
        // Names captured earlier are skipped, so a repeated call copies nothing twice; tensors of
        // other graphs wait for their own call.
        if (captured_.count(name) != 0 || members.count(tensor) == 0) {
            continue;
        }
        GGML_ASSERT(ggml_is_contiguous(tensor));
        ggml_status status = GGML_STATUS_SUCCESS;
        std::unique_ptr<CachedTensor> copy = CachedTensor::copy(backend_, name, tensor, &status);
        if (!copy) {
            // Copies made before the failure stay in captured_ until graph_end or clear drops
            // them.
            return status;
        }
        captured_[name] = std::move(copy);
        // Noted after each copy, while the committed copy of the same name still exists. Replacing
        // a 100 MB entry with one of equal size gives a peak of 200 MB, although 100 MB remain
        // after graph_end.
        note_peak();
    }
    // Waits for the backend's outstanding work, so the copies are complete before the caller
    // reuses the graph's buffer.
    ggml_backend_synchronize(backend_);
    return GGML_STATUS_SUCCESS;
}

void RunnerCache::graph_end(bool ok) {
    if (ok) {
        for (auto& [name, cached] : captured_) {
            // Frees the copy previously committed under this name, so tensors obtained from get
            // before this point must be fetched again.
            entries_[name] = std::move(cached);
        }
    }
    // After a commit the map holds only null pointers, which bytes() would dereference; after a
    // failed run this frees the captured copies and leaves the committed ones as they were.
    captured_.clear();
    staged_.clear();
}

void RunnerCache::clear() {
    entries_.clear();
    captured_.clear();
    staged_.clear();
    peak_bytes_ = 0;
}

void RunnerCache::note_peak() {
    peak_bytes_ = std::max(peak_bytes_, bytes());
}

// ---------------------------------------------------------------------------------------------
// GraphCutTensorCache

ggml_tensor* GraphCutTensorCache::get(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() ? it->second->tensor : nullptr;
}

size_t GraphCutTensorCache::resident_bytes(ggml_backend_dev_t device) const {
    return cached_resident_bytes(entries_, device);
}

size_t GraphCutTensorCache::estimate_output_bytes(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment) const {
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    if (buft == nullptr) {
        // The largest value marks the lack of an estimate, where 0 would read as needing no room.
        return SIZE_MAX;
    }
    size_t bytes = 0;
    for (size_t k = 0; k < segment.outputs.size(); ++k) {
        ggml_tensor* t = ggml_graph_cut::output_tensor(gf, segment, k);
        // Capture selects outputs by the same condition and also copies the cache source tensor,
        // so the two must change together.
        if (!ggml_graph_cut::is_graph_cut_tensor(t) || segment.retained_cut_names.count(t->name) == 0) {
            continue;
        }
        bytes = saturating_add(bytes, aligned_alloc_size(buft, ggml_graph_cut::cache_source_tensor(t)));
    }
    return bytes;
}

void GraphCutTensorCache::prune(const std::unordered_set<std::string>& keep) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // erase returns the following iterator, so the loop advances once either way. An empty
        // keep set drops every copy.
        it = keep.count(it->first) == 0 ? entries_.erase(it) : std::next(it);
    }
}

ggml_status GraphCutTensorCache::capture(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment, const char* label) {
    size_t bytes = 0;
    size_t count = 0;
    for (size_t k = 0; k < segment.outputs.size(); ++k) {
        ggml_tensor* t = ggml_graph_cut::output_tensor(gf, segment, k);
        if (!ggml_graph_cut::is_graph_cut_tensor(t) || segment.retained_cut_names.count(t->name) == 0) {
            continue;
        }
        ggml_status status = GGML_STATUS_SUCCESS;
        std::unique_ptr<CachedTensor> copy =
            CachedTensor::copy(backend_, t->name, ggml_graph_cut::cache_source_tensor(t), &status);
        if (!copy) {
            LOG_ERROR("%s failed to capture graph cut tensor: %s", label, t->name);
            // Outputs copied earlier in this call are already committed and stay in the cache.
            return status;
        }
        // The size has to be read here, since the move below leaves copy null.
        bytes = saturating_add(bytes, ggml_backend_buffer_get_size(copy->buffer.get()));
        ++count;
        entries_[t->name] = std::move(copy);
    }
    ggml_backend_synchronize(backend_);
    if (count > 0) {
        LOG_DEBUG("%s graph cut cache added %6.2f MB (%zu tensors)", label, static_cast<float>(bytes) / 1048576.0f,
                  count);
    }
    return GGML_STATUS_SUCCESS;
}

}  // namespace tavrin
