// The diffusion-network converter chosen by model version, and the converters of the smaller DiT
// families: LLaDA-Image, Lumina2 (Z-Image), Anima, Krea2, Ideogram 4, MiniMax-H3, PixArt, Ming-Image
// MOSS-Image and Flux.3. Fused projections get piece names: q under the fused name, k and v with ".1", ".2".
#include <string>

#include "core/base/util.h"
#include "name_conversion/name_converters.h"

namespace {

// Adds the rows for blocks 0 to count - 1 of one list. The caller's block_list must end in a dot:
// "layers." with index 3 gives "layers.3.", so "layers.3.attention.to_k.weight" becomes
// "layers.3.attention.qkv.weight.1". The dot after the index also keeps block 1 apart from block
// 10.
void add_lumina2_block_names(PrefixTable& map, const std::string& block_list, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string b = block_list + std::to_string(i) + ".";
        map.set(b + "attention.norm_q.", b + "attention.q_norm.");
        map.set(b + "attention.norm_k.", b + "attention.k_norm.");
        map.set(b + "attention.to_out.0.", b + "attention.out.");
        // Weight and bias need rows of their own for q, k and v, because the piece number comes
        // after the parameter name. A shorter key ending at "to_k." could only swap the front and
        // would leave no place for the ".1" at the end.
        map.set(b + "attention.to_q.weight", b + "attention.qkv.weight");
        map.set(b + "attention.to_q.bias", b + "attention.qkv.bias");
        map.set(b + "attention.to_k.weight", b + "attention.qkv.weight.1");
        map.set(b + "attention.to_k.bias", b + "attention.qkv.bias.1");
        map.set(b + "attention.to_v.weight", b + "attention.qkv.weight.2");
        map.set(b + "attention.to_v.bias", b + "attention.qkv.bias.2");
    }
}

PrefixTable build_lumina2_map() {
    // The "2-1" and "16-1" embedders share one target, so a set of names that held both would
    // yield the same converted name twice.
    PrefixTable map({
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
        {"all_x_embedder.16-1.", "x_embedder."},
    });
    add_lumina2_block_names(map, "noise_refiner.", 2);
    add_lumina2_block_names(map, "context_refiner.", 2);
    // The counts are fixed here, so the table knows layers 0 to 29 and refiner blocks 0 and 1. A
    // block with a higher index has no row; a larger model needs a larger count.
    add_lumina2_block_names(map, "layers.", 30);
    return map;
}

