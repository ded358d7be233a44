/*
 * Reads one tensor from a file into a ggml context or into a host float tensor. Both readers open
 * the file through the same helper, which also measures it, then decode the header fields in
 * stored order. The measured size is the shared yardstick: name and data are compared with the
 * bytes still unread before a tensor is created. The ggml reader logs a problem and returns null,
 * while the host parser throws and its public wrapper reports the failure as a false result.
 */
#include "core/tensor/tensor_file.h"

#include <cinttypes>
#include <fstream>
#include <stdexcept>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/base/log.h"

namespace {

// Limits for what a tensor file may declare: names and ranks beyond these are not tensors of this
// system, and rejecting them early keeps a hostile header from asking for large allocations.
constexpr int32_t kMaxNameLength = 4096;
constexpr int32_t kMaxHostDims = 16;

// Builds the value byte by byte, lowest byte first, so the result does not depend on the byte
// order of the machine: 00 01 00 00 gives 256. On a short read *v keeps its earlier value.
bool read_i32(std::ifstream& in, int32_t* v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) {
        return false;
    }
    *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
    return true;
}

// Bytes left between the read position and the end of the file.
uint64_t bytes_left(std::ifstream& in, uint64_t file_size) {
    const std::streamoff pos = in.tellg();
    // tellg gives -1 once the stream has failed; reporting zero bytes then makes the callers' size
    // checks refuse any non-empty remainder.
    if (pos < 0 || static_cast<uint64_t>(pos) > file_size) {
        return 0;
    }
    return file_size - static_cast<uint64_t>(pos);
}

bool open_sized(std::ifstream& in, const std::string& path, uint64_t* size) {
    // Only regular files: opening a FIFO would wait for a writer, and a directory has no bytes.
    if (!tavrin::file_exists(path)) {
        return false;
    }
    in.open(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // The size comes from seeking to the end, and the read position has to go back to the start
    // because the callers read the header next.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) {
        return false;
    }
    *size = static_cast<uint64_t>(end);
    return true;
}

}  // namespace

ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_sized(in, path, &file_size)) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return nullptr;
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    const bool header_ok = read_i32(in, &n_dims) && read_i32(in, &name_length) && read_i32(in, &type);
    LOG_VERBOSE("load_tensor_from_file %d %d %d", n_dims, name_length, type);
    if (!header_ok) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    if (n_dims < 0 || n_dims > GGML_MAX_DIMS) {
        LOG_ERROR("invalid tensor file '%s': n_dims %d is outside 0..%d", path.c_str(), n_dims, GGML_MAX_DIMS);
        return nullptr;
    }
    if (name_length < 0 || name_length > kMaxNameLength) {
        LOG_ERROR("invalid tensor file '%s': name length %d", path.c_str(), name_length);
        return nullptr;
    }
    // The range test has to come first, since the two ggml calls look the code up in a table.
    // Codes inside the range can still have no block size or element size, and a block size of
    // zero would break the division further down.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0) {
        LOG_ERROR("invalid tensor file '%s': unknown type %d", path.c_str(), type);
        return nullptr;
    }
    const ggml_type gtype = static_cast<ggml_type>(type);
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t v = 0;
        if (!read_i32(in, &v)) {
            LOG_ERROR("incomplete file '%s'", path.c_str());
            return nullptr;
        }
        if (v < 0) {
            LOG_ERROR("invalid tensor file '%s': negative extent %d", path.c_str(), v);
            return nullptr;
        }
        ne[i] = v;
    }
    const int64_t block = ggml_blck_size(gtype);
    if (ne[0] % block != 0) {
        LOG_ERROR("invalid tensor file '%s': ne[0]=%" PRId64 " is not a multiple of the block size %" PRId64,
                  path.c_str(), ne[0], block);
        return nullptr;
    }
    // Quantised types store whole blocks along dimension 0. For Q4_0, with 32 elements in 18
    // bytes, ne[0] = 64 and ne[1] = 10 give 2 * 18 = 36 bytes per row and 360 in all. This first
    // product fits, as the extent came from an int32; the later ones are checked for overflow.
    uint64_t nbytes = static_cast<uint64_t>(ne[0] / block) * ggml_type_size(gtype);
    for (int d = 1; d < GGML_MAX_DIMS; ++d) {
        if (__builtin_mul_overflow(nbytes, static_cast<uint64_t>(ne[d]), &nbytes)) {
            LOG_ERROR("invalid tensor file '%s': data size overflows", path.c_str());
            return nullptr;
        }
    }
    // The check comes before the seek because seeking a file stream past its end does not itself
    // fail.
    if (static_cast<uint64_t>(name_length) > bytes_left(in, file_size)) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    in.seekg(name_length, std::ios::cur);
    if (nbytes > bytes_left(in, file_size)) {
        LOG_ERROR("incomplete file '%s': %" PRIu64 " data bytes expected, %" PRIu64 " present", path.c_str(), nbytes,
                  bytes_left(in, file_size));
        return nullptr;
    }
    // Such a context would create the tensor with a null data pointer, and the read below writes
    // straight to t->data.
    if (ggml_get_no_alloc(ctx)) {
        LOG_ERROR("cannot load '%s': the context allocates no tensor data", path.c_str());
        return nullptr;
    }
    // Tested up front, so that a lack of room ends in a logged refusal here and not inside ggml's
    // own allocation. nbytes is already bounded by the file size, so the sum below does not wrap.
    const size_t room = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
    if (nbytes + ggml_tensor_overhead() + 64 > room) {
        LOG_ERROR("cannot load '%s': %" PRIu64 " bytes do not fit in the context", path.c_str(), nbytes);
        return nullptr;
    }
    ggml_tensor* t = ggml_new_tensor_4d(ctx, gtype, ne[0], ne[1], ne[2], ne[3]);
    const size_t size = ggml_nbytes(t);
    GGML_ASSERT(size <= nbytes);
    if (size > 0 && !in.read(static_cast<char*>(t->data), static_cast<std::streamsize>(size))) {
        LOG_ERROR("incomplete file '%s'", path.c_str());
        return nullptr;
    }
    return t;
}

