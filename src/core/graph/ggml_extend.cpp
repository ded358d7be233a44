/*
 * Builds ggml graph nodes; tensor data is not computed here but when the finished graph runs. Many
 * builders first test whether a custom CPU operation can take the operands, by checks here or by a
 * helper that returns null, and otherwise compose the same result from stock ggml nodes. Both
 * routes must therefore agree on shape and meaning. Larger builders rest on smaller ones:
 * convolutions on padding and bias helpers, attention on scaling and contiguous copies. Two things
 * come from outside the arguments: the process-wide switch for CPU linear products, and the
 * built-in scalars looked up by name in the context.
 */
#include "core/graph/ggml_extend.h"

#include "core/backend/ggml_extend_backend.h"
#include "core/graph/ggml_runner.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-attention.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-int8.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-norm.h"
#include "ggml-tavrin-types.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// ggml_scale needs packed rows: element stride equal to the type size and dimensions 2 and 3
// following on without gaps.
bool is_packed_for_scale(const ggml_tensor* x) {
    // nb[1] is not compared with ne[0], so rows may lie further apart than their length: F32 rows
    // of 4 values at nb[1] = 32 pass as long as nb[2] = 32 * ne[1].
    return x->nb[0] == ggml_type_size(x->type) && x->nb[2] == x->nb[1] * x->ne[1] && x->nb[3] == x->nb[2] * x->ne[2];
}

// Looks a scalar up by its name in the context being built. Constant tensors and the row-gathering
// F32 conversion depend on it, so they work only in a context where those names were registered
// beforehand.
ggml_tensor* builtin_tensor(ggml_context* ctx, const char* name) {
    ggml_tensor* t = ggml_get_tensor(ctx, name);
    GGML_ASSERT(t != nullptr && "graph context lacks the runner's built-in scalar");
    return t;
}

ggml_tensor* cont_if_needed(ggml_context* ctx, ggml_tensor* x) {
    // Returns x itself when it is already contiguous. A caller that goes on to write in place must
    // not take the result for a private copy.
    return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
}

// Products below this many multiply-adds per batch item stay on ggml: the custom operation's
// packing and thread start-up would not pay off. The choice never depends on the batch size, so a
// batch computes each item exactly as a batch of one does.
constexpr double kCpuGemmMinMacs = 1 << 20;

bool bias_fusable(const ggml_tensor* b, int64_t n) {
    // Both the element count and ne[0] must equal n, so a bias shaped [1, 1, n] is not fusable
    // although it holds n values; callers then add it as a node of its own.
    return b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == n && b->ne[0] == n;
}

// y [W, H, C, N] plus a bias of C values, as a separate node (ggml's paths, or a bias the CPU
// operation could not take in its store).
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    // The shape [1, 1, C, 1] makes ggml broadcast one value over each plane and repeat it over the
    // batch. The addition overwrites y, so y has to be a fresh result that nothing else reads.
    return ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, cont_if_needed(ctx, b), 1, 1, b->ne[0], 1));
}

// Read while a graph is being built, not while it runs: flipping it leaves already built graphs as
// they are. Relaxed ordering is enough because no other data is published through it.
std::atomic<bool> g_cpu_linear_enabled{true};

bool cpu_linear_applies(const ggml_tensor* x, const ggml_tensor* w) {
    if (!g_cpu_linear_enabled.load(std::memory_order_relaxed)) {
        return false;
    }
    // The product reads w as one plain matrix [in, out]: dimensions 2 and 3 must be 1, elements
    // (or quantised blocks) must follow each other without gaps, and a row must consist of whole
    // blocks.
    if (x->type != GGML_TYPE_F32 || !tavrin_cpu_gemm_supports_type(w->type) || w->ne[2] != 1 || w->ne[3] != 1 ||
        w->nb[0] != ggml_type_size(w->type) || w->ne[0] != x->ne[0] || w->ne[0] % ggml_blck_size(w->type) != 0) {
        return false;
    }
    // Rows per item (dimension 1); matrix-vector products are ggml's strength (no packing).
    const int64_t rows = x->ne[1];
    // The product is taken in double so large sizes cannot overflow an integer. With w of 512 x
    // 512, 4 rows give exactly 1048576 = 2^20 and pass; 3 rows are refused however large w is.
    return rows >= 4 && (double)rows * (double)w->ne[1] * (double)w->ne[0] >= kCpuGemmMinMacs;
}

// up: x is read as its nearest upsampling by that factor.
bool cpu_conv_applies(const ggml_tensor* x, const ggml_tensor* w, int s0, int s1, int p0, int p1, int d0, int d1,
                      int64_t up = 1) {
    // w is [KW, KH, IC, OC] and must read all of x's channels, which leaves grouped kernels to
    // ggml. x needs packed values within a row only, while w has to be contiguous as a whole.
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !tavrin_cpu_conv_supports_type(w->type) ||
        !ggml_is_contiguous(w) || w->ne[2] != x->ne[2] || s0 <= 0 || s1 <= 0 || d0 <= 0 || d1 <= 0 || p0 < 0 ||
        p1 < 0) {
        return false;
    }
    // The output size is computed for the enlarged input: with up = 2, a 32-wide x, a 3-wide
    // kernel and padding 1 give an output 64 wide. A kernel that does not fit gives no positive
    // size and is refused.
    const int64_t ow = tavrin_cpu_conv_out_size(up * x->ne[0], w->ne[0], s0, p0, d0);
    const int64_t oh = tavrin_cpu_conv_out_size(up * x->ne[1], w->ne[1], s1, p1, d1);
    if (ow <= 0 || oh <= 0) {
        return false;
    }
    // Multiply-adds of one batch item; x->ne[3] is left out on purpose of the batch rule above. A
    // 64 x 64 output with a 3 x 3 kernel from 4 to 8 channels costs 1179648 and passes; from 4 to
    // 4 channels it costs 589824 and does not.
    const double macs = (double)ow * oh * w->ne[3] * w->ne[2] * w->ne[1] * w->ne[0];
    return macs >= kCpuGemmMinMacs;
}

}  // namespace

ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x) {
    return cont_if_needed(ctx, x);
}

// Takes axes in torch's sense, where the argument at place j names the source axis that ends up
// there. ggml_permute wants the inverse, the destination of each source axis, so the list is
// inverted first: (2, 0, 1, 3) becomes (1, 2, 0, 3), and a [W, H, C, N] tensor turns into [C, W,
// H, N].
ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3) {
    const int axes[4] = {a0, a1, a2, a3};
    int position[4] = {-1, -1, -1, -1};
    for (int j = 0; j < 4; ++j) {
        // position still holds -1 for axes not yet named, so the last test catches an axis given
        // twice. Four distinct values from 0 to 3 then fill the whole table.
        if (axes[j] < 0 || axes[j] > 3 || position[axes[j]] != -1) {
            GGML_ABORT("Invalid permute input: must be a permutation of 0-3");
        }
        position[axes[j]] = j;
    }
    return ggml_permute(ctx, x, position[0], position[1], position[2], position[3]);
}

// Takes the half-open range [start, end) of one dimension as a view, or as a copy with
// make_contiguous. Bounds outside the dimension abort; they are not clamped.
ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end,
                            bool make_contiguous) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    const int64_t extent = x->ne[dim];
    // A dimension of one element is returned whole, before start and end are looked at.
    if (extent == 1) {
        return x;
    }
    // Negative bounds count from the end: in an extent of 10, -3 becomes 7 and -10 becomes 10,
    // which the second remainder folds to 0. For end this means -1 stops before the last element;
    // a range up to the very end has to pass the extent itself.
    if (start < 0) {
        start = extent + (start % extent);
        start %= extent;
    }
    if (end < 0) {
        end = extent + (end % extent);
        end %= extent;
    }
    GGML_ASSERT(end > start);
    GGML_ASSERT(start >= 0 && start < x->ne[dim]);
    GGML_ASSERT(end > start && end <= x->ne[dim]);
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim] = end - start;
    // The view keeps the strides of x and only moves the start, so it shares bytes with x. Cutting
    // dimension 0 leaves gaps between rows, which is why callers often need the contiguous form.
    ggml_tensor* view =
        ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], (size_t)start * x->nb[dim]);
    return make_contiguous ? ggml_cont(ctx, view) : view;
}

// Splits one dimension into num equal pieces, in order; a remainder aborts. Without
// make_contiguous the pieces are views on x, so an in-place operation on one of them would change
// x.
std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int dim, bool make_contiguous) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    GGML_ASSERT(num > 0);
    GGML_ASSERT(x->ne[dim] % num == 0);
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    const int64_t piece = x->ne[dim] / num;
    ne[dim] = piece;
    std::vector<ggml_tensor*> chunks;
    chunks.reserve((size_t)num);
    for (int i = 0; i < num; ++i) {
        // Each piece starts i * piece elements further along dim: ne = 12 in 3 pieces gives starts
        // at 0, 4 and 8.
        ggml_tensor* view = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                         (size_t)(i * piece) * x->nb[dim]);
        chunks.push_back(make_contiguous ? ggml_cont(ctx, view) : view);
    }
    return chunks;
}

