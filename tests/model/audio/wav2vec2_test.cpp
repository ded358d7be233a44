// The wav2vec2 speech encoder against transformers' Wav2Vec2Model (fixtures of
// tools/fixtures/make_wav2vec2_fixtures.py): reduced base (group norm, post-norm, no convolution
// bias) and large (layer norm, pre-norm, convolution bias) encoders, each saved by save_pretrained
// and inside Wav2Vec2ForCTC, read through the model loader and the weight-name conversion, on the
// CPU (the program's own kernels) and on a loopback RPC device (ggml's operations), with and
// without flash attention; the older weight_g / weight_v names of the positional convolution; the
// host normalisation; frame counts and refused clips; the presets detected from the weights;
// refused files.
//
// Tolerance: every hidden state within 1e-4 of that state's range in the reference (5e-4 for ggml's
// fused attention, whose keys and values are F16). The reference's
// feed-forward uses the tanh form of GELU, as this encoder does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/runner_test_util.h"
#include "model/audio/wav2vec2.h"
#include "model/te/encoder_test_util.h"

namespace {

using tavrin::Tensor;
using tavrin::wav2vec2::Wav2Vec2Config;
using tavrin::wav2vec2::Wav2Vec2ModelRunner;

constexpr int kThreads = 2;
constexpr const char* kPrefix = "wav2vec2.";

std::string audio_fixture(const std::string& relative) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/model/audio/" + relative;
}

const test::FixtureFile& reference() {
    static const test::FixtureFile file("model/audio/reference.safetensors");
    return file;
}

// The reduced sizes of a fixture folder (its config.json).
Wav2Vec2Config reduced_sizes(const std::string& form) {
    const nlohmann::json j = te_test::read_json(audio_fixture("wav2vec2_" + form + "/config.json"));
    Wav2Vec2Config c;
    c.embed_dim = j.at("hidden_size");
    c.conv_dim = j.at("conv_dim")[0];
    c.num_heads = j.at("num_attention_heads");
    c.num_layers = j.at("num_hidden_layers");
    c.feat_extract_norm = j.at("feat_extract_norm");
    c.conv_bias = j.at("conv_bias");
    c.do_stable_layer_norm = j.at("do_stable_layer_norm");
    EXPECT_EQ(c.ff_dim(), j.at("intermediate_size").get<int64_t>());
    return c;
}

// A copy of a safetensors file with every name passed through `rename` (data bytes unchanged).
template <typename Rename>
std::string renamed_copy(const std::string& path, const std::string& out_name, Rename rename) {
    std::ifstream in(path, std::ios::binary);
    uint64_t header_size = 0;
    in.read(reinterpret_cast<char*>(&header_size), sizeof header_size);
    std::string header(header_size, '\0');
    in.read(header.data(), (std::streamsize)header_size);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const nlohmann::json stored = nlohmann::json::parse(header);
    nlohmann::json renamed;
    for (const auto& [key, value] : stored.items()) {
        renamed[key == "__metadata__" ? key : rename(key)] = value;
    }
    const std::string text = renamed.dump();
    const uint64_t size = text.size();
    const std::string out_path = testing::TempDir() + "/" + out_name;
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&size), sizeof size);
    out << text << data;
    return out_path;
}

// The base encoder with the positional convolution under the names older transformers wrote.
std::string legacy_names_file() {
    static const std::string path = renamed_copy(
        audio_fixture("wav2vec2_base/model.safetensors"), "wav2vec2_weight_g.safetensors", [](std::string key) {
            for (const auto& [from, to] : {std::pair{"parametrizations.weight.original0", "weight_g"},
                                           std::pair{"parametrizations.weight.original1", "weight_v"}}) {
                const size_t at = key.find(from);
                if (at != std::string::npos) {
                    key.replace(at, std::string(from).size(), to);
                }
            }
            return key;
        });
    return path;
}

// An encoder read from `path`; with f16 its matrices and kernels are held in F16 (converted while
// loaded), as repackaged encoders store them.
struct LoadedEncoder {
    LoadedEncoder(ggml_backend_t backend, const std::string& path, const Wav2Vec2Config& sizes, bool f16 = false)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()) {
        EXPECT_TRUE(files.add(path, kPrefix, VERSION_WAN2_2_S2V)) << path;
        TensorStorageMap catalog = files.catalog;
        for (auto& [name, ts] : catalog) {
            if (f16 && ts.n_dims >= 2) {
                ts.type = GGML_TYPE_F16;
            }
        }
        runner = std::make_unique<Wav2Vec2ModelRunner>(backend, catalog, kPrefix, manager, &sizes);
        EXPECT_TRUE(runner->valid()) << runner->error();
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        te_test::place_and_load(*manager, backend, files, tensors);
    }
    te_test::ModelFiles files;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<Wav2Vec2ModelRunner> runner;
};

