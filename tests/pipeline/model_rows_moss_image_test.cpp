// The engine's MOSS-Image row: the main transformer and, when the files hold one, the high-noise
// transformer with its own configuration, each checked before the text encoder is made; the
// checkpoints it refuses, each with "failed to build model runners: <reason>" and nothing built; the
// LLM conditioner's own refusal without the user's tokenizer file. The catalogs are names and
// shapes (a reduced transformer's own parameter list); building a runner only creates its parameter
// tensors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "common/tensor_records.h"
#include "model/diffusion/moss_image.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows_fixture.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_moss_image.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

const std::string kMain = "model.diffusion_model";
const std::string kHighNoise = "model.high_noise_diffusion_model";

// Width 64 with heads of 16 gives 4 heads. Only the depth varies by argument; a caller that needs
// another head width changes the returned copy.
tavrin::moss_image::MOSSImageConfig reduced(int64_t depth) {
    tavrin::moss_image::MOSSImageConfig c;
    c.dim = 64;
    c.ffn_dim = 96;
    c.text_dim = 32;
    c.channels = 128;
    c.head_dim = 16;
    c.depth = depth;
    c.time_freq_dim = 32;
    return c;
}

// The parameter list of a reduced transformer under `prefix`.
void add_transformer(TensorStorageMap& catalog, const std::string& prefix,
                     const tavrin::moss_image::MOSSImageConfig& c) {
    // The backend is declared before the runner and so outlives it. Both are gone on return, and
    // the catalog keeps just the records.
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::moss_image::MOSSImageRunner runner(cpu.get(), TensorStorageMap{}, prefix, c);
    // A fatal assertion returns from this helper alone, so after a failure the calling test goes
    // on with a catalog that lacks these records.
    ASSERT_TRUE(runner.init_ok()) << runner.init_error();
    tavrin_test::add_runner_records(catalog, runner, prefix);
}

using test::record;

// One engine, made on first use, serves the contexts of both tests; a context holds only its
// address.
TavrinGGML& engine() {
    static TavrinGGML e;
    return e;
}

// The context stores the addresses of `catalog` and `params`, so both must outlive the build that
// uses it.
mb::Context context_of(const TensorStorageMap& catalog, const tavrin_ctx_params_t& params) {
    mb::Context ctx;
    ctx.params = &params;
    ctx.version = VERSION_MOSS_IMAGE;
    ctx.tensor_storage_map = &catalog;
    ctx.engine = &engine();
    return ctx;
}

// The first build sees only the main prefix and must leave the high-noise slot null. The second
// sees both prefixes in the same catalog, with configurations that differ in depth and head width,
// so a runner given the other's configuration would show up in the checks.
TEST(MOSSImageRow, MainAndHighNoiseTransformersWithTheirOwnConfigurations) {
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    TensorStorageMap catalog;
    add_transformer(catalog, kMain, reduced(2));
    {
        LogCapture log;
        mb::CoreRunners out;
        mb::build_moss_image_networks(context_of(catalog, params), out);
        // The cast yields null both for an empty slot and for a runner of another type, so the one
        // assertion below covers the two.
        auto* main = dynamic_cast<tavrin::moss_image::MOSSImageRunner*>(out.diffusion.get());
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->get_prefix(), kMain);
        EXPECT_EQ(main->config.depth, 2);
        EXPECT_EQ(out.high_noise_diffusion, nullptr);
        // No configuration is handed to the row, so these numbers come from the catalog: two
        // layers, and 64 / 16 = 4 heads.
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "MOSS-Image: MOSS-Image transformer (2 layers, width 64, 4 heads)"))
            << log.dump();
    }
    // The high-noise file: its own depth and head width.
    tavrin::moss_image::MOSSImageConfig other = reduced(3);
    // With the width still 64, heads of 32 make 2 heads against the main transformer's 4.
    other.head_dim = 32;
    add_transformer(catalog, kHighNoise, other);
    mb::CoreRunners out;
    mb::build_moss_image_networks(context_of(catalog, params), out);
    auto* main = dynamic_cast<tavrin::moss_image::MOSSImageRunner*>(out.diffusion.get());
    auto* high = dynamic_cast<tavrin::moss_image::MOSSImageRunner*>(out.high_noise_diffusion.get());
    ASSERT_NE(main, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(main->config.depth, 2);
    EXPECT_EQ(main->config.heads(), 4);
    EXPECT_EQ(high->get_prefix(), kHighNoise);
    EXPECT_EQ(high->config.depth, 3);
    EXPECT_EQ(high->config.heads(), 2);
    std::map<std::string, ggml_tensor*> params_high;
    // Layer 2 exists only at depth 3; the main transformer stops at layer 1.
    high->get_param_tensors(params_high, kHighNoise);
    EXPECT_EQ(params_high.count(kHighNoise + ".layers.2.proj.qkv.weight"), 1u);
}

