// safetensors reader: fixtures written by the safetensors package, the header rules, ComfyUI
// quantisation metadata, sharded indexes, and a table of malformed files.
#include <gtest/gtest.h>

#include <set>

#include "model_io/safetensors_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// What one read hands back. The error starts empty and the tests compare it with an empty string
// on success too, so a reader that leaves text there after a good read fails them.
struct ReadResult {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
    std::map<std::string, std::string> metadata;
    // Wider than the tensor list: a ComfyUI quantisation member yields no record of its own, but
    // its name still appears here.
    std::set<std::string> names;
};

// Each call starts from a fresh result, so the record counts checked below belong to one file
// alone.
ReadResult read_st(const std::string& path) {
    ReadResult r;
    r.ok = read_safetensors_file(path, r.tensors, &r.error, &r.metadata, &r.names);
    return r;
}

// Every call with the same folder overwrites the same t.safetensors. Finish checks that reopen the
// file before the next call; a result already returned keeps its records, but their offsets then
// refer to replaced bytes.
ReadResult read_st_bytes(const TempDir& dir, const Bytes& bytes) {
    const std::string path = dir.file("t.safetensors");
    write_file(path, bytes);
    return read_st(path);
}

// A quantisation member named base + ".comfy_quant" holding `json_text` at the data offset `at`.
std::string comfy_member(const std::string& base, size_t at, size_t len) {
    // U8 takes one byte per element, so the shape and the length of the byte range are both `len`:
    // base "l" at 0 with 28 bytes gives shape [28] and offsets [0,28]. The text has no enclosing
    // braces, so callers can join it to other members with a comma.
    return "\"" + base + ".comfy_quant\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(len) + "],\"data_offsets\":[" +
           std::to_string(at) + "," + std::to_string(at + len) + "]}";
}

Bytes with_data(const std::string& header, const std::string& data) {
    // Zero filler bytes are requested because the real data is appended next. Filler here would
    // shift that data away from the offsets the header declares.
    Bytes b = safetensors_bytes(header, 0);
    put_str(b, data);
    return b;
}

}  // namespace

