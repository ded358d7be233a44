// Weight records and the insertion-ordered map.
#include <gtest/gtest.h>

#include "model_io/model_loader.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "tavrin.h"

TEST(TensorStorage, SizesAndPrintableForm) {
    TensorStorage def;
    // A default record has no name, zero dimensions and five extents of 1, so it counts as one f32
    // element: 4 bytes both in memory and in the file.
    EXPECT_EQ(tensor_storage_to_string(def), " | f32 | 0 [1, 1, 1, 1, 1]");
    EXPECT_EQ(def.nbytes(), 4u);
    EXPECT_EQ(def.stored_nbytes(), 4u);

    TensorStorage f64;
    f64.name = "w";
    f64.encoding = ENCODING_F64;
    f64.ne[0] = 3;
    f64.ne[1] = 2;
    f64.n_dims = 2;
    // nbytes() follows `type`, still the default f32 here, while stored_nbytes() follows the
    // file's encoding: 3 x 2 = 6 elements give 6 x 4 = 24 bytes in memory and 6 x 8 = 48 in the
    // file.
    EXPECT_EQ(f64.nbytes(), 24u);
    EXPECT_EQ(f64.stored_nbytes(), 48u);
    EXPECT_EQ(tensor_storage_to_string(f64), "w | f64 | 2 [3, 2, 1, 1, 1]");
    f64.type = GGML_TYPE_I32;
    f64.encoding = ENCODING_I64;
    EXPECT_EQ(tensor_storage_to_string(f64), "w | i64 | 2 [3, 2, 1, 1, 1]");
    EXPECT_EQ(f64.stored_nbytes(), 48u);
    // This encoding does not double the size: one byte per element, 6 in all. The printed name
    // comes from the encoding when one is set.
    f64.type = GGML_TYPE_F8_E4M3;
    f64.encoding = ENCODING_F8_E4M3;
    EXPECT_EQ(tensor_storage_to_string(f64), "w | f8_e4m3 | 2 [3, 2, 1, 1, 1]");
    EXPECT_EQ(f64.stored_nbytes(), 6u);

    // Block types and the program's own types use the project's table.
    struct Case {
        ggml_type type;
        int64_t ne0;
        uint64_t bytes;
    };
    // Block sizes multiply before dividing, and a partial block rounds down: 64 Q8_0 elements are
    // 64 x 34 / 32 = 68 bytes, and 40 are 1360 / 32 = 42. Type number 4 has no size and gives 0; a
    // negative extent gives UINT64_MAX, as an overflow does.
    for (const Case& c :
         {Case{GGML_TYPE_Q8_0, 64, 68}, Case{GGML_TYPE_Q2_0, 128, 36}, Case{GGML_TYPE_I4, 6, 3},
          Case{GGML_TYPE_F8_E5M2, 7, 7}, Case{GGML_TYPE_Q8_0, 40, 42}, Case{static_cast<ggml_type>(4), 8, 0},
          // elements x 34 passes 2^64 although the byte count (k x 34) does not
          Case{GGML_TYPE_Q8_0, 542551296285575072, 576460752303423514},
          // sizes past 2^64 saturate instead of wrapping to a small count (2^62 x 4 wraps to 0)
          Case{GGML_TYPE_F32, int64_t(1) << 62, UINT64_MAX}, Case{GGML_TYPE_F32, -1, UINT64_MAX}}) {
        // The other extents stay 1, so ne0 alone is the element count.
        TensorStorage ts;
        ts.type = c.type;
        ts.ne[0] = c.ne0;
        EXPECT_EQ(ts.nbytes(), c.bytes) << tavrin_ggml_type_name(c.type);
    }
    TensorStorage wide;  // element product past 2^64
    wide.ne[0] = wide.ne[1] = int64_t(1) << 40;
    EXPECT_EQ(wide.nbytes(), UINT64_MAX);
    TensorStorage huge_f64;  // doubling a size past 2^63 saturates too
    huge_f64.encoding = ENCODING_F64;
    // 2^61 x 4 = 2^63 still fits in 64 bits; twice that is 2^64, which does not.
    huge_f64.ne[0] = int64_t(1) << 61;
    EXPECT_EQ(huge_f64.nbytes(), uint64_t(1) << 63);
    EXPECT_EQ(huge_f64.stored_nbytes(), UINT64_MAX);

    // With no special encoding set, the printed name falls back to the type's own.
    TensorStorage i4;
    i4.type = GGML_TYPE_I4;
    EXPECT_EQ(tensor_storage_to_string(i4), " | i4 | 0 [1, 1, 1, 1, 1]");
}

