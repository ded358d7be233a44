// Which passes one guided evaluation runs, and that a skipped pass could not have changed the
// result: each case's guided output equals the full formula computed with every pass.
#include "runtime/guided_denoise.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tavrin_sample::GuidanceCondition;

struct Case {
    bool negative, image;
    float txt, img;
    bool cfg_pp, apg;
    std::vector<GuidanceCondition> passes;
};

TEST(GuidedEvaluation, PassesThatCannotChangeTheResultAreSkipped) {
    using G = GuidanceCondition;
    const Case cases[] = {
        {true, false, 7.0f, 7.0f, false, false, {G::Positive, G::Negative}},
        {true, false, 1.0f, 1.0f, false, false, {G::Positive}},
        {true, false, 1.000001f, 1.0f, false, false, {G::Positive}},         // within 1e-5
        {true, false, 1.0f, 1.0f, true, false, {G::Positive, G::Negative}},  // CFG++ reads the negative
        {true, false, 1.0f, 1.0f, false, true, {G::Positive, G::Negative}},  // APG keeps running state
        {true, true, 5.0f, 5.0f, false, false, {G::Positive, G::Image}},     // g = s: the negative cancels
        {true, true, 5.0f, 1.0f, false, false, {G::Positive, G::Negative}},  // g = 1: the image cancels
        {true, true, 5.0f, 2.0f, false, false, {G::Positive, G::Negative, G::Image}},
        {false, true, 1.0f, 3.0f, false, false, {G::Positive}},  // only c and i: s = 1
        {false, true, 4.0f, 3.0f, false, false, {G::Positive, G::Image}},
        {false, false, 4.0f, 4.0f, false, false, {G::Positive}},
    };
    CompVisDenoiser denoiser;
    denoiser.sigmas.fill(1.0f);
    const float outputs[3] = {0.7f, -0.2f, 0.3f};  // positive, negative, image predictions
    for (const Case& c : cases) {
        std::vector<GuidanceCondition> passes;
        const tavrin::guidance::ClassifierFreeGuidance cfg(c.txt, c.img);
        const tavrin::guidance::AdaptiveProjectedGuidance apg(c.txt, c.img, {});
        const int keys[3] = {};
        tavrin_sample::GuidedDenoiseSetup setup;
        setup.denoiser = &denoiser;
        setup.model = [&](GuidanceCondition which, const tavrin::Tensor<float>& input, float, int,
                          const std::vector<int>*) {
            passes.push_back(which);
            return tavrin::Tensor<float>::filled(input.shape(), outputs[static_cast<int>(which)]);
        };
        setup.positive_key = &keys[0];
        setup.negative_key = c.negative ? &keys[1] : nullptr;
        setup.image_key = c.image ? &keys[2] : nullptr;
        setup.guider = c.apg ? static_cast<const tavrin::guidance::BaseGuidance*>(&apg) : &cfg;
        setup.adaptive_projected = c.apg;
        setup.txt_cfg = c.txt;
        setup.img_cfg = c.img;
        setup.want_uncond_denoised = c.cfg_pp;
        setup.total_steps = 3;
        tavrin_sample::GuidedDenoiser guided(setup);
        const tavrin::Tensor<float> x({2}, {0.0f, 0.0f});
        const auto out = guided.evaluate(x, 1.0f, 1);
        EXPECT_EQ(passes, c.passes) << c.negative << c.image << " s=" << c.txt << " g=" << c.img;
        // Denoised = x - sigma x guided; with every pass present the guided value would be:
        const float cp = outputs[0];
        const float u = outputs[1];
        const float i = outputs[2];
        float full = cp;
        if (c.negative && c.image) {
            full = i + c.img * (u - i) + c.txt * (cp - u);
        } else if (c.negative) {
            full = u + c.txt * (cp - u);
        } else if (c.image) {
            full = i + c.txt * (cp - i);
        }
        if (!c.apg) {
            EXPECT_NEAR(out.denoised.values()[0], -full, 1e-4f) << c.txt << " " << c.img;
        }
        if (c.cfg_pp) {
            EXPECT_FLOAT_EQ(out.uncond_denoised.values()[0], -u);
        }
    }
}

// A batched pair replaces the two passes; a batch the hook cannot make falls back to them.
TEST(GuidedEvaluation, BatchedPairAndFallback) {
    CompVisDenoiser denoiser;
    const tavrin::guidance::ClassifierFreeGuidance cfg(3.0f, 3.0f);
    int singles = 0;
    int batches = 0;
    bool batch_possible = true;
    const int keys[2] = {};
    tavrin_sample::GuidedDenoiseSetup setup;
    setup.denoiser = &denoiser;
    setup.model = [&](GuidanceCondition which, const tavrin::Tensor<float>& input, float, int,
                      const std::vector<int>*) {
        ++singles;
        return tavrin::Tensor<float>::filled(input.shape(), which == GuidanceCondition::Positive ? 1.0f : 0.0f);
    };
    setup.batched_model = [&](const tavrin::Tensor<float>& input, float,
                              int) -> std::pair<tavrin::Tensor<float>, tavrin::Tensor<float>> {
        ++batches;
        if (!batch_possible) {
            return {};
        }
        return {tavrin::Tensor<float>::filled(input.shape(), 1.0f), tavrin::Tensor<float>::filled(input.shape(), 0.0f)};
    };
    setup.positive_key = &keys[0];
    setup.negative_key = &keys[1];
    setup.guider = &cfg;
    setup.txt_cfg = 3.0f;
    setup.img_cfg = 3.0f;
    setup.total_steps = 3;
    tavrin_sample::GuidedDenoiser guided(setup);
    const tavrin::Tensor<float> x({1}, {0.0f});
    const float batched = guided.evaluate(x, 2.0f, 1).denoised.values()[0];
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(singles, 0);
    EXPECT_EQ(guided.model_passes(), 1);
    batch_possible = false;
    const float single = guided.evaluate(x, 2.0f, 2).denoised.values()[0];
    EXPECT_EQ(singles, 2);
    EXPECT_FLOAT_EQ(batched, single);
    EXPECT_FLOAT_EQ(single, -2.0f * 3.0f);  // x - sigma (u + s (c - u))
}

}  // namespace
