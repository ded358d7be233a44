/*
 * Builds rotary position embeddings in two steps: plain C++ lays out token positions and turns
 * them into a table of cosines and sines, then graph code rotates the attention heads by that
 * table. The gen_* id functions fill one coordinate vector per token, item after item, and
 * embed_nd converts those vectors axis by axis. apply_rope reads the result as a tensor [2, 2,
 * d_head / 2, L], so the axis widths must add up to the head width. An optional Positions record
 * counts tokens while the generators run, which therefore have to be called in sequence order. One
 * process-wide switch decides whether graphs may use the fused CPU node.
 */
#include "model/common/rope.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "core/backend/ggml_extend_backend.h"
#include "core/graph/ggml_runner.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-rope.h"

namespace tavrin::rope {

// Each (position, frequency) pair gives the matrix [[cos, -sin], [sin, cos]], stored row by row.
// Read as a tensor, ne[0] is the matrix column and ne[1] its row, which the permutes in apply_rope
// rely on. Position 2 with omega 0.5 has angle 1 and gives 0.540, -0.841, 0.841, 0.540.
std::vector<std::vector<float>> rope(const std::vector<float>& positions, const std::vector<float>& omegas) {
    std::vector<std::vector<float>> rows(positions.size(), std::vector<float>(omegas.size() * 4));
    for (size_t i = 0; i < positions.size(); ++i) {
        float* row = rows[i].data();
        for (size_t j = 0; j < omegas.size(); ++j) {
            const float angle = positions[i] * omegas[j];
            const float c = std::cos(angle), s = std::sin(angle);
            row[4 * j + 0] = c;
            row[4 * j + 1] = -s;
            row[4 * j + 2] = s;
            row[4 * j + 3] = c;
        }
    }
    return rows;
}

std::vector<std::vector<float>> transpose(const std::vector<std::vector<float>>& mat) {
    if (mat.empty()) {
        return {};
    }
    // The first row sets the width: a shorter later row stops at the assertion, and the tail of a
    // longer one is dropped.
    const size_t rows = mat.size(), cols = mat[0].size();
    std::vector<std::vector<float>> out(cols, std::vector<float>(rows));
    for (size_t r = 0; r < rows; ++r) {
        GGML_ASSERT(mat[r].size() >= cols);
        for (size_t c = 0; c < cols; ++c) {
            out[c][r] = mat[r][c];
        }
    }
    return out;
}

// Returns dim / 2 frequencies falling from 1 as powers of theta. For dim 8 and theta 10000 the
// step is (6 / 8) / 3 = 0.25, giving 1, 0.1, 0.01 and 0.001. Widths -1, 0 and 1 hold no pair and
// give an empty list; anything lower throws.
std::vector<float> axis_frequencies(int dim, float theta) {
    if (dim < -1) {
        throw std::length_error("rotary axis width is negative");
    }
    if (dim <= 1) {
        return {};
    }
    const int half = dim / 2;
    std::vector<float> omegas((size_t)half);
    // With one frequency the step below would divide by half - 1 = 0.
    if (half == 1) {
        omegas[0] = 1.0f;  // scale 0
        return omegas;
    }
    const float step = ((float)(dim - 2) / (float)dim) / (float)(half - 1);
    for (int k = 0; k < half; ++k) {
        omegas[(size_t)k] = 1.0f / std::pow(theta, (float)k * step);
    }
    return omegas;
}

std::vector<std::vector<float>> axis_rope(const std::vector<float>& positions, int dim, float theta) {
    return rope(positions, axis_frequencies(dim, theta));
}

// Only the first item's positions are read; its rows are copied to every item of the batch, so all
// items must share one layout. A token's row joins the axes in order: axes_dim {16, 56, 56} gives
// 8 + 28 + 28 = 64 matrices, or 256 floats. Coordinates beyond axes_dim.size() are ignored.
std::vector<float> embed_nd(const Ids& ids, int bs, const std::vector<float>& thetas, const std::vector<int>& axes_dim,
                            int layout, std::vector<Frequency>* frequencies) {
    size_t half_total = 0;
    for (int d : axes_dim) {
        // Has to agree with the length axis_frequencies returns for the same width, since the row
        // width and the column offsets are built on it.
        half_total += d > 0 ? (size_t)(d / 2) : 0;
    }
    if (frequencies != nullptr) {
        frequencies->clear();
        frequencies->reserve(half_total);
    }
    // A batch size below 1 has no items to fill: the table is empty.
    const size_t n = bs > 0 ? ids.size() / (size_t)bs : 0;
    const size_t rows = bs > 0 ? (size_t)bs * n : 0;
    const size_t width = 4 * half_total;
    std::vector<float> table(rows * width, 0.0f);
    GGML_ASSERT(ids.empty() || ids[0].size() >= axes_dim.size());

    size_t column = 0;  // first frequency of the current axis
    for (size_t i = 0; i < axes_dim.size(); ++i) {
        // Axes beyond the end of thetas reuse its last value, so a single entry serves them all.
        const float theta = thetas.empty() ? 10000.0f : thetas[std::min(i, thetas.size() - 1)];
        const std::vector<float> omegas = axis_frequencies(axes_dim[i], theta);
        // Frequencies are reported even when there are no tokens, each tagged with the index of
        // its axis.
        if (frequencies != nullptr) {
            for (float omega : omegas) {
                frequencies->push_back({(uint64_t)i, omega});
            }
        }
        if (n > 0 && !omegas.empty()) {
            std::vector<float> pos(n);
            for (size_t r = 0; r < n; ++r) {
                GGML_ASSERT(ids[r].size() > i);
                pos[r] = ids[r][i];
            }
            const auto block = rope(pos, omegas);
            for (size_t b = 0; b < (size_t)bs; ++b) {
                for (size_t r = 0; r < n; ++r) {
                    std::copy(block[r].begin(), block[r].end(), table.begin() + (b * n + r) * width + 4 * column);
                }
            }
        }
        column += omegas.size();
    }
    if (layout != 1) {
        return table;
    }
    // Layout 1 splits the table into a cosine plane followed by a sine plane, each with 2 *
    // half_total values per token. Every value is written twice in a row, once for each member of
    // the pair it rotates. The total size stays the same, because the four matrix entries hold
    // only two distinct magnitudes.
    std::vector<float> planes(table.size());
    const size_t plane = table.size() / 2;
    for (size_t r = 0; r < rows; ++r) {
        for (size_t j = 0; j < half_total; ++j) {
            const float c = table[r * width + 4 * j + 0];
            const float s = table[r * width + 4 * j + 2];
            const size_t at = 2 * (r * half_total + j);
            planes[at] = planes[at + 1] = c;
            planes[plane + at] = planes[plane + at + 1] = s;
        }
    }
    return planes;
}

namespace {

// Read while a graph is being built, so a change affects later graphs and not nodes already
// created. Relaxed order is enough because no other data is published through the flag.
std::atomic<bool> fused_enabled{true};

// The interleaved rotation of one item, x [d_head, n_head, L, 1] -> [d_head, L, n_head]: the pair
// members become planes [half, L, n_head] and each output member is x0 * R(r, 0) + x1 * R(r, 1)
// with the table's [half, L] planes broadcast over the heads, so every product and sum runs over
// rows of d_head / 2 (the general form's rows of one or two values made those operations slow); the
// same products and sums in the same order, so the same bits.
ggml_tensor* apply_rope_interleaved(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t d_head = x->ne[0], n_head = x->ne[1], L = x->ne[2], half = d_head / 2;
    // ggml_reshape needs contiguous data, so a permuted or strided view is copied first.
    x = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), 2, half, n_head, L);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 3, 0, 2, 1));                     // [half, L, n_head, 2]
    ggml_tensor* planes = ggml_cont(ctx, ggml_permute(ctx, pe, 2, 3, 0, 1));  // [half, L, col, row]
    auto member = [&](int c) {
        return ggml_view_3d(ctx, x, half, L, n_head, x->nb[1], x->nb[2], (size_t)c * x->nb[3]);
    };
    auto table = [&](int row, int col) {
        return ggml_view_2d(ctx, planes, half, L, planes->nb[1],
                            (size_t)col * planes->nb[2] + (size_t)row * planes->nb[3]);
    };
    auto rotated = [&](int row) {
        // Row 0 yields x0 * cos - x1 * sin and row 1 yields x0 * sin + x1 * cos; the minus sign is
        // already in the table.
        ggml_tensor* out =
            ggml_add(ctx, ggml_mul(ctx, member(0), table(row, 0)), ggml_mul(ctx, member(1), table(row, 1)));
        return ggml_reshape_4d(ctx, out, half, L, n_head, 1);
    };
    ggml_tensor* out = ggml_concat(ctx, rotated(0), rotated(1), 3);  // [half, L, n_head, 2]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 1, 2, 3, 0));        // [2, half, L, n_head]
    return ggml_reshape_3d(ctx, out, d_head, L, n_head);
}

}  // namespace

