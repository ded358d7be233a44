// The CLIP vision tower: 224 x 224 RGB images -> CLIP image features (the projected class token or
// the per-patch hidden states of a chosen layer). It shares the transformer encoder of the CLIP
// text towers (CLIPEncoder); only the patch embedding, the pre-norm and the projection are its own.
//
// The towers are described by a size record: kind 0, OpenAI ViT-L/14 (1024 wide, 24 layers,
// quick GELU, projection 768; PhotoMaker's ID encoder), and kind 1, OpenCLIP ViT-H/14 (1280 wide,
// 32 layers, GELU, projection 1024; the IP-Adapter image encoder and Wan 2.1's), or any other
// record read from the weights by read_clip_vision_config (Wan's image encoder, of any size; with
// or without the projection, as transformers' CLIPVisionModelWithProjection and CLIPVisionModel
// save it).
//
// Weight names below the runner's prefix ("cond_stage_model.transformer" in the engine, where the
// "clip_vision." file prefix lands): "vision_model.embeddings.{patch_embedding.weight,
// class_embedding, position_embedding.weight}", "vision_model.pre_layernorm",
// "vision_model.encoder.layers.<i>", "vision_model.post_layernorm", "visual_projection.weight".
// Two layouts reach them through the name conversion:
//   - transformers save_pretrained: separate q/k/v, the projection as a linear weight;
//   - OpenCLIP: fused "self_attn.in_proj" and the projection stored as P of x @ P.
//
// Graph cuts: "clip_vision.prelude" after the pre-norm, "clip_vision.layers.<i>" after each layer.
// A runner is used by one thread at a time (the generation thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/common/ggml_block.h"

struct CLIPVisionConfig {
    int kind = 1;
    int64_t hidden_size = 1280;
    int64_t intermediate_size = 5120;
    int64_t n_head = 16;
    int64_t n_layer = 32;
    int64_t projection_dim = 1024;
    int64_t image_size = 224;
    int64_t patch_size = 14;
    int64_t num_channels = 3;
    bool use_gelu = true;        // exact GELU (ViT-H); quick GELU for ViT-L
    bool has_projection = true;  // false: no visual_projection (CLIPVisionModel); pooled is the class token

    // Kind 0 (ViT-L/14) or kind 1 (ViT-H/14, any other value).
    static CLIPVisionConfig for_kind(int kind);
    int64_t num_patches() const { return (image_size / patch_size) * (image_size / patch_size); }
    int64_t num_positions() const { return num_patches() + 1; }
};

// What an image encoder's weights do not tell: its head count and activation, from the encoder's
// config.json ("num_attention_heads", "hidden_act") when there is one.
struct CLIPVisionHints {
    int64_t n_head = 0;      // 0: 16, the count of both published towers
    int use_gelu = -1;       // -1: quick GELU at width 1024 (OpenAI's ViT-L/14), exact GELU otherwise
    int64_t image_size = 0;  // 0: unchecked; else must equal the size the position table gives
};

// The sizes of the image encoder under `prefix` (names as the runner reads them, "<prefix>.vision_model.")
// read from its weights: the width (class embedding), patch size and channels (patch embedding
// [patch, patch, channels, width]), the image size (position table: 1 + (image / patch)^2 rows),
// the layer count ("encoder.layers.<i>", every index below the count present), the MLP width (the
// first layer's fc1) and the projection ("visual_projection.weight", its width; absent for
// CLIPVisionModel, when projection_dim is the width). Empty, or why the weights do not describe
// one encoder (the weight named); `out` is then unchanged.
std::string read_clip_vision_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                    const CLIPVisionHints& hints, CLIPVisionConfig& out);

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    explicit CLIPVisionEmbeddings(const CLIPVisionConfig& config);
    // pixels F32 [image, image, 3, N] -> F32 [hidden, positions, N], class token first.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels);

    CLIPVisionConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class CLIPVisionModel : public GGMLBlock {
public:
    CLIPVisionModel(const CLIPVisionConfig& config, bool fused_qkv);
    // Pooled: the post-normed class token of the last layer clip_skip keeps, F32 [hidden, N].
    // Otherwise that layer's output [hidden, positions, N] without the post norm.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, bool return_pooled, int clip_skip);

    CLIPVisionConfig config;
};

// x @ W without bias. W is a linear weight [hidden, projection] (transformers) or OpenCLIP's P
// stored [projection, hidden].
class CLIPProjection : public UnaryBlock {
public:
    CLIPProjection(int64_t in_features, int64_t out_features, bool stored_in_out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_features;
    int64_t out_features;
    bool stored_in_out;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class CLIPVisionModelProjection : public GGMLBlock {
public:
    CLIPVisionModelProjection(const CLIPVisionConfig& config, bool fused_qkv, bool projection_stored_in_out);
    // Pooled: [projection_dim, N] (the post-normed class token without a projection); otherwise
    // the hidden states [hidden, positions, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, bool return_pooled, int clip_skip);

    CLIPVisionConfig config;
    bool fused_qkv;
    bool projection_stored_in_out;
};

class FrozenCLIPVisionEmbedder : public GGMLRunner {
public:
    static constexpr const char* kPrefix = "cond_stage_model.transformer";

    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             std::shared_ptr<DeviceResidencyManager> manager = nullptr,
                             const CLIPVisionConfig& config = CLIPVisionConfig::for_kind(1),
                             const std::string& prefix = kPrefix);

    std::string get_desc() override { return "clip_vision"; }

    // False when the catalog's encoder does not have the record's sizes or a weight record cannot
    // be used (the reason was logged at error level); such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& error() const { return error_; }
    const CLIPVisionConfig& config() const { return model.config; }
    const std::string& prefix() const { return prefix_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // pixels F32 [image, image, 3, N] (preprocessed: clip_preprocess). Pooled: [projection_dim, N];
    // otherwise [hidden, positions, N] of the last layer clip_skip keeps (all for clip_skip <= 1,
    // n_layer - clip_skip + 1 otherwise). Empty, after an error line, for another pixel shape or a
    // failed computation.
    virtual tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& pixels, bool return_pooled,
                                          int clip_skip);

    CLIPVisionModelProjection model;

private:
    struct Layout {
        bool fused_qkv = false;
        bool projection_stored_in_out = false;
    };
    static Layout probe_layout(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                               const CLIPVisionConfig& config);
    FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             std::shared_ptr<DeviceResidencyManager> manager, const CLIPVisionConfig& config,
                             const std::string& prefix, const Layout& layout);
    // Why the catalog's encoder does not have the record's sizes, or empty.
    std::string check_sizes(const TensorStorageMap& tensor_storage_map) const;

    std::string prefix_;
    std::string error_;
    bool valid_ = false;
};

// CLIP's image preprocessing (transformers' CLIPImageProcessor): the shortest side resized to
// `size` (bicubic, antialiased when shrinking), a centre crop of size x size, values scaled to
// [0, 1] and normalised with CLIP's mean and standard deviation. `data` holds height rows of width
// pixels of `channels` 8-bit values (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA: grey is repeated, alpha
// dropped). Returns F32 [size, size, 3, 1], or an empty tensor for a null, empty or oversized image
// or another channel count.
tavrin::Tensor<float> clip_preprocess(const uint8_t* data, int64_t width, int64_t height, int64_t channels,
                                      int64_t size = 224);
