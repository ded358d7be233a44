/*
 * Checks the sigma lists the schedulers produce, along two paths. Most tests go through a
 * denoiser's get_sigmas, which picks the scheduler from the enum, reads the argument text and
 * writes log lines; others call a scheduler object directly with a function that maps a timestep
 * to a sigma, so its raw timesteps can be seen. For ordinary requests, n steps give n + 1
 * descending values, the last of them 0. The remaining tests cover argument parsing, the
 * interpolation and quantile helpers, and the name tables. Denoisers are built inside the tests,
 * so no test depends on another having run.
 */
#include "runtime/schedulers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "denoiser_factory.h"
#include "fixture_json.h"
#include "runtime/gits_tables.h"
#include "runtime/sampling_names.h"

namespace {

// Compares float results with double references. The sizes must match first, because the loop
// indexes both lists with the same i; on a mismatch the ASSERT leaves this helper only, and the
// calling test carries on.
void expect_close_lists(const std::vector<float>& got, const std::vector<double>& want, double rtol, double atol,
                        const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The tolerance grows with the reference: rtol 1e-5 and atol 0 allow 2e-5 around 2. For a
        // reference of 0 only atol counts, so atol 0 demands an exact 0.
        EXPECT_NEAR(got[i], want[i], atol + rtol * std::fabs(want[i])) << what << " entry " << i;
    }
}

// Builds a new denoiser for each call, so a flow shift set in one test can't leak into another.
// The version goes both to the factory and to get_sigmas, and the two must agree. A null args
// means that no scheduler arguments were given.
std::vector<float> schedule(const std::string& denoiser, scheduler_t s, uint32_t n, const char* args = nullptr,
                            int seq_len = 0, TavrinVersion version = VERSION_SD1) {
    auto d = make_test_denoiser(denoiser, version);
    return d->get_sigmas(n, seq_len, s, version, args);
}

}  // namespace

// Every scheduler and flow schedule against closed forms and SciPy quantiles computed in double
// precision by tools/fixtures/make_runtime_fixtures.py (n = 0, n = 1 and general cases).
TEST(Schedules, AgreeWithReferenceComputations) {
    const nlohmann::json fixture = load_runtime_fixture("schedules.json");
    // Counts the cases that really ran, since a fixture without cases would otherwise pass with
    // nothing checked.
    size_t checked = 0;
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["scheduler"].get<std::string>();
        const scheduler_t s = str_to_scheduler(name.c_str());
        // An unknown name parses to SCHEDULER_COUNT, which get_sigmas treats as discrete. Without
        // this check a misspelt fixture name would be compared against the wrong scheduler.
        ASSERT_NE(s, SCHEDULER_COUNT) << name;
        const auto version = static_cast<TavrinVersion>(c["version"].get<int>());
        auto d = make_test_denoiser(c["denoiser"].get<std::string>(), version);
        ASSERT_NE(d, nullptr);
        // The shift changes the sigmas the denoiser computes, so it has to be set before
        // get_sigmas is called.
        if (c.contains("shift")) {
            set_flow_shift(d.get(), c["shift"].get<float>(), 0.0f);
        }
        const std::string args = c["args"].get<std::string>();
        const uint32_t n = c["n"].get<uint32_t>();
        const std::vector<float> got = d->get_sigmas(n, c["seq_len"].get<int>(), s, version, args.c_str());
        const std::string what =
            name + " n=" + std::to_string(n) + " denoiser=" + c["denoiser"].get<std::string>() + " args='" + args + "'";
        expect_close_lists(got, c["expected"].get<std::vector<double>>(), c["rtol"].get<double>(),
                           c["atol"].get<double>(), what);
        ++checked;
    }
    EXPECT_GT(checked, 100u);
}

