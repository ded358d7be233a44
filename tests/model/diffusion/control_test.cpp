// ControlNet against diffusers' ControlNetModel (tools/fixtures/make_controlnet_fixtures.py): the
// tiny SD 1.x ControlNet of the end-to-end references in the layouts users have (original names
// with and without "control_model.", a PyTorch zip checkpoint, diffusers folder) and a reduced
// SDXL ControlNet in the diffusers layout; the published control table; the cached guided hint; inputs and files
// refused.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "model/diffusion/control.h"
#include "model/diffusion/diffusion_fixtures.h"
#include "model/diffusion/unet.h"
#include "model_io/pickle_builder.h"
#include "model_io/safetensors_io.h"

namespace {

using test::FixtureFile;
using test::host_tensor;

std::string reference_manifest() {
    return std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/control_sd15.manifest.json.gz";
}

// The records of a safetensors file written again as torch.save writes a zip checkpoint: the
// state dictionary in "archive/data.pkl" and each tensor's bytes in a storage entry of its own.
void write_torch_zip_copy(const std::string& safetensors_path, const std::string& out_path) {
    std::vector<TensorStorage> records;
    std::string error;
    std::map<std::string, std::string> metadata;
    std::set<std::string> names;
    ASSERT_TRUE(read_safetensors_file(safetensors_path, records, &error, &metadata, &names)) << error;
    std::ifstream in(safetensors_path, std::ios::binary);
    mio_test::PickleBuilder pickle;
    pickle.empty_dict().mark();
    std::vector<std::pair<std::string, std::vector<unsigned char>>> entries;
    for (size_t i = 0; i < records.size(); ++i) {
        const TensorStorage& ts = records[i];
        ASSERT_TRUE(ts.type == GGML_TYPE_F16 || ts.type == GGML_TYPE_F32) << ts.name;
        std::vector<int64_t> sizes;
        int64_t numel = 1;
        for (int d = ts.n_dims - 1; d >= 0; --d) {
            sizes.push_back(ts.ne[d]);
            numel *= ts.ne[d];
        }
        const std::string key = std::to_string(i);
        pickle.str(ts.name).tensor(ts.type == GGML_TYPE_F16 ? "HalfStorage" : "FloatStorage", key, numel, 0, sizes,
                                   mio_test::contiguous_strides(sizes));
        std::vector<unsigned char> bytes(ts.nbytes());
        in.seekg((std::streamoff)ts.offset);
        in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)bytes.size());
        ASSERT_TRUE(in.good()) << ts.name;
        entries.emplace_back("archive/data/" + key, std::move(bytes));
    }
    pickle.setitems().stop();
    entries.emplace_back("archive/data.pkl", pickle.bytes);
    entries.emplace_back("archive/version", std::vector<unsigned char>{'3', '\n'});
    int err = 0;
    zip_t* z = zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {  // read when the archive is closed
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, (zip_uint64_t)idx, ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

struct LoadedControlNet {
    test::TempFolder dir;
    test::NetworkWeights weights;
    std::unique_ptr<ControlNet> runner;
};

// "sd1.prefixed" (the reference file as published: "control_model." names), "sd1.pth" (that file
// as a PyTorch zip checkpoint), "sd1.bare" (the same weights without the prefix), "sd1.diffusers" and "sdxl.diffusers"
// (ControlNetModel folders).
LoadedControlNet& network(const std::string& key) {
    static std::map<std::string, std::unique_ptr<LoadedControlNet>> cache;
    auto& slot = cache[key];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<LoadedControlNet>();
    LoadedControlNet& n = *slot;
    const bool sdxl = key == "sdxl.diffusers";
    std::string source;
    if (key == "sd1.prefixed") {
        source = n.dir.path("control_sd15.safetensors");
        test::write_random_model(reference_manifest(), source);
    } else if (key == "sd1.pth") {
        const std::string st = n.dir.path("control_sd15_for_pth.safetensors");
        test::write_random_model(reference_manifest(), st);
        source = n.dir.path("control_sd15.pth");
        write_torch_zip_copy(st, source);
    } else if (key == "sd1.bare") {
        nlohmann::json m = test::read_manifest(reference_manifest());
        for (auto& e : m.at("tensors")) {
            const std::string name = e.at("name").get<std::string>();
            e["key"] = name;
            e["name"] = name.substr(std::string("control_model.").size());
        }
        source = n.dir.path("control_sd15_noprefix.safetensors");
        test::write_manifest_file(m, source);
    } else {
        const std::string net = sdxl ? "controlnet_sdxl" : "controlnet_sd1";
        source = n.dir.path(net);
        test::write_random_model(test::diffusion_fixture(net + ".diffusers.manifest.json.gz"),
                                 n.dir.path(net + "/diffusion_pytorch_model.safetensors"));
        std::ofstream(n.dir.path(net + "/config.json")) << "{\"_class_name\": \"ControlNetModel\"}\n";
    }
    EXPECT_TRUE(n.weights.add_source(source, ""));
    const TavrinVersion version = sdxl ? VERSION_SDXL : VERSION_SD1;
    n.weights.convert(version);
    EXPECT_EQ(check_control_net_weights(n.weights.catalog(), ""), "");
    ControlNetConfig config = probe_control_net_config(n.weights.catalog(), "", version);
    if (sdxl) {
        config.num_heads = 1;  // the reduced network has one head per layer, which no shape shows
        config.num_head_channels = -1;
    }
    n.runner = std::make_unique<ControlNet>(test::cpu_backend(), n.weights.catalog(), config, "", n.weights.manager);
    EXPECT_TRUE(n.runner->init_ok());
    n.weights.fill(*n.runner, "", test::cpu_backend());
    return n;
}

const FixtureFile& io() {
    static FixtureFile f("model/diffusion/controlnet.io.safetensors");
    return f;
}

tavrin::Tensor<float> input(const std::string& net, const std::string& name) {
    return io().has(net + ":" + name) ? host_tensor(io().get(net + ":" + name)) : tavrin::Tensor<float>();
}

struct Inputs {
    tavrin::Tensor<float> x, hint, t, context, y;
};

Inputs inputs(const std::string& net) {
    return {input(net, "x"), input(net, "hint"), input(net, "t"), input(net, "context"), input(net, "y")};
}

// Deterministic inputs of the given shapes, for the tests that need no reference values.
tavrin::Tensor<float> pattern(tavrin::Shape shape, float phase, float lo = -1.0f, float hi = 1.0f) {
    tavrin::Tensor<float> t(std::move(shape));
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = lo + (hi - lo) * 0.5f * (1.0f + std::sin(phase + 0.37f * (float)i));
    }
    return t;
}

