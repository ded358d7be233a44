/*
 * Builds and runs the ggml graphs of three networks that share one pattern: blocks describe the
 * layers, a model chains them, and a runner owns the model, checks its weights and feeds it host
 * data. A runner's constructor creates the parameter tensors and compares them with the stored
 * records; only if that succeeds does compute go past its first test. Each compute validates the
 * input shape, then hands GGMLRunner::compute a callback that declares the input tensors and calls
 * the model's forward. The forward methods only add nodes to a graph, so no numbers exist until
 * the runner executes it. SigVQRunner also computes interpolation tables on the host, which enter
 * its graph as extra inputs.
 */
#include "model/te/llada_image_te.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/graph/ggml_extend.h"
#include "model/common/graph_prelude.h"

namespace tavrin::llada_image_te {

namespace {

using tavrin::graph_prelude::as;

// Blocks are held under their base type, so the cast to UnaryBlock is what gives access to the
// one-input forward. Blocks with other signatures, such as QueryAttention, are cast to their own
// class where they are called.
ggml_tensor* unary(const std::shared_ptr<GGMLBlock>& block, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<UnaryBlock>(block)->forward(ctx, x);
}

// Every parameter of the runner's tree must have a stored record of its shape.
bool check_records(const char* desc, const std::map<std::string, ggml_tensor*>& tensors,
                   const TensorStorageMap& tensor_storage_map) {
    // The loop stops at the first mismatch, so one log line names one weight even if several are
    // wrong. Records that no parameter asks for are ignored.
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            LOG_ERROR("%s: the model files hold no weight '%s'", desc, name.c_str());
            return false;
        }
        const TensorStorage& ts = it->second;
        // A ggml tensor has four dimensions while a record carries five, so the fifth must be 1
        // for the shapes to agree. Only shapes are compared; the stored type may differ from the
        // tensor's.
        if (ts.ne[0] != t->ne[0] || ts.ne[1] != t->ne[1] || ts.ne[2] != t->ne[2] || ts.ne[3] != t->ne[3] ||
            ts.ne[4] != 1) {
            LOG_ERROR("%s: weight '%s' is [%lld, %lld, %lld, %lld]; the network needs [%lld, %lld, %lld, %lld]", desc,
                      name.c_str(), (long long)ts.ne[0], (long long)ts.ne[1], (long long)ts.ne[2], (long long)ts.ne[3],
                      (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3]);
            return false;
        }
    }
    return true;
}

