// GGMLRunner: the base of every network component. A runner owns a parameter context (the weights
// its blocks register, placed by the residency manager) and, during one computation, a compute
// context in which a graph-building callback creates the nodes of one forward pass. `compute`
// builds the graph, runs it whole or segment by segment at its graph cuts (on one backend or
// spread over several), and returns the final node as a host tensor.
//
// GGMLRunnerContext is the record every block's forward receives while a graph is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph/compute_workspace.h"
#include "core/graph/device_residency.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/layer_split_partition.h"
#include "core/graph/runner_cache.h"
#include "core/tensor/tensor.h"
#include "core/tensor/tensor_ggml.h"
#include "core/graph/weight_adapter.h"
#include "ggml-backend.h"
#include "ggml.h"

class GGMLRunner;

// The per-graph record passed by pointer to every block forward. It owns no tensors.
struct GGMLRunnerContext {
    ggml_backend_t backend = nullptr;  // the runner's runtime backend
    ggml_context* ctx = nullptr;       // the compute context of the graph being built
    ggml_cgraph* gf = nullptr;         // the graph being built (may be null)

    bool flash_attn_enabled = false;
    bool sage_attn_enabled = false;
    float linear_scale = 0.0f;  // 0 = none
    float attn_scale = 0.0f;    // 0 = none
    bool conv2d_direct_enabled = false;
    bool conv3d_direct_enabled = false;
    // The graph runs on the CPU backend alone, so blocks may use the program's own CPU
    // operations, which no other backend can run: the product and convolutions (with fused bias,
    // residual and upsampling, ggml-tavrin-cpu-ops.h), attention, and the fused LayerNorm, GEGLU,
    // group norm, depthwise convolution, Mish and channel operations.
    bool cpu_gemm = false;
    bool circular_x = false;
    bool circular_y = false;

    // Image-prompt tokens of the IP-Adapter cross-attention; added only when set and the scale is not 0.
    ggml_tensor* ip_adapter_tokens = nullptr;
    float ip_adapter_scale = 1.0f;

    std::shared_ptr<WeightAdapter> weight_adapter;  // null without run-time LoRA

    // Tensors to print after execution, with their names.
    std::vector<std::pair<ggml_tensor*, std::string>>* debug_tensors = nullptr;

    // The runner cache: a tensor kept by an earlier computation, and keeping one of this graph.
    std::function<ggml_tensor*(const std::string&)> get_cached_tensor;
    std::function<void(const std::string&, ggml_tensor*)> cache_tensor;
    // Registers host data to copy into a graph input before execution.
    std::function<void(ggml_tensor*, const void*)> set_backend_tensor_data;

    // Quantised copies of layer inputs made in this graph, keyed by {input, group size}.
    std::map<std::pair<ggml_tensor*, int>, ggml_tensor*> quantized_inputs;
};

class GGMLRunner {
public:
    // Status codes of last_error.
    static constexpr int kOk = 0;
    static constexpr int kFailed = -1;
    static constexpr int kOutOfMemory = -2;

    GGMLRunner(ggml_backend_t runtime_backend, std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr);
    virtual ~GGMLRunner();
    GGMLRunner(const GGMLRunner&) = delete;
    GGMLRunner& operator=(const GGMLRunner&) = delete;

    // Short name of the component; every message of the runner begins with it.
    virtual std::string get_desc() = 0;
    // The block context for a graph being built.
    virtual GGMLRunnerContext get_context(ggml_cgraph* gf);
    // Whether graphs of this runner run on CPU backends only (and TAVRIN_CPU_GEMM is not "0"), so
    // that the program's own CPU product may stand in for ggml's.
    bool cpu_gemm_usable() const;

