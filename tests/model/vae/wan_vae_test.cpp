// The Wan autoencoder against diffusers: AutoencoderKLWan in the Wan 2.1 and 2.2 layouts,
// AutoencoderKLQwenImage and AutoencoderKLQwenImage21 at reduced widths, each read from its
// diffusers folder and (where one exists) from the original layout, as safetensors and as a torch
// pickle; WanRMS_norm; frame-count rules, stateful temporal tiling and refusals. References:
// tools/fixtures/make_wan_vae_fixtures.py.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "../../model_io/pickle_builder.h"
#include "common/log_capture.h"
#include "core/tensor/tensor_shape_ops.h"
#include "model/vae/wan_vae.h"
#include "tavrin.h"
#include "vae_test_support.h"

namespace {

using test::reference;
using test::relative_rms;

constexpr int kThreads = 2;

// The function-local static is built on the first call and shared by the tests in this program, so
// the manifests and references are read once. No seed model is passed, so drawn inputs use the
// seed of the first manifest.
const test::VideoVaeFixtures& fixtures() {
    static const test::VideoVaeFixtures f("model/wan_vae_models.json.gz", "model/wan_vae.safetensors");
    return f;
}

using test::four_dims;

// A torch.save archive (zip, data.pkl, half-precision storages) of a manifest.
void write_pth(const nlohmann::json& m, const std::string& path) {
    // The ASSERT checks here return from this function alone: the caller carries on, and a broken
    // archive then shows up as a loader failure as well.
    const uint64_t seed = m.at("seed").get<uint64_t>();
    std::vector<mio_test::TorchSavePickle::Tensor> tensors;
    std::vector<std::vector<unsigned char>> storages;
    for (const auto& e : m.at("tensors")) {
        tensors.push_back({e.at("name").get<std::string>(), e.at("shape").get<std::vector<int64_t>>()});
        const std::vector<float> v = test::manifest_values(e, seed);
        // Two bytes hold one half-precision value, so a tensor of 10 values becomes a 20-byte
        // storage.
        std::vector<unsigned char> bytes(v.size() * 2);
        ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), static_cast<int64_t>(v.size()));
        storages.push_back(std::move(bytes));
    }
    const std::vector<unsigned char> pkl = mio_test::TorchSavePickle::write(tensors, false);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    auto add = [&](const std::string& name, const std::vector<unsigned char>& data) {
        // The final 0 leaves ownership with the caller, and libzip reads the buffer when the
        // archive is closed. So `pkl` and `storages` must stay alive and unmoved until zip_close
        // returns; passing a temporary here would leave a dangling pointer.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    };
    add("archive/data.pkl", pkl);
    // Storage i is written under its index, in the same order as the tensors handed to the pickle
    // writer. Reordering one list without the other would pair names with the wrong values.
    for (size_t i = 0; i < storages.size(); ++i) {
        add("archive/data/" + std::to_string(i), storages[i]);
    }
    // The entries are written out here, so a failed close means there is no usable file even
    // though every add succeeded.
    ASSERT_EQ(zip_close(z), 0);
}

// One model file on disk, read by the loader with the names converted for the version.
struct WanFile {
    // The suffix picks the writer. A ".pth" file keeps its five-dimensional shapes, while anything
    // else goes through four_dims first, which turns a {64, 16, 3, 3, 3} kernel into {1024, 3, 3,
    // 3}. The outcome of loading is kept in `ok` instead of being asserted, so that the tests of
    // bad files can build this object too.
    WanFile(const nlohmann::json& manifest, const std::string& file, TavrinVersion version) : dir("wan_vae") {
        path = dir.file(file);
        // A name such as "vae/diffusion_pytorch_model.safetensors" lies in a subfolder, which has
        // to exist before the writer opens the file.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pth") == 0) {
            write_pth(manifest, path);
        } else {
            test::write_manifest_file(four_dims(manifest), path);
        }
        ok = loader.init_from_file_and_convert_name(path, "vae.", version);
        catalog = loader.catalog();
    }

    // Unlike test::load_params, this reports failure through its result and records none itself,
    // so a test can expect a load to fail. The tensors are placed on the backend first because the
    // loader needs memory to write into; if placement fails, nothing is read.
    bool load(tavrin::wan::WanVAERunner& runner, tavrin::StaticResidencyManager& manager, ggml_backend_t backend) {
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : params) {
            all.push_back(t);
        }
        return manager.add_params(all, backend) && loader.load_tensors(params);
    }

    // Declared first, so the folder exists before the path is formed and is destroyed after the
    // loader that reads from it.
    tavrin_test::TempDir dir;
    std::string path;
    ModelLoader loader;
    TensorStorageMap catalog;
    bool ok = false;
};

