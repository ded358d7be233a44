// ModelManager: registration and validation, resolution of graph tensors to their states,
// compute staging, pinning and eviction, and capacity planning with the workspace registry.
// Loading and model sources live in model_manager_files.cpp, prefetch in model_manager_prefetch.cpp.
#include "model_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "core/base/log.h"
#include "core/base/util.h"
#include "ggml-alloc.h"
#include "ggml-tavrin-types.h"
#include "model_manager_internal.h"

namespace mm = tavrin::model_manager_detail;
using tavrin::saturating_add;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a snapshot of the keys, so a caller can run callbacks that insert into or erase from the
// map. A key may be gone by the time the caller gets to it, so it has to be looked up again.
template <typename Map>
std::vector<typename Map::key_type> keys_of(const Map& map) {
    std::vector<typename Map::key_type> keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

// The table is indexed by the enum value, so its order must follow ModelComponent. A component
// added to the enum without a name here would leave a null pointer at the end of the array, and
// the range check would let it through.
const char* model_component_name(ModelComponent component) {
    static const char* const kNames[COMPONENT_COUNT] = {
        "Conditioner model",
        "Diffusion model",
        "High noise diffusion model",
        "CLIP vision",
        "IP-Adapter",
        "VAE",
        "preview VAE",
        "audio VAE",
        "audio encoder",
        "ControlNet",
        "photomaker",
        "pulid",
        "LoRA",
        "ESRGAN",
        "YOLOv8",
        "LTX latent upsampler",
    };
    return component >= 0 && component < COMPONENT_COUNT ? kNames[component] : "unknown";
}

// Tensors are told apart by pointer, so one tensor listed under two names is counted once. Null
// entries add nothing, and the sum sticks at the maximum instead of wrapping.
size_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors) {
    std::unordered_set<const ggml_tensor*> seen;
    size_t total = 0;
    for (const auto& [name, t] : tensors) {
        if (t != nullptr && seen.insert(t).second) {
            total = saturating_add(total, ggml_nbytes(t));
        }
    }
    return total;
}

ModelManager::ModelManager() = default;

ModelManager::~ModelManager() {
    release_all();
    release_prefetch();
}

