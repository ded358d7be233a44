// The engine's Z-Image row: the LLM conditioner (no vision tower) beside the Z-Image transformer, and
// the checkpoints it refuses before the text encoder is made. The catalogs are names and shapes (a
// reduced transformer's own parameter list, in the original names or as the name conversion leaves
// a diffusers file's; the committed tiny 36-layer Qwen3 encoder); building a runner only creates
// its parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/z_image.h"
#include "model/diffusion/z_image_l2p.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

TensorStorage storage(const std::string& name, const ggml_tensor* t) {
    TensorStorage ts;
    ts.name = name;
    ts.type = GGML_TYPE_F32;
    ts.n_dims = ggml_n_dims(t);
    for (int d = 0; d < 4; ++d) {
        ts.ne[d] = t->ne[d];
    }
    return ts;
}

// A reduced Z-Image transformer (two heads of 128, `layers` joint layers, one refiner of each kind,
// caption width 64) under its original names; with `diffusers`, the attention weights as a diffusers
// file stores them (to_q, to_k, to_v, to_out.0, norm_q, norm_k) after the version's name conversion,
// which places the blocks its table holds (joint layers 0 .. 29) and leaves the others' names.
void add_transformer(TensorStorageMap& catalog, int64_t layers, bool diffusers, int64_t head_dim = 128) {
    tavrin::z_image::ZImageConfig p;
    p.hidden_size = 256;
    p.head_dim = 128;
    p.num_heads = 2;
    p.num_kv_heads = 2;
    p.num_layers = layers;
    p.num_refiner_layers = 1;
    p.cap_feat_dim = 64;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::z_image::ZImageRunner runner(cpu.get(), TensorStorageMap{}, kPrefix, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    for (const auto& [name, t] : params) {
        TensorStorage ts = storage(name, t);
        if (ts.n_dims == 1 && ts.ne[0] == 128) {
            ts.ne[0] = head_dim;  // q and k norms
        }
        const size_t fused = name.rfind(".attention.qkv.weight");
        if (!diffusers || fused == std::string::npos) {
            catalog.insert({name, ts});
            continue;
        }
        const std::string head = name.substr(0, fused) + ".attention.";
        ts.ne[1] = 256;
        for (const char* piece : {"to_q.weight", "to_k.weight", "to_v.weight"}) {
            ts.name = convert_tensor_name(head + piece, VERSION_Z_IMAGE);
            catalog.insert({ts.name, ts});
        }
    }
}

void add_llm(TensorStorageMap& catalog) {
    tavrin_test::add_converted_file(catalog, "conditioning/llm/qwen3_klein.safetensors", VERSION_Z_IMAGE);
}

using Built = tavrin_test::BuiltRow;

Built build(const TensorStorageMap& catalog, TavrinVersion version = VERSION_Z_IMAGE) {
    return tavrin_test::build_row(version, catalog);
}

TEST(ZImageRow, BuildsTheLLMConditionerAndTheTransformer) {
    for (bool diffusers : {false, true}) {
        SCOPED_TRACE(diffusers ? "diffusers names" : "original names");
        TensorStorageMap catalog;
        add_transformer(catalog, 2, diffusers);
        add_llm(catalog);
        LogCapture log;
        const Built b = build(catalog);
        ASSERT_TRUE(b.ok) << log.dump();
        auto* runner = dynamic_cast<tavrin::z_image::ZImageRunner*>(b.runners.diffusion.get());
        ASSERT_NE(runner, nullptr);
        // The key/value heads of the diffusers pieces are those of the fused weight.
        EXPECT_EQ(runner->config.num_kv_heads, 2);
        EXPECT_EQ(runner->config.cap_feat_dim, 64);
        auto* llm = dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get());
        ASSERT_NE(llm, nullptr);
        EXPECT_TRUE(
            log.has(TAVRIN_LOG_INFO,
                    "Z-Image: LLM conditioner, Z-Image transformer (2 joint layers, 1 refiner layers, 2/2 heads)"))
            << log.dump();
    }
}

// The pixel-space form: the L2P network (its own parameter list, two heads of 128, one joint layer,
// one refiner of each kind) beside the same conditioner.
TEST(ZImageRow, BuildsTheL2PNetworkForThePixelSpaceVersion) {
    tavrin::z_image::ZImageConfig p;
    p.patch_size = 16;
    p.in_channels = p.out_channels = 3;
    p.hidden_size = 256;
    p.num_heads = p.num_kv_heads = 2;
    p.num_layers = 1;
    p.num_refiner_layers = 1;
    p.cap_feat_dim = 64;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::z_image_l2p::ZImageL2PRunner source(cpu.get(), TensorStorageMap{}, kPrefix, p);
    ASSERT_TRUE(source.init_ok()) << source.init_error();
    std::map<std::string, ggml_tensor*> params;
    source.get_param_tensors(params, kPrefix);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        catalog.insert({name, storage(name, t)});
    }
    add_llm(catalog);
    LogCapture log;
    const Built b = build(catalog, VERSION_Z_IMAGE_L2P);
    ASSERT_TRUE(b.ok) << log.dump();
    auto* runner = dynamic_cast<tavrin::z_image_l2p::ZImageL2PRunner*>(b.runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.patch_size, 16);
    EXPECT_EQ(runner->config.num_layers, 1);
    EXPECT_NE(dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get()), nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Z-Image L2P transformer (1 joint layers")) << log.dump();
}

TEST(ZImageRow, RefusedCheckpoints) {
    struct Case {
        const char* what;
        int64_t layers;
        bool diffusers, llm;
        int64_t head_dim;
        TavrinVersion version;
        const char* message;
    } cases[] = {
        // The transformer is checked before the text encoder is made.
        {"heads of 64", 2, false, false, 64, VERSION_Z_IMAGE,
         "model.diffusion_model.layers.0.attention.q_norm.weight gives heads of 64"},
        {"no text encoder", 2, false, false, 128, VERSION_Z_IMAGE, "the model files hold no LLM text encoder weights"},
        // A diffusers file with more joint layers than the name table covers keeps its unconverted
        // names past layer 29: the missing fused weight is named instead of loading half a model.
        {"diffusers file with 31 joint layers", 31, true, true, 128, VERSION_Z_IMAGE,
         "weights: model.diffusion_model.layers.30.attention"},
        // The L2P row reads the Z-Image embedder (64 inputs) as patches of 5, which its local
        // decoder cannot line up with.
        {"a Z-Image file under the L2P version", 2, false, true, 128, VERSION_Z_IMAGE_L2P,
         "model.diffusion_model.x_embedder.weight is 64 wide, which gives patches of 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, c.layers, c.diffusers, c.head_dim);
        if (c.llm) {
            add_llm(catalog);
        }
        LogCapture log;
        const Built b = build(catalog, c.version);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
