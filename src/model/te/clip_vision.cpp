/*
 * Turns a catalog of stored weights into a runnable CLIP image encoder, and raw 8-bit images into
 * its input. Sizes are read from tensor shapes first. The runner then probes how the weights are
 * laid out, builds its blocks from both, and checks the catalog against the size record before
 * creating parameters. In a run, pixels become patch tokens behind a class token, pass the
 * pre-norm and the transformer layers, and leave either as hidden states or as the normed,
 * optionally projected class token. Preprocessing is independent of the model and shares only the
 * pixel layout with it.
 */
#include "model/te/clip_vision.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/te/clip.h"

namespace {

using tavrin::graph_prelude::as;

// Returns a pointer into the map itself, so it must not outlive the map; null stands for an absent
// name, which callers test before reading a shape.
const TensorStorage* find_record(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// An empty prefix stays empty, so names then begin at "vision_model." and not with a stray dot.
std::string dotted(const std::string& prefix) {
    return prefix.empty() ? prefix : prefix + ".";
}

// Prints the dimensions in ggml order, fastest-varying first, which is the order the expected
// shapes in the error messages use.
std::string shape_text(const TensorStorage& ts) {
    std::string s = "[";
    for (int d = 0; d < ts.n_dims; ++d) {
        s += (d > 0 ? ", " : "") + std::to_string(ts.ne[d]);
    }
    return s + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sizes

CLIPVisionConfig CLIPVisionConfig::for_kind(int kind) {
    // The defaults of the struct already describe kind 1, so only the fields that differ for kind
    // 0 are overwritten; image size, patch size and channel count are common to both.
    CLIPVisionConfig c;
    if (kind == 0) {
        c.kind = 0;
        c.hidden_size = 1024;
        c.intermediate_size = 4096;
        c.n_head = 16;
        c.n_layer = 24;
        c.projection_dim = 768;
        c.use_gelu = false;
    }
    return c;
}

// The class embedding is read first because its width is the yardstick for the later shapes. Each
// check returns on the first mismatch, and the result is gathered in a local record that is copied
// to `out` only after the last check.
std::string read_clip_vision_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                    const CLIPVisionHints& hints, CLIPVisionConfig& out) {
    const std::string tower = dotted(prefix) + "vision_model.";
    const std::string cls_name = tower + "embeddings.class_embedding";
    const std::string patch_name = tower + "embeddings.patch_embedding.weight";
    const std::string pos_name = tower + "embeddings.position_embedding.weight";
    const std::string fc1_name = tower + "encoder.layers.0.mlp.fc1.weight";
    const std::string proj_name = dotted(prefix) + "visual_projection.weight";
    const TensorStorage* cls = find_record(tensor_storage_map, cls_name);
    if (cls == nullptr) {
        return "no image encoder weights under '" + prefix + "' (vision_model.embeddings.class_embedding)";
    }
    constexpr int64_t kMaxWidth = 1 << 14;
    const int64_t hidden = cls->ne[0];
    if (cls->n_dims != 1 || hidden < 1 || hidden > kMaxWidth) {
        return cls_name + " is " + shape_text(*cls) + ", not one width of 1 to " + std::to_string(kMaxWidth);
    }
    const TensorStorage* patch = find_record(tensor_storage_map, patch_name);
    if (patch == nullptr || patch->n_dims != 4 || patch->ne[0] != patch->ne[1] || patch->ne[0] < 1 ||
        patch->ne[0] > 64 || patch->ne[2] != 3 || patch->ne[3] != hidden) {
        return patch_name + (patch == nullptr ? std::string(" is missing") : " is " + shape_text(*patch)) +
               "; an encoder " + std::to_string(hidden) + " wide takes [patch, patch, 3, " + std::to_string(hidden) +
               "] with a patch of 1 to 64";
    }
    const int64_t p = patch->ne[0];
    const TensorStorage* pos = find_record(tensor_storage_map, pos_name);
    int64_t grid = 0;
    // The row count is one class token plus a square grid. The upper bound of 16385 is 128 * 128 +
    // 1, so a grid has at most 128 patches per side.
    if (pos != nullptr && pos->n_dims == 2 && pos->ne[0] == hidden && pos->ne[1] >= 2 && pos->ne[1] <= 16385) {
        // Rounding the root and squaring it back tests for an exact square in integers. With 257
        // rows, 256 gives 16 and passes; with 258 rows, 257 also rounds to 16, but 16 * 16 is not
        // 257, so the grid is reset to 0.
        grid = (int64_t)std::llround(std::sqrt((double)(pos->ne[1] - 1)));
        if (grid * grid != pos->ne[1] - 1) {
            grid = 0;
        }
    }
    // A grid of 0 stands for a missing table, a wrong shape and a non-square patch count alike, so
    // one message covers all three.
    if (grid < 1) {
        return pos_name + (pos == nullptr ? std::string(" is missing") : " is " + shape_text(*pos)) + "; it takes [" +
               std::to_string(hidden) + ", 1 + a square number of patches, at most 16385]";
    }
    // The image size follows from the weights: a grid of 16 with patches of 14 gives 224. A
    // configured size can only confirm that number, never replace it.
    if (hints.image_size > 0 && hints.image_size != grid * p) {
        return "the configuration's image size " + std::to_string(hints.image_size) + " is not the weights' " +
               std::to_string(grid * p) + " (" + std::to_string(grid) + " x " + std::to_string(grid) + " patches of " +
               std::to_string(p) + ")";
    }
    // Layers: one more than the highest index, every index below it present.
    const std::string layers = tower + "encoder.layers.";
    // Indexed by layer and grown on demand, so the order in which the map yields names does not
    // matter and several tensors of one layer simply set the same flag.
    std::vector<bool> seen;
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (!tavrin::starts_with(name, layers)) {
            continue;
        }
        // The tower prefix is cut off before parsing, so the index is looked for in a name that
        // starts with "encoder.layers.".
        const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name.substr(tower.size()), "layers.");
        if (!at.error.empty()) {
            return at.error;
        }
        if (at.found) {
            if ((size_t)at.index >= seen.size()) {
                seen.resize((size_t)at.index + 1, false);
            }
            seen[(size_t)at.index] = true;
        }
    }
    // The vector is as long as the highest index plus one, so a false entry is a hole below it.
    // Layers 0, 1 and 3 give true, true, false, true, and layer 2 is reported.
    const auto gap = std::find(seen.begin(), seen.end(), false);
    if (seen.empty() || gap != seen.end()) {
        return seen.empty() ? "the image encoder has no layers (" + layers + "<i>)"
                            : "the image encoder's layer " + std::to_string(gap - seen.begin()) + " is missing (" +
                                  layers + std::to_string(gap - seen.begin()) + ")";
    }
    // The MLP width is taken from layer 0 alone and stands for the whole encoder.
    const TensorStorage* fc1 = find_record(tensor_storage_map, fc1_name);
    if (fc1 == nullptr || fc1->n_dims != 2 || fc1->ne[0] != hidden || fc1->ne[1] < 1 || fc1->ne[1] > 8 * kMaxWidth) {
        return fc1_name + (fc1 == nullptr ? std::string(" is missing") : " is " + shape_text(*fc1)) + "; it takes [" +
               std::to_string(hidden) + ", MLP width]";
    }
    // Weight shapes do not reveal the head count, since attention matrices have the same size for
    // any split. What can be checked is that the width divides evenly: 1280 over 16 heads gives 80
    // each.
    const int64_t heads = hints.n_head > 0 ? hints.n_head : 16;
    if (hidden % heads != 0) {
        return "the image encoder's width " + std::to_string(hidden) + " does not split into " + std::to_string(heads) +
               " heads" + (hints.n_head > 0 ? "" : " (16 without a configuration)");
    }
    CLIPVisionConfig c;
    // The kind is derived from the width alone, so a record with kind 1 may have other sizes than
    // for_kind(1) gives. Use the size fields, not the kind, to size anything.
    c.kind = hidden == 1024 ? 0 : 1;
    c.hidden_size = hidden;
    c.intermediate_size = fc1->ne[1];
    c.n_head = heads;
    c.n_layer = (int64_t)seen.size();
    c.patch_size = p;
    c.image_size = grid * p;
    c.num_channels = 3;
    // The hint has three states: negative means unknown and lets the width decide, 0 forces quick
    // GELU, and a positive value forces exact GELU.
    c.use_gelu = hints.use_gelu >= 0 ? hints.use_gelu != 0 : hidden != 1024;
    const TensorStorage* proj = find_record(tensor_storage_map, proj_name);
    c.has_projection = proj != nullptr;
    // Without a projection the pooled output is the class token itself, so its width is the hidden
    // size.
    c.projection_dim = hidden;
    if (proj != nullptr) {
        // A linear weight [hidden, projection], or OpenCLIP's P [projection, hidden].
        if (proj->n_dims != 2 || (proj->ne[0] != hidden && proj->ne[1] != hidden) || proj->ne[0] > 8 * kMaxWidth ||
            proj->ne[1] > 8 * kMaxWidth) {
            return proj_name + " is " + shape_text(*proj) + "; it takes [" + std::to_string(hidden) + ", projection]";
        }
        // Whichever axis is not the hidden width is the projection width. For a width of 1280,
        // both [1280, 1024] and [1024, 1280] give 1024; a square matrix gives 1280 either way, and
        // its orientation is settled later by probe_layout.
        c.projection_dim = proj->ne[0] == hidden ? proj->ne[1] : proj->ne[0];
    }
    out = c;
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

CLIPVisionEmbeddings::CLIPVisionEmbeddings(const CLIPVisionConfig& config) : config(config) {}

// `prefix` must already end in a dot, because the parameter names are appended to it directly for
// the catalog lookups.
void CLIPVisionEmbeddings::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix) {
    const int64_t p = config.patch_size;
    const std::string patch = prefix + "patch_embedding.weight";
    // F16 [patch, patch, 3, hidden], F32 when stored so (keeps the reference precision)
    const ggml_type stored = stored_weight_type(tensor_storage_map, patch, GGML_TYPE_F16);
    // Only a stored F32 kernel keeps F32; any other stored type, quantised ones included, asks for
    // F16.
    const ggml_type type = stored == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    params["patch_embedding.weight"] = ggml_new_tensor_4d(ctx, loadable_type(tensor_storage_map, patch, type), p, p,
                                                          config.num_channels, config.hidden_size);
    // F32 [hidden]
    params["class_embedding"] = ggml_new_tensor_1d(
        ctx, loadable_type(tensor_storage_map, prefix + "class_embedding", GGML_TYPE_F32), config.hidden_size);
    // F32 [hidden, positions]
    params["position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, prefix + "position_embedding.weight", GGML_TYPE_F32),
                           config.hidden_size, config.num_positions());
}

