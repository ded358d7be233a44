// The engine's C interface. Front ends (the parameter layer and the HTTP server) reach the engine
// only through this header: plain records, enumerations with name tables, and process-wide
// callbacks. It grows with the engine; what is here now is what the core needs.
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TAVRIN_LOG_DEBUG = 0,
    TAVRIN_LOG_VERBOSE = 1,
    TAVRIN_LOG_INFO = 2,
    TAVRIN_LOG_WARN = 3,
    TAVRIN_LOG_ERROR = 4,
} tavrin_log_level_t;

typedef enum {
    PREVIEW_NONE = 0,
    PREVIEW_PROJ = 1,
    PREVIEW_TAE = 2,
    PREVIEW_VAE = 3,
    PREVIEW_COUNT,
} preview_t;

// Weight types. 0 to 41 are ggml's own type codes with the same numbers (the gaps are codes
// ggml retired); 42 to 44 are this program's own types, which ggml never sees.
// TAVRIN_TYPE_COUNT (45) means "no type chosen". (Inside, tensors carry ggml type codes, where 45
// is the storage type i4 and 46 means "no type": see docs/model_io.md.)
typedef enum {
    TAVRIN_TYPE_F32 = 0,
    TAVRIN_TYPE_F16 = 1,
    TAVRIN_TYPE_Q4_0 = 2,
    TAVRIN_TYPE_Q4_1 = 3,
    TAVRIN_TYPE_Q5_0 = 6,
    TAVRIN_TYPE_Q5_1 = 7,
    TAVRIN_TYPE_Q8_0 = 8,
    TAVRIN_TYPE_Q8_1 = 9,
    TAVRIN_TYPE_Q2_K = 10,
    TAVRIN_TYPE_Q3_K = 11,
    TAVRIN_TYPE_Q4_K = 12,
    TAVRIN_TYPE_Q5_K = 13,
    TAVRIN_TYPE_Q6_K = 14,
    TAVRIN_TYPE_Q8_K = 15,
    TAVRIN_TYPE_IQ2_XXS = 16,
    TAVRIN_TYPE_IQ2_XS = 17,
    TAVRIN_TYPE_IQ3_XXS = 18,
    TAVRIN_TYPE_IQ1_S = 19,
    TAVRIN_TYPE_IQ4_NL = 20,
    TAVRIN_TYPE_IQ3_S = 21,
    TAVRIN_TYPE_IQ2_S = 22,
    TAVRIN_TYPE_IQ4_XS = 23,
    TAVRIN_TYPE_I8 = 24,
    TAVRIN_TYPE_I16 = 25,
    TAVRIN_TYPE_I32 = 26,
    TAVRIN_TYPE_I64 = 27,
    TAVRIN_TYPE_F64 = 28,
    TAVRIN_TYPE_IQ1_M = 29,
    TAVRIN_TYPE_BF16 = 30,
    TAVRIN_TYPE_TQ1_0 = 34,
    TAVRIN_TYPE_TQ2_0 = 35,
    TAVRIN_TYPE_MXFP4 = 39,
    TAVRIN_TYPE_NVFP4 = 40,
    TAVRIN_TYPE_Q1_0 = 41,
    TAVRIN_TYPE_Q2_0 = 42,
    TAVRIN_TYPE_F8_E4M3 = 43,
    TAVRIN_TYPE_F8_E5M2 = 44,
    TAVRIN_TYPE_COUNT = 45,
} tavrin_type_t;

// The name of a weight type ("f16", "q8_0", "f8_e4m3", ...); "NONE" for TAVRIN_TYPE_COUNT and
// every value outside the table. Never fails.
const char* tavrin_type_name(tavrin_type_t type);

// Random generators (runtime/rng.h); RNG_TYPE_COUNT means unset.
typedef enum {
    STD_DEFAULT_RNG = 0,
    CUDA_RNG = 1,
    CPU_RNG = 2,
    RNG_TYPE_COUNT = 3,
} rng_type_t;