    // Builds the graph with get_graph (inside a fresh compute context), runs it and returns its
    // final node. n_threads: CPU threads. free_compute_buffer_immediately: runner_end() afterwards.
    // no_output: the final node is not read (an empty tensor comes back). finalize, when set, runs
    // after the last segment and before the readback; false fails the computation. No value on
    // any failure, with last_error set.
    std::optional<tavrin::Tensor<float>> compute(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                                 bool free_compute_buffer_immediately, bool no_output = false,
                                                 const std::function<bool()>& finalize = {});

    bool runner_start();
    void runner_end();
    // Releases the idle compute buffers; false while a computation holds them.
    bool reclaim_workspace();
    // Releases the parked compute buffers of every other runner of this runner's weight manager
    // (without a manager, runner_end already released them); true when one was freed.
    bool reclaim_other_workspaces();
    void free_cache_ctx_and_buffer();

    // Configuration. Each invalidates the layer-split placement.
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends);
    void set_graph_cut_layer_split_enabled(bool enabled);
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t>& limits);

    ggml_backend_t get_runtime_backend() const { return runtime_backend; }
    const std::vector<ggml_backend_t>& get_runtime_backends() const { return runtime_backends; }
    ggml_context* get_params_ctx() const { return params_ctx; }
    bool is_started() const { return started; }
    void set_weight_manager(std::shared_ptr<DeviceResidencyManager> manager) { weight_manager = manager; }

    // An absent result gives an empty tensor; otherwise extents of 1 are appended until the rank
    // is at least min_rank.
    static tavrin::Tensor<float> take_output_tensor(std::optional<tavrin::Tensor<float>>&& result, size_t min_rank);

    // Status of the latest compute: 0 success, -1 failure, -2 memory was not available, any other
    // value a backend's ggml_status.
    int32_t last_error = kOk;
    // Wall time of the latest segment execution, microseconds.
    int64_t last_execute_us = 0;
    // Memory budget of the runner's graphs on its runtime device, 0 = none.
    size_t max_graph_vram_bytes = 0;
    std::shared_ptr<WeightAdapter> weight_adapter;

    // Block settings, copied into every GGMLRunnerContext.
    bool flash_attn_enabled = false;
    bool sage_attn_enabled = false;
    float linear_scale = 0.0f;
    float attn_scale = 0.0f;
    bool conv2d_direct_enabled = false;
    bool conv3d_direct_enabled = false;
    bool circular_x = false;
    bool circular_y = false;