// The part of a name behind `key` when the part is exactly `key` or `key` followed by ".".
bool whole_or_dotted(const std::string& part, const std::string& key) {
    // starts_with comes first because it guarantees that part is at least as long as key, which
    // keeps part[key.size()] in range once the sizes differ. With the key "attn1.to_k.weight", the
    // part "attn1.to_k.weight.x" is accepted and "attn1.to_k.weights" is refused.
    return tavrin::starts_with(part, key) && (part.size() == key.size() || part[key.size()] == '.');
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid and later calls cost no rebuild.
const PrefixTable& lumina2_prefix_map() {
    static const PrefixTable map = build_lumina2_map();
    return map;
}

// Only the embedder and the final layer are renamed; block names pass through as they are.
std::string convert_diffusers_dit_to_original_llada_image(std::string name) {
    static const NameMap prefixes = {
        {"all_x_embedder.1-1.", "x_embedder."},
        {"all_final_layer.1-1.", "final_layer."},
    };
    replace_with_prefix_map(name, prefixes);
    return name;
}

std::string convert_diffusers_dit_to_original_lumina2(std::string name) {
    lumina2_prefix_map().apply(name);
    return name;
}

// Ensures that the result starts with "net." exactly as given or added once, so converting a
// converted name changes nothing. An empty name becomes "net.".
std::string convert_other_dit_to_original_anima(std::string name) {
    if (!tavrin::starts_with(name, "net.")) {
        name.insert(0, "net.");
    }
    return name;
}

// Works in two passes, first the start of the name, then the pieces inside it:
// "transformer_blocks.5.attn.to_q.weight" becomes "blocks.5.attn.to_q.weight" and then
// "blocks.5.attn.wq.weight".
std::string convert_diffusers_dit_to_original_krea2(std::string name) {
    static const NameMap prefixes = {
        {"img_in.", "first."},          {"time_embed.linear_1.", "tmlp.0."}, {"time_embed.linear_2.", "tmlp.2."},
        {"time_mod_proj.", "tproj.1."}, {"txt_in.linear_1.", "txtmlp.1."},   {"txt_in.linear_2.", "txtmlp.3."},
        {"text_fusion.", "txtfusion."}, {"transformer_blocks.", "blocks."},  {"final_layer.", "last."},
    };
    // The rows starting with "last." see names that the prefix list has already moved from
    // "final_layer."; each block's [6, D] "scale_shift_table" is the flat [6 D] "mod.lin" of the
    // original layout (the catalog reshapes the record, model_io/tensor_layout.h).
    static const NameMap fragments = {
        {"attn.to_out.0.", "attn.wo."},
        {"attn.to_out.", "attn.wo."},
        {"attn.to_gate.", "attn.gate."},
        {"attn.to_q.", "attn.wq."},
        {"attn.to_k.", "attn.wk."},
        {"attn.to_v.", "attn.wv."},
        {"attn.norm_q.weight", "attn.qknorm.qnorm.scale"},
        {"attn.norm_k.weight", "attn.qknorm.knorm.scale"},
        {".norm1.weight", ".prenorm.scale"},
        {".norm2.weight", ".postnorm.scale"},
        {"ff.gate.", "mlp.gate."},
        {"ff.up.", "mlp.up."},
        {"ff.down.", "mlp.down."},
        {"txt_in.norm.weight", "txtmlp.0.scale"},
        {"last.norm.weight", "last.norm.scale"},
        {"last.scale_shift_table", "last.modulation.lin"},
        {".scale_shift_table", ".mod.lin"},
    };
    replace_with_prefix_map(name, prefixes);
    // Some names fit two rows, and the longer key has to win. "last.scale_shift_table" also
    // contains ".scale_shift_table", which would give "last.mod.lin", and "attn.to_out.0." also
    // starts with the characters of "attn.to_out.", which would leave a stray "0." behind
    // "attn.wo.".
    replace_with_name_map(name, fragments);
    return name;
}

// The q, k and v rows name the weight alone, so a bias under those projections would keep its
// name, while the "to_out.0." row covers whatever parameter follows it.
std::string convert_diffusers_dit_to_original_ideogram4(std::string name) {
    // diffusers splits the attention's fused projection; every other name is the original's.
    static const NameMap fragments = {
        {".attention.to_q.weight", ".attention.qkv.weight"},
        {".attention.to_k.weight", ".attention.qkv.weight.1"},
        {".attention.to_v.weight", ".attention.qkv.weight.2"},
        {".attention.to_out.0.", ".attention.o."},
    };
    replace_with_name_map(name, fragments);
    return name;
}

std::string convert_diffusers_dit_to_original_minimax_h3(std::string name) {
    // The embedders and the output heads; norm_out.linear stores (shift, scale) as the original's
    // final adaLN projection does. The feed-forward input's halves are swapped at load (value, gate
    // here; gate, value in the network), model_io/tensor_layout.h.
    static const NameMap prefixes = {
        {"transformer_blocks.", "blocks."},
        {"token_refiner.refiner_blocks.", "token_refiner.blocks."},
        {"proj_in.", "video_patch_proj."},
        {"audio_proj_in.", "audio_patch_proj."},
        {"context_embedder.", "condition_proj."},
        {"time_embedder.linear_1.", "time_embedder.proj_in."},
        {"time_embedder.linear_2.", "time_embedder.proj_out."},
        {"norm_out.norm.", "final_layer.norm."},
        {"norm_out.linear.", "final_layer.adaln_proj.linear."},
        {"proj_out.", "final_layer.video_out."},
        {"audio_proj_out.", "final_layer.audio_out."},
    };
    // These rows serve the main blocks and the token refiner's blocks alike, since they look only
    // at the part behind the block index: "token_refiner.refiner_blocks.0.attn.to_k.weight" ends
    // as "token_refiner.blocks.0.attn.qkv_proj.weight.1".
    static const NameMap fragments = {
        {".attn.norm_q.", ".attn.q_norm."},
        {".attn.norm_k.", ".attn.k_norm."},
        {".attn.to_q.weight", ".attn.qkv_proj.weight"},
        {".attn.to_k.weight", ".attn.qkv_proj.weight.1"},
        {".attn.to_v.weight", ".attn.qkv_proj.weight.2"},
        {".attn.to_out.0.", ".attn.out_proj."},
        {".ff.net.0.proj.", ".mlp.fc1."},
        {".ff.net.2.", ".mlp.fc2."},
    };
    // Neither pass produces text that the other looks for, so the order of these two calls does
    // not matter here, unlike in the Krea2 converter.
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, fragments);
    return name;
}

