/*
 * Builds the ggml graph that lets speech features steer the video tokens of a Wan network,
 * together with the checks that turn an unfit checkpoint, configuration or input into a message.
 * WanCausalAudioEncoder blends the speech layers and passes the blend to WanMotionEncoder, whose
 * MotionFeatures are what WanAudioInjector::forward takes at an injection point. The encoder's
 * output width must therefore equal the injector's dim. Two of the s2v_*_problem functions run
 * from init_params; the forward methods return no message and at most assert, so bad inputs have
 * to be caught by s2v_inputs_problem beforehand.
 */
#include "model/diffusion/wan_s2v.h"

#include <algorithm>
#include <memory>
#include <set>

#include "core/graph/ggml_extend.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"

namespace tavrin::wan {

namespace {

using tavrin::graph_prelude::as;

// The injector's attention: queries from the video tokens, keys and values from the audio tokens
// (RMS norms over the full width on queries and keys when qk_norm), no rotary positions.
class AudioCrossAttention : public GGMLBlock {
public:
    // All four projections are dim to dim, so the audio tokens must already have the width of the
    // video tokens. The names registered here are also the weight names, so renaming one breaks
    // the match with the checkpoint.
    AudioCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps) : num_heads(num_heads) {
        for (const char* name : {"q", "k", "v", "o"}) {
            blocks[name] = std::make_shared<Linear>(dim, dim);
        }
        if (qk_norm) {
            blocks["norm_q"] = std::make_shared<RMSNorm>(dim, eps);
            blocks["norm_k"] = std::make_shared<RMSNorm>(dim, eps);
        }
    }

    // x [dim, L, N], context [dim, L_ctx, N] -> [dim, L, N]; batch entry n attends to context entry n.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
        ggml_tensor* q = unary("q", ctx, x);
        ggml_tensor* k = unary("k", ctx, context);
        ggml_tensor* v = unary("v", ctx, context);
        // The presence of the norm block stands in for the qk_norm flag, which is not kept as a
        // field. The constructor registers both norms or neither, so testing one is enough.
        if (blocks.count("norm_q") != 0) {
            q = unary("norm_q", ctx, q);
            k = unary("norm_k", ctx, k);
        }
        ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled);
        return unary("o", ctx, a);
    }

private:
    ggml_tensor* unary(const char* name, GGMLRunnerContext* ctx, ggml_tensor* x) {
        return as<UnaryBlock>(blocks[name])->forward(ctx, x);
    }

    int64_t num_heads;
};

// Layer norm (and SiLU) over the channels of a convolution output [L, C, N]; `back` returns the
// result to [L, C, N], else it stays [C, L, N].
ggml_tensor* channel_norm_silu(GGMLRunnerContext* ctx, UnaryBlock& norm, ggml_tensor* y, bool back) {
    // The norm works along axis 0, where a convolution output has time, so the channels are moved
    // there first. The SiLU may overwrite its input because that is the norm's fresh result and
    // nobody else reads it.
    y = ggml_ext_transpose_cont(ctx->ctx, y, ctx->cpu_gemm);  // [C, L, N]
    y = ggml_silu_inplace(ctx->ctx, norm.forward(ctx, y));
    return back ? ggml_ext_transpose_cont(ctx->ctx, y, ctx->cpu_gemm) : y;
}

