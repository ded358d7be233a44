// Golden (stored name, version, native name) rows through the whole conversion entry: module
// prefixes, IP-Adapter, ESRGAN, PhotoMaker, ControlNet, and every LoRA convention.
#include "name_conversion/name_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "name_conversion/name_converters.h"

namespace {

// One expectation: feeding stored through convert_tensor_name under version must give exactly
// native. The version belongs to the row because the same stored name can have several right
// answers. "clip_l.text_model.final_layer_norm.bias", for instance, lands under
// "cond_stage_model.transformer." for VERSION_SDXL and under "text_encoders.clip_l.transformer."
// for VERSION_SD3. A new row needs its version chosen as carefully as its names.
struct Golden {
    // The name as a file spells it. Some rows are malformed on purpose (a blank after a dot, a
    // number too large for an integer, an empty name), so they must not be tidied up.
    const char* stored;
    // VERSION_COUNT also appears here, where it stands for no particular model. Those rows pin
    // what the conversion does when no branch for a specific version applies.
    TavrinVersion version;
    // Equal to stored where the conversion must leave a name alone. Such a row guards against a
    // rule that matches too much, and it is as much a requirement as a row that renames.
    const char* native;
};

// Runs one table through the complete conversion. Rows are independent of each other, so their
// order within a table carries no meaning and a row can be added anywhere.
void expect_rows(const std::vector<Golden>& rows) {
    for (const Golden& g : rows) {
        // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every
        // broken row. The quotes around the stored name in the message keep the empty name and the
        // blank in "ip_adapter. 5" visible.
        EXPECT_EQ(convert_tensor_name(g.stored, g.version), g.native)
            << "'" << g.stored << "' under " << model_version_name(g.version);
    }
}

// Base-model (non-LoRA) rows; the native results are fixed points of the conversion.
const std::vector<Golden>& base_rows() {
    // IP-Adapter numbers are odd, and (n - 1) / 2 is the position among the UNet's cross-attention
    // blocks, counted down blocks first, then up blocks, then the middle. Under SD1, 1 is position
    // 0 (input_blocks.1.1) and 5 is position 2 (input_blocks.4.1); under SD2, 31 is position 15,
    // the middle block, and is the last. So 33 has no target and must come back unchanged, as must
    // 99999999999999999999999, which exceeds 64 bits and must not wrap onto a valid index.
    // Components after the fourth are dropped, as the ".extra" row shows.
    static const std::vector<Golden> rows = {
        // ESRGAN files go through their own table and nothing else.
        {"model.0.weight", VERSION_ESRGAN, "conv_first.weight"},
        {"model.1.sub.23.weight", VERSION_ESRGAN, "conv_body.weight"},
        {"ip_adapter.1.to_k_ip.weight", VERSION_ESRGAN, "ip_adapter.1.to_k_ip.weight"},
        // IP-Adapter processors map onto UNet transformer blocks.
        {"ip_adapter.1.to_k_ip.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip_adapter.31.to_v_ip.weight", VERSION_SD2,
         "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_v_ip.weight"},
        {"ip_adapter.3.to_k_ip.weight", VERSION_SDXL,
         "model.diffusion_model.input_blocks.4.1.transformer_blocks.1.attn2.to_k_ip.weight"},
        {"ip_adapter.139.to_v_ip.weight", VERSION_SDXL,
         "model.diffusion_model.middle_block.1.transformer_blocks.9.attn2.to_v_ip.weight"},
        {"ip_adapter.5.to_k_ip.weight", VERSION_SDXL_SSD1B,
         "model.diffusion_model.input_blocks.5.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip_adapter.1.to_k_ip.weight.extra", VERSION_SD1,
         "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip_adapter. 5.to_k_ip.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {"ip_adapter.2.to_k_ip.weight", VERSION_SD1, "ip_adapter.2.to_k_ip.weight"},  // even: no such processor
        {"ip_adapter.33.to_k_ip.weight", VERSION_SD1, "ip_adapter.33.to_k_ip.weight"},
        {"ip_adapter.1.to_k_ip", VERSION_SD1, "ip_adapter.1.to_k_ip"},  // three components
        {"ip_adapter.x.to_k_ip.weight", VERSION_SD1, "ip_adapter.x.to_k_ip.weight"},
        {"ip_adapter.99999999999999999999999.to_k_ip.weight", VERSION_SD1,
         "ip_adapter.99999999999999999999999.to_k_ip.weight"},
        {"image_proj.proj.weight", VERSION_SD1, "ip_adapter.image_proj.proj.weight"},
        // Module prefixes: the longer of two overlapping keys wins.
        {"text_encoder.2.text_model.final_layer_norm.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        {"te.1.text_model.final_layer_norm.weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        {"text_encoder.text_model.final_layer_norm.weight", VERSION_SD1,
         "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
        {"conditioner.embedders.0.open_clip.model.visual.proj", VERSION_SD2,
         "cond_stage_model.transformer.visual_projection.weight"},
        {"conditioner.embedders.1.model.transformer.resblocks.3.attn.in_proj_weight", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.encoder.layers.3.self_attn.in_proj.weight"},
        {"conditioner.embedders.1.model.text_projection", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.text_projection"},
        {"clip_vision.vision_model.pre_layrnorm.weight", VERSION_SD1,
         "cond_stage_model.transformer.vision_model.pre_layernorm.weight"},
        // An OpenCLIP visual tower with bare names, given as the CLIP vision file.
        {"clip_vision.visual.conv1.weight", VERSION_SD1,
         "cond_stage_model.transformer.vision_model.embeddings.patch_embedding.weight"},
        {"clip_vision.visual.class_embedding", VERSION_SDXL,
         "cond_stage_model.transformer.vision_model.embeddings.class_embedding"},
        {"clip_vision.visual.transformer.resblocks.31.attn.in_proj_weight", VERSION_SDXL,
         "cond_stage_model.transformer.vision_model.encoder.layers.31.self_attn.in_proj.weight"},
        {"clip_vision.visual.ln_post.bias", VERSION_FLUX,
         "cond_stage_model.transformer.vision_model.post_layernorm.bias"},
        {"clip_vision.visual.proj", VERSION_SD1, "cond_stage_model.transformer.visual_projection.weight"},
        {"clip_vision.visual_projection.weight", VERSION_SD1, "cond_stage_model.transformer.visual_projection.weight"},
        {"te1.text_model.embeddings.position_embedding.weight", VERSION_FLUX,
         "text_encoders.clip_l.transformer.text_model.embeddings.position_embedding.weight"},
        {"te1.text_model.embeddings.position_embedding.weight", VERSION_OVIS_IMAGE,
         "text_encoders.clip_l.transformer.text_model.embeddings.position_embedding.weight"},
        {"te1.text_model.embeddings.position_embedding.weight", VERSION_SD1,
         "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"},
        {"te1.text_model.embeddings.position_embedding.weight", VERSION_SD3,
         "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"},
        {"clip_l.text_model.final_layer_norm.bias", VERSION_SDXL,
         "cond_stage_model.transformer.text_model.final_layer_norm.bias"},
        {"clip_g.text_model.final_layer_norm.bias", VERSION_SDXL,
         "cond_stage_model.1.transformer.text_model.final_layer_norm.bias"},
        {"clip_l.text_model.final_layer_norm.bias", VERSION_SD3,
         "text_encoders.clip_l.transformer.text_model.final_layer_norm.bias"},
        {"clip_g.text_model.final_layer_norm.bias", VERSION_COUNT,
         "text_encoders.clip_g.transformer.text_model.final_layer_norm.bias"},
        {"te3.x", VERSION_SD1, "text_encoders.t5xxl.transformer.x"},
        {"te3.x", VERSION_FLUX, "text_encoders.t5xxl.transformer.x"},
        {"te3.x", VERSION_COUNT, "text_encoders.t5xxl.transformer.x"},
        {"te3.enc.blk.0.attn_q.weight", VERSION_SD3,
         "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
        {"text_encoders.llm.text_embedding_projection.weight", VERSION_LTXAV, "text_embedding_projection.weight"},
        {"text_encoders.llm.blk.3.ffn_gate_exps.weight", VERSION_LLADA_IMAGE,
         "text_encoders.llm.model.layers.3.mlp.experts.gate_proj.weight"},
        // Diffusion network under each layout.
        {"unet.down_blocks.1.resnets.0.conv1.weight", VERSION_SD1,
         "model.diffusion_model.input_blocks.4.0.in_layers.2.weight"},
        {"unet.up_blocks.0.upsamplers.0.conv.weight", VERSION_SDXL,
         "model.diffusion_model.output_blocks.2.2.conv.weight"},
        {"diffusion_model.double_blocks.0.img_attn.qkv.weight", VERSION_FLUX,
         "model.diffusion_model.double_blocks.0.img_attn.qkv.weight"},
        {"transformer.transformer_blocks.0.attn.to_k.weight", VERSION_FLUX,
         "model.diffusion_model.double_blocks.0.img_attn.qkv.weight.1"},
        {"transformer.transformer_blocks.0.attn.to_k.weight", VERSION_SD3,
         "model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight.1"},
        {"model.high_noise_diffusion_model.blocks.0.self_attn.q.weight", VERSION_WAN2_2_I2V,
         "model.high_noise_diffusion_model.blocks.0.self_attn.q.weight"},
        {"model.diffusion_model.layers.3.attention.to_k.weight", VERSION_Z_IMAGE,
         "model.diffusion_model.layers.3.attention.qkv.weight.1"},
        // Audio encoder: a Wav2Vec2ForCTC file's doubled prefix is folded; base-model names stay.
        {"wav2vec2.wav2vec2.encoder.layer_norm.bias", VERSION_WAN2_2_S2V, "wav2vec2.encoder.layer_norm.bias"},
        {"wav2vec2.wav2vec2.feature_extractor.conv_layers.0.conv.weight", VERSION_COUNT,
         "wav2vec2.feature_extractor.conv_layers.0.conv.weight"},
        {"wav2vec2.encoder.pos_conv_embed.conv.weight_g", VERSION_WAN2_2_S2V,
         "wav2vec2.encoder.pos_conv_embed.conv.weight_g"},
        {"wav2vec2.lm_head.weight", VERSION_WAN2_2_S2V, "wav2vec2.lm_head.weight"},
        // Autoencoder; the SDXS versions use the tiny autoencoder's prefix.
        {"vae.decoder.conv_in.weight", VERSION_SD1, "first_stage_model.decoder.conv_in.weight"},
        {"vae.decoder.conv_in.weight", VERSION_SDXS_512_DS, "tae.decoder.conv_in.weight"},
        {"vae.decoder.conv_in.weight", VERSION_SDXS_09, "tae.decoder.conv_in.weight"},
        {"vae.decoder.up_blocks.0.resnets.0.conv_shortcut.weight", VERSION_SD1,
         "first_stage_model.decoder.up.3.block.0.nin_shortcut.weight"},
        {"first_stage_model.decoder.post_quant_conv.weight", VERSION_SD1, "first_stage_model.post_quant_conv.weight"},
        {"vae.decoder.up_blocks.0.resnets.2.conv2.weight", VERSION_WAN2,
         "first_stage_model.decoder.upsamples.2.residual.6.weight"},
        {"vae.encoder.down_blocks.0.resnets.0.conv1.weight", VERSION_QWEN_IMAGE_2_1,
         "first_stage_model.encoder.downsamples.0.downsamples.0.residual.2.weight"},
        {"vae.decoder.post_quant_conv.weight", VERSION_HUNYUAN_VIDEO,
         "first_stage_model.decoder.post_quant_conv.weight"},
        // PhotoMaker.
        {"pmid.vision_model.visual_projection.weight", VERSION_SDXL, "pmid.visual_projection.weight"},
        {"pmid.vision_model.visual_projection.bias", VERSION_SDXL, "pmid.vision_model.visual_projection.bias"},
        {"pmid.qformer_perceiver.token_proj.0.bias", VERSION_SDXL, "pmid.qformer_perceiver.token_proj.fc1.bias"},
        {"pmid.vision_model.pre_layrnorm.weight", VERSION_SDXL, "pmid.vision_model.pre_layernorm.weight"},
        // PhotoMaker's "lora_weights" (diffusers' attention-processor form), read as a LoRA.
        {"lora.unet.down_blocks.1.attentions.0.transformer_blocks.0.attn1.processor.to_k_lora.up.weight", VERSION_SDXL,
         "lora.model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn1.to_k.weight.lora_up"},
        // ... and its flattened safetensors form, the two halves under their keys.
        {"lora.lora_weights.unet.down_blocks.1.attentions.0.transformer_blocks.0.attn1.processor.to_k_lora.up.weight",
         VERSION_SDXL, "lora.model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn1.to_k.weight.lora_up"},
        {"pmid.id_encoder.vision_model.pre_layrnorm.bias", VERSION_SDXL, "pmid.vision_model.pre_layernorm.bias"},
        {"pmid.id_encoder.qformer_perceiver.token_proj.2.weight", VERSION_SDXL,
         "pmid.qformer_perceiver.token_proj.fc2.weight"},
        {"pmid.lora_weights.unet.up_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_q_lora.up.weight",
         VERSION_SDXL, "pmid.unet.up_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_q_lora.up.weight"},
        {"lora.unet.up_blocks.0.attentions.1.transformer_blocks.2.attn2.processor.to_out_lora.down.weight",
         VERSION_SDXL,
         "lora.model.diffusion_model.output_blocks.1.1.transformer_blocks.2.attn2.to_out.0.weight.lora_down"},
        // ControlNet files.
        {"control_model.input_blocks.0.0.weight", VERSION_SD1, "input_blocks.0.0.weight"},
        {"control_model.input_blocks.0.0.weight", VERSION_SDXL, "input_blocks.0.0.weight"},
        {"controlnet_down_blocks.11.bias", VERSION_SDXL, "zero_convs.11.0.bias"},
        {"controlnet_cond_embedding.blocks.3.weight", VERSION_SDXL_VEGA, "input_hint_block.8.weight"},
        {"down_blocks.2.attentions.1.proj_in.weight", VERSION_SDXL, "input_blocks.8.1.proj_in.weight"},
        {"add_embedding.linear_1.weight", VERSION_SDXL, "label_emb.0.0.weight"},
        // Bare diffusers names outside LoRA files are a diffusers ControlNet for every UNet family.
        {"down_blocks.0.resnets.0.conv1.lora_A.weight", VERSION_SD1, "input_blocks.1.0.in_layers.2.lora_A.weight"},
        {"controlnet_down_blocks.11.bias", VERSION_SD1, "zero_convs.11.0.bias"},
        {"controlnet_cond_embedding.blocks.3.weight", VERSION_SD2, "input_hint_block.8.weight"},
        {"down_blocks.3.resnets.1.conv2.weight", VERSION_SD1, "input_blocks.11.0.out_layers.3.weight"},
        {"controlnet_down_blocks.11.bias", VERSION_SVD, "controlnet_down_blocks.11.bias"},
        {"controlnet_down_blocks.11.bias", VERSION_FLUX, "controlnet_down_blocks.11.bias"},
        // The quantisation scale spelling.
        {"blocks.0.scale_weight", VERSION_FLUX, "blocks.0.weight_scale"},
        {"", VERSION_SD1, ""},
        {"", VERSION_COUNT, ""},
    };
    // The block numbers in the rows follow from the layout. A diffusers down block b with resnet
    // or attention r becomes input block 3 * b + r + 1, so "down_blocks.2.attentions.1" is 3 * 2 +
    // 1 + 1 = 8 and "down_blocks.3.resnets.1" is 11. The SD autoencoder's decoder counts the other
    // way, so "up_blocks.0" of four becomes "up.3". The table is a function-local static, so the
    // reference returned here stays valid for the whole run and callers may keep its address.
    return rows;
}

// Qwen3-VL vision towers and the MOSS-Image encoder, which only their versions rename; the layout of
// transformers' vision-language models ("model.visual.", "model.language_model.") for every version.
const std::vector<Golden>& vision_and_moss_rows() {
    // Several rows give one stored name, or nearly the same one, under two versions to show that a
    // renaming stays with its version. "blk.3.ssm_alpha.weight" becomes
    // "linear_attn.in_proj_a.weight" for VERSION_MOSS_IMAGE, while for VERSION_QWEN_IMAGE just the
    // "blk.3" part turns into "model.layers.3" and the leaf is kept. Numbers are not always
    // carried over either: "deepstack.16" becomes entry 1 of "deepstack_merger_list", a position
    // in a list and not a layer number. In "patch_embd.weight.1" the index moves in front of
    // "weight".
    static const std::vector<Golden> rows = {
        {"text_encoders.llm.model.visual.blocks.0.attn.qkv.weight", VERSION_QWEN_IMAGE_2_1,
         "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
        // Qwen2.5-VL as transformers 4.52 and later save it: the tower the Qwen-Image encoder
        // registers under "visual.".
        {"text_encoders.llm.model.visual.blocks.0.attn.qkv.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
        {"text_encoders.llm.model.language_model.layers.0.mlp.up_proj.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.layers.0.mlp.up_proj.weight"},
        // transformers' Qwen3-VL layout keeps the text model under "model.language_model."
        {"text_encoders.llm.model.language_model.layers.1.self_attn.q_norm.weight", VERSION_QWEN_IMAGE_2_1,
         "text_encoders.llm.model.layers.1.self_attn.q_norm.weight"},
        {"text_encoders.llm.model.language_model.embed_tokens.weight", VERSION_KREA2,
         "text_encoders.llm.model.embed_tokens.weight"},
        // A Mistral3Model text encoder as transformers 5 saves it (ERNIE-Image's), and as 4.5x did.
        {"text_encoders.llm.language_model.model.layers.25.mlp.up_proj.weight", VERSION_ERNIE_IMAGE,
         "text_encoders.llm.model.layers.25.mlp.up_proj.weight"},
        {"text_encoders.llm.language_model.norm.weight", VERSION_ERNIE_IMAGE, "text_encoders.llm.model.norm.weight"},
        {"text_encoders.llm.language_model.model.embed_tokens.weight", VERSION_ERNIE_IMAGE,
         "text_encoders.llm.model.embed_tokens.weight"},
        {"text_encoders.llm.visual.v.blk.0.attn_qkv.weight", VERSION_KREA2,
         "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
        {"text_encoders.llm.visual.v.deepstack.16.fc2.weight", VERSION_MINIMAX_H3,
         "text_encoders.llm.visual.deepstack_merger_list.1.linear_fc2.weight"},
        {"text_encoders.llm.visual.v.patch_embd.weight.1", VERSION_MAGE_FLOW,
         "text_encoders.llm.visual.patch_embed.proj.1.weight"},
        {"text_encoders.llm.visual.mm.2.bias", VERSION_BOOGU_IMAGE, "text_encoders.llm.visual.merger.linear_fc2.bias"},
        // Without the Qwen3-VL step the Qwen2.5-VL rows apply.
        {"text_encoders.llm.visual.v.blk.2.attn_q.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.visual.blocks.2.attn.q_proj.weight"},
        {"text_encoders.llm.model.language_model.layers.0.mlp.up_proj.weight", VERSION_MOSS_IMAGE,
         "text_encoders.llm.model.layers.0.mlp.up_proj.weight"},
        {"text_encoders.llm.blk.3.ssm_alpha.weight", VERSION_MOSS_IMAGE,
         "text_encoders.llm.model.layers.3.linear_attn.in_proj_a.weight"},
        {"text_encoders.llm.blk.3.ssm_a", VERSION_MOSS_IMAGE, "text_encoders.llm.model.layers.3.linear_attn.A"},
        {"text_encoders.llm.blk.3.ssm_dt.bias", VERSION_MOSS_IMAGE,
         "text_encoders.llm.model.layers.3.linear_attn.dt_bias"},
        {"text_encoders.llm.blk.3.ssm_alpha.weight", VERSION_QWEN_IMAGE,
         "text_encoders.llm.model.layers.3.ssm_alpha.weight"},
    };
    // The "language_model." rows need the longer spelling handled before the shorter one. Both
    // "language_model.model.layers.25" and "language_model.norm" must end directly under a single
    // "model."; replacing "language_model." by "model." first would turn the former into
    // "model.model.layers.25", which matches no registered weight.
    return rows;
}

// LoRA conventions: kohya, LyCORIS, diffusers/PEFT, attention processors, plain differences.
const std::vector<Golden>& lora_rows() {
    // Each result is "lora." plus the base weight's native name plus the role of the LoRA tensor,
    // so ".lora_down.weight" turns into ".weight.lora_down". The PEFT spellings lora_A and lora_B
    // mean down and up, and "diff_b" targets the bias, giving ".bias.diff". Where the native model
    // fuses several diffusers layers into one weight, the part number comes between: to_k is part
    // 1 and to_v part 2 of a qkv weight, and proj_mlp is part 3 of "linear1.weight". Losing that
    // number would put the LoRA on the wrong slice.
    static const std::vector<Golden> rows = {
        {"lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.lora_down"},
        {"lora.lora_unet_down_blocks_1_resnets_0_time_emb_proj.lora_up.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.4.0.emb_layers.1.weight.lora_up"},
        {"lora.lora_unet_up_blocks_1_attentions_2_transformer_blocks_0_attn1_to_out_0.lora_down.weight", VERSION_SD1,
         "lora.model.diffusion_model.output_blocks.5.1.transformer_blocks.0.attn1.to_out.0.weight.lora_down"},
        {"lora.lora_te_text_model_encoder_layers_0_self_attn_k_proj.alpha", VERSION_SD1,
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.k_proj.weight.alpha"},
        {"lora.lora_te1_text_model_encoder_layers_0_self_attn_q_proj.lora_up.weight", VERSION_FLUX,
         "lora.text_encoders.clip_l.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_up"},
        {"lora.lora_te2_text_model_encoder_layers_11_mlp_fc1.lora_down.weight", VERSION_SDXL,
         "lora.cond_stage_model.1.transformer.text_model.encoder.layers.11.mlp.fc1.weight.lora_down"},
        {"lora.lora_te3_encoder_block_0_layer_0_SelfAttention_q.lora_down.weight", VERSION_SD3,
         "lora.text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight.lora_down"},
        {"lora.lora_te3_encoder_block_0_layer_1_DenseReluDense_wi_0.lora_up.weight", VERSION_FLUX,
         "lora.text_encoders.t5xxl.transformer.encoder.block.0.layer.1.DenseReluDense.wi_0.weight.lora_up"},
        {"lora.lora_unet_double_blocks_0_img_attn_proj.lora_up.weight", VERSION_FLUX,
         "lora.model.diffusion_model.double_blocks.0.img_attn.proj.weight.lora_up"},
        {"lora.lora_unet_single_blocks_7_modulation_lin.alpha", VERSION_FLUX,
         "lora.model.diffusion_model.single_blocks.7.modulation.lin.weight.alpha"},
        {"lora.transformer.single_transformer_blocks.0.attn.to_k.lora_A.weight", VERSION_FLUX,
         "lora.model.diffusion_model.single_blocks.0.linear1.weight.1.lora_down"},
        {"lora.single_transformer_blocks.0.attn.to_k.lora_A.weight", VERSION_FLUX,
         "lora.model.diffusion_model.single_blocks.0.linear1.weight.1.lora_down"},
        {"lora.single_transformer_blocks.0.proj_mlp.lora_B.weight", VERSION_CHROMA_RADIANCE,
         "lora.model.diffusion_model.single_blocks.0.linear1.weight.3.lora_up"},
        {"lora.lora.transformer.x_embedder.lora_A.weight", VERSION_FLUX,
         "lora.model.diffusion_model.img_in.weight.lora_down"},
        {"lora.transformer_blocks.3.attn.to_v.lora_B.default.weight", VERSION_SD3,
         "lora.model.diffusion_model.joint_blocks.3.x_block.attn.qkv.weight.2.lora_up"},
        {"lora.unet.down_blocks.0.attentions.0.transformer_blocks.0.attn1.processor.to_k_lora.down.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_k.weight.lora_down"},
        {"lora.text_encoder.text_model.encoder.layers.0.self_attn.q_proj.lora_A.weight", VERSION_SD1,
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
        {"lora.text_encoder_2.text_model.encoder.layers.1.mlp.fc1.lora_B.weight", VERSION_SDXL,
         "lora.cond_stage_model.1.transformer.text_model.encoder.layers.1.mlp.fc1.weight.lora_up"},
        {"lora.lycoris_unet_input_blocks_4_1_proj_in.hada_w1_a", VERSION_SDXL,
         "lora.model.diffusion_model.input_blocks.4.1.proj_in.weight.hada_w1_a"},
        {"lora.lycoris_unet_input_blocks_4_1_proj_in.lokr_w2_b", VERSION_SDXL,
         "lora.model.diffusion_model.input_blocks.4.1.proj_in.weight.lokr_w2_b"},
        {"lora.diffusion_model.blocks.0.cross_attn.o.diff_b", VERSION_WAN2,
         "lora.model.diffusion_model.blocks.0.cross_attn.o.bias.diff"},
        {"lora.diffusion_model.blocks.0.cross_attn.o.diff", VERSION_WAN2,
         "lora.model.diffusion_model.blocks.0.cross_attn.o.weight.diff"},
        {"lora.model.high_noise_diffusion_model.blocks.0.self_attn.q.lora_A.weight", VERSION_WAN2_2_I2V,
         "lora.model.high_noise_diffusion_model.blocks.0.self_attn.q.weight.lora_down"},
        {"lora.down_blocks.1.resnets.0.conv1.lora_A.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.4.0.in_layers.2.weight.lora_down"},
        {"lora.down_blocks.0.resnets.0.conv1.lora_A.weight", VERSION_SD1,
         "lora.model.diffusion_model.input_blocks.1.0.in_layers.2.weight.lora_down"},
        {"lora.lora_vae_decoder_mid_block_attentions_0_to_q.lora_down.weight", VERSION_SD1,
         "lora.first_stage_model.decoder.mid.attn_1.q.weight.lora_down"},
        // SD UNet LoRAs go through the "_" rewrite even when dotted: "linear_1" must survive it.
        {"lora.unet.time_embedding.linear_1.lora_A.weight", VERSION_SD1,
         "lora.model.diffusion_model.time_embed.0.weight.lora_down"},
        {"lora.unet.time_embedding.linear_1.lora_A.weight", VERSION_FLUX,
         "lora.model.diffusion_model.time_embedding.linear_1.weight.lora_down"},
        {"lora.lycoris.blocks.0.lokr_w1", VERSION_WAN2, "lora.blocks.0.weight.lokr_w1"},
        {"lora.blocks.0.ffn.0.lora_linear", VERSION_WAN2, "lora.blocks.0.ffn.0.weight.alpha"},
        {"lora.blocks.0.ffn.0.scale", VERSION_WAN2, "lora.blocks.0.ffn.0.weight.scale"},
        {"lora.blocks.0.ffn.0.lora_mid.weight", VERSION_WAN2, "lora.blocks.0.ffn.0.weight.lora_mid"},
        {"lora.blocks.0.scale_weight", VERSION_FLUX, "lora.blocks.0.weight_scale"},
        {"lora.blocks.0.scale_weight", VERSION_SD1, "lora.blocks.0.scale.weight"},
        // The added-stream key norm keeps its name like its query twin.
        {"lora.lora_unet_transformer_blocks_0_attn_norm_added_k.diff", VERSION_QWEN_IMAGE,
         "lora.model.diffusion_model.transformer_blocks.0.attn.norm_added_k.weight.diff"},
        {"lora.lora_unet_transformer_blocks_0_attn_norm_added_q.diff", VERSION_QWEN_IMAGE,
         "lora.model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight.diff"},
        // Not a LoRA prefix.
        {"loraX.weight", VERSION_SD1, "loraX.weight"},
        {"lora", VERSION_SD1, "lora"},
        {"lora.", VERSION_SD1, "lora."},
    };
    // Two groups of rows mark the edges of the LoRA path. "scale_weight" becomes "weight_scale"
    // for VERSION_FLUX, but for VERSION_SD1 the underscore rewrite has already made it
    // "scale.weight", so the order of the steps decides the result. The last three rows show that
    // the marker is "lora." followed by something: "loraX.weight", "lora" and "lora." all come
    // back as they went in.
    return rows;
}

}  // namespace

// Covers everything outside the LoRA path. Because a row checks just the final name, a failure
// here can come from any stage, from the prefix map to a converter for one version.
TEST(ConvertTensorName, BaseModelGoldenRows) {
    expect_rows(base_rows());
}

// Kept apart from the base rows because most of these names are shared by many versions' text
// encoders, and a rule added for one version easily leaks into another.
TEST(ConvertTensorName, VisionTowerAndMossRows) {
    expect_rows(vision_and_moss_rows());
}

// Checks the end result of both LoRA stages together. The normalisation test below repeats some of
// these stored names and stops after the first stage, so comparing the two failures tells which
// stage is at fault.
TEST(ConvertTensorName, LoraGoldenRows) {
    expect_rows(lora_rows());
}

// Converts the expected results a second time and requires no change. A file already saved with
// native names must load as it is, and a name converted twice must not drift. This catches a rule
// whose output still matches its own input pattern: "wav2vec2.wav2vec2.encoder.layer_norm.bias"
// folds to "wav2vec2.encoder.layer_norm.bias", and the second pass must not strip or add a prefix
// again. The LoRA table is not in the loop, so nothing here holds for LoRA results.
TEST(ConvertTensorName, NativeNamesAreFixedPoints) {
    // The list holds addresses, so the tables are not copied. The pointers are good for the loop
    // because both functions return a reference to a static vector.
    for (const auto* table : {&base_rows(), &vision_and_moss_rows()}) {
        for (const Golden& g : *table) {
            // The second pass uses the version of the first, since a name is native just with
            // respect to a version. Trying the result under some other version would test a
            // different rule and could rightly fail.
            EXPECT_EQ(convert_tensor_name(g.native, g.version), g.native)
                << "'" << g.native << "' under " << model_version_name(g.version);
        }
    }
}

// Looks at the stage between the stored LoRA name and the module converters. After it the leading
// "lora." is gone, flattened names are dotted again, the tensor's role is at the end, and the
// module carries an ordinary prefix such as "unet.", "te." or "transformer.". The later stages can
// then treat it as they would a base-model name. A bare "single_transformer_blocks..." gets
// "transformer." added, because it has no prefix of its own for the module map to recognise.
TEST(ConvertTensorName, LoraNamesReachTheModuleConvertersNormalised) {
    // A type of its own rather than Golden, because its third field is an intermediate name and
    // not a native one. Rows of this kind must not be moved into the tables above.
    struct Case {
        const char* stored;
        TavrinVersion version;
        const char* normalised;  // after the LoRA steps, before the module prefix map
    };
    // The first row traced: dropping "lora." leaves
    // "lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight"; the kohya prefix turns into
    // "unet", the separators into dots while "down_blocks" and "proj_in" keep their underscores,
    // and the suffix into ".weight.lora_down". The input block number 1.1 is not there yet, since
    // working it out is the UNet converter's job.
    for (const Case& c : std::vector<Case>{
             {"lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", VERSION_SD1,
              "unet.down_blocks.0.attentions.0.proj_in.weight.lora_down"},
             {"lora.lora_unet_double_blocks_0_img_attn_proj.lora_up.weight", VERSION_FLUX,
              "unet.double_blocks.0.img_attn.proj.weight.lora_up"},
             {"lora.single_transformer_blocks.0.attn.to_k.lora_A.weight", VERSION_FLUX,
              "transformer.single_transformer_blocks.0.attn.to_k.weight.lora_down"},
             {"lora.unet.time_embedding.linear_1.lora_A.weight", VERSION_SD1,
              "unet.time_embedding.linear_1.weight.lora_down"},
             {"lora.lycoris_te_text_model_encoder_layers_0_mlp_fc2.alpha", VERSION_WAN2,
              "te.text_model.encoder.layers.0.mlp.fc2.weight.alpha"},
             {"lora.lycoris.blocks_0.hada_t1", VERSION_WAN2,
              "blocks_0.weight.hada_t1"},  // dotted LyCORIS: no "_" rewrite
         }) {
        // normalize_lora_name rewrites its argument in place, so it needs a std::string of its own
        // and not the literal from the row.
        std::string name = c.stored;
        EXPECT_TRUE(normalize_lora_name(name, c.version)) << c.stored;
        EXPECT_EQ(name, c.normalised) << c.stored;
    }
    // A name without the LoRA marker must be reported as false and also be left exactly as it was.
    // Checking just the return value would let a partial edit through, and the base-model path
    // would then go on with a damaged name.
    std::string plain = "model.diffusion_model.x.weight";
    EXPECT_FALSE(normalize_lora_name(plain, VERSION_SD1));
    EXPECT_EQ(plain, "model.diffusion_model.x.weight");
}

// convert_sep_to_dot undoes the flattening of module paths. Since "_" may be a former dot or part
// of a word, it changes each underscore to a dot except inside a list of protected words. In the
// first case "down_blocks", "transformer_blocks", "to_out" and "lora_up" survive, and the
// underscores between them and the numbers do not. A module whose name contains an underscore
// therefore needs its word on that list, or its flattened LoRA names will miss the weight.
// Replacement is one character for one, so the length never changes in these cases.
TEST(ConvertTensorName, SepToDotKeepsProtectedWords) {
    EXPECT_EQ(convert_sep_to_dot("unet_down_blocks_0_attentions_1_transformer_blocks_0_attn1_to_out_0.weight.lora_up"),
              "unet.down_blocks.0.attentions.1.transformer_blocks.0.attn1.to_out.0.weight.lora_up");
    // "txt_mod" is protected but the underscore after it is not, so the word ends where the list
    // says and "lin" becomes a component of its own.
    EXPECT_EQ(convert_sep_to_dot("unet_double_blocks_0_txt_mod_lin"), "unet.double_blocks.0.txt_mod.lin");
    // "up_block" covers "up_blocks"; overlapping words ("single_transformer_blocks" and
    // "transformer_blocks") both keep their marks.
    EXPECT_EQ(convert_sep_to_dot("unet_up_blocks_1_x"), "unet.up_blocks.1.x");
    // The longer word has to be protected as a whole. If just "transformer_blocks" inside it were
    // matched, the first underscore would turn into a dot and give
    // "single.transformer_blocks.2.proj_mlp".
    EXPECT_EQ(convert_sep_to_dot("single_transformer_blocks_2_proj_mlp"), "single_transformer_blocks.2.proj_mlp");
    // LoKr words need their leading dot.
    EXPECT_EQ(convert_sep_to_dot("a_b.lokr_w1_a"), "a.b.lokr_w1_a");
    // The counterpart of the case above: without a dot in front, "lokr_w1" counts as ordinary path
    // text and is split. Flattened module names that happen to contain these letters are thus not
    // mistaken for a LoKr suffix.
    EXPECT_EQ(convert_sep_to_dot("a_lokr_w1"), "a.lokr.w1");
    EXPECT_EQ(convert_sep_to_dot("no.underscore"), "no.underscore");
    // Neighbouring separators are not merged and the ends are not trimmed: three underscores give
    // three dots.
    EXPECT_EQ(convert_sep_to_dot("___"), "...");
    EXPECT_EQ(convert_sep_to_dot(""), "");
}

// The four predicates sort names by prefix. The rows fix three rules: one leading "lora." is
// skipped but not two, so "lora.lora.vae.x" belongs nowhere; the prefix must end at a dot, so
// "model.diffusion_modelx" does not count; and stored spellings are accepted unevenly, with "vae."
// and "conditioner." recognised but a bare "diffusion_model." or "tae." not. A caller should
// therefore not assume that every name falls into one of the groups.
TEST(ConvertTensorName, ModulePredicates) {
    struct Case {
        const char* name;
        // The expected answers in the order the checks below use them. Rows are filled by
        // position, so two exchanged flags still compile and show up just as a failing row.
        bool cond, diffusion, high_noise, first_stage;
    };
    for (const Case& c : std::vector<Case>{
             {"model.diffusion_model.out.0.weight", false, true, false, false},
             {"lora.model.high_noise_diffusion_model.blocks.0.x", false, true, true, false},
             {"model.high_noise_diffusion_model.blocks.0.x", false, true, true, false},
             {"model.diffusion_modelx", false, false, false, false},
             {"diffusion_model.x", false, false, false, false},
             {"vae.x", false, false, false, true},
             {"lora.first_stage_model.x", false, false, false, true},
             {"cond_stage_model.1.transformer.x", true, false, false, false},
             {"lora.text_encoders.t5xxl.x", true, false, false, false},
             {"conditioner.embedders.0.x", true, false, false, false},
             {"lora.lora.vae.x", false, false, false, false},
             {"tae.decoder.x", false, false, false, false},
             {"", false, false, false, false},
         }) {
        // Every name is put to all four predicates, which also catches one that claims a name
        // belonging to another group.
        EXPECT_EQ(is_cond_stage_model_name(c.name), c.cond) << c.name;
        EXPECT_EQ(is_diffusion_model_name(c.name), c.diffusion) << c.name;
        // The groups overlap here: a high-noise name is a diffusion model name as well. Code that
        // treats the two networks differently has to ask this question first, or the general
        // predicate will take both.
        EXPECT_EQ(is_high_noise_diffusion_model_name(c.name), c.high_noise) << c.name;
        EXPECT_EQ(is_first_stage_model_name(c.name), c.first_stage) << c.name;
    }
}

// diffusers' continuous adaptive norm splits its output into scale then shift, while the native
// final layer expects shift then scale, so such tensors must have their halves exchanged on
// loading. The rows require both the name and the size to fit. With hidden 1536, out 3072 is two
// parts and qualifies for "norm_out" or the context norm of the last block, while 9216 is six
// parts and does not. Swapping wrongly would load without a shape error and spoil the image.
TEST(ConvertTensorName, DiffusersSwappedModulationHalves) {
    struct Case {
        const char* name;
        // out is the length of the modulation output and hidden the width it is measured against;
        // their ratio gives the number of parts. A hidden of 0 must give false: 3072 is not twice
        // 0, and the check must not divide by it.
        int64_t out, hidden;
        bool swapped;
    } cases[] = {
        {"model.diffusion_model.norm_out.linear.weight", 3072, 1536, true},
        {"transformer.norm_out.linear.bias", 3072, 1536, true},
        {"model.diffusion_model.transformer_blocks.23.norm1_context.linear.weight", 3072, 1536, true},
        {"model.diffusion_model.transformer_blocks.23.norm1_context.linear.bias", 3072, 1536, true},
        // The other context norms carry six parts in the native order.
        {"model.diffusion_model.transformer_blocks.3.norm1_context.linear.weight", 9216, 1536, false},
        {"model.diffusion_model.transformer_blocks.3.norm1_context.linear.bias", 3072, 0, false},
        {"model.diffusion_model.transformer_blocks.3.norm1.linear.weight", 3072, 1536, false},
        {"model.diffusion_model.final_layer.adaLN_modulation.1.weight", 3072, 1536, false},
    };
    // The last two rows have a fitting size, 3072 = 2 * 1536, yet expect false. "norm1.linear" is
    // not one of the affected norms, and "final_layer.adaLN_modulation.1" is already the native
    // spelling, whose halves are in native order. Testing the size alone would swap both.
    for (const Case& c : cases) {
        EXPECT_EQ(diffusers_modulation_halves_swapped(c.name, c.out, c.hidden), c.swapped) << c.name;
    }
}
