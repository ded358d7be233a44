/*
 * Builds and runs the compute graph that turns rows of token ids into hidden states or one pooled
 * vector. Constructing a runner first probes the weight catalog for prefix and layout, because the
 * model's blocks are built from those answers, and then registers the weights. A call to compute
 * checks its arguments, then build_graph creates the input tensors and the model chains
 * embeddings, encoder layers, final norm and projection. Later stages rely on those checks: the
 * gathers and the pooled view do no range checking of their own.
 */
#include "model/te/clip.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/common/graph_prelude.h"

namespace {

using tavrin::graph_prelude::as;

// Gives a pointer into the map, or null when the name is absent, so a result is usable only while
// the map lives and keeps that entry.
const TensorStorage* find_record(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// transformers 5 stores CLIPTextModel without the "text_model." level: when the requested prefix
// ends in "text_model" and only its parent holds a token table, the parent is the prefix.
std::string resolve_prefix(const TensorStorageMap& map, const std::string& prefix) {
    // The fallback needs two lookups to agree: no table at the requested prefix and one at the
    // parent. With "te.text_model" the parent text is "te.", the name tried is
    // "te.embeddings.token_embedding.weight", and the result is "te". When neither holds a table
    // the requested prefix comes back unchanged.
    static const std::string level = "text_model";
    const std::string table = "embeddings.token_embedding.weight";
    if (!tavrin::ends_with(prefix, level) || find_record(map, prefix + "." + table) != nullptr) {
        return prefix;
    }
    std::string parent = prefix.substr(0, prefix.size() - level.size());
    const std::string parent_table = parent + table;  // parent is "" or ends with "."
    if (find_record(map, parent_table) == nullptr) {
        return prefix;
    }
    // Callers get a prefix without a trailing dot. A request for plain "text_model" leaves an
    // empty parent, which has no dot to remove and stands for names at the top level of the map.
    if (!parent.empty()) {
        parent.pop_back();
    }
    return parent;
}

// One matching name settles the answer for the whole tower, since every encoder layer is built
// with the same flag. An empty prefix matches every name in the map.
bool has_fused_qkv(const TensorStorageMap& map, const std::string& prefix) {
    for (const auto& [name, ts] : map) {
        (void)ts;
        if (tavrin::starts_with(name, prefix) && tavrin::contains(name, "self_attn.in_proj")) {
            return true;
        }
    }
    return false;
}

// OpenCLIP keeps its projection as P of x @ P, transformers as a linear weight. Shapes tell them
// apart when the projection is not square; a square one follows the layout of the attention
// (fused in-projections are OpenCLIP's).
bool projection_stored_in_out(const TensorStorageMap& map, const std::string& prefix, const CLIPTextConfig& config,
                              bool fused_qkv) {
    const TensorStorage* ts = find_record(map, prefix + "text_projection");
    // With hidden 1024 and projection 1280, a stored ne of [1280, 1024] means the OpenCLIP order
    // and [1024, 1280] the linear one. With 1280 for both, the two orders have the same shape, so
    // the attention layout decides. The same fallback serves a missing record and one that is not
    // two-dimensional.
    if (ts != nullptr && ts->n_dims == 2 && config.projection_dim != config.hidden_size) {
        return ts->ne[0] == config.projection_dim && ts->ne[1] == config.hidden_size;
    }
    return fused_qkv;
}

// An empty prefix stays empty, so that top-level names do not begin with a dot and miss their map
// entry.
std::string dotted(const std::string& prefix) {
    return prefix.empty() ? prefix : prefix + ".";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sizes

CLIPTextConfig CLIPTextConfig::for_variant(int variant) {
    // Starts from the struct's defaults, so vocabulary size, window length and projection size are
    // the same for all variants. The sizes must stay consistent: each width divides by its head
    // count, here 64 per head (1280 / 20, 1024 / 16, 768 / 12).
    CLIPTextConfig c;
    switch (variant) {
        case ViT_H_14:
            c.variant = ViT_H_14;
            c.hidden_size = 1024;
            c.intermediate_size = 4096;
            c.n_head = 16;
            c.n_layer = 24;
            break;
        case ViT_bigG_14:
            c.variant = ViT_bigG_14;
            c.hidden_size = 1280;
            c.intermediate_size = 5120;
            c.n_head = 20;
            c.n_layer = 32;
            c.has_text_projection = true;
            break;
        default:
            c.variant = ViT_L_14;
            c.hidden_size = 768;
            c.intermediate_size = 3072;
            c.n_head = 12;
            c.n_layer = 12;
            break;
    }
    // Derived after the switch because it depends on the width just chosen.
    c.use_gelu = clip_uses_gelu(c.hidden_size);
    return c;
}

// Compares exact widths, so a hand-built config of another width gets quick GELU unless it sets
// use_gelu itself.
bool clip_uses_gelu(int64_t hidden_size) {
    return hidden_size == 1024 || hidden_size == 1280;
}

// ---------------------------------------------------------------------------------------------
// Embeddings

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool force_f32_token_table)
    : embed_dim(embed_dim),
      vocab_size(vocab_size),
      num_positions(num_positions),
      force_f32_token_table(force_f32_token_table) {}

// Chooses how the token table is held. The presence of the child block "token_embedding" is the
// only record of that choice, and the other methods of this class branch on it.
void CLIPEmbeddings::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    const std::string table = prefix + "token_embedding.weight";
    if (const TensorStorage* ts = find_record(tensor_storage_map, table); ts != nullptr && ts->is_int8_tensorwise()) {
        // A ComfyUI int8 table (with its weight_scale) is gathered by the int8 embedding layer.
        blocks["token_embedding"] = std::make_shared<Embedding>(vocab_size, embed_dim);
    } else {
        // Removes a child left from an earlier call, otherwise int8_token_table would still report
        // true and forward would gather from the wrong table.
        blocks.erase("token_embedding");
        init_token_table(ctx, tensor_storage_map, table);
    }
    // F32 [embed_dim, num_positions]
    params["position_embedding.weight"] =
        ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, prefix + "position_embedding.weight", GGML_TYPE_F32),
                           embed_dim, num_positions);
}

