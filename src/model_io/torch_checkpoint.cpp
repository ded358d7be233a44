/*
 * Reads the tensor records of PyTorch checkpoints, whose metadata is a pickle and whose data lies
 * in separate storages. In the zip form the pickle and the storages are archive entries; in the
 * legacy form they follow one another in a single file, so the end of a pickle must be found by
 * walking its opcodes before the next part can be located. Both paths hand the state dictionary to
 * parse_torch_state_dict_pickle, check the records against their storage sizes, and replace the
 * storage key with a place in the file or zip entry. Tensor data itself is not loaded here.
 */
#include "model_io/torch_checkpoint.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/mmap_file.h"
#include "core/base/util.h"
#include "model_io/pickle_reader.h"
#include "model_io/zip_archive.h"

namespace {

using tavrin::fail;
using tavrin::fail_if_empty;

// Exclusive upper bound for a record's byte count. It also turns away UINT64_MAX, with which
// stored_nbytes reports a size that does not fit.
constexpr unsigned long long kInt63 = 1ull << 63;
// Just enough for the tar test: "ustar" is looked for at byte 257 and is 5 bytes long, 257 + 5 =
// 262.
constexpr size_t kHeadBytes = 262;

}  // namespace

bool is_torch_zip_file(const std::string& path) {
    // Opening as an archive is the whole test; whether there is a pickle inside is found out by
    // read_torch_zip_file.
    return ZipArchive::open(path) != nullptr;
}

// Indexes the entry names first, because a pickle may come before the storages it refers to.
// Records of several pickles are gathered in one list, and after a failure `tensors` may hold
// those resolved so far, so the return value has to be checked.
bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    std::unique_ptr<ZipArchive> archive = ZipArchive::open(path);
    if (!archive) {
        return fail(error, "failed to open '" + path + "'");
    }
    tensors.clear();
    const int64_t total = archive->entries_total();
    // First index of every entry name, for the storage look-ups.
    std::unordered_map<std::string, int64_t> index_of;
    for (int64_t i = 0; i < total; ++i) {
        // emplace leaves an existing key alone, which is what makes the first of several equal
        // names win.
        index_of.emplace(archive->entry_name(i), i);
    }
    bool found_pickle = false;
    // Every pickle entry is inflated whole, and libzip lets many entries share one stretch of
    // compressed data: the pickles of one archive share the cap, or a small file of repeated
    // entries could make the reader inflate without end.
    uint64_t pickle_bytes_left = kTorchMaxPickleBytes;
    for (int64_t i = 0; i < total; ++i) {
        const std::string name = archive->entry_name(i);
        const size_t at = name.find("data.pkl");
        if (at == std::string::npos) {
            continue;
        }
        found_pickle = true;
        // Storages are looked up beside their pickle: "archive/data.pkl" gives the prefix
        // "archive/", and storage key "0" then leads to "archive/data/0".
        const std::string prefix = name.substr(0, at);
        uint64_t declared = 0;
        // Tests the shared allowance before anything is inflated. An entry that declares more than
        // the whole cap is not reported here but goes on to read_entry, which receives the cap as
        // its limit.
        if (archive->entry_size(i, &declared) && declared <= kTorchMaxPickleBytes && declared > pickle_bytes_left) {
            return fail(error, "torch zip pickles exceed " + std::to_string(kTorchMaxPickleBytes) +
                                   " bytes together in '" + path + "'");
        }
        std::vector<unsigned char> buffer;
        if (!archive->read_entry(i, kTorchMaxPickleBytes, buffer, nullptr) || buffer.empty()) {
            return fail(error, "failed to read '" + name + "' from '" + path + "'");
        }
        pickle_bytes_left -= buffer.size();
        std::vector<TensorStorage> records;
        std::unordered_map<std::string, unsigned long long> storages;
        if (!parse_torch_state_dict_pickle(buffer.data(), buffer.size(), records, storages, error)) {
            return fail_if_empty(error, "failed to parse torch zip pickle metadata");
        }
        for (TensorStorage& ts : records) {
            const std::string entry_name = prefix + "data/" + ts.storage_key;
            auto it = index_of.find(entry_name);
            uint64_t entry_size = 0;
            if (it == index_of.end() || !archive->entry_size(it->second, &entry_size)) {
                return fail(error, "storage entry '" + entry_name + "' was not found");
            }
            // Compares the size the pickle claims for the storage with the real entry. A key
            // missing from `storages` reads as 0 and passes, which leaves the entry size as the
            // bound below.
            if (storages[ts.storage_key] > entry_size) {
                return fail(error, "storage entry '" + entry_name + "' is smaller than pickle metadata");
            }
            const uint64_t n = ts.stored_nbytes();
            // The offset is tested before the subtraction, so the difference cannot wrap. In an
            // entry of 100 bytes, a tensor at offset 60 may have 40 bytes but not 41.
            if (n >= kInt63 || ts.offset > entry_size || n > entry_size - ts.offset) {
                return fail(error, "tensor '" + ts.name + "' exceeds storage entry '" + entry_name + "'");
            }
            // The record is now located by entry index plus the offset inside that entry, so the
            // storage key has served its purpose and is cleared.
            ts.zip_entry_index = static_cast<int32_t>(it->second);
            ts.storage_key.clear();
            tensors.push_back(std::move(ts));
        }
    }
    if (!found_pickle) {
        return fail(error, "data.pkl was not found in '" + path + "'");
    }
    return true;
}

