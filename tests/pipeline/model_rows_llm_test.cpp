// The engine's shared row of the LLM families: the vision decision per version and the refusals
// the row passes on before any runner exists.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"
#include "tokenizers/tokenizer_config.h"

namespace {

namespace mb = tavrin::model_builders;

// Only the names are filled in; types and shapes keep their defaults, so this suits checks that go
// by name alone.
TensorStorageMap storage_of(std::initializer_list<const char*> names) {
    TensorStorageMap out;
    for (const char* n : names) {
        TensorStorage ts;
        ts.name = n;
        out.insert({n, ts});
    }
    return out;
}

TEST(LLMRow, VisionTowerByVersionAndStoredWeights) {
    // The two catalogs differ by a single vision block weight, so a different answer between them
    // can only come from that weight.
    const TensorStorageMap text_only = storage_of({"text_encoders.llm.model.embed_tokens.weight"});
    const TensorStorageMap with_tower =
        storage_of({"text_encoders.llm.model.embed_tokens.weight", "text_encoders.llm.visual.blocks.0.norm1.weight"});
    // The two flags are the expected answers for the two catalogs. Where they are equal the stored
    // weights make no difference; LingBot is the one row where they differ.
    struct Case {
        TavrinVersion version;
        bool text_only, with_tower;
    };
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, true, true},            // always
        {VERSION_Z_IMAGE, false, false},             // never
        {VERSION_QWEN_IMAGE_LAYERED, false, false},  // never
        {VERSION_LINGBOT_VIDEO, false, true},        // only from checkpoints that carry the tower
        {VERSION_SD1, false, false},                 // not an LLM family
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(model_version_name(c.version));
        EXPECT_EQ(mb::llm_vision_enabled(c.version, text_only), c.text_only);
        EXPECT_EQ(mb::llm_vision_enabled(c.version, with_tower), c.with_tower);
    }
}

TEST(LLMRow, RefusalsReachTheEngineAsMessages) {
    TavrinGGML engine;
    tavrin_ctx_params_t params{};
    const TensorStorageMap empty;
    // A null path stands for a run without a tokenizer file.
    TokenizerConfig no_file(nullptr);
    struct Case {
        TavrinVersion version;
        const char* message;
    };
    // Both cases run with the same empty catalog and no tokenizer, so the messages also show which
    // check comes first: PiD stops at the tokenizer, Qwen Image at the absent weights.
    const Case cases[] = {
        {VERSION_PID, "PiD requires an external Gemma 2 tokenizer.json"},
        {VERSION_QWEN_IMAGE, "the model files hold no LLM text encoder weights"},
    };
    for (const Case& c : cases) {
        mb::Context ctx;
        ctx.params = &params;
        ctx.version = c.version;
        ctx.tensor_storage_map = &empty;
        ctx.engine = &engine;
        // The builder is called directly, so its refusal arrives as an exception. Returning
        // normally counts as a failure, and an exception of another type is not caught here, so
        // gtest reports it as a failure too.
        try {
            mb::build_llm_conditioner(ctx, no_file);
            ADD_FAILURE() << "built " << model_version_name(c.version);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
