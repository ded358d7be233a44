/*
 * Converts tensor data between element types on the CPU, either by narrowing 64-bit numbers or by
 * going through ggml's type traits. The ggml route first asks can_convert_tensor_type whether the
 * pair and row length are possible, then copies, dequantizes, quantizes, or does both through a
 * float buffer. The caller owns source, destination and the importance vector, and the destination
 * must already be large enough for the converted rows.
 */
#include "model_io/tensor_conversion.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/base/log.h"
#include "core/tensor/weight_types.h"
#include "ggml.h"

namespace {

// Blocks of 16: all loads of a block happen before its stores, and a block's stores land on bytes
// the previous blocks have read, so narrowing in place stays correct while the loops vectorise.
template <typename Wide, typename Narrow>
void narrow(const Wide* src, Narrow* dst, int64_t n) {
    constexpr int64_t kBlock = 16;
    int64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        Wide block[kBlock];
        std::memcpy(block, src + i, sizeof block);
        Narrow out[kBlock];
        for (int64_t j = 0; j < kBlock; ++j) {
            out[j] = static_cast<Narrow>(block[j]);
        }
        std::memcpy(dst + i, out, sizeof out);
    }
    // The tail of fewer than 16 values goes one at a time, still loading before storing. With n =
    // 35, two blocks cover 32 values and this loop handles the last 3.
    for (; i < n; ++i) {
        Wide v;
        std::memcpy(&v, src + i, sizeof v);
        const Narrow o = static_cast<Narrow>(v);
        std::memcpy(dst + i, &o, sizeof o);
    }
}

std::string no_dequantization(ggml_type type) {
    return tavrin_format("type %s unsupported for integer quantization: no dequantization available",
                         tavrin_ggml_type_name(type));
}

// Rows of floats into dst_type (anything can_quantize_to accepts but F32).
void quantize_rows(const float* src, void* dst, ggml_type dst_type, int64_t nrows, int64_t n_per_row,
                   std::vector<float>& imatrix) {
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(src, static_cast<ggml_fp16_t*>(dst), nrows * n_per_row);
        return;
    }
    // Resizing fills only added entries with 1, which weights those columns equally; entries
    // already in the caller's vector keep their values across calls.
    imatrix.resize(static_cast<size_t>(n_per_row), 1.0f);
    ggml_quantize_chunk(dst_type, src, dst, 0, nrows, n_per_row, imatrix.data());
}

}  // namespace

void convert_f64_to_f32(const double* src, float* dst, int64_t n) {
    narrow(src, dst, n);
}

// Values outside the 32-bit range wrap rather than saturate: 4294967301 (2^32 + 5) becomes 5.
void convert_i64_to_i32(const int64_t* src, int32_t* dst, int64_t n) {
    // Two's complement: the cast keeps the low 32 bits.
    narrow(src, dst, n);
}

bool can_quantize_to(ggml_type type) {
    return weight_type_is_choosable(type);
}

// The reason is written only on refusal and may be null. Validity is tested first because the
// later steps look up traits and names by type.
bool can_convert_tensor_type(ggml_type src_type, ggml_type dst_type, int64_t n_per_row, std::string* reason) {
    auto refuse = [reason](std::string why) {
        if (reason != nullptr) {
            *reason = std::move(why);
        }
        return false;
    };
    if (!tavrin_ggml_type_is_valid(src_type) || !tavrin_ggml_type_is_valid(dst_type)) {
        return refuse("invalid tensor type");
    }
    // Equal types pass before the row-length test, since they need neither a dequantizer nor a
    // quantizer.
    if (src_type == dst_type) {
        return true;
    }
    if (src_type != GGML_TYPE_F32 && tavrin_ggml_type_to_float(src_type) == nullptr) {
        return refuse(no_dequantization(src_type));
    }
    if (!can_quantize_to(dst_type)) {
        return refuse(tavrin_format("no conversion into type %s", tavrin_ggml_type_name(dst_type)));
    }
    const int64_t block = tavrin_ggml_blck_size(dst_type);
    // Blocks never span rows, so each row must fill whole ones: with 32-value blocks, 64 passes
    // and 100 is refused (remainder 4). Zero passes.
    if (n_per_row < 0 || n_per_row % block != 0) {
        return refuse(tavrin_format("row of %lld values is not a whole number of %s blocks (%lld)",
                                    static_cast<long long>(n_per_row), tavrin_ggml_type_name(dst_type),
                                    static_cast<long long>(block)));
    }
    return true;
}

void convert_tensor_type_for_load(const void* src, ggml_type src_type, void* dst, ggml_type dst_type, int64_t nrows,
                                  int64_t n_per_row, std::vector<float>& imatrix) {
    std::string reason;
    // Throws before anything is written to dst.
    if (!can_convert_tensor_type(src_type, dst_type, n_per_row, &reason)) {
        throw std::runtime_error(reason);
    }
    // Also keeps the division by n_per_row below from dividing by zero.
    if (nrows <= 0 || n_per_row <= 0) {
        return;  // nothing to convert (a zero-sized dimension)
    }
    const int64_t count = nrows * n_per_row;
    if (src_type == dst_type) {
        std::memcpy(dst, src,
                    static_cast<size_t>(count / tavrin_ggml_blck_size(src_type)) * tavrin_ggml_type_size(src_type));
        return;
    }
    if (src_type == GGML_TYPE_F32) {
        quantize_rows(static_cast<const float*>(src), dst, dst_type, nrows, n_per_row, imatrix);
        return;
    }
    const tavrin_to_float_t to_float = tavrin_ggml_type_to_float(src_type);
    if (dst_type == GGML_TYPE_F32) {
        to_float(src, static_cast<float*>(dst), count);
        return;
    }
    // Dequantise and quantise again a few rows at a time, so the floats stay in cache instead of
    // making a float copy of the whole weight.
    constexpr int64_t kChunkValues = 1 << 16;
    // Rows of 4096 values give 16 per chunk, so 40 rows run as 16, 16 and 8. A row longer than
    // 65536 values would give 0, and the minimum of 1 keeps the loop advancing.
    const int64_t chunk_rows = std::max<int64_t>(1, kChunkValues / n_per_row);
    // One buffer per thread, reused between calls, so concurrent conversions don't share it.
    thread_local std::vector<float> floats;
    floats.resize(static_cast<size_t>(std::min(nrows, chunk_rows) * n_per_row));
    // Strides are in bytes and count whole blocks, because a quantized value has no byte size of
    // its own.
    const size_t src_row =
        static_cast<size_t>(n_per_row / tavrin_ggml_blck_size(src_type)) * tavrin_ggml_type_size(src_type);
    const size_t dst_row =
        static_cast<size_t>(n_per_row / tavrin_ggml_blck_size(dst_type)) * tavrin_ggml_type_size(dst_type);
    for (int64_t row = 0; row < nrows; row += chunk_rows) {
        const int64_t rows = std::min(chunk_rows, nrows - row);
        to_float(static_cast<const char*>(src) + row * src_row, floats.data(), rows * n_per_row);
        quantize_rows(floats.data(), static_cast<char*>(dst) + row * dst_row, dst_type, rows, n_per_row, imatrix);
    }
}
