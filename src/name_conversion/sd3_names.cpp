// Diffusers SD3 transformer names to the native MMDiT names. The q, k, v projections of each
// attention become pieces of the fused "qkv" weight and bias: q under the fused name, k and v
// with ".1" and ".2" behind ".weight" or ".bias".
#include <string>

#include "name_conversion/name_converters.h"

namespace {

// Rows are built for block indices 0 to 37; a block name with a higher index matches no row and
// comes back unchanged.
constexpr int kSd3JointBlocks = 38;

// One kind of weight inside a joint block, without the block number and the parameter ending. The
// piece goes behind ".weight" or ".bias", not behind the stem, and is empty unless the tensor is
// the k or v part of a fused projection.
struct Row {
    const char* diffusers_stem;
    const char* native_stem;
    bool has_bias;
    const char* piece;
};

// Spells out every block's names in full while building, so that a lookup never has to parse a
// block number. The 28 rows below give 50 keys per block, 28 weights and 22 biases, or 1900 for
// the 38 blocks.
PrefixTable build_sd3_prefix_map() {
    PrefixTable map({
        {"time_text_embed.timestep_embedder.linear_1.weight", "t_embedder.mlp.0.weight"},
        {"time_text_embed.timestep_embedder.linear_1.bias", "t_embedder.mlp.0.bias"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "t_embedder.mlp.2.weight"},
        {"time_text_embed.timestep_embedder.linear_2.bias", "t_embedder.mlp.2.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "y_embedder.mlp.0.weight"},
        {"time_text_embed.text_embedder.linear_1.bias", "y_embedder.mlp.0.bias"},
        {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
        {"time_text_embed.text_embedder.linear_2.bias", "y_embedder.mlp.2.bias"},
        {"pos_embed.pos_embed", "pos_embed"},
        {"pos_embed.proj.weight", "x_embedder.proj.weight"},
        {"pos_embed.proj.bias", "x_embedder.proj.bias"},
    });

    // Stems with "context", "add" or "added" in them go to context_block, the others to x_block.
    // The q, k and v rows of one attention share a native stem, so only the piece keeps their
    // native names apart.
    static const Row rows[] = {
        {"norm1.linear", "x_block.adaLN_modulation.1", true, ""},
        {"norm1_context.linear", "context_block.adaLN_modulation.1", true, ""},
        {"attn.to_q", "x_block.attn.qkv", true, ""},
        {"attn.to_k", "x_block.attn.qkv", true, ".1"},
        {"attn.to_v", "x_block.attn.qkv", true, ".2"},
        {"attn.add_q_proj", "context_block.attn.qkv", true, ""},
        {"attn.add_k_proj", "context_block.attn.qkv", true, ".1"},
        {"attn.add_v_proj", "context_block.attn.qkv", true, ".2"},
        {"attn2.to_q", "x_block.attn2.qkv", true, ""},
        {"attn2.to_k", "x_block.attn2.qkv", true, ".1"},
        {"attn2.to_v", "x_block.attn2.qkv", true, ".2"},
        {"attn2.add_q_proj", "context_block.attn2.qkv", true, ""},
        {"attn2.add_k_proj", "context_block.attn2.qkv", true, ".1"},
        {"attn2.add_v_proj", "context_block.attn2.qkv", true, ".2"},
        {"attn.norm_q", "x_block.attn.ln_q", false, ""},
        {"attn.norm_k", "x_block.attn.ln_k", false, ""},
        {"attn.norm_added_q", "context_block.attn.ln_q", false, ""},
        {"attn.norm_added_k", "context_block.attn.ln_k", false, ""},
        {"attn2.norm_q", "x_block.attn2.ln_q", false, ""},
        {"attn2.norm_k", "x_block.attn2.ln_k", false, ""},
        {"ff.net.0.proj", "x_block.mlp.fc1", true, ""},
        {"ff.net.2", "x_block.mlp.fc2", true, ""},
        {"ff_context.net.0.proj", "context_block.mlp.fc1", true, ""},
        {"ff_context.net.2", "context_block.mlp.fc2", true, ""},
        {"attn.to_out.0", "x_block.attn.proj", true, ""},
        {"attn.to_add_out", "context_block.attn.proj", true, ""},
        {"attn2.to_out.0", "x_block.attn2.proj", true, ""},
        {"attn2.to_add_out", "context_block.attn2.proj", true, ""},
    };
    for (int i = 0; i < kSd3JointBlocks; ++i) {
        // The dot behind the number keeps the keys of block 1 from matching names of blocks 10 to
        // 19.
        const std::string diffusers = "transformer_blocks." + std::to_string(i) + ".";
        const std::string native = "joint_blocks." + std::to_string(i) + ".";
        for (const Row& r : rows) {
            // For block 3, "transformer_blocks.3.attn.to_k.weight" becomes
            // "joint_blocks.3.x_block.attn.qkv.weight.1", while to_q gives the same name without
            // ".1".
            map.set(diffusers + r.diffusers_stem + ".weight", native + r.native_stem + ".weight" + r.piece);
            if (r.has_bias) {
                map.set(diffusers + r.diffusers_stem + ".bias", native + r.native_stem + ".bias" + r.piece);
            }
        }
    }

    // Added last: PrefixTable::set overwrites, so a key repeated here would replace the row above.
    add_diffusers_final_layer_names(map);
    return map;
}

}  // namespace

const PrefixTable& sd3_prefix_map() {
    static const PrefixTable map = build_sd3_prefix_map();
    return map;
}

std::string convert_diffusers_dit_to_original_sd3(std::string name) {
    // The result of apply can be ignored, since a name without a matching row is returned as it
    // came.
    sd3_prefix_map().apply(name);
    return name;
}
