// Diffusers Flux-style transformer names to the native Flux names. The separate q, k, v (and, in a
// single-stream block, MLP input) projections become pieces of the fused native weight: piece 0
// under the fused name, pieces 1, 2, 3 under that name followed by ".1", ".2", ".3".
//
// Flux.2 (Flux2Transformer2DModel) already stores the single block's input projection fused
// ("attn.to_qkv_mlp_proj") and names its shared modulation, its time embedder
// ("time_guidance_embed.") and its SwiGLU MLPs ("ff.linear_in", "ff.linear_out") its own way. Ovis
// (OvisImageTransformer2DModel) keeps its time embedder at the top ("timestep_embedder."), has a
// text RMS norm ("context_embedder_norm") and stores each double-block SwiGLU input as one
// (value, gate) weight, which the loader splits into the native up_proj and gate_proj.
#include <string>
#include <string_view>

#include "name_conversion/name_converters.h"

namespace {

// The deepest published stacks: Flux.1's 19 double blocks, Flux.2's 48 single blocks.
constexpr int kFluxDoubleBlocks = 19;
constexpr int kFluxSingleBlocks = 48;
// Layers of Chroma's approximator whose diffusers names are mapped (5 in every published file).
constexpr int kChromaApproximatorLayers = 5;

struct Row {
    const char* key_suffix;
    const char* value_suffix;
    bool native_key;  // the key uses the native block prefix
};

PrefixTable build_flux_name_map() {
    PrefixTable map({
        {"time_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "vector_in.in_layer.weight"},
        {"time_text_embed.text_embedder.linear_1.bias", "vector_in.in_layer.bias"},
        {"time_text_embed.text_embedder.linear_2.weight", "vector_in.out_layer.weight"},
        {"time_text_embed.text_embedder.linear_2.bias", "vector_in.out_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_1.bias", "guidance_in.in_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_2.weight", "guidance_in.out_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_2.bias", "guidance_in.out_layer.bias"},
        {"context_embedder.weight", "txt_in.weight"},
        {"context_embedder.bias", "txt_in.bias"},
        {"x_embedder.weight", "img_in.weight"},
        {"x_embedder.bias", "img_in.bias"},
        // Flux.2: the time and guidance embedders, the modulation shared by all blocks of a stream.
        {"time_guidance_embed.timestep_embedder.linear_1.", "time_in.in_layer."},
        {"time_guidance_embed.timestep_embedder.linear_2.", "time_in.out_layer."},
        {"time_guidance_embed.guidance_embedder.linear_1.", "guidance_in.in_layer."},
        {"time_guidance_embed.guidance_embedder.linear_2.", "guidance_in.out_layer."},
        {"double_stream_modulation_img.linear.", "double_stream_modulation_img.lin."},
        {"double_stream_modulation_txt.linear.", "double_stream_modulation_txt.lin."},
        {"single_stream_modulation.linear.", "single_stream_modulation.lin."},
        // Ovis: the time embedder at the top, the RMS norm over the text input.
        {"timestep_embedder.linear_1.", "time_in.in_layer."},
        {"timestep_embedder.linear_2.", "time_in.out_layer."},
        {"context_embedder_norm.weight", "txt_norm.scale"},
    });

    static const Row double_rows[] = {
        {"norm1.linear.weight", "img_mod.lin.weight", false},
        {"norm1.linear.bias", "img_mod.lin.bias", false},
        {"norm1_context.linear.weight", "txt_mod.lin.weight", false},
        {"norm1_context.linear.bias", "txt_mod.lin.bias", false},
        {"attn.to_q.weight", "img_attn.qkv.weight", false},
        {"attn.to_q.bias", "img_attn.qkv.bias", false},
        {"attn.to_k.weight", "img_attn.qkv.weight.1", false},
        {"attn.to_k.bias", "img_attn.qkv.bias.1", false},
        {"attn.to_v.weight", "img_attn.qkv.weight.2", false},
        {"attn.to_v.bias", "img_attn.qkv.bias.2", false},
        {"attn.add_q_proj.weight", "txt_attn.qkv.weight", false},
        {"attn.add_q_proj.bias", "txt_attn.qkv.bias", false},
        {"attn.add_k_proj.weight", "txt_attn.qkv.weight.1", false},
        {"attn.add_k_proj.bias", "txt_attn.qkv.bias.1", false},
        {"attn.add_v_proj.weight", "txt_attn.qkv.weight.2", false},
        {"attn.add_v_proj.bias", "txt_attn.qkv.bias.2", false},
        {"attn.norm_q.weight", "img_attn.norm.query_norm.scale", false},
        {"attn.norm_k.weight", "img_attn.norm.key_norm.scale", false},
        {"attn.norm_added_q.weight", "txt_attn.norm.query_norm.scale", false},
        {"attn.norm_added_k.weight", "txt_attn.norm.key_norm.scale", false},
        {"img_attn.norm.query_norm.weight", "img_attn.norm.query_norm.scale", true},
        {"img_attn.norm.key_norm.weight", "img_attn.norm.key_norm.scale", true},
        {"txt_attn.norm.query_norm.weight", "txt_attn.norm.query_norm.scale", true},
        {"txt_attn.norm.key_norm.weight", "txt_attn.norm.key_norm.scale", true},
        {"ff.net.0.proj.weight", "img_mlp.0.weight", false},
        {"ff.net.0.proj.bias", "img_mlp.0.bias", false},
        {"ff.net.2.weight", "img_mlp.2.weight", false},
        {"ff.net.2.bias", "img_mlp.2.bias", false},
        {"ff_context.net.0.proj.weight", "txt_mlp.0.weight", false},
        {"ff_context.net.0.proj.bias", "txt_mlp.0.bias", false},
        {"ff_context.net.2.weight", "txt_mlp.2.weight", false},
        {"ff_context.net.2.bias", "txt_mlp.2.bias", false},
        {"attn.to_out.0.weight", "img_attn.proj.weight", false},
        {"attn.to_out.0.bias", "img_attn.proj.bias", false},
        {"attn.to_add_out.weight", "txt_attn.proj.weight", false},
        {"attn.to_add_out.bias", "txt_attn.proj.bias", false},
        // Flux.2's SwiGLU MLPs.
        {"ff.linear_in.weight", "img_mlp.0.weight", false},
        {"ff.linear_out.weight", "img_mlp.2.weight", false},
        {"ff_context.linear_in.weight", "txt_mlp.0.weight", false},
        {"ff_context.linear_out.weight", "txt_mlp.2.weight", false},
    };
    for (int i = 0; i < kFluxDoubleBlocks; ++i) {
        const std::string diffusers = "transformer_blocks." + std::to_string(i) + ".";
        const std::string native = "double_blocks." + std::to_string(i) + ".";
        for (const Row& r : double_rows) {
            map.set((r.native_key ? native : diffusers) + r.key_suffix, native + r.value_suffix);
        }
    }

    static const Row single_rows[] = {
        {"norm.linear.weight", "modulation.lin.weight", false},
        {"norm.linear.bias", "modulation.lin.bias", false},
        {"attn.to_q.weight", "linear1.weight", false},
        {"attn.to_q.bias", "linear1.bias", false},
        {"attn.to_k.weight", "linear1.weight.1", false},
        {"attn.to_k.bias", "linear1.bias.1", false},
        {"attn.to_v.weight", "linear1.weight.2", false},
        {"attn.to_v.bias", "linear1.bias.2", false},
        {"proj_mlp.weight", "linear1.weight.3", false},
        {"proj_mlp.bias", "linear1.bias.3", false},
        {"attn.norm_q.weight", "norm.query_norm.scale", false},
        {"attn.norm_k.weight", "norm.key_norm.scale", false},
        {"norm.query_norm.weight", "norm.query_norm.scale", true},
        {"norm.key_norm.weight", "norm.key_norm.scale", true},
        {"proj_out.weight", "linear2.weight", false},
        {"proj_out.bias", "linear2.bias", false},
        // Flux.2: the input projection stored fused, the output projection inside the attention.
        {"attn.to_qkv_mlp_proj.weight", "linear1.weight", false},
        {"attn.to_out.weight", "linear2.weight", false},
    };
    for (int i = 0; i < kFluxSingleBlocks; ++i) {
        const std::string diffusers = "single_transformer_blocks." + std::to_string(i) + ".";
        const std::string native = "single_blocks." + std::to_string(i) + ".";
        for (const Row& r : single_rows) {
            map.set((r.native_key ? native : diffusers) + r.key_suffix, native + r.value_suffix);
        }
    }

    // Chroma's approximator: diffusers keeps in_proj and out_proj and names each residual layer's
    // two linears linear_1 / linear_2 and its RMS norm's parameter "weight".
    for (int i = 0; i < kChromaApproximatorLayers; ++i) {
        const std::string layer = "distilled_guidance_layer.layers." + std::to_string(i) + ".";
        const std::string norm = "distilled_guidance_layer.norms." + std::to_string(i) + ".";
        map.set(layer + "linear_1.", layer + "in_layer.");
        map.set(layer + "linear_2.", layer + "out_layer.");
        map.set(norm + "weight", norm + "scale");
    }

    add_diffusers_final_layer_names(map);
    return map;
}

}  // namespace

void add_diffusers_final_layer_names(PrefixTable& map) {
    map.set("proj_out.weight", "final_layer.linear.weight");
    map.set("proj_out.bias", "final_layer.linear.bias");
    map.set("norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight");
    map.set("norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias");
}

const PrefixTable& flux_name_map() {
    static const PrefixTable map = build_flux_name_map();
    return map;
}

namespace {

// Ovis's double-block MLPs: the GELU names the table gives become the SwiGLU names. Only names the
// table produced are touched ("img_mlp.0." appears in no Ovis single file).
void rename_ovis_mlp(std::string& name) {
    static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
        {".img_mlp.0.", ".img_mlp.up_proj."},
        {".txt_mlp.0.", ".txt_mlp.up_proj."},
        {".img_mlp.2.", ".img_mlp.down_proj."},
        {".txt_mlp.2.", ".txt_mlp.down_proj."},
    };
    if (!name.starts_with("double_blocks.")) {
        return;
    }
    for (const auto& [from, to] : kRenames) {
        const size_t at = name.find(from);
        if (at != std::string::npos) {
            name.replace(at, from.size(), to);
            return;
        }
    }
}

}  // namespace

std::string convert_diffusers_dit_to_original_flux(std::string name, FluxBlockForm form) {
    if (flux_name_map().apply(name) && form == FluxBlockForm::ovis) {
        rename_ovis_mlp(name);
    }
    return name;
}