// Builds the token sequence. The class token must end up at position 0, since
// CLIPVisionModel::forward picks it from there and the position table is added row by row.
ggml_tensor* CLIPVisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels) {
    ggml_context* c = ctx->ctx;
    const int64_t hidden = config.hidden_size;
    const int64_t N = pixels->ne[3];
    // The position table has a fixed number of rows, so another image size would yield a patch
    // count that no longer matches it in the addition below.
    GGML_ASSERT(pixels->ne[0] == config.image_size && pixels->ne[1] == config.image_size &&
                pixels->ne[2] == config.num_channels);
    const int p = (int)config.patch_size;
    // [grid, grid, hidden, N]
    ggml_tensor* patches = ggml_ext_conv_2d(c, pixels, params["patch_embedding.weight"], nullptr, p, p);
    const int64_t count = patches->ne[0] * patches->ne[1];
    patches = ggml_reshape_3d(c, patches, count, hidden, N);
    // Swaps the patch and hidden axes so that each token's values lie together. The copy is needed
    // because a permuted tensor is not contiguous and could not be reshaped below.
    patches = ggml_cont(c, ggml_permute(c, patches, 1, 0, 2, 3));  // [hidden, patches, N], row-major grid
    // The new 2-D tensor only supplies the target shape: one copy of the class embedding for each
    // image in the batch.
    ggml_tensor* cls = ggml_repeat(c, params["class_embedding"], ggml_new_tensor_2d(c, GGML_TYPE_F32, hidden, N));
    cls = ggml_reshape_4d(c, cls, 1, hidden, 1, N);
    patches = ggml_reshape_4d(c, patches, 1, hidden, count, N);
    // Both parts were given a leading axis of 1 so that tokens sit on axis 2 and can be joined
    // there; for 256 patches this makes 257 positions. The order of the arguments puts the class
    // token first.
    ggml_tensor* x = ggml_concat(c, cls, patches, 2);  // [1, hidden, positions, N]
    x = ggml_reshape_3d(c, x, hidden, count + 1, N);
    // The table has no batch axis and is broadcast over the N images.
    x = ggml_add(c, x, params["position_embedding.weight"]);
    ggml_set_name(x, "clip_vision.embeddings");
    return x;
}

