/*
 * Turns an image or a stack of two frames into language-model embeddings with a vision
 * transformer, in one of two layouts chosen by `variant`. The checks come first: the
 * configuration, then the names and shapes of the weights, then the size of each input, since
 * later code divides by these values and reshapes without testing again. An input becomes one row
 * per patch, with the patches of a merge group next to each other, and the position tables, window
 * order, rotary table and mergers rely on that order. The tables are computed on the host into a
 * `VisionHostBuffers` that the caller passes in, then bound to graph tensors. Blocks run over the
 * rows, mergers reduce each group to one output row, and the runner reads the outputs back as one
 * joined tensor and cuts it apart.
 */
#include "model/te/llm_vision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"

namespace tavrin::llm {

namespace {

using tavrin::graph_prelude::as;

// An empty prefix stays empty so that names do not start with a dot: "te" becomes "te.", and the
// runner then gets "te.visual", while "" gives plain "visual".
std::string dotted(const std::string& prefix) {
    return prefix.empty() ? prefix : prefix + ".";
}

// Reads exactly `n` extents, so `ne` must hold at least that many; {1176, 768} with n = 2 prints
// as "[1176, 768]".
std::string extents_text(const int64_t* ne, int n) {
    std::string s = "[";
    for (int d = 0; d < n; ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(ne[d]);
    }
    return s + "]";
}

// Bounds that keep every size product of the tower inside 64 bits and its host tables small.
constexpr int64_t kMaxWidth = 1 << 16;
constexpr int kMaxLayers = 1024;
constexpr int kMaxPatch = 1024;
// Together with the width limit of 65536 this bounds a merger: the merged width is at most 65536 *
// 16 * 16 = 2^24, so its square weight has at most 2^48 elements.
constexpr int kMaxMerge = 16;
constexpr int64_t kMaxChannels = 64;

// Patch sizes of a grid: positive multiples of the merge size, within the patch budget.
std::string check_grid(const VisionParams& p, int64_t grid_w, int64_t grid_h) {
    // The merge size is a divisor below, so it must already be known to be nonzero; callers get
    // here after the configuration check or after testing the unit themselves. As in the other
    // checks, an empty string means accepted and a non-empty one is the reason for refusal.
    const int64_t m = p.spatial_merge_size;
    if (grid_w < 1 || grid_h < 1 || grid_w % m != 0 || grid_h % m != 0) {
        return "a grid of " + std::to_string(grid_w) + "x" + std::to_string(grid_h) +
               " patches does not divide into merge groups of " + std::to_string(m) + "x" + std::to_string(m);
    }
    // Each side is tested alone before the product, so the multiplication is evaluated only for
    // two sides that are already bounded and cannot overflow on huge input.
    if (grid_w > kMaxVisionPatches || grid_h > kMaxVisionPatches || grid_w * grid_h > kMaxVisionPatches) {
        return "a grid of " + std::to_string(grid_w) + "x" + std::to_string(grid_h) + " patches is larger than " +
               std::to_string(kMaxVisionPatches) + " patches";
    }
    return "";
}

// Creates the tensor in the graph's context and binds the host values to it. The callers pass
// vectors held in `VisionHostBuffers`, not temporaries, because the binding is given a raw pointer
// to the values.
ggml_tensor* input_i32(GGMLRunnerContext* ctx, const std::vector<int32_t>& values) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx->ctx, GGML_TYPE_I32, (int64_t)values.size());
    ctx->set_backend_tensor_data(t, values.data());
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks

std::string check_vision_params(const VisionParams& p) {
    auto bad = [](const std::string& what) { return "vision configuration: " + what; };
    if (p.variant != 0 && p.variant != 1) {
        return bad("unknown layout " + std::to_string(p.variant));
    }
    if (p.num_layers < 1 || p.num_layers > kMaxLayers) {
        return bad(std::to_string(p.num_layers) + " blocks");
    }
    // `num_heads` is tested with the widths because it divides `hidden_size` further down; a zero
    // has to be refused before that division.
    for (int64_t v : {p.hidden_size, p.intermediate_size, p.out_hidden_size, p.num_heads}) {
        if (v < 1 || v > kMaxWidth) {
            return bad("a width of " + std::to_string(v));
        }
    }
    if (p.in_channels < 1 || p.in_channels > kMaxChannels) {
        return bad(std::to_string(p.in_channels) + " input channels");
    }
    // The rotary table splits each head into a row and a column half of whole rotation pairs.
    if (p.hidden_size % p.num_heads != 0 || (p.hidden_size / p.num_heads) % 4 != 0) {
        // The defaults pass with 1280 / 16 = 80 per head. 128 heads would divide 1280 evenly too,
        // but leave 10 per head, which is not a multiple of 4 and is refused.
        return bad("width " + std::to_string(p.hidden_size) + " does not split into " + std::to_string(p.num_heads) +
                   " heads of a multiple of 4");
    }
    // Still images always give two frames, and the split patch embedding reads two.
    if (p.temporal_patch_size != 2) {
        return bad("temporal patch size " + std::to_string(p.temporal_patch_size) + " (only 2 is supported)");
    }
    if (p.patch_size < 1 || p.patch_size > kMaxPatch) {
        return bad("patch size " + std::to_string(p.patch_size));
    }
    if (p.spatial_merge_size < 1 || p.spatial_merge_size > kMaxMerge) {
        return bad("merge size " + std::to_string(p.spatial_merge_size));
    }
    // Uses the same integer divisions as `forward_rows`, after both divisors were checked. The
    // defaults give 112 / 14 / 2 = 4 groups per window edge; 27 pixels would give 27 / 14 / 2 = 0,
    // and the window loops, which step by this value, would never advance.
    if (p.variant == 0 && p.window_size / p.patch_size / p.spatial_merge_size < 1) {
        return bad("window of " + std::to_string(p.window_size) + " pixels is smaller than one merge group");
    }
    // `forward_rows` adds the interpolated table for variant 1 without a fallback, so a missing
    // table is refused here. For variant 0 a count of zero is valid and means that no table is
    // created.
    if (p.variant == 1 && p.num_position_embeddings < 1) {
        return bad("the Qwen3-VL layout needs a learned position table");
    }
    if (p.num_position_embeddings < 0 || p.num_position_embeddings > kMaxVisionPatches * 16) {
        return bad(std::to_string(p.num_position_embeddings) + " learned positions");
    }
    // A block index outside the range would never be reached by the block loop, so its merger
    // would produce no output and the number of outputs would not match the configuration.
    for (int32_t b : p.deepstack_blocks) {
        if (b < 0 || b >= p.num_layers) {
            return bad("deep-stack block " + std::to_string(b) + " outside the " + std::to_string(p.num_layers) +
                       " blocks");
        }
    }
    return "";
}

std::string check_vision_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                 const VisionParams& params, bool separate_qkv) {
    // The configuration has to pass first, because a `VisionModel` built from a refused one has no
    // blocks and would list no weights to compare.
    std::string error = check_vision_params(params);
    if (!error.empty()) {
        return error;
    }
    // A throwaway model supplies the expected names and shapes, so the check cannot drift from
    // what the constructors create. Only names the model asks for are looked up; extra weights in
    // the files are not an error.
    VisionModel model(separate_qkv, params);
    // Room for tensor headers: 64 per block, 64 per deep-stack merger and 64 for the rest. 32
    // blocks without deep stack give 64 * 32 + 64 = 2112 headers. A block type that gains many
    // weights must still fit this budget.
    const size_t count = 64 * (size_t)params.num_layers + 64 * params.deepstack_blocks.size() + 64;
    // The last field is `no_alloc`: the context holds headers only, so comparing shapes costs no
    // memory for weight data.
    ggml_init_params ip = {count * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (ctx == nullptr) {
        return "vision weights: out of memory";
    }
    // The storage map is left empty on purpose, since only names and extents are compared here;
    // the element types are settled later, when the real model is initialised.
    model.init(ctx, TensorStorageMap(), prefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors, prefix);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            error = "the vision weights have no '" + name + "'";
            break;
        }
        const TensorStorage& ts = it->second;
        // The stored record has a fifth extent that a ggml tensor lacks, so it must be 1;
        // otherwise a five-dimensional weight could match on its first four extents alone.
        bool same = ts.ne[4] == 1;
        for (int d = 0; d < 4; ++d) {
            same = same && ts.ne[d] == t->ne[d];
        }
        if (!same) {
            // At least one extent is printed, so a stored weight that reports zero dimensions
            // still shows a size in the message.
            error = "vision weight '" + name + "' is " + extents_text(ts.ne, std::max(1, (int)ts.n_dims)) +
                    ", the configuration needs " + extents_text(t->ne, ggml_n_dims(t));
            break;
        }
    }
    // The loop leaves by `break` instead of returning, so that this context is freed on the
    // failure paths as well.
    ggml_free(ctx);
    return error;
}