// Frees weights and workspaces whatever their use counts, but keeps the registrations, so the same
// tensors can be loaded again later. No graph may be running on them when this is called.
void ModelManager::release_all() {
    clear_all_prefetched_params();
    // Owner 0 stands for nobody here, as update_runtime_residency ignores it, so no parked
    // workspace is spared. The callbacks run before the maps below are cleared, because they may
    // still report residency.
    reclaim_idle_workspaces(0);
    parked_workspaces.clear();
    runtime_residency.clear();
    workspace_reclaimers.clear();
    for (auto& s : tensor_states) {
        s->active_count = 0;
        s->lora_generation = UINT64_MAX;
    }
    // Staged copies go before the params buffers. Freeing a copy swaps the params placement back
    // into the tensor; in the other order that swap would bring back a pointer into a buffer
    // already freed.
    release_compute_staging_blocks(true, nullptr);
    release_params_storage_blocks(true, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Registration and validation

bool ModelManager::register_param_tensors(ModelComponent component, const std::map<std::string, ggml_tensor*>& tensors,
                                          ResidencyMode residency, ggml_backend_t compute_backend,
                                          ggml_backend_t params_backend, size_t* total_bytes, bool use_split_buffer,
                                          bool params_follow_compute,
                                          const std::map<ggml_tensor*, ggml_op>* consumer_ops, uint64_t file_id,
                                          TavrinVersion version) {
    // The new states are built in a local list and enter the manager after the last check has
    // passed, so a refused call leaves neither half of a component registered nor a tensor
    // renamed.
    if (component < 0 || component >= COMPONENT_COUNT) {
        LOG_ERROR("model manager tensor component is invalid");
        return false;
    }
    if (total_bytes != nullptr) {
        *total_bytes = saturating_add(*total_bytes, estimate_tensors_size(tensors));
    }
    OrderedMap<std::string, TensorStorage> file_catalog;
    const OrderedMap<std::string, TensorStorage>* catalog = &tavrin::loader_access::catalog(loader);
    // With file_id 0 the tensors are looked up in the loader's merged catalog, otherwise in the
    // tensors of that one file. file_catalog is declared outside the branch because the pointer
    // refers to it until the loop below ends.
    if (file_id != 0) {
        file_catalog = tavrin::loader_access::file_tensors(loader, file_id, version);
        catalog = &file_catalog;
    }

    std::vector<std::unique_ptr<TensorState>> fresh;
    std::unordered_set<const ggml_tensor*> seen;
    for (const auto& [name, tensor] : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        // tensor_index catches a tensor registered by an earlier call, and seen catches one listed
        // under two names in this call. Both are refused, since a tensor maps to exactly one
        // state.
        if (tensor_index.count(tensor) != 0 || !seen.insert(tensor).second) {
            LOG_ERROR("model manager tensor name '%s' is already registered", name.c_str());
            return false;
        }
        auto s = std::make_unique<TensorState>();
        s->name = name;
        s->tensor = tensor;
        s->component = component;
        s->file_id = file_id;
        s->version = version;
        s->residency = residency;
        s->compute_backend = compute_backend;
        s->params_backend = params_backend;
        // The lookup reads the name, tensor and component of the state, so those fields have to be
        // set before this line. An empty result is accepted here; validate_tensor reports it
        // later.
        s->sources = find_tensor_sources(*s, *catalog);
        // The split type is copied into the state at registration. A later set_split_buffer_type
        // does not reach states that exist already, so it has to be called first.
        if (use_split_buffer) {
            auto it = split_buffer_types.find(compute_backend);
            if (it != split_buffer_types.end()) {
                s->split_buffer_type = it->second;
            }
        }
        s->params_follow_compute = params_follow_compute;
        // The operation that reads a weight matters later: one read by GGML_OP_CUSTOM is not
        // staged to the compute backend, and it is left out of the size count unless that backend
        // is the CPU.
        if (consumer_ops != nullptr) {
            auto it = consumer_ops->find(tensor);
            if (it != consumer_ops->end()) {
                s->consumer_op = it->second;
            }
        }
        fresh.push_back(std::move(s));
    }

    if (!check_widened_fp8(component, fresh, compute_backend)) {
        return false;
    }

    // Every entry passed: the states (and the tensors' names) change only now.
    resolved_tensor_cache.clear();
    for (auto& s : fresh) {
        // ggml keeps names in a fixed-size array and cuts longer ones, so lookups by name use the
        // full string in the state.
        ggml_set_name(s->tensor, s->name.c_str());
        // The index stores the raw pointer before the unique_ptr is moved; afterwards s is null.
        // The state itself stays at the same address, so the pointer holds when the vector grows.
        tensor_index[s->tensor] = s.get();
        tensor_states.push_back(std::move(s));
    }
    return true;
}

// Zero removes the budget, and check_widened_fp8 reads a missing entry as no limit.
void ModelManager::set_weight_budget(ggml_backend_t backend, size_t bytes) {
    if (bytes == 0) {
        weight_budgets.erase(backend);
    } else {
        weight_budgets[backend] = bytes;
    }
}

// Refuses the registration when a single widened weight is larger than the whole weight budget,
// since no eviction could make room for it. The total over the component is logged but not
// compared with the budget.
bool ModelManager::check_widened_fp8(ModelComponent component, const std::vector<std::unique_ptr<TensorState>>& states,
                                     ggml_backend_t compute_backend) const {
    // One-byte float weights stay one byte a value only where the CPU backend alone computes them
    // (I8 tensors marked with the kind); elsewhere the loader widens them into the tensor's type.
    auto budget_it = weight_budgets.find(compute_backend);
    const size_t budget = budget_it != weight_budgets.end() ? budget_it->second : 0;
    size_t count = 0, stored = 0, widened = 0;
    std::set<std::string> to;
    for (const auto& s : states) {
        // Kept one byte a value, converted on request (type rules) or a LoRA's own tensor: not widened.
        if (s->component == COMPONENT_LORA || s->sources.empty() || tavrin_tensor_type(s->tensor) != s->tensor->type ||
            s->sources.front().target_type != TAVRIN_GGML_TYPE_NONE) {
            continue;
        }
        // The first source stands for the whole weight: its type decides whether this is a
        // one-byte float weight, even when the weight comes in several parts.
        const ggml_type from = s->sources.front().type;
        if (from != GGML_TYPE_F8_E4M3 && from != GGML_TYPE_F8_E5M2) {
            continue;
        }
        size_t file_bytes = 0;
        for (const TensorStorage& ts : s->sources) {
            file_bytes = saturating_add(file_bytes, static_cast<size_t>(ts.nbytes()));
        }
        const size_t bytes = ggml_nbytes(s->tensor);
        // The comparison uses the size in memory, not in the file. A million one-byte values
        // widened to F16 need 2,000,000 bytes, so a budget of 1,500,000 refuses a weight whose
        // file data would have fitted.
        if (budget != 0 && bytes > budget) {
            LOG_ERROR(
                "FP8 weight '%s' widened to %s needs %.2f MB, more than the %.2f MB budget of %s; the %s is "
                "not loaded",
                s->name.c_str(), ggml_type_name(s->tensor->type), bytes / mm::kMiB, budget / mm::kMiB,
                mm::backend_name(compute_backend), model_component_name(component));
            return false;
        }
        ++count;
        stored = saturating_add(stored, file_bytes);
        widened = saturating_add(widened, bytes);
        to.insert(ggml_type_name(s->tensor->type));
    }
    if (count != 0) {
        std::string types;
        // The set has sorted the type names and dropped repeats, so weights that went to two types
        // are reported once as, for example, "f16/f32".
        for (const std::string& t : to) {
            types += (types.empty() ? "" : "/") + t;
        }
        LOG_INFO(
            "%s: %zu FP8 weights widened to %s at load for %s (one-byte weights run on the CPU backend alone): "
            "%.2f MB in the files, %.2f MB in memory (+%.2f MB)",
            model_component_name(component), count, types.c_str(), mm::backend_name(compute_backend), stored / mm::kMiB,
            widened / mm::kMiB, mm::saturating_sub(widened, stored) / mm::kMiB);
    }
    return true;
}

// Finds the file records that make up a weight. The record with the plain name comes first; when
// its shape is not the tensor's, numbered parts are added. A name the catalog lacks gives an empty
// list, not an error.
std::vector<TensorStorage> ModelManager::find_tensor_sources(const TensorState& state,
                                                             const OrderedMap<std::string, TensorStorage>& catalog) {
    std::vector<TensorStorage> sources;
    auto it = catalog.find(state.name);
    if (it == catalog.end()) {
        return sources;
    }
    sources.push_back(it->second);
    int64_t ne[4] = {0, 0, 0, 0};
    if (state.tensor != nullptr) {
        tavrin_tensor_value_extents(state.tensor, ne);
    }
    // A record that already has the tensor's shape is the whole weight, so numbered neighbours are
    // ignored. LoRA tensors take their single record whatever its shape.
    if (state.component == COMPONENT_LORA || (state.tensor != nullptr && mm::same_extents(it->second.ne, ne))) {
        return sources;
    }
    // Parts are numbered from 1 without gaps. For "a.weight" with "a.weight.1" and "a.weight.2"
    // the result has three sources; if "a.weight.1" were absent, "a.weight.2" would not be looked
    // for.
    for (size_t part = 1;; ++part) {
        auto p = catalog.find(state.name + "." + std::to_string(part));
        if (p == catalog.end()) {
            break;
        }
        sources.push_back(p->second);
    }
    return sources;
}

std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> names;
    for (const auto& s : tensor_states) {
        if (s->component != COMPONENT_LORA) {
            names.insert(s->name);
        }
    }
    return names;
}

// Matches the exact pointer. A view of a registered weight gives null here; resolve_state is the
// lookup that follows views.
ModelManager::TensorState* ModelManager::state_of(const ggml_tensor* tensor) const {
    auto it = tensor_index.find(tensor);
    return it != tensor_index.end() ? it->second : nullptr;
}

bool ModelManager::unregister_param_tensors(ModelComponent component, size_t* total_bytes) {
    std::unordered_set<TensorState*> states;
    for (const auto& s : tensor_states) {
        if (s->component == component) {
            states.insert(s.get());
        }
    }
    return unregister_tensor_states(states, total_bytes);
}

// Tensors that are not registered are skipped, and views are not followed to their weights, so an
// unknown tensor does not make the call fail.
bool ModelManager::unregister_param_tensors(const TensorList& tensors) {
    std::unordered_set<TensorState*> states;
    for (ggml_tensor* t : tensors) {
        if (TensorState* s = state_of(t)) {
            states.insert(s);
        }
    }
    return unregister_tensor_states(states, nullptr);
}

// Removes the states together with the buffers that hold their weights. The checks come before the
// first params buffer is freed, so on refusal the weights stay loaded and registered, though
// prefetched and idle staged copies may be gone.
bool ModelManager::unregister_tensor_states(const std::unordered_set<TensorState*>& states, size_t* total_bytes) {
    size_t sum = 0;
    for (const auto& owned : tensor_states) {
        TensorState* s = owned.get();
        if (states.count(s) == 0) {
            continue;
        }
        if (s->active_count > 0) {
            LOG_ERROR("model manager cannot unregister active %s tensor '%s'", model_component_name(s->component),
                      s->name.c_str());
            return false;
        }
        if (s->tensor != nullptr) {
            sum = saturating_add(sum, ggml_nbytes(s->tensor));
        }
    }
    // An empty set ends here, before prefetched weights are thrown away for nothing.
    if (states.empty()) {
        return true;
    }

    clear_all_prefetched_params();
    // Frees staging blocks whose members are all idle and leaving. A leaving tensor that shares
    // its block with a staying one remains staged, and the busy test below then refuses the call.
    release_compute_staging_blocks(false, &states);

    // Blocks are freed whole, so the tensors that share a buffer with the leaving ones go too.
    // The message names the leaving component and the busy tensor that keeps the buffer.
    const auto busy = [](const TensorState* s) { return s != nullptr && (s->active_count > 0 || s->staged); };
    // Blocks are collected first and freed in a second loop, so a busy tensor found in the last
    // block does not leave the earlier ones freed.
    std::vector<ParamsStorageBlock*> blocks;
    for (const auto& block : params_blocks) {
        auto leaving = std::find_if(block->tensors.begin(), block->tensors.end(),
                                    [&](TensorState* s) { return states.count(s) != 0; });
        if (leaving == block->tensors.end()) {
            continue;
        }
        auto in_use = std::find_if(block->tensors.begin(), block->tensors.end(), busy);
        if (in_use != block->tensors.end()) {
            LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                      model_component_name((*leaving)->component), (*in_use)->name.c_str());
            return false;
        }
        blocks.push_back(block.get());
    }
    // Also covers leaving states that are in no params block, which the loop above cannot see.
    for (const auto& owned : tensor_states) {
        if (states.count(owned.get()) != 0 && busy(owned.get())) {
            LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                      model_component_name(owned->component), owned->name.c_str());
            return false;
        }
    }
    for (ParamsStorageBlock* block : blocks) {
        free_params_storage_block(*block);
        erase_params_storage_block(block);
    }

    // The cache keeps raw TensorState pointers and would hand out dead ones once the states are
    // destroyed below.
    resolved_tensor_cache.clear();
    for (TensorState* s : states) {
        // Index entries have to go while the states still exist, since the key is read from the
        // state.
        auto it = tensor_index.find(s->tensor);
        if (it != tensor_index.end() && it->second == s) {
            tensor_index.erase(it);
        }
    }
    tensor_states.erase(
        std::remove_if(tensor_states.begin(), tensor_states.end(),
                       [&](const std::unique_ptr<TensorState>& s) { return states.count(s.get()) != 0; }),
        tensor_states.end());
    if (total_bytes != nullptr) {
        *total_bytes = mm::saturating_sub(*total_bytes, sum);
    }
    return true;
}

