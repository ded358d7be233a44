// Copies of graph tensors that outlive the compute buffer they were computed in: the named cache
// a runner keeps across computations (RunnerCache) and the cut outputs that later segments of one
// segmented execution read (GraphCutTensorCache). Each copy has its own small buffer on the
// runner's backend and is freed on its own.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace tavrin {

struct CachedTensor {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    ggml_tensor* tensor = nullptr;

    // A copy of `source` (same type, extents and strides) named `name` on `backend`. Null with
    // status FAILED when the source has no buffer, ALLOC_FAILED when memory is missing.
    static std::unique_ptr<CachedTensor> copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                              ggml_status* status);
    // An unwritten packed tensor of `type` and extents `ne` named `name` on `backend`. Null with
    // status ALLOC_FAILED when memory is missing.
    static std::unique_ptr<CachedTensor> make(ggml_backend_t backend, const std::string& name, ggml_type type,
                                              const int64_t ne[GGML_MAX_DIMS], ggml_status* status);

    // Member order frees the buffer before the context.
    ~CachedTensor() { buffer.reset(); }
};

// Device bytes of the copies whose buffer is not host memory and belongs to `device`.
size_t cached_resident_bytes(const std::map<std::string, std::unique_ptr<CachedTensor>>& entries,
                             ggml_backend_dev_t device);

class RunnerCache {
public:
    explicit RunnerCache(ggml_backend_t backend) : backend_(backend) {}

    // The committed copy under `name`, or null.
    ggml_tensor* get(const std::string& name) const;
    // Marks a tensor of the graph being built (and its view sources) as output and copies it
    // after the graph ran. Null is ignored; a second staging under a name replaces the first.
    void stage(const std::string& name, ggml_tensor* tensor);
    // Commits at once, under `name`, an unwritten packed tensor of `type` and extents `ne` (an
    // entry of that name is replaced): a graph fills it by copying into it (ggml_cpy), which takes
    // no room in that graph's buffer, and later graphs read it as any committed copy. Null with
    // status set when memory is missing.
    ggml_tensor* reserve(const std::string& name, ggml_type type, const int64_t ne[GGML_MAX_DIMS], ggml_status* status);
    // Aligned bytes the staged tensors of `gf` not yet captured will need.
    size_t pending_bytes(ggml_cgraph* gf) const;
    size_t resident_bytes(ggml_backend_dev_t device) const;
    // Buffer bytes of the committed and captured copies, on any device or the host, now and at
    // most since the cache was last emptied.
    size_t bytes() const;
    size_t peak_bytes() const { return peak_bytes_; }
    // Copies each staged tensor of `gf` (after it ran) into the captured set.
    ggml_status capture(ggml_cgraph* gf);
    // ok: captured copies replace committed ones. Always: captured and staged are emptied.
    void graph_end(bool ok);
    void clear();

    const std::map<std::string, ggml_tensor*>& staged() const { return staged_; }

private:
    ggml_backend_t backend_;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries_;
    std::map<std::string, std::unique_ptr<CachedTensor>> captured_;
    std::map<std::string, ggml_tensor*> staged_;
    size_t peak_bytes_ = 0;

    void note_peak();
};

class GraphCutTensorCache {
public:
    explicit GraphCutTensorCache(ggml_backend_t backend) : backend_(backend) {}

    ggml_tensor* get(const std::string& name) const;
    size_t resident_bytes(ggml_backend_dev_t device) const;
    // Room the segment's retained cut outputs will need once copied.
    size_t estimate_output_bytes(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment) const;
    // Drops every copy whose name is not in `keep`.
    void prune(const std::unordered_set<std::string>& keep);
    // Copies the segment's outputs that later segments read.
    ggml_status capture(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment, const char* label);
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }

private:
    ggml_backend_t backend_;
    std::map<std::string, std::unique_ptr<CachedTensor>> entries_;
};

}  // namespace tavrin
