// The engine's LTX audio-video core row: a reduced transformer beside the tiny Gemma 3 conditioner (a
// test row with the reduced text sizes), the transformers and the contexts it refuses, and an audio
// autoencoder file, which this build refuses. Its video autoencoder row:
// model_rows_video_autoencoder_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/ltxav_conditioner.h"
#include "model/diffusion/ltxv.h"
#include "model/vae/ltx_vae.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "nlohmann/json.hpp"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_ltxav.h"

namespace {

namespace mb = tavrin::model_builders;

ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// A reduced transformer's names and shapes (video 2 heads of 16 with gates, audio 2 of 8, contexts
// 32 + 16 wide: the tiny conditioner's per-stream rows), as the single file stores them.
void add_transformer(TensorStorageMap& catalog, bool diffusers_names = false) {
    tavrin::ltxv::LTXAVConfig c;
    c.hidden_size = c.cross_attention_dim = 32;
    c.num_attention_heads = 2;
    c.attention_head_dim = 16;
    c.audio_hidden_size = c.audio_cross_attention_dim = 16;
    c.audio_num_attention_heads = 2;
    c.audio_attention_head_dim = 8;
    c.gated_self_attention = true;
    c.num_layers = 1;
    tavrin::ltxv::LTXAVRunner runner(cpu(), TensorStorageMap{}, "model.diffusion_model", c);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "model.diffusion_model");
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        if (diffusers_names && name == "model.diffusion_model.patchify_proj.weight") {
            ts.name = "model.diffusion_model.proj_in.weight";
        }
        ts.type = GGML_TYPE_F32;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog.insert({ts.name, ts});
    }
}

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/ltxav/" + name;
}

// The tiny Gemma 3 and a projection file under the engine's prefixes.
void add_conditioner(TensorStorageMap& catalog, const std::string& projection = "projection_aggregate") {
    for (const auto& [path, prefix] : std::vector<std::pair<std::string, std::string>>{
             {fixture("gemma3/model.safetensors"), "text_encoders.llm.model."},
             {fixture(projection + ".safetensors"), ""}}) {
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(path, prefix));
        for (const auto& [name, ts] : loader.catalog()) {
            TensorStorage converted = ts;
            converted.name = convert_tensor_name(name, VERSION_LTXAV);
            catalog.insert({converted.name, converted});
        }
    }
    TensorStorage table;  // the fixture carries no token table
    table.name = "text_encoders.llm.model.embed_tokens.weight";
    table.type = GGML_TYPE_F16;
    table.ne[0] = 64;
    table.ne[1] = 262208;
    table.n_dims = 2;
    catalog.insert({table.name, table});
}

LTXAVTextSizes tiny_sizes() {
    std::ifstream in(fixture("cases.json"));
    const nlohmann::json s = nlohmann::json::parse(in)["sizes"];
    LTXAVTextSizes sizes;
    sizes.states = s["states"];
    sizes.width = s["width"];
    sizes.video = s["video"];
    sizes.audio = s["audio"];
    sizes.projection = s["projection"];
    return sizes;
}

// The core row of version 33, or (tiny) a test row that builds it with the reduced text sizes.
bool build_core(const TensorStorageMap& catalog, mb::CoreRunners& out, bool tiny = true) {
    static TavrinGGML engine;
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    mb::Context ctx;
    ctx.params = &params;
    ctx.version = VERSION_LTXAV;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine;
    mb::CoreBuilder installed;
    if (tiny) {
        installed = mb::set_core_builder(VERSION_LTXAV,
                                         [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& runners) {
                                             const LTXAVTextSizes sizes = tiny_sizes();
                                             mb::build_ltxav_core(c, tok, runners, &sizes);
                                         });
    }
    const bool ok = mb::build_core_runners(ctx, out);
    if (tiny) {
        mb::set_core_builder(VERSION_LTXAV, installed);
    }
    return ok;
}

// The refusals first (each names its reason; the transformer's come before the Gemma encoder is
// made), then the row builds from the next catalog.
TEST(LTXAVRow, RefusesWhatItCannotServeThenBuildsTheConditionerAndTheTransformer) {
    struct Case {
        const char* what;
        bool diffusers;
        const char* projection;
        bool tiny;
        const char* message;
    } cases[] = {
        {"diffusers' layout", true, "projection_aggregate", true,
         "is a weight of diffusers' LTX2VideoTransformer3DModel layout"},
        {"contexts of the single projection", false, "projection_single", true,
         "the text projection gives contexts 64 wide: ltxav: a context 64 wide cannot condition this network"},
        {"the published text sizes on the tiny encoder", false, "projection_aggregate", false,
         "the ltxav text encoder has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, c.diffusers);
        add_conditioner(catalog, c.projection);
        tavrin_test::LogCapture log;
        mb::CoreRunners runners;
        EXPECT_FALSE(build_core(catalog, runners, c.tiny));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_EQ(runners.diffusion, nullptr);
    }
    TensorStorageMap catalog;
    add_transformer(catalog);
    add_conditioner(catalog);
    tavrin_test::LogCapture log;
    mb::CoreRunners runners;
    ASSERT_TRUE(build_core(catalog, runners)) << log.dump();
    auto* runner = dynamic_cast<tavrin::ltxv::LTXAVRunner*>(runners.diffusion.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "ltxav");
    EXPECT_EQ(runner->config.num_layers, 1);
    EXPECT_EQ(runner->config.num_attention_heads, 2);
    auto* conditioner = dynamic_cast<LTXAVEmbedder*>(runners.conditioner.get());
    ASSERT_NE(conditioner, nullptr);
    EXPECT_TRUE(conditioner->has_aggregate_embeds());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO,
                                 "LTXAV: LTX audio-video transformer (1 blocks, video 32, audio 16), per-stream "
                                 "text projection"))
        << log.dump();
}

// An audio autoencoder file beside the LTX audio-video model is read as the LTX audio autoencoder:
// one without its tensors (here the video autoencoder's catalog) is refused with the reason, and the
// autoencoders build without it (videos come out silent), as they do without a file.
TEST(LTXAVRow, RefusesAnAudioFileWithoutTheLtxAudioAutoencoder) {
    static TavrinGGML engine;
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    const TensorStorageMap released = tavrin::ltx_vae::released_storage("first_stage_model", true);
    mb::Context ctx;
    ctx.params = &params;
    ctx.version = VERSION_LTXAV;
    ctx.tensor_storage_map = &released;
    ctx.engine = &engine;
    for (bool audio : {true, false}) {
        SCOPED_TRACE(audio);
        mb::VAEOptions options;
        options.audio_vae_loaded = audio;
        mb::VAERunners out;
        tavrin_test::LogCapture log;
        EXPECT_TRUE(mb::build_vae_runners(ctx, options, out));
        EXPECT_EQ(log.has_fragment(TAVRIN_LOG_ERROR, "hold no LTX audio autoencoder"), audio) << log.dump();
        EXPECT_NE(out.vae, nullptr);
        EXPECT_EQ(out.audio_vae, nullptr);
    }
}

}  // namespace
