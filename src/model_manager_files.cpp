// ModelManager: giving registered tensors their memory and their data (memory-mapped placement,
// buffers packed by buffer type, reads through the model loader), and keeping the tensors' source
// records in step with the loader's catalog when model files are added, removed or change.
#include <algorithm>
#include <mutex>

#include "core/base/log.h"
#include "ggml-tavrin-types.h"
#include "model_manager.h"
#include "model_manager_internal.h"

namespace mm = tavrin::model_manager_detail;
using tavrin::saturating_add;

// ---------------------------------------------------------------------------------------------
// Buffer packing

std::vector<std::pair<size_t, size_t>> ModelManager::plan_chunks(const std::vector<size_t>& sizes, size_t limit) {
    // Packing is greedy and keeps the input order; each pair is a half-open index range. With
    // sizes 4, 4, 4, 10 and limit 8 the result is (0,2), (2,3), (3,4): the third 4 would make 12,
    // and the 10 exceeds the limit but still gets a range of its own.
    std::vector<std::pair<size_t, size_t>> chunks;
    size_t first = 0;
    size_t chunk = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The test i > first keeps a range from being closed while empty, which is what lets an
        // oversized item through alone. A limit of 0 means no limit, and the saturating sum cannot
        // wrap round to a small value that would seem to fit.
        if (i > first && limit != 0 && saturating_add(chunk, sizes[i]) > limit) {
            chunks.emplace_back(first, i);
            first = i;
            chunk = 0;
        }
        chunk = saturating_add(chunk, sizes[i]);
    }
    // Closes the range still open after the loop; an empty size list yields no ranges at all.
    if (first < sizes.size()) {
        chunks.emplace_back(first, sizes.size());
    }
    return chunks;
}

// Gives plan_chunks its limit. Host types use the size they report, while other types are held to
// 1 GiB: a reported 256 MiB stays 256 MiB, but 4 GiB or 0 becomes 1 GiB. A single tensor above the
// limit is still given a buffer of its own size.
size_t ModelManager::chunk_limit(ggml_backend_buffer_type_t buffer_type) {
    const size_t max_size = ggml_backend_buft_get_max_size(buffer_type);
    if (ggml_backend_buft_is_host(buffer_type)) {
        return max_size;
    }
    return max_size >= 1 && max_size <= mm::kGiB ? max_size : mm::kGiB;
}

// ---------------------------------------------------------------------------------------------
// Loading into params storage

bool ModelManager::load_all_params_eagerly() {
    // The pointers are borrowed from tensor_states, which keeps ownership. States that are already
    // loaded are dropped by the callee, so a repeated call reads just what is still absent.
    std::vector<TensorState*> states;
    states.reserve(tensor_states.size());
    for (const auto& s : tensor_states) {
        states.push_back(s.get());
    }
    return load_tensors_to_params_backend(states);
}

// Works in four steps: validate, map what can be mapped, allocate buffers for the rest, then read.
// The storage is all or nothing for one call, but validation marks set on the way survive a
// failure.
bool ModelManager::load_tensors_to_params_backend(const std::vector<TensorState*>& states) {
    std::vector<TensorState*> to_load;
    for (TensorState* s : states) {
        // Ignored tensors and optional ones absent from the model are passed over without failing
        // the load.
        if (s == nullptr || should_ignore(*s) || is_optional_missing_tensor(s->name)) {
            continue;
        }
        // The result is remembered, so a tensor is validated once until invalidate_sources clears
        // the mark.
        if (!s->validated) {
            if (!validate_tensor(*s)) {
                return false;
            }
            s->validated = true;
        }
        if (!s->loaded) {
            to_load.push_back(s);
        }
    }
    if (to_load.empty()) {
        return true;
    }

    // These raw pointers refer to blocks owned by params_blocks. They record what this call added,
    // for the rollback and for the totals below.
    std::vector<ParamsStorageBlock*> new_blocks;
    // Mapping must come before the selection below: a tensor that was mapped has a data pointer by
    // then and is not given a buffer as well.
    mmap_params(to_load, new_blocks);
    std::vector<TensorState*> to_allocate;
    for (TensorState* s : to_load) {
        // A view is left out because its memory belongs to the tensor it views.
        if (s->tensor != nullptr && s->tensor->data == nullptr && s->tensor->view_src == nullptr) {
            to_allocate.push_back(s);
        }
    }
    // Allocation has to finish first, since the read writes through the data pointers it sets. The
    // read is given the whole of to_load, mapped tensors included.
    if (!alloc_params_buffers(to_allocate, new_blocks) || !load_tensors(to_load)) {
        // Nothing of this call stays: every block it made is freed, its states are not loaded.
        for (ParamsStorageBlock* block : new_blocks) {
            free_params_storage_block(*block);
            erase_params_storage_block(block);
        }
        return false;
    }

    struct Totals {
        size_t bytes = 0;
        size_t tensors = 0;
        size_t blocks = 0;
    };
    // The totals serve the log alone. Blocks made by mmap_params hold mappings and no buffer, so
    // they are not counted.
    std::map<ggml_backend_buffer_type_t, Totals> totals;
    for (ParamsStorageBlock* block : new_blocks) {
        if (!block->buffer) {
            continue;
        }
        Totals& t = totals[ggml_backend_buffer_get_type(block->buffer.get())];
        t.bytes = saturating_add(t.bytes, ggml_backend_buffer_get_size(block->buffer.get()));
        t.tensors += block->tensors.size();
        t.blocks += 1;
    }
    for (const auto& [buft, t] : totals) {
        LOG_VERBOSE("model manager prepared params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) on %s",
                    t.bytes / mm::kMiB, t.tensors, t.blocks, mm::memory_kind(ggml_backend_buft_is_host(buft)),
                    ggml_backend_buft_name(buft));
    }
    return true;
}

