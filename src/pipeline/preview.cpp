// Previews during sampling: a latent becomes one image per frame, either through a fixed linear
// projection of its channels to colours (cheap, per model family) or through the tiny or full
// autoencoder, and is handed to the process-wide preview callback on the generating thread.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/base/log.h"
#include "core/tensor/tensor_image.h"
#include "pipeline/diffusion_engine.h"

namespace {

// A linear map from latent channels to colours. The pointers are borrowed, so the tables behind
// them must outlive the record. Null factors mean the first three channels are taken as colours
// unchanged.
struct Projection {
    const float (*factors)[3] = nullptr;  // one row per latent channel (of a sub-pixel)
    // Three offsets added to the colour sums before they are halved and shifted to the 0 to 1
    // range, so a bias of 0.1 brightens the result by 0.05. Null adds nothing.
    const float* bias = nullptr;
    // Output pixels per latent position along each side. With 2, the four channels of a group fill
    // a 2x2 block, so the image is twice as wide and high as the latent.
    int patch = 1;
    // One weight per factor row. Setting it also switches the output from three bytes per pixel to
    // four, so buffer sizes depend on it.
    const float* alpha_weights = nullptr;
    float alpha_offset = 0.0f;
};

// Rows are latent channels, columns are red, green and blue. With channel 0 at 1 and the others at
// 0, red is 0.337366 - 0.017478 = 0.319888, then 0.5 * 0.319888 + 0.5 = 0.659944, which becomes
// byte 168; green and blue become 147 and 146.
constexpr float kSD1Factors[4][3] = {
    {0.337366f, 0.216344f, 0.257386f},
    {0.165636f, 0.386828f, 0.046994f},
    {-0.267803f, 0.237036f, 0.223517f},
    {-0.178022f, -0.200862f, -0.678514f},
};
constexpr float kSD1Bias[3] = {-0.017478f, -0.055834f, -0.105825f};

constexpr float kSDXLFactors[4][3] = {
    {0.258303f, 0.27764f, 0.329699f},
    {-0.299701f, 0.105446f, 0.014194f},
    {0.050522f, 0.186163f, -0.143257f},
    {-0.211938f, -0.149892f, -0.080036f},
};
// An all-zero latent shows just the bias: here bytes 145, 123 and 128.
constexpr float kSDXLBias[3] = {0.144381f, -0.033313f, 0.007061f};

constexpr float kSD3Factors[16][3] = {
    {-0.0645f, 0.0177f, 0.1052f},   {0.0028f, 0.0312f, 0.065f},    {0.1848f, 0.0762f, 0.036f},
    {0.0944f, 0.036f, 0.0889f},     {0.0897f, 0.0506f, -0.0364f},  {-0.002f, 0.1203f, 0.0284f},
    {0.0855f, 0.0118f, 0.0283f},    {-0.0539f, 0.0658f, 0.1047f},  {-0.0057f, 0.0116f, 0.07f},
    {-0.0412f, 0.0281f, -0.0039f},  {0.1106f, 0.1171f, 0.122f},    {-0.0248f, 0.0682f, -0.0481f},
    {0.0815f, 0.0846f, 0.1207f},    {-0.012f, -0.0055f, -0.0867f}, {-0.0749f, -0.0634f, -0.0456f},
    {-0.1418f, -0.1457f, -0.1259f},
};
constexpr float kSD3Bias[3] = {0.0f, 0.0f, 0.0f};

// Same shape as the SD3 and Wan/Qwen tables, so the channel count alone cannot tell the three
// apart; the version's preview list decides which is used.
constexpr float kFluxFactors[16][3] = {
    {-0.041168f, 0.019917f, 0.097253f},   {0.028096f, 0.02673f, 0.129576f},    {0.065618f, -0.06795f, -0.014651f},
    {-0.012998f, -0.014762f, 0.081251f},  {0.078567f, 0.059296f, -0.024687f},  {-0.015987f, -0.003697f, 0.005012f},
    {0.033605f, 0.138999f, 0.068517f},    {-0.02445f, -0.063567f, -0.030101f}, {-0.040194f, -0.01671f, 0.127185f},
    {0.112681f, 0.088764f, -0.04194f},    {-0.023498f, 0.093664f, 0.025543f},  {0.082899f, 0.04832f, 0.007491f},
    {0.075712f, 0.074139f, 0.081965f},    {-0.143501f, 0.018263f, -0.136138f}, {-0.025767f, -0.082035f, -0.040023f},
    {-0.111849f, -0.055589f, -0.032361f},
};
constexpr float kFluxBias[3] = {0.0246f, -0.006937f, -0.008089f};

constexpr float kWanQwenFactors[16][3] = {
    {0.015123f, -0.148418f, 0.479828f},  {0.003652f, -0.01068f, -0.037142f},   {0.212264f, 0.063033f, 0.016779f},
    {0.232999f, 0.406476f, 0.220125f},   {-0.051864f, -0.082384f, -0.069396f}, {0.085005f, -0.161492f, 0.010689f},
    {-0.245369f, -0.506846f, -0.11701f}, {-0.151145f, 0.017721f, 0.007207f},   {-0.293239f, -0.207936f, -0.421135f},
    {-0.187721f, 0.050783f, 0.177649f},  {-0.013067f, 0.265964f, 0.166578f},   {0.028327f, 0.109329f, 0.108642f},
    {-0.205343f, 0.043991f, 0.148914f},  {0.014307f, -0.048647f, -0.007219f},  {0.21715f, 0.053074f, 0.319923f},
    {0.155357f, 0.083156f, 0.06478f},
};
constexpr float kWanQwenBias[3] = {-0.27027f, -0.234976f, -0.456853f};

// The wider latents (24, 48, 64, 128 channels and the 32 channels of the patch-2 families) keep
// their published first row and bias; the other rows are a fixed low-amplitude projection, enough
// to show structure and colour while the denoising progresses.
template <int Rows>
struct GeneratedTable {
    float factors[Rows][3];
    float alpha[Rows];

