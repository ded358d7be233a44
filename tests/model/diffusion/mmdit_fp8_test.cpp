// The MMDiT on one-byte float weights: the tiny SD3 network of tools/fixtures/make_fp8_fixtures.py,
// its Linear weights stored as F8_E4M3 or F8_E5M2 (plain, with 1- or N-value weight scales, in the
// older scaled layout with its marker), written from its manifest and read by the model manager as
// the engine reads a model, against diffusers on the dequantised weights. On a runner that computes
// on the CPU alone the weights stay one byte a value; on a loopback RPC device they widen to BF16
// when loaded, the cost is logged, and a widened weight larger than the device's budget is refused
// before anything is placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "ggml-tavrin-types.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/mmdit.h"
#include "core/base/log.h"
#include "model_manager.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

const std::string kPrefix = "model.diffusion_model";

struct Fp8Network {
    test::TempFolder dir;
    std::string file;
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    std::unique_ptr<MMDiTRunner> runner;
    std::map<std::string, ggml_tensor*> params;

    Fp8Network(const std::string& kind, const std::string& form) {
        file = dir.path("fp8." + kind + "." + form + ".safetensors");
        test::write_random_model(test::diffusion_fixture("fp8." + kind + "." + form + ".manifest.json.gz"), file);
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file_and_convert_name(file, "", VERSION_SD3));
        EXPECT_TRUE(manager->set_loader(loader));
        manager->n_threads = 2;
    }
    ~Fp8Network() {
        if (!params.empty()) {
            EXPECT_TRUE(manager->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
        }
    }

    // The runner on `backend`, its weights kept in RAM (the CPU) and registered with the manager.
    bool build(ggml_backend_t backend, ggml_backend_t params_backend) {
        runner = std::make_unique<MMDiTRunner>(backend, manager->loader.catalog(), kPrefix, manager);
        if (!runner->init_ok()) {
            return false;
        }
        std::map<std::string, ggml_tensor*> all;
        runner->get_param_tensors(all, kPrefix);
        if (!manager->register_param_tensors(COMPONENT_DIFFUSION, all, ModelManager::RESIDENCY_RESIDENT, backend,
                                             params_backend)) {
            return false;
        }
        params = all;
        return manager->validate_registered_tensors();
    }

    tavrin::Tensor<float> run(const FixtureFile& io) {
        const tavrin::Tensor<float> x = host_tensor(io.get("x")), t = host_tensor(io.get("t")),
                                    ctx = host_tensor(io.get("context")), y = host_tensor(io.get("y"));
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &ctx;
        p.y = &y;
        p.extra = MMDiTExtra{};
        return runner->compute(2, p);
    }

    // The stored records of the file's FP8 weights.
    std::vector<TensorStorage> fp8_records() const {
        std::vector<TensorStorage> out;
        for (const auto& [name, ts] : manager->loader.catalog()) {
            if ((ts.type == GGML_TYPE_F8_E4M3 || ts.type == GGML_TYPE_F8_E5M2) && ts.nbytes() > 0) {
                out.push_back(ts);
            }
        }
        return out;
    }
};

// The 64-bit FNV-1a hash of the FP8 bytes of the written file, in name order: the bytes PyTorch
// rounded the manifest's values to (the fixture's "fp8_hash", four 16-bit halves, low first).
bool same_fp8_bytes(const Fp8Network& n, const test::FixtureTensor& want) {
    uint64_t h = 0xCBF29CE484222325ull;
    std::ifstream in(n.file, std::ios::binary);
    for (const TensorStorage& ts : n.fp8_records()) {
        std::vector<uint8_t> bytes(ts.nbytes());
        in.seekg(static_cast<std::streamoff>(ts.offset));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        for (uint8_t b : bytes) {
            h = (h ^ b) * 0x100000001B3ull;
        }
    }
    uint64_t w = 0;
    for (int i = 0; i < 4; ++i) {
        w |= static_cast<uint64_t>(want.values.at(i)) << (16 * i);
    }
    return in.good() && h == w;
}

// Largest difference against the reference, as a fraction of the reference's range.
double error_of_range(const tavrin::Tensor<float>& got, const std::vector<float>& want) {
    float lo = want.at(0), hi = want.at(0);
    for (float v : want) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return test::agreement(got.values(), want).max_abs / std::max(hi - lo, 1e-30f);
}

struct Form {
    const char* kind;
    const char* form;
};
const Form kForms[] = {{"e4m3", "plain"}, {"e4m3", "scaled"}, {"e4m3", "old"},
                       {"e5m2", "plain"}, {"e5m2", "scaled"}, {"e5m2", "old"}};

