// The compute buffers of one runner: a graph allocator when the whole graph runs on the runner's
// one backend, a backend scheduler (with a CPU fallback for a non-CPU backend) when it has more
// backends or a node its backend cannot run. Graphs are measured before anything is allocated;
// buffers are kept between computations and reused while they are large enough.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace tavrin {

struct BackendBufferSize {
    ggml_backend_t backend = nullptr;
    size_t size = 0;
};

class ComputeWorkspace {
public:
    struct Measurement {
        std::vector<BackendBufferSize> sizes;  // backend first, then the extra backends (scheduler)
        bool uses_scheduler = false;
    };
    // The backend that holds a weight, null for tensors that are not weights.
    using BackendOf = std::function<ggml_backend_t(const ggml_tensor*)>;
    // Places nodes on backends before the scheduler allocates.
    using Pin = std::function<void(ggml_backend_sched_t, ggml_cgraph*)>;

    explicit ComputeWorkspace(ggml_backend_t backend) : backend_(backend) {}
    ~ComputeWorkspace();
    ComputeWorkspace(const ComputeWorkspace&) = delete;
    ComputeWorkspace& operator=(const ComputeWorkspace&) = delete;

    void set_extra_backends(const std::vector<ggml_backend_t>& backends);
    bool needs_scheduler(ggml_cgraph* gf) const;
    // Sizes the buffers a graph needs without allocating them: compute_buffer_size for a single
    // backend; otherwise a scheduler reserves a detached copy of the graph whose weights carry
    // zero-size buffers on the backends backend_of names.
    Measurement measure(ggml_cgraph* gf, size_t compute_buffer_size, const BackendOf& backend_of);
    bool measurement_matches(ggml_cgraph* gf, const Measurement& m) const;
    // Drops buffers that are too small or of the wrong allocator kind. False for an empty measurement.
    bool prepare(const Measurement& m);
    bool allocate(ggml_cgraph* gf, const Pin& pin);
    // Drops buffers larger than the measurement needs (not while active); true when it dropped.
    bool release_excess(const Measurement& m);
    // Ends the active segment and waits for the backends; false when that wait failed.
    bool segment_end();
    // Drops the buffers; false while a segment is active.
    bool release();
    void synchronize() const;
    size_t bytes(ggml_backend_t b) const;

    bool active() const { return active_; }
    bool uses_scheduler() const { return sched_ != nullptr; }
    ggml_backend_sched_t scheduler() const { return sched_.get(); }
    ggml_backend_t cpu_backend() const { return cpu_backend_.get(); }

private:
    ggml_backend_sched_t make_scheduler(size_t graph_size);
    void drop_allocators();

    ggml_backend_t backend_;
    std::vector<ggml_backend_t> extra_backends_;
    ggml_backend_ptr cpu_backend_;
    ggml_gallocr_ptr galloc_;
    ggml_backend_sched_ptr sched_;
    size_t sched_graph_size_ = 0;
    std::vector<uint64_t> layout_;
    bool active_ = false;
};

}  // namespace tavrin
