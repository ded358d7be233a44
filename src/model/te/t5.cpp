/*
 * Turns token ids into hidden states through a ggml graph sized from the stored weights.
 * T5Runner's constructor probes the sizes, builds the block tree and binds it to the weights;
 * compute refuses to run unless that succeeded. compute checks its inputs, then gives the base
 * runner a callback to build_graph, which feeds ids, mask and position buckets to the model. Each
 * block returns its hidden states together with the attention bias it used, so a bias worked out
 * in block 0 can serve the blocks after it.
 */
#include "model/te/t5.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/common/block.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

// The two-dimensional record of weight `name` under prefix, looked up as "prefix.name", then as
// "prefix" + name.
const TensorStorage* find_2d(const TensorStorageMap& map, const std::string& prefix, const std::string& name) {
    // The two spellings let a prefix come with or without its trailing dot: "te" matches on the
    // first try, "te." on the second.
    for (const std::string& full : {prefix + "." + name, prefix + name}) {
        auto it = map.find(full);
        if (it != map.end()) {
            // The first name found decides: a record that is not two-dimensional gives null
            // without trying the other spelling, and the caller then keeps its default. The
            // pointer refers into the map, so it is valid only as long as the map's entry.
            return it->second.n_dims == 2 ? &it->second : nullptr;
        }
    }
    return nullptr;
}

constexpr float kFeedForwardScale = 1.0f / 32.0f;
constexpr float kNormEps = 1e-6f;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sizes and position buckets

T5Config T5Config::probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix, bool is_umt5) {
    // Later lookups override earlier ones, so model_dim ends up as wi_0's input width if that
    // record exists, else q's, else the token table's. Sizes without a usable record keep the
    // defaults. Whether the bias table is shared follows from is_umt5 alone, not from the weights.
    T5Config p;
    if (is_umt5) {
        p.vocab_size = 256384;
        p.shared_position_bias = false;
    }
    if (const TensorStorage* ts = find_2d(tensor_storage_map, prefix, "shared.weight")) {
        p.model_dim = ts->ne[0];
        p.vocab_size = ts->ne[1];
    }
    bool heads_known = false;
    if (const TensorStorage* ts = find_2d(tensor_storage_map, prefix,
                                          "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight")) {
        // One column per head, one row per bucket.
        p.num_heads = ts->ne[0];
        p.num_buckets = ts->ne[1];
        heads_known = true;
    }
    if (const TensorStorage* ts =
            find_2d(tensor_storage_map, prefix, "encoder.block.0.layer.0.SelfAttention.q.weight")) {
        p.model_dim = ts->ne[0];
        p.inner_dim = ts->ne[1];
        // Without a bias table to count columns in, heads are taken to be 64 wide: an attention
        // width of 384 gives 6 heads. A width that is not a multiple of 64 leaves the default
        // count, which the runner's constructor then checks for divisibility.
        if (!heads_known && ts->ne[1] % 64 == 0) {
            p.num_heads = ts->ne[1] / 64;
        }
    }
    if (const TensorStorage* ts =
            find_2d(tensor_storage_map, prefix, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight")) {
        p.model_dim = ts->ne[0];
        p.ff_dim = ts->ne[1];
    }
    std::string blocks = prefix;
    // Adds the dot only where it is needed, so "te" and "te." both scan for "te.encoder.block.",
    // and an empty prefix scans for "encoder.block.".
    if (!blocks.empty() && !tavrin::ends_with(blocks, ".")) {
        blocks += ".";
    }
    blocks += "encoder.block.";
    int64_t highest = -1;
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (!tavrin::starts_with(name, blocks)) {
            continue;
        }
        const size_t dot = name.find('.', blocks.size());
        if (dot == std::string::npos) {
            continue;
        }
        // strtoll stops at the dot after the index, so "encoder.block.23.layer.0..." yields 23
        // and, through highest + 1, 24 layers. Only the highest index matters: a gap below it is
        // still counted as a layer.
        highest = std::max<int64_t>(highest, std::strtoll(name.c_str() + blocks.size(), nullptr, 10));
    }
    if (highest >= 0) {
        p.num_layers = highest + 1;
    }
    return p;
}

