/*
 * Builds and runs the Wan video diffusion transformer on ggml. A probe reads block counts and the
 * model form from weight names and shapes, a table or the weights then give the widths, and the
 * checks must pass before the network is made. For a call, WanRunner checks the inputs, builds the
 * rotary table and passes the latent to Wan::forward, which pads it, turns it into tokens, runs
 * the blocks and cuts the result back to the latent's size. The block list, VACE mapping and
 * speech injection come from one WanConfig, so probe, checks, constructors and forward must agree
 * on its meaning.
 */
#include "model/diffusion/wan.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/util.h"
#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/weight_adapter.h"
#include "core/graph/weight_block_index.h"
#include "model/common/graph_prelude.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/weight_fit.h"
#include "model/diffusion/input_extents.h"
#include "model/diffusion/wan_s2v.h"
#include "model_version/model_version_traits.h"

namespace tavrin::wan {

namespace {

using tavrin::graph_prelude::as;
using tavrin::graph_prelude::n;

// The twelve main blocks after which the 40-block speech-to-video network injects speech.
const std::vector<int32_t> kS2VInjectLayers = {0, 4, 8, 12, 16, 20, 24, 27, 30, 33, 36, 39};

// x [dim, L, N] viewed per frame as [dim, L / n_t, n_t, N], so a vector [dim, 1, n_t, N] reaches
// the tokens of its frame (n_t 1: every token).
ggml_tensor* by_frame(ggml_context* c, ggml_tensor* x, int64_t n_t) {
    // The token count has to be a multiple of n_t, because the division drops a remainder and the
    // reshape would then fail on the element count. With 192 tokens and n_t 3 the view is [dim,
    // 64, 3, N]. The copy comes first because ggml reshapes only contiguous tensors.
    return ggml_reshape_4d(c, ggml_ext_cont(c, x), x->ne[0], x->ne[1] / n_t, n_t, x->ne[2]);
}

// Undoes by_frame: the frame axis folds back into the token axis, with the sizes taken from a
// tensor that still has the token layout.
ggml_tensor* as_tokens(ggml_context* c, ggml_tensor* x, ggml_tensor* like) {
    return ggml_reshape_3d(c, x, like->ne[0], like->ne[1], like->ne[2]);
}

// x + x * scale + shift, frame-wise (shift and scale [dim, 1, n_t, N]).
ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // The scale is an offset from one, so zero shift and zero scale leave x as it was. The frame
    // count is read from the shift, and ggml broadcasting stretches its single token row over the
    // tokens of the frame.
    ggml_tensor* f = by_frame(c, x, shift->ne[2]);
    f = ggml_add(c, ggml_add(c, f, ggml_mul(c, f, scale)), shift);
    return as_tokens(c, f, x);
}

// x + y * gate, frame-wise.
ggml_tensor* gated(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* gate) {
    // The gate multiplies only the branch output y, so a gate of zero reduces the step to the
    // plain residual x.
    ggml_tensor* g = ggml_mul(c, by_frame(c, y, gate->ne[2]), gate);
    return ggml_add(c, x, as_tokens(c, g, x));
}

// Vector j [dim, 1, n_t, N] of a modulation set m [dim, k, n_t, N].
ggml_tensor* chunk(ggml_context* c, ggml_tensor* m, int64_t j) {
    // The strides of m are kept and only the start moves by j rows of dim values, so one view
    // picks vector j of each frame. The vectors of successive frames lie k rows apart in memory,
    // hence the contiguous copy on the next line.
    ggml_tensor* v = ggml_view_4d(c, m, m->ne[0], 1, m->ne[2], m->ne[3], m->nb[1], m->nb[2], m->nb[3], j * m->nb[1]);
    return ggml_cont(c, v);
}

// The patch tokens [dim, t * h * w, 1] of a latent [W, H, T, C] padded at the back to whole patches.
ggml_tensor* pad_to_patch(GGMLRunnerContext* ctx, ggml_tensor* x, const std::array<int32_t, 3>& p) {
    // The result is still a latent, with unchanged channels; PatchEmbedding3d makes the tokens
    // later. The outer modulo turns a full patch of padding into none: width 45 with patch 2 gives
    // (2 - 1) % 2 = 1, width 44 gives (2 - 0) % 2 = 0.
    const int64_t pw = p[2], ph = p[1], pt = p[0];
    const int pad_w = (int)((pw - x->ne[0] % pw) % pw), pad_h = (int)((ph - x->ne[1] % ph) % ph);
    const int pad_t = (int)((pt - x->ne[2] % pt) % pt);
    if (pad_w == 0 && pad_h == 0 && pad_t == 0) {
        return x;
    }
    return ggml_ext_pad(ctx->ctx, x, pad_w, pad_h, pad_t, 0, ctx->circular_x, ctx->circular_y);
}

std::string dims_text(const tavrin::Tensor<float>& t) {
    return tavrin::diffusion_inputs::shape_text(tavrin::diffusion_inputs::ggml_extents(t));
}

// The widths of a network outside the published table, read from the shapes of its weights (ggml
// order, innermost first): the patch embedding's bias [dim] and kernel [pw, ph, pt, in_dim (* dim)],
// the text embedding [text_dim, dim], the first feed-forward [dim, ffn_dim] and the head
// [dim, out_dim * pt * ph * pw]. The head width is the rotary width, so the head count is dim over
// it. Empty, or what is missing.
std::string read_wan_widths(const TensorStorageMap& catalog, const std::string& scope, WanConfig& p) {
    // Finds a weight by its name below the scope and accepts it only with a rank from lo to hi.
    // Absent and wrongly ranked weights both come back as null, which is why the message below
    // names both causes. The pointer refers into the catalog.
    auto shape = [&](const char* local, int lo, int hi) -> const TensorStorage* {
        const auto it = catalog.find(scope + local);
        if (it == catalog.end() || it->second.n_dims < lo || it->second.n_dims > hi) {
            return nullptr;
        }
        return &it->second;
    };
    const TensorStorage* bias = shape("patch_embedding.bias", 1, 1);
    // The kernel may be stored with its two channel axes apart (rank 5) or merged into one (rank
    // 4); the product taken below makes both forms equal.
    const TensorStorage* patch = shape("patch_embedding.weight", 4, 5);
    const TensorStorage* text = shape("text_embedding.0.weight", 2, 2);
    const TensorStorage* ffn = shape("blocks.0.ffn.0.weight", 2, 2);
    const TensorStorage* head = shape("head.head.weight", 2, 2);
    if (bias == nullptr || patch == nullptr || text == nullptr || ffn == nullptr || head == nullptr) {
        return "invalid num_layers(" + std::to_string(p.num_layers) + ") of wan: the widths of a network " +
               "outside the published sizes are read from " + scope +
               "{patch_embedding.bias, patch_embedding.weight, text_embedding.0.weight, blocks.0.ffn.0.weight, "
               "head.head.weight}, and one of them is missing or of another rank";
    }
    const int64_t dim = bias->ne[0];
    // This is in_dim * dim in either layout. A kernel with 16 input channels and width 1536 gives
    // 24576, and dividing by the bias length returns the 16.
    const int64_t channels = patch->n_dims == 5 ? patch->ne[3] * patch->ne[4] : patch->ne[3];
    const int64_t patch_volume = patch->ne[0] * patch->ne[1] * patch->ne[2];
    // The order of the tests matters: dim and the three patch extents are shown to be at least 1
    // before they serve as divisors in the two remainders. The bound of 16 is the one
    // check_wan_config applies to patch extents.
    if (dim < 1 || patch->ne[0] < 1 || patch->ne[0] > 16 || patch->ne[1] < 1 || patch->ne[1] > 16 || patch->ne[2] < 1 ||
        patch->ne[2] > 16 || channels % dim != 0 || head->ne[1] % patch_volume != 0 || text->ne[1] != dim ||
        ffn->ne[0] != dim || head->ne[0] != dim) {
        return "the shapes of " + scope +
               "{patch_embedding, text_embedding.0, blocks.0.ffn.0, head.head} do not describe one network";
    }
    // The configuration keeps the patch as time, height, width, while ggml lists the kernel
    // innermost first as width, height, time, so the three are reversed here.
    p.patch_size = {(int32_t)patch->ne[2], (int32_t)patch->ne[1], (int32_t)patch->ne[0]};
    p.in_dim = channels / dim;
    p.dim = dim;
    p.text_dim = text->ne[0];
    p.ffn_dim = ffn->ne[1];
    p.out_dim = head->ne[1] / patch_volume;
    // The division may round. check_wan_config catches that later, since it compares dim /
    // num_heads with the rotary width again: dim 200 with a rotary width of 128 gives one head of
    // width 200 and is refused.
    p.num_heads = dim / p.axes_dim_sum;
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

WanConfig probe_wan_config(const TensorStorageMap& catalog, const std::string& prefix, std::string* error) {
    // Walks the catalog once. An error does not stop the walk; the first one is kept and the
    // configuration is returned beside it, so a caller has to look at the error before using the
    // result.
    WanConfig p;
    p.num_layers = 0;
    std::string first_error;
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    for (const auto& [name, ts] : catalog) {
        if (!tavrin::starts_with(name, scope)) {
            continue;
        }
        const std::string local = name.substr(scope.size());
        // The VACE name is tested first because \"vace_blocks.\" also contains \"blocks.\".
        // Testing for the shorter text alone would count VACE blocks as main blocks.
        const bool vace = tavrin::contains(local, "vace_blocks.");
        if (vace || tavrin::contains(local, "blocks.")) {
            const tavrin::WeightBlockIndex at =
                tavrin::read_weight_block_index(local, vace ? "vace_blocks." : "blocks.");
            if (!at.error.empty()) {
                if (first_error.empty()) {
                    first_error = at.error;
                }
                continue;
            }
            // The count is the highest index plus one, so names up to blocks.29 give 30, in
            // whatever order they arrive. A gap in the numbering does not lower it. A name without
            // an index falls through to the tests below.
            if (at.found) {
                int32_t& count = vace ? p.vace_layers : p.num_layers;
                count = std::max(count, at.index + 1);
                continue;
            }
        }
        if (tavrin::starts_with(local, "condition_embedder.") && first_error.empty()) {
            first_error = "diffusers-layout Wan transformers are not converted in this version (" + name + ")";
        }
        if (tavrin::contains(local, "img_emb")) {
            p.model_type = "i2v";
        }
        // The first layer of the image projection is a normalization over the CLIP features, so
        // the length of its weight is the feature width.
        if (local == "img_emb.proj.0.weight" && ts.n_dims == 1) {
            p.clip_dim = ts.ne[0];
        }
        if (tavrin::contains(local, "audio_injector") || tavrin::contains(local, "casual_audio_encoder")) {
            p.model_type = "s2v";
            p.audio_inject_layers = kS2VInjectLayers;
        }
        if (tavrin::contains(local, "img_emb.emb_pos")) {
            // Stored [1, positions, width]: a reduced network holds two images of its encoder's
            // positions; the published ones two of 257.
            const bool stored =
                local == "img_emb.emb_pos" && ts.n_dims == 3 && ts.ne[2] == 1 && ts.ne[1] >= 1 && ts.ne[1] <= 65536;
            p.flf_pos_embed_token_number = stored ? ts.ne[1] : kFlfImageTokens;
        }
    }
    // Networks with 30 or 40 blocks skip this, because apply_wan_model_type gives them their
    // widths from its table. Other counts need the stored shapes, and they are read only when
    // nothing has gone wrong so far, so that an earlier message is kept.
    if (p.num_layers > 0 && p.num_layers != 30 && p.num_layers != 40 && first_error.empty()) {
        first_error = read_wan_widths(catalog, scope, p);
    }
    // For 30 or 40 blocks the widths logged here are still the defaults of WanConfig; the table
    // has not been applied yet.
    LOG_VERBOSE("wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, num_heads = %lld",
                p.model_type.c_str(), p.num_layers, p.vace_layers, (long long)p.dim, (long long)p.ffn_dim,
                (long long)p.num_heads);
    // Written on success too, as an empty string, so a message from an earlier call cannot survive
    // in the caller's variable.
    if (error != nullptr) {
        *error = first_error;
    }
    return p;
}

// Completes a probed configuration and returns a description of the network. The weights give the
// block count and model type, the version tells apart networks whose weight names look alike. An
// empty description goes with a block count or width below 1. Success clears the error string, so
// run this only after the probe's own error has been looked at.
std::string apply_wan_model_type(WanConfig& p, TavrinVersion version, std::string* error) {
    struct Widths {
        const char* desc;
        VideoForm form;
        int64_t in_dim, dim, ffn_dim, num_heads, out_dim;
    };
    using Form = VideoForm;
    const WanTableRows rows = version_traits(version).wan_rows;
    // The order of the cases decides the row. With 40 blocks the version's speech row comes first,
    // then image models with and without first-last-frame positions, then the image form without
    // CLIP, then VACE, and plain text-to-video is left. In each row dim / num_heads is 128: 5120 /
    // 40, 3072 / 24 and 1536 / 12. Where in_dim exceeds out_dim, check_inputs asks for the
    // difference as a concat latent, for instance 36 - 16 = 20 channels.
    auto row = [&]() -> Widths {
        if (p.num_layers == 40) {
            if (rows == WanTableRows::wan22_s2v) {
                return {"Wan2.2-S2V-14B", Form::s2v, 16, 5120, 13824, 40, 16};
            }
            if (p.model_type != "t2v") {
                if (p.flf_pos_embed_token_number > 0) {
                    return {"Wan2.1-FLF2V-14B", Form::flf2v, 36, 5120, 13824, 40, 16};
                }
                return {"Wan2.1-I2V-14B", Form::i2v, 36, 5120, 13824, 40, 16};
            }
            if (rows == WanTableRows::wan22_i2v) {
                return {"Wan2.2-I2V-14B", Form::i2v_no_clip, 36, 5120, 13824, 40, 16};
            }
            if (p.vace_layers > 0) {
                return {"Wan2.x-VACE-14B", Form::vace, 16, 5120, 13824, 40, 16};
            }
            return {"Wan2.x-T2V-14B", Form::t2v, 16, 5120, 13824, 40, 16};
        }
        if (rows == WanTableRows::wan22_ti2v) {
            return {"Wan2.2-TI2V-5B", Form::ti2v, 48, 3072, 14336, 24, 48};
        }
        if (p.vace_layers > 0) {
            return {"Wan2.1-VACE-1.3B", Form::vace, 16, 1536, 8960, 12, 16};
        }
        if (p.model_type == "i2v") {
            return {"Wan2.1-I2V-1.3B", Form::i2v, 36, 1536, 8960, 12, 16};
        }
        return {"Wan2.1-T2V-1.3B", Form::t2v, 16, 1536, 8960, 12, 16};
    };
    // This branch returns before the table is used, so a reduced network keeps the widths read
    // from its weights and the eps, freq_dim and text_len its configuration already had.
    if (p.num_layers != 30 && p.num_layers != 40) {
        // Another block count: a reduced network whose widths the probe read from its weights.
        if (p.num_layers < 1 || p.dim < 1) {
            if (error != nullptr) {
                *error = "invalid num_layers(" + std::to_string(p.num_layers) + ") of wan";
            }
            return "";
        }
        if (error != nullptr) {
            error->clear();
        }
        // The form as the published rows choose it, read from the weights the probe saw.
        if (p.model_type == "s2v" || rows == WanTableRows::wan22_s2v) {
            p.form = Form::s2v;
        } else if (p.model_type == "i2v") {
            p.form = p.flf_pos_embed_token_number > 0 ? Form::flf2v : Form::i2v;
        } else if (rows == WanTableRows::wan22_i2v) {
            p.form = Form::i2v_no_clip;
        } else if (rows == WanTableRows::wan22_ti2v) {
            p.form = Form::ti2v;
        } else {
            p.form = p.vace_layers > 0 ? Form::vace : Form::t2v;
        }
        const char* form = p.model_type == "s2v"   ? "S2V"
                           : p.vace_layers > 0     ? "VACE"
                           : p.model_type == "i2v" ? "I2V"
                                                   : "T2V";
        return std::string("Wan-") + form + " (" + std::to_string(p.num_layers) + " blocks, width " +
               std::to_string(p.dim) + ")";
    }
    // Reached only with 30 or 40 blocks. The row replaces whatever widths were in the
    // configuration, while text_dim, the patch size and the rotary axes stay as they were.
    const Widths w = row();
    p.form = w.form;
    p.in_dim = w.in_dim;
    p.dim = w.dim;
    p.ffn_dim = w.ffn_dim;
    p.num_heads = w.num_heads;
    p.out_dim = w.out_dim;
    p.eps = 1e-6f;
    p.freq_dim = 256;
    p.text_len = 512;
    if (error != nullptr) {
        error->clear();
    }
    return w.desc;
}

// Maps the index of a main block to the VACE block whose hint is added after it. A count below 1
// or above the main blocks gives an empty map, which means no hints.
std::map<int32_t, int32_t> wan_vace_mapping(int32_t num_layers, int32_t vace_layers) {
    std::map<int32_t, int32_t> mapping;
    if (vace_layers < 1 || vace_layers > num_layers) {
        return mapping;
    }
    // With 30 main and 15 VACE blocks the step is 2 and the keys are 0, 2, up to 28; with 40 and 8
    // it is 5 and the last key is 35. The first key is 0 in each case, so VACE block 0, which
    // starts the control stream, runs first. The last key stays below num_layers even when the
    // division rounds down.
    const int32_t step = num_layers / vace_layers;
    for (int32_t k = 0; k < vace_layers; ++k) {
        mapping[k * step] = k;
    }
    return mapping;
}

// Returns the first contradiction found, or an empty string. The tests build on one another, so an
// early one may protect a division further down; keep the order when adding a test.
std::string check_wan_config(const WanConfig& p) {
    if (p.num_layers < 1 || p.num_layers > tavrin::kMaxWeightBlockIndex) {
        return "invalid num_layers(" + n(p.num_layers) + ") of wan";
    }
    if (p.vace_layers < 0 || p.vace_layers > p.num_layers) {
        return "the checkpoint has " + n(p.vace_layers) + " VACE blocks for " + n(p.num_layers) +
               " main blocks; each VACE block needs a main block of its own";
    }
    if (p.vace_layers > 0 && p.num_layers % p.vace_layers != 0) {
        return n(p.vace_layers) + " VACE blocks do not divide " + n(p.num_layers) +
               " main blocks; their hints would follow no even step";
    }
    // The head count is tested before it divides, and the head width computed further down relies
    // on this test too.
    if (p.num_heads < 1 || p.dim < 1 || p.dim % p.num_heads != 0) {
        return "the width " + n(p.dim) + " does not split into " + n(p.num_heads) + " heads";
    }
    int64_t axes = 0;
    // A rotary axis turns its channels in pairs, so its width has to be even and at least 2.
    for (int32_t a : p.axes_dim) {
        if (a < 2 || a % 2 != 0) {
            return "a rotary axis of width " + n(a) + " is not a positive even number";
        }
        axes += a;
    }
    // Queries and keys are rotated per head, so the three axes together must cover a head exactly.
    // Width 1536 over 12 heads leaves 128 channels, and the axes have to add up to 128.
    if (p.axes_dim.size() != 3 || axes != p.axes_dim_sum || p.dim / p.num_heads != axes) {
        return "the head width " + n(p.dim / p.num_heads) + " is not the rotary width " + n(axes) + " of three axes";
    }
    for (int32_t s : p.patch_size) {
        if (s < 1 || s > 16) {
            return "a patch extent of " + n(s) + " is outside 1 to 16";
        }
    }
    // freq_dim has to be even because the sinusoidal timestep embedding splits it into a cosine
    // half and a sine half. The VACE input width counts only when there are VACE blocks, and a
    // first-last-frame token count of 0 is valid and means no stored positions.
    if (p.in_dim < 1 || p.out_dim < 1 || p.ffn_dim < 1 || p.text_dim < 1 || p.freq_dim < 2 || p.freq_dim % 2 != 0 ||
        (p.vace_layers > 0 && p.vace_in_dim < 1) || p.flf_pos_embed_token_number < 0 || p.clip_dim < 1 ||
        p.clip_dim > 65536) {
        return "a width of the configuration is not positive (or the CLIP feature width is above 65536)";
    }
    if (p.model_type != "t2v" && p.model_type != "i2v" && p.model_type != "s2v") {
        return "unknown Wan form \"" + p.model_type + "\"";
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Blocks

WanSelfAttention::WanSelfAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : num_heads(num_heads), head_dim(dim / num_heads), qk_norm(qk_norm) {
    // The keys of the block map are also the names of the weights below this block, so a renamed
    // key no longer finds its weight.
    for (const char* name : {"q", "k", "v", "o"}) {
        blocks[name] = std::make_shared<Linear>(dim, dim);
    }
    if (qk_norm) {
        blocks["norm_q"] = std::make_shared<RMSNorm>(dim, eps);
        blocks["norm_k"] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Applies one projection and, when the network has query and key norms, the named RMS norm. Values
// pass an empty name, as they are not normalized. The flag is tested before the lookup because the
// norm entries exist only with qk_norm set.
ggml_tensor* WanSelfAttention::project(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& proj,
                                       const std::string& norm) {
    ggml_tensor* y = as<Linear>(blocks[proj])->forward(ctx, x);
    return qk_norm && !norm.empty() ? as<RMSNorm>(blocks[norm])->forward(ctx, y) : y;
}

ggml_tensor* WanSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c = ctx->ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    // Splits the width into heads: dim 1536 with 12 heads makes [128, 12, L, N].
    auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(c, t, head_dim, num_heads, L, N); };
    // The rotation goes on queries and keys after their norm and leaves the values alone, so
    // position changes which tokens attend to each other but not what they carry. The table pe
    // needs an entry for each of the L tokens, in token order.
    ggml_tensor* q = tavrin::rope::apply_rope(ctx, heads(project(ctx, x, "q", "norm_q")), pe, true);
    ggml_tensor* k = tavrin::rope::apply_rope(ctx, heads(project(ctx, x, "k", "norm_k")), pe, true);
    ggml_tensor* v = heads(project(ctx, x, "v", ""));
    // The flag after the mask is true here, where q, k and v are already split into heads; attend
    // hands over unsplit projections with false. The two have to change together.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled);
    return as<Linear>(blocks["o"])->forward(ctx, a);
}

// Takes a finished query, so that the image variant can use one query against two sets of keys and
// values. There is no mask and no rotation: the context tokens carry no position into this
// attention.
ggml_tensor* WanCrossAttention::attend(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* context,
                                       const std::string& k_proj, const std::string& k_norm,
                                       const std::string& v_proj) {
    ggml_tensor* k = project(ctx, context, k_proj, k_norm);
    ggml_tensor* v = project(ctx, context, v_proj, "");
    return ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled);
}

// Attends to the whole context as one sequence. The image token count is part of the shared
// interface and has no effect in this variant.
ggml_tensor* WanT2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                           int64_t context_img_len) {
    (void)context_img_len;
    ggml_tensor* q = project(ctx, x, "q", "norm_q");
    return as<Linear>(blocks["o"])->forward(ctx, attend(ctx, q, context, "k", "norm_k", "v"));
}

// Adds a second key and value projection for image tokens; the query and output projections are
// shared with the text path.
WanI2VCrossAttention::WanI2VCrossAttention(int64_t dim, int64_t num_heads, bool qk_norm, float eps)
    : WanCrossAttention(dim, num_heads, qk_norm, eps) {
    blocks["k_img"] = std::make_shared<Linear>(dim, dim);
    blocks["v_img"] = std::make_shared<Linear>(dim, dim);
    if (qk_norm) {
        blocks["norm_k_img"] = std::make_shared<RMSNorm>(dim, eps);
    }
}

ggml_tensor* WanI2VCrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                           int64_t context_img_len) {
    ggml_context* c = ctx->ctx;
    // embed_context puts the image tokens in front, so the split needs only their number. With 769
    // context tokens of which 257 are from the image, the text part has 512 and starts 257 rows
    // in. Both parts must hold at least one token, so calling this variant without image features
    // stops at the assertion.
    const int64_t n_img = context_img_len, n_txt = context->ne[1] - context_img_len;
    GGML_ASSERT(n_img >= 1 && n_txt >= 1);
    ggml_tensor* img =
        ggml_view_3d(c, context, context->ne[0], n_img, context->ne[2], context->nb[1], context->nb[2], 0);
    ggml_tensor* txt = ggml_view_3d(c, context, context->ne[0], n_txt, context->ne[2], context->nb[1], context->nb[2],
                                    (size_t)n_img * context->nb[1]);
    ggml_tensor* q = project(ctx, x, "q", "norm_q");
    ggml_tensor* a = attend(ctx, q, ggml_cont(c, txt), "k", "norm_k", "v");
    ggml_tensor* a_img = attend(ctx, q, ggml_cont(c, img), "k_img", "norm_k_img", "v_img");
    // The two results are summed before the output projection, which therefore runs once on the
    // sum and not on each part.
    return as<Linear>(blocks["o"])->forward(ctx, ggml_add(c, a, a_img));
}

WanAttentionBlock::WanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads, bool qk_norm,
                                     bool cross_attn_norm, float eps)
    : dim(dim) {
    // norm1 and norm2 are made without learned weights of their own, since the timestep modulation
    // supplies their shift and scale. The optional norm3 before the cross attention gets no
    // modulation and has learned ones.
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["self_attn"] = std::make_shared<WanSelfAttention>(dim, num_heads, qk_norm, eps);
    if (cross_attn_norm) {
        blocks["norm3"] = std::make_shared<LayerNorm>(dim, eps, true, true);
    }
    if (t2v_cross_attn) {
        blocks["cross_attn"] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
    } else {
        blocks["cross_attn"] = std::make_shared<WanI2VCrossAttention>(dim, num_heads, qk_norm, eps);
    }
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
    // The gap between ffn.0 and ffn.2 belongs to the GELU, which has no weights and is applied in
    // forward. The probe reads blocks.0.ffn.0.weight under this same name.
    blocks["ffn.0"] = std::make_shared<Linear>(dim, ffn_dim);
    blocks["ffn.2"] = std::make_shared<Linear>(ffn_dim, dim);
}

void WanAttentionBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    const std::string& prefix) {
    // F32 [dim, 6, 1] whatever the file stores.
    params["modulation"] =
        ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + "modulation", GGML_TYPE_F32), dim, 6, 1);
}

ggml_tensor* WanAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e, ggml_tensor* pe,
                                        ggml_tensor* context, int64_t context_img_len) {
    ggml_context* c = ctx->ctx;
    // The timestep vectors must be the first operand: ggml_add broadcasts the second one only, and
    // the learned [dim, 6, 1] has to spread over the n_t frames.
    ggml_tensor* m = ggml_add(c, e, params["modulation"]);  // F32 [dim, 6, n_t, N]
    // Vectors 0, 1 and 2 are shift, scale and gate of the self attention; 3, 4 and 5 are the same
    // for the feed-forward. The cross attention in between is added without a gate.
    ggml_tensor* mod[6];
    for (int j = 0; j < 6; ++j) {
        mod[j] = chunk(c, m, j);
    }
    ggml_tensor* h = modulate(c, as<LayerNorm>(blocks["norm1"])->forward(ctx, x), mod[0], mod[1]);
    x = gated(c, x, as<WanSelfAttention>(blocks["self_attn"])->forward(ctx, h, pe), mod[2]);
    // Uses count because operator[] on the map would insert an empty entry when the block was
    // built without this norm. The queries then come from x itself.
    h = blocks.count("norm3") != 0 ? as<LayerNorm>(blocks["norm3"])->forward(ctx, x) : x;
    x = ggml_add(c, x, as<WanCrossAttention>(blocks["cross_attn"])->forward(ctx, h, context, context_img_len));
    h = modulate(c, as<LayerNorm>(blocks["norm2"])->forward(ctx, x), mod[3], mod[4]);
    h = ggml_ext_gelu(c, as<Linear>(blocks["ffn.0"])->forward(ctx, h), true);
    return gated(c, x, as<Linear>(blocks["ffn.2"])->forward(ctx, h), mod[5]);
}