// The widths have to agree with those the fixture models were made with, since the stored shapes
// must fit the network. At width 16 the Wan 2.1 decoder's first convolution has 16 * 4 = 64 output
// channels, the number written into the record of TwoDimensionalVideoDecode.
tavrin::wan::WanVAEConfig reduced(TavrinVersion version) {
    tavrin::wan::WanVAEConfig c = tavrin::wan::WanVAEConfig::for_version(version);
    c.enc_dim = 16;
    c.dec_dim = version == VERSION_QWEN_IMAGE_2_1 ? 24 : 16;
    return c;
}

// A reduced model ready to compute: the constructor writes the file, builds the runner on its
// converted records, checks the names and loads the weights. The checks are EXPECTs because a
// constructor cannot use ASSERT's return, so after a failure the test goes on with a runner that
// may not be usable.
struct Loaded {
    Loaded(const std::string& label, const std::string& file, TavrinVersion version)
        : file(fixtures().manifests().at(label), file, version),
          vae(env.cpu.get(), this->file.catalog, "first_stage_model", false, version, env.manager, reduced(version)) {
        EXPECT_TRUE(this->file.ok);
        EXPECT_TRUE(vae.init_ok);
        // Every stored name, after conversion, is a weight of the network and the other way round.
        std::map<std::string, ggml_tensor*> params;
        vae.get_param_tensors(params);
        // Two checks together prove the sets of names equal: each stored name is a parameter, and
        // the counts agree. With 100 stored names all found among 101 parameters, the first check
        // passes and the count exposes the weight that no record fills.
        size_t stored = 0;
        for (const auto& [name, record] : this->file.catalog) {
            EXPECT_TRUE(params.count(name) == 1) << name;
            ++stored;
        }
        EXPECT_EQ(stored, params.size());
        EXPECT_TRUE(this->file.load(vae, *env.manager, env.cpu.get()));
    }
    // The order of these members matters. The runner is built from the backend and manager of
    // `env` and from the catalog of `file`, so both come before it; destruction runs the other way
    // and releases the runner first.
    test::VaeTestEnv env;
    WanFile file;
    tavrin::wan::WanVAERunner vae;
};

// Encodes the first `frames` frames of a video and normalises the latent.
tavrin::Tensor<float> encode(tavrin::wan::WanVAERunner& vae, const tavrin::Tensor<float>& video, int64_t frames) {
    // Dimension 2 is time in the [W, H, T, C, 1] order. The fixture video lies in [0, 1] and the
    // network takes [-1, 1], so 0.25 becomes -0.5 below.
    const tavrin::Tensor<float> clip = video.slice(2, 0, frames);
    tavrin::Tensor<float> x = clip;
    for (float& v : x.values()) {
        v = 2.0f * v - 1.0f;
    }
    return vae.vae_to_diffusion_latents(vae._compute(kThreads, x, false));
}

// ---- parity ------------------------------------------------------------------------------------

struct Case {
    const char* label;  // manifest "<model>/<layout>"
    const char* file;
    const char* model;  // reference prefix
    TavrinVersion version;
    // The value the runner's use_conv2d must have after it has looked at the stored kernels.
    bool conv2d;
    std::vector<int64_t> video;      // torch shape of the fixture's input video
    std::vector<int64_t> latent;     // torch shape of its diffusion latent
    // None may exceed the frames of `video`, since the clip is cut from its start.
    std::vector<int64_t> encode_at;  // frame counts encoded
};