// CPU-only runner: every Linear weight is kept as the file's bytes (an I8 tensor marked with the
// kind, one byte a value), the scales of either layout are applied, and the output is diffusers'
// on the dequantised weights.
TEST(MMDiTFp8, KeptOneByteAValueOnTheCpuAndMatchesDiffusers) {
    const FixtureFile io("model/diffusion/fp8.io.safetensors");
    for (const Form& f : kForms) {
        const std::string key = std::string(f.kind) + "." + f.form;
        SCOPED_TRACE(key);
        Fp8Network n(f.kind, f.form);
        ASSERT_TRUE(same_fp8_bytes(n, io.get(key + ":fp8_hash"))) << "the writer's FP8 rounding is not PyTorch's";
        tavrin_test::LogCapture log;
        ASSERT_TRUE(n.build(test::cpu_backend(), test::cpu_backend())) << log.dump();

        // Resident weight bytes: one per FP8 value, every Linear weight of the file.
        const std::vector<TensorStorage> records = n.fp8_records();
        size_t fp8_values = 0, fp8_resident = 0;
        for (const TensorStorage& ts : records) {
            auto it = n.params.find(ts.name);
            ASSERT_NE(it, n.params.end()) << ts.name;
            EXPECT_EQ(it->second->type, GGML_TYPE_I8) << ts.name;
            EXPECT_EQ(tavrin_tensor_type(it->second), ts.type) << ts.name;
            fp8_values += static_cast<size_t>(ts.ne[0] * ts.ne[1] * ts.ne[2] * ts.ne[3] * ts.ne[4]);
            fp8_resident += ggml_nbytes(it->second);
        }
        EXPECT_GE(records.size(), 20u);
        EXPECT_EQ(fp8_resident, fp8_values);

        const tavrin::Tensor<float> out = n.run(io);
        ASSERT_FALSE(out.empty()) << log.dump();
        const test::FixtureTensor want = io.get(key + ":out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        // Exact weights and F32 activations; what remains is the network's own distance from
        // diffusers' float32 (ggml's GELU reads its input through a half-precision table, the
        // sinusoids of t = 800): the MMDiT tests on F32 weights show 1.4e-4 to 1.8e-4 of the range.
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(error_of_range(out, want.values), 3e-4);
        EXPECT_LT(a.nmse, 1e-7);
    }
}

// On a loopback RPC device (a device that is not the CPU backend) the runner cannot run one-byte
// weights: they widen to BF16 (F32 for the layers kept in F32) when loaded, the manager logs the
// cost, and the output still matches diffusers (BF16 weights hold FP8 values exactly, but ggml's
// BF16 product rounds the activations to BF16: about 1.4e-3 of the range, 3e-6 normalised).
TEST(MMDiTFp8, WidenedOnAnRpcDeviceWithTheCostLogged) {
    const FixtureFile io("model/diffusion/fp8.io.safetensors");
    ggml_backend_ptr rpc = rpc_backend(0);
    ASSERT_TRUE(rpc);
    for (const Form& f : {Form{"e4m3", "scaled"}, Form{"e5m2", "old"}}) {
        const std::string key = std::string(f.kind) + "." + f.form;
        SCOPED_TRACE(key);
        Fp8Network n(f.kind, f.form);
        tavrin_test::LogCapture log;
        ASSERT_TRUE(n.build(rpc.get(), test::cpu_backend())) << log.dump();
        size_t values = 0;
        for (const TensorStorage& ts : n.fp8_records()) {
            const ggml_tensor* t = n.params.at(ts.name);
            EXPECT_TRUE(t->type == GGML_TYPE_BF16 || t->type == GGML_TYPE_F32) << ts.name;
            EXPECT_EQ(tavrin_tensor_type(t), t->type) << ts.name;
            values += ggml_nelements(t);
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "FP8 weights widened to bf16/f32 at load for RPC")) << log.dump();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, tavrin_format("%.2f MB in the files", values / 1048576.0)))
            << log.dump();

        const tavrin::Tensor<float> out = n.run(io);
        ASSERT_FALSE(out.empty()) << log.dump();
        const std::vector<float>& want = io.get(key + ":out").values;
        EXPECT_LT(error_of_range(out, want), 3e-3);
        EXPECT_LT(test::agreement(out.values(), want).nmse, 1e-5);
    }
}

// A widened weight larger than the device's weight budget is refused when the weights are
// registered, naming it; nothing of the network is registered or loaded, and the process goes on.
TEST(MMDiTFp8, WidenedWeightPastTheBudgetIsRefused) {
    ggml_backend_ptr rpc = rpc_backend(0);
    ASSERT_TRUE(rpc);
    Fp8Network n("e4m3", "plain");
    n.manager->set_weight_budget(rpc.get(), 4096);  // the 32 x 192 modulation weights need 12 KiB in BF16
    tavrin_test::LogCapture log;
    EXPECT_FALSE(n.build(rpc.get(), test::cpu_backend()));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "FP8 weight 'model.diffusion_model.")) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "more than the 0.00 MB budget of RPC")) << log.dump();
    EXPECT_TRUE(n.manager->tensor_names().empty());
    EXPECT_EQ(n.manager->registered_params_size({COMPONENT_DIFFUSION}), 0u);
}

// A runner whose weights were made for the CPU backend alone (one byte a value) refuses to be split
// onto another device afterwards, and keeps computing on the CPU.
TEST(MMDiTFp8, CpuOnlyWeightsAreNotSplitOntoAnotherDevice) {
    const FixtureFile io("model/diffusion/fp8.io.safetensors");
    ggml_backend_ptr rpc = rpc_backend(0);
    ASSERT_TRUE(rpc);
    Fp8Network n("e5m2", "scaled");
    ASSERT_TRUE(n.build(test::cpu_backend(), test::cpu_backend()));
    const tavrin::Tensor<float> before = n.run(io);
    ASSERT_FALSE(before.empty());
    tavrin_test::LogCapture log;
    EXPECT_FALSE(n.runner->set_runtime_backends({rpc.get()}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "is kept as f8_e5m2 for the CPU backend alone")) << log.dump();
    EXPECT_TRUE(n.runner->get_runtime_backends().empty());
    EXPECT_TRUE(n.runner->get_context(nullptr).cpu_gemm);
    EXPECT_TRUE(same_bits(n.run(io), before));
    // Another CPU backend is no other device.
    ggml_backend_ptr cpu2 = cpu_backend();
    EXPECT_TRUE(n.runner->set_runtime_backends({cpu2.get()}));
}

}  // namespace
