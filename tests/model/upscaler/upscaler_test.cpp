// The image upscalers: ESRGAN and MoSR networks against spandrel's (an independent PyTorch
// implementation) in the file layouts users download, tiled against untiled runs, the alpha plane,
// configuration detection and the scale probe, the C functions' edges, and hostile files.
#include "upscaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "core/tensor/tensor_numeric.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/mosr.h"
#include "model_io/model_loader.h"
#include "runtime/tiling.h"
#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Tensor;

// TAVRIN_FIXTURE_DIR is a string supplied by the build, so the fixtures are found whatever
// directory the tests run from.
std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/" + name;
}

// Reads one tensor of the reference file, such as "input" or "mosr_x4:out". The static file object
// is made on the first call and shared by the later ones, so the file is opened once per test
// process.
Tensor<float> reference(const std::string& key) {
    static test::FixtureFile file("model/upscaler/references.safetensors");
    const test::FixtureTensor t = file.get(key);
    std::vector<int64_t> shape = t.ne;
    // Trailing dimensions of 1 bring the shape to the four that upscale_tensor takes and returns.
    // Without them relative_max_error would reject a stored {w, h, 3} against an output of {w, h,
    // 3, 1}.
    while (shape.size() < 4) {
        shape.push_back(1);
    }
    return Tensor<float>(shape, t.values);
}

// Largest absolute difference over the largest range of the reference.
double relative_max_error(const Tensor<float>& got, const Tensor<float>& want) {
    // EXPECT_EQ records a mismatch but lets the function go on, so the shapes are tested again
    // before the element loop, which indexes got by the size of want. INFINITY then fails whatever
    // upper bound the caller sets.
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) {
        return INFINITY;
    }
    const auto [lo, hi] = std::minmax_element(want.values().begin(), want.values().end());
    double worst = 0;
    for (int64_t i = 0; i < want.numel(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(got.data()[i] - want.data()[i])));
    }
    // The floor of 1e-6 keeps a constant reference from dividing by zero. With a reference running
    // from -0.5 to 1.5 and a worst difference of 0.01, the result is 0.01 / 2 = 0.005.
    return worst / std::max(1e-6, static_cast<double>(*hi - *lo));
}

using tavrin_test::TempDir;

// One tensor of a written safetensors file: torch-order shape, values (stored F16 or F32).
struct FileTensor {
    // The defaults fit a convolution weight: zeros stored as F16. Callers that only care about
    // names and shapes leave the values out, and biases and norms pass false to be stored as F32.
    FileTensor(std::string name, std::vector<int64_t> shape, std::vector<float> values = {}, bool f16 = true)
        : name(std::move(name)), shape(std::move(shape)), values(std::move(values)), f16(f16) {}
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;  // empty: zeros
    bool f16 = true;
};

// Writes the safetensors layout: eight bytes of header length, the JSON header, then the tensor
// data back to back. The shapes are not checked, so a test can write a file with a zero dimension.
// Values that are given must number at least the product of the shape, because the loop reads that
// many.
void write_safetensors(const std::string& path, const std::vector<FileTensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const FileTensor& t : tensors) {
        // Starting at 1 gives an empty shape one element, while any zero dimension gives none. A
        // shape of {64, 3, 0, 3} therefore adds no bytes and gets equal begin and end offsets.
        int64_t n = 1;
        for (int64_t d : t.shape) {
            n *= d;
        }
        const size_t begin = data.size();
        for (int64_t i = 0; i < n; ++i) {
            const float v = t.values.empty() ? 0.0f : t.values[static_cast<size_t>(i)];
            if (t.f16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                data.append(reinterpret_cast<const char*>(&h), sizeof(h));
            } else {
                data.append(reinterpret_cast<const char*>(&v), sizeof(v));
            }
        }
        // Offsets count from the first byte after the header, which is why the data is gathered in
        // its own string before the header's length is known. A first tensor of shape {2, 3} in
        // F16 gets the offsets 0 and 12.
        header[t.name] = {{"dtype", t.f16 ? "F16" : "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    const std::string text = header.dump();
    // The length field is exactly eight bytes, hence uint64_t and not size_t. It is written in the
    // host's byte order, and the format wants little-endian.
    const uint64_t size = text.size();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&size), 8);
    out << text << data;
}

