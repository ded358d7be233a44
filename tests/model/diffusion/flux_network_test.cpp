// The whole Flux-layout network against diffusers on tiny random networks (width 256 = 2 heads of
// 128, context 64, two double and two single blocks) written from the manifests of
// tools/fixtures/make_diffusion_fixtures.py in the original single-file layout and the diffusers
// layout, read through the model loader and the weight-name conversion: FluxTransformer2DModel
// (a 65 x 64 latent, two references, skip layers, the Fill, Control and Flex.2 widths),
// Flux2Transformer2DModel (Flux.2 and klein), OvisImageTransformer2DModel and
// LongCatImageTransformer2DModel; PuLID on a 4/8-block network against a torch module; the
// graph-cut marks; and the inputs and checkpoints refused with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "model/common/rope.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/flux.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

const std::string kPrefix = "model.diffusion_model";

TavrinVersion version_of(const std::string& net) {
    static const std::map<std::string, TavrinVersion> versions = {
        {"flux", VERSION_FLUX},       {"flux_fill", VERSION_FLUX_FILL},   {"flux_control", VERSION_FLUX_CONTROL},
        {"flex2", VERSION_FLEX_2},    {"flux2", VERSION_FLUX2},           {"klein", VERSION_FLUX2_KLEIN},
        {"ovis", VERSION_OVIS_IMAGE}, {"longcat", VERSION_LONGCAT_IMAGE}, {"flux_pulid", VERSION_FLUX},
        {"sefi", VERSION_SEFI_IMAGE},
    };
    return versions.at(net);
}

struct LoadedFlux {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::flux::FluxRunner> runner;
};

// `net` in `layout` as the engine reads it (its own version unless one is given); the runner's
// weights are filled when it accepts the checkpoint.
std::unique_ptr<LoadedFlux> load(const std::string& net, const std::string& layout, ggml_backend_t backend,
                                 TavrinVersion version = VERSION_COUNT) {
    auto n = std::make_unique<LoadedFlux>();
    auto files = test::write_network(n->dir, net, layout);
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    version = version == VERSION_COUNT ? version_of(net) : version;
    n->weights.convert(version);
    n->runner =
        std::make_unique<tavrin::flux::FluxRunner>(backend, n->weights.catalog(), kPrefix, version, n->weights.manager);
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, backend);
    }
    return n;
}

LoadedFlux& network(const std::string& net, const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedFlux>> cache;
    auto& slot = cache[net + "." + layout];
    if (!slot) {
        slot = load(net, layout, test::cpu_backend());
        EXPECT_TRUE(slot->runner->init_ok()) << slot->runner->init_error();
    }
    return *slot;
}

// The inputs of one fixture case as the engine hands them to the runner.
struct Call {
    tavrin::Tensor<float> x, t, context, y, guidance, c_concat, pulid_id;
    std::vector<tavrin::Tensor<float>> refs;
    std::vector<int> skip;
    float pulid_weight = 1.0f;

    Call(const FixtureFile& io, const std::string& c) {
        auto get = [&](const std::string& name, tavrin::Tensor<float>& out) {
            if (io.has(c + ":" + name)) {
                out = host_tensor(io.get(c + ":" + name));
            }
        };
        get("x", x);
        get("t", t);
        get("context", context);
        get("y", y);
        get("guidance", guidance);
        get("c_concat", c_concat);
        get("pulid_id", pulid_id);
        for (int i = 0; io.has(c + ":ref" + std::to_string(i)); ++i) {
            refs.push_back(host_tensor(io.get(c + ":ref" + std::to_string(i))));
        }
        if (io.has(c + ":skip_layers")) {
            for (float v : io.get(c + ":skip_layers").values) {
                skip.push_back((int)v);
            }
        }
        if (io.has(c + ":pulid_weight")) {
            pulid_weight = io.get(c + ":pulid_weight").values.at(0);
        }
    }

    tavrin::Tensor<float> run(tavrin::flux::FluxRunner& runner, bool with_pulid = true) const {
        FluxExtra extra;
        extra.guidance = guidance.empty() ? nullptr : &guidance;
        extra.skip_layers = skip.empty() ? nullptr : &skip;
        extra.pulid_id_embedding = with_pulid && !pulid_id.empty() ? &pulid_id : nullptr;
        extra.pulid_weight = pulid_weight;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.y = y.empty() ? nullptr : &y;
        p.c_concat = c_concat.empty() ? nullptr : &c_concat;
        p.ref_latents = &refs;
        p.ref_latents_enabled = !refs.empty();
        p.ref_index_mode = tavrin::rope::RefIndexMode::FIXED;
        p.extra = extra;
        return runner.compute(2, p);
    }
};

