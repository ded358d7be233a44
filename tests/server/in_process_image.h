// One text-to-image request through the C entry points, for the tests that compare the server's
// image with the one generate_image gives in the test's own process. What the request leaves out
// takes the C defaults, which the server's defaults must not change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "png_pixels.h"
#include "tavrin.h"

namespace server_test {

struct InProcessRequest {
    std::string model;
    int threads = 1;
    int size = 64;  // width and height
    int steps = 3;
    int64_t seed = 42;
    float cfg = 5.0f;
    const char* prompt = "";
    const char* negative = "";
};

// Euler on the discrete schedule; an empty Pixels (and a test failure) when generation fails.
inline Pixels generate_in_process(const InProcessRequest& r) {
    Pixels out;
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = r.model.c_str();
    cp.n_threads = r.threads;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return out;
    }
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = r.prompt;
    p.negative_prompt = r.negative;
    p.width = r.size;
    p.height = r.size;
    p.seed = r.seed;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = r.steps;
    p.sample_params.guidance.txt_cfg = r.cfg;
    tavrin_image_t* images = nullptr;
    int count = 0;
    const bool ok = generate_image(ctx, &p, &images, &count);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 1);
    if (ok && count == 1) {
        out.width = images[0].width;
        out.height = images[0].height;
        out.channels = images[0].channel;
        out.data.assign(images[0].data, images[0].data + size_t(out.width) * out.height * out.channels);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    return out;
}

}  // namespace server_test
