/*
 * Carries a computation from a graph-building callback to a host tensor and manages what the
 * runner holds around it. compute starts the runner, opens a fresh compute context, lets the
 * callback build the graph, adds the debug, staged and built-in tensors and passes the result to
 * execute_graph; a guard object then tears the context down. Inputs are registered as host
 * pointers in backend_tensor_data_, to be copied in before execution. Two process-wide tables
 * under one mutex record which parameter contexts are CPU-only and which runner owns them, and
 * they must follow each replacement of a parameter context.
 */
#include "core/graph/ggml_runner.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <unordered_set>

#include "core/graph/ggml_internals.h"
#include "core/base/log.h"
#include "core/backend/ggml_extend_backend.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-types.h"

namespace {

// The parameter contexts whose weights only the CPU backend computes (ggml_runner_params_cpu_only).
std::mutex g_cpu_only_mutex;
// A multiset lets registrations nest: a context registered by its runner and again by a
// ParamsCpuOnlyScope stays CPU-only until both registrations are gone.
std::multiset<const ggml_context*> g_cpu_only_params;

// The runner that owns each parameter context (ggml_runner_params_placement).
std::map<const ggml_context*, GGMLRunner*> g_params_owner;

// A null runner removes the entry. The keys are bare addresses, so an entry has to go before its
// context is freed; a later context could be given the same address.
void set_params_owner(const ggml_context* ctx, GGMLRunner* runner) {
    if (ctx == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_cpu_only_mutex);
    if (runner != nullptr) {
        g_params_owner[ctx] = runner;
    } else {
        g_params_owner.erase(ctx);
    }
}

void set_params_cpu_only(const ggml_context* ctx, bool on) {
    if (ctx == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_cpu_only_mutex);
    if (on) {
        g_cpu_only_params.insert(ctx);
    } else if (auto it = g_cpu_only_params.find(ctx); it != g_cpu_only_params.end()) {
        // Erasing through the iterator removes one registration. Erasing by key would remove all
        // equal ones and end an enclosing scope early.
        g_cpu_only_params.erase(it);
    }
}

// Both capacities count tensor headers. The contexts are made with no_alloc, so the data of the
// tensors takes no room in them.
constexpr size_t kParamsCtxTensors = 32768;
constexpr size_t kComputeCtxTensors = 327680;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Used for the aligned operator new of the compute arena and for the operator delete in ArenaFree,
// which must be given the same alignment.
constexpr size_t kArenaAlignment = 64;

// With no_alloc the context stores tensor descriptions and graphs but no tensor data. With a null
// mem_buffer ggml allocates the memory itself and frees it with the context; a buffer passed in
// stays the property of the caller.
ggml_context* new_metadata_context(size_t mem_size, void* mem_buffer = nullptr) {
    ggml_init_params params = {};
    params.mem_size = mem_size;
    params.mem_buffer = mem_buffer;
    params.no_alloc = true;
    return ggml_init(params);
}

// ggml_graph_overhead covers a graph of ggml's default size. A larger one from new_graph_custom
// takes the difference out of the room counted for tensors.
size_t compute_ctx_size() {
    return ggml_graph_overhead() + kComputeCtxTensors * ggml_tensor_overhead();
}

}  // namespace

bool ggml_runner_params_cpu_only(const ggml_context* params_ctx) {
    std::lock_guard<std::mutex> lock(g_cpu_only_mutex);
    return params_ctx != nullptr && g_cpu_only_params.count(params_ctx) != 0;
}

std::string ggml_runner_params_placement(const ggml_context* params_ctx) {
    GGMLRunner* runner = nullptr;
    {
        // The lock covers the lookup alone, so get_desc, which is virtual, and the other calls on
        // the runner are made without holding it.
        std::lock_guard<std::mutex> lock(g_cpu_only_mutex);
        auto it = g_params_owner.find(params_ctx);
        runner = it != g_params_owner.end() ? it->second : nullptr;
    }
    if (runner == nullptr) {
        return {};
    }
    std::string backends;
    std::vector<ggml_backend_t> list = runner->get_runtime_backends();
    if (list.empty()) {
        list.push_back(runner->get_runtime_backend());
    }
    for (ggml_backend_t b : list) {
        backends += (backends.empty() ? "" : ", ") + std::string(b != nullptr ? ggml_backend_name(b) : "none");
    }
    return "module '" + runner->get_desc() + "' computes on " + backends;
}

