#include "core/ggml_tensor_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/log.h"

namespace {

struct Ctx {
    ggml_context* ctx;
    explicit Ctx(size_t mem = 1 << 20, bool no_alloc = false) {
        ggml_init_params p{mem, nullptr, no_alloc};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
};

ggml_tensor* f32_tensor(ggml_context* ctx, std::vector<int64_t> ne, float start = 0.0f) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i)
        d[i] = start + static_cast<float>(i);
    return t;
}

// Collects error-level log records.
std::vector<std::string> g_errors;
std::mutex g_errors_mutex;
void capture_log(tavrin_log_level_t level, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_errors_mutex);
    if (level == TAVRIN_LOG_ERROR)
        g_errors.emplace_back(text);
}

class TensorFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin_tensor_file_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        tavrin_set_log_callback(capture_log, nullptr);
        g_errors.clear();
    }
    void TearDown() override {
        tavrin_set_log_callback(nullptr, nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::vector<int32_t>& header, const std::string& tensor_name,
                      size_t data_bytes, size_t cut = SIZE_MAX) {
        std::string bytes(reinterpret_cast<const char*>(header.data()), header.size() * 4);
        bytes += tensor_name;
        for (size_t i = 0; i < data_bytes / 4; ++i) {
            const float v = static_cast<float>(i) + 0.5f;
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
        bytes.resize(std::min(bytes.size(), cut));
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(TensorFile, BothReadersReadAGoodFile) {
    const std::string path = write("good.bin", {2, 3, 0, 4, 2}, "abc", 32);
    const auto host = tavrin::load_tensor_from_file(path);
    EXPECT_EQ(host.shape(), (tavrin::Shape{4, 2}));
    EXPECT_EQ(host.values()[7], 7.5f);
    Ctx c;
    ggml_tensor* t = load_tensor_from_file(c.ctx, path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[0], 4);
    EXPECT_EQ(t->ne[1], 2);
    EXPECT_EQ(t->ne[2], 1);
    EXPECT_EQ(static_cast<float*>(t->data)[7], 7.5f);

    // n_dims 0: the host tensor is rank 0 without elements; the ggml tensor is one element.
    const std::string scalar = write("scalar.bin", {0, 0, 0}, "", 4);
    EXPECT_TRUE(tavrin::load_tensor_from_file(scalar).shape().empty());
    ASSERT_NE(load_tensor_from_file(c.ctx, scalar), nullptr);
    // An F16 file through the ggml reader.
    const std::string half = write("half.bin", {1, 0, 1, 6}, "", 12);
    ggml_tensor* h = load_tensor_from_file(c.ctx, half);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, GGML_TYPE_F16);
}

TEST_F(TensorFile, HostReaderRefusesHostileFiles) {
    struct Case {
        std::string name;
        std::vector<int32_t> header;
        size_t data;
        size_t cut;
        std::string message;  // prefix; "invalid_argument:" marks that exception type
    };
    const std::vector<Case> cases = {
        {"cut_header", {2, 3, 0, 4, 2}, 32, 8, "incomplete tensor file header: "},
        {"cut_extents", {2, 3, 0, 4, 2}, 32, 14, "incomplete tensor file header: "},
        {"type_f16", {2, 3, 1, 4, 2}, 32, SIZE_MAX, "invalid_argument:tensor file type does not match"},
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
         "invalid_argument:Tensor shape element count overflows"},
        {"negative_extent", {2, 0, 0, 4, -2}, 32, SIZE_MAX, "invalid_argument:Tensor shape must be non-negative"},
    };
    for (const Case& c : cases) {
        const std::string path = write(c.name + ".bin", c.header, "", c.data, c.cut);
        const bool invalid_argument = c.message.rfind("invalid_argument:", 0) == 0;
        const std::string prefix = invalid_argument ? c.message.substr(17) : c.message;
        try {
            tavrin::load_tensor_from_file(path);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(invalid_argument) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << c.name << ": " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(invalid_argument) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(tavrin::load_tensor_from_file((dir_ / "missing.bin").string()), std::runtime_error);
}

TEST_F(TensorFile, GgmlReaderRefusesHostileFiles) {
    struct Case {
        std::string name;
        std::vector<int32_t> header;
        size_t data;
        size_t cut;
        std::string error;  // start of the logged error
    };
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
    Ctx c;
    for (const Case& k : cases) {
        g_errors.clear();
        const std::string path = write(k.name + ".bin", k.header, "", k.data, k.cut);
        EXPECT_EQ(load_tensor_from_file(c.ctx, path), nullptr) << k.name;
        ASSERT_FALSE(g_errors.empty()) << k.name;
        EXPECT_EQ(g_errors.back().rfind(k.error, 0), 0u) << k.name << ": " << g_errors.back();
    }
    g_errors.clear();
    EXPECT_EQ(load_tensor_from_file(c.ctx, (dir_ / "missing.bin").string()), nullptr);
    ASSERT_FALSE(g_errors.empty());
    EXPECT_EQ(g_errors.back().rfind("failed to open '", 0), 0u);

    // A file larger than the context's pool, or a context without data, is refused, not aborted.
    const std::string big = write("big.bin", {1, 0, 0, 1 << 18}, "", 1 << 20);
    Ctx small(64 * 1024);
    EXPECT_EQ(load_tensor_from_file(small.ctx, big), nullptr);
    Ctx meta(1 << 20, true);
    EXPECT_EQ(load_tensor_from_file(meta.ctx, big), nullptr);
}

// A FIFO or a directory named as a tensor file is refused at once, as a missing file is. Were a
// reader to wait in open() for a writer, the test opens the writing end itself so it fails instead of
// hanging.
TEST_F(TensorFile, BothReadersRefuseNonRegularFilesWithoutBlocking) {
    const std::string fifo = (dir_ / "fifo.bin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = (dir_ / "directory.bin").string();
    std::filesystem::create_directory(directory);
    for (const std::string& path : {fifo, directory}) {
        auto host = std::async(std::launch::async, [&path] {
            try {
                tavrin::load_tensor_from_file(path);
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            return std::string("no exception");
        });
        if (host.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << ": the host reader waited on a non-regular file";
            host.wait();
            ::close(fd);
        }
        EXPECT_EQ(host.get(), "failed to open tensor file: " + path);

        Ctx c;
        g_errors.clear();
        auto ggml = std::async(std::launch::async, [&] { return load_tensor_from_file(c.ctx, path); });
        if (ggml.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << ": the ggml reader waited on a non-regular file";
            ggml.wait();
            ::close(fd);
        }
        EXPECT_EQ(ggml.get(), nullptr);
        ASSERT_FALSE(g_errors.empty());
        EXPECT_EQ(g_errors.back().rfind("failed to open '", 0), 0u) << g_errors.back();
    }
}

TEST(GgmlTensorUtils, ArithmeticAndConcat) {
    Ctx c;
    ggml_tensor* a = f32_tensor(c.ctx, {2, 3});
    ggml_tensor* b = f32_tensor(c.ctx, {2, 5}, 100.0f);
    ggml_tensor* cat = ggml_ext_tensor_concat(c.ctx, a, b, 1);
    EXPECT_EQ(cat->ne[0], 2);
    EXPECT_EQ(cat->ne[1], 8);
    const float* d = static_cast<float*>(cat->data);
    EXPECT_EQ(d[5], 5.0f);
    EXPECT_EQ(d[6], 100.0f);
    EXPECT_EQ(d[15], 109.0f);

    ggml_tensor* x = f32_tensor(c.ctx, {4});  // 0 1 2 3
    EXPECT_FLOAT_EQ(ggml_ext_tensor_mean(x), 1.5f);
    ggml_ext_tensor_add_inplace(x, f32_tensor(c.ctx, {4}, 1.0f));  // 1 3 5 7
    ggml_ext_tensor_scale_inplace(x, 0.5f);                        // 0.5 1.5 2.5 3.5
    ggml_ext_tensor_clamp_inplace(x, 1.0f, 3.0f);                  // 1 1.5 2.5 3
    scale_to_minus1_1(x);                                          // 1 2 4 5
    scale_from_minus1_1(x);                                        // 1 1.5 2.5 3
    const float* xv = static_cast<float*>(x->data);
    EXPECT_EQ(std::vector<float>(xv, xv + 4), (std::vector<float>{1, 1.5f, 2.5f, 3}));

    ggml_tensor* v = vector_to_ggml_tensor(c.ctx, {1, 2, 3});
    EXPECT_EQ(v->ne[0], 3);
    ggml_tensor* vi = vector_to_ggml_tensor_i32(c.ctx, {4, 5});
    EXPECT_EQ(vi->type, GGML_TYPE_I32);
    EXPECT_EQ(static_cast<int*>(vi->data)[1], 5);
    EXPECT_EQ(ggml_ext_count_tensors(c.ctx), 7);

    EXPECT_EQ(arange(0, 1, 0.25f), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
    EXPECT_TRUE(arange(0, 1, 0).size() == 1);  // a step that cannot advance ends the list
    EXPECT_EQ(arange(1, 1e30f, 1e-30f).size(), 1u);
    EXPECT_TRUE(arange(1, 0, 1).empty());
}

TEST(GgmlTensorUtils, ImagesAndMask) {
    Ctx c;
    ggml_tensor* img = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 2, 1, 3);
    const float vals[] = {0.0f, 1.0f, 0.5f, -0.3f, 2.0f, NAN};  // channel planes
    std::memcpy(img->data, vals, sizeof(vals));
    uint8_t* bytes = ggml_tensor_to_tavrin_image(img, nullptr);
    // Pixel-interleaved, value * 255 truncated, clamped into 0..255.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), (std::vector<uint8_t>{0, 127, 255, 255, 0, 0}));
    std::free(bytes);

    uint8_t px[] = {0, 51, 255, 102, 204, 0};
    ggml_tensor* t = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, 2, 1, 3, 1);
    tavrin_image_to_ggml_tensor({2, 1, 3, px}, t, true);
    const float* tv = static_cast<float*>(t->data);
    EXPECT_FLOAT_EQ(tv[1], 0.4f);  // pixel 1, channel 0
    EXPECT_FLOAT_EQ(tv[2], 0.2f);  // pixel 0, channel 1
    uint8_t* rgb = ggml_tensor_to_tavrin_image(t, 0, false);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[3], 102);
    std::free(rgb);

    // The mask is sampled and rounded but never written: the caller's mask stays as it was.
    ggml_tensor* image = f32_tensor(c.ctx, {2, 1, 2});
    ggml_tensor* mask = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 2, 1);
    static_cast<float*>(mask->data)[0] = 0.4f;
    static_cast<float*>(mask->data)[1] = 0.6f;
    ggml_tensor* out = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 2, 1, 2);
    ggml_ext_tensor_apply_mask(image, mask, out, 0.5f);
    const float* o = static_cast<float*>(out->data);
    EXPECT_EQ(std::vector<float>(o, o + 4), (std::vector<float>{0, 0.5f, 2, 0.5f}));
    EXPECT_EQ(static_cast<float*>(mask->data)[0], 0.4f);
    EXPECT_EQ(static_cast<float*>(mask->data)[1], 0.6f);
}

TEST(GgmlTensorUtils, TimestepFormsAndRandomFill) {
    Ctx c;
    const std::vector<float> ts = {0.0f, 10.0f};
    const auto ref = timestep_embedding(ts, 6, 10000, true, 1.0f);
    ggml_tensor* e = new_timestep_embedding(c.ctx, ts, 6);
    EXPECT_EQ(e->ne[0], 6);
    EXPECT_EQ(e->ne[1], 2);
    EXPECT_EQ(std::vector<float>(static_cast<float*>(e->data), static_cast<float*>(e->data) + 12), ref);
    ggml_tensor* e2 = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 6, 2);
    set_timestep_embedding(ts, e2, 6);
    EXPECT_EQ(std::memcmp(e->data, e2->data, 48), 0);
    tavrin::Tensor<float> host;
    set_timestep_embedding(ts, &host, 6);
    EXPECT_EQ(host.shape(), (tavrin::Shape{6, 2}));
    EXPECT_EQ(host.values(), ref);
    tavrin::Tensor<float> flat(tavrin::Shape{12});
    set_timestep_embedding(ts, &flat, 6);
    EXPECT_EQ(flat.shape(), (tavrin::Shape{12}));

    class Fixed : public RNG {
    public:
        void manual_seed(uint64_t) override {}
        std::vector<float> randn(uint32_t n) override {
            std::vector<float> v(n);
            for (uint32_t i = 0; i < n; ++i)
                v[i] = 1.5f * static_cast<float>(i) - 2.25f;
            return v;
        }
        std::shared_ptr<RNG> clone() const override { return std::make_shared<Fixed>(); }
    };
    auto rng = std::make_shared<Fixed>();
    ggml_tensor* f = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_ext_im_set_randn_f32(f, rng);
    EXPECT_EQ(static_cast<float*>(f->data)[3], 2.25f);
    ggml_tensor* h = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F16, 4);
    ggml_ext_im_set_randn_f32(h, rng);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[0]), -2.25f);
    ggml_tensor* i8 = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 4);
    ggml_ext_im_set_randn_f32(i8, rng);
    EXPECT_EQ(static_cast<int8_t*>(i8->data)[3], 2);
}

