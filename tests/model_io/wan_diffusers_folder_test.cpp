// diffusers Wan pipeline folders: the components each pipeline reads, under their prefixes, and
// the refusal of a folder with a missing or mismatched component before anything is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// One F32 tensor of one value under `name`.
Bytes one_tensor(const std::string& name) {
    // The 4 data bytes match data_offsets [0,4], the size of one F32 value.
    return safetensors_bytes("{\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}", 4);
}

// Builds the JSON text by plain concatenation, so the arguments must not contain characters that
// need escaping. The two flags decide whether the optional components name a class or are null.
std::string model_index(const std::string& pipeline, const std::string& vae_class, bool image_encoder,
                        bool transformer_2) {
    std::string text = "{\"_class_name\": \"" + pipeline + "\", \"_diffusers_version\": \"0.43.0\"," +
                       "\"transformer\": [\"diffusers\", \"WanTransformer3DModel\"]," + "\"vae\": [\"diffusers\", \"" +
                       vae_class + "\"]," + "\"text_encoder\": [\"transformers\", \"UMT5EncoderModel\"]," +
                       "\"tokenizer\": [\"transformers\", \"T5TokenizerFast\"],";
    // An unused component keeps its key with a [null, null] pair, so the loader has to look at the
    // value and not just at the presence of the key.
    text += image_encoder ? "\"image_encoder\": [\"transformers\", \"CLIPVisionModel\"],"
                          : "\"image_encoder\": [null, null],";
    text += transformer_2 ? "\"transformer_2\": [\"diffusers\", \"WanTransformer3DModel\"],"
                          : "\"transformer_2\": [null, null],";
    return text + "\"scheduler\": [\"diffusers\", \"UniPCMultistepScheduler\"]}";
}

// The tensor is stored under its bare name, without the component. A prefix seen in the catalog
// therefore has to come from the loader.
void write_component(const TempDir& dir, const std::string& component, const std::string& file,
                     const std::string& tensor) {
    write_file(dir.file(component + "/" + file), one_tensor(tensor));
}

TEST(WanDiffusersFolder, ReadsEachComponentUnderItsPrefix) {
    TempDir dir("wan_folder");
    // This pipeline lists an image encoder and no second transformer, which gives four components
    // with weights.
    write_file(dir.file("model_index.json"), model_index("WanImageToVideoPipeline", "AutoencoderKLWan", true, false));
    write_component(dir, "transformer", "diffusion_pytorch_model.safetensors", "blocks.0.attn1.to_q.weight");
    write_component(dir, "vae", "diffusion_pytorch_model.safetensors", "encoder.conv_in.weight");
    write_component(dir, "text_encoder", "model.safetensors", "shared.weight");
    write_component(dir, "image_encoder", "model.safetensors", "vision_model.post_layernorm.weight");
    // The content is plain text and not a model. If the loader took this file for weights, parsing
    // would fail or the exact name list below would not match.
    write_file(dir.file("tokenizer/spiece.model"), std::string("not read by the loader"));
    LogCapture log;
    ModelLoader loader;
    // The folder itself is passed, not a file in it, and the prefix is empty, so the names below
    // carry nothing but the component prefixes.
    ASSERT_TRUE(loader.parse_file(dir.path().string(), "")) << log.dump();
    std::vector<std::string> names;
    for (const auto& [name, ts] : loader.catalog()) {
        names.push_back(name);
    }
    // Comparing whole vectors fixes the order as well as the names: transformer, vae, text
    // encoder, image encoder. The text encoder lands under "te3." and the image encoder under
    // "clip_vision.", not under their folder names.
    EXPECT_EQ(names, (std::vector<std::string>{"transformer.blocks.0.attn1.to_q.weight", "vae.encoder.conv_in.weight",
                                               "te3.shared.weight", "clip_vision.vision_model.post_layernorm.weight"}));
}

TEST(WanDiffusersFolder, RefusesAMissingOrMismatchedComponentNamingIt) {
    struct Case {
        const char* what;
        const char* pipeline;
        const char* vae_class;
        bool image_encoder;  // listed in model_index.json
        bool transformer_2;
        std::vector<const char*> components;  // folders written
        const char* message;
    };
    // Rows one to three leave out the folder of a needed component. The last two write the folder
    // of each listed component, so there the refusal has to come from what model_index.json says:
    // the autoencoder's class, or a listed transformer_2.
    const Case cases[] = {
        {"no text encoder",
         "WanPipeline",
         "AutoencoderKLWan",
         false,
         false,
         {"transformer", "vae"},
         "the text_encoder component of WanPipeline has no weights in text_encoder/"},
        {"no transformer",
         "WanPipeline",
         "AutoencoderKLWan",
         false,
         false,
         {"vae", "text_encoder"},
         "the transformer component of WanPipeline has no weights"},
        {"listed image encoder missing",
         "WanImageToVideoPipeline",
         "AutoencoderKLWan",
         true,
         false,
         {"transformer", "vae", "text_encoder"},
         "the image_encoder component of WanImageToVideoPipeline"},
        {"another autoencoder",
         "WanPipeline",
         "AutoencoderKL",
         false,
         false,
         {"transformer", "vae", "text_encoder"},
         "the vae component is a AutoencoderKL; WanPipeline needs a AutoencoderKLWan"},
        {"two experts",
         "WanPipeline",
         "AutoencoderKLWan",
         false,
         true,
         {"transformer", "transformer_2", "vae", "text_encoder"},
         "transformer_2"},
    };
    for (const Case& c : cases) {
        // The folder is created anew for each case, so weights written for one case cannot stand
        // in for the component the next one leaves out.
        TempDir dir("wan_folder");
        write_file(dir.file("model_index.json"),
                   model_index(c.pipeline, c.vae_class, c.image_encoder, c.transformer_2));
        for (const char* component : c.components) {
            // The text encoder is the one transformers component written here, and its weight file
            // is named differently from the diffusers ones.
            const std::string file =
                std::string(component) == "text_encoder" ? "model.safetensors" : "diffusion_pytorch_model.safetensors";
            // The name "w" is no real weight of these models; the refusal must not depend on
            // tensor names.
            write_component(dir, component, file, "w");
        }
        expect_folder_refused(dir.path(), c.what, c.message);
    }
}

}  // namespace