// A [d0, d1] host tensor of at least one column as a graph input, or null after an error line.
bool check_matrix(const char* desc, const tavrin::Tensor<float>& x, int64_t width) {
    // A one-dimensional input counts as a single column. The test against width rejects zero
    // columns, which the product test alone would accept (0 == width * 0). The product test forces
    // a third dimension to be 1: with width 2048, [2048, 5, 2] holds 20480 values against 2048 * 5
    // = 10240 and is refused.
    if (x.dim() < 1 || x.dim() > 3 || x.shape()[0] != width || x.numel() < width ||
        x.numel() != width * (x.dim() >= 2 ? x.shape()[1] : 1)) {
        LOG_ERROR("%s: expected an input [%lld, n] with n >= 1", desc, (long long)width);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Query former

QueryAttention::QueryAttention(int64_t dim, int64_t num_heads) : dim(dim), num_heads(num_heads) {
    // Only the output projection is a child block; the three input projections are raw parameters
    // created in init_params, because they are stored as one packed tensor.
    blocks["out_proj"] = std::make_shared<Linear>(dim, dim, true);
}

void QueryAttention::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    // The name is appended directly, so the prefix must already end in its separator. The same key
    // then goes to the type lookups below, and it has to match the stored record.
    const std::string name = prefix + "in_proj_weight";
    ggml_type type = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F32);
    // The two 8-bit float formats are not kept as the parameter's type; BF16 takes their place
    // before the block size is examined.
    if (type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2) {
        type = GGML_TYPE_BF16;
    }
    // A row of a quantised type must consist of whole blocks. With a block size of 32, a dim of
    // 2048 fits exactly, while a dim of 48 would leave half a block and falls back to F32.
    const int64_t block = ggml_blck_size(type);
    if (block <= 0 || dim % block != 0) {
        type = GGML_TYPE_F32;
    }
    // The three projections lie one after another along dimension 1, dim rows each, so forward can
    // separate them between rows without cutting through a quantised block.
    params["in_proj_weight"] = ggml_new_tensor_2d(ctx, loadable_type(tensor_storage_map, name, type), dim, 3 * dim);
    params["in_proj_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * dim);
}

ggml_tensor* QueryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* xq, ggml_tensor* xkv, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["in_proj_weight"];
    ggml_tensor* b = params["in_proj_bias"];
    // Part k covers rows k * dim up to but not including (k + 1) * dim. With dim 2048, part 1 is
    // rows 2048 to 4095, the key projection; the bias is cut at the same offsets so that each
    // weight keeps its own bias.
    auto w_part = [&](int64_t k) { return ggml_ext_slice(c, w, 1, k * dim, (k + 1) * dim); };
    auto b_part = [&](int64_t k) { return ggml_ext_slice(c, b, 0, k * dim, (k + 1) * dim); };
    ggml_tensor* q = ggml_ext_linear(c, xq, w_part(0), b_part(0), false, 1.0f, ctx->cpu_gemm);
    // Keys and values both come from xkv and so share its length, while the result takes its
    // length from xq.
    ggml_tensor* k = ggml_ext_linear(c, xkv, w_part(1), b_part(1), false, 1.0f, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_linear(c, xkv, w_part(2), b_part(2), false, 1.0f, ctx->cpu_gemm);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    return unary(blocks["out_proj"], ctx, a);
}

QueryFormerBlock::QueryFormerBlock(const QueryFormerParams& p) {
    // Both flags are false, so these norms have no stored weights and check_records asks for none.
    // The two SigVQ norms pass true instead and do need records.
    blocks["norm_q"] = std::make_shared<LayerNorm>(p.hidden_size, p.eps, false, false);
    blocks["norm_k"] = std::make_shared<LayerNorm>(p.hidden_size, p.eps, false, false);
    blocks["cross_attn"] = std::make_shared<QueryAttention>(p.hidden_size, p.num_heads);
    blocks["norm1"] = std::make_shared<LayerNorm>(p.hidden_size, p.eps, false, false);
    blocks["mlp.fc1"] = std::make_shared<Linear>(p.hidden_size, p.intermediate_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(p.intermediate_size, p.hidden_size, true);
}

// The queries attend to kv but kv is never updated, so every block in a stack reads the same
// original sequence and normalises it for itself.
ggml_tensor* QueryFormerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* kv, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h = unary(blocks["norm_q"], ctx, q);
    ggml_tensor* k = unary(blocks["norm_k"], ctx, kv);
    // Both residuals add the normalised state, not the block's input.
    h = ggml_add(c, h, as<QueryAttention>(blocks["cross_attn"])->forward(ctx, h, k, mask));
    // Overwriting h here is what makes the feed-forward residual start from the normalised state;
    // adding to the earlier h would change the result.
    h = unary(blocks["norm1"], ctx, h);
    ggml_tensor* m = ggml_gelu(c, unary(blocks["mlp.fc1"], ctx, h));
    return ggml_add(c, h, unary(blocks["mlp.fc2"], ctx, m));
}

QueryFormerModel::QueryFormerModel(const QueryFormerParams& p) : config(p) {
    for (int64_t i = 0; i < p.num_layers; ++i) {
        // The child names are rebuilt from the same index in forward and are also part of the
        // stored weight names, so the spelling must agree in all three places.
        blocks["query_blocks." + std::to_string(i)] = std::make_shared<QueryFormerBlock>(p);
    }
}

void QueryFormerModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    (void)loadable_type(tensor_storage_map, prefix + "meta_queries", GGML_TYPE_F32);  // refuses what it cannot convert
    // The parameter is F32 whatever type the record has, because it enters the graph directly as
    // the initial query state and not through a linear layer.
    params["meta_queries"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_queries);
}

ggml_tensor* QueryFormerModel::forward(GGMLRunnerContext* ctx, ggml_tensor* kv, ggml_tensor* mask) {
    // The learned queries are the starting state, so the output has num_queries columns however
    // long kv is. The added dimension of 1 is the batch, which limits this model to one prompt per
    // graph.
    ggml_tensor* q = ggml_reshape_3d(ctx->ctx, params["meta_queries"], config.hidden_size, config.num_queries, 1);
    for (int64_t i = 0; i < config.num_layers; ++i) {
        q = as<QueryFormerBlock>(blocks["query_blocks." + std::to_string(i)])->forward(ctx, q, kv, mask);
    }
    return q;
}