// Sigma schedulers; SCHEDULER_COUNT means unset (the model's default applies).
typedef enum {
    DISCRETE_SCHEDULER = 0,
    KARRAS_SCHEDULER = 1,
    EXPONENTIAL_SCHEDULER = 2,
    AYS_SCHEDULER = 3,
    GITS_SCHEDULER = 4,
    SGM_UNIFORM_SCHEDULER = 5,
    SIMPLE_SCHEDULER = 6,
    SMOOTHSTEP_SCHEDULER = 7,
    KL_OPTIMAL_SCHEDULER = 8,
    LCM_SCHEDULER = 9,
    BONG_TANGENT_SCHEDULER = 10,
    LTX2_SCHEDULER = 11,
    LOGIT_NORMAL_SCHEDULER = 12,
    FLUX2_SCHEDULER = 13,
    FLUX_SCHEDULER = 14,
    BETA_SCHEDULER = 15,
    LLADA_IMAGE_SCHEDULER = 16,
    SCHEDULER_COUNT = 17,
} scheduler_t;

// Sample methods of the sampler (runtime/sampler.h); SAMPLE_METHOD_COUNT means unset (the
// model's default method applies).
typedef enum {
    EULER_SAMPLE_METHOD = 0,
    EULER_A_SAMPLE_METHOD = 1,
    HEUN_SAMPLE_METHOD = 2,
    DPM2_SAMPLE_METHOD = 3,
    DPMPP2S_A_SAMPLE_METHOD = 4,
    DPMPP2M_SAMPLE_METHOD = 5,
    DPMPP2Mv2_SAMPLE_METHOD = 6,
    IPNDM_SAMPLE_METHOD = 7,
    IPNDM_V_SAMPLE_METHOD = 8,
    LCM_SAMPLE_METHOD = 9,
    DDIM_TRAILING_SAMPLE_METHOD = 10,
    TCD_SAMPLE_METHOD = 11,
    RES_MULTISTEP_SAMPLE_METHOD = 12,
    RES_2S_SAMPLE_METHOD = 13,
    ER_SDE_SAMPLE_METHOD = 14,
    EULER_CFG_PP_SAMPLE_METHOD = 15,
    EULER_A_CFG_PP_SAMPLE_METHOD = 16,
    EULER_GE_SAMPLE_METHOD = 17,
    DPMPP2M_SDE_SAMPLE_METHOD = 18,
    DPMPP2M_SDE_BT_SAMPLE_METHOD = 19,
    LMS_SAMPLE_METHOD = 20,
    SAMPLE_METHOD_COUNT = 21,
} sample_method_t;

// Prediction types; PREDICTION_COUNT means unset (the prediction detected from the model applies).
typedef enum {
    EPS_PRED = 0,
    V_PRED = 1,
    EDM_V_PRED = 2,
    SD3_FLOW_PRED = 3,
    FLUX_FLOW_PRED = 4,
    SEFI_FLOW_PRED = 5,
    MINIT2I_FLOW_PRED = 6,
    SENSENOVA_U1_FLOW_PRED = 7,
    PREDICTION_COUNT = 8,
} prediction_t;

// How request LoRAs are applied: auto picks at_runtime when the weights hold quantised tensors.
typedef enum {
    LORA_APPLY_AUTO = 0,
    LORA_APPLY_IMMEDIATELY = 1,
    LORA_APPLY_AT_RUNTIME = 2,
    LORA_APPLY_MODE_COUNT = 3,
} lora_apply_mode_t;

// How the high-resolution pass enlarges the first result. The keys are display names.
typedef enum {
    TAVRIN_HIRES_UPSCALER_NONE = 0,
    TAVRIN_HIRES_UPSCALER_LATENT = 1,
    TAVRIN_HIRES_UPSCALER_LATENT_NEAREST = 2,
    TAVRIN_HIRES_UPSCALER_LATENT_NEAREST_EXACT = 3,
    TAVRIN_HIRES_UPSCALER_LATENT_ANTIALIASED = 4,
    TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC = 5,
    TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED = 6,
    TAVRIN_HIRES_UPSCALER_LANCZOS = 7,
    TAVRIN_HIRES_UPSCALER_NEAREST = 8,
    TAVRIN_HIRES_UPSCALER_MODEL = 9,
    TAVRIN_HIRES_UPSCALER_COUNT = 10,
} tavrin_hires_upscaler_t;

// Latent format override of the autoencoder; TAVRIN_VAE_FORMAT_COUNT is no format (invalid).
typedef enum {
    TAVRIN_VAE_FORMAT_AUTO = -1,
    TAVRIN_VAE_FORMAT_FLUX = 0,
    TAVRIN_VAE_FORMAT_SD3 = 1,
    TAVRIN_VAE_FORMAT_FLUX2 = 2,
    TAVRIN_VAE_FORMAT_WAN = 3,
    TAVRIN_VAE_FORMAT_COUNT = 4,
} tavrin_vae_format_t;

