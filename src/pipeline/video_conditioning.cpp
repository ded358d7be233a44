// What the input media of a video request contribute to sampling, by family: Wan image-to-video
// and first-last-frame (CLIP image features, a grey video with the given frames encoded, a 4-channel
// frame mask), Wan 2.2 text-image-to-video and LingBot (encoded frames in the init latent under a
// denoise mask), VACE (inactive and reactive contexts with the packed mask and an optional
// reference frame in front), Wan 2.2 speech-to-video (reference latent and audio window) and
// Hunyuan Video (concat latent with a frame mask). Video tensors are [W, H, T, C, 1].
#include <algorithm>
#include <string>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "core/tensor/tensor_shape_ops.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image.h"
#include "pipeline/ltx_upscale.h"
#include "pipeline/video.h"
#include "pipeline/video_audio_latent.h"
#include "runtime/audio.h"

namespace tavrin::pipeline {

namespace {

using tavrin::Tensor;

// An image [W, H, C, 1] given a frame dimension: [W, H, 1, C, 1].
Tensor<float> as_frame(Tensor<float> image) {
    // The image is taken by value, so a caller's tensor keeps its four dimensions and can go
    // through here again. A frame axis of length 1 between height and channels leaves the element
    // order as it was, so a reshape is enough: [832, 480, 3, 1] becomes [832, 480, 1, 3, 1].
    const tavrin::Shape s = image.shape();
    image.reshape({s[0], s[1], 1, s[2], 1});
    return image;
}

// An input image at the request size with values / 255 and `channels` channels (grey and
// grey-alpha images included); empty when the record has none.
Tensor<float> request_image(const tavrin_image_t& image, const GenerationRequest& request, int channels) {
    // The empty tensor is how the rest of the file learns that an image was not given: the family
    // steps test in.start.empty() and in.end.empty(), never the record itself.
    if (image.data == nullptr) {
        return {};
    }
    Tensor<float> t = tavrin_image_to_tensor(image, request.width, request.height, true);
    return channels == 3 ? image_tensor_to_rgb(t) : ensure_image_tensor_channels(std::move(t), channels);
}

// An input image stretched to the request size as the version's pipeline resizes it for the
// autoencoder, with `channels` channels; empty when the record has none.
Tensor<float> stretched_request_image(const tavrin_image_t& image, const GenerationRequest& request, int channels) {
    if (image.data == nullptr) {
        return {};
    }
    // The only difference from request_image is the Lanczos filter. The two signatures must stay
    // identical, because prepare_video_latents picks one of the functions through a single
    // pointer.
    Tensor<float> t =
        tavrin_image_to_tensor_filtered(image, request.width, request.height, tavrin::ops::InterpolateMode::Lanczos);
    return channels == 3 ? image_tensor_to_rgb(t) : ensure_image_tensor_channels(std::move(t), channels);
}

// The encoded latent of pixels, five-dimensional; empty (after `error`) when the encode fails.
Tensor<float> encode(TavrinGGML* engine, const Tensor<float>& pixels, const char* error) {
    Tensor<float> latent = engine->encode_first_stage(pixels);
    if (latent.empty()) {
        LOG_ERROR("%s", error);
        return {};
    }
    if (latent.dim() == 4) {
        // A latent that comes back as [W', H', C, 1] gets a frame axis of length 1. Callers rely
        // on it: they read shape()[2] as the frame count and shape()[3] as the channels, and join
        // tensors along those axes.
        const tavrin::Shape s = latent.shape();
        latent.reshape({s[0], s[1], 1, s[2], s[3]});
    }
    return latent;
}

// Sets channel range [c0, c1) of frame t of a [W, H, T, C, 1] tensor to v.
void set_frame(Tensor<float>& t, int64_t frame, int64_t c0, int64_t c1, float v) {
    // The first axis runs fastest, so one frame of one channel is a contiguous run of W x H
    // values, and the frames of a channel follow each other. With W = H = 2 and T = 3, frame 1 of
    // channel 2 starts at (2 x 3 + 1) x 4 = 28. Nothing is range-checked here: the caller keeps
    // the frame below T and c1 at or below C, and the batch must be 1.
    const int64_t plane = t.shape()[0] * t.shape()[1];
    const int64_t frames = t.shape()[2];
    for (int64_t c = c0; c < c1; ++c) {
        std::fill_n(t.data() + (c * frames + frame) * plane, plane, v);
    }
}

// The start and end images of one request in two forms: tensors at the video's size, which the
// autoencoder steps use, and the records as given, which only the CLIP features read. An empty
// tensor means that the image was not given.
struct Inputs {
    Tensor<float> start;
    Tensor<float> end;
    // The request's images as given, before the resize to the video's size.
    tavrin_image_t start_image{};
    tavrin_image_t end_image{};
};

// An image as given, [width, height, channels, 1] in [0, 1]; empty without one.
Tensor<float> as_given(const tavrin_image_t& image) {
    return image.data == nullptr ? Tensor<float>() : tavrin_image_to_tensor(image, -1, -1, true);
}

// Encodes one image and copies the first frame of its latent into frame `frame` of the target. All
// checks come before the copy, so the target is unchanged when this returns false.
bool hunyuan_write(TavrinGGML* engine, const Tensor<float>& image, const char* which, Tensor<float>& target,
                   int64_t frame) {
    Tensor<float> latent = engine->encode_first_stage(as_frame(image));
    if (latent.empty()) {
        LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", which);
        return false;
    }
    if (latent.dim() == 4) {
        const tavrin::Shape s = latent.shape();
        latent.reshape({s[0], s[1], 1, s[2], s[3]});
    }
    // Width, height and channels must agree with the target for the slice assignment. The frame
    // count is left out of the test because only frame 0 of the encoded latent is taken.
    const tavrin::Shape& ts = target.shape();
    if (latent.dim() != 5 || latent.shape()[0] != ts[0] || latent.shape()[1] != ts[1] || latent.shape()[3] != ts[3]) {
        LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", which);
        return false;
    }
    tavrin::slice_assign(&target, 2, frame, frame + 1, latent.slice(2, 0, 1));
    return true;
}

// Builds the concat latent from an initial latent with the encoded images at its first and last
// frame, followed by one mask channel. In this mask 1 marks a given frame and 0 a free one, the
// opposite of the denoise mask in keep_encoded_frames. out.init_latent stays empty, so
// prepare_video_latents still creates the latent that is sampled.
bool hunyuan_i2v(TavrinGGML* engine, const GenerationRequest& request, const Inputs& in, PreparedLatents& out) {
    LOG_INFO("Hunyuan Video IMG2VID");
    const int64_t start = tavrin::now_ms();
    Tensor<float> latent = engine->generate_init_latent(request.width, request.height, request.frames, true);
    const tavrin::Shape s = latent.shape();
    Tensor<float> mask({s[0], s[1], s[2], 1, 1});
    if (!in.start.empty()) {
        if (!hunyuan_write(engine, in.start, "start", latent, 0)) {
            return false;
        }
        set_frame(mask, 0, 0, 1, 1.0f);
    }
    if (!in.end.empty()) {
        // The end image goes to the last latent frame, s[2] - 1. When the video has a single
        // latent frame, that is frame 0 as well, and the end image, written second, is the one
        // that remains.
        if (!hunyuan_write(engine, in.end, "end", latent, s[2] - 1)) {
            return false;
        }
        set_frame(mask, s[2] - 1, 0, 1, 1.0f);
    }
    // The mask goes behind the latent's channels, so 16 latent channels give 17. wan_i2v joins the
    // two in the other order; the orders are not interchangeable, since the channel position is
    // all that tells mask from latent.
    out.concat_latent = tavrin::ops::concat(latent, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - start));
    return true;
}

// The CLIP image features of the Wan 2.1 image forms: the start image's (zero without one),
// followed by the end image's for first-last-frame. Wan reads the next-to-last layer's hidden
// states, as the published pipeline does (hidden_states[-2]); like it, the encoder's image
// processor reads the image as given, not the one resized to the video's size.
bool wan_clip_features(TavrinGGML* engine, VideoForm form, const Inputs& in, int64_t started, PreparedLatents& out) {
    constexpr int kPenultimate = 2;
    // The last argument is true when there is no start image and asks for zero features in its
    // place. A missing image therefore still gives a tensor, and an empty result can be treated as
    // a failure below.
    Tensor<float> features =
        engine->get_clip_vision_output(as_given(in.start_image), false, kPenultimate, in.start.empty());
    if (features.empty()) {
        LOG_ERROR("failed to compute clip vision output for init image");
        return false;
    }
    // The end image's features are joined behind the start image's along axis 1, and the order
    // carries the meaning. A first-last-frame request without an end image still gets its second
    // half, filled with zero features.
    if (form == VideoForm::flf2v) {
        const Tensor<float> end =
            engine->get_clip_vision_output(as_given(in.end_image), false, kPenultimate, in.end.empty());
        if (end.empty()) {
            LOG_ERROR("failed to compute clip vision output for end image");
            return false;
        }
        features = tavrin::ops::concat(features, end, 1);
    }
    LOG_INFO("get_clip_vision_output completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
    out.clip_vision_output = std::move(features);
    return true;
}

// Runs the CLIP step first when the form reads it, then encodes one whole video in which only the
// given frames have content, and puts a 4-channel mask in front of its latent. It works without
// any image too: the video is then grey throughout and the mask zero, but the concat latent still
// exists with its full channel count.
bool wan_i2v(TavrinGGML* engine, const GenerationRequest& request, VideoForm form, const Inputs& in, int64_t started,
             PreparedLatents& out) {
    LOG_INFO("IMG2VID");
    if (video_form_reads_clip(form) && !wan_clip_features(engine, form, in, started, out)) {
        return false;
    }
    const int64_t frames = request.frames;
    // 0.5 is the middle of the [0, 1] pixel range and fills the frames that no image covers. The
    // frames are placed in pixel space and encoded together, so the latent's frame count follows
    // from the request's and not from the number of images.
    Tensor<float> video = Tensor<float>::filled({request.width, request.height, frames, 3, 1}, 0.5f);
    if (!in.start.empty()) {
        tavrin::slice_assign(&video, 2, 0, 1, as_frame(in.start));
    }
    if (!in.end.empty()) {
        tavrin::slice_assign(&video, 2, frames - 1, frames, as_frame(in.end));
    }
    const Tensor<float> latent = encode(engine, video, "failed to encode video conditioning frames");
    if (latent.empty()) {
        return false;
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
    const tavrin::Shape s = latent.shape();
    Tensor<float> mask({s[0], s[1], s[2], 4, 1});
    if (!in.start.empty()) {
        // Wan folds four video frames into each latent frame after the first, and the four mask
        // channels stand for those four. The first latent frame covers video frame 0 alone, so all
        // four of its channels are set for the start image.
        set_frame(mask, 0, 0, 4, 1.0f);
    }
    if (!in.end.empty()) {
        // Only the last of the four channels is set, because the end image is just the last video
        // frame of its group. With 81 frames there are 21 latent frames; latent frame 20 covers
        // video frames 77 to 80, and channel 3 is frame 80. Setting all four would declare the
        // grey frames 77 to 79 as given.
        set_frame(mask, s[2] - 1, 3, 4, 1.0f);
    }
    // Mask first, latent second: channels 0 to 3 are the mask and the encoded video starts at
    // channel 4.
    out.concat_latent = tavrin::ops::concat(mask, latent, 3);
    return true;
}

// Encoded frames of an image at the front of a zero latent, kept by the denoise mask; with
// `end`, the end image's latent in the last frame, kept too.
bool keep_encoded_frames(TavrinGGML* engine, const GenerationRequest& request, const Tensor<float>& start,
                         const Tensor<float>& end, PreparedLatents& out) {
    // The start image must not be empty; both callers in family_conditioning test that before they
    // call. The results are moved into `out` only after both encodes succeeded, so a failure
    // leaves `out` as it was.
    const Tensor<float> first = encode(engine, as_frame(start), "failed to encode init video frame");
    if (first.empty()) {
        return false;
    }
    Tensor<float> init = engine->generate_init_latent(request.width, request.height, request.frames, true);
    const tavrin::Shape s = init.shape();
    // The smaller of the two frame counts keeps both the slice and the assignment in range when
    // the encoded image has more latent frames than the video.
    const int64_t kept = std::min(first.shape()[2], s[2]);
    tavrin::slice_assign(&init, 2, 0, kept, first.slice(2, 0, kept));
    // Here 1 means that a frame is generated and 0 that it is kept. The mask starts at 1
    // everywhere, and only the frames that were filled from an image are set to 0.
    Tensor<float> mask = Tensor<float>::filled({s[0], s[1], s[2], 1, 1}, 1.0f);
    for (int64_t t = 0; t < kept; ++t) {
        set_frame(mask, t, 0, 1, 0.0f);
    }
    if (!end.empty()) {
        const Tensor<float> last = encode(engine, as_frame(end), "failed to encode end video frame");
        if (last.empty()) {
            return false;
        }
        tavrin::slice_assign(&init, 2, s[2] - 1, s[2], last.slice(2, 0, 1));
        set_frame(mask, s[2] - 1, 0, 1, 0.0f);
    }
    out.init_latent = std::move(init);
    out.denoise_mask = std::move(mask);
    return true;
}

// The VACE context: inactive and reactive latents of the control video, the packed mask, and a
// reference frame (with a zero mask frame) in front when a start image is given.
bool wan_vace(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, GenerationRequest& request, const Inputs& in,
              int64_t started, PreparedLatents& out) {
    // The order of steps matters because `request` is changed on the way: the control video is
    // built at the requested length, and only after its latent length is known does a reference
    // frame lengthen the request. All three parts of the context must end with the same number of
    // latent frames before they are joined along the channels.
    LOG_INFO("VACE");
    Tensor<float> reference;
    if (!in.start.empty()) {
        reference = encode(engine, as_frame(in.start), "failed to encode VACE reference image");
        if (reference.empty()) {
            return false;
        }
        // The control context has inactive and reactive latents side by side, twice the channels
        // of one latent. The reference takes the inactive half and zeros take the reactive half;
        // without them the join along the frame axis would not fit.
        reference = tavrin::ops::concat(reference, Tensor<float>(reference.shape()), 3);
    }
    const int64_t frames = request.frames;
    Tensor<float> control = Tensor<float>::filled({request.width, request.height, frames, 3, 1}, 0.5f);
    // Control frames beyond the request's length are ignored. When there are fewer, the remaining
    // frames stay at 0.5 grey.
    const int64_t given = std::min<int64_t>(params.control_frames_count, frames);
    for (int64_t i = 0; i < given; ++i) {
        tavrin::slice_assign(&control, 2, i, i + 1, as_frame(request_image(params.control_frames[i], request, 3)));
    }
    // The mask m is all ones: every control frame is to be followed.
    const Tensor<float> m = Tensor<float>::filled({request.width, request.height, frames, 1, 1}, 1.0f);
    Tensor<float> inactive(control.shape());
    Tensor<float> reactive(control.shape());
    // The number of values in one channel. The mask has a single channel, so i % plane finds the
    // mask value for the same pixel in each of the three colour channels. The cast makes the whole
    // product 64-bit.
    const int64_t plane = request.width * static_cast<int64_t>(request.height) * frames;
    for (int64_t i = 0; i < control.numel(); ++i) {
        // Pixels are centred on zero so that masking fades them to grey and not to black. With a
        // mask of 1, a pixel of 0.8 gives c = 0.3, an inactive value of 0.3 x 0 + 0.5 = 0.5 and a
        // reactive value of 0.3 x 1 + 0.5 = 0.8: the inactive video is plain grey and the reactive
        // one is the control video.
        const float c = control.data()[i] - 0.5f;
        const float mv = m.data()[i % plane];
        inactive.data()[i] = c * (1.0f - mv) + 0.5f;
        reactive.data()[i] = c * mv + 0.5f;
    }
    const Tensor<float> inactive_latent = encode(engine, inactive, "failed to encode VACE inactive context");
    if (inactive_latent.empty()) {
        return false;
    }
    const Tensor<float> reactive_latent = encode(engine, reactive, "failed to encode VACE reactive context");
    if (reactive_latent.empty()) {
        return false;
    }
    const tavrin::Shape s = inactive_latent.shape();
    if (!reference.empty()) {
        // The request grows by one latent frame for the reference. With 81 frames s[2] is 21, and
        // 4 x 21 + 1 = 85 frames correspond to 22 latent frames. prepare_video_latents creates the
        // initial latent from request.frames after this returns, so it gets the same 22 frames as
        // the context. The caller sees the new count as well, and leading_latent_frames records
        // that the first latent frame is not part of the video.
        request.frames = static_cast<int32_t>(4 * s[2] + 1);
        out.leading_latent_frames = 1;
    }
    Tensor<float> context = tavrin::ops::concat(inactive_latent, reactive_latent, 3);
    const int64_t f = request.vae_scale_factor;
    // The pixel mask folded into f x f channels per latent position (all ones here).
    Tensor<float> mask = Tensor<float>::filled({s[0], s[1], s[2], f * f, 1}, 1.0f);
    if (!reference.empty()) {
        // The reference frame goes in front of the context and its zero mask frame in front of the
        // mask. Both must grow together, or the channel join below would meet two different frame
        // counts.
        context = tavrin::ops::concat(reference, context, 2);
        mask = tavrin::ops::concat(Tensor<float>({s[0], s[1], 1, f * f, 1}), mask, 2);
    }
    // Channel order: inactive, reactive, mask. With 16 latent channels and a scale factor of 8
    // that is 16 + 16 + 64 = 96 channels.
    out.vace_context = tavrin::ops::concat(context, mask, 3);
    LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
    return true;
}

// Both inputs are optional: a start image becomes a reference latent, a driving track becomes an
// audio window as long as the video. out.init_latent is left to prepare_video_latents, since the
// image is a reference here and not a frame of the video.
bool wan_s2v(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, const GenerationRequest& request,
             const Inputs& in, int64_t started, PreparedLatents& out) {
    LOG_INFO("S2V");
    if (!in.end.empty()) {
        LOG_WARN("Wan2.2 S2V ignores end_image");
    }
    if (params.ref_audios_count > 1) {
        LOG_ERROR("Wan2.2 S2V supports a single driving audio track");
        return false;
    }
    if (!in.start.empty()) {
        Tensor<float> latent = encode(engine, as_frame(in.start), "failed to encode S2V reference image");
        if (latent.empty()) {
            return false;
        }
        const tavrin::Shape s = latent.shape();
        // The reference latent is stored without its batch axis, as [W', H', T', C]. The reshape
        // keeps the element count only because the batch is 1.
        latent.reshape({s[0], s[1], s[2], s[3]});
        out.ref_latents.push_back(std::move(latent));
    }
    if (params.ref_audios_count == 1) {
        if (engine->runners().audio_encoder() == nullptr) {
            LOG_ERROR("S2V audio conditioning requires --audio-encoder (wav2vec2)");
            return false;
        }
        const Tensor<float> embedding = engine->get_audio_embedding(params.ref_audios[0]);
        if (embedding.empty()) {
            LOG_ERROR("failed to compute wav2vec2 embedding for driving audio");
            return false;
        }
        // The embedding follows the length of the track, while the window follows the length of
        // the video. It is built from request.frames, so a change to the frame count after this
        // point would leave the two out of step.
        out.audio_embedding = build_s2v_audio_window(engine, embedding, request.frames);
        if (out.audio_embedding.empty()) {
            LOG_ERROR("failed to build S2V audio window");
            return false;
        }
    }
    LOG_INFO("s2v conditioning prepared, taking %lld ms", (long long)(tavrin::now_ms() - started));
    return true;
}

// An LTX audio-video conditioning image ("init" or "end") encoded as one frame; empty without an
// image (silently) or after a logged failed encode.
Tensor<float> ltxav_encode_image(TavrinGGML* engine, const Tensor<float>& image, const char* which) {
    if (image.empty()) {
        return {};
    }
    // The message is a temporary string that lives until the end of this full expression, so its
    // c_str() is still valid while encode may log it. Keeping that pointer in a variable first
    // would leave it dangling.
    return encode(engine, as_frame(image), (std::string("failed to encode LTXAV ") + which + " image").c_str());
}

// True when two five-dimensional latents agree in width, height and channels. Frame counts may
// differ, because the callers go on to write or append one latent along the frame axis of the
// other.
bool same_plane(const Tensor<float>& a, const Tensor<float>& b) {
    return a.dim() == 5 && b.dim() == 5 && a.shape()[0] == b.shape()[0] && a.shape()[1] == b.shape()[1] &&
           a.shape()[3] == b.shape()[3];
}

}  // namespace

// Overwrites the latent's frames from `frame` on with the condition and sets the same frames of
// the mask to `value`. Shapes and range are checked before the first write, so neither tensor has
// changed when it returns false. The mask must have the latent's width, height and frame count.
// Both the first conditioning and the refine step use it, with different values.
bool ltxav_write_in_place(Tensor<float>& latent, Tensor<float>& mask, const Tensor<float>& condition, int64_t frame,
                          float value, const char* which) {
    if (latent.empty() || mask.empty()) {
        return false;
    }
    if (!same_plane(condition, latent)) {
        LOG_ERROR("invalid LTXAV %s condition latent shape", which);
        return false;
    }
    const int64_t length = condition.shape()[2];
    const int64_t frames = latent.shape()[2];
    // The whole condition must fit; nothing is cut off. In a latent of 16 frames a one-frame
    // condition can go to frames 0 to 15, while frame 16 is refused because 16 + 1 > 16.
    if (length < 1 || frame < 0 || frame + length > frames) {
        LOG_ERROR("invalid LTXAV %s image latent range: start=%lld, length=%lld, latent_frames=%lld", which,
                  (long long)frame, (long long)length, (long long)frames);
        return false;
    }
    tavrin::slice_assign(&latent, 2, frame, frame + length, condition);
    for (int64_t f = frame; f < frame + length; ++f) {
        set_frame(mask, f, 0, mask.shape()[3], value);
    }
    return true;
}

namespace {

// The end image of a multi-frame LTX audio-video request: its latent appended behind the video as a
// keyframe at video frame `video_frame`, with its token positions.
bool ltxav_append_keyframe(const GenerationRequest& request, const Tensor<float>& condition, int64_t video_frame,
                           float value, PreparedLatents& out) {
    // Lengthens the latent and its mask by the keyframe's frames and records where the video ends.
    // The sampled latent is then longer than the video, and only the token positions tell the
    // model which moment the extra frames belong to. out.init_latent and out.denoise_mask must
    // have been created before the call.
    if (!same_plane(condition, out.init_latent) || condition.shape()[2] < 1) {
        LOG_ERROR("invalid LTXAV end keyframe latent shape");
        return false;
    }
    const tavrin::Shape s = out.init_latent.shape();
    const int64_t keyframes = condition.shape()[2];
    // The shape was read before the join, so this is the length of the video alone. For 16 video
    // frames and one keyframe frame, 16 are kept, 1 is appended and the latent has 17.
    // apply_ltxv_refine_conditioning later uses the kept count as the index of the keyframe.
    out.kept_latent_frames = s[2];
    out.appended_latent_frames = keyframes;
    out.init_latent = tavrin::ops::concat(out.init_latent, condition, 2);
    out.denoise_mask =
        tavrin::ops::concat(out.denoise_mask, Tensor<float>::filled({s[0], s[1], keyframes, 1, 1}, value), 2);
    // The positions take the video's length and the keyframe's length separately, so s[2] must be
    // the count from before the join. They come back empty when a size or the fps is not positive,
    // which the return value passes on as a failure.
    out.video_positions = ltx_keyframe_positions(s[0], s[1], s[2], keyframes, video_frame,
                                                 static_cast<float>(request.fps), request.vae_scale_factor);
    return !out.video_positions.empty();
}

// LTX audio-video: the silent audio latent [16, A, 8, 1], and the start and end images written into
// the latent with the mask value 1 - strength; the end image of a multi-frame request becomes a
// keyframe appended behind the video. Control frames are refused.
bool ltxav_conditioning(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, const GenerationRequest& request,
                        const Inputs& in, int64_t started, PreparedLatents& out) {
    // The audio latent is set up before the early return for requests without images, so text-only
    // requests get one too. 121 frames at 24 fps give 121 / 24 x 25 = 126.04, so 126 audio frames.
    // When the result is 0 the audio latent stays empty and prepare_video_latents skips the
    // packing.
    const int audio_frames = ltx_audio_latent_frames(request.frames, request.fps);
    if (audio_frames >= 1) {
        out.audio_latent = Tensor<float>({16, audio_frames, 8, 1});
        out.audio_latent_frames = audio_frames;
    }
    if (params.control_frames_count > 0) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "LTXAV control_frames are not implemented");
        return false;
    }
    if (in.start.empty() && in.end.empty()) {
        return true;
    }
    LOG_INFO("%s", in.end.empty() ? "IMG2VID" : (in.start.empty() ? "END2VID" : "FLF2V"));
    out.init_latent = engine->generate_init_latent(request.width, request.height, request.frames, true);
    const tavrin::Shape s = out.init_latent.shape();
    out.denoise_mask = Tensor<float>::filled({s[0], s[1], s[2], 1, 1}, 1.0f);
    // The mask value for frames taken from an image. Strength 1 gives 0, which keeps the image's
    // latent; strength 0.8 gives about 0.2, which lets the sampler change it a little. The clamp
    // keeps the value within [0, 1] for any finite strength.
    const float kept = 1.0f - std::clamp(request.strength, 0.0f, 1.0f);
    if (!in.start.empty()) {
        const Tensor<float> start = ltxav_encode_image(engine, in.start, "init");
        if (start.empty() || !ltxav_write_in_place(out.init_latent, out.denoise_mask, start, 0, kept, "init")) {
            return false;
        }
    }
    if (!in.end.empty()) {
        const Tensor<float> end = ltxav_encode_image(engine, in.end, "end");
        if (end.empty()) {
            return false;
        }
        // A one-frame request has no later moment for a keyframe, so the end image is written into
        // frame 0, over a start image if there is one. Otherwise it is placed at request.frames -
        // 1, the index of the last video frame.
        const bool ok = request.frames == 1
                            ? ltxav_write_in_place(out.init_latent, out.denoise_mask, end, 0, kept, "end")
                            : ltxav_append_keyframe(request, end, request.frames - 1, kept, out);
        if (!ok) {
            return false;
        }
    }
    LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
    return true;
}

// MiniMax-H3 references are encoded whole: a clip's duration is capped before it is resampled
// (the audio autoencoder encodes at most 60 s in one graph).
constexpr double kMaxMiniMaxClipSeconds = 60.0;

// A MiniMax-H3 reference clip resampled to the audio autoencoder's rate, padded to blocks of 800
// samples and encoded; its index in ref_audio_latents, or -1 after a logged failure.
int minimax_encode_clip(TavrinGGML* engine, const tavrin_audio_t& clip, PreparedLatents& out) {
    const auto& audio_vae = engine->runners().audio_vae();
    if (audio_vae == nullptr) {
        REFUSE(TAVRIN_STATUS_MISSING_COMPONENT, "MiniMax-H3 Ref2VA audio requires --audio-vae with encoder weights");
        return -1;
    }
    // The zero sample rate has to be refused before the duration is computed, since it is the
    // divisor there.
    if (clip.data == nullptr || clip.sample_count == 0 || clip.channels == 0 || clip.sample_rate == 0) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "invalid MiniMax-H3 reference audio");
        return -1;
    }
    // sample_count is the number of samples per channel, so the channel count does not enter. At
    // 48000 Hz a clip of 2880000 samples lasts exactly 60 s and passes; one more sample is
    // refused. The cast matters: an integer division would turn 60.9 s into 60 and let it through.
    const double seconds = static_cast<double>(clip.sample_count) / clip.sample_rate;
    if (seconds > kMaxMiniMaxClipSeconds) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "MiniMax-H3 reference audio of %.1f s is longer than %.0f s", seconds,
               kMaxMiniMaxClipSeconds);
        return -1;
    }
    const Tensor<float> wave = minimax_reference_waveform(clip.data, clip.sample_count, clip.channels, clip.sample_rate,
                                                          audio_vae->get_input_sample_rate());
    // An empty waveform skips the encoder and ends in the same error as a failed encode.
    Tensor<float> latent = wave.empty() ? Tensor<float>() : audio_vae->encode(engine->n_threads(), wave);
    if (latent.empty()) {
        LOG_ERROR("failed to encode MiniMax-H3 reference audio");
        return -1;
    }
    out.ref_audio_latents.push_back(std::move(latent));
    return static_cast<int>(out.ref_audio_latents.size()) - 1;
}

