// The family rows this build carries, one file per network family (model_rows_<family>.cpp). Each
// installer fills its family's row (the CoreFamily of its versions' trait rows) and the autoencoder
// kinds it brings in the registry tables of model_builders.cpp; it runs once, while the registry is
// created, so it writes the tables directly and takes no lock.
#pragma once

#include <array>

#include "conditioning/ltxav_text_projection.h"
#include "conditioning/text_encoder_sizes.h"
#include "model/diffusion/lingbot_video.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_builders.h"

namespace tavrin::wav2vec2 {
struct Wav2Vec2Config;
}
namespace tavrin::hunyuan {
class HunyuanVideoRunner;
}
namespace tavrin::hidream_o1 {
struct HiDreamO1Config;
}
namespace tavrin::anima {
struct AnimaConfig;
}
namespace tavrin::iris {
struct IrisConfig;
}

namespace tavrin::model_builders {

using CoreRows = std::array<CoreBuilder, static_cast<size_t>(CoreFamily::count)>;
using AutoencoderRows = std::array<VAEBuilder, static_cast<size_t>(AutoencoderKind::count)>;

// SD 1.x, SD 2.x and SDXL: CLIP conditioners and the UNet; the KL, tiny and pixel-space autoencoders.
void install_unet_rows(CoreRows& core, AutoencoderRows& vae);
// SD3: the CLIP-L/CLIP-G/T5 conditioner and the MMDiT.
void install_mmdit_rows(CoreRows& core);
// Flux and its Fill, Control and Flex.2 forms (CLIP-L/T5 conditioner), Flux.2, klein, Ovis Image,
// Longcat-Image and SeFi-Image (LLM conditioner), Chroma checkpoints of these versions (T5
// conditioner): the conditioner the version's row names and the Flux transformer.
void install_flux_rows(CoreRows& core);
// Flux.3 Image Klein: the LLM conditioner and the Flux.3 transformer.
void install_flux3_rows(CoreRows& core);
// Qwen Image and Qwen Image Layered: the LLM conditioner and the Qwen-Image transformer; Qwen Image
// 2.1: its transformer and, when the files hold the text encoder, the LLM conditioner.
void install_qwen_image_rows(CoreRows& core);
// Wan 2.x (versions 21 to 24): the UMT5 conditioner, the Wan transformer and its high-noise expert,
// the CLIP vision encoder of the Wan 2.1 image forms; the Wan autoencoder of the Wan, LingBot,
// Qwen-Image, Anima, Krea2 and Ming versions.
void install_wan_rows(CoreRows& core, AutoencoderRows& vae);
// The networks of the Wan row without the conditioner: the transformer under
// "model.diffusion_model", a second one under "model.high_noise_diffusion_model" when the context
// names a high-noise file, the CLIP vision encoder when the main network's form reads image
// features, and for Wan 2.2 S2V the speech encoder (build_speech_encoder). Throws, naming the reason,
// for a checkpoint a network or the speech encoder refuses.
void build_wan_networks(const Context& ctx, CoreRunners& out);
// The speech rule of the speech-to-video row: with "wav2vec2.encoder.layer_norm.bias" in the
// catalog, the wav2vec2 encoder under "wav2vec2." on the audio_encoder module's runtime backend into
// out.audio_encoder, its sizes detected from the weights (or `sizes`, a reduced record for tests);
// without that weight nothing, unless the context names an audio encoder file, which then holds no
// encoder and is refused. Throws, naming the reason, when the backend or the weights cannot be used.
void build_speech_encoder(const Context& ctx, CoreRunners& out,
                          const tavrin::wav2vec2::Wav2Vec2Config* sizes = nullptr);
// Z-Image: the LLM conditioner (Qwen3, no vision) and the Z-Image transformer.
void install_z_image_rows(CoreRows& core);
// Ming-Image: its own conditioner (the Ming-Image text encoder) and the Ming-Image transformer.
void install_ming_image_rows(CoreRows& core);
// Hunyuan Video (version 29): the LLM conditioner (Qwen2.5-VL and the glyph-text encoder), the
// Hunyuan Video transformer and the Hunyuan Video 1.5 autoencoder.
void install_hunyuan_rows(CoreRows& core, AutoencoderRows& vae);
// The Hunyuan Video transformer under "model.diffusion_model" on the diffusion backend, configured
// from the stored shapes. Throws, naming the weight, for a checkpoint it refuses.
std::shared_ptr<tavrin::hunyuan::HunyuanVideoRunner> build_hunyuan_video_network(const Context& ctx);
// LTX audio-video (version 33): the LTX audio-video transformer, the LTX audio-video conditioner
// (Gemma under "text_encoders.llm", its projection under "text_embedding_projection") and the LTX-2
// video autoencoder.
void install_ltxav_rows(CoreRows& core, AutoencoderRows& vae);
// The LTX audio-video row: the transformer under "model.diffusion_model" on the diffusion backend,
// then the conditioner on the te backend (`sizes`: a reduced text stack for tests; null: the
// published one). Throws, naming the reason, for a transformer it refuses (before the encoder is
// made), a conditioner that cannot be built, or a conditioner whose contexts the network cannot take.
void build_ltxav_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const LTXAVTextSizes* sizes);
// MiniMax-H3 (version 34): the transformer with its LLM conditioner, and the video autoencoder.
void install_minimax_rows(CoreRows& core, AutoencoderRows& vae);
// LingBot Video (version 25): the LLM conditioner (Qwen3-VL) and the LingBot Video transformer.
void install_lingbot_rows(CoreRows& core);
// PixArt alpha and Sigma: the T5 conditioner (attention mask, no padding token visible) and the
// PixArt transformer with the context's model arguments.
void install_pixart_rows(CoreRows& core);
// Krea2: the LLM conditioner (Qwen3-VL with its vision tower when the files hold one) and the Krea2
// transformer.
void install_krea2_rows(CoreRows& core);
// Ideogram 4: the LLM conditioner (Qwen3-VL, no vision) and the Ideogram 4 transformer with its
// unconditional twin when one is loaded.
void install_ideogram4_rows(CoreRows& core);
// PiD: the LLM conditioner (Gemma 2 with its external tokenizer) and the PiD pixel-space network
// under "model.diffusion_model.net".
void install_pid_rows(CoreRows& core);
// MiniT2I: the MiniT2I conditioner (T5 with its text mask) on the te backend and the MiniT2I
// pixel-space network under "model.diffusion_model.model.net".
void install_minit2i_rows(CoreRows& core);
// ERNIE-Image: the LLM conditioner (Ministral 3, no vision tower) and the ERNIE-Image transformer.
void install_ernie_image_rows(CoreRows& core);
// Lens: the LLM conditioner (GPT-OSS, four layers side by side) and the Lens transformer.
void install_lens_rows(CoreRows& core);
// MOSS-Image: the LLM conditioner (Qwen3.5 with the user's tokenizer file) and the MOSS-Image
// transformer with its high-noise twin when the files hold one.
void install_moss_image_rows(CoreRows& core);
// The networks of the MOSS-Image row without the conditioner: the transformer under
// "model.diffusion_model" and, when the catalog holds weights under
// "model.high_noise_diffusion_model.", a second one configured from those. Throws, naming the
// weight, for a checkpoint either refuses.
void build_moss_image_networks(const Context& ctx, CoreRunners& out);
// Mage Flow (version 47): the LLM conditioner (Qwen3-VL with its vision tower) and the MageFlow
// network; the Mage autoencoder.
void install_mage_flow_rows(CoreRows& core, AutoencoderRows& vae);
// HiDream-O1: the family's conditioner (tokenizer, layout, the vision tower under "model.visual"
// when the files hold it) on the te backend and the language-model network under "model" on the
// diffusion backend.
void install_hidream_o1_rows(CoreRows& core);
// The HiDream-O1 row with the published sizes, or `sizes` (a reduced network for tests). Throws,
// naming the weight, for files the network refuses, before the conditioner is made.
void build_hidream_o1_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                           const tavrin::hidream_o1::HiDreamO1Config* sizes);
// Anima: its own conditioner (Qwen3 under "text_encoders.llm" and the T5 tokenizer) on the te backend
// and the Anima transformer with its LLM adapter under "model.diffusion_model.net".
void install_anima_rows(CoreRows& core);
// The Anima row with the published widths, or `params` (a reduced network for tests). Throws, naming
// the weight, for files the network refuses, and for a language model of another width.
void build_anima_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                      const tavrin::anima::AnimaConfig* params);
// Boogu Image: the LLM conditioner (Qwen3-VL with its vision tower) and the Boogu transformer.
void install_boogu_rows(CoreRows& core);
// Iris-3B: the LLM conditioner (Qwen3-VL text, twelve layers stacked per token, the padding mask as
// the vector) and the pixel-space Iris network; no autoencoder.
void install_iris_rows(CoreRows& core);
// The Iris-3B row: the network under "model.diffusion_model" on the diffusion backend, strictly
// detected from the stored shapes or built from `sizes` (a reduced record for tests), then the LLM
// conditioner on the te backend. Throws, naming the reason, for weights the network refuses (before
// the text encoder is made) or an encoder whose features the network cannot take.
void build_iris_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out, const tavrin::iris::IrisConfig* sizes);
// SenseNova U1.5: the family's conditioner (chat template, no network, no weights) and the
// language-model network with the empty prefix (the main model file's own names) on the diffusion
// backend.
void install_sensenova_u1_rows(CoreRows& core);
// LLaDA-Image: the LLaDA-Image conditioner (LLaDA2 with the user's tokenizer, query former, text
// projection, SigVQ when the files hold it) and the LLaDA-Image transformer.
void install_llada_image_rows(CoreRows& core);
// The PixArt adjustment of the KL autoencoder: 0.18215 for PixArt-alpha files (those that hold
// "model.diffusion_model.csize_embedder.mlp.0.weight"), else the autoencoder's own factor; the model
// argument "pixart_vae_scale_factor" (strictly parsed, finite, above 0; a later item wins) replaces
// either, an invalid value is skipped with the warning "ignoring invalid PixArt model arg '<k>=<v>'".
// Logs the result at verbose level.
void apply_pixart_vae_scale(const OrderedMap<std::string, TensorStorage>& storage, const char* model_args, VAE& vae);
// The LingBot Video transformer under "model.diffusion_model" on the diffusion backend, configured
// from the stored shapes. Throws, naming the weight, for a checkpoint it refuses.
std::shared_ptr<tavrin::lingbot_video::LingBotVideoRunner> build_lingbot_video_network(const Context& ctx);