// Works only after init_params has run, because the table exists in neither place before that.
ggml_tensor* CLIPEmbeddings::token_embedding_weight() {
    auto it = blocks.find("token_embedding");
    return it != blocks.end() ? as<Embedding>(it->second)->table() : params["token_embedding.weight"];
}

bool CLIPEmbeddings::int8_token_table() const {
    return blocks.count("token_embedding") != 0;
}

void CLIPEmbeddings::init_token_table(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                      const std::string& table) {
    ggml_type type = GGML_TYPE_F32;
    // Keeping the stored type avoids expanding the table to F32. A quantised row must also be a
    // whole number of blocks: width 768 with blocks of 256 fits (768 % 256 = 0), while a reduced
    // width of 64 does not and falls back to F32. The test block > 0 comes first so that the
    // modulo cannot divide by zero.
    if (!force_f32_token_table) {
        const ggml_type stored = stored_weight_type(tensor_storage_map, table, GGML_TYPE_F32);
        const int64_t block = ggml_blck_size(stored);
        if (gatherable_table_type(stored) && block > 0 && embed_dim % block == 0) {
            type = stored;
        }
    }
    // F32 [embed_dim, vocab_size] (or the stored gatherable type)
    params["token_embedding.weight"] =
        ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, table, type), embed_dim, vocab_size);
}

