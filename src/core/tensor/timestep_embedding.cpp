/*
 * Builds sinusoidal embeddings of timesteps as a flat float buffer, one row of dim values per
 * timestep, and delivers it to ggml or host tensors. The delivering functions all go through the
 * same computation with cosines first and a scale of 1, and differ only in where the rows end up.
 * A separate helper produces evenly stepped float sequences.
 */
#include "core/tensor/timestep_embedding.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "ggml-backend.h"

// Half-open range: 0 to 1 by 0.25 gives 0, 0.25, 0.5, 0.75. The value is accumulated, so rounding
// error builds up over long ranges.
std::vector<float> arange(float start, float end, float step) {
    std::vector<float> result;
    for (float value = start; value < end;) {
        result.push_back(value);
        const float next = value + step;
        // Catches zero, negative and NaN steps, and steps lost to float rounding, such as 16777216
        // + 1. Without it the loop would never end for a zero step; with it the result stops after
        // the value already stored.
        if (!(next > value)) {
            break;  // the step cannot move the value on
        }
        value = next;
    }
    return result;
}

std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period, bool cos_first,
                                      float scale) {
    // Checked before the cast to size_t below, which would turn a negative dim into a huge size.
    if (dim < 0) {
        throw std::length_error("timestep_embedding requires dim >= 0");
    }
    const size_t n = timesteps.size();
    std::vector<float> result(n * static_cast<size_t>(dim), 0.0f);
    if (dim <= 1) {
        return result;
    }
    const int half = dim / 2;
    std::vector<float> freq(static_cast<size_t>(half));
    const double log_period = std::log(static_cast<double>(max_period));
    for (int k = 0; k < half; ++k) {
        // Frequencies fall geometrically from 1 towards 1 / max_period without reaching it:
        // max_period 10000 and half 2 give 1 and 0.01.
        freq[static_cast<size_t>(k)] = static_cast<float>(std::exp(-log_period * k / half));
    }
    for (size_t j = 0; j < n; ++j) {
        float* row = result.data() + j * static_cast<size_t>(dim);
        for (int k = 0; k < half; ++k) {
            const float a = scale * (timesteps[j] * freq[static_cast<size_t>(k)]);
            const float c = std::cos(a);
            const float s = std::sin(a);
            row[k] = cos_first ? c : s;
            // The second half of the row starts at index half. With an odd dim, the last column is
            // never written and keeps its initial zero.
            row[half + k] = cos_first ? s : c;
        }
    }
    return result;
}

void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period) {
    const std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // Never read past the computed values, whatever the tensor's size.
    GGML_ASSERT(ggml_nbytes(embedding) <= values.size() * sizeof(float));
    // Writes straight through the data pointer, so the tensor must already have memory the CPU can
    // address.
    std::memcpy(embedding->data, values.data(), ggml_nbytes(embedding));
}

void set_timestep_embedding(std::vector<float> timesteps, tavrin::Tensor<float>* embedding, int dim, int max_period) {
    GGML_ASSERT(embedding != nullptr);
    const int64_t n = static_cast<int64_t>(timesteps.size());
    std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // A tensor that already has the right element count keeps its shape and storage and is only
    // overwritten; otherwise it is replaced by one of shape {dim, n}.
    if (embedding->numel() != static_cast<int64_t>(values.size())) {
        *embedding = tavrin::Tensor<float>(tavrin::Shape{dim, n}, std::move(values));
        return;
    }
    std::copy(values.begin(), values.end(), embedding->data());
}

ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period) {
    const int64_t n = static_cast<int64_t>(timesteps.size());
    const std::vector<float> values = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // ggml's first extent is the contiguous one, so dim comes first and each timestep's row stays
    // contiguous, matching the layout of values.
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, n);
    if (t->data != nullptr) {
        std::memcpy(t->data, values.data(), ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    return t;
}