TEST(Safetensors, FixturesFromThePackageReadIntoExpectedRecords) {
    for (const std::string stem : {"common", "st_extras", "st_comfy"}) {
        const std::string path = fixture(stem + ".safetensors");
        ReadResult r = read_st(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(is_safetensors_file(path));
        const nlohmann::json expected = load_expected(stem);
        expect_records(path, r.tensors, expected);
        // Not every fixture's expectations list names or metadata. The guard is needed because
        // `expected` is const, and operator[] on a const json object must not be given an absent
        // key.
        if (expected.contains("names")) {
            EXPECT_EQ(r.names, expected["names"].get<std::set<std::string>>());
        }
        if (expected.contains("metadata")) {
            // The extra parentheses keep the comma between the template arguments from splitting
            // the macro's argument list.
            EXPECT_EQ(r.metadata, (expected["metadata"].get<std::map<std::string, std::string>>()));
        }
    }
}

TEST(Safetensors, HeaderRules) {
    TempDir dir;
    // The empty header is a file without tensors, though the format test does not accept it.
    write_file(dir.file("empty.safetensors"), safetensors_bytes("{}", 0));
    // The file is 8 + 2 = 10 bytes long, so it is the lack of tensors and not its length that sets
    // it apart here. The sniff and the reader deliberately disagree on this input.
    EXPECT_FALSE(is_safetensors_file(dir.file("empty.safetensors")));
    ReadResult empty = read_st(dir.file("empty.safetensors"));
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.tensors.empty());
    EXPECT_TRUE(empty.metadata.empty());

    // Padding after the JSON (NULs or blanks) is allowed; members come in byte order of name; the
    // metadata keeps only string values.
    const std::string header =
        R"({"b.weight":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
        R"("a.weight":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"__metadata__":{"format":"pt","n":3}})";
    for (char pad : {'\0', ' '}) {
        Bytes b;
        // The declared length counts the six padding bytes, so the data area begins after them.
        // Declaring header.size() alone would make the padding part of the data.
        put_u64(b, header.size() + 6);
        put_str(b, header + std::string(6, pad));
        // Two F32 values of four bytes each, which is exactly the range the two members cover.
        b.resize(b.size() + 8, 0);
        ReadResult r = read_st_bytes(dir, b);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.tensors.size(), 2u);
        // The header lists b.weight first, so this checks that the order comes from the names and
        // not from the JSON text.
        EXPECT_EQ(r.tensors[0].name, "a.weight");
        // Offsets in the header are relative to the data area, while a record holds the position
        // in the file: 8 length bytes, the JSON, 6 bytes of padding, then the member's own 4.
        EXPECT_EQ(r.tensors[0].offset, 8 + header.size() + 6 + 4);
        EXPECT_EQ(r.metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
    }

    // F64 keeps type F32 with its flag, and the byte range must be the doubled size.
    ReadResult f64 =
        read_st_bytes(dir, safetensors_bytes(R"({"x":{"dtype":"F64","shape":[2,3],"data_offsets":[0,48]}})", 48));
    ASSERT_TRUE(f64.ok) << f64.error;
    // The file holds 2 * 3 * 8 = 48 bytes, but the record counts them as F32: 6 * 4 = 24. Code
    // that needs the stored size must look at the flag as well.
    EXPECT_EQ(f64.tensors[0].nbytes(), 24u);
    EXPECT_TRUE(f64.tensors[0].is_f64());
    ReadResult f64_short =
        read_st_bytes(dir, safetensors_bytes(R"({"x":{"dtype":"F64","shape":[2,3],"data_offsets":[0,24]}})", 48));
    // 24 bytes would be right for F32. The data area still has 48 bytes, so the range is in bounds
    // and the size comparison alone must catch it.
    EXPECT_EQ(f64_short.error, "size mismatch for tensor 'x' (F64)");

    // Five dimensions merge their two outermost; a scalar is one element in one dimension.
    ReadResult five =
        read_st_bytes(dir, safetensors_bytes(R"({"x":{"dtype":"F16","shape":[2,3,4,5,6],"data_offsets":[0,1440]},)"
                                             R"("y":{"dtype":"F32","shape":[],"data_offsets":[1440,1444]}})",
                                             1444));
    ASSERT_TRUE(five.ok) << five.error;
    // Dimensions are stored innermost first: shape [2,3,4,5,6] reverses to 6, 5, 4, 3, 2, and the
    // last two multiply to 6. The byte range agrees: 720 F16 elements take 1440 bytes.
    EXPECT_EQ(std::vector<int64_t>(five.tensors[0].ne, five.tensors[0].ne + 5), (std::vector<int64_t>{6, 5, 4, 6, 1}));
    EXPECT_EQ(five.tensors[0].n_dims, 4);
    // The pickle reader gives a scalar zero dimensions, so the two readers differ here.
    EXPECT_EQ(five.tensors[1].n_dims, 1);
}

