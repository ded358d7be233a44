/*
 * Runs an image transformer on ggml that turns a latent, a timestep and caption features into a
 * prediction, with an edit mode adding a reference latent and optional SigVQ features. The
 * configuration is read from weight names and shapes and checked before blocks are made; a refused
 * one leaves the network empty, and requests get an error message. For an accepted request the
 * runner builds position ids, turns them into a rotary table with one row per token, and the
 * network joins its padded token segments in the same order. The id functions and the forward
 * functions must therefore agree on segment order and padding.
 */
#include "model/diffusion/llada_image.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "model/common/block.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/z_image.h"

namespace tavrin::llada_image {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity of both graphs. ggml aborts when a graph outgrows the capacity it was created
// with, so a change that adds many operations per block has to be weighed against this number.
constexpr size_t kGraphNodes = 20480;
constexpr int64_t kMultiple = tavrin::z_image::kSequenceMultiple;
// Epsilon of the query and key norms inside the blocks; the other norms take norm_eps from the
// configuration.
constexpr float kQKNormEps = 1e-6f;
// Upper limit of the timestep embedding width: a model narrower than this uses its own width
// instead.
constexpr int64_t kAdaLNWidth = 256;
// The sum of the rotary axes, 32 + 48 + 48. A head of another width would not match the rotary
// table.
constexpr int64_t kHeadDim = 128;

using tavrin::graph_prelude::as;

// Integer rounding up to the next multiple: with 32, 5 gives 32, 32 stays 32, 33 gives 64 and 0
// stays 0. Both the id rows and the token padding use this function, which keeps their lengths
// equal.
int64_t padded(int64_t n) {
    return (n + kMultiple - 1) / kMultiple * kMultiple;
}

// Tokens [o, o + n) of x [dim, L, B] as a view.
ggml_tensor* token_slice(ggml_context* c, ggml_tensor* x, int64_t o, int64_t n) {
    // Shares memory with x and keeps its strides, so a caller that needs packed data must copy the
    // result, as both forward functions do with ggml_cont.
    return ggml_view_3d(c, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (size_t)o * x->nb[1]);
}

// Rows [o, o + n) of the rotary table [2, 2, half, rows].
ggml_tensor* table_rows(ggml_context* c, ggml_tensor* pe, int64_t o, int64_t n) {
    // Rows are the outermost dimension of the table, so the offset is a plain multiple of nb[3]
    // and the slice is one unbroken range.
    return ggml_view_4d(c, pe, pe->ne[0], pe->ne[1], pe->ne[2], n, pe->nb[1], pe->nb[2], pe->nb[3],
                        (size_t)o * pe->nb[3]);
}

// v [w, 1] repeated n times along the tokens.
ggml_tensor* repeat_cols(ggml_context* c, ggml_tensor* v, int64_t n) {
    // Gives every token of a segment the same conditioning vector, so that segments with different
    // timesteps can be joined into one [w, tokens] tensor.
    return ggml_repeat_4d(c, v, v->ne[0], n, 1, 1);
}

// The position in this array is the index into the counters of the probe: 0 for the main layers, 1
// and 2 for the two refiners.
const char* const kMarkers[3] = {"layers.", "noise_refiner.", "context_refiner."};

// Caption rows: (first + j, 0, 0) for j < d, then (0, 0, 0) up to a multiple of 32.
void append_text_rows(tavrin::rope::Ids& ids, int64_t d, int64_t first, tavrin::rope::Positions* positions) {
    // For d = 5 and first = 1 this writes 32 rows: 1 to 5 on the first axis, then 27 zero rows for
    // the pad tokens that the network appends.
    const int64_t rows = padded(d);
    for (int64_t j = 0; j < rows; ++j) {
        ids.push_back({j < d ? (float)(first + j) : 0.0f, 0.0f, 0.0f});
    }
    // The padding rows are counted too, since they are real rows of the table.
    if (positions != nullptr) {
        positions->token_count += (uint64_t)rows;
    }
}

// The image grid at first-axis index, then (0, 0, 0) rows up to a multiple of 32.
void append_image_rows(tavrin::rope::Ids& ids, int h, int w, int patch_size, int64_t index,
                       tavrin::rope::Positions* positions) {
    // The grid is built in its own list so that its row count is known without the rows already in
    // ids; the padding below depends on that count alone.
    tavrin::rope::Ids img;
    tavrin::rope::gen_img_ids(img, h, w, patch_size, 1, 3, (int)index, 0, 0, false, positions);
    const int64_t rows = (int64_t)img.size();
    ids.insert(ids.end(), img.begin(), img.end());
    for (int64_t j = rows; j < padded(rows); ++j) {
        ids.push_back({0.0f, 0.0f, 0.0f});
    }
    // gen_img_ids was handed the same record for the grid, so only the padding is added here.
    if (positions != nullptr) {
        positions->token_count += (uint64_t)(padded(rows) - rows);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

LLaDAImageConfig probe_llada_image_config(const TensorStorageMap& catalog, const std::string& prefix,
                                          std::string* error) {
    LLaDAImageConfig p;
    std::string problem;
    int64_t q_width = 0, k_width = 0;
    std::string q_name, k_name;
    int64_t counters[3] = {0, 0, 0};
    // The embedder and output weights are as wide as a flattened patch, channels times this area,
    // so dividing by it gives the channels. The patch size itself is not read from the weights but
    // stays at its default.
    const int64_t area = (int64_t)p.patch_size * p.patch_size;
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        const int64_t* ne = ts.ne;
        // Only matrices carry the widths read here. In ggml order ne[0] is the input width of a
        // linear weight and ne[1] its output width.
        if (ts.n_dims == 2) {
            if (tavrin::ends_with(name, "x_embedder.weight")) {
                p.in_channels = ne[0] / area;
                p.hidden_size = ne[1];
            } else if (tavrin::ends_with(name, "cap_embedder.1.weight")) {
                p.cap_feat_dim = ne[0];
                p.hidden_size = ne[1];
            } else if (tavrin::ends_with(name, "sigvq_embedder.1.weight")) {
                p.semantic_feat_dim = ne[0];
            } else if (tavrin::ends_with(name, "layers.0.attention.to_q.weight")) {
                q_width = ne[1];
                q_name = name;
            } else if (tavrin::ends_with(name, "layers.0.attention.to_k.weight")) {
                k_width = ne[1];
                k_name = name;
            } else if (tavrin::ends_with(name, "final_layer.linear.weight")) {
                p.out_channels = ne[1] / area;
            } else if (tavrin::z_image::is_timestep_hidden_weight(name)) {
                p.timestep_hidden = ne[1];
            }
        }
        // Runs for tensors of every rank, so a block is counted through any of its weights. A bad
        // index is remembered, but the scan goes on and fills in the rest of the record.
        for (int m = 0; m < 3; ++m) {
            const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, kMarkers[m]);
            if (!at.error.empty()) {
                if (problem.empty()) {
                    problem = at.error;
                }
            } else if (at.found) {
                // The count is the highest index plus one: blocks 0 to 29 give 30. A gap in the
                // numbering is not noticed here.
                counters[m] = std::max<int64_t>(counters[m], (int64_t)at.index + 1);
            }
        }
    }
    // Without any matching name the default count stays in place.
    if (counters[0] > 0) {
        p.num_layers = counters[0];
    }
    // One count serves all refiner stacks, so the longer of the two wins. The SigVQ refiner is not
    // counted itself but is later built with the same length.
    if (counters[1] > 0 || counters[2] > 0) {
        p.num_refiner_layers = std::max(counters[1], counters[2]);
    }
    // Turns a projection width into a number of heads: with 128-wide heads, 3840 gives 30. A width
    // such as 200 still returns the rounded-down 1, but the reason is recorded unless an earlier
    // problem already was; the first problem is the one reported.
    auto whole_heads = [&](int64_t width, const std::string& name) {
        if (problem.empty() && (width < p.head_dim || width % p.head_dim != 0)) {
            problem = "the weight " + name + " is " + std::to_string(width) + " wide, which is no whole number of " +
                      std::to_string(p.head_dim) + "-wide heads (the rotary axes are fixed)";
        }
        return width / p.head_dim;
    };
    // Without a key projection the key/value heads equal the query heads. When neither projection
    // is found, both defaults remain.
    if (q_width > 0) {
        p.num_heads = whole_heads(q_width, q_name);
        p.num_kv_heads = k_width > 0 ? whole_heads(k_width, k_name) : p.num_heads;
    } else if (k_width > 0) {
        p.num_kv_heads = whole_heads(k_width, k_name);
    }
    LOG_VERBOSE(
        "llada_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
        "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld, cap_feat_dim = %lld, semantic_feat_dim = %lld",
        (long long)p.num_layers, (long long)p.num_refiner_layers, (long long)p.hidden_size, (long long)p.num_heads,
        (long long)p.num_kv_heads, (long long)p.in_channels, (long long)p.out_channels, (long long)p.cap_feat_dim,
        (long long)p.semantic_feat_dim);
    // Written on success as well, so a message left over from an earlier call is cleared.
    if (error != nullptr) {
        *error = problem;
    }
    return p;
}

// Returns the first reason found, or an empty string. It serves probed records and records made by
// a caller, and the model constructor repeats it.
std::string check_llada_image_config(const LLaDAImageConfig& p) {
    auto n = [](int64_t v) { return std::to_string(v); };
    if (p.head_dim != kHeadDim || p.axes_dim_sum != kHeadDim) {
        return "heads of " + n(p.head_dim) + " do not fit the rotary axes (32, 48, 48)";
    }
    // The test for fewer than one key/value head stands before the remainder, which would
    // otherwise divide by zero. As an example, 30 query heads with 10 key/value heads pass, while
    // 30 with 8 do not.
    if (p.hidden_size < 1 || p.num_heads < 1 || p.num_kv_heads < 1 || p.num_heads % p.num_kv_heads != 0) {
        return "the width " + n(p.hidden_size) + " with " + n(p.num_heads) + " query and " + n(p.num_kv_heads) +
               " key/value heads is not a network (the query heads must be whole groups of the key/value heads)";
    }
    // Only patch size 1 passes, so in an accepted network each latent cell becomes one token.
    if (p.patch_size != 1 || p.in_channels < 1 || p.out_channels < 1 || p.cap_feat_dim < 1 || p.semantic_feat_dim < 1) {
        return "channels " + n(p.in_channels) + " / " + n(p.out_channels) + ", caption width " + n(p.cap_feat_dim) +
               " and SigVQ width " + n(p.semantic_feat_dim) + " must be positive";
    }
    // Zero blocks are allowed; the loops over that stack then simply do nothing.
    if (p.num_layers < 0 || p.num_layers >= tavrin::kMaxWeightBlockIndex || p.num_refiner_layers < 0 ||
        p.num_refiner_layers >= tavrin::kMaxWeightBlockIndex) {
        return "block counts " + n(p.num_layers) + " and " + n(p.num_refiner_layers) + " are outside 0 .. " +
               n(tavrin::kMaxWeightBlockIndex - 1);
    }
    return tavrin::z_image::check_timestep_hidden(p.timestep_hidden);
}

// The image index follows the padded caption length, not d. With d = 5 the caption takes 1 to 5,
// its padding fills 32 rows, and the whole image grid sits at index 33.
tavrin::rope::Ids text_to_image_ids(int64_t d, int h, int w, int patch_size, tavrin::rope::Positions* positions) {
    tavrin::rope::Ids ids;
    append_text_rows(ids, d, 1, positions);
    append_image_rows(ids, h, w, patch_size, padded(d) + 1, positions);
    return ids;
}

// Row order is caption, caption, reference, target, SigVQ, and forward_edit_core joins its tokens
// in that order. The first-axis values interleave instead: for d = 5 the first caption has 1 to 5,
// the reference 6, the second caption 8 to 12 and the target 13, which places each image just
// after its own caption.
tavrin::rope::Ids edit_ids(int64_t d, int h, int w, int patch_size, int64_t m, tavrin::rope::Positions* positions) {
    tavrin::rope::Ids ids;
    append_text_rows(ids, d, 1, positions);                          // first caption: 1 .. d
    append_text_rows(ids, d, d + 3, positions);                      // second caption: d + 3 .. 2d + 2
    append_image_rows(ids, h, w, patch_size, d + 1, positions);      // reference
    append_image_rows(ids, h, w, patch_size, 2 * d + 3, positions);  // target
    // SigVQ positions start after the number of rows written so far, padding included. With d = 5
    // and a 4 x 4 latent at patch size 1, four segments of 32 rows precede it, so the first value
    // is 129.
    if (m > 0) {
        append_text_rows(ids, m, (int64_t)ids.size() + 1, positions);
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Network

LLaDAImageModel::LLaDAImageModel(const LLaDAImageConfig& params) : config(params) {
    const LLaDAImageConfig& p = config;
    // The block map stays empty for a refused record, and init_params uses that as its sign to
    // create no weights.
    if (!check_llada_image_config(p).empty()) {
        return;  // a refused record builds nothing
    }
    const int64_t dim = p.hidden_size;
    blocks["x_embedder"] = std::make_shared<Linear>(p.in_channels * p.patch_size * p.patch_size, dim, true);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(p.timestep_hidden, 256, std::min(dim, kAdaLNWidth));
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(p.cap_feat_dim, p.norm_eps, false);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(p.cap_feat_dim, dim, true);
    for (const char* e : {"semantic_embedder", "sigvq_embedder"}) {
        blocks[std::string(e) + ".0"] = std::make_shared<RMSNorm>(p.semantic_feat_dim, p.norm_eps, false);
        blocks[std::string(e) + ".1"] = std::make_shared<Linear>(p.semantic_feat_dim, dim, true);
    }
    // With modulation the block is conditioned on the timestep and its forward call gets an
    // embedding; without it the call gets null. The flag here and the argument in the forward
    // functions have to change together.
    auto block = [&](bool modulation) {
        return std::make_shared<tavrin::z_image::JointTransformerBlock>(
            dim, p.head_dim, p.num_heads, p.num_kv_heads, p.multiple_of, p.qk_norm, p.ffn_dim_multiplier, p.norm_eps,
            kQKNormEps, modulation, false, true);
    };
    for (int64_t i = 0; i < p.num_refiner_layers; ++i) {
        blocks["noise_refiner." + std::to_string(i)] = block(true);
        blocks["context_refiner." + std::to_string(i)] = block(false);
        blocks["sigvq_refiner." + std::to_string(i)] = block(false);
    }
    for (int64_t i = 0; i < p.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = block(true);
    }
    blocks["final_layer"] = std::make_shared<tavrin::z_image::FinalLayer>(dim, p.patch_size, p.out_channels);
}

void LLaDAImageModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                  const std::string& prefix) {
    // Keeps a refused configuration, whose width may be unusable, from allocating the pad tokens.
    if (blocks.empty()) {
        return;
    }
    for (const char* name : {"cap_pad_token", "x_pad_token", "sigvq_pad_token"}) {
        params[name] = ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + name, GGML_TYPE_F32),
                                          config.hidden_size);  // F32 [dim]
    }
}

