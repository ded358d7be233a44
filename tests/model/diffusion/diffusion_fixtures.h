// The tiny UNet, MMDiT and Flux-layout networks of tools/fixtures/make_diffusion_fixtures.py: each
// written from its manifest in the single-file or the diffusers layout, loaded through the model
// loader and the weight-name conversion, and the inputs and diffusers' outputs of its cases; the
// agreement measures the network tests share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model/diffusion/network_weights.h"
#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/tensor_records.h"

namespace test {

inline std::string diffusion_fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/diffusion/" + name;
}

// A fixture tensor as a host tensor (ggml order).
inline tavrin::Tensor<float> host_tensor(const FixtureTensor& t) {
    return tavrin::Tensor<float>(tavrin::Shape(t.ne.begin(), t.ne.end()), t.values);
}

// Writes network `net` ("sd1", "sdxl", ...) in `layout` ("single", "single32" or "diffusers") into the folder
// and returns {path, prefix} to hand to the loader. Single files carry their module prefix; a
// diffusers UNet is a folder with "unet/"; a motion adapter and an MMDiT transformer are
// stand-alone files loaded under the prefix the engine gives such a file (motion modules, in either
// layout, come without one).
inline std::pair<std::string, std::string> write_network(const TempFolder& dir, const std::string& net,
                                                         const std::string& layout) {
    const std::string manifest = diffusion_fixture(net + "." + layout + ".manifest.json.gz");
    const bool unet = net == "sd1" || net == "sd2" || net == "sdxl" || net == "svd";
    if (layout == "diffusers" && unet) {
        write_random_model(manifest, dir.path(net + "_diffusers/unet/diffusion_pytorch_model.safetensors"));
        return {dir.path(net + "_diffusers"), ""};
    }
    const std::string file = dir.path(net + "." + layout + ".safetensors");
    write_random_model(manifest, file);
    if (net == "motion") {
        return {file, "model.diffusion_model.motion_module."};  // motion-module files carry no module prefix
    }
    return {file, layout.rfind("single", 0) == 0 || net == "sd1_ip" ? "" : "model.diffusion_model."};
}

// Normalised mean squared error of `got` against `want`, and the largest absolute difference.
struct Agreement {
    double nmse = INFINITY;
    double max_abs = INFINITY;
};

inline Agreement agreement(const std::vector<float>& got, const std::vector<float>& want) {
    Agreement a;
    if (got.size() != want.size() || want.empty()) {
        return a;
    }
    double err = 0, ref = 0, max_abs = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = (double)got[i] - want[i];
        err += d * d;
        ref += (double)want[i] * want[i];
        max_abs = std::max(max_abs, std::fabs(d));
    }
    a.nmse = err / std::max(ref, 1e-30);
    a.max_abs = max_abs;
    return a;
}

// The L2 norm of `got - want` relative to that of `want` (infinite where the sizes differ).
inline double relative_l2(const std::vector<float>& got, const std::vector<float>& want) {
    return std::sqrt(agreement(got, want).nmse);
}

// The CPU backend of the tests, two threads.
inline ggml_backend_t cpu_backend() {
    static ggml_backend_ptr backend([] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 2);
        return b;
    }());
    return backend.get();
}

// A runner that had to refuse what it was built from: not built, `fragment` in its init_error(),
// and the reason logged as an error while `log` was capturing.
template <typename Runner>
void expect_not_built(const Runner& runner, const tavrin_test::LogCapture& log, const std::string& fragment) {
    EXPECT_FALSE(runner.init_ok());
    EXPECT_NE(runner.init_error().find(fragment), std::string::npos) << runner.init_error();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, fragment)) << log.dump();
}

}  // namespace test
