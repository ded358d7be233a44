// Denoisers: how one family of diffusion models relates noise level (sigma), the timestep fed to
// the network and the network's output. The engine holds one per loaded model; the sampler, the
// engine's per-step call and the step caches use it on the generation thread (no locks).
//
// Each step the network gets x * c_in and sigma_to_t(sigma); the clean estimate is
// c_skip * x + c_out * output with {c_skip, c_out, c_in} = get_scalings(sigma).
// get_sigmas makes the named scheduler (schedulers.h) with this denoiser's sigma range and
// t_to_sigma. An empty schedule for n >= 1 means it could not be built (the reason is logged at
// error level): the caller fails the request.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "model_version/model_version_traits.h"
#include "tavrin.h"

// Two interleaved schedules (lead and lag) that a denoiser walks in place of one: the sampler
// steps along lag_sigmas and lead_sigmas, the network gets {lead_timesteps[k], lag_timesteps[k]}.
struct InterleavedSchedule {
    std::vector<float> lead_sigmas;
    std::vector<float> lag_sigmas;
    std::vector<float> lead_timesteps;
    std::vector<float> lag_timesteps;
};

class Denoiser {
public:
    virtual ~Denoiser() = default;

    // The denoiser's own interleaved schedules (the sampler then ignores the method, sigmas, eta
    // and arguments). Not overridden: null, one schedule from get_sigmas.
    virtual const InterleavedSchedule* interleaved_schedule() const { return nullptr; }

    virtual float sigma_min() const = 0;
    virtual float sigma_max() const = 0;
    virtual float sigma_to_t(float sigma) const = 0;
    virtual float t_to_sigma(float t) const = 0;
    // {c_skip, c_out, c_in}
    virtual std::vector<float> get_scalings(float sigma) const = 0;
    // The starting point of a generation from a clean latent and noise of the same element count
    // (shape of the latent); a count mismatch raises the tensor error.
    virtual tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                                const tavrin::Tensor<float>& latent) const = 0;
    virtual tavrin::Tensor<float> inverse_noise_scaling(float sigma, const tavrin::Tensor<float>& latent) const = 0;
    virtual float strength_to_noise_level(float strength) const = 0;
    // An empty tensor means "keep the latent as it is".
    virtual tavrin::Tensor<float> prepare_latent(const tavrin::Tensor<float>& latent) const { return {}; }
    virtual tavrin::Tensor<float> finalize_latent(tavrin::Tensor<float> latent) const { return latent; }
    // The schedule of n steps. scheduler_args is the request's "k=v" text (null allowed); values
    // that do not parse are skipped with a warning, never an exception.
    virtual std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                          const char* scheduler_args);
};

// ---- discrete-time denoisers ---------------------------------------------------------------------

// eps prediction over the 1000 discrete noise levels of training timesteps 0..999.
class CompVisDenoiser : public Denoiser {
public:
    static constexpr int kTimesteps = 1000;

    // Fills both tables from 1000 alphas_cumprod values: sigma = sqrt((1 - a) / a).
    void set_alphas_cumprod(const float* alphas_cumprod);

    float sigma_min() const override { return sigmas[0]; }
    float sigma_max() const override { return sigmas[kTimesteps - 1]; }
    // Interpolates over log_sigmas: below the table 0, above it 999, a table entry its index.
    float sigma_to_t(float sigma) const override;
    // Log-linear table lookup; t is clamped to [0, 999].
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override;
    tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                        const tavrin::Tensor<float>& latent) const override;
    tavrin::Tensor<float> inverse_noise_scaling(float sigma, const tavrin::Tensor<float>& latent) const override;
    float strength_to_noise_level(float strength) const override { return strength / (1.0f - strength); }

    std::array<float, kTimesteps> sigmas{};      // ascending
    std::array<float, kTimesteps> log_sigmas{};  // natural logarithms of sigmas
    float sigma_data = 1.0f;
};

// v prediction.
class CompVisVDenoiser : public CompVisDenoiser {
public:
    std::vector<float> get_scalings(float sigma) const override;
};

