// The UNet families: SD 1.x, SD 2.x, SDXL and their inpaint, instruct, tiny and distilled
// variants, SVD (video), and SD 1.x-style UNets carrying AnimateDiff motion modules.
//
// UNetModelRunner derives the network's configuration from the model version (presets) and from
// the stored weights (which override the presets wherever they show a value), builds the network
// UnetModelBlock, and evaluates it once per call: timestep and label embeddings, a down path of
// residual and attention blocks with skip connections, a middle block, an up path consuming the
// skips (plus optional ControlNet residuals), and the output head. Inputs that the network cannot
// serve are refused with an error before any graph is built.
//
// Weight names are the single-file layout below the runner's prefix ("model.diffusion_model"):
// "time_embed.0", "label_emb.0.0", "input_blocks.<i>.<j>", "middle_block.<j>",
// "output_blocks.<o>.<j>", "out.0/2", "motion_module.".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/animatediff.h"
#include "model/diffusion/model.h"
#include "model/diffusion/unet_transformer.h"
#include "model_version/model_version_traits.h"

struct UNetConfig {
    TavrinVersion version = VERSION_SD1;
    int in_channels = 4;                                 // latent plus concatenated channels
    int out_channels = 4;                                //
    int num_res_blocks = 2;                              // per level on the way down (one more on the way up)
    std::vector<int> attention_resolutions = {4, 2, 1};  // down-sampling factors with attention
    std::vector<int> channel_mult = {1, 2, 4, 4};        // per level; its length is the level count
    std::vector<int> transformer_depth = {1, 1, 1, 1};   // per level; the last one serves the middle
    int time_embed_dim = 1280;
    int num_heads = 8;           // fixed head count, or -1
    int num_head_channels = -1;  // fixed head width, or -1 (then num_heads)
    int context_dim = 768;
    bool use_linear_projection = false;
    bool tiny_unet = false;  // one residual block per level, no middle block, shifted indices
    int model_channels = 320;
    int adm_in_channels = 2816;
    bool has_motion_module = false;
    bool motion_module_mid_block = false;

    // Read from the weights where present (the presets above cannot say them):
    bool has_label_emb = false;         // "label_emb.0.0" (SDXL, SVD): y is added to the embedding
    bool middle_attention = true;       // "middle_block.1" exists (not in SDXL Vega / SSD1B)
    std::map<std::string, int> depths;  // transformer blocks of each attention layer, "input_blocks.4.1" -> 2
    int motion_max_len = 32;            // rows of the motion modules' position tables
    int64_t motion_heads = 8;           // heads of the motion modules' attentions

    // Down-sampling steps between the input and the deepest level.
    int downsamplings() const { return (int)channel_mult.size() - 1; }
    bool is_video() const { return version_traits(version).network == NetworkKind::video_unet; }
};

// The configuration of the network stored under `prefix` (empty: bare names) for a version; logs
// it once at verbose level.
UNetConfig probe_unet_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             TavrinVersion version);

class UnetModelBlock : public GGMLBlock {
public:
    explicit UnetModelBlock(const UNetConfig& config);

    // x [W, H, C, N], timesteps [N or 1], context [context_dim, L, N or 1], c_concat [W, H, Cc, N or
    // 1] or null, y [adm_in_channels, N or 1] or null; controls empty or one per skip plus the
    // middle's. Returns [W, H, out_channels, N]. The runner has checked every shape.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, int num_video_frames,
                         const std::vector<ggml_tensor*>& controls, float control_strength);

    // The shapes [W, H, C] of the skip connections for a latent of W x H, in the order the
    // controls follow (the first is the input convolution's), then the middle block's.
    std::vector<std::vector<int64_t>> control_shapes(int64_t W, int64_t H) const;

    const UNetConfig& config() const { return config_; }
    // Whether any cross-attention carries IP-Adapter projections, and their input width.
    int64_t ip_adapter_width();

private:
    ggml_tensor* run_res_block(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x, ggml_tensor* emb,
                               int num_video_frames);
    ggml_tensor* run_attention_block(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x,
                                     ggml_tensor* context, int num_video_frames);
    ggml_tensor* run_motion(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x, int num_video_frames);
    std::shared_ptr<GGMLBlock> make_res_block(int64_t in, int64_t out) const;
    std::shared_ptr<GGMLBlock> make_attention(int64_t ch, int depth) const;
    int attention_depth(const std::string& name, int preset) const;

    UNetConfig config_;
    // Block names in construction order, used by the forward; empty names are absent blocks.
    struct InputBlock {
        int index = 0;  // "input_blocks.<index>"
        std::string res, attention, down, motion;
    };
    struct OutputBlock {
        int index = 0;  // the block the graph-cut mark names (the up-sampler's when there is one)
        std::string res, attention, up, motion;
    };
    std::vector<InputBlock> input_blocks_;
    std::vector<int64_t> skip_channels_;
    std::vector<OutputBlock> output_blocks_;
};

// The UNet's per-call record: plain non-owning pointers and scalars.
struct UNetExtra {
    int num_video_frames = -1;                                     // frames per video in the batch; -1: the batch size
    const std::vector<tavrin::Tensor<float>>* controls = nullptr;  // ControlNet residuals
    float control_strength = 0.0f;
    const tavrin::Tensor<float>* ip_adapter_tokens = nullptr;
    float ip_adapter_strength = 1.0f;
};
// Fills the record above from the request's inputs of one pass (the runner's prepare_call);
// returns why the pass cannot run, or empty.
std::string fill_unet_call(const DiffusionCallInputs& inputs, DiffusionParams& params);

class UNetModelRunner : public DiffusionModelRunner {
public:
    UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a configuration record made by the caller (reduced networks, heads the weights cannot
    // tell).
    UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const UNetConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "unet"; }
    // False when a weight of the catalog cannot be used by this build (logged).
    bool init_ok() const { return init_ok_; }

    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_unet_call(inputs, params);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                  const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                                  const tavrin::Tensor<float>& y, int num_video_frames,
                                  const std::vector<tavrin::Tensor<float>>& controls, float control_strength,
                                  const tavrin::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength);

    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                             const tavrin::Tensor<float>& y, int num_video_frames,
                             const std::vector<tavrin::Tensor<float>>& controls,
                             const tavrin::Tensor<float>& ip_adapter_tokens);

    // The input width of the IP-Adapter projections (to_k_ip) of the cross-attentions, 0 when the
    // weights carry none.
    int64_t ip_adapter_width() override { return unet.ip_adapter_width(); }
    std::string control_net_mismatch(const ControlNetConfig& control_net) const override;

    const UNetConfig config;

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& c_concat,
                             const tavrin::Tensor<float>& y, int num_video_frames,
                             const std::vector<tavrin::Tensor<float>>& controls, float control_strength,
                             const tavrin::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength);

    UnetModelBlock unet;
    bool init_ok_ = false;
};