// Extends the main block with the projections of the control stream. Only block 0 has before_proj,
// since that is where the stream is joined with the video tokens.
VaceWanAttentionBlock::VaceWanAttentionBlock(bool t2v_cross_attn, int64_t dim, int64_t ffn_dim, int64_t num_heads,
                                             bool qk_norm, bool cross_attn_norm, int32_t block_id, float eps)
    : WanAttentionBlock(t2v_cross_attn, dim, ffn_dim, num_heads, qk_norm, cross_attn_norm, eps), block_id(block_id) {
    if (block_id == 0) {
        blocks["before_proj"] = std::make_shared<Linear>(dim, dim);
    }
    blocks["after_proj"] = std::make_shared<Linear>(dim, dim);
}

std::pair<ggml_tensor*, ggml_tensor*> VaceWanAttentionBlock::forward_vace(GGMLRunnerContext* ctx, ggml_tensor* c,
                                                                          ggml_tensor* x, ggml_tensor* e,
                                                                          ggml_tensor* pe, ggml_tensor* context,
                                                                          int64_t context_img_len) {
    // Block 0 adds the video tokens to the projected control tokens. Later blocks ignore x and
    // continue from the stream the previous VACE block returned, so the blocks have to run in
    // index order.
    if (block_id == 0) {
        c = ggml_add(ctx->ctx, as<Linear>(blocks["before_proj"])->forward(ctx, c), x);
    }
    c = forward(ctx, c, e, pe, context, context_img_len);
    // The first value is the hint for the main stream, the second the unprojected control stream
    // for the next VACE block. Swapping them would feed projected hints back into the stream.
    return {as<Linear>(blocks["after_proj"])->forward(ctx, c), c};
}