bool ModelManager::can_mmap_storage(const TensorState& state) const {
    // The mapping call takes one tensor per name and no file id, so a tensor joined from several
    // records, or one tied to a separate file, has to use a buffer. Both backends must be known,
    // because the placement is chosen from them.
    if (state.sources.size() > 1 || state.file_id != 0 || !enable_mmap || state.residency != RESIDENCY_RESIDENT ||
        state.compute_backend == nullptr || state.params_backend == nullptr) {
        return false;
    }
    // One CPU side is enough for an ordinary host mapping; otherwise the compute device must be
    // able to wrap host memory as a buffer.
    return mm::is_cpu(state.compute_backend) || mm::is_cpu(state.params_backend) ||
           mm::device_caps(mm::device_of(state.compute_backend)).buffer_from_host_ptr;
}

// Maps eligible tensors one device group at a time and makes one block per group that succeeds.
// Whatever stays unmapped keeps a null data pointer, and the caller then sends it to
// alloc_params_buffers.
void ModelManager::mmap_params(const std::vector<TensorState*>& states, std::vector<ParamsStorageBlock*>& new_blocks) {
    struct Group {
        std::map<std::string, ggml_tensor*> tensors;
        std::map<std::string, TensorState*> states;
    };
    std::map<ggml_backend_dev_t, Group> groups;
    for (TensorState* s : states) {
        if (s == nullptr || !can_mmap_storage(*s) || s->tensor == nullptr || s->tensor->data != nullptr ||
            s->tensor->view_src != nullptr) {
            continue;
        }
        // The null key stands for the host mapping. A tensor kept on the CPU but computed on a GPU
        // lands there too, not in the GPU's group.
        const bool host = mm::is_cpu(s->compute_backend) || mm::is_cpu(s->params_backend);
        Group& g = groups[host ? nullptr : mm::device_of(s->compute_backend)];
        g.tensors[s->name] = s->tensor;
        g.states[s->name] = s;
    }
    for (auto& [device, group] : groups) {
        // Weights that LoRAs will change in place must not live in a device mapping.
        if (device != nullptr && mmap_writable) {
            continue;
        }
        // Write access is requested for the host group alone, and only when mmap_writable is set.
        std::vector<MmapReference> refs =
            tavrin::loader_access::mmap_tensors(loader, group.tensors, {}, mmap_writable && device == nullptr, device);
        if (refs.empty()) {
            continue;
        }
        auto block = std::make_unique<ParamsStorageBlock>();
        // The block holds the references so that the mapping lives as long as the tensors pointing
        // into it.
        block->mappings = std::move(refs);
        for (const auto& [name, s] : group.states) {
            // A mapping may cover part of the group, so membership is decided by the data pointer
            // and not by the request. If two of three tensors were mapped, the block lists two and
            // the third gets a buffer later.
            if (s->tensor->data != nullptr) {
                block->tensors.push_back(s);
            }
        }
        // With no tensor mapped, the block is dropped here together with its references.
        if (!block->tensors.empty()) {
            // The raw pointer must be taken before the move, which leaves the local block pointer
            // null.
            new_blocks.push_back(block.get());
            params_blocks.push_back(std::move(block));
        }
    }
}

