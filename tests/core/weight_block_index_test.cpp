#include "core/graph/weight_block_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(WeightBlockIndex, BlockNumberOfAWeightName) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"model.diffusion_model.transformer_blocks.12.attn.qkv.weight", 12},
        {"double_blocks.3.img_mlp.0.weight", 3},
        {"model.layers.7.mlp", 7},
        {"input_blocks.1.1.transformer_blocks.0.attn1", -1},
        {"model.diffusion_model.middle_block.1.transformer_blocks.0", -1},
        {"blocks.x.weight", -1},
        {"myblocks.4.w", -1},
        {"blocks.5", 5},
        {"blocks.5x.w", -1},
        {"blocks.x.layers.2.w", 2},  // "blocks." fails, a later prefix still counts
        {"blocks.99999999999999999999.w", -1},
        {"", -1},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(tavrin::layer_split_tensor_block_index(name), want) << name;
}
