// The engine's PixArt row: the T5 conditioner (attention mask on, no padding token visible) beside
// the PixArt transformer with the context's model arguments, the checkpoints it refuses before the
// text encoder is made, and the PixArt adjustment of the KL autoencoder's scale factor. The catalogs
// are names and shapes (a reduced transformer's own parameter list); building a runner only creates
// its parameter tensors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/t5_conditioner.h"
#include "model/diffusion/pixart.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

// A plain character pointer cannot be joined to a literal with +, which is why the uses below wrap
// it in std::string first.
constexpr const char* kPrefix = "model.diffusion_model";

// One backend, owned by the static, is shared by the runners and autoencoders of this file; they
// get a borrowed pointer.
ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// A reduced PixArt transformer (width 64, two blocks, caption width 32) under its original names.
TensorStorageMap transformer_catalog() {
    tavrin::pixart::PixArtConfig c;
    c.hidden_size = 64;
    c.cross_attention_dim = 64;
    c.caption_channels = 32;
    c.mlp_hidden_size = 256;
    c.depth = 2;
    tavrin::pixart::PixArtRunner runner(cpu(), kPrefix, c);
    // The function returns a value, so a fatal assertion would not compile here; a failure is
    // recorded and the code goes on.
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    TensorStorageMap catalog;
    tavrin_test::add_parameter_records(catalog, params, GGML_TYPE_F16);
    return catalog;
}

using Built = tavrin_test::BuiltRow;

// The parameters take the two strings as bare pointers, so the caller's text must live until the
// build returns. A null `tokenizer` leaves the override unset.
Built build(const TensorStorageMap& catalog, const char* model_args, const char* tokenizer = nullptr) {
    return tavrin_test::build_row(VERSION_PIXART, catalog, [&](tavrin_ctx_params_t& p) {
        p.model_args = model_args;
        p.tokenizer = tokenizer;
    });
}

// The argument list pairs a good item with a malformed one. The good item must take effect, and
// the bad one must be dropped with a warning that quotes it, without failing the build or changing
// the base size of 64.
TEST(PixArtRow, BuildsTheT5ConditionerAndTheTransformer) {
    const TensorStorageMap catalog = transformer_catalog();
    LogCapture log;
    const Built b = build(catalog, "pixart_interpolation_scale=1, pixart_pos_embed_base_size=x");
    // The assertion is fatal because the checks after it use the runners, which a failed build
    // does not provide.
    ASSERT_TRUE(b.ok) << log.dump();
    auto* runner = dynamic_cast<tavrin::pixart::PixArtRunner*>(b.runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    // The row gets names and shapes but no configuration, so the depth is read from the block
    // names, here blocks 0 and 1.
    EXPECT_EQ(runner->config.depth, 2);
    EXPECT_EQ(runner->config.interpolation_scale, 1.0f);  // the context's model arguments reach the runner
    EXPECT_EQ(runner->config.pos_embed_base_size, 64);
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "ignoring invalid PixArt model arg 'pixart_pos_embed_base_size=x'"))
        << log.dump();
    auto* t5 = dynamic_cast<T5CLIPEmbedder*>(b.runners.conditioner.get());
    ASSERT_NE(t5, nullptr);
    EXPECT_TRUE(t5->use_mask);
    EXPECT_EQ(t5->mask_pad, 0);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "PixArt: T5 conditioner, PixArt transformer (2 blocks, width 64)"))
        << log.dump();
}

// The transformer beside a T5 encoder at the published shapes (its own parameter list).
TensorStorageMap catalog_with_t5() {
    TensorStorageMap catalog = transformer_catalog();
    // The prefix is given to the constructor, so the parameter names collected below already carry
    // it and the call takes no prefix argument.
    T5Runner t5(cpu(), TensorStorageMap{}, T5CLIPEmbedder::kT5Prefix, false, nullptr);
    std::map<std::string, ggml_tensor*> params;
    t5.get_param_tensors(params);
    tavrin_test::add_parameter_records(catalog, params, GGML_TYPE_F16);
    return catalog;
}

// The row hands the tokenizer override to its T5: a vocabulary file in the main or t5 slot replaces
// the built-in one (a UMT5-shaped model of 307 ids here), and one past the encoder's embedding rows
// fails the build naming the file.
TEST(PixArtRow, TheT5TokenizerComesFromTheOverride) {
    const std::string model = std::string(TAVRIN_FIXTURE_DIR) + "/tokenizers/unigram/umt5_shaped.model";
    // The skip returns from the whole test, so a checkout without the fixture reports it as
    // skipped instead of failed.
    if (!std::filesystem::exists(model)) {
        GTEST_SKIP() << "missing " << model;
    }
    // The table below stores c_str() pointers into this string and `model`, so both must stay
    // alive and unchanged until the loop ends.
    const std::string t5_slot = "t5=" + model;
    // A case is accepted when its ids fit the embedding rows: 32100 and 307 both fit in 32128, but
    // 307 does not fit in 300.
    struct Case {
        const char* what;
        const char* tokenizer;
        int64_t rows;      // the encoder's embedding rows
        int64_t id_limit;  // of the conditioner's tokenizer; 0: the build fails
    };
    const Case cases[] = {
        {"the built-in vocabulary", nullptr, 32128, 32100},
        {"the main slot", model.c_str(), 32128, 307},
        {"the t5 slot", t5_slot.c_str(), 32128, 307},
        {"a table of 300 rows", model.c_str(), 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog = catalog_with_t5();
        auto shared = catalog.find(std::string(T5CLIPEmbedder::kT5Prefix) + ".shared.weight");
        // Without this stop, a renamed weight would make the next line write through the end
        // iterator.
        ASSERT_NE(shared, catalog.end());
        // ne[1] counts the rows of the embedding table, one per token id. Only the record changes,
        // as there is no weight data behind it.
        shared->second.ne[1] = c.rows;
        LogCapture log;
        const Built b = build(catalog, nullptr, c.tokenizer);
        if (c.id_limit == 0) {
            EXPECT_FALSE(b.ok);
            // Two fragments are checked, since the error has to name both the file and the number
            // of rows it exceeded.
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "failed to load tokenizer '" + model + "': ")) << log.dump();
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "300 embedding rows")) << log.dump();
            // A refused build has no conditioner, so the checks below do not apply.
            continue;
        }
        ASSERT_TRUE(b.ok) << log.dump();
        auto* t5 = dynamic_cast<T5CLIPEmbedder*>(b.runners.conditioner.get());
        ASSERT_NE(t5, nullptr);
        EXPECT_EQ(t5->tokenizer.id_limit(), c.id_limit);
    }
}

