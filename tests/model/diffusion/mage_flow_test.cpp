// Mage Flow against the fixture script's torch forward (tools/fixtures/make_mage_flow_fixtures.py),
// which drives diffusers' Qwen-Image modules with the bfloat16 host projection and the centred
// position ids written from the model's description: the projection bit for bit, the position ids,
// one denoising call of a tiny network read through the model loader (text-to-image on an odd grid,
// an edit with two references), and the weights and requests refused with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/mage_flow.h"
#include "model/diffusion/network_weights.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// The runners take this prefix bare, while add_source gets it with a dot appended. The messages
// expected in WeightsRefusedAtConstruction spell it out in full, so a change here has to be made
// there too.
const std::string kPrefix = "model.diffusion_model";

// Copies the bytes so that two floats compare as bit patterns: 0.0f and -0.0f differ here although
// == calls them equal, and two NaNs of the same payload match although == says they do not.
uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Shrinks the published configuration to 2 heads of 32, a width of 64. The axes add up to the head
// width, 8 + 12 + 12 = 32, and axes_dim_sum repeats that sum by hand, so the three values change
// together. num_layers is left alone, since the runner counts the blocks in the stored names.
tavrin::qwen::QwenImageConfig tiny_params() {
    tavrin::qwen::QwenImageConfig p = tavrin::mage_flow::mage_flow_params();
    p.attention_head_dim = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 16;
    p.axes_dim = {8, 12, 12};
    p.axes_dim_sum = 32;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Host projection

TEST(MageFlowProjection, BitExactAgainstTorchBfloat16) {
    const FixtureFile io("model/diffusion/mage_flow_proj.io.safetensors");
    const tavrin::Tensor<float> t = host_tensor(io.get("t"));
    tavrin::mage_flow::MageFlowTimestepProjEmbeddings embed(64);
    embed.set_timesteps(t);
    const std::vector<float>& want = io.get("proj").values;
    ASSERT_EQ(embed.timesteps_proj.size(), want.size());
    // Mismatches are counted, so a failure reports one figure instead of a line per value; a zero
    // of the wrong sign counts as one.
    size_t mismatches = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        mismatches += bits(embed.timesteps_proj[i]) != bits(want[i]) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(embed.freqs[0], 1.0f);

    // t = 0: 128 ones, then 128 zeros; t = 1000: a = 1000 at j = 0; 999 / 1000 rounds to 1.0, so
    // timesteps 999 and 1000 share a projection.
    const float* p0 = embed.timesteps_proj.data();
    // A row is 256 floats and the fixture lists its timesteps as 0, 1000, 999, so the offsets 0,
    // 256 and 512 depend on that order.
    const float* p1000 = p0 + 256;
    const float* p999 = p0 + 512;
    for (int j = 0; j < 128; ++j) {
        EXPECT_EQ(p0[j], 1.0f);
        EXPECT_EQ(p0[128 + j], 0.0f);
    }
    // freqs[0] is 1, so column 0 is the cosine and column 128 the sine of the timestep itself,
    // rounded to bfloat16: cos(1000) = 0.56238 becomes 0.5625 and sin(1000) = 0.82688 becomes
    // 0.828125.
    EXPECT_EQ(p1000[0], ggml_bf16_to_fp32(ggml_fp32_to_bf16(std::cos(1000.0f))));
    EXPECT_EQ(p1000[128], ggml_bf16_to_fp32(ggml_fp32_to_bf16(std::sin(1000.0f))));
    // Just below 1 the bfloat16 values lie 1/256 apart, so 0.999 falls between 0.99609375 and 1
    // and goes to 1.
    EXPECT_EQ(std::vector<float>(p999, p999 + 256), std::vector<float>(p1000, p1000 + 256));
}

// ---------------------------------------------------------------------------------------------
// Position ids

TEST(MageFlowPositions, CentredGridsTextAtZeroReferencesNumbered) {
    // A grid of len tokens starts at minus half its length, the half rounded up, and counts on by
    // one: 65 starts at -33 and ends at -33 + 64 = 31. A single token therefore sits at -1, not at
    // 0.
    struct Axis {
        int64_t len;
        float first, last;
    } axes[] = {{64, -32, 31}, {65, -33, 31}, {1, -1, -1}, {2, -1, 0}};
    for (const Axis& a : axes) {
        SCOPED_TRACE(a.len);
        // Height and width are both a.len, so the two corner ids check the row and the column axis
        // against the same expected pair.
        const tavrin::rope::Ids ids = tavrin::mage_flow::gen_mage_flow_img_ids(nullptr, a.len, a.len, 0);
        ASSERT_EQ(ids.size(), (size_t)(a.len * a.len));
        EXPECT_EQ(ids.front(), (std::vector<float>{0, a.first, a.first}));
        EXPECT_EQ(ids.back(), (std::vector<float>{0, a.last, a.last}));
    }
    // Rows outer, columns inner on a 2 x 3 grid.
    const tavrin::rope::Ids grid = tavrin::mage_flow::gen_mage_flow_img_ids(nullptr, 2, 3, 0);
    // The rows are numbered -1, 0 and the columns -2, -1, 0. Id 1 is row 0, column 1, hence (-1,
    // -1); id 3 opens the second row, hence (0, -2).
    EXPECT_EQ(grid[1], (std::vector<float>{0, -1, -1}));
    EXPECT_EQ(grid[3], (std::vector<float>{0, 0, -2}));

    tavrin::rope::Positions layout;
    const tavrin::rope::Ids ids = tavrin::mage_flow::mage_flow_position_ids(4, 2, 2, {{3, 5}, {1, 1}}, &layout);
    // The sequence is 4 text tokens, the 2 x 2 latent at 4 to 7, the 3 x 5 reference at 8 to 22
    // and the 1 x 1 reference at 23. The first id component is 0 for text and latent and counts up
    // from 1 over the references.
    ASSERT_EQ(ids.size(), (size_t)(4 + 4 + 15 + 1));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[(size_t)i], (std::vector<float>{0, 0, 0}));
    }
    EXPECT_EQ(ids[4], (std::vector<float>{0, -1, -1}));
    EXPECT_EQ(ids[8], (std::vector<float>{1, -2, -3}));  // 3 x 5, centred on its own grid
    EXPECT_EQ(ids[22], (std::vector<float>{1, 0, 1}));
    EXPECT_EQ(ids[23], (std::vector<float>{2, -1, -1}));  // 1 x 1
    // Regions describe the image grids alone: the first begins after the 4 text tokens, and the
    // periods are the grid's own height and width. token_count does include the text.
    ASSERT_EQ(layout.regions.size(), 3u);
    EXPECT_EQ(layout.regions[0].begin, 4u);
    EXPECT_EQ(layout.regions[1].begin, 8u);
    EXPECT_EQ(layout.regions[1].y_period, 3.0f);
    EXPECT_EQ(layout.regions[1].x_period, 5.0f);
    EXPECT_EQ(layout.token_count, 24u);
}