// A byte image converted (values / 255, RGB) at width x height, nearest; empty when it cannot be.
Tensor<float> minimax_frame(const tavrin_image_t& image, int width, int height) {
    if (image.data == nullptr || image.width < 1 || image.height < 1) {
        return {};
    }
    return image_tensor_to_rgb(tavrin_image_to_tensor(image, width, height, true));
}

bool minimax_reference_image(TavrinGGML* engine, const GenerationRequest& request, const tavrin_image_t& image, int n,
                             PreparedLatents& out) {
    // The size stays 0 x 0 for an unusable image. minimax_frame tests the same conditions before
    // it looks at the size, so the zeros never reach the conversion.
    int w = 0;
    int h = 0;
    if (image.data != nullptr && image.width > 0 && image.height > 0) {
        minimax_reference_image_size(static_cast<int>(image.width), static_cast<int>(image.height), request.width,
                                     request.height, &w, &h);
    }
    Tensor<float> pixels = minimax_frame(image, w, h);
    if (pixels.empty()) {
        LOG_ERROR("failed to load MiniMax-H3 reference image %d", n);
        return false;
    }
    const Tensor<float> latent =
        encode(engine, pixels, ("failed to encode MiniMax-H3 reference image " + std::to_string(n)).c_str());
    if (latent.empty()) {
        return false;
    }
    // The slot holds the kind, the index in ref_latents and the index in ref_audio_latents, with
    // -1 for none. The latent index is the list's size before the push on the next line, so the
    // two lines must stay in this order.
    out.ref_slots.push_back({0, static_cast<int32_t>(out.ref_latents.size()), -1});
    out.ref_latents.push_back(noise_augment_latent(request.seed, latent));
    ReferenceMedia media;
    media.kind = 0;
    // The pixels are moved out here and are empty afterwards, so this has to come after the encode
    // that reads them.
    media.frames.push_back(std::move(pixels));
    out.ref_media.push_back(std::move(media));
    return true;
}

