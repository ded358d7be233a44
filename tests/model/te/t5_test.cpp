// The T5 and UMT5 encoders against transformers' T5EncoderModel / UMT5EncoderModel: reduced models
// saved by save_pretrained, read through the model readers and the weight-name conversion, their
// sizes probed from the weights; hidden states with and without an attention mask, the relative
// position buckets against transformers' own, refused inputs, and a segmented run on a second
// device.
//
// Tolerance: hidden states within a normalised squared error of 1e-5 (F32 weights; ggml's GELU
// reads a half-precision table: about 1e-6 measured).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/t5.h"
#include "common/log_capture.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

// Compares T5Runner with stored hidden states of a T5 and a UMT5 model, and checks the steps that
// lead up to them. t5_files turns a folder into a catalog, the runner takes its sizes from that
// catalog, and LoadedT5 then loads the weights through a residency manager before any compute. The
// caller passes is_umt5, so it must agree with the folder. Where only sizes matter, hand-made
// catalogs of names and shapes stand in for files.
constexpr double kTolerance = 1e-5;
constexpr int kThreads = 2;
// Kept without a trailing dot: t5_files adds one when it puts the file's names under the prefix,
// while the runner and the probe take it bare.
const char* const kPrefix = "text_encoders.t5xxl.transformer";

struct LoadedT5 {
    // Weights are placed and loaded before the constructor returns, so files may be a temporary,
    // as in the test of refused inputs.
    LoadedT5(ggml_backend_t backend, const ModelFiles& files, bool is_umt5)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_unique<T5Runner>(backend, files.catalog, kPrefix, is_umt5, manager)) {
        EXPECT_TRUE(runner->valid());
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    // Must stay declared before runner. Members are initialised in declaration order, and runner's
    // initialiser is given this pointer.
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<T5Runner> runner;
};

ModelFiles t5_files(const std::string& folder, TavrinVersion version) {
    ModelFiles files;
    EXPECT_TRUE(files.add(fixture_path(folder + "/model.safetensors"), std::string(kPrefix) + ".", version));
    return files;
}

