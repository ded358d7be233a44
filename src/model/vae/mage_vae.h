// The Mage autoencoder (Mage Flow, version 47): RGB images <-> 128-channel latents at 1/16 of the
// width and height. Both networks have the form of one-step denoisers evaluated once, at timestep 0,
// with zeros in place of the noisy input; there is no sampling loop and no random draw inside them.
//
// Encoder ("student.dconv_encoder"): a 16 x 16 patch convolution to 768 channels, two unmodulated
// DiCo blocks (1x1 conv, depthwise 3x3, GELU, channel attention, 1x1 conv; a 4x feed-forward), a
// projection to 384 fused with z_proj of a zero latent, 21 DiCo blocks modulated by the embedding of
// timestep 0, a channel LayerNorm and 256 moment channels (128 means, then 128 log-variances).
//
// Decoder ("pipeline"): a latent feature decoder ("y_embedder.decoder": 3x3 convs, residual blocks
// alternating with single-head attention inside 32 x 32 windows, whose q, k and v are extended by
// repeating their last column and row and cropped back) gives 384 features per latent position; a
// patch trunk (the zero image by 16 x 16 patches joined with them, 21 modulated DiCo blocks) gives
// one token per position; a per-pixel head gives each of the 256 pixels of a patch 99 features
// (three zeros, 32 from "y_embedder_x", 64 cosine features of the pixel's place) through three MLP
// blocks modulated per pixel by "dec_net.cond_embed" of the token, an RMS norm and a projection
// to RGB. Output channel p + 256 f of "y_embedder_x" and element f + 32 p of "dec_net.cond_embed" are
// feature f of pixel p (p = 16 row + column).
//
// The runner samples latents as mean + exp(clamp(logvar, -20, 10) / 2) * noise; the latent
// conversions are identities. Spatial tiling and the [0, 1] <-> [-1, 1] pixel mapping are the base
// class's. Weight names: "first_stage_model.student.dconv_encoder.blocks.3.conv2.weight",
// "first_stage_model.pipeline.y_embedder.decoder.block.1.q.weight", ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

namespace tavrin::mage_vae {

// The widths of the network. Production keeps the released values; tests build reduced widths
// through the runner's record constructor. The patch of 16, the 128 latent channels, the 256-wide
// timestep projection and the 64 cosine features are fixed.
struct MageVAEConfig {
    int64_t encoder_width = 768;
    int64_t width = 384;
    int blocks = 21;
    int64_t pixel_features = 32;
    int64_t noise_channels = 128;  // "s_embedder.proj1"'s output
    int window = 32;

    // Empty when the sizes make a network; otherwise why not.
    std::string check() const;
};

inline constexpr int kPatch = 16;
inline constexpr int64_t kLatentChannels = 128;
inline constexpr int64_t kMomentChannels = 256;
inline constexpr int64_t kPatchPixels = 256;
inline constexpr int64_t kCosineFeatures = 64;
inline constexpr size_t kGraphNodes = 327680;

// The per-pixel cosine features of a 16 x 16 patch, [64, 256] (coefficient 8 v + u fastest, then
// pixel 16 i + j): cos(pi f_u i / 15) cos(pi f_v j / 15) / (1 + f_u f_v) with f_k = 8 k / 7, in
// single precision.
std::vector<float> cosine_basis();

// Channel LayerNorm of [W, H, C, N] (eps 1e-6), with "weight" and "bias" when affine.
class LayerNorm2d : public UnaryBlock {
public:
    LayerNorm2d(int64_t channels, bool affine) : channels(channels), affine(affine) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    bool affine;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Extends x [W, H, C, N] by pad_w columns repeating its last column, then pad_h rows repeating the
// (widened) last row.
ggml_tensor* replicate_pad(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t pad_w, int64_t pad_h);

class MageVAEModel;

class MageVAERunner : public VAE {
public:
    MageVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  std::shared_ptr<DeviceResidencyManager> weight_manager);
    MageVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  std::shared_ptr<DeviceResidencyManager> weight_manager, const MageVAEConfig& config);
    ~MageVAERunner() override;

    std::string get_desc() override { return "mage_vae"; }
    // One graph: an image [W, H, 3, N] (pixels in [-1, 1]) -> moments [W/16, H/16, 256, N]; a latent
    // [w, h, 128, N] -> an image [16 w, 16 h, 3, N]. Refused before any graph (an empty result,
    // last_error failed, the reason logged): a rank other than 3 or 4, an image of other than 3
    // channels or under 16 pixels on a side, a latent of other than 128 channels.
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return static_cast<int>(kMomentChannels); }
    // mean + exp(clamp(logvar, -20, 10) / 2) * noise from rng; an empty result after an error line
    // for moments that cannot be split in two or a missing generator.
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG> rng) override;
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override { return latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    const std::vector<float>& basis() const { return patch_cosine_basis; }

    MageVAEConfig config;
    // False when the sizes or a weight record cannot be used; init_error says why (also logged).
    bool init_ok = false;
    std::string init_error;

private:
    void construct(const TensorStorageMap& tensor_storage_map);
    bool check_request(const tavrin::Tensor<float>& z, bool decode_graph);

    std::shared_ptr<MageVAEModel> model;
    std::vector<float> patch_cosine_basis;
};

// The names, shapes and types of the released autoencoder's weights under prefix (matrices and
// kernels in `weight_type`, vectors F32): a catalog for benchmarks that build the network at its
// real size.
TensorStorageMap released_storage(const std::string& prefix, ggml_type weight_type = GGML_TYPE_F16,
                                  const MageVAEConfig& config = MageVAEConfig());

}  // namespace tavrin::mage_vae
