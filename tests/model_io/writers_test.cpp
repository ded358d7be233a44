// Streaming and one-shot writers: exact layouts, round trips through the readers, and the checks
// made before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "common/ggml_context.h"
#include "gguf.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// A context whose tensors carry a byte pattern derived from their names.
struct GgmlCtx {
    // The number of dimensions is the length of `ne`. Just the length of the name enters the
    // pattern: "a" and "b" both start with the bytes 1, 32, 63, since i * 31 + 1 is cut to eight
    // bits.
    ggml_tensor* tensor(ggml_type type, std::vector<int64_t> ne, const std::string& name) {
        ggml_tensor* t = ggml_new_tensor(ctx.get(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name.c_str());
        unsigned char* d = static_cast<unsigned char*>(t->data);
        for (size_t i = 0; i < ggml_nbytes(t); ++i)
            d[i] = static_cast<unsigned char>(i * 31 + name.size());
        return t;
    }
    // Owns the memory of the tensors handed out, so their pointers and data are valid just as long
    // as this object lives. All of a test's tensors must fit in these 16 MiB.
    ggml_context_ptr ctx = tavrin_test::make_ggml_context(16 << 20);
};

// Describes an existing tensor for the one-shot writers. ggml_n_dims leaves out trailing
// dimensions of 1, so a tensor made with {4, 1} is described as one-dimensional. The data stays in
// the tensor, which must outlive the result.
TensorWriteInfo info(const ggml_tensor* t) {
    TensorWriteInfo w;
    w.tensor = t;
    w.n_dims = ggml_n_dims(t);
    for (int i = 0; i < 4; ++i)
        w.ne[i] = t->ne[i];
    return w;
}

// Unlike info(), this keeps the dimension count exactly as given: {7, 1} stays two-dimensional and
// {} gives 0. Entries of p.ne past the vector keep their default values, which expect_read_back
// compares as well.
TensorWritePlan plan(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorWritePlan p;
    p.name = name;
    p.type = type;
    p.n_dims = static_cast<int32_t>(ne.size());
    for (size_t i = 0; i < ne.size(); ++i)
        p.ne[i] = ne[i];
    return p;
}

// The seed sets the first byte and each next one is 13 higher, modulo 256: seed 1 gives 1, 14, 27.
// Different seeds make swapped tensors visible.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 13 + seed);
    return b;
}

// Writes every plan through a streaming writer, in reverse order, with pattern data.
std::vector<Bytes> stream_all(StreamingModelWriter& w, const std::string& path,
                              const std::vector<TensorWritePlan>& plans) {
    std::string error;
    // This has to come first: it creates the file and settles where each tensor goes, and
    // write_tensor relies on both.
    EXPECT_TRUE(w.write_metadata(path, plans, &error)) << error;
    // Opening with `in` as well as `out` keeps the existing content. With `out` alone the file
    // would be truncated and the head just written would be lost.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<Bytes> data(plans.size());
    // Counting from size down to 1 and using i - 1 avoids an unsigned index wrapping below zero.
    // Three plans are written as 2, 1, 0 with seeds 3, 2, 1, so a writer that merely appended
    // would put the bytes in the wrong places.
    for (size_t i = plans.size(); i > 0; --i) {
        data[i - 1] = pattern(plans[i - 1].nbytes(), static_cast<unsigned>(i));
        EXPECT_TRUE(w.write_tensor(out, i - 1, data[i - 1].data(), data[i - 1].size(), &error)) << error;
    }
    return data;
}

// Reads the file back and compares names, types, shapes and bytes with what was written.
void expect_read_back(const std::string& path, bool gguf, const std::vector<TensorWritePlan>& plans,
                      const std::vector<Bytes>& data) {
    std::vector<TensorStorage> got;
    std::string error;
    const bool ok =
        gguf ? read_gguf_tensors(path, got, &error) : read_safetensors_file(path, got, &error, nullptr, nullptr);
    ASSERT_TRUE(ok) << error;
    // The loop below looks up the planned names and would not notice an extra tensor in the file;
    // the count does. The order in which the reader returns tensors is left free.
    ASSERT_EQ(got.size(), plans.size());
    for (const TensorWritePlan& p : plans) {
        auto it = std::find_if(got.begin(), got.end(), [&](const TensorStorage& t) { return t.name == p.name; });
        ASSERT_NE(it, got.end()) << p.name;
        EXPECT_EQ(it->type, p.type);
        for (int d = 0; d < 5; ++d)
            EXPECT_EQ(it->ne[d], p.ne[d]) << p.name;
        // The index comes from the address of p, which works because p is a reference into
        // `plans`. Looping over copies would make this subtraction meaningless.
        const size_t i = static_cast<size_t>(&p - plans.data());
        EXPECT_EQ(record_bytes(path, *it), data[i]) << p.name;
    }
}

}  // namespace

