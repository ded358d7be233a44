// The block tree: full parameter names, weight types chosen from the model catalog, models refused
// at load, consumer operations, the run-time weight adapter's calls, scaled and int8 weights.
#include "model/common/ggml_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_values.h"
#include "common/refusing_backend.h"
#include "core/graph/ggml_extend.h"
#include "model/block_harness.h"
#include "model/common/block.h"

using test::GraphHarness;
using test::LoadedBlock;

using test::random_values;

namespace {

// The sizes are in ggml order, innermost first, so a Linear(32, 4) weight is {32, 4}. Axes beyond
// the given ones keep the defaults of TensorStorage, and n_dims counts just those given.
TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    ts.n_dims = (int32_t)ne.size();
    return ts;
}

// The map is keyed by the full tensor name, so a later record with the same name replaces an
// earlier one.
TensorStorageMap catalog_of(std::vector<TensorStorage> records) {
    TensorStorageMap map;
    for (auto& ts : records) {
        map[ts.name] = ts;
    }
    return map;
}

// A block with a child registered under a dotted local name.
class Holder : public GGMLBlock {
public:
    // The child is shared, not copied: a test can keep its own pointer and call forward on the
    // very block whose parameters were set up through the holder.
    explicit Holder(std::string child_name, std::shared_ptr<GGMLBlock> child) { blocks[child_name] = child; }
};

}  // namespace

TEST(BlockTree, FullDottedNames) {
    test::RefusingBackend cpu({});
    // The child registered as "b.c" looks itself up as "a.b.c.weight": an F16 record there makes
    // its weight F16.
    auto catalog = catalog_of({record("a.b.c.weight", GGML_TYPE_F16, {32, 4})});
    Holder root("b.c", std::make_shared<Linear>(32, 4, false));
    LoadedBlock loaded(root, catalog, "a", cpu.get());
    ASSERT_TRUE(loaded.ok);
    // The layer has no bias, so the weight must be the single parameter. The fatal assertions come
    // before the lookups by name, which need the entry to exist.
    ASSERT_EQ(loaded.tensors.size(), 1u);
    ASSERT_EQ(loaded.tensors.count("a.b.c.weight"), 1u);
    EXPECT_EQ(loaded.tensors["a.b.c.weight"]->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(loaded.tensors["a.b.c.weight"]), "a.b.c.weight");

    // Empty prefix: the root's own parameters by their local names, children as "x.<name>".
    Linear bare(8, 8);
    // With an empty prefix no leading dot may appear, since ".weight" would not match the name
    // looked up here.
    LoadedBlock bare_loaded(bare, {}, "", cpu.get());
    EXPECT_EQ(bare_loaded.tensors.count("weight"), 1u);
    EXPECT_EQ(bare_loaded.tensors.count("bias"), 1u);
    Holder x_root("x", std::make_shared<Linear>(8, 8));
    LoadedBlock x_loaded(x_root, {}, "", cpu.get());
    EXPECT_EQ(x_loaded.tensors.count("x.weight"), 1u);

    // A 200-character name is kept whole in the map; ggml keeps its first 159 characters.
    const std::string long_prefix(193, 'p');
    Linear long_block(8, 8, false);
    LoadedBlock long_loaded(long_block, {}, long_prefix, cpu.get());
    const std::string full = long_prefix + ".weight";
    ASSERT_EQ(full.size(), 200u);
    ASSERT_EQ(long_loaded.tensors.count(full), 1u);
    // The cut falls inside the prefix, so the ggml name here is just 159 times 'p' and no longer
    // says which parameter it is. The map key is what identifies the tensor.
    EXPECT_EQ(std::string(ggml_get_name(long_loaded.tensors[full])), full.substr(0, 159));
}

