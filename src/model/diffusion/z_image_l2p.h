// Z-Image L2P: the Z-Image transformer denoising three-channel images in pixel space. The image is
// cut into 16 x 16-pixel patches that run through the Z-Image trunk (embedders, the caption and
// image refiners, the joint layers; q/k norm epsilon 1e-5) without its final layer. The trunk's
// per-patch features, laid out as a map at 1/16 of the image, join a small convolutional U-Net
// (LocalDecoder): four encoder stages (64, 128, 256, 512 channels, SiLU, 2 x 2 max pooling) bring
// the full-resolution input down to the patch grid, a 1 x 1 bottleneck merges it with the features,
// and four decoder stages (nearest 2x upsampling, a convolution, the stage's skip, a convolution and
// SiLU) and a 1 x 1 output convolution give the three-channel prediction, which is negated.
//
// Weights: the Z-Image names (diffusers folders through the Lumina2 name table) plus
// "local_decoder.*". The four poolings must land on the token grid, so only patches of 16 are
// served; probes and records that describe anything else are refused at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/z_image.h"

namespace tavrin::z_image_l2p {

// The patch size the local decoder lines up with (four 2x poolings).
inline constexpr int32_t kPatchSize = 16;

// Why a record cannot build an L2P network, or empty: the Z-Image checks, three channels in and
// out and patches of 16.
std::string check_z_image_l2p_config(const tavrin::z_image::ZImageConfig& params);

class LocalDecoder : public GGMLBlock {
public:
    LocalDecoder(int64_t in_channels, int64_t hidden);
    // image [W, H, in_channels, B], features [W / 16, H / 16, hidden, B] -> [W, H, in_channels, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* features);

    static constexpr int64_t kWidths[4] = {64, 128, 256, 512};
};

class ZImageL2PModel : public GGMLBlock {
public:
    explicit ZImageL2PModel(const tavrin::z_image::ZImageConfig& params);

    // x [W, H, 3, 1] (sides multiples of the patch), timesteps [1], context [cap_feat_dim, L, 1],
    // pe over the padded caption and the padded image tokens -> [W, H, 3, 1], the negated decoder
    // output.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    const tavrin::z_image::ZImageConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    ggml_tensor* pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token);
};

class ZImageL2PRunner : public tavrin::NetworkRunner<tavrin::z_image::ZImageConfig, ZImageL2PModel> {
public:
    ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const tavrin::z_image::ZImageConfig& config,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "z_image_l2p"; }

    // Reference latents (whatever the reference flag says) and a missing caption are refused with
    // an error line and the empty result, as is any input the network cannot take.
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_values_;
};

}  // namespace tavrin::z_image_l2p
