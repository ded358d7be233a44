// The clip request of the tiny video tests: `width` x `height` pixels, `frames` frames of the
// prompt, seeded `seed`, the Euler sampler over exactly the given sigmas without guidance. The record
// keeps the prompt and the sigmas `params` points at, so it is neither copied nor moved; a test sets
// whatever else its request needs on `params`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavrin.h"

namespace tavrin_test {

class ClipRequest {
public:
    ClipRequest(std::string prompt, int frames, int64_t seed,
                std::vector<float> sigmas = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f}, int width = 64, int height = 64)
        : prompt_(std::move(prompt)), sigmas_(std::move(sigmas)) {
        tavrin_vid_gen_params_init(&params);
        params.prompt = prompt_.c_str();
        params.width = width;
        params.height = height;
        params.video_frames = frames;
        params.seed = seed;
        params.sample_params.sample_method = EULER_SAMPLE_METHOD;
        params.sample_params.guidance.txt_cfg = 1.0f;
        params.sample_params.custom_sigmas = sigmas_.data();
        params.sample_params.custom_sigmas_count = static_cast<int>(sigmas_.size());
    }
    ClipRequest(const ClipRequest&) = delete;
    ClipRequest& operator=(const ClipRequest&) = delete;

    tavrin_vid_gen_params_t params;

private:
    std::string prompt_;
    std::vector<float> sigmas_;
};

}  // namespace tavrin_test