// Must agree with forward, which reads the token table through a row gather, while the position
// table is simply added.
ggml_op CLIPEmbeddings::get_param_consumer_op(const std::string& name) {
    return name == "token_embedding.weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

// The three custom arguments go together: when custom_rows is set, custom_ids and pick are used
// without a null check.
ggml_tensor* CLIPEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* custom_rows,
                                     ggml_tensor* custom_ids, ggml_tensor* pick) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* position = params["position_embedding.weight"];
    // The position table is added whole, so a row of ids must be exactly as long as the table;
    // shorter windows have to be padded by the caller.
    GGML_ASSERT(ids->ne[0] == position->ne[1]);
    const int64_t n = ids->ne[0] * ids->ne[1];
    // Flattening lets all rows of ids go through one gather, and gives each token a single index
    // from 0 to n - 1 that pick can refer to.
    ggml_tensor* flat = ggml_reshape_1d(c, ids, n);
    ggml_tensor* x = int8_token_table()
                         ? ggml_reshape_2d(c, as<Embedding>(blocks["token_embedding"])->forward(ctx, ids), embed_dim, n)
                         : ggml_get_rows(c, params["token_embedding.weight"], flat);  // F32 [embed_dim, n]
    if (custom_rows != nullptr) {
        // Both gathers side by side, then each token takes its row from one of them.
        ggml_tensor* custom = ggml_get_rows(c, custom_rows, custom_ids);  // F32 [embed_dim, n]
        // The concatenation is [embed_dim, 2n], table rows first. With n = 77, token 5 takes row 5
        // when it is ordinary and row 82 (77 + 5) when it is custom.
        x = ggml_get_rows(c, ggml_concat(c, x, custom, 1), pick);
        ggml_set_name(x, "clip_text.custom_embeddings");
    }
    // Restores the split into rows, so that the position table [embed_dim, n_token] is broadcast
    // over the rows and each one starts at position 0.
    x = ggml_reshape_3d(c, x, embed_dim, ids->ne[0], ids->ne[1]);
    return ggml_add(c, x, position);
}

// ---------------------------------------------------------------------------------------------
// Layers

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, bool use_gelu) : use_gelu(use_gelu) {
    // Block keys are parts of the weight names in the checkpoint, so renaming one breaks the match
    // with the stored weights. The same holds for the other blocks here.
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

ggml_tensor* CLIPMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = as<Linear>(blocks["fc1"])->forward(ctx, x);
    // Both activations may overwrite their input, since nothing else reads the output of fc1.
    h = use_gelu ? ggml_gelu_erf_inplace(ctx->ctx, h) : ggml_ext_gelu_quick(ctx->ctx, h, true);
    return as<Linear>(blocks["fc2"])->forward(ctx, h);
}

// The attention block must be told the layout up front, because fused and separate projections
// have different weights.
CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv, bool use_gelu)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size) {
    blocks["self_attn"] = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, fused_qkv);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, 1e-5f);
    blocks["mlp"] = std::make_shared<CLIPMLP>(d_model, intermediate_size, use_gelu);
}

// Normalises before each sub-block and adds the result to the unnormalised input. The second norm
// has to read x after the attention was added, so the two halves cannot be swapped or run side by
// side.
ggml_tensor* CLIPLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_tensor* h = as<LayerNorm>(blocks["layer_norm1"])->forward(ctx, x);
    x = ggml_add(ctx->ctx, x, as<MultiheadAttention>(blocks["self_attn"])->forward(ctx, h, mask));
    h = as<LayerNorm>(blocks["layer_norm2"])->forward(ctx, x);
    return ggml_add(ctx->ctx, x, as<CLIPMLP>(blocks["mlp"])->forward(ctx, h));
}

CLIPEncoder::CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv,
                         bool use_gelu)
    : n_layer(n_layer) {
    // Creates every layer whatever clip_skip will be, because that value arrives with each call
    // and may differ between calls.
    for (int64_t i = 0; i < n_layer; ++i) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, fused_qkv, use_gelu);
    }
}

// For 12 layers, clip_skip 1 gives 12, 2 gives 11, 12 gives 1 and 13 gives 0. A value of 14 would
// give -1, which is turned back into all 12. Zero is tested before the range check so that it
// stays zero.
int64_t CLIPEncoder::layers_run(int clip_skip) const {
    const int64_t count = clip_skip <= 0 ? n_layer : n_layer - clip_skip + 1;
    if (n_layer < 1 || count == 0) {
        return 0;
    }
    return count < 0 || count > n_layer ? n_layer : count;
}

ggml_tensor* CLIPEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                                  const std::string& cut_prefix) {
    // When the count is 0 the loop does not run and the embeddings come back unchanged.
    const int64_t count = layers_run(clip_skip);
    for (int64_t i = 0; i < count; ++i) {
        x = as<CLIPLayer>(blocks["layers." + std::to_string(i)])->forward(ctx, x, mask);
        // An empty prefix turns the marking off. The layer index is part of the name, so each cut
        // in a graph is distinct.
        if (!cut_prefix.empty()) {
            tavrin::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(i), "x");
        }
    }
    return x;
}

// ---------------------------------------------------------------------------------------------
// Text model

