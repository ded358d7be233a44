/*
 * Keeps an owned copy of the caller's settings, works out latent sizes and frame counts from the
 * version's traits, runs the autoencoder both ways and chooses the denoiser. build_denoiser
 * replaces denoiser_ and settles the default and creation shifts that set_flow_shift falls back
 * on, so a shift has to be set after it. A table given to load_alphas_cumprod reaches the denoiser
 * only at the next refresh_compvis_denoiser_sigmas, which build_denoiser also calls. Encoding and
 * decoding read their tiling and circular axes from generation_settings_ and report failure as an
 * empty tensor.
 */
#include "pipeline/diffusion_engine.h"

#include <cmath>
#include <cstdio>

#include "core/backend/backend_fit.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/tensor/tensor_numeric.h"
#include "model_version/model_version_traits.h"
#include "runtime/rng.h"

namespace {

// The text fields of the context record.
constexpr const char* tavrin_ctx_params_t::*kTextFields[] = {
    &tavrin_ctx_params_t::model_path,
    &tavrin_ctx_params_t::clip_l_path,
    &tavrin_ctx_params_t::clip_g_path,
    &tavrin_ctx_params_t::clip_vision_path,
    &tavrin_ctx_params_t::t5xxl_path,
    &tavrin_ctx_params_t::llm_path,
    &tavrin_ctx_params_t::llm_vision_path,
    &tavrin_ctx_params_t::diffusion_model_path,
    &tavrin_ctx_params_t::high_noise_diffusion_model_path,
    &tavrin_ctx_params_t::uncond_diffusion_model_path,
    &tavrin_ctx_params_t::embeddings_connectors_path,
    &tavrin_ctx_params_t::vae_path,
    &tavrin_ctx_params_t::audio_vae_path,
    &tavrin_ctx_params_t::audio_encoder_path,
    &tavrin_ctx_params_t::taesd_path,
    &tavrin_ctx_params_t::control_net_path,
    &tavrin_ctx_params_t::ip_adapter_path,
    &tavrin_ctx_params_t::motion_module_path,
    &tavrin_ctx_params_t::photo_maker_path,
    &tavrin_ctx_params_t::pulid_weights_path,
    &tavrin_ctx_params_t::tensor_type_rules,
    &tavrin_ctx_params_t::max_vram,
    &tavrin_ctx_params_t::backend,
    &tavrin_ctx_params_t::params_backend,
    &tavrin_ctx_params_t::split_mode,
    &tavrin_ctx_params_t::rpc_servers,
    &tavrin_ctx_params_t::model_args,
    &tavrin_ctx_params_t::tokenizer,
    &tavrin_ctx_params_t::flash_attn_mode,
    &tavrin_ctx_params_t::conv_direct_mode,
    &tavrin_ctx_params_t::cpu_product,
};

}  // namespace

// ---- ModelConfig ---------------------------------------------------------------------------------

TavrinGGML::ModelConfig::ModelConfig(const tavrin_ctx_params_t& p) : params(p) {
    // The record has just been copied with the caller's pointers; from here on it points to
    // strings this object owns.
    own_texts();
}

// A plain member copy would leave the new record pointing into the other object's strings, which
// die with that object. The texts are therefore duplicated again.
TavrinGGML::ModelConfig::ModelConfig(const ModelConfig& other) : params(other.params) {
    own_texts();
}

// Replaces each text pointer in params by a pointer into owned_strings, and the embedding list by
// the object's own array. A text field missing from kTextFields would keep the caller's pointer
// and depend on its lifetime.
void TavrinGGML::ModelConfig::own_texts() {
    auto own = [this](const char* text) {
        // Adding at the front does not move the strings already stored, so pointers handed out
        // earlier stay valid. A null text becomes an empty one, so the listed fields are never
        // null afterwards.
        owned_strings.emplace_front(text != nullptr ? text : "");
        return owned_strings.front().c_str();
    };
    for (auto field : kTextFields) {
        params.*field = own(params.*field);
    }
    // params.embeddings still points to the source array during this loop, which is why it is
    // redirected only after it.
    if (params.embeddings != nullptr) {
        for (uint32_t i = 0; i < params.embedding_count; ++i) {
            embeddings.push_back({own(params.embeddings[i].name), own(params.embeddings[i].path)});
        }
    } else {
        // A count without an array is reset, so that later loops over the count do not read
        // through null.
        params.embedding_count = 0;
    }
    // Taken once the vector has its final size, because push_back may move its elements. With no
    // embeddings the pointer is null.
    params.embeddings = embeddings.empty() ? nullptr : embeddings.data();
}

