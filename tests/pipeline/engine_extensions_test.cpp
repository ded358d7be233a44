// The generation extensions from the engine's side, on fake networks: which candidates the build
// keeps, conditional and unconditional passes evaluated apart while one is enabled, the condition
// an extension stands in (with the engine's own concat latent), the call order within a step, and
// PuLID's identity reaching the Flux record of every pass of its request only.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/conditioner_test_util.h"
#include "engine_fakes.h"
#include "extension_fakes.h"
#include "extensions/photomaker_extension.h"
#include "extensions/pulid_extension.h"
#include "model/te/photomaker_fixture.h"
#include "pipeline/model_builders.h"

namespace mb = tavrin::model_builders;

namespace {

// Restores the build's extension candidates when the test ends.
struct FactoryGuard {
    explicit FactoryGuard(std::vector<mb::ExtensionFactory> factories)
        : old(mb::set_extension_factories(std::move(factories))) {}
    ~FactoryGuard() { mb::set_extension_factories(old); }
    std::vector<mb::ExtensionFactory> old;
};

}  // namespace

// PhotoMaker and PuLID are the candidates; only the ones that enable themselves stay, in order; a
// failed init fails the build and leaves the list as it was.
TEST(ExtensionBuild, KeepsTheEnabledCandidatesInOrder) {
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    GenerationExtensionInitContext ctx;
    ctx.model_config = &params;
    std::vector<std::shared_ptr<GenerationExtension>> out;
    ASSERT_TRUE(mb::build_extension_runners(ctx, out));
    EXPECT_TRUE(out.empty());  // no PhotoMaker and no PuLID path
    params.pulid_weights_path = "";
    ASSERT_TRUE(mb::build_extension_runners(ctx, out));
    EXPECT_TRUE(out.empty());
    params.pulid_weights_path = "pulid_flux.safetensors";
    ASSERT_TRUE(mb::build_extension_runners(ctx, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->model_component(), COMPONENT_PULID);
    EXPECT_NE(std::dynamic_pointer_cast<PuLIDExtension>(out[0]), nullptr);

    std::vector<std::string> log;
    std::vector<std::shared_ptr<RecordingExtension>> made;
    auto make = [&](const std::string& name, bool enable, bool init_ok) {
        return [&, name, enable, init_ok]() -> std::shared_ptr<GenerationExtension> {
            auto ext = std::make_shared<RecordingExtension>(name, &log);
            ext->enable_on_init = enable;
            ext->init_result = init_ok;
            made.push_back(ext);
            return ext;
        };
    };
    {
        FactoryGuard guard({make("A", true, true), make("B", false, true), make("C", true, true)});
        ASSERT_TRUE(mb::build_extension_runners(ctx, out));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], made[0]);
        EXPECT_EQ(out[1], made[2]);
        EXPECT_EQ(made[0]->init_ctx.model_config, &params);
        EXPECT_EQ(log, (std::vector<std::string>{"A.init", "B.init", "C.init"}));
    }
    {
        log.clear();
        const std::vector<std::shared_ptr<GenerationExtension>> before = out;
        FactoryGuard guard({make("A", true, true), make("B", true, false), make("C", true, true)});
        EXPECT_FALSE(mb::build_extension_runners(ctx, out));
        EXPECT_EQ(out, before);
        EXPECT_EQ(log, (std::vector<std::string>{"A.init", "B.init"}));
    }
}

class ExtensionSampling : public ::testing::Test {
protected:
    void SetUp() override {
        engine.set_version(VERSION_SD1);
        engine.refresh_compvis_denoiser_sigmas();
        runner = std::make_shared<FakeDiffusionRunner>();
        engine.runners().set_diffusion(runner);
        args.runner = runner;
        args.x = tavrin::Tensor<float>({4, 4, 4, 1});
        args.noise = tavrin::Tensor<float>::filled({4, 4, 4, 1}, 1.0f);
        args.cond.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 1.0f);
        args.uncond.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 0.0f);
        args.guidance.txt_cfg = 7.0f;
        args.guidance.img_cfg = 7.0f;
        args.sample_method = EULER_SAMPLE_METHOD;
        args.sigmas = {8.0f, 4.0f, 2.0f, 1.0f, 0.0f};
    }
    std::shared_ptr<RecordingExtension> add(const std::string& name, bool enable) {
        auto ext = std::make_shared<RecordingExtension>(name, &log);
        ext->enable_on_init = enable;
        ext->init({});
        extensions.push_back(ext);
        engine.runners().set_extensions(extensions);
        log.clear();
        return ext;
    }
    TavrinGGML engine;
    std::shared_ptr<FakeDiffusionRunner> runner;
    TavrinGGML::SampleArgs args;
    std::vector<std::string> log;
    std::vector<std::shared_ptr<GenerationExtension>> extensions;
};

