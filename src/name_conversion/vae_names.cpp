// Autoencoder names (diffusers SD-style and Wan-style layouts to the single-file layouts),
// PhotoMaker identity-encoder names, and old-layout ESRGAN (RRDB) upscaler names.
#include <string>
#include <unordered_map>

#include "core/base/util.h"
#include "name_conversion/name_converters.h"

namespace {

using LookupTable = std::unordered_map<std::string, std::string>;

// SD-style tables, diffusers -> single-file, each applied in order.
struct VaeSd1Tables {
    // Holds for each name, attention or not, and runs ahead of the block rows.
    NameMap fixed_names;
    NameMap block_table;
    // Used only on names that had "attentions" in them on entry. Elsewhere short keys such as
    // "key." could hit an unrelated part of a name.
    NameMap attention_parts;
    // Used only once the name holds "mid.attn_1.", the spelling that fixed_names produces.
    NameMap mid_attention_fix;
};

// Generates the rows from level and layer numbers for four levels. The tables depend on no input,
// so the converter builds them once and keeps them in a static.
VaeSd1Tables build_vae_sd1_tables() {
    VaeSd1Tables t;
    // "conv_shortcut" and "conv_norm_out" carry no dots, so they match wherever they stand in the
    // name. The third row produces the "mid.attn_1." text that the converter tests for later, so
    // changing one means changing the other.
    t.fixed_names = {
        {"conv_shortcut", "nin_shortcut"},
        {"conv_norm_out", "norm_out"},
        {"mid_block.attentions.0.", "mid.attn_1."},
    };
    auto s = [](int v) { return std::to_string(v); };
    // Diffusers up block i is single-file up block 3 - i.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            // The encoder keeps its level number: "encoder.down_blocks.2.resnets.1.conv1.weight"
            // becomes "encoder.down.2.block.1.conv1.weight".
            t.block_table.emplace_back("encoder.down_blocks." + s(i) + ".resnets." + s(j) + ".",
                                       "encoder.down." + s(i) + ".block." + s(j) + ".");
        }
        // The last level has no sampler on either side, hence no rows for i = 3. These keys leave
        // out "encoder." and "decoder.", which stay in front of the replaced fragment:
        // "decoder.up_blocks.0.upsamplers.0.conv.weight" becomes
        // "decoder.up.3.upsample.conv.weight".
        if (i != 3) {
            t.block_table.emplace_back("down_blocks." + s(i) + ".downsamplers.0.", "down." + s(i) + ".downsample.");
            t.block_table.emplace_back("up_blocks." + s(i) + ".upsamplers.0.", "up." + s(3 - i) + ".upsample.");
        }
        // The decoder has three resnets per level against the encoder's two, and its levels count
        // backwards: for i = 1 and j = 2, "decoder.up_blocks.1.resnets.2." becomes
        // "decoder.up.2.block.2.".
        for (int j = 0; j < 3; ++j) {
            t.block_table.emplace_back("decoder.up_blocks." + s(i) + ".resnets." + s(j) + ".",
                                       "decoder.up." + s(3 - i) + ".block." + s(j) + ".");
        }
    }
    // One row serves both halves, since the key starts after "encoder." or "decoder.". Resnets 0
    // and 1 become blocks 1 and 2.
    t.block_table.emplace_back("mid_block.resnets.0.", "mid.block_1.");
    t.block_table.emplace_back("mid_block.resnets.1.", "mid.block_2.");
    // These keys cover the "query"/"key"/"value" spelling of the attention layers, while
    // mid_attention_fix covers the "to_q" spelling. A name uses one or the other, so
    // "encoder.mid_block.attentions.0.query.weight" ends as "encoder.mid.attn_1.q.weight" through
    // this table alone.
    t.attention_parts = {
        {"group_norm.", "norm."}, {"query.", "q."}, {"key.", "k."}, {"value.", "v."}, {"proj_attn.", "proj_out."},
    };
    t.mid_attention_fix = {{"to_q", "q"}, {"to_k", "k"}, {"to_v", "v"}, {"to_out.0", "proj_out"}};
    return t;
}

