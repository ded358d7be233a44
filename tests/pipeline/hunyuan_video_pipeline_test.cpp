// Hunyuan Video's tiny transformer for its row in video_row_pipeline_test.cpp (two heads of 128, 2
// double blocks, 65 input and 32 output channels, patch 1 x 1 x 1, the condition-type table and the
// second-timestep embedder): random weights written from its own parameter list under the
// random-weight scale rules.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/random_weights.h"
#include "model/diffusion/hunyuan.h"
#include "video_row_pipeline.h"

namespace {

// A manifest of the tiny transformer's own parameters.
nlohmann::json transformer_manifest() {
    tavrin::hunyuan::HunyuanVideoConfig p;
    p.hidden_size = 256;
    p.num_heads = 2;
    p.depth = 2;
    p.context_in_dim = 32;
    p.patch_size = {1, 1, 1};
    p.use_cond_type_embedding = true;
    p.use_time_r = true;
    ggml_backend_ptr cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    tavrin::hunyuan::HunyuanVideoRunner runner(cpu.get(), TensorStorageMap{}, "model.diffusion_model", p);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "model.diffusion_model");
    nlohmann::json tensors = nlohmann::json::array();
    for (const auto& [name, t] : params) {
        const int dims = std::max(ggml_n_dims(t), 1);
        std::vector<int64_t> shape(t->ne, t->ne + dims);
        std::reverse(shape.begin(), shape.end());  // torch order
        int64_t fan_in = 1;
        for (int d = 0; d < dims - 1; ++d) {
            fan_in *= t->ne[d];
        }
        const bool bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
        const float a = dims >= 2 ? std::sqrt(3.0f / (float)fan_in) : bias ? 0.05f : 0.1f;
        tensors.push_back(
            {{"name", name}, {"dtype", "F32"}, {"shape", shape}, {"a", a}, {"c", dims >= 2 || bias ? 0.0 : 1.0}});
    }
    return {{"format", "tavrin-random-weights-1"}, {"seed", 6231}, {"tensors", tensors}};
}

}  // namespace

void video_row_pipeline::write_hunyuan_video_transformer(const std::string& path) {
    test::write_manifest_model(transformer_manifest(), path);
}