// The block keys are parts of the weight names, so renaming one breaks the match with the catalog.
CLIPVisionModel::CLIPVisionModel(const CLIPVisionConfig& config, bool fused_qkv) : config(config) {
    blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(config);
    blocks["pre_layernorm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(config.n_layer, config.hidden_size, config.n_head,
                                                      config.intermediate_size, fused_qkv, config.use_gelu);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

ggml_tensor* CLIPVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, bool return_pooled, int clip_skip) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = as<CLIPVisionEmbeddings>(blocks["embeddings"])->forward(ctx, pixels);
    x = as<LayerNorm>(blocks["pre_layernorm"])->forward(ctx, x);
    tavrin::ggml_graph_cut::mark_graph_cut(x, "clip_vision.prelude", "x");
    x = as<CLIPEncoder>(blocks["encoder"])->forward(ctx, x, nullptr, clip_skip, "clip_vision");
    // Hidden states leave before the post norm, which is applied to the class token alone.
    if (!return_pooled) {
        return x;
    }
    // The class token of every image, then the post norm: [hidden, N].
    ggml_tensor* cls = ggml_view_2d(c, x, x->ne[0], x->ne[2], x->nb[2], 0);
    cls = as<LayerNorm>(blocks["post_layernorm"])->forward(ctx, ggml_cont(c, cls));
    ggml_set_name(cls, "clip_vision.pooled");
    return cls;
}