// The flat layout numbers layers straight through the levels. Each of the first three decoder
// levels takes four slots, three resnets and an upsampler, so level 2 fills slots 8 to 11 and
// level 3 starts at 12. Rows for "conv_shortcut." stand ahead of the plain row for the same block,
// whose prefix matches them too. Encoder slots 2, 5 and 8 get no "residual." part, which keeps the
// later renaming of residual layers away from them.
const NameMap& wan_vae_block_prefixes() {
    static const NameMap map = {
        {"quant_conv.", "conv1."},
        {"post_quant_conv.", "conv2."},
        {"decoder.up_blocks.0.resnets.0.", "decoder.upsamples.0.residual."},
        {"decoder.up_blocks.0.resnets.1.", "decoder.upsamples.1.residual."},
        {"decoder.up_blocks.0.resnets.2.", "decoder.upsamples.2.residual."},
        {"decoder.up_blocks.0.upsamplers.0.", "decoder.upsamples.3."},
        {"decoder.up_blocks.1.resnets.0.conv_shortcut.", "decoder.upsamples.4.shortcut."},
        {"decoder.up_blocks.1.resnets.0.", "decoder.upsamples.4.residual."},
        {"decoder.up_blocks.1.resnets.1.", "decoder.upsamples.5.residual."},
        {"decoder.up_blocks.1.resnets.2.", "decoder.upsamples.6.residual."},
        {"decoder.up_blocks.1.upsamplers.0.", "decoder.upsamples.7."},
        {"decoder.up_blocks.2.resnets.0.", "decoder.upsamples.8.residual."},
        {"decoder.up_blocks.2.resnets.1.", "decoder.upsamples.9.residual."},
        {"decoder.up_blocks.2.resnets.2.", "decoder.upsamples.10.residual."},
        {"decoder.up_blocks.2.upsamplers.0.", "decoder.upsamples.11."},
        {"decoder.up_blocks.3.resnets.0.", "decoder.upsamples.12.residual."},
        {"decoder.up_blocks.3.resnets.1.", "decoder.upsamples.13.residual."},
        {"decoder.up_blocks.3.resnets.2.", "decoder.upsamples.14.residual."},
        {"encoder.down_blocks.0.", "encoder.downsamples.0.residual."},
        {"encoder.down_blocks.1.", "encoder.downsamples.1.residual."},
        {"encoder.down_blocks.2.", "encoder.downsamples.2."},
        {"encoder.down_blocks.3.conv_shortcut.", "encoder.downsamples.3.shortcut."},
        {"encoder.down_blocks.3.", "encoder.downsamples.3.residual."},
        {"encoder.down_blocks.4.", "encoder.downsamples.4.residual."},
        {"encoder.down_blocks.5.", "encoder.downsamples.5."},
        {"encoder.down_blocks.6.conv_shortcut.", "encoder.downsamples.6.shortcut."},
        {"encoder.down_blocks.6.", "encoder.downsamples.6.residual."},
        {"encoder.down_blocks.7.", "encoder.downsamples.7.residual."},
        {"encoder.down_blocks.8.", "encoder.downsamples.8."},
        {"encoder.down_blocks.9.", "encoder.downsamples.9.residual."},
        {"encoder.down_blocks.10.", "encoder.downsamples.10.residual."},
    };
    return map;
}

// The nested layout (blocks of resnets inside each level) of the Qwen-Image 2.1 autoencoder.
void convert_wan_vae_nested_block(std::string& name) {
    // One half of the autoencoder: how its levels are spelled on both sides, and how many resnets
    // come before the sampler. The sampler slot must equal the resnet count, because the resnets
    // take slots 0 up to that count.
    struct Side {
        const char* base;
        const char* block_word;
        const char* native_word;
        int resnets;
        const char* sampler_word;
        const char* sampler_slot;
    };
    static const Side sides[] = {
        {"encoder", ".down_blocks.", ".downsamples.", 2, "downsampler.", "2."},
        {"decoder", ".up_blocks.", ".upsamples.", 3, "upsampler.", "3."},
    };
    // Levels 0 to 4 are covered; a name of a higher level stays as it is. The trailing dot in the
    // prefix keeps level 1 from matching a level 10.
    for (int v = 0; v <= 4; ++v) {
        for (const Side& side : sides) {
            const std::string b = std::string(side.base) + side.block_word + std::to_string(v) + ".";
            if (!tavrin::starts_with(name, b)) {
                continue;
            }
            const std::string n = std::string(side.base) + side.native_word + std::to_string(v) + ".";
            // Levels and their layers use the same word, so it appears twice: for encoder level 1,
            // n is "encoder.downsamples.1." and inner is "encoder.downsamples.1.downsamples.".
            const std::string inner = n + (side.native_word + 1);  // native word without its leading '.'
            // The level is renamed first because the rows below are keyed on the new prefix. The
            // new name no longer matches any level prefix, so the remaining rounds leave it alone.
            name.replace(0, b.size(), n);
            for (int i = 0; i < side.resnets; ++i) {
                const std::string resnet = n + "resnets." + std::to_string(i) + ".";
                // The shortcut row comes first, since the plain resnet prefix matches a shortcut
                // name as well. "decoder.up_blocks.1.resnets.0.conv_shortcut.weight" ends as
                // "decoder.upsamples.1.upsamples.0.shortcut.weight".
                const NameMap rows = {
                    {resnet + "conv_shortcut.", inner + std::to_string(i) + ".shortcut."},
                    {resnet, inner + std::to_string(i) + ".residual."},
                };
                replace_with_prefix_map(name, rows);
            }
            // The sampler becomes one more numbered layer after the resnets:
            // "encoder.downsamples.0.downsampler." turns into
            // "encoder.downsamples.0.downsamples.2.".
            const NameMap sampler = {{n + side.sampler_word, inner + side.sampler_slot}};
            replace_with_prefix_map(name, sampler);
        }
    }
}