// ---- object --------------------------------------------------------------------------------------

TavrinGGML::TavrinGGML()
    : rng_(std::make_shared<PhiloxRNG>()), sampler_rng_(rng_), denoiser_(std::make_shared<CompVisDenoiser>()) {
    generation_settings_.vae_tiling.target_overlap = 0.5f;
}

TavrinGGML::~TavrinGGML() = default;

// Any type other than the two named cases gets the CUDA_RNG generator.
std::shared_ptr<RNG> TavrinGGML::get_rng(rng_type_t type) {
    switch (type) {
        case STD_DEFAULT_RNG:
            return create_rng(STD_DEFAULT_RNG);
        case CPU_RNG:
            return create_rng(CPU_RNG);
        default:
            return create_rng(CUDA_RNG);
    }
}

// Writes one cell per type in the map's key order and joins the cells with '|'. The name is
// right-aligned to 8 characters and the count padded to 5, so successive log lines stay in
// columns. An empty map gives an empty string.
std::string weight_type_summary(const std::map<ggml_type, size_t>& counts) {
    std::string line;
    for (const auto& [type, count] : counts) {
        char cell[64];
        std::snprintf(cell, sizeof cell, "%8s: %-5zu", ggml_type_name(type), count);
        if (!line.empty()) {
            line += '|';
        }
        line += cell;
    }
    return line;
}

std::string weight_type_summary(const std::map<ggml_type, int>& counts) {
    std::map<ggml_type, size_t> sizes;
    for (const auto& [type, count] : counts) {
        // A negative count would wrap to a huge value in the cast, so it is shown as 0.
        sizes[type] = count > 0 ? static_cast<size_t>(count) : 0;
    }
    return weight_type_summary(sizes);
}

// ---- latent geometry -----------------------------------------------------------------------------

int TavrinGGML::get_latent_channel() const {
    return version_traits(version_).latent_channels;
}

int TavrinGGML::get_vae_scale_factor() const {
    // A pixel-space model has no spatial reduction, so its latent is as wide and high as the
    // image.
    if (version_traits(version_).pixel_space) {
        return 1;
    }
    // A loaded autoencoder decides by its own version, which may differ from that of the diffusion
    // model.
    return vae_spatial_scale_factor(runners_.vae() != nullptr ? runners_.vae()->version : version_);
}

int TavrinGGML::get_diffusion_model_down_factor() const {
    return version_traits(version_).diffusion_down_factor;
}

int TavrinGGML::get_image_channels() const {
    return version_traits(version_).image_channels;
}

// Counts latent cells. Each side is divided on its own and rounded down: with a factor of 8, 1024
// x 768 gives 128 * 96 = 12288.
int TavrinGGML::get_image_seq_len(int w, int h) const {
    const int f = get_vae_scale_factor();
    return (w / f) * (h / f);
}

// Images get four axes (width, height, channels, batch) and videos five, with time at index 2
// ahead of the channels. decode_first_stage relies on that position when it looks for frames to
// tile.
tavrin::Tensor<float> TavrinGGML::generate_init_latent(int w, int h, int frames, bool video) const {
    const int f = get_vae_scale_factor();
    const int64_t C = get_latent_channel();
    if (!video) {
        return tavrin::Tensor<float>({w / f, h / f, C, 1});
    }
    const int T = video_frames_to_latent_frames(frames);
    return tavrin::Tensor<float>({w / f, h / f, T, C, 1});
}

