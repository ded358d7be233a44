// The Mage Flow network (family "mage_flow"): the Qwen-Image dual-stream transformer at a smaller
// fixed configuration (no patching, 128 latent channels in and out, width 3072 in 24 heads of 128,
// a 2560-wide text condition, no addition embedding) with two differences of its own:
//
//  - the timestep embedding's sinusoidal projection is computed on the host in bfloat16, as the
//    published model was trained: the 128 frequencies rounded once, t / 1000 rounded, the angle
//    (t/1000 * f) * 1000, its cosine and sine rounded (cosines first), so the graph holds only the
//    two linear layers. Neighbouring timesteps whose t / 1000 rounds alike share a projection.
//  - position ids: every text token is (0, 0, 0); the image's rows and columns run from -ceil(H/2)
//    and -ceil(W/2); reference r is numbered r on the first axis and centred on its own grid.
//
// The block count is the highest stored "transformer_blocks.<i>" + 1 (12 in the published files),
// so a smaller checkpoint loads; a file without blocks, or with an index of 1024 or more, is
// refused naming the weight. Weight names are the Qwen-Image ones under "model.diffusion_model".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/qwen_image.h"

namespace tavrin::mage_flow {

// The published configuration (the block count is read from the weights).
tavrin::qwen::QwenImageConfig mage_flow_params();

class MageFlowTimestepProjEmbeddings : public tavrin::qwen::QwenTimestepProjEmbeddings {
public:
    static constexpr int TIMESTEP_DIM = 256;

    explicit MageFlowTimestepProjEmbeddings(int64_t embedding_dim);

    // Fills timesteps_proj with the projection of every timestep (0..1000 scale).
    void set_timesteps(const tavrin::Tensor<float>& timesteps);
    // The host projection as a graph input through "timestep_embedder" -> [E, n]; the values of
    // `timesteps` are not read, only its count (which must match the projection).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond) override;

    std::vector<float> freqs;           // 128, bfloat16 values
    std::vector<float> timesteps_proj;  // 256 per timestep: 128 cosines, 128 sines
};

// The ids of an H x W latent grid numbered `index` on the first axis: (index, i - ceil(H/2),
// k - ceil(W/2)) for rows i (outer) and columns k; the region is appended to `layout` when given.
tavrin::rope::Ids gen_mage_flow_img_ids(tavrin::rope::Positions* layout, int64_t H, int64_t W, int index);

// The ids of one call: Lt text tokens at (0, 0, 0), the image (index 0), then the references
// (index 1, 2, ...), each [W, H] given as {H, W}.
tavrin::rope::Ids mage_flow_position_ids(int64_t context_len, int64_t H, int64_t W,
                                         const std::vector<std::pair<int64_t, int64_t>>& refs,
                                         tavrin::rope::Positions* layout = nullptr);

class MageFlowRunner : public tavrin::NetworkRunner<tavrin::qwen::QwenImageConfig, tavrin::qwen::QwenImageModel> {
public:
    MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr);
    // With reduced widths (tests, benchmarks); the block count still comes from the stored names
    // unless the catalog stores nothing under the prefix (then params.num_layers is used).
    MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   const tavrin::qwen::QwenImageConfig& params,
                   std::shared_ptr<DeviceResidencyManager> weight_manager = nullptr);

    std::string get_desc() override { return "mage_flow"; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // x [W, H, 128, 1]; timesteps [1] (0..1000); context [joint_attention_dim, Lt, 1]; references
    // [W_r, H_r, 128, 1]. An empty tensor (after an error line) when check_inputs refuses.
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context,
                                  const std::vector<tavrin::Tensor<float>>& ref_latents);
    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents) const;

    const tavrin::qwen::QwenImageConfig& params() const { return config; }
    // The host data of the latest graph (tests).
    const tavrin::rope::Ids& last_position_ids() const { return ids_; }
    const MageFlowTimestepProjEmbeddings& time_embedding() const { return *time_embed_; }

private:
    // `config` with the block count of the stored names; a record the caller made (`published`
    // false) keeps its own when nothing is stored under the prefix.
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                        tavrin::qwen::QwenImageConfig config, bool published);
    MageFlowRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   const Probed& probed, std::shared_ptr<DeviceResidencyManager> weight_manager);
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& ref_latents);

    std::shared_ptr<MageFlowTimestepProjEmbeddings> time_embed_;
    tavrin::rope::Ids ids_;
    std::vector<float> pe_vec_;
};

}  // namespace tavrin::mage_flow
