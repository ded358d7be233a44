// The engine's Flux rows: which conditioner each Flux-layout version builds beside the Flux
// transformer, and the checkpoints the row refuses before anything is loaded. The catalogs are the
// names and shapes of reduced networks (the transformer's own parameter list, the committed tiny
// LLM encoders); building a runner only creates its parameter tensors.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "model/diffusion/flux.h"
#include "model_io/model_loader.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

// The parameter names and shapes of a reduced Flux transformer of `version` (two heads of 128, one
// block of each kind) whose image tokens are `in_channels` wide (0: the version's); with `chroma`
// the published approximator (64 -> 5120 x 5) in place of the time, vector and guidance embedders.
void add_transformer(TensorStorageMap& catalog, TavrinVersion version, int64_t in_channels = 0, bool chroma = false) {
    const TensorStorageMap none;
    tavrin::flux::FluxConfig config = tavrin::flux::probe_flux_config(none, kPrefix, version);
    config.hidden_size = 256;
    config.num_heads = 2;
    config.depth = 1;
    config.depth_single_blocks = 1;
    config.context_in_dim = 64;
    if (in_channels > 0) {
        config.in_channels = in_channels;
    }
    config.distilled_guidance = chroma;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::flux::FluxRunner runner(cpu.get(), none, kPrefix, config);
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    tavrin_test::add_runner_records(catalog, runner, kPrefix);
}

// The committed tiny LLM encoder `file` (names under "text_encoders.llm.") as `version` names it.
void add_llm(TensorStorageMap& catalog, const std::string& file, TavrinVersion version) {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/" + file, ""));
    for (const auto& [name, ts] : loader.catalog()) {
        TensorStorage converted = ts;
        converted.name = convert_tensor_name(name, version);
        catalog.insert({converted.name, converted});
    }
}

using Built = tavrin_test::BuiltRow;

Built build(TavrinVersion version, const TensorStorageMap& catalog) {
    return tavrin_test::build_row(version, catalog);
}

TEST(FluxRows, EachVersionBuildsItsConditionerAndTheTransformer) {
    struct Case {
        TavrinVersion version;
        const char* llm_file;  // null: the CLIP-L/T5 conditioner (its encoders absent here)
        const char* logged;
        bool chroma = false;  // a Chroma approximator: the T5 conditioner
    };
    const Case cases[] = {
        {VERSION_FLUX, nullptr, "Flux: CLIP-L/T5 conditioner, Flux transformer"},
        {VERSION_FLUX, nullptr, "Flux: T5 (Chroma) conditioner, Flux transformer", true},
        {VERSION_FLUX_FILL, nullptr, "Flux Fill: T5 (Chroma) conditioner, Flux transformer", true},
        {VERSION_CHROMA_RADIANCE, nullptr, "Chroma Radiance: T5 (Chroma) conditioner, Flux transformer", true},
        {VERSION_FLUX_FILL, nullptr, "Flux Fill: CLIP-L/T5 conditioner, Flux transformer"},
        {VERSION_FLUX_CONTROL, nullptr, "Flux Control: CLIP-L/T5 conditioner, Flux transformer"},
        {VERSION_FLEX_2, nullptr, "Flex.2: CLIP-L/T5 conditioner, Flux transformer"},
        // Flux.2 reads layers 10, 20 and 30 of its Mistral encoder: the 36-layer tiny Qwen3 has them.
        {VERSION_FLUX2, "qwen3_klein.safetensors", "Flux.2: LLM conditioner, Flux transformer"},
        {VERSION_FLUX2_KLEIN, "qwen3_klein.safetensors", "Flux.2 klein: LLM conditioner, Flux transformer"},
        {VERSION_OVIS_IMAGE, "qwen3_ovis.safetensors", "Ovis Image: LLM conditioner, Flux transformer"},
        {VERSION_LONGCAT_IMAGE, "qwen25vl_longcat.safetensors", "Longcat-Image: LLM conditioner, Flux transformer"},
        // SeFi reads layers 9, 18 and 27 of its Qwen3 encoder, as klein does.
        {VERSION_SEFI_IMAGE, "qwen3_klein.safetensors", "SeFi-Image: LLM conditioner, Flux transformer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(version_name(c.version));
        TensorStorageMap catalog;
        add_transformer(catalog, c.version, 0, c.chroma);
        if (c.llm_file != nullptr) {
            add_llm(catalog, c.llm_file, c.version);
        }
        LogCapture log;
        const Built b = build(c.version, catalog);
        ASSERT_TRUE(b.ok) << log.messages(TAVRIN_LOG_ERROR).size();
        auto* flux = dynamic_cast<tavrin::flux::FluxRunner*>(b.runners.diffusion.get());
        ASSERT_NE(flux, nullptr);
        EXPECT_EQ(flux->config.version, c.version);
        EXPECT_EQ(flux->config.in_channels, version_traits(c.version).flux_layout.in_channels > 0
                                                ? version_traits(c.version).flux_layout.in_channels
                                                : flux->config.out_channels);
        EXPECT_EQ(flux->config.distilled_guidance, c.chroma);
        if (c.chroma) {
            auto* t5 = dynamic_cast<T5CLIPEmbedder*>(b.runners.conditioner.get());
            ASSERT_NE(t5, nullptr);
            EXPECT_TRUE(t5->use_mask);  // the encoder never sees the padding, as in ChromaPipeline
            EXPECT_EQ(t5->mask_pad, 1);
        } else if (c.llm_file != nullptr) {
            EXPECT_NE(dynamic_cast<LLMEmbedder*>(b.runners.conditioner.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<FluxCLIPEmbedder*>(b.runners.conditioner.get()), nullptr);
        }
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, c.logged)) << c.logged;
    }
}