std::vector<int32_t> relative_position_bucket(const std::vector<int32_t>& relative_positions, int num_buckets,
                                              int max_distance) {
    // With 32 buckets, half is 16 and max_exact is 8. Distance -3 goes to bucket 3, +3 to 19 and 0
    // to 0. The logarithms below need max_exact to be at least 1 and max_distance to be larger
    // than it.
    const int half = num_buckets / 2;
    const int max_exact = half / 2;
    std::vector<int32_t> out(relative_positions.size());
    for (size_t i = 0; i < relative_positions.size(); ++i) {
        const int32_t r = relative_positions[i];
        const int start = r > 0 ? half : 0;
        const int32_t n = std::abs(r);
        if (n < max_exact) {
            out[i] = start + n;
            continue;
        }
        // Maps max_exact..max_distance onto 0..1 on a log scale. With the defaults, distance 20
        // gives ln(2.5) / ln(16) = 0.33, times 8 truncated to 2, so bucket 10, or 26 for a key
        // after the query.
        const float ratio = std::log((float)n / (float)max_exact) / std::log((float)max_distance / (float)max_exact);
        const int large = max_exact + (int)(ratio * (float)(half - max_exact));
        // At max_distance the ratio reaches 1 and large would be 16, the first bucket of the other
        // direction; the clamp keeps this and longer distances in the last bucket of their own
        // half (15 or 31).
        out[i] = start + std::min(large, half - 1);
    }
    return out;
}

std::vector<int32_t> T5Runner::position_buckets(int query_length, int key_length, int num_buckets, int max_distance) {
    std::vector<int32_t> relative((size_t)query_length * (size_t)key_length);
    for (int i = 0; i < query_length; ++i) {
        for (int j = 0; j < key_length; ++j) {
            // Negative for keys before the query, positive for those after. For three tokens the
            // rows are 0 1 2, -1 0 1 and -2 -1 0, which become buckets 0 17 18, 1 0 17 and 2 1 0.
            // position_bias relies on this order when it reshapes the lookup.
            relative[(size_t)i * key_length + j] = j - i;
        }
    }
    return relative_position_bucket(relative, num_buckets, max_distance);
}

// ---------------------------------------------------------------------------------------------
// Blocks

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_position_bias,
                         int64_t num_buckets, int64_t max_distance)
    : model_dim(model_dim),
      inner_dim(inner_dim),
      num_heads(num_heads),
      has_position_bias(has_position_bias),
      num_buckets(num_buckets),
      max_distance(max_distance) {
    blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    if (has_position_bias) {
        // One row per bucket, one learned score per head. Registering the table only here means a
        // block without it looks for no such weight.
        blocks["relative_attention_bias"] = std::make_shared<Embedding>(num_buckets, num_heads);
    }
}

ggml_tensor* T5Attention::position_bias(GGMLRunnerContext* ctx, ggml_tensor* buckets, int64_t n) {
    ggml_context* c = ctx->ctx;
    // [num_heads, n * n, 1], key fastest within a query
    ggml_tensor* bias =
        as<Embedding>(blocks["relative_attention_bias"])->forward(ctx, ggml_reshape_2d(c, buckets, n * n, 1));
    bias = ggml_reshape_3d(c, bias, num_heads, n, n);
    // Moves heads from the fastest axis to the slowest, giving the layout in which scores are
    // added. ggml_permute only changes strides, so ggml_cont is needed to store the values in the
    // new order.
    bias = ggml_cont(c, ggml_permute(c, bias, 2, 0, 1, 3));  // [n keys, n queries, num_heads]
    ggml_set_name(bias, "t5.position_bias");
    return bias;
}

std::pair<ggml_tensor*, ggml_tensor*> T5Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                           ggml_tensor* mask, ggml_tensor* buckets) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* q = as<Linear>(blocks["q"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["k"])->forward(ctx, x);
    ggml_tensor* v = as<Linear>(blocks["v"])->forward(ctx, x);
    // A block with its own table ignores the bias passed in and starts afresh, so the mask has to
    // be added here. The in-place add touches only the tensor position_bias has just made.
    if (has_position_bias && buckets != nullptr) {
        bias = position_bias(ctx, buckets, x->ne[1]);
        if (mask != nullptr) {
            bias = ggml_add_inplace(c, bias, mask);
        }
    } else if (bias == nullptr) {
        bias = mask;
    }
    // The shared attention divides the scores by sqrt(d_head); T5's are unscaled.
    const float d_head = (float)(inner_dim / num_heads);
    // With width 4096 and 64 heads, d_head is 64: keys grow by 8 and the later division by 8
    // restores the plain product of q and k. Changing the scaling in the shared attention would
    // require changing this too.
    k = ggml_scale_inplace(c, k, std::sqrt(d_head));
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, bias, false, false, 1.0f);
    // Hands back the bias with the mask included, ready for the next block to reuse.
    return {as<Linear>(blocks["o"])->forward(ctx, a), bias};
}

