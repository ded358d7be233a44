// The engine's Qwen-Image rows: the LLM conditioner beside the Qwen-Image transformer for Qwen
// Image (with the vision tower when the files carry it) and Qwen Image Layered (never), the model
// argument reaching the runner, and the checkpoints refused before the text encoder is made; Qwen
// Image 2.1 with its transformer and the conditioner only when the files hold the encoder's text
// model; the Wan autoencoder of each version. The catalogs are names and shapes (the networks' own
// parameter lists at the published widths, the transformer with one block; the committed tiny
// Qwen2.5-VL encoders); building a runner only creates its parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/te/llm.h"
#include "model/vae/wan_vae.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

// One block at the published widths (the layered form adds its timestep row); `marker` adds the
// zero-timestep marker; `width` replaces 3072 in every shape.
void add_transformer(TensorStorageMap& catalog, TavrinVersion version, bool marker, int64_t width = 3072) {
    tavrin::qwen::QwenImageConfig p;
    p.num_layers = 1;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::qwen::QwenImageRunner runner(cpu.get(), TensorStorageMap{}, kPrefix, version, p);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = ggml_n_dims(t);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d] == 3072 ? width : t->ne[d];
        }
        catalog.insert({name, ts});
    }
    if (marker) {
        TensorStorage ts;
        ts.name = std::string(kPrefix) + ".__index_timestep_zero__";
        ts.type = GGML_TYPE_F32;
        catalog.insert({ts.name, ts});
    }
}

// The tiny Qwen2.5-VL of the conditioner's fixtures: `file` "qwen25vl" (text model) or
// "qwen25vl_vision" (with its vision tower).
void add_llm(TensorStorageMap& catalog, TavrinVersion version, const std::string& file = "qwen25vl") {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/" + file + ".safetensors", ""));
    for (const auto& [name, ts] : loader.catalog()) {
        TensorStorage converted = ts;
        converted.name = convert_tensor_name(name, version);
        catalog.insert({converted.name, converted});
    }
}

using Built = tavrin_test::BuiltRow;

Built build(TavrinVersion version, const TensorStorageMap& catalog, const char* model_args = nullptr,
            const char* llm_path = nullptr) {
    return tavrin_test::build_row(version, catalog, [&](tavrin_ctx_params_t& p) {
        p.model_args = model_args;
        p.llm_path = llm_path;
    });
}

TEST(QwenImageRows, BuildTheLLMConditionerAndTheTransformer) {
    struct Case {
        TavrinVersion version;
        bool marker;
        const char* args;
        const char* llm;
        bool zero_cond_t;
        bool vision;  // the edit checkpoints' vision tower (Qwen Image only, when stored)
        const char* logged;
    } cases[] = {
        {VERSION_QWEN_IMAGE, false, nullptr, "qwen25vl", false, false,
         "Qwen Image: LLM conditioner, Qwen-Image transformer (1 blocks)"},
        {VERSION_QWEN_IMAGE, true, nullptr, "qwen25vl_vision", true, true,
         "Qwen Image: LLM conditioner, Qwen-Image transformer (1 blocks, zero-timestep references)"},
        {VERSION_QWEN_IMAGE, false, "qwen_image_zero_cond_t=true", "qwen25vl_vision", true, true,
         "zero-timestep references"},
        {VERSION_QWEN_IMAGE_LAYERED, false, nullptr, "qwen25vl", false, false,
         "Qwen Image Layered: LLM conditioner, Qwen-Image transformer (1 blocks)"},
        {VERSION_QWEN_IMAGE_LAYERED, true, nullptr, "qwen25vl_vision", true, false,
         "Qwen Image Layered: LLM conditioner, Qwen-Image transformer (1 blocks, zero-timestep references)"},
        {VERSION_QWEN_IMAGE_LAYERED, false, "qwen_image_zero_cond_t=on", "qwen25vl", true, false,
         "zero-timestep references"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(version_name(c.version)) + (c.marker ? " marker " : " ") + (c.args ? c.args : "") +
                     " " + c.llm);
        TensorStorageMap catalog;
        add_transformer(catalog, c.version, c.marker);
        add_llm(catalog, c.version, c.llm);
        LogCapture log;
        const Built b = build(c.version, catalog, c.args);
        ASSERT_TRUE(b.ok) << log.dump();
        auto* runner = dynamic_cast<tavrin::qwen::QwenImageRunner*>(b.runners.diffusion.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->version(), (int)c.version);
        EXPECT_EQ(runner->params().zero_cond_t, c.zero_cond_t);
        EXPECT_EQ(runner->params().use_additional_t_cond, c.version == VERSION_QWEN_IMAGE_LAYERED);
        auto* llm = dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get());
        ASSERT_NE(llm, nullptr);
        ASSERT_NE(llm->llm(), nullptr);
        EXPECT_EQ(llm->llm()->enable_vision, c.vision);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, c.logged)) << log.dump();
    }
}

