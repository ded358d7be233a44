/*
 * Builds and runs a text-to-image transformer on ggml whose image and text tokens attend jointly.
 * A config is read from the shapes of the stored weights, checked, and then used to size the
 * network's blocks. For a call, the runner validates the inputs, prepares position tables that
 * outlive the graph, and builds a graph in which patches and text features pass through the blocks
 * and the image tokens are folded back into an image. The tables must be ready before the graph is
 * built, because the graph points straight at them. Tokens run text first, then image, and the
 * tables, concatenations and slices must agree on that.
 */
#include "model/diffusion/minit2i.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_block_index.h"
#include "ggml-alloc.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin::minit2i {

namespace {

using namespace tavrin::diffusion_inputs;

// Node capacity handed to new_graph_custom. The graph grows with both block counts, so deeper
// configs use up more of it.
constexpr size_t kGraphNodes = 196608;
constexpr float kEps = 1e-6f;
// Rotary base shared by the text and image tables, which end up in one joint table.
constexpr float kTheta = 10000.0f;

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// The views of a qkv projection [3e, S, N] as q, k and v [head_dim, heads, S, N].
struct Heads {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

// The projection stores q, k and v one after another along dimension 0, so part i starts i * e
// elements in. With 12 heads of 64, e is 768 and the parts start at 0, 768 and 1536.
Heads split_heads(ggml_context* c, ggml_tensor* qkv, int64_t heads, int64_t head_dim) {
    const int64_t e = heads * head_dim, S = qkv->ne[1], N = qkv->ne[2];
    auto part = [&](int64_t i) {
        // The row stride stays that of the full 3e-wide projection, so the view steps over the
        // other two parts. That leaves gaps between tokens, and ggml_cont copies the view into
        // contiguous memory.
        ggml_tensor* v = ggml_view_4d(c, qkv, head_dim, heads, S, N, (size_t)head_dim * qkv->nb[0], qkv->nb[1],
                                      qkv->nb[2], (size_t)(i * e) * qkv->nb[0]);
        return ggml_cont(c, v);
    };
    return {part(0), part(1), part(2)};
}

// Rotated q and k ([head_dim, S, heads N]) against v [head_dim, heads, S, N] -> [e, S, N].
ggml_tensor* attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pe,
                    int64_t heads) {
    // Only q and k are rotated; v keeps its [head_dim, heads, S, N] layout. The table must hold
    // one entry per token of the sequence, in the same order.
    q = tavrin::rope::apply_rope(ctx, q, pe, false);
    k = tavrin::rope::apply_rope(ctx, k, pe, false);
    return ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
}

struct DetectNotes {
    int64_t double_blocks = 0;  // highest index + 1 seen
    int64_t txt_blocks = 0;
    std::string problem;
};

// Raises count to the highest index seen plus one, so the order of the names does not matter:
// indices 0, 2 and 1 give 3. A gap in the numbering is not noticed here. Just the first index
// error is kept, and later names are still counted.
void count_block(const std::string& name, const char* list, int64_t& count, std::string& problem) {
    const tavrin::WeightBlockIndex at = tavrin::read_weight_block_index(name, list);
    if (!at.error.empty()) {
        if (problem.empty()) {
            problem = at.error;
        }
    } else if (at.found) {
        count = std::max<int64_t>(count, (int64_t)at.index + 1);
    }
}

// Takes sizes from one weight's shape. ggml lists dimensions innermost first, so a linear weight
// is [in, out] and a convolution weight is [kernel w, kernel h, in, out]. Names are matched by
// suffix, and the rank test keeps tensors of another shape from setting a size. Fields that no
// weight matches keep the defaults of MiniT2IConfig.
void detect_one(MiniT2IConfig& c, DetectNotes& notes, const std::string& name, const TensorStorage& ts) {
    using tavrin::ends_with;
    const int64_t* ne = ts.ne;
    if (ends_with(name, "img_embedder.proj1.weight") && ts.n_dims == 4) {
        c.patch = ne[0];
        c.in_channels = ne[2];
        c.bottleneck_dim = ne[3];
    } else if (ends_with(name, "img_embedder.proj2.weight") && ts.n_dims == 4) {
        c.bottleneck_dim = ne[2];
        c.hidden_size = ne[3];
    } else if (ends_with(name, "txt_embedder.weight") && ts.n_dims == 2) {
        c.context_in_dim = ne[0];
        c.txt_hidden_size = ne[1];
    } else if (ends_with(name, "pooled_embedder.weight") && ts.n_dims == 2) {
        c.cond_dim = ne[1];
    } else if (ends_with(name, "double_blocks.0.img_qkv.weight") && ts.n_dims == 2) {
        c.hidden_size = ne[0];
        // The width alone does not reveal how it divides into heads, so two widths have fixed
        // splits: 24 x 52 = 1248 and 12 x 64 = 768. Both products equal the width, as
        // check_minit2i_config demands.
        if (ne[0] == 1248) {
            c.heads = 24;
            c.head_dim = 52;
        } else if (ne[0] == 768) {
            c.heads = 12;
            c.head_dim = 64;
        } else if (ne[1] >= 3) {
            // Other widths assume heads of 64. The output holds q, k and v, so one head takes 3 *
            // 64 = 192 rows: 3072 rows give 16 heads. The lower bound of 1 covers outputs narrower
            // than 192.
            c.heads = std::max<int64_t>((int64_t)((uint64_t)ne[1] / 192u), 1);
            c.head_dim = 64;
        }
    } else if (ends_with(name, "final_layer.linear.weight") && ts.n_dims == 2) {
        c.hidden_size = ne[0];
        // The output row count is patch * patch * channels, so channels can be recovered once the
        // patch is known; the test also prevents a division by zero. With patch 16, 768 rows give
        // 3 channels.
        if (c.patch != 0) {
            c.in_channels = ne[1] / (c.patch * c.patch);
        }
    }
    count_block(name, "double_blocks.", notes.double_blocks, notes.problem);
    count_block(name, "txt_preamble_blocks.", notes.txt_blocks, notes.problem);
}

}  // namespace