    // Fills every row from the formula first and then overwrites row 0, and the first two alpha
    // weights, with the given values. The order matters, since the loop would otherwise erase
    // them.
    GeneratedTable(const float (&first)[3], float alpha0, float alpha1) {
        for (int l = 0; l < Rows; ++l) {
            for (int c = 0; c < 3; ++c) {
                // A pure function of row and column, so the colours are the same in every run and
                // stay within 0.08 of zero. Row 1, red: 0.08 * sin(2.2) is about 0.065.
                factors[l][c] = 0.08f * std::sin(1.7f * static_cast<float>(l) + 2.3f * static_cast<float>(c) + 0.5f);
            }
            alpha[l] = 0.02f * std::cos(0.9f * static_cast<float>(l) + 0.3f);
        }
        for (int c = 0; c < 3; ++c) {
            factors[0][c] = first[c];
        }
        alpha[0] = alpha0;
        if (Rows > 1) {
            alpha[1] = alpha1;
        }
    }
};

constexpr float kMiniMaxFirst[3] = {0.19819857f, 0.11584999f, 0.07929777f};
constexpr float kMiniMaxBias[3] = {0.07776964f, -0.01580954f, -0.06561434f};
constexpr float kWan22First[3] = {0.017126f, -0.02723f, -0.019257f};
constexpr float kWan22Bias[3] = {0.01316f, -0.096492f, -0.071323f};
constexpr float kQwen21First[3] = {0.008604955f, 0.012195014f, -0.0032133718f};
constexpr float kQwen21Bias[3] = {-0.04329312f, -0.02695978f, -0.11986706f};
// Alpha is not halved and shifted like the colours, so this is the opacity of an all-zero latent:
// 0.87126815 * 255 gives byte 222.
constexpr float kQwen21AlphaOffset = 0.87126815f;
constexpr float kLTXAVFirst[3] = {-0.0293802f, -0.0362516f, -0.0291386f};
constexpr float kLTXAVBias[3] = {0.043849f, 0.0201085f, 0.0150286f};
constexpr float kPatch2First[3] = {0.000736f, -0.008385f, -0.01971f};
constexpr float kPatch2Bias[3] = {-0.028738f, -0.098463f, -0.107619f};

// The projection tables and the latent channel count each one reads.
struct ProjectionTable {
    Projection projection;
    // Channels of the latent, not rows of the table: patch2 has 32 rows but reads 128 channels,
    // four per row. Zero marks the empty entry.
    int64_t channels = 0;
};
ProjectionTable projection_table(PreviewProjection which) {
    // The generated tables are static because the returned record points into them; as plain
    // locals they would leave dangling pointers. They are built once, on the first call.
    static const GeneratedTable<24> minimax(kMiniMaxFirst, 0.0f, 0.0f);
    static const GeneratedTable<48> wan22(kWan22First, 0.0f, 0.0f);
    static const GeneratedTable<64> qwen21(kQwen21First, -0.04162411f, -0.006789546f);
    static const GeneratedTable<128> ltxav(kLTXAVFirst, 0.0f, 0.0f);
    static const GeneratedTable<32> patch2(kPatch2First, 0.0f, 0.0f);
    switch (which) {
        case PreviewProjection::sd1:
            return {{kSD1Factors, kSD1Bias, 1, nullptr, 0.0f}, 4};
        case PreviewProjection::sdxl:
            return {{kSDXLFactors, kSDXLBias, 1, nullptr, 0.0f}, 4};
        case PreviewProjection::sd3:
            return {{kSD3Factors, kSD3Bias, 1, nullptr, 0.0f}, 16};
        case PreviewProjection::flux:
            return {{kFluxFactors, kFluxBias, 1, nullptr, 0.0f}, 16};
        case PreviewProjection::wan_qwen:
            return {{kWanQwenFactors, kWanQwenBias, 1, nullptr, 0.0f}, 16};
        case PreviewProjection::wan22:
            return {{wan22.factors, kWan22Bias, 1, nullptr, 0.0f}, 48};
        case PreviewProjection::minimax_h3:
            return {{minimax.factors, kMiniMaxBias, 1, nullptr, 0.0f}, 24};
        case PreviewProjection::qwen_image_2_1:
            return {{qwen21.factors, kQwen21Bias, 1, qwen21.alpha, kQwen21AlphaOffset}, 64};
        case PreviewProjection::ltxav:
            return {{ltxav.factors, kLTXAVBias, 1, nullptr, 0.0f}, 128};
        case PreviewProjection::patch2:
            return {{patch2.factors, kPatch2Bias, 2, nullptr, 0.0f}, 128};
        case PreviewProjection::none:
            break;
    }
    // Reached for none: no factors and a channel count of 0, which choose_projection skips.
    return {};
}

// The projection of a channel count under a version's row; false with the reason's warning when
// none fits.
bool choose_projection(int64_t channels, TavrinVersion v, Projection* p) {
    // Three channels are shown as colours directly, whatever the version, through the null factors
    // of an empty projection.
    if (channels == 3) {
        *p = {};
        return true;
    }
    // The first listed projection with the exact channel count wins. The version's list is needed
    // because counts repeat: sd1 and sdxl both read 4 channels, ltxav and patch2 both read 128.
    // When none matches, *p is left as it was.
    for (PreviewProjection which : version_traits(v).preview) {
        const ProjectionTable table = projection_table(which);
        if (which != PreviewProjection::none && table.channels == channels) {
            *p = table.projection;
            return true;
        }
    }
    // A channel count some projection reads: the version has none for it.
    constexpr int64_t kProjectedChannels[] = {4, 16, 24, 48, 64, 128};
    if (std::find(std::begin(kProjectedChannels), std::end(kProjectedChannels), channels) !=
        std::end(kProjectedChannels)) {
        LOG_WARN("No latent to RGB projection known for this model");
    } else {
        LOG_WARN("No latent to RGB projection known for this model (dim = %d)", static_cast<int>(channels));
    }
    return false;
}

// Clamps to 0 to 1 and truncates, so 0.5 becomes 127 and 255 needs a value of at least 1. A NaN
// becomes 0, because fmax returns its other argument; converting it unclamped would be undefined.
uint8_t to_byte(float v) {
    const float u = std::fmin(std::fmax(v, 0.0f), 1.0f);
    return static_cast<uint8_t>(u * 255.0f);
}

}  // namespace