Head::Head(int64_t dim, int64_t out_dim, std::array<int32_t, 3> patch_size, float eps) : dim(dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, eps, false);
    // One token yields a whole patch of output: 16 channels with a patch of 1 x 2 x 2 make 16 * 4
    // = 64 values.
    blocks["head"] = std::make_shared<Linear>(dim, out_dim * patch_size[0] * patch_size[1] * patch_size[2]);
}

void Head::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // F32 [dim, 2, 1] whatever the file stores.
    params["modulation"] =
        ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + "modulation", GGML_TYPE_F32), dim, 2, 1);
}

ggml_tensor* Head::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* c = ctx->ctx;
    // Shift and scale both start from the same timestep vector and differ only through the learned
    // modulation. The vector is repeated to two rows first, because ggml_add can stretch its
    // second operand but not its first.
    e = ggml_reshape_4d(c, e, e->ne[0], 1, e->ne[1], e->ne[2]);
    ggml_tensor* m = ggml_repeat_4d(c, e, e->ne[0], 2, e->ne[2], e->ne[3]);
    m = ggml_add(c, m, params["modulation"]);  // [dim, 2, n_t, N]: shift, scale
    ggml_tensor* h = modulate(c, as<LayerNorm>(blocks["norm"])->forward(ctx, x), chunk(c, m, 0), chunk(c, m, 1));
    return as<Linear>(blocks["head"])->forward(ctx, h);
}

// Projects CLIP image features to the network's width. The missing key proj.2 is the place of the
// GELU, which has no weights.
MLPProj::MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_embed_token_number)
    : in_dim(in_dim), flf_pos_embed_token_number(flf_pos_embed_token_number) {
    blocks["proj.0"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, in_dim);
    blocks["proj.3"] = std::make_shared<Linear>(in_dim, out_dim);
    blocks["proj.4"] = std::make_shared<LayerNorm>(out_dim, 1e-5f, true, true);
}

void MLPProj::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    if (flf_pos_embed_token_number > 0) {
        // F32 [in_dim, n, 1]
        params["emb_pos"] =
            ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + "emb_pos", GGML_TYPE_F32), in_dim,
                               flf_pos_embed_token_number, 1);
    }
}

ggml_tensor* MLPProj::forward(GGMLRunnerContext* ctx, ggml_tensor* image_embeds) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x = image_embeds;
    if (flf_pos_embed_token_number > 0) {
        // The learned positions belong to a fixed number of tokens. WanRunner::check_inputs
        // refuses another count with a message, so this assertion is for callers that go around
        // it.
        GGML_ASSERT(x->ne[1] == flf_pos_embed_token_number);
        x = ggml_add(c, x, params["emb_pos"]);
    }
    x = as<LayerNorm>(blocks["proj.0"])->forward(ctx, x);
    x = as<Linear>(blocks["proj.1"])->forward(ctx, x);
    // The published projection uses the exact (erf) GELU here, unlike the tanh form of the blocks.
    x = ggml_gelu_erf_inplace(c, ggml_ext_cont(c, x));
    x = as<Linear>(blocks["proj.3"])->forward(ctx, x);
    return as<LayerNorm>(blocks["proj.4"])->forward(ctx, x);
}