TEST(Safetensors, ComfyQuantisationMetadata) {
    TempDir dir;
    struct Case {
        const char* quant;
        std::string weight;  // the weight member without offsets
        // Must equal what the dtype and shape imply, such as 8 for four F16 values, or the range
        // would not fit the weight and another check could answer first.
        size_t weight_bytes;
        std::string error;
        // The enum value as a plain int, compared after a cast. Rows that expect an error never
        // reach it and leave it 0.
        int type;
        int64_t ne0;
    };
    // 64 rows of 8 bytes, 512 in all. Under int4_tensorwise each byte carries two values, so the
    // expected innermost dimension doubles from 8 to 16.
    const std::string i8_64x8 = R"("dtype":"I8","shape":[64,8])";
    // Dividing the row is not the only rule for group sizes: int4 refuses 8 although it divides
    // both 8 and 16. An unknown format string is no error and leaves the weight as declared, while
    // a format that is not a string, a top level that is not an object, and broken JSON all give
    // the same parse error, which names the quantisation member and not the weight.
    const Case cases[] = {
        {R"({"format":"int4_tensorwise","convrot":true,"convrot_groupsize":16})", i8_64x8, 512, "", 45, 16},
        {R"({"format":"int4_tensorwise","convrot":true,"convrot_groupsize":1})", i8_64x8, 512, "", 45, 16},
        {R"({"format":"int4_tensorwise","convrot":true,"convrot_groupsize":8})", i8_64x8, 512,
         "invalid ComfyUI convrot group size for tensor 'l.weight'", 0, 0},
        {R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":0})", i8_64x8, 512,
         "invalid ComfyUI convrot group size for tensor 'l.weight'", 0, 0},
        {R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":64})", i8_64x8, 512,
         "invalid ComfyUI convrot group size for tensor 'l.weight'", 0, 0},  // 64 does not divide 8
        {R"({"format":"int8_tensorwise"})", R"("dtype":"F16","shape":[4])", 8,
         "ComfyUI int8_tensorwise weight is not I8: 'l.weight'", 0, 0},
        {R"({"format":"int4_tensorwise"})", R"("dtype":"I8","shape":[2,2,2])", 8,
         "ComfyUI int4_tensorwise weight is not 2D: 'l.weight'", 0, 0},
        {R"({"format":"other"})", R"("dtype":"I8","shape":[4])", 4, "", 24, 4},
        {R"({"format":7})", R"("dtype":"I8","shape":[4])", 4,
         "parsing ComfyUI quantization metadata tensor failed: 'l.comfy_quant'", 0, 0},
        {R"([1,2])", R"("dtype":"I8","shape":[4])", 4,
         "parsing ComfyUI quantization metadata tensor failed: 'l.comfy_quant'", 0, 0},
        {R"({"format":)", R"("dtype":"I8","shape":[4])", 4,
         "parsing ComfyUI quantization metadata tensor failed: 'l.comfy_quant'", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quant);
        const std::string q = c.quant;
        // The quantisation text sits at offset 0 and the weight follows directly. For
        // {"format":"other"}, 18 bytes long, the ranges are [0,18] and [18,22].
        const std::string header = "{" + comfy_member("l", 0, q.size()) + ",\"l.weight\":{" + c.weight +
                                   ",\"data_offsets\":[" + std::to_string(q.size()) + "," +
                                   std::to_string(q.size() + c.weight_bytes) + "]}}";
        ReadResult r = read_st_bytes(dir, with_data(header, q + std::string(c.weight_bytes, '\x01')));
        // Compared before the branch, so successful rows also prove that no message was left
        // behind.
        EXPECT_EQ(r.error, c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok);
            // Two members go in and one record comes out: the quantisation member only changes how
            // its weight is read.
            ASSERT_EQ(r.tensors.size(), 1u);
            EXPECT_EQ(static_cast<int>(r.tensors[0].type), c.type);
            EXPECT_EQ(r.tensors[0].ne[0], c.ne0);
            EXPECT_EQ(r.names, (std::set<std::string>{"l.comfy_quant", "l.weight"}));
        }
    }

    // The quantisation member's size: 1 to 65,536 bytes.
    for (size_t len : {size_t(0), size_t(65536), size_t(65537)}) {
        std::string q = R"({"format":"int8_tensorwise"})";
        // Trailing blanks are valid JSON whitespace, so the text grows to the limit without
        // changing its meaning, and only its length can decide the outcome.
        q.resize(len, ' ');
        if (len == 0)
            q.clear();
        // There is no weight beside the quantisation member, so the accepted length also shows
        // that such a member may stand alone.
        const std::string header = "{" + comfy_member("l", 0, len) + "}";
        ReadResult r = read_st_bytes(dir, with_data(header, q));
        if (len == 65536) {
            EXPECT_TRUE(r.ok) << r.error;
        } else {
            EXPECT_EQ(r.error, "invalid ComfyUI quantization metadata tensor 'l.comfy_quant' in '" +
                                   dir.file("t.safetensors") + "'");
        }
    }

    // A [1, N] scale stays 2-D; [N, 1] becomes 1-D.
    const std::string q = R"({"format":"int8_tensorwise"})";
    // The scale's range starts where the 28 bytes of quantisation text end: [28,40], three F32
    // values.
    const std::string header = "{" + comfy_member("l", 0, q.size()) +
                               ",\"l.weight_scale\":{\"dtype\":\"F32\",\"shape\":[1,3],\"data_offsets\":[" +
                               std::to_string(q.size()) + "," + std::to_string(q.size() + 12) + "]}}";
    ReadResult r = read_st_bytes(dir, with_data(header, q + std::string(12, '\0')));
    ASSERT_TRUE(r.ok) << r.error;
    // The outer dimension of 1 still counts, although ne[1] is 1 and the element count would be
    // the same without it.
    EXPECT_EQ(r.tensors[0].n_dims, 2);
    EXPECT_EQ(r.tensors[0].ne[0], 3);
}