// Values of the engine's cancel flag.
typedef enum {
    TAVRIN_CANCEL_ALL = 0,            // stop at the next check
    TAVRIN_CANCEL_NEW_LATENTS = 1,    // start no further latent of the batch; finish the rest
    TAVRIN_CANCEL_NOT_REQUESTED = 2,  // no cancellation (stored at the start of each generation)
} tavrin_cancel_mode_t;

// Key names ("std_default", "cuda", "cpu"; "discrete", "karras", ...); "NONE" outside the table.
const char* tavrin_rng_type_name(rng_type_t type);
const char* tavrin_scheduler_name(scheduler_t scheduler);
const char* tavrin_sample_method_name(sample_method_t method);
const char* tavrin_prediction_name(prediction_t prediction);
const char* tavrin_preview_name(preview_t preview);
const char* tavrin_lora_apply_mode_name(lora_apply_mode_t mode);
const char* tavrin_hires_upscaler_name(tavrin_hires_upscaler_t upscaler);
const char* tavrin_vae_format_name(tavrin_vae_format_t format);  // "auto", "flux", ...
// Exact, case-sensitive parsers; the count for an unknown name or a null pointer. "normal" is
// another name of the discrete scheduler.
rng_type_t str_to_rng_type(const char* name);
scheduler_t str_to_scheduler(const char* name);
sample_method_t str_to_sample_method(const char* name);
prediction_t str_to_prediction(const char* name);
preview_t str_to_preview(const char* name);
lora_apply_mode_t str_to_lora_apply_mode(const char* name);
tavrin_hires_upscaler_t str_to_tavrin_hires_upscaler(const char* name);
// "f8_e4m3", "f8_e5m2" or a weight type name of tavrin_type_name; TAVRIN_TYPE_COUNT for any other
// text, the names of retired type codes included.
tavrin_type_t str_to_tavrin_type(const char* name);

// An 8-bit image: row after row, the channel values of a pixel interleaved; the byte of
// pixel (x, y) and channel c is at (y * width + x) * channel + c.
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} tavrin_image_t;

// The number of bytes of a width x height x channel image, computed in size_t. Returns false
// (and leaves *out alone) when the count does not fit in size_t or exceeds max_bytes.
bool tavrin_image_byte_count(uint32_t width, uint32_t height, uint32_t channel, size_t max_bytes, size_t* out);

// Image preprocessing (runtime/preprocessing.cpp). Replaces the colour channels of every pixel by
// an edge map (white on black, or black on white with inverse); an alpha channel (the last of 2 or
// 4 channels) keeps its bytes. The image arrives with a request, so a missing pixel buffer, no
// channels or an impossible size log an error and return false; true once the image has been
// rewritten.
bool preprocess_canny(tavrin_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                      bool inverse);

// Autoencoder tiling settings.
typedef struct {
    bool enabled;  // spatial tiling
    bool temporal_tiling;
    int tile_size_w;  // tile size in image pixels
    int tile_size_h;
    float target_overlap;  // a fraction of the tile size
    // Relative tile sizes, 0 for none: up to 1 a fraction of the dimension, above 1 a target tile
    // count; they override the pixel sizes.
    float rel_size_w;
    float rel_size_h;
    const char* extra_tiling_args;  // key=value list
} tavrin_tiling_params_t;

// Step caches (runtime/sample-cache.h): which one a request uses.
typedef enum {
    TAVRIN_CACHE_DISABLED = 0,
    TAVRIN_CACHE_EASYCACHE = 1,   // DiT models
    TAVRIN_CACHE_UCACHE = 2,      // UNet models
    TAVRIN_CACHE_DBCACHE = 3,     // DiT models
    TAVRIN_CACHE_TAYLORSEER = 4,  // DiT models
    TAVRIN_CACHE_CACHE_DIT = 5,   // dbcache with taylorseer, DiT models
    TAVRIN_CACHE_SPECTRUM = 6,    // UNet and DiT models
} tavrin_cache_mode_t;