// ---------------------------------------------------------------------------------------------
// Text projection

TextProjectionAttention::TextProjectionAttention(const TextProjectionParams& p)
    : num_heads(p.num_heads), head_dim(p.hidden_size / p.num_heads) {
    for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        blocks[n] = std::make_shared<Linear>(p.hidden_size, p.hidden_size, true);
    }
    // The norms are head_dim wide, not hidden_size wide, so a single norm is shared by all heads;
    // with the defaults that is 2048 / 32 = 64 values.
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, p.eps, false);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, p.eps, false);
}

ggml_tensor* TextProjectionAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], B = x->ne[2];
    ggml_tensor* q = unary(blocks["q_proj"], ctx, x);
    ggml_tensor* k = unary(blocks["k_proj"], ctx, x);
    ggml_tensor* v = unary(blocks["v_proj"], ctx, x);
    // The RMS norm works along the first dimension, so splitting the width into [head_dim,
    // num_heads] makes it normalise each head separately. Without the reshape it would mix all
    // heads into one scale. Values are left unnormalised.
    q = unary(blocks["q_norm"], ctx, ggml_reshape_4d(c, q, head_dim, num_heads, L, B));
    k = unary(blocks["k_norm"], ctx, ggml_reshape_4d(c, k, head_dim, num_heads, L, B));
    // The attention helper takes the full width and the head count, as the untouched v shows, so
    // the heads are folded back before the call.
    q = ggml_reshape_3d(c, q, head_dim * num_heads, L, B);
    k = ggml_reshape_3d(c, k, head_dim * num_heads, L, B);
    // The null mask lets every position attend to every other, later ones included.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
    return unary(blocks["out_proj"], ctx, a);
}

TextProjectionBlock::TextProjectionBlock(const TextProjectionParams& p) {
    blocks["self_attn"] = std::make_shared<TextProjectionAttention>(p);
    blocks["layer_norm1"] = std::make_shared<RMSNorm>(p.hidden_size, p.eps, false);
    blocks["layer_norm2"] = std::make_shared<RMSNorm>(p.hidden_size, p.eps, false);
    blocks["mlp.fc1"] = std::make_shared<Linear>(p.hidden_size, p.intermediate_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(p.intermediate_size, p.hidden_size, true);
}

// A pre-norm block: each residual adds the state from before its norm, unlike QueryFormerBlock,
// which adds the normalised one. The two forms are not interchangeable for trained weights.
ggml_tensor* TextProjectionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* f = ggml_add(
        c, x, as<TextProjectionAttention>(blocks["self_attn"])->forward(ctx, unary(blocks["layer_norm1"], ctx, x)));
    ggml_tensor* m = ggml_gelu(c, unary(blocks["mlp.fc1"], ctx, unary(blocks["layer_norm2"], ctx, f)));
    return ggml_add(c, f, unary(blocks["mlp.fc2"], ctx, m));
}

TextProjectionModel::TextProjectionModel(const TextProjectionParams& p) : config(p) {
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TextProjectionBlock>(p);
    }
    // The projector runs once after the last layer and is the only step that changes the width,
    // from hidden_size to output_size.
    blocks["projector"] = std::make_shared<Linear>(p.hidden_size, p.output_size, true);
}

ggml_tensor* TextProjectionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int64_t i = 0; i < config.num_layers; ++i) {
        x = as<TextProjectionBlock>(blocks["layers." + std::to_string(i)])->forward(ctx, x);
    }
    return unary(blocks["projector"], ctx, x);
}

// ---------------------------------------------------------------------------------------------
// SigVQ

SigVQAttention::SigVQAttention(const SigVQParams& p) : num_heads(p.num_heads), head_dim(p.hidden_size / p.num_heads) {
    // One linear layer yields q, k and v side by side in its output, so here the result is sliced
    // along dimension 0, whereas QueryAttention slices the weight before multiplying.
    blocks["qkv"] = std::make_shared<Linear>(p.hidden_size, 3 * p.hidden_size, true);
    blocks["proj"] = std::make_shared<Linear>(p.hidden_size, p.hidden_size, true);
}

