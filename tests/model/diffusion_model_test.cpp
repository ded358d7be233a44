// The diffusion runner base: one entry for every family, the family record in an open slot that
// any family's own type fills (prepare_call), absent inputs as shared empty tensors; the runners'
// shared checks of a call's latent, timestep and text context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/model.h"

namespace {

// The records of two families that exist only here.
struct TinyExtra {
    float factor = 2.0f;
};
struct OtherExtra {
    int unused = 0;
};

// A family that requires its own record, scales x by the record's factor and reads the optional
// context; its prepare_call takes the factor from the request's distilled guidance.
class TinyDiffusion : public DiffusionModelRunner {
public:
    using DiffusionModelRunner::DiffusionModelRunner;
    std::string get_desc() override { return "tiny"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        const TinyExtra* extra = diffusion_extra<TinyExtra>(params);
        if (!missing_diffusion_inputs(params).empty() || extra == nullptr) {
            return {};
        }
        const float factor = extra->factor;
        const tavrin::Tensor<float>& context = tensor_or_empty(params.context);
        auto result = GGMLRunner::compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(64);
                ggml_tensor* x = make_input_tensor(*params.x);
                context_was_input = make_input_tensor(context) != nullptr;
                ggml_build_forward_expand(gf, ggml_scale(compute_ctx(), x, factor));
                return gf;
            },
            n_threads, false);
        return take_output_tensor(std::move(result), params.x->dim());
    }

    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        if (inputs.guidance == nullptr || inputs.guidance->numel() != 1) {
            return "tiny: no guidance";
        }
        params.extra.emplace<TinyExtra>().factor = inputs.guidance->values().front();
        return {};
    }

    bool context_was_input = false;
};

// A family without a record of its own: the base's prepare_call.
class Recordless : public DiffusionModelRunner {
public:
    using DiffusionModelRunner::DiffusionModelRunner;
    std::string get_desc() override { return "recordless"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    tavrin::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
};

TEST(DiffusionModelRunner, RunsThroughTheCommonEntry) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    TinyDiffusion runner(cpu.get(), "model.diffusion_model.", nullptr);
    const tavrin::Tensor<float> x({2, 1}, {1.0f, -3.0f});
    const tavrin::Tensor<float> t({1}, {999.0f});
    DiffusionParams params;
    params.x = &x;
    params.timesteps = &t;
    params.extra = TinyExtra{};
    ASSERT_NE(params.extra.get<TinyExtra>(), nullptr);
    EXPECT_EQ(params.extra.get<OtherExtra>(), nullptr);

    const tavrin::Tensor<float> out = runner.compute(1, params);
    EXPECT_EQ(out.shape(), (tavrin::Shape{2, 1}));
    EXPECT_EQ(out.values(), (std::vector<float>{2.0f, -6.0f}));
    EXPECT_FALSE(runner.context_was_input) << "an absent context reaches the graph as no input";

    // Another family's record, no record and missing inputs are refusals of that call only.
    params.extra = OtherExtra{};
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.extra = std::monostate{};
    EXPECT_TRUE(params.extra.empty());
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.extra = TinyExtra{};
    params.timesteps = nullptr;
    EXPECT_EQ(missing_diffusion_inputs(params), "no timesteps were given");
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.timesteps = &t;
    EXPECT_EQ(runner.compute(1, params).values(), (std::vector<float>{2.0f, -6.0f}));
}

// prepare_call turns the request's common inputs into the family's record, replacing whatever the
// slot held; a family without one leaves the slot as it is, and a refusal names its reason.
TEST(DiffusionModelRunner, PrepareCallFillsTheFamilysOwnRecord) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    TinyDiffusion runner(cpu.get(), "model.diffusion_model.", nullptr);
    const tavrin::Tensor<float> x({2, 1}, {1.0f, -3.0f});
    const tavrin::Tensor<float> t({1}, {999.0f});
    const tavrin::Tensor<float> guidance({1}, {-0.5f});
    DiffusionParams params;
    params.x = &x;
    params.timesteps = &t;
    params.extra = OtherExtra{};
    DiffusionCallInputs inputs;
    EXPECT_EQ(runner.prepare_call(inputs, params), "tiny: no guidance");
    inputs.guidance = &guidance;
    ASSERT_EQ(runner.prepare_call(inputs, params), "");
    ASSERT_NE(diffusion_extra<TinyExtra>(params), nullptr);
    EXPECT_EQ(diffusion_extra<OtherExtra>(params), nullptr);
    EXPECT_EQ(runner.compute(1, params).values(), (std::vector<float>{-0.5f, 1.5f}));

    Recordless plain(cpu.get(), "model.diffusion_model.", nullptr);
    DiffusionParams untouched;
    EXPECT_EQ(plain.prepare_call(inputs, untouched), "");
    EXPECT_TRUE(untouched.extra.empty());
}

// Each check passes a fitting input with "" and names the first thing a refused one lacks.
TEST(DiffusionInputs, ChecksNameWhatARefusedInputLacks) {
    namespace di = tavrin::diffusion_inputs;
    using T = tavrin::Tensor<float>;
    struct Case {
        const char* what;
        std::string got, want;
    };
    std::vector<int64_t> xe, ce;
    const Case cases[] = {
        {"a latent [8, 6, 4]", di::latent_problem(T({8, 6, 4}), 4, &xe), ""},
        {"no latent", di::latent_problem(T(), 4), "the latent must have 1 to 5 dimensions, not 0"},
        {"six dimensions", di::latent_problem(T({1, 1, 1, 1, 1, 1}), 1),
         "the latent must have 1 to 5 dimensions, not 6"},
        {"a batch of two", di::latent_problem(T({8, 6, 4, 2}), 4),
         "the latent holds a batch of 2; the network takes one latent per call"},
        {"a batch of two in the fifth dimension", di::latent_problem(T({8, 6, 4, 1, 2}), 4),
         "the latent holds a batch of 2; the network takes one latent per call"},
        {"other channels", di::latent_problem(T({8, 6, 3, 1}), 4),
         "the latent [8, 6, 3, 1] does not have the network's 4 channels"},
        {"an image of other channels", di::single_latent_problem({8, 6, 4, 1}, 3, "image"),
         "the image [8, 6, 4, 1] does not have the network's 3 channels"},
        {"an image batch", di::single_latent_problem({8, 6, 3, 3}, 3, "image"),
         "the image holds a batch of 3; the network takes one image per call"},
        {"one timestep", di::timestep_problem(T({1}, {0.5f})), ""},
        {"two timesteps", di::timestep_problem(T({2})), "one timestep per call is required, got 2"},
        {"no timestep", di::timestep_problem(T()), "one timestep per call is required, got 0"},
        {"a context [16, 3]", di::context_problem(T({16, 3}), 16, "", &ce), ""},
        {"no context", di::context_problem(T(), 16), "a text context is required"},
        {"a narrower context", di::context_problem(T({8, 3}), 16, " (4 layers of 4)"),
         "the context [8, 3, 1, 1] does not fit: width 16 (4 layers of 4), at least one token, one item"},
        {"two context items", di::context_problem(T({16, 3, 2}), 16),
         "the context [16, 3, 2, 1] does not fit: width 16, at least one token, one item"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    EXPECT_EQ(xe, (std::vector<int64_t>{8, 6, 4, 1}));
    EXPECT_EQ(ce, (std::vector<int64_t>{16, 3, 1, 1}));
}

}  // namespace
