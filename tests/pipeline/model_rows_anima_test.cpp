// The engine's Anima row: its conditioner (the committed 16-wide Qwen3) beside the Anima network, and
// the files it refuses, each with "failed to build model runners: <reason>" and nothing built. The
// catalogs are names and shapes (the tiny end-to-end network's manifest); building a runner only
// creates its parameter tensors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/tensor_records.h"
#include "conditioning/anima_conditioner.h"
#include "model/diffusion/anima.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_anima.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

using test::record;

// The tiny network's weights as the loader names them (anima_e2e: the adapter reads 16 wide,
// anima_tiny: 48 wide) ("model.diffusion_model.net.*"; the manifest's
// shapes are torch's, outermost first).
void add_network(TensorStorageMap& catalog, const std::string& manifest = "anima_e2e") {
    const nlohmann::json m =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/" + manifest + ".manifest.json.gz");
    for (const auto& e : m.at("tensors")) {
        std::vector<int64_t> shape = e.at("shape").get<std::vector<int64_t>>();
        // ggml's ne lists the innermost dimension first, so a torch shape of [128, 32] has to be
        // recorded as {32, 128}; without the reversal non-square weights would not fit the
        // network.
        std::reverse(shape.begin(), shape.end());
        const std::string name = "model.diffusion_model." + e.at("name").get<std::string>();
        catalog.insert({name, record(name, shape)});
    }
}

// ASSERT_TRUE returns from this helper alone, which is why it returns void: when the file cannot
// be read the test is marked failed, but the caller goes on with a catalog that holds no encoder.
void add_llm(TensorStorageMap& catalog) {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/qwen3/model.safetensors",
                                  "text_encoders.llm."));
    for (const auto& [name, ts] : loader.catalog()) {
        TensorStorage converted = ts;
        // The map key and the record's own name are both set to the converted name, so that a
        // lookup by key and a read of ts.name agree.
        converted.name = convert_tensor_name(name, VERSION_ANIMA);
        catalog.insert({converted.name, converted});
    }
}

// The numbers depend on each other: hidden_size 128 is num_heads 2 times head_dim 64, and the
// three axes_dim 24 + 20 + 20 add up to the same 64. Only source_dim varies; it is the hidden
// width the LLM adapter reads, and has to equal the text encoder's width (16 here) for the row to
// build.
tavrin::anima::AnimaConfig tiny_params(int64_t source_dim) {
    tavrin::anima::AnimaConfig p;
    p.hidden_size = 128;
    p.num_heads = 2;
    p.head_dim = 64;
    p.axes_dim = {24, 20, 20};
    p.num_layers = 2;
    p.context_dim = 64;
    p.source_dim = source_dim;
    p.adapter_layers = 2;
    p.adapter_heads = 2;
    return p;
}

struct Built {
    bool ok = false;
    mb::CoreRunners runners;
};

// The product's row, or (with `params`) the row on a reduced record.
Built build(const TensorStorageMap& catalog, const tavrin::anima::AnimaConfig* params) {
    // Static, so one engine serves each call and is still alive when the caller inspects the
    // returned runners; the parameters and the context below end with this function.
    static TavrinGGML engine;
    mb::CoreBuilder old;
    if (params != nullptr) {
        // set_core_builder hands back the builder it replaces, which is kept for the restore
        // below. The lambda holds only the pointer to the caller's record, so it may run only
        // while that record exists.
        old = mb::set_core_builder(VERSION_ANIMA,
                                   [params](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
                                       mb::build_anima_core(c, tok, out, params);
                                   });
    }
    tavrin_ctx_params_t p;
    tavrin_ctx_params_init(&p);
    mb::Context ctx;
    ctx.params = &p;
    ctx.version = VERSION_ANIMA;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine;
    Built b;
    b.ok = mb::build_core_runners(ctx, b.runners);
    // The replaced builder outlives this call, so the product's row has to be put back: a later
    // build with null params would otherwise run on the reduced record, through a pointer to a
    // local of a test that may have ended.
    if (params != nullptr) {
        mb::set_core_builder(VERSION_ANIMA, old);
    }
    return b;
}

