// LLaDA-Image's connectors (query former, text projection, SigVQ image tokenizer) at reduced sizes
// against the plain-torch modules of tools/fixtures/make_llada_image_fixtures.py (the bilinear
// position grid by torch.nn.functional.interpolate), loaded through the real loader; the SigVQ
// position tables; the embedding-only pass of the language model; the refusals.
//
// Tolerance: normalised squared error 1e-5 against torch's F32 run (the patch convolutions use
// half-precision weights, which the fixture rounds the same way; their inputs are rounded too).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "encoder_test_util.h"
#include "model/te/llada_image_te.h"

namespace {

using namespace te_test;
using namespace tavrin::llada_image_te;
using tavrin::Tensor;

constexpr int kThreads = 2;
constexpr double kTolerance = 1e-5;

// The function-local static reads the fixture on the first call, and later calls get the same
// object, so the tests share one copy and may hold references into it until the program ends.
const test::FixtureFile& ref() {
    static const test::FixtureFile file("model/te/llada_image/reference.safetensors");
    return file;
}

const nlohmann::json& sizes() {
    static const nlohmann::json doc = read_json(fixture_path("llada_image/sizes.json"));
    return doc;
}

// The sizes come from the JSON so that the runner's shapes follow the fixture weights; a field
// that is not set here keeps the default of its struct. The refusal test below still spells some
// of them out (width 16, 8 queries), so a fixture of other sizes needs those numbers changed too.
QueryFormerParams qf_params() {
    const auto& s = sizes()["queryformer"];
    QueryFormerParams p;
    p.num_queries = s["num_queries"];
    p.hidden_size = s["hidden_size"];
    p.num_layers = s["num_layers"];
    p.num_heads = s["num_heads"];
    p.intermediate_size = s["intermediate_size"];
    return p;
}

TextProjectionParams tp_params() {
    const auto& s = sizes()["text_projection"];
    TextProjectionParams p;
    p.hidden_size = s["hidden_size"];
    p.intermediate_size = s["intermediate_size"];
    p.num_layers = s["num_layers"];
    p.num_heads = s["num_heads"];
    p.output_size = s["output_size"];
    return p;
}

SigVQParams sq_params() {
    const auto& s = sizes()["sigvq"];
    SigVQParams p;
    p.image_size = s["image_size"];
    p.patch_size = s["patch_size"];
    p.hidden_size = s["hidden_size"];
    p.intermediate_size = s["intermediate_size"];
    p.num_layers = s["num_layers"];
    p.num_heads = s["num_heads"];
    p.codebook_size = s["codebook_size"];
    p.code_dim = s["code_dim"];
    p.prior_dim = s["prior_dim"];
    return p;
}

// Returned by value: each caller owns its catalog and may edit it, as the refusal test does,
// without touching another test. A failed load is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
ModelFiles connector_files() {
    ModelFiles files;
    EXPECT_TRUE(files.add(fixture_path("llada_image/connectors.safetensors"), "", VERSION_LLADA_IMAGE));
    return files;
}

Tensor<float> tensor_of(const test::FixtureTensor& t) {
    return Tensor<float>(tavrin::Shape(t.ne.begin(), t.ne.end()), t.values);
}

// Builds a runner that is ready to compute. The order matters: the constructor of the runner
// creates the parameter tensors from the catalog, get_param_tensors collects them by name, and
// only then can place_and_load give them memory and values.
template <typename Runner>
struct Loaded {
    template <typename Params>
    Loaded(const ModelFiles& files, const std::string& prefix, const Params& params)
        : cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)),
          runner(std::make_unique<Runner>(cpu.get(), files.catalog, prefix, manager, params)) {
        // EXPECT and not ASSERT, which gtest does not allow in a constructor; the loading below
        // therefore goes on after a failure here.
        EXPECT_TRUE(runner->valid());
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        place_and_load(*manager, cpu.get(), files, tensors);
    }
    // The declaration order is part of the contract. Members are initialised from top to bottom,
    // so the backend and the manager exist when the runner is built from them, and they are
    // destroyed from bottom to top, so the runner goes first.
    ggml_backend_ptr cpu;
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    std::unique_ptr<Runner> runner;
};