// Batched CFG runs one batch of two per step; an enabled extension splits it into two passes, a
// disabled one in the list does not.
TEST_F(ExtensionSampling, AnEnabledExtensionSplitsTheBatchedPasses) {
    add("off", false);
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 4u);
    EXPECT_EQ(runner->calls[0].x_shape, (tavrin::Shape{4, 4, 4, 2}));
    runner->calls.clear();
    add("on", true);
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 8u);
    for (size_t i = 0; i < runner->calls.size(); ++i) {
        EXPECT_EQ(runner->calls[i].x_shape, (tavrin::Shape{4, 4, 4, 1}));
        EXPECT_EQ(runner->calls[i].context_value, i % 2 == 0 ? 1.0f : 0.0f) << i;  // positive first
    }
}

// From the step after the merge step, the second extension stands in its condition for the
// positive passes: its context and pooled vector, the engine's concat latent. Every positive pass
// asks the extensions in order, every network call lets each adjust its inputs.
TEST_F(ExtensionSampling, SubstituteConditionWithTheEnginesConcat) {
    args.cond.c_concat = tavrin::Tensor<float>::filled({4, 4, 5, 1}, 3.0f);
    add("A", true);
    auto b = add("B", true);
    b->substitute.c_crossattn = tavrin::Tensor<float>::filled({8, 2, 1}, 5.0f);
    b->substitute.c_vector = tavrin::Tensor<float>::filled({16}, 2.0f);
    b->substitute.c_concat = tavrin::Tensor<float>::filled({4, 4, 5, 1}, 9.0f);  // never used
    b->substitute_after = 2;
    b->substituting = true;
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 8u);
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        const FakeCall& pos = runner->calls[static_cast<size_t>(2 * (step - 1))];
        const FakeCall& neg = runner->calls[static_cast<size_t>(2 * (step - 1) + 1)];
        EXPECT_EQ(pos.context_value, step > 2 ? 5.0f : 1.0f);
        EXPECT_EQ(pos.has_y, step > 2);
        ASSERT_TRUE(pos.has_concat);
        EXPECT_EQ(pos.concat.values().front(), 3.0f);
        EXPECT_EQ(neg.context_value, 0.0f);
        EXPECT_FALSE(neg.has_concat);
        const std::string s = std::to_string(step);
        const std::vector<std::string> want = {"A.select:" + s, "B.select:" + s, "A.apply:" + s,
                                               "B.apply:" + s,  "A.apply:" + s,  "B.apply:" + s};
        EXPECT_EQ(std::vector<std::string>(log.begin() + 6 * (step - 1), log.begin() + 6 * step), want);
    }
}

// PuLID through the engine: prepare_generation_extensions reads the request's file, every pass of a
// Flux run carries the identity and the weight; the next request without a file carries none.
TEST_F(ExtensionSampling, PuLIDIdentityReachesEveryFluxPassOfItsRequest) {
    tavrin_ctx_params_t params{};
    params.pulid_weights_path = "pulid_flux.safetensors";
    GenerationExtensionInitContext init;
    init.model_config = &params;
    std::shared_ptr<GenerationExtension> pulid = create_pulid_extension();
    ASSERT_TRUE(pulid->init(init));
    engine.runners().set_extensions({pulid});
    engine.set_version(VERSION_FLUX);
    engine.set_denoiser(std::make_shared<DiscreteFlowDenoiser>());
    args.sigmas = {1.0f, 0.5f, 0.0f};
    args.guidance.txt_cfg = 2.0f;

    const std::string file = std::string(TAVRIN_FIXTURE_DIR) + "/extensions/pulid_id_f32.gguf";
    const tavrin_pm_params_t pm{};
    ConditionerParams cp;
    engine.prepare_generation_extensions(pm, tavrin_pulid_params_t{file.c_str(), 0.6f}, cp, 2);
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 4u);  // positive and negative of two steps
    for (const FakeCall& call : runner->calls) {
        EXPECT_NE(call.extra.get<FluxExtra>(), nullptr);
        EXPECT_TRUE(call.pulid_id);
        EXPECT_EQ(call.pulid_weight, 0.6f);
    }
    runner->calls.clear();
    engine.prepare_generation_extensions(pm, tavrin_pulid_params_t{nullptr, 0.6f}, cp, 2);
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 4u);
    for (const FakeCall& call : runner->calls) {
        EXPECT_FALSE(call.pulid_id);
        EXPECT_EQ(call.pulid_weight, 1.0f);
    }
}