bool minimax_reference_video(TavrinGGML* engine, const GenerationRequest& request, const tavrin_video_t& video, int n,
                             PreparedLatents& out) {
    if (video.frames == nullptr || video.frame_count < 1) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "invalid MiniMax-H3 reference video %d", n);
        return false;
    }
    const int fps = video.fps < 1 ? 24 : video.fps;
    // 100 frames at 30 fps last as long as 80 frames at 24 fps. If the request has at least that
    // many, the count is lowered from 80 to 73, since 73 = 4 x 17 + 5. A result of 0 means that
    // the video is too short and is refused below.
    const int frames = minimax_reference_video_frames(video.frame_count, fps, request.frames);
    if (frames < 5) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "MiniMax-H3 reference video %d needs at least 5 frames at 24 fps", n);
        return false;
    }
    // The first frame alone decides the encoded size. Later frames are resized to it whatever
    // their own size, so that all of them fit into one tensor.
    const tavrin_image_t& first = video.frames[0];
    if (first.data == nullptr || first.width < 1 || first.height < 1) {
        LOG_ERROR("invalid first frame in MiniMax-H3 reference video %d", n);
        return false;
    }
    int w = 0;
    int h = 0;
    minimax_reference_video_size(static_cast<int>(first.width), static_cast<int>(first.height), &w, &h);
    Tensor<float> pixels({w, h, frames, 3, 1});
    ReferenceMedia media;
    media.kind = 1;
    for (int j = 0; j < frames; ++j) {
        const int source = minimax_reference_source_frame(j, video.frame_count, fps);
        Tensor<float> frame = minimax_frame(video.frames[source], w, h);
        if (frame.empty()) {
            LOG_ERROR("invalid frame %d in MiniMax-H3 reference video %d", source + 1, n);
            return false;
        }
        tavrin::slice_assign(&pixels, 2, j, j + 1, as_frame(frame));
        // One frame in 12 is kept as pixels, which is two per second at 24 fps, with its time in
        // seconds beside it. For 73 frames these are j = 0, 12, ..., 72: seven frames at 0.0, 0.5,
        // ..., 3.0 s. The frame is moved away here, so it must have been copied into `pixels`
        // already.
        if (j % 12 == 0) {
            media.frames.push_back(std::move(frame));
            media.times.push_back(static_cast<float>(j) / 24.0f);
        }
    }
    const Tensor<float> latent =
        encode(engine, pixels, ("failed to encode MiniMax-H3 reference video " + std::to_string(n)).c_str());
    if (latent.empty()) {
        return false;
    }
    int32_t kind = 1;
    int32_t audio_index = -1;
    if (video.audio.sample_count > 0 && video.audio.data != nullptr) {
        // A video with sound makes two media entries, the track (kind 2) before the video (kind
        // 1), but only one slot, of kind 3, that points to both latents. The media and slot tables
        // can therefore differ in length and must not be indexed alike.
        out.ref_media.push_back(ReferenceMedia{2, {}, {}});
        audio_index = minimax_encode_clip(engine, video.audio, out);
        if (audio_index < 0) {
            return false;
        }
        kind = 3;
    }
    out.ref_media.push_back(std::move(media));
    // As for images, the latent's index is taken before the latent is pushed. audio_index is still
    // -1 for a video without sound, and the kind is then 1.
    out.ref_slots.push_back({kind, static_cast<int32_t>(out.ref_latents.size()), audio_index});
    out.ref_latents.push_back(noise_augment_latent(request.seed, latent));
    return true;
}

