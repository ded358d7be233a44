// The KL autoencoder of the image families (SD 1.x/2.x, SDXL, SVD, SD3.x, Flux, FLUX.2 and every
// other version whose latents come from the same architecture): a convolutional encoder to
// moments (mean and log-variance), a decoder back to pixels, optional 1x1 quantisation
// convolutions, and the conversion between the autoencoder's latent space and the diffusion
// model's (scale and shift, or, for the FLUX.2 autoencoder, 2x2 patching and batch-norm
// statistics).
//
// Configuration comes from the version (widths, latent channels, quantisation layers) and from the
// weights: the decoder's width is read from "decoder.conv_in.weight", the attention projections are
// 1x1 convolutions or linear layers as each block's stored "proj_out.weight" says. A reduced
// configuration record can be given for small test models.
//
// Weight names: the runner prefix ("first_stage_model") + block path, e.g.
// first_stage_model.decoder.up.1.block.0.nin_shortcut.weight; FLUX.2 statistics under
// "<prefix>.bn.running_mean" / "running_var". Graph layout [W, H, C, N].
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

struct AutoEncoderKLConfig {
    bool use_quant = true;  // "quant_conv" and "post_quant_conv" exist
    int embed_dim = 4;      // channels of the quantisation convolutions
    int z_channels = 4;
    int in_channels = 3;
    int out_ch = 3;
    int ch = 128;  // base width of the encoder (the decoder's is read from the weights)
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks = 2;
    int double_z = 1;  // the encoder emits z_channels << double_z channels

    // The settings of a version's autoencoder.
    static AutoEncoderKLConfig for_version(int version);
};

// Single-head self-attention over all positions of [W, H, C, N], with 1x1 convolution or linear
// projections. Each block follows its own stored "proj_out.weight" (2-D: linear, 4-D: convolution).
class AttnBlock : public UnaryBlock {
public:
    AttnBlock(int64_t channels, bool use_linear_projection);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t channels;
    bool use_linear_projection;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    void make_projections();
};

// Image [W, H, in_channels, N] -> moments [W / 2^(n-1), H / 2^(n-1), z_channels << double_z, N].
class Encoder : public UnaryBlock {
public:
    Encoder(int ch, const std::vector<int>& ch_mult, int num_res_blocks, int in_channels, int z_channels, int double_z,
            bool use_linear_projection);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    int num_levels;
    int num_res_blocks;
};

// Latent [w, h, z_channels, N] -> image [w * 2^(n-1), h * 2^(n-1), out_ch, N].
class Decoder : public UnaryBlock {
public:
    Decoder(int ch, int out_ch, const std::vector<int>& ch_mult, int num_res_blocks, int z_channels,
            bool use_linear_projection);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;

private:
    int num_levels;
    int num_res_blocks;
};

class AutoEncoderKLModel : public GGMLBlock {
public:
    // decoder_ch: the decoder's base width (the encoder uses config.ch).
    AutoEncoderKLModel(const AutoEncoderKLConfig& config, int decoder_ch, bool use_linear_projection);
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);  // moments (after quant_conv)
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);  // pixels in about [-1, 1]

    AutoEncoderKLConfig config;
};

class AutoEncoderKL : public VAE {
public:
    AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  int version, std::shared_ptr<DeviceResidencyManager> weight_manager);
    // With an explicit configuration (reduced test models).
    AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  int version, std::shared_ptr<DeviceResidencyManager> weight_manager,
                  const AutoEncoderKLConfig& config);

    std::string get_desc() override { return "vae"; }
    tavrin::Tensor<float> _compute(int n_threads, const tavrin::Tensor<float>& z, bool decode_graph) override;
    int get_encoder_output_channels(int input_channels) override;
    // FLUX.2: the input (the graph already took the mean); Instruct-Pix2Pix: the mean; otherwise a
    // sample mean + exp(logvar / 2) * noise, one draw per latent element.
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG> rng) override;
    // FLUX.2 conversions read the batch-norm statistics; missing or invalid ones give an empty
    // tensor after an error line.
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& latents) override;
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_conv2d_scale(float scale) override;
    // Replaces the latent scale factor of the version table (PixArt-alpha files, a model argument).
    void set_scale_factor(float factor) { scale_factor = factor; }
    float latent_scale() const override { return scale_factor; }
    void set_latent_scale(float scale) override { set_scale_factor(scale); }

    float scale_factor = 1.0f;
    float shift_factor = 0.0f;
    bool use_linear_projection = false;
    int decoder_ch = 128;
    // False when a weight of the model files cannot be used by this build (the reason is logged).
    bool init_ok = false;
    std::shared_ptr<AutoEncoderKLModel> ae;
    ggml_tensor* running_mean = nullptr;  // F32 [128], FLUX.2 only
    ggml_tensor* running_var = nullptr;   // F32 [128], FLUX.2 only

private:
    // Mean and standard deviation of the FLUX.2 statistics, shaped to broadcast over a latent of
    // the given rank (128 in dimension 2); false after an error line.
    bool flux2_statistics(size_t rank, tavrin::Tensor<float>* mean, tavrin::Tensor<float>* std);
};
