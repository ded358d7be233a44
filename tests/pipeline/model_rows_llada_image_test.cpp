// The engine's LLaDA-Image row: the transformer is checked before the LLaDA-Image conditioner is
// made, a network whose caption or SigVQ width is not the conditioner's is refused, and the
// conditioner's own refusal (no tokenizer file) fails the build with its message. The catalogs are
// names and shapes of a reduced transformer's own parameter list; building a runner only creates
// its parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "model/diffusion/llada_image.h"
#include "model_rows_fixture.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

// A transformer of width 256 (two heads of 128), one layer and one refiner of each kind.
TensorStorageMap transformer(int64_t cap, int64_t sigvq, int64_t key_width = 256) {
    tavrin::llada_image::LLaDAImageConfig p;
    p.hidden_size = 256;
    p.num_heads = p.num_kv_heads = 2;
    p.num_layers = 1;
    p.num_refiner_layers = 1;
    p.in_channels = p.out_channels = 16;
    p.cap_feat_dim = cap;
    p.semantic_feat_dim = sigvq;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::llada_image::LLaDAImageRunner runner(cpu.get(), TensorStorageMap{}, kPrefix, p);
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts = tavrin_test::parameter_record(name, t);
        if (name == std::string(kPrefix) + ".layers.0.attention.to_k.weight") {
            ts.ne[1] = key_width;
        }
        catalog.insert({name, ts});
    }
    return catalog;
}

TEST(LLaDAImageRow, RefusesWhatTheRowCannotServe) {
    const struct {
        const char* what;
        TensorStorageMap catalog;
        const char* message;
    } cases[] = {
        {"key heads", transformer(2560, 4096, 200), "layers.0.attention.to_k.weight is 200 wide"},
        {"caption width", transformer(32, 4096), "network reads captions 32 wide and SigVQ tokens 4096 wide"},
        {"SigVQ width", transformer(2560, 24), "network reads captions 2560 wide and SigVQ tokens 24 wide"},
        {"no tokenizer file", transformer(2560, 4096),
         "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE"},
    };
    static TavrinGGML engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        mb::Context ctx;
        ctx.params = &params;
        ctx.version = VERSION_LLADA_IMAGE;
        ctx.tensor_storage_map = &c.catalog;
        ctx.engine = &engine;
        mb::CoreRunners runners;
        LogCapture log;
        EXPECT_FALSE(mb::build_core_runners(ctx, runners));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_FALSE(log.has_fragment("is not built in this version"));
    }
}

}  // namespace