// MiniMax-H3 reference-to-video-and-audio: each reference image, video (with its own track) and
// clip encoded, noise-augmented and entered in the slot and media tables, in that order.
bool minimax_ref2va(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, const GenerationRequest& request,
                    const Inputs& in, PreparedLatents& out) {
    // Both routes fill out.ref_latents: here the slots index it, in the keyframe route it runs
    // parallel to keyframe_frames. A request may therefore use only one of them.
    if (!in.start.empty() || !in.end.empty()) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "MiniMax-H3 keyframes and Ref2VA references cannot be used together");
        return false;
    }
    if (params.control_frames_count > 0) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "MiniMax-H3 control_frames are not implemented");
        return false;
    }
    LOG_INFO("MiniMax-H3 Ref2VA: %d image(s), %d video(s), %d audio clip(s)", params.ref_images_count,
             params.ref_videos_count, params.ref_audios_count);
    // The loops fix the order of both tables. One image, one video with sound and one clip give
    // the slots {0, 0, -1}, {3, 1, 0} and {2, -1, 1}, and media entries of kinds 0, 2, 1, 2. The
    // clip has audio index 1 because the video's own track was encoded before it.
    for (int i = 0; i < params.ref_images_count; ++i) {
        if (!minimax_reference_image(engine, request, params.ref_images[i], i + 1, out)) {
            return false;
        }
    }
    for (int i = 0; i < params.ref_videos_count; ++i) {
        if (!minimax_reference_video(engine, request, params.ref_videos[i], i + 1, out)) {
            return false;
        }
    }
    for (int i = 0; i < params.ref_audios_count; ++i) {
        out.ref_media.push_back(ReferenceMedia{2, {}, {}});
        const int index = minimax_encode_clip(engine, params.ref_audios[i], out);
        if (index < 0) {
            return false;
        }
        out.ref_slots.push_back({2, -1, index});
    }
    return true;
}