TEST(QwenImageRows, RefusedCheckpoints) {
    struct Case {
        const char* what;
        TavrinVersion version;  // the row
        TavrinVersion file;     // the transformer's form in the files
        int64_t width;
        bool transformer;
        const char* extra;  // one more weight under the prefix
        const char* message;
    } cases[] = {
        // The transformer is checked before the text encoder is made.
        {"width 2048", VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE, 2048, true, nullptr,
         "weights under model.diffusion_model do not fit the network: the weight"},
        {"no block", VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE, 3072, false, nullptr,
         "no weight under model.diffusion_model.transformer_blocks."},
        {"block index 1024", VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE, 3072, true,
         "transformer_blocks.1024.attn.to_q.weight",
         "the weight model.diffusion_model.transformer_blocks.1024.attn.to_q.weight has a block index of 1024 or more"},
        {"the layered row on a Qwen Image transformer", VERSION_QWEN_IMAGE_LAYERED, VERSION_QWEN_IMAGE, 3072, true,
         nullptr, "model.diffusion_model.time_text_embed.addition_t_embedding.weight"},
        {"no text encoder", VERSION_QWEN_IMAGE_LAYERED, VERSION_QWEN_IMAGE_LAYERED, 3072, true, nullptr,
         "the model files hold no LLM text encoder weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        if (c.transformer) {
            add_transformer(catalog, c.file, false, c.width);
        } else {
            TensorStorage ts;
            ts.name = std::string(kPrefix) + ".img_in.weight";
            catalog.insert({ts.name, ts});
        }
        if (c.extra != nullptr) {
            TensorStorage ts;
            ts.name = std::string(kPrefix) + "." + c.extra;
            ts.type = GGML_TYPE_F32;
            ts.n_dims = 2;
            ts.ne[0] = ts.ne[1] = 3072;
            catalog.insert({ts.name, ts});
        }
        LogCapture log;
        const Built b = build(c.version, catalog);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

// A reduced Qwen Image 2.1 transformer (two blocks, two heads of 128, context width 16 of the tiny
// Qwen3-VL encoder), split feed-forward; `head` replaces the head width of the query norm.
void add_qwen21_transformer(TensorStorageMap& catalog, int64_t head = 128) {
    tavrin::qwen::QwenImage21Config p;
    p.hidden_size = 256;
    p.context_dim = 16;
    p.mlp_hidden_size = 768;
    p.num_layers = 2;
    tavrin::qwen::QwenImage21Model model(p);
    const ggml_init_params init = {1024 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(init));
    ASSERT_TRUE(model.init(ctx.get(), TensorStorageMap{}, kPrefix));
    std::map<std::string, ggml_tensor*> params;
    model.get_param_tensors(params, kPrefix);
    for (const auto& [name, t] : params) {
        TensorStorage ts = tavrin_test::parameter_record(name, t);
        if (name.find("attn.norm_q.weight") != std::string::npos) {
            ts.ne[0] = head;
        }
        catalog.insert({name, ts});
    }
}

void add_qwen3vl(TensorStorageMap& catalog, bool text_model, bool tower) {
    if (text_model) {
        tavrin_test::add_converted_file(catalog, "conditioning/llm/qwen3vl.safetensors", VERSION_QWEN_IMAGE_2_1);
    }
    if (tower) {
        TensorStorage ts;
        ts.name = "text_encoders.llm.visual.patch_embed.proj.weight";
        ts.type = GGML_TYPE_F32;
        catalog.insert({ts.name, ts});
    }
}

TEST(QwenImageRows, QwenImage21ConditionerOnlyWithTheTextModel) {
    struct Case {
        const char* what;
        bool text_model, tower;
        const char* llm_path;
        bool conditioner;
        tavrin_log_level_t level;
        const char* logged;
    } cases[] = {
        {"text model", true, false, nullptr, true, TAVRIN_LOG_INFO,
         "Qwen Image 2.1: LLM conditioner, Qwen Image 2.1 transformer (2 blocks, width 256, split feed-forward)"},
        {"vision tower only", false, true, nullptr, false, TAVRIN_LOG_INFO,
         "Qwen Image 2.1: no text encoder weights loaded, so this context can only run selected media-head rows"},
        {"nothing from the named file", false, false, "/models/qwen3vl.safetensors", false, TAVRIN_LOG_WARN,
         "Qwen Image 2.1: no text encoder weights were loaded from '/models/qwen3vl.safetensors', so this context "
         "can only run selected media-head rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_qwen21_transformer(catalog);
        add_qwen3vl(catalog, c.text_model, c.tower);
        LogCapture log;
        const Built b = build(VERSION_QWEN_IMAGE_2_1, catalog, "qwen_image_2_1_prefix_cache=off", c.llm_path);
        ASSERT_TRUE(b.ok) << log.dump();
        auto* runner = dynamic_cast<tavrin::qwen::QwenImage21Runner*>(b.runners.diffusion.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->params().num_layers, 2);
        EXPECT_FALSE(runner->options().prefix_cache);  // the model arguments reach the runner
        EXPECT_EQ(dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get()) != nullptr, c.conditioner);
        EXPECT_EQ(b.runners.conditioner != nullptr, c.conditioner);
        EXPECT_TRUE(log.has_fragment(c.level, c.logged)) << log.dump();
    }
    // A transformer the network cannot be is refused before the text encoder is made.
    TensorStorageMap catalog;
    add_qwen21_transformer(catalog, 64);
    add_qwen3vl(catalog, true, false);
    LogCapture log;
    const Built b = build(VERSION_QWEN_IMAGE_2_1, catalog);
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "the Qwen Image 2.1 weights under model.diffusion_model do not fit "
                                 "the network: the weight model.diffusion_model.transformer_blocks.0."
                                 "attn.norm_q.weight gives a head width of 64"))
        << log.dump();
}