// Multiplies one half of each row by the SiLU of the other half, giving rows of half the length.
// With flag set the first half is the gate, otherwise the second.
ggml_tensor* ggml_ext_swiglu(ggml_context* ctx, ggml_tensor* x, bool flag) {
    auto halves = ggml_ext_chunk(ctx, x, 2, 0, false);
    // The gate half is copied before the in-place SiLU; applied to the view it would overwrite
    // that half of x itself.
    ggml_tensor* gate = ggml_silu_inplace(ctx, ggml_cont(ctx, halves[flag ? 0 : 1]));
    return ggml_mul(ctx, halves[flag ? 1 : 0], gate);
}

ggml_tensor* ggml_ext_group_norm_32(ggml_context* ctx, ggml_tensor* x) {
    return ggml_group_norm(ctx, x, 32, 1e-6f);
}

// Multiplies by a constant. With inplace, a packed x is overwritten, while an x that had to be
// copied first keeps its values, so callers can rely only on the returned tensor.
ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace) {
    if (!is_packed_for_scale(x)) {
        x = ggml_cont(ctx, x);
    }
    return inplace ? ggml_scale_inplace(ctx, x, factor) : ggml_scale(ctx, x, factor);
}

ggml_tensor* ggml_ext_gelu(ggml_context* ctx, ggml_tensor* x, bool inplace) {
    x = cont_if_needed(ctx, x);
    return inplace ? ggml_gelu_inplace(ctx, x) : ggml_gelu(ctx, x);
}

ggml_tensor* ggml_ext_gelu_f32(ggml_context* ctx, ggml_tensor* x, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* y = ggml_tavrin_cpu_gelu(ctx, x)) {
            return y;
        }
    }
    x = cont_if_needed(ctx, x);
    // 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3)))
    ggml_tensor* inner = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul(ctx, ggml_sqr(ctx, x), x), 0.044715f));
    ggml_tensor* t = ggml_tanh(ctx, ggml_scale(ctx, inner, 0.7978845608028654f));
    // ggml_scale_bias with factor 1 and bias 1 forms 1 + tanh in one node, without needing a
    // tensor of ones.
    return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

// The first half of each row carries the values and the second half, through GELU, the gate. The
// gate is copied before the in-place GELU so that h stays as it was.
ggml_tensor* ggml_ext_geglu(ggml_context* ctx, ggml_tensor* h, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* y = ggml_tavrin_cpu_geglu(ctx, h)) {
            return y;
        }
    }
    auto halves = ggml_ext_chunk(ctx, h, 2, 0, false);
    ggml_tensor* gate = ggml_ext_gelu(ctx, ggml_cont(ctx, halves[1]), true);
    return ggml_mul(ctx, halves[0], gate);
}

// With h the first and g the second half of each row, computes 4 tanh(g / 4) * sigmoid(g) * 25
// tanh(h / 25). The tanh factors bound the result: the gate stays within 4 and the value within 25
// in magnitude, so the output cannot exceed 100.
ggml_tensor* ggml_situ(ggml_context* ctx, ggml_tensor* a, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* y = ggml_tavrin_cpu_situ(ctx, a)) {
            return y;
        }
    }
    const int64_t n = a->ne[0] / 2;
    auto half = [&](int64_t first) {
        // The half is copied into contiguous storage, since it is a view with gaps between rows
        // and the elementwise nodes below start from it.
        return ggml_cont(ctx, ggml_view_4d(ctx, a, n, a->ne[1], a->ne[2], a->ne[3], a->nb[1], a->nb[2], a->nb[3],
                                           (size_t)first * a->nb[0]));
    };
    ggml_tensor* h = half(0);
    ggml_tensor* g = half(n);
    ggml_tensor* gate =
        ggml_mul(ctx, ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, g, 0.25f)), 4.0f), ggml_sigmoid(ctx, g));
    // 0.04 is 1 / 25, so small h pass nearly unchanged (h = 1 gives about 0.9995) while h = 25 is
    // pressed to about 19.04.
    ggml_tensor* clamp = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, h, 0.04f)), 25.0f);
    return ggml_mul(ctx, gate, clamp);
}

ggml_tensor* ggml_ext_gelu_quick(ggml_context* ctx, ggml_tensor* x, bool inplace) {
    x = cont_if_needed(ctx, x);
    return inplace ? ggml_gelu_quick_inplace(ctx, x) : ggml_gelu_quick(ctx, x);
}

// Gives y + r. There is no flag to switch the fused form off: the helper alone decides from the
// two tensors, and null means that a separate addition is built.
ggml_tensor* ggml_ext_add_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* r) {
    if (ggml_tensor* fused = ggml_tavrin_cpu_add_residual(ctx, y, r)) {
        return fused;
    }
    return ggml_add(ctx, y, r);
}

// Gives scale * y + r. The fallback scales out of place, so y can still be read by other nodes.
ggml_tensor* ggml_ext_scale_add(ggml_context* ctx, ggml_tensor* y, float scale, ggml_tensor* r) {
    if (ggml_tensor* fused = ggml_tavrin_cpu_conv_scale_add(ctx, y, scale, r)) {
        return fused;
    }
    return ggml_add(ctx, ggml_ext_scale(ctx, y, scale), r);
}

// inplace reaches only the ggml path. Callers must use the returned tensor and not expect x itself
// to have changed.
ggml_tensor* ggml_ext_leaky_relu(ggml_context* ctx, ggml_tensor* x, float slope, bool inplace) {
    if (ggml_tensor* fused = ggml_tavrin_cpu_conv_leaky_relu(ctx, x, slope)) {
        return fused;
    }
    return ggml_leaky_relu(ctx, x, slope, inplace);
}

namespace {

// v [C, N] (channels packed) as [1, 1, C, N], repeated along the rows of x [W, H, C, N] so ggml's
// element-wise operations run over whole rows instead of value by value.
ggml_tensor* channel_rows(ggml_context* ctx, ggml_tensor* v, const ggml_tensor* x) {
    // The reshape fixes the element count at C * N, so a vector of C values fits only when x holds
    // a single batch item. For planes one value wide the repeat would change nothing and is left
    // out.
    v = ggml_reshape_4d(ctx, cont_if_needed(ctx, v), 1, 1, x->ne[2], x->ne[3]);
    return x->ne[0] == 1 ? v : ggml_repeat_4d(ctx, v, x->ne[0], 1, x->ne[2], x->ne[3]);
}

}  // namespace

// GELU for a tensor that may have just come from a convolution. The helper for full convolutions
// is tried first, then the one for depthwise ones, and then the standalone GELU, which may itself
// still pick a fused node.
ggml_tensor* ggml_ext_gelu_f32_after(ggml_context* ctx, ggml_tensor* y, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* fused = ggml_tavrin_cpu_conv_gelu(ctx, y)) {
            return fused;
        }
        if (ggml_tensor* fused = ggml_tavrin_cpu_depthwise_gelu(ctx, y)) {
            return fused;
        }
    }
    return ggml_ext_gelu_f32(ctx, y, cpu_fused);
}

// Multiplies each channel of each batch item by its own gain and adds r if there is one; with r
// null the scaled y alone is returned. gain holds C * N values.
ggml_tensor* ggml_ext_gain_add(ggml_context* ctx, ggml_tensor* y, ggml_tensor* gain, ggml_tensor* r) {
    if (ggml_tensor* fused = ggml_tavrin_cpu_conv_gain_add(ctx, y, gain, r)) {
        return fused;
    }
    ggml_tensor* h = ggml_mul(ctx, y, channel_rows(ctx, gain, y));
    return r != nullptr ? ggml_add(ctx, r, h) : h;
}

// Convolution of x after each channel of each batch item has been multiplied by its value in s.
// The fused node takes the factors along with the convolution; the fallback multiplies first and
// then convolves.
ggml_tensor* ggml_ext_conv_2d_scaled_input(ggml_context* ctx, ggml_tensor* x, ggml_tensor* s, ggml_tensor* w,
                                           ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1,
                                           bool cpu_gemm) {
    // A matrix [IC, OC] is read as a 1 x 1 kernel. ggml_n_dims ignores trailing ones, so a real 3
    // x 3 kernel from 1 to 1 channel also reports 2 dimensions; its ne[2] = 1 then matches x's
    // channel count and keeps it from being reshaped.
    if (ggml_n_dims(w) == 2 && w->ne[2] != x->ne[2]) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    // Unlike in the plain convolution below, a bias that cannot be fused rules the fused node out
    // here, so no separate bias node follows it.
    if (cpu_gemm && cpu_conv_applies(x, w, s0, s1, p0, p1, d0, d1) && (b == nullptr || bias_fusable(b, w->ne[3]))) {
        if (ggml_tensor* y = ggml_tavrin_cpu_conv_2d_scaled(ctx, x, s, w, b, s0, s1, p0, p1, d0, d1)) {
            return y;
        }
    }
    x = ggml_mul(ctx, x, channel_rows(ctx, s, x));
    // The input already carries s, so this is an ordinary convolution. cpu_gemm is passed on and
    // may still select the CPU operation for it.
    return ggml_ext_conv_2d(ctx, x, w, b, s0, s1, p0, p1, d0, d1, 1.0f, false, false, false, cpu_gemm);
}

