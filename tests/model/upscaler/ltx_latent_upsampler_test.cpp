// The LTX latent upsampler: diffusers' LTX2LatentUpsamplerModel (spatial x2, rational x2, x1.5 and
// x4, temporal x2) and LTXLatentUpsamplerModel (spatial x2) at reduced widths, saved with
// save_pretrained and loaded as the video pipeline loads the upsampler (its file added to a model
// manager under the "ltx_latent_upsampler." prefix, the parameters registered as the latent
// upsampler component), on the CPU backend (the program's own kernels, frames outermost) and on a
// loopback RPC device (ggml's 3-D convolutions); the configuration read from name and shape sets;
// the output sizes; refused requests and hostile files.
// References: tools/fixtures/make_ltx_upsampler_fixtures.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../core/runner_test_util.h"
#include "common/fixture_file.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "ltx_upsampler_loading.h"
#include "model_io/model_loader.h"

namespace {

using tavrin::ltxv_upsampler::LatentUpsamplerConfig;
using tavrin::ltxv_upsampler::LatentUpsamplerRunner;
using test::RegisteredUpsampler;

constexpr const char* kPrefix = test::kLatentUpsamplerPrefix;
constexpr int kThreads = 2;

// A model manager whose loader converts names as the engine's does for an LTX-2 model (version 33),
// its main file a one-tensor stand-in; the upsampler's names must come through that conversion.
std::shared_ptr<ModelManager> ltx2_manager(const tavrin_test::TempDir& dir) {
    const std::string main = dir.file("ltx-2-main.safetensors");
    nlohmann::json m = {{"seed", 1},
                        {"tensors", nlohmann::json::array({{{"name", "vae.per_channel_statistics.mean-of-means"},
                                                            {"dtype", "F32"},
                                                            {"shape", {128}},
                                                            {"a", 0.1f},
                                                            {"c", 0.0}}})}};
    test::write_manifest_file(m, main);
    auto manager = std::make_shared<ModelManager>();
    ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file_and_convert_name(main, "", VERSION_LTXAV));
    EXPECT_TRUE(manager->set_loader(loader));
    manager->n_threads = 2;
    return manager;
}

// ---- the diffusers models -----------------------------------------------------------------------

const nlohmann::json& manifests() {
    static const nlohmann::json all =
        test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/ltx_upsampler_models.json.gz");
    return all;
}

const test::FixtureFile& references() {
    static const test::FixtureFile file("model/upscaler/ltx_upsampler.safetensors");
    return file;
}

// The folder save_pretrained wrote: config.json and diffusion_pytorch_model.safetensors.
std::string write_folder(const tavrin_test::TempDir& dir, const std::string& model) {
    const nlohmann::json& m = manifests().at(model);
    const std::filesystem::path folder = dir.path() / model;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << m.at("config").dump(2);
    test::write_manifest_file(m, (folder / "diffusion_pytorch_model.safetensors").string());
    return folder.string();
}

// A host tensor [W, H, T, C, 1] from a reference or a formula stream (torch [C, T, H, W]).
tavrin::Tensor<float> video_tensor(std::vector<int64_t> ne, std::vector<float> values) {
    while (ne.size() < 5) {
        ne.push_back(1);
    }
    return tavrin::Tensor<float>(tavrin::Shape(ne.begin(), ne.end()), std::move(values));
}

tavrin::Tensor<float> model_latent(const std::string& model, int64_t w, int64_t h, int64_t t) {
    const nlohmann::json e = {{"name", model + ":latent"}, {"shape", {128, t, h, w}}, {"a", 1.0f}, {"c", 0.0}};
    return video_tensor({w, h, t, 128}, test::manifest_values(e, manifests().at(model).at("seed").get<uint64_t>()));
}