CLIPProjection::CLIPProjection(int64_t in_features, int64_t out_features, bool stored_in_out)
    : in_features(in_features), out_features(out_features), stored_in_out(stored_in_out) {}

void CLIPProjection::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    const std::string name = prefix + "weight";
    const ggml_type type =
        loadable_type(tensor_storage_map, name, stored_weight_type(tensor_storage_map, name, GGML_TYPE_F32));
    // ggml stores quantised rows in whole blocks, so the first axis must be a multiple of the
    // block size. With blocks of 32, a row of 1024 fits, while a row of 1000 leaves 8 over and
    // falls back to F32. The test for a positive size also guards the remainder against division
    // by zero.
    const int64_t block = ggml_blck_size(type);
    const int64_t row = stored_in_out ? out_features : in_features;
    const ggml_type usable = block > 0 && row % block == 0 ? type : GGML_TYPE_F32;
    params["weight"] = stored_in_out ? ggml_new_tensor_2d(ctx, usable, out_features, in_features)
                                     : ggml_new_tensor_2d(ctx, usable, in_features, out_features);
}

ggml_tensor* CLIPProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (stored_in_out) {
        // The multiplication needs the input width on the first axis, so [projection, hidden] is
        // turned round. The cast comes first because elements inside quantised blocks cannot be
        // rearranged one by one, and the copy makes the transposed view contiguous.
        w = ggml_cont(ctx->ctx, ggml_transpose(ctx->ctx, ggml_cast(ctx->ctx, w, GGML_TYPE_F32)));
    }
    return ggml_ext_linear(ctx->ctx, x, w, nullptr, false, 1.0f);
}

