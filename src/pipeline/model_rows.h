// What the family row files (model_rows_<family>.cpp) share: the registration record they fill
// (FamilyRows, model_builders.h) and the builders several families use. A family's own helpers,
// those its tests call, are declared in its own header (model_rows_<family>.h). Installers run
// once, while the registry is created, so they register directly and take no lock.
#pragma once

#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_builders.h"

namespace tavrin::model_builders {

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
// The KL autoencoder's latent scale of the rows whose model arguments may set it (kl_scale_arg):
// 0.18215 for PixArt-alpha files (those that hold
// "model.diffusion_model.csize_embedder.mlp.0.weight"), else the autoencoder's own factor; the model
// argument "pixart_vae_scale_factor" (strictly parsed, finite, above 0; a later item wins) replaces
// either, an invalid value is skipped with the warning "ignoring invalid PixArt model arg '<k>=<v>'".
// Logs the result at verbose level.
void apply_pixart_vae_scale(const OrderedMap<std::string, TensorStorage>& storage, const char* model_args, VAE& vae);

}  // namespace tavrin::model_builders
