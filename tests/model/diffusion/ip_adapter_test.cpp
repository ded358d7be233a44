// The IP-Adapter image projections against diffusers (fixtures of
// tools/fixtures/make_ip_adapter_fixtures.py): ImageProjection and IPAdapterPlusImageProjection
// with random weights written in the original IP-Adapter layout (safetensors, and the PyTorch file
// adapters are published as), rebuilt by diffusers' own converter of that layout; one and two images; sizes read off
// the weights, including the published ones; files that do not form an adapter.
//
// Tolerance: the largest difference stays within 1e-4 of the reference's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../te/encoder_test_util.h"
#include "core/runner_test_util.h"
#include "model/diffusion/ip_adapter.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

// Checks the image projections on three levels: whole computations against stored reference
// tokens, the file loader on two container formats, and the probing of sizes and the width checks
// on made-up catalogs of names and shapes. The computing test goes through LoadedAdapter, which
// builds a runner from a ModelFiles catalog and then loads its parameters, while the catalog tests
// state their weights with record and catalog and need no file. Refusals come back as values: an
// error string from the probe or check_widths, and an empty tensor from compute.
constexpr int kThreads = 2;

std::string ip_fixture(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/ip_adapter/" + relative;
}

// The file is opened on the first call and kept for the rest of the program, so the returned
// reference stays valid after the calling test ends.
const test::FixtureFile& ip_reference() {
    static const test::FixtureFile file("model/ip_adapter/reference.safetensors");
    return file;
}

// Needs a non-empty vector, since minmax_element gives end iterators for an empty one and both are
// dereferenced. The result scales the tolerance: values from -2 to 3 have a range of 5, so a limit
// of 1e-4 allows a difference of 5e-4.
double range_of(const std::vector<float>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (double)*hi - (double)*lo;
}

struct LoadedAdapter {
    // The backend is held as a raw pointer, so the caller keeps it alive longer than this object;
    // the test declares it first for that reason.
    LoadedAdapter(ggml_backend_t backend, const ModelFiles& files)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_unique<tavrin::ip_adapter::IPAdapterRunner>(backend, files.catalog, "ip_adapter", manager)) {
        // The non-fatal form is needed because the fatal assertions contain a return statement
        // that does not compile in a constructor. Loading therefore goes on after a failure here.
        EXPECT_TRUE(runner->valid());
        std::map<std::string, ggml_tensor*> tensors;
        // The runner hands out its parameter tensors by name, and place_and_load then fills them
        // from the files, so no compute may run before this constructor is done.
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    // Declared before the runner because members are initialised in declaration order and the
    // runner's initialiser takes this manager. Destruction runs the other way round, so the runner
    // goes first.
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<tavrin::ip_adapter::IPAdapterRunner> runner;
};