// Checks lists small enough to verify by hand, mostly on scheduler objects called directly, plus a
// few end values that need a denoiser's own sigma range or a model version.
TEST(Schedules, WorkedExamples) {
    std::vector<float> timesteps;
    // Returns the timestep unchanged as its sigma and stores it, so the timesteps a scheduler
    // asked for, and their order, can be compared exactly.
    const TToSigmaFn record = [&timesteps](float t) {
        timesteps.push_back(t);
        return t;
    };
    struct Case {
        std::shared_ptr<SigmaScheduler> scheduler;
        uint32_t n;
        std::vector<float> expected_timesteps;
    };
    auto beta_uniform = std::make_shared<BetaScheduler>();
    // With both shapes at 1 the beta distribution is uniform and its quantile is the probability
    // itself. Four steps then give 999 times 1, 0.75, 0.5 and 0.25, that is 999, 749.25, 499.5 and
    // 249.75, rounded to 999, 749, 500 and 250.
    beta_uniform->alpha = beta_uniform->beta = 1.0;
    const std::vector<Case> cases = {
        {std::make_shared<DiscreteScheduler>(), 2, {999, 0}},
        {std::make_shared<SimpleScheduler>(), 3, {999, 666, 333}},
        {std::make_shared<LCMScheduler>(), 4, {999, 759, 499, 259}},
        {std::make_shared<SmoothStepScheduler>(), 2, {999, 500}},
        {beta_uniform, 4, {999, 749, 500, 250}},
    };
    for (const Case& c : cases) {
        // The callback appends to one shared vector, so it must be emptied before each case or
        // earlier timesteps would remain in front.
        timesteps.clear();
        const std::vector<float> sigmas = c.scheduler->get_sigmas(c.n, 0.03f, 14.6f, record);
        EXPECT_EQ(timesteps, c.expected_timesteps);
        EXPECT_EQ(sigmas.size(), c.n + 1u);
        EXPECT_EQ(sigmas.back(), 0.0f);
    }

    // karras: a sigma_min of 0 is replaced by 1e-6.
    const std::vector<float> k = KarrasScheduler().get_sigmas(5, 0.0f, 14.6f, record);
    // Five steps give six values: index 4 is the smallest sigma, just before the closing 0.
    EXPECT_NEAR(k[4], 1e-6f, 1e-9f);
    // exponential with equal ends repeats the sigma.
    for (float v : ExponentialScheduler().get_sigmas(4, 2.0f, 2.0f, record)) {
        // The 0 is accepted for the closing entry; the others must stay at 2, although the range
        // in log space has no width.
        EXPECT_TRUE(v == 0.0f || std::fabs(v - 2.0f) < 1e-6f);
    }
    // bong_tangent with one step: {middle, 0}.
    EXPECT_EQ(BongTangentScheduler().get_sigmas(1, 1.0f, 3.0f, record), (std::vector<float>{2.0f, 0.0f}));
    // beta with more steps than timesteps drops the repeats and stays strictly descending.
    const std::vector<float> b = schedule("eps", BETA_SCHEDULER, 2000);
    // Without dropping repeats, 2000 steps would give 2001 values. Callers therefore can't assume
    // n + 1 entries from this scheduler.
    EXPECT_LT(b.size(), 2001u);
    for (size_t i = 1; i < b.size(); ++i) {
        EXPECT_LT(b[i], b[i - 1]);
    }
    // logit_normal clamps to the sigmas of its log-SNR range, however it was built: a range of
    // [0, 0] pins every entry to 1 / (1 + e^0) = 0.5.
    LogitNormalScheduler pinned;
    pinned.logsnr_min = pinned.logsnr_max = 0.0f;
    EXPECT_EQ(pinned.get_sigmas(4, 0.0f, 1.0f, record), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}));
    // flux for Qwen-Image 2.1 stretches the end to 0.02.
    const std::vector<float> q = schedule("flux_flow", FLUX_SCHEDULER, 6, nullptr, 4096, VERSION_QWEN_IMAGE_2_1);
    // With six steps, index 5 is the last sigma before the closing 0, which is where the stretch
    // shows.
    EXPECT_NEAR(q[5], 0.02f, 1e-6f);
    // ltx2 with the default stretch ends in the terminal 0.1 before the final 0.
    const std::vector<float> l = schedule("flow", LTX2_SCHEDULER, 8);
    EXPECT_NEAR(l[7], 0.1f, 1e-6f);
}

