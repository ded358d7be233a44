// ModelManager: the background copy of the next graph segment's weights. The copies run on a
// second backend of the compute device, so they overlap the current segment's computation; an
// event recorded after the last copy marks completion. Until activation the copies are private
// to their prefetch block; activation only swaps pointers, as synchronous staging does.
#include <algorithm>

#include "core/base/log.h"
#include "model_manager.h"
#include "model_manager_internal.h"

namespace mm = tavrin::model_manager_detail;
using tavrin::saturating_add;

// Returns one extra backend per compute backend and shares it between all owners, so waiting on it
// waits for everything queued there. Null means there can be no background copy, because the
// device is missing, is a CPU or failed to initialise.
ggml_backend_t ModelManager::prefetch_backend_for(ggml_backend_t compute_backend) {
    auto cached = prefetch_backends.find(compute_backend);
    if (cached != prefetch_backends.end()) {
        return cached->second;
    }
    ggml_backend_dev_t device = mm::device_of(compute_backend);
    if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        return nullptr;
    }
    ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
    if (backend == nullptr) {
        LOG_WARN("model manager failed to create a prefetch backend for %s", mm::backend_name(compute_backend));
    }
    // A failed creation is cached as null too, so the initialisation and its warning are not
    // repeated for each segment until release_prefetch empties the map.
    prefetch_backends[compute_backend] = backend;
    return backend;
}

// Sorts the segment's tensors into those that need a device copy and those that don't, then loads
// the former to their params backend and queues the copies. PREFETCH_QUEUED means only that the
// copies were issued; activate_prefetched_params waits for them. An owner holds at most one block.
PrefetchStatus ModelManager::prefetch_params(size_t owner, const TensorList& tensors) {
    if (tensors.empty()) {
        return PREFETCH_NOT_NEEDED;
    }
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) {
        return PREFETCH_FAILED;
    }
    std::vector<TensorState*> candidates;
    ggml_backend_t compute_backend = nullptr;
    bool needs_sync_load = false;
    for (TensorState* s : states) {
        if (s == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        // These tensors are used where they were loaded, so they never become candidates. A
        // missing load is remembered, since it decides the answer when nothing else needs copying.
        if (s->consumer_op == GGML_OP_CUSTOM || s->compute_backend == s->params_backend) {
            needs_sync_load = needs_sync_load || !s->loaded;
            continue;
        }
        // A staged tensor already has its device copy, and the placement of an active one must not
        // change under its user.
        if (s->staged || s->active_count > 0) {
            continue;
        }
        if (split_buffer_type_for(*s) != nullptr) {
            return PREFETCH_UNSUPPORTED;
        }
        // A block has one compute backend and one prefetch backend, so a segment that spans two
        // compute backends cannot be queued as a whole.
        if (compute_backend != nullptr && s->compute_backend != compute_backend) {
            return PREFETCH_FAILED;
        }
        compute_backend = s->compute_backend;
        candidates.push_back(s);
    }
    if (candidates.empty()) {
        // With two tensors used in place, both loaded gives PREFETCH_NOT_NEEDED, while one still
        // unloaded gives PREFETCH_UNSUPPORTED, as this path copies but does not load them.
        return needs_sync_load ? PREFETCH_UNSUPPORTED : PREFETCH_NOT_NEEDED;
    }
    ggml_backend_dev_t device = mm::device_of(compute_backend);
    if (mm::is_cpu(compute_backend) || device == nullptr || !mm::device_caps(device).async) {
        return PREFETCH_UNSUPPORTED;
    }
    // The owner's older block goes first, which returns its device memory before the new buffers
    // are allocated. The returns above leave that block in place.
    clear_prefetched_params(owner);
    // The copies read from the params-side placement, so the data has to be there before
    // populate_prefetch_block checks buffer and data pointers.
    if (!load_tensors_to_params_backend(candidates)) {
        return PREFETCH_FAILED;
    }
    auto block = std::make_unique<PrefetchBlock>();
    block->tensors = std::move(candidates);
    block->compute_backend = compute_backend;
    if (!populate_prefetch_block(*block)) {
        // A later chunk can fail while copies of earlier chunks are still running; freeing waits
        // for them before their buffers go.
        free_prefetch_block(*block);
        return PREFETCH_FAILED;
    }
    prefetch_blocks[owner] = std::move(block);
    return PREFETCH_QUEUED;
}

