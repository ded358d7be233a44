// Diffusers UNet names (down_blocks/mid_block/up_blocks with resnets and attentions) to the
// single-file layout (input_blocks/middle_block/output_blocks), for SD1-style, SDXL-style and SVD
// UNets; AnimateDiff motion modules (MotionAdapter / UNetMotionModel names) to the original
// motion-module layout; diffusers ControlNets (SD 1.x/2.x and SDXL levels) to the single-file
// ControlNet names.
#include <unordered_map>

#include "core/base/util.h"
#include "name_conversion/name_converters.h"

namespace {

struct UnetTables {
    std::unordered_map<std::string, std::string> whole_names;  // diffusers -> single-file
    NameMap layers;                                            // diffusers -> single-file, in order
};

// Diffusers resnet layer -> single-file resnet layer.
const NameMap& unet_resnet_parts() {
    static const NameMap parts = {
        {"norm1", "in_layers.0"},  {"conv1", "in_layers.2"},          {"norm2", "out_layers.0"},
        {"conv2", "out_layers.3"}, {"time_emb_proj", "emb_layers.1"}, {"conv_shortcut", "skip_connection"},
    };
    return parts;
}

// (single-file, diffusers) whole names.
const NameMap& unet_whole_name_rows() {
    static const NameMap rows = {
        {"time_embed.0.weight", "time_embedding.linear_1.weight"},
        {"time_embed.0.bias", "time_embedding.linear_1.bias"},
        {"time_embed.2.weight", "time_embedding.linear_2.weight"},
        {"time_embed.2.bias", "time_embedding.linear_2.bias"},
        {"input_blocks.0.0.weight", "conv_in.weight"},
        {"input_blocks.0.0.bias", "conv_in.bias"},
        {"out.0.weight", "conv_norm_out.weight"},
        {"out.0.bias", "conv_norm_out.bias"},
        {"out.2.weight", "conv_out.weight"},
        {"out.2.bias", "conv_out.bias"},
        // SDXL only: the label (pooled text and size) embedding.
        {"label_emb.0.0.weight", "add_embedding.linear_1.weight"},
        {"label_emb.0.0.bias", "add_embedding.linear_1.bias"},
        {"label_emb.0.2.weight", "add_embedding.linear_2.weight"},
        {"label_emb.0.2.bias", "add_embedding.linear_2.bias"},
    };
    return rows;
}

UnetTables make_tables(bool sdxl, bool label_emb) {
    UnetTables t;
    const NameMap& rows = unet_whole_name_rows();
    const size_t n_whole = label_emb ? rows.size() : 10;
    for (size_t i = 0; i < n_whole; ++i) {
        t.whole_names.emplace(rows[i].second, rows[i].first);
    }
    auto add = [&](const std::string& single_file, const std::string& diffusers) {
        t.layers.emplace_back(diffusers, single_file);
    };
    auto s = [](int v) { return std::to_string(v); };
    const int levels = sdxl ? 3 : 4;
    for (int i = 0; i < levels; ++i) {
        for (int j = 0; j < 2; ++j) {
            add("input_blocks." + s(3 * i + j + 1) + ".0.", "down_blocks." + s(i) + ".resnets." + s(j) + ".");
            // SD1 has no attentions in the last down level, SDXL none in the first.
            if (sdxl ? i != 0 : i != 3) {
                add("input_blocks." + s(3 * i + j + 1) + ".1.", "down_blocks." + s(i) + ".attentions." + s(j) + ".");
            }
        }
        const int up_layers = sdxl ? 4 : 3;
        for (int j = 0; j < up_layers; ++j) {
            add("output_blocks." + s(3 * i + j) + ".0.", "up_blocks." + s(i) + ".resnets." + s(j) + ".");
            if (!sdxl || i != 2) {
                add("output_blocks." + s(3 * i + j) + ".1.", "up_blocks." + s(i) + ".attentions." + s(j) + ".");
            }
        }
        if (!sdxl && i == 3) {
            break;
        }
        add("input_blocks." + s(3 * i + 3) + ".0.op.", "down_blocks." + s(i) + ".downsamplers.0.conv.");
        add("output_blocks." + s(3 * i + 2) + "." + (i == 0 ? "1" : "2") + ".", "up_blocks." + s(i) + ".upsamplers.0.");
    }
    if (sdxl) {
        // The up level 0 upsampler, placed at "output_blocks.2.1." by the level rows, is the third
        // layer of that SDXL output block.
        add("output_blocks.2.2.conv.", "output_blocks.2.1.conv.");
    }
    add("middle_block.1.", "mid_block.attentions.0.");
    add("middle_block.0.", "mid_block.resnets.0.");
    add("middle_block.2.", "mid_block.resnets.1.");
    return t;
}

std::string convert_unet(std::string name, const UnetTables& t) {
    if (auto it = t.whole_names.find(name); it != t.whole_names.end()) {
        return it->second;
    }
    // A LoRA factor of a top-level weight: "conv_in.weight.lora_down".
    for (const auto& [diffusers, single_file] : t.whole_names) {
        if (name.size() > diffusers.size() && name[diffusers.size()] == '.' && tavrin::starts_with(name, diffusers)) {
            return single_file + name.substr(diffusers.size());
        }
    }
    if (tavrin::contains(name, "resnets")) {
        replace_with_name_map(name, unet_resnet_parts());
    }
    replace_with_name_map(name, t.layers);
    static const NameMap to_out_fix = {{"to_out.weight", "to_out.0.weight"}, {"to_out.bias", "to_out.0.bias"}};
    replace_with_name_map(name, to_out_fix);
    return name;
}

}  // namespace