TEST(GgmlTensorUtils, LayerSplitBlockIndex) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"model.diffusion_model.transformer_blocks.12.attn.qkv.weight", 12},
        {"double_blocks.3.img_mlp.0.weight", 3},
        {"model.layers.7.mlp", 7},
        {"input_blocks.1.1.transformer_blocks.0.attn1", -1},
        {"model.diffusion_model.middle_block.1.transformer_blocks.0", -1},
        {"blocks.x.weight", -1},
        {"myblocks.4.w", -1},
        {"blocks.5", 5},
        {"blocks.5x.w", -1},
        {"blocks.x.layers.2.w", 2},  // "blocks." fails, a later prefix still counts
        {"blocks.99999999999999999999.w", -1},
        {"", -1},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(tavrin::layer_split_tensor_block_index(name), want) << name;
}

TEST(GgmlTensorUtils, PrintAndDiff) {
    Ctx c;
    ggml_tensor* t = f32_tensor(c.ctx, {7});
    testing::internal::CaptureStdout();
    print_ggml_tensor(t, false, "x");
    const std::string out = testing::internal::GetCapturedStdout();
    // The first and last three indices of the 7: index 3 is skipped.
    EXPECT_EQ(out.rfind("x (f32): shape(7, 1, 1, 1)\n", 0), 0u) << out;
    EXPECT_NE(out.find("  [0, 0, 0, 2] = 2.000000\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[0, 0, 0, 3]"), std::string::npos) << out;
    EXPECT_NE(out.find("  [0, 0, 0, 6] = 6.000000\n"), std::string::npos) << out;

    // Differences above the gap are logged at warn level, one line each.
    std::vector<std::string> warnings;
    tavrin_set_log_callback(
        [](tavrin_log_level_t level, const char* text, void* data) {
            if (level == TAVRIN_LOG_WARN)
                static_cast<std::vector<std::string>*>(data)->emplace_back(text);
        },
        &warnings);
    ggml_tensor* u = f32_tensor(c.ctx, {7});
    static_cast<float*>(u->data)[4] += 0.5f;
    static_cast<float*>(u->data)[5] += 0.05f;
    ggml_ext_tensor_diff(t, u, 0.1f);
    tavrin_set_log_callback(nullptr, nullptr);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[0, 0, 0, 4] 4.000000 4.500000", 0), 0u) << warnings[0];

    int64_t visited = 0;
    ggml_ext_tensor_iter(f32_tensor(c.ctx, {2, 3, 2}), [&](ggml_tensor*, int64_t i0, int64_t i1, int64_t i2, int64_t) {
        EXPECT_EQ(i0 + 2 * i1 + 6 * i2, visited);  // i0 innermost
        ++visited;
    });
    EXPECT_EQ(visited, 12);
}