// MiniMax-H3 keyframes: the start image at video frame 0, the end image at the last frame, each
// encoded, noise-augmented and kept with its pixels for the conditioner.
bool minimax_keyframes(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, const GenerationRequest& request,
                       const Inputs& in, PreparedLatents& out) {
    if (params.control_frames_count > 0) {
        REFUSE(TAVRIN_STATUS_UNSUPPORTED_MODE, "MiniMax-H3 control_frames are not implemented");
        return false;
    }
    if (in.start.empty() && in.end.empty()) {
        return true;
    }
    LOG_INFO("%s", in.end.empty()     ? "MiniMax-H3 I2VA"
                   : in.start.empty() ? "MiniMax-H3 end-frame conditioning"
                                      : "MiniMax-H3 FL2VA");
    // The table holds references to the tensors in `in`, which outlive it, so listing the images
    // copies no pixels. The start image comes first, and that order carries over to the output
    // lists.
    const struct {
        const Tensor<float>& image;
        const char* which;
        int frame;
    } keyframes[] = {{in.start, "start", 0}, {in.end, "end", request.frames - 1}};
    for (const auto& k : keyframes) {
        if (k.image.empty()) {
            continue;
        }
        const Tensor<float> latent = encode(
            engine, as_frame(k.image), (std::string("failed to encode MiniMax-H3 ") + k.which + " keyframe").c_str());
        if (latent.empty()) {
            return false;
        }
        // The three lists grow together: entry i of each belongs to the same keyframe. With only
        // an end image and 124 frames there is a single entry, with frame index 123, so position 0
        // does not imply the start image.
        out.ref_images.push_back(k.image);
        out.ref_latents.push_back(noise_augment_latent(request.seed, latent));
        out.keyframe_frames.push_back(k.frame);
    }
    return true;
}

