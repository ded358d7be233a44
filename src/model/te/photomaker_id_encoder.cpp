/*
 * Writes features of reference photos into the class-token rows of a prompt embedding and leaves
 * the other rows as they are. A CLIP vision model reads the photos; version 1 projects its pooled
 * output to one row per photo, while version 2 expands given ID embeddings into several rows and
 * refines them by attention over the unpooled vision output. Both versions end in the same fuse
 * module, which pairs these rows with the class tokens in order. The runner holds both models but
 * initialises just the chosen one. It checks weights at construction and inputs at each compute,
 * and the graph code relies on those input checks for the row counts and for a single unbroken run
 * of class tokens.
 */
#include "model/te/photomaker_id_encoder.h"

#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace tavrin::photomaker_id_encoder {

namespace {

using tavrin::graph_prelude::as;

// Linear layer with exact GELU between: fc1, GELU, fc2.
ggml_tensor* mlp(GGMLRunnerContext* ctx, const std::shared_ptr<GGMLBlock>& fc1, const std::shared_ptr<GGMLBlock>& fc2,
                 ggml_tensor* x) {
    x = as<Linear>(fc1)->forward(ctx, x);
    // The erf form of GELU; plain ggml_gelu is the tanh approximation and gives slightly different
    // values.
    x = ggml_gelu_erf(ctx->ctx, x);
    return as<Linear>(fc2)->forward(ctx, x);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fuse module

FuseBlock::FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual)
    : use_residual(use_residual) {
    // With use_residual the input is added to the output of fc2, so in_dim and out_dim must then
    // be equal.
    blocks["fc1"] = std::make_shared<Linear>(in_dim, hidden_dim, true);
    blocks["fc2"] = std::make_shared<Linear>(hidden_dim, out_dim, true);
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f);
}

ggml_tensor* FuseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Only the branch through the two layers is normalised; the residual adds x as it came in.
    ggml_tensor* h = as<LayerNorm>(blocks["layernorm"])->forward(ctx, x);
    h = mlp(ctx, blocks["fc1"], blocks["fc2"], h);
    return use_residual ? ggml_add(ctx->ctx, h, x) : h;
}

FuseModule::FuseModule(int64_t embed_dim) {
    // Takes a class-token row and an identity row stacked to twice the width and returns one
    // width, which is why it has no residual of its own.
    blocks["mlp1"] = std::make_shared<FuseBlock>(embed_dim * 2, embed_dim, embed_dim, false);
    blocks["mlp2"] = std::make_shared<FuseBlock>(embed_dim, embed_dim, embed_dim, true);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim, 1e-5f);
}

