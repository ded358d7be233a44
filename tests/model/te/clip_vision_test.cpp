// The CLIP vision tower against transformers' CLIPVisionModelWithProjection (fixtures of
// tools/fixtures/make_ip_adapter_fixtures.py): a reduced tower saved by save_pretrained and the
// same weights in the OpenCLIP layout (also with bare "visual." names), all read through the model readers and the
// weight-name conversion; hidden states and pooled projections for every clip skip the callers use, for a batch of two
// images; refused shapes and encoders of other sizes; and the CLIP image preprocessing on closed-form images.
//
// Tolerance: the largest difference stays within 1e-4 of the reference's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/clip_vision.h"

namespace {

using namespace te_test;
using tavrin::Tensor;

constexpr int kThreads = 2;

std::string ip_fixture(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/ip_adapter/" + relative;
}

// The file is opened on the first call and then shared by the tests of this process, so the
// returned reference stays valid and callers must treat the contents as read-only.
const test::FixtureFile& ip_reference() {
    static const test::FixtureFile file("model/ip_adapter/reference.safetensors");
    return file;
}

// Starts from the ViT-H/14 preset and overwrites just the fields read here, so the patch and image
// size keep the preset's values. That is why the reduced tower still takes 224 x 224 pixels. A key
// absent from the JSON throws at `at` instead of quietly leaving a preset size in place.
CLIPVisionConfig reduced_config() {
    const nlohmann::json j = read_json(ip_fixture("image_encoder/config.json"));
    CLIPVisionConfig c = CLIPVisionConfig::for_kind(1);
    c.hidden_size = j.at("hidden_size");
    c.intermediate_size = j.at("intermediate_size");
    c.n_head = j.at("num_attention_heads");
    c.n_layer = j.at("num_hidden_layers");
    c.projection_dim = j.at("projection_dim");
    c.use_gelu = j.at("hidden_act") == "gelu";
    return c;
}

// Needs a non-empty vector, because both iterators are dereferenced. A constant reference has
// range 0, which turns a relative tolerance into a demand for exact equality.
double range_of(const std::vector<float>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (double)*hi - (double)*lo;
}

// The bound scales with the reference: values from -2 to 3 have range 5 and allow a difference of
// 5e-4. A failed shape check, for instance on the empty tensor of a refused compute, returns from
// this helper only, and the calling test carries on.
void expect_close(const Tensor<float>& got, const test::FixtureTensor& want) {
    ASSERT_EQ(got.shape(), want.ne);
    const Error e = compare(got.values(), want.values);
    EXPECT_LE(e.max_abs, 1e-4 * range_of(want.values));
}

// The OpenCLIP fixture with its names moved from "model.visual." to "visual." (a visual tower saved
// on its own): the header is rewritten, the data bytes are copied unchanged.
std::string bare_open_clip_file() {
    // The lambda runs once per process, so the file is written on the first call and later calls
    // only return its path.
    static const std::string path = [] {
        // A safetensors file is an 8-byte little-endian header length, a JSON header of that
        // length, then the tensor data. Reading the length straight into a uint64_t relies on a
        // little-endian host.
        std::ifstream in(ip_fixture("open_clip.safetensors"), std::ios::binary);
        uint64_t header_size = 0;
        in.read(reinterpret_cast<char*>(&header_size), sizeof header_size);
        std::string header(header_size, '\0');
        in.read(header.data(), (std::streamsize)header_size);
        EXPECT_TRUE(in.good());
        // Takes everything after the header, byte for byte. The stream-buffer iterators skip no
        // whitespace, which formatted extraction would do and so corrupt binary data.
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const nlohmann::json stored = nlohmann::json::parse(header);
        nlohmann::json renamed;
        for (const auto& [key, value] : stored.items()) {
            const std::string old_prefix = "model.visual.";
            EXPECT_TRUE(key == "__metadata__" || key.rfind(old_prefix, 0) == 0) << key;
            // Only the key changes, for example "model.visual.proj" to "visual.proj". The offsets
            // inside each value count from the start of the data section, not of the file, so they
            // stay right although the header changes length.
            renamed[key.rfind(old_prefix, 0) == 0 ? "visual." + key.substr(old_prefix.size()) : key] = value;
        }
        const std::string text = renamed.dump();
        // The length has to be taken from the new text: the renamed header is not as long as the
        // stored one, and a stale length would make a reader start the data at the wrong byte.
        const uint64_t size = text.size();
        const std::string out_path = testing::TempDir() + "/open_clip_bare_visual.safetensors";
        std::ofstream out(out_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&size), sizeof size);
        out << text << data;
        // Returning destroys the output stream, which flushes and closes the file before a caller
        // can open it.
        return out_path;
    }();
    return path;
}

