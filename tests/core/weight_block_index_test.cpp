/*
 * Checks two readers of the block number inside a dotted weight name.
 * layer_split_tensor_block_index looks for its own prefixes and returns -1 when none gives a
 * number, while read_weight_block_index takes the prefix from the caller and reports found, index
 * and error separately.
 */
#include "core/graph/weight_block_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(WeightBlockIndex, BlockNumberOfAWeightName) {
    // The digits must fill their segment up to a dot or the end of the name, so blocks.5 counts
    // and blocks.5x does not. A number too large for int gives -1, and so do transformer_blocks
    // nested in input_blocks or middle_block.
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

TEST(WeightBlockIndex, BoundedReaderOfTheProbes) {
    struct Case {
        std::string name, prefix;
        bool found;
        int index;
        bool error;
    };
    // Here 7x reads as 7, unlike in the test above. 1023 is accepted, but for 1024 found stays
    // true while index is 0 and error is set. An empty prefix finds nothing.
    const std::vector<Case> cases = {
        {"model.diffusion_model.transformer_blocks.59.attn.to_q.weight", "transformer_blocks.", true, 59, false},
        {"transformer_blocks.0.img_mod.1.weight", "transformer_blocks.", true, 0, false},
        {"transformer_blocks.x.w", "transformer_blocks.", true, 0, false},  // atoi: no digits read as 0
        {"transformer_blocks.7x.w", "transformer_blocks.", true, 7, false},
        {"transformer_blocks.1023.w", "transformer_blocks.", true, 1023, false},
        {"transformer_blocks.1024.w", "transformer_blocks.", true, 0, true},
        {"transformer_blocks.99999999999999999999999.w", "transformer_blocks.", true, 0, true},
        {"single_transformer_blocks.3.w", "transformer_blocks.", false, 0, false},  // not at a segment
        {"img_in.weight", "transformer_blocks.", false, 0, false},
        {"layers.4.attention.qkv.weight", "", false, 0, false},
    };
    for (const Case& c : cases) {
        const tavrin::WeightBlockIndex r = tavrin::read_weight_block_index(c.name, c.prefix);
        EXPECT_EQ(r.found, c.found) << c.name;
        EXPECT_EQ(r.index, c.index) << c.name;
        EXPECT_EQ(!r.error.empty(), c.error) << c.name;
        if (c.error) {
            EXPECT_NE(r.error.find(c.name), std::string::npos) << r.error;
        }
    }
}
