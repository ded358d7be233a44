// HiDream-O1: a Qwen3-VL language model that denoises images in pixel space. One token sequence
// per step: the chat text (with the vision tower's embeddings spliced in at the reference images'
// "<|image_pad|>" tokens), a timestep embedding in place of the last text token "<|tms_token|>",
// then the 32 x 32 pixel patches of the noisy image and of the pixel copies of the reference
// images through a bottleneck projection. The text attends causally, the timestep and image
// tokens attend to the whole sequence. The generated image's output tokens become x_hat, and the
// network returns the flow velocity (x - x_hat) / max(1 - t, 1e-6), t = 1 - sigma.
//
// Everything computed once per prompt (layout, positions, token types, vision embeddings, the
// pixel copies) comes from the family's conditioner (hidream_o1_conditioner.h).
//
// Weights below the runner prefix (the engine's is "model"): "language_model.*" (the Qwen3-VL text
// stack: embed_tokens, layers.<i>, norm), "t_embedder1.mlp.{0,2}", "x_embedder.proj{1,2}",
// "final_layer2.linear". The sizes are fixed (hidream_o1_params); reduced records serve tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"
#include "model/te/llm.h"

struct HiDreamO1Extra {
    const tavrin::Tensor<int>* input_ids = nullptr;    // chat text ids [T]; required
    const tavrin::Tensor<int>* input_pos = nullptr;    // four position planes [4 N]; required
    const tavrin::Tensor<int>* token_types = nullptr;  // 0 causal text, >= 1 timestep and image tokens [N]; required
    // 1 on the image tokens [N]; the condition carries it in its aux_ids member. Null: the image
    // starts after the text.
    const tavrin::Tensor<int>* image_token_mask = nullptr;
    // (first image-pad index, vision-tower embedding [hidden, pads]) per reference; may be null.
    const std::vector<std::pair<int, tavrin::Tensor<float>>>* image_embeds = nullptr;
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_hidream_o1_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::hidream_o1 {

struct HiDreamO1Config {
    tavrin::llm::LLMConfig llm;
    int patch_size = 32;  // edge of one pixel patch; also the vision tower's merged-token edge
};

// The published configuration: the Qwen3-VL 8B text stack (36 x 4096) and its 27-block tower.
HiDreamO1Config hidream_o1_params();

// Why the record cannot build a network (or empty): the pixel patch must be the vision tower's
// merged-token edge, the widths positive.
std::string check_hidream_o1_config(const HiDreamO1Config& params);

inline constexpr int kTimestepFrequencies = 256;
// Largest sequence a step takes: the mask is N x N floats.
inline constexpr int64_t kMaxSequenceTokens = 16384;

// "mlp.2"(SiLU("mlp.0"(sinusoid of 1000 t))).
class TimestepEmbedder : public GGMLBlock {
public:
    explicit TimestepEmbedder(int64_t hidden);
    // t F32 [1] -> [hidden, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// "proj2"("proj1"(x)), no activation between them.
class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t in, int64_t bottleneck, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "linear" alone.
class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class HiDreamO1Model : public GGMLBlock {
public:
    explicit HiDreamO1Model(const HiDreamO1Config& params);

    tavrin::llm::TextModel& language_model();
    TimestepEmbedder& t_embedder();
    BottleneckPatchEmbed& x_embedder();
    FinalLayer& final_layer();

    HiDreamO1Config params;
};

// Start of the generated image's tokens: the first nonzero entry of the image-token mask (N when
// there is none), T for an empty mask.
int64_t generated_image_start(const tavrin::Tensor<int>& image_token_mask, int64_t text_tokens);
// The additive mask [N keys, N queries] (key fastest): a query of type <= 0 sees only the keys up
// to itself, the others see every key.
void build_hidream_o1_mask(const tavrin::Tensor<int>& token_types, std::vector<float>& mask);

class HiDreamO1Runner : public tavrin::NetworkRunner<HiDreamO1Config, HiDreamO1Model> {
public:
    using Embeds = std::vector<std::pair<int, tavrin::Tensor<float>>>;

    // The published sizes; every stored weight under prefix is checked against them.
    HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // A record made by the caller (reduced networks, benchmarks); stored weights are checked when
    // the catalog holds any under prefix.
    HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const HiDreamO1Config& params, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "hidream_o1"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_hidream_o1_call(inputs, params);
    }
    // The conditioner lays the image out in whole 32-pixel tokens.
    std::string latent_size_problem(int64_t width, int64_t height) const override;

    // x [W, H, 3, 1] in [-1, 1]; timesteps [1] = 1 - sigma; the condition's members. Empty after an
    // error line.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<int>& input_pos,
                                  const tavrin::Tensor<int>& token_types, const tavrin::Tensor<int>& image_token_mask,
                                  const Embeds& image_embeds, const std::vector<tavrin::Tensor<float>>& ref_images);
    // Why the inputs do not make one sequence of the network, or empty.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<int>& input_pos,
                             const tavrin::Tensor<int>& token_types, const tavrin::Tensor<int>& image_token_mask,
                             const Embeds& image_embeds, const std::vector<tavrin::Tensor<float>>& ref_images) const;

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<int>& input_pos,
                             const tavrin::Tensor<int>& token_types, const tavrin::Tensor<int>& image_token_mask,
                             const Embeds& image_embeds, const std::vector<tavrin::Tensor<float>>& ref_images);

    std::vector<float> attention_mask;  // backs the mask input of the last graph built
};

}  // namespace tavrin::hidream_o1
