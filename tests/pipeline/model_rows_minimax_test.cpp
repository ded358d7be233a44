// The engine's MiniMax-H3 video autoencoder row: the runner it builds from the released names and
// shapes (with and without an encoder), and the files it refuses with a message before the next one
// builds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log_capture.h"
#include "model/vae/minimax_h3_vae.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

// The function-local static owns the backend and is set up on the first call; callers only borrow
// the raw pointer and must not free it.
ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// The registry gives access to a builder only by swapping: installing an empty one returns the
// row, and the second call puts it back. Between the two calls the kind has no builder, so nothing
// else may use the registry at that moment.
mb::VAEBuilder row() {
    mb::VAEBuilder builder = mb::set_vae_builder(mb::AutoencoderKind::minimax_video, {});
    mb::set_vae_builder(mb::AutoencoderKind::minimax_video, builder);
    return builder;
}

// The context keeps the address of `catalog`, so the map has to live through the call. A refusal
// leaves here as an exception.
std::shared_ptr<VAE> build(const TensorStorageMap& catalog) {
    mb::Context ctx;
    ctx.version = VERSION_MINIMAX_H3;
    ctx.tensor_storage_map = &catalog;
    mb::AutoencoderArgs args;
    args.backend = cpu();
    args.version = VERSION_MINIMAX_H3;
    return row()(ctx, args);
}

// Searching backwards from position 0 can match only at the start, so this is a starts-with test;
// a name holding `prefix` further in is kept.
TensorStorageMap without(const TensorStorageMap& catalog, const std::string& prefix) {
    TensorStorageMap out;
    for (const auto& [name, record] : catalog) {
        if (name.rfind(prefix, 0) != 0) {
            out.insert({name, record});
        }
    }
    return out;
}

TEST(MiniMaxH3Row, BuildsTheAutoencoderOfVersion34) {
    EXPECT_EQ(mb::full_autoencoder_kind(VERSION_MINIMAX_H3), mb::AutoencoderKind::minimax_video);
    ASSERT_TRUE(row());
    const TensorStorageMap released = tavrin::minimax_h3_vae::released_storage("first_stage_model");
    const std::shared_ptr<VAE> vae = build(released);
    auto* minimax = dynamic_cast<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner*>(vae.get());
    ASSERT_NE(minimax, nullptr);
    EXPECT_EQ(minimax->get_desc(), "minimax_h3_video_vae");
    EXPECT_FALSE(minimax->decode_only);
    EXPECT_FALSE(minimax->remap_pixel_range);
    EXPECT_EQ(minimax->get_encoder_output_channels(3), 48);  // mean, log-variance
    std::map<std::string, ggml_tensor*> params;
    minimax->get_param_tensors(params);
    // This compares counts only; the names are covered by the at() lookups below, which throw when
    // one is absent.
    EXPECT_EQ(params.size(), released.size());
    int64_t parameters = 0;
    for (const auto& [name, t] : params) {
        parameters += ggml_nelements(t);
    }
    // The first factor is 64-bit so that the product is too: 2,400,000,000 is above the 32-bit
    // signed limit of 2,147,483,647.
    EXPECT_GT(parameters, int64_t{2400} * 1000 * 1000);  // the 2.4 B decoder and its encoder
    // Index 35 exists only with at least 36 blocks, and 6144 is three times 2048, for query, key
    // and value in one matrix.
    EXPECT_EQ(params.at("first_stage_model.decoder.transformer_blocks.35.attn.to_qkv.weight")->ne[1], 6144);
    EXPECT_EQ(params.at("first_stage_model.decoder.proj_out.weight")->type, GGML_TYPE_F32);
    // ggml folds the input and output channels of a 3-D convolution kernel into the last
    // dimension, hence a product here.
    EXPECT_EQ(params.at("first_stage_model.encoder.down.5.block.0.nin_shortcut.weight")->ne[3], 512 * 1024);

    // Both filtered maps are temporaries that last until the end of this statement, long enough
    // for the build that points at them.
    const std::shared_ptr<VAE> decoder_only_vae =
        build(without(without(released, "first_stage_model.encoder."), "first_stage_model.quant_conv."));
    auto* decoder_only = dynamic_cast<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner*>(decoder_only_vae.get());
    ASSERT_NE(decoder_only, nullptr);
    EXPECT_TRUE(decoder_only->decode_only);
}

TEST(MiniMaxH3Row, RefusesFilesItCannotUseAndBuildsTheNextOne) {
    const TensorStorageMap released = tavrin::minimax_h3_vae::released_storage("first_stage_model");
    TensorStorageMap diffusers = released;
    // An existing record is copied for its type and shape, so the one added name is what marks the
    // layout.
    TensorStorage ts = diffusers.begin()->second;
    ts.name = "first_stage_model.decoder.transformer_blocks.0.attn.to_q.weight";
    diffusers.insert({ts.name, ts});
    const TensorStorageMap no_decoder = without(released, "first_stage_model.decoder.");
    const std::pair<const TensorStorageMap*, const char*> cases[] = {
        {&diffusers, "diffusers' AutoencoderKLMiniMaxH3 layout"},
        {&no_decoder, "the weights hold no decoder"},
    };
    for (const auto& [catalog, message] : cases) {
        SCOPED_TRACE(message);
        tavrin_test::LogCapture log;
        try {
            build(*catalog);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            // The exception carries the general message, while the particular reason is looked for
            // in the log below.
            EXPECT_NE(std::string(e.what()).find("MiniMax-H3 video autoencoder weights cannot be used"),
                      std::string::npos);
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << log.dump();
        // Building the good catalog after each refusal shows that a failed build leaves the row
        // usable.
        EXPECT_NE(build(released), nullptr);
    }
}

}  // namespace
