// The block number in a weight name, by which a model's layers are spread over several devices.
#pragma once

#include <string>

namespace tavrin {

// The block number in a weight name ("...transformer_blocks.12..." -> 12), or -1. UNet layer
// names (input_blocks., down_blocks., ...) are never split by block and give -1.
int layer_split_tensor_block_index(const std::string& name);

}  // namespace tavrin
