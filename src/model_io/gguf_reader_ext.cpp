/*
 * Walks the head of a GGUF file once from front to back and leaves the tensor descriptions, the
 * alignment and the start of the data section in the reader's fields. load() checks the magic,
 * then has read_metadata() step through the pairs and read_tensor_info() through the tensors. Both
 * rely on read_raw() and skip(), which lower bytes_left on success, so the current position is
 * file_size minus bytes_left. The data offset is worked out last, because a metadata pair may
 * change the alignment.
 */
#include "model_io/gguf_reader_ext.h"

#include <stdexcept>

#include "core/base/log.h"

namespace {

// GGUF value type ids.
enum : uint32_t {
    GGUF_U8 = 0,
    GGUF_I8 = 1,
    GGUF_U16 = 2,
    GGUF_I16 = 3,
    GGUF_U32 = 4,
    GGUF_I32 = 5,
    GGUF_F32 = 6,
    GGUF_BOOL = 7,
    GGUF_STRING = 8,
    GGUF_ARRAY = 9,
    GGUF_U64 = 10,
    GGUF_I64 = 11,
    GGUF_F64 = 12,
};

// Checked before the key's string is allocated; a key of exactly 4096 bytes still passes. String
// values have no such cap because they are skipped without being stored.
constexpr uint64_t kMaxKeyLength = 4096;

// Encoded size of a fixed-size value type; 0 for strings, arrays and unknown ids.
uint64_t fixed_size(uint32_t type) {
    switch (type) {
        case GGUF_U8:
        case GGUF_I8:
        case GGUF_BOOL:
            return 1;
        case GGUF_U16:
        case GGUF_I16:
            return 2;
        case GGUF_U32:
        case GGUF_I32:
        case GGUF_F32:
            return 4;
        case GGUF_U64:
        case GGUF_I64:
        case GGUF_F64:
            return 8;
        default:
            return 0;
    }
}

bool is_integer_type(uint32_t type) {
    return type == GGUF_U8 || type == GGUF_I8 || type == GGUF_U16 || type == GGUF_I16 || type == GGUF_U32 ||
           type == GGUF_I32 || type == GGUF_U64 || type == GGUF_I64;
}

// Largest alignment taken from a file: beyond it, rounding offsets up could overflow.
constexpr uint64_t kMaxAlignment = 1ull << 30;

}  // namespace

// A request larger than bytes_left fails before the stream is touched. bytes_left falls by n after
// a full read, which keeps it in step with the stream position; a zero-length read succeeds
// without a stream call.
bool GGUFReader::read_raw(std::ifstream& in, void* dst, uint64_t n) {
    if (n > bytes_left) {
        return false;
    }
    if (n > 0 && !in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n))) {
        return false;
    }
    bytes_left -= n;
    return true;
}

// Seeking past the end of a file does not by itself fail, so the bytes_left test is what catches a
// value that claims to run beyond the file.
bool GGUFReader::skip(std::ifstream& in, uint64_t n) {
    if (n > bytes_left) {
        return false;
    }
    if (n > 0 && !in.seekg(static_cast<std::streamoff>(n), std::ios::cur)) {
        return false;
    }
    bytes_left -= n;
    return true;
}

bool GGUFReader::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || !in.seekg(0, std::ios::beg)) {
        return false;
    }
    file_size = static_cast<uint64_t>(size);
    bytes_left = file_size;
    char magic[4];
    if (!read_raw(in, magic, 4) || magic[0] != 'G' || magic[1] != 'G' || magic[2] != 'U' || magic[3] != 'F') {
        LOG_ERROR("not a valid GGUF file");
        return false;
    }
    uint32_t version = 0;
    uint64_t tensor_count = 0, kv_count = 0;
    if (!read_value(in, version) || !read_value(in, tensor_count) || !read_value(in, kv_count)) {
        return false;
    }
    LOG_VERBOSE("GGUF v%u, tensor_count=%llu, metadata_kv_count=%llu", version,
                static_cast<unsigned long long>(tensor_count), static_cast<unsigned long long>(kv_count));
    keys_.clear();
    // kv_count comes from the file and is not used to reserve anything: a count that is too large
    // ends at the first pair that cannot be read.
    for (uint64_t i = 0; i < kv_count; ++i) {
        if (!read_metadata(in)) {
            LOG_ERROR("read meta data failed");
            return false;
        }
    }
    tensor_infos.clear();
    try {
        for (uint64_t i = 0; i < tensor_count; ++i) {
            tensor_infos.push_back(read_tensor_info(in));
        }
    } catch (const std::runtime_error& e) {
        LOG_ERROR("%s", e.what());
        return false;
    }
    // The tensor data starts at the next multiple of the alignment. With alignment 32, a head
    // ending at 100 leaves a remainder of 4, so 28 is added and data_offset is 128; a head ending
    // at 96 stays at 96.
    const uint64_t pos = file_size - bytes_left;
    data_offset = pos % alignment == 0 ? pos : pos + (alignment - pos % alignment);
    return true;
}