// Detaches the tensors from the buffer, then frees it. The tensors must not be staged: a staged
// tensor carries the placement of its copy, and that would be cleared instead of the params one.
void ModelManager::free_params_storage_block(ParamsStorageBlock& block) {
    for (TensorState* s : block.tensors) {
        if (s != nullptr && s->tensor != nullptr) {
            mm::clear_placement(s->tensor);
            // Clearing loaded makes the next use read the file again, and the LoRA mark is reset
            // because values merged into this buffer are lost with it.
            s->loaded = false;
            s->lora_generation = UINT64_MAX;
        }
    }
    block.buffer.reset();
    block.mappings.clear();
    block.tensors.clear();
}

// Drops the block from the owning list, which destroys it, so the pointer is dead afterwards. A
// block that is not in the list is ignored.
void ModelManager::erase_params_storage_block(ParamsStorageBlock* block) {
    auto it = std::find_if(params_blocks.begin(), params_blocks.end(),
                           [&](const std::unique_ptr<ParamsStorageBlock>& b) { return b.get() == block; });
    if (it != params_blocks.end()) {
        params_blocks.erase(it);
    }
}

bool ModelManager::should_ignore(const TensorState& state) const {
    for (const std::string& prefix : common_ignore_tensors) {
        if (tavrin::starts_with(state.name, prefix)) {
            return true;
        }
    }
    return false;
}

// Matches by substring, so a prefix before these names makes no difference. Such a tensor passes
// validation without a source, and staging and size counting skip it whether or not a file has it.
bool ModelManager::is_optional_missing_tensor(const std::string& name) const {
    return tavrin::contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
           tavrin::contains(name, "alphas_cumprod");
}

// Goes on after a failure, so one run logs the bad tensors together instead of stopping at the
// first. The validated mark is set for those that pass, even when the result is false.
bool ModelManager::validate_registered_tensors() {
    bool all = true;
    for (const auto& s : tensor_states) {
        if (validate_tensor(*s)) {
            s->validated = true;
        } else {
            all = false;
        }
    }
    return all;
}

// Compares the shape found in the files with the tensor's. One source is compared as it is;
// several are first joined along their last dimension, with the other dimensions required to
// agree.
bool ModelManager::validate_tensor(const TensorState& state) const {
    const ggml_tensor* t = state.tensor;
    if (t == nullptr || should_ignore(state) || is_optional_missing_tensor(state.name)) {
        return true;
    }
    const char* component = model_component_name(state.component);
    if (state.sources.empty()) {
        LOG_ERROR("%s tensor '%s' not in model metadata", component, state.name.c_str());
        return false;
    }
    int64_t got[4];
    const TensorStorage& first = state.sources.front();
    if (state.sources.size() == 1) {
        std::copy(first.ne, first.ne + 4, got);
    } else {
        const int n = first.n_dims;
        if (n < 1 || n > 4) {
            return false;
        }
        // Parts are joined along the last dimension in use. With n_dims 2, parts of [768, 100] and
        // [768, 50] give axis 1 and a joined shape of [768, 150].
        const int axis = n - 1;
        std::copy(first.ne, first.ne + 4, got);
        got[axis] = 0;
        int64_t offset = 0;
        for (const TensorStorage& part : state.sources) {
            // Comparing with the room left keeps the running sum within the tensor and free of
            // overflow. If the tensor has 150 along the axis and 100 are taken, a part of 60 is
            // refused because 60 > 50.
            if (part.n_dims != n || part.ne[axis] < 0 || part.ne[axis] > t->ne[axis] - offset) {
                LOG_ERROR("invalid tensor part '%s' for '%s'", part.name.c_str(), state.name.c_str());
                return false;
            }
            for (int d = 0; d < 4; ++d) {
                if (d != axis && part.ne[d] != first.ne[d]) {
                    LOG_ERROR("incompatible tensor part '%s' for '%s'", part.name.c_str(), state.name.c_str());
                    return false;
                }
            }
            offset += part.ne[axis];
            got[axis] = offset;
        }
    }
    int64_t want[4];
    tavrin_tensor_value_extents(t, want);  // an I4 weight's record counts values, its tensor bytes
    // Parts that add up to less than the tensor pass the loop above and are caught here: 100 + 40
    // against an expected 150 is a wrong shape.
    if (!mm::same_extents(got, want)) {
        LOG_ERROR(
            "%s tensor '%s' has wrong shape in model metadata: got [%lld, %lld, %lld, %lld], expected [%lld, %lld, "
            "%lld, %lld]",
            component, state.name.c_str(), static_cast<long long>(got[0]), static_cast<long long>(got[1]),
            static_cast<long long>(got[2]), static_cast<long long>(got[3]), static_cast<long long>(want[0]),
            static_cast<long long>(want[1]), static_cast<long long>(want[2]), static_cast<long long>(want[3]));
        return false;
    }
    return true;
}

// Sets the buffer type that tensors registered later with use_split_buffer get on this backend; a
// null type takes it away again. The layout entry is kept in that case, because states registered
// earlier may still carry the type and capacity checks look its devices up.
void ModelManager::set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                                         const std::vector<std::pair<ggml_backend_t, size_t>>& layout) {
    if (backend == nullptr) {
        return;
    }
    if (buffer_type == nullptr) {
        split_buffer_types.erase(backend);
        return;
    }
    split_buffer_types[backend] = buffer_type;
    split_buffer_layouts[buffer_type] = layout;
}

