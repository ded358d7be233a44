// The MiniMax-H3 video autoencoder (version 34): RGB video <-> 24-channel latents at 1/16 of the
// width and height. The encoder is a causal 3-D CNN (reflection padding in space, zero frames in
// front in time, a group norm per frame), so 17 frames give 5 latent frames and one frame one; the
// decoder is a transformer over the latent tokens (four register tokens and a zero token appended,
// a partial 3-D rotary embedding on 48 of each head's 64 dimensions, a gated feed-forward) whose
// projection gives every token a patch of 4 frames x 16 x 16 pixels x 3 channels.
//
// Pixels are ImageNet-normalised inside the graphs: the runner takes and returns [0, 1] (the
// shared flows do not remap), clamping the decode. Videos are encoded in chunks of 17 frames (the
// last frame repeated to fill the last chunk) of which each gives 5 latent frames, the last 3 of
// the whole latent dropped; they are decoded in windows of 7 latent frames that advance by 5, each
// keeping its own 17 frames and carrying 5 into the next window's cross-fade. So 17k + 5 frames
// encode to 5k + 2 latent frames and decode back to 17k + 5 frames. Every chunk and window goes
// through the spatial tiling (256-pixel tiles by default, always on).
//
// Graph layouts: host videos [W, H, T, C, N]; inside the encoder [W, H, C, T] (frames as the batch
// of the per-tap 2-D convolutions and of the per-frame group norm); decoder tokens [2048, L].
// Weight names: the released layout ("<prefix>.encoder.down.1.block.0.nin_shortcut.weight",
// "<prefix>.decoder.transformer_blocks.3.attn.to_qkv.weight" with each head's query, key and value
// rows together, "<prefix>.decoder.transformer_blocks.3.ff.w1.weight" with the gate half first,
// "<prefix>.decoder.x_embedder.weight"); diffusers' AutoencoderKLMiniMaxH3 folders are refused at
// load.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/vae.h"
#include "model/vae/wan_vae.h"

namespace tavrin::minimax_h3_vae {

// The widths of the network. Production keeps the released values; tests enter reduced widths
// through the runner's record constructor. The strides (16 in space, 4 in time), the 24 latent
// channels and the patch are fixed.
struct MiniMaxH3VAEConfig {
    std::vector<int64_t> encoder_channels = {128, 256, 256, 512, 512, 1024};  // six levels
    int num_res_blocks = 2;
    int64_t hidden_size = 2048;
    int num_layers = 36;
    int num_heads = 32;
    int head_dim = 64;
    int64_t ffn_size = 8192;
    int num_register_tokens = 4;
    float rope_theta = 100.0f;

    // Rotated dimensions of each head: three quarters of it, a multiple of 6 (three axes, pairs).
    int rope_dims() const { return head_dim * 3 / 4; }
    // Empty when the sizes make a network; otherwise why not.
    std::string check() const;
};

inline constexpr int64_t kLatentChannels = 24;
inline constexpr int kSpatialFactor = 16;
inline constexpr int kPatchFrames = 4;  // decoded frames per latent frame

// Causal 3-D convolution with bias, x [W, H, C_in, T] -> [W', H', C_out, T']: `width_reflect` and
// `height_reflect` mirrored columns and rows on each side (the edge not repeated), 2 * time_pad zero
// frames in front, then the kernel with its stride and no padding of its own. "weight" F16
// [kW, kH, kT, C_in * C_out], "bias" F32 [C_out].
class CausalConv3d : public tavrin::wan::CausalConv3d {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel, std::tuple<int, int, int> stride, int time_pad,
                 int height_reflect, int width_reflect);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int time_pad, height_reflect, width_reflect;
};

// Pads x [W, H, C, T]: `reflect` mirrored columns and rows on both sides (right_only: one column
// behind and one row below, copied from index W - 2 and H - 2), `front` zero frames before. One
// padded copy whose borders are filled from itself; needs W and H above `reflect`.
ggml_tensor* reflect_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int reflect, bool right_only, int front);