// Measures a pickle without building its objects: it steps from opcode to opcode and passes over
// arguments by size, so a 0x2e inside a string is not taken for STOP. `length` includes the STOP
// byte, which lets the caller add it to reach the next object, and is written on success only.
bool skip_pickle_object(const unsigned char* data, unsigned long size, unsigned long* length) {
    unsigned long pos = 0;
    // pos stays at or below size, so the difference does not wrap. Comparing with the bytes left
    // also avoids computing pos + n, which could overflow for an 8-byte length taken from the
    // file.
    auto need = [&](unsigned long long n) { return n <= size - pos; };
    // Has no bounds check of its own: the caller must have passed the same width to `need`.
    auto le = [&](unsigned n) {
        unsigned long long v = 0;
        for (unsigned i = 0; i < n; ++i) {
            v |= static_cast<unsigned long long>(data[pos + i]) << (8 * i);
        }
        return v;
    };
    auto skip = [&](unsigned long long n) {
        if (!need(n)) {
            return false;
        }
        pos += static_cast<unsigned long>(n);
        return true;
    };
    // A little-endian length of `width` bytes, then that many bytes.
    auto skip_counted = [&](unsigned width) {
        if (!need(width)) {
            return false;
        }
        // The length bytes 05 00 00 00 read as 5, so pos moves over these 4 bytes and then over 5
        // more.
        const unsigned long long n = le(width);
        pos += width;
        return skip(n);
    };
    auto skip_line = [&]() {
        // The newline counts as part of the argument and is skipped with it; if there is none, the
        // data was cut short.
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        if (nl == nullptr) {
            return false;
        }
        pos = static_cast<unsigned long>(static_cast<const unsigned char*>(nl) - data) + 1;
        return true;
    };
    while (pos < size) {
        const unsigned char op = data[pos++];
        switch (op) {
            case 0x2e:  // STOP
                *length = pos;
                return true;
            // no argument
            case 0x28:
            case 0x29:
            case 0x30:
            case 0x31:
            case 0x32:
            case 0x4e:
            case 0x51:
            case 0x52:
            case 0x5d:
            case 0x61:
            case 0x62:
            case 0x65:
            case 0x6c:
            case 0x6f:
            case 0x73:
            case 0x74:
            case 0x75:
            case 0x7d:
            case 0x81:
            case 0x85:
            case 0x86:
            case 0x87:
            case 0x88:
            case 0x89:
            case 0x8f:
            case 0x90:
            case 0x91:
            case 0x92:
            case 0x93:
            case 0x94:
            case 0x97:
            case 0x98:
                break;
            case 0x4b:
            case 0x68:
            case 0x71:
            case 0x80:
            case 0x82:  // 1 byte
                if (!skip(1))
                    return false;
                break;
            case 0x4d:
            case 0x83:  // 2 bytes
                if (!skip(2))
                    return false;
                break;
            case 0x4a:
            case 0x6a:
            case 0x72:
            case 0x84:  // 4 bytes
                if (!skip(4))
                    return false;
                break;
            // 0x95 opens a frame. Its 8 bytes hold the frame's length and are skipped as a plain
            // argument, not as a count of bytes to jump, because the opcodes inside the frame must
            // still be walked to find STOP.
            case 0x47:
            case 0x95:  // 8 bytes
                if (!skip(8))
                    return false;
                break;
            case 0x55:
            case 0x43:
            case 0x8c:
            case 0x8a:  // 1-byte length
                if (!skip_counted(1))
                    return false;
                break;
            case 0x54:
            case 0x58:
            case 0x42:
            case 0x8b:  // 4-byte length
                if (!skip_counted(4))
                    return false;
                break;
            case 0x8d:
            case 0x8e:
            case 0x96:  // 8-byte length
                if (!skip_counted(8))
                    return false;
                break;
            case 0x46:
            case 0x49:
            case 0x4c:
            case 0x53:
            case 0x56:
            case 0x50:  // one line
                if (!skip_line())
                    return false;
                break;
            // These name a class by module and name, each on its own line.
            case 0x63:
            case 0x69:  // two lines
                if (!skip_line() || !skip_line())
                    return false;
                break;
            default:
                // Without knowing an opcode's argument size the walk would lose its place, so it
                // gives up.
                return false;
        }
    }
    // The data ended before a STOP.
    return false;
}