// Averages each W x H plane and returns one value per channel and batch item, as [C, N].
ggml_tensor* ggml_ext_plane_mean(ggml_context* ctx, ggml_tensor* x, bool cpu_gemm) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // Values, rows and planes must follow on without gaps for the CPU operation. nb[3] is not
    // tested, so batch items may lie apart.
    if (cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->nb[1] == W * sizeof(float) &&
        x->nb[2] == H * x->nb[1]) {
        return ggml_tavrin_cpu_plane_mean(ctx, x);
    }
    // ggml_mean averages along dimension 0 only, so each plane is first flattened to a row of W *
    // H values; the result [1, C, N] then loses its leading 1.
    return ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_reshape_3d(ctx, cont_if_needed(ctx, x), W * H, C, N)), C, N);
}

// Computes w x, plus b if given, through a sigmoid if asked. The fused form does the three steps
// in one node; the fallback keeps the same order, with the bias inside the sigmoid.
ggml_tensor* ggml_ext_matvec(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool sigmoid,
                             bool cpu_gemm) {
    // A 1 x 1 convolution kernel [1, 1, IC, OC] is the same matrix as [IC, OC] and is viewed that
    // way, so kernels can be passed unchanged.
    if (ggml_n_dims(w) == 4 && w->ne[0] == 1 && w->ne[1] == 1) {
        w = ggml_reshape_2d(ctx, w, w->ne[2], w->ne[3]);
    }
    if (cpu_gemm) {
        if (ggml_tensor* y = ggml_tavrin_cpu_matvec(ctx, w, x, b, sigmoid)) {
            return y;
        }
    }
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (b != nullptr) {
        y = ggml_add(ctx, y, b);
    }
    return sigmoid ? ggml_sigmoid(ctx, y) : y;
}

// Returns the previous setting, so a caller can switch the operation off for a while and restore
// what was there before.
bool ggml_ext_set_cpu_linear_enabled(bool enabled) {
    return g_cpu_linear_enabled.exchange(enabled);
}

// Matrix product w x plus an optional bias, over rows in dimension 0. The CPU operation is chosen
// first and receives neither scale nor force_prec_f32; both only shape the ggml path.
ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool force_prec_f32,
                             float scale, bool cpu_gemm) {
    if (cpu_gemm && cpu_linear_applies(x, w)) {
        const bool fuse = b != nullptr && bias_fusable(b, w->ne[1]);
        ggml_tensor* y = ggml_tavrin_cpu_linear(ctx, x, w, fuse ? b : nullptr);
        // An unfusable bias, for example one that is not F32, is added afterwards. Writing in
        // place is fine because y was created just above and has no other reader.
        return b != nullptr && !fuse ? ggml_add_inplace(ctx, y, b) : y;
    }
    // Scales the input before the product and undoes it afterwards, since w (s x) / s = w x; this
    // keeps intermediate values small on backends that compute in half precision. scale must not
    // be 0.
    if (scale != 1.0f) {
        x = ggml_ext_scale(ctx, x, scale);
    }
    const int64_t ne1 = x->ne[1], ne2 = x->ne[2], ne3 = x->ne[3];
    // More than 1024 matrices in dimensions 2 and 3 are joined into one tall matrix: ne2 = 64 and
    // ne3 = 32 make 2048, so one product replaces 2048 small ones. The sizes are saved beforehand
    // because x is replaced.
    const bool flatten = ne2 * ne3 > 1024;
    if (flatten) {
        x = ggml_reshape_2d(ctx, cont_if_needed(ctx, x), x->ne[0], ne1 * ne2 * ne3);
    }
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (force_prec_f32) {
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    if (flatten) {
        y = ggml_reshape_4d(ctx, y, y->ne[0], ne1, ne2, ne3);
    }
    if (scale != 1.0f) {
        y = ggml_ext_scale(ctx, y, 1.0f / scale);
    }
    // The bias comes after the scale has been undone; added earlier it would be multiplied by 1 /
    // scale as well.
    if (b != nullptr) {
        y = ggml_add_inplace(ctx, y, b);
    }
    return y;
}

// Linear layer on int8 or I4 weights: quantises x row by row unless that has been done already,
// then multiplies. Returns null with a reason in why, if given, when an operand does not fit; on
// success why is left untouched.
ggml_tensor* ggml_ext_linear_i8_tensorwise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, bool i4,
                                           ggml_tensor* weight_scale, ggml_tensor* bias, int convrot_group_size,
                                           float scale, std::string* why) {
    auto refuse = [&](const char* reason) -> ggml_tensor* {
        if (why != nullptr) {
            *why = reason;
        }
        return nullptr;
    };
    // A negative group means that x is not the output of the quantiser. A quantised x can be
    // shared by several products, but its input can no longer be scaled, hence the condition scale
    // == 1.
    const bool quantised = ggml_tavrin_cpu_quantize_i8_convrot_group(x) >= 0;
    if (!(x->type == GGML_TYPE_F32 || (quantised && scale == 1.0f))) {
        return refuse("x->type == GGML_TYPE_F32 || (x->type == GGML_TYPE_I8 && scale == 1.f)");
    }
    ggml_tensor* q = x;
    if (!quantised) {
        x = cont_if_needed(ctx, scale != 1.0f ? ggml_ext_scale(ctx, x, scale) : x);
        // Group sizes of 0 or less become 1 for the quantiser, while the product further down is
        // given the original convrot_group_size.
        const int group = convrot_group_size > 0 ? convrot_group_size : 1;
        if (const char* reason = ggml_tavrin_cpu_quantize_i8_convrot_refusal(x, group)) {
            return refuse(reason);
        }
        q = ggml_tavrin_cpu_quantize_i8_convrot(ctx, x, group);
    }
    // The bias goes into the product only when no scale has to be undone; otherwise it is added
    // after the division, so that it is not scaled with the result.
    ggml_tensor* in_bias = scale == 1.0f ? bias : nullptr;
    // A refusal here leaves the quantiser node in the context, but nothing returned refers to it,
    // so it does not become part of the caller's graph.
    if (const char* reason = ggml_tavrin_cpu_mul_mat_i8_refusal(w, i4, q, weight_scale, in_bias, convrot_group_size)) {
        return refuse(reason);
    }
    ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(ctx, w, i4, q, weight_scale, in_bias, convrot_group_size);
    if (scale != 1.0f) {
        y = ggml_ext_scale(ctx, y, 1.0f / scale);
        if (bias != nullptr) {
            y = ggml_add_inplace(ctx, y, bias);
        }
    }
    return y;
}