// Largest difference as a fraction of the reference's range.
double error_of_range(const tavrin::Tensor<float>& got, const tavrin::Tensor<float>& want) {
    EXPECT_EQ(got.shape(), want.shape());
    if (got.shape() != want.shape()) {
        return INFINITY;
    }
    float lo = want.values()[0], hi = lo;
    double worst = 0;
    for (size_t i = 0; i < want.values().size(); ++i) {
        lo = std::min(lo, want.values()[i]);
        hi = std::max(hi, want.values()[i]);
        worst = std::max(worst, std::fabs(static_cast<double>(got.values()[i]) - want.values()[i]));
    }
    return worst / std::max(hi - lo, 1e-30f);
}

struct Model {
    const char* name;
    int64_t w, h, t;  // the input latent
    int64_t mid;
    int blocks;
    bool temporal, rational;
    int num, den;
};

const Model kModels[] = {
    {"ltx2_spatial2", 5, 3, 2, 32, 2, false, false, 2, 1},   {"ltx2_rational2", 5, 3, 2, 32, 1, false, true, 2, 1},
    {"ltx2_rational1.5", 7, 5, 2, 32, 1, false, true, 3, 2}, {"ltx2_rational4", 5, 3, 1, 32, 1, false, true, 4, 1},
    {"ltx2_temporal2", 5, 3, 3, 64, 1, true, false, 2, 1},   {"ltx_spatial2", 5, 3, 2, 32, 1, false, false, 2, 1},
};

// Every model through the real load path, on the CPU backend with the program's own kernels and on a
// loopback RPC device with ggml's operations: its configuration, every stored weight claimed but
// the rational resampler's blur kernel, the output within 1e-4 of the reference's range (1e-3 with
// ggml's convolutions, which round the activations to F16), 4-D and 5-D latents alike; on the CPU
// the same bits for 2 and 4 threads.
TEST(LTXLatentUpsampler, MatchesDiffusersFromSavePretrainedFolders) {
    tavrin_test::TempDir dir("ltx_upsampler");
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.name);
        const std::string folder = write_folder(dir, m.name);
        const test::FixtureTensor ref = references().get(std::string(m.name) + ":out");
        const tavrin::Tensor<float> want = video_tensor(ref.ne, ref.values);
        const tavrin::Tensor<float> latent = model_latent(m.name, m.w, m.h, m.t);
        for (ggml_backend_t backend : {cpu.get(), rpc.get()}) {
            const bool on_cpu = backend == cpu.get();
            SCOPED_TRACE(on_cpu ? "CPU" : "RPC");
            auto manager = ltx2_manager(dir);
            tavrin_test::LogCapture log;
            auto up = RegisteredUpsampler::load(manager, backend, backend, folder);
            ASSERT_NE(up, nullptr) << log.dump();
            const LatentUpsamplerConfig& c = up->runner().get_config();
            EXPECT_EQ(c.in_channels, 128);
            EXPECT_EQ(up->runner().input_channels(), 128);
            EXPECT_EQ(c.mid_channels, m.mid);
            EXPECT_EQ(c.num_blocks_per_stage, m.blocks);
            EXPECT_EQ(c.temporal_upsample, m.temporal);
            EXPECT_EQ(c.spatial_upsample, !m.temporal);
            EXPECT_EQ(c.rational_resampler, m.rational);
            if (m.rational) {
                EXPECT_EQ(c.rational_num, m.num);
                EXPECT_EQ(c.rational_den, m.den);
            }
            std::map<std::string, ggml_tensor*> params;
            up->runner().get_param_tensors(params);
            size_t stored = 0;
            for (const auto& [name, ts] : manager->loader.catalog()) {
                if (name.rfind(std::string(kPrefix) + ".", 0) == 0) {
                    ++stored;
                    const bool blur = name == std::string(kPrefix) + ".upsampler.blur_down.kernel";
                    EXPECT_EQ(params.count(name), blur ? 0u : 1u) << name;
                }
            }
            EXPECT_EQ(params.size() + (m.rational ? 1 : 0), stored);

            const tavrin::Tensor<float> out = up->runner().compute(kThreads, latent);
            ASSERT_FALSE(out.empty()) << log.dump();
            // ggml's convolutions gather the activations in the kernel's F16.
            EXPECT_LT(error_of_range(out, want), on_cpu ? 1e-4 : 1e-3);
            if (on_cpu) {
                tavrin::Tensor<float> flat = latent;
                flat.squeeze(4);
                const tavrin::Tensor<float> out4 = up->runner().compute(4, flat);
                tavrin::Tensor<float> again = out;
                again.squeeze(4);
                EXPECT_TRUE(same_bits(out4, again)) << "4 threads against " << kThreads;
            }
        }
    }
}

