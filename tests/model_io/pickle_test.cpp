// The restricted pickle machine: accepted opcodes, tensor rebuilds, the state-dict walk, and the
// budget and depth limits that keep hostile streams small.
#include <gtest/gtest.h>

#include "model_io/pickle_reader.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"

using namespace mio_test;

namespace {

struct Parsed {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
    std::unordered_map<std::string, unsigned long long> storages;
};

Parsed parse(const Bytes& b) {
    Parsed p;
    p.error = "untouched";
    p.ok = parse_torch_state_dict_pickle(b.data(), b.size(), p.tensors, p.storages, &p.error);
    return p;
}

// {name: tensor} as a plain dictionary.
PickleBuilder one_tensor(const std::string& cls, int64_t numel, int64_t offset, const std::vector<int64_t>& sizes,
                         const std::vector<int64_t>& strides) {
    PickleBuilder p;
    p.empty_dict().str("w").tensor(cls, "0", numel, offset, sizes, strides).setitem().stop();
    return p;
}

}  // namespace

TEST(Pickle, TensorRecords) {
    struct Case {
        const char* what;
        std::string cls;
        int64_t numel, offset;
        std::vector<int64_t> sizes, strides;
        std::string error;  // empty: success
        std::vector<int64_t> ne = {};
        int n_dims = 0;
        uint64_t byte_offset = 0;
        ggml_type type = GGML_TYPE_F32;
    };
    const std::vector<Case> cases = {
        {"2x3", "FloatStorage", 6, 0, {2, 3}, {3, 1}, "", {3, 2, 1, 1, 1}, 2, 0, GGML_TYPE_F32},
        {"transposed view", "FloatStorage", 6, 0, {2, 3}, {1, 2}, "invalid tensor shape or stride in torch pickle"},
        {"zero size, any strides", "FloatStorage", 0, 0, {0, 5}, {7, 9}, "", {5, 0, 1, 1, 1}, 2, 0, GGML_TYPE_F32},
        {"scalar", "FloatStorage", 1, 0, {}, {}, "", {1, 1, 1, 1, 1}, 0, 0, GGML_TYPE_F32},
        {"scalar with a stride", "FloatStorage", 1, 0, {}, {1}, "invalid tensor shape or stride in torch pickle"},
        {"half at offset 10", "HalfStorage", 20, 10, {4}, {1}, "", {4, 1, 1, 1, 1}, 1, 20, GGML_TYPE_F16},
        {"double", "DoubleStorage", 4, 1, {3}, {1}, "", {3, 1, 1, 1, 1}, 1, 8, GGML_TYPE_F32},
        {"bfloat16", "BFloat16Storage", 2, 0, {2}, {1}, "", {2, 1, 1, 1, 1}, 1, 0, GGML_TYPE_BF16},
        {"long", "LongStorage", 2, 0, {2}, {1}, "", {2, 1, 1, 1, 1}, 1, 0, GGML_TYPE_I32},
        // Five dimensions fold like the safetensors reader folds them: the two outermost merge.
        {"five dims",
         "FloatStorage",
         48,
         0,
         {2, 2, 3, 2, 2},
         contiguous_strides({2, 2, 3, 2, 2}),
         "",
         {2, 2, 3, 4, 1},
         4,
         0,
         GGML_TYPE_F32},
        {"six dims", "FloatStorage", 64, 0, {2, 2, 2, 2, 2, 2}, contiguous_strides({2, 2, 2, 2, 2, 2}), "untouched"},
        {"negative offset", "FloatStorage", 4, -1, {1}, {1}, "invalid tensor storage offset in torch pickle"},
        {"negative storage size", "FloatStorage", -1, 0, {1}, {1}, "invalid storage size in torch pickle"},
        {"unknown storage class", "ByteStorage", 4, 0, {4}, {1}, "untouched"},
        {"negative size", "FloatStorage", 4, 0, {-2, 2}, {2, 1}, "invalid tensor shape or stride in torch pickle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse(one_tensor(c.cls, c.numel, c.offset, c.sizes, c.strides).bytes);
        EXPECT_EQ(p.ok, c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(p.error, c.error);
            EXPECT_TRUE(p.tensors.empty());
            continue;
        }
        ASSERT_EQ(p.tensors.size(), 1u);
        const TensorStorage& ts = p.tensors[0];
        EXPECT_EQ(ts.name, "w");
        EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + 5), c.ne);
        EXPECT_EQ(ts.n_dims, c.n_dims);
        EXPECT_EQ(ts.offset, c.byte_offset);
        EXPECT_EQ(ts.type, c.type);
        EXPECT_EQ(ts.is_f64(), c.cls == "DoubleStorage");
        EXPECT_EQ(ts.is_i64(), c.cls == "LongStorage");
        EXPECT_EQ(ts.storage_key, "0");
        EXPECT_EQ(ts.target_type, TAVRIN_GGML_TYPE_NONE);
        EXPECT_EQ(ts.zip_entry_index, -1);
    }
}