// Truncates d * ratio to an integer, then rounds up to a multiple of 8: 100 * 2.5 = 250 becomes
// 256, while 256 stays 256. SwiGLUMlp applies the same rounding to the width it is given, so the
// two formulas have to change together.
int64_t swiglu_width(int64_t d, float ratio) {
    const int64_t t = (int64_t)((float)d * ratio);
    return (t + 7) / 8 * 8;
}

// ---------------------------------------------------------------------------------------------
// Configuration

MiniT2IConfig probe_minit2i_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    MiniT2IConfig c;
    DetectNotes notes;
    for (const auto& [name, ts] : catalog) {
        if (tavrin::starts_with(name, prefix)) {
            detect_one(c, notes, name, ts);
        }
    }
    // With no numbered block found, the depth falls back on the width: 23 for 1248, otherwise 17.
    // This has to follow the scan, since hidden_size may be set by a late entry.
    c.double_blocks = notes.double_blocks > 0 ? notes.double_blocks : (c.hidden_size == 1248 ? 23 : 17);
    c.txt_blocks = notes.txt_blocks > 0 ? notes.txt_blocks : 2;
    LOG_VERBOSE(
        "minit2i: hidden_size=%lld, txt_hidden_size=%lld, heads=%lld, head_dim=%lld, double_blocks=%lld, "
        "txt_blocks=%lld, patch=%lld, in_channels=%lld",
        (long long)c.hidden_size, (long long)c.txt_hidden_size, (long long)c.heads, (long long)c.head_dim,
        (long long)c.double_blocks, (long long)c.txt_blocks, (long long)c.patch, (long long)c.in_channels);
    // Written on success too, so an empty string replaces whatever the caller had there.
    if (error != nullptr) {
        *error = notes.problem;
    }
    return c;
}