std::string check_vision_grid(const VisionParams& params, int64_t width, int64_t height) {
    // One merge group in pixels, 14 * 2 = 28 with the defaults. A 448x336 image passes and becomes
    // a grid of 32x24 patches, while 450x336 is refused. The unit is tested before it is used as a
    // divisor.
    const int64_t unit = (int64_t)params.patch_size * params.spatial_merge_size;
    if (unit < 1 || width < 1 || height < 1 || width % unit != 0 || height % unit != 0) {
        return "image of " + std::to_string(width) + "x" + std::to_string(height) +
               " pixels: both sides must be positive multiples of " + std::to_string(unit);
    }
    return check_grid(params, width / params.patch_size, height / params.patch_size);
}

// ---------------------------------------------------------------------------------------------
// Host tables

std::vector<int32_t> vision_window_index(int grid_h, int grid_w, int merge_size, int window_groups,
                                         std::vector<int32_t>& window_index, std::vector<int32_t>& window_inverse) {
    // Works on merge groups, not patches, and needs `window_groups` of at least 1. For a grid 4
    // high and 6 wide, merge size 2 and windows of 2 groups, there are 2x3 groups: `window_index`
    // becomes 0 1 3 4 2 5, `window_inverse` 0 1 4 2 3 5, and the sizes returned are 16 and 8
    // patches.
    const int gh = grid_h / merge_size;
    const int gw = grid_w / merge_size;
    const int v = window_groups;
    window_index.resize((size_t)gh * gw);
    window_inverse.resize((size_t)gh * gw);
    std::vector<int32_t> sizes;
    int32_t position = 0;
    for (int wy = 0; wy < gh; wy += v) {
        for (int wx = 0; wx < gw; wx += v) {
            // Windows on the lower and right edges are cut to the grid, so they may be smaller
            // than the others; that is why a size is returned for each window.
            const int y_end = std::min(wy + v, gh);
            const int x_end = std::min(wx + v, gw);
            for (int gy = wy; gy < y_end; ++gy) {
                for (int gx = wx; gx < x_end; ++gx, ++position) {
                    const int32_t g = gy * gw + gx;
                    // The two tables are inverse permutations: the first tells which group sits at
                    // a window position, the second at which position a group ended up. Selecting
                    // rows with one and then the other restores the order.
                    window_index[(size_t)position] = g;
                    window_inverse[(size_t)g] = position;
                }
            }
            // Sizes count patches, because attention and its mask work per patch; they add up to
            // grid_h * grid_w.
            sizes.push_back((y_end - wy) * (x_end - wx) * merge_size * merge_size);
        }
    }
    return sizes;
}

// Builds a square mask that is added to attention scores: 0 lets a pair attend, minus infinity
// blocks it. Sizes {2, 1} give a 3x3 mask in which the first two patches see each other and the
// third sees only itself. The patches must already be in window order, since each window is taken
// as one consecutive run.
void vision_window_mask(const std::vector<int32_t>& window_sizes, std::vector<float>& mask) {
    size_t n = 0;
    for (int32_t s : window_sizes) {
        n += (size_t)s;
    }
    // The mask grows with the square of the patch count: a 32x24 grid has 768 patches and needs
    // 589824 floats.
    mask.assign(n * n, -std::numeric_limits<float>::infinity());
    size_t begin = 0;
    for (int32_t s : window_sizes) {
        for (size_t i = begin; i < begin + (size_t)s; ++i) {
            std::fill(mask.begin() + (std::ptrdiff_t)(i * n + begin),
                      mask.begin() + (std::ptrdiff_t)(i * n + begin + s), 0.0f);
        }
        begin += (size_t)s;
    }
}

