// The token layout of one Qwen Image 2.1 network call, built on the host before the graph.
//
// The network runs one joint sequence: runs of projected conditioning rows (text) and the patch
// grids (patch 1 x 1, row-major) of the reference latents and, last, of the latent being
// generated. The layout says which stretch of the sequence is which and where it comes from, gives
// every token its three rotary coordinates (order, row, column), the circular regions of the image
// blocks, and how many tokens precede the generated latent (the prefix).
//
// Positions: one counter, starting at 0, numbers the text tokens (c, c, c) and advances by one per
// token; an image block of H x W tokens takes the counter's value on the order axis for all its
// tokens, rows i - ceil(H / 2) and columns j - ceil(W / 2), and advances the counter by max(H, W).
//
// Two input forms. Tagged: one tag per conditioning row, 0 for text and k >= 1 for the rows of
// reference k's vision slot, each slot row standing for a 2 x 2 cell of latent patches; the slot's
// rows are replaced by the reference's latent tokens. Compact (ConditionImageLayout): text-only rows
// with the lengths of the text runs and the merged vision grid of each reference spliced between
// them.
//
// Attention is block-causal: every segment attends to the keys [0, end of the segment); image
// blocks see their whole block, text runs are causal among themselves (one mask per text run).
//
// Failures are thrown as QwenImage21LayoutError carrying the message the runner logs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "model/common/rope.h"
#include "model/diffusion/condition_image_layout.h"

namespace tavrin::qwen {

class QwenImage21LayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QwenImage21Segment {
    int64_t begin = 0;
    int64_t end = 0;
    // Text run: its first conditioning row. Image block: the conditioning row where it stands (the
    // first row of its vision slot in the tagged form, -1 for references in the compact form, the
    // row count for the generated latent).
    int64_t source_row = 0;
    int image_index = -1;  // -1 for a text run; else the index into the geometry (last: the generated latent)

    bool is_text() const { return image_index < 0; }
    int64_t length() const { return end - begin; }
};

struct QwenImage21TokenLayout {
    std::vector<QwenImage21Segment> segments;   // contiguous, in order; the last is the generated latent
    tavrin::rope::Ids positions;                // (order, row, column) per token
    int64_t prefix_tokens = 0;                  // tokens before the generated latent
    std::vector<tavrin::rope::Region> regions;  // one per image block
    int64_t token_count = 0;
};

// (rows H, columns W) of each reference latent in the call's order, then the generated latent's.
using QwenImage21Geometry = std::vector<std::pair<int64_t, int64_t>>;

// The two primitives; the counter starts at 0.
class QwenImage21LayoutBuilder {
public:
    void append_text_run(int64_t length, int64_t source_row);
    void append_image_block(int image_index, int64_t source_row, int64_t h, int64_t w);
    // Marks everything appended so far as the prefix.
    void close_prefix() { layout_.prefix_tokens = layout_.token_count; }

    int64_t counter() const { return counter_; }
    const QwenImage21TokenLayout& layout() const { return layout_; }
    QwenImage21TokenLayout take() { return std::move(layout_); }

private:
    QwenImage21TokenLayout layout_;
    int64_t counter_ = 0;
};

// Tagged form: `rows` conditioning rows, `tags` empty (all text) or one per row.
QwenImage21TokenLayout build_tagged_token_layout(int64_t rows, const std::vector<int>& tags,
                                                 const QwenImage21Geometry& geometry);
// Compact form.
QwenImage21TokenLayout build_compact_token_layout(const ConditionImageLayout& compact,
                                                  const QwenImage21Geometry& geometry);
// The layout of a call: the compact form when `compact` is given (refused together with non-empty
// tags, or when its runs do not add up to `rows`), else the tagged form (null tags: no tags).
QwenImage21TokenLayout select_token_layout(int64_t rows, const tavrin::Tensor<int>* tags,
                                           const ConditionImageLayout* compact, const QwenImage21Geometry& geometry);

// One host mask per segment: empty for image blocks; for a text run [b, e) an F32 [e, e - b]
// (keys fastest) with 0 where query b + r may see key k (k <= b + r) and -infinity elsewhere.
std::vector<tavrin::Tensor<float>> token_layout_masks(const QwenImage21TokenLayout& layout);

}  // namespace tavrin::qwen