// A request's step-cache settings; tavrin_cache_params_init writes the defaults given here.
typedef struct {
    tavrin_cache_mode_t mode;  // disabled
    // easycache and ucache
    float reuse_threshold;        // +inf: the method's own default (0.2 easycache, 1.0 ucache)
    float start_percent;          // 0.15: start of the cached part of the schedule
    float end_percent;            // 0.95: its end
    float error_decay_rate;       // 1.0
    bool use_relative_threshold;  // true
    bool reset_error_on_compute;  // true
    // dbcache, taylorseer, cache-dit
    int32_t Fn_compute_blocks;            // 8
    int32_t Bn_compute_blocks;            // 0
    float residual_diff_threshold;        // 0.08
    int32_t max_warmup_steps;             // 8
    int32_t max_cached_steps;             // -1
    int32_t max_continuous_cached_steps;  // -1
    int32_t taylorseer_n_derivatives;     // 1
    int32_t taylorseer_skip_interval;     // 1
    const char* scm_mask;                 // null: comma-separated step mask
    bool scm_policy_dynamic;              // true
    // spectrum
    float spectrum_w;               // 0.4
    int32_t spectrum_m;             // 3
    float spectrum_lam;             // 1.0
    int32_t spectrum_window_size;   // 2
    float spectrum_flex_window;     // 0.5
    int32_t spectrum_warmup_steps;  // 4
    float spectrum_stop_percent;    // 0.9
} tavrin_cache_params_t;

void tavrin_cache_params_init(tavrin_cache_params_t* params);

// Records of requests and of the context. Conventions: texts are zero-terminated UTF-8 the record
// does not own, and a null text means the same as an empty one; an enumeration's count value means
// unset (the engine chooses); a float of +inf means unset where a field says so; an array is a
// pointer and a count, null and 0 when empty. The generation records are read only during the call
// that receives them; the engine copies every text of the context record it keeps.

// One audio clip: sample_count frames of `channels` interleaved float samples, nominally -1..1.
typedef struct {
    uint32_t sample_rate;
    uint32_t channels;
    uint64_t sample_count;  // samples per channel
    float* data;
} tavrin_audio_t;

// One reference video and its sound track (all zero when it has none).
typedef struct {
    const tavrin_image_t* frames;
    int32_t frame_count;
    int32_t fps;  // below 1, 24 is assumed
    tavrin_audio_t audio;
} tavrin_video_t;

typedef struct {
    bool is_high_noise;  // applies to the high-noise diffusion model instead of the main one
    float multiplier;
    const char* path;
} tavrin_lora_t;

// A textual-inversion embedding of the context: its name in prompts and its file.
typedef struct {
    const char* name;
    const char* path;
} tavrin_embedding_t;

// Model files and engine settings of one context. Defaults: tavrin_ctx_params_init.
typedef struct {
    const char* model_path;  // single-file checkpoint
    const char* clip_l_path;
    const char* clip_g_path;
    const char* clip_vision_path;
    const char* t5xxl_path;
    const char* llm_path;
    const char* llm_vision_path;
    const char* diffusion_model_path;
    const char* high_noise_diffusion_model_path;
    const char* uncond_diffusion_model_path;
    const char* embeddings_connectors_path;
    const char* vae_path;
    const char* audio_vae_path;
    const char* audio_encoder_path;
    const char* taesd_path;
    const char* control_net_path;
    const char* ip_adapter_path;
    const char* motion_module_path;
    const tavrin_embedding_t* embeddings;
    uint32_t embedding_count;
    const char* photo_maker_path;
    const char* pulid_weights_path;
    const char* tensor_type_rules;  // pattern=type list for the loader
    int32_t n_threads;              // below 1: the physical core count
    tavrin_type_t wtype;            // TAVRIN_TYPE_COUNT keeps the stored types
    rng_type_t rng_type;
    rng_type_t sampler_rng_type;  // unset, or equal to rng_type: shares the noise generator
    prediction_t prediction;      // unset keeps the detected prediction
    lora_apply_mode_t lora_apply_mode;
    bool enable_mmap;
    bool flash_attn;             // legacy, honoured only while flash_attn_mode is empty
    bool diffusion_flash_attn;   // legacy, likewise
    bool tae_preview_only;       // the tiny autoencoder serves previews only
    bool diffusion_conv_direct;  // legacy, honoured only while conv_direct_mode is empty
    bool vae_conv_direct;        // legacy, likewise
    bool force_sdxl_vae_conv_scale;
    tavrin_vae_format_t vae_format;
    const char* max_vram;  // GiB budget: one number or a device=GiB list
    bool disable_prefetch;
    bool eager_load;
    const char* backend;         // runtime backend: one backend or a module=backend list
    const char* params_backend;  // weight backend: one backend, disk, or a module=backend list
    const char* split_mode;      // layer or row, or a module=mode list
    bool auto_fit;               // active only while params_backend is empty
    const char* rpc_servers;     // host:port list
    const char* model_args;      // key=value list of model-family arguments
    bool disable_segmented_compute;
    bool batched_cfg;
    float linear_scale;     // 0 keeps the model default, 1 means no scaling
    float attn_scale;       // likewise
    const char* tokenizer;  // tokenizer.json path, or a slot=FILE list
    bool sage_attn;
    int32_t conditioning_cache_size;  // 0 or more
    const char* flash_attn_mode;      // on, off, auto, or a module=mode list
    const char* conv_direct_mode;     // likewise
    const char* cpu_product;          // linear layers on the CPU: int8 (empty: the default), f32 or bf16
} tavrin_ctx_params_t;