// Resizes a learned table of side x side positions to the grid by bilinear blending. For each
// patch it gives four table rows and their four weights, kept in four parallel lists so that the
// graph can do four row lookups and one weighted sum.
void vision_pos_embed_weights(int grid_h, int grid_w, int merge_size, int side,
                              std::array<std::vector<int32_t>, 4>& indices,
                              std::array<std::vector<float>, 4>& weights) {
    // The caller's vectors are reused between runs and filled by `push_back`, so old entries must
    // go first.
    for (int k = 0; k < 4; ++k) {
        indices[k].clear();
        weights[k].clear();
        indices[k].reserve((size_t)grid_h * grid_w);
        weights[k].reserve((size_t)grid_h * grid_w);
    }
    const int m = merge_size;
    const int s = side;
    auto axis = [s](int i, int n, int& lo, int& hi, double& frac) {
        // Aligns the ends of both grids: the first patch falls on table position 0 and the last on
        // side - 1. With side 4 and 3 patches, patch 1 falls at 3 * 1 / 2 = 1.5, giving lo 1, hi 2
        // and fraction 0.5. A grid one patch long has no span to divide by and uses position 0.
        const double at = n > 1 ? (double)(s - 1) * i / (double)(n - 1) : 0.0;
        lo = (int)std::floor(at);
        // On the last position `lo` is already side - 1; the clamp keeps the neighbour inside the
        // table, and its fraction is 0 there.
        hi = std::min(lo + 1, s - 1);
        frac = at - lo;
    };
    // Visits patches group by group, the same order in which the patch rows are laid out, so entry
    // r of each list belongs to patch row r.
    for (int gy = 0; gy < grid_h / m; ++gy) {
        for (int gx = 0; gx < grid_w / m; ++gx) {
            for (int dy = 0; dy < m; ++dy) {
                for (int dx = 0; dx < m; ++dx) {
                    int hf, hc, wf, wc;
                    double dh, dw;
                    axis(gy * m + dy, grid_h, hf, hc, dh);
                    axis(gx * m + dx, grid_w, wf, wc, dw);
                    // Corner order is the same in both arrays: the row varies slowest, then the
                    // column. The weights add up to 1; with dh = 0.5 and dw = 0 they are 0.5, 0,
                    // 0.5, 0.
                    const int32_t idx[4] = {hf * s + wf, hf * s + wc, hc * s + wf, hc * s + wc};
                    const double w[4] = {(1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw};
                    for (int k = 0; k < 4; ++k) {
                        indices[k].push_back(idx[k]);
                        weights[k].push_back((float)w[k]);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks

VisionPatchEmbed::VisionPatchEmbed(bool split, int variant, int patch_size, int temporal_patch_size,
                                   int64_t in_channels, int64_t embed_dim)
    : split(split),
      has_bias(variant == 1),
      patch_size(patch_size),
      temporal_patch_size(temporal_patch_size),
      in_channels(in_channels),
      embed_dim(embed_dim) {}

void VisionPatchEmbed::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    const int64_t p = patch_size;
    // F16, or F32 when stored so: the weight is used as one matrix product per patch.
    auto weight_type = [&](const std::string& name) {
        // Stored types other than F32 ask for F16 here; `forward` then casts whatever is not F32
        // before the product.
        const ggml_type stored = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F16);
        return loadable_type(tensor_storage_map, name, stored == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    };
    if (!split) {
        // [p, p, T, C * embed]
        params["proj.weight"] = ggml_new_tensor_4d(ctx, weight_type(prefix + "proj.weight"), p, p, temporal_patch_size,
                                                   in_channels * embed_dim);
        // The bias has a different name in each form, "proj.bias" here and plain "bias" for the
        // split one; `forward` must look it up under the same name.
        if (has_bias) {
            params["proj.bias"] = ggml_new_tensor_1d(
                ctx, loadable_type(tensor_storage_map, prefix + "proj.bias", GGML_TYPE_F32), embed_dim);
        }
        return;
    }
    // Two frame kernels are fixed by name, which fits because the configuration check accepts only
    // a temporal patch size of 2.
    for (const char* name : {"proj.0.weight", "proj.1.weight"}) {
        // [p, p, C, embed]
        params[name] = ggml_new_tensor_4d(ctx, weight_type(prefix + name), p, p, in_channels, embed_dim);
    }
    if (has_bias) {
        params["bias"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "bias", GGML_TYPE_F32), embed_dim);
    }
}

// Takes rows of C * T * p * p values, [row, N], and returns [embed, N]. Inside a row x runs
// fastest, then y, then the frame, then the channel; both patchify functions write this layout and
// the kernels are stored in it.
ggml_tensor* VisionPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* rows) {
    ggml_context* c = ctx->ctx;
    const int64_t pp = (int64_t)patch_size * patch_size;
    const int64_t n = rows->ne[1];
    // Flattens a kernel to one column per output feature, so that the matrix product with the rows
    // gives [embed, N]. `k` must equal all kernel extents but the last, for example 3 * 2 * 14 *
    // 14 = 1176 for the unsplit default.
    auto as_matrix = [&](ggml_tensor* w, int64_t k) {
        w = ggml_reshape_2d(c, w, k, embed_dim);
        return w->type == GGML_TYPE_F32 ? w : ggml_cast(c, w, GGML_TYPE_F32);
    };
    ggml_tensor* x = nullptr;
    if (!split) {
        // The kernel covers the whole patch, so the convolution is one product per patch row.
        x = ggml_mul_mat(c, as_matrix(params["proj.weight"], rows->ne[0]), rows);
        if (has_bias) {
            x = ggml_add(c, x, params["proj.bias"]);
        }
    } else {
        ggml_tensor* frames = ggml_reshape_4d(c, rows, pp, temporal_patch_size, in_channels, n);
        for (int t = 0; t < 2; ++t) {
            // Picks one frame across all channels. The stride between channels still steps over
            // the other frame, so the view has gaps and must be copied by `ggml_cont` before it
            // can be reshaped.
            ggml_tensor* f = ggml_view_4d(c, frames, pp, 1, in_channels, n, frames->nb[1], frames->nb[2], frames->nb[3],
                                          (size_t)t * frames->nb[1]);
            f = ggml_reshape_2d(c, ggml_cont(c, f), pp * in_channels, n);
            const std::string name = t == 0 ? "proj.0.weight" : "proj.1.weight";
            ggml_tensor* y = ggml_mul_mat(c, as_matrix(params[name], pp * in_channels), f);
            // Adding the two per-frame products equals one product with a kernel spanning both
            // frames; the bias therefore goes on once, after the sum.
            x = x == nullptr ? y : ggml_add(c, x, y);
        }
        if (has_bias) {
            x = ggml_add(c, x, params["bias"]);
        }
    }
    return x;  // [embed, N]
}

VisionAttention::VisionAttention(bool separate_qkv, int64_t hidden_size, int64_t num_heads)
    : separate_qkv(separate_qkv), head_dim((int)(hidden_size / num_heads)), num_heads((int)num_heads) {
    // Catches a width that the integer division for `head_dim` rounded down, such as 10 split over
    // 4 heads.
    GGML_ASSERT(num_heads * head_dim == hidden_size);
    if (separate_qkv) {
        for (const char* name : {"q_proj", "k_proj", "v_proj"}) {
            blocks[name] = std::make_shared<Linear>(hidden_size, hidden_size);
        }
    } else {
        // One projection three times as wide yields q, k and v together. The child names differ
        // from the separate form, so `separate_qkv` has to agree with how the weights are stored.
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, 3 * hidden_size);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden_size, hidden_size);
}

ggml_tensor* VisionAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t n = x->ne[1];
    ggml_tensor *q, *k, *v;
    if (separate_qkv) {
        q = as<Linear>(blocks["q_proj"])->forward(ctx, x);
        k = as<Linear>(blocks["k_proj"])->forward(ctx, x);
        v = as<Linear>(blocks["v_proj"])->forward(ctx, x);
    } else {
        std::vector<ggml_tensor*> qkv = split_qkv(c, as<Linear>(blocks["qkv"])->forward(ctx, x));
        q = ggml_cont(c, qkv[0]);
        k = ggml_cont(c, qkv[1]);
        v = ggml_cont(c, qkv[2]);
    }
    q = ggml_reshape_4d(c, q, head_dim, num_heads, n, 1);
    k = ggml_reshape_4d(c, k, head_dim, num_heads, n, 1);
    v = ggml_reshape_4d(c, v, head_dim, num_heads, n, 1);
    q = tavrin::rope::apply_rope(ctx, q, pe, false);  // [head_dim, N, heads]
    k = tavrin::rope::apply_rope(ctx, k, pe, false);
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.0f);
    out = ggml_reshape_2d(c, out, (int64_t)head_dim * num_heads, n);
    return as<Linear>(blocks["proj"])->forward(ctx, out);
}

// The layouts differ in structure as well as names: variant 1 is a plain two-layer MLP, the other
// multiplies a SiLU gate with a second projection. `forward` must branch on the same value, since
// it looks the children up by name.
VisionMLP::VisionMLP(int variant, int64_t hidden_size, int64_t intermediate_size) : variant(variant) {
    if (variant == 1) {
        blocks["linear_fc1"] = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["linear_fc2"] = std::make_shared<Linear>(intermediate_size, hidden_size);
    } else {
        blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["up_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size);
        blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size);
    }
}

ggml_tensor* VisionMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    if (variant == 1) {
        x = as<Linear>(blocks["linear_fc1"])->forward(ctx, x);
        x = ggml_ext_gelu(c, x);
        return as<Linear>(blocks["linear_fc2"])->forward(ctx, x);
    }
    // The in-place operations overwrite the fresh output of `gate_proj`, not `x`, which `up_proj`
    // still has to read.
    ggml_tensor* gate = ggml_silu_inplace(c, as<Linear>(blocks["gate_proj"])->forward(ctx, x));
    ggml_tensor* up = as<Linear>(blocks["up_proj"])->forward(ctx, x);
    return as<Linear>(blocks["down_proj"])->forward(ctx, ggml_mul_inplace(c, gate, up));
}