// Names and shapes (torch order) of an ESRGAN of the given widths in the new layout.
std::vector<FileTensor> esrgan_tensors(int feat, int grow, int blocks, int scale) {
    // The order of the list matters to callers: conv_first.weight is element 0, and two tests
    // change its shape through that index.
    std::vector<FileTensor> t;
    // Weights follow torch's order of output channels, input channels, height, width, so the two
    // channel arguments swap places here.
    auto conv = [&](const std::string& name, int in, int out) {
        t.push_back({name + ".weight", {out, in, 3, 3}});
        t.push_back({name + ".bias", {out}, {}, false});
    };
    conv("conv_first", 3, feat);
    for (int i = 0; i < blocks; ++i) {
        for (int k = 1; k <= 3; ++k) {
            for (int j = 1; j <= 5; ++j) {
                // Each convolution of a dense block takes the block's input plus the outputs of
                // the convolutions before it. With feat 64 and grow 32 the inputs are 64, 96, 128,
                // 160 and 192 channels; the first four give 32 channels and the fifth returns to
                // 64.
                conv("body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j),
                     feat + (j - 1) * grow, j == 5 ? feat : grow);
            }
        }
    }
    conv("conv_body", feat, feat);
    // The upsampling layers are what tells the scales apart by name: scale 4 has conv_up1 and
    // conv_up2, scale 2 has conv_up1 alone, and scale 1 has neither.
    if (scale > 1) {
        conv("conv_up1", feat, feat);
    }
    if (scale == 4) {
        conv("conv_up2", feat, feat);
    }
    conv("conv_hr", feat, feat);
    conv("conv_last", feat, 3);
    return t;
}

// Names and shapes of a MoSR ("ps" head).
std::vector<FileTensor> mosr_tensors(int blocks, int dim, int hidden, int conv_ch, int kernel, int up_out) {
    // dim is the width between blocks and hidden the width inside a gated block. conv_ch may be
    // smaller than hidden, equal to it or, for a configuration that must be refused, larger.
    std::vector<FileTensor> t;
    auto conv = [&](const std::string& name, int in, int out, int k) {
        t.push_back({name + ".weight", {out, in, k, k}});
        t.push_back({name + ".bias", {out}, {}, false});
    };
    conv("gblocks.0", 3, dim, 3);
    for (int i = 1; i <= blocks; ++i) {
        const std::string b = "gblocks." + std::to_string(i);
        t.push_back({b + ".norm.weight", {dim}, {}, false});
        t.push_back({b + ".norm.bias", {dim}, {}, false});
        // fc1 yields twice the hidden width while fc2 takes hidden channels back to dim, so a
        // probe gets hidden by halving the first dimension of fc1's weight: 48 filters mean hidden
        // 24.
        conv(b + ".fc1", dim, 2 * hidden, 3);
        // One input channel per filter makes this a depthwise convolution over conv_ch channels.
        t.push_back({b + ".conv.weight", {conv_ch, 1, kernel, kernel}});
        t.push_back({b + ".conv.bias", {conv_ch}, {}, false});
        conv(b + ".fc2", hidden, dim, 3);
    }
    // The indexes after the gated blocks skip +2 and +4, which hold no tensors. With 2 blocks the
    // tail is gblocks.3, gblocks.5 and gblocks.7, so the highest index is the block count plus 5.
    conv("gblocks." + std::to_string(blocks + 1), dim, 2 * dim, 3);
    conv("gblocks." + std::to_string(blocks + 3), 2 * dim, dim, 3);
    conv("gblocks." + std::to_string(blocks + 5), dim, dim, 1);
    conv("shortcut.block.0", 3, dim, 3);
    conv("shortcut.block.2", dim, dim, 3);
    conv("shortcut.conv11", 3, dim, 1);
    // The head gives three colours times the square of the scale: 48 channels are 3 * 4 * 4 for
    // scale 4, 27 are scale 3 and 12 are scale 2.
    conv("upsampler.0", dim, up_out, 3);
    return t;
}

// A catalog of the named records, for configuration detection without files.
TensorStorageMap catalog_of(const std::vector<FileTensor>& tensors) {
    TensorStorageMap map;
    for (const FileTensor& f : tensors) {
        TensorStorage ts;
        ts.name = f.name;
        // Every record is marked F16, whatever the f16 flag of the FileTensor says; these catalogs
        // carry names and shapes but no data.
        ts.type = GGML_TYPE_F16;
        ts.n_dims = static_cast<int32_t>(f.shape.size());
        for (size_t i = 0; i < f.shape.size(); ++i) {
            // ggml lists dimensions innermost first, the reverse of torch. A weight of {64, 3, 3,
            // 3} becomes ne = {3, 3, 3, 64}.
            ts.ne[i] = f.shape[f.shape.size() - 1 - i];
        }
        map[f.name] = ts;
    }
    return map;
}

