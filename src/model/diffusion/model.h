// DiffusionModelRunner: the base of every diffusion network, driven by the sampler through one
// entry, compute(n_threads, params). DiffusionParams is that entry's one input record: the host
// tensors of the step and one family record held in a variant, so every family is called the same
// way and reads only what it needs.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/rope.h"
#include "model/diffusion/condition_image_layout.h"

struct ControlNetConfig;  // control.h

// Family records: plain aggregates of non-owning pointers and scalars; each family fills its own.
struct UNetExtra {
    int num_video_frames = -1;                                     // frames per video in the batch; -1: the batch size
    const std::vector<tavrin::Tensor<float>>* controls = nullptr;  // ControlNet residuals
    float control_strength = 0.0f;
    const tavrin::Tensor<float>* ip_adapter_tokens = nullptr;
    float ip_adapter_strength = 1.0f;
};
struct MMDiTExtra {
    const std::vector<int>* skip_layers = nullptr;  // joint blocks to leave out
};
struct FluxExtra {
    const tavrin::Tensor<float>* guidance = nullptr;  // distilled guidance of this step (guidance-embedded models)
    const std::vector<int>* skip_layers = nullptr;    // doubles 0 .. depth - 1, single i is depth + i
    const tavrin::Tensor<float>* pulid_id_embedding = nullptr;  // PuLID identity tokens [2048, N_id]
    float pulid_weight = 1.0f;
};
struct Flux3Extra {
    const tavrin::Tensor<float>* target_timestep = nullptr;  // flow-map models: the timestep the step jumps to
};
struct AnimaExtra {
    const tavrin::Tensor<int>* target_input_ids = nullptr;  // T5 ids of the prompt [T]; null: the context as it is
    const tavrin::Tensor<float>* target_weights = nullptr;  // one prompt weight per target id [T]
};
struct QwenImage21Extra {
    const tavrin::Tensor<int>* image_slots = nullptr;      // per conditioning row: 0 text, k reference k's vision slot
    const ConditionImageLayout* compact_layout = nullptr;  // text runs and merged grids (rows without slots)
    uint64_t prefix_slot = 0;                              // identity of the call's prefix; 0 for none
};
struct WanExtra {
    const tavrin::Tensor<float>* vace_context = nullptr;  // VACE context latent [W, H, T, 96]
    float vace_strength = 1.0f;                           // weight of the VACE hints
    // Speech-to-video ("Wan2.2-S2V-14B") only; the other forms ignore both.
    // Speech features [1024, 4 T, 25]: the hidden states of the 25 wav2vec2 layers, four rows per
    // latent frame of x. Null: the network runs without speech injection.
    const tavrin::Tensor<float>* audio_embed = nullptr;
    // The reference frame latent [W, H, frames, 16], with x's W and H (one frame from the start
    // image). Its tokens follow the video tokens at timestep 0; the timesteps then hold one value
    // per latent frame of x. Null: the first DiffusionParams::ref_latents entry, when there is one.
    const tavrin::Tensor<float>* ref_latent = nullptr;
};
struct HiDreamO1Extra {
    const tavrin::Tensor<int>* input_ids = nullptr;    // chat text ids [T]; required
    const tavrin::Tensor<int>* input_pos = nullptr;    // four position planes [4 N]; required
    const tavrin::Tensor<int>* token_types = nullptr;  // 0 causal text, >= 1 timestep and image tokens [N]; required
    // 1 on the image tokens [N]; the condition carries it in its aux_ids member. Null: the image
    // starts after the text.
    const tavrin::Tensor<int>* image_token_mask = nullptr;
    // (first image-pad index, vision-tower embedding [hidden, pads]) per reference; may be null.
    const std::vector<std::pair<int, tavrin::Tensor<float>>>* image_embeds = nullptr;
};
struct LTXAVExtra {
    // An explicit audio latent [16, A, 8]; null: the audio values travel packed inside x, after its
    // video channel planes.
    const tavrin::Tensor<float>* audio_latent = nullptr;
    const tavrin::Tensor<float>* audio_timesteps = nullptr;  // [1]; null: the video timestep serves
    int audio_frames = 0;                                    // audio latent frames packed inside x
    float frame_rate = 24.0f;                                // of the video positions; 24 when not above 0
    // Explicit video token positions [2, 3, W * H * F] ((start, end) of time in seconds, height and
    // width in pixels); null: the latent grid.
    const tavrin::Tensor<float>* video_positions = nullptr;
};
// A MiniMax-H3 reference: 0 an image, 1 a video, 2 an audio clip, 3 a video with its own audio;
// the indexes name a condition video and a condition audio (negative: none).
struct MiniMaxH3ReferenceBlock {
    int32_t kind = 0;
    int32_t video_index = -1;
    int32_t audio_index = -1;
};
struct MiniMaxH3Extra {
    const tavrin::Tensor<int>* text_token_types = nullptr;  // per text token 0 video, 1 text, 2 audio; null: all 1
    const tavrin::Tensor<int>* end_frame_flags = nullptr;   // per condition video; non-zero: at the last frame
    const std::vector<tavrin::Tensor<float>>* condition_audios = nullptr;  // each [A_i, 2, 32, 1]
    const std::vector<MiniMaxH3ReferenceBlock>* reference_blocks = nullptr;
    int audio_frames = 0;       // audio latent frames packed inside x
    float video_shift = 12.0f;  // flow shift of the video timestep
    float audio_shift = 3.0f;   // flow shift of the audio timestep
};
struct MiniT2IExtra {
    const tavrin::Tensor<float>* mask = nullptr;  // [L]: 1 keeps a text position, 0 gives it the mask token
};
struct SenseNovaU1Extra {
    const tavrin::Tensor<int>* input_ids = nullptr;  // the prompt's chat-template ids [L]; required
};
struct HunyuanVideoExtra {
    const tavrin::Tensor<float>* guidance = nullptr;            // distilled guidance [1]
    const tavrin::Tensor<float>* byt5_hidden_states = nullptr;  // ByT5 glyph features [1472, L, 1]
    const tavrin::Tensor<float>* vision_states = nullptr;       // image-encoder tokens [vision_in_dim, L, 1]
    const tavrin::Tensor<float>* timestep_r = nullptr;          // second timestep: the step's target sigma [1]
};
struct LLaDAImageExtra {
    const tavrin::Tensor<float>* sigvq_features = nullptr;  // SigVQ tokens [semantic_feat_dim, m, 1]; null: none
};
struct MingImageExtra {
    const tavrin::Tensor<float>* direct_context = nullptr;  // the direct condition [hidden, n]; null: absent
};