TEST(BlockTree, WeightTypesFollowTheCatalog) {
    test::RefusingBackend cpu({});
    // The target type is separate from the stored type. The override case stores F16 and asks for
    // Q8_0, and the target must win.
    auto with_target = [](TensorStorage ts, ggml_type target) {
        ts.target_type = target;
        return ts;
    };
    // Each case gives the catalog records a block sees, the parameter to look at and the type its
    // tensor must get. No weight data is loaded, as the type is settled when the tensors are
    // created.
    struct Case {
        const char* what;
        std::shared_ptr<GGMLBlock> block;
        std::string prefix;
        std::vector<TensorStorage> records;
        std::string param;
        ggml_type want;
    };
    // Q4_0 packs 32 values per block: a row of 128 is four whole blocks, while 100 leaves 4 over
    // and falls back to F32. The embeddings are 256 wide because IQ4_XS and Q6_K work in blocks of
    // 256. Both FP8 kinds fit BF16 exactly, as it has more exponent and more mantissa bits than
    // either.
    const std::vector<Case> cases = {
        {"linear row not whole Q4_0 blocks",
         std::make_shared<Linear>(100, 8),
         "l",
         {record("l.weight", GGML_TYPE_Q4_0, {100, 8})},
         "l.weight",
         GGML_TYPE_F32},
        {"linear Q4_0",
         std::make_shared<Linear>(128, 8),
         "l",
         {record("l.weight", GGML_TYPE_Q4_0, {128, 8})},
         "l.weight",
         GGML_TYPE_Q4_0},
        {"linear F16",
         std::make_shared<Linear>(100, 8),
         "l",
         {record("l.weight", GGML_TYPE_F16, {100, 8})},
         "l.weight",
         GGML_TYPE_F16},
        {"linear without record", std::make_shared<Linear>(100, 8), "l", {}, "l.weight", GGML_TYPE_F32},
        {"linear override target",
         std::make_shared<Linear>(64, 8),
         "l",
         {with_target(record("l.weight", GGML_TYPE_F16, {64, 8}), GGML_TYPE_Q8_0)},
         "l.weight",
         GGML_TYPE_Q8_0},
        {"linear force_f32",
         std::make_shared<Linear>(64, 8, true, true),
         "l",
         {record("l.weight", GGML_TYPE_Q8_0, {64, 8})},
         "l.weight",
         GGML_TYPE_F32},
        {"linear FP8 widened exactly",
         std::make_shared<Linear>(64, 8),
         "l",
         {record("l.weight", GGML_TYPE_F8_E4M3, {64, 8})},
         "l.weight",
         GGML_TYPE_BF16},
        {"linear FP8 E5M2",
         std::make_shared<Linear>(64, 8),
         "l",
         {record("l.weight", GGML_TYPE_F8_E5M2, {64, 8})},
         "l.weight",
         GGML_TYPE_BF16},
        {"autoencoder conv keeps F32",
         std::make_shared<Conv2d>(4, 4, std::make_pair(3, 3)),
         "first_stage_model.decoder.conv_in",
         {record("first_stage_model.decoder.conv_in.weight", GGML_TYPE_F32, {3, 3, 4, 4})},
         "first_stage_model.decoder.conv_in.weight",
         GGML_TYPE_F32},
        {"diffusion conv is F16",
         std::make_shared<Conv2d>(4, 4, std::make_pair(3, 3)),
         "model.diffusion_model.conv_in",
         {record("model.diffusion_model.conv_in.weight", GGML_TYPE_F32, {3, 3, 4, 4})},
         "model.diffusion_model.conv_in.weight",
         GGML_TYPE_F16},
        {"embedding IQ4_XS gathered as F32",
         std::make_shared<Embedding>(10, 256),
         "e",
         {record("e.weight", GGML_TYPE_IQ4_XS, {256, 10})},
         "e.weight",
         GGML_TYPE_F32},
        {"embedding Q6_K kept",
         std::make_shared<Embedding>(10, 256),
         "e",
         {record("e.weight", GGML_TYPE_Q6_K, {256, 10})},
         "e.weight",
         GGML_TYPE_Q6_K},
        {"timestep embedder always F32",
         std::make_shared<TimestepEmbedder>(64),
         "t",
         {record("t.mlp.0.weight", GGML_TYPE_Q8_0, {256, 64})},
         "t.mlp.0.weight",
         GGML_TYPE_F32},
        {"conv1d keeps its stored type",
         std::make_shared<Conv1d>(4, 4, 1, 3),
         "c",
         {record("c.weight", GGML_TYPE_F32, {3, 4, 4})},
         "c.weight",
         GGML_TYPE_F32},
        {"conv1d without record", std::make_shared<Conv1d>(4, 4, 1, 3), "c", {}, "c.weight", GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        LoadedBlock loaded(*c.block, catalog_of(c.records), c.prefix, cpu.get());
        EXPECT_TRUE(loaded.ok) << c.what;
        // This must be fatal: the next check dereferences the tensor found under the name.
        ASSERT_EQ(loaded.tensors.count(c.param), 1u) << c.what;
        EXPECT_EQ(loaded.tensors[c.param]->type, c.want)
            << c.what << ": got " << ggml_type_name(loaded.tensors[c.param]->type);
    }
}

TEST(BlockTree, WeightsThisBuildCannotComputeRefuseTheModel) {
    test::RefusingBackend cpu({});
    auto marked = [](TensorStorage ts, bool int8, bool int4) {
        // If both flags were set int8 would win; with neither the record is plain.
        ts.encoding = int8 ? ENCODING_INT8_TENSORWISE : int4 ? ENCODING_INT4_TENSORWISE : ENCODING_PLAIN;
        return ts;
    };
    // This only marks the record as rotated with group size g and leaves the encoding alone, so it
    // is wrapped around marked() when both are needed.
    auto convrot = [](TensorStorage ts, int g) {
        ts.convrot = true;
        ts.convrot_groupsize = g;
        return ts;
    };
    // The message is matched as a fragment of an error line, so a case may give only the part that
    // matters to it.
    struct Case {
        const char* what;
        std::shared_ptr<GGMLBlock> block;
        std::vector<TensorStorage> records;
        std::string message;
    };
    // The scale case has 8 output features, so 1 or 8 values would be accepted and 3 are not. The
    // group size case uses 8 because it divides 64 and is a power of 2, yet not a power of 4, so
    // only that last condition can reject it.
    const std::vector<Case> cases = {
        {"int8 tensorwise linear",
         std::make_shared<Linear>(64, 8),
         {marked(record("m.weight", GGML_TYPE_I8, {64, 8}), true, false), record("m.weight_scale", GGML_TYPE_F32, {1})},
         "ComfyUI int8 tensorwise weight 'm.weight': int8 and int4 layers run on the CPU backend alone"},
        {"int4 tensorwise linear",
         std::make_shared<Linear>(64, 8),
         {marked(record("m.weight", GGML_TYPE_I4, {64, 8}), false, true), record("m.weight_scale", GGML_TYPE_F32, {8})},
         "ComfyUI int4 tensorwise weight 'm.weight': int8 and int4 layers run on the CPU backend alone"},
        {"int8 weight in a convolution",
         std::make_shared<Conv2d>(4, 4, std::make_pair(1, 1)),
         {marked(record("m.weight", GGML_TYPE_I8, {1, 1, 4, 4}), true, false)},
         "ComfyUI int8 tensorwise"},
        {"2-bit type without decoder",
         std::make_shared<Linear>(64, 8),
         {record("m.weight", GGML_TYPE_Q2_0, {64, 8})},
         "weight 'm.weight' is stored as q2_0, which this build cannot convert to f32"},
        {"scale of the wrong size",
         std::make_shared<Linear>(64, 8),
         {record("m.weight", GGML_TYPE_F16, {64, 8}), record("m.weight_scale", GGML_TYPE_F32, {3})},
         "weight scale 'm.weight_scale' has 3 values; expected 1 or 8"},
        {"int8 embedding without scale",
         std::make_shared<Embedding>(8, 64),
         {marked(record("m.weight", GGML_TYPE_I8, {64, 8}), true, false)},
         "int8 embedding 'm.weight' has no weight_scale"},
        {"int8 embedding with a group size not a power of 4",
         std::make_shared<Embedding>(8, 64),
         {convrot(marked(record("m.weight", GGML_TYPE_I8, {64, 8}), true, false), 8),
          record("m.weight_scale", GGML_TYPE_F32, {1})},
         "ConvRot group size 8, not a power of 4 dividing 64"},
    };
    for (const Case& c : cases) {
        // The capture is created anew for each case, so a message logged by an earlier case cannot
        // satisfy this one.
        tavrin_test::LogCapture log;
        // The holder registers the child as "m" under an empty root prefix, which gives the
        // "m.weight" and "m.weight_scale" names used in the records and messages.
        Holder root("m", c.block);
        LoadedBlock loaded(root, catalog_of(c.records), "", cpu.get());
        EXPECT_FALSE(loaded.ok) << c.what;
        // A failed load alone could have another cause; the message shows the model was refused
        // for the reason under test.
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message))
            << c.what << "; logged: " << testing::PrintToString(log.messages(TAVRIN_LOG_ERROR));
    }
}

