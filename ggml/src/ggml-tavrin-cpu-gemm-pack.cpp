// Packing of the blocked CPU product's panels and slivers (ggml-tavrin-cpu-gemm-internal.h): rows of
// any weight type transposed into [k][width] blocks of F32, by register transpositions where the
// instruction family has them (one-byte floats by a gather from their 256-entry table).
#include <cstring>

#include "ggml-tavrin-cpu-gemm-internal.h"

namespace tavrin_gemm {

// ---------------------------------------------------------------------------------------------
// Packing

// dst[k][width] = rows[i][k0 + k] for i < count, zero for count <= i < width; rows are of the
// weight type and converted to F32 on the way.
void pack_rows_transposed_generic(float* dst, int width, int count, const void* const* rows, RowToF32 convert,
                                  ggml_type type, int64_t k0, int64_t kc, float* tmp) {
    const size_t offset = row_bytes(type, k0);
    for (int i = 0; i < count; ++i) {
        const char* src = (const char*)rows[i] + offset;
        const float* f;
        if (convert == row_f32) {
            f = (const float*)src;
        } else {
            convert(src, tmp, kc);
            f = tmp;
        }
        float* d = dst + i;
        for (int64_t k = 0; k < kc; ++k) {
            d[k * width] = f[k];
        }
    }
    if (count < width) {
        for (int64_t k = 0; k < kc; ++k) {
            std::memset(dst + k * width + count, 0, (size_t)(width - count) * sizeof(float));
        }
    }
}

#if TAVRIN_GEMM_X86
// The last kc - kfull (fewer than a vector's) values of each row, converted one row at a time:
// the tail of the register transpositions below.
void pack_tail_rows(float* dst, int width, int count, const void* const* rows, ggml_type type, int64_t k0,
                    int64_t kfull, int64_t kc) {
    if (kfull >= kc) {
        return;
    }
    float tmp[16];
    const int64_t rest = kc - kfull;
    for (int i = 0; i < width; ++i) {
        float* d = dst + kfull * width + i;
        if (i < count) {
            const char* src = (const char*)rows[i] + row_bytes(type, k0 + kfull);
            row_converter(type, TAVRIN_CPU_ISA_SCALAR)(src, tmp, rest);
            for (int64_t k = 0; k < rest; ++k) {
                d[k * width] = tmp[k];
            }
        } else {
            for (int64_t k = 0; k < rest; ++k) {
                d[k * width] = 0.0f;
            }
        }
    }
}

// 16 values of a row from element k, widened to F32.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,f16c"))) inline __m512 load16(const void* row, int64_t k,
                                                                                        ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return _mm512_loadu_ps((const float*)row + k);
    }
    if (type == GGML_TYPE_Q8_0) {
        // Half a block: k is a multiple of 16 here.
        const char* blk = (const char*)row + (k / kQ8Block) * sizeof(BlockQ8);
        uint16_t d;
        std::memcpy(&d, blk, sizeof(d));
        const __m128i q = _mm_loadu_si128((const __m128i*)(blk + 2 + k % kQ8Block));
        return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), _mm512_set1_ps(_cvtsh_ss(d)));
    }
    if (const float* table = fp8_table(type)) {
        const __m128i q = _mm_loadu_si128((const __m128i*)((const uint8_t*)row + k));
        return _mm512_i32gather_ps(_mm512_cvtepu8_epi32(q), table, 4);
    }
    const __m256i h = _mm256_loadu_si256((const __m256i*)((const uint16_t*)row + k));
    if (type == GGML_TYPE_F16) {
        return _mm512_cvtph_ps(h);
    }
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// The same transposition, 16 rows by 16 values at a time through registers.
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,f16c"))) void pack_rows_transposed_avx512(
    float* dst, int width, int count, const void* const* rows, ggml_type type, int64_t k0, int64_t kc) {
    const int64_t kfull = kc & ~(int64_t)15;
    for (int i0 = 0; i0 < width; i0 += 16) {
        const int lanes = std::min(16, width - i0);
        const __mmask16 mask = (__mmask16)((1u << lanes) - 1u);
        for (int64_t k = 0; k < kfull; k += 16) {
            __m512 r[16];
            for (int i = 0; i < 16; ++i) {
                r[i] = i0 + i < count ? load16(rows[i0 + i], k0 + k, type) : _mm512_setzero_ps();
            }
            __m512 t[16], u[16];
            for (int i = 0; i < 8; ++i) {
                t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
            }
            for (int g = 0; g < 4; ++g) {
                u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
                u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
                u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
                u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
            }
            // u[4g + c] holds, in 128-bit lane l, value 4l + c of rows 4g..4g+3.
            for (int c = 0; c < 4; ++c) {
                const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
                const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
                const __m512 w0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
                const __m512 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
                float* d = dst + (k + c) * width + i0;
                _mm512_mask_storeu_ps(d, mask, _mm512_shuffle_f32x4(v0, w0, 0x88));
                _mm512_mask_storeu_ps(d + 4 * width, mask, _mm512_shuffle_f32x4(v1, w1, 0x88));
                _mm512_mask_storeu_ps(d + 8 * width, mask, _mm512_shuffle_f32x4(v0, w0, 0xDD));
                _mm512_mask_storeu_ps(d + 12 * width, mask, _mm512_shuffle_f32x4(v1, w1, 0xDD));
            }
        }
    }
    pack_tail_rows(dst, width, count, rows, type, k0, kfull, kc);
}