// The tiny SD 1.x ControlNet's inputs: a latent batch of 2, a hint and a context of batch 1.
Inputs sd1_inputs() {
    Inputs in;
    in.x = pattern({8, 8, 4, 2}, 0.1f);
    in.hint = pattern({64, 64, 3, 1}, 0.7f, 0.0f, 1.0f);
    in.t = tavrin::Tensor<float>::from_values({999.0f, 133.0f});
    in.context = pattern({32, 5, 1}, 1.3f);
    return in;
}

std::vector<tavrin::Tensor<float>> run(ControlNet& runner, const Inputs& in) {
    auto out = runner.compute(2, in.x, in.hint, in.t, in.context, in.y);
    return out.has_value() ? *out : std::vector<tavrin::Tensor<float>>{};
}

// Normalised squared error allowed against diffusers' float32 residuals; the convolutions multiply
// in half precision (their input columns become F16).
constexpr double kTolerance = 1e-5;

TEST(ControlNetNumerics, MatchesDiffusersInEveryLayout) {
    const char* cases[] = {"sd1.prefixed", "sd1.pth", "sd1.bare", "sd1.diffusers", "sdxl.diffusers"};
    for (const char* key : cases) {
        SCOPED_TRACE(key);
        const std::string net = std::string(key).substr(0, std::string(key).find('.'));
        LoadedControlNet& n = network(key);
        n.runner->reset_controls();
        // A latent batch of 2 beside a hint and (SD 1.x) a context of batch 1: both are repeated.
        const std::vector<tavrin::Tensor<float>> controls = run(*n.runner, inputs(net));
        ASSERT_EQ((int)controls.size(), n.runner->config().control_count());
        for (size_t i = 0; i < controls.size(); ++i) {
            SCOPED_TRACE("control " + std::to_string(i));
            const test::FixtureTensor want = io().get(net + ":control" + std::to_string(i));
            ASSERT_EQ(controls[i].shape(), tavrin::Shape(want.ne.begin(), want.ne.end()));
            const test::Agreement a = test::agreement(controls[i].values(), want.values);
            EXPECT_LT(a.nmse, kTolerance) << "max abs " << a.max_abs;
        }
    }
}

