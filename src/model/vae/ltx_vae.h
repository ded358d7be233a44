// The LTX-2 video autoencoder (version 33): RGB video of 8k + 1 frames <-> 128-channel latents at
// 1/32 of the width and height and k + 1 frames. Pixels are patched 4 x 4 into 48 channels; the
// encoder's convolutions are causal in time, and its down-samplers fold space and time into
// channels beside an averaged shortcut. The decoder's up-samplers unfold channels into space and
// time beside a repeated shortcut, its convolutions pad width and height by reflection and time
// causally (as the published decoder), and with the decoder's timestep weights every residual
// block and the output stage are modulated by the embedding of a fixed timestep (0.05 times a
// learned multiplier).
//
// Nothing is configured: the encoder's and decoder's block sequences, kinds and widths are read
// from the bias lengths of the stored weights (read_encoder_layout / read_decoder_layout). The
// per-channel statistics ("std-of-means", "mean-of-means") are applied inside the encode and
// decode graphs, so the latents the runner returns are those the diffusion model sees.
//
// Long clips decode in temporal tiles that carry every decoder convolution's past frames from one
// tile to the next through the runner cache ("ltx_vae_temporal_feat:<slot>"); the decoder being
// causal, a tile decodes only its frames before the overlap, and the joined tiles equal the
// one-piece decode.
//
// Weight names: the original LTX-2 layout ("<prefix>.encoder.down_blocks.1.conv.conv.weight",
// "<prefix>.decoder.up_blocks.0.res_blocks.2.conv1.conv.bias", "<prefix>.per_channel_statistics.
// mean-of-means"); diffusers' AutoencoderKLLTX2Video folders are refused at load.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/vae/ltx_vae_blocks.h"
#include "model/vae/vae.h"

namespace tavrin::ltx_vae {

// One block of a layout: "res_x" (num_layers residual blocks) or a resampling kind with its
// channel multiplier (encoder: "compress_time_res", "compress_space_res", "compress_all_res";
// decoder: "compress_time", "compress_space", "compress_all").
struct BlockSpec {
    std::string kind;
    int num_layers = 0;
    int multiplier = 1;
    bool operator==(const BlockSpec& o) const {
        return kind == o.kind && num_layers == o.num_layers && multiplier == o.multiplier;
    }
};

// The encoder's blocks from the weights under prefix (ending without "."), the default nine-block
// layout when none is found; an unexpected resampling factor is built as "compress_all_res" after
// a warning. `error` receives why no encoder can be built from these weights (empty when one can).
std::vector<BlockSpec> read_encoder_layout(const TensorStorageMap& map, const std::string& prefix, int ltx_version,
                                           std::string* error);
// The decoder's blocks (an empty list when none is stored); an unexpected factor is built as
// "compress_all" after a warning. `error` receives why no decoder can be built (empty when one can).
// A decoder of more convolutions than kMaxDecoderConvolutions is refused, naming the first weight
// past the bound: its one-piece graph would outgrow the graph budget, and every convolution
// carries a state slot through a streaming decode.
std::vector<BlockSpec> read_decoder_layout(const TensorStorageMap& map, const std::string& prefix,
                                           bool timestep_conditioning, std::string* error);
inline constexpr int kMaxDecoderConvolutions = 256;
// The convolutions of a decoder of this layout: conv_in, two per residual block, one per
// up-sampler, conv_out.
int decoder_convolutions(const std::vector<BlockSpec>& layout);

// The names, shapes and types of the released LTX-2 autoencoder's weights under prefix (encoder
// 128 -> 2048 channels with 4, 6, 6, 2, 2 residual blocks; decoder 1024 -> 128 with 5 per stack;
// the decoder's timestep weights when asked): a catalog for benchmarks and tests that build the
// network at its real size from random weights.
TensorStorageMap released_storage(const std::string& prefix, bool timestep_conditioning);

class Encoder;
class Decoder;

class LTXVideoVAE : public VAE {
public:
    // decode_only, or encoder weights that cannot build an encoder (the reason is logged), build
    // the decoder alone; init_ok is false when the decoder or the statistics cannot be used.
    LTXVideoVAE(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                bool decode_only, int version, std::shared_ptr<DeviceResidencyManager> weight_manager);
    ~LTXVideoVAE() override;

    std::string get_desc() override { return "ltx_video_vae"; }
    // Encode: an image [W, H, 3, N] or a video [W, H, T, 3, N] (cut to its first 8k + 1 frames) ->
    // [W/32, H/32, k + 1, 128, N], normalised. Decode: normalised latents [w, h, T, 128(, N)] ->
    // [32w, 32h, 8(T - 1) + 1, 3(, N)]. A batch above 1, a wrong rank or channel count, a size that
    // is not a multiple of 32 and an encode without encoder give an empty result after an error.
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    bool supports_temporal_tiling(VAETemporalDirection direction) override {
        return direction == VAETemporalDirection::DECODE;
    }
    tavrin::Tensor<float> _compute_temporal_tiled(int n_threads, const tavrin::Tensor<float>& z,
                                                  VAETemporalDirection direction,
                                                  const VAETemporalTilingConfig& config) override;
    int get_encoder_output_channels(int) override { return 256; }
    // The first 128 channels (the means) of 256-channel moments; any other tensor unchanged.
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG> rng) override;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // (x - mean) / std per latent channel (normalize) or x std + mean, for [w, h, T, 128] or
    // [w, h, T, 128, N]; empty after an error for another channel count.
    tavrin::Tensor<float> apply_latent_statistics(int n_threads, const tavrin::Tensor<float>& x,
                                                  bool normalize) override;
    bool has_latent_statistics() const override { return true; }
    // Tiles of the temporal plan decoded one after another up to their overlap (the next tile
    // decodes it), the convolution state carried through the runner cache, joined without
    // blending; empty when a tile fails. The cache is empty
    // before the first tile and after the last, failed or not.
    tavrin::Tensor<float> decode_temporal_tiled_streaming(int n_threads, const tavrin::Tensor<float>& z,
                                                          unsigned long rank, const VAETemporalTilingConfig& config);

    bool decode_only = false;
    int ltx_version = 1;
    bool timestep_conditioning = false;
    int patch_size = 4;
    float decode_timestep = 0.05f;
    // False when the model files cannot be used (the reason is logged).
    bool init_ok = false;
    std::shared_ptr<Encoder> encoder;
    std::shared_ptr<Decoder> decoder;
    // Tests: called before each tile of a streaming decode with its index; returning false fails it.
    std::function<bool(int)> tile_hook;

private:
    bool check_request(const tavrin::Tensor<float>& z, bool decode_graph);
    ggml_tensor* statistics(ggml_tensor* x, bool normalize, int channel_dim);

    std::shared_ptr<GGMLBlock> stats;
};

}  // namespace tavrin::ltx_vae
