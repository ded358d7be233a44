// GGUF reader: fixtures written by the gguf package, the system's own head reader (long names,
// own types, folded dimensions, alignment) and a table of malformed heads.
#include <gtest/gtest.h>

#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// One tensor info as it is written to the head. Nothing is checked here, so cases can use type
// codes and offsets no valid file has. The offset counts from the start of the data section, not
// of the file.
struct GTensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type = 0;
    uint64_t offset = 0;
};

// The value must already be encoded to suit the type code, as nothing compares the two. The codes
// used here are GGUF's: 4 for u32, 8 for string, 9 for array and 10 for u64.
Bytes kv(const std::string& key, uint32_t type, const Bytes& value) {
    Bytes b;
    put_u64(b, key.size());
    put_str(b, key);
    put_u32(b, type);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes u32v(uint32_t v) {
    Bytes b;
    put_u32(b, v);
    return b;
}
// A GGUF string is a 64-bit length followed by the bytes, with no terminator.
Bytes strv(const std::string& s) {
    Bytes b;
    put_u64(b, s.size());
    put_str(b, s);
    return b;
}

// Header, the given metadata pairs, tensor infos, padding to `align` and `data_bytes` of data.
Bytes gguf_file(const std::vector<Bytes>& kvs, const std::vector<GTensor>& tensors, size_t align = 32,
                size_t data_bytes = 64, uint32_t version = 3) {
    Bytes b;
    put_str(b, "GGUF");
    put_u32(b, version);
    // The tensor count precedes the pair count. Both come from the vectors and so are always true;
    // heads with a false length or dimension count are put together by hand in the malformed
    // cases.
    put_u64(b, tensors.size());
    put_u64(b, kvs.size());
    for (const Bytes& k : kvs)
        b.insert(b.end(), k.begin(), k.end());
    for (const GTensor& t : tensors) {
        put_u64(b, t.name.size());
        put_str(b, t.name);
        put_u32(b, static_cast<uint32_t>(t.dims.size()));
        for (uint64_t d : t.dims)
            put_u64(b, d);
        put_u32(b, t.type);
        put_u64(b, t.offset);
    }
    // Rounds the head up to the next multiple of the alignment: 57 bytes become 64 with an
    // alignment of 32. With an alignment of 1 nothing is added, which gives the exact 37 and 57
    // byte files further down.
    b.resize((b.size() + align - 1) / align * align, 0);
    // The data is 0x5A rather than zero, so it differs from the padding in front of it. Its size
    // is independent of the tensor infos, which lets a case cut the data short.
    b.resize(b.size() + data_bytes, 0x5A);
    return b;
}

struct ReadResult {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
};

// Each call overwrites the same t.gguf, and the file stays there afterwards, so a test can open
// the latest bytes again with GGUFReader.
ReadResult read_bytes(const TempDir& dir, const Bytes& bytes) {
    const std::string path = dir.file("t.gguf");
    write_file(path, bytes);
    ReadResult r;
    r.ok = read_gguf_tensors(path, r.tensors, &r.error);
    return r;
}

}  // namespace

TEST(Gguf, FixturesFromThePackageReadIntoExpectedRecords) {
    for (const std::string stem : {"common", "gguf_q8_align64", "gguf_long_5d"}) {
        const std::string path = fixture(stem + ".gguf");
        EXPECT_TRUE(is_gguf_file(path));
        std::vector<TensorStorage> tensors;
        std::string error;
        ASSERT_TRUE(read_gguf_tensors(path, tensors, &error)) << error;
        expect_records(path, tensors, load_expected(stem));
    }
    // Repeats two fixtures with the own reader directly, because alignment, data offset and the
    // folded flag are fields of that reader and not of the tensor records.
    GGUFReader reader;
    ASSERT_TRUE(reader.load(fixture("gguf_q8_align64.gguf")));
    EXPECT_EQ(reader.alignment, 64u);
    EXPECT_EQ(reader.data_offset % 64, 0u);
    ASSERT_TRUE(reader.load(fixture("gguf_long_5d.gguf")));
    EXPECT_TRUE(reader.has_folded_dims);
}

