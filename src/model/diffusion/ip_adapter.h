// IP-Adapter image projections: CLIP image features of a reference image -> image-prompt tokens for
// the UNet's cross-attention (its "to_k_ip" / "to_v_ip" branch, unet_transformer.cpp).
//
// Two adapter kinds, told apart by the weights under "<prefix>.image_proj.":
//   - plain (ImageProjModel): the pooled, projected CLIP embedding [clip_dim, N] -> Linear ->
//     num_tokens tokens of cross_attention_dim, each layer-normed;
//   - plus (Resampler): CLIP hidden states of the next-to-last layer [embedding_dim, T, N] ->
//     proj_in, a stack of perceiver layers whose queries are learned latents, proj_out, norm_out.
// Every size is read from the weights: widths, depth, query count, attention width (heads of 64).
//
// Weight names are the original IP-Adapter layout after the name conversion ("image_proj." ->
// "ip_adapter.image_proj."): "proj", "norm"; "latents", "proj_in", "proj_out", "norm_out",
// "layers.<i>.0.{norm1,norm2,to_q,to_kv,to_out}", "layers.<i>.1.{0,1,3}".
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

namespace tavrin::ip_adapter {

class ImageProjModel : public GGMLBlock {
public:
    ImageProjModel(int64_t num_tokens = 4, int64_t cross_attention_dim = 768, int64_t clip_embeddings_dim = 1024);
    // x F32 [clip_embeddings_dim, N] -> [cross_attention_dim, num_tokens, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_tokens;
    int64_t cross_attention_dim;
    int64_t clip_embeddings_dim;
};

struct ResamplerConfig {
    int64_t dim = 1280;
    int64_t depth = 4;
    int64_t num_queries = 16;
    int64_t embedding_dim = 1280;
    int64_t output_dim = 2048;
    int64_t ff_inner_dim = 5120;
    int64_t dim_head = 64;
    int64_t inner_dim = 1280;  // attention width: heads * dim_head
    int64_t heads() const { return inner_dim / dim_head; }
};

class Resampler : public GGMLBlock {
public:
    explicit Resampler(const ResamplerConfig& config = {});
    // x F32 [embedding_dim, T, N] -> [output_dim, num_queries, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    ResamplerConfig config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// What the weights under a prefix say about the adapter.
struct AdapterShape {
    bool found = false;  // any "image_proj." weight
    bool is_plus = false;
    int64_t input_width = 0;    // CLIP width it takes: projection (plain) or hidden (plus)
    int64_t token_width = 0;    // width of its tokens
    int64_t num_tokens = 0;     // tokens per image
    ResamplerConfig resampler;  // plus only
    std::string error;          // why the weights cannot form an adapter, or empty
};
AdapterShape probe_adapter(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

// Why an adapter of this shape cannot run beside an image encoder of these widths and a UNet whose
// to_k_ip takes tokens of unet_width (0: the UNet has no IP-Adapter projections), naming both
// widths; empty when it can.
std::string check_widths(const AdapterShape& shape, int64_t clip_hidden, int64_t clip_projection, int64_t unet_width);

class IPAdapterRunner : public GGMLRunner {
public:
    IPAdapterRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "ip_adapter"; }

    // False when the weights do not form an adapter (logged); such a runner must not be loaded.
    bool valid() const { return valid_; }
    bool is_plus() const { return shape_.is_plus; }
    int64_t num_tokens() const { return shape_.num_tokens; }
    const AdapterShape& shape() const { return shape_; }
    const std::string& prefix() const { return prefix_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // Plain: x [input_width, N] (or [input_width]); plus: [input_width, T, N]. Returns
    // [token_width, num_tokens, N]; empty, after an error line, for another input shape or a failed
    // computation.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x);

private:
    AdapterShape shape_;
    std::shared_ptr<ImageProjModel> image_proj_model;
    std::shared_ptr<Resampler> resampler;
    std::string prefix_;
    bool valid_ = false;
};

}  // namespace tavrin::ip_adapter
