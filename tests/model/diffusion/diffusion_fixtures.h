// The tiny UNet, MMDiT and Flux-layout networks of tools/fixtures/make_diffusion_fixtures.py: each
// written from its manifest in the single-file or the diffusers layout, loaded through the model
// loader and the weight-name conversion, and the inputs and diffusers' outputs of its cases; the
// agreement measures the network tests share.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

// The inputs of one call of an image network with reference latents as a fixture script wrote
// them: "<case>:x" and "<case>:ref<i>", with the shared "in:t" and "in:context".
struct ImageCall {
    tavrin::Tensor<float> x, t, context;
    std::vector<tavrin::Tensor<float>> refs;
};

inline ImageCall image_call(const FixtureFile& io, const std::string& c) {
    ImageCall k{host_tensor(io.get(c + ":x")), host_tensor(io.get("in:t")), host_tensor(io.get("in:context")), {}};
    for (int i = 0; io.has(c + ":ref" + std::to_string(i)); ++i) {
        k.refs.push_back(host_tensor(io.get(c + ":ref" + std::to_string(i))));
    }
    return k;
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

// A tiny network written from its manifest, read as the engine reads it, and a family's runner on
// it with its weights filled where it was built.
template <typename Runner>
struct LoadedNetwork {
    TempFolder dir;
    NetworkWeights weights;
    std::unique_ptr<Runner> runner;
};

// Builds a family's runner on the catalog with the residency manager of the weights.
template <typename Runner>
using RunnerMaker =
    std::function<std::unique_ptr<Runner>(const TensorStorageMap&, std::shared_ptr<tavrin::StaticResidencyManager>)>;

// Writes "<name>.manifest.json.gz" of the diffusion fixtures as "<name>.safetensors", reads it with
// the names converted for `version`, builds the runner with `make` (by default the runner of the
// catalog on `backend` under `prefix`) and fills its weights on `backend`.
template <typename Runner>
std::unique_ptr<LoadedNetwork<Runner>> load_network(const std::string& name, TavrinVersion version,
                                                    const std::string& prefix, ggml_backend_t backend,
                                                    const RunnerMaker<Runner>& make = nullptr) {
    auto n = std::make_unique<LoadedNetwork<Runner>>();
    const std::string file = n->dir.path(name + ".safetensors");
    write_random_model(diffusion_fixture(name + ".manifest.json.gz"), file);
    EXPECT_TRUE(n->weights.add_source(file, ""));
    n->weights.convert(version);
    n->runner = make ? make(n->weights.catalog(), n->weights.manager)
                     : std::make_unique<Runner>(backend, n->weights.catalog(), prefix, n->weights.manager);
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, prefix, backend);
    }
    return n;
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
