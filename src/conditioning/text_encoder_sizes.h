// The sizes of the text encoders a conditioner builds. Published checkpoints use the defaults (the
// CLIP variants' fixed sizes, T5-XXL's width 4096); tests pass reduced records with the same layer
// structure. T5 sizes are read from the weights; `t5_hidden` only sizes the zeros that stand in
// for an absent T5 encoder.
#pragma once

#include <cstdint>
#include <map>

#include "model/te/clip.h"

struct TextEncoderSizes {
    std::map<int, CLIPTextConfig> clip;  // by CLIPTextVariant; absent: the published sizes
    int64_t t5_hidden = 4096;

    CLIPTextConfig clip_config(int variant) const {
        auto it = clip.find(variant);
        return it != clip.end() ? it->second : CLIPTextConfig::for_variant(variant);
    }
};
