// What a model version is, in one table: one row of traits per TavrinVersion (the family, the
// weight-name tables that apply, the latent geometry, the noise-schedule defaults). Everyone who
// needs to know something about a version reads its row instead of testing version numbers, so a
// new family means new rows here, not new switches across the tree.
#pragma once

#include <array>
#include <cstdint>

#include "model_version/model_version.h"

// The network a version runs (variants of one network share a family).
enum class ModelFamily : uint8_t {
    sd1,  // SD 1.x UNets and SDXS (512-DS)
    sd2,  // SD 2.x UNets and SDXS (09)
    sdxl,
    svd,
    sd3,
    flux,  // Flux, Fill, Control, Flex.2, Chroma Radiance
    wan,
    lingbot_video,
    qwen_image,
    hunyuan_video,
    anima,
    flux2,
    ltxav,
    minimax_h3,
    hidream_o1,
    z_image,
    boogu_image,
    ovis_image,
    ernie_image,
    lens,
    minit2i,
    longcat_image,
    pid,
    ideogram4,
    sefi_image,
    krea2,
    mage_flow,
    sensenova_u1_5,
    llada_image,
    esrgan,
    pixart,
    ming_image,
    iris,
    flux3,
    moss_image,
    unknown,
};

// The kind of network that denoises (what step caches and other network-level features test).
enum class NetworkKind : uint8_t {
    sd_unet,     // the SD 1.x, 2.x and SDXL UNets
    video_unet,  // SVD
    dit,         // the transformer families
    upscaler,
    none,
};

// Weight-name tables (src/name_conversion/).
enum class DiffusionNames : uint8_t {
    none,  // names are used as stored
    sd1_unet,
    sdxl_unet,
    flux,
    sd3,
    hunyuan_video,
    anima,
    minimax_h3,
    lumina2,
    krea2,
    llada_image,
    pixart,
    ming_image,
    moss_image,
};
// The module prefixes of single-file checkpoints (where "clip_l." and "te1." belong).
enum class ModulePrefixes : uint8_t { sd_unet, flux, other };
// Extra text-encoder names beyond the common CLIP, T5 and LLM tables.
enum class TextEncoderNames : uint8_t { common, qwen3_vl_vision, ming_image, moss_image };
enum class AutoencoderNames : uint8_t {
    sd,          // diffusers KL autoencoder -> original names
    wan,         // diffusers Wan autoencoder -> original names
    wan_nested,  // the same with the nested block layout of Qwen Image 2.1
    as_stored,
};

// Noise schedule of the discrete-time (CompVis) denoisers: betas from beta_start to beta_end over
// 1000 steps, linear in sqrt(beta) (scaled_linear: 0.00085 to 0.012) or in beta (linear: 0.0001 to
// 0.02).
enum class BetaSchedule : uint8_t { scaled_linear, linear };

// Defaults of the "flux" scheduler's shift, which interpolates between 256 tokens and max_seq_len.
struct FluxShiftDefaults {
    int max_seq_len;
    float max_shift;
    float shift_terminal;
};
inline constexpr FluxShiftDefaults kFluxShift = {4096, 1.15f, 0.0f};
inline constexpr FluxShiftDefaults kFluxShiftQwenImage21 = {8192, 0.9f, 0.02f};

struct ModelVersionTraits {
    TavrinVersion version;
    ModelFamily family;
    NetworkKind network;
    DiffusionNames diffusion_names;
    ModulePrefixes module_prefixes;
    TextEncoderNames text_encoder_names;
    AutoencoderNames autoencoder_names;
    bool tiny_autoencoder;  // decodes with the tiny autoencoder ("tae." weights)
    // Latent geometry: latent channels, autoencoder scale factor, extra down factor of the
    // diffusion network (their product is the spatial multiple of image sizes), image channels.
    int latent_channels;
    int vae_scale_factor;
    int diffusion_down_factor;
    int image_channels;
    BetaSchedule betas;
    FluxShiftDefaults flux_shift;

    // The SD 1.x, 2.x and SDXL UNets (their LoRA and module names follow the original UNet layout).
    constexpr bool is_sd_unet() const { return network == NetworkKind::sd_unet; }
};

