/*
 * Builds ggml nodes for the arithmetic of LoRA and LoKr factors, independent of tensor names and
 * files. merge_lora multiplies a down, up and optional core tensor into one full difference, while
 * lokr_forward runs an input through a Kronecker product without ever forming it. Shapes are
 * checked before the multiplying nodes are added, so a mismatch comes back as null with a text in
 * the optional error string instead of a ggml assertion. The nodes are only recorded here; values
 * exist once the caller has computed the graph.
 */
#include "model/adapter/lora_ops.h"

#include <cinttypes>
#include <cstdio>

#include "core/graph/ggml_extend.h"

namespace tavrin::lora_ops {

namespace {

std::string shape_text(const ggml_tensor* t) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "[%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "]", t->ne[0], t->ne[1],
                  t->ne[2], t->ne[3]);
    return buf;
}

// The constant false lets a bool function report and return in one statement; functions that
// return a tensor ignore it and return null themselves.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

bool is_matrix(const ggml_tensor* t) {
    return t != nullptr && t->ne[2] == 1 && t->ne[3] == 1 && ggml_is_contiguous(t);
}

// x [in, N] through a whole or factorised matrix: [out, N].
ggml_tensor* apply_matrix(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* wa, ggml_tensor* wb) {
    // ggml_mul_mat contracts the first extent of both operands, so a [in, out] matrix goes first
    // and x second.
    if (w != nullptr) {
        return ggml_mul_mat(ctx, w, x);
    }
    // The inner factor goes first, which keeps the work at the rank. For 1024 inputs and outputs
    // at rank 16 that is 32768 multiplications per row instead of 1048576.
    return ggml_mul_mat(ctx, wa, ggml_mul_mat(ctx, wb, x));
}

}  // namespace

// Without a core the difference stays flat: down [2880, 16] and up [16, 640] give [2880, 640],
// which holds a 3 x 3 kernel over 320 channels. With a core the result is already a
// four-dimensional kernel.
ggml_tensor* merge_lora(ggml_context* ctx, ggml_tensor* down, ggml_tensor* up, ggml_tensor* mid, std::string* error) {
    if (!is_matrix(down) || !is_matrix(up)) {
        fail(error, "LoRA factors must be matrices, got down " + shape_text(down) + ", up " + shape_text(up));
        return nullptr;
    }
    if (mid == nullptr) {
        if (down->ne[1] != up->ne[0]) {
            fail(error, "LoRA rank mismatch: down " + shape_text(down) + ", up " + shape_text(up));
            return nullptr;
        }
        // F32 [r, K]
        ggml_tensor* down_t = ggml_cont(ctx, ggml_transpose(ctx, down));
        // F32 [out, K] -> [K, out]
        ggml_tensor* w = ggml_mul_mat(ctx, up, down_t);
        return ggml_cont(ctx, ggml_transpose(ctx, w));
    }
    // The core is [kw, kh, r_d, r_u], so its third extent must match the rank of down and its
    // fourth that of up.
    if (!ggml_is_contiguous(mid) || mid->ne[2] != down->ne[1] || mid->ne[3] != up->ne[0]) {
        fail(error,
             "LoRA core mismatch: down " + shape_text(down) + ", mid " + shape_text(mid) + ", up " + shape_text(up));
        return nullptr;
    }
    // F32 [r_d, in]: mode-2 product replaces the core's down-side rank by the input channels.
    ggml_tensor* down_t = ggml_cont(ctx, ggml_transpose(ctx, down));
    ggml_tensor* w = ggml_ext_mul_n_mode(ctx, mid, down_t, 2);  // [kw, kh, in, r_u]
    w = ggml_ext_mul_n_mode(ctx, ggml_cont(ctx, w), up, 3);     // [kw, kh, in, out]
    return ggml_cont(ctx, w);
}

// Reads the block sizes of the product: the full weight maps a_in * c_in inputs to a_out * c_out
// outputs. The extents are meaningful only when the result is true.
bool lokr_extents(const LokrFactors& f, bool is_conv, int64_t& a_out, int64_t& a_in, int64_t& c_out, int64_t& c_in,
                  std::string* error) {
    if (f.w1 != nullptr) {
        if (!is_matrix(f.w1)) {
            return fail(error, "LoKr w1 must be a matrix, got " + shape_text(f.w1));
        }
        a_in = f.w1->ne[0];
        a_out = f.w1->ne[1];
    } else if (f.w1a != nullptr && f.w1b != nullptr) {
        if (!is_matrix(f.w1a) || !is_matrix(f.w1b) || f.w1b->ne[1] != f.w1a->ne[0]) {
            return fail(error,
                        "LoKr w1 factors do not chain: w1_a " + shape_text(f.w1a) + ", w1_b " + shape_text(f.w1b));
        }
        a_in = f.w1b->ne[0];
        a_out = f.w1a->ne[1];
    } else {
        return fail(error, "LoKr first factor missing");
    }
    if (f.w2 != nullptr) {
        if (is_conv ? !ggml_is_contiguous(f.w2) : !is_matrix(f.w2)) {
            return fail(error, "LoKr w2 has an unusable shape " + shape_text(f.w2));
        }
        c_in = is_conv ? f.w2->ne[2] : f.w2->ne[0];
        c_out = is_conv ? f.w2->ne[3] : f.w2->ne[1];
    } else if (f.w2a != nullptr && f.w2b != nullptr) {
        // A factorised second factor of a convolution keeps its spatial taps in w2b, whose output
        // count is the rank; w2a is a plain matrix in both cases.
        const int64_t rank = is_conv ? f.w2b->ne[3] : f.w2b->ne[1];
        if (!is_matrix(f.w2a) || !ggml_is_contiguous(f.w2b) || (!is_conv && !is_matrix(f.w2b)) ||
            rank != f.w2a->ne[0]) {
            return fail(error,
                        "LoKr w2 factors do not chain: w2_a " + shape_text(f.w2a) + ", w2_b " + shape_text(f.w2b));
        }
        c_in = is_conv ? f.w2b->ne[2] : f.w2b->ne[0];
        c_out = f.w2a->ne[1];
    } else {
        return fail(error, "LoKr second factor missing");
    }
    return true;
}