// MiniMax-H3: the silent audio latent [A, 2, 32, 1], then the Ref2VA route when any reference is
// given, the keyframe route otherwise.
bool minimax_conditioning(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, const GenerationRequest& request,
                          const Inputs& in, int64_t started, PreparedLatents& out) {
    // Counts and arrays are checked together before either route runs, because the loops in
    // minimax_ref2va index the arrays directly. A null array is accepted when its count is 0.
    if (params.ref_images_count < 0 || params.ref_videos_count < 0 || params.ref_audios_count < 0 ||
        (params.ref_images_count > 0 && params.ref_images == nullptr) ||
        (params.ref_videos_count > 0 && params.ref_videos == nullptr) ||
        (params.ref_audios_count > 0 && params.ref_audios == nullptr)) {
        REFUSE(TAVRIN_STATUS_INVALID_REQUEST, "invalid MiniMax-H3 Ref2VA input arrays");
        return false;
    }
    // 124 frames at 24 fps give 124 x 40 / 24 = 206.67, so 207 audio frames. As with LTX, this
    // happens before the image steps, so a request without media gets its audio latent too.
    const int audio_frames = minimax_audio_latent_frames(request.frames, request.fps);
    if (audio_frames >= 1) {
        out.audio_latent = Tensor<float>({audio_frames, 2, 32, 1});
        out.audio_latent_frames = audio_frames;
    }
    const bool references = params.ref_images_count > 0 || params.ref_videos_count > 0 || params.ref_audios_count > 0;
    const bool ok = references ? minimax_ref2va(engine, params, request, in, out)
                               : minimax_keyframes(engine, params, request, in, out);
    // The time is logged only when something was encoded. The keyframe route also succeeds without
    // images, and ref_latents is then empty.
    if (ok && (references || !out.ref_latents.empty())) {
        LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
    }
    return ok;
}

