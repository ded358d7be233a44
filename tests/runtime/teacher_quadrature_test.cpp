// Teacher-quadrature Euler: exact on velocities that are polynomials of low degree in sigma,
// plain Euler over the whole grid with every node, plan validation, and trajectory dumps that
// stay inside the operator's directory.
#include "runtime/teacher_quadrature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixture_json.h"
#include "gaussian_problem.h"
#include "runtime/rng.h"
#include "runtime/sampler.h"

namespace fs = std::filesystem;
using tavrin::sampler::TeacherQuadratureConfig;

namespace {

// A model whose velocity (x - den) / sigma is p(sigma) whatever x is.
DenoiseCallback polynomial_velocity(std::vector<double> coeffs, std::vector<float>* sigmas_seen = nullptr) {
    return [coeffs, sigmas_seen](const tavrin::Tensor<float>& x, float sigma, int) {
        double p = 0.0;
        for (size_t k = coeffs.size(); k-- > 0;) {
            p = p * sigma + coeffs[k];
        }
        if (sigmas_seen != nullptr) {
            sigmas_seen->push_back(sigma);
        }
        tavrin::guidance::GuiderOutput out;
        out.denoised = x;
        for (float& v : out.denoised.values()) {
            v = static_cast<float>(v - sigma * p);
        }
        return out;
    };
}

std::vector<float> read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    for (size_t k = 0; k < out.size(); ++k) {
        const auto* b = reinterpret_cast<const unsigned char*>(&bytes[4 * k]);
        const uint32_t bits = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        out[k] = float_from_bits(bits);
    }
    return out;
}

// A fresh directory for the trajectory root, set in the environment for the test's scope.
class TrajectoryRoot {
public:
    TrajectoryRoot() { setenv(tavrin::sampler::kTrajectoryDirEnv, dir_.path().c_str(), 1); }
    ~TrajectoryRoot() { unsetenv(tavrin::sampler::kTrajectoryDirEnv); }
    const fs::path& path() const { return dir_.path(); }

private:
    tavrin_test::TempDir dir_{"tq"};
};

tavrin::Tensor<float> run_euler(const DenoiseCallback& denoise, const std::vector<float>& sigmas, const char* args,
                                tavrin::Tensor<float> x = tavrin::Tensor<float>({2}, {1.0f, -1.0f})) {
    return run_sample_method(EULER_SAMPLE_METHOD, denoise, std::move(x), sigmas, nullptr, false, args, 0.0f, nullptr);
}

}  // namespace

TEST(TeacherQuadrature, ParsesNodes) {
    std::vector<int> nodes;
    std::string error;
    EXPECT_TRUE(tavrin::sampler::parse_teacher_nodes("0:2::4:", &nodes, &error));
    EXPECT_EQ(nodes, (std::vector<int>{0, 2, 4}));
    EXPECT_TRUE(tavrin::sampler::parse_teacher_nodes("", &nodes, &error));
    EXPECT_TRUE(nodes.empty());
    for (const char* bad : {"0:2x", "0:+", "0:99999999999", "a"}) {
        EXPECT_FALSE(tavrin::sampler::parse_teacher_nodes(bad, &nodes, &error)) << bad;
        EXPECT_EQ(error.rfind("invalid teacher node '", 0), 0u) << error;
    }
}

