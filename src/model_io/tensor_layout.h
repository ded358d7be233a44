// Weights whose file stores their elements in another order than the tensors the models build.
// Name conversion only renames; a record whose data must move as well carries a `TensorLayout`,
// its `ne` describes the tensor after the move, and the loader moves the elements after reading
// (and narrowing) and before any type conversion.
//
// Three layouts exist, and one reshape:
// - transformers' GPT-OSS experts, saved as [E, in, out] where the expert layers read [E, out, in]
//   (torch order), so the last two axes are swapped on load. The fused gate/up weight keeps its
//   alternating gate, up columns: after the swap they are the alternating rows the fused expert
//   layer reads.
// - diffusers' continuous adaptive norms emit (scale, shift) where the original layouts of Flux
//   and SD3 emit (shift, scale): the final layer's modulation (`norm_out.linear`) and the context
//   modulation of SD3's last joint block (two chunks, where the other blocks have six). Their two
//   output halves are swapped on load, as are those of diffusers' MiniMax-H3 feed-forward inputs,
//   stored (value, gate) where the network reads (gate, value).
// - transformers' Mistral 3 text models rotate each head's query/key values as halves, the Mistral
//   Small 3.2 encoder of Flux.2 as adjacent pairs (its original layout); a GGUF file holds adjacent
//   pairs, where the Ministral 3 encoder rotates halves. The rows of each head are reordered on load.
// - diffusers' Krea2 blocks store their six modulation offsets as a table [D, 6] ("scale_shift_table")
//   where the original layout stores one vector [6 D] ("mod.lin"): the same bytes in the same order,
//   so only the record's extents change (no layout step; the data maps in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"
#include "model_version/model_version.h"

// Marks `converted` (the converted record of `stored_name`, a name of `file_records`) when the
// file holds it in a layout of its own: its `layout` is set and its first two extents swapped to
// the shape the data takes after loading. Records of another layout are left alone.
//
// A diffusers Krea2 modulation table ("<block>.scale_shift_table" converted to "<block>.mod.lin",
// two-dimensional with six rows) becomes the one-dimensional record of its D * 6 values; a table of
// another shape is left as it is, for the network to refuse by name.
//
// The diffusers modulations are recognised by the stored name together with the converted one,
// so only records the name conversion moved into the original layout's modulation are swapped.
//
// transformers' GPT-OSS experts are recognised by their names: "mlp.experts.gate_up_proj" or
// "mlp.experts.down_proj" with no ".weight", three-dimensional, beside a "<name>_bias" record of
// the same file (the LLaDA2 checkpoints share the bare names but have no expert biases and store
// [E, out, in] already).
void mark_stored_layout(const std::string& stored_name, const OrderedMap<std::string, TensorStorage>& file_records,
                        TensorStorage& converted);

// The same, with the marks that depend on `version`. MiniMax-H3: diffusers stores each
// feed-forward input ("ff.net.0.proj", converted to "mlp.fc1") as value rows then gate rows, the
// network reads the gate rows first; its two halves are swapped on load (another family's
// "ff.net.0.proj" is left alone). For `version`'s LLM text encoder the rotary rows: its query and key projections
// ("self_attn.q_proj.weight", "self_attn.k_proj.weight" once converted, two-dimensional, a whole
// number of 128-wide heads) are marked to be reordered when the file holds them in the other order
// than the encoder reads (the row's `llm_rotary_rows`: Flux.2's Mistral Small 3.2 rotates adjacent
// pairs, Ernie Image's Ministral 3 halves; other versions read every file as stored). transformers
// saves a Mistral 3 model with each head's rotary pairs as halves and under "language_model."
// ("model.language_model." or "language_model.model."), which no other layout uses; a GGUF file
// ("blk.N.attn_q.weight") holds them adjacent; any other name is taken to be in the encoder's own
// order.
void mark_stored_layout(const std::string& stored_name, const OrderedMap<std::string, TensorStorage>& file_records,
                        TensorStorage& converted, TavrinVersion version);

// The head width of the rotary reorderings.
inline constexpr int64_t kRotaryRowsHeadWidth = 128;

// Ovis's diffusers folders store each double-block SwiGLU input as one weight, value rows then gate
// rows ("ff.net.0.proj", "ff_context.net.0.proj"), where the network reads two ("up_proj",
// "gate_proj"). When `converted` (the converted record of `stored_name`) is such a weight, it is
// narrowed to the value half and `gate` receives the gate half, a record of the same file whose
// bytes start where the value half ends; true then. A record whose halves are not whole rows (an
// odd outer extent, a one-dimensional record in a block type), or that is not plain bytes of its
// own (FP8 or int8/int4 with a scale, a moved layout, a zip entry or pickle storage), is left whole
// and false is returned: the network then finds no gate_proj and refuses the checkpoint naming it.
bool split_value_gate(const std::string& stored_name, TensorStorage& converted, TensorStorage& gate);

// True when the loader can restore the record's layout: a plain record, a transposed one of at
// least two dimensions whose type has one element per block (F32, F16, BF16, FP8, narrowed 64-bit
// values), or one with swapped halves whose halves are whole rows (or whole elements of a
// one-dimensional record). Otherwise false with the reason.
bool can_restore_layout(const TensorStorage& ts, std::string* reason);

// Transposes `batches` matrices: src holds each as [inner, outer] (ggml order, inner fastest),
// dst receives it as [outer, inner]. Both buffers must hold exactly inner * outer * batches
// elements of `element_size` bytes and must not overlap; anything else returns false with the
// reason and touches nothing.
bool swap_inner_axes(const void* src, size_t src_bytes, void* dst, size_t dst_bytes, int64_t inner, int64_t outer,
                     int64_t batches, size_t element_size, std::string* reason);

// Restores the record's layout: src holds its data as stored (in ts.type, after narrowing), dst
// receives it in the order ts.ne describes. False with the reason when can_restore_layout refuses
// or a size does not fit.
bool restore_layout(const TensorStorage& ts, const void* src, size_t src_bytes, void* dst, size_t dst_bytes,
                    std::string* reason);