// Pads each dimension on the left (lp) and right (rp), wrapping around along the axes marked
// circular and with zeros elsewhere.
ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, int lp0, int rp0, int lp1,
                              int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x, bool circular_y) {
    // With both axes circular, the pads of dimensions 2 and 3 wrap around too.
    if (circular_x && circular_y) {
        return ggml_pad_ext_circular(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    // Only one axis wraps from here on. It is padded by itself and its amounts are cleared, so the
    // zero padding below does not widen it a second time.
    if (circular_x && (lp0 != 0 || rp0 != 0)) {
        x = ggml_pad_ext_circular(ctx, x, lp0, rp0, 0, 0, 0, 0, 0, 0);
        lp0 = rp0 = 0;
    }
    if (circular_y && (lp1 != 0 || rp1 != 0)) {
        x = ggml_pad_ext_circular(ctx, x, 0, 0, lp1, rp1, 0, 0, 0, 0);
        lp1 = rp1 = 0;
    }
    // Nothing left to pad: the result may be x itself, not a copy.
    if (lp0 == 0 && rp0 == 0 && lp1 == 0 && rp1 == 0 && lp2 == 0 && rp2 == 0 && lp3 == 0 && rp3 == 0) {
        return x;
    }
    ggml_tensor* padded = ggml_pad_ext(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    // Some backends pad only at the end. For a row a b c with 1 zero before and 2 after, all three
    // go to the back (a b c 0 0 0) and a roll by 1 gives 0 a b c 0 0. With a null backend nothing
    // is asked and the first node stands.
    if (backend != nullptr && !ggml_backend_supports_op(backend, padded)) {
        // The node stays unused in the context; zeros go to the back and are rolled to the front.
        padded = ggml_pad_ext(ctx, x, 0, lp0 + rp0, 0, lp1 + rp1, 0, lp2 + rp2, 0, lp3 + rp3);
        padded = ggml_roll(ctx, padded, lp0, lp1, lp2, lp3);
    }
    return padded;
}

ggml_tensor* ggml_ext_pad(ggml_context* ctx, ggml_tensor* x, int p0, int p1, int p2, int p3, bool circular_x,
                          bool circular_y) {
    // Pads at the end of each dimension only. The null backend means that the roll fallback is not
    // considered.
    return ggml_ext_pad_ext(ctx, nullptr, x, 0, p0, 0, p1, 0, p2, 0, p3, circular_x, circular_y);
}

// Joins neighbours in rounds instead of appending one by one, so values are copied about log2(n)
// times and not up to n - 1 times. Five tensors become 3, then 2, then 1. The caller's list is
// used up: it ends with the joined tensor as its single entry.
ggml_tensor* ggml_ext_vec_concat(ggml_context* ctx, std::vector<ggml_tensor*>& list, int dim) {
    GGML_ASSERT(!list.empty());
    while (list.size() > 1) {
        std::vector<ggml_tensor*> joined;
        joined.reserve((list.size() + 1) / 2);
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            joined.push_back(ggml_concat(ctx, list[i], list[i + 1], dim));
        }
        // The odd one out moves on unjoined as the last entry, which keeps the original order.
        if (list.size() % 2 == 1) {
            joined.push_back(list.back());
        }
        list = std::move(joined);
    }
    return list[0];
}

// 1D convolution of x [L, IC, N] with w [K, IC / groups, OC], giving [L_out, OC, N]. Windows are
// gathered into rows so that the convolution becomes one matrix product per group.
ggml_tensor* ggml_ext_conv_1d_grouped(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int p0,
                                      int d0, int groups, bool use_im2col) {
    GGML_ASSERT(s0 > 0 && p0 >= 0 && d0 > 0 && groups > 0);
    GGML_ASSERT(x->type == GGML_TYPE_F32 && x->ne[3] == 1 && w->ne[3] == 1);
    GGML_ASSERT(x->ne[1] % groups == 0 && w->ne[2] % groups == 0);
    GGML_ASSERT(w->ne[1] == x->ne[1] / groups);
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_vector(b) && b->ne[0] == w->ne[2]));

    x = cont_if_needed(ctx, x);
    // The kernel is brought to the type of the gathered columns, F32 or F16, before any view is
    // cut from it; w then has to be contiguous for the per-group views and reshapes.
    if (use_im2col && w->type != GGML_TYPE_F32) {
        w = ggml_cast(ctx, w, GGML_TYPE_F32);
    } else if (!use_im2col && w->type != GGML_TYPE_F16) {
        w = ggml_cast(ctx, w, GGML_TYPE_F16);
    }
    w = cont_if_needed(ctx, w);

    // Columns in F32 with use_im2col, else in F16 as ggml_conv_1d gathers them. ggml_conv_1d itself
    // is not used: it lays out batches above 1 wrongly (its product is reshaped without the permute).
    const ggml_type col_type = use_im2col ? GGML_TYPE_F32 : GGML_TYPE_F16;
    auto conv = [&](ggml_tensor* xi, ggml_tensor* wi) -> ggml_tensor* {
        const int64_t K = wi->ne[0], C = wi->ne[1], OC = wi->ne[2];
        // [K * C, L_out, N]
        ggml_tensor* cols = ggml_im2col(ctx, wi, xi, s0, 0, p0, 0, d0, 0, false, col_type);
        const int64_t L_out = cols->ne[1], N = cols->ne[2];
        cols = ggml_reshape_2d(ctx, cols, K * C, L_out * N);
        ggml_tensor* wm = ggml_reshape_2d(ctx, cont_if_needed(ctx, wi), K * C, OC);
        // The product leaves positions and batch items together in dimension 0, with positions
        // running fastest, and channels last. The reshape separates the two and the permute moves
        // the channels between them.
        ggml_tensor* y = ggml_mul_mat(ctx, cols, wm);  // [L_out * N, OC]
        y = ggml_reshape_3d(ctx, y, L_out, N, OC);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [L_out, OC, N]
    };

    ggml_tensor* y;
    if (groups == 1) {
        y = conv(x, w);
    } else {
        // With 4 input channels, 6 kernels and 2 groups, cin = 2 and cout = 3: the second group
        // reads input channels 2 and 3 with kernels 3 to 5, and the two outputs of 3 channels are
        // joined along dimension 1 into 6.
        const int64_t cin = x->ne[1] / groups, cout = w->ne[2] / groups;
        std::vector<ggml_tensor*> parts;
        parts.reserve((size_t)groups);
        for (int g = 0; g < groups; ++g) {
            ggml_tensor* xg =
                ggml_view_3d(ctx, x, x->ne[0], cin, x->ne[2], x->nb[1], x->nb[2], (size_t)g * cin * x->nb[1]);
            ggml_tensor* wg =
                ggml_view_3d(ctx, w, w->ne[0], w->ne[1], cout, w->nb[1], w->nb[2], (size_t)g * cout * w->nb[2]);
            parts.push_back(conv(xg, wg));
        }
        y = ggml_ext_vec_concat(ctx, parts, 1);
    }
    if (b != nullptr) {
        y = ggml_add_inplace(ctx, y, ggml_reshape_3d(ctx, cont_if_needed(ctx, b), 1, b->ne[0], 1));
    }
    return y;
}

// 2D convolution with a bias of one value per output channel. The steps are ordered: the kernel
// gets its 4D shape, circular padding is done on the input, and only then is the CPU operation
// considered, since its test reads both.
ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1, int p0,
                              int p1, int d0, int d1, float scale, bool direct, bool circular_x, bool circular_y,
                              bool cpu_gemm) {
    if (ggml_n_dims(w) == 2 && w->ne[2] != x->ne[2]) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    // The convolutions below pad with zeros only, so wrapped borders are added to x beforehand and
    // the padding is set to 0 to avoid a second border. An axis that is not circular gets its
    // zeros here as well.
    if ((p0 != 0 || p1 != 0) && (circular_x || circular_y)) {
        x = ggml_ext_pad_ext(ctx, nullptr, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
        p0 = p1 = 0;
    }
    // The CPU operation receives neither scale nor direct; both apply to the ggml path alone.
    if (cpu_gemm && cpu_conv_applies(x, w, s0, s1, p0, p1, d0, d1)) {
        const bool fuse = b != nullptr && bias_fusable(b, w->ne[3]);
        ggml_tensor* y = ggml_tavrin_cpu_conv_2d(ctx, x, w, fuse ? b : nullptr, s0, s1, p0, p1, d0, d1);
        if (b != nullptr && !fuse) {
            y = add_channel_bias(ctx, y, b);
        }
        return y;
    }
    if (scale != 1.0f) {
        x = ggml_ext_scale(ctx, x, scale);
    }
    ggml_tensor* y = direct ? ggml_conv_2d_direct(ctx, w, x, s0, s1, p0, p1, d0, d1)
                            : ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    if (scale != 1.0f) {
        y = ggml_ext_scale(ctx, y, 1.0f / scale);
    }
    if (b != nullptr) {
        y = add_channel_bias(ctx, y, b);
    }
    return y;
}

// Doubles x by nearest neighbour and convolves the result with stride 1. The fused node reads x as
// if enlarged and never stores the enlarged tensor; the fallback builds it, four times the size of
// x, and convolves that.
ggml_tensor* ggml_ext_upsample_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int p0,
                                       int p1, float scale, bool direct, bool circular_x, bool circular_y,
                                       bool cpu_gemm) {
    // Circular borders would have to be added after the enlargement, so they rule the fused node
    // out. A kernel with fewer than 4 counted dimensions goes to the fallback, which knows how to
    // reshape a matrix into a 1 x 1 kernel.
    if (cpu_gemm && !circular_x && !circular_y && ggml_n_dims(w) == 4 &&
        cpu_conv_applies(x, w, 1, 1, p0, p1, 1, 1, 2)) {
        const bool fuse = b != nullptr && bias_fusable(b, w->ne[3]);
        ggml_tensor* y = ggml_tavrin_cpu_upsample_conv_2d(ctx, x, w, fuse ? b : nullptr, p0, p1);
        if (b != nullptr && !fuse) {
            y = add_channel_bias(ctx, y, b);
        }
        return y;
    }
    x = ggml_upscale(ctx, x, 2, GGML_SCALE_MODE_NEAREST);
    return ggml_ext_conv_2d(ctx, x, w, b, 1, 1, p0, p1, 1, 1, scale, direct, circular_x, circular_y, cpu_gemm);
}

