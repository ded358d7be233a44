// MultiLoraAdapter: the run-time LoRA adapter. Layers that read a weight ask it, while their graph
// is built, for what the attached LoRAs contribute: LoRA and LoKr as a branch on the layer input
// (no full-size difference is formed), plain differences and LoHa added to the weight (or, for a
// linear layer that computed its own product, applied as an extra product with the input). The
// LoRAs act in list order; each is a LoraModel loaded with the module's tensors only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/weight_adapter.h"
#include "model/adapter/lora.h"

class MultiLoraAdapter : public WeightAdapter {
public:
    explicit MultiLoraAdapter(std::vector<std::shared_ptr<LoraModel>> models) : lora_models(std::move(models)) {}

    ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend* backend, ggml_tensor* weight,
                              const std::string& weight_name) override;
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string& prefix, ForwardParams params) override;
    ggml_tensor* add_to_linear_output(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x, ggml_tensor* w,
                                      ggml_tensor* out, const std::string& prefix, ForwardParams params) override;
    // 10240 nodes plus ten per LoRA tensor.
    size_t extra_graph_size() override;

    std::vector<std::shared_ptr<LoraModel>> lora_models;
};

// Which LoRA tensors a module loads at run time (the filter of LoraModel::init_params).
namespace tavrin::lora_filters {
bool text_encoders(const std::string& name);
bool diffusion_model(const std::string& name);
bool autoencoder(const std::string& name);
}  // namespace tavrin::lora_filters
