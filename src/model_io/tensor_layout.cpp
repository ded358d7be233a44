/*
 * Decides from names and shapes which weight records hold their elements in another order than the
 * network reads, and later moves the bytes into that order. The marking step sets `layout` on a
 * converted record, or edits `ne` where a reshape is enough, and touches no data. At load time
 * can_restore_layout tells whether a marked record can be moved in its type, and restore_layout
 * repeats that check before it copies from src to a separate dst. Splitting a fused value/gate
 * weight works on the record alone, as two byte ranges of one file. No state is kept between
 * calls: the mark in the record links the two phases.
 */
#include "model_io/tensor_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/util.h"
#include "model_version/model_version_traits.h"
#include "name_conversion/name_conversion.h"

namespace {

// The "_bias" sibling settles the matter, because the name suffixes and three dimensions also fit
// experts that are already stored in the wanted order. The sibling is looked up under the stored
// name, not the converted one.
bool is_transformers_gpt_oss_expert(const std::string& stored_name,
                                    const OrderedMap<std::string, TensorStorage>& file_records, int n_dims) {
    if (n_dims != 3) {
        return false;
    }
    if (!tavrin::ends_with(stored_name, "mlp.experts.gate_up_proj") &&
        !tavrin::ends_with(stored_name, "mlp.experts.down_proj")) {
        return false;
    }
    return file_records.contains(stored_name + "_bias");
}

// [inner, outer] -> [outer, inner] in tiles, so that neither side is walked a whole column at a
// time.
template <typename T>
void transpose_matrix(const T* src, T* dst, int64_t inner, int64_t outer) {
    // Small tiles keep the reads and the strided writes close together in memory. std::min cuts
    // the last tile when an extent is no multiple of 32: with inner 40 the tiles cover i from 0 to
    // 31 and from 32 to 39.
    constexpr int64_t kTile = 32;
    for (int64_t j0 = 0; j0 < outer; j0 += kTile) {
        const int64_t j1 = std::min(outer, j0 + kTile);
        for (int64_t i0 = 0; i0 < inner; i0 += kTile) {
            const int64_t i1 = std::min(inner, i0 + kTile);
            for (int64_t j = j0; j < j1; ++j) {
                for (int64_t i = i0; i < i1; ++i) {
                    // Source rows are `inner` long, destination rows `outer` long. With inner 3
                    // and outer 2, element i = 0, j = 1 goes from src[3] to dst[1], and i = 2, j =
                    // 0 from src[2] to dst[4].
                    dst[i * outer + j] = src[j * inner + i];
                }
            }
        }
    }
}

// The converted name narrows the candidates to a few modulation layers;
// diffusers_modulation_halves_swapped then decides from the stored name and the layer's output and
// input widths.
bool is_diffusers_scale_shift(const std::string& stored_name,
                              const OrderedMap<std::string, TensorStorage>& file_records,
                              const TensorStorage& converted) {
    const bool moved_into_modulation =
        tavrin::ends_with(converted.name, "final_layer.adaLN_modulation.1.weight") ||
        tavrin::ends_with(converted.name, "final_layer.image.adaLN_modulation.1.weight") ||
        tavrin::ends_with(converted.name, "final_layer.adaLN_modulation.1.bias") ||
        tavrin::ends_with(converted.name, "context_block.adaLN_modulation.1.weight") ||
        tavrin::ends_with(converted.name, "context_block.adaLN_modulation.1.bias");
    if (!moved_into_modulation || converted.n_dims < 1 || converted.n_dims > 2) {
        return false;
    }
    // The layer's input width: the weight's inner extent, also for its bias.
    int64_t hidden = 0;
    if (converted.n_dims == 2) {
        hidden = converted.ne[0];
    } else if (tavrin::ends_with(stored_name, ".bias")) {
        // Dropping four characters removes "bias" but keeps the dot, so "norm_out.linear.bias"
        // looks up "norm_out.linear.weight". Without that weight the width is passed on as 0.
        auto weight = file_records.find(stored_name.substr(0, stored_name.size() - 4) + "weight");
        hidden = weight != file_records.end() ? weight->second.ne[0] : 0;
    }
    // The output width is a weight's outer extent and a bias's sole extent, so weight and bias of
    // one layer are judged by the same numbers when both are in the file.
    const int64_t out = converted.n_dims == 2 ? converted.ne[1] : converted.ne[0];
    return diffusers_modulation_halves_swapped(stored_name, out, hidden);
}

bool is_diffusers_krea2_modulation(const std::string& stored_name, const TensorStorage& converted) {
    return tavrin::ends_with(stored_name, ".scale_shift_table") && tavrin::ends_with(converted.name, ".mod.lin") &&
           converted.n_dims == 2 && converted.ne[1] == 6;
}

// The rotary row order of a stored query/key projection of an LLM text encoder, or as_stored when the
// name does not tell it.
LLMRotaryRows stored_rotary_rows(const std::string& stored_name) {
    if (!stored_name.starts_with("text_encoders.llm.")) {
        return LLMRotaryRows::as_stored;
    }
    // The view points into stored_name and copies nothing. "text_encoders.llm.blk.0.attn_q.weight"
    // leaves "blk.0.attn_q.weight".
    const std::string_view rest = std::string_view(stored_name).substr(std::string("text_encoders.llm.").size());
    const bool transformers_vlm = rest.starts_with("model.language_model.layers.") ||
                                  rest.starts_with("language_model.model.layers.") ||
                                  rest.starts_with("language_model.layers.");
    // Rotary embedding turns queries and keys, so their projections are the ones whose row order
    // matters here; value and output projections stay as stored.
    if (transformers_vlm &&
        (rest.ends_with(".self_attn.q_proj.weight") || rest.ends_with(".self_attn.k_proj.weight"))) {
        return LLMRotaryRows::halves;
    }
    if (rest.starts_with("blk.") && (rest.ends_with(".attn_q.weight") || rest.ends_with(".attn_k.weight"))) {
        return LLMRotaryRows::adjacent_pairs;
    }
    return LLMRotaryRows::as_stored;
}

// diffusers' MiniMax-H3 feed-forward input ("ff.net.0.proj", value rows then gate rows) moved by the
// name conversion onto the network's "mlp.fc1" (gate rows first).
bool is_diffusers_value_gate_input(const std::string& stored_name, const TensorStorage& converted,
                                   TavrinVersion version) {
    if (version_traits(version).diffusion_names != DiffusionNames::minimax_h3) {
        return false;
    }
    // The bias has to follow the weight: a bias value belongs to the output row of the same index,
    // so moving one without the other would add offsets to the wrong rows.
    const bool weight = tavrin::ends_with(stored_name, ".ff.net.0.proj.weight") &&
                        tavrin::ends_with(converted.name, ".mlp.fc1.weight") && converted.n_dims == 2;
    const bool bias = tavrin::ends_with(stored_name, ".ff.net.0.proj.bias") &&
                      tavrin::ends_with(converted.name, ".mlp.fc1.bias") && converted.n_dims == 1;
    return weight || bias;
}

}  // namespace

