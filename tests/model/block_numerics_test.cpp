// Every layer and block with random weights against the same module in PyTorch (torch.nn, or
// diffusers' own block where one exists): tests/fixtures/model/blocks.safetensors, written by
// tools/fixtures/make_blocks_fixtures.py. Weights reach the blocks through the program's model
// loader records, so the stored-type rules are exercised on real files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/block_harness.h"

using test::BlockFixtures;
using test::GraphHarness;

namespace {

// Turns a fixture tensor stored as "<case>:<name>" into a graph input, so for the case "linear"
// the name "x" reads "linear:x". It holds only references, so the harness and the case name must
// outlive it.
struct Inputs {
    GraphHarness& h;
    const std::string& case_name;
    ggml_tensor* operator()(const std::string& name) const {
        const auto t = BlockFixtures::get().file.get(case_name + ":" + name);
        // The fixture hands its values over as floats, while ggml's row lookup takes I32 indices,
        // so this one name is converted. An integer input under another name would reach the block
        // as floats.
        if (name == "ids") {
            std::vector<int32_t> ids(t.values.begin(), t.values.end());
            return h.input_i32(ids, t.ne_at(0), t.ne_at(1));
        }
        return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
    }
};

using Forward = std::function<ggml_tensor*(GGMLBlock&, GGMLRunnerContext*, const Inputs&)>;

// The forward call of blocks that take the single input "x". The cast is unchecked: T must be the
// very type that the case's make function builds.
template <typename T>
Forward unary() {
    return
        [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) { return static_cast<T&>(b).forward(rc, in("x")); };
}

// One row of the test table. The name is at once the prefix of the block's weights in the catalog,
// the prefix of its inputs and its "out" tensor, and the gtest suffix, so it must be unique and
// hold only letters, digits and underscores.
struct BlockCase {
    std::string name;
    // A factory rather than a finished block: the test calls it once per pass, since a block's
    // parameters live in the context of the LoadedBlock that initialised it.
    std::function<std::shared_ptr<GGMLBlock>()> make;
    Forward forward;
    double tolerance;  // normalised mean squared error against the reference
    // Optional changes to the block context before the graph is built; rows that leave it out get
    // a null function, which the test skips.
    std::function<void(GGMLRunnerContext&)> configure = nullptr;

