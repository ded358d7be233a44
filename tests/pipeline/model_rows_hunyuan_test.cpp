// The engine's Hunyuan Video autoencoder row: the runner it builds from catalogs of the published
// names and shapes (the network's own parameter list; building a runner only creates its parameter
// tensors), decode-only files, and the files it refuses with a message before the next one builds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "model/vae/hunyuan_vae.h"
#include "pipeline/model_builders.h"

namespace {

namespace mb = tavrin::model_builders;

ggml_backend_t cpu() {
    static ggml_backend_ptr backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    return backend.get();
}

// The published autoencoder's names and shapes, as a file read with the "vae." prefix lists them.
TensorStorageMap published(bool encoder = true) {
    Hunyuan::HunyuanVideoVAERunner runner(cpu(), {}, "first_stage_model", !encoder, VERSION_HUNYUAN_VIDEO, nullptr);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = t->type;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog.insert({name, ts});
    }
    return catalog;
}

// The installed row (taken out of the registry and put back).
mb::VAEBuilder row() {
    mb::VAEBuilder builder = mb::set_vae_builder(mb::AutoencoderKind::hunyuan_video, {});
    mb::set_vae_builder(mb::AutoencoderKind::hunyuan_video, builder);
    return builder;
}

std::shared_ptr<VAE> build(const TensorStorageMap& catalog) {
    mb::Context ctx;
    ctx.version = VERSION_HUNYUAN_VIDEO;
    ctx.tensor_storage_map = &catalog;
    mb::AutoencoderArgs args;
    args.backend = cpu();
    args.version = VERSION_HUNYUAN_VIDEO;
    return row()(ctx, args);
}

TEST(HunyuanRow, BuildsTheAutoencoderOfVersion29) {
    EXPECT_EQ(mb::full_autoencoder_kind(VERSION_HUNYUAN_VIDEO), mb::AutoencoderKind::hunyuan_video);
    ASSERT_TRUE(row());
    const std::shared_ptr<VAE> vae = build(published());
    auto* hy = dynamic_cast<Hunyuan::HunyuanVideoVAERunner*>(vae.get());
    ASSERT_NE(hy, nullptr);
    EXPECT_EQ(hy->get_desc(), "hunyuan_video_vae");
    EXPECT_FALSE(hy->decode_only);
    EXPECT_EQ(hy->config.encoder_channels, (std::vector<int64_t>{128, 256, 512, 1024, 1024}));
    const std::shared_ptr<VAE> decoder_only_vae = build(published(false));
    auto* decoder_only = dynamic_cast<Hunyuan::HunyuanVideoVAERunner*>(decoder_only_vae.get());
    ASSERT_NE(decoder_only, nullptr);
    EXPECT_TRUE(decoder_only->decode_only);
}

TEST(HunyuanRow, RefusesFilesItCannotUseAndBuildsTheNextOne) {
    TensorStorageMap diffusers = published();
    TensorStorage ts = diffusers.begin()->second;
    ts.name = "first_stage_model.decoder.up_blocks.0.resnets.0.conv1.conv.weight";
    diffusers.insert({ts.name, ts});
    TensorStorageMap no_decoder;
    for (const auto& [name, record] : published()) {
        if (name.rfind("first_stage_model.decoder.", 0) != 0) {
            no_decoder.insert({name, record});
        }
    }
    const std::pair<const TensorStorageMap*, const char*> cases[] = {
        {&diffusers, "diffusers' AutoencoderKLHunyuanVideo15 layout"},
        {&no_decoder, "the weights hold no decoder"},
    };
    for (const auto& [catalog, message] : cases) {
        SCOPED_TRACE(message);
        tavrin_test::LogCapture log;
        try {
            build(*catalog);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("Hunyuan Video autoencoder weights cannot be used"),
                      std::string::npos);
        }
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << log.dump();
        EXPECT_NE(build(published()), nullptr);
    }
}

}  // namespace