// Runs the version-independent rules first and adds its own while no mark is set, because a record
// has room for one layout and a later mark would replace the earlier one.
void mark_stored_layout(const std::string& stored_name, const OrderedMap<std::string, TensorStorage>& file_records,
                        TensorStorage& converted, TavrinVersion version) {
    mark_stored_layout(stored_name, file_records, converted);
    if (converted.layout != LAYOUT_AS_STORED) {
        return;
    }
    if (is_diffusers_value_gate_input(stored_name, converted, version)) {
        converted.layout = LAYOUT_SWAP_HALVES;
        return;
    }
    const LLMRotaryRows reads = version_traits(version).llm_rotary_rows;
    const LLMRotaryRows stored = stored_rotary_rows(stored_name);
    // Acts when both orders are known, differ, and the rows divide into whole heads. 4096 rows
    // make 32 heads of 128 and are marked; 4000 rows leave a remainder of 32 and are not.
    if (reads == LLMRotaryRows::as_stored || stored == LLMRotaryRows::as_stored || reads == stored ||
        converted.n_dims != 2 || converted.ne[1] <= 0 || converted.ne[1] % kRotaryRowsHeadWidth != 0) {
        return;
    }
    // `ne` stays as it is, since rows change places only within their head.
    converted.layout = stored == LLMRotaryRows::halves ? LAYOUT_ROTARY_HALVES_TO_PAIRS : LAYOUT_ROTARY_PAIRS_TO_HALVES;
}

