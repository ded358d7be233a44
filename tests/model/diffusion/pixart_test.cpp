// PixArt: the configuration probe and the model arguments on catalogs of names and shapes, the
// host position table against closed-form positions, one denoising call of a tiny
// PixArtTransformer2DModel (16 heads of 4, two blocks, caption width 32) in the diffusers layout (F32)
// and the original single file (fused qkv and kv, F16) read through the model loader, with and
// without a caption mask, on an even and an odd latent; and checkpoints and requests refused with a
// message; the same call segment by segment between the graph cuts. References:
// tools/fixtures/make_pixart_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/family_graph_cuts.h"
#include "model/diffusion/family_probe.h"
#include "model/diffusion/pixart.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

// Held without a trailing dot, the form the probe and the runner take. Code that builds full
// tensor names adds the dot itself, as load() does for add_source.
const std::string kPrefix = "model.diffusion_model";

using test::catalog_of;
using test::FamilyProbeSizes;
using test::FamilyRefusesWeights;
using test::record;

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<test::ProbedSizes> probed_records() {
    // The eight numbers follow the names in kSizes: patch, in, out, hidden, caption, cross, mlp,
    // depth. Shapes are innermost dimension first, so a linear weight is {inputs, outputs}. Output
    // channels are the final layer's outputs over the patch area: 32 / (2 * 2) = 8, 16 / 4 = 4,
    // and with patch 4, 256 / 16 = 16. Depth is the highest block index plus one, gaps included,
    // which is why the last row, naming just block 0, expects 1. A size that no record determines
    // keeps its default.
    return {
        {"no weights: defaults", {}, {2, 4, 8, 1152, 4096, 1152, 4608, 28}},
        {"blocks 0 .. 27",
         {record("blocks.0.mlp.fc2.bias", {1152}), record("blocks.27.mlp.fc2.bias", {1152})},
         {2, 4, 8, 1152, 4096, 1152, 4608, 28}},
        {"only block 5: the highest index + 1",
         {record("blocks.5.attn.proj.bias", {1152})},
         {2, 4, 8, 1152, 4096, 1152, 4608, 6}},
        {"32 outputs without a patch embedding: patch 2, 8 channels",
         {record("final_layer.linear.weight", {1152, 32})},
         {2, 4, 8, 1152, 4096, 1152, 4608, 28}},
        {"16 outputs: 4 channels",
         {record("final_layer.linear.weight", {1152, 16})},
         {2, 4, 4, 1152, 4096, 1152, 4608, 28}},
        {"patch 4 of 8 channels, width 256; 2 x 16 outputs per pixel",
         {record("x_embedder.proj.weight", {4, 4, 8, 256}), record("final_layer.linear.weight", {256, 256})},
         {4, 8, 16, 256, 4096, 1152, 4608, 28}},
        {"caption, cross-attention and feed-forward widths",
         {record("y_embedder.y_proj.fc1.weight", {2048, 1152}),
          record("blocks.0.cross_attn.kv_linear.weight", {768, 2304}), record("blocks.0.mlp.fc1.weight", {1152, 999})},
         {2, 4, 8, 1152, 2048, 768, 999, 1}},
    };
}

// Ties the columns of probed_records() to the fields of the probed config. num_heads stands apart
// with a fixed 16 because the rows carry no column for it: none of their shapes is expected to
// change it.
const test::FamilySizes kSizes{kPrefix,
                               {"patch", "in", "out", "hidden", "caption", "cross", "mlp", "depth"},
                               {{"num_heads", 16}},
                               [](const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
                                   const auto c = tavrin::pixart::probe_pixart_config(catalog, prefix, error);
                                   // The values must stay in the order of the names above, with
                                   // num_heads last. Two swapped fields would still compile, since
                                   // they all become int64_t, and would be compared with the wrong
                                   // column.
                                   return std::vector<int64_t>{
                                       c.patch_size,       c.in_channels,         c.out_channels,    c.hidden_size,
                                       c.caption_channels, c.cross_attention_dim, c.mlp_hidden_size, c.depth,
                                       c.num_heads};
                               }};
INSTANTIATE_TEST_SUITE_P(PixArt, FamilyProbeSizes, testing::ValuesIn(test::probed_sizes(kSizes, probed_records())));

