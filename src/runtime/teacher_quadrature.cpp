/*
 * Integrates a latent along a fine sigma grid while calling the model only at selected grid
 * points, and can dump the trajectory to disk. Request arguments are parsed into a
 * TeacherQuadratureConfig, which build_teacher_plan checks against the grid and turns into one
 * step per node with its source evaluations and weights. The sampler then walks that plan, keeping
 * earlier velocities for as long as later steps may read them. The capture directory is resolved
 * separately from the sampling, and the sampler joins file names to it unchecked, so it must come
 * from resolve_trajectory_capture_dir.
 */
#include "runtime/teacher_quadrature.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "core/base/log.h"
#include "runtime/sampler_methods.h"

namespace tavrin::sampler {

namespace fs = std::filesystem;

// Only the syntax is checked here; ranges and the relation between nodes and grid are left to
// build_teacher_plan, which knows the sigmas.
void read_teacher_quadrature_args(const KeyValueArgs& args, TeacherQuadratureConfig* config, std::string* capture) {
    for (const auto& [key, value] : args) {
        if (key == "tq_nodes") {
            std::vector<int> nodes;
            std::string error;
            if (!parse_teacher_nodes(value, &nodes, &error)) {
                LOG_WARN("ignoring invalid teacher-quadrature extra sample arg '%s=%s': %s", key.c_str(), value.c_str(),
                         error.c_str());
                continue;
            }
            config->nodes = std::move(nodes);
            // Set even when the text held no numbers, so a caller can tell an empty list from an
            // absent argument.
            config->has_nodes = true;
        } else if (key == "tq_capture") {
            *capture = value;
        }
    }
    read_int_arg(args, "tq_prefix", "teacher-quadrature", config->prefix);
    read_int_arg(args, "tq_order", "teacher-quadrature", config->order);
    read_int_arg(args, "tq_start", "teacher-quadrature", config->start);
}

bool parse_teacher_nodes(const std::string& text, std::vector<int>* nodes, std::string* error) {
    std::vector<int> out;
    for (const std::string& piece : split_string(text, ':')) {
        if (piece.empty()) {
            continue;
        }
        size_t used = 0;
        int v = 0;
        try {
            v = std::stoi(piece, &used, 10);
        } catch (const std::exception&) {
            // std::stoi throws both for text without digits and for values outside int; a used
            // count of 0 marks either case as invalid.
            used = 0;
        }
        // Comparing with the full length rejects trailing characters, as in "3x". A negative
        // number such as "-1" does pass here and is refused by build_teacher_plan.
        if (used == 0 || used != piece.size()) {
            *error = "invalid teacher node '" + piece + "'";
            return false;
        }
        out.push_back(v);
    }
    *nodes = std::move(out);
    return true;
}

bool build_teacher_plan(const std::vector<float>& sigmas, const TeacherQuadratureConfig& config,
                        std::vector<TeacherStep>* plan, std::string* error) {
    auto fail = [error](std::string message) {
        *error = std::move(message);
        return false;
    };
    if (sigmas.size() < 2 || sigmas.back() != 0.0f) {
        return fail("teacher grid must end at sigma 0");
    }
    // T counts steps, not sigmas: five sigmas give T = 4 and allow nodes 0 to 3. The final sigma 0
    // is an end point and cannot be a node.
    const int T = static_cast<int>(sigmas.size()) - 1;
    const std::vector<int>& nodes = config.nodes;
    if (nodes.empty() || nodes[0] != 0) {
        return fail("first teacher node must be 0");
    }
    for (size_t e = 1; e < nodes.size(); ++e) {
        if (nodes[e] <= nodes[e - 1] || nodes[e] >= T) {
            return fail("teacher nodes must increase inside the grid");
        }
    }
    const int count = static_cast<int>(nodes.size());
    if (config.prefix < 0 || config.prefix > count) {
        return fail("prefix exceeds node count");
    }
    // Each prefix node must span exactly one grid step, including the last one, whose end is the
    // next node or T. Nodes 0:1:4 with prefix 2 fail because node 1 spans 1..4.
    for (int i = 0; i < config.prefix; ++i) {
        const int next = i + 1 < count ? nodes[static_cast<size_t>(i) + 1] : T;
        if (nodes[static_cast<size_t>(i)] != i || next != i + 1) {
            const std::string p = std::to_string(config.prefix);
            return fail("prefix " + p + " needs teacher nodes 0.." + p + " (step " + std::to_string(i) + " spans " +
                        std::to_string(nodes[static_cast<size_t>(i)]) + ".." + std::to_string(next) + ")");
        }
    }
    if (config.order < 1 || config.order > 4 || config.start < 0) {
        return fail("order must be 1..4, start >= 0");
    }
    // A node at sigma 0 has no velocity; equal source sigmas have no interpolating polynomial.
    for (const int node : nodes) {
        // The negated comparison refuses NaN as well. The sampler divides by this sigma.
        if (!(sigmas[static_cast<size_t>(node)] > 0.0f)) {
            return fail("teacher nodes must lie at positive sigmas");
        }
    }

    // The plan is built in a local vector and moved out at the end, so a failure leaves *plan
    // untouched.
    std::vector<TeacherStep> out(nodes.size());
    for (int e = 0; e < count; ++e) {
        TeacherStep& step = out[static_cast<size_t>(e)];
        step.from = nodes[static_cast<size_t>(e)];
        step.to = e + 1 < count ? nodes[static_cast<size_t>(e) + 1] : T;
        if (e < config.prefix) {
            step.sources = {e};
            step.weights = {sigmas[static_cast<size_t>(step.to)] - sigmas[static_cast<size_t>(step.from)]};
            continue;
        }
        const int lowest = std::max(config.start, 0);
        // Walks back from the current evaluation, so sources run newest first. Evaluation 4 with
        // order 3 and start 1 uses 4, 3, 2; evaluation 2 finds only 2 and 1.
        for (int src = e; src >= lowest && static_cast<int>(step.sources.size()) < config.order; --src) {
            step.sources.push_back(src);
        }
        // Evaluations before `start` find no source in the loop and fall back to their own
        // velocity, a plain Euler step over the whole span.
        if (step.sources.empty()) {
            step.sources = {e};
        }
        std::vector<double> s;
        for (const int src : step.sources) {
            s.push_back(sigmas[static_cast<size_t>(nodes[static_cast<size_t>(src)])]);
        }
        // Only sigmas within one step are compared, since only they meet in the denominators of
        // the basis below.
        for (size_t a = 0; a < s.size(); ++a) {
            for (size_t b = a + 1; b < s.size(); ++b) {
                if (s[a] == s[b]) {
                    return fail("teacher nodes used together must have distinct sigmas");
                }
            }
        }
        // Each source's basis polynomial is evaluated at every grid sigma of the span and
        // multiplied by that step's sigma change. For sigmas 4, 3, 2, 1, 0, a step from index 2 to
        // 4 and sources at sigmas 2 and 3, the weights are -1 - 2 = -3 and 0 + 1 = 1. Their sum,
        // -2, equals the total sigma change, so a constant velocity is integrated exactly.
        for (size_t k = 0; k < s.size(); ++k) {
            double w = 0.0;
            for (int j = step.from; j < step.to; ++j) {
                const double sj = sigmas[static_cast<size_t>(j)];
                double basis = 1.0;
                for (size_t l = 0; l < s.size(); ++l) {
                    if (l != k) {
                        basis *= (sj - s[l]) / (s[k] - s[l]);
                    }
                }
                w += (static_cast<double>(sigmas[static_cast<size_t>(j) + 1]) - sj) * basis;
            }
            step.weights.push_back(static_cast<float>(w));
        }
    }
    *plan = std::move(out);
    return true;
}

namespace {

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& outer, const fs::path& inner) {
    // Compares whole path components, so "/data/run2" is not taken to lie in "/data/run" as a
    // string prefix test would have it.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string resolve_trajectory_capture_dir(const std::string& requested) {
    if (requested.empty()) {
        return {};
    }
    const char* root_env = std::getenv(kTrajectoryDirEnv);
    if (root_env == nullptr || *root_env == '\0') {
        LOG_WARN("ignoring tq_capture '%s': trajectory dumps are off (the server was started without %s)",
                 requested.c_str(), kTrajectoryDirEnv);
        return {};
    }
    const fs::path relative(requested);
    // An absolute name has to be refused before the join, because `root / relative` would discard
    // the root for it.
    bool climbs = relative.is_absolute() || relative.has_root_name();
    for (const fs::path& part : relative) {
        // Any ".." component is refused, even one that stays inside, such as "a/../b".
        climbs = climbs || part == "..";
    }
    // An embedded NUL would cut the path short when it is passed to the system as a C string.
    if (climbs || requested.find('\0') != std::string::npos) {
        LOG_WARN("ignoring tq_capture '%s': it must name a directory inside %s", requested.c_str(), kTrajectoryDirEnv);
        return {};
    }
    std::error_code ec;
    // The root must already exist, as canonical() fails otherwise. Resolving its links too is
    // needed for the component comparison with the resolved target.
    const fs::path root = fs::canonical(root_env, ec);
    if (ec || !fs::is_directory(root, ec)) {
        LOG_WARN("ignoring tq_capture '%s': %s '%s' is not a usable directory", requested.c_str(), kTrajectoryDirEnv,
                 root_env);
        return {};
    }
    const fs::path target = root / relative;
    // Links already on the way are resolved before anything is created, so no directory is made
    // outside the root through one.
    const fs::path planned = fs::weakly_canonical(target, ec);
    if (ec || !is_within(root, planned)) {
        LOG_WARN("ignoring tq_capture '%s': it does not resolve to a directory inside %s", requested.c_str(),
                 kTrajectoryDirEnv);
        return {};
    }
    // The error code is not tested here: if the directory was not made, canonical() on the next
    // line fails and reports it.
    fs::create_directories(planned, ec);
    // Resolves the name again now that it exists and repeats the containment test, as links on the
    // way may differ from those seen before creation.
    const fs::path resolved = fs::canonical(target, ec);
    if (ec || !fs::is_directory(resolved, ec) || !is_within(root, resolved)) {
        LOG_WARN("ignoring tq_capture '%s': it does not resolve to a directory inside %s", requested.c_str(),
                 kTrajectoryDirEnv);
        return {};
    }
    return resolved.string();
}

bool write_raw_f32(const std::string& path, const Tensor<float>& t) {
    // O_NOFOLLOW covers only the last path component; links in the parent directories are still
    // followed. An existing regular file is emptied and overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<float> swapped;
    const float* data = t.data();
    // Only big-endian hosts pay for a swapped copy; elsewhere the tensor's memory is written
    // directly.
    if constexpr (std::endian::native == std::endian::big) {
        swapped.resize(t.values().size());
        for (size_t k = 0; k < swapped.size(); ++k) {
            swapped[k] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(data[k])));
        }
        data = swapped.data();
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t left = t.values().size() * sizeof(float);
    bool ok = true;
    // write() may accept only part of the data, so the loop advances by what was taken. An
    // interrupted call is repeated, while a return of 0 counts as failure so the loop cannot spin
    // forever.
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    // close() stands first so that it runs even after a failed write, and its result counts
    // because some file systems report write errors only there. A partial file stays on disk.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        LOG_ERROR("short write %s", path.c_str());
    }
    return ok;
}