// The early return makes a repeated call harmless for swapped experts: without it, a second pass
// would exchange the two extents back while the mark stayed.
void mark_stored_layout(const std::string& stored_name, const OrderedMap<std::string, TensorStorage>& file_records,
                        TensorStorage& converted) {
    if (converted.layout != LAYOUT_AS_STORED) {
        return;
    }
    if (is_diffusers_krea2_modulation(stored_name, converted)) {
        // The product must be taken before ne[1] is reset. A table [64, 6] becomes a vector of 384
        // values with the same byte count. n_dims is 1 afterwards, so the record no longer matches
        // if it comes through again.
        converted.ne[0] *= converted.ne[1];
        converted.ne[1] = 1;
        converted.n_dims = 1;
        return;
    }
    if (is_transformers_gpt_oss_expert(stored_name, file_records, converted.n_dims)) {
        converted.layout = LAYOUT_SWAP_INNER_AXES;
        // From here on `ne` gives the shape after loading: [out, in, E] becomes [in, out, E].
        // restore_layout relies on this when it passes ne[1] as the file's inner extent.
        std::swap(converted.ne[0], converted.ne[1]);
    } else if (is_diffusers_scale_shift(stored_name, file_records, converted)) {
        // Both halves have the same shape, so the extents need no change.
        converted.layout = LAYOUT_SWAP_HALVES;
    }
}

// Makes two records out of one without reading data. The checks come before the first write, so a
// false return leaves `converted` and `gate` untouched.
bool split_value_gate(const std::string& stored_name, TensorStorage& converted, TensorStorage& gate) {
    static constexpr const char* kStored[] = {"ff.net.0.proj.weight", "ff.net.0.proj.bias",
                                              "ff_context.net.0.proj.weight", "ff_context.net.0.proj.bias"};
    const bool stored = std::any_of(std::begin(kStored), std::end(kStored),
                                    [&](const char* s) { return tavrin::ends_with(stored_name, s); });
    // The position is kept for the renaming below, which works on a copy of this same name.
    const size_t at = converted.name.rfind(".up_proj.");
    if (!stored || at == std::string::npos || converted.layout != LAYOUT_AS_STORED) {
        return false;
    }
    // Scaled encodings keep one scale per stored record, which the halves could not share.
    const bool plain_bytes = (converted.encoding == ENCODING_PLAIN || converted.is_wide()) && !converted.convrot &&
                             converted.storage_key.empty() && converted.zip_entry_index < 0;
    // This is -1 for a record without dimensions; whole_rows is false then, and the test below
    // stops before it indexes ne.
    const int outer = converted.n_dims - 1;
    // With two dimensions the cut falls between rows. With one it falls inside the single row,
    // which needs a type with one element per block.
    const bool whole_rows =
        converted.n_dims == 2 || (converted.n_dims == 1 && tavrin_ggml_blck_size(converted.type) == 1);
    if (!plain_bytes || !whole_rows || converted.ne[outer] <= 0 || converted.ne[outer] % 2 != 0) {
        return false;
    }
    // Taken before the extent is halved, and from the stored size, so 64-bit data counts 8 bytes
    // per element. An F32 weight [4, 6] has 96 bytes: the value half keeps its offset with shape
    // [4, 3], the gate half gets the same shape at offset + 48.
    const uint64_t half_bytes = converted.stored_nbytes() / 2;
    converted.ne[outer] /= 2;
    // Copying after the halving gives the gate the half shape along with the type, encoding and
    // file; name and offset are then the two differences.
    gate = converted;
    gate.name.replace(at, std::string(".up_proj.").size(), ".gate_proj.");
    gate.offset += half_bytes;
    return true;
}