TEST(Safetensors, MalformedFilesAreRefusedWithAReason) {
    TempDir dir;
    // Fixed before the table is built, because several expected messages contain it.
    const std::string path = dir.file("t.safetensors");
    auto one = [](const std::string& member) { return "{\"x\":" + member + "}"; };
    struct Case {
        // Also the key looked up in broken_head below, so a renamed case must be renamed there
        // too.
        const char* what;
        Bytes bytes;
        std::string error;
    };
    // Sizes are chosen so that one check answers. A header length of 2^64-1 plus 8 wraps to 7, so
    // a plain sum would look in bounds. Shape [2^62, 4] has 2^64 elements and overflows the
    // element count; [2^62] alone fits in 64 signed bits, but at four bytes each it does not,
    // hence the different message. The short F32 range has 8 data bytes behind it, so it fails on
    // size and not on bounds.
    const std::vector<Case> cases = {
        {"shorter than 9 bytes", Bytes{1, 0, 0, 0, 0, 0, 0, 0}, "invalid safetensor file '" + path + "'"},
        {"header beyond the file", safetensors_bytes("{}", 0, 1000), "invalid safetensor file '" + path + "'"},
        {"header length 2^64-1", safetensors_bytes("{}", 0, ~0ull), "invalid safetensor file '" + path + "'"},
        {"not JSON", safetensors_bytes("{nope", 0), "parsing safetensors header failed: '" + path + "'"},
        {"nested too deeply", safetensors_bytes(std::string(5000, '[') + std::string(5000, ']'), 0),
         "parsing safetensors header failed: '" + path + "'"},
        {"top level not an object", safetensors_bytes("[1,2]", 0), "invalid safetensor file '" + path + "'"},
        {"member not an object", safetensors_bytes(one("3"), 0), "invalid tensor 'x'"},
        {"no dtype", safetensors_bytes(one(R"({"shape":[1],"data_offsets":[0,4]})"), 4), "invalid tensor 'x'"},
        {"shape not an array", safetensors_bytes(one(R"({"dtype":"F32","shape":"1","data_offsets":[0,4]})"), 4),
         "invalid tensor 'x'"},
        {"float shape entry", safetensors_bytes(one(R"({"dtype":"F32","shape":[1.0],"data_offsets":[0,4]})"), 4),
         "invalid tensor 'x'"},
        {"one offset", safetensors_bytes(one(R"({"dtype":"F32","shape":[1],"data_offsets":[0]})"), 4),
         "invalid tensor 'x'"},
        {"negative offset", safetensors_bytes(one(R"({"dtype":"F32","shape":[1],"data_offsets":[-4,0]})"), 4),
         "invalid tensor 'x'"},
        {"end beyond data", safetensors_bytes(one(R"({"dtype":"F32","shape":[1],"data_offsets":[0,8]})"), 4),
         "data offsets out of bounds for tensor 'x'"},
        {"begin after end", safetensors_bytes(one(R"({"dtype":"F32","shape":[1],"data_offsets":[4,0]})"), 4),
         "data offsets out of bounds for tensor 'x'"},
        {"huge offsets",
         safetensors_bytes(
             one(R"({"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]})"), 4),
         "data offsets out of bounds for tensor 'x'"},
        {"negative dimension", safetensors_bytes(one(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), 4),
         "invalid dimensions for tensor 'x'"},
        {"overflowing dimensions",
         safetensors_bytes(one(R"({"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,4]})"), 4),
         "invalid dimensions for tensor 'x'"},
        {"byte count beyond 2^63",
         safetensors_bytes(one(R"({"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,4]})"), 4),
         "invalid storage size for tensor 'x'"},
        {"six dimensions", safetensors_bytes(one(R"({"dtype":"F32","shape":[1,1,1,1,1,1],"data_offsets":[0,4]})"), 4),
         "invalid tensor 'x'"},
        {"unknown dtype", safetensors_bytes(one(R"({"dtype":"BOOL","shape":[1],"data_offsets":[0,1]})"), 4),
         "unsupported dtype 'BOOL' (tensor 'x')"},
        {"lower-case dtype", safetensors_bytes(one(R"({"dtype":"f16","shape":[1],"data_offsets":[0,2]})"), 4),
         "unsupported dtype 'f16' (tensor 'x')"},
        {"range too short", safetensors_bytes(one(R"({"dtype":"F32","shape":[2],"data_offsets":[0,4]})"), 8),
         "size mismatch for tensor 'x' (F32)"},
        {"U8 size mismatch", safetensors_bytes(one(R"({"dtype":"U8","shape":[3],"data_offsets":[0,4]})"), 4),
         "size mismatch for tensor 'x'"},
        {"quantisation member not U8",
         safetensors_bytes(R"({"x.comfy_quant":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4),
         "invalid dtype for ComfyUI quantization metadata tensor 'x.comfy_quant'"},
        {"quantisation member without dtype", safetensors_bytes(R"({"x.comfy_quant":{"data_offsets":[0,4]}})", 4),
         "invalid dtype for ComfyUI quantization metadata tensor 'x.comfy_quant'"},
        {"quantisation member out of bounds",
         safetensors_bytes(R"({"x.comfy_quant":{"dtype":"U8","shape":[9],"data_offsets":[0,9]}})", 4),
         "data offsets out of bounds for tensor 'x.comfy_quant'"},
    };
    // The loader's format sniff refuses only files whose head is broken; it takes the others for
    // safetensors, and the reader then gives the reason.
    const std::set<std::string> broken_head = {"shorter than 9 bytes", "header beyond the file", "header length 2^64-1",
                                               "not JSON", "nested too deeply"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.bytes);
        ReadResult r = read_st(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // Sniff and reader see the same bytes. A case that is refused earlier or later than before
        // shows up here even if its message stays the same.
        EXPECT_EQ(is_safetensors_file(path), broken_head.count(c.what) == 0);
    }
    // Nothing was written under this name, so the failure comes from opening the file, before any
    // header check.
    EXPECT_EQ(read_st(dir.file("missing")).error, "failed to open '" + dir.file("missing") + "'");
}

