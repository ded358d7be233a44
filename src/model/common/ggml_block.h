// The tree of network blocks and the leaf layers every network is built from.
//
// A block owns named child blocks and named parameter tensors. The tree
//   1. creates every parameter at model load (`init`), in the owning runner's parameter context,
//      with the type chosen from the model catalog's record of that weight,
//   2. reports every parameter under its full dotted name (`get_param_tensors`), the names the
//      weight-name conversion produces and the loader fills,
//   3. adds its operations to a graph while one is built (`forward`).
// Calling order: construct the tree -> init -> get_param_tensors -> (weights loaded) -> any number
// of graph builds, each calling forward on the root with a fresh GGMLRunnerContext.
//
// Weight types follow the model file. A stored type the graph cannot use is converted at load
// where that is exact or intended (the loader converts to the tensor's type: F32 to F16, FP8 to
// BF16, quantised blocks to F16/F32). ComfyUI int8 and int4 tensorwise weights run through the
// CPU backend's int8 product (ggml-tavrin-cpu-int8.h) in `Linear` and `Embedding` on runners that
// compute on the CPU backend alone. A weight no layer of this build can compute (a tensorwise
// weight elsewhere, the 2-bit type without a decoder) makes `init` refuse the model with an error
// naming the weight and its type; so does a tensorwise record that breaks the format's rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml-tavrin-types.h"
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

using TensorStorageMap = OrderedMap<std::string, TensorStorage>;

// The type a weight is used in: the record's override target when one is set, else its stored
// type; `fallback` when the catalog has no record of that name.
ggml_type stored_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, ggml_type fallback);
// The record of prefix + "." + name, or of name alone when the prefix is empty; null when absent.
// Networks that read their configuration off the weights look names up with it.
const TensorStorage* find_tensor_storage(const std::string& prefix, const TensorStorageMap& tensor_storage_map,
                                         const std::string& name);

class GGMLBlock {
public:
    virtual ~GGMLBlock() = default;

    // Creates the parameters of the whole subtree in ctx under prefix (the runner's name prefix;
    // "" names the root's parameters by their local names). False when a layer refused a record of
    // the catalog (the reason is logged); the model cannot be used then.
    bool init(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix = "");
    // Adds every parameter of the subtree to tensors under its full name and names the tensor so
    // (ggml keeps the first 159 characters). Same prefix as init.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "");
    // Parameters whose consuming operation a device must be able to run, with that operation.
    void collect_param_consumer_ops(std::map<ggml_tensor*, ggml_op>& out);
    // This block, then every non-null child's subtree (pre-order).
    void get_all_blocks(std::vector<GGMLBlock*>& out);

    // The operation that reads the parameter of that local name when it is not an ordinary one.
    virtual ggml_op get_param_consumer_op(const std::string& name) {
        (void)name;
        return GGML_OP_NONE;
    }
    // Short class tag, used to find blocks of a kind in a tree.
    virtual std::string get_desc() { return "GGMLBlock"; }

protected:
    using GGMLBlockMap = std::unordered_map<std::string, std::shared_ptr<GGMLBlock>>;
    using ParameterMap = std::unordered_map<std::string, ggml_tensor*>;

    // Creates this block's own parameters (prefix ends with "." unless empty).
    virtual void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
        (void)ctx;
        (void)tensor_storage_map;
        (void)prefix;
    }
    bool init_blocks(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // Logs why the model's record cannot be used here and makes init return false.
    void refuse(const std::string& reason);
    // The type `name` is created in: `wanted`, when the record (if any) can be converted to it at
    // load; otherwise refuses (and answers F32 so the tree stays consistent).
    ggml_type loadable_type(const TensorStorageMap& tensor_storage_map, const std::string& name, ggml_type wanted);

    GGMLBlockMap blocks;
    ParameterMap params;

private:
    bool refused_ = false;
};

class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) = 0;
};

// Fully connected layer: weight [in, out] in its stored type (F32 when the row length is not a
// whole number of blocks or force_f32; FP8 kept one byte a value when the runner computes on the
// CPU backend alone, force_f32 or not, widened to BF16 otherwise), optional bias, optional "weight_scale" (1 or out
// values) multiplied into the output (scaled FP8 checkpoints). `scale` (or the context's linear_scale) is applied to
// the input and undone on the output, to keep half-precision products in range.
class Linear : public UnaryBlock {
public:
    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.0f);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t in_features;
    int64_t out_features;
    bool bias;
    bool force_f32;
    bool force_prec_f32;
    bool has_weight_scale = false;
    float scale;
    std::string prefix;
    // The one-byte float kind of a weight kept one byte a value (an I8 tensor computed by the CPU
    // product); TAVRIN_GGML_TYPE_NONE otherwise.
    ggml_type fp8_type = TAVRIN_GGML_TYPE_NONE;
    // A ComfyUI int8 / int4 tensorwise weight: I8, or I4 held as an I8 tensor [in / 2, out] marked
    // I4, with its "weight_scale"; the input is quantised with the record's ConvRot group
    // (convrot_input) or without rotation, once per (input, group) in a graph.
    ggml_type quant_type = TAVRIN_GGML_TYPE_NONE;  // GGML_TYPE_I8, GGML_TYPE_I4 or none
    bool convrot_input = false;
    int32_t convrot_group_size = 0;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;

