// The skeleton the families on NetworkRunner share, as one table over a family column: a record the
// family cannot build leaves the runner not built with the family's reason, logged once as an
// error naming the family, and every call afterwards is refused with "the network was not built:
// <reason>" before any input is looked at; the runner's configuration is the caller's record. A
// probed record that requires its weights is refused on a catalog that stores none.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/lens.h"
#include "model/diffusion/network_runner.h"
#include "model/diffusion/z_image.h"
#include "model/diffusion/z_image_l2p.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

// What a family's runner showed: its build, its description, the record it kept and how it
// answered a call of well-formed inputs.
struct Outcome {
    bool init_ok = true;
    std::string init_error;
    std::string desc;
    bool kept_record = false;
    std::string call_problem;
};

template <typename Runner, typename Config, typename Check>
Outcome run(const Config& config, Check call) {
    Runner runner(test::cpu_backend(), TensorStorageMap(), kPrefix, config);
    Outcome o;
    o.init_ok = runner.init_ok();
    o.init_error = runner.init_error();
    o.desc = runner.get_desc();
    o.kept_record = runner.config.num_layers == config.num_layers;
    o.call_problem = call(runner);
    return o;
}

TEST(NetworkRunner, AFamilyThatCannotBuildItsRecordRefusesEveryCallWithTheReason) {
    const tavrin::Tensor<float> t({1}, {0.5f});
    const struct Row {
        const char* family;
        const char* fragment;  // the family's own reason
        std::function<Outcome()> make;
    } rows[] = {
        {"lens", "block count 5000",
         [&] {
             tavrin::lens::LensConfig p;
             p.num_layers = 5000;
             const tavrin::Tensor<float> x({4, 4, 128, 1}), ctx({2880 * 4, 3, 1});
             return run<tavrin::lens::LensRunner>(p, [&](auto& r) { return r.check_inputs(x, t, ctx); });
         }},
        {"ernie_image", "block count 1024",
         [&] {
             tavrin::ernie_image::ErnieImageConfig c;
             c.num_layers = 1024;
             const tavrin::Tensor<float> x({4, 4, c.in_channels, 1}), ctx({c.text_in_dim, 3, 1});
             return run<tavrin::ernie_image::ErnieImageRunner>(c, [&](auto& r) { return r.check_inputs(x, t, ctx); });
         }},
        {"z_image", "block counts 1024",
         [&] {
             tavrin::z_image::ZImageConfig c;
             c.num_layers = 1024;
             const tavrin::Tensor<float> x({4, 4, 16, 1}), ctx({c.cap_feat_dim, 3, 1});
             const std::vector<tavrin::Tensor<float>> no_refs;
             return run<tavrin::z_image::ZImageRunner>(c, [&](auto& r) { return r.check_inputs(x, t, ctx, no_refs); });
         }},
        {"z_image_l2p", "block counts 1024",
         [&] {
             tavrin::z_image::ZImageConfig c;
             c.num_layers = 1024;
             const tavrin::Tensor<float> x({4, 4, 16, 1}), ctx({16, 3, 1});
             return run<tavrin::z_image_l2p::ZImageL2PRunner>(c, [&](auto& r) { return r.check_inputs(x, t, ctx); });
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family);
        tavrin_test::LogCapture log;
        const Outcome o = row.make();
        EXPECT_FALSE(o.init_ok);
        ASSERT_FALSE(o.init_error.empty());
        EXPECT_NE(o.init_error.find(row.fragment), std::string::npos) << o.init_error;
        EXPECT_TRUE(o.kept_record);
        EXPECT_EQ(o.call_problem, "the network was not built: " + o.init_error);
        const std::string logged = o.desc + ": cannot build the network: " + o.init_error;
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, logged)) << log.dump();
        EXPECT_EQ(log.count(TAVRIN_LOG_ERROR), 1u) << log.dump();
    }
}

// The smallest family on the base: one linear layer whose probe finds nothing wrong in any catalog,
// so that whether its weights are required is the only thing that decides its build.
struct TinyConfig {
    int64_t width = 4;
};

class TinyNetwork : public GGMLBlock {
public:
    explicit TinyNetwork(const TinyConfig& c) { blocks["proj"] = std::make_shared<Linear>(c.width, c.width); }
};

TinyConfig probe_tiny_config(const TensorStorageMap&, const std::string&, std::string* error) {
    error->clear();
    return {};
}

class TinyRunner : public tavrin::NetworkRunner<TinyConfig, TinyNetwork> {
public:
    TinyRunner(const TensorStorageMap& catalog, bool weights_required)
        : NetworkRunner(test::cpu_backend(), kPrefix, probed_by(probe_tiny_config, catalog, kPrefix, weights_required),
                        nullptr) {
        build_network(catalog, kPrefix, [](const TinyConfig&) { return std::string(); });
    }
    std::string get_desc() override { return "tiny"; }
    tavrin::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
};

TensorStorageMap tiny_weights(int64_t rows) {
    TensorStorageMap catalog;
    for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
             {kPrefix + ".proj.weight", {4, rows}}, {kPrefix + ".proj.bias", {rows}}}) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = (int)ne.size();
        std::copy(ne.begin(), ne.end(), ts.ne);
        catalog[name] = ts;
    }
    return catalog;
}

TEST(NetworkRunner, AProbedRecordThatRequiresItsWeightsRefusesACatalogStoringNone) {
    const struct Row {
        const char* what;
        TensorStorageMap catalog;
        bool weights_required;
        const char* refusal;  // "" = built
    } rows[] = {
        {"weights required, none stored", {}, true, "proj.weight"},
        {"weights not required, none stored", {}, false, ""},
        {"weights required and stored", tiny_weights(4), true, ""},
        {"weights not required, misshapen ones stored", tiny_weights(5), false, "proj"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tavrin_test::LogCapture log;
        TinyRunner runner(row.catalog, row.weights_required);
        EXPECT_EQ(runner.init_ok(), std::string(row.refusal).empty()) << runner.init_error();
        EXPECT_NE(runner.init_error().find(row.refusal), std::string::npos) << runner.init_error();
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        EXPECT_EQ(params.empty(), !runner.init_ok());
    }
}

}  // namespace