namespace tavrin {
namespace {

// The host reader's parser: throws std::runtime_error or std::invalid_argument with the reason.
Tensor<float> parse_host_tensor_file(const std::string& path) {
    std::ifstream in;
    uint64_t file_size = 0;
    if (!open_sized(in, path, &file_size)) {
        throw std::runtime_error("failed to open tensor file: " + path);
    }
    int32_t n_dims = 0, name_length = 0, type = 0;
    if (!(read_i32(in, &n_dims) && read_i32(in, &name_length) && read_i32(in, &type))) {
        throw std::runtime_error("incomplete tensor file header: " + path);
    }
    if (type != 0) {
        throw std::invalid_argument("tensor file type does not match requested tavrin::Tensor type");
    }
    if (n_dims < 0 || n_dims > kMaxHostDims || name_length < 0 || name_length > kMaxNameLength) {
        throw std::runtime_error("invalid tensor file header: " + path);
    }
    Shape shape;
    shape.reserve(static_cast<size_t>(n_dims));
    for (int32_t i = 0; i < n_dims; ++i) {
        int32_t v = 1;
        if (!read_i32(in, &v)) {
            throw std::runtime_error("incomplete tensor file header: " + path);
        }
        shape.push_back(v);
    }
    if (static_cast<uint64_t>(name_length) > bytes_left(in, file_size)) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    in.seekg(name_length, std::ios::cur);
    const int64_t numel = shape_numel(shape);  // a negative extent fails here
    uint64_t nbytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(numel), uint64_t{sizeof(float)}, &nbytes) ||
        nbytes > bytes_left(in, file_size)) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    Tensor<float> t(std::move(shape));
    if (nbytes > 0 && !in.read(reinterpret_cast<char*>(t.data()), static_cast<std::streamsize>(nbytes))) {
        throw std::runtime_error("incomplete tensor file data: " + path);
    }
    return t;
}

}  // namespace

// out is assigned only after the parser has returned a complete tensor; an exception on the way
// leaves its old contents in place.
bool load_tensor_from_file(const std::string& path, Tensor<float>& out, std::string* error) {
    return run_guarded(
        "load_tensor_from_file",
        [&] {
            out = parse_host_tensor_file(path);
            return true;
        },
        error);
}

}  // namespace tavrin