TEST(BlockTree, ConsumerOperationsAndBlockTags) {
    test::RefusingBackend cpu({});
    std::map<ggml_tensor*, ggml_op> ops;
    ResnetBlock resnet(32, 64);
    LoadedBlock resnet_loaded(resnet, {}, "r", cpu.get());
    // A residual block holds no lookup table, so it adds nothing. The map stays empty and is used
    // again for the embedding below, where a size of 1 then counts that table alone.
    resnet.collect_param_consumer_ops(ops);
    EXPECT_TRUE(ops.empty());

    std::vector<GGMLBlock*> all;
    resnet.get_all_blocks(all);
    // The list starts with the block it was called on, followed by its descendants, so a caller
    // sees the root as well.
    EXPECT_EQ(all.front(), &resnet);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](GGMLBlock* b) { return b->get_desc() == "Conv2d"; }), 3);
    AE3DConv ae(4, 4, {3, 3});
    // The derived convolution reports the tag of its base, so a search by tag such as the count
    // above finds it too.
    EXPECT_EQ(ae.get_desc(), "Conv2d");

    Holder with_table("tok", std::make_shared<Embedding>(10, 16));
    LoadedBlock table_loaded(with_table, {}, "te", cpu.get());
    with_table.collect_param_consumer_ops(ops);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.begin()->first, table_loaded.tensors["te.tok.weight"]);
    EXPECT_EQ(ops.begin()->second, GGML_OP_GET_ROWS);

    // An int8 table has two parameters with a consumer to report, the weight and its scale. Ten
    // scale values match the ten tokens, one for each row.
    TensorStorage w = record("q.weight", GGML_TYPE_I8, {16, 10});
    w.encoding = ENCODING_INT8_TENSORWISE;
    Embedding int8_table(10, 16);
    LoadedBlock int8_loaded(int8_table, catalog_of({w, record("q.weight_scale", GGML_TYPE_F32, {10})}), "q", cpu.get());
    ASSERT_TRUE(int8_loaded.ok);
    std::map<ggml_tensor*, ggml_op> int8_ops;
    int8_table.collect_param_consumer_ops(int8_ops);
    EXPECT_EQ(int8_ops.size(), 2u);
    // The scale goes to a custom operation, unlike the plain table above, which is read by
    // GET_ROWS.
    EXPECT_EQ(int8_ops[int8_loaded.tensors["q.weight_scale"]], GGML_OP_CUSTOM);
}

