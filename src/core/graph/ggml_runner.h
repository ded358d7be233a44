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
#include "ggml-cpp.h"
#include "ggml-tavrin-cpu-gemm.h"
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
    // residual and upsampling, ggml-tavrin-cpu-gemm.h and -conv.h), attention, and the fused LayerNorm, GEGLU,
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

    // Declares that the I32 values of `ids` (a graph input, or a view of one) index a table of
    // `rows` rows: the runner refuses the computation, naming `what`, when the input's host data
    // holds another value (kernels that read rows by these ids cannot stop on a bad one). Unset
    // outside a runner.
    std::function<void(ggml_tensor* ids, int64_t rows, const std::string& what)> bound_index_input;
};

// Whether the parameters made in params_ctx will be computed by the CPU backend alone, so blocks may
// keep weights in forms only the CPU backend computes (one-byte float weights one byte each): true
// for the parameter context of a runner that computes on CPU backends only (cpu_gemm_usable) while
// that context lives, and inside a ParamsCpuOnlyScope of the context.
bool ggml_runner_params_cpu_only(const ggml_context* params_ctx);
// Where the runner that owns params_ctx computes ("module 'unet' computes on CPU"), for messages;
// empty for a context no runner owns.
std::string ggml_runner_params_placement(const ggml_context* params_ctx);
// Declares params_ctx CPU-only for the scope's life (blocks initialised outside a runner, in tests).
class ParamsCpuOnlyScope {
public:
    explicit ParamsCpuOnlyScope(const ggml_context* params_ctx);
    ~ParamsCpuOnlyScope();
    ParamsCpuOnlyScope(const ParamsCpuOnlyScope&) = delete;
    ParamsCpuOnlyScope& operator=(const ParamsCpuOnlyScope&) = delete;

private:
    const ggml_context* ctx_;
};

class GGMLRunner {
public:
    // Status codes of last_error.
    static constexpr int kOk = 0;
    static constexpr int kFailed = -1;
    static constexpr int kOutOfMemory = -2;

    // The block settings every graph of the runner is built with, copied into each
    // GGMLRunnerContext.
    struct BlockSettings {
        bool flash_attn_enabled = false;
        bool sage_attn_enabled = false;
        float linear_scale = 0.0f;  // 0 = none
        float attn_scale = 0.0f;    // 0 = none
        bool conv2d_direct_enabled = false;
        bool conv3d_direct_enabled = false;
        bool circular_x = false;
        bool circular_y = false;
        // The precision of the own CPU product's linear layers (ggml-tavrin-cpu-gemm.h). INT8 by
        // default: layers with Q8_0 weights take the integer product (activations quantised per
        // block), the others their F32 product (and quantised weights of other types ggml's own
        // product, which quantises its activations as well). F32 is the exact option; BF16 only
        // where the processor has a BF16 kernel.
        tavrin_cpu_product cpu_product = TAVRIN_CPU_PRODUCT_INT8;
    };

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

    // Devices. Each setter invalidates the layer-split placement. Extra devices are refused (false,
    // logged, nothing changed) when a device that is not the CPU backend would get weights this
    // runner keeps in a form only the CPU backend computes.
    bool set_runtime_backends(const std::vector<ggml_backend_t>& backends);
    void set_graph_cut_layer_split_enabled(bool enabled);
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t>& limits);
    bool graph_cut_layer_split_enabled() const { return graph_cut_layer_split_enabled_; }
    const std::vector<size_t>& graph_cut_layer_split_backend_vram_limits() const {
        return graph_cut_layer_split_backend_vram_limits_;
    }
    ggml_backend_t get_runtime_backend() const { return runtime_backend_; }
    // The further runtime backends of a split (the runtime backend itself is not among them).
    const std::vector<ggml_backend_t>& get_runtime_backends() const { return runtime_backends_; }
    // Memory budget of the runner's graphs on its runtime device, 0 = none.
    size_t max_graph_vram_bytes() const { return max_graph_vram_bytes_; }
    void set_max_graph_vram_bytes(size_t bytes) { max_graph_vram_bytes_ = bytes; }
    void set_weight_manager(std::shared_ptr<DeviceResidencyManager> manager) { weight_manager_ = manager; }

    // Block settings.
    const BlockSettings& block_settings() const { return block_settings_; }
    void set_flash_attention_enabled(bool enabled) { block_settings_.flash_attn_enabled = enabled; }
    void set_sage_attention_enabled(bool enabled) { block_settings_.sage_attn_enabled = enabled; }
    void set_scale_overrides(float linear_scale, float attn_scale);
    void set_conv_direct_enabled(bool conv2d, bool conv3d);
    void set_circular_axes(bool x, bool y);
    void set_cpu_product(tavrin_cpu_product product) { block_settings_.cpu_product = product; }
    // The run-time LoRA adapter the blocks apply while graphs are built; null for none.
    const std::shared_ptr<WeightAdapter>& weight_adapter() const { return weight_adapter_; }
    void set_weight_adapter(std::shared_ptr<WeightAdapter> adapter) { weight_adapter_ = std::move(adapter); }

    // The context the blocks create their weights in (data placed by the residency manager).
    ggml_context* get_params_ctx() const { return params_ctx_.get(); }
    bool is_started() const { return started_; }
    // Status of the latest compute: 0 success, -1 failure, -2 memory was not available, any other
    // value a backend's ggml_status.
    int32_t last_error() const { return last_error_; }
    // Wall time of the latest segment execution, microseconds.
    int64_t last_execute_us() const { return last_execute_us_; }

    // An absent result gives an empty tensor; otherwise extents of 1 are appended until the rank
    // is at least min_rank.
    static tavrin::Tensor<float> take_output_tensor(std::optional<tavrin::Tensor<float>>&& result, size_t min_rank);