TEST(TeacherQuadrature, PlanRules) {
    const std::vector<float> grid = {8, 7, 6, 5, 4, 3, 2, 1, 0};  // T = 8
    struct Case {
        std::vector<float> sigmas;
        std::vector<int> nodes;
        int prefix;
        int order;
        int start;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{8, 4, 0.001f}, {0}, 0, 3, 1, "teacher grid must end at sigma 0"},
        {{0}, {0}, 0, 3, 1, "teacher grid must end at sigma 0"},
        {grid, {1, 3}, 0, 3, 1, "first teacher node must be 0"},
        {grid, {}, 0, 3, 1, "first teacher node must be 0"},
        {grid, {0, 3, 3}, 0, 3, 1, "teacher nodes must increase inside the grid"},
        {grid, {0, 8}, 0, 3, 1, "teacher nodes must increase inside the grid"},
        {grid, {0, 2}, 3, 3, 1, "prefix exceeds node count"},
        {grid, {0, 2, 5}, 2, 3, 1, "prefix 2 needs teacher nodes 0..2 (step 0 spans 0..2)"},
        {grid, {0, 1, 5}, 2, 3, 1, "prefix 2 needs teacher nodes 0..2 (step 1 spans 1..5)"},
        {grid, {0, 2}, 0, 0, 1, "order must be 1..4, start >= 0"},
        {grid, {0, 2}, 0, 5, 1, "order must be 1..4, start >= 0"},
        {grid, {0, 2}, 0, 3, -1, "order must be 1..4, start >= 0"},
        {{8, 0, 0}, {0, 1}, 0, 3, 1, "teacher nodes must lie at positive sigmas"},
        {{8, 8, 4, 0}, {0, 1}, 0, 3, 0, "teacher nodes used together must have distinct sigmas"},
    };
    for (const Case& c : cases) {
        TeacherQuadratureConfig config;
        config.nodes = c.nodes;
        config.prefix = c.prefix;
        config.order = c.order;
        config.start = c.start;
        std::vector<tavrin::sampler::TeacherStep> plan;
        std::string error;
        EXPECT_FALSE(tavrin::sampler::build_teacher_plan(c.sigmas, config, &plan, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // A plan error fails the run with the message, without an exception.
    LogCapture log;
    EXPECT_TRUE(run_euler(polynomial_velocity({1.0}), grid, "tq_nodes=1:3").empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "teacher-quadrature Euler: first teacher node must be 0"));
}

// The weights integrate the source nodes' interpolating polynomial over the teacher steps by the
// left-point rule, so once order nodes are available (the prefix covers the first steps with
// plain Euler steps of the grid) a velocity that is a polynomial of degree < order in sigma gives
// exactly Euler over the whole grid, with far fewer model calls.
TEST(TeacherQuadrature, ExactForPolynomialVelocities) {
    const std::vector<float> grid = polynomial_schedule(24, 6.0, 2.0);
    const std::vector<double> quadratic = {0.3, -0.7, 0.11};
    int full_calls = 0;
    const tavrin::Tensor<float> teacher = run_euler(
        [&](const tavrin::Tensor<float>& x, float s, int step) {
            ++full_calls;
            return polynomial_velocity(quadratic)(x, s, step);
        },
        grid, "");
    std::vector<float> seen;
    const tavrin::Tensor<float> quadrature =
        run_euler(polynomial_velocity(quadratic, &seen), grid, "tq_nodes=0:1:2:6:11:17, tq_prefix=2, tq_start=0");
    ASSERT_EQ(quadrature.numel(), 2);
    EXPECT_EQ(full_calls, 24);
    EXPECT_EQ(seen, (std::vector<float>{grid[0], grid[1], grid[2], grid[6], grid[11], grid[17]}));
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(quadrature.values()[k], teacher.values()[k], 2e-5f);
    }
    // Order 2 cannot follow a quadratic exactly: the difference shows the weights matter.
    const tavrin::Tensor<float> linear =
        run_euler(polynomial_velocity(quadratic), grid, "tq_nodes=0:1:2:6:11:17, tq_prefix=2, tq_order=2, tq_start=0");
    EXPECT_GT(std::abs(linear.values()[0] - teacher.values()[0]), 1e-3f);

    // The default start 1 keeps the first node's velocity out of later nodes.
    std::vector<tavrin::sampler::TeacherStep> plan;
    std::string error;
    TeacherQuadratureConfig config;
    config.nodes = {0, 2, 4, 6};
    ASSERT_TRUE(tavrin::sampler::build_teacher_plan(grid, config, &plan, &error)) << error;
    for (const auto& step : plan) {
        for (size_t k = 0; k < step.sources.size(); ++k) {
            EXPECT_TRUE(step.sources[k] >= 1 || &step == &plan[0]);
        }
    }
    EXPECT_EQ(plan[3].sources, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(plan[3].to, 24);
}

TEST(TeacherQuadrature, CaptureWritesTheTrajectoryInsideTheOperatorDirectory) {
    TrajectoryRoot root;
    GaussianProblem problem;
    problem.s = 0.5;
    const std::vector<float> grid = {4.0f, 2.0f, 2.0f, 1.0f, 0.0f};  // a repeated level
    const tavrin::Tensor<float> x({3}, {1.0f, -2.0f, 0.25f});
    std::vector<int> steps;
    const auto captured = run_euler(problem.callback(nullptr, &steps), grid, "tq_capture=run1", x);
    const auto plain = run_euler(problem.callback(), grid, "", x);
    ASSERT_EQ(captured.numel(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(captured.values()[k], plain.values()[k], 1e-6f);
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));  // the repeated level is evaluated too
    const fs::path dir = root.path() / "run1";
    EXPECT_EQ(read_raw(dir / "x000.f32"), x.values());
    for (const char* name : {"x001.f32", "v001.f32", "x002.f32", "v002.f32", "x003.f32", "v003.f32"}) {
        EXPECT_EQ(fs::file_size(dir / name), 12u) << name;
    }
    const std::vector<float> v0 = read_raw(dir / "v000.f32");
    const float f = static_cast<float>(problem.denoise_factor(4.0));
    EXPECT_NEAR(v0[1], (x.values()[1] - f * x.values()[1]) / 4.0f, 1e-6f);
    EXPECT_EQ(read_raw(dir / "x_final.f32"), captured.values());

    // Node indices keep at least three digits: 7 -> "007", 1234 -> "1234".
    const std::vector<float> long_grid = polynomial_schedule(1300, 5.0, 1.0);
    ASSERT_FALSE(run_euler(problem.callback(), long_grid, "tq_nodes=0:7:1234; tq_capture=deep/er").empty());
    EXPECT_TRUE(fs::exists(root.path() / "deep/er/x007.f32"));
    EXPECT_TRUE(fs::exists(root.path() / "deep/er/v1234.f32"));
}

TEST(TeacherQuadrature, CaptureRefusedOutsideTheOperatorDirectory) {
    GaussianProblem problem;
    const std::vector<float> grid = {4.0f, 2.0f, 1.0f, 0.0f};
    const auto plain = run_euler(problem.callback(), grid, "");
    {
        // Without the operator's setting nothing is written, wherever the request points.
        unsetenv(tavrin::sampler::kTrajectoryDirEnv);
        LogCapture log;
        const auto out = run_euler(problem.callback(), grid, "tq_capture=/tmp");
        EXPECT_EQ(out.values(), plain.values());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "trajectory dumps are off"));
    }
    TrajectoryRoot root;
    const fs::path outside = fs::path(root.path().string() + "_outside");
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, root.path() / "link");
    for (const std::string& bad : {std::string("../x"), std::string("a/../../x"), outside.string(), std::string("link"),
                                   std::string("link/sub")}) {
        LogCapture log;
        const auto out = run_euler(problem.callback(), grid, ("tq_capture=" + bad).c_str());
        EXPECT_EQ(out.values(), plain.values()) << bad;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "ignoring tq_capture")) << bad;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // A link planted where a dump file goes is not followed: the run fails instead.
    fs::create_directory(root.path() / "trap");
    fs::create_symlink(outside / "stolen", root.path() / "trap" / "x000.f32");
    LogCapture log;
    EXPECT_TRUE(run_euler(problem.callback(), grid, "tq_capture=trap").empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot write"));
    EXPECT_FALSE(fs::exists(outside / "stolen"));
    fs::remove_all(outside);
}
