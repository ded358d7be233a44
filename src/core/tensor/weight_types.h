// Weight types of the C interface (tavrin_type_t) against ggml's type codes. The names come from
// tavrin_type_name (tavrin.h).
#pragma once

#include "ggml.h"
#include "tavrin.h"

// The ggml type of a weight type: the same number for valid weight types, TAVRIN_GGML_TYPE_NONE
// (46, "no type") for TAVRIN_TYPE_COUNT and every other value.
enum ggml_type tavrin_type_to_ggml_type(tavrin_type_t type);

// True when the type is known to this build; otherwise logs
// "weight type %s is not supported by this ggml build" and returns false.
bool validate_tensor_types(tavrin_type_t type, const char* label);