void set_fused_enabled(bool enabled) {
    fused_enabled.store(enabled, std::memory_order_relaxed);
}

// Takes x as [d_head, n_head, L, N] and returns [d_head, L, n_head * N], with heads and items
// folded into one dimension. Interleaved pairs are neighbours (2k, 2k + 1); otherwise member k is
// paired with k + d_head / 2. The table has no batch dimension, so all items are rotated by the
// same L positions. The two pairings are not interchangeable: the choice has to match how the
// model was trained.
ggml_tensor* apply_rope(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    const int64_t d_head = x->ne[0], n_head = x->ne[1], L = x->ne[2], N = x->ne[3];
    GGML_ASSERT(d_head % 2 == 0);
    GGML_ASSERT(pe->ne[0] == 2 && pe->ne[1] == 2 && pe->ne[2] == d_head / 2 && pe->ne[3] == L);
    // The fused node is a custom operation: only the CPU backend itself runs it.
    if (fused_enabled.load(std::memory_order_relaxed) && backend != nullptr && ggml_backend_is_cpu(backend) &&
        tavrin_backend_is_cpu(backend)) {
        // A null result means the fused node was not created, and the general graph operations
        // below are used instead.
        if (ggml_tensor* fused = ggml_tavrin_cpu_rope_apply(ctx, x, pe, interleaved)) {
            return fused;
        }
    }
    const int64_t half = d_head / 2, HN = n_head * N;

    if (interleaved && N == 1) {
        return apply_rope_interleaved(ctx, x, pe);
    }
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [d_head, L, n_head, N]
    if (interleaved) {
        x = ggml_reshape_4d(ctx, x, 2, half, L, HN);
        x = ggml_cont(ctx, ggml_permute(ctx, x, 3, 0, 1, 2));  // [half, L, HN, 2]
        // Copies pair member i into both output rows. The repeat is needed because ggml_mul
        // broadcasts only its second operand, and the table column is already 2 wide.
        auto element = [&](int i) {
            ggml_tensor* v = ggml_view_3d(ctx, x, half, L, HN, x->nb[1], x->nb[2], (size_t)i * x->nb[3]);
            v = ggml_reshape_4d(ctx, ggml_cont(ctx, v), 1, half, L, HN);
            return ggml_repeat_4d(ctx, v, 2, half, L, HN);
        };
        ggml_tensor* pe_cols = ggml_cont(ctx, ggml_permute(ctx, pe, 3, 0, 1, 2));  // [row, half, L, col]
        auto column = [&](int c) {
            return ggml_view_3d(ctx, pe_cols, 2, half, L, pe_cols->nb[1], pe_cols->nb[2], (size_t)c * pe_cols->nb[3]);
        };
        // A matrix product written as a sum of columns: x0 times column (cos, sin) plus x1 times
        // column (-sin, cos).
        ggml_tensor* out = ggml_add(ctx, ggml_mul(ctx, element(0), column(0)), ggml_mul(ctx, element(1), column(1)));
        return ggml_reshape_3d(ctx, out, d_head, L, HN);
    }
    x = ggml_reshape_3d(ctx, x, d_head, L, HN);
    ggml_tensor* a = ggml_view_3d(ctx, x, half, L, HN, x->nb[1], x->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, x, half, L, HN, x->nb[1], x->nb[2], (size_t)half * x->nb[0]);
    ggml_tensor* pe_t = ggml_cont(ctx, ggml_permute(ctx, pe, 2, 3, 0, 1));  // [half, L, col, row]
    ggml_tensor* cos_t = ggml_view_2d(ctx, pe_t, half, L, pe_t->nb[1], 0);
    // The offset nb[3] selects matrix row 1, column 0, which is +sin. The -sin entry is not read
    // here, hence the explicit subtraction below.
    ggml_tensor* sin_t = ggml_view_2d(ctx, pe_t, half, L, pe_t->nb[1], pe_t->nb[3]);
    ggml_tensor* first = ggml_sub(ctx, ggml_mul(ctx, a, cos_t), ggml_mul(ctx, b, sin_t));
    ggml_tensor* second = ggml_add(ctx, ggml_mul(ctx, a, sin_t), ggml_mul(ctx, b, cos_t));
    return ggml_concat(ctx, first, second, 0);
}