// Multiplies all stored extents, so the count does not depend on which axis holds the values.
int64_t element_count(const TensorStorage& ts) {
    int64_t n = 1;
    for (int64_t d : ts.ne) {
        n *= d;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WanCausalConv1d

WanCausalConv1d::WanCausalConv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride)
    : kernel_size(kernel_size) {
    // im2col form: the kernel is widened to F32 for the product whatever the file stores.
    blocks["conv"] = std::make_shared<Conv1d>(in_channels, out_channels, 1, kernel_size, stride, 0, 1, true, true);
}

ggml_tensor* WanCausalConv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Padding only at the front keeps later steps out of each output. With kernel 3 and stride 2,
    // L = 8 grows to 10 and gives (10 - 3) / 2 + 1 = 4 steps. A kernel of 1 needs no history, and
    // would ask for zero copies.
    if (kernel_size > 1) {
        ggml_context* c = ctx->ctx;
        ggml_tensor* first = ggml_ext_slice(c, x, 0, 0, 1);  // [1, C, N]
        ggml_tensor* front = ggml_repeat_4d(c, first, kernel_size - 1, x->ne[1], x->ne[2], x->ne[3]);
        x = ggml_ext_concat(c, front, x, 0, ctx->cpu_gemm);
    }
    return as<Conv1d>(blocks["conv"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// WanMotionEncoder

WanMotionEncoder::WanMotionEncoder(int64_t in_dim, int64_t hidden_dim, int num_heads, bool need_global)
    : hidden_dim(hidden_dim), num_heads(num_heads), need_global(need_global) {
    // hidden_dim must divide by 4, which s2v_params_problem checks; otherwise the chunk widths and
    // the stages after them no longer line up.
    const int64_t quarter = hidden_dim / 4;
    blocks["conv1_local"] = std::make_shared<WanCausalConv1d>(in_dim, quarter * num_heads, 3, 1);
    if (need_global) {
        blocks["conv1_global"] = std::make_shared<WanCausalConv1d>(in_dim, quarter, 3, 1);
        blocks["final_linear"] = std::make_shared<Linear>(hidden_dim, hidden_dim);
    }
    // The norm is one chunk wide, not quarter * num_heads, because forward splits the channels
    // into chunks before it is applied. That also lets the global branch, which is a single chunk
    // wide, use the same norm1, conv2 and conv3.
    blocks["norm1"] = std::make_shared<LayerNorm>(quarter, 1e-6f, false);
    blocks["conv2"] = std::make_shared<WanCausalConv1d>(quarter, hidden_dim / 2, 3, 2);
    blocks["norm2"] = std::make_shared<LayerNorm>(hidden_dim / 2, 1e-6f, false);
    blocks["conv3"] = std::make_shared<WanCausalConv1d>(hidden_dim / 2, hidden_dim, 3, 2);
    blocks["norm3"] = std::make_shared<LayerNorm>(hidden_dim, 1e-6f, false);
}

void WanMotionEncoder::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    // F32 [hidden_dim] (stored [1, 1, 1, hidden_dim])
    params["padding_tokens"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_dim);
}

// Runs the speech rows through one or two branches that differ in their first convolution and then
// share weights. Each of the two stride-2 stages halves the length, so 4 T rows end as T frames:
// for T = 5, 20 becomes 10 and then 5. The reshapes below assume a single sequence in x, since the
// batch axis is taken for the heads.
MotionFeatures WanMotionEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    auto unary = [&](const char* name) { return as<UnaryBlock>(blocks[name]); };
    // The shared tail of both branches: y [L, quarter, N] after norm1 and SiLU -> [hidden, L / 4, N].
    auto tail = [&](ggml_tensor* y) {
        // conv3 needs [L, C, N] again, so this stage transposes back, while the last one leaves
        // the channels first, as token layout wants them.
        y = channel_norm_silu(ctx, *unary("norm2"), unary("conv2")->forward(ctx, y), true);
        return channel_norm_silu(ctx, *unary("norm3"), unary("conv3")->forward(ctx, y), false);
    };
    const int64_t L = x->ne[0];
    const int64_t quarter = hidden_dim / 4;

    // Local: the head chunks of conv1_local's channels run as a batch of num_heads sequences.
    ggml_tensor* y = unary("conv1_local")->forward(ctx, x);  // [L, quarter * heads, 1]
    // The channels of one head lie next to each other, so a reshape is enough to split them. With
    // quarter = 256 and 4 heads, channels 0 to 255 become batch entry 0 and channels 256 to 511
    // entry 1.
    y = ggml_reshape_3d(c, y, L, quarter, num_heads);
    y = tail(channel_norm_silu(ctx, *unary("norm1"), y, true));  // [hidden, L / 4, heads]
    // Swaps heads and time so that the frame becomes the batch axis and the heads become that
    // frame's tokens, the form in which the injector's attention pairs audio with video.
    y = ggml_cont(c, ggml_permute(c, y, 0, 2, 1, 3));            // [hidden, heads, L / 4]
    ggml_tensor* pad = ggml_reshape_3d(c, params["padding_tokens"], hidden_dim, 1, 1);
    // The one learned vector is repeated for each frame and joined on the token axis, so 4 heads
    // give 5 audio tokens per frame.
    pad = ggml_repeat_4d(c, pad, hidden_dim, 1, y->ne[2], 1);  // [hidden, 1, L / 4]
    MotionFeatures out;
    out.local = ggml_ext_concat(c, y, pad, 1, ctx->cpu_gemm);  // [hidden, heads + 1, L / 4]
    ggml_set_name(out.local, "wan.audio_local");
    if (need_global) {
        ggml_tensor* g = unary("conv1_global")->forward(ctx, x);     // [L, quarter, 1]
        g = tail(channel_norm_silu(ctx, *unary("norm1"), g, true));  // [hidden, L / 4, 1]
        // Drops the batch axis of size 1, leaving one column per frame as MotionFeatures::global
        // promises.
        g = unary("final_linear")->forward(ctx, ggml_reshape_2d(c, g, hidden_dim, g->ne[1]));
        out.global = g;
        ggml_set_name(out.global, "wan.audio_global");
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// WanCausalAudioEncoder

WanCausalAudioEncoder::WanCausalAudioEncoder(int64_t in_dim, int64_t out_dim, int num_token, int num_layers)
    : num_layers(num_layers) {
    blocks["encoder"] = std::make_shared<WanMotionEncoder>(in_dim, out_dim, num_token, true);
}

// Creates the layer weights in the shape the checkpoint stores, so the later load finds equal
// extents. The prefix already ends in its dot, since the name is appended directly.
void WanCausalAudioEncoder::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                        const std::string& prefix) {
    const std::string name = prefix + "weights";
    int64_t ne[4] = {num_layers, 1, 1, 1};
    auto it = tensor_storage_map.find(name);
    // When the stored count is wrong or nothing is stored, ne keeps its default [num_layers], so a
    // tensor with the right number of elements is created either way.
    if (std::string problem = s2v_layer_weights_problem(tensor_storage_map, name, num_layers); !problem.empty()) {
        refuse(problem);
    } else if (it != tensor_storage_map.end()) {
        for (int i = 0; i < 4; ++i) {
            ne[i] = it->second.ne[i];
        }
    }
    // F32, the stored extents ([1, 1, num_layers, 1] in the published file) or [num_layers]
    params["weights"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
}

MotionFeatures WanCausalAudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* features) {
    ggml_context* c = ctx->ctx;
    // The reshape of the weights and the broadcast below both rely on one weight per layer.
    GGML_ASSERT(features->ne[2] == num_layers);
    // The reshape puts the layers on axis 2, whatever axis the file kept them on, so that each
    // weight spreads over a whole [in, F] plane. The SiLU is not done in place, as that would
    // overwrite the learned parameter.
    ggml_tensor* w = ggml_silu(c, ggml_reshape_3d(c, params["weights"], 1, 1, num_layers));  // [1, 1, layers]
    // Dividing by the sum makes the shares add up to 1. Two layers whose weights are 1 and 3 after
    // SiLU count for 0.25 and 0.75.
    ggml_tensor* f = ggml_div(c, ggml_mul(c, features, w), ggml_sum(c, w));                  // [in, F, layers]
    // ggml_sum_rows adds along axis 0, so the layers are moved there first; the reshape after it
    // removes the axis of size 1 that the sum leaves.
    f = ggml_cont(c, ggml_permute(c, f, 1, 2, 0, 3));                                        // [layers, in, F]
    f = ggml_sum_rows(c, f);                                                                 // [1, in, F]
    f = ggml_reshape_2d(c, f, features->ne[0], features->ne[1]);                             // [in, F]
    // The motion encoder's convolutions run along axis 0, so time has to come first.
    f = ggml_ext_transpose_cont(c, f, ctx->cpu_gemm);                                        // [F, in]
    return as<WanMotionEncoder>(blocks["encoder"])->forward(ctx, f);
}

// ---------------------------------------------------------------------------------------------
// WanAudioInjector

WanAudioInjector::WanAudioInjector(int64_t dim, int64_t num_heads, int num_injectors, bool qk_norm, float eps)
    : dim(dim), num_injectors(num_injectors) {
    // Injector i belongs to the i-th injection point, not to main block i: the numbering is dense
    // even when the blocks it follows are spread out.
    for (int i = 0; i < num_injectors; ++i) {
        blocks["injector." + std::to_string(i)] = std::make_shared<AudioCrossAttention>(dim, num_heads, qk_norm, eps);
        blocks["injector_adain_layers." + std::to_string(i) + ".linear"] = std::make_shared<Linear>(dim, 2 * dim);
    }
    blocks["adain_norm"] = std::make_shared<LayerNorm>(dim, 1e-5f, false);
}

// The injector has no parameters of its own beside its blocks; this hook only serves to refuse a
// checkpoint with another set of injectors.
void WanAudioInjector::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    (void)ctx;
    if (std::string problem = s2v_injectors_problem(tensor_storage_map, prefix, num_injectors); !problem.empty()) {
        refuse(problem);
    }
}

// Normalises the video tokens, shifts and scales them by the frame's global vector, lets them
// attend to the frame's audio tokens and adds the result to the tokens as they came in. Frames
// stay apart because each one is a batch entry of its own.
ggml_tensor* WanAudioInjector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n_video, int64_t T, int index,
                                       ggml_tensor* audio_local, ggml_tensor* audio_global) {
    ggml_context* c = ctx->ctx;
    // The frame becomes the batch axis below, so only a single sequence is accepted and the video
    // tokens must split evenly into T frames.
    GGML_ASSERT(x->ne[2] == 1 && T > 0 && n_video % T == 0 && n_video <= x->ne[1]);
    GGML_ASSERT(index >= 0 && index < num_injectors);
    const std::string i = std::to_string(index);
    auto adain = as<Linear>(blocks["injector_adain_layers." + i + ".linear"]);
    // The SiLU makes a new tensor, as an in-place one would change audio_global for any other call
    // that is given the same tensor.
    ggml_tensor* m = adain->forward(ctx, ggml_silu(c, audio_global));  // [2 dim, T]
    // The projection is split along its width: for dim = 4, values 0 to 3 are the shift and 4 to 7
    // the scale. The token axis of size 1 lets a frame's pair spread over all its tokens.
    ggml_tensor* shift = ggml_reshape_3d(c, ggml_ext_slice(c, m, 0, 0, dim), dim, 1, T);
    ggml_tensor* scale = ggml_reshape_3d(c, ggml_ext_slice(c, m, 0, dim, 2 * dim), dim, 1, T);

    ggml_tensor* v = ggml_ext_slice(c, x, 1, 0, n_video);  // [dim, n, 1]
    // This relies on tokens ordered frame by frame. With n_video = 12 and T = 3 each entry holds 4
    // tokens, and token 5 falls into frame 1.
    v = ggml_reshape_3d(c, v, dim, n_video / T, T);        // the tokens of a frame are one batch entry
    ggml_tensor* a = as<UnaryBlock>(blocks["adain_norm"])->forward(ctx, v);
    // Computes a * (1 + scale) + shift, so a projection of zeros leaves the normalised tokens as
    // they are.
    a = ggml_add(c, ggml_add(c, a, ggml_mul(c, a, scale)), shift);
    ggml_tensor* r = as<AudioCrossAttention>(blocks["injector." + i])->forward(ctx, a, audio_local);
    // The residual starts from v, not from the normalised and modulated a; that one only feeds the
    // queries.
    ggml_tensor* out = ggml_add(c, ggml_reshape_3d(c, v, dim, n_video, 1), ggml_reshape_3d(c, r, dim, n_video, 1));
    // Skipped when there is nothing behind the video tokens, which avoids slicing an empty range.
    if (n_video < x->ne[1]) {
        out = ggml_ext_concat(c, out, ggml_ext_slice(c, x, 1, n_video, x->ne[1]), 1, ctx->cpu_gemm);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// WanS2VCondMask

WanS2VCondMask::WanS2VCondMask(int64_t dim) : dim(dim) {}

void WanS2VCondMask::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    (void)tensor_storage_map;
    (void)prefix;
    params["weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, 3);  // F32 [dim, 3]
}

// The reference tokens go behind the video tokens on the token axis, which is the order
// WanAudioInjector::forward relies on when it treats the first n_video tokens as video.
ggml_tensor* WanS2VCondMask::forward(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* ref_tokens) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["weight"];
    // A view into the weight, not a copy: row i starts i * nb[1] bytes in, and its single
    // dimension spreads over all tokens in the add.
    auto row = [&](int i) { return ggml_view_1d(c, w, dim, (size_t)i * w->nb[1]); };
    tokens = ggml_add(c, tokens, row(0));
    if (ref_tokens == nullptr) {
        return tokens;
    }
    return ggml_ext_concat(c, tokens, ggml_add(c, ref_tokens, row(1)), 1, ctx->cpu_gemm);
}

// ---------------------------------------------------------------------------------------------
// Checkpoint and input checks

std::string s2v_layer_weights_problem(const TensorStorageMap& catalog, const std::string& name, int num_layers) {
    auto it = catalog.find(name);
    // An absent weight is no problem here, because init_params then falls back to its default
    // extents.
    if (it == catalog.end() || element_count(it->second) == num_layers) {
        return {};
    }
    return "weight '" + name + "' has " + std::to_string(element_count(it->second)) +
           " values; the audio encoder mixes " + std::to_string(num_layers) + " layers, one weight each";
}

std::string s2v_injectors_problem(const TensorStorageMap& catalog, const std::string& prefix, int num_injectors) {
    // A set, because one injector has several weights and appears in both lists, yet must count
    // once.
    std::set<int> stored;
    for (const auto& [name, ts] : catalog) {
        (void)ts;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        // At most one list can match a name, since "injector." and "injector_adain_layers." differ
        // right after "injector".
        for (const char* list : {"injector.", "injector_adain_layers."}) {
            if (rest.compare(0, std::string(list).size(), list) != 0) {
                continue;
            }
            const tavrin::WeightBlockIndex index = tavrin::read_weight_block_index(rest, list);
            if (!index.error.empty()) {
                return index.error;
            }
            stored.insert(index.index);
        }
    }
    if (!stored.empty() && (int)stored.size() != num_injectors) {
        return "the checkpoint has " + std::to_string(stored.size()) + " audio injectors under '" + prefix +
               "'; the network injects speech after " + std::to_string(num_injectors) + " blocks";
    }
    // With the count already right, the largest index settles the rest: distinct indices from 0 up
    // whose count is n and whose largest is n - 1 leave no gap. For 3 injectors, a stored {0, 1,
    // 5} passes the count and is refused here by naming 5.
    if (!stored.empty() && *stored.rbegin() != num_injectors - 1) {
        return "audio injector " + std::to_string(*stored.rbegin()) + " under '" + prefix +
               "' does not exist; the network has " + std::to_string(num_injectors);
    }
    return {};
}

std::string s2v_params_problem(int64_t dim, int64_t audio_dim, int32_t num_audio_token, int32_t num_layers,
                               const std::vector<int32_t>& inject_layers) {
    // The test for dim < 4 is needed beside the remainder, since 0 and -4 also divide by 4.
    if (dim < 4 || dim % 4 != 0 || audio_dim < 1 || num_audio_token < 1) {
        return "the speech-to-video widths (model " + std::to_string(dim) + ", speech " + std::to_string(audio_dim) +
               ", " + std::to_string(num_audio_token) +
               " audio tokens) do not fit: the model width must be a multiple of 4";
    }
    std::set<int32_t> seen;
    for (int32_t i : inject_layers) {
        // The range is tested before the insert, so an index that is in range when this branch is
        // taken must be a repeat. Of 40 blocks, {0, 4, 4} reports that 4 is listed twice, while 40
        // names no block.
        if (i < 0 || i >= num_layers || !seen.insert(i).second) {
            return "speech injection after block " + std::to_string(i) + " of " + std::to_string(num_layers) +
                   (i >= 0 && i < num_layers ? " is listed twice" : " names no block");
        }
    }
    return {};
}

std::string s2v_audio_problem(const std::vector<int64_t>& audio_shape, int64_t audio_dim, int64_t T) {
    // Extents beyond the given rank count as 1, as in ggml, so a shape without its trailing ones
    // is judged the same.
    auto extent = [&](size_t i) { return i < audio_shape.size() ? audio_shape[i] : int64_t{1}; };
    for (size_t i = 3; i < audio_shape.size(); ++i) {
        if (audio_shape[i] != 1) {
            return "the speech features have a fourth dimension of " + std::to_string(audio_shape[i]);
        }
    }
    if (extent(0) != audio_dim) {
        return "the speech features are " + std::to_string(extent(0)) + " wide; the network takes " +
               std::to_string(audio_dim);
    }
    // For 5 latent frames exactly 20 rows are needed; the two stride-2 stages of the motion
    // encoder turn them back into 5.
    if (extent(1) != kS2VRowsPerFrame * T) {
        return "the speech features have " + std::to_string(extent(1)) + " rows; " + std::to_string(T) +
               " latent frames need " + std::to_string(kS2VRowsPerFrame * T);
    }
    if (extent(2) != kS2VAudioLayers) {
        return "the speech features carry " + std::to_string(extent(2)) + " layers; the audio encoder mixes " +
               std::to_string(kS2VAudioLayers);
    }
    return {};
}

// The frame count of the reference, extent 2, is deliberately not compared, so it may differ from
// the video's. An empty ref_shape would be read as all ones, so the caller has to sort it out
// first.
std::string s2v_reference_problem(const std::vector<int64_t>& x_shape, const std::vector<int64_t>& ref_shape,
                                  int64_t in_dim) {
    auto extent = [](const std::vector<int64_t>& s, size_t i) { return i < s.size() ? s[i] : int64_t{1}; };
    for (size_t i = 4; i < ref_shape.size(); ++i) {
        if (ref_shape[i] != 1) {
            return "the reference latent has a fifth dimension of " + std::to_string(ref_shape[i]);
        }
    }
    if (extent(ref_shape, 0) != extent(x_shape, 0) || extent(ref_shape, 1) != extent(x_shape, 1)) {
        return "the reference latent is " + std::to_string(extent(ref_shape, 0)) + "x" +
               std::to_string(extent(ref_shape, 1)) + "; the video latent is " + std::to_string(extent(x_shape, 0)) +
               "x" + std::to_string(extent(x_shape, 1)) + " and every frame needs as many tokens";
    }
    if (extent(ref_shape, 3) != in_dim) {
        return "the reference latent has " + std::to_string(extent(ref_shape, 3)) + " channels; the network takes " +
               std::to_string(in_dim);
    }
    return {};
}

// Reports the first problem found, going from ranks to speech to reference. Speech and reference
// are each optional, and an empty shape skips the checks of that input.
std::string s2v_inputs_problem(const std::vector<int64_t>& x_shape, int64_t frames, int64_t timestep_count,
                               const std::vector<int64_t>& audio_shape, const std::vector<int64_t>& ref_shape,
                               int64_t audio_dim, int64_t in_dim) {
    if (audio_shape.size() > 5 || ref_shape.size() > 5) {
        return "the " + std::string(audio_shape.size() > 5 ? "speech features have " : "reference latent has ") +
               std::to_string(std::max(audio_shape.size(), ref_shape.size())) + " dimensions; at most 5 are taken";
    }
    if (!audio_shape.empty()) {
        if (std::string problem = s2v_audio_problem(audio_shape, audio_dim, frames); !problem.empty()) {
            return problem;
        }
    }
    if (ref_shape.empty()) {
        return {};
    }
    if (std::string problem = s2v_reference_problem(x_shape, ref_shape, in_dim); !problem.empty()) {
        return problem;
    }
    // Reached only with a reference. Without one, the number of timesteps is not restricted here.
    if (timestep_count != frames) {
        return "with a reference latent the network takes one timestep per latent frame (" + std::to_string(frames) +
               "), not " + std::to_string(timestep_count);
    }
    return {};
}

}  // namespace tavrin::wan
