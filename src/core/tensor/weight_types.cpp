/*
 * Maps the weight types of the C interface onto ggml's codes and decides which may be chosen for
 * weights. The validator refuses codes out of range, then asks the switch in
 * weight_type_is_choosable. The names in its error message come from running the ggml codes
 * through that same switch, so message and check agree.
 */
#include "core/tensor/weight_types.h"

#include "core/base/log.h"
#include "ggml-tavrin-types.h"

enum ggml_type tavrin_type_to_ggml_type(tavrin_type_t type) {
    const int code = static_cast<int>(type);
    if (code >= 0 && code < static_cast<int>(TAVRIN_TYPE_COUNT)) {
        return static_cast<enum ggml_type>(code);
    }
    return TAVRIN_GGML_TYPE_NONE;
}

bool validate_tensor_types(tavrin_type_t type, const char* /*label*/) {
    // The bound is inclusive so that TAVRIN_TYPE_COUNT passes. The second check has to exempt it
    // as well, because it maps to TAVRIN_GGML_TYPE_NONE, which the switch does not list.
    if (static_cast<int>(type) < 0 || static_cast<int>(type) > static_cast<int>(TAVRIN_TYPE_COUNT)) {
        LOG_ERROR("weight type %s is not supported by this ggml build", tavrin_type_name(type));
        return false;
    }
    if (type != TAVRIN_TYPE_COUNT && !weight_type_is_choosable(tavrin_type_to_ggml_type(type))) {
        LOG_ERROR("weight type %s cannot be chosen (choose one of %s)", tavrin_type_name(type),
                  choosable_weight_type_names().c_str());
        return false;
    }
    return true;
}

bool weight_type_is_choosable(enum ggml_type type) {
    // A type not listed here falls to the default and is refused. Adding a case is enough to make
    // validate_tensor_types accept the type and the list of names show it.
    switch (static_cast<int>(type)) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q1_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_MXFP4:
        case GGML_TYPE_NVFP4:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_TQ1_0:
        case GGML_TYPE_TQ2_0:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ1_M:
        case GGML_TYPE_IQ4_NL:
        case GGML_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

std::string choosable_weight_type_names() {
    std::string out;
    // Names come out in ascending order of their ggml code, with the separator put before every
    // name but the first.
    for (int code = 0; code < TAVRIN_GGML_TYPE_COUNT; ++code) {
        const auto type = static_cast<enum ggml_type>(code);
        if (weight_type_is_choosable(type)) {
            out += (out.empty() ? "" : ", ") + std::string(tavrin_ggml_type_name(type));
        }
    }
    return out;
}

extern "C" const char* tavrin_type_name(tavrin_type_t type) {
    return tavrin_ggml_type_name(tavrin_type_to_ggml_type(type));
}