// A graph too large for its device budget runs segment by segment between the stage marks and gives
// the bits of the whole graph.
TEST(LTXLatentUpsampler, SegmentedExecutionGivesTheWholeGraphBits) {
    tavrin_test::TempDir dir("ltx_upsampler_cut");
    const std::string folder = write_folder(dir, "ltx2_spatial2");
    ggml_backend_ptr rpc = rpc_backend(1);
    auto manager = ltx2_manager(dir);
    auto up = RegisteredUpsampler::load(manager, rpc.get(), rpc.get(), folder);
    ASSERT_NE(up, nullptr);
    const tavrin::Tensor<float> latent = model_latent("ltx2_spatial2", 5, 3, 2);
    const tavrin::Tensor<float> whole = up->runner().compute(kThreads, latent);
    std::map<std::string, ggml_tensor*> params;
    up->runner().get_param_tensors(params);
    size_t weight_bytes = 0;
    for (const auto& [name, w] : params) {
        weight_bytes += ggml_nbytes(w);
    }
    up->runner().set_max_graph_vram_bytes(weight_bytes + (512 << 10));
    tavrin_test::LogCapture log;
    const tavrin::Tensor<float> cut = up->runner().compute(kThreads, latent);
    ASSERT_FALSE(cut.empty()) << log.dump();
    EXPECT_TRUE(same_bits(whole, cut));
    // The input stage, two blocks, the upsampler, two blocks and the output convolution.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "ltx_latent_upsampler using 7 segments")) << log.text();
}

// ---- configurations from names and shapes -------------------------------------------------------

// The tensors of a latent upsampler (torch shapes), by kind: "spatial", "temporal", "both" (space
// and time together, 8 x mid), "rational" with `num`^2 x mid outputs (or `rational_out` of them).
struct Layout {
    int64_t in = 128, mid = 1024;
    std::vector<int> res_blocks = {0, 1, 2, 3};
    std::vector<int> post_blocks = {0, 1, 2, 3};
    std::string kind = "spatial";
    int64_t rational_out = 0;  // 0: 4 x mid
};

std::vector<std::pair<std::string, std::vector<int64_t>>> layout_tensors(const Layout& l) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> t;
    const auto conv3 = [&](const std::string& n, int64_t in, int64_t out) {
        t.push_back({n + ".weight", {out, in, 3, 3, 3}});
        t.push_back({n + ".bias", {out}});
    };
    const auto norm = [&](const std::string& n) {
        t.push_back({n + ".weight", {l.mid}});
        t.push_back({n + ".bias", {l.mid}});
    };
    const auto block = [&](const std::string& n) {
        conv3(n + ".conv1", l.mid, l.mid);
        norm(n + ".norm1");
        conv3(n + ".conv2", l.mid, l.mid);
        norm(n + ".norm2");
    };
    conv3("initial_conv", l.in, l.mid);
    norm("initial_norm");
    for (int i : l.res_blocks) {
        block("res_blocks." + std::to_string(i));
    }
    if (l.kind == "rational") {
        const int64_t out = l.rational_out > 0 ? l.rational_out : 4 * l.mid;
        t.push_back({"upsampler.conv.weight", {out, l.mid, 3, 3}});
        t.push_back({"upsampler.conv.bias", {out}});
    } else if (l.kind == "temporal" || l.kind == "both") {
        const int64_t f = l.kind == "both" ? 8 : 2;
        t.push_back({"upsampler.0.weight", {f * l.mid, l.mid, 3, 3, 3}});
        t.push_back({"upsampler.0.bias", {f * l.mid}});
    } else {
        t.push_back({"upsampler.0.weight", {4 * l.mid, l.mid, 3, 3}});
        t.push_back({"upsampler.0.bias", {4 * l.mid}});
    }
    for (int i : l.post_blocks) {
        block("post_upsample_res_blocks." + std::to_string(i));
    }
    conv3("final_conv", l.mid, l.in);
    return t;
}