TEST(Pickle, StreamShapeAndOpcodes) {
    EXPECT_EQ(parse({0x80, 0x02}).error, "unterminated torch state_dict pickle");
    EXPECT_EQ(parse({0x80, 0x01}).error, "unsupported torch pickle protocol");
    EXPECT_EQ(parse({0x80, 0x06, 0x2e}).error, "unsupported torch pickle protocol");
    EXPECT_EQ(parse({0x80}).error, "unsupported torch pickle protocol");
    EXPECT_EQ(parse({0x80, 0x02, 0x2e}).error, "empty torch pickle stack");
    EXPECT_EQ(parse(PickleBuilder().ordered_dict().stop().bytes).error,
              "torch pickle does not contain a supported state_dict");
    EXPECT_EQ(parse(PickleBuilder().op(0x6c).bytes).error, "torch pickle list without mark");

    // DICT is refused with its offset.
    PickleBuilder dict;
    dict.mark().str("a").int1(1).op(0x64).stop();
    EXPECT_EQ(parse(dict.bytes).error, "unsupported torch pickle opcode 0x64 at offset 8");
    // Truncated arguments and lines fail without a message of their own.
    EXPECT_EQ(parse({0x80, 0x02, 0x4a, 0x01}).error, "untouched");
    EXPECT_EQ(parse({0x80, 0x02, 0x63, 'a', '\n', 'b'}).error, "untouched");
    EXPECT_EQ(parse({0x80, 0x02, 0x8d, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}).error, "untouched");

    // Other rebuild functions (parameters) yield no record.
    PickleBuilder param;
    param.empty_dict().str("w").global("torch._utils", "_rebuild_parameter").mark().int1(1).tuple().op(0x52);
    param.setitem().stop();
    EXPECT_EQ(parse(param.bytes).error, "torch pickle does not contain a supported state_dict");

    // The old rebuild function, a STACK_GLOBAL callable, FRAME and MEMOIZE are accepted.
    PickleBuilder modern(4);
    modern.op(0x95);
    for (int i = 0; i < 8; ++i)
        modern.op(0);
    modern.empty_dict().op(0x94).str("w").str("torch._utils").str("_rebuild_tensor").op(0x93).mark();
    modern.storage("FloatStorage", "k", 2).int1(0).ints({2}).ints({1}).tuple().op(0x52).op(0x94).setitem().stop();
    Parsed m = parse(modern.bytes);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.tensors[0].storage_key, "k");
    EXPECT_EQ(m.storages.at("k"), 8u);
}

