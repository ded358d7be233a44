// One network pass of a sampling evaluation for one condition: fills the common members of
// DiffusionParams and the request's common inputs (DiffusionCallInputs) from the condition and the
// run, lets the runner fill its own family record (DiffusionModelRunner::prepare_call) and runs
// the network. For networks that take it the conditional and the unconditional pass can run as one
// batch of two. The step caches and guidance around these passes live in GuidedDenoiser
// (runtime/guided_denoise.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model.h"
#include "pipeline/ref_image_params.h"

class TavrinGGML;

// What an evaluation fills once and hands to every pass; pointers to data of the evaluation or
// the run.
struct DiffusionForwardContext {
    TavrinGGML* engine = nullptr;
    DiffusionModelRunner* runner = nullptr;  // main or high-noise network of this evaluation
    const tavrin::Tensor<float>* model_input = nullptr;
    const tavrin::Tensor<float>* timesteps = nullptr;
    RefImageParams ref_image_params;
    const std::vector<tavrin::Tensor<float>>* request_ref_latents = nullptr;
    std::vector<tavrin::Tensor<float>>* controls = nullptr;  // ControlNet outputs of the evaluation
    float control_strength = 0.0f;
    // The ControlNet hint [W, H, C, 1] in [0, 1]; null: no ControlNet in this run. Each pass
    // computes its controls from its own latent, timesteps and condition.
    const tavrin::Tensor<float>* control_hint = nullptr;
    // The request's distilled guidance as a one-element tensor, which guidance-embedded networks
    // read on every pass; empty outside a sampling run.
    tavrin::Tensor<float> guidance;
    // The run's schedule (null outside a sampling run) and {sigmas[|step|]}, the level the step
    // goes to (0 at the last step of a schedule ending at 0), the same for every evaluation of the
    // step; empty when |step| is outside 1 .. sigmas.size() - 1.
    const std::vector<float>* sigmas = nullptr;
    tavrin::Tensor<float> step_target;
    // The run's control latent (null: none) and the weight of its hints.
    const tavrin::Tensor<float>* control_latent = nullptr;
    float control_latent_strength = 1.0f;
    // The run's audio latent frames packed behind the video planes, frame rate and explicit video
    // token positions (null: the latent grid), and with a denoise mask the per-token video
    // timesteps (empty without one).
    int audio_latent_frames = 0;
    float fps = 0.0f;
    const tavrin::Tensor<float>* video_positions = nullptr;
    tavrin::Tensor<float> token_timesteps;
    int step = 0;
    // The run's prefix keys; a pass's slot is its key's 1-based position (the key is appended when
    // new). Null: the run numbers no prefixes and every slot is 0.
    std::vector<DiffusionPrefixKey>* prefix_keys = nullptr;
};

// {sigmas[|step|]} for the evaluation with the signed step number `step` (negative for the extra
// evaluations of a step; every evaluation of step i, -(i + 1) or i + 1, gets {sigmas[i + 1]}).
// Empty with `error` set when |step| is not inside 1 .. sigmas.size() - 1.
tavrin::Tensor<float> step_target_sigma(const std::vector<float>& sigmas, int step, std::string* error);

// The pass of one condition: the network output, or an empty tensor when the network failed (the
// evaluation reports it). concat_override replaces the condition's concat latent; skip_layers are
// left out (families that support it); ref_override replaces the reference latents; negative
// marks the unconditional and image-conditional passes.
tavrin::Tensor<float> diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& condition,
                                        const tavrin::Tensor<float>* concat_override,
                                        const std::vector<int>* skip_layers,
                                        const std::vector<tavrin::Tensor<float>>* ref_override, bool negative);

// The conditional and the unconditional pass as one batch of two (conditional first along the
// last dimension); empty when the inputs cannot be batched or the network failed. The runner's
// prepare_call sees inputs with batched_pair set and no condition.
tavrin::Tensor<float> batched_diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& cond,
                                                const tavrin::Tensor<float>* concat_override,
                                                const TavrinCondition& uncond);

// a and b joined along their last dimension (two rank-1 vectors of one length become [n, 2]);
// empty when either is empty or the shapes do not allow it.
tavrin::Tensor<float> concat_batch_outputs(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b);