ParamsCpuOnlyScope::ParamsCpuOnlyScope(const ggml_context* params_ctx) : ctx_(params_ctx) {
    set_params_cpu_only(ctx_, true);
}

ParamsCpuOnlyScope::~ParamsCpuOnlyScope() {
    set_params_cpu_only(ctx_, false);
}

// The manager arrives as a shared pointer but is kept as a weak one, so a runner does not keep it
// alive and each use has to lock it and test for null. The parameter context is made here, so a
// derived class can create weights in its own constructor.
GGMLRunner::GGMLRunner(ggml_backend_t runtime_backend_in, std::shared_ptr<DeviceResidencyManager> weight_manager_in)
    : runtime_backend_(runtime_backend_in),
      weight_manager_(weight_manager_in),
      runner_cache_(runtime_backend_in),
      graph_cut_cache_(runtime_backend_in),
      compute_workspace_(runtime_backend_in) {
    GGML_ASSERT(runtime_backend_ != nullptr);
    reset_params_ctx();
}

// runner_end asserts that no graph is active, so a runner must not be destroyed from inside its
// own compute. The owner is removed again after it because runner_end finishes by parking the
// workspace under this id, with a callback that points to this runner.
GGMLRunner::~GGMLRunner() {
    runner_end();
    if (auto m = manager()) {
        m->remove_runtime_owner(owner_id());
    }
    compute_workspace_.release();
    debug_tensors_.clear();
    free_compute_ctx();
    // Both table entries are removed while params_ctx_ still holds its address, which is their
    // key; after the reset there would be nothing to look them up by.
    if (params_cpu_only_) {
        set_params_cpu_only(params_ctx_.get(), false);
    }
    set_params_owner(params_ctx_.get(), nullptr);
    params_ctx_.reset();
    param_tensors_.clear();
}

// True when the runtime backend and each non-null extra backend are the CPU backend. The
// environment variable is read at the first call and the answer kept for the life of the process,
// so changing it later has no effect.
bool GGMLRunner::cpu_gemm_usable() const {
    // TAVRIN_CPU_GEMM=0 brings ggml's products back (comparisons in benchmarks).
    static const bool enabled = [] {
        const char* env = std::getenv("TAVRIN_CPU_GEMM");
        // Only the exact string 0 switches the products off; an unset variable or another text,
        // such as false, leaves them on.
        return env == nullptr || std::strcmp(env, "0") != 0;
    }();
    // The products are custom operations: only the CPU backend itself runs them (not a device that
    // merely wraps the CPU's computation under another device type).
    const auto is_cpu = [](ggml_backend_t b) { return ggml_backend_is_cpu(b) && tavrin_backend_is_cpu(b); };
    if (!enabled || runtime_backend_ == nullptr || !is_cpu(runtime_backend_)) {
        return false;
    }
    for (ggml_backend_t b : runtime_backends_) {
        if (b != nullptr && !is_cpu(b)) {
            return false;
        }
    }
    return true;
}

// The settings are copied as they stand, so a setter called afterwards does not reach this
// context. The callbacks and debug_tensors refer back to the runner, and cache_tensor also holds
// gf, so the context must not be used beyond the computation it was made for.
GGMLRunnerContext GGMLRunner::get_context(ggml_cgraph* gf) {
    GGMLRunnerContext c;
    c.backend = runtime_backend_;
    c.ctx = compute_ctx();
    c.gf = gf;
    c.flash_attn_enabled = block_settings_.flash_attn_enabled;
    c.sage_attn_enabled = block_settings_.sage_attn_enabled;
    c.linear_scale = block_settings_.linear_scale;
    c.attn_scale = block_settings_.attn_scale;
    c.conv2d_direct_enabled = block_settings_.conv2d_direct_enabled;
    c.conv3d_direct_enabled = block_settings_.conv3d_direct_enabled;
    c.cpu_gemm = cpu_gemm_usable();
    c.circular_x = block_settings_.circular_x;
    c.circular_y = block_settings_.circular_y;
    c.weight_adapter = weight_adapter_;
    c.debug_tensors = &debug_tensors_;
    c.get_cached_tensor = [this](const std::string& name) { return runner_cache_.get(name); };
    c.cache_tensor = [this, gf](const std::string& name, ggml_tensor* t) { cache(name, t, gf); };
    c.bound_index_input = [this](ggml_tensor* ids, int64_t rows, const std::string& what) {
        // A second declaration for the same tensor replaces the first one.
        index_bounds_[ids] = {rows, what};
    };
    c.set_backend_tensor_data = [this](ggml_tensor* t, const void* data) { set_backend_tensor_data(t, data); };
    return c;
}

