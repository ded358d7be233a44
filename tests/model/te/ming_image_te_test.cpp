// The Ming-Image text encoder: the host inputs against the encoder's position rule, the
// configuration probe's refusals on catalogs of the released sizes, and a reduced encoder
// (tools/fixtures/make_ming_image_fixtures.py: transformers' Ling expert blocks and Qwen2Model with
// a hand-written attention) through the loader against the fixture's torch run.
//
// Tolerance: normalised squared error 1e-5 against the F32 reference on the same half-precision
// weights (ggml multiplies F16 weights with F16-rounded activations; the two stacks and the three
// projections add up to a few 1e-6).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "ggml-tavrin-types.h"
#include "ming_image_fixture.h"
#include "model/te/ming_image_te.h"

namespace {

using tavrin::Tensor;
using tavrin::ming_image_te::MingImageTEConfig;

constexpr double kTolerance = 1e-5;
constexpr int kThreads = 2;

TEST(MingImageTE, HostInputsFollowThePositionRule) {
    MingImageTEConfig p;  // the released ids; the backbone's heads as "bailing_moe" has them
    p.backbone.head_dim = 128;
    p.backbone.partial_rotary_factor = 0.5f;  // 32 rotated pairs, base 600000
    const std::vector<int> prompt = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const tavrin::ming_image_te::HostInputs in = tavrin::ming_image_te::build_host_inputs(p, prompt);
    const int64_t n = 10, g = n + 256 + 2;
    ASSERT_EQ(in.pairs, 32);
    ASSERT_EQ((int64_t)in.ids.size(), g);
    EXPECT_EQ(in.ids[9], 14);
    EXPECT_EQ(in.ids[10], 157158);
    EXPECT_EQ(in.ids[11], 157157);
    EXPECT_EQ(in.ids[266], 157157);
    EXPECT_EQ(in.ids[267], 157159);
    for (int64_t i = 0; i < g; ++i) {
        EXPECT_EQ(in.image_mask[(size_t)i], (i >= 11 && i <= 266) ? 1.0f : 0.0f) << i;
    }
    ASSERT_EQ(in.query_pos.size(), 256u);
    EXPECT_EQ(in.query_pos.front(), 0);
    EXPECT_EQ(in.query_pos.back(), 255);

    // The first query takes -116 on frequency 1 and 11 on frequency 0; the query end 12.
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(11, 1, n, 256), -116);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(11, 0, n, 256), 11);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(11, 23, n, 256), -116);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(11, 25, n, 256), 11);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(267, 1, n, 256), 12);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(10, 1, n, 256), 10);
    // The tables: angle = position / 600000^(2k / 64).
    auto angle = [](double pos, int k) { return pos / std::pow(600000.0, 2.0 * k / 64.0); };
    const struct {
        int64_t i;
        int k;
        double pos;
    } cells[] = {{11, 1, -116}, {11, 0, 11}, {11, 2, 11}, {200, 3, 73}, {267, 1, 12}, {3, 31, 3}};
    for (const auto& c : cells) {
        SCOPED_TRACE(std::to_string(c.i) + "/" + std::to_string(c.k));
        EXPECT_NEAR(in.rope_cos[(size_t)(c.i * 32 + c.k)], std::cos(angle(c.pos, c.k)), 1e-6);
        EXPECT_NEAR(in.rope_sin[(size_t)(c.i * 32 + c.k)], std::sin(angle(c.pos, c.k)), 1e-6);
    }
    // An empty prompt: 258 ids, the query start first.
    const tavrin::ming_image_te::HostInputs empty = tavrin::ming_image_te::build_host_inputs(p, {});
    ASSERT_EQ(empty.ids.size(), 258u);
    EXPECT_EQ(empty.ids[0], 157158);
    EXPECT_EQ(empty.image_mask[0], 0.0f);
    EXPECT_EQ(empty.image_mask[1], 1.0f);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(1, 1, 0, 256), -126);
    EXPECT_EQ(tavrin::ming_image_te::rotary_position(257, 1, 0, 256), 2);
}

// Records of the released sizes (no data: the probe reads names, shapes and types only).
TensorStorageMap released_catalog() {
    TensorStorageMap m;
    auto add = [&](const std::string& name, std::initializer_list<int64_t> ne, ggml_type type = GGML_TYPE_BF16) {
        TensorStorage ts;
        ts.name = name;
        ts.type = type;
        int d = 0;
        for (int64_t v : ne) {
            ts.ne[d++] = v;
        }
        ts.n_dims = d;
        m.insert({name, ts});
    };
    const std::string b = "text_encoders.llm.backbone.model.";
    add(b + "embed_tokens.weight", {2048, 157184});
    for (int i = 0; i < 20; ++i) {
        const std::string l = b + "layers." + std::to_string(i) + ".";
        add(l + "self_attn.query_key_value.weight", {2048, 3072});
        add(l + "self_attn.q_norm.weight", {128});
        if (i > 0) {
            add(l + "mlp.experts.down_proj.weight", {512, 2048, 256});
            add(l + "mlp.gate.weight", {2048, 256});
        }
    }
    for (int i = 0; i < 28; ++i) {
        add("text_encoders.llm.connector.layers." + std::to_string(i) + ".self_attn.q_proj.weight", {1536, 1536});
    }
    add("text_encoders.llm.query_tokens_dict.16x16", {2048, 256}, GGML_TYPE_F32);
    add("text_encoders.llm.proj_out.weight", {1536, 2560});
    add("text_encoders.llm.proj_directvlm.1.weight", {6144, 3840});
    return m;
}