// One way of storing the same weights. Every entry is checked against the same reference tensors,
// so the layouts must agree with each other as well.
struct Layout {
    const char* what;
    std::string file;
    // Passed to ModelFiles::add, which gives it to the loader before the names are converted.
    const char* load_prefix;
    // The value the runner's `model.fused_qkv` must have once it is built from this file.
    bool fused;
};

// Built on first use, which also writes the renamed OpenCLIP file to the temporary directory.
const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"transformers save_pretrained (pre_layrnorm)", ip_fixture("image_encoder/model.safetensors"), "clip_vision.",
         false},
        {"OpenCLIP visual tower", ip_fixture("open_clip.safetensors"), "cond_stage_model.", true},
        {"OpenCLIP visual tower with bare names as the CLIP vision file", bare_open_clip_file(), "clip_vision.", true},
    };
    return all;
}

// Builds a runner from the catalog and fills its weights, leaving it ready to compute. The backend
// is held as a raw pointer, so the tests declare its owner first and let it outlive this object.
struct LoadedVision {
    LoadedVision(ggml_backend_t backend, const ModelFiles& files, const CLIPVisionConfig& config)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_unique<FrozenCLIPVisionEmbedder>(backend, files.catalog, manager, config)) {
        // A non-fatal check, since GoogleTest's ASSERT macros return from the function and cannot
        // be used in a constructor. Construction therefore goes on after a failure.
        EXPECT_TRUE(runner->valid()) << runner->error();
        std::map<std::string, ggml_tensor*> tensors;
        // The map's keys are the converted weight names, which the loading step looks up in
        // `files.catalog`. Placement comes before loading because the data is written into the
        // tensors through the backend.
        runner->get_param_tensors(tensors);
        place_and_load(*manager, backend, files, tensors);
    }
    // Declared before the runner on purpose: members are initialised in declaration order, and the
    // runner's initialiser already uses the manager.
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<FrozenCLIPVisionEmbedder> runner;
};

// Runs each layout through the same clip skips, with and without pooling, and compares with one
// set of reference tensors.
TEST(ClipVision, MatchesTransformersInBothLayoutsForEveryClipSkip) {
    ggml_backend_ptr cpu = cpu_backend();
    const test::FixtureFile& ref = ip_reference();
    const CLIPVisionConfig config = reduced_config();
    const int n = (int)config.n_layer;
    const test::FixtureTensor pixels_ref = ref.get("pixels");
    const Tensor<float> pixels(pixels_ref.ne, pixels_ref.values);  // [224, 224, 3, 2]
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.what);
        ModelFiles files;
        ASSERT_TRUE(files.add(layout.file, layout.load_prefix, VERSION_SD1));
        LoadedVision vision(cpu.get(), files, config);
        // Confirms that the intended attention layout was picked up, so that the numerical checks
        // below really cover both the fused and the separate form.
        EXPECT_EQ(vision.runner->model.fused_qkv, layout.fused);
        // clip skip -> the hidden-state index it selects: all layers for c <= 1, else n + 1 - c.
        for (int c : {-2, -1, 0, 1, 2}) {
            SCOPED_TRACE("clip skip " + std::to_string(c));
            // Skips -2, -1, 0 and 1 all compare with entry n, while 2 compares with n - 1. The
            // pooled output follows the skip too, so both references are chosen by the same k.
            const int k = c <= 1 ? n : n + 1 - c;
            expect_close(vision.runner->compute(kThreads, pixels, false, c), ref.get("hidden." + std::to_string(k)));
            expect_close(vision.runner->compute(kThreads, pixels, true, c), ref.get("pooled." + std::to_string(k)));
        }
        // One image alone gives that image's rows.
        const size_t per_image = pixels.values().size() / 2;
        // The batch is the outermost dimension, so the first image is the first half of the flat
        // buffer: 224 * 224 * 3 = 150528 values.
        const Tensor<float> first({224, 224, 3, 1},
                                  std::vector<float>(pixels.values().begin(), pixels.values().begin() + per_image));
        const Tensor<float> one = vision.runner->compute(kThreads, first, true, -1);
        // The range is taken over this one row, so the bound is at most as wide as the one for the
        // whole batch.
        const auto want = rows(ref.get("pooled." + std::to_string(n)), 0, 1);
        ASSERT_EQ(one.numel(), (int64_t)want.size());
        EXPECT_LE(compare(one.values(), want).max_abs, 1e-4 * range_of(want));
    }
}