// Returns the first problem found, or an empty string for a usable config. The positivity test
// comes first, so the later messages and products work on sizes of at least 1.
std::string check_minit2i_config(const MiniT2IConfig& c) {
    if (c.patch < 1 || c.patch > 64 || c.in_channels < 1 || c.context_in_dim < 1 || c.hidden_size < 1 ||
        c.txt_hidden_size < 1 || c.cond_dim < 1 || c.bottleneck_dim < 1 || c.heads < 1 || c.head_dim < 1) {
        return "every size must be positive (patch " + n(c.patch) + ", at most 64; channels " + n(c.in_channels) +
               ", text features " + n(c.context_in_dim) + ", widths " + n(c.hidden_size) + " / " +
               n(c.txt_hidden_size) + ", bottleneck " + n(c.bottleneck_dim) + ", " + n(c.heads) + " heads of " +
               n(c.head_dim) + ")";
    }
    // MMJiT::forward joins the two streams along the token dimension before the final layer, which
    // requires equal widths.
    if (c.txt_hidden_size != c.hidden_size) {
        return "the text width " + n(c.txt_hidden_size) + " differs from the image width " + n(c.hidden_size) +
               "; the final layer reads both streams at one width";
    }
    // Half of a head encodes the row and half the column, and rotation works on pairs of values,
    // so each half must be even. A head of 52 gives two halves of 26, or 13 pairs per axis.
    if (c.head_dim % 4 != 0) {
        return "heads of " + n(c.head_dim) + " do not split into the four rotary quarters of the row and column axes";
    }
    if (c.hidden_size % 4 != 0) {
        return "the width " + n(c.hidden_size) + " is not a multiple of 4, which the sine-cosine positions need";
    }
    if (c.heads * c.head_dim != c.hidden_size) {
        return n(c.heads) + " heads of " + n(c.head_dim) + " do not make the qkv width " + n(c.hidden_size);
    }
    // isfinite is needed because a NaN would pass both comparisons. The upper bound also limits
    // the float-to-integer conversion that sizes the feed-forward layers.
    if (!std::isfinite(c.mlp_ratio) || c.mlp_ratio <= 0.0f || c.mlp_ratio > 64.0f) {
        return "the feed-forward ratio must be positive and finite";
    }
    // Zero blocks are accepted. The upper bound ties the counts to the index range of the weight
    // names.
    if (c.double_blocks < 0 || c.double_blocks >= tavrin::kMaxWeightBlockIndex || c.txt_blocks < 0 ||
        c.txt_blocks >= tavrin::kMaxWeightBlockIndex) {
        return "the block counts " + n(c.double_blocks) + " / " + n(c.txt_blocks) + " are outside 0 .. " +
               n(tavrin::kMaxWeightBlockIndex - 1);
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Position tables

std::vector<float> build_pos_embed(int64_t h, int64_t w, int64_t dim) {
    GGML_ASSERT(dim % 4 == 0);
    return tavrin::pid::sincos_pos_embed_2d(h, w, dim);
}

// One-dimensional rotary table for text positions 0 to L - 1, flattened one token after another. A
// token needs a 2 x 2 rotation for each of its head_dim / 2 pairs, which is 2 * head_dim floats:
// 128 for a head of 64. A zero or negative L gives an empty table.
std::vector<float> build_txt_rope(int64_t L, int64_t head_dim) {
    std::vector<float> positions((size_t)std::max<int64_t>(L, 0));
    for (size_t i = 0; i < positions.size(); ++i) {
        positions[i] = (float)i;
    }
    std::vector<float> table;
    table.reserve(positions.size() * (size_t)head_dim * 2);
    for (const std::vector<float>& row : tavrin::rope::axis_rope(positions, (int)head_dim, kTheta)) {
        table.insert(table.end(), row.begin(), row.end());
    }
    return table;
}

// Two-dimensional rotary table for the patch grid. The whole record is returned, not just the
// values, because prepare_position_cache hands it to apply_circular_regions before using the
// result.
RopeEmbedding build_img_rope(int64_t h, int64_t w, int64_t head_dim) {
    GGML_ASSERT(head_dim % 4 == 0);
    RopeEmbedding e;
    e.batch_size = 1;
    e.layout = 0;
    tavrin::rope::gen_img_ids(e.ids, (int)h, (int)w, 1, 1, 3, 0, 0, 0, false, &e.positions);
    const int half = (int)(head_dim / 2);
    // The axis widths must add up to head_dim. The first of the three id axes gets none, so a head
    // of 64 splits as 0 + 32 + 32.
    e.values = tavrin::rope::embed_nd(e.ids, 1, {kTheta}, {0, half, half}, 0, &e.frequencies);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Blocks

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck_dim,
                                           int64_t hidden_size) {
    const int p = (int)patch;
    // Kernel and stride both equal the patch size and there is no padding, so patches do not
    // overlap and one output cell stands for one patch. A 512 x 512 image with patch 16 becomes a
    // 32 x 32 grid, or 1024 tokens.
    blocks["proj1"] =
        std::make_shared<Conv2d>(in_channels, bottleneck_dim, std::pair<int, int>{p, p}, std::pair<int, int>{p, p},
                                 std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, false);
    blocks["proj2"] = std::make_shared<Conv2d>(bottleneck_dim, hidden_size, std::pair<int, int>{1, 1});
}

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* y = as<Conv2d>(blocks["proj2"])->forward(ctx, as<Conv2d>(blocks["proj1"])->forward(ctx, x));
    // Flattening keeps the width index fastest, so tokens run along a row before moving to the
    // next. The transpose then puts the features innermost, where the linear layers expect them.
    y = ggml_reshape_3d(c, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);  // [w h, hidden, N]
    return ggml_ext_transpose_cont(c, y, ctx->cpu_gemm);                 // [hidden, h w, N]
}

TimestepEmbedder::TimestepEmbedder(int64_t cond_dim) {
    blocks["mlp.0"] = std::make_shared<Linear>(256, cond_dim, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(cond_dim, cond_dim, true, true);
}

SwiGLUMlp::SwiGLUMlp(int64_t d, int64_t inner) {
    // Rounds up here as well, so callers may pass the plain truncated product. w1 and w3 must
    // share this width because their outputs are multiplied element by element.
    const int64_t F = (inner + 7) / 8 * 8;
    blocks["w1"] = std::make_shared<Linear>(d, F, false);
    blocks["w3"] = std::make_shared<Linear>(d, F, false);
    blocks["w2"] = std::make_shared<Linear>(F, d, false);
}

// Computes w2(silu(w1 x) * w3 x): one projection gates the other before the result is brought back
// to width d.
ggml_tensor* SwiGLUMlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* gate = ggml_silu(c, as<Linear>(blocks["w1"])->forward(ctx, x));
    return as<Linear>(blocks["w2"])->forward(ctx, ggml_mul(c, gate, as<Linear>(blocks["w3"])->forward(ctx, x)));
}

PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t d, int64_t heads, int64_t head_dim, float mlp_ratio)
    : heads(heads), head_dim(head_dim) {
    const int64_t e = heads * head_dim;
    blocks["norm1"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["qkv"] = std::make_shared<Linear>(d, 3 * e, true);
    blocks["attn_proj"] = std::make_shared<Linear>(e, d, true);
    blocks["mlp"] = std::make_shared<SwiGLUMlp>(d, (int64_t)((float)d * mlp_ratio));
    // These norms run over a single head's values, hence head_dim and not d.
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
}

// Normalizes before each sublayer and adds the result back onto the unnormalized x. The
// feed-forward step reads the x that attention has already updated, so the two additions cannot be
// swapped or merged.
ggml_tensor* PlainTextTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* txt_pe) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* qkv = as<Linear>(blocks["qkv"])->forward(ctx, as<RMSNorm>(blocks["norm1"])->forward(ctx, x));
    Heads hd = split_heads(c, qkv, heads, head_dim);
    ggml_tensor* q = as<RMSNorm>(blocks["q_norm"])->forward(ctx, hd.q);
    ggml_tensor* k = as<RMSNorm>(blocks["k_norm"])->forward(ctx, hd.k);
    ggml_tensor* a = attend(ctx, q, k, hd.v, txt_pe, heads);
    x = ggml_add(c, x, as<Linear>(blocks["attn_proj"])->forward(ctx, a));
    return ggml_add(c, x, as<SwiGLUMlp>(blocks["mlp"])->forward(ctx, as<RMSNorm>(blocks["norm2"])->forward(ctx, x)));
}