CLIPVisionModelProjection::CLIPVisionModelProjection(const CLIPVisionConfig& config, bool fused_qkv,
                                                     bool projection_stored_in_out)
    : config(config), fused_qkv(fused_qkv), projection_stored_in_out(projection_stored_in_out) {
    blocks["vision_model"] = std::make_shared<CLIPVisionModel>(config, fused_qkv);
    // The block exists only when the record has a projection, so forward has to test the same flag
    // before it looks the block up.
    if (config.has_projection) {
        blocks["visual_projection"] =
            std::make_shared<CLIPProjection>(config.hidden_size, config.projection_dim, projection_stored_in_out);
    }
}

ggml_tensor* CLIPVisionModelProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, bool return_pooled,
                                                int clip_skip) {
    ggml_tensor* x = as<CLIPVisionModel>(blocks["vision_model"])->forward(ctx, pixels, return_pooled, clip_skip);
    // The projection applies to the pooled token only; hidden states keep the encoder's width even
    // when a projection is present.
    if (!return_pooled || !config.has_projection) {
        return x;
    }
    return as<CLIPProjection>(blocks["visual_projection"])->forward(ctx, x);
}

// ---------------------------------------------------------------------------------------------
// Runner

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                   std::shared_ptr<DeviceResidencyManager> manager,
                                                   const CLIPVisionConfig& config, const std::string& prefix)
    : FrozenCLIPVisionEmbedder(backend, tensor_storage_map, std::move(manager), config, prefix,
                               probe_layout(tensor_storage_map, prefix, config)) {}

// The layout arrives as an argument because `model` is built in the initialiser list and needs it
// there. check_sizes reads both `model` and `prefix_`, so it can run only in the body.
FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                   std::shared_ptr<DeviceResidencyManager> manager,
                                                   const CLIPVisionConfig& config, const std::string& prefix,
                                                   const Layout& layout)
    : GGMLRunner(backend, std::move(manager)),
      model(config, layout.fused_qkv, layout.projection_stored_in_out),
      prefix_(prefix) {
    error_ = check_sizes(tensor_storage_map);
    if (!error_.empty()) {
        LOG_ERROR("clip_vision: %s", error_.c_str());
        model.init(get_params_ctx(), TensorStorageMap(), prefix_);  // parameters exist; the runner stays unusable
        return;
    }
    valid_ = model.init(get_params_ctx(), tensor_storage_map, prefix_);
    if (!valid_) {
        error_ = "a weight of the image encoder cannot be used";
    }
}