// Writes the frames one after another, rows top to bottom, with interleaved colour bytes. The
// caller provides patch * W * patch * H * T * 3 bytes, or 4 per pixel with alpha weights. Five
// dimensions are read as W, H, T, C; with three or four, the third is the channel and there is one
// frame.
void preview_latent_video(unsigned char* out, const tavrin::Tensor<float>& latent, const float (*factors)[3],
                          const float* bias, int patch, const float* alpha_weights, float alpha_offset) {
    const bool video = latent.dim() == 5;
    if (latent.dim() < 3) {
        return;
    }
    const int64_t W = latent.shape()[0];
    const int64_t H = latent.shape()[1];
    const int64_t T = video ? latent.shape()[2] : 1;
    const int64_t C = video ? latent.shape()[3] : latent.shape()[2];
    const int64_t ow = patch * W;
    const int64_t oh = patch * H;
    // Nothing is written to the buffer for an empty latent.
    if (ow == 0 || oh == 0 || T == 0) {
        return;
    }
    const int64_t cells = static_cast<int64_t>(patch) * patch;
    // Factor rows in use. The table must have at least this many, which choose_projection ensures
    // by matching the channel count; channels beyond a whole group of cells are not read.
    const int64_t rows = C / cells;
    const int channels_out = alpha_weights != nullptr ? 4 : 3;
    const float* d = latent.data();
    // Dimension 0 is fastest, and in a video the frame index runs inside the channel index, so one
    // pixel's channels lie W * H * T values apart.
    auto at = [&](int64_t x, int64_t y, int64_t c, int64_t f) { return d[x + W * (y + H * (video ? f + T * c : c))]; };
    for (int64_t f = 0; f < T; ++f) {
        for (int64_t y = 0; y < oh; ++y) {
            for (int64_t x = 0; x < ow; ++x) {
                const int64_t lx = x / patch;
                const int64_t ly = y / patch;
                // Position inside the 2x2 block, which selects the channel within each group of
                // four. Output pixel (5, 3) reads latent position (2, 1) with s = 1 + 2 * 1 = 3,
                // so its channels are 3, 7, 11 and so on up to 127 for 128 channels.
                const int64_t s = patch == 2 ? (x % 2) + 2 * (y % 2) : 0;
                float rgb[3] = {0.0f, 0.0f, 0.0f};
                float alpha = 0.0f;
                if (factors != nullptr) {
                    for (int64_t l = 0; l < rows; ++l) {
                        const float v = at(lx, ly, s + l * cells, f);
                        rgb[0] += v * factors[l][0];
                        rgb[1] += v * factors[l][1];
                        rgb[2] += v * factors[l][2];
                        if (alpha_weights != nullptr) {
                            alpha += v * alpha_weights[l];
                        }
                    }
                } else {
                    // Without factors the channels are the colours; a latent with fewer than three
                    // leaves the rest at zero before the bias.
                    for (int c = 0; c < 3 && c < C; ++c) {
                        rgb[c] = at(lx, ly, c, f);
                    }
                }
                // For a 4x2 output with three bytes per pixel, pixel (1, 0) of frame 1 starts at
                // ((1 * 2 + 0) * 4 + 1) * 3 = 27.
                unsigned char* px = out + ((f * oh + y) * ow + x) * channels_out;
                for (int c = 0; c < 3; ++c) {
                    // Maps the range -1 to 1 onto 0 to 1, so a sum of zero lands on mid grey.
                    px[c] = to_byte((rgb[c] + (bias != nullptr ? bias[c] : 0.0f)) * 0.5f + 0.5f);
                }
                if (alpha_weights != nullptr) {
                    px[3] = to_byte(alpha_offset + alpha);
                }
            }
        }
    }
}