// Incomplete groups of frames are dropped by the integer division. Under the wan rule 81 frames
// give 80 / 4 + 1 = 21 latent frames, and 83 frames give 21 too; under the ltx rule 121 frames
// give 120 / 8 + 1 = 16.
int TavrinGGML::video_frames_to_latent_frames(int n) const {
    switch (version_traits(version_).video.frames) {
        case FrameRule::wan:
            return (n - 1) / 4 + 1;
        case FrameRule::ltx:
            return (n - 1) / 8 + 1;
        case FrameRule::minimax:
            // The first 5 frames make 2 latent frames and each further full group of 17 adds 5. So
            // 22 frames give 7, while 21 still give 2.
            return n <= 5 ? 2 : (n - 5) / 17 * 5 + 2;
        case FrameRule::one:
            break;
    }
    return n;
}

// Gives the frame count that a latent length decodes to, the inverse of the conversion above for
// complete groups: 21 becomes 81 under wan, 16 becomes 121 under ltx.
int TavrinGGML::latent_frames_to_video_frames(int m) const {
    // Lengths of zero or less are passed back, since the formulas would make them negative, such
    // as 4 * 0 - 3.
    if (m <= 0) {
        return m;
    }
    switch (version_traits(version_).video.frames) {
        case FrameRule::wan:
            return 4 * m - 3;
        case FrameRule::ltx:
            return 8 * m - 7;
        case FrameRule::minimax:
            // Latent frames beyond the first 2 count only in full groups of 5: 7 gives 5 / 5 * 17
            // + 5 = 22, and 6 gives just 5.
            return m <= 2 ? 5 : (m - 2) / 5 * 17 + 5;
        case FrameRule::one:
            break;
    }
    return m;
}

// Moves a requested length to one the model can produce. The minimax rule rounds up and the others
// round down, so under wan 83 becomes 81.
int TavrinGGML::align_video_frames(int n) const {
    if (version_traits(version_).video.frames == FrameRule::minimax) {
        const int target = std::max(n, 5);
        // Adding 16 before dividing by 17 rounds up to the next full group: 22 stays 22, while 23
        // gives 34 / 17 = 2 groups and so 39 frames. Anything below 5 becomes 5.
        return (target - 5 + 16) / 17 * 17 + 5;
    }
    return latent_frames_to_video_frames(video_frames_to_latent_frames(n));
}

// ---- first stage ---------------------------------------------------------------------------------

tavrin::Tensor<float> TavrinGGML::encode_to_vae_latents(const tavrin::Tensor<float>& image) {
    // A missing autoencoder and a failed encode both come back as an empty tensor, so callers test
    // empty().
    if (runners_.vae() == nullptr) {
        LOG_ERROR("no autoencoder is loaded");
        return {};
    }
    tavrin::Tensor<float> moments =
        runners_.vae()->encode(n_threads_, image, generation_settings_.vae_tiling, generation_settings_.circular_x,
                               generation_settings_.circular_y);
    if (moments.empty()) {
        return {};
    }
    return runners_.vae()->encoder_output_to_latents(moments, rng_);
}

tavrin::Tensor<float> TavrinGGML::encode_first_stage(const tavrin::Tensor<float>& image) {
    tavrin::Tensor<float> latents = encode_to_vae_latents(image);
    // Versions marked raw_mean take the latents without the conversion to the diffusion model's
    // range. The empty test must stay ahead of the call below, because latents are also empty when
    // there is no autoencoder to call.
    if (latents.empty() || version_traits(version_).autoencoder.raw_mean) {
        return latents;
    }
    return runners_.vae()->vae_to_diffusion_latents(latents);
}

tavrin::Tensor<float> TavrinGGML::decode_ltx_audio_latent(const tavrin::Tensor<float>& latent) {
    if (runners_.audio_vae() == nullptr || latent.empty()) {
        return {};
    }
    return runners_.audio_vae()->decode(n_threads_, latent);
}