ggml_tensor* SigVQAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y = unary(blocks["qkv"], ctx, x);
    // This equals hidden_size only when the heads divide it evenly, which the runner requires.
    // With the defaults w is 16 * 96 = 1536, and the slices are 0 to 1535, 1536 to 3071 and 3072
    // to 4607.
    const int64_t w = num_heads * head_dim;
    ggml_tensor* q = ggml_ext_slice(c, y, 0, 0, w);
    ggml_tensor* k = ggml_ext_slice(c, y, 0, w, 2 * w);
    ggml_tensor* v = ggml_ext_slice(c, y, 0, 2 * w, 3 * w);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
    return unary(blocks["proj"], ctx, a);
}

SigVQBlock::SigVQBlock(const SigVQParams& p) {
    blocks["norm1"] = std::make_shared<LayerNorm>(p.hidden_size, p.eps, true, true);
    blocks["norm2"] = std::make_shared<LayerNorm>(p.hidden_size, p.eps, true, true);
    blocks["attn"] = std::make_shared<SigVQAttention>(p);
    blocks["mlp.fc1"] = std::make_shared<Linear>(p.hidden_size, p.intermediate_size, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(p.intermediate_size, p.hidden_size, true);
}

ggml_tensor* SigVQBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* f = ggml_add(c, x, as<SigVQAttention>(blocks["attn"])->forward(ctx, unary(blocks["norm1"], ctx, x)));
    // This is the exact GELU based on erf; ggml_gelu, used by the other two networks, is the tanh
    // approximation, so swapping them shifts the results slightly.
    ggml_tensor* m = ggml_gelu_erf(c, unary(blocks["mlp.fc1"], ctx, unary(blocks["norm2"], ctx, f)));
    return ggml_add(c, f, unary(blocks["mlp.fc2"], ctx, m));
}

SigVQModel::SigVQModel(const SigVQParams& p) : config(p) {
    // Kernel and stride are both patch_size, so patches do not overlap and each pixel contributes
    // to at most one token.
    blocks["visual.patch_embed.proj"] =
        std::make_shared<Conv2d>(p.num_channels, p.hidden_size, std::pair<int, int>{p.patch_size, p.patch_size},
                                 std::pair<int, int>{p.patch_size, p.patch_size});
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["visual.blocks." + std::to_string(i)] = std::make_shared<SigVQBlock>(p);
    }
    blocks["vqmodel.quant_conv"] = std::make_shared<Conv2d>(p.hidden_size, p.code_dim, std::pair<int, int>{1, 1});
    blocks["prior_projector.net.0.proj"] = std::make_shared<Linear>(p.prior_dim, p.prior_dim, true);
    blocks["prior_projector.net.2"] = std::make_shared<Linear>(p.prior_dim, p.prior_dim, true);
}

void SigVQModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const int64_t cells = config.grid() * config.grid();
    // These tables are read directly by the graph instead of through a layer, so they are
    // registered here as raw F32 parameters under their full dotted names.
    auto f32 = [&](const char* name, int64_t ne0, int64_t ne1) {
        (void)loadable_type(tensor_storage_map, prefix + name, GGML_TYPE_F32);  // refuses what it cannot convert
        params[name] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    };
    // There is one row per grid cell, numbered y * grid + x as in build_sigvq_position_tables.
    // With the defaults that is 128 * 128 = 16384 rows, which happens to equal codebook_size; the
    // two settings are independent.
    f32("visual.embeddings.position_embedding.weight", config.hidden_size, cells);
    f32("vqmodel.quantize.embedding.weight", config.code_dim, config.codebook_size);
    f32("prior_token_embedding.weight", config.prior_dim, config.codebook_size);
}