// Each half has its own scope and so its own log capture. The absence checks would otherwise see
// lines left by the other half.
TEST(PixArtProbe, LogLinesAndOtherPrefixes) {
    {
        tavrin_test::LogCapture log;
        TensorStorageMap m = catalog_of({record("blocks.27.attn.proj.bias", {1152})}, kPrefix);
        // A block under a foreign prefix with a higher index than the model's own: if the probe
        // ignored the prefix, the depth would come out as 41 instead of 28.
        m["other.blocks.40.attn.proj.bias"] = record("other.blocks.40.attn.proj.bias", {1152});
        EXPECT_EQ(tavrin::pixart::probe_pixart_config(m, kPrefix).depth, 28);
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "pixart: layers = 28, hidden_size = 1152")) << log.dump();
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_WARN, "micro conditions")) << log.dump();
    }
    {
        tavrin_test::LogCapture log;  // no block: no line; micro-conditioning weights: the warning
        tavrin::pixart::probe_pixart_config(catalog_of({record("csize_embedder.mlp.0.weight", {256, 1152})}, kPrefix),
                                            kPrefix);
        EXPECT_FALSE(log.has_fragment("pixart: layers")) << log.dump();
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN,
                            "pixart: resolution/aspect-ratio micro conditions are not supported; output may differ "
                            "from the reference"))
            << log.dump();
    }
}

// Each catalog breaks one rule, and the second member is text the error must contain.
// 99999999999999999999 is larger than a 64-bit integer can hold, so the index must be refused and
// not wrapped to a small one. With the default patch of 2, 24 outputs divide evenly into 6
// channels, so this row shows that divisibility is not enough: 4 and 8 channels are accepted
// above, 6 is not. 30 outputs do not divide by 4 at all.
std::vector<test::RefusedWeights> refused_records() {
    return {
        {{record("blocks.1024.attn.proj.bias", {1152})}, "blocks.1024.attn.proj.bias has a block index of 1024"},
        {{record("blocks.99999999999999999999.x", {8})}, "blocks.99999999999999999999.x"},
        {{record("x_embedder.proj.weight", {2, 4, 4, 1152})}, "x_embedder.proj.weight has a 2x4 kernel"},
        {{record("final_layer.linear.weight", {1152, 24})}, "final_layer.linear.weight has 24 outputs"},
        {{record("final_layer.linear.weight", {1152, 30})}, "final_layer.linear.weight has 30 outputs"},
    };
}

// Pairs the bare probe with the construction of a runner on the CPU, so that a refused catalog is
// checked through both entry points and not just in the probe.
const test::FamilyProbe kProbe{kPrefix, test::probe_error(&tavrin::pixart::probe_pixart_config),
                               test::runner_on_cpu<tavrin::pixart::PixArtRunner>()};
INSTANTIATE_TEST_SUITE_P(PixArt, FamilyRefusesWeights,
                         testing::ValuesIn(test::refused_weights(kProbe, refused_records())));