// The family chain: the first family that matches adds its conditioning; false after a logged
// failure.
bool family_conditioning(TavrinGGML* engine, const tavrin_vid_gen_params_t& params, GenerationRequest& request,
                         const Inputs& in, int64_t started, PreparedLatents& out) {
    // At most one branch runs, and its tests combine the family with the form of the loaded
    // diffusion model. Without a model the form is none, so no Wan branch matches. The audio-video
    // families match nothing here, since prepare_video_latents has already run their steps.
    const TavrinVersion version = engine->version();
    const auto& runner = engine->runners().diffusion();
    const VideoForm form = runner != nullptr ? runner->video_form() : VideoForm::none;
    const VideoConditioning kind = version_traits(version).video.conditioning;
    const bool wan = kind == VideoConditioning::wan;
    if (kind == VideoConditioning::hunyuan && (!in.start.empty() || !in.end.empty())) {
        return hunyuan_i2v(engine, request, in, out);
    }
    // Unlike the Hunyuan branch above, these forms are taken without any image too, because
    // wan_i2v still has to supply the mask and grey video channels.
    if (wan && (form == VideoForm::i2v || form == VideoForm::i2v_no_clip || form == VideoForm::flf2v)) {
        return wan_i2v(engine, request, form, in, started, out);
    }
    if (wan && form == VideoForm::ti2v && !in.start.empty()) {
        LOG_INFO("IMG2VID");
        if (!keep_encoded_frames(engine, request, in.start, in.end, out)) {
            return false;
        }
        LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
        return true;
    }
    if (kind == VideoConditioning::lingbot && !in.start.empty()) {
        LOG_INFO("LingBot Video IMG2VID");
        // The end image is passed as empty, so only the start image is kept in the latent. Its
        // pixels are also handed on through ref_images.
        if (!keep_encoded_frames(engine, request, in.start, Tensor<float>(), out)) {
            return false;
        }
        out.ref_images.push_back(in.start);
        LOG_INFO("encode_first_stage completed, taking %lld ms", (long long)(tavrin::now_ms() - started));
        return true;
    }
    if (wan && form == VideoForm::vace) {
        return wan_vace(engine, params, request, in, started, out);
    }
    if (wan && form == VideoForm::s2v) {
        return wan_s2v(engine, params, request, in, started, out);
    }
    // No match is not an error: a text-only request ends here, and its initial latent is created
    // by prepare_video_latents.
    return true;
}

}  // namespace

tavrin::Tensor<float> build_s2v_audio_window(const TavrinGGML* engine, const tavrin::Tensor<float>& embedding,
                                             int video_frames) {
    // The embedding is read as [dim, frames, layers], and each size must be at least 1. An empty
    // result tells the caller that no window could be built.
    if (embedding.dim() != 3 || embedding.shape()[0] < 1 || embedding.shape()[1] < 1 || embedding.shape()[2] < 1) {
        return {};
    }
    const int dim = static_cast<int>(embedding.shape()[0]);
    const int frames = static_cast<int>(embedding.shape()[1]);
    const int layers = static_cast<int>(embedding.shape()[2]);
    // Four audio positions for each latent frame: a video of 77 frames has 20 latent frames and
    // needs 80 positions.
    const int per_batch = engine->video_frames_to_latent_frames(video_frames) * 4;
    tavrin::wan_audio::BucketPlan plan;
    const std::vector<float> buckets =
        tavrin::wan_audio::build_audio_buckets(embedding.data(), layers, frames, dim, per_batch, &plan, 50, 30, 16);
    // The copy below reads exactly per_batch buckets, so fewer would read past the end of the
    // buffer. Surplus buckets are ignored.
    if (buckets.empty() || plan.bucket_count < per_batch) {
        return {};
    }
    Tensor<float> window({dim, per_batch, layers});
    for (int64_t k = 0; k < layers; ++k) {
        for (int64_t j = 0; j < per_batch; ++j) {
            // Swaps the two outer axes: the buckets hold all layers of one position together, the
            // window all positions of one layer. With 25 layers and 80 positions, position 2 of
            // layer 3 moves from vector 2 x 25 + 3 = 53 to vector 3 x 80 + 2 = 242. Each vector of
            // `dim` values stays contiguous and is copied whole.
            std::copy_n(buckets.data() + (j * layers + k) * dim, dim, window.data() + (k * per_batch + j) * dim);
        }
    }
    return window;
}