// What the row refuses before anything is loaded, with the reason in the build's error.
TEST(FluxRows, RefusedCheckpoints) {
    struct Case {
        const char* what;
        TavrinVersion version;
        int64_t in_channels;
        bool chroma;
        bool llm;
        const char* message;
    };
    const Case cases[] = {
        // A Flux.1 transformer (64-wide image tokens) given as Fill: both shapes named.
        {"fill with a Flux.1 img_in", VERSION_FLUX_FILL, 64, false, false,
         "the weight model.diffusion_model.img_in.weight [64, 256] does not fit the network's [384, 256]"},
        {"control with a Fill img_in", VERSION_FLUX_CONTROL, 384, false, false,
         "the weight model.diffusion_model.img_in.weight [384, 256] does not fit the network's [128, 256]"},
        // The approximator's width and depth are the published ones: a layer of another width and a
        // missing output projection are named with their shapes.
        {"Chroma approximator layer of another width", VERSION_FLUX, 0, true, false,
         "the weight model.diffusion_model.distilled_guidance_layer.layers.1.in_layer.weight [4096, 5120] does not "
         "fit the network's [5120, 5120]"},
        {"Chroma approximator without out_proj", VERSION_FLUX, 0, true, false,
         "distilled_guidance_layer.out_proj.bias, model.diffusion_model.distilled_guidance_layer.out_proj.weight"},
        {"klein without its encoder", VERSION_FLUX2_KLEIN, 0, false, true,
         "the model files hold no LLM text encoder weights"},
        // Without an approximator the version has no conditioner of its own.
        {"Chroma Radiance without an approximator", VERSION_CHROMA_RADIANCE, 0, false, false,
         "the text conditioner of Chroma Radiance is not built in this version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, c.version == VERSION_CHROMA_RADIANCE ? VERSION_FLUX : c.version, c.in_channels,
                        c.chroma);
        if (c.chroma) {
            const std::string approximator = std::string(kPrefix) + ".distilled_guidance_layer.";
            if (std::string(c.what).find("width") != std::string::npos) {
                catalog[approximator + "layers.1.in_layer.weight"].ne[0] = 4096;
            } else {
                catalog.erase(approximator + "out_proj.weight");
                catalog.erase(approximator + "out_proj.bias");
            }
        }
        LogCapture log;
        const Built b = build(c.version, catalog);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(b.runners.diffusion, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.message;
    }
}

}  // namespace