// Allocates device duplicates chunk by chunk and queues their copies. On false, the block may hold
// finished chunks that the caller must free. Within a chunk every failing check comes before the
// first copy is queued, so an abandoned chunk has nothing in flight.
bool ModelManager::populate_prefetch_block(PrefetchBlock& block) {
    if (block.tensors.empty() || block.compute_backend == nullptr) {
        return false;
    }
    block.prefetch_backend = prefetch_backend_for(block.compute_backend);
    if (block.prefetch_backend == nullptr) {
        return false;
    }
    for (const TensorState* s : block.tensors) {
        if (s == nullptr || s->tensor == nullptr || s->tensor->buffer == nullptr || s->tensor->data == nullptr ||
            s->params_backend == nullptr || s->staged || s->active_count > 0) {
            return false;
        }
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(block.compute_backend);
    if (buft == nullptr) {
        return false;
    }
    std::vector<size_t> sizes;
    sizes.reserve(block.tensors.size());
    for (const TensorState* s : block.tensors) {
        sizes.push_back(mm::aligned_alloc_size(buft, s->tensor));
    }
    size_t total = 0;
    // Each pair is a half-open range of tensor indices that shares one buffer: the range 3 to 8
    // covers tensors 3 to 7 and needs five tensor headers in its context. The context is created
    // without data memory, which comes from the device buffer below.
    for (const auto& [first, last] : plan_chunks(sizes, chunk_limit(buft))) {
        ggml_init_params params = {(last - first) * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        if (!ctx) {
            return false;
        }
        auto staging = std::make_unique<ComputeStagingBlock>();
        staging->backend = block.compute_backend;
        for (size_t i = first; i < last; ++i) {
            TensorState* s = block.tensors[i];
            ggml_tensor* copy = ggml_dup_tensor(ctx.get(), s->tensor);
            ggml_set_name(copy, s->tensor->name);
            // A host source is sent as one flat run of bytes, which is right only if both tensors
            // are contiguous and equally long. ggml_dup_tensor keeps type and shape but not the
            // strides of a view.
            if (ggml_backend_buffer_is_host(s->tensor->buffer) &&
                (!ggml_is_contiguous(s->tensor) || !ggml_is_contiguous(copy) ||
                 ggml_nbytes(s->tensor) != ggml_nbytes(copy))) {
                return false;
            }
            staging->entries.emplace_back(s, copy);
        }
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft);
        if (buffer == nullptr) {
            return false;
        }
        staging->buffer.reset(buffer);
        staging->ctx = std::move(ctx);
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (auto& [s, copy] : staging->entries) {
            if (ggml_backend_buffer_is_host(s->tensor->buffer)) {
                // The call may return before the bytes are read, so the source must stay in place
                // and unchanged until the block is synchronized.
                ggml_backend_tensor_set_async(block.prefetch_backend, copy, s->tensor->data, 0, ggml_nbytes(copy));
            } else {
                ggml_backend_tensor_copy_async(s->params_backend, block.prefetch_backend, s->tensor, copy);
            }
        }
        total = saturating_add(total, ggml_backend_buffer_get_size(buffer));
        block.staging_blocks.push_back(std::move(staging));
    }
    // Only a device that reports events records them; any other is joined by waiting for its backend.
    ggml_backend_dev_t prefetch_device = ggml_backend_get_device(block.prefetch_backend);
    if (mm::device_caps(prefetch_device).events) {
        block.event.reset(ggml_backend_event_new(prefetch_device));
    }
    if (block.event) {
        // Recorded behind the last copy of the last chunk, so reaching the event implies that
        // every chunk has arrived.
        ggml_backend_event_record(block.event.get(), block.prefetch_backend);
    }
    LOG_DEBUG("model manager queued segment prefetch (%6.2f MB, %zu tensors) to %s", total / mm::kMiB,
              block.tensors.size(), mm::backend_name(block.compute_backend));
    return true;
}

// Blocks until the copies are done. Clearing the event and the backend pointer makes a second call
// do nothing, which lets free_prefetch_block follow an activation that has already waited.
void ModelManager::synchronize_prefetch_block(PrefetchBlock& block) {
    if (block.event) {
        ggml_backend_event_synchronize(block.event.get());
        block.event.reset();
    } else if (block.prefetch_backend != nullptr) {
        ggml_backend_synchronize(block.prefetch_backend);
    }
    block.prefetch_backend = nullptr;
}

// Turns the owner's finished copies into the tensors' current placement. True without a block
// means that no tensor needed a copy; false means that nothing was swapped and the block, if there
// was one, is gone.
bool ModelManager::activate_prefetched_params(size_t owner, const TensorList& tensors) {
    std::vector<TensorState*> states;
    if (!resolve_required_tensor_states(tensors, states, nullptr)) {
        return false;
    }
    const bool needs_copy = std::any_of(states.begin(), states.end(), [&](const TensorState* s) {
        return s != nullptr && !should_ignore(*s) && !is_optional_missing_tensor(s->name) &&
               s->consumer_op != GGML_OP_CUSTOM && s->compute_backend != s->params_backend && !s->staged;
    });
    if (!needs_copy) {
        clear_prefetched_params(owner);
        return true;
    }
    auto it = prefetch_blocks.find(owner);
    if (it == prefetch_blocks.end()) {
        return false;
    }
    std::unique_ptr<PrefetchBlock> block = std::move(it->second);
    // The block leaves the map before the wait, so from here on each path either frees it or hands
    // its buffers over.
    prefetch_blocks.erase(it);
    synchronize_prefetch_block(*block);
    if (block->staging_blocks.empty()) {
        ++usage_clock;
        return true;
    }
    // All entries are checked before the first swap, so activation is all or nothing. A tensor
    // staged by another path since the prefetch would otherwise be swapped twice.
    for (const auto& staging : block->staging_blocks) {
        for (const auto& [s, copy] : staging->entries) {
            if (s == nullptr || s->tensor == nullptr || copy == nullptr || s->staged || s->active_count > 0) {
                free_prefetch_block(*block);
                return false;
            }
        }
    }
    // One tick covers the whole segment, giving its tensors the same last_use.
    ++usage_clock;
    for (auto& staging : block->staging_blocks) {
        for (auto& [s, copy] : staging->entries) {
            mm::swap_placement(s->tensor, copy);
            s->staged = true;
            s->last_use = usage_clock;
        }
        // The manager's list now owns the buffer and context, which must outlive the swap because
        // the tensors point into them. The block keeps only empty pointers and must not go through
        // free_prefetch_block after this.
        staging_blocks.push_back(std::move(staging));
    }
    return true;
}

void ModelManager::free_prefetch_block(PrefetchBlock& block) {
    // The wait comes first because the device may still be writing into the buffers released
    // below. No tensor was swapped yet, so the model's own placements are unaffected.
    synchronize_prefetch_block(block);
    for (auto& staging : block.staging_blocks) {
        staging->entries.clear();
        staging->buffer.reset();
        staging->ctx.reset();
    }
    block.staging_blocks.clear();
}

// Drops one owner's unused copies; an owner without a block is not an error.
void ModelManager::clear_prefetched_params(size_t owner) {
    auto it = prefetch_blocks.find(owner);
    if (it == prefetch_blocks.end()) {
        return;
    }
    std::unique_ptr<PrefetchBlock> block = std::move(it->second);
    prefetch_blocks.erase(it);
    free_prefetch_block(*block);
}

void ModelManager::clear_all_prefetched_params() {
    for (auto& [owner, block] : prefetch_blocks) {
        free_prefetch_block(*block);
    }
    prefetch_blocks.clear();
}

// Blocks go before backends, since freeing a block may wait on its prefetch backend. Emptying the
// map lets prefetch_backend_for create backends afresh later, including where creation had failed.
void ModelManager::release_prefetch() {
    clear_all_prefetched_params();
    for (auto& [compute, prefetch] : prefetch_backends) {
        if (prefetch != nullptr) {
            ggml_backend_free(prefetch);
        }
    }
    prefetch_backends.clear();
}