Tensor<float> sample_euler_teacher_quadrature(const DenoiseCallback& denoise, Tensor<float> x,
                                              const std::vector<float>& sigmas, const TeacherQuadratureConfig& config,
                                              const std::string& capture_dir) {
    const size_t T = sigmas.empty() ? 0 : sigmas.size() - 1;
    LOG_INFO("teacher-quadrature Euler: %zu evaluations over %zu teacher steps, prefix %d, order %d, start %d",
             config.nodes.size(), T, config.prefix, config.order, config.start);
    std::vector<TeacherStep> plan;
    std::string error;
    if (!build_teacher_plan(sigmas, config, &plan, &error)) {
        LOG_ERROR("teacher-quadrature Euler: %s", error.c_str());
        return {};
    }
    std::vector<Tensor<float>> velocity(plan.size());
    const int lowest = std::max(config.start, 0);
    for (size_t e = 0; e < plan.size(); ++e) {
        const TeacherStep& step = plan[e];
        const float sigma = sigmas[static_cast<size_t>(step.from)];
        // Evaluations are numbered from 1 for the callback, while the plan and the velocity slots
        // count from 0.
        const tavrin::guidance::GuiderOutput out = denoise(x, sigma, static_cast<int>(e) + 1);
        if (out.denoised.empty()) {
            return {};
        }
        // The loop below reads both tensors through raw pointers using x's element count, so the
        // shapes must match first.
        if (out.denoised.shape() != x.shape()) {
            LOG_ERROR("sampler: the model callback returned shape %s for a latent of shape %s",
                      shape_to_string(out.denoised.shape()).c_str(), shape_to_string(x.shape()).c_str());
            return {};
        }
        Tensor<float> v(x.shape());
        {
            float* o = v.data();
            const float* xp = x.data();
            const float* dp = out.denoised.data();
            for_each_element(x.numel(), [=](int64_t k) { o[k] = (xp[k] - dp[k]) / sigma; });
        }
        // Written before x is updated, so both files describe the same sigma. A node at grid index
        // 12 produces x012.f32 and v012.f32.
        if (!capture_dir.empty()) {
            const std::string x_name = capture_dir + tavrin_format("/x%03d.f32", step.from);
            const std::string v_name = capture_dir + tavrin_format("/v%03d.f32", step.from);
            if (!write_raw_f32(x_name, x) || !write_raw_f32(v_name, v)) {
                return {};
            }
        }
        velocity[e] = std::move(v);
        // sources[k] and weights[k] belong together. The current velocity must already be stored
        // in its slot, since it is normally the first source.
        for (size_t k = 0; k < step.sources.size(); ++k) {
            add_scaled(x, velocity[static_cast<size_t>(step.sources[k])], step.weights[k]);
        }
        // Frees a velocity that later steps cannot reach: after evaluation 4 with order 3, slot 1
        // goes, while evaluation 5 looks back no further than 3.
        const int release = static_cast<int>(e) - config.order;
        if (release >= lowest) {
            velocity[static_cast<size_t>(release)] = Tensor<float>();
        }
    }
    if (!capture_dir.empty() && !write_raw_f32(capture_dir + "/x_final.f32", x)) {
        return {};
    }
    return x;
}

}  // namespace tavrin::sampler