// Covers two kinds of refusal: a valid runner given unsuitable pixels, and a runner whose
// configuration does not fit the weights.
TEST(ClipVision, RefusesOtherPixelShapesAndEncodersOfOtherSizes) {
    ggml_backend_ptr cpu = cpu_backend();
    ModelFiles files;
    ASSERT_TRUE(files.add(ip_fixture("image_encoder/model.safetensors"), "clip_vision.", VERSION_SD1));
    const CLIPVisionConfig config = reduced_config();
    LoadedVision vision(cpu.get(), files, config);
    // In turn: a smaller image, a fourth channel, a non-square image and missing dimensions. The
    // runner itself is valid here, so an empty result comes from the pixel shape.
    for (const tavrin::Shape& shape :
         std::vector<tavrin::Shape>{{112, 112, 3, 1}, {224, 224, 4, 1}, {224, 200, 3, 1}, {224, 224}}) {
        EXPECT_TRUE(vision.runner->compute(kThreads, Tensor<float>(shape), true, -1).empty());
    }

    struct Case {
        const char* what;
        CLIPVisionConfig config;
        // A fragment the error must contain, not the whole text.
        const char* message;
    };
    // Each variant changes one field of a configuration that fits, so the error can be traced to
    // it. The expected messages describe the file: asking for one layer more means that the file
    // has "fewer layers".
    CLIPVisionConfig deeper = config;
    deeper.n_layer += 1;
    CLIPVisionConfig shallower = config;
    shallower.n_layer -= 1;
    CLIPVisionConfig projection = config;
    projection.projection_dim += 8;
    const Case cases[] = {
        {"ViT-H/14 sizes", CLIPVisionConfig::for_kind(1), "32 wide; this runner takes an image encoder 1280 wide"},
        {"ViT-L/14 sizes", CLIPVisionConfig::for_kind(0), "32 wide; this runner takes an image encoder 1024 wide"},
        {"one layer more", deeper, "fewer layers"},
        {"one layer less", shallower, "more layers"},
        {"another projection", projection, "projection is [32, 24]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No residency manager is given, as the runner is refused at construction and no weights
        // are placed. Calling compute on it must still return an empty tensor.
        FrozenCLIPVisionEmbedder runner(cpu.get(), files.catalog, nullptr, c.config);
        EXPECT_FALSE(runner.valid());
        EXPECT_NE(runner.error().find(c.message), std::string::npos) << runner.error();
        EXPECT_TRUE(runner.compute(kThreads, Tensor<float>({224, 224, 3, 1}), true, -1).empty());
    }
    // A catalog without any weights has to be refused as well.
    FrozenCLIPVisionEmbedder empty(cpu.get(), TensorStorageMap(), nullptr, config);
    EXPECT_FALSE(empty.valid());
}

// The sizes read from the weights of each layout (the head count from the configuration) are the
// configuration's, and the encoder built from them gives transformers' states; a catalog that does
// not describe one encoder is refused naming the weight.
TEST(ClipVision, ReadsItsSizesFromTheWeights) {
    ggml_backend_ptr cpu = cpu_backend();
    const nlohmann::json j = read_json(ip_fixture("image_encoder/config.json"));
    const std::string prefix = FrozenCLIPVisionEmbedder::kPrefix;
    // The head count has to come from outside: attention matrices have the same shapes however the
    // width is split into heads. The image size can be worked out from the weights, so the hint
    // serves as a cross-check.
    CLIPVisionHints hints;
    hints.n_head = j.at("num_attention_heads");
    hints.image_size = j.at("image_size");
    const test::FixtureFile& ref = ip_reference();
    const test::FixtureTensor pixels_ref = ref.get("pixels");
    const Tensor<float> pixels(pixels_ref.ne, pixels_ref.values);
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.what);
        ModelFiles files;
        ASSERT_TRUE(files.add(layout.file, layout.load_prefix, VERSION_SD1));
        CLIPVisionConfig c;
        // An empty string means success; otherwise the string says what was wrong.
        ASSERT_EQ(read_clip_vision_config(files.catalog, prefix, hints, c), "");
        EXPECT_EQ(c.hidden_size, j.at("hidden_size").get<int64_t>());
        EXPECT_EQ(c.intermediate_size, j.at("intermediate_size").get<int64_t>());
        EXPECT_EQ(c.n_head, hints.n_head);
        EXPECT_EQ(c.n_layer, j.at("num_hidden_layers").get<int64_t>());
        EXPECT_EQ(c.patch_size, j.at("patch_size").get<int64_t>());
        EXPECT_EQ(c.image_size, j.at("image_size").get<int64_t>());
        EXPECT_TRUE(c.has_projection);
        EXPECT_EQ(c.projection_dim, j.at("projection_dim").get<int64_t>());
        EXPECT_TRUE(c.use_gelu);  // by width: not 1024
        // Running the encoder with the sizes just read shows that they work together, beyond
        // matching the JSON one by one.
        LoadedVision vision(cpu.get(), files, c);
        const int n = (int)c.n_layer;
        expect_close(vision.runner->compute(kThreads, pixels, false, 2), ref.get("hidden." + std::to_string(n - 1)));
        expect_close(vision.runner->compute(kThreads, pixels, true, -1), ref.get("pooled." + std::to_string(n)));
    }

    ModelFiles files;
    ASSERT_TRUE(files.add(ip_fixture("image_encoder/model.safetensors"), "clip_vision.", VERSION_SD1));
    const std::string tower = prefix + ".vision_model.";
    // CLIPVisionModel: no projection; the pooled output is the post-normed class token.
    {
        // Edits a copy, because the refusal cases further down start from the intact
        // `files.catalog`.
        TensorStorageMap catalog = files.catalog;
        catalog.erase(prefix + ".visual_projection.weight");
        CLIPVisionConfig c;
        ASSERT_EQ(read_clip_vision_config(catalog, prefix, hints, c), "");
        EXPECT_FALSE(c.has_projection);
        EXPECT_EQ(c.projection_dim, c.hidden_size);
        FrozenCLIPVisionEmbedder runner(cpu.get(), catalog, nullptr, c);
        EXPECT_TRUE(runner.valid()) << runner.error();
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        // The weight must not be listed at all: load_weights fails on a tensor whose name is not
        // in the catalog.
        EXPECT_EQ(tensors.count(prefix + ".visual_projection.weight"), 0u);
    }
    struct Case {
        const char* what;
        // Edits the case's own copies of the catalog and the hints, which start out valid.
        std::function<void(TensorStorageMap&, CLIPVisionHints&)> change;
        const char* message;
    };
    // Changes only the shape in the record, not the stored bytes, which is enough as these cases
    // never load data. {32, 200} becomes 32, 200, 1, 1 with two dimensions. A misspelt name throws
    // at `at` instead of leaving the catalog valid.
    auto reshape = [](TensorStorageMap& m, const std::string& name, std::vector<int64_t> ne) {
        TensorStorage& ts = m.at(name);
        ts.n_dims = (int)ne.size();
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = d < (int)ne.size() ? ne[(size_t)d] : 1;
        }
    };
    const Case cases[] = {
        {"no class embedding",
         [&](TensorStorageMap& m, CLIPVisionHints&) { m.erase(tower + "embeddings.class_embedding"); },
         "no image encoder weights"},
        {"a layer missing in the middle",
         [&](TensorStorageMap& m, CLIPVisionHints&) {
             // Names are gathered first and erased afterwards, since erasing the entry the loop
             // stands on would invalidate its iterator. The dot after the 1 keeps layers such as
             // 10 from matching.
             std::vector<std::string> layer;
             for (const auto& [name, ts] : m) {
                 if (name.rfind(tower + "encoder.layers.1.", 0) == 0) {
                     layer.push_back(name);
                 }
             }
             // Without a match nothing would be erased and the case would test an intact catalog.
             EXPECT_FALSE(layer.empty());
             for (const std::string& name : layer) {
                 m.erase(name);
             }
         },
         "layer 1 is missing"},
        {"positions that are not a square grid",
         [&](TensorStorageMap& m, CLIPVisionHints&) {
             // One position belongs to the class token, which leaves 199 for patches, between 14 *
             // 14 = 196 and 15 * 15 = 225.
             reshape(m, tower + "embeddings.position_embedding.weight", {32, 200});
         },
         "position_embedding.weight is [32, 200]"},
        {"a rectangular patch",
         [&](TensorStorageMap& m, CLIPVisionHints&) {
             reshape(m, tower + "embeddings.patch_embedding.weight", {14, 7, 3, 32});
         },
         "patch_embedding.weight is [14, 7, 3, 32]"},
        {"heads that do not divide the width", [](TensorStorageMap&, CLIPVisionHints& h) { h.n_head = 5; },
         "does not split into 5 heads"},
        {"a configuration of another image size", [](TensorStorageMap&, CLIPVisionHints& h) { h.image_size = 336; },
         "image size 336 is not the weights' 224"},
        {"a projection of neither width",
         [&](TensorStorageMap& m, CLIPVisionHints&) {
             // The stored weight is [32, 24] for a tower 32 wide; after this change neither
             // dimension is the tower's width.
             reshape(m, prefix + ".visual_projection.weight", {24, 24});
         },
         "visual_projection.weight is [24, 24]"},
        {"no fc1 in the first layer",
         [&](TensorStorageMap& m, CLIPVisionHints&) { m.erase(tower + "encoder.layers.0.mlp.fc1.weight"); },
         "fc1.weight is missing"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TensorStorageMap catalog = files.catalog;
        CLIPVisionHints h = hints;
        k.change(catalog, h);
        CLIPVisionConfig c;
        // A marker value that differs from the fixture's width of 32, so a partly written output
        // would show up in the last check.
        c.hidden_size = 7;
        const std::string error = read_clip_vision_config(catalog, prefix, h, c);
        EXPECT_NE(error.find(k.message), std::string::npos) << error;
        EXPECT_EQ(c.hidden_size, 7);  // unchanged
    }
}