// The scale-1 ESRGAN of the fixture script: esrgan_x2_new's weights without conv_up1, written as
// safetensors under the new names.
std::string write_esrgan_x1(const TempDir& dir) {
    ModelLoader loader;
    // The names are converted while loading, so the catalog below already holds the new layout's
    // names and the prefix test and the written file can use them directly.
    EXPECT_TRUE(loader.init_from_file_and_convert_name(fixture("esrgan_x2_new.pth"), "", VERSION_ESRGAN));
    std::vector<FileTensor> tensors;
    for (const auto& [name, ts] : loader.catalog()) {
        // rfind with position 0 can only match at the start, so this is a prefix test that drops
        // both the weight and the bias. Without conv_up1 the remaining names describe a scale-1
        // network.
        if (name.rfind("conv_up1.", 0) == 0) {
            continue;
        }
        // Four-dimensional weights are written as F16 and the biases as F32, the same split that
        // esrgan_tensors uses.
        FileTensor f{name, {}, {}, ts.n_dims == 4};
        // Walking ne backwards restores the torch order that write_safetensors puts in the header.
        for (int i = ts.n_dims - 1; i >= 0; --i) {
            f.shape.push_back(ts.ne[i]);
        }
        EXPECT_TRUE(loader.load_float_tensor(name, f.values));
        tensors.push_back(std::move(f));
    }
    const std::string path = dir.file("esrgan_x1.safetensors");
    write_safetensors(path, tensors);
    return path;
}

struct Loaded {
    std::unique_ptr<UpscalerGGML> upscaler;
};

// Returns null when the file does not load, so callers must check the pointer before use. A tile
// size of 0 runs the whole image as one graph.
std::unique_ptr<UpscalerGGML> load(const std::string& path, int tile_size = 0) {
    auto up = std::make_unique<UpscalerGGML>(2, false, tile_size);
    if (!up->load_from_file(path, 2)) {
        return nullptr;
    }
    return up;
}

// Random values in [0, 1], fixed seed.
Tensor<float> random_image(int64_t w, int64_t h, int64_t c, uint32_t seed) {
    // The tests compare two runs on the same image, so they do not depend on the exact values,
    // which std::uniform_real_distribution may produce differently from one standard library to
    // another.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    Tensor<float> t({w, h, c, 1});
    for (float& v : t.values()) {
        v = dist(gen);
    }
    return t;
}

// ---- Numerics against spandrel

TEST(UpscalerNumerics, MatchesSpandrelInEveryFileLayout) {
    TempDir dir;
    // The file lives in dir, which must outlast the loop that loads it.
    const std::string x1 = write_esrgan_x1(dir);
    struct Case {
        std::string path, ref, arch;
        int scale;
    };
    const Case cases[] = {
        {fixture("esrgan_x4_old.pth"), "esrgan_x4_old:out", "esrgan", 4},      // original ESRGAN names
        {fixture("esrgan_x2_new.pth"), "esrgan_x2_new:out", "esrgan", 2},      // Real-ESRGAN, params_ema
        {x1, "esrgan_x1:out", "esrgan", 1},                                    // new names, safetensors
        {fixture("mosr_x4.safetensors"), "mosr_x4:out", "mosr", 4},            // conv_ch < hidden
        {fixture("mosr_x3.pth"), "mosr_x3:out", "mosr", 3},                    // torch checkpoint
        {fixture("mosr_x2_full.safetensors"), "mosr_x2_full:out", "mosr", 2},  // conv_ch == hidden
    };
    const Tensor<float> input = reference("input");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // Through the C functions: the probe and the loaded engine agree on the scale.
        EXPECT_EQ(get_upscaler_model_scale(c.path.c_str()), c.scale);
        upscaler_ctx_t* ctx = new_upscaler_ctx(c.path.c_str(), false, 2, 0, nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(get_upscale_factor(ctx), c.scale);
        // The C context is freed before the same file is loaded again through the class, so one
        // engine exists at a time.
        free_upscaler_ctx(ctx);

        auto up = load(c.path);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->runner()->get_desc(), c.arch);
        // The output's size is checked along with its values: an output at the wrong scale differs
        // in shape from the reference, and relative_max_error then returns INFINITY.
        const Tensor<float> out = up->upscale_tensor(input);
        // Weights are F16 on both sides; the engine's convolutions also round activations to F16.
        EXPECT_LT(relative_max_error(out, reference(c.ref)), 1e-2);
    }
}