// Index 0 is "no record"; the other indexes are fixed (callers and families rely on them).
using DiffusionExtra = std::variant<std::monostate, UNetExtra, MMDiTExtra, FluxExtra, Flux3Extra, AnimaExtra,
                                    QwenImage21Extra, WanExtra, HiDreamO1Extra, LTXAVExtra, MiniMaxH3Extra,
                                    MiniT2IExtra, SenseNovaU1Extra, HunyuanVideoExtra, LLaDAImageExtra, MingImageExtra>;

// All pointers are non-owning and valid for the call; null means the input is absent.
struct DiffusionParams {
    const tavrin::Tensor<float>* x = nullptr;          // required: the noisy latent
    const tavrin::Tensor<float>* timesteps = nullptr;  // required
    const tavrin::Tensor<float>* context = nullptr;    // cross-attention context
    const tavrin::Tensor<float>* c_concat = nullptr;   // conditioning concatenated to the latent
    const tavrin::Tensor<float>* y = nullptr;          // pooled or vector conditioning
    const std::vector<tavrin::Tensor<float>>* ref_latents = nullptr;
    bool ref_latents_enabled = false;  // ref_latents are used only when this is set
    tavrin::rope::RefIndexMode ref_index_mode{};
    bool force_ref_timestep_zero = false;  // reference tokens modulated with timestep 0 (Krea2)
    DiffusionExtra extra;
};