namespace tavrin::detail {

// Rows in value order; the last row (VERSION_COUNT) answers for versions that are unknown or unset.
constexpr std::array<ModelVersionTraits, VERSION_COUNT + 1> make_version_rows() {
    using F = ModelFamily;
    using N = NetworkKind;
    using D = DiffusionNames;
    using P = ModulePrefixes;
    using T = TextEncoderNames;
    using A = AutoencoderNames;
    constexpr BetaSchedule kScaled = BetaSchedule::scaled_linear;
    // clang-format off
    return {{
    //   version                     family             network         diffusion         prefixes    text encoder        autoencoder    tiny   C   f  dn img betas       flux shift
        {VERSION_SD1,                F::sd1,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD1_INPAINT,        F::sd1,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD1_PIX2PIX,        F::sd1,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD1_TINY_UNET,      F::sd1,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD2,                F::sd2,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD2_INPAINT,        F::sd2,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD2_TINY_UNET,      F::sd2,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXS_512_DS,        F::sd1,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         true,  4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXS_09,            F::sd2,            N::sd_unet,     D::sd1_unet,      P::sd_unet, T::common,          A::sd,         true,  4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXL,               F::sdxl,           N::sd_unet,     D::sdxl_unet,     P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXL_INPAINT,       F::sdxl,           N::sd_unet,     D::sdxl_unet,     P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXL_PIX2PIX,       F::sdxl,           N::sd_unet,     D::sdxl_unet,     P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXL_VEGA,          F::sdxl,           N::sd_unet,     D::sdxl_unet,     P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SDXL_SSD1B,         F::sdxl,           N::sd_unet,     D::sdxl_unet,     P::sd_unet, T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SVD,                F::svd,            N::video_unet,  D::none,          P::other,   T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_SD3,                F::sd3,            N::dit,         D::sd3,           P::other,   T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_FLUX,               F::flux,           N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_FLUX_FILL,          F::flux,           N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_FLUX_CONTROL,       F::flux,           N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_FLEX_2,             F::flux,           N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_CHROMA_RADIANCE,    F::flux,           N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 3,  1, 1,  3, kScaled,     kFluxShift},
        {VERSION_WAN2,               F::wan,            N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 2,  3, kScaled,     kFluxShift},
        {VERSION_WAN2_2_I2V,         F::wan,            N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 2,  3, kScaled,     kFluxShift},
        {VERSION_WAN2_2_TI2V,        F::wan,            N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 48, 16, 2, 3, kScaled,     kFluxShift},
        {VERSION_WAN2_2_S2V,         F::wan,            N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 2,  3, kScaled,     kFluxShift},
        {VERSION_LINGBOT_VIDEO,      F::lingbot_video,  N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 2,  3, kScaled,     kFluxShift},
        {VERSION_QWEN_IMAGE,         F::qwen_image,     N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_QWEN_IMAGE_LAYERED, F::qwen_image,     N::dit,         D::none,          P::other,   T::common,          A::wan,        false, 16, 8, 1,  4, kScaled,     kFluxShift},
        {VERSION_QWEN_IMAGE_2_1,     F::qwen_image,     N::dit,         D::none,          P::other,   T::qwen3_vl_vision, A::wan_nested, false, 64, 16, 2, 4, kScaled,     kFluxShiftQwenImage21},
        {VERSION_HUNYUAN_VIDEO,      F::hunyuan_video,  N::dit,         D::hunyuan_video, P::other,   T::common,          A::as_stored,  false, 32, 16, 1, 3, kScaled,     kFluxShift},
        {VERSION_ANIMA,              F::anima,          N::dit,         D::anima,         P::other,   T::common,          A::wan,        false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_FLUX2,              F::flux2,          N::dit,         D::flux,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_FLUX2_KLEIN,        F::flux2,          N::dit,         D::flux,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_LTXAV,              F::ltxav,          N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 128, 32, 1, 3, kScaled,    kFluxShift},
        {VERSION_MINIMAX_H3,         F::minimax_h3,     N::dit,         D::minimax_h3,    P::other,   T::qwen3_vl_vision, A::as_stored,  false, 24, 16, 2, 3, kScaled,     kFluxShift},
        {VERSION_HIDREAM_O1,         F::hidream_o1,     N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 3,  1, 1,  3, kScaled,     kFluxShift},
        {VERSION_Z_IMAGE,            F::z_image,        N::dit,         D::lumina2,       P::other,   T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_BOOGU_IMAGE,        F::boogu_image,    N::dit,         D::none,          P::other,   T::qwen3_vl_vision, A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_OVIS_IMAGE,         F::ovis_image,     N::dit,         D::flux,          P::flux,    T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_ERNIE_IMAGE,        F::ernie_image,    N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_LENS,               F::lens,           N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_MINIT2I,            F::minit2i,        N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 3,  1, 1,  3, kScaled,     kFluxShift},
        {VERSION_LONGCAT_IMAGE,      F::longcat_image,  N::dit,         D::flux,          P::other,   T::common,          A::sd,         false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_PID,                F::pid,            N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 3,  1, 1,  3, kScaled,     kFluxShift},
        {VERSION_IDEOGRAM4,          F::ideogram4,      N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_SEFI_IMAGE,         F::sefi_image,     N::dit,         D::flux,          P::other,   T::common,          A::sd,         false, 144, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_KREA2,              F::krea2,          N::dit,         D::krea2,         P::other,   T::qwen3_vl_vision, A::wan,        false, 16, 8, 1,  3, kScaled,     kFluxShift},
        {VERSION_MAGE_FLOW,          F::mage_flow,      N::dit,         D::none,          P::other,   T::qwen3_vl_vision, A::as_stored,  false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_SENSENOVA_U1_5,     F::sensenova_u1_5, N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 3,  1, 32, 3, kScaled,     kFluxShift},
        {VERSION_LLADA_IMAGE,        F::llada_image,    N::dit,         D::llada_image,   P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_ESRGAN,             F::esrgan,         N::upscaler,    D::none,          P::other,   T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
        {VERSION_PIXART,             F::pixart,         N::dit,         D::pixart,        P::other,   T::common,          A::sd,         false, 4,  8, 2,  3, BetaSchedule::linear, kFluxShift},
        {VERSION_MING_IMAGE,         F::ming_image,     N::dit,         D::ming_image,    P::other,   T::ming_image,      A::wan,        false, 16, 8, 2,  4, kScaled,     kFluxShift},
        {VERSION_Z_IMAGE_L2P,        F::z_image,        N::dit,         D::lumina2,       P::other,   T::common,          A::sd,         false, 3,  1, 16, 3, kScaled,     kFluxShift},
        {VERSION_IRIS_3B,            F::iris,           N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 3,  1, 16, 3, kScaled,     kFluxShift},
        {VERSION_FLUX3_IMAGE_KLEIN,  F::flux3,          N::dit,         D::none,          P::other,   T::common,          A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_MOSS_IMAGE,         F::moss_image,     N::dit,         D::moss_image,    P::other,   T::moss_image,      A::sd,         false, 128, 16, 1, 3, kScaled,    kFluxShift},
        {VERSION_COUNT,              F::unknown,        N::none,        D::none,          P::other,   T::common,          A::sd,         false, 4,  8, 8,  3, kScaled,     kFluxShift},
    }};
    // clang-format on
}

inline constexpr std::array<ModelVersionTraits, VERSION_COUNT + 1> kVersionRows = make_version_rows();

constexpr bool version_rows_in_value_order() {
    for (size_t i = 0; i < kVersionRows.size(); ++i) {
        if (static_cast<size_t>(kVersionRows[i].version) != i) {
            return false;
        }
    }
    return true;
}
static_assert(version_rows_in_value_order(), "one row per version, in value order");

}  // namespace tavrin::detail

// The row of a version; a value outside 0..VERSION_COUNT gets the row of VERSION_COUNT (unknown).
constexpr const ModelVersionTraits& version_traits(int version) {
    const bool known = version >= 0 && version < VERSION_COUNT;
    return tavrin::detail::kVersionRows[known ? static_cast<size_t>(version) : static_cast<size_t>(VERSION_COUNT)];
}