// Row splitting is for plain matrices of some size: two dimensions, contiguous, not a view, and at
// least 256 on both sides. A 4096 x 4096 weight qualifies, a 4096 x 128 one does not.
bool ModelManager::tensor_shape_supports_split_buffer(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && ggml_is_contiguous(tensor) && ggml_n_dims(tensor) == 2 &&
           tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

// The type stored in the state is merely a wish; the shape decides here. Null tells the caller to
// use the backend's default buffer type.
ggml_backend_buffer_type_t ModelManager::split_buffer_type_for(const TensorState& state) const {
    return tensor_shape_supports_split_buffer(state.tensor) ? state.split_buffer_type : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Resolution, preparation and staging

ModelManager::TensorState* ModelManager::resolve_state(ggml_tensor* tensor) const {
    // Follows the chain of views down to the first registered tensor, so a reshape or slice of a
    // weight leads to the weight's own state. Null means that nothing on the chain is registered.
    for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        if (TensorState* s = state_of(t)) {
            return s;
        }
    }
    return nullptr;
}

ggml_tensor* ModelManager::resolve_param_tensor(ggml_tensor* tensor) const {
    if (tensor == nullptr || tensor_index.empty()) {
        return nullptr;
    }
    TensorState* s = resolve_state(tensor);
    return s != nullptr ? s->tensor : nullptr;
}

// Turns a tensor list into its states, without repeats and in order of first appearance. Null
// tensors are skipped, while one that leads to no registered weight fails the call. With
// only_backend set, states of other compute backends are left out, but those without a backend are
// kept.
bool ModelManager::resolve_required_tensor_states(const TensorList& tensors, std::vector<TensorState*>& out,
                                                  ggml_backend_t only_backend) const {
    out.clear();
    out.reserve(tensors.size());
    const auto keep = [only_backend](const TensorState* s) {
        return only_backend == nullptr || s->compute_backend == nullptr || s->compute_backend == only_backend;
    };
    // A short list of recent results, keyed by the complete tensor list in its order. It holds the
    // unfiltered states, so one entry serves calls with different backends. A hit moves to the
    // front, so even this const method changes shared state and needs outside locking between
    // threads.
    for (auto it = resolved_tensor_cache.begin(); it != resolved_tensor_cache.end(); ++it) {
        if (it->first == tensors) {
            for (TensorState* s : it->second) {
                if (keep(s)) {
                    out.push_back(s);
                }
            }
            resolved_tensor_cache.splice(resolved_tensor_cache.begin(), resolved_tensor_cache, it);
            return true;
        }
    }
    std::vector<TensorState*> collected;
    std::unordered_set<TensorState*> seen;
    bool direct = true;
    for (ggml_tensor* t : tensors) {
        if (t == nullptr) {
            continue;
        }
        TensorState* s = state_of(t);
        if (s == nullptr) {
            // A list that reaches a weight through a view is not cached. The cache is cleared when
            // weights are registered or unregistered, which says nothing about how long a view
            // tensor lives at its address.
            direct = false;
            s = resolve_state(t->view_src);
        }
        if (s == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not registered", t->name);
            return false;
        }
        if (seen.insert(s).second) {
            collected.push_back(s);
        }
    }
    for (TensorState* s : collected) {
        if (keep(s)) {
            out.push_back(s);
        }
    }
    if (direct) {
        resolved_tensor_cache.emplace_front(tensors, std::move(collected));
        // Hits move to the front, so the entry dropped at the back is the least recently used of
        // five.
        if (resolved_tensor_cache.size() > 4) {
            resolved_tensor_cache.pop_back();
        }
    }
    return true;
}

bool ModelManager::assign_compute_backend(const TensorList& tensors, ggml_backend* backend) {
    if (tensors.empty()) {
        return true;
    }
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) {
        return false;
    }
    // Weights fetched ahead were copied for the old backend, so they are dropped before the
    // assignment changes.
    clear_all_prefetched_params();
    for (TensorState* s : states) {
        if (s->tensor == nullptr) {
            continue;
        }
        // The stored weights move along when they are marked to follow or are read from disk for
        // use. Otherwise the params backend stays: a weight kept in RAM and given to another GPU
        // changes its compute backend and is staged there from the same RAM.
        const bool params_move = s->params_follow_compute || s->residency == RESIDENCY_DISK;
        if (params_move ? (s->compute_backend == backend && s->params_backend == backend)
                        : s->compute_backend == backend) {
            continue;
        }
        // A staged copy lives on the old backend and a running graph reads from it, so the weight
        // has to be finished and evicted before it can move.
        if (s->active_count > 0 || s->staged) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", s->name.c_str());
            return false;
        }
        // The loaded data sits in a buffer of the old params backend, and nothing here copies it
        // over, so the weight must be unloaded first.
        if (params_move && s->params_backend != backend && s->loaded) {
            LOG_ERROR("model manager cannot move loaded tensor '%s' to another params backend", s->name.c_str());
            return false;
        }
        s->compute_backend = backend;
        if (params_move) {
            s->params_backend = backend;
        }
    }
    return true;
}

// Makes weights ready for a graph: loads them to their params backend, stages those computed
// elsewhere, marks them in use, then merges LoRAs. A successful call is to be paired with
// release_compute_backend_params on the same list, or the weights stay pinned.
bool ModelManager::prepare_params(const TensorList& tensors) {
    if (tensors.empty()) {
        return true;
    }
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr) || !load_tensors_to_params_backend(states)) {
        return false;
    }
    // On failure the two releases free what was loaded for nothing. With no filter they reach
    // beyond this list, to idle staged copies and idle disk-resident weights of other components,
    // which are loaded again when needed.
    if (!stage_tensors_to_compute_backend(states)) {
        release_compute_staging_blocks(false, nullptr);
        release_params_storage_blocks(false, nullptr);
        return false;
    }
    // The clock ticks once per call, so the weights of one list share a time. Eviction compares
    // these times to find the least recently used weights.
    ++usage_clock;
    for (TensorState* s : states) {
        ++s->active_count;
        s->last_use = usage_clock;
    }
    // The use counts are already raised, which keeps the weights from being evicted during the
    // merge. If it fails, the counts go back and the weights are invalidated, since some may hold
    // merged values and others not.
    if (merge_loras != nullptr && !(this->*merge_loras)(states)) {
        finish_compute_backend_usage(states);
        invalidate_sources(std::unordered_set<TensorState*>(states.begin(), states.end()));
        return false;
    }
    return true;
}