T5LayerSelfAttention::T5LayerSelfAttention(const T5Config& params, bool has_position_bias) {
    blocks["SelfAttention"] = std::make_shared<T5Attention>(params.model_dim, params.inner_dim, params.num_heads,
                                                            has_position_bias, params.num_buckets, params.max_distance);
    blocks["layer_norm"] = std::make_shared<RMSNorm>(params.model_dim, kNormEps);
}

std::pair<ggml_tensor*, ggml_tensor*> T5LayerSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                    ggml_tensor* bias, ggml_tensor* mask,
                                                                    ggml_tensor* buckets) {
    ggml_tensor* h = as<RMSNorm>(blocks["layer_norm"])->forward(ctx, x);
    auto [a, used_bias] = as<T5Attention>(blocks["SelfAttention"])->forward(ctx, h, bias, mask, buckets);
    // The residual is the input before normalization. The sum overwrites the attention output, not
    // x.
    return {ggml_add_inplace(ctx->ctx, a, x), used_bias};
}

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    // The scale belongs to wo alone; wi_0 and wi_1 run unscaled.
    blocks["wo"] = std::make_shared<Linear>(ff_dim, model_dim, false, false, false, kFeedForwardScale);
}

ggml_tensor* T5DenseGatedActDense::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = ggml_ext_gelu(ctx->ctx, as<Linear>(blocks["wi_0"])->forward(ctx, x), true);
    // The gate: the activated wi_0 branch is multiplied element by element with the linear wi_1
    // branch, so both must have ff_dim width.
    h = ggml_mul_inplace(ctx->ctx, h, as<Linear>(blocks["wi_1"])->forward(ctx, x));
    return as<Linear>(blocks["wo"])->forward(ctx, h);
}

T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim) {
    blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    blocks["layer_norm"] = std::make_shared<RMSNorm>(model_dim, kNormEps);
}

ggml_tensor* T5LayerFF::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<RMSNorm>(blocks["layer_norm"])->forward(ctx, x);
    h = as<T5DenseGatedActDense>(blocks["DenseReluDense"])->forward(ctx, h);
    return ggml_add_inplace(ctx->ctx, h, x);
}

T5Block::T5Block(const T5Config& params, bool has_position_bias) {
    // These keys, dots included, become part of the weight names, such as
    // "encoder.block.0.layer.0.SelfAttention.q.weight", which probe also looks up. Renaming one
    // breaks the match with stored weights.
    blocks["layer.0"] = std::make_shared<T5LayerSelfAttention>(params, has_position_bias);
    blocks["layer.1"] = std::make_shared<T5LayerFF>(params.model_dim, params.ff_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* bias,
                                                       ggml_tensor* mask, ggml_tensor* buckets) {
    auto [h, used_bias] = as<T5LayerSelfAttention>(blocks["layer.0"])->forward(ctx, x, bias, mask, buckets);
    return {as<T5LayerFF>(blocks["layer.1"])->forward(ctx, h), used_bias};
}

T5Stack::T5Stack(const T5Config& params) : num_layers(params.num_layers) {
    for (int64_t i = 0; i < num_layers; ++i) {
        // Block 0 needs a table in either case, since nothing before it could supply a bias.
        const bool own_table = i == 0 || !params.shared_position_bias;
        blocks["block." + std::to_string(i)] = std::make_shared<T5Block>(params, own_table);
    }
    blocks["final_layer_norm"] = std::make_shared<RMSNorm>(params.model_dim, kNormEps);
}

ggml_tensor* T5Stack::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* buckets,
                              const std::string& cut_prefix) {
    ggml_tensor* bias = nullptr;
    for (int64_t i = 0; i < num_layers; ++i) {
        // Passes the bias from block to block. With a shared table, block 0 computes it and the
        // others return it unchanged; with a table per block, each replaces it.
        std::tie(x, bias) = as<T5Block>(blocks["block." + std::to_string(i)])->forward(ctx, x, bias, mask, buckets);
        if (!cut_prefix.empty()) {
            tavrin::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".block." + std::to_string(i), "x");
        }
    }
    return as<RMSNorm>(blocks["final_layer_norm"])->forward(ctx, x);
}