namespace {

// Whether the device can run `op` on the weight when it lives in a buffer of `buffer_type`.
bool consumer_supported(ggml_backend_dev_t device, ggml_tensor* weight, ggml_backend_buffer_type_t buffer_type,
                        ggml_op op) {
    // No particular operation was named for the weight, so there is nothing to check.
    if (op == GGML_OP_NONE) {
        return true;
    }
    // A weight that already sits in a buffer is refused, because the probe below overwrites that
    // field and then resets it to null.
    if (device == nullptr || weight == nullptr || buffer_type == nullptr || weight->buffer != nullptr) {
        return false;
    }
    // Probe nodes can be built for these two operations only. Any other operation counts as
    // unsupported, which makes params_buffer_type_for fail for that tensor.
    if (op != GGML_OP_GET_ROWS && op != GGML_OP_CUSTOM) {
        return false;
    }
    // There is room for two headers, the row index and the node. The last field turns data
    // allocation off, so the context holds metadata alone.
    ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        return false;
    }
    ggml_tensor* node = nullptr;
    if (op == GGML_OP_GET_ROWS) {
        ggml_tensor* rows = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 1);
        node = ggml_get_rows(ctx.get(), weight, rows);
    } else {
        // The custom node is filled in by hand: the operation and its source weight are set, and
        // it is never computed.
        node = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        node->op = GGML_OP_CUSTOM;
        node->src[0] = weight;
    }
    // A zero-sized buffer is enough to show the device which buffer type the weight would have.
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buffer_type, 0);
    weight->buffer = probe;
    const bool supported = ggml_backend_dev_supports_op(device, node);
    // The pointer is cleared before the probe is freed. Otherwise the weight would keep a dangling
    // buffer, and alloc_params_buffers, which refuses tensors that have one, would reject it.
    weight->buffer = nullptr;
    ggml_backend_buffer_free(probe);
    return supported;
}

}  // namespace

// Picks a buffer type in order of preference: the compute device's host type when storage and
// compute differ, otherwise the split type, then the default of the params backend. The choice is
// finally checked against the operation that consumes the weight. A null result makes
// alloc_params_buffers fail.
ggml_backend_buffer_type_t ModelManager::params_buffer_type_for(const TensorState& state) const {
    if (state.params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state.name.c_str());
        return nullptr;
    }
    ggml_backend_buffer_type_t buft = nullptr;
    if (state.compute_backend != nullptr && state.compute_backend != state.params_backend) {
        buft = ggml_backend_dev_host_buffer_type(mm::device_of(state.compute_backend));
    } else {
        buft = split_buffer_type_for(state);
    }
    // Reached when the compute device offers no host buffer type, or when split_buffer_type_for
    // gave none.
    if (buft == nullptr) {
        buft = ggml_backend_get_default_buffer_type(state.params_backend);
    }
    if (state.consumer_op != GGML_OP_NONE && state.compute_backend != nullptr) {
        ggml_backend_dev_t device = mm::device_of(state.compute_backend);
        // If the compute device cannot run the operation on the chosen type, the plain CPU type is
        // tried against that same device. The device stays the same; just the weight's home
        // changes.
        if (!consumer_supported(device, state.tensor, buft, state.consumer_op)) {
            ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
            ggml_backend_buffer_type_t cpu_buft = cpu != nullptr ? ggml_backend_dev_buffer_type(cpu) : nullptr;
            if (cpu_buft == nullptr || !consumer_supported(device, state.tensor, cpu_buft, state.consumer_op)) {
                LOG_ERROR("model manager has no compatible buffer for tensor '%s' used by %s", state.name.c_str(),
                          ggml_op_name(state.consumer_op));
                return nullptr;
            }
            buft = cpu_buft;
        }
    }
    return buft;
}