// Each stream has its own norms, projections and feed-forward layers, while q_norm and k_norm are
// shared. Both streams project to the same e = heads * head_dim, which is what lets them attend
// together.
DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t h, int64_t d, int64_t heads, int64_t head_dim, float mlp_ratio)
    : heads(heads), head_dim(head_dim) {
    const int64_t e = heads * head_dim;
    blocks["img_norm1"] = std::make_shared<RMSNorm>(h, kEps);
    blocks["img_norm2"] = std::make_shared<RMSNorm>(h, kEps);
    blocks["txt_norm1"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["txt_norm2"] = std::make_shared<RMSNorm>(d, kEps);
    blocks["img_qkv"] = std::make_shared<Linear>(h, 3 * e, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(d, 3 * e, true);
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, kEps);
    blocks["img_attn_proj"] = std::make_shared<Linear>(e, h, true);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(e, d, true);
    blocks["img_mlp"] = std::make_shared<SwiGLUMlp>(h, (int64_t)((float)h * mlp_ratio));
    blocks["txt_mlp"] = std::make_shared<SwiGLUMlp>(d, (int64_t)((float)d * mlp_ratio));
}

// Runs one attention over text and image tokens, then splits the result and updates the streams
// separately. joint_pe must cover L + n_img positions with the text first.
std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamDiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* joint_pe) {
    ggml_context* c = ctx->ctx;
    const int64_t L = txt->ne[1], n_img = img->ne[1];
    auto qkv_of = [&](const char* norm, const char* proj, ggml_tensor* x) {
        return split_heads(c, as<Linear>(blocks[proj])->forward(ctx, as<RMSNorm>(blocks[norm])->forward(ctx, x)), heads,
                           head_dim);
    };
    const Heads hi = qkv_of("img_norm1", "img_qkv", img);
    const Heads ht = qkv_of("txt_norm1", "txt_qkv", txt);
    RMSNorm* q_norm = as<RMSNorm>(blocks["q_norm"]);
    RMSNorm* k_norm = as<RMSNorm>(blocks["k_norm"]);
    // Dimension 2 is the token dimension at this point, as the heads are still split out. Text
    // goes first to match the rows of joint_pe; reversing the order would give tokens the wrong
    // positions.
    ggml_tensor* q = ggml_ext_concat(c, q_norm->forward(ctx, ht.q), q_norm->forward(ctx, hi.q), 2, ctx->cpu_gemm);
    ggml_tensor* k = ggml_ext_concat(c, k_norm->forward(ctx, ht.k), k_norm->forward(ctx, hi.k), 2, ctx->cpu_gemm);
    ggml_tensor* v = ggml_ext_concat(c, ht.v, hi.v, 2, ctx->cpu_gemm);  // [head_dim, heads, L + n_img, N]
    ggml_tensor* a = attend(ctx, q, k, v, joint_pe, heads);             // [e, L + n_img, N]
    // Undoes the concatenation, with the end index exclusive. For 77 text and 1024 image tokens,
    // text takes 0 to 77 and image 77 to 1101.
    ggml_tensor* a_t = ggml_ext_slice(c, a, 1, 0, L, true);
    ggml_tensor* a_i = ggml_ext_slice(c, a, 1, L, L + n_img, true);
    img = ggml_add(c, img, as<Linear>(blocks["img_attn_proj"])->forward(ctx, a_i));
    txt = ggml_add(c, txt, as<Linear>(blocks["txt_attn_proj"])->forward(ctx, a_t));
    img = ggml_add(c, img,
                   as<SwiGLUMlp>(blocks["img_mlp"])->forward(ctx, as<RMSNorm>(blocks["img_norm2"])->forward(ctx, img)));
    txt = ggml_add(c, txt,
                   as<SwiGLUMlp>(blocks["txt_mlp"])->forward(ctx, as<RMSNorm>(blocks["txt_norm2"])->forward(ctx, txt)));
    return {img, txt};
}