// Extends x [dim, L, B] to the padded length with copies of one stored vector; 5 tokens receive 27
// copies. It must run after the embedder, because the pad vector has the width of the model and
// not of the input features.
ggml_tensor* LLaDAImageModel::pad_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, const char* pad_token) {
    const int64_t pad = padded(x->ne[1]) - x->ne[1];
    // ggml cannot hold a useful zero-length repeat, so a sequence that already fits goes back
    // unchanged.
    if (pad == 0) {
        return x;
    }
    ggml_context* c = ctx->ctx;
    ggml_tensor* fill =
        ggml_repeat_4d(c, ggml_reshape_3d(c, params[pad_token], x->ne[0], 1, 1), x->ne[0], pad, x->ne[2], 1);
    return ggml_ext_concat(c, x, fill, 1, ctx->cpu_gemm);
}

// Runs the norm and projection pair stored as name.0 and name.1. The norm works at the feature
// width, and the projection then moves to the model width.
ggml_tensor* LLaDAImageModel::embed(GGMLRunnerContext* ctx, const char* name, ggml_tensor* x) {
    const std::string n = name;
    x = as<RMSNorm>(blocks[n + ".0"])->forward(ctx, x);
    return as<Linear>(blocks[n + ".1"])->forward(ctx, x);
}