// Checks the shape of the fixed GITS table, then the step counts below its first row. Row j serves
// j + 2 steps, so the 19 rows cover 2 to 20 steps.
TEST(Schedules, GitsTableAndSmallStepCounts) {
    const auto& rows = gits_noise_levels();
    ASSERT_EQ(rows.size(), 19u);
    for (size_t j = 0; j < rows.size(); ++j) {
        ASSERT_EQ(rows[j].size(), j + 3);  // n = j + 2 steps, n + 1 levels
        EXPECT_EQ(rows[j].front(), 14.614641f);
        // The rows stop at this positive level, whereas a schedule handed to a sampler ends in 0,
        // as the dispatch test requires for six steps.
        EXPECT_EQ(rows[j].back(), 0.02916753f);
        for (size_t i = 1; i < rows[j].size(); ++i) {
            EXPECT_LT(rows[j][i], rows[j][i - 1]);
        }
    }
    GITSScheduler gits;
    const TToSigmaFn unused = [](float t) { return t; };
    // Fewer than two steps must not read outside the table: n + 1 levels ending in 0.
    EXPECT_EQ(gits.get_sigmas(0, 0.03f, 14.6f, unused), (std::vector<float>{0.0f}));
    EXPECT_EQ(gits.get_sigmas(1, 0.03f, 14.6f, unused), (std::vector<float>{14.614641f, 0.0f}));
    // A maximum sigma of 0 gives an empty list even though five steps has a row in the table.
    EXPECT_TRUE(gits.get_sigmas(5, 0.0f, 0.0f, unused).empty());
    // The same n gives the same list whatever the denoiser.
    EXPECT_EQ(schedule("eps", GITS_SCHEDULER, 12), schedule("v", GITS_SCHEDULER, 12));
    EXPECT_EQ(schedule("eps", GITS_SCHEDULER, 12), schedule("flux_flow", GITS_SCHEDULER, 12));
}

TEST(Schedules, AlignYourStepsRefusesUnknownVersions) {
    LogCapture log;
    // No reference levels for SD3: an empty schedule and an error, not n + 1 zeros.
    const std::vector<float> sd3 = schedule("eps", AYS_SCHEDULER, 10, nullptr, 0, VERSION_SD3);
    EXPECT_TRUE(sd3.empty());
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "Version not compatible with AYS_SCHEDULER scheduler"));
    const std::vector<float> sdxl = schedule("eps", AYS_SCHEDULER, 10, nullptr, 0, VERSION_SDXL);
    // Ten steps and the closing 0 make 11 values.
    EXPECT_EQ(sdxl.size(), 11u);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "AYS_SCHEDULER using SDXL noise levels"));
    schedule("eps", AYS_SCHEDULER, 10, nullptr, 0, VERSION_SD2);
    // SD2 differs from SD3 here: the mismatch is reported as a warning rather than an error.
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "AYS_SCHEDULER not designed for SD2.X models"));
}

TEST(Schedules, DispatchNamesEachScheduler) {
    // Indexed by the scheduler_t value, so the order must follow the enum. A new scheduler needs
    // its text at the matching position; a missing last entry would be a null pointer, from which
    // the std::string below can't be built.
    const char* messages[SCHEDULER_COUNT] = {
        "get_sigmas with discrete scheduler",     "get_sigmas with Karras scheduler",
        "get_sigmas exponential scheduler",       "get_sigmas with Align-Your-Steps scheduler",
        "get_sigmas with GITS scheduler",         "get_sigmas with SGM Uniform scheduler",
        "get_sigmas with Simple scheduler",       "get_sigmas with SmoothStep scheduler",
        "get_sigmas with KL Optimal scheduler",   "get_sigmas with LCM scheduler",
        "get_sigmas with bong_tangent scheduler", "get_sigmas with LTX2 scheduler",
        "get_sigmas with Logit-Normal scheduler", "get_sigmas with Flux2 scheduler",
        "get_sigmas with Flux scheduler",         "get_sigmas with Beta scheduler",
        "get_sigmas with LLaDA-Image scheduler",
    };
    // SDXL is a version for which Align-Your-Steps has levels; with SD3 that scheduler returns an
    // empty list and the loop would stop there.
    auto d = make_test_denoiser("eps", VERSION_SDXL);
    for (int s = 0; s < SCHEDULER_COUNT; ++s) {
        // A new capture for each scheduler makes front() the first line of this call and not of an
        // earlier one.
        LogCapture log;
        const std::vector<float> sigmas = d->get_sigmas(6, 1024, static_cast<scheduler_t>(s), VERSION_SDXL, nullptr);
        ASSERT_FALSE(log.records.empty()) << s;
        EXPECT_EQ(log.records.front().level, TAVRIN_LOG_INFO);
        // rfind with position 0 can match only at the start, so this tests for a prefix. The text
        // after the dashes is left open.
        EXPECT_EQ(log.records.front().text.rfind(std::string(messages[s]) + " --- ", 0), 0u)
            << log.records.front().text;
        ASSERT_FALSE(sigmas.empty()) << s;
        EXPECT_EQ(sigmas.back(), 0.0f) << s;
    }
    // The unset value behaves like "discrete" apart from its log line.
    LogCapture log;
    EXPECT_EQ(d->get_sigmas(6, 0, SCHEDULER_COUNT, VERSION_SDXL, nullptr),
              d->get_sigmas(6, 0, DISCRETE_SCHEDULER, VERSION_SDXL, nullptr));
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "get_sigmas with discrete scheduler (default)"));
}