TEST(UpscalerNumerics, DirectConvolutionGivesTheSameImage) {
    auto up = std::make_unique<UpscalerGGML>(2, true, 0);
    // The second constructor argument is the one difference from what load() builds, and the
    // reference and the bound are the same as for the default path.
    ASSERT_TRUE(up->load_from_file(fixture("mosr_x4.safetensors"), 2));
    EXPECT_LT(relative_max_error(up->upscale_tensor(reference("input")), reference("mosr_x4:out")), 1e-2);
}

// ---- Tiles and alpha

// Pixels of the input grid within `band` of an edge shared by two tiles.
std::vector<bool> near_tile_edges(int length, int tile, int band) {
    // The mask covers one axis in input pixels. For length 83, tile 40 and band 12, a tile at
    // offset 30 has edges at 30 and 70 and marks pixels 18 to 41 and 58 to 81. The overlap of 0.25
    // has to match the one the upscaler tiles with, or the mask would sit beside the real seams.
    std::vector<bool> near(static_cast<size_t>(length), false);
    for (const TilePosition& p : compute_tile_positions(length, tile, false, 0.25f)) {
        for (int edge : {p.offset, p.offset + tile}) {
            // An edge on or beyond the image border is no seam: the untiled run ends there too.
            if (edge <= 0 || edge >= length) {
                continue;
            }
            for (int i = std::max(0, edge - band); i < std::min(length, edge + band); ++i) {
                near[static_cast<size_t>(i)] = true;
            }
        }
    }
    return near;
}

TEST(UpscalerTiles, TiledAgreesWithUntiledAwayFromSeamsWithoutSteps) {
    // Sides that are not multiples of the tile; ESRGAN x2 and MoSR x4.
    const int W = 83, H = 61, tile = 40;
    const Tensor<float> x = random_image(W, H, 3, 7);
    for (const std::string file : {"mosr_x4.safetensors", "esrgan_x2_new.pth"}) {
        SCOPED_TRACE(file);
        auto whole = load(fixture(file), 0);
        auto tiled = load(fixture(file), tile);
        ASSERT_TRUE(whole && tiled);
        // The scale comes from the loaded model, so the same loop body serves the x4 and the x2
        // file.
        const int s = whole->get_scale();
        const Tensor<float> a = whole->upscale_tensor(x);
        const Tensor<float> b = tiled->upscale_tensor(x);
        ASSERT_EQ(a.shape(), (std::vector<int64_t>{s * W, s * H, 3, 1}));
        ASSERT_EQ(b.shape(), a.shape());
        const auto [lo, hi] = std::minmax_element(a.values().begin(), a.values().end());
        // Differences are judged against the range of the untiled output, since a network's output
        // need not span exactly 0 to 1.
        const double range = *hi - *lo;
        // Away from tile edges (beyond the networks' reach) the tiles see what the whole image sees.
        const std::vector<bool> nx = near_tile_edges(W, tile, 12), ny = near_tile_edges(H, tile, 12);
        // far and near hold the worst difference outside and inside the seam bands; step_a and
        // step_b hold the largest jump between horizontal neighbours in the untiled and the tiled
        // image.
        double far = 0, near = 0, step_a = 0, step_b = 0;
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t y = 0; y < s * H; ++y) {
                for (int64_t xx = 0; xx < s * W; ++xx) {
                    // The masks are in input pixels, so output coordinates are divided by the
                    // scale first: at scale 4, output column 83 belongs to input column 20. The
                    // conditional below yields the variable itself, so it picks which maximum is
                    // updated. A pixel counts as near if either axis is in a band.
                    const double d = std::fabs(a.at({xx, y, c, 0}) - b.at({xx, y, c, 0}));
                    (nx[static_cast<size_t>(xx / s)] || ny[static_cast<size_t>(y / s)] ? near : far) =
                        std::max(nx[static_cast<size_t>(xx / s)] || ny[static_cast<size_t>(y / s)] ? near : far, d);
                    // Column 0 has no left neighbour to compare with.
                    if (xx > 0) {
                        step_a = std::max(
                            step_a, static_cast<double>(std::fabs(a.at({xx, y, c, 0}) - a.at({xx - 1, y, c, 0}))));
                        step_b = std::max(
                            step_b, static_cast<double>(std::fabs(b.at({xx, y, c, 0}) - b.at({xx - 1, y, c, 0}))));
                    }
                }
            }
        }
        EXPECT_LT(far / range, 1e-2);
        // Blended seams stay close (tiles did run: they differ a little), with no jump larger than
        // the image's own.
        EXPECT_GT(near, 0.0);
        EXPECT_LT(near / range, 5e-2);
        // The allowance is relative plus a small constant: if the largest step of the untiled
        // image is 0.5, the tiled one may reach 0.551.
        EXPECT_LE(step_b, step_a * 1.1 + 1e-3);
    }
}

