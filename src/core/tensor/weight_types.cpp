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
    if (static_cast<int>(type) >= 0 && static_cast<int>(type) <= static_cast<int>(TAVRIN_TYPE_COUNT)) {
        return true;
    }
    LOG_ERROR("weight type %s is not supported by this ggml build", tavrin_type_name(type));
    return false;
}

extern "C" const char* tavrin_type_name(tavrin_type_t type) {
    return tavrin_ggml_type_name(tavrin_type_to_ggml_type(type));
}