ggml_tensor* SigVQModel::forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* const index[4],
                                 ggml_tensor* const weight[4]) {
    ggml_context* c = ctx->ctx;
    const int64_t D = config.hidden_size;
    ggml_tensor* x = unary(blocks["visual.patch_embed.proj"], ctx, image);  // [cols, rows, D, 1]
    const int64_t cols = x->ne[0], rows = x->ne[1], T = cols * rows;
    // Merging cols and rows with cols as the faster dimension gives row-major patch order, the
    // order in which the position tables are filled. The permute then puts the channels first, as
    // the transformer blocks expect.
    ggml_tensor* t = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, x, T, D, 1), 1, 0, 2, 3));  // [D, T, 1]

    ggml_tensor* table = params["visual.embeddings.position_embedding.weight"];
    ggml_tensor* pos = nullptr;
    // Each pass fetches one bilinear corner for every patch and scales it; the weight's leading
    // dimension of 1 broadcasts over all D channels. The sum of the four passes is the
    // interpolated position embedding.
    for (int k = 0; k < 4; ++k) {
        ggml_tensor* p = ggml_mul(c, ggml_get_rows(c, table, index[k]), weight[k]);  // [D, T] * [1, T]
        pos = pos == nullptr ? p : ggml_add(c, pos, p);
    }
    t = ggml_add(c, t, ggml_reshape_3d(c, pos, D, T, 1));
    for (int64_t i = 0; i < config.num_layers; ++i) {
        t = as<SigVQBlock>(blocks["visual.blocks." + std::to_string(i)])->forward(ctx, t);
    }

    // The sequence is recast as an image T wide and 1 high with D channels, so the 1 x 1
    // convolution acts on each token alone. The ggml_cont is required because a permuted view is
    // not contiguous and cannot be reshaped.
    ggml_tensor* u = ggml_reshape_4d(c, ggml_cont(c, ggml_permute(c, t, 1, 0, 2, 3)), T, 1, D, 1);
    u = unary(blocks["vqmodel.quant_conv"], ctx, u);  // [T, 1, code_dim, 1]
    ggml_tensor* z =
        ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, u, T, config.code_dim, 1), 1, 0, 2, 3));  // [code_dim, T, 1]

    ggml_tensor* codebook = params["vqmodel.quantize.embedding.weight"];
    // With both sides scaled to unit length the matrix product gives cosine similarities, so the
    // length of a codebook entry does not influence the choice. The small epsilon keeps an
    // all-zero vector from dividing by zero.
    ggml_tensor* s = ggml_mul_mat(c, ggml_l2_norm(c, codebook, 1e-12f), ggml_l2_norm(c, z, 1e-12f));  // [codes, T, 1]
    ggml_tensor* codes = ggml_argmax(c, ggml_reshape_2d(c, s, config.codebook_size, T));              // I32 [T]
    ggml_set_name(codes, "sigvq.codes");
    // Only the index of the winning code goes on; the codebook vector itself is dropped. Row i of
    // the prior table must therefore belong to code i of the codebook.
    ggml_tensor* e = ggml_get_rows(c, params["prior_token_embedding.weight"], codes);  // [prior, T]
    e = ggml_reshape_3d(c, e, config.prior_dim, T, 1);
    e = ggml_silu(c, unary(blocks["prior_projector.net.0.proj"], ctx, e));
    return unary(blocks["prior_projector.net.2"], ctx, e);
}

