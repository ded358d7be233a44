// Guidance algebra (CFG, APG, SLG) against the closed forms, and the guidance argument parsers.
#include "runtime/guidance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture_json.h"

using tavrin::Tensor;
using namespace tavrin::guidance;

namespace {

const Tensor<float> kCond({4}, {1.0f, -2.0f, 0.5f, 3.0f});
const Tensor<float> kUncond({4}, {0.5f, -1.0f, 1.5f, 2.0f});
const Tensor<float> kImage({4}, {-0.5f, 0.25f, 1.0f, -1.0f});

GuidanceInput input(bool u, bool i, int step = 5) {
    GuidanceInput in;
    in.step = step;
    in.total_steps = 21;
    in.cond = &kCond;
    in.uncond = u ? &kUncond : nullptr;
    in.img_cond = i ? &kImage : nullptr;
    return in;
}

void expect_values(const Tensor<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.numel(), static_cast<int64_t>(want.size())) << what;
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(got.values()[k], want[k], 1e-5 * (1.0 + std::abs(want[k]))) << what << " element " << k;
    }
}

// The closed form of classifier-free guidance for the present outputs.
std::vector<double> cfg_closed_form(bool u, bool i, double s, double g) {
    std::vector<double> out;
    for (int k = 0; k < 4; ++k) {
        const double c = kCond.values()[k];
        const double un = kUncond.values()[k];
        const double im = kImage.values()[k];
        if (u && i) {
            out.push_back(im + g * (un - im) + s * (c - un));
        } else if (u) {
            out.push_back(un + s * (c - un));
        } else if (i) {
            out.push_back(im + s * (c - im));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// APG with eta 1, no momentum and no norm limit is CFG, for every combination of outputs and
// scales (including the s = 1 and g = 1 corners that take other branches).
TEST(Guidance, CfgClosedFormAndNeutralApgEqualsCfg) {
    for (const bool u : {false, true}) {
        for (const bool i : {false, true}) {
            for (const float s : {1.0f, 2.5f, 7.0f}) {
                for (const float g : {1.0f, 1.5f, 2.5f}) {
                    const std::string what = "u=" + std::to_string(u) + " i=" + std::to_string(i) +
                                             " s=" + std::to_string(s) + " g=" + std::to_string(g);
                    const ClassifierFreeGuidance cfg(7.0f, g);
                    const AdaptiveProjectedGuidance apg(7.0f, g, AdaptiveProjectedGuidanceParams{});
                    const std::vector<double> want = cfg_closed_form(u, i, s, g);
                    expect_values(cfg.forward(input(u, i), {}, s).denoised, want, "CFG " + what);
                    expect_values(apg.forward(input(u, i), {}, s).denoised, want, "APG " + what);
                }
            }
        }
    }
    // Without a scale the text scale applies; without the positive output nothing comes out.
    const ClassifierFreeGuidance cfg(3.0f, 1.0f);
    expect_values(cfg.forward(input(true, false), {}, std::nullopt).denoised, cfg_closed_form(true, false, 3.0, 1.0),
                  "default scale");
    GuidanceInput none = input(true, true);
    none.cond = nullptr;
    EXPECT_TRUE(cfg.forward(none, {}, 2.0f).denoised.empty());
    const Tensor<float> empty;
    none.cond = &empty;
    EXPECT_TRUE(AdaptiveProjectedGuidance(3.0f, 1.0f, {}).forward(none, {}, 2.0f).denoised.empty());
    // An empty negative output counts as absent.
    GuidanceInput hollow = input(true, false);
    hollow.uncond = &empty;
    expect_values(cfg.forward(hollow, {}, 2.0f).denoised, cfg_closed_form(false, false, 2.0, 1.0), "empty uncond");
}

TEST(Guidance, ApgMomentumNormLimitAndProjection) {
    const float s = 3.0f;
    std::vector<double> d(4);
    for (int k = 0; k < 4; ++k) {
        d[k] = kCond.values()[k] - kUncond.values()[k];
    }
    auto combine = [&](const std::vector<double>& diff) {
        std::vector<double> out;
        for (int k = 0; k < 4; ++k) {
            out.push_back(kCond.values()[k] + (s - 1.0) * diff[k]);
        }
        return out;
    };
    // Momentum: the first call uses d, the second d + momentum * d.
    AdaptiveProjectedGuidanceParams momentum;
    momentum.momentum = 0.5f;
    const AdaptiveProjectedGuidance apg(s, 1.0f, momentum);
    expect_values(apg.forward(input(true, false), {}, s).denoised, combine(d), "momentum, first call");
    std::vector<double> d2(4);
    for (int k = 0; k < 4; ++k) {
        d2[k] = d[k] + 0.5 * d[k];
    }
    expect_values(apg.forward(input(true, false), {}, s).denoised, combine(d2), "momentum, second call");

    // Norm limit: N = RMS(d) * 256; a hard limit at N / 2 halves d, a limit above N keeps it.
    double sum_sq = 0.0;
    for (const double v : d) {
        sum_sq += v * v;
    }
    const double norm = std::sqrt(sum_sq) * 256.0 / 2.0;
    for (const double ratio : {0.5, 2.0}) {
        AdaptiveProjectedGuidanceParams limit;
        limit.norm_threshold = static_cast<float>(norm * ratio);
        std::vector<double> scaled(4);
        for (int k = 0; k < 4; ++k) {
            scaled[k] = d[k] * std::min(ratio, 1.0);
        }
        expect_values(AdaptiveProjectedGuidance(s, 1.0f, limit).forward(input(true, false), {}, s).denoised,
                      combine(scaled), "norm limit ratio " + std::to_string(ratio));
    }
    // Smoothed limit: f = r / (r^(1/p) + 1)^p.
    AdaptiveProjectedGuidanceParams smooth;
    smooth.norm_threshold = static_cast<float>(norm);
    smooth.norm_threshold_smoothing = 2.0f;
    const double f = 1.0 / std::pow(1.0 + 1.0, 2.0);
    std::vector<double> soft(4);
    for (int k = 0; k < 4; ++k) {
        soft[k] = d[k] * f;
    }
    expect_values(AdaptiveProjectedGuidance(s, 1.0f, smooth).forward(input(true, false), {}, s).denoised, combine(soft),
                  "smoothed limit");

    // Projection: eta 0 removes d's component along c.
    AdaptiveProjectedGuidanceParams projected;
    projected.eta = 0.0f;
    double cc = 0.0;
    double cd = 0.0;
    for (int k = 0; k < 4; ++k) {
        cc += kCond.values()[k] * kCond.values()[k];
        cd += kCond.values()[k] * d[k];
    }
    std::vector<double> orthogonal(4);
    double dot = 0.0;
    for (int k = 0; k < 4; ++k) {
        orthogonal[k] = d[k] - (cd / cc) * kCond.values()[k];
        dot += orthogonal[k] * kCond.values()[k];
    }
    EXPECT_NEAR(dot, 0.0, 1e-9);
    expect_values(AdaptiveProjectedGuidance(s, 1.0f, projected).forward(input(true, false), {}, s).denoised,
                  combine(orthogonal), "projection");
    // A zero positive output has no direction: the projection is skipped.
    const Tensor<float> zero({4});
    GuidanceInput zero_cond = input(true, false);
    zero_cond.cond = &zero;
    std::vector<double> plain;
    for (int k = 0; k < 4; ++k) {
        plain.push_back(0.0 + (s - 1.0) * (0.0 - kUncond.values()[k]));
    }
    expect_values(AdaptiveProjectedGuidance(s, 1.0f, projected).forward(zero_cond, {}, s).denoised, plain, "zero c");

    EXPECT_FALSE(is_adaptive_projected_guidance_enabled({}));
    EXPECT_FALSE(is_adaptive_projected_guidance_enabled({1.0f, 0.0f, 0.0f, 0.5f}));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled({0.9f, 0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled({1.0f, 0.1f, 0.0f, 0.0f}));
    EXPECT_TRUE(is_adaptive_projected_guidance_enabled({1.0f, 0.0f, 1.0f, 0.0f}));
}

TEST(Guidance, SkipLayerWindowAndTerm) {
    // 20 steps (total 21), start 0.01, end 0.2: a = 0, b = 4, so steps 1..3 are inside.
    const SkipLayerGuidance slg({7, 8, 9}, 2.0f, 0.01f, 0.2f);
    for (int step = -3; step <= 6; ++step) {
        EXPECT_EQ(slg.is_enabled_for_step(input(true, false, step)), step >= 1 && step <= 3) << step;
    }
    EXPECT_FALSE(SkipLayerGuidance({}, 2.0f, 0.01f, 0.2f).is_enabled_for_step(input(true, false, 2)));
    EXPECT_TRUE(SkipLayerGuidance({1}, 2.0f, 0.0f, 0.2f).is_enabled_for_step(input(true, false, 1)));
    EXPECT_FALSE(SkipLayerGuidance({1}, 2.0f, 0.0f, 0.2f).is_enabled_for_step(input(true, false, 0)));
    EXPECT_FALSE(SkipLayerGuidance({1}, 2.0f, NAN, 1e30f).is_enabled_for_step(input(true, false, 2)));

    const Tensor<float> skipped({4}, {0.0f, 0.0f, 1.0f, 1.0f});
    int passes = 0;
    GuidanceInput in = input(true, false, 2);
    in.skip_layer_forward = [&]() {
        ++passes;
        return skipped;
    };
    const ClassifierFreeGuidance cfg(3.0f, 1.0f);
    GuiderOutput out = slg.forward(in, cfg.forward(in, {}, 3.0f), std::nullopt);
    std::vector<double> want = cfg_closed_form(true, false, 3.0, 1.0);
    for (int k = 0; k < 4; ++k) {
        want[k] += 2.0 * (kCond.values()[k] - skipped.values()[k]);
    }
    expect_values(out.denoised, want, "SLG term");
    EXPECT_EQ(out.skip_layer_output.values(), skipped.values());
    EXPECT_EQ(passes, 1);
    // Outside the window, with scale 0 or without a pass the output goes through untouched.
    for (const GuidanceInput& quiet : {input(true, false, 9), [&] {
                                           GuidanceInput q = in;
                                           q.skip_layer_forward = nullptr;
                                           return q;
                                       }()}) {
        expect_values(slg.forward(quiet, cfg.forward(quiet, {}, 3.0f), std::nullopt).denoised,
                      cfg_closed_form(true, false, 3.0, 1.0), "untouched");
    }
    expect_values(
        SkipLayerGuidance({7}, 0.0f, 0.01f, 0.2f).forward(in, cfg.forward(in, {}, 3.0f), std::nullopt).denoised,
        cfg_closed_form(true, false, 3.0, 1.0), "scale 0");
    EXPECT_EQ(passes, 1);
    // A failed pass fails the evaluation.
    in.skip_layer_forward = [] { return Tensor<float>(); };
    EXPECT_TRUE(slg.forward(in, cfg.forward(in, {}, 3.0f), std::nullopt).denoised.empty());
}

TEST(GuidanceArguments, ParsersAndWarnings) {
    {
        LogCapture log;
        const AdaptiveProjectedGuidanceParams p =
            parse_adaptive_projected_guidance_args("apg_eta=abc; apg_momentum=0.25, apg_norm_threshold=nan, other=1");
        EXPECT_EQ(p.eta, 1.0f);
        EXPECT_EQ(p.momentum, 0.25f);
        EXPECT_EQ(p.norm_threshold, 0.0f);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "ignoring invalid APG extra sample arg 'apg_eta=abc'"));
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_WARN, "ignoring invalid APG extra sample arg 'apg_norm_threshold=nan'"));
        EXPECT_FALSE(is_adaptive_projected_guidance_enabled(
            parse_adaptive_projected_guidance_args("apg_norm_threshold_smoothing=0.5")));
    }
    {
        LogCapture log;
        EXPECT_TRUE(parse_skip_layer_guidance_uncond_arg("slg_uncond=yes"));
        EXPECT_TRUE(parse_skip_layer_guidance_uncond_arg("slg_uncond=on, slg_uncond=maybe"));
        EXPECT_FALSE(parse_skip_layer_guidance_uncond_arg("slg_uncond=1; slg_uncond=off"));
        EXPECT_FALSE(parse_skip_layer_guidance_uncond_arg(nullptr));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "ignoring invalid SLG extra sample arg 'slg_uncond=maybe'"));
    }
    struct Case {
        const char* text;
        std::vector<float> schedule;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"guidance_schedule=7.5x3+5x2", {7.5f, 7.5f, 7.5f, 5.0f, 5.0f}, nullptr},
        {"guidance_schedule=6x2+", {6.0f, 6.0f}, nullptr},
        {"guidance_schedule=1x1, guidance_schedule= 2x2", {2.0f, 2.0f}, nullptr},
        {"guidance_schedule=", {}, nullptr},
        {"guidance_schedule=4x0", {}, "Guidance schedule count must be positive"},
        {"guidance_schedule=x3", {}, "Invalid guidance value in guidance schedule: ''"},
        {"guidance_schedule=4x3junk", {}, "Invalid count in guidance schedule: '3junk'"},
        {"guidance_schedule=4", {}, "Invalid guidance schedule segment: '4' (expected <guidance>x<count>)"},
        {"guidance_schedule=5x2+nanx1", {}, "Invalid guidance value in guidance schedule: 'nan'"},
        {"guidance_schedule=5x99999999999", {}, "Invalid count in guidance schedule: '99999999999'"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(parse_guidance_schedule(c.text), c.schedule) << c.text;
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.error)) << c.text;
        }
    }
    // Counts are bounded: only the entries a run can use are kept.
    LogCapture log;
    const std::vector<float> bounded = parse_guidance_schedule("guidance_schedule=3x2000000000+4x5", 30);
    EXPECT_EQ(bounded, std::vector<float>(30, 3.0f));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "more than 30 entries"));
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=3x2000000000").size(), kMaxGuidanceScheduleEntries);

    const std::vector<float> fitted = fit_guidance_schedule({9.0f, 8.0f}, 4, 5.0f);
    EXPECT_EQ(fitted, (std::vector<float>{9.0f, 8.0f, 5.0f, 5.0f}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "using guidance schedule: [9, 8, 5, 5]"));
    EXPECT_EQ(fit_guidance_schedule({1, 2, 3}, 2, 5.0f), (std::vector<float>{1, 2}));
    EXPECT_EQ(guidance_scale_for_step(fitted, -3, 1.0f), 5.0f);
    EXPECT_EQ(guidance_scale_for_step(fitted, 0, 1.0f), 9.0f);
    EXPECT_EQ(guidance_scale_for_step(fitted, 2, 1.0f), 8.0f);
    EXPECT_EQ(guidance_scale_for_step(fitted, 99, 1.0f), 5.0f);
    EXPECT_EQ(guidance_scale_for_step({}, 2, 6.5f), 6.5f);
}
