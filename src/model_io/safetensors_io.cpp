/*
 * Reads safetensors files and shard indexes into records and path lists, and writes tensors in the
 * same format: an 8-byte little-endian header length, a JSON header and the raw data. The reader
 * checks the header against the file size, gathers the ComfyUI quantisation settings in a first
 * pass, and in a second turns members into records with reversed dimensions, without loading the
 * weights. Both ways of writing share build_safetensors_header, which packs the data in plan
 * order. One writes a whole file; the streaming writer writes the header and keeps the offsets
 * that write_tensor needs later.
 */
#include "model_io/safetensors_io.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/base/json_limits.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin::detail::fail;

namespace {

constexpr int kMaxHeaderDepth = 16;
constexpr uint64_t kMaxComfyQuantBytes = 65536;
constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);

uint64_t read_le64(const unsigned char* p) {
    uint64_t v = 0;
    // Starts at the last byte, the most significant one, so 02 01 followed by zeros gives 0x0102
    // whatever the byte order of the host.
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Parses the header text up to its first NUL; false on a parse error or absurd nesting.
bool parse_header_json(const std::vector<char>& buf, size_t n, json& out) {
    const char* text = buf.data();
    const size_t len = strnlen(text, n);
    if (!json_nesting_within(text, len, kMaxHeaderDepth)) {
        return false;
    }
    // Reached only once the nesting has been checked on the raw text, so deeply nested input does
    // not get to the parser. The last argument turns exceptions off; a syntax error comes back as
    // a discarded value.
    out = json::parse(text, text + len, nullptr, false);
    return !out.is_discarded();
}

struct DtypeInfo {
    const char* name;
    ggml_type type;
    TensorEncoding encoding;
};

// Maps a file dtype to the recorded type and the encoding of its bytes. F64 and I64 are recorded
// as F32 and I32, with the encoding marking their 8-byte elements. U8 has no row because the
// reader deals with it before the lookup.
const DtypeInfo kDtypes[] = {
    {"F32", GGML_TYPE_F32, ENCODING_PLAIN},
    {"F16", GGML_TYPE_F16, ENCODING_PLAIN},
    {"BF16", GGML_TYPE_BF16, ENCODING_PLAIN},
    {"F64", GGML_TYPE_F32, ENCODING_F64},
    {"I8", GGML_TYPE_I8, ENCODING_PLAIN},
    {"I32", GGML_TYPE_I32, ENCODING_PLAIN},
    {"I64", GGML_TYPE_I32, ENCODING_I64},
    {"F8_E4M3", GGML_TYPE_F8_E4M3, ENCODING_F8_E4M3},
    {"F8_E5M2", GGML_TYPE_F8_E5M2, ENCODING_F8_E5M2},
};

const DtypeInfo* find_dtype(const std::string& dtype) {
    for (const DtypeInfo& d : kDtypes) {
        if (dtype == d.name) {
            return &d;
        }
    }
    return nullptr;
}

// Reads the two data offsets of a member; false when missing, ill-typed or short.
bool member_offsets(const json& member, uint64_t& begin, uint64_t& end) {
    auto it = member.find("data_offsets");
    // The JSON parser stores non-negative integers as unsigned, so negative and fractional offsets
    // fail here. Elements past the second are ignored. Order and range are left to the caller, who
    // knows the size of the data section.
    if (it == member.end() || !it->is_array() || it->size() < 2 || !(*it)[0].is_number_unsigned() ||
        !(*it)[1].is_number_unsigned()) {
        return false;
    }
    begin = (*it)[0].get<uint64_t>();
    end = (*it)[1].get<uint64_t>();
    return true;
}

// A tensor member: an object with a string "dtype", valid "data_offsets" and a "shape" that is
// absent, null, or an array of integers.
bool member_well_formed(const json& member) {
    if (!member.is_object()) {
        return false;
    }
    auto dtype = member.find("dtype");
    if (dtype == member.end() || !dtype->is_string()) {
        return false;
    }
    uint64_t b, e;
    // b and e serve only this test. As it has passed, read_safetensors_file can fetch the offsets
    // again without looking at the result.
    if (!member_offsets(member, b, e)) {
        return false;
    }
    auto shape = member.find("shape");
    if (shape != member.end() && !shape->is_null()) {
        if (!shape->is_array()) {
            return false;
        }
        for (const json& d : *shape) {
            if (!d.is_number_integer()) {
                return false;
            }
        }
    }
    return true;
}

std::vector<json> member_shape(const json& member) {
    auto shape = member.find("shape");
    // No shape means a scalar: the empty list leads to an element count of 1.
    if (shape == member.end() || shape->is_null()) {
        return {};
    }
    return shape->get<std::vector<json>>();
}

// A shape entry as a non-negative int64; false for negative or out-of-range values.
bool shape_entry(const json& d, int64_t& out) {
    // d must be an integer, which member_well_formed ensures. Unsigned values are tested as such,
    // because one above INT64_MAX would turn negative when read as int64_t.
    if (d.is_number_unsigned()) {
        const uint64_t v = d.get<uint64_t>();
        if (v > kInt64Max) {
            return false;
        }
        out = static_cast<int64_t>(v);
        return true;
    }
    const int64_t v = d.get<int64_t>();
    if (v < 0) {
        return false;
    }
    out = v;
    return true;
}

struct ComfyQuant {
    std::string format;
    bool convrot = false;
    int32_t groupsize = 0;
};

bool is_tensorwise(const std::string& format) {
    return format == "int8_tensorwise" || format == "int4_tensorwise";
}

// Divides out fours: 64 goes to 16, 4 and 1 and passes, 8 stops at 2 and fails, and 1 counts as a
// power of four. The group size must also divide ne0, so 64 is refused for a width of 96.
bool power_of_four_dividing(int32_t g, int64_t ne0) {
    if (g <= 0) {
        return false;
    }
    int64_t x = g;
    while (x >= 2 && x % 4 == 0) {
        x /= 4;
    }
    return x == 1 && ne0 % g == 0;
}

}  // namespace