// A ControlNet saved by torch.save gives the very controls of the same weights in safetensors.
TEST(ControlNetNumerics, PyTorchCheckpointGivesTheSafetensorsControls) {
    const Inputs in = inputs("sd1");
    std::vector<std::vector<tavrin::Tensor<float>>> outs;
    for (const char* key : {"sd1.prefixed", "sd1.pth"}) {
        LoadedControlNet& n = network(key);
        n.runner->reset_controls();
        outs.push_back(run(*n.runner, in));
    }
    ASSERT_FALSE(outs[0].empty());
    ASSERT_EQ(outs[1].size(), outs[0].size());
    for (size_t i = 0; i < outs[0].size(); ++i) {
        EXPECT_EQ(outs[1][i].values(), outs[0][i].values()) << "control " << i;
    }
}

// The published configurations: 13 controls for SD 1.x (10 for SDXL) with these sizes for a 64 x 64
// latent, the middle block's last.
TEST(ControlNetConfig, PublishedControlTable) {
    const ControlNetBlock sd1(control_net_preset(VERSION_SD1));
    std::vector<std::vector<int64_t>> want;
    for (int k = 1; k <= 13; ++k) {
        const int64_t side = k <= 3 ? 64 : k <= 6 ? 32 : k <= 9 ? 16 : 8;
        const int64_t ch = k <= 4 ? 320 : k <= 7 ? 640 : 1280;
        want.push_back({side, side, ch});
    }
    EXPECT_EQ(sd1.control_shapes(64, 64), want);
    EXPECT_EQ(control_net_preset(VERSION_SD1).control_count(), 13);

    const ControlNetConfig xl = control_net_preset(VERSION_SDXL_SSD1B);
    EXPECT_EQ(xl.control_count(), 10);
    EXPECT_EQ(xl.context_dim, 2048);
    EXPECT_TRUE(xl.has_label_emb);
    const auto shapes = ControlNetBlock(xl).control_shapes(128, 96);
    ASSERT_EQ(shapes.size(), 10u);
    EXPECT_EQ(shapes.front(), (std::vector<int64_t>{128, 96, 320}));
    EXPECT_EQ(shapes.back(), (std::vector<int64_t>{32, 24, 1280}));

    const ControlNetConfig sd2 = control_net_preset(VERSION_SD2_TINY_UNET);
    EXPECT_EQ(sd2.context_dim, 1024);
    EXPECT_EQ(sd2.num_head_channels, 64);
    EXPECT_FALSE(sd2.has_label_emb);
    const ControlNetConfig svd = control_net_preset(VERSION_SVD);
    EXPECT_EQ(svd.in_channels, 8);
    EXPECT_EQ(svd.adm_in_channels, 768);
    EXPECT_EQ(svd.control_count(), 13);
}