T5::T5(const T5Config& params) : params(params) {
    blocks["encoder"] = std::make_shared<T5Stack>(params);
    blocks["shared"] = std::make_shared<Embedding>(params.vocab_size, params.model_dim);
}

ggml_tensor* T5::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* mask, ggml_tensor* buckets) {
    ggml_tensor* x = as<Embedding>(blocks["shared"])->forward(ctx, ids);
    tavrin::ggml_graph_cut::mark_graph_cut(x, "t5.prelude", "x");
    return as<T5Stack>(blocks["encoder"])->forward(ctx, x, mask, buckets, "t5");
}

// ---------------------------------------------------------------------------------------------
// Runner

T5Runner::T5Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   bool is_umt5, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)),
      params(T5Config::probe(tensor_storage_map, prefix, is_umt5)),
      model(params),
      prefix_(prefix) {
    // Testing num_heads first keeps the remainder from dividing by zero. Returning early leaves
    // valid_ false, which makes compute refuse to run.
    if (params.num_heads < 1 || params.inner_dim % params.num_heads != 0 || params.num_layers < 1) {
        LOG_ERROR("t5: attention width %lld does not divide into %lld heads", (long long)params.inner_dim,
                  (long long)params.num_heads);
        return;
    }
    valid_ = model.init(get_params_ctx(), tensor_storage_map, prefix_);
}

void T5Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// Does no checking of its own: ids must lie within the token table and the mask must already have
// shape [n] or [n, n], as compute ensures.
ggml_cgraph* T5Runner::build_graph(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    const int n = (int)input_ids.shape()[0];
    ggml_tensor* ids = make_input_tensor(input_ids);
    ggml_tensor* mask = attention_mask.empty() ? nullptr : make_input_tensor(attention_mask);
    // I32 [n * n], query-major
    ggml_tensor* buckets = make_input_tensor(tavrin::Tensor<int>({(int64_t)n * n}, [&] {
        std::vector<int32_t> b = position_buckets(n, n, (int)params.num_buckets, (int)params.max_distance);
        return std::vector<int>(b.begin(), b.end());
    }()));
    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, ids, mask, buckets));
    return gf;
}

tavrin::Tensor<float> T5Runner::compute(int n_threads, const tavrin::Tensor<int>& input_ids,
                                        const tavrin::Tensor<float>& attention_mask,
                                        bool free_compute_buffer_immediately) {
    if (!valid_) {
        LOG_ERROR("t5: the text encoder's weights could not be set up");
        return {};
    }
    if (input_ids.empty() || input_ids.dim() > 2) {
        LOG_ERROR("t5: expected token ids [n] or [n, batch]");
        return {};
    }
    // Ids index rows of the token table directly, so each one is checked before a graph is built.
    for (int id : input_ids.values()) {
        if (id < 0 || id >= params.vocab_size) {
            LOG_ERROR("t5: token id %d is outside the table of %lld rows", id, (long long)params.vocab_size);
            return {};
        }
    }
    const int64_t n = input_ids.shape()[0];
    // Only the number of values is compared, not the shape. There is no batch axis: one mask
    // applies to all sequences of the batch.
    if (!attention_mask.empty() && attention_mask.numel() != n && attention_mask.numel() != n * n) {
        LOG_ERROR("t5: an attention mask of %lld values does not fit %lld tokens", (long long)attention_mask.numel(),
                  (long long)n);
        return {};
    }
    tavrin::Tensor<float> mask = attention_mask;
    if (!mask.empty()) {
        // Works on a copy because the caller's tensor is const. Shape [n] broadcasts over queries
        // and heads, [n, n] over heads only. A single token fits both cases and takes [1].
        mask.reshape(mask.numel() == n ? tavrin::Shape{n} : tavrin::Shape{n, n});
    }
    // Captures input_ids and mask by reference; both outlive the base compute call that receives
    // the callback.
    auto get_graph = [&]() { return build_graph(input_ids, mask); };
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false), 3);
}
