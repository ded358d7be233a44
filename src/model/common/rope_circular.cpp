// Circular rotary regions: frequencies rounded, per image block, to whole turns over the block.
#include <cmath>

#include "model/common/rope.h"

namespace tavrin::rope {

// Rewrites just the entries whose frequency lies on a wrapping axis and whose row lies inside a
// region; other rows and axes keep their values. Angles are computed afresh from the ids, not from
// the old entries, so where regions overlap the later one wins. The values are moved out, so the
// embedding's table must not be read afterwards.
std::vector<float> apply_circular_regions(bool circular_x, bool circular_y, RopeEmbedding& embedding) {
    if (!circular_x && !circular_y) {
        return std::move(embedding.values);
    }
    GGML_ASSERT(embedding.batch_size > 0);
    GGML_ASSERT(embedding.ids.size() % embedding.batch_size == 0);
    const size_t pos_len = embedding.ids.size() / (size_t)embedding.batch_size;
    GGML_ASSERT(embedding.positions.token_count == pos_len);
    const size_t half_dim = embedding.frequencies.size();
    GGML_ASSERT(embedding.values.size() == embedding.ids.size() * half_dim * 4);
    for (const Region& region : embedding.positions.regions) {
        // Testing begin first keeps the unsigned subtraction from wrapping, and avoids a begin +
        // count that could overflow.
        GGML_ASSERT(region.begin <= pos_len && region.count <= pos_len - region.begin);
    }

    constexpr float two_pi = 6.2831855f;
    const size_t rows = embedding.ids.size();
    const size_t plane = rows * half_dim * 2;
    float* values = embedding.values.data();
    for (const Region& region : embedding.positions.regions) {
        for (size_t j = 0; j < half_dim; ++j) {
            const Frequency& frequency = embedding.frequencies[j];
            float period = 0.0f;
            if (circular_y && frequency.axis == (uint64_t)region.y_axis) {
                period = region.y_period;
            } else if (circular_x && frequency.axis == (uint64_t)region.x_axis) {
                period = region.x_period;
            }
            // The negated test also skips a NaN period; the division below needs a positive one.
            if (!(period > 0.0f)) {
                continue;
            }
            // Period 64 and omega 1 give 64 / 6.2832 = 10.19, rounded to 10 turns, so one patch
            // step turns by 0.98 instead of 1. A frequency making less than half a turn over the
            // region rounds to 0 and becomes the identity rotation.
            const float turns = std::round(period * frequency.omega / two_pi);
            for (size_t b = 0; b < (size_t)embedding.batch_size; ++b) {
                for (size_t k = 0; k < region.count; ++k) {
                    const size_t row = b * pos_len + region.begin + k;
                    GGML_ASSERT(frequency.axis < embedding.ids[row].size());
                    const float position = embedding.ids[row][frequency.axis];
                    const float angle = turns * (position * two_pi) / period;
                    const float c = std::cos(angle), s = std::sin(angle);
                    if (embedding.layout == 1) {
                        // With half_dim 8, row 1 and j 3 land at 22 and 23 of each plane.
                        const size_t at = 2 * (row * half_dim + j);
                        values[at] = values[at + 1] = c;
                        values[plane + at] = values[plane + at + 1] = s;
                    } else {
                        float* m = values + (row * half_dim + j) * 4;
                        m[0] = c;
                        m[1] = -s;
                        m[2] = s;
                        m[3] = c;
                    }
                }
            }
        }
    }
    return std::move(embedding.values);
}

}  // namespace tavrin::rope
