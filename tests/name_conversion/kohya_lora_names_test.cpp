// kohya-style LoRA names of the SD UNets: "lora_unet_" + a module path with its dots made
// underscores, the path in the diffusers layout (sd-scripts' SD 1.x/2.x networks) or in the original
// layout (SDXL networks, converted files). Every such name must reach the weight the base model's
// own name reaches. The UNets' names come from diffusers (tests/fixtures/model_io/version_names.json.gz,
// written by tools/fixtures/make_version_names.py).
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "name_conversion/name_conversion.h"

namespace {

nlohmann::json read_version_names() {
    const std::string path = std::string(TAVRIN_FIXTURE_DIR) + "/model_io/version_names.json.gz";
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::string text;
    char buf[1 << 16];
    int n = 0;
    while (f != nullptr && (n = gzread(f, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    if (f != nullptr) {
        gzclose(f);
    }
    return nlohmann::json::parse(text);
}

std::string underscored(std::string path) {
    for (char& ch : path) {
        if (ch == '.') {
            ch = '_';
        }
    }
    return path;
}

std::string kohya(const std::string& module_path, const char* factor = ".lora_down.weight") {
    return "lora.lora_unet_" + underscored(module_path) + factor;
}

}  // namespace

TEST(KohyaLoraNames, TopLevelUNetModules) {
    struct Row {
        const char* module_path;  // as the kohya name spells it, before the dots become underscores
        TavrinVersion version;
        const char* native;  // under "model.diffusion_model."
    };
    const std::vector<Row> rows = {
        // Diffusers module paths.
        {"time_embedding.linear_1", VERSION_SD1, "time_embed.0"},
        {"time_embedding.linear_2", VERSION_SD2, "time_embed.2"},
        {"conv_in", VERSION_SD1, "input_blocks.0.0"},
        {"conv_out", VERSION_SD1, "out.2"},
        {"conv_norm_out", VERSION_SD1, "out.0"},
        {"add_embedding.linear_1", VERSION_SDXL, "label_emb.0.0"},
        {"add_embedding.linear_2", VERSION_SDXL, "label_emb.0.2"},
        {"down_blocks.0.downsamplers.0.conv", VERSION_SD1, "input_blocks.3.0.op"},
        {"up_blocks.0.upsamplers.0.conv", VERSION_SD1, "output_blocks.2.1.conv"},
        {"mid_block.resnets.1.time_emb_proj", VERSION_SD1, "middle_block.2.emb_layers.1"},
        // Original module paths.
        {"time_embed.0", VERSION_SD1, "time_embed.0"},
        {"time_embed.2", VERSION_SDXL, "time_embed.2"},
        {"label_emb.0.0", VERSION_SDXL, "label_emb.0.0"},
        {"label_emb.0.2", VERSION_SDXL, "label_emb.0.2"},
        {"input_blocks.0.0", VERSION_SD1, "input_blocks.0.0"},
        {"out.0", VERSION_SDXL, "out.0"},
        {"out.2", VERSION_SD1, "out.2"},
        {"input_blocks.4.1.transformer_blocks.1.attn2.to_k", VERSION_SDXL,
         "input_blocks.4.1.transformer_blocks.1.attn2.to_k"},
        {"output_blocks.2.2.conv", VERSION_SDXL, "output_blocks.2.2.conv"},
        {"middle_block.1.proj_out", VERSION_SD2, "middle_block.1.proj_out"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.module_path) + " under " + model_version_name(r.version));
        const std::string native = std::string("lora.model.diffusion_model.") + r.native;
        EXPECT_EQ(convert_tensor_name(kohya(r.module_path), r.version), native + ".weight.lora_down");
        EXPECT_EQ(convert_tensor_name(kohya(r.module_path, ".lora_up.weight"), r.version), native + ".weight.lora_up");
        EXPECT_EQ(convert_tensor_name(kohya(r.module_path, ".alpha"), r.version), native + ".weight.alpha");
    }
}

// Every linear and convolution weight of the diffusers UNets, named by kohya in both layouts,
// reaches the weight its base-model name reaches.
TEST(KohyaLoraNames, EveryUNetWeightInBothLayouts) {
    const nlohmann::json doc = read_version_names();
    const std::pair<const char*, TavrinVersion> unets[] = {
        {"sd1_unet", VERSION_SD1}, {"sd2_unet", VERSION_SD2}, {"sdxl_unet", VERSION_SDXL}};
    const std::string weight = ".weight";
    const std::string dm = "model.diffusion_model.";
    for (const auto& [component, version] : unets) {
        SCOPED_TRACE(component);
        int checked = 0;
        for (const auto& entry : doc.at("components").at(component)) {
            const std::string name = entry[0];
            const size_t dims = entry[1].size();
            if (dims < 2 || name.size() <= weight.size() ||
                name.compare(name.size() - weight.size(), weight.size(), weight) != 0) {
                continue;  // LoRAs adapt linear and convolution weights
            }
            const std::string module = name.substr(0, name.size() - weight.size());
            const std::string native = convert_tensor_name("unet." + name, version);
            ASSERT_EQ(native.rfind(dm, 0), 0u) << name;
            const std::string native_module = native.substr(dm.size(), native.size() - dm.size() - weight.size());
            for (const std::string& path : {module, native_module}) {
                EXPECT_EQ(convert_tensor_name(kohya(path), version), "lora." + native + ".lora_down")
                    << "kohya path " << path;
            }
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}