FinalLayer::FinalLayer(int64_t h, int64_t patch, int64_t channels) {
    blocks["norm_final"] = std::make_shared<RMSNorm>(h, kEps);
    // One token yields all the pixel values of its patch: 16 * 16 * 3 = 768 outputs for patch 16
    // and 3 channels.
    blocks["linear"] = std::make_shared<Linear>(h, patch * patch * channels, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return as<Linear>(blocks["linear"])->forward(ctx, as<RMSNorm>(blocks["norm_final"])->forward(ctx, x));
}

// ---------------------------------------------------------------------------------------------
// Network

MMJiT::MMJiT(const MiniT2IConfig& config_in) : config(config_in) {
    const MiniT2IConfig& c = config;
    if (!check_minit2i_config(c).empty()) {
        return;  // a refused record builds nothing
    }
    blocks["img_embedder"] =
        std::make_shared<BottleneckPatchEmbed>(c.patch, c.in_channels, c.bottleneck_dim, c.hidden_size);
    blocks["txt_embedder"] = std::make_shared<Linear>(c.context_in_dim, c.txt_hidden_size, false);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(c.cond_dim);
    blocks["pooled_embedder"] = std::make_shared<Linear>(c.context_in_dim, c.cond_dim, false);
    for (int64_t i = 0; i < c.txt_blocks; ++i) {
        blocks["txt_preamble_blocks." + std::to_string(i)] =
            std::make_shared<PlainTextTransformerBlock>(c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    for (int64_t i = 0; i < c.double_blocks; ++i) {
        blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<DoubleStreamDiTBlock>(c.hidden_size, c.txt_hidden_size, c.heads, c.head_dim, c.mlp_ratio);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch, c.in_channels);
}

void MMJiT::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    if (!check_minit2i_config(config).empty()) {
        return;
    }
    // F32 whatever the file holds, so the blend below takes one element-wise path (values unchanged).
    (void)loadable_type(tensor_storage_map, prefix + "mask_token", GGML_TYPE_F32);
    // As wide as the raw text features, so it has to be blended in before txt_embedder changes the
    // width.
    params["mask_token"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.context_in_dim, 1, 1);
}

// Replaces masked-out text features with the learned token. The mask [L, N] gains a leading
// dimension of 1 so that one value spreads over a token's features. A value of 1 keeps the token,
// 0 swaps it, and a fraction mixes the two. The mask goes no further than this: the blocks take
// none, so replaced tokens still take part in attention.
ggml_tensor* MMJiT::apply_mask_token(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* mask) {
    if (mask == nullptr) {
        return context;
    }
    ggml_context* c = ctx->ctx;
    ggml_tensor* m = ggml_repeat(c, ggml_reshape_3d(c, mask, 1, mask->ne[0], mask->ne[1]), context);
    ggml_tensor* token = ggml_repeat(c, params["mask_token"], context);
    // context * m + token * (1 - m)
    return ggml_add(c, ggml_mul(c, context, m), ggml_mul(c, token, ggml_sub(c, ggml_ext_ones_like(c, m), m)));
}

// Expects image sides that are multiples of the patch, and tables built for this same grid and
// text length. pos_embed has a batch size of 1 and is broadcast by the addition.
ggml_tensor* MMJiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                            ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe) {
    namespace cut = tavrin::ggml_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t p = config.patch, h = x->ne[1] / p, w = x->ne[0] / p;

    ggml_tensor* txt = apply_mask_token(ctx, context, mask);
    ggml_tensor* img = ggml_add(c, as<BottleneckPatchEmbed>(blocks["img_embedder"])->forward(ctx, x), pos_embed);
    txt = as<Linear>(blocks["txt_embedder"])->forward(ctx, txt);  // [txt_hidden, L, N]
    const int64_t L = txt->ne[1];
    for (int64_t i = 0; i < config.txt_blocks; ++i) {
        const std::string name = "txt_preamble_blocks." + std::to_string(i);
        txt = as<PlainTextTransformerBlock>(blocks[name])->forward(ctx, txt, txt_pe);
        cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    for (int64_t i = 0; i < config.double_blocks; ++i) {
        const std::string name = "double_blocks." + std::to_string(i);
        std::tie(img, txt) = as<DoubleStreamDiTBlock>(blocks[name])->forward(ctx, img, txt, joint_pe);
        // Both streams are marked, since the next block reads both of them.
        cut::mark_graph_cut(img, "minit2i." + name, "x");
        cut::mark_graph_cut(txt, "minit2i." + name, "txt");
    }
    ggml_tensor* y = ggml_ext_concat(c, txt, img, 1, ctx->cpu_gemm);  // [hidden, L + n_img, N]
    y = as<FinalLayer>(blocks["final_layer"])->forward(ctx, y);
    // Drops the L text tokens and keeps the h * w image tokens, the count that dit_unpatchify
    // needs to rebuild the grid.
    y = ggml_ext_slice(c, y, 1, L, L + h * w, true);           // [p p C, n_img, N]
    return dit_unpatchify(c, y, h, w, (int)p, (int)p, false);  // [W, H, C, N]
}

// ---------------------------------------------------------------------------------------------
// Runner

MiniT2IRunner::Probed MiniT2IRunner::probe(const TensorStorageMap& catalog, const std::string& prefix) {
    Probed d;
    d.config = probe_minit2i_config(catalog, prefix, &d.error);
    return d;
}

MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : MiniT2IRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix), std::move(manager)) {}