VisionBlock::VisionBlock(bool separate_qkv, int variant, int64_t hidden_size, int64_t intermediate_size,
                         int64_t num_heads, float eps)
    : variant(variant) {
    blocks["attn"] = std::make_shared<VisionAttention>(separate_qkv, hidden_size, num_heads);
    blocks["mlp"] = std::make_shared<VisionMLP>(variant, hidden_size, intermediate_size);
    for (const char* name : {"norm1", "norm2"}) {
        if (variant == 1) {
            blocks[name] = std::make_shared<LayerNorm>(hidden_size, eps);
        } else {
            blocks[name] = std::make_shared<RMSNorm>(hidden_size, eps);
        }
    }
}

// The cast must name the class that the constructor created for this variant, so both places have
// to change together.
ggml_tensor* VisionBlock::apply_norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    if (variant == 1) {
        return as<LayerNorm>(blocks[name])->forward(ctx, x);
    }
    return as<RMSNorm>(blocks[name])->forward(ctx, x);
}

// Pre-norm residual block: each sublayer reads a normalised copy and its result is added to the
// unnormalised input. The in-place additions write into the sublayer's output, so `x` itself is
// left intact. A null mask means full attention.
ggml_tensor* VisionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_tensor* a = as<VisionAttention>(blocks["attn"])->forward(ctx, apply_norm(ctx, "norm1", x), pe, mask);
    x = ggml_add_inplace(ctx->ctx, a, x);
    ggml_tensor* h = as<VisionMLP>(blocks["mlp"])->forward(ctx, apply_norm(ctx, "norm2", x));
    return ggml_add_inplace(ctx->ctx, h, x);
}

VisionPatchMerger::VisionPatchMerger(int variant, int64_t out_hidden_size, int64_t hidden_size, int spatial_merge_size)
    : variant(variant), merged_dim(hidden_size * spatial_merge_size * spatial_merge_size) {
    if (variant == 1) {
        blocks["norm"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f);
        blocks["linear_fc1"] = std::make_shared<Linear>(merged_dim, merged_dim);
        blocks["linear_fc2"] = std::make_shared<Linear>(merged_dim, out_hidden_size);
    } else {
        // The norm works on single patches, before they are joined, so it has `hidden_size`
        // features; the deep-stack merger below normalises the joined group instead.
        blocks["ln_q"] = std::make_shared<RMSNorm>(hidden_size, 1e-6f);
        blocks["mlp.0"] = std::make_shared<Linear>(merged_dim, merged_dim);
        blocks["mlp.2"] = std::make_shared<Linear>(merged_dim, out_hidden_size);
    }
}