bool pickle_object_is_torch_magic_number(const unsigned char* data, unsigned long length) {
    static const unsigned char kMagic[10] = {0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19};
    // PROTO with its version takes 2 bytes, 0x8a with its length 2, the number 10 and STOP 1: 15
    // in all, hence the length test before data[14] is read. The protocol version in data[1] is
    // left open.
    return length > 14 && data[0] == 0x80 && data[2] == 0x8a && data[3] == 10 &&
           std::memcmp(data + 4, kMagic, 10) == 0 && data[14] == 0x2e;
}

// Accepts a pickle that holds a single integer, in one of three widths, little-endian. The bytes
// 80 02 4d e9 03 2e give 0xe9 + 3 * 256 = 1001. `value` may already be written when the STOP test
// fails, so it counts only after a true return.
bool parse_pickle_uint32_object(const unsigned char* data, unsigned long length, unsigned int* value) {
    if (length < 4 || data[0] != 0x80) {
        return false;
    }
    switch (data[2]) {
        // The required length covers 3 bytes up to the opcode, 4 of argument and 1 of STOP; the
        // narrower cases need 6 and 5 by the same sum.
        case 0x4a:
            if (length < 8)
                return false;
            *value = data[3] | (data[4] << 8) | (data[5] << 16) | (static_cast<unsigned>(data[6]) << 24);
            return data[7] == 0x2e;
        case 0x4d:
            if (length < 6)
                return false;
            *value = data[3] | (data[4] << 8);
            return data[5] == 0x2e;
        case 0x4b:
            if (length < 5)
                return false;
            *value = data[3];
            return data[4] == 0x2e;
        default:
            return false;
    }
}

// `data` must be the beginning of the file, with `start` and `length` marking the state dictionary
// in it, because the resolved offsets count from `data`. Failed bounds checks return false without
// a reason; the caller supplies one.
bool read_legacy_state_dict(const unsigned char* data, unsigned long size, std::vector<TensorStorage>& tensors,
                            std::string* error, unsigned long start, unsigned long length) {
    tensors.clear();
    std::unordered_map<std::string, unsigned long long> storages;
    std::vector<TensorStorage> records;
    // The range is checked before data + start is formed, and length is compared with what remains
    // so that start + length cannot overflow.
    if (start > size || length > size - start ||
        !parse_torch_state_dict_pickle(data + start, length, records, storages, error)) {
        return false;
    }
    const unsigned long keys_start = start + length;
    unsigned long keys_length = 0;
    // A pickled key list stands between the state dictionary and the storages. It is stepped over
    // for its length alone; keys and sizes are taken from `storages`.
    if (!skip_pickle_object(data + keys_start, size - keys_start, &keys_length)) {
        return false;
    }
    unsigned long long p = static_cast<unsigned long long>(keys_start) + keys_length;
    if (p > size) {
        return false;
    }
    // Storages follow in ascending byte order of their keys, each behind an 8-byte header.
    std::map<std::string, unsigned long long> sorted(storages.begin(), storages.end());
    std::unordered_map<std::string, unsigned long long> data_at;
    // Byte order puts "10" before "2". Walking the keys in numeric order would assign wrong places
    // from the first such pair on.
    for (const auto& [key, bytes] : sorted) {
        // p stays at or below size, and the first test keeps the second subtraction from wrapping.
        // With p = 1000 and a storage of 400 bytes, the data starts at 1008 and the next header at
        // 1408.
        if (size - p < 8 || bytes > size - p - 8) {
            return false;
        }
        data_at[key] = p + 8;
        p += 8 + bytes;
    }
    for (TensorStorage& ts : records) {
        const unsigned long long s = storages[ts.storage_key];
        const unsigned long long n = ts.stored_nbytes();
        // A tensor must lie within its own storage, not merely within the file; otherwise it could
        // reach into the next header or storage.
        if (n >= kInt63 || ts.offset > s || n > s - ts.offset) {
            return false;
        }
        // Turns the offset within the storage into one within the file: 16 bytes into a storage at
        // 1008 becomes 1024.
        ts.offset += data_at[ts.storage_key];
        ts.storage_key.clear();
        tensors.push_back(std::move(ts));
    }
    return true;
}