TEST(LLaDAImageTE, ConnectorsMatchTorch) {
    const ModelFiles files = connector_files();
    {
        SCOPED_TRACE("query former");
        Loaded<QueryFormerRunner> qf(files, "queryformer", qf_params());
        const Tensor<float> out = qf.runner->compute(kThreads, tensor_of(ref().get("queryformer.in")));
        // The length of the output is the number of queries, whatever the length of the input.
        ASSERT_EQ(out.shape(), (tavrin::Shape{qf_params().hidden_size, qf_params().num_queries}));
        const Error e = compare(out.values(), ref().get("queryformer.out").values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
    {
        SCOPED_TRACE("text projection");
        Loaded<TextProjectionRunner> tp(files, "text_projection", tp_params());
        const Tensor<float> in = tensor_of(ref().get("text_projection.in"));
        const Tensor<float> out = tp.runner->compute(kThreads, in);
        // The projection changes the width of each token and keeps their number, so the second
        // dimension is taken from the input.
        ASSERT_EQ(out.shape(), (tavrin::Shape{tp_params().output_size, in.shape()[1]}));
        const Error e = compare(out.values(), ref().get("text_projection.out").values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
    }
    {
        // 64 x 48 pixels: 4 x 3 patches on the 8 x 8 stored grid. Patch 0's code is stored twice
        // (once doubled, at the last row): the tie must go to the highest index, else its token is
        // another code's.
        SCOPED_TRACE("sigvq");
        Loaded<SigVQRunner> sq(files, "sigvq", sq_params());
        Tensor<float> image = tensor_of(ref().get("sigvq.in"));
        // The runner accepts only [width, height, 3, 1], so the shape is set explicitly with the
        // batch dimension kept.
        image.reshape({64, 48, 3, 1});
        const Tensor<float> out = sq.runner->compute(kThreads, image);
        const int64_t prior = sq_params().prior_dim;
        ASSERT_EQ(out.shape(), (tavrin::Shape{prior, 12, 1}));
        const auto want = ref().get("sigvq.out").values;
        const Error e = compare(out.values(), want);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        const std::vector<float> got = out.values();
        // Dimension 0 is contiguous, so the first prior values are the token of patch 0. Comparing
        // them alone lets a wrong choice between the tied codes be reported as such, apart from
        // the error over all 12 tokens.
        const Error first = compare(std::vector<float>(got.begin(), got.begin() + prior),
                                    std::vector<float>(want.begin(), want.begin() + prior));
        EXPECT_LT(first.nmse, kTolerance) << "patch 0 took another code than the last of the tied ones";
        // Checks the reference and not the runner: if torch had not picked the last code for patch
        // 0, the comparison above would not exercise the tie.
        EXPECT_EQ(ref().get("sigvq.codes").values[0], (float)(sq_params().codebook_size - 1));
    }
}

// The arguments are the stored side, the patch rows and the patch columns; entry p is row *
// columns + column. Slots 0 to 3 hold the upper left, upper right, lower left and lower right
// neighbour. A patch i of n samples the grid at (i + 0.5) * 128 / n - 0.5, which is exactly i when
// n is 128.
TEST(LLaDAImageTE, PositionTables) {
    SigVQPositionTables t;
    // The stored 128 x 128 grid onto 128 x 128 patches: each cell exactly.
    build_sigvq_position_tables(128, 128, 128, t);
    ASSERT_EQ(t.index[0].size(), 128u * 128u);
    // One flag for the whole table, so a broken build gives one failure and not up to 16384.
    bool identity = true;
    for (int64_t i = 0; i < 128 && identity; ++i) {
        for (int64_t j = 0; j < 128; ++j) {
            const size_t p = (size_t)(i * 128 + j);
            identity = identity && t.index[0][p] == i * 128 + j && t.weight[0][p] == 1.0f && t.weight[1][p] == 0.0f &&
                       t.weight[2][p] == 0.0f && t.weight[3][p] == 0.0f;
        }
    }
    EXPECT_TRUE(identity);

    // One patch: the four central cells, a quarter each.
    build_sigvq_position_tables(128, 1, 1, t);
    // A single patch samples at 0.5 * 128 - 0.5 = 63.5 both ways, halfway between cells 63 and 64,
    // which makes each weight 0.5 * 0.5.
    EXPECT_EQ((std::vector<int32_t>{t.index[0][0], t.index[1][0], t.index[2][0], t.index[3][0]}),
              (std::vector<int32_t>{63 * 128 + 63, 63 * 128 + 64, 64 * 128 + 63, 64 * 128 + 64}));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(t.weight[k][0], 0.25f) << k;
    }

    // 256 rows: row 0 samples at -0.25, both rows clamp to 0 and the weights still sum to 1.
    build_sigvq_position_tables(128, 256, 3, t);
    // The first three entries are the three columns of row 0. Its sample, 0.5 * 128 / 256 - 0.5 =
    // -0.25, lies 0.75 of the way from row -1 to row 0, so the lower pair carries 0.75 in total
    // even though the upper pair is clamped to the same row.
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(t.index[0][p] / 128, 0);
        EXPECT_EQ(t.index[2][p] / 128, 0);
        EXPECT_FLOAT_EQ(t.weight[2][p] + t.weight[3][p], 0.75f);
    }
    for (size_t p = 0; p < t.index[0].size(); ++p) {
        const float sum = t.weight[0][p] + t.weight[1][p] + t.weight[2][p] + t.weight[3][p];
        ASSERT_NEAR(sum, 1.0f, 1e-6f) << p;
    }

    // 512 x 384 pixels: 32 x 24 patches, 768 tokens; token 33 is patch row 1, column 1, which
    // samples the grid at (1.5 * 128 / 32 - 0.5) = 5.5 across and 1.5 * 128 / 24 - 0.5 down.
    build_sigvq_position_tables(128, 24, 32, t);
    ASSERT_EQ(t.index[0].size(), 768u);
    // This is 8 - 0.5 = 7.5, so the upper row is 7 and the expected index is 7 * 128 + 5 = 901.
    const double sy = 1.5 * 128.0 / 24.0 - 0.5;
    EXPECT_EQ(t.index[0][33], (int32_t)std::floor(sy) * 128 + 5);
    // Slot 1 is the upper right cell: half of the vertical weight times half of the horizontal
    // one, 0.25.
    EXPECT_FLOAT_EQ(t.weight[1][33], (float)((1.0 - (sy - std::floor(sy))) * 0.5));
}

TEST(LLaDAImageTE, EmbeddingPassReturnsTableRows) {
    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    ModelFiles files;
    ASSERT_TRUE(
        files.add(fixture_path("llada_image/lm.safetensors"), std::string(kLLMPrefix) + ".", VERSION_LLADA_IMAGE));
    LoadedLLM llm(cpu.get(), files, tavrin::llm::LLMArch::LLADA2_MOE);
    // Covers the first and the last row of the table, an unsorted order and a repeated id, which
    // must yield its row twice.
    const std::vector<int> ids = {3, 0, 319, 64, 3};
    const Tensor<float> out = llm.runner->compute_input_embeds(kThreads, Tensor<int>({5}, ids));
    const int64_t H = llm.runner->config.hidden_size;
    ASSERT_EQ(out.shape(), (tavrin::Shape{H, 5}));
    ggml_tensor* table = llm.tensors.at(std::string(kLLMPrefix) + ".model.embed_tokens.weight");
    std::vector<float> rows;
    for (int id : ids) {
        std::vector<float> row((size_t)H);
        std::vector<ggml_fp16_t> half((size_t)H);
        // The bytes below are read as half floats, so another stored type has to stop the test
        // here.
        ASSERT_EQ(table->type, GGML_TYPE_F16);
        // nb[1] is the byte stride of a row, so id * nb[1] is where the row of that token starts.
        ggml_backend_tensor_get(table, half.data(), (size_t)id * table->nb[1], (size_t)H * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(half.data(), row.data(), H);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // Exact equality is right here: widening F16 to F32 loses nothing, and the pass does no other
    // arithmetic on the rows.
    EXPECT_EQ(out.values(), rows);

    tavrin_test::LogCapture log;
    // 320 is the first id past the end. One bad id refuses the whole call, including the valid id
    // 1.
    EXPECT_TRUE(llm.runner->compute_input_embeds(kThreads, Tensor<int>({2}, {1, 320})).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "token id 320 is outside the table of 320 rows"));
    EXPECT_TRUE(llm.runner->compute_input_embeds(kThreads, Tensor<int>()).empty());
}

TEST(LLaDAImageTE, RefusesWeightsOfOtherShapesAndBadInputs) {
    // Each case enlarges one dimension of a catalog entry by one, and the fragment holds the
    // enlarged shape: the first weight goes from 3 * 16 = 48 to 49, the others from 24 to 25 and
    // from 64 to 65.
    struct Case {
        const char* weight;
        int dim;
        const char* fragment;
    };
    const Case cases[] = {
        {"queryformer.query_blocks.0.cross_attn.in_proj_weight", 1, "in_proj_weight' is [16, 49"},
        {"text_projection.projector.weight", 1, "projector.weight' is [16, 25"},
        {"sigvq.vqmodel.quantize.embedding.weight", 1, "quantize.embedding.weight' is [24, 65"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        ModelFiles files = connector_files();
        // Only the catalog entry changes, not the file. The name must exist in the catalog, since
        // the result of find is used directly.
        files.catalog.find(c.weight)->second.ne[c.dim] += 1;
        ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        // Installed before the runner is built, because the refusal is logged during construction.
        tavrin_test::LogCapture log;
        bool valid = true;
        const std::string w = c.weight;
        if (w.starts_with("queryformer")) {
            // No residency manager is needed: the shapes are checked against the catalog in the
            // constructor, before anything is placed or loaded.
            valid = QueryFormerRunner(cpu.get(), files.catalog, "queryformer", nullptr, qf_params()).valid();
        } else if (w.starts_with("text_projection")) {
            valid = TextProjectionRunner(cpu.get(), files.catalog, "text_projection", nullptr, tp_params()).valid();
        } else {
            valid = SigVQRunner(cpu.get(), files.catalog, "sigvq", nullptr, sq_params()).valid();
        }
        EXPECT_FALSE(valid);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.fragment));
    }
    {
        // A weight the files do not hold.
        ModelFiles files = connector_files();
        files.catalog.erase("sigvq.prior_token_embedding.weight");
        ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        tavrin_test::LogCapture log;
        EXPECT_FALSE(SigVQRunner(cpu.get(), files.catalog, "sigvq", nullptr, sq_params()).valid());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "no weight 'sigvq.prior_token_embedding.weight'"));
    }

    // Inputs: a message and an empty result.
    const ModelFiles files = connector_files();
    // Both runners are built once and reused for the inputs below, so a refusal must also leave
    // the runner able to work: the query former computes normally after its refused input.
    Loaded<SigVQRunner> sq(files, "sigvq", sq_params());
    Loaded<QueryFormerRunner> qf(files, "queryformer", qf_params());
    struct Input {
        const char* what;
        tavrin::Shape shape;
        const char* fragment;
    };
    // The sizes sit just past the limits: 15 pixels is one short of a 16-pixel patch, and 16 * 513
    // = 8208 pixels makes 513 patches where 512 are allowed.
    const Input inputs[] = {
        {"RGBA", {32, 32, 4, 1}, "expected one image [width, height, 3, 1]"},
        {"two images", {32, 32, 3, 2}, "expected one image"},
        {"under one patch", {15, 64, 3, 1}, "holds no whole 16-pixel patch"},
        {"grid too large", {16 * 513, 16, 3, 1}, "at most 512 a side"},
    };
    for (const Input& in : inputs) {
        SCOPED_TRACE(in.what);
        tavrin_test::LogCapture log;
        // Only the shape is given, since the refusal depends on nothing else.
        EXPECT_TRUE(sq.runner->compute(kThreads, Tensor<float>(in.shape)).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, in.fragment));
    }
    tavrin_test::LogCapture log;
    // The width is 15 where the hidden size is 16.
    EXPECT_TRUE(qf.runner->compute(kThreads, Tensor<float>({15, 3})).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "expected an input [16, n]"));
    // An input of a single row, and one of many: the query count stays.
    EXPECT_EQ(qf.runner->compute(kThreads, Tensor<float>({16, 1})).shape(), (tavrin::Shape{16, 8}));
    EXPECT_EQ(qf.runner->compute(kThreads, Tensor<float>({16, 300})).shape(), (tavrin::Shape{16, 8}));
}

}  // namespace