ggml_tensor* LLaDAImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    // Taken before padding, so that the final slice returns real image tokens only.
    const int64_t n_img = img_tokens->ne[1];
    ggml_tensor* t = as<TimestepEmbedder>(blocks["t_embedder"])->forward(ctx, timesteps);  // [256, 1]
    ggml_tensor* txt = embed(ctx, "cap_embedder", context);                                // [dim, L, 1]
    ggml_tensor* img = as<Linear>(blocks["x_embedder"])->forward(ctx, img_tokens);         // [dim, T, 1]
    // The cuts are set on the embedded tensors before padding; the pad tokens are appended after
    // the cut.
    cut::mark_graph_cut(txt, "llada_image.prelude", "txt");
    cut::mark_graph_cut(img, "llada_image.prelude", "img");
    cut::mark_graph_cut(t, "llada_image.prelude", "t_emb");
    txt = pad_tokens(ctx, txt, "cap_pad_token");
    img = pad_tokens(ctx, img, "x_pad_token");
    const int64_t n_txt = txt->ne[1];
    // The table comes from text_to_image_ids, which pads by the same rule. A caption of 5 tokens
    // and a 64 x 64 latent give 32 + 4096 = 4128 on both sides.
    GGML_ASSERT(n_txt + img->ne[1] == pe->ne[3]);
    // Each refiner sees one segment, so it needs the rows of that segment only; the main layers
    // take the whole table.
    ggml_tensor* pe_txt = table_rows(c, pe, 0, n_txt);
    ggml_tensor* pe_img = table_rows(c, pe, n_txt, img->ne[1]);
    // The caption is refined without the timestep, hence the null last argument.
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "context_refiner." + std::to_string(i);
        txt = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, txt, pe_txt, nullptr, nullptr);
        cut::mark_graph_cut(txt, "llada_image." + name, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        const std::string name = "noise_refiner." + std::to_string(i);
        img = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, img, pe_img, nullptr, t);
        cut::mark_graph_cut(img, "llada_image." + name, "img");
    }
    // Text goes first because the table starts with the caption rows; the slice at the end relies
    // on this order too.
    ggml_tensor* h = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);
    cut::mark_graph_cut(h, "llada_image.prelude", "txt_img");
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        h = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, h, pe, nullptr, t);
        cut::mark_graph_cut(h, "llada_image." + name, "txt_img");
    }
    h = as<tavrin::z_image::FinalLayer>(blocks["final_layer"])->forward(ctx, h, t);
    // Skips the padded caption and stops before the image padding. The copy makes the view
    // contiguous for the reshaping that follows.
    return ggml_cont(c, token_slice(c, h, n_txt, n_img));
}