// Each bad argument must leave the schedule exactly as it is without arguments. A known key with a
// bad value, or an item without '=', gives one warning; an unknown key is skipped silently. Keys
// are case-sensitive, so "Alpha=2" counts as unknown.
TEST(SchedulerArgs, InvalidValuesWarnAndKeepTheDefault) {
    struct Case {
        scheduler_t scheduler;
        const char* args;
        const char* warning;  // null: no warning expected
    };
    const Case cases[] = {
        {BETA_SCHEDULER, "alpha=-1", "ignoring invalid beta scheduler arg 'alpha=-1'"},
        {BETA_SCHEDULER, "beta=abc", "ignoring invalid beta scheduler arg 'beta=abc'"},
        {BETA_SCHEDULER, "alpha=inf", "ignoring invalid beta scheduler arg 'alpha=inf'"},
        {BETA_SCHEDULER, "alpha", "ignoring malformed beta scheduler arg 'alpha'"},
        {BETA_SCHEDULER, "Alpha=2, gamma=1", nullptr},
        {LTX2_SCHEDULER, "stretch=maybe", "ignoring invalid ltx2 scheduler arg 'stretch=maybe'"},
        {LTX2_SCHEDULER, "max_shift=nan", "ignoring invalid ltx2 scheduler arg 'max_shift=nan'"},
        {LTX2_SCHEDULER, "terminal=0.1x", "ignoring invalid ltx2 scheduler arg 'terminal=0.1x'"},
        {LOGIT_NORMAL_SCHEDULER, "mu=x", "ignoring invalid logit-normal scheduler arg 'mu=x'"},
        {LOGIT_NORMAL_SCHEDULER, "resolution_aware=2",
         "ignoring invalid logit-normal scheduler arg 'resolution_aware=2'"},
        {LOGIT_NORMAL_SCHEDULER, "mean=3", nullptr},  // the key is "mu"
        {LOGIT_NORMAL_SCHEDULER, "logsnr_max=nan", "ignoring invalid logit-normal scheduler arg 'logsnr_max=nan'"},
        {LOGIT_NORMAL_SCHEDULER, "mu=inf", "ignoring invalid logit-normal scheduler arg 'mu=inf'"},
        {FLUX_SCHEDULER, "max_shift=", "ignoring invalid flux scheduler arg 'max_shift='"},
        {FLUX_SCHEDULER, "shift_terminal=0.5", nullptr},  // not a key of the text
        {LLADA_IMAGE_SCHEDULER, "uniform=sometimes", "ignoring invalid llada_image scheduler arg 'uniform=sometimes'"},
        {FLUX2_SCHEDULER, "anything=1", nullptr},
    };
    for (const Case& c : cases) {
        // Computed before the capture begins, so that the warning counts below cover only the run
        // with arguments.
        const std::vector<float> defaults = schedule("flow", c.scheduler, 8, nullptr, 2048);
        LogCapture log;
        const std::vector<float> got = schedule("flow", c.scheduler, 8, c.args, 2048);
        EXPECT_EQ(got, defaults) << c.args;
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, c.warning)) << c.args;
            EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 1u) << c.args;
        } else {
            EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 0u) << c.args;
        }
    }
    // A later item overrides an earlier one; ',' and ';' both separate.
    EXPECT_EQ(schedule("flow", LLADA_IMAGE_SCHEDULER, 4, "uniform=false; uniform=yes"),
              (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f}));
}