void build_sigvq_position_tables(int64_t grid, int64_t rows, int64_t cols, SigVQPositionTables& out) {
    // The caller reuses the same tables between builds, so old entries must go first; otherwise
    // the new ones would be appended behind them.
    for (int k = 0; k < 4; ++k) {
        out.index[k].clear();
        out.weight[k].clear();
    }
    const double G = static_cast<double>(grid);
    // Limits a neighbour to the rows or columns that exist, 0 to grid - 1. It receives values that
    // are already floored, so the cast loses nothing.
    auto clamp = [&](double v) { return static_cast<int64_t>(std::min(std::max(v, 0.0), G - 1.0)); };
    for (int64_t i = 0; i < rows; ++i) {
        // Maps the centre of patch i to table coordinates. With grid 128 and 64 rows, i = 0 gives
        // 0.5 * 2 - 0.5 = 0.5, halfway between table rows 0 and 1. When rows equals grid, sy is
        // exactly i and the stored embedding is used unchanged.
        const double sy = (static_cast<double>(i) + 0.5) * G / static_cast<double>(rows) - 0.5;
        const double fy = std::floor(sy);
        const int64_t y0 = clamp(fy), y1 = clamp(fy + 1.0);
        // Taken from the unclamped floor. With grid 2 and 4 rows, i = 0 gives sy = -0.25, fy = -1
        // and ty = 0.75; both neighbours clamp to row 0, whose shares 0.25 and 0.75 add up to 1.
        const double ty = sy - fy;
        for (int64_t j = 0; j < cols; ++j) {
            const double sx = (static_cast<double>(j) + 0.5) * G / static_cast<double>(cols) - 0.5;
            const double fx = std::floor(sx);
            const int64_t x0 = clamp(fx), x1 = clamp(fx + 1.0);
            const double tx = sx - fx;
            // The corner order here must match the weights on the next line, since both are stored
            // under the same k. With grid 128, y0 = 1 and x0 = 3 give table row 131.
            const int64_t cells[4] = {y0 * grid + x0, y0 * grid + x1, y1 * grid + x0, y1 * grid + x1};
            const double weights[4] = {(1 - ty) * (1 - tx), (1 - ty) * tx, ty * (1 - tx), ty * tx};
            for (int k = 0; k < 4; ++k) {
                out.index[k].push_back(static_cast<int32_t>(cells[k]));
                out.weight[k].push_back(static_cast<float>(weights[k]));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Runners

QueryFormerRunner::QueryFormerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                     const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                                     const QueryFormerParams& params)
    : GGMLRunner(backend, std::move(manager)), config(params), model(params), prefix_(prefix) {
    // An early return leaves valid_ false, so the object still exists but compute refuses to run.
    // A remainder is rejected because the heads must split the width evenly.
    if (config.num_heads < 1 || config.hidden_size % config.num_heads != 0) {
        LOG_ERROR("%s: %lld heads do not divide the width %lld", get_desc().c_str(), (long long)config.num_heads,
                  (long long)config.hidden_size);
        return;
    }
    if (!model.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        return;
    }
    // Collected under the same prefix that init received, so that the names can be looked up in
    // the stored records. This confirms names and shapes, not that the weight data has been
    // loaded.
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    valid_ = check_records(get_desc().c_str(), tensors, tensor_storage_map);
}

void QueryFormerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> QueryFormerRunner::compute(int n_threads, const tavrin::Tensor<float>& x) {
    if (!valid_) {
        LOG_ERROR("%s: the query former's weights could not be set up", get_desc().c_str());
        return {};
    }
    if (!check_matrix(get_desc().c_str(), x, config.hidden_size)) {
        return {};
    }
    // The shape check has established that numel is an exact multiple of hidden_size, so this is
    // the column count for one-dimensional inputs too.
    const int64_t n = x.numel() / config.hidden_size;
    // The callback builds the graph when GGMLRunner::compute asks for it. It captures x and n by
    // reference, which is sound because both outlive that call.
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* in = ggml_new_tensor_3d(compute_ctx(), GGML_TYPE_F32, config.hidden_size, n, 1);
        set_backend_tensor_data(in, x.data());
        GGMLRunnerContext ctx = get_context(gf);
        // With no mask, each query can read all n prompt positions.
        ggml_build_forward_expand(gf, model.forward(&ctx, in, nullptr));
        return gf;
    };
    // The 2 goes with the two-dimensional result [hidden, num_queries]; SigVQRunner passes 3
    // because its result keeps a trailing dimension of 1.
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, true, false), 2);
}

TextProjectionRunner::TextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                                           const TextProjectionParams& params)
    : GGMLRunner(backend, std::move(manager)), config(params), model(params), prefix_(prefix) {
    if (config.num_heads < 1 || config.hidden_size % config.num_heads != 0) {
        LOG_ERROR("%s: %lld heads do not divide the width %lld", get_desc().c_str(), (long long)config.num_heads,
                  (long long)config.hidden_size);
        return;
    }
    if (!model.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        return;
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    valid_ = check_records(get_desc().c_str(), tensors, tensor_storage_map);
}

void TextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> TextProjectionRunner::compute(int n_threads, const tavrin::Tensor<float>& x) {
    if (!valid_) {
        LOG_ERROR("%s: the text projection's weights could not be set up", get_desc().c_str());
        return {};
    }
    if (!check_matrix(get_desc().c_str(), x, config.hidden_size)) {
        return {};
    }
    // The same count n is also the output length, since this network maps each column to one
    // column and only changes its width.
    const int64_t n = x.numel() / config.hidden_size;
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* in = ggml_new_tensor_3d(compute_ctx(), GGML_TYPE_F32, config.hidden_size, n, 1);
        set_backend_tensor_data(in, x.data());
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, in));
        return gf;
    };
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, true, false), 2);
}

