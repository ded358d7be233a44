// Text encoders as this environment's transformers saves them (tools/fixtures/make_te_layout_fixtures.py):
// a CLIPTextModel without "text_model.", a CLIPVisionModel without "vision_model.", a
// vision-language model under "model.language_model." and "model.visual.". Each file, read through
// the loader under the prefix the engine gives it, converts to the same names as the older form the
// published files have (recorded by the fixture script); and a folder whose version cannot be told
// says which component's names were not recognised.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"
#include "name_conversion/name_conversion.h"

using namespace mio_test;

namespace {

namespace fs = std::filesystem;

const nlohmann::json& layouts() {
    static const nlohmann::json doc = [] {
        std::ifstream in(fixture("te_layouts/layouts.json"));
        return nlohmann::json::parse(in);
    }();
    return doc;
}

std::set<std::string> converted_catalog(const std::string& path, const std::string& prefix, TavrinVersion version) {
    ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file(path, prefix)) << path;
    loader.set_version(version);
    loader.convert_tensors_name();
    std::set<std::string> names;
    for (const auto& [name, ts] : loader.catalog()) {
        names.insert(name);
    }
    return names;
}

struct Source {
    const char* key;  // layouts.json entry
    const char* prefix;
};

struct LayoutCase {
    const char* title;
    const char* path;  // under te_layouts/
    const char* prefix;
    TavrinVersion version;
    std::vector<Source> sources;  // what the older form of the same files holds
    const char* module;           // every text-encoder name converts to a name under this
};

}  // namespace

TEST(TextEncoderLayouts, BothFormsConvertToTheSameNames) {
    const std::vector<LayoutCase> cases = {
        {"SD 1.x diffusers folder",
         "sd1",
         "",
         VERSION_SD1,
         {{"sd1/text_encoder", "te."}},
         "cond_stage_model.transformer.text_model."},
        {"SDXL diffusers folder",
         "sdxl",
         "",
         VERSION_SDXL,
         {{"sdxl/text_encoder", "te."}, {"sdxl/text_encoder_2", "te.1."}},
         "cond_stage_model."},
        {"CLIP-L file of SD3",
         "sd1/text_encoder/model.safetensors",
         "clip_l.",
         VERSION_SD3,
         {{"sd1/text_encoder", "clip_l."}},
         "text_encoders.clip_l.transformer.text_model."},
        {"CLIP-L file of Flux",
         "sd1/text_encoder/model.safetensors",
         "clip_l.",
         VERSION_FLUX,
         {{"sd1/text_encoder", "clip_l."}},
         "text_encoders.clip_l.transformer.text_model."},
        {"CLIP-L file of SDXL",
         "sd1/text_encoder/model.safetensors",
         "clip_l.",
         VERSION_SDXL,
         {{"sd1/text_encoder", "clip_l."}},
         "cond_stage_model.transformer.text_model."},
        {"CLIP-G file of SD3",
         "sdxl/text_encoder_2/model.safetensors",
         "clip_g.",
         VERSION_SD3,
         {{"sdxl/text_encoder_2", "clip_g."}},
         "text_encoders.clip_g.transformer.text_model."},
        {"T5 file of Flux",
         "t5/model.safetensors",
         "text_encoders.t5xxl.transformer.",
         VERSION_FLUX,
         {{"t5", "text_encoders.t5xxl.transformer."}},
         "text_encoders.t5xxl.transformer."},
        {"CLIP vision file",
         "vision/model.safetensors",
         "clip_vision.",
         VERSION_SD1,
         {{"vision", "clip_vision."}},
         "cond_stage_model.transformer.vision_model."},
        {"Qwen2.5-VL file of Qwen-Image",
         "qwen25vl/model.safetensors",
         "text_encoders.llm.",
         VERSION_QWEN_IMAGE,
         {{"qwen25vl", "text_encoders.llm."}},
         "text_encoders.llm."},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.title);
        const std::set<std::string> loaded =
            converted_catalog(fixture(std::string("te_layouts/") + c.path), c.prefix, c.version);
        std::set<std::string> older;
        for (const Source& s : c.sources) {
            for (const auto& name : layouts().at(s.key).at("older_names")) {
                const std::string converted = convert_tensor_name(s.prefix + name.get<std::string>(), c.version);
                EXPECT_TRUE(converted.starts_with(c.module)) << converted;
                older.insert(converted);
            }
        }
        std::set<std::string> loaded_encoders;
        for (const std::string& name : loaded) {
            if (!name.starts_with("model.diffusion_model.") && !name.starts_with("first_stage_model.")) {
                loaded_encoders.insert(name);
            }
        }
        EXPECT_EQ(loaded_encoders, older);
    }
    // The Qwen2.5-VL names land on the language model and its vision tower, as the older form's do.
    const std::set<std::string> qwen =
        converted_catalog(fixture("te_layouts/qwen25vl/model.safetensors"), "text_encoders.llm.", VERSION_QWEN_IMAGE);
    EXPECT_TRUE(qwen.count("text_encoders.llm.model.layers.0.self_attn.q_proj.weight"));
    EXPECT_TRUE(qwen.count("text_encoders.llm.visual.blocks.0.attn.qkv.weight"));
}

// The diffusers folders of the fixture, as saved, hold a tiny text encoder (8 wide): their names are
// recognised, their width decides nothing.
TEST(TextEncoderLayouts, DetectionFailureNamesTheComponent) {
    {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(fixture("te_layouts/sd1"), ""));
        EXPECT_EQ(loader.get_tavrin_version(), VERSION_COUNT);
        EXPECT_EQ(loader.version_detection_failure(),
                  "the text encoder's width 8 matches no UNet model (768 for SD 1.x, 1024 for SD 2.x)");
    }
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "folder";
    fs::create_directories(folder / "text_encoder");
    fs::copy(fixture("te_layouts/sd1/unet"), folder / "unet");
    fs::copy_file(fixture("te_layouts/sd1/model_index.json"), folder / "model_index.json");
    {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(folder.string(), ""));
        EXPECT_EQ(loader.version_detection_failure(),
                  "a UNet without its text encoder ('text_encoder/' of a diffusers folder)");
    }
    {
        const Bytes st = safetensors_bytes(R"({"foo.weight":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8);
        std::ofstream(folder / "text_encoder" / "model.safetensors", std::ios::binary)
            .write(reinterpret_cast<const char*>(st.data()), static_cast<std::streamsize>(st.size()));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(folder.string(), ""));
        EXPECT_EQ(loader.version_detection_failure(),
                  "the text encoder's names were not recognised: no token embedding such as "
                  "'te.text_model.embeddings.token_embedding.weight' (first name: 'te.foo.weight')");
    }
    {
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(fixture("te_layouts/t5/model.safetensors"), "vae."));
        EXPECT_EQ(loader.version_detection_failure(),
                  "no diffusion network weights (under 'unet.' or 'model.diffusion_model.')");
    }
}