// The guided hint is computed once per run and read from the runner cache afterwards; a reset
// makes the next compute read the hint again.
TEST(ControlNetCache, GuidedHintIsKeptUntilReset) {
    LoadedControlNet& n = network("sd1.prefixed");
    ControlNet& r = *n.runner;
    r.reset_controls();
    Inputs in = sd1_inputs();
    const auto first = run(r, in);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(r.last_graph_ran_hint_block());
    EXPECT_TRUE(r.guided_hint_cached());

    // Another hint within the run changes nothing: the cached guided hint is used.
    Inputs other = in;
    for (float& v : other.hint.values()) {
        v = 1.0f - v;
    }
    const auto second = run(r, other);
    EXPECT_FALSE(r.last_graph_ran_hint_block());
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].values(), first[i].values()) << "control " << i;
    }

    r.reset_controls();
    EXPECT_FALSE(r.guided_hint_cached());
    const auto third = run(r, other);
    EXPECT_TRUE(r.last_graph_ran_hint_block());
    ASSERT_EQ(third.size(), first.size());
    EXPECT_NE(third[0].values(), first[0].values());
    // ... and the rebuilt hint serves the next compute as before.
    const auto fourth = run(r, other);
    EXPECT_FALSE(r.last_graph_ran_hint_block());
    EXPECT_EQ(fourth.back().values(), third.back().values());
    r.reset_controls();
}

// A pooled vector means nothing to a network without label embedding (SD 1.x): it is ignored.
TEST(ControlNetInputs, PooledVectorIgnoredWithoutLabelEmbedding) {
    LoadedControlNet& n = network("sd1.prefixed");
    n.runner->reset_controls();
    Inputs in = sd1_inputs();
    const auto plain = run(*n.runner, in);
    n.runner->reset_controls();
    in.y = tavrin::Tensor<float>({2816, 2});
    const auto with_y = run(*n.runner, in);
    ASSERT_EQ(plain.size(), with_y.size());
    EXPECT_EQ(plain.back().values(), with_y.back().values());

    // SDXL without a pooled vector skips its label embedding and still computes.
    LoadedControlNet& xl = network("sdxl.diffusers");
    xl.runner->reset_controls();
    Inputs xin = inputs("sdxl");
    const auto full = run(*xl.runner, xin);
    xl.runner->reset_controls();
    xin.y = {};
    const auto bare = run(*xl.runner, xin);
    ASSERT_EQ(bare.size(), full.size());
    EXPECT_NE(bare.back().values(), full.back().values());
    xl.runner->reset_controls();
}

// Inputs a caller can get wrong are refused with a reason before any graph is built.
TEST(ControlNetInputs, RefusedBeforeAnyGraph) {
    LoadedControlNet& n = network("sd1.prefixed");
    const Inputs good = sd1_inputs();
    struct Case {
        const char* what;
        void (*spoil)(Inputs&);
        const char* message;
    };
    const Case cases[] = {
        {"hint of another size",
         [](Inputs& in) {
             in.hint = tavrin::Tensor<float>({32, 32, 3, 1});
         },
         "the hint"},
        {"hint of one channel",
         [](Inputs& in) {
             in.hint = tavrin::Tensor<float>({64, 64, 1, 1});
         },
         "hints of 3"},
        {"no hint", [](Inputs& in) { in.hint = {}; }, "a hint image is required"},
        {"context of another family",
         [](Inputs& in) {
             in.context = tavrin::Tensor<float>({768, 5, 1});
         },
         "another model family"},
        {"latent channels",
         [](Inputs& in) {
             in.x = tavrin::Tensor<float>({8, 8, 9, 2});
         },
         "latents of 4"},
        {"latent the levels cannot halve",
         [](Inputs& in) {
             in.x = tavrin::Tensor<float>({6, 8, 4, 2});
         },
         "not a multiple of 8"},
        {"timesteps", [](Inputs& in) { in.t = tavrin::Tensor<float>({3}); }, "timesteps"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Inputs in = good;
        k.spoil(in);
        tavrin_test::LogCapture log;
        EXPECT_FALSE(n.runner->compute(2, in.x, in.hint, in.t, in.context, in.y).has_value());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, k.message)) << log.dump();
    }
    // The pooled vector of another SDXL-family width.
    LoadedControlNet& xl = network("sdxl.diffusers");
    Inputs in = inputs("sdxl");
    in.y = tavrin::Tensor<float>({2816, 2});
    tavrin_test::LogCapture log;
    EXPECT_FALSE(xl.runner->compute(2, in.x, in.hint, in.t, in.context, in.y).has_value());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "vector conditioning")) << log.dump();
}

