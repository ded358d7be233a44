// The audio-video families at the published configurations (or at the reduced widths that fit a
// shared machine) through new_tavrin_ctx and generate_video: LTX audio-video text- and
// image-to-video against diffusers' LTX2Pipeline and LTX2ImageToVideoPipeline, MiniMax-H3 against
// the modular MiniMaxH3ModularPipeline. tools/models/make_slow_av_references.py writes the files,
// the request (meta.json) and the reference clips under $TAVRIN_REFMODELS/full/av_video/<family>-<size>
// (default /tmp/tavrin-models); a family with neither size there is skipped. The product's rows
// build the networks and autoencoders from the files (the reduced MiniMax-H3 autoencoder takes its
// widths from meta.json); the text encoders are replaced by a double that returns the fixed context.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log_capture.h"
#include "model/diffusion/ltxv.h"
#include "model/diffusion/minimax_h3.h"
#include "model/vae/minimax_h3_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace mb = tavrin::model_builders;
using tiny_reference::FixedContext;

// The skip messages also call this with a "*" in the name, purely to print where a reference was
// looked for.
std::filesystem::path family_dir(const std::string& name) {
    const char* env = std::getenv("TAVRIN_REFMODELS");
    return std::filesystem::path(env != nullptr ? env : "/tmp/tavrin-models") / "full/av_video" / name;
}

// The reference of one family at the first size present: its folder, request and clips.
struct Reference {
    std::filesystem::path dir;
    nlohmann::json meta;
    // The whole archive stays in memory, and clip() reads entries from it by name.
    std::vector<uint8_t> npz;
    // The text context as one flat run of floats, tokens times width of them, which the tests wrap
    // in a tensor.
    std::vector<float> context;

    // Tries the full size before the reduced one and takes the first folder holding both ref.npz
    // and meta.json. The tests treat false as "no reference" and skip.
    bool load(const std::string& family) {
        for (const char* size : {"full", "reduced"}) {
            const std::filesystem::path d = family_dir(family + "-" + size);
            if (std::filesystem::exists(d / "ref.npz") && std::filesystem::exists(d / "meta.json")) {
                dir = d;
                std::ifstream in(d / "meta.json");
                meta = nlohmann::json::parse(in);
                npz = refimg::read_file((d / "ref.npz").string());
                // meta.json gives the context as [tokens, width]. With [8, 16], for example, 128
                // floats are expected, which is 512 bytes of context.f32.
                const int64_t n = meta.at("context")[0].get<int64_t>() * meta.at("context")[1].get<int64_t>();
                context.resize(static_cast<size_t>(n));
                std::ifstream c(d / "context.f32", std::ios::binary);
                // The floats are read as raw bytes, so the file must have this machine's byte
                // order. A missing or short file fails the read and makes load() return false.
                return static_cast<bool>(c.read(reinterpret_cast<char*>(context.data()), std::streamsize(n * 4)));
            }
        }
        return false;
    }
    refimg::NpyArray clip(const std::string& name) const {
        refimg::NpyArray a;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The tests compare sizes before they compare pixels.
        EXPECT_TRUE(refimg::read_npz_entry(npz, name, a)) << name;
        return a;
    }
};

// A context whose diffusion row is `core` (the text encoders replaced), the files of `ref`.
tavrin_ctx_t* open_context(const Reference& ref, TavrinVersion version, const mb::CoreBuilder& core,
                           tavrin_test::LogCapture& log) {
    // The parameters only hold pointers into these two strings, so both must live until
    // new_tavrin_ctx has returned.
    const std::string transformer = (ref.dir / "transformer.safetensors").string();
    const std::string vae = (ref.dir / "vae.safetensors").string();
    // The builder is swapped for this version only while the context is being created. The
    // callers' lambdas capture a local tensor by reference, so they must not stay registered after
    // the test.
    const mb::CoreBuilder old_core = mb::set_core_builder(version, core);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = transformer.c_str();
    params.vae_path = vae.c_str();
    params.n_threads = 4;  // the machine is shared
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    // Restored before the result is checked, so a failed load does not leave the double in place
    // for later tests.
    mb::set_core_builder(version, old_core);
    EXPECT_NE(ctx, nullptr) << log.dump();
    return ctx;
}

