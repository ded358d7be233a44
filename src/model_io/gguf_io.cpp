/*
 * Lists the tensors of a GGUF file and writes new GGUF files. Reading goes through the system's
 * own reader first; ggml then parses the same file again where that reader's flags allow it, and
 * otherwise the own reader's records are converted. Both routes give records with absolute file
 * offsets whose bytes are checked to lie inside the file. Writing starts from plans that are
 * validated first, then takes ggml's writer or a head assembled here, depending on whether every
 * type and name fits ggml. The streaming writer must lay out the head before tensor data is
 * written, because that step computes the offsets the data goes to.
 */
#include "model_io/gguf_io.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "core/base/log.h"
#include "ggml-cpp.h"
#include "gguf.h"
#include "model_io/gguf_reader_ext.h"

using tavrin::detail::fail;

namespace {

// Held unsigned so that the range checks below compare uint64_t with uint64_t.
constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);

// ggml writes (and counts) dimensions without the trailing ones, at least one.
int trimmed_dims(const int64_t* ne, int n) {
    // Only trailing ones go: {64, 1, 1, 1} gives 1, while {8, 1, 4, 1} gives 3 because the inner
    // one is part of the shape.
    int d = n;
    while (d > 1 && ne[d - 1] == 1) {
        --d;
    }
    return d;
}

// Rounds up to a multiple of align: with 32, 33 becomes 64, while 64 and 0 stay as they are.
uint64_t pad_to(uint64_t v, uint64_t align) {
    return (v + align - 1) / align * align;
}

// The record's bytes must lie inside the file.
bool within_file(const TensorStorage& ts, uint64_t file_size) {
    // The offset is compared first, so the subtraction cannot wrap below zero; adding offset and
    // size instead could overflow.
    return ts.offset <= file_size && ts.stored_nbytes() <= file_size - ts.offset;
}

// Records from the system's own reader; every type answered by the program's type layer.
bool records_from_own_reader(const GGUFReader& reader, std::vector<TensorStorage>& tensors, std::string* error) {
    for (const GGUFTensorInfo& info : reader.tensor_infos) {
        const uint32_t code = static_cast<uint32_t>(info.type);
        const ggml_type type = static_cast<ggml_type>(info.type);
        // The unsigned code also turns a negative type into a huge value, so the upper bound alone
        // rejects it before the type tables are asked.
        if (code >= TAVRIN_GGML_TYPE_COUNT || !tavrin_ggml_type_is_valid(type)) {
            return fail(error, "unsupported GGUF tensor type (tensor '" + info.name + "')");
        }
        TensorStorage ts;
        ts.name = info.name;
        ts.type = type;
        // Starts at 1, so a record without dimensions counts as a single element.
        uint64_t elements = 1;
        for (size_t i = 0; i < info.shape.size(); ++i) {
            ts.ne[i] = info.shape[i];
            elements *= static_cast<uint64_t>(info.shape[i]);
        }
        ts.n_dims = static_cast<int32_t>(info.shape.size());
        const uint64_t block = static_cast<uint64_t>(tavrin_ggml_blck_size(type));
        // Elements must fill whole blocks: 100 elements in blocks of 32 leave 4 over and are
        // refused. The size limit is tested by division, since multiplying blocks by the type size
        // could itself overflow.
        if (elements % block != 0 || elements / block > kInt64Max / tavrin_ggml_type_size(type)) {
            return fail(error, "invalid storage size for tensor '" + info.name + "'");
        }
        // The first test keeps the subtraction in the second from wrapping; together they ensure
        // the sum below fits in int64_t.
        if (info.offset > kInt64Max || reader.data_offset > kInt64Max - info.offset) {
            return fail(error, "tensor '" + info.name + "' extends beyond its model file");
        }
        // The file stores offsets relative to its data section, while the records count from the
        // start of the file.
        ts.offset = reader.data_offset + info.offset;
        if (!within_file(ts, reader.file_size)) {
            return fail(error, "tensor '" + info.name + "' extends beyond its model file");
        }
        tensors.push_back(std::move(ts));
    }
    return true;
}

}  // namespace

bool is_gguf_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4];
    // A file shorter than four bytes fails the read and so is not GGUF, rather than being an
    // error.
    return in && in.read(magic, 4) && std::memcmp(magic, "GGUF", 4) == 0;
}