// The family record of a runner, or null when the variant holds another alternative (the runner
// then refuses the call with an error; a caller's wrong record never stops the process).
template <typename Extra>
const Extra* diffusion_extra(const DiffusionParams& params) {
    return std::get_if<Extra>(&params.extra);
}

// Why a call cannot be served before the family looks at its record: a missing x or timesteps, or
// a timestep that is not a finite number (a NaN would reach every output value). Every family
// asks this first and logs the answer after its own name.
inline std::string missing_diffusion_inputs(const DiffusionParams& params) {
    if (params.x == nullptr) {
        return "no latent (x) was given";
    }
    if (params.timesteps == nullptr) {
        return "no timesteps were given";
    }
    for (float t : params.timesteps->values()) {
        if (!std::isfinite(t)) {
            return "a timestep is not a finite number";
        }
    }
    return "";
}

// Process-wide empty host tensors that stand for absent optional inputs.
inline const tavrin::Tensor<float>& empty_float_tensor() {
    static const tavrin::Tensor<float> empty;
    return empty;
}
inline const tavrin::Tensor<int>& empty_int_tensor() {
    static const tavrin::Tensor<int> empty;
    return empty;
}
// The tensor a pointer names, or the shared empty tensor for null.
inline const tavrin::Tensor<float>& tensor_or_empty(const tavrin::Tensor<float>* t) {
    return t != nullptr ? *t : empty_float_tensor();
}

// The media a video network reads beside its text, as its weights show (the form it was probed
// as); the video pipeline prepares the request's start, end, control and speech inputs by it.
enum class VideoForm : uint8_t {
    none,         // a network without forms: the version's conditioning column alone decides
    t2v,          // text only
    i2v,          // start and end frames in a concat latent with a frame mask, the start image's CLIP features
    i2v_no_clip,  // the same without CLIP image features
    flf2v,        // i2v with the end image's CLIP features after the start image's
    ti2v,         // encoded start (and end) frames kept by the denoise mask
    vace,         // a VACE context of the control video, its mask and reference frames
    s2v,          // speech-to-video: a reference latent and a window of speech features
};

// True for the forms whose network reads CLIP image features (a CLIP vision encoder is built).
constexpr bool video_form_reads_clip(VideoForm form) {
    return form == VideoForm::i2v || form == VideoForm::flf2v;
}

class DiffusionModelRunner : public GGMLRunner {
public:
    DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> weight_manager)
        : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {}

    // One evaluation; the prediction for x, or an empty tensor on failure.
    virtual tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) = 0;
    // Adds every parameter tensor of the network to `tensors` under `prefix`.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) = 0;
    // Why the network cannot take a latent of width x height (latent pixels), or empty when it can;
    // asked before a generation starts. Not overridden: every size is taken.
    virtual std::string latent_size_problem(int64_t width, int64_t height) const {
        (void)width;
        (void)height;
        return {};
    }

    // The video form the network was probed as. Not overridden: VideoForm::none.
    virtual VideoForm video_form() const { return VideoForm::none; }
    // The input width of the IP-Adapter projections of the network's cross attentions, 0 when the
    // weights carry none. Not overridden: 0.
    virtual int64_t ip_adapter_width() { return 0; }
    // Why a ControlNet of this configuration cannot steer the network, or empty when it can; asked
    // when a ControlNet is built for a version whose row takes ControlNets. Not overridden: empty.
    virtual std::string control_net_mismatch(const ControlNetConfig& control_net) const {
        (void)control_net;
        return {};
    }

    using GGMLRunner::compute;

    const std::string& get_prefix() const { return prefix; }

protected:
    std::string prefix;  // weight-name prefix of the network's parameters
};
