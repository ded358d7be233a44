// The joint latent of the audio-video families (LTX audio-video, MiniMax-H3): one sampled tensor
// carries the video latent [W', H', T', C, 1] and, in E = ceil(audio values / (W' H' T')) channel
// planes behind it, the audio latent's values in order (the rest of the last plane zero). Here:
// packing and unpacking, the denoise mask over the packed planes, the LTX audio length and its
// resizing, the LTX token positions of appended keyframes and the noise augmentation of reference
// latents. Every operation returns an empty tensor for input it cannot use; the pipeline checks the
// request before it calls them.
#pragma once

#include <cstdint>

#include "core/tensor/tensor.h"

namespace tavrin::pipeline {

// Values per audio latent frame: LTX [16 bins, A, 8 channels], MiniMax-H3 [A, 2, 32].
inline constexpr int64_t kLTXAudioFrameValues = 128;
inline constexpr int64_t kMiniMaxAudioFrameValues = 64;
// LTX audio latent frames per second of video.
inline constexpr float kLTXAudioLatentRate = 25.0f;

// The video latent (4-D or 5-D with batch 1) followed by the audio latent's planes; a copy of the
// video latent when the audio latent is empty. Empty for ranks or batches it cannot pack.
tavrin::Tensor<float> pack_audio_video_latent(const tavrin::Tensor<float>& video_latent,
                                              const tavrin::Tensor<float>& audio_latent);

// The denoise mask over the packed channels: a one-channel mask broadcast to the video's channels
// (a C-channel one as it is) followed by E planes of 1 (audio is always generated). Returned as it
// is when the mask or the audio latent is empty or it already covers C + E channels; empty when its
// shape does not fit the video latent.
tavrin::Tensor<float> extend_audio_video_mask(const tavrin::Tensor<float>& mask,
                                              const tavrin::Tensor<float>& video_latent,
                                              const tavrin::Tensor<float>& audio_latent);

// The audio latent of a packed latent whose video has `video_channels` channels: A x V values from
// value offset W' H' T' C, shaped [16, A, 8, 1] (LTX) or [A, 2, 32, 1] (MiniMax-H3). Empty for A
// below 1, a latent that is not 4-D or 5-D, or planes that hold fewer values.
tavrin::Tensor<float> unpack_ltx_audio_latent(const tavrin::Tensor<float>& packed, int64_t audio_frames,
                                              int64_t video_channels);
tavrin::Tensor<float> unpack_minimax_audio_latent(const tavrin::Tensor<float>& packed, int64_t audio_frames,
                                                  int64_t video_channels);

// ceil(frames / fps x 25) in single precision; 0 unless both are positive.
int ltx_audio_latent_frames(int frames, int fps);

// The LTX audio latent at `audio_frames` frames: its first frames kept, zeros (silence) after them.
// Empty for fewer than 1 frame or an input that is not [16, B, 8(, 1)].
tavrin::Tensor<float> resize_ltx_audio_latent(const tavrin::Tensor<float>& audio_latent, int64_t audio_frames);

// The LTX token positions [2, 3, N, 1] of a video of `latent_frames` latent frames followed by
// `keyframe_frames` keyframe latent frames placed at video frame `frame_index`: entry (0, axis, n)
// is the start and (1, axis, n) the end of token n's extent in seconds (axis 0) and pixels (axes
// 1 height, 2 width); tokens frame-major, column fastest. Empty unless every size and fps is
// positive and the frame index is not negative.
tavrin::Tensor<float> ltx_keyframe_positions(int64_t width, int64_t height, int64_t latent_frames,
                                             int64_t keyframe_frames, int64_t frame_index, float fps,
                                             int64_t vae_scale_factor);

// 0.999 x latent + 0.001 x e with e drawn from a Philox generator seeded with `seed`: every call
// with one seed adds the same values.
tavrin::Tensor<float> noise_augment_latent(int64_t seed, const tavrin::Tensor<float>& latent);

}  // namespace tavrin::pipeline