// Infinite log-SNR limits are the limits of large ones: no clamp at that end (sigma 1 at the start).
TEST(SchedulerArgs, LogitNormalTakesInfiniteLogSnrLimits) {
    LogCapture log;
    const std::vector<float> open =
        schedule("flow", LOGIT_NORMAL_SCHEDULER, 10, "logsnr_min=-inf, logsnr_max=inf", 1024);
    EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 0u);
    // At a log-SNR of 1000 either way, the sigma formula already rounds to 0 or 1 in float, so the
    // finite and infinite limits must give identical lists.
    EXPECT_EQ(open, schedule("flow", LOGIT_NORMAL_SCHEDULER, 10, "logsnr_min=-1000, logsnr_max=1000", 1024));
    EXPECT_EQ(open.front(), 1.0f);
    EXPECT_LT(schedule("flow", LOGIT_NORMAL_SCHEDULER, 10, nullptr, 1024).front(), 1.0f);  // clamped by default
    EXPECT_LT(open[9], 0.5f);  // logsnr_min=0 would clamp it to 0.5
    EXPECT_EQ(schedule("flow", LOGIT_NORMAL_SCHEDULER, 10, "logsnr_min=0", 1024)[9], 0.5f);
}

// A denoiser whose smallest sigma is 0 (Ming-Image) gets the exponential range down to 1e-6, as
// karras and kl_optimal do, instead of log(0) in every entry.
TEST(Schedules, ExponentialWithAZeroMinimumSigma) {
    const std::vector<float> got = schedule("ming", EXPONENTIAL_SCHEDULER, 5);
    std::vector<double> want;
    for (int i = 0; i < 5; ++i)
        want.push_back(std::exp(std::log(1e-6) * i / 4.0));  // sigma_max 1 down to 1e-6, log-linear
    want.push_back(0.0);
    // The absolute tolerance is 0 because even a small one would hide an error in the 1e-6 entry.
    expect_close_lists(got, want, 1e-5, 0.0, "exponential on ming");
    for (const char* d : {"ming", "sensenova", "minit2i"}) {
        for (scheduler_t s : {EXPONENTIAL_SCHEDULER, KARRAS_SCHEDULER, KL_OPTIMAL_SCHEDULER}) {
            // isfinite rejects NaN as well as infinity; the logarithm of a zero minimum could lead
            // to either.
            for (float v : schedule(d, s, 8))
                EXPECT_TRUE(std::isfinite(v)) << d << " " << tavrin_scheduler_name(s);
        }
    }
}

// Gives every text to every scheduler, whether or not it knows the key. The texts include bare
// separators, bytes that aren't valid UTF-8, a number too large for a double and extreme but
// parseable values. Only exceptions and NaN fail the test; the resulting sigmas aren't compared
// with a reference.
TEST(SchedulerArgs, HostileTextNeverThrowsNorBreaksTheSchedule) {
    // Must outlive the texts array, which holds only a pointer into this string.
    const std::string long_text(100000, ',');
    const char* texts[] = {"",         ";;;",           "=",
                           "alpha==1", "alpha=1e400",   "\xff\xfe=\x01",
                           "std=0",    "alpha=1e-30",   "beta=1e30",
                           "mu=1e30",  "terminal=-5",   "max_shift=80",
                           "std=-3",   "logsnr_min=50", long_text.c_str()};
    for (int s = 0; s < SCHEDULER_COUNT; ++s) {
        for (const char* text : texts) {
            std::vector<float> sigmas;
            EXPECT_NO_THROW(sigmas = schedule("flow", static_cast<scheduler_t>(s), 12, text, 4096));
            for (float v : sigmas) {
                EXPECT_FALSE(std::isnan(v))
                    << tavrin_scheduler_name(static_cast<scheduler_t>(s)) << " '" << text << "'";
            }
        }
    }
}