// Returns an empty text for paths that do not end in .pt or .pth, so a refusal of such a file
// carries no description from here.
std::string describe_unsupported_torch_file(const std::string& path, const unsigned char* head, unsigned long head_size,
                                            unsigned long long size) {
    if (!tavrin::ends_with(path, ".pt") && !tavrin::ends_with(path, ".pth")) {
        return "";
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string msg = "unsupported PyTorch file '" + path + "': first bytes ";
    // Limited by head_size as well as by the file size, so the loop stays inside the buffer. The
    // bytes 0x80 0x02 print as "80-02".
    const unsigned long n = std::min<unsigned long long>({32ull, size, static_cast<unsigned long long>(head_size)});
    for (unsigned long i = 0; i < n; ++i) {
        if (i > 0) {
            msg += '-';
        }
        msg += kHex[head[i] >> 4];
        msg += kHex[head[i] & 0xF];
    }
    const bool raw_pickle = size > 0 && head_size > 0 && head[0] == 0x80;
    // The size tests come first because memcmp reads up to byte 261 of the head.
    const bool tar = size > 261 && head_size >= 262 && std::memcmp(head + 257, "ustar", 5) == 0;
    msg += std::string(", raw_pickle=") + (raw_pickle ? "true" : "false");
    msg += std::string(", tar=") + (tar ? "true" : "false");
    if (raw_pickle) {
        msg += "; raw pickle did not match the restricted state_dict layouts currently supported";
    } else if (tar) {
        msg += "; legacy tar PyTorch checkpoints are not supported yet";
    }
    return msg;
}

bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(error, "failed to open '" + path + "'");
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) {
        return fail(error, "failed to read '" + path + "'");
    }
    const unsigned long long size = static_cast<unsigned long long>(end);
    if (size == 0) {
        return fail(error, "empty file '" + path + "'");
    }
    unsigned char head[kHeadBytes];
    const size_t head_size = static_cast<size_t>(std::min<unsigned long long>(size, kHeadBytes));
    in.seekg(0, std::ios::beg);
    if (!in.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(head_size))) {
        return fail(error, "failed to read '" + path + "'");
    }
    // `replace` chooses between fail and fail_if_empty. The false form also serves the calls after
    // read_legacy_state_dict, where the pickle parser may already have left a reason in `error`.
    auto refuse = [&](bool replace) {
        const std::string msg = describe_unsupported_torch_file(path, head, head_size, size);
        if (replace) {
            return fail(error, msg);
        }
        return fail_if_empty(error, msg);
    };
    // Every pickle starts with PROTO: anything else is refused from its first bytes, unread.
    if (head[0] != 0x80) {
        return refuse(false);
    }
    std::unique_ptr<MmapWrapper> map = MmapWrapper::create(path, false);
    // The bounds below use the size measured through the stream, so a mapping of another size is
    // refused: with a shorter one they would allow reads past its end.
    if (!map || map->size() != size) {
        return fail(error, "failed to read '" + path + "'");
    }
    const unsigned char* data = static_cast<const unsigned char*>(map->data());
    const unsigned long n = static_cast<unsigned long>(size);
    unsigned long first = 0;
    if (!skip_pickle_object(data, n, &first)) {
        return refuse(false);
    }
    // The first object decides the layout. With the magic number, a protocol number, system
    // information and the state dictionary follow as separate pickles; p moves to the start of
    // each in turn.
    if (pickle_object_is_torch_magic_number(data, first)) {
        unsigned long p = first, len = 0;
        unsigned int protocol = 0;
        // The order matters: `len` is set by the skip before the parser uses it, and `protocol` is
        // compared only once it has been parsed.
        if (!skip_pickle_object(data + p, n - p, &len) || !parse_pickle_uint32_object(data + p, len, &protocol) ||
            protocol != 1001) {
            return refuse(true);
        }
        p += len;
        if (!skip_pickle_object(data + p, n - p, &len)) {  // system information
            return refuse(true);
        }
        p += len;
        if (!skip_pickle_object(data + p, n - p, &len)) {  // the state dictionary
            return refuse(true);
        }
        // The whole file is passed along with the position, so that storage offsets come out
        // relative to the file's first byte.
        if (!read_legacy_state_dict(data, n, tensors, error, p, len)) {
            return refuse(false);
        }
        return true;
    }
    // A raw file: the first object is the state dictionary itself.
    if (!read_legacy_state_dict(data, n, tensors, error, 0, first)) {
        return refuse(false);
    }
    return true;
}