PatchEmbedding3d::PatchEmbedding3d(int64_t in_channels, int64_t out_channels, std::array<int32_t, 3> patch_size)
    : in_channels(in_channels), out_channels(out_channels), patch_size(patch_size) {}

void PatchEmbedding3d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    // Kept because forward has to give the weight adapter the full names of the weight and the
    // bias.
    this->prefix = prefix;
    const std::string name = prefix + "weight";
    // F32 and BF16 stay as stored, the two one-byte float types become BF16, and whatever else the
    // file holds, quantized types included, becomes F16. loadable_type then has the last word on
    // the type used.
    ggml_type wtype = stored_weight_type(tensor_storage_map, name, GGML_TYPE_F16);
    if (wtype == GGML_TYPE_F8_E4M3 || wtype == GGML_TYPE_F8_E5M2) {
        wtype = GGML_TYPE_BF16;  // one-byte floats widen exactly
    } else if (wtype != GGML_TYPE_F32 && wtype != GGML_TYPE_BF16) {
        wtype = GGML_TYPE_F16;
    }
    wtype = loadable_type(tensor_storage_map, name, wtype);
    // The stored kernel [pw, ph, pt, in * out], read as a matrix [in * pt * ph * pw, out].
    params["weight"] =
        ggml_new_tensor_4d(ctx, wtype, patch_size[2], patch_size[1], patch_size[0], in_channels * out_channels);
    params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);  // F32 [out]
}

// Computes a 3D convolution whose stride equals its kernel as one matrix product. The patches do
// not overlap, so each can be flattened to a row of K values and multiplied by the flattened
// kernel.
ggml_tensor* PatchEmbedding3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = params["bias"];
    // The adapter is applied before the kernel is reshaped, so it sees the weight in its declared
    // four-dimensional shape. Its result replaces only the local pointers, not the stored
    // parameters.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(c, ctx->backend, w, prefix + "weight");
        b = ctx->weight_adapter->patch_weight(c, ctx->backend, b, prefix + "bias");
    }
    // The number of values in one patch: 16 input channels with a patch of 1 x 2 x 2 give 64.
    const int64_t K = in_channels * patch_size[0] * patch_size[1] * patch_size[2];
    // A patch must be flattened in the order the kernel lies in memory, width first, then height,
    // time and channel. In another order the weights would meet the wrong samples and no shape
    // check would notice.
    ggml_tensor* tokens = dit_patchify_3d(c, x, patch_size[0], patch_size[1], patch_size[2], 1, true);
    tokens = ggml_reshape_3d(c, tokens, K, tokens->ne[1], 1);  // [in * P, L, 1]
    return ggml_ext_linear(c, tokens, ggml_reshape_2d(c, ggml_ext_cont(c, w), K, out_channels), b, false, 1.0f,
                           ctx->cpu_gemm);
}

// ---------------------------------------------------------------------------------------------
// Network

WanConfig Wan::with_mappings(WanConfig p) {
    // Both maps are derived again from the layer counts and lists, so whatever a caller put in
    // them is replaced.
    p.vace_layers_mapping = wan_vace_mapping(p.num_layers, p.vace_layers);
    p.audio_inject_mapping.clear();
    for (size_t k = 0; k < p.audio_inject_layers.size(); ++k) {
        // Turns a main block's index into the number of its injector. With the speech layers
        // above, block 4 gets injector 1 and block 39 gets injector 11.
        p.audio_inject_mapping[p.audio_inject_layers[k]] = (int32_t)k;
    }
    return p;
}

// The maps are filled in the initializer, before the body creates the blocks from the stored
// configuration.
Wan::Wan(const WanConfig& params_in) : params(with_mappings(params_in)) {
    const WanConfig& p = params;
    blocks["patch_embedding"] = std::make_shared<PatchEmbedding3d>(p.in_dim, p.dim, p.patch_size);
    blocks["text_embedding.0"] = std::make_shared<Linear>(p.text_dim, p.dim);
    blocks["text_embedding.2"] = std::make_shared<Linear>(p.dim, p.dim);
    blocks["time_embedding.0"] = std::make_shared<Linear>(p.freq_dim, p.dim);
    blocks["time_embedding.2"] = std::make_shared<Linear>(p.dim, p.dim);
    // Six vectors of width dim for each timestep, which are the six modulation vectors a
    // WanAttentionBlock consumes.
    blocks["time_projection.1"] = std::make_shared<Linear>(p.dim, 6 * p.dim);
    for (int32_t i = 0; i < p.num_layers; ++i) {
        // Speech-to-video main blocks take the text-only cross attention as well; only the image
        // form gets the one that splits off image tokens.
        blocks["blocks." + std::to_string(i)] = std::make_shared<WanAttentionBlock>(
            p.model_type != "i2v", p.dim, p.ffn_dim, p.num_heads, p.qk_norm, p.cross_attn_norm, p.eps);
    }
    blocks["head"] = std::make_shared<Head>(p.dim, p.out_dim, p.patch_size, p.eps);
    if (p.model_type == "i2v") {
        blocks["img_emb"] = std::make_shared<MLPProj>(p.clip_dim, p.dim, p.flf_pos_embed_token_number);
    }
    for (int32_t i = 0; i < p.vace_layers; ++i) {
        blocks["vace_blocks." + std::to_string(i)] = std::make_shared<VaceWanAttentionBlock>(
            p.model_type == "t2v", p.dim, p.ffn_dim, p.num_heads, p.qk_norm, p.cross_attn_norm, i, p.eps);
    }
    if (p.vace_layers > 0) {
        blocks["vace_patch_embedding"] = std::make_shared<PatchEmbedding3d>(p.vace_in_dim, p.dim, p.patch_size);
    }
    if (p.model_type == "s2v") {
        blocks["casual_audio_encoder"] =
            std::make_shared<WanCausalAudioEncoder>(p.audio_dim, p.dim, p.num_audio_token, kS2VAudioLayers);
        blocks["audio_injector"] =
            std::make_shared<WanAudioInjector>(p.dim, p.num_heads, (int)p.audio_inject_layers.size(), p.qk_norm, p.eps);
        blocks["trainable_cond_mask"] = std::make_shared<WanS2VCondMask>(p.dim);
    }
}

// Returns two forms of the timestep: e [dim, n_t, 1] for the head and e0 [dim, 6, n_t, 1] for the
// blocks. n_t is 1 for a shared timestep, otherwise the number of frames, and the modulation
// helpers take their frame count from it.
std::pair<ggml_tensor*, ggml_tensor*> Wan::time_embedding(GGMLRunnerContext* ctx, ggml_tensor* timestep) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* s = ggml_ext_timestep_embedding(c, timestep, params.freq_dim, 10000, 1.0f);  // [freq_dim, n_t]
    ggml_tensor* e = as<Linear>(blocks["time_embedding.0"])->forward(ctx, s);
    e = as<Linear>(blocks["time_embedding.2"])->forward(ctx, ggml_silu_inplace(c, e));  // [dim, n_t]
    // The activation here must not work in place, unlike the one just above, because e itself is
    // also returned for the head.
    ggml_tensor* e0 = as<Linear>(blocks["time_projection.1"])->forward(ctx, ggml_silu(c, e));
    const int64_t n_t = e->ne[1];
    e = ggml_reshape_3d(c, e, params.dim, n_t, 1);
    e0 = ggml_reshape_4d(c, e0, params.dim, 6, n_t, 1);  // vector j is the j-th block of dim outputs
    return {e, e0};
}

// Brings the text to the network's width and, for the image form, joins the projected CLIP tokens
// along the token axis. WanI2VCrossAttention relies on the image tokens being first.
ggml_tensor* Wan::embed_context(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* clip_fea) {
    ggml_context* c = ctx->ctx;
    context = as<Linear>(blocks["text_embedding.0"])->forward(ctx, context);
    context = as<Linear>(blocks["text_embedding.2"])->forward(ctx, ggml_ext_gelu(c, context, false));
    if (clip_fea != nullptr && params.model_type == "i2v") {
        ggml_tensor* img = as<MLPProj>(blocks["img_emb"])->forward(ctx, clip_fea);
        context = ggml_ext_concat(c, img, context, 1, ctx->cpu_gemm);  // image tokens first
    }
    return context;
}