// Takes a config from the caller in place of probing, with an empty error. It still goes through
// the same check when the network is built.
MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, const MiniT2IConfig& config_in,
                             std::shared_ptr<DeviceResidencyManager> manager)
    : MiniT2IRunner(backend, tensor_storage_map, prefix, Probed{config_in, ""}, std::move(manager)) {}

MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, const Probed& probed,
                             std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    // The check is passed in so that a bad config is refused at build time. check_inputs later
    // reports that state through init_ok_ and init_error_.
    build_network(tensor_storage_map, prefix, check_minit2i_config);
}

MiniT2IRunner::~MiniT2IRunner() {
    release_position_cache();
}

std::string MiniT2IRunner::latent_size_problem(int64_t width, int64_t height) const {
    // The clamp prevents a modulo by zero when the config holds no usable patch size. The
    // comparisons with p catch a size of 0, which would pass the remainder test. With patch 16, a
    // width of 520 fails because 8 pixels are left over.
    const int64_t p = std::max<int64_t>(config.patch, 1);
    if (width % p != 0 || height % p != 0 || width < p || height < p) {
        return "the image of " + n(width) + " x " + n(height) + " is not made of whole " + n(p) + " x " + n(p) +
               " patches";
    }
    return "";
}

// Unpacks the general parameter record for the overload below. The pointers are followed only
// after both checks pass; a failure is logged and gives an empty tensor.
tavrin::Tensor<float> MiniT2IRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const MiniT2IExtra* extra = diffusion_extra<MiniT2IExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries no MiniT2I record";
    }
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   tensor_or_empty(extra->mask));
}

