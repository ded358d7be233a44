// Importance-matrix collection: sums of squared activations per weight column from real ggml
// product nodes, the legacy file round trip, and the faults a bad product or a bad file must not
// turn into a lost process or a half-loaded collector.
#include "runtime/imatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/ggml_context.h"
#include "common/temp_dir.h"
#include "core/backend/ggml_extend_backend.h"
#include "fixture_json.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"

namespace {

namespace fs = std::filesystem;

// A ggml context with tensor data in host memory.
struct HostContext {
    ggml_context_ptr owner = tavrin_test::make_ggml_context(16 * 1024 * 1024);
    ggml_context* ctx = owner.get();
    ggml_tensor* f32(std::initializer_list<int64_t> ne, const std::vector<float>& values, const char* name) {
        const std::vector<int64_t> dims(ne);
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(dims.size()), dims.data());
        if (!values.empty()) {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        ggml_set_name(t, name);
        return t;
    }
};

// A product node of weight `w` (3 columns) and activations `rows` x 3.
ggml_tensor* product(HostContext& h, const char* weight, const std::vector<float>& rows) {
    ggml_tensor* w = h.f32({3, 4}, {}, weight);
    ggml_tensor* a = h.f32({3, static_cast<int64_t>(rows.size() / 3)}, rows, "activations");
    return ggml_mul_mat(h.ctx, w, a);
}

std::vector<uint8_t> int32_bytes(std::initializer_list<int32_t> values) {
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), p, p + 4);
    }
    return out;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> read_saved_values(const fs::path& path, std::string* name, int32_t* ncall) {
    std::ifstream in(path, std::ios::binary);
    int32_t n = 0;
    int32_t len = 0;
    int32_t nval = 0;
    in.read(reinterpret_cast<char*>(&n), 4);
    in.read(reinterpret_cast<char*>(&len), 4);
    name->resize(static_cast<size_t>(len));
    in.read(name->data(), len);
    in.read(reinterpret_cast<char*>(ncall), 4);
    in.read(reinterpret_cast<char*>(&nval), 4);
    std::vector<float> values(static_cast<size_t>(nval));
    in.read(reinterpret_cast<char*>(values.data()), nval * 4);
    return values;
}

class IMatrix : public ::testing::Test {
protected:
    tavrin_test::TempDir temp{"imatrix"};
    fs::path dir = temp.path();
    IMatrixCollector collector;
};

