// AnimateDiff motion modules: after chosen blocks of an SD 1.x-style UNet, a temporal transformer
// lets every pixel attend across the frames of the batch (one video per call, its frames as the
// batch). The modules live under "motion_module." below the UNet's prefix, in the original
// layout ("down_blocks.<l>.motion_modules.<k>.temporal_transformer...."); the UNet builds
// AnimateDiffModel as its child "motion_module" and looks the modules up by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"

namespace tavrin::animatediff {

struct AnimateDiffConfig {
    int temporal_position_encoding_max_len = 32;  // rows of every position table
    int64_t num_attention_heads = 8;
    int norm_num_groups = 32;
    std::vector<int64_t> down_block_channels = {320, 640, 1280, 1280};  // by level
    std::vector<int64_t> up_block_channels = {1280, 1280, 640, 320};    // by level, deepest first
    int layers_per_down_block = 2;
    int layers_per_up_block = 3;
    bool has_mid_block = false;
    int64_t mid_block_channels = 1280;
};

// Self-attention over the frames, x [C, T, S] (S sequences of T tokens) -> [C, T, S]. The first T
// rows of "pos_encoder.pe" [C, max_len] are added to x first. A checkpoint in the diffusers layout
// keeps one table per transformer block: the second attention then reads the first one's.
class TemporalAttention : public GGMLBlock {
public:
    TemporalAttention(int64_t dim, int64_t n_heads, int max_len);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t dim, n_heads;
    int max_len;
    TemporalAttention* pe_owner = nullptr;  // whose table to read when this one has none

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Two temporal attentions ("attention_blocks.0/1", each after its LayerNorm "norms.0/1") and a
// GEGLU feed-forward ("ff" after "ff_norm"), each with a residual. x [C, T, S].
class TemporalTransformerBlock : public GGMLBlock {
public:
    TemporalTransformerBlock(int64_t dim, int64_t n_heads, int max_len);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

protected:
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) override;
};

// Group norm of every frame, tokens over the frames of each pixel, "proj_in", one block,
// "proj_out", plus the input. x [W, H, C, T] -> x's shape.
class TemporalTransformer : public GGMLBlock {
public:
    TemporalTransformer(int64_t channels, int64_t n_heads, int norm_groups, int max_len);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

class MotionModule : public GGMLBlock {
public:
    MotionModule(int64_t channels, int64_t n_heads, int norm_groups, int max_len);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames);
};

// The modules by name: down_blocks.<l>.motion_modules.<k>, up_blocks.<l>.motion_modules.<k>,
// mid_block.motion_modules.0. No forward of its own.
class AnimateDiffModel : public GGMLBlock {
public:
    explicit AnimateDiffModel(const AnimateDiffConfig& config);
    // The module of that name, or null when the model has none.
    MotionModule* module(const std::string& name);

    AnimateDiffConfig config;
};

}  // namespace tavrin::animatediff
