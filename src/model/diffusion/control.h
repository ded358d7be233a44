// ControlNet for the UNet families: a copy of the UNet encoder (time and label embeddings, input
// blocks, middle block) that reads a hint image at pixel resolution beside the noisy latent and
// returns one control tensor per skip connection of the UNet plus one for its middle block. The
// UNet adds them, scaled by the control strength, to its skips and middle output (unet.h).
//
// The hint goes through a small convolution stack ("input_hint_block", three stride-2 steps: the
// pixel grid becomes the latent grid); its output, the guided hint, depends on the hint image only,
// so the runner keeps it in its cache after the first compute and every later compute of the same
// sampling run skips the hint block. reset_controls() drops it (the engine calls it when sampling
// ends, so a new hint image is processed afresh).
//
// Weight names are the single-file ControlNet layout below the runner's prefix (the engine passes
// ""): "time_embed.0/2", "label_emb.0.0/2", "input_hint_block.<0..14>", "input_blocks.<i>.<j>",
// "zero_convs.<i>.0", "middle_block.<j>", "middle_block_out.0". Files with the "control_model."
// prefix and diffusers ControlNetModel folders reach these names through the name conversion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"
#include "model_version/model_version_traits.h"
#include "model_io/tensor_storage.h"

struct ControlNetConfig {
    TavrinVersion version = VERSION_SD1;
    int in_channels = 4;
    int hint_channels = 3;
    int num_res_blocks = 2;
    std::vector<int> attention_resolutions = {4, 2, 1};  // down-sampling factors with attention
    std::vector<int> channel_mult = {1, 2, 4, 4};        // per level; its length is the level count
    std::vector<int> transformer_depth = {1, 1, 1, 1};   // per level; the last one serves the middle
    int model_channels = 320;
    int time_embed_dim = 1280;
    int num_heads = 8;           // fixed head count, or -1
    int num_head_channels = -1;  // fixed head width, or -1 (then num_heads)
    int context_dim = 768;
    int adm_in_channels = 2816;
    bool use_linear_projection = false;  // the stored proj_out decides at init in any case
    bool has_label_emb = false;          // SDXL family and SVD
    bool middle_attention = true;        // "middle_block.1"
    // Output widths of the hint convolutions 0, 2, ..., 12 (14 gives model_channels).
    std::vector<int> hint_widths = {16, 16, 32, 32, 96, 96, 256};
    // Transformer blocks of attention layers whose stored depth differs from the level's.
    std::map<std::string, int> depths;

    // Controls one compute returns: the input convolution's, one per encoder block, the middle's.
    int control_count() const {
        const int levels = (int)channel_mult.size();
        return 1 + num_res_blocks * levels + (levels - 1) + 1;
    }
};

// The configuration of a version as published (SD 1.x defaults, SD 2.x, SDXL family, SVD).
ControlNetConfig control_net_preset(TavrinVersion version);

// The preset of a version with what the weights under `prefix` show (widths, levels, depths, hint
// stack, label embedding); heads cannot be seen in weights and stay the preset's. Logged at verbose
// level.
ControlNetConfig probe_control_net_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          TavrinVersion version);

// Why the weights under `prefix` cannot be a single-file ControlNet, or empty when the anchor
// weights are there. Names a diffusers-layout ControlNet the conversion left unconverted.
std::string check_control_net_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);

struct UNetConfig;
// Why the controls of a ControlNet of this configuration could not feed the skips of that UNet
// (another context width, other levels, another pooled width), or empty when they fit.
std::string control_net_unet_mismatch(const ControlNetConfig& control_net, const UNetConfig& unet);

class ControlNetBlock : public GGMLBlock {
public:
    explicit ControlNetBlock(const ControlNetConfig& config);

    // x [W, H, in_channels, N], hint [8W, 8H, hint_channels, 1 or N] (null when guided_hint is
    // given), guided_hint [W, H, model_channels, 1 or N] or null, timesteps [N], context
    // [context_dim, L, N or 1] or null, y [adm_in_channels, N or 1] or null. Returns the guided
    // hint, then the controls in output order. The runner has checked every shape.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                      ggml_tensor* guided_hint, ggml_tensor* timesteps, ggml_tensor* context,
                                      ggml_tensor* y);

    // [W, H, C] of each control for a latent of W x H, in output order.
    std::vector<std::vector<int64_t>> control_shapes(int64_t W, int64_t H) const;

    const ControlNetConfig& config() const { return config_; }

private:
    struct EncoderBlock {
        std::string res, attention, down, zero_conv;
    };
    std::shared_ptr<GGMLBlock> make_attention(int64_t ch, int depth) const;

    ControlNetConfig config_;
    std::vector<EncoderBlock> encoder_;
    std::vector<int64_t> control_channels_;
};

class ControlNet : public GGMLRunner {
public:
    ControlNet(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, TavrinVersion version,
               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a configuration record made by the caller (reduced networks, heads the weights cannot
    // tell).
    ControlNet(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const ControlNetConfig& config,
               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    ~ControlNet() override;

    std::string get_desc() override { return "control_net"; }
    // False when a stored weight cannot be used by this build (logged).
    bool init_ok() const { return init_ok_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    // x [W, H, in_channels, N], hint [8W, 8H, hint_channels, 1 or N], timesteps one per batch entry
    // (or one for all), context [context_dim, L, N or 1] (may be empty), y [adm_in_channels, N or
    // 1] (may be empty; ignored by a network without label embedding). The controls in output
    // order, each with four dimensions; no value when the inputs were refused or the compute
    // failed (logged).
    std::optional<std::vector<tavrin::Tensor<float>>> compute(int n_threads, const tavrin::Tensor<float>& x,
                                                              const tavrin::Tensor<float>& hint,
                                                              const tavrin::Tensor<float>& timesteps,
                                                              const tavrin::Tensor<float>& context,
                                                              const tavrin::Tensor<float>& y);

    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& hint,
                             const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                             const tavrin::Tensor<float>& y) const;

    // Forgets the cached guided hint and the last controls; the next compute runs the hint block.
    void reset_controls();

    bool guided_hint_cached() const { return guided_hint_cached_; }
    // Whether the latest graph ran the hint block (false when it read the cached guided hint).
    bool last_graph_ran_hint_block() const { return last_graph_ran_hint_block_; }
    const std::vector<tavrin::Tensor<float>>& controls() const { return controls_; }
    const ControlNetConfig& config() const { return control_net_.config(); }
    TavrinVersion version() const { return version_; }

private:
    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& hint,
                             const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                             const tavrin::Tensor<float>& y);

    TavrinVersion version_;
    ControlNetBlock control_net_;
    std::string prefix_;
    bool init_ok_ = false;
    std::vector<ggml_tensor*> graph_controls_;
    ggml_tensor* guided_hint_ = nullptr;
    std::vector<tavrin::Tensor<float>> controls_;
    bool guided_hint_cached_ = false;
    bool last_graph_ran_hint_block_ = false;
};
