// What a model version is, in one table: one row of traits per TavrinVersion (its family and
// network classes, the weight-name tables that apply, the latent geometry, the autoencoders, the
// denoiser and sampling defaults, how the image pipeline treats its inputs, its preview). Everyone
// who needs to know something about a version reads its row; only the detector and this table name
// versions, so a new family is new rows here plus the family's own files, never new switches across
// the tree.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

#include "model_version/model_version.h"
#include "tavrin.h"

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

// The row of the engine's runner builders that constructs a version's conditioner and diffusion
// networks: `key` is the name src/pipeline/model_rows_<family>.cpp registers its builder under (a
// lower-case identifier), `name` the family's name in messages. Every row of one family names the
// same pair; a row whose key no file registers answers "not built in this version".
struct CoreFamily {
    const char* key = "";
    const char* name = "";

    constexpr bool empty() const { return key == nullptr || key[0] == '\0'; }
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
    svd_unet,
    flux,
    sd3,
    hunyuan_video,
    anima,
    minimax_h3,
    lumina2,
    krea2,
    ideogram4,
    llada_image,
    pixart,
    ming_image,
    moss_image,
    wan,  // diffusers Wan and Wan VACE transformers -> original Wan names
    flux3,
};
// The module prefixes of single-file checkpoints (where "clip_l." and "te1." belong).
enum class ModulePrefixes : uint8_t { sd_unet, flux, other };
// Extra text-encoder names beyond the common CLIP, T5 and LLM tables.
// The order in which an LLM text encoder rotates each head's query/key rows: adjacent pairs
// (2i, 2i + 1) or halves (i, i + d/2); as_stored: the encoder reads every file as it is.
enum class LLMRotaryRows : uint8_t { as_stored, adjacent_pairs, halves };

enum class TextEncoderNames : uint8_t { common, qwen3_vl_vision, ming_image, moss_image };
enum class AutoencoderNames : uint8_t {
    sd,          // diffusers KL autoencoder -> original names
    wan,         // diffusers Wan autoencoder -> original names
    wan_nested,  // the same with the nested block layout (Wan 2.2 TI2V, Qwen Image 2.1)
    as_stored,
};

// The UNet variants whose layout the stored shapes cannot show.
enum class UNetLayout : uint8_t {
    full,
    tiny,         // one residual block per level, three levels, no middle block
    sdxs_512_ds,  // tiny, attention at the two deeper levels only
    sdxs_09,      // tiny, the 320-wide attentions as one head of 320
    sdxl_vega,    // transformer depths 1, 1, 2 and no middle attention
    sdxl_ssd1b,   // pruned SDXL depths and no middle attention
};

// The widths of the UNet families' networks and ControlNets (context width, attention heads,
// levels and depths, concat and label-embedding inputs); none for the other networks.
enum class UNetPreset : uint8_t { none, sd1, sd2, sdxl, svd };

// The CLIP text encoders of the UNet families' conditioner: CLIP ViT-L/14 (SD 1.x), OpenCLIP
// ViT-H/14 (SD 2.x), or ViT-L/14 and ViT-bigG/14 with the size vector (SDXL).
enum class ClipText : uint8_t { none, vit_l, vit_h, vit_l_big_g };

// ---- autoencoders --------------------------------------------------------------------------------

