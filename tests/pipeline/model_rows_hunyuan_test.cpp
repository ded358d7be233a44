// The engine's Hunyuan Video core row: the LLM conditioner beside the transformer (a reduced
// transformer's own parameter list and the committed tiny Qwen2.5-VL encoder), and the transformers
// it refuses before the text encoder is made. Its autoencoder row: model_rows_video_autoencoder_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/hunyuan.h"
#include "model_io/model_loader.h"
#include "model_rows_fixture.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

// The static smart pointer creates the CPU backend on the first call and frees it at process exit.
// Callers only borrow the raw handle and must not free it.
ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// A reduced transformer (two heads of `head_dim`, 2 double blocks, ByT5 mapper, text width 64)
// under the names the conversion gives the original ones.
void add_transformer(TensorStorageMap& catalog, int64_t head_dim = 128) {
    tavrin::hunyuan::HunyuanVideoConfig p;
    // The head width is the hidden size over the heads, 256 / 2 = 128, which is also the default
    // of head_dim. Change one of the three and the others have to follow, or the good catalog
    // contradicts itself.
    p.hidden_size = 256;
    p.num_heads = 2;
    p.depth = 2;
    p.context_in_dim = 64;
    p.in_channels = 65;
    p.out_channels = 32;
    p.use_byt5 = true;
    // The empty map leaves the runner no stored weights to go by, so its tensors take their shapes
    // from p.
    tavrin::hunyuan::HunyuanVideoRunner runner(cpu(), TensorStorageMap{}, "model.diffusion_model", p);
    // A failed ASSERT returns from this helper only; the calling test goes on with a catalog that
    // lacks the transformer.
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "model.diffusion_model");
    for (const auto& [name, t] : params) {
        TensorStorage ts = tavrin_test::parameter_record(name, t);
        // Only the recorded length of the key norms changes. With head_dim 64 they claim heads of
        // 64 while the other weights still have the shapes of 128-wide heads, which is the
        // mismatch the refusal test needs.
        if (name.find("key_norm.scale") != std::string::npos) {
            ts.ne[0] = head_dim;
        }
        catalog.insert({name, ts});
    }
}

// The tiny Qwen2.5-VL encoder's names and shapes, its last layer repeated up to 28 layers (the
// version reads layer 26).
void add_llm(TensorStorageMap& catalog) {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen25vl.safetensors", ""));
    const std::string last = "model.layers.1.";
    for (const auto& [name, ts] : loader.catalog()) {
        const size_t at = name.find(last);
        // A name outside layer 1 gets the bound 2, so the body runs once and keeps the name. A
        // layer 1 name runs for 1 to 27 and yields 27 records; with layer 0 from the file that
        // makes 28 layers. The trailing dot in the search text keeps it from matching layer 10 and
        // up.
        for (int layer = 1; layer < (at == std::string::npos ? 2 : 28); ++layer) {
            TensorStorage converted = ts;
            converted.name = at == std::string::npos ? name
                                                     : name.substr(0, at) + "model.layers." + std::to_string(layer) +
                                                           "." + name.substr(at + last.size());
            converted.name = convert_tensor_name(converted.name, VERSION_HUNYUAN_VIDEO);
            catalog.insert({converted.name, converted});
        }
    }
}

bool build_core(const TensorStorageMap& catalog, mb::CoreRunners& out) {
    // The engine is made once and outlives the runners handed back in out, while params and ctx
    // end with this call.
    static TavrinGGML engine;
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    mb::Context ctx;
    ctx.params = &params;
    ctx.version = VERSION_HUNYUAN_VIDEO;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine;
    return mb::build_core_runners(ctx, out);
}

TEST(HunyuanRow, BuildsTheLLMConditionerAndTheTransformer) {
    TensorStorageMap catalog;
    add_transformer(catalog);
    add_llm(catalog);
    // The capture has to exist before the build, because the line checked at the end is logged
    // during it.
    tavrin_test::LogCapture log;
    mb::CoreRunners runners;
    ASSERT_TRUE(build_core(catalog, runners)) << log.dump();
    auto* runner = dynamic_cast<tavrin::hunyuan::HunyuanVideoRunner*>(runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    // The build never sees the config of add_transformer, only the catalog, so these checks
    // compare the runner's config with the sizes the names and shapes were made from.
    EXPECT_EQ(runner->config.depth, 2);
    EXPECT_EQ(runner->config.in_channels, 65);
    EXPECT_TRUE(runner->config.use_byt5);
    EXPECT_NE(dynamic_cast<LLMEmbedder*>(runners.conditioner.get()), nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO,
                                 "Hunyuan Video: Hunyuan Video transformer (2 double and 0 single blocks, width 256, "
                                 "patch 1x2x2, ByT5 tokens)"))
        << log.dump();
}

TEST(HunyuanRow, RefusesATransformerItCannotBuildBeforeTheTextEncoder) {
    struct Case {
        const char* what;
        int64_t head_dim;
        bool llm;
        const char* message;
    } cases[] = {
        {"heads of 64", 64, true, "key_norm.scale [64] gives heads 64 wide; the rotary table needs heads of 128"},
        {"no text encoder", 128, false, "the model files hold no LLM text encoder weights"},
    };
    // Each case breaks one thing: the first has a complete text encoder, so only the transformer
    // can be at fault, and the second has a good transformer, so the build gets as far as missing
    // the encoder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, c.head_dim);
        if (c.llm) {
            add_llm(catalog);
        }
        tavrin_test::LogCapture log;
        mb::CoreRunners runners;
        EXPECT_FALSE(build_core(catalog, runners));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