TEST(Layers, ScaledWeightMultipliesEveryOutputChannel) {
    // FP8 checkpoints carry a "weight_scale" of 1 or out_features values; y = (W x) * s + b.
    const int64_t in = 16, out = 4, rows = 3;
    const auto x = random_values(in * rows, 1);
    std::vector<float> w(in * out);
    for (size_t i = 0; i < w.size(); ++i) {
        // The values run from -1 to 1 in steps of 0.25: i = 0 gives -1, i = 8 gives 1, and i = 9
        // starts again. The period of 9 does not divide the row length 16, so the four rows differ
        // from each other.
        w[i] = 0.25f * (float)((int)(i % 9) - 4);  // exact in BF16
    }
    const std::vector<float> b = {0.5f, -1.0f, 2.0f, 0.0f};
    // The second scale has distinct values with a negative one, so using the wrong channel's
    // factor or dropping the sign changes the result.
    for (const std::vector<float>& scale : {std::vector<float>{1.5f}, std::vector<float>{1.0f, 2.0f, -0.5f, 4.0f}}) {
        GraphHarness h;
        // The stored type only decides which type the layer allocates. The values themselves are
        // written below, after the tensors exist.
        auto catalog = catalog_of({record("f.weight", GGML_TYPE_F8_E4M3, {in, out}),
                                   record("f.weight_scale", GGML_TYPE_F32, {(int64_t)scale.size()})});
        Linear layer(in, out);
        LoadedBlock loaded(layer, catalog, "f", h.backend());
        ASSERT_TRUE(loaded.ok);
        // The layer learns that it is scaled from the presence of the record in the catalog;
        // nothing in its constructor says so.
        EXPECT_TRUE(layer.has_weight_scale);
        test::set_tensor_values(loaded.tensors["f.weight"], w);
        test::set_tensor_values(loaded.tensors["f.bias"], b);
        test::set_tensor_values(loaded.tensors["f.weight_scale"], scale);
        GGMLRunnerContext rc = test::block_context(h);
        const auto got = h.compute(layer.forward(&rc, h.input(x, in, rows)));
        std::vector<float> want;
        // Rows are the outer loop and outputs the inner one, matching a result of shape [out,
        // rows].
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t o = 0; o < out; ++o) {
                double s = 0;
                for (int64_t i = 0; i < in; ++i) {
                    s += (double)w[o * in + i] * x[r * in + i];
                }
                // The scale applies to the product alone and the bias is added afterwards. For
                // output 1 with four scales this is 2 * sum - 1; scaling the bias as well would
                // give 2 * sum - 2.
                want.push_back((float)(s * scale[scale.size() == 1 ? 0 : o] + b[o]));
            }
        }
        // BF16 weights multiply a BF16 copy of the input.
        EXPECT_LT(test::nmse(got, want), 1e-5) << scale.size() << " scale values";
    }
}