// Rows of one model share their reference prefix, so the diffusers folder, the original layout and
// the pickle are all held to the same numbers. The latent is an input drawn on its own, not the
// result of encoding the video: wan21 pairs 9 frames of 64x64 with 3 latent frames of 8x8, while
// wan22 decodes 2 latent frames of 4x4.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"wan21/diffusers",
         "vae/diffusion_pytorch_model.safetensors",
         "wan21",
         VERSION_WAN2,
         false,
         {3, 9, 64, 64},
         {16, 3, 8, 8},
         {1, 5, 8, 9}},
        {"wan21/original", "Wan2.1_VAE.safetensors", "wan21", VERSION_WAN2, false, {3, 9, 64, 64}, {16, 3, 8, 8}, {9}},
        {"wan21/original", "Wan2.1_VAE.pth", "wan21", VERSION_WAN2, false, {3, 9, 64, 64}, {16, 3, 8, 8}, {5}},
        {"wan22/diffusers",
         "vae/diffusion_pytorch_model.safetensors",
         "wan22",
         VERSION_WAN2_2_TI2V,
         false,
         {3, 9, 64, 64},
         {48, 2, 4, 4},
         {1, 5, 9}},
        {"wan22/original", "Wan2.2_VAE.pth", "wan22", VERSION_WAN2_2_TI2V, false, {3, 9, 64, 64}, {48, 2, 4, 4}, {9}},
        {"qwen/diffusers",
         "vae/diffusion_pytorch_model.safetensors",
         "qwen",
         VERSION_QWEN_IMAGE,
         false,
         {3, 1, 64, 64},
         {16, 1, 8, 8},
         {1}},
        {"qwen21/diffusers",
         "vae/diffusion_pytorch_model.safetensors",
         "qwen21",
         VERSION_QWEN_IMAGE_2_1,
         true,
         {4, 1, 64, 64},
         {64, 1, 4, 4},
         {1}},
        {"qwen21/original",
         "qwen_image_2_1_vae.safetensors",
         "qwen21",
         VERSION_QWEN_IMAGE_2_1,
         true,
         {4, 1, 64, 64},
         {64, 1, 4, 4},
         {1}},
    };
    return all;
}

// Encode of 1, 5, 8 and 9 frames against the prefixes of diffusers' 9-frame encode (the encoder is
// causal; 8 frames drop their last three), and decode of the diffusion latent (every frame count's
// output is a prefix of the 3-frame decode).
TEST(WanVAE, MatchesDiffusersInEveryLayout) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.label) + " " + c.file);
        Loaded m(c.label, c.file, c.version);
        // The expected mode comes from the table, so a kernel taken for the wrong kind fails here
        // and not just as a numerical difference further down.
        EXPECT_EQ(m.vae.use_conv2d, c.conv2d);
        const tavrin::Tensor<float> video =
            fixtures().stream(c.video[0] == 4 ? "wan:image4" : "wan:video", c.video, 0.5f, 0.5f);
        const tavrin::Tensor<float> encoded = fixtures().ref(std::string(c.model) + ":encoded");
        for (int64_t frames : c.encode_at) {
            SCOPED_TRACE("encode " + std::to_string(frames));
            const tavrin::Tensor<float> z = encode(m.vae, video, frames);
            // The integer division drops incomplete groups of four: 1 frame gives 1, 5 give 2, 8
            // also give 2 because 7 / 4 is 1, and 9 give 3.
            const int64_t latent_frames = 1 + (frames - 1) / 4;
            ASSERT_EQ(z.dim(), 5);
            ASSERT_EQ(z.shape()[2], latent_frames);
            EXPECT_LT(relative_rms(z, encoded.slice(2, 0, latent_frames)), 2e-3);
        }
        // Drawing the latent separately keeps the decode check independent of encoder error. It is
        // in diffusion space, so it passes through diffusion_to_vae_latents before the network
        // sees it.
        const tavrin::Tensor<float> latent =
            fixtures().stream(std::string("wan:latent") + c.model, c.latent, 1.0f, 0.0f);
        const tavrin::Tensor<float> decoded = fixtures().ref(std::string(c.model) + ":decoded");
        for (int64_t t = 1; t <= latent.shape()[2]; ++t) {
            SCOPED_TRACE("decode " + std::to_string(t));
            const tavrin::Tensor<float> out =
                m.vae._compute(kThreads, m.vae.diffusion_to_vae_latents(latent.slice(2, 0, t)), true);
            // The first latent frame yields one image and each later one `scale` images. With a
            // scale of 4, t = 1, 2, 3 gives 1, 5 and 9 frames; for the one-frame image models the
            // scale drops out.
            const int64_t frames = 1 + m.vae.temporal_output_scale(VAETemporalDirection::DECODE) * (t - 1);
            ASSERT_EQ(out.dim(), 5);
            ASSERT_EQ(out.shape()[2], frames);
            EXPECT_LT(relative_rms(out, decoded.slice(2, 0, frames)), 5e-3);
        }
    }
}