// Probes the contents and not the file name: the length field must fit the file and the header
// must parse as JSON. That the root is an object is tested only by read_safetensors_file.
bool is_safetensors_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 9) {
        return false;
    }
    file.seekg(0, std::ios::beg);
    unsigned char len_bytes[8];
    if (!file.read(reinterpret_cast<char*>(len_bytes), 8)) {
        return false;
    }
    const uint64_t n = read_le64(len_bytes);
    // size is at least 9 here, so size - 8 cannot wrap. The limits on n also bound the buffer
    // allocated below.
    if (n < 3 || n > static_cast<uint64_t>(size) - 8 || n > kSafetensorsMaxHeaderBytes) {
        return false;
    }
    std::vector<char> header(n + 1, 0);
    if (!file.read(header.data(), static_cast<std::streamsize>(n))) {
        return false;
    }
    json parsed;
    return parse_header_json(header, n, parsed);
}

bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error,
                           std::map<std::string, std::string>* metadata, std::set<std::string>* names) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail(error, "failed to open '" + path + "'");
    }
    file.seekg(0, std::ios::end);
    const std::streamoff file_size = file.tellg();
    if (file_size < 9) {
        return fail(error, "invalid safetensor file '" + path + "'");
    }
    file.seekg(0, std::ios::beg);
    unsigned char len_bytes[8];
    if (!file.read(reinterpret_cast<char*>(len_bytes), 8)) {
        return fail(error, "read safetensors header size failed: '" + path + "'");
    }
    const uint64_t n = read_le64(len_bytes);
    // n comes from the file, so it is tested by subtraction; 8 + n could wrap for a huge value.
    // Past this check data_start lies within the file and data_size cannot wrap.
    if (n > static_cast<uint64_t>(file_size) - 8) {
        return fail(error, "invalid safetensor file '" + path + "'");
    }
    if (n > kSafetensorsMaxHeaderBytes) {
        return fail(error, "safetensors header too large: '" + path + "'");
    }
    std::vector<char> header(n + 1, 0);
    if (!file.read(header.data(), static_cast<std::streamsize>(n))) {
        return fail(error, "read safetensors header failed: '" + path + "'");
    }
    json root;
    if (!parse_header_json(header, n, root)) {
        return fail(error, "parsing safetensors header failed: '" + path + "'");
    }
    if (!root.is_object()) {
        return fail(error, "invalid safetensor file '" + path + "'");
    }
    const uint64_t data_start = 8 + n;
    // Offsets in the header count from data_start: with a file of 1000 bytes and n = 200, the data
    // starts at 208 and spans 792 bytes.
    const uint64_t data_size = static_cast<uint64_t>(file_size) - data_start;

    if (metadata != nullptr) {
        // Cleared first, so that entries of an earlier file do not linger. Values that are not
        // strings are left out without an error.
        metadata->clear();
        auto meta = root.find("__metadata__");
        if (meta != root.end() && meta->is_object()) {
            for (auto it = meta->begin(); it != meta->end(); ++it) {
                if (it->is_string()) {
                    (*metadata)[it.key()] = it->get<std::string>();
                }
            }
        }
    }

    // Quantisation pass: the ComfyUI metadata of each base name.
    std::map<std::string, ComfyQuant> quant;
    // Runs to its end before any record is built, because the type, width and encoding of a weight
    // depend on the settings stored under its base name.
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& name = it.key();
        if (name == "__metadata__" || !tavrin::ends_with(name, ".comfy_quant")) {
            continue;
        }
        const json& member = *it;
        auto dtype = member.is_object() ? member.find("dtype") : member.end();
        if (!member.is_object() || dtype == member.end() || !dtype->is_string() || dtype->get<std::string>() != "U8") {
            return fail(error, "invalid dtype for ComfyUI quantization metadata tensor '" + name + "'");
        }
        uint64_t begin, end;
        if (!member_offsets(member, begin, end)) {
            return fail(error, "invalid ComfyUI quantization metadata tensor '" + name + "' in '" + path + "'");
        }
        // Keeps begin <= end <= data_size, so that len cannot wrap and the read stays inside the
        // file.
        if (begin > end || end > data_size) {
            return fail(error, "data offsets out of bounds for tensor '" + name + "'");
        }
        const uint64_t len = end - begin;
        if (len < 1 || len > kMaxComfyQuantBytes) {
            return fail(error, "invalid ComfyUI quantization metadata tensor '" + name + "' in '" + path + "'");
        }
        std::vector<char> bytes(len);
        // Resets the state left by earlier reads, so that the seek starts from a good stream.
        file.clear();
        file.seekg(static_cast<std::streamoff>(data_start + begin), std::ios::beg);
        if (!file || !file.read(bytes.data(), static_cast<std::streamsize>(len))) {
            return fail(error, "read ComfyUI quantization metadata tensor failed: '" + name + "'");
        }
        json q;
        if (json_nesting_within(bytes.data(), bytes.size(), kMaxHeaderDepth)) {
            q = json::parse(bytes.begin(), bytes.end(), nullptr, false);
        } else {
            q = json(json::value_t::discarded);
        }
        ComfyQuant cq;
        bool ok = !q.is_discarded() && q.is_object();
        if (ok) {
            auto f = q.find("format");
            auto c = q.find("convrot");
            auto g = q.find("convrot_groupsize");
            // An unsigned number is compared as uint64_t: read as int64_t, 2^64 - 1 would become
            // -1 and pass as in range. Negative group sizes that fit int32_t are let through;
            // power_of_four_dividing refuses them where the size is used.
            const bool g_ok =
                g == q.end() || (g->is_number_unsigned() ? g->get<uint64_t>() <= INT32_MAX
                                                         : g->is_number_integer() && g->get<int64_t>() >= INT32_MIN &&
                                                               g->get<int64_t>() <= INT32_MAX);
            // The fields are optional, but one of the wrong type rejects the whole file. A missing
            // group size becomes 0, which a tensorwise weight with convrot set then fails on.
            ok = (f == q.end() || f->is_string()) && (c == q.end() || c->is_boolean()) && g_ok;
            if (ok) {
                cq.format = f == q.end() ? "" : f->get<std::string>();
                cq.convrot = c != q.end() && c->get<bool>();
                cq.groupsize = g == q.end() ? 0 : static_cast<int32_t>(g->get<int64_t>());
            }
        }
        if (!ok) {
            return fail(error, "parsing ComfyUI quantization metadata tensor failed: '" + name + "'");
        }
        // 12 is the length of ".comfy_quant": "blk.0.comfy_quant" is stored under "blk.0", the
        // same key that "blk.0.weight" yields below.
        quant[name.substr(0, name.size() - 12)] = cq;
    }

    // Cleared only after the quantisation pass, so earlier failures leave the caller's list
    // untouched. Later ones leave the records made so far.
    tensors.clear();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& name = it.key();
        if (name == "__metadata__" || tavrin::ends_with(name, ".scale_input")) {
            continue;
        }
        const json& member = *it;
        if (!member_well_formed(member)) {
            return fail(error, "invalid tensor '" + name + "'");
        }
        const std::string dtype = member["dtype"].get<std::string>();
        const std::vector<json> shape = member_shape(member);
        uint64_t begin, end;
        member_offsets(member, begin, end);
        if (end < begin || end > data_size) {
            return fail(error, "data offsets out of bounds for tensor '" + name + "'");
        }
        if (names != nullptr) {
            // Also receives the U8 tensors that get no record below, but not the members skipped
            // above. The set is added to and not cleared, so names of several files can gather in
            // it.
            names->insert(name);
        }
        // U8 tensors are checked and then dropped, the .comfy_quant members among them. With one
        // byte per element, the product of the shape must equal the byte length: shape (4, 8)
        // needs 32 bytes.
        if (dtype == "U8") {
            uint64_t count = 1;
            for (const json& d : shape) {
                int64_t v;
                if (!shape_entry(d, v) || __builtin_mul_overflow(count, static_cast<uint64_t>(v), &count)) {
                    return fail(error, "invalid dimensions for tensor '" + name + "'");
                }
            }
            if (count != end - begin) {
                return fail(error, "size mismatch for tensor '" + name + "'");
            }
            continue;
        }
        const DtypeInfo* info = find_dtype(dtype);
        if (info == nullptr) {
            return fail(error, "unsupported dtype '" + dtype + "' (tensor '" + name + "')");
        }
        if (shape.size() > 5) {
            return fail(error, "invalid tensor '" + name + "'");
        }
        int64_t dims[5] = {1, 1, 1, 1, 1};
        uint64_t elements = 1;
        for (size_t i = 0; i < shape.size(); ++i) {
            int64_t v;
            // The elements != 0 test avoids a division by zero once a dimension of 0 has been met.
            // Otherwise the division tells whether the product would pass INT64_MAX before it is
            // formed.
            if (!shape_entry(shape[i], v) || (elements != 0 && static_cast<uint64_t>(v) > kInt64Max / elements)) {
                return fail(error, "invalid dimensions for tensor '" + name + "'");
            }
            dims[i] = v;
            elements *= static_cast<uint64_t>(v);
        }
        const uint64_t type_size = tavrin_ggml_type_size(info->type);
        const uint64_t block = static_cast<uint64_t>(tavrin_ggml_blck_size(info->type));
        // Source elements of 8 bytes recorded as a 4-byte type take twice that type's size: F64
        // gives 4 * 2 = 8 bytes.
        const uint64_t width = info->encoding == ENCODING_F64 || info->encoding == ENCODING_I64 ? 2 : 1;
        // The elements must fill whole blocks of the type, and their byte size has to stay within
        // int64_t.
        if (elements % block != 0 || elements / block > kInt64Max / (type_size * width)) {
            return fail(error, "invalid storage size for tensor '" + name + "'");
        }

        TensorStorage ts;
        ts.name = name;
        ts.type = info->type;
        size_t n_dims = shape.size();
        if (n_dims == 5) {
            // Five dimensions become four: the two outermost merge.
            dims[0] *= dims[1];
            // Closes the gap left by the merge: (2, 3, 4, 5, 6) has become (6, 3, 4, 5, 6) and
            // ends as (6, 4, 5, 6, 1).
            for (int i = 1; i < 4; ++i) {
                dims[i] = dims[i + 1];
            }
            dims[4] = 1;
            n_dims = 4;
        }
        for (size_t i = 0; i < n_dims; ++i) {
            // The file lists the outermost dimension first and ggml the innermost: dims (6, 4, 5,
            // 6) become ne = (6, 5, 4, 6).
            ts.ne[i] = dims[n_dims - 1 - i];
        }
        // A scalar counts as one-dimensional; the loop above did not run for it, so its ne keeps
        // the defaults.
        ts.n_dims = n_dims == 0 ? 1 : static_cast<int32_t>(n_dims);
        ts.zip_entry_index = -1;
        // Turned from an offset within the data section into a position in the file.
        ts.offset = data_start + begin;

        if (tavrin::ends_with(name, ".weight")) {
            // Dropping the 7 characters of ".weight" gives the base name. The format is noted for
            // any weight that has settings, but only the two tensorwise formats change the record
            // further.
            auto q = quant.find(name.substr(0, name.size() - 7));
            if (q != quant.end()) {
                ts.comfy_format = q->second.format;
            }
            if (q != quant.end() && is_tensorwise(q->second.format)) {
                const ComfyQuant& cq = q->second;
                if (dtype != "I8") {
                    return fail(error, "ComfyUI " + cq.format + " weight is not I8: '" + name + "'");
                }
                if (cq.format == "int4_tensorwise") {
                    if (ts.n_dims != 2) {
                        return fail(error, "ComfyUI int4_tensorwise weight is not 2D: '" + name + "'");
                    }
                    if (ts.ne[0] > INT64_MAX / 2) {
                        return fail(error, "invalid dimensions for tensor '" + name + "'");
                    }
                    // Each stored byte holds two 4-bit values, so the true width is twice the
                    // listed one: a file shape of (128, 32) gives ne = (64, 128). This comes
                    // before the convrot check, which has to see the doubled width.
                    ts.type = GGML_TYPE_I4;
                    ts.ne[0] *= 2;
                }
                if (cq.convrot && !power_of_four_dividing(cq.groupsize, ts.ne[0])) {
                    return fail(error, "invalid ComfyUI convrot group size for tensor '" + name + "'");
                }
                // The dtype is I8 (plain), so the ComfyUI format is the weight's one encoding.
                ts.encoding = cq.format == "int4_tensorwise" ? ENCODING_INT4_TENSORWISE : ENCODING_INT8_TENSORWISE;
                ts.convrot = cq.convrot;
                ts.convrot_groupsize = cq.groupsize;
            }
        } else if (tavrin::ends_with(name, ".weight_scale")) {
            auto q = quant.find(name.substr(0, name.size() - 13));
            // A scale of shape (N, 1) arrives as ne = (1, N) and is flattened to N values in one
            // dimension. The number of elements does not change, so neither does the expected
            // size.
            if (q != quant.end() && is_tensorwise(q->second.format) && ts.n_dims == 2 && ts.ne[0] == 1) {
                ts.ne[0] = ts.ne[1];
                ts.ne[1] = 1;
                ts.n_dims = 1;
            }
        }
        // Keeps an encoding chosen by the tensorwise branch and otherwise takes the one from the
        // dtype table.
        if (ts.encoding == ENCODING_PLAIN) {
            ts.encoding = info->encoding;
        }
        // Comes last because stored_nbytes has to see the final type, dimensions and encoding. The
        // bounds check only showed that the range lies in the file; this ties its length to the
        // shape.
        if (end - begin != ts.stored_nbytes()) {
            return fail(error, "size mismatch for tensor '" + name + "' (" + dtype + ")");
        }
        tensors.push_back(std::move(ts));
    }
    return true;
}

bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shards, std::string* error,
                                 std::vector<std::pair<std::string, std::string>>* weight_map) {
    shards.clear();
    if (weight_map != nullptr) {
        weight_map->clear();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return fail(error, "failed to open '" + path + "'");
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg returns -1 on failure, which has to be caught before the casts below make a huge size
    // of it.
    if (size < 0) {
        return fail(error, "failed to open '" + path + "'");
    }
    if (static_cast<uint64_t>(size) > kSafetensorsMaxIndexBytes) {
        return fail(error, "safetensors index too large: '" + path + "'");
    }
    file.seekg(0, std::ios::beg);
    std::vector<char> text(static_cast<size_t>(size));
    if (size > 0 && !file.read(text.data(), size)) {
        return fail(error, "failed to open '" + path + "'");
    }
    // A text that nests too deeply is given the same discarded value as a syntax error, so one
    // check covers both.
    json root = json_nesting_within(text.data(), text.size(), kMaxHeaderDepth)
                    ? json::parse(text.begin(), text.end(), nullptr, false)
                    : json(json::value_t::discarded);
    if (root.is_discarded()) {
        return fail(error, "parsing safetensors index failed: '" + path + "'");
    }
    if (!root.is_object() || !root.contains("weight_map") || !root["weight_map"].is_object()) {
        return fail(error, "invalid safetensors index '" + path + "'");
    }
    const fs::path dir = fs::path(path).parent_path();
    std::set<std::string> seen;
    // The parser keeps members sorted by key, so shards are listed in the order in which the
    // sorted tensor names first mention them.
    for (auto it = root["weight_map"].begin(); it != root["weight_map"].end(); ++it) {
        if (!it->is_string()) {
            return fail(error, "invalid shard path for tensor '" + it.key() + "'");
        }
        // Shards live in the index's own folder tree: nothing absolute, nothing that climbs out.
        const fs::path shard = fs::path(it->get<std::string>()).lexically_normal();
        // The test follows normalisation, which folds inner climbs: "a/../b" becomes "b" and
        // passes, while "a/../../b" becomes "../b" and fails. The empty test must stay ahead of
        // the dereference of begin.
        if (shard.empty() || shard.has_root_path() || *shard.begin() == "..") {
            return fail(error, "shard path outside the index folder for tensor '" + it.key() + "'");
        }
        const std::string resolved = (dir / shard).lexically_normal().string();
        // Many tensors share a shard, so a path is listed on its first appearance only, while
        // weight_map gets a pair for each tensor. As the paths are normalised, "x" and "./x" count
        // as one shard.
        if (seen.insert(resolved).second) {
            shards.push_back(resolved);
        }
        if (weight_map != nullptr) {
            weight_map->emplace_back(it.key(), resolved);
        }
    }
    if (shards.empty()) {
        return fail(error, "safetensors index has no tensors: '" + path + "'");
    }
    return true;
}

namespace {

// Names the dtypes that can be written. build_safetensors_header tests all plans for null before
// it renders any, so its later call cannot hand a null pointer to the JSON value.
const char* safetensors_dtype_name(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
            return "F32";
        case GGML_TYPE_F16:
            return "F16";
        case GGML_TYPE_I32:
            return "I32";
        case GGML_TYPE_BF16:
            return "BF16";
        default:
            return nullptr;
    }
}

// Checks the plans and renders the compact header; offsets receive each tensor's place in the data
// section. Nothing is written here.
bool build_safetensors_header(const std::vector<TensorWritePlan>& plans, std::string& header,
                              std::vector<uint64_t>& offsets, uint64_t& data_size, std::string* error) {
    for (const TensorWritePlan& plan : plans) {
        if (safetensors_dtype_name(plan.type) == nullptr) {
            return fail(error, std::string("unsupported safetensors dtype '") + tavrin_ggml_type_name(plan.type) +
                                   "' for tensor '" + plan.name + "'");
        }
        if (plan.name == "__metadata__") {
            return fail(error, "tensor name '__metadata__' is reserved in safetensors");
        }
    }
    if (!tavrin::detail::validate_plans(plans, 0, 5, error)) {
        return false;
    }
    json root = json::object();
    offsets.assign(plans.size(), 0);
    uint64_t o = 0;
    for (size_t i = 0; i < plans.size(); ++i) {
        const TensorWritePlan& plan = plans[i];
        json shape = json::array();
        // Undoes the reversal made on reading: ne = (3, 2) is written as shape [2, 3].
        for (int d = plan.n_dims - 1; d >= 0; --d) {
            shape.push_back(plan.ne[d]);
        }
        const uint64_t bytes = plan.nbytes();
        // Tensors are packed without gaps in plan order: sizes of 16 and 8 give the ranges [0, 16]
        // and [16, 24] and a data_size of 24. The JSON object sorts its members by name, so their
        // order in the header does not show the order of the data.
        root[plan.name] = {
            {"dtype", safetensors_dtype_name(plan.type)}, {"shape", shape}, {"data_offsets", {o, o + bytes}}};
        offsets[i] = o;
        o += bytes;
    }
    try {
        header = plans.empty() ? std::string("{}") : root.dump();
    } catch (const json::exception&) {
        // dump throws on text that is not valid UTF-8. Rendering each name on its own finds the
        // one to report.
        for (const TensorWritePlan& plan : plans) {
            try {
                (void)json(plan.name).dump();
            } catch (const json::exception&) {
                return fail(error, "tensor name is not valid UTF-8: '" + plan.name + "'");
            }
        }
        return fail(error, "failed to render safetensors header");
    }
    data_size = o;
    return true;
}

bool write_header(std::ofstream& out, const std::string& header) {
    unsigned char len[8];
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, the order that read_le64 expects.
        len[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    return static_cast<bool>(out);
}

}  // namespace

// Checks all plans before the file is opened, because opening truncates it: a refused plan leaves
// an existing file as it was. A failure during the writing itself leaves a partial file behind.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error) {
    std::vector<TensorWritePlan> plans(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        const ggml_tensor* t = tensors[i].tensor;
        if (t == nullptr) {
            return fail(error, "null tensor cannot be written to safetensors");
        }
        if (!tavrin::detail::tensor_plan(t, tensors[i].ne, tensors[i].n_dims, plans[i], error)) {
            return false;
        }
    }
    std::string header;
    std::vector<uint64_t> offsets;
    uint64_t data_size = 0;
    if (!build_safetensors_header(plans, header, offsets, data_size, error)) {
        return false;
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        // The recorded shape must describe the tensor's bytes, or the file would not read back.
        const ggml_tensor* t = tensors[i].tensor;
        TensorWritePlan own;
        own.type = t->type;
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            own.ne[d] = t->ne[d];
        }
        // The loop below writes plans[i].nbytes() bytes from the tensor's own data, so a larger
        // recorded shape would read past its end. Only the byte counts have to agree: a 4 x 6
        // tensor may be recorded as 24 values in one dimension.
        if (own.nbytes() != plans[i].nbytes()) {
            return fail(error, "shape does not match the data of tensor '" + plans[i].name + "'");
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return fail(error, "failed to open '" + path + "' for writing");
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    if (!write_header(out, header)) {
        return fail(error, "failed to write safetensors header to '" + path + "'");
    }
    // Follows plan order without padding, which is the layout the header's offsets describe. The
    // data pointer is read directly, so it must refer to memory the CPU can reach.
    for (size_t i = 0; i < tensors.size(); ++i) {
        out.write(static_cast<const char*>(tensors[i].tensor->data), static_cast<std::streamsize>(plans[i].nbytes()));
        if (!out) {
            return fail(error, "failed to write tensor '" + plans[i].name + "' to '" + path + "'");
        }
    }
    // Output may still sit in the stream's buffer. Flushing brings out a late error, such as a
    // full disk, before success is reported.
    out.flush();
    if (!out) {
        return fail(error, "failed to write tensor data to '" + path + "'");
    }
    return true;
}

// Has to succeed before write_tensor is used. It leaves a file that holds the header alone; the
// data follows later through a stream the caller supplies.
bool SafetensorsStreamingWriter::write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                                std::string* error) {
    path_ = path;
    plans_ = plans;
    // Drops the layout of an earlier call, so that a failure below cannot leave offsets that
    // belong to another header.
    tensor_offsets_.clear();
    data_start_ = 0;
    total_size_ = 0;
    std::string header;
    std::vector<uint64_t> offsets;
    uint64_t data_size = 0;
    if (!build_safetensors_header(plans, header, offsets, data_size, error)) {
        return false;
    }
    LOG_INFO("trying to save tensors to %s", path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return fail(error, "failed to open '" + path + "' for writing");
    }
    if (!write_header(out, header)) {
        return fail(error, "failed to write safetensors header to '" + path + "'");
    }
    // Closing writes out what is still buffered, so the stream has to be tested once more
    // afterwards.
    out.close();
    if (!out) {
        return fail(error, "failed to write safetensors header to '" + path + "'");
    }
    // The layout is kept only once the header has been written and the file closed. Offsets count
    // from data_start_, which covers the length field and the header: a header of 200 bytes puts
    // the data at 208.
    tensor_offsets_ = std::move(offsets);
    data_start_ = 8 + header.size();
    total_size_ = data_start_ + data_size;
    return true;
}

bool SafetensorsStreamingWriter::write_tensor(std::ostream& out, size_t index, const void* data, size_t size,
                                              std::string* error) const {
    // Takes the plans, offsets and data start kept by write_metadata and changes none of them, so
    // the writer itself does not track which tensors have been written.
    return tavrin::detail::write_planned_tensor(out, plans_, tensor_offsets_, data_start_, index, data, size,
                                                "safetensors", path_, error);
}
