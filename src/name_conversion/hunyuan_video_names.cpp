// Hunyuan Video transformer names to the Flux-style names of its network. The checkpoints already
// hold fused q/k/v weights, so every weight maps to exactly one native weight.
#include <string>

#include "name_conversion/name_converters.h"

namespace {

// Indices 0 to 53 get rows. Past that, the fragments in convert_hunyuan_video_to_original_flux
// rename the fused attention and MLP weights, but they hold nothing for the q/k norms or for
// img_mod and txt_mod, so those depend on this count.
constexpr int kHunyuanDoubleBlocks = 54;

PrefixTable build_hunyuan_video_prefix_map() {
    PrefixTable map;
    // Most keys stop before the parameter name, so one row serves both weight and bias. The norm
    // rows spell out ".weight" because the parameter itself becomes "scale".
    static const std::pair<const char*, const char*> block_rows[] = {
        {"img_mod.linear", "img_mod.lin"},
        {"txt_mod.linear", "txt_mod.lin"},
        {"img_attn_qkv", "img_attn.qkv"},
        {"txt_attn_qkv", "txt_attn.qkv"},
        {"img_attn_q_norm.weight", "img_attn.norm.query_norm.scale"},
        {"img_attn_k_norm.weight", "img_attn.norm.key_norm.scale"},
        {"txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale"},
        {"txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale"},
        {"img_mlp.fc1", "img_mlp.0"},
        {"img_mlp.fc2", "img_mlp.2"},
        {"txt_mlp.fc1", "txt_mlp.0"},
        {"txt_mlp.fc2", "txt_mlp.2"},
        {"img_attn_proj", "img_attn.proj"},
        {"txt_attn_proj", "txt_attn.proj"},
    };
    for (int i = 0; i < kHunyuanDoubleBlocks; ++i) {
        const std::string block = "double_blocks." + std::to_string(i) + ".";
        // Both sides repeat the block prefix, so double_blocks.7.img_mlp.fc1.bias becomes
        // double_blocks.7.img_mlp.0.bias.
        for (const auto& [from, to] : block_rows) {
            map.set(block + from, block + to);
        }
    }
    static const std::pair<const char*, const char*> embedder_rows[] = {
        {"time_in.mlp.0", "time_in.in_layer"},
        {"time_in.mlp.2", "time_in.out_layer"},
        {"time_r_in.mlp.0", "time_r_in.in_layer"},
        {"time_r_in.mlp.2", "time_r_in.out_layer"},
        {"vector_in.mlp.0", "vector_in.in_layer"},
        {"vector_in.mlp.2", "vector_in.out_layer"},
        {"guidance_in.mlp.0", "guidance_in.in_layer"},
        {"guidance_in.mlp.2", "guidance_in.out_layer"},
        {"txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer"},
        {"txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer"},
        {"txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer"},
        {"txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer"},
    };
    for (const auto& [from, to] : embedder_rows) {
        map.set(from, to);
    }
    return map;
}

}  // namespace

const PrefixTable& hunyuan_video_prefix_map() {
    // Built on the first call and shared by later ones; C++ makes this initialization happen once
    // even with several threads.
    static const PrefixTable map = build_hunyuan_video_prefix_map();
    return map;
}

std::string convert_hunyuan_video_to_original_flux(std::string name) {
    // The token refiner, the single-stream modulation and double blocks past the table follow
    // the same conventions; these fragments catch them.
    static const NameMap fragments = {
        {"_attn_qkv.", "_attn.qkv."},
        {"_attn_proj.", "_attn.proj."},
        {"mlp.fc1.", "mlp.0."},
        {"mlp.fc2.", "mlp.2."},
        {".modulation.linear.", ".modulation.lin."},
    };
    // The result of apply is ignored on purpose: the fragments run whether or not a row matched. A
    // name the table has rewritten holds "img_attn.qkv." or "img_mlp.0.", which no fragment
    // matches, so nothing is renamed twice.
    hunyuan_video_prefix_map().apply(name);
    replace_with_name_map(name, fragments);
    return name;
}
