// The engine's LTX video autoencoder row: the runner it builds from the released names and shapes
// (with and without the decoder's timestep weights and without an encoder), and the files it refuses
// with a message before the next one builds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log_capture.h"
#include "model/vae/ltx_vae.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

mb::VAEBuilder row() {
    mb::VAEBuilder builder = mb::set_vae_builder(mb::AutoencoderKind::ltx_video, {});
    mb::set_vae_builder(mb::AutoencoderKind::ltx_video, builder);
    return builder;
}

std::shared_ptr<VAE> build(const TensorStorageMap& catalog) {
    mb::Context ctx;
    ctx.version = VERSION_LTXAV;
    ctx.tensor_storage_map = &catalog;
    mb::AutoencoderArgs args;
    args.backend = cpu();
    args.version = VERSION_LTXAV;
    return row()(ctx, args);
}

TensorStorageMap without(const TensorStorageMap& catalog, const std::string& prefix) {
    TensorStorageMap out;
    for (const auto& [name, record] : catalog) {
        if (name.rfind(prefix, 0) != 0) {
            out.insert({name, record});
        }
    }
    return out;
}

TEST(LTXAVRow, BuildsTheAutoencoderOfVersion33) {
    EXPECT_EQ(mb::full_autoencoder_kind(VERSION_LTXAV), mb::AutoencoderKind::ltx_video);
    ASSERT_TRUE(row());
    for (bool conditioned : {false, true}) {
        SCOPED_TRACE(conditioned);
        const TensorStorageMap released = LTXVAE::released_storage("first_stage_model", conditioned);
        const std::shared_ptr<VAE> vae = build(released);
        auto* ltx = dynamic_cast<LTXVAE::LTXVideoVAE*>(vae.get());
        ASSERT_NE(ltx, nullptr);
        EXPECT_EQ(ltx->get_desc(), "ltx_video_vae");
        EXPECT_FALSE(ltx->decode_only);
        EXPECT_EQ(ltx->ltx_version, 2);
        EXPECT_EQ(ltx->timestep_conditioning, conditioned);
        EXPECT_EQ(ltx->get_encoder_output_channels(3), 256);
        std::map<std::string, ggml_tensor*> params;
        ltx->get_param_tensors(params);
        EXPECT_EQ(params.size(), released.size());
    }
    const std::shared_ptr<VAE> decoder_only_vae =
        build(without(LTXVAE::released_storage("first_stage_model", true), "first_stage_model.encoder."));
    auto* decoder_only = dynamic_cast<LTXVAE::LTXVideoVAE*>(decoder_only_vae.get());
    ASSERT_NE(decoder_only, nullptr);
    EXPECT_TRUE(decoder_only->decode_only);
}

TEST(LTXAVRow, RefusesFilesItCannotUseAndBuildsTheNextOne) {
    const TensorStorageMap released = LTXVAE::released_storage("first_stage_model", true);
    TensorStorageMap diffusers = released;
    TensorStorage ts = diffusers.begin()->second;
    ts.name = "first_stage_model.decoder.mid_block.resnets.0.conv1.conv.weight";
    diffusers.insert({ts.name, ts});
    TensorStorageMap narrow = released;  // a conditioned decoder ending at 64 channels
    for (const auto& [name, record] : released) {
        if (name.rfind("first_stage_model.decoder.up_blocks.6.", 0) == 0) {
            narrow.erase(name);
        }
    }
    TensorStorage bias = released.find("first_stage_model.decoder.up_blocks.4.res_blocks.0.conv1.conv.bias")->second;
    bias.name = "first_stage_model.decoder.up_blocks.6.res_blocks.0.conv1.conv.bias";
    bias.ne[0] = 64;
    narrow.insert({bias.name, bias});
    const std::pair<const TensorStorageMap*, const char*> cases[] = {
        {&diffusers, "diffusers' AutoencoderKLLTX2Video layout"},
        {&narrow, "must end at 128 channels"},
    };
    for (const auto& [catalog, message] : cases) {
        SCOPED_TRACE(message);
        tavrin_test::LogCapture log;
        try {
            build(*catalog);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("LTX video autoencoder weights cannot be used"), std::string::npos);
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << log.dump();
        EXPECT_NE(build(released), nullptr);
    }
}

}  // namespace
