/*
 * Turns a mono waveform into a ggml graph that yields the hidden states of the wav2vec2
 * transformer, and decides beforehand whether the weight files fit. The runner picks a
 * configuration, builds the block tree from it and lets every block create its parameters; it then
 * compares those parameters with the stored records, so creation has to come before the check. The
 * outcome stays in error_ and valid_, which compute consults first. A run normalises the samples,
 * then passes them through the strided convolutions, the projection to the transformer width, the
 * positional convolution and the layers, whose states are gathered into one tensor.
 */
#include "model/audio/wav2vec2.h"

#include <cmath>
#include <tuple>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace tavrin::wav2vec2 {

namespace {

using tavrin::graph_prelude::as;

// The pointer refers into the map, so it holds only as long as the map does. Looking up with find
// leaves the map unchanged when the name is absent.
const TensorStorage* find_record(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// Reads n_dims entries of ne, so the caller must pass no more than the array holds; {128, 1, 1}
// gives "[128, 1, 1]".
std::string shape_text(const int64_t* ne, int n_dims) {
    std::string s = "[";
    for (int d = 0; d < n_dims; ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(ne[d]);
    }
    return s + "]";
}

// Kernels and strides together fix the frame grid. The strides multiply to 5 * 2^6 = 320 samples
// per frame, and the window of one output frame is 10 + 2*5 + 2*10 + 2*20 + 2*40 + 1*80 + 1*160 =
// 400 samples. kMinSamples and the 320 in frame_count depend on these tables and must change with
// them.
constexpr int kConvKernels[7] = {10, 3, 3, 3, 3, 2, 2};
constexpr int kConvStrides[7] = {5, 2, 2, 2, 2, 2, 2};
constexpr float kNormEps = 1e-5f;

}  // namespace

Wav2Vec2Config Wav2Vec2Config::large() {
    return Wav2Vec2Config();
}

// Fields not set here keep the defaults of the large preset, among them conv_dim = 512. Heads stay
// 64 wide in both presets: 768 / 12 and 1024 / 16.
Wav2Vec2Config Wav2Vec2Config::base() {
    Wav2Vec2Config c;
    c.embed_dim = 768;
    c.num_heads = 12;
    c.num_layers = 12;
    c.feat_extract_norm = "group";
    c.conv_bias = false;
    c.do_stable_layer_norm = false;
    return c;
}

int64_t frame_count(int64_t n_samples) {
    // The lower bound needs its own test because integer division truncates towards zero: 399
    // samples would give -1 / 320 + 1 = 1 frame instead of 0. Otherwise 400 and 719 samples give 1
    // frame, 720 give 2, and one second (16000) gives 15600 / 320 + 1 = 49.
    return n_samples < kMinSamples ? 0 : (n_samples - kMinSamples) / 320 + 1;
}

// The prefix is joined to the name without a separator, so it must end in "." here, unlike the
// runner's prefix_.
Wav2Vec2Config probe_wav2vec2_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const TensorStorage* bias = find_record(tensor_storage_map, prefix + "encoder.layer_norm.bias");
    if (bias == nullptr) {
        LOG_WARN("wav2vec2: %sencoder.layer_norm.bias not found, using large defaults", prefix.c_str());
        return Wav2Vec2Config::large();
    }
    const int64_t e = bias->ne[0];
    if (e == 768) {
        return Wav2Vec2Config::base();
    }
    // Another width does not stop here: the large preset is returned and check_weights, told that
    // the sizes were detected, refuses the model by the same bias.
    if (e != 1024) {
        LOG_WARN("wav2vec2: unsupported embed_dim %lld, using large defaults", (long long)e);
    }
    return Wav2Vec2Config::large();
}