TEST(IPAdapter, PlainAndPlusMatchDiffusersForOneAndTwoImages) {
    ggml_backend_ptr cpu = cpu_backend();
    const test::FixtureFile& ref = ip_reference();
    struct Case {
        const char* file;
        const char* input;
        bool plus;
        int64_t input_width, tokens;
    };
    // The third row holds the plain adapter again in the PyTorch container and repeats the first
    // row's expectations.
    const Case cases[] = {
        {"plain.safetensors", "pooled.4", false, 24, 4},
        {"plus.safetensors", "hidden.3", true, 32, 6},
        {"plain.bin", "pooled.4", false, 24, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ModelFiles files;
        ASSERT_TRUE(files.add(ip_fixture(c.file), "", VERSION_SD1));
        LoadedAdapter adapter(cpu.get(), files);
        EXPECT_EQ(adapter.runner->is_plus(), c.plus);
        EXPECT_EQ(adapter.runner->shape().input_width, c.input_width);
        EXPECT_EQ(adapter.runner->shape().token_width, 40);
        EXPECT_EQ(adapter.runner->num_tokens(), c.tokens);

        const test::FixtureTensor in = ref.get(c.input);
        // The reference is chosen by the adapter's kind and not by its file, so plain.bin has to
        // give the same tokens as plain.safetensors.
        const test::FixtureTensor want = ref.get(std::string(c.plus ? "plus" : "plain") + ".tokens");
        const Tensor<float> both = adapter.runner->compute(kThreads, Tensor<float>(in.ne, in.values));
        // Shapes are written innermost dimension first: token width, tokens per image, images. The
        // assertion is fatal because the comparison below needs vectors of equal length.
        ASSERT_EQ(both.shape(), (tavrin::Shape{40, c.tokens, 2}));
        EXPECT_LE(compare(both.values(), want.values).max_abs, 1e-4 * range_of(want.values));

        // Images lie along the last dimension, so setting it to 1 and passing the values of the
        // first image keeps shape and value count in step.
        tavrin::Shape one_shape = in.ne;
        one_shape.back() = 1;
        const Tensor<float> one = adapter.runner->compute(kThreads, Tensor<float>(one_shape, rows(in, 0, 1)));
        const std::vector<float> first = rows(want, 0, 1);
        ASSERT_EQ(one.shape(), (tavrin::Shape{40, c.tokens, 1}));
        // The range is taken from the first image's tokens alone, so the limit does not grow with
        // the spread of the second image.
        EXPECT_LE(compare(one.values(), first).max_abs, 1e-4 * range_of(first));

        // The unconditional side runs on zeros of the same shape and gives tokens of the same shape.
        const Tensor<float> zeros = adapter.runner->compute(kThreads, Tensor<float>(in.ne));
        EXPECT_EQ(zeros.shape(), both.shape());

        // Features of another width are refused.
        tavrin::Shape wrong = in.ne;
        // Only the width moves, by one; the number of images stays as in the accepted calls, so
        // the empty result can be put down to the width.
        wrong[0] += 1;
        EXPECT_TRUE(adapter.runner->compute(kThreads, Tensor<float>(wrong)).empty());
    }
}

// Published adapters are PyTorch files holding {"image_proj": ..., "ip_adapter": ...}: the same
// records as the safetensors layout, and the attention projections under the UNet's names.
TEST(IPAdapter, PyTorchCheckpointLoadsLikeTheSafetensorsFile) {
    ModelFiles bin, st;
    ASSERT_TRUE(bin.add(ip_fixture("plain.bin"), "", VERSION_SD1));
    ASSERT_TRUE(st.add(ip_fixture("plain.safetensors"), "", VERSION_SD1));
    // The two extra records are the attention projections looked up at the end. Together with the
    // search for each safetensors name below, the count rules out further strays in the PyTorch
    // file.
    ASSERT_EQ(bin.catalog.size(), st.catalog.size() + 2);
    for (const auto& [name, ts] : st.catalog) {
        SCOPED_TRACE(name);
        auto it = bin.catalog.find(name);
        ASSERT_NE(it, bin.catalog.end());
        // Fatal, so that the loop over dimensions reads no size that only one of the two records
        // has.
        ASSERT_EQ(it->second.n_dims, ts.n_dims);
        for (int d = 0; d < ts.n_dims; ++d) {
            EXPECT_EQ(it->second.ne[d], ts.ne[d]);
        }
        std::vector<float> from_bin, from_st;
        // The catalog is keyed by converted names, while the loader reads by the name stored in
        // the file; raw leads from the first to the second.
        ASSERT_TRUE(bin.loader.load_float_tensor(bin.raw.at(name).name, from_bin));
        ASSERT_TRUE(st.loader.load_float_tensor(st.raw.at(name).name, from_st));
        // Exact equality is right here: both files hold the same floats, and reading a container
        // involves no arithmetic.
        EXPECT_EQ(from_bin, from_st);
    }
    const std::string attn2 = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.";
    for (const char* projection : {"to_k_ip.weight", "to_v_ip.weight"}) {
        auto it = bin.catalog.find(attn2 + projection);
        ASSERT_NE(it, bin.catalog.end()) << projection;
        // A linear weight is [inputs, outputs]: 40 inputs match the token width of this adapter,
        // and 32 is the width of the attention layer.
        EXPECT_EQ(it->second.ne[0], 40);
        EXPECT_EQ(it->second.ne[1], 32);
    }
}

// Describes a weight by name and shape only, with no data behind it. Sizes go innermost first, and
// dimensions beyond those given keep the defaults of TensorStorage.
TensorStorage record(const std::string& name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = name;
    ts.n_dims = (int32_t)ne.size();
    for (size_t d = 0; d < ne.size(); ++d) {
        ts.ne[d] = ne[d];
    }
    return ts;
}

TensorStorageMap catalog(const std::vector<TensorStorage>& records) {
    TensorStorageMap map;
    for (const TensorStorage& ts : records) {
        map.insert({ts.name, ts});
    }
    return map;
}

// The published adapters: plain SD 1.5 (ViT-H projection 1024 -> 4 tokens of 768) and plus SD 1.5
// (1280-wide latents, 16 queries, 4 layers of 20 heads of 64, output 768).
TEST(IPAdapter, ReadsThePublishedSizesOffTheWeights) {
    const std::string p = "ip_adapter.image_proj.";
    const tavrin::ip_adapter::AdapterShape plain = tavrin::ip_adapter::probe_adapter(
        catalog({record(p + "proj.weight", {1024, 3072}), record(p + "proj.bias", {3072}),
                 record(p + "norm.weight", {768}), record(p + "norm.bias", {768})}),
        "ip_adapter");
    EXPECT_TRUE(plain.error.empty()) << plain.error;
    EXPECT_FALSE(plain.is_plus);
    // The norm's 768 is the token width, and the projection's 3072 outputs make 3072 / 768 = 4
    // tokens.
    EXPECT_EQ(plain.num_tokens, 4);
    EXPECT_EQ(plain.token_width, 768);
    EXPECT_EQ(plain.input_width, 1024);

    std::vector<TensorStorage> plus_records = {
        record(p + "latents", {1280, 16, 1}), record(p + "proj_in.weight", {1280, 1280}),
        record(p + "proj_out.weight", {1280, 768}), record(p + "norm_out.weight", {768})};
    // Each layer brings the query matrix of its attention (.0.to_q) and the first matrix of its
    // feed-forward part (.1.1).
    for (int i = 0; i < 4; ++i) {
        const std::string l = p + "layers." + std::to_string(i);
        plus_records.push_back(record(l + ".0.to_q.weight", {1280, 1280}));
        plus_records.push_back(record(l + ".1.1.weight", {1280, 5120}));
    }
    tavrin::ip_adapter::AdapterShape plus = tavrin::ip_adapter::probe_adapter(catalog(plus_records), "ip_adapter");
    EXPECT_TRUE(plus.error.empty()) << plus.error;
    EXPECT_TRUE(plus.is_plus);
    EXPECT_EQ(plus.resampler.depth, 4);
    // Heads follow from the query matrix's 1280 outputs at 64 per head: 1280 / 64 = 20.
    EXPECT_EQ(plus.resampler.heads(), 20);
    EXPECT_EQ(plus.resampler.dim_head, 64);
    EXPECT_EQ(plus.num_tokens, 16);
    EXPECT_EQ(plus.token_width, 768);
    EXPECT_EQ(plus.input_width, 1280);
    EXPECT_EQ(plus.resampler.ff_inner_dim, 5120);

    // Depth is the first missing layer.
    plus_records.resize(plus_records.size() - 2);
    // The two records cut off were the whole of layer 3, which leaves layers 0 to 2.
    EXPECT_EQ(tavrin::ip_adapter::probe_adapter(catalog(plus_records), "ip_adapter").resampler.depth, 3);
}

// An adapter beside an image encoder and a UNet of other widths: ViT-bigG (1664 wide, projection
// 1280) or ViT-L beside SD 1.5 adapters, an SDXL adapter (tokens 2048) beside an SD 1.5 UNet.
TEST(IPAdapter, RefusesMismatchedEncoderAndUNetWidthsNamingBoth) {
    tavrin::ip_adapter::AdapterShape plain;
    plain.input_width = 1024;
    plain.token_width = 768;
    plain.num_tokens = 4;
    tavrin::ip_adapter::AdapterShape plus = plain;
    plus.is_plus = true;
    plus.input_width = 1280;
    plus.num_tokens = 16;
    tavrin::ip_adapter::AdapterShape sdxl_plus = plus;
    sdxl_plus.token_width = 2048;
    struct Case {
        const char* what;
        const tavrin::ip_adapter::AdapterShape* shape;
        // A plain adapter is held against the projection width and a plus adapter against the
        // hidden width, which is why ViT-bigG is reported as 1280 in one row and 1664 in the
        // other. A unet of 0 stands for a UNet without to_k_ip.
        int64_t hidden, projection, unet;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {"plain beside ViT-H and SD 1.5", &plain, 1280, 1024, 768, ""},
        {"plus beside ViT-H and SD 1.5", &plus, 1280, 1024, 768, ""},
        {"plain beside ViT-bigG", &plain, 1664, 1280, 768,
         "takes CLIP features 1024 wide, but the image encoder gives 1280"},
        {"plus beside ViT-bigG", &plus, 1664, 1280, 768,
         "takes CLIP features 1280 wide, but the image encoder gives 1664"},
        {"plain beside ViT-L", &plain, 1024, 768, 768, "1024 wide, but the image encoder gives 768 (projection width)"},
        {"SDXL adapter beside an SD 1.5 UNet", &sdxl_plus, 1280, 1024, 768,
         "makes tokens 2048 wide, but the UNet's to_k_ip takes 768"},
        {"SD 1.5 adapter beside an SDXL UNet", &plus, 1280, 1024, 2048,
         "makes tokens 768 wide, but the UNet's to_k_ip takes 2048"},
        {"UNet without to_k_ip", &plain, 1280, 1024, 0, "no to_k_ip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = tavrin::ip_adapter::check_widths(*c.shape, c.hidden, c.projection, c.unet);
        if (c.message[0] == '\0') {
            EXPECT_TRUE(error.empty()) << error;
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

TEST(IPAdapter, RefusesWeightsThatFormNoAdapter) {
    const std::string p = "ip_adapter.image_proj.";
    struct Case {
        const char* what;
        std::vector<TensorStorage> records;
        const char* message;
    };
    // The rows go deeper into the probe step by step, each carrying just enough records to reach
    // its own refusal. 3000 lies between 3 x 768 = 2304 and 4 x 768 = 3072, and 1000 leaves 40
    // over after 15 heads of 64.
    const Case cases[] = {
        {"no projection", {record("model.diffusion_model.x.weight", {4, 4})}, "no IP-Adapter image projection"},
        {"tokens of a partial width",
         {record(p + "proj.weight", {1024, 3000}), record(p + "norm.weight", {768})},
         "not a whole number of tokens"},
        {"latents without proj_in", {record(p + "latents", {1280, 16, 1})}, "proj_in"},
        {"proj_in of another width",
         {record(p + "latents", {1280, 16, 1}), record(p + "proj_in.weight", {1024, 1024})},
         "proj_in"},
        {"no layer 0",
         {record(p + "latents", {1280, 16, 1}), record(p + "proj_in.weight", {1024, 1280}),
          record(p + "proj_out.weight", {1280, 768})},
         "no layer 0"},
        {"attention width of partial heads",
         {record(p + "latents", {1280, 16, 1}), record(p + "proj_in.weight", {1024, 1280}),
          record(p + "proj_out.weight", {1280, 768}), record(p + "layers.0.0.to_q.weight", {1280, 1000}),
          record(p + "layers.0.1.1.weight", {1280, 5120})},
         "not a multiple of 64"},
    };
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorStorageMap map = catalog(c.records);
        const tavrin::ip_adapter::AdapterShape s = tavrin::ip_adapter::probe_adapter(map, "ip_adapter");
        EXPECT_NE(s.error.find(c.message), std::string::npos) << s.error;
        tavrin::ip_adapter::IPAdapterRunner runner(cpu.get(), map, "ip_adapter");
        EXPECT_FALSE(runner.valid());
        // The runner was built from the same refused catalog and has no weights loaded, so compute
        // has to stop before it builds anything on them.
        EXPECT_TRUE(runner.compute(kThreads, Tensor<float>({1024, 1})).empty());
    }
}

}  // namespace