// Each case starts from a valid two-layer catalog and makes at most one thing wrong, so the logged
// message can be tied to that change. Some messages are whole and others are fragments, down to
// the bare name of the weight.
TEST(MOSSImageRow, RefusedCheckpoints) {
    // The lambdas in the table capture these strings by reference, so they must stay in scope
    // until the loop has ended.
    const std::string dm = kMain + ".", hn = kHighNoise + ".";
    struct Case {
        const char* what;
        std::function<void(TensorStorageMap&)> change;
        const char* message;
    } cases[] = {
        {"a layer index that is not a number",
         [&](TensorStorageMap& c) {
             c.insert({dm + "layers.x.proj.o.weight", record(dm + "layers.x.proj.o.weight", {64, 64})});
         },
         "failed to build model runners: the MOSS-Image weights under model.diffusion_model do not fit the network: "
         "the "
         "weight model.diffusion_model.layers.x.proj.o.weight has a layer index that is not a decimal number"},
        {"a giant layer index in the high-noise file",
         [&](TensorStorageMap& c) {
             // A complete high-noise transformer goes in first, so that the index added next is
             // the only thing to refuse.
             add_transformer(c, kHighNoise, reduced(1));
             // Twenty nines exceed the largest 64-bit value, about 1.8e19, so the index has to be
             // refused without wrapping round to a small number.
             const std::string n = hn + "layers.99999999999999999999.norm1.weight";
             c.insert({n, record(n, {64})});
         },
         "failed to build model runners: the MOSS-Image weights under model.high_noise_diffusion_model do not fit the "
         "network: the weight model.high_noise_diffusion_model.layers.99999999999999999999.norm1.weight has a layer "
         "index of 1024 or more"},
        {"a head width that breaks the rotary split",
         [&](TensorStorageMap& c) {
             const std::string n = dm + "layers.0.q_norm.weight";
             // insert() keeps a record that is already there, so the old one must be erased for
             // the new shape to count.
             c.erase(n);
             // The length of the query norm gives the head width. Heads of 4 leave each of the
             // four axes a width of 1, which is odd.
             c.insert({n, record(n, {4})});
         },
         "heads of 4 do not split into four rotary axes of even width"},
        {"a high-noise width that is not whole heads",
         [&](TensorStorageMap& c) {
             add_transformer(c, kHighNoise, reduced(1));
             const std::string n = hn + "layers.0.q_norm.weight";
             c.erase(n);
             // 24 passes the rotary rule, as 24 / 4 = 6 is even, but 64 / 24 leaves a remainder of
             // 16, so this reaches the check on whole heads.
             c.insert({n, record(n, {24})});
         },
         "model.high_noise_diffusion_model do not fit the network: the width 64 does not split into heads of 24"},
        {"a misshaped weight",
         [&](TensorStorageMap& c) {
             const std::string n = dm + "shared_block_modulation.weight";
             c.erase(n);
             c.insert({n, record(n, {64, 100})});
         },
         "model.diffusion_model.shared_block_modulation.weight"},
        {"a missing layer weight", [&](TensorStorageMap& c) { c.erase(dm + "layers.1.proj.ffn_down.weight"); },
         "model.diffusion_model.layers.1.proj.ffn_down.weight"},
        {"no tokenizer file for the text encoder", [](TensorStorageMap&) {},
         "failed to build model runners: MOSS-Image requires the official Qwen3.5 tokenizer.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog;
        add_transformer(catalog, kMain, reduced(2));
        c.change(catalog);
        tavrin_ctx_params_t params;
        // No case sets a tokenizer. The last one, whose change does nothing, therefore fails at
        // the conditioner, while the others must report their weights instead, which shows that
        // the transformers are checked first.
        tavrin_ctx_params_init(&params);
        LogCapture log;
        mb::CoreRunners runners;
        EXPECT_FALSE(mb::build_core_runners(context_of(catalog, params), runners));
        // In the tokenizer case the transformer itself was acceptable, yet its slot must be null
        // too: a failed build hands out no part of its work.
        EXPECT_EQ(runners.diffusion, nullptr);
        EXPECT_EQ(runners.high_noise_diffusion, nullptr);
        EXPECT_EQ(runners.conditioner, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
