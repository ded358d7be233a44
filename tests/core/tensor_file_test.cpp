/*
 * Tests the two readers of one binary tensor format: one fills a host tensor of floats, the other
 * creates a ggml tensor in a given context. A file holds three int32 values (dimension count, name
 * length, type code), then the extents, the name bytes and the data. The fixture writes such
 * files, whole, cut short or with headers that contradict their contents, and captures the log,
 * since a refusal is reported by the return value together with a logged error. The last test
 * reads files stored on disk, so that the readers are not checked against this writer alone.
 */
#include "core/tensor/tensor_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/ggml_context.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

using tavrin_test::LogCapture;
using tavrin_test::make_ggml_context;
using tavrin_test::TempDir;

namespace {

// GoogleTest builds a new fixture object for each test, so the directory and the captured log
// start fresh in each. Within a test the log accumulates, and loops over several files clear it
// before each read.
class TensorFile : public ::testing::Test {
protected:
    // The last error logged, without its location.
    std::string last_error() const {
        // With no error logged the result is an empty string, so the prefix checks on it fail
        // instead of reading a missing entry.
        const auto errors = log_.messages(TAVRIN_LOG_ERROR);
        return errors.empty() ? std::string() : errors.back();
    }
    // The header is written as given and not checked against the name or the data, which lets a
    // case declare sizes that the file does not have. Data element i is i + 0.5, so a value read
    // back tells its position. The cut keeps only that many leading bytes.
    std::string write(const std::string& name, const std::vector<int32_t>& header, const std::string& tensor_name,
                      size_t data_bytes, size_t cut = SIZE_MAX) {
        std::string bytes(reinterpret_cast<const char*>(header.data()), header.size() * 4);
        bytes += tensor_name;
        for (size_t i = 0; i < data_bytes / 4; ++i) {
            const float v = static_cast<float>(i) + 0.5f;
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
        // The minimum keeps resize from growing the string: the default cut is SIZE_MAX, a length
        // no string can have.
        bytes.resize(std::min(bytes.size(), cut));
        const std::string path = dir_.file(name);
        // The temporary stream closes at the end of this statement, so the whole file is written
        // before a reader gets the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    TempDir dir_{"tensor_file"};
    LogCapture log_;
};

}  // namespace

TEST_F(TensorFile, BothReadersReadAGoodFile) {
    // The data starts at byte 12 + 8 + 3 = 23, after a name of odd length, so a reader that
    // skipped the name wrongly would show it in the values.
    const std::string path = write("good.bin", {2, 3, 0, 4, 2}, "abc", 32);
    tavrin::Tensor<float> host;
    ASSERT_TRUE(tavrin::load_tensor_from_file(path, host));
    EXPECT_EQ(host.shape(), (tavrin::Shape{4, 2}));
    // Element 7 is the last of 4 * 2, so the data was read to its end.
    EXPECT_EQ(host.values()[7], 7.5f);
    auto ctx = make_ggml_context();
    ggml_tensor* t = load_tensor_from_file(ctx.get(), path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[0], 4);
    EXPECT_EQ(t->ne[1], 2);
    // A ggml tensor has four extents, and those the file does not give are 1.
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(static_cast<float*>(t->data)[7], 7.5f);

    // n_dims 0: the host tensor is rank 0 without elements; the ggml tensor is one element.
    const std::string scalar = write("scalar.bin", {0, 0, 0}, "", 4);
    // The host tensor still holds the 4 by 2 result from above, so this also shows that a
    // successful read replaces the old shape.
    ASSERT_TRUE(tavrin::load_tensor_from_file(scalar, host));
    EXPECT_TRUE(host.shape().empty());
    ASSERT_NE(load_tensor_from_file(ctx.get(), scalar), nullptr);
    // An F16 file through the ggml reader.
    const std::string half = write("half.bin", {1, 0, 1, 6}, "", 12);
    // Type code 1 with 6 elements of 2 bytes matches the 12 data bytes. Only the type is checked,
    // because the bytes written are float patterns and not halves.
    ggml_tensor* h = load_tensor_from_file(ctx.get(), half);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, GGML_TYPE_F16);
}

// Each case must fail for its own reason, which is why the start of the message is compared and
// not just the false result.
TEST_F(TensorFile, HostReaderRefusesHostileFiles) {
    struct Case {
        std::string name;
        std::vector<int32_t> header;
        size_t data;
        size_t cut;
        std::string message;  // start of the reason
    };
    // The cut at 8 bytes ends inside the three fixed header values, the one at 14 inside the first
    // extent. With huge_extents the 2^60 elements, or 2^62 bytes, still fit 64 bits, so the file
    // is refused for missing data; the eight extents of 2^31 - 1 overflow the element count
    // itself. In short_data the shape needs 32 bytes and 28 are there.
    const std::vector<Case> cases = {
        {"cut_header", {2, 3, 0, 4, 2}, 32, 8, "incomplete tensor file header: "},
        {"cut_extents", {2, 3, 0, 4, 2}, 32, 14, "incomplete tensor file header: "},
        {"type_f16", {2, 3, 1, 4, 2}, 32, SIZE_MAX, "tensor file type does not match"},
        {"negative_dims", {-1, 3, 0}, 0, SIZE_MAX, "invalid tensor file header: "},
        {"many_dims", {1 << 30, 0, 0}, 0, SIZE_MAX, "invalid tensor file header: "},
        {"negative_name", {1, -5, 0, 4}, 16, SIZE_MAX, "invalid tensor file header: "},
        {"huge_name", {1, 1 << 30, 0, 4}, 16, SIZE_MAX, "invalid tensor file header: "},
        {"name_past_end", {1, 4000, 0, 4}, 16, SIZE_MAX, "incomplete tensor file data: "},
        {"short_data", {2, 0, 0, 4, 2}, 28, SIZE_MAX, "incomplete tensor file data: "},
        {"huge_extents", {4, 0, 0, 1 << 30, 1 << 30, 1, 1}, 16, SIZE_MAX, "incomplete tensor file data: "},
        {"overflowing_extents",
         {8, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
         16,
         SIZE_MAX,
         "Tensor shape element count overflows"},
        {"negative_extent", {2, 0, 0, 4, -2}, 32, SIZE_MAX, "Tensor shape must be non-negative"},
    };
    // Refused like the ggml reader refuses: logged, false, the output untouched, nothing thrown.
    const tavrin::Tensor<float> untouched({3}, {1, 2, 3});
    for (const Case& c : cases) {
        const std::string path = write(c.name + ".bin", c.header, "", c.data, c.cut);
        // Starts with known contents, so that a reader which resized or partly filled its output
        // before failing would be noticed below.
        tavrin::Tensor<float> out = untouched;
        std::string error;
        // Without this, an error left by the previous case could pass for this one's.
        log_.clear();
        EXPECT_FALSE(tavrin::load_tensor_from_file(path, out, &error)) << c.name;
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        // The rest of the message is left open.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(last_error(), "load_tensor_from_file: " + error) << c.name;
        EXPECT_EQ(out.values(), untouched.values()) << c.name;
    }
    tavrin::Tensor<float> out;
    std::string error;
    EXPECT_FALSE(tavrin::load_tensor_from_file(dir_.file("missing.bin"), out, &error));
    EXPECT_EQ(error, "failed to open tensor file: " + dir_.file("missing.bin"));
}

TEST_F(TensorFile, GgmlReaderRefusesHostileFiles) {
    struct Case {
        std::string name;
        std::vector<int32_t> header;
        size_t data;
        size_t cut;
        std::string error;  // start of the logged error
    };
    // The ggml reader takes at most four dimensions, so five are refused though their data is
    // complete. In cut_extents 16 bytes leave one extent of the three declared. The partial_block
    // file has 64 data bytes, more than its 31 elements could need, so it is the row length that
    // is refused. The shape in too_big_for_file declares 2^30 floats, 4 GiB, over 64 bytes of data
    // and has to be reported as an incomplete file.
    const std::vector<Case> cases = {
        {"cut_header", {2, 3, 0, 4, 2}, 32, 8, "incomplete file '"},
        {"five_dims", {5, 0, 0, 1, 1, 1, 1, 1}, 4, SIZE_MAX, "invalid tensor file '"},
        {"negative_dims", {-3, 0, 0}, 4, SIZE_MAX, "invalid tensor file '"},
        {"negative_name", {1, -1, 0, 1}, 4, SIZE_MAX, "invalid tensor file '"},
        {"huge_name", {1, INT32_MAX, 0, 1}, 4, SIZE_MAX, "invalid tensor file '"},
        {"bad_type", {1, 0, 4, 1}, 4, SIZE_MAX, "invalid tensor file '"},   // a retired ggml code
        {"own_type", {1, 0, 43, 1}, 4, SIZE_MAX, "invalid tensor file '"},  // not allocatable by ggml
        {"type_code", {1, 0, -7, 1}, 4, SIZE_MAX, "invalid tensor file '"},
        {"partial_block", {1, 0, 8, 31}, 64, SIZE_MAX, "invalid tensor file '"},  // q8_0 rows hold 32
        {"negative_extent", {2, 0, 0, 4, -1}, 4, SIZE_MAX, "invalid tensor file '"},
        {"short_data", {2, 0, 0, 4, 2}, 28, SIZE_MAX, "incomplete file '"},
        {"cut_extents", {3, 0, 0, 4, 2}, 0, 16, "incomplete file '"},
        {"huge", {4, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, 4, SIZE_MAX, "invalid tensor file '"},
        {"too_big_for_file", {2, 0, 0, 1 << 20, 1 << 10}, 64, SIZE_MAX, "incomplete file '"},
    };
    auto ctx = make_ggml_context();
    for (const Case& k : cases) {
        log_.clear();
        const std::string path = write(k.name + ".bin", k.header, "", k.data, k.cut);
        EXPECT_EQ(load_tensor_from_file(ctx.get(), path), nullptr) << k.name;
        EXPECT_EQ(last_error().rfind(k.error, 0), 0u) << k.name << ": " << last_error();
    }
    log_.clear();
    EXPECT_EQ(load_tensor_from_file(ctx.get(), dir_.file("missing.bin")), nullptr);
    EXPECT_EQ(last_error().rfind("failed to open '", 0), 0u);

    // A file larger than the context's pool, or a context without data, is refused, not aborted.
    const std::string big = write("big.bin", {1, 0, 0, 1 << 18}, "", 1 << 20);
    // The file itself is complete, 2^18 floats in 1 MiB, so both refusals come from the context:
    // first a pool of 64 KiB, then a context that gives its tensors no data memory to read into.
    EXPECT_EQ(load_tensor_from_file(make_ggml_context(64 * 1024).get(), big), nullptr);
    EXPECT_EQ(load_tensor_from_file(make_ggml_context(1 << 20, true).get(), big), nullptr);
}

// A FIFO or a directory named as a tensor file is refused at once, as a missing file is. Were a
// reader to wait in open() for a writer, the test opens the writing end itself so it fails instead of
// hanging.
TEST_F(TensorFile, BothReadersRefuseNonRegularFilesWithoutBlocking) {
    const std::string fifo = dir_.file("fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir_.file("directory.bin");
    std::filesystem::create_directory(directory);
    for (const std::string& path : {fifo, directory}) {
        // The reader runs on another thread so that this one can stop waiting after ten seconds.
        // Giving up alone would not end the test, because the destructor of a future from
        // std::async waits for its task.
        auto host = std::async(std::launch::async, [&path] {
            tavrin::Tensor<float> out;
            // A reader that accepted the path without setting an error would leave this word
            // behind and fail the comparison below.
            std::string error = "accepted";
            tavrin::load_tensor_from_file(path, out, &error);
            return error;
        });
        if (host.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << ": the host reader waited on a non-regular file";
            host.wait();
            ::close(fd);
        }
        EXPECT_EQ(host.get(), "failed to open tensor file: " + path);

        auto ctx = make_ggml_context();
        // The host reader has just logged an error for the same path, which must not be taken for
        // one from the ggml reader.
        log_.clear();
        auto ggml = std::async(std::launch::async, [&] { return load_tensor_from_file(ctx.get(), path); });
        if (ggml.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << ": the ggml reader waited on a non-regular file";
            ggml.wait();
            ::close(fd);
        }
        EXPECT_EQ(ggml.get(), nullptr);
        EXPECT_EQ(last_error().rfind("failed to open '", 0), 0u) << last_error();
    }
}

// Files written by NumPy (tools/fixtures/make_core_fixtures.py): values k * 0.25 - 1 in memory order.
TEST(TensorFileFixtures, ReadersAgreeWithAnIndependentWriter) {
    const std::string dir = std::string(TAVRIN_FIXTURE_DIR) + "/core/tensor_files/";
    // Twelve values from -1 to 1.75 in steps of a quarter, all exact in binary, so they can be
    // compared with ==. Both shapes below hold 12 elements, 4 * 3 and 2 * 1 * 3 * 2, and share
    // this one ramp.
    std::vector<float> ramp(12);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = static_cast<float>(k) * 0.25f - 1.0f;
    auto ctx = make_ggml_context();
    for (const auto& [name, shape] :
         std::vector<std::pair<std::string, tavrin::Shape>>{{"f32_4x3.bin", {4, 3}}, {"f32_4d.bin", {2, 1, 3, 2}}}) {
        tavrin::Tensor<float> host;
        ASSERT_TRUE(tavrin::load_tensor_from_file(dir + name, host)) << name;
        EXPECT_EQ(host.shape(), shape) << name;
        // The values are compared in memory order, so a reader that took the extents in reverse
        // would fail on the shape and not here.
        EXPECT_EQ(host.values(), ramp) << name;
        ggml_tensor* t = load_tensor_from_file(ctx.get(), dir + name);
        ASSERT_NE(t, nullptr) << name;
        for (size_t d = 0; d < 4; ++d)
            EXPECT_EQ(t->ne[d], d < shape.size() ? shape[d] : 1) << name;
        EXPECT_EQ(std::vector<float>(static_cast<float*>(t->data), static_cast<float*>(t->data) + 12), ramp) << name;
    }
    ggml_tensor* half = load_tensor_from_file(ctx.get(), dir + "f16_5.bin");
    ASSERT_NE(half, nullptr);
    std::vector<float> values;
    for (int i = 0; i < 5; ++i)
        values.push_back(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(half->data)[i]));
    // 65504 is the largest finite half. 1e-4 has no exact half, so the expected value takes the
    // same rounding through ggml; the other values are exact.
    EXPECT_EQ(values, (std::vector<float>{0.5f, -2.0f, 65504.0f, ggml_fp16_to_fp32(ggml_fp32_to_fp16(1e-4f)), 0.0f}));
    tavrin::Tensor<float> host;
    EXPECT_FALSE(tavrin::load_tensor_from_file(dir + "f16_5.bin", host));  // F32 only
    // Rank 0: no elements for the host tensor, one element for ggml.
    ASSERT_TRUE(tavrin::load_tensor_from_file(dir + "f32_rank0.bin", host));
    // The file does carry one value, but a rank-zero host tensor has no elements, so the host
    // reader succeeds without returning it. The ggml reader gives it as 3.5.
    EXPECT_TRUE(host.shape().empty());
    ggml_tensor* scalar = load_tensor_from_file(ctx.get(), dir + "f32_rank0.bin");
    ASSERT_NE(scalar, nullptr);
    EXPECT_EQ(static_cast<float*>(scalar->data)[0], 3.5f);
}