// The catalog the loader makes of such a file under `prefix` (five dimensions stored as four, the
// outer two merged, as the reader does).
TensorStorageMap layout_catalog(const Layout& l, const std::string& prefix = kPrefix) {
    TensorStorageMap map;
    for (const auto& [name, shape] : layout_tensors(l)) {
        TensorStorage ts;
        ts.name = prefix.empty() ? name : prefix + "." + name;
        std::vector<int64_t> dims = shape;
        if (dims.size() == 5) {
            dims = {dims[0] * dims[1], dims[2], dims[3], dims[4]};
        }
        ts.n_dims = static_cast<int32_t>(dims.size());
        for (size_t i = 0; i < dims.size(); ++i) {
            ts.ne[i] = dims[dims.size() - 1 - i];
        }
        map[ts.name] = ts;
    }
    return map;
}

// A random-weight file of the layout (formula weights scaled as the fixture scripts scale them).
nlohmann::json layout_manifest(const Layout& l) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [name, shape] : layout_tensors(l)) {
        int64_t fan_in = 1;
        for (size_t i = 1; i < shape.size(); ++i) {
            fan_in *= shape[i];
        }
        const bool bias = name.ends_with(".bias");
        const bool gain = shape.size() == 1 && !bias;
        const float a = bias ? 0.05f : gain ? 0.1f : std::sqrt(3.0f / static_cast<float>(fan_in));
        entries.push_back({{"name", name}, {"dtype", "F32"}, {"shape", shape}, {"a", a}, {"c", gain ? 1.0 : 0.0}});
    }
    return {{"seed", 7}, {"tensors", entries}};
}

