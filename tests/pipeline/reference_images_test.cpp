// Whole generations on tiny random-weight SD 1.x / 2.x / SDXL models through the C interface,
// compared with diffusers' output on the same models (tests/fixtures/sd_reference, made by
// tools/models/make_tiny_references.py). Each case rebuilds its model file from the committed
// manifest, runs the committed request with the "cpu" generator, the Euler sampler and the request's
// sigmas (and the high-resolution pass where the case has one), and compares the 8-bit image with
// the reference one.
//
// The tiny networks use sizes no stored shape shows (CLIP widths and heads; SD 2.x and SDXL attention
// heads of width 8), so the case installs a row of its own built on the product's UNet row with those
// sizes, and gives the version where the detection keys on the text width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "pipeline/model_rows.h"
#include "tavrin.h"

namespace {

namespace mb = tavrin::model_builders;

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/" + name;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t le16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// One array of an uncompressed .npz (numpy's savez): the raw data and the shape. Only the dtypes
// the fixtures use ('|u1', '<f4'), C order.
struct NpyArray {
    std::string descr;
    std::vector<int64_t> shape;
    std::vector<uint8_t> data;
};

bool read_npz_entry(const std::vector<uint8_t>& zip, const std::string& name, NpyArray& out) {
    // The central directory, from the end-of-directory record.
    if (zip.size() < 22) {
        return false;
    }
    size_t eocd = zip.size() - 22;
    while (eocd > 0 && le32(&zip[eocd]) != 0x06054b50u) {
        --eocd;
    }
    if (le32(&zip[eocd]) != 0x06054b50u) {
        return false;
    }
    const uint32_t entries = le16(&zip[eocd + 10]);
    size_t p = le32(&zip[eocd + 16]);
    for (uint32_t i = 0; i < entries && p + 46 <= zip.size(); ++i) {
        if (le32(&zip[p]) != 0x02014b50u) {
            return false;
        }
        const uint32_t method = le16(&zip[p + 10]);
        const uint32_t size = le32(&zip[p + 20]);
        const uint32_t name_len = le16(&zip[p + 28]);
        const uint32_t extra_len = le16(&zip[p + 30]);
        const uint32_t comment_len = le16(&zip[p + 32]);
        const size_t local = le32(&zip[p + 42]);
        const std::string entry(reinterpret_cast<const char*>(&zip[p + 46]), name_len);
        p += 46 + name_len + extra_len + comment_len;
        if (entry != name + ".npy") {
            continue;
        }
        if (method != 0 || local + 30 > zip.size()) {
            return false;
        }
        const size_t data = local + 30 + le16(&zip[local + 26]) + le16(&zip[local + 28]);
        if (data + size > zip.size() || size < 10) {
            return false;
        }
        const uint8_t* npy = &zip[data];
        const size_t header_len = le16(npy + 8);
        if (std::memcmp(npy, "\x93NUMPY\x01\x00", 8) != 0 || 10 + header_len > size) {
            return false;
        }
        const std::string header(reinterpret_cast<const char*>(npy + 10), header_len);
        const size_t d = header.find("'descr': '");
        const size_t s = header.find("'shape': (");
        if (d == std::string::npos || s == std::string::npos ||
            header.find("'fortran_order': False") == std::string::npos) {
            return false;
        }
        out.descr = header.substr(d + 10, header.find('\'', d + 10) - (d + 10));
        out.shape.clear();
        for (size_t q = s + 10; q < header.size() && header[q] != ')';) {
            if (std::isdigit(static_cast<unsigned char>(header[q]))) {
                size_t used = 0;
                out.shape.push_back(std::stoll(header.substr(q), &used));
                q += used;
            } else {
                ++q;
            }
        }
        out.data.assign(npy + 10 + header_len, npy + size);
        return true;
    }
    return false;
}

// The tiny models' sizes (tools/models/make_sd_models.py, tiny): CLIP towers and UNet head widths.
CLIPTextConfig clip_config(CLIPTextVariant variant, int hidden, int layers, bool gelu) {
    CLIPTextConfig c = CLIPTextConfig::for_variant(variant);
    c.hidden_size = hidden;
    c.intermediate_size = 4 * hidden;
    c.n_head = 4;
    c.n_layer = layers;
    c.projection_dim = hidden;
    c.use_gelu = gelu;
    return c;
}

mb::UNetRowSizes tiny_sizes(const std::string& model) {
    mb::UNetRowSizes s;
    s.text.clip[ViT_L_14] = clip_config(ViT_L_14, 32, 12, false);
    // OpenCLIP-H keeps its 24th layer in the file; the default clip skip drops it as diffusers does.
    s.text.clip[ViT_H_14] = clip_config(ViT_H_14, 48, 24, true);
    s.text.clip[ViT_bigG_14] = clip_config(ViT_bigG_14, 64, 32, true);
    if (model != "sd1") {
        s.unet_head_channels = 8;  // SD 2.x heads 4/4/8/8, SDXL 4/8/8 over channels 32/64
    }
    return s;
}

// Installs the tiny row (and the version, where the weights cannot tell it) for one test's life.
class TinyRow {
public:
    TinyRow(TavrinVersion version, bool give_version, mb::UNetRowSizes sizes) : version_(version) {
        previous_version_ = mb::set_version_override(give_version ? version : VERSION_COUNT);
        previous_row_ =
            mb::set_core_builder(version, [sizes](const mb::Context& ctx, TokenizerConfig& tok, mb::CoreRunners& out) {
                mb::build_unet_core(ctx, tok, out, sizes);
            });
        // Autoencoder widths 32/32/64/64 (the decoder's are read from the weights, the encoder's not).
        previous_vae_ =
            mb::set_vae_builder(mb::AutoencoderKind::kl, [](const mb::Context& ctx, const mb::AutoencoderArgs& args) {
                AutoEncoderKLConfig config = AutoEncoderKLConfig::for_version(args.version);
                config.ch = 32;
                config.ch_mult = {1, 1, 2, 2};
                return mb::build_kl_autoencoder(ctx, args, &config);
            });
    }
    ~TinyRow() {
        mb::set_vae_builder(mb::AutoencoderKind::kl, previous_vae_);
        mb::set_core_builder(version_, previous_row_);
        mb::set_version_override(previous_version_);
    }
    TinyRow(const TinyRow&) = delete;
    TinyRow& operator=(const TinyRow&) = delete;

private:
    TavrinVersion version_;
    TavrinVersion previous_version_ = VERSION_COUNT;
    mb::CoreBuilder previous_row_;
    mb::VAEBuilder previous_vae_;
};

const nlohmann::json& cases() {
    static const nlohmann::json doc = [] {
        const std::vector<uint8_t> text = read_file(fixture("cases.json"));
        return nlohmann::json::parse(text.begin(), text.end());
    }();
    return doc;
}

const nlohmann::json* find_case(const std::string& name) {
    for (const auto& c : cases().at("cases")) {
        if (c.at("case") == name) {
            return &c;
        }
    }
    return nullptr;
}

// Warnings and errors go to the test's output (everything with TAVRIN_TEST_VERBOSE set).
void print_log(tavrin_log_level_t level, const char* text, void*) {
    static const bool verbose = std::getenv("TAVRIN_TEST_VERBOSE") != nullptr;
    if (verbose || level >= TAVRIN_LOG_WARN) {
        std::fputs(text, stderr);
    }
}

struct Generated {
    std::vector<uint8_t> image;  // height x width x 3
    int width = 0;
    int height = 0;
};

// Runs one committed case through the C interface; fails the test on any refusal.
void run_case(const std::string& name, Generated& out) {
    const nlohmann::json* c = find_case(name);
    ASSERT_NE(c, nullptr) << name;
    const nlohmann::json& req = c->at("request");
    const std::string model = c->at("model");
    const TavrinVersion version = model == "sd1" ? VERSION_SD1 : model == "sd2" ? VERSION_SD2 : VERSION_SDXL;
    TinyRow row(version, model != "sdxl", tiny_sizes(model));

    tavrin_set_log_callback(print_log, nullptr);
    tavrin_test::TempDir dir("refimg");
    const std::string file = dir.file(model + ".safetensors");
    test::write_random_model(fixture("models/" + model + ".manifest.json.gz"), file);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "cannot write " << file;

    std::vector<std::string> embedding_paths;
    std::vector<std::string> embedding_names;
    std::vector<tavrin_embedding_t> embeddings;
    if (req.contains("embeddings")) {
        for (const auto& e : req.at("embeddings")) {
            const std::string stem = e.at("path");
            embedding_paths.push_back(dir.file(stem + ".safetensors"));
            embedding_names.push_back(e.at("token"));
            test::write_random_model(fixture("models/" + stem + ".manifest.json.gz"), embedding_paths.back());
        }
        for (size_t i = 0; i < embedding_paths.size(); ++i) {
            embeddings.push_back({embedding_names[i].c_str(), embedding_paths[i].c_str()});
        }
    }

    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = file.c_str();
    cp.n_threads = 4;
    cp.rng_type = CPU_RNG;
    cp.embeddings = embeddings.data();
    cp.embedding_count = static_cast<uint32_t>(embeddings.size());
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    ASSERT_NE(ctx, nullptr) << name;

    std::vector<float> sigmas;
    for (const auto& s : c->at("pass").at("sigmas_run")) {
        sigmas.push_back(s.get<float>());
    }
    const std::string prompt = req.at("prompt");
    const std::string negative = req.at("negative_prompt");
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = req.at("width");
    p.height = req.at("height");
    p.seed = req.at("seed");
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = req.at("guidance_scale");
    p.sample_params.custom_sigmas = sigmas.data();
    p.sample_params.custom_sigmas_count = static_cast<int32_t>(sigmas.size());
    p.sample_params.sample_steps = static_cast<int32_t>(sigmas.size()) - 1;

    // The high-resolution pass: the first latent enlarged with torch's interpolate, then an
    // image-to-image run over the committed sigmas from the seed again.
    std::vector<float> hires_sigmas;
    if (c->contains("hires_pass")) {
        const nlohmann::json& h = req.at("hires");
        const std::string mode = h.at("mode");
        const bool antialias = h.value("antialias", false);
        p.hires.enabled = true;
        p.hires.upscaler =
            mode == "nearest"         ? TAVRIN_HIRES_UPSCALER_LATENT_NEAREST
            : mode == "nearest-exact" ? TAVRIN_HIRES_UPSCALER_LATENT_NEAREST_EXACT
            : mode == "bicubic"
                ? (antialias ? TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED : TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC)
                : (antialias ? TAVRIN_HIRES_UPSCALER_LATENT_ANTIALIASED : TAVRIN_HIRES_UPSCALER_LATENT);
        p.hires.target_width = h.at("width");
        p.hires.target_height = h.at("height");
        for (const auto& s : c->at("hires_pass").at("sigmas_run")) {
            hires_sigmas.push_back(s.get<float>());
        }
        p.hires.custom_sigmas = hires_sigmas.data();
        p.hires.custom_sigmas_count = static_cast<int32_t>(hires_sigmas.size());
    }

    tavrin_image_t* images = nullptr;
    int count = 0;
    const bool ok = generate_image(ctx, &p, &images, &count);
    if (ok && count == 1 && images[0].channel == 3) {
        out.width = static_cast<int>(images[0].width);
        out.height = static_cast<int>(images[0].height);
        out.image.assign(images[0].data, images[0].data + size_t(out.width) * size_t(out.height) * 3);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    ASSERT_TRUE(ok) << name;
    ASSERT_EQ(count, 1);
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double se = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    const double mse = se / double(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Image tolerance: diffusers runs in float32 on torch, the engine in float32 on ggml with other
// summation orders and half-precision convolution columns, and guidance 7 amplifies the difference
// of the two passes; measured here 49 to 53 dB, a symmetric error of at most 4 levels and 0.6 on
// average. One prompt word or one wrong scaling moves these images to about 20 dB.
constexpr int kMaxLevelDifference = 6;
constexpr double kMaxMeanDifference = 1.0;
constexpr double kMinPsnr = 45.0;

class ReferenceImages : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceImages, MatchDiffusers) {
    const std::string name = GetParam();
    Generated run;
    run_case(name, run);
    if (HasFatalFailure()) {
        return;
    }
    NpyArray ref;
    ASSERT_TRUE(read_npz_entry(read_file(fixture(name + ".npz")), "image", ref));
    ASSERT_EQ(ref.descr, "|u1");
    ASSERT_EQ(ref.shape, (std::vector<int64_t>{int64_t(run.height), int64_t(run.width), 3}));
    int worst = 0;
    double total = 0.0;
    for (size_t i = 0; i < ref.data.size(); ++i) {
        const int d = std::abs(int(ref.data[i]) - int(run.image[i]));
        worst = std::max(worst, d);
        total += d;
    }
    const double mean = total / double(ref.data.size());
    const double db = psnr(run.image, ref.data);

    // The hires case samples twice: the first pass's difference is enlarged and amplified again by
    // the second (measured 7 levels at 49 dB).
    const int max_level = name == "sd1_hires" ? kMaxLevelDifference + 2 : kMaxLevelDifference;
    EXPECT_LE(worst, max_level) << name << " PSNR " << db;
    EXPECT_LE(mean, kMaxMeanDifference) << name << " PSNR " << db;
    EXPECT_GE(db, kMinPsnr) << name << " largest difference " << worst;
}

// Not here: sd1_txt2img_cfg1_48x80 (the engine aligns UNet sizes up to multiples of 64, diffusers
// runs 48x80 as asked) and sd1_img2img (the engine seeds the generator again after encoding the
// input, so its noise is the stream's first draw, diffusers' the draw after the posterior sample).
INSTANTIATE_TEST_SUITE_P(TinyModels, ReferenceImages,
                         ::testing::Values("sd1_txt2img", "sd1_embedding", "sd2_txt2img_vpred", "sdxl_txt2img",
                                           "sd1_hires"));

}  // namespace