// Group norm of every frame on its own (32 groups, eps 1e-6, affine) on [W, H, C, T], optionally
// followed by SiLU.
class TemporalGroupNorm : public GroupNorm {
public:
    explicit TemporalGroupNorm(int64_t channels) : GroupNorm(32, channels, 1e-6f, true) {}
};

class Encoder;
class Decoder;

// The top block: "encoder", "quant_conv" (48 -> 48, 1x1x1), "post_quant_conv" (24 -> 24, 1x1x1),
// "decoder".
class MiniMaxH3VideoVAE : public GGMLBlock {
public:
    MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config, bool decode_only);

    // x [W, H, 3, T] normalised pixels -> the moments [W / 16, H / 16, 48, T'] (the posterior's mean
    // in the first 24 channels, its log-variance in the last 24; causal: T' = ((T - 1) / 2) / 2 + 1).
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // z [w, h, T, 24] with the positional table pe [2, 2, rope_dims / 2, T h w + 5] -> normalised
    // pixels [16 w, 16 h, 4 T, 3].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pe);

    bool decode_only;

private:
    // Forgets the convolutions' per-graph kernel copies before an encode graph is built.
    void begin_graph();
    std::vector<tavrin::wan::CausalConv3d*> convs;
};

// The decoder's positional table for a latent of W x H x T: one position (t, h, w) per latent
// token (frame outermost, column fastest), each coordinate ((i + 0.5) / n * 2 - 1) * 2 pi, then
// num_register_tokens + 1 positions (0, 0, 0); their rotations (theta, axes of rope_dims / 3) as
// the layout-0 table [2, 2, rope_dims / 2, T H W + registers + 1].
tavrin::Tensor<float> build_decoder_pe(int64_t W, int64_t H, int64_t T, const MiniMaxH3VAEConfig& config);

// The temporal pieces of a chunked encode or decode, with the piece compute given: tests drive
// them with a frame-indexed fake, the runner with its spatially tiled flows.
using PieceFn = std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&, const VAETemporalTile&)>;

// The decode windows of T latent frames: the padded frame count, the number of windows, the plan.
struct DecodePlan {
    int64_t padded_frames = 0;
    int64_t num_chunks = 0;
    VAETemporalTilePlan plan;
};
DecodePlan plan_decode_windows(int64_t latent_frames);
// The frames a decode of T latent frames keeps: (T - 2) / 5 * 17 + 5.
int64_t decoded_frame_count(int64_t latent_frames);

// x [W, H, T, C, N] with its last frame repeated n more times.
tavrin::Tensor<float> pad_last_frame(const tavrin::Tensor<float>& x, int64_t n);
// kept with its first min(n, tail frames, kept frames) frames cross-faded from the end of tail:
// frame k becomes tail[end - count + k] (1 - k / count) + kept[k] k / count.
tavrin::Tensor<float> blend_tail(const tavrin::Tensor<float>& tail, const tavrin::Tensor<float>& kept, int64_t n);
// Several frames: 17-frame chunks after padding with the last frame, each encoded by fn, joined,
// the last 3 latent frames dropped (when there are 4 or more). Empty at the first empty piece.
tavrin::Tensor<float> encode_chunks(const tavrin::Tensor<float>& x5, const PieceFn& fn);
// Several latent frames: the windows of `plan` (which must hold `plan.num_chunks` tiles, else an
// error and an empty result), each decoded by fn; frames [3, 20) of each kept, the next window's
// first 5 blended from the previous one's frames [23, 28), the last tail appended, the result cut
// to decoded_frame_count. Empty at the first empty piece.
tavrin::Tensor<float> decode_chunks(const tavrin::Tensor<float>& z5, const DecodePlan& plan, const PieceFn& fn);