ggml_tensor* apply_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    // Passing a null backend rules out the fused node, so it is considered only when cpu_gemm is
    // set.
    return apply_rope(ctx->cpu_gemm ? ctx->backend : nullptr, ctx->ctx, x, pe, interleaved);
}

// Text tokens stay at 0 on every axis except the listed ones, where they count 0 to context_len -
// 1 and restart for each item. Axes outside 0 to n_axes - 1 are skipped. With context_len 0 there
// are no rows, so the modulo is never reached.
void gen_txt_ids(Ids& ids, int bs, int context_len, int n_axes, const std::set<int>& axes) {
    ids.assign((size_t)std::max(bs, 0) * (size_t)std::max(context_len, 0), std::vector<float>((size_t)n_axes, 0.0f));
    for (size_t r = 0; r < ids.size(); ++r) {
        for (int axis : axes) {
            if (axis >= 0 && axis < n_axes) {
                ids[r][(size_t)axis] = (float)(r % (size_t)context_len);
            }
        }
    }
}

namespace {

// start, start + step, ... (len values) with the step of a linear spacing from start to
// start + len - 1.
std::vector<float> coordinates(int64_t len, int64_t start) {
    std::vector<float> out((size_t)std::max<int64_t>(len, 0));
    // A single value would make the step 0 / 0, and the resulting NaN would reach the coordinate.
    if (len == 1) {
        out[0] = (float)start;
        return out;
    }
    const float step = ((float)(len + start - 1) - (float)start) / (float)(len - 1);
    for (int64_t k = 0; k < len; ++k) {
        out[(size_t)k] = (float)start + (float)k * step;
    }
    return out;
}

}  // namespace

