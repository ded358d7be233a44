// Name tables of the enumerations of the C interface that the user can name (prediction types,
// preview modes, LoRA application modes, high-resolution upscalers). The sampling tables live in
// runtime/sampling_names.h; the C functions are declared in tavrin.h.
#pragma once

#include "tavrin.h"

extern const char* const prediction_to_str[PREDICTION_COUNT];
extern const char* const preview_to_str[PREVIEW_COUNT];
extern const char* const lora_apply_mode_to_str[LORA_APPLY_MODE_COUNT];
extern const char* const hires_upscaler_to_str[TAVRIN_HIRES_UPSCALER_COUNT];
