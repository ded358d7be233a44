/*
 * Prepares and checks the plans of tensors to be written, and puts one tensor's bytes at its place
 * in a stream. A tensor's name, type and shape are first copied into a plan, which is refused
 * without contiguous host data; the complete list is then validated; after that each tensor is
 * written by its index in the list, at a base plus its own offset. Failures are reported through
 * the error string.
 */
#include "model_io/model_writer.h"

#include <set>

#include "ggml-tavrin-types.h"
#include "model_io/tensor_storage.h"

uint64_t TensorWritePlan::nbytes() const {
    return tensor_nbytes(type, ne);
}

namespace tavrin::detail {

// ggml's contiguity, computed from the type layer so that no code >= 42 reaches ggml's table.
bool tensor_is_contiguous(const ggml_tensor* t) {
    const size_t type_size = tavrin_ggml_type_size(t->type);
    const int64_t block = tavrin_ggml_blck_size(t->type);
    if (block <= 0 || type_size == 0 || t->nb[0] != type_size) {
        return false;
    }
    // Each stride must equal the bytes of all inner dimensions. For F32 with ne {10, 3, 2}, nb[1]
    // must be 40 and nb[2] 120. The stride of a dimension of extent 1 is never stepped over, so it
    // is not compared.
    size_t expected = type_size * static_cast<size_t>(t->ne[0] / block);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] != 1 && t->nb[i] != expected) {
            return false;
        }
        expected *= static_cast<size_t>(t->ne[i]);
    }
    return true;
}

bool tensor_plan(const ggml_tensor* t, const int64_t* ne, int32_t n_dims, TensorWritePlan& plan, std::string* error) {
    plan.name = t->name;
    plan.type = t->type;
    plan.n_dims = n_dims;
    for (int i = 0; i < 5; ++i) {
        plan.ne[i] = ne[i];
    }
    if (t->data == nullptr) {
        return fail(error, "missing data for tensor '" + plan.name + "'");
    }
    if (!tensor_is_contiguous(t)) {
        return fail(error, "tensor '" + plan.name + "' is not contiguous");
    }
    return true;
}

bool validate_plans(const std::vector<TensorWritePlan>& plans, int min_dims, int max_dims, std::string* error) {
    std::set<std::string> names;
    for (const TensorWritePlan& plan : plans) {
        if (!names.insert(plan.name).second) {
            return fail(error, "duplicate tensor name '" + plan.name + "'");
        }
        if (plan.n_dims < min_dims || plan.n_dims > max_dims) {
            return fail(error,
                        "invalid dimension count " + std::to_string(plan.n_dims) + " for tensor '" + plan.name + "'");
        }
        uint64_t elements = 1;
        for (int i = 0; i < 5; ++i) {
            const int64_t n = plan.ne[i];
            // The sign is tested before the cast, which would turn a negative count into a huge
            // one. A count of 0 is accepted and makes an empty tensor.
            if (n < 0 || (i >= plan.n_dims && n != 1) ||
                __builtin_mul_overflow(elements, static_cast<uint64_t>(n), &elements) ||
                elements > static_cast<uint64_t>(INT64_MAX)) {
                return fail(error, "invalid dimensions for tensor '" + plan.name + "'");
            }
        }
        const int64_t block = tavrin_ggml_blck_size(plan.type);
        const uint64_t type_size = tavrin_ggml_type_size(plan.type);
        // The zero tests come first because both values are used as divisors here. The last test
        // divides instead of multiplying, so the check of the byte size cannot overflow itself.
        if (block <= 0 || type_size == 0 || plan.ne[0] % block != 0 ||
            elements / static_cast<uint64_t>(block) > static_cast<uint64_t>(INT64_MAX) / type_size) {
            return fail(error, "invalid storage size for tensor '" + plan.name + "'");
        }
    }
    return true;
}

bool write_planned_tensor(std::ostream& out, const std::vector<TensorWritePlan>& plans,
                          const std::vector<uint64_t>& offsets, uint64_t base, size_t index, const void* data,
                          size_t size, const char* format, const std::string& target, std::string* error) {
    if (index >= plans.size() || index >= offsets.size()) {
        return fail(error, std::string("invalid ") + format + " tensor index");
    }
    const TensorWritePlan& plan = plans[index];
    if (size != plan.nbytes()) {
        return fail(error, "size mismatch while writing tensor '" + plan.name + "'");
    }
    if (size > 0 && data == nullptr) {
        return fail(error, "missing data for tensor '" + plan.name + "'");
    }
    // The position is absolute and does not depend on earlier writes, which is what lets tensors
    // be written in any order.
    out.seekp(static_cast<std::streamoff>(base + offsets[index]), std::ios::beg);
    if (!out) {
        return fail(error, "failed to seek output for tensor '" + plan.name + "'");
    }
    // An empty tensor may come with null data, so it returns before the write.
    if (size == 0) {
        return true;
    }
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        return fail(error,
                    "failed to write tensor '" + plan.name + "'" + (target.empty() ? "" : " to '" + target + "'"));
    }
    return true;
}

}  // namespace tavrin::detail