// ---------------------------------------------------------------------------------------------
// Computation

std::optional<tavrin::Tensor<float>> GGMLRunner::compute(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                                         bool free_compute_buffer_immediately, bool no_output,
                                                         const std::function<bool()>& finalize) {
    // Failure is assumed from the start, so the early returns need not set a status; kOk is
    // written only once a value exists.
    last_error_ = kFailed;
    const std::string desc = get_desc();
    // Tested before the guard below exists: a nested call, for instance from inside get_graph, has
    // to return without tearing down the context that the outer computation is using.
    if (graph_active_) {
        LOG_ERROR("%s does not support reentrant graph execution", desc.c_str());
        return std::nullopt;
    }

    runner_start();
    graph_active_ = true;
    const int64_t t0 = now_us();

    std::optional<tavrin::Tensor<float>> result;
    // Runs on every way out once the runner is active, exceptions included.
    struct Finish {
        GGMLRunner* runner;
        std::optional<tavrin::Tensor<float>>* result;
        bool end;
        ~Finish() {
            if (!runner->finish_compute(result->has_value())) {
                result->reset();
            }
            // runner_end asserts that graph_active_ is false, so it can run only after
            // finish_compute has cleared it.
            if (end) {
                runner->runner_end();
            }
        }
    } finish{this, &result, free_compute_buffer_immediately};

    ggml_cgraph* gf = nullptr;
    // The build lies outside the try block below. An exception from get_graph therefore reaches
    // the caller, after the guard has cleaned up, while one thrown during execution is turned into
    // an error status.
    if (!prepare_compute_graph(get_graph, &gf)) {
        return std::nullopt;
    }

    // Forces a rescan, so weights added without a call to mark_params_changed are found, and
    // tensors resolved for an earlier graph leave the set.
    params_dirty_ = true;
    rebuild_params_tensor_set();
    // Weights the manager resolves from this graph's leafs join the set even when they live
    // outside params_ctx_. This must follow the rebuild, which clears the set. The rebuild also
    // lowers the dirty flag, so the later call in collect_used_param_tensors keeps these
    // additions.
    if (auto m = manager()) {
        const int n_leafs = tavrin::graph_leaf_count(gf);
        for (int i = 0; i < n_leafs; ++i) {
            if (ggml_tensor* p = m->resolve_param_tensor(tavrin::graph_leaf(gf, i))) {
                param_tensors_.insert(p);
            }
        }
    }

    const int64_t t1 = now_us();
    std::optional<tavrin::Tensor<float>> value;
    try {
        value = execute_graph(gf, n_threads, no_output, finalize);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to stand first for the
        // out-of-memory status to be reported.
        last_error_ = kOutOfMemory;
        LOG_ERROR("%s graph allocation failed", desc.c_str());
    } catch (const std::exception& e) {
        last_error_ = kFailed;
        LOG_ERROR("%s graph execution failed on %s: %s", desc.c_str(), ggml_backend_name(runtime_backend_), e.what());
    }
    const int64_t t2 = now_us();
    LOG_VERBOSE("%s compute timing: build %.1f ms, execute %.1f ms (gpu %.1f ms)", desc.c_str(), (t1 - t0) / 1000.0,
                (t2 - t1) / 1000.0, last_execute_us_ / 1000.0);

    // When execute_graph returns no value without throwing, the status already in last_error_
    // stands, which may be a more precise one than kFailed.
    if (value.has_value()) {
        // Has to come before the guard runs, because finish_compute calls graph_end(false) on
        // success as well as on failure.
        runner_cache_.graph_end(true);
        last_error_ = kOk;
        result = std::move(value);
    }
    return result;
}

