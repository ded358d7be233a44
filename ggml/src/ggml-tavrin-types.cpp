#include "ggml-tavrin-types.h"

static_assert(GGML_TYPE_COUNT == 42, "the program's own type codes start right after ggml's table");

bool tavrin_ggml_is_own_type(enum ggml_type type) {
    const int code = static_cast<int>(type);
    return code >= GGML_TYPE_COUNT && code < TAVRIN_GGML_TYPE_COUNT;
}

const char* tavrin_ggml_type_name(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (code >= 0 && code < GGML_TYPE_COUNT) {
        return ggml_type_name(type);
    }
    switch (code) {
        case 42:
            return "q2_0";
        case 43:
            return "f8_e4m3";
        case 44:
            return "f8_e5m2";
        case 45:
            return "i4";
        default:
            return "NONE";
    }
}
