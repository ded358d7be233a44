// The 3-D convolution of a streamed clip (ggml_tavrin_cpu_conv_3d_after): the frames carried from
// the tile before, then the tile's own, in the Winograd form of ggml_tavrin_cpu_conv_3d, also for
// the few output tiles of a short tile. The tile's input is computed straight after a copy of the
// carried frames where its node allows it, so the video is never joined by a copy.
#include <algorithm>
#include <cstring>

#include "ggml-tavrin-cpu-conv-winograd.h"
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-custom-op.h"
#include "ggml-tavrin-cpu-gemm-internal.h"

namespace tavrin_gemm {

namespace {

// Output tiles from which a short clip takes a Winograd form: below them the transforms outweigh
// the products. ggml_tavrin_cpu_conv_3d asks for 64; its callers' per-tap form, which it leaves to
// below that, copies every temporal tap's kernel into the graph, which a streamed tile of one
// latent frame would pay for in every tile.
constexpr int64_t kShortClipTiles = 16;
// The slot of a node's sources that ties it to the joined tensor it is computed into (no operation
// of this library lists that many sources).
constexpr int kJoinSrc = GGML_MAX_SRC - 1;

// Copies the carried frames (src[0]) into the front of the joined tensor, in runs of whole rows.
void carried_copy_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)userdata;
    const ggml_tensor* c = dst->src[0];
    const int64_t bytes = (int64_t)ggml_nbytes(c);
    const int64_t step = (bytes / nth + 63) / 64 * 64;
    const int64_t a = std::min(bytes, step * ith), b = std::min(bytes, a + step);
    if (b > a) {
        std::memcpy((char*)dst->data + a, (const char*)c->data + a, (size_t)(b - a));
    }
}

// Orders the joined tensor after the node written into it (src[1]); computes nothing.
void joined_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    (void)dst;
    (void)ith;
    (void)nth;
    (void)userdata;
}

// Whether node x may be computed into the frames of a joined tensor: a computed node of its own
// memory, contiguous F32, not yet placed, that nothing marks as input or output.
bool placeable(const ggml_tensor* x) {
    const bool view_op =
        x->op == GGML_OP_VIEW || x->op == GGML_OP_RESHAPE || x->op == GGML_OP_PERMUTE || x->op == GGML_OP_TRANSPOSE;
    return x->op != GGML_OP_NONE && !view_op && x->view_src == nullptr && x->data == nullptr && x->buffer == nullptr &&
           x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->src[kJoinSrc] == nullptr &&
           (x->flags & (GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_PARAM)) == 0;
}

// The frames of carried then those of x as one contiguous tensor [W, H, C, NC + T]. Where x's node
// allows it, the joined node holds a copy of the carried frames and x is computed into the frames
// after them (x becomes a view of it); otherwise a concatenation.
ggml_tensor* join_frames(ggml_context* ctx, ggml_tensor* carried, ggml_tensor* x) {
    if (!placeable(x) || carried->type != GGML_TYPE_F32 || !ggml_is_contiguous(carried)) {
        return ggml_concat(ctx, carried, x, 3);
    }
    const int64_t nc = carried->ne[3];
    ggml_tensor* joined = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], nc + x->ne[3], &carried, 1,
                                         carried_copy_op, GGML_N_TASKS_MAX, nullptr);
    // x as a view of the joined tensor's frames [nc, nc + T), computed after it exists.
    x->view_src = joined;
    x->view_offs = (size_t)nc * joined->nb[3];
    x->src[kJoinSrc] = joined;
    return ggml_custom_inplace(ctx, joined, &x, 1, joined_op, 1, nullptr);
}

// The Winograd tile side for a clip too short for winograd3d_fits: where that form applies to a
// longer clip of the same frames, the larger tile giving kShortClipTiles output tiles; 0 for none.
int short_clip_form(const ggml_tensor* x, const ggml_tensor* w, int64_t t_out, int p) {
    // The same convolution over enough frames for 64 tiles of any size asks every other condition.
    ggml_tensor longer = *x;
    const int64_t extra = std::max<int64_t>(0, 64 - t_out);
    longer.ne[3] = x->ne[3] + extra;
    const int allowed = winograd3d_fits(&longer, w, (int)(t_out + extra), p);
    for (int m : {4, 2}) {
        if (allowed == 0 || m > allowed) {
            continue;
        }
        tavrin_winograd_geometry g{};
        g.m = m;
        g.iw = x->ne[0];
        g.ih = x->ne[1];
        g.ic = x->ne[2];
        g.batch = x->ne[3];
        g.p0 = p;
        g.p1 = p;
        tavrin_winograd_setup(&g);
        if (g.ow > 0 && g.oh > 0 && g.tw * g.th * t_out >= kShortClipTiles) {
            return m;
        }
    }
    return 0;
}

}  // namespace

}  // namespace tavrin_gemm

using namespace tavrin_gemm;

extern "C" {

struct ggml_tensor* ggml_tavrin_cpu_conv_3d_after(struct ggml_context* ctx, struct ggml_tensor* carried,
                                                  struct ggml_tensor* x, struct ggml_tensor* w, struct ggml_tensor* b,
                                                  int pt0, int pt1, bool time_replicate, int p, bool reflect) {
    if (carried != nullptr &&
        (pt0 != 0 || carried->type != x->type || carried->ne[0] != x->ne[0] || carried->ne[1] != x->ne[1] ||
         carried->ne[2] != x->ne[2] || carried->ne[3] < 1 || carried->nb[0] != sizeof(float))) {
        return nullptr;
    }
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !tavrin_cpu_conv_supports_type(w->type) ||
        !ggml_is_contiguous(w) || w->ne[0] != 3 || w->ne[1] != 3 || x->ne[2] <= 0 || w->ne[3] % x->ne[2] != 0 ||
        pt0 < 0 || pt1 < 0 || (reflect && p != 1)) {
        return nullptr;
    }
    const int64_t kt = w->ne[2], oc = w->ne[3] / x->ne[2];
    const int64_t t_in = x->ne[3] + (carried != nullptr ? carried->ne[3] : 0);
    const int64_t t_out = t_in + pt0 + pt1 - kt + 1;
    if (kt < 1 || kt > 16 || pt0 > kt - 1 || pt1 > kt - 1 || t_out < 1 || x->ne[3] < 1 || t_in > INT32_MAX) {
        return nullptr;
    }
    if (b != nullptr && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != oc)) {
        return nullptr;
    }
    // The form is chosen from the joined clip's extents; the join is made only once one applies.
    ggml_tensor shape = *x;
    shape.ne[3] = t_in;
    int m = winograd3d_fits(&shape, w, (int)t_out, p);
    if (m == 0) {
        m = short_clip_form(&shape, w, t_out, p);
    }
    m = winograd_build_form(m);
    if (m == 0) {
        return nullptr;
    }
    ggml_tensor* src = carried != nullptr ? join_frames(ctx, carried, x) : x;
    return winograd_conv_3d(ctx, src, w, b, m, (int)kt, pt0, pt1, time_replicate, p, reflect, WinogradStore{});
}

}  // extern "C"
