// The engine's Wan row: the networks each model type builds (the CLIP vision encoder of the Wan 2.1
// image forms, the high-noise expert), the files it refuses with a message, and the UMT5
// conditioner with its tokenizer from the override, the built-in vocabulary or a diffusers
// folder's tokenizer/. The catalogs are names and shapes
// at the published widths (the networks' own parameter lists); building a runner only creates its
// parameter tensors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/log_capture.h"
#include "conditioning/t5_conditioner.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/wan.h"
#include "model_rows_fixture.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_wan.h"
#include "tokenizers/vocab_data.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

// The static smart pointer owns the backend for the life of the process, so the runners built from
// it may borrow the raw pointer freely but must not free it.
ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// A Wan transformer of the published widths of its model-type row.
void add_wan(TensorStorageMap& catalog, const std::string& prefix, int layers, const std::string& form,
             TavrinVersion version, bool flf = false, int vace = 0) {
    tavrin::wan::WanConfig p;
    p.num_layers = layers;
    p.model_type = form;
    p.vace_layers = vace;
    p.flf_pos_embed_token_number = flf ? tavrin::wan::kFlfImageTokens : 0;
    if (form == "s2v") {
        // The indices are the transformer blocks that take audio. The last one is 39, so this form
        // needs a 40-layer network, which is what the speech cases below pass.
        p.audio_inject_layers = {0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39};
    }
    std::string error;
    // The call returns the model's name, or an empty string with the reason in `error`. It must
    // come before the runner is constructed, because the runner is built from the same `p`. A
    // failed ASSERT leaves only this helper, so the calling test would go on with an incomplete
    // catalog.
    ASSERT_NE(tavrin::wan::apply_wan_model_type(p, version, &error), "") << error;
    tavrin::wan::WanRunner runner(cpu(), TensorStorageMap{}, prefix, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    // The records are listed as F16, whatever type the runner gave its own tensors.
    tavrin_test::add_runner_records(catalog, runner, prefix, GGML_TYPE_F16);
}

void add_clip_vision(TensorStorageMap& catalog) {
    // The configuration comes from the model builders themselves, so the listed shapes follow
    // along if it changes there.
    FrozenCLIPVisionEmbedder vision(cpu(), TensorStorageMap{}, nullptr, mb::clip_vision_config());
    std::map<std::string, ggml_tensor*> params;
    vision.get_param_tensors(params);
    tavrin_test::add_parameter_records(catalog, params, GGML_TYPE_F16);
}

TavrinGGML& engine() {
    // Contexts hold a pointer to the engine, so it is a static that outlives them. All cases in
    // this file share the one object.
    static TavrinGGML e;
    return e;
}

mb::Context context(TavrinVersion version, const TensorStorageMap& catalog, tavrin_ctx_params_t& params,
                    bool high_noise) {
    // The defaults are filled in first, since doing it later would wipe the path set on the next
    // line. `params` belongs to the caller because the returned context points to it; a local
    // variable here would be gone by the time the context is used. The same holds for `catalog`.
    tavrin_ctx_params_init(&params);
    // Nothing in these tests creates a file of this name. Naming it is what asks for the
    // high-noise network; its weights are looked up in the catalog.
    params.high_noise_diffusion_model_path = high_noise ? "high_noise.safetensors" : nullptr;
    mb::Context ctx;
    ctx.params = &params;
    ctx.version = version;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine();
    return ctx;
}

TEST(WanRow, EachModelTypeBuildsItsNetworks) {
    // The first field is the description the built network must report, and the rest says how to
    // make its catalog. For example, 40 layers of form "i2v" must come out as Wan2.1-I2V-14B, and
    // the same with `flf` set as Wan2.1-FLF2V-14B. The form is not the product name:
    // Wan2.2-I2V-14B uses form "t2v" and gets no CLIP vision encoder.
    struct Case {
        const char* desc;
        int layers;
        const char* form;
        TavrinVersion version;
        bool flf;
        int vace;
        bool high_noise;
        bool clip_vision;
        bool speech = false;
    };
    const Case cases[] = {
        {"Wan2.1-T2V-1.3B", 30, "t2v", VERSION_WAN2, false, 0, false, false},
        {"Wan2.1-VACE-1.3B", 30, "t2v", VERSION_WAN2, false, 15, false, false},
        {"Wan2.2-TI2V-5B", 30, "t2v", VERSION_WAN2_2_TI2V, false, 0, false, false},
        {"Wan2.2-I2V-14B", 40, "t2v", VERSION_WAN2_2_I2V, false, 0, true, false},
        {"Wan2.1-I2V-1.3B", 30, "i2v", VERSION_WAN2, false, 0, false, true},
        {"Wan2.1-I2V-14B", 40, "i2v", VERSION_WAN2, false, 0, false, true},
        {"Wan2.1-FLF2V-14B", 40, "i2v", VERSION_WAN2, true, 0, false, true},
        // Version 24 with its speech blocks and without wav2vec2 weights builds.
        {"Wan2.2-S2V-14B", 40, "s2v", VERSION_WAN2_2_S2V, false, 0, false, false},
        // With the weights of a large encoder, the speech encoder too.
        {"Wan2.2-S2V-14B", 40, "s2v", VERSION_WAN2_2_S2V, false, 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        TensorStorageMap catalog;
        add_wan(catalog, "model.diffusion_model", c.layers, c.form, c.version, c.flf, c.vace);
        if (c.high_noise) {
            // The second expert has the same shapes as the first and differs in its prefix alone.
            add_wan(catalog, "model.high_noise_diffusion_model", c.layers, c.form, c.version, c.flf, c.vace);
        }
        if (c.clip_vision) {
            add_clip_vision(catalog);
        }
        if (c.speech) {
            tavrin::wav2vec2::Wav2Vec2ModelRunner encoder(cpu(), TensorStorageMap{}, "wav2vec2.");  // large sizes
            std::map<std::string, ggml_tensor*> params;
            encoder.get_param_tensors(params);
            for (const auto& [name, t] : params) {
                TensorStorage ts;
                ts.name = name;
                ts.type = GGML_TYPE_F16;
                ts.n_dims = std::max(ggml_n_dims(t), 1);
                // All four ggml dimensions are copied, including the trailing ones of size 1 that
                // `n_dims` does not count.
                std::copy(t->ne, t->ne + 4, ts.ne);
                catalog.insert({name, ts});
            }
        }
        tavrin_ctx_params_t params;
        const mb::Context ctx = context(c.version, catalog, params, c.high_noise);
        mb::CoreRunners out;
        LogCapture log;
        // This builds the networks without the text conditioner, so the test does not depend on a
        // vocabulary being present. Failure is reported here by an exception, whereas
        // `build_core_runners` in the tests below returns false.
        ASSERT_NO_THROW(mb::build_wan_networks(ctx, out)) << log.dump();
        ASSERT_NE(out.diffusion, nullptr);
        EXPECT_EQ(out.diffusion->get_desc(), c.desc);
        // Comparing presence with the flag works both ways: a missing network fails, and so does
        // one that was built without being asked for. The CLIP vision and audio encoders are
        // checked in the same manner.
        EXPECT_EQ(out.high_noise_diffusion != nullptr, c.high_noise);
        if (c.high_noise) {
            EXPECT_EQ(out.high_noise_diffusion->get_prefix(), "model.high_noise_diffusion_model");
        }
        EXPECT_EQ(out.clip_vision != nullptr, c.clip_vision);
        EXPECT_EQ(out.audio_encoder != nullptr, c.speech);
        if (c.speech) {
            // The encoder sits behind a base pointer, so it is cast to reach its configuration.
            // The 24 layers must match the large encoder whose weights were listed above.
            EXPECT_EQ(static_cast<tavrin::wav2vec2::Wav2Vec2ModelRunner*>(out.audio_encoder.get())->config().num_layers,
                      24);
        }
    }
}

TEST(WanRow, RefusedFiles) {
    struct Case {
        const char* what;
        TavrinVersion version;
        const char* form;                // of the 1.3B catalog
        std::vector<std::string> extra;  // names added to the catalog
        bool high_noise;                 // the context names a high-noise file the catalog lacks
        const char* message;
    };
    // Each catalog is a complete 30-block network, changed by an extra name, a missing network or
    // a missing encoder. In the 31-block case, one weight of block 30 is present and 26 are
    // missing, so a block has 27. The total of 852 is then 31 * 27 = 837 plus 15 weights outside
    // the blocks.
    const Case cases[] = {
        {"a wav2vec2 encoder of a width no preset has",
         VERSION_WAN2_2_S2V,
         "t2v",
         {"wav2vec2.encoder.layer_norm.bias"},
         false,
         "cannot use the audio encoder (wav2vec2): wav2vec2.encoder.layer_norm.bias has 1536 entries"},
        {"a diffusers folder",
         VERSION_WAN2,
         "t2v",
         {"model.diffusion_model.condition_embedder.time_proj.weight"},
         false,
         "diffusers-layout Wan transformers are not converted in this version"},
        // Another block count is built at the widths of its weights; the block without its weights
        // is named.
        {"31 blocks, the last one incomplete",
         VERSION_WAN2,
         "t2v",
         {"model.diffusion_model.blocks.30.norm3.weight"},
         false,
         "has no weight for 26 of the network's 852 weights: model.diffusion_model.blocks.30.cross_attn.k.bias"},
        {"a high-noise file without weights",
         VERSION_WAN2,
         "t2v",
         {},
         true,
         "the Wan weights under model.high_noise_diffusion_model cannot be used"},
        {"an image form without its CLIP vision encoder",
         VERSION_WAN2,
         "i2v",
         {},
         false,
         "cannot use the CLIP vision encoder (image_encoder) of Wan2.1-I2V-1.3B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_wan(catalog, "model.diffusion_model", 30, c.form, c.version);
        for (const std::string& name : c.extra) {
            TensorStorage ts;
            ts.name = name;
            ts.type = GGML_TYPE_F32;
            ts.n_dims = 1;
            // The extra records share one shape, a vector of 1536 entries. That length is quoted
            // in the message expected for the wav2vec2 case.
            ts.ne[0] = 1536;
            catalog.insert({name, ts});
        }
        tavrin_ctx_params_t params;
        const mb::Context ctx = context(c.version, catalog, params, c.high_noise);
        LogCapture log;
        mb::CoreRunners out;
        EXPECT_FALSE(mb::build_core_runners(ctx, out));
        // No transformer may be handed back even when its own weights were complete, as in the
        // case that lacks just the CLIP vision encoder.
        EXPECT_EQ(out.diffusion, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

TEST(WanRow, TheConditionerIsUMT5) {
    TensorStorageMap catalog;
    add_wan(catalog, "model.diffusion_model", 30, "t2v", VERSION_WAN2);
    tavrin_ctx_params_t params;
    const mb::Context ctx = context(VERSION_WAN2, catalog, params, false);
    LogCapture log;
    mb::CoreRunners out;
    const bool ok = mb::build_core_runners(ctx, out);
    // The expected result depends on whether a UMT5 vocabulary was compiled in. Without one the
    // build must fail, because neither an override nor a model folder is given here.
    if (load_umt5_tokenizer_json().empty()) {
        // This build carries no UMT5 vocabulary and the model brings none: the message says what
        // to give.
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "--tokenizer PATH")) << log.dump();
        return;
    }
    ASSERT_TRUE(ok) << log.dump();
    auto* t5 = dynamic_cast<T5CLIPEmbedder*>(out.conditioner.get());
    ASSERT_NE(t5, nullptr);
    EXPECT_TRUE(t5->use_mask);
    EXPECT_EQ(t5->mask_pad, 0);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "Wan 2.x: UMT5 conditioner, Wan2.1-T2V-1.3B")) << log.dump();
}

TEST(WanRow, TheTokenizerComesFromTheOverrideOrTheDiffusersFolder) {
    const std::string model = std::string(TAVRIN_FIXTURE_DIR) + "/tokenizers/unigram/umt5_shaped.model";
    if (!std::filesystem::exists(model)) {
        // The skip comes before the temporary folder is made, so there is nothing to clean up.
        GTEST_SKIP() << "missing " << model;
    }
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running at the same time out of each other's
    // folders.
    const fs::path folder = fs::temp_directory_path() / ("tavrin_wan_row_" + std::to_string(::getpid()));
    fs::create_directories(folder / "tokenizer");
    // The fixture is copied under the file name a diffusers tokenizer folder uses. Overwriting
    // allows for a folder left by an earlier run that had the same process id.
    fs::copy_file(model, folder / "tokenizer" / "spiece.model", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(model).parent_path() / "tokenizer_config.json",
                  folder / "tokenizer" / "tokenizer_config.json", fs::copy_options::overwrite_existing);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a build reads it. The empty JSON object is enough for this test to have the folder
    // taken as a diffusers one.
    std::ofstream(folder / "model_index.json") << "{}";
    const std::string broken = (folder / "broken.model").string();
    std::ofstream(broken) << "not a model";
    // The case table stores bare `const char*` pointers, so the strings behind them need named
    // variables that live through the loop.
    const std::string folder_path = folder.string();

    TensorStorageMap catalog;
    add_wan(catalog, "model.diffusion_model", 30, "t2v", VERSION_WAN2);
    struct Case {
        const char* what;
        const char* tokenizer;   // the "--tokenizer" setting
        const char* model_path;  // "-m"
        bool ok;
        const char* log;  // a fragment of the build's log
    };
    // "main=" is a placeholder that the loop replaces with the real folder path. The last case
    // pairs a broken override with a usable model folder: the build must fail and not fall back to
    // the folder's tokenizer.
    const Case cases[] = {
        {"override with the model file", model.c_str(), nullptr, true, "using external tokenizer (main)"},
        {"override with the folder", "main=", nullptr, true, "using external tokenizer (main)"},
        {"the diffusers folder's tokenizer/", nullptr, folder_path.c_str(), true, "diffusers folder: "},
        {"a broken override", broken.c_str(), folder_path.c_str(), false, "failed to load tokenizer '"},
    };
    const std::string folder_override = "main=" + (folder / "tokenizer").string();
    for (const Case& c : cases) {
        tavrin_ctx_params_t params;
        mb::Context ctx = context(VERSION_WAN2, catalog, params, false);
        const bool built_in = !load_umt5_tokenizer_json().empty();
        // These fields are set after `context` has run, which works because `ctx` points to
        // `params` and did not copy it. The null test must come first, since a `std::string`
        // cannot be made from a null pointer.
        params.tokenizer =
            c.tokenizer != nullptr && std::string(c.tokenizer) == "main=" ? folder_override.c_str() : c.tokenizer;
        params.model_path = c.model_path;
        LogCapture log;
        mb::CoreRunners out;
        const bool ok = mb::build_core_runners(ctx, out);
        // This fixes the order of precedence: an override comes first, then the built-in
        // vocabulary, then the model folder. With a built-in vocabulary, the folder case therefore
        // has no folder message to look for and stops here.
        if (built_in && c.tokenizer == nullptr) {
            EXPECT_TRUE(ok) << c.what << log.dump();  // the built-in vocabulary stays the default
            continue;
        }
        EXPECT_EQ(ok, c.ok) << c.what << log.dump();
        // The log level follows the expected outcome: a tokenizer in use is announced as
        // information, a broken one as an error.
        EXPECT_TRUE(log.has_fragment(c.ok ? TAVRIN_LOG_INFO : TAVRIN_LOG_ERROR, c.log)) << c.what << log.dump();
        if (ok) {
            auto* t5 = dynamic_cast<T5CLIPEmbedder*>(out.conditioner.get());
            ASSERT_NE(t5, nullptr) << c.what;
            EXPECT_EQ(t5->tokenizer.unk_id, 3) << c.what;  // the file's own unknown id
            // Together with the unknown id, this limit identifies the fixture's small vocabulary,
            // so a tokenizer loaded from elsewhere would be noticed.
            EXPECT_EQ(t5->tokenizer.id_limit(), 307) << c.what;
        }
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(folder, ec);
}

}  // namespace
