// The engine's Flux.3 row: the LLM conditioner beside the Flux.3 transformer, and the checkpoints it
// refuses before the text encoder is made. The catalogs are names and shapes (the reduced
// transformer's own parameter list, the committed tiny Qwen3-VL encoder); building a runner only
// creates its parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/flux3.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

// A reduced Flux.3 transformer (two heads of 128, one block of each kind, context 128 = 8 layers of
// the tiny 16-wide encoder); `flow_map` adds the target-timestep embedder.
void add_transformer(TensorStorageMap& catalog, bool flow_map, int64_t hidden = 256) {
    tavrin::flux3::Flux3Config config;
    config.hidden_size = 256;
    config.num_heads = 2;
    config.context_dim = 128;
    config.mlp_hidden_dim = 768;
    config.depth = 1;
    config.single_depth = 1;
    config.flow_map = flow_map;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::flux3::Flux3Runner runner(cpu.get(), TensorStorageMap{}, kPrefix, config);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = ggml_n_dims(t);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d] == 256 ? hidden : t->ne[d];
        }
        catalog.insert({name, ts});
    }
}

void add_llm(TensorStorageMap& catalog) {
    tavrin_test::add_converted_file(catalog, "conditioning/llm/qwen3vl.safetensors", VERSION_FLUX3_IMAGE_KLEIN);
}

using Built = tavrin_test::BuiltRow;

Built build(const TensorStorageMap& catalog) {
    return tavrin_test::build_row(VERSION_FLUX3_IMAGE_KLEIN, catalog);
}

TEST(Flux3Row, BuildsTheLLMConditionerAndTheTransformer) {
    for (bool flow_map : {false, true}) {
        SCOPED_TRACE(flow_map ? "flow map" : "plain");
        TensorStorageMap catalog;
        add_transformer(catalog, flow_map);
        add_llm(catalog);
        LogCapture log;
        const Built b = build(catalog);
        ASSERT_TRUE(b.ok) << log.dump();
        auto* runner = dynamic_cast<tavrin::flux3::Flux3Runner*>(b.runners.diffusion.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->config.flow_map, flow_map);
        EXPECT_EQ(runner->config.context_dim, 128);
        EXPECT_NE(dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get()), nullptr);
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, std::string("Flux.3 Image Klein: LLM conditioner, Flux.3 transformer") +
                                                 (flow_map ? " (flow map)" : "")))
            << log.dump();
    }
}

TEST(Flux3Row, RefusedCheckpoints) {
    struct Case {
        const char* what;
        int64_t hidden;
        bool llm;
        const char* message;
    } cases[] = {
        // The transformer is checked before the text encoder is made.
        {"width 200", 200, false, "the width 200 does not split into heads of 128"},
        {"no text encoder", 256, false, "the model files hold no LLM text encoder weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, false, c.hidden);
        if (c.llm) {
            add_llm(catalog);
        }
        LogCapture log;
        const Built b = build(catalog);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