// Convolves each channel with its own kernel, w being [KW, KH, 1, C]. In contrast to the full
// convolution there is no minimum amount of work: operands that fit take the CPU operation at any
// size.
ggml_tensor* ggml_ext_conv_2d_dw(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                                 int p0, int p1, int d0, int d1, bool cpu_gemm) {
    if (cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
        tavrin_cpu_depthwise_supports_type(w->type) && ggml_is_contiguous(w) && w->ne[2] == 1 && w->ne[3] == x->ne[2] &&
        s0 > 0 && s1 > 0 && d0 > 0 && d1 > 0 && p0 >= 0 && p1 >= 0 &&
        tavrin_cpu_conv_out_size(x->ne[0], w->ne[0], s0, p0, d0) > 0 &&
        tavrin_cpu_conv_out_size(x->ne[1], w->ne[1], s1, p1, d1) > 0) {
        const bool fuse = b != nullptr && bias_fusable(b, x->ne[2]);
        ggml_tensor* y = ggml_tavrin_cpu_depthwise_conv_2d(ctx, x, w, fuse ? b : nullptr, s0, s1, p0, p1, d0, d1);
        if (b != nullptr && !fuse) {
            y = add_channel_bias(ctx, y, b);
        }
        return y;
    }
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, w, cont_if_needed(ctx, x), s0, s1, p0, p1, d0, d1);
    if (b != nullptr) {
        y = add_channel_bias(ctx, y, b);
    }
    return y;
}

// Computes x tanh(softplus(x)), optionally multiplied by a gate. The gate may come in two parts
// that follow each other along the channels, which spares the fused operation a concatenation; a
// tail without a first part aborts.
ggml_tensor* ggml_ext_mish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* gate_tail,
                           bool cpu_gemm) {
    GGML_ASSERT(gate_tail == nullptr || gate != nullptr);
    if (cpu_gemm && x->type == GGML_TYPE_F32) {
        // Gate parts need packed planes; anything else is copied first.
        const auto packed = [&](ggml_tensor* t) {
            const bool ok = t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) &&
                            t->nb[1] == t->ne[0] * sizeof(float) && t->nb[2] == t->nb[1] * t->ne[1];
            return ok ? t : ggml_cont(ctx, t);
        };
        const int64_t tail_c = gate_tail ? gate_tail->ne[2] : 0;
        // The two parts must together cover x's channels: 96 and 32 fit an x of 128. Width, height
        // and batch must match exactly, so a gate that relies on broadcasting goes to the
        // fallback.
        const bool fits = gate == nullptr ||
                          (gate->type == GGML_TYPE_F32 && gate->ne[0] == x->ne[0] && gate->ne[1] == x->ne[1] &&
                           gate->ne[3] == x->ne[3] && gate->ne[2] + tail_c == x->ne[2] &&
                           (gate_tail == nullptr || (gate_tail->type == GGML_TYPE_F32 && gate_tail->ne[0] == x->ne[0] &&
                                                     gate_tail->ne[1] == x->ne[1] && gate_tail->ne[3] == x->ne[3])));
        if (fits) {
            return ggml_tavrin_cpu_mish(ctx, cont_if_needed(ctx, x), gate ? packed(gate) : nullptr,
                                        gate_tail ? packed(gate_tail) : nullptr);
        }
    }
    ggml_tensor* y = ggml_mul(ctx, x, ggml_tanh(ctx, ggml_softplus(ctx, x)));
    if (gate_tail != nullptr) {
        gate = ggml_concat(ctx, gate, gate_tail, 2);
    }
    return gate != nullptr ? ggml_mul(ctx, gate, y) : y;
}

// Joins a and b along dim. The CPU operation takes F32 tensors with packed rows; empty tensors and
// other types are left to ggml_concat.
ggml_tensor* ggml_ext_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim, bool cpu_gemm) {
    const auto rows = [](const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); };
    bool fits = cpu_gemm && dim >= 0 && dim < GGML_MAX_DIMS && rows(a) && rows(b) && ggml_nelements(a) > 0 &&
                ggml_nelements(b) > 0;
    // The sizes must agree in each dimension except the joined one; the loop stops at the first
    // that does not.
    for (int d = 0; fits && d < GGML_MAX_DIMS; ++d) {
        fits = d == dim || a->ne[d] == b->ne[d];
    }
    return fits ? ggml_tavrin_cpu_concat(ctx, a, b, dim) : ggml_concat(ctx, a, b, dim);
}

ggml_tensor* ggml_ext_transpose_cont(ggml_context* ctx, ggml_tensor* x, bool cpu_gemm) {
    if (cpu_gemm) {
        if (ggml_tensor* y = ggml_tavrin_cpu_transpose(ctx, x)) {
            return y;
        }
    }
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// Normalises across the channels at each position of x [W, H, C, N], with optional weight and bias
// of C values each.
ggml_tensor* ggml_ext_channel_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps,
                                         bool cpu_gemm) {
    const auto fits = [&](const ggml_tensor* t) {
        return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == x->ne[2]);
    };
    if (cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && fits(w) && fits(b) &&
        (b == nullptr || w != nullptr)) {
        return ggml_tavrin_cpu_channel_norm(ctx, x, w, b, eps);
    }
    // ggml_norm works along dimension 0, so the channels are moved to the front and, after the
    // norm, back to dimension 2. The two copies this takes are what the CPU operation avoids.
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, N]
    t = ggml_ext_layer_norm(ctx, t, w, b, eps);
    return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));
}

// Channel norm followed by n * (1 + scale) + shift, with separate scale and shift values for each
// channel and batch item, both [C, N].
ggml_tensor* ggml_ext_channel_layer_norm_modulated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                                                   ggml_tensor* shift, float eps, bool cpu_gemm) {
    const auto fits = [&](const ggml_tensor* t) {
        return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == x->ne[2] && t->ne[1] == x->ne[3] &&
               ggml_nelements(t) == x->ne[2] * x->ne[3];
    };
    if (cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && fits(scale) && fits(shift)) {
        return ggml_tavrin_cpu_channel_norm_modulated(ctx, x, scale, shift, eps);
    }
    // Normalises without weight or bias, which can still select the CPU operation when only the
    // modulation tensors did not fit.
    ggml_tensor* n = ggml_ext_channel_layer_norm(ctx, x, nullptr, nullptr, eps, cpu_gemm);
    ggml_tensor* gain = ggml_scale_bias(ctx, cont_if_needed(ctx, scale), 1.0f, 1.0f);  // scale + 1, exactly
    return ggml_add(ctx, ggml_mul(ctx, n, channel_rows(ctx, gain, n)), channel_rows(ctx, shift, n));
}

// Divides the channels at each position by their root mean square, then applies weight, bias and
// SiLU in that order, each optional. A bias is accepted only together with a weight.
ggml_tensor* ggml_ext_channel_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, bool silu,
                                       bool cpu_gemm, ggml_tensor* b) {
    const int64_t C = x->ne[2];
    GGML_ASSERT(b == nullptr || w != nullptr);
    if (w != nullptr) {
        // Any shape with C values, such as [1, 1, C], is flattened. In the fallback the channels
        // lie in dimension 0, where a plain vector broadcasts over all positions.
        w = ggml_reshape_1d(ctx, cont_if_needed(ctx, w), C);
    }
    if (b != nullptr) {
        b = ggml_reshape_1d(ctx, cont_if_needed(ctx, b), C);
    }
    const auto f32 = [](const ggml_tensor* t) {
        return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t));
    };
    if (cpu_gemm && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && f32(w) && f32(b)) {
        return b != nullptr ? ggml_tavrin_cpu_channel_rms_norm_affine(ctx, x, w, b, eps, silu)
                            : ggml_tavrin_cpu_channel_rms_norm(ctx, x, w, eps, silu);
    }
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, N]
    t = ggml_rms_norm(ctx, t, eps);
    if (w != nullptr) {
        t = ggml_mul(ctx, t, w);
    }
    if (b != nullptr) {
        t = ggml_add(ctx, t, b);
    }
    if (silu) {
        t = ggml_silu(ctx, t);
    }
    return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));
}

// 3D convolution on ggml's layout, in which dimension 3 of x holds channels times batch and that
// of w input times output channels. The three routes, direct, explicit im2col and ggml_conv_3d,
// give the same layout [OW, OH, OD, OC * N].
ggml_tensor* ggml_ext_conv_3d(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                              int64_t IC, int s0, int s1, int s2, int p0, int p1, int p2, int d0, int d1, int d2,
                              float scale, bool use_im2col, bool direct) {
    if (scale != 1.0f) {
        x = ggml_ext_scale(ctx, x, scale);
    }
    // An x with ne[3] = 8 and IC = 4 holds 2 batch items. Both divisions rely on IC being a true
    // divisor.
    const int64_t N = x->ne[3] / IC;
    const int64_t OC = w->ne[3] / IC;
    auto direct_conv = [&]() {
        return ggml_conv_3d_direct(ctx, w, x, s0, s1, s2, p0, p1, p2, d0, d1, d2, (int)IC, (int)N, (int)OC);
    };
    ggml_tensor* y;
    if (direct) {
        y = direct_conv();
    } else if (use_im2col) {
        const int64_t KW = w->ne[0], KH = w->ne[1], KD = w->ne[2];
        // [IC * KD * KH * KW, OW, OH, OD * N]
        ggml_tensor* cols = ggml_im2col_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, w->type);
        const int64_t OW = cols->ne[1], OH = cols->ne[2], OD = cols->ne[3] / N;
        cols = ggml_reshape_2d(ctx, cols, cols->ne[0], OW * OH * OD * N);
        ggml_tensor* wm = ggml_reshape_2d(ctx, cont_if_needed(ctx, w), KW * KH * KD * IC, OC);
        // The product yields [positions * N, OC], with the depth steps of each item together.
        // Splitting off N, swapping it with OC and merging again places the channels of one item
        // next to each other, as the other routes do.
        y = ggml_mul_mat(ctx, cols, wm);  // [OW * OH * OD * N, OC]
        ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        y = ggml_reshape_4d(ctx, y, OW * OH, OD, N, OC);
        y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));  // [OW * OH, OD, OC, N]
        y = ggml_reshape_4d(ctx, y, OW, OH, OD, OC * N);
    } else {
        // Built only to ask the backend whether it can run im2col for these types; the node is not
        // used afterwards. A null backend is not asked and gets ggml_conv_3d.
        ggml_tensor* probe = ggml_im2col_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, w->type);
        if (backend != nullptr && !ggml_backend_supports_op(backend, probe)) {
            y = direct_conv();
        } else {
            y = ggml_conv_3d(ctx, w, x, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2);
        }
    }
    if (scale != 1.0f) {
        y = ggml_ext_scale(ctx, y, 1.0f / scale);
    }
    if (b != nullptr) {
        // The bias lies along dimension 3 and repeats for each batch item, because there the OC
        // channels of one item are followed by those of the next.
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, 1, b->ne[0]));
    }
    return y;
}