CLIPTextModel::CLIPTextModel(const CLIPTextConfig& config, bool use_final_layer_norm, bool force_f32_token_table,
                             bool fused_qkv, bool projection_stored_in_out)
    : config(config),
      use_final_layer_norm(use_final_layer_norm),
      fused_qkv(fused_qkv),
      projection_stored_in_out(projection_stored_in_out) {
    blocks["embeddings"] =
        std::make_shared<CLIPEmbeddings>(config.hidden_size, config.vocab_size, config.n_token, force_f32_token_table);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(config.n_layer, config.hidden_size, config.n_head,
                                                      config.intermediate_size, fused_qkv, config.use_gelu);
    // Created even when use_final_layer_norm is false, because the pooled output is normalised in
    // either case.
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(config.hidden_size, 1e-5f);
}

void CLIPTextModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                const std::string& prefix) {
    // Leaving the entry out of params is what tells forward to skip the projection.
    if (!config.has_text_projection) {
        return;
    }
    const ggml_type type = loadable_type(tensor_storage_map, prefix + "text_projection", GGML_TYPE_F32);
    // F32 [hidden, projection] (transformers) or [projection, hidden] (OpenCLIP)
    params["text_projection"] = projection_stored_in_out
                                    ? ggml_new_tensor_2d(ctx, type, config.projection_dim, config.hidden_size)
                                    : ggml_new_tensor_2d(ctx, type, config.hidden_size, config.projection_dim);
}

// The runner uses this tensor's type and width as the pattern for custom rows, which are gathered
// next to it.
ggml_tensor* CLIPTextModel::get_token_embedding_weight() {
    return as<CLIPEmbeddings>(blocks["embeddings"])->token_embedding_weight();
}

bool CLIPTextModel::int8_token_table() {
    return as<CLIPEmbeddings>(blocks["embeddings"])->int8_token_table();
}

ggml_tensor* CLIPTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* ids, ggml_tensor* custom_rows,
                                    ggml_tensor* custom_ids, ggml_tensor* pick, ggml_tensor* mask, size_t pooled_index,
                                    bool return_pooled, int clip_skip) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = as<CLIPEmbeddings>(blocks["embeddings"])->forward(ctx, ids, custom_rows, custom_ids, pick);
    tavrin::ggml_graph_cut::mark_graph_cut(x, "clip_text.prelude", "x");
    // Passing -1 makes the encoder run all layers, so a pooled result does not depend on
    // clip_skip.
    x = as<CLIPEncoder>(blocks["encoder"])->forward(ctx, x, mask, return_pooled ? -1 : clip_skip, "clip_text");
    if (return_pooled || use_final_layer_norm) {
        x = as<LayerNorm>(blocks["final_layer_norm"])->forward(ctx, x);
    }
    if (!return_pooled) {
        return x;
    }
    // The offset counts tokens from the start of the tensor and so falls in row 0. With hidden
    // size 768 in F32, nb[1] is 3072 bytes and position 76 starts at byte 233472. An index past
    // the window would land in another row or beyond the data, which is why compute rejects it
    // beforehand.
    ggml_tensor* pooled = ggml_view_1d(c, x, x->ne[0], pooled_index * x->nb[1]);
    auto it = params.find("text_projection");
    if (it == params.end()) {
        LOG_VERBOSE("identity projection");
        // The view shares memory with the full hidden states, so it is copied into a tensor of its
        // own.
        return ggml_cont(c, pooled);
    }
    ggml_tensor* w = it->second;
    // The linear step needs the weight's first dimension to equal the hidden size. The stored
    // [projection, hidden] is therefore transposed, and made contiguous because a transpose is
    // only a view with swapped strides.
    if (projection_stored_in_out) {
        w = ggml_cont(c, ggml_transpose(c, w));  // [hidden, projection]
    }
    pooled = ggml_ext_linear(c, pooled, w, nullptr, false, 1.0f);
    ggml_set_name(pooled, "clip_text.pooled");
    return pooled;
}

// ---------------------------------------------------------------------------------------------
// Runner

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, int variant, bool use_final_layer_norm,
                                         bool force_f32_token_table, std::shared_ptr<DeviceResidencyManager> manager)
    : CLIPTextModelRunner(backend, tensor_storage_map, prefix, CLIPTextConfig::for_variant(variant),
                          use_final_layer_norm, force_f32_token_table, std::move(manager)) {}