ggml_tensor* LLaDAImageModel::forward_edit_core(GGMLRunnerContext* ctx, ggml_tensor* x_tokens, ggml_tensor* timesteps,
                                                ggml_tensor* context, ggml_tensor* sigvq, ggml_tensor* ref_tokens,
                                                ggml_tensor* pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t T = x_tokens->ne[1];
    auto* t_embedder = as<TimestepEmbedder>(blocks["t_embedder"]);
    ggml_tensor* t = t_embedder->forward(ctx, timesteps);                        // [256, 1]
    // Scaling the input by zero yields the embedding of timestep 0 without another graph input. It
    // conditions the tokens that hold no noise: the reference, its caption and the SigVQ features.
    ggml_tensor* t0 = t_embedder->forward(ctx, ggml_scale(c, timesteps, 0.0f));  // timestep 0

    ggml_tensor* cap = pad_tokens(ctx, embed(ctx, "cap_embedder", context), "cap_pad_token");
    const int64_t C = cap->ne[1];
    // The same padded caption is used twice, once for the reference and once for the target. The
    // copies differ only in their rotary rows and, in the main layers, in their timestep.
    ggml_tensor* capcap = ggml_ext_concat(c, cap, cap, 1, ctx->cpu_gemm);
    auto* x_embedder = as<Linear>(blocks["x_embedder"]);
    ggml_tensor* ref = pad_tokens(ctx, x_embedder->forward(ctx, ref_tokens), "x_pad_token");
    ggml_tensor* tgt = pad_tokens(ctx, x_embedder->forward(ctx, x_tokens), "x_pad_token");
    // One length serves both images, which holds because check_inputs requires the reference to
    // have the extents of the target.
    const int64_t Y = tgt->ne[1];
    ggml_tensor* imgs = ggml_ext_concat(c, ref, tgt, 1, ctx->cpu_gemm);
    ggml_tensor* sig = nullptr;
    int64_t F = 0;
    // Without SigVQ features F stays 0, matching edit_ids called with m = 0, which adds no rows.
    if (sigvq != nullptr) {
        sig = pad_tokens(ctx, embed(ctx, "sigvq_embedder", sigvq), "sigvq_pad_token");
        F = sig->ne[1];
    }
    GGML_ASSERT(C * 2 + Y * 2 + F == pe->ne[3]);

    // Conditioning has one column per token here, not one for the whole sequence: the reference
    // half gets timestep 0 and the target half the current one.
    ggml_tensor* img_cond = ggml_concat(c, repeat_cols(c, t0, Y), repeat_cols(c, t, Y), 1);  // [256, 2Y]
    // Both caption copies pass through the refiner as one sequence of 2C tokens, so they are
    // refined together and not one by one.
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        capcap = as<tavrin::z_image::JointTransformerBlock>(blocks["context_refiner." + std::to_string(i)])
                     ->forward(ctx, capcap, table_rows(c, pe, 0, 2 * C), nullptr, nullptr);
    }
    for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
        imgs = as<tavrin::z_image::JointTransformerBlock>(blocks["noise_refiner." + std::to_string(i)])
                   ->forward(ctx, imgs, table_rows(c, pe, 2 * C, 2 * Y), nullptr, img_cond);
    }
    if (sig != nullptr) {
        for (int64_t i = 0; i < config.num_refiner_layers; ++i) {
            sig = as<tavrin::z_image::JointTransformerBlock>(blocks["sigvq_refiner." + std::to_string(i)])
                      ->forward(ctx, sig, table_rows(c, pe, 2 * C + 2 * Y, F), nullptr, nullptr);
        }
    }
    ggml_tensor* seq = ggml_ext_concat(c, capcap, imgs, 1, ctx->cpu_gemm);
    // The columns must follow the token order: C at timestep 0, C at the current one, then the
    // image columns. A mismatch would give no shape error, only wrong modulation.
    ggml_tensor* cond = ggml_concat(c, ggml_concat(c, repeat_cols(c, t0, C), repeat_cols(c, t, C), 1), img_cond, 1);
    if (sig != nullptr) {
        seq = ggml_ext_concat(c, seq, sig, 1, ctx->cpu_gemm);
        cond = ggml_concat(c, cond, repeat_cols(c, t0, F), 1);
    }
    // Cuts are marked only after the main layers in this path; the embedders and refiners carry
    // none, unlike in forward_core.
    for (int64_t i = 0; i < config.num_layers; ++i) {
        const std::string name = "layers." + std::to_string(i);
        seq = as<tavrin::z_image::JointTransformerBlock>(blocks[name])->forward(ctx, seq, pe, nullptr, cond);
        cut::mark_graph_cut(seq, "llada_image." + name, "seq");
    }
    seq = as<tavrin::z_image::FinalLayer>(blocks["final_layer"])->forward(ctx, seq, cond);
    // The target starts behind both captions and the padded reference. With C = 32, Y = 32 and 16
    // real target tokens, the slice takes tokens 96 to 111 and leaves out padding and SigVQ.
    return ggml_cont(c, token_slice(c, seq, 2 * C + Y, T));
}