// Views the input as a_in groups of c_in values, applies the second factor inside each group and
// the first across the groups. With a_in = a_out = 4, c_in = 256 and c_out = 320, it maps 1024
// features to 1280 using only the small factors.
ggml_tensor* lokr_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, const LokrFactors& f, bool is_conv,
                          const WeightAdapter::ForwardParams::conv2d_params_t& conv, float scale, std::string* error) {
    (void)backend;
    int64_t a_out = 0, a_in = 0, c_out = 0, c_in = 0;
    if (!lokr_extents(f, is_conv, a_out, a_in, c_out, c_in, error)) {
        return nullptr;
    }
    const int feature_dim = is_conv ? 2 : 0;
    // The reshapes below need the input to split exactly into a_in groups of c_in.
    if (x->ne[feature_dim] != a_in * c_in) {
        fail(error, "LoKr input extent " + std::to_string(x->ne[feature_dim]) + " differs from " +
                        std::to_string(a_in) + " x " + std::to_string(c_in));
        return nullptr;
    }
    // x may be a permuted view, and ggml can reshape contiguous tensors only.
    x = ggml_ext_cont(ctx, x);
    ggml_tensor* y = nullptr;
    if (!is_conv) {
        // The outer extents are folded into one row count and restored at the end.
        const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
        // F32 [c_in, a_in * rows] -> [c_out, a_in * rows]
        ggml_tensor* t = apply_matrix(ctx, ggml_reshape_2d(ctx, x, c_in, a_in * rows), f.w2, f.w2a, f.w2b);
        // [c_out, a_in, rows] -> [a_in, c_out, rows]
        t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, c_out, a_in, rows), 1, 0, 2, 3));
        // -> [a_out, c_out * rows]
        t = apply_matrix(ctx, ggml_reshape_2d(ctx, t, a_in, c_out * rows), f.w1, f.w1a, f.w1b);
        // [a_out, c_out, rows] -> [c_out, a_out, rows]
        t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, a_out, c_out, rows), 1, 0, 2, 3));
        y = ggml_reshape_4d(ctx, t, a_out * c_out, x->ne[1], x->ne[2], x->ne[3]);
    } else {
        const int64_t n = x->ne[3];
        // F32 [W, H, c_in, a_in * N]: every channel group becomes a batch item.
        ggml_tensor* xg = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], c_in, a_in * n);
        ggml_tensor* kernel = f.w2 != nullptr ? f.w2 : f.w2b;
        ggml_tensor* t = ggml_ext_conv_2d(ctx, xg, kernel, nullptr, conv.s0, conv.s1, conv.p0, conv.p1, conv.d0,
                                          conv.d1, conv.scale, conv.direct, conv.circular_x, conv.circular_y);
        // The kernel has produced rank channels so far; w2a widens them to c_out as a 1 x 1
        // convolution.
        if (f.w2 == nullptr) {
            ggml_tensor* w2a = ggml_reshape_4d(ctx, f.w2a, 1, 1, f.w2a->ne[0], f.w2a->ne[1]);
            t = ggml_ext_conv_2d(ctx, t, w2a, nullptr);
        }
        // Stride and padding can change the image size, so it is read from the result and not from
        // x.
        const int64_t ow = t->ne[0], oh = t->ne[1];
        // Width, height and inner channels are folded into one extent, since the first factor
        // mixes groups only. A 64 x 64 image with 80 channels gives m = 327680.
        const int64_t m = ow * oh * c_out;
        // [m, a_in, N] -> [a_in, m, N] -> [a_out, m * N]
        t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, m, a_in, n), 1, 0, 2, 3));
        t = apply_matrix(ctx, ggml_reshape_2d(ctx, t, a_in, m * n), f.w1, f.w1a, f.w1b);
        // [a_out, m, N] -> [m, a_out, N]
        t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, a_out, m, n), 1, 0, 2, 3));
        y = ggml_reshape_4d(ctx, t, ow, oh, c_out * a_out, n);
    }
    // Scaling in place is possible because y was created here and nothing else reads it.
    if (scale != 1.0f) {
        y = ggml_scale_inplace(ctx, y, scale);
    }
    return y;
}

}  // namespace tavrin::lora_ops
