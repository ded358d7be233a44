// The Wan family's row (Wan 2.x, versions 21 to 24): the parts its tests and benchmarks build alone.
#pragma once

#include "pipeline/model_rows.h"

namespace tavrin::wav2vec2 {
struct Wav2Vec2Config;
}

namespace tavrin::model_builders {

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

}  // namespace tavrin::model_builders
