// The block number in a weight name, by which a model's layers are spread over several devices.
#pragma once

#include <string>

namespace tavrin {

// The block number in a weight name ("...transformer_blocks.12..." -> 12), or -1. UNet layer
// names (input_blocks., down_blocks., ...) are never split by block and give -1.
int layer_split_tensor_block_index(const std::string& name);

// The probes of the DiT families count blocks by the number right after a prefix such as
// "transformer_blocks."; no published network comes near this many, and each counted block is
// memory to allocate, so an index at or above it is refused rather than trusted.
inline constexpr int kMaxWeightBlockIndex = 1024;

struct WeightBlockIndex {
    bool found = false;  // `prefix` occurs at the start of the name or after a '.'
    int index = 0;       // the leading digits after the prefix, read as atoi reads them (none: 0)
    std::string error;   // set, naming the weight, when the index is kMaxWeightBlockIndex or more
};

// The block number after the first segment-aligned `prefix` in `name` ("x.transformer_blocks.12.w"
// with "transformer_blocks." gives 12), bounded by kMaxWeightBlockIndex without overflowing.
WeightBlockIndex read_weight_block_index(const std::string& name, const std::string& prefix);

}  // namespace tavrin
