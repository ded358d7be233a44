// The PhotoMaker ID encoder: ID images and a prompt embedding whose class word stands once per
// identity token -> the same embedding with those class-token rows replaced by identity-fused rows.
//
// Version 1 takes the pooled CLIP ViT-L/14 class token of every image, projects it twice (the
// tower's visual projection and a second one of its own) into one identity row per image and fuses
// each with its class token. Version 2 also takes face embeddings (512 values per image, from a
// file the request names) and turns them into two identity tokens per image with a perceiver that
// reads the tower's last hidden states (before the post norm).
//
// Sizes come from a record whose default is the published network (ViT-L/14, fusion 2048 wide, the
// width of SDXL's prompt embedding); tests build reduced records of the same structure.
//
// Weight names below the runner's prefix ("pmid"), as PhotoMaker's "id_encoder" state dictionary
// has them after the name conversion: "vision_model.*" (transformers' CLIPVisionModelWithProjection,
// separate q/k/v), "visual_projection.weight", "visual_projection_2.weight",
// "fuse_module.{mlp1,mlp2}.{layernorm,fc1,fc2}", "fuse_module.layer_norm" and, version 2,
// "qformer_perceiver.{token_proj.fc1,token_proj.fc2,token_norm}" and
// "qformer_perceiver.perceiver_resampler.{proj_in,proj_out,norm_out,layers.<i>.0.*,layers.<i>.1.*}".
//
// The MLPs use the exact (erf) GELU, as the published modules (torch.nn.GELU) do.
// A runner is used by one thread at a time (the generation thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model/te/clip_vision.h"

namespace tavrin::photomaker_id_encoder {

struct IDEncoderConfig {
    CLIPVisionConfig vision = CLIPVisionConfig::for_kind(0);
    int64_t fusion_dim = 2048;       // the prompt embedding's width; visual_projection_2 gives the rest
    int64_t id_embedding_dim = 512;  // version 2: one face embedding per image
    int64_t num_tokens = 2;          // version 2: identity tokens per image
    int64_t perceiver_depth = 4;     // at most 4 (the checkpoints' sequential names)
    int64_t perceiver_dim_head = 128;
    int64_t perceiver_ff_mult = 4;
    int64_t token_proj_ratio = 4;  // token_proj's hidden width = id_embedding_dim * ratio

    int64_t projection_2_dim() const { return fusion_dim - vision.projection_dim; }
    int64_t perceiver_heads() const { return fusion_dim / perceiver_dim_head; }
};

// h = fc2(GELU(fc1(layernorm(x)))), plus x with the residual.
class FuseBlock : public GGMLBlock {
public:
    FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool use_residual;
};

class FuseModule : public GGMLBlock {
public:
    explicit FuseModule(int64_t embed_dim);
    // prompt_embeds F32 [C, L, 1], id F32 [C', P...] (reshaped to [C', P]), mask F32 [L] (0 at the
    // class positions, 1 elsewhere), positions I32 [P], zero fills F32 [C, first, 1] and
    // [C, L - 1 - last, 1] (null when empty) -> F32 [C, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id, ggml_tensor* mask,
                         ggml_tensor* positions, ggml_tensor* leading, ggml_tensor* trailing);
};

class PerceiverAttention : public GGMLBlock {
public:
    PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads);
    // x [dim, n_x, N], latents [dim, n_l, N] -> [dim, n_l, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);

    int64_t dim_head;
    int64_t heads;
};

class QFormerPerceiver : public GGMLBlock {
public:
    explicit QFormerPerceiver(const IDEncoderConfig& config);
    // id_embeds [id_dim, N], hidden states [vision hidden, positions, N] -> [fusion, tokens, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_embeds, ggml_tensor* hidden_states);

    IDEncoderConfig config;
};

// Version 1: the tower with its projection, a second projection and the fuse module.
class IDEncoderBlock : public CLIPVisionModelProjection {
public:
    explicit IDEncoderBlock(const IDEncoderConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds, ggml_tensor* mask,
                         ggml_tensor* positions, ggml_tensor* leading, ggml_tensor* trailing);
};

// Version 2: as version 1 (its two projections are registered but unused) with the perceiver.
class IDEncoderExtendTokenBlock : public CLIPVisionModelProjection {
public:
    explicit IDEncoderExtendTokenBlock(const IDEncoderConfig& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                         ggml_tensor* id_embeds, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* leading,
                         ggml_tensor* trailing);
};

}  // namespace tavrin::photomaker_id_encoder

class PhotoMakerIDEncoder : public GGMLRunner {
public:
    static constexpr const char* kPrefix = "pmid";
    enum Version { kVersion1 = 0, kVersion2 = 1 };

    PhotoMakerIDEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        int version, std::shared_ptr<DeviceResidencyManager> manager = nullptr,
                        const tavrin::photomaker_id_encoder::IDEncoderConfig& config =
                            tavrin::photomaker_id_encoder::IDEncoderConfig());

    std::string get_desc() override { return "pmid"; }

    // False when a weight of this version is missing from the catalog or has another shape, or a
    // record cannot be used (the reason, naming the weight, was logged at error level and is kept
    // in error()); such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& error() const { return error_; }
    int version() const { return version_; }
    const tavrin::photomaker_id_encoder::IDEncoderConfig& config() const { return config_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = kPrefix);

    // id_pixel_values F32 [224, 224, 3, N] (clip_preprocess), prompt_embeds F32 [C, L, 1] with C the
    // fusion width, id_embeds F32 [id_dim, N] (version 2; empty for version 1), class_tokens_mask L
    // flags true on one run of N (version 1) or tokens * N (version 2) positions. Returns the
    // updated embedding [C, L, 1], or an empty tensor, after an error line, for inputs of other
    // shapes or a failed computation.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& id_pixel_values,
                                  const tavrin::Tensor<float>& prompt_embeds, const tavrin::Tensor<float>& id_embeds,
                                  std::vector<bool>& class_tokens_mask);

private:
    // Why the inputs cannot be fused, or empty.
    std::string check_inputs(const tavrin::Tensor<float>& pixels, const tavrin::Tensor<float>& prompt_embeds,
                             const tavrin::Tensor<float>& id_embeds, const std::vector<bool>& mask) const;
    // Why the catalog does not hold this version's weights in the record's shapes, or empty.
    std::string check_weights(const TensorStorageMap& tensor_storage_map);

    tavrin::photomaker_id_encoder::IDEncoderConfig config_;
    int version_;
    std::string prefix_;
    tavrin::photomaker_id_encoder::IDEncoderBlock id_encoder_;
    tavrin::photomaker_id_encoder::IDEncoderExtendTokenBlock id_encoder_v2_;
    // Host data of the graph inputs, alive until the computation has uploaded them.
    std::vector<float> mask_values_;
    std::vector<int32_t> positions_;
    std::vector<float> leading_zeros_;
    std::vector<float> trailing_zeros_;
    std::string error_;
    bool valid_ = false;
};