// Skip-layer guidance.
typedef struct {
    const int32_t* layers;
    size_t layer_count;
    float layer_start;
    float layer_end;
    float scale;  // 0 disables it
} tavrin_slg_params_t;

typedef struct {
    float txt_cfg;
    float img_cfg;  // not finite: unset
    float distilled_guidance;
    tavrin_slg_params_t slg;
} tavrin_guidance_params_t;

typedef struct {
    tavrin_guidance_params_t guidance;
    scheduler_t scheduler;
    sample_method_t sample_method;
    int32_t sample_steps;
    float eta;  // +inf: the method's default
    int32_t shifted_timestep;
    float* custom_sigmas;
    int32_t custom_sigmas_count;
    float flow_shift;  // +inf: the version's default
    const char* extra_sample_args;
} tavrin_sample_params_t;

typedef struct {
    bool enabled;
    tavrin_hires_upscaler_t upscaler;
    const char* model_path;  // the upscaler model of TAVRIN_HIRES_UPSCALER_MODEL
    float scale;             // used when no target size is given
    int32_t target_width;    // 0: use scale
    int32_t target_height;
    int32_t steps;  // 0: the main step count
    float denoising_strength;
    int32_t upscale_tile_size;
    float* custom_sigmas;
    int32_t custom_sigmas_count;
} tavrin_hires_params_t;

// PhotoMaker.
typedef struct {
    tavrin_image_t* id_images;
    int32_t id_images_count;
    const char* id_embed_path;
    float style_strength;
} tavrin_pm_params_t;

// PuLID.
typedef struct {
    const char* id_embedding_path;
    float id_weight;
} tavrin_pulid_params_t;

// One image request. Defaults: tavrin_img_gen_params_init.
typedef struct {
    const tavrin_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int32_t clip_skip;  // 0 or less: the model default
    tavrin_image_t init_image;
    const tavrin_image_t* ref_images;
    int32_t ref_images_count;
    const char* ref_image_args;
    tavrin_image_t mask_image;
    int32_t width;
    int32_t height;
    tavrin_sample_params_t sample_params;
    float strength;
    int64_t seed;  // negative: random
    int32_t batch_count;
    tavrin_image_t control_image;
    float control_strength;
    tavrin_image_t ip_adapter_image;
    float ip_adapter_strength;
    tavrin_pm_params_t pm_params;
    tavrin_pulid_params_t pulid_params;
    tavrin_tiling_params_t vae_tiling_params;
    tavrin_cache_params_t cache;
    tavrin_hires_params_t hires;
    int32_t qwen_image_layers;  // the output count is layers + 1
    bool circular_x;
    bool circular_y;
    const char* image_preprocess;
} tavrin_img_gen_params_t;

// One video request. Defaults: tavrin_vid_gen_params_init.
typedef struct {
    const tavrin_lora_t* loras;
    uint32_t lora_count;
    const char* prompt;
    const char* negative_prompt;
    int32_t clip_skip;
    tavrin_image_t init_image;
    tavrin_image_t end_image;
    const tavrin_image_t* ref_images;
    int32_t ref_images_count;
    const tavrin_video_t* ref_videos;
    int32_t ref_videos_count;
    const tavrin_audio_t* ref_audios;
    int32_t ref_audios_count;
    const tavrin_image_t* control_frames;
    int32_t control_frames_count;
    int32_t width;
    int32_t height;
    tavrin_sample_params_t sample_params;
    tavrin_sample_params_t high_noise_sample_params;  // sample_steps -1: switch at moe_boundary
    float moe_boundary;
    float strength;
    int64_t seed;
    int32_t video_frames;
    int32_t fps;
    float vace_strength;
    tavrin_tiling_params_t vae_tiling_params;
    tavrin_cache_params_t cache;
    tavrin_hires_params_t hires;
    bool circular_x;
    bool circular_y;
    const char* image_preprocess;
} tavrin_vid_gen_params_t;