// Prepares the speech form and changes two of its arguments: it fills the audio features and may
// replace the timestep tensor by a longer one. It therefore has to run before the time embedding
// is computed.
ggml_tensor* Wan::s2v_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, ggml_tensor* audio_embed,
                             ggml_tensor* ref_latent, ggml_tensor** timestep, MotionFeatures* audio) {
    if (audio_embed != nullptr) {
        *audio = as<WanCausalAudioEncoder>(blocks["casual_audio_encoder"])->forward(ctx, audio_embed);
        // Made once in the prelude and kept for every injection; unmarked, each segment with an
        // injector would run the encoder again.
        tavrin::ggml_graph_cut::mark_graph_cut(audio->local, "wan.prelude", "audio_local");
        tavrin::ggml_graph_cut::mark_graph_cut(audio->global, "wan.prelude", "audio_global");
    }
    ggml_tensor* ref = nullptr;
    if (ref_latent != nullptr) {
        ref = as<PatchEmbedding3d>(blocks["patch_embedding"])->forward(ctx, ref_latent);
        // The reference frames are clean: timestep 0 for each, behind the per-frame values.
        *timestep = ggml_pad(ctx->ctx, *timestep, (int)ref_latent->ne[2], 0, 0, 0);
    }
    // Runs without a reference too, since the video tokens pass through the mask in either case.
    // Reference tokens end up behind the video tokens, which the padded timesteps, the rotary
    // table and the final cut in Wan::forward depend on. Because padding adds one zero per
    // reference frame, the timesteps have to come in with one value per video frame: 21 values and
    // one reference frame become 22.
    return as<WanS2VCondMask>(blocks["trainable_cond_mask"])->forward(ctx, tokens, ref);
}

ggml_tensor* Wan::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* vace_context, float vace_strength,
                               int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent) {
    namespace cut = tavrin::ggml_graph_cut;
    GGML_ASSERT(N == 1);
    ggml_context* c = ctx->ctx;
    ggml_tensor* tokens = as<PatchEmbedding3d>(blocks["patch_embedding"])->forward(ctx, x);  // [dim, L, 1]
    // Taken before the reference tokens are appended, so the audio injectors get the number of
    // video tokens and frames alone.
    const int64_t n_video = tokens->ne[1], frames = x->ne[2] / params.patch_size[0];
    MotionFeatures audio;
    if (params.model_type == "s2v") {
        // May lengthen the timestep tensor, so the time embedding has to come after it.
        tokens = s2v_tokens(ctx, tokens, audio_embed, ref_latent, &timestep, &audio);
    }

    auto [e, e0] = time_embedding(ctx, timestep);
    context = embed_context(ctx, context, clip_fea);
    const int64_t context_img_len = clip_fea != nullptr ? clip_fea->ne[1] : 0;
    ggml_tensor* vace = nullptr;
    // A network with VACE blocks needs a VACE context here; the runner refuses a call without one
    // before the graph is built.
    if (params.vace_layers >= 1) {
        vace = as<PatchEmbedding3d>(blocks["vace_patch_embedding"])->forward(ctx, vace_context);
        cut::mark_graph_cut(vace, "wan.prelude", "c");
    }
    cut::mark_graph_cut(tokens, "wan.prelude", "x");

    // Main block 0 has already changed x by the time VACE block 0 runs, and that block needs the
    // tokens from before it, so they are kept under their own name.
    ggml_tensor* x_prelude = tokens;
    x = tokens;
    for (int32_t i = 0; i < params.num_layers; ++i) {
        const std::string group = "wan.blocks." + std::to_string(i);
        x = as<WanAttentionBlock>(blocks["blocks." + std::to_string(i)])
                ->forward(ctx, x, e0, pe, context, context_img_len);
        // Not every main block has a VACE partner. The control stream moves on only at mapped
        // blocks and is carried unchanged past the others.
        auto vace_at = params.vace_layers_mapping.find(i);
        if (vace != nullptr && vace_at != params.vace_layers_mapping.end()) {
            auto* vb = as<VaceWanAttentionBlock>(blocks["vace_blocks." + std::to_string(vace_at->second)]);
            auto [hint, c_next] = vb->forward_vace(ctx, vace, x_prelude, e0, pe, context, context_img_len);
            vace = c_next;
            // A strength of 0 removes the hint from the main stream, but the VACE block is still
            // computed because the control stream depends on it.
            x = ggml_add(c, x, ggml_ext_scale(c, hint, vace_strength));
        }
        // The speech is added after the main block and after the VACE hint, and the result is what
        // the next block reads.
        auto inject_at = params.audio_inject_mapping.find(i);
        if (audio.local != nullptr && inject_at != params.audio_inject_mapping.end()) {
            x = as<WanAudioInjector>(blocks["audio_injector"])
                    ->forward(ctx, x, n_video, frames, inject_at->second, audio.local, audio.global);
        }
        cut::mark_graph_cut(x, group, "x");
        // The control stream crosses from one block to the next just like x, so it is marked under
        // the same group. A value that later groups read but that is not marked would have to be
        // computed again.
        if (vace != nullptr) {
            cut::mark_graph_cut(vace, group, "c");
        }
    }
    // The head takes e, the single vector per timestep, and not the six-fold e0 of the blocks.
    return as<Head>(blocks["head"])->forward(ctx, x, e);
}

ggml_tensor* Wan::unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len) {
    const auto& p = params.patch_size;
    return dit_unpatchify_3d(ctx, x, t_len, h_len, w_len, p[0], p[1], p[2], false);
}

// Maps a latent of arbitrary width and height to an output of the same extents. The padding at the
// start and the three slices at the end belong together.
ggml_tensor* Wan::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, ggml_tensor* context,
                          ggml_tensor* pe, ggml_tensor* clip_fea, ggml_tensor* time_dim_concat, float vace_strength,
                          ggml_tensor* vace_context, int64_t N, ggml_tensor* audio_embed, ggml_tensor* ref_latent) {
    GGML_ASSERT(N == 1);
    GGML_ASSERT(time_dim_concat == nullptr);  // the runner refuses one: the rotary table covers x's frames only
    ggml_context* c = ctx->ctx;
    // Read before the padding, because the slices at the end cut back to these sizes.
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const auto& p = params.patch_size;
    // With patch extents 1 and 2 this equals the count after padding: width 45 with patch 2 gives
    // (45 + 1) / 2 = 23, and the padded width 46 gives 23 patches as well. A latent of 104 x 60
    // with 21 frames and patch 1 x 2 x 2 makes 21 * 30 * 52 = 32760 tokens.
    const int64_t t_len = (T + p[0] / 2) / p[0], h_len = (H + p[1] / 2) / p[1], w_len = (W + p[2] / 2) / p[2];
    x = pad_to_patch(ctx, x, p);
    if (vace_context != nullptr) {
        vace_context = pad_to_patch(ctx, vace_context, p);
    }
    if (ref_latent != nullptr) {
        ref_latent = pad_to_patch(ctx, ref_latent, p);
    }
    ggml_tensor* out =
        forward_orig(ctx, x, timestep, context, pe, clip_fea, vace_context, vace_strength, N, audio_embed, ref_latent);
    // Reference tokens follow the video tokens, so a view of the first t * h * w rows drops them.
    // Unpatchify needs exactly that many.
    if (out->ne[1] > t_len * h_len * w_len) {  // reference tokens go
        out = ggml_view_3d(c, out, out->ne[0], t_len * h_len * w_len, out->ne[2], out->nb[1], out->nb[2], 0);
    }
    out = unpatchify(c, out, t_len, h_len, w_len);  // [w * pw, h * ph, t * pt, out_dim]
    // Removes the padding again: a width of 45 was padded to 46, and this cuts it back to 45. The
    // padding was added at the back, so the slices start at 0.
    out = ggml_ext_slice(c, out, 2, 0, T);
    out = ggml_ext_slice(c, out, 1, 0, H);
    return ggml_ext_slice(c, out, 0, 0, W);
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

using namespace tavrin::diffusion_inputs;

// Why the speech-to-video blocks cannot be built from the record and the stored speech weights, or
// empty (the blocks check the same again when they are made).
std::string s2v_checkpoint_problem(const TensorStorageMap& catalog, const std::string& prefix, const WanConfig& p) {
    const std::string scope = prefix.empty() ? "" : prefix + ".";
    // The three checks run in turn and stop at the first problem: the configuration alone, then
    // the stored layer weights, then the number of injectors.
    std::string problem =
        s2v_params_problem(p.dim, p.audio_dim, p.num_audio_token, p.num_layers, p.audio_inject_layers);
    if (problem.empty()) {
        problem = s2v_layer_weights_problem(catalog, scope + "casual_audio_encoder.weights", kS2VAudioLayers);
    }
    if (problem.empty()) {
        problem = s2v_injectors_problem(catalog, scope + "audio_injector.", (int)p.audio_inject_layers.size());
    }
    return problem;
}

}  // namespace