// The autoencoders of this build (the full ones a version encodes and decodes with, the tiny ones
// of fast decoding and previews, and the pass-through of pixel-space models).
enum class AutoencoderKind : int {
    kl = 0,         // SD 1.x/2.x/SDXL/SD3/Flux KL autoencoder
    wan,            // Wan 2.x and the families that share it
    hunyuan_video,  //
    mage,           //
    ltx_video,      //
    minimax_video,  //
    tiny_image,     // TAESD-style
    tiny_video,     //
    pixel_space,    // placeholder for pixel-space models
    count,
};
// The name of each autoencoder kind in messages ("the <name> is not built in this version").
inline constexpr const char* kAutoencoderKindNames[static_cast<size_t>(AutoencoderKind::count)] = {
    "KL autoencoder",         "Wan autoencoder",        "Hunyuan Video autoencoder",
    "Mage autoencoder",       "LTX video autoencoder",  "MiniMax-H3 video autoencoder",
    "tiny image autoencoder", "tiny video autoencoder", "pixel-space placeholder autoencoder",
};
constexpr bool autoencoder_kind_names_complete() {
    for (const char* name : kAutoencoderKindNames) {
        if (name == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(autoencoder_kind_names_complete(), "one name per autoencoder kind");
constexpr const char* autoencoder_kind_name(AutoencoderKind kind) {
    const size_t i = static_cast<size_t>(kind);
    return i < std::size(kAutoencoderKindNames) ? kAutoencoderKindNames[i] : "unknown autoencoder";
}

// The KL autoencoder's configuration: 4 latent channels with quantisation convolutions, 16 without,
// or the FLUX.2 autoencoder (32 channels patched 2x2 into 128, batch-norm statistics).
enum class KLLayout : uint8_t { quant4, plain16, flux2 };

// The audio autoencoder beside the video families with sound.
enum class AudioAutoencoder : uint8_t { ltx, minimax_h3 };

struct AutoencoderTraits {
    AutoencoderKind kind = AutoencoderKind::kl;          // the full autoencoder, or pixel_space
    AutoencoderKind tiny = AutoencoderKind::tiny_image;  // tiny_image or tiny_video
    int scale_factor = 8;                                // image pixels per latent unit, for tiling
    KLLayout kl = KLLayout::plain16;
    float kl_scale = 1.0f;  // diffusion latent = (autoencoder latent - shift) * scale
    float kl_shift = 0.0f;
    float flux2_bn_eps = 1e-4f;        // the FLUX.2 form's batch-norm epsilon: std = sqrt(variance + eps)
    bool tiny_by_default = false;      // decodes with the tiny autoencoder even without a tiny file
    bool tiny_frames_first = false;    // the tiny video autoencoder gets [W, H, T, C] latents
    bool tiny_patched_pixels = false;  // the tiny image autoencoder folds 4 image channels 2x2
    bool raw_mean = false;             // encoding gives the posterior mean, not scaled for the network
    bool bypassed = false;             // decoding maps the network's pixels without the autoencoder
    bool format_override = false;      // the context's autoencoder format chooses the autoencoder
    // The FLUX.2 batch-norm statistics are indexed in the network's token order: packed channel
    // 4 a + 2 ph + pw reads statistic a + 32 (2 ph + pw), as Ideogram4Pipeline denormalises them.
    bool flux2_stats_token_order = false;
    AudioAutoencoder audio = AudioAutoencoder::ltx;
    bool kl_scale_arg = false;  // the model arguments may set the KL latent scale (PixArt's "vae_scale")
    // Without an autoencoder file (or when asked) the KL autoencoder's convolutions are scaled by
    // 1/32, the SDXL autoencoder's half-precision fix.
    bool sdxl_conv_scale = false;
    float uniform_scale = 0.0f;  // > 0: Wan-autoencoder latents times this one factor, no channel statistics
};

// ---- sampling ------------------------------------------------------------------------------------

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

// What the denoiser predicts and how it maps sigmas to timesteps. The two probe kinds decide
// between eps, v and edm_v from the model itself.
enum class DenoiserKind : uint8_t {
    eps,
    v,
    edm_v,
    sd2_v_probe,     // v when one network step predicts velocity, else eps
    sdxl_marker,     // edm_v or v by marker weights in the checkpoint, else eps
    flow,            // DiscreteFlowDenoiser
    flux_flow,       // FluxFlowDenoiser
    flux3_flow,      // Flux3FlowDenoiser
    ltxav_flow,      // FluxFlowDenoiser under the LTXAV message
    h3_av_flow,      // H3AVFlowDenoiser
    minit2i_flow,    //
    sefi_flow,       //
    sensenova_flow,  //
    ming_flow,       //
    moss_flow,       //
};

inline constexpr float kNoFlowShift = std::numeric_limits<float>::infinity();
// The engine's default flow shift: `with_guidance` applies when the checkpoint has a guidance
// embedding ("model.diffusion_model.guidance_in.in_layer.weight"); +inf is no default.
struct FlowShift {
    float value = kNoFlowShift;
    float with_guidance = kNoFlowShift;
};
constexpr FlowShift flow_shift(float v) {
    return {v, v};
}

// The timestep the network receives for the denoiser's t.
enum class TimestepConvention : uint8_t {
    t,              // t
    reversed,       // 1000 - t
    unit_reversed,  // 1 - t / 1000
    unit,           // t / 1000
};

// Timesteps per latent frame or token of the video families that keep part of the latent fixed.
enum class FrameTimesteps : uint8_t {
    shared,                // one timestep
    per_frame,             // one per latent frame
    per_frame_kept_first,  // one per latent frame, 0 where the denoise mask keeps the frame
    per_token,             // video tokens carry their own (with a denoise mask, left as they are)
};

// The Align-Your-Steps reference levels.
enum class AysLevels : uint8_t { none, sd15, sd15_not_designed, sdxl, svd };

inline constexpr float kUnsetEta = std::numeric_limits<float>::infinity();

struct SamplingTraits {
    DenoiserKind denoiser = DenoiserKind::eps;  // chosen when the context gives no prediction
    FlowShift flow_shift;
    DenoiserKind sd3_flow = DenoiserKind::flow;  // what the "sd3_flow" prediction builds
    TimestepConvention timesteps = TimestepConvention::t;
    FrameTimesteps frame_timesteps = FrameTimesteps::shared;
    // With a denoise mask the network reads the clean latent where the mask keeps it (the sampler's
    // latent there is still noisy); the others read the sampler's latent everywhere.
    bool clean_kept_input = false;
    sample_method_t method = EULER_SAMPLE_METHOD;  // request defaults
    scheduler_t scheduler = DISCRETE_SCHEDULER;
    float eta = kUnsetEta;  // +inf: the method's default
    bool noise_scaled_by_eta = false;
    int negative_skip_layer = -1;  // skipped in the negative pass when the request has no references
    BetaSchedule betas = BetaSchedule::scaled_linear;
    FluxShiftDefaults flux_shift = kFluxShift;
    AysLevels ays = AysLevels::none;
    bool shifted_timestep = false;  // the request's shifted timestep applies
};

// ---- image pipeline ------------------------------------------------------------------------------

// What the network gets concatenated to its latent.
enum class ConcatLatent : uint8_t {
    none,
    inpaint,    // latent mask, masked image latent
    flux_fill,  // masked image latent, the pixel mask packed f x f
    flex2,      // masked latent, latent mask, control latent
    instruct,   // the reference image's latent (Instruct-Pix2Pix)
    control,    // the control image's latent
};

// How references are sized before the autoencoder encodes them.
enum class RefSizing : uint8_t {
    area,          // the target's area up to one megapixel (or the preset's cap), nearest
    target_area,   // the target's area, nearest
    longest_side,  // the longest side at most the target's, Lanczos
    megapixel,     // an area of 1024 x 1024 whatever the target, sides to the nearest multiple, Lanczos
};

// How an inpainting mask becomes the latent mask.
enum class MaskPreparation : uint8_t {
    rounded,  // rounded pixels, area maximum per latent cell
    moss,     // grown by 6 pixels, "upstream" or "noise_mask" form (needs an init image)
};

// The negative condition when the request asks for one.
enum class NegativeCondition : uint8_t {
    prompt,                     // the conditioner encodes the negative prompt
    prompt_without_references,  // the same without the reference images
    minit2i,                    // the positive context with a zero vector
    ideogram4,                  // a vector holding 1
    zeros,                      // zeros shaped like the positive context and its extras
    sensenova_u1,               // the family conditioner's negative template over the negative prompt
};

// Externally computed conditioning rows (media heads) a version accepts.
enum class MediaHeadRows : uint8_t { none, qwen_image_2_1, moss };

struct ImageTraits {
    ConcatLatent concat = ConcatLatent::none;
    bool reference_edit = false;  // references make an edit (image guidance drops them)
    const char* ref_preset = "default";
    int ref_multiple = 16;  // reference sides are multiples of this
    RefSizing ref_sizing = RefSizing::area;
    bool keeps_resized_refs = false;  // the resized references replace the originals
    bool encodes_refs = true;         // references become latents
    bool resizes_refs = true;         // the preset may resize references before encoding
    bool requires_ref = false;        // a request without a reference is refused
    bool ref_timestep_zero = false;   // the preset's force_ref_timestep_zero applies
    bool layered = false;             // the latent holds one layer per output image
    MaskPreparation mask = MaskPreparation::rounded;
    NegativeCondition negative = NegativeCondition::prompt;
    MediaHeadRows media_head = MediaHeadRows::none;
    bool empty_negative_zeros = false;  // an empty negative prompt is a zero condition (the CLIP conditioner's)
    // The TAVRIN_MOSS_VAE_ROUNDTRIP and TAVRIN_MOSS_CONDITION_ONLY diagnostics run.
    bool pipeline_diagnostics = false;

    // Three-condition guidance (an image guidance scale of its own) without references.
    constexpr bool image_guidance() const { return concat != ConcatLatent::none; }
    constexpr bool inpaint() const {
        return concat == ConcatLatent::inpaint || concat == ConcatLatent::flux_fill || concat == ConcatLatent::flex2;
    }
};

// ---- video ---------------------------------------------------------------------------------------

// Video frames per latent frame.
enum class FrameRule : uint8_t {
    one,      // n
    wan,      // 4k + 1 frames in k + 1 latent frames
    ltx,      // 8k + 1 frames in k + 1 latent frames
    minimax,  // 17k + 5 frames in 5k + 2 latent frames
};

// A frame rate the family always uses, with the name its warning gives.
struct FixedFps {
    int fps = 0;  // 0: as requested
    const char* label = nullptr;
    bool warns_requested = false;  // the warning shows the requested value, not the one raised to 1
};

// What the video pipeline makes of a version's start, end and reference inputs. The *_unbuilt
// kinds have no conditioning stage in this build: their videos are refused with the reason.
enum class VideoConditioning : uint8_t {
    none,         // not a video version
    wan,          // Wan: image, first-last-frame, text-image, VACE and speech forms, by the network's form
    hunyuan,      // Hunyuan Video: concat latent and mask from the start and end frames
    lingbot,      // LingBot Video: the start frame encoded into the latent and kept as a reference
    svd_unbuilt,  // SVD: concat latent, image embedding and added vector
    ltxav,        // LTX audio-video: audio latent, start and end images, an end keyframe
    minimax_h3,   // MiniMax-H3: audio latent, keyframes or Ref2VA references
};

// How the start and end images reach the autoencoder when their size differs from the video's.
enum class StartFrameResize : uint8_t {
    nearest_crop,     // covered and centre-cropped, nearest (the image preprocessor's default)
    lanczos_stretch,  // stretched to the video's size with antialiased Lanczos on bytes, no crop
};

struct VideoTraits {
    bool only = false;  // generates videos only
    FrameRule frames = FrameRule::one;
    bool seq_len_counts_frames = false;  // the schedule's sequence length counts latent frames
    FixedFps fps;
    VideoConditioning conditioning = VideoConditioning::none;
    bool speech = false;            // speech-to-video: reference latents, and the driving clip kept as the track
    bool latent_upscale = false;    // the LTX latent spatial upscale is its hires step
    bool animatediff_base = false;  // an SD 1.x UNet an AnimateDiff motion module turns into a video model
    StartFrameResize start_resize = StartFrameResize::nearest_crop;
};

// ---- previews ------------------------------------------------------------------------------------

// The latent-to-RGB projections of the previews (src/pipeline/preview.cpp holds the tables).
enum class PreviewProjection : uint8_t {
    none,
    sd1,             // 4 channels
    sdxl,            // 4
    sd3,             // 16
    flux,            // 16
    wan_qwen,        // 16
    wan22,           // 48
    minimax_h3,      // 24
    qwen_image_2_1,  // 64, with alpha
    ltxav,           // 128
    patch2,          // 128 as 2 x 2 sub-pixels of 32
};

// The Flux-layout runner's reading of a version (Flux and its Fill, Control and Flex.2 forms,
// Chroma Radiance, Flux.2 and klein, Ovis Image, Longcat-Image, SeFi-Image). The block form sets
// the shared widths; the other fields are what a version changes before its weights are read.
enum class FluxBlockForm : uint8_t {
    flux,   // GELU MLPs, per-block modulation, biases, 3 rotary axes {16, 56, 56}, theta 10000, patch 2
    flux2,  // SwiGLU MLPs, shared modulation, no biases, 4 rotary axes of 32, theta 2000, patch 1,
            // MLP ratio 3, no pooled vector, references at index scale 10
    ovis,   // the Flux widths with YakMLPs, an RMS norm before "txt_in" and no pooled vector
};
// The text conditioner the Flux-layout row builds beside the runner.
enum class FluxTextConditioner : uint8_t {
    none,     // not part of this build (Chroma Radiance's)
    clip_t5,  // FluxCLIPEmbedder: CLIP-L's pooled vector and T5-XXL's context
    llm,      // the LLM conditioner of the version
};
struct FluxLayoutTraits {
    bool runs = false;  // the version runs the Flux-layout runner
    FluxBlockForm form = FluxBlockForm::flux;
    FluxTextConditioner conditioner = FluxTextConditioner::none;
    int32_t in_channels = 0;       // image-token width before any weight is read; 0: the form's (64, 128)
    int32_t out_channels = 0;      // 0: the form's (64, 128)
    int32_t patch_size = 0;        // 0: the form's (2, 1)
    int32_t context_in_dim = 0;    // 0: 4096
    bool no_vector_in = false;     // no pooled-text embedder ("vector_in")
    bool pixel_head = false;       // Chroma Radiance: pixels in, a per-pixel head out
    bool dual_time_embed = false;  // SeFi: two timesteps, two embedders
    uint8_t txt_id_axes = 0;       // bit a set: text position ids count the token on axis a
    bool refs_increase = false;    // reference latents take increasing indices whatever the step asks
    bool sequential_txt = false;   // Longcat: text rows (0, i, i), the image grid behind the text
};
inline constexpr FluxLayoutTraits kFluxLayout = {.runs = true, .conditioner = FluxTextConditioner::clip_t5};
inline constexpr FluxLayoutTraits kFluxFillLayout = {
    .runs = true, .conditioner = FluxTextConditioner::clip_t5, .in_channels = 384};
inline constexpr FluxLayoutTraits kFluxControlLayout = {
    .runs = true, .conditioner = FluxTextConditioner::clip_t5, .in_channels = 128};
inline constexpr FluxLayoutTraits kFlex2Layout = {
    .runs = true, .conditioner = FluxTextConditioner::clip_t5, .in_channels = 196};
inline constexpr FluxLayoutTraits kChromaRadianceLayout = {
    .runs = true, .in_channels = 3, .patch_size = 16, .pixel_head = true};
inline constexpr FluxLayoutTraits kFlux2Layout = {.runs = true,
                                                  .form = FluxBlockForm::flux2,
                                                  .conditioner = FluxTextConditioner::llm,
                                                  .no_vector_in = true,
                                                  .txt_id_axes = 1u << 3,
                                                  .refs_increase = true};
inline constexpr FluxLayoutTraits kOvisImageLayout = {.runs = true,
                                                      .form = FluxBlockForm::ovis,
                                                      .conditioner = FluxTextConditioner::llm,
                                                      .no_vector_in = true,
                                                      .txt_id_axes = (1u << 1) | (1u << 2)};
inline constexpr FluxLayoutTraits kLongcatImageLayout = {.runs = true,
                                                         .conditioner = FluxTextConditioner::llm,
                                                         .context_in_dim = 3584,
                                                         .no_vector_in = true,
                                                         .sequential_txt = true};
inline constexpr FluxLayoutTraits kSefiImageLayout = {.runs = true,
                                                      .form = FluxBlockForm::flux2,
                                                      .conditioner = FluxTextConditioner::llm,
                                                      .in_channels = 144,
                                                      .out_channels = 144,
                                                      .no_vector_in = true,
                                                      .dual_time_embed = true,
                                                      .txt_id_axes = 1u << 3,
                                                      .refs_increase = true};

// ---- the row -------------------------------------------------------------------------------------

// The rows of the Wan model-type table a version selects (the Wan runner's table reads it; every
// version but the Wan 2.2 ones takes the Wan 2.1 rows). Wan 2.2 S2V files may also carry the
// wav2vec2 speech encoder.
enum class WanTableRows : uint8_t { wan21, wan22_i2v, wan22_ti2v, wan22_s2v };

// The prompt recipe of the LLM conditioner (src/conditioning/llm_prompt_recipes.cpp holds one
// recipe per value): how the prompt is wrapped, cut, padded and read by a large-language-model text
// encoder. none: the version has no LLM conditioner recipe.
enum class PromptRecipe : uint8_t {
    none,
    lingbot_video,
    qwen_image,
    qwen_image_layered,
    mage_flow,
    qwen_image_2_1,
    hunyuan_video,
    flux2,
    flux2_klein,
    minimax_h3,
    z_image,
    boogu_image,
    ovis_image,
    ernie_image,
    lens,
    longcat_image,
    pid,
    ideogram4,
    sefi_image,
    krea2,
    iris,
    flux3,
    moss_image,
    count,
};

// ---- detection -----------------------------------------------------------------------------------

// Where a marker's name is looked for.
enum class MarkerScope : uint8_t {
    catalog,   // before the scan: the catalog holds the name
    contains,  // a catalog name, in index order, contains it
    equals,    // a catalog name is it
};

// One weight-name rule that marks a version. The detector (src/model_io/model_version_detect.cpp)
// tests the catalog rules first, then each catalog name in index order against every other rule:
// the first rule that holds decides, in `order` when several hold for one name (lower first; each
// number appears once in the table). A rule holds when its name matches and the catalog also holds
// the `with` weights, not the `without` one, and a `sized` weight whose first extent is `extent`.
// Versions no marker decides (the UNet, Flux, Flux.2 and Wan families) are told apart by their
// shapes after the scan.
struct VersionMarker {
    int order = 0;
    MarkerScope scope = MarkerScope::contains;
    const char* name = nullptr;
    std::array<const char*, 2> with = {nullptr, nullptr};
    const char* without = nullptr;
    const char* sized = nullptr;
    int64_t extent = 0;
};

struct ModelVersionTraits {
    TavrinVersion version = VERSION_COUNT;
    const char* name = "Unknown";
    ModelFamily family = ModelFamily::unknown;
    CoreFamily core;  // the runner builders' row
    NetworkKind network = NetworkKind::dit;
    UNetLayout unet = UNetLayout::full;
    UNetPreset unet_preset = UNetPreset::none;
    ClipText clip_text = ClipText::none;
    DiffusionNames diffusion_names = DiffusionNames::none;
    ModulePrefixes module_prefixes = ModulePrefixes::other;
    TextEncoderNames text_encoder_names = TextEncoderNames::common;
    AutoencoderNames autoencoder_names = AutoencoderNames::sd;
    bool lora_ff_halves_swapped = false;  // LoRA up weights of "ff.net.0.proj" hold the halves swapped
    // The rotary row order of the version's LLM text encoder (Mistral Small 3.2: adjacent pairs,
    // Ministral 3: halves); files holding the other order are reordered at load.
    LLMRotaryRows llm_rotary_rows = LLMRotaryRows::as_stored;
    // Latent geometry: latent channels, extra down factor of the diffusion network (times the
    // autoencoder's scale factor: the spatial multiple of image sizes), image channels.
    int latent_channels = 4;
    int diffusion_down_factor = 1;
    int image_channels = 3;
    // The network denoises pixels: the engine's latent is the image (scale factor 1).
    bool pixel_space = false;
    AutoencoderTraits autoencoder;
    SamplingTraits sampling;
    ImageTraits image;
    VideoTraits video;
    std::array<PreviewProjection, 2> preview = {PreviewProjection::none, PreviewProjection::none};
    // How the Flux-layout runner reads the version (runs false: another network).
    FluxLayoutTraits flux_layout;
    WanTableRows wan_rows = WanTableRows::wan21;
    // Weight-name prefixes the checkpoint may hold that no runner registers.
    std::span<const char* const> ignored_weights;
    PromptRecipe prompt_recipe = PromptRecipe::none;  // the LLM conditioner's recipe
    // The diffusers pipeline class whose folder names this version where the weights' shapes cannot
    // (Flux.2 from klein at reduced depths); null: the shapes decide.
    const char* diffusers_pipeline = nullptr;
    // The weight names that mark the version in a catalog (VersionMarker).
    std::span<const VersionMarker> markers;

    constexpr bool known() const { return family != ModelFamily::unknown; }
    // The SD 1.x, 2.x and SDXL UNets (their LoRA and module names follow the original UNet layout).
    constexpr bool is_sd_unet() const { return network == NetworkKind::sd_unet; }
    // The UNet families, SVD included (what ControlNets steer).
    constexpr bool is_unet() const { return network == NetworkKind::sd_unet || network == NetworkKind::video_unet; }
};

namespace tavrin::detail {

inline constexpr const char* kMingImageIgnored[] = {"text_encoders.llm.vision.", "text_encoders.llm.linear_proj.",
                                                    "text_encoders.llm.backbone.lm_head."};
inline constexpr const char* kOvisImageIgnored[] = {"text_encoders.llm.vision_model.",
                                                    "text_encoders.llm.visual_tokenizer.", "text_encoders.llm.vte."};
inline constexpr const char* kSvdIgnored[] = {"conditioner.embedders.3"};
inline constexpr const char* kErnieImageIgnored[] = {"text_encoders.llm.vision_tower.",
                                                     "text_encoders.llm.multi_modal_projector."};
inline constexpr const char* kLensIgnored[] = {
    "text_encoders.llm.tokenizer_json", "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
    "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2"};
inline constexpr const char* kIdeogram4Ignored[] = {"text_encoders.llm.lm_head.", "text_encoders.llm.visual.",
                                                    "text_encoders.llm.vision_model.",
                                                    "text_encoders.llm.tokenizer_json"};
inline constexpr const char* kHiDreamO1Ignored[] = {"lm_head.", "model.visual.deepstack_merger_list."};

// The weight names that mark each version (rows' `markers`), numbered in the order the detector
// tests them: a rule that must win over another where both match gets the lower number.
inline constexpr VersionMarker kFlux3ImageKleinMarkers[] = {
    {.order = 10,
     .scope = MarkerScope::catalog,
     .name = "model.diffusion_model.emb_in.image.weight",
     .with = {"model.diffusion_model.txt_mode_blocks.0.q_proj.weight"}},
    {.order = 20,
     .scope = MarkerScope::catalog,
     .name = "model.diffusion_model.x_embedders.image.weight",
     .with = {"model.diffusion_model.txt_mode_blocks.0.attn.to_q.weight"}},
};
inline constexpr VersionMarker kMossImageMarkers[] = {
    {.order = 30,
     .scope = MarkerScope::catalog,
     .name = "model.diffusion_model.video_embedder.weight",
     .with = {"model.diffusion_model.shared_block_modulation.weight"}},
};
inline constexpr VersionMarker kPidMarkers[] = {
    {.order = 40, .scope = MarkerScope::contains, .name = "model.diffusion_model.net.lq_proj.latent_proj.0.weight"},
};
inline constexpr VersionMarker kIdeogram4Markers[] = {
    {.order = 50, .scope = MarkerScope::contains, .name = "embed_image_indicator.weight"},
};
inline constexpr VersionMarker kKrea2Markers[] = {
    {.order = 60, .scope = MarkerScope::contains, .name = "model.diffusion_model.txtfusion.projector.weight"},
    {.order = 70, .scope = MarkerScope::contains, .name = "model.diffusion_model.text_fusion.projector.weight"},
};
inline constexpr VersionMarker kChromaRadianceMarkers[] = {
    {.order = 80, .scope = MarkerScope::contains, .name = "model.diffusion_model.nerf_final_layer_conv."},
};
inline constexpr VersionMarker kSd3Markers[] = {
    {.order = 90, .scope = MarkerScope::contains, .name = "model.diffusion_model.joint_blocks."},
    {.order = 370,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.transformer_blocks.0.attn.add_q_proj.weight",
     .with = {"model.diffusion_model.pos_embed.proj.weight", "model.diffusion_model.context_embedder.weight"}},
};
inline constexpr VersionMarker kHidreamO1Markers[] = {
    {.order = 100,
     .scope = MarkerScope::contains,
     .name = "model.x_embedder.proj1.weight",
     .with = {"model.language_model.layers.0.self_attn.q_proj.weight"}},
};
inline constexpr VersionMarker kLensMarkers[] = {
    {.order = 110,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight",
     .with = {"model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight"}},
};
inline constexpr VersionMarker kMinit2iMarkers[] = {
    {.order = 120, .scope = MarkerScope::contains, .name = "net.img_embedder.proj1.weight"},
};
inline constexpr VersionMarker kSensenovaU15Markers[] = {
    {.order = 130,
     .scope = MarkerScope::contains,
     .name = "language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"},
};
inline constexpr VersionMarker kQwenImage21Markers[] = {
    {.order = 140, .scope = MarkerScope::equals, .name = "model.diffusion_model.txt_in.text_norm.weight"},
};
inline constexpr VersionMarker kMageFlowMarkers[] = {
    {.order = 150,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.transformer_blocks.0.img_mod.1.weight",
     .sized = "model.diffusion_model.img_in.weight",
     .extent = 128},
};
inline constexpr VersionMarker kQwenImageLayeredMarkers[] = {
    {.order = 160,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.transformer_blocks.0.img_mod.1.weight",
     .with = {"model.diffusion_model.time_text_embed.addition_t_embedding.weight"}},
};
inline constexpr VersionMarker kQwenImageMarkers[] = {
    {.order = 170,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.transformer_blocks.0.img_mod.1.weight"},
};
inline constexpr VersionMarker kHunyuanVideoMarkers[] = {
    {.order = 180,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"},
    {.order = 380,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.context_embedder.token_refiner.refiner_blocks.0.norm_out.linear.weight"},
};
inline constexpr VersionMarker kAnimaMarkers[] = {
    {.order = 190, .scope = MarkerScope::contains, .name = "llm_adapter.blocks.0.cross_attn.q_proj.weight"},
};
inline constexpr VersionMarker kSefiImageMarkers[] = {
    {.order = 200, .scope = MarkerScope::contains, .name = "dual_time_embed.semantic_embedder.linear_1.weight"},
};
inline constexpr VersionMarker kOvisImageMarkers[] = {
    {.order = 210,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight"},
    {.order = 390,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.context_embedder_norm.weight",
     .with = {"model.diffusion_model.single_transformer_blocks.0.proj_mlp.weight"}},
};
inline constexpr VersionMarker kLladaImageMarkers[] = {
    {.order = 220, .scope = MarkerScope::contains, .name = "model.diffusion_model.sigvq_embedder.1.weight"},
};
inline constexpr VersionMarker kMingImageMarkers[] = {
    {.order = 230,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.cap_embedder.0.weight",
     .with = {"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight"}},
};
inline constexpr VersionMarker kZImageL2pMarkers[] = {
    {.order = 240,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.cap_embedder.0.weight",
     .with = {"model.diffusion_model.local_decoder.out_conv.weight"}},
};
inline constexpr VersionMarker kZImageMarkers[] = {
    {.order = 250, .scope = MarkerScope::contains, .name = "model.diffusion_model.cap_embedder.0.weight"},
};
inline constexpr VersionMarker kBooguImageMarkers[] = {
    {.order = 260,
     .scope = MarkerScope::contains,
     .name = "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"},
};
inline constexpr VersionMarker kErnieImageMarkers[] = {
    {.order = 270, .scope = MarkerScope::contains, .name = "model.diffusion_model.layers.0.adaLN_sa_ln.weight"},
};
inline constexpr VersionMarker kPixartMarkers[] = {
    {.order = 280,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.t_block.1.weight",
     .with = {"model.diffusion_model.x_embedder.proj.weight"},
     .without = "model.diffusion_model.audio_patchify_proj.weight"},
    {.order = 320,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias"},
};
inline constexpr VersionMarker kLtxavMarkers[] = {
    {.order = 290,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias",
     .without = "model.diffusion_model.pos_embed.proj.weight"},
    {.order = 300,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias",
     .without = "model.diffusion_model.adaln_single.linear.weight"},
    {.order = 310,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias",
     .with = {"model.diffusion_model.audio_patchify_proj.weight"}},
    {.order = 410,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.transformer_blocks.0.audio_to_video_attn.to_q.weight",
     .with = {"model.diffusion_model.audio_proj_in.weight"}},
};
inline constexpr VersionMarker kMinimaxH3Markers[] = {
    {.order = 330,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.video_patch_proj.weight",
     .with = {"model.diffusion_model.audio_patch_proj.weight"}},
    {.order = 400,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.token_refiner.refiner_blocks.0.attn.to_q.weight",
     .with = {"model.diffusion_model.audio_proj_in.weight"}},
};
inline constexpr VersionMarker kIris3bMarkers[] = {
    {.order = 340,
     .scope = MarkerScope::equals,
     .name = "model.diffusion_model.y_embedder.layer_pool.weight",
     .with = {"model.diffusion_model.modulation_cores.adaln_img.weight"}},
};
inline constexpr VersionMarker kLingbotVideoMarkers[] = {
    {.order = 350, .scope = MarkerScope::contains, .name = "model.diffusion_model.patch_embedder.weight"},
};
inline constexpr VersionMarker kSvdMarkers[] = {
    {.order = 360,
     .scope = MarkerScope::contains,
     .name = "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"},
};

// Rows in value order; the last row (VERSION_COUNT) answers for versions that are unknown or unset.
// A row names only what differs from the defaults of the records above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr std::array<ModelVersionTraits, VERSION_COUNT + 1> make_version_rows() {
    using F = ModelFamily;
    using N = NetworkKind;
    using D = DiffusionNames;
    using P = ModulePrefixes;
    using T = TextEncoderNames;
    using A = AutoencoderNames;
    using AE = AutoencoderKind;
    using KL = KLLayout;
    using DK = DenoiserKind;
    using TC = TimestepConvention;
    using PP = PreviewProjection;
    using CL = ConcatLatent;

    std::array<ModelVersionTraits, VERSION_COUNT + 1> rows{};
    auto with_flux_layout = [](ModelVersionTraits row, FluxLayoutTraits layout) {
        row.flux_layout = layout;
        return row;
    };
    // A row's prompt recipe and markers are given here, so rows derived from another do not inherit
    // them.
    auto set = [&rows](TavrinVersion v, ModelVersionTraits row, PromptRecipe recipe = PromptRecipe::none,
                       std::span<const VersionMarker> markers = {}) {
        row.version = v;
        row.prompt_recipe = recipe;
        row.markers = markers;
        row.name = v < VERSION_COUNT ? model_version_to_str[v] : "Unknown";
        rows[static_cast<size_t>(v)] = row;
    };

    // SD 1.x, SD 2.x and SDXL UNets: CLIP conditioners, the KL autoencoder, discrete-time denoisers.
    const ModelVersionTraits sd1 = {
        .family = F::sd1,
        .core = {"unet", "SD 1.x/2.x/SDXL UNet"},
        .network = N::sd_unet,
        .unet_preset = UNetPreset::sd1,
        .clip_text = ClipText::vit_l,
        .diffusion_names = D::sd1_unet,
        .module_prefixes = P::sd_unet,
        .latent_channels = 4,
        .diffusion_down_factor = 8,
        .autoencoder = {.kl = KL::quant4, .kl_scale = 0.18215f},
        .sampling = {.method = EULER_A_SAMPLE_METHOD, .ays = AysLevels::sd15},
        .video = {.animatediff_base = true},
        .preview = {PP::sd1},
    };
    set(VERSION_SD1, sd1);
    ModelVersionTraits r = sd1;
    r.image.concat = CL::inpaint;
    set(VERSION_SD1_INPAINT, r);
    r = sd1;
    r.image.concat = CL::instruct;
    r.autoencoder.raw_mean = true;
    set(VERSION_SD1_PIX2PIX, r);
    r = sd1;
    r.unet = UNetLayout::tiny;
    r.video.animatediff_base = false;
    set(VERSION_SD1_TINY_UNET, r);

    ModelVersionTraits sd2 = sd1;
    sd2.video.animatediff_base = false;
    sd2.family = F::sd2;
    sd2.unet_preset = UNetPreset::sd2;
    sd2.clip_text = ClipText::vit_h;
    sd2.sampling.denoiser = DK::sd2_v_probe;
    sd2.sampling.ays = AysLevels::sd15_not_designed;
    set(VERSION_SD2, sd2);
    r = sd2;
    r.image.concat = CL::inpaint;
    set(VERSION_SD2_INPAINT, r);
    r = sd2;
    r.unet = UNetLayout::tiny;
    set(VERSION_SD2_TINY_UNET, r);

    r = sd1;
    r.unet = UNetLayout::sdxs_512_ds;
    r.autoencoder.tiny_by_default = true;
    set(VERSION_SDXS_512_DS, r);
    r = sd2;
    r.unet = UNetLayout::sdxs_09;
    r.autoencoder.tiny_by_default = true;
    set(VERSION_SDXS_09, r);

    ModelVersionTraits sdxl = sd1;
    sdxl.video.animatediff_base = false;
    sdxl.family = F::sdxl;
    sdxl.unet_preset = UNetPreset::sdxl;
    sdxl.clip_text = ClipText::vit_l_big_g;
    sdxl.diffusion_names = D::sdxl_unet;
    sdxl.autoencoder.kl_scale = 0.13025f;
    sdxl.autoencoder.sdxl_conv_scale = true;
    sdxl.sampling.shifted_timestep = true;
    sdxl.image.empty_negative_zeros = true;
    sdxl.sampling.denoiser = DK::sdxl_marker;
    sdxl.sampling.ays = AysLevels::sdxl;
    sdxl.preview = {PP::sdxl};
    set(VERSION_SDXL, sdxl);
    r = sdxl;
    r.image.concat = CL::inpaint;
    set(VERSION_SDXL_INPAINT, r);
    r = sdxl;
    r.image.concat = CL::instruct;
    set(VERSION_SDXL_PIX2PIX, r);
    r = sdxl;
    r.unet = UNetLayout::sdxl_vega;
    set(VERSION_SDXL_VEGA, r);
    r = sdxl;
    r.unet = UNetLayout::sdxl_ssd1b;
    set(VERSION_SDXL_SSD1B, r);

    set(VERSION_SVD,
        {
            .family = F::svd,
            .core = {"unet", "SD 1.x/2.x/SDXL UNet"},
            .network = N::video_unet,
            .unet_preset = UNetPreset::svd,
            .diffusion_names = D::svd_unet,
            .latent_channels = 4,
            .diffusion_down_factor = 8,
            .autoencoder = {.kl = KL::quant4},
            .sampling = {.method = EULER_A_SAMPLE_METHOD, .ays = AysLevels::svd},
            .video = {.only = true, .conditioning = VideoConditioning::svd_unbuilt},
            .ignored_weights = kSvdIgnored,
        },
        PromptRecipe::none, kSvdMarkers);

    set(VERSION_SD3,
        {
            .family = F::sd3,
            .core = {"sd3_mmdit", "SD3 MMDiT"},
            .diffusion_names = D::sd3,
            .latent_channels = 16,
            .autoencoder = {.kl_scale = 1.5305f, .kl_shift = 0.0609f},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f)},
            .preview = {PP::sd3},
        },
        PromptRecipe::none, kSd3Markers);

    // Flux and its variants: the Flux autoencoder, the Flux flow denoiser.
    const ModelVersionTraits flux = {
        .family = F::flux,
        .core = {"flux", "Flux"},
        .diffusion_names = D::flux,
        .module_prefixes = P::flux,
        .latent_channels = 16,
        .autoencoder = {.kl_scale = 0.3611f, .kl_shift = 0.1159f},
        .sampling = {.denoiser = DK::flux_flow, .flow_shift = {1.0f, 1.15f}, .scheduler = FLUX_SCHEDULER},
        .image = {.ref_preset = "flux_kontext"},
        .preview = {PP::flux},
    };
    r = flux;
    r.image.reference_edit = true;
    set(VERSION_FLUX, with_flux_layout(r, kFluxLayout));
    r = flux;
    r.image.concat = CL::flux_fill;
    set(VERSION_FLUX_FILL, with_flux_layout(r, kFluxFillLayout));
    r = flux;
    r.image.concat = CL::control;
    set(VERSION_FLUX_CONTROL, with_flux_layout(r, kFluxControlLayout));
    r = flux;
    r.image.concat = CL::flex2;
    set(VERSION_FLEX_2, with_flux_layout(r, kFlex2Layout));
    r = flux;
    r.latent_channels = 3;
    r.pixel_space = true;
    r.autoencoder.kind = AE::pixel_space;
    r.autoencoder.scale_factor = 1;
    set(VERSION_CHROMA_RADIANCE, with_flux_layout(r, kChromaRadianceLayout), PromptRecipe::none,
        kChromaRadianceMarkers);

    // Wan 2.x: the Wan autoencoders, plain flow, videos of 4k + 1 frames.
    const ModelVersionTraits wan = {
        .family = F::wan,
        .core = {"wan", "Wan"},
        .diffusion_names = D::wan,
        .autoencoder_names = A::wan,
        .latent_channels = 16,
        .diffusion_down_factor = 2,
        .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video, .tiny_frames_first = true},
        .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(5.0f)},
        .video = {.only = true,
                  .frames = FrameRule::wan,
                  .conditioning = VideoConditioning::wan,
                  .start_resize = StartFrameResize::lanczos_stretch},
        .preview = {PP::wan_qwen, PP::wan22},
    };
    set(VERSION_WAN2, wan);
    r = wan;
    r.wan_rows = WanTableRows::wan22_i2v;
    set(VERSION_WAN2_2_I2V, r);
    r = wan;
    r.wan_rows = WanTableRows::wan22_ti2v;
    r.latent_channels = 48;
    r.autoencoder.scale_factor = 16;
    // diffusers stores the residual Wan 2.2 autoencoder in the nested block layout.
    r.autoencoder_names = A::wan_nested;
    r.sampling.frame_timesteps = FrameTimesteps::per_frame_kept_first;
    r.sampling.clean_kept_input = true;
    set(VERSION_WAN2_2_TI2V, r);
    r = wan;
    r.sampling.frame_timesteps = FrameTimesteps::per_frame;
    r.video.fps = {16, "Wan2.2 S2V", true};
    r.video.speech = true;
    r.wan_rows = WanTableRows::wan22_s2v;
    set(VERSION_WAN2_2_S2V, r);

    set(VERSION_LINGBOT_VIDEO,
        {
            .family = F::lingbot_video,
            .core = {"lingbot_video", "LingBot Video"},
            .autoencoder_names = A::wan,
            .latent_channels = 16,
            .diffusion_down_factor = 2,
            .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f), .clean_kept_input = true},
            .video = {.only = true, .frames = FrameRule::wan, .conditioning = VideoConditioning::lingbot},
            .preview = {PP::wan_qwen},
        },
        PromptRecipe::lingbot_video, kLingbotVideoMarkers);

    // Qwen Image: the Wan autoencoder, references at multiples of 32 and, as the published edit
    // pipelines encode them, at an area of 1024 x 1024 whatever the output's size.
    const ModelVersionTraits qwen = {
        .family = F::qwen_image,
        .core = {"qwen_image", "Qwen-Image"},
        .autoencoder_names = A::wan,
        .latent_channels = 16,
        .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video},
        .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f)},
        .image = {.reference_edit = true, .ref_preset = "qwen", .ref_multiple = 32, .ref_sizing = RefSizing::megapixel},
        .preview = {PP::wan_qwen},
    };
    set(VERSION_QWEN_IMAGE, qwen, PromptRecipe::qwen_image, kQwenImageMarkers);
    r = qwen;
    r.image_channels = 4;
    r.image.ref_preset = "qwen_layered";
    r.image.ref_sizing = RefSizing::area;
    r.image.layered = true;
    set(VERSION_QWEN_IMAGE_LAYERED, r, PromptRecipe::qwen_image_layered, kQwenImageLayeredMarkers);
    r = qwen;
    r.core = {"qwen_image_2_1", "Qwen-Image 2.1"};
    r.text_encoder_names = T::qwen3_vl_vision;
    r.autoencoder_names = A::wan_nested;
    r.latent_channels = 64;
    r.diffusion_down_factor = 2;
    r.image_channels = 4;
    r.autoencoder.scale_factor = 16;
    r.autoencoder.tiny = AE::tiny_image;
    r.autoencoder.tiny_patched_pixels = true;
    r.sampling.scheduler = FLUX_SCHEDULER;
    r.sampling.flux_shift = kFluxShiftQwenImage21;
    r.image.reference_edit = false;
    r.image.ref_sizing = RefSizing::target_area;
    r.image.keeps_resized_refs = true;
    r.image.media_head = MediaHeadRows::qwen_image_2_1;
    r.preview = {PP::wan_qwen, PP::qwen_image_2_1};
    set(VERSION_QWEN_IMAGE_2_1, r, PromptRecipe::qwen_image_2_1, kQwenImage21Markers);

    set(VERSION_HUNYUAN_VIDEO,
        {
            .family = F::hunyuan_video,
            .core = {"hunyuan_video", "Hunyuan Video"},
            .diffusion_names = D::hunyuan_video,
            .autoencoder_names = A::as_stored,
            .latent_channels = 32,
            .autoencoder =
                {.kind = AE::hunyuan_video, .tiny = AE::tiny_video, .scale_factor = 16, .tiny_frames_first = true},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(7.0f)},
            .video = {.only = true, .frames = FrameRule::wan, .conditioning = VideoConditioning::hunyuan},
        },
        PromptRecipe::hunyuan_video, kHunyuanVideoMarkers);

    set(VERSION_ANIMA,
        {
            .family = F::anima,
            .core = {"anima", "Anima"},
            .diffusion_names = D::anima,
            .autoencoder_names = A::wan,
            .latent_channels = 16,
            .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f), .timesteps = TC::unit},
            .image = {.ref_preset = "cosmos_reference"},
            .preview = {PP::wan_qwen},
        },
        PromptRecipe::none, kAnimaMarkers);

    // Flux.2 and the families on the FLUX.2 autoencoder (128 channels patched 2x2 at 1/16).
    const ModelVersionTraits flux2 = {
        .family = F::flux2,
        .core = {"flux", "Flux"},
        .diffusion_names = D::flux,
        .latent_channels = 128,
        .autoencoder = {.scale_factor = 16, .kl = KL::flux2},
        .sampling = {.denoiser = DK::flux_flow, .flow_shift = {1.0f, 1.15f}, .scheduler = FLUX2_SCHEDULER},
        .image = {.reference_edit = true, .ref_preset = "flux2"},
        .preview = {PP::patch2},
    };
    ModelVersionTraits flux2_mistral = flux2;
    flux2_mistral.llm_rotary_rows = LLMRotaryRows::adjacent_pairs;
    flux2_mistral.diffusers_pipeline = "Flux2Pipeline";
    set(VERSION_FLUX2, with_flux_layout(flux2_mistral, kFlux2Layout), PromptRecipe::flux2);
    ModelVersionTraits flux2_klein = flux2;
    flux2_klein.diffusers_pipeline = "Flux2KleinPipeline";
    set(VERSION_FLUX2_KLEIN, with_flux_layout(flux2_klein, kFlux2Layout), PromptRecipe::flux2_klein);

    set(VERSION_LTXAV,
        {
            .family = F::ltxav,
            .core = {"ltxav", "LTX audio-video"},
            .latent_channels = 128,
            .autoencoder =
                {.kind = AE::ltx_video, .tiny = AE::tiny_video, .scale_factor = 32, .tiny_frames_first = true},
            .sampling = {.denoiser = DK::flux_flow,
                         .flow_shift = flow_shift(2.37f),
                         .sd3_flow = DK::ltxav_flow,
                         .frame_timesteps = FrameTimesteps::per_token,
                         .clean_kept_input = true,
                         .scheduler = LTX2_SCHEDULER},
            .video = {.only = true,
                      .frames = FrameRule::ltx,
                      .seq_len_counts_frames = true,
                      .conditioning = VideoConditioning::ltxav,
                      .latent_upscale = true},
            .preview = {PP::ltxav},
        },
        PromptRecipe::none, kLtxavMarkers);

    set(VERSION_MINIMAX_H3,
        {
            .family = F::minimax_h3,
            .core = {"minimax_h3", "MiniMax-H3"},
            .diffusion_names = D::minimax_h3,
            .text_encoder_names = T::qwen3_vl_vision,
            .autoencoder_names = A::as_stored,
            .lora_ff_halves_swapped = true,
            .latent_channels = 24,
            .diffusion_down_factor = 2,
            .autoencoder = {.kind = AE::minimax_video,
                            .tiny = AE::tiny_video,
                            .scale_factor = 16,
                            .tiny_frames_first = true,
                            .audio = AudioAutoencoder::minimax_h3},
            .sampling = {.denoiser = DK::h3_av_flow, .flow_shift = flow_shift(12.0f), .sd3_flow = DK::h3_av_flow},
            .video = {.only = true,
                      .frames = FrameRule::minimax,
                      .seq_len_counts_frames = true,
                      .fps = {24, "MiniMax-H3", false},
                      .conditioning = VideoConditioning::minimax_h3},
            .preview = {PP::minimax_h3},
        },
        PromptRecipe::minimax_h3, kMinimaxH3Markers);

    set(VERSION_HIDREAM_O1,
        {
            .family = F::hidream_o1,
            .core = {"hidream_o1", "HiDream O1"},
            .latent_channels = 3,
            .diffusion_down_factor = 32,  // one token per 32 x 32 pixels
            .pixel_space = true,
            .autoencoder = {.kind = AE::pixel_space, .scale_factor = 1},
            .sampling = {.denoiser = DK::flow,
                         .flow_shift = flow_shift(3.0f),
                         .timesteps = TC::unit_reversed,
                         .eta = 8.0f,
                         .noise_scaled_by_eta = true},
            .image = {.ref_preset = "hidream_o1", .encodes_refs = false},
            .ignored_weights = kHiDreamO1Ignored,
        },
        PromptRecipe::none, kHidreamO1Markers);

    // Z-Image and Boogu: the Flux autoencoder, the omni reference preset.
    const ModelVersionTraits z_image = {
        .family = F::z_image,
        .core = {"z_image", "Z-Image"},
        .diffusion_names = D::lumina2,
        .latent_channels = 16,
        .autoencoder = {.kl_scale = 0.3611f, .kl_shift = 0.1159f},
        .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f), .timesteps = TC::reversed},
        .image = {.reference_edit = true, .ref_preset = "z_image_omni"},
        .preview = {PP::flux},
    };
    set(VERSION_Z_IMAGE, z_image, PromptRecipe::z_image, kZImageMarkers);
    r = z_image;
    r.family = F::boogu_image;
    r.core = {"boogu_image", "Boogu Image"};
    r.diffusion_names = D::none;
    r.text_encoder_names = T::qwen3_vl_vision;
    r.sampling.flow_shift = flow_shift(3.16f);
    r.sampling.timesteps = TC::unit;
    set(VERSION_BOOGU_IMAGE, r, PromptRecipe::boogu_image, kBooguImageMarkers);

    r = flux;
    r.family = F::ovis_image;
    r.ignored_weights = kOvisImageIgnored;
    set(VERSION_OVIS_IMAGE, with_flux_layout(r, kOvisImageLayout), PromptRecipe::ovis_image, kOvisImageMarkers);

    // ERNIE-Image and Lens: the FLUX.2 autoencoder.
    r = flux2;
    r.family = F::ernie_image;
    r.core = {"ernie_image", "ERNIE-Image"};
    r.diffusion_names = D::none;
    r.sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(4.0f)};
    r.image = {};
    r.ignored_weights = kErnieImageIgnored;
    r.autoencoder.flux2_bn_eps = 1e-5f;  // ErnieImagePipeline decodes with the trained value
    r.llm_rotary_rows = LLMRotaryRows::halves;
    set(VERSION_ERNIE_IMAGE, r, PromptRecipe::ernie_image, kErnieImageMarkers);
    r.llm_rotary_rows = LLMRotaryRows::as_stored;
    r.autoencoder.flux2_bn_eps = 1e-4f;
    r.family = F::lens;
    r.core = {"lens", "Lens"};
    r.sampling = {.denoiser = DK::flux_flow, .flow_shift = flow_shift(1.83f)};
    r.ignored_weights = kLensIgnored;
    set(VERSION_LENS, r, PromptRecipe::lens, kLensMarkers);

    set(VERSION_MINIT2I,
        {
            .family = F::minit2i,
            .core = {"minit2i", "MiniT2I"},
            .latent_channels = 3,
            .pixel_space = true,
            .autoencoder = {.kind = AE::pixel_space, .scale_factor = 1, .bypassed = true},
            .sampling = {.denoiser = DK::minit2i_flow},
            .image = {.negative = NegativeCondition::minit2i},
        },
        PromptRecipe::none, kMinit2iMarkers);

    r = flux;
    r.family = F::longcat_image;
    r.module_prefixes = P::other;
    r.sampling = {.denoiser = DK::flux_flow, .flow_shift = flow_shift(3.0f)};
    r.image = {.reference_edit = true, .ref_preset = "longcat"};
    set(VERSION_LONGCAT_IMAGE, with_flux_layout(r, kLongcatImageLayout), PromptRecipe::longcat_image);

    set(VERSION_PID,
        {
            .family = F::pid,
            .core = {"pid", "PiD"},
            .latent_channels = 3,
            .pixel_space = true,
            .autoencoder = {.bypassed = true, .format_override = true},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(1.5f), .method = LCM_SAMPLE_METHOD},
            .image = {.resizes_refs = false, .requires_ref = true},
        },
        PromptRecipe::pid, kPidMarkers);

    r = flux2;
    r.family = F::ideogram4;
    r.core = {"ideogram4", "Ideogram 4"};
    r.diffusion_names = D::ideogram4;
    r.sampling = {.denoiser = DK::flow,
                  .flow_shift = flow_shift(1.0f),
                  .timesteps = TC::reversed,
                  .scheduler = LOGIT_NORMAL_SCHEDULER};
    r.autoencoder.flux2_stats_token_order = true;
    r.image = {.negative = NegativeCondition::ideogram4};
    r.ignored_weights = kIdeogram4Ignored;
    set(VERSION_IDEOGRAM4, r, PromptRecipe::ideogram4, kIdeogram4Markers);

    r = flux2;
    r.family = F::sefi_image;
    r.latent_channels = 144;
    r.sampling = {.denoiser = DK::sefi_flow};
    r.image = {.ref_preset = "flux2"};
    set(VERSION_SEFI_IMAGE, with_flux_layout(r, kSefiImageLayout), PromptRecipe::sefi_image, kSefiImageMarkers);

    set(VERSION_KREA2,
        {
            .family = F::krea2,
            .core = {"krea2", "Krea2"},
            .diffusion_names = D::krea2,
            .text_encoder_names = T::qwen3_vl_vision,
            .autoencoder_names = A::wan,
            .latent_channels = 16,
            .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video},
            .sampling = {.denoiser = DK::flux_flow, .flow_shift = flow_shift(1.15f)},
            .image = {.ref_preset = "krea2_pellam_edit", .ref_timestep_zero = true},
            .preview = {PP::wan_qwen},
        },
        PromptRecipe::krea2, kKrea2Markers);

    set(VERSION_MAGE_FLOW,
        {
            .family = F::mage_flow,
            .core = {"mage_flow", "Mage Flow"},
            .text_encoder_names = T::qwen3_vl_vision,
            .autoencoder_names = A::as_stored,
            .latent_channels = 128,
            .autoencoder = {.kind = AE::mage, .scale_factor = 16},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(6.0f)},
            .image = {.reference_edit = true, .ref_preset = "mage_flow"},
        },
        PromptRecipe::mage_flow, kMageFlowMarkers);

    set(VERSION_SENSENOVA_U1_5,
        {
            .family = F::sensenova_u1_5,
            .core = {"sensenova_u1_5", "SenseNova U1.5"},
            .latent_channels = 3,
            .diffusion_down_factor = 32,
            .pixel_space = true,
            .autoencoder = {.kind = AE::pixel_space, .scale_factor = 1},
            .sampling = {.denoiser = DK::sensenova_flow, .flow_shift = flow_shift(3.0f)},
            .image = {.negative = NegativeCondition::sensenova_u1},
        },
        PromptRecipe::none, kSensenovaU15Markers);

    r = flux2;
    r.family = F::llada_image;
    r.core = {"llada_image", "LLaDA-Image"};
    r.diffusion_names = D::llada_image;
    r.sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(1.0f), .scheduler = LLADA_IMAGE_SCHEDULER};
    r.image = {.ref_preset = "llada_image", .negative = NegativeCondition::prompt_without_references};
    set(VERSION_LLADA_IMAGE, r, PromptRecipe::none, kLladaImageMarkers);

    set(VERSION_ESRGAN, {
                            .family = F::esrgan,
                            .core = {"unet", "SD 1.x/2.x/SDXL UNet"},
                            .network = N::upscaler,
                            .latent_channels = 4,
                            .diffusion_down_factor = 8,
                            .autoencoder = {.kl = KL::quant4},
                            .sampling = {.method = EULER_A_SAMPLE_METHOD},
                        });

    set(VERSION_PIXART,
        {
            .family = F::pixart,
            .core = {"pixart", "PixArt"},
            .diffusion_names = D::pixart,
            .latent_channels = 4,
            .diffusion_down_factor = 2,
            .autoencoder = {.kl = KL::quant4, .kl_scale = 0.13025f, .kl_scale_arg = true},
            .sampling = {.betas = BetaSchedule::linear},
        },
        PromptRecipe::none, kPixartMarkers);

    set(VERSION_MING_IMAGE,
        {
            .family = F::ming_image,
            .core = {"ming_image", "Ming-Image"},
            .diffusion_names = D::ming_image,
            .text_encoder_names = T::ming_image,
            .autoencoder_names = A::wan,
            .latent_channels = 16,
            .diffusion_down_factor = 2,
            .image_channels = 4,
            .autoencoder = {.kind = AE::wan, .tiny = AE::tiny_video, .uniform_scale = 8.0064f},
            .sampling = {.denoiser = DK::ming_flow, .sd3_flow = DK::ming_flow, .timesteps = TC::reversed},
            .image = {.negative = NegativeCondition::zeros},
            .preview = {PP::wan_qwen},
            .ignored_weights = kMingImageIgnored,
        },
        PromptRecipe::none, kMingImageMarkers);

    set(VERSION_Z_IMAGE_L2P,
        {
            .family = F::z_image,
            .core = {"z_image", "Z-Image"},
            .diffusion_names = D::lumina2,
            .latent_channels = 3,
            .diffusion_down_factor = 16,
            .pixel_space = true,
            .autoencoder = {.kind = AE::pixel_space, .scale_factor = 1},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(3.0f), .timesteps = TC::reversed},
        },
        PromptRecipe::z_image, kZImageL2pMarkers);

    set(VERSION_IRIS_3B,
        {
            .family = F::iris,
            .core = {"iris", "Iris"},
            .latent_channels = 3,
            .diffusion_down_factor = 16,
            .pixel_space = true,
            .autoencoder = {.kind = AE::pixel_space, .scale_factor = 1, .bypassed = true},
            .sampling = {.denoiser = DK::flow, .flow_shift = flow_shift(4.0f)},
        },
        PromptRecipe::iris, kIris3bMarkers);

    r = flux2;
    r.family = F::flux3;
    r.core = {"flux3", "Flux.3"};
    r.diffusion_names = D::flux3;
    r.sampling = {.denoiser = DK::flux3_flow, .flow_shift = flow_shift(6.93f)};
    r.image = {.ref_preset = "flux2"};
    set(VERSION_FLUX3_IMAGE_KLEIN, r, PromptRecipe::flux3, kFlux3ImageKleinMarkers);

    r = flux2;
    r.family = F::moss_image;
    r.core = {"moss_image", "MOSS-Image"};
    r.diffusion_names = D::moss_image;
    r.text_encoder_names = T::moss_image;
    r.sampling = {.denoiser = DK::moss_flow,
                  .flow_shift = flow_shift(5.0f),
                  .sd3_flow = DK::moss_flow,
                  .negative_skip_layer = 22};
    r.image = {.ref_sizing = RefSizing::longest_side,
               .mask = MaskPreparation::moss,
               .media_head = MediaHeadRows::moss,
               .pipeline_diagnostics = true};
    set(VERSION_MOSS_IMAGE, r, PromptRecipe::moss_image, kMossImageMarkers);

    set(VERSION_COUNT, {
                           .network = N::none,
                           .latent_channels = 4,
                           .diffusion_down_factor = 8,
                           .autoencoder = {.kl = KL::quant4},
                           .sampling = {.method = EULER_A_SAMPLE_METHOD},
                       });
    return rows;
}
#pragma GCC diagnostic pop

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

