// Rotary position embeddings. On the host, before a graph is built, a runner computes the position
// ids of its tokens (text, image patches, reference images, video patches, vision-tower patches)
// and turns them into a table of rotations with tavrin::rope::embed_nd, which it uploads as an F32 input.
// Inside the graph tavrin::rope::apply_rope rotates queries and keys with that table. For seamless tiling
// tavrin::rope::apply_circular_regions rewrites the table so positions wrap around the image.
//
// Position ids: one row per token, one float per axis; the rows of batch item 0 come first, then
// item 1, ... A typical image family uses axis 0 for the image index, 1 for the patch row and 2 for
// the patch column.
//
// Table layout 0 (rotation matrices): per token, per frequency (axes in order) the four floats
// [cos, -sin, sin, cos]; uploaded as pe [2, 2, D/2, tokens] with D the sum of the axis widths.
// Layout 1 (cos/sin planes): a cosine plane then a sine plane, each holding per token and
// frequency the value twice.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

struct GGMLRunnerContext;

namespace tavrin::rope {

using Ids = std::vector<std::vector<float>>;

// One frequency of the table: the axis it belongs to and its angular frequency.
struct Frequency {
    uint64_t axis = 0;
    float omega = 0.0f;
};

// One image or video block of the token sequence of a batch item.
struct Region {
    uint64_t begin = 0;     // first token within one batch item
    uint64_t count = 0;     // tokens
    float y_period = 0.0f;  // height in patches
    float x_period = 0.0f;  // width in patches
    int32_t y_axis = 1;     // axis holding the row coordinate
    int32_t x_axis = 2;     // axis holding the column coordinate
};

// The blocks laid out so far; generators given one append a region per grid and advance
// token_count.
struct Positions {
    std::vector<Region> regions;
    uint64_t token_count = 0;
};

// How reference images are numbered: all at one index, placed side by side (fixed), or one index
// each, counting up (increase) or down (decrease). Request names "fixed", "increase", "decrease".
enum class RefIndexMode : int32_t {
    FIXED = 0,
    INCREASE = 1,
    DECREASE = 2,
};

// Rows [cos, -sin, sin, cos] per omega for each position (angle position * omega in float).
std::vector<std::vector<float>> rope(const std::vector<float>& positions, const std::vector<float>& omegas);

// rows x axes -> axes x rows; the number of axes is the width of the first row.
std::vector<std::vector<float>> transpose(const std::vector<std::vector<float>>& mat);

// The frequencies of one axis of width dim: omega_k = 1 / theta^(k * (dim - 2) / dim / (half - 1)),
// half = dim / 2. Widths -1, 0 and 1 give none; a width below -1 throws std::length_error.
std::vector<float> axis_frequencies(int dim, float theta);

// The rows of rope() for the frequencies of one axis.
std::vector<std::vector<float>> axis_rope(const std::vector<float>& positions, int dim, float theta);

// The flat table of the ids (bs batch items; every item takes the rotations of item 0). thetas
// holds one base per axis (the last repeats; empty means 10000). When frequencies is given it is
// filled with the table's frequency records in table order.
std::vector<float> embed_nd(const Ids& ids, int bs, const std::vector<float>& thetas, const std::vector<int>& axes_dim,
                            int layout = 0, std::vector<Frequency>* frequencies = nullptr);

// Rotates x [d_head, n_head, L, N] by pe [2, 2, d_head / 2, L] (layout 0). interleaved rotates the
// pairs (2j, 2j + 1), otherwise (j, j + d_head / 2). Result [d_head, L, n_head * N], the per-head
// layout ggml_ext_attention_ext takes with skip_reshape. Given the CPU backend itself, the rotation
// is one fused node (ggml-tavrin-cpu-rope.h: each inner product rounded, then one fused multiply-add,
// so one rounding fewer than the composition: the two differ by at most a unit in the last place
// of the pair's scale); with a null or any other backend it is composed from ggml operations that
// every backend runs.
ggml_tensor* apply_rope(ggml_backend_t backend, ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved);
// The same for a block of a runner: fused where the whole graph computes on the CPU backend alone.
ggml_tensor* apply_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved);
// Process-wide: false makes every later graph compose the rotation (tests and benchmarks compare
// the two forms). On by default.
void set_fused_enabled(bool enabled);

// bs * context_len rows of zeros; the axes in `axes` (below n_axes) count 0 .. context_len - 1.
void gen_txt_ids(Ids& ids, int bs, int context_len, int n_axes, const std::set<int>& axes);

// The patch grid of an h x w latent with patch size p: rows [index, row, column, 0, ...] for each
// batch item; centred grids run from -len/2. With positions a region is appended.
void gen_img_ids(Ids& ids, int h, int w, int patch_size, int bs, int n_axes, int index, int h_offset, int w_offset,
                 bool centred, Positions* positions = nullptr);

// Per batch item the rows of a followed by the rows of b.
void concat_ids(Ids& ids, const Ids& a, const Ids& b, int bs);

// The grids of all reference latents ([W, H, ...] each), appended in order.
void gen_refs_ids(Ids& ids, int patch_size, int bs, int n_axes, int start_index, const std::vector<ggml_tensor*>& refs,
                  RefIndexMode mode, float index_scale, bool centred, int offset, Positions* positions = nullptr);

// Text, image and reference ids of the Flux-layout families. sequential_txt gives text row j the
// coordinate j mod context_len on axes 1 and 2 and moves images behind the text.
void gen_flux_position_ids(Ids& ids, int h, int w, int patch_size, int bs, int n_axes, int context_len,
                           const std::set<int>& txt_axes, float index_scale, const std::vector<ggml_tensor*>& refs,
                           RefIndexMode mode, bool sequential_txt, Positions* positions = nullptr);

// Rows [t, row, column] of a T x H x W video latent with patch sizes pt, ph, pw.
void gen_video_position_ids(Ids& ids, int T, int H, int W, int pt, int ph, int pw, int bs, int t_start, bool centred,
                            Positions* positions = nullptr);

// The layout-0 table of a vision tower's grid_h x grid_w patches, visited in merge_size blocks and
// reordered by window_index.
void gen_vision_pos_ids(std::vector<float>& table, int grid_h, int grid_w, int merge_size,
                        const std::vector<int>& window_index, const std::vector<int>& axes_dim);

}  // namespace tavrin::rope

// A table with everything needed to rewrite it for circular tiling.
struct RopeEmbedding {
    std::vector<float> values;
    tavrin::rope::Ids ids;
    tavrin::rope::Positions positions;
    std::vector<tavrin::rope::Frequency> frequencies;
    int32_t layout = 0;
    int32_t batch_size = 0;
};

namespace tavrin::rope {

// Rounds, inside every region, the frequencies of the axes that wrap (rows with circular_y,
// columns with circular_x) to whole turns over the region, so the rotation at one edge continues
// at the other. Returns the table moved out of the embedding.
std::vector<float> apply_circular_regions(bool circular_x, bool circular_y, RopeEmbedding& embedding);
// The same with a runner's circular settings (its circular_x and circular_y).
template <typename Runner>
std::vector<float> apply_circular_regions(const Runner& runner, RopeEmbedding& embedding) {
    return apply_circular_regions(runner.block_settings().circular_x, runner.block_settings().circular_y, embedding);
}

}  // namespace tavrin::rope
