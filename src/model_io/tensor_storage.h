// One weight of a model file as the readers describe it: where its bytes lie, how they are typed
// and shaped, and how they must be widened on load. An in-memory record only; never written out.
#pragma once

#include <cstdint>
#include <string>

#include "ggml-tavrin-types.h"

// How a file stores a weight beyond what its `type` says; a weight has exactly one encoding.
enum TensorEncoding : uint8_t {
    ENCODING_PLAIN = 0,
    ENCODING_F8_E4M3,          // FP8 E4M3 values (`type` is the one-byte f8_e4m3)
    ENCODING_F8_E5M2,          // FP8 E5M2 values (`type` is the one-byte f8_e5m2)
    ENCODING_F64,              // doubles: `type` is F32 and loading narrows
    ENCODING_I64,              // 64-bit integers: `type` is I32 and loading narrows
    ENCODING_INT8_TENSORWISE,  // ComfyUI int8 weight with a per-tensor scale in a companion weight
    ENCODING_INT4_TENSORWISE,  // ComfyUI int4 weight: `type` is I4 and ne[0] counts 4-bit values
};

// The order of a weight's elements in its file, when it is not the order of the tensor built for
// it (tensor_layout.h). `ne` always describes the tensor.
enum TensorLayout : uint8_t {
    LAYOUT_AS_STORED = 0,
    LAYOUT_SWAP_INNER_AXES,  // the file holds [ne1, ne0, ...]: the two innermost axes swapped
    LAYOUT_SWAP_HALVES,      // the file holds the outermost extent's second half first
    // Query/key rows of 128-wide heads: the file holds each head's rotary pairs as halves
    // (i, i + 64), the network reads them adjacent (2i, 2i + 1); or the reverse.
    LAYOUT_ROTARY_HALVES_TO_PAIRS,
    LAYOUT_ROTARY_PAIRS_TO_HALVES,
};

struct TensorStorage {
    std::string name;
    ggml_type type = GGML_TYPE_F32;                 // type in memory, after the reader's dtype mapping
    ggml_type target_type = TAVRIN_GGML_TYPE_NONE;  // set by the type override rules; NONE keeps `type`
    TensorEncoding encoding = ENCODING_PLAIN;
    TensorLayout layout = LAYOUT_AS_STORED;
    bool convrot = false;
    int32_t convrot_groupsize = 0;
    std::string comfy_format;         // the "format" of a ComfyUI quantisation member of a weight, if any
    int64_t ne[5] = {1, 1, 1, 1, 1};  // innermost first
    int32_t n_dims = 0;
    std::string storage_key;  // PyTorch storage key until the reader resolves it
    uint64_t file_index = 0;
    uint64_t file_id = 0;
    uint64_t file_revision = 0;
    int32_t zip_entry_index = -1;  // -1: bytes lie directly in the file
    uint64_t offset = 0;           // in the file, or inside the zip entry

    bool is_f8_e4m3() const { return encoding == ENCODING_F8_E4M3; }
    bool is_f8_e5m2() const { return encoding == ENCODING_F8_E5M2; }
    bool is_f64() const { return encoding == ENCODING_F64; }
    bool is_i64() const { return encoding == ENCODING_I64; }
    bool is_int8_tensorwise() const { return encoding == ENCODING_INT8_TENSORWISE; }
    bool is_int4_tensorwise() const { return encoding == ENCODING_INT4_TENSORWISE; }
    // The file holds 8 bytes per element where `type` holds 4.
    bool is_wide() const { return is_f64() || is_i64(); }

    // Bytes of the weight in its `type`: tensor_nbytes(type, ne).
    uint64_t nbytes() const;
    // Bytes the file holds: nbytes(), doubled for 64-bit data.
    uint64_t stored_nbytes() const;
};

// Bytes of ne[0] x ... x ne[4] elements of `type`: elements x type size / block size, computed
// without passing 2^64 on the way (0 for a block size 0). A size that does not fit in 64 bits (or
// a negative extent) gives UINT64_MAX, which no file bounds check accepts. Shared by the records
// and the writers.
uint64_t tensor_nbytes(ggml_type type, const int64_t ne[5]);

// "name | type | n_dims [ne0, ne1, ne2, ne3, ne4]"
std::string tensor_storage_to_string(const TensorStorage& ts);