// Copies weights from where they are stored to where they are computed, then makes the registered
// tensors point at the copies. Graphs keep using the same tensor objects and see the new data
// without being rebuilt.
bool ModelManager::stage_tensors_to_compute_backend(const std::vector<TensorState*>& states) {
    using GroupKey = std::pair<ggml_backend_t, ggml_backend_buffer_type_t>;
    std::map<GroupKey, std::vector<TensorState*>> groups;
    for (TensorState* s : states) {
        if (s == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        if (s->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        if (s->params_backend == nullptr) {
            LOG_ERROR("model manager params backend is null for tensor '%s'", s->name.c_str());
            return false;
        }
        // Nothing is copied for a weight computed where it is stored, for one read by a custom
        // operation, or for one staged by an earlier call.
        if (s->compute_backend == s->params_backend || s->consumer_op == GGML_OP_CUSTOM || s->staged) {
            continue;
        }
        if (!s->loaded || s->tensor == nullptr || s->tensor->data == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not loaded to params backend", s->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t buft = split_buffer_type_for(*s);
        if (buft == nullptr) {
            buft = ggml_backend_get_default_buffer_type(s->compute_backend);
        }
        // One allocation has one buffer type, so row-split weights are grouped apart from the
        // ordinary ones on the same backend.
        groups[{s->compute_backend, buft}].push_back(s);
    }

    // Every copy is made before any tensor is switched to one, so a failure leaves no tensor
    // staged by this call.
    struct GroupResult {
        std::vector<std::unique_ptr<ComputeStagingBlock>> blocks;
        size_t bytes = 0;
        size_t tensors = 0;
        double seconds = 0.0;
    };
    std::vector<std::pair<GroupKey, GroupResult>> results;
    for (const auto& [key, members] : groups) {
        const auto start = std::chrono::steady_clock::now();
        GroupResult result;
        std::vector<size_t> sizes;
        sizes.reserve(members.size());
        for (TensorState* s : members) {
            sizes.push_back(mm::aligned_alloc_size(key.second, s->tensor));
        }
        // Each pair is a half-open range of members: for five tensors, (0, 3) and (3, 5) make
        // blocks of three and two. Splitting keeps a block within the limit of the buffer type,
        // and smaller blocks can be evicted separately.
        for (const auto& [first, last] : plan_chunks(sizes, chunk_limit(key.second))) {
            std::vector<TensorState*> chunk(members.begin() + first, members.begin() + last);
            std::unique_ptr<ComputeStagingBlock> block;
            if (!stage_chunk(key.first, key.second, chunk, block)) {
                // Returning here destroys results and with it the copies made so far. The
                // registered tensors still have their params placement, so there is nothing to
                // undo.
                return false;
            }
            result.bytes = saturating_add(result.bytes, ggml_backend_buffer_get_size(block->buffer.get()));
            result.blocks.push_back(std::move(block));
        }
        result.tensors = members.size();
        result.seconds = seconds_since(start);
        results.emplace_back(key, std::move(result));
    }
    for (auto& [key, result] : results) {
        for (auto& block : result.blocks) {
            for (auto& [s, copy] : block->entries) {
                // After the swap the registered tensor points at the device copy, and the copy
                // tensor keeps the params placement. free_compute_staging_block swaps once more to
                // restore it, so the block must live as long as the tensor is staged.
                mm::swap_placement(s->tensor, copy);
                s->staged = true;
            }
            staging_blocks.push_back(std::move(block));
        }
        LOG_VERBOSE("model manager staged compute params (%6.2f MB, %zu tensors, %zu blocks) to %s, taking %.2fs",
                    result.bytes / mm::kMiB, result.tensors, result.blocks.size(), mm::backend_name(key.first),
                    result.seconds);
    }
    return true;
}

bool ModelManager::stage_chunk(ggml_backend_t backend, ggml_backend_buffer_type_t buffer_type,
                               const std::vector<TensorState*>& states, std::unique_ptr<ComputeStagingBlock>& out) {
    // The last argument is no_alloc: the context holds tensor headers alone, one overhead per
    // tensor, and the data goes into the backend buffer allocated below.
    ggml_init_params params = {ggml_tensor_overhead() * states.size(), nullptr, true};
    ggml_context* staging_ctx = ggml_init(params);
    GGML_ASSERT(staging_ctx != nullptr);
    auto block = std::make_unique<ComputeStagingBlock>();
    block->backend = backend;
    block->ctx.reset(staging_ctx);
    for (TensorState* s : states) {
        // ggml_dup_tensor copies type and shape, not data. The copy has no memory until the whole
        // context is allocated.
        ggml_tensor* copy = ggml_dup_tensor(staging_ctx, s->tensor);
        ggml_set_name(copy, s->tensor->name);
        block->entries.emplace_back(s, copy);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(staging_ctx, buffer_type);
    if (buffer == nullptr) {
        LOG_ERROR("model manager alloc compute params backend buffer failed, num_tensors = %zu", states.size());
        return false;
    }
    block->buffer.reset(buffer);
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (auto& [s, copy] : block->entries) {
        // The sources still have their params placement at this point, so this reads the stored
        // weights and writes the new buffer.
        ggml_backend_tensor_copy(s->tensor, copy);
    }
    // Waits for work queued on the backend, so the copies are complete before the caller switches
    // tensors to them.
    ggml_backend_synchronize(backend);
    out = std::move(block);
    return true;
}

// Ends the use begun by prepare_params. Only the counts drop; staged copies and loaded weights
// stay where they are, so the next use costs nothing unless they are evicted in between.
void ModelManager::release_compute_backend_params(const TensorList& tensors) {
    std::vector<TensorState*> states;
    if (resolve_required_tensor_states(tensors, states, nullptr)) {
        finish_compute_backend_usage(states);
    }
}

void ModelManager::finish_compute_backend_usage(const std::vector<TensorState*>& states) {
    std::unordered_set<TensorState*> seen;
    for (TensorState* s : states) {
        // prepare_params raises a state once per call however often it is listed, so it is lowered
        // once here too. The count stops at zero.
        if (s != nullptr && seen.insert(s).second && s->active_count > 0) {
            --s->active_count;
        }
    }
}

// Gives the tensors their params placement back, then frees the copies. The LoRA mark is reset
// because merged values were in the copy; the stored weights do not have them.
void ModelManager::free_compute_staging_block(ComputeStagingBlock& block) {
    for (auto& [s, shadow] : block.entries) {
        if (s != nullptr && s->tensor != nullptr && shadow != nullptr) {
            mm::swap_placement(s->tensor, shadow);
            mm::clear_placement(shadow);
            s->staged = false;
            s->lora_generation = UINT64_MAX;
        }
    }
    // The entries point at tensors inside ctx, so they are cleared before the context is freed.
    block.entries.clear();
    block.buffer.reset();
    block.ctx.reset();
}

// Frees staging blocks as a whole. With all set, use counts are ignored; otherwise every member
// must be idle and, when only is given, part of that set. A block of A and B stays for the set
// {A}, even if both are idle.
void ModelManager::release_compute_staging_blocks(bool all, const std::unordered_set<TensorState*>* only) {
    struct Totals {
        size_t bytes = 0;
        size_t tensors = 0;
        size_t blocks = 0;
    };
    std::map<ggml_backend_t, Totals> totals;
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        ComputeStagingBlock& block = **it;
        bool release = all || block.entries.empty();
        if (!release) {
            release = std::all_of(block.entries.begin(), block.entries.end(), [&](const auto& e) {
                const TensorState* s = e.first;
                return s == nullptr ||
                       (s->active_count <= 0 && (only == nullptr || only->count(const_cast<TensorState*>(s)) != 0));
            });
        }
        if (!release) {
            ++it;
            continue;
        }
        // The size is taken before the block is freed, as the buffer is gone afterwards. Totals
        // are kept per backend for one log line each.
        if (block.buffer) {
            Totals& t = totals[block.backend];
            t.bytes = saturating_add(t.bytes, ggml_backend_buffer_get_size(block.buffer.get()));
            t.tensors += block.entries.size();
            t.blocks += 1;
        }
        free_compute_staging_block(block);
        it = staging_blocks.erase(it);
    }
    for (const auto& [backend, t] : totals) {
        LOG_DEBUG("model manager released compute params (%6.2f MB, %zu tensors, %zu blocks) from %s",
                  t.bytes / mm::kMiB, t.tensors, t.blocks, mm::backend_name(backend));
    }
}

// Frees params buffers as a whole. Unless all is set, each member must be idle, not staged, and
// disk-resident, so that it can be loaded again; a single resident weight keeps the whole buffer.
void ModelManager::release_params_storage_blocks(bool all, const std::unordered_set<TensorState*>* only) {
    struct Totals {
        size_t bytes = 0;
        size_t tensors = 0;
        size_t blocks = 0;
    };
    std::map<ggml_backend_buffer_type_t, Totals> totals;
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        ParamsStorageBlock& block = **it;
        bool release = all || block.tensors.empty();
        if (!release) {
            release = std::all_of(block.tensors.begin(), block.tensors.end(), [&](TensorState* s) {
                return s == nullptr || ((only == nullptr || only->count(s) != 0) && s->active_count <= 0 &&
                                        !s->staged && s->residency == RESIDENCY_DISK);
            });
        }
        if (!release) {
            ++it;
            continue;
        }
        if (block.buffer) {
            Totals& t = totals[ggml_backend_buffer_get_type(block.buffer.get())];
            t.bytes = saturating_add(t.bytes, ggml_backend_buffer_get_size(block.buffer.get()));
            t.tensors += block.tensors.size();
            t.blocks += 1;
        }
        free_params_storage_block(block);
        it = params_blocks.erase(it);
    }
    for (const auto& [buft, t] : totals) {
        LOG_VERBOSE("model manager released params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) from %s",
                    t.bytes / mm::kMiB, t.tensors, t.blocks, mm::memory_kind(ggml_backend_buft_is_host(buft)),
                    ggml_backend_buft_name(buft));
    }
}

// Frees RAM held by idle weights of one component and returns the bytes freed. The states stay
// resident by policy and merely lose their loaded mark, so prepare_params loads them again.
size_t ModelManager::release_idle_host_params(ModelComponent component) {
    // A weight qualifies when reading its file again gives back the same bytes and nothing holds it.
    const auto releasable = [&](const TensorState* s) {
        return s != nullptr && s->component == component && s->tensor != nullptr && s->tensor->view_src == nullptr &&
               s->residency == RESIDENCY_RESIDENT && s->loaded && s->active_count <= 0 && !s->staged &&
               !s->sources.empty() && s->lora_generation == UINT64_MAX && s->split_buffer_type == nullptr;
    };
    size_t bytes = 0;
    size_t tensors = 0;
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        ParamsStorageBlock& block = **it;
        // Only whole RAM buffers: a block shared with another component or with a weight in use stays.
        const bool release = block.buffer && block.mappings.empty() && !block.tensors.empty() &&
                             ggml_backend_buffer_is_host(block.buffer.get()) &&
                             std::all_of(block.tensors.begin(), block.tensors.end(), releasable);
        if (!release) {
            ++it;
            continue;
        }
        // Counts the full buffer, padding included, so the result is the memory given back rather
        // than the sum of the tensor sizes.
        bytes = saturating_add(bytes, ggml_backend_buffer_get_size(block.buffer.get()));
        tensors += block.tensors.size();
        free_params_storage_block(block);
        it = params_blocks.erase(it);
    }
    if (bytes != 0) {
        LOG_VERBOSE("model manager released idle %s weights (%6.2f MB, %zu tensors) from RAM; read again on next use",
                    model_component_name(component), bytes / mm::kMiB, tensors);
    }
    return bytes;
}

// Frees the staged copies and disk-resident weights of a list. Because buffers are freed whole,
// the set is widened to the other members of a touched block when none of them is in use.
void ModelManager::evict_compute_backend_params(const TensorList& tensors) {
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) {
        return;
    }
    std::unordered_set<TensorState*> evict(states.begin(), states.end());
    for (const auto& block : staging_blocks) {
        const bool hit = std::any_of(block->entries.begin(), block->entries.end(),
                                     [&](const auto& e) { return evict.count(e.first) != 0; });
        const bool idle = std::none_of(block->entries.begin(), block->entries.end(),
                                       [](const auto& e) { return e.first != nullptr && e.first->active_count > 0; });
        // For a block of A and B and the list {A}, an idle B joins the set, and the release below
        // can take the block. If B is active the set stays as it was and the block remains.
        if (hit && idle) {
            for (const auto& e : block->entries) {
                evict.insert(e.first);
            }
        }
    }
    // Has to come before the params blocks are looked at: it clears the staged marks, without
    // which the test below would reject the buffers behind these copies.
    release_compute_staging_blocks(false, &evict);
    for (const auto& block : params_blocks) {
        const bool hit = std::any_of(block->tensors.begin(), block->tensors.end(),
                                     [&](TensorState* s) { return evict.count(s) != 0; });
        const bool droppable = std::none_of(block->tensors.begin(), block->tensors.end(), [](TensorState* s) {
            return s != nullptr && (s->active_count > 0 || s->staged || s->residency == RESIDENCY_RESIDENT);
        });
        // Stored weights follow when the block has no resident member. A resident weight thus
        // loses its device copy here but keeps its data on the params backend.
        if (hit && droppable) {
            evict.insert(block->tensors.begin(), block->tensors.end());
        }
    }
    release_params_storage_blocks(false, &evict);
}