TEST(UpscalerTiles, OneTileCoveringTheImageIsTheUntiledRun) {
    const Tensor<float> x = random_image(40, 27, 3, 3);
    auto whole = load(fixture("mosr_x4.safetensors"), 0);
    ASSERT_NE(whole, nullptr);
    const Tensor<float> a = whole->upscale_tensor(x);
    // A tile as wide as the image and taller: one graph.
    for (int tile : {40, 64}) {
        auto one = load(fixture("mosr_x4.safetensors"), tile);
        ASSERT_NE(one, nullptr);
        // The comparison is exact, not within a tolerance: a tile that covers the image must lead
        // to the same computation, with no blending or padding to change a bit.
        EXPECT_EQ(one->upscale_tensor(x).values(), a.values()) << tile;
    }
}

TEST(UpscalerTiles, AlphaIsTheBilinearResizeBesideTheNetwork) {
    auto up = load(fixture("mosr_x3.pth"), 0);
    ASSERT_NE(up, nullptr);
    const Tensor<float> rgba = random_image(21, 17, 4, 11);
    const Tensor<float> out = up->upscale_tensor(rgba);
    // 21 x 17 at scale 3 gives 63 x 51, and the fourth channel is kept.
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{63, 51, 4, 1}));
    // slice takes a dimension and a half-open range, so (2, 0, 3) is the colour channels and (2,
    // 3, 4) the alpha. Running the colours alone and getting identical values shows that alpha
    // does not influence the network's input.
    const Tensor<float> rgb = up->upscale_tensor(rgba.slice(2, 0, 3));
    EXPECT_EQ(out.slice(2, 0, 3).values(), rgb.values());
    const Tensor<float> alpha = tavrin::ops::interpolate(rgba.slice(2, 3, 4), {63, 51, 1, 1},
                                                         tavrin::ops::InterpolateMode::Bilinear, false, false);
    EXPECT_EQ(out.slice(2, 3, 4).values(), alpha.values());
}

// ---- Configuration detection

TEST(UpscalerDetection, ESRGANScaleAndBlocksFromNames) {
    struct Case {
        const char* what;
        std::vector<FileTensor> tensors;
        int scale, blocks;
        bool usable;
    };
    // Removes by prefix, so "body.0." takes out a whole block and "body.1.rdb2.conv4." just one
    // convolution's weight and bias.
    auto without = [](std::vector<FileTensor> t, const std::string& prefix) {
        t.erase(std::remove_if(t.begin(), t.end(), [&](const FileTensor& f) { return f.name.rfind(prefix, 0) == 0; }),
                t.end());
        return t;
    };
    auto with = [](std::vector<FileTensor> t, const std::string& name) {
        t.push_back({name, {1}});
        return t;
    };
    // An index that is no number, or is too long for 64 bits, is ignored and the real blocks still
    // count. One that parses but leaves a gap makes the configuration unusable. With no recognised
    // names the result is the default of scale 4 and 23 blocks.
    const Case cases[] = {
        {"x4", esrgan_tensors(64, 32, 6, 4), 4, 6, true},
        {"x2", esrgan_tensors(64, 32, 2, 2), 2, 2, true},
        {"x1", esrgan_tensors(64, 32, 1, 1), 1, 1, true},
        {"index that does not parse", with(esrgan_tensors(64, 32, 2, 4), "body.x1.rdb1.conv1.weight"), 4, 2, true},
        {"index beyond 64 bits", with(esrgan_tensors(64, 32, 2, 4), "body.99999999999999999999999.w"), 4, 2, true},
        {"no body, no outer layers", {{"something.weight", {3}}}, 4, 23, true},
        {"huge index", with(esrgan_tensors(64, 32, 2, 4), "body.99999999.rdb1.conv1.weight"), 4, 0, false},
        {"block with missing weights", without(esrgan_tensors(64, 32, 3, 4), "body.1.rdb2.conv4."), 4, 0, false},
        {"gap in the block list", without(esrgan_tensors(64, 32, 3, 4), "body.0."), 4, 0, false},
    };
    for (const Case& c : cases) {
        const ESRGANConfig config = probe_esrgan_config(catalog_of(c.tensors), "");
        EXPECT_EQ(config.usable, c.usable) << c.what;
        EXPECT_EQ(config.scale, c.scale) << c.what;
        // The block count is compared only for usable configurations; the 0 in the unusable rows
        // is a placeholder.
        if (c.usable) {
            EXPECT_EQ(config.num_block, c.blocks) << c.what;
        }
        EXPECT_EQ(config.num_feat, 64) << c.what;
    }
}