namespace {

// x [W, H, C, 1] padded to whole patches and patchified: [C * p^2, T, 1].
ggml_tensor* patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    // The outer remainder turns a full patch of padding into none: for p = 2 a width of 5 gets 1
    // and a width of 4 gets 0. At patch size 1 nothing is ever padded.
    const int pad_w = (int)((p - x->ne[0] % p) % p), pad_h = (int)((p - x->ne[1] % p) % p);
    if (pad_w != 0 || pad_h != 0) {
        x = ggml_ext_pad(ctx->ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y);
    }
    return dit_patchify(ctx->ctx, x, p, p, false);
}

// Tokens back to [W, H, out_channels, 1], cropped and negated.
ggml_tensor* latent_of(ggml_context* c, ggml_tensor* y, int64_t W, int64_t H, int p) {
    // Rounds up as patch_tokens does, so the grid matches the token count; W and H are the sizes
    // before padding, and the two slices crop back to them.
    const int64_t pw = (W + p - 1) / p, ph = (H + p - 1) / p;
    y = dit_unpatchify(c, y, ph, pw, p, p, false);
    y = ggml_ext_slice(c, y, 1, 0, H);
    y = ggml_ext_slice(c, y, 0, 0, W);
    return ggml_ext_scale(c, y, -1.0f);
}

}  // namespace