// Only the vision tower's own names count: an SD 2.x checkpoint's OpenCLIP text tower sits under the
// same prefix with fused projections of its own.
FrozenCLIPVisionEmbedder::Layout FrozenCLIPVisionEmbedder::probe_layout(const TensorStorageMap& tensor_storage_map,
                                                                        const std::string& prefix,
                                                                        const CLIPVisionConfig& config) {
    Layout layout;
    const std::string tower = dotted(prefix) + "vision_model.";
    // One fused tensor in any layer settles the layout for the whole tower, so the scan stops at
    // the first hit.
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        if (tavrin::starts_with(name, tower) && tavrin::contains(name, "self_attn.in_proj")) {
            layout.fused_qkv = true;
            break;
        }
    }
    const TensorStorage* proj = find_record(tensor_storage_map, dotted(prefix) + "visual_projection.weight");
    // The shape reveals the orientation only when the two widths differ: for 1280 and 1024, [1024,
    // 1280] is the transposed form and [1280, 1024] the linear one. For a square or missing matrix
    // the fused attention layout decides instead, as the two conventions go together.
    if (proj != nullptr && proj->n_dims == 2 && config.projection_dim != config.hidden_size) {
        layout.projection_stored_in_out = proj->ne[0] == config.projection_dim && proj->ne[1] == config.hidden_size;
    } else {
        layout.projection_stored_in_out = layout.fused_qkv;
    }
    return layout;
}

// Compares the catalog with the record the model was built from, which may be the default one and
// not read from these weights. It returns the first mismatch in width, layer count or projection.
std::string FrozenCLIPVisionEmbedder::check_sizes(const TensorStorageMap& tensor_storage_map) const {
    const CLIPVisionConfig& c = model.config;
    const std::string base = dotted(prefix_);
    const std::string want = "this runner takes an image encoder " + std::to_string(c.hidden_size) + " wide with " +
                             std::to_string(c.n_layer) + " layers and projection " + std::to_string(c.projection_dim);
    const TensorStorage* cls = find_record(tensor_storage_map, base + "vision_model.embeddings.class_embedding");
    if (cls == nullptr) {
        return "no image encoder weights under '" + prefix_ + "' (vision_model.embeddings.class_embedding)";
    }
    if (cls->ne[0] != c.hidden_size) {
        return "the image encoder is " + std::to_string(cls->ne[0]) + " wide; " + want;
    }
    // Two probes bound the layer count: for 32 layers, index 31 must occur and index 32 must not.
    // The closing dot keeps "layers.3." from matching "layers.31.".
    const std::string last = base + "vision_model.encoder.layers." + std::to_string(c.n_layer - 1) + ".";
    const std::string past = base + "vision_model.encoder.layers." + std::to_string(c.n_layer) + ".";
    bool has_last = false;
    bool has_past = false;
    for (const auto& [name, ts] : tensor_storage_map) {
        (void)ts;
        has_last = has_last || tavrin::starts_with(name, last);
        has_past = has_past || tavrin::starts_with(name, past);
    }
    if (!has_last || has_past) {
        return std::string("the image encoder has ") + (has_past ? "more" : "fewer") + " layers; " + want;
    }
    const TensorStorage* proj = find_record(tensor_storage_map, base + "visual_projection.weight");
    if (proj != nullptr && c.has_projection) {
        // The axis that holds the projection width depends on the probed layout, so the same shape
        // can pass under one layout and fail under the other.
        const int64_t width = model.projection_stored_in_out ? proj->ne[0] : proj->ne[1];
        if (proj->n_dims != 2 || width != c.projection_dim) {
            return "the image encoder's projection is " + shape_text(*proj) + "; " + want;
        }
    }
    return "";
}

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> FrozenCLIPVisionEmbedder::compute(int n_threads, const tavrin::Tensor<float>& pixels,
                                                        bool return_pooled, int clip_skip) {
    const CLIPVisionConfig& c = model.config;
    if (!valid_) {
        LOG_ERROR("clip_vision: the image encoder cannot run: %s", error_.c_str());
        return {};
    }
    const auto& s = pixels.shape();
    // Three dimensions count as one image, and a fifth axis is folded into the batch: [224, 224,
    // 3, 2, 4] is run as 8 images.
    const int64_t n = pixels.dim() >= 4 ? s[3] * (pixels.dim() == 5 ? s[4] : 1) : 1;
    // The tests for emptiness and dimension count stand before the shape reads, so
    // short-circuiting keeps s[0] to s[2] from being read on a tensor with fewer axes.
    if (pixels.empty() || pixels.dim() < 3 || pixels.dim() > 5 || s[0] != c.image_size || s[1] != c.image_size ||
        s[2] != c.num_channels || n < 1) {
        LOG_ERROR("clip_vision: pixels must be [%lld, %lld, %lld, N]", (long long)c.image_size, (long long)c.image_size,
                  (long long)c.num_channels);
        return {};
    }
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(4096);
        // The reshape to four axes is done on a local copy, as the caller's tensor is const and
        // may have three or five.
        tavrin::Tensor<float> input = pixels;
        input.reshape({c.image_size, c.image_size, c.num_channels, n});
        ggml_tensor* x = make_input_tensor(std::move(input));  // F32 [image, image, 3, N]
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* out = model.forward(&ctx, x, return_pooled, clip_skip);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    std::optional<tavrin::Tensor<float>> result = GGMLRunner::compute(get_graph, n_threads, true);
    // The axis count follows the output: 2 for [width, N] when pooled, 3 for [hidden, positions,
    // N].
    return take_output_tensor(std::move(result), return_pooled ? 2 : 3);
}