// Returns false when the computation had failed already or when ending the workspace segment
// fails; the rest of the teardown runs in both cases.
bool GGMLRunner::finish_compute(bool ok) {
    bool still_ok = ok;
    if (!compute_workspace_.segment_end()) {
        last_error_ = kFailed;
        still_ok = false;
    }
    runner_cache_.graph_end(false);
    graph_cut_cache_.clear();
    debug_tensors_.clear();
    // This empties the table of host pointers, and only then are the input copies they point into
    // dropped.
    free_compute_ctx();
    input_storage_.clear();
    graph_active_ = false;
    // After a failure the buffers are given up at once; after a success they stay for the next
    // computation.
    if (!still_ok) {
        compute_workspace_.release();
    }
    sync_runtime_residency();
    return still_ok;
}

// The callback holds a bare pointer to this runner, so it must not be called once the runner is
// destroyed.
std::function<bool()> GGMLRunner::make_reclaimer() {
    return [this]() { return reclaim_workspace(); };
}

// Further calls do nothing until runner_end. The cache is thus cleared only at the first of a
// series of computations, and a tensor kept by one can be read by the next.
bool GGMLRunner::runner_start() {
    if (started_) {
        return true;
    }
    runner_cache_.clear();
    compute_workspace_.set_extra_backends(runtime_backends_);
    if (auto m = manager()) {
        m->set_workspace_reclaimer(owner_id(), make_reclaimer());
    }
    started_ = true;
    return true;
}

void GGMLRunner::runner_end() {
    GGML_ASSERT(!graph_active_);
    if (!started_) {
        return;
    }
    auto m = manager();
    // Without a manager nothing could ask for the buffers later, so they are freed now. With one
    // they are parked at the end of this function and kept until the reclaimer is called.
    if (!m) {
        compute_workspace_.release();
    }
    // Cached tensors last no longer than this, so a compute called with
    // free_compute_buffer_immediately leaves none for the next one.
    runner_cache_.clear();
    logged_buffer_sizes_.clear();
    logged_segment_count_ = 0;
    // No compute context lies in the arena at this point, since finish_compute frees the context
    // before it clears graph_active_.
    compute_arena_.reset();
    if (m) {
        m->clear_prefetched_params(owner_id());
        std::vector<ggml_tensor*> resident;
        for (ggml_tensor* t : param_tensors_) {
            // Tensors the manager cannot resolve are left out of the eviction list.
            if (ggml_tensor* p = m->resolve_param_tensor(t)) {
                resident.push_back(p);
            }
        }
        m->evict_compute_backend_params(resident);
        m->remove_runtime_owner(owner_id());
        sync_runtime_residency();
        m->park_workspace(owner_id(), make_reclaimer());
    }
    started_ = false;
}

// This is what the manager's reclaimer runs. Residency is synchronised only when something was
// released, since a refusal changes nothing.
bool GGMLRunner::reclaim_workspace() {
    const bool released = compute_workspace_.release();
    if (released) {
        sync_runtime_residency();
    }
    return released;
}

bool GGMLRunner::reclaim_other_workspaces() {
    auto m = manager();
    return m != nullptr && m->reclaim_idle_workspaces(owner_id());
}

// Unlike runner_end, this leaves the runner started and its compute buffers in place.
void GGMLRunner::free_cache_ctx_and_buffer() {
    runner_cache_.clear();
    sync_runtime_residency();
}

// ---------------------------------------------------------------------------------------------
// Graph building

ggml_cgraph* GGMLRunner::new_graph_custom(size_t size) {
    // A ggml graph has a fixed capacity, so the room for nodes the adapter adds while the blocks
    // build is reserved on top of the caller's size.
    const size_t extra = weight_adapter_ ? weight_adapter_->extra_graph_size() : 0;
    return ggml_new_graph_custom(compute_ctx(), size + extra, false);
}

// The old context has to be gone before a new one is laid over the same arena memory.
void GGMLRunner::reset_compute_ctx() {
    free_compute_ctx();
    input_storage_.clear();
    alloc_compute_ctx();
}

void GGMLRunner::ArenaFree::operator()(void* p) const {
    ::operator delete(p, std::align_val_t(kArenaAlignment));
}