namespace {

// Whether a state's weights are already where its graphs read them.
bool usable_in_place(const ModelManager::TensorState& s) {
    // With two different backends, being loaded is not enough: a weight stored in RAM and computed
    // on a GPU counts once its copy is staged.
    return s.compute_backend == s.params_backend ? s.loaded : s.staged;
}

}  // namespace

// Tells how many bytes the list still needs on its compute backends and whether they can be
// fetched ahead. A list with an unregistered tensor gives a default result.
ParamsInspection ModelManager::inspect_compute_backend_params(const TensorList& tensors) const {
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) {
        return {};
    }
    bool considered = false;
    bool prefetchable = true;
    ggml_backend_t shared = nullptr;
    for (TensorState* s : states) {
        if (should_ignore(*s) || is_optional_missing_tensor(s->name) || usable_in_place(*s)) {
            continue;
        }
        considered = true;
        // One unsuitable weight rules out prefetch for the whole list: a row-split one, one
        // computed where it is stored or on the CPU, or one bound for a different backend than the
        // others.
        if ((split_buffer_type_for(*s) != nullptr) || s->compute_backend == nullptr ||
            s->compute_backend == s->params_backend || mm::is_cpu(s->compute_backend) ||
            (shared != nullptr && s->compute_backend != shared)) {
            prefetchable = false;
        }
        if (shared == nullptr) {
            shared = s->compute_backend;
        }
    }
    ParamsInspection inspection;
    inspection.missing_bytes = compute_backend_alloc_size(states, true);
    // If nothing is missing, considered is still false and there is nothing to prefetch. Otherwise
    // the shared device must also support asynchronous work.
    inspection.prefetchable =
        considered && prefetchable && shared != nullptr && mm::device_caps(mm::device_of(shared)).async;
    return inspection;
}

