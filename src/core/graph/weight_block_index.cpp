/*
 * Reads a block number out of a dotted weight name with two rule sets that share one
 * segment-aligned search. The layer-split reader tries a fixed list of prefixes and answers -1
 * when no usable number follows one of them. The probe reader takes the caller's prefix, treats
 * missing digits as 0 and reports an index that is too large through an error text.
 */
#include "core/graph/weight_block_index.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace tavrin {
namespace {

// First occurrence of `word` at the start of name or right after a '.'.
size_t find_at_segment(const std::string& name, const std::string& word) {
    for (size_t pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + 1)) {
        if (pos == 0 || name[pos - 1] == '.') {
            return pos;
        }
    }
    return std::string::npos;
}

}  // namespace

int layer_split_tensor_block_index(const std::string& name) {
    static const char* const kExcluded[] = {"input_blocks.", "output_blocks.", "middle_block.",
                                            "down_blocks.",  "up_blocks.",     "mid_block."};
    for (const char* word : kExcluded) {
        if (find_at_segment(name, word) != std::string::npos) {
            return -1;
        }
    }
    static const char* const kPrefixes[] = {
        "transformer_blocks.", "joint_blocks.", "double_blocks.", "single_blocks.", "blocks.", "block.", "layers."};
    // List order decides between several numbers: "layers.2.blocks.5.w" gives 5, because "blocks."
    // is tried before "layers.".
    for (const char* prefix : kPrefixes) {
        const size_t pos = find_at_segment(name, prefix);
        if (pos == std::string::npos) {
            continue;
        }
        size_t i = pos + std::strlen(prefix);
        const size_t digits_begin = i;
        int64_t value = 0;
        bool overflow = false;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
            value = value * 10 + (name[i] - '0');
            // Clamping to INT_MAX keeps the next multiplication by ten inside int64_t however many
            // digits follow, while the flag remembers that the number is unusable.
            overflow = overflow || value > INT_MAX;
            if (overflow) {
                value = INT_MAX;
            }
            ++i;
        }
        // The digits must end the name or be followed by a dot, so "blocks.3a.w" is passed over
        // and the next prefix is tried.
        if (i == digits_begin || (i < name.size() && name[i] != '.') || overflow) {
            continue;
        }
        return static_cast<int>(value);
    }
    return -1;
}

WeightBlockIndex read_weight_block_index(const std::string& name, const std::string& prefix) {
    WeightBlockIndex out;
    const size_t pos = find_at_segment(name, prefix);
    if (prefix.empty() || pos == std::string::npos) {
        return out;
    }
    out.found = true;
    int64_t value = 0;
    for (size_t i = pos + prefix.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        // Checking after each digit stops the loop early: value is below 1024 before it grows, so
        // it can't exceed 10239. On this path found is true and index stays 0, so callers must
        // look at error first.
        if (value >= kMaxWeightBlockIndex) {
            out.error =
                "the weight " + name + " has a block index of " + std::to_string(kMaxWeightBlockIndex) + " or more";
            return out;
        }
    }
    out.index = static_cast<int>(value);
    return out;
}

}  // namespace tavrin
