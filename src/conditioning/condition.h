// The conditioning record every conditioner fills: the text encoder's context, the pooled vector
// and the per-family extras. A default-constructed record is the empty condition, which
// conditioners also return on failure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/diffusion/condition_image_layout.h"

struct TavrinCondition {
    tavrin::Tensor<float> c_crossattn;  // [hidden, tokens(, 1)]
    tavrin::Tensor<float> c_vector;     // pooled vector or mask
    tavrin::Tensor<float> c_concat;
    tavrin::Tensor<int> t5_ids;
    tavrin::Tensor<float> t5_weights;
    tavrin::Tensor<int> input_ids;
    tavrin::Tensor<int> input_pos;
    tavrin::Tensor<int> token_types;
    tavrin::Tensor<int> aux_ids;
    tavrin::Tensor<int> frame_indices;  // MiniMax-H3: the video frame of each keyframe (0: the first)
    std::optional<ConditionImageLayout> image_layout;
    std::vector<std::pair<int, tavrin::Tensor<float>>> image_embeds;  // (sequence position, embedding)
    std::vector<tavrin::Tensor<float>> ref_latents;
    std::vector<tavrin::Tensor<float>> conditions;
    std::vector<std::array<int32_t, 3>> reference_blocks;
    std::vector<tavrin::Tensor<float>> extra_c_crossattns;

    // True when no tensor holds elements. Lists may hold empty tensors; image_layout and
    // reference_blocks carry no conditioning of their own and are not consulted.
    bool empty() const {
        if (!c_crossattn.empty() || !c_vector.empty() || !c_concat.empty() || !t5_ids.empty() || !t5_weights.empty() ||
            !input_ids.empty() || !input_pos.empty() || !token_types.empty() || !aux_ids.empty() ||
            !frame_indices.empty()) {
            return false;
        }
        for (const auto& entry : image_embeds) {
            if (!entry.second.empty()) {
                return false;
            }
        }
        for (const auto* list : {&ref_latents, &conditions, &extra_c_crossattns}) {
            for (const auto& t : *list) {
                if (!t.empty()) {
                    return false;
                }
            }
        }
        return true;
    }
};
