// The connectors of LLaDA-Image's text side, each its own runner:
//   QueryFormerRunner     256 learned queries read the prompt's token embeddings through one
//                         cross-attention block (weightless layer norms, packed in_proj_weight /
//                         in_proj_bias sliced in the graph): [2048, n] -> [2048, 256]
//   TextProjectionRunner  six bidirectional blocks (weightless RMS norms, per-head q/k norms) and
//                         a projector: the language model's final states [2048, n] -> [2560, n]
//   SigVQRunner           the reference image's visual tokens: 16-pixel patches to 1536, the
//                         128 x 128 position grid resampled bilinearly onto the patch grid by four
//                         host-built index/weight tables, 40 pre-norm blocks (erf GELU), a 1 x 1
//                         quantiser convolution, the cosine-nearest of 16384 codes (argmax: ties go
//                         to the highest index, as ggml's CPU argmax resolves them), the code's
//                         prior embedding through a SiLU MLP: [W, H, 3, 1] -> [4096, patches, 1]
//
// Sizes are the published ones by default; the records let tests build reduced runners. Every
// stored weight must have the shape the runner creates: a missing or differently shaped weight
// makes the runner invalid at construction (logged, naming the weight). Weight names are the
// runner's prefix, ".", and the block path (e.g. "queryformer.query_blocks.0.cross_attn.in_proj_weight").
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

namespace tavrin::llada_image_te {

struct QueryFormerParams {
    int64_t num_queries = 256;
    int64_t hidden_size = 2048;
    int64_t num_layers = 1;
    int64_t num_heads = 16;
    int64_t intermediate_size = 8192;
    float eps = 1e-6f;
};

struct TextProjectionParams {
    int64_t hidden_size = 2048;
    int64_t intermediate_size = 8960;
    int64_t num_layers = 6;
    int64_t num_heads = 32;
    int64_t output_size = 2560;
    float eps = 1e-6f;
};

struct SigVQParams {
    int64_t image_size = 2048;  // side the stored position grid covers
    int32_t patch_size = 16;
    int64_t num_channels = 3;
    int64_t hidden_size = 1536;
    int64_t intermediate_size = 6144;
    int64_t num_layers = 40;
    int64_t num_heads = 16;
    int64_t codebook_size = 16384;
    int64_t code_dim = 2048;
    int64_t prior_dim = 4096;
    float eps = 1e-6f;

    int64_t grid() const { return image_size / patch_size; }
};

// q, k, v projections packed in one [dim, 3 * dim] weight and a [3 * dim] bias (queries, keys,
// values), then "out_proj".
class QueryAttention : public GGMLBlock {
public:
    QueryAttention(int64_t dim, int64_t num_heads);
    // xq [dim, Lq, B], xkv [dim, Lk, B], mask additive or null -> [dim, Lq, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* xq, ggml_tensor* xkv, ggml_tensor* mask);

    int64_t dim;
    int64_t num_heads;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class QueryFormerBlock : public GGMLBlock {
public:
    explicit QueryFormerBlock(const QueryFormerParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* mask);
};

class QueryFormerModel : public GGMLBlock {
public:
    explicit QueryFormerModel(const QueryFormerParams& p);
    // kv [hidden, n, 1] -> the queries [hidden, num_queries, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* kv, ggml_tensor* mask);

    QueryFormerParams config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class TextProjectionAttention : public GGMLBlock {
public:
    explicit TextProjectionAttention(const TextProjectionParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
    int64_t head_dim;
};

class TextProjectionBlock : public GGMLBlock {
public:
    explicit TextProjectionBlock(const TextProjectionParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TextProjectionModel : public GGMLBlock {
public:
    explicit TextProjectionModel(const TextProjectionParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    TextProjectionParams config;
};

class SigVQAttention : public GGMLBlock {
public:
    explicit SigVQAttention(const SigVQParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t num_heads;
    int64_t head_dim;
};

class SigVQBlock : public GGMLBlock {
public:
    explicit SigVQBlock(const SigVQParams& p);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class SigVQModel : public GGMLBlock {
public:
    explicit SigVQModel(const SigVQParams& p);
    // image [W, H, C, 1]; index tensors I32 [patches]; weight tensors F32 [1, patches]
    // -> [prior_dim, patches, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* const index[4],
                         ggml_tensor* const weight[4]);

    SigVQParams config;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class QueryFormerRunner : public GGMLRunner {
public:
    QueryFormerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> manager = nullptr, const QueryFormerParams& params = {});

    std::string get_desc() override { return "llada_image_queryformer"; }
    // False when a weight under the prefix is missing or of another shape (logged).
    bool valid() const { return valid_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x [hidden, n] (n >= 1) -> [hidden, num_queries]; empty after an error line.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x);

    QueryFormerParams config;
    QueryFormerModel model;

private:
    std::string prefix_;
    bool valid_ = false;
};

class TextProjectionRunner : public GGMLRunner {
public:
    TextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager = nullptr,
                         const TextProjectionParams& params = {});

    std::string get_desc() override { return "llada_image_text_projection"; }
    bool valid() const { return valid_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x [hidden, n] (n >= 1) -> [output_size, n]; empty after an error line.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x);

    TextProjectionParams config;
    TextProjectionModel model;

private:
    std::string prefix_;
    bool valid_ = false;
};

// Four bilinear taps per patch of a rows x cols patch grid over the stored grid x grid table
// (half-pixel centres, clamped at the edges; the fractions are taken before clamping, so the four
// weights of a patch always sum to 1). Patch order is row-major (the column runs fastest).
struct SigVQPositionTables {
    std::vector<int32_t> index[4];  // y0x0, y0x1, y1x0, y1x1 rows of the table
    std::vector<float> weight[4];
};
void build_sigvq_position_tables(int64_t grid, int64_t rows, int64_t cols, SigVQPositionTables& out);

class SigVQRunner : public GGMLRunner {
public:
    // The largest patch grid side accepted (a bigger one would make the tables and the attention
    // of one image unreasonably large).
    static constexpr int64_t kMaxPatchSide = 512;

    SigVQRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr, const SigVQParams& params = {});

    std::string get_desc() override { return "llada_image_sigvq"; }
    bool valid() const { return valid_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // image [W, H, num_channels, 1] (values in -1 .. 1) -> [prior_dim, (W / 16) * (H / 16), 1], one
    // token per patch in row-major order; a remainder under one patch is dropped. Empty after an
    // error line (no whole patch, a grid side over kMaxPatchSide, another shape).
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& image);

    void build_position_tables(int64_t rows, int64_t cols);
    const SigVQPositionTables& position_tables() const { return tables_; }

    SigVQParams config;
    SigVQModel model;

private:
    SigVQPositionTables tables_;  // graph inputs, rewritten at every build
    std::string prefix_;
    bool valid_ = false;
};

}  // namespace tavrin::llada_image_te