// Turns a latent into an image or video, retrying with other tiling when a decode fails. An empty
// tensor means that no further attempt was possible.
tavrin::Tensor<float> TavrinGGML::decode_first_stage(const tavrin::Tensor<float>& latent, bool video) {
    if (version_traits(version_).autoencoder.bypassed) {
        // Without an autoencoder stage the latent already is the picture, in -1 to 1, and is moved
        // to 0 to 1: -1 gives 0, 0 gives 0.5, and 1.5 gives 1.25, which is cut to 1. The copy
        // keeps the caller's latent unchanged.
        tavrin::Tensor<float> image = latent;
        image += 1.0f;
        image *= 0.5f;
        return tavrin::ops::clamp(image, 0.0f, 1.0f);
    }
    if (runners_.vae() == nullptr) {
        LOG_ERROR("no autoencoder is loaded");
        return {};
    }
    const tavrin::Tensor<float> z = runners_.vae()->diffusion_to_vae_latents(latent);
    // The first two extents are read as width and height below, so at least two axes are needed.
    if (z.dim() < 2) {
        LOG_ERROR("cannot decode a latent of shape %s", tavrin::shape_to_string(z.shape()).c_str());
        return {};
    }
    // A local copy: changes made for a retry do not leak into the settings of later decodes.
    tavrin_tiling_params_t tiling = runners_.vae()->adjust_tiling_params(generation_settings_.vae_tiling);
    // Splitting along time makes sense only for a five-axis video latent with at least two latent
    // frames, and only if the autoencoder supports it when decoding.
    const bool temporal = video && z.dim() == 5 && z.shape()[2] >= 2 &&
                          runners_.vae()->supports_temporal_tiling(VAETemporalDirection::DECODE);
    // Each round decodes once with the current tiling. The loop ends with an image, with tile
    // sizes that cannot be resolved, or when the retry helper refuses another attempt.
    while (true) {
        // These start as the full latent extents and are replaced by the tile sizes when tiling is
        // on. The retry helper thus learns how large the failed pieces were.
        int a = static_cast<int>(z.shape()[0]);
        int b = static_cast<int>(z.shape()[1]);
        if (tiling.enabled) {
            float overlap = 0.0f;
            if (!runners_.vae()->resolve_tile_sizes(&a, &b, &overlap, tiling, z.shape()[0], z.shape()[1])) {
                return {};
            }
        }
        tavrin::Tensor<float> image =
            runners_.vae()->decode(n_threads_, z, tiling, video, generation_settings_.circular_x,
                                   generation_settings_.circular_y, /*silent=*/false);
        if (!image.empty()) {
            return image;
        }
        if (!tavrin::backend_fit::prepare_vae_decode_retry_tiling(
                tiling, temporal, static_cast<ggml_status>(runners_.vae()->last_error()), a, b,
                get_vae_scale_factor())) {
            return {};
        }
    }
}

void TavrinGGML::set_flow_shift(float shift) {
    // Only flow denoisers have a shift, and the cast at the end of this method depends on this
    // test.
    if (!::is_flow_denoiser(denoiser_.get())) {
        return;
    }
    // Without a default of the version (a prediction given in the context), the denoiser keeps
    // the shift it was created with: a flow denoiser never receives +inf by accident.
    const float fallback = std::isfinite(default_flow_shift_) ? default_flow_shift_ : creation_flow_shift_;
    ::set_flow_shift(denoiser_.get(), shift, fallback);
    // Read back from the denoiser, so flow_shift_ holds the value in force even when the fallback
    // was used.
    flow_shift_ = static_cast<DiscreteFlowDenoiser*>(denoiser_.get())->shift;
}

bool TavrinGGML::is_flow_denoiser() const {
    // The leading :: names the free function, which this method's own name hides.
    return ::is_flow_denoiser(denoiser_.get());
}

// Stores the axes for the autoencoder calls, which read them from the settings, and passes them to
// both diffusion networks directly.
void TavrinGGML::apply_circular_axes(bool x, bool y) {
    generation_settings_.circular_x = x;
    generation_settings_.circular_y = y;
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(runners_.diffusion().get()),
                          static_cast<GGMLRunner*>(runners_.high_noise_diffusion().get())}) {
        // Either network may be absent, for instance the high-noise one.
        if (r != nullptr) {
            r->set_circular_axes(x, y);
        }
    }
    if (x || y) {
        LOG_INFO("Using circular padding for convolutions (x=%s, y=%s)", x ? "true" : "false", y ? "true" : "false");
    }
}