TEST(OrderedMap, KeepsInsertionOrderAndFirstPosition) {
    OrderedMap<std::string, int> m;
    EXPECT_TRUE(m.insert({"b", 1}).second);
    EXPECT_TRUE(m.insert({"a", 2}).second);
    // Inserting a present key changes nothing: the result points at the existing entry, whose
    // value is still 1.
    auto again = m.insert({"b", 3});
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->second, 1);
    m["c"] = 4;
    m["b"] = 5;  // replacing keeps the position
    std::vector<std::pair<std::string, int>> order(m.begin(), m.end());
    EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"b", 5}, {"a", 2}, {"c", 4}}));
    try {
        m.at("zz");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "OrderedMap::at: key not found");
    }
    // Copies have their own nodes and index.
    OrderedMap<std::string, int> copy = m;
    // Edits to the copy must not reach `m`, which keeps a = 2 and all three entries.
    copy["a"] = 9;
    copy.erase("b");
    EXPECT_EQ(m.at("a"), 2);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(copy.begin()->first, "a");
    copy = copy;  // self-assignment
    EXPECT_EQ(copy.size(), 2u);
    // Lookups by key must still work after a move, through both at() and find().
    OrderedMap<std::string, int> moved = std::move(copy);
    EXPECT_EQ(moved.at("c"), 4);
    EXPECT_EQ(moved.find("c")->second, 4);
}

TEST(ModelLoaderRecord, DefaultsAndSmallOperations) {
    ModelLoader loader;
    EXPECT_EQ(loader.version(), VERSION_COUNT);
    EXPECT_EQ(loader.wtype_override(), TAVRIN_GGML_TYPE_NONE);
    EXPECT_EQ(loader.n_threads(), tavrin_get_num_physical_cores());
    // Zero and negative counts select the number of physical cores.
    loader.set_n_threads(0);
    EXPECT_EQ(loader.n_threads(), tavrin_get_num_physical_cores());
    loader.set_n_threads(-3);
    EXPECT_EQ(loader.n_threads(), tavrin_get_num_physical_cores());
    loader.set_n_threads(5);
    EXPECT_EQ(loader.n_threads(), 5);

    TensorStorage ts;
    ts.name = "x";
    loader.add_tensor_storage(ts);
    try {
        // The refused duplicate leaves the catalog as it was, with one entry.
        loader.add_tensor_storage(ts);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "duplicate tensor in model source: x");
    }
    EXPECT_EQ(loader.catalog().size(), 1u);

    // A known path keeps the per-file data; a new one drops it.
    EXPECT_EQ(loader.add_file_path("a"), 0u);
    // Builds the per-file data, one record for the one path added so far.
    loader.process_model_files(false, false);
    ASSERT_EQ(loader.file_data().size(), 1u);
    EXPECT_EQ(loader.file_data()[0].path, "a");
    EXPECT_EQ(loader.add_file_path("a"), 0u);
    EXPECT_EQ(loader.file_data().size(), 1u);
    // The new path gets the next index; data built for "a" alone would not cover it, so the list
    // is emptied.
    EXPECT_EQ(loader.add_file_path("b"), 1u);
    EXPECT_TRUE(loader.file_data().empty());
}