// The caller must keep mask, positions, leading and trailing consistent: the mask is 0 exactly at
// the positions, and the leading, fused and trailing rows add up to L.
ggml_tensor* FuseModule::forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id, ggml_tensor* mask,
                                 ggml_tensor* positions, ggml_tensor* leading, ggml_tensor* trailing) {
    ggml_context* c = ctx->ctx;
    ggml_set_name(positions, "class_tokens_mask_pos");
    ggml_set_name(prompt_embeds, "prompt_embeds");
    const int64_t C = prompt_embeds->ne[0];
    const int64_t L = prompt_embeds->ne[1];
    // [C, P]: the class tokens' rows.
    ggml_tensor* image_tokens = ggml_get_rows(c, ggml_reshape_2d(c, prompt_embeds, C, L), positions);
    ggml_set_name(image_tokens, "image_token_embeds");
    // [C', P]: one identity row per class position.
    ggml_tensor* id_rows = ggml_reshape_2d(c, id, id->ne[0], ggml_nelements(id) / id->ne[0]);
    // Joined along the features, so both sides need the same number of rows. Row p of the identity
    // goes to the p-th class token; with several tokens per image, all tokens of the first image
    // come before those of the second.
    ggml_tensor* stacked = ggml_concat(c, image_tokens, id_rows, 0);  // [C + C', P]
    ggml_tensor* fused = as<FuseBlock>(blocks["mlp1"])->forward(ctx, stacked);
    // The residual that mlp1 cannot add itself, since its input is twice as wide as its output;
    // only the class-token half is added back.
    fused = ggml_add(c, fused, image_tokens);
    fused = as<FuseBlock>(blocks["mlp2"])->forward(ctx, fused);
    fused = as<LayerNorm>(blocks["layer_norm"])->forward(ctx, fused);  // [C, P]
    ggml_set_name(fused, "stacked_id_embeds");
    // The fused rows at their positions, zeros elsewhere: [C, L, 1].
    ggml_tensor* placed = ggml_reshape_3d(c, fused, C, fused->ne[1], 1);
    // The fused rows go in as one block, so the class tokens must be consecutive. A null block
    // means that the run starts at the first token, or for trailing that it ends at the last.
    if (leading != nullptr) {
        placed = ggml_concat(c, leading, placed, 1);
    }
    if (trailing != nullptr) {
        placed = ggml_concat(c, placed, trailing, 1);
    }
    // The mask [L] broadcast over the features keeps every other row of the prompt.
    ggml_tensor* kept = ggml_mul(c, prompt_embeds, ggml_reshape_3d(c, mask, 1, L, 1));
    // Each row comes from one term only: the mask has zeroed the class-token rows of the prompt,
    // and the placed tensor is zero in all the others.
    ggml_tensor* out = ggml_add(c, kept, placed);
    ggml_set_name(out, "updated_prompt_embeds");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Perceiver

PerceiverAttention::PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads)
    : dim_head(dim_head), heads(heads) {
    // The width of all heads together; it need not equal dim, since to_out maps it back.
    const int64_t inner = dim_head * heads;
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["to_q"] = std::make_shared<Linear>(dim, inner, false);
    // One layer yields keys and values side by side, hence twice the inner width.
    blocks["to_kv"] = std::make_shared<Linear>(dim, inner * 2, false);
    blocks["to_out"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* PerceiverAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_context* c = ctx->ctx;
    const int64_t inner = dim_head * heads;
    // The two inputs have a norm each, as they come from different sources; both must already have
    // the width dim.
    ggml_tensor* xn = as<LayerNorm>(blocks["norm1"])->forward(ctx, x);
    ggml_tensor* ln = as<LayerNorm>(blocks["norm2"])->forward(ctx, latents);
    // Queries come from the latents alone, so the result has as many tokens as the latents,
    // however many positions x has.
    ggml_tensor* q = as<Linear>(blocks["to_q"])->forward(ctx, ln);                           // [inner, n_l, N]
    // The latents are appended to the vision positions, so each latent can attend to the other
    // latents as well as to x. For 257 positions and 2 latents there are 259 keys.
    ggml_tensor* kv = as<Linear>(blocks["to_kv"])->forward(ctx, ggml_concat(c, xn, ln, 1));  // [2 inner, n_x + n_l, N]
    // The first half of the features is the keys, and the view below, offset by inner values, is
    // the values. Both views keep the wide row stride of kv, so they are copied to contiguous
    // memory before the attention.
    ggml_tensor* k = ggml_cont(c, ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v =
        ggml_cont(c, ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], (size_t)inner * kv->nb[0]));
    // softmax(q k^T / sqrt(dim_head)) v per head.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->flash_attn_enabled);
    // Back to the width dim, so that the caller can add the result to its latents.
    return as<Linear>(blocks["to_out"])->forward(ctx, a);
}

