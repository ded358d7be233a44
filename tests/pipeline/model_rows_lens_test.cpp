// The engine's Lens row refuses checkpoints it cannot build, each with
// "failed to build model runners: <reason>" naming the weight, before the text encoder is made and
// with nothing built. The catalogs are names and shapes (a reduced transformer's own parameter list).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "common/tensor_records.h"
#include "model/diffusion/lens.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

constexpr const char* kPrefix = "model.diffusion_model";

using test::record;

// A reduced Lens transformer: two heads of 64, two blocks, four 2880-wide text slices.
TensorStorageMap transformer() {
    // Two heads of 64 make the network 128 wide, the size that the replaced shapes in the test
    // below build on.
    tavrin::lens::LensConfig p;
    p.num_layers = 2;
    p.num_attention_heads = 2;
    // The backend is declared before the runner that uses it, so it is destroyed after it.
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::lens::LensRunner runner(cpu.get(), TensorStorageMap{}, kPrefix, p);
    // ASSERT macros need a void function, and this one returns the catalog, so a failed init is
    // recorded and the code goes on.
    EXPECT_TRUE(runner.init_ok()) << runner.init_error();
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, kPrefix);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        std::vector<int64_t> ne;
        // ggml_n_dims leaves out trailing dimensions of 1, so a tensor of 128x1x1x1 is recorded as
        // {128}, the same form the cases below use for a vector.
        for (int d = 0; d < ggml_n_dims(t); ++d) {
            ne.push_back(t->ne[d]);
        }
        catalog.insert({name, record(name, ne)});
    }
    return catalog;
}

TEST(LensRow, RefusedCheckpoints) {
    const std::string dm = std::string(kPrefix) + ".";
    // The old record is erased first, because inserting under a key that is already present would
    // leave the old shape in place.
    auto replace = [](TensorStorageMap& c, const std::string& name, std::vector<int64_t> ne) {
        c.erase(name);
        c.insert({name, record(name, ne)});
    };
    struct Case {
        const char* what;
        std::function<void(TensorStorageMap&)> change;
        const char* message;
    } cases[] = {
        {"a giant block index",
         [&](TensorStorageMap& c) {
             // The transformer's own weights stay intact here; the one added name is enough for a
             // refusal, since 99999999 is far past the limit of 1024 in the message.
             c.insert({dm + "transformer_blocks.99999999.x", record(dm + "transformer_blocks.99999999.x", {8})});
         },
         "failed to build model runners: the Lens weights under model.diffusion_model do not fit the network: the "
         "weight model.diffusion_model.transformer_blocks.99999999.x has a block index of 1024 or more"},
        {"heads of 128",
         [&](TensorStorageMap& c) { replace(c, dm + "transformer_blocks.0.attn.norm_q.weight", {128}); },
         "model.diffusion_model.transformer_blocks.0.attn.norm_q.weight gives heads of 128"},
        {"a text input of 5000 features",
         [&](TensorStorageMap& c) {
             // The first dimension is the input width, so 5000 is what the message reports as text
             // features; the second stays at the network's width of 128.
             replace(c, dm + "txt_in.weight", {5000, 128});
         },
         "model.diffusion_model.txt_in.weight takes 5000 text features"},
        {"a missing block weight", [&](TensorStorageMap& c) { c.erase(dm + "transformer_blocks.1.img_mlp.w2.weight"); },
         "model.diffusion_model.transformer_blocks.1.img_mlp.w2.weight"},
        {"a misshaped weight",
         [&](TensorStorageMap& c) {
             // Here and in the missing weight case the expected text is just the weight's name, so
             // the wording around it can change without breaking the test.
             replace(c, dm + "norm_out.linear.weight", {128, 100});
         },
         "model.diffusion_model.norm_out.linear.weight"},
    };
    static TavrinGGML engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh catalog, so one change never carries over into the next.
        TensorStorageMap catalog = transformer();
        c.change(catalog);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        mb::Context ctx;
        ctx.params = &params;
        ctx.version = VERSION_LENS;
        ctx.tensor_storage_map = &catalog;
        ctx.engine = &engine;
        mb::CoreRunners runners;
        LogCapture log;
        EXPECT_FALSE(mb::build_core_runners(ctx, runners));
        // The catalog holds no text encoder weights either, yet the expected message names a
        // transformer weight, so the transformer has to be checked first. Both pointers must still
        // be null after the refusal.
        EXPECT_EQ(runners.diffusion, nullptr);
        EXPECT_EQ(runners.conditioner, nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

}  // namespace