ggml_tensor* ggml_ext_conv_3d_nx1x1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s, int p,
                                    int d) {
    // Stride, padding and dilation apply to dimension 1 only. With a kernel of width 1 the
    // positions in dimension 0 are independent of each other, so a 2D convolution does the work of
    // a 3D one along a single axis.
    ggml_tensor* y = ggml_conv_2d(ctx, w, x, 1, s, 0, p, 1, d);
    if (b != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

// Splits rows of 3 * C values into three tensors [C, L, N]. Moving the factor 3 to the last
// dimension with one copy makes each part contiguous, so the three views need no copies of their
// own.
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[0] % 3 == 0);
    const int64_t C = x->ne[0] / 3;
    x = ggml_reshape_4d(ctx, cont_if_needed(ctx, x), C, 3, x->ne[1], x->ne[2]);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 3, 1, 2));  // [C, L, N, 3]
    std::vector<ggml_tensor*> parts;
    for (int i = 0; i < 3; ++i) {
        parts.push_back(ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], (size_t)i * x->nb[3]));
    }
    return parts;
}

// The same split along dimension 2 of a 4D tensor. Dimensions 0 and 1 are treated as one run of a
// * b values, since a fifth dimension for the factor 3 is not available.
std::vector<ggml_tensor*> ggml_ext_split_qkv_dim2(ggml_context* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[2] % 3 == 0);
    const int64_t a = x->ne[0], b = x->ne[1], f = x->ne[2] / 3, e = x->ne[3];
    x = ggml_reshape_4d(ctx, cont_if_needed(ctx, x), a * b, f, 3, e);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));  // [a * b, f, e, 3]
    const size_t es = ggml_element_size(x);
    std::vector<ggml_tensor*> parts;
    for (int i = 0; i < 3; ++i) {
        // Each part spans a * b * f * e elements. For a = 4, b = 2, f = 5, e = 1 in F32 that is
        // 160 bytes, so the parts start at 0, 160 and 320.
        parts.push_back(
            ggml_view_4d(ctx, x, a, b, f, e, a * es, a * b * es, a * b * f * es, (size_t)i * a * b * f * e * es));
    }
    return parts;
}

// Fills a tensor with one value by scaling the built-in 1 and repeating it. No data has to be
// uploaded, but the context must contain that scalar, as it must for zeros and ones.
ggml_tensor* ggml_ext_full(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, float value) {
    ggml_tensor* one = builtin_tensor(ctx, GGML_EXT_BUILTIN_ONE);
    return ggml_repeat_4d(ctx, ggml_scale(ctx, one, value), ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_ext_zeros(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, ne0, ne1, ne2, ne3, 0.0f);
}

ggml_tensor* ggml_ext_ones(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_ext_full(ctx, ne0, ne1, ne2, ne3, 1.0f);
}

ggml_tensor* ggml_ext_zeros_like(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_zeros(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* ggml_ext_ones_like(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_ones(ctx, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
}

namespace {

// dst (F32) := the one-byte float values of src[0] (an I8 tensor marked with the kind in userdata),
// decoded exactly; the threads take equal runs of elements.
void decode_fp8_task(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* src = dst->src[0];
    const int64_t n = ggml_nelements(dst);
    // The share is rounded up and both ends are clamped to n: 10 values on 4 threads give 3, 3, 3
    // and 1, while 2 values give the last two threads empty ranges, which the test below skips.
    const int64_t per = (n + nth - 1) / nth;
    const int64_t begin = std::min<int64_t>(n, per * ith);
    const int64_t end = std::min<int64_t>(n, begin + per);
    if (begin < end) {
        // The type travels inside the pointer value itself, so nothing has to be kept alive
        // between building the graph and running it.
        const auto kind = static_cast<ggml_type>(reinterpret_cast<intptr_t>(userdata));
        tavrin_ggml_type_to_float(kind)(static_cast<const uint8_t*>(src->data) + begin,
                                        static_cast<float*>(dst->data) + begin, end - begin);
    }
}

}  // namespace

// Returns x as F32 in its own shape; an F32 tensor comes back as it is, without a copy. One-byte
// floats are looked for before the plain types because they are stored under the I8 type.
ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x) {
    if (x->type == GGML_TYPE_F32) {
        return x;
    }
    const ggml_type kind = tavrin_tensor_type(x);
    if (kind == GGML_TYPE_F8_E4M3 || kind == GGML_TYPE_F8_E5M2) {
        // A one-byte float weight held as I8 (kept so only on runners that compute on the CPU
        // backend alone): its bytes are float codes, never integers for ggml_cast. Decoded exactly
        // by a CPU operation.
        GGML_ASSERT(x->type == GGML_TYPE_I8 && ggml_is_contiguous(x) && "one-byte float weight");
        ggml_tensor* args[] = {x};
        // The node runs on the CPU and may use all threads, which divide the elements among
        // themselves in decode_fp8_task.
        ggml_tensor* y =
            ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, decode_fp8_task,
                           GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(kind)));
        ggml_set_name(y, "DECODE_FP8");
        return y;
    }
    GGML_ASSERT((x->type == GGML_TYPE_F16 || x->type == GGML_TYPE_BF16 || x->type == GGML_TYPE_I32 ||
                 ggml_is_quantized(x->type)) &&
                "ggml_ext_cast_f32: no conversion to F32 for this tensor type");
    // A conversion copy decodes whole blocks, so it is right for block-quantised types too (a
    // one-column matrix product is not: its rows would be shorter than one block).
    ggml_tensor* y = nullptr;
    // The cast is built first and dropped if the backend cannot run it; on Vulkan it is not tried
    // at all. Without a backend the cast is taken unasked.
    if (!backend_name_contains(backend, "Vulkan")) {
        y = ggml_cast(ctx, cont_if_needed(ctx, x), GGML_TYPE_F32);
        if (backend != nullptr && !ggml_backend_supports_op(backend, y)) {
            y = nullptr;
        }
    }
    if (y == nullptr) {
        // One row of all values, gathered (and decoded) by row index 0.
        ggml_tensor* row = ggml_reshape_2d(ctx, cont_if_needed(ctx, x), ggml_nelements(x), 1);
        // A [64, 32] tensor becomes one row of 2048 values, and fetching row 0 decodes it. The
        // shape is restored by the final reshape.
        y = ggml_get_rows(ctx, row, builtin_tensor(ctx, GGML_EXT_BUILTIN_ZERO_INT));
    }
    return ggml_reshape(ctx, y, x);
}

ggml_tensor* ggml_ext_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps,
                                 bool cpu_fused) {
    if (cpu_fused && w != nullptr) {
        if (ggml_tensor* y = ggml_tavrin_cpu_layer_norm(ctx, x, w, b, eps)) {
            return y;
        }
    }
    // ggml_norm creates a new tensor, so the in-place steps that follow change that one and not
    // the caller's x. The bias is applied only together with a weight.
    x = ggml_norm(ctx, x, eps);
    if (w != nullptr) {
        x = ggml_mul_inplace(ctx, x, w);
        if (b != nullptr) {
            x = ggml_add_inplace(ctx, x, b);
        }
    }
    return x;
}

ggml_tensor* ggml_ext_layer_norm_modulated(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift,
                                           float eps, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* y = ggml_tavrin_cpu_layer_norm_modulated(ctx, x, scale, shift, eps)) {
            return y;
        }
    }
    x = ggml_norm(ctx, x, eps);
    // shift and scale are [C, N] and x is [C, L, N]. The inserted dimension of 1 lines N up with
    // N, so each item's values broadcast over its L rows.
    shift = ggml_view_3d(ctx, shift, shift->ne[0], 1, shift->ne[1], shift->nb[1], shift->nb[1], 0);
    scale = ggml_view_3d(ctx, scale, scale->ne[0], 1, scale->ne[1], scale->nb[1], scale->nb[1], 0);
    // Written as x + x * scale + shift, which equals x * (1 + scale) + shift without needing a
    // tensor of ones.
    return ggml_add(ctx, ggml_add(ctx, x, ggml_mul(ctx, x, scale)), shift);
}