// The families this build carries, installed once when the registry is created; rows left empty
// answer "not built in this version".
inline void install_builtin_rows(CoreRows& core, AutoencoderRows& vae) {
    install_unet_rows(core, vae);
    install_mmdit_rows(core);
    install_flux_rows(core);
    install_flux3_rows(core);
    install_qwen_image_rows(core);
    install_wan_rows(core, vae);
    install_z_image_rows(core);
    install_ming_image_rows(core);
    install_hunyuan_rows(core, vae);
    install_ltxav_rows(core, vae);
    install_minimax_rows(core, vae);
    install_lingbot_rows(core);
    install_pixart_rows(core);
    install_krea2_rows(core);
    install_ideogram4_rows(core);
    install_pid_rows(core);
    install_minit2i_rows(core);
    install_ernie_image_rows(core);
    install_lens_rows(core);
    install_moss_image_rows(core);
    install_mage_flow_rows(core, vae);
    install_hidream_o1_rows(core);
    install_sensenova_u1_rows(core);
    install_llada_image_rows(core);
    install_anima_rows(core);
    install_iris_rows(core);
    install_boogu_rows(core);
}

// Sizes of the UNet row that no stored shape shows. Published checkpoints use the defaults; reduced
// networks (tests) pass their own record to a row of their own built on build_unet_core.
struct UNetRowSizes {
    TextEncoderSizes text;       // CLIP tower sizes
    int unet_head_channels = 0;  // a fixed attention head width instead of the version's heads; 0: preset
};
// The UNet row: the CLIP conditioner (with the context's textual-inversion embeddings) on the te
// backend and the UNet under "model.diffusion_model" on the diffusion backend. Throws when a runner
// cannot use the stored weights.
void build_unet_core(const Context& ctx, TokenizerConfig& tok, CoreRunners& out,
                     const UNetRowSizes& sizes = UNetRowSizes());
// Whether the LLM conditioner of `version` builds its encoder's vision tower: as the version's
// prompt recipe says, and for the rows that take it only from checkpoints that carry one, when the
// stored weights hold the tower ("text_encoders.llm.visual.*").
bool llm_vision_enabled(TavrinVersion version, const OrderedMap<std::string, TensorStorage>& storage);
// The conditioner of every family whose text encoder is a language model: the LLM conditioner of
// the context's version on the te backend, with the vision decision above and the tokenizer
// overrides. Throws (before any runner exists where it can) when the version needs a tokenizer file
// that was not given, or the weights are missing or do not fit; the engine reports the message.
std::shared_ptr<Conditioner> build_llm_conditioner(const Context& ctx, TokenizerConfig& tok);
// The KL autoencoder row under "first_stage_model"; `config` replaces the version's settings
// (reduced networks). Throws when the autoencoder cannot use the stored weights.
std::shared_ptr<VAE> build_kl_autoencoder(const Context& ctx, const AutoencoderArgs& args,
                                          const AutoEncoderKLConfig* config = nullptr);

}  // namespace tavrin::model_builders
