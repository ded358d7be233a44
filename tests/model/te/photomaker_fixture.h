// Shared by the PhotoMaker ID encoder tests: the size record of a fixture folder written by
// tools/fixtures/make_photomaker_fixtures.py, its closed-form ID images, and an encoder loaded from
// one of its .bin files.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "core/runner_test_util.h"
#include "encoder_test_util.h"
#include "model/te/photomaker_id_encoder.h"

namespace photomaker_test {

using namespace te_test;

// Turns a fixture folder into what the encoder tests run on. config_of takes the network sizes
// from config.json, and LoadedEncoder needs that same config, because the weights in the .bin file
// must fit the network it builds. id_pixels recomputes the input images from a formula, and
// range_of gives the spread by which the tests scale their tolerance. A size absent from
// config.json makes at() throw, so it cannot quietly keep its default.
inline tavrin::photomaker_id_encoder::IDEncoderConfig config_of(const std::string& dir) {
    const nlohmann::json j = read_json(dir + "/config.json");
    tavrin::photomaker_id_encoder::IDEncoderConfig c;
    c.vision.hidden_size = j.at("hidden_size");
    c.vision.intermediate_size = j.at("intermediate_size");
    c.vision.n_head = j.at("num_attention_heads");
    c.vision.n_layer = j.at("num_hidden_layers");
    c.vision.projection_dim = j.at("projection_dim");
    c.fusion_dim = j.at("fusion_dim");
    c.id_embedding_dim = j.at("id_embedding_dim");
    c.num_tokens = j.at("num_tokens");
    c.perceiver_depth = j.at("perceiver_depth");
    c.perceiver_dim_head = j.at("perceiver_dim_head");
    c.perceiver_ff_mult = j.at("perceiver_ff_mult");
    c.token_proj_ratio = j.at("token_proj_ratio");
    return c;
}

// The fixture script's images: F32 [224, 224, 3, n].
inline tavrin::Tensor<float> id_pixels(int64_t n) {
    tavrin::Tensor<float> t({224, 224, 3, n});
    size_t i = 0;
    for (int64_t img = 0; img < n; ++img) {
        for (int64_t c = 0; c < 3; ++c) {
            for (int64_t y = 0; y < 224; ++y) {
                for (int64_t x = 0; x < 224; ++x) {
                    // The image number changes both the frequency along x and the phase, so the
                    // images differ. At x = y = 0 of image 0, channel 0 is 0 and channel 1 is 1.5
                    // * sin(1.7), about 1.487.
                    const double v = std::sin(0.05 * (double)x * (double)(img + 1) + 0.031 * (double)y +
                                              1.7 * (double)c + 0.9 * (double)img) *
                                     1.5;
                    t.values()[i++] = (float)v;
                }
            }
        }
    }
    return t;
}

// An ID encoder of one version over the .bin file read under "pmid.", its weights loaded.
struct LoadedEncoder {
    LoadedEncoder(ggml_backend_t backend, const std::string& path, int version,
                  const tavrin::photomaker_id_encoder::IDEncoderConfig& config)
        : manager(std::make_shared<tavrin::StaticResidencyManager>()) {
        EXPECT_TRUE(files.add(path, "pmid.", VERSION_SDXL)) << path;
        runner = std::make_unique<PhotoMakerIDEncoder>(backend, files.catalog, PhotoMakerIDEncoder::kPrefix, version,
                                                       manager, config);
        // gtest's ASSERT macros cannot be used in a constructor, so construction goes on after a
        // failure and the test must check runner->valid() itself.
        EXPECT_TRUE(runner->valid()) << runner->error();
        if (runner->valid()) {
            std::map<std::string, ggml_tensor*> tensors;
            runner->get_param_tensors(tensors);
            place_and_load(*manager, backend, files, tensors);
        }
    }
    ModelFiles files;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::unique_ptr<PhotoMakerIDEncoder> runner;
};

// An empty vector gives minus infinity.
inline double range_of(const std::vector<float>& v) {
    double lo = INFINITY, hi = -INFINITY;
    for (float x : v) {
        lo = std::min(lo, (double)x);
        hi = std::max(hi, (double)x);
    }
    return hi - lo;
}

}  // namespace photomaker_test