// Returns the first problem, or an empty string. The build state comes first because the later
// tests rely on the config. The extents in xe and ce are filled by the helpers and read only once
// no problem has been reported.
std::string MiniT2IRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                        const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) const {
    if (!init_ok_) {
        return "the network was not built: " + init_error_;
    }
    std::vector<int64_t> xe, ce;
    std::string problem = latent_problem(x, config.in_channels, &xe, "image");
    if (problem.empty()) {
        problem = latent_size_problem(xe[0], xe[1]);
    }
    if (problem.empty() && !has_rank(timesteps)) {
        problem = "a timestep is required";
    }
    if (problem.empty()) {
        problem = context_problem(context, config.context_in_dim, "", &ce);
    }
    if (!problem.empty()) {
        return problem;
    }
    // An empty mask is valid and leaves the text features as they are. Otherwise 77 text tokens
    // need a mask of extents 77, 1, 1, 1.
    if (!mask.empty()) {
        const auto me = ggml_extents(mask);
        if (me[0] != ce[1] || me[1] != 1 || me[2] != 1 || me[3] != 1) {
            return "the text mask " + shape_text(me) + " does not hold one value per text token (" + n(ce[1]) + ")";
        }
    }
    return "";
}

tavrin::Tensor<float> MiniT2IRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                             const tavrin::Tensor<float>& timesteps,
                                             const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& mask) {
    const std::string error = check_inputs(x, timesteps, context, mask);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), error.c_str());
        return {};
    }
    const auto xe = ggml_extents(x);
    // Extents are width first, so index 1 is the height. This must come after the checks, which
    // guarantee whole patches, and before the graph is built, which reads the cached tensors.
    if (!prepare_position_cache(xe[1] / config.patch, xe[0] / config.patch, ggml_extents(context)[1])) {
        return {};
    }
    auto result = GGMLRunner::compute([&]() { return build_graph(x, context, mask); }, n_threads, false);
    return take_output_tensor(std::move(result), (size_t)x.dim());
}

// Frees the backend memory and the context that owns the tensor headers, then clears the pointers,
// which would otherwise dangle. Resetting the key stops a later call from matching the freed
// tables. Repeated calls do nothing further.
void MiniT2IRunner::release_position_cache() {
    if (cache_buffer_ != nullptr) {
        ggml_backend_buffer_free(cache_buffer_);
        cache_buffer_ = nullptr;
    }
    if (cache_ctx_ != nullptr) {
        ggml_free(cache_ctx_);
        cache_ctx_ = nullptr;
    }
    pos_embed_ = txt_pe_ = joint_pe_ = nullptr;
    cache_key_ = CacheKey{};
}

