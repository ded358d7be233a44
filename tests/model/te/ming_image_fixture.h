// The reduced Ming-Image text encoder of tools/fixtures/make_ming_image_fixtures.py: its files read
// as the engine reads them, its record, and a runner over them with the weights loaded.
#pragma once

#include <memory>
#include <string>

#include "core/graph/static_residency_manager.h"
#include "encoder_test_util.h"
#include "model/te/ming_image_te.h"

namespace ming_test {

inline constexpr const char* kPrefix = "text_encoders.llm";

inline te_test::ModelFiles te_files() {
    te_test::ModelFiles files;
    EXPECT_TRUE(files.add(te_test::fixture_path("ming_image/te.safetensors"), "text_encoders.", VERSION_MING_IMAGE));
    return files;
}

// The fixture's sizes; what the weights show comes from the probes of the two stacks.
inline tavrin::ming_image_te::MingImageTEConfig te_params(const TensorStorageMap& catalog) {
    tavrin::ming_image_te::MingImageTEConfig p;
    bool vision = false;
    p.backbone = tavrin::llm::probe_llm_config(catalog, std::string(kPrefix) + ".backbone.",
                                               tavrin::llm::LLMArch::BAILING_MOE, vision);
    p.backbone.num_heads = 2;
    p.backbone.num_kv_heads = 1;
    p.connector = tavrin::llm::probe_llm_config(catalog, std::string(kPrefix) + ".connector.",
                                                tavrin::llm::LLMArch::QWEN2, vision);
    p.connector.hidden_size = 32;
    p.connector.head_dim = 16;
    p.connector.num_heads = 2;
    p.connector.num_kv_heads = 1;
    p.caption_dim = 48;
    p.diffusion_dim = 64;
    p.direct_layer_a = 1;
    p.direct_layer_b = 2;
    p.query_id = 61;
    p.query_start_id = 62;
    p.query_end_id = 63;
    return p;
}

struct LoadedTE {
    explicit LoadedTE(ggml_backend_t backend)
        : files(te_files()),
          manager(std::make_shared<tavrin::StaticResidencyManager>()),
          runner(std::make_shared<tavrin::ming_image_te::MingImageTextRunner>(backend, files.catalog, kPrefix,
                                                                              te_params(files.catalog), manager)) {
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        te_test::place_and_load(*manager, backend, files, tensors);
    }
    te_test::ModelFiles files;
    std::shared_ptr<tavrin::StaticResidencyManager> manager;
    std::shared_ptr<tavrin::ming_image_te::MingImageTextRunner> runner;
};

}  // namespace ming_test