SigVQRunner::SigVQRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager, const SigVQParams& params)
    : GGMLRunner(backend, std::move(manager)), config(params), model(params), prefix_(prefix) {
    // The patch size is tested before grid() is called because grid() divides by it. An image_size
    // of 8 with a patch_size of 16 gives a grid of 0 and is refused, as there would be no position
    // rows to interpolate.
    if (config.num_heads < 1 || config.hidden_size % config.num_heads != 0 || config.patch_size < 1 ||
        config.grid() < 1) {
        LOG_ERROR("%s: the configuration has no whole head width or no position grid", get_desc().c_str());
        return;
    }
    if (!model.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        return;
    }
    std::map<std::string, ggml_tensor*> tensors;
    get_param_tensors(tensors);
    valid_ = check_records(get_desc().c_str(), tensors, tensor_storage_map);
}

void SigVQRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// Overwrites tables_, so a reference obtained from position_tables shows the new contents after
// the next build.
void SigVQRunner::build_position_tables(int64_t rows, int64_t cols) {
    build_sigvq_position_tables(config.grid(), rows, cols, tables_);
}

tavrin::Tensor<float> SigVQRunner::compute(int n_threads, const tavrin::Tensor<float>& image) {
    const std::string desc = get_desc();
    if (!valid_) {
        LOG_ERROR("%s: the image tokenizer's weights could not be set up", desc.c_str());
        return {};
    }
    const auto& s = image.shape();
    // The dimension count is tested first because s[2] and s[3] are only read once those entries
    // are known to exist.
    if (image.dim() < 3 || image.dim() > 4 || s[2] != config.num_channels || (image.dim() == 4 && s[3] != 1)) {
        LOG_ERROR("%s: expected one image [width, height, %lld, 1]", desc.c_str(), (long long)config.num_channels);
        return {};
    }
    // Integer division drops partial patches at the far edges. With 16-pixel patches, a 50 x 40
    // image gives 3 columns and 2 rows, so 6 tokens.
    const int64_t cols = s[0] / config.patch_size, rows = s[1] / config.patch_size;
    if (cols < 1 || rows < 1) {
        LOG_ERROR("%s: a %lldx%lld image holds no whole %d-pixel patch", desc.c_str(), (long long)s[0], (long long)s[1],
                  config.patch_size);
        return {};
    }
    // The limit applies to patches, not pixels, and may exceed the stored grid, in which case the
    // position table is upsampled. With 16-pixel patches a side of up to 8207 pixels still gives
    // 512 patches and passes.
    if (cols > kMaxPatchSide || rows > kMaxPatchSide) {
        LOG_ERROR("%s: a %lldx%lld image gives %lldx%lld patches; at most %lld a side", desc.c_str(), (long long)s[0],
                  (long long)s[1], (long long)cols, (long long)rows, (long long)kMaxPatchSide);
        return {};
    }
    // The input tensor keeps the full image size, because the host data is laid out with W values
    // per row; cropping the shape here would misalign every later row.
    const int64_t W = s[0], H = s[1];
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(16384);
        ggml_tensor* in = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, W, H, config.num_channels, 1);
        set_backend_tensor_data(in, image.data());
        // This must run before the data pointers below are taken, because refilling the vectors
        // can move their storage. The tables are a member, so those pointers remain valid after
        // the callback returns.
        build_position_tables(rows, cols);
        ggml_tensor* index[4];
        ggml_tensor* weight[4];
        for (int k = 0; k < 4; ++k) {
            // The length rows * cols must equal the number of patches that the convolution
            // produces from the same image, or the position sum could not be added to the tokens.
            index[k] = ggml_new_tensor_1d(compute_ctx(), GGML_TYPE_I32, rows * cols);
            set_backend_tensor_data(index[k], tables_.index[k].data());
            weight[k] = ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_F32, 1, rows * cols);
            set_backend_tensor_data(weight[k], tables_.weight[k].data());
        }
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, in, index, weight));
        return gf;
    };
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, true, false), 3);
}

}  // namespace tavrin::llada_image_te