ggml_tensor* VisionPatchMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const bool qwen3 = variant == 1;
    x = qwen3 ? as<LayerNorm>(blocks["norm"])->forward(ctx, x) : as<RMSNorm>(blocks["ln_q"])->forward(ctx, x);
    // Joins the m * m consecutive rows of a merge group into one: with width 1280 and merge size
    // 2, 768 patches become 192 rows of 5120. This is correct only while the patches of a group
    // are neighbours.
    x = ggml_reshape_2d(c, ggml_cont(c, x), merged_dim, ggml_nelements(x) / merged_dim);
    x = as<Linear>(blocks[qwen3 ? "linear_fc1" : "mlp.0"])->forward(ctx, x);
    // Both layouts were trained with the exact (erf) GELU here.
    x = ggml_gelu_erf(c, x);
    return as<Linear>(blocks[qwen3 ? "linear_fc2" : "mlp.2"])->forward(ctx, x);
}

Qwen3VLDeepStackMerger::Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size, int spatial_merge_size)
    : merged_dim(hidden_size * spatial_merge_size * spatial_merge_size) {
    // This norm spans the merged width, so the reshape in `forward` must come before it, the
    // reverse of the order in `VisionPatchMerger`.
    blocks["norm"] = std::make_shared<LayerNorm>(merged_dim, 1e-6f);
    blocks["linear_fc1"] = std::make_shared<Linear>(merged_dim, merged_dim);
    blocks["linear_fc2"] = std::make_shared<Linear>(merged_dim, out_hidden_size);
}