// The arena is allocated at the first use and reused by later contexts; the size is the same each
// time, so a kept arena fits. With nothrow a failed allocation gives null and ends in the
// assertion below, as a failed ggml_init does, and not in std::bad_alloc.
void GGMLRunner::alloc_compute_ctx() {
    const size_t size = compute_ctx_size();
    if (!compute_arena_) {
        compute_arena_.reset(::operator new(size, std::align_val_t(kArenaAlignment), std::nothrow));
    }
    compute_ctx_.reset(compute_arena_ ? new_metadata_context(size, compute_arena_.get()) : nullptr);
    GGML_ASSERT(compute_ctx_ != nullptr);
}

// Clears everything that refers to tensors of the context along with the context itself. The next
// context reuses the arena, so a new tensor may get the address of an old one, and a leftover map
// entry would then be taken for its data or its index bound.
void GGMLRunner::free_compute_ctx() {
    debug_tensors_.clear();
    compute_ctx_.reset();
    backend_tensor_data_.clear();
    index_bounds_.clear();
    one_tensor_ = nullptr;
    zero_int_tensor_ = nullptr;
}

// Makes two one-element inputs, the float 1 and the integer 0. Their host data are members of the
// runner, so the registered pointers outlive each graph.
void GGMLRunner::prepare_build_in_tensor_before() {
    one_tensor_ = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_F32, 1);
    ggml_set_name(one_tensor_, "ggml_runner_build_in_tensor:one");
    set_backend_tensor_data(one_tensor_, one_data_.data());
    zero_int_tensor_ = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_I32, 1);
    ggml_set_name(zero_int_tensor_, "ggml_runner_build_in_tensor:zero_int");
    set_backend_tensor_data(zero_int_tensor_, zero_int_data_.data());
}

// Expanding by a tensor without an operation records it as a leaf, so both constants belong to the
// graph even when no node uses them.
void GGMLRunner::prepare_build_in_tensor_after(ggml_cgraph* gf) {
    ggml_build_forward_expand(gf, one_tensor_);
    ggml_build_forward_expand(gf, zero_int_tensor_);
}

ggml_cgraph* GGMLRunner::get_compute_graph(const std::function<ggml_cgraph*()>& get_graph) {
    prepare_build_in_tensor_before();
    // The convolutions take the runner's precision as they are made (it chooses their form).
    struct ConvProductScope {
        tavrin_cpu_product before;
        // Setting the product returns the previous one, which the destructor puts back, also when
        // get_graph throws.
        explicit ConvProductScope(tavrin_cpu_product p) : before(tavrin_cpu_conv_build_product(p)) {}
        ~ConvProductScope() { tavrin_cpu_conv_build_product(before); }
    };
    ggml_cgraph* gf = nullptr;
    {
        const ConvProductScope scope(block_settings_.cpu_product);
        gf = get_graph();  // an empty function throws std::bad_function_call
    }
    if (gf == nullptr) {
        return nullptr;
    }
    // Index -1 is the last node, which is the result only at this point: the expansions below may
    // append debug or staged nodes after it.
    if (ggml_graph_n_nodes(gf) > 0) {
        ggml_set_name(ggml_graph_node(gf, -1), tavrin::ggml_graph_cut::kFinalResultName);
    }
    // A debug tensor that the result does not depend on would otherwise not be computed. Expansion
    // brings in its inputs too and adds nothing that is already in the graph.
    for (const auto& [tensor, name] : debug_tensors_) {
        if (tensor != nullptr) {
            ggml_build_forward_expand(gf, tensor);
        }
    }
    // Catches tensors passed to cache with a null graph, which were staged but not expanded.
    for (const auto& [name, tensor] : runner_cache_.staged()) {
        ggml_build_forward_expand(gf, tensor);
    }
    prepare_build_in_tensor_after(gf);
    // Runs after the last expansion, so nodes reached only through debug or staged tensors take
    // the precision as well.
    if (block_settings_.cpu_product != TAVRIN_CPU_PRODUCT_F32) {
        // Every linear layer of the own product takes the runner's precision (other nodes ignore it).
        for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
            ggml_tavrin_cpu_linear_set_product(ggml_graph_node(gf, i), block_settings_.cpu_product);
        }
    }
    return gf;
}

