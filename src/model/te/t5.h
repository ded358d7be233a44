// The T5 encoder (T5 v1.1 XXL, the "t5xxl" encoder of SD3, Flux and others) and UMT5 (the Wan
// families' encoder): token ids -> per-token hidden states. Only the encoder stack exists.
//
// The sizes are read from the stored weights under the runner's prefix (`T5Config::probe`), so a
// reduced model with the same layer structure runs as it is: width and vocabulary from
// "shared.weight", attention width from block 0's q projection, feed-forward width from its
// "wi_0", the head count from block 0's relative-position table (one column per head), the block
// count from the highest "encoder.block.<i>." present. T5 keeps one position-bias table (block 0)
// for all blocks; UMT5 gives every block its own.
//
// Attention is unscaled (T5 folds the 1/sqrt(d) into its weights); keys are pre-multiplied by
// sqrt(d_head) to cancel the scale of the shared attention. The feed-forward is gated GELU (tanh
// form, as trained) and its output projection runs with an input scale of 1/32, which keeps the
// product in half-precision range. Norms are RMS norms with eps 1e-6.
//
// Graph cuts: "t5.prelude" after the token table, "t5.block.<i>" after each block (tensor "x").
//
// A runner is used by one thread at a time (the generation thread).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/device_residency.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

struct T5Config {
    int64_t num_layers = 24;
    int64_t model_dim = 4096;
    int64_t inner_dim = 4096;  // heads x head width
    int64_t ff_dim = 10240;
    int64_t num_heads = 64;
    int64_t vocab_size = 32128;
    bool shared_position_bias = true;  // only block 0 holds a position-bias table
    int64_t num_buckets = 32;
    int64_t max_distance = 128;

    // The published defaults (UMT5: 256384 rows, a table per block) overridden by what the
    // weights under prefix show (two-dimensional records only).
    static T5Config probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, bool is_umt5);
};

// Bidirectional relative-position buckets of key - query distances (T5's scheme): distances below
// num_buckets / 4 get their own bucket, longer ones share logarithmically wider buckets up to
// max_distance; keys after the query use the upper half of the buckets.
std::vector<int32_t> relative_position_bucket(const std::vector<int32_t>& relative_positions, int num_buckets = 32,
                                              int max_distance = 128);

class T5Attention : public GGMLBlock {
public:
    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_position_bias,
                int64_t num_buckets = 32, int64_t max_distance = 128);

    // x F32 [model_dim, n, batch]; bias: the additive scores of the block (position bias plus
    // mask) F32 [n keys, n queries, num_heads] or null; mask F32 broadcastable to that (or null);
    // buckets I32 [n * n] (query-major). A block with its own table computes its bias from the
    // buckets (plus the mask); others use `bias`. Returns (output, the bias it used).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);
    // F32 [n keys, n queries, num_heads]: the table entry of each head for bucket(key - query).
    ggml_tensor* position_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets, int64_t n);

    int64_t model_dim, inner_dim, num_heads;
    bool has_position_bias;
    int64_t num_buckets, max_distance;
};

class T5LayerSelfAttention : public GGMLBlock {
public:
    T5LayerSelfAttention(const T5Config& params, bool has_position_bias);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);
};

class T5DenseGatedActDense : public UnaryBlock {
public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5LayerFF : public UnaryBlock {
public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5Block : public GGMLBlock {
public:
    T5Block(const T5Config& params, bool has_position_bias);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                  ggml_tensor* mask, ggml_tensor* buckets);
};

class T5Stack : public GGMLBlock {
public:
    explicit T5Stack(const T5Config& params);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* buckets,
                         const std::string& cut_prefix);

    int64_t num_layers;
};

class T5 : public GGMLBlock {
public:
    explicit T5(const T5Config& params);
    // ids I32 [n, batch] -> F32 [model_dim, n, batch].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* buckets);

    T5Config params;
};

class T5Runner : public GGMLRunner {
public:
    T5Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
             bool is_umt5, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "t5"; }

    // False when the probed sizes are inconsistent or a weight record cannot be used (logged);
    // such a runner must not be loaded or computed.
    bool valid() const { return valid_; }
    const std::string& prefix() const { return prefix_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // input_ids I32 [n] or [n, batch]; attention_mask F32 additive, one value per key ([n]) or per
    // (key, query) ([n, n]), 0 to attend and -inf (or a large negative value) to ignore; empty for
    // none. Returns F32 [model_dim, n, batch]; empty, after an error line, for ids out of the table,
    // a mask of another shape, or a failed computation.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<int>& input_ids,
                                  const tavrin::Tensor<float>& attention_mask, bool free_compute_buffer_immediately);

    ggml_cgraph* build_graph(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask);

    // Query-major bucket matrix: entry (i, j) for query i and key j at i * key_length + j.
    static std::vector<int32_t> position_buckets(int query_length, int key_length, int num_buckets = 32,
                                                 int max_distance = 128);

    T5Config params;
    T5 model;

private:
    std::string prefix_;
    bool valid_ = false;
};