// 8 values of a row from element k, widened to F32 (k a multiple of 8).
__attribute__((target("avx2,f16c"))) inline __m256 load8_row(const void* row, int64_t k, ggml_type type) {
    if (type == GGML_TYPE_F32) {
        return _mm256_loadu_ps((const float*)row + k);
    }
    if (type == GGML_TYPE_Q8_0) {
        const char* blk = (const char*)row + (k / kQ8Block) * sizeof(BlockQ8);
        uint16_t d;
        std::memcpy(&d, blk, sizeof(d));
        const __m128i q = _mm_loadl_epi64((const __m128i*)(blk + 2 + k % kQ8Block));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), _mm256_set1_ps(_cvtsh_ss(d)));
    }
    if (const float* table = fp8_table(type)) {
        const __m128i q = _mm_loadl_epi64((const __m128i*)((const uint8_t*)row + k));
        return _mm256_i32gather_ps(table, _mm256_cvtepu8_epi32(q), 4);
    }
    const __m128i h = _mm_loadu_si128((const __m128i*)((const uint16_t*)row + k));
    if (type == GGML_TYPE_F16) {
        return _mm256_cvtph_ps(h);
    }
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// col[c] = value c of rows r[0..7].
__attribute__((target("avx2"), always_inline)) inline void transpose8x8(const __m256 (&r)[8], __m256 (&col)[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 2; ++g) {
        u[4 * g] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
    }
    // u[c] holds value c (low 128 bits) and c + 4 (high) of rows 0..3; u[4 + c] of rows 4..7.
    for (int c = 0; c < 4; ++c) {
        col[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
        col[c + 4] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
    }
}

// The transposition for widths that are multiples of 8, 8 rows by 8 values at a time through
// registers.
__attribute__((target("avx2,f16c"))) void pack_rows_transposed_avx2(float* dst, int width, int count,
                                                                    const void* const* rows, ggml_type type, int64_t k0,
                                                                    int64_t kc) {
    const int64_t kfull = kc & ~(int64_t)7;
    for (int i0 = 0; i0 < width; i0 += 8) {
        for (int64_t k = 0; k < kfull; k += 8) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = i0 + i < count ? load8_row(rows[i0 + i], k0 + k, type) : _mm256_setzero_ps();
            }
            __m256 col[8];
            transpose8x8(r, col);
            float* d = dst + k * width + i0;
            for (int c = 0; c < 8; ++c) {
                _mm256_storeu_ps(d + c * width, col[c]);
            }
        }
    }
    pack_tail_rows(dst, width, count, rows, type, k0, kfull, kc);
}
// The transposition for the AVX2 panels (width 6): 8 values of each row through an 8x8 register
// transposition whose first 6 lanes are the 6 rows; the 8 k of a step are 48 consecutive floats,
// each written as 8 and overlapped by the next (the last one as 4 + 2, inside the step).
__attribute__((target("avx2,f16c"))) void pack_rows_transposed_avx2_w6(float* dst, int count, const void* const* rows,
                                                                       ggml_type type, int64_t k0, int64_t kc) {
    constexpr int kWidth = 6;
    const int64_t kfull = kc & ~(int64_t)7;
    for (int64_t k = 0; k < kfull; k += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = i < count && i < kWidth ? load8_row(rows[i], k0 + k, type) : _mm256_setzero_ps();
        }
        __m256 col[8];
        transpose8x8(r, col);
        float* d = dst + k * kWidth;
        for (int c = 0; c < 7; ++c) {
            _mm256_storeu_ps(d + c * kWidth, col[c]);
        }
        _mm_storeu_ps(d + 7 * kWidth, _mm256_castps256_ps128(col[7]));
        _mm_storel_pi((__m64*)(d + 7 * kWidth + 4), _mm256_extractf128_ps(col[7], 1));
    }
    pack_tail_rows(dst, kWidth, count, rows, type, k0, kfull, kc);
}

#endif

void pack_rows_transposed(float* dst, int width, int count, const void* const* rows, const RowSource& src, int64_t k0,
                          int64_t kc, float* tmp) {
#if TAVRIN_GEMM_X86
    if (src.avx512) {
        pack_rows_transposed_avx512(dst, width, count, rows, src.type, k0, kc);
        return;
    }
    if (src.avx2 && width % 8 == 0) {
        pack_rows_transposed_avx2(dst, width, count, rows, src.type, k0, kc);
        return;
    }
    if (src.avx2 && width == 6) {
        pack_rows_transposed_avx2_w6(dst, count, rows, src.type, k0, kc);
        return;
    }
#endif
    pack_rows_transposed_generic(dst, width, count, rows, src.convert, src.type, k0, kc, tmp);
}

PackBuffers& thread_buffers() {
    static thread_local PackBuffers buffers;
    return buffers;
}

RowSource row_source(ggml_type type, tavrin_cpu_isa isa) {
    const bool known = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 ||
                       type == GGML_TYPE_Q8_0 || fp8_table(type) != nullptr;
    return {type, row_converter(type, isa), isa == TAVRIN_CPU_ISA_AVX512, known && isa == TAVRIN_CPU_ISA_AVX2};
}

}  // namespace tavrin_gemm