// ---- frame counts, tiling, refusals --------------------------------------------------------------

// 8 frames encode like their first 5 and say so; 2-D mode is chosen from the stored kernel and
// logged; the latent statistics refuse a channel count without a table.
TEST(WanVAE, FrameCountsAndLatentChannels) {
    // Capturing starts before the model is built because the convolution type is logged during
    // construction.
    tavrin_test::LogCapture log;
    Loaded m("wan21/diffusers", "vae/diffusion_pytorch_model.safetensors", VERSION_WAN2);
    EXPECT_TRUE(log.has_fragment("Wan VAE convolution type: 3D"));
    const tavrin::Tensor<float> video = fixtures().stream("wan:video", {3, 9, 64, 64}, 0.5f, 0.5f);
    // The mark limits the search below to messages logged after it, so nothing from construction
    // can satisfy the check.
    const size_t from = log.mark();
    const tavrin::Tensor<float> z8 = encode(m.vae, video, 8);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "encoding 8 frames", from));
    // Two latent frames consume 1 + 4 = 5 images, so the other 3 cannot influence the result. The
    // values are therefore compared exactly, without a tolerance.
    EXPECT_EQ(z8.values(), encode(m.vae, video, 5).values());

    const size_t before = log.mark();
    // Channels are the fourth extent, 20 here. Refusal shows as an empty tensor in both
    // directions, plus an error that names the count.
    const tavrin::Tensor<float> wide({8, 8, 1, 20, 1});
    EXPECT_TRUE(m.vae.vae_to_diffusion_latents(wide).empty());
    EXPECT_TRUE(m.vae.diffusion_to_vae_latents(wide).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "unexpected latent channel dimension 20", before));
    // 64 channels have statistics for Qwen-Image 2.1 only; Ming uses one factor for any count.
    EXPECT_TRUE(m.vae.vae_to_diffusion_latents(tavrin::Tensor<float>({2, 2, 1, 64, 1})).empty());
    test::VaeTestEnv env;
    // Built on an empty catalog and given no weights: the calls below use just the latent scaling,
    // which needs none.
    tavrin::wan::WanVAERunner ming(env.cpu.get(), {}, "first_stage_model", false, VERSION_MING_IMAGE, env.manager);
    tavrin::Tensor<float> ones({2, 2, 1, 20, 1});
    ones.fill_(1.0f);
    // An input of ones makes the output the factor itself, 8.0064 one way and its reciprocal the
    // other.
    EXPECT_FLOAT_EQ(ming.vae_to_diffusion_latents(ones).values()[0], 8.0064f);
    EXPECT_FLOAT_EQ(ming.diffusion_to_vae_latents(ones).values()[0], 1.0f / 8.0064f);

    tavrin_test::LogCapture log2d;
    Loaded q("qwen21/diffusers", "vae/diffusion_pytorch_model.safetensors", VERSION_QWEN_IMAGE_2_1);
    EXPECT_TRUE(log2d.has_fragment("Wan VAE convolution type: 2D"));
    // The same 64-channel shape that the Wan 2.1 runner refused above is accepted here, and
    // scaling leaves the shape unchanged.
    EXPECT_EQ(q.vae.vae_to_diffusion_latents(tavrin::Tensor<float>({2, 2, 1, 64, 1})).shape(),
              (tavrin::Shape{2, 2, 1, 64, 1}));
    // Its time convolutions are 2-D here: more than one frame is refused, never aborted.
    EXPECT_TRUE(q.vae._compute(kThreads, tavrin::Tensor<float>({4, 4, 2, 64, 1}), true).empty());
    EXPECT_TRUE(log2d.has_fragment(TAVRIN_LOG_ERROR, "single images only"));
    // The five-stage layout with 3-D convolutions grows time by 8 (three temporal stages).
    tavrin::wan::WanVAERunner five(env.cpu.get(), {}, "first_stage_model", false, VERSION_QWEN_IMAGE_2_1, env.manager);
    // With an empty catalog there is no stored kernel that would select the 2-D mode, so the same
    // version comes up with 3-D convolutions.
    EXPECT_FALSE(five.use_conv2d);
    // Three doublings give 2 * 2 * 2 = 8, so two latent frames would decode to 1 + 8 = 9 images,
    // against 5 at Wan 2.1's factor of 4.
    EXPECT_EQ(five.temporal_output_scale(VAETemporalDirection::DECODE), 8);
    EXPECT_EQ(m.vae.temporal_output_scale(VAETemporalDirection::DECODE), 4);
}