// A ControlNet is accepted only beside a UNet whose skips its controls fit.
TEST(ControlNetFiles, FitsOnlyItsOwnUNet) {
    const ControlNetConfig tiny = network("sd1.prefixed").runner->config();
    UNetConfig same;  // the tiny SD 1.x UNet of the end-to-end references
    same.model_channels = 32;
    same.channel_mult = {1, 1, 2, 2};
    same.context_dim = 32;
    EXPECT_EQ(control_net_unet_mismatch(tiny, same), "");

    struct Case {
        const char* what;
        void (*change)(UNetConfig&);
        const char* reason;
    };
    const Case cases[] = {
        {"published SD 1.x", [](UNetConfig& u) { u = UNetConfig(); }, "context width 32, the model's is 768"},
        {"other levels",
         [](UNetConfig& u) {
             u.channel_mult = {1, 2, 2};
         },
         "levels 32 x {1,1,2,2}"},
        {"one block per level", [](UNetConfig& u) { u.tiny_unet = true; }, "one block per level"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        UNetConfig u = same;
        k.change(u);
        EXPECT_NE(control_net_unet_mismatch(tiny, u).find(k.reason), std::string::npos)
            << control_net_unet_mismatch(tiny, u);
    }
    // The reduced SDXL ControlNet beside an SDXL UNet of another pooled width.
    const ControlNetConfig xl = network("sdxl.diffusers").runner->config();
    UNetConfig sdxl;
    sdxl.model_channels = 32;
    sdxl.channel_mult = {1, 2};
    sdxl.context_dim = 48;
    sdxl.has_label_emb = true;
    sdxl.adm_in_channels = 80;
    EXPECT_EQ(control_net_unet_mismatch(xl, sdxl), "");
    sdxl.adm_in_channels = 2816;
    EXPECT_NE(control_net_unet_mismatch(xl, sdxl).find("pooled width 80"), std::string::npos);
}

// Weights that are not a ControlNet the build can read are named before a runner is made.
TEST(ControlNetFiles, CatalogChecks) {
    auto record = [](const std::string& name) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = 1;
        ts.ne[0] = 4;
        return ts;
    };
    TensorStorageMap diffusers;
    for (const char* name :
         {"controlnet_cond_embedding.conv_in.weight", "controlnet_mid_block.weight", "conv_in.weight"}) {
        diffusers[name] = record(name);
    }
    EXPECT_NE(check_control_net_weights(diffusers, "").find("diffusers layout"), std::string::npos);

    TensorStorageMap vae;
    vae["first_stage_model.decoder.conv_in.weight"] = record("first_stage_model.decoder.conv_in.weight");
    const std::string reason = check_control_net_weights(vae, "");
    EXPECT_NE(reason.find("not a ControlNet"), std::string::npos);
    EXPECT_NE(reason.find("input_hint_block.0.weight"), std::string::npos);

    // A file cut short is refused by the reader.
    test::TempFolder dir;
    const std::string whole = dir.path("control.safetensors");
    test::write_random_model(reference_manifest(), whole);
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string cut = dir.path("cut.safetensors");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), (std::streamsize)(bytes.size() / 2));
    test::NetworkWeights w;
    tavrin_test::LogCapture log;
    EXPECT_FALSE(w.add_source(cut, ""));
}

}  // namespace