// Two passes, since the variance needs the finished mean. {1, 3} has mean 2 and variance 1, so the
// result is close to {-1, 1}. An empty vector comes back empty, as neither loop that uses the mean
// runs.
std::vector<float> normalize_waveform(const std::vector<float>& samples) {
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (float x : samples) {
        sum += x;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (float x : samples) {
        squares += (x - mean) * (x - mean);
    }
    // The 1e-7 keeps the scale finite for a constant clip, whose variance is 0; its samples then
    // come out as zeros.
    const float scale = static_cast<float>(1.0 / std::sqrt(squares / n + 1e-7));
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        out[i] = static_cast<float>((samples[i] - mean) * static_cast<double>(scale));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Feature extractor

Wav2Vec2ConvLayer::Wav2Vec2ConvLayer(int64_t in_channels, int64_t out_channels, int kernel, int stride, bool bias,
                                     Norm norm)
    : in_channels(in_channels), out_channels(out_channels), kernel(kernel), stride(stride), bias(bias), norm(norm) {}

void Wav2Vec2ConvLayer::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    const std::string& prefix) {
    // The parameter starts from the stored type, a type that tavrin_ggml_is_own_type accepts is
    // replaced by F16, and loadable_type has the last word. The order matters, as the replacement
    // itself must still pass through loadable_type.
    ggml_type wtype = stored_weight_type(tensor_storage_map, prefix + "conv.weight", GGML_TYPE_F32);
    wtype = tavrin_ggml_is_own_type(wtype) ? GGML_TYPE_F16 : wtype;
    wtype = loadable_type(tensor_storage_map, prefix + "conv.weight", wtype);
    params["conv.weight"] = ggml_new_tensor_3d(ctx, wtype, kernel, in_channels, out_channels);  // [K, C_in, C_out]
    // Optional parameters are created strictly by the configuration, not by what the file holds.
    // Since check_weights requires a record for every created parameter, a wrong flag here shows
    // up as a missing weight.
    if (bias) {
        params["conv.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
    // Both kinds of norm use the same names and shapes, one scale and one offset per channel, so
    // the file alone does not tell them apart at this layer.
    if (norm != Norm::none) {
        params["layer_norm.weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
        params["layer_norm.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// x F32 [T, C_in, 1] -> F32 [T_out, C_out, 1]. On a CPU-only graph the program's own convolution
// (T as the width, height 1, bias in its store); elsewhere the im2col product on the F32 weight.
ggml_tensor* Wav2Vec2ConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["conv.weight"];
    ggml_tensor* b = bias ? params["conv.bias"] : nullptr;
    const int64_t t_in = x->ne[0];
    ggml_tensor* y;
    if (ctx->cpu_gemm) {
        // Reshaping needs contiguous data, hence the ggml_ext_cont. The last extent is fixed at 1,
        // so a layer handles one clip at a time.
        ggml_tensor* x4 = ggml_reshape_4d(c, ggml_ext_cont(c, x), t_in, 1, in_channels, 1);
        ggml_tensor* w4 = ggml_reshape_4d(c, w, kernel, 1, in_channels, out_channels);
        y = ggml_ext_conv_2d(c, x4, w4, b, stride, 1, 0, 0, 1, 1, 1.0f, false, false, false, true);  // [T', 1, C, 1]
    } else {
        y = ggml_ext_conv_1d_grouped(c, x, w, b, stride, 0, 1, 1, true);
        // Brings this branch to the [T', 1, C, 1] of the other one, so the norms below find the
        // channels in the same dimension either way.
        y = ggml_reshape_4d(c, y, y->ne[0], 1, out_channels, 1);
    }
    if (norm == Norm::layer) {
        y = ggml_ext_channel_layer_norm(c, y, params["layer_norm.weight"], params["layer_norm.bias"], kNormEps,
                                        ctx->cpu_gemm);
    } else if (norm == Norm::group) {
        // As many groups as channels means that each channel is normalised alone, over its own
        // time axis.
        y = ggml_ext_group_norm(c, y, params["layer_norm.weight"], params["layer_norm.bias"], (int)out_channels,
                                kNormEps, false, ctx->cpu_gemm, true);
    }
    y = ggml_gelu_erf_inplace(c, ggml_ext_cont(c, y));
    // Dropping the height of 1 restores the [T, C, 1] layout that the next layer expects as its
    // input.
    return ggml_reshape_3d(c, y, y->ne[0], out_channels, 1);
}

Wav2Vec2FeatureEncoder::Wav2Vec2FeatureEncoder(const Wav2Vec2Config& config) {
    // Any value other than "layer" selects the group form, in which the first layer alone is
    // normalised and the other six have no norm parameters.
    const bool layer = config.feat_extract_norm == "layer";
    for (int i = 0; i < 7; ++i) {
        using Norm = Wav2Vec2ConvLayer::Norm;
        const Norm norm = layer ? Norm::layer : (i == 0 ? Norm::group : Norm::none);
        blocks["conv_layers." + std::to_string(i)] = std::make_shared<Wav2Vec2ConvLayer>(
            i == 0 ? 1 : config.conv_dim, config.conv_dim, kConvKernels[i], kConvStrides[i], config.conv_bias, norm);
    }
}

ggml_tensor* Wav2Vec2FeatureEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Each layer shortens time to (T - K) / S + 1. The shortest accepted clip goes 400 -> 79 -> 39
    // -> 19 -> 9 -> 4 -> 2 -> 1, so anything shorter leaves the last layer without a full window.
    for (int i = 0; i < 7; ++i) {
        x = as<Wav2Vec2ConvLayer>(blocks["conv_layers." + std::to_string(i)])->forward(ctx, x);
    }
    // The blocks that follow normalise and multiply along the first dimension, so the channels
    // have to move there from the second.
    return ggml_ext_transpose_cont(ctx->ctx, x, ctx->cpu_gemm);  // [C, T, 1]
}

Wav2Vec2FeatureProjection::Wav2Vec2FeatureProjection(const Wav2Vec2Config& config) {
    // The norm acts before the widening and is therefore conv_dim wide, not embed_dim.
    blocks["layer_norm"] = std::make_shared<LayerNorm>(config.conv_dim, kNormEps);
    blocks["projection"] = std::make_shared<Linear>(config.conv_dim, config.embed_dim);
}

ggml_tensor* Wav2Vec2FeatureProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<LayerNorm>(blocks["layer_norm"])->forward(ctx, x);
    return as<Linear>(blocks["projection"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Positional convolution

Wav2Vec2PositionalConvEmbedding::Wav2Vec2PositionalConvEmbedding(int64_t embed_dim) : embed_dim(embed_dim) {
    // The kernel shape uses embed_dim / kPosConvGroups, which would silently truncate for a width
    // that is not a multiple of 16. The presets give 48 and 64 channels per group.
    GGML_ASSERT(embed_dim > 0 && embed_dim % kPosConvGroups == 0);
}

std::string positional_conv_problem(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                    int64_t embed_dim) {
    // The presence of weight_g alone selects the naming scheme, by the same test as in
    // init_params. The two must stay alike, or the check would cover other names than the
    // parameters created. A file with weight_g but no weight_v is thus reported as lacking
    // weight_v.
    const bool legacy = find_record(tensor_storage_map, prefix + "conv.weight_g") != nullptr;
    const std::string g_name = prefix + (legacy ? "conv.weight_g" : "conv.parametrizations.weight.original0");
    const std::string v_name = prefix + (legacy ? "conv.weight_v" : "conv.parametrizations.weight.original1");
    const int64_t g_want[4] = {kPosConvKernel, 1, 1, 1};
    const int64_t v_want[4] = {kPosConvKernel, embed_dim / kPosConvGroups, embed_dim, 1};
    // The arrays decay to pointers inside the pairs, so want points at g_want and v_want, which
    // outlive the loop. The first mismatch ends the search, g before v.
    for (const auto& [name, want] : {std::pair{g_name, g_want}, std::pair{v_name, v_want}}) {
        const TensorStorage* record = find_record(tensor_storage_map, name);
        if (record == nullptr) {
            return "the positional convolution has no " + name;
        }
        // All four extents are compared but not the stored rank; n_dims serves only to print the
        // shape.
        if (record->ne[0] != want[0] || record->ne[1] != want[1] || record->ne[2] != want[2] ||
            record->ne[3] != want[3]) {
            return name + " is " + shape_text(record->ne, record->n_dims) + " where the encoder " +
                   std::to_string(embed_dim) + " wide takes " + shape_text(want, 3);
        }
    }
    return {};
}

void Wav2Vec2PositionalConvEmbedding::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                                  const std::string& prefix) {
    // A missing or misshaped pair is reported by the runner (positional_conv_problem), which then
    // refuses the model; the parameters are made with the shapes the encoder needs.
    const bool legacy = find_record(tensor_storage_map, prefix + "conv.weight_g") != nullptr;
    const std::string g_name = legacy ? "conv.weight_g" : "conv.parametrizations.weight.original0";
    const std::string v_name = legacy ? "conv.weight_v" : "conv.parametrizations.weight.original1";
    ggml_type vtype = stored_weight_type(tensor_storage_map, prefix + v_name, GGML_TYPE_F16);
    vtype = tavrin_ggml_is_own_type(vtype) ? GGML_TYPE_F16 : vtype;
    // g is small and enters the division in forward directly, so it is made F32, while v may keep
    // a more compact stored type and is cast there.
    params[g_name] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kPosConvKernel, 1, 1);
    params[v_name] = ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + v_name, vtype), kPosConvKernel,
                                        embed_dim / kPosConvGroups, embed_dim);
    // Unlike g and v, the bias is optional: it is created only if the file has it, so its absence
    // is no error. forward reads the flag, which means init_params must have run first.
    has_bias_ = find_record(tensor_storage_map, prefix + "conv.bias") != nullptr;
    if (has_bias_) {
        params["conv.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    }
}

// The weight w = v * g / |v|_k, the norm taken per kernel position k over all other entries.
ggml_tensor* Wav2Vec2PositionalConvEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* g = nullptr;
    ggml_tensor* v = nullptr;
    // Matching by suffix lets one loop serve both naming schemes; "conv.bias" matches neither test
    // and is skipped.
    for (auto& [name, t] : params) {
        if (name.ends_with("weight_g") || name.ends_with("original0")) {
            g = t;  // F32 [128, 1, 1]
        } else if (name.ends_with("weight_v") || name.ends_with("original1")) {
            v = t;  // [128, E / 16, E]
        }
    }
    v = ggml_ext_cast_f32(c, ctx->backend, v);
    const int64_t per_tap = v->ne[1] * v->ne[2];
    // ggml_sum_rows adds along the first dimension, so the 128 taps must become the outer one and
    // everything else be flattened into a row. For a width of 768 a row holds 48 * 768 = 36864
    // entries. The copy makes the permuted data contiguous for the reshape.
    ggml_tensor* by_tap = ggml_cont(c, ggml_permute(c, v, 2, 0, 1, 3));  // [E / 16, E, 128]
    by_tap = ggml_reshape_2d(c, by_tap, per_tap, kPosConvKernel);
    ggml_tensor* norm = ggml_sqrt(c, ggml_sum_rows(c, ggml_sqr(c, by_tap)));  // [1, 128]
    norm = ggml_reshape_3d(c, norm, kPosConvKernel, 1, 1);
    // g / norm is [128, 1, 1] and broadcasts over v, giving the entries at tap k the norm g[k]. If
    // they have norm 4 and g[k] is 2, each is multiplied by 0.5.
    ggml_tensor* w = ggml_mul(c, v, ggml_div(c, g, norm));  // [128, E / 16, E]

    const int64_t t = x->ne[1];
    ggml_tensor* xt = ggml_ext_transpose_cont(c, x, ctx->cpu_gemm);  // [T, E, 1]
    // With an even kernel and 64 zeros on both sides the output is one frame too long: T + 2 * 64
    // - 128 + 1 = T + 1, so 49 frames become 50.
    ggml_tensor* y = ggml_ext_conv_1d_grouped(c, xt, w, has_bias_ ? params["conv.bias"] : nullptr, 1,
                                              kPosConvKernel / 2, 1, kPosConvGroups, true);  // [T + 1, E, 1]
    y = ggml_gelu_erf_inplace(c, y);
    // The view keeps the row stride of T + 1 entries and just hides the last one, so it is not
    // contiguous; the ggml_cont after the transpose packs the result again.
    y = ggml_view_3d(c, y, t, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);  // the first T frames
    return ggml_cont(c, ggml_transpose(c, y));                             // [E, T, 1]
}

// ---------------------------------------------------------------------------------------------
// Transformer

Wav2Vec2FeedForward::Wav2Vec2FeedForward(const Wav2Vec2Config& config) {
    // ff_dim is four times the width: 3072 for base and 4096 for large.
    blocks["intermediate_dense"] = std::make_shared<Linear>(config.embed_dim, config.ff_dim());
    blocks["output_dense"] = std::make_shared<Linear>(config.ff_dim(), config.embed_dim);
}

ggml_tensor* Wav2Vec2FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = as<Linear>(blocks["intermediate_dense"])->forward(ctx, x);
    x = ggml_ext_gelu_f32(ctx->ctx, x, ctx->cpu_gemm);
    return as<Linear>(blocks["output_dense"])->forward(ctx, x);
}

Wav2Vec2Attention::Wav2Vec2Attention(const Wav2Vec2Config& config) : num_heads(config.num_heads) {
    for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        blocks[name] = std::make_shared<Linear>(config.embed_dim, config.embed_dim);
    }
}

ggml_tensor* Wav2Vec2Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* q = as<Linear>(blocks["q_proj"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["k_proj"])->forward(ctx, x);
    ggml_tensor* v = as<Linear>(blocks["v_proj"])->forward(ctx, x);
    // The first nullptr is the mask: every frame attends to every other, so the scores grow with
    // the square of the clip length. At the longest clip, 5999 * 5999 scores for 16 heads at four
    // bytes each come to about 2.3 GB, which is why kMaxSamples bounds the input.
    ggml_tensor* a =
        ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f, nullptr);
    return as<Linear>(blocks["out_proj"])->forward(ctx, a);
}

// Both orders use the same block names and shapes, so the weight check cannot notice a wrong
// pre_norm; it has to come from the configuration.
Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(const Wav2Vec2Config& config) : pre_norm(config.do_stable_layer_norm) {
    blocks["attention"] = std::make_shared<Wav2Vec2Attention>(config);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(config.embed_dim, kNormEps);
    blocks["feed_forward"] = std::make_shared<Wav2Vec2FeedForward>(config);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(config.embed_dim, kNormEps);
}

ggml_tensor* Wav2Vec2EncoderLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto* attention = as<Wav2Vec2Attention>(blocks["attention"]);
    auto* norm1 = as<LayerNorm>(blocks["layer_norm"]);
    auto* ff = as<Wav2Vec2FeedForward>(blocks["feed_forward"]);
    auto* norm2 = as<LayerNorm>(blocks["final_layer_norm"]);
    ggml_context* c = ctx->ctx;
    if (pre_norm) {
        // Pre-norm: the norms touch only what enters each branch, and the residual sum itself
        // carries on unnormalised. The encoder therefore norms once more after the last layer.
        ggml_tensor* h = ggml_ext_add_residual(c, attention->forward(ctx, norm1->forward(ctx, x)), x);
        return ggml_ext_add_residual(c, ff->forward(ctx, norm2->forward(ctx, h)), h);
    }
    // Post-norm: each norm is applied to the sum of branch and input, so what leaves the layer is
    // already normalised.
    ggml_tensor* h = norm1->forward(ctx, ggml_ext_add_residual(c, attention->forward(ctx, x), x));
    return norm2->forward(ctx, ggml_ext_add_residual(c, ff->forward(ctx, h), h));
}