// Activations [1 2 3; 4 5 6]: sums of squares 17, 29, 45 over two rows; the file stores the
// means times the call count, 8.5, 14.5, 22.5.
TEST_F(IMatrix, WorkedExampleCollectsAndSaves) {
    HostContext h;
    ggml_tensor* t = product(h, "model.diffusion_model.out.weight", {1, 2, 3, 4, 5, 6});
    EXPECT_TRUE(collector.collect_imatrix(t, true, nullptr));
    EXPECT_TRUE(collector.collect_imatrix(t, false, nullptr));
    const auto stats = collector.snapshot().at("model.diffusion_model.out.weight");
    EXPECT_EQ(stats.values, (std::vector<float>{17, 29, 45}));
    EXPECT_EQ(stats.counts, (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(stats.ncall, 1);

    ASSERT_TRUE(collector.save_imatrix((dir / "base").string(), 10));
    EXPECT_FALSE(fs::exists(dir / "base"));
    std::string name;
    int32_t ncall = 0;
    EXPECT_EQ(read_saved_values(dir / "base.at_10", &name, &ncall), (std::vector<float>{8.5f, 14.5f, 22.5f}));
    EXPECT_EQ(name, "model.diffusion_model.out.weight");
    EXPECT_EQ(ncall, 1);
    EXPECT_EQ(fs::file_size(dir / "base.at_10"), 4u + 4 + name.size() + 4 + 4 + 12 + 4);  // with the 0 trailer
}

// The program's own CPU linear product is collected like ggml's: same statistics under the
// weight's name.
TEST_F(IMatrix, OwnCpuLinearProductsAreCollected) {
    HostContext h;
    ggml_tensor* w = h.f32({3, 4}, {}, "model.diffusion_model.proj.weight");
    ggml_tensor* a = h.f32({3, 2}, {1, 2, 3, 4, 5, 6}, "activations");
    ggml_tensor* t = ggml_tavrin_cpu_linear(h.ctx, a, w, nullptr);
    EXPECT_TRUE(collector.collect_imatrix(t, true, nullptr));
    EXPECT_TRUE(collector.collect_imatrix(t, false, nullptr));
    const auto stats = collector.snapshot().at("model.diffusion_model.proj.weight");
    EXPECT_EQ(stats.values, (std::vector<float>{17, 29, 45}));
    EXPECT_EQ(stats.counts, (std::vector<int32_t>{2, 2, 2}));
    // Other custom operations are not products.
    EXPECT_FALSE(collector.collect_imatrix(
        ggml_tavrin_cpu_conv_2d(h.ctx, h.f32({4, 4, 3, 1}, {}, "x"), h.f32({1, 1, 3, 2}, {}, "model.k.weight"), nullptr,
                                1, 1, 0, 0, 1, 1),
        true, nullptr));
}

// Only products with a diffusion-model or text-encoder weight are asked for; other nodes and
// autoencoder weights are not. A "#" name collects under the part between the first two "#".
TEST_F(IMatrix, AskPhaseSelectsTheCollectedWeights) {
    HostContext h;
    EXPECT_TRUE(collector.collect_imatrix(product(h, "text_encoders.clip.fc1.weight", {1, 1, 1}), true, nullptr));
    EXPECT_TRUE(collector.collect_imatrix(product(h, "cond_stage_model.proj.weight", {1, 1, 1}), true, nullptr));
    EXPECT_FALSE(collector.collect_imatrix(product(h, "first_stage_model.conv.weight", {1, 1, 1}), true, nullptr));
    ggml_tensor* sum = ggml_add(h.ctx, h.f32({3}, {}, "a"), h.f32({3}, {}, "b"));
    EXPECT_FALSE(collector.collect_imatrix(sum, true, nullptr));
    EXPECT_FALSE(collector.collect_imatrix(nullptr, true, nullptr));
    EXPECT_EQ(IMatrixCollector::weight_name("prefix#model.x.weight#suffix"), "model.x.weight");
    EXPECT_EQ(IMatrixCollector::weight_name("prefix#model.x.weight"), "model.x.weight");
    EXPECT_EQ(IMatrixCollector::weight_name("model.y.weight"), "model.y.weight");
}

// A non-finite activation is skipped (its column's count does not grow); a product whose width
// disagrees with its entry, or whose sums overflow, is logged and left out: the process goes on
// and the entry keeps its earlier values.
TEST_F(IMatrix, BadProductsAreSkippedNotFatal) {
    HostContext h;
    const float inf = std::numeric_limits<float>::infinity();
    collector.collect_imatrix(product(h, "model.a.weight", {1, inf, 3}), false, nullptr);
    auto a = collector.snapshot().at("model.a.weight");
    EXPECT_EQ(a.values, (std::vector<float>{1, 0, 9}));
    EXPECT_EQ(a.counts, (std::vector<int32_t>{1, 0, 1}));

    LogCapture log;
    ggml_tensor* wide = ggml_mul_mat(h.ctx, h.f32({4, 2}, {}, "model.a.weight"), h.f32({4, 1}, {1, 1, 1, 1}, "x"));
    collector.collect_imatrix(wide, false, nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "inconsistent size for model.a.weight (3 vs 4)"));
    collector.collect_imatrix(product(h, "model.a.weight", {1e30f, 1, 1}), false, nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "detected in model.a.weight"));
    a = collector.snapshot().at("model.a.weight");
    EXPECT_EQ(a.values, (std::vector<float>{1, 0, 9}));
    EXPECT_EQ(a.ncall, 1);
}

// Expert products collect per expert, expert-major: expert e's slice starts at e x columns. An
// expert id outside the experts leaves the node out.
TEST_F(IMatrix, ExpertProductsCollectPerExpert) {
    HostContext h;
    ggml_tensor* experts = h.f32({3, 4, 2}, {}, "model.moe.experts");
    ggml_tensor* act = h.f32({3, 1, 2}, {1, 2, 3, 4, 5, 6}, "act");  // token 0: 1 2 3, token 1: 4 5 6
    ggml_tensor* ids = ggml_new_tensor_2d(h.ctx, GGML_TYPE_I32, 1, 2);
    const int32_t chosen[] = {1, 0};  // token 0 -> expert 1, token 1 -> expert 0
    std::memcpy(ids->data, chosen, sizeof chosen);
    ggml_tensor* t = ggml_mul_mat_id(h.ctx, experts, act, ids);
    EXPECT_TRUE(collector.collect_imatrix(t, true, nullptr));
    collector.collect_imatrix(t, false, nullptr);
    const auto stats = collector.snapshot().at("model.moe.experts");
    EXPECT_EQ(stats.values, (std::vector<float>{16, 25, 36, 1, 4, 9}));
    EXPECT_EQ(stats.counts, (std::vector<int32_t>{1, 1, 1, 1, 1, 1}));

    const int32_t bad[] = {7, 0};
    std::memcpy(ids->data, bad, sizeof bad);
    LogCapture log;
    collector.collect_imatrix(t, false, nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "expert id 7"));
    EXPECT_EQ(collector.snapshot().at("model.moe.experts").ncall, 1);
}

