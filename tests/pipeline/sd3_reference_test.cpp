// SD3 text-to-image through the C entry points against diffusers' StableDiffusion3Pipeline, on the
// tiny random-weight SD3 model of tools/models (rebuilt from its committed manifest): CLIP-L,
// CLIP-G and T5 conditioning, the MMDiT with classifier-free guidance, the flow denoiser with
// Euler over given sigmas, and the 16-channel KL autoencoder with SD3's latent scale and shift.
// References: tests/fixtures/sd_reference/ (tools/models/make_tiny_references.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "conditioning/sd3_conditioner.h"
#include "model/diffusion/mmdit.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace mb = tavrin::model_builders;
using tavrin_test::LogCapture;

namespace {

using tiny_reference::find_case;
using tiny_reference::kFixtures;
using tiny_reference::RecordingAutoencoder;

// One array of an uncompressed .npz (numpy's savez: a zip of stored .npy members).
struct NpyArray {
    std::string descr;           // "<f4" or "|u1"
    std::vector<int64_t> shape;  // numpy order
    std::vector<uint8_t> bytes;  // row-major data
    size_t count() const {
        size_t n = 1;
        for (int64_t d : shape) {
            n *= (size_t)d;
        }
        return n;
    }
    std::vector<float> floats() const {
        if (descr != "<f4" || bytes.size() != count() * 4) {
            throw std::runtime_error("not a float32 array");
        }
        std::vector<float> v(count());
        std::memcpy(v.data(), bytes.data(), bytes.size());
        return v;
    }
};

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

NpyArray parse_npy(const uint8_t* p, size_t size) {
    if (size < 10 || std::memcmp(p, "\x93NUMPY", 6) != 0 || p[6] != 1) {
        throw std::runtime_error("not a version-1 .npy member");
    }
    const size_t header_len = le16(p + 8);
    if (10 + header_len > size) {
        throw std::runtime_error(".npy header past the member");
    }
    const std::string header(reinterpret_cast<const char*>(p + 10), header_len);
    NpyArray a;
    const size_t d = header.find("'descr': '");
    const size_t s = header.find("'shape': (");
    if (d == std::string::npos || s == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos) {
        throw std::runtime_error("unexpected .npy header " + header);
    }
    a.descr = header.substr(d + 10, header.find('\'', d + 10) - (d + 10));
    const std::string dims = header.substr(s + 10, header.find(')', s) - (s + 10));
    size_t pos = 0;
    while (pos < dims.size()) {
        const size_t comma = dims.find(',', pos);
        const std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.find_first_not_of(' ') != std::string::npos) {
            a.shape.push_back(std::stoll(item));
        }
        pos = comma == std::string::npos ? dims.size() : comma + 1;
    }
    a.bytes.assign(p + 10 + header_len, p + size);
    return a;
}

std::map<std::string, NpyArray> read_npz(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("missing fixture " + path);
    }
    const std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, NpyArray> out;
    size_t at = 0;
    while (at + 30 <= zip.size() && le32(&zip[at]) == 0x04034b50) {
        const uint8_t* h = &zip[at];
        const uint16_t flags = le16(h + 6), method = le16(h + 8);
        uint64_t size = le32(h + 18);
        const size_t name_len = le16(h + 26), extra_len = le16(h + 28);
        if (method != 0 || (flags & 8) != 0 || at + 30 + name_len + extra_len > zip.size()) {
            throw std::runtime_error("npz member is compressed or has no stored size");
        }
        if (size == 0xFFFFFFFFu) {  // numpy writes zip64 members: the sizes are in extra field 0x0001
            size_t e = at + 30 + name_len;
            const size_t end = e + extra_len;
            while (e + 4 <= end && le16(&zip[e]) != 1) {
                e += 4 + le16(&zip[e + 2]);
            }
            if (e + 20 > end) {
                throw std::runtime_error("npz member without its zip64 sizes");
            }
            size = (uint64_t)le32(&zip[e + 4]) | (uint64_t)le32(&zip[e + 8]) << 32;
        }
        const size_t data = at + 30 + name_len + extra_len;
        if (data + size > zip.size()) {
            throw std::runtime_error("npz member past the end of the file");
        }
        std::string name(reinterpret_cast<const char*>(h + 30), name_len);
        if (name.ends_with(".npy")) {
            name.resize(name.size() - 4);
        }
        out[name] = parse_npy(&zip[data], size);
        at = data + size;
    }
    return out;
}

