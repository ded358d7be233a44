// Weight-name conversion: maps a weight name as a model file stores it (single-file checkpoints,
// diffusers, ComfyUI and GGUF exports, IP-Adapter, the LoRA conventions, old-layout ESRGAN) to the
// native name under which the network blocks register that weight, for one model version.
//
// Every function here is a pure function of its arguments and of constant tables. The tables are
// built once, on first use, through thread-safe one-time initialisation, so the loader's catalog
// thread and its worker threads may convert names concurrently without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "model_version/model_version.h"

// The native name of one stored weight name. A name that no rule recognises comes back unchanged
// ("lora." restored in front when it carried a LoRA prefix). Never fails.
std::string convert_tensor_name(std::string name, TavrinVersion version);

// diffusers stores the (shift, scale) pair of an adaptive norm that closes a stream (the final
// norm "norm_out.linear" of SD3 and Flux; SD3's last context norm "norm1_context.linear", the one
// whose output is twice the width) as (scale, shift). True when a stored weight or bias of that
// name, with `out_features` outputs in a network of width `hidden_size`, holds such a pair: its two
// halves along the output dimension must change places when it is loaded under the native name.
bool diffusers_modulation_halves_swapped(const std::string& stored_name, int64_t out_features, int64_t hidden_size);

// To which module a converted weight name belongs; "lora." in front of the module prefix counts.
bool is_cond_stage_model_name(const std::string& name);
bool is_diffusion_model_name(const std::string& name);
bool is_high_noise_diffusion_model_name(const std::string& name);
bool is_first_stage_model_name(const std::string& name);