bool can_restore_layout(const TensorStorage& ts, std::string* reason) {
    if (ts.layout == LAYOUT_AS_STORED) {
        return true;
    }
    if (ts.layout == LAYOUT_SWAP_HALVES) {
        // Halves of whole rows move as bytes in any type; a one-dimensional record needs whole
        // elements in each half.
        const int outer = ts.n_dims >= 2 ? ts.n_dims - 1 : 0;
        // For int4, ne[0] counts 4-bit values, so the halves of a one-dimensional record of 6
        // would meet in the middle of a byte.
        const bool whole = ts.n_dims >= 2 || (tavrin_ggml_blck_size(ts.type) == 1 && !ts.is_int4_tensorwise());
        if (ts.n_dims < 1 || ts.ne[outer] % 2 != 0 || !whole) {
            *reason = "its two halves cannot be swapped (odd outer extent or partial blocks)";
            return false;
        }
        return true;
    }
    if (ts.layout == LAYOUT_ROTARY_HALVES_TO_PAIRS || ts.layout == LAYOUT_ROTARY_PAIRS_TO_HALVES) {
        // Whole rows move as bytes in any type.
        if (ts.n_dims != 2 || ts.ne[1] <= 0 || ts.ne[1] % kRotaryRowsHeadWidth != 0) {
            *reason = "its rows are no whole number of " + std::to_string(kRotaryRowsHeadWidth) + "-wide heads";
            return false;
        }
        return true;
    }
    // Transposition is the one layout left at this point, so another value is refused here
    // together with records that lack a second axis.
    if (ts.layout != LAYOUT_SWAP_INNER_AXES || ts.n_dims < 2) {
        *reason = "its stored layout cannot be restored";
        return false;
    }
    // Whole elements move: a block type (quantised, int4) has no element to move on its own.
    if (tavrin_ggml_blck_size(ts.type) != 1 || tavrin_ggml_type_size(ts.type) == 0 || ts.is_int4_tensorwise()) {
        *reason = std::string("it is stored transposed in type ") + tavrin_ggml_type_name(ts.type) +
                  ", whose elements cannot be moved one by one";
        return false;
    }
    return true;
}

bool swap_inner_axes(const void* src, size_t src_bytes, void* dst, size_t dst_bytes, int64_t inner, int64_t outer,
                     int64_t batches, size_t element_size, std::string* reason) {
    uint64_t elements = 0, bytes = 0;
    // Each multiplication is checked because a wrapped product could match small buffers and pass
    // the size comparison below. An extent of 0 gives 0 bytes, which fits two empty buffers and
    // copies nothing.
    if (inner < 0 || outer < 0 || batches < 0 || element_size == 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(inner), static_cast<uint64_t>(outer), &elements) ||
        __builtin_mul_overflow(elements, static_cast<uint64_t>(batches), &elements) ||
        __builtin_mul_overflow(elements, static_cast<uint64_t>(element_size), &bytes)) {
        *reason = "invalid transpose extents";
        return false;
    }
    if (bytes != src_bytes || bytes != dst_bytes) {
        *reason = "transpose of " + std::to_string(inner) + " x " + std::to_string(outer) + " x " +
                  std::to_string(batches) + " elements of " + std::to_string(element_size) + " bytes needs " +
                  std::to_string(bytes) + " bytes, the buffers hold " + std::to_string(src_bytes) + " and " +
                  std::to_string(dst_bytes);
        return false;
    }
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // Buffers that merely touch are accepted. Overlapping ones would have elements overwritten
    // before they are read.
    if (bytes > 0 && s < d + bytes && d < s + bytes) {
        *reason = "transpose buffers overlap";
        return false;
    }
    const size_t matrix = static_cast<size_t>(inner) * static_cast<size_t>(outer);
    for (int64_t b = 0; b < batches; ++b) {
        // Matrices lie back to back in both buffers, so one byte offset serves src and dst. For 3
        // x 2 elements of 2 bytes, batch 1 starts at byte 12.
        const size_t at = static_cast<size_t>(b) * matrix * element_size;
        // Unsigned integers of the element's width carry the bits unchanged, so no float
        // conversion takes place. Other widths, such as 8 bytes, use the same index formula with
        // memcpy and without tiles.
        switch (element_size) {
            case 1:
                transpose_matrix(reinterpret_cast<const uint8_t*>(s + at), reinterpret_cast<uint8_t*>(d + at), inner,
                                 outer);
                break;
            case 2:
                transpose_matrix(reinterpret_cast<const uint16_t*>(s + at), reinterpret_cast<uint16_t*>(d + at), inner,
                                 outer);
                break;
            case 4:
                transpose_matrix(reinterpret_cast<const uint32_t*>(s + at), reinterpret_cast<uint32_t*>(d + at), inner,
                                 outer);
                break;
            default:
                for (int64_t j = 0; j < outer; ++j) {
                    for (int64_t i = 0; i < inner; ++i) {
                        std::memcpy(d + at + (static_cast<size_t>(i) * outer + j) * element_size,
                                    s + at + (static_cast<size_t>(j) * inner + i) * element_size, element_size);
                    }
                }
        }
    }
    return true;
}