TEST(SafetensorsWriter, LayoutAndRoundTrip) {
    TempDir dir;
    GgmlCtx g;
    ggml_tensor* b = g.tensor(GGML_TYPE_F32, {2}, "b");
    ggml_tensor* a = g.tensor(GGML_TYPE_F16, {3}, "a");
    const std::string path = dir.file("w.safetensors");
    std::string error;
    // The data follows the argument order while the header's keys are sorted. So b takes bytes 0
    // to 8 although a is listed first, and a's three F16 values take 8 to 14.
    ASSERT_TRUE(write_safetensors_file(path, {info(b), info(a)}, &error)) << error;
    const Bytes file = read_file(path);
    const std::string header =
        R"({"a":{"data_offsets":[8,14],"dtype":"F16","shape":[3]},"b":{"data_offsets":[0,8],"dtype":"F32","shape":[2]}})";
    // With 0 data bytes the helper yields just the head; the tensors' bytes are appended in the
    // order they were written, b and then a.
    Bytes expected = safetensors_bytes(header, 0);
    expected.insert(expected.end(), static_cast<unsigned char*>(b->data), static_cast<unsigned char*>(b->data) + 8);
    expected.insert(expected.end(), static_cast<unsigned char*>(a->data), static_cast<unsigned char*>(a->data) + 6);
    EXPECT_EQ(file, expected);

    // Streaming, out of order, with every type the format takes and non-ASCII names.
    const std::vector<TensorWritePlan> plans = {
        plan("z.weight", GGML_TYPE_BF16, {4, 3}), plan("\xc3\xa9t\xc3\xa9", GGML_TYPE_I32, {5}),
        plan("five", GGML_TYPE_F32, {2, 1, 3, 1, 2}), plan("scalar", GGML_TYPE_F32, {}),
        plan("empty", GGML_TYPE_F16, {0, 4})};
    SafetensorsStreamingWriter w;
    const std::vector<Bytes> data = stream_all(w, dir.file("s.safetensors"), plans);
    // The stream inside stream_all is closed when that function returns, so no bytes are still
    // buffered when the size on disk is read.
    EXPECT_EQ(w.file_size(), fs::file_size(dir.file("s.safetensors")));
    // The reader folds five dimensions and gives a scalar one dimension; compare bytes and names.
    std::vector<TensorWritePlan> as_read = plans;
    // The last two dimensions, 1 and 2, are folded into one of 2. The element count stays 12, so
    // the bytes written for the original plan still match.
    as_read[2] = plan("five", GGML_TYPE_F32, {2, 1, 3, 2});
    as_read[3] = plan("scalar", GGML_TYPE_F32, {1});
    // `as_read` keeps the order of `plans`, because expect_read_back pairs data with plans by
    // index.
    expect_read_back(dir.file("s.safetensors"), false, as_read, data);

    SafetensorsStreamingWriter empty;
    ASSERT_TRUE(empty.write_metadata(dir.file("e.safetensors"), {}, &error));
    // Eight bytes of header length plus the two bytes of "{}".
    EXPECT_EQ(empty.file_size(), 10u);
    EXPECT_EQ(read_file(dir.file("e.safetensors")), safetensors_bytes("{}", 0));
}