// The configurations the names and shapes imply, and whether a network is built.
TEST(LTXLatentUpsampler, ReadsItsConfigurationOffNamesAndShapes) {
    struct Case {
        const char* what;
        Layout layout;
        int64_t in, mid;
        int blocks;
        bool spatial, temporal, rational;
        float scale;
        int num, den;
        bool network;
        const char* message;  // an error line at construction (fragment), or ""
    };
    Layout temporal;
    temporal.kind = "temporal";
    Layout r15;
    r15.kind = "rational";
    r15.rational_out = 9 * 1024;
    Layout r2;
    r2.kind = "rational";
    Layout r4;
    r4.kind = "rational";
    r4.rational_out = 16 * 1024;
    Layout r3mid;
    r3mid.kind = "rational";
    r3mid.rational_out = 3 * 1024;
    Layout gap;
    gap.res_blocks = {0, 1, 2, 3, 7};
    Layout stray;  // a name of an incomplete block 9 does not count
    Layout both;
    both.kind = "both";
    Layout narrow;
    narrow.mid = 48;
    Layout small;
    small.in = 16;
    small.mid = 64;
    small.res_blocks = small.post_blocks = {0, 1};
    const Case cases[] = {
        {"spatial x2", Layout{}, 128, 1024, 4, true, false, false, 2.0f, 2, 1, true, ""},
        {"temporal x2", temporal, 128, 1024, 4, false, true, false, 2.0f, 2, 1, true, ""},
        {"rational x1.5", r15, 128, 1024, 4, true, false, true, 1.5f, 3, 2, true, ""},
        {"rational x2", r2, 128, 1024, 4, true, false, true, 2.0f, 2, 1, true, ""},
        {"rational x4", r4, 128, 1024, 4, true, false, true, 4.0f, 4, 1, true, ""},
        {"rational 3 x mid falls back", r3mid, 128, 1024, 4, true, false, true, 2.0f, 2, 1, false,
         "'ltx_latent_upsampler.upsampler.conv.bias' is stored as [3072, 1, 1, 1, 1] where the network reads "
         "[4096, 1, 1, 1]"},
        {"blocks 0-3 and 7", gap, 128, 1024, 8, true, false, false, 2.0f, 2, 1, false, "res_blocks.4.conv1.bias'"},
        {"incomplete stray block", stray, 128, 1024, 4, true, false, false, 2.0f, 2, 1, true, ""},
        {"space and time together", both, 128, 1024, 4, false, false, false, 2.0f, 2, 1, false,
         "unsupported LTX latent upsampler config: dims=3 spatial=0 temporal=0 rational=0 scale=2.000 "
         "temporal_factor=1"},
        {"mid not a multiple of 32", narrow, 128, 48, 4, true, false, false, 2.0f, 2, 1, false,
         "mid_channels 48 is not a multiple of the 32 norm groups"},
        {"small widths", small, 16, 64, 2, true, false, false, 2.0f, 2, 1, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TensorStorageMap map = layout_catalog(k.layout);
        if (std::string(k.what) == "incomplete stray block") {
            TensorStorage ts = map.at("ltx_latent_upsampler.res_blocks.0.conv1.bias");
            ts.name = "ltx_latent_upsampler.res_blocks.9.conv1.bias";
            map[ts.name] = ts;
        }
        const LatentUpsamplerConfig c = tavrin::ltxv_upsampler::probe_latent_upsampler_config(map, kPrefix);
        EXPECT_EQ(c.in_channels, k.in);
        EXPECT_EQ(c.mid_channels, k.mid);
        EXPECT_EQ(c.num_blocks_per_stage, k.blocks);
        EXPECT_EQ(c.spatial_upsample, k.spatial);
        EXPECT_EQ(c.temporal_upsample, k.temporal);
        EXPECT_EQ(c.rational_resampler, k.rational);
        EXPECT_EQ(c.spatial_scale, k.scale);
        EXPECT_EQ(c.rational_num, k.num);
        EXPECT_EQ(c.rational_den, k.den);
        EXPECT_EQ(c.temporal_up_factor, k.temporal ? 2 : 1);
        ggml_backend_ptr cpu = cpu_backend();
        tavrin_test::LogCapture log;
        LatentUpsamplerRunner runner(cpu.get(), map, kPrefix, nullptr);
        EXPECT_EQ(runner.has_network(), k.network) << log.dump();
        if (*k.message != '\0') {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        }
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params);
        EXPECT_EQ(params.empty(), !k.network);
        if (!k.network) {
            EXPECT_TRUE(runner.compute(1, tavrin::Tensor<float>({4, 4, 2, k.in})).empty());
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "LTX latent upsampler is not loaded")) << log.dump();
        }
    }
    // Names without a prefix; the verbose record of the detection.
    tavrin_test::LogCapture log;
    const LatentUpsamplerConfig bare =
        tavrin::ltxv_upsampler::probe_latent_upsampler_config(layout_catalog(r15, ""), "");
    EXPECT_EQ(bare.rational_num, 3);
    EXPECT_TRUE(log.has(TAVRIN_LOG_VERBOSE,
                        "ltx latent upsampler: in_channels = 128, mid_channels = 1024, num_blocks_per_stage = 4, "
                        "spatial_scale = 1.500, temporal_up_factor = 1, rational_resampler = 1"))
        << log.dump();
}

// Residual block indices size the network: one at or past the limit refuses the file before
// anything is built, and one too large for 64 bits is no number at all.
TEST(LTXLatentUpsampler, RefusesAbsurdBlockIndicesBeforeBuilding) {
    for (const char* index : {"64", "100000", "99999999999999999999999"}) {
        SCOPED_TRACE(index);
        TensorStorageMap map = layout_catalog(Layout{});
        TensorStorage ts = map.at("ltx_latent_upsampler.res_blocks.0.conv1.bias");
        ts.name = std::string("ltx_latent_upsampler.res_blocks.") + index + ".conv1.bias";
        map[ts.name] = ts;
        tavrin_test::LogCapture log;
        ggml_backend_ptr cpu = cpu_backend();
        LatentUpsamplerRunner runner(cpu.get(), map, kPrefix, nullptr);
        const bool huge = std::strlen(index) > 19;
        EXPECT_EQ(runner.has_network(), huge) << log.dump();
        if (!huge) {
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, std::string("LTX latent upsampler: residual block index ") + index +
                                                      " is beyond the limit of 64 blocks per stage"))
                << log.dump();
        } else {
            EXPECT_EQ(runner.get_config().num_blocks_per_stage, 4);
        }
    }
}