// Writes (index, row, column) into the first three axes, rows outermost, and leaves further axes
// at 0. Needs n_axes of at least 3.
void gen_img_ids(Ids& ids, int h, int w, int patch_size, int bs, int n_axes, int index, int h_offset, int w_offset,
                 bool centred, Positions* positions) {
    GGML_ASSERT(patch_size > 0 && n_axes >= 3);
    // Rounds to the nearest whole number of patches, halves upward: with patch size 2, h = 64
    // gives 32 and h = 65 gives 33.
    const int64_t h_len = (h + patch_size / 2) / patch_size;
    const int64_t w_len = (w + patch_size / 2) / patch_size;
    if (positions != nullptr) {
        // The region starts at the count before this grid is added, so the push must come before
        // the increment. Counts are for one item and do not include bs.
        positions->regions.push_back(
            {positions->token_count, (uint64_t)(h_len * w_len), (float)h_len, (float)w_len, 1, 2});
        positions->token_count += (uint64_t)(h_len * w_len);
    }
    int64_t h_start = h_offset, w_start = w_offset;
    // Integer halving puts the extra value of an even length on the negative side: length 4 runs
    // from -2 to 1, length 5 from -2 to 2.
    if (centred) {
        h_start -= h_len / 2;
        w_start -= w_len / 2;
    }
    const auto rows = coordinates(h_len, h_start);
    const auto cols = coordinates(w_len, w_start);
    ids.assign((size_t)std::max(bs, 0) * rows.size() * cols.size(), std::vector<float>((size_t)n_axes, 0.0f));
    size_t at = 0;
    for (int b = 0; b < bs; ++b) {
        for (float r : rows) {
            for (float c : cols) {
                ids[at][0] = (float)index;
                ids[at][1] = r;
                ids[at][2] = c;
                ++at;
            }
        }
    }
}