// A Wan 2.1 layout with 2-D kernels: no temporal resampling; a later latent frame's image is
// repeated four times, so 3 latent frames still give 9 frames.
TEST(WanVAE, TwoDimensionalVideoDecode) {
    // One hand-written record is enough to select the mode: a 3x3 kernel with 16 inputs and 64
    // outputs, in ggml order. The rank alone would not tell it from a 3x3x3 kernel with merged
    // outer dimensions, whose extents 3, 3, 3, 1024 also make four.
    TensorStorageMap catalog;
    TensorStorage ts;
    ts.name = "first_stage_model.decoder.conv1.weight";
    ts.n_dims = 4;
    ts.ne[0] = ts.ne[1] = 3;
    ts.ne[2] = 16;
    ts.ne[3] = 64;
    catalog[ts.name] = ts;
    test::VaeTestEnv env;
    tavrin_test::LogCapture log;
    tavrin::wan::WanVAERunner vae(env.cpu.get(), catalog, "first_stage_model", true, VERSION_WAN2, env.manager,
                                  reduced(VERSION_WAN2));
    ASSERT_TRUE(vae.init_ok);
    EXPECT_TRUE(vae.use_conv2d);
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    std::vector<ggml_tensor*> all;
    for (const auto& [name, t] : params) {
        all.push_back(t);
    }
    ASSERT_TRUE(env.manager->add_params(all, env.cpu.get()));
    // No file stands behind this model, so the placed weights are zeroed to keep the run from
    // computing on indeterminate memory. The output values mean nothing; the test looks at the
    // shape and the warning.
    for (ggml_tensor* t : all) {
        ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
    // Width and height grow by 8, from 8 to 64, and time goes 1 + 4 + 4 = 9.
    const tavrin::Tensor<float> out = vae._compute(kThreads, tavrin::Tensor<float>({8, 8, 3, 16, 1}), true);
    EXPECT_EQ(out.shape(), (tavrin::Shape{64, 64, 9, 3, 1}));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "Using 2D VAE to decode video"));
}