QFormerPerceiver::QFormerPerceiver(const IDEncoderConfig& config) : config(config) {
    const int64_t dim = config.fusion_dim;
    const int64_t hidden = config.id_embedding_dim * config.token_proj_ratio;
    blocks["token_proj.fc1"] = std::make_shared<Linear>(config.id_embedding_dim, hidden, true);
    // A single output vector per image holds all its tokens; forward cuts it into num_tokens rows
    // of width dim.
    blocks["token_proj.fc2"] = std::make_shared<Linear>(hidden, dim * config.num_tokens, true);
    blocks["token_norm"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    const std::string r = "perceiver_resampler.";
    // Takes the vision model's hidden width, so it must be fed hidden states and not the projected
    // output.
    blocks[r + "proj_in"] = std::make_shared<Linear>(config.vision.hidden_size, dim, true);
    blocks[r + "proj_out"] = std::make_shared<Linear>(dim, dim, true);
    blocks[r + "norm_out"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    // Each layer is an attention block ".0" and a feed-forward ".1" made of a norm and two linear
    // layers without bias. The names are weight names and are built the same way in forward, so
    // both places must change together.
    for (int64_t i = 0; i < config.perceiver_depth; ++i) {
        const std::string l = r + "layers." + std::to_string(i);
        blocks[l + ".0"] =
            std::make_shared<PerceiverAttention>(dim, config.perceiver_dim_head, config.perceiver_heads());
        blocks[l + ".1.0"] = std::make_shared<LayerNorm>(dim, 1e-5f);
        blocks[l + ".1.1.fc1"] = std::make_shared<Linear>(dim, dim * config.perceiver_ff_mult, false);
        blocks[l + ".1.1.fc2"] = std::make_shared<Linear>(dim * config.perceiver_ff_mult, dim, false);
    }
}

ggml_tensor* QFormerPerceiver::forward(GGMLRunnerContext* ctx, ggml_tensor* id_embeds, ggml_tensor* hidden_states) {
    ggml_context* c = ctx->ctx;
    const int64_t dim = config.fusion_dim;
    const int64_t N = id_embeds->ne[1];
    ggml_tensor* t = mlp(ctx, blocks["token_proj.fc1"], blocks["token_proj.fc2"], id_embeds);  // [dim * tokens, N]
    // With dim = 2048 and 2 tokens, a vector of 4096 values becomes two rows of 2048. The norm
    // that follows then works on each token separately.
    t = ggml_reshape_3d(c, t, dim, config.num_tokens, N);
    t = as<LayerNorm>(blocks["token_norm"])->forward(ctx, t);  // [dim, tokens, N]

    const std::string r = "perceiver_resampler.";
    ggml_tensor* x = as<Linear>(blocks[r + "proj_in"])->forward(ctx, hidden_states);  // [dim, positions, N]
    // t itself stays unchanged, because it is added again after the last layer.
    ggml_tensor* latents = t;
    for (int64_t i = 0; i < config.perceiver_depth; ++i) {
        const std::string l = r + "layers." + std::to_string(i);
        // The latents change from layer to layer while x stays the same. Both steps of a layer add
        // their result to the latents they started from; with a depth of 0 the tokens go straight
        // to proj_out.
        latents = ggml_add(c, as<PerceiverAttention>(blocks[l + ".0"])->forward(ctx, x, latents), latents);
        ggml_tensor* h = as<LayerNorm>(blocks[l + ".1.0"])->forward(ctx, latents);
        h = mlp(ctx, blocks[l + ".1.1.fc1"], blocks[l + ".1.1.fc2"], h);
        latents = ggml_add(c, h, latents);
    }
    latents = as<Linear>(blocks[r + "proj_out"])->forward(ctx, latents);
    latents = as<LayerNorm>(blocks[r + "norm_out"])->forward(ctx, latents);
    // The resampler thus only contributes a correction to the tokens made from the ID embeddings.
    // Both terms are [dim, tokens, N].
    ggml_tensor* out = ggml_add(c, t, latents);  // residual
    ggml_set_name(out, "qformer_perceiver.out");
    return out;
}

// ---------------------------------------------------------------------------------------------
// The two versions

IDEncoderBlock::IDEncoderBlock(const IDEncoderConfig& config) : CLIPVisionModelProjection(config.vision, false, false) {
    // The second projection supplies the features that the first lacks up to fusion_dim: a first
    // projection of 768 with a fusion width of 2048 leaves 1280.
    blocks["visual_projection_2"] =
        std::make_shared<Linear>(config.vision.hidden_size, config.projection_2_dim(), false);
    blocks["fuse_module"] = std::make_shared<FuseModule>(config.fusion_dim);
}

ggml_tensor* IDEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                                     ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* leading,
                                     ggml_tensor* trailing) {
    // [hidden, N]: the post-normed class token of the last layer.
    ggml_tensor* pooled = as<CLIPVisionModel>(blocks["vision_model"])->forward(ctx, pixels, true, -1);
    // Both projections read the same pooled vector, and their outputs are joined with this one
    // first; the order fixes which features the fuse module's weights see.
    ggml_tensor* a = as<CLIPProjection>(blocks["visual_projection"])->forward(ctx, pooled);  // [projection, N]
    ggml_tensor* b = as<Linear>(blocks["visual_projection_2"])->forward(ctx, pooled);        // [fusion - projection, N]
    ggml_tensor* id = ggml_concat(ctx->ctx, a, b, 0);                                        // [fusion, N]
    ggml_set_name(id, "id_embeds");
    // id has one row per image here, so this version needs exactly one class token for each image.
    return as<FuseModule>(blocks["fuse_module"])->forward(ctx, prompt_embeds, id, mask, positions, leading, trailing);
}

IDEncoderExtendTokenBlock::IDEncoderExtendTokenBlock(const IDEncoderConfig& config)
    : CLIPVisionModelProjection(config.vision, false, false) {
    blocks["visual_projection_2"] =
        std::make_shared<Linear>(config.vision.hidden_size, config.projection_2_dim(), false);
    blocks["fuse_module"] = std::make_shared<FuseModule>(config.fusion_dim);
    // Takes the place of the two projections as the source of the identity rows in forward.
    blocks["qformer_perceiver"] = std::make_shared<QFormerPerceiver>(config);
}

ggml_tensor* IDEncoderExtendTokenBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                                                ggml_tensor* id_embeds, ggml_tensor* mask, ggml_tensor* positions,
                                                ggml_tensor* leading, ggml_tensor* trailing) {
    // [hidden, positions, N]: the last layer's output, without the post norm.
    ggml_tensor* hidden = as<CLIPVisionModel>(blocks["vision_model"])->forward(ctx, pixels, false, -1);
    // The ID embeddings and the images must agree in number and order, because the attention
    // matches them along the batch dimension. The result has num_tokens rows per image, which the
    // fuse module flattens into one list.
    ggml_tensor* id = as<QFormerPerceiver>(blocks["qformer_perceiver"])->forward(ctx, id_embeds, hidden);
    return as<FuseModule>(blocks["fuse_module"])->forward(ctx, prompt_embeds, id, mask, positions, leading, trailing);
}

}  // namespace tavrin::photomaker_id_encoder

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