TEST(Gguf, OwnReaderCoversWhatGgmlCannotRead) {
    TempDir dir;
    // The program's own type, a future version number and a zero dimension: all read by the own
    // reader with the record's shape as stored.
    ReadResult own = read_bytes(dir, gguf_file({}, {{"f8", {4, 2}, 43, 0}, {"z", {0, 3}, 0, 32}}, 32, 64, 99));
    ASSERT_TRUE(own.ok) << own.error;
    // Type code 43 maps to the 8-bit float type, so 4 x 2 elements take 8 bytes.
    EXPECT_EQ(own.tensors[0].type, GGML_TYPE_F8_E4M3);
    EXPECT_EQ(own.tensors[0].nbytes(), 8u);
    EXPECT_EQ(own.tensors[1].ne[0], 0);
    // Record offsets are positions in the file, with the start of the data already added; the
    // distance of 32 between the two stored offsets is kept.
    EXPECT_EQ(own.tensors[1].offset, own.tensors[0].offset + 32);

    // ggml's reader trims trailing ones from the dimension count; the own reader keeps them.
    ReadResult trimmed = read_bytes(dir, gguf_file({}, {{"v", {4096, 1, 1, 1}, 0, 0}}, 32, 16384));
    ASSERT_TRUE(trimmed.ok) << trimmed.error;
    EXPECT_EQ(trimmed.tensors[0].n_dims, 1);
    GGUFReader reader;
    // Opens the file read_bytes has just written, so both readers see the same bytes. It must run
    // before the next read_bytes call replaces them.
    ASSERT_TRUE(reader.load(dir.file("t.gguf")));
    EXPECT_EQ(reader.tensor_infos[0].shape.size(), 4u);

    // Five dimensions fold into the fourth.
    ReadResult five = read_bytes(dir, gguf_file({}, {{"f", {2, 3, 4, 5, 6}, 0, 0}}, 32, 2880));
    ASSERT_TRUE(five.ok) << five.error;
    // The fourth and fifth dimensions multiply to 5 x 6 = 30 and the fifth becomes 1. The element
    // count stays 720, which matches the 2880 bytes of F32 data.
    EXPECT_EQ(std::vector<int64_t>(five.tensors[0].ne, five.tensors[0].ne + 5), (std::vector<int64_t>{2, 3, 4, 30, 1}));
    EXPECT_EQ(five.tensors[0].n_dims, 4);

    // A key of 4,096 bytes is read.
    ReadResult long_key = read_bytes(dir, gguf_file({kv(std::string(4096, 'k'), 4, u32v(1))}, {{"a", {2}, 0, 0}}));
    // This is the longest key accepted; the malformed cases refuse one of 4097 bytes.
    EXPECT_TRUE(long_key.ok) << long_key.error;
}

TEST(Gguf, AlignmentKey) {
    TempDir dir;
    struct Case {
        const char* what;
        Bytes pair;
        size_t alignment;
        const char* log;
    };
    Bytes u64_64;
    put_u64(u64_64, 64);
    // An array value is its element type, a 64-bit count and the elements: here two u32 values, 20
    // bytes in all. The reader has to step over exactly these to reach the next pair.
    Bytes arr;
    put_u32(arr, 4);
    put_u64(arr, 2);
    put_u32(arr, 64);
    put_u32(arr, 64);
    const Case cases[] = {
        {"u32 64", kv("general.alignment", 4, u32v(64)), 64, nullptr},
        {"u32 48", kv("general.alignment", 4, u32v(48)), 32, "Invalid alignment value 48, fallback to default 32"},
        {"u32 0", kv("general.alignment", 4, u32v(0)), 32, "Invalid alignment value 0, fallback to default 32"},
        // Integer types other than u32 are read by their own width; anything else is skipped by its
        // declared type, so the pairs after it still line up.
        {"u64 64", kv("general.alignment", 10, u64_64), 64, nullptr},
        {"string", kv("general.alignment", 8, strv("64")), 32,
         "Invalid alignment value type 8, fallback to default 32"},
        {"array", kv("general.alignment", 9, arr), 32, "Invalid alignment value type 9, fallback to default 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The file is padded to the alignment the reader should end up with, not the one in the
        // key. The pair after it and the tensor info are only read correctly if the alignment
        // value was consumed at its full width.
        const Bytes file = gguf_file({c.pair, kv("after", 8, strv("x"))}, {{"w", {2}, 0, 0}}, c.alignment, 8);
        ReadResult r = read_bytes(dir, file);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.tensors[0].offset % c.alignment, 0u);
        // The 8 data bytes are the last in the file, so the tensor must start 8 before its end.
        // For the value 48 the head of 116 bytes is padded to 128 by the fallback of 32; honouring
        // 48 would have given 144.
        EXPECT_EQ(r.tensors[0].offset, file.size() - 8);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, c.log));
        }
    }
}

