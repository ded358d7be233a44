// The per-family converters behind convert_tensor_name. Each takes the part of a name behind its
// module prefix (unless said otherwise) and returns the converted part; none fails or logs.
#pragma once

#include <string>

#include "model_version/model_version_traits.h"
#include "name_conversion/name_replace.h"

// LoRA names: strips a LoRA file prefix and brings the rest into the native LoRA convention
// (native weight name + ".lora_down" and the like). False, name untouched, for non-LoRA names.
bool normalize_lora_name(std::string& name, TavrinVersion version);
// Every '_' becomes '.', except those inside a protected layer word such as "down_blocks".
std::string convert_sep_to_dot(std::string name);

// Text encoders.
std::string convert_cond_stage_model_name(std::string name, std::string prefix, TavrinVersion version);
std::string convert_open_clip_to_hf_clip_name(std::string name);
std::string convert_llada2_moe_te_name(std::string name);
std::string convert_qwen3_vl_vision_name(std::string name);  // whole name, module prefix included

// UNets and the diffusers ControlNets (the latter take a whole name; sd1 serves SD 1.x and 2.x).
std::string convert_diffusers_unet_to_original_sd1(std::string name);
std::string convert_diffusers_unet_to_original_sdxl(std::string name);
std::string convert_diffusers_unet_to_original_svd(std::string name);
// AnimateDiff motion modules in either layout, with or without the "motion_module." owner, to
// "motion_module.<level>.motion_modules.<k>.temporal_transformer...."; other names unchanged.
std::string convert_motion_module_name(std::string name);
std::string convert_diffusers_controlnet_to_original_sd1(std::string name);
std::string convert_diffusers_controlnet_to_original_sdxl(std::string name);

// Diffusion transformers.
std::string convert_diffusion_model_name(std::string name, std::string prefix, TavrinVersion version);
// `form` picks the block form's own names where the forms share a diffusers name (Ovis's MLPs).
std::string convert_diffusers_dit_to_original_flux(std::string name, FluxBlockForm form = FluxBlockForm::flux);
// The diffusers output head ("proj_out", "norm_out.linear") as the native "final_layer" of the
// Flux- and SD3-style transformers.
void add_diffusers_final_layer_names(PrefixTable& map);
std::string convert_diffusers_dit_to_original_sd3(std::string name);
std::string convert_hunyuan_video_to_original_flux(std::string name);
std::string convert_diffusers_dit_to_original_llada_image(std::string name);
std::string convert_diffusers_dit_to_original_lumina2(std::string name);
std::string convert_other_dit_to_original_anima(std::string name);
std::string convert_diffusers_dit_to_original_krea2(std::string name);
std::string convert_diffusers_dit_to_original_ideogram4(std::string name);
std::string convert_diffusers_dit_to_original_minimax_h3(std::string name);
std::string convert_diffusers_dit_to_original_flux3(std::string name);
std::string convert_diffusers_dit_to_original_pixart(std::string name);
std::string convert_diffusers_dit_to_original_wan(std::string name);
std::string convert_other_dit_to_original_ming_image(std::string name);
std::string convert_other_dit_to_original_moss_image(std::string name);

// Autoencoders, PhotoMaker (whole names) and old-layout ESRGAN.
std::string convert_first_stage_model_name(std::string name, std::string prefix, TavrinVersion version);
std::string convert_diffusers_vae_to_original_sd1(std::string name);
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_layout);
std::string convert_pmid_name(const std::string& name);
std::string convert_pmid_v2_name(const std::string& name);
const PrefixTable& esrgan_prefix_map();

// The generated prefix tables, exposed so that tests can check their size and invariants.
const PrefixTable& flux_name_map();
const PrefixTable& sd3_prefix_map();
const PrefixTable& hunyuan_video_prefix_map();
const PrefixTable& lumina2_prefix_map();
// The generated UNet layer table, (diffusers, single-file) rows in the order they are applied.
std::vector<std::pair<std::string, std::string>> unet_layer_table_for_test(bool sdxl);

// Version values without a row of their own (negative, past the table) behave as VERSION_COUNT: no
// version.
inline TavrinVersion normalize_version(TavrinVersion version) {
    return version_known(version) ? version : VERSION_COUNT;
}