// Joins the two lists item by item, so each item's tokens stay together: a1 b1 a2 b2 rather than
// a1 a2 b1 b2. Both inputs should hold a multiple of bs rows, since a remainder is dropped. The
// result is built aside because callers pass ids as one of the inputs too.
void concat_ids(Ids& ids, const Ids& a, const Ids& b, int bs) {
    GGML_ASSERT(bs > 0);
    const size_t na = a.size() / (size_t)bs, nb = b.size() / (size_t)bs;
    Ids out;
    out.reserve((size_t)bs * (na + nb));
    for (size_t i = 0; i < (size_t)bs; ++i) {
        out.insert(out.end(), a.begin() + (ptrdiff_t)(i * na), a.begin() + (ptrdiff_t)((i + 1) * na));
        out.insert(out.end(), b.begin() + (ptrdiff_t)(i * nb), b.begin() + (ptrdiff_t)((i + 1) * nb));
    }
    ids = std::move(out);
}

// Lays out one grid per reference and joins them in the order of refs. With a scale of 1 and
// start_index 1, INCREASE numbers them 1, 2, 3, while DECREASE steps down before use and gives 0,
// -1, -2. FIXED keeps one index and tells references apart by their offsets.
void gen_refs_ids(Ids& ids, int patch_size, int bs, int n_axes, int start_index, const std::vector<ggml_tensor*>& refs,
                  RefIndexMode mode, float index_scale, bool centred, int offset, Positions* positions) {
    Ids out;
    int index = start_index;
    int64_t max_h = 0, max_w = 0;
    for (ggml_tensor* ref : refs) {
        const int64_t W = ref->ne[0], H = ref->ne[1];
        int64_t h_extra = 0, w_extra = 0;
        bool ref_centred = centred;
        if (mode == RefIndexMode::DECREASE) {
            --index;
        }
        if (mode == RefIndexMode::FIXED) {
            ref_centred = false;
            // Extends whichever side keeps the combined extent smaller; a tie goes to the rows.
            // Three 64 x 64 references get row offset 0, then row offset 64 (extent now 128 high,
            // 64 wide), then column offset 64, since 64 + 128 exceeds 64 + 64.
            if (H + max_h > W + max_w) {
                w_extra = max_w;
            } else {
                h_extra = max_h;
            }
        }
        Ids grid;
        // The scaled index is cut to a whole number toward zero, so a fractional scale can give
        // neighbouring references the same index.
        gen_img_ids(grid, (int)H, (int)W, patch_size, bs, n_axes, (int)(index_scale * (float)index),
                    offset + (int)h_extra, offset + (int)w_extra, ref_centred, positions);
        if (out.empty()) {
            out = std::move(grid);
        } else {
            concat_ids(out, out, grid, bs);
        }
        max_h = std::max(max_h, h_extra + H);
        max_w = std::max(max_w, w_extra + W);
        if (mode == RefIndexMode::INCREASE) {
            ++index;
        }
    }
    ids = std::move(out);
}

// Orders each item's tokens as text, image, references; the attention sequence has to be joined in
// the same order. bs must be at least 1, as concat_ids asserts.
void gen_flux_position_ids(Ids& ids, int h, int w, int patch_size, int bs, int n_axes, int context_len,
                           const std::set<int>& txt_axes, float index_scale, const std::vector<ggml_tensor*>& refs,
                           RefIndexMode mode, bool sequential_txt, Positions* positions) {
    if (positions != nullptr) {
        // Text tokens are counted first so that the image region starts after them.
        positions->token_count += (uint64_t)std::max(context_len, 0);
    }
    Ids txt, img;
    int ref_index, ref_offset;
    if (!sequential_txt) {
        gen_txt_ids(txt, bs, context_len, n_axes, txt_axes);
        gen_img_ids(img, h, w, patch_size, bs, n_axes, 0, 0, 0, false, positions);
        ref_index = 1;
        ref_offset = 0;
    } else {
        // In sequential mode txt_axes is ignored: text runs along the diagonal of axes 1 and 2,
        // and the image starts where it ends. With context_len 77, text covers 0 to 76 and the
        // first image token sits at (1, 77, 77).
        gen_txt_ids(txt, bs, context_len, n_axes, {});
        for (size_t r = 0; r < txt.size(); ++r) {
            for (size_t axis = 1; axis <= 2 && axis < (size_t)n_axes; ++axis) {
                txt[r][axis] = (float)(r % (size_t)context_len);
            }
        }
        gen_img_ids(img, h, w, patch_size, bs, n_axes, 1, context_len, context_len, false, positions);
        ref_index = 2;
        ref_offset = context_len;
    }
    concat_ids(ids, txt, img, bs);
    if (!refs.empty()) {
        Ids ref_ids;
        gen_refs_ids(ref_ids, patch_size, bs, n_axes, ref_index, refs, mode, index_scale, false, ref_offset, positions);
        concat_ids(ids, ids, ref_ids, bs);
    }
}

