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

// frames / fps x 25 rounded to the nearest integer, halves to even (as LTX2Pipeline rounds); 0
// unless both are positive.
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

// MiniMax-H3: frames x 40 / fps in double precision, rounded half away from zero, at least 1; 0
// unless both are positive.
int minimax_audio_latent_frames(int frames, int fps);

// MiniMax-H3 reference media. A reference video of `frame_count` frames at `fps` (24 when below 1)
// gives min(requested, frame_count x 24 / fps rounded) frames at 24 fps, lowered to the largest
// count F with F mod 17 = 5; 0 when fewer than 5 frames would remain.
int minimax_reference_video_frames(int frame_count, int fps, int requested_frames);
// The source frame of output frame j (at 24 fps) of such a video.
int minimax_reference_source_frame(int j, int frame_count, int fps);
// The size a reference video is encoded at: 768 on the short side at the first frame's aspect,
// scaled down to at most 1032192 pixels, each side rounded to a multiple of 32 (at least 32); the
// frame's own sides rounded the same way when its area is smaller.
void minimax_reference_video_size(int width, int height, int* out_width, int* out_height);
// The size a reference image is encoded at: scaled to about the request's pixel area, never up,
// each side rounded to a multiple of 32 (at least 32).
void minimax_reference_image_size(int width, int height, int request_width, int request_height, int* out_width,
                                  int* out_height);
// A clip (interleaved, `channels` channels) linearly resampled to `rate` Hz as a stereo waveform
// [L, 1, 2, 1]: left from channel 0, right from channel 1 (channel 0 again for mono), clamped to
// [-1, 1], zero-padded to L = a multiple of 800 samples. *samples (when given) gets the resampled
// length before padding. Empty for a clip without samples, channels or rate.
tavrin::Tensor<float> minimax_reference_waveform(const float* data, uint64_t sample_count, uint32_t channels,
                                                 uint32_t sample_rate, int rate, int64_t* samples = nullptr);

// 0.999 x latent + 0.001 x e with e drawn from a Philox generator seeded with `seed`: every call
// with one seed adds the same values.
tavrin::Tensor<float> noise_augment_latent(int64_t seed, const tavrin::Tensor<float>& latent);

}  // namespace tavrin::pipeline