TEST(UpscalerDetection, MoSRSizesFromFourProbeTensors) {
    struct Case {
        const char* what;
        std::vector<FileTensor> tensors;
        int scale, blocks, hidden, conv_ch;
        bool usable;
    };
    // Matches one exact name, unlike the prefix version in the ESRGAN test, so the bias beside a
    // removed weight stays.
    auto without = [](std::vector<FileTensor> t, const std::string& name) {
        t.erase(std::remove_if(t.begin(), t.end(), [&](const FileTensor& f) { return f.name == name; }), t.end());
        return t;
    };
    auto with = [](std::vector<FileTensor> t, const std::string& name) {
        t.push_back({name, {1}});
        return t;
    };
    // Scale comes from the head: 30 channels are 3 * 10, and 10 is no square, so the scale is 0.
    // Blocks are the highest index minus 5, which turns 4000000 into 3999995. If a probe tensor is
    // absent, scale 4, 0 blocks, hidden 96 and conv_ch 64 are expected. With 24 blocks the indexes
    // run to 29, where numeric order and string order differ.
    const Case cases[] = {
        {"48 -> 4", mosr_tensors(2, 16, 24, 16, 7, 48), 4, 2, 24, 16, true},
        {"12 -> 2", mosr_tensors(2, 16, 24, 16, 7, 12), 2, 2, 24, 16, true},
        {"27 -> 3", mosr_tensors(3, 16, 24, 16, 7, 27), 3, 3, 24, 16, true},
        {"30 -> 0", mosr_tensors(2, 16, 24, 16, 7, 30), 0, 2, 24, 16, false},
        {"conv_ch == hidden", mosr_tensors(2, 16, 24, 24, 7, 48), 4, 2, 24, 24, true},
        {"conv_ch > hidden", mosr_tensors(2, 16, 24, 32, 7, 48), 4, 2, 24, 32, false},
        {"24 blocks", mosr_tensors(24, 8, 12, 8, 7, 48), 4, 24, 12, 8, true},
        {"no fc1 probe", without(mosr_tensors(2, 16, 24, 16, 7, 48), "gblocks.1.fc1.weight"), 4, 0, 96, 64, false},
        {"other head", without(mosr_tensors(2, 16, 24, 16, 7, 48), "upsampler.0.weight"), 4, 0, 96, 64, false},
        {"huge index", with(mosr_tensors(2, 16, 24, 16, 7, 48), "gblocks.4000000.weight"), 4, 3999995, 24, 16, false},
        {"missing gated block", without(mosr_tensors(3, 16, 24, 16, 7, 48), "gblocks.2.fc2.weight"), 4, 3, 24, 16,
         false},
        {"even kernel", mosr_tensors(2, 16, 24, 16, 6, 48), 4, 2, 24, 16, false},
        {"zero width", mosr_tensors(2, 0, 24, 16, 7, 48), 4, 2, 24, 16, false},
    };
    for (const Case& c : cases) {
        const MoSRConfig config = probe_mosr_config(catalog_of(c.tensors), "");
        EXPECT_EQ(config.usable(), c.usable) << c.what << ": " << config.error;
        // The sizes are compared for unusable configurations as well, so a refusal must leave the
        // fields as the table gives them.
        EXPECT_EQ(config.scale, c.scale) << c.what;
        EXPECT_EQ(config.n_block, c.blocks) << c.what;
        EXPECT_EQ(config.hidden, c.hidden) << c.what;
        EXPECT_EQ(config.conv_ch, c.conv_ch) << c.what;
    }
}

// ---- The probe, the C functions and hostile files