TEST(GgufWriter, LayoutAndRoundTrip) {
    TempDir dir;
    // Two F32 tensors of three elements: the second starts at the next multiple of 32.
    GGUFStreamingWriter w;
    // Each tensor takes 12 bytes, so 20 bytes of padding follow x.
    const std::vector<TensorWritePlan> two = {plan("x", GGML_TYPE_F32, {3}), plan("y", GGML_TYPE_F32, {3})};
    const std::vector<Bytes> data = stream_all(w, dir.file("two.gguf"), two);
    EXPECT_EQ(w.tensor_offsets()[1] - w.tensor_offsets()[0], 32u);
    EXPECT_EQ(w.tensor_offsets()[0] % 32, 0u);
    // The offsets count from the start of the file, not from the start of the data. The size ends
    // with y's last byte, without padding after it.
    EXPECT_EQ(w.file_size(), w.tensor_offsets()[1] + 12);
    EXPECT_EQ(fs::file_size(dir.file("two.gguf")), w.file_size());
    expect_read_back(dir.file("two.gguf"), true, two, data);

    // The own head writer produces exactly ggml's head for plans ggml can describe.
    const std::vector<TensorWritePlan> mixed = {plan("q", GGML_TYPE_Q8_0, {64, 2}), plan("h", GGML_TYPE_F16, {5, 1, 3}),
                                                plan("t", GGML_TYPE_F32, {7, 1})};
    // The comparison with ggml's head has a meaning only for plans ggml can describe, hence the
    // assertion before it.
    ASSERT_TRUE(tavrin::detail::plans_fit_ggml(mixed));
    std::string error;
    ASSERT_TRUE(w.write_metadata(dir.file("ggml.gguf"), mixed, &error)) << error;
    FILE* f = std::fopen(dir.file("own.gguf").c_str(), "wb");
    std::vector<uint64_t> offsets;
    uint64_t head = 0;
    // `offsets` come back relative to the data section and `head` is where that section starts;
    // their sum must equal the absolute offsets of the streaming writer.
    ASSERT_TRUE(tavrin::detail::write_own_head(f, mixed, offsets, head));
    // Closing flushes the head to disk before the file is read back.
    std::fclose(f);
    // No tensor data has gone into either file, so the whole files can be compared.
    EXPECT_EQ(read_file(dir.file("own.gguf")), read_file(dir.file("ggml.gguf")));
    for (size_t i = 0; i < mixed.size(); ++i)
        EXPECT_EQ(head + offsets[i], w.tensor_offsets()[i]);

    // Names past ggml's limit and the program's own types take the own layout and read back whole.
    const std::string long_name(300, 'n');
    // The sizes follow from the block sizes: ten E4M3 values take 10 bytes, sixteen I4 values at
    // two per byte take 8, and 64 Q2_0 values are one block of 18.
    const std::vector<TensorWritePlan> own = {plan(long_name, GGML_TYPE_F32, {2, 3}),
                                              plan("e4m3", GGML_TYPE_F8_E4M3, {5, 2}), plan("i4", GGML_TYPE_I4, {8, 2}),
                                              plan("q2", GGML_TYPE_Q2_0, {64})};
    EXPECT_FALSE(tavrin::detail::plans_fit_ggml(own));
    GGUFStreamingWriter ow;
    const std::vector<Bytes> own_data = stream_all(ow, dir.file("own_types.gguf"), own);
    expect_read_back(dir.file("own_types.gguf"), true, own, own_data);

    GGUFStreamingWriter empty;
    // An empty plan list is valid and gives a readable file without tensors.
    ASSERT_TRUE(empty.write_metadata(dir.file("empty.gguf"), {}, &error));
    EXPECT_EQ(empty.file_size(), fs::file_size(dir.file("empty.gguf")));
    std::vector<TensorStorage> none;
    EXPECT_TRUE(read_gguf_tensors(dir.file("empty.gguf"), none, &error));
    EXPECT_TRUE(none.empty());
}