TEST(Pickle, IntegerEncodings) {
    // The storage offset shows the decoded integer: element size 4 times the value.
    struct Case {
        std::vector<unsigned char> arg;
        bool ok;
        uint64_t offset;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{0x8a, 0x00}, true, 0, ""},                                                      // LONG1, no bytes: 0
        {{0x8a, 0x01, 0xFF}, false, 0, "invalid tensor storage offset in torch pickle"},  // -1
        {{0x8a, 0x02, 0x01, 0x01}, true, 4 * 257, ""},
        {{0x8a, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0, "untouched"},
        {{0x49, '1', '\n'}, true, 4, ""},                                                            // INT "1"
        {{0x49, '0', '1', '\n'}, false, 0, "torch pickle does not contain a supported state_dict"},  // BOOL
        {{0x4c, '3', 'L', '\n'}, true, 12, ""},                                                      // LONG "3L"
        {{0x4d, 0x02, 0x01}, true, 4 * 258, ""},                                                     // BININT2
    };
    for (const Case& c : cases) {
        PickleBuilder p;
        p.empty_dict().str("w").global("torch._utils", "_rebuild_tensor_v2").mark();
        p.storage("FloatStorage", "0", 1000);
        p.bytes.insert(p.bytes.end(), c.arg.begin(), c.arg.end());
        p.ints({1}).ints({1}).tuple().op(0x52).setitem().stop();
        Parsed r = parse(p.bytes);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            EXPECT_EQ(r.tensors[0].offset, c.offset);
        } else {
            EXPECT_EQ(r.error, c.error);
        }
    }
}

TEST(Pickle, StateDictWalk) {
    auto names = [](const Parsed& p) {
        std::vector<std::string> n;
        for (const auto& t : p.tensors)
            n.push_back(t.name);
        return n;
    };
    // Nested dictionaries are walked; the outer key does not prefix the inner names.
    PickleBuilder nested;
    nested.empty_dict().mark().str("a").tensor("FloatStorage", "0", 1, 0, {1}, {1});
    nested.str("epoch").int1(3).str("inner").ordered_dict().str("b").tensor("FloatStorage", "1", 1, 0, {1}, {1});
    nested.setitem().setitems().stop();
    Parsed n = parse(nested.bytes);
    ASSERT_TRUE(n.ok) << n.error;
    EXPECT_EQ(names(n), (std::vector<std::string>{"a", "b"}));

    // An IP-Adapter checkpoint's two halves are the exception: their keys are part of the names.
    PickleBuilder ip;
    ip.empty_dict().mark().str("image_proj").empty_dict().str("proj.weight");
    ip.tensor("FloatStorage", "0", 1, 0, {1}, {1}).setitem();
    ip.str("ip_adapter").empty_dict().str("1.to_k_ip.weight").tensor("FloatStorage", "1", 1, 0, {1}, {1}).setitem();
    ip.str("state_dict").empty_dict().str("c").tensor("FloatStorage", "2", 1, 0, {1}, {1}).setitem();
    ip.setitems().stop();
    Parsed halves = parse(ip.bytes);
    ASSERT_TRUE(halves.ok) << halves.error;
    EXPECT_EQ(names(halves), (std::vector<std::string>{"image_proj.proj.weight", "ip_adapter.1.to_k_ip.weight", "c"}));

    // Dictionaries under keys that are not strings are per-parameter state (an optimizer's "state"
    // maps parameter numbers to its buffers): not walked, or every training checkpoint would name
    // "exp_avg" once per parameter.
    PickleBuilder training;
    training.empty_dict().mark().str("optimizer").empty_dict().str("state").empty_dict().mark();
    for (int param = 0; param < 2; ++param) {
        training.int1(param).empty_dict().str("exp_avg").tensor("FloatStorage", "s" + std::to_string(param), 1, 0, {1},
                                                                {1});
        training.setitem();
    }
    training.setitems().setitem().str("model").empty_dict().str("w").tensor("FloatStorage", "w", 1, 0, {1}, {1});
    training.setitem().setitems().stop();
    Parsed tr = parse(training.bytes);
    ASSERT_TRUE(tr.ok) << tr.error;
    EXPECT_EQ(names(tr), (std::vector<std::string>{"w"}));

    // A key set twice gives two records; a memoised tensor fetched again shares its storage; an odd
    // value after the mark of SETITEMS is dropped.
    PickleBuilder twice;
    twice.empty_dict().str("a").tensor("FloatStorage", "0", 2, 0, {2}, {1}).binput(1).setitem();
    twice.mark().str("a").binget(1).str("c").binget(1).str("dropped").setitems().stop();
    Parsed t = parse(twice.bytes);
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(names(t), (std::vector<std::string>{"a", "a", "c"}));
    EXPECT_EQ(t.tensors[2].storage_key, t.tensors[0].storage_key);

    // The memo holds a copy: a dictionary memoised while empty is fetched empty.
    PickleBuilder memo;
    memo.empty_dict()
        .binput(0)
        .str("a")
        .tensor("FloatStorage", "0", 1, 0, {1}, {1})
        .setitem()
        .op(0x30)
        .binget(0)
        .stop();
    EXPECT_EQ(parse(memo.bytes).error, "torch pickle does not contain a supported state_dict");

    // Records are appended to what the vector held; storages list every persistent id read.
    PickleBuilder unused;
    unused.empty_dict().mark().storage("IntStorage", "9", 3).op(0x31);
    unused.str("a").tensor("FloatStorage", "0", 1, 0, {1}, {1}).setitem().stop();
    Parsed u;
    u.tensors.resize(1);
    u.ok = parse_torch_state_dict_pickle(unused.bytes.data(), unused.bytes.size(), u.tensors, u.storages, nullptr);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.tensors.size(), 2u);
    EXPECT_EQ(u.storages.at("9"), 12u);
}