ggml_tensor* LLaDAImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    // x still points to the unpadded latent after patch_tokens, so its extents are the right crop
    // sizes.
    const int p = config.patch_size;
    ggml_tensor* y = forward_core(ctx, patch_tokens(ctx, x, p), timesteps, context, pe);
    return latent_of(ctx->ctx, y, x->ne[0], x->ne[1], p);
}

// ---------------------------------------------------------------------------------------------
// Runner

LLaDAImageRunner::Probed LLaDAImageRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed p;
    p.config = probe_llada_image_config(catalog, prefix, &p.error);
    return p;
}

// The weights are probed while the arguments of the delegated constructor are formed, so probe
// cannot use any state of the runner.
LLaDAImageRunner::LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : LLaDAImageRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// A record from the caller enters with an empty error text and still meets the same check as a
// probed one.
LLaDAImageRunner::LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const LLaDAImageConfig& config_in,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : LLaDAImageRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

LLaDAImageRunner::LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, const Probed& probed,
                                   std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(tensor_storage_map, prefix, check_llada_image_config);
}

// Returns the first reason for refusal, or an empty string. The graph builders rely on it: they
// reshape to fixed ranks and index extents without testing again.
std::string LLaDAImageRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                           const tavrin::Tensor<float>& context, const tavrin::Tensor<float>* sigvq,
                                           const tavrin::Tensor<float>* ref_latent) const {
    auto rank_ok = [](const tavrin::Tensor<float>& t) { return !t.empty() && t.dim() >= 1 && t.dim() <= 4; };
    auto n = [](int64_t v) { return std::to_string(v); };
    // Comes first because the later tests compare against a configuration that may itself have
    // been refused.
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    if (!rank_ok(x)) {
        return "the latent must have 1 to 4 dimensions";
    }
    const auto xe = ggml_extents(x);
    if (const std::string problem = single_latent_problem(xe, config.in_channels); !problem.empty()) {
        return problem;
    }
    if (!rank_ok(timesteps) || timesteps.numel() != 1) {
        return "one timestep per call is required, got " + n((int64_t)timesteps.numel());
    }
    if (!rank_ok(context)) {
        return "a text context is required";
    }
    const auto ce = ggml_extents(context);
    if (ce[0] != config.cap_feat_dim || ce[1] < 1 || ce[2] != 1 || ce[3] != 1) {
        return "the context " + shape_text(ce) + " does not fit: width " + n(config.cap_feat_dim) +
               ", at least one token, one item";
    }
    // A null pointer and an empty tensor both mean that there are no SigVQ features, and neither
    // is an error.
    if (sigvq != nullptr && !sigvq->empty()) {
        const auto se = ggml_extents(*sigvq);
        if (sigvq->dim() > 4 || se[0] != config.semantic_feat_dim || se[1] < 1 || se[2] != 1 || se[3] != 1) {
            return "the SigVQ features " + shape_text(se) + " do not fit: width " + n(config.semantic_feat_dim) +
                   ", at least one token, one item";
        }
    }
    // The rank is tested before the extents are taken. Equal extents are needed since edit_ids
    // places both images with one height and width.
    if (ref_latent != nullptr && (ref_latent->dim() > 4 || ggml_extents(*ref_latent) != xe)) {
        return "reference latent must match the target shape; use resize_vae_to_target=1";
    }
    return "";
}