// ---- noise-schedule tables -----------------------------------------------------------------------

void TavrinGGML::load_alphas_cumprod(const std::vector<float>* file_values) {
    // Cleared first, so that a missing or rejected table leaves none behind from an earlier load,
    // and the next refresh gets no file table.
    alphas_cumprod_.clear();
    if (file_values == nullptr) {
        return;
    }
    constexpr size_t kCount = CompVisDenoiser::kTimesteps;
    if (file_values->size() != kCount) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", static_cast<int>(kCount),
                 file_values->size());
        return;
    }
    // A value of exactly 1 would make sigma 0 and its logarithm -inf.
    for (float a : *file_values) {
        // Written as a negated range test so that NaN is rejected too, since its comparisons are
        // false.
        if (!(a > 0.0f && a < 1.0f)) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    // Copied only after the whole table has passed, so a bad entry never leaves part of it in use.
    alphas_cumprod_ = *file_values;
    LOG_VERBOSE("loaded alphas_cumprod from model file");
}

void TavrinGGML::refresh_compvis_denoiser_sigmas() {
    ::refresh_compvis_denoiser_sigmas(
        denoiser_.get(), version_, alphas_cumprod_.size() == CompVisDenoiser::kTimesteps ? &alphas_cumprod_ : nullptr);
}

// ---- denoiser selection --------------------------------------------------------------------------

std::optional<bool> TavrinGGML::is_using_v_parameterization_for_sd2(bool is_inpaint) {
    // Runs the network once on constant inputs and judges the prediction type by how far the
    // output's mean lies below the input's. No value means the network was missing, could not be
    // prepared or gave unusable output.
    if (runners_.diffusion() == nullptr) {
        return std::nullopt;
    }
    // Lives until the method returns, so it covers the early exits as well.
    RunnerEndGuard end(runners_.diffusion().get());
    const tavrin::Tensor<float> x = tavrin::Tensor<float>::filled({8, 8, 4, 1}, 0.5f);
    // The published SD 2.x context is 1024 wide; a reduced network reads its own width from the
    // first cross-attention key projection.
    int64_t context_dim = 1024;
    for (const auto& [name, ts] : weight_catalog()) {
        if (name.rfind("model.diffusion_model.", 0) == 0 && name.find("attn2.to_k.weight") != std::string::npos) {
            // ne[0] is the input width of the projection, which is the context width. The keys of
            // one network share it, so the first match is enough.
            context_dim = ts.ne[0];
            break;
        }
    }
    const tavrin::Tensor<float> context = tavrin::Tensor<float>::filled({context_dim, 2, 1, 1}, 0.5f);
    // The last of the 1000 timesteps, where the input counts as almost pure noise. An eps network
    // then returns about what it was given, and the mean difference stays near zero.
    const tavrin::Tensor<float> timesteps({1}, {999.0f});
    // Inpainting networks expect five more channels, the mask and the four latent channels of the
    // masked image.
    const tavrin::Tensor<float> concat({8, 8, 5, 1});
    const int64_t start = tavrin::now_ms();
    DiffusionParams params;
    params.x = &x;
    params.timesteps = &timesteps;
    params.context = &context;
    params.c_concat = is_inpaint ? &concat : nullptr;
    // The network's own record for a pass with no request inputs.
    DiffusionCallInputs inputs;
    inputs.version = version_;
    if (!runners_.diffusion()->prepare_call(inputs, params).empty()) {
        return std::nullopt;
    }
    const tavrin::Tensor<float> out = runners_.diffusion()->compute(n_threads_, params);
    // The size check also keeps the loop below from reading past the end of x.
    if (out.empty() || out.numel() != x.numel()) {
        return std::nullopt;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < out.numel(); ++i) {
        sum += static_cast<double>(out.data()[i]) - static_cast<double>(x.data()[i]);
    }
    const float mean = static_cast<float>(sum / static_cast<double>(out.numel()));
    LOG_VERBOSE("check is_using_v_parameterization_for_sd2, taking %.2fs", tavrin::seconds_since(start));
    // The input is 0.5 throughout, so an output mean of -0.7 gives -1.2 and counts as
    // v-prediction, while 0.4 gives -0.1 and counts as eps.
    return mean < -1.0f;
}

