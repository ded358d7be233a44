// What loading does to weight data between the file and the destination tensor: narrowing 64-bit
// stored values, and converting between weight types (dequantising, float formats, quantising with
// importance weights). Counts are 64-bit throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-tavrin-types.h"

// Narrow n values in ascending order, so the destination may overlap the start of the source
// (narrowing in place). n <= 0 does nothing. Doubles round to the nearest float; integers keep
// their low 32 bits.
void convert_f64_to_f32(const double* src, float* dst, int64_t n);
void convert_i64_to_i32(const int64_t* src, int32_t* dst, int64_t n);

// True when ggml can quantise rows of floats into this type (F16, BF16 and F32 included).
bool can_quantize_to(ggml_type type);

// True when convert_tensor_type_for_load can turn rows of n_per_row values of src_type into
// dst_type; otherwise false with the reason.
bool can_convert_tensor_type(ggml_type src_type, ggml_type dst_type, int64_t n_per_row, std::string* reason);

// Converts nrows rows of n_per_row values. Quantising always passes n_per_row importance weights:
// `imatrix` is cut or extended with ones to that length. Throws std::runtime_error (never aborts)
// for a conversion can_convert_tensor_type refuses: "type %s unsupported for integer quantization:
// no dequantization available" when the source has no conversion to floats.
void convert_tensor_type_for_load(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int64_t nrows,
                                  int64_t n_per_row, std::vector<float>& imatrix);
