// The diffusion runner base: one entry for every family, the family record in a variant, absent
// inputs as shared empty tensors.
#include <gtest/gtest.h>

#include "ggml-cpp.h"
#include "model/diffusion/model.h"

namespace {

// A family that requires the UNet record, doubles x and reads the optional context.
class TinyDiffusion : public DiffusionModelRunner {
public:
    using DiffusionModelRunner::DiffusionModelRunner;
    std::string get_desc() override { return "tiny"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        if (!missing_diffusion_inputs(params).empty() || diffusion_extra<UNetExtra>(params) == nullptr) {
            return {};
        }
        const float factor = 2.0f;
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

    bool context_was_input = false;
};

TEST(DiffusionModelRunner, RunsThroughTheCommonEntry) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    TinyDiffusion runner(cpu.get(), "model.diffusion_model.", nullptr);
    const tavrin::Tensor<float> x({2, 1}, {1.0f, -3.0f});
    const tavrin::Tensor<float> t({1}, {999.0f});
    DiffusionParams params;
    params.x = &x;
    params.timesteps = &t;
    params.extra = UNetExtra{};
    EXPECT_EQ(params.extra.index(), 1u);

    const tavrin::Tensor<float> out = runner.compute(1, params);
    EXPECT_EQ(out.shape(), (tavrin::Shape{2, 1}));
    EXPECT_EQ(out.values(), (std::vector<float>{2.0f, -6.0f}));
    EXPECT_FALSE(runner.context_was_input) << "an absent context reaches the graph as no input";

    // Another family's record, no record and missing inputs are refusals of that call only.
    params.extra = FluxExtra{};
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.extra = std::monostate{};
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.extra = UNetExtra{};
    params.timesteps = nullptr;
    EXPECT_EQ(missing_diffusion_inputs(params), "no timesteps were given");
    EXPECT_TRUE(runner.compute(1, params).empty());
    params.timesteps = &t;
    EXPECT_EQ(runner.compute(1, params).values(), (std::vector<float>{2.0f, -6.0f}));
}

}  // namespace