// The list is emptied first; after a failure it may still hold the records converted before the
// failing one.
bool read_gguf_tensors(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    tensors.clear();
    GGUFReader reader;
    if (!reader.load(path)) {
        // ggml's reader stops the process on some malformed heads, so it only ever sees files the
        // system's own reader walked through completely.
        return fail(error, "failed to open '" + path + "' with GGUFReader");
    }
    if (!reader.has_folded_dims && reader.safe_for_ggml) {
        ggml_context* meta = nullptr;
        // With no_alloc set, ggml creates only tensor descriptions in meta and loads no tensor
        // data.
        gguf_init_params params = {true, &meta};
        gguf_context_ptr ctx(gguf_init_from_file(path.c_str(), params));
        // Ownership is taken after the call above because that call fills in meta, which the
        // caller has to free.
        ggml_context_ptr meta_owner(meta);
        if (ctx) {
            const size_t data_offset = gguf_get_data_offset(ctx.get());
            const int64_t n = gguf_get_n_tensors(ctx.get());
            for (int64_t i = 0; i < n; ++i) {
                const char* name = gguf_get_tensor_name(ctx.get(), i);
                const ggml_tensor* t = ggml_get_tensor(meta, name);
                if (t == nullptr) {
                    return fail(error, "failed to open '" + path + "' with GGUFReader");
                }
                TensorStorage ts;
                ts.name = name;
                ts.type = t->type;
                ts.n_dims = ggml_n_dims(t);
                for (int d = 0; d < ts.n_dims; ++d) {
                    ts.ne[d] = t->ne[d];
                }
                ts.offset = data_offset + gguf_get_tensor_offset(ctx.get(), i);
                // Both size computations must agree, otherwise the stored bytes would be read with
                // the wrong length.
                if (ggml_nbytes(t) != ts.nbytes()) {
                    return fail(error, "size mismatch for tensor '" + ts.name + "'");
                }
                if (!within_file(ts, reader.file_size)) {
                    return fail(error, "tensor '" + ts.name + "' extends beyond its model file");
                }
                tensors.push_back(std::move(ts));
            }
            return true;
        }
    }
    // Reached when ggml was passed over or refused the file. The list is still empty here, since
    // the ggml route returns once it has a context.
    return records_from_own_reader(reader, tensors, error);
}

namespace tavrin::detail {

bool plans_fit_ggml(const std::vector<TensorWritePlan>& plans) {
    for (const TensorWritePlan& plan : plans) {
        // A name of exactly GGML_MAX_NAME bytes is already too long, because ggml's fixed buffer
        // also needs the terminating zero.
        if (static_cast<int>(plan.type) < 0 || static_cast<int>(plan.type) >= GGML_TYPE_COUNT ||
            plan.name.size() >= GGML_MAX_NAME) {
            return false;
        }
    }
    return true;
}

// Builds the whole head in memory and writes it in one go. data_offsets come back relative to the
// data section, which begins at head_size; the caller adds the two and closes the file.
bool write_own_head(FILE* file, const std::vector<TensorWritePlan>& plans, std::vector<uint64_t>& data_offsets,
                    uint64_t& head_size) {
    std::string buf;
    auto put = [&buf](const void* p, size_t n) { buf.append(static_cast<const char*>(p), n); };
    auto put_u32 = [&put](uint32_t v) { put(&v, 4); };
    auto put_u64 = [&put](uint64_t v) { put(&v, 8); };
    put("GGUF", 4);
    put_u32(3);  // GGUF version
    put_u64(plans.size());
    put_u64(0);  // no metadata pairs
    data_offsets.assign(plans.size(), 0);
    uint64_t offset = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
        const TensorWritePlan& plan = plans[i];
        put_u64(plan.name.size());
        put(plan.name.data(), plan.name.size());
        const int n_dims = trimmed_dims(plan.ne, 4);
        put_u32(static_cast<uint32_t>(n_dims));
        for (int d = 0; d < n_dims; ++d) {
            put_u64(static_cast<uint64_t>(plan.ne[d]));
        }
        put_u32(static_cast<uint32_t>(plan.type));
        put_u64(offset);
        data_offsets[i] = offset;
        // Each tensor starts on an aligned position: with an alignment of 32, sizes of 100 and 40
        // bytes get offsets 0 and 128.
        offset += pad_to(plan.nbytes(), kDefaultAlignment);
    }
    // The zero padding makes the data section itself start aligned. As no metadata pair names an
    // alignment, readers assume the format's default.
    buf.resize(pad_to(buf.size(), kDefaultAlignment), 0);
    head_size = buf.size();
    return std::fwrite(buf.data(), 1, buf.size(), file) == buf.size();
}

}  // namespace tavrin::detail

namespace {

bool validate_gguf_plans(const std::vector<TensorWritePlan>& plans, std::string* error) {
    for (const TensorWritePlan& plan : plans) {
        if (!tavrin_ggml_type_is_valid(plan.type)) {
            return fail(error, std::string("unsupported GGUF tensor type '") + tavrin_ggml_type_name(plan.type) +
                                   "' for tensor '" + plan.name + "'");
        }
    }
    return tavrin::detail::validate_plans(plans, 1, 4, error);
}

}  // namespace

// Resets the layout only; the writer holds no open file between calls.
void GGUFStreamingWriter::close() {
    plans_.clear();
    tensor_offsets_.clear();
    total_size_ = 0;
}