// Initialisers: clear the record, then write its defaults (nested records included).
void tavrin_ctx_params_init(tavrin_ctx_params_t* params);
void tavrin_sample_params_init(tavrin_sample_params_t* params);
void tavrin_hires_params_init(tavrin_hires_params_t* params);
void tavrin_img_gen_params_init(tavrin_img_gen_params_t* params);
void tavrin_vid_gen_params_init(tavrin_vid_gen_params_t* params);

// Text dumps for logs, allocated with malloc (the caller frees them with free); null when the
// allocation fails or the record pointer is null.
char* tavrin_ctx_params_to_str(const tavrin_ctx_params_t* params);
char* tavrin_sample_params_to_str(const tavrin_sample_params_t* params);
char* tavrin_img_gen_params_to_str(const tavrin_img_gen_params_t* params);

// The build's version and commit texts.
const char* tavrin_version(void);
const char* tavrin_commit(void);

// How a call into the engine ended. The refusals (1 to 5) ran nothing: the request asks for what
// the engine, the loaded model or this build cannot do, or (busy) the context is taken. The failures
// (6, 7) began the work and did not finish it.
typedef enum {
    TAVRIN_STATUS_OK = 0,
    TAVRIN_STATUS_INVALID_REQUEST = 1,    // a missing or malformed argument, or inputs that do not fit together
    TAVRIN_STATUS_UNSUPPORTED_SIZE = 2,   // a size the engine or the loaded model cannot take
    TAVRIN_STATUS_UNSUPPORTED_MODE = 3,   // a kind of generation the loaded model or this build cannot do
    TAVRIN_STATUS_MISSING_COMPONENT = 4,  // the request needs a model part the context did not load
    TAVRIN_STATUS_BUSY = 5,               // another generation or model update holds the context
    TAVRIN_STATUS_FAILED = 6,             // a computation failed, gave non-finite values or ran out of memory
    TAVRIN_STATUS_CANCELLED = 7,          // tavrin_cancel_generation stopped it
    TAVRIN_STATUS_COUNT,
} tavrin_status_t;

// "ok", "invalid_request", "unsupported_size", "unsupported_mode", "missing_component", "busy",
// "failed", "cancelled"; "NONE" outside the table.
const char* tavrin_status_name(tavrin_status_t status);
// True for the refusals (1 to 5).
bool tavrin_status_is_refusal(tavrin_status_t status);

// The outcome of the last call on the calling thread of new_tavrin_ctx, a generation entry or the
// ControlNet loaders, like errno: the status, and the reason in one line (empty after success). The
// text stays valid until the next such call on the same thread. Each thread sees only its own calls,
// so a front end that runs generations on several threads reads each outcome where it made the call.
tavrin_status_t tavrin_last_status(void);
const char* tavrin_last_error(void);

// The engine context: one loaded model configuration. Front ends hold one handle from start-up to
// shutdown and serialise their calls; a second generation started while one runs is refused at once
// (false, no results) instead of waiting.
typedef struct tavrin_ctx_t tavrin_ctx_t;