// Runs synchronously: the callback is called before this returns, and the images it receives are
// freed right after it, so it must copy what it wants to keep. The noisy flag is just passed on.
void TavrinGGML::preview_image(int step, const tavrin::Tensor<float>& latent_in, TavrinVersion v, preview_t mode,
                               tavrin_preview_cb_t callback, void* data, bool noisy) {
    // The dimension check comes before the shape is read below. An unknown mode is still reported
    // here, even when there is no callback.
    if (callback == nullptr || latent_in.dim() < 3 || mode == PREVIEW_NONE) {
        if (mode != PREVIEW_NONE && mode != PREVIEW_PROJ && mode != PREVIEW_TAE && mode != PREVIEW_VAE) {
            LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
        }
        return;
    }
    try {
        const bool video = latent_in.dim() == 5;
        const size_t channel_dim = video ? 3 : 2;
        const int64_t channels = latent_in.shape()[channel_dim];
        const int64_t expected = get_latent_channel();
        // Keeps the leading image channels when more are packed behind them, as the audio of LTXAV
        // and MiniMax-H3 is. Without the cut, the projection lookup would see a channel count that
        // fits no table.
        const tavrin::Tensor<float> latent =
            channels > expected ? latent_in.slice(channel_dim, 0, expected) : latent_in;

        if (mode == PREVIEW_PROJ) {
            Projection p;
            if (!choose_projection(latent.shape()[channel_dim], v, &p)) {
                return;
            }
            const int64_t frames = video ? latent.shape()[2] : 1;
            const int64_t w = p.patch * latent.shape()[0];
            const int64_t h = p.patch * latent.shape()[1];
            const int64_t c = p.alpha_weights != nullptr ? 4 : 3;
            // One block holds all frames, and each image record points to its own part of it. So
            // the pixels are freed once, not per image.
            auto* pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w * h * c * frames)));
            auto* images =
                static_cast<tavrin_image_t*>(std::malloc(sizeof(tavrin_image_t) * static_cast<size_t>(frames)));
            GGML_ASSERT(pixels != nullptr);
            GGML_ASSERT(images != nullptr);
            // The sizes above must follow the same patch and alpha rules as this function, since
            // it gets no buffer length to check against.
            preview_latent_video(pixels, latent, p.factors, p.bias, p.patch, p.alpha_weights, p.alpha_offset);
            for (int64_t f = 0; f < frames; ++f) {
                images[f] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(c),
                             pixels + f * w * h * c};
            }
            callback(step, static_cast<int>(frames), images, noisy, data);
            std::free(images);
            std::free(pixels);
            return;
        }
        if (mode == PREVIEW_TAE || mode == PREVIEW_VAE) {
            // Both modes use the tiny autoencoder when one is loaded and fall back to the full
            // one; with neither, the preview is skipped silently.
            const std::shared_ptr<VAE>& decoder = runners_.tae() != nullptr ? runners_.tae() : runners_.vae();
            if (decoder == nullptr) {
                return;
            }
            // The sampler's latents are in the diffusion network's form and have to be converted
            // to the autoencoder's before decoding.
            const tavrin::Tensor<float> z = decoder->diffusion_to_vae_latents(latent);
            const tavrin::Tensor<float> decoded =
                decoder->decode(n_threads_, z, generation_settings_.vae_tiling, video, generation_settings_.circular_x,
                                generation_settings_.circular_y, true);
            // An empty result is how a failed decode shows here; it ends this preview and sampling
            // goes on.
            if (decoded.empty()) {
                LOG_ERROR("preview decode failed at step %d", step);
                return;
            }
            // The frame count comes from the decoded tensor, not the latent, as a video decoder
            // can return more frames than the latent has.
            const int64_t frames = decoded.dim() == 5 ? decoded.shape()[2] : 1;
            std::vector<tavrin_image_t> images(static_cast<size_t>(frames));
            for (int64_t f = 0; f < frames; ++f) {
                images[static_cast<size_t>(f)] = tensor_to_tavrin_image(decoded, static_cast<int>(f));
            }
            callback(step, static_cast<int>(frames), images.data(), noisy, data);
            // Unlike in the projection path, each image owns its pixels here, so each one is
            // freed.
            for (tavrin_image_t& image : images) {
                std::free(image.data);
            }
            return;
        }
        LOG_WARN("Unsupported preview mode: %d", static_cast<int>(mode));
    } catch (const std::exception& e) {
        // A preview never fails the run.
        LOG_WARN("preview failed at step %d: %s", step, e.what());
    }
}