// Picks the path from the request: a reference latent leads to the edit graph, anything else to
// text to image. The model-specific record is required on both paths, even when it holds no
// features.
tavrin::Tensor<float> LLaDAImageRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const auto* extra = diffusion_extra<LLaDAImageExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no LLaDA-Image record";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const bool has_sigvq = extra->sigvq_features != nullptr && !extra->sigvq_features->empty();
    const bool has_ref = params.ref_latents != nullptr && !params.ref_latents->empty();
    const tavrin::Tensor<float>& context = tensor_or_empty(params.context);
    // SigVQ features have a place only in the edit sequence, so without a reference they are
    // dropped with a warning and the request still runs.
    if (!has_ref) {
        if (has_sigvq) {
            LOG_WARN(
                "llada_image: SigVQ features without a reference latent are not supported; falling back to text "
                "to image");
        }
        return compute(n_threads, *params.x, *params.timesteps, context);
    }
    // Only the first reference latent is used; further ones are ignored.
    return compute_edit(n_threads, *params.x, *params.timesteps, context, tensor_or_empty(extra->sigvq_features),
                        params.ref_latents->front());
}

tavrin::Tensor<float> LLaDAImageRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                const tavrin::Tensor<float>& timesteps,
                                                const tavrin::Tensor<float>& context) {
    // The message is computed before the call, and the graph builder is passed as a function to be
    // run by run_checked. The rank of x is handed over for the shape of the result.
    return run_checked(n_threads, check_inputs(x, timesteps, context, nullptr, nullptr), (size_t)x.dim(),
                       [&]() { return build_graph(x, timesteps, context); });
}

