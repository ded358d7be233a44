// Tensor types this system adds beyond ggml's own table. ggml's codes stop at GGML_TYPE_COUNT - 1
// (41); the program's own types continue the numbering. Their codes are never handed to ggml
// functions that index ggml's type table: ask the functions below instead.
#pragma once

#include <stdint.h>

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

// Type table queries that accept every code, ggml's and the program's own. Codes outside 0..45
// answer 0 / false / null, as do the codes ggml retired (their type size is 0).
int64_t tavrin_ggml_blck_size(enum ggml_type type);  // elements per block
size_t tavrin_ggml_type_size(enum ggml_type type);   // bytes per block
bool tavrin_ggml_is_quantized(enum ggml_type type);
// A type a tensor can have: a code in 0..45 whose block size and type size are non-zero.
bool tavrin_ggml_type_is_valid(enum ggml_type type);

// Row conversion to F32 (k values). Null when the type has none: F32 itself (nothing to convert),
// I4 and Q2_0 (no decoder in this build), retired and unknown codes.
typedef void (*tavrin_to_float_t)(const void* src, float* dst, int64_t k);
tavrin_to_float_t tavrin_ggml_type_to_float(enum ggml_type type);

// A tensor holding values of a one-byte float type (GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2), which
// ggml's tensors cannot describe, is an I8 tensor of the values' shape marked with the kind. The
// mark lives in the op_params of the tensor, which ggml never reads for a tensor that is not an
// operation (a weight); copies and views do not carry it. Marking anything else (a type that is not
// a one-byte float, a tensor that is not a plain I8 tensor) does nothing and answers false.
bool tavrin_tensor_mark_fp8(struct ggml_tensor* t, enum ggml_type type);
// A tensor holding I4 values (two 4-bit values a byte, ComfyUI int4 weights [K, N]) is an I8 tensor
// of K / 2 bytes a row marked the same way. Marking anything but a plain I8 tensor answers false.
bool tavrin_tensor_mark_i4(struct ggml_tensor* t);
// Marks t as holding values of `type` (a one-byte float kind or I4), as the two functions above;
// any other type leaves t unmarked and answers false.
bool tavrin_tensor_mark_type(struct ggml_tensor* t, enum ggml_type type);
// The type the tensor's bytes hold: its one-byte float kind or I4 when marked, else its own type.
// Code that reads a weight's values asks this rather than t->type (one-byte floats are no integers).
enum ggml_type tavrin_tensor_type(const struct ggml_tensor* t);
// The extents of the values the tensor holds: its own, with ne[0] doubled for an I4 tensor (a model
// file's record of an I4 weight counts values, not bytes).
void tavrin_tensor_value_extents(const struct ggml_tensor* t, int64_t ne[4]);

// FP8 decoding (OCP E4M3 without infinities, and E5M2, the upper byte of an IEEE half); exact.
float ggml_fp8_e4m3_to_fp32(uint8_t v);
float ggml_fp8_e5m2_to_fp32(uint8_t v);
void dequantize_row_f8_e4m3(const void* src, float* dst, int64_t k);
void dequantize_row_f8_e5m2(const void* src, float* dst, int64_t k);

#ifdef __cplusplus
}
#endif
