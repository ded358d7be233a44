/*
 * Builds a temporal self-attention network as a ggml graph and keeps its modules under string
 * names. A feature map [W, H, C, T] enters a MotionModule, is regrouped into W x H sequences of T
 * frame tokens, passes two attentions and a feed-forward, and returns in its old layout with the
 * input added. The one state shared between layers is the position table: the block's init_params
 * decides whether the second attention reads the first one's, and that choice must stand before
 * the attentions create their own parameters.
 */
#include "model/diffusion/animatediff.h"

#include <memory>

#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace tavrin::animatediff {

namespace {

using tavrin::graph_prelude::as;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TemporalAttention

TemporalAttention::TemporalAttention(int64_t dim, int64_t n_heads, int max_len)
    : dim(dim), n_heads(n_heads), max_len(max_len) {
    blocks["to_q"] = std::make_shared<Linear>(dim, dim, false);
    blocks["to_k"] = std::make_shared<Linear>(dim, dim, false);
    blocks["to_v"] = std::make_shared<Linear>(dim, dim, false);
    blocks["to_out.0"] = std::make_shared<Linear>(dim, dim, true);
}

void TemporalAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    const std::string& prefix) {
    // A borrowing attention creates no tensor, so its own params hold no table and forward has to
    // go through pe_owner. The owner is a sibling in the same block's map, which keeps it alive.
    if (pe_owner != nullptr) {
        return;
    }
    // F32 [C, max_len, 1]
    params["pos_encoder.pe"] = ggml_new_tensor_3d(
        ctx, loadable_type(tensor_storage_map, prefix + "pos_encoder.pe", GGML_TYPE_F32), dim, max_len, 1);
}

ggml_tensor* TemporalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t T = x->ne[1];
    ggml_tensor* pe = (pe_owner != nullptr ? pe_owner : this)->params["pos_encoder.pe"];
    // The table has max_len rows and a clip may be shorter: with 32 rows and T = 16 the view
    // covers rows 0 to 15. T must not exceed max_len, as the view would then reach past the table.
    if (T != pe->ne[1]) {
        pe = ggml_view_3d(c, pe, pe->ne[0], T, 1, pe->nb[1], pe->nb[2], 0);
    }
    // pe has a third extent of 1, so the same T rows are broadcast over all S sequences. ggml_add
    // repeats its second operand only, hence x comes first.
    x = ggml_add(c, x, pe);
    ggml_tensor* q = as<Linear>(blocks["to_q"])->forward(ctx, x);
    ggml_tensor* k = as<Linear>(blocks["to_k"])->forward(ctx, x);
    ggml_tensor* v = as<Linear>(blocks["to_v"])->forward(ctx, x);
    // The null mask lets a frame attend to later frames as well as earlier ones.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, n_heads, nullptr, false, false);
    return as<Linear>(blocks["to_out.0"])->forward(ctx, a);
}

// ---------------------------------------------------------------------------------------------
// TemporalTransformerBlock

TemporalTransformerBlock::TemporalTransformerBlock(int64_t dim, int64_t n_heads, int max_len) {
    blocks["attention_blocks.0"] = std::make_shared<TemporalAttention>(dim, n_heads, max_len);
    blocks["attention_blocks.1"] = std::make_shared<TemporalAttention>(dim, n_heads, max_len);
    blocks["norms.0"] = std::make_shared<LayerNorm>(dim);
    blocks["norms.1"] = std::make_shared<LayerNorm>(dim);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(dim);
}

void TemporalTransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                           const std::string& prefix) {
    (void)ctx;
    // Runs before the children are initialised, so the second attention knows whether it has a
    // table of its own.
    auto* second = as<TemporalAttention>(blocks["attention_blocks.1"]);
    const bool own = tensor_storage_map.find(prefix + "attention_blocks.1.pos_encoder.pe") != tensor_storage_map.end();
    const bool first =
        tensor_storage_map.find(prefix + "attention_blocks.0.pos_encoder.pe") != tensor_storage_map.end();
    // Three cases: a table of its own gives null; only the first table stored gives the borrowed
    // pointer; neither stored gives null again, so both attentions create a table. The pointer is
    // assigned on every call, so an earlier choice does not linger.
    second->pe_owner = !own && first ? as<TemporalAttention>(blocks["attention_blocks.0"]) : nullptr;
}