WanRunner::Built WanRunner::probe(const TensorStorageMap& catalog, const std::string& prefix, TavrinVersion version) {
    Built b;
    b.probed.config = probe_wan_config(catalog, prefix, &b.probed.error);
    // apply_wan_model_type clears the error string when it succeeds, so running it after a failed
    // probe could erase the reason of the failure.
    if (b.probed.error.empty()) {
        b.desc = apply_wan_model_type(b.probed.config, version, &b.probed.error);
    }
    return b;
}

WanRunner::WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     TavrinVersion version, std::shared_ptr<DeviceResidencyManager> manager)
    : WanRunner(backend, tensor_storage_map, prefix, probe(tensor_storage_map, prefix, version), std::move(manager)) {}

// For a configuration the caller already has. Nothing is probed and no error is set beforehand,
// but the configuration still goes through the checks in the constructor below.
WanRunner::WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const WanConfig& params, std::shared_ptr<DeviceResidencyManager> manager, const std::string& desc)
    : WanRunner(backend, tensor_storage_map, prefix, Built{Probed{params, ""}, desc}, std::move(manager)) {}

// The other two constructors end here. A failed probe travels along inside built.probed, and its
// description is then empty, so no name is logged.
WanRunner::WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     const Built& built, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, built.probed, std::move(manager)) {
    if (!built.desc.empty()) {
        desc_ = built.desc;
        LOG_INFO("%s", desc_.c_str());
    }
    // The speech-to-video blocks are checked against the stored speech weights before they are made.
    auto check = [&](const WanConfig& c) {
        // The general check comes first, so the speech check starts from a configuration that
        // already holds together.
        std::string problem = check_wan_config(c);
        if (problem.empty() && c.model_type == "s2v") {
            problem = s2v_checkpoint_problem(tensor_storage_map, prefix, c);
        }
        return problem;
    };
    tavrin::network_weights::FitOptions fit;
    // Shapes may differ between file and network while the number of elements is equal: the probe
    // accepts a patch kernel with five dimensions, and PatchEmbedding3d declares it with four, its
    // two channel axes merged.
    fit.same_elements_fit = true;
    build_network(tensor_storage_map, prefix, check, fit);
}

tavrin::Tensor<float> WanRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to pass before the pointers in the record are followed further down. A record of another
    // model family gives a null extra and is refused in the same way, with an empty tensor as the
    // result.
    std::string error = missing_diffusion_inputs(params);
    const WanExtra* extra = diffusion_extra<WanExtra>(params);
    if (error.empty() && extra == nullptr) {
        error = "the call carries another family's record, not Wan's";
    }
    if (refused(error)) {
        return {};
    }
    // Only speech-to-video reads a reference latent: the record's, else the first of the list.
    const tavrin::Tensor<float>* ref = extra->ref_latent;
    if (ref == nullptr && params.ref_latents != nullptr && !params.ref_latents->empty()) {
        ref = &params.ref_latents->front();
    }
    // The record's y holds the CLIP features and its c_concat the extra channels. The argument for
    // a latent joined along the frames is passed empty, since check_inputs would refuse one.
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context), tensor_or_empty(params.y),
                   tensor_or_empty(params.c_concat), empty_float_tensor(), tensor_or_empty(extra->vace_context),
                   extra->vace_strength, tensor_or_empty(extra->audio_embed),
                   config.model_type == "s2v" ? tensor_or_empty(ref) : empty_float_tensor());
}

// Returns the first reason why a call cannot run, or an empty string. Shapes that would trip an
// assertion inside the graph are reported here as text, so a new assertion in the network needs
// its counterpart in this method.
std::string WanRunner::check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                    const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& clip_fea,
                                    const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& time_dim_concat,
                                    const tavrin::Tensor<float>& vace_context, const tavrin::Tensor<float>& audio_embed,
                                    const tavrin::Tensor<float>& ref_latent) const {
    const WanConfig& p = config;
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (!has_rank(x)) {
        return "the latent must have 1 to 5 dimensions";
    }
    if (x.dim() == 5 && x.shape()[4] != 1) {
        return "the latent holds a batch of " + n(x.shape()[4]) + "; the network takes one latent per call";
    }
    const auto xe = ggml_extents(x);
    // Channels the network expects beyond the latent itself. An image model with 36 inputs and a
    // 16-channel latent leaves 20 for the concat latent; a text model with 16 leaves 0.
    const int64_t concat = p.in_dim - xe[3];
    if (xe[3] != p.out_dim || concat < 0) {
        return "the latent " + shape_text(xe) + " has " + n(xe[3]) + " channels; the network takes " + n(p.out_dim) +
               " (one latent per call)";
    }
    // Counts frames with the same rounding as Wan::forward. The timesteps may be one shared value
    // or one per frame, since by_frame has to split the tokens evenly among them.
    const int64_t T = xe[2], frames = (T + p.patch_size[0] / 2) / p.patch_size[0];
    if (!has_rank(timesteps) || (timesteps.numel() != 1 && timesteps.numel() != frames)) {
        return "the timesteps (" + n(has_rank(timesteps) ? timesteps.numel() : 0) +
               ") are neither one value nor one per latent frame (" + n(frames) + ")";
    }
    // A NaN or infinity would reach the tokens through the modulation in the blocks and spoil the
    // whole output without an error.
    for (float v : timesteps.values()) {
        if (!std::isfinite(v)) {
            return "a timestep is not a finite number";
        }
    }
    const auto ce = ggml_extents(context);
    if (!has_rank(context) || ce[0] != p.text_dim || ce[1] < 1 || ce[2] * ce[3] != 1) {
        return context.empty()
                   ? "a text context is required"
                   : "the context " + shape_text(ce) + " does not fit: width " + n(p.text_dim) + ", one item";
    }
    // A concat latent has to match the latent in width, height and frames, because the two are
    // joined along the channels. One that the network has no channels for is refused, whereas
    // unused CLIP, VACE and speech inputs are dropped in compute.
    if (concat > 0) {
        const auto ke = ggml_extents(c_concat);
        if (!has_rank(c_concat) || ke[0] != xe[0] || ke[1] != xe[1] || ke[2] != T || ke[3] != concat) {
            return "the network takes a concat latent of " + n(concat) + " channels beside the latent " +
                   shape_text(xe) +
                   (c_concat.empty() ? std::string(", none was given") : ", not " + dims_text(c_concat));
        }
    } else if (!c_concat.empty()) {
        return "the network takes no concat latent (" + dims_text(c_concat) + ")";
    }
    if (!time_dim_concat.empty()) {
        return "a latent joined along the frames is not supported";
    }
    if (p.model_type == "i2v") {
        const auto ie = ggml_extents(clip_fea);
        if (!has_rank(clip_fea) || ie[0] != p.clip_dim || ie[1] < 1 || ie[2] * ie[3] != 1) {
            return "this image-to-video model needs CLIP image features [" + n(p.clip_dim) + ", tokens], " +
                   (clip_fea.empty() ? std::string("none were given") : "not " + shape_text(ie));
        }
        // The stored positions fix the token count for this form; MLPProj::forward would stop at
        // its assertion otherwise. Other image models accept one token or more.
        if (p.flf_pos_embed_token_number > 0 && ie[1] != p.flf_pos_embed_token_number) {
            return "the first-last-frame model takes " + n(p.flf_pos_embed_token_number) + " image tokens, not " +
                   n(ie[1]);
        }
    }
    // The control tokens are added to the video tokens one by one in VACE block 0, so the context
    // needs the latent's width, height and frame count.
    if (p.vace_layers > 0) {
        const auto ve = ggml_extents(vace_context);
        if (!has_rank(vace_context) || ve[0] != xe[0] || ve[1] != xe[1] || ve[2] != T || ve[3] != p.vace_in_dim) {
            return "this VACE model needs a VACE context [" + n(xe[0]) + ", " + n(xe[1]) + ", " + n(T) + ", " +
                   n(p.vace_in_dim) + "], " +
                   (vace_context.empty() ? std::string("none was given") : "not " + shape_text(ve));
        }
    }
    if (p.model_type == "s2v") {
        auto shape = [](const tavrin::Tensor<float>& t) { return t.empty() ? std::vector<int64_t>{} : t.shape(); };
        return s2v_inputs_problem(xe, frames, (int64_t)timesteps.numel(), shape(audio_embed), shape(ref_latent),
                                  p.audio_dim, p.in_dim);
    }
    return "";
}