// ---------------------------------------------------------------------------------------------
// Network

struct LoadedNet {
    // Members are destroyed in reverse order, so the runner goes before the weights whose manager
    // it was given, and the temporary folder goes last.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::mage_flow::MageFlowRunner> runner;

    // Built on the first call and shared by the tests below until the process ends, so a test must
    // leave the weights and the runner's settings as it found them.
    static LoadedNet& get() {
        static LoadedNet n;
        return n;
    }

private:
    // The order matters: convert() has to run before catalog() is read, because the runner looks
    // its weights up by the converted names, and fill() needs the finished runner. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    LoadedNet() {
        const std::string path = dir.path("mage_flow.safetensors");
        test::write_random_model(test::diffusion_fixture("mage_flow.manifest.json.gz"), path);
        EXPECT_TRUE(weights.add_source(path, kPrefix + "."));
        weights.convert(VERSION_MAGE_FLOW);
        runner = std::make_unique<tavrin::mage_flow::MageFlowRunner>(test::cpu_backend(), weights.catalog(), kPrefix,
                                                                     tiny_params(), weights.manager);
        EXPECT_TRUE(runner->init_ok()) << runner->init_error();
        weights.fill(*runner, kPrefix, test::cpu_backend());
    }
};

using Call = test::ImageCall;