// The names, shapes and types of the released autoencoder's weights under prefix (the production
// widths; weights of two or more dimensions in `weight_type`, vectors F32): a catalog for
// benchmarks and tests that build the network at its real size.
TensorStorageMap released_storage(const std::string& prefix, ggml_type weight_type = GGML_TYPE_F16);

class MiniMaxH3VideoVAERunner : public VAE {
public:
    MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                            const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager);
    MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                            const std::string& prefix, std::shared_ptr<DeviceResidencyManager> weight_manager,
                            const MiniMaxH3VAEConfig& config);
    ~MiniMaxH3VideoVAERunner() override;

    std::string get_desc() override { return "minimax_h3_video_vae"; }
    // One graph over one piece, no tiling, always a video result: pixels [W, H, T, 3, 1] (an image
    // [W, H, 3, 1] is one frame) -> the moments [W/16, H/16, T', 48, 1] (mean, log-variance); a
    // latent [w, h, T, 24, 1] (or [w, h, 24, 1]) -> [16w, 16h, 4T, 3, 1] in [0, 1].
    // Refused before any graph (empty, last_error failed, a message): a rank other than 4 or 5, a
    // batch above 1, an empty tensor, a latent of other than 24 channels, an encode without
    // encoder, of other than 3 channels, under 32 pixels or not a multiple of 16 pixels wide or high.
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(2 * kLatentChannels); }
    // Spatial tiling always (256 pixels and overlap 0.25 where the caller set none), never the
    // generic temporal tiling.
    tavrin_tiling_params_t adjust_tiling_params(tavrin_tiling_params_t params) override;
    // One frame through the shared flow (a latent frame's 4 decoded frames give their last), or the
    // 17-frame chunks and 7-frame windows (see the file comment); the results are videos. The
    // request checks of _compute run first, so a bad request builds no graph.
    tavrin::Tensor<float> encode(int n_threads, const tavrin::Tensor<float>& x, tavrin_tiling_params_t params,
                                 bool circular_x, bool circular_y) override;
    tavrin::Tensor<float> decode(int n_threads, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params,
                                 bool decode_video, bool circular_x, bool circular_y, bool silent) override;
    // A sample of the posterior, drawn as the released pipeline draws its conditioning latents:
    // mean + exp(logvar / 2) * noise (the log-variance clamped to [-30, 20]), the noise from a
    // torch CPU generator (MT19937) seeded 42 afresh on every call, independently of the request's
    // generator (which is unused), so a keyframe always encodes to the same latent; the result
    // rounded to float16. Moments [w, h, T, 48, 1] -> [w, h, T, 24, 1]; empty (logged) for any
    // other channel count.
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG> rng) override;
    // z std + mean and (z - mean) / std per latent channel (dimension 3 of a video, 2 of an image).
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override;
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    // The decoder's rotation table of the last decode graph (empty before the first).
    const tavrin::Tensor<float>& decoder_positions() const { return decoder_pe; }

    MiniMaxH3VAEConfig config;
    bool decode_only = false;
    // False when the model files cannot be used (the reason is logged).
    bool init_ok = false;

private:
    void construct(const TensorStorageMap& tensor_storage_map);
    // one_graph: also the limits of a single graph (the flows tile spatially).
    bool check_request(const tavrin::Tensor<float>& z, bool decode_graph, bool one_graph);
    tavrin::Tensor<float> statistics(const tavrin::Tensor<float>& latents, bool to_diffusion) const;

    std::shared_ptr<MiniMaxH3VideoVAE> ae;
    tavrin::Tensor<float> image_mean;    // [1, 1, 1, 3]
    tavrin::Tensor<float> image_std;     // [1, 1, 1, 3]
    tavrin::Tensor<float> latents_mean;  // [1, 1, 1, 24]
    tavrin::Tensor<float> latents_std;   // [1, 1, 1, 24]
    tavrin::Tensor<float> decoder_pe;    // the positional table of the decode graph being run
};

}  // namespace tavrin::minimax_h3_vae