// ---- output sizes and refused latents -----------------------------------------------------------

// Small random-weight files of each kind (mid 32, one block per stage) give the sizes of the
// Part's table; wrong latents get their messages and no result.
TEST(LTXLatentUpsampler, OutputSizesAndRefusedLatents) {
    tavrin_test::TempDir dir("ltx_upsampler_sizes");
    ggml_backend_ptr cpu = cpu_backend();
    struct Kind {
        const char* kind;
        int64_t rational_out;  // in units of mid
        std::vector<std::pair<tavrin::Shape, tavrin::Shape>> sizes;
    };
    const Kind kinds[] = {
        {"spatial", 0, {{{16, 12, 5, 128}, {32, 24, 5, 128}}}},
        {"temporal", 0, {{{16, 12, 5, 128}, {16, 12, 9, 128}}, {{6, 4, 1, 128, 1}, {6, 4, 1, 128, 1}}}},
        {"rational", 9, {{{16, 12, 5, 128}, {24, 18, 5, 128}}, {{15, 11, 5, 128, 1}, {23, 17, 5, 128, 1}}}},
        {"rational", 16, {{{5, 3, 2, 128}, {20, 12, 2, 128}}}},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(std::string(k.kind) + " " + std::to_string(k.rational_out));
        Layout l;
        l.mid = 32;
        l.res_blocks = l.post_blocks = {0};
        l.kind = k.kind;
        l.rational_out = k.rational_out * l.mid;
        const std::string path = dir.file(std::string(k.kind) + std::to_string(k.rational_out) + ".safetensors");
        test::write_manifest_file(layout_manifest(l), path);
        auto manager = std::make_shared<ModelManager>();
        auto up = RegisteredUpsampler::load(manager, cpu.get(), cpu.get(), path);
        ASSERT_NE(up, nullptr);
        for (const auto& [in, out] : k.sizes) {
            const tavrin::Tensor<float> y = up->runner().compute(kThreads, tavrin::Tensor<float>(in));
            EXPECT_EQ(y.shape(), out);
        }
        if (std::string(k.kind) != "spatial") {
            continue;
        }
        struct Refusal {
            tavrin::Shape shape;
            const char* message;
        };
        const Refusal refusals[] = {
            {{16, 12, 5, 64}, "LTX latent upsampler expected 128 channels, got 64"},
            {{4, 4, 2, 128, 2}, "LTX latent upsampler currently supports batch size 1, got batch=2"},
            {{4, 4, 128}, "LTX latent upsampler expects 4D or 5D video latent, got dim=3"},
        };
        for (const Refusal& r : refusals) {
            tavrin_test::LogCapture log;
            EXPECT_TRUE(up->runner().compute(kThreads, tavrin::Tensor<float>(r.shape)).empty());
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, r.message)) << log.dump();
        }
    }
}

// A latent whose widest tensor would pass the limit is refused before a graph is built, the sizes
// named (a network of the largest width, built from names and shapes alone: nothing is computed).
TEST(LTXLatentUpsampler, RefusesLatentsPastTheSizeLimit) {
    Layout wide;
    wide.mid = tavrin::ltxv_upsampler::kMaxMidChannels;
    wide.res_blocks = wide.post_blocks = {0};
    ggml_backend_ptr cpu = cpu_backend();
    LatentUpsamplerRunner runner(cpu.get(), layout_catalog(wide), kPrefix, nullptr);
    ASSERT_TRUE(runner.has_network());
    tavrin_test::LogCapture log;
    EXPECT_TRUE(runner.compute(1, tavrin::Tensor<float>({64, 64, 16, 128})).empty());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "LTX latent upsampler: a 64x64x16 latent would become 128x128x16, with 2415919104 "
                                 "values in its widest tensor, above the limit of 2147483648"))
        << log.dump();
}