TEST(AnimaRow, BuildsTheConditionerAndTheNetwork) {
    TensorStorageMap catalog;
    add_network(catalog);
    add_llm(catalog);
    // 16 is both the width the adapter of anima_e2e reads and the width of the committed Qwen3, so
    // the two halves fit each other.
    const tavrin::anima::AnimaConfig tiny = tiny_params(16);
    LogCapture log;
    const Built b = build(catalog, &tiny);
    // Fatal, because the casts below need runners that were really built; the captured log is
    // printed to show the reason.
    ASSERT_TRUE(b.ok) << log.dump();
    auto* runner = dynamic_cast<tavrin::anima::AnimaRunner*>(b.runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_prefix(), "model.diffusion_model");
    ASSERT_NE(dynamic_cast<AnimaConditioner*>(b.runners.conditioner.get()), nullptr);
    // The runner is asked with the bare prefix and adds "net." itself, so this name shows that the
    // parameters line up with the file's and that the LLM adapter belongs to the network.
    std::map<std::string, ggml_tensor*> params;
    runner->get_param_tensors(params, "model.diffusion_model");
    EXPECT_EQ(params.count("model.diffusion_model.net.llm_adapter.embed.weight"), 1u);
    EXPECT_TRUE(
        log.has(TAVRIN_LOG_INFO, "Anima: Qwen3 and T5 conditioner, Anima transformer (2 blocks, width 128, 2 heads)"))
        << log.dump();
}

// Each case starts from the complete catalog that builds with the tiny record, applies one change
// and expects one reason. Null params run the product's row on its own widths; the other cases use
// a reduced record so that the changed part is what gets refused.
TEST(AnimaRow, RefusedFiles) {
    const tavrin::anima::AnimaConfig tiny = tiny_params(16), wide = tiny_params(48);
    struct Case {
        const char* what;
        const tavrin::anima::AnimaConfig* params;
        std::function<void(TensorStorageMap&)> change;
        const char* message;
    } cases[] = {
        {"the published widths on a file of other widths", nullptr, [](TensorStorageMap&) {},
         "failed to build model runners: the Anima weights under model.diffusion_model.net do not fit the network: "},
        {"a hostile block index", nullptr,
         [](TensorStorageMap& c) {
             // The index alone decides here: 99999999 is far over the limit of 1024 in the
             // message, and the shape {8} is a filler.
             const std::string n = "model.diffusion_model.net.blocks.99999999.mlp.layer1.weight";
             c.insert({n, record(n, {8})});
         },
         "the weight model.diffusion_model.net.blocks.99999999.mlp.layer1.weight has a block index of 1024 or more"},
        {"a misshapen weight", &tiny,
         [](TensorStorageMap& c) {
             const std::string n = "model.diffusion_model.net.blocks.0.cross_attn.k_proj.weight";
             // The good record goes first, since inserting under an existing key would leave it in
             // place. The new one has 32 where the reduced record's context_dim is 64.
             c.erase(n);
             c.insert({n, record(n, {32, 128})});
         },
         "model.diffusion_model.net.blocks.0.cross_attn.k_proj.weight"},
        {"a language model of another width", &wide,
         [](TensorStorageMap& c) {
             // The catalog already holds the anima_e2e network, whose records would win over those
             // of the same name, so it is emptied before the 48-wide network goes in. The wide
             // record matches that network, which leaves the encoder's 16 against 48 as the only
             // misfit.
             c.clear();
             add_network(c, "anima_tiny");
             add_llm(c);
         },
         "the Qwen3 text encoder is 16 wide; the Anima LLM adapter reads hidden states of 48"},
        {"no text encoder", &tiny,
         [](TensorStorageMap& c) {
             c.clear();
             add_network(c);
         },
         "the model files hold no Qwen3 text encoder weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_network(catalog);
        add_llm(catalog);
        c.change(catalog);
        LogCapture log;
        const Built b = build(catalog, c.params);
        EXPECT_FALSE(b.ok);
        // Both pointers must be null, even in the cases where only one half is at fault: a refused
        // row leaves no half-built result behind.
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_EQ(b.runners.conditioner, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