// On a runner that computes on the CPU backend alone an FP8 weight stays one byte a value (an I8
// tensor marked with its kind) and the layer gives exactly the bits of the same layer whose weight
// holds the decoded F32 values: both kinds, with and without bias, with 0, 1 and N scale values, at
// 1 and 5 threads, and for a force_f32 layer (the F32 bits it asks for). Elsewhere the weight is widened to BF16 (the
// case table above).
TEST(Layers, Fp8WeightKeptOneByteOnCpuOnlyRunners) {
    const int64_t in = 130, out = 96, rows = 90;  // enough work for the CPU product
    const auto x = random_values(in * rows, 1);
    const auto b = random_values(out, 2);
    std::mt19937 rng(3);
    for (ggml_type kind : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        std::vector<uint8_t> bytes((size_t)(in * out));
        std::vector<float> decoded(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Some FP8 bit patterns are NaN or infinity. One of them in a row could make that
            // whole output non-finite and hide a real difference, so the byte is drawn again until
            // it decodes to a finite value.
            do {
                bytes[i] = (uint8_t)(rng() & 0xFF);
                // Decoding each byte here gives the F32 weights of the reference layer, so both
                // runs hold the same numbers in different storage.
                tavrin_ggml_type_to_float(kind)(&bytes[i], &decoded[i], 1);
            } while (!std::isfinite(decoded[i]));
        }
        for (int64_t nscale : {0, 1, (int)out}) {
            for (bool bias : {false, true}) {
                for (auto [threads, force_f32] : {std::pair{1, false}, std::pair{5, false}, std::pair{3, true}}) {
                    SCOPED_TRACE(std::string(tavrin_ggml_type_name(kind)) + " scale " + std::to_string(nscale) +
                                 " bias " + std::to_string(bias) + " threads " + std::to_string(threads) +
                                 " force_f32 " + std::to_string(force_f32));
                    // A count of 0 still draws one value, which is then never written to a tensor.
                    // The fixed seed is kept outside run so that both runs share one scale.
                    const auto scale = random_values((size_t)std::max<int64_t>(nscale, 1), 4);
                    // Only the stored weight type differs between two calls of this lambda; input,
                    // bias, scale, threads and flags are shared. Any difference in the results
                    // therefore comes from the handling of the weight.
                    auto run = [&](ggml_type stored) {
                        GraphHarness h(nullptr, threads);
                        std::vector<TensorStorage> records = {record("f.weight", stored, {in, out})};
                        if (nscale > 0) {
                            records.push_back(record("f.weight_scale", GGML_TYPE_F32, {nscale}));
                        }
                        Linear layer(in, out, bias, force_f32);
                        // The final argument sets this load apart from the scaled-weight test
                        // above, where an FP8 weight is allocated as BF16. Here the checks below
                        // expect the bytes to be kept.
                        LoadedBlock loaded(layer, catalog_of(records), "f", h.backend(), nullptr, true);
                        EXPECT_TRUE(loaded.ok);
                        ggml_tensor* w = loaded.tensors["f.weight"];
                        if (stored == GGML_TYPE_F32) {
                            test::set_tensor_values(w, decoded);
                        } else {
                            EXPECT_EQ(w->type, GGML_TYPE_I8);
                            // ggml itself sees a plain I8 tensor, so the actual kind has to be
                            // read through this helper. Taking w->type at its word would treat the
                            // bytes as integers.
                            EXPECT_EQ(tavrin_tensor_type(w), kind);
                            EXPECT_EQ(ggml_nbytes(w), (size_t)(in * out));  // one byte a value
                            // The encoded bytes are copied as they are; there is no conversion
                            // from float on this path.
                            ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
                        }
                        if (bias) {
                            test::set_tensor_values(loaded.tensors["f.bias"], b);
                        }
                        if (nscale > 0) {
                            test::set_tensor_values(loaded.tensors["f.weight_scale"], scale);
                        }
                        GGMLRunnerContext rc = test::block_context(h);
                        // The flag is set for both storage types, so the reference runs under the
                        // same context settings as the FP8 layer.
                        rc.cpu_gemm = true;
                        return h.compute(layer.forward(&rc, h.input(x, in, rows)));
                    };
                    const auto want = run(GGML_TYPE_F32);
                    const auto got = run(kind);
                    ASSERT_EQ(got.size(), want.size());
                    // Comparing the bytes is stricter than comparing floats: it also tells 0 from
                    // -0, which == treats as equal. The size check before it keeps memcmp within
                    // both buffers.
                    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
                }
            }
        }
    }
}