TEST(Pickle, HostileStreamsStayBounded) {
    // Doubling through the memo: each round copies the previous value twice.
    PickleBuilder doubling;
    doubling.op(0x5d).binput(0);
    for (int i = 0; i < 64; ++i) {
        doubling.binget(0).binget(0).op(0x86).binput(0).op(0x30);
    }
    doubling.stop();
    EXPECT_EQ(parse(doubling.bytes).error, "torch pickle exceeds the size budget");

    // DUP of a growing list.
    PickleBuilder dup;
    dup.op(0x5d);
    for (int i = 0; i < 64; ++i) {
        dup.op(0x32).op(0x61).op(0x32);
    }
    dup.stop();
    EXPECT_EQ(parse(dup.bytes).error, "torch pickle exceeds the size budget");

    // A 64 KiB string fetched from the memo over and over.
    PickleBuilder strings;
    strings.op(0x58);
    const uint32_t len = 1 << 16;
    for (int i = 0; i < 4; ++i)
        strings.op(static_cast<unsigned char>(len >> (8 * i)));
    strings.bytes.resize(strings.bytes.size() + len, 'x');
    strings.binput(0);
    for (int i = 0; i < 4000; ++i)
        strings.binget(0);
    strings.stop();
    EXPECT_EQ(parse(strings.bytes).error, "torch pickle exceeds the size budget");

    // Values piled on the stack: the stack's growth is charged before it happens.
    PickleBuilder pile;
    pile.bytes.resize(2 + 600000, 0x4e);
    pile.stop();
    EXPECT_EQ(parse(pile.bytes).error, "torch pickle exceeds the size budget");

    // Deep nesting would overflow the stack of the recursive copies and the walk.
    PickleBuilder deep;
    deep.op(0x29);
    for (int i = 0; i < 100000; ++i)
        deep.op(0x85);
    deep.stop();
    EXPECT_EQ(parse(deep.bytes).error, "torch pickle nests too deeply");
    PickleBuilder deep_dicts;
    for (int i = 0; i < 5000; ++i)
        deep_dicts.empty_dict().str("k");
    deep_dicts.empty_dict();
    for (int i = 0; i < 5000; ++i)
        deep_dicts.setitem();
    deep_dicts.stop();
    EXPECT_EQ(parse(deep_dicts.bytes).error, "torch pickle nests too deeply");

    // Up to the depth cap, nesting is fine.
    PickleBuilder ok;
    ok.empty_dict().str("k");
    for (uint32_t i = 0; i + 2 < kPickleMaxDepth; ++i)
        ok.empty_dict().str("k");
    ok.tensor("FloatStorage", "0", 1, 0, {1}, {1});
    for (uint32_t i = 0; i + 1 < kPickleMaxDepth; ++i)
        ok.setitem();
    ok.stop();
    Parsed p = parse(ok.bytes);
    EXPECT_TRUE(p.ok) << p.error;
}