TEST(MageFlowNetwork, MatchesTheTorchForward) {
    LoadedNet& n = LoadedNet::get();
    // The block count comes from the stored names.
    EXPECT_EQ(n.runner->params().num_layers, 2);
    const FixtureFile io("model/diffusion/mage_flow.io.safetensors");
    for (const char* c : {"t2i", "edit"}) {
        SCOPED_TRACE(c);
        const Call call = test::image_call(io, c);
        // The parameters hold pointers into `call`, which therefore has to outlive compute().
        DiffusionParams p;
        p.x = &call.x;
        p.timesteps = &call.t;
        p.context = &call.context;
        p.ref_latents = &call.refs;
        p.ref_latents_enabled = true;
        const tavrin::Tensor<float> out = n.runner->compute(2, p);
        const test::FixtureTensor want = io.get(std::string(c) + ":out");
        ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
        // F32 weights on both sides; the GELU's half-precision table and the attention's
        // accumulation order remain (~1e-8).
        const test::Agreement a = test::agreement(out.values(), want.values);
        EXPECT_LT(a.nmse, 1e-7) << "max abs " << a.max_abs;
    }
    // Without enabling them the references are not used: the edit's latent alone differs.
    const Call edit = test::image_call(io, "edit");
    // ref_latents is set but ref_latents_enabled is left at its default. The error must exceed
    // 1e-4, a thousand times the bound used above, which shows that the references really shape
    // the expected output.
    DiffusionParams p;
    p.x = &edit.x;
    p.timesteps = &edit.t;
    p.context = &edit.context;
    p.ref_latents = &edit.refs;
    const tavrin::Tensor<float> alone = n.runner->compute(2, p);
    ASSERT_EQ(alone.numel(), edit.x.numel());
    EXPECT_GT(test::agreement(alone.values(), io.get("edit:out").values).nmse, 1e-4);
    // 6 text ids and 16 latent ids: no reference token entered the sequence.
    EXPECT_EQ(n.runner->last_position_ids().size(), (size_t)(6 + 16));
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(MageFlowInputs, RefusedWithAnError) {
    LoadedNet& n = LoadedNet::get();
    const FixtureFile io("model/diffusion/mage_flow.io.safetensors");
    const Call ok = test::image_call(io, "edit");
    auto zeros = [](tavrin::Shape s) { return tavrin::Tensor<float>(std::move(s)); };
    // A row spoils one input of a working call and drops the references unless they are the point,
    // so the expected message can be tied to that input.
    struct Case {
        const char* what;
        tavrin::Tensor<float> x, t, ctx;
        std::vector<tavrin::Tensor<float>> refs;
        const char* message;
    } cases[] = {
        {"no context", ok.x, ok.t, {}, {}, "a text context is required"},
        {"empty context", ok.x, ok.t, zeros({16, 0, 1}), {}, "a text context is required"},
        {"context width", ok.x, ok.t, zeros({32, 4, 1}), {}, "does not fit: width 16"},
        {"batch of two", zeros({4, 4, 128, 2}), ok.t, ok.context, {}, "a batch of 2"},
        {"rank 5", zeros({4, 4, 1, 128, 1}), ok.t, ok.context, {}, "the latent must be [W, H, C, 1]"},
        {"latent channels", zeros({4, 4, 16, 1}), ok.t, ok.context, {}, "128 latent channels, not 16"},
        {"reference channels", ok.x, ok.t, ok.context, {zeros({3, 3, 16, 1})}, "does not have the latent's 128"},
        {"two timesteps", ok.x, zeros({2}), ok.context, {}, "one finite timestep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh capture per row keeps one row's message from satisfying the next.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(n.runner->compute(2, k.x, k.t, k.ctx, k.refs).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    tavrin_test::LogCapture log;
    // The context is null here too, yet the message expected is the one about timesteps.
    DiffusionParams p;
    p.x = &ok.x;
    EXPECT_TRUE(n.runner->compute(2, p).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "no timesteps were given")) << log.dump();
}

// Records with a name and a dummy shape of 4, enough for refusals that depend on names. A repeated
// name keeps its last record.
TensorStorageMap catalog_of(const std::vector<std::string>& names) {
    TensorStorageMap m;
    for (const std::string& name : names) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = 1;
        ts.ne[0] = 4;
        m[name] = ts;
    }
    return m;
}

// The published-width runner on files it cannot be: the tiny network (the first misfitting weight
// named), no block, a block index of 1024.
TEST(MageFlowInputs, WeightsRefusedAtConstruction) {
    const TensorStorageMap tiny = LoadedNet::get().weights.catalog();
    struct Case {
        const char* what;
        TensorStorageMap catalog;
        const char* message;
    } cases[] = {
        {"the tiny file at the published widths", tiny, "does not fit"},
        {"no block", catalog_of({kPrefix + ".img_in.weight"}),
         "no weight under model.diffusion_model.transformer_blocks."},
        {"index 1024", catalog_of({kPrefix + ".transformer_blocks.1024.attn.to_q.weight"}),
         "model.diffusion_model.transformer_blocks.1024.attn.to_q.weight"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        tavrin_test::LogCapture log;
        tavrin::mage_flow::MageFlowRunner runner(test::cpu_backend(), k.catalog, kPrefix);
        test::expect_not_built(runner, log, k.message);
        // These inputs fit the published widths (128 channels, a context 2560 wide), so the empty
        // result comes from the network that was not built and not from the request.
        tavrin::Tensor<float> x({4, 4, 128, 1}), t({1}), ctx({2560, 2, 1});
        EXPECT_TRUE(runner.compute(2, x, t, ctx, {}).empty());
    }
}

}  // namespace
