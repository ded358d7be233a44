/*
 * Answers name, block size, byte size, quantised flag and decoder for a type code, sending codes
 * below GGML_TYPE_COUNT to ggml and looking the next few up in a local table. Since ggml cannot
 * hold the one-byte floats and packed 4-bit values as types, such tensors are stored as I8 and
 * carry a mark in op_params. The marking functions write it, and tavrin_tensor_type reads it back
 * to recover the real type. The decoders at the end turn the two 8-bit float formats into F32.
 */
#include "ggml-tavrin-types.h"

#include <cmath>
#include <cstring>

// If ggml's table grew, its new code 42 would collide with q2_0 here, and stored codes would
// change meaning.
static_assert(GGML_TYPE_COUNT == 42, "the program's own type codes start right after ggml's table");

namespace {

bool is_ggml_code(int code) {
    return code >= 0 && code < GGML_TYPE_COUNT;
}

// type_size is the bytes of one block of blck_size values, so i4 (2 values, 1 byte) puts 640
// values in 320 bytes.
struct OwnTypeInfo {
    const char* name;
    int64_t blck_size;
    size_t type_size;
    bool is_quantized;
    tavrin_to_float_t to_float;
};

// Q2_0 packs 64 two-bit values with one F16 scale into 18 bytes. Its value layout is not part of
// this build, so it has no decoder; I4 has none by design (only the int8 product reads it).
const OwnTypeInfo kOwnTypes[TAVRIN_GGML_TYPE_COUNT - GGML_TYPE_COUNT] = {
    {"q2_0", 64, 18, true, nullptr},
    {"f8_e4m3", 1, 1, false, dequantize_row_f8_e4m3},
    {"f8_e5m2", 1, 1, false, dequantize_row_f8_e5m2},
    {"i4", 2, 1, true, nullptr},
};

// The table is indexed by code minus GGML_TYPE_COUNT, so its rows must keep the order of the enum:
// code 43 reads row 1, f8_e4m3.
const OwnTypeInfo* own_info(int code) {
    if (code >= GGML_TYPE_COUNT && code < TAVRIN_GGML_TYPE_COUNT) {
        return &kOwnTypes[code - GGML_TYPE_COUNT];
    }
    return nullptr;
}

}  // namespace

bool tavrin_ggml_is_own_type(enum ggml_type type) {
    return own_info(static_cast<int>(type)) != nullptr;
}

const char* tavrin_ggml_type_name(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (is_ggml_code(code)) {
        return ggml_type_name(type);
    }
    const OwnTypeInfo* own = own_info(code);
    return own != nullptr ? own->name : "NONE";
}

int64_t tavrin_ggml_blck_size(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (is_ggml_code(code)) {
        return ggml_blck_size(type);
    }
    const OwnTypeInfo* own = own_info(code);
    return own != nullptr ? own->blck_size : 0;
}

size_t tavrin_ggml_type_size(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (is_ggml_code(code)) {
        return ggml_type_size(type);
    }
    const OwnTypeInfo* own = own_info(code);
    return own != nullptr ? own->type_size : 0;
}

bool tavrin_ggml_is_quantized(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (is_ggml_code(code)) {
        return ggml_is_quantized(type);
    }
    const OwnTypeInfo* own = own_info(code);
    return own != nullptr && own->is_quantized;
}

// Unknown codes give 0 for both sizes, as do the codes ggml retired, so one test rejects both.
bool tavrin_ggml_type_is_valid(enum ggml_type type) {
    return tavrin_ggml_blck_size(type) > 0 && tavrin_ggml_type_size(type) > 0;
}

// Null means there is no row decoder, which covers unknown and retired codes as well as q2_0 and
// i4; check before calling the result.
tavrin_to_float_t tavrin_ggml_type_to_float(enum ggml_type type) {
    const int code = static_cast<int>(type);
    if (is_ggml_code(code)) {
        return tavrin_ggml_type_is_valid(type) ? ggml_get_type_traits(type)->to_float : nullptr;
    }
    const OwnTypeInfo* own = own_info(code);
    return own != nullptr ? own->to_float : nullptr;
}

