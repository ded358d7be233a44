// The front end's record of everything that shapes the engine context: model files, tokenizer
// overrides, weight types, generators, backends, memory limits, attention and convolution modes,
// and the LoRA, upscaler and embedding directories. Filled by the command line, then resolved,
// validated, dumped and converted into the engine's tavrin_ctx_params_t.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/mode.h"
#include "common/options.h"
#include "tavrin.h"

struct TavrinContextParams {
    int n_threads = -1;  // <= 0: the physical core count (resolve)
    int conditioning_cache_size = 4;
    std::string model_path;
    std::string clip_l_path;
    std::string clip_g_path;
    std::string clip_vision_path;
    std::string t5xxl_path;
    std::string llm_path;
    std::string llm_vision_path;
    std::string tokenizer;
    std::string diffusion_model_path;
    std::string high_noise_diffusion_model_path;
    std::string uncond_diffusion_model_path;
    std::string embeddings_connectors_path;
    std::string vae_path;
    std::string vae_format = "auto";
    std::string audio_vae_path;
    std::string audio_encoder_path;
    std::string taesd_path;
    std::string esrgan_path;
    std::string control_net_path;
    std::string ip_adapter_path;
    std::string motion_module_path;
    std::string embedding_dir;
    std::string photo_maker_path;
    std::string pulid_weights_path;
    tavrin_type_t wtype = TAVRIN_TYPE_COUNT;
    std::string tensor_type_rules;
    std::string lora_model_dir;
    std::string hires_upscalers_dir;
    std::map<std::string, std::string> embedding_map;   // name (file stem) -> path
    std::vector<tavrin_embedding_t> embedding_entries;  // points into embedding_map
    rng_type_t rng_type = CUDA_RNG;
    rng_type_t sampler_rng_type = RNG_TYPE_COUNT;
    bool offload_params_to_cpu = false;
    std::string max_vram = "0";
    bool disable_prefetch = false;
    bool disable_segmented_compute = false;
    bool eager_load = false;
    bool batched_cfg = true;
    std::string backend;
    std::string params_backend;
    std::string split_mode;
    std::string model_args;
    bool auto_fit = true;
    std::string rpc_servers;
    std::string effective_backend;
    std::string effective_params_backend;
    bool enable_mmap = false;
    bool control_net_cpu = false;
    bool clip_on_cpu = false;
    bool vae_on_cpu = false;
    std::string flash_attn_mode = "auto";
    std::string conv_direct_mode;
    std::string cpu_product;  // empty: the engine's default (int8)
    bool sage_attn = false;
    bool diffusion_conv_direct = false;
    bool vae_conv_direct = false;
    prediction_t prediction = PREDICTION_COUNT;
    lora_apply_mode_t lora_apply_mode = LORA_APPLY_AUTO;
    bool force_sdxl_vae_conv_scale = false;
    float linear_scale = 0.0f;
    float attn_scale = 0.0f;

    // The context option group; its targets and handlers point into this record.
    ArgOptions get_options();
    // Adds the embedding files of embedding_dir to embedding_map. False, with a message, when the
    // directory exists but cannot be listed.
    bool build_embedding_map();

    // Replaces a thread count <= 0 by the physical core count and lists the embeddings directory.
    bool resolve(TavrinMode mode);
    bool validate(TavrinMode mode);
    bool resolve_and_validate(TavrinMode mode);
    // effective_backend / effective_params_backend: the legacy CPU switches put in front as rules.
    void prepare_backend_assignments();
    std::string to_string() const;
    // The engine record; its pointers point into this record, which must stay alive and unchanged
    // while the result is in use.
    tavrin_ctx_params_t to_tavrin_ctx_params_t(bool tae_preview_only);
};

// "auto", "flux", "sd3", "flux2", "wan"; TAVRIN_VAE_FORMAT_COUNT for anything else.
tavrin_vae_format_t parse_vae_format(const std::string& text);
// "rule" alone for an empty list, else "rule,<rules>".
void prepend_backend_rule(std::string& rules, const char* rule);