Wav2Vec2Encoder::Wav2Vec2Encoder(const Wav2Vec2Config& config)
    : num_layers(config.num_layers), pre_norm(config.do_stable_layer_norm) {
    blocks["pos_conv_embed"] = std::make_shared<Wav2Vec2PositionalConvEmbedding>(config.embed_dim);
    for (int i = 0; i < num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Wav2Vec2EncoderLayer>(config);
    }
    blocks["layer_norm"] = std::make_shared<LayerNorm>(config.embed_dim, kNormEps);
}

ggml_tensor* Wav2Vec2Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto* norm = as<LayerNorm>(blocks["layer_norm"]);
    // The positional convolution reads the same x it is added to, so the sum must not be written
    // in place.
    x = ggml_add(ctx->ctx, x, as<Wav2Vec2PositionalConvEmbedding>(blocks["pos_conv_embed"])->forward(ctx, x));
    // The encoder norm runs exactly once, here or after the layers. Here it becomes part of the
    // first saved state; with pre_norm it affects the last state alone.
    if (!pre_norm) {
        x = norm->forward(ctx, x);
    }
    std::vector<ggml_tensor*> states;
    states.reserve((size_t)num_layers + 1);
    for (int i = 0; i < num_layers; ++i) {
        // Saved before the layer runs, so entry i is the input of layer i. The vector holds graph
        // tensors, not copies: a layer that wrote over its input would alter a saved state.
        states.push_back(x);
        x = as<Wav2Vec2EncoderLayer>(blocks["layers." + std::to_string(i)])->forward(ctx, x);
    }
    if (pre_norm) {
        x = norm->forward(ctx, x);
    }
    states.push_back(x);
    // Each state copied once into its slice of the result (a tree of concats copies each several times).
    ggml_context* c = ctx->ctx;
    // One slice per layer plus one for the final output: 13 for base, 25 for large. The longest
    // clip with the large preset needs 1024 * 5999 * 25 floats, about 614 MB.
    ggml_tensor* all = ggml_ext_zeros(c, x->ne[0], x->ne[1], (int64_t)states.size());  // [E, T, layers + 1]
    for (size_t l = 0; l < states.size(); ++l) {
        // nb[2] is the size of one slice in bytes, so state l lands at l * nb[2]; with E = 1024
        // and T = 49 that is l * 200704. Assigning the result back to all chains the copies, and
        // without it the graph built from the returned tensor would miss the earlier ones.
        all = ggml_set_inplace(c, all, ggml_ext_cont(c, states[l]), all->nb[1], all->nb[2], all->nb[3], l * all->nb[2]);
    }
    return all;
}