// Emits (time, row, column) for each token, with the column changing fastest, so the patches must
// be flattened frame by frame. Each length is rounded to the nearest patch count. Only rows and
// columns can be centred; time starts at t_start.
void gen_video_position_ids(Ids& ids, int T, int H, int W, int pt, int ph, int pw, int bs, int t_start, bool centred,
                            Positions* positions) {
    GGML_ASSERT(pt > 0 && ph > 0 && pw > 0);
    const int64_t t_len = (T + pt / 2) / pt, h_len = (H + ph / 2) / ph, w_len = (W + pw / 2) / pw;
    if (positions != nullptr) {
        const uint64_t count = (uint64_t)(t_len * h_len * w_len);
        // One region covers all frames: count includes time, while the height and width are those
        // of a single frame.
        positions->regions.push_back({positions->token_count, count, (float)h_len, (float)w_len, 1, 2});
        positions->token_count += count;
    }
    const int64_t h_start = centred ? h_len / -2 : 0;
    const int64_t w_start = centred ? w_len / -2 : 0;
    const auto times = coordinates(t_len, t_start);
    const auto rows = coordinates(h_len, h_start);
    const auto cols = coordinates(w_len, w_start);
    ids.assign((size_t)std::max(bs, 0) * times.size() * rows.size() * cols.size(), std::vector<float>(3, 0.0f));
    size_t at = 0;
    for (int b = 0; b < bs; ++b) {
        for (float t : times) {
            for (float r : rows) {
                for (float c : cols) {
                    ids[at++] = {t, r, c};
                }
            }
        }
    }
}

// Walks the grid in blocks of merge_size x merge_size and writes each block's coordinates to the
// slot window_index gives it, keeping the order inside the block. Both grid sides must be
// multiples of merge_size, or the walk visits more cells than the grid has. window_index should be
// a permutation of the blocks: a repeated slot overwrites one block and leaves another at (0, 0).
void gen_vision_pos_ids(std::vector<float>& table, int grid_h, int grid_w, int merge_size,
                        const std::vector<int>& window_index, const std::vector<int>& axes_dim) {
    GGML_ASSERT(grid_h >= 0 && grid_w >= 0 && merge_size > 0);
    const size_t total = (size_t)grid_h * (size_t)grid_w;
    const size_t per_block = (size_t)merge_size * (size_t)merge_size;
    Ids ids(total, std::vector<float>(2, 0.0f));
    size_t k = 0;
    for (int br = 0; br < grid_h; br += merge_size) {
        for (int bc = 0; bc < grid_w; bc += merge_size) {
            for (int r = 0; r < merge_size; ++r) {
                for (int c = 0; c < merge_size; ++c, ++k) {
                    GGML_ASSERT(k / per_block < window_index.size());
                    // In a 4 x 4 grid with merge_size 2, k = 5 is the second cell of block 1, at
                    // row 0, column 3. If window_index[1] is 2, it goes to 2 * 4 + 1 = 9.
                    const size_t i = (size_t)window_index[k / per_block] * per_block + k % per_block;
                    GGML_ASSERT(i < (size_t)grid_h * grid_w);
                    ids[i] = {(float)(br + r), (float)(bc + c)};
                }
            }
        }
    }
    // Layout 0 keeps the 2 x 2 matrix form, for a single item.
    table = embed_nd(ids, 1, {10000.0f}, axes_dim, 0, nullptr);
}

}  // namespace tavrin::rope