// The published Wan autoencoder of `version` (3-D or 2-D convolutions) as names and shapes under
// "first_stage_model", as the loader lists an autoencoder file; without the weight `left_out`.
TensorStorageMap autoencoder_catalog(TavrinVersion version, bool conv2d, const std::string& left_out = "") {
    tavrin::wan::WanVAE ae(tavrin::wan::WanVAEConfig::for_version(version), false, conv2d);
    const ggml_init_params init = {4096 * ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(init));
    EXPECT_TRUE(ae.init(ctx.get(), TensorStorageMap{}, "first_stage_model"));
    std::map<std::string, ggml_tensor*> params;
    ae.get_param_tensors(params, "first_stage_model");
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        if (name == left_out) {
            continue;
        }
        TensorStorage ts = tavrin_test::parameter_record(name, t, t->type);
        catalog.insert({name, ts});
    }
    return catalog;
}

// The installed autoencoder row of `version` (taken out of the registry and put back) on `catalog`.
std::shared_ptr<VAE> build_autoencoder(TavrinVersion version, const TensorStorageMap& catalog) {
    const mb::AutoencoderKind kind = mb::full_autoencoder_kind(version);
    const mb::VAEBuilder row = mb::set_vae_builder(kind, {});
    mb::set_vae_builder(kind, row);
    if (!row) {
        ADD_FAILURE() << "no autoencoder row";
        return nullptr;
    }
    static ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    mb::Context ctx;
    ctx.version = version;
    ctx.tensor_storage_map = &catalog;
    mb::AutoencoderArgs args;
    args.backend = cpu.get();
    args.version = version;
    return row(ctx, args);
}

TEST(QwenImageRows, TheWanAutoencoderOfEachVersion) {
    struct Case {
        TavrinVersion version;
        bool conv2d;
        int64_t z_dim, image_channels;
    } cases[] = {
        {VERSION_QWEN_IMAGE, false, 16, 3},
        {VERSION_QWEN_IMAGE_LAYERED, false, 16, 4},  // RGBA layers
        {VERSION_QWEN_IMAGE_2_1, true, 64, 4},       // the five-stage 2-D form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(version_name(c.version));
        EXPECT_EQ(mb::full_autoencoder_kind(c.version), mb::AutoencoderKind::wan);
        const TensorStorageMap catalog = autoencoder_catalog(c.version, c.conv2d);
        const std::shared_ptr<VAE> vae = build_autoencoder(c.version, catalog);
        auto* wan = dynamic_cast<tavrin::wan::WanVAERunner*>(vae.get());
        ASSERT_NE(wan, nullptr);
        EXPECT_EQ(wan->use_conv2d, c.conv2d);
        EXPECT_FALSE(wan->decode_only);
        EXPECT_EQ(wan->ae->config.z_dim, c.z_dim);
        EXPECT_EQ(wan->ae->config.image_channels, c.image_channels);
    }
    // A file without the decoder is refused, the log naming the weight it looked for.
    const TensorStorageMap no_decoder =
        autoencoder_catalog(VERSION_QWEN_IMAGE, false, "first_stage_model.decoder.conv1.weight");
    LogCapture log;
    try {
        build_autoencoder(VERSION_QWEN_IMAGE, no_decoder);
        ADD_FAILURE() << "built";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("the Wan autoencoder weights cannot be used"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "the weights hold no decoder ('first_stage_model.decoder.conv1.weight'"))
        << log.dump();
}

}  // namespace