Wav2Vec2Model::Wav2Vec2Model(const Wav2Vec2Config& config) : config(config) {
    // The block names are parts of the stored weight names, so renaming one would make its weights
    // unfindable.
    blocks["feature_extractor"] = std::make_shared<Wav2Vec2FeatureEncoder>(config);
    blocks["feature_projection"] = std::make_shared<Wav2Vec2FeatureProjection>(config);
    blocks["encoder"] = std::make_shared<Wav2Vec2Encoder>(config);
}

ggml_tensor* Wav2Vec2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    ggml_tensor* x = as<Wav2Vec2FeatureEncoder>(blocks["feature_extractor"])->forward(ctx, waveform);
    x = as<Wav2Vec2FeatureProjection>(blocks["feature_projection"])->forward(ctx, x);
    return as<Wav2Vec2Encoder>(blocks["encoder"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

// Removes a single trailing dot, as later names are joined with their own; an empty prefix stays
// empty.
std::string strip_dot(const std::string& prefix) {
    return !prefix.empty() && prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

}  // namespace

Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                                         const Wav2Vec2Config* sizes)
    : AudioFeatureEncoder(backend, std::move(manager)),
      model_(sizes != nullptr ? *sizes : probe_wav2vec2_config(tensor_storage_map, prefix)),
      prefix_(strip_dot(prefix)) {
    // A failure is kept rather than acted on at once, because check_weights can often name the
    // offending weight and its message takes precedence.
    const bool init_ok = model_.init(get_params_ctx(), tensor_storage_map, prefix_);
    // Sizes passed in by the caller lift the restriction to the two preset widths, while all other
    // checks still apply.
    error_ = check_weights(tensor_storage_map, sizes == nullptr);
    if (!error_.empty()) {
        LOG_ERROR("wav2vec2: %s", error_.c_str());
    } else if (!init_ok) {
        error_ = "a weight of the encoder cannot be used";  // the layer that refused it logged why
    }
    valid_ = error_.empty();
    // Logged for a refused model too, which shows the sizes its weights were compared with.
    LOG_INFO("%s: %lld wide, %d layers of %d heads, %s-normed convolutions%s, %s layers", get_desc().c_str(),
             (long long)config().embed_dim, config().num_layers, config().num_heads, config().feat_extract_norm.c_str(),
             config().conv_bias ? " with biases" : "", config().do_stable_layer_norm ? "pre-norm" : "post-norm");
}

// An audio encoder file without an encoder, of a width the presets do not know, or with a weight
// missing or misshaped is named here instead of failing at load.
std::string Wav2Vec2ModelRunner::check_weights(const TensorStorageMap& tensor_storage_map, bool detected) {
    const std::string bias_name = prefix_ + ".encoder.layer_norm.bias";
    const TensorStorage* bias = find_record(tensor_storage_map, bias_name);
    if (bias == nullptr) {
        return "no wav2vec2 encoder in the audio encoder files (" + bias_name + " is missing)";
    }
    // Tested before any shape, since a detected but unknown width was given the large preset and
    // would otherwise be reported as a misleading mismatch of some other weight.
    if (detected && bias->ne[0] != 768 && bias->ne[0] != 1024) {
        return bias_name + " has " + std::to_string(bias->ne[0]) +
               " entries; the encoders served are 768 (base) and 1024 (large) wide";
    }
    // Runs ahead of the general loop so that a bad g or v is described on its own terms; the
    // separator is added because prefix_ has none.
    std::string problem =
        positional_conv_problem(tensor_storage_map, prefix_ + ".encoder.pos_conv_embed.", config().embed_dim);
    if (!problem.empty()) {
        return problem;
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    // Walks the parameters the model created, so surplus tensors in the files are ignored. The map
    // is ordered by name, and the first problem in that order is the one returned. Types are not
    // compared here.
    for (const auto& [name, t] : tensors) {
        const TensorStorage* ts = find_record(tensor_storage_map, name);
        if (ts == nullptr) {
            return "the audio encoder files have no " + name + " (an encoder " + std::to_string(config().embed_dim) +
                   " wide with " + std::to_string(config().num_layers) + " layers was expected)";
        }
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            if (ts->ne[d] != t->ne[d]) {
                return name + " is " + shape_text(ts->ne, ts->n_dims) + " where the encoder " +
                       std::to_string(config().embed_dim) + " wide takes " + shape_text(t->ne, ggml_n_dims(t));
            }
        }
    }
    return {};
}

void Wav2Vec2ModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // The names produced from prefix_ must equal the keys of the storage map, as check_weights
    // looks them up unchanged.
    model_.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> Wav2Vec2ModelRunner::compute(int n_threads, const std::vector<float>& mono_waveform) {
    if (!valid_) {
        LOG_ERROR("wav2vec2: the encoder cannot run: %s", error_.c_str());
        return {};
    }
    const int64_t n = static_cast<int64_t>(mono_waveform.size());
    // Also covers the empty clip, and it comes before the normalisation and the graph so that
    // neither sees a length the convolutions cannot handle.
    if (n < kMinSamples || n > kMaxSamples) {
        LOG_ERROR(
            "wav2vec2: the clip has %lld samples at 16 kHz; between %lld (one feature frame) and %lld (%lld s) "
            "are taken",
            (long long)n, (long long)kMinSamples, (long long)kMaxSamples, (long long)(kMaxSamples / kSampleRate));
        return {};
    }
    // The graph lambda captures this tensor by reference, so it has to live until
    // GGMLRunner::compute returns.
    const tavrin::Tensor<float> input({n, 1, 1}, normalize_waveform(mono_waveform));
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        ggml_tensor* x = make_input_tensor(input);  // F32 [n, 1, 1]
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* out = model_.forward(&ctx, x);
        // Expanding from the output pulls in every node it depends on, so nothing else needs
        // adding to the graph.
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    std::optional<tavrin::Tensor<float>> result = GGMLRunner::compute(get_graph, n_threads, true);
    // The 3 matches the three dimensions of the output: one second of audio through the base
    // preset gives [768, 49, 13].
    return take_output_tensor(std::move(result), 3);
}

}  // namespace tavrin::wav2vec2