size_t warnings_with(const tavrin_test::LogCapture& log, const std::string& fragment) {
    size_t n = 0;
    for (const std::string& m : log.messages(TAVRIN_LOG_WARN)) {
        n += m.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

test::Agreement against(const tavrin::Tensor<float>& out, const test::FixtureTensor& want) {
    EXPECT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
    return test::agreement(out.values(), want.values);
}

// ---------------------------------------------------------------------------------------------
// One denoising call against diffusers

TEST(FluxNetwork, MatchesDiffusersInEveryForm) {
    struct Case {
        const char* net;
        const char* layout;  // single: original names; diffusers: save_pretrained names
        const char* c;
        bool f16;  // the file stores F16 weights (else F32)
    } cases[] = {
        // A 65 x 64 latent padded to 66 x 64 and cropped back; F16 single file, F32 folder.
        {"flux", "single", "crop", true},
        {"flux", "diffusers", "crop", false},
        // Two references appended as tokens and dropped after the blocks (Kontext).
        {"flux", "single", "kontext", true},
        {"flux", "diffusers", "kontext", false},
        // Skip layers {0, D}: double block 0 and single block 0.
        {"flux", "single", "skip", true},
        {"flux", "diffusers", "skip", false},
        // Conditioning channels joined to every token: 384, 128 and 196 wide.
        {"flux_fill", "single", "plain", true},
        {"flux_fill", "diffusers", "plain", false},
        {"flux_control", "single", "plain", true},
        {"flux_control", "diffusers", "plain", false},
        {"flex2", "single", "plain", false},
        {"flex2", "diffusers", "plain", true},
        // Shared modulation, SwiGLU, no biases, four rotary axes; klein without guidance.
        {"flux2", "single", "plain", false},
        {"flux2", "single", "refs", false},
        {"klein", "single", "plain", true},
        {"klein", "single", "refs", true},
        // The Flux.2 folder: shared modulation, fused single-block projection, "ff.linear_in".
        {"flux2", "diffusers", "plain", false},
        {"flux2", "diffusers", "refs", false},
        {"klein", "diffusers", "plain", true},
        // The text RMS norm and YakMLPs; the folder's (value, gate) MLP inputs split on load.
        {"ovis", "single", "plain", true},
        {"ovis", "diffusers", "plain", false},
        // Sequential text positions, no pooled vector.
        {"longcat", "single", "plain", true},
        {"longcat", "diffusers", "plain", false},
        // SeFi's dual timestep embedder on a Flux.2 trunk: semantic 0.75 and texture 0.5, and equal
        // timesteps (two different halves all the same).
        {"sefi", "single", "plain", true},
        {"sefi", "single", "equal", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.net) + " " + k.layout + " " + k.c);
        LoadedFlux& n = network(k.net, k.layout);
        ASSERT_TRUE(n.runner->init_ok());
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        const Call call(io, k.c);
        const tavrin::Tensor<float> out = call.run(*n.runner);
        const test::Agreement a = against(out, io.get(std::string(k.layout) + "." + k.c + ":out"));
        // Against float32 diffusers on the same weights. F32 weights agree to about 3e-8 (up to 7e-8
        // where the fixture keeps a large output in half precision); F16 weights take F16
        // activations into their products: up to 2e-6.
        EXPECT_LT(a.nmse, k.f16 ? 1e-5 : 3e-7) << "max abs " << a.max_abs;
    }
}

// Queries and keys rotate in one fused node on the CPU; composed from ggml operations (what other
// backends get) the network's output agrees within 1e-6 of its range on the Flux.2 network (the
// fused node rounds one product fewer per value), and within the diffusers bound on the Flux one,
// whose tiny random weights amplify last-place differences to about 3e-5 of the range.
TEST(FluxNetwork, FusedRopeAgreesWithTheComposition) {
    const struct {
        const char *net, *layout, *c;
        double range_bound;  // 0: none
    } cases[] = {{"flux2", "single", "plain", 1e-6}, {"flux", "diffusers", "crop", 0.0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.net);
        LoadedFlux& n = network(k.net, k.layout);
        const FixtureFile io("model/diffusion/" + std::string(k.net) + ".io.safetensors");
        const Call call(io, k.c);
        const tavrin::Tensor<float> fused = call.run(*n.runner);
        tavrin::rope::set_fused_enabled(false);
        const tavrin::Tensor<float> composed = call.run(*n.runner);
        tavrin::rope::set_fused_enabled(true);
        ASSERT_FALSE(fused.empty());
        ASSERT_EQ(fused.numel(), composed.numel());
        float lo = INFINITY, hi = -INFINITY, worst = 0.0f;
        for (int64_t i = 0; i < fused.numel(); ++i) {
            lo = std::min(lo, fused.data()[i]);
            hi = std::max(hi, fused.data()[i]);
            worst = std::max(worst, std::fabs(fused.data()[i] - composed.data()[i]));
        }
        EXPECT_GT(worst, 0.0f);  // both forms ran
        if (k.range_bound > 0.0) {
            EXPECT_LE(worst, k.range_bound * (hi - lo));
        }
        const test::FixtureTensor want = io.get(std::string(k.layout) + "." + k.c + ":out");
        EXPECT_LT(against(composed, want).nmse, 3e-7);
        EXPECT_LT(against(fused, want).nmse, 3e-7);
    }
}

// ---------------------------------------------------------------------------------------------
// Chroma

// ChromaTransformer2DModel (2 double and 3 single blocks: 35 modulation rows) in `layout`, read
// through the loader and the name conversion as a Flux checkpoint. The file path keeps the
// approximator's published width and depth; this one is 64 -> 128 x 2 and comes in through the
// record. `checked` receives the version path's verdict on the same weights.
std::unique_ptr<LoadedFlux> load_chroma(const std::string& layout, const std::string& model_args,
                                        std::string* checked = nullptr) {
    auto n = std::make_unique<LoadedFlux>();
    auto files = test::write_network(n->dir, "chroma", layout);
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    n->weights.convert(VERSION_FLUX);
    if (checked != nullptr) {
        tavrin::flux::FluxRunner by_version(test::cpu_backend(), n->weights.catalog(), kPrefix, VERSION_FLUX,
                                            n->weights.manager);
        *checked = by_version.init_error();
    }
    tavrin::flux::FluxConfig config = tavrin::flux::probe_flux_config(n->weights.catalog(), kPrefix, VERSION_FLUX);
    EXPECT_TRUE(config.distilled_guidance);
    EXPECT_EQ(config.approximator_hidden_dim, tavrin::flux::kChromaApproximatorWidth);
    EXPECT_EQ(config.approximator_layers, tavrin::flux::kChromaApproximatorLayers);
    config.approximator_hidden_dim = 128;
    config.approximator_layers = 2;
    n->runner = std::make_unique<tavrin::flux::FluxRunner>(test::cpu_backend(), n->weights.catalog(), kPrefix, config,
                                                           n->weights.manager, model_args);
    EXPECT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(FluxNetwork, ChromaMatchesDiffusersWithAndWithoutTheMask) {
    const FixtureFile io("model/diffusion/chroma.io.safetensors");
    // The mask (5 visible text tokens of 7) changes the output well beyond the tolerances below.
    EXPECT_GT(test::agreement(io.get("single.mask:out").values, io.get("single.plain:out").values).nmse, 1e-4);
    for (const char* layout : {"single", "diffusers"}) {
        SCOPED_TRACE(layout);
        // Against float32 diffusers: the single file stores F16 weights, the folder F32.
        const double bound = std::string(layout) == "single" ? 1e-5 : 3e-7;
        const std::string l = layout;
        std::string by_version;
        auto masked = load_chroma(layout, "", &by_version);
        // A 2-layer approximator is not the published one: the file path refuses it, naming the
        // approximator's missing layers.
        EXPECT_NE(by_version.find("the checkpoint has no weight for"), std::string::npos) << by_version;
        EXPECT_NE(by_version.find("distilled_guidance_layer.layers.2."), std::string::npos) << by_version;
        auto unmasked = load_chroma(layout, "chroma_use_dit_mask=false");
        ASSERT_TRUE(masked->runner->init_ok() && unmasked->runner->init_ok());

        Call call(io, "mask");
        {
            SCOPED_TRACE("mask on");
            const test::Agreement a = against(call.run(*masked->runner), io.get(l + ".mask:out"));
            EXPECT_LT(a.nmse, bound) << "max abs " << a.max_abs;
            EXPECT_TRUE(masked->runner->last_graph_masked());
        }
        {
            SCOPED_TRACE("mask switched off: the mask in y is not used");
            const test::Agreement a = against(call.run(*unmasked->runner), io.get(l + ".plain:out"));
            EXPECT_LT(a.nmse, bound) << "max abs " << a.max_abs;
            EXPECT_FALSE(unmasked->runner->last_graph_masked());
        }
        {
            SCOPED_TRACE("no mask from the conditioner");
            Call plain(io, "plain");
            const test::Agreement a = against(plain.run(*masked->runner), io.get(l + ".plain:out"));
            EXPECT_LT(a.nmse, bound) << "max abs " << a.max_abs;
        }
        {
            SCOPED_TRACE("guidance has no effect");
            call.guidance = tavrin::Tensor<float>({1}, {0.0f});
            const tavrin::Tensor<float> g0 = call.run(*masked->runner);
            call.guidance = tavrin::Tensor<float>({1}, {3.5f});
            const tavrin::Tensor<float> g35 = call.run(*masked->runner);
            ASSERT_FALSE(g0.empty());
            EXPECT_EQ(g0.values(), g35.values());
            EXPECT_EQ(masked->runner->guidance_copy().values(), std::vector<float>{0.0f});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Chroma Radiance

// `net` ("radiance": a 16-wide patch kernel, "radiance_x2": 8-wide on the half-size image) as a
// Chroma Radiance checkpoint; the reduced approximator and pixel head (width 16, MLP ratio 2, two
// blocks) come in through the record, with x0 prediction when asked.
std::unique_ptr<LoadedFlux> load_radiance(const std::string& net, bool x0) {
    auto n = std::make_unique<LoadedFlux>();
    auto files = test::write_network(n->dir, net, "single");
    EXPECT_TRUE(n->weights.add_source(files.first, files.second));
    n->weights.convert(VERSION_CHROMA_RADIANCE);
    tavrin::flux::FluxConfig config =
        tavrin::flux::probe_flux_config(n->weights.catalog(), kPrefix, VERSION_CHROMA_RADIANCE);
    EXPECT_EQ(config.patch_size, 16);
    EXPECT_EQ(config.fake_patch_x2, net == "radiance_x2");
    config.approximator_hidden_dim = 128;
    config.approximator_layers = 2;
    config.nerf_hidden_size = 16;
    config.nerf_mlp_ratio = 2;
    config.nerf_depth = 2;
    config.x0_prediction = x0;
    n->runner = std::make_unique<tavrin::flux::FluxRunner>(test::cpu_backend(), n->weights.catalog(), kPrefix, config,
                                                           n->weights.manager);
    EXPECT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, test::cpu_backend());
    }
    return n;
}

TEST(FluxNetwork, RadiancePixelHeadMatchesTheTorchModules) {
    for (const char* net : {"radiance", "radiance_x2"}) {
        const FixtureFile io("model/diffusion/" + std::string(net) + ".io.safetensors");
        for (bool x0 : {false, true}) {
            auto n = load_radiance(net, x0);
            ASSERT_TRUE(n->runner->init_ok());
            // A 48 x 32 image (3 x 2 tokens) and a 37 x 40 one padded to 48 x 48 and cropped back.
            for (const char* c : {"plain", "crop"}) {
                SCOPED_TRACE(std::string(net) + " " + c + (x0 ? " x0" : ""));
                const Call call(io, c);
                const test::Agreement a =
                    against(call.run(*n->runner), io.get(std::string("single.") + c + (x0 ? "_x0:out" : ":out")));
                // F16 weights against float32 torch.
                EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
            }
        }
    }
}

TEST(FluxNetwork, RadiancePositionTableEqualsNumpy) {
    const FixtureFile io("model/diffusion/radiance.io.safetensors");
    const test::FixtureTensor& want = io.get("dct");
    const std::vector<float> table = tavrin::flux::nerf_dct_table(16, 8);
    ASSERT_EQ(table.size(), want.values.size());
    EXPECT_EQ(table[0], 1.0f);
    for (size_t i = 0; i < table.size(); ++i) {
        ASSERT_NEAR(table[i], want.values[i], 1e-6) << i;
    }
}

TEST(FluxNetwork, RadianceServesAnySizeIgnoresReferencesAndFloorsTheTimestep) {
    auto n = load_radiance("radiance", true);
    ASSERT_TRUE(n->runner->init_ok());
    const FixtureFile io("model/diffusion/radiance.io.safetensors");
    Call call(io, "plain");
    auto finite = [](const tavrin::Tensor<float>& t) {
        return std::all_of(t.values().begin(), t.values().end(), [](float v) { return std::isfinite(v); });
    };
    {
        SCOPED_TRACE("1000 x 1000 at patch 16: 63 x 63 tokens, the image cropped back");
        std::vector<float> values(1000 * 1000 * 3);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = (float)((i * 7919) % 200) / 100.0f - 1.0f;
        }
        Call big = call;
        big.x = tavrin::Tensor<float>({1000, 1000, 3, 1}, values);
        const tavrin::Tensor<float> out = big.run(*n->runner);
        EXPECT_EQ(out.shape(), tavrin::Shape({1000, 1000, 3, 1}));
        EXPECT_TRUE(finite(out));
        EXPECT_EQ(n->runner->position_ids().size(), 7u + 63u * 63u);
    }
    {
        SCOPED_TRACE("reference images are left out, said once a generation");
        const tavrin::Tensor<float> plain = call.run(*n->runner);
        Call with_ref = call;
        with_ref.refs = {call.x};
        tavrin_test::LogCapture log;
        EXPECT_EQ(with_ref.run(*n->runner).values(), plain.values());
        EXPECT_EQ(with_ref.run(*n->runner).values(), plain.values());
        EXPECT_EQ(warnings_with(log, "takes no reference images"), 1u) << log.dump();
    }
    {
        SCOPED_TRACE("x0 at timestep 0 divides by the floor, never inf or NaN");
        call.t = tavrin::Tensor<float>({1}, {0.0f});
        const tavrin::Tensor<float> out = call.run(*n->runner);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(finite(out));
    }
}

// ---------------------------------------------------------------------------------------------
// PuLID

TEST(FluxNetwork, PulidMatchesTheTorchModuleAndSkipLayersDropIt) {
    LoadedFlux& n = network("flux_pulid", "single");
    ASSERT_TRUE(n.runner->init_ok());
    {
        // ceil(4 / 2) + ceil(8 / 4) identity blocks, nothing more.
        std::map<std::string, ggml_tensor*> params;
        n.runner->get_param_tensors(params, kPrefix);
        EXPECT_EQ(params.count(kPrefix + ".pulid_ca.3.to_out.weight"), 1u);
        EXPECT_EQ(params.count(kPrefix + ".pulid_ca.4.to_out.weight"), 0u);
    }
    const FixtureFile io("model/diffusion/flux_pulid.io.safetensors");
    Call call(io, "pulid");
    {
        SCOPED_TRACE("after doubles 0, 2 and singles 0, 4");
        const test::Agreement a = against(call.run(*n.runner), io.get("single.pulid:out"));
        EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
        // The identity moves the output well beyond that bound.
        EXPECT_GT(test::agreement(io.get("single.pulid:out").values, io.get("single.plain:out").values).nmse, 1e-3);
    }
    {
        SCOPED_TRACE("without an identity");
        const test::Agreement a = against(call.run(*n.runner, false), io.get("single.plain:out"));
        EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
    }
    {
        SCOPED_TRACE("with skip layers the identity is dropped, and said so once per generation");
        call.skip = {1};
        const std::string warning = "PuLID + skip_layers is not supported";
        tavrin_test::LogCapture log;
        // Steps of one generation: the timestep never rises (the passes of a step share it).
        for (int step = 0; step < 3; ++step) {
            const test::Agreement a = against(call.run(*n.runner), io.get("single.skip:out"));
            EXPECT_LT(a.nmse, 1e-5) << "max abs " << a.max_abs;
        }
        call.t = tavrin::Tensor<float>({1}, {0.25f});
        call.run(*n.runner);
        EXPECT_EQ(warnings_with(log, warning), 1u) << log.dump();
        // The next generation starts again at a higher timestep and says it again.
        call.t = tavrin::Tensor<float>({1}, {1.0f});
        call.run(*n.runner);
        EXPECT_EQ(warnings_with(log, warning), 2u) << log.dump();
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(FluxNetwork, SefiWithOneTimestepIsAnErrorAndTheNextCallWorks) {
    LoadedFlux& n = network("sefi", "single");
    ASSERT_TRUE(n.runner->init_ok());
    const FixtureFile io("model/diffusion/sefi.io.safetensors");
    Call call(io, "plain");
    const tavrin::Tensor<float> both = call.t;
    call.t = tavrin::Tensor<float>({1}, {both.values()[0]});
    tavrin_test::LogCapture log;
    EXPECT_TRUE(call.run(*n.runner).empty());
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "SeFi-Image needs a semantic and a texture timestep per call, got 1"))
        << log.dump();
    call.t = both;
    EXPECT_LT(against(call.run(*n.runner), io.get("single.plain:out")).nmse, 1e-5);
}

TEST(FluxNetwork, MissingConditioningIsAnErrorAndTheNextCallWorks) {
    for (const char* net : {"flux_fill", "flux_control", "flex2"}) {
        SCOPED_TRACE(net);
        LoadedFlux& n = network(net, "single");
        ASSERT_TRUE(n.runner->init_ok());
        const FixtureFile io("model/diffusion/" + std::string(net) + ".io.safetensors");
        Call call(io, "plain");
        const tavrin::Tensor<float> c_concat = call.c_concat;
        call.c_concat = {};
        tavrin_test::LogCapture log;
        EXPECT_TRUE(call.run(*n.runner).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "this model needs a mask/control input")) << log.dump();
        call.c_concat = c_concat;
        EXPECT_FALSE(call.run(*n.runner).empty());
    }
}

TEST(FluxNetwork, CheckpointsTheNetworkCannotUseAreRefused) {
    struct Case {
        const char* what;
        const char* net;
        const char* layout;
        TavrinVersion version;
        std::vector<const char*> fragments;
    } cases[] = {
        // A Flux.2 folder read as Ovis: the shared modulation has no place in Ovis's blocks.
        {"Flux.2 folder as Ovis",
         "flux2",
         "diffusers",
         VERSION_OVIS_IMAGE,
         {"the checkpoint has no weight for", "stored weights fit none"}},
        {"Fill with a 64-wide patch embedding",
         "flux",
         "single",
         VERSION_FLUX_FILL,
         {"the weight model.diffusion_model.img_in.weight [64, 256] does not fit the network's [384, 256]"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        auto n = load(k.net, k.layout, test::cpu_backend(), k.version);
        EXPECT_FALSE(n->runner->init_ok());
        for (const char* fragment : k.fragments) {
            EXPECT_NE(n->runner->init_error().find(fragment), std::string::npos) << n->runner->init_error();
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, fragment)) << log.dump();
        }
        // Nothing was placed: the refused runner refuses its calls, and the next one loads.
        const FixtureFile io("model/diffusion/flux.io.safetensors");
        EXPECT_TRUE(Call(io, "skip").run(*n->runner).empty());
        EXPECT_TRUE(load("flux", "single", test::cpu_backend())->runner->init_ok());
    }
}

// ---------------------------------------------------------------------------------------------
// Graph cuts

// Two devices' worth of memory on a loopback RPC server: the whole graph on one, and a runner that
// may only hold its weights and 400 KiB of buffers at a time (the whole graph needs 480 KiB, the
// largest segment, a PuLID block, 320 KiB), so it runs segment by segment between the marks: the
// prelude, 4 double and 8 single blocks, 4 PuLID blocks and the final layer.
using test::SegmentedExecution;
INSTANTIATE_TEST_SUITE_P(
    Flux, SegmentedExecution,
    testing::Values(test::SegmentedCase{
        "flux_pulid single",
        [](ggml_backend_t backend) {
            const auto call = std::make_shared<Call>(FixtureFile("model/diffusion/flux_pulid.io.safetensors"), "pulid");
            return test::cut_network(load("flux_pulid", "single", backend), kPrefix,
                                     [call](auto& runner) { return call->run(runner); });
        },
        400 << 10,
        "flux using 18 segments",
        {"flux.prelude", "flux.double_blocks.3", "flux.single_blocks.7", "flux.pulid_ca.0", "flux.pulid_ca.3"},
        "flux using",
        "model/diffusion/flux_pulid.io.safetensors",
        "single.pulid:out",
        1e-5,
        true}));

}  // namespace