ggml_tensor* Qwen3VLDeepStackMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x = ggml_reshape_2d(c, ggml_cont(c, x), merged_dim, ggml_nelements(x) / merged_dim);
    x = as<LayerNorm>(blocks["norm"])->forward(ctx, x);
    x = as<Linear>(blocks["linear_fc1"])->forward(ctx, x);
    x = ggml_gelu_erf(c, x);
    return as<Linear>(blocks["linear_fc2"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Tower

VisionModel::VisionModel(bool separate_qkv, const VisionParams& params, float eps)
    : variant(params.variant),
      num_layers(params.num_layers),
      spatial_merge_size(params.spatial_merge_size),
      num_grid_per_side(
          params.num_position_embeddings < 1 ? 0 : (int)std::floor(std::sqrt((double)params.num_position_embeddings))),
      full_attention_blocks(params.full_attention_blocks),
      deepstack_blocks(params.deepstack_blocks),
      params_(params),
      error_(check_vision_params(params)) {
    // A refused configuration leaves the object without blocks. The constructor cannot return the
    // failure, so `error_` keeps it and the forward methods test it before they look up a child.
    if (!error_.empty()) {
        LOG_ERROR("llm.vision: %s", error_.c_str());
        return;
    }
    blocks["patch_embed"] =
        std::make_shared<VisionPatchEmbed>(params.split_patch_embed, params.variant, params.patch_size,
                                           params.temporal_patch_size, params.in_channels, params.hidden_size);
    if (params.num_position_embeddings > 0) {
        blocks["pos_embed"] = std::make_shared<Embedding>(params.num_position_embeddings, params.hidden_size);
    }
    for (int i = 0; i < num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<VisionBlock>(
            separate_qkv, params.variant, params.hidden_size, params.intermediate_size, params.num_heads, eps);
    }
    blocks["merger"] = std::make_shared<VisionPatchMerger>(params.variant, params.out_hidden_size, params.hidden_size,
                                                           params.spatial_merge_size);
    // Mergers are numbered by their place in the list, not by block: with blocks {5, 11, 17}, the
    // output of block 11 goes to "deepstack_merger_list.1".
    for (size_t k = 0; k < deepstack_blocks.size(); ++k) {
        blocks["deepstack_merger_list." + std::to_string(k)] = std::make_shared<Qwen3VLDeepStackMerger>(
            params.out_hidden_size, params.hidden_size, params.spatial_merge_size);
    }
}

ggml_tensor* VisionModel::patchify_image(ggml_context* ctx, ggml_tensor* image, const VisionParams& params) {
    // Expects [W, H, C, 1] with sides that are multiples of p * m. A 56x28 image with p = 14 and m
    // = 2 has two groups side by side and gives 8 rows: rows 0 and 1 are the upper patches of the
    // left group, 2 and 3 its lower ones, and row 4 starts the right group.
    const int64_t p = params.patch_size;
    const int64_t m = params.spatial_merge_size;
    const int64_t C = image->ne[2];
    const int64_t gw = image->ne[0] / (p * m);
    const int64_t gh = image->ne[1] / (p * m);
    const int64_t n = gw * gh * m * m;
    // [x, (dx, gx), y, (dy, gy, c)] -> [x, y, (dx, gx), (dy, gy, c)]
    ggml_tensor* t = ggml_reshape_4d(ctx, image, p, m * gw, p, m * gh * C);
    // A permute changes only the strides, and the reshape that follows needs contiguous data,
    // hence the copy here and after the other permutes.
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    // [(x, y, dx), gx, dy, (gy, c)] -> [(x, y, dx), dy, gx, (gy, c)]: merge-group order, channel outermost
    t = ggml_reshape_4d(ctx, t, p * p * m, gw, m, gh * C);
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    t = ggml_reshape_3d(ctx, t, p * p, n, C);
    // Both frames of a still image are the image.
    t = ggml_concat(ctx, t, t, 0);  // [(x, y, t), r, c]
    // Moves the channel inside the patch, so that a row reads x, y, frame, channel and matches the
    // kernel layout.
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, t, 2 * p * p * C, n);
}

// Host counterpart of `patchify_image` for real frames, giving the same row layout. A tensor of
// the wrong shape yields an empty result without a log line; the runner checks shape and size
// beforehand.
tavrin::Tensor<float> VisionModel::patchify_frames(const tavrin::Tensor<float>& frames, const VisionParams& params) {
    const auto& s = frames.shape();
    if (frames.dim() != 5 || s[2] != params.temporal_patch_size || s[3] != params.in_channels || s[4] != 1) {
        return {};
    }
    const int64_t p = params.patch_size;
    const int64_t m = params.spatial_merge_size;
    const int64_t W = s[0], H = s[1], T = s[2], C = s[3];
    if (p < 1 || m < 1 || T < 1 || C < 1 || W < 1 || H < 1) {
        return {};
    }
    const int64_t row = C * T * p * p;
    // The row count covers the whole patch grid, while the loops below fill whole merge groups;
    // the two agree when both sides are multiples of p * m.
    tavrin::Tensor<float> rows({row, (H / p) * (W / p)});
    const int64_t gh = H / p / m;
    const int64_t gw = W / p / m;
    const std::vector<float>& in = frames.values();
    std::vector<float>& out = rows.values();
    int64_t r = 0;
    for (int64_t gy = 0; gy < gh; ++gy) {
        for (int64_t gx = 0; gx < gw; ++gx) {
            for (int64_t dy = 0; dy < m; ++dy) {
                for (int64_t dx = 0; dx < m; ++dx, ++r) {
                    float* dst = out.data() + r * row;
                    const int64_t x0 = (gx * m + dx) * p;
                    const int64_t y0 = (gy * m + dy) * p;
                    for (int64_t c = 0; c < C; ++c) {
                        for (int64_t t = 0; t < T; ++t) {
                            for (int64_t y = 0; y < p; ++y) {
                                // Source order is x, y, frame, channel, with x fastest. A run of p
                                // pixels is contiguous in both layouts, so it is copied at once,
                                // and `dst` simply moves on through the row.
                                const float* src = in.data() + ((c * T + t) * H + y0 + y) * W + x0;
                                std::copy(src, src + p, dst);
                                dst += p;
                            }
                        }
                    }
                }
            }
        }
    }
    return rows;
}

ggml_tensor* VisionModel::interpolate_pos_embed(GGMLRunnerContext* ctx, int grid_h, int grid_w,
                                                VisionHostBuffers& buffers) {
    // Tests the table before the grid so that an unusable model or size gives a logged null, not a
    // failed lookup.
    if (blocks.count("pos_embed") == 0 || num_grid_per_side < 1 || !check_grid(params_, grid_w, grid_h).empty()) {
        LOG_ERROR("llm.vision: no learned position table for a %dx%d grid", grid_w, grid_h);
        return nullptr;
    }
    vision_pos_embed_weights(grid_h, grid_w, spatial_merge_size, num_grid_per_side, buffers.pos_embed_index_vecs,
                             buffers.pos_embed_weight_vecs);
    auto* table = as<Embedding>(blocks["pos_embed"]);
    const int64_t n = (int64_t)grid_h * grid_w;
    ggml_tensor* sum = nullptr;
    for (int k = 0; k < 4; ++k) {
        ggml_tensor* rows = table->forward(ctx, input_i32(ctx, buffers.pos_embed_index_vecs[k]));  // [hidden, N]
        // One weight per patch, shaped [1, N], so that the multiplication spreads it over all
        // features of that patch's row.
        ggml_tensor* w = ggml_new_tensor_2d(ctx->ctx, GGML_TYPE_F32, 1, n);
        ctx->set_backend_tensor_data(w, buffers.pos_embed_weight_vecs[k].data());
        ggml_tensor* term = ggml_mul(ctx->ctx, rows, w);
        sum = sum == nullptr ? term : ggml_add(ctx->ctx, sum, term);
    }
    return sum;
}

// Builds the tower from ready input tensors. A null `pos`, `window_index` or `window_inverse`
// skips that step, and a null mask gives full attention in every block, which is how the variant 1
// layout runs. An empty result means that the configuration was refused.
std::vector<ggml_tensor*> VisionModel::forward_patches(GGMLRunnerContext* ctx, ggml_tensor* rows, ggml_tensor* pe,
                                                       ggml_tensor* window_index, ggml_tensor* window_inverse,
                                                       ggml_tensor* mask, ggml_tensor* pos) {
    if (!error_.empty()) {
        return {};
    }
    ggml_context* c = ctx->ctx;
    const int64_t unit = (int64_t)spatial_merge_size * spatial_merge_size;
    ggml_tensor* x = as<VisionPatchEmbed>(blocks["patch_embed"])->forward(ctx, rows);  // [hidden, N]
    const int64_t hidden = x->ne[0];
    const int64_t n = x->ne[1];
    tavrin::ggml_graph_cut::mark_graph_cut(x, "llm.vision.prelude", "x");
    // Positions are added before the window reordering, because the interpolated table is in
    // merge-group order.
    if (pos != nullptr) {
        x = ggml_add(c, x, pos);
    }
    if (window_index != nullptr) {
        // Merge groups into window order, so each window's patches are consecutive.
        x = ggml_reshape_2d(c, x, hidden * unit, n / unit);
        // Each row now holds a whole merge group, so one index moves its m * m patches together
        // and their order inside the group is kept.
        x = ggml_get_rows(c, x, window_index);
        x = ggml_reshape_2d(c, x, hidden, n);
    }
    std::vector<ggml_tensor*> deepstack;
    for (int i = 0; i < num_layers; ++i) {
        // Blocks listed for full attention drop the mask but keep the window order; with the
        // defaults these are blocks 7, 15, 23 and 31.
        ggml_tensor* block_mask = full_attention_blocks.count(i) != 0 ? nullptr : mask;
        x = as<VisionBlock>(blocks["blocks." + std::to_string(i)])->forward(ctx, x, pe, block_mask);
        auto it = std::find(deepstack_blocks.begin(), deepstack_blocks.end(), i);
        if (it != deepstack_blocks.end()) {
            // The merger is found by the block's place in the list, matching the names given in
            // the constructor.
            const std::string name = "deepstack_merger_list." + std::to_string(it - deepstack_blocks.begin());
            deepstack.push_back(as<Qwen3VLDeepStackMerger>(blocks[name])->forward(ctx, x));
        }
        tavrin::ggml_graph_cut::mark_graph_cut(x, "llm.vision.blocks." + std::to_string(i), "x");
    }
    x = as<VisionPatchMerger>(blocks["merger"])->forward(ctx, x);
    tavrin::ggml_graph_cut::mark_graph_cut(x, "llm.vision.final", "x");
    if (window_inverse != nullptr) {
        // The merger has already reduced each group to one row, so the group-level inverse applies
        // directly, without the reshape used on the way in.
        x = ggml_get_rows(c, x, window_inverse);  // back to merge-group order
    }
    // The merger output comes first, then the deep-stack outputs in the order the blocks ran;
    // callers depend on index 0 being the main result.
    std::vector<ggml_tensor*> outputs{x};
    outputs.insert(outputs.end(), deepstack.begin(), deepstack.end());
    return outputs;
}

std::vector<ggml_tensor*> VisionModel::forward_rows(GGMLRunnerContext* ctx, ggml_tensor* rows, int grid_h, int grid_w,
                                                    VisionHostBuffers& buffers) {
    const VisionParams& p = params_;
    std::string error = error_.empty() ? check_grid(p, grid_w, grid_h) : error_;
    // Expected values per row, for example 3 * 2 * 14 * 14 = 1176 with the defaults. A mismatch is
    // reported here because the reshapes further on would abort.
    const int64_t row = p.in_channels * p.temporal_patch_size * p.patch_size * p.patch_size;
    if (error.empty() && (rows->ne[0] != row || rows->ne[1] != (int64_t)grid_h * grid_w)) {
        error = "patch rows " + extents_text(rows->ne, 2) + " do not fit the grid";
    }
    if (error.empty() && variant == 1 && (blocks.count("pos_embed") == 0 || num_grid_per_side < 1)) {
        error = "the tower has no learned position table";
    }
    if (!error.empty()) {
        LOG_ERROR("llm.vision: %s", error.c_str());
        return {};
    }
    const int m = spatial_merge_size;
    const int head_dim = (int)(p.hidden_size / p.num_heads);
    const int64_t n = (int64_t)grid_h * grid_w;
    ggml_tensor* pos = nullptr;
    ggml_tensor* window_index = nullptr;
    ggml_tensor* window_inverse = nullptr;
    ggml_tensor* mask = nullptr;
    std::vector<int32_t>* rope_order = &buffers.window_index_vec;
    if (variant == 1) {
        pos = interpolate_pos_embed(ctx, grid_h, grid_w, buffers);
        // Without windows the order is the identity over merge groups; it is still written out
        // because the rotary generator takes an order table.
        buffers.window_index_vec.resize((size_t)(n / ((int64_t)m * m)));
        for (size_t i = 0; i < buffers.window_index_vec.size(); ++i) {
            buffers.window_index_vec[i] = (int32_t)i;
        }
    } else {
        // Window edge in merge groups, 112 / 14 / 2 = 4 with the defaults; the configuration check
        // keeps it at 1 or more.
        const int v = p.window_size / p.patch_size / m;
        const std::vector<int32_t> sizes =
            vision_window_index(grid_h, grid_w, m, v, buffers.window_index_vec, buffers.window_inverse_index_vec);
        vision_window_mask(sizes, buffers.window_mask_vec);
        window_index = input_i32(ctx, buffers.window_index_vec);
        window_inverse = input_i32(ctx, buffers.window_inverse_index_vec);
        mask = ggml_new_tensor_2d(ctx->ctx, GGML_TYPE_F32, n, n);
        ctx->set_backend_tensor_data(mask, buffers.window_mask_vec.data());
        // The blocks see the patches in window order; so must the rotary table.
        rope_order = &buffers.window_inverse_index_vec;
    }
    // Half of each head encodes the row and half the column: a head of 80 gets two axes of 40.
    // That is why heads must be multiples of 4.
    tavrin::rope::gen_vision_pos_ids(buffers.pe_vec, grid_h, grid_w, m, *rope_order, {head_dim / 2, head_dim / 2});
    // One 2x2 entry for each rotation pair and patch, so a head of 80 needs 40 pairs.
    ggml_tensor* pe = ggml_new_tensor_4d(ctx->ctx, GGML_TYPE_F32, 2, 2, head_dim / 2, n);
    ctx->set_backend_tensor_data(pe, buffers.pe_vec.data());
    return forward_patches(ctx, rows, pe, window_index, window_inverse, mask, pos);
}

ggml_tensor* VisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* image, VisionHostBuffers& buffers,
                                  std::vector<ggml_tensor*>* outputs) {
    // The tower's own error wins, since the size check below it divides by values from the
    // configuration. The image is refused before any graph operation reshapes it.
    std::string error = error_.empty() ? check_vision_grid(params_, image->ne[0], image->ne[1]) : error_;
    if (error.empty() && (image->ne[2] != params_.in_channels || image->ne[3] != 1)) {
        error = "image " + extents_text(image->ne, 4) + " must have " + std::to_string(params_.in_channels) +
                " channels and one item";
    }
    if (!error.empty()) {
        LOG_ERROR("llm.vision: %s", error.c_str());
        return nullptr;
    }
    ggml_tensor* rows = patchify_image(ctx->ctx, image, params_);
    // The grid is passed height first, while ggml extents are width first, hence `ne[1]` before
    // `ne[0]`.
    std::vector<ggml_tensor*> outs = forward_rows(ctx, rows, (int)(image->ne[1] / params_.patch_size),
                                                  (int)(image->ne[0] / params_.patch_size), buffers);
    if (outs.empty()) {
        return nullptr;
    }
    if (outputs != nullptr) {
        *outputs = outs;
    }
    return outs[0];
}

