/*
 * Turns the conditioning rows and latent sizes of a call into a token layout: contiguous segments,
 * one three-axis position per token and, for text, causal masks. select_token_layout picks the
 * tagged or the compact builder; both check their input against the geometry and then append
 * through one QwenImage21LayoutBuilder, whose token count and position counter carry over from
 * block to block. The geometry lists the references in order and the generated latent last, so
 * that block is appended after close_prefix. Refused input leaves as a QwenImage21LayoutError.
 * token_layout_masks works on a finished layout.
 */
#include "model/diffusion/qwen_image_2_1_layout.h"

#include <algorithm>
#include <limits>

namespace tavrin::qwen {

namespace {

const char* const kInvalidLayout = "Qwen Image 2.1: invalid image token layout";
const char* const kSlotSizes = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
const char* const kMissingSlots = "Qwen Image 2.1: missing reference image slots";
const char* const kCompactRuns =
    "Qwen Image 2.1: a compact sequence needs one text run per reference block and one for the generated latent";
const char* const kEmptyRun = "Qwen Image 2.1: a compact sequence has an empty text run";
const char* const kCompactWithTags = "Qwen Image 2.1: a compact sequence cannot also carry tagged image slots";
const char* const kRunsAndRows = "Qwen Image 2.1: compact text runs and the conditioning row count differ";

[[noreturn]] void fail(const std::string& message) {
    throw QwenImage21LayoutError(message);
}

// Every latent of the call has at least one row and one column.
void check_geometry(const QwenImage21Geometry& geometry) {
    for (const auto& [h, w] : geometry) {
        if (h < 1 || w < 1) {
            fail(kInvalidLayout);
        }
    }
}

}  // namespace

// Starts at the current token count, so segments follow each other without gaps. All three axes
// take the same counter value, which rises by one per token.
void QwenImage21LayoutBuilder::append_text_run(int64_t length, int64_t source_row) {
    const int64_t begin = layout_.token_count;
    layout_.segments.push_back({begin, begin + length, source_row, -1});
    layout_.token_count += length;
    for (int64_t i = 0; i < length; ++i) {
        const float c = (float)counter_;
        layout_.positions.push_back({c, c, c});
        ++counter_;
    }
}

// All h * w tokens share the counter on the first axis and differ only in their grid offsets. The
// counter then moves by the longer side, not by the token count: a 2 x 4 block met at counter 3
// adds 8 tokens at 3, with rows -1..0 and columns -2..1, and the next block starts at 7.
void QwenImage21LayoutBuilder::append_image_block(int image_index, int64_t source_row, int64_t h, int64_t w) {
    const int64_t begin = layout_.token_count;
    const int64_t count = h * w;
    layout_.segments.push_back({begin, begin + count, source_row, image_index});
    layout_.regions.push_back({(uint64_t)begin, (uint64_t)count, (float)h, (float)w, 1, 2});
    layout_.token_count += count;
    // Grids are centred at -ceil(len / 2).
    const int64_t row0 = h - h / 2, col0 = w - w / 2;
    const float c = (float)counter_;
    for (int64_t i = 0; i < h; ++i) {
        for (int64_t j = 0; j < w; ++j) {
            layout_.positions.push_back({c, (float)(i - row0), (float)(j - col0)});
        }
    }
    counter_ += std::max(h, w);
}

// Empty tags make all rows one text run, which passes only when the geometry holds no references.
// Zero rows leave just the generated latent's block.
QwenImage21TokenLayout build_tagged_token_layout(int64_t rows, const std::vector<int>& tags,
                                                 const QwenImage21Geometry& geometry) {
    if (geometry.empty() || (!tags.empty() && (int64_t)tags.size() != rows)) {
        fail(kInvalidLayout);
    }
    check_geometry(geometry);
    // Only 0 (text) and 1-based reference numbers are tags.
    if (std::any_of(tags.begin(), tags.end(), [](int t) { return t < 0; })) {
        fail(kInvalidLayout);
    }
    const size_t references = geometry.size() - 1;
    QwenImage21LayoutBuilder b;
    size_t seen = 0;  // vision slots so far
    if (rows >= 1 && tags.empty()) {
        b.append_text_run(rows, 0);
    } else if (rows >= 1) {
        int64_t i = 0;
        // Each pass takes the longest run of equal tags, so two references may stand side by side
        // without text between them.
        while (i < rows) {
            const int tag = tags[(size_t)i];
            int64_t end = i + 1;
            while (end < rows && tags[(size_t)end] == tag) {
                ++end;
            }
            if (tag == 0) {
                b.append_text_run(end - i, i);
            } else {
                // References must appear once each and in order: a tag that returns after a text
                // run no longer equals seen + 1. The second test keeps a tag from claiming the
                // last geometry entry, the generated latent.
                if ((size_t)tag != seen + 1 || (size_t)tag >= geometry.size()) {
                    fail(kSlotSizes);
                }
                const auto [h, w] = geometry[seen];
                // One conditioning row stands for four latent tokens: a 4 x 6 reference needs 6
                // tagged rows and becomes 24 tokens.
                if (h * w != 4 * (end - i)) {
                    fail(kSlotSizes);
                }
                b.append_image_block((int)seen, i, h, w);
                seen = (size_t)tag;
            }
            i = end;
        }
    }
    if (seen != references) {
        fail(kMissingSlots);
    }
    b.close_prefix();
    b.append_image_block((int)references, rows, geometry.back().first, geometry.back().second);
    return b.take();
}

QwenImage21TokenLayout build_compact_token_layout(const ConditionImageLayout& compact,
                                                  const QwenImage21Geometry& geometry) {
    const std::vector<int64_t>& runs = compact.text_runs;
    // Also guarantees that geometry[j] exists for every grid below.
    if (geometry.empty() || runs.size() != geometry.size() || compact.image_grids.size() + 1 != runs.size()) {
        fail(kCompactRuns);
    }
    if (std::any_of(runs.begin(), runs.end(), [](int64_t n) { return n < 1; })) {
        fail(kEmptyRun);
    }
    check_geometry(geometry);
    for (size_t j = 0; j < compact.image_grids.size(); ++j) {
        const auto [gh, gw] = compact.image_grids[j];
        const auto [h, w] = geometry[j];
        // Compared without doubling the grid, which comes from outside.
        if (gh < 1 || gw < 1 || h % 2 != 0 || w % 2 != 0 || h / 2 != gh || w / 2 != gw) {
            fail("Qwen Image 2.1: reference " + std::to_string(j) +
                 " merged grid and the sampler's reference latent have different geometry");
        }
    }
    QwenImage21LayoutBuilder b;
    int64_t row = 0;
    for (size_t j = 0; j < compact.image_grids.size(); ++j) {
        b.append_text_run(runs[j], row);
        // References own no conditioning rows here, hence source row -1 and a row index that
        // advances by text runs only.
        b.append_image_block((int)j, -1, geometry[j].first, geometry[j].second);
        row += runs[j];
    }
    b.append_text_run(runs.back(), row);
    row += runs.back();
    b.close_prefix();
    b.append_image_block((int)(geometry.size() - 1), row, geometry.back().first, geometry.back().second);
    return b.take();
}

QwenImage21TokenLayout select_token_layout(int64_t rows, const tavrin::Tensor<int>* tags,
                                           const ConditionImageLayout* compact, const QwenImage21Geometry& geometry) {
    static const std::vector<int> no_tags;
    const std::vector<int>& tag_list = tags != nullptr ? tags->values() : no_tags;
    if (compact == nullptr) {
        return build_tagged_token_layout(rows, tag_list, geometry);
    }
    if (!tag_list.empty()) {
        fail(kCompactWithTags);
    }
    // Runs come from outside: summed without overflow.
    int64_t sum = 0;
    bool overflow = false;
    for (int64_t n : compact->text_runs) {
        // The short circuit stops adding after the first overflow. A negative run can still pass
        // the sum, as 5 and -1 do for 4 rows; the compact builder refuses it.
        overflow = overflow || __builtin_add_overflow(sum, n, &sum);
    }
    if (overflow || sum != rows) {
        fail(kRunsAndRows);
    }
    return build_compact_token_layout(*compact, geometry);
}

std::vector<tavrin::Tensor<float>> token_layout_masks(const QwenImage21TokenLayout& layout) {
    std::vector<tavrin::Tensor<float>> masks;
    masks.reserve(layout.segments.size());
    const float blocked = -std::numeric_limits<float>::infinity();
    for (const QwenImage21Segment& s : layout.segments) {
        if (!s.is_text()) {
            // An empty tensor keeps the masks index-aligned with the segments.
            masks.emplace_back();
            continue;
        }
        tavrin::Tensor<float> m({s.end, s.length()});
        float* v = m.values().data();
        for (int64_t r = 0; r < s.length(); ++r) {
            for (int64_t k = 0; k < s.end; ++k) {
                // Row r belongs to token begin + r, which sees everything before it and itself.
                // With begin 4 and length 3, row 0 opens keys 0..4 and blocks 5 and 6, while row 2
                // opens all 7.
                v[r * s.end + k] = k <= s.begin + r ? 0.0f : blocked;
            }
        }
        masks.push_back(std::move(m));
    }
    return masks;
}

}  // namespace tavrin::qwen