protected:
    // Graph building. compute_ctx is the context of the graph being built (null outside compute).
    ggml_context* compute_ctx() const { return compute_ctx_.get(); }
    ggml_cgraph* new_graph_custom(size_t size);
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
    // Tensors kept across computations (staged while a graph is built).
    tavrin::RunnerCache& runner_cache() { return runner_cache_; }
    // Tells the runner that tensors were added to its parameter context after construction.
    void mark_params_changed() { params_dirty_ = true; }
    // Replaces the parameter context by an empty one (the runner's weights are gone).
    void reset_params_ctx();
    void set_last_error(int32_t status) { last_error_ = status; }

    size_t owner_id() const { return reinterpret_cast<size_t>(this); }
    std::shared_ptr<DeviceResidencyManager> manager() const { return weight_manager_.lock(); }

    // What the runner holds between and during computations (for tests and subclasses that
    // report on it).
    const tavrin::ComputeWorkspace& compute_workspace() const { return compute_workspace_; }
    const tavrin::GraphCutTensorCache& graph_cut_cache() const { return graph_cut_cache_; }
    const tavrin::ParamBackendMap& param_backends() const { return param_backends_; }

private:
    void reset_compute_ctx();
    void alloc_compute_ctx();
    void free_compute_ctx();
    void prepare_build_in_tensor_before();
    void prepare_build_in_tensor_after(ggml_cgraph* gf);
    ggml_cgraph* get_compute_graph(const std::function<ggml_cgraph*()>& get_graph);
    bool prepare_compute_graph(const std::function<ggml_cgraph*()>& get_graph, ggml_cgraph** gf_out);

    // Parameter tensors.
    void rebuild_params_tensor_set();
    ggml_tensor* canonical_param_tensor(ggml_tensor* t) const;
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf);

    // Execution (ggml_runner_execute.cpp).
    std::optional<tavrin::Tensor<float>> execute_graph(ggml_cgraph* gf, int n_threads, bool no_output,
                                                       const std::function<bool()>& finalize);
    bool execute_segment(ggml_cgraph* gf, int n_threads);
    tavrin::ComputeWorkspace::Measurement measure(ggml_cgraph* gf, size_t compute_buffer_size);
    std::vector<DeviceMemoryRequest> memory_requests(const std::vector<tavrin::BackendBufferSize>& sizes,
                                                     size_t extra_bytes) const;
    bool fits(const std::vector<DeviceMemoryRequest>& requests, const std::vector<ggml_tensor*>& params) const;
    void pin_multi_device_nodes(ggml_backend_sched_t sched, ggml_cgraph* gf, ggml_cgraph* source);
    void copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear);
    // False, with an error line, when an index input's host data leaves its table.
    bool check_index_inputs();
    const tavrin::ggml_graph_cut::Plan& resolve_graph_cut_plan(ggml_cgraph* gf);
    bool assign_graph_cut_layer_split_backends(ggml_cgraph* gf);
    void sync_runtime_residency();
    size_t retained_runtime_buffer_bytes(ggml_backend_t b) const;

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

    // Devices and residency.
    ggml_backend_t runtime_backend_ = nullptr;
    std::vector<ggml_backend_t> runtime_backends_;
    std::weak_ptr<DeviceResidencyManager> weight_manager_;
    size_t max_graph_vram_bytes_ = 0;
    bool graph_cut_layer_split_enabled_ = false;
    std::vector<size_t> graph_cut_layer_split_backend_vram_limits_;
    tavrin::ParamBackendMap param_backends_;
    std::unordered_map<ggml_tensor*, ggml_backend_t> node_backends_;
    bool warned_no_cut_segments_ = false;

    // Block settings.
    BlockSettings block_settings_;
    std::shared_ptr<WeightAdapter> weight_adapter_;

    // Parameters: the context the blocks create their weights in, and the set of its tensors.
    ggml_context_ptr params_ctx_;
    bool params_cpu_only_ = false;  // params_ctx_ is registered as CPU-only
    tavrin::ggml_graph_cut::TensorSet param_tensors_;
    bool params_dirty_ = true;

    // One computation: the compute context (its tensor objects live in compute_arena_, kept from
    // one computation to the next while the runner is started; pages are only touched as far as
    // graphs reach), host data of the inputs and the tensors to print.
    std::unique_ptr<void, ArenaFree> compute_arena_;
    ggml_context_ptr compute_ctx_;
    bool graph_active_ = false;
    bool started_ = false;
    std::map<ggml_tensor*, const void*> backend_tensor_data_;
    // Index inputs and the rows of the table they index (GGMLRunnerContext::bound_index_input).
    std::map<ggml_tensor*, std::pair<int64_t, std::string>> index_bounds_;
    std::vector<std::shared_ptr<const void>> input_storage_;  // alive until the computation ends
    std::vector<std::pair<ggml_tensor*, std::string>> debug_tensors_;
    std::vector<float> one_data_{1.0f};
    ggml_tensor* one_tensor_ = nullptr;
    std::vector<int32_t> zero_int_data_{0};
    ggml_tensor* zero_int_tensor_ = nullptr;

    // Kept between computations.
    tavrin::RunnerCache runner_cache_;
    tavrin::GraphCutTensorCache graph_cut_cache_;
    tavrin::ComputeWorkspace compute_workspace_;
    tavrin::ggml_graph_cut::PlanCache plan_cache_;

    // Results and what has been logged.
    int32_t last_error_ = kOk;
    int64_t last_execute_us_ = 0;
    std::map<ggml_backend_t, size_t> logged_buffer_sizes_;
    size_t logged_segment_count_ = 0;
};
