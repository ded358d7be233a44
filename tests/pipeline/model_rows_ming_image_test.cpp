// The engine's Ming-Image row: its own conditioner (the Ming-Image text encoder at the released
// sizes) beside the Ming-Image transformer, and what it refuses. The catalogs are names and shapes
// (the blocks' own parameter lists); building the runners only creates their parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/ming_image_conditioner.h"
#include "ggml-cpp.h"
#include "model/diffusion/ming_image.h"
#include "model/te/ming_image_te.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

// Both helpers below add to the same catalog through this function; their prefixes,
// text_encoders.llm and model.diffusion_model, keep the two sets of names apart.
void add_params(TensorStorageMap& catalog, const std::map<std::string, ggml_tensor*>& params) {
    tavrin_test::add_parameter_records(catalog, params);
}

// The released text encoder (20 expert-backbone layers, 28 connector layers, 256 queries).
void add_text_encoder(TensorStorageMap& catalog, int64_t queries = 256) {
    tavrin::ming_image_te::MingImageTEConfig p;
    bool vision = false;
    // An empty map offers no weights to read sizes from, so the probe can only return what it
    // assumes for the architecture. The layer counts are then set by hand, here and for the
    // connector.
    p.backbone = tavrin::llm::probe_llm_config(TensorStorageMap(), "", tavrin::llm::LLMArch::BAILING_MOE, vision);
    p.backbone.num_layers = 20;
    p.connector = tavrin::llm::probe_llm_config(TensorStorageMap(), "", tavrin::llm::LLMArch::QWEN2, vision);
    p.connector.num_layers = 28;
    p.queries = queries;
    tavrin::ming_image_te::MingImageTextModel model(p);
    // The last field is no_alloc: the context holds tensor headers and no weight data, which is
    // what makes an encoder of the released size affordable in a test. It has room for 4096
    // headers, so a larger model needs a larger number.
    ggml_init_params ip = {4096 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    ASSERT_TRUE(model.init(ctx.get(), TensorStorageMap(), "text_encoders.llm"));
    std::map<std::string, ggml_tensor*> params;
    model.get_param_tensors(params, "text_encoders.llm");
    // The map holds pointers into ctx, so the records have to be taken before the context is freed
    // at the end of this function.
    add_params(catalog, params);
}

// A transformer of the released widths with one block of each kind.
void add_transformer(TensorStorageMap& catalog) {
    tavrin::ming_image::MingImageConfig p;
    // Just the block counts are reduced; the widths stay at the config's defaults.
    p.num_layers = 1;
    p.num_refiner_layers = 1;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::ming_image::MingImageRunner runner(cpu.get(), TensorStorageMap{}, "model.diffusion_model", p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "model.diffusion_model");
    add_params(catalog, params);
}

using Built = tavrin_test::BuiltRow;

// The tokenizer may be null, which stands for a run without the option. The callback puts it into
// the context parameters used for the build.
Built build(const TensorStorageMap& catalog, const char* tokenizer) {
    return tavrin_test::build_row(VERSION_MING_IMAGE, catalog,
                                  [&](tavrin_ctx_params_t& p) { p.tokenizer = tokenizer; });
}

// The params receive this string's c_str(), so it lives at namespace scope and stays valid through
// every build.
const std::string kTokenizer = std::string(TAVRIN_FIXTURE_DIR) + "/model/te/ming_image/tokenizer.json";

TEST(MingImageRow, BuildsItsConditionerAndTheTransformer) {
    TensorStorageMap catalog;
    add_transformer(catalog);
    add_text_encoder(catalog);
    LogCapture log;
    const Built b = build(catalog, kTokenizer.c_str());
    ASSERT_TRUE(b.ok) << log.dump();
    // A cast to the wrong type gives null, and the ASSERT then ends the test before the pointer is
    // used.
    auto* runner = dynamic_cast<tavrin::ming_image::MingImageRunner*>(b.runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    // The unsplit projections appear again in the log line below as "fused projections".
    EXPECT_FALSE(runner->config.split_qkv);
    auto* conditioner = dynamic_cast<MingImageEmbedder*>(b.runners.conditioner.get());
    ASSERT_NE(conditioner, nullptr);
    // This 256 is the number of experts in the backbone, not the 256 queries that add_text_encoder
    // sets by default.
    EXPECT_EQ(conditioner->encoder().config.backbone.num_experts, 256);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO,
                        "Ming-Image: Ming-Image conditioner, Ming-Image transformer (1 joint layers, 1 refiner "
                        "layers, 30/30 heads, fused projections)"))
        << log.dump();
}

TEST(MingImageRow, RefusedConfigurations) {
    struct Case {
        const char* what;
        bool tokenizer;
        int64_t queries;
        const char* message;
    } cases[] = {
        {"no tokenizer file", false, 256, "Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE"},
        {"128 queries", true, 128, "unsupported Ming-Image text encoder configuration"},
    };
    // Each case departs from the working setup in one point: the first keeps 256 queries and drops
    // the tokenizer, the second keeps the tokenizer and halves the queries to 128. The expected
    // message therefore belongs to that one change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog);
        add_text_encoder(catalog, c.queries);
        LogCapture log;
        const Built b = build(catalog, c.tokenizer ? kTokenizer.c_str() : nullptr);
        EXPECT_FALSE(b.ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