protected:
    // Graph building.
    ggml_cgraph* new_graph_custom(size_t size);
    void reset_compute_ctx();
    void alloc_compute_ctx();
    void free_compute_ctx();
    void prepare_build_in_tensor_before();
    void prepare_build_in_tensor_after(ggml_cgraph* gf);
    ggml_cgraph* get_compute_graph(const std::function<ggml_cgraph*()>& get_graph);
    bool prepare_compute_graph(const std::function<ggml_cgraph*()>& get_graph, ggml_cgraph** gf_out);
    void alloc_params_ctx();
    void free_params_ctx();

    // Inputs and outputs. make_input_tensor keeps its own copy of the host data until the
    // computation ends (an rvalue is moved, not copied); null for an empty host tensor.
    ggml_tensor* make_input_tensor(const tavrin::Tensor<float>& t);
    ggml_tensor* make_input_tensor(tavrin::Tensor<float>&& t);
    ggml_tensor* make_input_tensor(const tavrin::Tensor<int>& t);
    ggml_tensor* make_input_tensor(tavrin::Tensor<int>&& t);
    // Marks a graph input whose host data (which must live until compute returns) is copied in
    // before execution.
    void set_backend_tensor_data(ggml_tensor* tensor, const void* data);
    void cache(const std::string& name, ggml_tensor* tensor, ggml_cgraph* gf);
    ggml_tensor* to_backend(ggml_tensor* t);
    std::optional<tavrin::Tensor<float>> read_graph_tensor(ggml_tensor* t, const char* what);

    // Parameter tensors.
    void rebuild_params_tensor_set();
    ggml_tensor* canonical_param_tensor(ggml_tensor* t) const;
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf);
    void evict_compute_backend_param_tensors(const std::vector<ggml_tensor*>& tensors);

    // Execution (ggml_runner_execute.cpp).
    std::optional<tavrin::Tensor<float>> execute_graph(ggml_cgraph* gf, int n_threads, bool no_output,
                                                       const std::function<bool()>& finalize);
    bool execute_segment(ggml_cgraph* gf, int n_threads);
    tavrin::ComputeWorkspace::Measurement measure(ggml_cgraph* gf, size_t compute_buffer_size);
    std::vector<DeviceMemoryRequest> memory_requests(const std::vector<tavrin::BackendBufferSize>& sizes,
                                                     size_t extra_bytes) const;
    bool fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& params) const;
    void pin_multi_device_nodes(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_cgraph* source);
    ggml_backend_t backend_for_weight(const ggml_tensor* t) const;
    void copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear);
    const tavrin::ggml_graph_cut::Plan& resolve_graph_cut_plan(ggml_cgraph* gf);
    const tavrin::ggml_graph_cut::Plan& resolve_graph_cut_layer_split_plan(ggml_cgraph* gf) {
        return resolve_graph_cut_plan(gf);
    }
    bool assign_graph_cut_layer_split_backends(ggml_cgraph* gf);
    void sync_runtime_residency();
    size_t retained_runtime_buffer_bytes(ggml_backend_t b) const;

    size_t owner_id() const { return reinterpret_cast<size_t>(this); }
    std::shared_ptr<DeviceResidencyManager> manager() const { return weight_manager.lock(); }

    std::map<ggml_backend_t, size_t> logged_buffer_sizes;
    size_t logged_segment_count = 0;
    ggml_backend_t runtime_backend = nullptr;
    ggml_context* params_ctx = nullptr;
    tavrin::RunnerCache runner_cache;
    tavrin::GraphCutTensorCache graph_cut_cache;
    tavrin::ComputeWorkspace compute_workspace;
    ggml_context* compute_ctx = nullptr;
    bool started = false;
    bool graph_cut_layer_split_enabled = false;
    std::vector<size_t> graph_cut_layer_split_backend_vram_limits;
    std::vector<ggml_backend_t> runtime_backends;
    std::weak_ptr<DeviceResidencyManager> weight_manager;
    bool params_dirty = true;
    std::vector<float> one_data{1.0f};
    ggml_tensor* one_tensor = nullptr;
    std::vector<int32_t> zero_int_data{0};
    ggml_tensor* zero_int_tensor = nullptr;
    std::map<ggml_tensor*, const void*> backend_tensor_data;
    std::vector<std::pair<ggml_tensor*, std::string>> debug_tensors;
    const std::string final_result_name = tavrin::ggml_graph_cut::kFinalResultName;
    tavrin::ggml_graph_cut::PlanCache plan_cache;
    tavrin::ggml_graph_cut::TensorSet param_tensors;
    tavrin::ParamBackendMap param_backends;
    std::unordered_map<ggml_tensor*, ggml_backend_t> node_backends;
    bool warned_no_cut_segments = false;

private:
    void invalidate_layer_split();
    std::function<bool()> make_reclaimer();
    // End of every computation that got past its start; false when ending it failed.
    bool finish_compute(bool ok);
    bool whole_graph_fits(const std::vector<tavrin::BackendBufferSize>& sizes, const std::vector<ggml_tensor*>& used,
                          ggml_cgraph* gf);
    void print_debug_tensors(ggml_cgraph* gf);

    struct ArenaFree {
        void operator()(void* p) const;
    };

    bool graph_active_ = false;
    // Host data of inputs made by make_input_tensor, alive until the computation ends.
    std::vector<std::shared_ptr<const void>> input_storage_;
    // The memory of the compute context's tensor objects, kept from one computation to the next
    // while the runner is started (pages are only touched as far as graphs reach).
    std::unique_ptr<void, ArenaFree> compute_arena_;
};