// Gives x + u * gate, where gate [C, N] holds one factor per channel and batch item; the view
// below broadcasts it over the rows as in the modulated layer norm.
ggml_tensor* ggml_ext_gated_add(ggml_context* ctx, ggml_tensor* x, ggml_tensor* u, ggml_tensor* gate, bool cpu_fused) {
    if (cpu_fused) {
        if (ggml_tensor* y = ggml_tavrin_cpu_gated_add(ctx, x, u, gate)) {
            return y;
        }
    }
    gate = ggml_view_3d(ctx, gate, gate->ne[0], 1, gate->ne[1], gate->nb[1], gate->nb[1], 0);
    return ggml_add(ctx, x, ggml_mul(ctx, u, gate));
}

// Group norm with optional weight and bias, then optional SiLU. Weight and bias count only as a
// pair: with one of them null, neither is applied.
ggml_tensor* ggml_ext_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int num_groups,
                                 float eps, bool silu, bool cpu, bool inplace) {
    const bool reshape = ggml_n_dims(x) > 2;
    const bool affine = w != nullptr && b != nullptr;
    if (cpu && reshape && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) &&
        (!affine || (w->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && ggml_is_contiguous(w) &&
                     ggml_is_contiguous(b) && ggml_nelements(w) == x->ne[2] && ggml_nelements(b) == x->ne[2]))) {
        return ggml_tavrin_cpu_group_norm(ctx, x, affine ? w : nullptr, affine ? b : nullptr, num_groups, eps, silu,
                                          inplace);
    }
    x = inplace ? ggml_group_norm_inplace(ctx, x, num_groups, eps) : ggml_group_norm(ctx, x, num_groups, eps);
    if (affine) {
        // For inputs of more than 2 dimensions the channels are in dimension 2, so the vectors of
        // C values need the shape [1, 1, C, 1] to broadcast over the planes.
        if (reshape) {
            w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], 1);
            b = ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
        }
        // x is by now the result of the norm, so these in-place steps touch the caller's tensor
        // only if inplace was asked for.
        x = ggml_mul_inplace(ctx, x, w);
        x = ggml_add_inplace(ctx, x, b);
    }
    return silu ? ggml_silu_inplace(ctx, x) : x;
}

ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim, int max_period,
                                         float factor) {
    return ggml_timestep_embedding(ctx, ggml_ext_scale(ctx, timesteps, factor), dim, max_period);
}

ggml_tensor* ggml_ext_mul_n_mode(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int mode) {
    GGML_ASSERT(mode >= 0 && mode < 4);
    GGML_ASSERT(b->ne[0] == a->ne[mode]);
    // These positions just swap dimension 0 with mode, and a swap is its own inverse, so the same
    // permute at the end restores the order. The result is a permuted view and may not be
    // contiguous.
    const int p1 = mode != 1 ? 1 : 0, p2 = mode != 2 ? 2 : 0, p3 = mode != 3 ? 3 : 0;
    ggml_tensor* ap = ggml_cont(ctx, ggml_permute(ctx, a, mode, p1, p2, p3));
    const int64_t ne1 = ap->ne[1], ne2 = ap->ne[2], ne3 = ap->ne[3];
    ggml_tensor* a2 = ggml_reshape_2d(ctx, ap, ap->ne[0], ne1 * ne2 * ne3);
    ggml_tensor* y = ggml_mul_mat(ctx, a2, b);             // [rest, M]
    y = ggml_cont(ctx, ggml_transpose(ctx, y));            // [M, rest]
    y = ggml_reshape_4d(ctx, y, b->ne[1], ne1, ne2, ne3);  // permuted layout
    return ggml_permute(ctx, y, mode, p1, p2, p3);
}

// Each value of a is enlarged to a block of b's size, then multiplied by b, which ggml repeats
// over the blocks. Rows [a0, a1] and [b0, b1] give a0 b0, a0 b1, a1 b0, a1 b1.
ggml_tensor* ggml_ext_kronecker(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* up = ggml_interpolate(ctx, a, a->ne[0] * b->ne[0], a->ne[1] * b->ne[1], a->ne[2] * b->ne[2],
                                       a->ne[3] * b->ne[3], GGML_SCALE_MODE_NEAREST);
    return ggml_mul(ctx, up, b);
}

bool ggml_ext_sage_attn_supported(ggml_backend_t backend) {
    (void)backend;
    return false;
}

namespace {

// The fused flash-attention node, or null when the backend cannot run it.
// d_pad: zero columns q and k already carry (see ggml_ext_attention_ext); v gets as many.
ggml_tensor* attention_flash(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, int64_t n_head, int64_t n_kv_head, int64_t d_head, int64_t d_pad,
                             int64_t L_q, int64_t L_k, int64_t N, float scale, float kv_scale) {
    // The CPU kernel widens F16 keys and values back to F32 tile by tile; F32 operands skip both
    // conversions (and are exact). Other backends get F16.
    const bool f32_kv = tavrin_backend_is_cpu(backend) && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32;
    // Shrinks the keys, and further down the values, to keep them within half-precision range. The
    // score scale is divided by the same factor, which leaves the softmax unchanged, and the
    // output is divided by it once for the values.
    if (kv_scale != 1.0f) {
        k = ggml_ext_scale(ctx, k, kv_scale);
    }
    if (k->type != GGML_TYPE_F16 && !f32_kv) {
        k = ggml_cast(ctx, k, GGML_TYPE_F16);
    }
    ggml_tensor* vp = ggml_permute(ctx, v, 0, 2, 1, 3);  // [d_head, L_k, n_kv_head, N]
    if (f32_kv) {
        v = ggml_reshape_3d(ctx, ggml_cont(ctx, vp), d_head, L_k, n_kv_head * N);
        if (kv_scale != 1.0f) {
            v = ggml_ext_scale(ctx, v, kv_scale);
        }
        if (d_pad > 0) {
            v = ggml_pad(ctx, v, static_cast<int>(d_pad), 0, 0, 0);
        }
    } else if (d_pad > 0) {
        return nullptr;  // padding is only set up with F32 operands on the CPU
    } else if (kv_scale == 1.0f && v->type == GGML_TYPE_F32) {
        // Permutes and converts to F16 in a single copy into a packed tensor; the other branch
        // needs a contiguous copy and a cast, because scaling comes between them.
        v = ggml_cpy(ctx, vp, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, d_head, L_k, n_kv_head * N));
    } else {
        v = ggml_reshape_3d(ctx, cont_if_needed(ctx, vp), d_head, L_k, n_kv_head * N);
        if (kv_scale != 1.0f) {
            v = ggml_ext_scale(ctx, v, kv_scale);
        }
        if (v->type != GGML_TYPE_F16) {
            v = ggml_cast(ctx, v, GGML_TYPE_F16);
        }
    }
    if (mask != nullptr) {
        // The kernel needs one mask row per query, so a single row shared by all queries is
        // repeated L_q times.
        if (mask->ne[1] != L_q) {
            mask = ggml_repeat_4d(ctx, mask, mask->ne[0], L_q, mask->ne[2], mask->ne[3]);
        }
        // The kernel reads the mask in half precision. Blocked entries (the conditioners' finite
        // blocked value, about -8.5e37, or twice it) would turn into -inf there, and a row whose
        // keys are all blocked would sum to zero (NaN on some devices, zeros on the CPU) where the
        // product path averages it; clamped to the lowest half-precision value they stay finite.
        if (mask->type == GGML_TYPE_F32) {
            mask = ggml_clamp(ctx, mask, -65504.0f, 65504.0f);
        }
        mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
    }
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale / kv_scale, 0.0f, 0.0f);
    // The support test needs the finished node. On null the caller builds the explicit product
    // instead, and the nodes made here stay unused.
    if (backend != nullptr && !ggml_backend_supports_op(backend, out)) {
        return nullptr;
    }
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    if (kv_scale != 1.0f) {
        out = ggml_ext_scale(ctx, out, 1.0f / kv_scale);
    }
    // [d_head + d_pad, n_head * N, L_q] -> [d_head, n_head, L_q, N]
    return ggml_view_4d(ctx, out, d_head, n_head, L_q, N, out->nb[1], out->nb[2], out->nb[1] * n_head, 0);
}