// Makes the three position tables available on the backend, reusing them while the key is
// unchanged, as when the same size is run again. Returns false, with the reason logged, if memory
// runs out; the next call then tries again.
bool MiniT2IRunner::prepare_position_cache(int64_t h, int64_t w, int64_t L) {
    // Holds what the tables depend on. The circular flags belong here because they can change the
    // image rotations, and the backend because the tables live in its memory. A new input to the
    // tables must be added to the key, or stale ones would be reused.
    const CacheKey key{h,
                       w,
                       L,
                       config.hidden_size,
                       config.head_dim,
                       block_settings().circular_x,
                       block_settings().circular_y,
                       get_runtime_backend()};
    if (key == cache_key_ && pos_embed_ != nullptr && txt_pe_ != nullptr && joint_pe_ != nullptr) {
        return true;
    }
    release_position_cache();
    const std::vector<float> pos = build_pos_embed(h, w, config.hidden_size);
    const std::vector<float> txt = build_txt_rope(L, config.head_dim);
    RopeEmbedding img_record = build_img_rope(h, w, config.head_dim);
    const std::vector<float> img = tavrin::rope::apply_circular_regions(*this, img_record);
    // Text rows precede image rows, the same order in which DoubleStreamDiTBlock joins q and k.
    std::vector<float> joint = txt;
    joint.insert(joint.end(), img.begin(), img.end());

    // Room for exactly three tensor headers; a fourth table needs a larger factor. The last field
    // turns off data allocation in the context, as the data goes into a backend buffer.
    ggml_init_params params{3 * ggml_tensor_overhead(), nullptr, true};
    cache_ctx_ = ggml_init(params);
    if (cache_ctx_ == nullptr) {
        LOG_ERROR("%s: no memory for the position tables' context", get_desc().c_str());
        return false;
    }
    const int64_t half = config.head_dim / 2;
    pos_embed_ = ggml_new_tensor_3d(cache_ctx_, GGML_TYPE_F32, config.hidden_size, h * w, 1);
    txt_pe_ = ggml_new_tensor_4d(cache_ctx_, GGML_TYPE_F32, 2, 2, half, L);
    // One 2 x 2 rotation per pair and token. With heads of 64, 77 text tokens and a 32 x 32 grid,
    // this is 2 * 2 * 32 * 1101 = 140928 floats.
    joint_pe_ = ggml_new_tensor_4d(cache_ctx_, GGML_TYPE_F32, 2, 2, half, L + h * w);
    ggml_set_name(pos_embed_, "minit2i.pos_embed");
    ggml_set_name(txt_pe_, "minit2i.txt_pe");
    ggml_set_name(joint_pe_, "minit2i.joint_pe");
    cache_buffer_ = ggml_backend_alloc_ctx_tensors(cache_ctx_, get_runtime_backend());
    if (cache_buffer_ == nullptr) {
        LOG_ERROR("%s: no memory on the backend for the position tables of a %lld x %lld grid and %lld text tokens",
                  get_desc().c_str(), (long long)h, (long long)w, (long long)L);
        release_position_cache();
        return false;
    }
    ggml_backend_buffer_set_usage(cache_buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The uploads below copy as many bytes as the tensors hold, so a shorter vector would be read
    // past its end.
    GGML_ASSERT(pos.size() == (size_t)ggml_nelements(pos_embed_) && txt.size() == (size_t)ggml_nelements(txt_pe_) &&
                joint.size() == (size_t)ggml_nelements(joint_pe_));
    ggml_backend_tensor_set(pos_embed_, pos.data(), 0, ggml_nbytes(pos_embed_));
    ggml_backend_tensor_set(txt_pe_, txt.data(), 0, ggml_nbytes(txt_pe_));
    ggml_backend_tensor_set(joint_pe_, joint.data(), 0, ggml_nbytes(joint_pe_));
    ggml_backend_synchronize(get_runtime_backend());
    // Stored last, so a build that stops early leaves no key that matches.
    cache_key_ = key;
    ++cache_builds_;
    return true;
}

// Describes one pass for a batch of one: the reshapes fix the batch dimension of the context and
// mask at 1. The position tables enter as existing backend tensors, so they are not uploaded again
// with the inputs.
ggml_cgraph* MiniT2IRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& context,
                                        const tavrin::Tensor<float>& mask) {
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);
    ggml_context* g = compute_ctx();
    ggml_tensor* x_t = make_input_tensor(x);  // F32 [W, H, C, 1]
    ggml_tensor* context_t = make_input_tensor(context);
    context_t = ggml_reshape_3d(g, context_t, context_t->ne[0], context_t->ne[1], 1);  // [context_in_dim, L, 1]
    // A null mask tensor makes apply_mask_token return the context unchanged.
    ggml_tensor* mask_t = nullptr;
    if (!mask.empty()) {
        mask_t = make_input_tensor(mask);
        mask_t = ggml_reshape_2d(g, mask_t, mask_t->ne[0], 1);  // [L, 1]
    }
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, context_t, mask_t, pos_embed_, txt_pe_, joint_pe_);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::minit2i