TEST(PixArtModelArgs, StrictPositiveValues) {
    const struct {
        const char* args;
        int64_t base;
        float scale;
        const char* warning;  // null: no warning
    } rows[] = {
        {nullptr, 64, 2.0f, nullptr},
        {"pixart_pos_embed_base_size=32, pixart_interpolation_scale=1", 32, 1.0f, nullptr},
        {"pixart_pos_embed_base_size=32.0", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_pos_embed_base_size=32.0'"},
        {"pixart_interpolation_scale=1x", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_interpolation_scale=1x'"},
        {"pixart_pos_embed_base_size=0", 64, 2.0f, "ignoring invalid PixArt model arg 'pixart_pos_embed_base_size=0'"},
        {"pixart_pos_embed_base_size=-1", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_pos_embed_base_size=-1'"},
        {"pixart_interpolation_scale=0", 64, 2.0f, "ignoring invalid PixArt model arg 'pixart_interpolation_scale=0'"},
        {"pixart_interpolation_scale=-1", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_interpolation_scale=-1'"},
        {"pixart_interpolation_scale=inf", 64, 2.0f,
         "ignoring invalid PixArt model arg 'pixart_interpolation_scale=inf'"},
        {"pixart_vae_scale_factor=0, chroma_use_t5_mask=false", 64, 2.0f, nullptr},
        {"pixart_interpolation_scale=1, pixart_interpolation_scale=0.5", 64, 0.5f, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args != nullptr ? r.args : "null");
        tavrin_test::LogCapture log;
        // A fresh config for each row, so that the expected 64 and 2.0 are the defaults and not
        // values left by the row before.
        tavrin::pixart::PixArtConfig c;
        tavrin::pixart::apply_pixart_model_args(c, r.args);
        EXPECT_EQ(c.pos_embed_base_size, r.base);
        // Exact comparison is sound here because 0.5, 1 and 2 have exact float representations.
        EXPECT_EQ(c.interpolation_scale, r.scale);
        if (r.warning != nullptr) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, r.warning)) << log.dump();
        } else {
            // Matches the part shared by the warnings above, at any level, so that a complaint
            // about either key fails a row that expects silence.
            EXPECT_FALSE(log.has_fragment("PixArt model arg")) << log.dump();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST(PixArtPositions, GridSpreadOverTheBaseSize) {
    // Width 16: A = 4 frequencies 10000^(-k/4) per axis half.
    const struct {
        const char* what;
        int64_t gh, gw;
        float scale;
        // Distance between neighbouring columns and rows: base size / (grid size * interpolation
        // scale), with the default base of 64. For 64 columns at scale 2 it is 64 / (64 * 2) =
        // 0.5; for 32 rows, 64 / (32 * 2) = 1. A smaller grid thus covers nearly the same range in
        // larger steps.
        float col_step, row_step;
    } rows[] = {
        {"64 x 64 with the defaults: 0 .. 31.5 in steps of 0.5", 64, 64, 2.0f, 0.5f, 0.5f},
        {"64 wide, 32 high: columns by 0.5, rows by 1", 32, 64, 2.0f, 0.5f, 1.0f},
        {"interpolation scale 1 doubles the positions", 64, 64, 1.0f, 1.0f, 1.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin::pixart::PixArtConfig c;
        c.hidden_size = 16;
        c.interpolation_scale = r.scale;
        const std::vector<float> pe = tavrin::pixart::pixart_position_table(c, r.gh, r.gw);
        ASSERT_EQ(pe.size(), (size_t)(16 * r.gh * r.gw));
        // First, near and last positions. Rows and columns use different near indices (1 and 3),
        // so a table with the axes exchanged does not pass on the square grids either.
        for (int64_t row : {int64_t{0}, int64_t{1}, r.gh - 1}) {
            for (int64_t col : {int64_t{0}, int64_t{3}, r.gw - 1}) {
                // Sixteen floats per token, with the column running fastest: in a 64 wide grid,
                // row 1 and column 3 is token 67 and starts at float 1072.
                const float* e = pe.data() + (col + r.gw * row) * 16;
                const double pw = r.col_step * (double)col, ph = r.row_step * (double)row;
                for (int k = 0; k < 4; ++k) {
                    const double w = std::pow(10000.0, -k / 4.0);
                    // The column fills the first half of the vector and the row the second, each
                    // as four sines followed by four cosines. For column 3 at step 0.5 the
                    // position is 1.5; at k = 1 the frequency is 10000^(-1/4) = 0.1, so e[1] is
                    // sin(0.15) and e[5] is cos(0.15). The tolerance leaves room for the float
                    // table against these double values.
                    EXPECT_NEAR(e[k], std::sin(pw * w), 2e-5) << row << "," << col << "," << k;
                    EXPECT_NEAR(e[4 + k], std::cos(pw * w), 2e-5);
                    EXPECT_NEAR(e[8 + k], std::sin(ph * w), 2e-5);
                    EXPECT_NEAR(e[12 + k], std::cos(ph * w), 2e-5);
                }
            }
        }
    }
    tavrin::pixart::PixArtConfig narrow;
    narrow.hidden_size = 3;  // too narrow for four quarters: zeros
    for (float v : tavrin::pixart::pixart_position_table(narrow, 2, 2)) {
        EXPECT_EQ(v, 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Network against diffusers

struct LoadedPixArt {
    // Members are destroyed in reverse order: first the runner, which was built on the manager in
    // weights, then the weights, and last the folder holding the file they were read from. Keep
    // this order when adding members.
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<tavrin::pixart::PixArtRunner> runner;
};

// The reference's base size (sample_size 16 / patch 2) and interpolation scale.
const char* const kModelArgs = "pixart_pos_embed_base_size=8,pixart_interpolation_scale=1.5";

// A fresh runner of the fixture network in `layout` on `backend`.
std::unique_ptr<LoadedPixArt> load(const std::string& layout, ggml_backend_t backend) {
    auto n = std::make_unique<LoadedPixArt>();
    const std::string file = n->dir.path("pixart." + layout + ".safetensors");
    test::write_random_model(test::diffusion_fixture("pixart." + layout + ".manifest.json.gz"), file);
    EXPECT_TRUE(n->weights.add_source(file, kPrefix + "."));
    // Conversion has to come before the runner is built, because the runner takes its sizes and
    // tensor names from the catalog. It also brings the diffusers layout to the names used by the
    // probe tests, such as t_block.1.weight.
    n->weights.convert(VERSION_PIXART);
    n->runner = std::make_unique<tavrin::pixart::PixArtRunner>(backend, n->weights.catalog(), kPrefix,
                                                               n->weights.manager, kModelArgs);
    EXPECT_TRUE(n->runner->init_ok()) << n->runner->init_error();
    // The expectation above records a failure without stopping, so a runner that refused its
    // weights gets this far and must not be filled. Callers check init_ok() again before they
    // compute.
    if (n->runner->init_ok()) {
        n->weights.fill(*n->runner, kPrefix, backend);
    }
    return n;
}

// Builds the CPU network of a layout on first use and keeps it until the process ends, so the
// tests in this file share it. A test must therefore leave the runner and its catalog as it found
// them; one that needs another backend or a changed catalog takes its own through load() or a
// copy.
LoadedPixArt& network(const std::string& layout) {
    static std::map<std::string, std::unique_ptr<LoadedPixArt>> cache;
    auto& slot = cache[layout];
    if (!slot) {
        slot = load(layout, test::cpu_backend());
    }
    return *slot;
}

TEST(PixArtNetwork, MatchesDiffusers) {
    FixtureFile io("model/diffusion/pixart.io.safetensors");
    const tavrin::Tensor<float> context = host_tensor(io.get("in:context"));
    const tavrin::Tensor<float> t = host_tensor(io.get("in:t"));
    const tavrin::Tensor<float> mask = host_tensor(io.get("in:mask"));
    // Tolerances (normalised mean squared error against diffusers' float32 output): F32 weights
    // ~1e-7, all of it from ggml's CPU tanh GELU, which reads an F16 table (max abs ~1e-3 on values
    // of ~1); F16 weights a little more (ggml's product rounds the activations to F16 as well).
    const struct {
        const char* layout;
        double tolerance;
    } layouts[] = {{"diffusers", 1e-6}, {"single", 2e-6}};
    for (const auto& l : layouts) {
        LoadedPixArt& n = network(l.layout);
        ASSERT_TRUE(n.runner->init_ok()) << l.layout;
        // The sizes come from the weights alone: 64 is 16 heads of 4, and 8 output channels are
        // twice the 4 of the latent. The base size of 8 cannot be read from the weights and shows
        // that kModelArgs reached the runner.
        EXPECT_EQ(n.runner->config.depth, 2);
        EXPECT_EQ(n.runner->config.hidden_size, 64);
        EXPECT_EQ(n.runner->config.caption_channels, 32);
        EXPECT_EQ(n.runner->config.out_channels, 8);
        EXPECT_EQ(n.runner->config.pos_embed_base_size, 8);
        for (const char* latent : {"even", "odd"}) {
            // Both layouts go through the same inputs, but each has its own reference output,
            // named for example single.odd.mask:out.
            for (bool masked : {false, true}) {
                SCOPED_TRACE(std::string(l.layout) + " " + latent + (masked ? " masked" : ""));
                const tavrin::Tensor<float> x = host_tensor(io.get(std::string("in:") + latent));
                DiffusionParams p;
                p.x = &x;
                p.timesteps = &t;
                p.context = &context;
                // The caption mask travels in the y field; null means that no mask is applied.
                p.y = masked ? &mask : nullptr;
                const tavrin::Tensor<float> out = n.runner->compute(2, p);
                const auto want = io.get(std::string(l.layout) + "." + latent + (masked ? ".mask" : "") + ":out");
                // A fatal check, since the value comparison below pairs elements by position and
                // means nothing for tensors of different shapes.
                ASSERT_EQ(out.shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
                const test::Agreement a = test::agreement(out.values(), want.values);
                EXPECT_LE(a.nmse, l.tolerance) << "max abs " << a.max_abs;
            }
        }
    }
}

// The inputs of the odd latent with the caption mask, as one call.
struct MaskedCall {
    // The call parameters hold pointers to these tensors, so the object has to outlive each run()
    // made from it.
    tavrin::Tensor<float> context, t, mask, x;
    explicit MaskedCall(const FixtureFile& io)
        : context(host_tensor(io.get("in:context"))),
          t(host_tensor(io.get("in:t"))),
          mask(host_tensor(io.get("in:mask"))),
          x(host_tensor(io.get("in:odd"))) {}
    tavrin::Tensor<float> run(tavrin::pixart::PixArtRunner& runner) const {
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.y = &mask;
        return runner.compute(2, p);
    }
};

// On a loopback RPC server (a device backend), once whole and once with room for the weights and
// 128 KiB of buffers (the whole graph needs more with the runner's headroom): it then runs segment by
// segment between the marks: the prelude, the two blocks and the head.
using test::SegmentedExecution;
INSTANTIATE_TEST_SUITE_P(PixArt, SegmentedExecution,
                         testing::Values(test::SegmentedCase{
                             "diffusers, odd latent, caption mask",
                             [](ggml_backend_t backend) {
                                 // Shared ownership lets the closure below be copied and called
                                 // after this function has returned, while the inputs stay alive
                                 // and are read from the fixture just once.
                                 const auto call =
                                     std::make_shared<MaskedCall>(FixtureFile("model/diffusion/pixart.io.safetensors"));
                                 // Takes a fresh network from load() instead of the shared one,
                                 // which lives on the CPU backend. The run is held to the same
                                 // reference and the same 1e-6 as the F32 layout in
                                 // MatchesDiffusers.
                                 return test::cut_network(load("diffusers", backend), kPrefix,
                                                          [call](auto& runner) { return call->run(runner); });
                             },
                             128 << 10,
                             "pixart using 4 segments",
                             {},
                             "",
                             "model/diffusion/pixart.io.safetensors",
                             "diffusers.odd.mask:out",
                             1e-6,
                             false}));

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(PixArtRunner, RefusesRequestsWithAMessage) {
    LoadedPixArt& n = network("diffusers");
    ASSERT_TRUE(n.runner->init_ok());
    // x, t and ctx form a request that fits the tiny network: 4 latent channels and 6 caption
    // tokens of width 32. Each of the others departs from it in one respect, so a row fails for
    // the reason it names. The default-constructed tensor is empty, which must be refused just
    // like a null context.
    const tavrin::Tensor<float> x({8, 8, 4, 1}), x2({8, 8, 4, 2}), x16({8, 8, 16, 1}), t({1}, {500.0f}),
        ctx({32, 6, 1}), wide({33, 6, 1}), mask5({5}), none;
    struct Row {
        const char* what;
        const tavrin::Tensor<float>* x;
        const tavrin::Tensor<float>* context;
        const tavrin::Tensor<float>* y;
        const char* message;
    } rows[] = {
        {"no context", &x, nullptr, nullptr, "a text context is required"},
        {"empty context", &x, &none, nullptr, "a text context is required"},
        {"context of another width", &x, &wide, nullptr, "does not fit: width 32"},
        {"mask of another length", &x, &ctx, &mask5, "the caption mask has 5 values for 6 caption tokens"},
        {"batch of two", &x2, &ctx, nullptr, "batch of 2"},
        {"other channels", &x16, &ctx, nullptr, "4 channels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tavrin_test::LogCapture log;
        DiffusionParams d;
        d.x = r.x;
        d.timesteps = &t;
        d.context = r.context;
        d.y = r.y;
        // A refusal is an empty tensor plus an error line, not an exception. The rows share one
        // runner, so a refused request must also leave it able to judge the next one.
        EXPECT_TRUE(n.runner->compute(1, d).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, r.message)) << log.dump();
    }
}

TEST(PixArtRunner, RefusesStoredWeightsOfAnotherShape) {
    // A copy, so that the change below does not reach the catalog of the shared network.
    TensorStorageMap catalog = network("diffusers").weights.catalog();
    // PixArt's t_block projects the width to six times itself, here 64 to 384, so 300 outputs
    // cannot fit. The sizes probed in the tests above come from other tensors, which leaves this
    // mismatch to the comparison of stored and expected shapes.
    catalog[kPrefix + ".t_block.1.weight"].ne[1] = 300;
    tavrin_test::LogCapture log;
    // The mismatch has to surface in the constructor, before any weight is loaded, and the message
    // must give the full tensor name with the stored shape.
    tavrin::pixart::PixArtRunner runner(test::cpu_backend(), catalog, kPrefix);
    EXPECT_FALSE(runner.init_ok());
    EXPECT_NE(runner.init_error().find("the weight model.diffusion_model.t_block.1.weight [64, 300] does not fit"),
              std::string::npos)
        << runner.init_error();
}

}  // namespace