// Adds up what the weights take on their compute backends, counting a repeated state once. With
// only_missing set, weights already in place are left out, so the result is the extra memory that
// preparing the list would need.
size_t ModelManager::compute_backend_alloc_size(const std::vector<TensorState*>& states, bool only_missing) const {
    size_t total = 0;
    std::unordered_set<const TensorState*> seen;
    for (const TensorState* s : states) {
        if (s == nullptr || s->tensor == nullptr || !seen.insert(s).second) {
            continue;
        }
        // Staging skips these weights, so they take no room on the device. On the CPU backend they
        // are counted like the others.
        if (s->consumer_op == GGML_OP_CUSTOM && !mm::is_cpu(s->compute_backend)) {
            continue;
        }
        if ((only_missing && usable_in_place(*s)) || should_ignore(*s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        ggml_backend_buffer_type_t buft = nullptr;
        // The size is asked of the buffer type the weight would really be placed in, chosen as in
        // staging, so that the estimate includes that type's alignment.
        if (s->compute_backend == s->params_backend) {
            buft = s->params_backend != nullptr ? params_buffer_type_for(*s) : nullptr;
        } else if (s->compute_backend != nullptr) {
            buft = split_buffer_type_for(*s);
            if (buft == nullptr) {
                buft = ggml_backend_get_default_buffer_type(s->compute_backend);
            }
        }
        if (buft == nullptr) {
            continue;
        }
        total = saturating_add(total, mm::aligned_alloc_size(buft, s->tensor));
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Workspace registry and capacity

void ModelManager::set_workspace_reclaimer(size_t owner, Reclaimer reclaim) {
    // An owner that registers again is at work, so its parked entry goes. Otherwise its workspace
    // could be reclaimed as that of a finished runner.
    parked_workspaces.erase(owner);
    workspace_reclaimers[owner] = std::move(reclaim);
}

// Marks the workspace as idle, which puts it first in line when memory runs short. An entry in
// workspace_reclaimers is left as it is.
void ModelManager::park_workspace(size_t owner, Reclaimer reclaim) {
    parked_workspaces[owner] = std::move(reclaim);
}

bool ModelManager::reclaim_idle_workspaces(size_t except_owner) {
    bool removed = false;
    // A callback may report residency (and so change other maps) while it runs; walk a copy of the keys.
    for (size_t owner : keys_of(parked_workspaces)) {
        auto it = parked_workspaces.find(owner);
        if (owner == except_owner || it == parked_workspaces.end()) {
            continue;
        }
        // The callback is copied before it is called, because it may erase its own map entry,
        // which would destroy the function while it runs.
        Reclaimer reclaim = it->second;
        // The entry is erased when the callback reports that it freed something. One that returns
        // false stays parked and can be asked again.
        if (reclaim && reclaim()) {
            parked_workspaces.erase(owner);
            removed = true;
        }
    }
    return removed;
}

// Forgets an owner entirely: both callbacks and its memory on each backend. An owner must call
// this before it is destroyed if its callbacks refer to it, since they could be called at the next
// shortage.
void ModelManager::remove_runtime_owner(size_t owner) {
    workspace_reclaimers.erase(owner);
    parked_workspaces.erase(owner);
    for (auto it = runtime_residency.begin(); it != runtime_residency.end();) {
        it = it->first.first == owner ? runtime_residency.erase(it) : std::next(it);
    }
}

// A report replaces the owner's earlier figure for that backend; it is not added to it. Zero bytes
// removes the entry, and owner 0 is ignored.
void ModelManager::update_runtime_residency(size_t owner, ggml_backend* backend, size_t bytes) {
    if (owner == 0) {
        return;
    }
    if (backend != nullptr && bytes != 0) {
        runtime_residency[{owner, backend}] = {backend, bytes};
    } else {
        runtime_residency.erase({owner, backend});
    }
}

size_t ModelManager::other_runtime_resident_bytes(size_t owner, ggml_backend_t backend) const {
    ggml_backend_dev_t dev = mm::device_of(backend);
    if (dev == nullptr) {
        return 0;
    }
    size_t total = 0;
    for (const auto& [key, entry] : runtime_residency) {
        // Memory is compared by device and not by backend, so two backends on the same device
        // count against each other.
        if (key.first != owner && mm::device_of(entry.first) == dev) {
            total = saturating_add(total, entry.second);
        }
    }
    return total;
}

// Adds up the weight buffers on the backend's device: file mappings, params blocks, staged copies
// and prefetched copies. Workspaces are not included; other_runtime_resident_bytes covers those.
size_t ModelManager::compute_backend_resident_bytes(ggml_backend_t backend) const {
    ggml_backend_dev_t dev = mm::device_of(backend);
    if (dev == nullptr) {
        return 0;
    }
    std::unordered_set<ggml_backend_buffer_t> seen;
    size_t total = 0;
    const auto add = [&](ggml_backend_buffer_t buffer) {
        // The same mapping can be reached through the loader and through several blocks, so a
        // buffer counts once. Host memory is skipped, as it takes none of the device's own.
        if (buffer == nullptr || !seen.insert(buffer).second || ggml_backend_buffer_is_host(buffer)) {
            return;
        }
        ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buffer);
        bool on_device = false;
        auto layout = split_buffer_layouts.find(buft);
        if (layout != split_buffer_layouts.end()) {
            // A split buffer spans several devices and its share on each is not known here, so its
            // full size counts for each one: an 8 GB buffer over two devices adds 8 GB to both.
            for (const auto& [b, limit] : layout->second) {
                on_device = on_device || mm::device_of(b) == dev;
            }
        } else {
            on_device = ggml_backend_buft_get_device(buft) == dev;
        }
        if (on_device) {
            total = saturating_add(total, ggml_backend_buffer_get_size(buffer));
        }
    };
    for (ggml_backend_buffer_t b : tavrin::loader_access::get_device_mmap_buffers(loader)) {
        add(b);
    }
    for (const auto& block : params_blocks) {
        add(block->buffer.get());
        for (const MmapReference& m : block->mappings) {
            add(m.second.get());
        }
    }
    for (const auto& block : staging_blocks) {
        add(block->buffer.get());
    }
    for (const auto& [owner, pb] : prefetch_blocks) {
        for (const auto& block : pb->staging_blocks) {
            add(block->buffer.get());
        }
    }
    return total;
}

// Gives the smaller of two figures: the free memory the device reports, and its total minus what
// the manager knows to be in use. UINT64_MAX means unknown and is treated as no limit.
uint64_t ModelManager::available_device_memory(ggml_backend_t backend, size_t owner, size_t current_bytes, bool log,
                                               bool* unreliable) const {
    ggml_backend_dev_t dev = mm::device_of(backend);
    if (dev == nullptr) {
        return UINT64_MAX;
    }
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
    const size_t tracked = compute_backend_resident_bytes(backend);
    const size_t others = other_runtime_resident_bytes(owner, backend);
    const size_t used = saturating_add(saturating_add(tracked, others), current_bytes);
    if (log) {
        LOG_WARN(
            "model manager memory on %s: reported free %.2f MB / total %.2f MB, tracked weights %.2f MB / other "
            "runtime %.2f MB / current runtime %.2f MB",
            mm::backend_name(backend), free_bytes / mm::kMiB, total_bytes / mm::kMiB, tracked / mm::kMiB,
            others / mm::kMiB, current_bytes / mm::kMiB);
    }
    if (free_bytes == 0 && total_bytes == 0) {
        return UINT64_MAX;
    }
    // A free figure above the total cannot be right. For an integrated GPU the total is used in
    // its place and the report is marked unreliable; for other Vulkan devices the answer is 0, so
    // nothing more is placed there.
    if (total_bytes != 0 && free_bytes > total_bytes && backend_name_contains(backend, "vulkan")) {
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return 0;
        }
        LOG_VERBOSE(
            "ignoring impossible free memory report on %s (%.2f MB free / %.2f MB total), using tracked residency",
            mm::backend_name(backend), free_bytes / mm::kMiB, total_bytes / mm::kMiB);
        free_bytes = total_bytes;
        if (unreliable != nullptr) {
            *unreliable = true;
        }
    }
    // With a total of 8000 MB and 5000 MB of weights, 1000 MB of other workspaces and 500 MB of
    // the current one, 1500 MB are left. A reported free figure of 2000 MB is then cut to 1500.
    const size_t left = mm::saturating_sub(total_bytes, used);
    return total_bytes != 0 && left < free_bytes ? left : free_bytes;
}

// Sets the need of a request against two separate limits, the device's memory and the caller's
// budget. It changes nothing, so it can be repeated after each attempt to free memory.
CapacityEstimate ModelManager::check_capacity(const DeviceMemoryRequest& request,
                                              const std::vector<TensorState*>& states, bool log) const {
    CapacityEstimate estimate;
    if (request.backend == nullptr || mm::is_cpu(request.backend)) {
        return estimate;
    }
    const size_t missing = compute_backend_alloc_size(states, true);
    const size_t needed = saturating_add(missing, request.additional_bytes);
    // The two needs treat retained_bytes differently. For the device it is already subtracted from
    // what is available, so it is not added to the need; budget_left leaves out this owner's
    // workspace, so the budget need has to include it.
    estimate.required_device_bytes = saturating_add(needed, mm::kDeviceHeadroom);
    estimate.required_budget_bytes = saturating_add(needed, request.retained_bytes);
    bool unreliable = false;
    estimate.available_device_bytes =
        available_device_memory(request.backend, request.owner, request.retained_bytes, log, &unreliable);
    const auto budget_left = [&](ggml_backend_t backend, size_t limit) {
        return mm::saturating_sub(limit, saturating_add(compute_backend_resident_bytes(backend),
                                                        other_runtime_resident_bytes(request.owner, backend)));
    };
    // A limit of 0 means no budget, and the available budget keeps its default. With a limit of
    // 1000 MB, 350 MB of weights and 50 MB of other workspaces, 600 MB are left.
    if (request.limit_bytes != 0) {
        estimate.available_budget_bytes = budget_left(request.backend, request.limit_bytes);
    }

    // Row-split weights also need room on every device their buffer type spans.
    std::map<ggml_backend_t, size_t> split_limits;
    for (const TensorState* s : states) {
        if (s == nullptr || split_buffer_type_for(*s) == nullptr) {
            continue;
        }
        auto layout = split_buffer_layouts.find(s->split_buffer_type);
        if (layout == split_buffer_layouts.end()) {
            continue;
        }
        for (const auto& [backend, limit] : layout->second) {
            // When several buffer types span one backend, the smallest limit that is not 0 holds:
            // 0 and then 4 GB gives 4 GB, 4 GB and then 6 GB stays at 4 GB.
            auto [it, inserted] = split_limits.emplace(backend, limit);
            if (!inserted && limit != 0 && (it->second == 0 || limit < it->second)) {
                it->second = limit;
            }
        }
    }
    ggml_backend_dev_t request_dev = mm::device_of(request.backend);
    for (const auto& [backend, limit] : split_limits) {
        // The current workspace lies on the requested device, so the other devices of the split
        // are not charged for it.
        const size_t current = mm::device_of(backend) == request_dev ? request.retained_bytes : 0;
        // The minimum makes the tightest device decide. The need is not divided among the devices,
        // so each one is held to the full amount.
        estimate.available_device_bytes =
            std::min<uint64_t>(estimate.available_device_bytes,
                               available_device_memory(backend, request.owner, current, log, &unreliable));
        if (limit != 0) {
            estimate.available_budget_bytes =
                std::min<uint64_t>(estimate.available_budget_bytes, budget_left(backend, limit));
        }
    }
    estimate.unreliable = unreliable;
    return estimate;
}

// Asks without freeing anything whether the request fits now. Weights assigned to other backends
// are left out of the count.
bool ModelManager::fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const {
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, request.backend)) {
        return false;
    }
    return check_capacity(request, states, false).fits();
}