std::vector<float> wave() {
    return reference().get("wave").values;
}

// Every state l of got [E, T, L + 1] within `tolerance` of the range of the reference's state l.
void expect_hidden_states(const Tensor<float>& got, const test::FixtureTensor& want, double tolerance = 1e-4) {
    ASSERT_EQ(got.shape(), want.ne);
    const int64_t per_state = want.ne[0] * want.ne[1];
    for (int64_t l = 0; l < want.ne[2]; ++l) {
        const auto begin = want.values.begin() + l * per_state;
        const auto [lo, hi] = std::minmax_element(begin, begin + per_state);
        double worst = 0.0;
        for (int64_t i = 0; i < per_state; ++i) {
            worst = std::max(worst, std::fabs((double)got.data()[l * per_state + i] - begin[i]));
        }
        EXPECT_LE(worst, tolerance * ((double)*hi - *lo)) << "hidden state " << l;
    }
}

TEST(Wav2Vec2, MatchesTransformersInEveryFormAndFile) {
    struct Case {
        const char* what;
        std::string form;
        std::string path;
    };
    const Case cases[] = {
        {"base, save_pretrained", "base", audio_fixture("wav2vec2_base/model.safetensors")},
        {"base, Wav2Vec2ForCTC", "base", audio_fixture("wav2vec2_base_ctc/model.safetensors")},
        {"base, weight_g / weight_v", "base", legacy_names_file()},
        {"large, save_pretrained", "large", audio_fixture("wav2vec2_large/model.safetensors")},
        {"large, Wav2Vec2ForCTC", "large", audio_fixture("wav2vec2_large_ctc/model.safetensors")},
    };
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    for (const Case& c : cases) {
        for (ggml_backend_t backend : {cpu.get(), rpc.get()}) {
            for (bool flash : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " on " + ggml_backend_name(backend) + (flash ? ", flash" : ""));
                LoadedEncoder enc(backend, c.path, reduced_sizes(c.form));
                enc.runner->set_flash_attention_enabled(flash);
                const Tensor<float> out = enc.runner->compute(kThreads, wave());
                // ggml's fused kernel (the RPC device's) rounds keys and values to F16.
                expect_hidden_states(out, reference().get(c.form + ".hidden"),
                                     flash && backend == rpc.get() ? 5e-4 : 1e-4);
            }
        }
    }
}

// Matrices and kernels held in F16 (the convolutions widen them to F32): the states move by the
// weights' rounding only.
TEST(Wav2Vec2, HalfPrecisionWeights) {
    ggml_backend_ptr cpu = cpu_backend();
    for (const std::string form : {"base", "large"}) {
        SCOPED_TRACE(form);
        LoadedEncoder enc(cpu.get(), audio_fixture("wav2vec2_" + form + "/model.safetensors"), reduced_sizes(form),
                          true);
        std::map<std::string, ggml_tensor*> tensors;
        enc.runner->get_param_tensors(tensors);
        EXPECT_EQ(tensors.at("wav2vec2.encoder.layers.0.feed_forward.intermediate_dense.weight")->type, GGML_TYPE_F16);
        EXPECT_EQ(tensors.at("wav2vec2.feature_extractor.conv_layers.1.conv.weight")->type, GGML_TYPE_F16);
        expect_hidden_states(enc.runner->compute(kThreads, wave()), reference().get(form + ".hidden"), 5e-3);
    }
}

// Both names of the positional convolution hold the same weights: the same bits out.
TEST(Wav2Vec2, PositionalConvolutionNamesGiveTheSameOutput) {
    ggml_backend_ptr cpu = cpu_backend();
    LoadedEncoder current(cpu.get(), audio_fixture("wav2vec2_base/model.safetensors"), reduced_sizes("base"));
    LoadedEncoder legacy(cpu.get(), legacy_names_file(), reduced_sizes("base"));
    EXPECT_TRUE(same_bits(current.runner->compute(kThreads, wave()), legacy.runner->compute(kThreads, wave())));
}