// Entries without data are left out of the file with their warnings.
TEST_F(IMatrix, SaveSkipsEntriesWithoutFullData) {
    HostContext h;
    const float inf = std::numeric_limits<float>::infinity();
    collector.collect_imatrix(product(h, "model.partial.weight", {1, inf, 1}), false, nullptr);
    collector.collect_imatrix(product(h, "model.full.weight", {1, 2, 3}), false, nullptr);
    LogCapture log;
    ASSERT_TRUE(collector.save_imatrix((dir / "out").string(), -1));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "has partial data (66.67%) - skipping"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "storing only 1 out of 2 entries"));
    std::string name;
    int32_t ncall = 0;
    read_saved_values(dir / "out", &name, &ncall);
    EXPECT_EQ(name, "model.full.weight");
    // A save that cannot be written says so.
    EXPECT_FALSE(collector.save_imatrix((dir / "missing" / "out").string(), -1));
}

// Loading a file twice doubles values, counts and calls, so the means stay.
TEST_F(IMatrix, LoadAddsAndKeepsTheMeans) {
    HostContext h;
    collector.collect_imatrix(product(h, "model.a.weight", {1, 2, 3, 4, 5, 6}), false, nullptr);
    ASSERT_TRUE(collector.save_imatrix((dir / "m").string(), -1));
    IMatrixCollector fresh;
    ASSERT_TRUE(fresh.load_imatrix((dir / "m").string().c_str()));
    ASSERT_TRUE(fresh.load_imatrix((dir / "m").string().c_str()));
    const auto s = fresh.snapshot().at("model.a.weight");
    EXPECT_EQ(s.values, (std::vector<float>{17, 29, 45}));  // 2 x (sum / 2 x 1)
    EXPECT_EQ(s.counts, (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(s.ncall, 2);
}

// A file written by an independent script (tools/fixtures/make_imatrix_fixtures.py) loads as its
// call counts and values say, and saving it again gives the same bytes.
TEST_F(IMatrix, ReadsAndWritesTheLegacyLayoutOfAnotherWriter) {
    const fs::path fixture = fs::path(TAVRIN_FIXTURE_DIR) / "runtime" / "imatrix" / "two_entries.dat";
    ASSERT_TRUE(collector.load_imatrix(fixture.string().c_str()));
    const auto stats = collector.snapshot();
    ASSERT_EQ(stats.size(), 2u);
    const IMatrixStats& a = stats.at("model.diffusion_model.a.weight");
    EXPECT_EQ(a.values, (std::vector<float>{1.5f, 2.0f, 0.25f}));
    EXPECT_EQ(a.counts, (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(a.ncall, 2);
    const IMatrixStats& b = stats.at("text_encoders.t5.b.weight");
    EXPECT_EQ(b.values, (std::vector<float>{4.0f, 8.0f}));
    EXPECT_EQ(b.ncall, 1);

    ASSERT_TRUE(collector.save_imatrix((dir / "again.dat").string(), -1));
    auto bytes_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes_of(dir / "again.dat"), bytes_of(fixture));
}

// A file that fails to read changes nothing: not the entries collected before, not those it read
// before the fault. Every length is checked against the bytes that are there.
TEST_F(IMatrix, FailedLoadsLeaveTheCollectorUnchanged) {
    HostContext h;
    collector.collect_imatrix(product(h, "model.kept.weight", {1, 2, 3}), false, nullptr);
    const auto before = collector.snapshot();

    std::vector<uint8_t> good_entry = int32_bytes({1});
    good_entry.push_back('a');
    const auto tail = int32_bytes({1, 1});
    good_entry.insert(good_entry.end(), tail.begin(), tail.end());
    const float one = 1.0f;
    good_entry.insert(good_entry.end(), reinterpret_cast<const uint8_t*>(&one),
                      reinterpret_cast<const uint8_t*>(&one) + 4);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"no entries", int32_bytes({0}), "no data in file"});
    cases.push_back({"empty file", {}, "no data in file"});
    {
        auto b = int32_bytes({2});
        b.insert(b.end(), good_entry.begin(), good_entry.end());
        auto more = int32_bytes({1});
        b.insert(b.end(), more.begin(), more.end());
        b.push_back('b');
        auto counts = int32_bytes({1, 3});
        b.insert(b.end(), counts.begin(), counts.end());
        b.insert(b.end(), 4, 0);  // one of three values
        cases.push_back({"truncated values", b, "failed reading data for entry 1"});
    }
    {
        auto b = int32_bytes({1, 1 << 30});
        cases.push_back({"name longer than the file", b, "failed reading name for entry 1"});
    }
    {
        auto b = int32_bytes({1, -5});
        cases.push_back({"negative name length", b, "failed reading name for entry 1"});
    }
    {
        auto b = int32_bytes({1, 1});
        b.push_back('c');
        auto counts = int32_bytes({1, -2});
        b.insert(b.end(), counts.begin(), counts.end());
        cases.push_back({"negative value count", b, "failed reading number of values"});
    }
    {
        auto b = int32_bytes({1, 17});
        b.insert(b.end(), {'m', 'o', 'd', 'e', 'l', '.', 'k', 'e', 'p', 't', '.', 'w', 'e', 'i', 'g', 'h', 't'});
        auto counts = int32_bytes({1, 2});
        b.insert(b.end(), counts.begin(), counts.end());
        b.insert(b.end(), 8, 0);
        cases.push_back({"repeated entry of another width", b, "inconsistent size for a repeated entry (3 vs 2)"});
    }
    {
        auto b = int32_bytes({1, 1});
        b.push_back('d');
        auto counts = int32_bytes({-3, 1, 0});
        b.insert(b.end(), counts.begin(), counts.end());
        cases.push_back({"negative call count", b, "negative call count -3 for entry 0"});
    }
    {
        // Two entries of one name whose call counts together pass the int32 range.
        auto b = int32_bytes({2});
        for (int k = 0; k < 2; ++k) {
            auto head = int32_bytes({1});
            b.insert(b.end(), head.begin(), head.end());
            b.push_back('e');
            auto counts = int32_bytes({0x7fffff00, 1, 0});
            b.insert(b.end(), counts.begin(), counts.end());
        }
        cases.push_back({"call counts past int32", b, "call counts of e in"});
    }
    for (const Case& c : cases) {
        const fs::path path = dir / "bad";
        write_bytes(path, c.bytes);
        LogCapture log;
        EXPECT_FALSE(collector.load_imatrix(path.string().c_str())) << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what;
        const auto after = collector.snapshot();
        ASSERT_EQ(after.size(), before.size()) << c.what;
        EXPECT_EQ(after.at("model.kept.weight").values, before.at("model.kept.weight").values) << c.what;
    }
    EXPECT_FALSE(collector.load_imatrix((dir / "absent").string().c_str()));
    EXPECT_FALSE(collector.load_imatrix(dir.string().c_str()));  // a directory
}

// Installed as the backend evaluation callback, the collector sees the products of a real graph
// computed on the CPU backend.
TEST_F(IMatrix, CollectsThroughTheBackendEvaluationCallback) {
    ggml_context_ptr owner = tavrin_test::make_ggml_context(ggml_tensor_overhead() * 8 + ggml_graph_overhead(), true);
    ggml_context* ctx = owner.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_set_name(w, "model.diffusion_model.proj.weight");
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    ggml_set_name(x, "x");
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_ptr cpu_owner(ggml_backend_cpu_init());
    ggml_backend_t cpu = cpu_owner.get();
    ggml_backend_cpu_set_n_threads(cpu, 1);  // no ggml worker threads (this test has a TSan variant)
    ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(ctx, cpu));
    const float wv[] = {1, 0, 0, 1};
    const float xv[] = {1, -2, 3, 0.5f, -1, 2};
    ggml_backend_tensor_set(w, wv, 0, sizeof wv);
    ggml_backend_tensor_set(x, xv, 0, sizeof xv);

    get_imatrix_collector()->clear();
    enable_imatrix_collection();
    ASSERT_EQ(tavrin_backend_graph_compute_with_eval_callback(cpu, gf, tavrin_get_backend_eval_callback(),
                                                              tavrin_get_backend_eval_callback_data()),
              GGML_STATUS_SUCCESS);
    disable_imatrix_collection();
    EXPECT_EQ(tavrin_get_backend_eval_callback(), nullptr);
    const std::vector<float> values = get_imatrix_collector()->get_values("model.diffusion_model.proj.weight");
    EXPECT_EQ(values, (std::vector<float>{1 + 9 + 1, 4 + 0.25f + 4}));

    // The C entry points: a save the caller can see fail, and a round trip that keeps the means
    // (three rows, one call: the file holds sum / 3).
    const std::string file = (dir / "collected.dat").string();
    ASSERT_TRUE(save_imatrix(file.c_str()));
    EXPECT_FALSE(save_imatrix((dir / "missing" / "collected.dat").string().c_str()));
    EXPECT_FALSE(save_imatrix(nullptr));
    EXPECT_FALSE(fs::exists(".tmp"));
    get_imatrix_collector()->clear();
    ASSERT_TRUE(load_imatrix(file.c_str()));
    const auto loaded = get_imatrix_collector()->snapshot().at("model.diffusion_model.proj.weight");
    EXPECT_FLOAT_EQ(loaded.values[0], 11.0f / 3.0f);
    EXPECT_FLOAT_EQ(loaded.values[1], 8.25f / 3.0f);
    EXPECT_EQ(loaded.counts, (std::vector<int32_t>{1, 1}));
    get_imatrix_collector()->clear();
}

}  // namespace