// Frees memory in steps of rising cost and stops as soon as the request fits: parked workspaces,
// workspaces of other active owners, the caller's eviction groups, least recently used weights,
// and last idle resident weights. On failure, what was freed stays freed and is loaded again when
// needed.
bool ModelManager::ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& required,
                                                   const std::vector<TensorList>& eviction_groups,
                                                   const TensorList& protected_tensors) {
    std::vector<TensorState*> required_states;
    if (!resolve_required_tensor_states(required, required_states, request.backend)) {
        return false;
    }
    if (request.backend == nullptr) {
        LOG_ERROR("model manager cannot reclaim memory for a null compute backend");
        return false;
    }
    if (mm::is_cpu(request.backend)) {
        return true;
    }
    // Measures afresh on each call, because callbacks and evictions change the tracked residency
    // between calls.
    const auto fits_now = [&]() { return check_capacity(request, required_states, false).fits(); };
    if (fits_now()) {
        return true;
    }

    // Workspaces of runners that finished, then of those still running.
    for (size_t owner : keys_of(parked_workspaces)) {
        auto it = parked_workspaces.find(owner);
        if (owner == request.owner || it == parked_workspaces.end()) {
            continue;
        }
        Reclaimer reclaim = it->second;
        if (reclaim && reclaim()) {
            parked_workspaces.erase(owner);
            if (fits_now()) {
                return true;
            }
        }
    }
    for (size_t owner : keys_of(workspace_reclaimers)) {
        auto it = workspace_reclaimers.find(owner);
        if (owner == request.owner || it == workspace_reclaimers.end()) {
            continue;
        }
        Reclaimer reclaim = it->second;
        // The entry stays in the map whatever the callback returns, since its owner is still
        // running and may build its workspace again. The capacity check that follows shows whether
        // it helped.
        if (reclaim) {
            reclaim();
        }
        if (fits_now()) {
            return true;
        }
    }

    std::vector<TensorState*> protected_states;
    if (!resolve_required_tensor_states(protected_tensors, protected_states, nullptr)) {
        return false;
    }
    // Weights the caller protects and weights being fetched ahead are kept from eviction. Without
    // the second group, a prefetch could lose its weights before they were used.
    std::unordered_set<TensorState*> guarded(protected_states.begin(), protected_states.end());
    for (const auto& [owner, block] : prefetch_blocks) {
        guarded.insert(block->tensors.begin(), block->tensors.end());
    }
    std::unordered_set<TensorState*> evicted;
    // What can be freed depends on the placement. A weight stored elsewhere can lose its staged
    // copy; one computed where it is stored can go if it is loaded and disk-resident. Resident
    // weights in place are handled by the last step.
    const auto evictable = [&](TensorState* s) {
        if (s == nullptr || s->compute_backend != request.backend || s->active_count > 0 || guarded.count(s) != 0) {
            return false;
        }
        return s->compute_backend != s->params_backend ? s->staged : (s->residency == RESIDENCY_DISK && s->loaded);
    };
    // The set of evicted weights grows from round to round because blocks are freed whole. In a
    // block of A and B, adding A frees nothing, and the block goes once B has joined. Staged
    // copies are released first, since a staged weight holds on to its params buffer.
    const auto release_evicted = [&]() {
        release_compute_staging_blocks(false, &evicted);
        release_params_storage_blocks(false, &evicted);
    };

    // The caller's groups first (the segments least needed soon), then least recently used.
    for (const TensorList& group : eviction_groups) {
        std::vector<TensorState*> states;
        if (!resolve_required_tensor_states(group, states, nullptr)) {
            return false;
        }
        const size_t before = evicted.size();
        for (TensorState* s : states) {
            if (evictable(s)) {
                evicted.insert(s);
            }
        }
        // Without a new candidate nothing can have been freed, so the capacity check is skipped.
        if (evicted.size() != before) {
            release_evicted();
            if (fits_now()) {
                return true;
            }
        }
    }
    std::vector<TensorState*> order;
    for (const auto& s : tensor_states) {
        if (evicted.count(s.get()) == 0) {
            order.push_back(s.get());
        }
    }
    // The oldest use comes first: times 7, 3 and 5 are visited as 3, 5, 7. The stable sort keeps
    // weights with equal times in the order they were registered.
    std::stable_sort(order.begin(), order.end(),
                     [](const TensorState* a, const TensorState* b) { return a->last_use < b->last_use; });
    // Candidates are added singly, with a check after each, so eviction goes no further than the
    // request needs.
    for (TensorState* s : order) {
        if (evictable(s) && evicted.insert(s).second) {
            release_evicted();
            if (fits_now()) {
                return true;
            }
        }
    }

    // Idle resident weights that can be read again from their files become disk-resident.
    const std::unordered_set<TensorState*> required_set(required_states.begin(), required_states.end());
    std::unordered_set<TensorState*> mapped;
    // Weights that live in a file mapping are noted so that the demotion below leaves them alone.
    for (const auto& block : params_blocks) {
        if (!block->mappings.empty()) {
            mapped.insert(block->tensors.begin(), block->tensors.end());
        }
    }
    std::vector<TensorState*> demoted;
    // A demoted weight that is still loaded shares its block with one that could not go, so
    // nothing was freed for it and it becomes resident again. Those really freed stay
    // disk-resident.
    const auto restore_demoted = [&]() {
        for (TensorState* s : demoted) {
            if (s->loaded) {
                s->residency = RESIDENCY_RESIDENT;
            }
        }
    };
    for (TensorState* s : order) {
        // The weight must lie on the requested device, be idle, and be neither needed by this
        // request nor protected. It must also be recoverable: it has file sources and no merged
        // LoRA, whose effect a plain reload would lose.
        const bool demotable =
            s->tensor != nullptr && s->tensor->view_src == nullptr && s->residency == RESIDENCY_RESIDENT &&
            s->params_backend != nullptr && s->params_backend == request.backend &&
            s->params_backend == s->compute_backend && !mm::is_cpu(s->params_backend) && s->active_count <= 0 &&
            !s->staged && s->loaded && guarded.count(s) == 0 && required_set.count(s) == 0 && mapped.count(s) == 0 &&
            !s->sources.empty() && s->lora_generation == UINT64_MAX && s->split_buffer_type == nullptr;
        if (!demotable) {
            continue;
        }
        // The residency changes before the test, because evictable and the params release both
        // require a disk-resident weight.
        s->residency = RESIDENCY_DISK;
        demoted.push_back(s);
        if (evictable(s) && evicted.insert(s).second) {
            release_evicted();
            if (fits_now()) {
                restore_demoted();
                return true;
            }
        }
    }
    restore_demoted();

    CapacityEstimate estimate = check_capacity(request, required_states, false);
    if (estimate.fits()) {
        return true;
    }
    // The second check repeats the first with logging on, so the memory figures of the devices
    // appear just when the request has failed for good.
    estimate = check_capacity(request, required_states, true);
    const std::string device = estimate.available_device_bytes == UINT64_MAX
                                   ? std::string("unknown")
                                   : tavrin_format("%.2f MB", estimate.available_device_bytes / mm::kMiB);
    const std::string budget = estimate.available_budget_bytes == UINT64_MAX
                                   ? std::string("unlimited")
                                   : tavrin_format("%.2f MB", estimate.available_budget_bytes / mm::kMiB);
    LOG_WARN(
        "model manager cannot make enough memory available on %s: need %.2f MB device / %.2f MB budget, available %s "
        "device / %s budget",
        mm::backend_name(request.backend), estimate.required_device_bytes / mm::kMiB,
        estimate.required_budget_bytes / mm::kMiB, device.c_str(), budget.c_str());
    return false;
}