// The host step in double precision (the fixture's numpy float64 normalisation, to a float's
// rounding); a constant clip becomes zeros, and a near-silent one is scaled by 1 / sqrt(var + 1e-7).
TEST(Wav2Vec2, NormalisationInDoublePrecision) {
    const std::vector<float> got = tavrin::wav2vec2::normalize_waveform(wave());
    const std::vector<float> want = reference().get("wave.normalized").values;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 2e-7 * std::max(1.0f, std::fabs(want[i]))) << i;
    }
    EXPECT_EQ(tavrin::wav2vec2::normalize_waveform(std::vector<float>(1000, 0.3f)), std::vector<float>(1000, 0.0f));
    std::vector<float> quiet(1000);
    for (size_t i = 0; i < quiet.size(); ++i) {
        quiet[i] = i % 2 == 0 ? 1e-4f : -1e-4f;  // mean 0, variance 1e-8
    }
    const double scale = 1.0 / std::sqrt((double)1e-4f * (double)1e-4f + 1e-7);
    EXPECT_NEAR(tavrin::wav2vec2::normalize_waveform(quiet)[0], 1e-4f * scale, 1e-6);
}

// Frames per clip length, the states per preset depth, and clips refused before a graph is built.
TEST(Wav2Vec2, FramesStatesAndRefusedClips) {
    ggml_backend_ptr cpu = cpu_backend();
    LoadedEncoder enc(cpu.get(), audio_fixture("wav2vec2_base/model.safetensors"), reduced_sizes("base"));
    struct Case {
        int64_t samples;
        int64_t frames;
        bool refused;
    };
    for (const Case& c : {Case{16000, 49, false}, Case{400, 1, false}, Case{719, 1, false}, Case{720, 2, false},
                          Case{399, 0, true}, Case{0, 0, true}, Case{tavrin::wav2vec2::kMaxSamples + 1, 5999, true}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(tavrin::wav2vec2::frame_count(c.samples), c.frames);
        std::vector<float> clip((size_t)c.samples);
        for (size_t i = 0; i < clip.size(); ++i) {
            clip[i] = std::sin(0.01f * (float)i);
        }
        RunnerLogCapture log;
        const Tensor<float> out = enc.runner->compute(kThreads, clip);
        if (c.refused) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "wav2vec2: the clip has")) << log.dump();
        } else {
            EXPECT_EQ(out.shape(), (tavrin::Shape{32, c.frames, 3}));
        }
    }
    // A constant clip normalises to zeros: the encoder's output on a zero input.
    expect_hidden_states(enc.runner->compute(kThreads, std::vector<float>(4000, -0.25f)),
                         reference().get("constant.base.hidden"));
}

// A catalog of the names and shapes (F32) of an encoder of these sizes.
TensorStorageMap catalog_of(const Wav2Vec2Config& sizes) {
    ggml_backend_ptr cpu = cpu_backend();
    Wav2Vec2ModelRunner shape_only(cpu.get(), TensorStorageMap{}, kPrefix, nullptr, &sizes);
    std::map<std::string, ggml_tensor*> params;
    shape_only.get_param_tensors(params);
    TensorStorageMap catalog;
    for (const auto& [name, t] : params) {
        TensorStorage ts;
        ts.name = name;
        ts.type = GGML_TYPE_F32;
        ts.n_dims = std::max(ggml_n_dims(t), 1);
        for (int d = 0; d < 4; ++d) {
            ts.ne[d] = t->ne[d];
        }
        catalog.insert({name, ts});
    }
    return catalog;
}