// ---------------------------------------------------------------------------------------------
// Preprocessing

namespace {

// PIL's bicubic kernel (a = -0.5).
double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) {
        // Gives 1 at distance 0, 0.5625 at 0.5 and 0 at 1, so it meets the outer branch without a
        // jump.
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    }
    if (x < 2.0) {
        // This lobe is negative, for example -0.0625 at distance 1.5, which is why resampled
        // values can overshoot the byte range and to_byte has to clamp.
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    }
    return 0.0;
}

// One resampling pass along an axis of `in` length to `out` length: per output index, the first
// input index and the normalised weights (support widened by the shrink factor).
struct Taps {
    std::vector<int64_t> first;
    // weights[i][k] belongs to input index first[i] + k. The lists are shorter near the borders,
    // so loops must use each list's own size.
    std::vector<std::vector<double>> weights;
};

Taps make_taps(int64_t in, int64_t out) {
    Taps t;
    const double scale = (double)in / (double)out;
    // Never below 1: enlarging keeps the kernel at its natural width of 2 on each side, while
    // shrinking stretches it so that all the input pixels under an output pixel contribute.
    const double filter_scale = std::max(scale, 1.0);
    const double support = 2.0 * filter_scale;
    for (int64_t i = 0; i < out; ++i) {
        const double center = ((double)i + 0.5) * scale;
        // The window is cut to the image. For 4 inputs and 2 outputs, scale is 2 and support 4;
        // output 0 has its centre at 1, and the raw window -3 to 5 becomes 0 to 4, with `hi`
        // exclusive.
        const int64_t lo = std::max<int64_t>(0, (int64_t)std::floor(center - support + 0.5));
        const int64_t hi = std::min<int64_t>(in, (int64_t)std::floor(center + support + 0.5));
        std::vector<double> w;
        double sum = 0.0;
        for (int64_t j = lo; j < hi; ++j) {
            const double v = bicubic(((double)j - center + 0.5) / filter_scale);
            w.push_back(v);
            sum += v;
        }
        for (double& v : w) {
            // Dividing by the sum keeps flat areas at their value even where the window was cut or
            // the kernel stretched; in the example above the raw weights add up to 1.890625. A
            // zero sum gives zero weights instead of a division by zero.
            v = sum != 0.0 ? v / sum : 0.0;
        }
        t.first.push_back(lo);
        t.weights.push_back(std::move(w));
    }
    return t;
}

uint8_t to_byte(double v) {
    // The clamp must come before the narrowing cast, which would otherwise wrap: 260.4 becomes 255
    // and -3.2 becomes 0.
    return (uint8_t)std::clamp(std::lround(v), 0L, 255L);
}

}  // namespace