PrefixTable build_esrgan_prefix_map() {
    PrefixTable map;
    map.set("model.0.", "conv_first.");
    // The file's block count is not known here, so rows are made for indices 0 to 63. The closing
    // convolution takes an index of its own, which leaves room for at most 63 blocks.
    for (int i = 0; i < 64; ++i) {
        const std::string sub = "model.1.sub." + std::to_string(i) + ".";
        for (int k = 1; k <= 3; ++k) {
            for (int j = 1; j <= 5; ++j) {
                // Drops the inner ".0." and lowers the case: "model.1.sub.3.RDB2.conv4.0.weight"
                // becomes "body.3.rdb2.conv4.weight".
                map.set(sub + "RDB" + std::to_string(k) + ".conv" + std::to_string(j) + ".0.",
                        "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j) + ".");
            }
        }
        // The trunk's closing convolution sits right after the file's last block.
        map.set(sub + "weight", "conv_body.weight");
        // With 23 blocks the closing convolution is "model.1.sub.23.bias". Real blocks have "RDB"
        // right after the index, so these two rows cannot catch them.
        map.set(sub + "bias", "conv_body.bias");
    }
    // Layer positions of the 1x, 2x and 4x variants of the old layout.
    map.set("model.2.", "conv_hr.");
    // Several positions share a target because each variant ends at a different depth: "conv_hr."
    // comes from 2, 5 or 8, and "conv_last." two positions later, from 4, 7 or 10.
    map.set("model.3.", "conv_up1.");
    map.set("model.4.", "conv_last.");
    map.set("model.5.", "conv_hr.");
    map.set("model.6.", "conv_up2.");
    map.set("model.7.", "conv_last.");
    map.set("model.8.", "conv_hr.");
    map.set("model.10.", "conv_last.");
    return map;
}

}  // namespace

// Renames in stages, each working on the result of the one before: fixed names, then block rows,
// then the attention parts. A name that no row matches comes back unchanged.
std::string convert_diffusers_vae_to_original_sd1(std::string name) {
    static const VaeSd1Tables t = build_vae_sd1_tables();
    // Asked before the fixed names turn "mid_block.attentions.0." into "mid.attn_1.".
    const bool attention = tavrin::contains(name, "attentions");
    replace_with_name_map(name, t.fixed_names);
    replace_with_name_map(name, t.block_table);
    if (attention) {
        replace_with_name_map(name, t.attention_parts);
    }
    // Asked after the fixed names, so it holds for names just renamed and for names that arrived
    // with this spelling. "mid.attn_1.to_out.0.weight" becomes "mid.attn_1.proj_out.weight".
    if (tavrin::contains(name, "mid.attn_1.")) {
        replace_with_name_map(name, t.mid_attention_fix);
    }
    return name;
}