constexpr bool same_text(const char* a, const char* b) {
    return std::string_view(a) == std::string_view(b);
}
// A core family key is a lower-case identifier (the name its row file registers under).
constexpr bool core_family_key_valid(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}
// Every known row names a core family by a valid key, and rows naming one key give it one name.
constexpr bool core_families_consistent() {
    for (const ModelVersionTraits& a : kVersionRows) {
        if (!a.known()) {
            continue;
        }
        if (!core_family_key_valid(a.core.key) || a.core.name == nullptr || a.core.name[0] == '\0') {
            return false;
        }
        for (const ModelVersionTraits& b : kVersionRows) {
            if (b.known() && same_text(a.core.key, b.core.key) && !same_text(a.core.name, b.core.name)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(core_families_consistent(), "each core family has one key and one display name");

// Every marker names a weight and a number no other marker of the table has.
constexpr bool version_markers_ordered() {
    for (size_t i = 0; i < kVersionRows.size(); ++i) {
        for (size_t k = 0; k < kVersionRows[i].markers.size(); ++k) {
            const VersionMarker& x = kVersionRows[i].markers[k];
            if (x.name == nullptr || x.name[0] == '\0') {
                return false;
            }
            for (size_t j = 0; j < kVersionRows.size(); ++j) {
                for (size_t l = 0; l < kVersionRows[j].markers.size(); ++l) {
                    if ((i != j || k != l) && x.order == kVersionRows[j].markers[l].order) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
static_assert(version_markers_ordered(), "each version marker has a weight name and an order of its own");

// Rows added at run time for versions the enumeration does not name (a family that exists as a
// row only, as in tests); their values follow VERSION_COUNT.
struct AddedRows {
    static constexpr int kCapacity = 4;
    std::array<ModelVersionTraits, kCapacity> rows{};
    std::atomic<int> count{0};
    std::mutex mutex;  // serialises writers; readers see rows published through `count`
};
inline AddedRows added_rows;

}  // namespace tavrin::detail

// The row of a version; a value without a row of its own gets the row of VERSION_COUNT (unknown).
inline const ModelVersionTraits& version_traits(int version) {
    if (version >= 0 && version < VERSION_COUNT) {
        return tavrin::detail::kVersionRows[static_cast<size_t>(version)];
    }
    const int added = version - (VERSION_COUNT + 1);
    if (added >= 0 && added < tavrin::detail::added_rows.count.load(std::memory_order_acquire)) {
        return tavrin::detail::added_rows.rows[static_cast<size_t>(added)];
    }
    return tavrin::detail::kVersionRows[VERSION_COUNT];
}

// The version whose row names a diffusers pipeline class; VERSION_COUNT for none.
inline TavrinVersion version_of_diffusers_pipeline(std::string_view pipeline) {
    for (const ModelVersionTraits& row : tavrin::detail::kVersionRows) {
        if (row.diffusers_pipeline != nullptr && pipeline == row.diffusers_pipeline) {
            return row.version;
        }
    }
    return VERSION_COUNT;
}

// True for a version with a row of its own (not unknown or unset).
inline bool version_known(int version) {
    return version_traits(version).known();
}

// Adds a row for a new version value and returns the value (its `version` and, when null, its
// `name` are filled in); VERSION_COUNT when the row is unknown or no value is left.
inline TavrinVersion add_version_row(ModelVersionTraits row) {
    tavrin::detail::AddedRows& added = tavrin::detail::added_rows;
    std::lock_guard<std::mutex> lock(added.mutex);
    const int n = added.count.load(std::memory_order_relaxed);
    if (!row.known() || n >= tavrin::detail::AddedRows::kCapacity) {
        return VERSION_COUNT;
    }
    row.version = static_cast<TavrinVersion>(VERSION_COUNT + 1 + n);
    if (row.name == nullptr) {
        row.name = "Added version";
    }
    added.rows[static_cast<size_t>(n)] = row;
    added.count.store(n + 1, std::memory_order_release);
    return row.version;
}

// The row of a known version whose core family key is `key` (the built-in rows, then the added
// ones); null when no row names it.
inline const ModelVersionTraits* row_of_core_family(std::string_view key) {
    const int last = VERSION_COUNT + 1 + tavrin::detail::added_rows.count.load(std::memory_order_acquire);
    for (int v = 0; v < last; ++v) {
        const ModelVersionTraits& row = version_traits(v);
        if (row.known() && key == row.core.key) {
            return &row;
        }
    }
    return nullptr;
}

// The display name of a version's row ("Unknown" for a version without one).
inline const char* version_name(int version) {
    return version_traits(version).name;
}

// The autoencoder formats of the context record ("flux", "sd3", "flux2", "wan") as the versions
// whose autoencoder they name, for versions that take the format from the context.
inline TavrinVersion autoencoder_format_version(int format) {
    constexpr TavrinVersion kFormats[] = {VERSION_FLUX, VERSION_SD3, VERSION_FLUX2, VERSION_WAN2};
    return format >= 0 && format < static_cast<int>(std::size(kFormats)) ? kFormats[format] : VERSION_COUNT;
}

// The version whose weight names upscaler files are converted with.
inline constexpr TavrinVersion kUpscalerVersion = VERSION_ESRGAN;