bool GGUFReader::read_metadata(std::ifstream& in) {
    uint64_t key_len = 0;
    if (!read_value(in, key_len) || key_len > kMaxKeyLength || key_len > bytes_left) {
        return false;
    }
    std::string key(key_len, '\0');
    uint32_t type = 0;
    if (!read_raw(in, key.data(), key_len) || !read_value(in, type)) {
        return false;
    }
    // ggml's reader stops the process on an empty key, and looks keys up as C strings, so
    // "general.alignment" followed by NUL bytes would be found (and type-checked fatally) under a
    // name this reader never matched. Such keys, and repeated ones, make the file unreadable.
    if (key.empty()) {
        LOG_ERROR("empty metadata key");
        return false;
    }
    if (key.find('\0') != std::string::npos) {
        LOG_ERROR("metadata key '%s' holds a NUL byte", key.c_str());
        return false;
    }
    if (!keys_.insert(key).second) {
        LOG_ERROR("duplicate metadata key '%s'", key.c_str());
        return false;
    }
    if (key == "general.alignment") {
        if (type != GGUF_U32) {
            safe_for_ggml = false;
        }
        if (!is_integer_type(type)) {
            // A non-integer alignment is no alignment: step over it by its declared type.
            LOG_ERROR("Invalid alignment value type %u, fallback to default %zu", type, alignment);
            if (type == GGUF_ARRAY) {
                uint32_t elem_type = 0;
                uint64_t count = 0;
                return read_value(in, elem_type) && read_value(in, count) && skip_metadata_values(in, elem_type, count);
            }
            return skip_metadata_values(in, type, 1);
        }
        unsigned char raw[8] = {0};
        const uint64_t n = fixed_size(type);
        if (!read_raw(in, raw, n)) {
            return false;
        }
        // Bytes are combined lowest first, whatever the width: 00 01 gives 0 + (1 << 8) = 256. n
        // is at least 1 here, since each integer type has a fixed size, so raw[n - 1] below is the
        // top byte.
        uint64_t value = 0;
        for (uint64_t b = 0; b < n; ++b) {
            value |= static_cast<uint64_t>(raw[b]) << (8 * b);
        }
        const bool is_signed = type == GGUF_I8 || type == GGUF_I16 || type == GGUF_I32 || type == GGUF_I64;
        // The sign has to be tested apart from the value: an I8 byte of 0x80 is assembled as 128,
        // a power of two, yet means -128.
        const bool negative = is_signed && (raw[n - 1] & 0x80) != 0;
        // value & (value - 1) clears the lowest set bit and so is zero for a power of two: 64 & 63
        // is 0, while 48 & 47 is 32. A refused value leaves the alignment as it was and loading
        // goes on.
        if (!negative && value != 0 && (value & (value - 1)) == 0 && value <= kMaxAlignment) {
            alignment = static_cast<size_t>(value);
            LOG_VERBOSE("Found alignment: %zu", alignment);
        } else {
            LOG_ERROR("Invalid alignment value %llu, fallback to default %zu", static_cast<unsigned long long>(value),
                      alignment);
        }
        return true;
    }
    if (type == GGUF_ARRAY) {
        uint32_t elem_type = 0;
        uint64_t count = 0;
        return read_value(in, elem_type) && read_value(in, count) && skip_metadata_values(in, elem_type, count);
    }
    return skip_metadata_values(in, type, 1);
}

bool GGUFReader::skip_metadata_values(std::ifstream& in, uint32_t type, uint64_t count) {
    const uint64_t size = fixed_size(type);
    if (size > 0) {
        // Dividing keeps the test free of overflow, and once it passes, count * size is at most
        // bytes_left.
        if (count > bytes_left / size) {
            return false;
        }
        return skip(in, count * size);
    }
    if (type == GGUF_STRING) {
        // Each string needs at least its 8-byte length, so a count above bytes_left / 8 cannot fit
        // and is refused before looping.
        if (count > bytes_left / 8) {
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t len = 0;
            if (!read_value(in, len) || !skip(in, len)) {
                return false;
            }
        }
        return true;
    }
    // An array whose elements are arrays also ends here, because GGUF_ARRAY has no fixed size and
    // is not a string.
    LOG_ERROR("Unknown metadata type=%u", type);
    return false;
}

GGUFTensorInfo GGUFReader::read_tensor_info(std::ifstream& in) {
    GGUFTensorInfo info;
    uint64_t name_len = 0;
    if (!read_value(in, name_len)) {
        throw std::runtime_error("read tensor name length failed");
    }
    if (name_len > bytes_left) {
        throw std::runtime_error("read tensor name failed");
    }
    info.name.resize(name_len);
    if (!read_raw(in, info.name.data(), name_len)) {
        throw std::runtime_error("read tensor name failed");
    }
    uint32_t n_dims = 0;
    if (!read_value(in, n_dims)) {
        throw std::runtime_error("read tensor dims failed");
    }
    if (n_dims > bytes_left / 8) {
        throw std::runtime_error("read tensor shape failed");
    }
    info.shape.resize(n_dims);
    uint64_t nonzero_product = 1;
    for (uint32_t i = 0; i < n_dims; ++i) {
        uint64_t d = 0;
        if (!read_value(in, d)) {
            throw std::runtime_error("read tensor shape failed");
        }
        // The product of the non-zero dimensions must stay representable, so that any fold of
        // them is too, whatever other dimension is zero.
        if (d > static_cast<uint64_t>(INT64_MAX) ||
            (d != 0 && d > static_cast<uint64_t>(INT64_MAX) / nonzero_product)) {
            throw std::runtime_error("invalid dimensions for tensor '" + info.name + "'");
        }
        if (d == 0) {
            safe_for_ggml = false;
        } else {
            nonzero_product *= d;
        }
        info.shape[i] = static_cast<int64_t>(d);
    }
    if (n_dims > 4) {
        has_folded_dims = true;
        // Dimensions past the fourth are multiplied into it: {2, 3, 4, 5, 6} becomes {2, 3, 4,
        // 30}. The product check above rules out overflow here.
        for (uint32_t i = 4; i < n_dims; ++i) {
            info.shape[3] *= info.shape[i];
        }
        info.shape.resize(4);
    }
    uint32_t type = 0;
    if (!read_value(in, type)) {
        throw std::runtime_error("read tensor type failed");
    }
    info.type = static_cast<int32_t>(type);
    if (!read_value(in, info.offset)) {
        throw std::runtime_error("read tensor offset failed");
    }
    return info;
}