// ---------------------------------------------------------------------------------------------
// Runner

VisionRunner::VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           std::shared_ptr<DeviceResidencyManager> manager, const VisionParams& params,
                           const std::string& prefix, bool separate_qkv)
    : GGMLRunner(backend, std::move(manager)), params_(params), prefix_(dotted(prefix) + "visual") {
    // Compares names and shapes before the real model is created, so a mismatch is reported by
    // name and leaves the runner without a model.
    error_ = check_vision_weights(tensor_storage_map, prefix_, params_, separate_qkv);
    if (error_.empty()) {
        model_ = std::make_unique<VisionModel>(separate_qkv, params_);
        // Initialisation can still refuse weights whose names and shapes passed the check above.
        if (!model_->init(get_params_ctx(), tensor_storage_map, prefix_)) {
            error_ = "a vision weight cannot be used";
        }
    }
    if (!error_.empty()) {
        LOG_ERROR("llm.vision: %s", error_.c_str());
        // Dropping the model keeps a half-initialised one from listing its weights in
        // `get_param_tensors`; `valid_` stays unset and `run_outputs` refuses to run.
        model_.reset();
        return;
    }
    valid_ = true;
}

void VisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (model_ != nullptr) {
        model_->get_param_tensors(tensors, prefix_);
    }
}