// PhotoMaker through the engine, on the conditioner fixtures' reduced SDXL text encoders and the
// reduced ID encoder: prepare rewrites the prompt the engine encodes next; the positive passes of
// the steps after the merge step (50 % of 4 steps: 3 and 4) get the identity condition (its pooled
// vector here), with the engine's concat latent; the negative passes keep theirs.
TEST_F(ExtensionSampling, PhotoMakerIdentityFromTheStepAfterTheMergeStep) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    auto weights = std::make_shared<tavrin::StaticResidencyManager>();
    const std::unique_ptr<te_test::ModelFiles> te = cond_test::open_files(
        {{"clip_l/model.safetensors", "te."}, {"clip_g/model.safetensors", "te.1."}}, VERSION_SDXL);
    auto conditioner = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        cpu.get(), te->catalog, std::map<std::string, std::string>(), VERSION_SDXL, weights, TokenizerConfig(nullptr),
        cond_test::fixture_sizes());
    std::map<std::string, ggml_tensor*> tensors;
    conditioner->get_param_tensors(tensors);
    te_test::place_and_load(*weights, cpu.get(), *te, tensors);
    tavrin::model_builders::CoreRunners core;
    core.conditioner = conditioner;
    core.diffusion = runner;
    engine.runners().set_core(core);

    const std::string dir = std::string(TAVRIN_FIXTURE_DIR) + "/extensions/photomaker";
    te_test::ModelFiles pm_files;
    ASSERT_TRUE(pm_files.add(dir + "/photomaker-v1.bin", "pmid.", VERSION_SDXL));
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    const std::string path = dir + "/photomaker-v1.bin";
    params.photo_maker_path = path.c_str();
    GenerationExtensionInitContext init;
    init.model_config = &params;
    init.tensor_storage_map = &pm_files.catalog;
    init.photomaker_weights_loaded = true;
    init.ensure_backends = [](TavrinBackendModule) { return true; };
    init.get_runtime_backend = [&](TavrinBackendModule) { return cpu.get(); };
    auto photomaker = std::make_shared<PhotoMakerExtension>(photomaker_test::config_of(dir));
    ASSERT_TRUE(photomaker->init(init));
    tensors.clear();
    photomaker->get_param_tensors(tensors);
    photomaker->runner()->set_weight_manager(weights);
    te_test::place_and_load(*weights, cpu.get(), pm_files, tensors);
    engine.runners().set_extensions({photomaker});

    std::vector<uint8_t> pixels(64 * 48 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t)(i * 13 % 256);
    }
    tavrin_image_t images[2] = {{64, 48, 3, pixels.data()}, {48, 64, 3, pixels.data()}};
    const tavrin_pm_params_t pm{images, 2, nullptr, 50.0f};
    ConditionerParams cp;
    cp.text = "a photo of a man img";
    cp.width = 1024;
    cp.height = 1024;
    engine.prepare_generation_extensions(pm, tavrin_pulid_params_t{nullptr, 1.0f}, cp, 4);
    EXPECT_EQ(cp.text, "a photo of a man");
    ASSERT_EQ(photomaker->start_merge_step(), 2);
    args.cond = conditioner->get_learned_condition(2, cp);  // the engine encodes the rewritten prompt
    ASSERT_FALSE(args.cond.empty());
    args.cond.c_concat = tavrin::Tensor<float>::filled({4, 4, 5, 1}, 3.0f);
    args.uncond.c_crossattn = tavrin::Tensor<float>(args.cond.c_crossattn.shape());
    const std::vector<float>& identity = photomaker->id_condition().c_vector.values();
    ASSERT_NE(identity, args.cond.c_vector.values());  // "man man" pools otherwise than "man"
    ASSERT_FALSE(engine.sample(args).empty());
    ASSERT_EQ(runner->calls.size(), 8u);
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        const FakeCall& pos = runner->calls[static_cast<size_t>(2 * (step - 1))];
        const FakeCall& neg = runner->calls[static_cast<size_t>(2 * (step - 1) + 1)];
        EXPECT_EQ(pos.y.values(), step > 2 ? identity : args.cond.c_vector.values());
        ASSERT_TRUE(pos.has_concat);
        EXPECT_EQ(pos.concat.values().front(), 3.0f);
        EXPECT_FALSE(neg.has_concat);
        EXPECT_EQ(neg.context_value, 0.0f);
    }
    // The next request without ID images: no identity at any step.
    runner->calls.clear();
    const tavrin_pm_params_t none{nullptr, 0, nullptr, 50.0f};
    cp.text = "a photo of a man img";
    engine.prepare_generation_extensions(none, tavrin_pulid_params_t{nullptr, 1.0f}, cp, 4);
    EXPECT_EQ(cp.text, "a photo of a man img");
    ASSERT_FALSE(engine.sample(args).empty());
    for (size_t i = 0; i < runner->calls.size(); i += 2) {
        EXPECT_EQ(runner->calls[i].y.values(), args.cond.c_vector.values()) << i;
    }
}