// Tiles of 1, 2 and 3 latent frames (with a configured overlap, which the stateful tiling ignores)
// equal the one-piece decode bit for bit; a failure in the second tile empties the result and the
// cache, and the next decode is right again.
TEST(WanVAE, StatefulTemporalTilingEqualsOnePiece) {
    Loaded m("wan21/diffusers", "vae/diffusion_pytorch_model.safetensors", VERSION_WAN2);
    const tavrin::Tensor<float> z =
        m.vae.diffusion_to_vae_latents(fixtures().stream("wan:latentwan21", {16, 3, 8, 8}, 1.0f, 0.0f));
    // The one-piece result is the yardstick for all that follows, the decode after the failure
    // included.
    const tavrin::Tensor<float> whole = m.vae._compute(kThreads, z, true);
    ASSERT_EQ(whole.shape(), (tavrin::Shape{64, 64, 9, 3, 1}));
    // Three latent frames split into 3 tiles, 2 tiles (2 + 1) and 1 tile. The overlap passed is 1,
    // which for tiles of one frame would leave no step forward if it were honoured.
    for (int tile : {1, 2, 3}) {
        SCOPED_TRACE(tile);
        const tavrin::Tensor<float> tiled =
            m.vae._compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {tile, 1});
        ASSERT_EQ(tiled.shape(), whole.shape());
        EXPECT_EQ(tiled.values(), whole.values());
    }
    tavrin_test::LogCapture log;
    // The hook gets a zero-based index and stops the run by returning false, so index 1 is the
    // tile reported as 2/3. By then the first tile has been through the network, which makes this
    // a test of the state left behind.
    m.vae.tile_hook = [](int index) { return index != 1; };
    EXPECT_TRUE(m.vae._compute_temporal_tiled(kThreads, z, VAETemporalDirection::DECODE, {1, 0}).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "temporal tile 2/3 failed"));
    // Left in place, the hook would stop the next tiled decode at its second tile too.
    m.vae.tile_hook = nullptr;
    // Through the engine's entry: temporal tiling asked for, tiles of one frame.
    tavrin_tiling_params_t params = {};
    params.temporal_tiling = true;
    params.extra_tiling_args = "temporal_tile_frames=1";
    // This runs on the runner that has just failed. State kept from the aborted run would be
    // carried into the first tile and change the pixels.
    const tavrin::Tensor<float> pixels = m.vae.decode(kThreads, z, params, true, false, false, true);
    ASSERT_EQ(pixels.shape(), whole.shape());
    for (size_t i = 0; i < pixels.values().size(); ++i) {
        // decode() returns pixels in [0, 1]: -1 becomes 0, 0 becomes 0.5, and 1.2 is clamped to 1.
        // Equality is exact, so the same arithmetic in the same order is expected of the runner.
        ASSERT_EQ(pixels.values()[i], std::clamp((whole.values()[i] + 1.0f) * 0.5f, 0.0f, 1.0f)) << i;
    }
}

// Requests the network cannot take are refused with a message before any graph is built.
TEST(WanVAE, RefusesBadRequests) {
    Loaded m("wan21/diffusers", "vae/diffusion_pytorch_model.safetensors", VERSION_WAN2);
    struct Bad {
        tavrin::Shape shape;
        bool decode;
        const char* message;
    };
    // Shapes are in ggml order, and the rank decides what an extent means: five extents are [W, H,
    // T, C, N], four are [W, H, C, N]. So the 2 in {8, 8, 16, 2} is a batch, not a channel count.
    // 60 is refused because 60 = 7 * 8 + 4.
    const Bad bad[] = {
        {{64, 64, 1, 3, 2}, false, "a batch of 2"},
        {{8, 8, 1, 16, 2}, true, "a batch of 2"},
        {{8, 8, 16, 2}, true, "a batch of 2"},
        {{60, 64, 1, 3, 1}, false, "must be multiples of 8"},
        {{64, 64, 1, 4, 1}, false, "an input of 4 channels"},
        {{8, 8, 1, 48, 1}, true, "a latent of 48 channels"},
        {{8, 8, 16}, true, "an image [W, H, C, N] or a video"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.message);
        // A new capture for each row: several rows expect the same batch message, and one left
        // from an earlier row would hide a silent refusal.
        tavrin_test::LogCapture log;
        EXPECT_TRUE(m.vae._compute(kThreads, tavrin::Tensor<float>(b.shape), b.decode).empty());
        // The empty tensor tells the caller that there is no result; last_error() must also mark
        // the request as failed.
        EXPECT_EQ(m.vae.last_error(), GGMLRunner::kFailed);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, b.message)) << log.dump();
    }
}

