// The video pipeline: one tavrin_vid_gen_params_t becomes a sequence of RGB frames, an optional
// audio track and the frame rate they play at. Two routes:
//
//   SD 1.x with an AnimateDiff motion module: the request becomes an image request of at most 32
//   frames and runs through the image pipeline (image.h).
//
//   Every video family, in this order:
//   request and sample plan (request.h, which refuses unusable inputs before anything is read)
//   -> input preprocessing (runtime/image_preprocess.h) -> LoRAs
//   -> family conditioning: start, end and control frames, references, clips (prepare_video_latents)
//   -> prompt conditioning (the zero-fill flag set: T5 zeroes the padded positions)
//   -> optional high-noise pass on sigmas 0..n with the high-noise expert, then the main pass on
//      sigmas n..end (the noise is drawn once)
//   -> latent trimming (keyframes appended behind, reference frames in front)
//   -> frame decoding with the video flag, cut to the requested frames (decode_video_outputs)
//   -> the speech-to-video driving clip, cut to the video's length, as the audio track.
//
// It runs on the caller's thread inside the engine's generation guard; a cancel of everything is
// honoured between stages, a cancel of new latents never stops a video. Each stage reports failure
// by an empty result after logging why; the pipeline then returns false with no frames.
#pragma once

#include <optional>

#include "core/tensor/tensor.h"
#include "pipeline/prepared_latents.h"
#include "pipeline/request.h"
#include "tavrin.h"

class TavrinGGML;

namespace tavrin::pipeline {

// The AnimateDiff route's frame limit: the motion modules' positional-encoding context.
inline constexpr int kAnimateDiffMaxFrames = 32;

// The whole pipeline. Outputs are cleared first; on success *frames_out receives a malloc'd array
// of *frame_count_out frames (free_tavrin_images), *audio_out a track when one was produced
// (free_tavrin_audio; freed here when audio_out is null) and *fps_out the frame rate, which is set
// as soon as the inputs were prepared, also when the call fails later.
bool generate_video(TavrinGGML* engine, const tavrin_vid_gen_params_t* params, tavrin_image_t** frames_out,
                    int* frame_count_out, tavrin_audio_t** audio_out, int* fps_out);

// The refusals of generate_video's main route that come before any work, from the model's version
// and size multiple alone (values a thread may read while a generation runs on another): the
// record's unusable inputs and limits (GenerationRequest), image-preprocessing rules that do not
// parse or name images the request lacks, and a latent upscale the model cannot run. False after
// REFUSE; true for the AnimateDiff route (its image request is checked when it runs).
bool check_video_request(TavrinVersion version, int size_multiple, const tavrin_vid_gen_params_t& params);

// The latents of a video request from its start and end images, control frames, references and
// clips, by family. `params` is the preprocessed record; sizes come from the request, whose frame
// count a VACE reference image grows by one latent frame. `given` (null: `params`) holds the start
// and end images as the caller gave them, before preprocessing: the Wan CLIP features read those,
// as the published pipeline's image processor does. No value after a logged failure.
std::optional<PreparedLatents> prepare_video_latents(TavrinGGML* engine, const tavrin_vid_gen_params_t& params,
                                                     GenerationRequest& request,
                                                     const tavrin_vid_gen_params_t* given = nullptr);

// Writes an encoded LTX audio-video condition latent ("init" or "end" in the messages) into latent
// frames [frame, frame + L) and sets those mask frames to `value`; false (logged, except for an
// empty latent or mask) when its width, height or channels differ or the frames do not fit.
bool ltxav_write_in_place(tavrin::Tensor<float>& latent, tavrin::Tensor<float>& mask,
                          const tavrin::Tensor<float>& condition, int64_t frame, float value, const char* which);

// The speech-to-video audio window [D0, F, D2] of a wav2vec2 embedding [D0 features, D1 frames, D2
// layers] for a video of `video_frames` frames: F = 4 x latent frames buckets of the features
// (50 Hz features, 30 and 16 fps rates). Empty when the embedding or the bucket plan does not fit.
tavrin::Tensor<float> build_s2v_audio_window(const TavrinGGML* engine, const tavrin::Tensor<float>& embedding,
                                             int video_frames);

// The sampled latent without the keyframes appended behind the video (everything from
// kept_latent_frames on, or the last appended_latent_frames) and the reference frames in front
// (leading_latent_frames).
tavrin::Tensor<float> trim_video_latent(tavrin::Tensor<float> latent, const PreparedLatents& latents);

// Whether the loaded family samples its audio latent packed behind the video channels.
bool packs_audio(const TavrinGGML* engine);

// The family's audio latent of `audio_frames` frames out of a sampled packed latent; empty when the
// family packs none or the planes do not hold it.
tavrin::Tensor<float> unpack_audio_latent(const TavrinGGML* engine, const tavrin::Tensor<float>& latent,
                                          int audio_frames);

// Decodes a sampled video latent into a calloc'd array of frames (cut to request.frames when the
// decode gives more; packed audio planes are left out). Null after a logged failure, and when
// everything was cancelled.
tavrin_image_t* decode_video_outputs(TavrinGGML* engine, const GenerationRequest& request,
                                     const tavrin::Tensor<float>& latent, int* frame_count);

// A malloc'd track of a decoded audio tensor [samples, channels(, 1, 1)], interleaved, at the audio
// autoencoder's rate (0 without one); null for an empty tensor or a failed allocation.
tavrin_audio_t* make_tavrin_audio(const TavrinGGML* engine, const tavrin::Tensor<float>& decoded);

}  // namespace tavrin::pipeline
