// Weight types of the C interface (tavrin_type_t) against ggml's type codes. The names come from
// tavrin_type_name (tavrin.h).
#pragma once

#include <string>

#include "ggml.h"
#include "tavrin.h"

// The ggml type of a weight type: the same number for valid weight types, TAVRIN_GGML_TYPE_NONE
// (46, "no type") for TAVRIN_TYPE_COUNT and every other value.
enum ggml_type tavrin_type_to_ggml_type(tavrin_type_t type);

// True when the type can be chosen for the weights (or is TAVRIN_TYPE_COUNT, "keep the stored
// types"); otherwise logs "weight type %s is not supported by this ggml build" (an unknown code) or
// "weight type %s cannot be chosen (choose one of ...)" and returns false.
bool validate_tensor_types(tavrin_type_t type, const char* label);

// Whether weights can be converted into the type at load: what --type and the tensor-type rules may
// choose. The one-byte floats and i4 are only ever stored (files hold them as they are), q2_0 has no
// encoder here.
bool weight_type_is_choosable(enum ggml_type type);
// The names of the choosable types, "f32, f16, ...".
std::string choosable_weight_type_names();