// The tiny model written once per test program, and the rows that build its reduced networks: the
// encoders' widths and head counts and the MMDiT's head count are not in the stored shapes (the
// product row takes the published ones, which the tiny file does not have).
class SD3Reference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("tavrin-sd3-reference-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        test::write_random_model(kFixtures + "models/sd3.manifest.json.gz", model_path());
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(*dir_, ec);
        delete dir_;
        dir_ = nullptr;
    }
    static std::string model_path() { return (*dir_ / "sd3.safetensors").string(); }

    void install_tiny_rows() {
        old_core_ = mb::set_core_builder(VERSION_SD3, [](const mb::Context& c, TokenizerConfig& tok,
                                                         mb::CoreRunners& out) {
            ggml_backend_t te = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
            ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
            TextEncoderSizes sizes;
            CLIPTextConfig l = CLIPTextConfig::for_variant(ViT_L_14);
            l.hidden_size = 16;
            l.intermediate_size = 64;
            l.n_head = 2;
            l.projection_dim = 16;
            CLIPTextConfig g = CLIPTextConfig::for_variant(ViT_bigG_14);
            g.hidden_size = 32;
            g.intermediate_size = 128;
            g.n_head = 2;
            g.projection_dim = 32;
            g.use_gelu = true;
            sizes.clip[ViT_L_14] = l;
            sizes.clip[ViT_bigG_14] = g;
            sizes.t5_hidden = 64;
            out.conditioner = std::make_shared<SD3CLIPEmbedder>(te, *c.tensor_storage_map, c.model_manager, tok, sizes);
            MMDiTConfig config = probe_mmdit_config(*c.tensor_storage_map, "model.diffusion_model");
            config.num_heads = 2;
            out.diffusion = std::make_shared<MMDiTRunner>(dm, *c.tensor_storage_map, "model.diffusion_model", config,
                                                          c.model_manager);
        });
        old_vae_ =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [this](const mb::Context& c, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                vae_ = std::make_shared<RecordingAutoencoder>(args.backend, *c.tensor_storage_map, "first_stage_model",
                                                              args.version, c.model_manager, config);
                return vae_;
            });
        installed_ = true;
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        if (installed_) {
            mb::set_core_builder(VERSION_SD3, old_core_);
            mb::set_vae_builder(mb::AutoencoderKind::kl, old_vae_);
        }
    }

    tavrin_ctx_t* start() {
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        const std::string path = model_path();
        params.model_path = path.c_str();
        params.n_threads = 1;  // tiny graphs: more threads only wait on each other
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        return ctx_;
    }

    // The warnings and errors so far, for a failure message.
    std::string problems() const {
        std::string all;
        for (tavrin_log_level_t level : {TAVRIN_LOG_WARN, TAVRIN_LOG_ERROR}) {
            for (const std::string& m : log_.messages(level)) {
                all += m + "\n";
            }
        }
        return all;
    }

    static std::filesystem::path* dir_;
    LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    std::shared_ptr<RecordingAutoencoder> vae_;
    mb::CoreBuilder old_core_;
    mb::VAEBuilder old_vae_;
    bool installed_ = false;
};

std::filesystem::path* SD3Reference::dir_ = nullptr;