// An unmarked record is an error here, not a plain copy, so the caller has to handle
// LAYOUT_AS_STORED itself.
bool restore_layout(const TensorStorage& ts, const void* src, size_t src_bytes, void* dst, size_t dst_bytes,
                    std::string* reason) {
    if (ts.layout == LAYOUT_AS_STORED) {
        *reason = "nothing to restore";
        return false;
    }
    if (!can_restore_layout(ts, reason)) {
        return false;
    }
    if (ts.layout == LAYOUT_SWAP_HALVES) {
        if (src_bytes != dst_bytes || src_bytes % 2 != 0) {
            *reason = "halves of " + std::to_string(src_bytes) + " bytes cannot fill " + std::to_string(dst_bytes);
            return false;
        }
        const auto* s = static_cast<const unsigned char*>(src);
        auto* d = static_cast<unsigned char*>(dst);
        if (src_bytes > 0 && s < d + dst_bytes && d < s + src_bytes) {
            *reason = "swap buffers overlap";
            return false;
        }
        // Of 24 bytes, 12 to 23 land first and 0 to 11 behind them.
        const size_t half = src_bytes / 2;
        std::memcpy(d, s + half, half);
        std::memcpy(d + half, s, half);
        return true;
    }
    if (ts.layout == LAYOUT_ROTARY_HALVES_TO_PAIRS || ts.layout == LAYOUT_ROTARY_PAIRS_TO_HALVES) {
        const auto rows = static_cast<size_t>(ts.ne[1]);
        // The row count comes from the record and the row size from the buffer, so the type's
        // block structure does not matter as long as the bytes divide evenly.
        if (src_bytes != dst_bytes || rows == 0 || src_bytes % rows != 0) {
            *reason = std::to_string(rows) + " rows of " + std::to_string(src_bytes) + " bytes cannot fill " +
                      std::to_string(dst_bytes);
            return false;
        }
        const auto* s = static_cast<const unsigned char*>(src);
        auto* d = static_cast<unsigned char*>(dst);
        if (src_bytes > 0 && s < d + dst_bytes && d < s + src_bytes) {
            *reason = "reorder buffers overlap";
            return false;
        }
        const size_t row = src_bytes / rows;
        const auto head = static_cast<size_t>(kRotaryRowsHeadWidth), half = head / 2;
        const bool to_pairs = ts.layout == LAYOUT_ROTARY_HALVES_TO_PAIRS;
        // can_restore_layout has made `rows` a multiple of the head width, so the last head ends
        // exactly at the last row, and the inner loops write each of its 128 rows once.
        for (size_t h = 0; h < rows; h += head) {
            for (size_t i = 0; i < half; ++i) {
                for (size_t j = 0; j < 2; ++j) {
                    // j picks the partner within pair i. For h = 128, i = 3 and j = 1, halves_row
                    // is 128 + 64 + 3 = 195 and pairs_row is 128 + 6 + 1 = 135; the direction
                    // decides which of them is read and which is written.
                    const size_t halves_row = h + j * half + i, pairs_row = h + 2 * i + j;
                    const size_t from = to_pairs ? halves_row : pairs_row, to = to_pairs ? pairs_row : halves_row;
                    std::memcpy(d + to * row, s + from * row, row);
                }
            }
        }
        return true;
    }
    int64_t batches = 1;
    // The outer extents fold into one count of matrices. They default to 1, so a two-dimensional
    // record gives a single batch.
    for (int i = 2; i < 5; ++i) {
        if (ts.ne[i] < 0 || __builtin_mul_overflow(batches, ts.ne[i], &batches)) {
            *reason = "invalid tensor extents";
            return false;
        }
    }
    // The file's innermost extent is the tensor's second one.
    return swap_inner_axes(src, src_bytes, dst, dst_bytes, ts.ne[1], ts.ne[0], batches, tavrin_ggml_type_size(ts.type),
                           reason);
}