tavrin::Tensor<float> LLaDAImageRunner::compute_edit(int n_threads, const tavrin::Tensor<float>& x,
                                                     const tavrin::Tensor<float>& timesteps,
                                                     const tavrin::Tensor<float>& context,
                                                     const tavrin::Tensor<float>& sigvq,
                                                     const tavrin::Tensor<float>& ref_latent) {
    // The addresses are always non-null here, so an empty SigVQ tensor is what marks the features
    // as absent.
    const std::string error = check_inputs(x, timesteps, context, &sigvq, &ref_latent);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    auto result = GGMLRunner::compute([&]() { return build_edit_graph(x, timesteps, context, sigvq, ref_latent); },
                                      n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

// Turns the ids into the graph input holding the table. The steps are ordered: embed_nd fills the
// values and frequencies of the record, and only then can the circular regions be applied to them.
ggml_tensor* LLaDAImageRunner::rotary_input(RopeEmbedding& record) {
    record.batch_size = 1;
    record.values = tavrin::rope::embed_nd(record.ids, 1, std::vector<float>(3, (float)config.theta), config.axes_dim,
                                           0, &record.frequencies);
    ids_ = record.ids;
    // Held in a member, so the buffer behind the input tensor outlives this function.
    pe_values_ = tavrin::rope::apply_circular_regions(*this, record);
    const int64_t rows = (int64_t)record.ids.size();
    // A row holds 64 pairs of 2 x 2 values, 256 floats, so pe_values_ must contain 256 times the
    // row count.
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, rows);
    set_backend_tensor_data(pe, pe_values_.data());  // F32 [2, 2, 64, rows]
    return pe;
}

ggml_cgraph* LLaDAImageRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                           const tavrin::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);
    // Adds the single batch dimension whatever rank the caller used; check_inputs has made sure
    // that there is just one latent.
    x_t = ggml_reshape_4d(g, x_t, x_t->ne[0], x_t->ne[1], x_t->ne[2], 1);  // F32 [W, H, C, 1]
    ggml_tensor* t_t = make_input_tensor(timesteps);                       // F32 [1]
    ggml_tensor* c_t = make_input_tensor(context);
    c_t = ggml_reshape_3d(g, c_t, c_t->ne[0], c_t->ne[1], 1);  // F32 [cap_feat_dim, L, 1]
    RopeEmbedding record;
    // Height is ne[1] and width is ne[0], so the two are passed in swapped order. Rows and tokens
    // must agree on this.
    record.ids = text_to_image_ids(c_t->ne[1], (int)x_t->ne[1], (int)x_t->ne[0], config.patch_size, &record.positions);
    ggml_tensor* pe = rotary_input(record);
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_build_forward_expand(gf, network_->forward(&rc, x_t, t_t, c_t, pe));
    return gf;
}

ggml_cgraph* LLaDAImageRunner::build_edit_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                                const tavrin::Tensor<float>& context,
                                                const tavrin::Tensor<float>& sigvq,
                                                const tavrin::Tensor<float>& ref_latent) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    auto latent = [&](const tavrin::Tensor<float>& t) {
        ggml_tensor* in = make_input_tensor(t);
        return ggml_reshape_4d(g, in, in->ne[0], in->ne[1], in->ne[2], 1);  // F32 [W, H, C, 1]
    };
    ggml_tensor* x_t = latent(x);
    ggml_tensor* r_t = latent(ref_latent);
    ggml_tensor* t_t = make_input_tensor(timesteps);
    ggml_tensor* c_t = make_input_tensor(context);
    c_t = ggml_reshape_3d(g, c_t, c_t->ne[0], c_t->ne[1], 1);
    // An empty tensor becomes a null pointer, the form in which forward_edit_core expects missing
    // features.
    ggml_tensor* s_t = nullptr;
    if (!sigvq.empty()) {
        s_t = make_input_tensor(sigvq);
        s_t = ggml_reshape_3d(g, s_t, s_t->ne[0], s_t->ne[1], 1);  // F32 [semantic_feat_dim, m, 1]
    }
    RopeEmbedding record;
    record.ids = edit_ids(c_t->ne[1], (int)x_t->ne[1], (int)x_t->ne[0], config.patch_size,
                          s_t != nullptr ? s_t->ne[1] : 0, &record.positions);
    ggml_tensor* pe = rotary_input(record);
    GGMLRunnerContext rc = get_context(nullptr);
    const int p = config.patch_size;
    // Both latents go through the same patching, which gives them equal token counts, and only the
    // target part comes back.
    ggml_tensor* y =
        network_->forward_edit_core(&rc, patch_tokens(&rc, x_t, p), t_t, c_t, s_t, patch_tokens(&rc, r_t, p), pe);
    ggml_build_forward_expand(gf, latent_of(g, y, x_t->ne[0], x_t->ne[1], p));
    return gf;
}

}  // namespace tavrin::llada_image