TEST(Layers, ContextLinearScaleReplacesTheLayerScale) {
    // The range scale divides the product back; the node that undoes it shows which scale ran.
    for (float context_scale : {0.0f, 0.5f}) {
        GraphHarness h;
        // The layer is built with a bias and a scale of 1/128. The bias matters here, as it makes
        // the final node an addition whose first source is the node that undoes the scale.
        Linear layer(8, 4, true, false, false, 1.0f / 128);
        LoadedBlock loaded(layer, {}, "s", h.backend());
        test::set_tensor_values(loaded.tensors["s.weight"], random_values(32, 2));
        test::set_tensor_values(loaded.tensors["s.bias"], random_values(4, 3));
        GGMLRunnerContext rc = test::block_context(h);
        // Zero means the context gives no scale and the layer keeps its own, so the undoing factor
        // is 128. With 0.5 the context takes over and the factor is 1 / 0.5 = 2.
        rc.linear_scale = context_scale;
        ggml_tensor* y = layer.forward(&rc, h.input(random_values(16, 4), 8, 2));
        ggml_tensor* undo = y->src[0];  // bias add <- scale by 1/s
        ASSERT_EQ(undo->op, GGML_OP_SCALE);
        float factor;
        // ggml keeps operation parameters as raw integer words, so the float has to be copied out
        // bit by bit rather than converted. The graph is only inspected and is not computed.
        std::memcpy(&factor, undo->op_params, sizeof(float));
        EXPECT_EQ(factor, context_scale > 0 ? 2.0f : 128.0f);
    }
}

TEST(Layers, FeedForwardSwitchesToF32AccumulationOnVulkan) {
    for (const char* device : {"CPU", "Vulkan0"}) {
        // The backend carries the device name under test and must outlive the harness that is
        // given its pointer.
        test::RefusingBackend named({}, device);
        GraphHarness h(named.get());
        FeedForward ff(8, 8, 4, FeedForward::Activation::GELU);
        LoadedBlock loaded(ff, {}, "ff", h.backend());
        GGMLRunnerContext rc = test::block_context(h);
        // The returned node is dropped: what counts is the precision flag on the inner layer,
        // which is read after this call.
        ff.forward(&rc, h.input(random_values(16, 5), 8, 2));
        std::vector<GGMLBlock*> all;
        ff.get_all_blocks(all);
        int checked = 0;
        for (GGMLBlock* b : all) {
            // The inner width is 8 * 4 = 32, so an input size of 32 picks out the projection back
            // to 8 and skips the first layer, whose input size is 8.
            if (auto* lin = dynamic_cast<Linear*>(b); lin != nullptr && lin->in_features == 32) {
                EXPECT_EQ(lin->force_prec_f32, std::string(device) == "Vulkan0") << device;
                ++checked;
            }
        }
        // Without this count the test would pass even if no layer matched the filter.
        EXPECT_EQ(checked, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Run-time weight adapter

namespace {

// Records every call; returns the layer's own base operation, so results stay comparable.
class RecordingAdapter : public WeightAdapter {
public:
    // The calls are kept in the order they arrive, and the test compares the whole list, so a
    // missing, extra or reordered call fails. Only the two methods that receive parameters update
    // last.
    std::vector<std::string> calls;
    ForwardParams last;

    ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend* backend, ggml_tensor* weight,
                              const std::string& weight_name) override {
        (void)ctx;
        (void)backend;
        // Weights and biases arrive under their full names, while the other two methods get the
        // layer prefix with its trailing dot.
        calls.push_back("patch " + weight_name);
        return weight;
    }
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string& prefix, ForwardParams params) override {
        (void)backend;
        calls.push_back("forward " + prefix);
        last = params;
        // An operation that is not linear is taken to be a 2D convolution, the other kind the
        // layers in this test pass here.
        if (params.op_type == ForwardParams::op_type_t::OP_LINEAR) {
            return ggml_ext_linear(ctx, x, w, b, params.linear_params.force_prec_f32, params.linear_params.scale);
        }
        const auto& c = params.conv2d_params;
        return ggml_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.scale, c.direct, c.circular_x,
                                c.circular_y);
    }
    ggml_tensor* add_to_linear_output(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                      ggml_tensor* out, const std::string& prefix, ForwardParams params) override {
        (void)ctx;
        (void)backend;
        (void)x;
        (void)w;
        calls.push_back("add " + prefix);
        last = params;
        // Returning the output unchanged means that this adapter adds no term, so the layer
        // continues with its own product.
        return out;
    }
    // The adapter adds no nodes of its own beyond the base operation, so it asks for no extra room
    // in the graph.
    size_t extra_graph_size() override { return 0; }
};

}  // namespace