TEST(UpscalerProbe, ScaleOfFilesWithoutBuildingAnything) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::vector<FileTensor>& t) {
        write_safetensors(dir.file(name), t);
        return dir.file(name);
    };
    auto drop = [](std::vector<FileTensor> t, const std::string& prefix) {
        t.erase(std::remove_if(t.begin(), t.end(), [&](const FileTensor& f) { return f.name.rfind(prefix, 0) == 0; }),
                t.end());
        return t;
    };
    std::vector<FileTensor> grey_in = esrgan_tensors(64, 32, 1, 2);
    // Element 0 is conv_first.weight. One input channel instead of three describes a greyscale
    // model, for which the probe must answer 0.
    grey_in[0].shape = {64, 1, 3, 3};
    struct Case {
        std::string path;
        int scale;
    };
    // The answer 0 stands for every refusal alike: an empty path, an absent file, a network the
    // upscaler does not support and a configuration that is not usable.
    const Case cases[] = {
        {"", 0},
        {dir.file("absent.safetensors"), 0},
        {write("x2.safetensors", esrgan_tensors(64, 32, 1, 2)), 2},
        // ESRGAN-like without the first block's first convolution: new_upscaler_ctx would still try it.
        {write("nobody.safetensors", drop(esrgan_tensors(64, 32, 1, 4), "body.0.rdb1.conv1.")), 0},
        {write("grey.safetensors", grey_in), 0},
        {write("mosr.safetensors", mosr_tensors(2, 16, 24, 16, 7, 12)), 2},
        {write("mosr_dys.safetensors", drop(mosr_tensors(2, 16, 24, 16, 7, 12), "upsampler.0.")), 0},
        {write("huge.safetensors",
               [] {
                   auto t = esrgan_tensors(64, 32, 1, 4);
                   t.push_back({"body.99999999.rdb1.conv1.weight", {1}});
                   return t;
               }()),
         0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_upscaler_model_scale(c.path.c_str()), c.scale) << c.path;
    }
    EXPECT_EQ(get_upscaler_model_scale(nullptr), 0);
}

TEST(UpscalerCInterface, Edges) {
    // Room for 4 x 5 pixels of four channels, 80 bytes; the three-channel calls use the first 60.
    // The fill wraps at 256, so the last byte is 79 * 7 = 553, stored as 41.
    uint8_t pixels[4 * 5 * 4] = {};
    for (size_t i = 0; i < sizeof(pixels); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 7);
    }
    // A pointer that is not null and a count of -1 show that a failing call resets both outputs.
    // The pointer must not be dereferenced or freed.
    tavrin_image_t* out = reinterpret_cast<tavrin_image_t*>(1);
    int count = -1;
    EXPECT_EQ(get_upscale_factor(nullptr), 1);
    EXPECT_FALSE(upscale(nullptr, {4, 5, 3, pixels}, 4, &out, &count));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);

    upscaler_ctx_t* ctx = new_upscaler_ctx(fixture("mosr_x4.safetensors").c_str(), false, 2, 128, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    // The factor argument is not used: a 4x model gives 4x.
    ASSERT_TRUE(upscale(ctx, {4, 5, 3, pixels}, 2, &out, &count));
    // Asserted before out[0] is read. The 4 x 5 input then gives 16 x 20 at the model's scale,
    // although the call passed 2.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(out[0].width, 16u);
    EXPECT_EQ(out[0].height, 20u);
    EXPECT_EQ(out[0].channel, 3u);
    // The caller owns the returned array and gives it back here before out is reused by the next
    // call.
    free_tavrin_images(out, count);
    // RGBA keeps its alpha.
    ASSERT_TRUE(upscale(ctx, {4, 5, 4, pixels}, 4, &out, &count));
    EXPECT_EQ(out[0].channel, 4u);
    free_tavrin_images(out, count);
    // Without an output pointer the image is freed here; the count still says one was made.
    count = 0;
    EXPECT_TRUE(upscale(ctx, {4, 5, 3, pixels}, 4, nullptr, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(upscale(ctx, {4, 5, 3, pixels}, 4, nullptr, nullptr));
    // 1 or 2 channels, and a missing pixel buffer, are refused.
    for (tavrin_image_t bad : {tavrin_image_t{4, 5, 1, pixels}, tavrin_image_t{4, 5, 2, pixels},
                               tavrin_image_t{4, 5, 3, nullptr}, tavrin_image_t{0, 5, 3, pixels}}) {
        // A capture per iteration means that each bad image has to produce the message itself and
        // cannot pass on one logged earlier.
        tavrin_test::LogCapture log;
        // The values are set again on every round because the previous refusal left null and 0,
        // which would hide a call that writes nothing.
        out = reinterpret_cast<tavrin_image_t*>(1);
        count = -1;
        EXPECT_FALSE(upscale(ctx, bad, 4, &out, &count)) << bad.channel;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "upscaler expects a 4D RGB or RGBA image tensor")) << log.dump();
    }
    free_upscaler_ctx(ctx);
    // Freeing a null context is allowed, so callers can clean up after a failed creation without a
    // check.
    free_upscaler_ctx(nullptr);
}