// Creates the engine and loads the model configuration; null on any failure (the reasons are in the
// log, the first one in tavrin_last_error).
tavrin_ctx_t* new_tavrin_ctx(const tavrin_ctx_params_t* params);
// Destroys the engine (networks, weights, backends) and frees the handle; null does nothing.
void free_tavrin_ctx(tavrin_ctx_t* ctx);
// Stores the mode in the engine's cancel flag (a value outside the enumeration counts as
// TAVRIN_CANCEL_ALL). Needs no lock: call it from any thread while a generation runs.
void tavrin_cancel_generation(tavrin_ctx_t* ctx, tavrin_cancel_mode_t mode);
// What the loaded model can do; false for a null handle. Videos: the Wan, LingBot and Hunyuan
// Video versions, and SD 1.x with an AnimateDiff motion module.
bool tavrin_ctx_supports_image_generation(const tavrin_ctx_t* ctx);
bool tavrin_ctx_supports_video_generation(const tavrin_ctx_t* ctx);
// Why the loaded model cannot generate images (video false) or videos (video true), in one line; the
// empty text when it can. Valid until the next call on the calling thread.
const char* tavrin_ctx_unsupported_reason(const tavrin_ctx_t* ctx, bool video);
// Hot-loading of a ControlNet; false for a null handle or path, or while a generation runs.
bool tavrin_ctx_load_control_net(tavrin_ctx_t* ctx, const char* path);
bool tavrin_ctx_unload_control_net(tavrin_ctx_t* ctx);
bool tavrin_ctx_has_control_net(const tavrin_ctx_t* ctx);
// Display name of the loaded model version; "Unknown" for a null handle.
const char* tavrin_get_model_version_name(const tavrin_ctx_t* ctx);
// The loaded model's default sample method, and its default scheduler and eta for a method: what a
// request that leaves them unset samples with.
sample_method_t tavrin_get_default_sample_method(const tavrin_ctx_t* ctx);
scheduler_t tavrin_get_default_scheduler(const tavrin_ctx_t* ctx, sample_method_t method);
float tavrin_get_default_eta(const tavrin_ctx_t* ctx, sample_method_t method);
// The multiple every image side is rounded up to (the autoencoder's scale factor times the diffusion
// network's down factor); 0 for a null handle. It reads the model configuration: call it where no
// model update runs at the same time (under the lock that serialises calls into the engine).
int tavrin_get_size_multiple(const tavrin_ctx_t* ctx);
// The size a generation of *width x *height runs at, written back: each side grown to the next
// multiple of the loaded model's size multiple, by the rule generate_image and generate_video align a
// request with (null pointers are skipped; no model leaves the sides). It reads the engine's snapshot,
// so it may be called while a generation runs on another thread.
void tavrin_align_size(const tavrin_ctx_t* ctx, int32_t* width, int32_t* height);

// One reference of externally computed conditioning rows: the reference image file and its name
// (null reads as empty).
typedef struct {
    const char* path;
    const char* name;
} tavrin_media_reference_t;

// Generation entries. Each first clears the outputs it is given (null array, count 0), refuses null
// inputs and a busy engine with false, and on success hands over a malloc'd array of `count` images
// whose pixel buffers are malloc'd too: release them with free_tavrin_images. On false,
// tavrin_last_status and tavrin_last_error say why.
bool generate_image(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params, tavrin_image_t** images, int* count);
// As generate_image, conditioned on rows described by manifest files (the negative may be null); false
// at once for a null or empty positive manifest.
bool generate_image_with_moss_conditioning(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params,
                                           const char* positive_manifest, const char* negative_manifest,
                                           tavrin_image_t** images, int* count);
bool generate_image_with_qwen_learned_conditioning(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params,
                                                   const char* positive_manifest, const char* negative_manifest,
                                                   const tavrin_media_reference_t* references, int reference_count,
                                                   tavrin_image_t** images, int* count);
// Checks the image inputs of a request as generate_image does before any work, without a context: the
// image-preprocessing rules parse and name only images the request has, and a mask has the size of
// its init image. False, with tavrin_last_status and tavrin_last_error saying why, when generate_image
// would refuse them.
bool tavrin_check_img_gen_inputs(const tavrin_img_gen_params_t* params);
// Checks a video request as generate_video does before any work, against the loaded model's version
// and size multiple (safe while a generation runs on another thread): its images, arrays, clips and
// numbers, the frame count and the aligned size, image-preprocessing rules, and a latent upscale the
// model cannot run. Whether the model makes videos at all is tavrin_ctx_unsupported_reason's. False,
// with tavrin_last_status and tavrin_last_error saying why, when generate_video would refuse it.
bool tavrin_check_vid_gen_inputs(const tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* params);
// Frames of one video, an optional audio track (release it with free_tavrin_audio) and the frame rate
// the pipeline used, which may differ from the requested one.
bool generate_video(tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* params, tavrin_image_t** frames, int* frame_count,
                    tavrin_audio_t** audio, int* fps);

// Release results: each non-null pixel buffer of the first `count` images, then the array; the
// samples and the record of an audio track. Null does nothing.
void free_tavrin_images(tavrin_image_t* images, int count);
void free_tavrin_audio(tavrin_audio_t* audio);

// Image upscalers (ESRGAN and MoSR model files), independent of the engine context.
typedef struct upscaler_ctx_t upscaler_ctx_t;

// Loads the model file; n_threads <= 0 uses the physical core count; tile_size <= 0 disables tiling;
// null backend texts read as empty. Null when the file does not load.
upscaler_ctx_t* new_upscaler_ctx(const char* model_path, bool direct, int n_threads, int tile_size, const char* backend,
                                 const char* params_backend);