// ---- hostile files --------------------------------------------------------------------------------

// Files that cannot make an upsampler: each refused with a message, nothing left registered and the
// file gone from the manager, which loads a good upsampler afterwards.
TEST(LTXLatentUpsampler, RefusesHostileFilesAndKeepsTheManagerClean) {
    tavrin_test::TempDir dir("ltx_upsampler_hostile");
    ggml_backend_ptr cpu = cpu_backend();
    Layout good;
    good.mid = 32;
    good.res_blocks = good.post_blocks = {0};
    const std::string good_path = dir.file("good.safetensors");
    test::write_manifest_file(layout_manifest(good), good_path);

    struct Case {
        const char* what;
        std::function<void(const std::string&)> write;
        const char* message;
    };
    const auto with = [&](Layout l) {
        return [l](const std::string& path) { test::write_manifest_file(layout_manifest(l), path); };
    };
    const auto edited = [&](std::function<void(nlohmann::json&)> edit) {
        return [good, edit](const std::string& path) {
            nlohmann::json m = layout_manifest(good);
            edit(m);
            test::write_manifest_file(m, path);
        };
    };
    Layout narrow = good;
    narrow.mid = 48;
    Layout both = good;
    both.kind = "both";
    Layout absurd = good;
    absurd.res_blocks = {0, 1000};
    const Case cases[] = {
        {"truncated bytes",
         [&](const std::string& path) {
             std::filesystem::copy_file(good_path, path);
             std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         },
         "cannot read the LTX latent upsampler"},
        {"absurd block index", with(absurd), "residual block index 1000 is beyond the limit of 64 blocks per stage"},
        {"mid width 48", with(narrow), "mid_channels 48 is not a multiple of the 32 norm groups"},
        {"space and time together", with(both), "unsupported LTX latent upsampler config"},
        {"no output convolution", edited([](nlohmann::json& m) {
             auto& t = m.at("tensors");
             for (size_t i = 0; i < t.size(); ++i) {
                 if (t[i].at("name") == "final_conv.weight") {
                     t.erase(i);
                     break;
                 }
             }
         }),
         "the weights lack 'ltx_latent_upsampler.final_conv.weight'"},
        {"a kernel of the wrong width", edited([](nlohmann::json& m) {
             for (auto& e : m.at("tensors")) {
                 if (e.at("name") == "res_blocks.0.conv2.weight") {
                     e["shape"] = {32, 16, 3, 3, 3};
                 }
             }
         }),
         "'ltx_latent_upsampler.res_blocks.0.conv2.weight' is stored as [3, 3, 3, 512, 1] where the network reads "
         "[3, 3, 3, 1024]"},
        {"not an upsampler at all", edited([](nlohmann::json& m) {
             m["tensors"] = nlohmann::json::array({{{"name", "conv_first.weight"},
                                                    {"dtype", "F32"},
                                                    {"shape", {64, 3, 3, 3}},
                                                    {"a", 0.1f},
                                                    {"c", 0.0}}});
         }),
         "unsupported LTX latent upsampler config"},
    };
    auto manager = std::make_shared<ModelManager>();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = dir.file(std::string("hostile_") + std::to_string(&k - cases) + ".safetensors");
        k.write(path);
        tavrin_test::LogCapture log;
        EXPECT_EQ(RegisteredUpsampler::load(manager, cpu.get(), cpu.get(), path), nullptr);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
        EXPECT_TRUE(manager->tensor_names().empty());
        EXPECT_TRUE(manager->loader.catalog().empty());
    }
    auto up = RegisteredUpsampler::load(manager, cpu.get(), cpu.get(), good_path);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->runner().compute(kThreads, tavrin::Tensor<float>({5, 3, 2, 128})).shape(),
              (tavrin::Shape{10, 6, 2, 128}));
    up.reset();
    EXPECT_TRUE(manager->tensor_names().empty());
    EXPECT_TRUE(manager->loader.catalog().empty());
}

}  // namespace