TEST(MingImageTE, ProbeAcceptsOnlyTheReleasedEncoder) {
    const std::string kUnsupported = "unsupported Ming-Image text encoder configuration";
    const std::string kInt8 = "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder";
    const std::string kMissing = "Ming-Image requires the learned queries, connector and both condition projections";
    const std::string b = "text_encoders.llm.backbone.model.layers.";
    struct Case {
        const char* what;
        std::function<void(TensorStorageMap&)> edit;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"released", [](TensorStorageMap&) {}, ""},
        {"128 queries", [](TensorStorageMap& m) { m["text_encoders.llm.query_tokens_dict.16x16"].ne[1] = 128; },
         kUnsupported},
        {"27 connector layers",
         [](TensorStorageMap& m) { m.erase("text_encoders.llm.connector.layers.27.self_attn.q_proj.weight"); },
         kUnsupported},
        {"another caption width", [](TensorStorageMap& m) { m["text_encoders.llm.proj_out.weight"].ne[1] = 2048; },
         kUnsupported},
        {"I8 experts", [&](TensorStorageMap& m) { m[b + "3.mlp.experts.down_proj.weight"].type = GGML_TYPE_I8; },
         kInt8},
        {"I4 experts", [&](TensorStorageMap& m) { m[b + "3.mlp.experts.down_proj.weight"].type = GGML_TYPE_I4; },
         kInt8},
        {"I8 outside the experts",
         [&](TensorStorageMap& m) { m[b + "3.self_attn.query_key_value.weight"].type = GGML_TYPE_I8; }, ""},
        {"no proj_out", [](TensorStorageMap& m) { m.erase("text_encoders.llm.proj_out.weight"); }, kMissing},
        {"no queries", [](TensorStorageMap& m) { m.erase("text_encoders.llm.query_tokens_dict.16x16"); }, kMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m = released_catalog();
        c.edit(m);
        std::string error;
        MingImageTEConfig p;
        try {
            p = tavrin::ming_image_te::probe_ming_image_te_config(m, "text_encoders.llm");
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(p.queries, 256);
            EXPECT_EQ(p.caption_dim, 2560);
            EXPECT_EQ(p.diffusion_dim, 3840);
            EXPECT_EQ(p.backbone.num_layers, 20);
            EXPECT_EQ(p.backbone.num_experts, 256);
            EXPECT_EQ(p.connector.num_layers, 28);
        }
    }
    // The runner refuses with the probe's message, before anything is built.
    TensorStorageMap m = released_catalog();
    m["text_encoders.llm.query_tokens_dict.16x16"].ne[1] = 128;
    ggml_backend_ptr cpu = cpu_backend();
    try {
        tavrin::ming_image_te::MingImageTextRunner runner(cpu.get(), m, "text_encoders.llm");
        ADD_FAILURE() << "a 128-query encoder was built";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kUnsupported);
    }
}

TEST(MingImageTE, ConditionsMatchTheTorchEncoder) {
    static const test::FixtureFile reference("model/te/ming_image/te_reference.safetensors");
    ggml_backend_ptr cpu = cpu_backend();
    ming_test::LoadedTE te(cpu.get());
    // The expert layers carry the image router.
    std::map<std::string, ggml_tensor*> tensors;
    te.runner->get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("text_encoders.llm.backbone.model.layers.1.mlp.image_gate.weight"), 1u);
    EXPECT_EQ(tensors.count("text_encoders.llm.connector.embed_tokens.weight"), 0u);
    for (const char* c : {"prompt", "empty"}) {
        SCOPED_TRACE(c);
        const auto ids = reference.get(std::string(c) + ".ids");
        const auto want = reference.get(std::string(c) + ".out");
        const int64_t n = (int64_t)ids.values.size();
        const Tensor<float> out = te.runner->compute(kThreads, te_test::ints(ids.values));
        ASSERT_EQ(out.shape(), (tavrin::Shape{64, 256 + n}));
        const te_test::Error e = te_test::compare(out.values(), want.values);
        EXPECT_LT(e.nmse, kTolerance) << "max abs " << e.max_abs;
        // Features past the caption width of the query columns are exactly zero.
        for (int64_t col = 0; col < 256; ++col) {
            for (int64_t f = 48; f < 64; ++f) {
                ASSERT_EQ(out.values()[(size_t)(col * 64 + f)], 0.0f) << col << "/" << f;
            }
        }
    }
    // Ids outside the table are refused with a message, not read.
    tavrin_test::LogCapture log;
    EXPECT_TRUE(te.runner->compute(kThreads, {1, 64}).empty());
    EXPECT_TRUE(log.has_fragment("token id 64 is outside the table of 64 rows"));
}

}  // namespace