// On success the graph lives in the compute context, so the pointer is valid until
// free_compute_ctx. When get_graph returns null, gf_out is left untouched.
bool GGMLRunner::prepare_compute_graph(const std::function<ggml_cgraph*()>& get_graph, ggml_cgraph** gf_out) {
    GGML_ASSERT(gf_out != nullptr);
    reset_compute_ctx();
    ggml_cgraph* gf = get_compute_graph(get_graph);
    if (gf == nullptr) {
        free_compute_ctx();
        return false;
    }
    *gf_out = gf;
    return true;
}

void GGMLRunner::reset_params_ctx() {
    // The flag still describes the old context here and is worked out anew for the next one below.
    // In the constructor's call there is no old context, and these removals do nothing.
    if (params_cpu_only_) {
        set_params_cpu_only(params_ctx_.get(), false);
    }
    set_params_owner(params_ctx_.get(), nullptr);
    params_ctx_.reset();  // the old context goes before the new one is made
    params_ctx_.reset(new_metadata_context(kParamsCtxTensors * ggml_tensor_overhead()));
    GGML_ASSERT(params_ctx_ != nullptr);
    set_params_owner(params_ctx_.get(), this);
    param_tensors_.clear();
    params_dirty_ = true;
    // The answer depends on the extra backends set at this moment. During construction there are
    // none, so the runtime backend alone decides.
    params_cpu_only_ = cpu_gemm_usable();
    set_params_cpu_only(params_ctx_.get(), params_cpu_only_);
}

// ---------------------------------------------------------------------------------------------
// Inputs and outputs

void GGMLRunner::set_backend_tensor_data(ggml_tensor* tensor, const void* data) {
    ggml_set_input(tensor);
    // Only the pointer is stored, and the copy happens before execution. Registering the same
    // tensor again replaces its pointer.
    backend_tensor_data_[tensor] = data;
}

ggml_tensor* GGMLRunner::make_input_tensor(const tavrin::Tensor<float>& t) {
    return make_input_tensor(tavrin::Tensor<float>(t));
}

ggml_tensor* GGMLRunner::make_input_tensor(tavrin::Tensor<float>&& t) {
    if (t.empty()) {
        return nullptr;
    }
    // The shape is read before the next line moves the values out of t.
    const tavrin::Shape shape = t.shape();
    auto data = std::make_shared<std::vector<float>>(std::move(t.values()));
    ggml_tensor* tensor = tavrin::new_ggml_tensor_for_shape(compute_ctx(), GGML_TYPE_F32, shape);
    set_backend_tensor_data(tensor, data->data());
    // Moving the shared pointer leaves the vector where it is, so the address registered above
    // stays valid. The type-erased pointer still deletes the vector by its real type, which lets
    // float and int inputs share one list.
    input_storage_.push_back(std::move(data));
    return tensor;
}

ggml_tensor* GGMLRunner::make_input_tensor(const tavrin::Tensor<int>& t) {
    return make_input_tensor(tavrin::Tensor<int>(t));
}

ggml_tensor* GGMLRunner::make_input_tensor(tavrin::Tensor<int>&& t) {
    if (t.empty()) {
        return nullptr;
    }
    const tavrin::Shape shape = t.shape();
    // The I32 tensor is filled from this memory, so int has to be 32 bits wide.
    auto data = std::make_shared<std::vector<int>>(std::move(t.values()));
    ggml_tensor* tensor = tavrin::new_ggml_tensor_for_shape(compute_ctx(), GGML_TYPE_I32, shape);
    set_backend_tensor_data(tensor, data->data());
    input_storage_.push_back(std::move(data));
    return tensor;
}

void GGMLRunner::cache(const std::string& name, ggml_tensor* tensor, ggml_cgraph* gf) {
    // A view has no memory of its own and depends on its source, whose place the allocator may
    // reuse. The copy made by ggml_cont can be kept independently.
    if (tensor != nullptr && tensor->view_src != nullptr) {
        tensor = ggml_cont(compute_ctx(), tensor);
    }
    if (tensor == nullptr) {
        runner_cache_.stage(name, nullptr);
        return;
    }
    // The output flag stops ggml's graph allocator from giving this memory to later nodes, so the
    // values are still there when the graph ends.
    ggml_set_output(tensor);
    runner_cache_.stage(name, tensor);
    if (gf != nullptr) {
        ggml_build_forward_expand(gf, tensor);
    }
}

