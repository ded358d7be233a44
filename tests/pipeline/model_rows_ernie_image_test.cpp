// The engine's ERNIE-Image row: the LLM conditioner (the committed 26-layer Ministral 3, 16 wide)
// beside the ERNIE-Image transformer, and the checkpoints it refuses, each with
// "failed to build model runners: <reason>" and nothing built. The catalogs are names and shapes (a
// reduced transformer's own parameter list); building a runner only creates its parameter tensors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/ernie_image.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

// A reduced ERNIE-Image transformer (two heads of 128, two layers) with the given caption width.
void add_transformer(TensorStorageMap& catalog, int64_t text_width) {
    // The width 256 over 2 heads gives heads of 128, the size the refusal cases below play
    // against. text_in_dim is the one value a caller picks, and must equal the encoder's 16 for
    // the row to build.
    tavrin::ernie_image::ErnieImageConfig c;
    c.hidden_size = 256;
    c.num_heads = 2;
    c.num_layers = 2;
    c.ffn_hidden_size = 64;
    c.text_in_dim = text_width;
    // Declared before the runner, so it is destroyed after it. Neither is needed once this
    // function returns, because the catalog receives copies of the names and shapes.
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    // The empty map gives the runner no weights to look at, so its shapes come from the config
    // alone.
    tavrin::ernie_image::ErnieImageRunner runner(cpu.get(), TensorStorageMap{}, kPrefix, c);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    tavrin_test::add_runner_records(catalog, runner, kPrefix);
}

void add_llm(TensorStorageMap& catalog) {
    tavrin_test::add_converted_file(catalog, "conditioning/llm/ministral3_ernie.safetensors", VERSION_ERNIE_IMAGE);
}

using Built = tavrin_test::BuiltRow;

// No reduced config is passed, unlike the transformer's construction above: the row has to work
// out the layers, width, heads and caption width from the catalog itself.
Built build(const TensorStorageMap& catalog) {
    return tavrin_test::build_row(VERSION_ERNIE_IMAGE, catalog);
}

TEST(ErnieImageRow, BuildsTheLLMConditionerAndTheTransformer) {
    TensorStorageMap catalog;
    add_transformer(catalog, 16);
    add_llm(catalog);
    LogCapture log;
    const Built b = build(catalog);
    ASSERT_TRUE(b.ok) << log.dump();
    auto* runner = dynamic_cast<tavrin::ernie_image::ErnieImageRunner*>(b.runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_prefix(), kPrefix);
    // This 16 was never handed to the row; it shows that the caption width was read from the
    // catalog's shapes.
    EXPECT_EQ(runner->config.text_in_dim, 16);
    ASSERT_NE(dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get()), nullptr);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO,
                        "Ernie Image: LLM conditioner, ERNIE-Image transformer (2 layers, width 256, 2 heads)"))
        << log.dump();
}

TEST(ErnieImageRow, RefusedCheckpoints) {
    // Makes a shape-only F32 record. The sizes are in ggml's order, innermost first, and
    // dimensions past the given ones keep the defaults of TensorStorage.
    auto record = [](const std::string& name, std::vector<int64_t> ne) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = (int)ne.size();
        for (size_t i = 0; i < ne.size(); ++i) {
            ts.ne[i] = ne[i];
        }
        return ts;
    };
    // The case lambdas capture this string and the record helper by reference, so both have to
    // stay in scope until the loop has run.
    const std::string dm = std::string(kPrefix) + ".";
    struct Case {
        const char* what;
        std::function<void(TensorStorageMap&)> change;
        const char* message;
    } cases[] = {
        {"a giant block index",
         [&](TensorStorageMap& c) {
             // A new name, so nothing is erased first; the layer number in it is what gets
             // refused, not the shape.
             c.insert({dm + "layers.99999999.x", record(dm + "layers.99999999.x", {8})});
         },
         "failed to build model runners: the Ernie Image weights under model.diffusion_model do not fit the network: "
         "the weight model.diffusion_model.layers.99999999.x has a block index of 1024 or more"},
        {"heads narrower than the rotation",
         [&](TensorStorageMap& c) {
             // The length of norm_q is the width of one head. Cutting it from 128 to 64 makes the
             // row see heads of 64, which is the number the message reports.
             const std::string n = dm + "layers.0.self_attention.norm_q.weight";
             c.erase(n);
             c.insert({n, record(n, {64})});
         },
         "gives heads of 64"},
        {"a misshaped weight",
         [&](TensorStorageMap& c) {
             const std::string n = dm + "adaLN_modulation.1.weight";
             c.erase(n);
             // 1000 is no multiple of the width 256. The expected text is only the weight's name,
             // so the test does not depend on how the shapes are worded.
             c.insert({n, record(n, {256, 1000})});
         },
         "model.diffusion_model.adaLN_modulation.1.weight"},
        {"a missing block weight", [&](TensorStorageMap& c) { c.erase(dm + "layers.1.mlp.up_proj.weight"); },
         "model.diffusion_model.layers.1.mlp.up_proj.weight"},
        {"a caption width the text encoder does not give",
         [&](TensorStorageMap& c) {
             // Emptied first, because the 16-wide transformer's records are already in and would
             // be kept. The new transformer is consistent in itself and takes captions of 32, so
             // only the comparison with the encoder's 16 can fail.
             c.clear();
             add_transformer(c, 32);
             add_llm(c);
         },
         "the text encoder gives features of 16 values; the Ernie Image transformer takes 32"},
        {"no text encoder",
         [&](TensorStorageMap& c) {
             // Clearing also drops the encoder's records; only the transformer is put back, so it
             // is complete and the text encoder is the one thing absent.
             c.clear();
             add_transformer(c, 16);
         },
         "the model files hold no LLM text encoder weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, 16);
        add_llm(catalog);
        // Runs after both halves are in, so a case can erase or replace any record, and before the
        // log capture, so only the build's own messages are searched.
        c.change(catalog);
        LogCapture log;
        const Built b = build(catalog);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_EQ(b.runners.conditioner, nullptr);
        // A fragment is enough, since the reason follows the "failed to build model runners: "
        // prefix; the first case spells out the prefix as well.
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