ggml_tensor* TemporalTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    for (int i = 0; i < 2; ++i) {
        const std::string idx = std::to_string(i);
        ggml_tensor* n = as<LayerNorm>(blocks["norms." + idx])->forward(ctx, x);
        // x is replaced inside the loop, so the second attention and the feed-forward work on the
        // sum so far, not on the block's input.
        x = ggml_add(c, as<TemporalAttention>(blocks["attention_blocks." + idx])->forward(ctx, n), x);
    }
    ggml_tensor* n = as<LayerNorm>(blocks["ff_norm"])->forward(ctx, x);
    return ggml_add(c, as<FeedForward>(blocks["ff"])->forward(ctx, n), x);
}

// ---------------------------------------------------------------------------------------------
// TemporalTransformer, MotionModule

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t n_heads, int norm_groups, int max_len) {
    blocks["norm"] = std::make_shared<GroupNorm>(norm_groups, channels, 1e-5f, true);
    blocks["proj_in"] = std::make_shared<Linear>(channels, channels);
    blocks["transformer_blocks.0"] = std::make_shared<TemporalTransformerBlock>(channels, n_heads, max_len);
    blocks["proj_out"] = std::make_shared<Linear>(channels, channels);
}

ggml_tensor* TemporalTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    ggml_context* c = ctx->ctx;
    // num_frames serves this check alone. A batch with other entries than one video's frames would
    // otherwise have unrelated images attend to each other.
    GGML_ASSERT(x->ne[3] == num_frames);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    ggml_tensor* h = as<GroupNorm>(blocks["norm"])->forward(ctx, x);  // every frame on its own
    // ggml_permute names the target place of each source axis: W goes to 2, H to 3, C to 0, T to
    // 1. The copy is needed because the reshape below wants contiguous data. A 64 x 64 map with
    // 320 channels and 16 frames becomes [320, 16, 4096].
    h = ggml_cont(c, ggml_permute(c, h, 2, 3, 0, 1));                 // [C, T, W, H]
    h = ggml_reshape_3d(c, h, C, T, W * H);
    h = as<Linear>(blocks["proj_in"])->forward(ctx, h);
    h = as<TemporalTransformerBlock>(blocks["transformer_blocks.0"])->forward(ctx, h);
    h = as<Linear>(blocks["proj_out"])->forward(ctx, h);
    h = ggml_reshape_4d(c, h, C, T, W, H);
    // Swapping the two axis pairs is its own inverse, so the same permutation restores the layout.
    h = ggml_cont(c, ggml_permute(c, h, 2, 3, 0, 1));  // [W, H, C, T]
    return ggml_add(c, h, x);
}

MotionModule::MotionModule(int64_t channels, int64_t n_heads, int norm_groups, int max_len) {
    blocks["temporal_transformer"] = std::make_shared<TemporalTransformer>(channels, n_heads, norm_groups, max_len);
}

ggml_tensor* MotionModule::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    return as<TemporalTransformer>(blocks["temporal_transformer"])->forward(ctx, x, num_frames);
}

// ---------------------------------------------------------------------------------------------
// AnimateDiffModel

AnimateDiffModel::AnimateDiffModel(const AnimateDiffConfig& config) : config(config) {
    auto make = [&](int64_t channels) {
        return std::make_shared<MotionModule>(channels, config.num_attention_heads, config.norm_num_groups,
                                              config.temporal_position_encoding_max_len);
    };
    // Each make call returns a new module, so no weights are shared. The default configuration
    // gives 4 x 2 down and 4 x 3 up modules, 20 in all, and no middle one.
    for (size_t l = 0; l < config.down_block_channels.size(); ++l) {
        for (int k = 0; k < config.layers_per_down_block; ++k) {
            blocks["down_blocks." + std::to_string(l) + ".motion_modules." + std::to_string(k)] =
                make(config.down_block_channels[l]);
        }
    }
    for (size_t l = 0; l < config.up_block_channels.size(); ++l) {
        for (int k = 0; k < config.layers_per_up_block; ++k) {
            blocks["up_blocks." + std::to_string(l) + ".motion_modules." + std::to_string(k)] =
                make(config.up_block_channels[l]);
        }
    }
    if (config.has_mid_block) {
        blocks["mid_block.motion_modules.0"] = make(config.mid_block_channels);
    }
}

MotionModule* AnimateDiffModel::module(const std::string& name) {
    // find is used since operator[] would insert an empty entry for an unknown name. The model
    // keeps ownership of the returned module.
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : as<MotionModule>(it->second);
}

}  // namespace tavrin::animatediff