TEST(UpscalerCInterface, TensorInputsOfOtherRanksAreRefused) {
    auto up = load(fixture("mosr_x2_full.safetensors"));
    ASSERT_NE(up, nullptr);
    tavrin_test::LogCapture log;
    // Three dimensions, five dimensions and two channels are each answered with an empty tensor,
    // so a caller of upscale_tensor must test empty() before using the result.
    EXPECT_TRUE(up->upscale_tensor(Tensor<float>({4, 4, 3})).empty());
    EXPECT_TRUE(up->upscale_tensor(Tensor<float>({4, 4, 3, 1, 1})).empty());
    EXPECT_TRUE(up->upscale_tensor(Tensor<float>({4, 4, 2, 1})).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "upscaler expects a 4D RGB or RGBA image tensor"));
}

TEST(UpscalerHostileFiles, RefusedWithAMessage) {
    TempDir dir;
    auto write = [&](const std::string& name, const std::vector<FileTensor>& t) {
        write_safetensors(dir.file(name), t);
        return dir.file(name);
    };
    std::vector<FileTensor> huge_esrgan = esrgan_tensors(64, 32, 1, 1);
    // A name alone is enough to claim a hundred million blocks: the tensor holds a single element.
    // The refusal must come from the configuration, before a network of that size is built.
    huge_esrgan.push_back({"body.99999999.rdb1.conv1.weight", {1}});
    std::vector<FileTensor> huge_mosr = mosr_tensors(2, 8, 12, 8, 7, 12);
    huge_mosr.push_back({"gblocks.4000000.weight", {1}});
    // A truncated file: the header promises more bytes than follow.
    const std::string truncated = write("truncated.safetensors", esrgan_tensors(64, 32, 1, 1));
    // write_safetensors has closed its stream by the time it returns, so the size read here is
    // final. The cut falls in the tensor data at the end and leaves the header whole.
    fs::resize_file(truncated, fs::file_size(truncated) - 1000);
    struct Case {
        std::string path, message;
    };
    // The messages tell the stages apart: the loader refuses files it cannot read, the
    // configuration refuses impossible sizes, and registration refuses tensors that do not match
    // the network that was built.
    const Case cases[] = {
        {write("huge_esrgan.safetensors", huge_esrgan), "init esrgan model from metadata failed"},
        {write("huge_mosr.safetensors", huge_mosr), "init mosr model from metadata failed"},
        {write("zero_mosr.safetensors", mosr_tensors(2, 0, 12, 8, 7, 12)), "init mosr model from metadata failed"},
        // ESRGAN at 32 features: the network is built at 64, the file's shapes do not fit.
        {write("feat32.safetensors", esrgan_tensors(32, 16, 1, 2)), "wrong shape"},
        {write("zero_dim.safetensors",
               [] {
                   auto t = esrgan_tensors(64, 32, 1, 1);
                   // Changes conv_first.weight to a shape with no elements. The names still
                   // describe a scale-1 ESRGAN, so the configuration passes and the file is
                   // stopped at registration.
                   t[0].shape = {64, 3, 0, 3};
                   return t;
               }()),
         "register upscaler tensors with model manager failed"},
        {truncated, "init model loader from file failed"},
        {dir.file("missing.safetensors"), "init model loader from file failed"},
    };
    for (const Case& c : cases) {
        tavrin_test::LogCapture log;
        EXPECT_EQ(new_upscaler_ctx(c.path.c_str(), false, 2, 0, nullptr, nullptr), nullptr) << c.path;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.path << "\n" << log.dump();
    }
}

TEST(UpscalerLoad, BackendConfigurationErrorsAreReported) {
    tavrin_test::LogCapture log;
    // The model file is a good one that other tests load, so the refusal can only come from the
    // device name in the backend setting.
    EXPECT_EQ(new_upscaler_ctx(fixture("mosr_x4.safetensors").c_str(), false, 2, 0, "upscaler=nosuchdevice", nullptr),
              nullptr);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "upscaler backend config failed")) << log.dump();
}

}  // namespace
