// The Ming-Image network: the Z-Image single-stream transformer (z_image.h) reading two text
// conditions. The query condition (context, [cap_feat_dim, 256]) passes the caption embedder; the
// direct condition (MingImageExtra::direct_context, [hidden_size, n]) is already in the network's
// width and follows it unchanged: the caption is L = 256 + n tokens. There are no pad tokens: the
// caption and image sequences keep their natural lengths, while their rotary positions are those of
// Z-Image's padded layout (caption t at (t + 1, 0, 0), image patches at index L' + 1 with L' the
// caption length rounded up to 32); the table's pad rows are dropped.
//
// Blocks: the Z-Image joint blocks with q/k norm epsilon 1e-5, fused ("attention.qkv", "out") or
// split ("to_q", "to_k", "to_v", "to_out.0") projections as the file stores them. Graph cuts after
// every refiner and joint block ("ming_image.context_refiner.<i>", "ming_image.noise_refiner.<i>",
// "ming_image.layers.<i>"). Text to image only: reference latents are refused.
//
// Refusals are messages, never assertions: a record the blocks cannot build (heads other than 128,
// grouped heads that do not divide), a call without a condition, with reference latents, with
// another family's record, or with a latent the network does not take.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model/diffusion/z_image.h"

namespace tavrin::ming_image {

struct MingImageConfig : tavrin::z_image::ZImageConfig {
    bool split_qkv = false;  // no "layers.0.attention.qkv.weight": split projections
};

// The Z-Image probe, then split_qkv; split files take their key/value heads from "to_k"'s width.
// `error` as tavrin::z_image::probe_z_image_config gives it.
MingImageConfig probe_ming_image_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                        std::string* error = nullptr);

// The rotary table of one call: Z-Image's positions over the padded layout of a caption of
// `caption_len` tokens and an H x W latent, with the caption's and the image's pad rows dropped
// (rows 0 .. L - 1, then the T image rows). `rows` receives L + T.
std::vector<float> ming_image_rope(const MingImageConfig& params, int H, int W, int caption_len, bool circular_x,
                                   bool circular_y, int64_t* rows = nullptr, tavrin::rope::Ids* ids = nullptr);

class MingImageModel : public GGMLBlock {
public:
    explicit MingImageModel(const MingImageConfig& params);

    // x [W, H, C, 1], timesteps [1], context [cap_feat_dim, 256], direct [hidden, n] or null,
    // pe [2, 2, 64, L + T] -> [W, H, out_channels, 1], negated.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* direct, ggml_tensor* pe);

    const MingImageConfig config;
};

class MingImageRunner : public tavrin::NetworkRunner<MingImageConfig, MingImageModel> {
public:
    MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // A record made by the caller (reduced networks); checked as a probed one is.
    MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const MingImageConfig& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ming_image"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // direct may be empty (no direct tokens).
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& direct);
    // Why the inputs cannot be served, or empty.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& direct) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return pe_values_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& direct);

    tavrin::rope::Ids ids_;
    std::vector<float> pe_values_;
};

}  // namespace tavrin::ming_image