namespace {

// The denoiser kind a context's prediction asks for; PREDICTION_COUNT (none) takes the version's.
// No value for a prediction this engine does not know.
std::optional<DenoiserKind> requested_denoiser_kind(int prediction, const SamplingTraits& sampling) {
    // With no explicit prediction the version's kind may be one of the two probe kinds, which
    // build_denoiser still has to settle. EPS_PRED and V_PRED name a kind outright and so skip the
    // probes.
    switch (prediction) {
        case PREDICTION_COUNT:
            return sampling.denoiser;
        case EPS_PRED:
            return DenoiserKind::eps;
        case V_PRED:
            return DenoiserKind::v;
        case EDM_V_PRED:
            return DenoiserKind::edm_v;
        case SD3_FLOW_PRED:
            return sampling.sd3_flow;
        case FLUX_FLOW_PRED:
            // A model whose own kind is flux3_flow keeps it, because the same request covers both
            // Flux schedules.
            return sampling.denoiser == DenoiserKind::flux3_flow ? DenoiserKind::flux3_flow : DenoiserKind::flux_flow;
        case SEFI_FLOW_PRED:
            return DenoiserKind::sefi_flow;
        case MINIT2I_FLOW_PRED:
            return DenoiserKind::minit2i_flow;
        case SENSENOVA_U1_FLOW_PRED:
            return DenoiserKind::sensenova_flow;
        default:
            return std::nullopt;
    }
}

// The denoiser of a settled kind (the probes already decided). A denoiser that takes its shift at
// creation gets the version's default (`default_shift`, +inf: none), else its own.
std::shared_ptr<Denoiser> make_denoiser(DenoiserKind kind, float default_shift, int latent_channels) {
    // An infinite default means that the version has none, in which case the denoiser's own value
    // is used.
    auto shift_or = [&](float fallback) { return std::isfinite(default_shift) ? default_shift : fallback; };
    switch (kind) {
        // The two probe kinds should have been settled by the caller; one that still arrives here
        // is treated as eps.
        case DenoiserKind::eps:
        case DenoiserKind::sd2_v_probe:
        case DenoiserKind::sdxl_marker:
            LOG_INFO("running in eps-prediction mode");
            return std::make_shared<CompVisDenoiser>();
        case DenoiserKind::v:
            LOG_INFO("running in v-prediction mode");
            return std::make_shared<CompVisVDenoiser>();
        case DenoiserKind::edm_v:
            LOG_INFO("running in v-prediction EDM mode");
            return std::make_shared<EDMVDenoiser>();
        case DenoiserKind::flow:
            LOG_INFO("running in FLOW mode");
            return std::make_shared<DiscreteFlowDenoiser>();
        case DenoiserKind::flux_flow:
            LOG_INFO("running in Flux FLOW mode");
            return std::make_shared<FluxFlowDenoiser>();
        case DenoiserKind::flux3_flow:
            LOG_INFO("running in Flux FLOW mode");
            return std::make_shared<Flux3FlowDenoiser>();
        case DenoiserKind::ltxav_flow:
            LOG_INFO("running in LTXAV FLOW mode");
            return std::make_shared<FluxFlowDenoiser>();
        case DenoiserKind::h3_av_flow: {
            // This denoiser takes the shift and the channel count in its constructor, so its
            // fallback of 12 stands here, whereas the two below read their own shift after
            // creation.
            auto d = std::make_shared<H3AVFlowDenoiser>(shift_or(12.0f), latent_channels, 3.0f);
            LOG_INFO("running in MiniMax H3 AV FLOW mode");
            return d;
        }
        case DenoiserKind::minit2i_flow:
            LOG_INFO("running in MiniT2I FLOW mode");
            return std::make_shared<MiniT2IFlowDenoiser>();
        case DenoiserKind::sefi_flow:
            LOG_INFO("running in SeFi-Image dual-time FLOW mode");
            return std::make_shared<SefiFlowDenoiser>();
        case DenoiserKind::sensenova_flow: {
            auto d = std::make_shared<SenseNovaU1FlowDenoiser>();
            d->shift = shift_or(d->shift);
            LOG_INFO("running in SenseNova U1.5 FLOW mode");
            return d;
        }
        case DenoiserKind::ming_flow:
            return std::make_shared<MingImageFlowDenoiser>();
        case DenoiserKind::moss_flow: {
            auto d = std::make_shared<MOSSImageFlowDenoiser>();
            d->shift = shift_or(d->shift);
            LOG_INFO("running in MOSS-Image FLOW mode");
            return d;
        }
    }
    return std::make_shared<CompVisDenoiser>();
}

}  // namespace