// Block names are brought to their "residual." form first, and the layers inside a residual block
// are numbered last. For example "decoder.up_blocks.1.resnets.0.conv1.weight" becomes
// "decoder.upsamples.4.residual.2.weight" in the flat layout and
// "decoder.upsamples.1.upsamples.0.residual.2.weight" in the nested one.
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_layout) {
    // The leading dots mean that a key matches only behind an owner such as "encoder" or
    // "decoder".
    static const NameMap fragments = {
        {".conv_in.", ".conv1."},
        {".norm_out.", ".head.0."},
        {".conv_out.", ".head.2."},
        {".mid_block.attentions.0.", ".middle.1."},
        {".mid_block.resnets.0.", ".middle.0.residual."},
        {".mid_block.resnets.1.", ".middle.2.residual."},
    };
    static const NameMap residual_parts = {
        {".norm1.", ".0."},
        {".conv1.", ".2."},
        {".norm2.", ".3."},
        {".conv2.", ".6."},
    };
    // Matched as prefixes, so "quant_conv." does not catch the tail of "post_quant_conv.".
    static const NameMap quant_conv_prefixes = {
        {"quant_conv.", "conv1."},
        {"post_quant_conv.", "conv2."},
    };
    if (nested_layout) {
        convert_wan_vae_nested_block(name);
    }
    replace_with_name_map(name, fragments);
    // The nested layout needs just the two quantisation rows here, as its block names were already
    // rewritten above.
    replace_with_prefix_map(name, nested_layout ? quant_conv_prefixes : wan_vae_block_prefixes());
    // Without this test "encoder.conv1.weight", just made from "encoder.conv_in.weight", would be
    // taken for a residual layer and become "encoder.2.weight".
    if (tavrin::contains(name, ".residual.")) {
        replace_with_name_map(name, residual_parts);
    }
    return name;
}

// The version's traits choose the naming scheme; the second parameter is ignored. Names must
// arrive without an owner's prefix, because the quantisation and block rows match from the start
// of the name.
std::string convert_first_stage_model_name(std::string name, std::string /*prefix*/, TavrinVersion version) {
    switch (version_traits(version).autoencoder_names) {
        case AutoencoderNames::wan:
            return convert_diffusers_to_original_wan_vae(std::move(name), false);
        case AutoencoderNames::wan_nested:
            return convert_diffusers_to_original_wan_vae(std::move(name), true);
        case AutoencoderNames::as_stored:
            return name;
        case AutoencoderNames::sd: {
            static const PrefixTable quant_conv_prefixes({
                {"decoder.post_quant_conv.", "post_quant_conv."},
                {"encoder.quant_conv.", "quant_conv."},
            });
            // Lifts the quantisation convolutions out of the encoder and decoder before the
            // general renaming.
            quant_conv_prefixes.apply(name);
            return convert_diffusers_vae_to_original_sd1(std::move(name));
        }
    }
    return name;
}

// PhotoMaker's ID encoder is a transformers CLIPVisionModelWithProjection underneath, with its
// "pre_layrnorm" spelling.
std::string convert_pmid_name(const std::string& name) {
    // Whole names are looked up, so only these three tensors change and other names are returned
    // as they came.
    static const LookupTable table = {
        {"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
        {"pmid.vision_model.pre_layrnorm.weight", "pmid.vision_model.pre_layernorm.weight"},
        {"pmid.vision_model.pre_layrnorm.bias", "pmid.vision_model.pre_layernorm.bias"},
    };
    auto it = table.find(name);
    return it == table.end() ? name : it->second;
}

// Replaces the positions of linear layers by fc1 and fc2, through a whole-name table built on the
// first call.
std::string convert_pmid_v2_name(const std::string& name) {
    static const LookupTable table = [] {
        LookupTable t;
        const std::string layers = "pmid.qformer_perceiver.perceiver_resampler.layers.";
        for (int l = 0; l < 4; ++l) {
            const std::string base = layers + std::to_string(l) + ".1.";
            // Both linear layers move under slot 1: within a layer, "1.1.weight" becomes
            // "1.1.fc1.weight" and "1.3.weight" becomes "1.1.fc2.weight".
            t.emplace(base + "1.weight", base + "1.fc1.weight");
            t.emplace(base + "3.weight", base + "1.fc2.weight");
        }
        t.emplace("pmid.qformer_perceiver.token_proj.0.bias", "pmid.qformer_perceiver.token_proj.fc1.bias");
        t.emplace("pmid.qformer_perceiver.token_proj.2.bias", "pmid.qformer_perceiver.token_proj.fc2.bias");
        t.emplace("pmid.qformer_perceiver.token_proj.0.weight", "pmid.qformer_perceiver.token_proj.fc1.weight");
        t.emplace("pmid.qformer_perceiver.token_proj.2.weight", "pmid.qformer_perceiver.token_proj.fc2.weight");
        return t;
    }();
    auto it = table.find(name);
    return it == table.end() ? name : it->second;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const PrefixTable& esrgan_prefix_map() {
    static const PrefixTable map = build_esrgan_prefix_map();
    return map;
}