// The request of meta.json rendered; the frames' bytes in order.
std::vector<uint8_t> render(tavrin_ctx_t* ctx, const nlohmann::json& meta, tavrin_test::LogCapture& log,
                            const std::function<void(tavrin_vid_gen_params_t&)>& edit = nullptr) {
    // custom_sigmas points into this vector, so it has to outlive the generate_video call.
    std::vector<float> sigmas = meta.at("sigmas").get<std::vector<float>>();
    tavrin_vid_gen_params_t p;
    tavrin_vid_gen_params_init(&p);
    p.prompt = "any prompt: the context is fixed";
    p.width = meta.at("width").get<int>();
    p.height = meta.at("height").get<int>();
    p.video_frames = meta.at("frames").get<int>();
    p.fps = meta.at("fps").get<int>();
    p.seed = meta.at("seed").get<int64_t>();
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    // At a guidance scale of 1 the classifier-free formula reduces to the conditional prediction,
    // so no negative prompt is needed.
    p.sample_params.guidance.txt_cfg = 1.0f;
    p.sample_params.custom_sigmas = sigmas.data();
    p.sample_params.custom_sigmas_count = static_cast<int>(sigmas.size());
    // Runs after the defaults are filled in, so a caller can override any of them and can read the
    // width and height already set.
    if (edit) {
        edit(p);
    }
    tavrin_image_t* frames = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = 0;
    const bool ok = generate_video(ctx, &p, &frames, &count, &audio, &fps);
    std::vector<uint8_t> got;
    for (int i = 0; ok && i < count; ++i) {
        EXPECT_EQ(frames[i].width, static_cast<uint32_t>(p.width));
        EXPECT_EQ(frames[i].height, static_cast<uint32_t>(p.height));
        // Frames are appended as packed rows of 3 bytes per pixel, so a 64 x 64 frame adds 12288
        // bytes. Starting the product with size_t keeps it from being computed in 32 bits.
        got.insert(got.end(), frames[i].data, frames[i].data + size_t{frames[i].width} * frames[i].height * 3);
    }
    // The pixels were copied into got above, so the frames can be released before the checks.
    free_tavrin_images(frames, count);
    free_tavrin_audio(audio);
    EXPECT_TRUE(ok) << log.dump();
    EXPECT_EQ(count, p.video_frames);
    return got;
}

TEST(AudioVideoReferenceSlow, LTXAVMatchesLTX2PipelineAndItsImageToVideoForm) {
    Reference ref;
    if (!ref.load("ltxav")) {
        GTEST_SKIP() << "no reference under " << family_dir("ltxav-*")
                     << " (tools/models/make_slow_av_references.py ltxav makes it)";
    }
    tavrin_test::LogCapture log(refimg::print_log);
    const int64_t tokens = ref.meta.at("context")[0].get<int64_t>();
    const int64_t width = ref.meta.at("context")[1].get<int64_t>();
    // The shape lists the width first, the reverse of meta.json's [tokens, width], and the values
    // are passed on in file order.
    const tavrin::Tensor<float> fixed({width, tokens, 1}, ref.context);
    tavrin_ctx_t* ctx = open_context(
        ref, VERSION_LTXAV,
        [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            auto runner = std::make_shared<tavrin::ltxv::LTXAVRunner>(
                c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                *c.tensor_storage_map, "model.diffusion_model", c.model_manager);
            // This ASSERT leaves only the lambda, not the test: on failure the diffusion and
            // conditioner slots stay unset.
            ASSERT_TRUE(runner->init_ok()) << runner->init_error();
            out.diffusion = std::move(runner);
            out.conditioner = std::make_shared<FixedContext>(fixed);
        },
        log);
    ASSERT_NE(ctx, nullptr);
    const refimg::NpyArray video = ref.clip("video"), video_b = ref.clip("video_b");
    const refimg::NpyArray video_i2v = ref.clip("video_i2v"), image = ref.clip("image");
    const std::vector<uint8_t> t2v = render(ctx, ref.meta, log);
    // A mutable copy, because init_image takes a pointer to the pixels and the clip is const. It
    // must live until render returns.
    std::vector<uint8_t> start = image.data;
    const std::vector<uint8_t> i2v = render(ctx, ref.meta, log, [&](tavrin_vid_gen_params_t& p) {
        // The start image is described with the request's own size and 3 channels, so the
        // reference image must hold width x height x 3 bytes.
        p.init_image = {static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height), 3, start.data()};
        p.strength = 1.0f;  // the start frame kept whole, as LTX2ImageToVideoPipeline conditions it
    });
    free_tavrin_ctx(ctx);
    // Equal byte counts mean the same total of frames and pixels, which a byte-by-byte PSNR needs.
    ASSERT_EQ(t2v.size(), video.data.size());
    ASSERT_EQ(i2v.size(), video_i2v.data.size());
    const double t2v_db = refimg::psnr(t2v, video.data);
    const double i2v_db = refimg::psnr(i2v, video_i2v.data);
    std::printf("LTXAV %s: text-to-video %.1f dB (another seed %.1f dB), image-to-video %.1f dB\n",
                ref.dir.filename().c_str(), t2v_db, refimg::psnr(t2v, video_b.data), i2v_db);
    // For bytes with a peak of 255, 40 dB is a root mean square error of about 2.55 levels.
    EXPECT_GE(t2v_db, 40.0);
    EXPECT_GE(i2v_db, 40.0);
    // Another seed's clip must stay under 30 dB, an error above about 8 levels. This shows that
    // the 40 dB bound is not met by just any clip of the same request.
    EXPECT_LT(refimg::psnr(t2v, video_b.data), 30.0);
}