// Creates the file with its head alone; the tensor data follows through write_tensor. The members
// are filled only after the head is written and closed, so a failed call leaves the writer empty.
bool GGUFStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                         std::string* error) {
    close();
    if (!validate_gguf_plans(plans, error)) {
        return false;
    }
    std::vector<uint64_t> offsets;
    uint64_t head_size = 0;
    if (tavrin::detail::plans_fit_ggml(plans)) {
        // Room for one tensor description per plan plus 1 MiB of slack; no_alloc is set because
        // only types, shapes and names are needed for the head.
        ggml_init_params params = {plans.size() * ggml_tensor_overhead() + (1u << 20), nullptr, true};
        ggml_context_ptr meta_ctx(ggml_init(params));
        if (!meta_ctx) {
            return fail(error, "ggml_init failed for GGUF metadata");
        }
        gguf_context_ptr gguf_ctx(gguf_init_empty());
        if (!gguf_ctx) {
            return fail(error, "gguf_init_empty failed");
        }
        for (const TensorWritePlan& plan : plans) {
            ggml_tensor* t = ggml_new_tensor(meta_ctx.get(), plan.type, plan.n_dims, plan.ne);
            if (t == nullptr) {
                return fail(error, "ggml_new_tensor failed for tensor '" + plan.name + "'");
            }
            ggml_set_name(t, plan.name.c_str());
            // Tensors are added in plan order, which lets the offsets be fetched by plan index
            // further down.
            gguf_add_tensor(gguf_ctx.get(), t);
        }
        LOG_INFO("trying to save tensors to %s", path.c_str());
        FILE* file = std::fopen(path.c_str(), "wb+");
        if (file == nullptr) {
            return fail(error, "failed to open output file '" + path + "'");
        }
        const bool written = gguf_write_to_file_ptr(gguf_ctx.get(), file, true);
        // fclose stands first so the file is closed even after a failed write, and so that errors
        // appearing only when buffers are flushed count too.
        if (std::fclose(file) != 0 || !written) {
            return fail(error, "failed to write GGUF metadata to '" + path + "'");
        }
        head_size = gguf_get_meta_size(gguf_ctx.get());
        for (size_t i = 0; i < plans.size(); ++i) {
            offsets.push_back(gguf_get_tensor_offset(gguf_ctx.get(), static_cast<int64_t>(i)));
        }
    } else {
        // Long names or the program's own types: ggml would truncate or misread them.
        LOG_INFO("trying to save tensors to %s", path.c_str());
        FILE* file = std::fopen(path.c_str(), "wb+");
        if (file == nullptr) {
            return fail(error, "failed to open output file '" + path + "'");
        }
        const bool written = tavrin::detail::write_own_head(file, plans, offsets, head_size);
        if (std::fclose(file) != 0 || !written) {
            return fail(error, "failed to write GGUF metadata to '" + path + "'");
        }
    }
    plans_ = plans;
    total_size_ = head_size;
    for (size_t i = 0; i < plans_.size(); ++i) {
        // Offsets become absolute: a head of 96 bytes with relative offsets 0 and 128 gives 96 and
        // 224. If the second tensor has 40 bytes, the total is 264, without padding after the last
        // one. With no plans the total stays the head size.
        tensor_offsets_.push_back(head_size + offsets[i]);
        total_size_ = std::max<uint64_t>(total_size_, tensor_offsets_[i] + plans_[i].nbytes());
    }
    return true;
}

// Needs a successful write_metadata before it, since index selects from the plans and absolute
// offsets stored there.
bool GGUFStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, size_t size,
                                       std::string* error) const {
    return tavrin::detail::write_planned_tensor(out, plans_, tensor_offsets_, 0, index, data, size, "GGUF", "", error);
}

bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error) {
    std::vector<TensorWritePlan> plans(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const ggml_tensor* t = tensors[i].tensor;
        if (t == nullptr) {
            return fail(error, "null tensor cannot be written to GGUF");
        }
        // The shape is widened to five entries for the plan; the added 1 leaves the element count
        // unchanged.
        const int64_t ne[5] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3], 1};
        if (!tavrin::detail::tensor_plan(t, ne, trimmed_dims(ne, GGML_MAX_DIMS), plans[i], error)) {
            return false;
        }
    }
    if (!validate_gguf_plans(plans, error)) {
        return false;
    }
    if (!tavrin::detail::plans_fit_ggml(plans)) {
        // The program's own types never reach ggml's writer: stream them through the own layout.
        GGUFStreamingWriter writer;
        if (!writer.write_metadata(path, plans, error)) {
            return false;
        }
        // Opened for reading and writing because output mode alone would truncate the file and
        // lose the head just written.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (!writer.write_tensor(out, i, tensors[i].tensor->data, plans[i].nbytes(), error)) {
                return false;
            }
        }
        // Flushing before the state is tested brings out write errors that would otherwise surface
        // only when the stream is destroyed.
        out.flush();
        return out ? true : fail(error, "failed to write GGUF file '" + path + "'");
    }
    gguf_context_ptr ctx(gguf_init_empty());
    if (!ctx) {
        return fail(error, "gguf_init_empty failed");
    }
    for (const TensorWriteInfo& info : tensors) {
        gguf_add_tensor(ctx.get(), info.tensor);
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    // The false asks for tensor data as well as the head, so the tensors' data must stay valid
    // until this call returns.
    if (!gguf_write_to_file(ctx.get(), path.c_str(), false)) {
        return fail(error, "failed to write GGUF file '" + path + "'");
    }
    return true;
}