// Each case overwrites or adds one record of a valid catalog. The messages show which dimensions
// count: {2, 4, 4, 64} is reported as a 2x4 kernel from its first two, and {64, 24} as 24 outputs
// from its second.
TEST(PixArtRow, RefusedCheckpoints) {
    struct Case {
        const char* what;
        const char* name;
        std::vector<int64_t> ne;
        const char* message;
    } cases[] = {
        {"block index 1024",
         "blocks.1024.attn.proj.bias",
         {64},
         "blocks.1024.attn.proj.bias has a block index of 1024"},
        {"a 2 x 4 patch kernel", "x_embedder.proj.weight", {2, 4, 4, 64}, "x_embedder.proj.weight has a 2x4 kernel"},
        {"24 outputs", "final_layer.linear.weight", {64, 24}, "final_layer.linear.weight has 24 outputs"},
        {"a misshapen weight", "t_block.1.weight", {64, 300}, "t_block.1.weight [64, 300] does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog = transformer_catalog();
        // Indexing returns the existing record or creates a blank one. Block 1024 is not in the
        // two-block catalog, so there the name and shape must be filled in from nothing.
        TensorStorage& ts = catalog[std::string(kPrefix) + "." + c.name];
        ts.name = std::string(kPrefix) + "." + c.name;
        ts.n_dims = (int)c.ne.size();
        for (int d = 0; d < 4; ++d) {
            // Unused dimensions are set to 1, so {64} becomes 64, 1, 1, 1. The condition also
            // keeps the read inside the shorter vector.
            ts.ne[d] = d < ts.n_dims ? c.ne[d] : 1;
        }
        LogCapture log;
        const Built b = build(catalog, nullptr);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_EQ(b.runners.conditioner, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

// The factor is chosen in steps: the version's 0.13025, then 0.18215 if the files look like alpha,
// then the last valid argument. For example, 0.5 followed by 0.25 gives 0.25, while 0, -1, nan and
// 0.3x are passed over.
TEST(PixArtRow, AutoencoderScaleFactor) {
    TensorStorageMap alpha;
    const std::string micro = std::string(kPrefix) + ".csize_embedder.mlp.0.weight";
    // A blank record is enough, because the presence of this name is what tells alpha from Sigma.
    // The empty catalog below stands for Sigma through its absence.
    alpha[micro] = TensorStorage();
    const TensorStorageMap sigma;
    struct Case {
        const char* what;
        const TensorStorageMap* files;
        const char* args;
        float factor;
        const char* warning;
    } cases[] = {
        {"alpha file", &alpha, nullptr, 0.18215f, nullptr},
        {"Sigma file: the version's factor", &sigma, "", 0.13025f, nullptr},
        {"the argument overrides alpha", &alpha, "pixart_vae_scale_factor=0.5", 0.5f, nullptr},
        {"and Sigma; a later item wins", &sigma, "pixart_vae_scale_factor=0.5,pixart_vae_scale_factor=0.25", 0.25f,
         nullptr},
        {"0 is skipped with the warning", &sigma, "pixart_vae_scale_factor=0", 0.13025f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=0'"},
        {"so are a negative, a non-finite and a malformed value", &alpha,
         "pixart_vae_scale_factor=-1;pixart_vae_scale_factor=nan;pixart_vae_scale_factor=0.3x", 0.18215f,
         "ignoring invalid PixArt model arg 'pixart_vae_scale_factor=0.3x'"},
        {"the transformer's arguments are not read here", &sigma, "pixart_interpolation_scale=0", 0.13025f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new autoencoder for each case keeps the factor set by one from carrying over to the
        // next.
        AutoEncoderKL vae(cpu(), TensorStorageMap{}, "first_stage_model", VERSION_PIXART, nullptr);
        LogCapture log;
        mb::apply_pixart_vae_scale(*c.files, c.args, vae);
        EXPECT_EQ(vae.scale_factor, c.factor);
        char line[64];
        // The log line has five decimals, so 0.5 is expected as 0.50000.
        std::snprintf(line, sizeof(line), "pixart: VAE scale factor = %.5f", c.factor);
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, line)) << log.dump();
        if (c.warning != nullptr) {
            // Where several items are bad, as in the alpha case with three, only the last warning
            // is looked for.
            EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, c.warning)) << log.dump();
        } else {
            // Without an expected warning, no message about a model argument may appear at all,
            // which includes the transformer's own argument that this step must ignore.
            EXPECT_FALSE(log.has_fragment("PixArt model arg")) << log.dump();
        }
    }
}

}  // namespace