// 0 where transformers' mask is 1, -inf where it is 0.
Tensor<float> additive_mask(const std::vector<float>& ones_and_zeros) {
    std::vector<float> m(ones_and_zeros.size());
    for (size_t i = 0; i < m.size(); ++i) {
        // The mask is added to the attention scores before the softmax, where minus infinity
        // becomes a weight of exactly zero. {1, 1, 0} turns into {0, 0, -inf}.
        m[i] = ones_and_zeros[i] != 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    return Tensor<float>({(int64_t)m.size()}, m);
}

TEST(T5Encoder, SizesAreReadFromTheWeights) {
    struct Case {
        const char* folder;
        TavrinVersion version;
        bool is_umt5;
        T5Config expected;
    };
    // The two reduced models differ just in their vocabulary, 512 against 576 rows, and in
    // shared_position_bias.
    T5Config t5{6, 16, 32, 40, 4, 512, true};
    T5Config umt5{6, 16, 32, 40, 4, 576, false};
    for (const Case& c : {Case{"t5", VERSION_SD3, false, t5}, Case{"umt5", VERSION_WAN2, true, umt5}}) {
        SCOPED_TRACE(c.folder);
        const T5Config p = T5Config::probe(t5_files(c.folder, c.version).catalog, kPrefix, c.is_umt5);
        EXPECT_EQ(p.num_layers, c.expected.num_layers);
        EXPECT_EQ(p.model_dim, c.expected.model_dim);
        EXPECT_EQ(p.inner_dim, c.expected.inner_dim);
        EXPECT_EQ(p.ff_dim, c.expected.ff_dim);
        EXPECT_EQ(p.num_heads, c.expected.num_heads);
        EXPECT_EQ(p.vocab_size, c.expected.vocab_size);
        EXPECT_EQ(p.shared_position_bias, c.expected.shared_position_bias);
    }

    // Without a position table the head width is taken as 64; names of other prefixes do not count.
    TensorStorageMap catalog;
    // Adds an entry with a name and a shape but no data, which is all the probe reads. ne0 is the
    // innermost dimension, so a projection from 4096 to 2048 is given as (4096, 2048).
    auto add = [&](const std::string& name, int64_t ne0, int64_t ne1) {
        TensorStorage ts;
        ts.name = name;
        ts.n_dims = 2;
        ts.ne[0] = ne0;
        ts.ne[1] = ne1;
        catalog.insert({name, ts});
    };
    // The q weight gives the inner width of 2048, and with 64 per head that makes the 32 heads
    // expected below.
    add("p.encoder.block.0.layer.0.SelfAttention.q.weight", 4096, 2048);
    for (int i = 0; i < 12; ++i) {
        add("p.encoder.block." + std::to_string(i) + ".layer.0.layer_norm.weight", 4096, 1);
    }
    // If this block under another prefix counted, num_layers would no longer be 12.
    add("q.encoder.block.30.layer.0.layer_norm.weight", 4096, 1);
    const T5Config p = T5Config::probe(catalog, "p", false);
    EXPECT_EQ(p.inner_dim, 2048);
    EXPECT_EQ(p.num_heads, 32);
    EXPECT_EQ(p.num_layers, 12);
    // The catalog holds no embedding table, so the vocabulary falls back to a default that depends
    // on is_umt5.
    EXPECT_EQ(p.vocab_size, 32128);
    EXPECT_EQ(T5Config::probe(catalog, "p", true).vocab_size, 256384);
}

TEST(T5Encoder, PositionBucketsEqualTransformers) {
    const test::FixtureFile& ref = reference();
    const std::vector<int> relative = ints(ref.get("t5.bucket_relative").values);
    const std::vector<int32_t> buckets =
        relative_position_bucket(std::vector<int32_t>(relative.begin(), relative.end()));
    EXPECT_EQ(std::vector<int>(buckets.begin(), buckets.end()), ints(ref.get("t5.bucket").values));

    // Five positions, query-major: keys before the query count up from 0, keys after it from 16.
    const std::vector<int32_t> five = T5Runner::position_buckets(5, 5);
    // The first row is query 0 against keys 0 to 4. The key at the query's own position gets
    // bucket 0, and a key d places later gets 16 + d, so the row goes from 0 straight to 17.
    EXPECT_EQ(std::vector<int32_t>(five.begin(), five.begin() + 5), (std::vector<int32_t>{0, 17, 18, 19, 20}));
    // The last row is query 4, whose keys lie 4, 3, 2, 1 and 0 places back. Distances this small
    // are their own bucket numbers.
    EXPECT_EQ(std::vector<int32_t>(five.end() - 5, five.end()), (std::vector<int32_t>{4, 3, 2, 1, 0}));
}

TEST(T5Encoder, MatchesTransformersWithAndWithoutMask) {
    ggml_backend_ptr cpu = cpu_backend();
    const test::FixtureFile& ref = reference();
    struct Case {
        const char* tag;
        TavrinVersion version;
        bool is_umt5;
    };
    for (const Case& c : {Case{"t5", VERSION_SD3, false}, Case{"umt5", VERSION_WAN2, true}}) {
        SCOPED_TRACE(c.tag);
        const ModelFiles files = t5_files(c.tag, c.version);
        LoadedT5 t5(cpu.get(), files, c.is_umt5);
        const std::string tag = c.tag;
        // 150 ids give relative distances up to 149, far past the five positions checked by hand
        // above.
        const Tensor<int> ids({150}, ints(ref.get(tag + ".ids").values));

        const Tensor<float> plain = t5.runner->compute(kThreads, ids, {}, false);
        // The shape is model width, tokens, batch.
        ASSERT_EQ(plain.shape(), (tavrin::Shape{16, 150, 1}));
        EXPECT_LT(compare(plain.values(), ref.get(tag + ".hidden").values).nmse, kTolerance);

        const Tensor<float> mask = additive_mask(ref.get(tag + ".mask").values);
        const Tensor<float> masked = t5.runner->compute(kThreads, ids, mask, false);
        EXPECT_LT(compare(masked.values(), ref.get(tag + ".hidden_masked").values).nmse, kTolerance);

        // A large finite negative value masks the same keys.
        Tensor<float> finite = mask;
        for (float& v : finite.values()) {
            v = v == 0.0f ? 0.0f : -1e30f;
        }
        // Both sides come from this runner, so the bound is far tighter than kTolerance. A score
        // near -1e30 also has a softmax weight of zero in float.
        EXPECT_LT(compare(t5.runner->compute(kThreads, ids, finite, false).values(), masked.values()).nmse, 1e-12);
    }
}

TEST(T5Encoder, RefusedInputsGiveAnEmptyResult) {
    ggml_backend_ptr cpu = cpu_backend();
    LoadedT5 t5(cpu.get(), t5_files("t5", VERSION_SD3), false);
    const Tensor<int> ids({4}, {1, 2, 3, 4});
    struct Case {
        const char* what;
        Tensor<int> ids;
        Tensor<float> mask;
        const char* message;
    };
    // The table has rows 0 to 511, so 512 is the first id past it. The bad id comes last in one
    // case and first in the next, so a check of one end alone would miss one of them.
    const Case cases[] = {
        {"id past the table", Tensor<int>({2}, {1, 512}), {}, "token id 512 is outside the table of 512 rows"},
        {"negative id", Tensor<int>({2}, {-3, 1}), {}, "token id -3"},
        {"mask of another length", ids, Tensor<float>({3}, {0, 0, 0}), "an attention mask of 3 values"},
        {"no ids", Tensor<int>(), {}, "expected token ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps an earlier case's message from satisfying a later one.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(t5.runner->compute(kThreads, c.ids, c.mask, false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
    // The runner must still work after the refusals: a refused call may not leave it unusable.
    EXPECT_FALSE(t5.runner->compute(kThreads, ids, {}, false).empty());

    // Sizes that do not divide into heads refuse the runner.
    TensorStorageMap catalog;
    TensorStorage ts;
    ts.name = "p.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight";
    ts.n_dims = 2;
    // The first dimension of the position table is read as the head count. No other weight gives a
    // width here, and the one the probe falls back on is not a multiple of 5.
    ts.ne[0] = 5;
    ts.ne[1] = 32;
    catalog.insert({ts.name, ts});
    tavrin_test::LogCapture log;
    EXPECT_FALSE(T5Runner(cpu.get(), catalog, "p", false).valid());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "does not divide into 5 heads")) << log.dump();
}

TEST(T5Encoder, SegmentedRunOnAnotherDeviceGivesTheSameStates) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr device = rpc_backend(0);
    const test::FixtureFile& ref = reference();
    for (const char* tag : {"t5", "umt5"}) {
        SCOPED_TRACE(tag);
        const bool umt5 = std::string(tag) == "umt5";
        const ModelFiles files = t5_files(tag, umt5 ? VERSION_WAN2 : VERSION_SD3);
        // Both runners load the same files, each through its own manager, so they differ only in
        // device and memory budget.
        LoadedT5 whole(cpu.get(), files, umt5);
        LoadedT5 cut(device.get(), files, umt5);
        // 8 MiB is far below that headroom, so the graph has to be cut. The limit is set before
        // the first compute.
        cut.runner->set_max_graph_vram_bytes(8 * 1024 * 1024);  // whole graphs ask 128 MiB of headroom
        const Tensor<int> ids({150}, ints(ref.get(std::string(tag) + ".ids").values));
        const Tensor<float> mask = additive_mask(ref.get(std::string(tag) + ".mask").values);
        RunnerLogCapture log;
        const Tensor<float> a = whole.runner->compute(kThreads, ids, mask, false);
        const Tensor<float> b = cut.runner->compute(kThreads, ids, mask, false);
        EXPECT_LT(compare(b.values(), a.values()).nmse, 1e-12) << log.dump();
        // Needed beside the comparison, which would also pass if the graph had never been cut.
        EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE, "t5 using 8 segments")) << log.dump();
    }
}

}  // namespace
