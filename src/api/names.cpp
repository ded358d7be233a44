/*
 * Converts enumeration values of the C interface to text and back, through constant tables in
 * which an entry's position is the enumeration value. The name functions go through name_of, which
 * gives "NONE" for a value outside the table. The reverse lookups on these tables go through
 * find_name, whose not-found result is the table's size, the COUNT value. Tensor types are matched
 * against two special names first, then against ggml's names.
 */
#include "api/names.h"

#include <cstring>

#include "ggml-tavrin-types.h"

// The declared size fixes N for both lookups. A new value needs its name at the matching position,
// since a missing initialiser leaves a null entry, which strcmp must not be given.
const char* const prediction_to_str[PREDICTION_COUNT] = {
    "eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow",
};

const char* const preview_to_str[PREVIEW_COUNT] = {"none", "proj", "tae", "vae"};

const char* const lora_apply_mode_to_str[LORA_APPLY_MODE_COUNT] = {"auto", "immediately", "at_runtime"};

const char* const hires_upscaler_to_str[TAVRIN_HIRES_UPSCALER_COUNT] = {
    "None",
    "Latent",
    "Latent (nearest)",
    "Latent (nearest-exact)",
    "Latent (antialiased)",
    "Latent (bicubic)",
    "Latent (bicubic antialiased)",
    "Lanczos",
    "Nearest",
    "Model",
};

namespace {

// Shifted by one against the enumeration: tavrin_vae_format_name adds 1 before the lookup, so
// value -1 reads "auto", 0 reads "flux" and 3 reads "wan".
const char* const kVaeFormatNames[] = {"auto", "flux", "sd3", "flux2", "wan"};

template <size_t N>
const char* name_of(const char* const (&table)[N], int value) {
    // Both bounds matter because a C caller can pass a value with no entry, such as the COUNT
    // value.
    return value >= 0 && value < static_cast<int>(N) ? table[value] : "NONE";
}

// The value of the first key equal to `name` (exact bytes), or N.
template <size_t N>
int find_name(const char* const (&table)[N], const char* name) {
    if (name == nullptr) {
        return static_cast<int>(N);
    }
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(table[i], name) == 0) {
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(N);
}

}  // namespace

extern "C" {

const char* tavrin_prediction_name(prediction_t prediction) {
    return name_of(prediction_to_str, prediction);
}

const char* tavrin_preview_name(preview_t preview) {
    return name_of(preview_to_str, preview);
}

const char* tavrin_lora_apply_mode_name(lora_apply_mode_t mode) {
    return name_of(lora_apply_mode_to_str, mode);
}

const char* tavrin_hires_upscaler_name(tavrin_hires_upscaler_t upscaler) {
    return name_of(hires_upscaler_to_str, upscaler);
}

const char* tavrin_vae_format_name(tavrin_vae_format_t format) {
    return name_of(kVaeFormatNames, static_cast<int>(format) + 1);
}

prediction_t str_to_prediction(const char* name) {
    return static_cast<prediction_t>(find_name(prediction_to_str, name));
}

preview_t str_to_preview(const char* name) {
    return static_cast<preview_t>(find_name(preview_to_str, name));
}

lora_apply_mode_t str_to_lora_apply_mode(const char* name) {
    return static_cast<lora_apply_mode_t>(find_name(lora_apply_mode_to_str, name));
}

tavrin_hires_upscaler_t str_to_tavrin_hires_upscaler(const char* name) {
    return static_cast<tavrin_hires_upscaler_t>(find_name(hires_upscaler_to_str, name));
}

tavrin_type_t str_to_tavrin_type(const char* name) {
    if (name == nullptr) {
        return TAVRIN_TYPE_COUNT;
    }
    if (std::strcmp(name, "f8_e4m3") == 0) {
        return TAVRIN_TYPE_F8_E4M3;
    }
    if (std::strcmp(name, "f8_e5m2") == 0) {
        return TAVRIN_TYPE_F8_E5M2;
    }
    // The same code is used as a ggml_type and as a tavrin_type_t, so the two numberings must
    // agree.
    for (int code = 0; code < TAVRIN_TYPE_COUNT; ++code) {
        const auto type = static_cast<ggml_type>(code);
        // Retired codes keep a placeholder name in ggml's table but are no type a weight can have.
        if (tavrin_ggml_type_is_valid(type) && std::strcmp(tavrin_ggml_type_name(type), name) == 0) {
            return static_cast<tavrin_type_t>(code);
        }
    }
    return TAVRIN_TYPE_COUNT;
}

}  // extern "C"