// Writes a shape for the error messages, as "[1024, 768]"; without dimensions it is "[]".
std::string shape_text(const int64_t* ne, int n_dims) {
    std::string s = "[";
    for (int d = 0; d < n_dims; ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(ne[d]);
    }
    return s + "]";
}

}  // namespace

// A version other than kVersion2 is treated as version 1. Failures do not throw: they are logged
// and kept in error_, and compute then refuses to run.
PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, int version,
                                         std::shared_ptr<DeviceResidencyManager> manager,
                                         const tavrin::photomaker_id_encoder::IDEncoderConfig& config)
    : GGMLRunner(backend, std::move(manager)),
      config_(config),
      version_(version == kVersion2 ? kVersion2 : kVersion1),
      prefix_(prefix),
      id_encoder_(config),
      id_encoder_v2_(config) {
    // Both models were constructed above, but only this one is initialised and so gets parameter
    // tensors.
    GGMLBlock& block = version_ == kVersion2 ? static_cast<GGMLBlock&>(id_encoder_v2_) : id_encoder_;
    // The second projection fills the gap between projection_dim and fusion_dim, so fusion_dim
    // must be the larger one; it must also be a whole number of perceiver heads wide.
    if (config.fusion_dim <= config.vision.projection_dim || config.perceiver_dim_head < 1 ||
        config.fusion_dim % config.perceiver_dim_head != 0 || config.perceiver_depth < 0 ||
        config.perceiver_depth > 4 || config.num_tokens < 1) {
        error_ = "the ID encoder's size record is inconsistent";
    }
    if (error_.empty()) {
        // Parameters first (their shapes are the record's), then every one against the catalog.
        valid_ = block.init(get_params_ctx(), tensor_storage_map, prefix_);
        // The shapes can be compared only once init has created the tensors, so a failed init gets
        // a general message instead.
        error_ = valid_ ? check_weights(tensor_storage_map) : "a weight of the ID encoder cannot be used";
        valid_ = error_.empty();
    }
    if (!valid_) {
        LOG_ERROR("pmid: %s", error_.c_str());
    }
}

// Returns a text for the first weight that is absent or has another shape, in the order of the
// names, and an empty string when all fit. Types are not compared.
std::string PhotoMakerIDEncoder::check_weights(const TensorStorageMap& tensor_storage_map) {
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors, prefix_);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            return "the PhotoMaker file has no ID encoder weight '" + name + "'" +
                   (version_ == kVersion2 ? " (version 2)" : " (version 1)");
        }
        const TensorStorage& ts = it->second;
        bool same = true;
        for (int d = 0; d < 4; ++d) {
            // ggml fills unused dimensions with 1, so the stored shape is extended the same way: a
            // bias stored as [1024] equals [1024, 1, 1, 1].
            const int64_t stored = d < ts.n_dims ? ts.ne[d] : 1;
            same = same && stored == t->ne[d];
        }
        if (!same) {
            return "the ID encoder weight '" + name + "' is " + shape_text(ts.ne, ts.n_dims) + ", this encoder takes " +
                   shape_text(t->ne, ggml_n_dims(t));
        }
    }
    return "";
}

void PhotoMakerIDEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    // Asks the initialised model only; the other has no tensors to report.
    if (version_ == kVersion2) {
        id_encoder_v2_.get_param_tensors(tensors, prefix);
    } else {
        id_encoder_.get_param_tensors(tensors, prefix);
    }
}

// Returns the reason for a refusal, or an empty string. The checks build on each other: the images
// give n and the prompt gives L, and the later tests use both.
std::string PhotoMakerIDEncoder::check_inputs(const tavrin::Tensor<float>& pixels,
                                              const tavrin::Tensor<float>& prompt_embeds,
                                              const tavrin::Tensor<float>& id_embeds,
                                              const std::vector<bool>& mask) const {
    const CLIPVisionConfig& v = config_.vision;
    const auto& ps = pixels.shape();
    // The number of dimensions is tested before the sizes, so that no entry beyond the end of a
    // shorter shape is read.
    if (pixels.empty() || pixels.dim() != 4 || ps[0] != v.image_size || ps[1] != v.image_size ||
        ps[2] != v.num_channels) {
        return "the ID images must be [" + std::to_string(v.image_size) + ", " + std::to_string(v.image_size) + ", " +
               std::to_string(v.num_channels) + ", N]";
    }
    const int64_t n = ps[3];
    const auto& es = prompt_embeds.shape();
    // A plain [C, L] is accepted as well as [C, L, 1]; compute reshapes both to three dimensions.
    if (prompt_embeds.empty() || prompt_embeds.dim() < 2 || prompt_embeds.dim() > 3 || es[0] != config_.fusion_dim ||
        (prompt_embeds.dim() == 3 && es[2] != 1)) {
        return "the prompt embedding must be [" + std::to_string(config_.fusion_dim) + ", L, 1]";
    }
    const int64_t L = es[1];
    if ((int64_t)mask.size() != L) {
        return "the class-token mask has " + std::to_string(mask.size()) + " flags for " + std::to_string(L) +
               " prompt tokens";
    }
    // A set flag after the first must follow directly on another set flag. For 0 1 1 0 1 the last
    // flag finds a 0 before it, and the prompt is refused.
    int64_t first = -1, count = 0;
    for (int64_t j = 0; j < L; ++j) {
        if (mask[(size_t)j]) {
            if (first < 0) {
                first = j;
            } else if (!mask[(size_t)(j - 1)]) {
                return "the class tokens must stand in one run";
            }
            ++count;
        }
    }
    // The fuse module joins class tokens and identity rows one to one, so the counts must match.
    // Three images with num_tokens = 2 need 6 class tokens in version 2 and 3 in version 1.
    const int64_t want = version_ == kVersion2 ? config_.num_tokens * n : n;
    if (count != want) {
        return "the prompt has " + std::to_string(count) + " class tokens for " + std::to_string(n) +
               " ID images; this encoder takes " + std::to_string(want);
    }
    // Version 1 does not use the ID embeddings, so they are not looked at there. A 1-D embedding
    // counts as that of a single image.
    if (version_ == kVersion2) {
        const auto& is = id_embeds.shape();
        if (id_embeds.empty() || id_embeds.dim() < 1 || id_embeds.dim() > 2 || is[0] != config_.id_embedding_dim ||
            (id_embeds.dim() == 2 ? is[1] : 1) != n) {
            return "the ID embeddings must be [" + std::to_string(config_.id_embedding_dim) + ", " + std::to_string(n) +
                   "]";
        }
    }
    return "";
}