// Finds the denoiser kind from the context or the version, settles it by a probe where needed,
// creates the denoiser and refreshes its sigmas. The version and the weight catalog must be in
// place, and for the SD2 probe a diffusion network that can run.
bool TavrinGGML::build_denoiser() {
    // A plain denoiser is put in first, so that a failed return still leaves a valid object
    // behind.
    denoiser_ = std::make_shared<CompVisDenoiser>();
    // Infinity stands for no default. It remains when the context names a prediction, and
    // set_flow_shift then falls back on the shift the denoiser was created with.
    default_flow_shift_ = std::numeric_limits<float>::infinity();
    const int prediction = model_config_ != nullptr ? static_cast<int>(model_config_->params.prediction)
                                                    : static_cast<int>(PREDICTION_COUNT);
    const SamplingTraits& sampling = version_traits(version_).sampling;
    const OrderedMap<std::string, TensorStorage>& catalog = weight_catalog();
    auto has_weight = [&](const char* name) { return catalog.find(name) != catalog.end(); };

    const std::optional<DenoiserKind> requested = requested_denoiser_kind(prediction, sampling);
    if (!requested.has_value()) {
        LOG_ERROR("Unknown predition type %i", prediction);
        refresh_compvis_denoiser_sigmas();
        return false;
    }
    DenoiserKind kind = *requested;
    if (prediction == PREDICTION_COUNT) {
        // The version's default shift; the guidance-distilled checkpoints of a family have their own.
        const FlowShift& shift = sampling.flow_shift;
        default_flow_shift_ = shift.value;
        // The catalog is searched only when guidance would change the shift.
        if (shift.with_guidance != shift.value) {
            for (const auto& kv : catalog) {
                // rfind with position 0 tests the start of the name, so a longer name beginning
                // with this text counts too.
                if (kv.first.rfind("model.diffusion_model.guidance_in.in_layer.weight", 0) == 0) {
                    default_flow_shift_ = shift.with_guidance;
                    break;
                }
            }
        }
    }

    // The probes decide between the discrete-time kinds from the model itself.
    if (kind == DenoiserKind::sd2_v_probe) {
        // This runs the network, unlike the SDXL branch below, which only looks for marker
        // tensors.
        const std::optional<bool> v = is_using_v_parameterization_for_sd2(version_traits(version_).image.inpaint());
        if (!v.has_value()) {
            LOG_ERROR("cannot tell the prediction type: the diffusion model returned no output");
            return false;
        }
        kind = *v ? DenoiserKind::v : DenoiserKind::eps;
    } else if (kind == DenoiserKind::sdxl_marker) {
        // The EDM marker is asked first and wins if both markers are present; with neither the
        // model is taken as eps.
        kind = has_weight("edm_vpred.sigma_max") ? DenoiserKind::edm_v
               : has_weight("v_pred")            ? DenoiserKind::v
                                                 : DenoiserKind::eps;
    }

    denoiser_ = make_denoiser(kind, default_flow_shift_, get_latent_channel());
    if (auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser_.get())) {
        // Remembers the shift as created, before any request changes it, as the fallback of
        // set_flow_shift.
        creation_flow_shift_ = flow->shift;
    }
    // Comes after the new denoiser is in place, because the refresh works on whatever denoiser_
    // holds.
    refresh_compvis_denoiser_sigmas();
    return true;
}