namespace {

// The mark of a one-byte float tensor: a tag and the kind in the last two op_params slots.
constexpr int kMarkSlots = GGML_MAX_OP_PARAMS / (int)sizeof(int32_t);
constexpr int32_t kFp8Tag = 0x38467054;  // "TpF8"
constexpr int32_t kI4Tag = 0x34497054;   // "TpI4"

bool is_fp8(enum ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

}  // namespace

// Only an I8 leaf that owns its data can be marked, because on a computed tensor op_params holds
// the operation's own arguments. A refusal writes nothing.
bool tavrin_tensor_mark_fp8(struct ggml_tensor* t, enum ggml_type type) {
    if (t == nullptr || !is_fp8(type) || t->type != GGML_TYPE_I8 || t->op != GGML_OP_NONE || t->view_src != nullptr) {
        return false;
    }
    t->op_params[kMarkSlots - 2] = kFp8Tag;
    t->op_params[kMarkSlots - 1] = static_cast<int32_t>(type);
    return true;
}

bool tavrin_tensor_mark_i4(struct ggml_tensor* t) {
    if (t == nullptr || t->type != GGML_TYPE_I8 || t->op != GGML_OP_NONE || t->view_src != nullptr) {
        return false;
    }
    t->op_params[kMarkSlots - 2] = kI4Tag;
    t->op_params[kMarkSlots - 1] = static_cast<int32_t>(GGML_TYPE_I4);
    return true;
}

// Any type other than the two F8 kinds and I4 ends in tavrin_tensor_mark_fp8, which refuses it.
bool tavrin_tensor_mark_type(struct ggml_tensor* t, enum ggml_type type) {
    return type == GGML_TYPE_I4 ? tavrin_tensor_mark_i4(t) : tavrin_tensor_mark_fp8(t, type);
}

enum ggml_type tavrin_tensor_type(const struct ggml_tensor* t) {
    if (t->type != GGML_TYPE_I8 || t->op != GGML_OP_NONE) {
        return t->type;
    }
    const int32_t tag = t->op_params[kMarkSlots - 2];
    const enum ggml_type kind = static_cast<enum ggml_type>(t->op_params[kMarkSlots - 1]);
    // Tag and kind must agree, so an I8 leaf with cleared slots stays plain I8.
    if ((tag == kFp8Tag && is_fp8(kind)) || (tag == kI4Tag && kind == GGML_TYPE_I4)) {
        return kind;
    }
    return t->type;
}

void tavrin_tensor_value_extents(const struct ggml_tensor* t, int64_t ne[4]) {
    for (int i = 0; i < 4; ++i) {
        ne[i] = t->ne[i];
    }
    // Each stored byte holds two I4 values, so a row of 320 bytes has 640 values.
    if (tavrin_tensor_type(t) == GGML_TYPE_I4) {
        ne[0] *= 2;
    }
}

namespace {

float bits_to_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

float ggml_fp8_e4m3_to_fp32(uint8_t v) {
    const bool negative = (v & 0x80) != 0;
    // E4M3 has no infinity: only the all-ones pattern is NaN, and 0x7E is the largest value, 1.75
    // x 2^8 = 448.
    if ((v & 0x7F) == 0x7F) {
        return bits_to_float(negative ? 0xFFC00000u : 0x7FC00000u);
    }
    // The exponent bias is 7: 0x3C has e = 7 and m = 4, giving 1.5.
    const int e = (v >> 3) & 0xF;
    const int m = v & 0x7;
    // Both branches are exact: the mantissa has three bits and ldexp only moves the exponent.
    const float magnitude =
        e != 0 ? std::ldexp(1.0f + static_cast<float>(m) * 0.125f, e - 7) : std::ldexp(static_cast<float>(m), -9);
    return negative ? -magnitude : magnitude;
}

float ggml_fp8_e5m2_to_fp32(uint8_t v) {
    float magnitude;
    if ((v & 0x7C) != 0) {
        // Move the seven value bits into an F32 pattern with exponent bias 127 + 112, then scale by
        // 2^-112: exact for normals, and exponent 31 lands on infinity / NaN.
        const uint32_t bits = (static_cast<uint32_t>(v & 0x7F) << 21) | 0x70000000u;
        // For 0x3C the pattern is 0x77800000, which is 2^112, and scaling gives 1.0.
        magnitude = bits_to_float(bits) * 0x1p-112f;
    } else {
        // Subnormal or zero: m x 2^-16, computed as (0.5 + m x 2^-16) - 0.5.
        magnitude = bits_to_float(0x3F000000u + static_cast<uint32_t>(v & 0x3) * 256u) - 0.5f;
    }
    uint32_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    // Setting the sign bit directly also works for zero and NaN: 0x80 becomes -0.
    bits = (bits & 0x7FFFFFFFu) | (static_cast<uint32_t>(v & 0x80) << 24);
    return bits_to_float(bits);
}

// k counts values, one source byte each; dst needs room for k floats.
void dequantize_row_f8_e4m3(const void* src, float* dst, int64_t k) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (int64_t i = 0; i < k; ++i) {
        dst[i] = ggml_fp8_e4m3_to_fp32(s[i]);
    }
}

void dequantize_row_f8_e5m2(const void* src, float* dst, int64_t k) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (int64_t i = 0; i < k; ++i) {
        dst[i] = ggml_fp8_e5m2_to_fp32(s[i]);
    }
}