tavrin::Tensor<float> WanRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                         const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                         const tavrin::Tensor<float>& clip_fea, const tavrin::Tensor<float>& c_concat,
                                         const tavrin::Tensor<float>& time_dim_concat,
                                         const tavrin::Tensor<float>& vace_context, float vace_strength,
                                         const tavrin::Tensor<float>& audio_embed,
                                         const tavrin::Tensor<float>& ref_latent) {
    std::string error =
        check_inputs(x, timesteps, context, clip_fea, c_concat, time_dim_concat, vace_context, audio_embed, ref_latent);
    // The strength matters only with VACE blocks, so a meaningless value passes for networks that
    // do not use it.
    if (error.empty() && config.vace_layers > 0 && !std::isfinite(vace_strength)) {
        error = "the VACE strength is not a finite number";
    }
    // Inputs the form does not read stay out of the graph.
    const tavrin::Tensor<float>& empty = empty_float_tensor();
    // Both arms are existing tensors of one type, so the reference binds to one of them and
    // nothing is copied.
    const tavrin::Tensor<float>& clip = config.model_type == "i2v" ? clip_fea : empty;
    const tavrin::Tensor<float>& vace = config.vace_layers > 0 ? vace_context : empty;
    const bool s2v = config.model_type == "s2v";
    return run_checked(n_threads, error, (size_t)x.dim(), [&]() {
        return build_graph(x, timesteps, context, clip, c_concat, time_dim_concat, vace, vace_strength,
                           s2v ? audio_embed : empty, s2v ? ref_latent : empty);
    });
}

// Sets up the input tensors, the rotary table and the node list for one call; the inputs have
// passed check_inputs. The node capacity grows with the blocks: 30 main and 15 VACE blocks give
// 10240 + 160 * 45 = 17440.
ggml_cgraph* WanRunner::build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                                    const tavrin::Tensor<float>& context, const tavrin::Tensor<float>& clip_fea,
                                    const tavrin::Tensor<float>& c_concat, const tavrin::Tensor<float>& time_dim_concat,
                                    const tavrin::Tensor<float>& vace_context, float vace_strength,
                                    const tavrin::Tensor<float>& audio_embed, const tavrin::Tensor<float>& ref_latent) {
    const WanConfig& p = config;
    // About 120 nodes per block (rotary tables, frame-wise views) and the prelude.
    ggml_cgraph* gf = new_graph_custom(10240 + 160 * (size_t)(p.num_layers + p.vace_layers));
    ggml_tensor* x_t = make_input_tensor(x);                          // F32 [W, H, T, C]
    ggml_tensor* t_t = make_input_tensor(timesteps);                  // F32 [1] or [T]
    ggml_tensor* context_t = make_input_tensor(context);              // F32 [text_dim, Lt, 1]
    ggml_tensor* clip_t = make_input_tensor(clip_fea);                // F32 [1280, n, 1] or null
    ggml_tensor* concat_t = make_input_tensor(c_concat);              // F32 [W, H, T, in_dim - C] or null
    ggml_tensor* time_concat_t = make_input_tensor(time_dim_concat);  // null (refused before)
    ggml_tensor* vace_t = make_input_tensor(vace_context);            // F32 [W, H, T, vace_in_dim] or null
    ggml_tensor* audio_t = make_input_tensor(audio_embed);            // F32 [audio_dim, 4 T, 25] or null (S2V)
    ggml_tensor* ref_t = make_input_tensor(ref_latent);               // F32 [W, H, frames, 16] or null (S2V)
    // Flattened to one dimension because the code downstream takes the frame count from the first
    // extent, and s2v_tokens appends the zeros for reference frames there.
    if (t_t != nullptr) {
        t_t = ggml_reshape_1d(compute_ctx(), t_t, ggml_nelements(t_t));
    }

    tavrin::rope::Ids ids;
    const int T = (int)x_t->ne[2], H = (int)x_t->ne[1], W = (int)x_t->ne[0];
    // The positions must come in the order in which PatchEmbedding3d lists its tokens, since row i
    // of the table rotates token i.
    tavrin::rope::gen_video_position_ids(ids, T, H, W, p.patch_size[0], p.patch_size[1], p.patch_size[2], 1, 0, false);
    const std::vector<float> thetas(3, (float)p.theta);
    const std::vector<int> axes(p.axes_dim.begin(), p.axes_dim.end());
    // The table is a member because the graph returned here is computed after this method has
    // ended.
    rope_table_ = tavrin::rope::embed_nd(ids, 1, thetas, axes);
    if (ref_t != nullptr) {
        // Speech-to-video reference frames: their own grid, from frame max(T, 21) + 9 on.
        tavrin::rope::Ids ref_ids;
        // The reference frames start well behind the video on the time axis: 21 latent frames give
        // max(21, 21) + 9 = 30, and 33 give 42. Their positions therefore do not coincide with
        // those of the video.
        tavrin::rope::gen_video_position_ids(ref_ids, (int)ref_t->ne[2], (int)ref_t->ne[1], (int)ref_t->ne[0],
                                             p.patch_size[0], p.patch_size[1], p.patch_size[2], 1, std::max(T, 21) + 9,
                                             false);
        const std::vector<float> ref_table = tavrin::rope::embed_nd(ref_ids, 1, thetas, axes);
        // Appended at the end, just as the reference tokens follow the video tokens.
        rope_table_.insert(rope_table_.end(), ref_table.begin(), ref_table.end());
    }
    // Each position holds a 2 x 2 rotation for every pair of head channels. A head width of 128
    // has 64 pairs, so one position takes 256 floats.
    ggml_tensor* pe = rotary_input(rope_table_, p.axes_dim_sum);  // F32 [2, 2, head_dim / 2, positions]

    // Joined along the channel axis, so 16 latent and 20 extra channels make the 36 the patch
    // embedding was built for. The order counts, because the kernel has its own weights for each
    // channel.
    if (concat_t != nullptr) {
        x_t = ggml_concat(compute_ctx(), x_t, concat_t, 3);  // the latent's channels first
    }
    GGMLRunnerContext rc = get_context(nullptr);
    ggml_tensor* out = network_->forward(&rc, x_t, t_t, context_t, pe, clip_t, time_concat_t, vace_strength, vace_t, 1,
                                         audio_t, ref_t);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::wan

// Fills the Wan part of a diffusion call and returns a message when it cannot. The record holds
// pointers into the condition and into the reference latents, so both have to outlive the call
// that uses params.
std::string fill_wan_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    if (inputs.condition == nullptr) {
        return "Wan passes are not batched";
    }
    const TavrinCondition& condition = *inputs.condition;
    // Replaces whatever record of a model family params held before; WanRunner::compute looks for
    // exactly this type.
    WanExtra& wan = params.extra.emplace<WanExtra>();
    wan.vace_context = inputs.control_latent;
    wan.vace_strength = inputs.control_latent_strength;
    // The condition's audio inputs: speech-to-video features of the first track.
    wan.audio_embed =
        condition.conditions.empty() || condition.conditions.front().empty() ? nullptr : &condition.conditions.front();
    // Speech-to-video: the reference frame is the first reference latent of the pass.
    wan.ref_latent = params.ref_latents == nullptr || params.ref_latents->empty() || params.ref_latents->front().empty()
                         ? nullptr
                         : &params.ref_latents->front();
    return {};
}