bool apply_ltxv_refine_conditioning(TavrinGGML* engine, const tavrin_vid_gen_params_t& params,
                                    const GenerationRequest& upscaled, const PreparedLatents& latents,
                                    tavrin::Tensor<float>& latent, tavrin::Tensor<float>& mask,
                                    tavrin::Tensor<float>& positions) {
    // Both outputs are cleared before any return, so values from an earlier pass cannot survive.
    // When there is no image to apply, the function succeeds with both empty and the latent
    // unchanged.
    mask = {};
    positions = {};
    if (engine == nullptr || latent.empty() ||
        (params.init_image.data == nullptr && params.end_image.data == nullptr)) {
        return true;
    }
    const int64_t channels = engine->get_latent_channel();
    if (latent.dim() != 5 || latent.shape()[3] < channels) {
        LOG_ERROR("cannot condition an upscaled latent of shape %s", tavrin::shape_to_string(latent.shape()).c_str());
        return false;
    }
    Tensor<float> video = latent;
    Tensor<float> audio;
    // Channels beyond the video's own are audio planes. They are split off first, because the
    // image writes need a latent with exactly the video's channels, and packed again at the end.
    if (latent.shape()[3] > channels) {
        video = latent.slice(3, 0, channels);
        audio = unpack_ltx_audio_latent(latent, latents.audio_latent_frames, channels);
        if (audio.empty()) {
            LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
            return false;
        }
    }
    const tavrin::Shape s = video.shape();
    Tensor<float> video_mask = Tensor<float>::filled({s[0], s[1], s[2], 1, 1}, 1.0f);
    const int image_channels = engine->get_image_channels();
    // The images are read again from the request and resized to the upscaled size. Latents encoded
    // in the first pass have the smaller plane and would fail the shape check in
    // ltxav_write_in_place.
    const Tensor<float> start = request_image(params.init_image, upscaled, image_channels);
    const Tensor<float> end = request_image(params.end_image, upscaled, image_channels);
    if (!start.empty()) {
        const Tensor<float> encoded = ltxav_encode_image(engine, start, "init");
        if (encoded.empty() || !ltxav_write_in_place(video, video_mask, encoded, 0, 0.0f, "init")) {
            return false;
        }
    }
    if (!end.empty()) {
        const Tensor<float> encoded = ltxav_encode_image(engine, end, "end");
        if (encoded.empty()) {
            return false;
        }
        if (upscaled.frames == 1) {
            if (!ltxav_write_in_place(video, video_mask, encoded, 0, 0.0f, "end")) {
                return false;
            }
        } else {
            // The upscaled latent still carries the keyframe frames that ltxav_append_keyframe
            // added in the first pass. The end image replaces them at index kept_latent_frames, so
            // both counts are needed to know where they are.
            if (latents.appended_latent_frames < 1 || latents.kept_latent_frames < 1) {
                LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                return false;
            }
            if (!ltxav_write_in_place(video, video_mask, encoded, latents.kept_latent_frames, 0.0f, "end")) {
                return false;
            }
            // The positions depend on the plane, which has grown, so those of the first pass no
            // longer fit and are computed anew. The frame index is still the last video frame, not
            // the place of the keyframe in the latent.
            positions =
                ltx_keyframe_positions(s[0], s[1], latents.kept_latent_frames, encoded.shape()[2], upscaled.frames - 1,
                                       static_cast<float>(upscaled.fps), upscaled.vae_scale_factor);
        }
    }
    if (audio.empty()) {
        latent = std::move(video);
        mask = std::move(video_mask);
    } else {
        // The mask is extended by as many planes as the audio takes behind this video, so it
        // matches the packed latent channel for channel. Both calls need the unpacked `video`.
        mask = extend_audio_video_mask(video_mask, video, audio);
        latent = pack_audio_video_latent(video, audio);
    }
    LOG_INFO("LTXV refine image conditioning applied at %dx%d", upscaled.width, upscaled.height);
    return true;
}

std::optional<PreparedLatents> prepare_video_latents(TavrinGGML* engine, const tavrin_vid_gen_params_t& params,
                                                     GenerationRequest& request, const tavrin_vid_gen_params_t* given) {
    const int64_t started = tavrin::now_ms();
    Inputs in;
    // Without rules of the request's own, a version whose pipeline stretches the start and end
    // images with Lanczos reads them as given, not as the image preprocessor fitted them.
    const bool stretch = version_traits(engine->version()).video.start_resize == StartFrameResize::lanczos_stretch &&
                         given != nullptr && (given->image_preprocess == nullptr || *given->image_preprocess == 0);
    // Only the source of the two images changes; the family steps below read everything else from
    // `params`. `given` may be null, and `stretch` is then false.
    const tavrin_vid_gen_params_t& source = stretch ? *given : params;
    auto frame = stretch ? stretched_request_image : request_image;
    in.start = frame(source.init_image, request, engine->get_image_channels());
    in.end = frame(source.end_image, request, engine->get_image_channels());
    in.start_image = (given != nullptr ? *given : params).init_image;
    in.end_image = (given != nullptr ? *given : params).end_image;
    PreparedLatents out;
    // The audio-video families run their own steps before the chain.
    const VideoConditioning kind = version_traits(engine->version()).video.conditioning;
    // These steps run first because they create the audio latent and, for LTX, the initial latent
    // and mask that the rest of this function builds on. Any failure ends the preparation without
    // a result.
    if (kind == VideoConditioning::ltxav && !ltxav_conditioning(engine, params, request, in, started, out)) {
        return std::nullopt;
    }
    if (kind == VideoConditioning::minimax_h3 && !minimax_conditioning(engine, params, request, in, started, out)) {
        return std::nullopt;
    }
    if (!family_conditioning(engine, params, request, in, started, out)) {
        return std::nullopt;
    }
    // Families that write images into the latent have set it already. For the others it is created
    // only now, after the chain, because wan_vace may have raised request.frames for its reference
    // frame.
    if (out.init_latent.empty()) {
        out.init_latent = engine->generate_init_latent(request.width, request.height, request.frames, true);
    }
    // The audio-video families sample one latent: the audio planes behind the video, always
    // generated.
    if (!out.audio_latent.empty()) {
        // An empty mask comes back empty from the extension, which is normal for a request without
        // images. Only when there was a mask before does an empty result mean that its shape did
        // not fit.
        const bool masked = !out.denoise_mask.empty();
        Tensor<float> mask = extend_audio_video_mask(out.denoise_mask, out.init_latent, out.audio_latent);
        // For an LTX video latent of [24, 16, 16, 128, 1] and 126 audio frames, the audio has 126
        // x 128 = 16128 values and one plane holds 24 x 16 x 16 = 6144. It takes 3 planes, so the
        // packed latent has 131 channels. T' includes an appended keyframe, so packing has to
        // follow the conditioning.
        Tensor<float> packed = pack_audio_video_latent(out.init_latent, out.audio_latent);
        if (packed.empty() || (masked && mask.empty())) {
            LOG_ERROR("cannot pack the audio latent behind a video latent of shape %s",
                      tavrin::shape_to_string(out.init_latent.shape()).c_str());
            return std::nullopt;
        }
        out.init_latent = std::move(packed);
        out.denoise_mask = std::move(mask);
    }
    return out;
}

}  // namespace tavrin::pipeline