// Returns t itself when the runtime backend is the CPU or t already lies in a buffer that is not
// host memory. Otherwise it returns a new input of the same shape and type, filled from t->data
// before execution, so that memory must last until then. A tensor without a buffer counts as host
// data.
ggml_tensor* GGMLRunner::to_backend(ggml_tensor* t) {
    GGML_ASSERT(compute_ctx_ != nullptr);
    if (t == nullptr) {
        return nullptr;
    }
    if (tavrin_backend_is_cpu(runtime_backend_) || (t->buffer != nullptr && !ggml_backend_buffer_is_host(t->buffer))) {
        return t;
    }
    ggml_tensor* dup = ggml_dup_tensor(compute_ctx(), t);
    set_backend_tensor_data(dup, t->data);
    return dup;
}

std::optional<tavrin::Tensor<float>> GGMLRunner::read_graph_tensor(ggml_tensor* t, const char* what) {
    const std::string desc = get_desc();
    if (t == nullptr) {
        LOG_ERROR("%s %s tensor is null", desc.c_str(), what);
        return std::nullopt;
    }
    if (t->type != GGML_TYPE_F32) {
        LOG_ERROR("%s %s tensor type mismatch: got %s", desc.c_str(), what, ggml_type_name(t->type));
        return std::nullopt;
    }
    if (tavrin::ggml_graph_cut::tensor_buffer(t) == nullptr) {
        LOG_ERROR("%s %s tensor buffer missing: name=%s op=%s buffer=%p view_src=%p view_src_buffer=%p data=%p",
                  desc.c_str(), what, t->name[0] != '\0' ? t->name : "<unnamed>", ggml_op_name(t->op),
                  static_cast<void*>(t->buffer), static_cast<void*>(t->view_src),
                  t->view_src != nullptr ? static_cast<void*>(t->view_src->buffer) : nullptr, t->data);
        return std::nullopt;
    }
    tavrin::Tensor<float> host = tavrin::tensor_from_ggml(t);
    for (float v : host.values()) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof(bits));
        // Without the sign bit, infinity is 0x7f800000, NaNs lie above it and the largest finite
        // float is 0x7f7fffff. For example, -1.0 is 0xbf800000, masks to 0x3f800000 and passes,
        // while minus infinity is 0xff800000, masks to 0x7f800000 and is refused. The integer test
        // also holds under fast-math options, which may assume that floats are finite.
        if ((bits & 0x7fffffffu) >= 0x7f800000u) {
            LOG_ERROR("%s %s contains nonfinite values; generation stopped", desc.c_str(), what);
            return std::nullopt;
        }
    }
    return host;
}

tavrin::Tensor<float> GGMLRunner::take_output_tensor(std::optional<tavrin::Tensor<float>>&& result, size_t min_rank) {
    if (!result.has_value()) {
        return {};
    }
    tavrin::Tensor<float> out = std::move(*result);
    // An empty tensor goes back without padding, so its rank may be below min_rank.
    if (out.empty()) {
        return out;
    }
    // With min_rank 4, extents {64, 32} become {64, 32, 1, 1}; a tensor of rank 4 or more is left
    // as it is.
    while (static_cast<size_t>(out.dim()) < min_rank) {
        out.unsqueeze(static_cast<size_t>(out.dim()));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parameter tensors

void GGMLRunner::rebuild_params_tensor_set() {
    if (!params_dirty_) {
        return;
    }
    param_tensors_.clear();
    // The dirty flag stays set here, so the next call looks for a context again.
    if (params_ctx_ == nullptr) {
        return;
    }
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx_.get()); t != nullptr;
         t = ggml_get_next_tensor(params_ctx_.get(), t)) {
        param_tensors_.insert(t);
    }
    params_dirty_ = false;
}

// Walks from the tensor through its view sources to the first one in the set, so a view of a
// weight yields the weight itself. The result is null when the chain holds no parameter.
ggml_tensor* GGMLRunner::canonical_param_tensor(ggml_tensor* t) const {
    for (; t != nullptr; t = t->view_src) {
        if (param_tensors_.count(t) != 0) {
            return t;
        }
    }
    return nullptr;
}