// Tries three stages in turn: whole names, then the start of the name, then the ending inside a
// block. q, k and v stay separate projections in this layout, so no piece numbers appear.
std::string convert_diffusers_dit_to_original_flux3(std::string name) {
    // Whole names of the embedders and the output head.
    static const NameMap whole = {
        {"timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"target_timestep_embedder.linear_1.weight", "ref_time_in.in_layer.weight"},
        {"target_timestep_embedder.linear_2.weight", "ref_time_in.out_layer.weight"},
        {"proj_out.weight", "final_layer.image.linear.weight"},
        // Stored as (scale, shift); the loader swaps the halves (name_conversion.h).
        {"norm_out.linear.weight", "final_layer.image.adaLN_modulation.1.weight"},
    };
    for (const auto& [key, value] : whole) {
        // Equality is required, so a parameter other than the listed weight falls through to the
        // later stages. A match returns at once and skips the prefix table.
        if (name == key) {
            return value;
        }
    }
    static const NameMap prefixes = {
        {"x_embedders.", "emb_in."},
        {"context_embedder.", "txt_in."},
        {"mode_blocks.", "content_mode_blocks."},
        {"single_transformer_blocks.", "single_blocks."},
    };
    // Must run before the block loop below, which tests for the new list names
    // "content_mode_blocks." and "single_blocks.". "txt_mode_blocks." has no row because it is the
    // same in both layouts.
    replace_with_prefix_map(name, prefixes);
    // The per-segment modulations; the original "final_layer.image.linear" keeps its name.
    if (tavrin::starts_with(name, "early_stream_modulations.") ||
        tavrin::starts_with(name, "single_stream_modulations.")) {
        if (tavrin::ends_with(name, ".linear.weight")) {
            // The ends_with test guarantees that the subtraction cannot wrap below zero.
            // "single_stream_modulations.linear.weight" loses its last 14 characters and becomes
            // "single_stream_modulations.lin.weight".
            name.replace(name.size() - std::string(".linear.weight").size(), std::string::npos, ".lin.weight");
        }
        // Modulation names with another ending also leave here, unchanged.
        return name;
    }
    // The inner names of every mode and single block.
    static const NameMap block_suffixes = {
        {"attn.to_q.weight", "q_proj.weight"},           {"attn.to_k.weight", "k_proj.weight"},
        {"attn.to_v.weight", "v_proj.weight"},           {"attn.to_out.0.weight", "attn_out.weight"},
        {"attn.norm_q.weight", "norm.query_norm.scale"}, {"attn.norm_k.weight", "norm.key_norm.scale"},
        {"ff.linear_in.weight", "mlp_in.weight"},        {"ff.linear_out.weight", "mlp_out.weight"},
    };
    // A name can start with only one of these, so the suffix table is searched at most once per
    // name.
    for (const char* blocks : {"content_mode_blocks.", "txt_mode_blocks.", "single_blocks."}) {
        if (!tavrin::starts_with(name, blocks)) {
            continue;
        }
        for (const auto& [key, value] : block_suffixes) {
            // The added "." makes the key begin at a full name component. Only key.size()
            // characters are cut afterwards, so that dot stays: "single_blocks.7.attn.to_q.weight"
            // becomes "single_blocks.7.q_proj.weight".
            if (tavrin::ends_with(name, "." + key)) {
                return name.substr(0, name.size() - key.size()) + value;
            }
        }
    }
    return name;
}

// Gives the separately stored q, k and v weights their piece names: a name ending in
// ".proj.v.weight" ends in ".proj.qkv.weight.2" afterwards. Biases have no row.
std::string convert_other_dit_to_original_moss_image(std::string name) {
    static const NameMap fragments = {
        {".proj.q.weight", ".proj.qkv.weight"},
        {".proj.k.weight", ".proj.qkv.weight.1"},
        {".proj.v.weight", ".proj.qkv.weight.2"},
    };
    replace_with_name_map(name, fragments);
    return name;
}

// Unlike the Lumina2 table, this one has no rows for to_q, to_k, to_v or to_out, so those names
// pass through. The rows are not tied to block indices, so the number of blocks does not matter.
std::string convert_other_dit_to_original_ming_image(std::string name) {
    static const NameMap fragments = {
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
        {"attention.norm_q.", "attention.q_norm."},
        {"attention.norm_k.", "attention.k_norm."},
    };
    replace_with_name_map(name, fragments);
    return name;
}

// The first matching row decides and returns, so a name is rewritten once. Top-level names are
// tried first, then names inside a transformer block; anything else comes back unchanged.
std::string convert_diffusers_dit_to_original_pixart(std::string name) {
    static const NameMap prefixes = {
        {"pos_embed.proj.", "x_embedder.proj."},
        {"adaln_single.emb.timestep_embedder.linear_1.", "t_embedder.mlp.0."},
        {"adaln_single.emb.timestep_embedder.linear_2.", "t_embedder.mlp.2."},
        {"adaln_single.emb.resolution_embedder.linear_1.", "csize_embedder.mlp.0."},
        {"adaln_single.emb.resolution_embedder.linear_2.", "csize_embedder.mlp.2."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_1.", "ar_embedder.mlp.0."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_2.", "ar_embedder.mlp.2."},
        {"adaln_single.linear.", "t_block.1."},
        {"caption_projection.linear_1.", "y_embedder.y_proj.fc1."},
        {"caption_projection.linear_2.", "y_embedder.y_proj.fc2."},
        {"proj_out.", "final_layer.linear."},
    };
    // First pieces carry no number, so swapping the front is enough and weight and bias share a
    // row. For cross-attention the first piece is k, since q has a projection of its own and only
    // k and v are fused.
    static const NameMap block_prefixes = {
        {"attn1.to_q.", "attn.qkv."},
        {"attn1.to_out.0.", "attn.proj."},
        {"attn2.to_q.", "cross_attn.q_linear."},
        {"attn2.to_k.", "cross_attn.kv_linear."},
        {"attn2.to_out.0.", "cross_attn.proj."},
        {"ff.net.0.proj.", "mlp.fc1."},
        {"ff.net.2.", "mlp.fc2."},
    };
    // Further pieces of the fused self-attention qkv and cross-attention kv projections.
    static const NameMap block_pieces = {
        {"attn1.to_k.weight", "attn.qkv.weight.1"},
        {"attn1.to_k.bias", "attn.qkv.bias.1"},
        {"attn1.to_v.weight", "attn.qkv.weight.2"},
        {"attn1.to_v.bias", "attn.qkv.bias.2"},
        {"attn2.to_v.weight", "cross_attn.kv_linear.weight.1"},
        {"attn2.to_v.bias", "cross_attn.kv_linear.bias.1"},
    };

    for (const auto& [key, value] : prefixes) {
        if (tavrin::starts_with(name, key)) {
            // Keeps whatever follows the key: "caption_projection.linear_2.bias" becomes
            // "y_embedder.y_proj.fc2.bias".
            return value + name.substr(key.size());
        }
    }
    // Matches the top-level table alone. The table of a block, such as
    // "transformer_blocks.3.scale_shift_table", goes on to the end of the function and becomes
    // "blocks.3.scale_shift_table".
    if (name == "scale_shift_table") {
        return "final_layer.scale_shift_table";
    }
    static const std::string blocks_prefix = "transformer_blocks.";
    if (!tavrin::starts_with(name, blocks_prefix)) {
        return name;
    }
    // Finds the dot that closes the block index. In "transformer_blocks.12.attn1.to_q.weight" the
    // prefix takes 19 characters, the dot is at 21, the index is "12" and the part is
    // "attn1.to_q.weight".
    const size_t dot = name.find('.', blocks_prefix.size());
    // Without a part behind the index there is nothing to convert, and the name keeps even its old
    // "transformer_blocks." start.
    if (dot == std::string::npos) {
        return name;
    }
    const std::string block = "blocks." + name.substr(blocks_prefix.size(), dot - blocks_prefix.size()) + ".";
    const std::string part = name.substr(dot + 1);
    for (const auto& [key, value] : block_prefixes) {
        if (tavrin::starts_with(part, key)) {
            return block + value + part.substr(key.size());
        }
    }
    for (const auto& [key, value] : block_pieces) {
        // These keys end in a parameter name, not in a dot, so a plain prefix test would also
        // accept a longer word. "attn1.to_v.weight" in block 0 gives "blocks.0.attn.qkv.weight.2".
        if (whole_or_dotted(part, key)) {
            return block + value + part.substr(key.size());
        }
    }
    // Parts without a row are named alike in both layouts, so only the block list's name changes.
    return block + part;
}

// The version's traits choose the converter, and the prefix argument is ignored. There is no
// default case, so a value without a case would reach the final return and leave the name as it
// is, just like "none".
std::string convert_diffusion_model_name(std::string name, std::string /*prefix*/, TavrinVersion version) {
    switch (version_traits(version).diffusion_names) {
        case DiffusionNames::sd1_unet: {
            // Motion-module names are tried before the UNet's, and a changed result is the sign
            // that one was recognised. The name is not moved into this call because the comparison
            // and the UNet converter still need it.
            std::string motion = convert_motion_module_name(name);
            if (motion != name) {
                return motion;
            }
            return convert_diffusers_unet_to_original_sd1(std::move(name));
        }
        case DiffusionNames::sdxl_unet:
            return convert_diffusers_unet_to_original_sdxl(std::move(name));
        case DiffusionNames::svd_unet:
            return convert_diffusers_unet_to_original_svd(std::move(name));
        case DiffusionNames::flux:
            // Flux is the one family whose converter also needs the layout form, which comes from
            // the same version's traits.
            return convert_diffusers_dit_to_original_flux(std::move(name), version_traits(version).flux_layout.form);
        case DiffusionNames::sd3:
            return convert_diffusers_dit_to_original_sd3(std::move(name));
        case DiffusionNames::hunyuan_video:
            return convert_hunyuan_video_to_original_flux(std::move(name));
        case DiffusionNames::anima:
            return convert_other_dit_to_original_anima(std::move(name));
        case DiffusionNames::minimax_h3:
            return convert_diffusers_dit_to_original_minimax_h3(std::move(name));
        case DiffusionNames::lumina2:
            return convert_diffusers_dit_to_original_lumina2(std::move(name));
        case DiffusionNames::krea2:
            return convert_diffusers_dit_to_original_krea2(std::move(name));
        case DiffusionNames::ideogram4:
            return convert_diffusers_dit_to_original_ideogram4(std::move(name));
        case DiffusionNames::llada_image:
            return convert_diffusers_dit_to_original_llada_image(std::move(name));
        case DiffusionNames::pixart:
            return convert_diffusers_dit_to_original_pixart(std::move(name));
        case DiffusionNames::ming_image:
            return convert_other_dit_to_original_ming_image(std::move(name));
        case DiffusionNames::moss_image:
            return convert_other_dit_to_original_moss_image(std::move(name));
        case DiffusionNames::wan:
            return convert_diffusers_dit_to_original_wan(std::move(name));
        case DiffusionNames::flux3:
            return convert_diffusers_dit_to_original_flux3(std::move(name));
        case DiffusionNames::none:
            break;
    }
    return name;
}