// Probing happens while the delegated constructor's arguments are evaluated, so the layout is
// known before the model member is built. The body runs last and can compare the resolved prefix
// with the requested one.
CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const std::string& prefix, const CLIPTextConfig& config,
                                         bool use_final_layer_norm, bool force_f32_token_table,
                                         std::shared_ptr<DeviceResidencyManager> manager)
    : CLIPTextModelRunner(backend, tensor_storage_map, probe_layout(tensor_storage_map, prefix, config), config,
                          use_final_layer_norm, force_f32_token_table, std::move(manager)) {
    if (prefix_ != prefix) {
        LOG_INFO("clip: weights under '%s' (saved without the text_model level)", prefix_.c_str());
    }
}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                         const Layout& layout, const CLIPTextConfig& config, bool use_final_layer_norm,
                                         bool force_f32_token_table, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)),
      model(config, use_final_layer_norm, force_f32_token_table, layout.fused_qkv, layout.projection_stored_in_out),
      prefix_(layout.prefix) {
    // Done in the body because it needs the base runner's parameter context and the finished model
    // and prefix. The result is kept instead of thrown, and compute refuses to run when it is
    // false.
    valid_ = model.init(get_params_ctx(), tensor_storage_map, prefix_);
}

// The order matters: both later probes search under the resolved prefix, and the projection probe
// falls back on the attention answer.
CLIPTextModelRunner::Layout CLIPTextModelRunner::probe_layout(const TensorStorageMap& tensor_storage_map,
                                                              const std::string& prefix, const CLIPTextConfig& config) {
    Layout layout;
    layout.prefix = resolve_prefix(tensor_storage_map, prefix);
    layout.fused_qkv = has_fused_qkv(tensor_storage_map, layout.prefix);
    layout.projection_stored_in_out =
        projection_stored_in_out(tensor_storage_map, dotted(layout.prefix), config, layout.fused_qkv);
    return layout;
}

// Uses the same prefix as the initialisation, so the names given here equal those looked up in the
// catalog.
void CLIPTextModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// Expects arguments already checked by compute. It works on copies of the ids and leaves its
// arguments unchanged, so calling it again with the same ones describes the same graph.
ggml_cgraph* CLIPTextModelRunner::build_graph(const tavrin::Tensor<int>& input_ids, int custom_row_count,
                                              const void* custom_rows, size_t pooled_index, bool return_pooled,
                                              int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(2048);
    const int64_t n = input_ids.shape()[0];
    const int64_t vocab = model.config.vocab_size;

    // Ids of custom rows gather row 0 of the table; their own rows come from the custom gather.
    tavrin::Tensor<int> table_ids = input_ids;
    ggml_tensor* custom = nullptr;
    ggml_tensor* custom_ids = nullptr;
    ggml_tensor* pick = nullptr;
    bool any_custom = false;
    // Looks for at least one custom id first, so that a prompt without any gets the plain gather
    // even when custom rows were supplied.
    for (int id : input_ids.values()) {
        any_custom = any_custom || id >= vocab;
    }
    if (custom_row_count > 0 && custom_rows != nullptr && any_custom) {
        const int64_t total = input_ids.numel();
        tavrin::Tensor<int> rows({total});
        tavrin::Tensor<int> choice({total});
        // Every token gets an entry in all three index lists, with 0 as a valid filler for the
        // gather it does not use. With a vocabulary of 49408 and 77 tokens, id 49410 at position 3
        // gives table id 0, custom row 2 and choice 80 (77 + 3). An ordinary id 320 there gives
        // 320, 0 and 3.
        for (int64_t i = 0; i < total; ++i) {
            const int id = input_ids.values()[(size_t)i];
            const bool is_custom = id >= vocab;
            table_ids.values()[(size_t)i] = is_custom ? 0 : id;
            rows.values()[(size_t)i] = is_custom ? (int)(id - vocab) : 0;
            choice.values()[(size_t)i] = (int)(is_custom ? total + i : i);
        }
        ggml_tensor* table = model.get_token_embedding_weight();
        // [hidden, custom_row_count] in the table's type
        custom = ggml_new_tensor_2d(compute_ctx(), table->type, table->ne[0], custom_row_count);
        ggml_set_name(custom, "clip_text.custom_rows");
        // The bytes are taken as they are, in the table's type; there is no conversion, so the
        // caller must supply rows already in that format.
        set_backend_tensor_data(custom, custom_rows);
        custom_ids = make_input_tensor(std::move(rows));
        pick = make_input_tensor(std::move(choice));
    }
    // Built after the block above, which may have replaced custom ids with 0. The raw ids would
    // reach past the end of the table.
    ggml_tensor* ids = make_input_tensor(std::move(table_ids));  // I32 [n_token, rows]

    // Causal mask F32 [n, n]: key i0 after query i1 is masked.
    tavrin::Tensor<float> mask_data({n, n});
    // The mask is added to the attention scores, so minus infinity leaves a later token no weight
    // after softmax. For n = 3 the entries written are 1, 2 and 5: token 0 cannot see 1 and 2, and
    // token 1 cannot see 2. One mask serves all rows.
    for (int64_t i1 = 0; i1 < n; ++i1) {
        for (int64_t i0 = i1 + 1; i0 < n; ++i0) {
            mask_data.values()[(size_t)(i1 * n + i0)] = -std::numeric_limits<float>::infinity();
        }
    }
    ggml_tensor* mask = make_input_tensor(std::move(mask_data));

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model.forward(&ctx, ids, custom, custom_ids, pick, mask, pooled_index, return_pooled, clip_skip);
    // Adds the output and everything it depends on to the graph, so tensors that do not lead to it
    // are left out.
    ggml_build_forward_expand(gf, out);
    return gf;
}