TEST(Gguf, MalformedHeadsAreRefused) {
    TempDir dir;
    const std::string path = dir.file("t.gguf");
    // A head that cannot be parsed returns this one general error and leaves the particular reason
    // in the log. Once the head is read, a bad tensor is named in the returned error itself.
    const std::string open_failed = "failed to open '" + path + "' with GGUFReader";
    Bytes truncated_after_magic;
    put_str(truncated_after_magic, "GGUF");
    put_u32(truncated_after_magic, 3);
    Bytes arr_of_arr;
    put_u32(arr_of_arr, 9);
    put_u64(arr_of_arr, 1);
    // One tensor, no pairs, then a name length of 2^40 with nothing behind it. The reader must
    // fail on the missing bytes rather than rely on the stated length.
    Bytes huge_name;
    put_str(huge_name, "GGUF");
    put_u32(huge_name, 3);
    put_u64(huge_name, 1);
    put_u64(huge_name, 0);
    put_u64(huge_name, 1ull << 40);
    // Shares the first 24 bytes, magic, version and both counts, with the head above, then goes on
    // with a valid one-letter name so that the dimension count is reached.
    Bytes huge_dims = huge_name;
    huge_dims.erase(huge_dims.end() - 8, huge_dims.end());  // drop the name length
    put_u64(huge_dims, 1);
    put_str(huge_dims, "x");
    put_u32(huge_dims, 0x80000000u);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
        const char* log;
    };
    // In the overlong string case u32v supplies just the low half of the 64-bit length; the zero
    // padding after it supplies the high half. With an offset of 2^64 - 1, adding the tensor's
    // single byte wraps to 0, so an end check made by plain addition would pass.
    const std::vector<Case> cases = {
        {"three bytes", Bytes{'G', 'G', 'U'}, open_failed, "not a valid GGUF file"},
        {"wrong magic", gguf_file({}, {}, 32, 0) = Bytes{'G', 'G', 'U', 'G', 0, 0, 0, 0}, open_failed,
         "not a valid GGUF file"},
        {"truncated header", truncated_after_magic, open_failed, nullptr},
        {"key over 4096 bytes", gguf_file({kv(std::string(4097, 'k'), 4, u32v(1))}, {}), open_failed,
         "read meta data failed"},
        // Keys ggml's reader would stop the process on: never handed to it.
        {"empty key (37 bytes)", gguf_file({kv("", 0, Bytes{7})}, {}, 1, 0), open_failed, "empty metadata key"},
        {"alignment key padded with NULs (57 bytes)",
         gguf_file({kv(std::string("general.alignment\0\0\0", 20), 0, Bytes{7})}, {}, 1, 0), open_failed,
         "metadata key 'general.alignment' holds a NUL byte"},
        {"repeated key", gguf_file({kv("a", 4, u32v(1)), kv("b", 4, u32v(1)), kv("a", 4, u32v(2))}, {}), open_failed,
         "duplicate metadata key 'a'"},
        {"unknown value type", gguf_file({kv("k", 13, u32v(1))}, {}), open_failed, "Unknown metadata type=13"},
        {"array of arrays", gguf_file({kv("k", 9, arr_of_arr)}, {}), open_failed, "Unknown metadata type=9"},
        {"string longer than the file", gguf_file({kv("k", 8, u32v(0xFFFFFFF0u))}, {}), open_failed,
         "read meta data failed"},
        {"name length 2^40", huge_name, open_failed, "read tensor name failed"},
        {"2^31 dimensions", huge_dims, open_failed, "read tensor shape failed"},
        {"overflowing dimensions", gguf_file({}, {{"o", {1ull << 32, 1ull << 32}, 0, 0}}), open_failed,
         "invalid dimensions for tensor 'o'"},
        {"overflowing folded dimensions", gguf_file({}, {{"o", {0, 1, 1, 1ull << 40, 1ull << 40}, 0, 0}}), open_failed,
         "invalid dimensions for tensor 'o'"},
        {"retired type", gguf_file({}, {{"r", {32}, 4, 0}}), "unsupported GGUF tensor type (tensor 'r')", nullptr},
        {"type 46", gguf_file({}, {{"n", {4}, 46, 0}}), "unsupported GGUF tensor type (tensor 'n')", nullptr},
        {"negative type code", gguf_file({}, {{"n", {4}, 0xFFFFFFFFu, 0}}), "unsupported GGUF tensor type (tensor 'n')",
         nullptr},
        {"offset past the end", gguf_file({}, {{"e", {4}, 0, 1000}}, 32, 16),
         "tensor 'e' extends beyond its model file", nullptr},
        {"data cut short", gguf_file({}, {{"e", {32}, 0, 0}}, 32, 100), "tensor 'e' extends beyond its model file",
         nullptr},
        {"own type past the end", gguf_file({}, {{"e", {4096}, 43, 0}}, 32, 100),
         "tensor 'e' extends beyond its model file", nullptr},
        {"offset near 2^64", gguf_file({}, {{"e", {1}, 43, ~0ull}}, 32, 100),
         "tensor 'e' extends beyond its model file", nullptr},
        // Q8_0 (32 values in 34 bytes): elements x 34 wraps past 2^64 to 832, so a size computed
        // by multiplying first would claim 26 bytes; the folded dimension sends it to the own reader.
        {"byte size wrapping past 2^64", gguf_file({}, {{"q", {32 * 16954728008924221ull, 1, 1, 1, 1}, 8, 0}}),
         "tensor 'q' extends beyond its model file", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        write_file(path, c.bytes);
        std::vector<TensorStorage> tensors;
        std::string error;
        EXPECT_FALSE(read_gguf_tensors(path, tensors, &error));
        // The whole error is compared, not a part of it, so a case refused for some other reason
        // fails here. The log text is checked only where a case gives one.
        EXPECT_EQ(error, c.error);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, c.log));
        }
    }
    // A path that does not exist is answered with false, the same as a file of another format.
    EXPECT_FALSE(is_gguf_file(dir.file("none")));
}