// EDM v prediction: a continuous sigma range with its own timestep mapping; the tables are unused.
class EDMVDenoiser : public CompVisVDenoiser {
public:
    float sigma_min() const override { return min_sigma; }
    float sigma_max() const override { return max_sigma; }
    float sigma_to_t(float sigma) const override;
    float t_to_sigma(float t) const override;  // exp(t * 4 / 1000), not the inverse of sigma_to_t

    float min_sigma = 0.002f;
    float max_sigma = 120.0f;
};

// ---- flow-matching denoisers ---------------------------------------------------------------------
// x = (1 - sigma) * latent + sigma * noise, sigma in [0, 1]. A training timestep t maps to
// t' = (t + 1) / 1000 and is shifted: shifted(a, u) = a u / (1 + (a - 1) u).

class DiscreteFlowDenoiser : public Denoiser {
public:
    float sigma_min() const override { return t_to_sigma(0.0f); }
    float sigma_max() const override { return t_to_sigma(999.0f); }
    float sigma_to_t(float sigma) const override { return sigma * 1000.0f; }
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override { return {1.0f, -sigma, 1.0f}; }
    tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                        const tavrin::Tensor<float>& latent) const override;
    // latent / (1 - sigma); a copy of the latent when sigma >= 1 (there is nothing to undo).
    tavrin::Tensor<float> inverse_noise_scaling(float sigma, const tavrin::Tensor<float>& latent) const override;
    float strength_to_noise_level(float strength) const override { return strength; }
    // How shift is used: as the factor a of shifted(a, u), which must be positive (the default), or
    // as an exponent, any finite value.
    virtual bool shift_is_exponent() const { return false; }

    float shift = 3.0f;
};

// shift is an exponent: the effective shift is exp(shift).
class FluxFlowDenoiser : public DiscreteFlowDenoiser {
public:
    float sigma_to_t(float sigma) const override { return sigma; }
    float t_to_sigma(float t) const override;
    bool shift_is_exponent() const override { return true; }
};

// shift is a factor again: t_to_sigma is shifted(shift, t').
class Flux3FlowDenoiser : public FluxFlowDenoiser {
public:
    float t_to_sigma(float t) const override;
    bool shift_is_exponent() const override { return false; }
    // The discrete schedule is the shifted line from 1 to 0.
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;
};

// Two interleaved timestep schedules (lead and lag), rebuilt by every get_sigmas whatever the
// scheduler; the engine feeds the model {lead_timesteps[k], lag_timesteps[k]} and the sampler
// walks lag_sigmas and lead_sigmas. "sefi_alpha" and "sefi_delta_t" apply to that call only.
class SefiFlowDenoiser : public FluxFlowDenoiser, public InterleavedSchedule {
public:
    static constexpr float kDefaultDeltaT = 0.1f;
    static constexpr float kDefaultAlpha = 1.0f;

    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;
    const InterleavedSchedule* interleaved_schedule() const override { return this; }

    float delta_t = kDefaultDeltaT;  // the values of the last schedule
    float alpha = kDefaultAlpha;
};

// Audio-video latents: channels from video_channels on (dimension 3) are the audio stream, kept
// at their own shift while sampling.
class H3AVFlowDenoiser : public DiscreteFlowDenoiser {
public:
    H3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift = 3.0f);
    tavrin::Tensor<float> prepare_latent(const tavrin::Tensor<float>& latent) const override;
    tavrin::Tensor<float> finalize_latent(tavrin::Tensor<float> latent) const override;

    int64_t video_channels;
    float audio_shift;

private:
    tavrin::Tensor<float> scale_audio(const tavrin::Tensor<float>& latent, float factor) const;
};

// Resolution-dependent shift: without a finite shift, exp(mu) from the image token count of the
// last get_sigmas call.
class MingImageFlowDenoiser : public DiscreteFlowDenoiser {
public:
    MingImageFlowDenoiser();
    float sigma_min() const override { return 0.0f; }
    float sigma_max() const override { return 1.0f; }
    float t_to_sigma(float t) const override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;