tavrin::Tensor<float> CLIPTextModelRunner::compute(int n_threads, const tavrin::Tensor<int>& input_ids,
                                                   int custom_row_count, const void* custom_rows, size_t pooled_index,
                                                   bool return_pooled, int clip_skip,
                                                   bool free_compute_buffer_immediately) {
    const int64_t n_token = model.config.n_token;
    if (!valid_) {
        LOG_ERROR("clip: the text encoder's weights could not be set up");
        return {};
    }
    // Emptiness is tested first because the shape is read afterwards. One or two dimensions are
    // accepted, so a single window may be passed without a row dimension.
    if (input_ids.empty() || input_ids.dim() > 2 || input_ids.shape()[0] != n_token) {
        LOG_ERROR("clip: expected rows of %lld token ids", (long long)n_token);
        return {};
    }
    // Custom rows extend the id range only when their data is present. With a vocabulary of 49408
    // and 2 custom rows the limit is 49410, so 49408 and 49409 are the custom ids accepted.
    const int64_t limit = (int64_t)model.config.vocab_size + (custom_rows != nullptr ? custom_row_count : 0);
    for (int id : input_ids.values()) {
        if (id < 0 || id >= limit) {
            LOG_ERROR("clip: token id %d is outside the table of %lld rows", id, (long long)limit);
            return {};
        }
    }
    // Custom rows are handed over as plain data in the table's type, with no scale to go with
    // them. The call is refused as soon as rows are supplied, even if no id selects one.
    if (custom_rows != nullptr && custom_row_count > 0 && model.int8_token_table()) {
        LOG_ERROR("clip: custom embeddings cannot be added to an int8 token table");
        return {};
    }
    // The index is ignored for per-token output, so it is checked only when it will be used.
    if (return_pooled && pooled_index >= (size_t)n_token) {
        LOG_ERROR("clip: pooled position %zu is outside the window of %lld tokens", pooled_index, (long long)n_token);
        return {};
    }
    // Captures by reference, so the graph can be built only while this call and its arguments are
    // alive.
    auto get_graph = [&]() {
        return build_graph(input_ids, custom_row_count, custom_rows, pooled_index, return_pooled, clip_skip);
    };
    std::optional<tavrin::Tensor<float>> result =
        GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false);
    // The pooled output is a single vector and is handed over as it is; a computation without a
    // result becomes an empty tensor.
    if (return_pooled) {
        return result.has_value() ? std::move(*result) : tavrin::Tensor<float>();
    }
    return take_output_tensor(std::move(result), 3);
}