void free_upscaler_ctx(upscaler_ctx_t* ctx);
// The loaded network's factor; 1 for a null handle.
int get_upscale_factor(const upscaler_ctx_t* ctx);
// The factor a model file would upscale RGB images by, read from its tensor index without loading
// weights; 0 for a file that is not a usable upscaler. Never fails otherwise.
int get_upscaler_model_scale(const char* model_path);
// Upscales one image by the model's own factor (upscale_factor is not used) into a one-image array
// (release it with free_tavrin_images). The input is neither changed nor released.
bool upscale(upscaler_ctx_t* ctx, tavrin_image_t input_image, uint32_t upscale_factor, tavrin_image_t** output,
             int* output_count);

// Process-wide callbacks. Each is a plain setting without a lock: set it before work starts,
// or (the preview callback) while holding the lock that serialises calls into the engine.
typedef void (*tavrin_log_cb_t)(tavrin_log_level_t level, const char* text, void* data);
typedef void (*tavrin_progress_cb_t)(int step, int steps, float time, void* data);
typedef void (*tavrin_preview_cb_t)(int step, int frame_count, tavrin_image_t* frames, bool is_noisy, void* data);

void tavrin_set_log_callback(tavrin_log_cb_t cb, void* data);
void tavrin_set_progress_callback(tavrin_progress_cb_t cb, void* data);
// A preview interval below 1 is stored as 1: previews every n-th step, never a division by zero.
void tavrin_set_preview_callback(tavrin_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                                 void* data);

tavrin_progress_cb_t tavrin_get_progress_callback(void);
void* tavrin_get_progress_callback_data(void);
tavrin_preview_cb_t tavrin_get_preview_callback(void);
void* tavrin_get_preview_callback_data(void);
preview_t tavrin_get_preview_mode(void);
int tavrin_get_preview_interval(void);
bool tavrin_should_preview_denoised(void);
bool tavrin_should_preview_noisy(void);

// Previews are labelled by sampling pass: the sampler begins a pass, the preview handler reads it.
typedef struct {
    int32_t pass_count;
    int32_t pass_id;
} tavrin_preview_info_t;

void tavrin_begin_preview_pass(int pass_id);
tavrin_preview_info_t tavrin_get_preview_info(void);

// The backend-evaluation callback that graph execution hands to ggml's scheduler (ggml's
// ggml_backend_sched_eval_callback: asked with ask = true whether it wants a node, then called
// with ask = false once the node is computed). A plain setting, like the callbacks above.
typedef bool (*tavrin_backend_eval_cb_t)(struct ggml_tensor* t, bool ask, void* data);
void tavrin_set_backend_eval_callback(tavrin_backend_eval_cb_t cb, void* data);
tavrin_backend_eval_cb_t tavrin_get_backend_eval_callback(void);
void* tavrin_get_backend_eval_callback_data(void);

// Importance matrices for quantising weights at load time, held by one process-wide collector.
// While collection is on (it takes the backend-evaluation callback above), every graph adds the
// squares of the activations that enter each matrix product with a diffusion-network or
// text-encoder weight, per weight and input column. Files use the legacy layout (little-endian):
// int32 entry count; per entry int32 name length, the name, int32 call count, int32 value count and
// that many float32 (mean square times call count); then one int32 0.
// load_imatrix adds a file's entries to what is held; false, with nothing added, when the file
// cannot be read or is malformed. save_imatrix writes the entries with full data; false when the
// file cannot be written (an earlier file of that name is then left as it was).
bool load_imatrix(const char* path);
bool save_imatrix(const char* path);
void enable_imatrix_collection(void);
void disable_imatrix_collection(void);

// ggml's own log messages, routed to the log callback as "ggml: <text>" (info, warn and error keep
// their level, everything else becomes verbose). Install with ggml_log_set(tavrin_ggml_log_callback,
// NULL).
void tavrin_ggml_log_callback(enum ggml_log_level level, const char* text, void* user_data);

// The number of physical cores (performance cores on hybrid processors); the engine's default
// thread count.
int32_t tavrin_get_num_physical_cores(void);

// "System Info: \n" followed by the CPU features of the tensor library; built once per process.
const char* tavrin_get_system_info(void);
// The compute devices, one line "name\tdescription\n" each. Copies at most size - 1 characters
// and a terminating zero into buffer (when buffer is not null and size > 0) and returns the full
// length: ask with (NULL, 0), then pass a buffer of length + 1.
size_t tavrin_list_devices(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // TAVRIN_H