TEST(Safetensors, OversizedHeaderIsRefusedBeforeAllocation) {
    TempDir dir;
    const std::string path = dir.file("big.safetensors");
    // A sparse file long enough to hold the declared header, which exceeds the cap by one byte.
    const uint64_t n = kSafetensorsMaxHeaderBytes + 1;
    // Only ten bytes are really written: the length field and the start of a JSON object.
    Bytes head;
    put_u64(head, n);
    put_str(head, "{}");
    write_file(path, head);
    // Has to follow the write, which sets the file's size. The length covers the 8-byte field, the
    // whole declared header and 16 bytes more, so the header does not run past the end and the cap
    // is the only reason left to refuse it.
    fs::resize_file(path, 8 + n + 16);
    EXPECT_FALSE(is_safetensors_file(path));
    ReadResult r = read_st(path);
    EXPECT_EQ(r.error, "safetensors header too large: '" + path + "'");
}

TEST(SafetensorsIndex, ShardsResolveInsideTheIndexFolder) {
    TempDir dir;
    const std::string index = dir.file("models/idx.json");
    // Results are compared as strings, so the folder and its slash must match the resolved paths
    // exactly.
    const std::string d = dir.file("models") + "/";
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string weight_map;
        // Each shard once, in order of first use when the tensors are taken by name. In the first
        // row "a" brings in b.safetensors, "b" brings in a.safetensors, and "c" adds nothing new.
        std::vector<std::string> shards;
        std::string error;
        Pairs pairs;  // tensor name -> resolved shard, in the order of the shards
    };
    // Paths are normalised before they are compared; otherwise the three spellings of
    // x.safetensors would count as three shards. No shard is created on disk, so resolving works
    // on the text alone. The check on climbing out must also follow the normalised path:
    // sub/../../s.safetensors begins inside the folder and still ends above it.
    const std::vector<Case> cases = {
        {R"({"c":"b.safetensors","a":"b.safetensors","b":"a.safetensors"})",
         {d + "b.safetensors", d + "a.safetensors"},
         "",
         {{"a", d + "b.safetensors"}, {"b", d + "a.safetensors"}, {"c", d + "b.safetensors"}}},
        {R"({"a":"./x.safetensors","b":"x.safetensors","c":"sub/../x.safetensors","d":"sub//y.safetensors"})",
         {d + "x.safetensors", d + "sub/y.safetensors"},
         "",
         {{"a", d + "x.safetensors"},
          {"b", d + "x.safetensors"},
          {"c", d + "x.safetensors"},
          {"d", d + "sub/y.safetensors"}}},
        // Hostile paths: absolute, or climbing out of the index's folder.
        {R"({"a":"../w/s.safetensors"})", {}, "shard path outside the index folder for tensor 'a'", {}},
        {R"({"a":"/etc/passwd"})", {}, "shard path outside the index folder for tensor 'a'", {}},
        {R"({"a":"sub/../../s.safetensors"})", {}, "shard path outside the index folder for tensor 'a'", {}},
        {R"({"a":""})", {}, "shard path outside the index folder for tensor 'a'", {}},
        {R"({"a":3})", {}, "invalid shard path for tensor 'a'", {}},
        {R"({})", {}, "safetensors index has no tensors: '" + index + "'", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight_map);
        write_file(index, "{\"metadata\":{},\"weight_map\":" + c.weight_map + "}");
        // Both lists start with a leftover entry, so a successful read must replace their contents
        // and not append to them.
        std::vector<std::string> shards{"stale"};
        Pairs pairs{{"stale", "stale"}};
        std::string error;
        EXPECT_EQ(read_safetensors_index_file(index, shards, &error, &pairs), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(shards, c.shards);
            EXPECT_EQ(pairs, c.pairs);
        }
    }
    // One text that is not JSON, then three that parse but have the wrong shape: an array at the
    // top, an array as the map, and no map at all. An empty map is different again and has its own
    // message in the table above.
    for (const std::string text : {"{", "[]", R"({"weight_map":[]})", R"({"other":{}})"}) {
        write_file(index, text);
        std::vector<std::string> shards;
        std::string error;
        // The pair list is left out here, since callers that need only the shards may omit it.
        EXPECT_FALSE(read_safetensors_index_file(index, shards, &error));
        EXPECT_EQ(error, text == "{" ? "parsing safetensors index failed: '" + index + "'"
                                     : "invalid safetensors index '" + index + "'");
    }
}
