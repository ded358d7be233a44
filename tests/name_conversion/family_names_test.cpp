// Golden rows for each family converter, as each receives a name (behind its module prefix), and
// the size and shape of the generated tables. The rows of every family are one column of a table:
// each row's name converts to the native name, and for the families that list them, the native
// names convert to themselves.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "name_conversion/name_converters.h"

namespace {

using Converter = std::function<std::string(std::string)>;

// One golden row. Both members are string literals, which live as long as the program, so rows can
// be copied into test parameters without copying text and without dangling pointers.
struct Pair {
    // The name as the converter receives it. For most families the module prefix is already cut
    // off; the qwen3_vl rows keep theirs, because that converter matches on the full
    // "text_encoders.llm.visual." path.
    const char* in;
    // The exact result expected. Where separate q, k and v tensors go into one fused tensor, a
    // number after the parameter name tells the pieces apart: q has none, k gets ".1" and v gets
    // ".2", and a single Flux block's proj_mlp gets ".3". The number stands before a LoRA tail, as
    // in "qkv.weight.1.lora_down". PixArt's cross attention fuses only k and v, so there k has no
    // number and v gets ".1".
    const char* out;
};

// The parameter type of both parameterized suites. It is an aggregate, so the entries in
// families() are positional: name, converter, fixed rows, one-way rows. Reordering the members
// would silently swap the two row lists, since they have the same type.
struct FamilyRows {
    // Becomes the last part of the test's name through family_name(), so it must be unique in the
    // table and hold only letters, digits and underscores, as GoogleTest demands of parameter
    // names.
    const char* family;
    // Type-erased, so that plain functions, capturing lambdas and the results of by_version() and
    // first_stage() fit the same column. It is called long after the table is built, so it must
    // not capture a local by reference.
    Converter convert;
    // A row belongs here only if its output is stable under the same converter. Both suites read
    // this list: FamilyNames converts `in`, FamilyFixedPoints converts `out`. A row with equal
    // members, such as "out.2.bias", gets the same check from both.
    std::vector<Pair> fixed;    // converted, and the native name converts to itself
    // For rows whose output is not claimed to be stable, and for families where that claim is made
    // elsewhere or not at all. One Hunyuan row shows why the split is needed:
    // "a.mlp.fc1.b.mlp.fc1.c" becomes "a.mlp.0.b.mlp.fc1.c", where only the first "mlp.fc1" is
    // replaced, so the result still holds text that the converter looks for.
    std::vector<Pair> one_way;  // converted only
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// FamilyRows. Without it a parameter would be printed as a dump of the object's bytes; with it a
// failure shows the family's name.
void PrintTo(const FamilyRows& f, std::ostream* os) {
    *os << f.family;
}

// Shortens the text encoder calls. The defaults serve the golden rows; the Ming-Image test
// overrides both, because there the result depends on the prefix and the version as well as on the
// name.
std::string te(std::string name, const char* prefix = "cond_stage_model.", TavrinVersion v = VERSION_SD1) {
    // The prefix is passed beside the name and is not part of it: the name given here starts
    // behind the prefix, and so does the result that the rows expect.
    return convert_cond_stage_model_name(std::move(name), prefix, v);
}

// Builds a converter that goes through the version dispatch instead of calling a family's function
// directly, so a row using it also checks that the version selects the right table. The same
// diffusers name can then be tested under two versions:
// "transformer_blocks.1.ff.net.0.proj.weight" ends in "img_mlp.0.weight" for Flux and in
// "img_mlp.up_proj.weight" for Ovis.
Converter by_version(TavrinVersion v, const char* prefix = "") {
    // Both values are captured by copy because the lambda outlives this call. For the prefix only
    // the pointer is copied, so callers must pass a string that lives as long as the converter,
    // such as a literal.
    return [v, prefix](std::string n) { return convert_diffusion_model_name(std::move(n), prefix, v); };
}

// The autoencoder counterpart of by_version(): the version picks the layout. One diffusers name
// thus has several results: "decoder.up_blocks.0.resnets.2.conv2.weight" becomes
// "decoder.upsamples.2.residual.6.weight" for VERSION_WAN2, while the SD1 layout counts its up
// levels from the other end, so that up_blocks.0 becomes up.3 and up_blocks.3 becomes up.0.
Converter first_stage(TavrinVersion v) {
    return [v](std::string n) { return convert_first_stage_model_name(std::move(n), "first_stage_model.", v); };
}

// Lets a family extend a shared row list without changing it. The first list is taken by value, so
// the shared static stays as it is for the other families that use it.
std::vector<Pair> joined(std::vector<Pair> a, const std::vector<Pair>& b) {
    // The extra rows go behind the shared ones, so the shared rows are checked and reported first.
    // The source range can't overlap the destination, because `a` is this function's own copy.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The single source of the golden rows. The lists are function-local statics, built on the first
// call, so it does not matter when GoogleTest evaluates the generators that call this. The shared
// lists must be declared before `table`, whose initializer copies them.
const std::vector<FamilyRows>& families() {
    // Rows on which the SD1 and SDXL converters agree; names on which they differ stand in each
    // family's one-way list. The block numbers can be worked out: a down level takes three slots
    // after conv_in, so resnet 0 of level 1 is 1 + 3 * 1 + 0 = input block 4, and the downsampler
    // of level 0 is block 3. An up level also takes three, so attention 2 of level 1 is 3 * 1 + 2
    // = output block 5. The empty name must come back empty.
    static const std::vector<Pair> unet_shared = {
        {"down_blocks.1.resnets.0.conv1.weight", "input_blocks.4.0.in_layers.2.weight"},
        {"mid_block.resnets.1.time_emb_proj.bias", "middle_block.2.emb_layers.1.bias"},
        {"down_blocks.2.resnets.0.conv_shortcut.weight", "input_blocks.7.0.skip_connection.weight"},
        {"down_blocks.1.attentions.0.transformer_blocks.0.norm1.weight",
         "input_blocks.4.1.transformer_blocks.0.norm1.weight"},
        {"up_blocks.1.upsamplers.0.conv.bias", "output_blocks.5.2.conv.bias"},
        {"down_blocks.0.downsamplers.0.conv.weight", "input_blocks.3.0.op.weight"},
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"conv_norm_out.bias", "out.0.bias"},
        {"up_blocks.1.attentions.2.transformer_blocks.0.attn1.to_out.weight",
         "output_blocks.5.1.transformer_blocks.0.attn1.to_out.0.weight"},
        {"up_blocks.1.attentions.2.transformer_blocks.0.attn1.to_out.0.weight",
         "output_blocks.5.1.transformer_blocks.0.attn1.to_out.0.weight"},
        {"mid_block.attentions.0.proj_out.bias", "middle_block.1.proj_out.bias"},
        {"input_blocks.4.1.proj_in.weight", "input_blocks.4.1.proj_in.weight"},
        {"out.2.bias", "out.2.bias"},
        {"", ""},
    };
    // The names diffusers gives Flux.2 / klein (Flux2Transformer2DModel): the inverse of diffusers'
    // convert_flux2_transformer_checkpoint_to_diffusers.
    static const std::vector<Pair> flux2 = {
        {"time_guidance_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_guidance_embed.guidance_embedder.linear_2.weight", "guidance_in.out_layer.weight"},
        {"double_stream_modulation_img.linear.weight", "double_stream_modulation_img.lin.weight"},
        {"double_stream_modulation_txt.linear.weight", "double_stream_modulation_txt.lin.weight"},
        {"single_stream_modulation.linear.weight", "single_stream_modulation.lin.weight"},
        {"transformer_blocks.1.ff.linear_in.weight", "double_blocks.1.img_mlp.0.weight"},
        {"transformer_blocks.1.ff.linear_out.weight", "double_blocks.1.img_mlp.2.weight"},
        {"transformer_blocks.7.ff_context.linear_in.weight", "double_blocks.7.txt_mlp.0.weight"},
        {"transformer_blocks.7.ff_context.linear_out.weight", "double_blocks.7.txt_mlp.2.weight"},
        {"transformer_blocks.0.attn.to_out.0.weight", "double_blocks.0.img_attn.proj.weight"},
        {"single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight", "single_blocks.47.linear1.weight"},
        {"single_transformer_blocks.3.attn.to_out.weight", "single_blocks.3.linear2.weight"},
        {"single_transformer_blocks.3.attn.norm_k.weight", "single_blocks.3.norm.key_norm.scale"},
        {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
        {"x_embedder.weight", "img_in.weight"},
    };
    // Here the level and the position within it stay separate numbers, unlike the flat wan_vae
    // layout. Samplers follow the resnets of their level: an encoder level has two, so its
    // downsampler becomes item 2; a decoder level has three, so its upsampler becomes item 3. The
    // rows beyond those ranges pin partial results: encoder resnet 2 has only its level renamed,
    // and encoder level 5 is left whole. Both families that use the list take it as one-way rows.
    static const std::vector<Pair> nested_wan_vae = {
        {"encoder.down_blocks.0.resnets.0.conv1.weight", "encoder.downsamples.0.downsamples.0.residual.2.weight"},
        {"encoder.down_blocks.0.resnets.0.norm2.gamma", "encoder.downsamples.0.downsamples.0.residual.3.gamma"},
        {"encoder.down_blocks.1.resnets.0.conv_shortcut.weight", "encoder.downsamples.1.downsamples.0.shortcut.weight"},
        {"decoder.up_blocks.2.resnets.1.conv_shortcut.weight", "decoder.upsamples.2.upsamples.1.shortcut.weight"},
        {"encoder.down_blocks.0.downsampler.resample.1.weight",
         "encoder.downsamples.0.downsamples.2.resample.1.weight"},
        {"decoder.up_blocks.0.upsampler.resample.1.weight", "decoder.upsamples.0.upsamples.3.resample.1.weight"},
        {"decoder.up_blocks.4.resnets.2.conv2.weight", "decoder.upsamples.4.upsamples.2.residual.6.weight"},
        {"encoder.down_blocks.0.resnets.2.norm1.gamma", "encoder.downsamples.0.resnets.2.norm1.gamma"},
        {"decoder.up_blocks.0.resnets.3.norm1.gamma", "decoder.upsamples.0.resnets.3.norm1.gamma"},
        {"encoder.down_blocks.5.resnets.0.norm1.gamma", "encoder.down_blocks.5.resnets.0.norm1.gamma"},
        {"post_quant_conv.weight", "conv2.weight"},
        {"decoder.mid_block.resnets.1.conv1.weight", "decoder.middle.2.residual.2.weight"},
    };
    // One entry per converter. Beside ordinary names, the entries pin the edges of the generated
    // ranges: Flux converts double block 18 but not 19, and single block 47 but not 48; SD3
    // converts block 37 but not 38; Lumina2 converts layer 29 but not 30. A name past the edge
    // must come back whole, not half converted. When a range is changed, both the last converted
    // row and the first untouched row have to move. An entry added here is picked up by both
    // suites without further registration.
    static const std::vector<FamilyRows> table = {
        {"text_encoder",
         [](std::string n) { return te(std::move(n)); },
         {},
         {
             {"model.transformer.resblocks.11.attn.in_proj_weight",
              "transformer.text_model.encoder.layers.11.self_attn.in_proj.weight"},
             {"model.transformer.resblocks.0.mlp.c_proj.bias", "transformer.text_model.encoder.layers.0.mlp.fc2.bias"},
             {"model.visual.transformer.resblocks.0.ln_2.bias",
              "transformer.vision_model.encoder.layers.0.layer_norm2.bias"},
             {"model.transformer.resblocks.3.some_other.weight", "model.transformer.resblocks.3.some_other.weight"},
             {"model.transformer.resblocks.3", "model.transformer.resblocks.3"},
             {"model.text_projection", "transformer.text_model.text_projection"},
             {"model.text_projection.weight", "transformer.text_model.text_projection"},
             {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
             {"transformer.vision_model.visual_projection.weight", "transformer.visual_projection.weight"},
             {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
             {"model.visual.proj", "transformer.visual_projection.weight"},
             {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
             {"t5xxl.transformer.enc.blk.0.attn_q.weight",
              "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
             {"t5xxl.transformer.enc.blk.23.ffn_gate.weight",
              "t5xxl.transformer.encoder.block.23.layer.1.DenseReluDense.wi_0.weight"},
             {"t5xxl.transformer.enc.blk.0.attn_rel_b.weight",
              "t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"},
             {"t5xxl.transformer.token_embd.weight", "t5xxl.transformer.shared.weight"},
             {"t5xxl.llm.token_embd.weight", "t5xxl.llm.shared.weight"},  // "t5xxl" wins over "llm"
             {"llm.blk.3.ffn_gate_exps.weight", "llm.model.layers.3.mlp.experts.gate_proj.weight"},
             {"llm.blk.0.attn_sinks.weight", "llm.model.layers.0.self_attn.sinks"},
             {"llm.blk.0.layer_output_scale.weight", "llm.model.layers.0.layer_scalar"},
             {"llm.output_norm.weight", "llm.model.norm.weight"},
             {"llm.model.layers.0.mlp.experts.down_proj", "llm.model.layers.0.mlp.experts.down_proj.weight"},
             // transformers' GPT-OSS experts and their biases.
             {"llm.model.layers.0.mlp.experts.gate_up_proj", "llm.model.layers.0.mlp.experts.gate_up_proj.weight"},
             {"llm.model.layers.0.mlp.experts.gate_up_proj_bias", "llm.model.layers.0.mlp.experts.gate_up_proj.bias"},
             {"llm.model.layers.0.mlp.experts.down_proj_bias", "llm.model.layers.0.mlp.experts.down_proj.bias"},
             {"llm.model.language_model.layers.2.attention.query_key_value.weight",
              "llm.model.layers.2.self_attn.query_key_value.weight"},
             {"llm.model.language_model.word_embeddings.weight", "llm.model.embed_tokens.weight"},
             {"llm.visual.v.blk.2.attn_q.weight", "llm.visual.blocks.2.attn.q_proj.weight"},
             {"llm.visual.v.patch_embd.weight", "llm.visual.patch_embed.proj.0.weight"},
             {"llm.visual.v.patch_embd.weight.1", "llm.visual.patch_embed.proj.1.weight"},
             {"llm.visual.mm.0.weight", "llm.visual.merger.mlp.0.weight"},
             {"llm.thinker.model.layers.0.attention.dense.weight",
              "llm.thinker.model.layers.0.self_attn.o_proj.weight"},
             {"llm.query_tokens", "llm.query_tokens"},
             {"transformer.text_model.encoder.layers.0.self_attn.q_proj.weight",
              "transformer.text_model.encoder.layers.0.self_attn.q_proj.weight"},
             {"", ""},
         }},
        {"qwen3_vl",
         convert_qwen3_vl_vision_name,
         {
             {"text_encoders.llm.visual.v.deepstack.16.fc2.weight",
              "text_encoders.llm.visual.deepstack_merger_list.1.linear_fc2.weight"},
             {"text_encoders.llm.visual.v.deepstack.5.ffn_norm.weight",
              "text_encoders.llm.visual.deepstack_merger_list.0.norm.weight"},
             {"text_encoders.llm.visual.v.deepstack_merger_list.2.fc1.bias",
              "text_encoders.llm.visual.deepstack_merger_list.2.linear_fc1.bias"},
             {"text_encoders.llm.visual.v.blk.0.attn_qkv.weight", "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
             {"text_encoders.llm.visual.v.blk.0.ffn_up.bias", "text_encoders.llm.visual.blocks.0.mlp.linear_fc1.bias"},
             {"text_encoders.llm.visual.v.patch_embd.weight.1", "text_encoders.llm.visual.patch_embed.proj.1.weight"},
             {"text_encoders.llm.visual.v.patch_embd.weight", "text_encoders.llm.visual.patch_embed.proj.0.weight"},
             {"text_encoders.llm.visual.v.position_embd.weight", "text_encoders.llm.visual.pos_embed.weight"},
         },
         {}},
        {"sd1_unet",
         convert_diffusers_unet_to_original_sd1,
         unet_shared,
         {
             {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.1.conv.weight"},
             {"add_embedding.linear_1.weight", "add_embedding.linear_1.weight"},
             {"up_blocks.3.attentions.2.proj_in.weight", "output_blocks.11.1.proj_in.weight"},
         }},
        {"sdxl_unet",
         convert_diffusers_unet_to_original_sdxl,
         unet_shared,
         {
             {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.2.conv.weight"},
             {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
             {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
             {"up_blocks.0.attentions.2.transformer_blocks.9.attn2.to_k.weight",
              "output_blocks.2.1.transformer_blocks.9.attn2.to_k.weight"},
             {"up_blocks.2.resnets.2.conv2.weight", "output_blocks.8.0.out_layers.3.weight"},
         }},
        {"svd_unet",
         convert_diffusers_unet_to_original_svd,
         {
             {"down_blocks.0.resnets.1.spatial_res_block.norm1.weight", "input_blocks.2.0.in_layers.0.weight"},
             {"down_blocks.0.resnets.1.temporal_res_block.conv2.weight",
              "input_blocks.2.0.time_stack.out_layers.3.weight"},
             {"down_blocks.0.resnets.1.temporal_res_block.time_emb_proj.bias",
              "input_blocks.2.0.time_stack.emb_layers.1.bias"},
             {"down_blocks.0.resnets.1.time_mixer.mix_factor", "input_blocks.2.0.time_mixer.mix_factor"},
             {"mid_block.resnets.1.temporal_res_block.norm1.weight", "middle_block.2.time_stack.in_layers.0.weight"},
             {"down_blocks.1.attentions.0.temporal_transformer_blocks.0.ff_in.net.2.weight",
              "input_blocks.4.1.time_stack.0.ff_in.net.2.weight"},
             {"up_blocks.3.attentions.2.temporal_transformer_blocks.0.norm_in.bias",
              "output_blocks.11.1.time_stack.0.norm_in.bias"},
             {"mid_block.attentions.0.time_pos_embed.linear_2.weight", "middle_block.1.time_pos_embed.2.weight"},
             {"down_blocks.2.attentions.1.time_mixer.mix_factor", "input_blocks.8.1.time_mixer.mix_factor"},
             {"down_blocks.2.attentions.1.transformer_blocks.0.attn2.to_k.weight",
              "input_blocks.8.1.transformer_blocks.0.attn2.to_k.weight"},
             {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
             {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.1.conv.weight"},
             {"up_blocks.1.upsamplers.0.conv.bias", "output_blocks.5.2.conv.bias"},
         },
         {}},
        {"motion_modules",
         convert_motion_module_name,
         {
             // diffusers (MotionAdapter or UNetMotionModel), with and without the owner.
             {"motion_module.down_blocks.1.motion_modules.0.transformer_blocks.0.attn1.to_q.weight",
              "motion_module.down_blocks.1.motion_modules.0.temporal_transformer.transformer_blocks.0.attention_blocks."
              "0.to_"
              "q."
              "weight"},
             {"up_blocks.3.motion_modules.2.transformer_blocks.0.attn2.to_out.0.bias",
              "motion_module.up_blocks.3.motion_modules.2.temporal_transformer.transformer_blocks.0.attention_blocks.1."
              "to_"
              "out.0."
              "bias"},
             {"mid_block.motion_modules.0.transformer_blocks.0.norm3.weight",
              "motion_module.mid_block.motion_modules.0.temporal_transformer.transformer_blocks.0.ff_norm.weight"},
             {"down_blocks.0.motion_modules.1.transformer_blocks.0.norm2.bias",
              "motion_module.down_blocks.0.motion_modules.1.temporal_transformer.transformer_blocks.0.norms.1.bias"},
             {"down_blocks.0.motion_modules.1.transformer_blocks.0.pos_embed.pe",
              "motion_module.down_blocks.0.motion_modules.1.temporal_transformer.transformer_blocks.0.attention_blocks."
              "0."
              "pos_encoder.pe"},
             {"down_blocks.0.motion_modules.1.proj_in.bias",
              "motion_module.down_blocks.0.motion_modules.1.temporal_transformer.proj_in.bias"},
             {"down_blocks.0.motion_modules.1.transformer_blocks.0.ff.net.0.proj.weight",
              "motion_module.down_blocks.0.motion_modules.1.temporal_transformer.transformer_blocks.0.ff.net.0.proj."
              "weight"},
             // The original layout without the owner.
             {"down_blocks.2.motion_modules.0.temporal_transformer.transformer_blocks.0.attention_blocks.1.pos_encoder."
              "pe",
              "motion_module.down_blocks.2.motion_modules.0.temporal_transformer.transformer_blocks.0.attention_blocks."
              "1."
              "pos_encoder.pe"},
             // Not motion modules.
             {"down_blocks.0.resnets.0.conv1.weight", "down_blocks.0.resnets.0.conv1.weight"},
             {"motion_module.other.weight", "motion_module.other.weight"},
         },
         {}},
        {"sdxl_controlnet",
         convert_diffusers_controlnet_to_original_sdxl,
         {},
         {
             {"controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight"},
             {"controlnet_cond_embedding.blocks.3.weight", "input_hint_block.8.weight"},
             {"controlnet_cond_embedding.conv_out.bias", "input_hint_block.14.bias"},
             {"controlnet_mid_block.weight", "middle_block_out.0.weight"},
             {"controlnet_down_blocks.11.bias", "zero_convs.11.0.bias"},
             {"controlnet_down_blocks.0.weight", "zero_convs.0.0.weight"},
             {"down_blocks.2.attentions.1.proj_in.weight", "input_blocks.8.1.proj_in.weight"},
             {"time_embedding.linear_1.weight", "time_embed.0.weight"},
             {"controlnet_down_blocks.7", "controlnet_down_blocks.7"},
         }},
        // SD 1.x / 2.x ControlNets: four levels, no attention at the last, zero convolutions 0 to 11.
        {"sd1_controlnet",
         convert_diffusers_controlnet_to_original_sd1,
         {},
         {
             {"controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight"},
             {"controlnet_cond_embedding.blocks.5.bias", "input_hint_block.12.bias"},
             {"controlnet_down_blocks.11.weight", "zero_convs.11.0.weight"},
             {"controlnet_mid_block.bias", "middle_block_out.0.bias"},
             {"down_blocks.2.attentions.1.proj_in.weight", "input_blocks.8.1.proj_in.weight"},
             {"down_blocks.2.downsamplers.0.conv.weight", "input_blocks.9.0.op.weight"},
             {"down_blocks.3.resnets.1.conv2.weight", "input_blocks.11.0.out_layers.3.weight"},
             {"mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight",
              "middle_block.1.transformer_blocks.0.attn2.to_k.weight"},
             {"mid_block.resnets.1.time_emb_proj.bias", "middle_block.2.emb_layers.1.bias"},
             {"time_embedding.linear_2.weight", "time_embed.2.weight"},
             {"conv_in.bias", "input_blocks.0.0.bias"},
         }},
        {"flux",
         [](std::string n) { return convert_diffusers_dit_to_original_flux(std::move(n)); },
         {},
         {
             {"context_embedder.weight", "txt_in.weight"},
             {"x_embedder.bias", "img_in.bias"},
             {"time_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
             {"time_text_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
             {"time_text_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight"},
             {"transformer_blocks.0.attn.to_q.weight", "double_blocks.0.img_attn.qkv.weight"},
             {"transformer_blocks.0.attn.to_k.weight", "double_blocks.0.img_attn.qkv.weight.1"},
             {"transformer_blocks.0.attn.to_v.weight", "double_blocks.0.img_attn.qkv.weight.2"},
             {"transformer_blocks.18.attn.add_v_proj.bias", "double_blocks.18.txt_attn.qkv.bias.2"},
             {"transformer_blocks.4.attn.norm_added_k.weight", "double_blocks.4.txt_attn.norm.key_norm.scale"},
             {"transformer_blocks.4.ff_context.net.2.bias", "double_blocks.4.txt_mlp.2.bias"},
             {"transformer_blocks.4.attn.to_add_out.weight", "double_blocks.4.txt_attn.proj.weight"},
             {"single_transformer_blocks.37.proj_mlp.bias", "single_blocks.37.linear1.bias.3"},
             {"single_transformer_blocks.0.attn.to_k.weight", "single_blocks.0.linear1.weight.1"},
             {"transformer_blocks.1.norm1.linear.weight", "double_blocks.1.img_mod.lin.weight"},
             {"transformer_blocks.10.norm1.linear.weight", "double_blocks.10.img_mod.lin.weight"},
             {"proj_out.weight", "final_layer.linear.weight"},
             {"norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias"},
             {"single_transformer_blocks.4.proj_out.weight", "single_blocks.4.linear2.weight"},
             {"double_blocks.5.img_attn.norm.key_norm.weight", "double_blocks.5.img_attn.norm.key_norm.scale"},
             {"single_blocks.2.norm.query_norm.weight", "single_blocks.2.norm.query_norm.scale"},
             {"transformer_blocks.3.attn.to_k.weight.lora_down", "double_blocks.3.img_attn.qkv.weight.1.lora_down"},
             // Chroma's approximator (diffusers' ChromaTransformer2DModel).
             {"distilled_guidance_layer.layers.0.linear_1.weight", "distilled_guidance_layer.layers.0.in_layer.weight"},
             {"distilled_guidance_layer.layers.4.linear_2.bias", "distilled_guidance_layer.layers.4.out_layer.bias"},
             {"distilled_guidance_layer.norms.3.weight", "distilled_guidance_layer.norms.3.scale"},
             {"distilled_guidance_layer.in_proj.weight", "distilled_guidance_layer.in_proj.weight"},
             // Left as they are.
             {"transformer_blocks.19.attn.to_q.weight", "transformer_blocks.19.attn.to_q.weight"},
             {"single_transformer_blocks.48.attn.to_q.weight", "single_transformer_blocks.48.attn.to_q.weight"},
             {"double_blocks.0.img_attn.qkv.weight", "double_blocks.0.img_attn.qkv.weight"},
             {"model.diffusion_model.proj_out.weight", "model.diffusion_model.proj_out.weight"},
             {"", ""},
         }},
        {"flux2", by_version(VERSION_FLUX2), {}, flux2},
        {"flux2_klein", by_version(VERSION_FLUX2_KLEIN), {}, flux2},
        // Ovis (OvisImageTransformer2DModel): the gated MLPs under their SwiGLU names (the loader
        // splits the (value, gate) input into up_proj and gate_proj).
        {"ovis",
         by_version(VERSION_OVIS_IMAGE),
         {},
         {
             {"timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
             {"timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
             {"context_embedder_norm.weight", "txt_norm.scale"},
             {"context_embedder.weight", "txt_in.weight"},
             {"transformer_blocks.1.ff.net.0.proj.weight", "double_blocks.1.img_mlp.up_proj.weight"},
             {"transformer_blocks.1.ff.net.0.proj.bias", "double_blocks.1.img_mlp.up_proj.bias"},
             {"transformer_blocks.1.ff.net.2.weight", "double_blocks.1.img_mlp.down_proj.weight"},
             {"transformer_blocks.0.ff_context.net.0.proj.weight", "double_blocks.0.txt_mlp.up_proj.weight"},
             {"transformer_blocks.0.ff_context.net.2.bias", "double_blocks.0.txt_mlp.down_proj.bias"},
             {"single_transformer_blocks.1.proj_mlp.weight", "single_blocks.1.linear1.weight.3"},
             {"single_transformer_blocks.1.proj_out.bias", "single_blocks.1.linear2.bias"},
             // The original names of an Ovis single file stay as they are.
             {"double_blocks.0.img_mlp.gate_proj.weight", "double_blocks.0.img_mlp.gate_proj.weight"},
             {"txt_norm.scale", "txt_norm.scale"},
         }},
        // Flux keeps its GELU MLP names for the same diffusers name.
        {"flux_by_version",
         by_version(VERSION_FLUX),
         {},
         {
             {"transformer_blocks.1.ff.net.0.proj.weight", "double_blocks.1.img_mlp.0.weight"},
         }},
        {"sd3",
         convert_diffusers_dit_to_original_sd3,
         {},
         {
             {"transformer_blocks.0.norm1.linear.weight", "joint_blocks.0.x_block.adaLN_modulation.1.weight"},
             {"transformer_blocks.37.attn.to_k.weight", "joint_blocks.37.x_block.attn.qkv.weight.1"},
             {"transformer_blocks.5.attn.add_q_proj.bias", "joint_blocks.5.context_block.attn.qkv.bias"},
             {"transformer_blocks.5.attn.add_k_proj.bias", "joint_blocks.5.context_block.attn.qkv.bias.1"},
             {"transformer_blocks.5.attn.add_v_proj.bias", "joint_blocks.5.context_block.attn.qkv.bias.2"},
             {"transformer_blocks.2.attn2.to_v.weight", "joint_blocks.2.x_block.attn2.qkv.weight.2"},
             {"transformer_blocks.2.attn2.norm_k.weight", "joint_blocks.2.x_block.attn2.ln_k.weight"},
             {"transformer_blocks.3.attn.to_v.weight.lora_down", "joint_blocks.3.x_block.attn.qkv.weight.2.lora_down"},
             {"pos_embed.pos_embed", "pos_embed"},
             {"pos_embed.proj.bias", "x_embedder.proj.bias"},
             {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
             {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
             // Left as they are.
             {"transformer_blocks.38.attn.to_k.weight", "transformer_blocks.38.attn.to_k.weight"},
             {"transformer_blocks.05.attn.to_k.weight", "transformer_blocks.05.attn.to_k.weight"},
             {"transformer_blocks.1.attn.norm_q.bias", "transformer_blocks.1.attn.norm_q.bias"},
             {"context_embedder.weight", "context_embedder.weight"},
             {"model.diffusion_model.proj_out.weight", "model.diffusion_model.proj_out.weight"},
             {"pos_embed", "pos_embed"},
         }},
        {"lumina2",
         convert_diffusers_dit_to_original_lumina2,
         {
             {"layers.29.attention.to_v.bias", "layers.29.attention.qkv.bias.2"},
             {"layers.0.attention.to_k.weight.lora_down", "layers.0.attention.qkv.weight.1.lora_down"},
             {"context_refiner.1.attention.norm_k.weight", "context_refiner.1.attention.k_norm.weight"},
             {"all_x_embedder.16-1.proj.weight", "x_embedder.proj.weight"},
             {"all_final_layer.2-1.linear.bias", "final_layer.linear.bias"},
             {"noise_refiner.0.attention.to_out.0.weight", "noise_refiner.0.attention.out.weight"},
         },
         {
             {"layers.30.attention.to_v.bias", "layers.30.attention.to_v.bias"},
         }},
        {"llada_image",
         convert_diffusers_dit_to_original_llada_image,
         {},
         {
             {"all_final_layer.1-1.linear.weight", "final_layer.linear.weight"},
             {"all_x_embedder.1-1.proj.bias", "x_embedder.proj.bias"},
             {"all_final_layer.2-1.linear.weight", "all_final_layer.2-1.linear.weight"},
         }},
        {"anima",
         convert_other_dit_to_original_anima,
         {},
         {
             {"blocks.0.mlp.layer1.weight", "net.blocks.0.mlp.layer1.weight"},
             {"net.blocks.0.mlp.layer1.weight", "net.blocks.0.mlp.layer1.weight"},
         }},
        {"krea2",
         convert_diffusers_dit_to_original_krea2,
         {
             {"transformer_blocks.5.attn.to_q.weight", "blocks.5.attn.wq.weight"},
             {"final_layer.norm.weight", "last.norm.scale"},
             {"final_layer.scale_shift_table", "last.modulation.lin"},
             {"transformer_blocks.27.scale_shift_table", "blocks.27.mod.lin"},
             {"transformer_blocks.3.attn.norm_k.weight", "blocks.3.attn.qknorm.knorm.scale"},
             {"text_fusion.refiner_blocks.1.norm2.weight", "txtfusion.refiner_blocks.1.postnorm.scale"},
             {"text_fusion.layerwise_blocks.0.attn.norm_q.weight",
              "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale"},
             {"txt_in.norm.weight", "txtmlp.0.scale"},
             {"transformer_blocks.0.attn.to_out.weight", "blocks.0.attn.wo.weight"},
             {"transformer_blocks.0.attn.to_out.0.weight", "blocks.0.attn.wo.weight"},
             {"time_mod_proj.bias", "tproj.1.bias"},
             {"img_in.weight", "first.weight"},
         },
         {}},
        {"minimax_h3",
         convert_diffusers_dit_to_original_minimax_h3,
         {
             {"transformer_blocks.7.attn.to_k.weight", "blocks.7.attn.qkv_proj.weight.1"},
             {"token_refiner.refiner_blocks.1.ff.net.2.bias", "token_refiner.blocks.1.mlp.fc2.bias"},
             {"transformer_blocks.7.attn.to_k.bias", "blocks.7.attn.to_k.bias"},
             {"transformer_blocks.7.attn.to_out.0.weight", "blocks.7.attn.out_proj.weight"},
         },
         {}},
        {"moss_image",
         convert_other_dit_to_original_moss_image,
         {},
         {
             {"blocks.3.attn.proj.v.weight", "blocks.3.attn.proj.qkv.weight.2"},
             {"x.proj.q.weight.lora_up", "x.proj.qkv.weight.lora_up"},
             {"blocks.3.attn.proj.q.bias", "blocks.3.attn.proj.q.bias"},
         }},
        {"ming_image",
         convert_other_dit_to_original_ming_image,
         {},
         {
             {"all_x_embedder.2-1.proj.weight", "x_embedder.proj.weight"},
             {"layers.0.attention.norm_q.weight", "layers.0.attention.q_norm.weight"},
         }},
        {"pixart",
         convert_diffusers_dit_to_original_pixart,
         {
             {"transformer_blocks.12.attn1.to_q.weight", "blocks.12.attn.qkv.weight"},
             {"transformer_blocks.12.attn1.to_k.bias", "blocks.12.attn.qkv.bias.1"},
             {"transformer_blocks.3.attn2.to_k.weight", "blocks.3.cross_attn.kv_linear.weight"},
             {"transformer_blocks.3.attn2.to_v.weight", "blocks.3.cross_attn.kv_linear.weight.1"},
             {"transformer_blocks.3.attn1.to_v.weight.lora_up", "blocks.3.attn.qkv.weight.2.lora_up"},
             {"transformer_blocks.3.attn1.to_v.weightx", "blocks.3.attn1.to_v.weightx"},
             {"transformer_blocks.0.scale_shift_table", "blocks.0.scale_shift_table"},
             {"scale_shift_table", "final_layer.scale_shift_table"},
             {"proj_out.bias", "final_layer.linear.bias"},
             {"adaln_single.emb.resolution_embedder.linear_2.weight", "csize_embedder.mlp.2.weight"},
         },
         {
             {"transformer_blocks.7", "transformer_blocks.7"},
         }},
        // Every name of a ZImageTransformer2DModel saved by diffusers, as the Z-Image version converts
        // it under the engine's prefix: the q, k and v of each block become the three pieces of the
        // fused weight; names outside the table (refiner 2, joint layer 30) are left as they are.
        {"z_image",
         by_version(VERSION_Z_IMAGE, "model.diffusion_model."),
         {
             {"all_x_embedder.2-1.weight", "x_embedder.weight"},
             {"all_final_layer.2-1.linear.weight", "final_layer.linear.weight"},
             {"all_final_layer.2-1.adaLN_modulation.1.bias", "final_layer.adaLN_modulation.1.bias"},
             {"t_embedder.mlp.2.weight", "t_embedder.mlp.2.weight"},
             {"cap_embedder.0.weight", "cap_embedder.0.weight"},
             {"cap_embedder.1.bias", "cap_embedder.1.bias"},
             {"cap_pad_token", "cap_pad_token"},
             {"x_pad_token", "x_pad_token"},
             {"layers.0.attention.to_q.weight", "layers.0.attention.qkv.weight"},
             {"layers.29.attention.to_k.weight", "layers.29.attention.qkv.weight.1"},
             {"noise_refiner.1.attention.to_v.weight", "noise_refiner.1.attention.qkv.weight.2"},
             {"context_refiner.0.attention.to_out.0.weight", "context_refiner.0.attention.out.weight"},
             {"layers.7.attention.norm_q.weight", "layers.7.attention.q_norm.weight"},
             {"layers.7.attention.norm_k.weight", "layers.7.attention.k_norm.weight"},
             {"layers.7.feed_forward.w2.weight", "layers.7.feed_forward.w2.weight"},
             {"layers.7.adaLN_modulation.0.bias", "layers.7.adaLN_modulation.0.bias"},
             {"noise_refiner.0.ffn_norm2.weight", "noise_refiner.0.ffn_norm2.weight"},
             {"layers.30.attention.to_q.weight", "layers.30.attention.to_q.weight"},
             {"noise_refiner.2.attention.norm_q.weight", "noise_refiner.2.attention.norm_q.weight"},
         },
         {}},
        {"hunyuan_video",
         convert_hunyuan_video_to_original_flux,
         {
             {"double_blocks.53.img_mod.linear.weight", "double_blocks.53.img_mod.lin.weight"},
             {"double_blocks.54.img_attn_qkv.weight", "double_blocks.54.img_attn.qkv.weight"},
             {"double_blocks.54.img_mlp.fc1.weight", "double_blocks.54.img_mlp.0.weight"},
             {"double_blocks.0.txt_attn_k_norm.weight", "double_blocks.0.txt_attn.norm.key_norm.scale"},
             {"vector_in.mlp.2.bias", "vector_in.out_layer.bias"},
             {"txt_in.c_embedder.linear_1.weight", "txt_in.c_embedder.in_layer.weight"},
             {"txt_in.individual_token_refiner.blocks.0.self_attn_qkv.weight",
              "txt_in.individual_token_refiner.blocks.0.self_attn.qkv.weight"},
             {"txt_in.individual_token_refiner.blocks.1.mlp.fc2.bias",
              "txt_in.individual_token_refiner.blocks.1.mlp.2.bias"},
             {"single_blocks.7.modulation.linear.weight", "single_blocks.7.modulation.lin.weight"},
             {"double_blocks.2.img_attn_proj.weight.lora_up", "double_blocks.2.img_attn.proj.weight.lora_up"},
             {"img_in.proj.weight", "img_in.proj.weight"},
             {"final_layer.linear.weight", "final_layer.linear.weight"},
         },
         {
             {"double_blocks.54.img_mod.linear.weight", "double_blocks.54.img_mod.linear.weight"},
             {"double_blocks.54.img_attn_q_norm.weight", "double_blocks.54.img_attn_q_norm.weight"},
             {"single_blocks.1.mlp.fc1", "single_blocks.1.mlp.fc1"},
             {"a.mlp.fc1.b.mlp.fc1.c", "a.mlp.0.b.mlp.fc1.c"},
         }},
        {"sd1_vae",
         first_stage(VERSION_SD1),
         {
             {"encoder.down_blocks.0.resnets.0.conv1.weight", "encoder.down.0.block.0.conv1.weight"},
             {"decoder.up_blocks.0.resnets.0.conv_shortcut.weight", "decoder.up.3.block.0.nin_shortcut.weight"},
             {"decoder.up_blocks.3.resnets.2.norm1.weight", "decoder.up.0.block.2.norm1.weight"},
             {"decoder.up_blocks.1.upsamplers.0.conv.weight", "decoder.up.2.upsample.conv.weight"},
             {"encoder.down_blocks.2.downsamplers.0.conv.bias", "encoder.down.2.downsample.conv.bias"},
             {"encoder.down_blocks.3.downsamplers.0.conv.weight", "encoder.down_blocks.3.downsamplers.0.conv.weight"},
             {"encoder.mid_block.attentions.0.group_norm.weight", "encoder.mid.attn_1.norm.weight"},
             {"encoder.mid_block.attentions.0.query.weight", "encoder.mid.attn_1.q.weight"},
             {"encoder.mid_block.attentions.0.key.weight", "encoder.mid.attn_1.k.weight"},
             {"encoder.mid_block.attentions.0.proj_attn.bias", "encoder.mid.attn_1.proj_out.bias"},
             {"decoder.mid_block.attentions.0.to_q.weight", "decoder.mid.attn_1.q.weight"},
             {"encoder.mid_block.attentions.0.to_out.0.weight", "encoder.mid.attn_1.proj_out.weight"},
             {"decoder.mid.attn_1.to_k.weight", "decoder.mid.attn_1.k.weight"},
             {"decoder.mid_block.resnets.1.conv2.weight", "decoder.mid.block_2.conv2.weight"},
             {"decoder.conv_norm_out.weight", "decoder.norm_out.weight"},
             {"encoder.conv_in.weight", "encoder.conv_in.weight"},
             {"encoder.down.0.block.0.conv1.weight", "encoder.down.0.block.0.conv1.weight"},
         },
         {
             {"decoder.post_quant_conv.weight", "post_quant_conv.weight"},
             {"encoder.quant_conv.bias", "quant_conv.bias"},
         }},
        {"wan_vae",
         first_stage(VERSION_WAN2),
         {
             {"decoder.up_blocks.0.resnets.2.conv2.weight", "decoder.upsamples.2.residual.6.weight"},
             {"decoder.mid_block.resnets.0.norm1.gamma", "decoder.middle.0.residual.0.gamma"},
             {"encoder.mid_block.attentions.0.to_qkv.weight", "encoder.middle.1.to_qkv.weight"},
             {"decoder.up_blocks.1.upsamplers.0.resample.1.weight", "decoder.upsamples.7.resample.1.weight"},
             {"decoder.up_blocks.1.resnets.0.conv_shortcut.bias", "decoder.upsamples.4.shortcut.bias"},
             {"encoder.down_blocks.6.conv_shortcut.weight", "encoder.downsamples.6.shortcut.weight"},
             {"encoder.down_blocks.4.norm2.gamma", "encoder.downsamples.4.residual.3.gamma"},
             {"quant_conv.weight", "conv1.weight"},
             {"post_quant_conv.bias", "conv2.bias"},
             {"encoder.conv_in.weight", "encoder.conv1.weight"},
             {"decoder.norm_out.gamma", "decoder.head.0.gamma"},
             {"decoder.conv_out.bias", "decoder.head.2.bias"},
             {"decoder.up_blocks.3.resnets.0.conv_shortcut.bias", "decoder.upsamples.12.residual.conv_shortcut.bias"},
         },
         {}},
        {"qwen_image_2_1_vae", first_stage(VERSION_QWEN_IMAGE_2_1), {}, nested_wan_vae},
        // diffusers keeps the residual Wan 2.2 autoencoder in the same nested layout.
        {"wan2_2_vae",
         first_stage(VERSION_WAN2_2_TI2V),
         {},
         joined(nested_wan_vae,
                {
                    {"encoder.down_blocks.2.downsampler.time_conv.weight",
                     "encoder.downsamples.2.downsamples.2.time_conv.weight"},
                    {"decoder.up_blocks.1.upsampler.time_conv.bias", "decoder.upsamples.1.upsamples.3.time_conv.bias"},
                    {"encoder.down_blocks.3.resnets.1.conv2.weight",
                     "encoder.downsamples.3.downsamples.1.residual.6.weight"},
                    {"decoder.up_blocks.3.resnets.0.conv_shortcut.weight",
                     "decoder.upsamples.3.upsamples.0.shortcut.weight"},
                })},
        {"esrgan",
         [](std::string n) {
             // The map rewrites its argument in place, whereas the Converter signature returns the
             // result. The lambda owns `n` by value, so the change stays in that copy, which is
             // then returned. A name without a match, such as "model.9.weight", comes back as it
             // was.
             esrgan_prefix_map().apply(n);
             return n;
         },
         {},
         {
             {"model.0.weight", "conv_first.weight"},
             {"model.1.sub.0.RDB1.conv1.0.weight", "body.0.rdb1.conv1.weight"},
             {"model.1.sub.63.RDB3.conv5.0.bias", "body.63.rdb3.conv5.bias"},
             {"model.1.sub.23.weight", "conv_body.weight"},
             {"model.3.weight", "conv_up1.weight"},
             {"model.6.bias", "conv_up2.bias"},
             {"model.10.bias", "conv_last.bias"},
             {"model.1.sub.64.RDB1.conv1.0.weight", "model.1.sub.64.RDB1.conv1.0.weight"},
             {"model.9.weight", "model.9.weight"},
             {"body.0.rdb1.conv1.weight", "body.0.rdb1.conv1.weight"},
         }},
    };
    // A reference to a static, valid until the program ends; callers can iterate over it without
    // copying the rows.
    return table;
}

// The parameter list of the second suite: the families with something in their fixed list. For
// example, qwen3_vl is kept and text_encoder, which has one-way rows only, is left out.
std::vector<FamilyRows> with_fixed_points() {
    std::vector<FamilyRows> out;
    // The table's order is kept, so both suites run their common families in the same sequence.
    for (const FamilyRows& f : families()) {
        // A family without fixed rows would give a test whose loop body never runs and which
        // therefore passes without checking anything. Leaving it out keeps the list of passed
        // tests honest.
        if (!f.fixed.empty())
            out.push_back(f);
    }
    // Returned by value, as the list is built for this one use. ValuesIn() copies the elements
    // into its generator, so the temporary may end with the full expression.
    return out;
}

// Names each instance after its family instead of its index, so that a test filter or a failure
// such as ".../krea2" stays valid when entries are added or reordered.
std::string family_name(const testing::TestParamInfo<FamilyRows>& info) {
    // GoogleTest aborts the registration on a duplicate or ill-formed name, so a copied table
    // entry whose family string was not changed shows up at once, before a test runs.
    return info.param.family;
}

// The suites have no state of their own; the parameter carries everything. There are two of them
// because a suite's tests run for all of its parameters, and the two checks need different family
// lists.
class FamilyNames : public testing::TestWithParam<FamilyRows> {};
// Instantiated from with_fixed_points(), so each of its tests has at least one row to check.
class FamilyFixedPoints : public testing::TestWithParam<FamilyRows> {};

}  // namespace

// Runs every row of one family through its converter, whether the output is claimed to be stable
// or not. Each family is a test of its own, so a broken converter fails under its own name and
// leaves the results of the others readable.
TEST_P(FamilyNames, ConvertToTheNativeName) {
    const FamilyRows& f = GetParam();
    // Iterates over pointers to the two lists; a braced list of the vectors themselves would copy
    // them. Both point into the parameter, which GoogleTest keeps alive for the whole test.
    for (const std::vector<Pair>* rows : {&f.fixed, &f.one_way}) {
        for (const Pair& p : *rows) {
            // EXPECT rather than ASSERT, so that one run lists all wrong rows of the family. That
            // helps when a shared rule breaks, since the pattern of failing names points to it.
            // The comparison is of a std::string with a C string and therefore by text, not by
            // address; the quotes in the message make the empty name visible.
            EXPECT_EQ(f.convert(p.in), p.out) << f.family << ": '" << p.in << "'";
        }
    }
}

// Converting a native name again must change nothing.
TEST_P(FamilyFixedPoints, NativeNamesStay) {
    // Idempotence matters because a checkpoint may already be in the native layout, and its names
    // pass through the same converter. A rule that matches part of a native name would damage it,
    // and the first suite can't notice that from diffusers names alone.
    const FamilyRows& f = GetParam();
    for (const Pair& p : f.fixed) {
        // The expected output of the row is now both input and expectation. For
        // "blocks.5.attn.wq.weight" of krea2 this shows that no rule fires on the short native
        // form.
        EXPECT_EQ(f.convert(p.out), p.out) << f.family << ": '" << p.out << "'";
    }
}

// The generator and the name function give tests such as
// "Families/FamilyNames.ConvertToTheNativeName/sd3".
INSTANTIATE_TEST_SUITE_P(Families, FamilyNames, testing::ValuesIn(families()), family_name);
// The prefix can be the same as above because the suite name differs. A family with fixed rows
// thus appears in both suites, and a failure in this one alone means that the conversion is right
// but not stable.
INSTANTIATE_TEST_SUITE_P(Families, FamilyFixedPoints, testing::ValuesIn(with_fixed_points()), family_name);

// The Ming-Image renames apply on two conditions at once, the version and the "text_encoders."
// prefix. The first three checks meet both; the last two break one condition each and expect the
// name unchanged, so a converter that tests only one of them fails here.
TEST(TextEncoderNames, MingImageOnlyUnderItsVersionAndPrefix) {
    // The single parameter becomes an entry of a dictionary: "_dict.16x16" is appended to its
    // name. The text_encoder golden rows expect the same input to stay as it is under the default
    // version and prefix.
    EXPECT_EQ(te("llm.query_tokens", "text_encoders.", VERSION_MING_IMAGE), "llm.query_tokens_dict.16x16");
    // Two renames meet in this name. "attention.dense" becomes "self_attn.o_proj" under the
    // default version too, as a text_encoder golden row shows; turning "llm.thinker." into
    // "llm.backbone." is what the version and prefix add.
    EXPECT_EQ(te("llm.thinker.model.layers.0.attention.dense.weight", "text_encoders.", VERSION_MING_IMAGE),
              "llm.backbone.model.layers.0.self_attn.o_proj.weight");
    // The gate loses its inner "proj" segment, so the weight sits directly on "gate", in addition
    // to the change from thinker to backbone.
    EXPECT_EQ(te("llm.thinker.model.layers.0.mlp.gate.proj.weight", "text_encoders.", VERSION_MING_IMAGE),
              "llm.backbone.model.layers.0.mlp.gate.weight");
    // Right version, wrong prefix: nothing may change.
    EXPECT_EQ(te("llm.query_tokens", "cond_stage_model.", VERSION_MING_IMAGE), "llm.query_tokens");
    // Right prefix, but another version that also has an "llm." text encoder: again nothing may
    // change.
    EXPECT_EQ(te("llm.query_tokens", "text_encoders.", VERSION_LLADA_IMAGE), "llm.query_tokens");
}

// Compares the generated tables with full lists written out by hand, row by row and in order.
// Order counts because vectors are compared: a generator that yields the same rows in another
// sequence fails. Each level lists its down resnets and attentions, then its up ones, then its
// samplers; the middle block comes last. The numbers follow 1 + 3 * level + index for the input
// side and 3 * level + index for the output side.
TEST(UnetNames, GeneratedLayerTablesMatchTheListedRows) {
    // Four levels. Level 3 has no down attentions and no samplers, so its rows stop at the up
    // blocks. In slot terms, 0 is the resnet and 1 the attention, and an upsampler takes slot 2,
    // except at level 0, where it takes slot 1: "output_blocks.2.1." Attention 2 of up level 0 has
    // the same target, so the table can't be turned round to get diffusers names back. A
    // downsampler has a block of its own, 3 * (level + 1): 3, 6 and 9.
    const std::vector<std::pair<std::string, std::string>> sd1 = {
        {"down_blocks.0.resnets.0.", "input_blocks.1.0."},
        {"down_blocks.0.attentions.0.", "input_blocks.1.1."},
        {"down_blocks.0.resnets.1.", "input_blocks.2.0."},
        {"down_blocks.0.attentions.1.", "input_blocks.2.1."},
        {"up_blocks.0.resnets.0.", "output_blocks.0.0."},
        {"up_blocks.0.attentions.0.", "output_blocks.0.1."},
        {"up_blocks.0.resnets.1.", "output_blocks.1.0."},
        {"up_blocks.0.attentions.1.", "output_blocks.1.1."},
        {"up_blocks.0.resnets.2.", "output_blocks.2.0."},
        {"up_blocks.0.attentions.2.", "output_blocks.2.1."},
        {"down_blocks.0.downsamplers.0.conv.", "input_blocks.3.0.op."},
        {"up_blocks.0.upsamplers.0.", "output_blocks.2.1."},
        {"down_blocks.1.resnets.0.", "input_blocks.4.0."},
        {"down_blocks.1.attentions.0.", "input_blocks.4.1."},
        {"down_blocks.1.resnets.1.", "input_blocks.5.0."},
        {"down_blocks.1.attentions.1.", "input_blocks.5.1."},
        {"up_blocks.1.resnets.0.", "output_blocks.3.0."},
        {"up_blocks.1.attentions.0.", "output_blocks.3.1."},
        {"up_blocks.1.resnets.1.", "output_blocks.4.0."},
        {"up_blocks.1.attentions.1.", "output_blocks.4.1."},
        {"up_blocks.1.resnets.2.", "output_blocks.5.0."},
        {"up_blocks.1.attentions.2.", "output_blocks.5.1."},
        {"down_blocks.1.downsamplers.0.conv.", "input_blocks.6.0.op."},
        {"up_blocks.1.upsamplers.0.", "output_blocks.5.2."},
        {"down_blocks.2.resnets.0.", "input_blocks.7.0."},
        {"down_blocks.2.attentions.0.", "input_blocks.7.1."},
        {"down_blocks.2.resnets.1.", "input_blocks.8.0."},
        {"down_blocks.2.attentions.1.", "input_blocks.8.1."},
        {"up_blocks.2.resnets.0.", "output_blocks.6.0."},
        {"up_blocks.2.attentions.0.", "output_blocks.6.1."},
        {"up_blocks.2.resnets.1.", "output_blocks.7.0."},
        {"up_blocks.2.attentions.1.", "output_blocks.7.1."},
        {"up_blocks.2.resnets.2.", "output_blocks.8.0."},
        {"up_blocks.2.attentions.2.", "output_blocks.8.1."},
        {"down_blocks.2.downsamplers.0.conv.", "input_blocks.9.0.op."},
        {"up_blocks.2.upsamplers.0.", "output_blocks.8.2."},
        {"down_blocks.3.resnets.0.", "input_blocks.10.0."},
        {"down_blocks.3.resnets.1.", "input_blocks.11.0."},
        {"up_blocks.3.resnets.0.", "output_blocks.9.0."},
        {"up_blocks.3.attentions.0.", "output_blocks.9.1."},
        {"up_blocks.3.resnets.1.", "output_blocks.10.0."},
        {"up_blocks.3.attentions.1.", "output_blocks.10.1."},
        {"up_blocks.3.resnets.2.", "output_blocks.11.0."},
        {"up_blocks.3.attentions.2.", "output_blocks.11.1."},
        {"mid_block.attentions.0.", "middle_block.1."},
        {"mid_block.resnets.0.", "middle_block.0."},
        {"mid_block.resnets.1.", "middle_block.2."},
    };
    // Three levels, with attentions dropped from down level 0 and up level 2, and up levels listed
    // with resnets 0 to 3. The fourth one runs into the next level's numbers:
    // "up_blocks.0.resnets.3." and "up_blocks.1.resnets.0." both lead to "output_blocks.3.0.". The
    // row from "output_blocks.2.1.conv." to "output_blocks.2.2.conv." takes as its key what the
    // level 0 upsampler row produces, so it has to come after that row. Its "conv." ending keeps
    // it off the attention, which stays in slot 1.
    const std::vector<std::pair<std::string, std::string>> sdxl = {
        {"down_blocks.0.resnets.0.", "input_blocks.1.0."},
        {"down_blocks.0.resnets.1.", "input_blocks.2.0."},
        {"up_blocks.0.resnets.0.", "output_blocks.0.0."},
        {"up_blocks.0.attentions.0.", "output_blocks.0.1."},
        {"up_blocks.0.resnets.1.", "output_blocks.1.0."},
        {"up_blocks.0.attentions.1.", "output_blocks.1.1."},
        {"up_blocks.0.resnets.2.", "output_blocks.2.0."},
        {"up_blocks.0.attentions.2.", "output_blocks.2.1."},
        {"up_blocks.0.resnets.3.", "output_blocks.3.0."},
        {"up_blocks.0.attentions.3.", "output_blocks.3.1."},
        {"down_blocks.0.downsamplers.0.conv.", "input_blocks.3.0.op."},
        {"up_blocks.0.upsamplers.0.", "output_blocks.2.1."},
        {"down_blocks.1.resnets.0.", "input_blocks.4.0."},
        {"down_blocks.1.attentions.0.", "input_blocks.4.1."},
        {"down_blocks.1.resnets.1.", "input_blocks.5.0."},
        {"down_blocks.1.attentions.1.", "input_blocks.5.1."},
        {"up_blocks.1.resnets.0.", "output_blocks.3.0."},
        {"up_blocks.1.attentions.0.", "output_blocks.3.1."},
        {"up_blocks.1.resnets.1.", "output_blocks.4.0."},
        {"up_blocks.1.attentions.1.", "output_blocks.4.1."},
        {"up_blocks.1.resnets.2.", "output_blocks.5.0."},
        {"up_blocks.1.attentions.2.", "output_blocks.5.1."},
        {"up_blocks.1.resnets.3.", "output_blocks.6.0."},
        {"up_blocks.1.attentions.3.", "output_blocks.6.1."},
        {"down_blocks.1.downsamplers.0.conv.", "input_blocks.6.0.op."},
        {"up_blocks.1.upsamplers.0.", "output_blocks.5.2."},
        {"down_blocks.2.resnets.0.", "input_blocks.7.0."},
        {"down_blocks.2.attentions.0.", "input_blocks.7.1."},
        {"down_blocks.2.resnets.1.", "input_blocks.8.0."},
        {"down_blocks.2.attentions.1.", "input_blocks.8.1."},
        {"up_blocks.2.resnets.0.", "output_blocks.6.0."},
        {"up_blocks.2.resnets.1.", "output_blocks.7.0."},
        {"up_blocks.2.resnets.2.", "output_blocks.8.0."},
        {"up_blocks.2.resnets.3.", "output_blocks.9.0."},
        {"down_blocks.2.downsamplers.0.conv.", "input_blocks.9.0.op."},
        {"up_blocks.2.upsamplers.0.", "output_blocks.8.2."},
        {"output_blocks.2.1.conv.", "output_blocks.2.2.conv."},
        {"mid_block.attentions.0.", "middle_block.1."},
        {"mid_block.resnets.0.", "middle_block.0."},
        {"mid_block.resnets.1.", "middle_block.2."},
    };
    // The flag chooses the layout; false must give the four-level table.
    EXPECT_EQ(unet_layer_table_for_test(false), sd1);
    // True must give the three-level table, including the extra row that moves the first
    // upsampler. The sdxl_unet golden row for "up_blocks.0.upsamplers.0.conv.weight" checks the
    // effect of that row on a whole name.
    EXPECT_EQ(unet_layer_table_for_test(true), sdxl);
}

// The generated tables: their sizes, and every value of the Flux and SD3 tables a fixed point (the
// Flux one with or without a LoRA tail).
TEST(GeneratedNameTables, Sizes) {
    // The golden rows only sample the generated tables, mostly at their edges. The exact sizes
    // catch what the samples can miss: a block range that is off by one, or a suffix that was
    // dropped or added for every block. A deliberate change to a generator has to bring its new
    // count here.
    const struct {
        // Only labels the failure message, since the numbers alone don't tell which table is
        // meant.
        const char* family;
        // Evaluated while the array is initialized, so each table is built here at the latest.
        size_t size;
        // A pinned count, not one recomputed from block ranges; recomputing it with the
        // generator's own arithmetic would repeat an error instead of finding it.
        size_t expected;
    } tables[] = {
        {"flux", flux_name_map().size(), 1673u},        {"sd3", sd3_prefix_map().size(), 1915u},
        {"lumina2", lumina2_prefix_map().size(), 309u}, {"hunyuan_video", hunyuan_video_prefix_map().size(), 768u},
        {"esrgan", esrgan_prefix_map().size(), 1097u},
    };
    // All tables are compared even when an early one differs, so a change in a shared suffix list
    // shows its effect on each of them in one run.
    for (const auto& t : tables) {
        EXPECT_EQ(t.size, t.expected) << t.family;
    }
}

// Extends the fixed-point check from selected rows to the whole Flux and SD3 tables, whose golden
// rows are all one-way. It guards against a value that another rule would match: such a name would
// change again when a checkpoint already in the native layout is loaded.
TEST(GeneratedNameTables, ValuesAreFixedPoints) {
    const struct {
        const char* family;
        // A reference member, so the array itself holds no copy of these large tables.
        const PrefixTable& map;
        // The full converter and not just the table's own lookup, so that any rule applied around
        // the table has to leave the native names alone as well.
        Converter convert;
        // Set for Flux only; for SD3 the values are checked without a tail.
        bool lora_tail;
    } tables[] = {
        {"flux", flux_name_map(), [](std::string n) { return convert_diffusers_dit_to_original_flux(std::move(n)); },
         true},
        {"sd3", sd3_prefix_map(), convert_diffusers_dit_to_original_sd3, false},
    };
    for (const auto& t : tables) {
        // Only the values are of interest; the key is bound because a structured binding must name
        // both parts of a row.
        for (const auto& [key, value] : t.map.rows()) {
            // Failures are not fatal here, so a single bad rule can be reported once for every
            // block that it hits. The differing names stand in the comparison's own output, hence
            // only the family is added.
            EXPECT_EQ(t.convert(value), value) << t.family;
            if (t.lora_tail) {
                // A LoRA tail makes the name longer than the table's value, so this covers the
                // path where the converter has to deal with text behind the part it knows. The
                // tail must neither be lost nor turn a native name into a match.
                EXPECT_EQ(t.convert(value + ".lora_up"), value + ".lora_up") << t.family;
            }
        }
    }
}

// Checks the choice of converter, not the converters in depth: each version gets one or two names
// whose results tell it from its neighbours. Names are passed without the prefix, which goes in as
// a separate argument.
TEST(DiffusionDispatch, VersionsSelectTheirConverter) {
    // The default is the usual diffusion model prefix, so only the last check, which is about the
    // prefix, has to name another one.
    auto dispatch = [](const char* name, TavrinVersion v, const char* prefix = "model.diffusion_model.") {
        return convert_diffusion_model_name(name, prefix, v);
    };
    // Versions for which neither kind of diffusers name is converted. VERSION_COUNT is among them,
    // so the dispatch must also pass a name through for that value instead of failing.
    for (TavrinVersion v : {VERSION_WAN2, VERSION_QWEN_IMAGE, VERSION_ESRGAN, VERSION_COUNT}) {
        // A transformer name that the Flux and SD3 tables would convert; coming back whole, it
        // shows that neither was used.
        EXPECT_EQ(dispatch("transformer_blocks.0.attn.to_k.weight", v), "transformer_blocks.0.attn.to_k.weight");
        // The same for the UNet tables, which would turn this name into
        // "input_blocks.4.0.in_layers.2.weight".
        EXPECT_EQ(dispatch("down_blocks.1.resnets.0.conv1.weight", v), "down_blocks.1.resnets.0.conv1.weight");
    }
    // Versions that must all take the Flux block names. The k projection is a good probe, because
    // its result needs both the block rename and the piece number. It doesn't tell these versions
    // from each other; the flux2 and ovis golden rows do that.
    for (TavrinVersion v :
         {VERSION_FLUX, VERSION_FLUX_FILL, VERSION_FLUX_CONTROL, VERSION_FLEX_2, VERSION_CHROMA_RADIANCE, VERSION_FLUX2,
          VERSION_FLUX2_KLEIN, VERSION_OVIS_IMAGE, VERSION_LONGCAT_IMAGE, VERSION_SEFI_IMAGE}) {
        // Index 1 at the end marks k as the second piece of the fused qkv weight.
        EXPECT_EQ(dispatch("transformer_blocks.0.attn.to_k.weight", v), "double_blocks.0.img_attn.qkv.weight.1");
    }
    // The same input as for the Flux group with a different result, so the version alone decides
    // between the two tables.
    EXPECT_EQ(dispatch("transformer_blocks.0.attn.to_k.weight", VERSION_SD3),
              "joint_blocks.0.x_block.attn.qkv.weight.1");
    // The plain UNet path: resnet 0 of level 1 is input block 1 + 3 * 1 + 0 = 4, and conv1 becomes
    // in_layers.2. SD1 and SDXL share this row, so it proves a UNet conversion but not which of
    // the two layouts is used.
    EXPECT_EQ(dispatch("down_blocks.1.resnets.0.conv1.weight", VERSION_SDXS_09), "input_blocks.4.0.in_layers.2.weight");
    // SVD wraps each resnet in a spatial and a temporal part. The spatial one keeps the plain UNet
    // name, so the "spatial_res_block" segment disappears; the temporal one would go to
    // "time_stack" instead, as the svd_unet rows show.
    EXPECT_EQ(dispatch("down_blocks.1.resnets.0.spatial_res_block.conv1.weight", VERSION_SVD),
              "input_blocks.4.0.in_layers.2.weight");
    // Under SD1 a motion module name is recognized before it can be taken for a UNet block: it
    // gets the "motion_module." owner and the "temporal_transformer" level.
    EXPECT_EQ(dispatch("down_blocks.0.motion_modules.1.norm.weight", VERSION_SD1),
              "motion_module.down_blocks.0.motion_modules.1.temporal_transformer.norm.weight");
    // The same name under SDXL must stay whole, so motion modules are tied to the version and not
    // just to the look of the name.
    EXPECT_EQ(dispatch("down_blocks.0.motion_modules.1.norm.weight", VERSION_SDXL),
              "down_blocks.0.motion_modules.1.norm.weight");
    // This name does separate the two UNet layouts: slot 2 of output block 2 is the SDXL answer.
    EXPECT_EQ(dispatch("up_blocks.0.upsamplers.0.conv.weight", VERSION_SDXL_SSD1B), "output_blocks.2.2.conv.weight");
    // Slot 1 is the SD1 answer, so this version has to use the four-level table.
    EXPECT_EQ(dispatch("up_blocks.0.upsamplers.0.conv.weight", VERSION_SD2_TINY_UNET), "output_blocks.2.1.conv.weight");
    // Anima only gains the "net." owner. The name is not one of a real layer, which shows that the
    // rule doesn't depend on what follows "blocks.0.".
    EXPECT_EQ(dispatch("blocks.0.x", VERSION_ANIMA), "net.blocks.0.x");
    // The q projection is the first piece of the fused tensor and so carries no number, as in the
    // z_image rows.
    EXPECT_EQ(dispatch("layers.1.attention.to_q.weight", VERSION_Z_IMAGE_L2P), "layers.1.attention.qkv.weight");
    // Hunyuan's own names differ from the Flux ones by an underscore in place of a dot, so this
    // result can only come from its own converter.
    EXPECT_EQ(dispatch("double_blocks.0.img_attn_qkv.weight", VERSION_HUNYUAN_VIDEO),
              "double_blocks.0.img_attn.qkv.weight");
    // The prefix argument never changes a result.
    EXPECT_EQ(dispatch("transformer_blocks.0.attn.to_k.weight", VERSION_FLUX, "model.high_noise_diffusion_model."),
              "double_blocks.0.img_attn.qkv.weight.1");
}

// Versions that share an autoencoder layout are probed with one name per group. The prefix here is
// "vae.", while the golden rows use "first_stage_model.", so the layouts are exercised under both.
TEST(AutoencoderNames, VersionsSharingALayout) {
    // For these versions the leading "decoder." must survive. The SD1 layout would cut it off and
    // give "post_quant_conv.weight", as the sd1_vae rows show, so an unchanged name means that
    // they don't fall into that layout.
    for (TavrinVersion v : {VERSION_HUNYUAN_VIDEO, VERSION_MINIMAX_H3, VERSION_MAGE_FLOW}) {
        EXPECT_EQ(convert_first_stage_model_name("decoder.post_quant_conv.weight", "vae.", v),
                  "decoder.post_quant_conv.weight");
    }
    // Versions whose quant_conv takes the Wan name conv1. The probe doesn't tell the flat Wan
    // layout from the nested one: VERSION_WAN2_2_TI2V is in this list and uses the nested rows
    // above. A version added here still needs a resnet name to pin which of the two it gets.
    for (TavrinVersion v : {VERSION_WAN2_2_TI2V, VERSION_LINGBOT_VIDEO, VERSION_QWEN_IMAGE, VERSION_ANIMA,
                            VERSION_KREA2, VERSION_MING_IMAGE}) {
        EXPECT_EQ(convert_first_stage_model_name("quant_conv.weight", "vae.", v), "conv1.weight");
    }
}

// Both PhotoMaker converters take the full name with "pmid." in front, so no prefix is passed.
TEST(AutoencoderNames, PhotoMaker) {
    // The projection moves out of "vision_model" and up to the top level.
    EXPECT_EQ(convert_pmid_name("pmid.vision_model.visual_projection.weight"), "pmid.visual_projection.weight");
    // Only the weight is renamed. The same path ending in "bias" must stay, so the match has to
    // cover the name to its end and not just the module's path.
    EXPECT_EQ(convert_pmid_name("pmid.vision_model.visual_projection.bias"),
              "pmid.vision_model.visual_projection.bias");
    // The feed-forward layers are numbered 1 and 3 in the incoming name and called fc1 and fc2 in
    // the native one, below a common index 1. Index 3 therefore becomes "1.fc2": the number
    // changes and a segment is added.
    EXPECT_EQ(convert_pmid_v2_name("pmid.qformer_perceiver.perceiver_resampler.layers.2.1.3.weight"),
              "pmid.qformer_perceiver.perceiver_resampler.layers.2.1.1.fc2.weight");
    // Index 1 keeps its number and gains "fc1". The native name begins with the whole incoming
    // path, so a careless prefix rule could add the segment twice.
    EXPECT_EQ(convert_pmid_v2_name("pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.weight"),
              "pmid.qformer_perceiver.perceiver_resampler.layers.0.1.1.fc1.weight");
    // The token projection follows the same idea without the extra index: item 0 becomes fc1
    // directly, for the bias as well.
    EXPECT_EQ(convert_pmid_v2_name("pmid.qformer_perceiver.token_proj.0.bias"),
              "pmid.qformer_perceiver.token_proj.fc1.bias");
    // Layers 0 and 2 are converted above, but layer 4 lies outside the range, so a name that
    // otherwise has the right form must come back unchanged.
    EXPECT_EQ(convert_pmid_v2_name("pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight"),
              "pmid.qformer_perceiver.perceiver_resampler.layers.4.1.1.weight");
}