    // gtest finds this by argument lookup and prints the case name; without it a failure would
    // show the struct as raw bytes.
    friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
};

// Tolerances: F32 end to end ~1e-12; F16 kernels or weights (convolutions round their input to
// F16 as well) ~1e-7; GELU (ggml's tanh form from a half-precision table) ~1e-7.
std::vector<BlockCase> cases() {
    using P = std::pair<int, int>;
    using T3 = std::tuple<int, int, int>;
    // Listing the cases builds no block, it only stores the factories. The constructor arguments
    // must give the parameter shapes stored in the fixture file under the same case name.
    return {
        {"linear", [] { return std::make_shared<Linear>(24, 40); }, unary<Linear>(), 1e-10},
        {"conv2d",
         [] {
             // Each pair differs between its two axes, so a block that swapped height and width
             // would not reproduce the reference.
             return std::make_shared<Conv2d>(8, 12, P{3, 5}, P{2, 1}, P{1, 2});
         },
         unary<Conv2d>(), 1e-6},
        {"conv2d_grouped",
         [] {
             return std::make_shared<Conv2d_grouped>(8, 12, 4, P{3, 3}, P{1, 1}, P{1, 1});
         },
         unary<Conv2d_grouped>(), 1e-6},
        {"conv2d_depthwise",
         [] {
             // As many groups as channels, so each kernel sees one channel; the case above has 4
             // groups, each with 2 input and 3 output channels.
             return std::make_shared<Conv2d_grouped>(8, 8, 8, P{3, 3}, P{1, 1}, P{1, 1});
         },
         unary<Conv2d_grouped>(), 1e-6},
        {"conv3d",
         [] {
             return std::make_shared<Conv3d>(4, 6, T3{3, 3, 3}, T3{1, 2, 2}, T3{1, 1, 1});
         },
         unary<Conv3d>(), 1e-6},
        {"conv1d", [] { return std::make_shared<Conv1d>(6, 9, 3, 3, 1, 1); }, unary<Conv1d>(), 1e-10},
        {"layer_norm", [] { return std::make_shared<LayerNorm>(24); }, unary<LayerNorm>(), 1e-10},
        {"rms_norm", [] { return std::make_shared<RMSNorm>(24, 1e-6f); }, unary<RMSNorm>(), 1e-10},
        {"group_norm", [] { return std::make_shared<GroupNorm>(4, 16, 1e-5f); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<GroupNorm&>(b).forward(rc, in("x"));
         },
         1e-10},
        {"embedding", [] { return std::make_shared<Embedding>(50, 16); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             // The tolerance of 0 below asks for exact equality, which a lookup can meet because
             // it picks out rows without arithmetic on them.
             return static_cast<Embedding&>(b).forward(rc, in("ids"));
         },
         0.0},
        {"mha_fused", [] { return std::make_shared<MultiheadAttention>(32, 4, true, true, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<MultiheadAttention&>(b).forward(rc, in("x"), in("mask"));
         },
         1e-10},
        {"attention",
         [] {
             // The strings set the names under which the projections find their weights, so they
             // must match those in the file, for example "attention.to_q.weight".
             return std::make_shared<MultiheadAttention>(32, 2, false, true, false, "to_q", "to_k", "to_v", "in_proj",
                                                         "to_out.0");
         },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<MultiheadAttention&>(b).forward(rc, in("x"));
         },
         1e-10},
        {"mlp", [] { return std::make_shared<Mlp>(24, 48); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<Mlp&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"ff_geglu", [] { return std::make_shared<FeedForward>(32, 24, 4, FeedForward::Activation::GEGLU); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<FeedForward&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"ff_gelu", [] { return std::make_shared<FeedForward>(32, 32, 4, FeedForward::Activation::GELU, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<FeedForward&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"timestep_embedder", [] { return std::make_shared<TimestepEmbedder>(64, 256, 48); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<TimestepEmbedder&>(b).forward(rc, in("t"));
         },
         1e-8},
        {"qwen_timestep", [] { return std::make_shared<tavrin::qwen::TimestepEmbedding>(16, 32, 24); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<tavrin::qwen::TimestepEmbedding&>(b).forward(rc, in("x"));
         },
         1e-10},
        {"patch_embed", [] { return std::make_shared<PatchEmbed>(2, 4, 32, true, true, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<PatchEmbed&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"patch_embed_3d",
         [] {
             return std::make_shared<PatchEmbed>(T3{1, 2, 2}, 4, 16);
         },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<PatchEmbed&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"resblock", [] { return std::make_shared<ResBlock>(32, 48, 64); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<ResBlock&>(b).forward(rc, in("x"), in("emb"));
         },
         1e-6},
        {"video_resblock", [] { return std::make_shared<VideoResBlock>(32, 48, 32); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<VideoResBlock&>(b).forward(rc, in("x"), in("emb"), 3);
         },
         1e-6},
        {"resnet", [] { return std::make_shared<ResnetBlock>(32, 64); }, unary<ResnetBlock>(), 1e-6},
        {"video_resnet", [] { return std::make_shared<VideoResnetBlock>(32, 32, 3); }, unary<VideoResnetBlock>(), 1e-6},
        {"ae3dconv",
         [] {
             return std::make_shared<AE3DConv>(16, 16, P{3, 3}, 3, P{1, 1}, P{1, 1});
         },
         unary<AE3DConv>(), 1e-6},
        {"upsample", [] { return std::make_shared<UpSampleBlock>(16, 24); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<UpSampleBlock&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"downsample", [] { return std::make_shared<DownSampleBlock>(16, 24); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<DownSampleBlock&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"downsample_asym", [] { return std::make_shared<DownSampleBlock>(16, 24, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             return static_cast<DownSampleBlock&>(b).forward(rc, in("x"));
         },
         1e-6},
        {"downsample_circ", [] { return std::make_shared<DownSampleBlock>(16, 24, true); },
         [](GGMLBlock& b, GGMLRunnerContext* rc, const Inputs& in) {
             // The same block as in downsample_asym; only the wrap-around flags set below make
             // this case differ in how it computes.
             return static_cast<DownSampleBlock&>(b).forward(rc, in("x"));
         },
         1e-6,
         [](GGMLRunnerContext& rc) {
             // The flags reach this case alone, since each pass of the test makes a context of its
             // own.
             rc.circular_x = true;
             rc.circular_y = true;
         }},
    };
}

// Adds nothing to the gtest base; it ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class BlockNumericsTest : public ::testing::TestWithParam<BlockCase> {};

// Both with ggml's kernels and with the program's own CPU operations (the product, the
// convolution, the fused group norm, and the early shortcut that lets a norm overwrite its input).
TEST_P(BlockNumericsTest, MatchesPyTorch) {
    const BlockCase& c = GetParam();
    const auto& fixtures = BlockFixtures::get();
    const auto want = fixtures.file.get(c.name + ":out");
    for (bool cpu_ops : {false, true}) {
        SCOPED_TRACE(cpu_ops ? "own CPU operations" : "ggml operations");
        // Declared before the block and its weights, so it is destroyed after them and its backend
        // is still there when the weight buffer is freed.
        GraphHarness h;
        auto block = c.make();
        // The parameter types come from the catalog and the values from the fixture tensor of the
        // same full name, converted to that type.
        test::LoadedBlock loaded(*block, fixtures.catalog, c.name, h.backend(), &fixtures.file);
        ASSERT_TRUE(loaded.ok);
        GGMLRunnerContext rc = test::block_context(h);
        // This and the configure call must come before forward, which reads the context while it
        // builds the graph.
        rc.cpu_gemm = cpu_ops;
        if (c.configure) {
            c.configure(rc);
        }
        // Only builds the graph; the numbers are computed by the harness below. The temporary
        // Inputs lives until this statement ends, long enough for forward to fetch its tensors.
        ggml_tensor* out = c.forward(*block, &rc, Inputs{h, c.name});
        // The error below compares flat vectors, which carry no shape, so the extents are checked
        // on their own, in ggml's order with the innermost dimension first.
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(out->ne[i], want.ne_at(i)) << "dimension " << i;
        }
        const double err = test::nmse(h.compute(out), want.values);
        // The error is a squared measure: 1e-6 allows a relative deviation of about 1e-3, and
        // 1e-10 about 1e-5. A NaN fails too, as it compares false.
        EXPECT_LE(err, c.tolerance);
    }
}

// The last argument names each test after its case instead of an index, giving
// Blocks/BlockNumericsTest.MatchesPyTorch/conv2d, so a single block can be picked with a gtest
// filter.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockNumericsTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