tavrin::Tensor<float> clip_preprocess(const uint8_t* data, int64_t width, int64_t height, int64_t channels,
                                      int64_t size) {
    constexpr int64_t kMaxSide = 1 << 15;
    // The side limit also bounds the buffers: a plane has at most 2^30 pixels, so the 64-bit index
    // arithmetic below cannot overflow.
    if (data == nullptr || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || size < 1 ||
        channels < 1 || channels > 4) {
        LOG_ERROR("clip_vision: cannot preprocess a %lldx%lld image with %lld channels", (long long)width,
                  (long long)height, (long long)channels);
        return {};
    }
    // RGB planes of bytes: grey repeated, alpha dropped.
    const int64_t plane = width * height;
    std::vector<uint8_t> rgb((size_t)(plane * 3));
    for (int64_t i = 0; i < plane; ++i) {
        const uint8_t* px = data + i * channels;
        for (int64_t ch = 0; ch < 3; ++ch) {
            rgb[(size_t)(ch * plane + i)] = channels >= 3 ? px[ch] : px[0];
        }
    }
    // Shortest side to `size`, the other in proportion (rounded down).
    int64_t out_w = size, out_h = size;
    // An image of 640 x 480 with size 224 becomes 298 x 224 (298.67 rounded down). The lower bound
    // keeps the longer side from falling under `size`, which would make the crop offsets negative.
    if (width < height) {
        out_h = std::max<int64_t>(size, (int64_t)((double)size * (double)height / (double)width));
    } else {
        out_w = std::max<int64_t>(size, (int64_t)((double)size * (double)width / (double)height));
    }
    // Horizontal pass, then vertical, rounding to bytes in between as PIL does.
    const Taps hx = make_taps(width, out_w);
    const Taps hy = make_taps(height, out_h);
    // Already at the output width but still at the input height, because the vertical pass needs
    // the original rows.
    std::vector<uint8_t> wide((size_t)(3 * out_w * height));
    for (int64_t ch = 0; ch < 3; ++ch) {
        for (int64_t y = 0; y < height; ++y) {
            const uint8_t* row = rgb.data() + ch * plane + y * width;
            for (int64_t x = 0; x < out_w; ++x) {
                double acc = 0.0;
                const auto& w = hx.weights[(size_t)x];
                for (size_t k = 0; k < w.size(); ++k) {
                    acc += w[k] * row[hx.first[(size_t)x] + (int64_t)k];
                }
                wide[(size_t)((ch * height + y) * out_w + x)] = to_byte(acc);
            }
        }
    }
    // Centre crop offsets, then the vertical pass only over the kept rows and columns.
    const int64_t top = (out_h - size) / 2;
    const int64_t left = (out_w - size) / 2;
    static constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    static constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};
    tavrin::Tensor<float> out({size, size, 3, 1});
    for (int64_t ch = 0; ch < 3; ++ch) {
        for (int64_t y = 0; y < size; ++y) {
            // The vertical weights are indexed by rows of the resized image, not of the crop, so
            // the offset is added before the lookup.
            const int64_t sy = y + top;
            const auto& w = hy.weights[(size_t)sy];
            for (int64_t x = 0; x < size; ++x) {
                const int64_t sx = x + left;
                double acc = 0.0;
                for (size_t k = 0; k < w.size(); ++k) {
                    acc += w[k] * wide[(size_t)((ch * height + hy.first[(size_t)sy] + (int64_t)k) * out_w + sx)];
                }
                const float v = (float)to_byte(acc) / 255.0f;
                // Written with x fastest, then y, then channel, which matches the [size, size, 3,
                // 1] shape and what the encoder expects. A byte of 255 in the first channel
                // becomes (1 - 0.4815) / 0.2686, about 1.93.
                out.values()[(size_t)((ch * size + y) * size + x)] = (v - kMean[ch]) / kStd[ch];
            }
        }
    }
    return out;
}