TEST(SchedulerNumerics, QuantilesAgreeWithScipy) {
    const nlohmann::json fixture = load_runtime_fixture("schedules.json");
    for (const auto& c : fixture["normal_quantile"]) {
        const double p = c[0].get<double>();
        const double want = c[1].get<double>();
        // The factor 1 + |want| acts as an absolute tolerance near 0 and a relative one in the
        // tails: a quantile of -6 is allowed 7e-8.
        EXPECT_NEAR(normal_quantile(p), want, 1e-8 * (1.0 + std::fabs(want))) << p;
    }
    EXPECT_EQ(normal_quantile(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(normal_quantile(1.0), std::numeric_limits<double>::infinity());
    for (const auto& c : fixture["beta_ppf"]) {
        const double p = c[0].get<double>(), a = c[1].get<double>(), b = c[2].get<double>();
        EXPECT_NEAR(beta_ppf(p, a, b), c[3].get<double>(), 1e-6) << p << " " << a << " " << b;
    }
    // Extreme shapes stay inside (0, 1) instead of turning into NaN.
    for (double a : {1e-30, 1e30}) {
        const double x = beta_ppf(0.3, a, 0.6);
        EXPECT_TRUE(x > 0.0 && x < 1.0) << a;
    }
}

TEST(SchedulerNumerics, InterpolationHelpers) {
    LogCapture log;
    // Two positions but one value: the mismatch is logged and the result is one 0 for each
    // requested point, not an empty list.
    EXPECT_EQ(linear_interp({0.5f}, {0.0f, 1.0f}, {1.0}), (std::vector<double>{0.0}));
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "Linear Interpolation Failed: length mismatch"));
    // Ends clamp; interior points interpolate.
    EXPECT_EQ(linear_interp({-1.0f, 0.25f, 2.0f}, {0.0f, 1.0f}, {2.0, 6.0}), (std::vector<double>{2.0, 3.0, 6.0}));
    // Stretching a geometric list keeps it geometric.
    const std::vector<float> g = log_linear_interpolation({8.0f, 4.0f, 2.0f, 1.0f}, 7);
    ASSERT_EQ(g.size(), 7u);
    for (size_t i = 0; i < g.size(); ++i) {
        EXPECT_NEAR(g[i], std::pow(2.0, 3.0 - 0.5 * static_cast<double>(i)), 1e-5);
    }
    // A single requested entry takes the last value of the list, not the first.
    EXPECT_EQ(log_linear_interpolation({5.0f, 1.0f}, 1), (std::vector<float>{1.0f}));
}

// Name lookup is exact: no case folding and no trimming, and null is accepted as an unknown name.
// "normal" is a second name for the discrete scheduler.
TEST(SchedulerNames, TablesAndParsers) {
    EXPECT_EQ(str_to_scheduler("normal"), DISCRETE_SCHEDULER);
    EXPECT_EQ(str_to_scheduler("discrete"), DISCRETE_SCHEDULER);
    EXPECT_EQ(str_to_scheduler("Karras"), SCHEDULER_COUNT);
    EXPECT_EQ(str_to_scheduler(" karras"), SCHEDULER_COUNT);
    EXPECT_EQ(str_to_scheduler(nullptr), SCHEDULER_COUNT);
    EXPECT_STREQ(tavrin_scheduler_name(SCHEDULER_COUNT), "NONE");
    EXPECT_STREQ(tavrin_scheduler_name(LLADA_IMAGE_SCHEDULER), "llada_image");
    // A round trip over the whole enum catches a name table whose order differs from scheduler_t,
    // or two schedulers that share a name.
    for (int v = 0; v < SCHEDULER_COUNT; ++v) {
        EXPECT_EQ(str_to_scheduler(scheduler_to_str[v]), v);
        EXPECT_STREQ(tavrin_scheduler_name(static_cast<scheduler_t>(v)), scheduler_to_str[v]);
    }
}