    float dynamic_shift;
};

// The discrete schedule snapped to the 1000-step training grid.
class MOSSImageFlowDenoiser : public DiscreteFlowDenoiser {
public:
    MOSSImageFlowDenoiser() { shift = 5.0f; }
    // The discrete scheduler with n = 0 or shift <= 0 logs "MOSS schedule requires positive steps
    // and shifts" and returns an empty list.
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;
};

// The requested n steps snapped to the T-step grid of shift c, repeats dropped, 0 appended.
// An empty list for n <= 0, s <= 0, c <= 0 or T < 2.
std::vector<float> moss_snapped_schedule(int n, int T, float s, float c);

// Time runs the other way (sigma 1 is t 0) and the output points from noise to image.
class SenseNovaU1FlowDenoiser : public DiscreteFlowDenoiser {
public:
    SenseNovaU1FlowDenoiser() { shift = 3.0f; }
    float sigma_min() const override { return 0.0f; }
    float sigma_max() const override { return 1.0f; }
    float sigma_to_t(float sigma) const override { return 1.0f - sigma; }
    float t_to_sigma(float t) const override;
    std::vector<float> get_scalings(float sigma) const override { return {1.0f, sigma, 1.0f}; }
    // The noise alone, scaled by min(sqrt((d0/32) (d1/32) / 64), 16); needs rank >= 2.
    tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                        const tavrin::Tensor<float>& latent) const override;
    tavrin::Tensor<float> inverse_noise_scaling(float sigma, const tavrin::Tensor<float>& latent) const override {
        return latent;
    }
    float strength_to_noise_level(float) const override { return 1.0f; }
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;
};

// The network predicts the clean image itself; not a DiscreteFlowDenoiser (no flow shift).
class MiniT2IFlowDenoiser : public Denoiser {
public:
    float sigma_min() const override { return 0.0f; }
    float sigma_max() const override { return 1.0f; }
    float sigma_to_t(float sigma) const override { return 1.0f - sigma; }
    float t_to_sigma(float t) const override { return 1.0f - t; }
    std::vector<float> get_scalings(float) const override { return {0.0f, 1.0f, 1.0f}; }
    tavrin::Tensor<float> noise_scaling(float sigma, const tavrin::Tensor<float>& noise,
                                        const tavrin::Tensor<float>& latent) const override;
    tavrin::Tensor<float> inverse_noise_scaling(float, const tavrin::Tensor<float>& latent) const override {
        return latent;
    }
    float strength_to_noise_level(float) const override { return 1.0f; }
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, TavrinVersion version,
                                  const char* scheduler_args) override;
};

// ---- engine services -----------------------------------------------------------------------------

// out[i] = prod_{k <= i} (1 - beta_k), single precision; scaled-linear betas
// (sqrt(start) + (sqrt(end) - sqrt(start)) k / (n - 1))^2, or linear ones start + (end - start) k / (n - 1).
void calculate_alphas_cumprod(float* out, int n, float linear_start, float linear_end);
void calculate_alphas_cumprod_linear_beta(float* out, int n, float linear_start, float linear_end);

// Fills the tables of a CompVis-family denoiser (does nothing for others): from the model files'
// alphas_cumprod when it holds exactly 1000 usable values (each in (0, 1), never increasing),
// else linear betas 0.0001..0.02 for PixArt, else scaled-linear betas 0.00085..0.012.
void refresh_compvis_denoiser_sigmas(Denoiser* denoiser, TavrinVersion version,
                                     const std::vector<float>* file_alphas_cumprod);

// Sets the shift of a flow-matching denoiser (does nothing for others): the request's value, or
// the family default when the request leaves it at +infinity. A value the family cannot use (not
// finite; 0 or less where the shift is a factor rather than an exponent) is replaced by the
// default with a warning.
void set_flow_shift(Denoiser* denoiser, float shift, float family_default);

bool is_flow_denoiser(const Denoiser* denoiser);