TEST(AudioVideoReferenceSlow, MiniMaxH3MatchesTheModularPipeline) {
    Reference ref;
    if (!ref.load("minimax_h3")) {
        GTEST_SKIP() << "no reference under " << family_dir("minimax_h3-*")
                     << " (tools/models/make_slow_av_references.py minimax_h3 makes it)";
    }
    tavrin_test::LogCapture log(refimg::print_log);
    const int64_t tokens = ref.meta.at("context")[0].get<int64_t>();
    const int64_t width = ref.meta.at("context")[1].get<int64_t>();
    const tavrin::Tensor<float> fixed({width, tokens, 1}, ref.context);
    // The reduced autoencoder's widths come with the reference; the published one is the row's own.
    mb::VAEBuilder old_vae;
    // The "vae" key must be present even for the published size, where it is null, because at()
    // throws on a missing key.
    const nlohmann::json& sizes = ref.meta.at("vae");
    if (!sizes.is_null()) {
        tavrin::minimax_h3_vae::MiniMaxH3VAEConfig reduced;
        reduced.encoder_channels = sizes.at("encoder_channels").get<std::vector<int64_t>>();
        reduced.hidden_size = sizes.at("hidden_size").get<int64_t>();
        reduced.num_layers = sizes.at("num_layers").get<int64_t>();
        reduced.num_heads = sizes.at("num_heads").get<int64_t>();
        reduced.head_dim = sizes.at("head_dim").get<int64_t>();
        reduced.ffn_size = sizes.at("ffn_size").get<int64_t>();
        // The configuration is captured by value, since it goes out of scope at the end of this
        // block while the builder is called later, inside open_context.
        old_vae = mb::set_vae_builder(
            mb::AutoencoderKind::minimax_video, [reduced](const mb::Context& c, const mb::AutoencoderArgs& args) {
                auto vae = std::make_shared<tavrin::minimax_h3_vae::MiniMaxH3VideoVAERunner>(
                    args.backend, *c.tensor_storage_map, "first_stage_model", c.model_manager, reduced);
                EXPECT_TRUE(vae->init_ok);
                // Converted to the base pointer explicitly, because the lambda's return type is
                // deduced from this statement.
                return std::shared_ptr<VAE>(std::move(vae));
            });
    }
    tavrin_ctx_t* ctx = open_context(
        ref, VERSION_MINIMAX_H3,
        [&fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
            auto runner = std::make_shared<tavrin::minimax_h3::MiniMaxH3Runner>(
                c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                *c.tensor_storage_map, "model.diffusion_model", c.model_manager);
            ASSERT_TRUE(runner->init_ok()) << runner->init_error();
            out.diffusion = std::move(runner);
            out.conditioner = std::make_shared<FixedContext>(fixed);
        },
        log);
    // Put back only if it was replaced, as old_vae is empty otherwise. This comes before the null
    // check on ctx, so a failed load cannot leave the reduced builder registered.
    if (!sizes.is_null()) {
        mb::set_vae_builder(mb::AutoencoderKind::minimax_video, old_vae);
    }
    ASSERT_NE(ctx, nullptr);
    const refimg::NpyArray video = ref.clip("video"), video_b = ref.clip("video_b");
    const std::vector<uint8_t> got = render(ctx, ref.meta, log);
    // The frames are already copied into got, so the context can go before the assertions, which
    // may leave the test early.
    free_tavrin_ctx(ctx);
    ASSERT_EQ(got.size(), video.data.size());
    const double db = refimg::psnr(got, video.data);
    std::printf("MiniMax-H3 %s: %.1f dB (another seed %.1f dB)\n", ref.dir.filename().c_str(), db,
                refimg::psnr(got, video_b.data));
    // The same bounds as for LTX audio-video: at least 40 dB against the reference and under 30 dB
    // against another seed.
    EXPECT_GE(db, 40.0);
    EXPECT_LT(refimg::psnr(got, video_b.data), 30.0);
}

}  // namespace