// Hostile and partial files: refused at load with the weight named, never an abort; a file
// without encoder still decodes and refuses to encode.
TEST(WanVAE, HostileFiles) {
    const nlohmann::json& good = fixtures().manifests().at("wan21/original");
    // Returns a copy without the weights whose names start with the prefix. rfind with position 0
    // matches at the beginning alone, so a name holding the prefix further in is kept. `good`
    // belongs to the shared fixtures and must stay unchanged.
    auto without = [&](const std::string& prefix) {
        nlohmann::json m = good;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& e : m.at("tensors")) {
            if (e.at("name").get<std::string>().rfind(prefix, 0) != 0) {
                kept.push_back(e);
            }
        }
        m["tensors"] = kept;
        return m;
    };
    // Returns a copy with one weight's shape replaced, so the file written from it is well formed
    // but does not fit the network. A name that matches no entry leaves the copy as it was.
    auto reshaped = [&](const std::string& name, nlohmann::json shape) {
        nlohmann::json m = good;
        for (auto& e : m.at("tensors")) {
            if (e.at("name") == name) {
                e["shape"] = shape;
            }
        }
        return m;
    };
    {
        SCOPED_TRACE("no decoder");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        WanFile f(without("decoder."), "vae.safetensors", VERSION_WAN2);
        tavrin::wan::WanVAERunner vae(env.cpu.get(), f.catalog, "first_stage_model", false, VERSION_WAN2, env.manager,
                                      reduced(VERSION_WAN2));
        EXPECT_FALSE(vae.init_ok);
        // The weight is named under the runner's prefix, not as the file spells it,
        // "decoder.conv1.weight".
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "'first_stage_model.decoder.conv1.weight' is missing"));
    }
    {
        SCOPED_TRACE("misshaped decoder.conv1 and gain");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        // four_dims writes this as {1024, 3, 3, 2}, so the rank is as usual and just the innermost
        // kernel extent is wrong.
        WanFile f(reshaped("decoder.conv1.weight", {64, 16, 3, 3, 2}), "vae.safetensors", VERSION_WAN2);
        tavrin::wan::WanVAERunner vae(env.cpu.get(), f.catalog, "first_stage_model", false, VERSION_WAN2, env.manager,
                                      reduced(VERSION_WAN2));
        // The refusal may come at construction or at loading, and both count. The && keeps a
        // runner that was not built from being loaded.
        EXPECT_FALSE(vae.init_ok && f.load(vae, *env.manager, env.cpu.get()));
        EXPECT_TRUE(log.has_fragment("decoder.conv1.weight")) << log.dump();
        WanFile g(reshaped("decoder.head.0.gamma", {15, 1, 1, 1}), "vae.safetensors", VERSION_WAN2);
        tavrin::wan::WanVAERunner vae2(env.cpu.get(), g.catalog, "first_stage_model", false, VERSION_WAN2, env.manager,
                                       reduced(VERSION_WAN2));
        // For a gain the element count is checked already at construction, so no load is
        // attempted.
        EXPECT_FALSE(vae2.init_ok);
        EXPECT_TRUE(log.has_fragment("'first_stage_model.decoder.head.0.gamma' holds 15 values"));
    }
    {
        SCOPED_TRACE("truncated");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        tavrin_test::TempDir dir("wan_vae");
        const std::string path = dir.file("vae.safetensors");
        test::write_manifest_file(four_dims(good), path);
        // Half of the file is gone, while its header, which safetensors puts at the front, may
        // still be readable.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        ModelLoader loader;
        const bool parsed = loader.init_from_file_and_convert_name(path, "vae.", VERSION_WAN2);
        // Either outcome is accepted. If the header was refused there is nothing to build; if it
        // was read, the parameters can still be placed, and the failure has to appear when their
        // bytes are loaded.
        if (parsed) {
            tavrin::wan::WanVAERunner vae(env.cpu.get(), loader.catalog(), "first_stage_model", false, VERSION_WAN2,
                                          env.manager, reduced(VERSION_WAN2));
            std::map<std::string, ggml_tensor*> params;
            vae.get_param_tensors(params);
            std::vector<ggml_tensor*> all;
            for (const auto& [name, t] : params) {
                all.push_back(t);
            }
            ASSERT_TRUE(env.manager->add_params(all, env.cpu.get()));
            EXPECT_FALSE(loader.load_tensors(params));
        }
        // Wherever the file was refused, an error must have been logged.
        EXPECT_FALSE(log.messages(TAVRIN_LOG_ERROR).empty());
    }
    {
        SCOPED_TRACE("decoder only");
        tavrin_test::LogCapture log;
        test::VaeTestEnv env;
        WanFile f(without("encoder."), "vae.safetensors", VERSION_WAN2);
        tavrin::wan::WanVAERunner vae(env.cpu.get(), f.catalog, "first_stage_model", false, VERSION_WAN2, env.manager,
                                      reduced(VERSION_WAN2));
        ASSERT_TRUE(vae.init_ok);
        ASSERT_TRUE(f.load(vae, *env.manager, env.cpu.get()));
        // The constructor arguments are those used for complete files, so the flag follows from
        // the catalog holding no encoder weights.
        EXPECT_TRUE(vae.decode_only);
        EXPECT_TRUE(vae._compute(kThreads, tavrin::Tensor<float>({64, 64, 1, 3, 1}), false).empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "this autoencoder can only decode"));
        // The first latent frame is enough: it decodes to one image, compared below with the first
        // frame of the reference. Decoding after the refused encode also shows that the refusal
        // left the runner usable.
        const tavrin::Tensor<float> z = vae.diffusion_to_vae_latents(
            fixtures().stream("wan:latentwan21", {16, 3, 8, 8}, 1.0f, 0.0f).slice(2, 0, 1));
        const tavrin::Tensor<float> out = vae._compute(kThreads, z, true);
        EXPECT_LT(relative_rms(out, fixtures().ref("wan21:decoded").slice(2, 0, 1)), 5e-3);
    }
}