// Exposed for the tests: the generated layer tables, diffusers side first.
std::vector<std::pair<std::string, std::string>> unet_layer_table_for_test(bool sdxl) {
    return make_tables(sdxl, sdxl).layers;
}

std::string convert_diffusers_unet_to_original_sd1(std::string name) {
    static const UnetTables tables = make_tables(false, false);
    return convert_unet(std::move(name), tables);
}

std::string convert_diffusers_unet_to_original_sdxl(std::string name) {
    static const UnetTables tables = make_tables(true, true);
    return convert_unet(std::move(name), tables);
}

std::string convert_diffusers_unet_to_original_svd(std::string name) {
    // The SD 1.x level layout with the SDXL-style label embedding; the temporal halves of the
    // residual blocks and transformers go under "time_stack", where the single-file layout keeps them.
    static const UnetTables tables = make_tables(false, true);
    static const NameMap video_parts = {
        {".spatial_res_block.", "."},
        {".temporal_res_block.", ".time_stack."},
        {".temporal_transformer_blocks.", ".time_stack."},
        {".time_pos_embed.linear_1.", ".time_pos_embed.0."},
        {".time_pos_embed.linear_2.", ".time_pos_embed.2."},
    };
    replace_with_name_map(name, video_parts);
    return convert_unet(std::move(name), tables);
}

std::string convert_motion_module_name(std::string name) {
    static const std::string owner = "motion_module.";
    std::string rest = tavrin::starts_with(name, owner) ? name.substr(owner.size()) : name;
    const bool level_module = (tavrin::starts_with(rest, "down_blocks.") || tavrin::starts_with(rest, "up_blocks.") ||
                               tavrin::starts_with(rest, "mid_block.")) &&
                              tavrin::contains(rest, ".motion_modules.");
    if (!level_module) {
        return name;
    }
    static const std::string modules = ".motion_modules.";
    const size_t at = rest.find(modules);
    const size_t dot = rest.find('.', at + modules.size());
    if (dot == std::string::npos) {
        return name;
    }
    std::string head = rest.substr(0, dot + 1);  // "down_blocks.0.motion_modules.1."
    std::string part = rest.substr(dot + 1);
    if (!tavrin::starts_with(part, "temporal_transformer.")) {
        // diffusers: the transformer's parts sit directly under the module, the attentions are
        // attn1 / attn2 with norms norm1 / norm2 / norm3, and one position table per block.
        static const NameMap diffusers_parts = {
            {".attn1.", ".attention_blocks.0."},
            {".attn2.", ".attention_blocks.1."},
            {".norm1.", ".norms.0."},
            {".norm2.", ".norms.1."},
            {".norm3.", ".ff_norm."},
            {".pos_embed.pe", ".attention_blocks.0.pos_encoder.pe"},
        };
        replace_with_name_map(part, diffusers_parts);
        part = "temporal_transformer." + part;
    }
    return owner + head + part;
}

namespace {

// The ControlNet's own parts (hint stack, zero convolutions, middle output) after the encoder
// names went through the UNet table of the family.
std::string convert_controlnet_parts(std::string name) {
    static const NameMap controlnet_prefix_table = {
        {"controlnet_cond_embedding.conv_in.", "input_hint_block.0."},
        {"controlnet_cond_embedding.blocks.0.", "input_hint_block.2."},
        {"controlnet_cond_embedding.blocks.1.", "input_hint_block.4."},
        {"controlnet_cond_embedding.blocks.2.", "input_hint_block.6."},
        {"controlnet_cond_embedding.blocks.3.", "input_hint_block.8."},
        {"controlnet_cond_embedding.blocks.4.", "input_hint_block.10."},
        {"controlnet_cond_embedding.blocks.5.", "input_hint_block.12."},
        {"controlnet_cond_embedding.conv_out.", "input_hint_block.14."},
        {"controlnet_mid_block.", "middle_block_out.0."},
    };
    for (const auto& [key, value] : controlnet_prefix_table) {
        if (tavrin::starts_with(name, key)) {
            return value + name.substr(key.size());
        }
    }
    static const std::string zero_conv_prefix = "controlnet_down_blocks.";
    if (tavrin::starts_with(name, zero_conv_prefix)) {
        const size_t dot = name.find('.', zero_conv_prefix.size());
        if (dot == std::string::npos) {
            return name;
        }
        return "zero_convs." + name.substr(zero_conv_prefix.size(), dot - zero_conv_prefix.size()) + ".0" +
               name.substr(dot);
    }
    return name;
}

}  // namespace

std::string convert_diffusers_controlnet_to_original_sd1(std::string name) {
    return convert_controlnet_parts(convert_diffusers_unet_to_original_sd1(std::move(name)));
}

std::string convert_diffusers_controlnet_to_original_sdxl(std::string name) {
    return convert_controlnet_parts(convert_diffusers_unet_to_original_sdxl(std::move(name)));
}