// The dimension count is tested first in each branch, so shape entries are read only if they
// exist. An image may leave out the trailing item extent; frames must have all five, with exactly
// one item.
std::string check_vision_input(const VisionParams& p, const tavrin::Tensor<float>& input, bool video) {
    const auto& s = input.shape();
    if (video) {
        if (input.dim() != 5 || s[2] != p.temporal_patch_size || s[3] != p.in_channels || s[4] != 1) {
            return "frames must be [W, H, " + std::to_string(p.temporal_patch_size) + ", " +
                   std::to_string(p.in_channels) + ", 1], not " + tavrin::shape_to_string(s);
        }
    } else if (input.dim() < 3 || input.dim() > 4 || s[2] != p.in_channels || (input.dim() == 4 && s[3] != 1)) {
        return "an image must be [W, H, " + std::to_string(p.in_channels) + ", 1], not " + tavrin::shape_to_string(s);
    }
    return check_vision_grid(p, s[0], s[1]);
}

tavrin::Tensor<float> vision_entry_input(const VisionParams& p, const tavrin::Tensor<float>& input, bool video) {
    // Video frames are laid out on the host; a still image in the graph.
    if (video) {
        return VisionModel::patchify_frames(input, p);
    }
    tavrin::Tensor<float> host = input;
    const auto& s = input.shape();
    // Gives a three-dimensional image its missing item extent, so that both accepted forms reach
    // the graph as [W, H, C, 1].
    host.reshape({s[0], s[1], s[2], 1});
    return host;
}

// Undoes the join made in `forward_entry`. With a width of 3584 and 4 outputs the combined tensor
// must be 14336 wide, and output k is cut from k * 3584 to (k + 1) * 3584. An empty or unexpected
// tensor gives an empty list, which is how a failed computation reaches the caller.
std::vector<tavrin::Tensor<float>> split_vision_outputs(const tavrin::Tensor<float>& combined, int64_t width,
                                                        size_t count) {
    if (combined.empty() || combined.dim() != 2 || combined.shape()[0] != width * (int64_t)count) {
        return {};
    }
    std::vector<tavrin::Tensor<float>> result;
    for (size_t k = 0; k < count; ++k) {
        result.push_back(combined.slice(0, (int64_t)k * width, (int64_t)(k + 1) * width));
    }
    return result;
}

// Common entry for both kinds of input: frames arrive as finished patch rows, an image as pixels.
// The grid arguments are used only for frames, as `forward` derives them from the image.
ggml_tensor* VisionModel::forward_entry(GGMLRunnerContext* ctx, ggml_tensor* input, bool video, int grid_h, int grid_w,
                                        size_t count, VisionHostBuffers& buffers) {
    std::vector<ggml_tensor*> outs;
    if (video) {
        outs = forward_rows(ctx, input, grid_h, grid_w, buffers);
    } else {
        forward(ctx, input, buffers, &outs);
    }
    // The tower must give exactly one main output plus one per deep-stack block; an empty list
    // from a refused input fails this test as well.
    if (outs.size() != 1 + deepstack_blocks.size() || count < 1 || count > outs.size()) {
        return nullptr;  // the tower logged why
    }
    outs.resize(count);  // the plain image entry leaves the deep-stack mergers out of the graph
    // Joining along the features works because the outputs share the same row count, one row per
    // merge group.
    return outs.size() == 1 ? outs[0] : ggml_ext_vec_concat(ctx->ctx, outs, 0);
}

// The checks run before the graph builder, so a bad input ends with a log line and an empty list,
// not inside graph construction.
std::vector<tavrin::Tensor<float>> VisionRunner::run_outputs(int n_threads, const tavrin::Tensor<float>& input,
                                                             bool video, bool deepstack,
                                                             bool free_compute_buffer_immediately) {
    if (!valid_) {
        LOG_ERROR("llm.vision: the vision tower cannot run: %s", error_.c_str());
        return {};
    }
    const VisionParams& p = params_;
    const std::string error = check_vision_input(p, input, video);
    if (!error.empty()) {
        LOG_ERROR("llm.vision: %s", error.c_str());
        return {};
    }
    const int grid_w = (int)(input.shape()[0] / p.patch_size);
    const int grid_h = (int)(input.shape()[1] / p.patch_size);
    tavrin::Tensor<float> host = vision_entry_input(p, input, video);
    // With `deepstack` off only the main output is requested, even if the tower has deep-stack
    // mergers; the split at the end uses the same count.
    const size_t count = deepstack ? 1 + p.deepstack_blocks.size() : 1;
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(65536);
        ggml_tensor* x = make_input_tensor(host);
        GGMLRunnerContext ctx = get_context(gf);
        // The tables go into the member `buffers_`, not into a local of this lambda, so they are
        // still there when the graph runs after the builder has returned.
        ggml_tensor* combined = model_->forward_entry(&ctx, x, video, grid_h, grid_w, count, buffers_);
        if (combined == nullptr) {
            return nullptr;  // the input was checked above
        }
        ggml_build_forward_expand(gf, combined);
        return gf;
    };
    // One readback: the outputs side by side along the features, cut on the host.
    return split_vision_outputs(
        take_output_tensor(GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately), 2),
        p.out_hidden_size, count);
}

tavrin::Tensor<float> VisionRunner::encode_image(int n_threads, const tavrin::Tensor<float>& image,
                                                 bool free_compute_buffer_immediately) {
    std::vector<tavrin::Tensor<float>> outs =
        run_outputs(n_threads, image, false, false, free_compute_buffer_immediately);
    // An empty list means failure and becomes an empty tensor, so callers should test for that
    // before use.
    return outs.empty() ? tavrin::Tensor<float>() : std::move(outs[0]);
}

std::vector<tavrin::Tensor<float>> VisionRunner::encode_image_outputs(int n_threads, const tavrin::Tensor<float>& image,
                                                                      bool free_compute_buffer_immediately) {
    // Same path as `encode_image`, but with the deep-stack outputs: the main embedding is entry 0,
    // followed by one entry per deep-stack block.
    return run_outputs(n_threads, image, false, true, free_compute_buffer_immediately);
}

std::vector<tavrin::Tensor<float>> VisionRunner::encode_video_block_outputs(int n_threads,
                                                                            const tavrin::Tensor<float>& frames,
                                                                            bool free_compute_buffer_immediately) {
    // Takes exactly one temporal patch, [W, H, 2, C, 1]; a longer clip has to be passed two frames
    // at a time.
    return run_outputs(n_threads, frames, true, true, free_compute_buffer_immediately);
}

}  // namespace tavrin::llm
