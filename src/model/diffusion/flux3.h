// The Flux.3 image transformer. Three token segments (the noisy image, the tokens of every
// reference latent, the text features) are embedded and run through "mode" blocks of their own,
// each segment attending only to itself; the joined sequence then runs through shared single
// blocks in which every segment keeps its own modulation set. All blocks are one kind: parallel
// attention plus a SwiGLU MLP from the same modulated input, gated once. The image segment is
// modulated from the denoising timestep, the other two from timestep 0; a flow-map (step-distilled)
// model adds the embedding of the timestep the step jumps to. Rotary positions use four axes of 32:
// (0, row / 2, column / 2, 0) for the image, the same with −g on the last axis for reference g, and
// (0, 0, 0, i) for text token i. A step is one graph (no segment marks).
//
// probe_flux3_config reads the configuration from the original single-file names
// ("txt_mode_blocks.0.q_proj.weight", "emb_in.image.weight", ...); Flux3Runner refuses checkpoints
// and requests it cannot serve with a message, never a fatal assertion, and stays usable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

struct Flux3Extra {
    const tavrin::Tensor<float>* target_timestep = nullptr;  // flow-map models: the timestep the step jumps to
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_flux3_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

namespace tavrin::flux3 {

inline constexpr int64_t kHeadDim = 128;
// The most reference images one call takes.
inline constexpr size_t kMaxReferences = 10;
// The channels of the autoencoder's latents (FLUX.2-style, 128).
inline constexpr int64_t kLatentChannels = 128;

struct Flux3Config {
    int64_t hidden_size = 3072;
    int64_t context_dim = 20480;
    int64_t in_channels = 128;
    int64_t mlp_hidden_dim = 9216;
    int32_t num_heads = 24;
    int32_t depth = 5;
    int32_t single_depth = 28;
    bool flow_map = false;
};

// The configuration stored under `prefix` (no trailing dot); logs its summary at verbose level when
// the text projection is stored. When the weights describe no network this build makes (a
// diffusers-layout folder, a block index at or above tavrin::flux::kMaxBlocks), `error` (when given)
// receives the reason naming the weight; otherwise it is cleared.
Flux3Config probe_flux3_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                               std::string* error = nullptr);

// Why a record cannot build a network, or empty: widths, heads of 128, block counts, latent channels.
std::string check_flux3_config(const Flux3Config& config);

// Appends the rows and the circular region of one W x H grid of tokens (row by row) with axis 3
// set to `t`: (0, r / 2, c / 2, t).
void add_image_positions(RopeEmbedding& record, int64_t W, int64_t H, float t);

// Parallel attention + SwiGLU block with one modulation set per segment.
class Block : public GGMLBlock {
public:
    Block(int64_t hidden_size, int64_t mlp_hidden_dim, int32_t num_heads);
    // x [hidden, L, 1] made of consecutive segments of `segment_lengths` (sum L), one modulation set
    // per segment, pe [2, 2, 64, L] -> [hidden, L, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                         const std::vector<tavrin::flux::ModulationOut>& mods,
                         const std::vector<int64_t>& segment_lengths);
    ggml_tensor* apply_linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x);

    int32_t num_heads;
};

class Model : public GGMLBlock {
public:
    explicit Model(const Flux3Config& config);

    // x [W, H, C, 1], text [context_dim, L_txt, 1], ref_tokens [C, L_ref, 1] or null, timesteps,
    // zero_timestep and target_timestep (flow map; else null) [1], pe over image, reference and
    // text tokens in that order -> [W, H, C, 1]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* text, ggml_tensor* ref_tokens,
                         ggml_tensor* timesteps, ggml_tensor* zero_timestep, ggml_tensor* target_timestep,
                         ggml_tensor* pe);

    const Flux3Config config;
};

class Flux3Runner : public tavrin::NetworkRunner<Flux3Config, Model> {
public:
    Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests, benchmarks); checked as a probed
    // one is.
    Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const Flux3Config& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "flux3"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_flux3_call(inputs, params);
    }

    // refs are used as given (the caller applies ref_latents_enabled); target may be empty for a
    // model that is not a flow map.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const std::vector<tavrin::Tensor<float>>& refs,
                                  const tavrin::Tensor<float>& target_timestep);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const std::vector<tavrin::Tensor<float>>& refs,
                             const tavrin::Tensor<float>& target_timestep) const;

    // Host inputs of the latest graph (tests read them).
    const tavrin::rope::Ids& position_ids() const { return ids_; }
    const std::vector<float>& rotary_table() const { return rope_table_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const std::vector<tavrin::Tensor<float>>& refs,
                             const tavrin::Tensor<float>& target_timestep);

    tavrin::rope::Ids ids_;
    std::vector<float> rope_table_;
    tavrin::Tensor<float> zero_timestep_;
};

}  // namespace tavrin::flux3