// The program's own CPU kernel: [d_head, n_head, L_q, N], or null when the operands are not of
// its forms. It reads q, k and the permuted v through views (no padding, no copy of v) and computes
// in F32, so kv_scale, which only keeps half-precision values in range, has nothing to do here.
ggml_tensor* attention_cpu(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                           ggml_tensor* mask, int64_t n_head, int64_t n_kv_head, int64_t d_head, int64_t L_q,
                           int64_t L_k, int64_t N, float scale) {
    // Heads and batch must be merged in dimension 2, since the views below divide that dimension
    // into heads and items by strides alone.
    if (q->ne[2] != n_head * N || q->ne[3] != 1 || k->ne[2] != n_kv_head * N || k->ne[3] != 1) {
        return nullptr;
    }
    auto per_head = [&](ggml_tensor* t, int64_t heads, int64_t L) {
        return ggml_view_4d(ctx, t, d_head, L, heads, N, t->nb[1], t->nb[2], t->nb[2] * heads, 0);
    };
    ggml_tensor* out = ggml_tavrin_cpu_attention(ctx, per_head(q, n_head, L_q), per_head(k, n_kv_head, L_k),
                                                 ggml_permute(ctx, v, 0, 2, 1, 3), mask, scale);
    if (out != nullptr && !ggml_backend_supports_op(backend, out)) {
        return nullptr;
    }
    return out;
}

// Explicit product and softmax; any mask shape the contract allows.
ggml_tensor* attention_matmul(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              int64_t n_head, int64_t n_kv_head, int64_t d_head, int64_t L_q, int64_t L_k, int64_t N,
                              float scale) {
    // The last product sums over keys, and ggml_mul_mat sums along dimension 0, so the key axis of
    // v is moved to the front.
    v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [L_k, d_head, n_kv_head, N]
    v = ggml_reshape_3d(ctx, v, L_k, d_head, n_kv_head * N);

    // With fewer key heads than query heads, ggml broadcasts: 8 query heads over 2 key heads let
    // each key head serve 4 neighbouring query heads.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);  // [L_k, L_q, n_head * N]
    ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
    ggml_set_name(kq, "attn_kq");
    if (mask != nullptr && mask->ne[3] > 1) {
        // A mask per batch item lines up with the scores once heads and batch are apart.
        kq = ggml_reshape_4d(ctx, kq, L_k, L_q, n_head, N);
    }
    // ggml_soft_max_ext scales, adds the mask and normalises in one node, but requires a
    // contiguous mask with at least as many rows as there are queries. A mask with fewer rows
    // takes the other branch, where a plain addition broadcasts it.
    if (mask == nullptr || mask->ne[1] >= L_q) {
        if (mask != nullptr && !ggml_is_contiguous(mask)) {
            mask = ggml_cont(ctx, mask);
        }
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    } else {
        // The scale must come before the mask, as in the combined node; the mask values are added
        // to scaled scores and must not be scaled themselves.
        kq = ggml_scale_inplace(ctx, kq, scale);
        kq = ggml_add_inplace(ctx, kq, mask->type == GGML_TYPE_F32 ? mask : ggml_cast(ctx, mask, GGML_TYPE_F32));
        kq = ggml_soft_max_inplace(ctx, kq);
    }
    kq = ggml_reshape_3d(ctx, kq, L_k, L_q, n_head * N);

    ggml_tensor* out = ggml_mul_mat(ctx, v, kq);  // [d_head, L_q, n_head * N]
    out = ggml_reshape_4d(ctx, out, d_head, L_q, n_head, N);
    return ggml_permute(ctx, out, 0, 2, 1, 3);  // [d_head, n_head, L_q, N]
}

}  // namespace

// Scaled dot-product attention, returning [d_head * n_head, L_q, N]. Tries the program's CPU
// kernel, then ggml's flash attention, then the explicit product, which accepts what the other two
// turn down. out_flash reports whether one of the first two was used.
ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask, bool skip_reshape,
                                    bool flash_attn, float kv_scale, bool sage_attn, bool* out_flash) {
    if (out_flash != nullptr) {
        *out_flash = false;
    }
    int64_t d_head, n_kv_head, L_q, L_k, N;
    if (!skip_reshape) {
        GGML_ASSERT(n_head > 0 && q->ne[0] % n_head == 0);
        d_head = q->ne[0] / n_head;
        // The number of key heads follows from the width of k: q of 1024 with 16 heads gives heads
        // of 64, and a k of 256 then has 4. It must divide n_head, which is asserted below for
        // both layouts.
        GGML_ASSERT(k->ne[0] % d_head == 0);
        n_kv_head = k->ne[0] / d_head;
        L_q = q->ne[1];
        L_k = k->ne[1];
        N = q->ne[2];
        q = ggml_reshape_4d(ctx, cont_if_needed(ctx, q), d_head, n_head, L_q, N);
        q = ggml_reshape_3d(ctx, cont_if_needed(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)), d_head, L_q, n_head * N);
        k = ggml_reshape_4d(ctx, cont_if_needed(ctx, k), d_head, n_kv_head, L_k, N);
        k = ggml_reshape_3d(ctx, cont_if_needed(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)), d_head, L_k, n_kv_head * N);
        // v keeps heads before positions, unlike q and k, because each of the three paths permutes
        // it in its own way.
        v = ggml_reshape_4d(ctx, cont_if_needed(ctx, v), d_head, n_kv_head, L_k, N);
    } else {
        // Prepared inputs are q [d_head, L_q, n_head * N], k likewise with its own heads, and v
        // [d_head, n_kv_head, L_k, N]. The batch size is read from v, the only one that keeps it
        // apart from the heads.
        d_head = v->ne[0];
        N = v->ne[3];
        n_kv_head = k->ne[2] / N;
        L_q = q->ne[1];
        L_k = k->ne[1];
    }
    GGML_ASSERT(n_kv_head > 0 && n_head % n_kv_head == 0);
    // Taken from the true head size before any padding: heads of 64 give 0.125.
    const float scale = 1.0f / std::sqrt((float)d_head);

    // A mask with a separate plane per batch item cannot be lined up once heads and batch are
    // merged, so it goes straight to the explicit product.
    const bool fused = flash_attn && (mask == nullptr || mask->ne[3] == 1);
    ggml_tensor* out = nullptr;
    // The kernel is a custom operation: only the CPU backend itself runs it (not a device that merely
    // wraps the CPU's computation under another device type).
    if (fused && ggml_backend_is_cpu(backend) && tavrin_backend_is_cpu(backend)) {
        out = attention_cpu(ctx, backend, q, k, v, mask, n_head, n_kv_head, d_head, L_q, L_k, N, scale);
        if (out != nullptr) {
            if (out_flash != nullptr) {
                *out_flash = true;
            }
            return ggml_reshape_3d(ctx, out, d_head * n_head, L_q, N);
        }
    }

    // The CPU's blocked matrix product and ggml's tiled flash kernel both need the head size in
    // whole 16-float vectors, else they fall back to scalar loops (8 heads of 40, the first SD 1.x
    // level, ran 5 to 10 times slower than heads of 48). Zero columns in q and k leave the scores
    // as they are (the scale stays that of the true size); zero columns in v are cut from the output.
    int64_t d_pad = 0;
    if (d_head % 16 != 0 && q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 &&
        tavrin_backend_is_cpu(backend)) {
        // GGML_PAD rounds up to a multiple of 16: a head of 40 becomes 48, so d_pad is 8. q and k
        // stay padded in the explicit product too, where the added zeros contribute nothing to the
        // dot products.
        d_pad = GGML_PAD(d_head, 16) - d_head;
        q = ggml_pad(ctx, cont_if_needed(ctx, q), static_cast<int>(d_pad), 0, 0, 0);
        k = ggml_pad(ctx, cont_if_needed(ctx, k), static_cast<int>(d_pad), 0, 0, 0);
    }

    // The fused SageAttention path (no mask, d_head up to 128) needs an operation this build does
    // not have; ggml_ext_sage_attn_supported says so and the next path runs.
    (void)sage_attn;
    if (fused) {
        out = attention_flash(ctx, backend, q, k, v, mask, n_head, n_kv_head, d_head, d_pad, L_q, L_k, N, scale,
                              kv_scale);
        if (out != nullptr && out_flash != nullptr) {
            *out_flash = true;
        }
    }
    if (out == nullptr) {
        out = attention_matmul(ctx, q, k, v, mask, n_head, n_kv_head, d_head, L_q, L_k, N, scale);
    }
    // Both remaining paths return views in [d_head, n_head, L_q, N] order that can have gaps, and
    // the reshape that joins the heads needs contiguous data.
    out = cont_if_needed(ctx, out);
    return ggml_reshape_3d(ctx, out, d_head * n_head, L_q, N);
}

ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* rctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask, bool skip_reshape, bool flash_attn,
                                    float kv_scale, bool* out_flash) {
    // A positive attn_scale in the runner's context takes precedence over the caller's kv_scale;
    // zero or a negative value leaves the argument in force.
    if (rctx->attn_scale > 0.0f) {
        kv_scale = rctx->attn_scale;
    }
    return ggml_ext_attention_ext(rctx->ctx, rctx->backend, q, k, v, n_head, mask, skip_reshape, flash_attn, kv_scale,
                                  rctx->sage_attn_enabled, out_flash);
}
