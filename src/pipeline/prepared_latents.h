// The per-request record in which both pipelines collect what the input media contribute to
// sampling: the latent to sample, concat and mask latents, references, the CLIP vision output and
// the frame bookkeeping of the video families. The stage that fills it returns it as an optional:
// no value means the stage failed (and said why), so nothing half-built reaches conditioning or
// sampling. Tensors are dimension-0-fastest host tensors; an empty tensor means "none".
#pragma once

#include <cstdint>
#include <vector>

#include "conditioning/reference_inputs.h"
#include "core/tensor/tensor.h"

namespace tavrin::pipeline {

// One MiniMax-H3 reference: what it is and where its latents are.
struct ReferenceSlot {
    int32_t kind = 0;           // 0 image, 1 video, 2 audio clip, 3 video with audio
    int32_t latent_index = -1;  // into ref_latents; -1 for an audio clip
    int32_t audio_index = -1;   // into ref_audio_latents; -1 when there is none
};

// The MiniMax-H3 reference media the conditioner reads (conditioning/reference_inputs.h).
using tavrin::ReferenceMedia;

struct PreparedLatents {
    tavrin::Tensor<float> init_latent;  // the latent to sample (audio packed behind the channels for LTXAV, MiniMax-H3)
    tavrin::Tensor<float> concat_latent;            // image conditioning of the conditioned passes
    tavrin::Tensor<float> uncond_concat_latent;     // of the unconditioned and image-guidance passes (images)
    tavrin::Tensor<float> audio_latent;             // zero audio latent of LTXAV and MiniMax-H3
    tavrin::Tensor<float> video_positions;          // LTX token positions when keyframes are appended
    tavrin::Tensor<float> control_image;            // ControlNet image in pixels (images)
    std::vector<tavrin::Tensor<float>> ref_images;  // reference images in pixels, for the conditioner
    std::vector<tavrin::Tensor<float>> ref_latents;
    std::vector<tavrin::Tensor<float>> ref_audio_latents;
    std::vector<ReferenceSlot> ref_slots;
    std::vector<ReferenceMedia> ref_media;
    std::vector<int> keyframe_frames;    // video frame of each MiniMax-H3 keyframe latent
    tavrin::Tensor<float> denoise_mask;  // 1 generate, 0 keep
    tavrin::Tensor<float> clip_vision_output;
    tavrin::Tensor<float> vace_context;
    tavrin::Tensor<float> audio_embedding;  // Wan 2.2 S2V audio window
    int64_t leading_latent_frames = 0;      // dropped from the front after sampling
    int64_t appended_latent_frames = 0;     // keyframe frames appended behind the video
    int64_t kept_latent_frames = 0;         // latent frames before keyframes were appended
    int audio_latent_frames = 0;
};

}  // namespace tavrin::pipeline