std::vector<ggml_tensor*> GGMLRunner::collect_used_param_tensors(ggml_cgraph* gf) {
    rebuild_params_tensor_set();
    std::vector<ggml_tensor*> used;
    if (gf == nullptr || param_tensors_.empty()) {
        return used;
    }
    std::unordered_set<ggml_tensor*> seen;
    const int n_leafs = tavrin::graph_leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        ggml_tensor* p = canonical_param_tensor(tavrin::graph_leaf(gf, i));
        // Two leafs that lead to the same weight give one entry, and the list keeps the order in
        // which weights first appear among the leafs.
        if (p != nullptr && seen.insert(p).second) {
            used.push_back(p);
        }
    }
    return used;
}

// ---------------------------------------------------------------------------------------------
// Configuration

void GGMLRunner::invalidate_layer_split() {
    param_backends_.clear();
    node_backends_.clear();
    // Lets the warning be given again under the new configuration.
    warned_no_cut_segments_ = false;
}

bool GGMLRunner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    std::vector<ggml_backend_t> chosen;
    for (ggml_backend_t b : backends) {
        // Nulls, the runtime backend and repeats are dropped and the order is kept: with runtime
        // backend A, the list {A, B, null, C, B} becomes {B, C}.
        if (b == nullptr || b == runtime_backend_) {
            continue;
        }
        bool repeated = false;
        for (ggml_backend_t have : chosen) {
            repeated = repeated || have == b;
        }
        if (!repeated) {
            chosen.push_back(b);
        }
    }
    if (params_cpu_only_) {
        // Weights made for the CPU backend alone may be kept in forms only it computes (one-byte
        // floats one byte a value, int8 and int4 weights of the CPU's int8 product and gather);
        // another device would read those bytes as integers or not run their operations.
        for (ggml_backend_t b : chosen) {
            if (ggml_backend_is_cpu(b) && tavrin_backend_is_cpu(b)) {
                continue;
            }
            for (ggml_tensor* t = ggml_get_first_tensor(params_ctx_.get()); t != nullptr;
                 t = ggml_get_next_tensor(params_ctx_.get(), t)) {
                // A tensor whose type by tavrin_tensor_type differs from its ggml type holds bytes
                // that the ggml type does not describe. I8 weights are refused even when both
                // types agree.
                if (tavrin_tensor_type(t) != t->type || t->type == GGML_TYPE_I8) {
                    LOG_ERROR(
                        "%s: not split onto %s: weight '%s' is kept as %s for the CPU backend alone (build the model "
                        "for that device instead)",
                        get_desc().c_str(), ggml_backend_name(b), ggml_get_name(t),
                        tavrin_ggml_type_name(tavrin_tensor_type(t)));
                    return false;
                }
            }
        }
    }
    runtime_backends_ = std::move(chosen);
    // runner_start passes on the same list but does nothing on a started runner, so the workspace
    // is told here too.
    compute_workspace_.set_extra_backends(runtime_backends_);
    invalidate_layer_split();
    return true;
}

void GGMLRunner::set_scale_overrides(float linear_scale, float attn_scale) {
    block_settings_.linear_scale = linear_scale;
    block_settings_.attn_scale = attn_scale;
}

void GGMLRunner::set_conv_direct_enabled(bool conv2d, bool conv3d) {
    block_settings_.conv2d_direct_enabled = conv2d;
    block_settings_.conv3d_direct_enabled = conv3d;
}

void GGMLRunner::set_circular_axes(bool x, bool y) {
    block_settings_.circular_x = x;
    block_settings_.circular_y = y;
}

void GGMLRunner::set_graph_cut_layer_split_enabled(bool enabled) {
    graph_cut_layer_split_enabled_ = enabled;
    // Enabling keeps a placement that is already there, so repeated calls with true do not discard
    // it.
    if (!enabled) {
        invalidate_layer_split();
    }
}

void GGMLRunner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t>& limits) {
    graph_cut_layer_split_backend_vram_limits_ = limits;
    // The lists are not compared, so passing the same limits again also discards the placement.
    invalidate_layer_split();
}