// The width of "encoder.layer_norm.bias" picks the preset; the base and large depths give 13 and 25
// hidden states (reduced widths, random weights: only the structure is checked here).
TEST(Wav2Vec2, PresetsAndTheirDepths) {
    ggml_backend_ptr cpu = cpu_backend();
    for (const Wav2Vec2Config& preset : {Wav2Vec2Config::base(), Wav2Vec2Config::large()}) {
        SCOPED_TRACE(preset.embed_dim);
        const TensorStorageMap catalog = catalog_of(preset);
        Wav2Vec2ModelRunner detected(cpu.get(), catalog, kPrefix);
        EXPECT_TRUE(detected.valid()) << detected.error();
        const Wav2Vec2Config& c = detected.config();
        EXPECT_EQ(c.embed_dim, preset.embed_dim);
        EXPECT_EQ(c.num_heads, preset.embed_dim == 768 ? 12 : 16);
        EXPECT_EQ(c.num_layers, preset.embed_dim == 768 ? 12 : 24);
        EXPECT_EQ(c.feat_extract_norm, preset.embed_dim == 768 ? "group" : "layer");
        EXPECT_EQ(c.conv_bias, preset.embed_dim == 1024);
        EXPECT_EQ(c.do_stable_layer_norm, preset.embed_dim == 1024);

        Wav2Vec2Config reduced = preset;
        reduced.embed_dim = 32;
        reduced.conv_dim = 16;
        reduced.num_heads = 2;
        const TensorStorageMap small = catalog_of(reduced);
        auto manager = std::make_shared<tavrin::StaticResidencyManager>();
        Wav2Vec2ModelRunner runner(cpu.get(), small, kPrefix, manager, &reduced);
        ASSERT_TRUE(runner.valid()) << runner.error();
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : tensors) {
            all.push_back(t);
        }
        ASSERT_TRUE(manager->add_params(all, cpu.get()));
        uint32_t state = 12345;
        for (ggml_tensor* t : all) {
            std::vector<float> values((size_t)ggml_nelements(t));
            for (float& v : values) {
                state = state * 1664525u + 1013904223u;
                v = 0.5f + 0.1f * ((float)(state >> 8) / 16777216.0f - 0.5f);
            }
            ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
        }
        const Tensor<float> out = runner.compute(kThreads, std::vector<float>(400, 0.0f));
        EXPECT_EQ(out.shape(), (tavrin::Shape{32, 1, preset.num_layers + 1}));
    }
}

// Files the encoder cannot use are refused when the runner is made, naming the weight.
TEST(Wav2Vec2, RefusedFiles) {
    ggml_backend_ptr cpu = cpu_backend();
    te_test::ModelFiles files;
    ASSERT_TRUE(files.add(audio_fixture("wav2vec2_base/model.safetensors"), kPrefix, VERSION_WAN2_2_S2V));
    const std::string g = "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0";
    const std::string v = "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1";
    struct Case {
        const char* what;
        std::function<void(TensorStorageMap&)> edit;
        bool detect;  // sizes from the weights instead of the reduced record
        std::string message;
    };
    auto erase = [](const std::string& name) {
        return [name](TensorStorageMap& m) {
            TensorStorageMap kept;
            for (const auto& [key, ts] : m) {
                if (key != name) {
                    kept.insert({key, ts});
                }
            }
            m = std::move(kept);
        };
    };
    auto reshape = [](const std::string& name, int dim, int64_t extent) {
        return [=](TensorStorageMap& m) { m.find(name)->second.ne[dim] = extent; };
    };
    const Case cases[] = {
        {"no g", erase(g), false, "the positional convolution has no " + g},
        {"no v", erase(v), false, "the positional convolution has no " + v},
        {"g of another shape", reshape(g, 1, 2), false, g + " is [128, 2, 1] where the encoder 32 wide takes"},
        {"v of another shape", reshape(v, 1, 4), false, v + " is [128, 4, 32] where the encoder 32 wide takes"},
        {"no encoder", [](TensorStorageMap& m) { m = TensorStorageMap(); }, true,
         "no wav2vec2 encoder in the audio encoder files (wav2vec2.encoder.layer_norm.bias is missing)"},
        {"a width no preset has", [](TensorStorageMap&) {}, true,
         "wav2vec2.encoder.layer_norm.bias has 32 entries; the encoders served are 768 (base) and 1024 (large)"},
        {"a layer missing", erase("wav2vec2.encoder.layers.1.final_layer_norm.weight"), false,
         "the audio encoder files have no wav2vec2.encoder.layers.1.final_layer_norm.weight"},
        {"a misshaped projection", reshape("wav2vec2.feature_projection.projection.weight", 0, 16), false,
         "wav2vec2.feature_projection.projection.weight is [16, 32] where the encoder 32 wide takes [32, 32]"},
    };
    const Wav2Vec2Config sizes = reduced_sizes("base");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap catalog = files.catalog;
        c.edit(catalog);
        RunnerLogCapture log;
        Wav2Vec2ModelRunner runner(cpu.get(), catalog, kPrefix, nullptr, c.detect ? nullptr : &sizes);
        EXPECT_FALSE(runner.valid());
        EXPECT_NE(runner.error().find(c.message), std::string::npos) << runner.error();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(runner.compute(kThreads, wave()).empty());
    }
}

}  // namespace