// A flat image stays flat through resize and crop: every value is (v / 255 - mean) / std.
TEST(ClipPreprocess, FlatImagesOfEveryChannelCountGiveTheNormalisedColour) {
    static constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    static constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    struct Case {
        int64_t width, height, channels;
        // The bytes of one pixel, repeated over the whole image.
        std::vector<uint8_t> pixel;
        // The colour expected after channel mapping: grey is copied to all three channels, and a
        // second or fourth channel is dropped.
        uint8_t rgb[3];
    };
    // The sizes cover portrait, landscape, no resize and enlargement. The last case has a fourth
    // byte of 0 and still expects 1, 2, 3, so that byte must not scale the colour.
    const Case cases[] = {
        {300, 500, 1, {77}, {77, 77, 77}},
        {500, 300, 2, {200, 13}, {200, 200, 200}},
        {224, 224, 3, {10, 128, 250}, {10, 128, 250}},
        {150, 90, 4, {1, 2, 3, 0}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        std::vector<uint8_t> image;
        for (int64_t i = 0; i < c.width * c.height; ++i) {
            image.insert(image.end(), c.pixel.begin(), c.pixel.end());
        }
        const Tensor<float> out = clip_preprocess(image.data(), c.width, c.height, c.channels);
        ASSERT_EQ(out.shape(), (tavrin::Shape{224, 224, 3, 1}));
        for (int ch = 0; ch < 3; ++ch) {
            // For the grey value 200 in channel 0 this is (0.7843 - 0.4815) / 0.2686, about 1.127.
            const float want = ((float)c.rgb[ch] / 255.0f - kMean[ch]) / kStd[ch];
            for (int64_t i = 0; i < 224 * 224; ++i) {
                // The output is planar: channel ch starts at ch * 50176. One byte level is worth
                // over 0.01 here, so 1e-6 demands that resampling gives back the exact byte.
                ASSERT_NEAR(out.values()[(size_t)(ch * 224 * 224 + i)], want, 1e-6f);
            }
        }
    }
    const uint8_t one = 0;
    // Null data, an unsupported channel count and a zero width each give an empty tensor. `one` is
    // a single byte, so five channels have to be refused before any pixel is read.
    EXPECT_TRUE(clip_preprocess(nullptr, 10, 10, 3).empty());
    EXPECT_TRUE(clip_preprocess(&one, 1, 1, 5).empty());
    EXPECT_TRUE(clip_preprocess(&one, 0, 1, 1).empty());
}

// Centre crop of a square image that needs no resize: the output is the input, normalised; a
// left-right ramp at twice the size keeps its order and its middle.
TEST(ClipPreprocess, CropsTheCentreAndKeepsTheImageOrder) {
    std::vector<uint8_t> image(224 * 224 * 3);
    for (size_t i = 0; i < image.size(); ++i) {
        // Horizontal neighbours in a channel differ by 21 and vertical ones by 186, modulo 251, so
        // a shifted or transposed image would not match.
        image[i] = (uint8_t)(i * 7 % 251);
    }
    const Tensor<float> same = clip_preprocess(image.data(), 224, 224, 3);
    ASSERT_EQ(same.numel(), 224 * 224 * 3);
    const float mean0 = 0.48145466f, std0 = 0.26862954f;
    for (int64_t y : {0, 100, 223}) {
        for (int64_t x : {0, 50, 223}) {
            // Input is interleaved and output planar: for y = 100, x = 50 the source index is
            // 67350, holding byte 72, and the output index is 22450.
            const float want = ((float)image[(size_t)((y * 224 + x) * 3)] / 255.0f - mean0) / std0;
            EXPECT_NEAR(same.values()[(size_t)(y * 224 + x)], want, 1e-6f);
        }
    }
    // 448 x 300: the short side becomes 224, the long one 334, and the centre 224 columns are kept.
    std::vector<uint8_t> ramp(448 * 300);
    for (int64_t y = 0; y < 300; ++y) {
        for (int64_t x = 0; x < 448; ++x) {
            // Runs from 0 at the left edge to 255 at x = 447. Integer division truncates, so the
            // steps are uneven but never go down.
            ramp[(size_t)(y * 448 + x)] = (uint8_t)(x * 255 / 447);
        }
    }
    const Tensor<float> out = clip_preprocess(ramp.data(), 448, 300, 1);
    ASSERT_EQ(out.numel(), 224 * 224 * 3);
    for (int64_t x = 1; x < 224; ++x) {
        // Equality is allowed because one output column advances the ramp by only about 0.77 of a
        // byte level, so neighbours can round to the same byte.
        EXPECT_GE(out.values()[(size_t)(100 * 224 + x)], out.values()[(size_t)(100 * 224 + x - 1)]);
    }
    // Column x of the crop samples source column (x + 55 + 0.5) * 448 / 334 - 0.5.
    const double src = (112 + 55 + 0.5) * 448.0 / 334.0 - 0.5;
    // The 55 is the left margin, (334 - 224) / 2. Here src is about 224.17, which gives byte 128
    // and a normalised value near 0.076.
    const double want = (std::round(src * 255.0 / 447.0) / 255.0 - mean0) / std0;
    // Two byte levels, about 0.029, leave room for the truncated ramp and for rounding in the
    // resize.
    EXPECT_NEAR(out.values()[(size_t)(100 * 224 + 112)], want, 2.0 / 255.0 / std0);
}

// transformers' CLIPImageProcessor as diffusers' IP-Adapter loader sets it up, on an image that is
// enlarged and one that is shrunk. Both resample with PIL's bicubic filter and round to bytes; the
// values may differ by a byte level where rounding of the two passes falls apart.
TEST(ClipPreprocess, MatchesTransformersImageProcessor) {
    const test::FixtureFile& ref = ip_reference();
    for (const char* label : {"up", "down"}) {
        SCOPED_TRACE(label);
        const test::FixtureTensor image = ref.get(std::string("preprocess.") + label + ".image");  // [3, w, h]
        const test::FixtureTensor want = ref.get(std::string("preprocess.") + label + ".pixels");
        // The fixture holds the pixels as floats, which must lie within 0 to 255 for this
        // conversion to be defined.
        const std::vector<uint8_t> bytes(image.values.begin(), image.values.end());
        // The dimensions are stored channels first, so width, height and channels are taken from
        // ne[1], ne[2] and ne[0].
        const Tensor<float> got = clip_preprocess(bytes.data(), image.ne[1], image.ne[2], image.ne[0]);
        ASSERT_EQ(got.numel(), (int64_t)want.values.size());
        const Error e = compare(got.values(), want.values);
        // 0.2613 is the smallest of the three standard deviations, where a byte level weighs most,
        // so the bound is 2.5 levels or about 0.038.
        EXPECT_LE(e.max_abs, 2.5 / 255.0 / 0.2613) << "largest difference";
        double mean = 0.0;
        for (size_t i = 0; i < want.values.size(); ++i) {
            mean += std::fabs((double)got.values()[i] - (double)want.values[i]);
        }
        // Catches a small error spread over the image: being one level off everywhere would pass
        // the bound on the largest difference, but its mean of at least 0.014 is far above the
        // 0.003 allowed here.
        EXPECT_LE(mean / (double)want.values.size(), 0.2 / 255.0 / 0.2613) << "mean difference";
    }
}

}  // namespace