TEST(GgufWriter, OneShotFileReadsBack) {
    TempDir dir;
    GgmlCtx g;
    ggml_tensor* a = g.tensor(GGML_TYPE_F32, {4, 3}, "a");
    ggml_tensor* q = g.tensor(GGML_TYPE_Q8_0, {32, 2}, "q");
    std::string error;
    ASSERT_TRUE(write_gguf_file(dir.file("one.gguf"), {info(a), info(q)}, &error)) << error;
    std::vector<TensorStorage> got;
    ASSERT_TRUE(read_gguf_tensors(dir.file("one.gguf"), got, &error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, GGML_TYPE_Q8_0);
    // Twelve F32 values make 48 bytes. The records are addressed by index, so this also relies on
    // the reader returning them in the order written.
    EXPECT_EQ(record_bytes(dir.file("one.gguf"), got[0]),
              Bytes(static_cast<unsigned char*>(a->data), static_cast<unsigned char*>(a->data) + 48));

    // A tensor of one of the program's own types never reaches ggml's writer.
    ggml_tensor* f8 = g.tensor(GGML_TYPE_I8, {6}, "f8");
    // ggml does not know this type, so the tensor is created as I8 and retagged afterwards. Both
    // types use one byte per element, which keeps the six bytes of data valid.
    f8->type = GGML_TYPE_F8_E5M2;
    ASSERT_TRUE(write_gguf_file(dir.file("own.gguf"), {info(a), info(f8)}, &error)) << error;
    // `got` still holds the two records of the first file. The reader has to replace them: if it
    // appended, got[1] would still be the Q8_0 tensor.
    ASSERT_TRUE(read_gguf_tensors(dir.file("own.gguf"), got, &error)) << error;
    EXPECT_EQ(got[1].type, GGML_TYPE_F8_E5M2);
    EXPECT_EQ(record_bytes(dir.file("own.gguf"), got[1]),
              Bytes(static_cast<unsigned char*>(f8->data), static_cast<unsigned char*>(f8->data) + 6));
}

TEST(Writers, RefuseBadPlansBeforeWritingAnything) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<TensorWritePlan> plans;
        std::string gguf_error;  // empty: accepted
        std::string st_error;
    };
    // One dimension is declared, yet a later entry is not 1. The shape would mean 2 or 6 elements
    // depending on who reads it, so it must be refused.
    TensorWritePlan beyond = plan("b", GGML_TYPE_F32, {2});
    beyond.ne[2] = 3;
    TensorWritePlan negative = plan("n", GGML_TYPE_F32, {-2});
    TensorWritePlan six = plan("s", GGML_TYPE_F32, {1, 1, 1, 1, 1});
    // Six is set on the count alone; the shape given to plan() stays at five entries.
    six.n_dims = 6;
    // The two formats differ in what they accept. Safetensors takes a scalar and five dimensions,
    // which GGUF refuses; GGUF takes I8, the reserved name and the invalid UTF-8. Forty values in
    // the partial block row are not a multiple of Q8_0's 32, while safetensors already stops at
    // the type.
    const std::vector<Case> cases = {
        {"duplicate names",
         {plan("d", GGML_TYPE_F32, {1}), plan("d", GGML_TYPE_F32, {2})},
         "duplicate tensor name 'd'",
         "duplicate tensor name 'd'"},
        {"no dimensions", {plan("z", GGML_TYPE_F32, {})}, "invalid dimension count 0 for tensor 'z'", ""},
        {"five dimensions",
         {plan("f", GGML_TYPE_F32, {1, 2, 1, 2, 2})},
         "invalid dimension count 5 for tensor 'f'",
         ""},
        {"six dimensions",
         {six},
         "invalid dimension count 6 for tensor 's'",
         "invalid dimension count 6 for tensor 's'"},
        {"count beyond n_dims", {beyond}, "invalid dimensions for tensor 'b'", "invalid dimensions for tensor 'b'"},
        {"negative count", {negative}, "invalid dimensions for tensor 'n'", "invalid dimensions for tensor 'n'"},
        {"partial block",
         {plan("q", GGML_TYPE_Q8_0, {40})},
         "invalid storage size for tensor 'q'",
         "unsupported safetensors dtype 'q8_0' for tensor 'q'"},
        {"retired type",
         {plan("r", static_cast<ggml_type>(4), {32})},
         "unsupported GGUF tensor type 'DEPRECATED' for tensor 'r'",
         "unsupported safetensors dtype 'DEPRECATED' for tensor 'r'"},
        {"no type",
         {plan("r", TAVRIN_GGML_TYPE_NONE, {32})},
         "unsupported GGUF tensor type 'NONE' for tensor 'r'",
         "unsupported safetensors dtype 'NONE' for tensor 'r'"},
        {"i8", {plan("x", GGML_TYPE_I8, {4})}, "", "unsupported safetensors dtype 'i8' for tensor 'x'"},
        {"reserved name",
         {plan("__metadata__", GGML_TYPE_F32, {1})},
         "",
         "tensor name '__metadata__' is reserved in safetensors"},
        {"invalid UTF-8", {plan("bad\xff", GGML_TYPE_F32, {1})}, "", "tensor name is not valid UTF-8: 'bad\xff'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool gguf : {true, false}) {
            const std::string path = dir.file(gguf ? "p.gguf" : "p.safetensors");
            // An accepted case leaves its file behind, which would make the check for a missing
            // file fail in a later refused case.
            fs::remove(path);
            GGUFStreamingWriter gw;
            SafetensorsStreamingWriter sw;
            // The cast gives both branches a common type; the two writer classes are unrelated to
            // each other except through their base.
            StreamingModelWriter& w = gguf ? static_cast<StreamingModelWriter&>(gw) : sw;
            std::string error;
            const std::string& want = gguf ? c.gguf_error : c.st_error;
            EXPECT_EQ(w.write_metadata(path, c.plans, &error), want.empty());
            // For accepted plans `want` is empty, so this also requires that success leaves the
            // error string untouched.
            EXPECT_EQ(error, want);
            if (!want.empty()) {
                EXPECT_FALSE(fs::exists(path));
                EXPECT_EQ(w.file_size(), 0u);
                std::stringstream s;
                // After a refusal the writer must hold no plans, so even index 0 is out of range.
                // The message shows that the index is looked at before the null data.
                EXPECT_FALSE(w.write_tensor(s, 0, nullptr, 0, &error));
                EXPECT_EQ(error, gguf ? "invalid GGUF tensor index" : "invalid safetensors tensor index");
            }
        }
    }

    // write_tensor: the index and the size are checked before any byte moves; data must be given.
    SafetensorsStreamingWriter w;
    std::string error;
    ASSERT_TRUE(w.write_metadata(dir.file("w.safetensors"), {plan("a", GGML_TYPE_F32, {2})}, &error));
    const auto before = read_file(dir.file("w.safetensors"));
    std::fstream out(dir.file("w.safetensors"), std::ios::in | std::ios::out | std::ios::binary);
    const Bytes seven(7, 1);
    // Size 8 would be right for tensor "a", but the buffer has 7 bytes. The index must be refused
    // before the data is read.
    EXPECT_FALSE(w.write_tensor(out, 1, seven.data(), 8, &error));
    EXPECT_EQ(error, "invalid safetensors tensor index");
    EXPECT_FALSE(w.write_tensor(out, 0, seven.data(), 7, &error));
    EXPECT_EQ(error, "size mismatch while writing tensor 'a'");
    // Index and size are both right here, which leaves the null pointer as the sole reason to
    // refuse.
    EXPECT_FALSE(w.write_tensor(out, 0, nullptr, 8, &error));
    EXPECT_EQ(error, "missing data for tensor 'a'");
    // Closing flushes the stream, so a byte written by a refused call would show up in the
    // comparison.
    out.close();
    EXPECT_EQ(read_file(dir.file("w.safetensors")), before);

    // One-shot writers: null tensors, tensors without data, views and shapes that do not match.
    GgmlCtx g;
    ggml_tensor* t = g.tensor(GGML_TYPE_F32, {4, 2}, "t");
    // The transposed tensor shares t's data and has its strides swapped, so its elements are not
    // stored in row order and cannot be copied out as one run.
    ggml_tensor* view = ggml_transpose(g.ctx.get(), t);
    ggml_set_name(view, "view");
    // The `true` makes a context that allocates no tensor data, which leaves hollow's data pointer
    // null.
    ggml_context_ptr no_alloc = tavrin_test::make_ggml_context(1 << 20, true);
    ggml_tensor* hollow = ggml_new_tensor_1d(no_alloc.get(), GGML_TYPE_F32, 4);
    ggml_set_name(hollow, "hollow");
    // The description now says 3 x 2, six values, while the tensor holds 4 x 2, eight values.
    TensorWriteInfo wrong_shape = info(t);
    wrong_shape.ne[0] = 3;
    const std::string path = dir.file("o.out");
    struct OneShot {
        std::vector<TensorWriteInfo> tensors;
        std::string gguf_error, st_error;
    };
    const std::vector<OneShot> one_shots = {
        {{TensorWriteInfo{}}, "null tensor cannot be written to GGUF", "null tensor cannot be written to safetensors"},
        {{info(hollow)}, "missing data for tensor 'hollow'", "missing data for tensor 'hollow'"},
        {{info(view)}, "tensor 'view' is not contiguous", "tensor 'view' is not contiguous"},
        {{info(t), info(t)}, "duplicate tensor name 't'", "duplicate tensor name 't'"},
        {{wrong_shape}, "", "shape does not match the data of tensor 't'"},
    };
    for (const OneShot& c : one_shots) {
        for (bool gguf : {true, false}) {
            fs::remove(path);
            // The string is shared by all rounds, so a message from the previous one must not be
            // taken for this one's.
            error.clear();
            const bool ok =
                gguf ? write_gguf_file(path, c.tensors, &error) : write_safetensors_file(path, c.tensors, &error);
            const std::string& want = gguf ? c.gguf_error : c.st_error;
            EXPECT_EQ(ok, want.empty()) << error;
            EXPECT_EQ(error, want);
            // A refused one-shot write must leave no file behind, and an accepted one must create
            // it.
            EXPECT_EQ(fs::exists(path), want.empty());
        }
    }
}