TEST_F(SD3Reference, TextToImageMatchesDiffusers) {
    install_tiny_rows();
    ASSERT_NE(start(), nullptr) << problems();
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "SD3.x");
    EXPECT_TRUE(log_.has(TAVRIN_LOG_INFO, "running in FLOW mode"));  // flow prediction, timestep 1000 sigma

    // The case whose T5 tokens are padded to 77, the length of the conditioner's T5 windows.
    const nlohmann::json c = find_case("sd3_txt2img_t5_77");
    const nlohmann::json& req = c.at("request");
    ASSERT_EQ(req.at("max_sequence_length"), 77);
    const std::map<std::string, NpyArray> ref = read_npz(kFixtures + "sd3_txt2img_t5_77.npz");

    tavrin_test::ReferenceRequest request(req);
    tavrin_img_gen_params_t& p = request.params;
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx_, &p, &images, &count)) << problems();
    ASSERT_EQ(count, 1);

    // The final latent, [W, H, C] here and (C, H, W) in numpy: the same element order.
    const std::vector<float> want = ref.at("latent").floats();
    ASSERT_EQ(vae_->last_latent.numel(), (int64_t)want.size());
    const std::vector<float>& got = vae_->last_latent.values();
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    const float worst = tiny_reference::max_abs_diff(got, want);
    // diffusers in float64 lands 1e-6 of the range from its float32 reference; the engine lands
    // about 4e-4 away, mostly from ggml's GELU, which reads its result from a table indexed by the
    // F16-rounded input. A modelling fault moves it much further: the same request with T5 padded
    // to 256 tokens differs by a third of the range.
    std::printf("latent: largest difference %.3g of a range %.3g\n", worst, *hi - *lo);
    EXPECT_LT(worst, 1e-3f * (*hi - *lo));

    const NpyArray& image = ref.at("image");
    ASSERT_EQ(image.shape, (std::vector<int64_t>{p.height, p.width, 3}));
    ASSERT_EQ(images[0].width, (uint32_t)p.width);
    ASSERT_EQ(images[0].height, (uint32_t)p.height);
    ASSERT_EQ(images[0].channel, 3u);
    int worst_byte = 0;
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        worst_byte = std::max(worst_byte, std::abs((int)images[0].data[i] - (int)image.bytes[i]));
    }
    std::printf("image: largest byte difference %d\n", worst_byte);
    EXPECT_LE(worst_byte, 1);
    free_tavrin_images(images, count);
}

// The tiny MMDiT's position table holds 32 x 32 patches: a wider request is refused before any work,
// with the network's reason, instead of failing inside the first step.
TEST_F(SD3Reference, SizePastThePositionTableIsRefusedBeforeAnyWork) {
    install_tiny_rows();
    ASSERT_NE(start(), nullptr) << problems();
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = "a cat";
    p.width = 520;  // a latent of 65: 33 patches
    p.height = 64;
    p.sample_params.sample_steps = 2;
    tavrin_image_t* images = nullptr;
    int count = 0;
    EXPECT_FALSE(generate_image(ctx_, &p, &images, &count));
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(tavrin_last_status(), TAVRIN_STATUS_UNSUPPORTED_SIZE) << tavrin_last_error();
    EXPECT_STREQ(tavrin_last_error(),
                 "SD3.x cannot take 520x64 pixels: a latent of 65x8 has 33x4 patches; the position table has 32 per "
                 "side");
    EXPECT_FALSE(log_.has_fragment("sampling using"));
}

// The product row: the encoders at their published sizes, the MMDiT sized from the stored shapes.
// On the tiny file start-up refuses the encoders' weights by their shapes (nothing is loaded into
// a mismatched network) and has nothing to say about the MMDiT's.
TEST_F(SD3Reference, ProductRowTakesPublishedEncodersAndStoredMMDiT) {
    install_tiny_rows();
    mb::set_core_builder(VERSION_SD3, old_core_);  // the product row again; the tiny autoencoder stays
    EXPECT_EQ(start(), nullptr);
    EXPECT_FALSE(log_.has_fragment("is not built in this version"));
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_ERROR, "model metadata validation failed")) << problems();
    EXPECT_TRUE(
        log_.has_fragment("'text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight' has "
                          "wrong shape in model metadata: got [16, 64, 1, 1], expected [768, 3072, 1, 1]"));
    EXPECT_TRUE(
        log_.has_fragment("text_encoders.clip_g.transformer.text_model.encoder.layers.31.mlp.fc1.weight' has "
                          "wrong shape in model metadata: got [32, 128, 1, 1], expected [1280, 5120, 1, 1]"));
    EXPECT_FALSE(log_.has_fragment("'model.diffusion_model."));
}

}  // namespace