private:
    void init_tensorwise(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const TensorStorage& record);
    ggml_tensor* forward_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* b, float s,
                                    const WeightAdapter::ForwardParams& fp);
};

// 2-D convolution, x [W, H, C_in, N] -> [OW, OH, C_out, N]. Pairs are (height, width). The weight
// is F16, or F32 in the autoencoder ("first_stage_model." prefix) when stored F32.
class Conv2d : public UnaryBlock {
public:
    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
           std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // forward of the nearest 2x upsampling of x; on the CPU without run-time LoRA the upsampling
    // is folded into the convolution (ggml_ext_upsample_conv_2d). Stride and dilation must be 1.
    ggml_tensor* forward_upsampled(GGMLRunnerContext* ctx, ggml_tensor* x);
    std::string get_desc() override { return "Conv2d"; }

    int64_t in_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size, stride, padding, dilation;
    bool bias;
    float scale;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Grouped 2-D convolution; groups == in == out is the depthwise kernel.
class Conv2d_grouped : public UnaryBlock {
public:
    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                   std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.0f);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    std::string get_desc() override { return "Conv2d_grouped"; }

    int64_t in_channels;
    int64_t out_channels;
    int groups;
    std::pair<int, int> kernel_size, stride, padding, dilation;
    bool bias;
    float scale;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// 3-D convolution, x [W, H, T, C_in * N]. Triples are (time, height, width).
class Conv3d : public UnaryBlock {
public:
    Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
           std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
           std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true, bool use_im2col = false);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The weight as the layer uses it (patched by the weight adapter, in F16, when one is set).
    ggml_tensor* prepared_weight(GGMLRunnerContext* ctx);
    ggml_tensor* prepared_bias(GGMLRunnerContext* ctx);

    int64_t in_channels;
    int64_t out_channels;
    std::tuple<int, int, int> kernel_size, stride, padding, dilation;
    bool bias;
    bool use_im2col;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Grouped 1-D convolution, x [L, C_in, N] -> [L_out, C_out, N].
class Conv1d : public UnaryBlock {
public:
    Conv1d(int64_t in_channels, int64_t out_channels, int64_t groups, int kernel_size, int stride = 1, int padding = 0,
           int dilation = 1, bool bias = true, bool use_im2col = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    std::string get_desc() override { return "Conv1d"; }

    int64_t in_channels, out_channels, groups;
    int kernel_size, stride, padding, dilation;
    bool bias;
    bool use_im2col;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class LayerNorm : public UnaryBlock {
public:
    LayerNorm(int64_t normalized_shape, float eps = 1e-5f, bool elementwise_affine = true, bool bias = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int64_t normalized_shape;
    float eps;
    bool elementwise_affine;
    bool bias;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

class RMSNorm : public UnaryBlock {
public:
    RMSNorm(int64_t hidden_size, float eps = 1e-6f, bool elementwise_affine = true);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // The affine weight as forward uses it (through the context's weight adapter), for blocks that
    // fold it into other factors. The norm must have its weight (asserted).
    ggml_tensor* get_weight(GGMLRunnerContext* ctx);

    int64_t hidden_size;
    float eps;
    bool elementwise_affine;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Group norm over dimension 2 (channels). Not a UnaryBlock: its owners call forward directly.
class GroupNorm : public GGMLBlock {
public:
    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-5f, bool affine = true);

    // silu: SiLU of the result. inplace: x is overwritten (only for an x no later node reads). On
    // a CPU-only graph one fused operation does it all.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu = false, bool inplace = false);

    int64_t num_groups;
    int64_t num_channels;
    float eps;
    bool affine;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// 32 groups, eps 1e-6, affine.
class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-6f, true) {}
};

// The GET_ROWS types ggml can gather from; a token table of another type is kept in F32.
bool gatherable_table_type(ggml_type type);

// Lookup table, ids [L, N] (I32) -> [embedding_dim, L, N]. The table keeps its stored type when
// ggml can gather rows of it (F16, BF16, the legacy and K quantisations), else F32. A ComfyUI int8
// table (with its "weight_scale", optionally ConvRot-rotated rows) is gathered and decoded by a
// custom operation.
class Embedding : public UnaryBlock {
public:
    Embedding(int64_t num_embeddings, int64_t embedding_dim);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids) override;
    ggml_op get_param_consumer_op(const std::string& name) override;

    ggml_tensor* table() { return params["weight"]; }
    // Custom-operation body of the int8 gather; userdata is the Embedding.
    static void get_rows_i8(ggml_tensor* dst, int ith, int nth, void* userdata);

    int64_t embedding_dim;
    int64_t num_embeddings;
    bool is_int8 = false;
    int32_t int8_convrot_group_size = 0;
    std::string prefix;

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};
