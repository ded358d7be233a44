// Tensor types this system adds beyond ggml's own table. ggml's codes stop at GGML_TYPE_COUNT - 1
// (41); the program's own types continue the numbering. Their codes are never handed to ggml
// functions that index ggml's type table: ask the functions below instead.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_TYPE_Q2_0 ((enum ggml_type)42)
#define GGML_TYPE_F8_E4M3 ((enum ggml_type)43)
#define GGML_TYPE_F8_E5M2 ((enum ggml_type)44)
#define GGML_TYPE_I4 ((enum ggml_type)45)

// The number of tensor types of the library as this system builds it. As a type value it means
// "no type".
#define TAVRIN_GGML_TYPE_COUNT 46
#define TAVRIN_GGML_TYPE_NONE ((enum ggml_type)TAVRIN_GGML_TYPE_COUNT)

// True for the program's own type codes (42 to 45).
bool tavrin_ggml_is_own_type(enum ggml_type type);

// The type's name: ggml's name for ggml's types, "q2_0", "f8_e4m3", "f8_e5m2", "i4" for the
// program's own, "NONE" for anything else (the "no type" value, negative or unknown codes).
const char* tavrin_ggml_type_name(enum ggml_type type);

#ifdef __cplusplus
}
#endif
