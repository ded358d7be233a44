// Conditioner: turns one prompt (with, for some families, reference images, media items and the
// image size) into the TavrinCondition a diffusion network reads. Every model version has one
// conditioner, built with its diffusion runner; the engine asks it for the positive, the negative
// and the image-guidance prompt of a generation (through its conditioning cache) and ends its
// runners' compute state when the generation is over.
//
// The setters forward to every text-encoder runner the conditioner owns; the defaults do nothing,
// which is right for a conditioner without runners.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/condition.h"
#include "core/tensor/tensor.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml.h"
#include "conditioning/reference_inputs.h"

struct ggml_backend;
class WeightAdapter;
class FrozenCLIPEmbedderWithCustomWords;  // clip_conditioner.h
struct LLMConditioningCapture;

// One conditioning request.
struct ConditionerParams {
    std::string text;  // the prompt, weighted prompt syntax
    int clip_skip = -1;
    int width = -1;
    int height = -1;
    // CLIP-style conditioners zero every hidden state; T5 zeroes the padded positions.
    bool zero_out_masked = false;
    const std::vector<tavrin::Tensor<float>>* ref_images = nullptr;    // for vision-language encoders
    const std::vector<tavrin::ReferenceMedia>* media_items = nullptr;  // MiniMax-H3 media
    RefImageParams ref_image_params;
    // Optional capture record of the LLM conditioners; the conditioning cache is bypassed when set.
    LLMConditioningCapture* capture = nullptr;
};

class Conditioner {
public:
    virtual ~Conditioner() = default;

    // The condition of one request; the empty condition on failure (never throws on bad prompts).
    virtual TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) = 0;
    // The negative prompt under the conditioner's own negative template (the rows whose negative
    // condition is the family template's). Not overridden: the empty condition.
    virtual TavrinCondition encode_negative_template(const std::string& prompt) {
        (void)prompt;
        return {};
    }
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {}
    virtual void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) {}
    virtual void set_max_graph_vram_bytes(uint64_t bytes) {}
    virtual void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) {}
    virtual void set_graph_cut_layer_split_enabled(bool enabled) {}
    virtual void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) {}
    virtual void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {}
    virtual void set_flash_attention_enabled(bool enabled) {}
    virtual bool get_llm_dims(int64_t* layers, int64_t* hidden) { return false; }
    virtual void set_scale_overrides(float linear_scale, float attn_scale) {}
    // The precision of the runners' linear layers on the own CPU product (GGMLRunner::set_cpu_product).
    virtual void set_cpu_product(tavrin_cpu_product product) {}
    virtual void set_weight_adapter(std::shared_ptr<WeightAdapter> adapter) {}
    virtual void runner_end() {}
    // The CLIP prompt encoder with custom words (what PhotoMaker extends) that this conditioner is,
    // or null. Not overridden: null.
    virtual FrozenCLIPEmbedderWithCustomWords* custom_words_encoder() { return nullptr; }
};