// ---- RMS norm ----------------------------------------------------------------------------------

TEST(WanVAE, RmsNormMatchesDiffusersWithAnyGainShape) {
    const tavrin::Tensor<float> x = fixtures().ref("rms:x");  // [5, 3, 2, 8] = [W, H, T, C]
    const tavrin::Tensor<float> gamma = fixtures().ref("rms:gamma");
    const tavrin::Tensor<float> expected = fixtures().ref("rms:y");
    // Without a record the gain is created with one dimension; with a four-dimensional record it
    // takes the stored shape. The results must agree either way.
    for (bool stored_4d : {false, true}) {
        SCOPED_TRACE(stored_4d ? "gain (8, 1, 1, 1)" : "gain (8)");
        TensorStorageMap catalog;
        if (stored_4d) {
            TensorStorage ts;
            ts.name = "norm.gamma";
            ts.n_dims = 4;
            // The torch shape (8, 1, 1, 1) reversed into ggml order is 1, 1, 1, 8.
            ts.ne[0] = ts.ne[1] = ts.ne[2] = 1;
            ts.ne[3] = 8;
            catalog[ts.name] = ts;
        }
        tavrin::wan::RMS_norm norm(8);
        test::GraphHarness h;
        test::LoadedBlock block(norm, catalog, "norm", h.backend());
        ASSERT_TRUE(block.ok);
        ggml_tensor* g = block.tensors.at("norm.gamma");
        // ggml_n_dims ignores trailing extents of 1, so 1, 1, 1, 8 counts as four dimensions and a
        // plain 8 as one. This confirms that the two passes really test different shapes.
        EXPECT_EQ(ggml_n_dims(g), stored_4d ? 4 : 1);
        test::set_tensor_values(g, gamma.values());
        GGMLRunnerContext rc = test::block_context(h);
        ggml_tensor* in = h.input(x.values(), 5, 3, 2, 8);
        const std::vector<float> y = h.compute(norm.forward(&rc, in));
        ASSERT_EQ(y.size(), expected.values().size());
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], expected.values()[i], 1e-5f) << i;
        }
        // The all-zero position stays zero.
        for (int64_t ch = 0; ch < 8; ++ch) {
            // Strides are 1, 5, 15 and 30, so this is w = 4, h = 2, t = 1 in channel ch: element
            // 29 for channel 0, 59 for channel 1. The norm over channels is 0 there, and dividing
            // by it unguarded would give NaN, which fails the comparison.
            EXPECT_EQ(y[static_cast<size_t>(4 + 5 * (2 + 3 * (1 + 2 * ch)))], 0.0f);
        }
    }
    // A gain of the wrong element count is refused, the weight named.
    TensorStorageMap catalog;
    TensorStorage ts;
    ts.name = "norm.gamma";
    ts.n_dims = 1;
    // Seven values cannot scale eight channels. The capture below starts before the block is built
    // because the refusal is logged while its constructor runs.
    ts.ne[0] = 7;
    catalog[ts.name] = ts;
    tavrin::wan::RMS_norm norm(8);
    test::GraphHarness h;
    tavrin_test::LogCapture log;
    test::LoadedBlock block(norm, catalog, "norm", h.backend());
    EXPECT_FALSE(block.ok);
    EXPECT_TRUE(log.has_fragment("'norm.gamma' holds 7 values"));
}

}  // namespace