tavrin::Tensor<float> PhotoMakerIDEncoder::compute(int n_threads, const tavrin::Tensor<float>& id_pixel_values,
                                                   const tavrin::Tensor<float>& prompt_embeds,
                                                   const tavrin::Tensor<float>& id_embeds,
                                                   std::vector<bool>& class_tokens_mask) {
    if (!valid_) {
        LOG_ERROR("pmid: the ID encoder cannot run: %s", error_.c_str());
        return {};
    }
    const std::string bad = check_inputs(id_pixel_values, prompt_embeds, id_embeds, class_tokens_mask);
    if (!bad.empty()) {
        LOG_ERROR("pmid: %s", bad.c_str());
        return {};
    }
    const int64_t C = prompt_embeds.shape()[0];
    const int64_t L = prompt_embeds.shape()[1];
    auto get_graph = [&]() {
        // The four arrays are members, so the storage handed to set_backend_tensor_data outlives
        // this lambda. Clearing them lets the graph be built again without doubling their
        // contents.
        mask_values_.clear();
        positions_.clear();
        leading_zeros_.clear();
        trailing_zeros_.clear();
        ggml_cgraph* gf = new_graph_custom(8192);
        ggml_tensor* pixels = make_input_tensor(id_pixel_values);  // F32 [224, 224, 3, N]
        // The caller's tensor is const, so a copy is reshaped.
        tavrin::Tensor<float> embeds = prompt_embeds;
        embeds.reshape({C, L, 1});
        ggml_tensor* prompt = make_input_tensor(std::move(embeds));  // F32 [C, L, 1]
        ggml_tensor* ids = nullptr;
        if (version_ == kVersion2) {
            tavrin::Tensor<float> e = id_embeds;
            e.reshape({config_.id_embedding_dim, id_pixel_values.shape()[3]});
            ids = make_input_tensor(std::move(e));  // F32 [id_dim, N]
        }
        for (int64_t j = 0; j < L; ++j) {
            // The flag is inverted: 0 removes the prompt's own row at a class token, and 1 keeps
            // the row elsewhere.
            mask_values_.push_back(class_tokens_mask[(size_t)j] ? 0.0f : 1.0f);
            if (class_tokens_mask[(size_t)j]) {
                positions_.push_back((int32_t)j);
            }
        }
        ggml_context* c = compute_ctx();
        ggml_tensor* mask = ggml_new_tensor_1d(c, GGML_TYPE_F32, L);                                // F32 [L]
        ggml_tensor* positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, (int64_t)positions_.size());  // I32 [P]
        // Set only after the loop, since push_back may move the storage and would leave an earlier
        // pointer dangling.
        set_backend_tensor_data(mask, mask_values_.data());
        set_backend_tensor_data(positions, positions_.data());
        // positions_ is not empty here, because check_inputs has matched the number of class
        // tokens with the images. As the run has no gaps, its first and last entries describe it
        // fully.
        const int64_t first = positions_.front();
        const int64_t last = positions_.back();
        ggml_tensor* leading = nullptr;
        ggml_tensor* trailing = nullptr;
        // No tensor is made for an empty block; the fuse module takes null instead. With L = 77
        // and class tokens 5 to 7 there are 5 leading and 69 trailing rows, which with the 3 fused
        // rows make 77 again.
        if (first >= 1) {
            leading_zeros_.assign((size_t)(C * first), 0.0f);
            leading = ggml_new_tensor_3d(c, GGML_TYPE_F32, C, first, 1);  // F32 [C, first, 1]
            set_backend_tensor_data(leading, leading_zeros_.data());
        }
        if (last < L - 1) {
            trailing_zeros_.assign((size_t)(C * (L - 1 - last)), 0.0f);
            trailing = ggml_new_tensor_3d(c, GGML_TYPE_F32, C, L - 1 - last, 1);  // F32 [C, L - 1 - last, 1]
            set_backend_tensor_data(trailing, trailing_zeros_.data());
        }
        GGMLRunnerContext ctx = get_context(gf);
        // Only the model that the constructor initialised may run, as the other has no weights.
        ggml_tensor* out = version_ == kVersion2
                               ? id_encoder_v2_.forward(&ctx, pixels, prompt, ids, mask, positions, leading, trailing)
                               : id_encoder_.forward(&ctx, pixels, prompt, mask, positions, leading, trailing);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    std::optional<tavrin::Tensor<float>> result = GGMLRunner::compute(get_graph, n_threads, true);
    tavrin::Tensor<float> out = take_output_tensor(std::move(result), 3);
    // A failed run is logged and reaches the caller as an empty tensor, the same result as for
    // refused inputs.
    if (out.empty()) {
        LOG_ERROR("pmid: the ID encoder's computation failed");
    }
    return out;
}
