// DiffusionModelRunner: the base of every diffusion network, driven by the sampler through two
// entries. prepare_call(inputs, params) turns the request's common inputs of one pass
// (DiffusionCallInputs) into the family's own record; compute(n_threads, params) then runs the
// network. DiffusionParams is that call's one input record: the host tensors of the step and one
// family record in an open slot (DiffusionExtra), so every family is called the same way, reads
// only what it needs and declares its record beside its runner.
#pragma once

#include <any>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "conditioning/condition.h"
#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/rope.h"
#include "model/diffusion/condition_image_layout.h"
#include "model_version/model_version.h"

struct ControlNetConfig;  // control.h

// The family record of one call: empty, or one record of any family's type (a family declares its
// record beside its runner and nothing here lists them). Assigning a record replaces the one held;
// assigning std::monostate empties the slot.
class DiffusionExtra {
public:
    DiffusionExtra() = default;
    DiffusionExtra(std::monostate) {}  // NOLINT(google-explicit-constructor): the empty record
    template <typename Record, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Record>, DiffusionExtra> &&
                                                           !std::is_same_v<std::decay_t<Record>, std::monostate>>>
    DiffusionExtra(Record record)  // NOLINT(google-explicit-constructor): `params.extra = SomeExtra{...}`
        : value_(std::move(record)) {}

    // A default record of type Record in the slot, returned for filling.
    template <typename Record>
    Record& emplace() {
        return value_.emplace<Record>();
    }
    // The record when the slot holds a Record, else null.
    template <typename Record>
    Record* get() {
        return std::any_cast<Record>(&value_);
    }
    template <typename Record>
    const Record* get() const {
        return std::any_cast<Record>(&value_);
    }
    bool empty() const { return !value_.has_value(); }
    void reset() { value_.reset(); }

private:
    std::any value_;
};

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
    // What the family record's pointers name when prepare_call made it for this call (owned here,
    // so it lives as long as these params; a copy of the params still points at the original's).
    DiffusionExtra storage;
};

// The family record of a runner, or null when the slot holds another family's record or none (the
// runner then refuses the call with an error, or serves an empty slot with its defaults where it
// says so; a caller's wrong record never stops the process).
template <typename Extra>
const Extra* diffusion_extra(const DiffusionParams& params) {
    return params.extra.get<Extra>();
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

// What makes two passes of a sampling run share a prefix (a family that caches one picks the
// pointers it compares).
using DiffusionPrefixKey = std::array<const void*, 4>;

// The 1-based position of `key` in `keys`, appended when absent.
inline uint64_t diffusion_prefix_slot(std::vector<DiffusionPrefixKey>& keys, const DiffusionPrefixKey& key) {
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            return static_cast<uint64_t>(i) + 1;
        }
    }
    keys.push_back(key);
    return keys.size();
}

// The request's inputs of one network pass, the same for every family: the engine fills them and
// hands them to the runner's prepare_call, which picks what its own record reads. All pointers are
// non-owning and valid for the pass; null means the input is absent.
struct DiffusionCallInputs {
    TavrinVersion version = VERSION_COUNT;          // the engine's model version
    const TavrinCondition* condition = nullptr;     // the condition of the pass; null for a batched pair
    bool negative = false;                          // the unconditional or image-conditional pass
    bool batched_pair = false;                      // x holds the conditional and the unconditional pass
    const std::vector<int>* skip_layers = nullptr;  // blocks to leave out (families that support it)
    // The signed step number of the evaluation (negative for the extra evaluations of a step) and
    // the run's schedule; step_target is {sigmas[|step|]}, the level the step goes to, or null
    // when |step| is outside 1 .. sigmas.size() - 1.
    int step = 0;
    const std::vector<float>* sigmas = nullptr;
    const tavrin::Tensor<float>* step_target = nullptr;
    const tavrin::Tensor<float>* guidance = nullptr;  // the request's distilled guidance [1]
    float flow_shift = INFINITY;                      // the run's flow shift; not finite: none
    // ControlNet residuals of the pass (computed from its own latent and condition) and their weight.
    const std::vector<tavrin::Tensor<float>>* controls = nullptr;
    float control_strength = 0.0f;
    // The image-prompt tokens of the pass (the conditional or the unconditional set) and their weight.
    const tavrin::Tensor<float>* image_prompt_tokens = nullptr;
    float image_prompt_strength = 1.0f;
    bool motion_module = false;  // a motion module is loaded: the batch of x is frames of one video
    // Video: the run's control latent and the weight of its hints; the audio latent frames packed
    // behind the video planes, the frame rate and explicit video token positions; with a denoise
    // mask the per-token video timesteps.
    const tavrin::Tensor<float>* control_latent = nullptr;
    float control_latent_strength = 1.0f;
    int audio_latent_frames = 0;
    float fps = 0.0f;
    const tavrin::Tensor<float>* video_positions = nullptr;
    const tavrin::Tensor<float>* token_timesteps = nullptr;
    // The run's prefix keys; null: the run numbers no prefixes.
    std::vector<DiffusionPrefixKey>* prefix_keys = nullptr;
};

// Why the level step `step` goes to is not in a schedule of `sigma_count` sigmas ("<what> index N
// of step S is outside the schedule of K sigmas"), or empty when 1 <= |step| < sigma_count.
inline std::string step_target_problem(const char* what, int step, size_t sigma_count) {
    const int64_t index = step < 0 ? -static_cast<int64_t>(step) : static_cast<int64_t>(step);
    if (index > 0 && index < static_cast<int64_t>(sigma_count)) {
        return {};
    }
    return std::string(what) + " index " + std::to_string(index) + " of step " + std::to_string(step) +
           " is outside the schedule of " + std::to_string(sigma_count) + " sigmas";
}
// The same for the step and schedule of a pass's inputs.
inline std::string step_target_problem(const char* what, const DiffusionCallInputs& inputs) {
    return step_target_problem(what, inputs.step, inputs.sigmas != nullptr ? inputs.sigmas->size() : 0);
}

class DiffusionModelRunner : public GGMLRunner {
public:
    DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> weight_manager)
        : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix) {}

    // Fills the family's own record of one pass (params.extra, and where the family says so the
    // common members of params) from the request's inputs; returns why the pass cannot run, or
    // empty. params' common members are already set. Not overridden: no record, empty.
    virtual std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const {
        (void)inputs;
        (void)params;
        return {};
    }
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