// Groups tensors by buffer type and residency, so one block never mixes residencies, then fills
// each planned chunk from a single buffer. On failure, blocks finished earlier remain in
// new_blocks and params_blocks, and the caller must free them.
bool ModelManager::alloc_params_buffers(const std::vector<TensorState*>& states,
                                        std::vector<ParamsStorageBlock*>& new_blocks) {
    std::map<std::pair<ggml_backend_buffer_type_t, ResidencyMode>, std::vector<TensorState*>> groups;
    for (TensorState* s : states) {
        if (s == nullptr || s->tensor == nullptr) {
            continue;
        }
        ggml_backend_buffer_type_t buft = params_buffer_type_for(*s);
        if (buft == nullptr) {
            return false;
        }
        groups[{buft, s->residency}].push_back(s);
    }
    for (const auto& [key, members] : groups) {
        ggml_backend_buffer_type_t buft = key.first;
        std::vector<size_t> sizes;
        sizes.reserve(members.size());
        for (TensorState* s : members) {
            sizes.push_back(mm::aligned_alloc_size(buft, s->tensor));
        }
        // The ranges index sizes and members alike, so both lists must keep the same order.
        for (const auto& [first, last] : plan_chunks(sizes, chunk_limit(buft))) {
            size_t total = 0;
            for (size_t i = first; i < last; ++i) {
                total = saturating_add(total, sizes[i]);
            }
            // A chunk whose tensors need no bytes gets neither a buffer nor a block.
            if (total == 0) {
                continue;
            }
            ggml_backend_buffer_t raw = ggml_backend_buft_alloc_buffer(buft, total);
            if (raw == nullptr) {
                LOG_ERROR("model manager alloc params backend buffer failed, size = %.2fMB", total / mm::kMiB);
                return false;
            }
            // Ownership starts here, so the early return below frees the buffer.
            ggml_backend_buffer_ptr buffer(raw);
            // The ggml scheduler looks at this mark when it decides which backend runs an
            // operation that uses the weights.
            ggml_backend_buffer_set_usage(raw, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            const size_t alignment = ggml_backend_buffer_get_alignment(raw);
            // A power of two shares no bits with the number below it: 32 & 31 is 0, while 48 & 47
            // is 32 and would stop here.
            GGML_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
            char* base = static_cast<char*>(ggml_backend_buffer_get_base(raw));
            const size_t capacity = ggml_backend_buffer_get_size(raw);
            // The base address itself may be unaligned. With base 4112 and alignment 32 the first
            // aligned address is 4128, so placement starts at offset 16. The room check counts
            // this skip against the capacity.
            size_t offset =
                mm::align_up(reinterpret_cast<uintptr_t>(base), alignment) - reinterpret_cast<uintptr_t>(base);
            size_t placed = 0;
            for (size_t i = first; i < last; ++i) {
                ggml_tensor* t = members[i]->tensor;
                const size_t alloc = ggml_backend_buffer_get_alloc_size(raw, t);
                // Comparing by subtraction avoids overflow in offset + alloc, and testing offset
                // first keeps the subtraction from wrapping.
                const bool room = offset <= capacity && alloc <= capacity - offset;
                // A tensor that already has data or a buffer is refused rather than moved, since
                // its present storage may belong to another block.
                if (!room || t->data != nullptr || t->buffer != nullptr ||
                    ggml_backend_tensor_alloc(raw, t, base + offset) != GGML_STATUS_SUCCESS) {
                    LOG_ERROR("model manager failed to initialize params tensor '%s'", members[i]->name.c_str());
                    // The buffer is freed on return, so the tensors already placed in it must
                    // forget their addresses.
                    for (size_t j = first; j < first + placed; ++j) {
                        mm::clear_placement(members[j]->tensor);
                    }
                    // The failing tensor is not counted in placed, yet the allocation call may
                    // have attached it to this buffer before reporting an error.
                    if (room && t->buffer == raw) {
                        mm::clear_placement(t);
                    }
                    LOG_VERBOSE("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                                capacity / mm::kMiB, placed, mm::memory_kind(ggml_backend_buffer_is_host(raw)));
                    return false;
                }
                ++placed;
                // The next tensor starts at an aligned offset: 100 bytes with alignment 32 advance
                // it by 128.
                offset = saturating_add(offset, mm::align_up(alloc, alignment));
            }
            auto block = std::make_unique<ParamsStorageBlock>();
            block->buffer = std::move(buffer);
            block->tensors.assign(members.begin() + first, members.begin() + last);
            new_blocks.push_back(block.get());
            params_blocks.push_back(std::move(block));
        }
    }
    return true;
}

// File id 0 reads through the loader's own catalog; any other id reads that one file, interpreted
// for the given version. Progress reporting applies to the first route alone.
bool ModelManager::read_tensors(uint64_t file_id, TavrinVersion version, const TensorLoadCallback& callback,
                                const std::set<std::string>& names, bool report_progress) {
    if (file_id != 0) {
        return tavrin::loader_access::load_file_tensors(loader, file_id, version, callback, names, enable_mmap);
    }
    return tavrin::loader_access::load_tensors(loader, callback, enable_mmap, &names, report_progress);
}

namespace {

using Pass = std::map<std::string, std::vector<ggml_tensor*>>;

// The marked type is compared as well as the ggml type, because the two can differ for weights
// kept as stored.
bool same_layout(const ggml_tensor* a, const ggml_tensor* b) {
    return tavrin_tensor_type(a) == tavrin_tensor_type(b) && a->type == b->type && mm::same_extents(a->ne, b->ne);
}

// Adds a destination to the first pass that lacks the name or already reads it into a tensor of
// the same type and shape; a new pass otherwise.
void add_to_passes(std::vector<Pass>& passes, const std::string& name, ggml_tensor* tensor) {
    // One read can fill one tensor per name, hence the passes. If w is wanted as F16 in A and B
    // and as F32 in C, A and B share the first pass and C opens a second.
    for (Pass& pass : passes) {
        auto it = pass.find(name);
        if (it == pass.end()) {
            pass[name].push_back(tensor);
            return;
        }
        // Comparing with the front entry is enough, since each later entry was admitted by
        // matching it.
        if (same_layout(it->second.front(), tensor)) {
            it->second.push_back(tensor);
            return;
        }
    }
    passes.emplace_back();
    passes.back()[name].push_back(tensor);
}

// Headers for the parts of a tensor, consecutive in `data`; false when they do not add up to `size` bytes.
bool make_part_headers(ggml_context* ctx, const ModelManager::TensorState& state, void* data,
                       ggml_backend_buffer_t buffer, size_t size,
                       std::vector<std::pair<std::string, ggml_tensor*>>& parts) {
    // F32 parts of 4x2 and 4x3 take 32 and 48 bytes, so they get offsets 0 and 32 and exactly fill
    // a 4x5 tensor of 80 bytes.
    size_t offset = 0;
    for (const TensorStorage& part : state.sources) {
        // ggml accepts one to four dimensions, so a recorded count outside that range is brought
        // into it.
        const int n_dims = std::clamp(part.n_dims, 1, 4);
        // A part of a one-byte float or I4 weight kept as stored takes its bytes as stored too (an
        // I4 part's record counts values, two a byte).
        const ggml_type kind = tavrin_tensor_type(state.tensor);
        int64_t ne[4] = {part.ne[0], part.ne[1], part.ne[2], part.ne[3]};
        if (kind == GGML_TYPE_I4) {
            // A part recorded with 4096 values in its first extent becomes a header of 2048 bytes
            // per row.
            ne[0] /= 2;
        }
        // The header takes the destination's type, not the one recorded for the part, so its size
        // is measured as the bytes will lie in the target.
        ggml_tensor* header = ggml_new_tensor(ctx, state.tensor->type, n_dims, ne);
        tavrin_tensor_mark_type(header, kind);
        const size_t bytes = ggml_nbytes(header);
        // The bounds are checked before an address is formed, again by subtraction so that the sum
        // cannot overflow.
        if (offset > size || bytes > size - offset) {
            return false;
        }
        // The header owns no memory. It points into the destination, so reading the part fills the
        // whole tensor in place.
        header->data = static_cast<char*>(data) + offset;
        header->buffer = buffer;
        ggml_set_name(header, part.name.c_str());
        parts.emplace_back(part.name, header);
        offset += bytes;
    }
    // Parts that fall short are refused too, as the tail of the tensor would stay unfilled.
    return offset == size;
}

}  // namespace

// Fills tensors that already have memory. Single-source tensors and the parts of host tensors are
// gathered into shared reads; a multi-part tensor in device memory goes through load_tensor_parts,
// which stages it in host memory.
bool ModelManager::load_tensors(const std::vector<TensorState*>& states) {
    const auto is_host_part_state = [](const TensorState* s) {
        return s != nullptr && s->tensor != nullptr && s->sources.size() > 1 &&
               (s->tensor->buffer == nullptr || ggml_backend_buffer_is_host(s->tensor->buffer));
    };
    // The parts are counted first because the scratch context has a fixed size. It must also
    // outlive the reads below, which write through its headers.
    size_t n_parts = 0;
    for (const TensorState* s : states) {
        if (is_host_part_state(s)) {
            n_parts += s->sources.size();
        }
    }
    ggml_context_ptr scratch;
    if (n_parts > 0) {
        ggml_init_params params = {n_parts * ggml_tensor_overhead(), nullptr, true};
        scratch.reset(ggml_init(params));
        if (!scratch) {
            return false;
        }
    }

    // One read call accepts one file id and one version, so these form the key.
    std::map<std::pair<uint64_t, TavrinVersion>, std::vector<Pass>> groups;
    for (TensorState* s : states) {
        if (s == nullptr || s->tensor == nullptr) {
            continue;
        }
        std::vector<Pass>& passes = groups[{s->file_id, s->version}];
        if (s->sources.size() <= 1) {
            add_to_passes(passes, s->name, s->tensor);
        } else if (is_host_part_state(s)) {
            std::vector<std::pair<std::string, ggml_tensor*>> parts;
            if (!make_part_headers(scratch.get(), *s, s->tensor->data, s->tensor->buffer, ggml_nbytes(s->tensor),
                                   parts)) {
                return false;
            }
            for (const auto& [name, header] : parts) {
                add_to_passes(passes, name, header);
            }
        } else if (!load_tensor_parts(*s)) {
            return false;
        }
    }

    // Each pass costs one read, and names are unique within it.
    for (const auto& [key, passes] : groups) {
        for (const Pass& pass : passes) {
            if (pass.empty()) {
                continue;
            }
            std::map<std::string, ggml_tensor*> firsts;  // the copies are made after the read
            for (const auto& [name, tensors] : pass) {
                firsts[name] = tensors.front();
            }
            if (!read_named_tensors(key.first, key.second, firsts, true)) {
                return false;
            }
            for (const auto& [name, tensors] : pass) {
                for (size_t i = 1; i < tensors.size(); ++i) {
                    // The copy requires equal layouts, which add_to_passes has established for
                    // tensors in the same list.
                    ggml_backend_tensor_copy(tensors.front(), tensors[i]);
                }
            }
        }
    }
    // Reached only after each pass and its copies have succeeded.
    for (TensorState* s : states) {
        if (s != nullptr) {
            s->loaded = true;
        }
    }
    return true;
}

// Succeeds only if the reader offered each wanted name. A name absent from the files therefore
// fails the load instead of leaving a tensor with unset contents.
bool ModelManager::read_named_tensors(uint64_t file_id, TavrinVersion version,
                                      const std::map<std::string, ggml_tensor*>& targets, bool report_progress) {
    std::set<std::string> wanted;
    for (const auto& [name, tensor] : targets) {
        wanted.insert(name);
    }
    // The callback runs on the reader's threads.
    std::mutex loaded_mutex;
    std::set<std::string> loaded_names;
    const TensorLoadCallback callback = [&](const TensorStorage& ts, ggml_tensor** dst) {
        // The targets map is only looked up here, so it needs no lock; the set of loaded names is
        // modified and does. A record outside the targets leaves the destination untouched and
        // still returns true.
        auto it = targets.find(ts.name);
        if (it != targets.end()) {
            *dst = it->second;
            std::lock_guard<std::mutex> lock(loaded_mutex);
            loaded_names.insert(ts.name);
        }
        return true;
    };
    return read_tensors(file_id, version, callback, wanted, report_progress) && loaded_names == wanted;
}

// Reads one multi-part tensor by itself. Host memory is written directly, while device memory is
// filled by a single upload from a host copy. The tensor must already have its memory.
bool ModelManager::load_tensor_parts(TensorState& state) {
    if (state.tensor == nullptr || state.tensor->data == nullptr) {
        return false;
    }
    ggml_init_params params = {state.sources.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr scratch(ggml_init(params));
    if (!scratch) {
        return false;
    }
    const size_t size = ggml_nbytes(state.tensor);
    const bool host = state.tensor->buffer == nullptr || ggml_backend_buffer_is_host(state.tensor->buffer);
    std::vector<uint8_t> staging;
    void* data = state.tensor->data;
    ggml_backend_buffer_t buffer = state.tensor->buffer;
    // The part headers need addresses the CPU can write, so they point into a temporary array. It
    // belongs to no ggml buffer, hence the null.
    if (!host) {
        staging.assign(size, 0);
        data = staging.data();
        buffer = nullptr;
    }
    std::vector<std::pair<std::string, ggml_tensor*>> parts;
    if (!make_part_headers(scratch.get(), state, data, buffer, size, parts)) {
        return false;
    }
    const std::map<std::string, ggml_tensor*> by_name(parts.begin(), parts.end());
    if (!read_named_tensors(state.file_id, state.version, by_name, false)) {
        return false;
    }
    // The upload waits until all parts have arrived, so a failed read never sends a partial tensor
    // to the device.
    if (!host) {
        ggml_backend_tensor_set(state.tensor, staging.data(), 0, size);
    }
    state.loaded = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Model sources

namespace {

// Order counts as well as content. The size test must come first, because this form of std::equal
// would run past the end of a shorter second list.
bool same_records(const std::vector<TensorStorage>& a, const std::vector<TensorStorage>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), tavrin::loader_access::same_record);
}

}  // namespace

// Looks up a state's records in the given loader without changing the state. Per-file catalogs are
// cached by file id and version, so many tensors of one file cost one listing. The key does not
// name the loader, so a cache must not be reused with another one.
std::vector<TensorStorage> ModelManager::sources_from(
    const TensorState& state, const ModelLoader& from,
    std::map<std::pair<uint64_t, TavrinVersion>, OrderedMap<std::string, TensorStorage>>& file_catalogs) const {
    if (state.file_id == 0) {
        return find_tensor_sources(state, tavrin::loader_access::catalog(from));
    }
    const std::pair<uint64_t, TavrinVersion> key{state.file_id, state.version};
    auto it = file_catalogs.find(key);
    if (it == file_catalogs.end()) {
        it = file_catalogs.emplace(key, tavrin::loader_access::file_tensors(from, state.file_id, state.version)).first;
    }
    return find_tensor_sources(state, it->second);
}

// Replaces the loader and drops storage whose source records differ under the new one. The new
// records are collected before anything is modified, and a refusal leaves the manager as it was.
bool ModelManager::set_loader(ModelLoader new_loader) {
    // Active tensors or registered workspace reclaimers mean memory may be in use that the
    // invalidation below would free.
    const bool running = !workspace_reclaimers.empty() ||
                         std::any_of(tensor_states.begin(), tensor_states.end(),
                                     [](const std::unique_ptr<TensorState>& s) { return s->active_count != 0; });
    if (running) {
        LOG_ERROR("cannot update model sources during execution");
        return false;
    }
    bool lora_files_changed = false;
    for (const LoraSpec& spec : loras) {
        lora_files_changed =
            lora_files_changed || spec.revision != tavrin::loader_access::file_revision(new_loader, spec.file_id);
    }

    std::map<std::pair<uint64_t, TavrinVersion>, OrderedMap<std::string, TensorStorage>> file_catalogs;
    std::unordered_set<TensorState*> changed;
    std::map<TensorState*, std::vector<TensorStorage>> fresh_sources;
    for (const auto& owned : tensor_states) {
        TensorState* s = owned.get();
        std::vector<TensorStorage> fresh = sources_from(*s, new_loader, file_catalogs);
        const bool records_changed = !same_records(fresh, s->sources);
        // Changed LoRA files also outdate weights whose own records are the same. LoRA tensors
        // themselves are judged by their records, and so are states at UINT64_MAX, the value
        // invalidate_sources resets to.
        const bool lora_stale =
            lora_files_changed && s->component != COMPONENT_LORA && s->lora_generation != UINT64_MAX;
        if (records_changed || lora_stale) {
            changed.insert(s);
            fresh_sources[s] = std::move(fresh);
        }
    }
    // Storage built from the old records goes first, while those records and the old loader are
    // still in place.
    invalidate_sources(changed);
    for (auto& [s, sources] : fresh_sources) {
        s->sources = std::move(sources);
    }
    if (lora_files_changed) {
        // The new generation sets weights prepared from now on apart from earlier ones, and the
        // stored revisions become the baseline for the next comparison.
        ++lora_generation;
        for (LoraSpec& spec : loras) {
            spec.revision = tavrin::loader_access::file_revision(new_loader, spec.file_id);
        }
    }
    loader = std::move(new_loader);
    // The thread count lives in the loader object, so it has to be applied again to the
    // replacement.
    loader.set_n_threads(n_threads);
    return true;
}

// Works on a copy of the loader, as do del_file and refresh_files, so a failed step leaves the
// current one unchanged. The caller's id is written only on success and may be null if not wanted.
bool ModelManager::add_file(const std::string& path, const std::string& prefix, uint64_t* file_id, bool force) {
    ModelLoader copy = loader;
    uint64_t id = 0;
    if (!tavrin::loader_access::add_file(copy, path, prefix, &id, force, ModelLoader::FILE_SCOPE_MODEL) ||
        !set_loader(std::move(copy))) {
        return false;
    }
    if (file_id != nullptr) {
        *file_id = id;
    }
    return true;
}

bool ModelManager::del_file(uint64_t file_id) {
    ModelLoader copy = loader;
    return tavrin::loader_access::del_file(copy, file_id) && set_loader(std::move(copy));
}

// The true argument includes LoRA files, whose new revisions set_loader then detects.
bool ModelManager::refresh_files() {
    ModelLoader copy = loader;
    return tavrin::loader_access::refresh_files(copy, true) && set_loader(std::move(copy));
}

// Frees the storage that depends on the given states. Blocks are freed whole, so other tensors in
// them are affected too: if A changed and shares a block with B, both lose their memory and must
// be validated again.
void ModelManager::invalidate_sources(const std::unordered_set<TensorState*>& states) {
    if (states.empty()) {
        return;
    }
    std::unordered_set<TensorState*> affected(states.begin(), states.end());
    for (const auto& block : params_blocks) {
        if (std::any_of(block->tensors.begin(), block->tensors.end(),
                        [&](TensorState* s) { return states.count(s); })) {
            affected.insert(block->tensors.begin(), block->tensors.end());
        }
    }
    // Prefetch and staging blocks are dropped before params blocks, so that none outlives the
    // params storage of its tensors.
    for (auto it = prefetch_blocks.begin(); it != prefetch_blocks.end();) {
        const auto& tensors = it->second->tensors;
        if (std::any_of(tensors.begin(), tensors.end(), [&](TensorState* s) { return affected.count(s) != 0; })) {
            free_prefetch_block(*it->second);
            it = prefetch_blocks.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = staging_blocks.begin(); it != staging_blocks.end();) {
        ComputeStagingBlock& block = **it;
        if (std::any_of(block.entries.begin(), block.entries.end(),
                        [&](const auto& e) { return affected.count(e.first) != 0; })) {
            // Waits for work queued on the backend, which may still be using the staged memory.
            if (block.backend != nullptr) {
                ggml_backend_synchronize(block.backend);
            }
            free_compute_staging_block(block);
            it = staging_blocks.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = params_blocks.begin(); it != params_blocks.end();) {
        ParamsStorageBlock& block = **it;
        if (std::any_of(block.tensors.begin(), block.tensors.end(),
                        [&](TensorState* s) { return affected.count(s) != 0; })) {
            free_params_storage_block(block);
            it = params_blocks.erase(it);
        } else {
            ++it;
        }
    }
    // Clearing the mark makes the next load validate these tensors against their current records.
    for (TensorState* s : affected) {
        s->validated = false;
        s->lora_generation = UINT64_MAX;
    }
}

// Maps each file used by the components to its revision in the given loader. A state tied to a
// file asks for it directly; the others go through their records, which name the file they came
// from. Tensors sharing a file collapse into one entry.
std::map<uint64_t, uint64_t> ModelManager::source_versions(const std::set<ModelComponent>& components,
                                                           const ModelLoader& from) const {
    std::map<uint64_t, uint64_t> versions;
    for (const auto& s : tensor_states) {
        if (components.count(s->component) == 0) {
            continue;
        }
        if (s->file_id != 0) {
            versions[s->file_id] = tavrin::loader_access::file_revision(from, s->file_id);
            continue;
        }
        for (const TensorStorage& ts : find_tensor_sources(*s, tavrin::loader_access::catalog(from))) {
            versions[ts.file_id] = ts.file_revision;
        }
    }
    return versions;
}

// A tensor registered by several states is counted once. The sum is of plain tensor bytes without
// alignment padding, so the buffers made for them can be larger.
size_t ModelManager::registered_params_size(const std::set<ModelComponent>& components) const {
    std::unordered_set<const ggml_tensor*> seen;
    size_t total = 0;
    for (const auto& s : tensor_states) {
        if (components.count(s->component) != 0 && s->tensor != nullptr && seen.insert(s->tensor).second) {
            total = saturating_add(total, ggml_nbytes(s->tensor));
        }
    }
    return total;
}