TEST(Layers, WeightAdapterIsAskedUnderFullNames) {
    struct Case {
        const char* what;
        std::shared_ptr<GGMLBlock> block;
        std::vector<TensorStorage> records;
        std::function<void(GGMLBlock&, GGMLRunnerContext*, GraphHarness&)> run;
        std::vector<std::string> calls;
    };
    // The values and sizes are captured by copy because the returned function runs after these
    // parameters are gone. The static_cast is unchecked, so this helper fits only blocks derived
    // from UnaryBlock; group norm therefore brings its own function.
    auto unary_on = [](std::vector<float> v, int64_t a, int64_t b, int64_t c, int64_t d) {
        return [=](GGMLBlock& blk, GGMLRunnerContext* rc, GraphHarness& h) {
            static_cast<UnaryBlock&>(blk).forward(rc, h.input(v, a, b, c, d));
        };
    };
    // A plain linear or conv2d layer hands over the whole operation in one call, bias included. A
    // scaled linear layer asks for an addition to its output first and then for the bias on its
    // own. The norms and conv3d have each parameter patched separately, weight before bias.
    const std::vector<Case> cases = {
        {"linear", std::make_shared<Linear>(8, 4), {}, unary_on(random_values(8, 1), 8, 1, 1, 1), {"forward net.lin."}},
        {"scaled linear",
         std::make_shared<Linear>(8, 4),
         {record("net.lin.weight_scale", GGML_TYPE_F32, {1})},
         unary_on(random_values(8, 1), 8, 1, 1, 1),
         {"add net.lin.", "patch net.lin.bias"}},
        {"conv2d",
         std::make_shared<Conv2d>(2, 2, std::make_pair(3, 3), std::make_pair(2, 1), std::make_pair(1, 0)),
         {},
         unary_on(random_values(50, 2), 5, 5, 2, 1),
         {"forward net.lin."}},
        {"layer norm",
         std::make_shared<LayerNorm>(8),
         {},
         unary_on(random_values(8, 3), 8, 1, 1, 1),
         {"patch net.lin.weight", "patch net.lin.bias"}},
        {"rms norm",
         std::make_shared<RMSNorm>(8),
         {},
         unary_on(random_values(8, 3), 8, 1, 1, 1),
         {"patch net.lin.weight"}},
        {"group norm",
         std::make_shared<GroupNorm32>(32),
         {},
         [](GGMLBlock& blk, GGMLRunnerContext* rc, GraphHarness& h) {
             static_cast<GroupNorm&>(blk).forward(rc, h.input(random_values(128, 4), 2, 2, 32, 1));
         },
         {"patch net.lin.weight", "patch net.lin.bias"}},
        {"conv3d",
         std::make_shared<Conv3d>(2, 2, std::make_tuple(1, 1, 1)),
         {},
         unary_on(random_values(16, 5), 2, 2, 2, 2),
         {"patch net.lin.weight", "patch net.lin.bias"}},
    };
    for (const Case& c : cases) {
        GraphHarness h;
        // The holder adds "lin" below the root prefix "net", giving the "net.lin." that the
        // expected calls contain. The root holds the same block object that c.run calls.
        Holder root("lin", c.block);
        LoadedBlock loaded(root, catalog_of(c.records), "net", h.backend());
        auto adapter = std::make_shared<RecordingAdapter>();
        GGMLRunnerContext rc = test::block_context(h);
        rc.weight_adapter = adapter;
        c.run(*c.block, &rc, h);
        EXPECT_EQ(adapter->calls, c.calls) << c.what;
        // The label selects the extra check, so it must stay equal to the one in the table.
        if (std::string(c.what) == "conv2d") {
            const auto& p = adapter->last.conv2d_params;
            EXPECT_EQ(adapter->last.op_type, WeightAdapter::ForwardParams::op_type_t::OP_CONV2D);
            // The block takes its pairs as height, width, while index 0 in ggml is the width.
            // Stride (2, 1) therefore arrives as s0 = 1, s1 = 2, and padding (1, 0) as p0 = 0, p1
            // = 1.
            EXPECT_EQ(std::make_tuple(p.s0, p.s1, p.p0, p.p1, p.d0, p.d1), std::make_tuple(1, 2, 0, 1, 1, 1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// int8 embedding tables

TEST(Layers, Int8EmbeddingDecodesAndUndoesTheRotation) {
    // Reference: row t is scale * q[t], and with ConvRot group size g every group of g values is
    // multiplied by the orthonormal matrix (M / 2) x ... x (M / 2) (one factor per base-4 digit),
    // M = [[1, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1], [-1, 1, 1, 1]].
    const int M[4][4] = {{1, 1, 1, -1}, {1, 1, -1, 1}, {1, -1, 1, 1}, {-1, 1, 1, 1}};
    // The matrix grows by a factor of 4 per round: g = 4 takes one round, 16 two and 64 three. For
    // g = 1 the loop does not run and the 1 x 1 identity is returned, which stands for no
    // rotation.
    auto rotation = [&](int g) {
        std::vector<double> r(1, 1.0);
        int size = 1;
        for (int n = 1; n < g; n *= 4) {  // kron(M / 2, r)
            // The new side is 4 * size, so the matrix needs 16 * size * size entries.
            std::vector<double> next((size_t)16 * size * size);
            const int ns = size * 4;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    for (int i = 0; i < size; ++i)
                        for (int j = 0; j < size; ++j) {
                            // Each row of M has four entries of size 1 and so length 2; the factor
                            // 0.5 brings it to unit length and keeps the product orthonormal.
                            next[(size_t)(a * size + i) * ns + b * size + j] = 0.5 * M[a][b] * r[(size_t)i * size + j];
                        }
            r = std::move(next);
            size = ns;
        }
        return r;
    };
    struct Case {
        int64_t dim, vocab;
        int g;
        bool per_token_scale;
    };
    // The cases cover a single group per row (4 and 64), two groups in a row of 32, and group size
    // 0, where the table is scaled but not rotated. Both scale layouts occur among them.
    for (Case c : {Case{4, 3, 4, false}, Case{32, 5, 16, true}, Case{8, 4, 0, true}, Case{64, 3, 64, false}}) {
        SCOPED_TRACE(testing::Message() << "dim " << c.dim << " group " << c.g);
        GraphHarness h;
        TensorStorage w = record("emb.weight", GGML_TYPE_I8, {c.dim, c.vocab});
        w.encoding = ENCODING_INT8_TENSORWISE;
        w.convrot = c.g > 0;
        w.convrot_groupsize = c.g;
        const int64_t n_scale = c.per_token_scale ? c.vocab : 1;
        Embedding table(c.vocab, c.dim);
        LoadedBlock loaded(table, catalog_of({w, record("emb.weight_scale", GGML_TYPE_F32, {n_scale})}), "emb",
                           h.backend());
        ASSERT_TRUE(loaded.ok);
        std::vector<int8_t> q((size_t)(c.dim * c.vocab));
        std::mt19937 gen(7);
        for (auto& v : q) {
            // The remainder runs from 0 to 254, so the values cover -127 to 127 and -128 does not
            // occur.
            v = (int8_t)((int)(gen() % 255) - 127);
        }
        if (c.dim == 4) {  // row 1 = (1, 0, 0, 0): decodes to (0.5, 0.5, 0.5, -0.5) at unit scale
            // Rows are four values long, so row 1 occupies elements 4 to 7.
            std::fill(q.begin() + 4, q.begin() + 8, 0);
            q[4] = 1;
        }
        ggml_backend_tensor_set(loaded.tensors["emb.weight"], q.data(), 0, q.size());
        std::vector<float> scales(n_scale);
        for (int64_t i = 0; i < n_scale; ++i) {
            // The small case uses 1 so that its decoded row stays exact. The others give token i
            // the factor 0.01 * (i + 1), so taking the scale of another token shows up.
            scales[i] = c.dim == 4 ? 1.0f : 0.01f * (float)(i + 1);
        }
        test::set_tensor_values(loaded.tensors["emb.weight_scale"], scales);

        // The ids start with row 1, which puts the hand-computed row at the front of the output.
        // They also repeat an id, are out of order and include the last token; the 2 x 2 shape
        // checks lookups with more than one axis.
        const std::vector<int32_t> ids = {1, 0, (int32_t)c.vocab - 1, 1};
        GGMLRunnerContext rc = test::block_context(h);
        ggml_tensor* out = table.forward(&rc, h.input_i32(ids, 2, 2));
        EXPECT_EQ(out->ne[0], c.dim);
        const auto got = h.compute(out);
        // Group size 0 is treated as 1 here and in g below, which gives the identity and avoids
        // dividing the row length by zero.
        const auto r = rotation(std::max(c.g, 1));
        const int g = std::max(c.g, 1);
        std::vector<float> want;
        for (int32_t t : ids) {
            const double f = scales[c.per_token_scale ? t : 0];
            for (int64_t group = 0; group < c.dim / g; ++group) {
                for (int i = 0; i < g; ++i) {
                    double s = 0;
                    for (int j = 0; j < g; ++j) {
                        // Row i of the matrix is multiplied with the group's stored values, so a
                        // group (1, 0, 0, 0) picks out the first column of M / 2, which is (0.5,
                        // 0.5, 0.5, -0.5).
                        s += r[(size_t)i * g + j] * f * q[(size_t)(t * c.dim + group * g + j)];
                    }
                    want.push_back((float)s);
                }
            }
        }
        EXPECT_LT(test::max_abs_diff(got, want), 1e-5);
        if (c.dim == 4) {
            // Exact comparison is possible because halves and ones have no rounding error in
            // float. This pins the direction and signs of the rotation without relying on the
            // reference code above.
            EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), (std::vector<float>{0.5f, 0.5f, 0.5f, -0.5f}));
        }
    }
}
